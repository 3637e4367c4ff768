// The TX packetiser and the assembly of each packet's frames.
#include "quic_txp.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

namespace {

// Builds one outgoing QUIC datagram per generate call from at most one packet per encryption
// level, and keeps the send-side bookkeeping that goes with it. Generate picks an archetype from
// the probe counts and the congestion allowance, then asks each level with keys whether anything
// waits, sets up and fills its packet, pads the datagram if needed and commits the packets in
// level order. Filling leaves notes in scratch bytes, iovec pieces, a record and per-stream flags.
// Want flags, flow-control credit and packet numbers move at commit, so a packet dropped earlier
// leaves its work pending. Frames reported lost come back through callbacks that raise the same
// want flags.
constexpr const char *kSrcFile = "ssl/quic/quic_txp";
constexpr uint64_t kMaxPn = uint64_t(1) << 62;  // RFC 9000 section 12.3
// Stands for "no value" or "no limit" depending on the user: no congestion controller, no largest
// acknowledged packet, no data range in a chunk, no such packet number space.
constexpr uint64_t kNone = ~uint64_t(0);
constexpr uint64_t kEstimatedPayloadLen = 16379;  // any value below 16384: a 2-byte length field
// Bytes of a datagram kept free of the Initial token, so that the header and some frames still fit
// beside it.
constexpr size_t kInitialTokenReserve = 160;

void raise(int reason, const char *func, int line = __builtin_LINE()) {
    kvrl_err_raise(ERR_LIB_SSL, reason, kSrcFile, line, func, nullptr);
}

// What a packet may carry, per level and archetype.
struct Perm {
    // The order of these fields must match the row order in perm_column, which fills the struct by
    // position. A field added here needs its row at the same place.
    bool allow_ack, allow_ping, allow_crypto, allow_handshake_done, allow_path_response, allow_new_conn_id,
        allow_retire_conn_id, allow_stream_rel, allow_conn_fc, allow_conn_close, allow_cfq_other, allow_new_token,
        allow_force_ack_eliciting, allow_padding, require_ack_eliciting, bypass_cc;
};

// One row per permission: Initial and Handshake (NORMAL, PROBE, ACK_ONLY),
// then 0-RTT, then 1-RTT.
constexpr Perm perm_column(size_t col) {
    // Nine columns and the terminating NUL. A column is group * 3 + archetype, so 1-RTT PROBE is 2
    // * 3 + 1 = 7, where require_ack_eliciting reads 'Y'. Column 5, 0-RTT ACK_ONLY, permits no
    // frame at all, and bypass_cc is '-' in just the three NORMAL columns.
    constexpr const char kTable[16][10] = {
        "YYY---YYY",  // allow_ack
        "YY-YY-YY-",  // allow_ping
        "YY----YY-",  // allow_crypto
        "------YY-",  // allow_handshake_done
        "------YY-",  // allow_path_response
        "---YY-YY-",  // allow_new_conn_id
        "---YY-YY-",  // allow_retire_conn_id
        "---YY-YY-",  // allow_stream_rel
        "---YY-YY-",  // allow_conn_fc
        "YY-YY-YY-",  // allow_conn_close
        "------YY-",  // allow_cfq_other
        "------YY-",  // allow_new_token
        "YYY---YYY",  // allow_force_ack_eliciting
        "YY-YY-YY-",  // allow_padding
        "-Y--Y--Y-",  // require_ack_eliciting
        "-YY-YY-YY",  // bypass_cc
    };
    bool v[16] = {};
    for (size_t i = 0; i < 16; ++i) {
        v[i] = kTable[i][col] == 'Y';
    }
    return Perm{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
}

// The nine columns read once, at compile time: every datagram asks for
// each level's permissions.
constexpr Perm kPerms[9] = {perm_column(0), perm_column(1), perm_column(2), perm_column(3), perm_column(4),
                            perm_column(5), perm_column(6), perm_column(7), perm_column(8)};

// Initial and Handshake fall into group 0 together. The archetype is used as an index without a
// check, so it has to be one of the three values 0 to 2 that the columns are laid out for.
Perm permissions_of(uint32_t level, uint32_t archetype) {
    const size_t group = level == QUIC_LEVEL_0RTT ? 1 : level == QUIC_LEVEL_1RTT ? 2 : 0;
    return kPerms[group * 3 + archetype];
}

// 0-RTT and 1-RTT both map to the application space, so they share its packet number counter, its
// want bits and its CRYPTO stream slot.
uint32_t space_of(uint32_t level) {
    return level == QUIC_LEVEL_INITIAL     ? QUIC_SPACE_INITIAL
           : level == QUIC_LEVEL_HANDSHAKE ? QUIC_SPACE_HANDSHAKE
                                           : QUIC_SPACE_APP;
}

uint8_t packet_type_of(uint32_t level) {
    switch (level) {
    case QUIC_LEVEL_INITIAL:
        return QUIC_PACKET_TYPE_INITIAL;
    case QUIC_LEVEL_0RTT:
        return QUIC_PACKET_TYPE_0RTT;
    case QUIC_LEVEL_HANDSHAKE:
        return QUIC_PACKET_TYPE_HANDSHAKE;
    default:
        return QUIC_PACKET_TYPE_1RTT;
    }
}

bool is_stream_type(uint64_t t) { return t >= QUIC_FRAME_TYPE_STREAM && t <= QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN; }

// The packet being built at one level during one generate call.
struct QUIC_TXP_PKT {
    KVRL_QUIC_TX_PACKETISER *txp;
    // Plaintext limit of this packet, worked out from what earlier levels left of the datagram.
    uint32_t max_payload;
    uint32_t payload_len;
    // Bytes of the level's scratch buffer taken by committed frames. It lags behind payload_len,
    // since stream data, CRYPTO data and queued frames are sent from their own buffers and not
    // copied here.
    uint32_t scratch_used;
    // One byte held back for a PING while the packet must be ACK-eliciting and no other frame has
    // made it so.
    uint32_t ping_reserve;
    uint32_t num_pieces;
    uint32_t enc_level;
    unsigned int ping_reserve_freed : 1;
    // Set once a STREAM frame without a length field is in. Such a frame runs to the end of the
    // packet, so from then on txp_frame_begin refuses, and even padding is impossible.
    unsigned int implicit_end : 1;
    unsigned char *frame_start;
    kvrl::PacketWriter writer;
    unsigned int writer_open : 1;
    bool staged;
    // Owned by this packet until commit_packet hands it to the fifd; generate releases whatever is
    // still set at the end.
    QUIC_TXPIM_PKT *record;
    // Streams visited for this packet, linked through txp_next. commit_packet walks them to turn
    // the txp_did flags and the credit used into lasting state.
    QUIC_STREAM *streams;
    QUIC_PACKET_HEADER hdr;
    // Bytes the packet adds around its payload: header and encryption expansion. It starts as an
    // estimate and may be recomputed before padding.
    uint32_t overhead;
    Perm permissions;
    bool needs_padding;
};

KVRL_TIME_VALUE now_of(const KVRL_QUIC_TX_PACKETISER *txp) {
    return txp->args.now != nullptr ? txp->args.now(txp->args.now_arg) : 0;
}

// With no congestion controller, or one without this method, the answer is the largest 64-bit
// value, which callers see as unlimited.
uint64_t send_allowance(const KVRL_QUIC_TX_PACKETISER *txp) {
    const KVRL_CC_METHOD *cc = txp->args.cc_method;
    return cc != nullptr && cc->get_send_allowance != nullptr ? cc->get_send_allowance(txp->args.cc_data) : kNone;
}

// Every frame writer sizes itself by this, which is what keeps the PING byte free. With a limit of
// 100, 60 bytes of payload and the reserve in force, 39 remain. The comparison comes before the
// subtraction so that the unsigned result cannot wrap.
uint32_t room_left(const QUIC_TXP_PKT *p) {
    const uint32_t reserve = p->ping_reserve_freed ? 0 : p->ping_reserve;
    const uint32_t used = p->payload_len + reserve;
    return used >= p->max_payload ? 0 : p->max_payload - used;
}

// The packet's record notes that it is ACK-eliciting.
void mark_ack_eliciting(QUIC_TXP_PKT *p) {
    p->record->ackm_pkt.is_ack_eliciting = 1;
    // A frame that asks for an ACK makes the PING unnecessary, so its reserved byte goes back to
    // the room for other frames.
    p->ping_reserve_freed = 1;
}

// Records the buffer's address and does not copy it, so the bytes must stay put until the packet
// is written. The array belongs to the level and is kept between calls, growing 8, 16, 32 and so
// on; on failure the old array stays valid.
int add_piece(QUIC_TXP_PKT *p, const unsigned char *buf, size_t len) {
    KVRL_QUIC_TXP_LEVEL_BUF &el = p->txp->el[p->enc_level];
    if (p->num_pieces == el.alloc_iovec) {
        const size_t n = el.alloc_iovec == 0 ? 8 : el.alloc_iovec * 2;
        auto *grown = static_cast<KVRL_QTX_IOVEC *>(KVRL_REALLOC(el.iovec, n * sizeof(KVRL_QTX_IOVEC)));
        if (grown == nullptr) {
            return 0;
        }
        el.iovec = grown;
        el.alloc_iovec = n;
    }
    el.iovec[p->num_pieces++] = KVRL_QTX_IOVEC{buf, len};
    return 1;
}

// Grows the array ahead of time. Callers ask for 3 pieces, one frame header and up to two data
// runs, so that once the header is committed the data pieces cannot fail for lack of memory and
// leave a header without its data.
int reserve_pieces(QUIC_TXP_PKT *p, size_t n) {
    KVRL_QUIC_TXP_LEVEL_BUF &el = p->txp->el[p->enc_level];
    while (el.alloc_iovec < p->num_pieces + n) {
        const size_t cap = el.alloc_iovec == 0 ? 8 : el.alloc_iovec * 2;
        auto *grown = static_cast<KVRL_QTX_IOVEC *>(KVRL_REALLOC(el.iovec, cap * sizeof(KVRL_QTX_IOVEC)));
        if (grown == nullptr) {
            return 0;
        }
        el.iovec = grown;
        el.alloc_iovec = cap;
    }
    return 1;
}

// Opens a writer directly in the level's scratch buffer, limited to the room left, so an oversized
// frame fails in the wire writer and not in the packet. Each successful begin must be closed by a
// commit or a discard; a second begin while one is open returns 0.
int txp_frame_begin(QUIC_TXP_PKT *p) {
    KVRL_QUIC_TXP_LEVEL_BUF &el = p->txp->el[p->enc_level];
    const uint32_t room = room_left(p);
    if (p->writer_open || p->implicit_end || el.scratch_len - p->scratch_used < room) {
        return 0;
    }
    p->frame_start = el.scratch + p->scratch_used;
    if (!p->writer.init_fixed({p->frame_start, room})) {
        return 0;
    }
    p->writer_open = 1;
    return 1;
}

// Does nothing when no writer is open, so error paths may call it without knowing how far the
// frame got. The scratch position was not moved yet, so the next frame reuses the same bytes.
void txp_frame_discard(QUIC_TXP_PKT *p) {
    if (p->writer_open) {
        p->writer.discard();
        p->writer_open = 0;
    }
}

int txp_frame_commit(QUIC_TXP_PKT *p) {
    if (!p->writer_open) {
        return 0;
    }
    // An empty frame adds no piece and no payload; the writer is just closed.
    const size_t len = p->writer.total();
    if (len > 0) {
        if (p->implicit_end || !add_piece(p, p->frame_start, len)) {
            txp_frame_discard(p);
            return 0;
        }
        p->payload_len += uint32_t(len);
        KVRL_QUIC_TX_PACKETISER *txp = p->txp;
        if (txp->msg_callback != nullptr) {
            uint64_t type = 0;
            kvrl::PacketReader r(p->frame_start, len);
            // The type is read back from the encoded bytes, which spares the callers from passing
            // it in.
            if (!kvrl_quic_wire_peek_frame_type(&r.c(), &type, nullptr)) {
                txp_frame_discard(p);
                return 0;
            }
            // CRYPTO and STREAM are reported as headers because their data follows in separate
            // pieces that are not part of this buffer.
            const int content = type == QUIC_FRAME_TYPE_PADDING                            ? QUIC_MSG_TYPE_FRAME_PADDING
                                : (type == QUIC_FRAME_TYPE_CRYPTO || is_stream_type(type)) ? QUIC_MSG_TYPE_FRAME_HEADER
                                                                                           : QUIC_MSG_TYPE_FRAME_FULL;
            txp->msg_callback(1, 1, content, p->frame_start, len, txp->msg_callback_ssl, txp->msg_callback_arg);
        }
    }
    p->scratch_used += uint32_t(len);
    (void)p->writer.finish();
    p->writer_open = 0;
    return 1;
}

}  // namespace

// Finds the split between length field and data that carries the most data. hdr_len is the header
// without its length field. With room 100, len 1000 and hdr_len 5, a 1-byte field is limited to 63
// bytes, a 2-byte field gives 100 - 7 = 93 and a 4-byte field 91, so the result is header 7 and
// data 93. Returns 0, with the outputs untouched, when not even one byte fits.
int txp_choose_frame_len(uint64_t room, uint64_t len, uint64_t hdr_len, uint64_t *hdr_out, uint64_t *data_out) {
    static constexpr uint64_t kFieldSize[] = {1, 2, 4, 8};
    // Largest values of QUIC variable-length integers of 1, 2 and 4 bytes. The last entry sets no
    // limit of its own.
    static constexpr uint64_t kFieldMax[] = {63, 16383, (uint64_t(1) << 30) - 1, kNone};
    bool found = false;
    uint64_t best_hdr = 0, best_data = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t header = hdr_len + kFieldSize[i];
        uint64_t data = 0;
        bool valid = false;
        // A frame without data, such as a FIN alone, is valid as soon as its header fits.
        if (len == 0) {
            valid = header <= room;
        } else {
            data = len < kFieldMax[i] ? len : kFieldMax[i];
            // The lengths here must be small enough for the sum not to wrap; the callers in this
            // code refuse 2^32 and above first.
            if (data + header > room) {
                data = room < header ? 0 : room - header;
            }
            valid = data > 0;
        }
        // The strict comparison keeps the shorter field on a tie. With room 69, len 64 and hdr_len
        // 5, one byte carries 63 and two bytes just 62, so the longer field does not always win
        // either.
        if (valid && (!found || data > best_data)) {
            found = true;
            best_hdr = header;
            best_data = data;
        }
    }
    if (!found) {
        return 0;
    }
    *hdr_out = best_hdr;
    *data_out = best_data;
    return 1;
}

