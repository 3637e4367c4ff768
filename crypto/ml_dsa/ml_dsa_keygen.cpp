// ML-DSA key generation (FIPS 204 algorithm 6, ML-DSA.KeyGen_internal)
// from the key's seed, and the check of a staged private key against it.
#include "ml_dsa_local.h"

#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

extern "C" {

int kvrl_ml_dsa_keygen_from_seed(ML_DSA_KEY *key) {
    if (key->seed == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    if (mctx == nullptr || key->t1.poly != nullptr || kvrl_ml_dsa_alloc_public_vector(key) == 0 ||
        key->s1.poly != nullptr || kvrl_ml_dsa_alloc_private_vectors(key) == 0) {
        return 0;
    }
    const ML_DSA_PARAM_SET &p = *key->params;
    // (rho, rho', K) = H(xi || k || l, 128).
    kvrl::Wiped<uint8_t[KVRL_ML_DSA_SEED_BYTES + 2]> in;
    std::memcpy(in.v, key->seed, KVRL_ML_DSA_SEED_BYTES);
    in.v[KVRL_ML_DSA_SEED_BYTES] = static_cast<uint8_t>(p.k);
    in.v[KVRL_ML_DSA_SEED_BYTES + 1] = static_cast<uint8_t>(p.l);
    kvrl::Wiped<uint8_t[128]> out;
    if (!kvrl::ml_dsa::shake(mctx.get(), key->shake256_md, in.v, sizeof in.v, out.v, sizeof out.v)) {
        return 0;
    }
    std::memcpy(key->rho, out.v, KVRL_ML_DSA_RHO_BYTES);
    kvrl::ct::declassify_range(key->rho, KVRL_ML_DSA_RHO_BYTES);  // part of the public key
    std::memcpy(key->K, out.v + 96, KVRL_ML_DSA_K_BYTES);
    const ML_DSA_SAMPLING_OPS *ops = kvrl_ml_dsa_sampling_ops();
    if (ops->secret_vectors(mctx.get(), key->shake256_md, p.eta, out.v + 32, &key->s1, &key->s2) == 0 ||
        kvrl_ml_dsa_derive_public_vectors(key, mctx.get(), ops, &key->t1, &key->t0) == 0 ||
        kvrl_ml_dsa_encode_public_key(key) == 0) {
        return 0;
    }
    // t1 and its encoding are the public key (tr then follows from them).
    kvrl::ct::declassify_range(key->t1.poly, key->t1.num_poly * sizeof(ML_DSA_POLYNOMIAL));
    kvrl::ct::declassify_range(key->pub_encoding, static_cast<size_t>(p.pk_len));
    if (!kvrl::ml_dsa::shake(mctx.get(), key->shake256_md, key->pub_encoding, static_cast<size_t>(p.pk_len), key->tr,
                             KVRL_ML_DSA_TR_BYTES)) {
        return 0;
    }
    return kvrl_ml_dsa_encode_private_key(key);
}

// A staged private key must be the one the seed gives; they are compared
// in constant time, as key equality compares private keys, so that a
// mismatch tells no more than that it is one.
// A key that already has a public part is refused as it is: taking its
// private encoding out as if it were staged would leave it unable to sign.
int kvrl_ml_dsa_generate_key(ML_DSA_KEY *key) {
    const ML_DSA_PARAM_SET &p = *key->params;
    if (key->pub_encoding != nullptr || key->t1.poly != nullptr) {
        return 0;
    }
    if (key->seed == nullptr) {
        auto *seed = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(KVRL_ML_DSA_SEED_BYTES, __FILE__, __LINE__));
        if (seed == nullptr) {
            return 0;
        }
        if (RAND_priv_bytes_ex(key->libctx, seed, KVRL_ML_DSA_SEED_BYTES, 0) <= 0) {
            CRYPTO_secure_mem_release(seed, __FILE__, __LINE__);
            return 0;
        }
        key->seed = seed;
    }
    uint8_t *staged = key->priv_encoding;
    key->priv_encoding = nullptr;
    int ok = kvrl_ml_dsa_keygen_from_seed(key);
    if (staged != nullptr) {
        const auto len = static_cast<size_t>(p.sk_len);
        if (ok != 0 && kvrl::ct::declassify(CRYPTO_mem_differ(key->priv_encoding, staged, len)) != 0) {
            kvrl_ml_dsa_key_clear_material(key);
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "explicit %s private key does not match seed", p.alg);
            ok = 0;
        }
        CRYPTO_secure_mem_wipe_release(staged, len, __FILE__, __LINE__);
    }
    return ok;
}

}  // extern "C"
