/*
 * IDEA: the key-schedule record, owned by the caller.  The functions are
 * internal to the library.
 */
#ifndef KOVREL_IDEA_H
#define KOVREL_IDEA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IDEA_ENCRYPT 1
#define IDEA_DECRYPT 0
#define IDEA_BLOCK 8
#define IDEA_KEY_LENGTH 16

/* Rows 0-7: the six 16-bit subkeys of a round; row 8: the four of the
 * output transformation.  Each subkey in the low half of its word. */
typedef struct idea_key_st {
    uint32_t data[9][6];
} IDEA_KEY;

#ifdef __cplusplus
}
#endif

#endif
