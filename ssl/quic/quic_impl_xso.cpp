// QUIC stream objects: the application's handle on one stream of a
// connection, the connection's default stream and its modes, opening and
// accepting streams, the incoming-stream policy, and the stream queries and
// actions (kind, id, part states and error codes, conclude, reset, send
// buffer size).  The stream itself lives in the channel's stream map; the
// object adds only the application-side state.
#include "quic_impl_local.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <atomic>

namespace {

// Ids of the first streams the peer may open, bidirectional then
// unidirectional (RFC 9000 section 2.1), by this endpoint's role.
constexpr uint64_t kFirstPeerStream[2][2] = {{1, 3}, {0, 2}};

// The count is changed directly, and nothing is freed when it reaches zero. A caller passing -1
// must therefore know that another reference keeps the connection alive.
void add_conn_ref(QUIC_CONNECTION *qc, int32_t n) {
    std::atomic_ref<int32_t>(qc->obj.ssl.references).fetch_add(n, std::memory_order_acq_rel);
}

// Undoes the base set-up of an object that never became usable.
void discard_base(QUIC_XSO *xso) {
    // Valid only after kvrl_quic_obj_setup succeeded and before the object took a connection
    // reference or was counted in num_xso, because neither is undone here. The memory goes last
    // since the earlier steps still read from it.
    SSL *s = &xso->obj.ssl;
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_SSL, s, &s->ex_data);
    SSL_CTX_release(s->ctx);
    CRYPTO_lock_destroy(s->lock);
    KVRL_FREE(xso);
}

// Membership is read from the list link itself, so no separate flag has to be kept in step with
// the queue.
bool queued_for_accept(const QUIC_STREAM *s) { return s->accept_node.next != nullptr; }

// The peer's first stream of the default-stream lookup while it still
// waits in the accept queue, else null.
QUIC_STREAM *peer_default_candidate(QUIC_CONNECTION *qc) {
    // The role picks the row: a client looks for stream 1 and then 3, a server for 0 and then 2.
    // If both wait, the bidirectional one wins.
    const int server = qc->as_server ? 1 : 0;
    for (int uni = 0; uni < 2; ++uni) {
        QUIC_STREAM *s = kvrl_quic_channel_get_stream_by_id(qc->ch, kFirstPeerStream[server][uni]);
        // A stream can exist in the map and yet be out of the accept queue because an object
        // already took it. Without the queue test it could get a second object.
        if (s != nullptr && queued_for_accept(s)) {
            return s;
        }
    }
    return nullptr;
}

// Argument block for default_stream_arrived. The found field means something only after the
// predicate has returned 1.
struct DefaultWait {
    QUIC_CONNECTION *qc;
    QUIC_STREAM *found;
};

// Wait predicate: 1 ends the wait with the stream in found, 0 means nothing has arrived yet, and
// -1 gives up because the connection no longer allows changes.
int default_stream_arrived(void *arg) {
    auto *w = static_cast<DefaultWait *>(arg);
    if (!quic_mutation_allowed(w->qc, 1)) {
        return -1;
    }
    w->found = peer_default_candidate(w->qc);
    return w->found != nullptr ? 1 : 0;
}

// Takes a peer stream out of the accept queue, giving the peer its credit
// back with the current round-trip estimate.
void take_from_accept_queue(QUIC_CONNECTION *qc, QUIC_STREAM *qs) {
    kvrl_quic_stream_map_remove_accept(kvrl_quic_channel_get_qsm(qc->ch), qs, quic_xso::smoothed_rtt(qc));
}

}  // namespace

