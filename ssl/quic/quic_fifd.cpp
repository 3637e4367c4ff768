// The frame-in-flight dispatcher.
#include "quic_fifd.h"

namespace {

// Gives each committed packet callbacks for being acknowledged, lost or discarded. Commit stores
// the dispatcher in the packet and the packet as the callback argument, so a callback finds both
// from one pointer. Chunks name their stream by id, and the send stream is looked up when a
// callback runs, since it may be gone by then. Queued control frames hang on the packet's
// retx_head list and are handed back to the queue before the packet returns to its pool. The
// constant below is the id of crypto chunks, which the callbacks exclude from FIN, stop and reset
// handling.
constexpr uint64_t kNoStream = QUIC_TXPIM_CRYPTO_STREAM;

void release_cfq_items(QUIC_FIFD *fifd, QUIC_TXPIM_PKT *pkt) {
    QUIC_CFQ_ITEM *x = pkt->retx_head;
    while (x != nullptr) {
        // The link is read before the release, because the item belongs to the queue afterwards.
        QUIC_CFQ_ITEM *n = x->pkt_next;
        kvrl_quic_cfq_release(fifd->cfq, x);
        x = n;
    }
    pkt->retx_head = nullptr;
}

void on_acked(void *arg) {
    auto *pkt = static_cast<QUIC_TXPIM_PKT *>(arg);
    QUIC_FIFD *fifd = pkt->fifd;
    const uint32_t space = pkt->ackm_pkt.pkt_space;
    const QUIC_TXPIM_CHUNK *ch = kvrl_quic_txpim_pkt_get_chunks(pkt);
    const size_t n = kvrl_quic_txpim_pkt_get_num_chunks(pkt);
    for (size_t i = 0; i < n; ++i) {
        const QUIC_TXPIM_CHUNK &c = ch[i];
        // The packet number space goes along with the id, because crypto chunks share one id
        // whatever their space.
        QUIC_SSTREAM *s = fifd->get_sstream_by_id(c.stream_id, space, fifd->get_sstream_by_id_arg);
        if (s != nullptr) {
            // Chunk ranges are inclusive, so an end below the start means that the chunk has no
            // bytes, as when a frame carries just a FIN.
            if (c.end >= c.start) {
                kvrl_quic_sstream_mark_acked(s, c.start, c.end);
            }
            if (c.stream_id != kNoStream && c.has_fin) {
                kvrl_quic_sstream_mark_fin_acked(s);
            }
        }
        // Does not depend on s: a receive-only stream has no send part, yet its STOP_SENDING still
        // has to be confirmed.
        if (c.stream_id != kNoStream && fifd->confirm_frame != nullptr) {
            if (c.has_stop_sending) {
                fifd->confirm_frame(QUIC_FRAME_TYPE_STOP_SENDING, c.stream_id, pkt, fifd->confirm_frame_arg);
            }
            if (c.has_reset_stream) {
                fifd->confirm_frame(QUIC_FRAME_TYPE_RESET_STREAM, c.stream_id, pkt, fifd->confirm_frame_arg);
            }
        }
        // Comes after both marks, so the chunk that completes the stream is the one that reports
        // it.
        if (s != nullptr && kvrl_quic_sstream_all_acked(s) && fifd->sstream_updated != nullptr) {
            fifd->sstream_updated(c.stream_id, fifd->sstream_updated_arg);
        }
    }
    release_cfq_items(fifd, pkt);
    // Released last, since the chunk array and the frame list are reached through the packet.
    kvrl_quic_txpim_pkt_release(fifd->txpim, pkt);
}

// Turns a loss into new work: bytes and FIN go back to their stream, queued frames go back to the
// queue, and frames built from current state are requested through regen_frame. That callback is
// given the packet, so the requests must all come before the release at the end.
void on_lost(void *arg) {
    auto *pkt = static_cast<QUIC_TXPIM_PKT *>(arg);
    QUIC_FIFD *fifd = pkt->fifd;
    const uint32_t space = pkt->ackm_pkt.pkt_space;
    const QUIC_TXPIM_CHUNK *ch = kvrl_quic_txpim_pkt_get_chunks(pkt);
    const size_t n = kvrl_quic_txpim_pkt_get_num_chunks(pkt);
    for (size_t i = 0; i < n; ++i) {
        const QUIC_TXPIM_CHUNK &c = ch[i];
        QUIC_SSTREAM *s = fifd->get_sstream_by_id(c.stream_id, space, fifd->get_sstream_by_id_arg);
        if (s == nullptr) {
            // A stream without a send part may still need its control
            // frames: a receive-only stream its STOP_SENDING, a reset one
            // (the reset gives up the send part) its RESET_STREAM, and one
            // still receiving the credit this packet granted.  Left out,
            // the peer never learns of the stop or the reset, or its
            // sender stalls at the old limit.
            if (c.stream_id != kNoStream) {
                if (c.has_stop_sending) {
                    fifd->regen_frame(QUIC_FRAME_TYPE_STOP_SENDING, c.stream_id, pkt, fifd->regen_frame_arg);
                }
                if (c.has_reset_stream) {
                    fifd->regen_frame(QUIC_FRAME_TYPE_RESET_STREAM, c.stream_id, pkt, fifd->regen_frame_arg);
                }
                fifd->regen_frame(QUIC_FRAME_TYPE_MAX_STREAM_DATA, c.stream_id, pkt, fifd->regen_frame_arg);
            }
            continue;
        }
        bool changed = false;
        if (c.end >= c.start) {
            kvrl_quic_sstream_mark_lost(s, c.start, c.end);
            changed = true;
        }
        const bool real = c.stream_id != kNoStream;
        if (real && c.has_fin) {
            kvrl_quic_sstream_mark_fin_lost(s);
            changed = true;
        }
        if (real && c.has_stop_sending) {
            fifd->regen_frame(QUIC_FRAME_TYPE_STOP_SENDING, c.stream_id, pkt, fifd->regen_frame_arg);
        }
        if (real && c.has_reset_stream) {
            fifd->regen_frame(QUIC_FRAME_TYPE_RESET_STREAM, c.stream_id, pkt, fifd->regen_frame_arg);
        }
        // Requested for each lost chunk that has a send stream, without testing whether the packet
        // granted credit. The crypto id can arrive here too, so regen_frame has to cope with it.
        fifd->regen_frame(QUIC_FRAME_TYPE_MAX_STREAM_DATA, c.stream_id, pkt, fifd->regen_frame_arg);
        // The owner is told when lost bytes or a lost FIN give the stream something to send again;
        // regenerated control frames alone do not count.
        if (real && changed && fifd->sstream_updated != nullptr) {
            fifd->sstream_updated(c.stream_id, fifd->sstream_updated_arg);
        }
    }
    QUIC_CFQ_ITEM *x = pkt->retx_head;
    while (x != nullptr) {
        QUIC_CFQ_ITEM *next = x->pkt_next;
        // The item goes back to the queue as lost rather than being released, so the queue still
        // holds the frame.
        kvrl_quic_cfq_mark_lost(fifd->cfq, x, QUIC_CFQ_PRIO_KEEP);
        x = next;
    }
    pkt->retx_head = nullptr;
    struct Regen {
        bool had;
        uint64_t type;
    };
    // These frames belong to the connection, so they are requested with the crypto id in place of
    // a stream. A lost packet that had MAX_DATA and an ACK leads to two requests.
    const Regen regen[] = {
        {pkt->had_handshake_done_frame != 0, QUIC_FRAME_TYPE_HANDSHAKE_DONE},
        {pkt->had_max_data_frame != 0, QUIC_FRAME_TYPE_MAX_DATA},
        {pkt->had_max_streams_bidi_frame != 0, QUIC_FRAME_TYPE_MAX_STREAMS_BIDI},
        {pkt->had_max_streams_uni_frame != 0, QUIC_FRAME_TYPE_MAX_STREAMS_UNI},
        {pkt->had_ack_frame != 0, QUIC_FRAME_TYPE_ACK_WITH_ECN},
    };
    for (const Regen &r : regen) {
        if (r.had) {
            fifd->regen_frame(r.type, kNoStream, pkt, fifd->regen_frame_arg);
        }
    }
    kvrl_quic_txpim_pkt_release(fifd->txpim, pkt);
}

// Neither delivery nor loss is reported here: the streams are not told and nothing is sent again,
// but the frames and the packet still go back to their owners.
void on_discarded(void *arg) {
    auto *pkt = static_cast<QUIC_TXPIM_PKT *>(arg);
    QUIC_FIFD *fifd = pkt->fifd;
    release_cfq_items(fifd, pkt);
    kvrl_quic_txpim_pkt_release(fifd->txpim, pkt);
}

}  // namespace

