// Keccak-f[1600] (FIPS 202 section 3) on bit-interleaved lanes, written for
// 32-bit registers: each lane is an even half and an odd half, a 64-bit
// rotation by 2m rotates both halves by m, one by 2m + 1 swaps the halves
// and rotates them by m + 1 and m.  The state stays in halves from the
// first round to the last (and between calls, in the context); lanes are
// converted only where message bytes enter and output bytes leave.  chi
// uses AND-with-complement directly, so no lane is ever kept complemented.
// Where registers hold 64 bits the lanes are plain 64-bit values instead
// (Lanes64 below), with six lanes complemented within one permutation.
#include "internal/sha3.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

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
    uint64_t rc64[24];   // round constants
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
        t.rc64[ir] = rc;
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
using Lane = uint32_t[2];

// One round from a into out (distinct arrays).  Every index and rotation
// is a constant once the loops are unrolled, so a round is straight-line
// code on 32-bit words.
[[gnu::always_inline]] inline void round(const Lane *a, Lane *out, const uint32_t rc[2]) noexcept {
    // theta: column parities, then D[x] = C[x - 1] ^ rot(C[x + 1], 1).
    uint32_t c[5][2], d[5][2];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        c[x][0] = a[x][0] ^ a[x + 5][0] ^ a[x + 10][0] ^ a[x + 15][0] ^ a[x + 20][0];
        c[x][1] = a[x][1] ^ a[x + 5][1] ^ a[x + 10][1] ^ a[x + 15][1] ^ a[x + 20][1];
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
            const uint32_t e = a[i][0] ^ d[i % 5][0];
            const uint32_t o = a[i][1] ^ d[i % 5][1];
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
            out[y + x][0] = b[x][0] ^ (~b[(x + 1) % 5][0] & b[(x + 2) % 5][0]);
            out[y + x][1] = b[x][1] ^ (~b[(x + 1) % 5][1] & b[(x + 2) % 5][1]);
        }
    }
    out[0][0] ^= rc[0];
    out[0][1] ^= rc[1];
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
        a[i][0] ^= half[0];
        a[i][1] ^= half[1];
    }
    static uint64_t lane(const Lane *a, size_t i) noexcept {
        uint32_t lo, hi;
        deinterleave(a[i], lo, hi);
        return uint64_t(hi) << 32 | lo;
    }
    static void permute(Lane *a) noexcept { permute_halves(a); }
};

// The 64-bit form keeps six lanes complemented inside a permutation call
// (the lane-complementing transform of the Keccak designers), so that chi
// takes one NOT per plane instead of five: on a processor without
// AND-with-complement (x86-64 before BMI) every ~b & c is a copy, a NOT
// and an AND (on the host a round counts about a tenth fewer instructions with
// the transform and the gathered column sums below).  The lanes are complemented when the permutation starts and
// restored when it ends; the context never holds a complemented lane.
// The set, lanes (1,0), (2,0), (3,1), (2,2), (2,3) and (0,4), is the
// smallest that makes every chi term an AND or an OR of stored values
// with at most one NOT per plane; kChi below derives the terms from it.
constexpr uint32_t kComplemented = (1u << 1) | (1u << 2) | (1u << 8) | (1u << 12) | (1u << 17) | (1u << 20);

constexpr bool complemented(unsigned i) noexcept { return ((kComplemented >> i) & 1) != 0; }

// One chi term, out = b0 ^ (~b1 & b2), on stored values that may be
// complemented: the three inputs each taken as stored or through a NOT,
// combined as B0 ^ (B1 & B2) or B0 ^ (B1 | B2).
struct ChiTerm {
    bool not0, not1, not2, use_or;
};

struct ChiForms {
    ChiTerm term[25];
    unsigned nots;  // NOTs per round
};

// Whether lane j of the rho-pi output (the chi input at 5y + x) is
// complemented: its source lane's own complement, changed by theta's D
// when the parities of the neighbouring columns' complements differ.
constexpr bool chi_input_complemented(unsigned j) noexcept {
    bool par[5] = {};
    for (unsigned i = 0; i < 25; ++i) {
        par[i % 5] ^= complemented(i);
    }
    const unsigned i = kTables.from[j];
    return complemented(i) ^ par[(i + 4) % 5] ^ par[(i + 1) % 5];
}

// For each plane, the fewest lanes to put through a NOT so that every
// term is an AND (b1 stored complemented, b2 not: ~b1 & b2 = B1 & B2) or an
// OR (b2 complemented, b1 not: ~b1 & b2 = ~(B1 | B2), the NOT taken into
// the output's complement), with the output complemented as the next
// round expects.
constexpr ChiForms make_chi() noexcept {
    ChiForms f{};
    for (unsigned y = 0; y < 25; y += 5) {
        unsigned best = 6;
        for (unsigned negated = 0; negated < 32; ++negated) {
            const unsigned count = unsigned(__builtin_popcount(negated));
            if (count >= best) {
                continue;
            }
            ChiTerm terms[5] = {};
            bool all = true;
            for (unsigned x = 0; x < 5 && all; ++x) {
                const unsigned k[3] = {x, (x + 1) % 5, (x + 2) % 5};
                const bool want = complemented(y + x);
                bool found = false;
                for (unsigned v = 0; v < 8 && !found; ++v) {
                    bool beta[3];
                    bool ok = true;
                    for (unsigned n = 0; n < 3; ++n) {
                        const bool neg = ((v >> n) & 1) != 0;
                        ok = ok && (!neg || ((negated >> k[n]) & 1) != 0);
                        beta[n] = chi_input_complemented(y + k[n]) ^ neg;
                    }
                    if (!ok) {
                        continue;
                    }
                    const bool as_and = beta[1] && !beta[2] && want == beta[0];
                    const bool as_or = !beta[1] && beta[2] && want == !beta[0];
                    if (as_and || as_or) {
                        terms[x] = ChiTerm{(v & 1) != 0, (v & 2) != 0, (v & 4) != 0, as_or};
                        found = true;
                    }
                }
                all = found;
            }
            if (all) {
                best = count;
                for (unsigned x = 0; x < 5; ++x) {
                    f.term[y + x] = terms[x];
                }
            }
        }
        f.nots += best;
    }
    return f;
}

