// A byte ring addressed by logical stream offset: offset o lives at index
// o mod alloc; the bytes held are [cull_offset, head_offset).  Pushing
// appends at head_offset, culling releases from the front.  No byte at an
// offset of 2^62 or more is stored (the largest QUIC stream offset).
#pragma once

#include "internal/mem.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct RING_BUF {
    unsigned char *data;  // alloc bytes, null while alloc is 0
    uint32_t alloc;
    uint64_t head_offset;  // one past the last byte pushed
    uint64_t cull_offset;  // the oldest byte held
};

namespace kvrl::ring {

constexpr uint64_t kMaxOffset = uint64_t(1) << 62;

inline uint64_t used(const RING_BUF &r) { return r.head_offset - r.cull_offset; }
inline uint64_t avail(const RING_BUF &r) { return r.alloc - used(r); }

// Zeroes [from, to) of the held bytes, in at most two pieces.
inline void wipe_range(RING_BUF &r, uint64_t from, uint64_t to) {
    while (from < to && r.alloc != 0) {
        const size_t idx = size_t(from % r.alloc);
        size_t n = r.alloc - idx;
        if (n > to - from) {
            n = size_t(to - from);
        }
        KOVREL_mem_wipe(r.data + idx, n);
        from += n;
    }
}

// Stores what fits of len bytes at head_offset; returns how many.
inline size_t push(RING_BUF &r, const unsigned char *p, size_t len) {
    uint64_t n = len;
    if (n > avail(r)) {
        n = avail(r);
    }
    if (n > kMaxOffset - r.head_offset) {
        n = kMaxOffset - r.head_offset;
    }
    size_t done = 0;
    while (done < n) {
        const size_t idx = size_t(r.head_offset % r.alloc);
        size_t piece = r.alloc - idx;
        if (piece > n - done) {
            piece = size_t(n - done);
        }
        std::memcpy(r.data + idx, p + done, piece);
        done += piece;
        r.head_offset += piece;
    }
    return done;
}

// The contiguous piece held from logical offset off: to the end of the
// storage or to head_offset.  False when off is outside [cull, head].
inline bool piece_at(const RING_BUF &r, uint64_t off, const unsigned char **buf, size_t *len) {
    if (off < r.cull_offset || off > r.head_offset) {
        return false;
    }
    if (r.alloc == 0) {
        *buf = nullptr;
        *len = 0;
        return true;
    }
    const size_t idx = size_t(off % r.alloc);
    uint64_t n = r.alloc - idx;
    if (n > r.head_offset - off) {
        n = r.head_offset - off;
    }
    *buf = r.data + idx;
    *len = size_t(n);
    return true;
}

// Frees the storage, zeroed over its whole capacity first when asked.
inline void release_storage(unsigned char *data, uint32_t alloc, bool cleanse) {
    if (data != nullptr && cleanse) {
        KOVREL_mem_wipe(data, alloc);
    }
    KVRL_FREE(data);
}

}  // namespace kvrl::ring
