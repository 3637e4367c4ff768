// Directory offsets of 64-bit file systems do not fit the 32-bit build's
// default readdir: ask for the large-file interface.
#define _FILE_OFFSET_BITS 64

#include "platform/host/dos.h"

#include "platform/host/timer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace hostos {
namespace {
thread_local int32_t t_io_err;  // the task's last DOS error, as the system keeps it
}

long dos_get_var(const char *name, char *buf, size_t size) {
    const char *v = std::getenv(name);
    if (v == nullptr) {
        dos_set_io_err(205);  // object not found
        return -1;
    }
    size_t n = std::strlen(v);
    if (size > 0) {
        size_t c = n < size - 1 ? n : size - 1;
        std::memcpy(buf, v, c);
        buf[c] = '\0';
    }
    return static_cast<long>(n);
}

int32_t dos_io_err() { return t_io_err; }
void dos_set_io_err(int32_t code) { t_io_err = code; }

const char *dos_vossik_root() {
    const char *r = std::getenv("KOVREL_HOST_ROOT");
    return (r != nullptr && *r != '\0') ? r : ".";
}

bool dos_host_path(const char *amiga_path, char *buf, size_t size) {
    const char *rest = amiga_path;
    const char *prefix = "";
    if (std::strncmp(amiga_path, "Vossik:", 7) == 0) {
        prefix = dos_vossik_root();
        rest = amiga_path + 7;
    }
    size_t lp = std::strlen(prefix), lr = std::strlen(rest);
    bool slash = lp > 0 && prefix[lp - 1] != '/' && lr > 0;
    size_t need = lp + (slash ? 1 : 0) + lr + 1;
    if (need > size) {
        return false;
    }
    std::memcpy(buf, prefix, lp);
    size_t k = lp;
    if (slash) {
        buf[k++] = '/';
    }
    std::memcpy(buf + k, rest, lr + 1);
    return true;
}

struct DirScan {
    DIR *dir;
};

DirScan *dos_dir_open(const char *amiga_path) {
    char path[PATH_MAX];
    if (!dos_host_path(amiga_path, path, sizeof path)) {
        dos_set_io_err(217);  // invalid component name (too long)
        return nullptr;
    }
    DIR *d = opendir(path);
    if (d == nullptr) {
        switch (errno) {
        case ENOTDIR:
            dos_set_io_err(212);  // object wrong type
            break;
        case EACCES:
            dos_set_io_err(224);  // read protected
            break;
        case ENOMEM:
            dos_set_io_err(103);  // insufficient free store
            break;
        default:
            dos_set_io_err(205);  // object not found
            break;
        }
        return nullptr;
    }
    auto *scan = static_cast<DirScan *>(std::malloc(sizeof(DirScan)));
    if (scan == nullptr) {
        closedir(d);
        dos_set_io_err(103);
        return nullptr;
    }
    scan->dir = d;
    return scan;
}

const char *dos_dir_next(DirScan *scan) {
    for (;;) {
        struct dirent *e = readdir(scan->dir);
        if (e == nullptr) {
            return nullptr;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            return e->d_name;
        }
    }
}

void dos_dir_close(DirScan *scan) {
    closedir(scan->dir);
    std::free(scan);
}

// Buffered file handles over the host's stdio streams.

namespace {

// Host error numbers as the DOS error codes the system gives for them.
int32_t dos_code(int e) {
    switch (e) {
    case ENOENT:
        return 205;  // object not found
    case ENOTDIR:
    case EISDIR:
        return 212;  // object wrong type
    case EACCES:
    case EPERM:
        return 223;  // write protected
    case EEXIST:
        return 203;  // object exists
    case EROFS:
        return 214;  // disk write protected
    case ENOSPC:
        return 221;  // disk full
    case ENAMETOOLONG:
        return 217;  // invalid component name
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return 103;  // insufficient free store
    case EINVAL:
        return 114;  // bad number
    default:
        return 219;  // seek error: an input/output failure
    }
}

enum class LastOp { kNone, kRead, kWrite };

std::atomic<size_t> &open_files() {
    static std::atomic<size_t> n{0};  // the system's count of open handles
    return n;
}

}  // namespace

struct FileHandle {
    FILE *f;
    char *buffer;
    LastOp last;
    // The stream's position as this handle moved it, or -1 when not known
    // (before the first tell of a stream that did not start at 0, after a
    // failure).  A tell then asks nothing of the system, and a seek to where
    // the handle stands keeps the stream's buffer (glibc's seek throws it
    // away and reads it again, once per object a store reads from a file).
    // Kept for regular files only: a pipe has no position, and its tells
    // must keep failing (a reader then buffers what it may need again).
    // A tell of an unknown position asks the stream and keeps the answer.
    int64_t pos;
    bool tracked;
};

namespace {

// stdio needs a positioning call between reading and writing; a DOS handle
// does not, so it is made here.
void switch_to(FileHandle *fh, LastOp op) {
    if (fh->last != LastOp::kNone && fh->last != op) {
        std::fseek(fh->f, 0, SEEK_CUR);
    }
    fh->last = op;
}

}  // namespace

