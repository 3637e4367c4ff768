// A set of 64-bit unsigned integers kept as an ordered list of disjoint,
// non-touching closed ranges.  Its users add and remove near the high end
// (new packet numbers, new stream bytes), so every walk starts at the
// highest range.
//
// Invariants after every successful call: items ascend from head to tail,
// neighbours a < b have a.end + 1 < b.start, and no item is empty.  On
// failure (start > end, or no memory for a new item) the set is unchanged:
// allocations come before any change.  No error is queued here.
#pragma once

#include <cstddef>
#include <cstdint>

struct UINT_RANGE {
    uint64_t start, end;  // both inclusive
};

struct UINT_RANGE_SET_ITEM {
    UINT_RANGE_SET_ITEM *next;  // higher values
    UINT_RANGE_SET_ITEM *prev;  // lower values
    UINT_RANGE range;
};

struct UINT_RANGE_SET {
    UINT_RANGE_SET_ITEM *head;  // lowest range
    UINT_RANGE_SET_ITEM *tail;  // highest range
    uint32_t count;
};

void kvrl_uint_range_set_init(UINT_RANGE_SET *s);
// Frees every item; the set must be initialised again before further use.
void kvrl_uint_range_set_destroy(UINT_RANGE_SET *s);
// 1 on success (also when nothing changed), 0 when start > end or out of
// memory.
int kvrl_uint_range_set_insert(UINT_RANGE_SET *s, const UINT_RANGE *range);
// The same, for callers that cannot report a failure: when no item can be
// allocated, the set takes *reserve (when set) and clears it.
int kvrl_uint_range_set_insert_reserved(UINT_RANGE_SET *s, const UINT_RANGE *range, UINT_RANGE_SET_ITEM **reserve);
int kvrl_uint_range_set_remove(UINT_RANGE_SET *s, const UINT_RANGE *range);
int kvrl_uint_range_set_query(const UINT_RANGE_SET *s, uint64_t v);
