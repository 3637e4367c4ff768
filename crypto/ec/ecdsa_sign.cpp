// ECDSA arithmetic (SEC 1 sections 4.1.3 and 4.1.4): the nonce and r, the
// signature s, and verification; the routines of the field methods'
// ECDSA slots.
//
// Signing keeps every secret at the order's word count: the nonce is drawn
// in fixed-top form, s is computed with Montgomery products of numbers of
// exactly that many words, and the inversion is the group's constant-time
// one.  The point k x G comes from the ladder, whose output coordinates are
// blinded by its random projective factor; they are made public before the
// affine conversion, as r, which is published, is made from them.
#include "internal/ecdsa.h"

#include <kovrel/bn.h>

#include "ec_local.h"
#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/deterministic_nonce.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace kvrl::ecdsa {
namespace {

// A redrawn nonce that keeps giving k = 0 or r = 0 (a deterministic nonce
// draws the same k again) ends the set-up after this many draws; a random
// nonce reaches it with probability about 2^-(64 x 64).
constexpr int kMaxNonceDraws = 64;
// Signing with fresh set-up values tries this many times for s != 0.
constexpr int kMaxSignAttempts = 10;

// m = the leftmost bits(n) bits of the digest (SEC 1 section 4.1.3 step
// 5); len becomes the length of the bytes used.
[[nodiscard]] bool digest_to_integer(BIGNUM *m, const unsigned char *dgst, size_t &len, const BIGNUM *order) {
    const int bits = BN_num_bits(order);
    if (8 * len > static_cast<size_t>(bits)) {
        len = static_cast<size_t>(bits + 7) / 8;
    }
    if (BN_bin2bn(dgst, static_cast<int>(len), m) == nullptr) {
        return false;
    }
    return 8 * len <= static_cast<size_t>(bits) || BN_rshift(m, m, 8 - (bits & 7)) != 0;
}

// k^-1 and r = x(k x G) mod n into *kinvp and *rp (the old values wiped
// and freed), 1; 0 on failure with both left as they were.  The nonce is a
// uniform random k below n when there is no digest, else the nonce of
// nonce_type over the digest.  CT: only the sizes and the number of draws
// leak.
int ecdsa_sign_setup(EC_KEY *key, BN_CTX *ctx_in, BIGNUM **kinvp, BIGNUM **rp, const unsigned char *dgst, size_t dlen,
                     unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx, const char *propq) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    if (d == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return 0;
    }
    if (EC_KEY_signing_allowed(key) == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_SIGNING);
        return 0;
    }
    const ec::Ctx ctx(ctx_in, kvrl_ec_key_libctx(key), true);
    if (ctx.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    kvrl::own::SecretBn k(BN_secure_new()), r(BN_new()), x(BN_new());
    if (!k || !r || !x) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    if (order == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // Room for bits(n) + 1 bits, so that the fixed-size steps never grow
    // the numbers.
    const int bits = BN_num_bits(order);
    if (bits < 64 || !BN_set_bit(k.get(), bits) || !BN_set_bit(r.get(), bits) || !BN_set_bit(x.get(), bits)) {
        return 0;
    }
    bool found = false;
    for (int draw = 0; draw < kMaxNonceDraws && !found; ++draw) {
        int drawn;
        if (dgst == nullptr) {
            drawn = kvrl_bn_priv_rand_range_fixed_top(k.get(), order, 0, ctx.get());
        } else if (nonce_type == KVRL_ECDSA_NONCE_DETERMINISTIC) {
            drawn = kvrl_gen_deterministic_nonce(k.get(), order, d, dgst, dlen, digestname, libctx, propq);
        } else {
            drawn = kvrl_bn_gen_dsa_nonce_fixed_top(k.get(), order, d, dgst, dlen, ctx.get());
        }
        if (drawn == 0) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_RANDOM_NUMBER_GENERATION_FAILED);
            return 0;
        }
        if (ct::declassify(kvrl_bn_is_word_fixed_top(k.get(), 0)) != 0) {
            continue;
        }
        if (!ec::secret_multiple_x(group, k.get(), x.get(), ctx.get(), ERR_LIB_EC, ERR_R_EC_LIB, __func__)) {
            return 0;
        }
        if (BN_nnmod(r.get(), x.get(), order, ctx.get()) == 0) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return 0;
        }
        found = !BN_is_zero(r.get());
    }
    if (!found) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_TOO_MANY_RETRIES);
        return 0;
    }
    if (kvrl_ec_group_inverse_mod_order(group, k.get(), k.get(), ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    BN_clear_free(*kinvp);
    BN_clear_free(*rp);
    *kinvp = k.release();
    *rp = r.release();
    return 1;
}

// s = k^-1 (m + r d) mod n for m < n, through Montgomery products of
// numbers of n's word count: (r R x d) / R = r d, plus m, then
// ((r d + m) R x k^-1) / R.  CT: only the sizes leak.
[[nodiscard]] bool compute_s(BIGNUM *s, const BIGNUM *r, const BIGNUM *d, const BIGNUM *m, const BIGNUM *kinv,
                             const BIGNUM *order, BN_MONT_CTX *mont, BN_CTX *ctx) {
    const int n = order->top;
    const bn::Frame frame(ctx);
    BIGNUM *fr = BN_CTX_get(ctx), *fd = BN_CTX_get(ctx), *fk = BN_CTX_get(ctx), *fm = BN_CTX_get(ctx);
    if (fm == nullptr) {
        return false;
    }
    const bn::ClearedAtExit clear(fd, fk);
    return ec::ct_words(fr, r, n) && ec::ct_words(fd, d, n) && ec::ct_words(fk, kinv, n) && ec::ct_words(fm, m, n) &&
           bn_to_mont_fixed_top(s, fr, mont, ctx) && bn_mul_mont_fixed_top(s, s, fd, mont, ctx) &&
           bn_mod_add_fixed_top(s, s, fm, order) && bn_to_mont_fixed_top(s, s, mont, ctx) &&
           bn_mul_mont_fixed_top(s, s, fk, mont, ctx);
}

}  // namespace
}  // namespace kvrl::ecdsa

