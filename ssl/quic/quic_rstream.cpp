// Receive streams.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_rstream"

#include "quic_rstream.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/err.h>

#include <cstring>
#include <limits>

namespace {

// Without statistics the round-trip time is taken as 0.
KVRL_TIME_VALUE smoothed_rtt(const QUIC_RSTREAM *qrs) {
    if (qrs->statm == nullptr) {
        return 0;
    }
    KVRL_RTT_INFO rtt;
    kvrl_statm_copy_rtt(qrs->statm, &rtt);
    return rtt.smoothed_rtt;
}

// Copies the readable pieces in order into buf; returns the end of what
// was copied (the read position when nothing was).
uint64_t copy_out(QUIC_RSTREAM *qrs, unsigned char *buf, size_t size, size_t *readbytes, int *fin) {
    SFRAME_SET *set = &qrs->frames;
    void *iter = nullptr;
    SFRAME_RANGE r;
    const unsigned char *data;
    size_t done = 0;
    // Stays at the read position if the loop copies nothing.
    uint64_t end = set->read_offset;
    int last_fin = 0;
    while (kvrl_sframe_set_peek(set, &iter, &r, &data, &last_fin)) {
        uint64_t n = r.end - r.start;
        // With size 10 and pieces 0-6 and 6-14, the first copies 6 bytes; the second has 8, is cut
        // to 4 and loses its FIN, and end becomes 6 + 4 = 10. A piece that ends exactly at size
        // keeps its FIN.
        if (n > size - done) {
            n = size - done;
            last_fin = 0;  // the caller has not got to the end yet
        }
        // Reached when size is 0 or the piece is empty. An empty piece was not cut, so the FIN
        // that came with it is still reported.
        if (n == 0) {
            break;
        }
        std::memcpy(buf + done, data, size_t(n));
        done += size_t(n);
        end = r.start + n;
        if (done == size) {
            break;
        }
    }
    *readbytes = done;
    *fin = last_fin;
    return end;
}

}  // namespace

// The zeroed allocation leaves no record range set. rxfc and statm are only borrowed and must
// outlive the stream.
QUIC_RSTREAM *kvrl_quic_rstream_create(QUIC_RXFC *rxfc, const KVRL_STATM *statm, SFRAME_LIMITS *limits) {
    auto *qrs = static_cast<QUIC_RSTREAM *>(KVRL_ZALLOC(sizeof(QUIC_RSTREAM)));
    if (qrs == nullptr) {
        return nullptr;
    }
    kvrl_sframe_set_init(&qrs->frames, limits);
    qrs->rxfc = rxfc;
    qrs->statm = statm;
    return qrs;
}

void kvrl_quic_rstream_destroy(QUIC_RSTREAM *qrs) {
    if (qrs == nullptr) {
        return;
    }
    kvrl_sframe_set_destroy(&qrs->frames);
    KVRL_FREE(qrs);
}

int kvrl_quic_rstream_queue_data(QUIC_RSTREAM *qrs, QUIC_RX_PACKET *pkt, uint64_t offset, const unsigned char *data,
                                 uint64_t data_len, int fin) {
    // A frame without data has something to say only if it carries FIN.
    if ((data == nullptr && data_len != 0) || (data_len == 0 && !fin)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Ranges are half open: offset 100 with 20 bytes gives 100 to 120.
    const SFRAME_RANGE r{offset, offset + data_len};
    return kvrl_sframe_set_insert(&qrs->frames, &r, pkt, data, fin);
}

int kvrl_quic_rstream_read(QUIC_RSTREAM *qrs, unsigned char *buf, size_t size, size_t *readbytes, int *fin) {
    const KVRL_TIME_VALUE rtt = smoothed_rtt(qrs);
    // A held record points into the buffered bytes, so nothing may be dropped under it. readbytes
    // and fin are left unwritten on this path.
    if (qrs->frames.head_locked) {
        return 0;
    }
    const uint64_t end = copy_out(qrs, buf, size, readbytes, fin);
    // The bytes are copied before their frames are dropped, and credited to flow control last. If
    // the retire call fails, the read position has already moved on.
    if (*readbytes != 0 && !kvrl_sframe_set_drop(&qrs->frames, end)) {
        return 0;
    }
    if (qrs->rxfc != nullptr && !kvrl_quic_rxfc_retire(qrs->rxfc, *readbytes, rtt)) {
        return 0;
    }
    return 1;
}

// Does not test for a held record and moves no state, so a repeated call starts at the same
// offset.
int kvrl_quic_rstream_peek(QUIC_RSTREAM *qrs, unsigned char *buf, size_t size, size_t *readbytes, int *fin) {
    copy_out(qrs, buf, size, readbytes, fin);
    return 1;
}

int kvrl_quic_rstream_readable_bytes(QUIC_RSTREAM *qrs, size_t *avail, int *fin) {
    uint64_t n;
    kvrl_sframe_set_readable(&qrs->frames, &n, fin);
    // The count is capped so that it also fits a 32-bit size_t.
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    *avail = size_t(n > kMax ? kMax : n);
    return 1;
}

int kvrl_quic_rstream_get_record(QUIC_RSTREAM *qrs, const unsigned char **record, size_t *rec_len, int *fin) {
    SFRAME_SET *set = &qrs->frames;
    if (set->head_locked) {
        return 0;
    }
    void *iter = nullptr;
    const unsigned char *data;
    // Nothing is locked in this case, so a release call that follows returns 0.
    if (!kvrl_sframe_set_peek(set, &iter, &qrs->head_range, &data, fin)) {
        *record = nullptr;
        *rec_len = 0;
        return 1;
    }
    // The range stays in head_range because release works out its end point from it.
    if (!kvrl_sframe_set_lock_head(set, &qrs->head_range)) {
        return 0;
    }
    *record = data;
    *rec_len = size_t(qrs->head_range.end - qrs->head_range.start);
    return 1;
}

// With 100 to 150 held, a length of 20 releases up to 120 and the rest can be fetched again;
// SIZE_MAX releases up to 150; 60 is refused. Both refusals come before any change, so a record
// that is held stays held.
int kvrl_quic_rstream_release_record(QUIC_RSTREAM *qrs, size_t read_len) {
    SFRAME_SET *set = &qrs->frames;
    const uint64_t held = qrs->head_range.end - qrs->head_range.start;
    uint64_t point;
    if (read_len <= held) {
        point = qrs->head_range.start + read_len;
    } else if (read_len == std::numeric_limits<size_t>::max()) {
        point = qrs->head_range.end;
    } else {
        return 0;
    }
    if (!set->head_locked) {
        return 0;
    }
    // Taken before the drop, which moves the read position; the difference to point is what flow
    // control gets back, 20 in the example above.
    const uint64_t before = set->read_offset;
    kvrl_sframe_set_unlock_head(set);
    if (!kvrl_sframe_set_drop(set, point)) {
        return 0;
    }
    if (qrs->rxfc != nullptr && !kvrl_quic_rxfc_retire(qrs->rxfc, point - before, smoothed_rtt(qrs))) {
        return 0;
    }
    return 1;
}

// Any non-zero value is stored as 1.
void kvrl_quic_rstream_set_secure(QUIC_RSTREAM *qrs, int secure) { qrs->frames.secure_clear = secure ? 1 : 0; }
