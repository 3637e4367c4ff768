// Fixed-base multiplication k x G on the built-in prime curves with
// a = -3 and cofactor 1 (P-224, P-256, P-384, P-521 and SM2), behind the
// Montgomery method: a signed comb over a generated table of multiples of
// the generator (ecp_base_tables.inc, written by
// tools/gen_ec_base_tables.py), in fixed words, constant-time.
//
// The comb.  With N = blocks x teeth x spacing bits, an odd k' < 2^N is
// sum c_i 2^i with every c_i = +1 or -1 (c_i = 2 e_i - 1 for the bits e_i
// of e = (k' >> 1) + 2^(N-1)).  For each position s of the spacing, from
// the top, the accumulator is doubled once and gets, from each block, the
// row its teeth's bits at s select (with the sign of the top tooth), so
// the multiplication is (spacing - 1) doublings and blocks x spacing - 1
// additions of affine rows, with no zero digit and no point at infinity
// among the rows.  An even k is multiplied as n - k and the result
// negated.
//
// The arithmetic.  Jacobian points, the affine rows added by mixed sums
// (madd-2007-bl) and the accumulator doubled by dbl-2001-b for a = -3.
// A mixed sum does not cover terms that are equal or opposite, nor an
// accumulator at infinity: each sum reports those cases by masks, and a
// scalar that met one (a chance of about one in n per sum for a scalar
// drawn at random, so only a scalar chosen for it) is the one verdict made
// public, the multiple then coming from the ladder.  The field is
// Montgomery's with the method's R = 2^(32 W), so that values pass to and
// from the group's numbers unchanged; each curve's prime is a compile-time
// constant, and the words of these primes (0, 1 and all ones, mostly) make
// the reduction's products shifts and subtractions.  The same routines
// over the order invert modulo n for the signatures.  One body serves 32-
// and 64-bit words (the latter where the compiler has 128-bit products and
// the curve's 32-bit words pair up, so R stays the same).
//
// Verification (at the end) adds u1 x G, from the same table read
// directly, and u2 x Q by a width-5 non-adjacent form, in variable time:
// its inputs are public.
#include "ec_local.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kvrl::ec::base {

namespace {

using Mask = ct::Mask<BN_ULONG>;

#include "ecp_base_tables.inc"

// The word the field arithmetic runs in, and its double for products: 32
// bits everywhere, and 64 bits where the compiler has 128-bit products.
template <class L>
struct Wide;
template <>
struct Wide<BN_ULONG> {
    using T = uint64_t;
};
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Uint128;
template <>
struct Wide<uint64_t> {
    using T = Uint128;
};
#endif
template <class L>
constexpr int kBits = 8 * static_cast<int>(sizeof(L));

// A curve's data with the word its field arithmetic runs in.  64-bit words
// serve the curves of an even number of 32-bit words (P-256, P-384, SM2):
// their Montgomery R = 2^(32 W) is the same in either, so the group's
// numbers and the tables pass unchanged.
template <class C, class L>
struct In : C {
    using Limb = L;
};
#if defined(__SIZEOF_INT128__)
template <class C>
using Native = In<C, std::conditional_t<C::kWords % 2 == 0, uint64_t, BN_ULONG>>;
#else
template <class C>
using Native = In<C, BN_ULONG>;
#endif

template <class C>
constexpr int kW = C::kWords;

// 32-bit words, least significant first, as words of L.
template <class L, int N>
struct Limbs {
    static_assert(N * 32 % kBits<L> == 0);
    L v[N * 32 / kBits<L>];
    constexpr L operator[](int i) const { return v[i]; }
};
template <class L, int N>
constexpr Limbs<L, N> widen(const BN_ULONG (&w)[N]) {
    Limbs<L, N> r{};
    for (int i = 0; i < N; ++i) {
        r.v[i * 32 / kBits<L>] |= static_cast<L>(static_cast<L>(w[i]) << (i * 32 % kBits<L>));
    }
    return r;
}

// -m^-1 mod 2^bits for an odd m, by Newton's iteration (each step doubles
// the bits that are right).
template <class L>
constexpr L neg_inverse(L m) {
    L x = 1;
    for (int i = 0; i < 7; ++i) {
        x = static_cast<L>(x * static_cast<L>(2 - m * x));
    }
    return static_cast<L>(0 - x);
}

// The two moduli of a curve: its field's prime and its order, each with
// -m^-1 mod 2^bits.  The field routines below take either.
template <class C>
struct Field {
    using Limb = typename C::Limb;
    static constexpr int kWords = C::kWords * 32 / kBits<Limb>;
    static constexpr Limbs<Limb, C::kWords> kMod = widen<Limb>(C::kP);
    static constexpr Limb kN0 = neg_inverse(kMod[0]);
    static_assert(neg_inverse(C::kP[0]) == C::kN0);
};
template <class C>
struct Order {
    using Limb = typename C::Limb;
    static constexpr int kWords = C::kWords * 32 / kBits<Limb>;
    static constexpr Limbs<Limb, C::kWords> kMod = widen<Limb>(C::kOrder);
    static constexpr Limb kN0 = neg_inverse(kMod[0]);
    static_assert(neg_inverse(C::kOrder[0]) == C::kOrderN0);
};

// An element of the residues modulo M, in Montgomery form.
template <class M>
struct Fe {
    typename M::Limb v[M::kWords];
};

// The element of 32-bit words w (least significant first), and back.
template <class M>
void from_words(Fe<M> &r, const BN_ULONG *w) {
    using L = typename M::Limb;
    constexpr int per = kBits<L> / 32;
    for (int j = 0; j < M::kWords; ++j) {
        L v = 0;
        for (int k = 0; k < per; ++k) {
            v |= static_cast<L>(static_cast<L>(w[per * j + k]) << (32 * k));
        }
        r.v[j] = v;
    }
}
template <class M>
void to_words(BN_ULONG *w, const Fe<M> &a) {
    using L = typename M::Limb;
    constexpr int per = kBits<L> / 32;
    for (int j = 0; j < M::kWords; ++j) {
        for (int k = 0; k < per; ++k) {
            w[per * j + k] = static_cast<BN_ULONG>(a.v[j] >> (32 * k));
        }
    }
}

// m x c for a word c of the modulus, known when the code is compiled: a word
// of 0, 1 or all ones (or all ones but the lowest bit) needs no product.
template <class L>
constexpr typename Wide<L>::T times(typename Wide<L>::T m, L c) {
    constexpr int B = kBits<L>;
    if (c == 0) {
        return 0;
    }
    if (c == 1) {
        return m;
    }
    if (c == static_cast<L>(~L{0})) {
        return (m << B) - m;
    }
    if (c == static_cast<L>(~L{1})) {
        return (m << B) - (m << 1);
    }
    return m * c;
}

// The modulus as signed digits, m = sum d_k 2^(32 k) for k = 0 .. W with
// every d_k in (-2^31, 2^31]: the primes are a few digits of 1, -1 (or
// 2^9, P-521's top), their other digits zero.  32-bit words only.
template <class M>
struct Digits {
    int64_t d[M::kWords + 1];
    bool sparse;  // at most six non-zero digits, none above 2^10
};
template <class M>
constexpr Digits<M> digits_of() {
    Digits<M> r{};
    int64_t carry = 0;
    int count = 0;
    bool small = true;
    for (int k = 0; k <= M::kWords; ++k) {
        int64_t v = (k < M::kWords ? static_cast<int64_t>(M::kMod[k]) : 0) + carry;
        carry = 0;
        if (v > (int64_t{1} << 31)) {
            v -= int64_t{1} << 32;
            carry = 1;
        }
        r.d[k] = v;
        count += v != 0 ? 1 : 0;
        small = small && v >= -1024 && v <= 1024;
    }
    r.sparse = count <= 6 && small && (M::kN0 == 1 || M::kN0 == 0xFFFFFFFFu);
    return r;
}
template <class M>
constexpr bool is_sparse() {
    if constexpr (kBits<typename M::Limb> == 32) {
        return digits_of<M>().sparse;
    } else {
        return false;
    }
}

// The reduction below for a sparse modulus: each row adds m d_k into the
// columns, 64-bit signed sums, so a row costs a few additions instead of
// W products; a column's carry moves up once its row is done.
template <class M>
inline void reduce_sparse(Fe<M> &r, const BN_ULONG *t) {
    constexpr int W = kW<M>;
    constexpr Digits<M> kD = digits_of<M>();
    int64_t acc[2 * W];
#pragma GCC unroll 34
    for (int j = 0; j < 2 * W; ++j) {
        acc[j] = t[j];
    }
#pragma GCC unroll 17
    for (int i = 0; i < W; ++i) {
        const int64_t m = static_cast<BN_ULONG>(static_cast<BN_ULONG>(acc[i]) * M::kN0);
#pragma GCC unroll 18
        for (int k = 0; k <= W; ++k) {
            if (kD.d[k] != 0 && i + k < 2 * W) {
                acc[i + k] += kD.d[k] * m;
            }
        }
        // acc[i] is now a multiple of 2^32.
        acc[i + 1] += acc[i] >> 32;
    }
    // The value, sum acc[W + j] 2^(32 j), is in [0, 2p).
    BN_ULONG v[W];
    int64_t c = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        c += acc[W + j];
        v[j] = static_cast<BN_ULONG>(c);
        c >>= 32;
    }
    const auto top = static_cast<BN_ULONG>(c);
    BN_ULONG d[W];
    uint64_t borrow = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(v[j]) - M::kMod[j] - borrow;
        d[j] = static_cast<BN_ULONG>(x);
        borrow = (x >> 32) & 1;
    }
    const Mask keep = Mask::from_bit(static_cast<BN_ULONG>(borrow) & ~top);
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        r.v[j] = keep.select(v[j], d[j]);
    }
}

