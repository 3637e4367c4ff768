// The datagram demultiplexer: batches of datagrams read into reusable
// buffers and handed one by one to a handler.
#include "dgram_demux.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <atomic>
#include <climits>
#include <cstring>

namespace {

// Buffers kept topped up before a receive: one per message of a batch.
constexpr uint32_t kSpareFloor = KVRL_DGRAM_BATCH;

// A list's count changes only under the demultiplexer's lock (or on a
// demultiplexer without one), but the pending count is also read without
// it, from any task: every change is an atomic store, that read an atomic
// load.
void set_count(KVRL_DGRAM_LIST &l, uint32_t count) {
    std::atomic_ref<uint32_t>(l.count).store(count, std::memory_order_release);
}

void dgram_list_append(KVRL_DGRAM_LIST &l, KVRL_RX_DATAGRAM *d) {
    d->next = nullptr;
    d->prev = l.tail;
    if (l.tail != nullptr) {
        l.tail->next = d;
    } else {
        l.head = d;
    }
    l.tail = d;
    set_count(l, l.count + 1);
}

void dgram_list_prepend(KVRL_DGRAM_LIST &l, KVRL_RX_DATAGRAM *d) {
    d->prev = nullptr;
    d->next = l.head;
    if (l.head != nullptr) {
        l.head->prev = d;
    } else {
        l.tail = d;
    }
    l.head = d;
    set_count(l, l.count + 1);
}

void dgram_list_remove(KVRL_DGRAM_LIST &l, KVRL_RX_DATAGRAM *d) {
    if (d->prev != nullptr) {
        d->prev->next = d->next;
    } else {
        l.head = d->next;
    }
    if (d->next != nullptr) {
        d->next->prev = d->prev;
    } else {
        l.tail = d->prev;
    }
    d->next = d->prev = nullptr;
    set_count(l, l.count - 1);
}

bool size_fits(size_t size) { return size <= UINT32_MAX - sizeof(KVRL_RX_DATAGRAM); }

// A new zeroed buffer of size data bytes at the tail of the spare list.
bool add_spare(KVRL_DGRAM_DEMUX *d, size_t size) {
    if (!size_fits(size)) {
        return false;
    }
    auto *g = static_cast<KVRL_RX_DATAGRAM *>(KVRL_ZALLOC(sizeof(KVRL_RX_DATAGRAM) + size));
    if (g == nullptr) {
        return false;
    }
    g->capacity = static_cast<uint32_t>(size);
    g->state = KVRL_RX_DATAGRAM_SPARE;
    dgram_list_append(d->spare, g);
    return true;
}

// Grows a spare buffer in place (same position in the spare list); on
// failure the old buffer stays where it was, unchanged.
KVRL_RX_DATAGRAM *enlarge_spare(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *g, size_t size) {
    if (g->state != KVRL_RX_DATAGRAM_SPARE || !size_fits(size)) {
        return nullptr;
    }
    KVRL_RX_DATAGRAM *after = g->prev;
    dgram_list_remove(d->spare, g);
    auto *bigger = static_cast<KVRL_RX_DATAGRAM *>(KVRL_REALLOC(g, sizeof(KVRL_RX_DATAGRAM) + size));
    KVRL_RX_DATAGRAM *put = bigger != nullptr ? bigger : g;
    if (after == nullptr) {
        dgram_list_prepend(d->spare, put);
    } else {
        put->prev = after;
        put->next = after->next;
        if (after->next != nullptr) {
            after->next->prev = put;
        } else {
            d->spare.tail = put;
        }
        after->next = put;
        set_count(d->spare, d->spare.count + 1);
    }
    if (bigger == nullptr) {
        return nullptr;
    }
    bigger->capacity = static_cast<uint32_t>(size);
    return bigger;
}

KVRL_TIME_VALUE stamp(const KVRL_DGRAM_DEMUX *d) { return d->time_cb != nullptr ? d->time_cb(d->time_arg) : 0; }

void make_pending(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *g) {
    g->datagram_number = d->next_datagram_number++;
    g->state = KVRL_RX_DATAGRAM_PENDING;
    dgram_list_append(d->pending, g);
}

// Hands out every pending datagram, oldest first; called and returns with
// the lock held, releasing it around each handler call.
void dispatch_pending(KVRL_DGRAM_DEMUX *d) {
    while (d->pending.head != nullptr) {
        KVRL_RX_DATAGRAM *g = d->pending.head;
        dgram_list_remove(d->pending, g);
        if (d->handler == nullptr) {
            g->state = KVRL_RX_DATAGRAM_SPARE;
            dgram_list_append(d->spare, g);
            continue;
        }
        g->state = KVRL_RX_DATAGRAM_HANDED_OUT;
        if (d->lock != nullptr) {
            kvrl::sys::mutex_release(d->lock);
        }
        d->handler(g, d->handler_arg);
        if (d->lock != nullptr) {
            kvrl::sys::mutex_obtain(d->lock);
        }
    }
}

// Reads one batch into the spare buffers: 1 read, -1 retry later, -2 dead.
int read_batch(KVRL_DGRAM_DEMUX *d) {
    while (d->spare.count < kSpareFloor) {
        if (!add_spare(d, d->datagram_size)) {
            return -2;
        }
    }
    if (d->net_bio == nullptr) {
        return -1;
    }
    if (d->spare.head == nullptr) {
        return -2;
    }
    BIO_MSG msgs[KVRL_DGRAM_BATCH];
    KVRL_RX_DATAGRAM *bufs[KVRL_DGRAM_BATCH];
    size_t slots = 0;
    for (KVRL_RX_DATAGRAM *g = d->spare.head; g != nullptr && slots < KVRL_DGRAM_BATCH; g = g->next) {
        if (g->capacity < d->datagram_size) {
            g = enlarge_spare(d, g, d->datagram_size);
            if (g == nullptr) {
                return -2;
            }
        }
        BIO_ADDR_clear(&g->peer);
        BIO_ADDR_clear(&g->local);
        msgs[slots] = BIO_MSG{g->data(), g->capacity, &g->peer, d->local_addressing ? &g->local : nullptr, 0};
        bufs[slots] = g;
        ++slots;
    }
    size_t got = 0;
    kvrl::err::Mark mark;
    if (!BIO_recvmmsg(d->net_bio, msgs, sizeof(BIO_MSG), slots, 0, &got)) {
        // An empty datagram is gone; the datagrams behind it wait in the
        // socket for the next receive.
        if (kvrl_dgram_receive_found_nothing(ERR_peek_newest_code())) {
            return -1;  // the mark unwinds what the receive raised
        }
        mark.keep();
        return -2;
    }
    mark.keep();
    if (got > slots) {
        got = slots;
    }
    const KVRL_TIME_VALUE now = stamp(d);
    for (size_t i = 0; i < got; ++i) {
        KVRL_RX_DATAGRAM *g = bufs[i];
        dgram_list_remove(d->spare, g);
        g->receive_time = now;
        g->length = static_cast<uint32_t>(msgs[i].data_len);
        make_pending(d, g);
    }
    return 1;
}

}  // namespace

