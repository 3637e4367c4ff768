// Stream frame reassembly.
#include "quic_strm_reas.h"

#include "quic_channel.h"
#include "quic_wire.h"

#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

// Turns stream frames that arrive out of order, repeated or overlapping into an ordered run of
// bytes. A set keeps a tree of groups, each a gapless run of stream offsets held as a list of
// frames that abut one another. Insertion checks the final size, trims what was already read,
// locked or held, adds the rest to a group and then joins groups that meet. A reader peeks at the
// lowest group, may lock its head while using the pointers, then unlocks and drops what it
// consumed. Frame storage is charged against an overhead budget in the limits object, which sets
// can share.
constexpr const char *kSrcFile = "ssl/quic/quic_strm_reas";
constexpr const char *kFinalSizeText = "stream final size error";
constexpr const char *kGapsText = "too many gaps in stream data";

// Equality here means "belongs in one group", not "same range". With half-open ranges, [0,10) and
// [10,20) compare equal because 10 < 10 is false, while [0,10) and [11,20) are ordered. Lookups
// and inserts therefore report a neighbour to be merged, and the groups left in the tree have a
// gap of at least one byte between them.
int sframe_group_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const SFRAME_GROUP *>(a);
    const auto *y = static_cast<const SFRAME_GROUP *>(b);
    if (x->range.end < y->range.start) {
        return -1;
    }
    if (y->range.end < x->range.start) {
        return 1;
    }
    return 0;  // overlapping or touching
}

const KVRL_RB_TYPE *group_type() {
    static constexpr KVRL_RB_TYPE type{sframe_group_cmp, offsetof(SFRAME_GROUP, node)};
    return &type;
}

uint64_t frame_len(const SFRAME *f) { return f->range.end - f->range.start; }

// The bytes of a received packet are writable; the set zeroes those it has
// copied away or found not needed when the stream asks for that.
void wipe_source(const SFRAME_SET *set, const unsigned char *d, uint64_t n) {
    if (set->secure_clear != 0 && d != nullptr && n != 0) {
        KOVREL_mem_wipe(const_cast<unsigned char *>(d), size_t(n));
    }
}

void raise(const SFRAME_SET *set, uint64_t code, uint64_t frame_type, const char *reason, int line, const char *func) {
    kvrl_quic_channel_raise(set->limits->channel, code, frame_type, reason, kSrcFile, line, func);
}

// Picks one of three storages for the bytes: a reference to the received packet, the small array
// inside the frame, or a heap block. The frame is not linked or counted here; the caller does
// both, or frees it.
SFRAME *sframe_new(SFRAME_SET *set, const SFRAME_RANGE &r, QUIC_RX_PACKET *pkt, const unsigned char *d) {
    if (pkt == nullptr) {
        return nullptr;
    }
    auto *f = static_cast<SFRAME *>(KVRL_ZALLOC(sizeof(SFRAME)));
    if (f == nullptr) {
        return nullptr;
    }
    f->range = r;
    const uint64_t len = r.end - r.start;
    // Keeping a packet alive for a few bytes wastes the rest of its datagram. A 1200-byte datagram
    // holding 100 stream bytes costs 1100 of overhead.
    const uint64_t extra = pkt->datagram_len > len ? pkt->datagram_len - len : 0;
    SFRAME_LIMITS *lim = set->limits;
    // While the budget lasts the bytes stay in the packet and are not copied. The reference taken
    // here keeps data valid until sframe_free releases it.
    if (extra + lim->overhead < lim->max_overhead) {
        f->storage = SFRAME_PACKET;
        kvrl_qrx_packet_up_ref(pkt);
        f->u.packet = pkt;
        f->data = const_cast<unsigned char *>(d);
        lim->overhead += uint32_t(extra);
        return f;
    }
    if (len <= sizeof f->u.inline_bytes) {
        f->storage = SFRAME_INLINE;
        f->data = f->u.inline_bytes;
    } else {
        f->storage = SFRAME_COPY;
        f->u.buffer = static_cast<unsigned char *>(KVRL_MALLOC(size_t(len)));
        if (f->u.buffer == nullptr) {
            KVRL_FREE(f);
            return nullptr;
        }
        f->data = f->u.buffer;
    }
    if (len != 0) {
        std::memcpy(f->data, d, size_t(len));
    }
    // Reached only after a copy. Borrowed packet bytes are still in use, so they are wiped later,
    // when the frame is dropped, cut or freed.
    wipe_source(set, d, len);
    return f;
}

