// DANE TLSA matching over certtool's chain, with association data that
// GnuTLS's danetool printed for its certificates: usages at their depths,
// selectors, digest ranking, PKIX records, raw public keys and the bare
// trust-anchor key.
#include "test/crypto/x509/chain_build.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/dane.h"
#include "internal/mem.h"

#include <string>
#include <vector>

namespace {

using kvrl::dane::Data;
using kvrl::dane::Tlsa;
using x509_test::Cert;

// danetool --tlsa-rr over leaf_policy1 (SubjectPublicKeyInfo SHA-256 and
// SHA-512, certificate SHA-256) and inter (SubjectPublicKeyInfo SHA-256);
// certtool --pubkey-info for the leaf's SubjectPublicKeyInfo.
const std::vector<uint8_t> kLeafSpki256 =
    kvrl_test::from_hex("5905520723c903177d5ebaed37638d79aa5a1c765123fe38cc5dc0ba9521441c");
const std::vector<uint8_t> kLeafCert256 =
    kvrl_test::from_hex("d0d772b8d92ba19a888c4f140249f12f4c818eb1e1b1c8433eb0be9ab30c5c03");
const std::vector<uint8_t> kLeafSpki512 = kvrl_test::from_hex(
    "3a5d505d1f3bea3c2d070b83c6b12ab6ff1fe91d46cd5d968fe17c6359d0a0b7e7efadfbd113a2f9ee713d4d4719260dff15e22e90e830"
    "a3c881d870e918bae7");
const std::vector<uint8_t> kInterSpki256 =
    kvrl_test::from_hex("30188e74b6f000771cd7b692dcd55b7f2078d05bc912d26c042da7be366b45c5");
const std::vector<uint8_t> kLeafSpki = kvrl_test::from_hex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004bd75cba1f8c8b91f587a154ba899675602856f6854d0385336215ecc"
    "227cf3a61d0cf2714aa6fe63ca032191a53942e84ad8eead638abe9108d092c7d2dbfa97");
const std::vector<uint8_t> kWrong(32, 0xA5);

// The TLS layer's DANE data over a list of records.
class Dane {
  public:
    explicit Dane(std::vector<Tlsa> records) : records_(std::move(records)) {
        for (const Tlsa &t : records_) {
            KOVREL_sk_append(sk_.get(), &t);
            data_.umask |= 1u << t.usage;
        }
        data_.dctx = &types_;
        data_.trecs = sk_.get();
    }
    ~Dane() { kvrl::dane::reset(data_); }
    Dane(const Dane &) = delete;
    Dane &operator=(const Dane &) = delete;
    Data &data() { return data_; }
    const Tlsa *record(size_t i) const { return &records_[i]; }

  private:
    const EVP_MD *mds_[3] = {nullptr, EVP_sha256(), EVP_sha512()};
    const uint8_t ord_[3] = {0, 1, 2};
    kvrl::dane::MatchingTypes types_{mds_, ord_, 2};
    std::vector<Tlsa> records_;
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk_{KOVREL_sk_create()};
    Data data_{nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, -1, 0};
};

Tlsa rec(uint8_t usage, uint8_t selector, uint8_t mtype, const std::vector<uint8_t> &data, EVP_PKEY *key = nullptr) {
    return Tlsa{usage, selector, mtype, data.data(), data.size(), key};
}

class X509Dane : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        leaf_ = x509_test::load_check_fixture("leaf_policy1");
        inter_ = x509_test::load_check_fixture("inter");
        root_ = x509_test::load_check_fixture("root");
        ASSERT_TRUE(leaf_ && inter_ && root_);
    }
    void TearDown() override { ERR_clear_all(); }
    Cert leaf_, inter_, root_;
};

