// The channel's handshake start and server association, encryption-level
// discarding, key updates (RFC 9001 section 6) and the peer's connection
// IDs (RFC 9000 section 5.1).
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_channel"
// The channel itself: its entry points are defined strong here.
#define KVRL_QUIC_CHANNEL_DEFINES 1
#include "quic_channel_local.h"
#include "quic_engine.h"
#include "quic_port.h"

#include <kovrel/buffer.h>

#include "internal/mem.h"
#include "internal/packet.h"
#include "quic_token_store.h"
#include "quic_wire.h"

#include <cstring>

namespace {

// Starts a channel as client or server and then maintains its keys and the peer's connection IDs.
// Both roles set the peer address while the channel is idle, derive the Initial secrets and move
// to ACTIVE; a client also steps TLS at once. Key updates tie the send and receive sides together
// through ku_locally_initiated and rxku_expected, the latter mirrored in the frame processor's
// view. NEW_CONNECTION_ID frames switch the channel to the newest peer ID and queue retirements
// for older ones, whose release callback moves cur_retire_prior_to. Most failures found during
// these steps are raised as protocol errors, which start closing the connection.
constexpr int kAddrUnspecified = 0;  // AF_UNSPEC

// The token bytes belong to the record in arg, so they are not freed on their own: releasing the
// record is enough.
void free_initial_token(const unsigned char *, size_t, void *arg) {
    kvrl_quic_peer_token_release(static_cast<QUIC_PEER_TOKEN *>(arg));
}

// A queued RETIRE_CONNECTION_ID: what its release tells the channel.
struct RetireConnIdFrame {
    QUIC_CHANNEL *ch;
    uint64_t seq_num;
};

// The callback writes to the channel, so the frame queue must let go of its frames while the
// channel's memory is still valid.
void free_retire_conn_id_frame(unsigned char *encoded, size_t, void *arg) {
    auto *f = static_cast<RetireConnIdFrame *>(arg);
    // The mark only moves forward, whatever the order of release: if the frame for 3 is released
    // before the one for 2, it becomes 4 and stays 4.
    if (f->seq_num + 1 > f->ch->cur_retire_prior_to) {
        f->ch->cur_retire_prior_to = f->seq_num + 1;
    }
    KVRL_FREE(encoded);
    KVRL_FREE(f);
}

// Failures are raised as an internal error here, so the caller has nothing to report and just
// stops.
bool ch_enqueue_retire_conn_id(QUIC_CHANNEL *ch, uint64_t seq_num) {
    const auto fail = [ch] {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, QUIC_FRAME_TYPE_NEW_CONN_ID,
                                                   "internal error enqueueing retire conn id", nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "ch_enqueue_retire_conn_id");
        return false;
    };
    // did_remove is not examined: the retirement goes on whether or not a reset token was stored
    // for this number.
    int did_remove = 0;
    if (kvrl_quic_srtm_remove(ch->srtm, ch, seq_num, &did_remove) == 0) {
        return fail();
    }
    auto *rec = static_cast<RetireConnIdFrame *>(KVRL_ZALLOC(sizeof(RetireConnIdFrame)));
    if (rec == nullptr) {
        return fail();
    }
    rec->ch = ch;
    rec->seq_num = seq_num;
    // One byte for the frame type and at most eight for the sequence number as a variable-length
    // integer.
    unsigned char tmp[1 + 8];
    kvrl::PacketWriter w;
    size_t len = 0;
    bool ok = w.init_fixed(tmp) && kvrl_quic_wire_write_frame_retire_conn_id(w.raw(), seq_num) != 0;
    len = ok ? w.total() : 0;
    ok = ok && w.finish();
    auto *encoded = ok ? static_cast<unsigned char *>(KVRL_MALLOC(len)) : nullptr;
    if (encoded == nullptr) {
        KVRL_FREE(rec);
        return fail();
    }
    std::memcpy(encoded, tmp, len);
    // Once queued, the bytes and the record belong to the queue and are freed by the callback;
    // until then each error path here must free them.
    if (kvrl_quic_cfq_queue_frame(ch->cfq, 1, QUIC_SPACE_APP, QUIC_FRAME_TYPE_RETIRE_CONN_ID, 0, encoded, len,
                                  free_retire_conn_id_frame, rec) == nullptr) {
        KVRL_FREE(encoded);
        KVRL_FREE(rec);
        return fail();
    }
    return true;
}