void sframe_free(SFRAME_SET *set, SFRAME *f) {
    switch (f->storage) {
    case SFRAME_INLINE:
        if (set->secure_clear != 0) {
            KOVREL_mem_wipe(f->u.inline_bytes, sizeof f->u.inline_bytes);
        }
        break;
    case SFRAME_PACKET:
        if (set->secure_clear != 0) {
            KOVREL_mem_wipe(f->data, size_t(frame_len(f)));
        }
        // The refund is computed from the present length, so whatever shortens a packet frame must
        // first add the cut bytes to the overhead. 100 bytes of a 1200-byte datagram are charged
        // 1100; dropping 40 makes it 1140, and freeing the remaining 60 gives back 1200 - 60 =
        // 1140.
        if (f->u.packet->datagram_len > frame_len(f)) {
            set->limits->overhead -= uint32_t(f->u.packet->datagram_len - frame_len(f));
        }
        // Release comes after the wipe and the length check, since both still use the packet.
        kvrl_qrx_packet_release(f->u.packet);
        break;
    default:
        // The frame's bytes start at data, which a drop moves past the
        // start of the buffer; the bytes before it were wiped by the drop.
        if (set->secure_clear != 0) {
            KOVREL_mem_wipe(f->data, size_t(frame_len(f)));
        }
        KVRL_FREE(f->u.buffer);
        break;
    }
    KVRL_FREE(f);
}

// Lowers the set's frame count but not its range count, and leaves the tree alone. Callers unlink
// the group first and adjust range_count themselves.
void group_free(SFRAME_SET *set, SFRAME_GROUP *g) {
    for (SFRAME *f = g->head; f != nullptr;) {
        SFRAME *next = f->next;
        sframe_free(set, f);
        --set->frame_count;
        f = next;
    }
    KVRL_FREE(g);
}

void append_frame(SFRAME_GROUP *g, SFRAME *f) {
    f->next = nullptr;
    f->prev = g->tail;
    if (g->tail != nullptr) {
        g->tail->next = f;
    } else {
        g->head = f;
    }
    g->tail = f;
    ++g->frame_count;
}

// Moves src's frames onto the end of dst's list.
void splice_frames(SFRAME_GROUP *dst, SFRAME_GROUP *src) {
    // With an empty source there is no head to relink, and copying its null tail would lose dst's
    // own tail.
    if (src->head == nullptr) {
        return;
    }
    src->head->prev = dst->tail;
    if (dst->tail != nullptr) {
        dst->tail->next = src->head;
    } else {
        dst->head = src->head;
    }
    dst->tail = src->tail;
    dst->frame_count += src->frame_count;
    // Ownership of the frames has moved, so src is left empty and its shell can be freed without
    // touching them.
    src->head = src->tail = nullptr;
    src->frame_count = 0;
}

// Cuts g's end back to c: 0 when no frame would remain.
int sframe_group_truncate(SFRAME_SET *set, SFRAME_GROUP *g, uint64_t c) {
    while (g->tail != nullptr && g->tail->range.start >= c) {
        SFRAME *f = g->tail;
        g->tail = f->prev;
        if (g->tail != nullptr) {
            g->tail->next = nullptr;
        } else {
            g->head = nullptr;
        }
        // A peek walk may be standing on this frame; clearing the cursor makes its next step
        // return 0 instead of following a freed pointer.
        if (g->cursor == f) {
            g->cursor = nullptr;
        }
        sframe_free(set, f);
        --g->frame_count;
        --set->frame_count;
    }
    SFRAME *f = g->tail;
    if (f == nullptr) {
        return 0;
    }
    const uint64_t x = f->range.end > c ? f->range.end - c : 0;
    if (x != 0) {
        const uint64_t keep = c - f->range.start;
        if (set->secure_clear != 0) {
            KOVREL_mem_wipe(f->data + keep, size_t(x));
        }
        if (f->storage == SFRAME_COPY) {
            // A fresh block rather than a reallocation, so that no copy of
            // the bytes is left behind in a moved block.  The kept bytes
            // start at data, which a partial read may have moved past the
            // start of the block.
            auto *nb = static_cast<unsigned char *>(KVRL_MALLOC(size_t(keep)));
            // If the allocation fails the old, longer block stays in place. That is still correct,
            // because the frame's range and not the block size decides how many bytes are read.
            if (nb != nullptr) {
                std::memcpy(nb, f->data, size_t(keep));
                if (set->secure_clear != 0) {
                    KOVREL_mem_wipe(f->data, size_t(keep));
                }
                KVRL_FREE(f->u.buffer);
                f->u.buffer = f->data = nb;
            }
        } else if (f->storage == SFRAME_PACKET) {
            // The cut bytes are still pinned with the packet, so they now count as overhead and
            // match the later refund in sframe_free.
            set->limits->overhead += uint32_t(x);
        }
        f->range.end = c;
    }
    g->range.end = c;
    return 1;
}

