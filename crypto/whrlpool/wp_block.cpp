// The Whirlpool compression function: Miyaguchi-Preneel over the 10-round
// block cipher W, with the round function looked up in one table of the
// eight byte rotations of every S-box column (so no rotation at run time).
#include "internal/whrlpool.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstdint>
#include <cstring>

namespace {

// The S-box from its three 4-bit mini-boxes (the Whirlpool paper,
// section 3.2.1): E, its inverse, and R.
constexpr uint8_t kE[16] = {0x1, 0xb, 0x9, 0xc, 0xd, 0x6, 0xf, 0x3, 0xe, 0x8, 0x7, 0x4, 0xa, 0x2, 0x5, 0x0};
constexpr uint8_t kR[16] = {0x7, 0xc, 0xb, 0xd, 0xe, 0x4, 0x9, 0xf, 0x6, 0x3, 0x8, 0xa, 0x2, 0x5, 0x1, 0x0};

constexpr uint8_t e_inverse(uint8_t v) {
    for (uint8_t i = 0; i < 16; ++i) {
        if (kE[i] == v) {
            return i;
        }
    }
    return 0;
}

constexpr uint8_t sbox(unsigned x) {
    const uint8_t u = kE[x >> 4];
    const uint8_t l = e_inverse(static_cast<uint8_t>(x & 15));
    const uint8_t t = kR[u ^ l];
    return static_cast<uint8_t>(kE[u ^ t] << 4 | e_inverse(static_cast<uint8_t>(l ^ t)));
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (; b != 0; b >>= 1) {
        if (b & 1) {
            r ^= x;
        }
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11d;
        }
    }
    return static_cast<uint8_t>(r);
}

struct Tables {
    // col[x][k]: the row contribution of S(x) in column k after the
    // diffusion layer, i.e. S(x) times the circulant row cir(1, 1, 4, 1, 8,
    // 5, 2, 9) rotated right by k bytes.
    uint64_t col[256][8];
    uint64_t rc[10];  // first row of each round constant
};

constexpr Tables make_tables() {
    constexpr uint8_t c[8] = {1, 1, 4, 1, 8, 5, 2, 9};
    Tables t{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = sbox(x);
        uint64_t base = 0;
        for (int j = 0; j < 8; ++j) {
            base = base << 8 | gf_mul(s, c[j]);
        }
        for (int k = 0; k < 8; ++k) {
            t.col[x][k] = k == 0 ? base : (base >> (8 * k) | base << (64 - 8 * k));
        }
    }
    for (unsigned r = 0; r < 10; ++r) {
        uint64_t v = 0;
        for (unsigned j = 0; j < 8; ++j) {
            v = v << 8 | sbox(8 * r + j);
        }
        t.rc[r] = v;
    }
    return t;
}

constexpr Tables kT = make_tables();

// One round: gamma (S-box), pi (column j shifted down by j), theta
// (multiplication by the circulant matrix) through the table, then the
// key addition.
inline void round_fn(uint64_t out[8], const uint64_t in[8], const uint64_t key[8]) {
    for (int i = 0; i < 8; ++i) {
        uint64_t v = key[i];
        for (int k = 0; k < 8; ++k) {
            v ^= kT.col[(in[(i - k + 8) & 7] >> (56 - 8 * k)) & 0xff][k];
        }
        out[i] = v;
    }
}

}  // namespace

extern "C" {

void kvrl_whirlpool_block(WHIRLPOOL_CTX *c, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    kvrl::Wiped<uint64_t[8]> scratch;
    auto &t = scratch.v;
    kvrl::Wiped<uint64_t[8]> message;
    auto &m = message.v;
    kvrl::Wiped<uint64_t[8]> state;
    auto &s = state.v;
    kvrl::Wiped<uint64_t[8]> key;
    auto &k = key.v;
    kvrl::Wiped<uint64_t[8]> copy;
    for (; n != 0; --n, p += 64) {
        // The message words are read straight from 8-byte-aligned input,
        // else from an aligned copy of the block.
        const uint8_t *src = p;
        if ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
            std::memcpy(copy.v, p, 64);
            src = reinterpret_cast<const uint8_t *>(copy.v);
        }
        for (int i = 0; i < 8; ++i) {
            m[i] = kvrl::load_be64(src + 8 * i);
            k[i] = c->h[i];
            s[i] = m[i] ^ k[i];
        }
        for (int r = 0; r < 10; ++r) {
            const uint64_t rk[8] = {kT.rc[r], 0, 0, 0, 0, 0, 0, 0};
            round_fn(t, k, rk);
            for (int i = 0; i < 8; ++i) {
                k[i] = t[i];
            }
            round_fn(t, s, k);
            for (int i = 0; i < 8; ++i) {
                s[i] = t[i];
            }
        }
        for (int i = 0; i < 8; ++i) {
            c->h[i] ^= s[i] ^ m[i];
        }
    }
}

}  // extern "C"
