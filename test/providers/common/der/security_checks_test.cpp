// The providers' policy checks: the digest tables and their search, the
// RSA key operations, and the smallest key sizes.
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/mem.h"
#include "internal/prov_der.h"

#include <kovrel/ec.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>

#include <memory>
#include <string>

namespace {

using namespace kvrl::prov_check;  // NOLINT: the tables under test
namespace nid = kvrl::nid;

class SecurityChecks : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;

TEST_F(SecurityChecks, DigestsAreFoundByAnyOfTheirNames) {
    // A 0 means that the digest has no row in that table. MD5 shows that the tables differ: it may
    // be used in an RSA signature but is not approved.
    const struct {
        const char *name;  // fetched under this name
        int approved, rsa_sign;
    } cases[] = {
        {"SHA-256", nid::sha256, nid::sha256},
        {"SHA1", nid::sha1, nid::sha1},
        {"SHA-512/224", nid::sha512_224, nid::sha512_224},
        {"SHA3-384", nid::sha3_384, nid::sha3_384},
        {"MD5", 0, nid::md5},
        {"MD5-SHA1", 0, nid::md5_sha1},
        {"SM3", 0, nid::sm3},
        {"RIPEMD-160", 0, nid::ripemd160},
        {"BLAKE2B-512", 0, 0},
        {"SHAKE-256", 0, 0},
    };
    for (const auto &c : cases) {
        const Md md(EVP_MD_fetch(nullptr, c.name, nullptr));
        ASSERT_NE(nullptr, md) << c.name;
        EXPECT_EQ(c.approved, kvrl_digest_get_approved_nid(md.get())) << c.name;
        EXPECT_EQ(c.rsa_sign, kvrl_digest_rsa_sign_get_md_nid(md.get())) << c.name;
    }
    EXPECT_EQ(0, kvrl_digest_get_approved_nid(nullptr));
    EXPECT_EQ(0, kvrl_digest_rsa_sign_get_md_nid(nullptr));
    // The search runs over any table, the first row the digest answers to
    // winning.
    const Md sha256(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    // SHA-256 answers to both the second and the third row, so 2 shows that the earlier row wins.
    // With a count of 1 only the MD5 row is searched, and the result is 0.
    const KVRL_DIGEST_ROW rows[] = {{1, "MD5"}, {2, "SHA256"}, {3, "SHA2-256"}};
    EXPECT_EQ(2, kvrl_digest_find_nid_in(sha256.get(), rows, std::size(rows)));
    EXPECT_EQ(0, kvrl_digest_find_nid_in(sha256.get(), rows, 1));
    // The sizes are pinned so that a row added to or dropped from either table has to be
    // acknowledged here.
    EXPECT_EQ(11u, std::size(kApprovedDigests));
    EXPECT_EQ(7u, std::size(kRsaSignDigests));
}

TEST_F(SecurityChecks, RsaKeyOperations) {
    // Signing, encrypting and encapsulating count as protecting, while their counterparts that
    // process existing data do not. An RSASSA-PSS key may only sign and verify, and recovering the
    // message from a signature is refused too.
    const struct {
        int op;
        int protect;       // for a plain RSA key
        bool pss_refused;  // for an RSASSA-PSS key
    } cases[] = {
        {kOpSign, 1, false},          {kOpSignMessage, 1, false},  {kOpVerify, 0, false},
        {kOpVerifyMessage, 0, false}, {kOpVerifyRecover, 0, true}, {kOpDecrypt, 0, true},
        {kOpDecapsulate, 0, true},    {kOpEncrypt, 1, true},       {kOpEncapsulate, 1, true},
    };
    kvrl::Owned<RSA, RSA_release> plain(RSA_create()), pss(RSA_create());
    ASSERT_TRUE(plain && pss);
    // The second flag sits beside the type bits, so the check has to mask the type out; comparing
    // the whole flag word would not recognise this key.
    RSA_add_flags(pss.get(), KVRL_RSA_FLAG_TYPE_PSS | KVRL_RSA_FLAG_NO_BLINDING);
    for (const auto &c : cases) {
        // No operation yields -1, so an expected 0 must have been stored by the call.
        int protect = -1;
        ASSERT_EQ(1, kvrl_rsa_key_op_get_protect(plain.get(), c.op, &protect)) << c.op;
        EXPECT_EQ(c.protect, protect) << c.op;
        protect = -1;
        EXPECT_EQ(c.pss_refused ? 0 : 1, kvrl_rsa_key_op_get_protect(pss.get(), c.op, &protect)) << c.op;
        if (c.pss_refused) {
            const char *data = nullptr;
            EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE),
                      ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, nullptr))
                << c.op;
            // The guard matters because comparing a std::string with a null pointer is undefined.
            EXPECT_EQ("operation: " + std::to_string(c.op), data != nullptr ? data : "") << c.op;
            // The next refused operation must again find its own error as the oldest.
            ERR_clear_all();
        } else {
            EXPECT_EQ(c.protect, protect) << c.op;
        }
    }
    int protect = -1;
    EXPECT_EQ(0, kvrl_rsa_key_op_get_protect(plain.get(), 128, &protect));
    const char *data = nullptr;
    EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR),
              ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
    EXPECT_STREQ("invalid operation: 128", data);
    // An unknown operation leaves the output untouched.
    EXPECT_EQ(-1, protect);
}

