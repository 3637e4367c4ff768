// DH key generation and the shared secret (SP 800-56A sections 5.6.1.1
// and 5.7.1.1), the front ends that strip or pad the secret, and the
// public value's octet form.
#include "internal/dh.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// The size limits both operations share.  0 when p is too small, -1 when
// p or q is too large, 1 when they fit.
int check_sizes(const DH *dh) noexcept {
    const int pbits = BN_num_bits(dh->params.p);
    if (pbits > KVRL_DH_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
        return -1;
    }
    if (dh->params.q != nullptr && BN_num_bits(dh->params.q) > KVRL_DH_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_Q_TOO_LARGE);
        return -1;
    }
    if (pbits < KVRL_DH_MIN_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
        return 0;
    }
    return 1;
}

// The key's cached Montgomery context of p, when its flags ask for one:
// false when it cannot be made.
[[nodiscard]] bool cached_mont(const DH *dh, BN_CTX *ctx, BN_MONT_CTX *&mont) noexcept {
    mont = nullptr;
    if ((dh->flags & KVRL_DH_FLAG_CACHE_MONT_P) == 0) {
        return true;
    }
    DH *mut = const_cast<DH *>(dh);
    mont = BN_MONT_CTX_set_locked(&mut->method_mont_p, mut->lock, dh->params.p, ctx);
    return mont != nullptr;
}

// The method's exponentiation r = a^e mod p.
[[nodiscard]] bool method_mod_exp(const DH *dh, BIGNUM *r, const BIGNUM *a, const BIGNUM *e, BN_CTX *ctx,
                                  BN_MONT_CTX *mont) noexcept {
    if (dh->meth->bn_mod_exp == nullptr) {
        return BN_mod_exp_mont(r, a, e, dh->params.p, ctx, mont) != 0;
    }
    return kvrl::call_app(dh->meth->bn_mod_exp, dh, r, a, e, dh->params.p, ctx, mont) != 0;
}

// SP 800-56A 5.6.1.1.4 for a key of a named group or with q, else a
// random value of length bits (or bits(p) - 2) with its top bit set.
[[nodiscard]] bool draw_private_value(DH *dh, BN_CTX *ctx, BIGNUM *priv) noexcept {
    const int pbits = BN_num_bits(dh->params.p);
    if (dh->params.nid != 0) {
        if (dh->params.q == nullptr || dh->length > BN_num_bits(dh->params.q)) {
            return false;
        }
        return kvrl_ffc_draw_private_value(ctx, &dh->params, dh->length, kvrl_modulus_security_bits(pbits), priv) != 0;
    }
    if (dh->params.q == nullptr) {
        if (dh->length >= pbits) {
            return false;
        }
        const int l = dh->length != 0 && dh->length < pbits - 2 ? dh->length : pbits - 2;
        if (!BN_priv_rand_ex(priv, l, 0, 0, 0, ctx)) {
            return false;
        }
        // With g = 2 and p = 3 mod 8, 2 is a quadratic non-residue: an
        // even exponent keeps the public value in the subgroup of squares.
        if (BN_is_word(dh->params.g, 2) && !BN_is_bit_set(dh->params.p, 2) && !BN_clear_bit(priv, 0)) {
            return false;
        }
        BN_set_flags(priv, BN_FLG_CONSTTIME);
        return true;
    }
    if (!kvrl_ffc_params_simple_validate(dh->libctx, &dh->params, FFC_KIND_DH, nullptr)) {
        return false;
    }
    return kvrl_ffc_draw_private_value(ctx, &dh->params, BN_num_bits(dh->params.q), KVRL_DH_DEFAULT_STRENGTH, priv) !=
           0;
}

}  // namespace

int kvrl_dh_compute_public_value(BN_CTX *ctx, const DH *dh, const BIGNUM *priv, BIGNUM *pub) {
    BN_MONT_CTX *mont = nullptr;
    if (!cached_mont(dh, ctx, mont)) {
        return 0;
    }
    BIGNUM x;
    BN_with_flags(&x, priv, BN_FLG_CONSTTIME);
    return method_mod_exp(dh, pub, dh->params.g, &x, ctx, mont) ? 1 : 0;
}

extern "C" int generate_key(DH *dh) {
    // Without p or g there is nothing to size or exponentiate: refused
    // before the size limits, which would read a null p.
    if (dh->params.p == nullptr || dh->params.g == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
        return 0;
    }
    if (check_sizes(dh) <= 0) {
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dh->libctx));
    kvrl::own::SecretBn new_priv, new_pub;
    BIGNUM *priv = dh->priv_key;
    BIGNUM *pub = dh->pub_key;
    bool ok = ctx != nullptr;
    if (ok && priv == nullptr) {
        new_priv.reset(BN_secure_new());
        priv = new_priv.get();
        ok = priv != nullptr && draw_private_value(dh, ctx.get(), priv);
    }
    if (ok && pub == nullptr) {
        new_pub.reset(BN_new());
        pub = new_pub.get();
        ok = pub != nullptr;
    }
    if (!ok || !kvrl_dh_compute_public_value(ctx.get(), dh, priv, pub)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_BN_LIB);
        return 0;
    }
    // The public value is published; its words are no secret from here on.
    kvrl::ffc::declassify(pub);
    dh->priv_key = priv;
    dh->pub_key = pub;
    new_priv.release();
    new_pub.release();
    dh->dirty_cnt++;
    return 1;
}

