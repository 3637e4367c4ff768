// The channel's tick: reception, timers and transmission.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_channel"

#include "quic_channel_local.h"

#include "internal/mem.h"
#include "quic_reactor.h"
#include "quic_wire_pkt.h"

#include <cstring>

namespace {

// Advances one QUIC connection by a single step: it drains received packets, lets TLS progress,
// fires the timers that are due, sends what is ready and works out when to run next. Reception and
// transmission communicate through fields of the channel, such as the connection IDs, the
// key-update flags and the queued close. The order matters: packets are read before the idle timer
// is judged, and timers fire before sending so that their effects go out in the same step. When
// the hook asked here inhibits a tick, reception, loss and ping timers and sending are skipped. A
// quiet tick leaves a mark that lets callers skip later ticks until something changes.
bool tick_inhibited(const QUIC_CHANNEL *ch) {
    return ch->hooks.tick_inhibited != nullptr && ch->hooks.tick_inhibited(ch->hooks.now_arg) != 0;
}

// Both addresses in raw form: family, address bytes and port.
bool same_peer(const BIO_ADDR *a, const BIO_ADDR *b) {
    if (BIO_ADDR_family(a) != BIO_ADDR_family(b) || BIO_ADDR_rawport(a) != BIO_ADDR_rawport(b)) {
        return false;
    }
    unsigned char ra[16], rb[16];
    size_t la = sizeof ra, lb = sizeof rb;
    // Called without a buffer, BIO_ADDR_rawaddress reports just the length, so the size is checked
    // before anything is copied. The 16 bytes hold an IPv6 address; anything longer counts as a
    // different peer.
    if (BIO_ADDR_rawaddress(a, nullptr, &la) == 0 || BIO_ADDR_rawaddress(b, nullptr, &lb) == 0 || la != lb ||
        la > sizeof ra) {
        return false;
    }
    return BIO_ADDR_rawaddress(a, ra, &la) != 0 && BIO_ADDR_rawaddress(b, rb, &lb) != 0 && std::memcmp(ra, rb, la) == 0;
}

// Every Initial packet in flight goes again (after Version Negotiation or
// Retry): bounded by the packets the ACK manager still tracks.
bool resend_initials(QUIC_CHANNEL *ch) {
    uint64_t pn = 0;
    // Progress relies on a marked packet no longer being reported as the largest unacked one. The
    // guard ends the loop after 4096 rounds in any event, and that still returns true.
    for (int guard = 0; guard < 4096 && kvrl_ackm_get_largest_unacked(ch->ackm, QUIC_SPACE_INITIAL, &pn) != 0;
         ++guard) {
        if (kvrl_ackm_mark_packet_pseudo_lost(ch->ackm, QUIC_SPACE_INITIAL, pn) == 0) {
            return false;
        }
    }
    return true;
}

// Handed to the packetiser together with the token, which ch_retry allocated with KVRL_MALLOC;
// hence the matching free and the cast that drops const.
void free_retry_token(const unsigned char *token, size_t, void *) { KVRL_FREE(const_cast<unsigned char *>(token)); }

// Adopts the server's new connection ID and token, then repeats the Initial flight under keys
// derived from that ID. The caller has already verified the integrity tag and that the payload is
// longer than the tag.
void ch_retry(QUIC_CHANNEL *ch, const QUIC_PACKET_HEADER *hdr) {
    const QUIC_CONN_ID &scid = hdr->scid;
    // A Retry has to bring a new connection ID. One that repeats the ID we first sent to is
    // dropped before any state changes.
    if (kvrl_quic_conn_id_eq(&scid, &ch->init_dcid)) {
        return;
    }
    // The payload is the token followed by the tag, so a payload 34 bytes longer than the tag
    // gives a 34-byte token. The caller's length check keeps this subtraction above zero.
    const size_t token_len = static_cast<size_t>(hdr->payload_length - QUIC_RETRY_INTEGRITY_TAG_LEN);
    auto *token = static_cast<unsigned char *>(KVRL_MALLOC(token_len));
    const auto internal = [ch] {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, 0, "handling retry packet", nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "ch_retry");
    };
    if (token == nullptr || kvrl_quic_tx_packetiser_set_cur_dcid(ch->txp, &scid) == 0) {
        KVRL_FREE(token);
        internal();
        return;
    }
    std::memcpy(token, hdr->payload, token_len);
    // On success the packetiser holds the buffer and releases it through the callback. On failure
    // it still belongs to this function, so it is freed here.
    if (kvrl_quic_tx_packetiser_set_initial_token(ch->txp, token, token_len, free_retry_token, nullptr) == 0) {
        KVRL_FREE(token);
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INVALID_TOKEN, 0, "received oversize token", nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "ch_retry");
        return;
    }
    // The Initial secrets depend on the destination connection ID, so they are derived again from
    // the ID kept here. Setting doing_retry makes the caller ignore any further Retry.
    ch->retry_scid = scid;
    ch->doing_retry = 1;
    if (!resend_initials(ch) ||
        quic_derive_initial_secrets(ch->hooks.libctx, nullptr, &ch->retry_scid, 0, ch->qrx, ch->qtx) == 0) {
        internal();
    }
}