// Asked only when a frame needs a new group. Extending or joining groups never adds one, so a set
// at its limit can still take data that fills its gaps.
int is_range_limit_exceeded(SFRAME_SET *set) {
    if (set->range_count < set->limits->max_ranges) {
        return 0;
    }
    raise(set, QUIC_ERR_FLOW_CONTROL_ERROR, QUIC_FRAME_TYPE_STREAM, kGapsText, __LINE__, "is_range_limit_exceeded");
    return 1;
}

// Puts g back into the tree, joining every group it now overlaps or
// touches.  0 when a join cannot keep any frame (both groups are freed).
int rejoin(SFRAME_SET *set, SFRAME_GROUP *g) {
    const KVRL_RB_TYPE *t = group_type();
    // The group's range has changed, so its place is looked up afresh. It stays counted in
    // range_count while it is out of the tree.
    kvrl_rb_remove(t, &set->root, g);
    for (;;) {
        // Insert hands back a group that compares equal instead of adding g. The loop repeats
        // because the merged group may meet another neighbour: a frame filling [10,20) between
        // [0,10) and [20,30) takes two joins.
        auto *n = static_cast<SFRAME_GROUP *>(kvrl_rb_insert(t, &set->root, g));
        if (n == nullptr) {
            return 1;
        }
        kvrl_rb_remove(t, &set->root, n);
        // Two groups are about to become one, so one is taken off the count; the survivor keeps
        // the other's place.
        --set->range_count;
        if (n->range.start >= g->range.start && n->range.end <= g->range.end) {
            group_free(set, n);
        } else if (g->range.start >= n->range.start && g->range.end <= n->range.end) {
            group_free(set, g);
            g = n;
        } else {
            // Equal starts cannot get here, since one group would then contain the other. The
            // earlier group gives way in the overlap: [0,15) and [10,20) become [0,10) followed by
            // [10,20), and the result spans [0,20).
            SFRAME_GROUP *first = g->range.start < n->range.start ? g : n;
            SFRAME_GROUP *second = first == g ? n : g;
            if (!sframe_group_truncate(set, first, second->range.start)) {
                group_free(set, first);
                group_free(set, second);
                // The first decrement covered n; this one covers g, as neither group survives.
                --set->range_count;
                return 0;
            }
            splice_frames(first, second);
            first->range.end = second->range.end;
            KVRL_FREE(second);
            g = first;
        }
    }
}

}  // namespace

SFRAME_LIMITS *kvrl_sframe_limits_create(QUIC_CHANNEL *channel) {
    auto *lim = static_cast<SFRAME_LIMITS *>(KVRL_ZALLOC(sizeof(SFRAME_LIMITS)));
    if (lim == nullptr) {
        return nullptr;
    }
    lim->max_overhead = SFRAME_DEFAULT_MAX_OVERHEAD;
    lim->max_ranges = SFRAME_DEFAULT_MAX_RANGES;
    lim->channel = channel;
    return lim;
}

void kvrl_sframe_limits_free(SFRAME_LIMITS *limits) { KVRL_FREE(limits); }

// Clears everything, so options such as secure_clear have to be set after this call. The zeroed
// root is the empty tree, and the limits are borrowed and must outlive the set's use of them.
void kvrl_sframe_set_init(SFRAME_SET *set, SFRAME_LIMITS *limits) {
    std::memset(set, 0, sizeof *set);
    set->limits = limits;
}

// Frees frames through the limits, which get their overhead back, so the limits must still exist.
// The limits object itself is not freed.
void kvrl_sframe_set_destroy(SFRAME_SET *set) {
    const KVRL_RB_TYPE *t = group_type();
    while (auto *g = static_cast<SFRAME_GROUP *>(kvrl_rb_min(t, &set->root))) {
        kvrl_rb_remove(t, &set->root, g);
        group_free(set, g);
    }
    set->range_count = 0;
}

