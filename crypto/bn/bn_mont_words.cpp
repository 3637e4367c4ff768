// Whole Montgomery products of word arrays: r = a*b*2^(-32n) mod N for
// a, b < N, N odd, n0 = -N^-1 mod 2^32.  Two routines with the selection
// rule of bn_mul_mont: a one-word-of-b-per-pass routine for 1..31 words and
// a routine for multiples of four words with its own squaring path.  Both
// are written once over the primitives of a word form and made for every
// form of kWordForms.  On little-endian hosts with 128-bit products the
// c64 form runs even word counts as half as many 64-bit limbs, a quarter
// of the multiplications, with a squaring path of its own.
//
// CT: only the word count (and whether a and b are the same array) leaks.
// Every carry runs through a fixed number of words, and the final
// subtraction of N is chosen by a mask.
#include "internal/bn.h"

#include "internal/ct.h"

#include <cstring>

namespace {

constexpr int kMaxWords = 1024;

// The primitives of one word form that the routines below run on.
struct PortablePrims {
    static constexpr auto add_words = kvrl::bn::c::add_words;
    static constexpr auto sub_words = kvrl::bn::c::sub_words;
    static constexpr auto mul_add_words = kvrl::bn::c::mul_add_words;
    static constexpr auto sqr_words = kvrl::bn::c::sqr_words;
};
#if defined(__powerpc__)
struct PpcPrims {
    static constexpr auto add_words = kvrl::bn::ppc::add_words;
    static constexpr auto sub_words = kvrl::bn::ppc::sub_words;
    static constexpr auto mul_add_words = kvrl::bn::ppc::mul_add_words;
    static constexpr auto sqr_words = kvrl::bn::ppc::sqr_words;
};
#endif

inline BN_ULONG lw(BN_ULLONG t) { return static_cast<BN_ULONG>(t); }
inline BN_ULONG hw(BN_ULLONG t) { return static_cast<BN_ULONG>(t >> BN_BITS2); }

// Adds the word c at t[0] and its carry at t[1]; t[1] has room for it.
inline void add_word(BN_ULONG *t, BN_ULONG c) {
    BN_ULLONG s = static_cast<BN_ULLONG>(t[0]) + c;
    t[0] = lw(s);
    t[1] += hw(s);
}

// Adds the carry c (0 or 1) at t[0] and runs it through all n words,
// whatever the words hold; returns the carry out.
inline BN_ULONG add_carry(BN_ULONG *t, BN_ULONG c, int n) {
    for (int k = 0; k < n; ++k) {
        BN_ULLONG s = static_cast<BN_ULLONG>(t[k]) + c;
        t[k] = lw(s);
        c = hw(s);
    }
    return c;
}

// r = (t[n..2n] - N) or t[n..2n-1], whichever is in [0, N); t[2n] is the
// carry word (0 or 1).  Wipes t.
template <class F>
void final_sub(BN_ULONG *rp, BN_ULONG *t, const BN_ULONG *np, int num, int twords) {
    BN_ULONG *hi = t + num;
    BN_ULONG borrow = F::sub_words(rp, hi, np, num);
    // Keep t when the subtraction underflowed and no carry word is set.
    const auto keep = kvrl::ct::Mask<BN_ULONG>::from_bit(borrow & ~hi[num]);
    for (int i = 0; i < num; ++i) {
        rp[i] = keep.select(hi[i], rp[i]);
    }
    KOVREL_mem_wipe(t, sizeof(BN_ULONG) * static_cast<size_t>(twords));
}

// Interleaved product and reduction, one word of b per pass.  t holds
// 2n + 2 words; pass i works on the window t[i .. i+n+1], whose value
// stays below 2 * 2^(32(n+1)), so each carry out of a row fits the
// window's two top words.
template <class F>
void mont_mul(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, BN_ULONG n0, int num,
              BN_ULONG *t) {
    std::memset(t, 0, sizeof(BN_ULONG) * static_cast<size_t>(2 * num + 2));
    for (int i = 0; i < num; ++i) {
        BN_ULONG *w = t + i;
        add_word(w + num, F::mul_add_words(w, ap, num, bp[i]));
        const BN_ULONG m = w[0] * n0;
        add_word(w + num, F::mul_add_words(w, np, num, m));
    }
    final_sub<F>(rp, t, np, num, 2 * num + 2);
}

// Squaring path: the full square (cross products doubled plus the
// diagonal), then the reduction.  t holds 3n + 2 words.
template <class F>
void mont_sqr(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0, int num, BN_ULONG *t) {
    BN_ULONG *sq = t;                  // 2n + 2 words
    BN_ULONG *diag = t + 2 * num + 2;  // n words: the squares of half of a
    std::memset(sq, 0, sizeof(BN_ULONG) * static_cast<size_t>(2 * num + 2));
    for (int i = 0; i < num - 1; ++i) {
        sq[i + num] = F::mul_add_words(sq + 2 * i + 1, ap + i + 1, num - 1 - i, ap[i]);
    }
    // The cross products sum to less than a^2 / 2: doubling stays in 2n
    // words, and so does adding the diagonal.
    F::add_words(sq, sq, sq, 2 * num);
    const int half = num / 2;
    for (int base = 0; base < num; base += half) {
        F::sqr_words(diag, ap + base, half);
        BN_ULONG c = F::add_words(sq + 2 * base, sq + 2 * base, diag, 2 * half);
        (void)add_carry(sq + 2 * base + 2 * half, c, 2 * num - 2 * base - 2 * half);
    }
    // The reduction keeps the carry out of word i+n in a register of its
    // own, added with the next row at word i+n+1.
    BN_ULONG carry = 0;
    for (int i = 0; i < num; ++i) {
        const BN_ULONG m = sq[i] * n0;
        BN_ULLONG s = static_cast<BN_ULLONG>(F::mul_add_words(sq + i, np, num, m)) + carry + sq[i + num];
        sq[i + num] = lw(s);
        carry = hw(s);
    }
    sq[2 * num] = carry;
    final_sub<F>(rp, t, np, num, 3 * num + 2);
}

template <class F>
int mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                 int num) {
    if (num < 1 || num >= 32) {
        return 0;
    }
    BN_ULONG t[2 * 32 + 2];
    mont_mul<F>(rp, ap, bp, np, n0[0], num, t);
    return 1;
}

