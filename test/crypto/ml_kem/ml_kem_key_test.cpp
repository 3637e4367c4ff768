// The ML-KEM key object and the three operations: variants, the stored
// seed, duplication and equality, the encodings and their checks,
// implicit rejection, the refusals of malformed calls, and the wiping of
// secrets.
#include "test/crypto/ml_kem/ml_kem_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kvrl_test::ml_kem {
namespace {

class MlKemKey : public OpenerTest {};

Bytes seed_of(uint32_t n) { return pattern(KVRL_ML_KEM_SEED_BYTES, n); }

TEST_F(MlKemKey, VariantsByKeyType) {
    EXPECT_EQ(kvrl_ml_kem_variant_info(1453), nullptr);
    EXPECT_EQ(kvrl_ml_kem_variant_info(1457), nullptr);
    const ML_KEM_VARIANT_INFO *v = kvrl_ml_kem_variant_info(KVRL_NID_ML_KEM_768);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "ML-KEM-768");
    EXPECT_EQ(v->rank, 3);
    EXPECT_EQ(v->du, 10);
    EXPECT_EQ(v->dv, 4);
    ERR_clear_all();
    EXPECT_EQ(kvrl_ml_kem_key_new(nullptr, nullptr, 1457), nullptr);
    const Raised e = oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_CRYPTO);
    EXPECT_EQ(e.reason, common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(e.data, "unsupported ML-KEM key type: 1457");
    ERR_clear_all();
    Key key = new_key(KVRL_NID_ML_KEM_512);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->prov_flags, KVRL_ML_KEM_FLAGS_DEFAULT);
    kvrl_ml_kem_key_release(nullptr);
}

