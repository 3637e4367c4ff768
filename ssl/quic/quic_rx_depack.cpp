// The receive depacketiser (RFC 9000 sections 12.4, 19 and 3; RFC 9001
// section 6.2 for acknowledgements across a key update).
#include "quic_rx_depack.h"
#include "quic_token_store.h"

#include "internal/mem.h"

namespace {

// Turns one decrypted packet into state changes: kvrl_quic_handle_frames picks the packet number
// space, wraps the payload in a reader and runs depack_process_frames, which peeks at a frame
// type, checks it against the packet type and calls the matching handler. The handlers share that
// reader, so a handler must consume its whole frame before the loop can find the next. They return
// 1 to go on or 0 to abandon the packet, in most cases through fail(), which raises the connection
// error first. Frames that name a stream resolve it through depack_do_implicit_stream_create. Only
// a packet whose frames all succeeded is reported to the ACK manager.
constexpr const char *kSrcFile = "ssl/quic/quic_rx_depack";
// A stream id is a 62-bit number whose low two bits give the type, which leaves 60 bits of ordinal
// for each type. The value 2^60 itself is still accepted as a count.
constexpr uint64_t kMaxStreamCount = uint64_t(1) << 60;  // RFC 9000 section 19.11
// Keeps an accepted count within num_ack_range_scratch, which is 32 bits wide, so the narrowing
// cast in depack_do_frame_ack loses nothing.
constexpr uint64_t kMaxAckRanges = (uint64_t(1) << 28) - 1;
// One byte of frame type and the eight bytes echoed from the challenge.
constexpr size_t kPathResponseLen = 9;

// One packet being taken apart.
struct Depack {
    QUIC_CHANNEL *ch;
    QUIC_CHANNEL_DEPACK *st;
    QUIC_RX_PACKET *pkt;
    // Packet number space: the index into crypto_recv and crypto_rxfc, and the space in which the
    // ACK manager looks up acknowledged packets.
    uint32_t space;
};

// The default argument is evaluated where the call is written, so the error carries the caller's
// line and not this one. The constant result lets a handler raise and give up in one return
// statement.
int fail(const Depack &d, uint64_t code, uint64_t frame_type, const char *reason, const char *func,
         int line = __builtin_LINE()) {
    kvrl_quic_channel_raise(d.ch, code, frame_type, reason, kSrcFile, line, func);
    return 0;
}

// Passes its own line on explicitly; without that, fail() would record the line of this wrapper
// for every decode error.
int decode_error(const Depack &d, uint64_t frame_type, const char *func, int line = __builtin_LINE()) {
    return fail(d, QUIC_ERR_FRAME_ENCODING_ERROR, frame_type, "decode error", func, line);
}

// Finds the stream a frame names, creating the peer's streams up to it
// (RFC 9000 section 3.2: opening a stream opens every lower one of its
// type).  1 with *out set, 1 with *out null when the stream is gone and the
// frame is to be ignored, or 0 after an error.
int depack_do_implicit_stream_create(QUIC_CHANNEL *ch, uint64_t stream_id, uint64_t frame_type, QUIC_STREAM **out) {
    // Spelled out because __func__ inside the lambda below would name the lambda's call operator
    // and not this function.
    static constexpr const char *kFunc = "depack_do_implicit_stream_create";
    QUIC_CHANNEL_DEPACK *st = kvrl_quic_channel_get_depack(ch);
    const auto fail = [ch](uint64_t code, uint64_t type, const char *reason, int line = __builtin_LINE()) {
        kvrl_quic_channel_raise(ch, code, type, reason, kSrcFile, line, kFunc);
        return 0;
    };
    *out = kvrl_quic_stream_map_find(st->qsm, stream_id);
    if (*out != nullptr) {
        return 1;
    }
    // The bits above the type number the streams of one type from 0. Id 9 is binary 1001: ordinal
    // 2, bidirectional, opened by the server.
    const uint64_t ordinal = stream_id >> 2;
    const bool uni = (stream_id & QUIC_STREAM_DIR_UNI) != 0;
    const bool by_server = (stream_id & QUIC_STREAM_INITIATOR_SERVER) != 0;
    // True when the peer opened the stream, whichever side we are. Only such streams may come into
    // being here; our own are judged by the second half of the function.
    if (by_server != (st->is_server != 0)) {
        QUIC_RXFC *count = uni ? st->max_streams_uni_rxfc : st->max_streams_bidi_rxfc;
        // The stream limit is kept as a flow controller that counts streams in place of bytes, so
        // ordinal 2 is charged as a total of 3. A zero result is an internal failure; going over
        // the limit is recorded in the controller and has to be asked for separately.
        if (count == nullptr || !kvrl_quic_rxfc_on_frame(count, ordinal + 1, 0)) {
            return fail(QUIC_ERR_INTERNAL_ERROR, frame_type, "internal error (stream count RXFC)");
        }
        if (kvrl_quic_rxfc_error(count, 0) != 0) {
            return fail(QUIC_ERR_STREAM_LIMIT_ERROR, frame_type, "exceeded maximum allowed streams");
        }
        // A reference, so the increments in the loop land in the channel's state. The value is the
        // lowest ordinal the peer has not opened yet.
        uint64_t &next = uni ? st->next_remote_stream_ordinal_uni : st->next_remote_stream_ordinal_bidi;
        if (ordinal < next) {
            return 1;  // opened before and freed since
        }
        QUIC_STREAM *s = nullptr;
        // Runs at least once, since ordinal is not below next, so s ends as the stream the frame
        // named. With next at 0, id 9 creates streams 1, 5 and 9 and leaves next at 3. The limit
        // check above must come first, because it is what bounds this loop.
        while (next <= ordinal) {
            const uint64_t id = (next << 2) | (stream_id & 3);
            s = kvrl_quic_channel_new_stream_remote(ch, id, int(stream_id & 3));
            if (s == nullptr) {
                return fail(QUIC_ERR_INTERNAL_ERROR, frame_type, "internal error (stream allocation)");
            }
            // Advanced only after the stream exists, so a failed allocation leaves next at the
            // ordinal that is still missing.
            ++next;
        }
        *out = s;
        return 1;
    }
    // For streams of our own the peer may refer only to ordinals we have already handed out. A
    // lower one that the map no longer holds has been freed and is ignored; a higher one was never
    // opened and is an error.
    const uint64_t next_local = uni ? st->next_local_stream_ordinal_uni : st->next_local_stream_ordinal_bidi;
    if (ordinal < next_local) {
        return 1;
    }
    return fail(QUIC_ERR_STREAM_STATE_ERROR, frame_type, "STREAM frame for nonexistent stream");
}

// Charges a stream's receive flow control and raises what it recorded.
int charge_stream(const Depack &d, QUIC_STREAM *s, uint64_t end, int fin, uint64_t frame_type, const char *func) {
    if (!kvrl_quic_rxfc_on_frame(&s->rxfc, end, fin)) {
        return fail(d, QUIC_ERR_INTERNAL_ERROR, frame_type, "internal error (flow control)", func);
    }
    const int err = kvrl_quic_rxfc_error(&s->rxfc, 0);
    if (err != 0) {
        return fail(d, uint64_t(err), frame_type, "flow control violation", func);
    }
    return 1;
}

int depack_do_frame_ping(const Depack &d, kvrl::PacketReader &r) {
    if (!kvrl_quic_wire_read_frame_ping(r.raw())) {
        return decode_error(d, QUIC_FRAME_TYPE_PING, __func__);
    }
    // The packet being ACK-eliciting is the whole answer (RFC 9000
    // section 19.2): an ACK.  Asking for an ACK-eliciting packet back made
    // two peers that both did so ping each other on every tick for ever,
    // from the first keep-alive on.
    return 1;
}

int depack_do_frame_ack(const Depack &d, kvrl::PacketReader &r, uint64_t frame_type) {
    QUIC_CHANNEL_DEPACK *st = d.st;
    uint64_t count = 0;
    // Only peeks, so the scratch array can be made large enough before the real read below
    // consumes the frame.
    if (!kvrl_quic_wire_peek_ack_range_count(&r.c(), &count) || count > kMaxAckRanges) {
        return decode_error(d, frame_type, __func__);
    }
    // The array grows but never shrinks, so later ACKs with no more ranges than the largest one so
    // far reuse it without allocating.
    if (st->num_ack_range_scratch < count) {
        // Held in a separate pointer because a failed reallocation leaves the old block allocated;
        // overwriting the field with null would leak it.
        auto *grown =
            static_cast<QUIC_ACK_RANGE *>(KVRL_REALLOC(st->ack_range_scratch, size_t(count) * sizeof(QUIC_ACK_RANGE)));
        if (grown == nullptr) {
            return decode_error(d, frame_type, __func__);
        }
        st->ack_range_scratch = grown;
        st->num_ack_range_scratch = uint32_t(count);
    }
    QUIC_FRAME_ACK ack{};
    ack.ranges = st->ack_range_scratch;
    // Goes in as the capacity of the array and is read afterwards as the number of ranges decoded,
    // hence the test for 0 below.
    ack.range_count = st->num_ack_range_scratch;
    if (!kvrl_quic_wire_read_frame_ack(r.raw(), st->rx_ack_delay_exp, &ack, nullptr) || ack.range_count == 0) {
        return decode_error(d, frame_type, __func__);
    }
    // RFC 9001 section 6.2: acknowledging a packet sent with new keys
    // before the peer has updated its own is an error.
    if (d.pkt->hdr->packet_type == QUIC_PACKET_TYPE_1RTT &&
        ((d.pkt->qrx != nullptr && d.pkt->key_epoch < kvrl_qrx_get_key_epoch(d.pkt->qrx)) || st->rxku_expected) &&
        ack.ranges[0].end_pn >= st->txku_pn) {
        // The first range holds the highest packet number acknowledged, so it is enough to test
        // that one. With txku_pn at 500, an ACK up to 510 that arrives under an older key epoch
        // than the receiver's ends here, while one up to 499 passes. The test precedes the ACK
        // manager, which therefore never acts on a refused ACK.
        return fail(d, QUIC_ERR_KEY_UPDATE_ERROR, frame_type,
                    "acked packet which initiated a key update without a corresponding key update", __func__);
    }
    if (!kvrl_ackm_on_rx_ack_frame(st->ackm, &ack, d.space)) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, frame_type, "ACK for unsent packet number", __func__);
    }
    // A 16-bit diagnostic count that wraps to 0 after 65535; nothing here depends on its value.
    ++st->diag_num_rx_ack;
    return 1;
}

