// The memory BIO (growable, or over a caller's read-only bytes), its
// secure-memory twin, and the null BIO that swallows writes.
#include "internal/bio.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>

#include "internal/buffer.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// buf owns the storage (for a read-only BIO: the caller's bytes); readp
// describes the part not read yet, its data pointer advancing over what has
// been consumed.  Reads consume readp, or buf when read-only (then readp
// keeps the starting view for rewinding).
struct mem_state {
    BUF_MEM *buf;
    // A header with no storage of its own: its data points into the block of buf. That is why
    // mem_free frees it with plain KVRL_FREE, and why it is copied from buf again whenever the
    // block may have moved.
    BUF_MEM *readp;
};

mem_state *state(BIO *b) { return static_cast<mem_state *>(b->data); }
bool read_only(const BIO *b) { return (b->flags & BIO_FLAG_MEM_READONLY) != 0; }
// Which header moves on a read depends on the read-only flag, so reading and seeking go through
// this helper and base_view instead of naming buf or readp.
BUF_MEM *reading_view(BIO *b) { return read_only(b) ? state(b)->buf : state(b)->readp; }
BUF_MEM *base_view(BIO *b) { return read_only(b) ? state(b)->readp : state(b)->buf; }

// Allocates both headers before touching b, so a failure returns 0 and leaves the BIO as it came
// in.
int mem_init(BIO *b, unsigned long flags) {
    auto *s = static_cast<mem_state *>(KVRL_ZALLOC(sizeof(mem_state)));
    if (s == nullptr) {
        return 0;
    }
    s->buf = BUF_MEM_create_flagged(flags);
    s->readp = s->buf != nullptr ? static_cast<BUF_MEM *>(KVRL_ZALLOC(sizeof(BUF_MEM))) : nullptr;
    if (s->readp == nullptr) {
        BUF_MEM_release(s->buf);
        KVRL_FREE(s);
        return 0;
    }
    *s->readp = *s->buf;
    b->init = 1;
    b->shutdown = 1;
    // An empty read answers num, so a fresh BIO reports -1 with a retry flag: more bytes may still
    // be written.
    b->num = -1;
    b->flags |= BIO_FLAG_MEM_EOF_DEFAULT;
    b->data = s;
    return 1;
}

int mem_new(BIO *b) { return mem_init(b, 0); }
int secure_mem_new(BIO *b) { return mem_init(b, BUF_MEM_FLAG_SECURE); }

// Releases buf; the caller's bytes of a read-only BIO are never freed.
void release_buf(BIO *b) {
    mem_state *s = state(b);
    if (read_only(b)) {
        s->buf->data = nullptr;
    }
    BUF_MEM_release(s->buf);
    s->buf = nullptr;
}

int mem_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    mem_state *s = state(b);
    if (s == nullptr) {
        return 1;
    }
    // With shutdown cleared the buffer stays alive for its holder, for instance a caller that
    // passed it in through BIO_C_ADOPT_BUF_MEM with num 0. release_buf reads the state, so it has
    // to run before the state is freed.
    if (b->shutdown && b->init) {
        release_buf(b);
    }
    KVRL_FREE(s->readp);
    KVRL_FREE(s);
    b->data = nullptr;
    return 1;
}

// Moves the unread bytes to the start of buf, so that the block never
// holds consumed data when it grows.
void compact(mem_state *s) {
    // Unequal pointers mean that something has been consumed. With "abcdef" in the block and two
    // bytes read, "cdef" moves to the start and the length of buf drops from 6 to 4. The ranges
    // can overlap, hence memmove.
    if (s->readp->data != s->buf->data) {
        std::memmove(s->buf->data, s->readp->data, s->readp->length);
        s->buf->length = s->readp->length;
        s->readp->data = s->buf->data;
    }
}

