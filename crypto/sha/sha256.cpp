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

// The rotation sums of FIPS 180-4 section 4.1.2, each written as nested
// rotations of one value (e ^ (e >>> 14) rotated by 5 and so on): fewer
// registers live at once than with the rotations side by side, and on
// x86, where instructions overwrite an operand, no copies of the value.
[[gnu::always_inline]] inline uint32_t big_sigma0(uint32_t a) noexcept {
    return rotr32(a ^ rotr32(a ^ rotr32(a, 9), 11), 2);
}
[[gnu::always_inline]] inline uint32_t big_sigma1(uint32_t e) noexcept {
    return rotr32(e ^ rotr32(e ^ rotr32(e, 14), 5), 6);
}
[[gnu::always_inline]] inline uint32_t small_sigma0(uint32_t x) noexcept {
    return rotr32(x ^ rotr32(x, 11), 7) ^ (x >> 3);
}
[[gnu::always_inline]] inline uint32_t small_sigma1(uint32_t y) noexcept {
    return rotr32(y ^ rotr32(y, 2), 17) ^ (y >> 10);
}

// Word t of the message schedule in a ring of 16: the block's words, then
// W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16] over W[t-16].
template <int t>
[[gnu::always_inline]] inline uint32_t schedule(uint32_t (&w)[16], const uint8_t *p) noexcept {
    if constexpr (t < 16) {
        w[t] = load_be32(p + 4 * t);
    } else {
        const uint32_t x = w[(t - 15) & 15], y = w[(t - 2) & 15];
        w[t & 15] += small_sigma0(x) + w[(t - 7) & 15] + small_sigma1(y);
    }
    return w[t & 15];
}

// Step t with the working variables under rotated names, so that no value
// moves: d takes e's new value and h becomes the new a.  k points at the
// round constant of step t & ~15.
template <int t>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t b, uint32_t &d, uint32_t e, uint32_t f, uint32_t g,
                                        uint32_t &h, uint32_t &bc, uint32_t (&w)[16], const uint8_t *p,
                                        const uint32_t *k) noexcept {
    h += big_sigma1(e) + (g ^ (e & (f ^ g))) + k[t & 15] + schedule<t>(w, p);
    d += h;
    // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); bc holds b ^ c, since this
    // step's a ^ b is the next step's b ^ c.
    const uint32_t ab = a ^ b;
    h += big_sigma0(a) + (b ^ (ab & bc));
    bc = ab;
}

// Eight steps bring the names back to where they started.
template <int t>
[[gnu::always_inline]] inline void eight_steps(uint32_t (&v)[8], uint32_t &bc, uint32_t (&w)[16], const uint8_t *p,
                                               const uint32_t *k) noexcept {
    step<t>(v[0], v[1], v[3], v[4], v[5], v[6], v[7], bc, w, p, k);
    step<t + 1>(v[7], v[0], v[2], v[3], v[4], v[5], v[6], bc, w, p, k);
    step<t + 2>(v[6], v[7], v[1], v[2], v[3], v[4], v[5], bc, w, p, k);
    step<t + 3>(v[5], v[6], v[0], v[1], v[2], v[3], v[4], bc, w, p, k);
    step<t + 4>(v[4], v[5], v[7], v[0], v[1], v[2], v[3], bc, w, p, k);
    step<t + 5>(v[3], v[4], v[6], v[7], v[0], v[1], v[2], bc, w, p, k);
    step<t + 6>(v[2], v[3], v[5], v[6], v[7], v[0], v[1], bc, w, p, k);
    step<t + 7>(v[1], v[2], v[4], v[5], v[6], v[7], v[0], bc, w, p, k);
}

// Steps 0 to 15 take the block's words; the three runs of sixteen after
// them are one loop over the ring (its indices repeat every sixteen
// steps), each pass with its sixteen round constants.  Under qemu-ppc,
// which writes the registers back to memory around every load, this loop
// with the nested sums ran about 1.45 times as fast as the 64 steps
// written out with the rotations side by side (its translated code is half
// the size), at 3 % more PowerPC instructions; on x86 it runs
// level with them.
void compress(uint32_t h[8], const uint8_t *p, size_t n) noexcept {
    kvrl::md32::Schedule schedule;
    for (; n != 0; --n, p += KVRL_SHA_CBLOCK) {
        uint32_t v[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
        uint32_t bc = v[1] ^ v[2];
        eight_steps<0>(v, bc, schedule.v, p, K);
        eight_steps<8>(v, bc, schedule.v, p, K);
        for (const uint32_t *k = K + 16; k != K + 64; k += 16) {
            eight_steps<16>(v, bc, schedule.v, p, k);
            eight_steps<24>(v, bc, schedule.v, p, k);
        }
        for (int i = 0; i < 8; ++i) {
            h[i] += v[i];
        }
    }
}

int init_with(SHA256_CTX *c, const uint32_t (&iv)[8], uint32_t out_len) noexcept {
    kvrl::md32::clear_counts(c);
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
