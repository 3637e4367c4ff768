/*
 * DES, triple DES and DESX: the key-schedule record, owned by the caller.
 * The functions are internal to the library.
 */
#ifndef KOVREL_DES_H
#define KOVREL_DES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DES_ENCRYPT 1
#define DES_DECRYPT 0

/* Round key i (of round i + 1, encryption order) as two words: word 0 holds
 * the subkey groups that meet S-boxes 1, 3, 5, 7, word 1 (rotated right by
 * four bits) those of S-boxes 2, 4, 6, 8. */
typedef struct des_key_st {
    uint32_t round_keys[16][2];
} DES_KEY;

#ifdef __cplusplus
}
#endif

#endif