int mem_read(BIO *b, char *out, int outl) {
    kvrl::bio::clear_retry(b);
    BUF_MEM *v = reading_view(b);
    int n = outl;
    if (outl >= 0 && static_cast<size_t>(outl) > v->length) {
        n = static_cast<int>(v->length);
    }
    if (out != nullptr && n > 0) {
        std::memcpy(out, v->data, static_cast<size_t>(n));
        v->data += n;
        v->length -= static_cast<size_t>(n);
        // capacity shrinks as data advances, so the view still ends where the block ends.
        v->capacity -= static_cast<size_t>(n);
        return n;
    }
    if (v->length == 0) {
        // The view is empty here. A num of 0 is a plain end of data; another value asks the caller
        // to try again later.
        if (b->num != 0) {
            kvrl::bio::set_retry_read(b);
        }
        return b->num;
    }
    return n;
}

int mem_write(BIO *b, const char *in, int inl) {
    if (read_only(b)) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_WRITE_TO_READ_ONLY_BIO);
        return -1;
    }
    kvrl::bio::clear_retry(b);
    if (inl <= 0) {
        return 0;
    }
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    mem_state *s = state(b);
    // The unread count is both the part to keep and the offset of the new bytes: with 4 unread and
    // 3 written, the buffer grows to 7 and the copy starts at 4.
    const size_t unread = s->readp->length;
    compact(s);
    // Growth may move the block and leave readp pointing at the old one; copying the header after
    // the memcpy brings data, length and capacity back in line.
    if (BUF_MEM_grow_clean(s->buf, unread + static_cast<size_t>(inl)) == 0) {
        return -1;
    }
    std::memcpy(s->buf->data + unread, in, static_cast<size_t>(inl));
    *s->readp = *s->buf;
    return inl;
}

int mem_puts(BIO *b, const char *text) { return mem_write(b, text, kvrl::bio::text_length(text)); }

// Returns a line with its newline, or as much as fits in size - 1 bytes, and terminates it. With
// size 10 and "ab\ncd" waiting, n is first cut to 5, then the newline at index 2 makes it 3.
int mem_gets(BIO *b, char *buf, int size) {
    kvrl::bio::clear_retry(b);
    BUF_MEM *v = reading_view(b);
    size_t n = size > 0 ? static_cast<size_t>(size - 1) : 0;
    if (n > v->length) {
        n = v->length;
    }
    if (n > INT_MAX) {
        n = INT_MAX;
    }
    // An empty BIO ends here with 0 and an empty string, without the retry flag or the num value
    // that mem_read would give.
    if (n == 0) {
        if (size > 0) {
            *buf = '\0';
        }
        return 0;
    }
    const void *nl = std::memchr(v->data, '\n', n);
    if (nl != nullptr) {
        n = static_cast<size_t>(static_cast<const char *>(nl) - v->data) + 1;
    }
    int r = mem_read(b, buf, static_cast<int>(n));
    if (r > 0) {
        buf[r] = '\0';
    }
    return r;
}