// Scans the server's list of 4-byte versions for the one version spoken here. A match resends the
// Initial flight; a well-formed list without it, even an empty one, ends the connection as
// refused.
void ch_on_version_negotiation(QUIC_CHANNEL *ch, const QUIC_PACKET_HEADER *hdr) {
    // Set first, so that a second Version Negotiation packet fails the caller's test and is
    // ignored.
    ch->have_processed_any_pkt = 1;
    kvrl::PacketReader r(hdr->payload, static_cast<size_t>(hdr->payload_length));
    uint32_t v = 0;
    while (r.remaining() >= 4) {
        if (!r.get_u32(v)) {
            return;
        }
        if (v == QUIC_VERSION_1) {
            // The server offers the version we sent: the Initial flight
            // goes again under it.
            if (kvrl_quic_tx_packetiser_set_protocol_version(ch->txp, QUIC_VERSION_1) == 0 || !resend_initials(ch)) {
                kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, 0,
                                                           "handling ver negotiation packet", nullptr, KVRL_SOURCE_FILE,
                                                           __LINE__, "ch_rx_handle_packet");
            }
            return;
        }
    }
    // Without a match, 8 bytes of payload are two whole versions and lead to the error below,
    // while 10 bytes leave 2 over and change nothing.
    if (!r.empty()) {
        return;  // 1 to 3 bytes left over: the scan ends silently
    }
    kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_CONNECTION_REFUSED, 0, "unsupported protocol version",
                                               nullptr, KVRL_SOURCE_FILE, __LINE__, "ch_rx_handle_packet");
}

