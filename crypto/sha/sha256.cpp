// SHA-224, SHA-256 and SHA-256/192 (FIPS 180-4 section 6.2, SP 800-208
// section 5.1) on the 64-byte-block scheme.
#include "internal/sha.h"

#include "internal/md32_scheme.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::load_be32;
using kvrl::rotr32;

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress(uint32_t h[8], const uint8_t *p, size_t n) noexcept {
    kvrl::Wiped<uint32_t[64]> schedule;
    auto &w = schedule.v;
    for (; n != 0; --n, p += KVRL_SHA_CBLOCK) {
        for (int t = 0; t < 16; ++t) {
            w[t] = load_be32(p + 4 * t);
        }
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 =
                hh + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
            const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

int init_with(SHA256_CTX *c, const uint32_t (&iv)[8], uint32_t out_len) noexcept {
    std::memset(c, 0, sizeof(*c));
    std::memcpy(c->h, iv, sizeof(iv));
    c->out_len = out_len;
    return 1;
}

}  // namespace

extern "C" {

void kvrl_sha256_block(SHA256_CTX *c, const void *data, size_t n) {
    kvrl::md32::page_safe_blocks<KVRL_SHA_CBLOCK>(data, n, [c](const uint8_t *p, size_t k) { compress(c->h, p, k); });
}

int kvrl_sha224_init(SHA256_CTX *c) { return init_with(c, IV224, 28); }
int kvrl_sha256_init(SHA256_CTX *c) { return init_with(c, IV256, 32); }
// SHA-256/192 is the leftmost 192 bits of SHA-256.
int kvrl_sha256_192_init(SHA256_CTX *c) { return init_with(c, IV256, 24); }

int kvrl_sha256_update(SHA256_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<SHA256_CTX, kvrl_sha256_block>(c, data, len);
}
int kvrl_sha224_update(SHA256_CTX *c, const void *data, size_t len) { return kvrl_sha256_update(c, data, len); }

int kvrl_sha256_final(uint8_t *out, SHA256_CTX *c) {
    kvrl::md32::finish<kvrl::md32::Order::Big, SHA256_CTX, kvrl_sha256_block>(c);
    if (c->out_len > 32) {
        return 0;
    }
    // 28, 32 and 24 are the lengths the inits set; any other length up to
    // 32 writes its whole words only.
    kvrl::md32::store_words<kvrl::md32::Order::Big>(out, c->h, c->out_len / 4);
    return 1;
}
int kvrl_sha224_final(uint8_t *out, SHA256_CTX *c) { return kvrl_sha256_final(out, c); }

void kvrl_sha256_transform(SHA256_CTX *c, const uint8_t *block) { kvrl_sha256_block(c, block, 1); }

}  // extern "C"
