// Platform services: the per-opener runtime (memory pool, runtime mutex,
// time-zone offset), task timers and the time of day, the DOS error map,
// the fatal requester, and the system calls the rest of the library uses.
#include "platform/frame.h"

#include "platform/host/dos.h"
#include "platform/host/intuition.h"

#include "internal/cpu.h"
#include "internal/platform.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Keeps one runtime per opener and wraps the host system calls for the rest of the library.
// runtime_setup fills the runtime with a memory pool, a mutex and the UTC offset, and
// runtime_cleanup takes them down; between the two, runtime_malloc and its companions can serve
// blocks. Timer, time-of-day, entropy and environment calls start from the calling task's record,
// open or allocate what they need on first use and store it there, so a task without a record gets
// a failure result. Host file errors pass through the DOS error map into the task's error number.
struct runtime_state {
    hostos::Pool *pool;
    hostos::Mutex *mutex;  // guards the runtime's list of open files
    void *open_files;
    kvrl_library *locale_base;
    kvrl_interface_data *locale_iface;
    // Minutes added to the system time to reach UTC, also handed out as tz_minuteswest. It stays 0
    // when no offset could be read.
    int32_t utc_offset_minutes;
};

// A null pool doubles as the mark that the runtime is not set up; the allocation calls below test
// it before handing out memory.
KVRL_OPENER_DATA kvrl::OpenerVar<runtime_state> g_runtime;

// 8 years with two leap days: 2922 days * 86400 seconds = 252460800. It moves the host clock's
// epoch to the Unix one.
constexpr uint64_t kSeconds1970To1978 = 252460800;
constexpr size_t kEnvBufferSize = 1024;

struct DosErrno {
    int32_t dos;
    int errnum;
};
// Pairs of host code and error number, where the second indexes kErrorTexts: 205 gives 2, "No such
// file or directory". Codes not listed here fall back to 5 in dos_error_to_errno.
constexpr DosErrno kDosErrors[] = {
    {103, 12}, {105, 12}, {114, 22}, {115, 22}, {116, 22}, {117, 22}, {118, 22}, {119, 22}, {120, 63}, {121, 8},
    {202, 16}, {203, 17}, {204, 2},  {205, 2},  {206, 22}, {207, 27}, {209, 78}, {210, 22}, {211, 9},  {212, 79},
    {213, 30}, {214, 30}, {215, 18}, {216, 66}, {217, 63}, {218, 6},  {220, 63}, {221, 28}, {222, 13}, {223, 13},
    {224, 13}, {225, 79}, {226, 13}, {233, 79}, {235, 8},  {236, 78}, {241, 13}, {304, 4},  {305, 8},
};
// Adding or removing a pair must change this count too, or the build stops.
static_assert(sizeof kDosErrors / sizeof kDosErrors[0] == 39);

// The runtime's error texts, by its (BSD) error numbers.
constexpr const char *kErrorTexts[] = {
    nullptr,
    "Operation not permitted",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "Input/output error",
    "Device not configured",
    "Argument list too long",
    "Exec format error",
    "Bad file descriptor",
    "No child processes",
    "Resource deadlock avoided",
    "Cannot allocate memory",
    "Permission denied",
    "Bad address",
    "Block device required",
    "Device busy",
    "File exists",
    "Cross-device link",
    "Operation not supported by device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Too many open files in system",
    "Too many open files",
    "Inappropriate ioctl for device",
    "Text file busy",
    "File too large",
    "No space left on device",
    "Illegal seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Numerical argument out of domain",
    "Result too large",
    "Resource temporarily unavailable",
    "Operation now in progress",
    "Operation already in progress",
    "Socket operation on non-socket",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Protocol not available",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported",
    "Protocol family not supported",
    "Address family not supported by protocol family",
    "Address already in use",
    "Can't assign requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Socket is already connected",
    "Socket is not connected",
    "Can't send after socket shutdown",
    "Too many references: can't splice",
    "Operation timed out",
    "Connection refused",
    "Too many levels of symbolic links",
    "File name too long",
    "Host is down",
    "No route to host",
    "Directory not empty",
    "Too many processes",
    "Too many users",
    "Disc quota exceeded",
    "Stale NFS file handle",
    "Too many levels of remote in path",
    "RPC struct is bad",
    "RPC version wrong",
    "RPC prog. not avail",
    "Program version wrong",
    "Bad procedure for program",
    "No locks available",
    "Function not implemented",
    "Inappropriate file type or format",
    "Authentication error",
    "Need authenticator",
};

}  // namespace