constexpr ChiForms kChi = make_chi();
static_assert(kChi.nots == 5, "one NOT per plane");

// One round on 64-bit lanes with the lanes of kComplemented complemented,
// from a into out.  c holds theta's column sums of a on entry and those of
// out on return, gathered as chi writes the planes, so no round reads its
// input twice.
[[gnu::always_inline]] inline void round64(const uint64_t *a, uint64_t *out, uint64_t rc, uint64_t (&c)[5]) noexcept {
    uint64_t d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        d[x] = c[(x + 4) % 5] ^ kvrl::rotl64(c[(x + 1) % 5], 1);
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
        uint64_t b[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const unsigned i = kTables.from[y + x];
            b[x] = kvrl::rotl64(a[i] ^ d[i % 5], kTables.rho[i]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const ChiTerm &t = kChi.term[y + x];
            const uint64_t b0 = t.not0 ? ~b[x] : b[x];
            const uint64_t b1 = t.not1 ? ~b[(x + 1) % 5] : b[(x + 1) % 5];
            const uint64_t b2 = t.not2 ? ~b[(x + 2) % 5] : b[(x + 2) % 5];
            uint64_t o = b0 ^ (t.use_or ? (b1 | b2) : (b1 & b2));
            if (y + x == 0) {
                o ^= rc;
            }
            out[y + x] = o;
            c[x] = y == 0 ? o : c[x] ^ o;
        }
    }
}

// The form for processors with 64-bit registers: each lane's value as one
// 64-bit number in the context's two words (native order, reached by byte
// copies, so the record stays an array of 32-bit words), the rounds on a
// copy in 64-bit variables.  The copy is not wiped: wiping would take its
// address and keep it out of registers, and what stays of it is no more
// than any function leaves of its locals on the stack.
struct Lanes64 {
    static uint64_t get(const Lane *a, size_t i) noexcept {
        uint64_t v;
        std::memcpy(&v, a[i], sizeof v);
        return v;
    }
    static void put(Lane *a, size_t i, uint64_t v) noexcept { std::memcpy(a[i], &v, sizeof v); }
    static void xor_lane(Lane *a, size_t i, uint64_t v) noexcept { put(a, i, get(a, i) ^ v); }
    static uint64_t lane(const Lane *a, size_t i) noexcept { return get(a, i); }
    static void permute(Lane *state) noexcept {
        uint64_t a[25], t[25];
        for (unsigned i = 0; i < 25; ++i) {
            a[i] = complemented(i) ? ~get(state, i) : get(state, i);
        }
        uint64_t c[5];
        for (int x = 0; x < 5; ++x) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
        for (int i = 0; i < 24; i += 2) {
            round64(a, t, kTables.rc64[i], c);
            round64(t, a, kTables.rc64[i + 1], c);
        }
        for (unsigned i = 0; i < 25; ++i) {
            put(state, i, complemented(i) ? ~a[i] : a[i]);
        }
    }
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

void round_lanes64(uint32_t dst[25][2], const uint32_t src[25][2], size_t r) noexcept {
    uint64_t a[25], b[25];
    for (unsigned i = 0; i < 25; ++i) {
        a[i] = complemented(i) ? ~Lanes64::get(src, i) : Lanes64::get(src, i);
    }
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) {
        c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
    round64(a, b, kTables.rc64[r], c);
    for (unsigned i = 0; i < 25; ++i) {
        Lanes64::put(dst, i, complemented(i) ? ~b[i] : b[i]);
    }
}

}  // namespace

namespace kvrl::keccak {
const Form kForms[2] = {
    {"lanes64", absorb<Lanes64>, squeeze<Lanes64>, round_lanes64, set_lanes<Lanes64>, get_lanes<Lanes64>},
    {"halves", absorb<Halves>, squeeze<Halves>, round_halves, set_lanes<Halves>, get_lanes<Halves>},
};
}  // namespace kvrl::keccak

extern "C" {

void keccak1600_round(uint32_t dst[25][2], const uint32_t src[25][2], size_t round_index) {
    kvrl::keccak::kForms[kvrl::keccak::kBuilt].round(dst, src, round_index);
}

size_t kvrl_keccak1600_absorb(uint32_t lanes[25][2], const uint8_t *in, size_t len, size_t rate) {
    if constexpr (kvrl::keccak::kBuilt == 0) {  // lanes64
        return absorb<Lanes64>(lanes, in, len, rate);
    } else {
        return absorb<Halves>(lanes, in, len, rate);
    }
}

void kvrl_keccak1600_squeeze(uint32_t lanes[25][2], uint8_t *out, size_t len, size_t rate, int next) {
    if constexpr (kvrl::keccak::kBuilt == 0) {  // lanes64
        squeeze<Lanes64>(lanes, out, len, rate, next);
    } else {
        squeeze<Halves>(lanes, out, len, rate, next);
    }
}

}  // extern "C"