namespace quic_xso {

KVRL_TIME_VALUE smoothed_rtt(QUIC_CONNECTION *qc) {
    KVRL_RTT_INFO rtt{};
    kvrl_statm_copy_rtt(kvrl_quic_channel_get_statm(qc->ch), &rtt);
    return rtt.smoothed_rtt;
}

// Pushes the cleanse option down to whichever buffers exist; a one-way stream may lack one of
// them. The buffers get the setting as it is at this call, so a later change of ssl_options needs
// another call.
void apply_cleanse(QUIC_XSO *xso) {
    const int secure = (xso->ssl_options & kStreamOptCleanse) != 0 ? 1 : 0;
    if (xso->stream->rstream != nullptr) {
        kvrl_quic_rstream_set_secure(xso->stream->rstream, secure);
    }
    if (xso->stream->sstream != nullptr) {
        kvrl_quic_sstream_set_secure(xso->stream->sstream, secure);
    }
}

// Returns 0 if data may still be appended, otherwise the reason code to raise. It is more than a
// query: a stream in READY state has its send part put into use here. A result of 0 also
// guarantees that the stream and its sstream are non-null.
int send_part_problem(QUIC_XSO *xso) {
    QUIC_STREAM *qs = xso != nullptr ? xso->stream : nullptr;
    if (qs == nullptr) {
        return ERR_R_INTERNAL_ERROR;
    }
    switch (qs->send_state) {
    case QUIC_SSTREAM_STATE_NONE:
        return SSL_R_STREAM_RECV_ONLY;
    case QUIC_SSTREAM_STATE_READY:
        // The first use of the send part happens here, and the fall-through then applies the same
        // buffer checks as for a stream already sending.
        if (!kvrl_quic_stream_map_use_send_part(kvrl_quic_channel_get_qsm(xso->conn->ch), qs)) {
            return ERR_R_INTERNAL_ERROR;
        }
        [[fallthrough]];
    case QUIC_SSTREAM_STATE_SEND:
    case QUIC_SSTREAM_STATE_DATA_SENT:
        // The state alone is not enough: once the final size is fixed no byte may follow, even
        // while earlier data is still being sent.
        return qs->sstream == nullptr || qs->sstream->have_final_size != 0 ? SSL_R_STREAM_FINISHED : 0;
    case QUIC_SSTREAM_STATE_DATA_RECVD:
        return SSL_R_STREAM_FINISHED;
    case QUIC_SSTREAM_STATE_RESET_SENT:
    case QUIC_SSTREAM_STATE_RESET_RECVD:
        return SSL_R_STREAM_RESET;
    default:
        return ERR_R_INTERNAL_ERROR;
    }
}

// Turns the reason code into a raised error under the caller's function name, so conclude and
// reset report the same problems as their own.
int send_part_usable(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, const char *func) {
    const int why = send_part_problem(xso);
    return why == 0 ? 1 : QUIC_RAISE_NORMAL(ctx, func, why);
}

}  // namespace quic_xso

