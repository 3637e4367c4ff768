// The channel's transport parameters (RFC 9000 section 18): the ones it
// sends, and the checks of the peer's.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_channel"
#include "quic_channel_local.h"

#include <kovrel/buffer.h>

#include "internal/mem.h"
#include "internal/packet.h"
#include "quic_wire.h"
#include "ssl_local.h"

#include <cstring>

namespace {

// The sender writes these ids and the receiver switches on them, so one table serves both
// directions. An id missing here falls to the receiver's default case, where it is read past and
// ignored. Adding a parameter therefore takes an id here, a write in the generator and a case in
// the parser with its own duplicate flag.
enum : uint64_t {
    TP_ORIG_DCID = 0x00,
    TP_MAX_IDLE_TIMEOUT = 0x01,
    TP_STATELESS_RESET_TOKEN = 0x02,
    TP_MAX_UDP_PAYLOAD_SIZE = 0x03,
    TP_INITIAL_MAX_DATA = 0x04,
    TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL = 0x05,
    TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE = 0x06,
    TP_INITIAL_MAX_STREAM_DATA_UNI = 0x07,
    TP_INITIAL_MAX_STREAMS_BIDI = 0x08,
    TP_INITIAL_MAX_STREAMS_UNI = 0x09,
    TP_ACK_DELAY_EXP = 0x0A,
    TP_MAX_ACK_DELAY = 0x0B,
    TP_DISABLE_ACTIVE_MIGRATION = 0x0C,
    TP_PREFERRED_ADDR = 0x0D,
    TP_ACTIVE_CONN_ID_LIMIT = 0x0E,
    TP_INITIAL_SCID = 0x0F,
    TP_RETRY_SCID = 0x10,
};

// The values a peer assumes when the parameter is absent (RFC 9000 section 18.2). The generator
// leaves a parameter out when the channel's value equals its default, so these must stay at the
// RFC's numbers: changing one here would make the peer assume a different value from the one in
// use.
constexpr uint64_t kDefaultAckDelayExp = 3;
constexpr uint64_t kDefaultMaxAckDelay = 25;
// The largest stream count the RFC allows. A stream ID carries two type bits below the stream
// number, so the last of 2^60 streams has an ID of at most 4 * (2^60 - 1) + 3 = 2^62 - 1, the
// largest variable-length integer.
constexpr uint64_t kMaxStreamsValue = uint64_t(1) << 60;

// Two empty IDs are equal. A length above QUIC_MAX_CONN_ID_LEN compares unequal even to itself,
// which keeps memcmp inside the ID arrays.
bool cid_eq(const QUIC_CONN_ID &a, const QUIC_CONN_ID &b) {
    return a.id_length == b.id_length && a.id_length <= QUIC_MAX_CONN_ID_LEN &&
           std::memcmp(a.id_bytes, b.id_bytes, a.id_length) == 0;
}

// Raises a protocol error on the channel and returns 0, so that a caller can fail with a single
// return statement. The location recorded is the line of this helper, whichever check failed; the
// reason text is what tells the failures apart.
int tp_fail(QUIC_CHANNEL *ch, uint64_t code, const char *reason) {
    kvrl_quic_channel_raise_protocol_error_loc(ch, code, 0, reason, nullptr, KVRL_SOURCE_FILE, __LINE__,
                                               "ch_on_transport_params");
    return 0;
}

// The argument of raise_client_stream_credit, which the stream map passes through as a bare
// pointer. It lives on the caller's stack for the length of one visit.
struct StreamCredit {
    uint64_t value;
    bool uni;
};

// Raises the send credit of every client-initiated stream of one kind.
void raise_client_stream_credit(QUIC_STREAM *s, void *arg) {
    const auto *c = static_cast<const StreamCredit *>(arg);
    const bool uni = (s->type & QUIC_STREAM_DIR_UNI) != 0;
    // Streams the server opened are skipped, and so are client streams of the other direction: a
    // bidirectional limit must not reach a unidirectional stream, as the peer sends a separate
    // limit for each.
    if ((s->type & QUIC_STREAM_INITIATOR_SERVER) == 0 && uni == c->uni) {
        (void)quic_txfc_raise_limit(&s->txfc, c->value);
    }
}

// A visitor gets one pointer besides the stream, and updating a stream's state needs the map it
// belongs to.
struct MapArg {
    QUIC_STREAM_MAP *qsm;
};

void update_stream_state(QUIC_STREAM *s, void *arg) {
    kvrl_quic_stream_map_update_state(static_cast<MapArg *>(arg)->qsm, s);
}

}  // namespace

