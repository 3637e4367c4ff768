// DTLS connection support: the state every DTLS connection carries beside
// the TLS one, the retransmission timer (RFC 6347 section 4.2.4.1, RFC 9147
// section 5.8: the interval doubles up to 60 seconds and a handshake gives
// up after 12 timeouts), the MTU and the payload a record can carry, and
// the stateless cookies a listener issues.  Time comes from the time
// source of the listener that made the connection, else the platform
// clock.
#pragma once

#include "pqueue.h"
#include "ssl_local.h"

#include <cstddef>
#include <cstdint>

struct KVRL_RECORD_LAYER_METHOD;
struct KVRL_RECORD_LAYER;
struct DTLS_LISTENER;
struct DTLS_RECEIVED_MESSAGE;

// One record that carried a handshake fragment (sent) or that is to be
// acknowledged (received): RFC 9147 section 4's RecordNumber, with the
// fragment it carried for a sent record.
struct DTLS_RECNUM_ENTRY {
    uint64_t epoch;
    uint64_t seq;
    uint32_t frag_off;
    uint32_t frag_len;
    DTLS_RECNUM_ENTRY *next;
    DTLS_RECNUM_ENTRY *prev;
};

// The header of the handshake message or fragment being written.
struct DTLS_WRITE_HEADER {
    uint8_t record_type;  // 22, 20 or 26
    uint8_t msg_type;
    uint32_t msg_len;
    uint32_t seq;
    uint32_t frag_off;
    uint32_t frag_len;
};

// The state every DTLS connection carries beside the TLS one: made zeroed
// with the connection, emptied by SSL_clear, freed with the connection.
struct DTLS_CONN_STATE {
    // The HelloVerifyRequest cookie (RFC 6347 section 4.2.1): the one the
    // client received and sends back, or the one the server made.
    unsigned char cookie[256];
    uint32_t cookie_len;
    uint32_t cookie_verified;
    uint16_t hs_write_seq;       // of the handshake message being written
    uint16_t next_hs_write_seq;  // for the next one
    uint16_t hs_read_seq;        // expected next from the peer
    // Received fragments waiting for their turn or their missing parts, by
    // message sequence (items: DTLS_RECEIVED_MESSAGE).
    DTLS_PQUEUE received_queue;
    // The messages of our flight kept for retransmission, by the priority
    // of kvrl::dtls::queue_priority (items: DTLS_SENT_MESSAGE).
    DTLS_PQUEUE retransmit_queue;
    // The cookie exchange: 1 one received (client), 2 one sent (server).
    uint32_t hello_verify_state;
    // A ChangeCipherSpec arrived and waits until the handshake expects it.
    uint32_t ccs_pending;
    uint32_t link_mtu;  // given by the application; 0: none pending
    uint32_t mtu;       // datagram payload in use
    DTLS_WRITE_HEADER write_msg_header;
    uint16_t read_msg_seq;  // of the message being delivered
    uint32_t timeout_count;
    KVRL_TIME_VALUE next_timeout;  // 0: the timer is stopped
    uint32_t timeout_duration_us;
    uint32_t in_retransmission;
    // The received message a fragment's bytes are being read into, while
    // they are read (not owned).  Purging the received messages clears it,
    // so a reader whose entry went meanwhile does not write into it.
    DTLS_RECEIVED_MESSAGE *held_fragment;
    // DTLS 1.3: the write keys change after our KeyUpdate only once it and
    // every message before it are acknowledged.
    uint32_t key_update_pending;
    uint32_t key_update_acked;
    uint16_t key_update_seq;
    // DTLS 1.3: the records still to be acknowledged, oldest first.
    DTLS_RECNUM_ENTRY *ack_list_head;
    DTLS_RECNUM_ENTRY *ack_list_tail;
    uint32_t ack_list_count;
    DTLS_timer_cb timer_cb;
    // The peer's address (set for connections a listener made and for
    // those given an initial peer address).
    BIO_ADDR *peer;
    // A connection a listener made: the datagrams the listener routes to
    // it (also the connection's dtls_rx), the listener (null once the
    // listener let the connection go; an accepted connection holds one
    // reference on it), when the listener made it, and the blocking mode
    // asked for it (DTLS_MODE_* bits; neither: the listener's).
    DTLS_RECORD_RX *rx;
    DTLS_LISTENER *listener;
    KVRL_TIME_VALUE created;
    uint32_t blocking_mode;
    // The server's downgrade decision for the version it chose (set when
    // downgrade_stored is), kept for the ClientHello that answers a
    // HelloVerifyRequest: by then the connection is fixed to that version,
    // and without the kept decision the second ServerHello would go out
    // without the downgrade sentinel the first one carried.
    int32_t downgrade;
    int32_t downgrade_stored;
};

namespace kvrl::ssl {

// The DTLS state block of a connection, attached (zeroed), reset and
// released by the DTLS records' init, clear and deinit operations
// (ssl_conn_ops.cpp).
int dtls1_conn_state_new(SSL *s);
int dtls1_conn_state_reset(SSL *s);
void dtls1_conn_state_release(SSL *s);
// The DTLS records' control operation.
long dtls1_control(SSL *s, int cmd, long larg, void *parg);

}  // namespace kvrl::ssl

// The connection's DTLS state, or null for anything else.
DTLS_CONN_STATE *dtls1_state_of(SSL_CONNECTION *s);
// The listener that made the connection, or null (any other connection,
// or one its listener let go).
inline DTLS_LISTENER *dtls1_listener_of(const SSL_CONNECTION *s) {
    return s != nullptr && s->dtls_state != nullptr ? s->dtls_state->listener : nullptr;
}

