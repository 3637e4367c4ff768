// The QUIC stream data path behind SSL_read, SSL_peek, SSL_write, the
// pending queries and the write with flags: bytes move between the caller
// and a stream's receive and send buffers, flow control learns what was
// read, the end of the stream and resets are reported, and writes follow
// one of three disciplines: blocking, non-blocking all-or-nothing (a write
// either completes or is retried with the same buffer) and non-blocking
// partial writes.
#include "quic_impl_local.h"

#include "quic_demux.h"
#include "quic_record_rx.h"

#include <kovrel/err.h>

#include "internal/err.h"

#include <algorithm>

namespace {

QUIC_STREAM_MAP *qsm_of(QUIC_CONNECTION *qc) { return kvrl_quic_channel_get_qsm(qc->ch); }

// The end of the stream is reached and nothing is left: the application is
// told once by zero return (and again by every later read).
int retire_fin(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso) {
    xso->retired_fin = 1;
    quic_xso::set_last_error(ctx, quic_xso::kErrorZeroReturn);
    return 0;
}

// One read attempt on the stream of xso: 1 with the count (possibly 0), or
// 0 at the end of the stream (zero return), after a reset, on a send-only
// stream or on an internal failure.
int quic_read_actual(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, void *buf, size_t len, size_t *bytes_read, int peek) {
    static constexpr char kFunc[] = "quic_read_actual";
    QUIC_CONNECTION *qc = ctx->qc;
    QUIC_STREAM *qs = xso->stream;
    *bytes_read = 0;
    switch (qs->recv_state) {
    case QUIC_RSTREAM_STATE_RECV:
    case QUIC_RSTREAM_STATE_SIZE_KNOWN:
    case QUIC_RSTREAM_STATE_DATA_RECVD: {
        int is_fin = 0;
        auto *out = static_cast<unsigned char *>(buf);
        const int ok = peek ? kvrl_quic_rstream_peek(qs->rstream, out, len, bytes_read, &is_fin)
                            : kvrl_quic_rstream_read(qs->rstream, out, len, bytes_read, &is_fin);
        if (!ok) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
        }
        if (peek) {
            if (*bytes_read > 0) {
                return 1;
            }
        } else {
            if (*bytes_read > 0 && !kvrl_quic_rxfc_retire(&qs->rxfc, *bytes_read, quic_xso::smoothed_rtt(qc))) {
                return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
            }
            if (is_fin) {
                kvrl_quic_stream_map_notify_all_read(qsm_of(qc), qs);
            }
            if (*bytes_read > 0) {
                // Flow-control credit may now be due to the peer.
                kvrl_quic_stream_map_update_state(qsm_of(qc), qs);
            }
        }
        if (*bytes_read == 0 && is_fin) {
            return retire_fin(ctx, xso);
        }
        return 1;
    }
    case QUIC_RSTREAM_STATE_DATA_READ:
        return retire_fin(ctx, xso);
    case QUIC_RSTREAM_STATE_RESET_RECVD:
        kvrl_quic_stream_map_notify_reset_read(qsm_of(qc), qs);
        [[fallthrough]];
    case QUIC_RSTREAM_STATE_RESET_READ:
        return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_STREAM_RESET);
    case QUIC_RSTREAM_STATE_NONE:
        return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_STREAM_SEND_ONLY);
    default:
        return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
}

struct ReadAgain {
    QUIC_OP_CONTEXT *ctx;
    void *buf;
    size_t len;
    size_t *bytes_read;
    int peek;
};

// The blocking read's predicate: holds once a read returned bytes; fatal
// when the connection can no longer be used or a read failed.
int quic_read_again(void *arg) {
    static constexpr char kFunc[] = "quic_read_again";
    auto *a = static_cast<ReadAgain *>(arg);
    if (!quic_mutation_allowed(a->ctx->qc, 1)) {
        QUIC_RAISE_NORMAL(a->ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        return -1;
    }
    if (!quic_read_actual(a->ctx, a->ctx->xso, a->buf, a->len, a->bytes_read, a->peek)) {
        return -1;
    }
    return *a->bytes_read > 0 ? 1 : 0;
}

int read_locked(QUIC_OP_CONTEXT *ctx, void *buf, size_t len, size_t *bytes_read, int peek) {
    static constexpr char kFunc[] = "quic_read";
    QUIC_CONNECTION *qc = ctx->qc;
    if (quic_do_handshake(ctx) != 1) {
        return 0;
    }
    if (ctx->xso == nullptr && !qc_wait_for_default_xso_for_read(ctx, 0)) {
        return 0;
    }
    if (!quic_read_actual(ctx, ctx->xso, buf, len, bytes_read, peek)) {
        return 0;
    }
    if (*bytes_read == 0) {
        if (!quic_mutation_allowed(qc, 0)) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        }
        if (qctx_blocking(ctx)) {
            ReadAgain a{ctx, buf, len, bytes_read, peek};
            const int r = block_until_pred(ctx, quic_read_again, &a, 0);
            if (r == 0) {
                return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
            }
            if (r < 0) {
                return 0;
            }
        } else {
            qctx_maybe_autotick(ctx);
            if (!quic_read_actual(ctx, ctx->xso, buf, len, bytes_read, peek)) {
                return 0;
            }
            if (*bytes_read == 0) {
                quic_xso::set_last_error(ctx, quic_xso::kErrorWantRead);
                return 0;
            }
        }
    }
    if (quic_mutation_allowed(qc, 0)) {
        // Flow-control credit and acknowledgements go out.
        qctx_maybe_autotick(ctx);
    }
    return 1;
}

}  // namespace

