// Validation of finite-field parameters (simple and full) and the rules
// for private and public values (SP 800-56A sections 5.6.1.1 and 5.6.2.3).
#include "internal/ffc.h"

#include <kovrel/bn.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// A parameter record that clears itself.
struct TempParams {
    FFC_PARAMS v;
    TempParams() noexcept { kvrl_ffc_params_setup(&v); }
    ~TempParams() { kvrl_ffc_params_clear(&v); }
    TempParams(const TempParams &) = delete;
    TempParams &operator=(const TempParams &) = delete;
};

}  // namespace

int kvrl_ffc_generator_check(BN_CTX *ctx, BN_MONT_CTX *mont, const BIGNUM *p, const BIGNUM *q, const BIGNUM *g,
                             BIGNUM *tmp, int *res) noexcept {
    // 1 < g < p, i.e. g >= 2 and g <= p - 1 ... and g^q = 1 (FIPS 186-4 A.2.2).
    if (BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, p) >= 0) {
        *res |= FFC_FAULT_BAD_GENERATOR;
        return 0;
    }
    if (!BN_mod_exp_mont(tmp, g, q, p, ctx, mont)) {
        return 0;
    }
    if (!BN_is_one(tmp)) {
        *res |= FFC_FAULT_BAD_GENERATOR;
        return 0;
    }
    return 1;
}

int kvrl_ffc_params_simple_validate(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res) noexcept {
    if (params == nullptr) {
        return 0;
    }
    int local = 0;
    res = res != nullptr ? res : &local;
    TempParams tmp;
    if (!kvrl_ffc_params_duplicate_into(&tmp.v, params)) {
        return 0;
    }
    tmp.v.flags = FFC_FLAG_VALIDATE_G;
    tmp.v.gindex = -1;
    int status;
    if ((params->flags & FFC_FLAG_VALIDATE_LEGACY) != 0) {
        status = kvrl_ffc_fips186_2_check(libctx, &tmp.v, type, res, nullptr);
    } else {
        status = kvrl_ffc_fips186_4_check(libctx, &tmp.v, type, res, nullptr);
    }
    if (status == FFC_STATUS_FAILED && (*res & FFC_FAULT_BAD_GENERATOR) != 0) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_NOT_SUITABLE_GENERATOR);
    }
    return status == FFC_STATUS_OK || status == FFC_STATUS_G_UNVERIFIED ? 1 : 0;
}

int kvrl_ffc_params_full_validate(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res) noexcept {
    if (params == nullptr) {
        return 0;
    }
    int local = 0;
    res = res != nullptr ? res : &local;
    if (params->seed != nullptr) {
        if ((params->flags & FFC_FLAG_VALIDATE_LEGACY) != 0) {
            return kvrl_ffc_fips186_2_check(libctx, params, type, res, nullptr);
        }
        return kvrl_ffc_fips186_4_check(libctx, params, type, res, nullptr);
    }
    if (!kvrl_ffc_params_simple_validate(libctx, params, type, res)) {
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(libctx));
    if (ctx == nullptr) {
        return 0;
    }
    if (BN_check_prime(params->q, ctx.get(), nullptr) != 1) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_Q_NOT_PRIME);
        return 0;
    }
    if (BN_check_prime(params->p, ctx.get(), nullptr) != 1) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_P_NOT_PRIME);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Values

