// How the transport machinery below the channel reaches it: the
// depacketiser and the reassembly limits (which raise the errors they find
// in received data on it) call it directly; the stream map knows no
// channel and is given the callbacks below, with the channel as their
// argument, by the channel that owns it.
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
}

// Called by the stream map when a stream becomes active: the engine's next
// tick is due now, not at the deadline the last tick computed.
void kvrl_quic_channel_on_stream_active(QUIC_CHANNEL *ch);

// Raises on ch (nothing without a channel).
inline void kvrl_quic_channel_raise(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type, const char *reason,
                                    const char *src_file, int src_line, const char *src_func) {
    if (ch != nullptr) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, error_code, frame_type, reason, nullptr, src_file, src_line,
                                                   src_func);
    }
}