// The time timers and cookies read: the time source of the listener that
// made the connection when it has one, else the current time.
KVRL_TIME_VALUE dtls1_current_time(SSL_CONNECTION *s);

// The retransmission timer.
void dtls1_timer_arm(SSL_CONNECTION *s);
// 0 when stopped; else 1 with the time left (15 ms or less counts as 0).
int dtls1_timer_remaining(SSL_CONNECTION *s, KVRL_TIME_VALUE *left);
int dtls1_timer_expired(SSL_CONNECTION *s);
// The same at a time the caller read: for a listener's processing pass,
// which holds the listener's lock (dtls1_current_time takes it).
int dtls1_timer_expired_at(SSL_CONNECTION *s, KVRL_TIME_VALUE now);
// 0 nothing to do, -1 failure (the limit was reached), else the result of
// retransmitting the last flight.
int dtls1_on_timer_expiry(SSL_CONNECTION *s);
// Counts a timeout: 0, or -1 after the 12th (a fatal handshake error).
int dtls1_check_timeout_num(SSL_CONNECTION *s);
// Stops the timer (interval back to 1 s, no timeouts counted, the read
// BIO told) and frees every kept message.
void dtls1_timer_reset_and_purge(SSL_CONNECTION *s);

// The end of a peer's flight: the timer stopped and the kept messages let
// go (DTLS 1.3 keeps the unacknowledged ones after a post-handshake
// message); the result of completing a deferred key update.
int dtls1_handshake_flight_done(SSL_CONNECTION *s);

// DTLS 1.3: the client installed its handshake read keys, or the server
// its handshake write keys.  Marks the change for the record front end,
// drops what was buffered of the peer's messages and lets the read record
// layer accept unprotected alerts.
void dtls13_after_handshake_keys(SSL_CONNECTION *s);

// The MTU.
uint32_t dtls1_mtu_floor(SSL_CONNECTION *s);
int dtls1_settle_mtu(SSL_CONNECTION *s);

// The listener cookie: 8 bytes of issue time (seconds, big-endian), then
// HMAC-SHA256 under the context's cookie key over that time, the peer's
// port and address.  40 bytes.
inline constexpr size_t kDtlsListenerCookieLength = 40;
int dtls1_cookie_hmac(SSL_CONNECTION *s, uint64_t issued, unsigned char out[32]);
int dtls_listener_cookie_for_hvr(SSL_CONNECTION *s, unsigned char *cookie, size_t *len);
int dtls_listener_cookie_for_hrr(SSL_CONNECTION *s, unsigned char *cookie, size_t *len);
int dtls_listener_check_hvr_cookie(SSL_CONNECTION *s, const unsigned char *cookie, size_t len);
int dtls_listener_check_hrr_cookie(SSL_CONNECTION *s, const unsigned char *cookie, size_t len);
// Whether the connection was made by a listener that proves its peers'
// addresses with its own cookies of this kind: the HelloVerifyRequest
// cookie (hello_verify) or the one inside the TLS 1.3 cookie extension.
// A listener with validation off issues neither, and its connections use
// the context's hooks like any other connection.
bool dtls_listener_issues_cookies(const SSL_CONNECTION *s, bool hello_verify);

// The DTLS record front end (record/rec_layer_d1.cpp): the protocol
// method's read and write operations over the DTLS record layer.
int dtls1_read_bytes(SSL *s, uint8_t type, uint8_t *recvd_type, unsigned char *buf, size_t len, int peek,
                     size_t *readbytes);
int dtls1_write_bytes(SSL *s, uint8_t type, const void *buf, size_t len, size_t *written);
int do_dtls1_write(SSL_CONNECTION *s, uint8_t type, const unsigned char *buf, size_t len, size_t *written);
// Keeps an application-data record for after the handshake: 1 (kept, or
// a duplicate dropped), 0 when 100 are kept, -1 on error.
int dtls_buffer_record(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr);
int dtls_rlayer_has_buffered_app_data(SSL_CONNECTION *s);
// The bytes of the application-data records kept for after the handshake.
size_t dtls_rlayer_buffered_app_data_length(SSL_CONNECTION *s);

// The DTLS record front end's own state, made with the connection's DTLS
// state: the epoch of each direction and the application-data records
// kept for after the handshake (at most 100), ordered by epoch and
// sequence number.
struct DTLS_RLAYER_STATE {
    uint64_t read_epoch;
    uint64_t write_epoch;
    DTLS_PQUEUE buffered_app_data;
    uint32_t reserved;  // unused; cleared with the rest
};
// 1, or 0 when the state cannot be allocated.
int dtls_rlayer_state_new(SSL_RLAYER *rl);
// Empties the kept records (wiped first when the connection asks for
// plaintext to be wiped) and zeroes the epochs.
void dtls_rlayer_state_clear(SSL_RLAYER *rl);
void dtls_rlayer_state_free(SSL_RLAYER *rl);
// The epoch of a direction: bit 0x1 of `direction` set reads (the key
// derivations' read selector), otherwise writes.
uint64_t dtls1_current_epoch(SSL_CONNECTION *s, int direction);
// Moves a direction's epoch on before its new keys are installed: 1, or 0
// when the epoch cannot grow.
int dtls1_advance_epoch(SSL_CONNECTION *s, int direction);
