// The operation context every QUIC API call resolves its object into, the
// engine lock, error reporting with the last error of connections and
// streams, and the checks the QUIC operations share.
#include "quic_obj_local.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/threads.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

kvrl::sys::Mutex *mutex_of(const QUIC_OBJ_COMMON *obj) {
    return obj != nullptr && obj->engine != nullptr ? kvrl_quic_engine_get0_mutex(obj->engine) : nullptr;
}

// The channel of a connection or of a stream's connection, else null.
QUIC_CHANNEL *channel_of(const QUIC_OBJ_COMMON *obj) {
    const QUIC_CONNECTION *qc = nullptr;
    if (obj->ssl.type == kvrl::ssl::kind_quic_connection) {
        qc = reinterpret_cast<const QUIC_CONNECTION *>(obj);
    } else if (obj->ssl.type == kvrl::ssl::kind_quic_stream) {
        qc = reinterpret_cast<const QUIC_XSO *>(obj)->conn;
    }
    return qc != nullptr ? qc->ch : nullptr;
}

// A call on a connection may change what its channel has to do (data to
// send, credit to give, a stream to close) without a datagram or a timer:
// its channel ticks in full while the call holds the lock and once after.
void note_call(const QUIC_OBJ_COMMON *obj, int in_call) {
    QUIC_CHANNEL *ch = channel_of(obj);
    if (ch != nullptr) {
        kvrl_quic_channel_note_call(ch, in_call);
    }
}

void ctx_lock(QUIC_OP_CONTEXT *ctx) {
    if (ctx->lock_held == 0) {
        kvrl::sys::Mutex *m = mutex_of(ctx->obj);
        if (m != nullptr) {
            kvrl_mutex_obtain(m);
            ctx->lock_held = 1;
            note_call(ctx->obj, 1);
        }
    }
}

// A blocking call's condition runs with the lock held between ticks and may
// queue work (a write appends what now fits): the channel is not skipped by
// the tick that follows, whichever thread held the lock meanwhile.
struct CallPred {
    int (*pred)(void *arg);
    void *arg;
    const QUIC_OBJ_COMMON *obj;
};

int call_pred(void *arg) {
    const auto *cp = static_cast<const CallPred *>(arg);
    const int r = kvrl::call_app(cp->pred, cp->arg);
    note_call(cp->obj, 1);
    return r;
}

// The reason of a wrong kind, from the kinds the call accepts.
int wrong_kind_reason(uint32_t flags) {
    switch (flags & QCTX_ANY) {
    case QCTX_C:
        return SSL_R_CONN_USE_ONLY;
    case QCTX_L:
        return SSL_R_LISTENER_USE_ONLY;
    case QCTX_D:
        return SSL_R_DOMAIN_USE_ONLY;
    case QCTX_S:
    case QCTX_C | QCTX_S:
        return SSL_R_NO_STREAM;
    default:
        return ERR_R_UNSUPPORTED;
    }
}

// Opens the default stream for writing (lock held): 1 or 0 raised.
int qc_try_create_default_xso_for_write(QUIC_OP_CONTEXT *ctx) {
    QUIC_CONNECTION *qc = ctx->qc;
    if (qc->default_xso_created != 0 || qc->default_stream_mode == kQuicDefaultStreamNone) {
        return QUIC_RAISE_NORMAL(ctx, "qc_try_create_default_xso_for_write", SSL_R_NO_STREAM);
    }
    QUIC_STREAM *qs =
        kvrl_quic_channel_new_stream_local(qc->ch, qc->default_stream_mode == kQuicDefaultStreamAutoUni ? 1 : 0);
    QUIC_XSO *xso = qs != nullptr ? create_xso_from_stream(qc, qs) : nullptr;
    if (xso == nullptr) {
        return QUIC_RAISE_NORMAL(ctx, "qc_try_create_default_xso_for_write", ERR_R_INTERNAL_ERROR);
    }
    qc_set_default_xso(qc, xso, 0);
    qc->default_xso_created = 1;
    qc_update_reject_policy(qc);
    return 1;
}

int wrong_type(QUIC_OP_CONTEXT *ctx, uint32_t flags) {
    if ((flags & QCTX_NO_ERROR) == 0) {
        (void)QUIC_RAISE_NORMAL(ctx, "wrong_type", wrong_kind_reason(flags));
    }
    quic_unlock(ctx);
    return 0;
}

}  // namespace

