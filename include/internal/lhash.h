// The dynamic hash table's record and internal calls.
#pragma once

#include <kovrel/lhash.h>

struct KOVREL_LHASH_NODE {
    void *item;
    KOVREL_LHASH_NODE *next;
    uint32_t hash;
};

struct kvrl_lhash_st {
    KOVREL_LHASH_NODE **buckets;
    KOVREL_LHASH_COMP_FN compare;
    KOVREL_LHASH_HASH_FN hash;
    KOVREL_LHASH_HASH_THUNK hash_thunk;
    KOVREL_LHASH_COMP_THUNK compare_thunk;
    KOVREL_LHASH_DOALL_THUNK walk_thunk;
    KOVREL_LHASH_DOALL_ARG_THUNK walk_arg_thunk;
    uint32_t buckets_in_use;
    uint32_t buckets_allocated;
    uint32_t split_point;
    uint32_t split_limit;
    uint32_t upper_load;
    uint32_t lower_load;
    uint32_t count;
    int32_t error_count;
};

extern "C" {
KOVREL_LHASH_NODE **kvrl_lhash_locate(KOVREL_LHASH_TABLE *t, const void *key, uint32_t *hash_out);
uint32_t KOVREL_lhash_str_hash_nocase(const char *s);
// The walk of every item, from the last bucket in use down: without an
// argument fn(item) (through the table's walk adapter when set), with one
// fn_arg(item, arg) (through arg_thunk when given).
void kvrl_lhash_for_each_worker(KOVREL_LHASH_TABLE *t, int with_arg, KOVREL_LHASH_DOALL_FN fn,
                                KOVREL_LHASH_DOALL_ARG_FN fn_arg, KOVREL_LHASH_DOALL_ARG_THUNK arg_thunk, void *arg);
}
