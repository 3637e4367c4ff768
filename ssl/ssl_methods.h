// The protocol method records, their shared connection operations and the
// version tables of version negotiation.
#ifndef KOVREL_SSL_METHODS_H
#define KOVREL_SSL_METHODS_H

#include "ssl_local.h"

// The placeholder of operations a record's role lacks: marks a connection's
// failure as a library error, raises "called a function you should not
// call" and answers 0.
int ssl_undefined_function(SSL *s);
// The same without an object (the version-query slot).
int ssl_undefined_void_function(void);

// The connection operations every TLS and DTLS record carries (object.cpp).
SSL *kvrl_ssl_connection_new(SSL_CTX *ctx);
SSL *kvrl_ssl_connection_new_int(SSL_CTX *ctx, SSL *user_object, const SSL_PROTOCOL_METHOD *method);
void kvrl_ssl_connection_free(SSL *s);
int kvrl_ssl_connection_reset(SSL *s);
int kvrl_ssl_base_init(SSL *s, SSL_CTX *ctx, const SSL_PROTOCOL_METHOD *method, int32_t kind);

namespace kvrl::ssl {

// The positions of the 28 records in their table.
enum Method : unsigned {
    m_tls_generic,
    m_tls13_generic,
    m_tls12_generic,
    m_tls11_generic,
    m_tls10_generic,
    m_tls_server,
    m_tls13_server,
    m_tls12_server,
    m_tls11_server,
    m_tls10_server,
    m_tls_client,
    m_tls13_client,
    m_tls12_client,
    m_tls11_client,
    m_tls10_client,
    m_dtls10_generic,
    m_dtls12_generic,
    m_dtls13_generic,
    m_dtls_generic,
    m_dtls10_server,
    m_dtls12_server,
    m_dtls13_server,
    m_dtls_server,
    m_dtls10_client,
    m_dtls_prestandard_client,
    m_dtls12_client,
    m_dtls13_client,
    m_dtls_client,
    method_count
};

// The getters of the records not exported, in table order.
const SSL_PROTOCOL_METHOD *tls13_generic_method(void);
const SSL_PROTOCOL_METHOD *tls12_generic_method(void);
const SSL_PROTOCOL_METHOD *tls11_generic_method(void);
const SSL_PROTOCOL_METHOD *tls10_generic_method(void);
const SSL_PROTOCOL_METHOD *tls13_server_method(void);
const SSL_PROTOCOL_METHOD *tls12_server_method(void);
const SSL_PROTOCOL_METHOD *tls11_server_method(void);
const SSL_PROTOCOL_METHOD *tls10_server_method(void);
const SSL_PROTOCOL_METHOD *tls13_client_method(void);
const SSL_PROTOCOL_METHOD *tls12_client_method(void);
const SSL_PROTOCOL_METHOD *tls11_client_method(void);
const SSL_PROTOCOL_METHOD *tls10_client_method(void);
const SSL_PROTOCOL_METHOD *dtls10_generic_method(void);
const SSL_PROTOCOL_METHOD *dtls12_generic_method(void);
const SSL_PROTOCOL_METHOD *dtls13_generic_method(void);
const SSL_PROTOCOL_METHOD *dtls10_server_method(void);
const SSL_PROTOCOL_METHOD *dtls12_server_method(void);
const SSL_PROTOCOL_METHOD *dtls13_server_method(void);
const SSL_PROTOCOL_METHOD *dtls10_client_method(void);
const SSL_PROTOCOL_METHOD *dtls_prestandard_client_method(void);
const SSL_PROTOCOL_METHOD *dtls12_client_method(void);
const SSL_PROTOCOL_METHOD *dtls13_client_method(void);

// One row of a version table: a version with the getters of its client and
// server records.  The tables run from the highest version down and end
// with a zero row.
struct VersionRow {
    int32_t version;
    const SSL_PROTOCOL_METHOD *(*client)(void);
    const SSL_PROTOCOL_METHOD *(*server)(void);
};
extern const VersionRow kTlsVersionTable[5];
extern const VersionRow kDtlsVersionTable[5];

// The TLS protocol state of a connection: set up (runs the method's clear
// operation; 1 when it succeeded), cleared before a handshake (1, or 0 when
// the handshake buffering BIO cannot be removed from the write side), and
// released with the connection.  Clear and release take a QUIC connection
// object's inner connection.
int ssl3_connection_state_new(SSL_CONNECTION *sc);
int ssl3_connection_state_clear(SSL *s);
void ssl3_release_handshake_data(SSL *s);
// The keys, peer lists and ALPN buffers the last handshake left on the
// connection, freed.
void release_handshake_data(SSL_CONNECTION *sc);

// Connection operations of the TLS records.
int tls1_connection_init(SSL *s);
int tls1_connection_clear(SSL *s);
void tls1_connection_deinit(SSL *s);
KVRL_TIME_VALUE tls1_default_session_timeout(void);

// Connection operations of the DTLS records.
int dtls1_state_create(SSL *s);
int dtls1_reset_state(SSL *s);
void dtls1_state_free(SSL *s);
// The TLS shutdown, unchanged.
int dtls1_shutdown_connection(SSL *s);
KVRL_TIME_VALUE dtls1_session_lifetime(void);

}  // namespace kvrl::ssl

#endif