int depack_do_frame_reset_stream(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_RESET_STREAM;
    QUIC_FRAME_RESET_STREAM f{};
    if (!kvrl_quic_wire_read_frame_reset_stream(r.raw(), &f)) {
        return decode_error(d, kType, __func__);
    }
    QUIC_STREAM *s = nullptr;
    if (!depack_do_implicit_stream_create(d.ch, f.stream_id, kType, &s)) {
        return 0;
    }
    if (s == nullptr) {
        return 1;
    }
    // A unidirectional stream that we opened has no receiving part, so the peer has nothing to
    // reset on it.
    if (!kvrl_quic_stream_has_recv(s)) {
        return fail(d, QUIC_ERR_STREAM_STATE_ERROR, kType, "RESET_STREAM frame for TX only stream", __func__);
    }
    // The final size is charged as the end of the stream, so bytes that were sent but never
    // arrived still count against flow control. This has to succeed before the stream's receive
    // state is changed.
    if (!charge_stream(d, s, f.final_size, 1, kType, __func__)) {
        return 0;
    }
    (void)kvrl_quic_stream_map_notify_reset_received(d.st->qsm, s, f.app_error_code, f.final_size);
    kvrl_quic_stream_map_update_state(d.st->qsm, s);
    return 1;
}

int depack_do_frame_stop_sending(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_STOP_SENDING;
    QUIC_FRAME_STOP_SENDING f{};
    if (!kvrl_quic_wire_read_frame_stop_sending(r.raw(), &f)) {
        return decode_error(d, kType, __func__);
    }
    QUIC_STREAM *s = nullptr;
    if (!depack_do_implicit_stream_create(d.ch, f.stream_id, kType, &s)) {
        return 0;
    }
    if (s == nullptr) {
        return 1;
    }
    // The mirror of the RESET_STREAM check: a unidirectional stream opened by the peer has no
    // sending part of ours to stop.
    if (!kvrl_quic_stream_has_send(s)) {
        return fail(d, QUIC_ERR_STREAM_STATE_ERROR, kType, "STOP_SENDING frame for RX only stream", __func__);
    }
    // Recorded whatever becomes of the reset below, whose result is ignored.
    s->peer_stop_sending = 1;
    s->peer_stop_sending_aec = f.app_error_code;
    // RFC 9000 section 3.5: answer with a RESET_STREAM carrying the code.
    (void)kvrl_quic_stream_map_reset_send(d.st->qsm, s, f.app_error_code);
    kvrl_quic_stream_map_update_state(d.st->qsm, s);
    return 1;
}

