// The recording channel of quic_test_channel.h.  Its definitions are
// strong: they take the place of the library's channel, which every
// program that links the library's QUIC objects also contains.
#define KVRL_QUIC_RECORDING_CHANNEL 1
#include "test/support/quic_test_channel.h"

#include "ssl/quic/quic_channel.h"

extern "C" void kvrl_quic_channel_raise_protocol_error_loc(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type,
                                                           const char *reason, const void *, const char *src_file, int,
                                                           const char *src_func) {
    // A null channel stops the test before the increment. Every other call is counted, but just
    // the first, which finds raised at 0, goes on to fill the fields.
    if (ch == nullptr || ch->raised++ != 0) {
        return;
    }
    ch->error_code = error_code;
    ch->frame_type = frame_type;
    // A std::string must not be built from a null pointer, so null texts become empty ones.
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

extern "C" QUIC_CHANNEL_DEPACK *kvrl_quic_channel_get_depack(QUIC_CHANNEL *ch) {
    return ch != nullptr ? &ch->depack : nullptr;
}

namespace {

// Time stands still for the flow controllers: the interval between two readings of this clock is
// zero.
KVRL_TIME_VALUE test_now(void *) { return 1000; }

}  // namespace

extern "C" QUIC_STREAM *kvrl_quic_channel_new_stream_remote(QUIC_CHANNEL *ch, uint64_t stream_id, int type) {
    QUIC_STREAM_MAP *qsm = ch->depack.qsm;
    // Bit 0 of a stream type names the initiator, 1 for the server. A stream of the channel's own
    // role cannot come from the peer, so type 1 is refused on a server and type 0 on a client.
    if (ch->fail_new_stream || ((type & 1) != 0) == (ch->is_server != 0)) {
        return nullptr;
    }
    QUIC_STREAM *s = kvrl_quic_stream_create(qsm, stream_id, type);
    if (s == nullptr) {
        return nullptr;
    }
    bool ok = kvrl_quic_rxfc_setup(&s->rxfc, ch->conn_rxfc, ch->stream_window, ch->stream_window * 12, test_now,
                                   nullptr) != 0;
    // Without a connection-level controller the stream's receive window is set up again as a
    // standalone one.
    if (ok && ch->conn_rxfc == nullptr) {
        ok = kvrl_quic_rxfc_setup_standalone(&s->rxfc, ch->stream_window, test_now, nullptr) != 0;
    }
    ok = ok && (s->rstream = kvrl_quic_rstream_create(nullptr, nullptr, ch->limits)) != nullptr;
    // Bit 1 clear means a bidirectional stream, which also needs a send side.
    if (ok && (type & 2) == 0) {
        ok = kvrl_quic_txfc_setup(&s->txfc, ch->conn_txfc) != 0 &&
             (s->sstream = kvrl_quic_sstream_create(8192)) != nullptr;
    }
    if (!ok) {
        // The half-built stream is released before it has been queued for acceptance or recorded
        // in remote_streams.
        kvrl_quic_stream_map_release(qsm, s);
        return nullptr;
    }
    kvrl_quic_stream_map_push_accept(qsm, s);
    ch->remote_streams.push_back(stream_id);
    return s;
}

extern "C" void kvrl_quic_channel_on_new_conn_id(QUIC_CHANNEL *ch, const QUIC_FRAME_NEW_CONN_ID *) {
    ++ch->new_conn_ids;
}

extern "C" void kvrl_quic_channel_on_remote_conn_close(QUIC_CHANNEL *ch, const QUIC_FRAME_CONN_CLOSE *f) {
    ch->remote_close_codes.push_back(f->error_code);
}

extern "C" int kvrl_quic_channel_on_handshake_confirmed(QUIC_CHANNEL *ch) {
    ++ch->handshake_confirmed;
    return 1;
}