// Moves our sending side to the next key phase. The next packet number is read first, since it is
// the first one sent under the new keys.
int ch_trigger_txku(QUIC_CHANNEL *ch) {
    const uint64_t next_pn = kvrl_quic_tx_packetiser_get_next_pn(ch->txp, QUIC_SPACE_APP);
    // Packet numbers end at 2^62 - 1, so from 2^62 on there is no packet left to carry the new
    // phase.
    if (next_pn >= (uint64_t(1) << 62) || kvrl_qtx_start_key_update(ch->qtx) == 0) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_INTERNAL_ERROR, 0, "key update", nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "ch_trigger_txku");
        return 0;
    }
    ch->txku_pn = next_pn;
    ch->txku_in_progress = 1;
    // After an update we began, the peer is expected to answer with its own; after one that
    // answers the peer, the flag is 0 and nothing more is expected.
    ch->rxku_expected = ch->ku_locally_initiated;
    // The frame processor works from its own copies, which must change together with the
    // channel's.
    ch->depack.txku_pn = next_pn;
    ch->depack.rxku_expected = ch->rxku_expected;
    return 1;
}

// Common part of server association.
int ch_on_new_conn_common(QUIC_CHANNEL *ch, const BIO_ADDR *peer, const QUIC_CONN_ID *peer_dcid,
                          const QUIC_CONN_ID *peer_odcid) {
    // This must come before the state changes, because the address can be set only on an idle
    // channel.
    if (kvrl_quic_channel_set_peer_addr(ch, peer) == 0) {
        return 0;
    }
    ch->init_dcid = *peer_dcid;
    ch->odcid = QUIC_CONN_ID{};
    if (peer_odcid != nullptr) {
        ch->odcid = *peer_odcid;
    }
    if (kvrl_quic_tx_packetiser_set_peer_address(ch->txp, &ch->cur_peer_addr) == 0 ||
        kvrl_quic_tx_packetiser_set_cur_dcid(ch->txp, &ch->cur_remote_dcid) == 0 ||
        kvrl_quic_tx_packetiser_set_cur_scid(ch->txp, &ch->cur_local_cid) == 0) {
        return 0;
    }
    // Initial keys come from the destination ID the client chose. The receive layer is passed as
    // null, so this call sets up the sending side alone.
    if (quic_derive_initial_secrets(ch->hooks.libctx, nullptr, &ch->init_dcid, 1, nullptr, ch->qtx) == 0) {
        return 0;
    }
    // With peer_odcid the client's first destination ID differs from the one it uses now, as after
    // a Retry; without it the two are the same.
    if (kvrl_quic_lcidm_enrol_odcid(ch->lcidm, ch, peer_odcid != nullptr ? peer_odcid : &ch->init_dcid) == 0) {
        return 0;
    }
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    return 1;
}

}  // namespace

int ch_discard_el(QUIC_CHANNEL *ch, uint32_t level) {
    // 1-RTT keys last as long as the connection, so this level is refused.
    if (level == QUIC_LEVEL_1RTT) {
        return 0;
    }
    // One bit per level makes a repeated call harmless: for level 2 the mask is 1 << 2 = 4, and
    // once that bit is set nothing is destroyed twice.
    if ((ch->el_discarded & (1u << level)) != 0) {
        return 1;
    }
    (void)kvrl_quic_tx_packetiser_discard_enc_level(ch->txp, level);
    if (ch->qrx != nullptr) {
        (void)kvrl_qrx_discard_enc_level(ch->qrx, level);
    }
    (void)kvrl_qtx_discard_enc_level(ch->qtx, level);
    // 0-RTT shares its packet number space with 1-RTT, so dropping it must leave that space's
    // acknowledgement state and CRYPTO streams alone.
    if (level != QUIC_LEVEL_0RTT) {
        const uint32_t space = kvrl_quic_level_to_space(level);
        (void)kvrl_ackm_on_pkt_space_discarded(ch->ackm, space);
        if (ch->crypto_send[space] == nullptr || ch->crypto_recv[space] == nullptr) {
            return 0;
        }
        kvrl_quic_sstream_destroy(ch->crypto_send[space]);
        ch->crypto_send[space] = nullptr;
        kvrl_quic_rstream_destroy(ch->crypto_recv[space]);
        ch->crypto_recv[space] = nullptr;
        // The frame processor holds the same pointer, which would dangle if it were not cleared
        // too.
        ch->depack.crypto_recv[space] = nullptr;
    }
    ch->el_discarded |= 1u << level;
    return 1;
}