int depack_do_frame_crypto(const Depack &d, kvrl::PacketReader &r, uint64_t *data_len) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_CRYPTO;
    QUIC_FRAME_CRYPTO f{};
    if (!kvrl_quic_wire_read_frame_crypto(r.raw(), 0, &f)) {
        return decode_error(d, kType, __func__);
    }
    *data_len = f.length;
    // Tested before the level is looked up, so an empty frame for a discarded level does not cost
    // the rest of the packet.
    if (f.length == 0) {
        return 1;
    }
    QUIC_RSTREAM *rs = d.st->crypto_recv[d.space];
    if (rs == nullptr) {
        return 0;  // the level is discarded: drop the packet quietly
    }
    QUIC_RXFC *rxfc = d.st->crypto_rxfc[d.space];
    // The charge is the end offset: 200 bytes at offset 1000 count as 1200. This bounds how far
    // ahead of the data already read a peer can make us buffer.
    if (rxfc == nullptr || !kvrl_quic_rxfc_on_frame(rxfc, f.offset + f.length, 0)) {
        return fail(d, QUIC_ERR_INTERNAL_ERROR, kType, "internal error (crypto RXFC)", __func__);
    }
    if (kvrl_quic_rxfc_error(rxfc, 0) != 0) {
        return fail(d, QUIC_ERR_CRYPTO_BUFFER_EXCEEDED, kType, "exceeded maximum crypto buffer", __func__);
    }
    if (!kvrl_quic_rstream_queue_data(rs, d.pkt, f.offset, f.data, f.length, 0)) {
        return fail(d, QUIC_ERR_INTERNAL_ERROR, kType, "internal error (rstream queue)", __func__);
    }
    // Set only once data is queued; a packet whose CRYPTO frames are all empty leaves the mark
    // clear.
    d.st->did_crypto_frame = 1;
    return 1;
}

int depack_do_frame_new_token(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_NEW_TOKEN;
    // Decided by role before the frame is even decoded, so a server answers a malformed NEW_TOKEN
    // with this error too.
    if (d.st->is_server) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, kType, "NEW_TOKEN can only be sent by a server", __func__);
    }
    const uint8_t *token = nullptr;
    size_t token_len = 0;
    if (!kvrl_quic_wire_read_frame_new_token(r.raw(), &token, &token_len)) {
        return decode_error(d, kType, __func__);
    }
    if (token_len == 0) {
        return fail(d, QUIC_ERR_FRAME_ENCODING_ERROR, kType, "zero-length NEW_TOKEN", __func__);
    }
    // A client without a token store, or one that cannot keep the token
    // now, loses nothing but a Retry on its next connection; the packet
    // itself must still be processed and acknowledged.
    (void)kvrl_quic_peer_token_put(d.st->ctx, d.st->peer_addr, token, token_len);
    return 1;
}