namespace {

// Prepares an empty packet in the space that earlier levels left. The header is filled in first
// because its encoded length decides the payload limit. On failure generate takes the level as not
// fitting and stops adding packets, without reporting an error.
int txp_pkt_setup(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_PKT *p, uint32_t level, uint32_t archetype, size_t used) {
    QUIC_PACKET_HEADER &h = p->hdr;
    h = QUIC_PACKET_HEADER{};
    h.packet_type = packet_type_of(level);
    h.pn_length = 4;
    h.fixed_bit = 1;
    h.version = txp->args.protocol_version;
    h.dcid = txp->args.cur_dcid;
    h.scid = txp->args.cur_scid;
    if (level == QUIC_LEVEL_INITIAL) {
        h.token = txp->initial_token;
        h.token_length = txp->initial_token_len;
    }
    // The real length is not known until the frames are in, yet the size of its field counts
    // towards the header. The estimate fixes that size for now.
    h.payload_length = kEstimatedPayloadLen;
    const size_t hdr_len = kvrl_quic_wire_header_encoded_len(txp->args.cur_dcid.id_length, &h);
    if (hdr_len == 0) {
        return 0;
    }
    const size_t mdpl = kvrl_qtx_get_mdpl(txp->args.qtx);
    // With a 1200-byte limit and 300 bytes used, 900 remain. Use at or beyond the limit gives 0
    // rather than wrapping.
    const size_t room = mdpl > used ? mdpl - used : 0;
    if (room < hdr_len) {
        return 0;
    }
    size_t max_payload = 0;
    if (!kvrl_qtx_plaintext_len(txp->args.qtx, level, room - hdr_len, &max_payload)) {
        return 0;
    }
    const Perm perm = permissions_of(level, archetype);
    const uint32_t space = space_of(level);
    p->txp = txp;
    p->max_payload = uint32_t(max_payload);
    // Whatever the plaintext limit leaves of the room is overhead. For a room of 900, a 50-byte
    // header and a 16-byte tag, max_payload is 834 and overhead 66.
    p->overhead = uint32_t(room - max_payload);
    // A PING frame is a single byte. The condition has to agree with the one in txp_pkt_fill_inner
    // that writes the PING, or the byte may be missing when it is needed.
    p->ping_reserve =
        perm.allow_ping && (perm.require_ack_eliciting || ((txp->force_ack_eliciting >> space) & 1) != 0) ? 1 : 0;
    if (p->max_payload < p->ping_reserve) {
        return 0;
    }
    p->payload_len = p->scratch_used = p->num_pieces = 0;
    p->ping_reserve_freed = p->implicit_end = p->writer_open = 0;
    p->record = nullptr;
    p->streams = nullptr;
    p->needs_padding = false;
    p->enc_level = level;
    p->permissions = perm;
    KVRL_QUIC_TXP_LEVEL_BUF &el = txp->el[level];
    // The buffer grows here, before any frame exists, because the pieces point into it and a later
    // reallocation would leave them dangling. At max_payload bytes it can hold the whole payload,
    // so txp_frame_begin does not run short.
    if (el.scratch_len < max_payload) {
        auto *grown = static_cast<unsigned char *>(KVRL_REALLOC(el.scratch, max_payload));
        if (grown == nullptr) {
            return 0;
        }
        el.scratch = grown;
        el.scratch_len = max_payload;
    }
    // Set last, so it marks a packet whose every field is initialised. The padding, commit and
    // clean-up loops in generate skip packets without it.
    p->staged = true;
    return 1;
}

// ACK, then CONNECTION_CLOSE; their failures only leave them out.
void txp_fill_ack_and_close(QUIC_TXP_PKT *p, bool is_close_level) {
    KVRL_QUIC_TX_PACKETISER *txp = p->txp;
    const uint32_t space = space_of(p->enc_level);
    // Stays at this value unless an ACK with ranges is really committed below.
    p->record->ackm_pkt.largest_acked = kNone;
    // The smallest ACK frame is five one-byte fields: type, largest acknowledged, delay, range
    // count and first range.
    if (p->permissions.allow_ack && room_left(p) >= 5 &&
        (((txp->want_ack >> space) & 1) != 0 || kvrl_ackm_is_ack_desired(txp->args.ackm, space))) {
        const QUIC_FRAME_ACK *ack = kvrl_ackm_get_ack_frame(txp->args.ackm, space);
        if (ack != nullptr && txp_frame_begin(p)) {
            // The copy lets the ECN flag be cleared without touching the ACK manager's frame. It
            // is shallow, so the ranges are still the manager's.
            QUIC_FRAME_ACK copy = *ack;
            copy.ecn_present = 0;  // ECN counts are never sent: type 0x02
            if (!kvrl_quic_wire_write_frame_ack(p->writer.raw(), txp->args.ack_delay_exponent, &copy)) {
                txp_frame_discard(p);
            } else if (txp_frame_commit(p)) {
                // commit_packet clears the space's want_ack bit on the strength of this flag. An
                // ACK that was left out keeps its request alive.
                p->record->had_ack_frame = 1;
                if (copy.range_count > 0) {
                    // The first range holds the highest packet numbers, so its end is the largest
                    // one acknowledged.
                    p->record->ackm_pkt.largest_acked = copy.ranges[0].end_pn;
                }
                if (txp->ack_tx_cb != nullptr) {
                    txp->ack_tx_cb(&copy, space, txp->ack_tx_cb_arg);
                }
            }
        }
    }
    // The order of the tests matters: txp_frame_begin comes last, so a writer is opened only when
    // a close frame is really going to be written.
    if (!p->permissions.allow_conn_close || !txp->want_conn_close || !is_close_level || !txp_frame_begin(p)) {
        return;
    }
    QUIC_FRAME_CONN_CLOSE f = txp->conn_close_frame;
    if (space != QUIC_SPACE_APP && f.is_app) {
        // RFC 9000 section 10.2.3: no application detail before 1-RTT.
        f = QUIC_FRAME_CONN_CLOSE{};
        f.error_code = QUIC_ERR_APPLICATION_ERROR;
    }
    if (!kvrl_quic_wire_write_frame_conn_close(p->writer.raw(), &f)) {
        txp_frame_discard(p);
        return;
    }
    const size_t len = p->writer.total();
    // RFC 9000 section 10.2.1: while closing, send no more than three times
    // what was received.
    if (txp->closing_bytes_recv != 0) {
        // With 100 bytes received, 250 sent and a 60-byte frame, 310 exceeds 300 and the frame is
        // left out; want_conn_close stays set, so a later call may try again. While nothing has
        // been recorded as received, neither the limit nor the count applies.
        if (txp->closing_bytes_xmit + len > 3 * txp->closing_bytes_recv) {
            txp_frame_discard(p);
            return;
        }
        txp->closing_bytes_xmit += len;
    }
    if (txp_frame_commit(p)) {
        p->record->had_conn_close = 1;
    }
}

// Adds one CRYPTO frame per pending range until the ranges or the room run out. Having nothing to
// send, or no room for it, returns 1; 0 means the packet can no longer be used and must be
// dropped.
int txp_fill_crypto(QUIC_TXP_PKT *p) {
    KVRL_QUIC_TX_PACKETISER *txp = p->txp;
    const uint32_t space = space_of(p->enc_level);
    QUIC_SSTREAM *ss = txp->args.crypto[space];
    if (ss == nullptr) {
        return 1;
    }
    // skip picks the nth pending range. Nothing is marked as sent while filling, so asking for
    // range 0 again would give the same data twice.
    for (size_t skip = 0;; ++skip) {
        // The smallest useful frame takes four bytes: type, offset, length and one byte of data.
        if (room_left(p) < 4) {
            return 1;
        }
        QUIC_FRAME_STREAM sf{};
        KVRL_QTX_IOVEC iov[2];
        size_t num_iov = 2;
        if (!kvrl_quic_sstream_next_frame(ss, skip, &sf, iov, &num_iov) || sf.length == 0 ||
            sf.length >= (uint64_t(1) << 32)) {
            return 1;
        }
        QUIC_FRAME_CRYPTO cf{sf.offset, 0, nullptr};
        // The header is measured with a length of 0, which encodes in one byte. Subtracting that
        // byte below gives the header without its length field, as txp_choose_frame_len expects.
        const size_t h = kvrl_quic_wire_crypto_header_len(&cf);
        if (h == 0) {
            return 1;
        }
        uint64_t hdr_len = 0, data_len = 0;
        if (!txp_choose_frame_len(room_left(p), sf.length, h - 1, &hdr_len, &data_len)) {
            return 1;
        }
        cf.length = data_len;
        // The runs must add up to exactly the length written in the header, so they are cut to the
        // chosen size before they become pieces.
        kvrl_quic_sstream_trim_iov(size_t(data_len), iov, num_iov);
        if (!reserve_pieces(p, 3) || !txp_frame_begin(p)) {
            return 0;
        }
        if (!kvrl_quic_wire_write_frame_crypto_header(p->writer.raw(), &cf)) {
            txp_frame_discard(p);
            return 1;
        }
        if (!txp_frame_commit(p)) {
            return 0;
        }
        for (size_t i = 0; i < num_iov; ++i) {
            if (iov[i].buf_len > 0) {
                if (!add_piece(p, iov[i].buf, iov[i].buf_len)) {
                    return 0;
                }
                p->payload_len += uint32_t(iov[i].buf_len);
            }
        }
        mark_ack_eliciting(p);
        QUIC_TXPIM_CHUNK c{};
        c.stream_id = QUIC_TXPIM_CRYPTO_STREAM;
        c.start = cf.offset;
        // The end is inclusive: offset 100 with length 50 is recorded as 100 to 149.
        c.end = cf.offset + cf.length - 1;
        if (!kvrl_quic_txpim_pkt_append_chunk(p->record, &c)) {
            return 0;
        }
    }
}

// One candidate STREAM frame of a stream's send buffer.
struct Candidate {
    // False when there is no such range or when flow control leaves nothing of it to send.
    bool valid;
    QUIC_FRAME_STREAM f;
    KVRL_QTX_IOVEC iov[2];
    size_t num_iov;
    // Length before any cut for credit or room. A frame sent shorter than this has lost the tail
    // of its range and must not carry the FIN.
    uint64_t orig_len;
};

// 0 on a broken invariant (an empty frame without FIN).
int prepare_candidate(QUIC_STREAM *s, size_t skip, uint64_t base, uint64_t consumed_here, Candidate *c) {
    c->valid = false;
    c->num_iov = 2;
    c->f = QUIC_FRAME_STREAM{};
    // No further range is an ordinary end, so it returns 1 with valid still false.
    if (!kvrl_quic_sstream_next_frame(s->sstream, skip, &c->f, c->iov, &c->num_iov)) {
        return 1;
    }
    if (c->f.length == 0 && !c->f.is_fin) {
        return 0;
    }
    c->f.stream_id = s->id;
    c->orig_len = c->f.length;
    const uint64_t credit = kvrl_quic_txfc_credit(&s->txfc, consumed_here);
    // The limit is an absolute stream offset: what the stream has consumed plus the credit left
    // once the other streams in this packet have taken theirs. The sum stops at the maximum
    // instead of wrapping.
    const uint64_t limit = base > kNone - credit ? kNone : base + credit;
    // With base 1000 and credit 200 the limit is 1200, so a range of 300 bytes at 1100 is cut to
    // 100 and loses its FIN. Ranges below base are resent data and need no new credit. A FIN
    // without data skips the check, as it uses none.
    if (c->f.length > 0 && c->f.offset + c->f.length > limit) {
        c->f.length = limit > c->f.offset ? limit - c->f.offset : 0;
        c->f.is_fin = 0;
        if (c->f.length == 0) {
            return 1;
        }
    }
    c->valid = true;
    return 1;
}

// The STREAM frames of one stream; *full when the packet has no more room.
int fill_stream_data(QUIC_TXP_PKT *p, QUIC_STREAM *s, bool more_streams, uint64_t *consumed_here, bool *full) {
    const uint64_t base = kvrl_quic_txfc_consumed(&s->txfc);
    uint64_t max_end = base;
    // The two slots hold the current range and the one after it. Whether a next range exists has
    // to be known before the current header is written, because it helps decide if that header
    // needs a length.
    Candidate slot[2];
    int rc = 1;
    if (!prepare_candidate(s, 0, base, *consumed_here, &slot[0]) ||
        !prepare_candidate(s, 1, base, *consumed_here, &slot[1])) {
        return 0;
    }
    for (size_t i = 0;; ++i) {
        Candidate &cur = slot[i % 2];
        Candidate &other = slot[(i + 1) % 2];
        if (!cur.valid) {
            break;
        }
        if (room_left(p) < 3) {
            *full = true;
            break;
        }
        if (p->implicit_end) {
            rc = 0;
            break;
        }
        // Both slots were filled before the loop, so the first pass has its look-ahead already.
        // From the second pass on, the slot just used is refilled with range i + 1.
        if (i >= 1 && !prepare_candidate(s, i + 1, base, *consumed_here, &other)) {
            rc = 0;
            break;
        }
        if (cur.f.length >= (uint64_t(1) << 32)) {
            *full = true;
            break;
        }
        QUIC_FRAME_STREAM probe = cur.f;
        probe.length = 0;
        probe.has_explicit_length = 0;
        // Without an explicit length the header has no length field to
        // take off; the choice still keeps room for one.
        const size_t h = kvrl_quic_wire_stream_header_len(&probe);
        uint64_t hdr_len = 0, data_len = 0;
        if (h == 0 || !txp_choose_frame_len(room_left(p), cur.f.length, h, &hdr_len, &data_len)) {
            *full = true;
            break;
        }
        bool implicit = true;
        // A length field is needed if something can follow in this packet: another range or stream
        // when the frame leaves room, or padding, which needs_padding announces. Otherwise the
        // field is left out and the frame runs to the packet's end.
        if ((hdr_len + data_len < room_left(p) && (more_streams || other.valid)) || p->needs_padding) {
            probe.has_explicit_length = 1;
            const size_t he = kvrl_quic_wire_stream_header_len(&probe);
            // The one-byte field for length 0 is taken off again before the choice adds a field of
            // the right size.
            if (he == 0 || !txp_choose_frame_len(room_left(p), cur.f.length, he - 1, &hdr_len, &data_len)) {
                *full = true;
                break;
            }
            implicit = false;
        }
        QUIC_FRAME_STREAM f = cur.f;
        f.length = data_len;
        f.has_explicit_length = implicit ? 0 : 1;
        // Nothing can come after the stream's final byte, so the look-ahead is dropped. If room
        // cuts this frame, the FIN is withdrawn just below and the loop ends on the short length.
        if (f.is_fin) {
            other.valid = false;
        }
        if (f.length < cur.orig_len) {
            f.is_fin = 0;
        }
        kvrl_quic_sstream_trim_iov(size_t(f.length), cur.iov, cur.num_iov);
        if (!reserve_pieces(p, 3) || !txp_frame_begin(p)) {
            rc = 0;
            break;
        }
        if (!kvrl_quic_wire_write_frame_stream_header(p->writer.raw(), &f)) {
            txp_frame_discard(p);
            *full = true;
            break;
        }
        if (!txp_frame_commit(p)) {
            rc = 0;
            break;
        }
        bool pieces_ok = true;
        for (size_t k = 0; k < cur.num_iov && pieces_ok; ++k) {
            if (cur.iov[k].buf_len > 0) {
                pieces_ok = add_piece(p, cur.iov[k].buf, cur.iov[k].buf_len) != 0;
                p->payload_len += uint32_t(cur.iov[k].buf_len);
            }
        }
        if (!pieces_ok) {
            rc = 0;
            break;
        }
        mark_ack_eliciting(p);
        if (implicit) {
            p->implicit_end = 1;
        }
        // Flow control counts the highest offset reached, not the bytes sent. With base 1000,
        // frames 200 to 300 and 1000 to 1100 together cost 100, since the first one is a resend.
        if (f.length > 0 && f.offset + f.length > max_end) {
            max_end = f.offset + f.length;
        }
        QUIC_TXPIM_CHUNK c{};
        c.stream_id = s->id;
        c.start = f.offset;
        c.end = f.offset + f.length - 1;  // below start for a FIN alone
        c.has_fin = f.is_fin;
        if (!kvrl_quic_txpim_pkt_append_chunk(p->record, &c)) {
            rc = 0;
            break;
        }
        if (implicit) {
            *full = true;  // nothing may follow a frame without a length
            break;
        }
        if (f.length < cur.orig_len) {
            break;
        }
    }
    // Kept on the stream until commit_packet consumes it for good. The running total shrinks the
    // credit offered to the streams that follow in this packet.
    s->txp_credit_consumed = max_end - base;
    *consumed_here += s->txp_credit_consumed;
    return rc;
}

// One small per-stream control frame; 0 failure, 1 written, 2 did not fit.
template <typename Write>
int stream_ctl_frame(QUIC_TXP_PKT *p, Write write) {
    if (!txp_frame_begin(p)) {
        return 0;
    }
    if (!write(p->writer.raw())) {
        // A frame that does not fit is a normal outcome, told apart from failure so that the
        // packet keeps what it already has.
        txp_frame_discard(p);
        return 2;
    }
    if (!txp_frame_commit(p)) {
        return 0;
    }
    mark_ack_eliciting(p);
    return 1;
}

// Walks the active streams; for each one, control frames come first and data afterwards. What was
// written is noted in txp_did flags and not yet cleared from the want flags, because the packet
// may still be dropped.
int txp_fill_stream_frames(QUIC_TXP_PKT *p) {
    KVRL_QUIC_TX_PACKETISER *txp = p->txp;
    QUIC_STREAM_ITER it;
    kvrl_quic_stream_iter_init(&it, txp->args.qsm, 1);
    uint64_t consumed_here = 0;
    QUIC_STREAM *s = it.stream;
    while (s != nullptr) {
        // The iterator moves on before the stream is handled, so that next can tell
        // fill_stream_data whether another stream may want the rest of the packet.
        kvrl_quic_stream_iter_next(&it);
        QUIC_STREAM *next = it.stream;
        // Notes from an earlier call would otherwise be taken by commit_packet as frames of this
        // packet.
        s->txp_credit_consumed = 0;
        s->txp_did_stop_sending = s->txp_did_reset_stream = s->txp_did_max_stream_data = 0;
        bool full = false;
        int rc = 1;
        if (s->want_stop_sending) {
            rc = stream_ctl_frame(p, [&](KVRL_PKT_WRITER *w) {
                QUIC_FRAME_STOP_SENDING f{s->id, s->stop_sending_aec};
                return kvrl_quic_wire_write_frame_stop_sending(w, &f);
            });
            if (rc == 1) {
                s->txp_did_stop_sending = 1;
            }
        }
        if (rc == 1 && s->want_reset_stream) {
            // A wanted reset in another send state means the stream's state is inconsistent, and
            // the whole packet fails rather than sending a doubtful final size.
            if (s->send_state != QUIC_SSTREAM_STATE_RESET_SENT) {
                return 0;
            }
            rc = stream_ctl_frame(p, [&](KVRL_PKT_WRITER *w) {
                QUIC_FRAME_RESET_STREAM f{s->id, s->reset_stream_aec, s->send_final_size};
                return kvrl_quic_wire_write_frame_reset_stream(w, &f);
            });
            if (rc == 1) {
                s->txp_did_reset_stream = 1;
                const uint64_t consumed = kvrl_quic_txfc_consumed(&s->txfc);
                if (s->send_final_size < consumed) {
                    return 0;
                }
                // A reset fixes the stream's final size, and flow control counts up to it even if
                // the data was not sent. With a final size of 500 and 300 consumed, another 200
                // are charged.
                s->txp_credit_consumed = s->send_final_size - consumed;
            }
        }
        // MAX_STREAM_DATA makes sense only while the peer can still send new data, hence the test
        // of the receive state.
        if (rc == 1 && s->recv_state == QUIC_RSTREAM_STATE_RECV &&
            (s->want_max_stream_data || kvrl_quic_rxfc_limit_changed(&s->rxfc, 0))) {
            rc = stream_ctl_frame(p, [&](KVRL_PKT_WRITER *w) {
                return kvrl_quic_wire_write_frame_max_stream_data(w, s->id, kvrl_quic_rxfc_limit(&s->rxfc));
            });
            if (rc == 1) {
                s->txp_did_max_stream_data = 1;
            }
        }
        if (rc == 0) {
            return 0;
        }
        // Linked before the check for a full packet: STOP_SENDING may be in already when a later
        // control frame fails to fit, and commit_packet must still find that stream.
        s->txp_next = p->streams;
        p->streams = s;
        if (rc == 2) {
            return 1;  // a control frame did not fit: the packet is full
        }
        // Data is skipped once this packet carries the stream's RESET_STREAM, since no STREAM
        // frame may follow a reset.
        if ((s->send_state == QUIC_SSTREAM_STATE_READY || s->send_state == QUIC_SSTREAM_STATE_SEND ||
             s->send_state == QUIC_SSTREAM_STATE_DATA_SENT) &&
            s->sstream != nullptr && s->txp_did_reset_stream == 0) {
            if (!fill_stream_data(p, s, next != nullptr, &consumed_here, &full)) {
                return 0;
            }
        }
        if (full) {
            return 1;
        }
        s = next;
    }
    return 1;
}

// A rebuilt connection-level frame; 0 only on failure.
template <typename Write>
int conn_frame(QUIC_TXP_PKT *p, uint32_t need, Write write, bool *written) {
    *written = false;
    // Too little room leaves written false and is not an error. The want flag is then not cleared
    // at commit and the frame is tried again in a later packet.
    if (room_left(p) < need) {
        return 1;
    }
    if (!txp_frame_begin(p)) {
        return 0;
    }
    if (!write(p->writer.raw())) {
        txp_frame_discard(p);
        return 1;
    }
    if (!txp_frame_commit(p)) {
        return 0;
    }
    mark_ack_eliciting(p);
    *written = true;
    return 1;
}

// *ack_close_done: ACK and CONNECTION_CLOSE have had their turn in this
// packet (before the first NEW_TOKEN).
int fill_cfq(QUIC_TXP_PKT *p, bool is_close_level, bool *ack_close_done) {
    KVRL_QUIC_TX_PACKETISER *txp = p->txp;
    const uint32_t space = space_of(p->enc_level);
    const Perm &perm = p->permissions;
    // Items come in priority order. In the switch, continue passes over an item that this level
    // may not carry and leaves it queued, while break goes on to add it.
    for (QUIC_CFQ_ITEM *item = kvrl_quic_cfq_get_priority_head(txp->args.cfq, space); item != nullptr;
         item = kvrl_quic_cfq_item_get_priority_next(item, space)) {
        const uint64_t type = kvrl_quic_cfq_item_get_frame_type(item);
        switch (type) {
        case QUIC_FRAME_TYPE_NEW_CONN_ID:
            if (!perm.allow_new_conn_id) {
                continue;
            }
            break;
        case QUIC_FRAME_TYPE_RETIRE_CONN_ID:
            if (!perm.allow_retire_conn_id) {
                continue;
            }
            break;
        case QUIC_FRAME_TYPE_NEW_TOKEN:
            if (!perm.allow_new_token) {
                continue;
            }
            if (!*ack_close_done) {
                txp_fill_ack_and_close(p, is_close_level);
                *ack_close_done = true;
            }
            break;
        case QUIC_FRAME_TYPE_PATH_RESPONSE:
            if (!perm.allow_path_response) {
                continue;
            }
            // This has to be set before the STREAM frames are built, because it makes them carry a
            // length so that padding can follow.
            p->needs_padding = true;  // RFC 9000 section 8.2.2
            break;
        default:
            if (!perm.allow_cfq_other) {
                continue;
            }
            break;
        }
        const size_t len = kvrl_quic_cfq_item_get_encoded_len(item);
        // The first item that does not fit ends the walk, so a smaller item of lower priority does
        // not overtake it.
        if (len > room_left(p)) {
            break;
        }
        if (len > 0) {
            // The item's encoded bytes become the piece directly, so the item must keep its buffer
            // until the packet has been written.
            if (p->implicit_end || !add_piece(p, kvrl_quic_cfq_item_get_encoded(item), len)) {
                return 0;
            }
            p->payload_len += uint32_t(len);
        }
        // Ties the item to the record, so that its fate follows that of the packet.
        kvrl_quic_txpim_pkt_add_cfq_item(p->record, item);
        if (type != QUIC_FRAME_TYPE_PADDING && type != QUIC_FRAME_TYPE_ACK_WITHOUT_ECN &&
            type != QUIC_FRAME_TYPE_ACK_WITH_ECN && type != QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT &&
            type != QUIC_FRAME_TYPE_CONN_CLOSE_APP) {
            mark_ack_eliciting(p);
        }
    }
    return 1;
}

// Adds the frames in a fixed order: HANDSHAKE_DONE, connection flow control, queued frames, ACK
// and close, CRYPTO, streams, and a PING if still required. Streams come after the others because
// a STREAM frame may use up the rest of the packet. Returns 0 when the packet must be dropped;
// frames that merely lack room are left out.
int txp_pkt_fill_inner(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_PKT *p, bool is_close_level) {
    const uint32_t space = space_of(p->enc_level);
    const Perm &perm = p->permissions;
    bool written = false;
    bool ack_close_done = false;

    if (perm.allow_handshake_done && txp->want_handshake_done) {
        if (!conn_frame(p, 1, kvrl_quic_wire_write_frame_handshake_done, &written)) {
            return 0;
        }
        // The had flags tell commit_packet which want flags it may clear, so they reflect what was
        // written and not what was asked for.
        p->record->had_handshake_done_frame = written;
    }
    if (perm.allow_conn_fc) {
        // An update is sent on explicit request, as after a loss, or when the receive side has
        // moved its limit. The value is read now, so a repeated frame carries the current limit.
        if (txp->want_max_data || kvrl_quic_rxfc_limit_changed(txp->args.conn_rxfc, 0)) {
            const uint64_t v = kvrl_quic_rxfc_limit(txp->args.conn_rxfc);
            if (!conn_frame(
                    p, 2, [v](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_data(w, v); }, &written)) {
                return 0;
            }
            p->record->had_max_data_frame = written;
        }
        if (txp->want_max_streams_bidi || kvrl_quic_rxfc_limit_changed(txp->args.max_streams_bidi_rxfc, 0)) {
            const uint64_t v = kvrl_quic_rxfc_limit(txp->args.max_streams_bidi_rxfc);
            if (!conn_frame(
                    p, 2, [v](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_streams(w, 0, v); },
                    &written)) {
                return 0;
            }
            p->record->had_max_streams_bidi_frame = written;
        }
        if (txp->want_max_streams_uni || kvrl_quic_rxfc_limit_changed(txp->args.max_streams_uni_rxfc, 0)) {
            const uint64_t v = kvrl_quic_rxfc_limit(txp->args.max_streams_uni_rxfc);
            if (!conn_frame(
                    p, 2, [v](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_streams(w, 1, v); },
                    &written)) {
                return 0;
            }
            p->record->had_max_streams_uni_frame = written;
        }
    }
    if (!fill_cfq(p, is_close_level, &ack_close_done)) {
        return 0;
    }
    if (!ack_close_done) {
        txp_fill_ack_and_close(p, is_close_level);
    }
    if (perm.allow_crypto && !txp_fill_crypto(p)) {
        return 0;
    }
    // Stream data waits for the handshake to complete, even where the permissions of the level
    // would allow it.
    if (perm.allow_stream_rel && txp->handshake_complete && !txp_fill_stream_frames(p)) {
        return 0;
    }
    // The reserve is released before the PING is written, or room_left would withhold the very
    // byte that the PING needs.
    p->ping_reserve_freed = 1;
    KVRL_ACKM_TX_PKT &a = p->record->ackm_pkt;
    if (!a.is_ack_eliciting && perm.allow_ping &&
        (perm.require_ack_eliciting || ((txp->force_ack_eliciting >> space) & 1) != 0)) {
        if (!txp_frame_begin(p)) {
            return 0;
        }
        if (!kvrl_quic_wire_write_frame_ping(p->writer.raw()) || !txp_frame_commit(p)) {
            txp_frame_discard(p);
            return 0;
        }
        a.is_ack_eliciting = 1;
    }
    // The number is only noted here. The counter moves in commit_packet, so a dropped packet uses
    // up no number.
    a.pkt_num = txp->next_pn[space];
    a.pkt_space = space;
    // A packet with just an ACK is not in flight and so does not count against the congestion
    // window.
    a.is_inflight = a.is_ack_eliciting || p->record->had_conn_close;
    a.num_bytes = p->payload_len + p->overhead;
    a.time = now_of(txp);
    p->record->pkt_type = p->hdr.packet_type;
    return 1;
}

int txp_pkt_fill(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_PKT *p, bool is_close_level) {
    const uint32_t space = space_of(p->enc_level);
    // Packet numbers may not be reused, so a space that has run out fails here. A record already
    // present means the packet was filled before.
    if (txp->next_pn[space] >= kMaxPn || p->record != nullptr) {
        return 0;
    }
    p->record = kvrl_quic_txpim_pkt_alloc(txp->args.txpim);
    if (p->record == nullptr) {
        return 0;
    }
    // The record is released and cleared at once, so the clean-up at the end of generate does not
    // release it a second time.
    if (!txp_pkt_fill_inner(txp, p, is_close_level)) {
        txp_frame_discard(p);
        kvrl_quic_txpim_pkt_release(txp->args.txpim, p->record);
        p->record = nullptr;
        return 0;
    }
    return 1;
}

// Whether a level has anything to send under the archetype.
bool level_wants(KVRL_QUIC_TX_PACKETISER *txp, uint32_t level, const Perm &perm, const KVRL_ACKM_PROBE_INFO *probe,
                 bool is_close_level) {
    // Looks at the same sources as the filling code without changing them, to avoid setting up
    // packets with no purpose. A yes is no promise: the filled packet can still end up empty, and
    // generate then skips it.
    const uint32_t space = space_of(level);
    if (perm.allow_force_ack_eliciting &&
        ((level == QUIC_LEVEL_INITIAL && probe->anti_deadlock_initial > 0) ||
         (level == QUIC_LEVEL_HANDSHAKE && probe->anti_deadlock_handshake > 0) || probe->pto[space] > 0)) {
        return true;
    }
    if (perm.allow_crypto && txp->args.crypto[space] != nullptr) {
        QUIC_FRAME_STREAM f{};
        KVRL_QTX_IOVEC iov[2];
        size_t n = 2;
        if (kvrl_quic_sstream_next_frame(txp->args.crypto[space], 0, &f, iov, &n)) {
            return true;
        }
    }
    if (perm.allow_ack && (kvrl_ackm_is_ack_desired(txp->args.ackm, space) || ((txp->want_ack >> space) & 1) != 0)) {
        return true;
    }
    if (perm.allow_force_ack_eliciting && ((txp->force_ack_eliciting >> space) & 1) != 0) {
        return true;
    }
    if (perm.allow_conn_fc &&
        (txp->want_max_data || kvrl_quic_rxfc_limit_changed(txp->args.conn_rxfc, 0) || txp->want_max_streams_bidi ||
         kvrl_quic_rxfc_limit_changed(txp->args.max_streams_bidi_rxfc, 0) || txp->want_max_streams_uni ||
         kvrl_quic_rxfc_limit_changed(txp->args.max_streams_uni_rxfc, 0))) {
        return true;
    }
    if (perm.allow_handshake_done && txp->want_handshake_done) {
        return true;
    }
    if (perm.allow_conn_close && txp->want_conn_close && is_close_level) {
        return true;
    }
    // The queue alone does not cause a 0-RTT packet. Connection ID frames may still travel in one
    // that is sent for another reason, since fill_cfq goes by the permissions.
    if (level != QUIC_LEVEL_0RTT) {
        for (QUIC_CFQ_ITEM *item = kvrl_quic_cfq_get_priority_head(txp->args.cfq, space); item != nullptr;
             item = kvrl_quic_cfq_item_get_priority_next(item, space)) {
            const uint64_t type = kvrl_quic_cfq_item_get_frame_type(item);
            const bool ok = type == QUIC_FRAME_TYPE_NEW_CONN_ID      ? perm.allow_new_conn_id
                            : type == QUIC_FRAME_TYPE_RETIRE_CONN_ID ? perm.allow_retire_conn_id
                            : type == QUIC_FRAME_TYPE_NEW_TOKEN      ? perm.allow_new_token
                            : type == QUIC_FRAME_TYPE_PATH_RESPONSE  ? perm.allow_path_response
                                                                     : perm.allow_cfq_other;
            if (ok) {
                return true;
            }
        }
    }
    if (perm.allow_stream_rel && txp->handshake_complete) {
        QUIC_STREAM_ITER it;
        kvrl_quic_stream_iter_init(&it, txp->args.qsm, 0);
        if (it.stream != nullptr) {
            return true;
        }
    }
    return false;
}

bool needs_explicit_overhead_recompute(const QUIC_TXP_PKT &p) { return p.enc_level != QUIC_LEVEL_INITIAL; }

// Replaces the estimate from setup with sizes based on the actual payload. For a 100-byte payload,
// 116 bytes of ciphertext and a 40-byte header, overhead becomes 40 + 116 - 100 = 56. Padding is
// computed from these sums, so they need to be close to the real size.
int recompute_overhead(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_PKT *p) {
    size_t ct = 0;
    if (!kvrl_qtx_ciphertext_len(txp->args.qtx, p->enc_level, p->payload_len, &ct)) {
        return 0;
    }
    QUIC_PACKET_HEADER h = p->hdr;
    h.payload_length = ct;
    const size_t hl = kvrl_quic_wire_header_encoded_len(txp->args.cur_dcid.id_length, &h);
    if (hl == 0) {
        return 0;
    }
    p->overhead = uint32_t(hl + ct - p->payload_len);
    return 1;
}

// Commits one staged, non-empty packet: 1, 0 on failure, 2 when held back
// by the amplification limit.
int commit_packet(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_PKT *p, uint32_t archetype, QUIC_TXP_STATUS *status,
                  bool *committed) {
    const uint32_t space = space_of(p->enc_level);
    const uint32_t size = p->payload_len + p->overhead;
    *committed = false;
    // The credit is checked before anything else changes, so a packet held back here uses no
    // packet number and keeps its want flags.
    if (txp->unvalidated_credit != QUIC_TXP_UNVALIDATED_UNLIMITED) {
        if (txp->unvalidated_credit < size) {
            return 2;
        }
        txp->unvalidated_credit -= size;
    }
    QUIC_TXPIM_PKT *rec = p->record;
    KVRL_QTX_PACKET qp{};
    qp.hdr = &p->hdr;
    qp.iovec = txp->el[p->enc_level].iovec;
    qp.num_iovec = p->num_pieces;
    // An unset address has family 0, in which case no destination is passed along.
    qp.peer = BIO_ADDR_family(&txp->args.peer) != 0 ? &txp->args.peer : nullptr;
    qp.pn = txp->next_pn[space];
    // Lets the next level's packet join the same datagram. Generate closes the datagram once all
    // packets are written.
    qp.flags = KVRL_QTX_PACKET_COALESCE;

    // Control frames of streams go on record as chunks without data, so
    // that a loss brings them back (a MAX_STREAM_DATA too: a receive-only
    // stream has no other chunk to stand for it).
    for (QUIC_STREAM *s = p->streams; s != nullptr; s = s->txp_next) {
        if (s->txp_did_stop_sending || s->txp_did_reset_stream || s->txp_did_max_stream_data) {
            QUIC_TXPIM_CHUNK c{};
            c.stream_id = s->id;
            c.start = kNone;
            c.end = 0;
            c.has_stop_sending = s->txp_did_stop_sending;
            c.has_reset_stream = s->txp_did_reset_stream;
            if (!kvrl_quic_txpim_pkt_append_chunk(rec, &c)) {
                return 0;
            }
        }
    }
    // True when the record holds nothing but an ACK. Such a packet has nothing to resend, so it
    // skips the fifd and is reported to the ACK manager on its own; its record stays with the
    // caller for release.
    const bool ack_only = rec->had_ack_frame && !rec->ackm_pkt.is_inflight && !rec->ackm_pkt.is_ack_eliciting &&
                          !rec->had_handshake_done_frame && !rec->had_max_data_frame &&
                          !rec->had_max_streams_bidi_frame && !rec->had_max_streams_uni_frame && !rec->had_conn_close &&
                          rec->retx_head == nullptr && kvrl_quic_txpim_pkt_get_num_chunks(rec) == 0;
    if (!ack_only) {
        if (!kvrl_quic_fifd_pkt_commit(&txp->fifd, rec)) {
            return 0;
        }
        *committed = true;
    }
    // The number is spent before the write, so a failed write does not lead to the same number
    // being used for different contents.
    ++txp->next_pn[space];
    if (!kvrl_qtx_write_packet(txp->args.qtx, &qp)) {
        return 0;
    }
    bool ok = true;
    if (ack_only) {
        ok = kvrl_ackm_on_tx_ack_only_packet(txp->args.ackm, &rec->ackm_pkt) != 0;
    }
    for (QUIC_STREAM *s = p->streams; s != nullptr; s = s->txp_next) {
        if (s->txp_did_max_stream_data) {
            // The want flag and the changed mark are two separate triggers for the same frame.
            // Both are cleared, or the next packet would repeat it.
            s->want_max_stream_data = 0;
            (void)kvrl_quic_rxfc_limit_changed(&s->rxfc, 1);
        }
        if (s->txp_did_stop_sending) {
            s->want_stop_sending = 0;
        }
        if (s->txp_did_reset_stream) {
            s->want_reset_stream = 0;
        }
        if (s->txp_credit_consumed != 0) {
            // The call stands before the && so that credit is consumed for each stream even after
            // one has failed.
            ok = kvrl_quic_txfc_consume(&s->txfc, s->txp_credit_consumed) != 0 && ok;
            s->txp_credit_consumed = 0;
        }
        // Runs after the want flags are cleared, since the state of the stream in the map has to
        // follow from the new values.
        kvrl_quic_stream_map_update_state(txp->args.qsm, s);
        uint64_t final_size = 0;
        // Once nothing is pending and the final size is known, the whole send side has gone out,
        // and the stream map is told so.
        if ((s->send_state == QUIC_SSTREAM_STATE_READY || s->send_state == QUIC_SSTREAM_STATE_SEND ||
             s->send_state == QUIC_SSTREAM_STATE_DATA_SENT) &&
            s->sstream != nullptr && !kvrl_quic_sstream_has_pending(s->sstream) &&
            quic_sstream_final_size(s->sstream, &final_size)) {
            (void)kvrl_quic_stream_map_notify_all_sent(txp->args.qsm, s);
        }
    }
    const bool eliciting = rec->ackm_pkt.is_ack_eliciting != 0;
    if (eliciting) {
        // Clears the bit of this space and leaves the others; the mask keeps the three space bits.
        // With bits 0 and 2 set, 101 in binary, clearing space 2 leaves 001.
        txp->force_ack_eliciting &= ~(1u << space) & 7u;
    }
    if (rec->had_handshake_done_frame) {
        txp->want_handshake_done = 0;
    }
    if (rec->had_max_data_frame) {
        txp->want_max_data = 0;
        (void)kvrl_quic_rxfc_limit_changed(txp->args.conn_rxfc, 1);
    }
    if (rec->had_max_streams_bidi_frame) {
        txp->want_max_streams_bidi = 0;
        (void)kvrl_quic_rxfc_limit_changed(txp->args.max_streams_bidi_rxfc, 1);
    }
    if (rec->had_max_streams_uni_frame) {
        txp->want_max_streams_uni = 0;
        (void)kvrl_quic_rxfc_limit_changed(txp->args.max_streams_uni_rxfc, 1);
    }
    if (rec->had_ack_frame) {
        txp->want_ack &= ~(1u << space) & 7u;
    }
    if (rec->had_conn_close) {
        txp->want_conn_close = 0;
    }
    // An ACK-eliciting packet answers one probe of each kind that applies to it. The counts belong
    // to the ACK manager and are changed in place, so what remains makes the next generate call a
    // probe too.
    if (eliciting) {
        KVRL_ACKM_PROBE_INFO *probe = kvrl_ackm_get_probe_request(txp->args.ackm);
        if (p->enc_level == QUIC_LEVEL_INITIAL && probe->anti_deadlock_initial > 0) {
            --probe->anti_deadlock_initial;
        }
        if (p->enc_level == QUIC_LEVEL_HANDSHAKE && probe->anti_deadlock_handshake > 0) {
            --probe->anti_deadlock_handshake;
        }
        if (permissions_of(p->enc_level, archetype).allow_force_ack_eliciting && probe->pto[space] > 0) {
            --probe->pto[space];
        }
    }
    kvrl_quic_fifd_pkt_discard_unreliable(&txp->fifd, rec);
    // A failure is reported only after the bookkeeping is finished, because the packet has already
    // been written.
    if (!ok) {
        return 0;
    }
    status->sent_ack_eliciting |= eliciting ? 1 : 0;
    if (p->enc_level == QUIC_LEVEL_HANDSHAKE) {
        status->sent_handshake = 1;
    }
    ++status->sent_pkt;
    return 1;
}

// Lets the fifd find the send buffer behind a chunk. CRYPTO chunks carry a reserved stream ID and
// are told apart by packet number space. The result may be null, for a discarded level or a stream
// that is gone.
QUIC_SSTREAM *get_sstream_by_id(uint64_t stream_id, uint32_t pn_space, void *arg) {
    auto *txp = static_cast<KVRL_QUIC_TX_PACKETISER *>(arg);
    if (stream_id == QUIC_TXPIM_CRYPTO_STREAM) {
        return pn_space < QUIC_SPACE_COUNT ? txp->args.crypto[pn_space] : nullptr;
    }
    QUIC_STREAM *s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id);
    return s != nullptr ? s->sstream : nullptr;
}

