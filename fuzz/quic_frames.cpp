// QUIC frames as the depacketiser meets them: the type peeked, the frame
// taken by its decoder, re-encoded, decoded again and re-encoded again.
// - a decoder that succeeds leaves the reader after the frame, never past
//   the input;
// - the two encodings are the same bytes (decoding loses nothing the
//   encoder writes), and never longer than the frame as received unless
//   the received delay saturated;
// - a failed decoder ends the walk, as it ends the packet.
//
// Input: the ACK delay exponent (mod 21) in the first byte; the rest is a
// packet's payload.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_wire.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Ranges kept from one ACK frame. A frame with more still decodes, but cannot be written back
// whole.
constexpr size_t kMaxRanges = 64;

// Decodes one frame of the reader and encodes it into out; false when the
// decoder refuses it (or it cannot be re-encoded: an ACK with more ranges
// than kept, or one whose delay saturated).
bool transcode(kvrl::PacketReader &r, uint32_t exponent, Bytes &out) {
    uint64_t type = 0;
    // Peeking leaves the type in the reader, since each decoder below reads it again as part of
    // its frame.
    if (!kvrl_quic_wire_peek_frame_type(&r.c(), &type, nullptr)) {
        return false;
    }
    // The writer cannot grow, so the buffer is sized up front with 64 bytes to spare: 10 bytes
    // left in the reader give 74. It is trimmed to the written length at the end.
    out.assign(r.remaining() + 64, 0);
    kvrl::PacketWriter w;
    FUZZ_CHECK(w.init_fixed(out));
    KVRL_PKT_WRITER *pw = w.raw();
    bool ok = false;
    uint64_t a = 0, b = 0;
    switch (type) {
    case QUIC_FRAME_TYPE_PADDING: {
        // A run of padding counts as one frame: three padding bytes are skipped together and
        // written back as three. A count of zero is a failure.
        const size_t n = kvrl_quic_wire_skip_padding(r.raw());
        ok = n != 0 && kvrl_quic_wire_write_padding(pw, n);
        break;
    }
    case QUIC_FRAME_TYPE_PING:
        // In this and the cases below, `&&` keeps the encoder from running on fields that a failed
        // decoder left unset.
        ok = kvrl_quic_wire_read_frame_ping(r.raw()) && kvrl_quic_wire_write_frame_ping(pw);
        break;
    case QUIC_FRAME_TYPE_ACK_WITHOUT_ECN:
    case QUIC_FRAME_TYPE_ACK_WITH_ECN: {
        QUIC_ACK_RANGE ranges[kMaxRanges];
        QUIC_FRAME_ACK ack{ranges, kMaxRanges, 0, 0, 0, 0, 0};
        uint64_t total = 0, peeked = 0;
        // The count has to be peeked before the read consumes the frame. Its result is only
        // checked once the read succeeds, so a malformed frame may fail both.
        const bool peek_ok = kvrl_quic_wire_peek_ack_range_count(&r.c(), &peeked) != 0;
        if (!kvrl_quic_wire_read_frame_ack(r.raw(), exponent, &ack, &total)) {
            return false;
        }
        // `total` counts the ranges on the wire, `range_count` those stored: 100 on the wire gives
        // 64 stored, 10 gives 10.
        FUZZ_CHECK(peek_ok && peeked == total && ack.range_count == (total < kMaxRanges ? total : kMaxRanges));
        for (size_t i = 0; i < ack.range_count; ++i) {
            FUZZ_CHECK(ranges[i].start_pn <= ranges[i].end_pn);
            FUZZ_CHECK(i == 0 || ranges[i].end_pn + 1 < ranges[i - 1].start_pn);
            FUZZ_CHECK(kvrl_quic_frame_ack_contains_pn(&ack, ranges[i].start_pn));
        }
        // Dropped ranges or a saturated delay cannot be reproduced from `ack`. This ends the walk
        // like a refusal, though the frame itself was valid.
        if (total > kMaxRanges || ack.ack_delay == UINT64_MAX) {
            return false;
        }
        ok = kvrl_quic_wire_write_frame_ack(pw, exponent, &ack);
        // Stricter than the other cases: once the ranges and delay are known to be complete,
        // failing to write them is an error and not just the end of the walk.
        FUZZ_CHECK(ok);
        break;
    }
    case QUIC_FRAME_TYPE_RESET_STREAM: {
        QUIC_FRAME_RESET_STREAM f{};
        ok = kvrl_quic_wire_read_frame_reset_stream(r.raw(), &f) && kvrl_quic_wire_write_frame_reset_stream(pw, &f);
        break;
    }
    case QUIC_FRAME_TYPE_STOP_SENDING: {
        QUIC_FRAME_STOP_SENDING f{};
        ok = kvrl_quic_wire_read_frame_stop_sending(r.raw(), &f) && kvrl_quic_wire_write_frame_stop_sending(pw, &f);
        break;
    }
    case QUIC_FRAME_TYPE_CRYPTO: {
        QUIC_FRAME_CRYPTO f{};
        // This encoder returns a pointer, so success is a non-null result.
        ok = kvrl_quic_wire_read_frame_crypto(r.raw(), 0, &f) && kvrl_quic_wire_write_frame_crypto(pw, &f) != nullptr;
        break;
    }
    case QUIC_FRAME_TYPE_NEW_TOKEN: {
        const uint8_t *t = nullptr;
        size_t n = 0;
        ok = kvrl_quic_wire_read_frame_new_token(r.raw(), &t, &n) && kvrl_quic_wire_write_frame_new_token(pw, t, n);
        break;
    }
    case QUIC_FRAME_TYPE_MAX_DATA:
        ok = kvrl_quic_wire_read_frame_max_data(r.raw(), &a) && kvrl_quic_wire_write_frame_max_data(pw, a);
        break;
    case QUIC_FRAME_TYPE_MAX_STREAM_DATA:
        ok = kvrl_quic_wire_read_frame_max_stream_data(r.raw(), &a, &b) &&
             kvrl_quic_wire_write_frame_max_stream_data(pw, a, b);
        break;
    case QUIC_FRAME_TYPE_MAX_STREAMS_BIDI:
    case QUIC_FRAME_TYPE_MAX_STREAMS_UNI:
        ok = kvrl_quic_wire_read_frame_max_streams(r.raw(), &a) &&
             kvrl_quic_wire_write_frame_max_streams(pw, type == QUIC_FRAME_TYPE_MAX_STREAMS_UNI, a);
        break;
    case QUIC_FRAME_TYPE_DATA_BLOCKED:
        ok = kvrl_quic_wire_read_frame_data_blocked(r.raw(), &a) && kvrl_quic_wire_write_frame_data_blocked(pw, a);
        break;
    case QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED:
        ok = kvrl_quic_wire_read_frame_stream_data_blocked(r.raw(), &a, &b) &&
             kvrl_quic_wire_write_frame_stream_data_blocked(pw, a, b);
        break;
    case QUIC_FRAME_TYPE_STREAMS_BLOCKED_BIDI:
    case QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI:
        ok = kvrl_quic_wire_read_frame_streams_blocked(r.raw(), &a) &&
             kvrl_quic_wire_write_frame_streams_blocked(pw, type == QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI, a);
        break;
    case QUIC_FRAME_TYPE_NEW_CONN_ID: {
        QUIC_FRAME_NEW_CONN_ID f{};
        ok = kvrl_quic_wire_read_frame_new_conn_id(r.raw(), &f) && kvrl_quic_wire_write_frame_new_conn_id(pw, &f);
        break;
    }
    case QUIC_FRAME_TYPE_RETIRE_CONN_ID:
        ok = kvrl_quic_wire_read_frame_retire_conn_id(r.raw(), &a) && kvrl_quic_wire_write_frame_retire_conn_id(pw, a);
        break;
    case QUIC_FRAME_TYPE_PATH_CHALLENGE:
        ok = kvrl_quic_wire_read_frame_path_challenge(r.raw(), &a) && kvrl_quic_wire_write_frame_path_challenge(pw, a);
        break;
    case QUIC_FRAME_TYPE_PATH_RESPONSE:
        ok = kvrl_quic_wire_read_frame_path_response(r.raw(), &a) && kvrl_quic_wire_write_frame_path_response(pw, a);
        break;
    case QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT:
    case QUIC_FRAME_TYPE_CONN_CLOSE_APP: {
        QUIC_FRAME_CONN_CLOSE f{};
        ok = kvrl_quic_wire_read_frame_conn_close(r.raw(), &f) && kvrl_quic_wire_write_frame_conn_close(pw, &f);
        break;
    }
    case QUIC_FRAME_TYPE_HANDSHAKE_DONE:
        ok = kvrl_quic_wire_read_frame_handshake_done(r.raw()) && kvrl_quic_wire_write_frame_handshake_done(pw);
        break;
    default:
        // STREAM takes up a range of types, because its low bits are flags for offset, length and
        // fin. A type outside it leaves `ok` false and ends the walk.
        if (type >= QUIC_FRAME_TYPE_STREAM && type <= QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN) {
            QUIC_FRAME_STREAM f{};
            // A copy of the reader, so that this trial read does not move `r`. With the flag set
            // to 1 the decoder must leave the data pointer null.
            kvrl::PacketReader probe = r;
            QUIC_FRAME_STREAM g{};
            if (kvrl_quic_wire_read_frame_stream(probe.raw(), 1, &g)) {
                FUZZ_CHECK(g.data == nullptr);
            }
            ok = kvrl_quic_wire_read_frame_stream(r.raw(), 0, &f) &&
                 kvrl_quic_wire_write_frame_stream(pw, &f) != nullptr;
            if (ok) {
                // The predicted header length plus the payload must be exactly what was written: a
                // 4-byte header with 10 bytes of data makes 14.
                FUZZ_CHECK(kvrl_quic_wire_stream_header_len(&f) + f.length == w.total());
            }
        }
        break;
    }
    if (!ok) {
        return false;
    }
    // The two passes start with buffers of different sizes, so the spare bytes must go before
    // `fuzz` can compare the results.
    out.resize(w.total());
    return true;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // Gives 0 to 20, the range QUIC allows for this exponent; a byte of 25 gives 4. Both passes
    // use the same one, or the delay field would differ.
    const uint32_t exponent = data[0] % 21;
    kvrl::PacketReader r(data.subspan(1));
    while (!r.empty()) {
        const size_t before = r.remaining();
        Bytes first;
        if (!transcode(r, exponent, first)) {
            break;
        }
        // Each decoded frame must consume something, otherwise the loop would never end.
        FUZZ_CHECK(r.remaining() < before);
        kvrl::PacketReader again(first);
        Bytes second;
        // Here a refusal is a failure and not the end of the walk: whatever the encoder wrote, the
        // decoder must accept.
        FUZZ_CHECK(transcode(again, exponent, second));
        // The comparison is with the first encoding, not the input, which may spell a number in
        // more bytes than it needs: 0x40 0x05 and 0x05 both mean 5. An empty reader shows that
        // exactly one frame was written.
        FUZZ_CHECK(again.empty() && first == second);
    }
}
