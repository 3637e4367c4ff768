// The client role's private helpers, shared by statem_clnt.cpp (the role
// record: transitions, work steps, dispatch), statem_clnt_hello.cpp
// (ClientHello, ServerHello, HelloRetryRequest), statem_clnt_cert.cpp (the
// server's certificate) and statem_clnt_msgs.cpp (the smaller messages).
#ifndef KOVREL_SSL_STATEM_CLNT_LOCAL_H
#define KOVREL_SSL_STATEM_CLNT_LOCAL_H

#include "statem_local.h"

#include "../ssl_kex.h"
#include "../ssl_session.h"

#include <cstddef>
#include <cstdint>

// The handshake modules the client role calls (framing, versions,
// Finished and the other shared messages, set-up and completion, the
// extension framework).  They are plain references: a weak one would leave
// a program linked against the archive without the module.
int ssl_set_client_hello_version(SSL_CONNECTION *s);
int ssl_choose_client_version(SSL_CONNECTION *s, int version, SSL_RAW_EXTENSION *extensions);
int ssl_version_supported(const SSL_CONNECTION *s, int version, const SSL_PROTOCOL_METHOD **meth);
int ssl_compute_enabled_version_range(SSL_CONNECTION *s, int *min_version, int *max_version, int *real_max);
int tls_construct_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t chainidx);
int tls_collect_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context, SSL_RAW_EXTENSION **res,
                           size_t *len, int init);
int tls_parse_raw_extension(SSL_CONNECTION *s, unsigned int idx, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x,
                            size_t chainidx);
int tls_parse_raw_extensions(SSL_CONNECTION *s, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x, size_t chainidx,
                             int fin);
int tls_validate_no_unknown_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context);
int tls_check_extension_contexts(SSL_CONNECTION *s, unsigned int context, const SSL_RAW_EXTENSION *exts);
int ssl3_init_finished_mac(SSL_CONNECTION *s);
int create_synthetic_message_hash(SSL_CONNECTION *s, const unsigned char *hashval, size_t hashlen,
                                  const unsigned char *hrr, size_t hrrlen);
int ssl_handshake_hash(SSL_CONNECTION *s, unsigned char *out, size_t outlen, size_t *hashlen);
int kvrl_statem_flush(SSL_CONNECTION *s);
int tls_setup_handshake(SSL_CONNECTION *s);
STATEM_WORK_RESULT tls_finish_handshake(SSL_CONNECTION *s, STATEM_WORK_RESULT wst, int clearbufs, int stop);
int tls13_save_handshake_digest_for_pha(SSL_CONNECTION *s);
int tls13_restore_handshake_digest_for_pha(SSL_CONNECTION *s);
STATEM_CONSTRUCT_RESULT tls_construct_finished(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_finished(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_key_update(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_key_update(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_cert_verify(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_cert_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int tls_process_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, EVP_PKEY **peer_rpk);
int ssl_x509_error_to_alert(int type);

namespace kvrl::clnt {

// Server certificate types (RFC 7250).
constexpr uint8_t kCertTypeX509 = 0;
constexpr uint8_t kCertTypeRpk = 2;

// Option bits the client reads.
constexpr uint64_t kOptionGrease = 1ULL << 41;
constexpr uint64_t kOptionNoRenegotiation = 0x40000000ULL;
// Mode bits: the ClientHello carries the time, and the fallback suite.
constexpr uint32_t kModeSendClientHelloTime = 0x20;
constexpr uint32_t kModeSendFallbackScsv = 0x80;

// TLS 1.3 ticket lifetimes are capped at seven days (RFC 8446 section 4.6.1).
constexpr uint32_t kMaxTicketLifetime = 604800;

inline bool is_dtls(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s); }
inline bool is_tls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_tls13(s); }
inline bool is_quic(const SSL_CONNECTION *s) { return (s->tls_state.flags & S3FLAG_QUIC) != 0; }
inline bool middlebox(const SSL_CONNECTION *s) { return (s->options & SSL_OPTION_MIDDLEBOX_COMPAT) != 0; }
// The TLS 1.3 version of the connection's family.
inline int tls13_version_of_family(const SSL_CONNECTION *s) { return is_dtls(s) ? DTLS1_3_VERSION : TLS1_3_VERSION; }
inline int tls12_version_of_family(const SSL_CONNECTION *s) { return is_dtls(s) ? DTLS1_2_VERSION : TLS1_2_VERSION; }

// Tells both record layers the protocol version; 0 when one refuses.
int set_record_version(SSL_CONNECTION *s, int version, bool read, bool write);

// Starts a fresh client session (no session id): the session context's
// timeout, the connection's session id context and version.  0 after a
// fatal error.
int start_new_session(SSL_CONNECTION *s);

// The ServerHello's processor needs the chosen suite's digest early, and
// set_client_ciphersuite needs this check.
bool suite_usable(SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c);

}  // namespace kvrl::clnt

#endif
