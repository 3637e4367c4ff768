/*
 * Kovrel dynamic hash table of item pointers: linear hashing, chained
 * buckets, growth and shrinking one bucket at a time.  Items belong to the
 * caller.
 */
#ifndef KOVREL_LHASH_H
#define KOVREL_LHASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_lhash_st KOVREL_LHASH_TABLE;
typedef uint32_t (*KOVREL_LHASH_HASH_FN)(const void *item);
typedef int (*KOVREL_LHASH_COMP_FN)(const void *stored, const void *key);
typedef void (*KOVREL_LHASH_DOALL_FN)(void *item);
typedef void (*KOVREL_LHASH_DOALL_ARG_FN)(void *item, void *arg);
typedef uint32_t (*KOVREL_LHASH_HASH_THUNK)(const void *item, KOVREL_LHASH_HASH_FN hfn);
typedef int (*KOVREL_LHASH_COMP_THUNK)(const void *stored, const void *key, KOVREL_LHASH_COMP_FN cfn);
typedef void (*KOVREL_LHASH_DOALL_THUNK)(void *item, KOVREL_LHASH_DOALL_FN fn);
typedef void (*KOVREL_LHASH_DOALL_ARG_THUNK)(void *item, void *arg, KOVREL_LHASH_DOALL_ARG_FN fn);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/lhash.h>

#endif