extern "C" int kvrl_dh_compute_key(unsigned char *key, const BIGNUM *pub_key, DH *dh) {
    // A key without p has no size to check: refused before the limits,
    // which would read a null p.
    if (dh->params.p == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
        return -1;
    }
    const int sizes = check_sizes(dh);
    if (sizes <= 0) {
        return sizes;
    }
    if (dh->priv_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_NO_PRIVATE_VALUE);
        return -1;
    }
    // The peer's value is taken as it is (its importers check its range);
    // the exponentiation reduces it mod p, and the test of z below refuses
    // the degenerate secrets that 0, 1, p - 1 and their multiples give.  A
    // peer key without a value (parameters only) is refused, not read.
    if (pub_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
        return -1;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dh->libctx));
    if (ctx == nullptr) {
        return -1;
    }
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *z = BN_CTX_get(ctx.get());
    BN_MONT_CTX *mont = nullptr;
    if (z == nullptr || !cached_mont(dh, ctx.get(), mont)) {
        return -1;
    }
    const kvrl::bn::ClearedAtExit clear(z);
    BIGNUM x;
    BN_with_flags(&x, dh->priv_key, BN_FLG_CONSTTIME);
    if (!method_mod_exp(dh, z, pub_key, &x, ctx.get(), mont)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_BN_LIB);
        return -1;
    }
    // z must not be 0, 1 or p - 1 (5.7.1.1 step 2); only the verdict leaks.
    const BIGNUM *p = dh->params.p;
    BN_ULONG high = 0, differs_pm1 = 0;
    for (int i = 0; i < p->top; ++i) {
        const BN_ULONG w = kvrl::ffc::ct_word(z, i);
        if (i > 0) {
            high |= w;
        }
        differs_pm1 |= w ^ (i == 0 ? p->d[0] - 1 : p->d[i]);  // p is odd: no borrow
    }
    using WordMask = kvrl::ct::Mask<BN_ULONG>;
    const BN_ULONG low = kvrl::ffc::ct_word(z, 0);
    const WordMask bad = (WordMask::is_zero(high) & WordMask::less(low, 2)) | WordMask::is_zero(differs_pm1);
    if (bad.as_bool()) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_SECRET);
        return -1;
    }
    const int size = BN_num_bytes(p);
    kvrl::ffc::ct_to_bytes(z, key, static_cast<size_t>(size));
    return size;
}

int DH_make_key_pair(DH *dh) {
    if (dh->meth->generate_key == nullptr) {
        return 0;
    }
    return kvrl::call_app(dh->meth->generate_key, dh);
}

namespace {

// The method's secret into key: its length (the size of p for the
// built-in one), or the method's answer when that is not positive.
int method_secret(unsigned char *key, const BIGNUM *pub_key, DH *dh) noexcept {
    if (dh->meth->compute_key == nullptr) {
        return -1;
    }
    return kvrl::call_app(dh->meth->compute_key, key, pub_key, dh);
}

}  // namespace

int DH_derive_shared_secret(unsigned char *key, const BIGNUM *pub_key, DH *dh) {
    const int ret = method_secret(key, pub_key, dh);
    if (ret <= 0) {
        return ret;
    }
    // The leading zeros, counted over every byte; the count becomes the
    // length the caller learns.
    using SizeMask = kvrl::ct::Mask<size_t>;
    size_t zeros = 0;
    SizeMask leading = ~SizeMask::from_bool(false);
    for (int i = 0; i < ret; ++i) {
        leading = leading & SizeMask::is_zero(key[i]);
        zeros += leading.if_set(1);
    }
    const size_t skip = kvrl::ct::declassify(zeros);
    const size_t len = static_cast<size_t>(ret) - skip;
    std::memmove(key, key + skip, len);
    std::memset(key + len, 0, skip);
    return static_cast<int>(len);
}

int DH_derive_shared_secret_padded(unsigned char *key, const BIGNUM *pub_key, DH *dh) {
    const int ret = method_secret(key, pub_key, dh);
    if (ret <= 0) {
        return ret;
    }
    const int size = DH_get_prime_bytes(dh);
    if (size <= 0) {
        return -1;
    }
    if (ret < size) {
        std::memmove(key + (size - ret), key, static_cast<size_t>(ret));
        std::memset(key, 0, static_cast<size_t>(size - ret));
    }
    return size;
}

// ---------------------------------------------------------------------------
// The public value's octets

int kvrl_dh_buf2key(DH *dh, const unsigned char *buf, size_t len) {
    if (len > 0x7FFFFFFF) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    kvrl::Owned<BIGNUM, BN_free> pub(BN_bin2bn(buf, static_cast<int>(len), nullptr));
    if (pub == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    const BIGNUM *p = dh->params.p;
    if (p == nullptr || BN_num_bits(p) == 0) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
        return 0;
    }
    int res = 0;
    if (!kvrl_dh_public_partial_check(dh, pub.get(), &res)) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
        return 0;
    }
    if (!DH_set0_key_pair(dh, pub.get(), nullptr)) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    pub.release();
    return 1;
}

size_t kvrl_dh_key2buf(const DH *dh, unsigned char **pbuf, size_t size, int alloc) {
    const BIGNUM *p = dh->params.p, *pub = dh->pub_key;
    if (p == nullptr || pub == nullptr || BN_is_zero(pub)) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
        return 0;
    }
    const size_t need = static_cast<size_t>(BN_num_bytes(p));
    if (pbuf == nullptr) {
        return need;
    }
    unsigned char *buf = nullptr;
    if (alloc) {
        if ((buf = static_cast<unsigned char *>(KVRL_MALLOC(need))) == nullptr) {
            return 0;
        }
    } else {
        buf = *pbuf;
        if (buf == nullptr) {
            return need;
        }
        if (size < need) {
            KVRL_RAISE(ERR_LIB_DH, DH_R_INVALID_SIZE);
            return 0;
        }
    }
    if (BN_bn2binpad(pub, buf, static_cast<int>(need)) < 0) {
        if (alloc) {
            KVRL_FREE(buf);
        }
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    *pbuf = buf;
    return need;
}