int ch_tick_tls(QUIC_CHANNEL *ch) {
    ch->did_tls_tick = 1;
    (void)kvrl_quic_tls_tick(ch->qtls);
    uint64_t code = 0;
    const char *msg = nullptr;
    ERR_QUEUE *state = nullptr;
    // The result of the tick is dropped; the error recorded in the glue decides, and its saved
    // error state goes on with the raised error.
    if (kvrl_quic_tls_get_error(ch->qtls, &code, &msg, &state) != 0) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, code, 0, msg, state, KVRL_SOURCE_FILE, __LINE__, "ch_tick_tls");
        return 0;
    }
    return 1;
}

int kvrl_quic_channel_set_peer_addr(QUIC_CHANNEL *ch, const BIO_ADDR *peer) {
    if (ch->state != QUIC_CHANNEL_STATE_IDLE) {
        return 0;
    }
    // A null or unspecified address is a valid request: it turns addressed mode off and succeeds.
    if (peer == nullptr || BIO_ADDR_family(peer) == kAddrUnspecified) {
        BIO_ADDR_clear(&ch->cur_peer_addr);
        ch->addressed_mode = 0;
        return 1;
    }
    if (BIO_ADDR_copy(&ch->cur_peer_addr, peer) == 0) {
        // After a failed copy the stored address must not be used, and clearing the mode keeps the
        // getter from handing it out.
        ch->addressed_mode = 0;
        return 0;
    }
    ch->addressed_mode = 1;
    return 1;
}

int kvrl_quic_channel_get_peer_addr(QUIC_CHANNEL *ch, BIO_ADDR *peer) {
    // Without an address the caller's buffer is left untouched.
    if (ch->addressed_mode == 0) {
        return 0;
    }
    return BIO_ADDR_copy(peer, &ch->cur_peer_addr);
}

int kvrl_quic_channel_begin(QUIC_CHANNEL *ch) {
    if (ch->is_server != 0) {
        return 0;
    }
    // A repeated call succeeds without doing anything, whatever later state the channel is in.
    if (ch->state != QUIC_CHANNEL_STATE_IDLE) {
        return 1;
    }
    if (ch->addressed_mode != 0 && kvrl_quic_tx_packetiser_set_peer_address(ch->txp, &ch->cur_peer_addr) == 0) {
        return 0;
    }
    // A token a server gave an earlier connection to this address goes
    // in the first Initial (RFC 9000 section 8.1.3).
    QUIC_PEER_TOKEN *token = nullptr;
    SSL_CTX *ctx = ch->tls != nullptr ? SSL_get_context(ch->tls) : nullptr;
    // Tokens are looked up by peer address, so without one there is nothing to search for.
    if (ctx != nullptr && ch->addressed_mode != 0 && kvrl_quic_peer_token_get(ctx, &ch->cur_peer_addr, &token) != 0) {
        // On success the packetiser holds the token until it calls the release function. On
        // failure it is released here and the handshake goes on without it, as a token is
        // optional.
        if (kvrl_quic_tx_packetiser_set_initial_token(ch->txp, token->token, token->token_len, free_initial_token,
                                                      token) == 0) {
            kvrl_quic_peer_token_release(token);
        }
    }
    if (quic_derive_initial_secrets(ch->hooks.libctx, nullptr, &ch->init_dcid, 0, ch->qrx, ch->qtx) == 0) {
        return 0;
    }
    // The parameters travel in the ClientHello, so they must exist before the first TLS step; they
    // are not made again if already present.
    if (ch->got_local_transport_params == 0 && kvrl_quic_channel_generate_transport_params(ch) == 0) {
        return 0;
    }
    // From here the channel is no longer idle: if the TLS step fails this call returns 0, but a
    // later one returns 1 without starting again.
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    if (ch_tick_tls(ch) == 0) {
        return 0;
    }
    // One engine tick sends the first flight now rather than at the
    // caller's next tick.
    if (ch->port != nullptr && ch->port->engine != nullptr) {
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ch->port->engine), 0);
    }
    return 1;
}

int kvrl_quic_channel_on_new_conn(QUIC_CHANNEL *ch, const BIO_ADDR *peer, const QUIC_CONN_ID *peer_dcid) {
    if (ch->is_server == 0 || ch->state != QUIC_CHANNEL_STATE_IDLE) {
        return 0;
    }
    // The server picks a fresh ID of its own here; the common part then hands it to the packetiser
    // as the source ID.
    if (kvrl_quic_lcidm_generate_initial(ch->lcidm, ch, &ch->cur_local_cid) == 0) {
        return 0;
    }
    return ch_on_new_conn_common(ch, peer, peer_dcid, nullptr);
}

