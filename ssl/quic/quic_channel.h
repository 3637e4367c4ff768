// What the transport machinery (the stream map, reassembly and the
// depacketiser) calls on its QUIC channel.
#pragma once

#include <cstddef>
#include <cstdint>

struct QUIC_CHANNEL;

extern "C" {
// Raises a protocol error found in received data: the QUIC error code, the
// frame type that showed it (0 for none), a fixed reason text, a saved
// error state (may be null) and the source location.  Only the first call
// per channel counts; it starts closing the connection.
void kvrl_quic_channel_raise_protocol_error_loc(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type,
                                                const char *reason, const void *err_state, const char *src_file,
                                                int src_line, const char *src_func);
// 1 for a server channel.
int kvrl_quic_channel_is_server(const QUIC_CHANNEL *ch);
// Moves a channel whose shutdown waited for its streams to be flushed on to
// closing the connection.
void kvrl_quic_channel_start_close_from_cause(QUIC_CHANNEL *ch);
// A stream has just become active (it has something to send): the engine's
// next tick is due now, not at the deadline the last tick computed.
void kvrl_quic_channel_tx_work_queued(QUIC_CHANNEL *ch);
}

// The channel's role; a client without a channel.
inline int kvrl_quic_channel_role_is_server(const QUIC_CHANNEL *ch) {
    return ch != nullptr && kvrl_quic_channel_is_server(ch) != 0 ? 1 : 0;
}

inline void kvrl_quic_channel_shutdown_flushed(QUIC_CHANNEL *ch) {
    if (ch != nullptr) {
        kvrl_quic_channel_start_close_from_cause(ch);
    }
}

// Nothing without a channel.
inline void kvrl_quic_channel_stream_became_active(QUIC_CHANNEL *ch) {
    if (ch != nullptr) {
        kvrl_quic_channel_tx_work_queued(ch);
    }
}

// Raises on ch (nothing without a channel).
inline void kvrl_quic_channel_raise(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type, const char *reason,
                                    const char *src_file, int src_line, const char *src_func) {
    if (ch != nullptr) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, error_code, frame_type, reason, nullptr, src_file, src_line,
                                                   src_func);
    }
}