extern "C" {

int quic_read(SSL *s, void *buf, size_t len, size_t *bytes_read, int peek) {
    *bytes_read = 0;
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK | QCTX_IO)) {
        return 0;
    }
    const int r = read_locked(&ctx, buf, len, bytes_read, peek);
    if (r == 0) {
        *bytes_read = 0;
    }
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_method_read(SSL *s, void *buf, size_t len, size_t *bytes_read) {
    return quic_read(s, buf, len, bytes_read, 0);
}

int kvrl_quic_method_peek(SSL *s, void *buf, size_t len, size_t *bytes_read) {
    return quic_read(s, buf, len, bytes_read, 1);
}

size_t kvrl_quic_pending_int(const SSL *s, int check_channel) {
    static constexpr char kFunc[] = "kvrl_quic_pending_int";
    QUIC_OP_CONTEXT ctx{};
    if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK)) {
        return 0;
    }
    QUIC_CONNECTION *qc = ctx.qc;
    size_t answer = 0;
    if (!qc->started) {
        quic_unlock(&ctx);
        return 0;
    }
    if (ctx.xso == nullptr) {
        const bool can_wait = !qc->default_xso_created && qc->default_stream_mode != kQuicDefaultStreamNone;
        if (!qc_wait_for_default_xso_for_read(&ctx, 1)) {
            if (can_wait) {
                QUIC_RAISE_NORMAL(&ctx, kFunc, SSL_R_NO_STREAM);
            }
            quic_unlock(&ctx);
            return 0;
        }
    }
    QUIC_STREAM *qs = ctx.xso->stream;
    if (qs == nullptr) {
        QUIC_RAISE_NORMAL(&ctx, kFunc, ERR_R_INTERNAL_ERROR);
        quic_unlock(&ctx);
        return 0;
    }
    switch (qs->recv_state) {
    case QUIC_RSTREAM_STATE_RECV:
    case QUIC_RSTREAM_STATE_SIZE_KNOWN:
    case QUIC_RSTREAM_STATE_DATA_RECVD: {
        size_t avail = 0;
        int fin = 0;
        if (!kvrl_quic_rstream_readable_bytes(qs->rstream, &avail, &fin)) {
            avail = 0;
        }
        answer = check_channel ? (avail > 0 || fin ? 1 : 0) : avail;
        break;
    }
    case QUIC_RSTREAM_STATE_RESET_RECVD:
        answer = check_channel ? 1 : 0;
        break;
    default:
        break;
    }
    if (check_channel && answer == 0) {
        QUIC_DEMUX *demux = kvrl_quic_port_get0_demux(kvrl_quic_channel_get0_port(qc->ch));
        const bool unprocessed = kvrl_qrx_unprocessed_pending(kvrl_quic_channel_get0_qrx(qc->ch)) > 0 ||
                                 (demux != nullptr && kvrl_quic_demux_has_pending(demux));
        answer = unprocessed || kvrl_quic_channel_is_term_any(qc->ch) ? 1 : 0;
    }
    quic_unlock(&ctx);
    return answer;
}

size_t kvrl_quic_method_pending(const SSL *s) { return kvrl_quic_pending_int(s, 0); }

}  // extern "C"

// ---- Writing ----