extern "C" {

// Moves the default-stream role and settles the references. Example: with one reference on the
// connection, create_xso_from_stream raises it to 2 and num_xso from 0 to 1; making that object
// the default brings them back to 1 and 0. Passing the current default changes no reference, and
// only the touch part then has an effect.
void qc_set_default_xso(QUIC_CONNECTION *qc, QUIC_XSO *xso, int touch) {
    QUIC_XSO *old = qc->default_xso;
    if (xso != old) {
        qc->default_xso = xso;
        if (xso != nullptr) {
            // The default stream gives its reference on the connection
            // back: the two would otherwise keep each other alive.  It is
            // no longer counted among the stand-alone stream objects.
            add_conn_ref(qc, -1);
            // The test keeps the count from going below zero.
            if (qc->num_xso > 0) {
                --qc->num_xso;
            }
        } else {
            // The stream that stops being the default stands alone again.
            add_conn_ref(qc, 1);
        }
        // The connection held the reference on its former default stream. It is dropped only after
        // default_xso has been changed, so a release that frees the object does not leave the
        // connection pointing at it.
        if (old != nullptr) {
            SSL_release(&old->obj.ssl);
        }
    }
    // Recording the touch is separate from the swap, because opening or accepting a stream must
    // also rule out a later automatic default. The policy is recomputed since its automatic
    // setting depends on this flag.
    if (touch) {
        qc->default_xso_created = 1;
        qc_update_reject_policy(qc);
    }
}

// Wraps an existing stream in a new object that holds a reference on the connection. On failure it
// returns null with an error raised and leaves qs alone, so the caller decides what becomes of the
// stream.
QUIC_XSO *create_xso_from_stream(QUIC_CONNECTION *qc, QUIC_STREAM *qs) {
    static constexpr char kFunc[] = "create_xso_from_stream";
    auto *xso = static_cast<QUIC_XSO *>(KVRL_ZALLOC(sizeof(QUIC_XSO)));
    if (xso == nullptr) {
        QUIC_RAISE_NORMAL(nullptr, kFunc, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if (!kvrl_quic_obj_setup(&xso->obj, qc->obj.ssl.ctx, SSL_KIND_QUIC_STREAM, &qc->obj, nullptr, nullptr)) {
        QUIC_RAISE_NORMAL(nullptr, kFunc, ERR_R_INTERNAL_ERROR);
        // The base set-up did not complete, so only the memory is freed here; discard_base would
        // tear down members that may not exist.
        KVRL_FREE(xso);
        return nullptr;
    }
    // A stand-alone stream object must keep its connection alive, as the application may release
    // the connection handle first. qc_set_default_xso gives this reference back if the object
    // becomes the default.
    if (SSL_add_ref(&qc->obj.ssl) == 0) {
        QUIC_RAISE_NORMAL(nullptr, kFunc, quic_xso::kReasonSslLib);
        discard_base(xso);
        return nullptr;
    }
    xso->conn = qc;
    xso->stream = qs;
    xso->last_error = quic_xso::kErrorNone;
    xso->ssl_mode = qc->default_ssl_mode;
    // Of the connection's default options, just those that have a meaning for a stream are
    // inherited.
    xso->ssl_options = qc->default_ssl_options & kQuicStreamOptionsMask;
    ++qc->num_xso;
    // Must follow the assignments of stream and ssl_options, both of which it reads.
    quic_xso::apply_cleanse(xso);
    return xso;
}

// Lets a read on the connection adopt the peer's first stream as the default. Returns 1 with
// ctx->xso set, so that the caller can go on with the read, and 0 otherwise.
int qc_wait_for_default_xso_for_read(QUIC_OP_CONTEXT *ctx, int peek) {
    static constexpr char kFunc[] = "qc_wait_for_default_xso_for_read";
    QUIC_CONNECTION *qc = ctx->qc;
    if (qc->default_xso_created || qc->default_stream_mode == kQuicDefaultStreamNone) {
        // One default stream per connection: once it went, the
        // application uses stream objects.
        return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_NO_STREAM);
    }
    QUIC_STREAM *qs = peer_default_candidate(qc);
    if (qs == nullptr) {
        // The stream may be waiting in input not processed yet, so the connection gets a chance to
        // advance before the second look.
        qctx_maybe_autotick(ctx);
        qs = peer_default_candidate(qc);
    }
    if (qs == nullptr) {
        // A peek neither waits nor raises an error nor sets the last error when there is no
        // stream.
        if (peek) {
            return 0;
        }
        // No new stream can come on a terminating connection, so this is reported as a shutdown
        // and not as a reason to retry.
        if (kvrl_quic_channel_is_term_any(qc->ch)) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        }
        if (!qctx_blocking(ctx)) {
            // In non-blocking mode the caller learns from want-read that the same call may succeed
            // later.
            quic_xso::set_last_error(ctx, quic_xso::kErrorWantRead);
            return 0;
        }
        DefaultWait w{qc, nullptr};
        const int r = block_until_pred(ctx, default_stream_arrived, &w, 0);
        if (r == 0) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
        }
        if (r < 0) {
            return 0;
        }
        qs = w.found;
    }
    take_from_accept_queue(qc, qs);
    QUIC_XSO *xso = create_xso_from_stream(qc, qs);
    if (xso == nullptr) {
        return 0;
    }
    // Adopting the stream also marks the default as created, so this function refuses if it is
    // called again.
    qc_set_default_xso(qc, xso, 1);
    if (qc->default_xso == nullptr) {
        return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
    ctx->xso = xso;
    return 1;
}

}  // extern "C"