// Called for a frame that must be sent again. It mostly raises a want flag, so the frame is
// rebuilt later from current values and the old bytes are not repeated. Streams that no longer
// exist are passed over.
void regen_frame(uint64_t frame_type, uint64_t stream_id, QUIC_TXPIM_PKT *pkt, void *arg) {
    auto *txp = static_cast<KVRL_QUIC_TX_PACKETISER *>(arg);
    QUIC_STREAM *s = nullptr;
    switch (frame_type) {
    case QUIC_FRAME_TYPE_ACK_WITH_ECN:
        txp->want_ack |= (1u << pkt->ackm_pkt.pkt_space) & 7u;
        break;
    case QUIC_FRAME_TYPE_RESET_STREAM:
        if ((s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id)) != nullptr) {
            s->want_reset_stream = 1;
            kvrl_quic_stream_map_update_state(txp->args.qsm, s);
        }
        break;
    case QUIC_FRAME_TYPE_STOP_SENDING:
        if ((s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id)) != nullptr) {
            (void)kvrl_quic_stream_map_resend_stop_sending(txp->args.qsm, s);
        }
        break;
    case QUIC_FRAME_TYPE_MAX_DATA:
        txp->want_max_data = 1;
        break;
    case QUIC_FRAME_TYPE_MAX_STREAM_DATA:
        if ((s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id)) != nullptr) {
            s->want_max_stream_data = 1;
            kvrl_quic_stream_map_update_state(txp->args.qsm, s);
        }
        break;
    case QUIC_FRAME_TYPE_MAX_STREAMS_BIDI:
        txp->want_max_streams_bidi = 1;
        break;
    case QUIC_FRAME_TYPE_MAX_STREAMS_UNI:
        txp->want_max_streams_uni = 1;
        break;
    case QUIC_FRAME_TYPE_HANDSHAKE_DONE:
        txp->want_handshake_done = 1;
        break;
    default:
        break;
    }
}

