// The DTLS listener: one pair of network datagram BIOs serving many DTLS
// server connections.  Its demultiplexer hands every datagram to the
// listener, which finds the connection of the datagram's peer (or makes
// one for a new peer) and queues the datagram on it; processing passes
// drive the handshakes of pending connections, and those whose peer proved
// its address move to the accept queue.  Lock order: the listener's lock,
// then a connection's datagram-queue lock, then the demultiplexer's.
#ifndef KOVREL_SSL_D1_LISTENER_H
#define KOVREL_SSL_D1_LISTENER_H

#include "dgram_demux.h"
#include "dtls_conn_lookup.h"
#include "dtls_record_rx.h"
#include "rio/rio_notifier.h"
#include "ssl_local.h"

#include <cstdint>

using DTLS_LISTENER_TIME_CB = KVRL_TIME_VALUE (*)(void *arg);

// Listener flag bits.
constexpr uint32_t DTLS_LISTENER_VALIDATE_HVR = 0x80000000u;     // DTLS 1.2 cookie (HelloVerifyRequest)
constexpr uint32_t DTLS_LISTENER_VALIDATE_COOKIE = 0x40000000u;  // TLS 1.3 cookie extension
constexpr uint32_t DTLS_LISTENER_VALIDATE = DTLS_LISTENER_VALIDATE_HVR | DTLS_LISTENER_VALIDATE_COOKIE;
constexpr uint32_t DTLS_LISTENER_BLOCKING_SUPPORT = 0x20000000u;
// Blocking-mode words of a listener or a listener-made connection.
constexpr uint32_t DTLS_MODE_BLOCKING = 0x80000000u;
constexpr uint32_t DTLS_MODE_NONBLOCKING = 0x40000000u;
constexpr uint32_t DTLS_MODE_MASK = DTLS_MODE_BLOCKING | DTLS_MODE_NONBLOCKING;
// The handshake timeout that means no limit.
constexpr KVRL_TIME_VALUE DTLS_LISTENER_NO_TIMEOUT = ~KVRL_TIME_VALUE(0);

struct DTLS_LISTENER {
    SSL base;  // kind 1
    kvrl::sys::Mutex *lock;
    KVRL_DGRAM_DEMUX *demux;
    BIO *rbio;
    BIO *wbio;                   // shared by reference with every connection
    KOVREL_SK *accept_queue;     // SSL *, oldest first
    DTLS_CONN_LOOKUP *pending;   // holds the pending connections' only reference
    DTLS_CONN_LOOKUP *accepted;  // borrowed entries
    uint32_t listening;
    uint32_t net_failed;
    uint32_t flags;
    uint32_t notified;
    uint64_t wake_generation;
    uint32_t work_pending;
    DTLS_LISTENER_TIME_CB time_cb;
    void *time_arg;
    KVRL_TIME_VALUE handshake_timeout;  // nanoseconds
    uint32_t max_pending;
    uint32_t datagram_size;
    void *condvar;
    RIO_SOCKET_NOTIFIER notifier;
    uint32_t waiting_pollers;
    uint32_t blocking_mode;
};

// What ties a connection to the listener that made it is its DTLS
// state's (listener, peer, rx, created, blocking_mode) and three flags of
// the connection (dtls_queued, dtls_driven, dtls_waiting_read).

extern "C" {

// A listener on the context (flags: 0x2 without 0x4 turns validation off;
// 0x8 builds no blocking support).  Null: "passed a null parameter",
// "CRYPTO lib", or no blocking support possible without 0x8.
SSL *kvrl_dtls_new_listener(SSL_CTX *ctx, uint64_t flags);
int kvrl_dtls_listen(SSL *s);
SSL *kvrl_dtls_accept_connection(SSL *s, uint64_t flags);
int kvrl_dtls_get_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t *value);
int kvrl_dtls_set_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t value);

