// The cipher lists of contexts and connections: setting them from rule
// strings and TLS 1.3 suite-list texts, reading them, and the client's list
// as a server received it.
#include "ssl_cert.h"
#include "ssl_ciph.h"

#include "ssl_ciph_impl.h"
#include "ssl_choose.h"
#include "ssl_local.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

// Each slot is set to null after its release, so a second call cannot give the same reference back
// twice. ssl_load_cipher_implementations also calls this to undo a half-finished load.
void ssl_ctx_release_cipher_implementations(SSL_CTX *ctx) {
    // The context holds the one reference each fetch gave.
    for (const EVP_CIPHER *&c : ctx->cipher_impls) {
        ssl_release_fetched_cipher(c);
        c = nullptr;
    }
    for (const EVP_MD *&m : ctx->digest_impls) {
        ssl_release_fetched_md(m);
        m = nullptr;
    }
}

// A compile that succeeds but leaves no suite counts as a failure here, which is why the list is
// counted as well as the result tested.
int ssl_ctx_compile_default_cipher_list(SSL_CTX *ctx) {
    return ssl_compile_cipher_list(ctx, ctx->tls13_suite_list, &ctx->cipher_list, &ctx->cipher_list_sorted,
                                   SSL_default_cipher_rules(), kvrl::ssl::own_cert(ctx)) != nullptr &&
                   KOVREL_sk_count(ctx->cipher_list) > 0
               ? 1
               : 0;
}

// The connection's own list wins over its context's. The result is borrowed from whichever object
// holds it, so a caller that wants to change it must copy it first, as SSL_set_tls13_suite_list
// does.
KOVREL_SK *ssl_get_cipher_list_stack(const SSL *s) {
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr) {
        return nullptr;
    }
    if (sc->cipher_list != nullptr) {
        return sc->cipher_list;
    }
    return s->ctx != nullptr ? s->ctx->cipher_list : nullptr;
}

// The same fallback as ssl_get_cipher_list_stack, but for the sorted list. Each getter tests only
// its own field, so code that replaces one list of a connection has to keep the other in step.
KOVREL_SK *ssl_get_cipher_list_by_id(SSL_CONNECTION *s) {
    if (s == nullptr) {
        return nullptr;
    }
    if (s->cipher_list_sorted != nullptr) {
        return s->cipher_list_sorted;
    }
    return s->base.ctx != nullptr ? s->base.ctx->cipher_list_sorted : nullptr;
}

extern "C" {

int SSL_CTX_set_cipher_list(SSL_CTX *ctx, const char *rules) {
    if (ctx == nullptr || rules == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The stored TLS 1.3 suites go in beside the rules, because the rebuilt list has to hold both
    // kinds.
    return ssl_set_cipher_list_checked(ctx, kvrl::ssl::is_dtls(ctx->method) ? 1 : 0, ctx->tls13_suite_list,
                                       &ctx->cipher_list, &ctx->cipher_list_sorted, rules, kvrl::ssl::own_cert(ctx));
}

int SSL_set_cipher_list(SSL *s, const char *rules) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    // Unlike the context's setter, this one returns 0 for null arguments without raising an error.
    if (sc == nullptr || rules == nullptr) {
        return 0;
    }
    return ssl_set_cipher_list_checked(s->ctx, kvrl::ssl::is_dtls(s->method) ? 1 : 0, sc->tls13_suite_list,
                                       &sc->cipher_list, &sc->cipher_list_sorted, rules, kvrl::ssl::own_cert(sc));
}

int SSL_CTX_set_tls13_suite_list(SSL_CTX *ctx, const char *text) {
    if (ctx == nullptr) {
        return 0;
    }
    const int ok = set_ciphersuites(&ctx->tls13_suite_list, text);
    // A list compiled earlier was built with the old TLS 1.3 suites and must be merged again. With
    // no list yet, the new suites wait in tls13_suite_list until one is compiled from it, and the
    // answer is still 1.
    if (ok == 1 && ctx->cipher_list != nullptr) {
        return ssl_merge_tls13_suites(ctx, &ctx->cipher_list, &ctx->cipher_list_sorted, ctx->tls13_suite_list);
    }
    return ok;
}

int SSL_set_tls13_suite_list(SSL *s, const char *text) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    const int ok = set_ciphersuites(&sc->tls13_suite_list, text);
    // The connection gets its own copy of the list in force before the merge. Merging into the
    // context's list instead would change the suites of every connection that falls back to it.
    if (sc->cipher_list == nullptr) {
        const KOVREL_SK *in_force = ssl_get_cipher_list_stack(s);
        if (in_force != nullptr) {
            sc->cipher_list = KOVREL_sk_copy(in_force);
        }
    }
    if (ok == 1 && sc->cipher_list != nullptr) {
        return ssl_merge_tls13_suites(s->ctx, &sc->cipher_list, &sc->cipher_list_sorted, sc->tls13_suite_list);
    }
    // Reached when the text was refused, and also when it was accepted but there is no list to
    // merge into. The context's setter answers 1 in that second case.
    return 0;
}

