// The receive buffer of one stream (or of one level's CRYPTO stream): the
// reassembly set of its received frames, read in order by copying, by
// peeking, or record by record with a pointer into the buffered bytes.
// With a flow controller, the bytes handed out are retired with it.
#pragma once

#include "quic_fc.h"
#include "quic_statm.h"
#include "quic_strm_reas.h"

#include <cstddef>
#include <cstdint>

struct QUIC_RSTREAM {
    SFRAME_SET frames;
    QUIC_RXFC *rxfc;          // not owned; null when the owner retires itself
    const KVRL_STATM *statm;  // not owned; may be null
    SFRAME_RANGE head_range;  // the record held by get_record
};

// Null on allocation failure.  rxfc and statm may be null.
QUIC_RSTREAM *kvrl_quic_rstream_create(QUIC_RXFC *rxfc, const KVRL_STATM *statm, SFRAME_LIMITS *limits);
void kvrl_quic_rstream_destroy(QUIC_RSTREAM *qrs);
// 1 when stored or not needed; 0 on a protocol error (raised on the
// channel), an allocation failure, or a bad call (null data with a length,
// or an empty frame without FIN: "internal error").
int kvrl_quic_rstream_queue_data(QUIC_RSTREAM *qrs, QUIC_RX_PACKET *pkt, uint64_t offset, const unsigned char *data,
                                 uint64_t data_len, int fin);
// Copies up to size bytes in order and releases them: 1, or 0 while a
// record is held or when releasing or retiring fails.
int kvrl_quic_rstream_read(QUIC_RSTREAM *qrs, unsigned char *buf, size_t size, size_t *readbytes, int *fin);
// The same without releasing anything.
int kvrl_quic_rstream_peek(QUIC_RSTREAM *qrs, unsigned char *buf, size_t size, size_t *readbytes, int *fin);
int kvrl_quic_rstream_readable_bytes(QUIC_RSTREAM *qrs, size_t *avail, int *fin);
// The next stored piece, held until released (null and length 0 when
// nothing is readable): 0 when a record is already held.
int kvrl_quic_rstream_get_record(QUIC_RSTREAM *qrs, const unsigned char **record, size_t *rec_len, int *fin);
// Releases the first length bytes of the held record; SIZE_MAX releases
// all of it.  0 when nothing is held or the length is too long.
int kvrl_quic_rstream_release_record(QUIC_RSTREAM *qrs, size_t read_len);
void kvrl_quic_rstream_set_secure(QUIC_RSTREAM *qrs, int secure);
