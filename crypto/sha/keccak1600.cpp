// Keccak-f[1600] (FIPS 202 section 3) on bit-interleaved lanes, written for
// 32-bit registers: each lane is an even half and an odd half, a 64-bit
// rotation by 2m rotates both halves by m, one by 2m + 1 swaps the halves
// and rotates them by m + 1 and m.  The state stays in halves from the
// first round to the last (and between calls, in the context); lanes are
// converted only where message bytes enter and output bytes leave.  chi
// uses AND-with-complement directly, so no lane is ever kept complemented.
// The two halves of a lane lie in memory so that the pair, read as one
// 64-bit number in the processor's order, holds the odd bits in its high
// word and the even bits in its low word.
#include "internal/sha3.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <bit>
#include <cstring>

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

// The halves of the lane whose little-endian words are lo and hi: even
// bits to the first, odd bits to the second.
[[gnu::always_inline]] inline void interleave(uint32_t lo, uint32_t hi, uint32_t half[2]) noexcept {
    lo = unshuffle(lo);
    hi = unshuffle(hi);
    half[0] = (lo & 0x0000ffff) | (hi << 16);
    half[1] = (lo >> 16) | (hi & 0xffff0000);
}

// The little-endian words of a lane from its halves.
[[gnu::always_inline]] inline void deinterleave(const uint32_t half[2], uint32_t &lo, uint32_t &hi) noexcept {
    lo = shuffle((half[0] & 0x0000ffff) | (half[1] << 16));
    hi = shuffle((half[0] >> 16) | (half[1] & 0xffff0000));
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
    uint32_t rc[24][2];  // round constants, interleaved
    unsigned rho[25];    // rotation offsets by lane index 5y + x
    unsigned from[25];   // the lane that pi moves to each index
};

constexpr Tables make_tables() noexcept {
    Tables t{};
    for (unsigned ir = 0; ir < 24; ++ir) {
        uint64_t rc = 0;
        for (unsigned j = 0; j < 7; ++j) {
            rc |= uint64_t(rc_bit(j + 7 * ir)) << ((1u << j) - 1);
        }
        const uint32_t lo = unshuffle(static_cast<uint32_t>(rc)), hi = unshuffle(static_cast<uint32_t>(rc >> 32));
        t.rc[ir][0] = (lo & 0x0000ffff) | (hi << 16);
        t.rc[ir][1] = (lo >> 16) | (hi & 0xffff0000);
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
    // pi: A'[x, y] = A[(x + 3y) mod 5, x].
    for (unsigned yy = 0; yy < 5; ++yy) {
        for (unsigned xx = 0; xx < 5; ++xx) {
            t.from[5 * yy + xx] = 5 * xx + (xx + 3 * yy) % 5;
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

// A lane as its two halves; the state is 25 of them, lane (x, y) at 5y + x.
// kEven and kOdd index the halves, so that the pair read as a 64-bit number
// has the odd half high on either byte order.
using Lane = uint32_t[2];
constexpr int kEven = std::endian::native == std::endian::big ? 1 : 0;
constexpr int kOdd = 1 - kEven;

// One round from a into out (distinct arrays).  Every index and rotation
// is a constant once the loops are unrolled, so a round is straight-line
// code on 32-bit words.
[[gnu::always_inline]] inline void round(const Lane *a, Lane *out, const uint32_t rc[2]) noexcept {
    // theta: column parities, then D[x] = C[x - 1] ^ rot(C[x + 1], 1).
    uint32_t c[5][2], d[5][2];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        c[x][0] = a[x][kEven] ^ a[x + 5][kEven] ^ a[x + 10][kEven] ^ a[x + 15][kEven] ^ a[x + 20][kEven];
        c[x][1] = a[x][kOdd] ^ a[x + 5][kOdd] ^ a[x + 10][kOdd] ^ a[x + 15][kOdd] ^ a[x + 20][kOdd];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        d[x][0] = c[(x + 4) % 5][0] ^ rotl32(c[(x + 1) % 5][1], 1);
        d[x][1] = c[(x + 4) % 5][1] ^ c[(x + 1) % 5][0];
    }
    // rho and pi gather one output plane at a time; chi and iota write it.
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
        uint32_t b[5][2];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const unsigned i = kTables.from[y + x];
            const unsigned r = kTables.rho[i];
            const uint32_t e = a[i][kEven] ^ d[i % 5][0];
            const uint32_t o = a[i][kOdd] ^ d[i % 5][1];
            if ((r & 1) == 0) {
                b[x][0] = rotl32(e, r / 2);
                b[x][1] = rotl32(o, r / 2);
            } else {
                b[x][0] = rotl32(o, r / 2 + 1);
                b[x][1] = rotl32(e, r / 2);
            }
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            out[y + x][kEven] = b[x][0] ^ (~b[(x + 1) % 5][0] & b[(x + 2) % 5][0]);
            out[y + x][kOdd] = b[x][1] ^ (~b[(x + 1) % 5][1] & b[(x + 2) % 5][1]);
        }
    }
    out[0][kEven] ^= rc[0];
    out[0][kOdd] ^= rc[1];
}

// The 24 rounds, in pairs from the lanes into t and back.  t, which holds
// the state of round 22, is wiped when the permutation ends.
void permute_halves(Lane *a) noexcept {
    kvrl::Scratch<Lane[25]> t;
    for (int i = 0; i < 24; i += 2) {
        round(a, t.v, kTables.rc[i]);
        round(t.v, a, kTables.rc[i + 1]);
    }
}

// The halves form over the context's array.
struct Halves {
    static void xor_lane(Lane *a, size_t i, uint64_t v) noexcept {
        uint32_t half[2];
        interleave(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), half);
        a[i][kEven] ^= half[0];
        a[i][kOdd] ^= half[1];
    }
    static uint64_t lane(const Lane *a, size_t i) noexcept {
        const uint32_t half[2] = {a[i][kEven], a[i][kOdd]};
        uint32_t lo, hi;
        deinterleave(half, lo, hi);
        return uint64_t(hi) << 32 | lo;
    }
    static void permute(Lane *a) noexcept { permute_halves(a); }
};