// Returns 1 when the bytes are stored or were not needed, and 0 when the frame is refused. A final
// size violation or too many gaps also raises a connection error on the channel; bad arguments and
// allocation failures only return 0.
int kvrl_sframe_set_insert(SFRAME_SET *set, const SFRAME_RANGE *range, QUIC_RX_PACKET *pkt, const unsigned char *data,
                           int fin) {
    static constexpr const char *kFunc = "kvrl_sframe_set_insert";
    const KVRL_RB_TYPE *t = group_type();
    uint64_t s = range->start;
    uint64_t e = range->end;
    const unsigned char *d = data;
    if (e < s || (d == nullptr && e != s)) {
        return 0;
    }
    // A refused frame leaves the set as it was, final size included.
    bool new_final = false;
    // Undoes the final size only if this very call fixed it; one learned from an earlier frame
    // stays.
    const auto refuse = [&] {
        if (new_final) {
            set->have_final_size = 0;
            set->final_size = 0;
        }
        return 0;
    };

    if (fin) {
        if (set->have_final_size) {
            // Once fixed, the final size cannot change. A repeated FIN ending at the same offset
            // is accepted.
            if (e != set->final_size) {
                raise(set, QUIC_ERR_FINAL_SIZE_ERROR, QUIC_FRAME_TYPE_STREAM_FIN, kFinalSizeText, __LINE__, kFunc);
                return 0;
            }
        } else {
            const auto *top = static_cast<const SFRAME_GROUP *>(kvrl_rb_max(t, &set->root));
            // The end may not lie below data already read or buffered: with bytes held up to 100,
            // a FIN ending at 80 is an error.
            if (e < set->read_offset || (top != nullptr && e < top->range.end)) {
                raise(set, QUIC_ERR_FINAL_SIZE_ERROR, QUIC_FRAME_TYPE_STREAM_FIN, kFinalSizeText, __LINE__, kFunc);
                return 0;
            }
            set->final_size = e;
            set->have_final_size = 1;
            new_final = true;
        }
    }
    // Catches data beyond an end that is already known.
    if (set->have_final_size && e > set->final_size) {
        raise(set, QUIC_ERR_FINAL_SIZE_ERROR, fin ? QUIC_FRAME_TYPE_STREAM_FIN : QUIC_FRAME_TYPE_STREAM, kFinalSizeText,
              __LINE__, kFunc);
        return 0;
    }

    // Everything below the read position was handed out already.
    if (e <= set->read_offset) {
        wipe_source(set, d, e - s);
        return 1;
    }
    if (s < set->read_offset) {
        wipe_source(set, d, set->read_offset - s);
        d += set->read_offset - s;
        s = set->read_offset;
    }
    // A reader holds pointers into the locked bytes: they are not replaced.
    if (set->head_locked && set->locked_range.start < e && s < set->locked_range.end) {
        const uint64_t cut = set->locked_range.end < e ? set->locked_range.end : e;
        wipe_source(set, d, cut - s);
        d += cut - s;
        s = cut;
    }
    if (s == e) {
        return 1;
    }

    SFRAME_GROUP key{};
    key.range = {s, e};
    // The key is a group with only a range; the comparison finds any group that overlaps or
    // touches it. There may be several, and rejoin deals with the others.
    auto *g = static_cast<SFRAME_GROUP *>(kvrl_rb_find(t, &set->root, &key));
    if (g == nullptr) {
        if (is_range_limit_exceeded(set)) {
            return refuse();
        }
        SFRAME *f = sframe_new(set, {s, e}, pkt, d);
        if (f == nullptr) {
            return refuse();
        }
        auto *ng = static_cast<SFRAME_GROUP *>(KVRL_ZALLOC(sizeof(SFRAME_GROUP)));
        if (ng == nullptr) {
            sframe_free(set, f);
            return refuse();
        }
        append_frame(ng, f);
        ng->range = {s, e};
        kvrl_rb_insert(t, &set->root, ng);
        ++set->range_count;
        ++set->frame_count;
        return 1;
    }
    // Pure duplicate: the bytes already held win.
    if (s >= g->range.start && e <= g->range.end) {
        wipe_source(set, d, e - s);
        return 1;
    }

    // A few bytes go into an inline frame at the group's edge rather than
    // into a frame of their own.
    SFRAME *head = g->head;
    SFRAME *tail = g->tail;
    constexpr uint64_t kInline = sizeof head->u.inline_bytes;
    // Appends to the inline tail. With a group ending at 104, six free bytes in the tail and a
    // frame [102,112), two bytes are skipped, [104,110) is copied, and [110,112) is left for a
    // frame of its own below.
    if (s >= g->range.start && e > g->range.end && tail->storage == SFRAME_INLINE && frame_len(tail) < kInline) {
        const uint64_t skip = g->range.end - s;
        wipe_source(set, d, skip);
        d += skip;
        s = g->range.end;
        const uint64_t have = frame_len(tail);
        const uint64_t n = e - s < kInline - have ? e - s : kInline - have;
        std::memcpy(tail->u.inline_bytes + have, d, size_t(n));
        wipe_source(set, d, n);
        tail->range.end += n;
        g->range.end += n;
        s += n;
        d += n;
    } else if (s < g->range.start && e <= g->range.end && head->storage == SFRAME_INLINE && frame_len(head) < kInline) {
        wipe_source(set, d + (g->range.start - s), e - g->range.start);
        e = g->range.start;
        const uint64_t have = frame_len(head);
        const uint64_t n = e - s < kInline - have ? e - s : kInline - have;
        std::memmove(head->u.inline_bytes + n, head->u.inline_bytes, size_t(have));
        std::memcpy(head->u.inline_bytes, d + (e - s - n), size_t(n));
        wipe_source(set, d + (e - s - n), n);
        head->range.start -= n;
        g->range.start -= n;
        // The frame covers the whole group and fits in its single inline frame, so it is
        // overwritten in place. Setting s to e skips the general path, and the cursor is cleared
        // because the offsets under it changed.
        e -= n;
    } else if (s < g->range.start && e > g->range.end && g->frame_count == 1 && head->storage == SFRAME_INLINE &&
               e - s <= kInline) {
        std::memcpy(head->u.inline_bytes, d, size_t(e - s));
        wipe_source(set, d, e - s);
        head->range = {s, e};
        g->range = {s, e};
        g->cursor = nullptr;
        s = e;
    }

    // Whatever did not fit inline gets one new frame, trimmed first so that it abuts the group. A
    // frame sticking out on both sides is not trimmed; it replaces the group's contents.
    if (s < e) {
        if (s < g->range.start && e <= g->range.end) {
            wipe_source(set, d + (g->range.start - s), e - g->range.start);
            e = g->range.start;
        } else if (s >= g->range.start && e > g->range.end) {
            wipe_source(set, d, g->range.end - s);
            d += g->range.end - s;
            s = g->range.end;
        }
        // Allocated before any old frame is freed, so the covered frames are still there if this
        // fails.
        SFRAME *f = sframe_new(set, {s, e}, pkt, d);
        if (f == nullptr) {
            return refuse();
        }
        if (s < g->range.start && e > g->range.end) {
            for (SFRAME *o = g->head; o != nullptr;) {
                SFRAME *next = o->next;
                sframe_free(set, o);
                --set->frame_count;
                o = next;
            }
            g->head = g->tail = nullptr;
            g->frame_count = 0;
            g->cursor = nullptr;
            append_frame(g, f);
            g->range = {s, e};
        } else if (s < g->range.start) {
            f->next = g->head;
            g->head->prev = f;
            g->head = f;
            ++g->frame_count;
            g->range.start = s;
        } else {
            append_frame(g, f);
            g->range.end = e;
        }
        ++set->frame_count;
    }
    // The group has grown and may now reach its neighbours.
    return rejoin(set, g) ? 1 : refuse();
}