FileHandle *dos_open(const char *amiga_path, int32_t mode, size_t buffer_size) {
    char path[PATH_MAX];
    if (amiga_path == nullptr || !dos_host_path(amiga_path, path, sizeof path)) {
        dos_set_io_err(217);
        return nullptr;
    }
    int fd;
    const char *fmode = "r+";
    switch (mode) {
    case kModeOldFile:
        fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
            fd = ::open(path, O_RDONLY | O_CLOEXEC);
            fmode = "r";
        }
        break;
    case kModeNewFile:
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        break;
    case kModeReadWrite:
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        break;
    default:
        dos_set_io_err(114);
        return nullptr;
    }
    if (fd < 0) {
        dos_set_io_err(dos_code(errno));
        return nullptr;
    }
    auto *fh = static_cast<FileHandle *>(std::calloc(1, sizeof(FileHandle)));
    FILE *f = fh != nullptr ? ::fdopen(fd, fmode) : nullptr;
    if (f == nullptr) {
        ::close(fd);
        std::free(fh);
        dos_set_io_err(103);
        return nullptr;
    }
    fh->f = f;
    fh->buffer = buffer_size > 0 ? static_cast<char *>(std::malloc(buffer_size)) : nullptr;
    if (fh->buffer != nullptr) {
        std::setvbuf(f, fh->buffer, _IOFBF, buffer_size);
    }
    fh->last = LastOp::kNone;
    // A directory opens on the host but is no file.
    int probe = std::fgetc(f);
    if (probe == EOF && std::ferror(f) && errno == EISDIR) {
        std::fclose(f);
        std::free(fh->buffer);
        std::free(fh);
        dos_set_io_err(212);
        return nullptr;
    }
    // The probe's byte goes back into the buffer it was read into (a seek
    // to the start would throw that buffer away and read it again); the
    // handle counts as reading, so a first write gets its positioning call.
    if (probe != EOF) {
        std::ungetc(probe, f);
    }
    fh->last = LastOp::kRead;
    struct stat st;
    fh->tracked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    fh->pos = fh->tracked ? 0 : -1;
    std::clearerr(f);
    ++open_files();
    return fh;
}

FileHandle *dos_output() {
    static FileHandle out{stdout, nullptr, LastOp::kNone, -1, false};
    return &out;
}

int32_t dos_close(FileHandle *fh) {
    if (fh == nullptr) {
        return 0;
    }
    int r = std::fclose(fh->f);
    --open_files();
    if (r != 0) {
        dos_set_io_err(dos_code(errno));
    }
    std::free(fh->buffer);
    std::free(fh);
    return r == 0 ? 1 : 0;
}

uint32_t dos_fread(FileHandle *fh, void *buf, uint32_t block, uint32_t count) {
    if (block == 0 || count == 0) {
        return 0;
    }
    switch_to(fh, LastOp::kRead);
    size_t n = std::fread(buf, block, count, fh->f);
    if (n < count && std::ferror(fh->f)) {
        dos_set_io_err(dos_code(errno));
        std::clearerr(fh->f);
        fh->pos = -1;  // a partial block may have been taken
    } else if (fh->pos >= 0) {
        fh->pos += static_cast<int64_t>(n) * block;
    }
    return static_cast<uint32_t>(n);
}

uint32_t dos_fwrite(FileHandle *fh, const void *buf, uint32_t block, uint32_t count) {
    if (block == 0 || count == 0) {
        return 0;
    }
    switch_to(fh, LastOp::kWrite);
    size_t n = std::fwrite(buf, block, count, fh->f);
    if (n < count) {
        dos_set_io_err(std::ferror(fh->f) ? dos_code(errno) : 219);
        std::clearerr(fh->f);
        fh->pos = -1;
    } else if (fh->pos >= 0) {
        fh->pos += static_cast<int64_t>(n) * block;
    }
    return static_cast<uint32_t>(n);
}

char *dos_fgets(FileHandle *fh, char *buf, uint32_t size) {
    if (buf == nullptr || size == 0 || size > 0x7FFFFFFF) {
        return nullptr;
    }
    switch_to(fh, LastOp::kRead);
    char *r = std::fgets(buf, static_cast<int>(size), fh->f);
    if (r == nullptr) {
        if (std::ferror(fh->f)) {
            dos_set_io_err(dos_code(errno));
            std::clearerr(fh->f);
            fh->pos = -1;
        }
        return r;
    }
    // The bytes taken are the text's length when the line ended in a
    // newline or filled the buffer.  A shorter line without a newline
    // ended at the end of the file or at a NUL byte it held (which the
    // length does not count): the next tell asks the stream.
    if (fh->pos >= 0) {
        const size_t n = std::strlen(buf);
        if ((n > 0 && buf[n - 1] == '\n') || n + 1 == size) {
            fh->pos += static_cast<int64_t>(n);
        } else {
            fh->pos = -1;
        }
    }
    return r;
}

int32_t dos_flush(FileHandle *fh) {
    if (std::fflush(fh->f) != 0) {
        dos_set_io_err(dos_code(errno));
        return 0;
    }
    return 1;
}