// ---- Opening and accepting streams ----

namespace {

struct AdmitWait {
    QUIC_CONNECTION *qc;
    int is_uni;
};

// Wait predicate with the same return convention as default_stream_arrived; it ends the wait once
// the peer's stream limit leaves room for a stream of this direction.
int stream_admissible(void *arg) {
    auto *w = static_cast<AdmitWait *>(arg);
    if (!quic_mutation_allowed(w->qc, 1)) {
        return -1;
    }
    return kvrl_quic_channel_is_new_local_stream_admissible(w->qc->ch, w->is_uni);
}

// Runs with the connection lock held. Returns a new stand-alone stream object, or null with an
// error raised.
SSL *open_stream_locked(QUIC_OP_CONTEXT *ctx, uint64_t flags) {
    static constexpr char kFunc[] = "quic_conn_stream_new";
    QUIC_CONNECTION *qc = ctx->qc;
    const int is_uni = (flags & SSL_STREAM_FLAG_UNI) != 0 ? 1 : 0;
    if (!quic_mutation_allowed(qc, 0)) {
        QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        return nullptr;
    }
    // The ADVANCE flag skips the limit check altogether, so such a call neither waits nor fails
    // because of the stream count.
    if ((flags & SSL_STREAM_FLAG_ADVANCE) == 0 && !kvrl_quic_channel_is_new_local_stream_admissible(qc->ch, is_uni)) {
        // NO_BLOCK applies to this one call and wins over a connection in blocking mode.
        if ((flags & SSL_STREAM_FLAG_NO_BLOCK) != 0 || !qctx_blocking(ctx)) {
            QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_STREAM_COUNT_LIMITED);
            return nullptr;
        }
        AdmitWait w{qc, is_uni};
        const int r = block_until_pred(ctx, stream_admissible, &w, 0);
        // Checked before r, because a wait cut short by the connection ending returns a negative
        // value too and should be reported as a shutdown, not as an internal error.
        if (!quic_mutation_allowed(qc, 1)) {
            QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
            return nullptr;
        }
        if (r <= 0) {
            QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
    }
    QUIC_STREAM *qs = kvrl_quic_channel_new_stream_local(qc->ch, is_uni);
    if (qs == nullptr) {
        QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    QUIC_XSO *xso = create_xso_from_stream(qc, qs);
    if (xso == nullptr) {
        // The stream was made a moment ago and nobody else refers to it, so it is handed back to
        // the map when no object could be made for it.
        kvrl_quic_stream_map_release(kvrl_quic_channel_get_qsm(qc->ch), qs);
        return nullptr;
    }
    // From now on no default stream is made automatically.
    qc_set_default_xso(qc, qc->default_xso, 1);
    return &xso->obj.ssl;
}

// The effective incoming-stream policy (see qc_update_reject_policy).
int effective_policy(const QUIC_CONNECTION *qc) {
    // An explicit policy wins over the default-stream state.
    if (qc->incoming_stream_policy != kQuicIncomingAuto) {
        return qc->incoming_stream_policy;
    }
    // Automatic policy: an application living on the default stream would never accept others, so
    // they are rejected. With default-stream mode none, or before any stream was touched, they are
    // accepted.
    return (qc->default_xso != nullptr || qc->default_xso_created) && qc->default_stream_mode != kQuicDefaultStreamNone
               ? kQuicIncomingReject
               : kQuicIncomingAccept;
}

// The accept queue's head of the kind asked for: -1 any, 0 bidirectional,
// 1 unidirectional.
QUIC_STREAM *queued_stream(QUIC_CONNECTION *qc, int want_uni) {
    QUIC_STREAM_MAP *qsm = kvrl_quic_channel_get_qsm(qc->ch);
    // Both calls only look; the stream stays queued until take_from_accept_queue.
    return want_uni < 0 ? kvrl_quic_stream_map_peek_accept(qsm) : kvrl_quic_stream_map_find_accept(qsm, want_uni);
}

// Carries the whole operation context, not just the connection, because the predicate raises its
// own error.
struct AcceptWait {
    QUIC_OP_CONTEXT *ctx;
    int want_uni;
    QUIC_STREAM *found;
};

int incoming_stream_arrived(void *arg) {
    static constexpr char kFunc[] = "wait_for_incoming_stream";
    auto *w = static_cast<AcceptWait *>(arg);
    if (!quic_mutation_allowed(w->ctx->qc, 1)) {
        // Raised here, so kvrl_quic_accept_stream adds an error only for a result of 0 and a
        // negative one is not reported twice.
        QUIC_RAISE_NORMAL(w->ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        return -1;
    }
    w->found = queued_stream(w->ctx->qc, w->want_uni);
    return w->found != nullptr ? 1 : 0;
}

}  // namespace

extern "C" {

// Callers that already hold the lock pass need_lock as 0.
SSL *quic_conn_stream_new(QUIC_OP_CONTEXT *ctx, uint64_t flags, int need_lock) {
    if (need_lock) {
        quic_lock(ctx->obj);
    }
    SSL *s = open_stream_locked(ctx, flags);
    if (need_lock) {
        quic_unlock_obj(ctx->obj);
    }
    return s;
}

SSL *kvrl_quic_open_stream(SSL *s, uint64_t flags) {
    QUIC_OP_CONTEXT ctx{};
    // QCTX_LOCK is left out on purpose of the flags: quic_conn_stream_new takes the lock itself,
    // as its last argument asks.
    if (!expect_quic_as(s, &ctx, QCTX_C)) {
        return nullptr;
    }
    return quic_conn_stream_new(&ctx, flags, 1);
}

SSL *kvrl_quic_accept_stream(SSL *s, uint64_t flags) {
    static constexpr char kFunc[] = "kvrl_quic_accept_stream";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK)) {
        return nullptr;
    }
    QUIC_CONNECTION *qc = ctx.qc;
    SSL *result = nullptr;
    // Neither or both kind flags: any kind.
    const bool uni_only = (flags & SSL_ACCEPT_STREAM_UNI) != 0 && (flags & SSL_ACCEPT_STREAM_BIDI) == 0;
    const bool bidi_only = (flags & SSL_ACCEPT_STREAM_BIDI) != 0 && (flags & SSL_ACCEPT_STREAM_UNI) == 0;
    const int want_uni = uni_only ? 1 : bidi_only ? 0 : -1;
    // Under the reject policy accepting is a usage error, whatever the queue holds.
    if (effective_policy(qc) == kQuicIncomingReject) {
        QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        quic_unlock(&ctx);
        return nullptr;
    }
    QUIC_STREAM *qs = queued_stream(qc, want_uni);
    if (qs == nullptr) {
        // An empty queue is a normal outcome for a non-blocking call: null comes back without an
        // error raised.
        if ((flags & SSL_ACCEPT_STREAM_NO_BLOCK) != 0 || !qctx_blocking(&ctx)) {
            quic_unlock(&ctx);
            return nullptr;
        }
        // Waits for a stream of the kind asked for: taking the queue's head
        // whatever its kind would hand over a stream the caller excluded.
        AcceptWait w{&ctx, want_uni, nullptr};
        const int r = block_until_pred(&ctx, incoming_stream_arrived, &w, 0);
        if (r == 0) {
            QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_INTERNAL_ERROR);
        }
        if (r <= 0) {
            quic_unlock(&ctx);
            return nullptr;
        }
        qs = w.found;
    }
    // The object is made before the stream leaves the queue, so after a failure the stream is
    // still there for a later call.
    QUIC_XSO *xso = create_xso_from_stream(qc, qs);
    if (xso != nullptr) {
        take_from_accept_queue(qc, qs);
        // Keeps the default as it is but marks it as created. With the automatic policy and a
        // default-stream mode other than none, effective_policy answers reject from here on, so an
        // application that accepts repeatedly needs mode none or an explicit accept policy.
        qc_set_default_xso(qc, qc->default_xso, 1);
        result = &xso->obj.ssl;
    }
    quic_unlock(&ctx);
    return result;
}

