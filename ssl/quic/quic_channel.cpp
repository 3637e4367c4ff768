// The QUIC channel: creation and teardown, the stream factory, settings
// and accessors, the state machine with termination and protocol errors,
// and the glue's handshake callbacks.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_channel"
#include "quic_channel_local.h"
#include "quic_engine.h"
#include "quic_port.h"

#include "cc_newreno.h"

#include <kovrel/gen/reasons.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"

#include <cstring>

namespace {

// Builds a QUIC connection out of its parts (record layers, packetiser, ACK manager, flow
// controllers, stream map and TLS glue) and drives it from handshake to termination. Creation
// copies the settings, initialisation builds the parts in order of dependence, and one cleanup
// routine serves both a failed initialisation and the final free. The TLS glue calls back to move
// CRYPTO bytes, install secrets and report completion or alerts. Local closes, peer closes, resets
// and errors are turned into a cause and pass through one function that picks the next state. The
// frame processor works on a struct of copied pointers, which must be kept in step with the
// channel.
constexpr size_t kCryptoBufferSize = 16384;
// Window of the CRYPTO flow controller of each space. These controllers are set up standalone, so
// handshake bytes do not draw on the connection's own window.
constexpr uint64_t kCryptoRxWindow = 16384;
constexpr size_t kStreamSendBuffer = 8192;
// 1200 bytes is the datagram size that a path must carry for QUIC to run on it (RFC 9000 section
// 14), so it can be used before anything is known about the path.
constexpr size_t kInitialMdpl = 1200;
// This value and the three after it are the defaults of RFC 9000 section 18.2, which hold while
// the peer's transport parameters are unknown or leave the value out. The delay is in
// milliseconds.
constexpr uint64_t kDefaultMaxAckDelay = 25;
constexpr uint8_t kDefaultAckDelayExp = 3;
constexpr uint64_t kDefaultPeerMaxUdpPayload = 65527;
constexpr uint64_t kDefaultActiveConnIdLimit = 2;
// A stream id is the ordinal shifted left by two with the type in the low bits, so the ordinal has
// 60 bits. The largest ordinal with type 3 gives 2^62 - 1, the largest id a frame can carry.
constexpr uint64_t kMaxStreamOrdinal = (uint64_t(1) << 60) - 1;
// 25 seconds. It caps the interval in kvrl_quic_channel_update_ping_deadline when half the idle
// timeout is longer.
constexpr KVRL_TIME_VALUE kMaxPingInterval = 25 * 1000 * KVRL_TIME_MS;

// The clock handed to the flow controllers, the congestion controller, the ACK manager and the
// packetiser. As they all read the same hook, their deadlines can be compared with those of the
// channel.
KVRL_TIME_VALUE ch_time(void *arg) { return kvrl_quic_channel_now(static_cast<const QUIC_CHANNEL *>(arg)); }

void *ch_no_log(void *) { return nullptr; }

// Reads the limits when asked instead of storing them in the stream map, so a limit raised in
// depack counts from the next question on.
uint64_t ch_stream_limit(int uni, void *arg) {
    const auto *ch = static_cast<const QUIC_CHANNEL *>(arg);
    return uni != 0 ? ch->depack.max_local_streams_uni : ch->depack.max_local_streams_bidi;
}

// A maximum window of `factor` times the window; a product that would wrap
// below the window itself saturates instead (the controller caps what it
// advertises at what a frame can carry).
uint64_t max_window_for(uint64_t window, uint64_t factor) {
    // The division comes first because the product itself could wrap. A window of 1000 with factor
    // 12 gives 12000; a window above UINT64_MAX / 12 gives UINT64_MAX. The factor must not be 0.
    return window > UINT64_MAX / factor ? UINT64_MAX : window * factor;
}

// ---- States ----

void ch_record_state_transition(QUIC_CHANNEL *, uint32_t, uint32_t) {}

// Changes the state without judging whether the move is allowed; that is up to the caller. The
// transition hook runs before the assignment because it is given the old state as well as the new
// one.
void ch_set_state(QUIC_CHANNEL *ch, uint32_t state) {
    ch_record_state_transition(ch, ch->state, state);
    ch->state = state;
}

// A cause with a reason text is never replaced; one without may be.
void ch_record_cause(QUIC_CHANNEL *ch, const QUIC_TERMINATE_CAUSE &tcause) {
    QUIC_TERMINATE_CAUSE &c = ch->terminate_cause;
    // Only the text pointer marks a cause as final. A cause without text, or one whose copy could
    // not be allocated, can still be overwritten by a later one, codes and flags included.
    if (c.reason != nullptr) {
        return;
    }
    c.error_code = tcause.error_code;
    c.frame_type = tcause.frame_type;
    c.app = tcause.app;
    c.remote = tcause.remote;
    c.reason_len = 0;
    size_t len = tcause.reason_len;
    if (tcause.reason != nullptr && len > 0) {
        // With the largest length, len + 1 would wrap to 0 and the copy would overrun a tiny
        // block, so one byte of text is given up.
        if (len == SIZE_MAX) {
            --len;
        }
        // The channel owns this copy until ch_cleanup, so callers may pass text that does not
        // outlive the call. The added terminator is not counted in reason_len. When memory runs
        // out the codes are kept without the text.
        auto *copy = static_cast<char *>(KVRL_MALLOC(len + 1));
        if (copy != nullptr) {
            std::memcpy(copy, tcause.reason, len);
            copy[len] = '\0';
            c.reason = copy;
            c.reason_len = len;
        }
    }
}

void ch_start_terminating(QUIC_CHANNEL *ch, const QUIC_TERMINATE_CAUSE &tcause, bool force_immediate) {
    // The closing period exists to tell the peer and to absorb its late packets. If no packet was
    // ever sent, or the caller forces it as after a network error, that period is skipped.
    const bool immediate = force_immediate || ch->have_sent_any_pkt == 0;
    switch (ch->state) {
    // An idle channel has no closing period either, whatever the flag says: the cause is stored
    // and the channel is finished.
    case QUIC_CHANNEL_STATE_IDLE:
        ch_record_cause(ch, tcause);
        ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
        break;
    case QUIC_CHANNEL_STATE_ACTIVE:
        // The cause has to be stored first, because kvrl_quic_channel_start_close_from_cause takes
        // the choice between closing and draining, and the contents of the close frame, from the
        // stored cause and not from tcause.
        ch_record_cause(ch, tcause);
        if (immediate) {
            ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
        } else {
            kvrl_quic_channel_start_close_from_cause(ch);
        }
        break;
    // From here on the stored cause and the terminate deadline stay as they were set on leaving
    // the active state; a further event can only move the state forward.
    case QUIC_CHANNEL_STATE_TERMINATING_CLOSING:
        if (immediate) {
            ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
        } else if (tcause.remote != 0) {
            // The peer's CONNECTION_CLOSE arrived while we were closing.
            ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATING_DRAINING);
        }
        break;
    // Draining already means that the peer has closed, so a second remote cause changes nothing
    // and only an immediate end has an effect.
    case QUIC_CHANNEL_STATE_TERMINATING_DRAINING:
        if (immediate) {
            ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
        }
        break;
    default:
        break;
    }
}

// ---- Glue callbacks ----

uint32_t space_of_level(uint32_t level) { return kvrl_quic_level_to_space(level); }

// The stream is picked by the transmit level at the time of the call. Once
// ch_on_handshake_yield_secret has raised that level, the following handshake bytes go to the
// stream of the new space without the TLS side having to name it.
int ch_on_crypto_send(const unsigned char *buf, size_t buf_len, size_t *consumed, void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    QUIC_SSTREAM *sstream = ch->crypto_send[space_of_level(ch->tx_enc_level)];
    if (sstream == nullptr) {
        return 0;
    }
    return kvrl_quic_sstream_append(sstream, buf, buf_len, consumed);
}

// Whether every CRYPTO receive stream below the RX level is empty: after a
// level was left, nothing more may arrive at it (RFC 9001 section 4.1.3).
bool ch_lower_crypto_streams_empty(QUIC_CHANNEL *ch, const char *func) {
    // Only spaces strictly below the current one are looked at, so at the Initial level the loop
    // does not run. Bytes waiting at the current level are normal.
    for (uint32_t space = QUIC_SPACE_INITIAL; space < space_of_level(ch->rx_enc_level); ++space) {
        size_t avail = 0;
        int fin = 0;
        // A space without a stream is skipped. A stream that cannot report its fill is treated
        // like one that still holds data, which ends the connection.
        if (ch->crypto_recv[space] != nullptr &&
            (kvrl_quic_rstream_readable_bytes(ch->crypto_recv[space], &avail, &fin) == 0 || avail != 0)) {
            kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_PROTOCOL_VIOLATION, QUIC_FRAME_TYPE_CRYPTO,
                                                       "crypto stream data in wrong EL", nullptr, KVRL_SOURCE_FILE,
                                                       __LINE__, func);
            return false;
        }
    }
    return true;
}

// Hands the glue a stretch of CRYPTO data of the current receive level. The bytes stay in the
// stream until ch_on_crypto_release_record is called for them, so the two callbacks work as a
// pair.
int ch_on_crypto_recv_record(const unsigned char **buf, size_t *bytes_read, void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    if (!ch_lower_crypto_streams_empty(ch, "ch_on_crypto_recv_record")) {
        return 0;
    }
    const uint32_t space = space_of_level(ch->rx_enc_level);
    QUIC_RSTREAM *rstream = ch->crypto_recv[space];
    if (rstream == nullptr) {
        return 0;
    }
    int fin = 0;
    // Remembered because the receive level may have moved on by the time of the release. Without
    // it, a record read from the Initial stream could be released from the Handshake stream.
    ch->crypto_record_space = space;
    return kvrl_quic_rstream_get_record(rstream, buf, bytes_read, &fin);
}