int depack_do_frame_stream(const Depack &d, kvrl::PacketReader &r, uint64_t frame_type, uint64_t *data_len) {
    QUIC_FRAME_STREAM f{};
    if (!kvrl_quic_wire_read_frame_stream(r.raw(), 0, &f)) {
        return decode_error(d, frame_type, __func__);
    }
    *data_len = f.length;
    QUIC_STREAM *s = nullptr;
    if (!depack_do_implicit_stream_create(d.ch, f.stream_id, frame_type, &s)) {
        return 0;
    }
    if (s == nullptr) {
        return 1;
    }
    if (!kvrl_quic_stream_has_recv(s)) {
        return fail(d, QUIC_ERR_STREAM_STATE_ERROR, frame_type, "STREAM frame for TX only stream", __func__);
    }
    // Flow control holds even for data discarded below.
    if (!charge_stream(d, s, f.offset + f.length, f.is_fin, frame_type, __func__)) {
        return 0;
    }
    // In the other receive states the stream has no more use for data, as with a late
    // retransmission. The frame is dropped without an error.
    if (s->recv_state != QUIC_RSTREAM_STATE_RECV && s->recv_state != QUIC_RSTREAM_STATE_SIZE_KNOWN) {
        return 1;
    }
    // Notifies only on the first FIN: once the size is known, a repeated FIN finds a different
    // state and skips this.
    if (f.is_fin && s->recv_state == QUIC_RSTREAM_STATE_RECV) {
        (void)kvrl_quic_stream_map_notify_size_known(d.st->qsm, s);
    }
    // We have asked the peer to stop, so the data is not buffered, though its flow control and a
    // final size have been taken into account above.
    if (s->stop_sending) {
        return 1;
    }
    // An empty frame without FIN has nothing to store, but an empty one with FIN must be queued
    // because it marks where the stream ends.
    if ((f.length != 0 || f.is_fin) &&
        (s->rstream == nullptr ||
         !kvrl_quic_rstream_queue_data(s->rstream, d.pkt, f.offset, f.data, f.length, f.is_fin))) {
        return fail(d, QUIC_ERR_INTERNAL_ERROR, frame_type, "internal error (rstream queue)", __func__);
    }
    // Tested for every frame that gets this far and not only for one with FIN, since the frame
    // that completes the stream may be another. If bytes 100 to 149 arrive first with FIN, fin
    // stays 0; when bytes 0 to 99 fill the gap, that frame finds the size known and fin set.
    if (s->recv_state == QUIC_RSTREAM_STATE_SIZE_KNOWN) {
        size_t avail = 0;
        int fin = 0;
        if (!kvrl_quic_rstream_readable_bytes(s->rstream, &avail, &fin)) {
            return fail(d, QUIC_ERR_INTERNAL_ERROR, frame_type, "internal error (rstream available)", __func__);
        }
        if (fin) {
            (void)kvrl_quic_stream_map_notify_all_received(d.st->qsm, s);
        }
    }
    kvrl_quic_stream_map_update_state(d.st->qsm, s);
    return 1;
}

// The map is passed twice, to be walked and as the callback's argument, because a lambda used as a
// plain function pointer cannot capture it.
void update_all(QUIC_STREAM_MAP *qsm) {
    kvrl_quic_stream_map_visit(
        qsm,
        [](QUIC_STREAM *s, void *arg) { kvrl_quic_stream_map_update_state(static_cast<QUIC_STREAM_MAP *>(arg), s); },
        qsm);
}

int depack_do_frame_max_data(const Depack &d, kvrl::PacketReader &r) {
    uint64_t max_data = 0;
    if (!kvrl_quic_wire_read_frame_max_data(r.raw(), &max_data)) {
        return decode_error(d, QUIC_FRAME_TYPE_MAX_DATA, __func__);
    }
    if (d.st->conn_txfc != nullptr) {
        (void)quic_txfc_raise_limit(d.st->conn_txfc, max_data);
    }
    update_all(d.st->qsm);  // connection credit can wake any stream
    return 1;
}

// The limit goes through quic_txfc_raise_limit and its result is ignored, so a late frame carrying
// an older limit is not an error. The stream's state is updated afterwards because new credit may
// let it send again.
int depack_do_frame_max_stream_data(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_MAX_STREAM_DATA;
    uint64_t stream_id = 0, max_data = 0;
    if (!kvrl_quic_wire_read_frame_max_stream_data(r.raw(), &stream_id, &max_data)) {
        return decode_error(d, kType, __func__);
    }
    QUIC_STREAM *s = nullptr;
    if (!depack_do_implicit_stream_create(d.ch, stream_id, kType, &s)) {
        return 0;
    }
    if (s == nullptr) {
        return 1;
    }
    if (!kvrl_quic_stream_has_send(s)) {
        return fail(d, QUIC_ERR_STREAM_STATE_ERROR, kType, "MAX_STREAM_DATA frame for RX only stream", __func__);
    }
    (void)quic_txfc_raise_limit(&s->txfc, max_data);
    kvrl_quic_stream_map_update_state(d.st->qsm, s);
    return 1;
}