namespace kvrl::ec {

bool ct_words(BIGNUM *dst, const BIGNUM *src, int n) {
    if (bn_wexpand(dst, n) == nullptr) {
        return false;
    }
    const int top = src->top;
    const BN_ULONG *d = bn_get_words(src);
    const int dmax = bn_get_dmax(src);
    for (int i = 0; i < n; ++i) {
        const auto inside = ct::Mask<BN_ULONG>::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(top));
        dst->d[i] = i < dmax ? inside.if_set(d[i]) : 0;
    }
    dst->top = n;
    dst->neg = 0;
    BN_set_flags(dst, BN_FLG_CONSTTIME);
    return true;
}

void declassify_point(const EC_POINT *point) { declassify_blinded(point); }

bool secret_multiple_x(const EC_GROUP *group, const BIGNUM *k, BIGNUM *x, BN_CTX *ctx, int lib, int reason,
                       const char *func) {
    const PointHolder point(EC_POINT_new(group), true);
    if (point.get() == nullptr) {
        kvrl_err_raise(lib, ERR_R_EC_LIB, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    if (EC_POINT_mul(group, point.get(), k, nullptr, nullptr, ctx) == 0) {
        kvrl_err_raise(lib, reason, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    declassify_blinded(point.get());
    if (EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx) == 0) {
        kvrl_err_raise(lib, reason, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    return true;
}

}  // namespace kvrl::ec

extern "C" {

int kvrl_ecdsa_random_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp) {
    return kvrl::ecdsa::ecdsa_sign_setup(key, ctx, kinvp, rp, nullptr, 0, KVRL_ECDSA_NONCE_HEDGED, nullptr, nullptr,
                                         nullptr);
}

ECDSA_SIG_VALUE *kvrl_ecdsa_simple_sign_sig(const unsigned char *dgst, int dlen, const BIGNUM *in_kinv,
                                            const BIGNUM *in_r, EC_KEY *key) {
    using namespace kvrl;
    using namespace kvrl::ecdsa;
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    if (d == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return nullptr;
    }
    if (EC_KEY_signing_allowed(key) == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_SIGNING);
        return nullptr;
    }
    Owned<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_release> sig(ECDSA_SIG_VALUE_create());
    if (!sig) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ECDSA_LIB);
        return nullptr;
    }
    sig->r = BN_new();
    sig->s = BN_new();
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(kvrl_ec_key_libctx(key)));
    kvrl::own::SecretBn m(BN_new());
    if (sig->r == nullptr || sig->s == nullptr || !ctx || !m) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return nullptr;
    }
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    auto *mont = const_cast<BN_MONT_CTX *>(EC_GROUP_get_order_mont_ctx(group));
    if (order == nullptr || mont == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    // m is public: reduced once here, so that every sum below stays
    // under n.
    size_t len = dlen > 0 ? static_cast<size_t>(dlen) : 0;
    if (!digest_to_integer(m.get(), dgst, len, order) || BN_nnmod(m.get(), m.get(), order, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return nullptr;
    }
    const bool given = in_kinv != nullptr && in_r != nullptr;
    BIGNUM *own_kinv = nullptr;
    for (int attempt = 0;; ++attempt) {
        const BIGNUM *kinv = in_kinv;
        if (given) {
            if (BN_copy(sig->r, in_r) == nullptr) {
                KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
                BN_clear_free(own_kinv);
                return nullptr;
            }
        } else {
            if (ecdsa_sign_setup(key, ctx.get(), &own_kinv, &sig->r, dgst, len, KVRL_ECDSA_NONCE_HEDGED, nullptr,
                                 nullptr, nullptr) == 0) {
                KVRL_RAISE(ERR_LIB_EC, ERR_R_ECDSA_LIB);
                BN_clear_free(own_kinv);
                return nullptr;
            }
            kinv = own_kinv;
        }
        if (!compute_s(sig->s, sig->r, d, m.get(), kinv, order, mont, ctx.get())) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            BN_clear_free(own_kinv);
            return nullptr;
        }
        // s is published: it may be looked at from here on.
        ct::declassify_range(sig->s->d, sizeof(BN_ULONG) * static_cast<size_t>(sig->s->top));
        bn_correct_top(sig->s);
        if (!BN_is_zero(sig->s)) {
            break;
        }
        if (given) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_NEED_NEW_SETUP_VALUES);
            return nullptr;
        }
        if (attempt + 1 == kMaxSignAttempts) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_TOO_MANY_RETRIES);
            BN_clear_free(own_kinv);
            return nullptr;
        }
    }
    BN_clear_free(own_kinv);
    return sig.release();
}