// s = a + b + carry, the carry out into carry (0 or 1), for 64-bit words:
// x86-64's add-with-carry chain, else the compiler's overflow checks.
// constant time: yes.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t &carry) {
#if defined(__x86_64__)
    unsigned long long s;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &s);
    return s;
#else
    uint64_t t;
    uint64_t s;
    const uint64_t c1 = __builtin_add_overflow(a, b, &t);
    const uint64_t c2 = __builtin_add_overflow(t, carry, &s);
    carry = c1 | c2;
    return s;
#endif
}

// d = a - b - borrow, the borrow out into borrow (0 or 1), for 64-bit
// words.  constant time: yes.
inline uint64_t sub_borrow(uint64_t a, uint64_t b, uint64_t &borrow) {
#if defined(__x86_64__)
    unsigned long long d;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &d);
    return d;
#else
    uint64_t t;
    uint64_t d;
    const uint64_t b1 = __builtin_sub_overflow(a, b, &t);
    const uint64_t b2 = __builtin_sub_overflow(t, borrow, &d);
    borrow = b1 | b2;
    return d;
#endif
}

// The same for 32-bit words, through their 64-bit sums (add and add
// extended where the target has them).
inline BN_ULONG add_carry(BN_ULONG a, BN_ULONG b, BN_ULONG &carry) {
    const uint64_t s = static_cast<uint64_t>(a) + b + carry;
    carry = static_cast<BN_ULONG>(s >> 32);
    return static_cast<BN_ULONG>(s);
}
inline BN_ULONG sub_borrow(BN_ULONG a, BN_ULONG b, BN_ULONG &borrow) {
    const uint64_t d = static_cast<uint64_t>(a) - b - borrow;
    borrow = static_cast<BN_ULONG>((d >> 32) & 1);
    return static_cast<BN_ULONG>(d);
}

#if defined(__SIZEOF_INT128__)
// Products of 64-bit words by columns (Comba): the partial products of a
// column summed into three words (a 128-bit sum and the count of its
// overflows), so that a column stays in registers where 128-bit sums by
// rows spill.  constant time: yes (the overflow is a comparison's flag,
// not a branch).
struct Column {
    Uint128 low = 0;  // the column's two low words
    uint64_t c2 = 0;
    [[gnu::always_inline]] inline void add(uint64_t a, uint64_t b) {
        const Uint128 p = static_cast<Uint128>(a) * b;
        low += p;
        c2 += static_cast<uint64_t>(low < p);
    }
    // The column's low word out, the rest moved down a word.
    [[gnu::always_inline]] inline uint64_t next() {
        const auto out = static_cast<uint64_t>(low);
        low = (low >> 64) | (static_cast<Uint128>(c2) << 64);
        c2 = 0;
        return out;
    }
    uint64_t word(int i) const { return static_cast<uint64_t>(low >> (64 * i)); }
};

// t = a b in 2W words.
template <int W>
[[gnu::always_inline]] inline void product_columns(uint64_t *t, const uint64_t *a, const uint64_t *b) {
    Column col;
#pragma GCC unroll 12
    for (int k = 0; k < 2 * W - 1; ++k) {
#pragma GCC unroll 6
        for (int i = k < W ? 0 : k - W + 1; i <= (k < W ? k : W - 1); ++i) {
            col.add(a[i], b[k - i]);
        }
        t[k] = col.next();
    }
    t[2 * W - 1] = col.word(0);
}

// t = a^2 in 2W words: the cross products once by columns, the whole
// doubled by one carry chain, then the squares added by another.
template <int W>
[[gnu::always_inline]] inline void square_columns(uint64_t *t, const uint64_t *a) {
    Column col;
    t[0] = 0;
#pragma GCC unroll 12
    for (int k = 1; k < 2 * W - 2; ++k) {
#pragma GCC unroll 6
        for (int i = k < W ? 0 : k - W + 1; 2 * i < k; ++i) {
            col.add(a[i], a[k - i]);
        }
        t[k] = col.next();
    }
    t[2 * W - 2] = col.word(0);
    t[2 * W - 1] = col.word(1);
    uint64_t c = 0;
#pragma GCC unroll 12
    for (int k = 1; k < 2 * W; ++k) {
        t[k] = add_carry(t[k], t[k], c);
    }
    c = 0;
#pragma GCC unroll 6
    for (int i = 0; i < W; ++i) {
        const Uint128 sq = static_cast<Uint128>(a[i]) * a[i];
        t[2 * i] = add_carry(t[2 * i], static_cast<uint64_t>(sq), c);
        t[2 * i + 1] = add_carry(t[2 * i + 1], static_cast<uint64_t>(sq >> 64), c);
    }
}

// Whether M is P-256's field in 64-bit words: p = 2^256 - 2^224 + 2^192 +
// 2^96 - 1, words 2^64 - 1, 2^32 - 1, 0, 2^64 - 2^32 + 1, and
// -p^-1 = 1 mod 2^64.
template <class M>
constexpr bool is_p256_field() {
    if constexpr (kBits<typename M::Limb> == 64 && M::kWords == 4) {
        return M::kMod[0] == ~uint64_t{0} && M::kMod[1] == 0xFFFFFFFFu && M::kMod[2] == 0 &&
               M::kMod[3] == 0xFFFFFFFF00000001u && M::kN0 == 1;
    } else {
        return false;
    }
}

// r = t R^-1 mod p for P-256's field and t < p R in 8 words.  With
// -p^-1 = 1 the multiple of a row is its low word m, and m p, added from
// that word up, clears it with a carry of m; what the row adds above is
// m 2^32 (from the words 2^64 - 1 and 2^32 - 1 with that carry) and
// m (2^64 - 2^32 + 1) two words higher: one product a row instead of two,
// and no product for m 2^32.  Then one masked subtraction of p.
// constant time: yes.
inline void reduce_p256(uint64_t (&r)[4], uint64_t (&t)[8]) {
    constexpr uint64_t kP3 = 0xFFFFFFFF00000001u;
    uint64_t top = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const uint64_t m = t[i];
        const Uint128 mp = static_cast<Uint128>(m) * kP3;
        uint64_t c = 0;
        t[i + 1] = add_carry(t[i + 1], m << 32, c);
        t[i + 2] = add_carry(t[i + 2], m >> 32, c);
        t[i + 3] = add_carry(t[i + 3], static_cast<uint64_t>(mp), c);
        // The high word of m (2^64 - 2^32 + 1) is at most 2^64 - 2^32, so
        // adding the two carries to it cannot overflow.
        const uint64_t hi = static_cast<uint64_t>(mp >> 64) + c + top;
        top = 0;
        t[i + 4] = add_carry(t[i + 4], hi, top);
    }
    // The value, top 2^256 + t[4, 8), is below 2p.
    uint64_t d[4];
    uint64_t borrow = 0;
    d[0] = sub_borrow(t[4], ~uint64_t{0}, borrow);
    d[1] = sub_borrow(t[5], 0xFFFFFFFFu, borrow);
    d[2] = sub_borrow(t[6], 0, borrow);
    d[3] = sub_borrow(t[7], kP3, borrow);
    const ct::Mask<uint64_t> keep = ct::Mask<uint64_t>::from_bit(borrow & ~top);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        r[j] = keep.select(t[4 + j], d[j]);
    }
}
#endif

