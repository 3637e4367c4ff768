/*
 * Blowfish: the key-schedule record, owned by the caller.  The functions
 * are internal to the library.
 */
#ifndef KOVREL_BLOWFISH_H
#define KOVREL_BLOWFISH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BF_ENCRYPT 1
#define BF_DECRYPT 0
#define BF_ROUNDS 16
#define BF_BLOCK 8

typedef struct bf_key_st {
    uint32_t P[BF_ROUNDS + 2];
    uint32_t S[4 * 256];
} BF_KEY;

#ifdef __cplusplus
}
#endif

#endif
