// The file BIO over dos.library's buffered file handles, and the
// descriptor BIO over the runtime's descriptor calls (which this platform
// does not offer: every one of them fails with error number 22).
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/err.h"
#include "internal/platform.h"

#include <cstring>

namespace {

namespace sys = kvrl::sys;

// The size handed to file_open for each handle opened here; a handle that comes in through
// BIO_C_SET_FILE_HANDLE keeps whatever buffering it already has.
constexpr size_t kHandleBuffer = 16384;

sys::File *handle(BIO *b) { return static_cast<sys::File *>(b->data); }

// The platform error of the last dos call, as a system error.
void raise_dos_error(const char *name, const char *mode) {
    // The error is read before anything else runs, because another dos call in between could
    // replace it. Callers therefore come here straight after the failure and add their own
    // BIO-level entry afterwards.
    const int errnum = dos_error_to_errno(sys::dos_error());
    if (name != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, errnum, "FOpenFromMode('%s','%s')", name, mode);
    } else {
        KVRL_RAISE(ERR_LIB_SYS, errnum);
    }
}

// The first character of the mode picks the access mode: read an existing
// file, create or replace one, or append (created when missing).
sys::File *open_file(const char *name, const char *mode) {
    // Only the first character counts, so "r", "rb" and "r+" all open the same way, as do "a" and
    // "a+".
    int32_t access;
    switch (mode[0]) {
    case 'r':
        access = sys::kFileExisting;
        break;
    case 'w':
        access = sys::kFileNew;
        break;
    case 'a':
        access = sys::kFileReadWrite;
        break;
    default:
        return nullptr;  // the platform's last error stands
    }
    sys::File *f = sys::file_open(name, access, kHandleBuffer);
    // Append mode moves to the end once, at opening. Later writes go wherever the handle then
    // stands, so a seek in between moves them too. A handle that can't tell its position is left
    // where it is.
    if (f != nullptr && mode[0] == 'a' && sys::file_position(f) >= 0) {
        sys::file_seek(f, 0, sys::kSeekFromEnd);
    }
    return f;
}

int file_new(BIO *b) {
    b->data = nullptr;
    b->init = 0;
    b->num = 0;
    return 1;
}

// Ends the BIO's hold on its current handle, closing it only when the BIO owns it (shutdown set)
// and it was really set up. A handle that isn't owned stays in data, so callers that go on using
// the BIO overwrite data next. It judges by the shutdown value of the old handle and must run
// before a new one is stored.
void close_held(BIO *b) {
    if (b->shutdown && b->init && handle(b) != nullptr) {
        sys::file_close(handle(b));
        b->data = nullptr;
    }
    b->init = 0;
}

int file_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    if (!b->shutdown) {
        return 0;  // the handle stays the caller's
    }
    close_held(b);
    return 1;
}

int file_read(BIO *b, char *out, int outl) {
    if (!b->init || out == nullptr || outl <= 0) {
        return 0;
    }
    // A count of 0 can mean end of file or failure, and only the dos error tells them apart.
    // Clearing it first keeps an error left by an earlier call from turning a plain end of file
    // into -1.
    sys::set_dos_error(0);
    size_t n = sys::file_read(handle(b), out, 1, static_cast<size_t>(outl));
    // Bytes that did arrive are returned even if an error is set as well; only an empty read is
    // checked for failure.
    if (n == 0 && sys::dos_error() != 0) {
        raise_dos_error(nullptr, nullptr);
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_SYS_LIB);
        return -1;
    }
    return static_cast<int>(n);
}

int file_write(BIO *b, const char *in, int inl) {
    if (!b->init || in == nullptr || inl <= 0) {
        return 0;
    }
    return static_cast<int>(sys::file_write(handle(b), in, 1, static_cast<size_t>(inl)));
}

int file_puts(BIO *b, const char *text) {
    if (!b->init || text == nullptr) {
        return 0;
    }
    return file_write(b, text, kvrl::bio::text_length(text));
}