// Called when a per-stream control frame is acknowledged. The state update afterwards lets the
// stream map act on a stream that has no more business.
void confirm_frame(uint64_t frame_type, uint64_t stream_id, QUIC_TXPIM_PKT *, void *arg) {
    auto *txp = static_cast<KVRL_QUIC_TX_PACKETISER *>(arg);
    QUIC_STREAM *s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id);
    if (s == nullptr) {
        return;
    }
    switch (frame_type) {
    case QUIC_FRAME_TYPE_RESET_STREAM:
        (void)kvrl_quic_stream_map_notify_reset_acked(txp->args.qsm, s);
        kvrl_quic_stream_map_update_state(txp->args.qsm, s);
        break;
    case QUIC_FRAME_TYPE_STOP_SENDING:
        s->acked_stop_sending = 1;
        kvrl_quic_stream_map_update_state(txp->args.qsm, s);
        break;
    default:
        break;
    }
}

void sstream_updated(uint64_t stream_id, void *arg) {
    auto *txp = static_cast<KVRL_QUIC_TX_PACKETISER *>(arg);
    QUIC_STREAM *s = kvrl_quic_stream_map_find(txp->args.qsm, stream_id);
    if (s != nullptr) {
        kvrl_quic_stream_map_update_state(txp->args.qsm, s);
    }
}

