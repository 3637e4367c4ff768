// Polynomials over GF(2) in BIGNUM records (bit i is the coefficient of
// z^i) and arithmetic in GF(2^m) modulo a field polynomial given as a
// number or as the array of its exponents (IEEE 1363, FIPS 186-4 D.1.3).
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>
#include <utility>

namespace {

// Highest degree BN_GF2m_poly2arr accepts; it returns 0 for a polynomial above it, so the number
// forms fail there too.
constexpr int kMaxDegree = 661;
// Five exponents plus the -1 end marker, enough for a trinomial or a pentanomial.
constexpr int kModArraySize = 6;

// Each 4-bit group spread to 8 bits: bit k moves to bit 2k.
constexpr BN_ULONG kSqrTable[16] = {0, 1, 4, 5, 16, 17, 20, 21, 64, 65, 68, 69, 80, 81, 84, 85};

// Squaring over GF(2) has no cross terms, so it only moves bit k to bit 2k. This gives the upper
// word of a square, from the top 16 bits of w. sqr_lo does the same for the low 16 bits: sqr_lo(3)
// = 5, as (z + 1)^2 = z^2 + 1.
inline BN_ULONG sqr_hi(BN_ULONG w) {
    return kSqrTable[w >> 28 & 0xF] << 24 | kSqrTable[w >> 24 & 0xF] << 16 | kSqrTable[w >> 20 & 0xF] << 8 |
           kSqrTable[w >> 16 & 0xF];
}
inline BN_ULONG sqr_lo(BN_ULONG w) {
    return kSqrTable[w >> 12 & 0xF] << 24 | kSqrTable[w >> 8 & 0xF] << 16 | kSqrTable[w >> 4 & 0xF] << 8 |
           kSqrTable[w & 0xF];
}

// The 128-bit carry-less product of two two-word blocks by one Karatsuba
// step: r[0..3] = (a1 a0) * (b1 b0).
void mul_2x2(BN_ULONG *r, BN_ULONG a1, BN_ULONG a0, BN_ULONG b1, BN_ULONG b0) {
    BN_ULONG m1, m0;
    bn_GF2m_mul_1x1(r + 3, r + 2, a1, b1);
    bn_GF2m_mul_1x1(r + 1, r, a0, b0);
    bn_GF2m_mul_1x1(&m1, &m0, a0 ^ a1, b0 ^ b1);
    // The middle product must be folded in as m ^ high ^ low across r[2] and r[1]. This line needs
    // r[1] as the low product left it, so it has to run first.
    r[2] ^= m1 ^ r[1] ^ r[3];
    // r[2] already contains m1 and r[3] here; adding both again cancels them and leaves low ^ high
    // ^ m for this word, without a temporary.
    r[1] = r[3] ^ r[2] ^ r[0] ^ m1 ^ m0;
}

// A field polynomial as its exponent array, for the number forms.
class PolyArray {
  public:
    // Allocates room for every bit of p plus the end marker.
    explicit PolyArray(const BIGNUM *p) noexcept {
        // A polynomial of n bits has at most n terms, so one more slot for the -1 marker is enough
        // and ret > max cannot come from a dense p.
        int max = BN_num_bits(p) + 1;
        arr_ = static_cast<int *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(max), sizeof(int)));
        if (arr_ == nullptr) {
            return;
        }
        int ret = BN_GF2m_poly2arr(p, arr_, max);
        // Zero means that p has no constant term or too high a degree. The array is dropped, so
        // that callers have one test for every failure: get() returning null.
        if (ret == 0 || ret > max) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_LENGTH);
            KVRL_FREE(arr_);
            arr_ = nullptr;
        }
    }
    ~PolyArray() { KVRL_FREE(arr_); }
    // The object owns arr_; a copy would free it twice.
    PolyArray(const PolyArray &) = delete;
    PolyArray &operator=(const PolyArray &) = delete;
    const int *get() const noexcept { return arr_; }

  private:
    int *arr_ = nullptr;
};

}  // namespace