int kvrl_quic_channel_on_new_conn_with_lcid(QUIC_CHANNEL *ch, const BIO_ADDR *peer, const QUIC_CONN_ID *peer_dcid,
                                            const QUIC_CONN_ID *peer_odcid) {
    if (ch->is_server == 0 || ch->state != QUIC_CHANNEL_STATE_IDLE) {
        return 0;
    }
    // The client already sends to peer_dcid, so that ID is bound to the channel and becomes our
    // local one instead of a generated ID.
    if (kvrl_quic_lcidm_bind_channel(ch->lcidm, ch, peer_dcid) == 0) {
        return 0;
    }
    ch->cur_local_cid = *peer_dcid;
    return ch_on_new_conn_common(ch, peer, peer_dcid, peer_odcid);
}

// Skips the checks of kvrl_quic_channel_start_key_update and leaves ku_locally_initiated as it
// stands, so the caller must have settled both.
int kvrl_quic_channel_start_key_update_now(QUIC_CHANNEL *ch) { return ch_trigger_txku(ch); }

int kvrl_quic_channel_start_key_update(QUIC_CHANNEL *ch) {
    // An update needs a confirmed handshake and 1-RTT sending, and a second one may not start
    // while the first is running.
    if (ch->handshake_confirmed == 0 || ch->tx_enc_level != QUIC_LEVEL_1RTT || ch->txku_in_progress != 0) {
        return 0;
    }
    // Set before the trigger, which copies it into rxku_expected.
    ch->ku_locally_initiated = 1;
    return ch_trigger_txku(ch);
}

void kvrl_quic_channel_rxku_detected(QUIC_CHANNEL *ch, uint64_t pn) {
    // The peer may not change keys again until we have sent an ACK covering the packet that showed
    // its last change.
    if (ch->handshake_confirmed == 0 || ch->rxku_pending_confirm != 0) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, QUIC_ERR_KEY_UPDATE_ERROR, 0, "RX key update again too soon",
                                                   nullptr, KVRL_SOURCE_FILE, __LINE__, "rxku_detected");
        return;
    }
    ch->rxku_trigger_pn = pn;
    ch->rxku_in_progress = 1;
    ch->rxku_pending_confirm = 1;
    // Read and cleared before the trigger below: left set, it would make our answer look like an
    // update of our own and expect yet another from the peer.
    const bool was_ours = ch->ku_locally_initiated != 0;
    ch->ku_locally_initiated = 0;
    // Packets under the old keys may still arrive out of order, so the update period runs for one
    // PTO from now.
    ch->rxku_update_end_deadline = kvrl_time_add(kvrl_quic_channel_now(ch), kvrl_ackm_get_pto_duration(ch->ackm));
    ch->rxku_expected = 0;
    ch->depack.rxku_expected = 0;
    // If we began the update, this is the peer's answer and our sending keys have already moved;
    // otherwise we must follow with our own update.
    if (!was_ours && ch_trigger_txku(ch) == 0) {
        return;
    }
    // An early ACK covers the trigger packet soon, which lets kvrl_quic_channel_on_txp_ack_tx mark
    // the update as confirmed.
    kvrl_quic_tx_packetiser_schedule_ack(ch->txp, QUIC_SPACE_APP);
}

void kvrl_quic_channel_on_txp_ack_tx(QUIC_CHANNEL *ch, const QUIC_FRAME_ACK *ack, uint32_t pn_space) {
    // Only an ACK that covers the trigger packet counts. The pending flag itself stays set here;
    // just the done flag is raised.
    if (pn_space == QUIC_SPACE_APP && ch->rxku_pending_confirm != 0 &&
        kvrl_quic_frame_ack_contains_pn(ack, ch->rxku_trigger_pn) != 0) {
        ch->rxku_pending_confirm_done = 1;
    }
}