// Filters one packet, then acts on it. Packets that do not fit the connection are dropped
// silently, while violations in accepted ones raise a protocol error. The packet stays owned by
// ch_rx, which releases it after this returns.
void ch_rx_handle_packet(QUIC_CHANNEL *ch, QUIC_RX_PACKET *pkt) {
    const QUIC_PACKET_HEADER *hdr = pkt->hdr;
    const uint32_t type = hdr->packet_type;
    const bool is_protected = type != QUIC_PACKET_TYPE_RETRY && type != QUIC_PACKET_TYPE_VERSION_NEG;
    uint32_t level = QUIC_LEVEL_COUNT;  // Retry and Version Negotiation have none
    switch (type) {
    case QUIC_PACKET_TYPE_INITIAL:
        level = QUIC_LEVEL_INITIAL;
        break;
    case QUIC_PACKET_TYPE_0RTT:
        level = QUIC_LEVEL_0RTT;
        break;
    case QUIC_PACKET_TYPE_HANDSHAKE:
        level = QUIC_LEVEL_HANDSHAKE;
        break;
    case QUIC_PACKET_TYPE_1RTT:
        level = QUIC_LEVEL_1RTT;
        break;
    default:
        break;
    }
    // RFC 9000 section 9: a client ignores packets from any address but
    // its server's, for IPv6 as for IPv4; checked before
    // such a packet could set the connection IDs.
    if (ch->is_server == 0 && pkt->peer != nullptr && ch->addressed_mode != 0 &&
        !same_peer(pkt->peer, &ch->cur_peer_addr)) {
        return;
    }
    if (is_protected) {
        // Happens once, on the first protected packet. Because the ID is recorded before the
        // source ID comparison further down, the packet that sets it passes that comparison.
        if (ch->have_received_enc_pkt == 0) {
            // RFC 9000 section 7.2: the server's first SCID becomes our DCID.
            ch->init_scid = hdr->scid;
            ch->cur_remote_dcid = hdr->scid;
            ch->have_received_enc_pkt = 1;
            (void)kvrl_quic_tx_packetiser_set_cur_dcid(ch->txp, &ch->cur_remote_dcid);
        }
        // el_discarded holds one bit per encryption level, so level 2 is tested with mask 4. Late
        // packets for a level already given up are ignored rather than treated as errors.
        if (level < QUIC_LEVEL_COUNT && (ch->el_discarded & (1u << level)) != 0) {
            return;
        }
    }
    // Once the server's ID is known, long-header packets must keep using it. 1-RTT packets are
    // exempt because a short header carries no source ID, and Version Negotiation has its own ID
    // test below.
    if (ch->is_server == 0 && ch->have_received_enc_pkt != 0 && type != QUIC_PACKET_TYPE_1RTT &&
        type != QUIC_PACKET_TYPE_VERSION_NEG && !kvrl_quic_conn_id_eq(&hdr->scid, &ch->init_scid)) {
        return;
    }
    // The same two types are exempt here: a short header has no version field, and Version
    // Negotiation carries version 0.
    if (type != QUIC_PACKET_TYPE_1RTT && type != QUIC_PACKET_TYPE_VERSION_NEG && hdr->version != QUIC_VERSION_1) {
        return;
    }
    // Honoured by a client alone, and just while no other packet has been processed. The source ID
    // must echo the destination ID the client first chose, which ties the reply to its own
    // Initial.
    if (type == QUIC_PACKET_TYPE_VERSION_NEG) {
        if (ch->is_server == 0 && hdr->version == 0 && kvrl_quic_conn_id_eq(&hdr->scid, &ch->init_dcid) &&
            ch->have_processed_any_pkt == 0) {
            ch_on_version_negotiation(ch, hdr);
        }
        return;
    }
    // From here on a Version Negotiation packet can no longer affect the connection.
    ch->have_processed_any_pkt = 1;
    if (is_protected && hdr->reserved_bits != 0) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_PROTOCOL_VIOLATION, 0, "packet header reserved bits",
                                                   nullptr, KVRL_SOURCE_FILE, __LINE__, "ch_rx_handle_packet");
        return;
    }
    switch (type) {
    case QUIC_PACKET_TYPE_INITIAL:
    case QUIC_PACKET_TYPE_HANDSHAKE:
    case QUIC_PACKET_TYPE_1RTT:
        if (ch->is_server != 0 && type == QUIC_PACKET_TYPE_HANDSHAKE) {
            // RFC 9001 section 4.9.1.
            (void)ch_discard_el(ch, QUIC_LEVEL_INITIAL);
        }
        // During a receive key update, packets numbered from the trigger onwards must use the new
        // keys. With trigger 100 and current epoch 3, packet 99 in epoch 2 is accepted as
        // reordered, but packet 100 in epoch 2 is an error.
        if (type == QUIC_PACKET_TYPE_1RTT && ch->rxku_in_progress != 0 && pkt->pn >= ch->rxku_trigger_pn &&
            pkt->key_epoch < kvrl_qrx_get_key_epoch(ch->qrx)) {
            kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_KEY_UPDATE_ERROR, 0, "new packet with old keys",
                                                       nullptr, KVRL_SOURCE_FILE, __LINE__, "ch_rx_handle_packet");
            return;
        }
        // Tokens in Initial packets travel from client to server, so a server's Initial must have
        // a token length of zero.
        if (ch->is_server == 0 && type == QUIC_PACKET_TYPE_INITIAL && hdr->token_length != 0) {
            kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_PROTOCOL_VIOLATION, 0,
                                                       "client received initial token", nullptr, KVRL_SOURCE_FILE,
                                                       __LINE__, "ch_rx_handle_packet");
            return;
        }
        (void)kvrl_quic_handle_frames(ch, pkt);
        // TLS runs as soon as handshake data arrives, between packets of a batch, rather than
        // after the whole batch has been read.
        if (ch->depack.did_crypto_frame != 0) {
            (void)ch_tick_tls(ch);
        }
        break;
    case QUIC_PACKET_TYPE_RETRY:
        // A Retry counts once, for a client, and before any protected packet has arrived. The
        // length test also rejects an empty token and comes before the tag check, which needs a
        // complete tag.
        if (ch->doing_retry != 0 || ch->is_server != 0 || ch->have_received_enc_pkt != 0 ||
            hdr->payload_length <= QUIC_RETRY_INTEGRITY_TAG_LEN ||
            kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, hdr, &ch->init_dcid) == 0) {
            return;
        }
        ch_retry(ch, hdr);
        break;
    default:
        break;  // 0-RTT: its frames are not processed
    }
}

