// The BIO pair: two halves joined back to back.  Each half writes into its
// own ring buffer and reads from its peer's, so bytes written to one half
// are read, in order, from the other.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

constexpr size_t kDefaultSize = 17408;

// The unread data starts at offset and runs for len bytes, wrapping at size; offset stays below
// size and len at or below it. The write end is computed rather than stored, so len alone tells a
// full ring from an empty one.
struct pair_state {
    BIO *peer = nullptr;
    int closed = 0;              // this half's writing direction is shut down
    size_t len = 0;              // bytes written here and not read by the peer yet
    size_t offset = 0;           // first unread byte of the ring
    size_t size = kDefaultSize;  // capacity of the ring
    kvrl::bio::Buffer buf;       // allocated when the pair is joined
    // Set by the reading half on its peer, in pair_half_read and nread0, so that the writer can
    // ask how much is being waited for. A later read or write attempt clears it.
    size_t request = 0;          // the size of the peer's last read that found the ring empty
};

pair_state *pstate(BIO *b) { return static_cast<pair_state *>(b->data); }

size_t write_position(const pair_state *s) {
    // One subtraction is enough, as offset is below size and len at most size. With size 10,
    // offset 7 and len 5, the sum 12 wraps to 2.
    size_t w = s->offset + s->len;
    return w >= s->size ? w - s->size : w;
}

// Consumes n bytes at the read end of a ring.
void consume(pair_state *s, size_t n) {
    s->len -= n;
    // An emptied ring restarts at 0, which gives the next write the longest contiguous run.
    if (s->len == 0) {
        s->offset = 0;
    } else {
        s->offset += n;
        // Callers pass an n that does not go beyond the end of the ring, so offset can reach size
        // but not pass it.
        if (s->offset == s->size) {
            s->offset = 0;
        }
    }
}

// Ready once joined to its peer.
int pair_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<pair_state>(), 0); }

// Undoes the join on both halves at once, so neither is left pointing at the other. Unread bytes
// in both directions are dropped, but the rings stay allocated and a later join can use them
// again.
void split(BIO *b) {
    pair_state *s = pstate(b);
    if (s->peer != nullptr) {
        BIO *peer = s->peer;
        pair_state *p = pstate(peer);
        peer->init = 0;
        p->peer = nullptr;
        p->len = 0;
        p->offset = 0;
        s->peer = nullptr;
        b->init = 0;
        s->len = 0;
        s->offset = 0;
    }
}

int pair_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    if (pstate(b) != nullptr) {
        // The peer has to be unlinked while this state still exists; otherwise it would keep a
        // pointer to a freed half.
        split(b);
        kvrl::destroy(pstate(b));
        kvrl::bio::detach(b);
    }
    return 1;
}

int pair_half_read(BIO *b, char *buf, int size) {
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    if (!b->init) {
        return 0;
    }
    pair_state *p = pstate(pstate(b)->peer);
    p->request = 0;
    if (p->len == 0) {
        // closed matters once the ring is empty, so bytes written before the shutdown are still
        // delivered.
        if (p->closed) {
            return 0;  // end of data
        }
        kvrl::bio::set_retry_read(b);
        // Capped at the ring size, since the writer could not store more than that at once.
        p->request = static_cast<size_t>(size) < p->size ? static_cast<size_t>(size) : p->size;
        return -1;
    }
    size_t n = static_cast<size_t>(size) < p->len ? static_cast<size_t>(size) : p->len;
    size_t rest = n;
    // Takes at most two rounds: up to the end of the ring, then from its start. With size 10,
    // offset 8 and 5 bytes to copy, the chunks are 2 and 3.
    while (rest > 0) {
        size_t chunk = rest < p->size - p->offset ? rest : p->size - p->offset;
        std::memcpy(buf, p->buf.get() + p->offset, chunk);
        consume(p, chunk);
        buf += chunk;
        rest -= chunk;
    }
    return static_cast<int>(n);
}