// Encodes the channel's settings, keeps the encoding on the channel and hands it to the TLS layer.
// It returns 1 on success and 0 on failure, without raising an error itself;
// ch_on_transport_params does that for the server.
int kvrl_quic_channel_generate_transport_params(QUIC_CHANNEL *ch) {
    // The parameters are generated once. A caller that needs a second set has to free and null the
    // stored encoding and clear the flag first, as the HelloRetryRequest branch of
    // ch_on_transport_params does.
    if (ch->local_transport_params != nullptr || ch->got_local_transport_params != 0) {
        return 0;
    }
    BUF_MEM *buf = BUF_MEM_create();
    if (buf == nullptr) {
        return 0;
    }
    kvrl::PacketWriter w;
    // From here on ok carries the first failure forward: each later step tests it before touching
    // pkt, so the single check after finish() covers them all.
    bool ok = w.init_buffer(buf);
    KVRL_PKT_WRITER *pkt = w.raw();
    // This parameter is a flag: its presence is the whole message, so it is written with an empty
    // body, and left out when migration is allowed.
    if (ok && ch->tx_disable_active_migration != 0) {
        ok = kvrl_quic_wire_write_tparam_bytes(pkt, TP_DISABLE_ACTIVE_MIGRATION, nullptr, 0) != nullptr;
    }
    if (ok && ch->is_server != 0) {
        // A non-empty odcid means a Retry took place. Without one, a client that first sent to A
        // gets ORIG_DCID = A from init_dcid. With one, the client sent to A, was told to use B and
        // came back to B: odcid is A, init_dcid is B, so ORIG_DCID = A and RETRY_SCID = B. The
        // client checks both against what it saw.
        const QUIC_CONN_ID &odcid = ch->odcid.id_length != 0 ? ch->odcid : ch->init_dcid;
        ok = kvrl_quic_wire_write_tparam_conn_id(pkt, TP_ORIG_DCID, &odcid) != 0 &&
             kvrl_quic_wire_write_tparam_conn_id(pkt, TP_INITIAL_SCID, &ch->cur_local_cid) != 0 &&
             (ch->odcid.id_length == 0 || kvrl_quic_wire_write_tparam_conn_id(pkt, TP_RETRY_SCID, &ch->init_dcid) != 0);
    } else if (ok) {
        ok = kvrl_quic_wire_write_tparam_conn_id(pkt, TP_INITIAL_SCID, &ch->init_scid) != 0;
    }
    ok = ok && kvrl_quic_wire_write_tparam_int(pkt, TP_MAX_IDLE_TIMEOUT, ch->max_idle_timeout_local_req) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_MAX_UDP_PAYLOAD_SIZE, ch->tx_max_udp_payload_size) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_ACTIVE_CONN_ID_LIMIT, ch->tx_active_conn_id_limit) != 0;
    if (ok && ch->tx_ack_delay_exp != kDefaultAckDelayExp) {
        ok = kvrl_quic_wire_write_tparam_int(pkt, TP_ACK_DELAY_EXP, ch->tx_ack_delay_exp) != 0;
    }
    if (ok && ch->tx_max_ack_delay != kDefaultMaxAckDelay) {
        ok = kvrl_quic_wire_write_tparam_int(pkt, TP_MAX_ACK_DELAY, ch->tx_max_ack_delay) != 0;
    }
    // The connection and stream-count limits are read from the receive flow controllers, so what
    // is advertised is what they hold at this moment. The per-stream windows come from plain
    // settings, one for each kind of stream.
    ok = ok && kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_DATA, kvrl_quic_rxfc_limit(&ch->conn_rxfc)) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL,
                                         ch->tx_init_max_stream_data_bidi_local) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE,
                                         ch->tx_init_max_stream_data_bidi_remote) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_STREAM_DATA_UNI, ch->tx_init_max_stream_data_uni) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_STREAMS_BIDI,
                                         kvrl_quic_rxfc_limit(&ch->max_streams_bidi_rxfc)) != 0 &&
         kvrl_quic_wire_write_tparam_int(pkt, TP_INITIAL_MAX_STREAMS_UNI,
                                         kvrl_quic_rxfc_limit(&ch->max_streams_uni_rxfc)) != 0;
    // The buffer grows ahead of what was written: take the written count.
    const size_t len = ok ? w.total() : 0;
    // The count is taken before the writer is closed, and finish() must succeed before the bytes
    // are used.
    ok = ok && w.finish();
    // The length check keeps the copy below within the bytes the buffer holds.
    if (!ok || len > buf->length) {
        BUF_MEM_release(buf);
        return 0;
    }
    // At least one byte is requested, as an allocation of zero bytes may return null and would
    // look like exhausted memory.
    auto *encoded = static_cast<unsigned char *>(KVRL_MALLOC(len > 0 ? len : 1));
    if (encoded == nullptr) {
        BUF_MEM_release(buf);
        return 0;
    }
    std::memcpy(encoded, buf->data, len);
    BUF_MEM_release(buf);
    // The channel owns the encoding from here, before the TLS layer is given the pointer. That is
    // why the failure return below does not free it.
    ch->local_transport_params = encoded;
    ch->local_transport_params_len = len;
    if (kvrl_quic_tls_set_transport_params(ch->qtls, encoded, len) == 0) {
        return 0;
    }
    ch->got_local_transport_params = 1;
    return 1;
}