// Returns a number of exactly that many bits, 2 to the power bits - 1, or zero for 0 bits:
// of_bits(2) is 2 and of_bits(17) is 65536. These are no real moduli or primes; the checks fed
// with them look at sizes. The caller owns the result.
BIGNUM *of_bits(int bits) {
    BIGNUM *b = BN_new();
    if (b != nullptr && bits > 0 && BN_set_bit(b, bits - 1) != 1) {
        BN_free(b);
        return nullptr;
    }
    return b;
}

TEST_F(SecurityChecks, KeySizes) {
    // Each limit is tested on both sides: 2048 bits for protecting, 1024 for processing.
    const struct { int bits, protect, ok; } rsa[] = {{2048, 1, 1}, {2047, 1, 0}, {1024, 0, 1}, {1023, 0, 0}};
    for (const auto &c : rsa) {
        kvrl::Owned<RSA, RSA_release> key(RSA_create());
        // The set0 call takes over the numbers on success, so they are not freed here.
        ASSERT_EQ(1, RSA_set0_key_parts(key.get(), of_bits(c.bits), of_bits(17), nullptr));
        EXPECT_EQ(c.ok, kvrl_rsa_key_size_ok(key.get(), c.protect)) << c.bits;
    }
    kvrl::Owned<RSA, RSA_release> empty(RSA_create());
    EXPECT_EQ(0, kvrl_rsa_key_size_ok(empty.get(), 0));
    // Strength is half the order's bits, rounded down; the curve must have
    // a NIST name.
    const struct {
        int nid, approved, protect_ok, ok;
    } ec[] = {
        {NID_prime256v1, 1, 1, 1}, {NID_secp224r1, 1, 1, 1}, {NID_secp192k1, 0, 0, 1},
        {NID_secp160r1, 0, 0, 1},  {NID_secp112r1, 0, 0, 0}, {NID_secp256k1, 0, 1, 1},
    };
    for (const auto &c : ec) {
        kvrl::Owned<EC_GROUP, EC_GROUP_release> group(EC_GROUP_new_by_curve_nid(c.nid));
        ASSERT_NE(nullptr, group) << c.nid;
        EXPECT_EQ(c.approved, kvrl_ec_curve_is_approved(group.get())) << c.nid;
        EXPECT_EQ(c.protect_ok, kvrl_ec_strength_ok(group.get(), 1)) << c.nid;
        EXPECT_EQ(c.ok, kvrl_ec_strength_ok(group.get(), 0)) << c.nid;
    }
    EXPECT_EQ(0, kvrl_ec_curve_is_approved(nullptr));
    // Fourteen bytes are 112 bits, the least accepted; thirteen are only 104.
    EXPECT_EQ(1, kvrl_sym_key_length_ok(14));
    EXPECT_EQ(0, kvrl_sym_key_length_ok(13));
    EXPECT_EQ(0, kvrl_sym_key_length_ok(0));

    struct DsaFree {
        void operator()(DSA *d) const { DSA_release(d); }
    };
    // Signing takes exactly three pairs: 2048/224, 2048/256 and 3072/256. Verifying takes those
    // and older sizes as well, with 512 for p and 160 for q as the lower ends shown here. Larger
    // is not always better: 4096/256 fails both.
    const struct {
        int l, n;
        int verify, sign;
    } dsa[] = {
        {1024, 160, 1, 0}, {1024, 128, 0, 0}, {511, 160, 0, 0},  {512, 160, 1, 0},
        {2048, 160, 1, 0}, {1536, 224, 1, 0}, {2048, 224, 1, 1}, {2048, 256, 1, 1},
        {3072, 256, 1, 1}, {3072, 224, 0, 0}, {4096, 256, 0, 0},
    };
    for (const auto &c : dsa) {
        std::unique_ptr<DSA, DsaFree> key(DSA_create());
        ASSERT_EQ(1, DSA_set0_domain_params(key.get(), of_bits(c.l), of_bits(c.n), of_bits(2)));
        EXPECT_EQ(c.verify, kvrl_dsa_key_ok(key.get(), 0)) << c.l << "/" << c.n;
        EXPECT_EQ(c.sign, kvrl_dsa_key_ok(key.get(), 1)) << c.l << "/" << c.n;
    }

    struct DhFree {
        void operator()(DH *d) const { DH_release(d); }
    };
    // Without a recorded group only the two pairs with a 2048-bit p pass; 3072/256 fails although
    // both numbers are large enough.
    const struct {
        int l, n, ok;
    } dh[] = {{2048, 224, 1}, {2048, 256, 1}, {2048, 160, 0}, {3072, 256, 0}, {1024, 160, 0}};
    for (const auto &c : dh) {
        std::unique_ptr<DH, DhFree> key(DH_create());
        ASSERT_EQ(1, DH_set0_domain_params(key.get(), of_bits(c.l), of_bits(c.n), of_bits(2)));
        EXPECT_EQ(c.ok, kvrl_dh_key_ok(key.get())) << c.l << "/" << c.n;
    }
}

