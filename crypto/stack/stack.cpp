// The generic stack.
#include "internal/stack.h"

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Implements a growable array of untyped pointers with an optional comparator. The sorted flag
// links the parts: inserting, replacing or changing the comparator may clear it, KOVREL_sk_order
// sets it, and searches use it to choose between binary and linear search. Searching does not
// sort, so callers who want binary search must order the stack first. Elements belong to the
// caller: they are freed only by KOVREL_sk_release_all or when a deep copy is undone. Optional
// thunks receive the application's callbacks and call them on the stack's behalf.
constexpr int kMinCapacity = 4;
constexpr int kMax = KOVREL_SK_MAX_COUNT;

void raise_in(const char *func, int reason) {
    ERR_begin_record();
    ERR_record_location(__FILE__, __LINE__, func);
    ERR_record_reason(ERR_LIB_CRYPTO, reason, nullptr);
}

// a and b are addresses of element slots, not the elements themselves. st->comp must not be null;
// each caller checks that first.
int compare(const KOVREL_SK *st, const void *a, const void *b) {
    if (st->cmp_thunk != nullptr) {
        return kvrl::call_app(st->cmp_thunk, st->comp, a, b);
    }
    return kvrl::call_app(st->comp, a, b);
}

// Makes room for n elements beyond count. With exact set the capacity becomes count + n, at least
// 4, and this can shrink the array; otherwise it only grows, with spare room for later inserts.
int sk_reserve(KOVREL_SK *st, int n, int exact) {
    // Written as a subtraction so that count + n is formed only once it is known not to exceed
    // kMax.
    if (kMax - st->count < n) {
        raise_in("sk_reserve", CRYPTO_R_TOO_MANY_RECORDS);
        return 0;
    }
    int needed = std::max(st->count + n, kMinCapacity);
    if (st->data == nullptr) {
        st->data = static_cast<const void **>(KVRL_ZALLOC_ARRAY(static_cast<size_t>(needed), sizeof(void *)));
        if (st->data == nullptr) {
            return 0;
        }
        st->capacity = needed;
        return 1;
    }
    int cap;
    if (exact) {
        if (needed == st->capacity) {
            return 1;
        }
        cap = needed;
    } else {
        if (needed <= st->capacity) {
            return 1;
        }
        // Each step multiplies by 8/5 and rounds down: 4, 6, 9, 14. Growing in proportion keeps
        // repeated appends from reallocating each time.
        cap = st->capacity;
        while (cap < needed) {
            if (cap > kMax - 1) {
                raise_in("sk_reserve", CRYPTO_R_TOO_MANY_RECORDS);
                return 0;
            }
            cap = cap / 5 * 8 + (cap % 5) * 8 / 5;
            if (cap > kMax - 1) {
                cap = kMax;
            }
        }
        if (cap == 0) {
            raise_in("sk_reserve", CRYPTO_R_TOO_MANY_RECORDS);
            return 0;
        }
    }
    auto *d = static_cast<const void **>(
        CRYPTO_mem_resize_array(st->data, static_cast<size_t>(cap), sizeof(void *), __FILE__, __LINE__));
    // On failure the old array is still in st->data, so the stack stays usable.
    if (d == nullptr) {
        return 0;
    }
    st->data = d;
    st->capacity = cap;
    return 1;
}

void kvrl_sk_free_element(const KOVREL_SK *st, KOVREL_SK_FREEFUNC fn, void *e) {
    if (e == nullptr) {
        return;
    }
    if (st->free_thunk != nullptr) {
        kvrl::call_app(st->free_thunk, fn, e);
    } else {
        kvrl::call_app(fn, e);
    }
}

// The caller must have checked that i is in range. Closes the gap by moving the later pointers
// down, so order is kept and a sorted stack stays sorted: with 5 elements, removing index 1 moves
// 3. The removed element is returned, not freed.
void *remove_index(KOVREL_SK *st, int i) {
    const void *e = st->data[i];
    if (i < st->count - 1) {
        std::memmove(&st->data[i], &st->data[i + 1], sizeof(void *) * static_cast<size_t>(st->count - 1 - i));
    }
    --st->count;
    // Fewer than two elements are in order whatever the comparator.
    if (st->count <= 1) {
        st->sorted = 1;
    }
    return const_cast<void *>(e);
}