int ch_on_crypto_release_record(size_t bytes_read, void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    // Released where it was read: a record that installed the next level's
    // keys (a ServerHello) is released after the RX level moved on.
    const uint32_t space = ch->crypto_record_space;
    QUIC_RSTREAM *rstream = ch->crypto_recv[space];
    if (rstream == nullptr) {
        return 0;
    }
    KVRL_RTT_INFO rtt{};
    kvrl_statm_copy_rtt(&ch->statm, &rtt);
    // The flow-control credit is given back before the bytes are dropped. If that fails, the
    // record is not released from the stream.
    if (kvrl_quic_rxfc_retire(&ch->crypto_rxfc[space], bytes_read, rtt.smoothed_rtt) == 0) {
        return 0;
    }
    return kvrl_quic_rstream_release_record(rstream, bytes_read);
}

int ch_on_handshake_yield_secret(uint32_t level, int direction, uint32_t suite_id, EVP_MD *md,
                                 const unsigned char *secret, size_t secret_len, void *arg) {
    // On failure the digest reference stays the glue's, which drops it.
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    // Only secrets that the TLS handshake produces for these two levels are taken. Initial keys
    // follow from a connection ID (RFC 9001 section 5.2) and do not come this way.
    if (level != QUIC_LEVEL_HANDSHAKE && level != QUIC_LEVEL_1RTT) {
        return 0;
    }
    if (direction == QUIC_TLS_DIR_WRITE) {
        // Levels only go up, so a second write secret for the same level is refused. The level is
        // raised after the transmit layer has taken the keys; on failure the channel goes on
        // sending at the old level.
        if (ch->tx_enc_level >= level ||
            kvrl_qtx_provide_secret(ch->qtx, level, suite_id, md, secret, secret_len) == 0) {
            return 0;
        }
        ch->tx_enc_level = level;
        return 1;
    }
    // The order of the tests matters: a repeated level is refused before the stream check can
    // raise a protocol error. That check still uses the old receive level, so the record now being
    // processed at that level is not examined. A channel that has no receive layer yet cannot take
    // read secrets.
    if (ch->rx_enc_level >= level || !ch_lower_crypto_streams_empty(ch, "ch_on_handshake_yield_secret") ||
        ch->qrx == nullptr || kvrl_qrx_provide_secret(ch->qrx, level, suite_id, md, secret, secret_len) == 0) {
        return 0;
    }
    ch->rx_enc_level = level;
    ch->have_new_rx_secret = 1;
    return 1;
}

// The free_cb for frames encoded into a heap buffer: the control-frame queue calls it when the
// item is released or the queue itself is freed.
void free_frame_buf(unsigned char *buf, size_t, void *) { KVRL_FREE(buf); }

// The server's NEW_TOKEN (RFC 9000 section 8.1.3), queued once the
// handshake is complete; a failure only loses the token.
void ch_queue_new_token(QUIC_CHANNEL *ch) {
    // The frame adds one type byte and a length of at most 8 bytes to the token, so 16 spare bytes
    // are enough.
    const size_t room = ch->pending_new_token_len + 16;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(room));
    size_t len = 0;
    if (buf != nullptr) {
        kvrl::PacketWriter w;
        bool ok = w.init_fixed({buf, room}) &&
                  kvrl_quic_wire_write_frame_new_token(w.raw(), ch->pending_new_token, ch->pending_new_token_len) != 0;
        // The length is taken while the writer is still open; a failed encoding leaves it at 0 and
        // the buffer is freed below.
        len = ok ? w.total() : 0;
        ok = ok && w.finish();
        // Once queued, the buffer belongs to the queue and is freed through free_frame_buf. If
        // encoding or queueing failed, it is still owned here and must be freed at once. With no
        // flags set the frame is not unreliable, so a loss puts it back in line.
        if (!ok || kvrl_quic_cfq_queue_frame(ch->cfq, 1, QUIC_SPACE_APP, QUIC_FRAME_TYPE_NEW_TOKEN, 0, buf, len,
                                             free_frame_buf, nullptr) == nullptr) {
            KVRL_FREE(buf);
        }
    }
    // The stored token is dropped whether or not the frame was queued, so there is a single
    // attempt.
    KVRL_FREE(ch->pending_new_token);
    ch->pending_new_token = nullptr;
    ch->pending_new_token_len = 0;
}

int ch_on_handshake_complete(void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    // Completion is accepted once, and only after the 1-RTT write secret has arrived, because what
    // follows is sent at that level.
    if (ch->handshake_complete != 0 || ch->tx_enc_level != QUIC_LEVEL_1RTT) {
        return 0;
    }
    (void)kvrl_quic_tx_packetiser_set_validated(ch->txp);
    if (ch->got_remote_transport_params == 0) {
        // RFC 9001 section 8.2: the extension is required (missing_extension).
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_CRYPTO_ERR_BEGIN + 109, QUIC_FRAME_TYPE_CRYPTO,
                                                   "no transport parameters received", nullptr, KVRL_SOURCE_FILE,
                                                   __LINE__, "ch_on_handshake_complete");
        return 0;
    }
    // The encoded parameters are of no use after the handshake. The pointer is cleared so that
    // ch_cleanup does not free them again.
    KVRL_FREE(ch->local_transport_params);
    ch->local_transport_params = nullptr;
    ch->local_transport_params_len = 0;
    // 1-RTT packets must not be processed before the handshake is complete, even if their keys are
    // already there (RFC 9001 section 5.7). A transport-server channel may have no receive layer
    // bound yet.
    if (ch->qrx != nullptr) {
        kvrl_qrx_allow_1rtt_processing(ch->qrx);
    }
    kvrl_quic_tx_packetiser_notify_handshake_complete(ch->txp);
    // Must be set before kvrl_quic_channel_on_handshake_confirmed is called below, since that
    // function takes a confirmation before completion for a protocol violation.
    ch->handshake_complete = 1;
    if (ch->pending_new_token != nullptr) {
        ch_queue_new_token(ch);
    }
    if (ch->is_server != 0) {
        // The server confirms the handshake itself and tells the client
        // (RFC 9001 section 4.1.2).
        if (ch->handshake_confirmed == 0) {
            (void)kvrl_quic_channel_on_handshake_confirmed(ch);
        }
        // HANDSHAKE_DONE is what confirms the handshake for the client. A client does not confirm
        // here; it has to wait for that frame.
        kvrl_quic_tx_packetiser_schedule_handshake_done(ch->txp);
    }
    return 1;
}

int ch_on_handshake_alert(void *arg, unsigned char alert_code) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    const char *reason = "handshake alert";
    // A TLS alert travels as a QUIC error code in a range of its own. With the base of 0x0100 from
    // RFC 9000, alert 40 becomes 0x0128.
    uint64_t code = QUIC_ERR_CRYPTO_ERR_BEGIN + alert_code;
    // Alert 10 is TLS's unexpected_message. It is rewritten only when the handshake is over and
    // the message was a CertificateRequest; other uses keep the code from the crypto range.
    if (ch->handshake_complete != 0 && alert_code == 10 && kvrl_quic_tls_is_cert_request(ch->qtls) != 0) {
        // RFC 9001 section 4.4: no post-handshake client authentication.
        code = QUIC_ERR_PROTOCOL_VIOLATION;
        reason = "Post-handshake TLS CertificateRequest received";
    } else if (alert_code == 47 && kvrl_quic_tls_has_bad_max_early_data(ch->qtls) != 0) {
        // Alert 47 is illegal_parameter. RFC 9001 section 4.6.1 wants a wrong max_early_data_size
        // in a session ticket answered with PROTOCOL_VIOLATION, so this case too leaves the crypto
        // range.
        code = QUIC_ERR_PROTOCOL_VIOLATION;
        reason = "Bad max_early_data received";
    }
    kvrl_quic_channel_raise_protocol_error_loc(ch, code, 0, reason, nullptr, KVRL_SOURCE_FILE, __LINE__,
                                               "ch_on_handshake_alert");
    return 1;
}

// The receive layer's packet-number check against the ACK manager.
int rx_late_validate(uint64_t pn, int pn_space, void *arg) {
    auto *ch = static_cast<QUIC_CHANNEL *>(arg);
    // The manager keeps the set of numbers received in each space, so a duplicate, or a number
    // below its watermark, is turned away here.
    return kvrl_ackm_is_rx_pn_processable(ch->ackm, pn, static_cast<uint32_t>(pn_space));
}

void rxku_detected(uint64_t pn, void *arg) { kvrl_quic_channel_rxku_detected(static_cast<QUIC_CHANNEL *>(arg), pn); }

void ch_on_txp_ack_tx(const QUIC_FRAME_ACK *ack, uint32_t pn_space, void *arg) {
    kvrl_quic_channel_on_txp_ack_tx(static_cast<QUIC_CHANNEL *>(arg), ack, pn_space);
}

// Run both for a receive layer that the channel was given or made in kvrl_quic_channel_init and
// for one bound later, so that neither works without the duplicate check and the key-update
// report.
bool ch_install_qrx_callbacks(QUIC_CHANNEL *ch) {
    return kvrl_qrx_set_late_validation_cb(ch->qrx, rx_late_validate, ch) != 0 &&
           kvrl_qrx_set_key_update_cb(ch->qrx, rxku_detected, ch) != 0;
}