// Hands the token back to its owner through the callback and clears all four fields, so calling it
// again has no effect.
void release_token(KVRL_QUIC_TX_PACKETISER *txp) {
    if (txp->initial_token != nullptr && txp->initial_token_free_cb != nullptr) {
        txp->initial_token_free_cb(txp->initial_token, txp->initial_token_len, txp->initial_token_free_cb_arg);
    }
    txp->initial_token = nullptr;
    txp->initial_token_len = 0;
    txp->initial_token_free_cb = nullptr;
    txp->initial_token_free_cb_arg = nullptr;
}

}  // namespace

// The struct of arguments is copied, but the objects it points to are not and must outlive the
// packetiser. Memory starts zeroed, so the unvalidated credit is 0 and commit_packet holds packets
// back until credit is added or the address is marked validated.
KVRL_QUIC_TX_PACKETISER *kvrl_quic_tx_packetiser_new(const KVRL_QUIC_TX_PACKETISER_ARGS *args) {
    if (args == nullptr || args->qtx == nullptr || args->txpim == nullptr || args->cfq == nullptr ||
        args->ackm == nullptr || args->qsm == nullptr || args->conn_txfc == nullptr || args->conn_rxfc == nullptr ||
        args->max_streams_bidi_rxfc == nullptr || args->max_streams_uni_rxfc == nullptr ||
        args->protocol_version == 0) {
        raise(ERR_R_PASSED_NULL_PARAMETER, __func__);
        return nullptr;
    }
    auto *txp = static_cast<KVRL_QUIC_TX_PACKETISER *>(KVRL_ZALLOC(sizeof(KVRL_QUIC_TX_PACKETISER)));
    if (txp == nullptr) {
        return nullptr;
    }
    txp->args = *args;
    // The packetiser's own address is registered as the argument of all four callbacks, so the
    // struct must not be moved or copied afterwards.
    if (!kvrl_quic_fifd_setup(&txp->fifd, args->cfq, args->ackm, args->txpim, get_sstream_by_id, txp, regen_frame, txp,
                              confirm_frame, txp, sstream_updated, txp)) {
        KVRL_FREE(txp);
        return nullptr;
    }
    return txp;
}