// Copies shallowly when copy is null, otherwise element by element. A null src gives a new empty
// stack, not an error.
KOVREL_SK *kvrl_sk_copy_worker(const KOVREL_SK *src, KOVREL_SK_COPYFUNC copy, KOVREL_SK_FREEFUNC fr) {
    auto *st = static_cast<KOVREL_SK *>(KVRL_ZALLOC(sizeof(KOVREL_SK)));
    if (st == nullptr) {
        return nullptr;
    }
    if (src == nullptr) {
        st->sorted = 1;
        return st;
    }
    *st = *src;
    // The struct copy brought over the comparator, thunks and sorted flag, but also the pointer to
    // src's array. It is cleared so that the two stacks do not share it.
    st->data = nullptr;
    st->capacity = 0;
    if (src->count == 0) {
        return st;
    }
    st->capacity = std::max(src->count, kMinCapacity);
    st->data = static_cast<const void **>(KVRL_ZALLOC_ARRAY(static_cast<size_t>(st->capacity), sizeof(void *)));
    if (st->data == nullptr) {
        KVRL_FREE(st);
        return nullptr;
    }
    if (copy == nullptr) {
        std::memcpy(st->data, src->data, sizeof(void *) * static_cast<size_t>(src->count));
        return st;
    }
    for (int i = 0; i < src->count; ++i) {
        // The new array starts zeroed, so a null element stays null without calling copy.
        if (src->data[i] == nullptr) {
            continue;
        }
        void *c = src->copy_thunk != nullptr ? kvrl::call_app(src->copy_thunk, copy, src->data[i])
                                             : kvrl::call_app(copy, src->data[i]);
        if (c == nullptr) {
            // Undoes the copies made so far, from i - 1 down to 0. Null entries are skipped by
            // kvrl_sk_free_element.
            while (--i >= 0) {
                kvrl_sk_free_element(st, fr, const_cast<void *>(st->data[i]));
            }
            KVRL_FREE(st->data);
            KVRL_FREE(st);
            return nullptr;
        }
        st->data[i] = c;
    }
    return st;
}

// Returns the index of a match or -1. Without a comparator it matches by pointer identity. option
// has an effect only in a sorted stack with a comparator, so KOVREL_sk_search_nearest finds
// nothing but exact matches in an unsorted one.
int kvrl_sk_find_worker(const KOVREL_SK *st, const void *key, int option, int *pnum) {
    if (st == nullptr || st->count == 0) {
        return -1;
    }
    if (st->comp == nullptr) {
        for (int i = 0; i < st->count; ++i) {
            if (st->data[i] == key) {
                if (pnum != nullptr) {
                    *pnum = 1;
                }
                return i;
            }
        }
        if (pnum != nullptr) {
            *pnum = 0;
        }
        return -1;
    }
    if (key == nullptr) {
        return -1;
    }
    // The comparator expects addresses of slots, so the key is put in a variable of its own and
    // passed by address.
    const void *k = key;
    if (!st->sorted) {
        int first = -1, n = 0;
        for (int i = 0; i < st->count; ++i) {
            if (compare(st, &k, &st->data[i]) == 0) {
                if (first < 0) {
                    first = i;
                }
                ++n;
                // The scan goes on past the first match only when the caller wants a count.
                if (pnum == nullptr) {
                    break;
                }
            }
        }
        if (pnum != nullptr) {
            *pnum = n;
        }
        return first;
    }
    // The count below runs forward from the element found, so it covers all equal elements only if
    // that one is the first of them.
    if (pnum != nullptr) {
        option |= 2;
    }
    const void *found = kvrl_binary_search(&k, st->data, st->count, sizeof(void *), st->comp, st->cmp_thunk, option);
    if (found == nullptr) {
        if (pnum != nullptr) {
            *pnum = 0;
        }
        return -1;
    }
    int idx = static_cast<int>(static_cast<const void *const *>(found) - st->data);
    if (pnum != nullptr) {
        *pnum = 0;
        for (int i = idx; i < st->count && compare(st, &k, &st->data[i]) == 0; ++i) {
            ++*pnum;
        }
    }
    return idx;
}

}  // namespace