// Takes down whatever has been built so far. Pointers to owned parts are cleared, and have_statm
// and have_qsm stand in for the parts embedded in the channel, which have no pointer to test. This
// lets kvrl_quic_channel_free run it again after a failed kvrl_quic_channel_init.
void ch_cleanup(QUIC_CHANNEL *ch) {
    if (ch->ackm != nullptr) {
        // kvrl_ackm_free gives no callback to packets still in its history. Discarding the spaces
        // first runs those callbacks while the packetiser, the packet records and the
        // control-frame queue still exist.
        for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
            (void)kvrl_ackm_on_pkt_space_discarded(ch->ackm, space);
        }
    }
    if (ch->lcidm != nullptr) {
        // The two ID tables were handed in and are not freed here; only this channel's entries are
        // taken out, so that no later lookup leads to a freed channel.
        kvrl_quic_lcidm_cull(ch->lcidm, ch);
    }
    if (ch->srtm != nullptr) {
        (void)kvrl_quic_srtm_cull(ch->srtm, ch);
    }
    kvrl_quic_tx_packetiser_free(ch->txp);
    ch->txp = nullptr;
    kvrl_quic_txpim_free(ch->txpim);
    ch->txpim = nullptr;
    kvrl_quic_cfq_free(ch->cfq);
    ch->cfq = nullptr;
    kvrl_qtx_destroy(ch->qtx);
    ch->qtx = nullptr;
    if (ch->cc_data != nullptr) {
        ch->cc_method->destroy(ch->cc_data);
        ch->cc_data = nullptr;
    }
    if (ch->have_statm != 0) {
        kvrl_statm_destroy(&ch->statm);
        ch->have_statm = 0;
    }
    kvrl_ackm_free(ch->ackm);
    ch->ackm = nullptr;
    if (ch->have_qsm != 0) {
        kvrl_quic_stream_map_cleanup(&ch->qsm);
        ch->have_qsm = 0;
    }
    for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
        kvrl_quic_sstream_destroy(ch->crypto_send[space]);
        ch->crypto_send[space] = nullptr;
        kvrl_quic_rstream_destroy(ch->crypto_recv[space]);
        ch->crypto_recv[space] = nullptr;
    }
    // The streams of the map and the CRYPTO receive streams were created with this pool, so it
    // goes after them.
    kvrl_sframe_limits_free(ch->sreas_pool);
    ch->sreas_pool = nullptr;
    // A packet still held came from the receive layer, so it is given back before that layer is
    // destroyed.
    kvrl_qrx_packet_release(ch->qrx_pkt);
    ch->qrx_pkt = nullptr;
    kvrl_quic_tls_free(ch->qtls);
    ch->qtls = nullptr;
    // The receive layer is destroyed with the channel even when it was supplied from outside,
    // through the creation arguments or kvrl_quic_channel_bind_qrx.
    kvrl_qrx_destroy(ch->qrx);
    ch->qrx = nullptr;
    KVRL_FREE(ch->local_transport_params);
    ch->local_transport_params = nullptr;
    KVRL_FREE(ch->terminate_cause.reason);
    ch->terminate_cause.reason = nullptr;
    ERR_queue_destroy(ch->err_state);
    ch->err_state = nullptr;
    KVRL_FREE(ch->depack.ack_range_scratch);
    ch->depack.ack_range_scratch = nullptr;
    KVRL_FREE(ch->pending_new_token);
    ch->pending_new_token = nullptr;
}

// Points the frame processor's view at the channel's parts.
void ch_wire_depack(QUIC_CHANNEL *ch) {
    // These are copies taken once, at the end of kvrl_quic_channel_init. Code that later replaces
    // a part has to update both places, as kvrl_quic_channel_bind_qrx does for the receive layer
    // and kvrl_quic_channel_set0_tls for the context.
    QUIC_CHANNEL_DEPACK &d = ch->depack;
    d.is_server = ch->is_server;
    d.rx_ack_delay_exp = ch->rx_ack_delay_exp;
    d.qsm = &ch->qsm;
    d.conn_txfc = &ch->conn_txfc;
    d.max_streams_bidi_rxfc = &ch->max_streams_bidi_rxfc;
    d.max_streams_uni_rxfc = &ch->max_streams_uni_rxfc;
    for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
        d.crypto_recv[space] = ch->crypto_recv[space];
        d.crypto_rxfc[space] = &ch->crypto_rxfc[space];
    }
    d.ackm = ch->ackm;
    d.txp = ch->txp;
    d.cfq = ch->cfq;
    d.qrx = ch->qrx;
    d.ctx = ch->tls != nullptr ? SSL_get_context(ch->tls) : nullptr;
    d.peer_addr = &ch->cur_peer_addr;
}

}  // namespace

// ---- Stream initialisation ----

int kvrl_quic_channel_setup_stream(QUIC_CHANNEL *ch, QUIC_STREAM *qs, int can_send, int can_recv) {
    // Compares the initiator bit with this endpoint's role. A client that opens a bidirectional
    // stream has the bit clear and is_server 0, so the stream counts as local; the same stream
    // counts as remote at the server.
    const bool server_init = (qs->type & QUIC_STREAM_INITIATOR_SERVER) != 0;
    const bool local_init = server_init == (ch->is_server != 0);
    const bool is_uni = (qs->type & QUIC_STREAM_DIR_UNI) != 0;
    if (can_send != 0 && (qs->sstream = kvrl_quic_sstream_create(kStreamSendBuffer)) == nullptr) {
        return 0;
    }
    if (can_recv != 0 && (qs->rstream = kvrl_quic_rstream_create(nullptr, nullptr, ch->sreas_pool)) == nullptr) {
        goto fail;
    }
    // The stream's send controller hangs below the connection's, so data sent on the stream is
    // held to both limits.
    if (kvrl_quic_txfc_setup(&qs->txfc, &ch->conn_txfc) == 0) {
        goto fail;
    }
    // The peer names its limits from its own side: a stream opened here is a remote one for the
    // peer, so its bidi_remote value applies. While the parameters have not arrived, no credit is
    // granted here.
    if (ch->got_remote_transport_params != 0 && can_send != 0) {
        const uint64_t credit = is_uni       ? ch->rx_init_max_stream_data_uni
                                : local_init ? ch->rx_init_max_stream_data_bidi_remote
                                             : ch->rx_init_max_stream_data_bidi_local;
        (void)quic_txfc_raise_limit(&qs->txfc, credit);
    }
    if (can_recv != 0) {
        // Our own limits are named from this side, so here a locally opened stream takes
        // bidi_local, the opposite of the choice made for sending. The window may grow to at most
        // 12 times its start.
        const uint64_t window = is_uni       ? ch->tx_init_max_stream_data_uni
                                : local_init ? ch->tx_init_max_stream_data_bidi_local
                                             : ch->tx_init_max_stream_data_bidi_remote;
        if (kvrl_quic_rxfc_setup(&qs->rxfc, &ch->conn_rxfc, window, max_window_for(window, 12), ch_time, ch) == 0) {
            goto fail;
        }
    }
    return 1;
fail:
    // Only the two buffers are undone. The stream object stays with the caller, and the two stream
    // factories below release it from the map when 0 is returned.
    kvrl_quic_sstream_destroy(qs->sstream);
    qs->sstream = nullptr;
    kvrl_quic_rstream_destroy(qs->rstream);
    qs->rstream = nullptr;
    return 0;
}

KVRL_TIME_VALUE kvrl_quic_channel_now(const QUIC_CHANNEL *ch) {
    // kvrl_quic_channel_init refuses a channel without a clock, so the 0 can only be seen before
    // that check.
    return ch->hooks.now != nullptr ? ch->hooks.now(ch->hooks.now_arg) : 0;
}

// ---- Creation and destruction ----

QUIC_CHANNEL *kvrl_quic_channel_create(const QUIC_CHANNEL_ARGS *args) {
    // Copies settings and sets up the connection's receive window; the other parts are built by
    // kvrl_quic_channel_init. The memory is zeroed, which ch_cleanup relies on to tell what was
    // never built.
    auto *ch = static_cast<QUIC_CHANNEL *>(KVRL_ZALLOC(sizeof(QUIC_CHANNEL)));
    if (ch == nullptr) {
        return nullptr;
    }
    ch->port = args->port;
    ch->hooks = args->hooks;
    ch->lcidm = args->lcidm;
    ch->srtm = args->srtm;
    ch->qrx = args->qrx;
    ch->is_server = args->is_server != 0 ? 1 : 0;
    ch->tls = args->tls;
    ch->is_tserver_ch = args->is_tserver_ch != 0 ? 1 : 0;
    // In these fields the prefix tx_ marks what this endpoint announces to its peer, and rx_ marks
    // what the peer announced. tx_init_max_data is therefore a limit on what we receive.
    ch->max_idle_timeout_local_req = args->max_idle_timeout;
    ch->tx_max_udp_payload_size = args->max_udp_payload_size;
    ch->tx_init_max_data = args->init_max_data;
    ch->tx_init_max_stream_data_bidi_local = args->init_max_stream_data_bidi_local;
    ch->tx_init_max_stream_data_bidi_remote = args->init_max_stream_data_bidi_remote;
    ch->tx_init_max_stream_data_uni = args->init_max_stream_data_uni;
    ch->tx_max_streams_bidi = args->init_max_streams_bidi;
    ch->tx_max_streams_uni = args->init_max_streams_uni;
    ch->tx_max_ack_delay = args->max_ack_delay;
    ch->tx_active_conn_id_limit = args->active_conn_id_limit;
    ch->tx_ack_delay_exp = args->ack_delay_exp;
    ch->tx_disable_active_migration = args->disable_active_migration;
    // The connection window may grow to 20 times its start: 1 MiB can become 20 MiB.
    if (kvrl_quic_rxfc_setup(&ch->conn_rxfc, nullptr, args->init_max_data, max_window_for(args->init_max_data, 20),
                             ch_time, ch) == 0) {
        // Only the struct is freed, so a receive layer passed in the arguments still belongs to
        // the caller after a failure.
        KVRL_FREE(ch);
        return nullptr;
    }
    return ch;
}