// r = t R^-1 mod p for t < p R in 2W words (t is overwritten): Montgomery's
// reduction word by word, then one masked subtraction of p.
template <class M>
inline void reduce(Fe<M> &r, typename M::Limb *t) {
    using L = typename M::Limb;
    using D = typename Wide<L>::T;
    using LMask = ct::Mask<L>;
    constexpr int W = kW<M>;
    constexpr int B = kBits<L>;
    if constexpr (is_sparse<M>()) {
        reduce_sparse(r, t);
        return;
    }
    L top = 0;
#pragma GCC unroll 17
    for (int i = 0; i < W; ++i) {
        const L m = static_cast<L>(t[i] * M::kN0);
        D c = 0;
#pragma GCC unroll 17
        for (int j = 0; j < W; ++j) {
            c += t[i + j] + times<L>(m, M::kMod[j]);
            t[i + j] = static_cast<L>(c);
            c >>= B;
        }
        c += static_cast<D>(t[i + W]) + top;
        t[i + W] = static_cast<L>(c);
        top = static_cast<L>(c >> B);
    }
    // The value, top 2^(B W) + t[W, 2W), is below 2p.
    L d[W];
    D borrow = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        const D x = static_cast<D>(t[W + j]) - M::kMod[j] - borrow;
        d[j] = static_cast<L>(x);
        borrow = (x >> B) & 1;
    }
    const LMask keep = LMask::from_bit(static_cast<L>(borrow) & ~top);
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        r.v[j] = keep.select(t[W + j], d[j]);
    }
}

// r = a b R^-1 mod p.  constant time: yes.
template <class M>
inline void mul(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    using L = typename M::Limb;
    using D = typename Wide<L>::T;
    constexpr int W = kW<M>;
    constexpr int B = kBits<L>;
    L t[2 * W];
    if constexpr (W == 8 && B == 32) {
        bn::kWords.mul_comba8(t, a.v, b.v);
        reduce(r, t);
        return;
    }
#if defined(__SIZEOF_INT128__)
    if constexpr (B == 64) {
        product_columns<W>(t, a.v, b.v);
        if constexpr (is_p256_field<M>()) {
            reduce_p256(r.v, t);
        } else {
            reduce(r, t);
        }
        return;
    }
#endif
#pragma GCC unroll 17
    for (int i = 0; i < W; ++i) {
        D c = 0;
        const D bi = b.v[i];
#pragma GCC unroll 17
        for (int j = 0; j < W; ++j) {
            c += (i == 0 ? 0 : t[i + j]) + bi * a.v[j];
            t[i + j] = static_cast<L>(c);
            c >>= B;
        }
        t[i + W] = static_cast<L>(c);
    }
    reduce(r, t);
}

// r = a^2 R^-1 mod p: the cross products once, doubled, then the squares.
// constant time: yes.
template <class M>
inline void sqr(Fe<M> &r, const Fe<M> &a) {
    using L = typename M::Limb;
    using D = typename Wide<L>::T;
    constexpr int W = kW<M>;
    constexpr int B = kBits<L>;
    L t[2 * W] = {};
    if constexpr (W == 8 && B == 32) {
        bn::kWords.sqr_comba8(t, a.v);
        reduce(r, t);
        return;
    }
#if defined(__SIZEOF_INT128__)
    if constexpr (B == 64) {
        square_columns<W>(t, a.v);
        if constexpr (is_p256_field<M>()) {
            reduce_p256(r.v, t);
        } else {
            reduce(r, t);
        }
        return;
    }
#endif
#pragma GCC unroll 17
    for (int i = 0; i + 1 < W; ++i) {
        D c = 0;
        const D ai = a.v[i];
#pragma GCC unroll 17
        for (int j = i + 1; j < W; ++j) {
            c += t[i + j] + ai * a.v[j];
            t[i + j] = static_cast<L>(c);
            c >>= B;
        }
        t[i + W] = static_cast<L>(c);
    }
    L hi = 0;
#pragma GCC unroll 34
    for (int j = 0; j < 2 * W; ++j) {
        const L v = t[j];
        t[j] = static_cast<L>(v << 1) | hi;
        hi = v >> (B - 1);
    }
    D c = 0;
#pragma GCC unroll 17
    for (int i = 0; i < W; ++i) {
        const D sq = static_cast<D>(a.v[i]) * a.v[i];
        c += static_cast<D>(t[2 * i]) + static_cast<L>(sq);
        t[2 * i] = static_cast<L>(c);
        c >>= B;
        c += static_cast<D>(t[2 * i + 1]) + (sq >> B);
        t[2 * i + 1] = static_cast<L>(c);
        c >>= B;
    }
    reduce(r, t);
}

// r = a + b mod p for a, b < p.  constant time: yes.
template <class M>
[[gnu::always_inline]] inline void add_words(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    using L = typename M::Limb;
    using LMask = ct::Mask<L>;
    constexpr int W = kW<M>;
    L s[W];
    L d[W];
    L c = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        s[j] = add_carry(a.v[j], b.v[j], c);
    }
    L borrow = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        d[j] = sub_borrow(s[j], M::kMod[j], borrow);
    }
    const LMask keep = LMask::from_bit(static_cast<L>(borrow & ~c));
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        r.v[j] = keep.select(s[j], d[j]);
    }
}

// r = a - b mod p for a, b < p.  constant time: yes.
template <class M>
[[gnu::always_inline]] inline void sub_words(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    using L = typename M::Limb;
    using LMask = ct::Mask<L>;
    constexpr int W = kW<M>;
    L d[W];
    L borrow = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        d[j] = sub_borrow(a.v[j], b.v[j], borrow);
    }
    const LMask back = LMask::from_bit(borrow);
    L c = 0;
#pragma GCC unroll 17
    for (int j = 0; j < W; ++j) {
        r.v[j] = add_carry(d[j], back.if_set(M::kMod[j]), c);
    }
}

// The sum and difference as the point formulas call them: written out in
// place on 64-bit words, where a call costs a fifth of the operation, and
// left to the compiler on 32-bit ones, where writing them out everywhere
// would grow the code by much more than it saves.
template <class M>
inline void add_called(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    add_words(r, a, b);
}
template <class M>
inline void sub_called(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    sub_words(r, a, b);
}
template <class M>
[[gnu::always_inline]] inline void add(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    if constexpr (kBits<typename M::Limb> == 64) {
        add_words(r, a, b);
    } else {
        add_called(r, a, b);
    }
}
template <class M>
[[gnu::always_inline]] inline void sub(Fe<M> &r, const Fe<M> &a, const Fe<M> &b) {
    if constexpr (kBits<typename M::Limb> == 64) {
        sub_words(r, a, b);
    } else {
        sub_called(r, a, b);
    }
}

// r = -a where the mask is set, a elsewhere.  constant time: yes.
template <class M>
inline void cond_negate(Fe<M> &r, Mask m) {
    using LMask = ct::Mask<typename M::Limb>;
    const LMask lm = LMask::from_mask(m);
    Fe<M> zero{};
    Fe<M> n;
    sub(n, zero, r);
    for (int j = 0; j < kW<M>; ++j) {
        r.v[j] = lm.select(n.v[j], r.v[j]);
    }
}

template <class M, size_t N>
Fe<M> constant(const BN_ULONG (&w)[N]) {
    static_assert(N * 32 == M::kWords * kBits<typename M::Limb>);
    Fe<M> r;
    from_words(r, w);
    return r;
}

// The exponent m - 2 of an inversion, its bits and its runs of ones.
template <class M>
struct Exponent {
    using L = typename M::Limb;
    static constexpr int B = kBits<L>;
    L e[M::kWords];
    Exponent() {
        L borrow = 2;
        for (int j = 0; j < M::kWords; ++j) {
            e[j] = static_cast<L>(M::kMod[j] - borrow);
            borrow = static_cast<L>(M::kMod[j] < borrow);
        }
    }
    int bit(int i) const { return static_cast<int>((e[i / B] >> (i % B)) & 1); }
    int top() const {
        int i = B * M::kWords - 1;
        while (bit(i) == 0) {
            --i;
        }
        return i;
    }
    // The length of the run of ones from bit i down.
    int run(int i) const {
        int n = 0;
        while (i - n >= 0 && bit(i - n) == 1) {
            ++n;
        }
        return n;
    }
};

// The lengths 2^p a run of n ones is cut into, longest first, none longer
// than 2^levels; calls piece(p) for each, gives their number.
template <class F>
int cut_run(int n, int levels, F &&piece) {
    int count = 0;
    while (n > 0) {
        int p = 0;
        while (p < levels && (2 << p) <= n) {
            ++p;
        }
        piece(p);
        n -= 1 << p;
        ++count;
    }
    return count;
}

