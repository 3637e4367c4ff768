// ML-KEM key generation, encapsulation and decapsulation (FIPS 203
// algorithms 16 to 18 over K-PKE, algorithms 13 to 15).
#include "ml_kem_local.h"

#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_kem {
namespace {

// Creates key pairs, encapsulates a shared secret to a public key and recovers it with the private
// key. Generation expands a stored or fresh seed through kpke_keygen into newly attached blocks,
// then hashes the public key into pkhash. Encapsulation feeds the message and pkhash to G, which
// gives the shared secret and the randomness for kpke_encrypt. Decapsulation decrypts, derives the
// same pair again and runs the same kpke_encrypt to test the ciphertext. Both sides therefore
// depend on pkhash matching t and rho, and on attach_blocks having run before any polynomial is
// touched.
constexpr size_t kSym = KVRL_ML_KEM_RANDOM_BYTES;

// G of FIPS 203: SHA3-512 of the input through the key's handle, 64 bytes
// (the first 32 and the last 32 are the two halves).  1/0.
[[nodiscard]] int hash_g(uint8_t out[64], const uint8_t *in, size_t inlen, EVP_MD_CTX *ctx,
                         const ML_KEM_KEY &key) noexcept {
    return EVP_DigestInit_ex(ctx, key.sha3_512_md, nullptr) == 1 && digest_to_length(out, 64, in, inlen, ctx) == 1 ? 1
                                                                                                                   : 0;
}

// A block from the secure allocator, wiped whole when the scope ends.
struct SecureBlock {
    // Null when the allocation failed, so callers test it before using the block.
    uint8_t *p;
    size_t n;
    explicit SecureBlock(size_t len) noexcept
        : p(static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(len, __FILE__, __LINE__))), n(len) {}
    ~SecureBlock() { CRYPTO_secure_mem_wipe_release(p, n, __FILE__, __LINE__); }
    // A copy would release the same block a second time.
    SecureBlock(const SecureBlock &) = delete;
    SecureBlock &operator=(const SecureBlock &) = delete;
    // The polynomials sit at the start of the block; decapsulation keeps raw bytes after them.
    Poly *polys() const noexcept { return reinterpret_cast<Poly *>(p); }
};

// K-PKE.KeyGen (FIPS 203 algorithm 13) into the key's attached blocks from
// d: rho (made public: it is part of the public key), the matrix, s and t.
[[nodiscard]] int kpke_keygen(ML_KEM_KEY &key, const uint8_t d[32], EVP_MD_CTX *ctx) noexcept {
    const size_t k = rank(key);
    // (rho, sigma) = G(d || k).
    Wiped<uint8_t[kSym + 1]> gin;
    Wiped<uint8_t[64]> g;
    std::memcpy(gin.v, d, kSym);
    // The rank byte makes one d give unrelated keys for different parameter sets.
    gin.v[kSym] = static_cast<uint8_t>(k);
    if (hash_g(g.v, gin.v, sizeof gin.v, ctx, key) != 1) {
        return 0;
    }
    std::memcpy(key.rho, g.v, kSym);
    // Must come before sample_matrix, which works from rho; sigma, the other half of g, stays
    // secret.
    ct::declassify_range(key.rho, kSym);
    const uint8_t *sigma = g.v + kSym;
    uint8_t nonce = 0;
    const CbdFn cbd = cbd_eta1(*key.vinfo);
    // One nonce runs through both vectors, so no noise polynomial repeats: for k = 3, s takes 0 to
    // 2 and the error vector 3 to 5. The error goes straight into key.t, ready for the products to
    // be added.
    if (sample_matrix(ctx, &key) != 1 || sample_noise_vector_ntt(key.s, cbd, &nonce, sigma, k, ctx, &key) != 1 ||
        sample_noise_vector_ntt(key.t, cbd, &nonce, sigma, k, ctx, &key) != 1) {
        return 0;
    }
    // t-hat = A-hat s-hat + e-hat, with A-hat[i][j] stored at column i, row j.
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) {
            // Accumulates onto the error already in t[i]. For k = 3, t[1] gains m[1]s[0] +
            // m[4]s[1] + m[7]s[2].
            basemul_acc(key.t[i], key.m[j * k + i], key.s[j]);
        }
    }
    return 1;
}

