// QUIC listeners and domains.  A domain owns an engine and its mutex and
// nothing else; listeners made from it share that engine.  A listener owns
// a port with its network BIOs: incoming connections wait in the port's
// queue as connection objects until the application accepts them, or binds
// the next one to a fresh connection object of its own (SSL_listen_ex);
// the first of the two used fixes the port's mode.  A listener can also
// open client connections that share its port.
#include "quic_obj_local.h"

#include "../d1_listener.h"
#include "../ssl_local.h"
#include "../ssl_methods.h"
#include "quic_channel_local.h"
#include "quic_engine.h"
#include "quic_port.h"
#include "quic_token_store.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/threads.h"

namespace {

// A reactor with a notifier is asked for by thread-assisted domains and by
// blocking multi-threaded ones.
uint64_t reactor_flags_for(uint64_t domain_flags) {
    // Bit 0x4 is enough alone, while 0x2 counts only together with 0x8: 0x4 and 0xA select the
    // notifier, 0x2 or 0x8 alone gives 0.
    const bool notify = (domain_flags & 0x4) != 0 || ((domain_flags & 0x2) != 0 && (domain_flags & 0x8) != 0);
    return notify ? QUIC_REACTOR_FLAG_USE_NOTIFIER : 0;
}

// The engine works under a mutex it is handed, so each caller creates the mutex first and, when
// undoing a failed setup, frees the engine before destroying it. Returns null on failure and
// leaves the error to the caller.
QUIC_ENGINE *make_engine(SSL_CTX *ctx, kvrl::sys::Mutex *mutex, uint64_t domain_flags) {
    QUIC_ENGINE_ARGS ea{};
    ea.libctx = ctx->libctx;
    ea.propq = ctx->propq;
    ea.mutex = mutex;
    ea.reactor_flags = reactor_flags_for(domain_flags);
    return kvrl_quic_engine_create(&ea);
}

// Stores ql as the callback argument that create_qc_from_incoming_conn casts back to a
// QUIC_LISTENER, so the listener must outlive the port. Callers run this before ql->obj is set up,
// and the callback reads the context from there, so no incoming packet may be processed until the
// listener is complete.
QUIC_PORT *make_port(QUIC_ENGINE *eng, QUIC_LISTENER *ql, SSL_CTX *ctx, uint64_t flags) {
    QUIC_PORT_ARGS pa{};
    pa.get_conn_user_ssl = create_qc_from_incoming_conn;
    pa.user_ssl_arg = ql;
    pa.channel_ctx = ctx;
    pa.is_multi_conn = 1;
    // The flag is an opt-out: flags of 0 leave address validation on.
    pa.do_addr_validation = (flags & SSL_LISTENER_FLAG_NO_VALIDATE) != 0 ? 0 : 1;
    return kvrl_quic_engine_create_port(eng, &pa);
}

// The defaults every connection starts with.
void set_conn_defaults(QUIC_CONNECTION *qc, SSL_CTX *ctx) {
    qc->default_stream_mode = 1;
    qc->default_ssl_mode = ctx->mode;
    // Context options outside the mask are dropped here, so they never show up among the
    // connection's defaults.
    qc->default_ssl_options = ctx->options & kQuicConnOptionsMask;
    qc->incoming_stream_policy = 0;
    qc->incoming_stream_aec = 0;
    qc->last_error = 0;
}

// Wait predicate for block_until_pred. The -1 for a stopped port ends the wait; a plain 0 would
// mean "nothing yet" and could keep the caller waiting for a connection that can no longer arrive.
int port_has_incoming(void *arg) {
    QUIC_PORT *port = static_cast<QUIC_PORT *>(arg);
    if (!kvrl_quic_port_is_running(port)) {
        return -1;
    }
    return kvrl_quic_port_have_incoming(port);
}

// Tells whether kvrl_quic_peeloff_conn may throw away the connection's own channel, port, engine
// and mutex. It must be unstarted, with no streams and no network BIOs, and must be its own event
// and port leader with no parent; otherwise those resources could be in use or belong to another
// object.
bool fresh_connection(const QUIC_CONNECTION *qc) {
    const QUIC_OBJ_COMMON &o = qc->obj;
    return !qc->started && !qc->shutting_down && qc->num_xso == 0 && qc->default_xso == nullptr &&
           !qc->default_xso_created && qc->listener == nullptr && qc->port != nullptr &&
           kvrl_quic_port_get_net_rbio(qc->port) == nullptr && kvrl_quic_port_get_net_wbio(qc->port) == nullptr &&
           qc->ch != nullptr && !kvrl_quic_channel_is_active(qc->ch) && !kvrl_quic_channel_is_term_any(qc->ch) &&
           o.parent == nullptr && o.cached_event_leader == &o && o.cached_port_leader == &o;
}

}  // namespace