// Parses the peer's extension in one pass, storing each value as it is read, then checks that the
// required parameters came. It returns 1, or 0 after raising an error. Values read before a
// failure stay stored, but got_remote_transport_params is not set by that call.
int ch_on_transport_params(const unsigned char *params, size_t params_len, void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    const SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
    if (sc == nullptr) {
        return tp_fail(ch, QUIC_ERR_INTERNAL_ERROR, "could not get ssl connection");
    }
    if (ch->got_remote_transport_params != 0) {
        if (ch->is_server != 0 && sc->hrr_state != 0) {
            // The second ClientHello after a HelloRetryRequest repeats
            // them: start afresh.
            ch->depack.max_local_streams_bidi = 0;
            // Both counts go back to zero because a parameter is only assigned when it is present:
            // a limit from the first ClientHello would otherwise outlive a second one that omits
            // it.
            ch->depack.max_local_streams_uni = 0;
            KVRL_FREE(ch->local_transport_params);
            // The pointer and the flag must both be cleared, or the generator called at the end of
            // this function would refuse to run again.
            ch->local_transport_params = nullptr;
            ch->local_transport_params_len = 0;
            ch->got_local_transport_params = 0;
            kvrl_quic_tls_clear(ch->qtls);
        } else {
            return tp_fail(ch, QUIC_ERR_TRANSPORT_PARAMETER_ERROR, "multiple transport parameter extensions");
        }
    }
    if (params_len > INT32_MAX) {
        return tp_fail(ch, QUIC_ERR_INTERNAL_ERROR, "internal error (packet buf init)");
    }
    kvrl::PacketReader pkt(params, params_len);
    // One flag per known parameter, used to reject duplicates and, after the loop, to find missing
    // ones. They are local, so the repeated set after a HelloRetryRequest starts with none seen.
    bool got_orig_dcid = false, got_initial_scid = false, got_retry_scid = false;
    bool got_initial_max_data = false, got_initial_max_stream_data_bidi_local = false;
    bool got_initial_max_stream_data_bidi_remote = false, got_initial_max_stream_data_uni = false;
    bool got_initial_max_streams_bidi = false, got_initial_max_streams_uni = false;
    bool got_ack_delay_exp = false, got_max_ack_delay = false, got_max_udp_payload_size = false;
    bool got_max_idle_timeout = false, got_active_conn_id_limit = false, got_disable_active_migration = false;
    bool got_stateless_reset_token = false, got_preferred_addr = false;
    const auto tpe = [ch](const char *reason) { return tp_fail(ch, QUIC_ERR_TRANSPORT_PARAMETER_ERROR, reason); };

    while (!pkt.empty()) {
        uint64_t id = 0;
        // Peeking leaves the reader where it is; the case chosen reads the whole parameter, id
        // included. A case that neither returns nor reads would make this loop spin on the same
        // parameter.
        if (kvrl_quic_wire_peek_tparam_id(&pkt.c(), &id) == 0) {
            return tpe("bad transport parameter");
        }
        uint64_t v = 0;
        QUIC_CONN_ID cid{};
        switch (id) {
        case TP_ORIG_DCID:
            if (got_orig_dcid) {
                return tpe("ORIG_DCID appears multiple times");
            }
            if (ch->is_server != 0) {
                return tpe("ORIG_DCID may not be sent by a client");
            }
            if (kvrl_quic_wire_read_tparam_conn_id(pkt.raw(), &id, &cid) == 0) {
                return tpe("ORIG_DCID is malformed");
            }
            // RFC 9000 section 7.3: it must name the DCID we first used.
            if (!cid_eq(cid, ch->init_dcid)) {
                return tpe("ORIG_DCID does not match expected value");
            }
            got_orig_dcid = true;
            break;
        case TP_RETRY_SCID:
            if (ch->is_server != 0) {
                return tpe("RETRY_SCID may not be sent by a client");
            }
            if (got_retry_scid) {
                return tpe("RETRY_SCID appears multiple times");
            }
            // Together with the check after the loop this makes the parameter present exactly when
            // a Retry was done. One that appears without a Retry is as much an error as one that
            // is missing after it.
            if (ch->doing_retry == 0) {
                return tpe("RETRY_SCID sent when not performing a retry");
            }
            if (kvrl_quic_wire_read_tparam_conn_id(pkt.raw(), &id, &cid) == 0) {
                return tpe("RETRY_SCID is malformed");
            }
            if (!cid_eq(cid, ch->retry_scid)) {
                return tpe("RETRY_SCID does not match expected value");
            }
            got_retry_scid = true;
            break;
        case TP_INITIAL_SCID:
            if (got_initial_scid) {
                return tpe("INITIAL_SCID appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_conn_id(pkt.raw(), &id, &cid) == 0) {
                return tpe("INITIAL_SCID is malformed");
            }
            if (!cid_eq(cid, ch->init_scid)) {
                return tpe("INITIAL_SCID does not match expected value");
            }
            got_initial_scid = true;
            break;
        case TP_MAX_IDLE_TIMEOUT:
            if (got_max_idle_timeout) {
                return tpe("MAX_IDLE_TIMEOUT appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0) {
                return tpe("MAX_IDLE_TIMEOUT is malformed");
            }
            // Worked values: 30000 here and 10000 from the peer give 10000; 30000 and 0 give
            // 30000; 0 and 10000 give 10000; 0 and 0 leave no limit. The result is computed from
            // the local request, not from the previous result, so a repeated set is not held down
            // by an earlier one.
            ch->max_idle_timeout_remote_req = v;
            // The smaller of the two, where 0 sets no limit (RFC 9000
            // section 10.1).
            if (ch->max_idle_timeout_local_req == 0) {
                ch->max_idle_timeout = v;
            } else if (v == 0) {
                ch->max_idle_timeout = ch->max_idle_timeout_local_req;
            } else {
                ch->max_idle_timeout = v < ch->max_idle_timeout_local_req ? v : ch->max_idle_timeout_local_req;
            }
            // This must follow the assignment above, as the deadline depends on the timeout just
            // negotiated.
            kvrl_quic_channel_update_idle_deadline(ch);
            got_max_idle_timeout = true;
            break;
        case TP_STATELESS_RESET_TOKEN: {
            if (got_stateless_reset_token) {
                return tpe("STATELESS_RESET_TOKEN appears multiple times");
            }
            if (ch->is_server != 0) {
                return tpe("STATELESS_RESET_TOKEN may not be sent by a client");
            }
            size_t len = 0;
            const uint8_t *body = kvrl_quic_wire_read_tparam_bytes(pkt.raw(), &id, &len);
            // The exact length is required before the copy, which takes a full token from body
            // whatever len says.
            if (body == nullptr || len != QUIC_STATELESS_RESET_TOKEN_LEN) {
                return tpe("STATELESS_RESET_TOKEN is malformed");
            }
            QUIC_STATELESS_RESET_TOKEN token;
            std::memcpy(token.token, body, sizeof token.token);
            // The token is registered under the sequence number of the remote connection ID now in
            // use, since this parameter belongs to the ID chosen during the handshake.
            if (kvrl_quic_srtm_add(ch->srtm, ch, ch->cur_remote_seq_num, &token) == 0) {
                return tpe("STATELESS_RESET_TOKEN encountered internal error");
            }
            got_stateless_reset_token = true;
            break;
        }
        case TP_MAX_UDP_PAYLOAD_SIZE:
            if (got_max_udp_payload_size) {
                return tpe("MAX_UDP_PAYLOAD_SIZE appears multiple times");
            }
            // The upper bound is the 65535 of a UDP length field less its 8-byte header. The lower
            // bound is the size a datagram carrying an Initial packet must reach, so a peer cannot
            // claim to accept less.
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v < QUIC_MIN_INITIAL_DGRAM_LEN ||
                v > 65527) {
                return tpe("MAX_UDP_PAYLOAD_SIZE is malformed");
            }
            ch->rx_max_udp_payload_size = v;
            got_max_udp_payload_size = true;
            break;
        case TP_INITIAL_MAX_DATA:
            if (got_initial_max_data) {
                return tpe("INITIAL_MAX_DATA appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0) {
                return tpe("INITIAL_MAX_DATA is malformed");
            }
            ch->rx_init_max_data = v;
            (void)quic_txfc_raise_limit(&ch->conn_txfc, v);
            got_initial_max_data = true;
            break;
        case TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL:
            if (got_initial_max_stream_data_bidi_local) {
                return tpe("INITIAL_MAX_STREAM_DATA_BIDI_LOCAL appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0) {
                return tpe("INITIAL_MAX_STREAM_DATA_BIDI_LOCAL is malformed");
            }
            // Local and remote are named from the sender's side: this limit is for bidirectional
            // streams the peer opens itself. It is stored without visiting the map.
            ch->rx_init_max_stream_data_bidi_local = v;
            got_initial_max_stream_data_bidi_local = true;
            break;
        case TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE: {
            if (got_initial_max_stream_data_bidi_remote) {
                return tpe("INITIAL_MAX_STREAM_DATA_BIDI_REMOTE appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0) {
                return tpe("INITIAL_MAX_STREAM_DATA_BIDI_REMOTE is malformed");
            }
            ch->rx_init_max_stream_data_bidi_remote = v;
            // To a client, the streams it opened are the server's remote ones, so this is their
            // limit. Streams opened before the parameters arrived are already in the map and get
            // their credit raised here.
            StreamCredit c{v, false};
            kvrl_quic_stream_map_visit(&ch->qsm, raise_client_stream_credit, &c);
            got_initial_max_stream_data_bidi_remote = true;
            break;
        }
        case TP_INITIAL_MAX_STREAM_DATA_UNI: {
            if (got_initial_max_stream_data_uni) {
                return tpe("INITIAL_MAX_STREAM_DATA_UNI appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0) {
                return tpe("INITIAL_MAX_STREAM_DATA_UNI is malformed");
            }
            ch->rx_init_max_stream_data_uni = v;
            StreamCredit c{v, true};
            kvrl_quic_stream_map_visit(&ch->qsm, raise_client_stream_credit, &c);
            got_initial_max_stream_data_uni = true;
            break;
        }
        case TP_INITIAL_MAX_STREAMS_BIDI:
            if (got_initial_max_streams_bidi) {
                return tpe("INITIAL_MAX_STREAMS_BIDI appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v > kMaxStreamsValue) {
                return tpe("INITIAL_MAX_STREAMS_BIDI is malformed");
            }
            ch->rx_init_max_streams_bidi = v;
            // The limit on streams this side may open is assigned outright, not raised, so a
            // repeated set replaces the earlier value.
            ch->depack.max_local_streams_bidi = v;
            got_initial_max_streams_bidi = true;
            break;
        case TP_INITIAL_MAX_STREAMS_UNI:
            if (got_initial_max_streams_uni) {
                return tpe("INITIAL_MAX_STREAMS_UNI appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v > kMaxStreamsValue) {
                return tpe("INITIAL_MAX_STREAMS_UNI is malformed");
            }
            ch->rx_init_max_streams_uni = v;
            ch->depack.max_local_streams_uni = v;
            got_initial_max_streams_uni = true;
            break;
        case TP_ACK_DELAY_EXP:
            if (got_ack_delay_exp) {
                return tpe("ACK_DELAY_EXP appears multiple times");
            }
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v > 20) {
                return tpe("ACK_DELAY_EXP is malformed");
            }
            // The bound of 20 makes the narrowing cast lossless. The depacketizer keeps a copy of
            // its own, so the two have to change together.
            ch->rx_ack_delay_exp = static_cast<uint8_t>(v);
            ch->depack.rx_ack_delay_exp = ch->rx_ack_delay_exp;
            got_ack_delay_exp = true;
            break;
        case TP_MAX_ACK_DELAY:
            if (got_max_ack_delay) {
                return tpe("MAX_ACK_DELAY appears multiple times");
            }
            // The limit is exclusive: 16383 ms is accepted and 16384 is not.
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v >= (uint64_t(1) << 14)) {
                return tpe("MAX_ACK_DELAY is malformed");
            }
            ch->rx_max_ack_delay = v;
            // The wire value is in milliseconds and is converted to the library's time unit for
            // the ACK manager.
            kvrl_ackm_set_rx_max_ack_delay(ch->ackm, kvrl_time_mul(v, KVRL_TIME_MS));
            got_max_ack_delay = true;
            break;
        case TP_DISABLE_ACTIVE_MIGRATION: {
            if (got_disable_active_migration) {
                return tpe("DISABLE_ACTIVE_MIGRATION appears multiple times");
            }
            size_t len = 0;
            // A null result means the parameter could not be read; an empty body comes back as a
            // non-null pointer with length 0, the only accepted form.
            if (kvrl_quic_wire_read_tparam_bytes(pkt.raw(), &id, &len) == nullptr || len != 0) {
                return tpe("DISABLE_ACTIVE_MIGRATION is malformed");
            }
            ch->rx_disable_active_migration = 1;
            got_disable_active_migration = true;
            break;
        }
        case TP_PREFERRED_ADDR: {
            if (got_preferred_addr) {
                return tpe("PREFERRED_ADDR appears multiple times");
            }
            if (ch->is_server != 0) {
                return tpe("PREFERRED_ADDR may not be sent by a client");
            }
            // RFC 9000 section 18.2: a server using a zero-length CID
            // cannot give a preferred address.
            if (ch->cur_remote_dcid.id_length == 0) {
                return tpe("PREFERRED_ADDR provided for zero-length CID");
            }
            QUIC_PREFERRED_ADDR pa{};
            if (kvrl_quic_wire_read_tparam_preferred_addr(pkt.raw(), &pa) == 0) {
                return tpe("PREFERRED_ADDR is malformed");
            }
            // This concerns the ID offered along with the address; the check above was on the ID
            // the server uses now.
            if (pa.conn_id.id_length == 0) {
                return tpe("zero-length CID in PREFERRED_ADDR");
            }
            got_preferred_addr = true;
            break;
        }
        case TP_ACTIVE_CONN_ID_LIMIT:
            if (got_active_conn_id_limit) {
                return tpe("ACTIVE_CONN_ID_LIMIT appears multiple times");
            }
            // The RFC's minimum is 2, as changing to a new connection ID needs room for the old
            // and the new one.
            if (kvrl_quic_wire_read_tparam_int(pkt.raw(), &id, &v) == 0 || v < 2) {
                return tpe("ACTIVE_CONN_ID_LIMIT is malformed");
            }
            ch->rx_active_conn_id_limit = v;
            got_active_conn_id_limit = true;
            break;
        default: {
            // Unknown parameters are ignored (RFC 9000 section 18.1).
            size_t len = 0;
            // Ignoring a parameter still means reading it, to step over its body; one whose length
            // runs past the end fails here.
            if (kvrl_quic_wire_read_tparam_bytes(pkt.raw(), &id, &len) == nullptr) {
                return tpe("bad transport parameter");
            }
            break;
        }
        }
    }

    // Required parameters can only be checked once the loop is done, because they may come in any
    // order. Both sides must send INITIAL_SCID; the other two are required of a server only.
    if (!got_initial_scid) {
        return tpe("INITIAL_SCID was not sent but is required");
    }
    if (ch->is_server == 0) {
        if (!got_orig_dcid) {
            return tpe("ORIG_DCID was not sent but is required");
        }
        if (ch->doing_retry != 0 && !got_retry_scid) {
            return tpe("RETRY_SCID was not sent but is required");
        }
    }
    ch->got_remote_transport_params = 1;
    // Stream states are refreshed in one visit after the loop, when the limits are all in place,
    // whatever order they came in. A set with none of these parameters changes no credit or stream
    // count, so the visit is skipped.
    if (got_initial_max_data || got_initial_max_stream_data_bidi_remote || got_initial_max_stream_data_uni ||
        got_initial_max_streams_bidi || got_initial_max_streams_uni) {
        MapArg m{&ch->qsm};
        kvrl_quic_stream_map_visit(&ch->qsm, update_stream_state, &m);
    }
    // A server generates its own parameters only after accepting the client's. A failure here is
    // this side's, so it is reported as an internal error and not blamed on the peer's parameters.
    if (ch->is_server != 0 && kvrl_quic_channel_generate_transport_params(ch) == 0) {
        return tp_fail(ch, QUIC_ERR_INTERNAL_ERROR, "internal error");
    }
    return 1;
}