// Accepts null. The token goes back to its owner, while the close reason and the level buffers are
// this object's own memory.
void kvrl_quic_tx_packetiser_free(KVRL_QUIC_TX_PACKETISER *txp) {
    if (txp == nullptr) {
        return;
    }
    release_token(txp);
    kvrl_quic_fifd_cleanup(&txp->fifd);
    KVRL_FREE(const_cast<char *>(txp->conn_close_frame.reason));
    for (KVRL_QUIC_TXP_LEVEL_BUF &el : txp->el) {
        KVRL_FREE(el.scratch);
        KVRL_FREE(el.iovec);
    }
    KVRL_FREE(txp);
}

int kvrl_quic_tx_packetiser_set_cur_dcid(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_CONN_ID *dcid) {
    if (dcid == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER, __func__);
        return 0;
    }
    txp->args.cur_dcid = *dcid;
    return 1;
}

int kvrl_quic_tx_packetiser_set_cur_scid(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_CONN_ID *scid) {
    if (scid == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER, __func__);
        return 0;
    }
    txp->args.cur_scid = *scid;
    return 1;
}

int kvrl_quic_tx_packetiser_set_peer_address(KVRL_QUIC_TX_PACKETISER *txp, const BIO_ADDR *peer) {
    if (peer == nullptr) {
        BIO_ADDR_clear(&txp->args.peer);
        return 1;
    }
    // The record's own copy refuses a family the socket layer cannot send
    // to, so that the caller learns of it here and not at every datagram.
    return BIO_ADDR_copy(&txp->args.peer, peer);
}

