// The kinds of connection-like objects and the protocol family tests.
#include "ssl_local.h"

#include "quic/quic_obj_local.h"

namespace kvrl::ssl {

SSL_CONNECTION *connection_of(SSL *s) {
    if (s == nullptr) {
        return nullptr;
    }
    switch (s->type) {
    case kind_connection:
        return reinterpret_cast<SSL_CONNECTION *>(s);
    case kind_quic_connection: {
        // The inner connection that carries the QUIC handshake.
        SSL *tls = kvrl_quic_obj_get0_tls_connection(s);
        return tls != nullptr ? reinterpret_cast<SSL_CONNECTION *>(tls) : nullptr;
    }
    default:
        return nullptr;
    }
}

const SSL_CONNECTION *connection_of(const SSL *s) { return connection_of(const_cast<SSL *>(s)); }

bool is_tls13(const SSL_PROTOCOL_METHOD *m) {
    const int32_t v = m->version;
    if (is_dtls(m)) {
        // DTLS numbers count down; 0x0100 is the pre-standard version.
        return v != DTLS1_BAD_VER && v <= DTLS1_3_VERSION;
    }
    return v >= TLS1_3_VERSION && v != TLS_ANY_VERSION;
}

bool is_quic_method(const SSL_PROTOCOL_METHOD *m) { return quic_method_record(m); }

}  // namespace kvrl::ssl