extern "C" {

void quic_lock(QUIC_OBJ_COMMON *obj) {
    kvrl::sys::Mutex *m = mutex_of(obj);
    if (m != nullptr) {
        kvrl_mutex_obtain(m);
        note_call(obj, 1);
    }
}

void quic_unlock_obj(QUIC_OBJ_COMMON *obj) {
    kvrl::sys::Mutex *m = mutex_of(obj);
    if (m != nullptr) {
        note_call(obj, 0);
        kvrl_mutex_release(m);
    }
}

void quic_unlock(QUIC_OP_CONTEXT *ctx) {
    if (ctx->lock_held != 0) {
        ctx->lock_held = 0;
        quic_unlock_obj(ctx->obj);
    }
}

int expect_quic_as(const SSL *s, QUIC_OP_CONTEXT *ctx, uint32_t flags) {
    if ((flags & QCTX_AUTO_S) != 0) {
        flags |= QCTX_S;
    }
    std::memset(ctx, 0, sizeof *ctx);
    const bool io = (flags & QCTX_IO) != 0;
    if (s == nullptr) {
        return QUIC_RAISE_NORMAL(nullptr, "expect_quic_as", ERR_R_PASSED_NULL_PARAMETER);
    }
    auto *obj = reinterpret_cast<QUIC_OBJ_COMMON *>(const_cast<SSL *>(s));
    if ((s->type & kvrl::ssl::kind_quic_bit) != 0 && obj->init_done == 0) {
        // Only a QUIC object that was set up has its parts and its engine;
        // any other record with a QUIC tag is answered as an object of
        // another kind, with the failure value and no error.
        return 0;
    }
    ctx->obj = obj;
    switch (s->type) {
    case kvrl::ssl::kind_quic_connection: {
        auto *qc = reinterpret_cast<QUIC_CONNECTION *>(obj);
        ctx->qc = qc;
        ctx->ql = qc->listener;
        ctx->qd = qc->domain != nullptr ? qc->domain : (qc->listener != nullptr ? qc->listener->domain : nullptr);
        ctx->xso = qc->default_xso;
        if ((flags & QCTX_AUTO_S) != 0) {
            ctx_lock(ctx);
            if (io) {
                ctx->in_io = 1;
                qc->last_error = 0;
            }
            if (qc->default_xso == nullptr) {
                if (quic_mutation_allowed(qc, 0) == 0) {
                    (void)QUIC_RAISE_NORMAL(ctx, "expect_quic_as", SSL_R_PROTOCOL_IS_SHUTDOWN);
                    quic_unlock(ctx);
                    return 0;
                }
                if (quic_do_handshake(ctx) != 1) {
                    quic_unlock(ctx);
                    return 0;
                }
                const int ok = (flags & QCTX_REMOTE_INIT) != 0 ? qc_wait_for_default_xso_for_read(ctx, 0)
                                                               : qc_try_create_default_xso_for_write(ctx);
                if (ok == 0) {
                    quic_unlock(ctx);
                    return 0;
                }
            }
            ctx->xso = qc->default_xso;
        }
        if ((flags & QCTX_C) == 0 && ((flags & QCTX_S) == 0 || ctx->xso == nullptr)) {
            return wrong_type(ctx, flags);
        }
        break;
    }
    case kvrl::ssl::kind_quic_stream: {
        if ((flags & QCTX_S) == 0) {
            return wrong_type(ctx, flags);
        }
        auto *xso = reinterpret_cast<QUIC_XSO *>(obj);
        QUIC_CONNECTION *qc = xso->conn;
        ctx->xso = xso;
        ctx->qc = qc;
        ctx->ql = qc != nullptr ? qc->listener : nullptr;
        ctx->qd = qc == nullptr             ? nullptr
                  : qc->domain != nullptr   ? qc->domain
                  : qc->listener != nullptr ? qc->listener->domain
                                            : nullptr;
        ctx->is_stream = 1;
        break;
    }
    case kvrl::ssl::kind_quic_listener: {
        if ((flags & QCTX_L) == 0) {
            return wrong_type(ctx, flags);
        }
        auto *ql = reinterpret_cast<QUIC_LISTENER *>(obj);
        ctx->ql = ql;
        ctx->qd = ql->domain;
        ctx->is_listener = 1;
        break;
    }
    case kvrl::ssl::kind_quic_domain:
        if ((flags & QCTX_D) == 0) {
            return wrong_type(ctx, flags);
        }
        ctx->qd = reinterpret_cast<QUIC_DOMAIN *>(obj);
        ctx->is_domain = 1;
        break;
    default:
        ctx->obj = nullptr;
        return QUIC_RAISE_NORMAL(nullptr, "expect_quic_as", ERR_R_INTERNAL_ERROR);
    }
    if ((flags & QCTX_LOCK) != 0) {
        ctx_lock(ctx);
        if (io) {
            ctx->in_io = 1;
            if (ctx->is_stream != 0) {
                ctx->xso->last_error = 0;
            } else if (ctx->qc != nullptr) {
                ctx->qc->last_error = 0;
            }
        }
        return 1;
    }
    quic_unlock(ctx);
    return 1;
}

int quic_raise_api_error(QUIC_OP_CONTEXT *ctx, const char *file, int line, const char *func, int reason,
                         const char *fmt, ...) {
    if (ctx != nullptr && ctx->in_io != 0) {
        if (ctx->is_stream != 0 && ctx->xso != nullptr) {
            ctx->xso->last_error = 1;
        } else if (ctx->qc != nullptr) {
            ctx->qc->last_error = 1;
        }
    }
    if (reason == SSL_R_PROTOCOL_IS_SHUTDOWN && ctx != nullptr && ctx->qc != nullptr && ctx->qc->ch != nullptr) {
        // The cause of the termination goes first.
        kvrl_quic_channel_restore_err_state(ctx->qc->ch);
    }
    if (fmt == nullptr) {
        kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, nullptr);
        return 0;
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, "%s", text);
    return 0;
}