extern "C" {

// Returns 0 only when the pool or the mutex can't be made. Trouble with the locale or time-zone
// libraries merely leaves the UTC offset at 0.
int runtime_setup(void) {
    runtime_state &rt = *g_runtime;
    rt.pool = hostos::pool_create(8192, 4096, "Vossik");
    rt.mutex = hostos::mutex_create();
    rt.open_files = nullptr;
    // One failure undoes both, so after a 0 return the pool is null and the allocation calls
    // refuse to work.
    if (rt.pool == nullptr || rt.mutex == nullptr) {
        hostos::mutex_free(rt.mutex);
        hostos::pool_delete(rt.pool);
        rt.mutex = nullptr;
        rt.pool = nullptr;
        return 0;
    }
    rt.utc_offset_minutes = 0;
    rt.locale_base = hostos::open_library("locale.library", 50);
    rt.locale_iface = hostos::get_interface(rt.locale_base, "main", 1);
    // Whichever of the two did open stays in the runtime for runtime_cleanup to give back.
    if (rt.locale_base == nullptr || rt.locale_iface == nullptr) {
        return 1;
    }
    kvrl_library *tz = hostos::open_library("timezone.library", 52);
    kvrl_interface_data *tz_iface = hostos::get_interface(tz, "main", 1);
    int32_t off = 0;
    // The time-zone library has priority, and locale is asked only when its interface is missing.
    // If the interface is there but its call fails, the offset stays 0 and locale is not tried.
    if (tz_iface != nullptr) {
        if (hostos::timezone_offset(&off)) {
            rt.utc_offset_minutes = off;
        }
    } else if (hostos::locale_gmt_offset(&off)) {
        rt.utc_offset_minutes = off;
    }
    hostos::drop_interface(tz_iface);
    hostos::close_library(tz);
    return 1;
}

// Clears each pointer after its release. Once the pool is null, runtime_malloc returns null, so
// anything that needs runtime memory must run before this.
void runtime_cleanup(void) {
    runtime_state &rt = *g_runtime;
    hostos::drop_interface(rt.locale_iface);
    rt.locale_iface = nullptr;
    hostos::close_library(rt.locale_base);
    rt.locale_base = nullptr;
    hostos::mutex_free(rt.mutex);
    rt.mutex = nullptr;
    if (rt.pool != nullptr) {
        hostos::pool_delete(rt.pool);
        rt.pool = nullptr;
    }
}

int32_t runtime_utc_offset_minutes(void) { return g_runtime->utc_offset_minutes; }

}  // extern "C"

namespace {

// Opens a timer.device unit for the task, replying to its port (made here
// when the task gave none); on failure nothing made here stays.
hostos::TimeRequest *open_timer_unit(task_record *rec, unsigned unit, size_t request_size, hostos::TimeRequest *&slot) {
    // An already open request is reused, so the unit is opened once per task until
    // free_task_timers clears the slot.
    if (slot != nullptr) {
        return slot;
    }
    bool made_port = false;
    if (rec->timer_port == nullptr) {
        rec->timer_port = hostos::port_create(rec->timer_signal);
        if (rec->timer_port == nullptr) {
            return nullptr;
        }
        made_port = true;
    }
    hostos::TimeRequest *req = hostos::timer_open(rec->timer_port, unit, request_size);
    if (req == nullptr) {
        // Only a port made by this very call is deleted. One that was there before may belong to
        // the caller or already serve the task's other timer unit.
        if (made_port) {
            hostos::port_delete(rec->timer_port);
            rec->timer_port = nullptr;
        }
        return nullptr;
    }
    slot = req;
    return req;
}

}  // namespace

