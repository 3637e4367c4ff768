/*
 * RC2 (RFC 2268): the key-schedule record, owned by the caller.  The
 * functions are internal to the library.
 */
#ifndef KOVREL_RC2_H
#define KOVREL_RC2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RC2_ENCRYPT 1
#define RC2_DECRYPT 0
#define RC2_BLOCK 8
#define RC2_KEY_LENGTH 16

/* The 64 16-bit subkeys K[0..63], each in the low half of its word. */
typedef struct rc2_key_st {
    uint32_t data[64];
} RC2_KEY;

#ifdef __cplusplus
}
#endif

#endif