size_t kvrl_quic_accept_stream_queue_length(SSL *s) {
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK)) {
        return 0;
    }
    const size_t n = kvrl_quic_stream_map_total_accept_count(kvrl_quic_channel_get_qsm(ctx.qc->ch));
    quic_unlock(&ctx);
    return n;
}

int kvrl_quic_set_default_stream_mode(SSL *s, uint32_t mode) {
    static constexpr char kFunc[] = "kvrl_quic_set_default_stream_mode";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK)) {
        return 0;
    }
    int ok = 0;
    // The flag is also set by opening or accepting a stream, so the mode has to be chosen before
    // any of these.
    if (ctx.qc->default_xso_created) {
        QUIC_RAISE_TEXT(&ctx, kFunc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, "too late to change default stream mode");
    } else if (mode > kQuicDefaultStreamAutoUni) {
        QUIC_RAISE_TEXT(&ctx, kFunc, ERR_R_PASSED_INVALID_ARGUMENT, "bad default stream type");
    } else {
        ctx.qc->default_stream_mode = mode;
        ok = 1;
    }
    quic_unlock(&ctx);
    return ok;
}

int kvrl_quic_set_incoming_stream_policy(SSL *s, int policy, uint64_t aec) {
    static constexpr char kFunc[] = "kvrl_quic_set_incoming_stream_policy";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_LOCK)) {
        return 0;
    }
    int ok = 0;
    // The range test relies on the policy constants being consecutive, with auto lowest and reject
    // highest.
    if (policy < kQuicIncomingAuto || policy > kQuicIncomingReject) {
        QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_PASSED_INVALID_ARGUMENT);
    } else {
        ctx.qc->incoming_stream_policy = policy;
        ctx.qc->incoming_stream_aec = aec;
        ok = 1;
    }
    // Also runs after a refused policy, where the stored values are unchanged.
    qc_update_reject_policy(ctx.qc);
    quic_unlock(&ctx);
    return ok;
}

}  // extern "C"