int kvrl_quic_last_error_kind(const SSL *s, int) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK | QCTX_NO_ERROR) == 0) {
        return 1;
    }
    int kind = 0;
    if (ctx.qc != nullptr && ctx.qc->ch != nullptr && kvrl_quic_channel_is_net_error(ctx.qc->ch) != 0) {
        kind = 5;
    } else if (ctx.is_stream != 0) {
        kind = ctx.xso->last_error;
    } else {
        kind = ctx.qc->last_error;
    }
    quic_unlock(&ctx);
    return kind;
}

int kvrl_quic_want_state(const SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK) == 0) {
        return 1;
    }
    const int e = ctx.is_stream != 0 ? ctx.xso->last_error : ctx.qc->last_error;
    quic_unlock(&ctx);
    switch (e) {
    case 2:
        return 3;  // reading
    case 3:
        return 2;  // writing
    case 4:
        return 4;  // certificate lookup
    case 11:
        return 7;  // client-hello callback
    case 12:
        return 8;  // verification retry
    default:
        return 1;  // nothing
    }
}

int quic_mutation_allowed(QUIC_CONNECTION *qc, int req_active) {
    if (qc->shutting_down != 0 || qc->ch == nullptr || kvrl_quic_channel_is_term_any(qc->ch) != 0) {
        return 0;
    }
    return req_active == 0 || kvrl_quic_channel_is_active(qc->ch) != 0 ? 1 : 0;
}

int qctx_should_autotick(QUIC_OP_CONTEXT *ctx) {
    return kvrl_quic_obj_event_handling_mode(ctx->obj) != kQuicEventsExplicit ? 1 : 0;
}

void qctx_maybe_autotick(QUIC_OP_CONTEXT *ctx) {
    if (ctx->obj->engine != nullptr && qctx_should_autotick(ctx) != 0) {
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ctx->obj->engine), 0);
    }
}

int qctx_blocking(QUIC_OP_CONTEXT *ctx) { return kvrl_quic_obj_is_blocking(ctx->obj); }

int block_until_pred(QUIC_OP_CONTEXT *ctx, int (*pred)(void *arg), void *pred_arg, uint32_t flags) {
    QUIC_ENGINE *qeng = ctx->obj->engine;
    kvrl_quic_engine_set_inhibit_tick(qeng, 0);
    CallPred cp{pred, pred_arg, ctx->obj};
    const int r = kvrl_quic_reactor_block_until_pred(kvrl_quic_engine_get0_reactor(qeng), call_pred, &cp, flags);
    note_call(ctx->obj, 1);
    return r;
}

}  // extern "C"