int kvrl_ffc_draw_private_value(BN_CTX *ctx, const FFC_PARAMS *params, int N, int s, BIGNUM *priv) noexcept {
    if (s == 0 || params->q == nullptr) {
        return 0;
    }
    if (N == 0) {
        N = params->keylength != 0 ? params->keylength : 2 * s;
    }
    const int qbits = BN_num_bits(params->q);
    if (N < 2 * s || N > qbits) {
        return 0;
    }
    // M = min(2^N, q): q when q has N bits, else 2^N.  priv = 1 + U with U
    // drawn below 2^N as BN_priv_rand_range_ex draws below 2^N (N + 2 bits,
    // again while the top two are both set, the low N bits taken; at most
    // kRangeDraws draws), again until priv is below M (SP 800-56A
    // 5.6.1.1.4).  U is made from the bytes as a number of fixed width, so
    // that neither its value nor its length steers a branch; only each
    // draw's verdicts and, at the end, the word count are made public.
    constexpr int kRangeDraws = 100;
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *two_powN = BN_CTX_get(ctx);
    if (two_powN == nullptr || !BN_set_word(two_powN, 1) || !BN_lshift(two_powN, two_powN, N)) {
        return 0;
    }
    const BIGNUM *m = qbits == N ? params->q : two_powN;
    const int bits = N + 2;
    const int words = bits / BN_BITS2 + 1;
    const size_t len = static_cast<size_t>(words) * BN_BYTES;
    kvrl::bn::ClearedBlock<unsigned char> block(len);
    unsigned char *buf = block.get();
    if (buf == nullptr) {
        return 0;
    }
    // Bits N and N + 1 of the big-endian buffer.
    auto at = [&](int bit) -> unsigned char & { return buf[len - 1 - static_cast<size_t>(bit / 8)]; };
    const auto mask = [](int bit) { return static_cast<unsigned char>(1u << (bit % 8)); };
    const auto bit_of = [&](int bit) { return (static_cast<unsigned>(at(bit)) >> (bit % 8)) & 1u; };
    for (;;) {
        for (int draws = 1;; ++draws) {
            if (!kvrl::ffc::ct_draw_bits(ctx, buf, len, bits, static_cast<unsigned>(s))) {
                return 0;
            }
            const unsigned both = bit_of(N) & bit_of(N + 1);
            if (draws == kRangeDraws) {
                KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
                return 0;
            }
            if (kvrl::ct::declassify(both) == 0) {
                break;
            }
        }
        at(N) &= static_cast<unsigned char>(~mask(N));
        at(N + 1) &= static_cast<unsigned char>(~mask(N + 1));
        unsigned carry = 1;
        for (size_t i = len; i-- > 0;) {
            const unsigned t = buf[i] + carry;
            buf[i] = static_cast<unsigned char>(t);
            carry = t >> 8;
        }
        if (!kvrl::ffc::ct_from_bytes(buf, len, priv, words)) {
            return 0;
        }
        BN_set_flags(priv, BN_FLG_CONSTTIME);
        if (kvrl::ct::declassify(kvrl::ffc::ct_less(priv, m, words)) != 0) {
            bn_correct_top_consttime(priv);
            priv->top = kvrl::ct::declassify(priv->top);
            return 1;
        }
    }
}

int kvrl_ffc_public_value_range_check(const FFC_PARAMS *params, const BIGNUM *pub, int *res) noexcept {
    *res = 0;
    if (params == nullptr || pub == nullptr || params->p == nullptr) {
        *res = FFC_KEY_FAULT_MISSING_INPUT;
        return 1;
    }
    kvrl::Owned<BIGNUM, BN_free> pm1(BN_dup(params->p));
    if (pm1 == nullptr || !BN_sub_word(pm1.get(), 1)) {
        return 0;
    }
    if (BN_cmp(pub, BN_value_one()) <= 0) {
        *res |= FFC_KEY_FAULT_PUB_TOO_SMALL;
    }
    if (BN_cmp(pub, pm1.get()) >= 0) {
        *res |= FFC_KEY_FAULT_PUB_TOO_LARGE;
    }
    return 1;
}

int kvrl_ffc_public_value_check(const FFC_PARAMS *params, const BIGNUM *pub, int *res) noexcept {
    if (!kvrl_ffc_public_value_range_check(params, pub, res)) {
        return 0;
    }
    if (*res != 0 || params->q == nullptr) {
        return 1;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(nullptr));
    kvrl::Owned<BIGNUM, BN_free> t(BN_new());
    if (ctx == nullptr || t == nullptr || !BN_mod_exp(t.get(), pub, params->q, params->p, ctx.get())) {
        return 0;
    }
    if (!BN_is_one(t.get())) {
        *res |= FFC_KEY_FAULT_PUB_NOT_IN_GROUP;
    }
    return 1;
}

int kvrl_ffc_private_value_check(const BIGNUM *upper, const BIGNUM *priv, int *res) noexcept {
    *res = 0;
    if (upper == nullptr || priv == nullptr) {
        *res = FFC_KEY_FAULT_MISSING_INPUT;
        return 0;
    }
    // The value is secret; only the verdict of each bound leaks.
    if (kvrl::ct::declassify(BN_ucmp(priv, BN_value_one())) < 0 || BN_is_negative(priv)) {
        *res |= FFC_KEY_FAULT_PRIV_TOO_SMALL;
        return 0;
    }
    if (kvrl::ct::declassify(BN_ucmp(priv, upper)) >= 0) {
        *res |= FFC_KEY_FAULT_PRIV_TOO_LARGE;
        return 0;
    }
    return 1;
}