extern "C" {

// Safe to call before every timer use, as later calls return the stored request. A failed open
// also leaves timer_iface null.
hostos::TimeRequest *open_task_timer(task_record *rec) {
    hostos::TimeRequest *req = open_timer_unit(rec, 0, 40, rec->timer_request);
    rec->timer_iface = req;  // the device's interface comes with the open request
    return req;
}

// Opens a separate unit with a larger request, kept in its own slot but sharing the task's reply
// port. task_read_entropy is its user.
hostos::TimeRequest *open_task_timer_second(task_record *rec) {
    return open_timer_unit(rec, 5, 48, rec->entropy_request);
}

// Both requests reply to the port, so they are closed before it is deleted.
void free_task_timers(task_record *rec) {
    if (rec->entropy_request != nullptr) {
        hostos::timer_close(rec->entropy_request);
        rec->entropy_request = nullptr;
    }
    // This is the same pointer as timer_request, so it is dropped before that request is closed.
    rec->timer_iface = nullptr;
    if (rec->timer_request != nullptr) {
        hostos::timer_close(rec->timer_request);
        rec->timer_request = nullptr;
    }
    // A port handed over at task set-up stays the caller's to delete; here the record only forgets
    // it.
    if (rec->timer_port != nullptr && !(rec->flags & kTaskCallerPort)) {
        hostos::port_delete(rec->timer_port);
    }
    rec->timer_port = nullptr;
}

// Either pointer may be null and is then skipped. Returns -1, with nothing written, when the task
// has no record or its timer can't be opened.
int task_gettimeofday(struct kvrl_timeval *tv, struct kvrl_timezone *tz) {
    task_record *rec = current_task_record();
    hostos::TimeRequest *req = rec != nullptr ? open_task_timer(rec) : nullptr;
    if (req == nullptr) {
        return -1;
    }
    uint64_t secs;
    uint32_t micros;
    hostos::timer_system_time(req, &secs, &micros);
    int32_t off = g_runtime->utc_offset_minutes;
    if (tv != nullptr) {
        // Host seconds of 0 with an offset of 60 give 252460800 + 3600 = 252464400. The product is
        // formed in 64 bits and may be negative.
        tv->tv_sec = static_cast<int64_t>(secs + kSeconds1970To1978) + int64_t(off) * 60;
        tv->tv_usec = static_cast<int32_t>(micros);
    }
    if (tz != nullptr) {
        tz->tz_minuteswest = off;
        tz->tz_dsttime = -1;
    }
    return 0;
}

int dos_error_to_errno(int32_t dos_code) {
    for (const auto &e : kDosErrors) {
        if (e.dos == dos_code) {
            return e.errnum;
        }
    }
    // The general "Input/output error" of kErrorTexts, given for each code the map lacks, 0
    // included.
    return 5;
}

// A null title or button text gets a default, while the body is passed on as it is. Returns what
// the requester call returns.
int fatal_error_requester(int kind, const char *title, const char *body, const char *buttons) {
    if (title == nullptr) {
        title = "Vossik/Kovrel internal error";
    }
    if (buttons == nullptr) {
        buttons = "Ok";
    }
    int image;
    // Kinds 1, 2 and 3 become images 2, 3 and 4; every other kind shows image 1.
    switch (kind) {
    case 1:
        image = 2;
        break;
    case 2:
        image = 3;
        break;
    case 3:
        image = 4;
        break;
    default:
        image = 1;
        break;
    }
    kvrl_library *cls = hostos::open_library("requester.class", 44);
    kvrl_interface_data *cls_iface = hostos::get_interface(cls, "main", 1);
    // The last field tells the host that the requester class is missing. The call is still made in
    // that case, unlike in vossik_string_requester, which gives up.
    hostos::RequesterText text{image, title, body, buttons, cls_iface == nullptr};
    int result = hostos::show_requester(text);
    hostos::drop_interface(cls_iface);
    hostos::close_library(cls);
    return result;
}

// Returns -1 without showing anything when there is no room for text or the requester class can't
// be opened.
int vossik_string_requester(const char *title, const char *body, const char *buttons, char *buffer, size_t size,
                            int hidden) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    // Callers find an empty string, not stale bytes, if the requester never opens.
    buffer[0] = '\0';
    kvrl_library *cls = hostos::open_library("requester.class", 44);
    kvrl_interface_data *cls_iface = hostos::get_interface(cls, "main", 1);
    int result = -1;
    if (cls_iface != nullptr) {
        hostos::RequesterText text{4, title, body, buttons, false};
        text.buffer = buffer;
        // One byte is kept for the terminator: a 64-byte buffer takes at most 63 characters.
        text.max_chars = static_cast<unsigned>(size - 1);
        text.hidden = hidden != 0;
        result = hostos::show_string_requester(text);
    }
    hostos::drop_interface(cls_iface);
    hostos::close_library(cls);
    return result;
}

}  // extern "C"