int bio_write(BIO *b, const char *data, int count) {
    kvrl::bio::clear_retry(b);
    if (!b->init || data == nullptr || count <= 0) {
        return 0;
    }
    pair_state *s = pstate(b);
    s->request = 0;
    if (s->closed) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_BROKEN_PIPE);
        return -1;
    }
    if (s->len == s->size) {
        kvrl::bio::set_retry_write(b);
        return -1;
    }
    // A short write is normal: with size 10 and len 7, a count of 5 stores 3 and returns 3. If
    // nothing is read meanwhile, the next call finds the ring full and asks for a retry.
    const size_t room = s->size - s->len;
    size_t n = static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room;
    size_t rest = n;
    while (rest > 0) {
        size_t w = write_position(s);
        size_t chunk = rest < s->size - w ? rest : s->size - w;
        std::memcpy(s->buf.get() + w, data, chunk);
        // len is raised inside the loop because write_position is computed from it; that is what
        // sends a second chunk to the start of the ring.
        s->len += chunk;
        data += chunk;
        rest -= chunk;
    }
    return static_cast<int>(n);
}

int pair_puts(BIO *b, const char *text) { return bio_write(b, text, kvrl::bio::text_length(text)); }

// The contiguous readable run of the peer's ring.
long nread0(BIO *b, char **out) {
    kvrl::bio::clear_retry(b);
    if (!b->init) {
        return 0;
    }
    pair_state *p = pstate(pstate(b)->peer);
    p->request = 0;
    if (p->len == 0) {
        if (p->closed) {
            return 0;
        }
        kvrl::bio::set_retry_read(b);
        // The caller names no size here, so the smallest useful request is recorded.
        p->request = 1;
        return -1;
    }
    // The run stops at the end of the ring: with size 10, offset 8 and len 5 it offers 2 bytes,
    // and the other 3 can be had once these are consumed.
    size_t n = p->len < p->size - p->offset ? p->len : p->size - p->offset;
    if (out != nullptr) {
        *out = p->buf.get() + p->offset;
    }
    return static_cast<long>(n);
}

// The contiguous free run of the own ring.
long bio_nwrite0(BIO *b, char **out) {
    kvrl::bio::clear_retry(b);
    if (!b->init) {
        return 0;
    }
    pair_state *s = pstate(b);
    s->request = 0;
    if (s->closed) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_BROKEN_PIPE);
        return -1;
    }
    if (s->len == s->size) {
        kvrl::bio::set_retry_write(b);
        return -1;
    }
    const size_t w = write_position(s);
    size_t n = s->size - s->len;
    // Free space may wrap too, and just the part before the end of the ring is offered. Size 10,
    // offset 3 and len 4 put w at 7, so 3 of the 6 free bytes are returned.
    if (n > s->size - w) {
        n = s->size - w;
    }
    if (out != nullptr) {
        *out = s->buf.get() + w;
    }
    return static_cast<long>(n);
}

// Links two unjoined halves and marks both ready. The links are set after both rings exist, so a
// failed allocation leaves the halves unjoined; a ring already made stays with its half for the
// next attempt.
int bio_make_pair(BIO *b, BIO *other) {
    // The other half's record is read as a pair's: anything else would be
    // another kind's data taken for one.
    if (other == nullptr || other->method != BIO_s_pair()) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return 0;
    }
    pair_state *s = pstate(b);
    pair_state *o = pstate(other);
    if (s->peer != nullptr || o->peer != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_IN_USE);
        return 0;
    }
    for (pair_state *h : {s, o}) {
        if (h->buf == nullptr) {
            h->buf = kvrl::bio::new_buffer(h->size);
            if (h->buf == nullptr) {
                return 0;
            }
            h->len = 0;
            h->offset = 0;
        }
    }
    s->peer = other;
    o->peer = b;
    // Shutdown state from an earlier join is cleared here, as split leaves it alone.
    s->closed = o->closed = 0;
    s->request = o->request = 0;
    b->init = 1;
    other->init = 1;
    return 1;
}

