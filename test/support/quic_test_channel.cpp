// The recording channel of quic_test_channel.h.
#include "test/support/quic_test_channel.h"

#include "ssl/quic/quic_channel.h"

extern "C" void kvrl_quic_channel_raise_protocol_error_loc(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type,
                                                           const char *reason, const void *, const char *src_file, int,
                                                           const char *src_func) {
    if (ch == nullptr || ch->raised++ != 0) {
        return;
    }
    ch->error_code = error_code;
    ch->frame_type = frame_type;
    ch->reason = reason != nullptr ? reason : "";
    ch->src_file = src_file != nullptr ? src_file : "";
    ch->src_func = src_func != nullptr ? src_func : "";
}

extern "C" int kvrl_quic_channel_is_server(const QUIC_CHANNEL *ch) { return ch != nullptr ? ch->is_server : 0; }

extern "C" void kvrl_quic_channel_start_close_from_cause(QUIC_CHANNEL *ch) {
    if (ch != nullptr) {
        ++ch->close_from_cause;
    }
}
