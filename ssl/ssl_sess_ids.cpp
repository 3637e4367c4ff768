// What becomes of a session when a handshake ends (the cache and the
// new-session callback), and the calls around session ids: the id context,
// the id generator, the test for a cached id, and copying one connection's
// session state into another.
#include "ssl_session.h"

#include "ssl_cert.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::ssl::connection_of;
using kvrl::ssl::session_context;

// Every 256th completed handshake of a side sweeps the expired sessions out
// of the cache.
constexpr int32_t kPurgeInterval = 0xFF;

int32_t read_counter(int32_t &counter) { return std::atomic_ref<int32_t>(counter).load(std::memory_order_relaxed); }

// Whether the cache itself should keep the session, or only the
// application (through the new-session callback) should.  TLS 1.3 tickets
// carry their session, so a server keeps them only where it must see them
// again: for anti-replay of early data, to report removals, or because it
// issues stateful tickets.
bool store_internally(const SSL_CONNECTION *s, const SSL_CTX *sctx) {
    return !kvrl::ssl::is_tls13(s) || s->server == 0 ||
           (s->max_early_data > 0 && (s->options & SSL_OPTION_NO_ANTI_REPLAY) == 0) ||
           sctx->remove_session_cb != nullptr || (s->options & SSL_OPTION_NO_TICKET) != 0;
}

int set_id_context(unsigned char (&dst)[32], size_t &dst_len, const unsigned char *ctx, unsigned int len) {
    if (len > sizeof dst) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_SSL_SESSION_ID_CONTEXT_TOO_LONG);
        return 0;
    }
    if (len > 0) {
        std::memmove(dst, ctx, len);
    }
    dst_len = len;
    return 1;
}

}  // namespace

void ssl_cache_session_after_handshake(SSL_CONNECTION *s, int side) {
    SSL_SESSION *ss = s->session;
    SSL_CTX *sctx = session_context(s);
    if (ss == nullptr || ss->session_id_length == 0 || kvrl::ssl::session_unresumable(ss)) {
        return;
    }
    // A server that verifies its peers caches nothing it could not tell
    // apart from another application's sessions later.
    if (s->server != 0 && ss->session_id_context_length == 0 && (s->verify_mode & SSL_VERIFY_PEER) != 0) {
        return;
    }
    const uint32_t mode = sctx->session_cache_mode;
    const uint32_t m = static_cast<uint32_t>(side);
    if ((mode & m) != 0 && (s->session_reused == 0 || kvrl::ssl::is_tls13(s))) {
        if ((mode & SSL_SESS_CACHE_NO_INTERNAL_STORE) == 0 && store_internally(s, sctx)) {
            (void)SSL_CTX_cache_session(sctx, ss);
        }
        if (sctx->new_session_cb != nullptr && SSL_SESSION_add_ref(ss) != 0) {
            // The callback keeps the reference when it answers non-zero.
            if (kvrl::call_app(sctx->new_session_cb, s->user_object != nullptr ? s->user_object : &s->base, ss) == 0) {
                SSL_SESSION_release(ss);
            }
        }
    }
    if ((mode & SSL_SESS_CACHE_NO_AUTO_CLEAR) == 0 && (mode & m) == m) {
        const int32_t done = (m & SSL_SESS_CACHE_CLIENT) != 0 ? read_counter(sctx->stat_connect_good)
                                                              : read_counter(sctx->stat_accept_good);
        if ((done & kPurgeInterval) == kPurgeInterval) {
            SSL_CTX_purge_sessions(sctx, static_cast<int64_t>(kvrl_time_now() / kvrl::ssl::ns_per_second));
        }
    }
}

extern "C" {

int SSL_CTX_set_session_id_context(SSL_CTX *ctx, const unsigned char *sid_ctx, unsigned int len) {
    return set_id_context(ctx->session_id_context, ctx->session_id_context_length, sid_ctx, len);
}

int SSL_set_session_id_context(SSL *s, const unsigned char *sid_ctx, unsigned int len) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    return set_id_context(sc->session_id_context, sc->session_id_context_length, sid_ctx, len);
}

int SSL_CTX_set_session_id_generator(SSL_CTX *ctx, SSL_SESSION_ID_GENERATOR_CB cb) {
    if (CRYPTO_lock_exclusive(ctx->lock) == 0) {
        return 0;
    }
    ctx->generate_session_id_cb = cb;
    CRYPTO_lock_leave(ctx->lock);
    return 1;
}

int SSL_set_session_id_generator(SSL *s, SSL_SESSION_ID_GENERATOR_CB cb) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || CRYPTO_lock_exclusive(s->lock) == 0) {
        return 0;
    }
    sc->generate_session_id_cb = cb;
    CRYPTO_lock_leave(s->lock);
    return 1;
}

int SSL_session_id_in_cache(const SSL *s, const unsigned char *id, unsigned int len) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || len > kvrl::ssl::max_session_id) {
        return 0;
    }
    SSL_SESSION probe{};
    probe.ssl_version = sc->version;
    probe.session_id_length = len;
    if (len > 0) {
        std::memcpy(probe.session_id, id, len);
    }
    SSL_CTX *sctx = session_context(sc);
    if (sctx->sessions == nullptr || CRYPTO_lock_shared(sctx->lock) == 0) {
        return 0;
    }
    const bool found = KOVREL_lhash_find(sctx->sessions, &probe) != nullptr;
    CRYPTO_lock_leave(sctx->lock);
    return found ? 1 : 0;
}

int SSL_copy_session_id(SSL *dst, const SSL *src) {
    if (dst == nullptr || src == nullptr || dst->type != kvrl::ssl::kind_connection ||
        src->type != kvrl::ssl::kind_connection) {
        return 0;
    }
    SSL_CONNECTION *d = connection_of(dst);
    const SSL_CONNECTION *sc = connection_of(src);
    if (sc->cert == nullptr || d->key_slot_count != sc->cert->key_slot_count) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (SSL_install_session(dst, SSL_get_current_session(src)) == 0) {
        return 0;
    }
    if (dst->method != src->method) {
        dst->method->deinit_connection(dst);
        dst->method = src->method;
        if (dst->method->init_connection(dst) == 0) {
            return 0;
        }
    }
    // Shared: the first change through either connection copies it.
    const SSL_CERT *shared = kvrl::ssl::ssl_cert_share(sc->cert);
    kvrl::ssl::ssl_cert_release(d->cert);
    d->cert = shared;
    d->tls_state.handshake_key_slot = nullptr;
    if (kvrl::ssl::copy_custom_exts(d, sc) == 0) {
        return 0;
    }
    return SSL_set_session_id_context(dst, sc->session_id_context,
                                      static_cast<unsigned int>(sc->session_id_context_length));
}

KOVREL_LHASH_TABLE *SSL_CTX_get_session_table(const SSL_CTX *ctx) { return ctx->sessions; }

}  // extern "C"
