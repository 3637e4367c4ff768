/*
 * CAST-128 (RFC 2144): the key-schedule record, owned by the caller.  The
 * functions are internal to the library.
 */
#ifndef KOVREL_CAST_H
#define KOVREL_CAST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAST_ENCRYPT 1
#define CAST_DECRYPT 0
#define CAST_BLOCK 8
#define CAST_KEY_LENGTH 16

/* round_keys[i] = {masking key Km, rotation (Kr + 16) mod 32} of round i + 1. */
typedef struct cast_key_st {
    uint32_t round_keys[16][2];
    int32_t short_key; /* 12 rounds: keys of at most 80 bits */
} CAST_KEY;

#ifdef __cplusplus
}
#endif

#endif
