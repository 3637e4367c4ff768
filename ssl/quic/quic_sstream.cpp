// Send stream buffers.
#include "quic_sstream.h"

#include "internal/err.h"
#include "internal/mem.h"

namespace {

// Keeps a reserve that is still there, so repeated calls allocate only what has been used up.
bool refill(UINT_RANGE_SET_ITEM *&reserve) {
    if (reserve == nullptr) {
        reserve = static_cast<UINT_RANGE_SET_ITEM *>(KVRL_MALLOC(sizeof(UINT_RANGE_SET_ITEM)));
    }
    return reserve != nullptr;
}

bool refill_reserves(QUIC_SSTREAM *qss) {
    // Both refills are tried even when the first fails, so a shortage for one set does not leave
    // the other without its item.
    const bool pending = refill(qss->pending_reserve);
    return refill(qss->acked_reserve) && pending;
}

}  // namespace

QUIC_SSTREAM *kvrl_quic_sstream_create(uint32_t init_buf_size) {
    auto *qss = static_cast<QUIC_SSTREAM *>(KVRL_ZALLOC(sizeof(QUIC_SSTREAM)));
    if (qss == nullptr) {
        return nullptr;
    }
    if (init_buf_size != 0) {
        qss->ring.data = static_cast<unsigned char *>(KVRL_MALLOC(init_buf_size));
        if (qss->ring.data == nullptr) {
            // The range sets are not initialised yet, so kvrl_quic_sstream_destroy cannot be used
            // here; from the next failure on it can.
            KVRL_FREE(qss);
            return nullptr;
        }
        qss->ring.alloc = init_buf_size;
    }
    kvrl_uint_range_set_init(&qss->pending_set);
    kvrl_uint_range_set_init(&qss->acked_set);
    if (!refill_reserves(qss)) {
        kvrl_quic_sstream_destroy(qss);
        return nullptr;
    }
    return qss;
}

void kvrl_quic_sstream_destroy(QUIC_SSTREAM *qss) {
    if (qss == nullptr) {
        return;
    }
    kvrl_uint_range_set_destroy(&qss->pending_set);
    kvrl_uint_range_set_destroy(&qss->acked_set);
    KVRL_FREE(qss->pending_reserve);
    KVRL_FREE(qss->acked_reserve);
    kvrl::ring::release_storage(qss->ring.data, qss->ring.alloc, qss->secure_clear != 0);
    KVRL_FREE(qss);
}