int kvrl_quic_fifd_setup(QUIC_FIFD *fifd, QUIC_CFQ *cfq, KVRL_ACKM *ackm, QUIC_TXPIM *txpim,
                         QUIC_FIFD_GET_SSTREAM_FN get_sstream_by_id, void *get_sstream_by_id_arg,
                         QUIC_FIFD_FRAME_FN regen_frame, void *regen_frame_arg, QUIC_FIFD_FRAME_FN confirm_frame,
                         void *confirm_frame_arg, QUIC_FIFD_SSTREAM_UPDATED_FN sstream_updated,
                         void *sstream_updated_arg) {
    // regen_frame is called without a null test in on_lost, so it is required here. confirm_frame
    // and sstream_updated are tested before use and may be null.
    if (cfq == nullptr || ackm == nullptr || txpim == nullptr || get_sstream_by_id == nullptr ||
        regen_frame == nullptr) {
        return 0;
    }
    *fifd = QUIC_FIFD{cfq,
                      ackm,
                      txpim,
                      get_sstream_by_id,
                      get_sstream_by_id_arg,
                      regen_frame,
                      regen_frame_arg,
                      confirm_frame,
                      confirm_frame_arg,
                      sstream_updated,
                      sstream_updated_arg};
    return 1;
}

void kvrl_quic_fifd_cleanup(QUIC_FIFD *) {}

