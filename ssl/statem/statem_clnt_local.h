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
inline bool is_quic(const SSL_CONNECTION *s) { return (s->tls_state.state_flags & S3FLAG_QUIC) != 0; }
inline bool middlebox(const SSL_CONNECTION *s) { return (s->options & SSL_OPTION_MIDDLEBOX_COMPAT) != 0; }
// The TLS 1.3 version of the connection's family.
inline int tls13_version_of_family(const SSL_CONNECTION *s) { return is_dtls(s) ? DTLS1_3_VERSION : TLS1_3_VERSION; }
inline int tls12_version_of_family(const SSL_CONNECTION *s) { return is_dtls(s) ? DTLS1_2_VERSION : TLS1_2_VERSION; }

// Starts a fresh client session (no session id): the session context's
// timeout, the connection's session id context and version.  0 after a
// fatal error.
int start_new_session(SSL_CONNECTION *s);

}  // namespace kvrl::clnt

#endif