// H of FIPS 203 at generation: SHA3-256 of the public key, from its
// encoding when the caller asked for one, else from t packed a polynomial
// at a time, then rho.  1/0.
[[nodiscard]] int hash_new_public_key(ML_KEM_KEY &key, const uint8_t *pubenc, size_t publen, EVP_MD_CTX *ctx) noexcept {
    if (EVP_DigestInit_ex(ctx, key.sha3_256_md, nullptr) != 1) {
        return 0;
    }
    if (pubenc != nullptr) {
        // The encoding is t packed and then rho, the same bytes the loop below feeds in, so both
        // routes give the same hash.
        return digest_to_length(key.pkhash, KVRL_ML_KEM_PKHASH_BYTES, pubenc, publen, ctx);
    }
    uint8_t buf[kPolyBytes12];
    for (size_t i = 0; i < rank(key); ++i) {
        encode12(buf, key.t[i]);
        if (EVP_DigestUpdate(ctx, buf, sizeof buf) != 1) {
            return 0;
        }
    }
    return digest_to_length(key.pkhash, KVRL_ML_KEM_PKHASH_BYTES, key.rho, kSym, ctx);
}

}  // namespace

// Needs 2k polynomials of scratch, y first and u after them, and a key whose t and matrix are
// filled. The result depends on nothing but m, r and the key, which is what lets decapsulation
// repeat it. A failure at the last noise sample comes after the u part is written, so on 0 the
// contents of ctext must be discarded.
int kpke_encrypt(uint8_t *ctext, const uint8_t m[32], const uint8_t r[32], Poly *scratch, EVP_MD_CTX *ctx,
                 const ML_KEM_KEY &key) noexcept {
    const Info &v = *key.vinfo;
    const size_t k = rank(key);
    Poly *y = scratch, *u = scratch + k;
    uint8_t nonce = 0;
    if (sample_noise_vector_ntt(y, cbd_eta1(v), &nonce, r, k, ctx, &key) != 1) {
        return 0;
    }
    Scratch<Poly> vp;
    // The first product sets vp and the later ones add to it, so vp needs no clearing.
    basemul(vp.v, key.t[0], y[0]);
    for (size_t i = 1; i < k; ++i) {
        basemul_acc(vp.v, key.t[i], y[i]);
    }
    inverse_ntt(vp.v);
    for (size_t i = 0; i < k; ++i) {
        // Walks the stored matrix along i * k + j where key generation steps by j * k + i, which
        // gives the transpose without moving anything. For k = 3, u[1] uses m[3], m[4] and m[5].
        basemul(u[i], key.m[i * k], y[0]);
        for (size_t j = 1; j < k; ++j) {
            basemul_acc(u[i], key.m[i * k + j], y[j]);
        }
        inverse_ntt(u[i]);
    }
    // e1 over y, which is done with: k polynomials, not transformed.
    const auto du = static_cast<unsigned>(v.du);
    Wiped<uint8_t[33]> in;
    std::memcpy(in.v, r, 32);
    for (size_t i = 0; i < k; ++i) {
        // The nonce carries on from y: for k = 3, y used 0 to 2, e1 takes 3 to 5 and e2 takes 6.
        // Reusing a value would repeat noise.
        in.v[32] = nonce++;
        if (cbd_eta2(&y[i], in.v, ctx, &key) != 1) {
            return 0;
        }
    }
    for (size_t i = 0; i < k; ++i) {
        add(u[i], y[i]);
        // 256 coefficients of du bits fill 32 * du bytes. With du = 10 and k = 3 the pieces start
        // at 0, 320 and 640, and v follows at 960.
        compress_pack(ctext + 32 * du * i, u[i], du);
    }
    // e2.
    in.v[32] = nonce;
    if (cbd_eta2(&y[0], in.v, ctx, &key) != 1) {
        return 0;
    }
    add(vp.v, y[0]);
    // y[0] and y[1] are free again once e1 has been added; the second slot exists because the
    // smallest rank is 2.
    message_to_poly(y[1], m);
    add(vp.v, y[1]);
    compress_pack(ctext + v.u_vector_bytes, vp.v, static_cast<unsigned>(v.dv));
    return 1;
}

}  // namespace kvrl::ml_kem

