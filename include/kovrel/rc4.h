/*
 * RC4 stream cipher: the state record, owned by the caller.  The functions
 * are internal to the library.
 */
#ifndef KOVREL_RC4_H
#define KOVREL_RC4_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rc4_key_st {
    unsigned char x;         /* index i of the keystream generator */
    unsigned char y;         /* index j */
    unsigned char data[256]; /* the permutation S */
} RC4_KEY;

#ifdef __cplusplus
}
#endif

#endif
