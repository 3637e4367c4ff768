// The received-datagram queue of a connection made by a DTLS listener: the
// listener's demultiplexer handler appends the peer's datagrams, the
// connection's record layer takes them out one at a time and gives each
// back to the demultiplexer when done with it.
#ifndef KOVREL_SSL_DTLS_RECORD_RX_H
#define KOVREL_SSL_DTLS_RECORD_RX_H

#include "dgram_demux.h"

// The most datagrams a queue keeps: a push beyond it drops the oldest.
constexpr uint32_t DTLS_RECORD_RX_LIMIT = 128;

struct DTLS_RECORD_RX {
    KVRL_DGRAM_DEMUX *demux;  // borrowed
    KVRL_RX_DATAGRAM *first;
    KVRL_RX_DATAGRAM *last;
    uint32_t count;
    // The innermost lock: taken under the listener's, never the other way
    // round; datagrams go back to the demultiplexer after it is released.
    kvrl::sys::Mutex *lock;
};

extern "C" {

// An empty queue whose datagrams go back to demux; null on failure.
DTLS_RECORD_RX *dtls_record_rx_new(KVRL_DGRAM_DEMUX *demux);
// Appends dgram; with 128 already queued the oldest goes back first.
void dtls_record_rx_push(DTLS_RECORD_RX *q, KVRL_RX_DATAGRAM *dgram);
// The oldest datagram (handed out to the caller), or null.
KVRL_RX_DATAGRAM *dtls_record_rx_pop(DTLS_RECORD_RX *q);
// Gives a popped datagram back to the demultiplexer.
void dtls_record_rx_release(DTLS_RECORD_RX *q, KVRL_RX_DATAGRAM *dgram);
// The number of queued datagrams, read under the queue's lock.
uint32_t dtls_record_rx_count(DTLS_RECORD_RX *q);
// Gives every queued datagram back and frees the queue; null allowed.
void dtls_record_rx_free(DTLS_RECORD_RX *q);

}  // extern "C"

#endif