using kvrl::Wiped;
using kvrl::ml_kem::attach_blocks;
using kvrl::ml_kem::Info;
using kvrl::ml_kem::kSym;
using kvrl::ml_kem::Poly;
using kvrl::ml_kem::rank;
using kvrl::ml_kem::SecureBlock;

extern "C" {

int kvrl_ml_kem_generate(uint8_t *pubenc, size_t publen, ML_KEM_KEY *key) {
    // The key must hold no material yet, apart from a stored seed. pubenc is optional, but when
    // given its length must be exact.
    if (key == nullptr || key->t != nullptr || key->encoded_dk != nullptr ||
        (pubenc != nullptr && publen != static_cast<size_t>(key->vinfo->pubkey_bytes))) {
        return 0;
    }
    const Info &v = *key->vinfo;
    Wiped<uint8_t[KVRL_ML_KEM_SEED_BYTES]> seed;  // d || z
    if (key->seedbuf != nullptr) {
        if (key->d == nullptr) {
            return 0;
        }
        // The seed is copied out before the wipe, which frees seedbuf and nulls d and z. From here
        // on a failure loses the stored seed.
        std::memcpy(seed.v, key->d, kSym);
        std::memcpy(seed.v + kSym, key->z, kSym);
        kvrl_ml_kem_key_wipe_material(key);
    } else if (RAND_priv_bytes_ex(key->libctx, seed.v, sizeof seed.v, static_cast<unsigned>(v.secbits)) <= 0) {
        return 0;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    auto *pub = static_cast<uint8_t *>(KVRL_MALLOC(static_cast<size_t>(v.puballoc)));
    auto *prv = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(static_cast<size_t>(v.prvalloc), __FILE__, __LINE__));
    if (ctx.get() == nullptr || pub == nullptr || prv == nullptr) {
        // These blocks are not attached yet, so wiping the key would not release them; after
        // attach_blocks it does.
        KVRL_FREE(pub);
        CRYPTO_secure_mem_release(prv, __FILE__, __LINE__);
        if (pubenc != nullptr) {
            KOVREL_mem_wipe(pubenc, publen);
        }
        kvrl_ml_kem_key_wipe_material(key);
        return 0;
    }
    std::memset(key->rho_buf, 0, sizeof key->rho_buf);
    std::memset(key->pkhash_buf, 0, sizeof key->pkhash_buf);
    attach_blocks(*key, pub, prv);
    bool ok = kvrl::ml_kem::kpke_keygen(*key, seed.v, ctx.get()) == 1;
    // The encoding must be written before hash_new_public_key, which reads it instead of packing t
    // again.
    if (ok && pubenc != nullptr) {
        kvrl::ml_kem::encode_public_key(pubenc, *key);
    }
    if (!ok || kvrl::ml_kem::hash_new_public_key(*key, pubenc, publen, ctx.get()) != 1) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, "genkey",
                       "internal error while generating %s private key", v.name);
        if (pubenc != nullptr) {
            KOVREL_mem_wipe(pubenc, publen);
        }
        kvrl_ml_kem_key_wipe_material(key);
        return 0;
    }
    // z, then d, after s.
    std::memcpy(key->z, seed.v + kSym, kSym);
    // attach_blocks leaves d null, the sign that no seed is known. The private block has room for
    // it: for k = 3, 1536 bytes of s, 32 of z and 32 of d make 1600.
    key->d = key->z + kSym;
    std::memcpy(key->d, seed.v, kSym);
    return 1;
}

