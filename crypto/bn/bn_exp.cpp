// Modular exponentiation: sliding windows over Montgomery, reciprocal or
// plain modular products, the one-word-base method, the fixed-window
// constant-time method and the double exponentiation; and a^p without a
// modulus.
#include "internal/bn.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

int BN_window_bits_for_exponent_size(int b) { return b > 671 ? 6 : b > 239 ? 5 : b > 79 ? 4 : b > 23 ? 3 : 1; }

int BN_window_bits_for_ctime_exponent_size(int b) { return b > 937 ? 6 : b > 306 ? 5 : b > 89 ? 4 : b > 22 ? 3 : 1; }

namespace {

constexpr int kTableSize = 32;  // 2^(6 - 1) odd powers at most

bool consttime(const BIGNUM *x) { return BN_get_flags(x, BN_FLG_CONSTTIME) != 0; }

// The result of every method for a zero exponent: 0 modulo 1, else 1.
int zero_exponent(BIGNUM *r, const BIGNUM *m) {
    if (BN_abs_is_word(m, 1)) {
        BN_zero(r);
        return 1;
    }
    return BN_set_word(r, 1);
}

// Whether m is odd, as Montgomery's method needs.  The parity of a secret
// modulus (an RSA prime) is no secret: every usable one is odd.
bool modulus_odd(const BIGNUM *m) { return kvrl::ct::declassify(BN_is_odd(m)) != 0; }

// R mod m in Montgomery form of one: 2^(32n) - m directly when m's top bit
// is set (then it is below m), else the conversion of 1.  A secret m (a
// prime of a key) always takes the conversion: its top bit is not tested.
int mont_one(BIGNUM *r, const BIGNUM *m, BN_MONT_CTX *mont, BN_CTX *ctx) {
    int top = m->top;
    const bool secret = BN_get_flags(m, BN_FLG_CONSTTIME) != 0 || BN_get_flags(&mont->N, BN_FLG_CONSTTIME) != 0;
    if (!secret && (m->d[top - 1] & (static_cast<BN_ULONG>(1) << (BN_BITS2 - 1))) != 0) {
        if (bn_wexpand(r, top) == nullptr) {
            return 0;
        }
        r->d[0] = (0 - m->d[0]) & BN_MASK2;
        for (int i = 1; i < top; ++i) {
            r->d[i] = (~m->d[i]) & BN_MASK2;
        }
        r->top = top;
        r->neg = 0;
        return 1;
    }
    return bn_to_mont_fixed_top(r, BN_value_one(), mont, ctx);
}

// The Montgomery context to use: the caller's, or one made here.
class MontHolder {
  public:
    MontHolder(BN_MONT_CTX *given, const BIGNUM *m, BN_CTX *ctx) noexcept : mont_(given) {
        if (mont_ == nullptr) {
            owned_ = BN_MONT_CTX_new();
            if (owned_ != nullptr && BN_MONT_CTX_set(owned_, m, ctx)) {
                mont_ = owned_;
            }
        }
    }
    ~MontHolder() { BN_MONT_CTX_free(owned_); }
    MontHolder(const MontHolder &) = delete;
    MontHolder &operator=(const MontHolder &) = delete;
    BN_MONT_CTX *get() const noexcept { return mont_; }