template <class Form>
void xor_block(Lane *a, const uint8_t *in, size_t rate) noexcept {
    size_t i = 0;
    for (; 8 * (i + 1) <= rate; ++i) {
        Form::xor_lane(a, i, kvrl::load_le64(in + 8 * i));
    }
    // A rate that is not a whole number of lanes ends in a partial lane.
    if (const size_t rest = rate - 8 * i; rest != 0) {
        uint64_t v = 0;
        for (size_t j = 0; j < rest; ++j) {
            v |= uint64_t(in[8 * i + j]) << (8 * j);
        }
        Form::xor_lane(a, i, v);
    }
}

template <class Form>
size_t absorb(uint32_t lanes[25][2], const uint8_t *in, size_t len, size_t rate) noexcept {
    while (len >= rate) {
        xor_block<Form>(lanes, in, rate);
        Form::permute(lanes);
        in += rate;
        len -= rate;
    }
    return len;
}

template <class Form>
void squeeze(uint32_t lanes[25][2], uint8_t *out, size_t len, size_t rate, int next) noexcept {
    while (len != 0) {
        if (next) {
            Form::permute(lanes);
        }
        next = 1;
        const size_t w = len < rate ? len : rate;
        size_t i = 0;
        for (; 8 * (i + 1) <= w; ++i) {
            kvrl::store_le64(out + 8 * i, Form::lane(lanes, i));
        }
        if (const size_t rest = w - 8 * i; rest != 0) {
            const uint64_t v = Form::lane(lanes, i);
            for (size_t j = 0; j < rest; ++j) {
                out[8 * i + j] = static_cast<uint8_t>(v >> (8 * j));
            }
        }
        out += w;
        len -= w;
    }
}

// The permutation as a test drives it: the state's lanes from and to their
// values, and one round.
template <class Form>
void set_lanes(uint32_t lanes[25][2], const uint64_t v[25]) noexcept {
    for (size_t i = 0; i < 25; ++i) {
        lanes[i][0] = lanes[i][1] = 0;
        Form::xor_lane(lanes, i, v[i]);
    }
}

template <class Form>
void get_lanes(const uint32_t lanes[25][2], uint64_t v[25]) noexcept {
    for (size_t i = 0; i < 25; ++i) {
        v[i] = Form::lane(lanes, i);
    }
}

void round_halves(uint32_t dst[25][2], const uint32_t src[25][2], size_t r) noexcept { round(src, dst, kTables.rc[r]); }

}  // namespace

namespace kvrl::keccak {
const Form kForms[1] = {
    {"halves", absorb<Halves>, squeeze<Halves>, round_halves, set_lanes<Halves>, get_lanes<Halves>},
};
}  // namespace kvrl::keccak

extern "C" {

void keccak1600_round(uint32_t dst[25][2], const uint32_t src[25][2], size_t round_index) {
    round(src, dst, kTables.rc[round_index]);
}

size_t kvrl_keccak1600_absorb(uint32_t lanes[25][2], const uint8_t *in, size_t len, size_t rate) {
    return absorb<Halves>(lanes, in, len, rate);
}

void kvrl_keccak1600_squeeze(uint32_t lanes[25][2], uint8_t *out, size_t len, size_t rate, int next) {
    squeeze<Halves>(lanes, out, len, rate, next);
}

}  // extern "C"
