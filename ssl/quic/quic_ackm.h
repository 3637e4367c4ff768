// The ACK manager: a connection's loss recovery and acknowledgement engine
// (RFC 9002).  On the sending side it keeps, per packet-number space, the
// sent packets until each is acknowledged, declared lost or discarded,
// detects loss by packet and time thresholds, arms the loss-detection or
// probe-timeout deadline, counts the probes owed and samples the RTT; every
// change of bytes in flight goes to the congestion controller.  On the
// receiving side it records the packet numbers received, filters
// duplicates, decides when an ACK frame is wanted and builds it.
//
// It has no timer: its owner polls the two deadlines and calls
// kvrl_ackm_on_timeout.  Results are 1 for success and 0 for refusal
// unless said otherwise; nothing here queues an error.
#pragma once

#include "quic_cc.h"
#include "quic_record_shared.h"
#include "quic_statm.h"
#include "quic_types.h"
#include "quic_wire.h"
#include "uint_set.h"

#include <kovrel/lhash.h>

#include <cstdint>

// The record of one sent packet.  Owned by the caller, which keeps it
// alive until exactly one of its three callbacks has run (or the manager
// is freed); the manager only links it.
struct KVRL_ACKM_TX_PKT {
    uint64_t pkt_num;
    uint32_t num_bytes;      // size on the wire, not 0
    KVRL_TIME_VALUE time;    // when sent, not 0
    uint64_t largest_acked;  // largest number of the ACK frame it carried, or all ones
    uint32_t pkt_space : 2;
    uint32_t is_inflight : 1;
    uint32_t is_ack_eliciting : 1;
    void (*on_lost)(void *arg);
    void (*on_acked)(void *arg);
    void (*on_discarded)(void *arg);
    void *cb_arg;
    KVRL_ACKM_TX_PKT *next, *prev;  // history links: null when handed in
    KVRL_ACKM_TX_PKT *acked_next;   // internal
    KVRL_ACKM_TX_PKT *lost_next;    // internal
};

// ECN codepoints of a received packet.
enum : uint32_t {
    KVRL_ACKM_ECN_NONE = 0,
    KVRL_ACKM_ECN_ECT1 = 1,
    KVRL_ACKM_ECN_ECT0 = 2,
    KVRL_ACKM_ECN_ECNCE = 3,
};

struct KVRL_ACKM_RX_PKT {
    uint64_t pkt_num;
    KVRL_TIME_VALUE time;
    uint32_t pkt_space : 2;
    uint32_t is_ack_eliciting : 1;
    uint32_t ecn : 2;
};

// Probes the packetiser owes; the manager only increments them, the
// packetiser decrements them as it sends.
struct KVRL_ACKM_PROBE_INFO {
    uint32_t anti_deadlock_initial;
    uint32_t anti_deadlock_handshake;
    uint32_t pto[QUIC_SPACE_COUNT];
};

using KVRL_ACKM_NOW_FN = KVRL_TIME_VALUE (*)(void *arg);

// Received ranges kept, and sent in one ACK frame, per space.
constexpr size_t KVRL_ACKM_MAX_RX_RANGES = 32;

// The manager's state; its owner and tests read it, only the calls below
// change it.
struct KVRL_ACKM {
    // Sent history per space: oldest at head, and a table by number.
    struct TxHistory {
        KVRL_ACKM_TX_PKT *head, *tail;
        size_t count;
        KOVREL_LHASH_TABLE *map;
        uint64_t watermark;     // lowest number that may still be added
        uint64_t highest_sent;  // meaningful once any_sent is set
        uint8_t any_sent;       // an ACK frame in a space that sent nothing is refused
    } tx[QUIC_SPACE_COUNT];
    // Received history per space; numbers below the watermark count as seen.
    struct RxHistory {
        UINT_RANGE_SET set;
        uint64_t watermark;
    } rx[QUIC_SPACE_COUNT];

    KVRL_ACKM_NOW_FN now;
    void *now_arg;
    KVRL_STATM *statm;
    const KVRL_CC_METHOD *cc_method;
    KVRL_CC_DATA *cc_data;

    uint32_t pto_count;
    uint64_t largest_acked_pkt[QUIC_SPACE_COUNT];
    KVRL_TIME_VALUE time_of_last_ack_eliciting_pkt[QUIC_SPACE_COUNT];
    KVRL_TIME_VALUE loss_time[QUIC_SPACE_COUNT];

    KVRL_TIME_VALUE loss_detection_deadline;
    KVRL_TIME_VALUE first_rtt_sample;
    uint64_t bytes_in_flight;
    uint64_t ack_eliciting_bytes_in_flight[QUIC_SPACE_COUNT];
    uint64_t peer_ecnce[QUIC_SPACE_COUNT];

    uint8_t handshake_confirmed;
    uint8_t is_server;
    uint8_t peer_completed_addr_validation;
    uint8_t discarded[QUIC_SPACE_COUNT];
    uint8_t rx_ack_desired[QUIC_SPACE_COUNT];
    uint8_t rx_ack_generated[QUIC_SPACE_COUNT];

    KVRL_ACKM_PROBE_INFO pending_probe;

    QUIC_FRAME_ACK ack[QUIC_SPACE_COUNT];
    QUIC_ACK_RANGE ack_ranges[QUIC_SPACE_COUNT][KVRL_ACKM_MAX_RX_RANGES];