extern "C" {

SSL *kvrl_quic_new_domain(SSL_CTX *ctx, uint64_t flags) {
    // The context's flags are merged in only if none of the low three bits is given, and higher
    // bits are kept. With context flags of 0x2, a caller's 0x8 becomes 0xA, while a caller's 0x1
    // stays 0x1.
    if ((flags & 0x7) == 0) {
        flags |= ctx->domain_flags;
    }
    uint64_t done = 0;
    if (!kvrl_adjust_domain_flags(flags, &done)) {
        return nullptr;
    }
    auto *qd = static_cast<QUIC_DOMAIN *>(KVRL_ZALLOC(sizeof(QUIC_DOMAIN)));
    if (qd == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    qd->mutex = kvrl_mutex_create();
    if (qd->mutex == nullptr) {
        KVRL_FREE(qd);
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // The adjusted set in done, not the caller's flags, drives both the engine and the flags
    // recorded on the object below, so the two agree.
    qd->engine = make_engine(ctx, qd->mutex, done);
    if (qd->engine == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        kvrl_mutex_destroy(&qd->mutex);
        KVRL_FREE(qd);
        return nullptr;
    }
    if (!kvrl_quic_obj_setup(&qd->obj, ctx, SSL_KIND_QUIC_DOMAIN, nullptr, qd->engine, nullptr)) {
        kvrl_quic_engine_free(qd->engine);
        kvrl_mutex_destroy(&qd->mutex);
        KVRL_FREE(qd);
        return nullptr;
    }
    qd->obj.domain_flags = done;
    return &qd->obj.ssl;
}

// Builds a listener that stands alone, with an engine and mutex of its own and no domain. The
// flags argument reaches only the port; the threading choice comes from the context's
// domain_flags.
SSL *kvrl_quic_new_listener(SSL_CTX *ctx, uint64_t flags) {
    auto *ql = static_cast<QUIC_LISTENER *>(KVRL_ZALLOC(sizeof(QUIC_LISTENER)));
    if (ql == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    ql->mutex = kvrl_mutex_create();
    if (ql->mutex == nullptr) {
        KVRL_FREE(ql);
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    ql->engine = make_engine(ctx, ql->mutex, ctx->domain_flags);
    // The port is created only if the engine exists, so one failure branch covers both cases, and
    // ql->port is null in it.
    if (ql->engine == nullptr || (ql->port = make_port(ql->engine, ql, ctx, flags)) == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        kvrl_quic_engine_free(ql->engine);
        kvrl_mutex_destroy(&ql->mutex);
        KVRL_FREE(ql);
        return nullptr;
    }
    // The port takes incoming connections from creation on, while ql->listening stays 0 until
    // kvrl_quic_start_listening or kvrl_quic_accept_connection sets it.
    kvrl_quic_port_set_allow_incoming(ql->port, 1);
    if (!kvrl_quic_obj_setup(&ql->obj, ctx, SSL_KIND_QUIC_LISTENER, nullptr, ql->engine, ql->port)) {
        // Undone in reverse order of creation: the port lives in the engine, and the engine uses
        // the mutex.
        kvrl_quic_port_free(ql->port);
        kvrl_quic_engine_free(ql->engine);
        kvrl_mutex_destroy(&ql->mutex);
        KVRL_FREE(ql);
        return nullptr;
    }
    return &ql->obj.ssl;
}

SSL *kvrl_quic_new_listener_from(SSL *domain, uint64_t flags) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(domain, &ctx, QCTX_D)) {
        return nullptr;
    }
    QUIC_DOMAIN *qd = ctx.qd;
    // On success the new listener keeps this reference, because it borrows the domain's engine and
    // mutex. Every later failure must give it back.
    if (!SSL_add_ref(&qd->obj.ssl)) {
        return nullptr;
    }
    // Other listeners may share this engine, so the port is added to it under the domain's mutex.
    kvrl_mutex_obtain(qd->mutex);
    SSL_CTX *sctx = qd->obj.ssl.ctx;
    auto *ql = static_cast<QUIC_LISTENER *>(KVRL_ZALLOC(sizeof(QUIC_LISTENER)));
    if (ql == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
    } else if ((ql->port = make_port(qd->engine, ql, sctx, flags)) == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
    } else {
        ql->domain = qd;
        ql->engine = qd->engine;
        ql->mutex = qd->mutex;
        kvrl_quic_port_set_allow_incoming(ql->port, 1);
        // The domain is passed as parent and the engine as null, unlike in kvrl_quic_new_listener,
        // because this listener does not own the engine it uses.
        if (kvrl_quic_obj_setup(&ql->obj, sctx, SSL_KIND_QUIC_LISTENER, &qd->obj, nullptr, ql->port)) {
            kvrl_mutex_release(qd->mutex);
            return &ql->obj.ssl;
        }
    }
    // Only the port and the listener are freed here; the engine and the mutex belong to the
    // domain.
    if (ql != nullptr) {
        kvrl_quic_port_free(ql->port);
        KVRL_FREE(ql);
    }
    // Unlock before dropping the reference: if it were the last one, the domain would go away
    // together with this mutex.
    kvrl_mutex_release(qd->mutex);
    SSL_release(&qd->obj.ssl);
    return nullptr;
}

// Creates a client connection on the listener's port. On success it holds a reference to the
// listener, whose port, engine and mutex it borrows. Nonzero flags give null with no error raised
// here.
SSL *kvrl_quic_new_from_listener(SSL *listener, uint64_t flags) {
    if (flags != 0) {
        return nullptr;
    }
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(listener, &ctx, QCTX_L)) {
        return nullptr;
    }
    QUIC_LISTENER *ql = ctx.ql;
    if (!SSL_add_ref(&ql->obj.ssl)) {
        return nullptr;
    }
    kvrl_mutex_obtain(ql->mutex);
    SSL_CTX *sctx = ql->obj.ssl.ctx;
    // Declared as null ahead of the first goto, since C++ forbids jumping over an initialised
    // variable and the fail path tests it.
    QUIC_CONNECTION *qc = nullptr;
    // The token store is created on first use and kept in the context, so later connections from
    // the same context reuse it, and it stays even if a step below fails.
    if (sctx->token_store == nullptr && (sctx->token_store = kvrl_quic_token_store_new()) == nullptr) {
        goto fail;
    }
    qc = static_cast<QUIC_CONNECTION *>(KVRL_ZALLOC(sizeof(QUIC_CONNECTION)));
    if (qc == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        goto fail;
    }
    qc->port = ql->port;
    qc->engine = ql->engine;
    qc->mutex = ql->mutex;
    qc->listener = ql;
    qc->tls = kvrl_ssl_connection_new_int(sctx, &qc->obj.ssl, TLS_generic_method());
    if (qc->tls == nullptr || kvrl::ssl::connection_of(qc->tls) == nullptr ||
        qc->tls->type != kvrl::ssl::kind_connection) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        goto fail;
    }
    // A client connection of a listener gets only the QUIC flags: its
    // options and post-handshake authentication stay as the context has
    // them.
    kvrl::ssl::connection_of(qc->tls)->tls_state.state_flags |= kQuicInnerTlsFlags;
    // The channel is built around the inner TLS object, so that object has to exist and carry its
    // QUIC flags by now.
    qc->ch = kvrl_quic_port_create_outgoing(qc->port, qc->tls);
    if (qc->ch == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        goto fail;
    }
    qc->msg_cb_arg = sctx->msg_cb_arg;
    qc_set_msg_callback(qc, sctx->msg_cb);
    if (!kvrl_quic_obj_setup(&qc->obj, sctx, SSL_KIND_QUIC_CONNECTION, &ql->obj, nullptr, nullptr)) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        goto fail;
    }
    set_conn_defaults(qc, sctx);
    // Runs after set_conn_defaults, which resets the incoming stream policy fields, and after the
    // channel exists.
    qc_update_reject_policy(qc);
    kvrl_mutex_release(ql->mutex);
    return &qc->obj.ssl;

fail:
    // qc is still null if the token store or the allocation failed.
    if (qc != nullptr) {
        qc_cleanup(qc, 0);
        KVRL_FREE(qc);
    }
    // The mutex is the listener's, so it is released before the reference that keeps the listener
    // alive.
    kvrl_mutex_release(ql->mutex);
    SSL_release(&ql->obj.ssl);
    return nullptr;
}