long pair_ctrl(BIO *b, int cmd, long num, void *ptr) {
    pair_state *s = pstate(b);
    switch (cmd) {
    case BIO_C_RESET:
        if (s->buf != nullptr) {
            s->len = 0;
            s->offset = 0;
        }
        return 0;
    case BIO_C_EOF: {
        // An unjoined half counts as ended. For a joined one an empty ring is not enough: the peer
        // must also have shut down its writing.
        if (s->peer == nullptr) {
            return 1;
        }
        const pair_state *p = pstate(s->peer);
        return p->len == 0 && p->closed ? 1 : 0;
    }
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    // Bytes waiting to be read sit in the peer's ring; BIO_C_WPENDING below counts those in the
    // own ring.
    case BIO_C_PENDING:
        return s->peer != nullptr ? static_cast<long>(pstate(s->peer)->len) : 0;
    case BIO_C_FLUSH:
        return 1;
    case BIO_C_DUP_STATE:
        if (ptr == nullptr) {
            return 0;
        }
        pstate(static_cast<BIO *>(ptr))->size = s->size;
        return 1;
    case BIO_C_WPENDING:
        return s->buf != nullptr ? static_cast<long>(s->len) : 0;
    case BIO_C_SET_PAIR_BUFFER_SIZE:
        if (s->peer != nullptr) {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_IN_USE);
            return 0;
        }
        // A negative size would wrap to a ring no join can allocate.
        if (num <= 0) {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
            return 0;
        }
        // The ring goes together with the old size, because bio_make_pair allocates just when buf
        // is null and would otherwise use the old block with the new size.
        if (static_cast<size_t>(num) != s->size) {
            s->buf.reset();
            s->size = static_cast<size_t>(num);
        }
        return 1;
    case BIO_C_GET_PAIR_BUFFER_SIZE:
        return static_cast<long>(s->size);
    case BIO_C_JOIN_PAIR:
        return bio_make_pair(b, static_cast<BIO *>(ptr));
    case BIO_C_SPLIT_PAIR:
        split(b);
        return 1;
    case BIO_C_PAIR_WRITE_GUARANTEE:
        if (s->peer == nullptr || s->closed) {
            return 0;
        }
        return static_cast<long>(s->size - s->len);
    case BIO_C_PAIR_READ_REQUEST:
        return static_cast<long>(s->request);
    case BIO_C_PAIR_SHUTDOWN_WRITE:
        s->closed = 1;
        return 1;
    case BIO_C_PAIR_NREAD0:
        return nread0(b, static_cast<char **>(ptr));
    case BIO_C_PAIR_NREAD: {
        long r = nread0(b, static_cast<char **>(ptr));
        // A negative num sets no limit but INT_MAX, which keeps the result within int for
        // BIO_nread.
        const long limit = num < 0 ? INT_MAX : num;
        if (r > limit) {
            r = limit;
        }
        if (r > 0) {
            // The bytes count as consumed although the caller holds just a pointer to them, so it
            // must use them before the peer writes again.
            consume(pstate(s->peer), static_cast<size_t>(r));
        }
        return r;
    }
    case BIO_C_PAIR_NWRITE0:
        return bio_nwrite0(b, static_cast<char **>(ptr));
    case BIO_C_PAIR_NWRITE: {
        long r = bio_nwrite0(b, static_cast<char **>(ptr));
        const long limit = num < 0 ? INT_MAX : num;
        if (r > limit) {
            r = limit;
        }
        if (r > 0) {
            // The space counts as written before the caller has filled it, so the bytes must be in
            // place before the peer reads.
            s->len += static_cast<size_t>(r);
        }
        return r;
    }
    case BIO_C_PAIR_CLEAR_READ_REQUEST:
        s->request = 0;
        return 1;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kPair = {
    .type = BIO_TYPE_PAIR,
    .name = "BIO pair",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = bio_write,
    .bread_ex = bio_read_old_adapter,
    .bread = pair_half_read,
    .bputs = pair_puts,
    .ctrl = pair_ctrl,
    .create = pair_new,
    .destroy = pair_free,
};

// The zero-copy calls refuse a half that is not joined.
bool joined(BIO *bio) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if (!bio->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_pair(void) { return &kPair; }

int kvrl_bio_new_joined_pair(const BIO_METHOD *method, BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2) {
    BIO *a = nullptr;
    BIO *b = nullptr;
    // The sizes travel through BIO_ctrl as long, so a value beyond that range is refused before
    // the cast.
    bool ok = writebuf1 <= LONG_MAX && writebuf2 <= LONG_MAX;
    if (ok) {
        a = BIO_new(method);
        b = a != nullptr ? BIO_new(method) : nullptr;
        ok = b != nullptr;
    }
    // A size of 0 leaves the half at kDefaultSize.
    if (ok && writebuf1 != 0) {
        ok = BIO_ctrl(a, BIO_C_SET_PAIR_BUFFER_SIZE, static_cast<long>(writebuf1), nullptr) != 0;
    }
    if (ok && writebuf2 != 0) {
        ok = BIO_ctrl(b, BIO_C_SET_PAIR_BUFFER_SIZE, static_cast<long>(writebuf2), nullptr) != 0;
    }
    if (ok) {
        ok = BIO_ctrl(a, BIO_C_JOIN_PAIR, 0, b) != 0;
    }
    // The outputs are set in either case, to two joined halves or to two nulls.
    if (!ok) {
        BIO_free(a);
        BIO_free(b);
        a = b = nullptr;
    }
    *bio1 = a;
    *bio2 = b;
    return ok ? 1 : 0;
}

int BIO_new_pair(BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2) {
    return kvrl_bio_new_joined_pair(BIO_s_pair(), bio1, writebuf1, bio2, writebuf2);
}

// A failed control (a null BIO answers -1) is no room and no request; as
// a size it would read as nearly unlimited.
size_t BIO_pair_write_guarantee(BIO *bio) {
    long r = BIO_ctrl(bio, BIO_C_PAIR_WRITE_GUARANTEE, 0, nullptr);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t BIO_pair_read_request(BIO *bio) {
    long r = BIO_ctrl(bio, BIO_C_PAIR_READ_REQUEST, 0, nullptr);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

int BIO_pair_clear_read_request(BIO *bio) {
    return BIO_ctrl(bio, BIO_C_PAIR_CLEAR_READ_REQUEST, 0, nullptr) != 0 ? 1 : 0;
}

int BIO_nread0(BIO *bio, char **buf) {
    if (!joined(bio)) {
        // -2 marks a half that cannot be used, apart from the -1 of an empty ring.
        return -2;
    }
    long r = BIO_ctrl(bio, BIO_C_PAIR_NREAD0, 0, buf);
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

int BIO_nread(BIO *bio, char **buf, int num) {
    if (!joined(bio)) {
        return -2;
    }
    int r = static_cast<int>(BIO_ctrl(bio, BIO_C_PAIR_NREAD, num, buf));
    if (r > 0) {
        // These bytes do not pass through pair_half_read, and pair_ctrl does not count them, so
        // the total is kept here.
        bio->bytes_read += static_cast<uint64_t>(r);
    }
    return r;
}

int BIO_nwrite0(BIO *bio, char **buf) {
    if (!joined(bio)) {
        return -2;
    }
    long r = BIO_ctrl(bio, BIO_C_PAIR_NWRITE0, 0, buf);
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

int BIO_nwrite(BIO *bio, char **buf, int num) {
    if (!joined(bio)) {
        return -2;
    }
    int r = static_cast<int>(BIO_ctrl(bio, BIO_C_PAIR_NWRITE, num, buf));
    if (r > 0) {
        bio->bytes_written += static_cast<uint64_t>(r);
    }
    return r;
}

}  // extern "C"
