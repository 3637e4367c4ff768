// Tests that reach into a connection's DTLS state: the state attached to a
// test connection made for another method, and the queues filled by hand.
#pragma once

#include "ssl/d1_lib.h"
#include "ssl/pqueue.h"
#include "ssl/statem/statem_dtls.h"

#include <cstdint>

namespace ssl_test {

// The connection's DTLS state, attached when the connection was made for
// a TLS method and switched to a DTLS one (the DTLS deinit frees it, as
// does release_dtls_state).
inline DTLS_CONN_STATE *dtls_state(SSL_CONNECTION *s) {
    if (s->dtls_state == nullptr) {
        (void)kvrl::ssl::dtls1_conn_state_new(&s->base);
    }
    return s->dtls_state;
}

inline void release_dtls_state(SSL_CONNECTION *s) { kvrl::ssl::dtls1_conn_state_release(&s->base); }

// Queues a kept message under its priority; the queue owns it then.
inline bool queue_sent(DTLS_CONN_STATE *d, DTLS_SENT_MESSAGE *m, bool ccs = false) {
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(kvrl::dtls::queue_priority(m->seq, ccs), m);
    if (item == nullptr || pqueue_insert_ordered(&d->retransmit_queue, item) == nullptr) {
        pqueue_item_free(item);
        return false;
    }
    return true;
}

// Queues a received message under its sequence; the queue owns it then.
inline bool queue_received(DTLS_CONN_STATE *d, DTLS_RECEIVED_MESSAGE *m) {
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(m->seq, m);
    if (item == nullptr || pqueue_insert_ordered(&d->received_queue, item) == nullptr) {
        pqueue_item_free(item);
        return false;
    }
    return true;
}

// The first kept or received message, or null.
inline DTLS_SENT_MESSAGE *first_sent(const DTLS_CONN_STATE *d) {
    const DTLS_PQUEUE_ITEM *item = pqueue_head(&d->retransmit_queue);
    return item != nullptr ? kvrl::dtls::sent_of(item) : nullptr;
}
inline DTLS_RECEIVED_MESSAGE *first_received(const DTLS_CONN_STATE *d) {
    const DTLS_PQUEUE_ITEM *item = pqueue_head(&d->received_queue);
    return item != nullptr ? kvrl::dtls::received_of(item) : nullptr;
}

}  // namespace ssl_test