// The same rules read from keys: a named group passes whatever its q; the
// RFC 5114 groups count as named, a 1024-bit one still fails on L; the same
// numbers without a recorded group follow the pair rule; a key without q
// fails.
TEST_F(SecurityChecks, KeysOfTheFiniteFieldTypes) {
    struct DhFree {
        void operator()(DH *d) const { DH_release(d); }
    };
    using Dh = std::unique_ptr<DH, DhFree>;
    const struct {
        int nid, ok;
    } groups[] = {
        {NID_ffdhe2048, 1}, {NID_modp_3072, 1}, {KVRL_FFC_GROUP_DH_2048_224, 1}, {KVRL_FFC_GROUP_DH_1024_160, 0}};
    for (const auto &g : groups) {
        Dh dh(kvrl_dh_new_by_nid_ex(nullptr, g.nid));
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(g.ok, kvrl_dh_key_ok(dh.get())) << g.nid;
    }
    // ffdhe2048's numbers with the record of the group cleared: q of 2047
    // bits is no (2048, 224) or (2048, 256) pair.
    Dh plain(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048));
    ASSERT_NE(plain, nullptr);
    // The pointer leads into the key itself, so this changes the key under test and leaves p and q
    // as they were.
    kvrl_dh_get0_ffc_params(plain.get())->nid = 0;
    EXPECT_EQ(0, kvrl_dh_key_ok(plain.get()));
    Dh empty(DH_create());
    EXPECT_EQ(0, kvrl_dh_key_ok(empty.get()));

    struct DsaFree {
        void operator()(DSA *d) const { DSA_release(d); }
    };
    std::unique_ptr<DSA, DsaFree> dsa(DSA_create());
    ASSERT_NE(dsa, nullptr);
    // Without p and q even the laxer rule for verifying fails.
    EXPECT_EQ(0, kvrl_dsa_key_ok(dsa.get(), 0));
    // p and q of 2048 and 224 bits (their values do not matter here).
    BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new();
    ASSERT_TRUE(p != nullptr && q != nullptr && g != nullptr);
    // Bits count from zero, so setting bit 2047 makes a number of 2048 bits, and bit 223 below one
    // of 224.
    ASSERT_EQ(1, BN_set_bit(p, 2047));
    ASSERT_EQ(1, BN_set_bit(q, 223));
    ASSERT_EQ(1, BN_set_word(g, 2));
    // From here on the key owns p, q and g, and its deleter releases them.
    ASSERT_EQ(1, DSA_set0_domain_params(dsa.get(), p, q, g));
    EXPECT_EQ(1, kvrl_dsa_key_ok(dsa.get(), 1));
    EXPECT_EQ(1, kvrl_dsa_key_ok(dsa.get(), 0));
}

}  // namespace