template <class F>
int mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                   int num) {
    if (num < 4 || num % 4 != 0 || num > kMaxWords) {
        return 0;
    }
    BN_ULONG t[3 * kMaxWords + 2];
    if (num % 8 == 0 && ap == bp) {
        mont_sqr<F>(rp, ap, np, n0[0], num, t);
    } else {
        mont_mul<F>(rp, ap, bp, np, n0[0], num, t);
    }
    return 1;
}

#if defined(KVRL_BN_MONT64)
// The 64-bit limb form.  The words are read and written as limbs through
// memcpy (one load or store on the host), never through a cast pointer.
__extension__ typedef unsigned __int128 Limb2;
using Limb = uint64_t;

inline Limb load_limb(const BN_ULONG *p, int i) {
    Limb v;
    std::memcpy(&v, p + 2 * i, sizeof(v));
    return v;
}
inline void store_limb(BN_ULONG *p, int i, Limb v) { std::memcpy(p + 2 * i, &v, sizeof(v)); }

// -N^-1 mod 2^64 from the 32-bit n0 by one Newton step x <- x(2 - Nx),
// which doubles the correct low bits; the callers' n0 arrays need to hold
// only the low word.
inline Limb n0_limb(const BN_ULONG *np, const BN_ULONG *n0) {
    const Limb n = load_limb(np, 0);
    Limb inv = static_cast<Limb>(static_cast<BN_ULONG>(0 - n0[0]));
    inv *= 2 - n * inv;
    return 0 - inv;
}

// r = t - N, or t when that underflowed and the carry limb t[nl] is
// clear; chosen by a mask.  t is wiped.
[[gnu::always_inline]] inline void final_sub64(BN_ULONG *rp, Limb *t, const BN_ULONG *np, int nl, int tlimbs) {
    Limb borrow = 0;
    for (int j = 0; j < nl; ++j) {
        const Limb2 d = static_cast<Limb2>(t[j]) - load_limb(np, j) - borrow;
        store_limb(rp, j, static_cast<Limb>(d));
        borrow = static_cast<Limb>(d >> 64) & 1;
    }
    const auto keep = kvrl::ct::Mask<Limb>::from_bit(borrow & ~t[nl]);
    for (int j = 0; j < nl; ++j) {
        store_limb(rp, j, keep.select(t[j], load_limb(rp, j)));
    }
    KOVREL_mem_wipe(t, sizeof(Limb) * static_cast<size_t>(tlimbs));
}