// Compares the total of forged packets with the strictest limit among the levels still in use.
// With limits of 1000 and 500, the 500th forgery closes the connection. If every level is
// discarded, the limit stays at UINT64_MAX.
void ch_rx_check_forged_pkt_limit(QUIC_CHANNEL *ch) {
    uint64_t limit = UINT64_MAX;
    for (uint32_t level = QUIC_LEVEL_INITIAL; level <= ch->rx_enc_level; ++level) {
        if ((ch->el_discarded & (1u << level)) != 0) {
            continue;
        }
        const uint64_t l = kvrl_qrx_get_max_forged_count(ch->qrx, level);
        limit = l < limit ? l : limit;
    }
    if (kvrl_qrx_get_forged_count(ch->qrx) >= limit) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_AEAD_LIMIT_REACHED, 0, "forgery limit", nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "ch_rx_check_forged_pkt_limit");
    }
}

void ch_rx(QUIC_CHANNEL *ch, QUIC_CHANNEL_TICK *out) {
    // A client that has sent nothing yet cannot be owed a reply, so it does not read.
    if (ch->qrx == nullptr || (ch->is_server == 0 && ch->have_sent_any_pkt == 0)) {
        return;
    }
    // Sampled once for the whole batch. A close that begins while one of these packets is handled
    // leaves this false, so that batch does not queue a repeated close.
    const bool closing = ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING;
    bool handled = false;
    QUIC_RX_PACKET *pkt = nullptr;
    while (kvrl_qrx_next_packet(ch->qrx, &pkt) != 0) {
        if (closing) {
            kvrl_quic_tx_packetiser_record_received_closing_bytes(ch->txp, pkt->datagram_len);
        }
        // The first packet of a batch restarts the idle and ping timers; the rest of the batch
        // leaves them alone.
        if (!handled) {
            kvrl_quic_channel_update_idle_deadline(ch);
            kvrl_quic_channel_update_ping_deadline(ch);
        }
        handled = true;
        // If a packet ends the active state, the remaining ones are still drained and released,
        // but not processed.
        if (ch->state == QUIC_CHANNEL_STATE_ACTIVE) {
            ch->qrx_pkt = pkt;
            ch_rx_handle_packet(ch, pkt);
            ch->qrx_pkt = nullptr;
        }
        kvrl_qrx_packet_release(pkt);
        // Lets the next ack-eliciting packet sent restart the idle timer; see ch_tx.
        ch->have_sent_ack_eliciting_since_rx = 0;
    }
    // Runs even when the loop returned no packet, since the forgery count is kept by the receiver
    // and not by this loop.
    ch_rx_check_forged_pkt_limit(ch);
    if (handled) {
        out->notify_other_threads = 1;
        // ch_tx consumes this flag, so a batch of any size is answered with one queued close.
        if (closing) {
            ch->conn_close_queued = 1;
        }
    }
}

