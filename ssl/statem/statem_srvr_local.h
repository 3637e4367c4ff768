// What the server side of the handshake (statem_srvr*.cpp) shares among its
// files: option bits it tests, small predicates, and the operations of
// neighbouring modules it calls.
#ifndef KOVREL_SSL_STATEM_SRVR_LOCAL_H
#define KOVREL_SSL_STATEM_SRVR_LOCAL_H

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
inline SSL *app_ssl(SSL_CONNECTION *s) { return s->user_ssl != nullptr ? s->user_ssl : &s->base; }

// DTLS, and the version-1.3 rules, of the connection's current method.
inline bool dtls(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s); }
inline bool tls13(const SSL_CONNECTION *s) { return kvrl_statem_is_tls13(s); }
inline bool under_quic(const SSL_CONNECTION *s) { return (s->tls_state.flags & S3FLAG_QUIC) != 0; }

// The negotiated suite's kinds (0 when none is chosen yet).
inline uint32_t suite_kx(const SSL_CONNECTION *s) {
    return s->tls_state.chosen_suite != nullptr ? s->tls_state.chosen_suite->kx_bits : 0;
}
inline uint32_t suite_auth(const SSL_CONNECTION *s) {
    return s->tls_state.chosen_suite != nullptr ? s->tls_state.chosen_suite->auth_bits : 0;
}

// Whether the server sends a ServerKeyExchange for the negotiated suite.
bool send_server_key_exchange(const SSL_CONNECTION *s);

// The ticket predicate after the client Finished (TLS 1.3).
bool tickets_wanted_after_finished(const SSL_CONNECTION *s);

// Splits a ClientHello body into the record (every length checked, nothing
// decided); 0 after a fatal decode_error.  The record's readers point into
// the body.
int parse_client_hello_body(SSL_CONNECTION *s, PacketReader body, SSL_CLIENT_HELLO_RECORD *out);
// Frees the connection's current ClientHello record and its extension table.
void free_client_hello(SSL_CONNECTION *s);

}  // namespace kvrl::srvr

// ---- Operations of neighbouring modules ----

// Framing, transcript, set-up and completion.
int tls_setup_handshake(SSL_CONNECTION *s);
STATEM_WORK_RESULT tls_finish_handshake(SSL_CONNECTION *s, STATEM_WORK_RESULT wst, int clearbufs, int stop);
int kvrl_statem_flush(SSL_CONNECTION *s);
int ssl3_init_finished_mac(SSL_CONNECTION *s);
int ssl3_digest_cached_records(SSL_CONNECTION *s, int keep);
int create_synthetic_message_hash(SSL_CONNECTION *s, const unsigned char *hashval, size_t hashlen,
                                  const unsigned char *hrr, size_t hrrlen);
int tls13_restore_handshake_digest_for_pha(SSL_CONNECTION *s);
// Message constructors and processors.
STATEM_CONSTRUCT_RESULT tls_construct_finished(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_finished(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_key_update(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_key_update(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_cert_verify(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_cert_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
size_t construct_key_exchange_tbs(SSL_CONNECTION *s, unsigned char **ptbs, const void *param, size_t paramlen);
int ssl3_output_cert_chain(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk, int for_comp);
int tls_output_rpk(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk);
const KOVREL_SK *get_ca_names(SSL_CONNECTION *s);
int construct_ca_names(SSL_CONNECTION *s, const KOVREL_SK *ca_sk, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT dtls_construct_hello_verify_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
// Versions.
int ssl_compare_versions(const SSL_CONNECTION *s, int a, int b);
int ssl_compute_enabled_version_range(SSL_CONNECTION *s, int *min_version, int *max_version, int *real_max);
int ssl_check_version_downgrade(SSL_CONNECTION *s);
int ssl_choose_server_version(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello, int *dgrd);
// The extension framework.
int tls_collect_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context, SSL_RAW_EXTENSION **res,
                           size_t *len, int init);
int tls_parse_raw_extension(SSL_CONNECTION *s, unsigned int idx, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x,
                            size_t chainidx);
int tls_parse_raw_extensions(SSL_CONNECTION *s, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x, size_t chainidx,
                             int fin);
int tls_construct_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t chainidx);

// DTLS (the handshake side).
void dtls1_purge_sent_messages(SSL_CONNECTION *s);
int dtls13_keyupdate_unacked(const SSL_CONNECTION *s);
int dtls13_own_keyupdate_waiting(const SSL_CONNECTION *s);
void dtls13_mark_keyupdate_waiting(SSL_CONNECTION *s);
int dtls1_has_unacked_messages(const SSL_CONNECTION *s);
int dtls13_begin_handshake_epoch(SSL_CONNECTION *s);
int dtls1_next_message_buffered(SSL_CONNECTION *s);
STATEM_CONSTRUCT_RESULT dtls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT dtls_construct_ack(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT dtls_process_ack(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);

#endif  // KOVREL_SSL_STATEM_SRVR_LOCAL_H