int kvrl_quic_start_listening(SSL *listener) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(listener, &ctx, QCTX_L | QCTX_LOCK | QCTX_IO)) {
        return 0;
    }
    QUIC_LISTENER *ql = ctx.ql;
    // A repeated call changes nothing and still returns 1. Starting does not choose between the
    // two accept styles; the port's mode stays open.
    if (!ql->listening) {
        kvrl_quic_port_set_allow_incoming(ql->port, 1);
        ql->listening = 1;
    }
    quic_unlock(&ctx);
    return 1;
}

SSL *kvrl_quic_accept_connection(SSL *listener, uint64_t flags) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(listener, &ctx, QCTX_L | QCTX_LOCK | QCTX_IO)) {
        return nullptr;
    }
    QUIC_LISTENER *ql = ctx.ql;
    QUIC_PORT *port = ql->port;
    SSL *out = nullptr;
    QUIC_CHANNEL *ch = nullptr;
    // Accepting starts the listener implicitly, so a prior kvrl_quic_start_listening call is
    // optional.
    if (!ql->listening) {
        kvrl_quic_port_set_allow_incoming(port, 1);
        ql->listening = 1;
    }
    // Mode 1 stands for accepting from the queue and -1, used in kvrl_quic_peeloff_conn, for
    // SSL_listen_ex. The call fails if the port is already fixed to the other one.
    if (!kvrl_quic_port_set_incoming_mode(port, 1)) {
        QUIC_RAISE_TEXT(&ctx, __func__, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, "This listener is using SSL_listen_ex");
        goto out;
    }
    // Popped before any check that the port is running, so connections queued before the port
    // stopped can still be accepted.
    ch = kvrl_quic_port_pop_incoming(port);
    if (ch == nullptr && kvrl_quic_port_is_running(port)) {
        // Either the flag or a non-blocking listener avoids the wait; such a call gets a chance to
        // process events and then looks at the queue again.
        if ((flags & SSL_ACCEPT_FLAG_NO_BLOCK) != 0 || !qctx_blocking(&ctx)) {
            qctx_maybe_autotick(&ctx);
        } else if (block_until_pred(&ctx, port_has_incoming, port, 0) <= 0) {
            goto out;
        }
        // Processing events or waiting may itself have stopped the port, so its state is read
        // again.
        if (!kvrl_quic_port_is_running(port)) {
            goto out;
        }
        ch = kvrl_quic_port_pop_incoming(port);
    }
    // Last attempt for both paths: one explicit reactor tick, whatever qctx_maybe_autotick did,
    // then a final pop. If the queue is still empty the result is null with no error raised here.
    if (ch == nullptr) {
        if (!kvrl_quic_port_is_running(port)) {
            goto out;
        }
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ql->engine), 0);
        ch = kvrl_quic_port_pop_incoming(port);
        if (ch == nullptr) {
            goto out;
        }
    }
    {
        // The queue holds channels, not connections. The application's object is reached from the
        // channel through its inner TLS connection and that connection's user_object.
        SSL *tls = kvrl_quic_channel_get0_tls(ch);
        SSL_CONNECTION *sc = tls != nullptr ? kvrl::ssl::connection_of(tls) : nullptr;
        SSL *user = sc != nullptr ? sc->user_object : nullptr;
        if (user == nullptr || user->type != SSL_KIND_QUIC_CONNECTION) {
            goto out;
        }
        // The cast relies on the SSL being at the very start of QUIC_CONNECTION, so obj must
        // remain its first member and ssl the first member of obj.
        QUIC_CONNECTION *qc = reinterpret_cast<QUIC_CONNECTION *>(user);
        // An accepted connection needs its own reference to the listener behind qc->listener. If
        // that fails, the connection has already left the queue and nobody else would get it, so
        // it is released.
        if (!SSL_add_ref(&ql->obj.ssl)) {
            SSL_release(user);
            goto out;
        }
        qc->listener = ql;
        qc->accept_pending = 0;
        out = user;
    }