int depack_do_frame_max_streams(const Depack &d, kvrl::PacketReader &r, uint64_t frame_type) {
    uint64_t max_streams = 0;
    if (!kvrl_quic_wire_read_frame_max_streams(r.raw(), &max_streams)) {
        return decode_error(d, frame_type, __func__);
    }
    if (max_streams > kMaxStreamCount) {
        return fail(d, QUIC_ERR_FRAME_ENCODING_ERROR, frame_type, "invalid max streams value", __func__);
    }
    const bool uni = frame_type == QUIC_FRAME_TYPE_MAX_STREAMS_UNI;
    uint64_t &limit = uni ? d.st->max_local_streams_uni : d.st->max_local_streams_bidi;
    // Frames can arrive out of order, so the limit only rises: with 100 in force, a late frame
    // saying 80 changes nothing.
    if (max_streams > limit) {
        limit = max_streams;
    }
    // Carries two values through the visitor's single argument. It lives on this stack frame, so
    // the pointer is good only during the visit.
    struct Arg {
        QUIC_STREAM_MAP *qsm;
        bool uni;
    } arg{d.st->qsm, uni};
    kvrl_quic_stream_map_visit(
        d.st->qsm,
        [](QUIC_STREAM *s, void *p) {
            const auto *a = static_cast<Arg *>(p);
            // Streams of the other direction are skipped, as this frame does not touch their
            // limit.
            if ((kvrl_quic_stream_is_uni(s) != 0) == a->uni) {
                kvrl_quic_stream_map_update_state(a->qsm, s);
            }
        },
        &arg);
    return 1;
}

// Informational: the value is decoded to validate the frame and move the reader past it, then
// dropped.
int depack_do_frame_data_blocked(const Depack &d, kvrl::PacketReader &r) {
    uint64_t max_data = 0;
    if (!kvrl_quic_wire_read_frame_data_blocked(r.raw(), &max_data)) {
        return decode_error(d, QUIC_FRAME_TYPE_DATA_BLOCKED, __func__);
    }
    return 1;
}

// Although the limit is ignored, the frame still counts as a use of the stream: it can open peer
// streams and can fail on the stream limit.
int depack_do_frame_stream_data_blocked(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED;
    uint64_t stream_id = 0, max_data = 0;
    if (!kvrl_quic_wire_read_frame_stream_data_blocked(r.raw(), &stream_id, &max_data)) {
        return decode_error(d, kType, __func__);
    }
    QUIC_STREAM *s = nullptr;
    if (!depack_do_implicit_stream_create(d.ch, stream_id, kType, &s)) {
        return 0;
    }
    if (s != nullptr && !kvrl_quic_stream_has_recv(s)) {
        return fail(d, QUIC_ERR_STREAM_STATE_ERROR, kType, "STREAM_DATA_BLOCKED frame for TX only stream", __func__);
    }
    return 1;
}

int depack_do_frame_streams_blocked(const Depack &d, kvrl::PacketReader &r, uint64_t frame_type) {
    uint64_t max_streams = 0;
    if (!kvrl_quic_wire_read_frame_streams_blocked(r.raw(), &max_streams)) {
        return decode_error(d, frame_type, __func__);
    }
    if (max_streams > kMaxStreamCount) {
        return fail(d, QUIC_ERR_STREAM_LIMIT_ERROR, frame_type, "invalid stream count limit", __func__);
    }
    return 1;
}

int depack_do_frame_new_conn_id(const Depack &d, kvrl::PacketReader &r) {
    QUIC_FRAME_NEW_CONN_ID f{};
    if (!kvrl_quic_wire_read_frame_new_conn_id(r.raw(), &f)) {
        return decode_error(d, QUIC_FRAME_TYPE_NEW_CONN_ID, __func__);
    }
    // The channel reports nothing back here, so the rest of the packet is processed whatever it
    // makes of the id.
    kvrl_quic_channel_on_new_conn_id(d.ch, &f);
    return 1;
}

int depack_do_frame_retire_conn_id(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_RETIRE_CONN_ID;
    uint64_t seq_num = 0;
    if (!kvrl_quic_wire_read_frame_retire_conn_id(r.raw(), &seq_num)) {
        return decode_error(d, kType, __func__);
    }
    // A client uses zero-length connection ids: it has none to retire.
    if (!d.st->is_server) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, kType, "conn has zero-length CID", __func__);
    }
    return 1;
}

// The queue calls this when it lets go of a response. It frees the buffer and gives back the slot
// taken in depack_do_frame_path_challenge, so the depacketiser state must outlive the queue's
// items.
void path_response_released(unsigned char *encoded, size_t, void *arg) {
    auto *st = static_cast<QUIC_CHANNEL_DEPACK *>(arg);
    KVRL_FREE(encoded);
    --st->num_path_responses_pending;
    ++st->diag_num_path_responses_released;
}

