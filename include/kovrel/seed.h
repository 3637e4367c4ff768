/*
 * SEED (RFC 4269): the key-schedule record, owned by the caller.  The
 * functions are internal to the library.
 */
#ifndef KOVREL_SEED_H
#define KOVREL_SEED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEED_BLOCK_SIZE 16
#define SEED_KEY_LENGTH 16

/* Two subkeys per round for 16 rounds. */
typedef struct seed_key_st {
    uint32_t round_keys[32];
} SEED_KEY;

#ifdef __cplusplus
}
#endif

#endif