out:
    quic_unlock(&ctx);
    return out;
}

// A result of 0 means either an empty queue or an object that is not a listener. The count can
// change as soon as the lock is released.
size_t kvrl_quic_accept_connection_queue_length(SSL *listener) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(listener, &ctx, QCTX_L | QCTX_LOCK)) {
        return 0;
    }
    const size_t n = kvrl_quic_port_get_num_incoming_channels(ctx.ql->port);
    quic_unlock(&ctx);
    return n;
}

// Binds the next waiting connection to conn. Returns 1 when bound, 0 when none is waiting and -1
// on error; it does not wait for one to arrive. Steps that can fail come first, and conn is
// changed only after all of them succeeded.
int kvrl_quic_peeloff_conn(SSL *listener, SSL *conn) {
    QUIC_OP_CONTEXT lctx;
    QUIC_OP_CONTEXT cctx;
    if (!expect_quic_as(listener, &lctx, QCTX_L) || !expect_quic_as(conn, &cctx, QCTX_C)) {
        return -1;
    }
    QUIC_LISTENER *ql = lctx.ql;
    QUIC_CONNECTION *qc = cctx.qc;
    if (!fresh_connection(qc)) {
        QUIC_RAISE_TEXT(nullptr, __func__, ERR_R_PASSED_INVALID_ARGUMENT,
                        "SSL_listen_ex requires a fresh connection created by SSL_new()");
        return -1;
    }
    // Only the listener's mutex is taken. The connection's own mutex is destroyed further down and
    // replaced by this one.
    kvrl_mutex_obtain(ql->mutex);
    lctx.in_io = 1;
    int ret = -1;
    QUIC_PORT *port = ql->port;
    SSL_CTX *sctx = ql->obj.ssl.ctx;
    QUIC_CHANNEL *ch = nullptr;
    SSL *tls = nullptr;
    // The mode is fixed before the queue is looked at, so even a call that returns 0 rules out
    // SSL_accept_connection on this listener from then on.
    if (!kvrl_quic_port_set_incoming_mode(port, -1)) {
        QUIC_RAISE_TEXT(&lctx, __func__, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED,
                        "This listener is using SSL_accept_connection");
        goto out;
    }
    // Peeked, not popped: if a later step fails, the channel is still in the queue for the next
    // call.
    ch = kvrl_quic_port_peek_incoming(port);
    if (ch == nullptr) {
        ret = 0;
        goto out;
    }
    tls = kvrl_ssl_connection_new_int(sctx, &qc->obj.ssl, TLS_generic_method());
    if (tls == nullptr) {
        goto out;
    }
    if (tls->type != kvrl::ssl::kind_connection || kvrl::ssl::connection_of(tls) == nullptr) {
        QUIC_RAISE_NORMAL(&lctx, __func__, ERR_R_INTERNAL_ERROR);
        SSL_release(tls);
        goto out;
    }
    qc_restrict_tls(tls);
    // This reference backs qc->listener, set near the end.
    if (!SSL_add_ref(&ql->obj.ssl)) {
        QUIC_RAISE_NORMAL(&lctx, __func__, ERR_R_INTERNAL_ERROR);
        SSL_release(tls);
        goto out;
    }
    // The last step that can fail. On success the channel takes over tls, so only the failure
    // branch releases it.
    if (!kvrl_quic_channel_set0_tls(ch, tls)) {
        QUIC_RAISE_NORMAL(&lctx, __func__, ERR_R_INTERNAL_ERROR);
        SSL_release(tls);
        SSL_release(&ql->obj.ssl);
        goto out;
    }
    (void)kvrl_quic_port_pop_incoming(port);

    // Rewire the connection onto the listener's port, engine and mutex,
    // dropping its own.
    {
        // The old pointers are saved first because the fields are overwritten before the old
        // objects are freed.
        QUIC_CHANNEL *own_ch = qc->ch;
        QUIC_PORT *own_port = qc->port;
        QUIC_ENGINE *own_eng = qc->engine;
        kvrl::sys::Mutex *own_mutex = qc->mutex;
        SSL *own_tls = qc->tls;
        qc->port = ql->port;
        qc->engine = ql->engine;
        qc->mutex = ql->mutex;
        (void)kvrl_quic_obj_reparent(&qc->obj, &ql->obj);
        // Freed from the dependent objects down: the channel, the port it ran on, the engine, then
        // the mutex. The BIOs must be fetched while own_port still exists.
        kvrl_quic_channel_free(own_ch);
        BIO_free(kvrl_quic_port_get_net_rbio(own_port));
        BIO_free(kvrl_quic_port_get_net_wbio(own_port));
        kvrl_quic_port_free(own_port);
        kvrl_quic_engine_free(own_eng);
        // Given the address of the local copy, since qc->mutex already points to the listener's
        // mutex, which is held at this moment.
        kvrl_mutex_destroy(&own_mutex);
        SSL_release(own_tls);
    }
    qc->tls = tls;
    qc->ch = ch;
    qc->msg_cb_arg = sctx->msg_cb_arg;
    qc_set_msg_callback(qc, sctx->msg_cb);
    (void)kvrl_quic_channel_get_peer_addr(ch, &qc->init_peer_addr);
    // With started set, fresh_connection rejects this object from now on, so it cannot be bound a
    // second time.
    qc->started = 1;
    qc->as_server = 1;
    qc->as_server_state = 1;
    qc->accept_pending = 0;
    qc->listener = ql;
    // Resets mode, options and stream policy to the context's values, discarding what was set on
    // conn earlier. Unlike a connection taken from the queue, whose mode starts at 0, this one
    // gets the context's mode.
    set_conn_defaults(qc, sctx);
    qc->obj.req_blocking_mode = 0;
    qc->obj.event_handling_mode = 0;
    qc_update_reject_policy(qc);
    ret = 1;
out:
    kvrl_mutex_release(ql->mutex);
    return ret;
}

