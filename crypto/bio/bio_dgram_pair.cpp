// Datagrams in memory: the datagram pair (two joined halves; what one half
// writes the other reads) and the datagram memory BIO (one queue).  Each
// datagram sits in a ring buffer behind a 36-byte header with its length
// and its source and destination addresses.  Every ring has a lock, so the
// two halves of a pair may be used by two tasks.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 36;
constexpr size_t kDefaultMtu = 1472;
constexpr size_t kDefaultSize = 9 * (kDefaultMtu + kHeaderSize);  // 13,572
constexpr size_t kMinimumSize = 1024;
constexpr size_t kLargestSize = 0x7FFFFFFF;
static_assert(kDefaultSize == 13572);

// The reasons the put and take steps answer with, negated.
constexpr int kTransferError = -BIO_R_TRANSFER_ERROR;
constexpr int kLocalAddrNotAvailable = -BIO_R_LOCAL_ADDR_NOT_AVAILABLE;
constexpr int kNonFatal = -BIO_R_NON_FATAL;
constexpr int kUninitialized = -BIO_R_UNINITIALIZED;
constexpr int kBrokenPipe = -BIO_R_BROKEN_PIPE;
constexpr int kInvalidArgument = -BIO_R_INVALID_ARGUMENT;
constexpr int kPeerAddrNotAvailable = -BIO_R_PEER_ADDR_NOT_AVAILABLE;

struct ring {
    uint8_t *start;
    size_t capacity;
    size_t count;
    size_t head;  // write index
    size_t tail;  // read index
};

struct dgram_pair_state {
    BIO *peer = nullptr;
    ring r{};  // freed when the halves split
    size_t wanted_size = kDefaultSize;
    size_t mtu = kDefaultMtu;
    long capabilities = 0;
    kvrl::own::BioAddr default_local;
    kvrl::Owned<CRYPTO_LOCK, CRYPTO_lock_destroy> lock{CRYPTO_lock_create()};
    bool refuse_truncation = false;
    bool local_addresses_on = false;
    bool second_half = false;  // decides the lock order of a pair
    bool growable = false;
    bool complete() const { return lock != nullptr; }
};

dgram_pair_state *rec(BIO *b) { return static_cast<dgram_pair_state *>(b->data); }

bool is_pair(const BIO *b);

// The record whose ring this BIO reads: the peer's for a joined half, the
// own one otherwise.
dgram_pair_state *reading_side(BIO *b) {
    dgram_pair_state *s = rec(b);
    if (s == nullptr) {
        return nullptr;
    }
    return s->peer != nullptr ? rec(s->peer) : s;
}

size_t write_space(const ring &r) {
    size_t a = r.capacity - r.head;
    size_t b = r.capacity - r.count;
    return a < b ? a : b;
}

size_t read_space(const ring &r) {
    size_t a = r.capacity - r.tail;
    return a < r.count ? a : r.count;
}

void free_ring(ring &r) {
    KVRL_FREE(r.start);
    r = ring{};
}

// Gives the ring a new capacity, keeping what it holds in order.
bool resize_ring(ring &r, size_t size) {
    if (r.start == nullptr) {
        auto *p = static_cast<uint8_t *>(KVRL_MALLOC(size));
        if (p == nullptr) {
            return false;
        }
        r = ring{p, size, 0, 0, 0};
        return true;
    }
    if (r.count == 0) {
        r.head = r.tail = 0;
    }
    auto *p = static_cast<uint8_t *>(KVRL_REALLOC(r.start, size));
    if (p == nullptr) {
        return false;
    }
    if (r.count > 0 && r.tail >= r.head && size > r.capacity) {
        // The stored bytes wrap: their first part moves to the new end.
        const size_t growth = size - r.capacity;
        std::memmove(p + r.tail + growth, p + r.tail, r.capacity - r.tail);
        r.tail += growth;
    }
    r.start = p;
    r.capacity = size;
    return true;
}

size_t dgram_ring_append(dgram_pair_state *s, const uint8_t *bytes, size_t n) {
    ring &r = s->r;
    size_t done = 0;
    while (done < n) {
        size_t space = write_space(r);
        if (space == 0) {
            if (!s->growable) {
                break;
            }
            // Grow by factors of 8/5 from the wanted size until the rest fits.
            const uint64_t need = uint64_t(s->wanted_size) + (n - done);
            uint64_t size = s->wanted_size;
            bool stop = false;
            while (size < need) {
                if (size == kLargestSize) {
                    stop = true;
                    break;
                }
                size = size * 8 / 5;
                if (size > kLargestSize - 1) {
                    size = kLargestSize;
                }
            }
            if (stop || !resize_ring(r, static_cast<size_t>(size))) {
                break;
            }
            s->wanted_size = static_cast<size_t>(size);
            continue;
        }
        size_t chunk = space < n - done ? space : n - done;
        std::memcpy(r.start + r.head, bytes + done, chunk);
        r.head += chunk;
        if (r.head == r.capacity) {
            r.head = 0;
        }
        r.count += chunk;
        done += chunk;
    }
    return done;
}

