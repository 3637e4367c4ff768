// The datagram demultiplexer: reads datagrams from a network BIO in
// batches into reusable buffers, stamps each with its receive time, a
// running number and its addresses, and hands each to one handler.  The
// DTLS listener routes them by peer address; QUIC routes them by
// connection id.
#ifndef KOVREL_SSL_DGRAM_DEMUX_H
#define KOVREL_SSL_DGRAM_DEMUX_H

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bio.h"
#include "internal/core.h"
#include "internal/threads.h"

#include <cstddef>
#include <cstdint>

// Whether a failed receive found only nothing to hand out, going by the
// newest error it raised: a non-fatal error of the BIO layer (an empty
// non-blocking socket, an empty datagram pair), or a socket's empty
// datagram, which it reports with system error number 0.  Anyone can send
// an empty datagram; it must not pass for a dead network.
inline bool kvrl_dgram_receive_found_nothing(uint32_t newest) {
    return BIO_err_is_non_fatal(newest) != 0 || newest == ERR_SYSTEM_FLAG;
}

// One received datagram: the header below, then `capacity` data bytes in the
// same allocation.  Owned by the demultiplexer while spare or pending, by
// whoever it was handed to afterwards, until given back through
// kvrl_dgram_demux_release_datagram.
struct KVRL_RX_DATAGRAM {
    KVRL_RX_DATAGRAM *next;
    KVRL_RX_DATAGRAM *prev;
    uint32_t length;
    uint32_t capacity;
    uint64_t datagram_number;
    BIO_ADDR peer;
    BIO_ADDR local;
    KVRL_TIME_VALUE receive_time;
    uint8_t state;  // KVRL_RX_DATAGRAM_SPARE, _PENDING, _HANDED_OUT

    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
    const unsigned char *data() const { return reinterpret_cast<const unsigned char *>(this + 1); }
};

constexpr uint8_t KVRL_RX_DATAGRAM_SPARE = 0;
constexpr uint8_t KVRL_RX_DATAGRAM_PENDING = 1;
constexpr uint8_t KVRL_RX_DATAGRAM_HANDED_OUT = 2;

// A two-way list of datagrams with its count.
struct KVRL_DGRAM_LIST {
    KVRL_RX_DATAGRAM *head;
    KVRL_RX_DATAGRAM *tail;
    uint32_t count;
};

using KVRL_DGRAM_TIME_CB = KVRL_TIME_VALUE (*)(void *arg);
using KVRL_DGRAM_HANDLER = void (*)(KVRL_RX_DATAGRAM *dgram, void *arg);

struct KVRL_DGRAM_DEMUX {
    BIO *net_bio;  // borrowed, may be null
    uint32_t datagram_size;
    uint64_t next_datagram_number;
    KVRL_DGRAM_TIME_CB time_cb;
    void *time_arg;
    KVRL_DGRAM_HANDLER handler;
    void *handler_arg;
    KVRL_DGRAM_LIST spare;
    KVRL_DGRAM_LIST pending;
    uint8_t local_addressing;
    uint8_t locked;
    uint32_t spare_limit;  // 0: no limit
    kvrl::sys::Mutex *lock;
};

// The datagram-size floor: no datagram buffer is smaller.
constexpr uint32_t KVRL_DGRAM_MIN_SIZE = 1200;
// Datagrams read by one receive call.
constexpr size_t KVRL_DGRAM_BATCH = 32;

extern "C" {

// A demultiplexer over bio (may be null) with its own lock when lock is
// non-zero, and a time source (null: every receive time is 0).  Null on
// allocation failure; a lock that cannot be made raises "CRYPTO lib".
KVRL_DGRAM_DEMUX *kvrl_dgram_demux_new(BIO *bio, int lock, KVRL_DGRAM_TIME_CB time_cb, void *time_arg);
// Frees spare and pending datagrams, the lock and the record; neither the
// BIO nor datagrams that are handed out.  Null is allowed.
void kvrl_dgram_demux_free(KVRL_DGRAM_DEMUX *d);
// Switches to bio (null allowed): takes its MTU when at least 1200 and
// turns local addressing on when the BIO can report local addresses.
void kvrl_dgram_demux_set_bio(KVRL_DGRAM_DEMUX *d, BIO *bio);
// 1 stored; 0 for sizes below 1200.
int kvrl_dgram_demux_set_datagram_size(KVRL_DGRAM_DEMUX *d, size_t size);
void kvrl_dgram_demux_set_spare_limit(KVRL_DGRAM_DEMUX *d, uint32_t count);
// Set once, before the first receive.
void kvrl_dgram_demux_set_default_handler(KVRL_DGRAM_DEMUX *d, KVRL_DGRAM_HANDLER handler, void *arg);
// Reads one batch (unless datagrams are already pending) and hands out
// every pending datagram: 1 done, -1 nothing to read now (no BIO, or a
// non-fatal receive failure, whose errors are removed), -2 permanent
// failure (errors stay queued).
int kvrl_dgram_demux_receive(KVRL_DGRAM_DEMUX *d);
// Treats the bytes as a received datagram from peer to local (either may
// be null: cleared) and hands out every pending datagram; 0 when no buffer
// can be had (nothing changes).
int kvrl_dgram_demux_feed(KVRL_DGRAM_DEMUX *d, const unsigned char *data, size_t len, const BIO_ADDR *peer,
                          const BIO_ADDR *local);
// Gives a handed-out datagram back: kept as a spare below the spare limit,
// freed above it.
void kvrl_dgram_demux_release_datagram(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *dgram);
// Puts a datagram back at the head of the pending list: handed out first
// by the next receive.
void kvrl_dgram_demux_requeue_datagram(KVRL_DGRAM_DEMUX *d, KVRL_RX_DATAGRAM *dgram);
// Whether datagrams are pending; safe from any task without the lock.
int kvrl_dgram_demux_pending_nonempty(KVRL_DGRAM_DEMUX *d);
uint32_t kvrl_dgram_demux_spare_count(KVRL_DGRAM_DEMUX *d);

}  // extern "C"

#endif