// 20 is the largest exponent that RFC 9000 allows for the ack_delay_exponent transport parameter.
int kvrl_quic_tx_packetiser_set_ack_delay_exponent(KVRL_QUIC_TX_PACKETISER *txp, uint32_t exponent) {
    if (exponent > 20) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT, __func__);
        return 0;
    }
    txp->args.ack_delay_exponent = exponent;
    return 1;
}

// Takes the token by pointer, so it must stay in place until free_cb is called for it. A token
// that is too long is refused before the old one is released: on 0 the old token remains in use
// and the new one still belongs to the caller.
int kvrl_quic_tx_packetiser_set_initial_token(KVRL_QUIC_TX_PACKETISER *txp, const unsigned char *token,
                                              size_t token_len, KVRL_QUIC_INITIAL_TOKEN_FREE_FN free_cb,
                                              void *free_cb_arg) {
    const size_t mdpl = kvrl_qtx_get_mdpl(txp->args.qtx);
    // With a 1200-byte datagram the longest token is 1200 - 160 = 1040 bytes. The first comparison
    // guards the subtraction against wrapping.
    if (token != nullptr && token_len > 0 &&
        (mdpl <= kInitialTokenReserve || token_len > mdpl - kInitialTokenReserve)) {
        return 0;
    }
    release_token(txp);
    txp->initial_token = const_cast<unsigned char *>(token);
    txp->initial_token_len = uint32_t(token_len);
    txp->initial_token_free_cb = free_cb;
    txp->initial_token_free_cb_arg = free_cb_arg;
    return 1;
}

int kvrl_quic_tx_packetiser_set_protocol_version(KVRL_QUIC_TX_PACKETISER *txp, uint32_t protocol_version) {
    txp->args.protocol_version = protocol_version;
    return 1;
}

void kvrl_quic_tx_packetiser_set_msg_callback(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QUIC_MSG_CB cb, void *ssl) {
    txp->msg_callback = cb;
    txp->msg_callback_ssl = ssl;
}

void kvrl_quic_tx_packetiser_set_msg_callback_arg(KVRL_QUIC_TX_PACKETISER *txp, void *arg) {
    txp->msg_callback_arg = arg;
}

void kvrl_quic_tx_packetiser_set_ack_tx_cb(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QUIC_ACK_TX_FN cb, void *arg) {
    txp->ack_tx_cb = cb;
    txp->ack_tx_cb_arg = arg;
}

void kvrl_quic_tx_packetiser_set_qlog_cb(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QTX_GET_LOG_CB cb, void *arg) {
    txp->args.get_log_cb = cb;
    txp->args.get_log_cb_arg = arg;
}

int kvrl_quic_tx_packetiser_set_validated(KVRL_QUIC_TX_PACKETISER *txp) {
    if (txp != nullptr) {
        txp->unvalidated_credit = QUIC_TXP_UNVALIDATED_UNLIMITED;
    }
    return 1;
}

// Takes the number of bytes received and grants three times as much: 1200 received allows 3600
// more. The result stops one below the unlimited value, so growing credit cannot be mistaken for a
// validated address.
void kvrl_quic_tx_packetiser_add_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit) {
    if (txp->unvalidated_credit == QUIC_TXP_UNVALIDATED_UNLIMITED) {
        return;
    }
    constexpr uint64_t kTop = QUIC_TXP_UNVALIDATED_UNLIMITED - 1;
    const uint64_t grown = uint64_t(txp->unvalidated_credit) + 3 * uint64_t(credit);
    txp->unvalidated_credit = uint32_t(grown > kTop ? kTop : grown);
}

// Spending more than is left ends at 0 instead of wrapping to a huge credit.
void kvrl_quic_tx_packetiser_consume_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit) {
    if (txp->unvalidated_credit == QUIC_TXP_UNVALIDATED_UNLIMITED) {
        return;
    }
    txp->unvalidated_credit = credit >= txp->unvalidated_credit ? 0 : txp->unvalidated_credit - uint32_t(credit);
}

int kvrl_quic_tx_packetiser_check_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit) {
    return txp->unvalidated_credit >= credit ? 1 : 0;
}

void kvrl_quic_tx_packetiser_notify_handshake_complete(KVRL_QUIC_TX_PACKETISER *txp) { txp->handshake_complete = 1; }

void kvrl_quic_tx_packetiser_notify_handshake_confirmed(KVRL_QUIC_TX_PACKETISER *txp) { txp->handshake_confirmed = 1; }

void kvrl_quic_tx_packetiser_schedule_handshake_done(KVRL_QUIC_TX_PACKETISER *txp) { txp->want_handshake_done = 1; }

void kvrl_quic_tx_packetiser_force_ack_eliciting(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space) {
    if (txp != nullptr && pn_space < QUIC_SPACE_COUNT) {
        txp->force_ack_eliciting |= 1u << pn_space;
    }
}