int kvrl_quic_channel_init(QUIC_CHANNEL *ch) {
    // The record layers and the random connection IDs work in the engine's
    // library context, so a connection made in a context of its own never
    // reaches for the default one's providers.
    KVRL_LIB_CTX *libctx = ch->hooks.libctx;
    // One exit for failures from here on: ch_cleanup copes with a half-built channel, so a new
    // step needs no undo code of its own as long as ch_cleanup knows its part.
    const auto fail = [ch] {
        ch_cleanup(ch);
        return 0;
    };
    // Nothing has been built at this point, so there is nothing to undo.
    if (ch->lcidm == nullptr || ch->srtm == nullptr || ch->hooks.now == nullptr) {
        return 0;
    }
    // A client makes up the destination ID of its first packets, and both sides derive the Initial
    // keys from it (RFC 9001 section 5.2). A server does not choose one here.
    if (ch->is_server == 0 && kvrl_quic_gen_rand_conn_id(libctx, ch->hooks.tx_init_dcid_len, &ch->init_dcid) == 0) {
        return fail();
    }
    ch->rx_max_udp_payload_size = kDefaultPeerMaxUdpPayload;
    // Infinite means not armed. The zero left by the allocation would look like a deadline long
    // past.
    ch->ping_deadline = KVRL_TIME_INFINITE;
    ch->terminate_deadline = KVRL_TIME_INFINITE;
    ch->txku_cooldown_deadline = KVRL_TIME_INFINITE;
    ch->rxku_update_end_deadline = KVRL_TIME_INFINITE;

    KVRL_QTX_ARGS qtx_args{};
    qtx_args.libctx = libctx;
    qtx_args.mdpl = kInitialMdpl;
    qtx_args.get_log_cb = ch_no_log;
    qtx_args.get_log_cb_arg = ch;
    if ((ch->qtx = kvrl_qtx_create(&qtx_args)) == nullptr) {
        return fail();
    }
    // A null parent makes this the connection-level send controller, the one that
    // kvrl_quic_channel_setup_stream puts the streams under.
    if ((ch->txpim = kvrl_quic_txpim_create()) == nullptr || (ch->cfq = kvrl_quic_cfq_create()) == nullptr ||
        kvrl_quic_txfc_setup(&ch->conn_txfc, nullptr) == 0) {
        return fail();
    }
    for (auto &rxfc : ch->crypto_rxfc) {
        if (kvrl_quic_rxfc_setup_standalone(&rxfc, kCryptoRxWindow, ch_time, ch) == 0) {
            return fail();
        }
    }
    // Stream counts run through the same kind of controller as bytes do: the window is the number
    // of streams the peer may open, and the credit that is left is the number it may still open.
    if (kvrl_quic_rxfc_setup_standalone(&ch->max_streams_bidi_rxfc, ch->tx_max_streams_bidi, ch_time, ch) == 0 ||
        kvrl_quic_rxfc_setup_standalone(&ch->max_streams_uni_rxfc, ch->tx_max_streams_uni, ch_time, ch) == 0) {
        return fail();
    }
    if (kvrl_statm_setup(&ch->statm) == 0) {
        return fail();
    }
    // Set only after the setup succeeded, so that ch_cleanup never destroys statistics that were
    // not set up.
    ch->have_statm = 1;
    ch->cc_method = &kvrl_cc_newreno_method;
    if ((ch->cc_data = ch->cc_method->create(ch_time, ch)) == nullptr) {
        return fail();
    }
    // The manager keeps the RTT statistics and the congestion controller by pointer, so both have
    // to exist before it does.
    if ((ch->ackm = kvrl_ackm_create(ch_time, ch, &ch->statm, ch->cc_method, ch->cc_data, ch->is_server)) == nullptr) {
        return fail();
    }
    if (kvrl_quic_stream_map_setup(&ch->qsm, ch_stream_limit, ch, &ch->max_streams_bidi_rxfc, &ch->max_streams_uni_rxfc,
                                   ch) == 0) {
        return fail();
    }
    ch->have_qsm = 1;
    // The client's own ID is entered in the table now, so that the server's first answer finds
    // this channel.
    if (ch->is_server == 0 && kvrl_quic_lcidm_generate_initial(ch->lcidm, ch, &ch->init_scid) == 0) {
        return fail();
    }
    ch->rx_ack_delay_exp = kDefaultAckDelayExp;
    for (auto &sstream : ch->crypto_send) {
        if ((sstream = kvrl_quic_sstream_create(kCryptoBufferSize)) == nullptr) {
            return fail();
        }
    }

    KVRL_QUIC_TX_PACKETISER_ARGS txp_args{};
    // Both IDs are copied into the arguments here, so they must have been generated by this point.
    txp_args.cur_dcid = ch->init_dcid;
    txp_args.cur_scid = ch->init_scid;
    // Our own exponent, since the packetiser encodes the ACK delays that we send. The peer's
    // exponent is used for reading and goes to depack instead.
    txp_args.ack_delay_exponent = ch->tx_ack_delay_exp;
    txp_args.qtx = ch->qtx;
    txp_args.txpim = ch->txpim;
    txp_args.cfq = ch->cfq;
    txp_args.ackm = ch->ackm;
    txp_args.qsm = &ch->qsm;
    txp_args.conn_txfc = &ch->conn_txfc;
    txp_args.conn_rxfc = &ch->conn_rxfc;
    txp_args.max_streams_bidi_rxfc = &ch->max_streams_bidi_rxfc;
    txp_args.max_streams_uni_rxfc = &ch->max_streams_uni_rxfc;
    txp_args.cc_method = ch->cc_method;
    txp_args.cc_data = ch->cc_data;
    txp_args.now = ch_time;
    txp_args.now_arg = ch;
    txp_args.get_log_cb = ch_no_log;
    txp_args.get_log_cb_arg = ch;
    txp_args.protocol_version = QUIC_VERSION_1;
    // The packetiser is given the stream pointers themselves, which is why the CRYPTO send streams
    // are created before it.
    for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
        txp_args.crypto[space] = ch->crypto_send[space];
    }
    if ((ch->txp = kvrl_quic_tx_packetiser_new(&txp_args)) == nullptr) {
        return fail();
    }
    kvrl_quic_tx_packetiser_set_ack_tx_cb(ch->txp, ch_on_txp_ack_tx, ch);
    if (ch->is_server == 0) {
        // A client's peer is the address it chose: no amplification limit.
        (void)kvrl_quic_tx_packetiser_set_validated(ch->txp);
    }

    // Three cases: a receive layer came with the arguments and is kept; a normal channel with a
    // demultiplexer makes its own; a transport-server channel goes without until
    // kvrl_quic_channel_bind_qrx.
    if (ch->qrx == nullptr && ch->is_tserver_ch == 0 && ch->hooks.demux != nullptr) {
        KVRL_QRX_ARGS qrx_args{};
        qrx_args.libctx = libctx;
        qrx_args.demux = ch->hooks.demux;
        qrx_args.short_conn_id_len = ch->hooks.rx_short_dcid_len;
        qrx_args.max_deferred = 32;
        if ((ch->qrx = kvrl_qrx_create(&qrx_args)) == nullptr) {
            return fail();
        }
    }
    if (ch->qrx != nullptr && !ch_install_qrx_callbacks(ch)) {
        return fail();
    }

    // Created before the receive streams because each of them is given the pool.
    if ((ch->sreas_pool = kvrl_sframe_limits_create(ch)) == nullptr) {
        return fail();
    }
    for (auto &rstream : ch->crypto_recv) {
        if ((rstream = kvrl_quic_rstream_create(nullptr, nullptr, ch->sreas_pool)) == nullptr) {
            return fail();
        }
    }

    QUIC_TLS_ARGS tls_args{};
    // May still be null; kvrl_quic_channel_set0_tls then supplies the connection later.
    tls_args.s = ch->tls;
    tls_args.crypto_send_cb = ch_on_crypto_send;
    tls_args.crypto_send_cb_arg = ch;
    tls_args.crypto_recv_rcd_cb = ch_on_crypto_recv_record;
    tls_args.crypto_recv_rcd_cb_arg = ch;
    tls_args.crypto_release_rcd_cb = ch_on_crypto_release_record;
    tls_args.crypto_release_rcd_cb_arg = ch;
    tls_args.yield_secret_cb = ch_on_handshake_yield_secret;
    tls_args.yield_secret_cb_arg = ch;
    tls_args.got_transport_params_cb = ch_on_transport_params;
    tls_args.got_transport_params_cb_arg = ch;
    tls_args.handshake_complete_cb = ch_on_handshake_complete;
    tls_args.handshake_complete_cb_arg = ch;
    tls_args.alert_cb = ch_on_handshake_alert;
    tls_args.alert_cb_arg = ch;
    tls_args.is_server = ch->is_server;
    tls_args.is_internal = 1;
    // Comes after the CRYPTO streams and the record layers, because the callbacks given to the
    // glue work on them.
    if ((ch->qtls = kvrl_quic_tls_new(&tls_args)) == nullptr) {
        return fail();
    }

    // Until the peer's value is known, our own request alone decides the timeout.
    ch->max_idle_timeout = ch->max_idle_timeout_local_req;
    ch->rx_max_ack_delay = kDefaultMaxAckDelay;
    ch->rx_enc_level = QUIC_LEVEL_INITIAL;
    ch->tx_enc_level = QUIC_LEVEL_INITIAL;
    ch->rx_active_conn_id_limit = kDefaultActiveConnIdLimit;
    ch->txku_threshold_override = UINT64_MAX;
    // The transport parameters are in milliseconds while the manager counts in time units, hence
    // the conversion. The first value is our delay for ACKs that we send, the second is what we
    // allow the peer, which enters the probe timeout.
    kvrl_ackm_set_tx_max_ack_delay(ch->ackm, kvrl_time_mul(ch->tx_max_ack_delay, KVRL_TIME_MS));
    kvrl_ackm_set_rx_max_ack_delay(ch->ackm, kvrl_time_mul(ch->rx_max_ack_delay, KVRL_TIME_MS));
    // Has to follow the creation of the parts, since it copies their pointers.
    ch_wire_depack(ch);
    // Last, because the idle duration needs both the timeout set above and the ACK manager's probe
    // timeout.
    kvrl_quic_channel_update_idle_deadline(ch);
    return 1;
}