void ch_maybe_spontaneous_txku(QUIC_CHANNEL *ch) {
    // An update starts only with a confirmed handshake, 1-RTT sending, no update under way in
    // either direction and the cooldown over.
    if (ch->handshake_confirmed == 0 || ch->tx_enc_level != QUIC_LEVEL_1RTT || ch->txku_in_progress != 0 ||
        kvrl_quic_channel_now(ch) < ch->txku_cooldown_deadline || ch->rxku_in_progress != 0 ||
        ch->rxku_pending_confirm != 0) {
        return;
    }
    // RFC 9001 section 6.6: update well before the confidentiality limit.
    const uint64_t threshold = ch->txku_threshold_override != UINT64_MAX
                                   ? ch->txku_threshold_override
                                   : kvrl_qtx_get_epoch_packet_limit(ch->qtx, QUIC_LEVEL_1RTT) / 2;
    // Without an override, a limit of 1000 packets per epoch gives a threshold of 500. Comparing
    // with >= lets an update that was held back by a cooldown start later, when the count is
    // already past the threshold.
    if (kvrl_qtx_get_epoch_packet_count(ch->qtx, QUIC_LEVEL_1RTT) >= threshold) {
        ch->ku_locally_initiated = 1;
        (void)kvrl_quic_channel_start_key_update_now(ch);
    }
}

void ch_update_txku(QUIC_CHANNEL *ch) {
    // UINT64_MAX stands for no acknowledgement yet. Without that test it would compare as beyond
    // any packet number and end the update at once. An acknowledgement at or above txku_pn shows
    // that the peer has received a packet from the new phase.
    if (ch->txku_in_progress != 0 && kvrl_ackm_get_largest_acked(ch->ackm, QUIC_SPACE_APP) != UINT64_MAX &&
        kvrl_ackm_get_largest_acked(ch->ackm, QUIC_SPACE_APP) >= ch->txku_pn) {
        ch->txku_in_progress = 0;
        // Three probe timeouts must pass before the next update: one that completes at 1000 ms
        // with a timeout of 200 ms blocks a new one until 1600 ms.
        ch->txku_cooldown_deadline =
            kvrl_time_add(kvrl_quic_channel_now(ch), kvrl_time_mul(kvrl_ackm_get_pto_duration(ch->ackm), 3));
    }
}