int depack_do_frame_path_challenge(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_PATH_CHALLENGE;
    QUIC_CHANNEL_DEPACK *st = d.st;
    uint64_t data = 0;
    if (!kvrl_quic_wire_read_frame_path_challenge(r.raw(), &data)) {
        return decode_error(d, kType, __func__);
    }
    ++st->diag_num_rx_path_challenge;
    // One answer per packet, and a bounded number waiting: a peer cannot
    // make us queue without end.
    if (st->did_path_response || st->num_path_responses_pending >= QUIC_MAX_PENDING_PATH_RESPONSES) {
        // An unanswered challenge is no error: the packet goes on and can still be acknowledged.
        return 1;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(kPathResponseLen));
    kvrl::PacketWriter w;
    size_t written = 0;
    bool ok = buf != nullptr && w.init_fixed({buf, kPathResponseLen}) &&
              kvrl_quic_wire_write_frame_path_response(w.raw(), data);
    if (ok) {
        // The length is taken before finish() closes the writer.
        written = w.total();
        ok = w.finish();
    }
    if (ok) {
        // On success the buffer belongs to the queue, which returns it through
        // path_response_released. PATH_RESPONSE is sent just once (RFC 9000 section 13.3), hence
        // the unreliable flag.
        ok = kvrl_quic_cfq_queue_frame(st->cfq, 0, QUIC_SPACE_APP, QUIC_FRAME_TYPE_PATH_RESPONSE,
                                       QUIC_CFQ_ITEM_FLAG_UNRELIABLE, buf, written, path_response_released,
                                       st) != nullptr;
    }
    // All failures meet here with the buffer still ours, since the queue call is the last step
    // that can fail.
    if (!ok) {
        KVRL_FREE(buf);
        return fail(d, QUIC_ERR_INTERNAL_ERROR, kType, "internal error", __func__);
    }
    // Both are changed only after the frame is queued, so every increment is matched by the one
    // decrement in the release callback. A failed attempt uses up no slot.
    st->did_path_response = 1;
    ++st->num_path_responses_pending;
    return 1;
}

int depack_do_frame_path_response(const Depack &d, kvrl::PacketReader &r) {
    uint64_t data = 0;
    if (!kvrl_quic_wire_read_frame_path_response(r.raw(), &data)) {
        return decode_error(d, QUIC_FRAME_TYPE_PATH_RESPONSE, __func__);
    }
    return 1;
}

int depack_do_frame_conn_close(const Depack &d, kvrl::PacketReader &r, uint64_t frame_type) {
    QUIC_FRAME_CONN_CLOSE f{};
    if (!kvrl_quic_wire_read_frame_conn_close(r.raw(), &f)) {
        return decode_error(d, frame_type, __func__);
    }
    // Returns 1 afterwards, so frames that follow the close in the same packet are still
    // processed.
    kvrl_quic_channel_on_remote_conn_close(d.ch, &f);
    return 1;
}

int depack_do_frame_handshake_done(const Depack &d, kvrl::PacketReader &r) {
    constexpr uint64_t kType = QUIC_FRAME_TYPE_HANDSHAKE_DONE;
    if (!kvrl_quic_wire_read_frame_handshake_done(r.raw())) {
        return fail(d, QUIC_ERR_INTERNAL_ERROR, kType, "internal error (decode frame handshake done)", __func__);
    }
    // RFC 9000 section 19.20: only a server sends HANDSHAKE_DONE.
    if (d.st->is_server) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, kType, "HANDSHAKE_DONE received by server", __func__);
    }
    // No second error is raised here, as the channel has already raised its own.
    if (!kvrl_quic_channel_on_handshake_confirmed(d.ch)) {
        return 0;
    }
    return 1;
}

// Which packet types may carry a frame (RFC 9000 section 12.4, table 3).
bool in_0rtt(const Depack &d) { return d.pkt->hdr->packet_type == QUIC_PACKET_TYPE_0RTT; }
bool in_1rtt(const Depack &d) { return d.pkt->hdr->packet_type == QUIC_PACKET_TYPE_1RTT; }
bool in_app(const Depack &d) { return in_0rtt(d) || in_1rtt(d); }