void kvrl_quic_channel_free(QUIC_CHANNEL *ch) {
    if (ch == nullptr) {
        return;
    }
    ch_cleanup(ch);
    // Last, off the port's lists, so the port never ticks a freed channel.
    if (ch->on_port_list) {
        kvrl_quic_port_unlink_channel(ch->port, ch);
    }
    KVRL_FREE(ch);
}

// Every layer that reports traffic gets the callback: the transmit layer
// (datagrams and packets sent), the packetiser (frames sent), the frame
// processor (frames received) and the receive layer (datagrams and packets
// received), except the receive layer a transport-server channel is bound
// to later.
void kvrl_quic_channel_set_msg_callback(QUIC_CHANNEL *ch, KVRL_QUIC_MSG_CB cb, SSL *conn) {
    ch->msg_callback = cb;
    ch->msg_callback_ssl = conn;
    // The frame processor reads its own copy of the callback, so both copies are set together.
    ch->depack.msg_callback = cb;
    ch->depack.msg_callback_conn = conn;
    if (ch->qtx != nullptr) {
        kvrl_qtx_set_msg_callback(ch->qtx, ch->msg_callback, conn);
    }
    if (ch->txp != nullptr) {
        kvrl_quic_tx_packetiser_set_msg_callback(ch->txp, ch->msg_callback, conn);
    }
    if (ch->qrx != nullptr && ch->is_tserver_ch == 0) {
        kvrl_qrx_set_msg_callback(ch->qrx, ch->msg_callback, conn);
    }
}

// The argument is stored apart from the callback. It has to reach the same layers, or a callback
// would run with an argument that belongs to another setting.
void kvrl_quic_channel_set_msg_callback_arg(QUIC_CHANNEL *ch, void *arg) {
    ch->msg_callback_arg = arg;
    ch->depack.msg_callback_arg = arg;
    if (ch->qtx != nullptr) {
        kvrl_qtx_set_msg_callback_arg(ch->qtx, arg);
    }
    if (ch->txp != nullptr) {
        kvrl_quic_tx_packetiser_set_msg_callback_arg(ch->txp, arg);
    }
    if (ch->qrx != nullptr && ch->is_tserver_ch == 0) {
        kvrl_qrx_set_msg_callback_arg(ch->qrx, arg);
    }
}

int kvrl_quic_channel_bind_qrx(QUIC_CHANNEL *ch, KVRL_QRX *qrx) {
    // Only a transport-server channel takes a receive layer this way, and only once.
    if (ch->qrx != nullptr || ch->is_tserver_ch == 0 || qrx == nullptr) {
        return 0;
    }
    // From here on the channel owns the receive layer and destroys it in ch_cleanup, even if a
    // callback cannot be installed and 0 is returned. A refusal above leaves it with the caller.
    ch->qrx = qrx;
    ch->depack.qrx = qrx;
    return ch_install_qrx_callbacks(ch) ? 1 : 0;
}

int kvrl_quic_channel_set0_tls(QUIC_CHANNEL *ch, SSL *tls) {
    // The connection can be set only once. The glue is asked first, so a refusal leaves the
    // channel without one.
    if (ch->tls != nullptr || kvrl_quic_tls_set0_ssl(ch->qtls, tls) == 0) {
        return 0;
    }
    ch->tls = tls;
    ch->depack.ctx = tls != nullptr ? SSL_get_context(tls) : nullptr;
    return 1;
}

// ---- Streams ----

QUIC_STREAM *kvrl_quic_channel_new_stream_local(QUIC_CHANNEL *ch, int is_uni) {
    // A reference, so that the increment at the end updates the right counter. The peer's stream
    // limit is not checked here; kvrl_quic_channel_is_new_local_stream_admissible answers that
    // question.
    uint64_t &ordinal =
        is_uni != 0 ? ch->depack.next_local_stream_ordinal_uni : ch->depack.next_local_stream_ordinal_bidi;
    // Stream ids stay below 2^62 (RFC 9000 section 2.1).
    if (ordinal > kMaxStreamOrdinal) {
        return nullptr;
    }
    const int type = (ch->is_server != 0 ? QUIC_STREAM_INITIATOR_SERVER : 0) | (is_uni != 0 ? QUIC_STREAM_DIR_UNI : 0);
    // The third unidirectional stream of a client has ordinal 2 and type 2, which gives id 10; for
    // a server the type is 3 and the id 11.
    const uint64_t stream_id = (ordinal << 2) | static_cast<uint64_t>(type);
    QUIC_STREAM *qs = kvrl_quic_stream_create(&ch->qsm, stream_id, type);
    if (qs == nullptr) {
        return nullptr;
    }
    // A stream opened here can always send, but receives only when it is bidirectional.
    if (kvrl_quic_channel_setup_stream(ch, qs, 1, is_uni == 0 ? 1 : 0) == 0) {
        kvrl_quic_stream_map_release(&ch->qsm, qs);
        return nullptr;
    }
    // Counted only after success, so a failed attempt leaves no gap in the ids.
    ++ordinal;
    return qs;
}

QUIC_STREAM *kvrl_quic_channel_new_stream_remote(QUIC_CHANNEL *ch, uint64_t stream_id, int type) {
    const bool peer_is_server = (type & QUIC_STREAM_INITIATOR_SERVER) != 0;
    // The initiator bit must name the other side; an id that belongs to our own streams is
    // refused.
    if (peer_is_server == (ch->is_server != 0)) {
        return nullptr;
    }
    QUIC_STREAM *qs = kvrl_quic_stream_create(&ch->qsm, stream_id, type);
    if (qs == nullptr) {
        return nullptr;
    }
    // The mirror image of a local stream: it always receives, but sends only when it is
    // bidirectional.
    if (kvrl_quic_channel_setup_stream(ch, qs, (type & QUIC_STREAM_DIR_UNI) == 0 ? 1 : 0, 1) == 0) {
        kvrl_quic_stream_map_release(&ch->qsm, qs);
        return nullptr;
    }
    // A rejected stream is never put in the accept queue, so the application does not get to see
    // it there. The stream is returned in both cases.
    if (ch->incoming_stream_auto_reject != 0) {
        kvrl_quic_channel_reject_stream(ch, qs);
    } else {
        kvrl_quic_stream_map_push_accept(&ch->qsm, qs);
    }
    return qs;
}

void kvrl_quic_channel_reject_stream(QUIC_CHANNEL *ch, QUIC_STREAM *qs) {
    // Both directions are shut with the same application code, and the results are ignored because
    // one direction may not exist: a peer's unidirectional stream has no sending part here.
    const uint64_t aec = ch->incoming_stream_auto_reject_aec;
    (void)kvrl_quic_stream_map_stop_sending(&ch->qsm, qs, aec);
    (void)kvrl_quic_stream_map_reset_send(&ch->qsm, qs, aec);
    // Marked first, so that the state update at the end sees a stream that nobody will use again.
    // The credit step in between lets the peer open another stream in its place.
    qs->deleted = 1;
    KVRL_RTT_INFO rtt{};
    kvrl_statm_copy_rtt(&ch->statm, &rtt);
    kvrl_quic_stream_map_credit_stream(&ch->qsm, qs, rtt.smoothed_rtt);
    kvrl_quic_stream_map_update_state(&ch->qsm, qs);
}

int kvrl_quic_channel_is_new_local_stream_admissible(QUIC_CHANNEL *ch, int is_uni) {
    const uint64_t ordinal =
        is_uni != 0 ? ch->depack.next_local_stream_ordinal_uni : ch->depack.next_local_stream_ordinal_bidi;
    return kvrl_quic_stream_map_within_limit(&ch->qsm, ordinal, is_uni);
}