long mem_ctrl(BIO *b, int cmd, long num, void *ptr) {
    mem_state *s = state(b);
    BUF_MEM *v = reading_view(b);
    BUF_MEM *base = base_view(b);
    const long offset = v->data != base->data ? static_cast<long>(v->data - base->data) : 0;
    const long left = static_cast<long>(v->length);
    switch (cmd) {
    case BIO_C_RESET:
        if (s->buf->data != nullptr) {
            if (read_only(b)) {
                *s->buf = *s->readp;  // back to the caller's start
            } else {
                // Without the keep flag the block is wiped and emptied. With it the bytes stay,
                // and readp returns to the start of buf, so data consumed since the last
                // compaction can be read again.
                if (!(b->flags & BIO_FLAG_MEM_KEEP_ON_RESET)) {
                    std::memset(s->buf->data, 0, s->buf->capacity);
                    s->buf->length = 0;
                }
                *s->readp = *s->buf;
            }
        }
        return 1;
    case BIO_C_EOF:
        // After BIO_C_SET_EMPTY_RESULT with a nonzero num the answer is 0 even when nothing is
        // left, because an empty buffer then means "retry" and not "end".
        if (b->num == 0 || (b->flags & BIO_FLAG_MEM_EOF_DEFAULT)) {
            return left == 0 ? 1 : 0;
        }
        return 0;
    case BIO_C_INFO:
        if (ptr != nullptr) {
            *static_cast<char **>(ptr) = v->data;
        }
        return left;
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_PENDING:
        return left;
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_ADOPT_BUF_MEM:
        if (ptr == nullptr) {
            return 0;
        }
        // The old buffer goes first, while shutdown still describes it; num then says whether the
        // BIO owns the new one.
        if (b->shutdown && b->init && s != nullptr) {
            release_buf(b);
        }
        b->shutdown = static_cast<int>(num);
        s->buf = static_cast<BUF_MEM *>(ptr);
        *s->readp = *s->buf;
        return 1;
    case BIO_C_GET_BUF_MEM:
        if (ptr != nullptr) {
            if (!read_only(b) && b->init) {
                // The caller gets the buffer itself, so consumed bytes are dropped first and its
                // data starts at the next unread byte.
                compact(s);
                *s->readp = *s->buf;
            }
            *static_cast<BUF_MEM **>(ptr) = s->buf;
        }
        return 1;
    case BIO_C_SEEK:
        // Positions count from the base view, so a seek can go back over consumed bytes. After
        // reading 4 of 10, offset is 4 and left is 6: 0 to 10 are accepted, and 10 leaves nothing
        // to read.
        if (num < 0 || num > offset + left) {
            return -1;
        }
        v->data = base->data + num;
        v->length = base->length - static_cast<size_t>(num);
        v->capacity = base->capacity - static_cast<size_t>(num);
        return num;
    case BIO_C_SET_EMPTY_RESULT:
        b->num = static_cast<int>(num);
        b->flags &= ~BIO_FLAG_MEM_EOF_DEFAULT;
        return 1;
    case BIO_C_TELL:
        return offset;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kMem = {
    .type = BIO_TYPE_MEM,
    .name = "memory buffer",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = mem_write,
    .bread_ex = bio_read_old_adapter,
    .bread = mem_read,
    .bputs = mem_puts,
    .bgets = mem_gets,
    .ctrl = mem_ctrl,
    .create = mem_new,
    .destroy = mem_free,
};

// Differs from kMem in name and create alone; the type is the same, so a test of the type cannot
// tell the two apart.
constexpr BIO_METHOD kSecureMem = {
    .type = BIO_TYPE_MEM,
    .name = "secure memory buffer",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = mem_write,
    .bread_ex = bio_read_old_adapter,
    .bread = mem_read,
    .bputs = mem_puts,
    .bgets = mem_gets,
    .ctrl = mem_ctrl,
    .create = secure_mem_new,
    .destroy = mem_free,
};

// The null BIO: always at end of input, accepts and drops every write.
int null_read(BIO *, char *, int) { return 0; }
int null_write(BIO *, const char *, int inl) { return inl; }
int null_puts(BIO *, const char *text) { return text == nullptr ? 0 : kvrl::bio::text_length(text); }
int null_gets(BIO *, char *, int) { return 0; }

long null_ctrl(BIO *, int cmd, long, void *) {
    switch (cmd) {
    case BIO_C_RESET:
    case BIO_C_EOF:
    case 4:  // an old "set" command that the null BIO accepts
    case BIO_C_SET_CLOSE:
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kNull = {
    .type = BIO_TYPE_NULL,
    .name = "NULL",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = null_write,
    .bread_ex = bio_read_old_adapter,
    .bread = null_read,
    .bputs = null_puts,
    .bgets = null_gets,
    .ctrl = null_ctrl,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_mem(void) { return &kMem; }
const BIO_METHOD *BIO_s_secure_mem(void) { return &kSecureMem; }
const BIO_METHOD *BIO_s_null(void) { return &kNull; }

BIO *BIO_new_mem_buf(const void *buf, int len) {
    if (buf == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    size_t n = len < 0 ? std::strlen(static_cast<const char *>(buf)) : static_cast<size_t>(len);
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) {
        return nullptr;
    }
    mem_state *s = state(b);
    // The caller's bytes are read in place and never written or freed.
    s->buf->data = static_cast<char *>(const_cast<void *>(buf));
    s->buf->length = n;
    s->buf->capacity = n;
    *s->readp = *s->buf;
    // These bytes cannot grow, so running out is the end of the data and not a reason to retry.
    b->num = 0;
    b->flags |= BIO_FLAG_MEM_READONLY;
    return b;
}

}  // extern "C"
