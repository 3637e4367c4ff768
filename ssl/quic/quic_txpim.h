// The TX packet-information pool: one record per packet built, telling
// what the packet carried (the ACK manager's record, the stream and CRYPTO
// byte ranges as chunks, the control-frame items, and flags for frames
// rebuilt from current state when lost).  Records and their chunk arrays
// are recycled first in, first out, so steady sending allocates nothing.
#pragma once

#include "quic_ackm.h"
#include "quic_cfq.h"

#include <cstddef>
#include <cstdint>

struct QUIC_FIFD;

// Stream id of a packet space's CRYPTO stream in chunks.
constexpr uint64_t QUIC_TXPIM_CRYPTO_STREAM = ~uint64_t(0);

// The most chunks one packet can describe.
constexpr size_t QUIC_TXPIM_MAX_CHUNKS = 512;

struct QUIC_TXPIM_CHUNK {
    uint64_t stream_id;
    uint64_t start;
    uint64_t end;  // inclusive; below start when the chunk carries only flags
    uint32_t has_fin : 1;
    uint32_t has_stop_sending : 1;
    uint32_t has_reset_stream : 1;
};

struct QUIC_TXPIM_PKT {
    KVRL_ACKM_TX_PKT ackm_pkt;
    QUIC_CFQ_ITEM *retx_head;  // items sent, linked through pkt_next / pkt_prev
    QUIC_FIFD *fifd;
    uint32_t pkt_type : 8;
    uint32_t had_handshake_done_frame : 1;
    uint32_t had_max_data_frame : 1;
    uint32_t had_max_streams_bidi_frame : 1;
    uint32_t had_max_streams_uni_frame : 1;
    uint32_t had_ack_frame : 1;
    uint32_t had_conn_close : 1;
};

struct QUIC_TXPIM;

QUIC_TXPIM *kvrl_quic_txpim_create(void);
// Every record handed out must have been released first.
void kvrl_quic_txpim_free(QUIC_TXPIM *txpim);
// A record with a cleared public part and no chunks (pkt_type is the
// caller's to set), or null.
QUIC_TXPIM_PKT *kvrl_quic_txpim_pkt_alloc(QUIC_TXPIM *txpim);
void kvrl_quic_txpim_pkt_release(QUIC_TXPIM *txpim, QUIC_TXPIM_PKT *pkt);
void kvrl_quic_txpim_pkt_add_cfq_item(QUIC_TXPIM_PKT *pkt, QUIC_CFQ_ITEM *item);
// 0 when the array cannot grow (no memory, or QUIC_TXPIM_MAX_CHUNKS).
int kvrl_quic_txpim_pkt_append_chunk(QUIC_TXPIM_PKT *pkt, const QUIC_TXPIM_CHUNK *chunk);
// The chunks by stream id, then start.
const QUIC_TXPIM_CHUNK *kvrl_quic_txpim_pkt_get_chunks(QUIC_TXPIM_PKT *pkt);
size_t kvrl_quic_txpim_pkt_get_num_chunks(const QUIC_TXPIM_PKT *pkt);
void kvrl_quic_txpim_pkt_clear_chunks(QUIC_TXPIM_PKT *pkt);
size_t kvrl_quic_txpim_get_in_use(const QUIC_TXPIM *txpim);
