// DTLS connection support: the state every DTLS connection carries beside
// the TLS one, the retransmission timer (RFC 6347 section 4.2.4.1, RFC 9147
// section 5.8: the interval doubles up to 60 seconds and a handshake gives
// up after 12 timeouts), the MTU and the payload a record can carry, and
// the stateless cookies a listener issues.  Time comes from the
// connection's clock: the platform clock unless a test or a listener set
// one.
#pragma once

#include "pqueue.h"
#include "ssl_local.h"

#include <cstddef>
#include <cstdint>

using DTLS_CLOCK_FN = KVRL_TIME_VALUE (*)(void *arg);

struct DTLS_CONN_STATE {
    uint32_t cookie_verified;
    uint32_t link_mtu;  // given by the application; 0: none pending
    uint32_t mtu;       // datagram payload in use
    uint32_t timeout_count;
    KVRL_TIME_VALUE next_timeout;  // 0: the timer is stopped
    uint32_t timeout_duration_us;
    DTLS_timer_cb timer_cb;
    // The peer's address (set for connections a listener made and for
    // those given an initial peer address).  What ties a connection to its
    // listener lives in the connection's listener link.
    BIO_ADDR *peer;
    // The record front end: the copy the current kept record reads from;
    // the record numbers of the last handshake or ACK record read and of
    // the last record written (DTLS 1.3 acknowledgements).
    unsigned char *current_app_copy;
    size_t current_app_copy_len;
    uint64_t last_hs_epoch;
    uint64_t last_hs_seq;
    uint64_t last_write_epoch;
    uint64_t last_write_seq;
    // The clock for timers and cookies (null: the platform clock).
    DTLS_CLOCK_FN clock;
    void *clock_arg;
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

// Sets the clock timers and cookies read (null: the platform clock); a
// settable clock lets a test or a listener drive time.
void dtls1_set_clock(SSL_CONNECTION *s, DTLS_CLOCK_FN clock, void *arg);
KVRL_TIME_VALUE dtls1_current_time(SSL_CONNECTION *s);

// The retransmission timer.
void dtls1_timer_arm(SSL_CONNECTION *s);
// 0 when stopped; else 1 with the time left (15 ms or less counts as 0).
int dtls1_timer_remaining(SSL_CONNECTION *s, KVRL_TIME_VALUE *left);
int dtls1_timer_expired(SSL_CONNECTION *s);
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
