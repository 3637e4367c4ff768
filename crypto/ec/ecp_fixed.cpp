// Fixed-width forms of the prime-field Montgomery method: for a field of
// 4, 5, 6, 7, 8, 10, 12, 16 or 17 words (every built-in prime curve: the
// 112- to 521-bit SECG, X9.62, WTLS, brainpool and SM2 curves) the field
// product, the point sum and double, the ladder steps and the inversion
// run on arrays of W words instead of numbers.  The representation is the method's own: x R mod p
// with R = 2^(32 W), fully reduced, so a value written here is the value
// BN_mod_mul_montgomery would have written.  Every routine reads and writes
// the points' numbers at their borders only.
//
// The product is Montgomery's, interleaved by rows (CIOS) with 64-bit
// accumulators, and ends, as every reduction here does, with one masked
// subtraction of p.  The field routines are constant-time: only W leaks.
// The ladder steps keep the numbers of r and s at W words (leading zero
// words allowed), so that no word count depends on a secret.
#include "ec_local.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ec::fixed {

namespace {

using Mask = ct::Mask<BN_ULONG>;

template <int W>
struct Fe {
    BN_ULONG v[W];
};

// The field: p's words and -p^-1 mod 2^32.
template <int W>
struct Field {
    const BN_ULONG *p;
    const BN_ULONG *rr;  // R^2 mod p
    BN_ULONG n0;
};

template <int W>
Field<W> field_of(const EC_GROUP *group) {
    const auto *m = static_cast<const BN_MONT_CTX *>(group->method_data_1);
    return Field<W>{m->N.d, m->RR.d, m->n0[0]};
}

// r = a b R^-1 mod p for a, b < p.
template <int W>
void mul(const Field<W> &f, Fe<W> &r, const Fe<W> &a, const Fe<W> &b) {
    BN_ULONG t[W + 2] = {};
    for (int i = 0; i < W; ++i) {
        uint64_t c = 0;
        const uint64_t bi = b.v[i];
        for (int j = 0; j < W; ++j) {
            c += t[j] + bi * a.v[j];
            t[j] = static_cast<BN_ULONG>(c);
            c >>= 32;
        }
        c += t[W];
        t[W] = static_cast<BN_ULONG>(c);
        t[W + 1] = static_cast<BN_ULONG>(c >> 32);
        const uint64_t m = static_cast<BN_ULONG>(t[0] * f.n0);
        c = (t[0] + m * f.p[0]) >> 32;
        for (int j = 1; j < W; ++j) {
            c += t[j] + m * f.p[j];
            t[j - 1] = static_cast<BN_ULONG>(c);
            c >>= 32;
        }
        c += t[W];
        t[W - 1] = static_cast<BN_ULONG>(c);
        t[W] = t[W + 1] + static_cast<BN_ULONG>(c >> 32);
    }
    // t < 2p: subtract p unless that borrows out of t's W + 1 words.
    BN_ULONG d[W];
    uint64_t borrow = 0;
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(t[j]) - f.p[j] - borrow;
        d[j] = static_cast<BN_ULONG>(x);
        borrow = (x >> 32) & 1;
    }
    const Mask keep = Mask::from_bit(static_cast<BN_ULONG>(borrow) & ~t[W]);
    for (int j = 0; j < W; ++j) {
        r.v[j] = keep.select(t[j], d[j]);
    }
}

template <int W>
void sqr(const Field<W> &f, Fe<W> &r, const Fe<W> &a) {
    mul(f, r, a, a);
}