  private:
    BN_MONT_CTX *mont_ = nullptr;
    BN_MONT_CTX *owned_ = nullptr;
};

// The window of the sliding-window methods that starts at the set bit
// wstart: its odd value and the position of its lowest bit.
struct Window {
    int value;
    int len;
};

Window sliding_window(const BIGNUM *p, int wstart, int window) {
    int wvalue = 1;
    int wend = 0;
    for (int i = 1; i < window; ++i) {
        if (wstart - i < 0) {
            break;
        }
        if (BN_is_bit_set(p, wstart - i)) {
            wvalue <<= (i - wend);
            wvalue |= 1;
            wend = i;
        }
    }
    return Window{wvalue, wend + 1};
}

// The sliding-window walk shared by the Montgomery, reciprocal and plain
// methods: sqr(x) squares the running value, mul(x, k) multiplies it by
// table entry k.
template <class Sqr, class Mul>
bool window_walk(const BIGNUM *p, int bits, int window, Sqr sqr, Mul mul) {
    bool start = true;
    int wstart = bits - 1;
    for (;;) {
        if (!BN_is_bit_set(p, wstart)) {
            if (!start && !sqr()) {
                return false;
            }
            if (wstart == 0) {
                break;
            }
            --wstart;
            continue;
        }
        Window w = sliding_window(p, wstart, window);
        if (!start) {
            for (int i = 0; i < w.len; ++i) {
                if (!sqr()) {
                    return false;
                }
            }
        }
        if (!mul(w.value >> 1)) {
            return false;
        }
        wstart -= w.len;
        start = false;
        if (wstart < 0) {
            break;
        }
    }
    return true;
}

// The table of odd powers of the sliding-window methods: val[k] :=
// a^(2k+1) for k below 2^(window-1), from val[0] = a, with mul(r, x, y)
// the method's product and d scratch for a^2; the entries after the first
// come from the frame.
template <class Mul>
bool odd_powers(BIGNUM **val, BIGNUM *d, int window, BN_CTX *ctx, Mul mul) {
    if (window == 1) {
        return true;
    }
    if (!mul(d, val[0], val[0])) {
        return false;
    }
    for (int i = 1; i < 1 << (window - 1); ++i) {
        val[i] = BN_CTX_get(ctx);
        if (val[i] == nullptr || !mul(val[i], val[i - 1], d)) {
            return false;
        }
    }
    return true;
}

// Stores b's words as column idx of the interleaved table.
void copy_to_prebuf(const BIGNUM *b, int top, BN_ULONG *table, int idx, int window) {
    int width = 1 << window;
    int j = b->top < top ? b->top : top;
    for (int i = 0; i < j; ++i, table += width) {
        table[idx] = b->d[i];
    }
}

// Fetches power idx of the interleaved table into b, reading every word
// of every row on every fetch.  Up to 3 window bits each word is the OR of
// its row, each column masked by whether it is idx; wider windows split
// idx into a quarter (its top two bits) and a column within the quarter,
// so that each word takes one mask per quarter and one per column.  The
// masks are made once per fetch.
// CT: idx does not leak through memory accesses or branches.
int MOD_EXP_CTIME_COPY_FROM_PREBUF(BIGNUM *b, int top, const BN_ULONG *table, int idx, int window) {
    using Mask = kvrl::ct::Mask<BN_ULONG>;
    const int width = 1 << window;
    if (bn_wexpand(b, top) == nullptr) {
        return 0;
    }
    if (window <= 3) {
        BN_ULONG mask[8];
        for (int j = 0; j < width; ++j) {
            mask[j] = Mask::equal(static_cast<BN_ULONG>(j), static_cast<BN_ULONG>(idx)).value();
        }
        for (int i = 0; i < top; ++i, table += width) {
            BN_ULONG acc = 0;
            for (int j = 0; j < width; ++j) {
                acc |= table[j] & mask[j];
            }
            b->d[i] = acc;
        }
    } else {
        const int xstride = 1 << (window - 2);
        const BN_ULONG quarter = static_cast<BN_ULONG>(idx >> (window - 2));
        const BN_ULONG y0 = Mask::equal(quarter, 0).value();
        const BN_ULONG y1 = Mask::equal(quarter, 1).value();
        const BN_ULONG y2 = Mask::equal(quarter, 2).value();
        const BN_ULONG y3 = Mask::equal(quarter, 3).value();
        const BN_ULONG column = static_cast<BN_ULONG>(idx & (xstride - 1));
        BN_ULONG mask[kTableSize / 2];
        for (int j = 0; j < xstride; ++j) {
            mask[j] = Mask::equal(static_cast<BN_ULONG>(j), column).value();
        }
        for (int i = 0; i < top; ++i, table += width) {
            BN_ULONG acc = 0;
            for (int j = 0; j < xstride; ++j) {
                acc |= ((table[j] & y0) | (table[j + xstride] & y1) | (table[j + 2 * xstride] & y2) |
                        (table[j + 3 * xstride] & y3)) &
                       mask[j];
            }
            b->d[i] = acc;
        }
    }
    b->top = top;
    return 1;
}

// Bits b .. b+w-1 of p (w <= 6), from two adjacent words; positions past
// p's words read as 0.
int exponent_bits(const BIGNUM *p, int b, int w) {
    int wi = b / BN_BITS2;
    int sh = b % BN_BITS2;
    BN_ULLONG lo = wi < p->top ? p->d[wi] : 0;
    BN_ULLONG hi = wi + 1 < p->top ? p->d[wi + 1] : 0;
    return static_cast<int>((((hi << BN_BITS2) | lo) >> sh) & ((1u << w) - 1));
}

// am := the Montgomery form of a mod m, for a of any word count, without
// comparing a with m: the base is taken in chunks of m's word count from
// the top (Horner's rule in Montgomery form, acc := acc*R + chunk, each
// chunk c entering as c*R mod m = mont(c, RR), which is reduced for any
// c < R).  A negative a becomes m minus the form of |a|.  am and t are
// scratch numbers of m's word count; t is overwritten.
bool to_mont_consttime(BIGNUM *am, BIGNUM *t, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    const int top = mont->N.top;
    const int chunks = a->top == 0 ? 1 : (a->top + top - 1) / top;
    // One chunk of a, padded with zero words, in Montgomery form.
    auto chunk = [&](BIGNUM *r, int k) {
        for (int i = 0; i < top; ++i) {
            const int w = k * top + i;
            r->d[i] = w < a->top ? a->d[w] : 0;
        }
        r->top = top;
        r->neg = 0;
        return bn_to_mont_fixed_top(r, r, mont, ctx) != 0;
    };
    if (!chunk(am, chunks - 1)) {
        return false;
    }
    for (int k = chunks - 2; k >= 0; --k) {
        if (!bn_to_mont_fixed_top(am, am, mont, ctx) || !chunk(t, k) || !bn_mod_add_fixed_top(am, am, t, &mont->N)) {
            return false;
        }
    }
    if (a->neg) {
        BIGNUM zero;
        bn_init(&zero);
        if (!bn_mod_sub_fixed_top(am, &zero, am, &mont->N)) {
            return false;
        }
    }
    return true;
}

// The fixed-window walk of the constant-time exponentiation: the table of
// all 2^window powers of am (powers 0 and 1 are tmp and am on entry), then
// the exponent read window bits at a time from fixed positions; tmp ends
// as am^p in Montgomery form.
bool fixed_window_walk(BIGNUM *tmp, BIGNUM *am, const BIGNUM *p, int bits, int window, BN_ULONG *powerbuf,
                       BN_MONT_CTX *mont, BN_CTX *ctx) {
    const int top = mont->N.top;
    const int num_powers = 1 << window;
    copy_to_prebuf(tmp, top, powerbuf, 0, window);
    copy_to_prebuf(am, top, powerbuf, 1, window);
    if (window > 1) {
        if (!bn_mul_mont_fixed_top(tmp, am, am, mont, ctx)) {
            return false;
        }
        copy_to_prebuf(tmp, top, powerbuf, 2, window);
        for (int i = 3; i < num_powers; ++i) {
            if (!bn_mul_mont_fixed_top(tmp, am, tmp, mont, ctx)) {
                return false;
            }
            copy_to_prebuf(tmp, top, powerbuf, i, window);
        }
    }
    // Fixed positions: the first window takes the odd remainder bits.
    int b = bits;
    int w0 = (b - 1) % window + 1;
    b -= w0;
    if (!MOD_EXP_CTIME_COPY_FROM_PREBUF(tmp, top, powerbuf, exponent_bits(p, b, w0), window)) {
        return false;
    }
    while (b > 0) {
        for (int i = 0; i < window; ++i) {
            if (!bn_mul_mont_fixed_top(tmp, tmp, tmp, mont, ctx)) {
                return false;
            }
        }
        b -= window;
        if (!MOD_EXP_CTIME_COPY_FROM_PREBUF(am, top, powerbuf, exponent_bits(p, b, window), window) ||
            !bn_mul_mont_fixed_top(tmp, tmp, am, mont, ctx)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int BN_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    if (consttime(p) || consttime(a)) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *rr = (r == a || r == p) ? BN_CTX_get(ctx) : r;
    BIGNUM *v = BN_CTX_get(ctx);
    if (rr == nullptr || v == nullptr || BN_copy(v, a) == nullptr) {
        return 0;
    }
    int bits = BN_num_bits(p);
    if (BN_is_odd(p)) {
        if (BN_copy(rr, a) == nullptr) {
            return 0;
        }
    } else if (!BN_set_word(rr, 1)) {
        return 0;
    }
    for (int i = 1; i < bits; ++i) {
        if (!BN_sqr(v, v, ctx)) {
            return 0;
        }
        if (BN_is_bit_set(p, i) && !BN_mul(rr, rr, v, ctx)) {
            return 0;
        }
    }
    if (r != rr && BN_copy(r, rr) == nullptr) {
        return 0;
    }
    return 1;
}

int BN_mod_exp_mont(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx, BN_MONT_CTX *in_mont) {
    if (!modulus_odd(m)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    if (m->top <= BN_CONSTTIME_SIZE_LIMIT && (consttime(p) || consttime(a) || consttime(m))) {
        return BN_mod_exp_mont_consttime(rr, a, p, m, ctx, in_mont);
    }
    int bits = BN_num_bits(p);
    if (bits == 0) {
        return zero_exponent(rr, m);
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *d, *r;
    BIGNUM *val[kTableSize];
    if (!frame.get(&d, &r, &val[0])) {
        return 0;
    }
    MontHolder mh(in_mont, m, ctx);
    BN_MONT_CTX *mont = mh.get();
    if (mont == nullptr) {
        return 0;
    }
    const BIGNUM *aa = a;
    if (a->neg || BN_ucmp(a, m) >= 0) {
        if (!BN_nnmod(val[0], a, m, ctx)) {
            return 0;
        }
        aa = val[0];
    }
    if (!bn_to_mont_fixed_top(val[0], aa, mont, ctx)) {
        return 0;
    }
    int window = BN_window_bits_for_exponent_size(bits);
    if (!odd_powers(val, d, window, ctx, [&](BIGNUM *r, const BIGNUM *x, const BIGNUM *y) {
            return bn_mul_mont_fixed_top(r, x, y, mont, ctx) != 0;
        })) {
        return 0;
    }
    if (!mont_one(r, m, mont, ctx)) {
        return 0;
    }
    bool ok = window_walk(
        p, bits, window, [&] { return bn_mul_mont_fixed_top(r, r, r, mont, ctx) != 0; },
        [&](int k) { return bn_mul_mont_fixed_top(r, r, val[k], mont, ctx) != 0; });
    if (!ok) {
        return 0;
    }
    return BN_from_montgomery(rr, r, mont, ctx);
}

// CT: the modulus (value and word count), the exponent's word count (its
// bit length as the caller gives it: leading zero words count), the base's
// word count and sign, and which of the two window-table sizes is used
// leak; the base's and the exponent's values do not, nor the result's.
int bn_mod_exp_mont_fixed_top(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                              BN_MONT_CTX *in_mont) {
    if (!modulus_odd(m)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    int top = m->top;
    if (top > BN_CONSTTIME_SIZE_LIMIT) {
        return BN_mod_exp_mont(rr, a, p, m, ctx, in_mont);
    }
    // Only the exponent's word count is used: its bit length is secret.
    int bits = p->top * BN_BITS2;
    if (bits == 0) {
        return zero_exponent(rr, m);
    }
    kvrl::bn::Frame frame(ctx);
    MontHolder mh(in_mont, m, ctx);
    BN_MONT_CTX *mont = mh.get();
    if (mont == nullptr) {
        return 0;
    }

    int window = BN_window_bits_for_ctime_exponent_size(bits);
    int num_powers = 1 << window;
    size_t buf_len =
        sizeof(BN_ULONG) * static_cast<size_t>(top * num_powers + ((2 * top) > num_powers ? (2 * top) : num_powers));
    alignas(64) unsigned char stack_buf[3072 + 64];
    unsigned char *buf_free = stack_buf;
    if (buf_len >= 3072) {
        buf_free = static_cast<unsigned char *>(KVRL_MALLOC(buf_len + 64));
        if (buf_free == nullptr) {
            return 0;
        }
    }
    // The next multiple of 64 above the start.
    auto *powerbuf = reinterpret_cast<BN_ULONG *>(buf_free + (64 - (reinterpret_cast<uintptr_t>(buf_free) & 63)));
    std::memset(powerbuf, 0, buf_len);

    // Two scratch numbers behind the table: the running value and the
    // fetched power.  They are marked constant-time, so that a product
    // the word routines do not cover takes the schoolbook path.
    BIGNUM tmp, am;
    bn_init(&tmp);
    bn_init(&am);
    tmp.d = powerbuf + static_cast<size_t>(top) * static_cast<size_t>(num_powers);
    am.d = tmp.d + top;
    tmp.dmax = am.dmax = top;
    tmp.flags = am.flags = BN_FLG_STATIC_DATA | BN_FLG_CONSTTIME;

    const bool ok = to_mont_consttime(&am, &tmp, a, mont, ctx) && mont_one(&tmp, m, mont, ctx) &&
                    fixed_window_walk(&tmp, &am, p, bits, window, powerbuf, mont, ctx);
    const int ret = ok ? bn_from_mont_fixed_top(rr, &tmp, mont, ctx) : 0;
    KOVREL_mem_wipe(powerbuf, buf_len);
    if (buf_free != stack_buf) {
        KVRL_FREE(buf_free);
    }
    return ret;
}

int BN_mod_exp_mont_consttime(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                              BN_MONT_CTX *in_mont) {
    int ret = bn_mod_exp_mont_fixed_top(rr, a, p, m, ctx, in_mont);
    // The result is secret: its leading zero words are found without an
    // early exit.
    bn_correct_top_consttime(rr);
    return ret;
}

int BN_mod_exp_mont_consttime_x2(BIGNUM *rr1, const BIGNUM *a1, const BIGNUM *p1, const BIGNUM *m1,
                                 BN_MONT_CTX *in_mont1, BIGNUM *rr2, const BIGNUM *a2, const BIGNUM *p2,
                                 const BIGNUM *m2, BN_MONT_CTX *in_mont2, BN_CTX *ctx) {
    int ret1 = BN_mod_exp_mont_consttime(rr1, a1, p1, m1, ctx, in_mont1);
    int ret2 = BN_mod_exp_mont_consttime(rr2, a2, p2, m2, ctx, in_mont2);
    return ret1 != 0 && ret2 != 0 ? 1 : 0;
}

int BN_mod_exp_mont_word(BIGNUM *rr, BN_ULONG a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx, BN_MONT_CTX *in_mont) {
    if (consttime(p) || consttime(m)) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!BN_is_odd(m)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    if (m->top == 1) {
        a %= m->d[0];
    }
    int bits = BN_num_bits(p);
    if (bits == 0) {
        return zero_exponent(rr, m);
    }
    if (a == 0) {
        BN_zero(rr);
        return 1;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *r, *t;
    if (!frame.get(&r, &t)) {
        return 0;
    }
    MontHolder mh(in_mont, m, ctx);
    BN_MONT_CTX *mont = mh.get();
    if (mont == nullptr) {
        return 0;
    }
    // The value is R * w, R in Montgomery form (one until first needed).
    bool r_is_one = true;
    auto fold = [&](BN_ULONG w) -> bool {
        if (r_is_one) {
            r_is_one = false;
            return BN_set_word(r, w) && BN_to_montgomery(r, r, mont, ctx);
        }
        if (!BN_mul_word(r, w) || !BN_div(nullptr, t, r, m, ctx)) {
            return false;
        }
        BIGNUM *swap = r;
        r = t;
        t = swap;
        return true;
    };
    BN_ULONG w = a;
    for (int b = bits - 2; b >= 0; --b) {
        BN_ULONG next_w = w * w;
        if ((next_w / w) != w) {
            if (!fold(w)) {
                return 0;
            }
            next_w = 1;
        }
        w = next_w;
        if (!r_is_one && !BN_mod_mul_montgomery(r, r, r, mont, ctx)) {
            return 0;
        }
        if (BN_is_bit_set(p, b)) {
            next_w = w * a;
            if ((next_w / a) != w) {
                if (!fold(w)) {
                    return 0;
                }
                next_w = a;
            }
            w = next_w;
        }
    }
    if (w != 1 && !fold(w)) {
        return 0;
    }
    if (r_is_one) {
        return BN_set_word(rr, 1);
    }
    return BN_from_montgomery(rr, r, mont, ctx);
}

int BN_mod_exp_recp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
    if (consttime(a) || consttime(p) || consttime(m)) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    int bits = BN_num_bits(p);
    if (bits == 0) {
        return zero_exponent(r, m);
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *aa, *pcopy;
    BIGNUM *val[kTableSize];
    if (!frame.get(&aa, &val[0], &pcopy)) {
        return 0;
    }
    if (r == p) {
        if (BN_copy(pcopy, p) == nullptr) {
            return 0;
        }
        p = pcopy;
    }
    kvrl::Owned<BN_RECP_CTX, BN_RECP_CTX_free> recp(BN_RECP_CTX_new());
    if (recp == nullptr) {
        return 0;
    }
    // The reciprocal is made for |m|.
    const BIGNUM *abs_m = m;
    if (m->neg) {
        if (BN_copy(aa, m) == nullptr) {
            return 0;
        }
        aa->neg = 0;
        abs_m = aa;
    }
    if (BN_RECP_CTX_set(recp.get(), abs_m, ctx) <= 0 || !BN_nnmod(val[0], a, m, ctx)) {
        return 0;
    }
    if (BN_is_zero(val[0])) {
        BN_zero(r);
        return 1;
    }
    int window = BN_window_bits_for_exponent_size(bits);
    if (!odd_powers(val, aa, window, ctx, [&](BIGNUM *r, const BIGNUM *x, const BIGNUM *y) {
            return BN_mod_mul_reciprocal(r, x, y, recp.get(), ctx) != 0;
        })) {
        return 0;
    }
    BIGNUM *acc = BN_CTX_get(ctx);
    if (acc == nullptr || !BN_set_word(acc, 1)) {
        return 0;
    }
    bool ok = window_walk(
        p, bits, window, [&] { return BN_mod_mul_reciprocal(acc, acc, acc, recp.get(), ctx) != 0; },
        [&](int k) { return BN_mod_mul_reciprocal(acc, acc, val[k], recp.get(), ctx) != 0; });
    return ok && BN_copy(r, acc) != nullptr ? 1 : 0;
}

int BN_mod_exp_simple(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
    if (consttime(a) || consttime(p) || consttime(m)) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (r == m) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    int bits = BN_num_bits(p);
    if (bits == 0) {
        return zero_exponent(r, m);
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *d, *acc;
    BIGNUM *val[kTableSize];
    if (!frame.get(&d, &acc, &val[0])) {
        return 0;
    }
    if (!BN_nnmod(val[0], a, m, ctx)) {
        return 0;
    }
    if (BN_is_zero(val[0])) {
        BN_zero(r);
        return 1;
    }
    int window = BN_window_bits_for_exponent_size(bits);
    if (!odd_powers(val, d, window, ctx,
                    [&](BIGNUM *r, const BIGNUM *x, const BIGNUM *y) { return BN_mod_mul(r, x, y, m, ctx) != 0; })) {
        return 0;
    }
    if (!BN_set_word(acc, 1)) {
        return 0;
    }
    bool ok = window_walk(
        p, bits, window, [&] { return BN_mod_mul(acc, acc, acc, m, ctx) != 0; },
        [&](int k) { return BN_mod_mul(acc, acc, val[k], m, ctx) != 0; });
    if (!ok) {
        return 0;
    }
    return BN_copy(r, acc) != nullptr ? 1 : 0;
}

int BN_mod_exp2_mont(BIGNUM *rr, const BIGNUM *a1, const BIGNUM *p1, const BIGNUM *a2, const BIGNUM *p2,
                     const BIGNUM *m, BN_CTX *ctx, BN_MONT_CTX *in_mont) {
    if (!BN_is_odd(m)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    int bits1 = BN_num_bits(p1);
    int bits2 = BN_num_bits(p2);
    if (bits1 == 0 && bits2 == 0) {
        return BN_set_word(rr, 1);
    }
    int bits = bits1 > bits2 ? bits1 : bits2;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *d, *r;
    BIGNUM *val1[kTableSize], *val2[kTableSize];
    if (!frame.get(&d, &r, &val1[0], &val2[0])) {
        return 0;
    }
    MontHolder mh(in_mont, m, ctx);
    BN_MONT_CTX *mont = mh.get();
    if (mont == nullptr) {
        return 0;
    }
    int window1 = BN_window_bits_for_exponent_size(bits1);
    int window2 = BN_window_bits_for_exponent_size(bits2);

    // Each base reduced into [0, m), in Montgomery form, with its table of
    // odd powers.  (A negative base is reduced to its non-negative residue:
    // a signed remainder would carry its sign into the result.)
    auto build = [&](const BIGNUM *a, BIGNUM **val, int window, bool &zero) -> bool {
        const BIGNUM *a_mod_m = a;
        if (a->neg || BN_ucmp(a, m) >= 0) {
            if (!BN_nnmod(val[0], a, m, ctx)) {
                return false;
            }
            a_mod_m = val[0];
        }
        if (BN_is_zero(a_mod_m)) {
            zero = true;
            return true;
        }
        if (!BN_to_montgomery(val[0], a_mod_m, mont, ctx)) {
            return false;
        }
        return odd_powers(val, d, window, ctx, [&](BIGNUM *r, const BIGNUM *x, const BIGNUM *y) {
            return BN_mod_mul_montgomery(r, x, y, mont, ctx) != 0;
        });
    };
    bool zero = false;
    if (!build(a1, val1, window1, zero)) {
        return 0;
    }
    if (!zero && !build(a2, val2, window2, zero)) {
        return 0;
    }
    if (zero) {
        BN_zero(rr);
        return 1;
    }

    bool r_is_one = true;
    int wvalue1 = 0, wvalue2 = 0, wpos1 = 0, wpos2 = 0;
    if (!BN_to_montgomery(r, BN_value_one(), mont, ctx)) {
        return 0;
    }
    auto open_window = [](const BIGNUM *p, int b, int window, int &wvalue, int &wpos) {
        if (wvalue == 0 && BN_is_bit_set(p, b)) {
            int i = b - window + 1;
            while (!BN_is_bit_set(p, i)) {
                ++i;
            }
            wpos = i;
            wvalue = 1;
            for (i = b - 1; i >= wpos; --i) {
                wvalue <<= 1;
                if (BN_is_bit_set(p, i)) {
                    wvalue++;
                }
            }
        }
    };
    for (int b = bits - 1; b >= 0; --b) {
        if (!r_is_one && !BN_mod_mul_montgomery(r, r, r, mont, ctx)) {
            return 0;
        }
        open_window(p1, b, window1, wvalue1, wpos1);
        open_window(p2, b, window2, wvalue2, wpos2);
        if (wvalue1 != 0 && b == wpos1) {
            if (!BN_mod_mul_montgomery(r, r, val1[wvalue1 >> 1], mont, ctx)) {
                return 0;
            }
            wvalue1 = 0;
            r_is_one = false;
        }
        if (wvalue2 != 0 && b == wpos2) {
            if (!BN_mod_mul_montgomery(r, r, val2[wvalue2 >> 1], mont, ctx)) {
                return 0;
            }
            wvalue2 = 0;
            r_is_one = false;
        }
    }
    return BN_from_montgomery(rr, r, mont, ctx);
}

int BN_mod_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
    if (BN_is_odd(m)) {
        if (a->top == 1 && !a->neg && !consttime(p) && !consttime(a) && !consttime(m)) {
            return BN_mod_exp_mont_word(r, a->d[0], p, m, ctx, nullptr);
        }
        return BN_mod_exp_mont(r, a, p, m, ctx, nullptr);
    }
    return BN_mod_exp_recp(r, a, p, m, ctx);
}

}  // extern "C"