uint64_t kvrl_quic_channel_get_local_stream_count_avail(const QUIC_CHANNEL *ch, int is_uni) {
    const uint64_t limit = is_uni != 0 ? ch->depack.max_local_streams_uni : ch->depack.max_local_streams_bidi;
    const uint64_t next =
        is_uni != 0 ? ch->depack.next_local_stream_ordinal_uni : ch->depack.next_local_stream_ordinal_bidi;
    // Streams opened beyond the limit leave nothing, not a wrapped count.
    return limit > next ? limit - next : 0;
}

uint64_t kvrl_quic_channel_get_remote_stream_count_avail(QUIC_CHANNEL *ch, int is_uni) {
    return kvrl_quic_rxfc_credit(is_uni != 0 ? &ch->max_streams_uni_rxfc : &ch->max_streams_bidi_rxfc);
}

void kvrl_quic_channel_set_incoming_stream_auto_reject(QUIC_CHANNEL *ch, int enable, uint64_t aec) {
    // Looked at when a remote stream is created, so streams already waiting to be accepted are not
    // touched.
    ch->incoming_stream_auto_reject = enable != 0 ? 1 : 0;
    ch->incoming_stream_auto_reject_aec = aec;
}

// ---- Settings ----

int kvrl_quic_channel_set_max_idle_timeout_request(QUIC_CHANNEL *ch, uint64_t ms) {
    // The rule for the setters in this section: once our transport parameters have been generated
    // the peer is told those values, and a change made here would no longer match them.
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    ch->max_idle_timeout_local_req = ms;
    // The negotiated timeout follows the request until the peer's value
    // arrives: a peer that sends none would otherwise leave the connection
    // on the timeout it had when it was made, not the one it asked for.
    ch->max_idle_timeout = ms;
    return 1;
}

int kvrl_quic_channel_set_max_udp_payload_size_request(QUIC_CHANNEL *ch, uint64_t size) {
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    ch->tx_max_udp_payload_size = size;
    return 1;
}

int kvrl_quic_channel_set_max_data_request(QUIC_CHANNEL *ch, uint64_t max_data) {
    // The second test keeps the product below from wrapping. A value that large is refused here,
    // whereas kvrl_quic_channel_create saturates.
    if (ch->got_local_transport_params != 0 || max_data > UINT64_MAX / 20) {
        return 0;
    }
    // The controller is set up afresh and not adjusted, which throws away its counts. Before the
    // parameters are generated there is no peer data to lose.
    if (kvrl_quic_rxfc_setup(&ch->conn_rxfc, nullptr, max_data, max_data * 20, ch_time, ch) == 0) {
        return 0;
    }
    ch->tx_init_max_data = max_data;
    return 1;
}

int kvrl_quic_channel_set_max_stream_data_request(QUIC_CHANNEL *ch, uint64_t max_data, int is_uni, int is_remote) {
    // For unidirectional streams is_remote has no meaning and is ignored. The value is read when a
    // stream is set up, so streams that already exist keep their window.
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    (is_uni != 0      ? ch->tx_init_max_stream_data_uni
     : is_remote != 0 ? ch->tx_init_max_stream_data_bidi_remote
                      : ch->tx_init_max_stream_data_bidi_local) = max_data;
    return 1;
}

int kvrl_quic_channel_set_max_streams_request(QUIC_CHANNEL *ch, uint64_t count, int is_uni) {
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    // The count goes to the controller that enforces it as well as to the field that is announced.
    // If the controller refuses, the field keeps its old value.
    if (kvrl_quic_rxfc_setup_standalone(is_uni != 0 ? &ch->max_streams_uni_rxfc : &ch->max_streams_bidi_rxfc, count,
                                        ch_time, ch) == 0) {
        return 0;
    }
    (is_uni != 0 ? ch->tx_max_streams_uni : ch->tx_max_streams_bidi) = count;
    return 1;
}

int kvrl_quic_channel_set_ack_delay_exponent_request(QUIC_CHANNEL *ch, uint64_t exp) {
    // The field holds 8 bits: 300 would be stored as 44. The packetiser has its own copy and may
    // refuse the value, so it is asked before the field changes and the two stay equal.
    if (ch->got_local_transport_params != 0 || exp > 255 ||
        kvrl_quic_tx_packetiser_set_ack_delay_exponent(ch->txp, static_cast<uint32_t>(exp)) == 0) {
        return 0;
    }
    ch->tx_ack_delay_exp = static_cast<uint8_t>(exp);
    return 1;
}

int kvrl_quic_channel_set_max_ack_delay_request(QUIC_CHANNEL *ch, uint64_t ms) {
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    ch->tx_max_ack_delay = ms;
    // The ACK manager uses the delay to time our ACKs, so it must hold the same value that the
    // peer is told.
    kvrl_ackm_set_tx_max_ack_delay(ch->ackm, kvrl_time_mul(ms, KVRL_TIME_MS));
    return 1;
}

int kvrl_quic_channel_set_disable_active_migration_request(QUIC_CHANNEL *ch, uint64_t value) {
    // The value goes into 8 bits, where 256 would turn into 0 and read as the opposite setting.
    if (ch->got_local_transport_params != 0 || value > 255) {
        return 0;
    }
    ch->tx_disable_active_migration = static_cast<uint8_t>(value);
    return 1;
}

int kvrl_quic_channel_set_active_conn_id_limit_request(QUIC_CHANNEL *ch, uint64_t limit) {
    if (ch->got_local_transport_params != 0) {
        return 0;
    }
    ch->tx_active_conn_id_limit = limit;
    return 1;
}

// ---- Accessors ----

QUIC_STREAM_MAP *kvrl_quic_channel_get_qsm(QUIC_CHANNEL *ch) { return &ch->qsm; }
KVRL_STATM *kvrl_quic_channel_get_statm(QUIC_CHANNEL *ch) { return &ch->statm; }
SSL *kvrl_quic_channel_get0_tls(QUIC_CHANNEL *ch) { return ch->tls; }
QUIC_PORT *kvrl_quic_channel_get0_port(QUIC_CHANNEL *ch) { return ch->port; }
QUIC_ENGINE *kvrl_quic_channel_get0_engine(QUIC_CHANNEL *ch) {
    return ch->port != nullptr ? ch->port->engine : nullptr;
}
QUIC_REACTOR *kvrl_quic_channel_get_reactor(QUIC_CHANNEL *ch) {
    QUIC_ENGINE *qeng = kvrl_quic_channel_get0_engine(ch);
    return qeng != nullptr ? kvrl_quic_engine_get0_reactor(qeng) : nullptr;
}
int kvrl_quic_channel_has_pending(const QUIC_CHANNEL *ch) {
    // Input counts as pending when datagrams wait in the demultiplexer or when the receive layer
    // has processed packets not yet taken.
    return (ch->hooks.demux != nullptr && kvrl_quic_demux_has_pending(ch->hooks.demux) != 0) ||
                   kvrl_qrx_processed_pending(ch->qrx) > 0
               ? 1
               : 0;
}
QUIC_STREAM *kvrl_quic_channel_get_stream_by_id(QUIC_CHANNEL *ch, uint64_t stream_id) {
    return kvrl_quic_stream_map_find(&ch->qsm, stream_id);
}
int kvrl_quic_channel_is_active(const QUIC_CHANNEL *ch) {
    // The only state test here that accepts a null channel, for which it answers no.
    return ch != nullptr && ch->state == QUIC_CHANNEL_STATE_ACTIVE ? 1 : 0;
}
int kvrl_quic_channel_is_closing(const QUIC_CHANNEL *ch) {
    return ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING ? 1 : 0;
}
int kvrl_quic_channel_is_draining(const QUIC_CHANNEL *ch) {
    return ch->state == QUIC_CHANNEL_STATE_TERMINATING_DRAINING ? 1 : 0;
}
int kvrl_quic_channel_is_terminated(const QUIC_CHANNEL *ch) {
    return ch->state == QUIC_CHANNEL_STATE_TERMINATED ? 1 : 0;
}
int kvrl_quic_channel_is_term_any(const QUIC_CHANNEL *ch) {
    // Depends on the numeric order of the states: closing, draining and terminated must stay above
    // idle and active.
    return ch->state >= QUIC_CHANNEL_STATE_TERMINATING_CLOSING;
}
const QUIC_TERMINATE_CAUSE *kvrl_quic_channel_get_terminate_cause(const QUIC_CHANNEL *ch) {
    // A cause can be stored while the channel is still active, by
    // kvrl_quic_channel_set_app_close_cause, so it is shown only once termination has begun.
    return kvrl_quic_channel_is_term_any(ch) != 0 ? &ch->terminate_cause : nullptr;
}
extern "C" int kvrl_quic_channel_is_server(const QUIC_CHANNEL *ch) { return ch->is_server; }

