// Flow control (RFC 9000 section 4).  QUIC_TXFC tracks the credit the peer
// gave us; QUIC_RXFC the credit we give the peer: it checks received data
// against it, records violations for the caller to raise, and raises the
// limit as the application consumes, doubling the window while a window's
// worth is consumed in less than four round trips.
//
// Records come in two levels: a stream's record has the connection's as
// parent, which has none.  A standalone receive record (no parent) counts
// streams for MAX_STREAMS.  The records are embedded in their owners and
// own nothing.
#pragma once

#include "internal/core.h"

#include <cstdint>

struct QUIC_TXFC {
    QUIC_TXFC *parent;
    uint64_t consumed;
    uint64_t limit;
    uint8_t became_blocked;
};

// 0 when parent itself has a parent; else zeroed, 1.
int kvrl_quic_txfc_setup(QUIC_TXFC *txfc, QUIC_TXFC *parent);
QUIC_TXFC *kvrl_quic_txfc_parent(QUIC_TXFC *txfc);
// Limits never go down: 1 when raised, 0 otherwise.
int quic_txfc_raise_limit(QUIC_TXFC *txfc, uint64_t limit);
// Credit left after `consumed_extra` more, never below 0.
uint64_t kvrl_quic_txfc_credit_local(QUIC_TXFC *txfc, uint64_t consumed_extra);
// The smaller of the own credit and the parent's after the extra amount.
uint64_t kvrl_quic_txfc_credit(QUIC_TXFC *txfc, uint64_t consumed_extra);
// Consumes n (only what credit remains when n exceeds it, returning 0).
int kvrl_quic_txfc_consume_local(QUIC_TXFC *txfc, uint64_t n);
// The same on this record and on its parent; 1 only when both had credit.
int kvrl_quic_txfc_consume(QUIC_TXFC *txfc, uint64_t n);
int kvrl_quic_txfc_became_blocked(QUIC_TXFC *txfc, int clear);
uint64_t kvrl_quic_txfc_limit(QUIC_TXFC *txfc);
uint64_t kvrl_quic_txfc_consumed(QUIC_TXFC *txfc);

using QUIC_FC_NOW_FN = KVRL_TIME_VALUE (*)(void *arg);

struct QUIC_RXFC {
    uint64_t limit;     // granted, to advertise
    uint64_t received;  // charged against the limit
    uint64_t retired;   // consumed by the application
    uint64_t epoch_retired;
    uint64_t highest;  // highest end offset seen
    uint64_t window;
    uint64_t max_window;
    KVRL_TIME_VALUE epoch_start;
    QUIC_FC_NOW_FN now;
    void *now_arg;
    QUIC_RXFC *parent;
    uint8_t error_code;  // 0, FLOW_CONTROL_ERROR or FINAL_SIZE_ERROR
    uint8_t limit_changed;
    uint8_t is_fin;
    uint8_t standalone;
};

// 0 when parent itself has a parent.
int kvrl_quic_rxfc_setup(QUIC_RXFC *rxfc, QUIC_RXFC *parent, uint64_t initial_window, uint64_t max_window,
                         QUIC_FC_NOW_FN now, void *now_arg);
int kvrl_quic_rxfc_setup_standalone(QUIC_RXFC *rxfc, uint64_t initial_window, QUIC_FC_NOW_FN now, void *now_arg);
void kvrl_quic_rxfc_set_max_window(QUIC_RXFC *rxfc, uint32_t max_window);
// Accounts a received frame ending at end_offset; violations are recorded
// in error_code (read with kvrl_quic_rxfc_error), not returned.  0 only for
// a record neither standalone nor with a parent.
int kvrl_quic_rxfc_on_frame(QUIC_RXFC *rxfc, uint64_t end_offset, int is_fin);
// The application consumed n more; 0 when more than was received, or for a
// record neither standalone nor with a parent.  New limits never pass what
// a frame can carry: 2^62 - 1 bytes, 2^60 streams (RFC 9000 section 19.11).
int kvrl_quic_rxfc_retire(QUIC_RXFC *rxfc, uint64_t num_bytes, KVRL_TIME_VALUE rtt);
uint64_t kvrl_quic_rxfc_credit(QUIC_RXFC *rxfc);
uint64_t kvrl_quic_rxfc_limit(QUIC_RXFC *rxfc);
uint64_t kvrl_quic_rxfc_received(QUIC_RXFC *rxfc);
uint64_t kvrl_quic_rxfc_retired(QUIC_RXFC *rxfc);
int kvrl_quic_rxfc_limit_changed(QUIC_RXFC *rxfc, int clear);
// The record's error, else the parent's; clearing clears both.
int kvrl_quic_rxfc_error(QUIC_RXFC *rxfc, int clear);
int kvrl_quic_rxfc_final_size(const QUIC_RXFC *rxfc, uint64_t *final_size);
QUIC_RXFC *kvrl_quic_rxfc_parent(QUIC_RXFC *rxfc);