// Takes up to n bytes from the ring (into out, or dropped when out is null).
size_t ring_take(ring &r, uint8_t *out, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t avail = read_space(r);
        if (avail == 0) {
            break;
        }
        size_t chunk = avail < n - done ? avail : n - done;
        if (out != nullptr) {
            std::memcpy(out + done, r.start + r.tail, chunk);
        }
        r.tail += chunk;
        if (r.tail == r.capacity) {
            r.tail = 0;
        }
        r.count -= chunk;
        done += chunk;
    }
    return done;
}

int dgram_pair_put_datagram(BIO *b, const void *data, size_t len, const BIO_ADDR *local, const BIO_ADDR *peer,
                            bool multi) {
    if (!multi) {
        kvrl::bio::clear_retry(b);
    }
    if (!b->init) {
        return kUninitialized;
    }
    dgram_pair_state *s = rec(b);
    if (s == nullptr || s->r.start == nullptr) {
        return kTransferError;
    }
    if (len > 0 && data == nullptr) {
        return kInvalidArgument;
    }
    // The answer is the length as an int: a longer datagram cannot be
    // answered, and the header records 32 bits of it.
    if (len > INT_MAX) {
        return kInvalidArgument;
    }
    if (local != nullptr && !s->local_addresses_on) {
        return kLocalAddrNotAvailable;
    }
    if (peer != nullptr && !(reading_side(b)->capabilities & BIO_DGRAM_CAPS_ACCEPTS_DESTINATION)) {
        return kPeerAddrNotAvailable;
    }
    uint8_t header[kHeaderSize] = {};
    kvrl::store_be32(header, static_cast<uint32_t>(len));
    const BIO_ADDR *src = local != nullptr ? local : s->default_local.get();
    if (src != nullptr) {
        std::memcpy(header + 4, src, sizeof(BIO_ADDR));
    }
    if (peer != nullptr) {
        std::memcpy(header + 20, peer, sizeof(BIO_ADDR));
    }
    // Header and payload are stored together or not at all.
    const size_t saved_count = s->r.count;
    const size_t saved_head = s->r.head;
    if (dgram_ring_append(s, header, kHeaderSize) == kHeaderSize &&
        dgram_ring_append(s, static_cast<const uint8_t *>(data), len) == len) {
        return static_cast<int>(len);
    }
    s->r.count = saved_count;
    s->r.head = saved_head;
    if (!multi) {
        kvrl::bio::set_retry_write(b);
    }
    return kNonFatal;
}

int dgram_pair_take_datagram(BIO *b, void *buf, size_t size, BIO_ADDR *local, BIO_ADDR *peer, bool multi) {
    if (!multi) {
        kvrl::bio::clear_retry(b);
    }
    if (!b->init) {
        return kUninitialized;
    }
    dgram_pair_state *own = rec(b);
    if (own == nullptr) {
        return kTransferError;
    }
    dgram_pair_state *s = own->peer != nullptr ? rec(own->peer) : own;
    if (s == nullptr || s->r.start == nullptr) {
        return kTransferError;
    }
    if (size > 0 && buf == nullptr) {
        return kInvalidArgument;
    }
    if (local != nullptr && !own->local_addresses_on) {
        return kLocalAddrNotAvailable;
    }
    const size_t saved_count = s->r.count;
    const size_t saved_tail = s->r.tail;
    uint8_t header[kHeaderSize];
    size_t got = ring_take(s->r, header, kHeaderSize);
    if (got == 0) {
        if (!multi) {
            kvrl::bio::set_retry_read(b);
        }
        return kNonFatal;
    }
    if (got < kHeaderSize) {
        return kBrokenPipe;
    }
    const size_t len = kvrl::load_be32(header);
    size_t drop = 0;
    if (size > len) {
        size = len;
    } else if (size < len) {
        if (own->refuse_truncation) {
            s->r.count = saved_count;  // the datagram stays for a larger read
            s->r.tail = saved_tail;
            return kNonFatal;
        }
        drop = len - size;
    }
    if (size > INT_MAX || ring_take(s->r, static_cast<uint8_t *>(buf), size) != size ||
        ring_take(s->r, nullptr, drop) != drop) {
        return kTransferError;
    }
    if (local != nullptr) {
        std::memcpy(local, header + 20, sizeof(BIO_ADDR));
    }
    if (peer != nullptr) {
        std::memcpy(peer, header + 4, sizeof(BIO_ADDR));
    }
    return static_cast<int>(size);
}

