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
