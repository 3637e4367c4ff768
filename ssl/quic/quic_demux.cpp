// The QUIC demultiplexer: reads datagrams from the network BIO into
// entries from its free list and hands each to the port's handler with the
// destination ID of its first packet.
#include "quic_demux.h"

#include "quic_wire_pkt.h"

#include "../dgram_demux.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/mem.h"

#include <cstring>

namespace {

constexpr size_t kDefaultMtu = 1500;
constexpr size_t kMinMtu = QUIC_MIN_INITIAL_DGRAM_LEN;
constexpr size_t kReadBatch = 8;
constexpr size_t kMaxReadsPerPump = 32;
// Spare entries kept for reuse: enough for a full pump and the batch taken
// before it is read, so steady reading allocates nothing.  Beyond that an
// entry given back is freed, or a burst of datagrams (injected ones, or
// ones a connection held) would keep its memory until the port goes.
constexpr size_t kMaxFreeEntries = kMaxReadsPerPump + kReadBatch;

}  // namespace

struct QUIC_DEMUX {
    QUIC_URXE *free_head;
    size_t free_count;
    size_t outstanding;
    uint64_t next_datagram_id;
    BIO *net_bio;
    size_t mtu;
    size_t short_conn_id_len;
    QUIC_DEMUX_TIME_CB time_cb;
    void *time_cb_arg;
    QUIC_DEMUX_CB default_cb;
    void *default_cb_arg;
    QUIC_URXE *pending_head;  // read, not yet handled
    QUIC_URXE *pending_tail;
};

QUIC_DEMUX *kvrl_quic_demux_create(BIO *net_bio, size_t short_conn_id_len, QUIC_DEMUX_TIME_CB time_cb,
                                   void *time_cb_arg) {
    QUIC_DEMUX *d = kvrl::create<QUIC_DEMUX>();
    if (d == nullptr) {
        return nullptr;
    }
    *d = QUIC_DEMUX{};
    d->mtu = kDefaultMtu;
    d->short_conn_id_len = short_conn_id_len;
    d->time_cb = time_cb;
    d->time_cb_arg = time_cb_arg;
    kvrl_quic_demux_set_bio(d, net_bio);
    return d;
}

QUIC_DEMUX *kvrl_quic_demux_new(void) { return kvrl_quic_demux_create(nullptr, 0, nullptr, nullptr); }

void kvrl_quic_demux_free(QUIC_DEMUX *demux) {
    if (demux == nullptr) {
        return;
    }
    while (QUIC_URXE *e = demux->pending_head) {
        demux->pending_head = e->next;
        KVRL_FREE(e);
    }
    while (QUIC_URXE *e = demux->free_head) {
        demux->free_head = e->next;
        KVRL_FREE(e);
    }
    kvrl::destroy(demux);
}

void kvrl_quic_demux_set_bio(QUIC_DEMUX *demux, BIO *net_bio) {
    demux->net_bio = net_bio;
    if (net_bio == nullptr) {
        return;
    }
    const long mtu = BIO_ctrl(net_bio, BIO_DGRAM_C_GET_MTU, 0, nullptr);
    if (mtu >= static_cast<long>(kMinMtu)) {
        demux->mtu = static_cast<size_t>(mtu);
    }
}

int kvrl_quic_demux_set_mtu(QUIC_DEMUX *demux, unsigned int mtu) {
    if (mtu < kMinMtu) {
        return 0;
    }
    demux->mtu = mtu;
    return 1;
}

void kvrl_quic_demux_set_default_handler(QUIC_DEMUX *demux, QUIC_DEMUX_CB cb, void *arg) {
    demux->default_cb = cb;
    demux->default_cb_arg = arg;
}

QUIC_URXE *kvrl_quic_demux_get_urxe(QUIC_DEMUX *demux, size_t len) {
    if (demux == nullptr) {
        return nullptr;
    }
    QUIC_URXE **link = &demux->free_head;
    while (*link != nullptr && (*link)->alloc_len < len) {
        link = &(*link)->next;
    }
    QUIC_URXE *e = *link;
    if (e != nullptr) {
        *link = e->next;
        --demux->free_count;
    } else {
        e = static_cast<QUIC_URXE *>(KVRL_MALLOC(sizeof(QUIC_URXE) + len));
        if (e == nullptr) {
            return nullptr;
        }
        e->alloc_len = len;
    }
    const size_t alloc = e->alloc_len;
    *e = QUIC_URXE{};
    e->alloc_len = alloc;
    e->data_len = len;
    e->datagram_id = demux->next_datagram_id++;
    ++demux->outstanding;
    return e;
}

void kvrl_quic_demux_release_urxe(QUIC_DEMUX *demux, QUIC_URXE *e) {
    if (demux == nullptr || e == nullptr) {
        return;
    }
    --demux->outstanding;
    if (demux->free_count >= kMaxFreeEntries) {
        KVRL_FREE(e);
        return;
    }
    e->next = demux->free_head;
    demux->free_head = e;
    ++demux->free_count;
}

void kvrl_quic_demux_reinject_urxe(QUIC_DEMUX *demux, QUIC_URXE *e) {
    e->next = demux->pending_head;
    demux->pending_head = e;
    if (demux->pending_tail == nullptr) {
        demux->pending_tail = e;
    }
}

