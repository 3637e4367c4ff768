// What the transport machinery calls on its QUIC channel.  Outside the
// channel these calls are weak references: a program without the channel
// links, and a call site checks the function is present before calling
// it.  The transport tests link a recording channel in its place.
#pragma once

#include <cstddef>
#include <cstdint>

struct QUIC_CHANNEL;

// The channel's own sources define KVRL_QUIC_CHANNEL_DEFINES before any
// include: their definitions are weak, so that the tests' recording
// channel (which defines KVRL_QUIC_RECORDING_CHANNEL and so strong ones)
// takes their place in a program that links both, as every program does
// that links the library with its QUIC objects.  Everywhere else these are
// weak references.
#ifndef KVRL_QUIC_CHANNEL_REF
#ifdef KVRL_QUIC_RECORDING_CHANNEL
#define KVRL_QUIC_CHANNEL_REF
#define KVRL_QUIC_CHANNEL_HAS(fn) true
#elif defined(KVRL_QUIC_CHANNEL_DEFINES)
#define KVRL_QUIC_CHANNEL_REF __attribute__((weak))
#define KVRL_QUIC_CHANNEL_HAS(fn) true
#else
#define KVRL_QUIC_CHANNEL_REF __attribute__((weak))
#define KVRL_QUIC_CHANNEL_HAS(fn) ((fn) != nullptr)
#endif
#endif

extern "C" {
// Raises a protocol error found in received data: the QUIC error code, the
// frame type that showed it (0 for none), a fixed reason text, a saved
// error state (may be null) and the source location.  Only the first call
// per channel counts; it starts closing the connection.
KVRL_QUIC_CHANNEL_REF void kvrl_quic_channel_raise_protocol_error_loc(QUIC_CHANNEL *ch, uint64_t error_code,
                                                                      uint64_t frame_type, const char *reason,
                                                                      const void *err_state, const char *src_file,
                                                                      int src_line, const char *src_func);
// 1 for a server channel.
KVRL_QUIC_CHANNEL_REF int kvrl_quic_channel_is_server(const QUIC_CHANNEL *ch);
// Moves a channel whose shutdown waited for its streams to be flushed on to
// closing the connection.
KVRL_QUIC_CHANNEL_REF void kvrl_quic_channel_start_close_from_cause(QUIC_CHANNEL *ch);
}

// The channel's role; a client when no channel is linked.  These helpers
// have internal linkage: the presence test differs in the channel itself.
static inline int kvrl_quic_channel_role_is_server(const QUIC_CHANNEL *ch) {
    return KVRL_QUIC_CHANNEL_HAS(kvrl_quic_channel_is_server) && kvrl_quic_channel_is_server(ch) != 0 ? 1 : 0;
}

static inline void kvrl_quic_channel_shutdown_flushed(QUIC_CHANNEL *ch) {
    if (KVRL_QUIC_CHANNEL_HAS(kvrl_quic_channel_start_close_from_cause)) {
        kvrl_quic_channel_start_close_from_cause(ch);
    }
}

// Raises on ch through the channel when one is linked.
static inline void kvrl_quic_channel_raise(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type,
                                           const char *reason, const char *src_file, int src_line,
                                           const char *src_func) {
    if (KVRL_QUIC_CHANNEL_HAS(kvrl_quic_channel_raise_protocol_error_loc)) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, error_code, frame_type, reason, nullptr, src_file, src_line,
                                                   src_func);
    }
}
