/*
 * SM4 (GB/T 32907-2016): the key-schedule record, owned by the caller.
 * The functions are internal to the library.
 */
#ifndef KOVREL_SM4_H
#define KOVREL_SM4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SCHEDULE 32

typedef struct sm4_key_st {
    uint32_t round_keys[SM4_KEY_SCHEDULE];
} SM4_KEY;

#ifdef __cplusplus
}
#endif

#endif