TEST_F(MlKemKey, StoredSeedIsKeptUntilGenerationAndWrittenBack) {
    Key key = new_key(KVRL_NID_ML_KEM_512);
    const Bytes seed = seed_of(1), other = seed_of(2);
    Bytes ascending(64);
    for (size_t i = 0; i < 64; ++i) {
        ascending[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(kvrl_ml_kem_store_seed(seed.data(), 63, key.get()), nullptr);
    ASSERT_EQ(kvrl_ml_kem_store_seed(ascending.data(), 64, key.get()), key.get());
    EXPECT_EQ(kvrl_ml_kem_store_seed(other.data(), 64, key.get()), nullptr);  // the first stays
    Bytes out(64);
    EXPECT_EQ(kvrl_ml_kem_write_seed(out.data(), 63, key.get()), 0);
    ASSERT_EQ(kvrl_ml_kem_write_seed(out.data(), 64, key.get()), 1);
    EXPECT_EQ(out, ascending);
    EXPECT_EQ(kvrl_ml_kem_key_duplicate(key.get(), 3), nullptr);  // a seed not yet used
    ASSERT_EQ(kvrl_ml_kem_generate(nullptr, 0, key.get()), 1);
    ASSERT_EQ(kvrl_ml_kem_write_seed(out.data(), 64, key.get()), 1);
    EXPECT_EQ(out, ascending);
    // The same seed gives the same key; the key refuses a second generation or seed.
    Key again = from_seed(KVRL_NID_ML_KEM_512, ascending);
    EXPECT_EQ(private_of(again.get()), private_of(key.get()));
    EXPECT_EQ(kvrl_ml_kem_generate(nullptr, 0, key.get()), 0);
    EXPECT_EQ(kvrl_ml_kem_store_seed(other.data(), 64, key.get()), nullptr);
    EXPECT_EQ(private_of(again.get()), private_of(key.get()));
}

TEST_F(MlKemKey, DuplicatesCarryTheSelectedParts) {
    Key full = from_seed(KVRL_NID_ML_KEM_768, seed_of(3));
    ASSERT_NE(full, nullptr);
    struct Case {
        int selection;
        bool pub, priv;
    };
    for (const Case c : {Case{0, false, false}, Case{1, true, true}, Case{2, true, false}, Case{3, true, true}}) {
        SCOPED_TRACE(c.selection);
        Key dup(kvrl_ml_kem_key_duplicate(full.get(), c.selection));
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->t != nullptr, c.pub);
        EXPECT_EQ(dup->s != nullptr, c.priv);
        // rho and the hash point at the copy's own storage only with a
        // public key.
        EXPECT_EQ(dup->rho, c.pub ? dup->rho_buf : nullptr);
        EXPECT_EQ(dup->pkhash, c.pub ? dup->pkhash_buf : nullptr);
        if (c.pub) {
            EXPECT_EQ(public_of(dup.get()), public_of(full.get()));
            EXPECT_EQ(kvrl_ml_kem_key_equal(dup.get(), full.get()), 1);
        } else {
            EXPECT_EQ(kvrl_ml_kem_key_equal(dup.get(), full.get()), 0);
        }
        if (c.priv) {
            EXPECT_EQ(private_of(dup.get()), private_of(full.get()));
            Bytes seed(64);
            EXPECT_EQ(kvrl_ml_kem_write_seed(seed.data(), seed.size(), dup.get()), 1);
            EXPECT_EQ(seed, seed_of(3));
        }
    }
    Key empty1 = new_key(KVRL_NID_ML_KEM_768), empty2 = new_key(KVRL_NID_ML_KEM_768);
    EXPECT_EQ(empty1->rho, nullptr);
    EXPECT_EQ(empty1->pkhash, nullptr);
    EXPECT_EQ(kvrl_ml_kem_key_equal(empty1.get(), empty2.get()), 1);
    Key other = from_seed(KVRL_NID_ML_KEM_768, seed_of(4));
    EXPECT_EQ(kvrl_ml_kem_key_equal(other.get(), full.get()), 0);
}

// encode(decode(x)) = x for both key forms; a key read from its private
// encoding has no seed.
TEST_F(MlKemKey, EncodingsRoundTrip) {
    for (int nid : kVariants) {
        Key key = from_seed(nid, seed_of(static_cast<uint32_t>(nid)));
        const Bytes dk = private_of(key.get()), ek = public_of(key.get());
        Key priv = from_private(nid, dk);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ(private_of(priv.get()), dk);
        EXPECT_EQ(public_of(priv.get()), ek);
        Bytes seed(64);
        EXPECT_EQ(kvrl_ml_kem_write_seed(seed.data(), seed.size(), priv.get()), 0);
        Key pub = from_public(nid, ek);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(public_of(pub.get()), ek);
        EXPECT_TRUE(private_of(pub.get()).empty());
        EXPECT_EQ(kvrl_ml_kem_key_equal(pub.get(), priv.get()), 1);
        // A key that has a public key takes no other.
        EXPECT_EQ(kvrl_ml_kem_read_public_key(ek.data(), ek.size(), pub.get()), 0);
        EXPECT_EQ(kvrl_ml_kem_read_private_key(dk.data(), dk.size(), pub.get()), 0);
        EXPECT_EQ(kvrl_ml_kem_read_public_key(ek.data(), ek.size() - 1, new_key(nid).get()), 0);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

// FIPS 203 section 7.2: a coefficient of t from q up is refused, q - 1 is
// not; the same check guards s in a private key.
TEST_F(MlKemKey, ModulusCheckRefusesOutOfRangeCoefficients) {
    Key key = from_seed(KVRL_NID_ML_KEM_512, seed_of(5));
    Bytes ek = public_of(key.get()), dk = private_of(key.get());
    ek[0] = 0x00;
    ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | 0x0d);  // 3328
    EXPECT_NE(from_public(KVRL_NID_ML_KEM_512, ek), nullptr);
    ek[0] = 0x01;  // 3329
    ERR_clear_all();
    Key bad = new_key(KVRL_NID_ML_KEM_512);
    EXPECT_EQ(kvrl_ml_kem_read_public_key(ek.data(), ek.size(), bad.get()), 0);
    Raised e = oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_PROV);
    EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(e.data, "ML-KEM-512 invalid public 't' vector");
    EXPECT_EQ(bad->t, nullptr);
    // The second coefficient of a group counts too.
    ek = public_of(key.get());
    ek[1] = static_cast<uint8_t>(ek[1] | 0xf0);
    ek[2] = 0xff;
    EXPECT_EQ(from_public(KVRL_NID_ML_KEM_512, ek), nullptr);

    dk[0] = 0xff;
    dk[1] = static_cast<uint8_t>(dk[1] | 0x0f);
    ERR_clear_all();
    EXPECT_EQ(from_private(KVRL_NID_ML_KEM_512, dk), nullptr);
    e = oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(e.data, "ML-KEM-512 invalid private 's' vector");
    ERR_clear_all();
}

// FIPS 203 section 7.3: the stored hash must be the embedded key's.
TEST_F(MlKemKey, PrivateKeyWithAnotherHashIsRefused) {
    Key key = from_seed(KVRL_NID_ML_KEM_1024, seed_of(6));
    const Bytes good = private_of(key.get());
    Bytes dk = good;
    dk[dk.size() - 64] ^= 0x01;  // the first byte of the hash
    Key target = new_key(KVRL_NID_ML_KEM_1024);
    ERR_clear_all();
    EXPECT_EQ(kvrl_ml_kem_read_private_key(dk.data(), dk.size(), target.get()), 0);
    const Raised e = oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(e.data, "ML-KEM-1024 public key hash mismatch");
    EXPECT_EQ(target->t, nullptr);
    EXPECT_EQ(target->s, nullptr);
    ERR_clear_all();
    // The key is empty again and takes a sound encoding.
    EXPECT_EQ(kvrl_ml_kem_read_private_key(good.data(), good.size(), target.get()), 1);
}

// The key's own digest handles do the hashing and the matrix sampling: a
// handle that cannot give what is asked of it fails the read with an
// internal error, and the key is left empty.
TEST_F(MlKemKey, DigestFailureWhileParsingIsAnInternalError) {
    Key key = from_seed(KVRL_NID_ML_KEM_768, seed_of(7));
    const Bytes ek = public_of(key.get());
    struct Case {
        const char *what;
        EVP_MD *ML_KEM_KEY::*handle;
        const char *stand_in;  // a digest that cannot serve as the handle
    };
    const Case cases[] = {
        {"hash", &ML_KEM_KEY::sha3_256_md, "SHA2-512"},
        {"matrix", &ML_KEM_KEY::shake128_md, "SHA3-256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Key target = new_key(KVRL_NID_ML_KEM_768);
        EVP_MD_free(target.get()->*c.handle);
        target.get()->*c.handle = EVP_MD_fetch(nullptr, c.stand_in, nullptr);
        ASSERT_NE(target.get()->*c.handle, nullptr);
        ERR_clear_all();
        EXPECT_EQ(kvrl_ml_kem_read_public_key(ek.data(), ek.size(), target.get()), 0);
        const char *func = nullptr, *data = nullptr;
        int flags = 0;
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, &data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_CRYPTO);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, ERR_R_INTERNAL_ERROR & 0xFFF);
        EXPECT_STREQ(func, "parse_pubkey");
        EXPECT_STREQ(data, "internal error while parsing ML-KEM-768 public key");
        EXPECT_EQ(target->t, nullptr);
        ERR_clear_all();
    }
}

