// What the stream-object and stream data-path modules share: the last-error
// values they record, the option bit that turns on buffer cleansing, and
// the send-part check of every write-side call.
#pragma once

#include "quic_obj_local.h"

#include <kovrel/ssl_stream.h>

#include <cstdint>

namespace quic_xso {

// Last-error values of connections and streams (the TLS API's error kinds).
inline constexpr int kErrorNone = 0, kErrorWantRead = 2, kErrorWantWrite = 3, kErrorZeroReturn = 6;

// The common "SSL lib" reason (library 20 with the common flag).
inline constexpr int kReasonSslLib = ERR_LIB_SSL | ERR_REASON_COMMON;

// Stream option bit: plaintext buffers are wiped when released.
inline constexpr uint64_t kStreamOptCleanse = 0x2;

// A send buffer grows on demand up to this size, never beyond.
inline constexpr size_t kMaxSendBuffer = 6 * 1024 * 1024;

// Records a non-error outcome of an I/O call (want read or write, zero
// return) on the context's stream, else its connection; nothing outside an
// I/O call.
inline void set_last_error(QUIC_OP_CONTEXT *ctx, int kind) {
    if (!ctx->in_io) {
        return;
    }
    if (ctx->is_stream && ctx->xso != nullptr) {
        ctx->xso->last_error = kind;
    } else if (ctx->qc != nullptr) {
        ctx->qc->last_error = kind;
    }
}

// The smoothed round-trip time of the connection's channel.
KVRL_TIME_VALUE smoothed_rtt(QUIC_CONNECTION *qc);

// Applies option bit 0x2 to the cleansing of the stream's two buffers.
void apply_cleanse(QUIC_XSO *xso);

// Whether the stream may take more data: a ready send part moves to
// sending first.  Raises under func "stream recv only", "stream finished"
// (end already set, or all acknowledged), "stream reset" or "internal
// error" (no stream) and returns 0; 1 when usable.
int send_part_usable(QUIC_OP_CONTEXT *ctx, QUIC_XSO *xso, const char *func);
// The same check without raising: 0 when usable, else the reason.
int send_part_problem(QUIC_XSO *xso);

}  // namespace quic_xso

// The application write path's append: the bytes are limited to the
// stream's send credit and the send buffer grows (to at most 6 MiB) when
// they would not fit.  1 with the count consumed, 0 when growing or
// appending failed.
int kvrl_quic_xso_append(QUIC_XSO *xso, const unsigned char *buf, size_t len, size_t *actual);