// Appends what the peer's flow-control credit allows, growing the send
// buffer (up to its limit) when the data would not fit: 1 with the count,
// 0 when growing or appending failed.
int kvrl_quic_xso_append(QUIC_XSO *xso, const unsigned char *buf, size_t len, size_t *actual) {
    QUIC_STREAM *qs = xso->stream;
    QUIC_SSTREAM *sstream = qs->sstream;
    const uint64_t appended = kvrl_quic_sstream_cur_size(sstream);
    const uint64_t limit = kvrl_quic_txfc_limit(&qs->txfc);
    const uint64_t credit = limit > appended ? limit - appended : 0;
    if (len > credit) {
        len = static_cast<size_t>(credit);
    }
    const size_t avail = kvrl_quic_sstream_buffer_avail(sstream);
    const size_t size = kvrl_quic_sstream_buffer_size(sstream);
    if (avail < len && size < quic_xso::kMaxSendBuffer) {
        // Grown by this write's shortfall, to the limit at most.
        const size_t want = std::min(size + (len - avail), quic_xso::kMaxSendBuffer);
        if (!kvrl_quic_sstream_resize(sstream, want)) {
            return 0;
        }
    }
    return kvrl_quic_sstream_append(sstream, buf, len, actual);
}

namespace {

enum class Tick { none, automatic, always };

void quic_post_write(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, bool did_append, bool did_append_all, uint64_t flags,
                     Tick tick) {
    QUIC_STREAM_MAP *qsm = qsm_of(xso->conn);
    if (did_append_all && (flags & SSL_WRITE_FLAG_CONCLUDE) != 0) {
        kvrl_quic_sstream_set_fin(xso->stream->sstream);
    }
    if (did_append || did_append_all) {
        // The stream may become active for transmission.
        kvrl_quic_stream_map_update_state(qsm, xso->stream);
    }
    if (tick == Tick::always) {
        kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ctx->obj->engine), 0);
    } else if (tick == Tick::automatic) {
        qctx_maybe_autotick(ctx);
    }
}

struct WriteAgain {
    QUIC_OP_CONTEXT *ctx;
    QUIC_XSO *xso;
    const unsigned char *buf;
    size_t len;
    size_t total_written;
    uint64_t flags;
    int err_reason;  // remembered for the caller to raise
    const char *err_func;
};

// The blocking write's predicate: appends what it can; holds when nothing
// remains, fatal when the stream or connection can no longer take data.
int quic_write_again(void *arg) {
    auto *a = static_cast<WriteAgain *>(arg);
    if (!quic_mutation_allowed(a->ctx->qc, 1)) {
        return -1;
    }
    if (const int why = quic_xso::send_part_problem(a->xso); why != 0) {
        a->err_reason = why;
        return -1;
    }
    size_t actual = 0;
    if (!kvrl_quic_xso_append(a->xso, a->buf, a->len, &actual)) {
        a->err_reason = ERR_R_INTERNAL_ERROR;
        return -1;
    }
    quic_post_write(a->ctx, a->xso, actual > 0, actual == a->len, a->flags, Tick::none);
    a->buf += actual;
    a->len -= actual;
    a->total_written += actual;
    return a->len == 0 ? 1 : 0;
}

int quic_write_blocking(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, const unsigned char *buf, size_t len, uint64_t flags,
                        size_t *written) {
    static constexpr char kFunc[] = "quic_write_blocking";
    size_t actual = 0;
    if (!kvrl_quic_xso_append(xso, buf, len, &actual)) {
        *written = 0;
        return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
    quic_post_write(ctx, xso, actual > 0, actual == len, flags, Tick::always);
    *written = actual;
    if (actual == len) {
        return 1;
    }
    WriteAgain a{ctx, xso, buf + actual, len - actual, actual, flags, 0, kFunc};
    const int r = block_until_pred(ctx, quic_write_again, &a, 0);
    if (r <= 0) {
        if (!quic_mutation_allowed(ctx->qc, 1)) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
        }
        return QUIC_RAISE_NORMAL(ctx, kFunc, a.err_reason != 0 ? a.err_reason : ERR_R_INTERNAL_ERROR);
    }
    *written = a.total_written;
    return 1;
}

void aon_clear(QUIC_XSO *xso) {
    xso->aon_write_in_progress = 0;
    xso->aon_buf_base = nullptr;
    xso->aon_buf_len = 0;
    xso->aon_buf_pos = 0;
}