extern "C" {

// Binary extended Euclid over polynomials. Modulo p, b*a = u and c*a = v hold throughout, starting
// from u = a, b = 1, v = p, c = 0, so b is the inverse once u is 1. For p = z^2 + z + 1 (7) and a
// = z (2): u is even, b becomes (1 ^ 7) >> 1 = 3 and u becomes 1, giving z + 1. Returns 0 without
// raising an error when a is 0 modulo p.
int BN_GF2m_mod_inv_vartime(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *b, *c, *u, *v;
    if (!frame.get(&b, &c, &u, &v)) {
        return 0;
    }
    // Through the array form sized to p: the plain reduction's fixed array
    // holds five terms only, and a field with more is still a field.
    const PolyArray arr(p);
    if (arr.get() == nullptr || !BN_GF2m_mod_arr(u, a, arr.get())) {
        return 0;
    }
    if (BN_is_zero(u)) {
        return 0;
    }
    if (BN_copy(v, p) == nullptr) {
        return 0;
    }
    int top = p->top;
    if (!BN_set_word(b, 1) || bn_wexpand(u, top) == nullptr || bn_wexpand(b, top) == nullptr ||
        bn_wexpand(c, top) == nullptr) {
        return 0;
    }
    // The loops below run over all top words of each number whatever its value, so the words above
    // the significant ones must be zero.
    for (int i = u->top; i < top; ++i) {
        u->d[i] = 0;
    }
    u->top = top;
    for (int i = 1; i < top; ++i) {
        b->d[i] = 0;
    }
    b->top = top;
    std::memset(c->d, 0, sizeof(BN_ULONG) * static_cast<size_t>(top));
    c->top = top;
    int ubits = BN_num_bits(u);
    int vbits = BN_num_bits(p);
    // Taken only after every bn_wexpand, which may move a word array.
    BN_ULONG *udp = u->d, *bdp = b->d, *vdp = v->d, *cdp = c->d;
    const BN_ULONG *pdp = p->d;
    for (;;) {
        // Divides u by z while it has no constant term. b must be divided by z too: if it is odd,
        // p is added first, which changes nothing modulo p and clears bit 0, since p is odd. The
        // test of ubits keeps a zero u from looping forever.
        while (ubits != 0 && (udp[0] & 1) == 0) {
            BN_ULONG u0 = udp[0];
            BN_ULONG b0 = bdp[0];
            const auto odd = kvrl::ct::Mask<BN_ULONG>::from_bit(b0);
            b0 ^= odd.if_set(pdp[0]);
            for (int i = 0; i < top - 1; ++i) {
                BN_ULONG u1 = udp[i + 1];
                udp[i] = ((u0 >> 1) | (u1 << (BN_BITS2 - 1)));
                u0 = u1;
                BN_ULONG b1 = bdp[i + 1] ^ odd.if_set(pdp[i + 1]);
                bdp[i] = ((b0 >> 1) | (b1 << (BN_BITS2 - 1)));
                b0 = b1;
            }
            udp[top - 1] = u0 >> 1;
            bdp[top - 1] = b0 >> 1;
            --ubits;
        }
        // Past the loop above u is odd unless it is zero, so a zero low word means u = 0: a and p
        // share a factor and there is no inverse.
        if (ubits <= BN_BITS2) {
            if (udp[0] == 0) {
                return 0;  // poly was reducible
            }
            if (udp[0] == 1) {
                break;
            }
        }
        // Keeps u the longer of the two, so that adding v never lengthens it. The numbers, their
        // word pointers and their bit counts must be swapped together.
        if (ubits < vbits) {
            std::swap(ubits, vbits);
            std::swap(u, v);
            std::swap(b, c);
            std::swap(udp, vdp);
            std::swap(bdp, cdp);
        }
        // Both u and v are odd here, so the sum is even and the next round can divide it by z at
        // least once.
        for (int i = 0; i < top; ++i) {
            udp[i] ^= vdp[i];
            bdp[i] ^= cdp[i];
        }
        // Only at equal lengths do the top bits cancel, and then the length has to be counted
        // again; otherwise the longer u keeps its top bit.
        if (ubits == vbits) {
            int utop = (ubits - 1) / BN_BITS2;
            BN_ULONG ul;
            while ((ul = udp[utop]) == 0 && utop != 0) {
                --utop;
            }
            ubits = utop * BN_BITS2 + BN_num_bits_word(ul);
        }
    }
    // top was held at p's word count during the loop, so leading zero words are dropped before the
    // copy.
    bn_correct_top(b);
    return BN_copy(r, b) != nullptr ? 1 : 0;
}

// Addition is XOR without carries, hence also subtraction. The words of the longer operand are
// copied past the end of the shorter one. r may be a or b, since each word is read before it is
// written.
int BN_GF2m_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    const BIGNUM *at, *bt;
    if (a->top < b->top) {
        at = b;
        bt = a;
    } else {
        at = a;
        bt = b;
    }
    if (bn_wexpand(r, at->top) == nullptr) {
        return 0;
    }
    int i = 0;
    for (; i < bt->top; ++i) {
        r->d[i] = at->d[i] ^ bt->d[i];
    }
    for (; i < at->top; ++i) {
        r->d[i] = at->d[i];
    }
    r->top = at->top;
    // Equal leading terms cancel, down to zero for a + a.
    bn_correct_top(r);
    return 1;
}