// G and the public-key hash at generation, and G in both operations, run
// on the key's own digest handles: a handle that cannot give what is asked
// of it fails the operation with an internal error naming it and the
// variant.  A failed generation leaves the key empty and the public-key out
// wiped; a failed encapsulation wipes the ciphertext.
TEST_F(MlKemKey, DigestFailureInAnOperationIsAnInternalError) {
    enum class Op { generate, generate_with_out, encapsulate, decapsulate };
    struct Case {
        const char *what;
        Op op;
        EVP_MD *ML_KEM_KEY::*handle;
        const char *stand_in;  // a digest that cannot serve as the handle
        const char *func, *data;
    };
    const Case cases[] = {
        {"G at generation", Op::generate, &ML_KEM_KEY::sha3_512_md, "SHA3-256", "genkey",
         "internal error while generating ML-KEM-768 private key"},
        {"hash of t and rho", Op::generate, &ML_KEM_KEY::sha3_256_md, "SHA2-512", "genkey",
         "internal error while generating ML-KEM-768 private key"},
        {"hash of the encoding", Op::generate_with_out, &ML_KEM_KEY::sha3_256_md, "SHA2-512", "genkey",
         "internal error while generating ML-KEM-768 private key"},
        {"G at encapsulation", Op::encapsulate, &ML_KEM_KEY::sha3_512_md, "SHA3-256", "encap",
         "internal error while performing ML-KEM-768 encapsulation"},
        {"G at decapsulation", Op::decapsulate, &ML_KEM_KEY::sha3_512_md, "SHA3-256", "decap",
         "internal error while performing ML-KEM-768 decapsulation"},
    };
    const Bytes m = pattern(32, 21);
    Key good = from_seed(KVRL_NID_ML_KEM_768, seed_of(20));
    const Encapsulated e = encaps(good.get(), m);
    ASSERT_FALSE(e.c.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Key key = new_key(KVRL_NID_ML_KEM_768);
        const bool generating = c.op == Op::generate || c.op == Op::generate_with_out;
        if (generating) {
            ASSERT_NE(kvrl_ml_kem_store_seed(seed_of(20).data(), 64, key.get()), nullptr);
        } else {
            key = from_seed(KVRL_NID_ML_KEM_768, seed_of(20));
        }
        EVP_MD_free(key.get()->*c.handle);
        key.get()->*c.handle = EVP_MD_fetch(nullptr, c.stand_in, nullptr);
        ASSERT_NE(key.get()->*c.handle, nullptr);
        ERR_clear_all();
        Bytes out;
        switch (c.op) {
        case Op::generate:
            EXPECT_EQ(kvrl_ml_kem_generate(nullptr, 0, key.get()), 0);
            break;
        case Op::generate_with_out:
            out.assign(1184, 0x5a);
            EXPECT_EQ(kvrl_ml_kem_generate(out.data(), out.size(), key.get()), 0);
            break;
        case Op::encapsulate: {
            out.assign(e.c.size(), 0x5a);
            Bytes k(32, 0x5a);
            EXPECT_EQ(kvrl_ml_kem_encaps_seeded(out.data(), out.size(), k.data(), 32, m.data(), 32, key.get()), 0);
            EXPECT_EQ(k, Bytes(32, 0x5a));
            break;
        }
        case Op::decapsulate: {
            Bytes k(32);
            EXPECT_EQ(kvrl_ml_kem_decaps(k.data(), k.size(), e.c.data(), e.c.size(), key.get()), 0);
            break;
        }
        }
        const char *func = nullptr, *data = nullptr;
        int flags = 0;
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, &data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_CRYPTO);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, ERR_R_INTERNAL_ERROR & 0xFFF);
        EXPECT_STREQ(func, c.func);
        EXPECT_STREQ(data, c.data);
        EXPECT_EQ(out, Bytes(out.size(), 0));  // wiped, where there is an out
        if (generating) {
            EXPECT_EQ(key->t, nullptr);
            EXPECT_EQ(key->s, nullptr);
            EXPECT_EQ(key->seedbuf, nullptr);
        }
        ERR_clear_all();
    }
}