int kvrl_quic_demux_has_pending(const QUIC_DEMUX *demux) { return demux->pending_head != nullptr ? 1 : 0; }

size_t kvrl_quic_demux_free_count(const QUIC_DEMUX *demux) { return demux != nullptr ? demux->free_count : 0; }
size_t kvrl_quic_demux_outstanding(const QUIC_DEMUX *demux) { return demux != nullptr ? demux->outstanding : 0; }

namespace {

void append_pending(QUIC_DEMUX *demux, QUIC_URXE *e) {
    e->next = nullptr;
    if (demux->pending_tail != nullptr) {
        demux->pending_tail->next = e;
    } else {
        demux->pending_head = e;
    }
    demux->pending_tail = e;
}

KVRL_TIME_VALUE demux_now(QUIC_DEMUX *demux) {
    return demux->time_cb != nullptr ? kvrl::call_app(demux->time_cb, demux->time_cb_arg) : kvrl_time_now();
}

// Hands one datagram to the handler (or drops it without one).  There is
// one handler for every datagram: connections are told apart by their
// destination IDs, which the handler looks up.
void dispatch(QUIC_DEMUX *demux, QUIC_URXE *e) {
    if (demux->default_cb == nullptr) {
        kvrl_quic_demux_release_urxe(demux, e);
        return;
    }
    QUIC_CONN_ID dcid{};
    const bool have = kvrl_quic_wire_peek_dest_conn_id(e->data(), e->data_len, demux->short_conn_id_len, &dcid) == 1;
    kvrl::call_app(demux->default_cb, e, demux->default_cb_arg, have ? &dcid : nullptr);
}

void process_pending(QUIC_DEMUX *demux) {
    while (QUIC_URXE *e = demux->pending_head) {
        demux->pending_head = e->next;
        if (demux->pending_head == nullptr) {
            demux->pending_tail = nullptr;
        }
        e->next = nullptr;
        dispatch(demux, e);
    }
}

// Reads up to one batch into fresh entries: the number read, or -1 when
// nothing could be read now, or -2 for a failure of the BIO.
int read_batch(QUIC_DEMUX *demux) {
    QUIC_URXE *e[kReadBatch] = {};
    BIO_MSG msg[kReadBatch] = {};
    for (size_t i = 0; i < kReadBatch; ++i) {
        if ((e[i] = kvrl_quic_demux_get_urxe(demux, demux->mtu)) == nullptr) {
            for (size_t j = 0; j < i; ++j) {
                kvrl_quic_demux_release_urxe(demux, e[j]);
            }
            return -1;
        }
        msg[i].data = e[i]->data();
        msg[i].data_len = demux->mtu;
        msg[i].peer = &e[i]->peer;
    }
    size_t got = 0;
    ERR_place_mark();
    const int ok = BIO_recvmmsg(demux->net_bio, msg, sizeof(BIO_MSG), kReadBatch, 0, &got);
    int res;
    if (ok) {
        ERR_unwind_to_mark();
        res = static_cast<int>(got);
    } else {
        // Nothing there, or an empty datagram dropped: the datagrams
        // behind it wait in the socket for the next pump.
        if (kvrl_dgram_receive_found_nothing(ERR_peek_newest_code())) {
            ERR_unwind_to_mark();
            res = -1;
        } else {
            ERR_drop_last_mark();
            res = -2;
        }
        got = 0;
    }
    const KVRL_TIME_VALUE now = got > 0 ? demux_now(demux) : 0;
    for (size_t i = 0; i < kReadBatch; ++i) {
        if (i < got) {
            e[i]->data_len = msg[i].data_len;
            e[i]->time = now;
            append_pending(demux, e[i]);
        } else {
            kvrl_quic_demux_release_urxe(demux, e[i]);
        }
    }
    return res;
}

}  // namespace

int kvrl_quic_demux_pump(QUIC_DEMUX *demux) {
    if (demux->pending_head == nullptr && demux->net_bio != nullptr) {
        size_t total = 0;
        int r = 0;
        // Reading goes on until the BIO has nothing more or the cap is
        // reached, also after a short batch: a socket's datagram BIO hands
        // over one datagram per call, and stopping there left one
        // datagram per tick, so that every second packet of a bulk
        // transfer got an acknowledgement of its own.
        while (total < kMaxReadsPerPump) {
            r = read_batch(demux);
            if (r <= 0) {
                break;
            }
            total += static_cast<size_t>(r);
        }
        if (total == 0 && r == -2) {
            return -2;
        }
        if (total == 0 && r == -1) {
            return -1;
        }
    }
    process_pending(demux);
    return 1;
}

int kvrl_quic_demux_inject(QUIC_DEMUX *demux, const uint8_t *buf, size_t buf_len, const BIO_ADDR *peer,
                           const BIO_ADDR *local) {
    QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux, buf_len);
    if (e == nullptr) {
        return 0;
    }
    if (buf_len > 0) {
        std::memcpy(e->data(), buf, buf_len);
    }
    if (peer != nullptr) {
        e->peer = *peer;
    }
    if (local != nullptr) {
        e->local = *local;
    }
    e->time = demux_now(demux);
    append_pending(demux, e);
    process_pending(demux);
    return 1;
}
