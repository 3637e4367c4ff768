// RIPEMD-160 (Dobbertin, Bosselaers, Preneel 1996) on the 64-byte-block
// scheme: two parallel lines of five rounds each over the same block.
#include "internal/ripemd.h"

#include "internal/md32_scheme.h"

#include <cstring>

namespace {

using kvrl::load_le32;
using kvrl::rotl32;

// Which message word each step reads, kR for the left line and kRp for the right. Every group of
// 16 entries uses each word once; step 16 reads word 7 on the left and word 6 on the right.
constexpr uint8_t kR[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRp[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                             0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                             11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                             9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
// Rotation amounts per step, all from 5 to 15, so no rotation is by 0 or 32.
constexpr uint8_t kS[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSp[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant for each 16 steps, indexed by j / 16. The left line has zero in its first round,
// the right line in its last.
constexpr uint32_t kK[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kKp[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// j is a step number from 0 to 79; the default case is steps 64 to 79.
constexpr uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j / 16) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

}  // namespace

extern "C" {

// n counts 64-byte blocks, not bytes, and 0 leaves the state as it was.
void kvrl_ripemd160_block(RIPEMD160_CTX *c, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load_le32(p + 4 * i);
        }
        uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3], e = c->h[4];
        // Both lines start from the same chaining value and meet again only after step 80.
        uint32_t ap = a, bp = b, cp = cc, dp = d, ep = e;
        for (int j = 0; j < 80; ++j) {
            uint32_t t = rotl32(a + f(j, b, cc, d) + x[kR[j]] + kK[j / 16], kS[j]) + e;
            a = e;
            e = d;
            d = rotl32(cc, 10);
            cc = b;
            b = t;
            // The right line takes the round functions in reverse: 79 - j makes its step 0 use x ^
            // (y | ~z) and its step 79 use x ^ y ^ z.
            t = rotl32(ap + f(79 - j, bp, cp, dp) + x[kRp[j]] + kKp[j / 16], kSp[j]) + ep;
            ap = ep;
            ep = dp;
            dp = rotl32(cp, 10);
            cp = bp;
            bp = t;
        }
        // The new h[0] waits in t because h[4] still needs the old one. Each assignment in between
        // reads a word that has not been overwritten yet, so the order matters.
        const uint32_t t = c->h[1] + cc + dp;
        c->h[1] = c->h[2] + d + ep;
        c->h[2] = c->h[3] + e + ap;
        c->h[3] = c->h[4] + a + bp;
        c->h[4] = c->h[0] + b + cp;
        c->h[0] = t;
    }
}

int kvrl_ripemd160_init(RIPEMD160_CTX *c) {
    // Clears the rest of the context too, so a context can be started again after use.
    std::memset(c, 0, sizeof(*c));
    c->h[0] = 0x67452301;
    c->h[1] = 0xefcdab89;
    c->h[2] = 0x98badcfe;
    c->h[3] = 0x10325476;
    c->h[4] = 0xc3d2e1f0;
    return 1;
}

int kvrl_ripemd160_update(RIPEMD160_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<RIPEMD160_CTX, kvrl_ripemd160_block>(c, data, len);
}

int kvrl_ripemd160_final(uint8_t *out, RIPEMD160_CTX *c) {
    // This must come before the words are stored, as it can still run the block function and
    // change h. The digest is 5 words, so out needs room for 20 bytes.
    kvrl::md32::finish<kvrl::md32::Order::Little, RIPEMD160_CTX, kvrl_ripemd160_block>(c);
    kvrl::md32::store_words<kvrl::md32::Order::Little>(out, c->h, 5);
    return 1;
}

}  // extern "C"
