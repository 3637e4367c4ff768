// Integer range sets.
#include "uint_set.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <utility>

namespace {

// A fresh item, or the reserve's when memory runs out (the reserve is then
// the caller's to refill).
UINT_RANGE_SET_ITEM *new_item(uint64_t start, uint64_t end, UINT_RANGE_SET_ITEM **reserve) {
    UINT_RANGE_SET_ITEM *x = nullptr;
    if (reserve != nullptr && *reserve != nullptr) {
        kvrl::err::Mark refusal;  // met by the reserve: no failure to report
        x = static_cast<UINT_RANGE_SET_ITEM *>(KVRL_MALLOC(sizeof(UINT_RANGE_SET_ITEM)));
        // The reserve is spent only after a real allocation has failed. The exchange nulls the
        // caller's pointer, so ownership passes to the set, which later releases the item with
        // KVRL_FREE like its other items.
        if (x == nullptr) {
            x = std::exchange(*reserve, nullptr);
        }
    } else {
        x = static_cast<UINT_RANGE_SET_ITEM *>(KVRL_MALLOC(sizeof(UINT_RANGE_SET_ITEM)));
    }
    if (x != nullptr) {
        x->next = nullptr;
        x->prev = nullptr;
        x->range = UINT_RANGE{start, end};
    }
    return x;
}

// Frees x as well as unlinking it, so callers copy any bound or neighbour they still need from x
// first.
void unlink_free(UINT_RANGE_SET *s, UINT_RANGE_SET_ITEM *x) {
    if (x->prev != nullptr) {
        x->prev->next = x->next;
    } else {
        s->head = x->next;
    }
    if (x->next != nullptr) {
        x->next->prev = x->prev;
    } else {
        s->tail = x->prev;
    }
    --s->count;
    KVRL_FREE(x);
}

// Links x directly after `after` (at the head when `after` is null).
void link_after(UINT_RANGE_SET *s, UINT_RANGE_SET_ITEM *after, UINT_RANGE_SET_ITEM *x) {
    x->prev = after;
    // Read before after->next or s->head is overwritten below. Neither order nor merging is
    // checked here: the caller picks a position that keeps the list ascending.
    x->next = after != nullptr ? after->next : s->head;
    if (x->next != nullptr) {
        x->next->prev = x;
    } else {
        s->tail = x;
    }
    if (after != nullptr) {
        after->next = x;
    } else {
        s->head = x;
    }
    ++s->count;
}

// Closed ranges share a value when the larger start is not above the smaller end. Ranges that
// merely touch do not count: 1-3 against 4-6 gives lo 4 and hi 3. Insert joins those separately.
bool overlaps(const UINT_RANGE_SET_ITEM *z, uint64_t start, uint64_t end) {
    const uint64_t lo = z->range.start > start ? z->range.start : start;
    const uint64_t hi = z->range.end < end ? z->range.end : end;
    return lo <= hi;
}

}  // namespace

void kvrl_uint_range_set_init(UINT_RANGE_SET *s) {
    s->head = nullptr;
    s->tail = nullptr;
    s->count = 0;
}

void kvrl_uint_range_set_destroy(UINT_RANGE_SET *s) {
    UINT_RANGE_SET_ITEM *x = s->head;
    while (x != nullptr) {
        UINT_RANGE_SET_ITEM *n = x->next;
        KVRL_FREE(x);
        x = n;
    }
}

int kvrl_uint_range_set_insert(UINT_RANGE_SET *s, const UINT_RANGE *range) {
    return kvrl_uint_range_set_insert_reserved(s, range, nullptr);
}

