// The signature-algorithm cross reference: built-in triples both ways, and
// triples added at run time.
#include "test/support/opener.h"

#include <kovrel/objects.h>

#include "internal/objects.h"

namespace {

using SigXref = kvrl_test::OpenerTest;

struct Triple {
    int sig, dig, key;
};

TEST_F(SigXref, BuiltInBySignature) {
    const Triple cases[] = {
        {NID_RSA_SHA256, NID_SHA256, NID_rsaEncryption},
        {NID_ED25519, 0, NID_ED25519},
        {NID_RSA_SHA1_2, NID_SHA1, NID_RSA},
        {NID_ecdsa_with_SHA384, NID_SHA384, NID_id_ecPublicKey},
        {NID_RSASSA_PSS, 0, NID_RSASSA_PSS},
        {NID_id_slh_dsa_shake_256f, 0, NID_id_slh_dsa_shake_256f},
        {NID_SM2_SM3, NID_SM3, NID_SM2},
        {NID_dhSinglePass_cofactorDH_sha512kdf_scheme, NID_SHA512, NID_dh_cofactor_kdf},
    };
    for (const Triple &c : cases) {
        SCOPED_TRACE(c.sig);
        int dig = -1, key = -1;
        ASSERT_EQ(1, OBJ_find_sigid_algs(c.sig, &dig, &key));
        EXPECT_EQ(c.dig, dig);
        EXPECT_EQ(c.key, key);
        EXPECT_EQ(1, OBJ_find_sigid_algs(c.sig, nullptr, nullptr));
    }
    EXPECT_EQ(0, OBJ_find_sigid_algs(0, nullptr, nullptr));
    EXPECT_EQ(0, OBJ_find_sigid_algs(NID_SHA256, nullptr, nullptr));  // a digest, not a signature
    // Every built-in triple is found by its signature.
    for (size_t i = 0; i < kvrl::obj::sigoid_srt_num; ++i) {
        const kvrl::obj::sigid_triple &t = kvrl::obj::sigoid_srt[i];
        int dig = -1, key = -1;
        EXPECT_EQ(1, OBJ_find_sigid_algs(t.sig, &dig, &key));
        EXPECT_EQ(t.dig, dig);
        EXPECT_EQ(t.key, key);
    }
}

TEST_F(SigXref, BuiltInByAlgorithms) {
    struct Case {
        int dig, key, sig;  // sig 0: not found
    } const cases[] = {
        {NID_SHA256, NID_rsaEncryption, NID_RSA_SHA256},
        {NID_SHA1, NID_rsaEncryption, NID_RSA_SHA1},
        {NID_SHA1, NID_RSA, NID_RSA_SHA1_2},
        {NID_MD5, NID_RSA, NID_RSA_NP_MD5},
        {NID_SHA3_512, NID_id_ecPublicKey, NID_id_ecdsa_with_sha3_512},
        {NID_md_gost94, NID_gost2001cc, NID_id_GostR3411_94_with_GostR3410_2001_cc},
        {0, NID_ED25519, 0},  // rows without a digest are not indexed
        {NID_SHA256, 0, 0},
        {NID_SHA256, NID_X25519, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        int sig = -1;
        EXPECT_EQ(c.sig != 0 ? 1 : 0, OBJ_find_sigid_by_algs(&sig, c.dig, c.key));
        EXPECT_EQ(c.sig != 0 ? c.sig : -1, sig);
    }
    EXPECT_EQ(1, OBJ_find_sigid_by_algs(nullptr, NID_SHA384, NID_rsaEncryption));
    for (size_t i = 0; i < kvrl::obj::sigoid_srt_xref_num; ++i) {
        const kvrl::obj::sigid_triple &t = *kvrl::obj::sigoid_srt_xref[i];
        int sig = 0;
        EXPECT_EQ(1, OBJ_find_sigid_by_algs(&sig, t.dig, t.key));
        EXPECT_EQ(t.sig, sig);
    }
}

TEST_F(SigXref, AddedTriples) {
    // A built-in triple again is accepted without adding; another digest
    // for a built-in signature is not.
    EXPECT_EQ(1, OBJ_add_sigid(NID_RSA_SHA256, NID_SHA256, NID_rsaEncryption));
    EXPECT_EQ(0, OBJ_add_sigid(NID_RSA_SHA256, NID_SHA384, NID_rsaEncryption));
    EXPECT_EQ(0, OBJ_add_sigid(0, NID_SHA256, 2001));
    EXPECT_EQ(0, OBJ_add_sigid(2000, NID_SHA256, 0));

    // The NIDs of an added triple need not exist in the object database.
    ASSERT_EQ(1, OBJ_add_sigid(2000, NID_SHA256, 2001));
    int dig = 0, key = 0, sig = 0;
    ASSERT_EQ(1, OBJ_find_sigid_algs(2000, &dig, &key));
    EXPECT_EQ(NID_SHA256, dig);
    EXPECT_EQ(2001, key);
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, NID_SHA256, 2001));
    EXPECT_EQ(2000, sig);
    EXPECT_EQ(1, OBJ_add_sigid(2000, NID_SHA256, 2001));  // the same again
    EXPECT_EQ(0, OBJ_add_sigid(2000, NID_SHA512, 2001));

    // A triple without a digest stands for its key type with any digest,
    // after a triple that names the digest.
    ASSERT_EQ(1, OBJ_add_sigid(2002, 0, 2003));
    ASSERT_EQ(1, OBJ_find_sigid_algs(2002, &dig, &key));
    EXPECT_EQ(0, dig);
    EXPECT_EQ(2003, key);
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, NID_SHA384, 2003));
    EXPECT_EQ(2002, sig);
    ASSERT_EQ(1, OBJ_add_sigid(2004, NID_SHA384, 2003));
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, NID_SHA384, 2003));
    EXPECT_EQ(2004, sig);
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, NID_SHA1, 2003));
    EXPECT_EQ(2002, sig);

    // Many triples, added out of order, are all found both ways.
    for (int i = 0; i < 100; ++i) {
        const int s = 3000 + (i * 37) % 100;
        ASSERT_EQ(1, OBJ_add_sigid(s, 5000 + (i * 11) % 100, 6000 + i % 7));
    }
    for (int i = 0; i < 100; ++i) {
        const int s = 3000 + (i * 37) % 100;
        ASSERT_EQ(1, OBJ_find_sigid_algs(s, &dig, &key));
        EXPECT_EQ(5000 + (i * 11) % 100, dig);
        ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, dig, key));
        EXPECT_EQ(s, sig);
    }

    // Triples with and without a digest, of several key types, mixed in
    // one list: each is found by its own digest and key.
    const auto mixed_dig = [](int i) { return i % 3 == 0 ? 0 : 7000 + (i * 13) % 50; };
    const auto mixed_key = [](int i) { return 9000 + (i * 7) % 11; };
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(1, OBJ_add_sigid(8000 + i, mixed_dig(i), mixed_key(i)));
    }
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1, OBJ_find_sigid_by_algs(&sig, mixed_dig(i), mixed_key(i)));
        ASSERT_EQ(1, OBJ_find_sigid_algs(sig, &dig, &key));
        EXPECT_EQ(mixed_dig(i), dig);
        EXPECT_EQ(mixed_key(i), key);
    }

    // Freeing the added triples leaves the built-in ones.
    OBJ_sigid_free();
    EXPECT_EQ(0, OBJ_find_sigid_algs(2000, nullptr, nullptr));
    EXPECT_EQ(1, OBJ_find_sigid_algs(NID_RSA_SHA256, nullptr, nullptr));
}

}  // namespace