void bn_GF2m_mul_1x1(BN_ULONG *r1, BN_ULONG *r0, BN_ULONG a, BN_ULONG b) {
    // A window of three bits of b over a table of the products of a's low
    // 30 bits (so every entry fits a word); a's top two bits come after.
    BN_ULONG a1 = a & 0x3FFFFFFF;
    // With a1 below 2^30, a4 still fits 32 bits; a full 32-bit a would lose its top bits here.
    BN_ULONG a2 = a1 << 1;
    BN_ULONG a4 = a2 << 1;
    const BN_ULONG tab[8] = {0, a1, a2, a1 ^ a2, a4, a1 ^ a4, a2 ^ a4, a1 ^ a2 ^ a4};
    BN_ULLONG r = 0;
    // Eleven windows cover 33 bit positions; the last one, at shift 30, holds just the top two
    // bits of b.
    for (int g = 0; g <= 10; ++g) {
        r ^= static_cast<BN_ULLONG>(tab[(b >> (3 * g)) & 0x7]) << (3 * g);
    }
    using M = kvrl::ct::Mask<BN_ULLONG>;
    r ^= M::from_bit(a >> 30).if_set(static_cast<BN_ULLONG>(b) << 30);
    r ^= M::from_bit(a >> 31).if_set(static_cast<BN_ULLONG>(b) << 31);
    *r1 = static_cast<BN_ULONG>(r >> BN_BITS2);
    *r0 = static_cast<BN_ULONG>(r);
}