// ---- Queries ----

namespace {

// The error code matters for the two reset states; the others carry 0.
struct PartState {
    int state;
    uint64_t aec;
};

// The order of the tests sets the precedence: wrong direction, then closed connection, then the
// part's own state. A part that had finished therefore reports CONN_CLOSED once the connection is
// terminating.
PartState quic_stream_part_state(QUIC_CONNECTION *qc, const QUIC_STREAM *qs, bool is_write) {
    if (kvrl_quic_stream_is_uni(qs) && (is_write ? !kvrl_quic_stream_has_send(qs) : !kvrl_quic_stream_has_recv(qs))) {
        return {SSL_STREAM_STATE_WRONG_DIR, 0};
    }
    if (kvrl_quic_channel_is_term_any(qc->ch)) {
        return {SSL_STREAM_STATE_CONN_CLOSED, 0};
    }
    if (!is_write) {
        switch (qs->recv_state) {
        case QUIC_RSTREAM_STATE_DATA_READ:
            return {SSL_STREAM_STATE_FINISHED, 0};
        case QUIC_RSTREAM_STATE_RESET_RECVD:
        case QUIC_RSTREAM_STATE_RESET_READ:
            // A peer normally answers STOP_SENDING with a reset. If this endpoint asked with code
            // 7 and the reset then arrives, the result stays RESET_LOCAL with 7, because the local
            // request came first.
            if (qs->stop_sending) {
                return {SSL_STREAM_STATE_RESET_LOCAL, qs->stop_sending_aec};
            }
            return {SSL_STREAM_STATE_RESET_REMOTE, qs->peer_reset_stream_aec};
        default:
            if (qs->stop_sending) {
                return {SSL_STREAM_STATE_RESET_LOCAL, qs->stop_sending_aec};
            }
            return {SSL_STREAM_STATE_OK, 0};
        }
    }
    // A reset this endpoint sent is reported as local with its code, also
    // when it answered the peer's STOP_SENDING.
    if (qs->send_state == QUIC_SSTREAM_STATE_RESET_SENT || qs->send_state == QUIC_SSTREAM_STATE_RESET_RECVD) {
        return {SSL_STREAM_STATE_RESET_LOCAL, qs->reset_stream_aec};
    }
    // The peer asked to stop, but no reset has gone out yet; after that the test above takes over
    // and reports it as local.
    if (qs->peer_stop_sending) {
        return {SSL_STREAM_STATE_RESET_REMOTE, qs->peer_stop_sending_aec};
    }
    // Finished means the peer has acknowledged all data. A concluded stream still in DATA_SENT
    // reports OK.
    if (qs->send_state == QUIC_SSTREAM_STATE_DATA_RECVD) {
        return {SSL_STREAM_STATE_FINISHED, 0};
    }
    return {SSL_STREAM_STATE_OK, 0};
}

// Part state of the object's stream (or the connection's default stream),
// under the lock; nullopt-like -1 state for a wrong object.
PartState part_state_of(SSL *s, bool is_write, bool *ok) {
    QUIC_OP_CONTEXT ctx{};
    *ok = false;
    // On failure the state is SSL_STREAM_STATE_NONE and ok stays false; ok is what error_code_of
    // relies on.
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_LOCK)) {
        return {SSL_STREAM_STATE_NONE, 0};
    }
    PartState st{SSL_STREAM_STATE_NONE, 0};
    if (ctx.xso != nullptr && ctx.xso->stream != nullptr) {
        st = quic_stream_part_state(ctx.qc, ctx.xso->stream, is_write);
        *ok = true;
    }
    quic_unlock(&ctx);
    return st;
}

