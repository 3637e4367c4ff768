/*
 * Kovrel block-cipher modes: CBC, CFB, OFB, CTR, GCM, CCM, OCB, XTS,
 * ciphertext stealing and key wrap over any cipher with a 16-byte block.
 *
 * A mode takes the cipher as a function pointer and its key schedule as an
 * opaque pointer, passed unchanged to the function; the function may be
 * native or 68k code.  The stream-like modes keep their state (IV, counter,
 * keystream position) in buffers that the caller owns and passes to every
 * call; the AEAD modes keep it in a context record owned by the caller.
 * The key schedule must outlive every context that points at it.
 *
 * Lengths are byte counts.  Unless a function says otherwise, in and out
 * may be the same buffer but must not overlap otherwise.
 */
#ifndef KOVREL_MODES_H
#define KOVREL_MODES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts (or decrypts, by the schedule) one 16-byte block; in may equal out. */
typedef void (*block128_f)(const unsigned char in[16], unsigned char out[16], const void *key);
/* CBC over whole blocks, ivec updated to the last ciphertext block; enc 1/0. */
typedef void (*cbc128_f)(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                         unsigned char ivec[16], int enc);
/* CTR over whole blocks; only bytes 12-15 of ivec count (big-endian, mod 2^32);
 * ivec itself is not changed. */
typedef void (*ctr128_f)(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                         const unsigned char ivec[16]);
/* CCM over whole blocks: counter in bytes 8-15 of ivec (not written back),
 * CBC-MAC over the plaintext into cmac. */
typedef void (*ccm128_f)(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                         const unsigned char ivec[16], unsigned char cmac[16]);
/* OCB over whole blocks, numbered from start_block_num; updates offset and checksum. */
typedef void (*ocb128_f)(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                         size_t start_block_num, unsigned char offset_i[16], const unsigned char L_[][16],
                         unsigned char checksum[16]);

/* GCM (SP 800-38D).  Fields are internal; the record may be embedded. */
typedef struct gcm128_context {
    unsigned char Yi[16];
    unsigned char EKi[16];
    unsigned char EK0[16];
    uint64_t len[2]; /* AAD bytes, message bytes */
    unsigned char Xi[16];
    unsigned char H[16];
    uint64_t Htable[16][2]; /* high, low halves */
    void (*ginit)(uint64_t Htable[16][2], const unsigned char H[16]);
    void (*ghash)(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp, size_t len);
    void (*gmult)(unsigned char Xi[16], const uint64_t Htable[16][2]);
    unsigned int mres, ares;
    block128_f block;
    const void *key;
    unsigned char Xn[48];
    int iv_set; /* 1 after a valid setiv; 0 refuses data and tags */
} GCM128_CONTEXT;

/* CCM (SP 800-38C, RFC 3610).  Fields are internal. */
typedef struct ccm128_context {
    unsigned char nonce[16];
    unsigned char cmac[16];
    uint64_t blocks;
    block128_f block;
    const void *key;
} CCM128_CONTEXT;

/* OCB (RFC 7253).  Fields are internal; the L table is owned. */
typedef struct ocb128_context {
    block128_f encrypt;
    block128_f decrypt;
    const void *keyenc;
    const void *keydec;
    ocb128_f stream;
    uint32_t l_index;
    uint32_t max_l_index;
    unsigned char l_star[16];
    unsigned char l_dollar[16];
    unsigned char (*l)[16];
    struct {
        uint64_t blocks_hashed;
        uint64_t blocks_processed;
        unsigned char offset_aad[16];
        unsigned char sum[16];
        unsigned char offset[16];
        unsigned char checksum[16];
    } sess;
} OCB128_CONTEXT;

/* XTS (IEEE 1619, SP 800-38E): filled by the caller for one direction. */
typedef struct xts128_context {
    const void *key1; /* data key: encryption or decryption schedule */
    const void *key2; /* tweak key: always an encryption schedule */
    block128_f block1;
    block128_f block2;
} XTS128_CONTEXT;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/modes.h>

#endif