int file_gets(BIO *b, char *buf, int size) {
    if (size <= 0) {
        return 0;
    }
    *buf = '\0';
    if (handle(b) == nullptr) {
        return 0;
    }
    // The line read of dos.library before version 39 may store one byte
    // too many.
    size_t n = static_cast<size_t>(size);
    // For example, a size of 80 asks for 79 on the older library, so one byte too many still lands
    // inside the caller's buffer. A size of 1 is left alone, since it would otherwise become 0.
    if (sys::dos_version() < 39 && n > 1) {
        --n;
    }
    if (sys::file_gets(handle(b), buf, n) != buf) {
        return 0;
    }
    // The length comes from the terminator, so a line with a zero byte in it counts only up to
    // that byte.
    return static_cast<int>(std::strlen(buf));
}

// Positions answer their low 32 bits.
long low_word(int64_t v) { return static_cast<long>(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu)); }

long file_ctrl(BIO *b, int cmd, long num, void *ptr) {
    sys::File *f = handle(b);
    switch (cmd) {
    case BIO_C_RESET:
    case BIO_C_SEEK: {
        // The position is taken before the move and is also the answer: a handle at 100 that is
        // sent to 20 answers 100, not 20.
        int64_t pos = f != nullptr ? sys::file_position(f) : -1;
        if (pos == -1) {
            return -1;
        }
        return sys::file_seek(f, num, sys::kSeekFromStart) ? low_word(pos) : -1;
    }
    case BIO_C_EOF: {
        // At the end when moving there does not change the position; the
        // handle goes back to where it stood.
        if (f == nullptr) {
            return 0;
        }
        const int64_t pos = sys::file_position(f);
        if (pos < 0 || !sys::file_seek(f, 0, sys::kSeekFromEnd)) {
            return 0;
        }
        const int64_t end = sys::file_position(f);
        // The move back comes first in the condition, so it is tried even when the end position
        // could not be read. A position or end whose low word is negative, such as 3000000000,
        // answers 0 without being compared.
        if (!sys::file_seek(f, pos, sys::kSeekFromStart) || end < 0 || low_word(pos) < 0 || low_word(end) < 0) {
            return 0;
        }
        return pos == end ? 1 : 0;
    }
    case BIO_C_INFO:
    case BIO_C_TELL: {
        int64_t pos = f != nullptr ? sys::file_position(f) : -1;
        if (pos == -1) {
            return -1;
        }
        return sys::file_seek(f, 0, sys::kSeekFromCurrent) ? low_word(pos) : -1;
    }
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
        if (f != nullptr) {
            sys::file_flush(f);
        }
        return 1;
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_SET_FILE_HANDLE:
        // The old handle goes first, while shutdown still says who owns it; the lines below
        // replace both the handle and that flag.
        close_held(b);
        b->data = ptr;
        b->init = 1;
        b->shutdown = static_cast<int>(num & BIO_CLOSE_ON_FREE);  // text mode means nothing here
        return 1;
    case BIO_C_GET_FILE_HANDLE:
        if (ptr != nullptr) {
            *static_cast<void **>(ptr) = b->data;
        }
        return 1;
    case BIO_C_OPEN_FILE: {
        close_held(b);
        // With data null and init 0, a failed opening leaves an empty BIO whose reads and writes
        // answer 0, not one that still points at the earlier handle.
        b->data = nullptr;
        b->shutdown = static_cast<int>(num & BIO_CLOSE_ON_FREE);
        const char *mode;
        // Append wins over the other bits. Read with write gives "r+", which needs an existing
        // file, while write alone gives "w", which replaces the file's contents. The text after
        // the first letter only shows up in the error entry.
        if (num & BIO_FILE_APPEND) {
            mode = (num & BIO_FILE_READ) ? "a+" : "a";
        } else if ((num & BIO_FILE_READ) && (num & BIO_FILE_WRITE)) {
            mode = "r+";
        } else if (num & BIO_FILE_READ) {
            mode = "r";
        } else if (num & BIO_FILE_WRITE) {
            mode = "w";
        } else {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE);
            return 0;
        }
        const char *name = static_cast<const char *>(ptr);
        sys::File *opened = name != nullptr ? open_file(name, mode) : nullptr;
        if (opened == nullptr) {
            raise_dos_error(name != nullptr ? name : "", mode);
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_SYS_LIB);
            return 0;
        }
        b->data = opened;
        b->init = 1;
        return 1;
    }
    default:
        return 0;
    }
}

