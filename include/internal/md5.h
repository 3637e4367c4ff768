// MD5 (RFC 1321) on the 64-byte-block scheme, and the concatenated MD5 and
// SHA-1 digest of the SSLv3 and TLS 1.0/1.1 handshakes with its SSLv3
// master-secret control.
#pragma once

#include "internal/sha.h"

#include <cstddef>
#include <cstdint>

typedef struct kvrl_md5_ctx_st {
    uint32_t h[4];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[64];
    uint32_t fill;
} MD5_CTX;

// Output: the 16-byte MD5 digest followed by the 20-byte SHA-1 digest.
typedef struct kvrl_md5_sha1_ctx_st {
    MD5_CTX md5;
    SHA_CTX sha1;
} MD5_SHA1_CTX;

#define KVRL_MD5_SHA1_DIGEST_LENGTH 36

extern "C" {
// All return 1; the final wipes the buffered message bytes.
int kvrl_md5_init(MD5_CTX *c);
int kvrl_md5_update(MD5_CTX *c, const void *data, size_t len);
int kvrl_md5_final(uint8_t *out, MD5_CTX *c);
// The RFC 1321 compression over n 64-byte blocks at any alignment.
void kvrl_md5_block(MD5_CTX *c, const void *data, size_t n);
// Exactly one block into h; counts and buffer untouched.
void kvrl_md5_transform(MD5_CTX *c, const uint8_t *block);

int kvrl_md5_sha1_init(MD5_SHA1_CTX *c);
int kvrl_md5_sha1_update(MD5_SHA1_CTX *c, const void *data, size_t len);
int kvrl_md5_sha1_final(uint8_t *out, MD5_SHA1_CTX *c);
// cmd 29 with a 48-byte secret: the SSLv3 master-secret step of both
// halves (1); other commands -2; a null context or another length 0,
// before the context is touched.
int kvrl_md5_sha1_ctrl(MD5_SHA1_CTX *c, int cmd, int mslen, void *ms);
}
