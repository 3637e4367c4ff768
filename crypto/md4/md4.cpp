// MD4 (RFC 1320) on the 64-byte-block scheme.
#include "internal/md4.h"

#include "internal/md32_scheme.h"

#include <cstring>

namespace {

using kvrl::load_le32;
using kvrl::rotl32;

// Computes MD4 by running three rounds of 16 steps over each 64-byte block, with F, G and H as the
// rounds' mixing functions. Init sets the chaining words in the context, update and final pass the
// block function to the shared scheme as a template argument, and final writes the words out as a
// 16-byte digest.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// Round 2 takes the words in steps of four. Round 3 takes them in bit-reversed order: step 3
// (0011) reads word 12 (1100).
constexpr uint8_t kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr uint8_t kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr uint8_t kShift1[4] = {3, 7, 11, 19};
constexpr uint8_t kShift2[4] = {3, 5, 9, 13};
constexpr uint8_t kShift3[4] = {3, 9, 11, 15};

}  // namespace

extern "C" {

// n counts blocks, not bytes; 0 leaves the state unchanged.
void kvrl_md4_block(MD4_CTX *c, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load_le32(p + 4 * i);
        }
        uint32_t v[4] = {c->h[0], c->h[1], c->h[2], c->h[3]};
        // Each step updates one of a, d, c, b in turn: v[(4 - i) % 4].
        for (int i = 0; i < 16; ++i) {
            // At i = 1 this picks v[3], with b, cc, d = v[0], v[1], v[2]. The inner i % 4 keeps
            // the index from going negative.
            uint32_t &a = v[(4 - i % 4) % 4];
            const uint32_t b = v[(5 - i % 4) % 4], cc = v[(6 - i % 4) % 4], d = v[(7 - i % 4) % 4];
            a = rotl32(a + F(b, cc, d) + x[i], kShift1[i % 4]);
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t &a = v[(4 - i % 4) % 4];
            const uint32_t b = v[(5 - i % 4) % 4], cc = v[(6 - i % 4) % 4], d = v[(7 - i % 4) % 4];
            a = rotl32(a + G(b, cc, d) + x[kOrder2[i]] + 0x5a827999, kShift2[i % 4]);
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t &a = v[(4 - i % 4) % 4];
            const uint32_t b = v[(5 - i % 4) % 4], cc = v[(6 - i % 4) % 4], d = v[(7 - i % 4) % 4];
            a = rotl32(a + H(b, cc, d) + x[kOrder3[i]] + 0x6ed9eba1, kShift3[i % 4]);
        }
        // c->h still holds the value from before this block, and the sums wrap modulo 2^32.
        for (int i = 0; i < 4; ++i) {
            c->h[i] += v[i];
        }
    }
}

int kvrl_md4_init(MD4_CTX *c) {
    std::memset(c, 0, sizeof(*c));
    c->h[0] = 0x67452301;
    c->h[1] = 0xefcdab89;
    c->h[2] = 0x98badcfe;
    c->h[3] = 0x10325476;
    return 1;
}

int kvrl_md4_update(MD4_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<MD4_CTX, kvrl_md4_block>(c, data, len);
}

int kvrl_md4_final(uint8_t *out, MD4_CTX *c) {
    // Must come before store_words, which reads the digest from c->h.
    kvrl::md32::finish<kvrl::md32::Order::Little, MD4_CTX, kvrl_md4_block>(c);
    kvrl::md32::store_words<kvrl::md32::Order::Little>(out, c->h, 4);
    return 1;
}

}  // extern "C"