// r = a + b mod p for a, b < p.
template <int W>
void add(const Field<W> &f, Fe<W> &r, const Fe<W> &a, const Fe<W> &b) {
    BN_ULONG s[W];
    BN_ULONG d[W];
    uint64_t c = 0;
    for (int j = 0; j < W; ++j) {
        c += static_cast<uint64_t>(a.v[j]) + b.v[j];
        s[j] = static_cast<BN_ULONG>(c);
        c >>= 32;
    }
    uint64_t borrow = 0;
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(s[j]) - f.p[j] - borrow;
        d[j] = static_cast<BN_ULONG>(x);
        borrow = (x >> 32) & 1;
    }
    // Keep the sum when it is below p: the subtraction borrowed and the
    // sum did not carry.
    const Mask keep = Mask::from_bit(static_cast<BN_ULONG>(borrow & ~c));
    for (int j = 0; j < W; ++j) {
        r.v[j] = keep.select(s[j], d[j]);
    }
}

// r = a - b mod p for a, b < p.
template <int W>
void sub(const Field<W> &f, Fe<W> &r, const Fe<W> &a, const Fe<W> &b) {
    BN_ULONG d[W];
    uint64_t borrow = 0;
    for (int j = 0; j < W; ++j) {
        const uint64_t x = static_cast<uint64_t>(a.v[j]) - b.v[j] - borrow;
        d[j] = static_cast<BN_ULONG>(x);
        borrow = (x >> 32) & 1;
    }
    const Mask back = Mask::from_bit(static_cast<BN_ULONG>(borrow));
    uint64_t c = 0;
    for (int j = 0; j < W; ++j) {
        c += static_cast<uint64_t>(d[j]) + back.if_set(f.p[j]);
        r.v[j] = static_cast<BN_ULONG>(c);
        c >>= 32;
    }
}

template <int W>
void dbl(const Field<W> &f, Fe<W> &r, const Fe<W> &a) {
    add(f, r, a, a);
}

template <int W>
void shl(const Field<W> &f, Fe<W> &r, const Fe<W> &a, int n) {
    dbl(f, r, a);
    for (int i = 1; i < n; ++i) {
        dbl(f, r, r);
    }
}

// r = a^(p - 2) in the Montgomery domain: the inverse of a's value, in
// Montgomery form when a is.  The exponent is public, the base is not:
// square and multiply by the exponent's bits.
template <int W>
void inv(const Field<W> &f, Fe<W> &r, const Fe<W> &a) {
    BN_ULONG e[W];
    BN_ULONG borrow = 2;
    for (int j = 0; j < W; ++j) {
        e[j] = f.p[j] - borrow;
        borrow = static_cast<BN_ULONG>(f.p[j] < borrow);
    }
    Fe<W> x = a;
    int top = W * BN_BITS2 - 1;
    while (((e[top / BN_BITS2] >> (top % BN_BITS2)) & 1) == 0) {
        --top;
    }
    for (int i = top - 1; i >= 0; --i) {
        sqr(f, x, x);
        if ((e[i / BN_BITS2] >> (i % BN_BITS2)) & 1) {
            mul(f, x, x, a);
        }
    }
    r = x;
}

template <int W>
bool is_zero(const Fe<W> &a) {
    BN_ULONG acc = 0;
    for (int j = 0; j < W; ++j) {
        acc |= a.v[j];
    }
    return Mask::is_zero(acc).as_bool();
}

template <int W>
bool equal(const Fe<W> &a, const Fe<W> &b) {
    BN_ULONG acc = 0;
    for (int j = 0; j < W; ++j) {
        acc |= a.v[j] ^ b.v[j];
    }
    return Mask::is_zero(acc).as_bool();
}

// A number's W low words; the words from its top up are read as zero
// without a branch on the top.
template <int W>
Fe<W> load(const BIGNUM *a) {
    Fe<W> r;
    const int top = a->top;
    const int avail = a->dmax < W ? a->dmax : W;
    for (int j = 0; j < W; ++j) {
        r.v[j] = j < avail ? Mask::less(static_cast<BN_ULONG>(j), static_cast<BN_ULONG>(top)).if_set(a->d[j]) : 0;
    }
    return r;
}