// A ciphertext with one bit changed decapsulates, with result 1, to the
// rejection secret SHAKE256(z || c) (FIPS 203 algorithm 18), here computed
// through the provider's SHAKE256.
TEST_F(MlKemKey, FlippedCiphertextBitGivesTheRejectionSecret) {
    EVP_MD *shake = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    ASSERT_NE(shake, nullptr);
    for (int nid : kVariants) {
        SCOPED_TRACE(nid);
        Key key = from_seed(nid, seed_of(7));
        const Bytes dk = private_of(key.get());
        const Bytes z(dk.end() - 32, dk.end());
        const Encapsulated e = encaps(key.get(), pattern(32, 8));
        ASSERT_FALSE(e.c.empty());
        EXPECT_EQ(decaps(key.get(), e.c), e.k);
        for (size_t bit : {size_t{0}, e.c.size() * 8 / 2 + 3, e.c.size() * 8 - 1}) {
            Bytes c = e.c;
            c[bit / 8] = static_cast<uint8_t>(c[bit / 8] ^ (1u << (bit % 8)));
            Bytes j = z;
            j.insert(j.end(), c.begin(), c.end());
            Bytes want(32);
            EVP_MD_CTX *h = EVP_MD_CTX_new();
            ASSERT_EQ(EVP_DigestInit_ex(h, shake, nullptr), 1);
            ASSERT_EQ(EVP_DigestUpdate(h, j.data(), j.size()), 1);
            ASSERT_EQ(EVP_DigestFinalXOF(h, want.data(), want.size()), 1);
            EVP_MD_CTX_free(h);
            EXPECT_EQ(to_hex(decaps(key.get(), c)), to_hex(want)) << bit;
        }
    }
    EVP_MD_free(shake);
}

TEST_F(MlKemKey, RandomEncapsulationDecapsulatesEverywhere) {
    for (int nid : kVariants) {
        Key key = new_key(nid);
        Bytes ek(static_cast<size_t>(key->vinfo->pubkey_bytes));
        ASSERT_EQ(kvrl_ml_kem_generate(ek.data(), ek.size(), key.get()), 1);
        EXPECT_EQ(ek, public_of(key.get()));
        Key pub = from_public(nid, ek);
        Bytes c(static_cast<size_t>(key->vinfo->ctext_bytes)), k(32);
        ASSERT_EQ(kvrl_ml_kem_encaps_random(c.data(), c.size(), k.data(), k.size(), pub.get()), 1);
        EXPECT_EQ(decaps(key.get(), c), k);
        Bytes seed(64);
        EXPECT_EQ(kvrl_ml_kem_write_seed(seed.data(), seed.size(), key.get()), 1);
        EXPECT_EQ(private_of(from_seed(nid, seed).get()), private_of(key.get()));
    }
}