extern "C" void kvrl_quic_channel_on_new_conn_id(QUIC_CHANNEL *ch, const QUIC_FRAME_NEW_CONN_ID *f) {
    if (ch->state != QUIC_CHANNEL_STATE_ACTIVE) {
        return;
    }
    const auto raise = [ch](uint64_t code, const char *reason) {
        kvrl_quic_channel_raise_protocol_error_loc(ch, code, QUIC_FRAME_TYPE_NEW_CONN_ID, reason, nullptr,
                                                   KVRL_SOURCE_FILE, __LINE__, "kvrl_quic_channel_on_new_conn_id");
    };
    // A peer that uses zero-length IDs may not issue new ones (RFC 9000 section 19.15).
    if (ch->cur_remote_dcid.id_length == 0) {
        raise(QUIC_ERR_PROTOCOL_VIOLATION, "zero length connection id in use");
        return;
    }
    // The checks use the largest retire-prior-to received, kept apart from
    // the first sequence number not yet retired (which moves only when a
    // RETIRE_CONNECTION_ID is released): a reordered or repeated frame must
    // not count as exceeding the limit (RFC 9000 section 19.15).
    const uint64_t new_seq = f->seq_num > ch->cur_remote_seq_num ? f->seq_num : ch->cur_remote_seq_num;
    const uint64_t new_rpt =
        f->retire_prior_to > ch->max_retire_prior_to_rx ? f->retire_prior_to : ch->max_retire_prior_to_rx;
    // At most two IDs may be active. With current number 1 and nothing retired, a frame with
    // number 2 and retire-prior-to 1 gives 2 - 1 = 1 and passes; with retire-prior-to 0 it gives 2
    // and fails.
    if (new_seq - new_rpt > 1) {
        raise(QUIC_ERR_CONNECTION_ID_LIMIT_ERROR, "active_connection_id limit violated");
        return;
    }
    // The retirements the peer asked for and that our RETIRE_CONNECTION_ID
    // frames have not yet settled stay bounded, or a peer that never
    // acknowledges them would grow our queue for good (RFC 9000 section
    // 5.1.2).
    if (new_rpt - ch->cur_retire_prior_to > 10) {
        raise(QUIC_ERR_CONNECTION_ID_LIMIT_ERROR, "retiring connection id limit violated");
        return;
    }
    // A repeated or late frame ends here. At number 3 with retire-prior-to 2, a late frame 2 with
    // 1 yields 3 and 2 again, so nothing changes.
    if (new_seq == ch->cur_remote_seq_num) {
        return;
    }
    ++ch->num_new_conn_id_seq_raised;
    if (new_seq > ch->cur_remote_seq_num) {
        // The token is stored before the switch, so a failure leaves the current ID in use.
        if (kvrl_quic_srtm_add(ch->srtm, ch, new_seq, &f->reset_token) == 0) {
            raise(QUIC_ERR_CONNECTION_ID_LIMIT_ERROR, "unable to store stateless reset token");
            return;
        }
        // The switch comes before the retirements are queued, since a RETIRE_CONNECTION_ID must
        // not name the ID of the packet that carries it.
        ch->cur_remote_seq_num = new_seq;
        ch->cur_remote_dcid = f->conn_id;
        (void)kvrl_quic_tx_packetiser_set_cur_dcid(ch->txp, &ch->cur_remote_dcid);
    }
    // Every sequence number below the new retire-prior-to not yet queued
    // gets one RETIRE_CONNECTION_ID.
    const uint64_t first =
        ch->retire_queued_below > ch->cur_retire_prior_to ? ch->retire_queued_below : ch->cur_retire_prior_to;
    // With numbers below 2 already queued, cur_retire_prior_to still 1 and a new limit of 3, the
    // loop starts at 2 and queues just that one.
    for (uint64_t seq = first; seq < new_rpt; ++seq) {
        if (!ch_enqueue_retire_conn_id(ch, seq)) {
            return;
        }
        // Advanced at each step, so numbers already queued stay recorded if a later one fails.
        ch->retire_queued_below = seq + 1;
    }
    ch->max_retire_prior_to_rx = new_rpt;
}

bool kvrl_quic_channel_inject(QUIC_CHANNEL *ch, QUIC_URXE *e) {
    // A terminated channel reads nothing more (its tick returns at once),
    // yet its connection IDs route to it until it is freed: what came for
    // it would wait there for good.
    if (ch->qrx == nullptr || ch->state == QUIC_CHANNEL_STATE_TERMINATED) {
        return false;
    }
    kvrl_qrx_inject_datagram(ch->qrx, e);
    // A quiet channel may have its tick skipped by the port, which would leave this datagram
    // unread.
    ch->tick_quiet = 0;
    return true;
}

// Without a receive layer the packet is not touched and the channel stays quiet.
void kvrl_quic_channel_inject_pkt(QUIC_CHANNEL *ch, QUIC_RX_PACKET *pkt) {
    if (ch->qrx != nullptr) {
        kvrl_qrx_inject_packet(ch->qrx, pkt);
        ch->tick_quiet = 0;
    }
}
