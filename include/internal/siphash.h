// SipHash-c-d (Aumasson and Bernstein) with a 128-bit key, configurable
// round counts and an 8- or 16-byte output, for the SipHash MAC and keyed
// hash tables.
//
// A zeroed record is a valid start for kvrl_siphash_set_hash_size and
// kvrl_siphash_init; the record holds no pointers and may be copied.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_SIPHASH_KEY_SIZE 16
#define KVRL_SIPHASH_MIN_DIGEST_SIZE 8
#define KVRL_SIPHASH_MAX_DIGEST_SIZE 16
#define KVRL_SIPHASH_C_ROUNDS 2
#define KVRL_SIPHASH_D_ROUNDS 4

typedef struct kvrl_siphash_ctx_st {
    uint64_t total_len;
    uint64_t v[4];
    uint32_t fill;       // bytes in pending
    uint32_t hash_size;  // 8 or 16; 0 counts as 16
    uint32_t c_rounds;
    uint32_t d_rounds;
    uint8_t pending[8];
} SIPHASH_CTX;

extern "C" {
// The stored size (0 on a zeroed record not yet sized or initialised).
size_t kvrl_siphash_hash_size(SIPHASH_CTX *c);
// 0 means 16; sizes other than 8 and 16 are refused (0, nothing changed).
int kvrl_siphash_set_hash_size(SIPHASH_CTX *c, size_t hash_size);
// Keys with the 16 bytes at k; rounds 0 mean 2 (c) and 4 (d).  Returns 1.
int kvrl_siphash_init(SIPHASH_CTX *c, const uint8_t *k, int crounds, int drounds);
void kvrl_siphash_update(SIPHASH_CTX *c, const uint8_t *in, size_t inlen);
// Writes hash_size bytes (1); 0 for a never-initialised context or an
// output length other than hash_size.  The context is not changed.
int kvrl_siphash_final(SIPHASH_CTX *c, uint8_t *out, size_t outlen);
}
