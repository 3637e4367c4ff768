// The ACK manager (RFC 9002 sections 5 to 7 and appendix A; RFC 9000
// section 13.2 for acknowledgement generation).
#include "quic_ackm.h"

#include "internal/mem.h"

namespace {

// Keeps, per packet number space, a history of sent packets and a set of received numbers. A
// tracked packet sits in a hash map for lookup and in a list of ascending numbers, and leaves both
// when it is acknowledged, declared lost or dropped with its space, which its callback then
// reports. An ACK frame updates the RTT first, then looks for losses, then reports the
// acknowledged packets. Such changes end in rearm(), which derives the single deadline for both
// loss and probe timeouts. The receiving half decides when an ACK is due and builds the frame.
constexpr uint64_t kNoPn = ~uint64_t(0);
constexpr uint64_t kPacketThreshold = 3;         // RFC 9002 section 6.1.1
constexpr uint64_t kGranularity = KVRL_TIME_MS;  // RFC 9002 section 6.1.2
constexpr uint32_t kMaxPtoBackoff = 16;          // the factor stays at 2^16
constexpr uint32_t kPktsBeforeAck = 2;           // RFC 9000 section 13.2.2
constexpr KVRL_TIME_VALUE kDefaultMaxAckDelay = 25 * KVRL_TIME_MS;

// Only the low 32 bits are hashed. Numbers 2^32 apart collide, and tx_cmp tells them apart by
// comparing the full value.
uint32_t tx_hash(const void *item) { return uint32_t(static_cast<const KVRL_ACKM_TX_PKT *>(item)->pkt_num); }

int tx_cmp(const void *a, const void *b) {
    const uint64_t x = static_cast<const KVRL_ACKM_TX_PKT *>(a)->pkt_num;
    const uint64_t y = static_cast<const KVRL_ACKM_TX_PKT *>(b)->pkt_num;
    return x < y ? -1 : x > y ? 1 : 0;
}

KVRL_TIME_VALUE now_of(const KVRL_ACKM *a) { return a->now(a->now_arg); }

KVRL_ACKM_TX_PKT *tx_find(KVRL_ACKM *a, uint32_t space, uint64_t pn) {
    // A key on the stack is enough, as tx_hash and tx_cmp read nothing but pkt_num.
    KVRL_ACKM_TX_PKT key{};
    key.pkt_num = pn;
    return static_cast<KVRL_ACKM_TX_PKT *>(KOVREL_lhash_find(a->tx[space].map, &key));
}

void tx_remove(KVRL_ACKM *a, uint32_t space, KVRL_ACKM_TX_PKT *p) {
    KVRL_ACKM::TxHistory &h = a->tx[space];
    KOVREL_lhash_remove(h.map, p);
    if (p->prev != nullptr) {
        p->prev->next = p->next;
    } else {
        h.head = p->next;
    }
    if (p->next != nullptr) {
        p->next->prev = p->prev;
    } else {
        h.tail = p->prev;
    }
    // Cleared links mark the packet as being on no list; kvrl_ackm_on_tx_packet refuses one whose
    // links are set.
    p->next = p->prev = nullptr;
    --h.count;
}

// Calls into the congestion controller; a manager may run without one.
void cc_sent(KVRL_ACKM *a, uint64_t n) {
    if (a->cc_method != nullptr) {
        a->cc_method->on_data_sent(a->cc_data, n);
    }
}
void cc_acked(KVRL_ACKM *a, const KVRL_ACKM_TX_PKT *p) {
    if (a->cc_method != nullptr) {
        const KVRL_CC_ACK_INFO info{p->time, p->num_bytes};
        a->cc_method->on_data_acked(a->cc_data, &info);
    }
}
void cc_lost(KVRL_ACKM *a, const KVRL_ACKM_TX_PKT *p) {
    if (a->cc_method != nullptr) {
        const KVRL_CC_LOSS_INFO info{p->time, p->num_bytes};
        a->cc_method->on_data_lost(a->cc_data, &info);
    }
}
void cc_lost_finished(KVRL_ACKM *a) {
    if (a->cc_method != nullptr) {
        a->cc_method->on_data_lost_finished(a->cc_data, 0);
    }
}
void cc_invalidated(KVRL_ACKM *a, uint64_t n) {
    if (a->cc_method != nullptr) {
        a->cc_method->on_data_invalidated(a->cc_data, n);
    }
}
void cc_ecn(KVRL_ACKM *a, KVRL_TIME_VALUE t) {
    if (a->cc_method != nullptr) {
        const KVRL_CC_ECN_INFO info{t};
        a->cc_method->on_ecn(a->cc_data, &info);
    }
}

// Must run once for each in-flight packet that leaves the history, before its callback. The
// ACK-eliciting total is a part of the overall one, so both shrink by the same size.
void take_out_of_flight(KVRL_ACKM *a, const KVRL_ACKM_TX_PKT *p) {
    a->bytes_in_flight -= p->num_bytes;
    if (p->is_ack_eliciting) {
        a->ack_eliciting_bytes_in_flight[p->pkt_space] -= p->num_bytes;
    }
}

uint64_t ack_eliciting_in_flight(const KVRL_ACKM *a) {
    return a->ack_eliciting_bytes_in_flight[QUIC_SPACE_INITIAL] +
           a->ack_eliciting_bytes_in_flight[QUIC_SPACE_HANDSHAKE] + a->ack_eliciting_bytes_in_flight[QUIC_SPACE_APP];
}

// The earliest loss time and its space, as RFC 9002's GetLossTimeAndSpace
// takes it: a later space replaces the time held when that is 0 or when
// its own is smaller, so a space without a pending loss (0) replaces a
// pending one before it.
KVRL_TIME_VALUE earliest_loss_time(const KVRL_ACKM *a, uint32_t *space) {
    KVRL_TIME_VALUE t = a->loss_time[QUIC_SPACE_INITIAL];
    uint32_t s = QUIC_SPACE_INITIAL;
    for (uint32_t i = QUIC_SPACE_HANDSHAKE; i <= QUIC_SPACE_APP; ++i) {
        const KVRL_TIME_VALUE l = a->loss_time[i];
        if (t == 0 || l < t) {
            t = l;
            s = i;
        }
    }
    if (space != nullptr) {
        *space = s;
    }
    return t;
}

KVRL_TIME_VALUE pto_base(const KVRL_ACKM *a) {
    // The variance term never falls below the timer granularity, so a perfectly steady RTT still
    // leaves some margin.
    return kvrl_time_add(a->statm->smoothed_rtt, kvrl_time_max(kvrl_time_mul(a->statm->rtt_variance, 4), kGranularity));
}

// RFC 9002 appendix A.8, GetPtoTimeAndSpace.
KVRL_TIME_VALUE pto_time_and_space(const KVRL_ACKM *a, uint32_t *space) {
    // The factor doubles with each timeout in a row: a count of 2 gives 4. Clamping the exponent
    // at 16 also keeps the shift within the type.
    const uint64_t backoff = uint64_t(1) << (a->pto_count < kMaxPtoBackoff ? a->pto_count : kMaxPtoBackoff);
    KVRL_TIME_VALUE duration = kvrl_time_mul(pto_base(a), backoff);
    // With nothing to wait for, the time runs from now. The probe goes to the Initial space while
    // that still exists, otherwise to Handshake.
    if (ack_eliciting_in_flight(a) == 0) {
        *space = a->discarded[QUIC_SPACE_INITIAL] ? QUIC_SPACE_HANDSHAKE : QUIC_SPACE_INITIAL;
        return kvrl_time_add(now_of(a), duration);
    }
    KVRL_TIME_VALUE best = KVRL_TIME_INFINITE;
    uint32_t best_space = QUIC_SPACE_INITIAL;
    for (uint32_t i = QUIC_SPACE_INITIAL; i <= QUIC_SPACE_APP; ++i) {
        // A client with an unconfirmed handshake does not skip a space that has nothing in flight,
        // because it may have to keep the server able to send.
        if (a->ack_eliciting_bytes_in_flight[i] == 0 && (a->handshake_confirmed || a->is_server)) {
            continue;
        }
        if (i == QUIC_SPACE_APP) {
            // Application data gets no probe timeout until the handshake is confirmed.
            if (!a->handshake_confirmed) {
                break;
            }
            if (a->rx_max_ack_delay != KVRL_TIME_INFINITE) {
                // duration is changed in place, which works only because the application space is
                // the last one visited.
                duration = kvrl_time_add(duration, kvrl_time_mul(a->rx_max_ack_delay, backoff));
            }
        }
        if (a->time_of_last_ack_eliciting_pkt[i] != 0) {
            const KVRL_TIME_VALUE t = kvrl_time_add(a->time_of_last_ack_eliciting_pkt[i], duration);
            if (t < best) {
                best = t;
                best_space = i;
            }
        }
    }
    *space = best_space;
    return best;
}

void set_loss_detection_deadline(KVRL_ACKM *a, KVRL_TIME_VALUE deadline) {
    // The value is stored before the callback runs, so the callback can already read it through
    // the getter. A deadline of 0 means no timer.
    a->loss_detection_deadline = deadline;
    if (a->loss_detection_deadline_cb != nullptr) {
        a->loss_detection_deadline_cb(deadline, a->loss_detection_deadline_cb_arg);
    }
}

// RFC 9002 appendix A.8, SetLossDetectionTimer.
void rearm(KVRL_ACKM *a) {
    // A pending time-threshold loss takes precedence over the probe timeout, and
    // kvrl_ackm_on_timeout tests in the same order.
    const KVRL_TIME_VALUE loss = earliest_loss_time(a, nullptr);
    if (loss != 0) {
        set_loss_detection_deadline(a, loss);
        return;
    }
    // Without this address validation the timer stays armed even with nothing in flight, so that
    // the anti-deadlock probes can fire.
    if (ack_eliciting_in_flight(a) == 0 && a->peer_completed_addr_validation) {
        set_loss_detection_deadline(a, 0);
        return;
    }
    uint32_t space;
    set_loss_detection_deadline(a, pto_time_and_space(a, &space));
}

// RFC 9002 appendix A.10, DetectAndRemoveLostPackets: the lost chain,
// oldest first.
KVRL_ACKM_TX_PKT *detect_lost(KVRL_ACKM *a, uint32_t space) {
    // The loss time is rebuilt from the packets that survive this pass; a stale one would keep the
    // timer firing.
    a->loss_time[space] = 0;
    const uint64_t largest = a->largest_acked_pkt[space];
    if (largest == kNoPn) {
        return nullptr;
    }
    const KVRL_STATM *st = a->statm;
    // Nine eighths of the larger RTT: with 80 ms smoothed and 100 ms latest, the delay is 112.5
    // ms.
    KVRL_TIME_VALUE loss_delay = kvrl_time_mul(kvrl_time_max(st->smoothed_rtt, st->latest_rtt), 9) / 8;
    loss_delay = kvrl_time_max(loss_delay, kGranularity);
    const KVRL_TIME_VALUE lost_send_time = kvrl_time_sub(now_of(a), loss_delay);

    KVRL_ACKM_TX_PKT *lost = nullptr, **lost_tail = &lost;
    KVRL_ACKM_TX_PKT *p = a->tx[space].head;
    while (p != nullptr) {
        KVRL_ACKM_TX_PKT *next = p->next;
        if (p->pkt_num <= largest) {
            // Either age or reordering is enough. With 10 as the largest acknowledged, packet 7 is
            // lost at once (7 + 3 = 10), while 8 waits for its time.
            if (p->time <= lost_send_time || largest >= p->pkt_num + kPacketThreshold) {
                tx_remove(a, space, p);
                p->lost_next = nullptr;
                *lost_tail = p;
                lost_tail = &p->lost_next;
            } else {
                // Not lost yet, but it will be at this time unless acknowledged first. The
                // earliest such time in the space is kept.
                const KVRL_TIME_VALUE t = kvrl_time_add(p->time, loss_delay);
                if (a->loss_time[space] == 0 || t < a->loss_time[space]) {
                    a->loss_time[space] = t;
                }
            }
        }
        p = next;
    }
    return lost;
}

void report_lost(KVRL_ACKM *a, KVRL_ACKM_TX_PKT *chain, bool pseudo) {
    while (chain != nullptr) {
        // The link is read first and the packet is not touched after on_lost, so the callback may
        // free or reuse it.
        KVRL_ACKM_TX_PKT *next = chain->lost_next;
        if (chain->is_inflight) {
            take_out_of_flight(a, chain);
            // A pseudo loss takes the bytes out of flight without telling the controller of
            // congestion, so the window is not reduced.
            if (pseudo) {
                cc_invalidated(a, chain->num_bytes);
            } else {
                cc_lost(a, chain);
            }
        }
        chain->on_lost(chain->cb_arg);
        chain = next;
    }
    // Closes the batch after the last packet, so the controller reacts once to the whole chain and
    // not per packet.
    cc_lost_finished(a);
}

void set_ack_flush_deadline(KVRL_ACKM *a, uint32_t space, KVRL_TIME_VALUE deadline) {
    a->rx_ack_flush_deadline[space] = deadline;
    if (a->ack_deadline_cb != nullptr) {
        // The callback gets the effective deadline, which is 0 while an ACK is desired. Callers
        // must therefore update rx_ack_desired before they come here.
        a->ack_deadline_cb(kvrl_ackm_get_ack_deadline(a, space), space, a->ack_deadline_cb_arg);
    }
}

// Forgets received numbers 0 to `upto` of the space behind its watermark.
void forget_rx_upto(KVRL_ACKM *a, uint32_t space, uint64_t upto) {
    const UINT_RANGE r{0, upto};
    if (kvrl_uint_range_set_remove(&a->rx[space].set, &r)) {
        // The watermark moves only if the removal worked. Numbers below it then count as already
        // received, though the set no longer holds them.
        a->rx[space].watermark = upto + 1;
    }
}

bool space_ok(uint32_t space) { return space < QUIC_SPACE_COUNT; }

}  // namespace