// The entropy is the message m itself, so equal entropy and key give the same ciphertext and
// secret. shared_secret is written on success alone.
int kvrl_ml_kem_encaps_seeded(uint8_t *ctext, size_t clen, uint8_t *shared_secret, size_t slen, const uint8_t *entropy,
                              size_t elen, const ML_KEM_KEY *key) {
    if (key == nullptr || key->t == nullptr || ctext == nullptr ||
        clen != static_cast<size_t>(key->vinfo->ctext_bytes) || shared_secret == nullptr ||
        slen != KVRL_ML_KEM_SHARED_SECRET_BYTES || entropy == nullptr || elen != kSym) {
        return 0;
    }
    const size_t k = rank(*key);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx.get() == nullptr) {
        return 0;
    }
    SecureBlock scratch(2 * k * sizeof(Poly));
    if (scratch.p == nullptr) {
        KOVREL_mem_wipe(ctext, clen);
        return 0;
    }
    // (K, r) = G(m || H(ek)).
    Wiped<uint8_t[64]> kr;
    int ok;
    {
        Wiped<uint8_t[64]> gin;
        std::memcpy(gin.v, entropy, kSym);
        // Hashing pkhash along with m ties the secret to this public key.
        std::memcpy(gin.v + kSym, key->pkhash, KVRL_ML_KEM_PKHASH_BYTES);
        ok = kvrl::ml_kem::hash_g(kr.v, gin.v, sizeof gin.v, ctx.get(), *key);
    }
    if (ok != 1 || kvrl::ml_kem::kpke_encrypt(ctext, entropy, kr.v + kSym, scratch.polys(), ctx.get(), *key) != 1) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, "encap",
                       "internal error while performing %s encapsulation", key->vinfo->name);
        KOVREL_mem_wipe(ctext, clen);
        return 0;
    }
    // The first half of G's output is the secret; the second half has already served as the
    // encryption randomness.
    std::memcpy(shared_secret, kr.v, KVRL_ML_KEM_SHARED_SECRET_BYTES);
    return 1;
}

int kvrl_ml_kem_encaps_random(uint8_t *ctext, size_t clen, uint8_t *shared_secret, size_t slen, const ML_KEM_KEY *key) {
    if (key == nullptr) {
        return 0;
    }
    Wiped<uint8_t[kSym]> m;
    if (RAND_bytes_ex(key->libctx, m.v, sizeof m.v, static_cast<unsigned>(key->vinfo->secbits)) <= 0) {
        return 0;
    }
    // The seeded form checks the buffers and lengths; here key alone is tested, because libctx and
    // vinfo are read first.
    return kvrl_ml_kem_encaps_seeded(ctext, clen, shared_secret, slen, m.v, sizeof m.v, key);
}