int depack_process_frames(const Depack &d, kvrl::PacketReader &r, int *ack_eliciting) {
    static constexpr const char *kFunc = "depack_process_frames";
    const auto refuse = [&d](uint64_t frame_type, const char *reason, int line = __builtin_LINE()) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, frame_type, reason, kFunc, line);
    };
    if (r.empty()) {
        return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, 0, "empty packet payload", kFunc);
    }
    while (!r.empty()) {
        uint64_t type = 0;
        int minimal = 0;
        // Leaves the type in the reader, because the handlers' read functions decode the frame
        // from its type onwards.
        if (!kvrl_quic_wire_peek_frame_type(&r.c(), &type, &minimal)) {
            return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, 0, "malformed frame header", kFunc);
        }
        // A type must use its shortest encoding (RFC 9000 section 12.4). PING is the single byte
        // 01; the same value written as the two bytes 40 01 is refused.
        if (!minimal) {
            return fail(d, QUIC_ERR_PROTOCOL_VIOLATION, type, "non-minimal frame type encoding", kFunc);
        }
        // RFC 9002 section 2.
        if (type != QUIC_FRAME_TYPE_PADDING && type != QUIC_FRAME_TYPE_ACK_WITHOUT_ECN &&
            type != QUIC_FRAME_TYPE_ACK_WITH_ECN && type != QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT &&
            type != QUIC_FRAME_TYPE_CONN_CLOSE_APP) {
            *ack_eliciting = 1;
        }
        // RFC 9000 section 12.4: a frame type this endpoint does not
        // implement (DATAGRAM included: it is never offered) is unknown.
        if (type > QUIC_FRAME_TYPE_HANDSHAKE_DONE) {
            // HANDSHAKE_DONE, 0x1e, is the highest type handled, so 0x1f or DATAGRAM's 0x30 ends
            // here and never reaches the switch.
            return fail(d, QUIC_ERR_FRAME_ENCODING_ERROR, type, "Unknown frame type received", kFunc);
        }
        // Position and length are noted before a handler moves the reader; the message callback
        // needs both to describe the frame afterwards.
        const uint8_t *start = r.data();
        const size_t before = r.remaining();
        uint64_t data_len = 0;  // the data part of a STREAM or CRYPTO frame
        int ok = 0;
        switch (type) {
        case QUIC_FRAME_TYPE_PADDING:
            (void)kvrl_quic_wire_skip_padding(r.raw());
            ok = 1;
            break;
        case QUIC_FRAME_TYPE_PING:
            ok = depack_do_frame_ping(d, r);
            break;
        case QUIC_FRAME_TYPE_ACK_WITHOUT_ECN:
        case QUIC_FRAME_TYPE_ACK_WITH_ECN:
            if (in_0rtt(d)) {
                return refuse(type, "ACK not valid in 0-RTT");
            }
            ok = depack_do_frame_ack(d, r, type);
            break;
        case QUIC_FRAME_TYPE_RESET_STREAM:
            if (!in_app(d)) {
                return refuse(type, "RESET_STREAM not valid in INITIAL/HANDSHAKE");
            }
            ok = depack_do_frame_reset_stream(d, r);
            break;
        case QUIC_FRAME_TYPE_STOP_SENDING:
            if (!in_app(d)) {
                return refuse(type, "STOP_SENDING not valid in INITIAL/HANDSHAKE");
            }
            ok = depack_do_frame_stop_sending(d, r);
            break;
        case QUIC_FRAME_TYPE_CRYPTO:
            if (in_0rtt(d)) {
                return refuse(type, "CRYPTO frame not valid in 0-RTT");
            }
            ok = depack_do_frame_crypto(d, r, &data_len);
            break;
        case QUIC_FRAME_TYPE_NEW_TOKEN:
            if (!in_1rtt(d)) {
                return refuse(type, "NEW_TOKEN valid only in 1-RTT");
            }
            ok = depack_do_frame_new_token(d, r);
            break;
        case QUIC_FRAME_TYPE_STREAM:
        case QUIC_FRAME_TYPE_STREAM_FIN:
        case QUIC_FRAME_TYPE_STREAM_LEN:
        case QUIC_FRAME_TYPE_STREAM_LEN_FIN:
        case QUIC_FRAME_TYPE_STREAM_OFF:
        case QUIC_FRAME_TYPE_STREAM_OFF_FIN:
        case QUIC_FRAME_TYPE_STREAM_OFF_LEN:
        case QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN:
            if (!in_app(d)) {
                return refuse(type, "STREAM valid only in 0/1-RTT");
            }
            ok = depack_do_frame_stream(d, r, type, &data_len);
            break;
        case QUIC_FRAME_TYPE_MAX_DATA:
            if (!in_app(d)) {
                return refuse(type, "MAX_DATA valid only in 0/1-RTT");
            }
            ok = depack_do_frame_max_data(d, r);
            break;
        case QUIC_FRAME_TYPE_MAX_STREAM_DATA:
            if (!in_app(d)) {
                return refuse(type, "MAX_STREAM_DATA valid only in 0/1-RTT");
            }
            ok = depack_do_frame_max_stream_data(d, r);
            break;
        case QUIC_FRAME_TYPE_MAX_STREAMS_BIDI:
        case QUIC_FRAME_TYPE_MAX_STREAMS_UNI:
            if (!in_app(d)) {
                return refuse(type, "MAX_STREAMS valid only in 0/1-RTT");
            }
            ok = depack_do_frame_max_streams(d, r, type);
            break;
        case QUIC_FRAME_TYPE_DATA_BLOCKED:
            if (!in_app(d)) {
                return refuse(type, "DATA_BLOCKED valid only in 0/1-RTT");
            }
            ok = depack_do_frame_data_blocked(d, r);
            break;
        case QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED:
            if (!in_app(d)) {
                return refuse(type, "STREAM_DATA_BLOCKED valid only in 0/1-RTT");
            }
            ok = depack_do_frame_stream_data_blocked(d, r);
            break;
        case QUIC_FRAME_TYPE_STREAMS_BLOCKED_BIDI:
        case QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI:
            if (!in_app(d)) {
                return refuse(type, "STREAMS valid only in 0/1-RTT");
            }
            ok = depack_do_frame_streams_blocked(d, r, type);
            break;
        case QUIC_FRAME_TYPE_NEW_CONN_ID:
            if (!in_app(d)) {
                return refuse(type, "NEW_CONN_ID valid only in 0/1-RTT");
            }
            ok = depack_do_frame_new_conn_id(d, r);
            break;
        case QUIC_FRAME_TYPE_RETIRE_CONN_ID:
            if (!in_app(d)) {
                return refuse(type, "RETIRE_CONN_ID valid only in 0/1-RTT");
            }
            ok = depack_do_frame_retire_conn_id(d, r);
            break;
        case QUIC_FRAME_TYPE_PATH_CHALLENGE:
            if (!in_app(d)) {
                return refuse(type, "PATH_CHALLENGE valid only in 0/1-RTT");
            }
            ok = depack_do_frame_path_challenge(d, r);
            break;
        case QUIC_FRAME_TYPE_PATH_RESPONSE:
            if (!in_1rtt(d)) {
                return refuse(type, "PATH_RESPONSE valid only in 1-RTT");
            }
            ok = depack_do_frame_path_response(d, r);
            break;
        case QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT:
            // The one close frame without a packet type check, since it is allowed in all of them.
            // The application variant below is confined to 0-RTT and 1-RTT.
            ok = depack_do_frame_conn_close(d, r, type);
            break;
        case QUIC_FRAME_TYPE_CONN_CLOSE_APP:
            if (!in_app(d)) {
                return refuse(type, "CONN_CLOSE (APP) valid only in 0/1-RTT");
            }
            ok = depack_do_frame_conn_close(d, r, type);
            break;
        case QUIC_FRAME_TYPE_HANDSHAKE_DONE:
            if (!in_1rtt(d)) {
                return refuse(type, "HANDSHAKE_DONE valid only in 1-RTT");
            }
            ok = depack_do_frame_handshake_done(d, r);
            break;
        default:
            break;  // not reached: every type up to HANDSHAKE_DONE has its case
        }
        // The error, if there is one, has been raised by the handler. The message callback does
        // not hear of the frame that failed.
        if (!ok) {
            return 0;
        }
        const QUIC_CHANNEL_DEPACK *st = d.st;
        if (st->msg_callback != nullptr) {
            // The handler's progress gives the frame's size. If 1300 bytes remained before and 90
            // after, the frame took 1210; a STREAM frame with 1200 bytes of data is then reported
            // as a header of 10.
            const size_t frame_len = before - r.remaining();
            int content = QUIC_MSG_TYPE_FRAME_FULL;
            size_t len = frame_len;
            if (type == QUIC_FRAME_TYPE_PADDING) {
                content = QUIC_MSG_TYPE_FRAME_PADDING;
            } else if (type == QUIC_FRAME_TYPE_CRYPTO ||
                       (type >= QUIC_FRAME_TYPE_STREAM && type <= QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN)) {
                content = QUIC_MSG_TYPE_FRAME_HEADER;
                len = frame_len - size_t(data_len);
            }
            st->msg_callback(0, 1, content, start, len, st->msg_callback_conn, st->msg_callback_arg);
        }
    }
    return 1;
}

}  // namespace