// Sends what is due; true when a packet went out.
bool ch_tx(QUIC_CHANNEL *ch, QUIC_CHANNEL_TICK *out) {
    if (ch->state == QUIC_CHANNEL_STATE_TERMINATING_DRAINING || ch->state == QUIC_CHANNEL_STATE_TERMINATED) {
        return false;
    }
    if (ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING) {
        // While closing, nothing is sent unless a close has been queued, so a silent peer gets no
        // repeats.
        if (ch->conn_close_queued == 0) {
            return false;
        }
        ch->conn_close_queued = 0;
        // RFC 9000 section 10.2.1: each burst of incoming packets gets a
        // CONNECTION_CLOSE again, not only the first (which may be lost).
        const QUIC_TERMINATE_CAUSE &c = ch->terminate_cause;
        QUIC_FRAME_CONN_CLOSE f{};
        f.is_app = c.app;
        f.error_code = c.error_code;
        f.frame_type = c.frame_type;
        f.reason = c.reason;
        f.reason_length = c.reason_len;
        (void)kvrl_quic_tx_packetiser_schedule_conn_close(ch->txp, &f);
    }
    // Completing an update sets the cooldown, which then keeps the following call from starting
    // another in the same tick.
    ch_update_txku(ch);
    ch_maybe_spontaneous_txku(ch);
    // Cleared before the loop, so that finding it set after a packet means the confirmation was
    // made during this call.
    ch->rxku_pending_confirm_done = 0;
    bool sent_any = false;
    // Bounds the packets built in one tick; whatever remains waits for a later tick.
    for (int pass = 0; pass < 64; ++pass) {
        QUIC_TXP_STATUS status{};
        if (kvrl_quic_tx_packetiser_generate(ch->txp, &status) == 0) {
            kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, 0, "internal error (txp generate)",
                                                       nullptr, KVRL_SOURCE_FILE, __LINE__, "ch_tx");
            break;
        }
        if (status.sent_pkt == 0) {
            break;
        }
        ch->have_sent_any_pkt = 1;
        if (ch->hooks.on_sent != nullptr) {
            ch->hooks.on_sent(ch->hooks.now_arg);
        }
        // Only the first ack-eliciting packet since the last reception extends the idle deadline.
        // If each one did, sending to a vanished peer would keep the connection alive
        // indefinitely.
        if (status.sent_ack_eliciting != 0 && ch->have_sent_ack_eliciting_since_rx == 0) {
            kvrl_quic_channel_update_idle_deadline(ch);
            ch->have_sent_ack_eliciting_since_rx = 1;
        }
        // A client gives up the Initial level once it has sent a Handshake packet; a server does
        // so on receiving one.
        if (ch->is_server == 0 && status.sent_handshake != 0) {
            (void)ch_discard_el(ch, QUIC_LEVEL_INITIAL);
        }
        if (ch->rxku_pending_confirm_done != 0) {
            ch->rxku_pending_confirm = 0;
        }
        kvrl_quic_channel_update_ping_deadline(ch);
        sent_any = true;
    }
    // Runs even when no packet was built, so datagrams left over from an earlier tick get another
    // chance. A result of -1 is not raised as a network error; what is still queued shows in the
    // pending count below.
    const int r = kvrl_qtx_send_queued(ch->qtx);
    if (r != 1 && r != -1) {
        if (ch->hooks.raise_net_error != nullptr) {
            ch->hooks.raise_net_error(ch->hooks.now_arg, ch);
        } else {
            kvrl_quic_channel_raise_net_error(ch);
        }
    }
    if (kvrl_qtx_get_pending_datagrams(ch->qtx) != 0) {
        out->notify_other_threads = 1;
    }
    return sent_any;
}

// Returns the earliest time at which the channel has work to do. With no loss timer, an
// acknowledgement due at 120, a ping at 500 and idle expiry at 900, the result is 120.
KVRL_TIME_VALUE ch_determine_next_tick_deadline(QUIC_CHANNEL *ch) {
    if (ch->state == QUIC_CHANNEL_STATE_TERMINATED) {
        return KVRL_TIME_INFINITE;
    }
    KVRL_TIME_VALUE deadline = kvrl_ackm_get_loss_detection_deadline(ch->ackm);
    // The ACK manager reports 0 when no loss timer is set. Left as it is, 0 would win every
    // minimum and make the channel tick without pause.
    if (deadline == 0) {
        deadline = KVRL_TIME_INFINITE;
    }
    for (uint32_t level = QUIC_LEVEL_INITIAL; level < QUIC_LEVEL_COUNT; ++level) {
        // An acknowledgement can be sent only at a level that has transmit keys, so the other
        // levels must not cause a wake-up.
        if (kvrl_qtx_has_keys(ch->qtx, level) != 0) {
            deadline = kvrl_time_min(deadline, kvrl_ackm_get_ack_deadline(ch->ackm, kvrl_quic_level_to_space(level)));
        }
    }
    deadline = kvrl_time_min(deadline, ch->ping_deadline);
    deadline = kvrl_time_min(deadline, kvrl_quic_tx_packetiser_get_deadline(ch->txp));
    const bool term =
        ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING || ch->state == QUIC_CHANNEL_STATE_TERMINATING_DRAINING;
    // A terminating connection waits for the end of its closing or draining period instead of the
    // idle timeout.
    deadline = kvrl_time_min(deadline, term ? ch->terminate_deadline : ch->idle_deadline);
    if (ch->rxku_in_progress != 0) {
        deadline = kvrl_time_min(deadline, ch->rxku_update_end_deadline);
    }
    return deadline;
}

