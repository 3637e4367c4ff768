// What the library needs of the operating system and of the platform frame,
// for every module outside platform/.  Nothing outside platform/ talks to
// the system directly.
#pragma once

#include <cstddef>
#include <cstdint>

struct task_record;
struct kvrl_interface_data;

extern "C" {

// The calling task's record (null for a task that made no set-up call).
task_record *current_task_record(void);

// The library's error number: the calling task's, stored where the task
// said at set-up.  Without a record stores are dropped and reads give 0.
int get_task_errno(void);
void set_task_errno(int value);

// The socket interface of the calling task, or null.
void *task_socket_interface(void);

// The interface through which the calling task made its set-up call.
kvrl_interface_data *task_interface(void);

// Time of day: seconds since 1970 UTC and microseconds.
struct kvrl_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
};
struct kvrl_timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};
// 0, or -1 when the task has no timer.
int task_gettimeofday(struct kvrl_timeval *tv, struct kvrl_timezone *tz);

// DOS error code to the runtime's error number (BSD numbering).
int dos_error_to_errno(int32_t dos_code);

// The system requester; returns the number of the button pressed.
int fatal_error_requester(int kind, const char *title, const char *body, const char *buttons);

// The system's string requester (requester.class 44 or later): title, body
// text, the gadgets ("A|B"), typing hidden or shown, the answer into buffer
// (terminated; at most size - 1 characters).  The number of the gadget
// pressed (1 for the first, 0 for the last), or -1 when the class, its
// interface or the requester object cannot be had.
int vossik_string_requester(const char *title, const char *body, const char *buttons, char *buffer, size_t size,
                            int hidden);

// Callback bridge primitives; use kvrl::call_app (internal/bridge.h).
int is_native_code(const void *fn);
uint32_t call_68k_function(int n, const void *fn, const uintptr_t *args);

}  // extern "C"

namespace kvrl::sys {

// Mutexes that let their holder obtain them again.
struct Mutex;
Mutex *mutex_create() noexcept;
void mutex_obtain(Mutex *m) noexcept;
void mutex_release(Mutex *m) noexcept;
void mutex_free(Mutex *m) noexcept;

// The calling task's identity.
void *current_task() noexcept;

// The standard runtime's allocator, drawing from the opener's memory pool.
void *runtime_malloc(size_t n) noexcept;
void *runtime_realloc(void *p, size_t n) noexcept;
void runtime_free(void *p) noexcept;

// Processor information.
uint32_t cpu_family() noexcept;
uint32_t cpu_vector_unit() noexcept;
uint32_t cpu_host_vector() noexcept;  // KVRL_CAP_HOST_* bits (internal/cpu.h)
uint32_t exec_version() noexcept;
uint32_t exec_revision() noexcept;

// The runtime's getenv: the value is copied into the calling task's
// environment buffer (valid until the task's next call); null when unset.
const char *getenv(const char *name) noexcept;

// A clock and a pause that need no task record.
uint64_t monotonic_ns() noexcept;
void sleep_ns(uint64_t ns) noexcept;

// The runtime's directory scan.  A failed open sets the library's error
// number and gives null; a read gives the next entry's name (valid until the
// next read) or null at the end; a close gives 0, or -1 on failure.
struct DirHandle;
DirHandle *dir_open(const char *path) noexcept;
const char *dir_read(DirHandle *dir) noexcept;
int dir_close(DirHandle *dir) noexcept;

// dos.library's path joining (AddPart): appends name to the path in buf
// (size bytes) with a "/" only where the path needs one ("Vossik:" +
// "x" is "Vossik:x", "dir" + "x" is "dir/x"); a name with a device part
// replaces the path.  False, with buf unchanged, when it does not fit.
bool path_join(char *buf, const char *name, size_t size) noexcept;
// The runtime's stat, as far as callers ask: 0 with *is_dir set, or -1
// with the library's error number set (2 for a missing file).
int file_status(const char *path, bool *is_dir) noexcept;

// The runtime's text for one of its error numbers, or null when it has none.
const char *error_text(int errnum) noexcept;

// dos.library's buffered files.  Names may start with "Vossik:".  The
// access modes are the system's: kFileReadWrite (1004) opens a file for
// reading and writing and creates it when missing, kFileExisting (1005)
// opens a file that exists, kFileNew (1006) creates a file or empties an
// old one.  Every failure leaves its code in the task's DOS error
// (dos_error), which callers map with dos_error_to_errno.
struct File;
constexpr int32_t kFileReadWrite = 1004;
constexpr int32_t kFileExisting = 1005;
constexpr int32_t kFileNew = 1006;
// Position modes of file_seek.
constexpr int32_t kSeekFromStart = -1;
constexpr int32_t kSeekFromCurrent = 0;
constexpr int32_t kSeekFromEnd = 1;
File *file_open(const char *name, int32_t access_mode, size_t buffer_size) noexcept;
// 1 when the file was flushed and closed; the handle is gone either way.
int file_close(File *f) noexcept;
// Reads or writes count blocks of block_size bytes; the whole blocks moved.
size_t file_read(File *f, void *buf, size_t block_size, size_t count) noexcept;
size_t file_write(File *f, const void *buf, size_t block_size, size_t count) noexcept;
// One line of at most size - 1 bytes, newline included, terminated; buf,
// or null at the end of the file or on failure.
char *file_gets(File *f, char *buf, size_t size) noexcept;
int file_flush(File *f) noexcept;
// The position, or -1.
int64_t file_position(File *f) noexcept;
// 1 when the file now stands at pos counted as mode says, else 0.
int file_seek(File *f, int64_t pos, int32_t mode) noexcept;
int32_t dos_error() noexcept;
void set_dos_error(int32_t code) noexcept;
uint32_t dos_version() noexcept;

// The runtime's descriptor calls.  This platform's runtime has no
// descriptor I/O: each call sets the task's error number to 22 (invalid
// argument) and answers -1.
long descriptor_read(int fd, void *buf, size_t n) noexcept;
long descriptor_write(int fd, const void *buf, size_t n) noexcept;
int64_t descriptor_seek(int fd, int64_t offset, int whence) noexcept;
int descriptor_close(int fd) noexcept;

// Suspends the calling task for good.
[[noreturn]] void suspend_task() noexcept;

// Timer request of the calling task (unit 0), or null; waits with it.
bool task_timer_wait(uint64_t seconds, uint32_t micros) noexcept;

// The read-entropy command of the calling task's entropy unit (timer.device
// unit 5, opened on first use): false when the task has no record, the unit
// cannot be opened or the device reports an error; else true with the
// length the device reports transferred in *actual (which a faulty device
// may report larger than asked).
bool task_read_entropy(void *buf, size_t len, size_t *actual) noexcept;
// The system time through the calling task's timer (seconds since 1978 and
// micros); false when the task has no timer.
bool task_system_time(uint32_t *seconds, uint32_t *micros) noexcept;
// The process's fork generation: constant on the target; on the host it
// changes in a child process made by fork.
unsigned fork_generation() noexcept;

}  // namespace kvrl::sys