// Malformed calls: decapsulation into 31 bytes leaves them; into 33 bytes,
// or of a ciphertext one byte short, gives 0 with 32 random bytes;
// encapsulation with 31 bytes of randomness or a 33-byte secret is refused
// without an error, and leaves its outputs.
TEST_F(MlKemKey, MalformedCallsAreRefused) {
    Key key = from_seed(KVRL_NID_ML_KEM_768, seed_of(9));
    const Encapsulated e = encaps(key.get(), pattern(32, 10));
    const Bytes fill(40, 0xa5);
    Bytes out = fill;
    EXPECT_EQ(kvrl_ml_kem_decaps(out.data(), 31, e.c.data(), e.c.size(), key.get()), 0);
    EXPECT_EQ(out, fill);
    EXPECT_EQ(kvrl_ml_kem_decaps(out.data(), 33, e.c.data(), e.c.size(), key.get()), 0);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 32), Bytes(fill.begin(), fill.begin() + 32));
    EXPECT_EQ(out[32], 0xa5);
    out = fill;
    EXPECT_EQ(kvrl_ml_kem_decaps(out.data(), 32, e.c.data(), e.c.size() - 1, key.get()), 0);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 32), e.k);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 32), Bytes(fill.begin(), fill.begin() + 32));
    Key pub = from_public(KVRL_NID_ML_KEM_768, public_of(key.get()));
    out = fill;
    EXPECT_EQ(kvrl_ml_kem_decaps(out.data(), 32, e.c.data(), e.c.size(), pub.get()), 0);
    EXPECT_EQ(out, fill);

    const Bytes m = pattern(33, 11);
    Bytes c(e.c.size(), 0x5a), k(33, 0x5a);
    EXPECT_EQ(kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k.data(), 32, m.data(), 31, key.get()), 0);
    EXPECT_EQ(kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k.data(), 33, m.data(), 32, key.get()), 0);
    EXPECT_EQ(kvrl_ml_kem_encaps_seeded(c.data(), c.size() - 1, k.data(), 32, m.data(), 32, key.get()), 0);
    EXPECT_EQ(c, Bytes(e.c.size(), 0x5a));
    EXPECT_EQ(k, Bytes(33, 0x5a));
    Key empty = new_key(KVRL_NID_ML_KEM_768);
    EXPECT_EQ(kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k.data(), 32, m.data(), 32, empty.get()), 0);

    // Generation refuses a public-key out of the wrong length and a key
    // that already has one, leaving it as it was.
    Bytes ek(1183);
    EXPECT_EQ(kvrl_ml_kem_generate(ek.data(), ek.size(), empty.get()), 0);
    EXPECT_EQ(empty->t, nullptr);
    const Bytes before = private_of(key.get());
    EXPECT_EQ(kvrl_ml_kem_generate(nullptr, 0, key.get()), 0);
    EXPECT_EQ(private_of(key.get()), before);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// d, z and the private block are wiped before their memory goes back.
TEST(MlKemWipe, SecretsAreWipedWhenReleased) {
    Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(recording_alloc, recording_resize, recording_release));
        const Bytes seed = seed_of(12);
        const std::string d(seed.begin(), seed.begin() + 32), z(seed.begin() + 32, seed.end());
        g_released.clear();
        {
            Key key = new_key(KVRL_NID_ML_KEM_512);
            ASSERT_NE(kvrl_ml_kem_store_seed(seed.data(), seed.size(), key.get()), nullptr);
            ASSERT_EQ(kvrl_ml_kem_generate(nullptr, 0, key.get()), 1);
            const Encapsulated e = encaps(key.get(), pattern(32, 13));
            EXPECT_EQ(decaps(key.get(), e.c), e.k);
            Key dup(kvrl_ml_kem_key_duplicate(key.get(), 3));
            Key priv = from_private(KVRL_NID_ML_KEM_512, private_of(key.get()));
            ASSERT_NE(priv, nullptr);
        }
        EXPECT_FALSE(released_holds(d));
        EXPECT_FALSE(released_holds(z));
        ERR_clear_all();
    });
}

}  // namespace
}  // namespace kvrl_test::ml_kem