extern "C" {

KVRL_DGRAM_DEMUX *kvrl_dgram_demux_new(BIO *bio, int lock, KVRL_DGRAM_TIME_CB time_cb, void *time_arg) {
    auto *d = kvrl::create<KVRL_DGRAM_DEMUX>();
    if (d == nullptr) {
        return nullptr;
    }
    if (lock) {
        d->lock = kvrl::sys::mutex_create();
        if (d->lock == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
            kvrl::destroy(d);
            return nullptr;
        }
        d->locked = 1;
    }
    d->time_cb = time_cb;
    d->time_arg = time_arg;
    d->datagram_size = 1500;
    kvrl_dgram_demux_set_bio(d, bio);
    return d;
}

void kvrl_dgram_demux_free(KVRL_DGRAM_DEMUX *d) {
    if (d == nullptr) {
        return;
    }
    for (KVRL_DGRAM_LIST *l : {&d->spare, &d->pending}) {
        while (l->head != nullptr) {
            KVRL_RX_DATAGRAM *g = l->head;
            dgram_list_remove(*l, g);
            KVRL_FREE(g);
        }
    }
    kvrl::free_mutex(d->lock);
    kvrl::destroy(d);
}

void kvrl_dgram_demux_set_bio(KVRL_DGRAM_DEMUX *d, BIO *bio) {
    if (d == nullptr) {
        return;
    }
    d->net_bio = bio;
    if (bio == nullptr) {
        return;
    }
    const long mtu = BIO_ctrl(bio, BIO_DGRAM_C_GET_MTU, 0, nullptr);
    if (mtu >= long(KVRL_DGRAM_MIN_SIZE) && static_cast<unsigned long>(mtu) <= UINT32_MAX) {
        d->datagram_size = static_cast<uint32_t>(mtu);
    }
    // Local addressing, once on, stays on: a later BIO that cannot report
    // local addresses does not switch it off.
    if (BIO_ctrl(bio, BIO_DGRAM_C_GET_LOCAL_ADDR_CAP, 0, nullptr) > 0 &&
        BIO_ctrl(bio, BIO_DGRAM_C_SET_LOCAL_ADDR_ENABLE, 1, nullptr) > 0) {
        d->local_addressing = 1;
    }
}

int kvrl_dgram_demux_set_datagram_size(KVRL_DGRAM_DEMUX *d, size_t size) {
    // A size whose buffers cannot be made is kept all the same: receiving
    // then fails for good (-2).  Only one the 32-bit field cannot hold is
    // refused.
    if (d == nullptr || size < KVRL_DGRAM_MIN_SIZE || uint64_t(size) > UINT32_MAX) {
        return 0;
    }
    kvrl::MutexLock hold(d->lock);
    d->datagram_size = static_cast<uint32_t>(size);
    return 1;
}

void kvrl_dgram_demux_set_spare_limit(KVRL_DGRAM_DEMUX *d, uint32_t count) {
    if (d == nullptr) {
        return;
    }
    kvrl::MutexLock hold(d->lock);
    d->spare_limit = count;
}

void kvrl_dgram_demux_set_default_handler(KVRL_DGRAM_DEMUX *d, KVRL_DGRAM_HANDLER handler, void *arg) {
    if (d == nullptr) {
        return;
    }
    d->handler = handler;
    d->handler_arg = arg;
}

int kvrl_dgram_demux_receive(KVRL_DGRAM_DEMUX *d) {
    if (d == nullptr) {
        return -2;
    }
    kvrl::MutexLock hold(d->lock);
    if (d->pending.head == nullptr) {
        const int r = read_batch(d);
        if (r != 1) {
            return r;
        }
    }
    dispatch_pending(d);
    return 1;
}

int kvrl_dgram_demux_feed(KVRL_DGRAM_DEMUX *d, const unsigned char *data, size_t len, const BIO_ADDR *peer,
                          const BIO_ADDR *local) {
    if (d == nullptr || (data == nullptr && len != 0)) {
        return 0;
    }
    kvrl::MutexLock hold(d->lock);
    if (d->spare.head == nullptr && !add_spare(d, d->datagram_size)) {
        return 0;
    }
    KVRL_RX_DATAGRAM *g = d->spare.head;
    if (g->capacity < len) {
        g = enlarge_spare(d, g, len);
        if (g == nullptr) {
            return 0;
        }
    }
    if (len != 0) {
        std::memcpy(g->data(), data, len);
    }
    g->length = static_cast<uint32_t>(len);
    BIO_ADDR_clear(&g->peer);
    BIO_ADDR_clear(&g->local);
    if (peer != nullptr) {
        BIO_ADDR_copy(&g->peer, peer);
    }
    if (local != nullptr) {
        BIO_ADDR_copy(&g->local, local);
    }
    g->receive_time = stamp(d);
    dgram_list_remove(d->spare, g);
    make_pending(d, g);
    dispatch_pending(d);
    return 1;
}

void kvrl_dgram_demux_release_datagram(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *g) {
    if (d == nullptr || g == nullptr) {
        return;
    }
    kvrl::MutexLock hold(d->lock);
    if (d->spare_limit == 0 || d->spare.count < d->spare_limit) {
        g->state = KVRL_RX_DATAGRAM_SPARE;
        g->length = 0;
        dgram_list_append(d->spare, g);
    } else {
        KVRL_FREE(g);
    }
}

void kvrl_dgram_demux_requeue_datagram(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *g) {
    if (d == nullptr || g == nullptr) {
        return;
    }
    kvrl::MutexLock hold(d->lock);
    g->state = KVRL_RX_DATAGRAM_PENDING;
    dgram_list_prepend(d->pending, g);
}

int kvrl_dgram_demux_pending_nonempty(KVRL_DGRAM_DEMUX *d) {
    return d != nullptr && std::atomic_ref<uint32_t>(d->pending.count).load(std::memory_order_acquire) != 0;
}

uint32_t kvrl_dgram_demux_spare_count(KVRL_DGRAM_DEMUX *d) {
    if (d == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(d->lock);
    return d->spare.count;
}

}  // extern "C"
