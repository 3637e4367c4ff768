// Keccak-f[1600] (FIPS 202 section 3) on bit-interleaved lanes, written for
// 32-bit registers: each lane is an even half and an odd half, a 64-bit
// rotation by 2m rotates both halves by m, one by 2m + 1 swaps the halves
// and rotates them by m + 1 and m.  chi uses AND-with-complement directly,
// so no lane is ever kept complemented.
#include "internal/sha3.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

namespace {

using kvrl::rotl32;

// Even bits of x to its low 16 bits, odd bits to its high 16 bits, each
// group in order (Hacker's Delight 7-2, unshuffle), and the inverse.
constexpr uint32_t unshuffle(uint32_t x) noexcept {
    uint32_t t = (x ^ (x >> 1)) & 0x22222222;
    x ^= t ^ (t << 1);
    t = (x ^ (x >> 2)) & 0x0c0c0c0c;
    x ^= t ^ (t << 2);
    t = (x ^ (x >> 4)) & 0x00f000f0;
    x ^= t ^ (t << 4);
    t = (x ^ (x >> 8)) & 0x0000ff00;
    x ^= t ^ (t << 8);
    return x;
}

constexpr uint32_t shuffle(uint32_t x) noexcept {
    uint32_t t = (x ^ (x >> 8)) & 0x0000ff00;
    x ^= t ^ (t << 8);
    t = (x ^ (x >> 4)) & 0x00f000f0;
    x ^= t ^ (t << 4);
    t = (x ^ (x >> 2)) & 0x0c0c0c0c;
    x ^= t ^ (t << 2);
    t = (x ^ (x >> 1)) & 0x22222222;
    x ^= t ^ (t << 1);
    return x;
}

constexpr uint64_t interleave(uint64_t v) noexcept {
    const uint32_t lo = unshuffle(static_cast<uint32_t>(v));
    const uint32_t hi = unshuffle(static_cast<uint32_t>(v >> 32));
    const uint32_t even = (lo & 0x0000ffff) | (hi << 16);
    const uint32_t odd = (lo >> 16) | (hi & 0xffff0000);
    return uint64_t(odd) << 32 | even;
}

constexpr uint64_t deinterleave(uint64_t v) noexcept {
    const auto even = static_cast<uint32_t>(v);
    const auto odd = static_cast<uint32_t>(v >> 32);
    const uint32_t lo = shuffle((even & 0x0000ffff) | (odd << 16));
    const uint32_t hi = shuffle((even >> 16) | (odd & 0xffff0000));
    return uint64_t(hi) << 32 | lo;
}

// rc(t) of FIPS 202 Algorithm 5: the output bit of an 8-bit LFSR.
constexpr unsigned rc_bit(unsigned t) noexcept {
    unsigned r = 1;
    for (unsigned i = 0; i < t % 255; ++i) {
        r <<= 1;
        if (r & 0x100) {
            r ^= 0x171;
        }
    }
    return r & 1;
}

struct Tables {
    uint64_t rc[24];   // round constants, interleaved
    unsigned rho[25];  // rotation offsets by lane index 5y + x
    unsigned pi[25];   // destination index of each source lane
};

constexpr Tables make_tables() noexcept {
    Tables t{};
    for (unsigned ir = 0; ir < 24; ++ir) {
        uint64_t rc = 0;
        for (unsigned j = 0; j < 7; ++j) {
            rc |= uint64_t(rc_bit(j + 7 * ir)) << ((1u << j) - 1);
        }
        t.rc[ir] = interleave(rc);
    }
    // FIPS 202 Algorithm 2: offsets (t + 1)(t + 2) / 2 along the (x, y) walk.
    t.rho[0] = 0;
    unsigned x = 1, y = 0;
    for (unsigned s = 0; s < 24; ++s) {
        t.rho[5 * y + x] = ((s + 1) * (s + 2) / 2) % 64;
        const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    // pi: A'[x, y] = A[(x + 3y) mod 5, x], i.e. lane (x, y) moves to (y, 2x + 3y).
    for (unsigned yy = 0; yy < 5; ++yy) {
        for (unsigned xx = 0; xx < 5; ++xx) {
            t.pi[5 * yy + xx] = 5 * ((2 * xx + 3 * yy) % 5) + yy;
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

void permute(uint64_t a[25], uint64_t tmp[25]) noexcept {
    for (size_t i = 0; i < 24; i += 2) {
        keccak1600_round(tmp, a, i);
        keccak1600_round(a, tmp, i + 1);
    }
}

void xor_block(uint64_t a[25], const uint8_t *in, size_t rate) noexcept {
    size_t i = 0;
    for (; 8 * (i + 1) <= rate; ++i) {
        a[i] ^= interleave(kvrl::load_le64(in + 8 * i));
    }
    // A rate that is not a whole number of lanes ends in a partial lane.
    if (const size_t rest = rate - 8 * i; rest != 0) {
        uint64_t v = 0;
        for (size_t j = 0; j < rest; ++j) {
            v |= uint64_t(in[8 * i + j]) << (8 * j);
        }
        a[i] ^= interleave(v);
    }
}

}  // namespace

extern "C" {

void keccak1600_round(uint64_t dst[25], const uint64_t src[25], size_t round) {
    uint32_t e[25], o[25];
    for (int i = 0; i < 25; ++i) {
        e[i] = static_cast<uint32_t>(src[i]);
        o[i] = static_cast<uint32_t>(src[i] >> 32);
    }
    // theta
    uint32_t ce[5], co[5];
    for (int x = 0; x < 5; ++x) {
        ce[x] = e[x] ^ e[x + 5] ^ e[x + 10] ^ e[x + 15] ^ e[x + 20];
        co[x] = o[x] ^ o[x + 5] ^ o[x + 10] ^ o[x + 15] ^ o[x + 20];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        // D[x] = C[x - 1] ^ rot(C[x + 1], 1)
        const uint32_t de = ce[(x + 4) % 5] ^ rotl32(co[(x + 1) % 5], 1);
        const uint32_t dO = co[(x + 4) % 5] ^ ce[(x + 1) % 5];
        for (int y = 0; y < 25; y += 5) {
            e[y + x] ^= de;
            o[y + x] ^= dO;
        }
    }
    // rho and pi
    uint32_t be[25], bo[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
        const unsigned r = kTables.rho[i];
        const unsigned d = kTables.pi[i];
        if ((r & 1) == 0) {
            be[d] = rotl32(e[i], r / 2);
            bo[d] = rotl32(o[i], r / 2);
        } else {
            be[d] = rotl32(o[i], r / 2 + 1);
            bo[d] = rotl32(e[i], r / 2);
        }
    }
    // chi and iota
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int x1 = y + (x + 1) % 5, x2 = y + (x + 2) % 5;
            e[y + x] = be[y + x] ^ (~be[x1] & be[x2]);
            o[y + x] = bo[y + x] ^ (~bo[x1] & bo[x2]);
        }
    }
    e[0] ^= static_cast<uint32_t>(kTables.rc[round]);
    o[0] ^= static_cast<uint32_t>(kTables.rc[round] >> 32);
    for (int i = 0; i < 25; ++i) {
        dst[i] = uint64_t(o[i]) << 32 | e[i];
    }
}

size_t kvrl_keccak1600_absorb(uint64_t lanes[25], const uint8_t *in, size_t len, size_t rate) {
    if (len < rate) {
        return len;  // no whole block: no permutation, no scratch to wipe
    }
    kvrl::Wiped<uint64_t[25]> scratch;
    while (len >= rate) {
        xor_block(lanes, in, rate);
        permute(lanes, scratch.v);
        in += rate;
        len -= rate;
    }
    return len;
}

void kvrl_keccak1600_squeeze(uint64_t lanes[25], uint8_t *out, size_t len, size_t rate, int next) {
    kvrl::Wiped<uint64_t[25]> scratch;
    while (len != 0) {
        if (next) {
            permute(lanes, scratch.v);
        }
        next = 1;
        const size_t w = len < rate ? len : rate;
        size_t i = 0;
        for (; 8 * (i + 1) <= w; ++i) {
            kvrl::store_le64(out + 8 * i, deinterleave(lanes[i]));
        }
        if (const size_t rest = w - 8 * i; rest != 0) {
            const uint64_t v = deinterleave(lanes[i]);
            for (size_t j = 0; j < rest; ++j) {
                out[8 * i + j] = static_cast<uint8_t>(v >> (8 * j));
            }
        }
        out += w;
        len -= w;
    }
}

}  // extern "C"