extern "C" {

KOVREL_SK *KOVREL_sk_create(void) { return KOVREL_sk_create_reserved(nullptr, 0); }

KOVREL_SK *KOVREL_sk_create_with_cmp(KOVREL_SK_COMPFUNC c) { return KOVREL_sk_create_reserved(c, 0); }

KOVREL_SK *KOVREL_sk_create_reserved(KOVREL_SK_COMPFUNC c, int n) {
    auto *st = static_cast<KOVREL_SK *>(KVRL_ZALLOC(sizeof(KOVREL_SK)));
    if (st == nullptr) {
        return nullptr;
    }
    st->sorted = 1;
    st->comp = c;
    // The capacity is exact but at least 4: n = 2 reserves 4, n = 10 reserves 10.
    if (n > 0 && !sk_reserve(st, n, 1)) {
        KOVREL_sk_release(st);
        return nullptr;
    }
    return st;
}

KOVREL_SK_COMPFUNC KOVREL_sk_set_comparator(KOVREL_SK *st, KOVREL_SK_COMPFUNC c) {
    if (st == nullptr) {
        return nullptr;
    }
    KOVREL_SK_COMPFUNC old = st->comp;
    // An order made with another comparator means nothing to the new one. With at most one element
    // there is no order to lose.
    if (c != old && st->count > 1) {
        st->sorted = 0;
    }
    st->comp = c;
    return old;
}

KOVREL_SK *KOVREL_sk_set_cmp_thunk(KOVREL_SK *st, KOVREL_SK_CMP_THUNK t) {
    if (st != nullptr) {
        st->cmp_thunk = t;
    }
    return st;
}

KOVREL_SK *KOVREL_sk_set_free_thunk(KOVREL_SK *st, KOVREL_SK_FREE_THUNK t) {
    if (st != nullptr) {
        st->free_thunk = t;
    }
    return st;
}

KOVREL_SK *KOVREL_sk_set_copy_thunk(KOVREL_SK *st, KOVREL_SK_COPY_THUNK t) {
    if (st != nullptr) {
        st->copy_thunk = t;
    }
    return st;
}

KOVREL_SK *KOVREL_sk_copy(const KOVREL_SK *st) { return kvrl_sk_copy_worker(st, nullptr, nullptr); }

// fr is used only to free the copies already made when copy fails part-way.
KOVREL_SK *KOVREL_sk_clone_deep(const KOVREL_SK *st, KOVREL_SK_COPYFUNC copy, KOVREL_SK_FREEFUNC fr) {
    return kvrl_sk_copy_worker(st, copy, fr);
}

// n counts elements beyond the current count. A negative n succeeds and does nothing, while 0
// trims spare capacity down to count, at least 4.
int KOVREL_sk_reserve(KOVREL_SK *st, int n) {
    if (st == nullptr) {
        raise_in("KOVREL_sk_reserve", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (n < 0) {
        return 1;
    }
    return sk_reserve(st, n, 1) ? 1 : 0;
}

// Returns the new count, which is at least 1, or 0 on failure. A loc that is negative or past the
// end appends.
int KOVREL_sk_insert(KOVREL_SK *st, const void *data, int loc) {
    if (st == nullptr) {
        raise_in("KOVREL_sk_insert", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (st->count == kMax) {
        raise_in("KOVREL_sk_insert", CRYPTO_R_TOO_MANY_RECORDS);
        return 0;
    }
    if (!sk_reserve(st, 1, 0)) {
        return 0;
    }
    if (loc < 0 || loc >= st->count) {
        loc = st->count;
        st->data[loc] = data;
    } else {
        // Opens a slot at loc: with 5 elements and loc 2, three pointers move up by one. memmove
        // is needed because the ranges overlap.
        std::memmove(&st->data[loc + 1], &st->data[loc], sizeof(void *) * static_cast<size_t>(st->count - loc));
        st->data[loc] = data;
    }
    ++st->count;
    // The stack was sorted before, so comparing the new element with its two neighbours settles
    // whether it still is. Equal neighbours keep the flag.
    if (st->sorted && st->count > 1) {
        if (st->comp == nullptr) {
            st->sorted = 0;
        } else {
            if (loc > 0 && compare(st, &st->data[loc - 1], &st->data[loc]) > 0) {
                st->sorted = 0;
            }
            if (loc < st->count - 1 && compare(st, &st->data[loc + 1], &st->data[loc]) < 0) {
                st->sorted = 0;
            }
        }
    }
    return st->count;
}

int KOVREL_sk_append(KOVREL_SK *st, const void *data) {
    if (st == nullptr) {
        return 0;
    }
    return KOVREL_sk_insert(st, data, st->count);
}

int KOVREL_sk_prepend(KOVREL_SK *st, const void *data) { return KOVREL_sk_insert(st, data, 0); }

// Matches by pointer identity and ignores the comparator; only the first occurrence is removed.
void *KOVREL_sk_remove_item(KOVREL_SK *st, const void *p) {
    if (st == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < st->count; ++i) {
        if (st->data[i] == p) {
            return remove_index(st, i);
        }
    }
    return nullptr;
}

void *KOVREL_sk_remove_at(KOVREL_SK *st, int loc) {
    if (st == nullptr || loc < 0 || loc >= st->count) {
        return nullptr;
    }
    return remove_index(st, loc);
}

void *KOVREL_sk_take_first(KOVREL_SK *st) {
    if (st == nullptr || st->count == 0) {
        return nullptr;
    }
    return remove_index(st, 0);
}

void *KOVREL_sk_take_last(KOVREL_SK *st) {
    if (st == nullptr || st->count == 0) {
        return nullptr;
    }
    return remove_index(st, st->count - 1);
}

int KOVREL_sk_search(KOVREL_SK *st, const void *key) { return kvrl_sk_find_worker(st, key, 2, nullptr); }
int KOVREL_sk_search_nearest(KOVREL_SK *st, const void *key) { return kvrl_sk_find_worker(st, key, 1, nullptr); }
int KOVREL_sk_search_all(KOVREL_SK *st, const void *key, int *pnum) { return kvrl_sk_find_worker(st, key, 2, pnum); }

// Forgets the elements without freeing them and keeps the array, so it can be refilled without a
// new allocation.
void KOVREL_sk_clear(KOVREL_SK *st) {
    if (st == nullptr || st->count == 0) {
        return;
    }
    for (int i = 0; i < st->count; ++i) {
        st->data[i] = nullptr;
    }
    st->count = 0;
}

void KOVREL_sk_release_all(KOVREL_SK *st, KOVREL_SK_FREEFUNC fn) {
    if (st == nullptr) {
        return;
    }
    for (int i = 0; i < st->count; ++i) {
        kvrl_sk_free_element(st, fn, const_cast<void *>(st->data[i]));
    }
    KOVREL_sk_release(st);
}

void KOVREL_sk_release(KOVREL_SK *st) {
    if (st == nullptr) {
        return;
    }
    KVRL_FREE(st->data);
    KVRL_FREE(st);
}

int KOVREL_sk_count(const KOVREL_SK *st) { return st != nullptr ? st->count : -1; }

void *KOVREL_sk_get(const KOVREL_SK *st, int i) {
    if (st == nullptr || i < 0 || i >= st->count) {
        return nullptr;
    }
    return const_cast<void *>(st->data[i]);
}

void *KOVREL_sk_set(KOVREL_SK *st, int i, const void *data) {
    if (st == nullptr) {
        raise_in("KOVREL_sk_set", ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (i < 0 || i >= st->count) {
        ERR_begin_record();
        ERR_record_location(__FILE__, __LINE__, "KOVREL_sk_set");
        ERR_record_reason(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "i=%d", i);
        return nullptr;
    }
    st->data[i] = data;
    // The new element is not compared with its neighbours, so any stack of two or more counts as
    // unsorted until the next KOVREL_sk_order.
    st->sorted = st->count < 2;
    return const_cast<void *>(data);
}

void KOVREL_sk_order(KOVREL_SK *st) {
    if (st == nullptr || st->sorted || st->comp == nullptr) {
        return;
    }
    if (st->count > 1) {
        // std::sort is not stable, so equal elements may change places. The comparator can be
        // given the address of a temporary copy and must judge by the pointer stored there, not by
        // the address.
        std::sort(st->data, st->data + st->count,
                  [st](const void *const &a, const void *const &b) { return compare(st, &a, &b) < 0; });
    }
    st->sorted = 1;
}

int KOVREL_sk_is_ordered(const KOVREL_SK *st) { return st == nullptr ? 1 : st->sorted; }

}  // extern "C"
