// The frame-in-flight dispatcher: turns the fate of a sent packet into the
// fate of its frames.  A committed packet's stream bytes and control
// frames are marked sent and the packet goes to the ACK manager with the
// dispatcher's callbacks; when it is acknowledged, lost or discarded the
// send streams and the control-frame queue learn it, frames rebuilt from
// current state are asked for again, and the record returns to its pool.
#pragma once

#include "quic_ackm.h"
#include "quic_cfq.h"
#include "quic_sstream.h"
#include "quic_txpim.h"

#include <cstdint>

using QUIC_FIFD_GET_SSTREAM_FN = QUIC_SSTREAM *(*)(uint64_t stream_id, uint32_t pn_space, void *arg);
using QUIC_FIFD_FRAME_FN = void (*)(uint64_t frame_type, uint64_t stream_id, QUIC_TXPIM_PKT *pkt, void *arg);
using QUIC_FIFD_SSTREAM_UPDATED_FN = void (*)(uint64_t stream_id, void *arg);

struct QUIC_FIFD {
    QUIC_CFQ *cfq;
    KVRL_ACKM *ackm;
    QUIC_TXPIM *txpim;
    QUIC_FIFD_GET_SSTREAM_FN get_sstream_by_id;
    void *get_sstream_by_id_arg;
    QUIC_FIFD_FRAME_FN regen_frame;
    void *regen_frame_arg;
    QUIC_FIFD_FRAME_FN confirm_frame;
    void *confirm_frame_arg;
    QUIC_FIFD_SSTREAM_UPDATED_FN sstream_updated;  // may be null
    void *sstream_updated_arg;
};

// 0 when the queue, the ACK manager, the pool, get_sstream_by_id or
// regen_frame is missing.
int kvrl_quic_fifd_setup(QUIC_FIFD *fifd, QUIC_CFQ *cfq, KVRL_ACKM *ackm, QUIC_TXPIM *txpim,
                         QUIC_FIFD_GET_SSTREAM_FN get_sstream_by_id, void *get_sstream_by_id_arg,
                         QUIC_FIFD_FRAME_FN regen_frame, void *regen_frame_arg, QUIC_FIFD_FRAME_FN confirm_frame,
                         void *confirm_frame_arg, QUIC_FIFD_SSTREAM_UPDATED_FN sstream_updated,
                         void *sstream_updated_arg);
void kvrl_quic_fifd_cleanup(QUIC_FIFD *fifd);
// 0 when a send stream refuses a mark or the ACK manager the packet; what
// was marked stays marked and the packet is not tracked.
int kvrl_quic_fifd_pkt_commit(QUIC_FIFD *fifd, QUIC_TXPIM_PKT *pkt);
// Releases the packet's unreliable control frames (sent once, never tracked).
void kvrl_quic_fifd_pkt_discard_unreliable(QUIC_FIFD *fifd, QUIC_TXPIM_PKT *pkt);
