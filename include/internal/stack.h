// The generic stack's record, for the library's own users and tests.
#pragma once

#include <kovrel/stack.h>

struct kvrl_stack_st {
    int count;
    const void **data;
    int sorted;
    int capacity;
    KOVREL_SK_COMPFUNC comp;
    KOVREL_SK_CMP_THUNK cmp_thunk;
    KOVREL_SK_FREE_THUNK free_thunk;
    KOVREL_SK_COPY_THUNK copy_thunk;
};

#include "internal/bridge.h"

namespace kvrl {

// The element adapters of a typed stack the library makes and hands out:
// the element functions a caller passes to the stack (compare, copy,
// release) are called through the callback bridge.
inline int sk_cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return call_app(fn, a, b); }
inline void sk_free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { call_app(fn, e); }
inline void *sk_copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return call_app(fn, e); }

// A new empty typed stack with its three element adapters; null when
// memory runs out.
inline KOVREL_SK *sk_create_typed() {
    return KOVREL_sk_set_copy_thunk(
        KOVREL_sk_set_free_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create(), sk_cmp_adapter), sk_free_adapter),
        sk_copy_adapter);
}

}  // namespace kvrl