// Reports a channel with nothing left to wait for: no deadline and no interest in the network.
void ch_set_done(QUIC_CHANNEL_TICK *out, bool notify) {
    out->deadline = KVRL_TIME_INFINITE;
    out->net_read_desired = 0;
    out->net_write_desired = 0;
    out->notify_other_threads = notify ? 1 : 0;
}

}  // namespace

void kvrl_quic_channel_tick(QUIC_CHANNEL *ch, QUIC_CHANNEL_TICK *out, uint32_t flags) {
    *out = QUIC_CHANNEL_TICK{};
    // Cleared before the early returns, so only a tick that reaches the end can be marked quiet.
    ch->tick_quiet = 0;
    if (ch->state == QUIC_CHANNEL_STATE_IDLE || ch->state == QUIC_CHANNEL_STATE_TERMINATED) {
        ch_set_done(out, false);
        return;
    }
    const KVRL_TIME_VALUE now = kvrl_quic_channel_now(ch);
    // Tested before the inhibit hook is asked, so a closing or draining period ends on time even
    // when ticks are inhibited.
    if ((ch->state == QUIC_CHANNEL_STATE_TERMINATING_CLOSING || ch->state == QUIC_CHANNEL_STATE_TERMINATING_DRAINING) &&
        now >= ch->terminate_deadline) {
        kvrl_quic_channel_check_terminate_deadline(ch);
        ch_set_done(out, true);
        return;
    }
    const bool inhibited = tick_inhibited(ch);
    if (!inhibited) {
        if (ch->rxku_in_progress != 0 && now >= ch->rxku_update_end_deadline) {
            // Both fields are reset before the receiver is told, so the expired timer neither
            // fires again nor counts towards the next deadline.
            ch->rxku_update_end_deadline = KVRL_TIME_INFINITE;
            ch->rxku_in_progress = 0;
            if (kvrl_qrx_key_update_timeout(ch->qrx, 1) == 0) {
                kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, 0,
                                                           "RXKU cooldown internal error", nullptr, KVRL_SOURCE_FILE,
                                                           __LINE__, "ch_rxku_tick");
            }
        }
        // A new receive secret may unlock packets that could not be read before, so reading
        // repeats until a pass yields no new secret, or 16 passes are done.
        for (int pass = 0; pass < 16; ++pass) {
            ch->did_tls_tick = 0;
            ch->have_new_rx_secret = 0;
            ch_rx(ch, out);
            // TLS still gets its turn when no packet triggered it, unless the caller asked for
            // channel work alone.
            if (ch->did_tls_tick == 0 && (flags & QUIC_CHANNEL_TICK_FLAG_CHANNEL_ONLY) == 0 && ch_tick_tls(ch) == 0) {
                out->notify_other_threads = 1;
            }
            if (ch->have_new_rx_secret == 0) {
                break;
            }
        }
    }
    // Judged after reception because ch_rx moves the idle deadline: a packet already waiting when
    // the timer runs out keeps the connection alive.
    if (now >= ch->idle_deadline && ch->state != QUIC_CHANNEL_STATE_TERMINATED) {
        if (!inhibited) {
            kvrl_quic_channel_on_idle_timeout(ch);
        }
        ch_set_done(out, true);
        return;
    }
    bool sent = false;
    if (!inhibited) {
        // Loss handling precedes ch_tx, so data found to be lost can go out again in this same
        // tick.
        const KVRL_TIME_VALUE loss = kvrl_ackm_get_loss_detection_deadline(ch->ackm);
        if (loss != 0 && now >= loss) {
            (void)kvrl_ackm_on_timeout(ch->ackm);
        }
        if (now >= ch->ping_deadline) {
            // Makes the coming transmission one that the peer must acknowledge. The deadline is
            // then moved on, or the next tick would force another.
            kvrl_quic_tx_packetiser_force_ack_eliciting(ch->txp, kvrl_quic_level_to_space(ch->tx_enc_level));
            kvrl_quic_channel_update_ping_deadline(ch);
        }
        sent = ch_tx(ch, out);
        kvrl_quic_stream_map_gc(&ch->qsm);
    }
    out->deadline = ch_determine_next_tick_deadline(ch);
    out->net_read_desired = ch->state != QUIC_CHANNEL_STATE_TERMINATED ? 1 : 0;
    out->net_write_desired =
        ch->state != QUIC_CHANNEL_STATE_TERMINATED && kvrl_qtx_get_pending_datagrams(ch->qtx) != 0 ? 1 : 0;
    // Only an established connection's tick that neither received, sent nor
    // left anything queued counts as quiet: a handshake, a closing period or
    // a key-update cooldown that will end (its end is no deadline of the
    // channel's, yet may let a due update start) always ticks.
    ch->tick_quiet = !inhibited && (flags & QUIC_CHANNEL_TICK_FLAG_CHANNEL_ONLY) == 0 && !sent &&
                             ch->state == QUIC_CHANNEL_STATE_ACTIVE && ch->handshake_confirmed != 0 &&
                             out->notify_other_threads == 0 && out->net_write_desired == 0 &&
                             (now >= ch->txku_cooldown_deadline || ch->txku_cooldown_deadline == KVRL_TIME_INFINITE)
                         ? 1
                         : 0;
}