int kvrl_ecdsa_simple_verify_sig(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key) {
    using namespace kvrl;
    using namespace kvrl::ecdsa;
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    const EC_POINT *q = key != nullptr ? EC_KEY_get0_public_point(key) : nullptr;
    if (group == nullptr || q == nullptr || sig == nullptr || sig->r == nullptr || sig->s == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return -1;
    }
    if (EC_KEY_signing_allowed(key) == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_SIGNING);
        return -1;
    }
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    if (!ctx) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return -1;
    }
    const bn::Frame frame(ctx.get());
    BIGNUM *u1 = BN_CTX_get(ctx.get()), *u2 = BN_CTX_get(ctx.get()), *m = BN_CTX_get(ctx.get());
    BIGNUM *x = BN_CTX_get(ctx.get());
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return -1;
    }
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    if (order == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return -1;
    }
    const BIGNUM *r = sig->r, *s = sig->s;
    if (BN_is_zero(r) || BN_is_negative(r) || BN_ucmp(r, order) >= 0 || BN_is_zero(s) || BN_is_negative(s) ||
        BN_ucmp(s, order) >= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BAD_SIGNATURE);
        return 0;
    }
    size_t len = dlen > 0 ? static_cast<size_t>(dlen) : 0;
    if (!digest_to_integer(m, dgst, len, order)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return -1;
    }
    // u2 = s^-1 first, then u1 = m s^-1 and u2 = r s^-1.
    if (kvrl_ec_group_inverse_mod_order(group, u2, s, ctx.get()) == 0 || BN_mod_mul(u1, m, u2, order, ctx.get()) == 0 ||
        BN_mod_mul(u2, r, u2, order, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return -1;
    }
    const ec::PointHolder point(EC_POINT_new(group));
    if (point.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return -1;
    }
    if (EC_POINT_mul(group, point.get(), u1, q, u2, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return -1;
    }
    // u1 G + u2 Q at infinity has no x: the signature does not verify.
    if (EC_POINT_is_at_infinity(group, point.get()) != 0) {
        return 0;
    }
    if (EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return -1;
    }
    if (BN_nnmod(m, x, order, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return -1;
    }
    return BN_ucmp(m, r) == 0 ? 1 : 0;
}

int kvrl_ecdsa_deterministic_sign(const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                                  EC_KEY *key, unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx,
                                  const char *propq) {
    if (sig == nullptr || siglen == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (digestname == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_DIGEST);
        return 0;
    }
    *siglen = 0;
    // The nonce sees the digest as signing does: its leftmost bits(n) bits.
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    size_t len = dlen > 0 ? static_cast<size_t>(dlen) : 0;
    if (order != nullptr) {
        const auto bytes = static_cast<size_t>(BN_num_bits(order) + 7) / 8;
        len = len > bytes ? bytes : len;
    }
    BIGNUM *kinv = nullptr, *r = nullptr;
    int ok = 0;
    if (kvrl::ecdsa::ecdsa_sign_setup(key, nullptr, &kinv, &r, dgst, len, nonce_type, digestname, libctx, propq) != 0) {
        kvrl::Owned<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_release> value(ECDSA_do_sign_ex(dgst, dlen, kinv, r, key));
        unsigned char *p = sig;
        const int n = value ? i2d_ECDSA_SIG_VALUE(value.get(), &p) : -1;
        if (n > 0) {
            *siglen = static_cast<unsigned int>(n);
            ok = 1;
        }
    }
    BN_clear_free(kinv);
    BN_clear_free(r);
    return ok;
}

}  // extern "C"