void kvrl_quic_tx_packetiser_schedule_ack(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space) {
    if (pn_space < QUIC_SPACE_COUNT) {
        txp->want_ack |= 1u << pn_space;
    }
}

// Stores one close request at a time and returns 0 while one is waiting. Once the frame has been
// sent, another can be scheduled.
int kvrl_quic_tx_packetiser_schedule_conn_close(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_FRAME_CONN_CLOSE *f) {
    if (txp->want_conn_close) {
        return 0;
    }
    const size_t cap = kvrl_qtx_get_mdpl(txp->args.qtx) / 2;
    size_t len = f->reason != nullptr ? f->reason_length : 0;
    // The reason is cut to half a datagram, 600 bytes of 1200, so that the frame has a chance to
    // fit beside the header and other frames.
    if (len > cap) {
        len = cap;
    }
    char *copy = nullptr;
    // The copy is made before the old frame is touched, so running out of memory leaves the
    // earlier frame and its reason intact.
    if (len > 0 && (copy = static_cast<char *>(KVRL_MEMDUP(f->reason, len))) == nullptr) {
        return 0;
    }
    KVRL_FREE(const_cast<char *>(txp->conn_close_frame.reason));
    txp->conn_close_frame = QUIC_FRAME_CONN_CLOSE{};
    txp->conn_close_frame.is_app = f->is_app;
    txp->conn_close_frame.error_code = f->error_code;
    txp->conn_close_frame.frame_type = f->frame_type;
    txp->conn_close_frame.reason = copy;
    txp->conn_close_frame.reason_length = len;
    txp->want_conn_close = 1;
    return 1;
}

void kvrl_quic_tx_packetiser_record_received_closing_bytes(KVRL_QUIC_TX_PACKETISER *txp, size_t num_bytes) {
    txp->closing_bytes_recv += num_bytes;
}

uint64_t kvrl_quic_tx_packetiser_get_next_pn(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space) {
    return pn_space < QUIC_SPACE_COUNT ? txp->next_pn[pn_space] : kNone;
}

// Earliest time at which calling generate may be worthwhile. ACK deadlines count for levels that
// have keys; the congestion controller's wake-up time matters only while it allows no sending.
KVRL_TIME_VALUE kvrl_quic_tx_packetiser_get_deadline(KVRL_QUIC_TX_PACKETISER *txp) {
    KVRL_TIME_VALUE deadline = KVRL_TIME_INFINITE;
    for (uint32_t level = 0; level < QUIC_LEVEL_COUNT; ++level) {
        if (kvrl_qtx_has_keys(txp->args.qtx, level)) {
            deadline = kvrl_time_min(deadline, kvrl_ackm_get_ack_deadline(txp->args.ackm, space_of(level)));
        }
    }
    const KVRL_CC_METHOD *cc = txp->args.cc_method;
    if (send_allowance(txp) > 0 || cc == nullptr || cc->get_wakeup_deadline == nullptr) {
        return deadline;
    }
    return kvrl_time_min(deadline, cc->get_wakeup_deadline(txp->args.cc_data));
}

int kvrl_quic_tx_packetiser_discard_enc_level(KVRL_QUIC_TX_PACKETISER *txp, uint32_t enc_level) {
    if (enc_level >= QUIC_LEVEL_COUNT) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT, __func__);
        return 0;
    }
    // 0-RTT shares the application space with 1-RTT, so discarding it must not take away the
    // CRYPTO stream that 1-RTT still uses. For other levels the null pointer stops both new CRYPTO
    // frames and lookups for resending.
    if (enc_level != QUIC_LEVEL_0RTT) {
        txp->args.crypto[space_of(enc_level)] = nullptr;
    }
    return 1;
}

// Returns 1 on success, which includes having nothing to send, 0 on failure and 2 when the
// amplification limit held a packet back. Packets are all built first and written afterwards,
// because the amount of padding depends on every packet in the datagram.
int kvrl_quic_tx_packetiser_generate(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_STATUS *status) {
    const uint64_t allowance = send_allowance(txp);
    *status = QUIC_TXP_STATUS{};
    // Ends any datagram left open earlier, so that the size reckoning here starts from an empty
    // one.
    kvrl_qtx_close_datagram(txp->args.qtx);

    KVRL_ACKM_PROBE_INFO *probe = kvrl_ackm_get_probe_request(txp->args.ackm);
    uint32_t archetype = QUIC_TXP_ARCHETYPE_NORMAL;
    // Probes take precedence over an exhausted allowance: they have to go out even when congestion
    // control allows nothing, or lost packets might not be detected.
    if (probe->anti_deadlock_initial > 0 || probe->anti_deadlock_handshake > 0 || probe->pto[0] > 0 ||
        probe->pto[1] > 0 || probe->pto[2] > 0) {
        archetype = QUIC_TXP_ARCHETYPE_PROBE;
    } else if (allowance == 0) {
        archetype = QUIC_TXP_ARCHETYPE_ACK_ONLY;
    }

    // Zeroed, so a level that is skipped stays unstaged and is ignored by all the loops below.
    QUIC_TXP_PKT pkts[QUIC_LEVEL_COUNT] = {};
    int result = 1;
    size_t used = 0;
    bool have_close_level = false;
    for (uint32_t level = 0; level < QUIC_LEVEL_COUNT && result == 1; ++level) {
        const Perm perm = permissions_of(level, archetype);
        if (!kvrl_qtx_has_keys(txp->args.qtx, level) || (!perm.bypass_cc && allowance == 0)) {
            continue;
        }
        // RFC 9000 section 10.2.3: before confirmation the peer may be
        // reading any of our levels.
        const bool is_close_level = !have_close_level || (!txp->handshake_confirmed && level != QUIC_LEVEL_0RTT);
        // Set for the first usable level even if it turns out to have nothing to send. After
        // confirmation, this leaves the close frame to the lowest level with keys.
        have_close_level = true;
        if (!level_wants(txp, level, perm, probe, is_close_level)) {
            continue;
        }
        QUIC_TXP_PKT *p = &pkts[level];
        if (!txp_pkt_setup(txp, p, level, archetype, used)) {
            p->staged = false;
            // The result stays 1, so the packets staged so far still go out and the remaining
            // levels wait for another datagram.
            break;  // no more room in this datagram
        }
        if (!txp_pkt_fill(txp, p, is_close_level)) {
            result = 0;
            break;
        }
        // The next level's limit is the datagram size less this sum.
        used += p->payload_len + p->overhead;
    }

    // RFC 9000 section 14.1: a datagram with an Initial packet, or one
    // answering a path challenge, is padded to 1200 bytes.
    bool need_padding = false;
    if (result == 1) {
        for (uint32_t level = 0; level < QUIC_LEVEL_COUNT; ++level) {
            const QUIC_TXP_PKT &p = pkts[level];
            if (p.staged && p.payload_len > 0 && (level == QUIC_LEVEL_INITIAL || p.needs_padding)) {
                need_padding = true;
            }
        }
    }
    bool send = result == 1;
    if (need_padding) {
        QUIC_TXP_PKT *target = nullptr;
        size_t total = 0;
        for (uint32_t level = 0; level < QUIC_LEVEL_COUNT && result == 1; ++level) {
            QUIC_TXP_PKT *p = &pkts[level];
            if (!p->staged || p->payload_len == 0) {
                continue;
            }
            // The first packet that may hold padding and does not end in a STREAM frame without a
            // length takes all of it.
            if (target == nullptr && p->permissions.allow_padding && !p->implicit_end) {
                target = p;
            }
            if (needs_explicit_overhead_recompute(*p) && !recompute_overhead(txp, p)) {
                result = 0;
            }
            total += p->payload_len + p->overhead;
        }
        if (result == 1 && total < QUIC_MIN_INITIAL_DGRAM_LEN) {
            if (target == nullptr) {
                send = false;  // nothing may carry the padding: send nothing
            } else {
                // Packets of 400 and 300 bytes make 700, so 500 bytes of padding are added. They
                // go inside the target's payload as a frame, since a packet after a padded one
                // must still be found.
                const size_t pad = QUIC_MIN_INITIAL_DGRAM_LEN - total;
                if (!txp_frame_begin(target) || !kvrl_quic_wire_write_padding(target->writer.raw(), pad) ||
                    !txp_frame_commit(target)) {
                    txp_frame_discard(target);
                    result = 0;
                } else {
                    // txp_pkt_fill_inner stored the size before the padding existed, so it is
                    // corrected by hand. Padding also makes a packet count as in flight, even if
                    // it holds nothing else but an ACK.
                    target->record->ackm_pkt.num_bytes += uint32_t(pad);
                    target->record->ackm_pkt.is_inflight = 1;
                }
            }
        }
    }

    if (result == 1 && send) {
        // Commits in the order of the levels, which is also the order of the packets in the
        // datagram.
        for (uint32_t level = 0; level < QUIC_LEVEL_COUNT; ++level) {
            QUIC_TXP_PKT *p = &pkts[level];
            if (!p->staged || p->payload_len == 0 || p->record == nullptr) {
                continue;
            }
            bool committed = false;
            const int rc = commit_packet(txp, p, archetype, status, &committed);
            if (committed) {
                // Cleared even when the commit then failed further on, since a record that was
                // handed over must not be released by the loop below.
                p->record = nullptr;  // the ACK manager's now
            }
            if (rc != 1) {
                result = rc;
                break;
            }
        }
    }

    // Runs on every path, so packets already written are not left in an open datagram.
    kvrl_qtx_close_datagram(txp->args.qtx);
    for (QUIC_TXP_PKT &p : pkts) {
        if (!p.staged) {
            continue;
        }
        // Tidies up after all outcomes: writers left open by a failure, and records of packets
        // that were empty, held back, dropped or ACK-only.
        txp_frame_discard(&p);
        if (p.record != nullptr) {
            kvrl_quic_txpim_pkt_release(txp->args.txpim, p.record);
            p.record = nullptr;
        }
    }
    return result;
}