// Reduces in place in r, replacing z^p[0] by the sum of the lower terms. p lists the exponents in
// falling order and must contain 0, because the inner loops stop at that entry. With p = {4, 1, 0,
// -1} and a = z^5 (32), the final round takes zz = 2, clears it, and adds 2 and 2 << 1, giving 6 =
// z^2 + z.
int BN_GF2m_mod_arr(BIGNUM *r, const BIGNUM *a, const int p[]) {
    // The modulus is the constant 1, and everything is 0 modulo 1.
    if (p[0] == 0) {
        BN_zero(r);
        return 1;
    }
    if (a != r) {
        if (bn_wexpand(r, a->top) == nullptr) {
            return 0;
        }
        for (int j = 0; j < a->top; ++j) {
            r->d[j] = a->d[j];
        }
        r->top = a->top;
    }
    BN_ULONG *z = r->d;
    int dN = p[0] / BN_BITS2;
    // j moves down only when z[j] is zero: a term with p[0] - p[k] below 32 folds part of the word
    // back into z[j], which then needs another pass.
    for (int j = r->top - 1; j > dN;) {
        BN_ULONG zz = z[j];
        if (z[j] == 0) {
            --j;
            continue;
        }
        // Cleared before the folding, which may write new bits into this same word.
        z[j] = 0;
        for (int k = 1; p[k] != 0; ++k) {
            // reducing component t^p[k]
            int n = p[0] - p[k];
            int d0 = n % BN_BITS2;
            int d1 = BN_BITS2 - d0;
            n /= BN_BITS2;
            z[j - n] ^= (zz >> d0);
            // With d0 = 0 nothing spills into the next lower word, and the shift by d1 = 32 would
            // be undefined.
            if (d0 != 0) {
                z[j - n - 1] ^= (zz << d1);
            }
        }
        // reducing component t^0
        int n = dN;
        int d0 = p[0] % BN_BITS2;
        int d1 = BN_BITS2 - d0;
        z[j - n] ^= (zz >> d0);
        if (d0 != 0) {
            z[j - n - 1] ^= (zz << d1);
        }
    }
    // final round of reduction, on the word that holds bit p[0]
    while (dN < r->top) {
        int d0 = p[0] % BN_BITS2;
        BN_ULONG zz = z[dN] >> d0;
        if (zz == 0) {
            break;
        }
        int d1 = BN_BITS2 - d0;
        // clear up the top d1 bits
        if (d0 != 0) {
            z[dN] = (z[dN] << d1) >> d1;
        } else {
            z[dN] = 0;
        }
        z[0] ^= zz;  // reduction t^0 component
        for (int k = 1; p[k] != 0; ++k) {
            // reducing component t^p[k]
            int n = p[k] / BN_BITS2;
            d0 = p[k] % BN_BITS2;
            d1 = BN_BITS2 - d0;
            z[n] ^= (zz << d0);
            // A term on a word boundary has no overflow word (and a shift
            // by 32 would be undefined).
            if (d0 != 0) {
                BN_ULONG tmp_ulong = zz >> d1;
                // When p[k] lies in the top word, z[n + 1] may be past the array. A non-zero
                // overflow only occurs for a lower word, so testing it keeps the write within
                // bounds.
                if (tmp_ulong != 0) {
                    z[n + 1] ^= tmp_ulong;
                }
            }
        }
    }
    bn_correct_top(r);
    return 1;
}

int BN_GF2m_mod(BIGNUM *r, const BIGNUM *a, const BIGNUM *p) {
    int arr[kModArraySize];
    int ret = BN_GF2m_poly2arr(p, arr, kModArraySize);
    // The return value counts the marker: five terms give 6 and pass, a sixth gives 7 and is
    // refused.
    if (ret == 0 || ret > kModArraySize) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_LENGTH);
        return 0;
    }
    return BN_GF2m_mod_arr(r, a, arr);
}

