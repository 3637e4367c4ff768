// The ML-KEM variants and the key object: creation with its digests, the
// stored seed, duplication by selection, equality, wiping and release.
#include "ml_kem_local.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ml_kem::Info;

// FIPS 203 table 2, with the sizes the key object and the codecs derive.
// clang-format off
constexpr Info kVariants[] = {
    {"ML-KEM-512",  1632, 1088,  800,  3072,  768,  768,  640, KVRL_NID_ML_KEM_512,   512, 2, 10, 4, 128, 1},
    {"ML-KEM-768",  2400, 1600, 1184,  6144, 1088, 1152,  960, KVRL_NID_ML_KEM_768,   768, 3, 10, 4, 192, 3},
    {"ML-KEM-1024", 3168, 2112, 1568, 10240, 1568, 1536, 1408, KVRL_NID_ML_KEM_1024, 1024, 4, 11, 5, 256, 5},
};
// clang-format on

constexpr bool sizes_agree(const Info &v) {
    // Worked for k = 3: the private encoding is s (1152), the public key (1184), its hash (32) and
    // z (32), 2400 in all. The public block holds k + k * k = 12 polynomials of 512 bytes, 6144;
    // the ciphertext is 32 * (10 * 3 + 4) = 1088.
    const int32_t k = v.rank;
    return v.prvkey_bytes == 768 * k + 96 && v.pubkey_bytes == 384 * k + 32 && v.vector_bytes == 384 * k &&
           v.prvalloc == 512 * k + 64 && v.puballoc == 512 * (k + k * k) && v.u_vector_bytes == 32 * v.du * k &&
           v.ctext_bytes == 32 * (v.du * k + v.dv);
}
// These sizes drive allocations and offsets, so a wrong table entry stops the build. A new variant
// has to be added to this list as well.
static_assert(sizes_agree(kVariants[0]) && sizes_agree(kVariants[1]) && sizes_agree(kVariants[2]));

void free_digests(ML_KEM_KEY *key) {
    EVP_MD_free(key->shake128_md);
    EVP_MD_free(key->shake256_md);
    EVP_MD_free(key->sha3_256_md);
    EVP_MD_free(key->sha3_512_md);
    // Nulling the pointers lets the digests be fetched again without releasing the old ones twice.
    key->shake128_md = key->shake256_md = key->sha3_256_md = key->sha3_512_md = nullptr;
}

}  // namespace

extern "C" {

// The result points into the static table: it is shared by all keys of that type and must not be
// freed. An unknown type gives null.
const ML_KEM_VARIANT_INFO *kvrl_ml_kem_variant_info(int evp_type) {
    for (const Info &v : kVariants) {
        if (v.evp_type == evp_type) {
            return &v;
        }
    }
    return nullptr;
}

ML_KEM_KEY *kvrl_ml_kem_key_new(KVRL_LIB_CTX *libctx, const char *properties, int evp_type) {
    const Info *v = kvrl_ml_kem_variant_info(evp_type);
    if (v == nullptr) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, "kvrl_ml_kem_key_new",
                       "unsupported ML-KEM key type: %d", evp_type);
        return nullptr;
    }
    // Zeroed memory means no material and no digests, the state that the release on the error path
    // depends on.
    auto *key = static_cast<ML_KEM_KEY *>(KVRL_ZALLOC(sizeof(ML_KEM_KEY)));
    if (key == nullptr) {
        return nullptr;
    }
    // vinfo and libctx go in before the fetch: the fetch reads libctx, and releasing a failed key
    // reads its sizes through vinfo.
    key->vinfo = v;
    key->libctx = libctx;
    key->prov_flags = KVRL_ML_KEM_FLAGS_DEFAULT;
    if (kvrl_ml_kem_key_fetch_digests(key, properties) == 0) {
        kvrl_ml_kem_key_release(key);
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, "missing SHA3 digest algorithms while creating %s key",
                        v->name);
        return nullptr;
    }
    return key;
}

int kvrl_ml_kem_key_fetch_digests(ML_KEM_KEY *key, const char *properties) {
    if (key->shake128_md != nullptr) {
        free_digests(key);
    }
    key->shake128_md = EVP_MD_fetch(key->libctx, "SHAKE128", properties);
    key->shake256_md = EVP_MD_fetch(key->libctx, "SHAKE256", properties);
    key->sha3_256_md = EVP_MD_fetch(key->libctx, "SHA3-256", properties);
    key->sha3_512_md = EVP_MD_fetch(key->libctx, "SHA3-512", properties);
    // A partial set counts as failure. The digests that were found stay on the key until it is
    // released.
    return key->shake128_md != nullptr && key->shake256_md != nullptr && key->sha3_256_md != nullptr &&
                   key->sha3_512_md != nullptr
               ? 1
               : 0;
}