void kvrl_quic_channel_on_stream_active(QUIC_CHANNEL *ch) {
    // Inside a tick this is harmless: the tick's own answer replaces the
    // deadline when it ends.  Outside one (an append by a blocking write
    // between its tick and its wait, or a read that frees credit) the last
    // answer may promise nothing before the idle timeout.  For the same
    // reason the port must not skip the channel's next tick.
    ch->tick_quiet = 0;
    if (ch->port != nullptr && ch->port->engine != nullptr) {
        kvrl_quic_reactor_set_tick_due(kvrl_quic_engine_get0_reactor(ch->port->engine));
    }
}
int kvrl_quic_channel_is_handshake_complete(const QUIC_CHANNEL *ch) { return ch->handshake_complete; }
int kvrl_quic_channel_have_generated_transport_params(const QUIC_CHANNEL *ch) { return ch->got_local_transport_params; }
int kvrl_quic_channel_is_net_error(const QUIC_CHANNEL *ch) { return ch->net_error; }
uint64_t kvrl_quic_channel_get_max_idle_timeout_request(const QUIC_CHANNEL *ch) {
    return ch->max_idle_timeout_local_req;
}
uint64_t kvrl_quic_channel_get_max_idle_timeout_peer_request(const QUIC_CHANNEL *ch) {
    return ch->max_idle_timeout_remote_req;
}
// The timeout in force, as opposed to the two requests above, which are what each side asked for.
uint64_t kvrl_quic_channel_get_max_idle_timeout_actual(const QUIC_CHANNEL *ch) { return ch->max_idle_timeout; }
uint64_t kvrl_quic_channel_get_max_udp_payload_size_request(const QUIC_CHANNEL *ch) {
    return ch->tx_max_udp_payload_size;
}
uint64_t kvrl_quic_channel_get_max_udp_payload_size_peer_request(const QUIC_CHANNEL *ch) {
    return ch->rx_max_udp_payload_size;
}
uint64_t kvrl_quic_channel_get_max_data_request(const QUIC_CHANNEL *ch) { return ch->tx_init_max_data; }
uint64_t kvrl_quic_channel_get_max_data_peer_request(const QUIC_CHANNEL *ch) { return ch->rx_init_max_data; }
uint64_t kvrl_quic_channel_get_max_stream_data_request(const QUIC_CHANNEL *ch, int is_uni, int is_remote) {
    return is_uni != 0      ? ch->tx_init_max_stream_data_uni
           : is_remote != 0 ? ch->tx_init_max_stream_data_bidi_remote
                            : ch->tx_init_max_stream_data_bidi_local;
}
// Here is_remote is meant from the peer's side: its bidi_remote limit covers the streams that we
// open.
uint64_t kvrl_quic_channel_get_max_stream_data_peer_request(const QUIC_CHANNEL *ch, int is_uni, int is_remote) {
    return is_uni != 0      ? ch->rx_init_max_stream_data_uni
           : is_remote != 0 ? ch->rx_init_max_stream_data_bidi_remote
                            : ch->rx_init_max_stream_data_bidi_local;
}
uint64_t kvrl_quic_channel_get_ack_delay_exponent_request(const QUIC_CHANNEL *ch) { return ch->tx_ack_delay_exp; }
uint64_t kvrl_quic_channel_get_ack_delay_exponent_peer_request(const QUIC_CHANNEL *ch) { return ch->rx_ack_delay_exp; }
uint64_t kvrl_quic_channel_get_max_ack_delay_request(const QUIC_CHANNEL *ch) { return ch->tx_max_ack_delay; }
uint64_t kvrl_quic_channel_get_max_ack_delay_peer_request(const QUIC_CHANNEL *ch) { return ch->rx_max_ack_delay; }
int kvrl_quic_channel_get_diag_local_cid(const QUIC_CHANNEL *ch, QUIC_CONN_ID *cid) {
    *cid = ch->cur_local_cid;
    return 1;
}

int kvrl_quic_channel_set_mutator(QUIC_CHANNEL *ch, KVRL_QTX_MUTATE_CB mutate, KVRL_QTX_FINISH_MUTATE_CB finish,
                                  void *arg) {
    if (ch->qtx == nullptr) {
        return 0;
    }
    kvrl_qtx_set_mutator(ch->qtx, mutate, finish, arg);
    return 1;
}

void kvrl_quic_channel_ping(QUIC_CHANNEL *ch) {
    // Only leaves a request with the packetiser. It names the space of the current transmit level,
    // the one in which new packets can be protected.
    kvrl_quic_tx_packetiser_force_ack_eliciting(ch->txp, kvrl_quic_level_to_space(ch->tx_enc_level));
}

void kvrl_quic_channel_set_txku_threshold_override(QUIC_CHANNEL *ch, uint64_t threshold) {
    ch->txku_threshold_override = threshold;
}

int kvrl_quic_channel_replace_local_cid(QUIC_CHANNEL *ch, const QUIC_CONN_ID *new_cid) {
    (void)kvrl_quic_lcidm_debug_remove(ch->lcidm, &ch->cur_local_cid);
    ch->cur_local_cid = *new_cid;
    if (kvrl_quic_tx_packetiser_set_cur_scid(ch->txp, new_cid) == 0) {
        return 0;
    }
    return kvrl_quic_lcidm_debug_add(ch->lcidm, ch, new_cid, 100);
}

extern "C" QUIC_CHANNEL_DEPACK *kvrl_quic_channel_get_depack(QUIC_CHANNEL *ch) { return &ch->depack; }

extern "C" void kvrl_quic_channel_clear_did_crypto_frame(QUIC_CHANNEL *ch) {
    // Clears both marks left by the frame processor, the one for path responses as well as the one
    // for CRYPTO frames that the name mentions.
    ch->depack.did_crypto_frame = 0;
    ch->depack.did_path_response = 0;
}

// ---- Termination ----

void kvrl_quic_channel_start_close_from_cause(QUIC_CHANNEL *ch) {
    const QUIC_TERMINATE_CAUSE &c = ch->terminate_cause;
    // If the peer closed, the channel drains and must not send; otherwise it closes and queues its
    // own CONNECTION_CLOSE below.
    ch_set_state(ch, c.remote != 0 ? QUIC_CHANNEL_STATE_TERMINATING_DRAINING : QUIC_CHANNEL_STATE_TERMINATING_CLOSING);
    // RFC 9000 section 10.2: the closing and draining periods last at
    // least three times the current PTO.
    ch->terminate_deadline =
        kvrl_time_add(kvrl_quic_channel_now(ch), kvrl_time_mul(kvrl_ackm_get_pto_duration(ch->ackm), 3));
    if (c.remote == 0) {
        // The reason points at the channel's own copy in the stored cause. A failure to schedule
        // the frame is ignored, since the state has changed and the deadline ends the connection
        // anyway.
        QUIC_FRAME_CONN_CLOSE f{};
        f.is_app = c.app;
        f.error_code = c.error_code;
        f.frame_type = c.frame_type;
        f.reason = c.reason;
        f.reason_length = c.reason_len;
        (void)kvrl_quic_tx_packetiser_schedule_conn_close(ch->txp, &f);
        ch->conn_close_queued = 1;
    }
}

void kvrl_quic_channel_local_close(QUIC_CHANNEL *ch, uint64_t app_error_code, const char *app_reason) {
    // The first close wins; calling this again while the channel is terminating has no effect.
    if (kvrl_quic_channel_is_term_any(ch) != 0) {
        return;
    }
    QUIC_TERMINATE_CAUSE tcause{};
    tcause.error_code = app_error_code;
    tcause.app = 1;
    tcause.reason = const_cast<char *>(app_reason);
    tcause.reason_len = app_reason != nullptr ? std::strlen(app_reason) : 0;
    ch_start_terminating(ch, tcause, false);
}

void kvrl_quic_channel_set_app_close_cause(QUIC_CHANNEL *ch, uint64_t app_error_code, const char *app_reason) {
    QUIC_TERMINATE_CAUSE tcause{};
    tcause.error_code = app_error_code;
    tcause.app = 1;
    tcause.reason = const_cast<char *>(app_reason);
    tcause.reason_len = app_reason != nullptr ? std::strlen(app_reason) : 0;
    // Stores the cause and leaves the state alone, for a close that is started later from the
    // stored cause. If it carries text, a cause arriving in between does not replace it.
    ch_record_cause(ch, tcause);
}

extern "C" void kvrl_quic_channel_on_remote_conn_close(QUIC_CHANNEL *ch, const QUIC_FRAME_CONN_CLOSE *f) {
    // Outside the active state the frame is ignored here.
    if (ch->state != QUIC_CHANNEL_STATE_ACTIVE) {
        return;
    }
    QUIC_TERMINATE_CAUSE tcause{};
    tcause.error_code = f->error_code;
    tcause.frame_type = f->frame_type;
    tcause.reason = const_cast<char *>(f->reason);
    tcause.reason_len = f->reason_length;
    tcause.app = f->is_app;
    // This flag sends the channel into draining instead of closing, so no CONNECTION_CLOSE goes
    // back.
    tcause.remote = 1;
    ch_start_terminating(ch, tcause, false);
}

void kvrl_quic_channel_on_stateless_reset(QUIC_CHANNEL *ch) {
    QUIC_TERMINATE_CAUSE tcause{};
    // A reset carries neither a code nor a text, so only the origin is set. Being remote, it leads
    // an active channel that has already sent packets into draining.
    tcause.remote = 1;
    ch_start_terminating(ch, tcause, false);
}

void kvrl_quic_channel_raise_net_error(QUIC_CHANNEL *ch) {
    // Reported once; later failures of the same network would add nothing.
    if (ch->net_error != 0) {
        return;
    }
    ch->net_error = 1;
    QUIC_TERMINATE_CAUSE tcause{};
    tcause.error_code = QUIC_ERR_INTERNAL_ERROR;
    static constexpr char kReason[] = "network BIO I/O error";
    tcause.reason = const_cast<char *>(kReason);
    tcause.reason_len = sizeof kReason - 1;
    // Forced, because a close frame could not be delivered over a failed network and waiting out
    // the closing period would serve nothing.
    ch_start_terminating(ch, tcause, true);
}