void raise_reason(int negated) { KVRL_RAISE(ERR_LIB_BIO, -negated); }

bool lock(dgram_pair_state *s) {
    if (s == nullptr || s->lock == nullptr || !CRYPTO_lock_exclusive(s->lock.get())) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_UNABLE_TO_GET_WRITE_LOCK);
        return false;
    }
    return true;
}

void unlock(dgram_pair_state *s) { CRYPTO_lock_leave(s->lock.get()); }

int dgram_pair_write(BIO *b, const char *data, int len) {
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    dgram_pair_state *s = rec(b);
    if (!lock(s)) {
        return -1;
    }
    int r = dgram_pair_put_datagram(b, data, static_cast<size_t>(len), nullptr, nullptr, false);
    if (r < 0) {
        raise_reason(r);  // a full ring says "non fatal" besides the retry flag
        r = -1;
    }
    unlock(s);
    return r;
}

int finish_read(int r) {
    if (r == kNonFatal) {
        return -1;  // the retry flag tells the caller to come back
    }
    if (r < 0) {
        raise_reason(r);
        return -1;
    }
    return r;
}

int dgram_pair_read(BIO *b, char *buf, int size) {
    if (size < 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    dgram_pair_state *s = rec(b);
    if (s == nullptr || s->peer == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_BROKEN_PIPE);
        return -1;
    }
    dgram_pair_state *p = rec(s->peer);
    // The second half is always locked first, so two tasks on the two
    // halves cannot deadlock.
    if (p == nullptr || p == s || p->second_half == s->second_half) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_UNABLE_TO_GET_WRITE_LOCK);
        return -1;
    }
    dgram_pair_state *first = s->second_half ? s : p;
    dgram_pair_state *second = s->second_half ? p : s;
    if (!lock(first)) {
        return -1;
    }
    if (!lock(second)) {
        unlock(first);
        return -1;
    }
    int r = dgram_pair_take_datagram(b, buf, static_cast<size_t>(size), nullptr, nullptr, false);
    unlock(second);
    unlock(first);
    return finish_read(r);
}

int dgram_mem_read(BIO *b, char *buf, int size) {
    if (size < 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    dgram_pair_state *s = rec(b);
    if (!lock(s)) {
        return -1;
    }
    int r = dgram_pair_take_datagram(b, buf, static_cast<size_t>(size), nullptr, nullptr, false);
    unlock(s);
    return finish_read(r);
}

int dgram_pair_sendmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t, size_t *processed) {
    *processed = 0;
    if (num_msg == 0) {
        return 1;
    }
    dgram_pair_state *s = rec(b);
    if (!lock(s)) {
        return 0;
    }
    for (size_t i = 0; i < num_msg; ++i) {
        auto *m = reinterpret_cast<BIO_MSG *>(reinterpret_cast<char *>(msg) + i * stride);
        int r = dgram_pair_put_datagram(b, m->data, m->data_len, m->local, m->peer, true);
        if (r < 0) {
            *processed = i;
            if (i == 0) {
                raise_reason(r);
            }
            unlock(s);
            return i != 0 ? 1 : 0;
        }
        m->flags = 0;
    }
    *processed = num_msg;
    unlock(s);
    return 1;
}

int dgram_pair_recvmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t, size_t *processed) {
    *processed = 0;
    if (num_msg == 0) {
        return 1;
    }
    if (!b->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_BROKEN_PIPE);
        return 0;
    }
    dgram_pair_state *s = reading_side(b);
    if (!lock(s)) {
        return 0;
    }
    for (size_t i = 0; i < num_msg; ++i) {
        auto *m = reinterpret_cast<BIO_MSG *>(reinterpret_cast<char *>(msg) + i * stride);
        int r = dgram_pair_take_datagram(b, m->data, m->data_len, m->local, m->peer, true);
        if (r < 0) {
            *processed = i;
            if (i == 0) {
                raise_reason(r);
            }
            unlock(s);
            return i != 0 ? 1 : 0;
        }
        m->data_len = static_cast<size_t>(r);
        m->flags = 0;
    }
    *processed = num_msg;
    unlock(s);
    return 1;
}

