// The QUIC-TLS glue: runs an unchanged TLS 1.3 handshake for QUIC.  A
// record-layer method of its own takes the place of TLS records: every
// handshake message the TLS side writes goes to the crypto-send callback as
// CRYPTO-stream bytes, received CRYPTO bytes come back through the
// crypto-receive callback as handshake records, each new traffic secret is
// handed to the yield-secret callback instead of keying a record layer, and
// an alert the TLS side would send goes to the alert callback.  The
// transport parameters travel in the quic_transport_parameters extension
// (RFC 9001 section 8.2).
#pragma once

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>

#include <cstddef>
#include <cstdint>

struct QUIC_TLS;

// Directions of the yield-secret callback.
inline constexpr int QUIC_TLS_DIR_READ = 0;
inline constexpr int QUIC_TLS_DIR_WRITE = 1;

// Every callback answers 1 for success and 0 for a refusal, which the TLS
// side takes as a fatal error.
struct QUIC_TLS_ARGS {
    // The TLS connection (or a QUIC connection, whose inner TLS connection
    // is used); may be null at creation and set once later.
    SSL *s;
    // Takes up to buf_len bytes of handshake data of the current write
    // level; *consumed says how many.
    int (*crypto_send_cb)(const unsigned char *buf, size_t buf_len, size_t *consumed, void *arg);
    void *crypto_send_cb_arg;
    // The next contiguous received bytes of the current read level (0
    // bytes: nothing yet).  They stay valid until released.
    int (*crypto_recv_rcd_cb)(const unsigned char **buf, size_t *bytes_read, void *arg);
    void *crypto_recv_rcd_cb_arg;
    // The TLS side is done with the bytes the last receive handed out.
    int (*crypto_release_rcd_cb)(size_t bytes_read, void *arg);
    void *crypto_release_rcd_cb_arg;
    // A new secret of level (0 Initial, 1 0-RTT, 2 Handshake, 3 1-RTT) and
    // direction; md carries a reference that passes to the callee on
    // success and suite_id is the QUIC_SUITE_* of the negotiated suite (the
    // internal user only; null and suite 0 otherwise).
    int (*yield_secret_cb)(uint32_t level, int direction, uint32_t suite_id, EVP_MD *md, const unsigned char *secret,
                           size_t secret_len, void *arg);
    void *yield_secret_cb_arg;
    // The peer's quic_transport_parameters extension body.
    int (*got_transport_params_cb)(const unsigned char *params, size_t params_len, void *arg);
    void *got_transport_params_cb_arg;
    int (*handshake_complete_cb)(void *arg);
    void *handshake_complete_cb_arg;
    // The TLS alert the handshake would send (its description).
    int (*alert_cb)(void *arg, unsigned char alert_code);
    void *alert_cb_arg;
    int is_server;
    // Set by the channel: the object keeps its own error state, and the
    // suites and digest are looked up for the secrets.
    int is_internal;
};

// A new object with a copy of args, or null: the three crypto callbacks
// are required ("passed a null parameter").
QUIC_TLS *kvrl_quic_tls_new(const QUIC_TLS_ARGS *args);
// Null accepted.
void kvrl_quic_tls_free(QUIC_TLS *qtls);
// Sets the TLS object once, before the object is configured: 1, or 0.
int kvrl_quic_tls_set0_ssl(QUIC_TLS *qtls, SSL *s);
// The local transport parameters (borrowed; they must stay valid until
// the ClientHello or EncryptedExtensions is built): 1, or 0 once the TLS
// side has taken them.
int kvrl_quic_tls_set_transport_params(QUIC_TLS *qtls, const unsigned char *params, size_t params_len);
// Forgets that the parameters were taken (the TLS connection was reset).
void kvrl_quic_tls_clear(QUIC_TLS *qtls);
// Makes the TLS connection run a QUIC handshake: TLS 1.3 only, null-sink
// BIOs, no middlebox compatibility, this record-layer method and the
// transport-parameters extension: 1, or 0.
int kvrl_quic_tls_configure(QUIC_TLS *qtls);
// One step of the handshake (or of post-handshake processing): 1 for
// progress or waiting, 0 once in error (kvrl_quic_tls_get_error).
int kvrl_quic_tls_tick(QUIC_TLS *qtls);
// The in-error flag; when set, the QUIC error code, the message and (for
// the internal user) the saved error state are written to the outputs
// that are not null.
int kvrl_quic_tls_get_error(QUIC_TLS *qtls, uint64_t *error_code, const char **error_msg, ERR_QUEUE **error_state);
// Whether the TLS side is processing a CertificateRequest.
int kvrl_quic_tls_is_cert_request(QUIC_TLS *qtls);
// Whether the current session's max_early_data is neither 0 nor
// 0xFFFFFFFF, the only values QUIC allows (RFC 9001 section 4.6.1).
int kvrl_quic_tls_has_bad_max_early_data(QUIC_TLS *qtls);
// Enables or disables 0-RTT before the handshake started: 1, or 0.
int kvrl_quic_tls_set_early_data_enabled(QUIC_TLS *qtls, int enabled);
