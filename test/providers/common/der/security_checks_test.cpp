// The providers' policy checks: the digest tables and their search, the
// RSA key operations, and the smallest key sizes.
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/prov_der.h"

#include <kovrel/objects.h>

#include <memory>
#include <set>
#include <string>

namespace {

using namespace kvrl::prov_check;  // NOLINT: the checks under test
namespace nid = kvrl::nid;

// A digest as the envelope layer names it: known under a set of names.
struct Digest {
    std::set<std::string> names;
    bool operator()(const char *name) const { return names.count(name) != 0; }
};

class SecurityChecks : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(SecurityChecks, DigestsAreFoundByAnyOfTheirNames) {
    const struct {
        Digest md;
        int approved, rsa_sign;
    } cases[] = {
        {{{"SHA2-256", "SHA-256", "SHA256"}}, nid::sha256, nid::sha256},
        {{{"SHA1", "SHA-1"}}, nid::sha1, nid::sha1},
        {{{"SHA2-512/224", "SHA-512/224"}}, nid::sha512_224, nid::sha512_224},
        {{{"SHA3-384"}}, nid::sha3_384, nid::sha3_384},
        {{{"MD5", "SSL3-MD5"}}, 0, nid::md5},
        {{{"MD5-SHA1"}}, 0, nid::md5_sha1},
        {{{"SM3"}}, 0, nid::sm3},
        {{{"RIPEMD160", "RIPEMD-160"}}, 0, nid::ripemd160},
        {{{"BLAKE2B-512"}}, 0, 0},
        {{{"SHAKE-256"}}, 0, 0},
        {{{}}, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string what = c.md.names.empty() ? "(none)" : *c.md.names.begin();
        EXPECT_EQ(c.approved, approved_nid(c.md)) << what;
        EXPECT_EQ(c.rsa_sign, rsa_sign_md_nid(c.md)) << what;
    }
    // The first row a digest answers to wins, in the table's order.
    const Digest both{{"SHA2-256", "SHA1"}};
    EXPECT_EQ(nid::sha1, approved_nid(both));
    EXPECT_EQ(nid::md2, find_nid_in(kRsaSignDigests, Digest{{"MD2", "MD4"}}));
    EXPECT_EQ(11u, std::size(kApprovedDigests));
    EXPECT_EQ(7u, std::size(kRsaSignDigests));
}

TEST_F(SecurityChecks, RsaKeyOperations) {
    const struct {
        int op;
        int protect;       // for a plain RSA key
        bool pss_refused;  // for an RSASSA-PSS key
    } cases[] = {
        {kOpSign, 1, false},          {kOpSignMessage, 1, false},  {kOpVerify, 0, false},
        {kOpVerifyMessage, 0, false}, {kOpVerifyRecover, 0, true}, {kOpDecrypt, 0, true},
        {kOpDecapsulate, 0, true},    {kOpEncrypt, 1, true},       {kOpEncapsulate, 1, true},
    };
    for (const auto &c : cases) {
        int protect = -1;
        ASSERT_TRUE(rsa_op_protect(KVRL_RSA_FLAG_TYPE_RSA, c.op, protect)) << c.op;
        EXPECT_EQ(c.protect, protect) << c.op;
        protect = -1;
        EXPECT_EQ(!c.pss_refused, rsa_op_protect(KVRL_RSA_FLAG_TYPE_PSS | 0x20, c.op, protect)) << c.op;
        if (c.pss_refused) {
            const char *data = nullptr;
            EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE),
                      ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, nullptr))
                << c.op;
            EXPECT_EQ("operation: " + std::to_string(c.op), data != nullptr ? data : "") << c.op;
            ERR_clear_all();
        } else {
            EXPECT_EQ(c.protect, protect) << c.op;
        }
    }
    int protect = -1;
    EXPECT_FALSE(rsa_op_protect(KVRL_RSA_FLAG_TYPE_RSA, 128, protect));
    const char *data = nullptr;
    EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR),
              ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
    EXPECT_STREQ("invalid operation: 128", data);
    EXPECT_EQ(-1, protect);
}

TEST_F(SecurityChecks, KeySizes) {
    EXPECT_TRUE(rsa_size_ok(2048, true));
    EXPECT_FALSE(rsa_size_ok(2047, true));
    EXPECT_TRUE(rsa_size_ok(1024, false));
    EXPECT_FALSE(rsa_size_ok(1023, false));
    // Strength is half the order's bits, rounded down.
    EXPECT_TRUE(ec_strength_ok(224, true));
    EXPECT_FALSE(ec_strength_ok(223, true));
    EXPECT_TRUE(ec_strength_ok(161, false));
    EXPECT_FALSE(ec_strength_ok(159, false));
    EXPECT_EQ(1, kvrl_sym_key_length_ok(14));
    EXPECT_EQ(0, kvrl_sym_key_length_ok(13));
    EXPECT_EQ(0, kvrl_sym_key_length_ok(0));

    const struct {
        int l, n;
        bool verify, sign;
    } dsa[] = {
        {1024, 160, true, false}, {1024, 128, false, false}, {511, 160, false, false},  {512, 160, true, false},
        {2048, 160, true, false}, {1536, 224, true, false},  {2048, 224, true, true},   {2048, 256, true, true},
        {3072, 256, true, true},  {3072, 224, false, false}, {4096, 256, false, false}, {2048, 0, false, false},
        {0, 256, false, false},
    };
    for (const auto &c : dsa) {
        EXPECT_EQ(c.verify, dsa_sizes_ok(c.l, c.n, false)) << c.l << "/" << c.n;
        EXPECT_EQ(c.sign, dsa_sizes_ok(c.l, c.n, true)) << c.l << "/" << c.n;
    }

    const struct {
        int l, n;
        bool unnamed, named;
    } dh[] = {
        {2048, 224, true, true},   {2048, 256, true, true}, {2048, 160, false, true}, {3072, 256, false, true},
        {1024, 160, false, false}, {2048, 0, false, false}, {0, 256, false, false},
    };
    for (const auto &c : dh) {
        EXPECT_EQ(c.unnamed, dh_sizes_ok(c.l, c.n, false)) << c.l << "/" << c.n;
        EXPECT_EQ(c.named, dh_sizes_ok(c.l, c.n, true)) << c.l << "/" << c.n;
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
    kvrl_dh_get0_ffc_params(plain.get())->nid = 0;
    EXPECT_EQ(0, kvrl_dh_key_ok(plain.get()));
    Dh empty(DH_create());
    EXPECT_EQ(0, kvrl_dh_key_ok(empty.get()));

    struct DsaFree {
        void operator()(DSA *d) const { DSA_release(d); }
    };
    std::unique_ptr<DSA, DsaFree> dsa(DSA_create());
    ASSERT_NE(dsa, nullptr);
    EXPECT_EQ(0, kvrl_dsa_key_ok(dsa.get(), 0));
    // p and q of 2048 and 224 bits (their values do not matter here).
    BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new();
    ASSERT_TRUE(p != nullptr && q != nullptr && g != nullptr);
    ASSERT_EQ(1, BN_set_bit(p, 2047));
    ASSERT_EQ(1, BN_set_bit(q, 223));
    ASSERT_EQ(1, BN_set_word(g, 2));
    ASSERT_EQ(1, DSA_set0_domain_params(dsa.get(), p, q, g));
    EXPECT_EQ(1, kvrl_dsa_key_ok(dsa.get(), 1));
    EXPECT_EQ(1, kvrl_dsa_key_ok(dsa.get(), 0));
}

}  // namespace
