// The QUIC connection object: creation with its inner TLS connection,
// engine, port and channel; teardown and the free slot of every QUIC
// object; the role and handshake calls; shutdown, close information and
// key updates.
#include "quic_obj_local.h"

#include "../ssl_methods.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/threads.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Builds a connection object around an inner TLS connection and drives it through handshake,
// shutdown and teardown. Public calls first resolve the SSL pointer into a context, then work on
// the channel, with the engine mutex held wherever they tick or wait. Blocking calls hand a
// predicate to block_until_pred, while the others tick at most once and report the state they
// find. The channel starts lazily in the first handshake call, and from then on the role and the
// initial peer address are fixed. Teardown depends on who owns the port, engine and mutex: the
// connection itself, a listener or a domain.
constexpr const char *kNew = "kvrl_quic_new";
constexpr const char *kCreateChannel = "create_channel";
constexpr const char *kHandshake = "quic_do_handshake";
constexpr const char *kEnsureStarted = "ensure_channel_started";
constexpr const char *kShutdown = "kvrl_quic_conn_shutdown";

QUIC_CONNECTION *conn_of(QUIC_OP_CONTEXT &ctx) { return ctx.qc; }

// The inner TLS connection's wait states that end a handshake wait: a
// certificate lookup, the ClientHello callback and a verification retry.
bool tls_wants_callback(const QUIC_CONNECTION *qc) {
    const SSL_CONNECTION *sc = connection_of(qc->tls);
    if (sc == nullptr) {
        return false;
    }
    const int w = sc->io_wait_reason;
    return w == 4 || w == 7 || w == 8;
}

// Records a result for I/O calls alone. It goes to the stream object when the call came through
// one and to the connection otherwise, so streams do not overwrite each other's result.
void set_last_error(QUIC_OP_CONTEXT *ctx, int e) {
    if (ctx->in_io == 0) {
        return;
    }
    if (ctx->is_stream != 0 && ctx->xso != nullptr) {
        ctx->xso->last_error = e;
    } else if (ctx->qc != nullptr) {
        ctx->qc->last_error = e;
    }
}

bool peer_addr_set(const BIO_ADDR &a) { return BIO_ADDR_family(&a) != BIO_AF_UNSPEC; }

struct HandshakeWait {
    QUIC_CONNECTION *qc;
};

// Answers 1 when the wait is over, 0 to go on waiting and -1 when the connection no longer accepts
// changes. A pending TLS callback also ends the wait, because the application has to act before
// the handshake can move on.
int handshake_pred(void *arg) {
    QUIC_CONNECTION *qc = static_cast<HandshakeWait *>(arg)->qc;
    if (quic_mutation_allowed(qc, 0) == 0) {
        return -1;
    }
    return kvrl_quic_channel_is_handshake_complete(qc->ch) != 0 || tls_wants_callback(qc) ? 1 : 0;
}

// True as soon as termination has begun in any form, whereas terminated_pred waits for it to
// finish. Shutdown uses this one to wait for the peer's close and the other for the end of its
// own.
int term_any_pred(void *arg) {
    const QUIC_CHANNEL *ch = static_cast<QUIC_CONNECTION *>(arg)->ch;
    return kvrl_quic_channel_is_term_any(ch) != 0 ? 1 : 0;
}

int terminated_pred(void *arg) {
    const QUIC_CHANNEL *ch = static_cast<QUIC_CONNECTION *>(arg)->ch;
    return kvrl_quic_channel_is_terminated(ch) != 0 ? 1 : 0;
}

int flush_pred(void *arg) {
    auto *qc = static_cast<QUIC_CONNECTION *>(arg);
    // Termination ends the wait too, since streams on a dying connection may never finish
    // flushing.
    return kvrl_quic_channel_is_term_any(qc->ch) != 0 ||
                   kvrl_quic_stream_map_shutdown_flushed(kvrl_quic_channel_get_qsm(qc->ch)) != 0
               ? 1
               : 0;
}