    uint64_t rx_largest_pn[QUIC_SPACE_COUNT];
    KVRL_TIME_VALUE rx_largest_time[QUIC_SPACE_COUNT];
    uint64_t rx_ect0[QUIC_SPACE_COUNT], rx_ect1[QUIC_SPACE_COUNT], rx_ecnce[QUIC_SPACE_COUNT];
    uint32_t rx_ack_eliciting_pkts_since_last_ack[QUIC_SPACE_COUNT];
    KVRL_TIME_VALUE rx_ack_flush_deadline[QUIC_SPACE_COUNT];

    KVRL_TIME_VALUE rx_max_ack_delay;  // the peer's
    KVRL_TIME_VALUE tx_max_ack_delay;  // our own

    void (*loss_detection_deadline_cb)(KVRL_TIME_VALUE deadline, void *arg);
    void *loss_detection_deadline_cb_arg;
    void (*ack_deadline_cb)(KVRL_TIME_VALUE deadline, uint32_t space, void *arg);
    void *ack_deadline_cb_arg;
};

// Null on allocation failure.  statm, cc_method and cc_data must outlive
// the manager.
KVRL_ACKM *kvrl_ackm_create(KVRL_ACKM_NOW_FN now, void *now_arg, KVRL_STATM *statm, const KVRL_CC_METHOD *cc_method,
                            KVRL_CC_DATA *cc_data, int is_server);
// Records still in a history get no callback.  Null is accepted.
void kvrl_ackm_free(KVRL_ACKM *ackm);

// A packet was sent.  Refused (nothing changed) for a zero time or size, a
// time before the space's last ACK-eliciting send, an ACK-eliciting packet
// not in flight, a number below the space's next or already present, a
// record already linked, a discarded space, or no memory.
int kvrl_ackm_on_tx_packet(KVRL_ACKM *ackm, KVRL_ACKM_TX_PKT *pkt);
// A packet neither in flight nor ACK-eliciting: only its number is noted.
int kvrl_ackm_on_tx_ack_only_packet(KVRL_ACKM *ackm, const KVRL_ACKM_TX_PKT *pkt);
// A received ACK frame (ranges highest first).  0 before any change when
// it acknowledges a number never sent in the space (RFC 9000 section 13.1),
// which includes every ACK frame in a space that has sent nothing.
int kvrl_ackm_on_rx_ack_frame(KVRL_ACKM *ackm, const QUIC_FRAME_ACK *ack, uint32_t space);
// A received packet; 0 only when the received set cannot grow.
int kvrl_ackm_on_rx_packet(KVRL_ACKM *ackm, const KVRL_ACKM_RX_PKT *pkt);
int kvrl_ackm_is_rx_pn_processable(KVRL_ACKM *ackm, uint64_t pn, uint32_t space);
// The space's ACK frame; owned by the manager, valid until the next call
// for the space.  Building it allocates nothing.
const QUIC_FRAME_ACK *kvrl_ackm_get_ack_frame(KVRL_ACKM *ackm, uint32_t space);
int kvrl_ackm_is_ack_desired(KVRL_ACKM *ackm, uint32_t space);
// 0 when an ACK is desired now, else the flush deadline (infinite: none).
KVRL_TIME_VALUE kvrl_ackm_get_ack_deadline(KVRL_ACKM *ackm, uint32_t space);
// 0 when none.
KVRL_TIME_VALUE kvrl_ackm_get_loss_detection_deadline(KVRL_ACKM *ackm);
int kvrl_ackm_on_timeout(KVRL_ACKM *ackm);
KVRL_ACKM_PROBE_INFO *kvrl_ackm_get_probe_request(KVRL_ACKM *ackm);
int kvrl_ackm_on_handshake_confirmed(KVRL_ACKM *ackm);
// 0 when already discarded.
int kvrl_ackm_on_pkt_space_discarded(KVRL_ACKM *ackm, uint32_t space);
// smoothed + max(4 * variation, 1 ms) + the peer's max_ack_delay; no backoff.
KVRL_TIME_VALUE kvrl_ackm_get_pto_duration(KVRL_ACKM *ackm);
uint64_t kvrl_ackm_get_largest_acked(KVRL_ACKM *ackm, uint32_t space);
int kvrl_ackm_get_largest_unacked(KVRL_ACKM *ackm, uint32_t space, uint64_t *pn);
// After a Retry or Version Negotiation: forgets a sent packet's bytes
// without a congestion signal and still reports it lost to its owner.
int kvrl_ackm_mark_packet_pseudo_lost(KVRL_ACKM *ackm, uint32_t space, uint64_t pn);
void kvrl_ackm_set_rx_max_ack_delay(KVRL_ACKM *ackm, KVRL_TIME_VALUE delay);
void kvrl_ackm_set_tx_max_ack_delay(KVRL_ACKM *ackm, KVRL_TIME_VALUE delay);
void kvrl_ackm_set_loss_detection_deadline_callback(KVRL_ACKM *ackm, void (*fn)(KVRL_TIME_VALUE deadline, void *arg),
                                                    void *arg);
void kvrl_ackm_set_ack_deadline_callback(KVRL_ACKM *ackm,
                                         void (*fn)(KVRL_TIME_VALUE deadline, uint32_t space, void *arg), void *arg);
