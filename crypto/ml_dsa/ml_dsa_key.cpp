// The ML-DSA parameter sets and the key object: creation with its digests,
// staging, duplication, comparison, the pairwise check, clearing and the
// accessors.
#include "ml_dsa_local.h"

#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_dsa {
namespace {

// FIPS 204 tables 1 and 2, ended by an empty record.
// clang-format off
constexpr Params kParamSets[] = {
    {"ML-DSA-44", KVRL_NID_ML_DSA_44, 39, 128, 1 << 17, (KVRL_ML_DSA_Q - 1) / 88, 4, 4, 2,  78, 80, 2, 2560, 1312, 2420},
    {"ML-DSA-65", KVRL_NID_ML_DSA_65, 49, 192, 1 << 19, (KVRL_ML_DSA_Q - 1) / 32, 6, 5, 4, 196, 55, 3, 4032, 1952, 3309},
    {"ML-DSA-87", KVRL_NID_ML_DSA_87, 60, 256, 1 << 19, (KVRL_ML_DSA_Q - 1) / 32, 8, 7, 2, 120, 75, 5, 4896, 2592, 4627},
    {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

constexpr bool sizes_agree(const Params &p) {
    // The lengths follow from the other fields: 320 and 416 are the bytes of a t1 and a t0
    // polynomial, 32 * eta_bits and 32 * z_bits those of a secret and a z polynomial. For
    // ML-DSA-65 the private key is 128 + 128 * 11 + 416 * 6 = 4032 and the signature 48 + 640 * 5
    // + 55 + 6 = 3309.
    const int32_t eta_bits = p.eta == 4 ? 4 : 3, z_bits = p.gamma1 == (1 << 19) ? 20 : 18;
    return p.beta == p.tau * p.eta && p.pk_len == 32 + 320 * p.k &&
           p.sk_len == 128 + 32 * eta_bits * (p.k + p.l) + 416 * p.k &&
           p.sig_len == p.bit_strength / 4 + 32 * z_bits * p.l + p.omega + p.k;
}
// A mistyped table entry that breaks these relations stops the build. The empty end record is left
// out.
static_assert(sizes_agree(kParamSets[0]) && sizes_agree(kParamSets[1]) && sizes_agree(kParamSets[2]));

// Size of the one block that holds s1 (l polynomials), s2 and t0 (k each). It must match what
// kvrl_ml_dsa_alloc_private_vectors allocates, because clearing wipes this many bytes.
size_t private_block_bytes(const Params &p) { return static_cast<size_t>(p.l + 2 * p.k) * sizeof(Poly); }

// Returns null when secure memory runs out. The caller owns the copy and has to release it with
// the same length n.
uint8_t *secure_copy(const uint8_t *src, size_t n) {
    auto *p = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(n, __FILE__, __LINE__));
    if (p != nullptr) {
        std::memcpy(p, src, n);
    }
    return p;
}

// dst must already have room for src.num_poly polynomials. Here both keys share a parameter set,
// so the sizes agree.
void copy_vector(Vec &dst, const Vec &src) { std::memcpy(dst.poly, src.poly, src.num_poly * sizeof(Poly)); }

// The copy's parts of the selection; false when memory runs out.
[[nodiscard]] bool copy_parts(ML_DSA_KEY &dup, const ML_DSA_KEY &src, int selection) {
    const Params &p = *src.params;
    // The public part is copied for a private selection too, since a private key without its
    // public encoding would count as merely staged. On failure dup stays partly filled, and the
    // caller releases it.
    if (src.pub_encoding != nullptr) {
        std::memcpy(dup.rho, src.rho, sizeof dup.rho);
        std::memcpy(dup.tr, src.tr, sizeof dup.tr);
        if (src.t1.poly != nullptr) {
            if (kvrl_ml_dsa_alloc_public_vector(&dup) == 0) {
                return false;
            }
            copy_vector(dup.t1, src.t1);
        }
        dup.pub_encoding = static_cast<uint8_t *>(
            KOVREL_mem_clone(src.pub_encoding, static_cast<size_t>(p.pk_len), __FILE__, __LINE__));
        if (dup.pub_encoding == nullptr) {
            return false;
        }
    }
    if ((selection & KVRL_ML_DSA_SELECT_PRIVATE) == 0) {
        return true;
    }
    if (src.priv_encoding != nullptr) {
        std::memcpy(dup.K, src.K, sizeof dup.K);
        // s1 speaks for s2 and t0 as well, as all three lie in one block.
        if (src.s1.poly != nullptr) {
            if (kvrl_ml_dsa_alloc_private_vectors(&dup) == 0) {
                return false;
            }
            copy_vector(dup.s1, src.s1);
            copy_vector(dup.s2, src.s2);
            copy_vector(dup.t0, src.t0);
        }
        dup.priv_encoding = secure_copy(src.priv_encoding, static_cast<size_t>(p.sk_len));
        if (dup.priv_encoding == nullptr) {
            return false;
        }
    }
    // The seed can recreate the whole private key, so it is copied only under the private
    // selection.
    if (src.seed != nullptr) {
        dup.seed = secure_copy(src.seed, KVRL_ML_DSA_SEED_BYTES);
        if (dup.seed == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace kvrl::ml_dsa

namespace dsa = kvrl::ml_dsa;

extern "C" {

const ML_DSA_PARAM_SET *kvrl_ml_dsa_param_set_by_nid(int nid) {
    // The walk ends at the record with a null name, so an unknown nid gives a null pointer. The
    // result points into the static table and is never freed.
    for (const dsa::Params *p = dsa::kParamSets; p->alg != nullptr; ++p) {
        if (p->nid == nid) {
            return p;
        }
    }
    return nullptr;
}

ML_DSA_KEY *kvrl_ml_dsa_key_create(KVRL_LIB_CTX *libctx, const char *propq, int nid) {
    const dsa::Params *p = kvrl_ml_dsa_param_set_by_nid(nid);
    if (p == nullptr) {
        return nullptr;
    }
    // Zeroed memory lets kvrl_ml_dsa_key_release run on a half-built key, as the pointers not yet
    // set are null.
    auto *key = static_cast<ML_DSA_KEY *>(KVRL_ZALLOC(sizeof(ML_DSA_KEY)));
    if (key == nullptr) {
        return nullptr;
    }
    key->prov_flags = KVRL_ML_DSA_FLAG_PREFER_SEED | KVRL_ML_DSA_FLAG_RETAIN_SEED;
    key->libctx = libctx;
    // params must be set before anything can fail, because releasing the key reads the block sizes
    // from it.
    key->params = p;
    if (kvrl_ml_dsa_key_fetch_digests(key, propq) == 0) {
        kvrl_ml_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

void kvrl_ml_dsa_key_release(ML_DSA_KEY *key) {
    if (key == nullptr) {
        return;
    }
    EVP_MD_free(key->shake128_md);
    EVP_MD_free(key->shake256_md);
    // Clearing needs the key's params and pointers, so it comes before the key itself is freed.
    kvrl_ml_dsa_key_clear_material(key);
    KVRL_FREE(key);
}

// Takes the key back to an empty state but keeps its digests, params, flags and library context,
// so it can be filled again. rho and tr hold public data and are left as they are.
void kvrl_ml_dsa_key_clear_material(ML_DSA_KEY *key) {
    const dsa::Params &p = *key->params;
    // s1.poly is the start of the shared block, so this one release also covers s2 and t0, which
    // must not be freed by themselves.
    CRYPTO_secure_mem_wipe_release(key->s1.poly, dsa::private_block_bytes(p), __FILE__, __LINE__);
    key->s1 = key->s2 = key->t0 = ML_DSA_POLY_VECTOR{nullptr, 0};
    KVRL_FREE(key->t1.poly);
    key->t1 = ML_DSA_POLY_VECTOR{nullptr, 0};
    KOVREL_mem_wipe(key->K, sizeof key->K);
    KVRL_FREE(key->pub_encoding);
    CRYPTO_secure_mem_wipe_release(key->priv_encoding, static_cast<size_t>(p.sk_len), __FILE__, __LINE__);
    CRYPTO_secure_mem_wipe_release(key->seed, KVRL_ML_DSA_SEED_BYTES, __FILE__, __LINE__);
    // With the pointers reset, a second clearing finds nothing left to free twice.
    key->pub_encoding = key->priv_encoding = key->seed = nullptr;
}

int kvrl_ml_dsa_key_fetch_digests(ML_DSA_KEY *key, const char *propq) {
    EVP_MD_free(key->shake128_md);
    EVP_MD_free(key->shake256_md);
    // If only one fetch succeeds, its digest stays in the key and is dropped when the key is
    // released or the digests are fetched again.
    key->shake128_md = EVP_MD_fetch(key->libctx, "SHAKE-128", propq);
    key->shake256_md = EVP_MD_fetch(key->libctx, "SHAKE-256", propq);
    return key->shake128_md != nullptr && key->shake256_md != nullptr ? 1 : 0;
}

int kvrl_ml_dsa_key_stage_material(ML_DSA_KEY *key, uint32_t flags_set, uint32_t flags_clr, const uint8_t *seed,
                                   size_t seed_len, const uint8_t *sk, size_t sk_len) {
    // Staging works only on a key without material. The lengths are checked just for the parts
    // that are given.
    if (key == nullptr || key->pub_encoding != nullptr || key->priv_encoding != nullptr || key->seed != nullptr ||
        (sk != nullptr && sk_len != static_cast<size_t>(key->params->sk_len)) ||
        (seed != nullptr && seed_len != KVRL_ML_DSA_SEED_BYTES)) {
        return 0;
    }
    // Both copies are made before the key is touched, so the call takes effect fully or not at
    // all.
    uint8_t *sk_copy = sk != nullptr ? dsa::secure_copy(sk, sk_len) : nullptr;
    uint8_t *seed_copy = seed != nullptr ? dsa::secure_copy(seed, seed_len) : nullptr;
    if ((sk != nullptr && sk_copy == nullptr) || (seed != nullptr && seed_copy == nullptr)) {
        CRYPTO_secure_mem_wipe_release(sk_copy, sk_len, __FILE__, __LINE__);
        CRYPTO_secure_mem_wipe_release(seed_copy, seed_len, __FILE__, __LINE__);
        return 0;
    }
    // A private encoding without a public one is the staged state, which kvrl_ml_dsa_generate_key
    // checks against the seed and kvrl_ml_dsa_sk_decode can read in place.
    key->priv_encoding = sk_copy;
    key->seed = seed_copy;
    // Clearing comes last, so a flag named in both masks ends up cleared.
    key->prov_flags = (key->prov_flags | flags_set) & ~flags_clr;
    return 1;
}

ML_DSA_KEY *kvrl_ml_dsa_key_duplicate(const ML_DSA_KEY *key, int selection) {
    // Staged material waits for generation or decoding and is not copied.
    if (key == nullptr || (key->pub_encoding == nullptr && (key->priv_encoding != nullptr || key->seed != nullptr))) {
        return nullptr;
    }
    auto *dup = static_cast<ML_DSA_KEY *>(KVRL_ZALLOC(sizeof(ML_DSA_KEY)));
    if (dup == nullptr) {
        return nullptr;
    }
    dup->libctx = key->libctx;
    dup->params = key->params;
    dup->prov_flags = key->prov_flags;
    // Without a key part in the selection the duplicate has just the context, params, flags and
    // digests.
    if ((selection & (KVRL_ML_DSA_SELECT_PRIVATE | KVRL_ML_DSA_SELECT_PUBLIC)) != 0 &&
        !dsa::copy_parts(*dup, *key, selection)) {
        kvrl_ml_dsa_key_release(dup);
        return nullptr;
    }
    // References are taken only after the last step that can fail. Until then the digest pointers
    // in dup are null, so releasing it above cannot drop a reference it never had.
    for (EVP_MD *md : {key->shake128_md, key->shake256_md}) {
        if (md != nullptr) {
            EVP_MD_up_ref(md);
        }
    }
    dup->shake128_md = key->shake128_md;
    dup->shake256_md = key->shake256_md;
    return dup;
}

int kvrl_ml_dsa_key_equal(const ML_DSA_KEY *key1, const ML_DSA_KEY *key2, int selection) {
    // Comparing pointers is enough, because params points to a record of the one static table.
    if (key1->params != key2->params) {
        return 0;
    }
    if ((selection & (KVRL_ML_DSA_SELECT_PRIVATE | KVRL_ML_DSA_SELECT_PUBLIC)) == 0) {
        return 1;
    }
    // When both keys have a public encoding, it alone decides, even if the private part is
    // selected too.
    if ((selection & KVRL_ML_DSA_SELECT_PUBLIC) != 0 && key1->pub_encoding != nullptr &&
        key2->pub_encoding != nullptr) {
        return std::memcmp(key1->pub_encoding, key2->pub_encoding, static_cast<size_t>(key1->params->pk_len)) == 0 ? 1
                                                                                                                   : 0;
    }
    if ((selection & KVRL_ML_DSA_SELECT_PRIVATE) != 0 && key1->priv_encoding != nullptr &&
        key2->priv_encoding != nullptr) {
        // Private encodings are compared in constant time, unlike the public ones above, where
        // memcmp may stop at the first difference.
        return CRYPTO_mem_differ(key1->priv_encoding, key2->priv_encoding, static_cast<size_t>(key1->params->sk_len)) ==
                       0
                   ? 1
                   : 0;
    }
    // With no selected part present in both keys, nothing shows them to be equal, so the answer is
    // 0.
    return 0;
}

int kvrl_ml_dsa_key_has(const ML_DSA_KEY *key, int selection) {
    // The public encoding is required even when only the private part is asked for, so a staged
    // private key does not count as present.
    if ((selection & (KVRL_ML_DSA_SELECT_PRIVATE | KVRL_ML_DSA_SELECT_PUBLIC)) == 0 || key->pub_encoding == nullptr) {
        return 0;
    }
    return (selection & KVRL_ML_DSA_SELECT_PRIVATE) == 0 || key->priv_encoding != nullptr ? 1 : 0;
}

int kvrl_ml_dsa_key_pairwise_check(const ML_DSA_KEY *key) {
    if (key->pub_encoding == nullptr || key->priv_encoding == nullptr) {
        return 0;
    }
    // One allocation takes the recomputed t1 in its first k polynomials and t0 in the next k. The
    // key is const and only compared against.
    const size_t k = static_cast<size_t>(key->params->k), bytes = 2 * k * sizeof(dsa::Poly);
    auto *scratch = static_cast<dsa::Poly *>(KVRL_MALLOC(bytes));
    if (scratch == nullptr) {
        return 0;
    }
    ML_DSA_POLY_VECTOR t1 = dsa::vec(scratch, k), t0 = dsa::vec(scratch + k, k);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    int ok =
        mctx != nullptr ? kvrl_ml_dsa_derive_public_vectors(key, mctx.get(), kvrl_ml_dsa_sampling_ops(), &t1, &t0) : 0;
    if (ok != 0 && t1.num_poly == key->t1.num_poly && t0.num_poly == key->t0.num_poly) {
        int differ = 0;
        for (size_t i = 0; i < k; ++i) {
            // t1 and t0 are both compared to the end, and the merged result is declassified only
            // once.
            differ |= CRYPTO_mem_differ(&t1.poly[i], &key->t1.poly[i], sizeof(dsa::Poly));
            differ |= CRYPTO_mem_differ(&t0.poly[i], &key->t0.poly[i], sizeof(dsa::Poly));
        }
        ok = kvrl::ct::declassify(differ) == 0 ? 1 : 0;
    } else {
        ok = 0;
    }
    // The scratch memory holds t0, which is private, so it is wiped before it is freed.
    KVRL_CLEAR_FREE(scratch, bytes);
    return ok;
}

int kvrl_ml_dsa_alloc_public_vector(ML_DSA_KEY *key) {
    // An existing vector is kept and counts as success, so callers that need a fresh one have to
    // test t1.poly first.
    if (key->t1.poly != nullptr) {
        return 1;
    }
    const auto k = static_cast<size_t>(key->params->k);
    key->t1.poly = static_cast<dsa::Poly *>(KVRL_MALLOC_ARRAY(k, sizeof(dsa::Poly)));
    // The count stays 0 when allocation fails, so loops over the vector do nothing. The
    // coefficients themselves are not set here.
    key->t1.num_poly = key->t1.poly != nullptr ? static_cast<uint32_t>(k) : 0;
    return key->t1.poly != nullptr ? 1 : 0;
}

int kvrl_ml_dsa_alloc_private_vectors(ML_DSA_KEY *key) {
    if (key->s1.poly != nullptr) {
        return 1;
    }
    const auto k = static_cast<size_t>(key->params->k), l = static_cast<size_t>(key->params->l);
    auto *block =
        static_cast<dsa::Poly *>(CRYPTO_secure_mem_alloc_array(l + 2 * k, sizeof(dsa::Poly), __FILE__, __LINE__));
    if (block == nullptr) {
        return 0;
    }
    // The block is split in the order s1, s2, t0. For ML-DSA-65, with l = 5 and k = 6, they start
    // at polynomials 0, 5 and 11 of 17.
    key->s1 = dsa::vec(block, l);
    key->s2 = dsa::vec(block + l, k);
    key->t0 = dsa::vec(block + l + k, k);
    return 1;
}

const ML_DSA_PARAM_SET *kvrl_ml_dsa_key_param_set(const ML_DSA_KEY *key) { return key->params; }
// The pointers returned by this and the two encoding accessors still belong to the key. They are
// null while that part is absent and invalid once the key is cleared or released.
const uint8_t *kvrl_ml_dsa_key_seed(const ML_DSA_KEY *key) { return key->seed; }
uint32_t kvrl_ml_dsa_key_prov_flags(const ML_DSA_KEY *key) { return key->prov_flags; }
const uint8_t *kvrl_ml_dsa_key_public_encoding(const ML_DSA_KEY *key) { return key->pub_encoding; }
const uint8_t *kvrl_ml_dsa_key_private_encoding(const ML_DSA_KEY *key) { return key->priv_encoding; }
int kvrl_ml_dsa_key_matches_nid(const ML_DSA_KEY *key, int nid) { return key->params->nid == nid ? 1 : 0; }
// The lengths come from the parameter set, so they are available before the key holds any
// material.
size_t kvrl_ml_dsa_key_public_length(const ML_DSA_KEY *key) { return static_cast<size_t>(key->params->pk_len); }
size_t kvrl_ml_dsa_key_private_length(const ML_DSA_KEY *key) { return static_cast<size_t>(key->params->sk_len); }
size_t kvrl_ml_dsa_key_signature_length(const ML_DSA_KEY *key) { return static_cast<size_t>(key->params->sig_len); }
int kvrl_ml_dsa_key_security_bits(const ML_DSA_KEY *key) { return key->params->bit_strength; }
int kvrl_ml_dsa_key_security_category(const ML_DSA_KEY *key) { return key->params->security_category; }
const char *kvrl_ml_dsa_key_alg_name(const ML_DSA_KEY *key) { return key->params->alg; }
// Unlike the accessors above, this one accepts a null key.
KVRL_LIB_CTX *kvrl_ml_dsa_key_libctx(const ML_DSA_KEY *key) { return key != nullptr ? key->libctx : nullptr; }

}  // extern "C"
