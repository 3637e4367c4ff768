// The external QUIC stack's calls: a plain TLS connection takes the
// application's six callbacks and runs its handshake through the QUIC-TLS
// glue, whose callbacks are the adapters below.
#include "quic_tls_api.h"

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/ssl.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "quic_tls.h"
#include "ssl_local.h"

#include <cstring>

using kvrl::ssl::connection_of;

namespace {

template <class Fn>
void take_if_empty(Fn &slot, void (*fn)(void)) {
    if (slot == nullptr) {
        slot = reinterpret_cast<Fn>(fn);
    }
}

// Stores the table's callbacks in the connection's slots that are still
// empty: the first entry of an identifier counts, and callbacks stored by
// an earlier call stay.  Refuses while any slot is empty; what was found
// stays stored for a later table to complete.
bool tls_callbacks_from_dispatch(const KVRL_DISPATCH *table, SSL_QUIC_TLS &out) {
    for (const KVRL_DISPATCH *d = table; d != nullptr && d->function_id != 0; ++d) {
        if (d->function == nullptr) {
            continue;
        }
        switch (d->function_id) {
        case KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND:
            take_if_empty(out.crypto_send, d->function);
            break;
        case KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RECV_RCD:
            take_if_empty(out.crypto_recv_rcd, d->function);
            break;
        case KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RELEASE_RCD:
            take_if_empty(out.crypto_release_rcd, d->function);
            break;
        case KVRL_FUNC_SSL_QUIC_TLS_YIELD_SECRET:
            take_if_empty(out.yield_secret, d->function);
            break;
        case KVRL_FUNC_SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS:
            take_if_empty(out.got_transport_params, d->function);
            break;
        case KVRL_FUNC_SSL_QUIC_TLS_ALERT:
            take_if_empty(out.alert, d->function);
            break;
        default:
            break;  // not ours
        }
    }
    if (out.crypto_send == nullptr || out.crypto_recv_rcd == nullptr || out.crypto_release_rcd == nullptr ||
        out.yield_secret == nullptr || out.got_transport_params == nullptr || out.alert == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_MISSING_QUIC_TLS_FUNCTIONS);
        return false;
    }
    return true;
}

// The adapters: the glue hands each the object the application gave; the
// stored callback runs through the callback bridge with that object first
// and the application's argument last.  An object that has lost its TLS
// connection or its callbacks refuses, which fails the handshake.
SSL_QUIC_TLS *link_of(void *arg) {
    SSL_CONNECTION *sc = connection_of(static_cast<SSL *>(arg));
    return sc != nullptr ? sc->quic_tls : nullptr;
}

int quic_tls_api_crypto_send(const unsigned char *buf, size_t buf_len, size_t *consumed, void *arg) {
    SSL_QUIC_TLS *l = link_of(arg);
    *consumed = 0;
    if (l == nullptr || l->crypto_send == nullptr) {
        return 0;
    }
    return kvrl::call_app(l->crypto_send, static_cast<SSL *>(arg), buf, buf_len, consumed, l->arg);
}

int quic_tls_api_crypto_recv_rcd(const unsigned char **buf, size_t *bytes_read, void *arg) {
    SSL_QUIC_TLS *l = link_of(arg);
    *buf = nullptr;
    *bytes_read = 0;
    if (l == nullptr || l->crypto_recv_rcd == nullptr) {
        return 0;
    }
    const int ok = kvrl::call_app(l->crypto_recv_rcd, static_cast<SSL *>(arg), buf, bytes_read, l->arg);
    // Bytes announced without a place to read them from would be read at
    // address zero.
    return ok != 0 && (*buf != nullptr || *bytes_read == 0) ? 1 : 0;
}

int quic_tls_api_crypto_release_rcd(size_t bytes_read, void *arg) {
    SSL_QUIC_TLS *l = link_of(arg);
    if (l == nullptr || l->crypto_release_rcd == nullptr) {
        return 0;
    }
    return kvrl::call_app(l->crypto_release_rcd, static_cast<SSL *>(arg), bytes_read, l->arg);
}

// The suite and digest are the channel's business; the application learns
// the suite from the connection.  The secret is handed over where the TLS
// side keeps it, never copied here.
int quic_tls_api_yield_secret(uint32_t level, int direction, uint32_t, EVP_MD *md, const unsigned char *secret,
                              size_t secret_len, void *arg) {
    SSL_QUIC_TLS *l = link_of(arg);
    if (l == nullptr || l->yield_secret == nullptr) {
        return 0;
    }
    const int ok =
        kvrl::call_app(l->yield_secret, static_cast<SSL *>(arg), level, direction, secret, secret_len, l->arg);
    if (ok != 0) {
        EVP_MD_free(md);  // the reference became ours (none for this user)
    }
    return ok;
}

int quic_tls_api_got_transport_params(const unsigned char *params, size_t params_len, void *arg) {
    SSL_QUIC_TLS *l = link_of(arg);
    if (l == nullptr || l->got_transport_params == nullptr) {
        return 0;
    }
    return kvrl::call_app(l->got_transport_params, static_cast<SSL *>(arg), params, params_len, l->arg);
}