// The role change of the role calls and of the connect and accept slots:
// 1 changed or already so, 0 refused after the start.
int change_role(QUIC_CONNECTION *qc, bool server, bool raise) {
    // Asking for the role already held succeeds even after the start, so repeated calls do no
    // harm.
    if ((qc->as_server_state != 0) == server) {
        return 1;
    }
    if (qc->started != 0) {
        if (raise) {
            (void)QUIC_RAISE_NORMAL(nullptr, server ? "kvrl_quic_set_accept_state" : "kvrl_quic_set_connect_state",
                                    SSL_R_INVALID_COMMAND);
        }
        return 0;
    }
    qc->as_server_state = server ? 1 : 0;
    return 1;
}

int role_slot(SSL *s, bool server) {
    QUIC_OP_CONTEXT ctx;
    // Takes no lock here, because kvrl_quic_drive_handshake below resolves the object again and
    // takes it itself.
    if (expect_quic_as(s, &ctx, QCTX_C) == 0) {
        return -1;
    }
    if (change_role(ctx.qc, server, true) == 0) {
        return -1;
    }
    return kvrl_quic_drive_handshake(s);
}

int role_call(SSL *s, int raise, bool server) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | (raise != 0 ? 0 : QCTX_NO_ERROR)) == 0) {
        return 0;
    }
    return change_role(ctx.qc, server, raise != 0);
}

// The free slot of a stream object (lock held by the caller).
void free_stream_locked(QUIC_XSO *xso) {
    QUIC_CONNECTION *qc = xso->conn;
    QUIC_STREAM *qs = xso->stream;
    // A stream object without its connection or stream has nothing to wind down.
    if (qc == nullptr || qs == nullptr) {
        return;
    }
    // The default stream is not counted in num_xso, so freeing it must not lower the count. The
    // test against 0 keeps the count from wrapping.
    if (xso != qc->default_xso && qc->num_xso > 0) {
        --qc->num_xso;
    }
    QUIC_STREAM_MAP *qsm = kvrl_quic_channel_get_qsm(qc->ch);
    // Whatever the application did not end is ended for it: its bytes
    // would otherwise hold the connection's credit for ever.
    if ((qs->send_state == QUIC_SSTREAM_STATE_READY || qs->send_state == QUIC_SSTREAM_STATE_SEND) &&
        qs->send_final_size == ~uint64_t{0}) {
        (void)kvrl_quic_stream_map_reset_send(qsm, qs, 0);
    }
    if (qs->recv_state == QUIC_RSTREAM_STATE_RECV || qs->recv_state == QUIC_RSTREAM_STATE_SIZE_KNOWN) {
        (void)kvrl_quic_stream_map_stop_sending(qsm, qs, 0);
    }
    // The flag is set before the state update, so that the map sees the stream as no longer used
    // by the application when it re-evaluates it.
    qs->deleted = 1;
    kvrl_quic_stream_map_update_state(qsm, qs);
}

// What the record layers call: the application's callback with the
// connection object and the argument the application gave.  The
// application's function may be 68k code, so the record layers never call
// it themselves: it goes through call_app here, and the connection keeps
// the function and its argument for this.
void msg_callback_adapter(int write_p, int version, int content_type, const void *buf, size_t len, void *conn,
                          void *arg) {
    const auto *qc = static_cast<const QUIC_CONNECTION *>(arg);
    if (qc->msg_cb != nullptr) {
        kvrl::call_app(qc->msg_cb, write_p, version, content_type, buf, len, static_cast<SSL *>(conn), qc->msg_cb_arg);
    }
}

}  // namespace