// Stores a value: at exactly W words for the ladder's working numbers, in
// normal form (leading zero words dropped without a branch) otherwise.
template <int W>
bool store(BIGNUM *r, const Fe<W> &a, bool fixed_top) {
    if (bn_wexpand(r, W) == nullptr) {
        return false;
    }
    std::memcpy(r->d, a.v, sizeof a.v);
    r->top = W;
    r->neg = 0;
    if (!fixed_top) {
        bn_correct_top_consttime(r);
    }
    return true;
}

template <int W>
int field_mul_bn(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    const Field<W> f = field_of<W>(group);
    Fe<W> x = load<W>(a);
    const Fe<W> y = load<W>(b);
    mul(f, x, x, y);
    return store(r, x, false);
}

template <int W>
int field_sqr_bn(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) {
    const Field<W> f = field_of<W>(group);
    Fe<W> x = load<W>(a);
    sqr(f, x, x);
    return store(r, x, false);
}

// The plain inverse of a plain number: into the Montgomery domain, the
// exponentiation, and out again.
template <int W>
int field_inv_bn(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) {
    const Field<W> f = field_of<W>(group);
    Fe<W> x = load<W>(a);
    Fe<W> rr;
    std::memcpy(rr.v, f.rr, sizeof rr.v);
    mul(f, x, x, rr);
    inv(f, x, x);
    Fe<W> one{};
    one.v[0] = 1;
    mul(f, x, x, one);
    if (is_zero(x)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CANNOT_INVERT);
        return 0;
    }
    return store(r, x, false);
}

// Jacobian sum for public points (neither at infinity, a != b as objects).
template <int W>
int add_points(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b) {
    const Field<W> f = field_of<W>(group);
    const Fe<W> ax = load<W>(a->x), ay = load<W>(a->y), az = load<W>(a->z);
    const Fe<W> bx = load<W>(b->x), by = load<W>(b->y), bz = load<W>(b->z);
    Fe<W> t0, t1, t2, t3, t4, t5, t6;
    if (b->z_one) {
        t1 = ax;
        t2 = ay;
    } else {
        sqr(f, t0, bz);
        mul(f, t1, ax, t0);
        mul(f, t0, t0, bz);
        mul(f, t2, ay, t0);
    }
    if (a->z_one) {
        t3 = bx;
        t4 = by;
    } else {
        sqr(f, t0, az);
        mul(f, t3, bx, t0);
        mul(f, t0, t0, az);
        mul(f, t4, by, t0);
    }
    sub(f, t5, t1, t3);
    sub(f, t6, t2, t4);
    if (is_zero(t5)) {
        if (is_zero(t6)) {
            return EC_POINT_dbl(group, r, a, nullptr);
        }
        BN_zero(r->z);
        r->z_one = 0;
        return 1;
    }
    add(f, t1, t1, t3);
    add(f, t2, t2, t4);
    Fe<W> rz;
    if (a->z_one && b->z_one) {
        rz = t5;
    } else {
        if (a->z_one) {
            t0 = bz;
        } else if (b->z_one) {
            t0 = az;
        } else {
            mul(f, t0, az, bz);
        }
        mul(f, rz, t0, t5);
    }
    Fe<W> rx, ry;
    sqr(f, t0, t6);
    sqr(f, t4, t5);
    mul(f, t3, t1, t4);
    sub(f, rx, t0, t3);
    dbl(f, t0, rx);
    sub(f, t0, t3, t0);
    mul(f, t0, t0, t6);
    mul(f, t5, t4, t5);
    mul(f, t1, t2, t5);
    sub(f, t0, t0, t1);
    // Halve: t0 + p when odd, shifted right (exact in either form).
    const Mask odd = Mask::from_bit(t0.v[0]);
    uint64_t c = 0;
    BN_ULONG h[W + 1];
    for (int j = 0; j < W; ++j) {
        c += static_cast<uint64_t>(t0.v[j]) + odd.if_set(f.p[j]);
        h[j] = static_cast<BN_ULONG>(c);
        c >>= 32;
    }
    h[W] = static_cast<BN_ULONG>(c);
    for (int j = 0; j < W; ++j) {
        ry.v[j] = (h[j] >> 1) | (h[j + 1] << (BN_BITS2 - 1));
    }
    if (!store(r->x, rx, false) || !store(r->y, ry, false) || !store(r->z, rz, false)) {
        return 0;
    }
    r->z_one = 0;
    return 1;
}

