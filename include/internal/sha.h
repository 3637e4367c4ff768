// SHA-1 and SHA-2 (FIPS 180-4, SP 800-208 SHA-256/192): caller-owned
// contexts and their working functions, for the providers' digests, the
// constant-time record MAC (the one-block transforms) and SLH-DSA.
//
// The contexts hold no pointers and may be copied byte for byte.  Order of
// use: init, any number of updates, final; after a final a context must be
// initialised again.  None of these functions checks its pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_SHA_CBLOCK 64
#define KVRL_SHA512_CBLOCK 128

// SHA-1: the 64-byte-block scheme with five chaining words.
typedef struct kvrl_sha_ctx_st {
    uint32_t h[5];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[KVRL_SHA_CBLOCK];
    uint32_t fill;
} SHA_CTX;

// SHA-224, SHA-256, SHA-256/192: the scheme with eight chaining words and
// the output length in bytes fixed by the init (28, 32 or 24).
typedef struct kvrl_sha256_ctx_st {
    uint32_t h[8];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[KVRL_SHA_CBLOCK];
    uint32_t fill;
    uint32_t out_len;
} SHA256_CTX;

// SHA-384, SHA-512, SHA-512/224, SHA-512/256: 64-bit words, 128-byte
// blocks, a 128-bit bit count; out_len 48, 64, 28 or 32.
typedef struct kvrl_sha512_ctx_st {
    uint64_t h[8];
    uint64_t bits_lo;
    uint64_t bits_hi;
    uint8_t block[KVRL_SHA512_CBLOCK];
    uint32_t fill;
    uint32_t out_len;
} SHA512_CTX;

// The SSLv3 master-secret command of kvrl_sha1_ctrl (and of the MD5+SHA-1
// control): the context then yields the SSLv3 certificate-verify hash.
#define KVRL_DIGEST_CTRL_SSL3_MS 29

extern "C" {

// SHA-1.  Init, update and final return 1.
int kvrl_sha1_init(SHA_CTX *c);
int kvrl_sha1_update(SHA_CTX *c, const void *data, size_t len);
int kvrl_sha1_final(uint8_t *out, SHA_CTX *c);
// Compresses exactly one 64-byte block into h; counts and buffer untouched.
void kvrl_sha1_transform(SHA_CTX *c, const uint8_t *block);
// Compresses n >= 1 consecutive 64-byte blocks at any alignment.
void kvrl_sha1_block(SHA_CTX *c, const void *data, size_t n);
// cmd 29 with a 48-byte secret: the SSLv3 master-secret step (1); any other
// command: -2; a null context or another secret length: 0 (context unchanged).
int kvrl_sha1_ctrl(SHA_CTX *c, int cmd, int mslen, void *ms);
// SHA-1 of one buffer; a null output selects the opener's own 20-byte buffer.
uint8_t *kvrl_sha1_oneshot(const uint8_t *data, size_t len, uint8_t *out);

// SHA-224/256/256-192 on SHA256_CTX.  The inits return 1.
int kvrl_sha224_init(SHA256_CTX *c);
int kvrl_sha256_init(SHA256_CTX *c);
int kvrl_sha256_192_init(SHA256_CTX *c);
int kvrl_sha256_update(SHA256_CTX *c, const void *data, size_t len);
int kvrl_sha224_update(SHA256_CTX *c, const void *data, size_t len);
// Writes out_len bytes (whole words only); 0 when out_len exceeds 32.
int kvrl_sha256_final(uint8_t *out, SHA256_CTX *c);
int kvrl_sha224_final(uint8_t *out, SHA256_CTX *c);
void kvrl_sha256_transform(SHA256_CTX *c, const uint8_t *block);
void kvrl_sha256_block(SHA256_CTX *c, const void *data, size_t n);

// SHA-384/512/512-224/512-256 on SHA512_CTX.  The inits return 1.
int kvrl_sha384_init(SHA512_CTX *c);
int kvrl_sha512_init(SHA512_CTX *c);
int kvrl_sha512_224_init(SHA512_CTX *c);
int kvrl_sha512_256_init(SHA512_CTX *c);
int kvrl_sha512_update(SHA512_CTX *c, const void *data, size_t len);
int kvrl_sha384_update(SHA512_CTX *c, const void *data, size_t len);
// 0 for a null output or an out_len other than 24, 28, 32, 48 or 64.
int kvrl_sha512_final(uint8_t *out, SHA512_CTX *c);
int kvrl_sha384_final(uint8_t *out, SHA512_CTX *c);
void kvrl_sha512_transform(SHA512_CTX *c, const uint8_t *block);
void kvrl_sha512_block(SHA512_CTX *c, const void *data, size_t n);

}  // extern "C"
