// The per-family connection operations of the protocol method records.
#include "ssl_methods.h"

#include "d1_lib.h"
#include "d1_listener.h"
#include "ssl_groups_ctx.h"
#include "ssl_kex.h"
#include "statem/statem_local.h"

#include "internal/mem.h"

#include <cstring>

namespace kvrl::ssl {

namespace {

constexpr KVRL_TIME_VALUE kTwoHours = 7200ULL * 1000000000ULL;

// Set up before the first handshake, which starts with a reset: QUIC
// carries the connection's handshakes (and the library's own QUIC stack
// drives them).
constexpr uint32_t kQuicFlags = S3FLAG_QUIC | 0x4000;

// What the TLS protocol state holds beside the record: the transcript
// buffer and running digest, the certificate types and CA names the peer
// sent, the client's suite list as it came (which control 110 reports),
// the key-exchange secrets, the peer's signature lists and the per-slot
// validity flags, the peer's chain and keys, every key-share key and the
// own temporary key, and the ALPN and NPN results.
void release_tls_state(SSL_CONNECTION *sc) {
    ssl3_free_transcript_buffer(sc);
    KOVREL_sk_release_all(sc->tls_state.received_ca_names,
                          [](void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); });
    sc->tls_state.received_ca_names = nullptr;
    KVRL_FREE(sc->tls_state.client_hello_suites);
    sc->tls_state.client_hello_suites = nullptr;
    sc->tls_state.client_hello_suites_len = 0;
    kex_state_release(&sc->tls_state);
    ssl_connection_clear_peer_lists(sc);
    KVRL_FREE(sc->tls_state.key_slot_validity);
    sc->tls_state.key_slot_validity = nullptr;
    release_handshake_data(sc);
}

// The shared protocol state record zeroed, but for the QUIC flags, which
// belong to the connection's transport.  The record holds the key-exchange
// group with the schemes, key slot and CertificateRequest mark chosen for
// it, and the peer's sign of secure renegotiation, which would answer a
// next peer that gave none with a renegotiation_info it never asked for.
// What the last handshake settled beside the record goes with it: its
// Finished values, to which a renegotiation binds (RFC 5746), so that a
// connection started over would take a new peer's first hello for a
// renegotiation that does not match; the group a HelloRetryRequest was
// about to name; and the count of CertificateRequests sent, by which a
// server that asks once per connection would not ask the next peer at all.
void tls_state_clear(SSL_CONNECTION *sc) {
    const uint32_t quic = sc->tls_state.state_flags & kQuicFlags;
    sc->tls_state = SSL_TLS_STATE{};
    sc->tls_state.state_flags = quic;
    std::memset(sc->previous_client_finished, 0, sizeof sc->previous_client_finished);
    sc->previous_client_finished_len = 0;
    std::memset(sc->previous_server_finished, 0, sizeof sc->previous_server_finished);
    sc->previous_server_finished_len = 0;
    sc->send_connection_binding = 0;
    sc->hrr_group_candidate = 0;
    sc->cert_request_count = 0;
}

int family_clear(SSL *s, int32_t any_version_start) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || ssl3_connection_state_clear(s) == 0) {
        return 0;
    }
    const int32_t v = s->method->version;
    sc->version = v == TLS_ANY_VERSION || v == DTLS_ANY_VERSION ? any_version_start : v;
    return 1;
}

void family_deinit(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return;
    }
    ssl3_release_handshake_data(s);
}

}  // namespace

int ssl3_connection_state_new(SSL_CONNECTION *sc) { return sc->base.method->clear_connection(&sc->base) != 0 ? 1 : 0; }

int ssl3_connection_state_clear(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    release_tls_state(sc);
    tls_state_clear(sc);
    if (ssl_remove_wbio_buffer(sc) == 0) {
        return 0;
    }
    sc->version = TLS1_VERSION;
    return 1;
}

void ssl3_release_handshake_data(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return;
    }
    release_tls_state(sc);
    tls_state_clear(sc);
    sc->tls_state.state_flags = 0;
}

// The state is set up (which clears it once) and cleared again.
int tls1_connection_init(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && ssl3_connection_state_new(sc) != 0 && s->method->clear_connection(s) != 0 ? 1 : 0;
}

// A TLS any-version connection starts as TLS 1.3 until negotiation.
int tls1_connection_clear(SSL *s) { return family_clear(s, TLS1_3_VERSION); }

void tls1_connection_deinit(SSL *s) { family_deinit(s); }

KVRL_TIME_VALUE tls1_default_session_timeout(void) { return kTwoHours; }

// The DTLS record front end's state is made, the shared state set up
// (which clears it once), the DTLS state attached and everything cleared
// again, now with the DTLS state.
int dtls1_state_create(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || s->type != kind_connection || dtls_rlayer_state_new(&sc->record_front) == 0) {
        return 0;
    }
    if (ssl3_connection_state_new(sc) == 0) {
        dtls_rlayer_state_free(&sc->record_front);
        return 0;
    }
    if (dtls1_conn_state_new(s) == 0) {
        ssl3_release_handshake_data(s);
        return 0;
    }
    return s->method->clear_connection(s) != 0 ? 1 : 0;
}

int dtls1_reset_state(SSL *s) {
    if (s != nullptr && s->type == kind_dtls_listener) {
        return 1;
    }
    SSL_CONNECTION *sc = connection_of(s);
    // As for TLS, negotiation starts from the family's highest version.
    if (dtls1_conn_state_reset(s) == 0 || family_clear(s, DTLS1_3_VERSION) == 0) {
        return 0;
    }
    // A fixed-version connection asked for the pre-standard DTLS speaks it
    // from the first record.
    if (s->method->version != DTLS_ANY_VERSION && (sc->options & SSL_OPTION_PRESTANDARD_DTLS) != 0) {
        sc->version = sc->client_version = DTLS1_BAD_VER;
    }
    return 1;
}

void dtls1_state_free(SSL *s) {
    // A listener shares the DTLS records with its connections: this is the
    // last step of its release.
    if (s != nullptr && s->type == kind_dtls_listener) {
        dtls_listener_free(s);
        return;
    }
    dtls1_conn_state_release(s);
    family_deinit(s);
}

int dtls1_shutdown_connection(SSL *s) { return ssl3_shutdown_connection(s); }

KVRL_TIME_VALUE dtls1_session_lifetime(void) { return kTwoHours; }

}  // namespace kvrl::ssl