// r = a^e by its runs of ones (for the primes, whose m - 2 is a few long
// runs): a^(2^(2^p) - 1) for the powers of two up to the first run's
// length, whose squarings are the first run's own, then every run from
// the top as a sum of those lengths, each squaring of the result also
// shifting it.  The squarings are the exponent's length less one, the
// products one per piece of a run and per power.
template <class M>
void power_by_runs(Fe<M> &r, const Fe<M> &a, const Exponent<M> &e, int levels) {
    Wiped<Fe<M>[12]> ones;  // ones[p] = a^(2^(2^p) - 1)
    Wiped<Fe<M>> acc;
    ones.v[0] = a;
    for (int p = 1; p <= levels; ++p) {
        acc.v = ones.v[p - 1];
        for (int k = 0; k < (1 << (p - 1)); ++k) {
            sqr(acc.v, acc.v);
        }
        mul(ones.v[p], acc.v, ones.v[p - 1]);
    }
    bool started = false;
    for (int i = e.top(); i >= 0;) {
        if (e.bit(i) == 0) {
            sqr(acc.v, acc.v);
            --i;
            continue;
        }
        const int n = e.run(i);
        cut_run(n, levels, [&](int p) {
            if (!started) {
                acc.v = ones.v[p];
                started = true;
                return;
            }
            for (int k = 0; k < (1 << p); ++k) {
                sqr(acc.v, acc.v);
            }
            mul(acc.v, acc.v, ones.v[p]);
        });
        i -= n;
    }
    r = acc.v;
}

// r = a^e by sliding windows of up to five bits (for the orders, whose
// bits look random).
template <class M>
void power_by_windows(Fe<M> &r, const Fe<M> &a, const Exponent<M> &e) {
    Wiped<Fe<M>[16]> odd;  // a^1, a^3, .. a^31
    Wiped<Fe<M>> a2, acc;
    odd.v[0] = a;
    sqr(a2.v, a);
    for (int i = 1; i < 16; ++i) {
        mul(odd.v[i], odd.v[i - 1], a2.v);
    }
    bool started = false;
    for (int i = e.top(); i >= 0;) {
        if (e.bit(i) == 0) {
            sqr(acc.v, acc.v);
            --i;
            continue;
        }
        int low = i - 4 < 0 ? 0 : i - 4;
        while (e.bit(low) == 0) {
            ++low;
        }
        int window = 0;
        for (int j = i; j >= low; --j) {
            window = (window << 1) | e.bit(j);
            if (started) {
                sqr(acc.v, acc.v);
            }
        }
        if (started) {
            mul(acc.v, acc.v, odd.v[window >> 1]);
        } else {
            acc.v = odd.v[window >> 1];
            started = true;
        }
        i = low - 1;
    }
    r = acc.v;
}

// r = a^(m - 2) = a^-1 (0 for 0), by runs of ones where m - 2 has few (a
// product per set bit of a run's length beats one per window), else by
// windows.  constant time: the exponent is the curve's constant, the only
// thing the sequence of products depends on.
template <class M>
void invert(Fe<M> &r, const Fe<M> &a) {
    const Exponent<M> e;
    int levels = 0;
    while (levels < 11 && (2 << levels) <= e.run(e.top())) {
        ++levels;
    }
    int products = levels - 1;
    for (int i = e.top(); i >= 0;) {
        const int n = e.run(i);
        if (n == 0) {
            --i;
            continue;
        }
        products += cut_run(n, levels, [](int) {});
        i -= n;
    }
    if (products < (e.top() + 1) / 6 + 15) {
        power_by_runs(r, a, e, levels);
    } else {
        power_by_windows(r, a, e);
    }
}

template <class M>
Mask is_zero(const Fe<M> &a) {
    using L = typename M::Limb;
    L acc = 0;
    for (int j = 0; j < M::kWords; ++j) {
        acc |= a.v[j];
    }
    return Mask::from_mask(ct::Mask<L>::is_zero(acc));
}

// A point in Jacobian coordinates (x = X / Z^2, y = Y / Z^3), Montgomery
// form.
template <class C>
struct Point {
    Fe<Field<C>> x, y, z;
};

// q = q + (x2, y2) by the mixed sum madd-2007-bl (7 products, 4 squares),
// for q not at infinity and not +-(x2, y2).  Those cases show as H = 0
// (h_zero), q = (x2, y2) also as r = 0 (r_zero); where q = -(x2, y2) the
// result is right (Z = 0, the point at infinity).  constant time: yes.
template <class C>
void add_affine(Point<C> &q, const Fe<Field<C>> &x2, const Fe<Field<C>> &y2, Mask &h_zero, Mask &r_zero) {
    Fe<Field<C>> z1z1, u2, s2, h, hh, i, j, r, v, x3, t;
    sqr(z1z1, q.z);
    mul(u2, x2, z1z1);
    mul(s2, y2, q.z);
    mul(s2, s2, z1z1);
    sub(h, u2, q.x);
    sqr(hh, h);
    add(i, hh, hh);
    add(i, i, i);
    mul(j, h, i);
    sub(r, s2, q.y);
    add(r, r, r);
    mul(v, q.x, i);
    // Z3 = (Z1 + H)^2 - Z1Z1 - HH
    add(t, q.z, h);
    sqr(t, t);
    sub(t, t, z1z1);
    sub(q.z, t, hh);
    // X3 = r^2 - J - 2V
    sqr(x3, r);
    sub(x3, x3, j);
    sub(x3, x3, v);
    sub(x3, x3, v);
    // Y3 = r (V - X3) - 2 Y1 J
    sub(v, v, x3);
    mul(v, v, r);
    mul(j, q.y, j);
    add(j, j, j);
    sub(q.y, v, j);
    q.x = x3;
    h_zero = is_zero(h);
    r_zero = is_zero(r);
}

// q = 2q for a finite q by dbl-2001-b for a = -3 (3 products, 5 squares):
// no point of these curves has y = 0.  constant time: yes.
template <class C>
void double_point(Point<C> &q) {
    Fe<Field<C>> delta, gamma, beta, alpha, t, x3;
    sqr(delta, q.z);
    sqr(gamma, q.y);
    mul(beta, q.x, gamma);
    sub(t, q.x, delta);
    add(alpha, q.x, delta);
    mul(alpha, alpha, t);
    add(t, alpha, alpha);
    add(alpha, alpha, t);
    // Z3 = (Y1 + Z1)^2 - gamma - delta
    add(t, q.y, q.z);
    sqr(t, t);
    sub(t, t, gamma);
    sub(q.z, t, delta);
    // X3 = alpha^2 - 8 beta
    add(beta, beta, beta);
    add(beta, beta, beta);
    sqr(x3, alpha);
    sub(x3, x3, beta);
    sub(x3, x3, beta);
    // Y3 = alpha (4 beta - X3) - 8 gamma^2
    sub(beta, beta, x3);
    mul(beta, beta, alpha);
    sqr(gamma, gamma);
    add(gamma, gamma, gamma);
    add(gamma, gamma, gamma);
    add(gamma, gamma, gamma);
    sub(q.y, beta, gamma);
    q.x = x3;
}

template <class C>
constexpr int kCombBits = C::kBlocks *C::kTeeth *C::kSpacing;
template <class C>
constexpr int kCombWords = kCombBits<C> / 32 + 1;
template <class C>
constexpr size_t kRowsPerBlock = size_t{1} << (C::kTeeth - 1);

// What one multiplication works on, wiped as a whole when it ends.
template <class C>
struct Work {
    BN_ULONG k[C::kWords];  // the scalar mod n, then k'
    BN_ULONG e[kCombWords<C>];
    BN_ULONG row[2 * C::kWords];
    Point<C> q;
    Fe<Field<C>> x, y, zinv;
};

// k = the scalar modulo n, from a number below 2^(32 W): n subtracted
// where it fits (the value is below 2n, as n has the top bit of its bit
// length).  constant time: yes.
template <class C>
void reduce_scalar(BN_ULONG (&k)[C::kWords]) {
    constexpr int W = kW<C>;
    BN_ULONG d[W];
    uint64_t borrow = 0;
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(k[j]) - C::kOrder[j] - borrow;
        d[j] = static_cast<BN_ULONG>(x);
        borrow = (x >> 32) & 1;
    }
    const Mask keep = Mask::from_bit(static_cast<BN_ULONG>(borrow));
    for (int j = 0; j < W; ++j) {
        k[j] = keep.select(k[j], d[j]);
    }
}

enum class Outcome { point, infinity, exceptional };

