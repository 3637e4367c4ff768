// Pre-shared key settings of the server side of TLS 1.2 and older: the
// identity hint a server offers in ServerKeyExchange, the callback that
// finds the key for a client's identity, and what the session recorded.
#include "ssl_local.h"

#include "ssl_cert.h"
#include "ssl_session.h"

#include <kovrel/ssl.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// The psk_identity_hint field holds at most this many bytes (RFC 4279
// section 5.3).
constexpr size_t kMaxHint = 256;

int store_hint(SSL_CERT *c, const char *hint) {
    if (hint != nullptr && std::strlen(hint) > kMaxHint) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DATA_LENGTH_TOO_LONG);
        return 0;
    }
    if (c == nullptr) {
        return 0;
    }
    char *copy = nullptr;
    if (hint != nullptr && (copy = KVRL_STRDUP(hint)) == nullptr) {
        return 0;
    }
    KVRL_FREE(c->psk_identity_hint);
    c->psk_identity_hint = copy;
    return 1;
}

}  // namespace

extern "C" {

int SSL_CTX_use_psk_identity_hint(SSL_CTX *ctx, const char *hint) {
    return ctx != nullptr ? store_hint(ctx->cert, hint) : 0;
}

int SSL_use_psk_identity_hint(SSL *s, const char *hint) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? store_hint(sc->cert, hint) : 0;
}

const char *SSL_get_session_psk_hint(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->psk_identity_hint : nullptr;
}

const char *SSL_get_session_psk_identity(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->psk_identity : nullptr;
}

void SSL_CTX_set_psk_server_callback_fn(SSL_CTX *ctx, SSL_PSK_SERVER_CB cb) {
    if (ctx != nullptr) {
        ctx->psk_server_cb = cb;
    }
}

void SSL_set_psk_server_callback_fn(SSL *s, SSL_PSK_SERVER_CB cb) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc != nullptr) {
        sc->psk_server_cb = cb;
    }
}

}  // extern "C"