// Start with a null *iter and call again with the same one to move on. The position lives in the
// group's cursor, not in *iter, so a group supports one walk at a time. The return value is 1 when
// bytes were handed out; the pointers refer to stored bytes and nothing is consumed.
int kvrl_sframe_set_peek(SFRAME_SET *set, void **iter, SFRAME_RANGE *range, const unsigned char **data, int *fin) {
    auto *g = static_cast<SFRAME_GROUP *>(kvrl_rb_min(group_type(), &set->root));
    const SFRAME *f;
    uint64_t off;
    if (*iter == nullptr) {
        off = set->read_offset;
        // The next byte has not arrived. fin can still be set here, when everything up to the
        // final size has been read or the stream is empty.
        if (g == nullptr || g->range.start > off) {
            *range = {off, off};
            *data = nullptr;
            *fin = set->have_final_size && off == set->final_size;
            return 0;
        }
        f = g->head;
    } else {
        // The walk lost its place: another group is now the lowest, or the cursor's frame has
        // gone. The outputs are left untouched.
        if (*iter != g || g->cursor == nullptr) {
            return 0;
        }
        off = g->cursor->range.end;
        f = g->cursor->next;
        if (f == nullptr) {
            *range = {off, off};
            *data = nullptr;
            *fin = set->have_final_size && off == set->final_size;
            *iter = nullptr;
            return 0;
        }
    }
    *range = {off, f->range.end};
    *data = f->data + (off - f->range.start);
    *fin = set->have_final_size && f->range.end == set->final_size;
    *iter = g;
    g->cursor = const_cast<SFRAME *>(f);
    return off < f->range.end;
}