// Interleaved product and reduction over nl limbs, one limb of b per pass:
// the product row and the reduction row run in one sweep over t, each
// with its own carry, so every limb of t is loaded and stored once per
// pass.  t holds nl + 1 limbs and stays below 2N after each pass (its top
// limb is 0 or 1).  rp may be ap or bp: it is written only after the last
// read of them.  Each sum fits its 128 bits: (2^64 - 1)^2 + 2(2^64 - 1)
// is 2^128 - 1.
[[gnu::always_inline]] inline void mont_mul64_body(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                                                   const BN_ULONG *np, Limb n0, int nl, Limb *t) {
    for (int j = 0; j <= nl; ++j) {
        t[j] = 0;
    }
    for (int i = 0; i < nl; ++i) {
        const Limb bi = load_limb(bp, i);
        Limb2 s = static_cast<Limb2>(load_limb(ap, 0)) * bi + t[0];
        Limb c1 = static_cast<Limb>(s >> 64);
        const Limb lo = static_cast<Limb>(s);
        const Limb m = lo * n0;
        Limb2 u = static_cast<Limb2>(m) * load_limb(np, 0) + lo;
        Limb c2 = static_cast<Limb>(u >> 64);
        for (int j = 1; j < nl; ++j) {
            s = static_cast<Limb2>(load_limb(ap, j)) * bi + t[j] + c1;
            c1 = static_cast<Limb>(s >> 64);
            u = static_cast<Limb2>(m) * load_limb(np, j) + static_cast<Limb>(s) + c2;
            c2 = static_cast<Limb>(u >> 64);
            t[j - 1] = static_cast<Limb>(u);
        }
        s = static_cast<Limb2>(t[nl]) + c1 + c2;
        t[nl - 1] = static_cast<Limb>(s);
        t[nl] = static_cast<Limb>(s >> 64);
    }
    final_sub64(rp, t, np, nl, nl + 1);
}