// Called by the port for a new incoming channel, with the listener from make_port as arg. It
// builds the object that waits in the queue, borrowing the listener's engine, port and mutex. It
// takes no lock itself, and qc->listener stays null until the connection is accepted.
SSL *create_qc_from_incoming_conn(QUIC_CHANNEL *ch, void *arg) {
    auto *ql = static_cast<QUIC_LISTENER *>(arg);
    SSL_CTX *sctx = ql->obj.ssl.ctx;
    auto *qc = static_cast<QUIC_CONNECTION *>(KVRL_ZALLOC(sizeof(QUIC_CONNECTION)));
    if (qc == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if (!kvrl_quic_obj_setup(&qc->obj, sctx, SSL_KIND_QUIC_CONNECTION, &ql->obj, nullptr, nullptr)) {
        QUIC_RAISE_NORMAL(nullptr, __func__, ERR_R_INTERNAL_ERROR);
        KVRL_FREE(qc);
        return nullptr;
    }
    qc->started = 1;
    qc->as_server = 1;
    qc->as_server_state = 1;
    // Stays 1 while the connection waits; kvrl_quic_accept_connection clears it on handing the
    // object out.
    qc->accept_pending = 1;
    qc->engine = ql->engine;
    qc->port = ql->port;
    qc->mutex = ql->mutex;
    set_conn_defaults(qc, sctx);
    // An incoming connection starts with no mode bits: the application sets
    // them on the connection it accepts.
    qc->default_ssl_mode = 0;
    // The channel is not the connection's yet: the port attaches it with
    // the TLS connection once both are set up.
    kvrl_quic_channel_set_incoming_stream_auto_reject(ch, 0, 0);
    return &qc->obj.ssl;
}

}  // extern "C"

// Second half of create_qc_from_incoming_conn, run once the TLS object and channel are ready. The
// two pointers are stored first because the message callback and the reject policy are applied to
// a connection that already has them, as in the other two creation paths.
void kvrl_quic_conn_attach_incoming(SSL *conn, SSL *tls, QUIC_CHANNEL *ch) {
    auto *qc = reinterpret_cast<QUIC_CONNECTION *>(conn);
    qc->tls = tls;
    qc->ch = ch;
    SSL_CTX *sctx = qc->obj.ssl.ctx;
    qc->msg_cb_arg = sctx->msg_cb_arg;
    qc_set_msg_callback(qc, sctx->msg_cb);
    qc_update_reject_policy(qc);
}