extern "C" {

// Narrows the inner connection to what QUIC permits: options outside the mask are dropped,
// post-handshake authentication is switched off and the inner-connection flags are added to the
// TLS state.
void qc_restrict_tls(SSL *tls) {
    SSL_CONNECTION *sc = connection_of(tls);
    if (sc == nullptr) {
        return;
    }
    sc->options &= kQuicInnerOptionsMask;
    sc->post_handshake_auth_enabled = 0;
    sc->tls_state.state_flags |= kQuicInnerTlsFlags;
}

void qc_set_msg_callback(QUIC_CONNECTION *qc, SSL_MSG_CB cb) {
    qc->msg_cb = cb;
    // The record layers get the adapter, with the outer SSL object as the connection and qc as the
    // argument. A null callback removes the adapter too, so no messages are reported in vain.
    kvrl_quic_channel_set_msg_callback(qc->ch, cb != nullptr ? msg_callback_adapter : nullptr, &qc->obj.ssl);
    kvrl_quic_channel_set_msg_callback_arg(qc->ch, qc);
}

// Works out whether streams opened by the peer are refused, and has to run again whenever the
// policy, the default stream or its mode changes. Under the automatic policy, a connection that
// has or had a default stream rejects incoming ones unless its mode is none; without a default
// stream they are accepted. An explicit policy is passed on as it stands.
void qc_update_reject_policy(QUIC_CONNECTION *qc) {
    int policy = qc->incoming_stream_policy;
    if (policy == kQuicIncomingAuto) {
        policy = (qc->default_xso != nullptr || qc->default_xso_created != 0) &&
                         qc->default_stream_mode != kQuicDefaultStreamNone
                     ? kQuicIncomingReject
                     : kQuicIncomingAccept;
    }
    if (qc->ch != nullptr) {
        kvrl_quic_channel_set_incoming_stream_auto_reject(qc->ch, policy == kQuicIncomingReject ? 1 : 0,
                                                          qc->incoming_stream_aec);
    }
}

// Takes the connection apart from the inside out: TLS, channel, port, engine, then mutex. Fields
// are cleared as they go, and a partly built connection is accepted. With have_lock set, the
// caller holds the mutex and this function releases it.
void qc_cleanup(QUIC_CONNECTION *qc, int have_lock) {
    SSL_release(qc->tls);
    qc->tls = nullptr;
    kvrl_quic_channel_free(qc->ch);
    qc->ch = nullptr;
    // A connection made by or waiting on a listener borrows its port and engine, so they are left
    // alone. The network BIOs are read through the port and must therefore be freed before it.
    if (qc->port != nullptr && qc->listener == nullptr && qc->accept_pending == 0) {
        BIO_free(kvrl_quic_port_get_net_rbio(qc->port));
        BIO_free(kvrl_quic_port_get_net_wbio(qc->port));
        kvrl_quic_port_free(qc->port);
        qc->port = nullptr;
        kvrl_quic_engine_free(qc->engine);
        qc->engine = nullptr;
    }
    if (have_lock != 0 && qc->mutex != nullptr) {
        kvrl_mutex_release(qc->mutex);
    }
    // Destroyed after the unlock above, and just for a connection that does not share a listener's
    // mutex.
    if (qc->listener == nullptr && qc->accept_pending == 0) {
        kvrl_mutex_destroy(&qc->mutex);
    }
    qc->mutex = nullptr;
}

SSL *kvrl_quic_new(SSL_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NULL_SSL_CTX);
        return nullptr;
    }
    if (ctx->method == KVRL_QUIC_method_server()) {
        // A server context makes listeners, not connections.
        (void)QUIC_RAISE_NORMAL(nullptr, kNew, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return nullptr;
    }
    auto *qc = static_cast<QUIC_CONNECTION *>(KVRL_ZALLOC(sizeof(QUIC_CONNECTION)));
    if (qc == nullptr) {
        (void)QUIC_RAISE_NORMAL(nullptr, kNew, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    qc->mutex = kvrl_mutex_create();
    if (qc->mutex == nullptr) {
        KVRL_FREE(qc);
        (void)QUIC_RAISE_NORMAL(nullptr, kNew, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // Common exit for failures after the mutex exists. qc_cleanup copes with whatever has been
    // built so far, and the object's own memory is freed last.
    auto fail = [qc](const char *func, int reason) -> SSL * {
        if (reason != 0) {
            (void)QUIC_RAISE_NORMAL(nullptr, func, reason);
        }
        qc_cleanup(qc, 0);
        KVRL_FREE(qc);
        return nullptr;
    };
    qc->tls = kvrl_ssl_connection_new_int(ctx, &qc->obj.ssl, TLS_generic_method());
    // The inner object must be a plain TLS connection, since the following steps reach into its
    // connection state.
    if (qc->tls == nullptr || qc->tls->type != kvrl::ssl::kind_connection) {
        return fail(kNew, ERR_R_INTERNAL_ERROR);
    }
    qc_restrict_tls(qc->tls);
    qc->as_server = 0;
    qc->as_server_state = 0;

    // A notifier is asked for when other threads may block on this engine;
    // this platform cannot make one, so such a connection is refused here.
    const uint64_t df = ctx->domain_flags;
    const bool notifier = (df & kQuicDomainFlagThreadAssisted) != 0 ||
                          ((df & kQuicDomainFlagMultiThread) != 0 && (df & kQuicDomainFlagBlocking) != 0);
    // The engine borrows the connection's mutex, so the mutex is created before it and has to
    // outlive it.
    QUIC_ENGINE_ARGS ea{ctx->libctx, ctx->propq, qc->mutex, notifier ? QUIC_REACTOR_FLAG_USE_NOTIFIER : 0};
    qc->engine = kvrl_quic_engine_create(&ea);
    if (qc->engine == nullptr) {
        return fail(kCreateChannel, ERR_R_INTERNAL_ERROR);
    }
    QUIC_PORT_ARGS pa{};
    pa.channel_ctx = ctx;
    qc->port = kvrl_quic_engine_create_port(qc->engine, &pa);
    if (qc->port == nullptr) {
        // The teardown frees the engine with the port; without one it is
        // freed here.
        kvrl_quic_engine_free(qc->engine);
        qc->engine = nullptr;
        return fail(kCreateChannel, ERR_R_INTERNAL_ERROR);
    }
    qc->ch = kvrl_quic_port_create_outgoing(qc->port, qc->tls);
    if (qc->ch == nullptr) {
        return fail(kCreateChannel, ERR_R_INTERNAL_ERROR);
    }
    // The argument is stored before the callback is installed, so the adapter cannot pair the
    // function with a stale argument.
    qc->msg_cb_arg = ctx->msg_cb_arg;
    qc_set_msg_callback(qc, ctx->msg_cb);

    if (kvrl_quic_obj_setup(&qc->obj, ctx, kvrl::ssl::kind_quic_connection, nullptr, qc->engine, qc->port) == 0) {
        return fail(kNew, ERR_R_INTERNAL_ERROR);
    }
    qc->default_stream_mode = kQuicDefaultStreamAutoBidi;
    qc->default_ssl_mode = ctx->mode;
    qc->default_ssl_options = ctx->options & kQuicConnOptionsMask;
    qc->incoming_stream_policy = kQuicIncomingAuto;
    qc->incoming_stream_aec = 0;
    qc->last_error = 0;
    // Runs once the mode and policy are set. With the defaults above and no default stream yet,
    // peer streams are accepted.
    qc_update_reject_policy(qc);
    return &qc->obj.ssl;
}

void kvrl_quic_method_free(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_ANY | QCTX_NO_ERROR) == 0) {
        return;
    }
    switch (s->type) {
    case kvrl::ssl::kind_quic_domain: {
        QUIC_DOMAIN *qd = ctx.qd;
        // The engine holds a borrowed pointer to the domain's mutex, so it goes first.
        kvrl_quic_engine_free(qd->engine);
        qd->engine = nullptr;
        kvrl_mutex_destroy(&qd->mutex);
        qd->mutex = nullptr;
        return;
    }
    case kvrl::ssl::kind_quic_listener: {
        QUIC_LISTENER *ql = ctx.ql;
        quic_lock(&ql->obj);
        if (ql->port != nullptr) {
            BIO_free(kvrl_quic_port_get_net_rbio(ql->port));
            BIO_free(kvrl_quic_port_get_net_wbio(ql->port));
            // Connections still waiting to be accepted depend on this port, so they are dropped
            // before it is freed.
            kvrl_quic_port_drop_incoming(ql->port);
            kvrl_quic_port_free(ql->port);
            ql->port = nullptr;
        }
        quic_unlock_obj(&ql->obj);
        // Within a domain, the engine and mutex belong to the domain, and the listener gives up
        // its reference. Otherwise they are its own and are freed here, after the unlock above.
        if (ql->domain != nullptr) {
            SSL_release(&ql->domain->obj.ssl);
            ql->domain = nullptr;
        } else {
            kvrl_quic_engine_free(ql->engine);
            ql->engine = nullptr;
            kvrl_mutex_destroy(&ql->mutex);
            ql->mutex = nullptr;
        }
        return;
    }
    case kvrl::ssl::kind_quic_stream: {
        QUIC_XSO *xso = ctx.xso;
        QUIC_CONNECTION *qc = xso->conn;
        quic_lock(&xso->obj);
        free_stream_locked(xso);
        quic_unlock_obj(&xso->obj);
        // An ordinary stream object holds a reference on its connection and gives it back here,
        // after the unlock, because this may free the connection and its mutex. The default stream
        // holds none, or the two would keep each other alive.
        if (qc != nullptr && xso != qc->default_xso) {
            SSL_release(&qc->obj.ssl);
        }
        return;
    }
    default:
        break;
    }
    QUIC_CONNECTION *qc = ctx.qc;
    // A connection still pending without a channel has nothing that needs the lock, so it is taken
    // apart without it.
    if (qc->accept_pending != 0 && qc->ch == nullptr) {
        qc_cleanup(qc, 0);
        return;
    }
    quic_lock(&qc->obj);
    if (qc->default_xso != nullptr) {
        QUIC_XSO *xso = qc->default_xso;
        // Releasing the default stream runs the stream branch above, which takes the same lock, so
        // the lock is given up around the call.
        quic_unlock_obj(&qc->obj);
        SSL_release(&xso->obj.ssl);
        quic_lock(&qc->obj);
        // Cleared after the release: the stream branch recognises the default stream by this
        // pointer. Cleared earlier, it would lower num_xso and release a connection reference that
        // was not taken.
        qc->default_xso = nullptr;
    }
    // The mutex may be the listener's: the lock is released by the
    // teardown, before a stand-alone connection's mutex goes.
    QUIC_LISTENER *ql = qc->listener;
    QUIC_DOMAIN *qd = qc->domain;
    // qc_cleanup unlocks through this field. If it is empty, the engine's mutex is filled in, or
    // the lock taken above would stay held.
    if (qc->mutex == nullptr) {
        qc->mutex = kvrl_quic_engine_get0_mutex(qc->obj.engine);
    }
    qc_cleanup(qc, 1);
    // References on the listener and domain go last, since either may own the mutex that
    // qc_cleanup has just unlocked.
    if (ql != nullptr) {
        SSL_release(&ql->obj.ssl);
    }
    if (qd != nullptr) {
        SSL_release(&qd->obj.ssl);
    }
}

int kvrl_quic_set_connect_state(SSL *s, int raiseerrs) { return role_call(s, raiseerrs, false); }

int kvrl_quic_set_accept_state(SSL *s, int raiseerrs) { return role_call(s, raiseerrs, true); }

int kvrl_quic_method_connect(SSL *s) { return role_slot(s, false); }

int kvrl_quic_method_accept(SSL *s) { return role_slot(s, true); }

int kvrl_quic_drive_handshake(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK | QCTX_IO) == 0) {
        return -1;
    }
    const int r = quic_do_handshake(&ctx);
    quic_unlock(&ctx);
    return r;
}

