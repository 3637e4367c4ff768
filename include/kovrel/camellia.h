/*
 * Camellia (RFC 3713): the key-schedule record, owned by the caller.  The
 * functions are internal to the library.
 */
#ifndef KOVREL_CAMELLIA_H
#define KOVREL_CAMELLIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAMELLIA_BLOCK_SIZE 16
#define CAMELLIA_TABLE_WORDS 68

/* The subkeys as pairs of words in the order encryption consumes them;
 * grand_rounds counts groups of six Feistel rounds (3 or 4). */
typedef struct camellia_key_st {
    uint32_t round_keys[CAMELLIA_TABLE_WORDS];
    int32_t grand_rounds;
} CAMELLIA_KEY;

#ifdef __cplusplus
}
#endif

#endif