// Frees the own ring (and a joined peer's) and unlinks the halves.
void split(BIO *b) {
    dgram_pair_state *s = rec(b);
    free_ring(s->r);
    b->init = 0;
    s->default_local.reset();
    if (s->peer != nullptr) {
        BIO *peer = s->peer;
        dgram_pair_state *p = rec(peer);
        if (p != nullptr && p->peer == b) {
            free_ring(p->r);
            p->peer = nullptr;
            peer->init = 0;
        }
        s->peer = nullptr;
    }
}

int dgram_pair_ctrl_make_bio_pair(BIO *b, BIO *other) {
    if (b == nullptr || other == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return 0;
    }
    if (!is_pair(b) || !is_pair(other)) {
        KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT, "both BIOs must be BIO_dgram_pair");
        return 0;
    }
    dgram_pair_state *s = rec(b);
    dgram_pair_state *o = rec(other);
    if (s == nullptr || o == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return 0;
    }
    if (s->peer != nullptr || o->peer != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_IN_USE, "cannot associate a BIO_dgram_pair which is already in use");
        return 0;
    }
    if (s->wanted_size < kMinimumSize || o->wanted_size < kMinimumSize) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return 0;
    }
    bool fresh_first = false;
    if (s->r.capacity != s->wanted_size) {
        free_ring(s->r);
        if (!resize_ring(s->r, s->wanted_size)) {
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_BIO_LIB);
            return 0;
        }
        fresh_first = true;
    }
    if (o->r.capacity != o->wanted_size) {
        free_ring(o->r);
        if (!resize_ring(o->r, o->wanted_size)) {
            if (fresh_first) {
                free_ring(s->r);
            }
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_BIO_LIB);
            return 0;
        }
    }
    s->peer = other;
    o->peer = b;
    s->second_half = false;
    o->second_half = true;
    b->init = 1;
    other->init = 1;
    return 1;
}

long dgram_pair_ctrl_set_write_buf_size(BIO *b, long num) {
    dgram_pair_state *s = rec(b);
    if (s->peer != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_IN_USE);
        return 0;
    }
    size_t size = num < static_cast<long>(kMinimumSize) ? kMinimumSize : static_cast<size_t>(num);
    if (size > kLargestSize) {
        size = kLargestSize;  // the largest ring the growth makes (a long is wider here than on the target)
    }
    if (s->r.start != nullptr && size != s->r.capacity) {
        if (size < s->r.capacity && s->r.count > 0) {
            return 0;
        }
        if (!resize_ring(s->r, size)) {
            return 0;
        }
    }
    s->wanted_size = size;
    s->growable = false;
    return 1;
}

long dgram_common_ctrl(BIO *b, int cmd, long num, void *ptr) {
    dgram_pair_state *s = rec(b);
    if (s == nullptr) {
        return 0;
    }
    switch (cmd) {
    case BIO_C_RESET:
        s->r.head = s->r.tail = s->r.count = 0;
        return 1;
    case BIO_C_EOF:
        if (!b->init) {
            return 1;
        }
        return s->peer != nullptr && rec(s->peer) == nullptr ? -1 : 0;  // a datagram queue never ends
    case BIO_C_PENDING: {
        if (!b->init) {
            return 0;
        }
        dgram_pair_state *r = reading_side(b);
        if (!lock(r)) {
            return 0;
        }
        const size_t count = r->r.count;
        const size_t tail = r->r.tail;
        uint8_t header[kHeaderSize];
        const size_t got = ring_take(r->r, header, kHeaderSize);
        r->r.count = count;
        r->r.tail = tail;
        unlock(r);
        return got == kHeaderSize ? static_cast<long>(kvrl::load_be32(header)) : 0;
    }
    case BIO_C_FLUSH:
        return 1;
    case BIO_DGRAM_C_GET_MTU:
        return static_cast<long>(s->mtu);
    case BIO_DGRAM_C_SET_MTU:
        s->mtu = static_cast<size_t>(num);
        if (s->peer != nullptr && rec(s->peer) != nullptr) {
            rec(s->peer)->mtu = static_cast<size_t>(num);
        }
        return 1;
    case BIO_DGRAM_C_GET_LOCAL_ADDR_CAP: {
        if (!b->init) {
            return 0;
        }
        const long want = BIO_DGRAM_CAPS_ACCEPTS_SOURCE | BIO_DGRAM_CAPS_REPORTS_DESTINATION;
        return (reading_side(b)->capabilities & want) == want ? 1 : 0;
    }
    case BIO_DGRAM_C_GET_LOCAL_ADDR_ENABLE:
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = s->local_addresses_on ? 1 : 0;
        }
        return 1;
    case BIO_DGRAM_C_SET_LOCAL_ADDR_ENABLE: {
        const long want = BIO_DGRAM_CAPS_ACCEPTS_SOURCE | BIO_DGRAM_CAPS_REPORTS_DESTINATION;
        if (!b->init || (reading_side(b)->capabilities & want) != want) {
            return 0;
        }
        s->local_addresses_on = num != 0;
        return 1;
    }
    case BIO_DGRAM_C_GET_EFFECTIVE_CAPS:
    case BIO_DGRAM_C_GET_CAPS:
        return s->capabilities;
    case BIO_DGRAM_C_SET_CAPS:
        s->capabilities = num;
        return 1;
    case BIO_DGRAM_C_GET_NO_TRUNC:
        return s->refuse_truncation ? 1 : 0;
    case BIO_DGRAM_C_SET_NO_TRUNC:
        s->refuse_truncation = num > 0;
        return 1;
    case BIO_DGRAM_C_SET0_LOCAL_ADDR:
        s->default_local.reset(static_cast<BIO_ADDR *>(ptr));
        return 1;
    case BIO_C_SET_PAIR_BUFFER_SIZE:
        return dgram_pair_ctrl_set_write_buf_size(b, num);
    case BIO_C_GET_PAIR_BUFFER_SIZE:
        return static_cast<long>(s->wanted_size);
    case BIO_C_PAIR_WRITE_GUARANTEE: {
        if (s->lock == nullptr || !CRYPTO_lock_shared(s->lock.get())) {
            return 0;
        }
        size_t room = s->r.capacity - s->r.count;
        if (room >= kHeaderSize) {
            room -= kHeaderSize;
        }
        unlock(s);
        return room < s->mtu ? 0 : static_cast<long>(room);
    }
    default:
        return 0;
    }
}