// Schoolbook multiplication in blocks of two words, then one reduction. The product is built in a
// scratch number, so r may be a or b.
int BN_GF2m_mod_mul_arr(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const int p[], BN_CTX *ctx) {
    if (a == b) {
        return BN_GF2m_mod_sqr_arr(r, a, p, ctx);
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *s = BN_CTX_get(ctx);
    if (s == nullptr) {
        return 0;
    }
    // A block writes four words from i + j, and an odd word count is padded to a pair, so the
    // highest index written is a->top + b->top + 1.
    int zlen = a->top + b->top + 4;
    if (bn_wexpand(s, zlen) == nullptr) {
        return 0;
    }
    s->top = zlen;
    std::memset(s->d, 0, sizeof(BN_ULONG) * static_cast<size_t>(zlen));
    BN_ULONG zz[4];
    for (int j = 0; j < b->top; j += 2) {
        BN_ULONG y0 = b->d[j];
        BN_ULONG y1 = (j + 1 == b->top) ? 0 : b->d[j + 1];
        for (int i = 0; i < a->top; i += 2) {
            BN_ULONG x0 = a->d[i];
            BN_ULONG x1 = (i + 1 == a->top) ? 0 : a->d[i + 1];
            mul_2x2(zz, x1, x0, y1, y0);
            for (int k = 0; k < 4; ++k) {
                s->d[i + j + k] ^= zz[k];
            }
        }
    }
    bn_correct_top(s);
    return BN_GF2m_mod_arr(r, s, p);
}

int BN_GF2m_mod_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *p, BN_CTX *ctx) {
    PolyArray arr(p);
    return arr.get() != nullptr ? BN_GF2m_mod_mul_arr(r, a, b, arr.get(), ctx) : 0;
}

int BN_GF2m_mod_sqr_arr(BIGNUM *r, const BIGNUM *a, const int p[], BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *s = BN_CTX_get(ctx);
    if (s == nullptr || bn_wexpand(s, 2 * a->top) == nullptr) {
        return 0;
    }
    // Each word of a yields two words of the square; bits of different words never mix, so no
    // accumulation or prior clearing is needed.
    for (int i = a->top - 1; i >= 0; --i) {
        s->d[2 * i + 1] = sqr_hi(a->d[i]);
        s->d[2 * i] = sqr_lo(a->d[i]);
    }
    s->top = 2 * a->top;
    bn_correct_top(s);
    return BN_GF2m_mod_arr(r, s, p);
}

int BN_GF2m_mod_sqr(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    PolyArray arr(p);
    return arr.get() != nullptr ? BN_GF2m_mod_sqr_arr(r, a, arr.get(), ctx) : 0;
}

int BN_GF2m_mod_inv(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    // The variable-time inversion runs on a*b for a random non-zero b.
    kvrl::bn::Frame frame(ctx);
    BIGNUM *b = BN_CTX_get(ctx);
    if (b == nullptr) {
        return 0;
    }
    // b gets at most n - 1 bits and so a degree below p's. Being non-zero it is then non-zero
    // modulo p too, and invertible if p is irreducible. A p of 0 or 1 leaves no such b.
    int n = BN_num_bits(p);
    if (n <= 1) {
        return 0;
    }
    do {
        if (!BN_priv_rand_ex(b, n - 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx)) {
            return 0;
        }
    } while (BN_is_zero(b));
    // (a*b)^-1 * b = a^-1, so the final product removes the random factor. r carries the
    // intermediate values; a is not read after the first product.
    if (!BN_GF2m_mod_mul(r, a, b, p, ctx) || !BN_GF2m_mod_inv_vartime(r, r, p, ctx) ||
        !BN_GF2m_mod_mul(r, r, b, p, ctx)) {
        return 0;
    }
    return 1;
}

int BN_GF2m_mod_inv_arr(BIGNUM *r, const BIGNUM *xx, const int p[], BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *field = BN_CTX_get(ctx);
    if (field == nullptr || !BN_GF2m_arr2poly(p, field)) {
        return 0;
    }
    return BN_GF2m_mod_inv(r, xx, field, ctx);
}

// y * x^-1; fails when x has no inverse, zero included.
int BN_GF2m_mod_div(BIGNUM *r, const BIGNUM *y, const BIGNUM *x, const BIGNUM *p, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *xinv = BN_CTX_get(ctx);
    if (xinv == nullptr || !BN_GF2m_mod_inv(xinv, x, p, ctx)) {
        return 0;
    }
    return BN_GF2m_mod_mul(r, y, xinv, p, ctx);
}

