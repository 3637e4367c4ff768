// The send buffer of one stream (or of one level's CRYPTO stream): the
// caller's bytes in a ring until the peer acknowledges them.  Every offset
// is pending (new or lost), in flight, or acknowledged; the stream's end is
// set, sent and acknowledged in the same way.  Acknowledged bytes are
// released from the front only.  Nothing here queues an error.
#pragma once

#include "quic_record_tx.h"
#include "quic_wire.h"
#include "uint_set.h"

#include "internal/ring_buf.h"

#include <cstddef>
#include <cstdint>

struct QUIC_SSTREAM {
    RING_BUF ring;
    UINT_RANGE_SET pending_set;
    UINT_RANGE_SET acked_set;
    // One item for each set, taken when a loss or an acknowledgement (which
    // cannot fail) finds no memory: else the range would be forgotten and
    // the stream stall for good.  Refilled when the stream next sends.
    UINT_RANGE_SET_ITEM *pending_reserve;
    UINT_RANGE_SET_ITEM *acked_reserve;
    uint8_t have_final_size;
    uint8_t fin_sent;
    uint8_t fin_acked;
    uint8_t secure_clear;  // released and freed storage is zeroed first
};

// Null on allocation failure.  A capacity of 0 allocates no storage.
QUIC_SSTREAM *kvrl_quic_sstream_create(uint32_t init_buf_size);
void kvrl_quic_sstream_destroy(QUIC_SSTREAM *qss);
// Copies what fits and makes it pending: 1 with the count (0 when full);
// 0 with nothing consumed after the end was set or when the pending range
// cannot be recorded.
int kvrl_quic_sstream_append(QUIC_SSTREAM *qss, const unsigned char *buf, size_t buf_len, size_t *consumed);
void kvrl_quic_sstream_set_fin(QUIC_SSTREAM *qss);
int quic_sstream_final_size(const QUIC_SSTREAM *qss, uint64_t *final_size);
uint64_t kvrl_quic_sstream_cur_size(const QUIC_SSTREAM *qss);
// The next frame to send, passing over `skip` pending ranges: its offset,
// length and FIN in *hdr (the caller sets the stream id), its bytes in at
// most two vectors pointing into the ring.  Changes nothing.  0 when
// nothing is to be sent there, fewer than two vectors are offered, or the
// range lies outside the held bytes.
int kvrl_quic_sstream_next_frame(QUIC_SSTREAM *qss, size_t skip, QUIC_FRAME_STREAM *hdr, KVRL_QTX_IOVEC *iov,
                                 size_t *num_iov);
int kvrl_quic_sstream_has_pending(QUIC_SSTREAM *qss);
int kvrl_quic_sstream_mark_sent(QUIC_SSTREAM *qss, uint64_t start, uint64_t end);
int kvrl_quic_sstream_mark_fin_sent(QUIC_SSTREAM *qss, uint64_t final_size);
int kvrl_quic_sstream_mark_lost(QUIC_SSTREAM *qss, uint64_t start, uint64_t end);
int kvrl_quic_sstream_mark_fin_lost(QUIC_SSTREAM *qss);
int kvrl_quic_sstream_mark_acked(QUIC_SSTREAM *qss, uint64_t start, uint64_t end);
int kvrl_quic_sstream_mark_fin_acked(QUIC_SSTREAM *qss);
int kvrl_quic_sstream_all_acked(const QUIC_SSTREAM *qss);
size_t kvrl_quic_sstream_buffer_size(const QUIC_SSTREAM *qss);
size_t kvrl_quic_sstream_buffer_used(const QUIC_SSTREAM *qss);
size_t kvrl_quic_sstream_buffer_avail(const QUIC_SSTREAM *qss);
// Moves the held bytes to new storage of the size; 0 below the bytes held
// or without memory (the old buffer stays).
int kvrl_quic_sstream_resize(QUIC_SSTREAM *qss, size_t num_bytes);
void kvrl_quic_sstream_set_secure(QUIC_SSTREAM *qss, int secure);
// Shortens the vectors in order so that together they hold at most len.
void kvrl_quic_sstream_trim_iov(size_t len, KVRL_QTX_IOVEC *iov, size_t num_iov);
