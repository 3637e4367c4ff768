/*
 * ARIA (RFC 5794): the key-schedule record, owned by the caller.  The
 * functions are internal to the library.
 */
#ifndef KOVREL_ARIA_H
#define KOVREL_ARIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARIA_BLOCK_SIZE 16
#define ARIA_MAX_KEYS 17

/* rounds + 1 round keys are used; rounds is 12, 14 or 16. */
typedef struct aria_key_st {
    uint32_t round_keys[ARIA_MAX_KEYS][4];
    uint32_t rounds;
} ARIA_KEY;

#ifdef __cplusplus
}
#endif

#endif