int BN_GF2m_mod_div_arr(BIGNUM *r, const BIGNUM *yy, const BIGNUM *xx, const int p[], BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *field = BN_CTX_get(ctx);
    if (field == nullptr || !BN_GF2m_arr2poly(p, field)) {
        return 0;
    }
    return BN_GF2m_mod_div(r, yy, xx, field, ctx);
}

// Square-and-multiply from the top bit of b, which is an ordinary integer here, not a polynomial.
// u starts as a for the top bit; for b = 5 (101) it goes a^2, then a^4 * a. Working in u keeps a
// intact for the later products when r is the same number.
int BN_GF2m_mod_exp_arr(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const int p[], BN_CTX *ctx) {
    if (BN_is_zero(b)) {
        return BN_set_word(r, 1);
    }
    if (BN_abs_is_word(b, 1)) {
        return BN_copy(r, a) != nullptr ? 1 : 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *u = BN_CTX_get(ctx);
    if (u == nullptr || !BN_GF2m_mod_arr(u, a, p)) {
        return 0;
    }
    int n = BN_num_bits(b) - 1;
    for (int i = n - 1; i >= 0; --i) {
        if (!BN_GF2m_mod_sqr_arr(u, u, p, ctx)) {
            return 0;
        }
        if (BN_is_bit_set(b, i) && !BN_GF2m_mod_mul_arr(u, u, a, p, ctx)) {
            return 0;
        }
    }
    return BN_copy(r, u) != nullptr ? 1 : 0;
}

int BN_GF2m_mod_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *p, BN_CTX *ctx) {
    PolyArray arr(p);
    return arr.get() != nullptr ? BN_GF2m_mod_exp_arr(r, a, b, arr.get(), ctx) : 0;
}

int BN_GF2m_mod_sqrt_arr(BIGNUM *r, const BIGNUM *a, const int p[], BN_CTX *ctx) {
    if (p[0] == 0) {
        BN_zero(r);
        return 1;
    }
    // sqrt(a) = a^(2^(m-1)) in GF(2^m).
    kvrl::bn::Frame frame(ctx);
    BIGNUM *u = BN_CTX_get(ctx);
    // Squaring m times is the identity in GF(2^m), so m - 1 squarings give the root. The exponent
    // has the single bit m - 1, so the exponentiation squares m - 1 times and never multiplies.
    if (u == nullptr || !BN_set_bit(u, p[0] - 1)) {
        return 0;
    }
    return BN_GF2m_mod_exp_arr(r, a, u, p, ctx);
}

int BN_GF2m_mod_sqrt(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    PolyArray arr(p);
    return arr.get() != nullptr ? BN_GF2m_mod_sqrt_arr(r, a, arr.get(), ctx) : 0;
}