int quic_tls_api_alert(void *arg, unsigned char alert_code) {
    SSL_QUIC_TLS *l = link_of(arg);
    if (l == nullptr || l->alert == nullptr) {
        return 0;
    }
    return kvrl::call_app(l->alert, static_cast<SSL *>(arg), alert_code, l->arg);
}

void drop_transport_params(SSL_QUIC_TLS *l) {
    KVRL_FREE(l->local_transport_params);
    l->local_transport_params = nullptr;
    l->local_transport_params_len = 0;
}

// The glue of a connection set up by SSL_set_quic_tls_cbs, or null.
QUIC_TLS *glue_of(SSL_CONNECTION *sc) {
    return sc != nullptr && sc->quic_tls != nullptr ? sc->quic_tls->qtls : nullptr;
}

}  // namespace

void quic_tls_release(SSL_QUIC_TLS *link) {
    if (link == nullptr) {
        return;
    }
    kvrl_quic_tls_free(link->qtls);
    drop_transport_params(link);
    KVRL_FREE(link);
}

bool quic_tls_in_use(const SSL_QUIC_TLS *link) { return link != nullptr && link->qtls != nullptr; }

void quic_tls_reset(SSL_QUIC_TLS *link) {
    if (link != nullptr) {
        kvrl_quic_tls_clear(link->qtls);
    }
}

extern "C" {

int SSL_set_quic_tls_cbs(SSL *s, const KVRL_DISPATCH *qtdis, void *arg) {
    if (SSL_is_plain_tls(s) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    SSL_CONNECTION *sc = connection_of(s);
    // Once the handshake has begun its record-layer instances keep the glue
    // they were made with: replacing it under them would leave them with a
    // freed one.  Before that a new glue's set-up makes new instances.
    if (glue_of(sc) != nullptr && sc->handshake_machine.hand_state != HS_BEFORE) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    SSL_QUIC_TLS *l = sc->quic_tls;
    if (l == nullptr) {
        l = static_cast<SSL_QUIC_TLS *>(KVRL_ZALLOC(sizeof(SSL_QUIC_TLS)));
        if (l == nullptr) {
            return 0;
        }
        sc->quic_tls = l;
    }
    if (!tls_callbacks_from_dispatch(qtdis, *l)) {
        return 0;
    }
    l->arg = arg;

    QUIC_TLS_ARGS a{};
    a.s = s;
    a.crypto_send_cb = quic_tls_api_crypto_send;
    a.crypto_send_cb_arg = s;
    a.crypto_recv_rcd_cb = quic_tls_api_crypto_recv_rcd;
    a.crypto_recv_rcd_cb_arg = s;
    a.crypto_release_rcd_cb = quic_tls_api_crypto_release_rcd;
    a.crypto_release_rcd_cb_arg = s;
    a.yield_secret_cb = quic_tls_api_yield_secret;
    a.yield_secret_cb_arg = s;
    a.got_transport_params_cb = quic_tls_api_got_transport_params;
    a.got_transport_params_cb_arg = s;
    a.alert_cb = quic_tls_api_alert;
    a.alert_cb_arg = s;
    a.is_server = sc->server != 0 ? 1 : 0;
    a.is_internal = 0;
    // The glue in place stays until its successor has taken over: the
    // connection's record-layer method and transport-parameters extension
    // point at it, and its adapters serve the callbacks just stored as
    // well as they would a new glue's.
    QUIC_TLS *fresh = kvrl_quic_tls_new(&a);
    if (fresh == nullptr) {
        return 0;
    }
    QUIC_TLS *const old = l->qtls;
    if (kvrl_quic_tls_configure(fresh) == 0) {
        // Set-up refuses before it points the connection at the new glue
        // unless this is the first call, which has no older one.
        if (old != nullptr) {
            kvrl_quic_tls_free(fresh);
        } else {
            l->qtls = fresh;
        }
        return 0;
    }
    l->qtls = fresh;
    kvrl_quic_tls_free(old);
    drop_transport_params(l);  // they were the old glue's
    return 1;
}

int SSL_set_quic_tls_transport_params(SSL *s, const unsigned char *params, size_t params_len) {
    SSL_CONNECTION *sc = connection_of(s);
    QUIC_TLS *qtls = glue_of(sc);
    if (qtls == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (params == nullptr && params_len != 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The glue borrows the bytes until the hello is built: it gets our
    // copy, and the one it had goes only once it has taken the new one.
    unsigned char *copy = nullptr;
    if (params_len != 0) {
        copy = static_cast<unsigned char *>(KVRL_MALLOC(params_len));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, params, params_len);
    }
    if (kvrl_quic_tls_set_transport_params(qtls, copy, params_len) == 0) {
        KVRL_FREE(copy);
        return 0;
    }
    drop_transport_params(sc->quic_tls);
    sc->quic_tls->local_transport_params = copy;
    sc->quic_tls->local_transport_params_len = params_len;
    return 1;
}

int SSL_set_quic_tls_early_data_enabled(SSL *s, int enabled) {
    QUIC_TLS *qtls = SSL_is_plain_tls(s) != 0 ? glue_of(connection_of(s)) : nullptr;
    if (qtls == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return kvrl_quic_tls_set_early_data_enabled(qtls, enabled);
}

}  // extern "C"