int kvrl_uint_range_set_insert_reserved(UINT_RANGE_SET *s, const UINT_RANGE *range, UINT_RANGE_SET_ITEM **reserve) {
    const uint64_t start = range->start, end = range->end;
    if (start > end) {
        return 0;
    }
    if (s->tail == nullptr) {
        UINT_RANGE_SET_ITEM *x = new_item(start, end, reserve);
        if (x == nullptr) {
            return 0;
        }
        link_after(s, nullptr, x);
        return 1;
    }
    if (start > s->tail->range.end) {
        // The + 1 cannot wrap, because tail's end is below start here.
        if (start == s->tail->range.end + 1) {
            s->tail->range.end = end;
            return 1;
        }
        UINT_RANGE_SET_ITEM *x = new_item(start, end, reserve);
        if (x == nullptr) {
            return 0;
        }
        link_after(s, s->tail, x);
        return 1;
    }
    // The new range covers the whole set, so the head item is reused for it and the rest are
    // freed; no allocation can fail.
    if (start <= s->head->range.start && end >= s->tail->range.end) {
        s->head->range = UINT_RANGE{start, end};
        while (s->head->next != nullptr) {
            unlink_free(s, s->head->next);
        }
        return 1;
    }
    // A range below the whole set goes straight to the head. Otherwise the walk runs down from the
    // tail, and every item already passed lies wholly above end.
    UINT_RANGE_SET_ITEM *z = end < s->head->range.start ? s->head : s->tail;
    while (z != nullptr) {
        UINT_RANGE_SET_ITEM *p = z->prev;
        if (z->range.start <= start && z->range.end >= end) {
            return 1;
        }
        if (overlaps(z, start, end)) {
            if (end > z->range.end) {
                z->range.end = end;
            }
            // z absorbs every lower item the new range reaches, f being the lowest. With 1-3, 6-8
            // and 12-14, inserting 3-7 stops at z = 6-8 and f = 1-3; z becomes 1-8 and the old 1-3
            // is freed.
            UINT_RANGE_SET_ITEM *f = z;
            while (f->prev != nullptr && overlaps(f->prev, start, end)) {
                f = f->prev;
            }
            z->range.start = start < f->range.start ? start : f->range.start;
            if (f != z) {
                UINT_RANGE_SET_ITEM *const below = f->prev;  // stays
                while (z->prev != below) {
                    unlink_free(s, z->prev);
                }
            }
            // The grown range may now touch a neighbour it did not overlap, and the two must
            // become one item to keep a gap between neighbours.
            if (z->prev != nullptr && z->prev->range.end + 1 == z->range.start) {
                z->range.start = z->prev->range.start;
                unlink_free(s, z->prev);
            }
            if (z->next != nullptr && z->range.end + 1 == z->next->range.start) {
                z->range.end = z->next->range.end;
                unlink_free(s, z->next);
            }
            return 1;
        }
        // The range falls in the gap between p and z. It extends whichever neighbour it touches,
        // and if it touches both, z takes over p: 4-7 between 1-3 and 8-10 leaves 1-10. A new item
        // is needed only when it touches neither.
        if (end < z->range.start && (p == nullptr || p->range.end < start)) {
            if (end + 1 == z->range.start) {
                z->range.start = start;
                if (p != nullptr && p->range.end + 1 == start) {
                    z->range.start = p->range.start;
                    unlink_free(s, p);
                }
            } else if (p != nullptr && p->range.end + 1 == start) {
                p->range.end = end;
            } else {
                UINT_RANGE_SET_ITEM *x = new_item(start, end, reserve);
                if (x == nullptr) {
                    return 0;
                }
                link_after(s, p, x);
            }
            return 1;
        }
        z = p;
    }
    return 1;
}

int kvrl_uint_range_set_remove(UINT_RANGE_SET *s, const UINT_RANGE *range) {
    const uint64_t start = range->start, end = range->end;
    if (start > end) {
        return 0;
    }
    UINT_RANGE_SET_ITEM *z = s->tail;
    while (z != nullptr) {
        UINT_RANGE_SET_ITEM *p = z->prev;
        // Lower items end lower still, so nothing further down can be hit.
        if (start > z->range.end) {
            return 1;
        }
        if (start <= z->range.start) {
            if (end >= z->range.end) {
                unlink_free(s, z);
            } else if (end >= z->range.start) {
                // end is below z's end here, so end + 1 neither wraps nor empties the item.
                z->range.start = end + 1;
            }
            z = p;
            continue;
        }
        // The removal lies strictly inside z and splits it: taking 4-6 from 1-10 creates 7-10 and
        // trims z to 1-3. The upper part is allocated before z is cut, and no higher item has been
        // touched by then, so failure leaves the set unchanged.
        if (end < z->range.end) {
            UINT_RANGE_SET_ITEM *x = new_item(end + 1, z->range.end, nullptr);
            if (x == nullptr) {
                return 0;
            }
            link_after(s, z, x);
        }
        // start is above z's start here, so start - 1 cannot wrap and z keeps at least one value.
        z->range.end = start - 1;
        return 1;
    }
    return 1;
}

int kvrl_uint_range_set_query(const UINT_RANGE_SET *s, uint64_t v) {
    for (const UINT_RANGE_SET_ITEM *z = s->tail; z != nullptr; z = z->prev) {
        if (z->range.start <= v && v <= z->range.end) {
            return 1;
        }
        // v lies in the gap just above this item, since the higher ones were already ruled out.
        if (z->range.end < v) {
            return 0;
        }
    }
    return 0;
}