// Jacobian double of a public point not at infinity.
template <int W>
int dbl_point(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a) {
    const Field<W> f = field_of<W>(group);
    const Fe<W> ax = load<W>(a->x), ay = load<W>(a->y), az = load<W>(a->z);
    const Fe<W> ca = load<W>(group->a);
    Fe<W> t0, t1, t2, t3;
    if (a->z_one) {
        sqr(f, t0, ax);
        dbl(f, t1, t0);
        add(f, t0, t0, t1);
        add(f, t1, t0, ca);
    } else if (group->a_minus_3) {
        sqr(f, t1, az);
        add(f, t0, ax, t1);
        sub(f, t2, ax, t1);
        mul(f, t1, t0, t2);
        dbl(f, t0, t1);
        add(f, t1, t0, t1);
    } else {
        sqr(f, t0, ax);
        dbl(f, t1, t0);
        add(f, t0, t0, t1);
        sqr(f, t1, az);
        sqr(f, t1, t1);
        mul(f, t1, t1, ca);
        add(f, t1, t1, t0);
    }
    Fe<W> rx, ry, rz;
    if (a->z_one) {
        t0 = ay;
    } else {
        mul(f, t0, ay, az);
    }
    dbl(f, rz, t0);
    sqr(f, t3, ay);
    mul(f, t2, ax, t3);
    shl(f, t2, t2, 2);
    dbl(f, t0, t2);
    sqr(f, rx, t1);
    sub(f, rx, rx, t0);
    sqr(f, t0, t3);
    shl(f, t3, t0, 3);
    sub(f, t0, t2, rx);
    mul(f, t0, t1, t0);
    sub(f, ry, t0, t3);
    if (!store(r->x, rx, false) || !store(r->y, ry, false) || !store(r->z, rz, false)) {
        return 0;
    }
    r->z_one = 0;
    return 1;
}

// A random non-zero element below p, in Montgomery form.
template <int W>
bool draw(const Field<W> &f, Fe<W> &r, const EC_GROUP *group, BIGNUM *tmp, BN_CTX *ctx) {
    // Drawn without branching on the factor: only whether a draw is
    // taken leaks.
    do {
        if (!kvrl_bn_priv_rand_range_fixed_top(tmp, group->field, 0, ctx)) {
            return false;
        }
    } while (kvrl::ct::declassify(kvrl_bn_is_word_fixed_top(tmp, 0)) != 0);
    Fe<W> rr;
    std::memcpy(rr.v, f.rr, sizeof rr.v);
    r = load<W>(tmp);
    mul(f, r, r, rr);
    return true;
}

// CT: constant-time in P's coordinates and the random factors.
template <int W>
int ladder_pre_fixed(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, const EC_POINT *p, BN_CTX *ctx) {
    const Field<W> f = field_of<W>(group);
    const Fe<W> x = load<W>(p->x);
    const Fe<W> a = load<W>(group->a);
    const Fe<W> b = load<W>(group->b);
    Fe<W> sx, sy, sz, rx, rz, ry;
    sqr(f, sx, x);
    sub(f, rx, sx, a);
    sqr(f, rx, rx);
    mul(f, sy, x, b);
    shl(f, sy, sy, 3);
    sub(f, rx, rx, sy);
    add(f, sz, sx, a);
    mul(f, rz, x, sz);
    add(f, rz, b, rz);
    shl(f, rz, rz, 2);
    bool ok;
    {
        bn::Frame frame(ctx);
        BIGNUM *tmp;
        ok = frame.get(&tmp) && draw(f, ry, group, tmp, ctx) && draw(f, sz, group, tmp, ctx);
        if (tmp != nullptr) {
            BN_clear(tmp);
        }
    }
    if (!ok) {
        return 0;
    }
    mul(f, rz, rz, ry);
    mul(f, rx, rx, ry);
    mul(f, sx, x, sz);
    if (!store(r->x, rx, true) || !store(r->y, ry, true) || !store(r->z, rz, true) || !store(s->x, sx, true) ||
        !store(s->y, sy, true) || !store(s->z, sz, true)) {
        return 0;
    }
    r->z_one = 0;
    s->z_one = 0;
    return 1;
}

