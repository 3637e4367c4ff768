/*
 * Poly1305 one-time authenticator (RFC 8439 section 2.5): the context
 * record, owned by the caller.  The functions are internal to the library.
 */
#ifndef KOVREL_POLY1305_H
#define KOVREL_POLY1305_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POLY1305_BLOCK_SIZE 16
#define POLY1305_KEY_SIZE 32
#define POLY1305_DIGEST_SIZE 16

/* Block routine: absorbs len bytes (a non-zero multiple of 16), each block
 * with 2^128 * padbit added.  Emit routine: writes the tag. */
typedef void (*poly1305_blocks_f)(void *state, const unsigned char *in, size_t len, uint32_t padbit);
typedef void (*poly1305_emit_f)(void *state, unsigned char mac[16], const uint32_t nonce[4]);

typedef struct poly1305_context_st {
    uint64_t opaque[24]; /* state of the chosen processor routines */
    uint32_t nonce[4];   /* key half s, as little-endian words */
    unsigned char data[POLY1305_BLOCK_SIZE];
    uint32_t num; /* bytes pending in data (0-15) */
    poly1305_blocks_f blocks;
    poly1305_emit_f emit;
} POLY1305_CTX;

#ifdef __cplusplus
}
#endif

#endif