// The comb proper: k x G for the reduced scalar in w.k, its affine
// coordinates into w.x, w.y.  The mixed sums do not cover a sum whose
// terms are equal or opposite (or an accumulator at infinity after one),
// which no scalar drawn at random meets (a chance of about one in n per
// sum); such a scalar is reported as exceptional, and its multiple found
// by the ladder.  At the last sum two opposite terms are the right
// result, the point at infinity (k = 0 mod n).  constant time: but for the
// outcome.
template <class C>
Outcome comb(Work<C> &w) {
    constexpr int W = kW<C>;
    constexpr int T = C::kTeeth;
    constexpr int S = C::kSpacing;
    constexpr int N = kCombBits<C>;
    // k' = k when k is odd, else n - k (odd, as n is), and the result is
    // negated at the end.
    const Mask even = Mask::from_bit(~w.k[0] & 1);
    {
        BN_ULONG m[W];
        uint64_t borrow = 0;
        for (int j = 0; j < W; ++j) {
            const uint64_t x = static_cast<uint64_t>(C::kOrder[j]) - w.k[j] - borrow;
            m[j] = static_cast<BN_ULONG>(x);
            borrow = (x >> 32) & 1;
        }
        for (int j = 0; j < W; ++j) {
            w.k[j] = even.select(m[j], w.k[j]);
        }
    }
    // e = (k' >> 1) + 2^(N-1): k' < n < 2^N.
    for (int j = 0; j < kCombWords<C>; ++j) {
        const BN_ULONG lo = j < W ? w.k[j] : 0;
        const BN_ULONG hi = j + 1 < W ? w.k[j + 1] : 0;
        w.e[j] = (lo >> 1) | (hi << 31);
    }
    w.e[(N - 1) / 32] |= BN_ULONG{1} << ((N - 1) % 32);
    const auto bit = [&w](int i) { return (w.e[i / 32] >> (i % 32)) & 1; };

    bool first = true;
    Mask exceptional = Mask::from_bit(0);
    for (int s = S - 1; s >= 0; --s) {
        if (s != S - 1) {
            double_point(w.q);
        }
        for (int b = 0; b < C::kBlocks; ++b) {
            const int base = b * T * S + s;
            BN_ULONG idx = 0;
            for (int j = 0; j < T - 1; ++j) {
                idx |= bit(base + j * S) << j;
            }
            // A clear top tooth: the row of the flipped pattern, negated.
            const Mask flip = Mask::from_bit(~bit(base + (T - 1) * S));
            idx ^= flip.if_set(static_cast<BN_ULONG>(kRowsPerBlock<C> - 1));
            ct::lookup(w.row, C::kRows + b * kRowsPerBlock<C> * 2 * W, kRowsPerBlock<C>, 2 * W, idx);
            from_words(w.x, w.row);
            from_words(w.y, w.row + W);
            cond_negate(w.y, flip);
            if (first) {
                w.q.x = w.x;
                w.q.y = w.y;
                w.q.z = constant<Field<C>>(C::kOne);
                first = false;
            } else {
                Mask h_zero = Mask::from_bit(0), r_zero = Mask::from_bit(0);
                add_affine(w.q, w.x, w.y, h_zero, r_zero);
                exceptional = exceptional | (s == 0 && b + 1 == C::kBlocks ? h_zero & r_zero : h_zero);
            }
        }
    }
    if (exceptional.as_bool()) {
        return Outcome::exceptional;
    }
    if (is_zero(w.q.z).as_bool()) {
        return Outcome::infinity;
    }
    cond_negate(w.q.y, even);
    invert(w.zinv, w.q.z);
    mul(w.x, w.zinv, w.zinv);
    mul(w.y, w.x, w.zinv);
    mul(w.x, w.q.x, w.x);
    mul(w.y, w.q.y, w.y);
    return Outcome::point;
}

// Words into a group number.  A secret value's top is found without
// revealing its word count; a public one's (a decoded point's
// coordinates) by a plain scan.
bool store_words(BIGNUM *r, const BN_ULONG *v, int words, bool secret = true) {
    if (bn_wexpand(r, words) == nullptr) {
        return false;
    }
    std::memcpy(r->d, v, sizeof(BN_ULONG) * static_cast<size_t>(words));
    r->top = words;
    r->neg = 0;
    if (secret) {
        bn_correct_top_consttime(r);
    } else {
        bn_correct_top(r);
    }
    return true;
}

template <class M>
bool store(BIGNUM *r, const Fe<M> &a) {
    constexpr int words = M::kWords * kBits<typename M::Limb> / 32;
    BN_ULONG w[words];
    to_words(w, a);
    const bool ok = store_words(r, w, words);
    KOVREL_mem_wipe(w, sizeof w);
    return ok;
}

// Whether a group number holds exactly these words (public data).
bool holds(const BIGNUM *v, const BN_ULONG *want, int words) {
    if (v == nullptr || BN_is_negative(v) || bn_get_top(v) > words) {
        return false;
    }
    const BN_ULONG *d = bn_get_words(v);
    const int top = bn_get_top(v);
    for (int j = 0; j < words; ++j) {
        if ((j < top ? d[j] : 0) != want[j]) {
            return false;
        }
    }
    return true;
}

// The group is the curve of C with its standard generator: field, curve,
// generator (affine, in the method's form), order and cofactor.
template <class C>
bool matches(const EC_GROUP *group) {
    constexpr int W = kW<C>;
    const EC_POINT *g = group->generator;
    return holds(group->field, C::kP, W) && holds(group->a, C::kA, W) && holds(group->b, C::kB, W) && g != nullptr &&
           g->z_one && holds(g->x, C::kGx, W) && holds(g->y, C::kGy, W) && holds(group->order, C::kOrder, W) &&
           BN_is_one(group->cofactor);
}

// Whether k (not negative) has more than `bits` bits, read from its words
// without a branch on them; the verdict is public (a scalar in range never
// has).
bool longer_than(const BIGNUM *k, int bits) {
    const int top = bn_get_top(k);
    const BN_ULONG *d = bn_get_words(k);
    BN_ULONG over = 0;
    for (int i = bits / 32; i < top; ++i) {
        over |= i == bits / 32 ? d[i] >> (bits % 32) : d[i];
    }
    return Mask::is_nonzero(over).as_bool();
}

// k = the scalar modulo n in W words.  A scalar out of range (negative,
// or with more bits than n) is reduced first, as the ladder does: only
// that it was leaks.  False with an error.
template <class C>
bool load_scalar(BN_ULONG (&k)[C::kWords], const EC_GROUP *group, const BIGNUM *scalar, BN_CTX *ctx) {
    constexpr int W = kW<C>;
    const BIGNUM *v = scalar;
    bn::Frame frame(ctx);
    BIGNUM *reduced = nullptr;
    if (BN_is_negative(v) || bn_get_top(v) > W || longer_than(v, C::kOrderBits)) {
        if (!frame.get(&reduced) || !BN_nnmod(reduced, scalar, group->order, ctx)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return false;
        }
        v = reduced;
    }
    const bn::ClearedAtExit clear(reduced);
    const int top = bn_get_top(v);
    const BN_ULONG *d = bn_get_words(v);
    for (int j = 0; j < W; ++j) {
        k[j] = j < top ? d[j] : 0;
    }
    reduce_scalar<C>(k);
    return true;
}

