// What the server side of the handshake (statem_srvr*.cpp) shares among its
// files: option bits it tests and small predicates.  The operations of the
// neighbouring modules it calls are those of statem_local.h and, for DTLS,
// statem_dtls.h.
#ifndef KOVREL_SSL_STATEM_SRVR_LOCAL_H
#define KOVREL_SSL_STATEM_SRVR_LOCAL_H

#include "statem_dtls.h"
#include "statem_local.h"

#include <kovrel/rand.h>

#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_choose.h"
#include "../ssl_ciph.h"
#include "../ssl_groups.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "../ssl_sigalgs.h"

namespace kvrl::srvr {

// Option bits of the connection's option word.
constexpr uint64_t opt_ecdsa_client_workaround = 0x40;  // the Safari detection
constexpr uint64_t opt_client_renegotiation = 0x100;
constexpr uint64_t opt_cookie_exchange = 0x2000;
constexpr uint64_t opt_no_ticket = 0x4000;
constexpr uint64_t opt_no_resumption_on_renegotiation = 0x10000;
constexpr uint64_t opt_legacy_renegotiation = 0x40000;
constexpr uint64_t opt_middlebox_compat = 0x100000;
constexpr uint64_t opt_no_anti_replay = 0x1000000;
constexpr uint64_t opt_no_renegotiation = 0x40000000;
constexpr uint64_t opt_no_tx_cert_compression = 0x100000000ULL;

// The context that holds the session cache, the ticket keys and the
// session callbacks: the session context when one is set.
inline SSL_CTX *session_ctx(SSL_CONNECTION *s) { return s->cache_context != nullptr ? s->cache_context : s->base.ctx; }
inline const SSL_CTX *session_ctx(const SSL_CONNECTION *s) {
    return s->cache_context != nullptr ? s->cache_context : s->base.ctx;
}

// The application-visible object handed to callbacks.
inline SSL *app_ssl(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

// DTLS, and the version-1.3 rules, of the connection's current method.
inline bool dtls(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s); }
inline bool tls13(const SSL_CONNECTION *s) { return kvrl_statem_is_tls13(s); }
inline bool under_quic(const SSL_CONNECTION *s) { return (s->tls_state.state_flags & S3FLAG_QUIC) != 0; }

// The negotiated suite's kinds (0 when none is chosen yet).
inline uint32_t suite_kx(const SSL_CONNECTION *s) {
    return s->tls_state.new_suite != nullptr ? s->tls_state.new_suite->kx_bits : 0;
}
inline uint32_t suite_auth(const SSL_CONNECTION *s) {
    return s->tls_state.new_suite != nullptr ? s->tls_state.new_suite->auth_bits : 0;
}

// Whether the server sends a ServerKeyExchange for the negotiated suite.
bool send_server_key_exchange(const SSL_CONNECTION *s);

// The ticket predicate after the client Finished (TLS 1.3).
bool tickets_wanted_after_finished(const SSL_CONNECTION *s);

// Split a ClientHello body into the record (every length checked, nothing
// decided), in two parts around the DTLS cookie: 0 when well formed, else
// the decode_error reason (nothing is raised).  The record's readers point
// into the body.
int parse_client_hello_head(SSL_CONNECTION *s, PacketReader &body, SSL_CLIENT_HELLO_RECORD *out);
int parse_client_hello_tail(PacketReader &body, SSL_CLIENT_HELLO_RECORD *out);

}  // namespace kvrl::srvr

#endif  // KOVREL_SSL_STATEM_SRVR_LOCAL_H