int kvrl_ml_kem_decaps(uint8_t *shared_secret, size_t slen, const uint8_t *ctext, size_t clen, const ML_KEM_KEY *key) {
    // A buffer too short for a secret is refused untouched; one that is too long passes here and
    // gets random bytes below.
    if (key == nullptr || key->s == nullptr || shared_secret == nullptr || slen < KVRL_ML_KEM_SHARED_SECRET_BYTES) {
        return 0;
    }
    const Info &v = *key->vinfo;
    const auto secbits = static_cast<unsigned>(v.secbits);
    if (slen != KVRL_ML_KEM_SHARED_SECRET_BYTES || ctext == nullptr || clen != static_cast<size_t>(v.ctext_bytes)) {
        // The caller gets no secret it could mistake for one.
        static_cast<void>(RAND_bytes_ex(key->libctx, shared_secret, KVRL_ML_KEM_SHARED_SECRET_BYTES, secbits));
        return 0;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx.get() == nullptr) {
        static_cast<void>(RAND_bytes_ex(key->libctx, shared_secret, KVRL_ML_KEM_SHARED_SECRET_BYTES, secbits));
        return 0;
    }
    const size_t k = rank(*key);
    // Room for 2k polynomials and one ciphertext: for k = 3, 3072 + 1088 = 4160 bytes. The
    // re-encryption lands behind the polynomials, so kpke_encrypt can use them as scratch while
    // writing it.
    SecureBlock scratch(2 * k * sizeof(Poly) + clen);
    if (scratch.p == nullptr) {
        return 0;
    }
    Poly *u = scratch.polys();
    uint8_t *reenc = scratch.p + 2 * k * sizeof(Poly);

    // The rejection secret K-bar = J(z || c).
    Wiped<uint8_t[kSym]> kbar;
    // Computed for every ciphertext, before it is known whether it will be needed, so the work
    // does not depend on the verdict.
    int ok = EVP_DigestInit_ex(ctx.get(), key->shake256_md, nullptr) == 1 &&
                     EVP_DigestUpdate(ctx.get(), key->z, kSym) == 1 &&
                     kvrl::ml_kem::digest_to_length(kbar.v, sizeof kbar.v, ctext, clen, ctx.get()) == 1
                 ? 1
                 : 0;

    // K-PKE.Decrypt (FIPS 203 algorithm 15): m' = Compress_1(v - NTT^-1(s o NTT(u))).
    Wiped<uint8_t[kSym]> msg;
    {
        const auto du = static_cast<unsigned>(v.du);
        for (size_t i = 0; i < k; ++i) {
            kvrl::ml_kem::unpack_decompress(u[i], ctext + 32 * du * i, du);
            kvrl::ml_kem::ntt(u[i]);
        }
        kvrl::Scratch<Poly> w, su;
        kvrl::ml_kem::unpack_decompress(w.v, ctext + v.u_vector_bytes, static_cast<unsigned>(v.dv));
        kvrl::ml_kem::basemul(su.v, key->s[0], u[0]);
        for (size_t i = 1; i < k; ++i) {
            kvrl::ml_kem::basemul_acc(su.v, key->s[i], u[i]);
        }
        kvrl::ml_kem::inverse_ntt(su.v);
        kvrl::ml_kem::sub(w.v, su.v);
        kvrl::ml_kem::poly_to_message(msg.v, w.v);
    }

    // (K', r') = G(m' || h), then the re-encryption, compared in full.
    Wiped<uint8_t[64]> kr;
    if (ok == 1) {
        Wiped<uint8_t[64]> gin;
        std::memcpy(gin.v, msg.v, kSym);
        std::memcpy(gin.v + kSym, key->pkhash, KVRL_ML_KEM_PKHASH_BYTES);
        ok = kvrl::ml_kem::hash_g(kr.v, gin.v, sizeof gin.v, ctx.get(), *key);
    }
    // u is finished with by now, so its slots are handed over as scratch.
    if (ok != 1 || kvrl::ml_kem::kpke_encrypt(reenc, msg.v, kr.v + kSym, scratch.polys(), ctx.get(), *key) != 1) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, "decap",
                       "internal error while performing %s decapsulation", v.name);
        return 0;
    }
    // 0xFF when the ciphertext re-encrypts to itself, else 0; the secret is
    // chosen by the mask, never by a branch.
    const auto equal = static_cast<uint8_t>(CRYPTO_mem_differ(ctext, reenc, clen) - 1);
    for (size_t i = 0; i < KVRL_ML_KEM_SHARED_SECRET_BYTES; ++i) {
        shared_secret[i] = static_cast<uint8_t>((kr.v[i] & equal) | (kbar.v[i] & ~equal));
    }
    // A ciphertext that fails the comparison also returns 1, with K-bar as the secret, so callers
    // can't learn of the rejection from the result.
    return 1;
}

}  // extern "C"
