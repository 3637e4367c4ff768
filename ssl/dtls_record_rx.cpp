// The received-datagram queue of a listener-made DTLS connection.
#include "dtls_record_rx.h"

#include "internal/mem.h"

extern "C" {

// Keeps received datagrams in a doubly linked list from oldest (first) to newest (last), with
// count and both ends guarded by the queue's lock. Push appends at the tail, and pop unlinks the
// head and passes it to a caller, who later returns it through release. A datagram goes back to
// the demultiplexer only while the queue's lock is not held.
DTLS_RECORD_RX *dtls_record_rx_new(KVRL_DGRAM_DEMUX *demux) {
    auto *q = static_cast<DTLS_RECORD_RX *>(KVRL_ZALLOC(sizeof(DTLS_RECORD_RX)));
    if (q == nullptr) {
        return nullptr;
    }
    q->lock = kvrl::sys::mutex_create();
    if (q->lock == nullptr) {
        KVRL_FREE(q);
        return nullptr;
    }
    q->demux = demux;
    return q;
}

void dtls_record_rx_push(DTLS_RECORD_RX *q, KVRL_RX_DATAGRAM *dgram) {
    if (q == nullptr || dgram == nullptr) {
        return;
    }
    KVRL_RX_DATAGRAM *dropped = nullptr;
    {
        kvrl::MutexLock hold(q->lock);
        // The limit is tested before linking: with 128 queued, the head is unlinked (count 127)
        // and the new datagram then brings the count back to 128.
        if (q->count >= DTLS_RECORD_RX_LIMIT && q->first != nullptr) {
            dropped = q->first;
            q->first = dropped->next;
            if (q->first != nullptr) {
                q->first->prev = nullptr;
            } else {
                q->last = nullptr;
            }
            dropped->next = dropped->prev = nullptr;
            --q->count;
        }
        dgram->next = nullptr;
        dgram->prev = q->last;
        if (q->last != nullptr) {
            q->last->next = dgram;
        } else {
            q->first = dgram;
        }
        q->last = dgram;
        ++q->count;
    }
    if (dropped != nullptr) {
        kvrl_dgram_demux_release_datagram(q->demux, dropped);
    }
}

KVRL_RX_DATAGRAM *dtls_record_rx_pop(DTLS_RECORD_RX *q) {
    if (q == nullptr) {
        return nullptr;
    }
    kvrl::MutexLock hold(q->lock);
    KVRL_RX_DATAGRAM *g = q->first;
    if (g == nullptr) {
        return nullptr;
    }
    q->first = g->next;
    if (q->first != nullptr) {
        q->first->prev = nullptr;
    } else {
        q->last = nullptr;
    }
    g->next = g->prev = nullptr;
    // Marked while the lock is still held, so the datagram leaves the list and changes state in
    // one step.
    g->state = KVRL_RX_DATAGRAM_HANDED_OUT;
    --q->count;
    return g;
}

void dtls_record_rx_release(DTLS_RECORD_RX *q, KVRL_RX_DATAGRAM *dgram) {
    if (q != nullptr) {
        kvrl_dgram_demux_release_datagram(q->demux, dgram);
    }
}

uint32_t dtls_record_rx_count(DTLS_RECORD_RX *q) {
    if (q == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(q->lock);
    return q->count;
}

void dtls_record_rx_free(DTLS_RECORD_RX *q) {
    if (q == nullptr) {
        return;
    }
    KVRL_RX_DATAGRAM *g = nullptr;
    {
        // The whole chain is detached under the lock and walked after it. The inner scope also
        // ends the hold before the mutex is freed, so no other thread may still be using the
        // queue.
        kvrl::MutexLock hold(q->lock);
        g = q->first;
        q->first = q->last = nullptr;
        q->count = 0;
    }
    while (g != nullptr) {
        KVRL_RX_DATAGRAM *next = g->next;
        g->next = g->prev = nullptr;
        kvrl_dgram_demux_release_datagram(q->demux, g);
        g = next;
    }
    q->demux = nullptr;
    kvrl::free_mutex(q->lock);
    KVRL_FREE(q);
}

}  // extern "C"