// r = the multiple a multiplication's outcome gives: the point at
// infinity, the ladder's multiple of point (the generator where null) for
// a scalar the sums do not cover, or the affine (x, y).
template <class C>
int settle(const EC_GROUP *group, EC_POINT *r, Outcome outcome, const Fe<Field<C>> &x, const Fe<Field<C>> &y,
           const BIGNUM *scalar, const EC_POINT *point, BN_CTX *ctx) {
    switch (outcome) {
    case Outcome::infinity:
        return EC_POINT_set_to_infinity(group, r);
    case Outcome::exceptional:
        return kvrl_ec_scalar_mul_ladder(group, r, scalar, point, ctx);
    case Outcome::point:
        break;
    }
    const Fe<Field<C>> one = constant<Field<C>>(C::kOne);
    if (!store(r->x, x) || !store(r->y, y) || !store(r->z, one)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    r->z_one = 1;
    return 1;
}

template <class C>
int multiply(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, BN_CTX *ctx) {
    Wiped<Work<C>> w;
    if (!load_scalar<C>(w.v.k, group, scalar, ctx)) {
        return 0;
    }
    const Outcome outcome = comb(w.v);
    return settle<C>(group, r, outcome, w.v.x, w.v.y, scalar, nullptr, ctx);
}

// ---------------------------------------------------------------------------
// Verification, u1 x G + u2 x Q with every input public: the scalars come
// from a signature and a digest, the point is a public key.  Variable time:
// the branches below follow the scalars' digits and the special cases of
// the sums.  Nothing secret may be routed here.

// A point for the variable-time sums, with the point at infinity as a flag.
template <class C>
struct Public {
    Point<C> p;
    bool infinity = true;
};

template <class M>
bool equal(const Fe<M> &a, const Fe<M> &b) {
    return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

// Loads a public number below the modulus into a's words; false when it
// does not fit.
template <class M>
bool load(Fe<M> &a, const BIGNUM *v) {
    constexpr int W = M::kWords * kBits<typename M::Limb> / 32;
    if (v == nullptr || BN_is_negative(v) || bn_get_top(v) > W) {
        return false;
    }
    const int top = bn_get_top(v);
    const BN_ULONG *d = bn_get_words(v);
    BN_ULONG w[W];
    for (int j = 0; j < W; ++j) {
        w[j] = j < top ? d[j] : 0;
    }
    from_words(a, w);
    for (int j = M::kWords - 1; j >= 0; --j) {
        if (a.v[j] != M::kMod[j]) {
            return a.v[j] < M::kMod[j];
        }
    }
    return false;
}

// q = q + (x2, y2) for every q, (x2, y2) a finite affine point.
template <class C>
void add_affine_public(Public<C> &q, const Fe<Field<C>> &x2, const Fe<Field<C>> &y2) {
    if (q.infinity) {
        q.p.x = x2;
        q.p.y = y2;
        q.p.z = constant<Field<C>>(C::kOne);
        q.infinity = false;
        return;
    }
    const Point<C> before = q.p;
    Mask h_zero = Mask::from_bit(0), r_zero = Mask::from_bit(0);
    add_affine(q.p, x2, y2, h_zero, r_zero);
    if (h_zero.as_bool()) {
        // q = +-(x2, y2): twice it, or the point at infinity.
        q.p = before;
        if (r_zero.as_bool()) {
            double_point(q.p);
        } else {
            q.infinity = true;
        }
    }
}

// q = q + b for every q and b, both Jacobian, by add-2007-bl (11 products,
// 5 squares).
template <class C>
void add_public(Public<C> &q, const Public<C> &b) {
    if (b.infinity) {
        return;
    }
    if (q.infinity) {
        q = b;
        return;
    }
    Fe<Field<C>> z1z1, z2z2, u1, u2, s1, s2, h, i, j, r, v, t;
    sqr(z1z1, q.p.z);
    sqr(z2z2, b.p.z);
    mul(u1, q.p.x, z2z2);
    mul(u2, b.p.x, z1z1);
    mul(s1, q.p.y, b.p.z);
    mul(s1, s1, z2z2);
    mul(s2, b.p.y, q.p.z);
    mul(s2, s2, z1z1);
    sub(h, u2, u1);
    sub(r, s2, s1);
    if (is_zero(h).as_bool()) {
        if (is_zero(r).as_bool()) {
            double_point(q.p);
        } else {
            q.infinity = true;
        }
        return;
    }
    add(r, r, r);
    add(i, h, h);
    sqr(i, i);
    mul(j, h, i);
    mul(v, u1, i);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H
    add(t, q.p.z, b.p.z);
    sqr(t, t);
    sub(t, t, z1z1);
    sub(t, t, z2z2);
    mul(q.p.z, t, h);
    // X3 = r^2 - J - 2V
    sqr(q.p.x, r);
    sub(q.p.x, q.p.x, j);
    sub(q.p.x, q.p.x, v);
    sub(q.p.x, q.p.x, v);
    // Y3 = r (V - X3) - 2 S1 J
    sub(v, v, q.p.x);
    mul(v, v, r);
    mul(s1, s1, j);
    add(s1, s1, s1);
    sub(q.p.y, v, s1);
}

// The odd multiples Q, 3Q, .. (2^(kWindow - 1) - 1) Q a width-kWindow
// non-adjacent form adds.
constexpr int kWindow = 5;
constexpr int kOddMultiples = 1 << (kWindow - 2);

// The width-kWindow non-adjacent form of k (W words): digits[i] odd with
// |digits[i]| < 2^(kWindow - 1), or 0, k = sum digits[i] 2^i; gives the
// number of digits.
template <int W>
int recode(int *digits, const BN_ULONG *k) {
    BN_ULONG v[W + 1];
    std::memcpy(v, k, sizeof(BN_ULONG) * W);
    v[W] = 0;
    int n = 0;
    for (;;) {
        BN_ULONG any = 0;
        for (int j = 0; j <= W; ++j) {
            any |= v[j];
        }
        if (any == 0) {
            return n;
        }
        int d = 0;
        if ((v[0] & 1) != 0) {
            d = static_cast<int>(v[0] & ((1u << kWindow) - 1));
            if (d >= (1 << (kWindow - 1))) {
                d -= 1 << kWindow;
            }
            // v -= d: the low kWindow bits become zero, a negative d
            // carrying upwards.
            uint64_t c = static_cast<uint64_t>(v[0]) - static_cast<uint64_t>(static_cast<int64_t>(d));
            v[0] = static_cast<BN_ULONG>(c);
            auto carry = static_cast<int64_t>(c) >> 32;
            for (int j = 1; j <= W && carry != 0; ++j) {
                const int64_t x = static_cast<int64_t>(v[j]) + carry;
                v[j] = static_cast<BN_ULONG>(x);
                carry = x >> 32;
            }
        }
        digits[n++] = d;
        for (int j = 0; j < W; ++j) {
            v[j] = (v[j] >> 1) | (v[j + 1] << 31);
        }
        v[W] >>= 1;
    }
}

// u x Q by its width-kWindow non-adjacent form.
template <class C>
void point_multiple_public(Public<C> &acc, const BN_ULONG *u, const Point<C> &q) {
    constexpr int W = kW<C>;
    Public<C> odd[kOddMultiples];
    odd[0].p = q;
    odd[0].infinity = false;
    Public<C> twice = odd[0];
    double_point(twice.p);
    for (int i = 1; i < kOddMultiples; ++i) {
        odd[i] = odd[i - 1];
        add_public(odd[i], twice);
    }
    int digits[32 * W + 1];
    const int n = recode<W>(digits, u);
    acc.infinity = true;
    for (int i = n - 1; i >= 0; --i) {
        if (!acc.infinity) {
            double_point(acc.p);
        }
        const int d = digits[i];
        if (d > 0) {
            add_public(acc, odd[d >> 1]);
        } else if (d < 0) {
            Public<C> neg = odd[(-d) >> 1];
            Fe<Field<C>> zero{};
            sub(neg.p.y, zero, neg.p.y);
            add_public(acc, neg);
        }
    }
}

// u x G by the comb's table for a public u < n, its rows read directly.
template <class C>
void generator_multiple_public(Public<C> &q, const BN_ULONG *u) {
    constexpr int W = kW<C>;
    constexpr int T = C::kTeeth;
    constexpr int S = C::kSpacing;
    constexpr int N = kCombBits<C>;
    q.infinity = true;
    BN_ULONG k[W];
    BN_ULONG any = 0;
    for (int j = 0; j < W; ++j) {
        any |= u[j];
    }
    if (any == 0) {
        return;
    }
    // An even u is multiplied as n - u, odd, and the result negated.
    const bool even = (u[0] & 1) == 0;
    uint64_t borrow = 0;
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(C::kOrder[j]) - u[j] - borrow;
        k[j] = even ? static_cast<BN_ULONG>(x) : u[j];
        borrow = (x >> 32) & 1;
    }
    BN_ULONG e[kCombWords<C>];
    for (int j = 0; j < kCombWords<C>; ++j) {
        const BN_ULONG lo = j < W ? k[j] : 0;
        const BN_ULONG hi = j + 1 < W ? k[j + 1] : 0;
        e[j] = (lo >> 1) | (hi << 31);
    }
    e[(N - 1) / 32] |= BN_ULONG{1} << ((N - 1) % 32);
    const auto bit = [&e](int i) { return (e[i / 32] >> (i % 32)) & 1; };
    Fe<Field<C>> x, y;
    for (int s = S - 1; s >= 0; --s) {
        if (!q.infinity) {
            double_point(q.p);
        }
        for (int b = 0; b < C::kBlocks; ++b) {
            const int base = b * T * S + s;
            size_t idx = 0;
            for (int j = 0; j < T - 1; ++j) {
                idx |= static_cast<size_t>(bit(base + j * S)) << j;
            }
            const bool flip = bit(base + (T - 1) * S) == 0;
            if (flip) {
                idx ^= kRowsPerBlock<C> - 1;
            }
            const BN_ULONG *row = C::kRows + (b * kRowsPerBlock<C> + idx) * 2 * W;
            from_words(x, row);
            from_words(y, row + W);
            if (flip != even) {
                Fe<Field<C>> zero{};
                sub(y, zero, y);
            }
            add_affine_public(q, x, y);
        }
    }
}

// Whether x(R) mod n = r for R = (X, Y, Z) finite, without leaving the
// field: X = r Z^2, or X = (r + n) Z^2 where r + n < p.
template <class C>
bool x_matches(const Point<C> &rp, const BN_ULONG *r) {
    using F = Field<C>;
    constexpr int W = kW<C>;
    Fe<F> z2, x, one{}, t;
    one.v[0] = 1;
    mul(x, rp.x, one);  // X, out of Montgomery form
    sqr(z2, rp.z);
    BN_ULONG cand[W];
    std::memcpy(cand, r, sizeof cand);
    for (;;) {
        Fe<F> c;
        from_words(c, cand);
        mul(t, z2, c);  // r Z^2, out of Montgomery form
        if (equal(t, x)) {
            return true;
        }
        // cand = r + n, if below p.
        uint64_t carry = 0;
        for (int j = 0; j < W; ++j) {
            carry += static_cast<uint64_t>(cand[j]) + C::kOrder[j];
            cand[j] = static_cast<BN_ULONG>(carry);
            carry >>= 32;
        }
        if (carry != 0) {
            return false;
        }
        for (int j = W - 1; j >= 0; --j) {
            if (cand[j] != C::kP[j]) {
                if (cand[j] > C::kP[j]) {
                    return false;
                }
                break;
            }
        }
    }
}

template <class C>
int verify(const EC_POINT *q, const BIGNUM *m, const BIGNUM *r, const BIGNUM *s) {
    using O = Order<C>;
    constexpr int W = kW<C>;
    Fe<O> fm, fr, fs, inv, u;
    Point<C> pq;
    if (!load(fr, r) || !load(fs, s) || bn_get_top(m) > W || BN_is_negative(m) || BN_is_zero(q->z) ||
        !load(pq.x, q->x) || !load(pq.y, q->y) || !load(pq.z, q->z)) {
        return -1;
    }
    // m may reach 2^bits(n) > n: the products below take any m < 2^(32 W).
    BN_ULONG w[W];
    const int top = bn_get_top(m);
    const BN_ULONG *d = bn_get_words(m);
    for (int j = 0; j < W; ++j) {
        w[j] = j < top ? d[j] : 0;
    }
    from_words(fm, w);
    // s^-1 R, then u1 = m s^-1 and u2 = r s^-1, out of Montgomery form.
    mul(fs, fs, constant<O>(C::kOrderRR));
    invert(inv, fs);
    Public<C> sum, other;
    mul(u, fm, inv);
    to_words(w, u);
    generator_multiple_public(sum, w);
    mul(u, fr, inv);
    to_words(w, u);
    point_multiple_public(other, w, pq);
    add_public(sum, other);
    if (sum.infinity) {
        return 0;
    }
    to_words(w, fr);
    return x_matches(sum.p, w) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// k x P for a secret k and any point P of the curve (a shared secret, a
// public key checked against its private one): a regular signed window of
// five bits over the odd multiples P, 3P, .. 31P, in fixed words,
// constant-time.
//
// The digits.  With e = (k' >> 1) + 2^(N-1) for an odd k' < 2^N (N a
// multiple of five), k' = sum c_i 2^i with c_i = 2 e_i - 1, so each window
// of five c's is the odd digit 2 E - 31 of the window's five bits E of e:
// never zero, so the accumulator never meets the point at infinity, and
// its magnitude is the row E - 16 of the odd multiples when E's top bit is
// set, else the row 15 - E negated (the comb's flip).  The sums are full
// Jacobian ones, whose equal or opposite terms only a chosen scalar meets,
// as in the comb: such a scalar is the one verdict made public, and its
// multiple comes from the ladder.

constexpr int kSecretWindow = 5;
constexpr int kSecretRows = 1 << (kSecretWindow - 1);

template <class C>
constexpr int kSecretDigits = (C::kOrderBits + kSecretWindow - 1) / kSecretWindow;
template <class C>
constexpr int kSecretBits = kSecretWindow *kSecretDigits<C>;
template <class C>
constexpr int kSecretWords = kSecretBits<C> / 32 + 1;

// q = q + b for finite q and b, both Jacobian, by add-2007-bl (11 products,
// 5 squares), for q not +-b: those cases show as H = 0 (h_zero), q = b also
// as r = 0 (r_zero); where q = -b the result is right (Z = 0).  constant
// time: yes.
template <class C>
void add_jacobian(Point<C> &q, const Point<C> &b, Mask &h_zero, Mask &r_zero) {
    Fe<Field<C>> z1z1, z2z2, u1, u2, s1, s2, h, i, j, r, v, t;
    sqr(z1z1, q.z);
    sqr(z2z2, b.z);
    mul(u1, q.x, z2z2);
    mul(u2, b.x, z1z1);
    mul(s1, q.y, b.z);
    mul(s1, s1, z2z2);
    mul(s2, b.y, q.z);
    mul(s2, s2, z1z1);
    sub(h, u2, u1);
    sub(r, s2, s1);
    h_zero = is_zero(h);
    r_zero = is_zero(r);
    add(r, r, r);
    add(i, h, h);
    sqr(i, i);
    mul(j, h, i);
    mul(v, u1, i);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H
    add(t, q.z, b.z);
    sqr(t, t);
    sub(t, t, z1z1);
    sub(t, t, z2z2);
    mul(q.z, t, h);
    // X3 = r^2 - J - 2V
    sqr(q.x, r);
    sub(q.x, q.x, j);
    sub(q.x, q.x, v);
    sub(q.x, q.x, v);
    // Y3 = r (V - X3) - 2 S1 J
    sub(v, v, q.x);
    mul(v, v, r);
    mul(s1, s1, j);
    add(s1, s1, s1);
    sub(q.y, v, s1);
}

// out = rows[index], every row read.  constant time: yes.
template <class C>
void select_row(Point<C> &out, const Point<C> *rows, BN_ULONG index) {
    using L = typename Field<C>::Limb;
    constexpr int N = Field<C>::kWords;
    out = Point<C>{};
    for (int i = 0; i < kSecretRows; ++i) {
        const auto hit = ct::Mask<L>::from_mask(Mask::equal(static_cast<BN_ULONG>(i), index));
        for (int j = 0; j < N; ++j) {
            out.x.v[j] |= hit.if_set(rows[i].x.v[j]);
            out.y.v[j] |= hit.if_set(rows[i].y.v[j]);
            out.z.v[j] |= hit.if_set(rows[i].z.v[j]);
        }
    }
}

// What one multiplication works on, wiped as a whole when it ends.
template <class C>
struct PointWork {
    BN_ULONG k[C::kWords];  // the scalar mod n, then k'
    BN_ULONG e[kSecretWords<C>];
    Point<C> odd[kSecretRows];
    Point<C> q, row;
    Fe<Field<C>> x, y, zinv;
};

// k x P for the reduced scalar in w.k and w.odd[0] = P finite, its affine
// coordinates into w.x, w.y.  constant time: but for the outcome.
template <class C>
Outcome window_multiple(PointWork<C> &w) {
    constexpr int W = kW<C>;
    constexpr int D = kSecretDigits<C>;
    const Mask even = Mask::from_bit(~w.k[0] & 1);
    {
        BN_ULONG m[W];
        uint64_t borrow = 0;
        for (int j = 0; j < W; ++j) {
            const uint64_t x = static_cast<uint64_t>(C::kOrder[j]) - w.k[j] - borrow;
            m[j] = static_cast<BN_ULONG>(x);
            borrow = (x >> 32) & 1;
        }
        for (int j = 0; j < W; ++j) {
            w.k[j] = even.select(m[j], w.k[j]);
        }
    }
    constexpr int N = kSecretBits<C>;
    for (int j = 0; j < kSecretWords<C>; ++j) {
        const BN_ULONG lo = j < W ? w.k[j] : 0;
        const BN_ULONG hi = j + 1 < W ? w.k[j + 1] : 0;
        w.e[j] = (lo >> 1) | (hi << 31);
    }
    w.e[(N - 1) / 32] |= BN_ULONG{1} << ((N - 1) % 32);
    const auto window = [&w](int d) {
        const int at = d * kSecretWindow;
        const BN_ULONG lo = w.e[at / 32] >> (at % 32);
        const BN_ULONG hi = at % 32 > 32 - kSecretWindow ? w.e[at / 32 + 1] << (32 - at % 32) : 0;
        return (lo | hi) & ((BN_ULONG{1} << kSecretWindow) - 1);
    };

    // The odd multiples: 2P once, then each row the one before plus 2P.
    Mask exceptional = Mask::from_bit(0);
    w.row = w.odd[0];
    double_point(w.row);
    for (int i = 1; i < kSecretRows; ++i) {
        Mask h_zero = Mask::from_bit(0), r_zero = Mask::from_bit(0);
        w.odd[i] = w.odd[i - 1];
        add_jacobian(w.odd[i], w.row, h_zero, r_zero);
        exceptional = exceptional | h_zero;
    }

    for (int d = D - 1; d >= 0; --d) {
        const BN_ULONG e = window(d);
        const Mask flip = Mask::from_bit(~(e >> (kSecretWindow - 1)));
        const BN_ULONG idx = (e & (kSecretRows - 1)) ^ flip.if_set(static_cast<BN_ULONG>(kSecretRows - 1));
        select_row(d == D - 1 ? w.q : w.row, w.odd, idx);
        if (d == D - 1) {
            cond_negate(w.q.y, flip);
            continue;
        }
        cond_negate(w.row.y, flip);
        for (int s = 0; s < kSecretWindow; ++s) {
            double_point(w.q);
        }
        Mask h_zero = Mask::from_bit(0), r_zero = Mask::from_bit(0);
        add_jacobian(w.q, w.row, h_zero, r_zero);
        exceptional = exceptional | (d == 0 ? h_zero & r_zero : h_zero);
    }
    if (exceptional.as_bool()) {
        return Outcome::exceptional;
    }
    if (is_zero(w.q.z).as_bool()) {
        return Outcome::infinity;
    }
    cond_negate(w.q.y, even);
    invert(w.zinv, w.q.z);
    mul(w.x, w.zinv, w.zinv);
    mul(w.y, w.x, w.zinv);
    mul(w.x, w.q.x, w.x);
    mul(w.y, w.q.y, w.y);
    return Outcome::point;
}

template <class C>
int point_multiple(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, const EC_POINT *point, BN_CTX *ctx) {
    Wiped<PointWork<C>> w;
    // The point is public: its coordinates are read as the verification
    // reads a key's, and one not in the method's form is left to the ladder.
    if (BN_is_zero(point->z) || !load(w.v.odd[0].x, point->x) || !load(w.v.odd[0].y, point->y) ||
        !load(w.v.odd[0].z, point->z)) {
        return -1;
    }
    if (!load_scalar<C>(w.v.k, group, scalar, ctx)) {
        return 0;
    }
    const Outcome outcome = window_multiple(w.v);
    return settle<C>(group, r, outcome, w.v.x, w.v.y, scalar, point, ctx);
}

// ---------------------------------------------------------------------------
// Field conversion and the curve equation, for the method's slots.

// R^2 mod p in 32-bit words, from R mod p by 32 W doublings modulo p, when
// the code is compiled.
template <class C>
struct FieldRR {
    BN_ULONG v[C::kWords];
    constexpr FieldRR() : v{} {
        constexpr int W = C::kWords;
        for (int j = 0; j < W; ++j) {
            v[j] = C::kOne[j];
        }
        for (int i = 0; i < 32 * W; ++i) {
            BN_ULONG t[W] = {};
            uint64_t carry = 0;
            for (int j = 0; j < W; ++j) {
                carry += 2 * static_cast<uint64_t>(v[j]);
                t[j] = static_cast<BN_ULONG>(carry);
                carry >>= 32;
            }
            bool reduce = carry != 0;
            if (!reduce) {
                reduce = true;
                for (int j = W - 1; j >= 0; --j) {
                    if (t[j] != C::kP[j]) {
                        reduce = t[j] > C::kP[j];
                        break;
                    }
                }
            }
            uint64_t borrow = 0;
            for (int j = 0; j < W; ++j) {
                const uint64_t x = static_cast<uint64_t>(t[j]) - (reduce ? C::kP[j] : 0) - borrow;
                v[j] = static_cast<BN_ULONG>(x);
                borrow = (x >> 32) & 1;
            }
        }
    }
};

// The words of a number of at most W words (its word count is public).
template <class M>
void words_of(Fe<M> &a, const BIGNUM *v) {
    constexpr int W = M::kWords * kBits<typename M::Limb> / 32;
    Wiped<BN_ULONG[W]> w;
    const int top = bn_get_top(v);
    const BN_ULONG *d = bn_get_words(v);
    for (int j = 0; j < W; ++j) {
        w.v[j] = j < top ? d[j] : 0;
    }
    from_words(a, w.v);
}

// Whether a < m, as a mask.  constant time: yes.
template <class M>
Mask below(const Fe<M> &a) {
    using L = typename M::Limb;
    using D = typename Wide<L>::T;
    D borrow = 0;
    for (int j = 0; j < M::kWords; ++j) {
        const D x = static_cast<D>(a.v[j]) - M::kMod[j] - borrow;
        borrow = (x >> kBits<L>)&1;
    }
    return Mask::from_bit(static_cast<BN_ULONG>(borrow));
}

// r = a R mod p for 0 <= a < 2^(32 W) (any such a: a R^2 < p R).
// constant time: yes.
template <class C>
int encode(BIGNUM *r, const BIGNUM *a) {
    using F = Field<C>;
    static constexpr FieldRR<C> kRR{};
    Wiped<Fe<F>> v;
    words_of(v.v, a);
    mul(v.v, v.v, constant<F>(kRR.v));
    if (!store(r, v.v)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    return 1;
}

struct Curve {
    int words;
    bool (*matches)(const EC_GROUP *);
    // Each with the native words, then with 32-bit ones.
    int (*multiply[2])(const EC_GROUP *, EC_POINT *, const BIGNUM *, BN_CTX *);
    int (*point_multiple[2])(const EC_GROUP *, EC_POINT *, const BIGNUM *, const EC_POINT *, BN_CTX *);
    int (*verify[2])(const EC_POINT *, const BIGNUM *, const BIGNUM *, const BIGNUM *);
    int (*encode)(BIGNUM *, const BIGNUM *);
};

#define KVRL_EC_BASE_ROW(C)                                             \
    Curve{C::kWords,                                                    \
          matches<C>,                                                   \
          {multiply<Native<C>>, multiply<In<C, BN_ULONG>>},             \
          {point_multiple<Native<C>>, point_multiple<In<C, BN_ULONG>>}, \
          {verify<Native<C>>, verify<In<C, BN_ULONG>>},                 \
          encode<Native<C>>},
constexpr Curve kCurves[] = {KVRL_EC_BASE_CURVES(KVRL_EC_BASE_ROW)};
#undef KVRL_EC_BASE_ROW

// Whether the group is row c's curve, by its numbers.
bool selects(const Curve &c, const EC_GROUP *group, int words) { return c.words == words && c.matches(group); }

}  // namespace

int generator_multiple(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, BN_CTX *ctx, Words form) {
    if (group->method != kvrl_ec_prime_mont_method_get() || group->method_data_1 == nullptr || !group->a_minus_3) {
        return -1;
    }
    const int words = bn_get_top(group->field);
    for (const Curve &c : kCurves) {
        if (selects(c, group, words)) {
            return c.multiply[form == Words::native ? 0 : 1](group, r, scalar, ctx);
        }
    }
    return -1;
}

int point_multiple(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, const EC_POINT *point, BN_CTX *ctx,
                   Words form) {
    if (group->method != kvrl_ec_prime_mont_method_get() || group->method_data_1 == nullptr || !group->a_minus_3 ||
        point == nullptr || point->method != group->method) {
        return -1;
    }
    const int words = bn_get_top(group->field);
    for (const Curve &c : kCurves) {
        if (selects(c, group, words)) {
            return c.point_multiple[form == Words::native ? 0 : 1](group, r, scalar, point, ctx);
        }
    }
    return -1;
}

int verify(const EC_GROUP *group, const EC_POINT *q, const BIGNUM *m, const BIGNUM *r, const BIGNUM *s, Words form) {
    if (group->method != kvrl_ec_prime_mont_method_get() || group->method_data_1 == nullptr || !group->a_minus_3 ||
        q == nullptr || q->method != group->method) {
        return -1;
    }
    const int words = bn_get_top(group->field);
    for (const Curve &c : kCurves) {
        if (selects(c, group, words)) {
            return c.verify[form == Words::native ? 0 : 1](q, m, r, s);
        }
    }
    return -1;
}

namespace {

const Curve *curve_of(const EC_GROUP *group) {
    if (group->method != kvrl_ec_prime_mont_method_get() || group->method_data_1 == nullptr || !group->a_minus_3 ||
        group->field == nullptr) {
        return nullptr;
    }
    const int words = bn_get_top(group->field);
    for (const Curve &c : kCurves) {
        if (selects(c, group, words)) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

int field_encode(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) {
    const Curve *c = curve_of(group);
    if (c == nullptr || a == nullptr || BN_is_negative(a) || bn_get_top(a) > c->words) {
        return -1;
    }
    return c->encode(r, a);
}

}  // namespace kvrl::ec::base