// Finds z with z^2 + z = a (mod p). A solution exists only when the trace of a is 0, and then z +
// 1 is the other one; just one is returned. The trace isn't tested beforehand: the candidate is
// checked at the end instead.
int BN_GF2m_mod_solve_quad_arr(BIGNUM *r, const BIGNUM *a_, const int p[], BN_CTX *ctx) {
    if (p[0] == 0) {
        BN_zero(r);
        return 1;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *a, *z, *w;
    if (!frame.get(&a, &z, &w)) {
        return 0;
    }
    if (!BN_GF2m_mod_arr(a, a_, p)) {
        return 0;
    }
    if (BN_is_zero(a)) {
        BN_zero(r);
        return 1;
    }
    if ((p[0] & 0x1) != 0) {
        // m odd: the half-trace of a is a solution.
        if (BN_copy(z, a) == nullptr) {
            return 0;
        }
        // Horner form of a + a^4 + a^16 + ..., each round computing z^4 + a. For m = 3 one round
        // gives z = a^4 + a, and z^2 + z = a^2 + a^4, which equals a exactly when the trace a +
        // a^2 + a^4 is 0.
        for (int j = 1; j <= (p[0] - 1) / 2; ++j) {
            if (!BN_GF2m_mod_sqr_arr(z, z, p, ctx) || !BN_GF2m_mod_sqr_arr(z, z, p, ctx) || !BN_GF2m_add(z, z, a)) {
                return 0;
            }
        }
    } else {
        // m even (IEEE 1363 A.4.7): a random rho gives a solution with
        // probability about one half.
        BIGNUM *rho, *w2, *tmp;
        if (!frame.get(&rho, &w2, &tmp)) {
            return 0;
        }
        int count = 0;
        do {
            if (!BN_priv_rand_ex(rho, p[0], BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, ctx)) {
                return 0;
            }
            if (!BN_GF2m_mod_arr(rho, rho, p)) {
                return 0;
            }
            BN_zero(z);
            if (BN_copy(w, rho) == nullptr) {
                return 0;
            }
            // After m - 1 rounds w is the trace of rho, 0 or 1. z is usable only for trace 1,
            // hence the retry with a new rho while w is zero.
            for (int j = 1; j <= p[0] - 1; ++j) {
                if (!BN_GF2m_mod_sqr_arr(z, z, p, ctx) || !BN_GF2m_mod_sqr_arr(w2, w, p, ctx) ||
                    !BN_GF2m_mod_mul_arr(tmp, w2, a, p, ctx) || !BN_GF2m_add(z, z, tmp) || !BN_GF2m_add(w, w2, rho)) {
                    return 0;
                }
            }
            ++count;
        } while (BN_is_zero(w) && count < 50);
        if (BN_is_zero(w)) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
            return 0;
        }
    }
    // Substitutes z back into the equation; this is where an a of trace 1 is found to have no
    // solution.
    if (BN_copy(w, z) == nullptr || !BN_GF2m_mod_sqr_arr(w, z, p, ctx) || !BN_GF2m_add(w, z, w)) {
        return 0;
    }
    if (BN_ucmp(w, a) != 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NO_SOLUTION);
        return 0;
    }
    return BN_copy(r, z) != nullptr ? 1 : 0;
}

int BN_GF2m_mod_solve_quad(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    PolyArray arr(p);
    return arr.get() != nullptr ? BN_GF2m_mod_solve_quad_arr(r, a, arr.get(), ctx) : 0;
}

// Writes the exponents of a's set bits in falling order, then -1: z^4 + z + 1 gives {4, 1, 0, -1}
// and returns 4. The result is the number of slots needed, marker included, even if it exceeds
// max; the array then has no marker, so callers must compare the result with max before using it.
// Returns 0 for a missing constant term or too high a degree.
int BN_GF2m_poly2arr(const BIGNUM *a, int p[], int max) {
    if (!BN_is_odd(a)) {
        return 0;
    }
    int k = 0;
    for (int i = a->top - 1; i >= 0; --i) {
        if (a->d[i] == 0) {
            continue;
        }
        BN_ULONG mask = static_cast<BN_ULONG>(1) << (BN_BITS2 - 1);
        for (int j = BN_BITS2 - 1; j >= 0; --j) {
            if ((a->d[i] & mask) != 0) {
                // Counting goes on past max, without writing, so that the full size can be
                // reported.
                if (k < max) {
                    p[k] = BN_BITS2 * i + j;
                }
                ++k;
            }
            mask >>= 1;
        }
    }
    if (BN_num_bits(a) - 1 > kMaxDegree) {
        return 0;
    }
    if (k < max) {
        p[k] = -1;
        ++k;
    } else {
        ++k;
    }
    return k;
}

// The reverse of BN_GF2m_poly2arr. It stops only at -1, so the marker must be there; unlike the
// reduction, it doesn't end at exponent 0.
int BN_GF2m_arr2poly(const int p[], BIGNUM *a) {
    BN_zero(a);
    for (int i = 0; p[i] != -1; ++i) {
        if (BN_set_bit(a, p[i]) == 0) {
            return 0;
        }
    }
    bn_correct_top(a);
    return 1;
}

}  // extern "C"