// Returns 1 for a reset part, 0 for one that finished normally, and -1 for the rest, including a
// part still open. The output is written only with 1 and may be null.
int error_code_of(SSL *s, bool is_write, uint64_t *app_error_code) {
    bool ok = false;
    const PartState st = part_state_of(s, is_write, &ok);
    if (!ok) {
        return -1;
    }
    switch (st.state) {
    case SSL_STREAM_STATE_RESET_LOCAL:
    case SSL_STREAM_STATE_RESET_REMOTE:
        if (app_error_code != nullptr) {
            *app_error_code = st.aec;
        }
        return 1;
    case SSL_STREAM_STATE_FINISHED:
        return 0;
    default:
        return -1;
    }
}

}  // namespace

extern "C" {

int kvrl_quic_stream_kind(SSL *s) {
    QUIC_OP_CONTEXT ctx{};
    // No lock is requested here, so no path below unlocks.
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S)) {
        return SSL_STREAM_KIND_BIDI;
    }
    if (ctx.xso == nullptr) {
        // Without a default stream yet the application may still read or
        // write first, which decides the kind.
        return ctx.qc->default_xso_created || ctx.qc->default_stream_mode == kQuicDefaultStreamNone
                   ? SSL_STREAM_KIND_NONE
                   : SSL_STREAM_KIND_BIDI;
    }
    const QUIC_STREAM *qs = ctx.xso->stream;
    if (!kvrl_quic_stream_is_uni(qs)) {
        return SSL_STREAM_KIND_BIDI;
    }
    // A one-way stream can be written only by the side that opened it.
    return kvrl_quic_stream_is_local(qs) ? SSL_STREAM_KIND_WRITE : SSL_STREAM_KIND_READ;
}

uint64_t kvrl_quic_stream_id(SSL *s) {
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_LOCK)) {
        // All ones cannot be a real id, as QUIC stream ids have at most 62 bits.
        return ~uint64_t{0};
    }
    const uint64_t id = ctx.xso->stream->id;
    quic_unlock(&ctx);
    return id;
}