constexpr BIO_METHOD kFile = {
    .type = BIO_TYPE_FILE,
    .name = "FILE pointer (Amiga)",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = file_write,
    .bread_ex = bio_read_old_adapter,
    .bread = file_read,
    .bputs = file_puts,
    .bgets = file_gets,
    .ctrl = file_ctrl,
    .create = file_new,
    .destroy = file_free,
};

// Descriptor BIO.

constexpr int kSeekSet = 0;
constexpr int kSeekCur = 1;

int fd_new(BIO *b) {
    b->flags = 0;
    b->num = -1;
    b->init = 0;
    b->data = nullptr;
    return 1;
}

// With shutdown clear this changes nothing and answers 1, leaving the descriptor to the caller. It
// also serves BIO_C_SET_DESCRIPTOR, which uses it to let go of the previous descriptor before
// storing another.
int fd_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    if (!b->shutdown) {
        return 1;
    }
    if (b->init) {
        sys::descriptor_close(b->num);
    }
    b->flags = 0;
    b->init = 0;
    return 1;
}

int fd_read(BIO *b, char *out, int outl) {
    if (out == nullptr || outl <= 0) {
        return 0;
    }
    // The retry decision below looks at the task's error number, so a value left from an earlier
    // call must not be there when the read starts.
    set_task_errno(0);
    b->flags &= ~BIO_FLAG_END_SEEN;
    int r = static_cast<int>(sys::descriptor_read(b->num, out, static_cast<size_t>(outl)));
    kvrl::bio::clear_retry(b);
    if (r <= 0) {
        // A result of 0 marks the end only when the error number doesn't ask for a retry. The mark
        // is what BIO_C_EOF reports, and the next read that gets past the argument check clears
        // it.
        if (BIO_fd_result_retryable(r)) {
            kvrl::bio::set_retry_read(b);
        } else if (r == 0) {
            b->flags |= BIO_FLAG_END_SEEN;
        }
    }
    return r;
}

int fd_write(BIO *b, const char *in, int inl) {
    set_task_errno(0);
    int r = static_cast<int>(sys::descriptor_write(b->num, in, inl > 0 ? static_cast<size_t>(inl) : 0));
    kvrl::bio::clear_retry(b);
    if (r <= 0 && BIO_fd_result_retryable(r)) {
        kvrl::bio::set_retry_write(b);
    }
    return r;
}

int fd_puts(BIO *b, const char *text) { return fd_write(b, text, kvrl::bio::text_length(text)); }

// Reads one byte at a time so that nothing beyond the newline is taken from the descriptor. At
// most size - 1 bytes are stored, leaving room for the terminator: with size 4, "abcdef" gives
// "abc" and 3. The newline is kept. A failure part way ends the line and answers the bytes so far,
// while the retry flags of that last read remain set.
int fd_gets(BIO *b, char *buf, int size) {
    if (size <= 0) {
        return 0;
    }
    char *p = buf;
    while (p - buf < size - 1) {
        if (fd_read(b, p, 1) <= 0) {
            break;
        }
        if (*p++ == '\n') {
            break;
        }
    }
    *p = '\0';
    return static_cast<int>(p - buf);
}

