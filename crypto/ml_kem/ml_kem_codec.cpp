// The ML-KEM key encodings (FIPS 203 section 7.1): writers, and readers
// with the modulus check of the encapsulation key and the hash check of the
// decapsulation key (FIPS 203 section 7.2 and 7.3).
#include "ml_kem_local.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_kem {

void attach_blocks(ML_KEM_KEY &key, uint8_t *pub, uint8_t *prv) noexcept {
    const size_t k = rank(key);
    key.rho = key.rho_buf;
    key.pkhash = key.pkhash_buf;
    key.t = reinterpret_cast<Poly *>(pub);
    key.m = pub != nullptr ? key.t + k : nullptr;
    key.s = reinterpret_cast<Poly *>(prv);
    key.z = prv != nullptr ? prv + k * sizeof(Poly) : nullptr;
    key.d = nullptr;
}

void encode_public_key(uint8_t *out, const ML_KEM_KEY &key) noexcept {
    const size_t k = rank(key);
    for (size_t i = 0; i < k; ++i) {
        encode12(out + i * kPolyBytes12, key.t[i]);
    }
    std::memcpy(out + k * kPolyBytes12, key.rho, KVRL_ML_KEM_RANDOM_BYTES);
}

namespace {

// The modulus check (FIPS 203 section 7.2): t decoded, every coefficient
// below q; then rho, the hash of the whole encoding and the matrix.  The
// key's blocks are attached.
[[nodiscard]] bool parse_pubkey(const uint8_t *in, EVP_MD_CTX *ctx, ML_KEM_KEY &key) noexcept {
    const Info &v = *key.vinfo;
    const size_t k = rank(key);
    for (size_t i = 0; i < k; ++i) {
        if (!decode12(key.t[i], in + i * kPolyBytes12).as_bool()) {
            kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY, __FILE__, __LINE__, "parse_pubkey",
                           "%s invalid public 't' vector", v.name);
            return false;
        }
    }
    std::memcpy(key.rho, in + k * kPolyBytes12, KVRL_ML_KEM_RANDOM_BYTES);
    if (EVP_DigestInit_ex(ctx, key.sha3_256_md, nullptr) != 1 ||
        digest_to_length(key.pkhash, KVRL_ML_KEM_PKHASH_BYTES, in, static_cast<size_t>(v.pubkey_bytes), ctx) != 1 ||
        sample_matrix(ctx, &key) != 1) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, "parse_pubkey",
                       "internal error while parsing %s public key", v.name);
        return false;
    }
    return true;
}

// s decoded, every coefficient below q (the verdict is all that leaks),
// then the embedded public key, whose hash must be the stored one (FIPS 203
// section 7.3), then z.
[[nodiscard]] bool parse_prvkey(const uint8_t *in, EVP_MD_CTX *ctx, ML_KEM_KEY &key) noexcept {
    const Info &v = *key.vinfo;
    const size_t k = rank(key);
    ct::Mask<uint32_t> ok = ct::Mask<uint32_t>::from_bool(true);
    for (size_t i = 0; i < k; ++i) {
        ok = ok & decode12(key.s[i], in + i * kPolyBytes12);
    }
    if (!ok.as_bool()) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY, __FILE__, __LINE__, "parse_prvkey",
                       "%s invalid private 's' vector", v.name);
        return false;
    }
    // The encapsulation key and its hash inside the private key are public
    // values (the key's owner publishes them); only s and z are secret.
    const uint8_t *pub = in + v.vector_bytes;
    ct::declassify_range(pub, v.pubkey_bytes + KVRL_ML_KEM_PKHASH_BYTES);
    if (!parse_pubkey(pub, ctx, key)) {
        return false;
    }
    const uint8_t *stored_hash = pub + v.pubkey_bytes;
    if (std::memcmp(key.pkhash, stored_hash, KVRL_ML_KEM_PKHASH_BYTES) != 0) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY, __FILE__, __LINE__, "parse_prvkey",
                       "%s public key hash mismatch", v.name);
        return false;
    }
    std::memcpy(key.z, stored_hash + KVRL_ML_KEM_PKHASH_BYTES, KVRL_ML_KEM_RANDOM_BYTES);
    return true;
}

