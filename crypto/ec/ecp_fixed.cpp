// Fixed-width forms of the prime-field Montgomery method: for a field of
// 4, 5, 6, 7, 8, 10, 12, 16 or 17 words (every built-in prime curve: the
// 112- to 521-bit SECG, X9.62, WTLS, brainpool and SM2 curves) the field
// product, the square and the inversion run on arrays of W words instead
// of numbers.  The representation is the method's own: x R mod p with
// R = 2^(32 W), fully reduced, so a value written here is the value
// BN_mod_mul_montgomery would have written.
//
// The product is Montgomery's, interleaved by rows (CIOS) with 64-bit
// accumulators, and ends, as every reduction here does, with one masked
// subtraction of p.  The field routines are constant-time: only W leaks.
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

// Stores a value in normal form (leading zero words dropped without a
// branch).
template <int W>
bool store(BIGNUM *r, const Fe<W> &a) {
    if (bn_wexpand(r, W) == nullptr) {
        return false;
    }
    std::memcpy(r->d, a.v, sizeof a.v);
    r->top = W;
    r->neg = 0;
    bn_correct_top_consttime(r);
    return true;
}

template <int W>
int field_mul_bn(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    const Field<W> f = field_of<W>(group);
    Fe<W> x = load<W>(a);
    const Fe<W> y = load<W>(b);
    mul(f, x, x, y);
    return store(r, x);
}

template <int W>
int field_sqr_bn(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a) {
    const Field<W> f = field_of<W>(group);
    Fe<W> x = load<W>(a);
    sqr(f, x, x);
    return store(r, x);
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
    return store(r, x);
}

}  // namespace

struct Form {
    int words;
    int (*field_mul)(const EC_GROUP *, BIGNUM *, const BIGNUM *, const BIGNUM *);
    int (*field_sqr)(const EC_GROUP *, BIGNUM *, const BIGNUM *);
    int (*field_inv)(const EC_GROUP *, BIGNUM *, const BIGNUM *);
};

namespace {

template <int W>
constexpr Form make_form() {
    return Form{W, field_mul_bn<W>, field_sqr_bn<W>, field_inv_bn<W>};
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

}  // namespace kvrl::ec::fixed
