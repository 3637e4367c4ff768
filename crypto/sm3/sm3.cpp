// SM3 (GB/T 32905-2016) on the 64-byte-block scheme.
#include "internal/sm3.h"

#include "internal/md32_scheme.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::load_be32;
using kvrl::rotl32;

// Computes SM3 digests. Init loads the eight chaining words, update feeds data to the shared md32
// code with kvrl_sm3_block as its compression function, and final lets that code finish the
// message before writing the words out big-endian as 32 bytes. The context carries all state
// between calls, so init must run before the first update and again before the context is reused.
constexpr uint32_t p0(uint32_t x) { return x ^ rotl32(x, 9) ^ rotl32(x, 17); }
constexpr uint32_t p1(uint32_t x) { return x ^ rotl32(x, 15) ^ rotl32(x, 23); }

}  // namespace

extern "C" {

void kvrl_sm3_block(SM3_CTX *c, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Round j reads w[j + 4], so round 63 needs w[67] and the expansion has 68 words, not 64.
    kvrl::Wiped<uint32_t[68]> expanded;
    auto &w = expanded.v;
    for (; n != 0; --n, p += 64) {
        for (int j = 0; j < 16; ++j) {
            w[j] = load_be32(p + 4 * j);
        }
        for (int j = 16; j < 68; ++j) {
            w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl32(w[j - 3], 15)) ^ rotl32(w[j - 13], 7) ^ w[j - 6];
        }
        uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3];
        uint32_t e = c->h[4], f = c->h[5], g = c->h[6], h = c->h[7];
        for (int j = 0; j < 64; ++j) {
            // The constant changes at round 16 and is rotated by the round number modulo 32: round
            // 40 rotates the second one by 8.
            const uint32_t t = j < 16 ? 0x79cc4519 : 0x7a879d8a;
            const uint32_t a12 = rotl32(a, 12);
            const uint32_t ss1 = rotl32(a12 + e + rotl32(t, static_cast<unsigned>(j % 32)), 7);
            const uint32_t ss2 = ss1 ^ a12;
            const uint32_t ff = j < 16 ? (a ^ b ^ cc) : ((a & b) | (a & cc) | (b & cc));
            const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
            const uint32_t tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
            const uint32_t tt2 = gg + h + ss1 + w[j];
            d = cc;
            cc = rotl32(b, 9);
            b = a;
            a = tt1;
            h = g;
            g = rotl32(f, 19);
            f = e;
            e = p0(tt2);
        }
        // The old chaining value is XORed in, not added, so c->h must stay unchanged during the
        // rounds.
        c->h[0] ^= a;
        c->h[1] ^= b;
        c->h[2] ^= cc;
        c->h[3] ^= d;
        c->h[4] ^= e;
        c->h[5] ^= f;
        c->h[6] ^= g;
        c->h[7] ^= h;
    }
}

int kvrl_sm3_init(SM3_CTX *c) {
    std::memset(c, 0, sizeof(*c));
    c->h[0] = 0x7380166f;
    c->h[1] = 0x4914b2b9;
    c->h[2] = 0x172442d7;
    c->h[3] = 0xda8a0600;
    c->h[4] = 0xa96f30bc;
    c->h[5] = 0x163138aa;
    c->h[6] = 0xe38dee4d;
    c->h[7] = 0xb0fb0e4e;
    return 1;
}

int kvrl_sm3_update(SM3_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<SM3_CTX, kvrl_sm3_block>(c, data, len);
}

int kvrl_sm3_final(uint8_t *out, SM3_CTX *c) {
    kvrl::md32::finish<kvrl::md32::Order::Big, SM3_CTX, kvrl_sm3_block>(c);
    kvrl::md32::store_words<kvrl::md32::Order::Big>(out, c->h, 8);
    return 1;
}

}  // extern "C"