void kvrl_quic_channel_restore_err_state(QUIC_CHANNEL *ch) {
    if (ch == nullptr) {
        return;
    }
    // An error state kept by the port goes before the channel's own, since a failure there lies
    // beneath the connections that share it.
    const ERR_QUEUE *port_state =
        ch->hooks.port_error_state != nullptr ? ch->hooks.port_error_state(ch->hooks.now_arg) : nullptr;
    ERR_queue_replay(const_cast<ERR_QUEUE *>(port_state != nullptr ? port_state : ch->err_state));
}

extern "C" void kvrl_quic_channel_raise_protocol_error_loc(QUIC_CHANNEL *ch, uint64_t error_code, uint64_t frame_type,
                                                           const char *reason, const void *err_state,
                                                           const char *src_file, int src_line, const char *src_func) {
    const int err_reason = error_code == QUIC_ERR_INTERNAL_ERROR ? ERR_R_INTERNAL_ERROR : SSL_R_QUIC_PROTOCOL_ERROR;
    // Only the first protocol error is recorded and raised. Errors that follow from it must not
    // hide it.
    if (ch->protocol_error != 0) {
        return;
    }
    // Replayed before the new error is raised, so that the underlying errors stand in the queue
    // ahead of the QUIC error they led to.
    if (err_state != nullptr) {
        ERR_queue_replay(const_cast<ERR_QUEUE *>(static_cast<const ERR_QUEUE *>(err_state)));
    }
    const char *err_name = kvrl_quic_err_to_string(error_code);
    // Frame type 0 means that no frame is to blame, and the shorter message is used. Otherwise
    // code 0xa caused by frame type 0x6 prints both numbers, each followed by its name in brackets
    // when one is known.
    const char *ft_name = frame_type != 0 ? kvrl_quic_frame_type_to_string(frame_type) : nullptr;
    const char *text = reason != nullptr ? reason : "";
    // File and line fall back together, so the message never pairs a caller's line with this
    // file's name.
    const char *file = src_file != nullptr ? src_file : KVRL_SOURCE_FILE;
    const int line = src_file != nullptr ? src_line : __LINE__;
    const char *func = src_func != nullptr ? src_func : __func__;
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (frame_type != 0) {
        kvrl_err_raise(ERR_LIB_SSL, err_reason, file, line, func,
                       "QUIC error code: 0x%llx%s%s%s (triggered by frame type: 0x%llx%s%s%s), reason: \"%s\"",
                       ull(error_code), err_name != nullptr ? " (" : "", err_name != nullptr ? err_name : "",
                       err_name != nullptr ? ")" : "", ull(frame_type), ft_name != nullptr ? " (" : "",
                       ft_name != nullptr ? ft_name : "", ft_name != nullptr ? ")" : "", text);
    } else {
        kvrl_err_raise(ERR_LIB_SSL, err_reason, file, line, func, "QUIC error code: 0x%llx%s%s%s, reason: \"%s\"",
                       ull(error_code), err_name != nullptr ? " (" : "", err_name != nullptr ? err_name : "",
                       err_name != nullptr ? ")" : "", text);
    }
    // Made on first need. The saved queue lets kvrl_quic_channel_restore_err_state show the errors
    // again in a later call, after the thread's queue has been cleared or on another thread.
    if (ch->err_state == nullptr) {
        ch->err_state = ERR_queue_create();
    }
    ERR_queue_save(ch->err_state);
    ch->protocol_error = 1;
    QUIC_TERMINATE_CAUSE tcause{};
    tcause.error_code = error_code;
    tcause.frame_type = frame_type;
    tcause.reason = const_cast<char *>(text);
    tcause.reason_len = std::strlen(text);
    // Not forced: if the channel is active and has sent a packet, the peer is told by
    // CONNECTION_CLOSE.
    ch_start_terminating(ch, tcause, false);
}

// ---- Idle and ping deadlines ----

KVRL_TIME_VALUE kvrl_quic_channel_get_effective_idle_timeout_duration(QUIC_CHANNEL *ch) {
    // 0 means that no idle timeout applies, so the duration is infinite and not zero.
    if (ch->max_idle_timeout == 0) {
        return KVRL_TIME_INFINITE;
    }
    const KVRL_TIME_VALUE pto = kvrl_ackm_get_pto_duration(ch->ackm);
    const KVRL_TIME_VALUE three_pto = kvrl_time_mul(pto, 3);
    if (three_pto == KVRL_TIME_INFINITE) {
        return KVRL_TIME_INFINITE;
    }
    // A peer's huge timeout saturates: it must never wrap to a short one.
    return kvrl_time_max(kvrl_time_mul(ch->max_idle_timeout, KVRL_TIME_MS), three_pto);
}

void kvrl_quic_channel_update_idle_deadline(QUIC_CHANNEL *ch) {
    // Counted afresh from now on each call, so a call amounts to restarting the idle timer.
    ch->idle_deadline =
        kvrl_time_add(kvrl_quic_channel_now(ch), kvrl_quic_channel_get_effective_idle_timeout_duration(ch));
}

void kvrl_quic_channel_update_ping_deadline(QUIC_CHANNEL *ch) {
    const KVRL_TIME_VALUE idle = kvrl_quic_channel_get_effective_idle_timeout_duration(ch);
    // Without an idle timeout there is nothing to keep alive, so the ping is switched off.
    if (idle == KVRL_TIME_INFINITE) {
        ch->ping_deadline = KVRL_TIME_INFINITE;
        return;
    }
    // Half the idle time leaves the other half for the ping to be answered. An idle timeout of 30
    // s pings after 15 s; one of 120 s would give 60 s and is cut to 25 s.
    ch->ping_deadline = kvrl_time_add(kvrl_quic_channel_now(ch), kvrl_time_min(idle / 2, kMaxPingInterval));
}

void kvrl_quic_channel_check_terminate_deadline(QUIC_CHANNEL *ch) {
    // The state is tested first because the deadline is set only on entering the closing or
    // draining period.
    if ((ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING || ch->state == QUIC_CHANNEL_STATE_TERMINATING_DRAINING) &&
        kvrl_quic_channel_now(ch) >= ch->terminate_deadline) {
        ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
    }
}

void kvrl_quic_channel_on_idle_timeout(QUIC_CHANNEL *ch) {
    // RFC 9000 section 10.1: silently closed, nothing sent.
    QUIC_TERMINATE_CAUSE &c = ch->terminate_cause;
    // The codes are written straight into the stored cause, even over one that has a text.
    // UINT64_MAX cannot appear in a frame, whose integers end at 2^62 - 1, so it cannot be
    // mistaken for a code from the peer.
    c.error_code = UINT64_MAX;
    c.frame_type = 0;
    c.app = 0;
    ch_set_state(ch, QUIC_CHANNEL_STATE_TERMINATED);
}

KVRL_QRX *kvrl_quic_channel_get0_qrx(QUIC_CHANNEL *ch) { return ch->qrx; }
KVRL_QTX *kvrl_quic_channel_get0_qtx(QUIC_CHANNEL *ch) { return ch->qtx; }
void kvrl_quic_channel_set_peer_validated(QUIC_CHANNEL *ch) {
    if (ch->txp != nullptr) {
        kvrl_quic_tx_packetiser_set_validated(ch->txp);
    }
}
void kvrl_quic_channel_add_unvalidated_credit(QUIC_CHANNEL *ch, size_t datagram_len) {
    if (ch->txp != nullptr) {
        // An address not yet validated may be sent at most three times what it has sent us (RFC
        // 9000 section 8.1), so the length of each received datagram has to be reported.
        kvrl_quic_tx_packetiser_add_unvalidated_credit(ch->txp, datagram_len);
    }
}
void kvrl_quic_channel_set0_pending_new_token(QUIC_CHANNEL *ch, uint8_t *token, size_t len) {
    // Takes ownership of the token and frees the one it replaces. The token must come from the
    // library's allocator, as it is released with KVRL_FREE. It is sent when the handshake
    // completes.
    KVRL_FREE(ch->pending_new_token);
    ch->pending_new_token = token;
    ch->pending_new_token_len = len;
}

extern "C" int kvrl_quic_channel_on_handshake_confirmed(QUIC_CHANNEL *ch) {
    // A repeated confirmation succeeds without doing the work again, as HANDSHAKE_DONE may arrive
    // more than once.
    if (ch->handshake_confirmed != 0) {
        return 1;
    }
    if (ch->handshake_complete == 0) {
        // RFC 9001 section 4.1.2: HANDSHAKE_DONE before the handshake
        // completed is a protocol violation.
        kvrl_quic_channel_raise(ch, QUIC_ERR_PROTOCOL_VIOLATION, QUIC_FRAME_TYPE_HANDSHAKE_DONE,
                                "handshake cannot be confirmed before it is completed", KVRL_SOURCE_FILE, __LINE__,
                                __func__);
        return 0;
    }
    (void)ch_discard_el(ch, QUIC_LEVEL_HANDSHAKE);
    // By now the Handshake level has been discarded, which RFC 9001 section 4.9.2 requires on
    // confirmation. The packetiser and the ACK manager are told afterwards.
    ch->handshake_confirmed = 1;
    kvrl_quic_tx_packetiser_notify_handshake_confirmed(ch->txp);
    (void)kvrl_ackm_on_handshake_confirmed(ch->ackm);
    return 1;
}