// Starts the channel if needed and advances the handshake with the lock held. It returns 1 once
// the handshake is complete; on the paths that must wait, the reason goes into last_error and the
// result is -1.
int quic_do_handshake(QUIC_OP_CONTEXT *ctx) {
    QUIC_CONNECTION *qc = conn_of(*ctx);
    if (kvrl_quic_channel_is_handshake_complete(qc->ch) != 0) {
        return 1;
    }
    if (quic_mutation_allowed(qc, 0) == 0) {
        return QUIC_RAISE_NORMAL(ctx, kHandshake, SSL_R_PROTOCOL_IS_SHUTDOWN);
    }
    // The role chosen by the application is compared with the role the object was made for. A
    // connection from kvrl_quic_new has as_server 0, so choosing the accept state surfaces as an
    // error here, not in the role call.
    if (qc->as_server != qc->as_server_state) {
        (void)QUIC_RAISE_NORMAL(ctx, kHandshake, ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    BIO *wbio = kvrl_quic_port_get_net_wbio(qc->port);
    if (kvrl_quic_port_get_net_rbio(qc->port) == nullptr || wbio == nullptr) {
        (void)QUIC_RAISE_NORMAL(ctx, kHandshake, SSL_R_BIO_NOT_SET);
        return -1;
    }
    if (qc->started == 0 && kvrl_quic_port_is_addressed_write(qc->port) != 0 && !peer_addr_set(qc->init_peer_addr)) {
        // A connected datagram socket knows its peer, also when it was
        // connected after its BIO was made: the BIO asks the socket.
        BIO_ADDR peer;
        std::memset(&peer, 0, sizeof peer);
        if (BIO_ctrl(wbio, BIO_DGRAM_C_FIND_PEER, 0, &peer) > 0 && peer_addr_set(peer)) {
            qc->init_peer_addr = peer;
        }
        if (!peer_addr_set(qc->init_peer_addr)) {
            (void)QUIC_RAISE_NORMAL(ctx, kHandshake, SSL_R_REMOTE_PEER_ADDRESS_NOT_SET);
            return -1;
        }
    }
    if (qc->started == 0) {
        // The address goes in before the start, because the channel begins sending to the peer
        // from there. The started flag is set after both steps succeed, so a failed attempt can be
        // repeated.
        if (kvrl_quic_channel_set_peer_addr(qc->ch, &qc->init_peer_addr) == 0) {
            (void)QUIC_RAISE_TEXT(ctx, kEnsureStarted, ERR_R_INTERNAL_ERROR, "failed to configure channel");
            return -1;
        }
        if (kvrl_quic_channel_begin(qc->ch) == 0) {
            kvrl_quic_channel_restore_err_state(qc->ch);
            (void)QUIC_RAISE_TEXT(ctx, kEnsureStarted, ERR_R_INTERNAL_ERROR, "failed to start channel");
            return -1;
        }
        qc->started = 1;
    }
    if (kvrl_quic_channel_is_handshake_complete(qc->ch) != 0) {
        return 1;
    }
    // Without blocking, one tick is the whole effort of this call. Completion is tested before
    // termination, so a handshake that finished in that tick counts as success.
    if (qctx_blocking(ctx) == 0) {
        qctx_maybe_autotick(ctx);
        if (kvrl_quic_channel_is_handshake_complete(qc->ch) != 0) {
            return 1;
        }
        if (kvrl_quic_channel_is_term_any(qc->ch) != 0) {
            return QUIC_RAISE_NORMAL(ctx, kHandshake, SSL_R_PROTOCOL_IS_SHUTDOWN);
        }
        // Refreshing the descriptors can change the answer of qctx_blocking, which is why the next
        // test asks again instead of being an else branch.
        if (kvrl_quic_obj_wants_blocking(ctx->obj) != 0) {
            // A BIO that makes its socket late becomes pollable this way.
            kvrl_quic_engine_update_poll_descriptors(qc->obj.engine, 1);
        }
    }
    if (qctx_blocking(ctx) != 0) {
        HandshakeWait w{qc};
        const int r = block_until_pred(ctx, handshake_pred, &w, 0);
        // Tested before r, so a connection that ended during the wait is reported as shut down and
        // not as an internal error.
        if (quic_mutation_allowed(qc, 0) == 0 || kvrl_quic_channel_is_active(qc->ch) == 0) {
            return QUIC_RAISE_NORMAL(ctx, kHandshake, SSL_R_PROTOCOL_IS_SHUTDOWN);
        }
        if (r <= 0) {
            (void)QUIC_RAISE_NORMAL(ctx, kHandshake, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        // The wait ended without a pending callback, so the handshake is complete. A pending one
        // falls through to the classification at the end.
        if (!tls_wants_callback(qc)) {
            return 1;
        }
    } else if (!tls_wants_callback(qc)) {
        set_last_error(ctx, 2);  // want read
        return -1;
    }
    // A TLS callback is pending, so the inner connection is asked which wait the application
    // should see.
    set_last_error(ctx, kvrl_ssl_classify_result_internal(qc->tls, 0, 1));
    return -1;
}

int kvrl_quic_conn_set_initial_peer_addr(SSL *s, const BIO_ADDR *peer_addr) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK) == 0) {
        return 0;
    }
    QUIC_CONNECTION *qc = ctx.qc;
    int ok = 1;
    // Once the channel has started, it already uses the address it was given, so a change is
    // refused. Before that, null clears the stored address and the handshake will ask the BIO for
    // one.
    if (qc->started != 0) {
        ok = QUIC_RAISE_NORMAL(&ctx, "kvrl_quic_conn_set_initial_peer_addr", ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    } else if (peer_addr == nullptr) {
        BIO_ADDR_clear(&qc->init_peer_addr);
    } else {
        qc->init_peer_addr = *peer_addr;
    }
    quic_unlock(&ctx);
    return ok;
}

int kvrl_quic_copy_peer_addr(SSL *s, BIO_ADDR *peer_addr) {
    QUIC_OP_CONTEXT ctx;
    // Null is rejected before the context is resolved, so the lock is not taken on that path and
    // left held.
    if (peer_addr == nullptr || expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK) == 0) {
        return 0;
    }
    const int ok = kvrl_quic_channel_get_peer_addr(ctx.qc->ch, peer_addr) != 0 ? 1 : 0;
    quic_unlock(&ctx);
    return ok;
}

// Closes the connection in stages and can be called again until it returns 1. Its result is 1 when
// terminated, 0 when still under way and -1 for a wrong object. A stage already completed is
// passed over on the next call, so a non-blocking caller makes progress by repeating it.
int kvrl_quic_conn_shutdown(SSL *s, uint64_t flags, const QUIC_SHUTDOWN_ARGS *args, size_t args_len) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S) == 0) {
        return -1;
    }
    // Stream objects are let through the check above so that they get this more precise error.
    if (ctx.is_stream != 0) {
        (void)QUIC_RAISE_NORMAL(&ctx, kShutdown, SSL_R_CONN_USE_ONLY);
        return -1;
    }
    if (args != nullptr && args_len < sizeof *args) {
        // A record too short to hold the code is not read.
        args = nullptr;
    }
    QUIC_CONNECTION *qc = ctx.qc;
    quic_lock(&qc->obj);
    auto done = [&](int r) {
        quic_unlock_obj(&qc->obj);
        return r;
    };
    if (kvrl_quic_channel_is_terminated(qc->ch) != 0) {
        return done(1);
    }
    const bool may_block = (flags & kQuicShutdownNoBlock) == 0 && qctx_blocking(&ctx) != 0;
    // Waiting for the peer sends no close until the peer has begun one. If it has not by the end
    // of the wait or tick, the call returns 0 and nothing has been closed locally.
    if ((flags & kQuicShutdownWaitPeer) != 0) {
        if (kvrl_quic_channel_is_term_any(qc->ch) == 0) {
            if (may_block) {
                if (block_until_pred(&ctx, term_any_pred, qc, 0) <= 0) {
                    return done(0);
                }
            } else {
                qctx_maybe_autotick(&ctx);
            }
            if (kvrl_quic_channel_is_term_any(qc->ch) == 0) {
                return done(0);
            }
        }
    } else {
        // Stored before the flush, so the application's code and reason are already known if the
        // connection closes while streams are still draining.
        if (args != nullptr) {
            kvrl_quic_channel_set_app_close_cause(qc->ch, args->quic_error_code, args->quic_reason);
        }
        if ((flags & kQuicShutdownNoStreamFlush) == 0) {
            QUIC_STREAM_MAP *qsm = kvrl_quic_channel_get_qsm(qc->ch);
            // The flush is begun once; later calls find the flag set and just check how far it has
            // come.
            if (qc->shutting_down == 0) {
                kvrl_quic_stream_map_begin_shutdown_flush(qsm);
                qc->shutting_down = 1;
            }
            if (kvrl_quic_stream_map_shutdown_flushed(qsm) == 0) {
                if (may_block) {
                    (void)block_until_pred(&ctx, flush_pred, qc, 0);
                } else {
                    qctx_maybe_autotick(&ctx);
                }
                // Checked again after the wait or tick. Unflushed data ends the call with 0 before
                // the local close, which would cut the data off.
                if (kvrl_quic_stream_map_shutdown_flushed(qsm) == 0) {
                    return done(0);
                }
            }
        }
    }
    qc->shutting_down = 1;
    kvrl_quic_channel_local_close(qc->ch, args != nullptr ? args->quic_error_code : 0,
                                  args != nullptr ? args->quic_reason : nullptr);
    if (SSL_CONNECTION *sc = connection_of(qc->tls); sc != nullptr) {
        sc->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    }
    if (kvrl_quic_channel_is_terminated(qc->ch) != 0) {
        return done(1);
    }
    // A rapid shutdown returns after one tick, even on a blocking connection, without waiting for
    // termination. The result still says whether it has completed.
    if ((flags & kQuicShutdownNoBlock) != 0 || !may_block || (flags & kQuicShutdownRapid) != 0) {
        qctx_maybe_autotick(&ctx);
        return done(kvrl_quic_channel_is_terminated(qc->ch) != 0 ? 1 : 0);
    }
    if (block_until_pred(&ctx, terminated_pred, qc, 0) <= 0) {
        return done(0);
    }
    return done(kvrl_quic_channel_is_terminated(qc->ch) != 0 ? 1 : 0);
}

