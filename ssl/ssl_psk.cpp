// Pre-shared key and early-data settings of contexts and connections: the
// identity hint, the four PSK callbacks, the early-data filter and the
// early-data limits.
#include "ssl_cert.h"
#include "ssl_session.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// The length is counted by strlen without the terminator and compared with a plain greater-than,
// so a hint of 256 characters is accepted and one of 257 is refused.
constexpr size_t kMaxHint = 256;

// A connection only (tls-only rule).
SSL_CONNECTION *tls_only(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}

// Replaces the stored hint, where a null hint clears it. The length is tested before the
// certificate record, so an overlong hint raises its error even when c is null, while a null
// record fails with no error raised here.
int store_hint(SSL_CERT *c, const char *hint) {
    if (hint != nullptr && std::strlen(hint) > kMaxHint) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DATA_LENGTH_TOO_LONG);
        return 0;
    }
    if (c == nullptr) {
        return 0;
    }
    // The copy is made before the old string is freed. A failed allocation therefore leaves the
    // previous hint in place, and a caller may pass the currently stored hint itself.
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
    return ctx != nullptr ? store_hint(kvrl::ssl::own_cert(ctx), hint) : 0;
}

int SSL_use_psk_identity_hint(SSL *s, const char *hint) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? store_hint(kvrl::ssl::own_cert(sc), hint) : 0;
}

// Reads the hint from the session, not the one store_hint keeps in the certificate record, so a
// hint just set on the connection does not show here. The pointer is the session's own string: the
// caller must not free it or use it after the session is gone.
const char *SSL_get_session_psk_hint(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr && sc->session != nullptr ? sc->session->psk_identity_hint : nullptr;
}

const char *SSL_get_session_psk_identity(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr && sc->session != nullptr ? sc->session->psk_identity : nullptr;
}

// A null cb is stored like any other value and so removes the callback. The same holds for the
// other PSK setters below.
void SSL_CTX_set_psk_client_callback_fn(SSL_CTX *ctx, SSL_PSK_CLIENT_CB cb) {
    if (ctx != nullptr) {
        ctx->psk_client_cb = cb;
    }
}

// This and the other PSK setters on an SSL go through connection_of alone, whereas the early-data
// setters below go through tls_only, which also demands the plain connection type.
void SSL_set_psk_client_callback_fn(SSL *s, SSL_PSK_CLIENT_CB cb) {
    if (SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr) {
        sc->psk_client_cb = cb;
    }
}

void SSL_CTX_set_psk_server_callback_fn(SSL_CTX *ctx, SSL_PSK_SERVER_CB cb) {
    if (ctx != nullptr) {
        ctx->psk_server_cb = cb;
    }
}

void SSL_set_psk_server_callback_fn(SSL *s, SSL_PSK_SERVER_CB cb) {
    if (SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr) {
        sc->psk_server_cb = cb;
    }
}

void SSL_CTX_set_psk_find_session_fn(SSL_CTX *ctx, SSL_PSK_FIND_SESSION_CB cb) {
    if (ctx != nullptr) {
        ctx->psk_find_session_cb = cb;
    }
}

void SSL_set_psk_find_session_fn(SSL *s, SSL_PSK_FIND_SESSION_CB cb) {
    if (SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr) {
        sc->psk_find_session_cb = cb;
    }
}

void SSL_CTX_set_psk_use_session_fn(SSL_CTX *ctx, SSL_PSK_USE_SESSION_CB cb) {
    if (ctx != nullptr) {
        ctx->psk_use_session_cb = cb;
    }
}

void SSL_set_psk_use_session_fn(SSL *s, SSL_PSK_USE_SESSION_CB cb) {
    if (SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr) {
        sc->psk_use_session_cb = cb;
    }
}

// Callback and argument are replaced as a pair, so the argument of an earlier filter never reaches
// a new one. The pointer is stored as given, and the caller must keep what it refers to alive as
// long as the filter can run.
void SSL_CTX_set_early_data_filter(SSL_CTX *ctx, SSL_EARLY_DATA_FILTER_CB cb, void *arg) {
    if (ctx != nullptr) {
        ctx->allow_early_data_cb = cb;
        ctx->allow_early_data_arg = arg;
    }
}

void SSL_set_early_data_filter(SSL *s, SSL_EARLY_DATA_FILTER_CB cb, void *arg) {
    if (SSL_CONNECTION *sc = tls_only(s)) {
        sc->allow_early_data_cb = cb;
        sc->allow_early_data_arg = arg;
    }
}

// The limit is stored without a range check, and 0 is an ordinary value. The return value tells
// whether there was an object to store it in.
int SSL_CTX_set_early_data_limit(SSL_CTX *ctx, uint32_t limit) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->max_early_data = limit;
    return 1;
}

uint32_t SSL_CTX_get_early_data_limit(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->max_early_data : 0; }

int SSL_set_early_data_limit(SSL *s, uint32_t limit) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->max_early_data = limit;
    return 1;
}

// Returns 0 both for a limit of 0 and for a missing connection. It resolves s by connection_of, so
// it can report a value for an object whose type the setter refuses.
uint32_t SSL_get_early_data_limit(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? sc->max_early_data : 0;
}

int SSL_CTX_set_early_data_receive_limit(SSL_CTX *ctx, uint32_t limit) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->recv_max_early_data = limit;
    return 1;
}

uint32_t SSL_CTX_get_early_data_receive_limit(const SSL_CTX *ctx) {
    return ctx != nullptr ? ctx->recv_max_early_data : 0;
}

// This limit is stored apart from max_early_data; setting one does not adjust the other.
int SSL_set_early_data_receive_limit(SSL *s, uint32_t limit) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->recv_max_early_data = limit;
    return 1;
}

uint32_t SSL_get_early_data_receive_limit(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? sc->recv_max_early_data : 0;
}

}  // extern "C"