int kvrl_quic_stream_is_local(SSL *s) {
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_LOCK)) {
        // Failure is -1, since 0 already means that the peer opened the stream.
        return -1;
    }
    const int local = kvrl_quic_stream_is_local(ctx.xso->stream);
    quic_unlock(&ctx);
    return local;
}

int kvrl_quic_stream_read_state(SSL *s) {
    bool ok = false;
    return part_state_of(s, false, &ok).state;
}

int kvrl_quic_stream_write_state(SSL *s) {
    bool ok = false;
    return part_state_of(s, true, &ok).state;
}

int kvrl_quic_stream_read_error_code(SSL *s, uint64_t *app_error_code) {
    return error_code_of(s, false, app_error_code);
}

int kvrl_quic_stream_write_error_code(SSL *s, uint64_t *app_error_code) {
    return error_code_of(s, true, app_error_code);
}

// ---- Actions ----

int kvrl_quic_conn_stream_conclude(SSL *s) {
    static constexpr char kFunc[] = "kvrl_quic_conn_stream_conclude";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_AUTO_S | QCTX_LOCK)) {
        return 0;
    }
    if (!quic_mutation_allowed(ctx.qc, 1)) {
        QUIC_RAISE_NORMAL(&ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        quic_unlock(&ctx);
        return 0;
    }
    // Also brings an unused stream's send part into use, so a stream can be concluded without a
    // byte written, and makes sure sstream is non-null for the next steps.
    if (!quic_xso::send_part_usable(&ctx, ctx.xso, kFunc)) {
        quic_unlock(&ctx);
        return 0;
    }
    QUIC_STREAM *qs = ctx.xso->stream;
    kvrl_quic_sstream_set_fin(qs->sstream);
    // The end marker may come with no new data, so the map must look at the stream again to learn
    // that there is something to send.
    kvrl_quic_stream_map_update_state(kvrl_quic_channel_get_qsm(ctx.qc->ch), qs);
    qctx_maybe_autotick(&ctx);
    quic_unlock(&ctx);
    return 1;
}

int kvrl_quic_stream_reset(SSL *s, const SSL_STREAM_RESET_ARGS *args) {
    static constexpr char kFunc[] = "kvrl_quic_stream_reset";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_AUTO_S | QCTX_LOCK)) {
        return 0;
    }
    const uint64_t aec = args != nullptr ? args->quic_error_code : 0;
    // A stream already concluded or reset is refused here, and one never written to gets its send
    // part first.
    int ok = quic_xso::send_part_usable(&ctx, ctx.xso, kFunc);
    if (ok) {
        ok = kvrl_quic_stream_map_reset_send(kvrl_quic_channel_get_qsm(ctx.qc->ch), ctx.xso->stream, aec);
        if (ok) {
            // Recorded only once the map has taken the reset, so a failed call leaves no trace on
            // the object.
            ctx.xso->requested_reset = 1;
        }
    }
    quic_unlock(&ctx);
    return ok;
}

int kvrl_quic_set_write_buffer_size(SSL *s, size_t size) {
    static constexpr char kFunc[] = "kvrl_quic_set_write_buffer_size";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_S | QCTX_AUTO_S | QCTX_LOCK)) {
        return 0;
    }
    // Success is the starting value: a stream whose sending is over, or which has no send buffer,
    // has nothing to resize and the call still returns 1.
    int ok = 1;
    QUIC_STREAM *qs = ctx.xso->stream;
    if (!kvrl_quic_stream_has_send(qs)) {
        ok = QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    } else if ((qs->send_state == QUIC_SSTREAM_STATE_READY || qs->send_state == QUIC_SSTREAM_STATE_SEND ||
                qs->send_state == QUIC_SSTREAM_STATE_DATA_SENT) &&
               qs->sstream != nullptr && !kvrl_quic_sstream_resize(qs->sstream, size)) {
        ok = QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
    quic_unlock(&ctx);
    return ok;
}

}  // extern "C"