long fd_ctrl(BIO *b, int cmd, long num, void *ptr) {
    switch (cmd) {
    case BIO_C_RESET:
        // Reset is a seek to 0, whatever number the caller passed.
        num = 0;
        [[fallthrough]];
    case BIO_C_SEEK:
        return static_cast<long>(sys::descriptor_seek(b->num, num, kSeekSet));
    case BIO_C_EOF:
        return (b->flags & BIO_FLAG_END_SEEN) ? 1 : 0;
    case BIO_C_INFO:
    case BIO_C_TELL:
        return static_cast<long>(sys::descriptor_seek(b->num, 0, kSeekCur));
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_SET_DESCRIPTOR:
        if (ptr == nullptr) {
            return 0;
        }
        // Must come before num and shutdown are replaced, because it closes the old descriptor by
        // its number and only if the old flag allows it.
        fd_free(b);
        b->num = *static_cast<int *>(ptr);
        b->init = 1;
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_GET_DESCRIPTOR:
        // Without a descriptor the answer is -1 and the caller's variable is not written.
        if (!b->init) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = b->num;
        }
        return b->num;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kDescriptor = {
    .type = BIO_TYPE_DESCRIPTOR,
    .name = "file descriptor",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = fd_write,
    .bread_ex = bio_read_old_adapter,
    .bread = fd_read,
    .bputs = fd_puts,
    .bgets = fd_gets,
    .ctrl = fd_ctrl,
    .create = fd_new,
    .destroy = fd_free,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_file(void) { return &kFile; }
const BIO_METHOD *BIO_s_descriptor(void) { return &kDescriptor; }

BIO *BIO_new_file(const char *filename, const char *mode) {
    if (filename == nullptr || mode == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // The text bit has no effect on the BIO, since BIO_C_SET_FILE_HANDLE keeps only
    // BIO_CLOSE_ON_FREE; that bit makes the BIO the owner of the file.
    const int flags = BIO_CLOSE_ON_FREE | (std::strchr(mode, 'b') == nullptr ? BIO_FILE_TEXT : 0);
    sys::File *f = open_file(filename, mode);
    if (f == nullptr) {
        // Taken before the error entries are raised, so that the choice of reason rests on the
        // failed opening itself.
        const bool missing = sys::dos_error() == 205;  // object not found
        raise_dos_error(filename, mode);
        KVRL_RAISE(ERR_LIB_BIO, missing ? BIO_R_NO_SUCH_FILE : ERR_R_SYS_LIB);
        return nullptr;
    }
    BIO *b = BIO_new(BIO_s_file());
    if (b == nullptr) {
        // Nothing may stay open behind a failed call.
        sys::file_close(f);
        return nullptr;
    }
    // From here on the handle belongs to the BIO, and freeing the BIO closes it.
    BIO_ctrl(b, BIO_C_SET_FILE_HANDLE, flags, f);
    return b;
}

// The BIO_CLOSE_ON_FREE bit in flags decides whether the BIO closes the handle. If no BIO can be
// made, the handle is not touched and stays with the caller.
BIO *BIO_new_over_file_handle(void *handle, int flags) {
    BIO *b = BIO_new(BIO_s_file());
    if (b == nullptr) {
        return nullptr;
    }
    BIO_ctrl(b, BIO_C_SET_FILE_HANDLE, flags, handle);
    return b;
}

BIO *BIO_new_over_descriptor(int fd, int close_flag) {
    BIO *b = BIO_new(BIO_s_descriptor());
    if (b == nullptr) {
        return nullptr;
    }
    // The close flag travels as the control's number and the descriptor through the pointer, which
    // is how BIO_C_SET_DESCRIPTOR reads them.
    BIO_int_ctrl(b, BIO_C_SET_DESCRIPTOR, close_flag, fd);
    return b;
}

int BIO_fd_retryable_error(int error) { return BIO_sock_retryable_error(error); }

// Uses the task's current error number, so it has to be asked before another call changes that
// number. Results other than 0 and -1 are never retryable: 5 or -2 answers 0 without a look at the
// error.
int BIO_fd_result_retryable(int result) {
    return (result == 0 || result == -1) && BIO_fd_retryable_error(get_task_errno()) ? 1 : 0;
}

}  // extern "C"