// Readers take an empty key (or one whose stored seed is then dropped).
bool refuses(const ML_KEM_KEY *key, size_t len, int32_t want) {
    return key == nullptr || key->t != nullptr || key->encoded_dk != nullptr || len != static_cast<size_t>(want);
}

}  // namespace
}  // namespace kvrl::ml_kem

using kvrl::ml_kem::attach_blocks;
using kvrl::ml_kem::encode12;
using kvrl::ml_kem::encode_public_key;
using kvrl::ml_kem::Info;
using kvrl::ml_kem::kPolyBytes12;
using kvrl::ml_kem::parse_prvkey;
using kvrl::ml_kem::parse_pubkey;
using kvrl::ml_kem::rank;
using kvrl::ml_kem::refuses;

extern "C" {

int kvrl_ml_kem_write_public_key(uint8_t *out, size_t outlen, const ML_KEM_KEY *key) {
    if (key == nullptr || key->t == nullptr || outlen != static_cast<size_t>(key->vinfo->pubkey_bytes)) {
        return 0;
    }
    encode_public_key(out, *key);
    return 1;
}

int kvrl_ml_kem_write_private_key(uint8_t *out, size_t outlen, const ML_KEM_KEY *key) {
    if (key == nullptr || key->s == nullptr || outlen != static_cast<size_t>(key->vinfo->prvkey_bytes)) {
        return 0;
    }
    const Info &v = *key->vinfo;
    for (size_t i = 0; i < rank(*key); ++i) {
        encode12(out + i * kPolyBytes12, key->s[i]);
    }
    uint8_t *p = out + v.vector_bytes;
    encode_public_key(p, *key);
    p += v.pubkey_bytes;
    std::memcpy(p, key->pkhash, KVRL_ML_KEM_PKHASH_BYTES);
    std::memcpy(p + KVRL_ML_KEM_PKHASH_BYTES, key->z, KVRL_ML_KEM_RANDOM_BYTES);
    return 1;
}

int kvrl_ml_kem_read_public_key(const uint8_t *in, size_t len, ML_KEM_KEY *key) {
    if (refuses(key, len, key == nullptr ? 0 : key->vinfo->pubkey_bytes)) {
        return 0;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    auto *pub = static_cast<uint8_t *>(KVRL_MALLOC(static_cast<size_t>(key->vinfo->puballoc)));
    if (pub == nullptr) {
        kvrl_ml_kem_key_wipe_material(key);
        EVP_MD_CTX_free(ctx);
        return 0;
    }
    // A stored seed is dropped; its buffer stays until the key is wiped.
    std::memset(key->rho_buf, 0, sizeof key->rho_buf);
    std::memset(key->pkhash_buf, 0, sizeof key->pkhash_buf);
    attach_blocks(*key, pub, nullptr);
    const bool ok = parse_pubkey(in, ctx, *key);
    if (!ok) {
        kvrl_ml_kem_key_wipe_material(key);
    }
    EVP_MD_CTX_free(ctx);
    return ok ? 1 : 0;
}

int kvrl_ml_kem_read_private_key(const uint8_t *in, size_t len, ML_KEM_KEY *key) {
    if (refuses(key, len, key == nullptr ? 0 : key->vinfo->prvkey_bytes)) {
        return 0;
    }
    const Info &v = *key->vinfo;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    kvrl_ml_kem_key_wipe_material(key);
    auto *pub = static_cast<uint8_t *>(KVRL_MALLOC(static_cast<size_t>(v.puballoc)));
    auto *prv = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(static_cast<size_t>(v.prvalloc), __FILE__, __LINE__));
    if (pub == nullptr || prv == nullptr) {
        KVRL_FREE(pub);
        CRYPTO_secure_mem_release(prv, __FILE__, __LINE__);
        EVP_MD_CTX_free(ctx);
        return 0;
    }
    std::memset(key->rho_buf, 0, sizeof key->rho_buf);
    std::memset(key->pkhash_buf, 0, sizeof key->pkhash_buf);
    attach_blocks(*key, pub, prv);
    const bool ok = parse_prvkey(in, ctx, *key);
    if (!ok) {
        kvrl_ml_kem_key_wipe_material(key);
    }
    EVP_MD_CTX_free(ctx);
    return ok ? 1 : 0;
}

}  // extern "C"
