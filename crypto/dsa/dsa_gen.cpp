// DSA domain parameters and key pairs (FIPS 186-4 appendix A and B.1.2,
// FIPS 186-2 for the older call form's small sizes).
#include "internal/dsa.h"

#include <kovrel/bn.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

// Any type other than FIPS186_2 uses the 186-4 generator. The generator's status is returned
// unchanged, and the change count moves only when it is positive, that is, when new parameters are
// in place.
int kvrl_dsa_generate_domain_params(DSA *dsa, int type, int pbits, int qbits, BN_GENCB *cb) {
    int res = 0;
    const auto L = static_cast<size_t>(pbits), N = static_cast<size_t>(qbits);
    const int status = type == KVRL_DSA_PARAMGEN_FIPS186_2
                           ? kvrl_ffc_fips186_2_make(dsa->libctx, &dsa->params, FFC_KIND_DSA, L, N, &res, cb)
                           : kvrl_ffc_fips186_4_make(dsa->libctx, &dsa->params, FFC_KIND_DSA, L, N, &res, cb);
    if (status > 0) {
        dsa->dirty_cnt++;
    }
    return status;
}

int DSA_make_parameters(DSA *dsa, int bits, const unsigned char *seed, int seed_len, int *counter_ret,
                        unsigned long *h_ret, BN_GENCB *cb) {
    // A method with its own generator takes over completely: neither the seed handling nor the
    // change count below is reached.
    if (dsa->meth->dsa_paramgen != nullptr) {
        return kvrl::call_app(dsa->meth->dsa_paramgen, dsa, bits, seed, seed_len, counter_ret, h_ret, cb);
    }
    // The seed is stored in the parameters before generation, which receives it only through them.
    // A negative length is turned into 0 first, as the cast to size_t would make it huge.
    if (seed != nullptr &&
        !kvrl_ffc_params_store_validation(&dsa->params, seed, static_cast<size_t>(seed_len > 0 ? seed_len : 0), -1)) {
        return 0;
    }
    int res = 0;
    const auto L = static_cast<size_t>(bits);
    // With 1024 bits, a 20-byte seed selects the older generator with a 160-bit q, while a 32-byte
    // seed selects 186-4. From 2048 bits on it is 186-4 whatever the seed.
    const int status = bits >= 2048 || seed_len > 20
                           ? kvrl_ffc_fips186_4_make(dsa->libctx, &dsa->params, FFC_KIND_DSA, L, 0, &res, cb)
                           : kvrl_ffc_fips186_2_make(dsa->libctx, &dsa->params, FFC_KIND_DSA, L, 160, &res, cb);
    if (status <= 0) {
        return 0;
    }
    dsa->dirty_cnt++;
    if (counter_ret != nullptr) {
        *counter_ret = dsa->params.pcounter;
    }
    if (h_ret != nullptr) {
        *h_ret = static_cast<unsigned long>(dsa->params.h);
    }
    return 1;
}

// x borrows the words of priv and adds the constant-time flag, so the caller's const number is not
// changed and x must not be freed. With p = 23, g = 4 and priv = 3, pub becomes 64 mod 23 = 18.
int kvrl_dsa_compute_public_value(BN_CTX *ctx, const DSA *dsa, const BIGNUM *priv, BIGNUM *pub) {
    BIGNUM x;
    BN_with_flags(&x, priv, BN_FLG_CONSTTIME);
    return BN_mod_exp(pub, dsa->params.g, &x, dsa->params.p, ctx);
}

int DSA_make_key_pair(DSA *dsa) {
    if (dsa->meth->dsa_keygen != nullptr) {
        return kvrl::call_app(dsa->meth->dsa_keygen, dsa);
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(dsa->libctx));
    // These own only numbers allocated in this call. Numbers the key already has are written in
    // place and are not freed on failure.
    kvrl::Owned<BIGNUM, BN_clear_free> new_priv, new_pub;
    BIGNUM *priv = dsa->priv_key, *pub = dsa->pub_key;
    if (priv == nullptr) {
        new_priv.reset(BN_secure_new());
        priv = new_priv.get();
    }
    if (pub == nullptr) {
        new_pub.reset(BN_new());
        pub = new_pub.get();
    }
    // FIPS 186-4 B.1.2: x uniform in [1, q - 1].
    if (ctx == nullptr || priv == nullptr || pub == nullptr ||
        !kvrl_ffc_params_simple_validate(dsa->libctx, &dsa->params, FFC_KIND_DSA, nullptr) ||
        !kvrl_ffc_draw_private_value(ctx.get(), &dsa->params, BN_num_bits(dsa->params.q), KVRL_DSA_DEFAULT_STRENGTH,
                                     priv) ||
        !kvrl_dsa_compute_public_value(ctx.get(), dsa, priv, pub)) {
        return 0;
    }
    kvrl::ffc::declassify(pub);  // the public value is published
    dsa->priv_key = priv;
    dsa->pub_key = pub;
    // The key now holds these pointers, so the owners must give them up or they would free them on
    // return. For a reused number the owner is empty and this does nothing.
    new_priv.release();
    new_pub.release();
    dsa->dirty_cnt++;
    return 1;
}