KOVREL_SK *SSL_CTX_get_cipher_stack(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->cipher_list : nullptr; }

KOVREL_SK *SSL_get_client_cipher_stack(const SSL *s) {
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    // The list is borrowed from the connection. A client gets null, since the peer's list has
    // meaning only on the side that received a ClientHello.
    return sc != nullptr && sc->server != 0 ? sc->peer_ciphers : nullptr;
}

const char *SSL_get_cipher_name_at(const SSL *s, int n) {
    const KOVREL_SK *sk = ssl_get_cipher_list_stack(s);
    // An index outside the list gives null and not an error, so a caller can count up from 0 until
    // null comes back.
    const SSL_CIPHER_SUITE *c = sk != nullptr && n >= 0 && n < KOVREL_sk_count(sk) ? ssl_suite_at(sk, n) : nullptr;
    return c != nullptr ? c->name : nullptr;
}

char *SSL_get_shared_cipher_text(const SSL *s, char *buf, int size) {
    // Any object but a server connection gets null, with the buffer (when
    // there is room) emptied first.
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr) {
        return ssl_shared_cipher_text(false, nullptr, nullptr, buf, size);
    }
    return ssl_shared_cipher_text(sc->server != 0, sc->peer_ciphers, ssl_get_cipher_list_stack(s), buf, size);
}

KOVREL_SK *SSL_get1_usable_ciphers(SSL *s) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    // The client's limits are computed before the loop asks about single suites, the same order as
    // in ssl_cipher_list_to_bytes.
    if (sc == nullptr || kvrl::ssl::ssl_compute_client_disabled(sc) == 0) {
        return nullptr;
    }
    const KOVREL_SK *list = ssl_get_cipher_list_stack(s);
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> usable;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
        if (kvrl::ssl::ssl_cipher_is_disabled(sc, c, kvrl::ssl::secop_cipher_supported) != 0) {
            continue;
        }
        // The list is created at the first usable suite, so a connection with none gets null and
        // not an empty list. Null therefore means either no usable suite or a failure.
        if (usable == nullptr) {
            usable.reset(KOVREL_sk_create());
        }
        // On a failed append the owner frees the partial list, so the caller never sees a
        // truncated one. On success the caller owns the list and must release it.
        if (usable == nullptr || KOVREL_sk_append(usable.get(), c) <= 0) {
            return nullptr;
        }
    }
    return usable.release();
}

int SSL_parse_cipher_bytes(SSL *s, const unsigned char *bytes, size_t len, int old_format, KOVREL_SK **suites,
                           KOVREL_SK **scsvs) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    // A null pointer with length 0 passes this test, but the parser then refuses the empty list,
    // so the answer is still 0.
    if (sc == nullptr || old_format != 0 || (bytes == nullptr && len != 0)) {
        return 0;
    }
    KVRL_PKT_READER reader{bytes, bytes, len};
    // The final 0 makes refusals non-fatal: the error is raised, but the connection's handshake
    // state is left alone.
    return kvrl_bytes_to_cipher_list(sc, &reader, suites, scsvs, 0);
}

const SSL_CIPHER_SUITE *ssl_method_cipher_by_bytes(const SSL *s, const unsigned char *code) {
    return s != nullptr && code != nullptr ? s->method->cipher_by_bytes(code) : nullptr;
}

}  // extern "C"

// A suite whose valid field is 0 is returned only when accept_invalid is set. The list parser sets
// it so that it can collect signalling suites separately. Here s and code must not be null, unlike
// in ssl_method_cipher_by_bytes.
const SSL_CIPHER_SUITE *ssl_lookup_cipher_by_bytes(const SSL *s, const uint8_t code[2], int accept_invalid) {
    const SSL_CIPHER_SUITE *c = s->method->cipher_by_bytes(code);
    return c != nullptr && (accept_invalid != 0 || c->valid != 0) ? c : nullptr;
}
