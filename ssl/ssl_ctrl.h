// The numbered control commands of contexts and connections: the common
// layer's own (ssl_ctrl.cpp) and the TLS methods' (s3_ctrl.cpp).
#ifndef KOVREL_SSL_CTRL_H
#define KOVREL_SSL_CTRL_H

#include "ssl_local.h"

namespace kvrl::ssl {

// The TLS methods' control operations.
long ssl3_ctrl(SSL *s, int cmd, long larg, void *parg);
long ssl3_ctx_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg);
long ssl3_set_connection_callback(SSL *s, int cmd, SSL_GENERIC_CB fp);
long ssl3_set_context_callback(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp);

}  // namespace kvrl::ssl

// The control call with the bypass flag: with it set, a QUIC object's
// unlisted commands reach its TLS connection's method rather than the QUIC
// control.
extern "C" uint32_t kvrl_ssl_control_internal(SSL *s, uint32_t cmd, uint32_t larg, void *parg, int bypass);

// The certificate types of a server's TLS 1.0-1.2 CertificateRequest: the
// configured list (command 104) as it stands, else single bytes for the
// kinds the connection's signature algorithms and negotiated suite allow
// (GOST kinds for GOST suites, then RSA 1, DSS 2 and, above SSL 3.0,
// ECDSA 64).  1, or 0 when the writer refuses a byte.
int ssl3_write_certificate_types(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);

#endif