// Tells whether a tick can be skipped, without running one. The result is written only when true
// is returned; on false the caller has to tick.
bool kvrl_quic_channel_tick_would_idle(QUIC_CHANNEL *ch, QUIC_TICK_RESULT *res) {
    if (ch->tick_quiet == 0 || ch->in_call != 0 || ch->state != QUIC_CHANNEL_STATE_ACTIVE ||
        kvrl_qtx_get_pending_datagrams(ch->qtx) != 0) {
        return false;
    }
    // The deadline is worked out afresh, not kept from the last tick, so a
    // timer moved since then is still met on time.
    const KVRL_TIME_VALUE deadline = ch_determine_next_tick_deadline(ch);
    // Reaching the deadline exactly already counts as due, matching the >= tests in the tick: at
    // time 500 with deadline 500 a real tick is needed.
    if (kvrl_quic_channel_now(ch) >= deadline) {
        return false;
    }
    *res = QUIC_TICK_RESULT{deadline, 1, 0, 0};
    return true;
}

void kvrl_quic_channel_note_call(QUIC_CHANNEL *ch, int in_call) {
    // Cleared when a call begins and again when it ends, because the call may have given the
    // channel new work that the last quiet tick knew nothing of.
    ch->tick_quiet = 0;
    ch->in_call = in_call != 0 ? 1 : 0;
}

// Runs a full tick and repackages its outcome in the same result type that the skip test above
// fills in.
void kvrl_quic_channel_step(QUIC_CHANNEL *ch, QUIC_TICK_RESULT *res, uint32_t flags) {
    QUIC_CHANNEL_TICK t{};
    kvrl_quic_channel_tick(ch, &t, flags);
    *res = QUIC_TICK_RESULT{t.deadline, t.net_read_desired, t.net_write_desired, t.notify_other_threads};
}