long dgram_pair_control(BIO *b, int cmd, long num, void *ptr) {
    dgram_pair_state *s = rec(b);
    if (s == nullptr) {
        return 0;
    }
    switch (cmd) {
    case BIO_C_JOIN_PAIR:
        return dgram_pair_ctrl_make_bio_pair(b, static_cast<BIO *>(ptr));
    case BIO_C_SPLIT_PAIR:
        split(b);
        return 1;
    case BIO_DGRAM_C_GET_EFFECTIVE_CAPS:
        return s->peer != nullptr && rec(s->peer) != nullptr ? rec(s->peer)->capabilities : 0;
    default:
        return dgram_common_ctrl(b, cmd, num, ptr);
    }
}

int dgram_pair_create(BIO *b) { return kvrl::bio::attach(b, kvrl::create<dgram_pair_state>(), 0); }

int dgram_pair_destroy(BIO *b) {
    if (b == nullptr || rec(b) == nullptr) {
        return 0;
    }
    split(b);
    kvrl::destroy(rec(b));
    kvrl::bio::detach(b);
    return 1;
}

int dgram_mem_init(BIO *b) {
    if (!dgram_pair_create(b)) {
        return 0;
    }
    dgram_pair_state *s = rec(b);
    if (!resize_ring(s->r, s->wanted_size)) {
        dgram_pair_destroy(b);
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_BIO_LIB);
        return 0;
    }
    s->growable = true;
    b->init = 1;
    return 1;
}

constexpr BIO_METHOD kDatagramPair = {
    .type = BIO_TYPE_DATAGRAM_PAIR,
    .name = "BIO dgram pair",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = dgram_pair_write,
    .bread_ex = bio_read_old_adapter,
    .bread = dgram_pair_read,
    .ctrl = dgram_pair_control,
    .create = dgram_pair_create,
    .destroy = dgram_pair_destroy,
    .sendmmsg = dgram_pair_sendmmsg,
    .recvmmsg = dgram_pair_recvmmsg,
};

constexpr BIO_METHOD kDatagramMem = {
    .type = BIO_TYPE_DATAGRAM_MEM,
    .name = "BIO dgram mem",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = dgram_pair_write,
    .bread_ex = bio_read_old_adapter,
    .bread = dgram_mem_read,
    .ctrl = dgram_common_ctrl,
    .create = dgram_mem_init,
    .destroy = dgram_pair_destroy,
    .sendmmsg = dgram_pair_sendmmsg,
    .recvmmsg = dgram_pair_recvmmsg,
};

bool is_pair(const BIO *b) { return b->method == &kDatagramPair; }

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_datagram_pair(void) { return &kDatagramPair; }
const BIO_METHOD *BIO_s_datagram_mem(void) { return &kDatagramMem; }

int BIO_new_datagram_pair(BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2) {
    return kvrl_bio_new_joined_pair(BIO_s_datagram_pair(), bio1, writebuf1, bio2, writebuf2);
}

}  // extern "C"