DTLS_LISTENER *dtls_listener_from_object(SSL *s);
BIO *dtls_listener_get_read_bio(const SSL *s);
BIO *dtls_listener_get_write_bio(const SSL *s);
void dtls_listener_set0_read_bio(SSL *s, BIO *bio);
void dtls_listener_set0_write_bio(SSL *s, BIO *bio);
size_t dtls_listener_get_accept_queue_len(SSL *s);
void dtls_listener_forget_peer(DTLS_LISTENER *l, const BIO_ADDR *addr);
SSL *dtls_listener_find_accepted(DTLS_LISTENER *l, const BIO_ADDR *addr);
void dtls_listener_reset_accepted_table(DTLS_LISTENER *l);
int dtls_listener_set_time_source(SSL *s, DTLS_LISTENER_TIME_CB cb, void *arg);
// The demultiplexer's handler.
void dtls_listener_create_conn_ssl(KVRL_RX_DATAGRAM *dgram, void *listener);
// One processing pass: 1 a connection was queued for accept, 0 none, -1
// failure; *more_work says whether another pass has work.
int dtls_listener_process(DTLS_LISTENER *l, int final_pass, int *more_work);
// Receives once and runs up to four processing passes: 2 (a connection was
// queued for accept), 1 (none), 0 (a pass failed) or -1 (the network failed
// for good).
int kvrl_dtls_listener_pump(DTLS_LISTENER *l);
// The deinit of a listener (its last reference went).
void dtls_listener_free(SSL *s);
// The demultiplexer of a listener (for feeding datagrams without a BIO).
KVRL_DGRAM_DEMUX *dtls_listener_get_demux(SSL *s);
size_t dtls_listener_pending_count(SSL *s);
// The record layer's datagram source of a listener-made connection: the
// oldest datagram of its queue (1), or 0 when none is there.  An accepted
// connection whose queue is empty has its listener read the network once
// first, so reading it needs no separate driving of the listener.
int dtls_listener_conn_next_datagram(SSL_CONNECTION *sc, const unsigned char **data, size_t *len, void **handle);
// Gives a datagram handed out by the call above back.
void dtls_listener_conn_release_datagram(SSL_CONNECTION *sc, void *handle);
// Ends the association of a listener-made connection whose reset could not
// set up its new DTLS state, with what was taken out of the old one: the
// listener forgets `peer`, the connection's dtls_rx is cleared under the
// listener's lock (where the listener fills it), the queue is given back
// and the reference on the listener released.  l may be null (a
// connection its listener let go).
void dtls_listener_conn_dissolve(SSL_CONNECTION *sc, DTLS_LISTENER *l, const BIO_ADDR *peer, DTLS_RECORD_RX *rx);

// Blocking mode and polling.
int kvrl_dtls_set_blocking_mode(SSL *s, int mode);
int dtls_get_blocking_mode(SSL *s);
int dtls1_should_block(SSL *s);
int dtls_listener_work_pending(SSL *s);
int dtls_listener_handle_events(SSL *s);
int dtls_listener_poll_events(SSL *s, uint64_t events, int do_work, uint64_t *revents);
// 1 when connections wait in the listener's accept queue and its network
// has not failed; 0 otherwise (also for other objects).
int kvrl_dtls_listener_has_incoming(SSL *s);
void dtls_listener_poll_enter(SSL *s);
int dtls_listener_poll_leave(SSL *s, uint64_t *generation);
void dtls_listener_poll_wait(SSL *s, uint64_t generation);
// Leaves the listener's pollers and, when others are still to drain the
// notifier, waits for them (one poller's leave and wait).
void dtls_listener_poll_leave_and_wait(SSL *s);
// The poll hook of a DTLS connection (or the QUIC-wrapped object of one):
// its ready events; 0 when it has no DTLS state.
int dtls1_poll_events(SSL *s, uint64_t events, int do_work, uint64_t *revents);
// The blocking wait of a listener-made connection (one the application
// accepted and drives) for a datagram of its own, reading the listener's
// socket as it becomes readable: 1 when one is queued; 0 when the network
// failed, or when the retransmission timer ran out first, so that the
// flight can go out again.
int dtls1_block_until_datagram(SSL_CONNECTION *sc);
// The blocking wait of a listener-made connection whose datagram found no
// room to leave: waits at most 20 ms for the write BIO's socket to take a
// datagram; 1 to try the send again (room or not, so that a wait is never
// longer than that); 0 when the connection has no listener, the listener's
// network has failed, or the write BIO has no socket to wait on.
int dtls1_wait_writable(SSL_CONNECTION *sc);
// Flushes a connection's write BIO (where a handshake holds its flight)
// and gives the flush's result.  A listener-made connection in blocking
// mode whose flush would block waits for room (dtls1_wait_writable) and
// flushes again, as long as that wait answers 1.
long dtls1_flush_write_bio(SSL_CONNECTION *sc);

// Waits at most `micros` for the socket of a BIO to become readable (or,
// with `write`, to take a datagram): 1 ready, 0 not yet, -1 the BIO has no
// socket or the wait failed.
int dtls_listener_wait_socket(BIO *b, int write, uint32_t micros);

// Validates and completes QUIC domain flags (0x1 and 0x2 exclude each
// other, 0x4 brings 0x2, neither gives 0x2); the high 32 bits pass as they
// are.  0 with "unsupported" or "passed invalid argument".
int kvrl_adjust_domain_flags(uint64_t flags, uint64_t *out);

}  // extern "C"

// The longest single wait of a blocking listener or listener-made
// connection on the listener's socket: another task may take what it waits
// for off the socket (a datagram, a connection) and queue it, or find the
// network dead, which wakes no one, so it looks again at least this often.
constexpr uint32_t DTLS_WAIT_SLICE_MICROS = 20000;

// Poll event bits the listener answers.
constexpr uint64_t DTLS_POLL_EVENT_R = 0x40;
constexpr uint64_t DTLS_POLL_EVENT_W = 0x80;
constexpr uint64_t DTLS_POLL_EVENT_IC = 0x100;

#endif