KVRL_ACKM *kvrl_ackm_create(KVRL_ACKM_NOW_FN now, void *now_arg, KVRL_STATM *statm, const KVRL_CC_METHOD *cc_method,
                            KVRL_CC_DATA *cc_data, int is_server) {
    auto *a = static_cast<KVRL_ACKM *>(KVRL_ZALLOC(sizeof(KVRL_ACKM)));
    if (a == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
        a->tx[i].map = KOVREL_lhash_create(tx_hash, tx_cmp);
        if (a->tx[i].map == nullptr) {
            // Only the maps made so far exist; the range sets are initialised in a later loop, so
            // there is nothing else to undo.
            for (uint32_t j = 0; j < i; ++j) {
                KOVREL_lhash_release(a->tx[j].map);
            }
            KVRL_FREE(a);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
        kvrl_uint_range_set_init(&a->rx[i].set);
        a->rx_ack_flush_deadline[i] = KVRL_TIME_INFINITE;
        // Zero is a valid packet number, so "nothing acknowledged yet" needs its own marker in
        // place of the zeroed memory.
        a->largest_acked_pkt[i] = kNoPn;
    }
    a->now = now;
    a->now_arg = now_arg;
    a->statm = statm;
    a->cc_method = cc_method;
    a->cc_data = cc_data;
    a->is_server = is_server ? 1 : 0;
    a->rx_max_ack_delay = kDefaultMaxAckDelay;
    a->tx_max_ack_delay = kDefaultMaxAckDelay;
    return a;
}

void kvrl_ackm_free(KVRL_ACKM *ackm) {
    if (ackm == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
        // A discarded space has already given up its map and ranges. Packets still in the history
        // get no callback and stay with their owner.
        if (!ackm->discarded[i]) {
            KOVREL_lhash_release(ackm->tx[i].map);
            kvrl_uint_range_set_destroy(&ackm->rx[i].set);
        }
    }
    KVRL_FREE(ackm);
}

int kvrl_ackm_on_tx_packet(KVRL_ACKM *ackm, KVRL_ACKM_TX_PKT *pkt) {
    if (ackm == nullptr || pkt == nullptr) {
        return 0;
    }
    const uint32_t space = pkt->pkt_space;
    if (!space_ok(space) || ackm->discarded[space]) {
        return 0;
    }
    // A send time of 0 is refused because 0 stands for "none" in the stored times, and time may
    // not run behind the last ACK-eliciting packet of the space.
    if (pkt->time == 0 || pkt->time < ackm->time_of_last_ack_eliciting_pkt[space] || pkt->num_bytes == 0 ||
        (pkt->is_ack_eliciting && !pkt->is_inflight)) {
        return 0;
    }
    KVRL_ACKM::TxHistory &h = ackm->tx[space];
    if (pkt->pkt_num < h.watermark || tx_find(ackm, space, pkt->pkt_num) != nullptr || pkt->next != nullptr ||
        pkt->prev != nullptr) {
        return 0;
    }
    // Inserting into the map is the step that can fail, so it comes before the list and the
    // counters are touched.
    KOVREL_lhash_put(h.map, pkt);
    if (KOVREL_lhash_error(h.map)) {
        return 0;
    }
    pkt->prev = h.tail;
    if (h.tail != nullptr) {
        h.tail->next = pkt;
    } else {
        h.head = pkt;
    }
    h.tail = pkt;
    ++h.count;
    // Numbers may skip but not go back: after 5, packet 7 is accepted and 6 is then refused. This
    // keeps the list sorted, which the ACK walk relies on.
    h.watermark = pkt->pkt_num + 1;
    h.highest_sent = pkt->pkt_num;
    h.any_sent = 1;
    // Such a packet stays in the history for its callbacks but counts no bytes and arms no timer.
    if (!pkt->is_inflight) {
        return 1;
    }
    if (pkt->is_ack_eliciting) {
        ackm->time_of_last_ack_eliciting_pkt[space] = pkt->time;
        ackm->ack_eliciting_bytes_in_flight[space] += pkt->num_bytes;
    }
    ackm->bytes_in_flight += pkt->num_bytes;
    // The send time and byte totals must be updated by now, since rearm computes the probe timeout
    // from them.
    rearm(ackm);
    cc_sent(ackm, pkt->num_bytes);
    return 1;
}

// Ack-only packets get no history entry and no callbacks. Just the use of the number is noted, so
// that an ACK covering it is not rejected as acknowledging an unsent packet.
int kvrl_ackm_on_tx_ack_only_packet(KVRL_ACKM *ackm, const KVRL_ACKM_TX_PKT *pkt) {
    if (ackm == nullptr || pkt == nullptr || !space_ok(pkt->pkt_space) || pkt->is_inflight || pkt->is_ack_eliciting) {
        return 0;
    }
    KVRL_ACKM::TxHistory &h = ackm->tx[pkt->pkt_space];
    // Untracked numbers pass no watermark check: a lower one must not make
    // the ACK of a higher packet already sent look like one for an unsent.
    if (!h.any_sent || pkt->pkt_num > h.highest_sent) {
        h.highest_sent = pkt->pkt_num;
    }
    h.any_sent = 1;
    return 1;
}

int kvrl_ackm_on_rx_ack_frame(KVRL_ACKM *ackm, const QUIC_FRAME_ACK *ack, uint32_t space) {
    if (ackm == nullptr || ack == nullptr || !space_ok(space) || ack->range_count == 0) {
        return 0;
    }
    const uint64_t largest = ack->ranges[0].end_pn;
    // RFC 9000 section 13.1: acknowledging a packet never sent is a
    // protocol violation, and in a space that has sent nothing every
    // number is one.
    if (!ackm->tx[space].any_sent || largest > ackm->tx[space].highest_sent) {
        return 0;
    }
    // A discarded space still gets the check for unsent numbers above; a valid late ACK is
    // accepted and ignored.
    if (ackm->discarded[space]) {
        return 1;
    }
    // ACK frames can arrive out of order, so an older one must not lower the largest number.
    if (ackm->largest_acked_pkt[space] == kNoPn || largest > ackm->largest_acked_pkt[space]) {
        ackm->largest_acked_pkt[space] = largest;
    }
    bool must_rearm = false;
    // An ACK in the Handshake space shows that the peer could read our Handshake packets. The
    // timer rules depend on this flag, so the timer is recomputed even if no packet is newly
    // acknowledged.
    if (!ackm->peer_completed_addr_validation && space == QUIC_SPACE_HANDSHAKE) {
        ackm->peer_completed_addr_validation = 1;
        must_rearm = true;
    }

    // Walk the history and the ranges downwards together.
    KVRL_ACKM_TX_PKT *p = tx_find(ackm, space, largest);
    // The largest number may already have left the history or was never tracked, so the walk
    // starts from the newest packet instead.
    if (p == nullptr) {
        p = ackm->tx[space].tail;
    }
    KVRL_ACKM_TX_PKT *acked = nullptr, **acked_tail = &acked;
    size_t ri = 0;
    // Ranges must come highest first. With packets 1 to 6 and ranges 5-6 and 2-3, the walk takes 6
    // and 5, steps over 4, takes 3 and 2, and ends at 1 with the ranges used up.
    while (p != nullptr && ri < ack->range_count) {
        if (p->pkt_num > ack->ranges[ri].end_pn) {
            p = p->prev;
        } else if (p->pkt_num < ack->ranges[ri].start_pn) {
            ++ri;
        } else {
            // Saved first because tx_remove clears the links.
            KVRL_ACKM_TX_PKT *older = p->prev;
            tx_remove(ackm, space, p);
            p->acked_next = nullptr;
            *acked_tail = p;
            acked_tail = &p->acked_next;
            p = older;
        }
    }
    if (acked == nullptr) {
        if (must_rearm) {
            rearm(ackm);
        }
        return 1;
    }

    // The chain runs from high to low, so its head shows whether the largest number is newly
    // acknowledged. An RTT sample needs that and at least one ACK-eliciting packet in the chain.
    if (acked->pkt_num == largest) {
        bool any_eliciting = false;
        for (const KVRL_ACKM_TX_PKT *q = acked; q != nullptr; q = q->acked_next) {
            any_eliciting = any_eliciting || q->is_ack_eliciting;
        }
        if (any_eliciting) {
            const KVRL_TIME_VALUE now = now_of(ackm);
            if (ackm->first_rtt_sample == 0) {
                ackm->first_rtt_sample = now;
            }
            KVRL_TIME_VALUE delay = ack->ack_delay;
            // The peer's reported delay is capped at its maximum only once the handshake is
            // confirmed.
            if (ackm->handshake_confirmed) {
                delay = kvrl_time_min(delay, ackm->rx_max_ack_delay);
            }
            kvrl_statm_update_rtt(ackm->statm, delay, kvrl_time_sub(now, acked->time));
        }
    }

    // Only a rise in the peer's CE count matters; a repeated or lower count from a reordered frame
    // is ignored.
    if (ack->ecn_present && ack->ecn_ce > ackm->peer_ecnce[space]) {
        ackm->peer_ecnce[space] = ack->ecn_ce;
        if (acked->pkt_num == largest) {
            cc_ecn(ackm, acked->time);
        }
    }

    // This must follow the RTT update, which sets the loss delay, and the removal of the
    // acknowledged packets, which would otherwise be examined for loss too.
    if (KVRL_ACKM_TX_PKT *lost = detect_lost(ackm, space)) {
        report_lost(ackm, lost, false);
    }

    while (acked != nullptr) {
        KVRL_ACKM_TX_PKT *next = acked->acked_next;
        if (acked->is_inflight) {
            take_out_of_flight(ackm, acked);
        }
        // The peer has seen the ACK frame this packet carried, so the
        // numbers it acknowledged need no acknowledging again.
        const uint32_t s = acked->pkt_space;
        // The watermark test skips numbers already forgotten, so the watermark cannot move
        // backwards here.
        if (acked->largest_acked != kNoPn && !ackm->discarded[s] && ackm->rx[s].watermark <= acked->largest_acked) {
            forget_rx_upto(ackm, s, acked->largest_acked);
        }
        const bool inflight = acked->is_inflight;
        // The controller is told after on_acked, which may release the packet, so it works from
        // this copy.
        const KVRL_ACKM_TX_PKT copy = *acked;
        acked->on_acked(acked->cb_arg);
        if (inflight) {
            cc_acked(ackm, &copy);
        }
        acked = next;
    }

    // Until the peer has validated the address the backoff is kept, so a client does not probe
    // faster on the strength of Initial ACKs.
    if (ackm->peer_completed_addr_validation) {
        ackm->pto_count = 0;
    }
    rearm(ackm);
    return 1;
}

int kvrl_ackm_on_rx_packet(KVRL_ACKM *ackm, const KVRL_ACKM_RX_PKT *pkt) {
    if (ackm == nullptr || pkt == nullptr || !space_ok(pkt->pkt_space)) {
        return 0;
    }
    const uint32_t space = pkt->pkt_space;
    const uint64_t pn = pkt->pkt_num;
    if (ackm->discarded[space] || pn < ackm->rx[space].watermark ||
        kvrl_uint_range_set_query(&ackm->rx[space].set, pn)) {
        return 1;  // a duplicate, or a space whose keys are gone
    }
    if (pn > ackm->rx_largest_pn[space]) {
        ackm->rx_largest_pn[space] = pn;
        ackm->rx_largest_time[space] = pkt->time;
    }
    // Does it fill a gap that the last ACK frame reported?
    const QUIC_FRAME_ACK &last = ackm->ack[space];
    const bool was_missing =
        last.range_count > 0 && last.ranges[0].end_pn >= pn && !kvrl_quic_frame_ack_contains_pn(&last, pn);

    UINT_RANGE_SET &set = ackm->rx[space].set;
    const UINT_RANGE r{pn, pn};
    if (!kvrl_uint_range_set_insert(&set, &r)) {
        return 0;
    }
    // Bounds the memory that a sender leaving many gaps can use. The lowest ranges go first: if
    // 4-6 is dropped, the watermark becomes 7 and a late packet 3 is treated as a duplicate.
    if (set.count > KVRL_ACKM_MAX_RX_RANGES) {
        uint64_t dropped_end = 0;
        while (set.count > KVRL_ACKM_MAX_RX_RANGES) {
            const UINT_RANGE low = set.head->range;
            if (!kvrl_uint_range_set_remove(&set, &low)) {
                break;
            }
            dropped_end = low.end;
        }
        if (dropped_end + 1 > ackm->rx[space].watermark) {
            forget_rx_upto(ackm, space, dropped_end);
        }
    }

    // Once an ACK is desired nothing more needs deciding until kvrl_ackm_get_ack_frame clears the
    // flag.
    if (pkt->is_ack_eliciting && !ackm->rx_ack_desired[space]) {
        ++ackm->rx_ack_eliciting_pkts_since_last_ack[space];
        // A lone newest number that does not adjoin the last reported range shows a fresh gap. If
        // the last ACK ended at 10, packet 12 triggers this and packet 11 does not.
        const bool gap_visible = last.range_count > 0 && set.tail->range.start == set.tail->range.end &&
                                 set.tail->range.start > last.ranges[0].end_pn + 1;
        // The first ACK-eliciting packet of a space, a filled gap, the second such packet since
        // the last ACK, or a new gap asks for an ACK at once.
        if (!ackm->rx_ack_generated[space] || was_missing ||
            ackm->rx_ack_eliciting_pkts_since_last_ack[space] >= kPktsBeforeAck || gap_visible) {
            ackm->rx_ack_desired[space] = 1;
            set_ack_flush_deadline(ackm, space, KVRL_TIME_INFINITE);
        } else {
            // Only application packets may wait; Initial and Handshake ones are due at their time
            // of arrival. An earlier deadline already set is kept, so later packets cannot push
            // the ACK back.
            const KVRL_TIME_VALUE delay = space == QUIC_SPACE_APP ? ackm->tx_max_ack_delay : 0;
            KVRL_TIME_VALUE deadline = kvrl_time_add(pkt->time, delay);
            if (ackm->rx_ack_flush_deadline[space] != KVRL_TIME_INFINITE) {
                deadline = kvrl_time_min(deadline, ackm->rx_ack_flush_deadline[space]);
            }
            set_ack_flush_deadline(ackm, space, deadline);
        }
    }

    // Duplicates returned early, so each packet number is counted at most once, as the counts
    // reported to the peer require.
    switch (pkt->ecn) {
    case KVRL_ACKM_ECN_ECT0:
        ++ackm->rx_ect0[space];
        break;
    case KVRL_ACKM_ECN_ECT1:
        ++ackm->rx_ect1[space];
        break;
    case KVRL_ACKM_ECN_ECNCE:
        ++ackm->rx_ecnce[space];
        break;
    default:
        break;
    }
    return 1;
}

int kvrl_ackm_is_rx_pn_processable(KVRL_ACKM *ackm, uint64_t pn, uint32_t space) {
    if (ackm == nullptr || !space_ok(space) || ackm->discarded[space]) {
        return 0;
    }
    return pn >= ackm->rx[space].watermark && !kvrl_uint_range_set_query(&ackm->rx[space].set, pn);
}

const QUIC_FRAME_ACK *kvrl_ackm_get_ack_frame(KVRL_ACKM *ackm, uint32_t space) {
    if (ackm == nullptr || !space_ok(space)) {
        return nullptr;
    }
    QUIC_FRAME_ACK &f = ackm->ack[space];
    size_t n = 0;
    if (!ackm->discarded[space]) {
        // Walking from the tail gives the highest range first, the order that ACK frames use and
        // kvrl_ackm_on_rx_ack_frame expects.
        for (const UINT_RANGE_SET_ITEM *x = ackm->rx[space].set.tail; x != nullptr && n < KVRL_ACKM_MAX_RX_RANGES;
             x = x->prev) {
            ackm->ack_ranges[space][n++] = QUIC_ACK_RANGE{x->range.start, x->range.end};
        }
    }
    // The frame and its ranges live in the manager and are overwritten by the next call for this
    // space. They also serve kvrl_ackm_on_rx_packet as the record of what was last reported.
    f.ranges = ackm->ack_ranges[space];
    f.range_count = n;
    const KVRL_TIME_VALUE now = now_of(ackm);
    f.ack_delay = 0;
    // A delay is reported for application packets alone, and only if the clock has moved past the
    // arrival time, so the subtraction cannot wrap.
    if (space == QUIC_SPACE_APP && ackm->rx_largest_time[space] != 0 && ackm->rx_largest_time[space] < now) {
        f.ack_delay = now - ackm->rx_largest_time[space];
    }
    f.ect0 = ackm->rx_ect0[space];
    f.ect1 = ackm->rx_ect1[space];
    f.ecn_ce = ackm->rx_ecnce[space];
    f.ecn_present = 1;
    // Building the frame counts as sending it: the packet count and the desire for an ACK are
    // cleared. Call this only when the frame will go out.
    ackm->rx_ack_eliciting_pkts_since_last_ack[space] = 0;
    ackm->rx_ack_generated[space] = 1;
    ackm->rx_ack_desired[space] = 0;
    set_ack_flush_deadline(ackm, space, KVRL_TIME_INFINITE);
    return &f;
}

int kvrl_ackm_is_ack_desired(KVRL_ACKM *ackm, uint32_t space) {
    if (ackm == nullptr || !space_ok(space)) {
        return 0;
    }
    if (ackm->rx_ack_desired[space]) {
        return 1;
    }
    const KVRL_TIME_VALUE d = ackm->rx_ack_flush_deadline[space];
    // An infinite deadline is tested first, which saves reading the clock when no ACK is pending.
    return d != KVRL_TIME_INFINITE && now_of(ackm) >= d;
}

KVRL_TIME_VALUE kvrl_ackm_get_ack_deadline(KVRL_ACKM *ackm, uint32_t space) {
    if (ackm == nullptr || !space_ok(space)) {
        return KVRL_TIME_INFINITE;
    }
    // Zero means an ACK is due now, and infinity that none is pending.
    return ackm->rx_ack_desired[space] ? 0 : ackm->rx_ack_flush_deadline[space];
}

KVRL_TIME_VALUE kvrl_ackm_get_loss_detection_deadline(KVRL_ACKM *ackm) {
    return ackm != nullptr ? ackm->loss_detection_deadline : 0;
}

// Call this when the loss detection deadline has passed; the function does not compare the clock
// with it.
int kvrl_ackm_on_timeout(KVRL_ACKM *ackm) {
    if (ackm == nullptr) {
        return 0;
    }
    uint32_t space;
    if (earliest_loss_time(ackm, &space) != 0) {
        if (KVRL_ACKM_TX_PKT *lost = detect_lost(ackm, space)) {
            report_lost(ackm, lost, false);
        }
        rearm(ackm);
        return 1;
    }
    if (ack_eliciting_in_flight(ackm) != 0) {
        // Called just for the space whose timeout comes first; the time it returns is not needed.
        pto_time_and_space(ackm, &space);
        ++ackm->pending_probe.pto[space];
    } else if (ackm->discarded[QUIC_SPACE_INITIAL]) {
        // RFC 9002 section 6.2.2.1: the client must keep the server able
        // to send while it is limited by amplification.
        ++ackm->pending_probe.anti_deadlock_handshake;
    } else {
        ++ackm->pending_probe.anti_deadlock_initial;
    }
    // Raised before rearm, so the next probe timeout is already twice as long.
    ++ackm->pto_count;
    rearm(ackm);
    return 1;
}

KVRL_ACKM_PROBE_INFO *kvrl_ackm_get_probe_request(KVRL_ACKM *ackm) {
    // The pointer leads to the live counters. Timeouts add to them and nothing here resets them,
    // so requests build up until the caller lowers them.
    return ackm != nullptr ? &ackm->pending_probe : nullptr;
}

int kvrl_ackm_on_handshake_confirmed(KVRL_ACKM *ackm) {
    if (ackm == nullptr) {
        return 0;
    }
    ackm->peer_completed_addr_validation = 1;
    ackm->handshake_confirmed = 1;
    // Confirmation brings the application space into the probe timeout, so the deadline has to be
    // computed anew.
    rearm(ackm);
    return 1;
}

int kvrl_ackm_on_pkt_space_discarded(KVRL_ACKM *ackm, uint32_t space) {
    if (ackm == nullptr || !space_ok(space) || ackm->discarded[space]) {
        return 0;
    }
    if (space == QUIC_SPACE_HANDSHAKE) {
        ackm->peer_completed_addr_validation = 1;
    }
    KVRL_ACKM::TxHistory &h = ackm->tx[space];
    // Bytes are summed so the controller gets one call. They are invalidated, not lost, because
    // dropping the keys is no sign of congestion.
    uint64_t invalidated = 0;
    KVRL_ACKM_TX_PKT *p = h.head;
    while (p != nullptr) {
        KVRL_ACKM_TX_PKT *next = p->next;
        // The packet is fully detached and its successor saved before on_discarded, after which it
        // is not touched again.
        p->next = p->prev = nullptr;
        if (p->is_inflight) {
            ackm->bytes_in_flight -= p->num_bytes;
            invalidated += p->num_bytes;
        }
        p->on_discarded(p->cb_arg);
        p = next;
    }
    KOVREL_lhash_release(h.map);
    h.map = nullptr;
    h.head = h.tail = nullptr;
    h.count = 0;
    kvrl_uint_range_set_destroy(&ackm->rx[space].set);
    // Leaves an empty, valid set behind for functions that may still look at this space.
    kvrl_uint_range_set_init(&ackm->rx[space].set);
    if (invalidated != 0) {
        cc_invalidated(ackm, invalidated);
    }
    ackm->ack_eliciting_bytes_in_flight[space] = 0;
    ackm->time_of_last_ack_eliciting_pkt[space] = 0;
    ackm->loss_time[space] = 0;
    // Must be set before rearm, which picks the Handshake space for probes once Initial is
    // discarded.
    ackm->discarded[space] = 1;
    ackm->pto_count = 0;
    rearm(ackm);
    return 1;
}

KVRL_TIME_VALUE kvrl_ackm_get_pto_duration(KVRL_ACKM *ackm) {
    // One probe timeout without backoff. With a smoothed RTT of 100 ms, variance 20 ms and peer
    // delay 25 ms it is 100 + 80 + 25 = 205 ms.
    KVRL_TIME_VALUE d = pto_base(ackm);
    if (ackm->rx_max_ack_delay != KVRL_TIME_INFINITE) {
        d = kvrl_time_add(d, ackm->rx_max_ack_delay);
    }
    return d;
}

uint64_t kvrl_ackm_get_largest_acked(KVRL_ACKM *ackm, uint32_t space) {
    return ackm != nullptr && space_ok(space) ? ackm->largest_acked_pkt[space] : kNoPn;
}

int kvrl_ackm_get_largest_unacked(KVRL_ACKM *ackm, uint32_t space, uint64_t *pn) {
    // The tail holds the highest number still tracked. When the history is empty the call fails
    // and *pn is left unwritten.
    if (ackm == nullptr || !space_ok(space) || ackm->tx[space].tail == nullptr) {
        return 0;
    }
    *pn = ackm->tx[space].tail->pkt_num;
    return 1;
}

int kvrl_ackm_mark_packet_pseudo_lost(KVRL_ACKM *ackm, uint32_t space, uint64_t pn) {
    if (ackm == nullptr || !space_ok(space) || ackm->discarded[space]) {
        return 0;
    }
    KVRL_ACKM_TX_PKT *p = tx_find(ackm, space, pn);
    if (p == nullptr) {
        return 0;
    }
    tx_remove(ackm, space, p);
    // report_lost follows lost_next, so the single packet must be made a chain of one.
    p->lost_next = nullptr;
    report_lost(ackm, p, true);
    rearm(ackm);
    return 1;
}

// Takes effect in the probe timeout at the next rearm, as the current deadline is not recomputed.
// An infinite delay is left out of that sum.
void kvrl_ackm_set_rx_max_ack_delay(KVRL_ACKM *ackm, KVRL_TIME_VALUE delay) { ackm->rx_max_ack_delay = delay; }
void kvrl_ackm_set_tx_max_ack_delay(KVRL_ACKM *ackm, KVRL_TIME_VALUE delay) { ackm->tx_max_ack_delay = delay; }

// Setting the callback does not call it; it runs from the next rearm on, even if the deadline has
// not changed. It gets 0 when the timer should be off.
void kvrl_ackm_set_loss_detection_deadline_callback(KVRL_ACKM *ackm, void (*fn)(KVRL_TIME_VALUE deadline, void *arg),
                                                    void *arg) {
    ackm->loss_detection_deadline_cb = fn;
    ackm->loss_detection_deadline_cb_arg = arg;
}

// Here, unlike in the loss callback, a deadline of 0 means that an ACK is due at once, and
// infinity means none is waiting.
void kvrl_ackm_set_ack_deadline_callback(KVRL_ACKM *ackm,
                                         void (*fn)(KVRL_TIME_VALUE deadline, uint32_t space, void *arg), void *arg) {
    ackm->ack_deadline_cb = fn;
    ackm->ack_deadline_cb_arg = arg;
}
