// The QUIC objects' side of SSL_poll: the events a connection, stream or
// listener reports, computed under its engine's lock, the read socket of
// its engine's notifier, and entering and leaving the engine reactor's
// blocking section for a poll call's wait.
#include "quic_obj_local.h"

#include "quic_channel_local.h"
#include "quic_engine.h"
#include "quic_port.h"
#include "quic_stream_map.h"

#include <kovrel/ssl.h>

namespace {

// Works out which of the requested events hold at this moment and returns just those bits. The
// entry points resolve the SSL object with expect_quic_as, which takes the engine lock, and give
// it back with quic_unlock before returning. A poll runs through poll_object_events_locked, which
// may tick the reactor first and then merges the answers of the stream, connection and listener
// helpers; these take no lock and rely on the caller's. The wait-section calls hold the lock while
// entering or leaving, not during the wait itself.
bool stream_readable(const QUIC_XSO *xso, QUIC_STREAM *qs) {
    switch (qs->recv_state) {
    case QUIC_RSTREAM_STATE_DATA_READ:
        return true;
    case QUIC_RSTREAM_STATE_RECV:
    case QUIC_RSTREAM_STATE_SIZE_KNOWN:
    case QUIC_RSTREAM_STATE_DATA_RECVD: {
        size_t avail = 0;
        int fin = 0;
        if (qs->rstream == nullptr || !kvrl_quic_rstream_readable_bytes(qs->rstream, &avail, &fin)) {
            return false;
        }
        // An end of stream with no bytes left counts as readable until the reader has taken it:
        // avail 0 with fin set gives true, and false once retired_fin is set.
        return avail > 0 || (fin && !xso->retired_fin);
    }
    default:
        return false;
    }
}

bool stream_read_error(const QUIC_XSO *xso, const QUIC_STREAM *qs) {
    // A reset shows in both of its states until retired_fin is set, so a poller is not woken again
    // for an end already delivered.
    return (qs->recv_state == QUIC_RSTREAM_STATE_RESET_RECVD || qs->recv_state == QUIC_RSTREAM_STATE_RESET_READ) &&
           !xso->retired_fin;
}

bool stream_writable(QUIC_CONNECTION *qc, QUIC_STREAM *qs) {
    if (qc->shutting_down) {
        return false;
    }
    switch (qs->send_state) {
    case QUIC_SSTREAM_STATE_READY:
    case QUIC_SSTREAM_STATE_SEND:
    case QUIC_SSTREAM_STATE_DATA_SENT:
        break;
    default:
        return false;
    }
    // A final size other than all ones means the end of the stream is already fixed, so buffer
    // room alone does not make it writable.
    if (qs->sstream == nullptr || kvrl_quic_sstream_buffer_avail(qs->sstream) == 0 ||
        qs->send_final_size != ~uint64_t(0)) {
        return false;
    }
    // The credit must exceed the stream's current size: at size 1000 a limit of 1000 gives false
    // and 1001 gives true. The argument 1 also demands an active channel.
    return kvrl_quic_sstream_cur_size(qs->sstream) < kvrl_quic_txfc_limit(&qs->txfc) && quic_mutation_allowed(qc, 1);
}

bool stream_write_error(const QUIC_CONNECTION *qc, const QUIC_XSO *xso, const QUIC_STREAM *qs) {
    // The peer's request to stop is an error for the writer until this side has asked for its own
    // reset.
    return kvrl_quic_stream_has_send(qs) && qs->peer_stop_sending && !xso->requested_reset && !qc->shutting_down;
}

uint64_t stream_events(QUIC_CONNECTION *qc, QUIC_XSO *xso, uint64_t events) {
    QUIC_STREAM *qs = xso->stream;
    uint64_t out = 0;
    if (qs == nullptr) {
        return 0;
    }
    if ((events & SSL_POLL_EVENT_R) != 0 && stream_readable(xso, qs)) {
        out |= SSL_POLL_EVENT_R;
    }
    if ((events & SSL_POLL_EVENT_ER) != 0 && stream_read_error(xso, qs)) {
        out |= SSL_POLL_EVENT_ER;
    }
    if ((events & SSL_POLL_EVENT_W) != 0 && stream_writable(qc, qs)) {
        out |= SSL_POLL_EVENT_W;
    }
    if ((events & SSL_POLL_EVENT_EW) != 0 && stream_write_error(qc, xso, qs)) {
        out |= SSL_POLL_EVENT_EW;
    }
    return out;
}

uint64_t connection_events(QUIC_CONNECTION *qc, uint64_t events) {
    QUIC_CHANNEL *ch = qc->ch;
    QUIC_STREAM_MAP *qsm = kvrl_quic_channel_get_qsm(ch);
    const struct {
        uint64_t bit;
        bool on;
    } table[] = {
        {SSL_POLL_EVENT_EC, kvrl_quic_channel_is_term_any(ch) != 0},
        {SSL_POLL_EVENT_ECD, kvrl_quic_channel_is_terminated(ch) != 0},
        {SSL_POLL_EVENT_ISB, kvrl_quic_stream_map_accept_count(qsm, 0) > 0},
        {SSL_POLL_EVENT_ISU, kvrl_quic_stream_map_accept_count(qsm, 1) > 0},
    };
    uint64_t out = 0;
    for (const auto &t : table) {
        if ((events & t.bit) != 0 && t.on) {
            out |= t.bit;
        }
    }
    // Pass 0 answers for bidirectional streams and pass 1 for unidirectional ones; opening a
    // stream needs an active channel as well as room under the stream limit.
    for (int uni = 0; uni <= 1; ++uni) {
        const uint64_t bit = uni ? SSL_POLL_EVENT_OSU : SSL_POLL_EVENT_OSB;
        if ((events & bit) != 0 && !qc->shutting_down && quic_mutation_allowed(qc, 1) &&
            kvrl_quic_channel_is_new_local_stream_admissible(ch, uni)) {
            out |= bit;
        }
    }
    return out;
}

uint64_t listener_events(QUIC_LISTENER *ql, uint64_t events) {
    uint64_t out = 0;
    if ((events & SSL_POLL_EVENT_EL) != 0 && !kvrl_quic_port_is_running(ql->port)) {
        out |= SSL_POLL_EVENT_EL;
    }
    if ((events & SSL_POLL_EVENT_IC) != 0 && kvrl_quic_port_have_incoming(ql->port)) {
        out |= SSL_POLL_EVENT_IC;
    }
    return out;
}

}  // namespace