TEST_F(X509Dane, EndEntityRecords) {
    const struct {
        const char *name;
        std::vector<Tlsa> records;
        int expected;
        int matched;  // index of the matched record, -1 none
    } rows[] = {
        {"DaneEeSpkiSha256", {rec(3, 1, 1, kLeafSpki256)}, 1, 0},
        {"DaneEeCertSha256", {rec(3, 1, 1, kWrong), rec(3, 0, 1, kLeafCert256)}, 1, 1},
        {"DaneEeSpkiSha512", {rec(3, 1, 2, kLeafSpki512)}, 1, 0},
        {"DaneEeSpkiFull", {rec(3, 1, 0, kLeafSpki)}, 1, 0},
        {"NoMatch", {rec(3, 1, 1, kWrong), rec(3, 0, 1, kWrong)}, 0, -1},
        // The first record ranks SHA-512 first: the later SHA-256 record is
        // skipped, a later full record still compared.
        {"LowerRankedDigestSkipped", {rec(3, 1, 2, kWrong), rec(3, 1, 1, kLeafSpki256)}, 0, -1},
        {"FullAfterBestDigest", {rec(3, 1, 2, kWrong), rec(3, 1, 1, kLeafSpki256), rec(3, 1, 0, kLeafSpki)}, 1, 2},
        // A PKIX-EE match is recorded but decides nothing.
        {"PkixEe", {rec(1, 1, 1, kLeafSpki256)}, 0, 0},
        // Trust-anchor usages do not apply at depth 0.
        {"TaUsageAtLeaf", {rec(2, 1, 1, kLeafSpki256)}, 0, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Dane dane(row.records);
        EXPECT_EQ(row.expected, kvrl::dane::match(dane.data(), leaf_.get(), 0, 1));
        if (row.matched < 0) {
            EXPECT_EQ(-1, dane.data().mdpth);
            EXPECT_EQ(nullptr, dane.data().mtlsa);
            EXPECT_EQ(nullptr, dane.data().mcert);
        } else {
            EXPECT_EQ(0, dane.data().mdpth);
            EXPECT_EQ(dane.record(static_cast<size_t>(row.matched)), dane.data().mtlsa);
            EXPECT_EQ(leaf_.get(), dane.data().mcert);
        }
    }
}

TEST_F(X509Dane, IssuerDepths) {
    Dane dane({rec(2, 1, 1, kInterSpki256), rec(0, 1, 1, kInterSpki256)});
    // Untrusted at depth 1: the DANE-TA record matches.
    EXPECT_EQ(1, kvrl::dane::match(dane.data(), inter_.get(), 1, 2));
    EXPECT_EQ(1, dane.data().mdpth);
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    kvrl::dane::reset(dane.data());
    // From the trust store only PKIX usages count: PKIX-TA is recorded.
    EXPECT_EQ(0, kvrl::dane::match(dane.data(), inter_.get(), 1, 1));
    EXPECT_EQ(dane.record(1), dane.data().mtlsa);
    EXPECT_EQ(1, dane.data().mdpth);
    // Once something matched, PKIX records are no longer tested.
    EXPECT_EQ(0, kvrl::dane::match(dane.data(), inter_.get(), 2, 1));
    EXPECT_EQ(1, dane.data().mdpth);
}

// A PKIX-EE match of the leaf stays recorded; later PKIX-TA records are not
// tested.
TEST_F(X509Dane, PkixEeThenTa) {
    Dane dane({rec(1, 1, 1, kLeafSpki256), rec(0, 1, 1, kInterSpki256)});
    EXPECT_EQ(0, kvrl::dane::match(dane.data(), leaf_.get(), 0, 1));
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    EXPECT_EQ(0, kvrl::dane::match(dane.data(), inter_.get(), 1, 1));
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    EXPECT_EQ(leaf_.get(), dane.data().mcert);
}

TEST_F(X509Dane, BadSelector) {
    Dane dane({rec(3, 2, 1, kLeafSpki256)});
    ERR_clear_all();
    EXPECT_EQ(-1, kvrl::dane::match(dane.data(), leaf_.get(), 0, 1));
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509, r.lib);
    EXPECT_EQ(X509_R_BAD_SELECTOR, r.reason);
}

TEST_F(X509Dane, RawPublicKey) {
    EVP_PKEY *key = X509_get0_pkey(leaf_.get());
    ASSERT_NE(key, nullptr);
    const struct {
        const char *name;
        std::vector<Tlsa> records;
        int expected;
    } rows[] = {
        {"Sha256", {rec(3, 1, 1, kWrong), rec(3, 1, 1, kLeafSpki256)}, 1},
        {"Full", {rec(3, 1, 2, kWrong), rec(3, 1, 0, kLeafSpki)}, 1},
        {"CertificateSelectorIgnored", {rec(3, 0, 1, kLeafCert256)}, 0},
        {"OtherUsageIgnored", {rec(2, 1, 1, kLeafSpki256)}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Dane dane(row.records);
        EXPECT_EQ(row.expected, kvrl::dane::match_raw_key(dane.data(), key));
        EXPECT_EQ(row.expected == 1 ? 0 : -1, dane.data().mdpth);
    }
}

// The intermediate's key, given bare in a DANE-TA record, signed the leaf.
TEST_F(X509Dane, BareTrustAnchorKey) {
    EVP_PKEY *inter_key = X509_get0_pkey(inter_.get());
    EVP_PKEY *root_key = X509_get0_pkey(root_.get());
    Dane dane(
        {rec(2, 1, 0, kWrong, root_key), rec(2, 1, 1, kInterSpki256, inter_key), rec(2, 1, 0, kWrong, inter_key)});
    EXPECT_EQ(dane.record(2), kvrl::dane::bare_key_signer(dane.data(), leaf_.get()));
    EXPECT_EQ(dane.record(0), kvrl::dane::bare_key_signer(dane.data(), inter_.get()));
    Dane none({rec(2, 1, 0, kWrong, root_key)});
    EXPECT_EQ(nullptr, kvrl::dane::bare_key_signer(none.data(), leaf_.get()));
}

}  // namespace