// Consumes bytes up to offset, which may not pass the end of the lowest group. It is refused while
// the head is locked, so a reader unlocks first; an offset equal to the read position succeeds
// even then.
int kvrl_sframe_set_drop(SFRAME_SET *set, uint64_t offset) {
    if (offset == set->read_offset) {
        return 1;
    }
    const KVRL_RB_TYPE *t = group_type();
    auto *g = static_cast<SFRAME_GROUP *>(kvrl_rb_min(t, &set->root));
    if (set->head_locked || g == nullptr || offset < set->read_offset || offset < g->range.start ||
        offset > g->range.end) {
        return 0;
    }
    set->read_offset = offset;
    // Frames wholly below the offset go. Dropping to 15 from [0,10), [10,20) frees the first and
    // leaves k = 5 in the second.
    while (g->head != nullptr && g->head->range.end <= offset) {
        SFRAME *f = g->head;
        g->head = f->next;
        if (g->head != nullptr) {
            g->head->prev = nullptr;
        } else {
            g->tail = nullptr;
        }
        if (g->cursor == f) {
            g->cursor = nullptr;
        }
        sframe_free(set, f);
        --g->frame_count;
        --set->frame_count;
    }
    if (g->head == nullptr) {
        kvrl_rb_remove(t, &set->root, g);
        KVRL_FREE(g);
        --set->range_count;
        return 1;
    }
    SFRAME *f = g->head;
    const uint64_t k = offset > f->range.start ? offset - f->range.start : 0;
    if (k != 0) {
        // Inline bytes have to stay at the front of their array, because insertion finds the free
        // space from the frame length alone. Dropping 4 of 10 moves 6 bytes down and wipes the 4
        // stale ones after them.
        if (f->storage == SFRAME_INLINE) {
            const uint64_t left = frame_len(f) - k;
            std::memmove(f->u.inline_bytes, f->u.inline_bytes + k, size_t(left));
            if (set->secure_clear != 0) {
                KOVREL_mem_wipe(f->u.inline_bytes + left, size_t(k));
            }
        } else {
            if (set->secure_clear != 0) {
                KOVREL_mem_wipe(f->data, size_t(k));
            }
            // Only data moves; u.buffer keeps the start of the block, which is what must be freed.
            f->data += k;
            if (f->storage == SFRAME_PACKET) {
                // The dropped bytes remain pinned with the packet and become overhead, as in a
                // truncation.
                set->limits->overhead += uint32_t(k);
            }
        }
        f->range.start = offset;
    }
    g->range.start = offset;
    return 1;
}

int kvrl_sframe_set_readable(const SFRAME_SET *set, uint64_t *bytes, int *fin) {
    const auto *g = static_cast<const SFRAME_GROUP *>(kvrl_rb_min(group_type(), &set->root));
    // Only the lowest group can be readable, and only if it starts at the read position. With
    // read_offset 10 and groups [10,30) and [40,50), 20 bytes are readable.
    const uint64_t n = g != nullptr && g->range.start == set->read_offset ? g->range.end - set->read_offset : 0;
    *bytes = n;
    *fin = set->have_final_size && set->read_offset + n == set->final_size;
    return 1;
}

// Locks do not nest, and the range must be non-empty and start at the read position. While it is
// held, insertion skips the locked bytes and drop refuses to move.
int kvrl_sframe_set_lock_head(SFRAME_SET *set, const SFRAME_RANGE *range) {
    if (set->head_locked || range->start != set->read_offset || range->start >= range->end) {
        return 0;
    }
    set->locked_range = *range;
    set->head_locked = 1;
    return 1;
}

// locked_range keeps its old value, which is harmless as it is consulted only while head_locked is
// set.
void kvrl_sframe_set_unlock_head(SFRAME_SET *set) { set->head_locked = 0; }

uint32_t kvrl_sframe_set_frame_count(const SFRAME_SET *set) { return set->frame_count; }

uint32_t kvrl_sframe_set_range_count(const SFRAME_SET *set) { return set->range_count; }