int kvrl_quic_sstream_append(QUIC_SSTREAM *qss, const unsigned char *buf, size_t buf_len, size_t *consumed) {
    *consumed = 0;
    if (qss->have_final_size) {
        return 0;
    }
    // A copy of the ring's offsets is enough to undo the pushes below: they write into free space,
    // and putting the old head back makes that space free again.
    const RING_BUF saved = qss->ring;
    size_t done = 0;
    while (done < buf_len) {
        // One push may take less than asked, for instance where the storage wraps, so pushing goes
        // on until everything is in or nothing more fits.
        const size_t n = kvrl::ring::push(qss->ring, buf + done, buf_len - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    if (done > 0) {
        // Ranges include both ends: 50 bytes appended at offset 100 become 100 to 149. With done
        // at 0 the end would fall below the start, hence the test above.
        const UINT_RANGE r{saved.head_offset, saved.head_offset + done - 1};
        if (!kvrl_uint_range_set_insert(&qss->pending_set, &r)) {
            qss->ring = saved;
            return 0;
        }
    }
    *consumed = done;
    return 1;
}

// From here on append refuses data, so head_offset stands for the final size.
void kvrl_quic_sstream_set_fin(QUIC_SSTREAM *qss) { qss->have_final_size = 1; }

int quic_sstream_final_size(const QUIC_SSTREAM *qss, uint64_t *final_size) {
    if (!qss->have_final_size) {
        return 0;
    }
    if (final_size != nullptr) {
        *final_size = qss->ring.head_offset;
    }
    return 1;
}

uint64_t kvrl_quic_sstream_cur_size(const QUIC_SSTREAM *qss) { return qss->ring.head_offset; }

int kvrl_quic_sstream_next_frame(QUIC_SSTREAM *qss, size_t skip, QUIC_FRAME_STREAM *hdr, KVRL_QTX_IOVEC *iov,
                                 size_t *num_iov) {
    if (*num_iov < 2) {
        return 0;
    }
    // Pending ranges are taken in list order. Passing over them lets a caller look at later frames
    // before it has marked the earlier ones as sent.
    const UINT_RANGE_SET_ITEM *x = qss->pending_set.head;
    for (size_t i = 0; i < skip && x != nullptr; ++i) {
        x = x->next;
    }
    if (x == nullptr) {
        // Exactly skip ranges, or none: the FIN alone may be due.
        size_t n = 0;
        for (const UINT_RANGE_SET_ITEM *y = qss->pending_set.head; y != nullptr && n <= skip; y = y->next) {
            ++n;
        }
        // With two ranges pending, skip 2 yields the lone FIN and skip 3 yields nothing, so a
        // caller counting skip upwards meets the FIN once and then stops.
        if (n != skip || !qss->have_final_size || qss->fin_sent) {
            return 0;
        }
        hdr->offset = qss->ring.head_offset;
        hdr->length = 0;
        hdr->is_fin = 1;
        *num_iov = 0;
        return 1;
    }
    const uint64_t start = x->range.start;
    uint64_t left = x->range.end - x->range.start + 1;
    uint64_t off = start;
    size_t n = 0;
    // A range wraps at most once, so two pieces cover it: in a ring of 16 bytes, offsets 12 to 19
    // lie at indexes 12 to 15 and then 0 to 3.
    while (left > 0 && n < 2) {
        const unsigned char *p;
        size_t len;
        if (!kvrl::ring::piece_at(qss->ring, off, &p, &len)) {
            return 0;
        }
        if (len == 0) {
            break;
        }
        if (len > left) {
            len = size_t(left);
        }
        iov[n].buf = p;
        iov[n].buf_len = len;
        ++n;
        off += len;
        left -= len;
    }
    hdr->offset = start;
    hdr->length = off - start;
    // The FIN goes with the frame that reaches the end of the stream, also when that frame repeats
    // lost data.
    hdr->is_fin = qss->have_final_size && off == qss->ring.head_offset;
    *num_iov = n;
    return 1;
}

int kvrl_quic_sstream_has_pending(QUIC_SSTREAM *qss) {
    QUIC_FRAME_STREAM hdr{};
    KVRL_QTX_IOVEC iov[2];
    size_t n = 2;
    return kvrl_quic_sstream_next_frame(qss, 0, &hdr, iov, &n);
}

int kvrl_quic_sstream_mark_sent(QUIC_SSTREAM *qss, uint64_t start, uint64_t end) {
    const UINT_RANGE r{start, end};
    // Only the pending set changes. The bytes stay in the ring, since mark_lost may make them
    // pending again.
    if (!kvrl_uint_range_set_remove(&qss->pending_set, &r)) {
        return 0;
    }
    // A reserve used up is made again when memory allows; not having it
    // yet is no failure of the send.
    kvrl::err::Mark quiet;
    (void)refill_reserves(qss);
    return 1;
}

int kvrl_quic_sstream_mark_fin_sent(QUIC_SSTREAM *qss, uint64_t final_size) {
    // Without this check a FIN could be recorded for a size other than the stream's end.
    if (!qss->have_final_size || final_size != qss->ring.head_offset) {
        return 0;
    }
    qss->fin_sent = 1;
    return 1;
}

int kvrl_quic_sstream_mark_lost(QUIC_SSTREAM *qss, uint64_t start, uint64_t end) {
    const UINT_RANGE r{start, end};
    // The reserve is passed by reference to its pointer, so the set can take the item over; the
    // next mark_sent replaces it.
    return kvrl_uint_range_set_insert_reserved(&qss->pending_set, &r, &qss->pending_reserve);
}

int kvrl_quic_sstream_mark_fin_lost(QUIC_SSTREAM *qss) {
    // Once acknowledged, the FIN is not sent again, however late the loss report comes.
    if (qss->fin_acked) {
        return 0;
    }
    qss->fin_sent = 0;
    return 1;
}

int kvrl_quic_sstream_mark_acked(QUIC_SSTREAM *qss, uint64_t start, uint64_t end) {
    const UINT_RANGE r{start, end};
    if (!kvrl_uint_range_set_insert_reserved(&qss->acked_set, &r, &qss->acked_reserve)) {
        return 0;
    }
    // Only the first range can release storage. With 0 to 99 and 200 to 299 acknowledged,
    // cull_offset becomes 100, and the second range waits until the gap is filled.
    const UINT_RANGE h = qss->acked_set.head->range;
    RING_BUF &ring = qss->ring;
    // The upper bound also keeps h.end + 1 below from overflowing.
    if (h.start > ring.cull_offset || h.end >= kvrl::ring::kMaxOffset) {
        return 1;
    }
    // Every byte released is zeroed first, the one at cull_offset too (a
    // range that ends there releases that byte).
    if (qss->secure_clear && h.end >= ring.cull_offset) {
        kvrl::ring::wipe_range(ring, ring.cull_offset, h.end + 1 < ring.head_offset ? h.end + 1 : ring.head_offset);
    }
    if (h.end + 1 > ring.cull_offset) {
        ring.cull_offset = h.end + 1;
    }
    if (ring.head_offset < ring.cull_offset) {
        ring.head_offset = ring.cull_offset;
    }
    return 1;
}

int kvrl_quic_sstream_mark_fin_acked(QUIC_SSTREAM *qss) {
    if (!qss->have_final_size) {
        return 0;
    }
    qss->fin_acked = 1;
    return 1;
}

int kvrl_quic_sstream_all_acked(const QUIC_SSTREAM *qss) {
    if (qss->have_final_size && !qss->fin_acked) {
        return 0;
    }
    if (qss->ring.head_offset == 0) {
        return 1;
    }
    const UINT_RANGE_SET_ITEM *h = qss->acked_set.head;
    // Everything is acknowledged when one range runs from 0 to the last byte: for 500 bytes, 0 to
    // 499. The count is tested first because the set may be empty and its head null.
    return qss->acked_set.count == 1 && h->range.start == 0 && h->range.end + 1 == qss->ring.head_offset;
}

size_t kvrl_quic_sstream_buffer_size(const QUIC_SSTREAM *qss) { return qss->ring.alloc; }
size_t kvrl_quic_sstream_buffer_used(const QUIC_SSTREAM *qss) { return size_t(uint32_t(kvrl::ring::used(qss->ring))); }
size_t kvrl_quic_sstream_buffer_avail(const QUIC_SSTREAM *qss) { return size_t(kvrl::ring::avail(qss->ring)); }

int kvrl_quic_sstream_resize(QUIC_SSTREAM *qss, size_t num_bytes) {
    RING_BUF &ring = qss->ring;
    if (num_bytes == ring.alloc) {
        return 1;
    }
    // The new capacity is stored in 32 bits, so a larger request is refused rather than cut short.
    if (num_bytes < kvrl::ring::used(ring) || num_bytes > UINT32_MAX) {
        return 0;
    }
    // A capacity of 0 has no storage, as at creation.
    unsigned char *data = nullptr;
    if (num_bytes != 0 && (data = static_cast<unsigned char *>(KVRL_MALLOC(num_bytes))) == nullptr) {
        return 0;
    }
    RING_BUF moved{data, uint32_t(num_bytes), ring.head_offset, ring.cull_offset};
    // Bytes keep their stream offsets and only their indexes change. Going from 8 to 12 bytes with
    // offsets 6 to 12 held, the old pieces are 6 to 7 and 8 to 12; the second is split again, with
    // 8 to 11 at their own indexes and 12 at index 0. A capacity of 0 gets here only with nothing
    // held, so the modulo is not reached.
    for (uint64_t off = ring.cull_offset; off < ring.head_offset;) {
        const unsigned char *p;
        size_t len;
        if (!kvrl::ring::piece_at(ring, off, &p, &len) || len == 0) {
            KVRL_FREE(data);
            return 0;
        }
        // Into the new storage, split where it wraps.
        for (size_t done = 0; done < len;) {
            const size_t idx = size_t((off + done) % moved.alloc);
            size_t n = moved.alloc - idx;
            if (n > len - done) {
                n = len - done;
            }
            std::memcpy(moved.data + idx, p + done, n);
            done += n;
        }
        off += len;
    }
    // Vectors handed out by kvrl_quic_sstream_next_frame point into the old storage and must not
    // be used after this.
    kvrl::ring::release_storage(ring.data, ring.alloc, qss->secure_clear != 0);
    ring = moved;
    return 1;
}

void kvrl_quic_sstream_set_secure(QUIC_SSTREAM *qss, int secure) { qss->secure_clear = secure ? 1 : 0; }

void kvrl_quic_sstream_trim_iov(size_t len, KVRL_QTX_IOVEC *iov, size_t num_iov) {
    size_t sum = 0;
    for (size_t i = 0; i < num_iov; ++i) {
        // Vectors of 10, 20 and 5 bytes with len 15 become 10, 5 and 0. The number of vectors
        // stays the same; surplus ones are emptied.
        if (sum >= len) {
            iov[i].buf_len = 0;
        } else if (iov[i].buf_len > len - sum) {
            iov[i].buf_len = len - sum;
        }
        sum += iov[i].buf_len;
    }
}