int64_t dos_get_position(FileHandle *fh) {
    if (fh->pos >= 0) {
        return fh->pos;
    }
    off_t p = ::ftello(fh->f);
    if (p < 0) {
        dos_set_io_err(dos_code(errno));
        return -1;
    }
    if (fh->tracked) {
        fh->pos = static_cast<int64_t>(p);
    }
    return static_cast<int64_t>(p);
}

int32_t dos_change_position(FileHandle *fh, int64_t pos, int32_t mode) {
    // Only written bytes need flushing before the size is asked: flushing a
    // stream that reads throws its buffer away, and a reader that seeks
    // back within what it has read (a PEM bundle, record after record)
    // would read the whole buffer again from the system at every seek.
    if (mode == kOffsetCurrent && pos == 0 && fh->last != LastOp::kWrite) {
        // Where the handle stands (a tell): nothing moves.  The stdio
        // stream stays as it is, buffer and all; what a seek would clear
        // is cleared, and a write that follows a read still gets its
        // positioning call from switch_to.
        if (dos_get_position(fh) < 0) {
            return 0;
        }
        std::clearerr(fh->f);
        return 1;
    }
    // A seek from the start to where the handle stands after reading moves
    // nothing either: the buffer stays (what an end-of-file flag would
    // hide is seen again, as after a seek).
    if (mode == kOffsetBeginning && fh->pos >= 0 && pos == fh->pos && fh->last != LastOp::kWrite) {
        std::clearerr(fh->f);
        return 1;
    }
    struct stat st;
    if ((fh->last == LastOp::kWrite && std::fflush(fh->f) != 0) || ::fstat(::fileno(fh->f), &st) != 0) {
        dos_set_io_err(dos_code(errno));
        return 0;
    }
    int64_t base;
    switch (mode) {
    case kOffsetBeginning:
        base = 0;
        break;
    case kOffsetCurrent:
        base = dos_get_position(fh);
        if (base < 0) {
            return 0;
        }
        break;
    case kOffsetEnd:
        base = st.st_size;
        break;
    default:
        dos_set_io_err(114);
        return 0;
    }
    // The system refuses positions before the start or beyond the end.
    if ((pos < 0 && pos < -base) || (pos > 0 && pos > int64_t(st.st_size) - base)) {
        dos_set_io_err(219);  // seek error
        return 0;
    }
    if (::fseeko(fh->f, static_cast<off_t>(base + pos), SEEK_SET) != 0) {
        dos_set_io_err(dos_code(errno));
        fh->pos = -1;
        return 0;
    }
    fh->last = LastOp::kNone;
    fh->pos = fh->tracked ? base + pos : -1;
    return 1;
}

namespace testing {
size_t open_file_count() { return open_files().load(); }
}  // namespace testing

namespace {

// Seconds since 1970 UTC to a date stamp in the system's local time.
void stamp_from_unix(int64_t unix_seconds, long nanos, DateStamp *ds) {
    int32_t off = 0;
    timezone_offset(&off);
    int64_t local = unix_seconds - int64_t(off) * 60 - 252460800;  // since 1978, local
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t rest = local - days * 86400;
    ds->days = static_cast<int32_t>(days);
    ds->minutes = static_cast<int32_t>(rest / 60);
    ds->ticks = static_cast<int32_t>((rest % 60) * kTicksPerSecond + nanos / (1000000000 / kTicksPerSecond));
}

}  // namespace

void dos_date_stamp(DateStamp *ds) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    stamp_from_unix(ts.tv_sec, ts.tv_nsec, ds);
}

bool dos_add_part(char *buf, const char *name, size_t size) {
    const size_t lb = std::strlen(buf), ln = std::strlen(name);
    const char *colon = std::strchr(name, ':');
    const bool device = colon != nullptr && std::memchr(name, '/', static_cast<size_t>(colon - name)) == nullptr;
    if (device) {
        if (ln + 1 > size) {
            return false;
        }
        std::memmove(buf, name, ln + 1);
        return true;
    }
    const bool slash = lb > 0 && buf[lb - 1] != ':' && buf[lb - 1] != '/';
    const size_t need = lb + (slash ? 1 : 0) + ln + 1;
    if (need > size) {
        return false;
    }
    if (slash) {
        buf[lb] = '/';
    }
    std::memcpy(buf + lb + (slash ? 1 : 0), name, ln + 1);
    return true;
}

bool dos_examine(const char *amiga_path, bool *is_dir) {
    char path[4096];
    struct stat st;
    if (!dos_host_path(amiga_path, path, sizeof path)) {
        dos_set_io_err(217);  // invalid component name (too long)
        return false;
    }
    if (stat(path, &st) != 0) {
        dos_set_io_err(dos_code(errno));
        return false;
    }
    *is_dir = S_ISDIR(st.st_mode);
    return true;
}

bool dos_file_date(const char *amiga_path, DateStamp *ds) {
    char path[4096];
    struct stat st;
    if (!dos_host_path(amiga_path, path, sizeof path) || stat(path, &st) != 0) {
        dos_set_io_err(205);
        return false;
    }
    stamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ds);
    return true;
}

}  // namespace hostos
