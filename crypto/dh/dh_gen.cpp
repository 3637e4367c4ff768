// DH domain parameters: FIPS 186 style (p, q, g) through the finite-field
// code, or a safe prime with a small generator; and the ffdhe group of a
// prime size.
#include "internal/dh.h"

#include <kovrel/bn.h>
#include <kovrel/objects.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

int kvrl_dh_generate_domain_params(DH *dh, int type, int pbits, int qbits, BN_GENCB *cb) {
    int res = 0;
    const auto L = static_cast<size_t>(pbits), N = static_cast<size_t>(qbits);
    const int status = type == KVRL_DH_PARAMGEN_FIPS186_2
                           ? kvrl_ffc_fips186_2_make(dh->libctx, &dh->params, FFC_KIND_DH, L, N, &res, cb)
                           : kvrl_ffc_fips186_4_make(dh->libctx, &dh->params, FFC_KIND_DH, L, N, &res, cb);
    if (status > 0) {
        dh->dirty_cnt++;
    }
    return status;
}

namespace {

// p = rem (mod add) for a generator g of the group of squares: 23 mod 24
// for 2, 59 mod 60 for 5, 11 mod 12 for any other.
[[nodiscard]] bool residue_for(int generator, BIGNUM *add, BIGNUM *rem) noexcept {
    switch (generator) {
    case 2:
        return BN_set_word(add, 24) && BN_set_word(rem, 23);
    case 5:
        return BN_set_word(add, 60) && BN_set_word(rem, 59);
    default:
        return BN_set_word(add, 12) && BN_set_word(rem, 11);
    }
}

[[nodiscard]] bool make_safe_prime(DH *dh, int prime_len, int generator, BN_GENCB *cb) noexcept {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(dh->libctx));
    if (ctx == nullptr) {
        return false;
    }
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *add = BN_CTX_get(ctx.get()), *rem = BN_CTX_get(ctx.get());
    if (rem == nullptr) {
        return false;
    }
    FFC_PARAMS &fp = dh->params;
    if ((fp.p == nullptr || BN_get_flags(fp.p, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) == BN_FLG_STATIC_DATA) &&
        (fp.p = BN_new()) == nullptr) {
        return false;
    }
    if ((fp.g == nullptr || BN_get_flags(fp.g, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) == BN_FLG_STATIC_DATA) &&
        (fp.g = BN_new()) == nullptr) {
        return false;
    }
    if (generator <= 1) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BAD_GENERATOR);
        return false;
    }
    if (!residue_for(generator, add, rem) || !BN_generate_prime_ex2(fp.p, prime_len, 1, add, rem, cb, ctx.get()) ||
        !BN_GENCB_call(cb, 3, 0) || !BN_set_word(fp.g, static_cast<BN_ULONG>(generator))) {
        return false;
    }
    // A named group's q and identity would now be wrong.
    if (fp.q != nullptr && BN_get_flags(fp.q, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) != BN_FLG_STATIC_DATA) {
        BN_free(fp.q);
    }
    fp.q = nullptr;
    fp.nid = 0;
    // Twice the strength, rounded up to a multiple of 25.
    dh->length = (2 * kvrl_modulus_security_bits(prime_len) + 24) / 25 * 25;
    dh->dirty_cnt++;
    return true;
}

}  // namespace

int DH_make_parameters(DH *dh, int prime_len, int generator, BN_GENCB *cb) {
    if (dh->meth->generate_params != nullptr) {
        return kvrl::call_app(dh->meth->generate_params, dh, prime_len, generator, cb);
    }
    if (prime_len > KVRL_DH_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
        return 0;
    }
    if (prime_len < KVRL_DH_MIN_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
        return 0;
    }
    if (!make_safe_prime(dh, prime_len, generator, cb)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_BN_LIB);
        return 0;
    }
    return 1;
}

int kvrl_dh_named_group_for_size(int pbits) {
    switch (pbits) {
    case 2048:
        return NID_ffdhe2048;
    case 3072:
        return NID_ffdhe3072;
    case 4096:
        return NID_ffdhe4096;
    case 6144:
        return NID_ffdhe6144;
    case 8192:
        return NID_ffdhe8192;
    default:
        return 0;
    }
}