ML_KEM_KEY *kvrl_ml_kem_key_duplicate(const ML_KEM_KEY *key, int selection) {
    // A pending encoding or a seed not yet used cannot be copied.
    if (key == nullptr || key->encoded_dk != nullptr || (key->d != nullptr && key->s == nullptr)) {
        return nullptr;
    }
    auto *dup = static_cast<ML_KEM_KEY *>(KVRL_MALLOC(sizeof(ML_KEM_KEY)));
    if (dup == nullptr) {
        return nullptr;
    }
    // Brings over the contents of rho_buf and pkhash_buf, but also pointers to the original's
    // blocks. Those are nulled before anything can release the copy, or it would free memory the
    // original still owns.
    std::memcpy(dup, key, sizeof *dup);
    // Every key-material pointer starts null; the storage of rho and the
    // hash is the copy's own once a public part is attached.
    kvrl::ml_kem::attach_blocks(*dup, nullptr, nullptr);
    dup->rho = nullptr;
    dup->pkhash = nullptr;
    dup->seedbuf = nullptr;
    dup->encoded_dk = nullptr;
    for (EVP_MD *md : {dup->shake128_md, dup->shake256_md, dup->sha3_256_md, dup->sha3_512_md}) {
        if (md != nullptr) {
            // Both keys now point to the same digests, and each drops one reference when it is
            // released.
            EVP_MD_up_ref(md);
        }
    }
    if (key->t == nullptr) {
        return dup;
    }
    // A private copy brings the public part along, even if the public bit is not set. Asking a
    // public-only key for the private part alone gives a copy with digests and no material.
    const bool priv = key->s != nullptr && (selection & KVRL_ML_KEM_SELECT_PRIVATE) != 0;
    if (!priv && (selection & KVRL_ML_KEM_SELECT_PUBLIC) == 0) {
        return dup;
    }
    const Info &v = *key->vinfo;
    auto *pub = static_cast<uint8_t *>(KVRL_MALLOC(static_cast<size_t>(v.puballoc)));
    auto *prv =
        priv ? static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(static_cast<size_t>(v.prvalloc), __FILE__, __LINE__))
             : nullptr;
    if (pub == nullptr || (priv && prv == nullptr)) {
        // The blocks are not attached to dup yet, so they are released by hand; releasing dup then
        // returns its digest references.
        KVRL_FREE(pub);
        CRYPTO_secure_mem_release(prv, __FILE__, __LINE__);
        kvrl_ml_kem_key_release(dup);
        return nullptr;
    }
    std::memcpy(pub, key->t, static_cast<size_t>(v.puballoc));
    if (priv) {
        // Copies s, z and the slot for d in one go.
        std::memcpy(prv, key->s, static_cast<size_t>(v.prvalloc));
    }
    kvrl::ml_kem::attach_blocks(*dup, pub, prv);
    if (priv && key->d != nullptr) {
        // Set only when the original knows its seed, and computed from the copy's own block.
        dup->d = dup->z + KVRL_ML_KEM_RANDOM_BYTES;
    }
    return dup;
}

// Compares public keys through their hash, which covers t and rho. A private key thus equals its
// public-only counterpart, two keys without material are equal, and a key with material never
// equals one without. Neither argument may be null.
int kvrl_ml_kem_key_equal(const ML_KEM_KEY *key1, const ML_KEM_KEY *key2) {
    if (key1->t != nullptr && key2->t != nullptr) {
        return std::memcmp(key1->pkhash, key2->pkhash, KVRL_ML_KEM_PKHASH_BYTES) == 0 ? 1 : 0;
    }
    return key1->t == nullptr && key2->t == nullptr ? 1 : 0;
}

// Keeps the digests, vinfo and libctx, so the key can be filled again. The sizes come from vinfo,
// which must be set. z and d are not released themselves because they point into seedbuf or the
// private block; attach_blocks then nulls them together with t, m and s.
void kvrl_ml_kem_key_wipe_material(ML_KEM_KEY *key) {
    CRYPTO_secure_mem_wipe_release(key->seedbuf, KVRL_ML_KEM_SEED_BYTES, __FILE__, __LINE__);
    CRYPTO_secure_mem_wipe_release(key->encoded_dk, static_cast<size_t>(key->vinfo->prvkey_bytes), __FILE__, __LINE__);
    CRYPTO_secure_mem_wipe_release(key->s, static_cast<size_t>(key->vinfo->prvalloc), __FILE__, __LINE__);
    KVRL_FREE(key->t);
    kvrl::ml_kem::attach_blocks(*key, nullptr, nullptr);
    key->seedbuf = nullptr;
    key->encoded_dk = nullptr;
}

void kvrl_ml_kem_key_release(ML_KEM_KEY *key) {
    if (key == nullptr) {
        return;
    }
    // Both helpers read the key, so the object itself goes last.
    free_digests(key);
    kvrl_ml_kem_key_wipe_material(key);
    KVRL_FREE(key);
}

// Takes a key with neither material nor a seed, and returns that same key, not a new one.
// Generation later consumes the seed.
ML_KEM_KEY *kvrl_ml_kem_store_seed(const uint8_t *seed, size_t seedlen, ML_KEM_KEY *key) {
    if (key == nullptr || key->t != nullptr || key->d != nullptr || seedlen != KVRL_ML_KEM_SEED_BYTES) {
        return nullptr;
    }
    if (key->seedbuf == nullptr) {
        key->seedbuf = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(KVRL_ML_KEM_SEED_BYTES, __FILE__, __LINE__));
        if (key->seedbuf == nullptr) {
            return nullptr;
        }
    }
    // The buffer holds z, then d; the seed is d, then z.
    key->z = key->seedbuf;
    key->d = key->seedbuf + KVRL_ML_KEM_RANDOM_BYTES;
    std::memcpy(key->d, seed, KVRL_ML_KEM_RANDOM_BYTES);
    std::memcpy(key->z, seed + KVRL_ML_KEM_RANDOM_BYTES, KVRL_ML_KEM_RANDOM_BYTES);
    return key;
}

// Works before generation, from seedbuf, and after it, from the private block. A key read from its
// private encoding has no d, so it gets 0.
int kvrl_ml_kem_write_seed(uint8_t *out, size_t outlen, const ML_KEM_KEY *key) {
    if (key == nullptr || key->d == nullptr || outlen != KVRL_ML_KEM_SEED_BYTES) {
        return 0;
    }
    std::memcpy(out, key->d, KVRL_ML_KEM_RANDOM_BYTES);
    std::memcpy(out + KVRL_ML_KEM_RANDOM_BYTES, key->z, KVRL_ML_KEM_RANDOM_BYTES);
    return 1;
}

}  // extern "C"