int kvrl_quic_get_shutdown_flags(const SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK | QCTX_NO_ERROR) == 0) {
        return 0;
    }
    int r = 0;
    if (kvrl_quic_channel_is_term_any(ctx.qc->ch) != 0) {
        // Closing means that this side began the close, so just the sent flag is reported. In the
        // other termination states, both flags are set.
        r = kvrl_quic_channel_is_closing(ctx.qc->ch) != 0 ? SSL_SHUTDOWN_SENT_FLAG
                                                          : SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG;
    }
    quic_unlock(&ctx);
    return r;
}

// Returns 1 with the record filled, 0 when the connection is still open or info is null, and -1
// for a wrong object.
int kvrl_quic_read_close_info(SSL *s, QUIC_CLOSE_INFO *info) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK) == 0) {
        return -1;
    }
    int r = 0;
    if (info != nullptr && kvrl_quic_channel_is_term_any(ctx.qc->ch) != 0) {
        const QUIC_TERMINATE_CAUSE *tc = kvrl_quic_channel_get_terminate_cause(ctx.qc->ch);
        info->error_code = tc->error_code;
        info->frame_type = tc->frame_type;
        info->reason = tc->reason;
        info->reason_len = tc->reason_len;
        // The flags name the local and transport cases, so an application close by the peer gives
        // 0, and a transport error raised here gives both.
        info->flags = (tc->remote == 0 ? kQuicCloseLocal : 0) | (tc->app == 0 ? kQuicCloseTransport : 0);
        r = 1;
    }
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_key_update(SSL *s, int update_type) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C) == 0) {
        return 0;
    }
    // Both accepted types lead to the same key update below. The check runs before the lock is
    // taken, so this exit has nothing to unlock.
    if (update_type != 0 && update_type != 1) {
        return QUIC_RAISE_NORMAL(&ctx, "kvrl_quic_key_update", ERR_R_PASSED_INVALID_ARGUMENT);
    }
    quic_lock(&ctx.qc->obj);
    int ok = 1;
    // The channel may refuse to start another update; the caller then gets an error and has to try
    // again later.
    if (kvrl_quic_channel_start_key_update(ctx.qc->ch) == 0) {
        ok = QUIC_RAISE_NORMAL(&ctx, "kvrl_quic_key_update", SSL_R_TOO_MANY_KEY_UPDATES);
    }
    quic_unlock_obj(&ctx.qc->obj);
    return ok;
}

int kvrl_quic_key_update_type(const SSL *) { return -1; }

}  // extern "C"