// Squaring: the cross products once, doubled with the diagonal added in
// one sweep, then the reduction, n^2/2 + n + n^2 limb products against
// the 2n^2 of the general product.  t holds 2nl + 1 limbs; the reduction
// keeps the carry out of limb i+nl in a register of its own, added with
// the next row at limb i+nl+1, and (T + mN) / R < 2N.
[[gnu::always_inline]] inline void mont_sqr64_body(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, Limb n0,
                                                   int nl, Limb *t) {
    // Row 0 of the cross products stores its limbs; the rows after it add.
    {
        const Limb a0 = load_limb(ap, 0);
        Limb c = 0;
        for (int j = 1; j < nl; ++j) {
            const Limb2 s = static_cast<Limb2>(a0) * load_limb(ap, j) + c;
            t[j] = static_cast<Limb>(s);
            c = static_cast<Limb>(s >> 64);
        }
        t[nl] = c;
    }
    t[0] = 0;
    t[2 * nl - 1] = 0;
    // The rows after it two per sweep: row i's products a_i*a_j land at
    // limb i+j from 2i+1, row i+1's from 2i+3, both added in one load and
    // store of each limb; row i's end meets row i+1's last product.
    int i = 1;
    for (; i + 2 < nl; i += 2) {
        const Limb ai = load_limb(ap, i), ai1 = load_limb(ap, i + 1);
        Limb2 s = static_cast<Limb2>(ai) * ai1 + t[2 * i + 1];
        t[2 * i + 1] = static_cast<Limb>(s);
        Limb ca = static_cast<Limb>(s >> 64);
        s = static_cast<Limb2>(ai) * load_limb(ap, i + 2) + t[2 * i + 2] + ca;
        t[2 * i + 2] = static_cast<Limb>(s);
        ca = static_cast<Limb>(s >> 64);
        Limb cb = 0;
        for (int k = 2 * i + 3; k < i + nl; ++k) {
            s = static_cast<Limb2>(ai) * load_limb(ap, k - i) + t[k] + ca;
            ca = static_cast<Limb>(s >> 64);
            const Limb2 u = static_cast<Limb2>(ai1) * load_limb(ap, k - i - 1) + static_cast<Limb>(s) + cb;
            cb = static_cast<Limb>(u >> 64);
            t[k] = static_cast<Limb>(u);
        }
        const Limb2 u = static_cast<Limb2>(ai1) * load_limb(ap, nl - 1) + ca + cb;
        t[i + nl] = static_cast<Limb>(u);
        t[i + nl + 1] = static_cast<Limb>(u >> 64);
    }
    for (; i < nl - 1; ++i) {
        const Limb ai = load_limb(ap, i);
        Limb c = 0;
        for (int j = i + 1; j < nl; ++j) {
            const Limb2 s = static_cast<Limb2>(ai) * load_limb(ap, j) + t[i + j] + c;
            t[i + j] = static_cast<Limb>(s);
            c = static_cast<Limb>(s >> 64);
        }
        t[i + nl] = c;
    }
    // t[1 .. 2nl-2] hold the cross products (below a^2 / 2): doubled and
    // the squares added, the sum stays in 2nl limbs.
    Limb shift = 0;  // the bit shifted out of the last doubled limb
    Limb carry = 0;
    for (int i = 0; i < nl; ++i) {
        const Limb ai = load_limb(ap, i);
        const Limb2 sq = static_cast<Limb2>(ai) * ai;
        const Limb x0 = t[2 * i], x1 = t[2 * i + 1];
        const Limb d0 = (x0 << 1) | shift;
        const Limb d1 = (x1 << 1) | (x0 >> 63);
        shift = x1 >> 63;
        Limb2 s = static_cast<Limb2>(d0) + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(s);
        s = static_cast<Limb2>(d1) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
        t[2 * i + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    // The reduction, two rows per sweep: row i's factor m0, then row i+1's
    // m1 from limb i+1 once row i has reached it; the sweep adds m0*N at
    // limb i and m1*N at limb i+1, loading and storing each limb of t
    // once for both.  carry is the carry into limb i+nl, kept out of t.
    carry = 0;
    i = 0;
    for (; i + 1 < nl; i += 2) {
        const Limb m0 = t[i] * n0;
        Limb2 s = static_cast<Limb2>(m0) * load_limb(np, 0) + t[i];
        Limb ca = static_cast<Limb>(s >> 64);
        s = static_cast<Limb2>(m0) * load_limb(np, 1) + t[i + 1] + ca;
        ca = static_cast<Limb>(s >> 64);
        const Limb x1 = static_cast<Limb>(s);
        const Limb m1 = x1 * n0;
        Limb2 u = static_cast<Limb2>(m1) * load_limb(np, 0) + x1;
        Limb cb = static_cast<Limb>(u >> 64);
        for (int j = 2; j < nl; ++j) {
            s = static_cast<Limb2>(m0) * load_limb(np, j) + t[i + j] + ca;
            ca = static_cast<Limb>(s >> 64);
            u = static_cast<Limb2>(m1) * load_limb(np, j - 1) + static_cast<Limb>(s) + cb;
            cb = static_cast<Limb>(u >> 64);
            t[i + j] = static_cast<Limb>(u);
        }
        // Limb i+nl: row i's end with the carry in, then row i+1's last
        // product; limb i+nl+1: row i+1's end and row i's carry out.
        s = static_cast<Limb2>(t[i + nl]) + ca + carry;
        const Limb over = static_cast<Limb>(s >> 64);
        u = static_cast<Limb2>(m1) * load_limb(np, nl - 1) + static_cast<Limb>(s) + cb;
        t[i + nl] = static_cast<Limb>(u);
        s = static_cast<Limb2>(t[i + nl + 1]) + static_cast<Limb>(u >> 64) + over;
        t[i + nl + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    for (; i < nl; ++i) {
        const Limb m = t[i] * n0;
        Limb2 s = static_cast<Limb2>(m) * load_limb(np, 0) + t[i];
        Limb c = static_cast<Limb>(s >> 64);
        for (int j = 1; j < nl; ++j) {
            s = static_cast<Limb2>(m) * load_limb(np, j) + t[i + j] + c;
            t[i + j] = static_cast<Limb>(s);
            c = static_cast<Limb>(s >> 64);
        }
        s = static_cast<Limb2>(t[i + nl]) + c + carry;
        t[i + nl] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    t[2 * nl] = carry;
    final_sub64(rp, t + nl, np, nl, nl + 1);
    KOVREL_mem_wipe(t, sizeof(Limb) * static_cast<size_t>(nl));
}

// The RSA and Diffie-Hellman sizes, and the fields of the most used
// elliptic curves (192, 256 and 384 bits), get their own copies with the
// limb count fixed, so that the compiler unrolls the sweeps; other counts
// run the same code on a count known only at run time.
template <int NL>
void mont_mul64_fixed(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, Limb n0, Limb *t) {
    if (ap == bp) {
        mont_sqr64_body(rp, ap, np, n0, NL, t);
    } else {
        mont_mul64_body(rp, ap, bp, np, n0, NL, t);
    }
}

void mont_mul64(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, Limb n0, int nl, Limb *t) {
    switch (nl) {
    case 3:
        return mont_mul64_fixed<3>(rp, ap, bp, np, n0, t);
    case 4:
        return mont_mul64_fixed<4>(rp, ap, bp, np, n0, t);
    case 6:
        return mont_mul64_fixed<6>(rp, ap, bp, np, n0, t);
    case 8:
        return mont_mul64_fixed<8>(rp, ap, bp, np, n0, t);
    case 16:
        return mont_mul64_fixed<16>(rp, ap, bp, np, n0, t);
    case 24:
        return mont_mul64_fixed<24>(rp, ap, bp, np, n0, t);
    case 32:
        return mont_mul64_fixed<32>(rp, ap, bp, np, n0, t);
    default:
        break;
    }
    if (ap == bp && nl >= 2) {
        mont_sqr64_body(rp, ap, np, n0, nl, t);
    } else {
        mont_mul64_body(rp, ap, bp, np, n0, nl, t);
    }
}
#endif

}  // namespace

namespace kvrl::bn {

int c::mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                    int num) {
    return ::mul_mont_int<PortablePrims>(rp, ap, bp, np, n0, num);
}
int c::mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num) {
    return ::mul4x_mont_int<PortablePrims>(rp, ap, bp, np, n0, num);
}
#if defined(__powerpc__)
int ppc::mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num) {
    return ::mul_mont_int<PpcPrims>(rp, ap, bp, np, n0, num);
}
int ppc::mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                        int num) {
    return ::mul4x_mont_int<PpcPrims>(rp, ap, bp, np, n0, num);
}
#endif
#if defined(KVRL_BN_MONT64)
// The same word counts as the portable routines take; even ones run on
// limbs, odd ones on the portable routines.
int c64::mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num) {
    if (num < 1 || num >= 32) {
        return 0;
    }
    if (num % 2 != 0) {
        return ::mul_mont_int<PortablePrims>(rp, ap, bp, np, n0, num);
    }
    Limb t[32 + 1];
    mont_mul64(rp, ap, bp, np, n0_limb(np, n0), num / 2, t);
    return 1;
}
int c64::mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                        int num) {
    if (num < 4 || num % 4 != 0 || num > kMaxWords) {
        return 0;
    }
    Limb t[kMaxWords + 1];
    mont_mul64(rp, ap, bp, np, n0_limb(np, n0), num / 2, t);
    return 1;
}
#endif

}  // namespace kvrl::bn

extern "C" {

int bn_mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                    int num) {
    return kvrl::bn::kWords.mul_mont_int(rp, ap, bp, np, n0, num);
}

int bn_mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num) {
    return kvrl::bn::kWords.mul4x_mont_int(rp, ap, bp, np, n0, num);
}

int bn_mul_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0, int num) {
    if (num < 4) {
        return 0;
    }
    if (num % 4 == 0) {
        return bn_mul4x_mont_int(rp, ap, bp, np, n0, num);
    }
    return bn_mul_mont_int(rp, ap, bp, np, n0, num);
}

}  // extern "C"