namespace kvrl::sys {

// An opaque handle: these pointers are really hostos::Mutex pointers, cast on the way in and out,
// so no object of this type may be created or dereferenced.
struct Mutex {};

Mutex *mutex_create() noexcept { return reinterpret_cast<Mutex *>(hostos::mutex_create()); }
void mutex_obtain(Mutex *m) noexcept { hostos::mutex_obtain(reinterpret_cast<hostos::Mutex *>(m)); }
void mutex_release(Mutex *m) noexcept { hostos::mutex_release(reinterpret_cast<hostos::Mutex *>(m)); }
void mutex_free(Mutex *m) noexcept { hostos::mutex_free(reinterpret_cast<hostos::Mutex *>(m)); }

void *current_task() noexcept { return hostos::find_task(); }

#if defined(KOVREL_SYSTEM_ALLOC)
// The sanitizer builds: blocks come from the system allocator, not the
// pool, which would give back at the opener's close whatever was leaked
// (and keep it reachable until then).  As with the pool, nothing is
// allocated while the opener's runtime is not set up.
void *runtime_malloc(size_t n) noexcept { return g_runtime->pool != nullptr ? std::malloc(n) : nullptr; }

void *runtime_realloc(void *p, size_t n) noexcept { return g_runtime->pool != nullptr ? std::realloc(p, n) : nullptr; }

// Has no pool test, so a block can still be freed after runtime_cleanup.
void runtime_free(void *p) noexcept { std::free(p); }
#else
void *runtime_malloc(size_t n) noexcept {
    hostos::Pool *pool = g_runtime->pool;
    return pool != nullptr ? hostos::pool_alloc(pool, n) : nullptr;
}

// Without a pool the result is null and the old block is left alone.
void *runtime_realloc(void *p, size_t n) noexcept {
    hostos::Pool *pool = g_runtime->pool;
    return pool != nullptr ? hostos::pool_resize(pool, p, n) : nullptr;
}

// Does nothing once the pool is gone, because deleting the pool already gave its blocks back.
void runtime_free(void *p) noexcept {
    if (p != nullptr && g_runtime->pool != nullptr) {
        hostos::pool_free(g_runtime->pool, p);
    }
}
#endif

uint32_t cpu_family() noexcept { return hostos::cpu_family(); }
uint32_t cpu_vector_unit() noexcept { return hostos::cpu_vector_unit(); }
// Translates the host's flag bits one by one into the library's own capability bits; host bits
// other than these three are dropped.
uint32_t cpu_host_vector() noexcept {
    uint32_t v = hostos::cpu_host_vector();
    return ((v & hostos::kHostSsse3) ? KVRL_CAP_HOST_SSSE3 : 0) |
           ((v & hostos::kHostPclmul) ? KVRL_CAP_HOST_PCLMUL : 0) | ((v & hostos::kHostSha) ? KVRL_CAP_HOST_SHA : 0);
}
uint32_t exec_version() noexcept { return hostos::exec_version(); }
uint32_t exec_revision() noexcept { return hostos::exec_revision(); }

// The result lives in the task record's buffer: the task's next call overwrites or moves it, and
// the record's release frees it. Callers must copy a value they want to keep.
const char *getenv(const char *name) noexcept {
    task_record *rec = current_task_record();
    if (rec == nullptr || name == nullptr) {
        return nullptr;
    }
    if (rec->env_buffer == nullptr) {
        rec->env_buffer = static_cast<char *>(runtime_malloc(kEnvBufferSize));
        if (rec->env_buffer == nullptr) {
            return nullptr;
        }
    }
    long n = hostos::dos_get_var(name, rec->env_buffer, kEnvBufferSize);
    if (n < 0) {
        return nullptr;
    }
    // 1023 characters fit with their terminator, but a length of 1024 does not, so the buffer
    // grows to 1025 and the value is read again. It never falls below kEnvBufferSize, which the
    // first read relies on.
    if (static_cast<size_t>(n) >= kEnvBufferSize) {
        // A value longer than the buffer would be cut: give the whole of it.
        char *big = static_cast<char *>(runtime_realloc(rec->env_buffer, static_cast<size_t>(n) + 1));
        // The old buffer is still held by the record, so a failed growth loses no memory and later
        // calls can use it.
        if (big == nullptr) {
            return nullptr;
        }
        rec->env_buffer = big;
        hostos::dos_get_var(name, rec->env_buffer, static_cast<size_t>(n) + 1);
    }
    return rec->env_buffer;
}

uint64_t monotonic_ns() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is formed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void sleep_ns(uint64_t ns) noexcept {
    // Rounds down to whole microseconds: 1500000999 ns becomes 1 s and 500000 us, and anything
    // under 1000 ns becomes a zero wait. It passes no request, so it needs no task record.
    hostos::timer_wait(nullptr, ns / 1000000000u, static_cast<uint32_t>(ns % 1000000000u / 1000));
}

struct DirHandle {};

// On null the task's error number holds the mapped DOS error. The handle is a cast hostos::DirScan
// and must be given to dir_close.
DirHandle *dir_open(const char *path) noexcept {
    hostos::DirScan *scan = hostos::dos_dir_open(path);
    if (scan == nullptr) {
        set_task_errno(dos_error_to_errno(hostos::dos_io_err()));
    }
    return reinterpret_cast<DirHandle *>(scan);
}

const char *dir_read(DirHandle *dir) noexcept { return hostos::dos_dir_next(reinterpret_cast<hostos::DirScan *>(dir)); }

int dir_close(DirHandle *dir) noexcept {
    if (dir == nullptr) {
        // 9 is "Bad file descriptor" in kErrorTexts.
        set_task_errno(9);
        return -1;
    }
    hostos::dos_dir_close(reinterpret_cast<hostos::DirScan *>(dir));
    return 0;
}

bool path_join(char *buf, const char *name, size_t size) noexcept { return hostos::dos_add_part(buf, name, size); }

// Returns 0 with is_dir filled in by the host call, or -1 with the mapped DOS error in the task's
// error number.
int file_status(const char *path, bool *is_dir) noexcept {
    if (!hostos::dos_examine(path, is_dir)) {
        set_task_errno(dos_error_to_errno(hostos::dos_io_err()));
        return -1;
    }
    return 0;
}

const char *error_text(int errnum) noexcept {
    constexpr int n = static_cast<int>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
    // Valid numbers run from 1 to 81; 0, negative and larger ones give null, so callers need a
    // text of their own for those.
    return errnum > 0 && errnum < n ? kErrorTexts[errnum] : nullptr;
}

void suspend_task() noexcept {
    hostos::suspend_task(hostos::find_task());
    // The compiler may drop whatever follows, so the host call above must never return.
    __builtin_unreachable();
}

// Waits on the task's own timer request. False means that no wait took place, not that it was cut
// short.
bool task_timer_wait(uint64_t seconds, uint32_t micros) noexcept {
    task_record *rec = current_task_record();
    hostos::TimeRequest *req = rec != nullptr ? open_task_timer(rec) : nullptr;
    if (req == nullptr) {
        return false;
    }
    hostos::timer_wait(req, seconds, micros);
    return true;
}

bool task_read_entropy(void *buf, size_t len, size_t *actual) noexcept {
    *actual = 0;
    task_record *rec = current_task_record();
    hostos::TimeRequest *req = rec != nullptr ? open_task_timer_second(rec) : nullptr;
    // The zero stored in actual above stands when no request could be opened, so a caller can
    // trust the count even on failure. The pointer itself must not be null.
    return req != nullptr && hostos::timer_read_entropy(req, buf, len, actual);
}

// Gives the raw host time, with neither the 1970 shift nor the UTC offset that task_gettimeofday
// adds. On false both outputs are left unwritten.
bool task_system_time(uint32_t *seconds, uint32_t *micros) noexcept {
    task_record *rec = current_task_record();
    hostos::TimeRequest *req = rec != nullptr ? open_task_timer(rec) : nullptr;
    if (req == nullptr) {
        return false;
    }
    uint64_t secs;
    hostos::timer_system_time(req, &secs, micros);
    *seconds = static_cast<uint32_t>(secs);
    return true;
}

unsigned fork_generation() noexcept { return hostos::fork_generation(); }

}  // namespace kvrl::sys