// CT: a fixed sequence of field operations on the working points.
template <int W>
int ladder_step_fixed(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, const EC_POINT *p) {
    const Field<W> f = field_of<W>(group);
    const Fe<W> a = load<W>(group->a);
    const Fe<W> b = load<W>(group->b);
    const Fe<W> px = load<W>(p->x);
    Fe<W> rx = load<W>(r->x), rz = load<W>(r->z), sx = load<W>(s->x), sz = load<W>(s->z);
    Fe<W> t0, t1, t2, t3, t4, t5, t6;
    mul(f, t6, rx, sx);
    mul(f, t0, rz, sz);
    mul(f, t4, rx, sz);
    mul(f, t3, rz, sx);
    mul(f, t5, a, t0);
    add(f, t5, t6, t5);
    add(f, t6, t3, t4);
    mul(f, t5, t6, t5);
    sqr(f, t0, t0);
    shl(f, t2, b, 2);
    mul(f, t0, t2, t0);
    dbl(f, t5, t5);
    sub(f, t3, t4, t3);
    sqr(f, sz, t3);
    mul(f, t4, sz, px);
    add(f, t0, t0, t5);
    sub(f, sx, t0, t4);
    sqr(f, t4, rx);
    sqr(f, t5, rz);
    mul(f, t6, t5, a);
    add(f, t1, rx, rz);
    sqr(f, t1, t1);
    sub(f, t1, t1, t4);
    sub(f, t1, t1, t5);
    sub(f, t3, t4, t6);
    sqr(f, t3, t3);
    mul(f, t0, t5, t1);
    mul(f, t0, t2, t0);
    sub(f, rx, t3, t0);
    add(f, t3, t4, t6);
    sqr(f, t4, t5);
    mul(f, t4, t4, t2);
    mul(f, t1, t1, t3);
    dbl(f, t1, t1);
    add(f, rz, t4, t1);
    return store(r->x, rx, true) && store(r->z, rz, true) && store(s->x, sx, true) && store(s->z, sz, true);
}

// CT: constant-time but for the two verdicts the caller learns from the
// result anyway (r at infinity: the scalar was a multiple of the order;
// s at infinity: the result is -P).
template <int W>
int ladder_post_fixed(const EC_GROUP *group, EC_POINT *r, const EC_POINT *s, const EC_POINT *p, BN_CTX *ctx) {
    const Field<W> f = field_of<W>(group);
    const Fe<W> rx = load<W>(r->x), rz = load<W>(r->z), sx = load<W>(s->x), sz = load<W>(s->z);
    if (is_zero(rz)) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (is_zero(sz)) {
        return EC_POINT_copy(r, p) && EC_POINT_invert(group, r, ctx);
    }
    const Fe<W> x = load<W>(p->x), y = load<W>(p->y);
    const Fe<W> a = load<W>(group->a), b = load<W>(group->b);
    Fe<W> t0, t1, t2, t3, t4, t5, t6;
    dbl(f, t4, y);
    mul(f, t6, rx, t4);
    mul(f, t6, sz, t6);
    mul(f, t5, rz, t6);
    dbl(f, t1, b);
    mul(f, t1, sz, t1);
    sqr(f, t3, rz);
    mul(f, t2, t3, t1);
    mul(f, t6, rz, a);
    mul(f, t1, x, rx);
    add(f, t1, t1, t6);
    mul(f, t1, sz, t1);
    mul(f, t0, x, rz);
    add(f, t6, rx, t0);
    mul(f, t6, t6, t1);
    add(f, t6, t6, t2);
    sub(f, t0, t0, rx);
    sqr(f, t0, t0);
    mul(f, t0, t0, sx);
    sub(f, t0, t6, t0);
    mul(f, t1, sz, t4);
    mul(f, t1, t3, t1);
    inv(f, t1, t1);
    Fe<W> ox, oy;
    mul(f, ox, t5, t1);
    mul(f, oy, t0, t1);
    const auto *one = static_cast<const BIGNUM *>(group->method_data_2);
    if (!store(r->x, ox, false) || !store(r->y, oy, false) || !store(r->z, load<W>(one), false)) {
        return 0;
    }
    r->z_one = 1;
    return 1;
}

}  // namespace