int kvrl_quic_handle_frames(QUIC_CHANNEL *ch, QUIC_RX_PACKET *pkt) {
    // Returns 0 with no error raised, as there may be no channel to raise it on.
    if (ch == nullptr || pkt == nullptr || pkt->hdr == nullptr) {
        return 0;
    }
    QUIC_CHANNEL_DEPACK *st = kvrl_quic_channel_get_depack(ch);
    if (st == nullptr) {
        return 0;
    }
    // Must come before the frames: a mark left over from the previous packet would keep this
    // packet's PATH_CHALLENGE from being answered.
    kvrl_quic_channel_clear_did_crypto_frame(ch);

    KVRL_ACKM_RX_PKT rec{};
    rec.pkt_num = pkt->pn;
    rec.time = pkt->rx_time;

    // The space is a placeholder until the switch sets it; packet types that leave it unset return
    // before it is used.
    Depack d{ch, st, pkt, 0};
    switch (pkt->hdr->packet_type) {
    case QUIC_PACKET_TYPE_INITIAL:
        d.space = QUIC_SPACE_INITIAL;
        break;
    case QUIC_PACKET_TYPE_0RTT:
        // 0-RTT and 1-RTT packets share one packet number space, so an ACK sent in 1-RTT also
        // covers 0-RTT packets.
        d.space = QUIC_SPACE_APP;
        break;
    case QUIC_PACKET_TYPE_HANDSHAKE:
        d.space = QUIC_SPACE_HANDSHAKE;
        break;
    case QUIC_PACKET_TYPE_1RTT:
        d.space = QUIC_SPACE_APP;
        break;
    default:
        return 0;  // Retry and Version Negotiation carry no frames
    }
    rec.pkt_space = d.space;

    // RFC 9000 section 8.1: a Handshake packet proves the peer's address.
    if (pkt->hdr->packet_type == QUIC_PACKET_TYPE_HANDSHAKE && st->txp != nullptr) {
        (void)kvrl_quic_tx_packetiser_set_validated(st->txp);
    }

    // A missing payload becomes an empty reader, which depack_process_frames then refuses as an
    // empty packet.
    kvrl::PacketReader r(pkt->hdr->payload, pkt->hdr->payload != nullptr ? size_t(pkt->hdr->payload_length) : 0);
    int ack_eliciting = 0;
    // Leaves before the report below, so a packet that failed is never recorded as received and
    // will not be acknowledged.
    if (!depack_process_frames(d, r, &ack_eliciting)) {
        return 0;
    }
    // Known only after the whole packet has been read, since one frame other than PADDING, ACK or
    // CONNECTION_CLOSE is enough to make it ACK-eliciting.
    rec.is_ack_eliciting = uint32_t(ack_eliciting);
    (void)kvrl_ackm_on_rx_packet(st->ackm, &rec);
    return 1;
}