namespace kvrl::quic {

// The answer with the engine lock held.
int poll_object_events_locked(QUIC_OP_CONTEXT *ctx, uint64_t events, int do_tick, uint64_t *revents) {
    uint64_t out = 0;
    QUIC_CONNECTION *qc = ctx->qc;
    // Before the connection is started the answer is W or nothing: a request for R and W yields W.
    // This also covers streams, since their context carries qc, and it returns before any tick or
    // channel access.
    if (qc != nullptr && !qc->started) {
        *revents = events & SSL_POLL_EVENT_W;
        return 1;
    }
    if (do_tick) {
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ctx->obj->engine), 0);
    }
    // For a connection this is its default stream, if it has one, so a connection poll reports
    // stream and connection events together.
    if (ctx->xso != nullptr) {
        out |= stream_events(qc, ctx->xso, events);
    }
    // A stream's context has qc set too; without the is_stream test its poll would also report
    // connection events.
    if (!ctx->is_stream && qc != nullptr) {
        out |= connection_events(qc, events);
    }
    if (ctx->is_listener) {
        out |= listener_events(ctx->ql, events);
    }
    *revents = out;
    return 1;
}
}  // namespace kvrl::quic

extern "C" {

int kvrl_quic_poll_object_events(SSL *s, uint64_t events, int do_tick, uint64_t *revents) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK)) {
        return 0;
    }
    const int r = kvrl::quic::poll_object_events_locked(&ctx, events, do_tick, revents);
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_notifier_descriptor(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_D | QCTX_LOCK)) {
        return -1;
    }
    // An engine without a notifier gives -1, the same answer as an object that cannot be resolved.
    RIO_SOCKET_NOTIFIER *n = kvrl_quic_reactor_get0_notifier(kvrl_quic_engine_get0_reactor(ctx.obj->engine));
    const int fd = n != nullptr ? n->rfd : -1;
    quic_unlock(&ctx);
    return fd;
}

int kvrl_quic_enter_wait_section(SSL *s, QUIC_REACTOR_WAIT_CTX *wctx) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_D | QCTX_LOCK)) {
        return 0;
    }
    const int r = kvrl_quic_reactor_wait_ctx_enter(wctx, kvrl_quic_engine_get0_reactor(ctx.obj->engine));
    quic_unlock(&ctx);
    return r;
}

void kvrl_quic_leave_wait_section(SSL *s, QUIC_REACTOR_WAIT_CTX *wctx) {
    QUIC_OP_CONTEXT ctx;
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_D | QCTX_LOCK)) {
        return;
    }
    // The reactor is looked up again from s, so s must belong to the same engine as the object
    // used to enter.
    kvrl_quic_reactor_wait_ctx_leave(wctx, kvrl_quic_engine_get0_reactor(ctx.obj->engine));
    quic_unlock(&ctx);
}
}  // extern "C"