struct Form {
    int words;
    int (*field_mul)(const EC_GROUP *, BIGNUM *, const BIGNUM *, const BIGNUM *);
    int (*field_sqr)(const EC_GROUP *, BIGNUM *, const BIGNUM *);
    int (*field_inv)(const EC_GROUP *, BIGNUM *, const BIGNUM *);
    int (*add)(const EC_GROUP *, EC_POINT *, const EC_POINT *, const EC_POINT *);
    int (*dbl)(const EC_GROUP *, EC_POINT *, const EC_POINT *);
    int (*ladder_pre)(const EC_GROUP *, EC_POINT *, EC_POINT *, const EC_POINT *, BN_CTX *);
    int (*ladder_step)(const EC_GROUP *, EC_POINT *, EC_POINT *, const EC_POINT *);
    int (*ladder_post)(const EC_GROUP *, EC_POINT *, const EC_POINT *, const EC_POINT *, BN_CTX *);
};

namespace {

template <int W>
constexpr Form make_form() {
    return Form{W,
                field_mul_bn<W>,
                field_sqr_bn<W>,
                field_inv_bn<W>,
                add_points<W>,
                dbl_point<W>,
                ladder_pre_fixed<W>,
                ladder_step_fixed<W>,
                ladder_post_fixed<W>};
}

// One row for every word count of a built-in prime curve.
constexpr Form kForms[] = {make_form<4>(),  make_form<5>(),  make_form<6>(),  make_form<7>(), make_form<8>(),
                           make_form<10>(), make_form<12>(), make_form<16>(), make_form<17>()};

}  // namespace

const Form *form_for(const EC_GROUP *group) noexcept {
    if (group->method != kvrl_ec_prime_mont_method_get() || group->method_data_1 == nullptr) {
        return nullptr;
    }
    const int words = static_cast<const BN_MONT_CTX *>(group->method_data_1)->N.top;
    for (const Form &f : kForms) {
        if (f.words == words) {
            return &f;
        }
    }
    return nullptr;
}

int field_mul(const Form &f, const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    return f.field_mul(group, r, a, b);
}
int field_sqr(const Form &f, const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) { return f.field_sqr(group, r, a); }
int field_inv(const Form &f, const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) { return f.field_inv(group, r, a); }
int add(const Form &f, const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b) {
    return f.add(group, r, a, b);
}
int dbl(const Form &f, const EC_GROUP *group, EC_POINT *r, const EC_POINT *a) { return f.dbl(group, r, a); }
int ladder_pre(const Form &f, const EC_GROUP *group, EC_POINT *r, EC_POINT *s, const EC_POINT *p, BN_CTX *ctx) {
    return f.ladder_pre(group, r, s, p, ctx);
}
int ladder_step(const Form &f, const EC_GROUP *group, EC_POINT *r, EC_POINT *s, const EC_POINT *p) {
    return f.ladder_step(group, r, s, p);
}
int ladder_post(const Form &f, const EC_GROUP *group, EC_POINT *r, const EC_POINT *s, const EC_POINT *p, BN_CTX *ctx) {
    return f.ladder_post(group, r, s, p, ctx);
}

}  // namespace kvrl::ec::fixed