int kvrl_quic_fifd_pkt_commit(QUIC_FIFD *fifd, QUIC_TXPIM_PKT *pkt) {
    KVRL_ACKM_TX_PKT &a = pkt->ackm_pkt;
    a.on_lost = on_lost;
    a.on_acked = on_acked;
    a.on_discarded = on_discarded;
    a.cb_arg = pkt;
    // The record comes from a pool, so links from an earlier use are cleared before the ACK
    // manager receives it.
    a.next = a.prev = a.acked_next = a.lost_next = nullptr;
    pkt->fifd = fifd;
    for (QUIC_CFQ_ITEM *x = pkt->retx_head; x != nullptr; x = x->pkt_next) {
        kvrl_quic_cfq_mark_tx(fifd->cfq, x);
    }
    const QUIC_TXPIM_CHUNK *ch = kvrl_quic_txpim_pkt_get_chunks(pkt);
    const size_t n = kvrl_quic_txpim_pkt_get_num_chunks(pkt);
    for (size_t i = 0; i < n; ++i) {
        const QUIC_TXPIM_CHUNK &c = ch[i];
        QUIC_SSTREAM *s = fifd->get_sstream_by_id(c.stream_id, a.pkt_space, fifd->get_sstream_by_id_arg);
        if (s == nullptr) {
            continue;
        }
        if (c.end >= c.start && !kvrl_quic_sstream_mark_sent(s, c.start, c.end)) {
            return 0;
        }
        // The end is inclusive, so the final size is one more: bytes 100 to 149 with a FIN give
        // 150, and so does an empty chunk with start 150 and end 149.
        if (c.has_fin && !kvrl_quic_sstream_mark_fin_sent(s, c.end + 1)) {
            return 0;
        }
    }
    // The hand-over comes after all marks succeeded, so the callbacks find streams that already
    // count these bytes as sent.
    return kvrl_ackm_on_tx_packet(fifd->ackm, &a);
}

void kvrl_quic_fifd_pkt_discard_unreliable(QUIC_FIFD *fifd, QUIC_TXPIM_PKT *pkt) {
    QUIC_CFQ_ITEM *x = pkt->retx_head;
    while (x != nullptr) {
        QUIC_CFQ_ITEM *next = x->pkt_next;
        // Unlinks the item before releasing it. If it stayed on the list, a later callback would
        // hand the same item to the queue a second time.
        if (kvrl_quic_cfq_item_is_unreliable(x)) {
            if (x->pkt_prev != nullptr) {
                x->pkt_prev->pkt_next = x->pkt_next;
            } else {
                pkt->retx_head = x->pkt_next;
            }
            if (x->pkt_next != nullptr) {
                x->pkt_next->pkt_prev = x->pkt_prev;
            }
            x->pkt_prev = x->pkt_next = nullptr;
            kvrl_quic_cfq_release_if_unreliable(fifd->cfq, x);
        }
        x = next;
    }
}