int quic_write_nonblocking_aon(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, const unsigned char *buf, size_t len,
                               uint64_t flags, size_t *written) {
    static constexpr char kFunc[] = "quic_write_nonblocking_aon";
    const bool in_progress = xso->aon_write_in_progress != 0;
    const bool may_move = (xso->ssl_mode & kQuicModeMovingBuffer) != 0;
    const unsigned char *part = buf;
    size_t part_len = len;
    if (in_progress) {
        // Only the retry of the write in progress may come now.
        if ((!may_move && xso->aon_buf_base != buf) || len != xso->aon_buf_len) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_BAD_WRITE_RETRY);
        }
        part = buf + xso->aon_buf_pos;
        part_len = len - xso->aon_buf_pos;
    }
    size_t actual = 0;
    if (!kvrl_quic_xso_append(xso, part, part_len, &actual)) {
        *written = 0;
        return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
    quic_post_write(ctx, xso, actual > 0, actual == part_len, flags, Tick::automatic);
    if (actual == part_len) {
        *written = in_progress ? xso->aon_buf_len : len;
        aon_clear(xso);
        return 1;
    }
    if (!in_progress && actual > 0) {
        xso->aon_write_in_progress = 1;
        xso->aon_buf_base = buf;
        xso->aon_buf_len = len;
        xso->aon_buf_pos = actual;
    } else if (in_progress) {
        xso->aon_buf_pos += actual;
    }
    *written = 0;
    quic_xso::set_last_error(ctx, quic_xso::kErrorWantWrite);
    return 0;
}

int quic_write_nonblocking_epw(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, const unsigned char *buf, size_t len,
                               uint64_t flags, size_t *written) {
    static constexpr char kFunc[] = "quic_write_nonblocking_epw";
    size_t actual = 0;
    if (!kvrl_quic_xso_append(xso, buf, len, &actual)) {
        *written = 0;
        return QUIC_RAISE_NORMAL(ctx, kFunc, ERR_R_INTERNAL_ERROR);
    }
    quic_post_write(ctx, xso, actual > 0, actual == len, flags, Tick::automatic);
    if (actual == 0) {
        quic_xso::set_last_error(ctx, quic_xso::kErrorWantWrite);
        return 0;
    }
    *written = actual;
    return 1;
}

int write_locked(QUIC_OP_CONTEXT *ctx, const void *buf, size_t len, uint64_t flags, size_t *written) {
    static constexpr char kFunc[] = "kvrl_quic_write_flags";
    QUIC_XSO *xso = ctx->xso;
    const bool partial = xso != nullptr && (xso->ssl_mode & kQuicModePartialWrite) != 0;
    if ((flags & ~uint64_t{SSL_WRITE_FLAG_CONCLUDE}) != 0) {
        return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_UNSUPPORTED_WRITE_FLAG);
    }
    if (!quic_mutation_allowed(ctx->qc, 0)) {
        return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_PROTOCOL_IS_SHUTDOWN);
    }
    if (quic_do_handshake(ctx) != 1) {
        return 0;
    }
    if (len == 0) {
        if ((flags & SSL_WRITE_FLAG_CONCLUDE) == 0) {
            return 1;
        }
        // A connection without a default stream has nothing to conclude:
        // the caller is told rather than given a success that did nothing.
        if (xso == nullptr) {
            return QUIC_RAISE_NORMAL(ctx, kFunc, SSL_R_NO_STREAM);
        }
        // A stream without send part, or whose data is all acknowledged,
        // has no send buffer left to conclude.
        if (!quic_xso::send_part_usable(ctx, xso, kFunc)) {
            return 0;
        }
        kvrl_quic_sstream_set_fin(xso->stream->sstream);
        kvrl_quic_stream_map_update_state(qsm_of(ctx->qc), xso->stream);
        qctx_maybe_autotick(ctx);
        return 1;
    }
    if (!quic_xso::send_part_usable(ctx, xso, kFunc)) {
        return 0;
    }
    const auto *bytes = static_cast<const unsigned char *>(buf);
    if (qctx_blocking(ctx)) {
        return quic_write_blocking(ctx, xso, bytes, len, flags, written);
    }
    if (partial) {
        return quic_write_nonblocking_epw(ctx, xso, bytes, len, flags, written);
    }
    return quic_write_nonblocking_aon(ctx, xso, bytes, len, flags, written);
}

}  // namespace

extern "C" {

int kvrl_quic_write_flags(SSL *s, const void *buf, size_t len, uint64_t flags, size_t *written) {
    *written = 0;
    QUIC_OP_CONTEXT ctx{};
    const uint32_t req =
        len == 0 ? (QCTX_C | QCTX_S | QCTX_LOCK | QCTX_IO) : (QCTX_S | QCTX_AUTO_S | QCTX_LOCK | QCTX_IO);
    if (!expect_quic_as(s, &ctx, req)) {
        return 0;
    }
    const int r = write_locked(&ctx, buf, len, flags, written);
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_method_write(SSL *s, const void *buf, size_t len, size_t *written) {
    return kvrl_quic_write_flags(s, buf, len, 0, written);
}

}  // extern "C"
