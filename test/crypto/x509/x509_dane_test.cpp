// DANE TLSA matching over certtool's chain, with association data that
// GnuTLS's danetool printed for its certificates: usages at their depths,
// selectors, digest ranking, PKIX records, raw public keys and the bare
// trust-anchor key; then the same records through X509_verify_cert, the
// DANE record filled as the TLS layer fills it.
#include "test/crypto/x509/chain_build.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/dane.h"
#include "internal/mem.h"
#include "internal/x509_vfy.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kvrl::dane::Data;
using kvrl::dane::tlsa_record;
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
    explicit Dane(std::vector<tlsa_record> records) : records_(std::move(records)) {
        for (const tlsa_record &t : records_) {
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
    const tlsa_record *record(size_t i) const { return &records_[i]; }

  private:
    const EVP_MD *mds_[3] = {nullptr, EVP_sha256(), EVP_sha512()};
    const uint8_t ord_[3] = {0, 1, 2};
    kvrl::dane::MatchingTypes types_{mds_, ord_, 2};
    std::vector<tlsa_record> records_;
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk_{KOVREL_sk_create()};
    Data data_{nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, -1, 0};
};

tlsa_record rec(uint8_t usage, uint8_t selector, uint8_t mtype, const std::vector<uint8_t> &data,
                EVP_PKEY *key = nullptr) {
    return tlsa_record{usage, selector, mtype, data.data(), data.size(), key};
}

// dane_match through a verification context carrying the DANE data, with
// num_untrusted of the chain's certificates not from the trust store.
int match(Data &dane, X509 *cert, int depth, int num_untrusted) {
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!ctx) {
        return -2;
    }
    X509_STORE_CTX_set0_dane(ctx.get(), &dane);
    ctx.get()->num_untrusted = num_untrusted;
    return kvrl::dane::dane_match(ctx.get(), cert, depth);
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
        std::vector<tlsa_record> records;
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
        EXPECT_EQ(row.expected, match(dane.data(), leaf_.get(), 0, 1));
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
    EXPECT_EQ(1, match(dane.data(), inter_.get(), 1, 2));
    EXPECT_EQ(1, dane.data().mdpth);
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    kvrl::dane::reset(dane.data());
    // From the trust store only PKIX usages count: PKIX-TA is recorded.
    EXPECT_EQ(0, match(dane.data(), inter_.get(), 1, 1));
    EXPECT_EQ(dane.record(1), dane.data().mtlsa);
    EXPECT_EQ(1, dane.data().mdpth);
    // Once something matched, PKIX records are no longer tested.
    EXPECT_EQ(0, match(dane.data(), inter_.get(), 2, 1));
    EXPECT_EQ(1, dane.data().mdpth);
}

// A PKIX-EE match of the leaf stays recorded; later PKIX-TA records are not
// tested.
TEST_F(X509Dane, PkixEeThenTa) {
    Dane dane({rec(1, 1, 1, kLeafSpki256), rec(0, 1, 1, kInterSpki256)});
    EXPECT_EQ(0, match(dane.data(), leaf_.get(), 0, 1));
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    EXPECT_EQ(0, match(dane.data(), inter_.get(), 1, 1));
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    EXPECT_EQ(leaf_.get(), dane.data().mcert);
}

TEST_F(X509Dane, BadSelector) {
    Dane dane({rec(3, 2, 1, kLeafSpki256)});
    ERR_clear_all();
    EXPECT_EQ(-1, match(dane.data(), leaf_.get(), 0, 1));
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509, r.lib);
    EXPECT_EQ(X509_R_BAD_SELECTOR, r.reason);
}

TEST_F(X509Dane, RawPublicKey) {
    EVP_PKEY *key = X509_get0_pkey(leaf_.get());
    ASSERT_NE(key, nullptr);
    const struct {
        const char *name;
        std::vector<tlsa_record> records;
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

// A chain pruned back for another try drops what was found above the cut:
// the match with its record and certificate, and the PKIX depth.
TEST_F(X509Dane, ForgetFrom) {
    Dane dane({rec(2, 1, 1, kInterSpki256)});
    ASSERT_EQ(1, match(dane.data(), inter_.get(), 1, 2));
    dane.data().pdpth = 2;
    kvrl::dane::forget_from(dane.data(), 2);
    EXPECT_EQ(1, dane.data().mdpth);
    EXPECT_EQ(dane.record(0), dane.data().mtlsa);
    EXPECT_EQ(inter_.get(), dane.data().mcert);
    EXPECT_EQ(-1, dane.data().pdpth);
    kvrl::dane::forget_from(dane.data(), 1);
    EXPECT_EQ(-1, dane.data().mdpth);
    EXPECT_EQ(nullptr, dane.data().mtlsa);
    EXPECT_EQ(nullptr, dane.data().mcert);
}

// ---- Through X509_verify_cert ----------------------------------------------------

using Bytes = std::vector<uint8_t>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;

constexpr uint32_t kJan2027 = 1798761600u;  // inside every validity period

// A TLSA record of a row: the association data of a certificate of
// test/vectors/x509_verify/ for the selector and matching type (tlsa.txt,
// from danetool and certtool), or those bytes with the last one changed.
struct Rec {
    const char *cert;
    uint8_t usage, selector, mtype;
    bool wrong = false;
};

// The TLS layer's DANE record over the records of a row, made as it makes
// it: records ordered by usage, selector and digest rank (descending),
// full certificates of trust-anchor records decoded into the extra
// certificates, the key of DANE-TA SubjectPublicKeyInfo full records
// decoded.
class TlsaRecord {
  public:
    TlsaRecord(const std::vector<Rec> &recs, const std::map<std::tuple<std::string, int, int>, Bytes> &assoc,
               unsigned long flags) {
        for (const Rec &r : recs) {
            // Selector 2 does not exist: it borrows the SubjectPublicKeyInfo data.
            Bytes d = assoc.at({r.cert, r.selector > 1 ? 1 : r.selector, r.mtype});
            if (r.wrong) {
                d.back() ^= 1;
            }
            data_.push_back(d);
        }
        for (size_t i = 0; i < recs.size(); ++i) {
            const Rec &r = recs[i];
            EVP_PKEY *key = nullptr;
            const unsigned char *p = data_[i].data();
            if (r.mtype == 0 && r.selector == 0 && (r.usage == 0 || r.usage == 2)) {
                X509 *x = d2i_X509(nullptr, &p, static_cast<long>(data_[i].size()));
                EXPECT_NE(x, nullptr);
                KOVREL_sk_append(certs_.get(), x);
            } else if (r.mtype == 0 && r.selector == 1 && r.usage == 2) {
                key = d2i_PUBKEY(nullptr, &p, static_cast<long>(data_[i].size()));
                EXPECT_NE(key, nullptr);
                keys_.emplace_back(key);
            }
            tlsa_.push_back(tlsa_record{r.usage, r.selector, r.mtype, data_[i].data(), data_[i].size(), key});
            dane_.umask |= 1u << r.usage;
        }
        std::stable_sort(tlsa_.begin(), tlsa_.end(), [this](const tlsa_record &a, const tlsa_record &b) {
            return std::make_tuple(a.usage, a.selector, ord_[a.matching_type]) >
                   std::make_tuple(b.usage, b.selector, ord_[b.matching_type]);
        });
        for (const tlsa_record &t : tlsa_) {
            KOVREL_sk_append(sk_.get(), &t);
        }
        dane_.dctx = &types_;
        dane_.trecs = sk_.get();
        dane_.certs = certs_.get();
        dane_.flags = flags;
    }
    ~TlsaRecord() {
        kvrl::dane::reset(dane_);
        KOVREL_sk_release_all(certs_.release(), [](void *x) { X509_free(static_cast<X509 *>(x)); });
    }
    TlsaRecord(const TlsaRecord &) = delete;
    TlsaRecord &operator=(const TlsaRecord &) = delete;
    SSL_DANE *get() { return &dane_; }

  private:
    const EVP_MD *mds_[3] = {nullptr, EVP_sha256(), EVP_sha512()};
    const uint8_t ord_[3] = {0, 1, 2};
    kvrl::dane::MatchingTypes types_{mds_, ord_, 2};
    std::vector<Bytes> data_;
    std::vector<tlsa_record> tlsa_;
    std::vector<Key> keys_;
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk_{KOVREL_sk_create()};
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> certs_{KOVREL_sk_create()};
    SSL_DANE dane_{nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, -1, 0};
};

class DaneVerify : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        for (const char *name : {"leaf", "inter", "root"}) {
            std::ifstream in(kvrl_test::vector_path(std::string("x509_verify/") + name + ".der"), std::ios::binary);
            const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            certs_.emplace(name, x509_test::decode_cert(der));
            ASSERT_NE(certs_[name], nullptr) << name;
        }
        std::ifstream in(kvrl_test::vector_path("x509_verify/tlsa.txt"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string cert, hex;
            int selector = 0, mtype = 0;
            fields >> cert >> selector >> mtype >> hex;
            assoc_[{cert, selector, mtype}] = kvrl_test::from_hex(hex);
        }
        ASSERT_EQ(18u, assoc_.size());
    }
    void TearDown() override { ERR_clear_all(); }

    X509 *cert(const std::string &name) { return certs_.at(name).get(); }

    struct Outcome {
        int ret, error, depth, chain, num_untrusted;
        int mdpth, pdpth, bare;
        const X509 *mcert;
        const tlsa_record *mtlsa;
    };

    // untrusted: null for no list at all, else the names (possibly none).
    Outcome run(TlsaRecord &dane, const std::vector<std::string> *untrusted, const std::vector<std::string> &trusted,
                const char *host = nullptr, X509_STORE_CTX_verify_cb cb = nullptr) {
        Store store(X509_STORE_new());
        for (const auto &t : trusted) {
            EXPECT_EQ(1, X509_STORE_add_cert(store.get(), cert(t)));
        }
        kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk(untrusted != nullptr ? KOVREL_sk_create() : nullptr);
        for (size_t i = 0; untrusted != nullptr && i < untrusted->size(); ++i) {
            KOVREL_sk_append(sk.get(), cert((*untrusted)[i]));
        }
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), cert("leaf"), sk.get()));
        X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
        X509_STORE_CTX_set0_dane(ctx.get(), dane.get());
        if (host != nullptr) {
            EXPECT_EQ(1, X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0));
        }
        if (cb != nullptr) {
            X509_STORE_CTX_set_verify_cb(ctx.get(), cb);
        }
        Outcome o{};
        o.ret = X509_verify_cert(ctx.get());
        o.error = X509_STORE_CTX_get_error(ctx.get());
        o.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        o.chain = KOVREL_sk_count(X509_STORE_CTX_get0_chain(ctx.get()));
        o.num_untrusted = X509_STORE_CTX_get_num_untrusted(ctx.get());
        o.bare = ctx->signed_by_bare_key;
        const SSL_DANE *d = dane.get();
        o.mdpth = d->mdpth;
        o.pdpth = d->pdpth;
        o.mcert = d->mcert;
        o.mtlsa = d->mtlsa;
        return o;
    }

    std::map<std::string, Cert> certs_;
    std::map<std::tuple<std::string, int, int>, Bytes> assoc_;
};

const std::vector<std::string> kNone;
const std::vector<std::string> kInter = {"inter"};
const std::vector<std::string> kInterRoot = {"inter", "root"};
const std::vector<std::string> kRoot = {"root"};

TEST_F(DaneVerify, Table) {
    const struct {
        const char *name;
        std::vector<Rec> recs;
        const std::vector<std::string> *untrusted;
        std::vector<std::string> trusted;
        const char *host;
        unsigned long flags;
        int ret, error, depth, chain;
        int mdpth, pdpth;
        const char *mcert;  // the certificate matched, "" for none
        int num_untrusted;  // -1: not looked at
        int bare;
    } rows[] = {
        // DANE-EE decides at the leaf: a chain of one, no chain building.
        {"DaneEeSpkiFull", {{"leaf", 3, 1, 0}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        {"DaneEeSpkiSha256", {{"leaf", 3, 1, 1}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        {"DaneEeSpkiSha512", {{"leaf", 3, 1, 2}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        {"DaneEeCertFull", {{"leaf", 3, 0, 0}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        {"DaneEeCertSha256", {{"leaf", 3, 0, 1}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        {"DaneEeCertSha512", {{"leaf", 3, 0, 2}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 1, 0, -1, "leaf", 1, 0},
        // The trust store has the chain's root, but DANE-EE records alone
        // leave it out.
        {"DaneEeNoMatch",
         {{"leaf", 3, 1, 1, true}, {"leaf", 3, 0, 2, true}},
         &kInter,
         {"root"},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         0,
         1,
         -1,
         -1,
         "",
         1,
         0},
        // The expected host name is checked after a DANE-EE match unless
        // the record's flags say not to.
        {"DaneEeHostMatches",
         {{"leaf", 3, 1, 1}},
         &kInter,
         {},
         "leaf.example",
         0,
         1,
         X509_V_OK,
         0,
         1,
         0,
         -1,
         "leaf",
         1,
         0},
        {"DaneEeHostDiffers",
         {{"leaf", 3, 1, 1}},
         &kInter,
         {},
         "other.example",
         0,
         0,
         X509_V_ERR_HOSTNAME_MISMATCH,
         0,
         1,
         0,
         -1,
         "leaf",
         1,
         0},
        {"DaneEeNoNameChecks",
         {{"leaf", 3, 1, 1}},
         &kInter,
         {},
         "other.example",
         kvrl::dane::kFlagNoEeNameChecks,
         1,
         X509_V_OK,
         0,
         1,
         0,
         -1,
         "leaf",
         1,
         0},
        // DANE-TA: the chain ends at the matched certificate, which counts
        // with the one below it as trusted.
        {"DaneTaInterSpkiSha256",
         {{"inter", 2, 1, 1}},
         &kInterRoot,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         2,
         1,
         -1,
         "inter",
         0,
         0},
        {"DaneTaInterCertSha512",
         {{"inter", 2, 0, 2}},
         &kInterRoot,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         2,
         1,
         -1,
         "inter",
         0,
         0},
        {"DaneTaRootCertSha256",
         {{"root", 2, 0, 1}},
         &kInterRoot,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         3,
         2,
         -1,
         "root",
         1,
         0},
        {"DaneTaRootSpkiSha512",
         {{"root", 2, 1, 2}},
         &kInterRoot,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         3,
         2,
         -1,
         "root",
         1,
         0},
        // A full certificate record supplies a trust anchor the peer did
        // not send.
        {"DaneTaRootCertFullNotSent",
         {{"root", 2, 0, 0}},
         &kInter,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         3,
         2,
         -1,
         "root",
         1,
         0},
        // Without an untrusted list there is no untrusted search, so the
        // record's certificate is not offered either.
        {"DaneTaCertFullWithoutUntrustedList",
         {{"inter", 2, 0, 0}},
         nullptr,
         {},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         0,
         1,
         -1,
         -1,
         "",
         1,
         0},
        // A bare key: the chain ends at the certificate it signed.
        {"DaneTaRootBareKey", {{"root", 2, 1, 0}}, &kInter, {}, nullptr, 0, 1, X509_V_OK, 0, 2, 1, -1, "", -1, 1},
        {"DaneTaInterBareKeyLeafAlone",
         {{"inter", 2, 1, 0}},
         &kNone,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         1,
         0,
         -1,
         "",
         -1,
         1},
        // A key that signed nothing in the chain.
        {"DaneTaBareKeyNotASigner",
         {{"leaf", 2, 1, 0}},
         &kInter,
         {},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         1,
         2,
         -1,
         -1,
         "",
         -1,
         0},
        // DANE usages only: the store's root is not used.
        {"DaneTaNoMatch",
         {{"inter", 2, 1, 1, true}},
         &kInterRoot,
         {"root"},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         2,
         3,
         -1,
         -1,
         "",
         -1,
         0},
        // A DANE-EE record that does not match leaves the DANE-TA one to
        // decide.
        {"DaneEeWrongDaneTaRight",
         {{"leaf", 3, 1, 1, true}, {"inter", 2, 1, 1}},
         &kInter,
         {},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         2,
         1,
         -1,
         "inter",
         0,
         0},
        // PKIX-TA: the store's anchor must also match a record.
        {"PkixTaRootSpki", {{"root", 0, 1, 1}}, &kInter, {"root"}, nullptr, 0, 1, X509_V_OK, 0, 3, 2, 2, "root", 2, 0},
        {"PkixTaRootCertFull",
         {{"root", 0, 0, 0}},
         &kInter,
         {"root"},
         nullptr,
         0,
         1,
         X509_V_OK,
         0,
         3,
         2,
         2,
         "root",
         2,
         0},
        {"PkixTaNoMatch",
         {{"root", 0, 1, 1, true}},
         &kInter,
         {"root"},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         2,
         3,
         -1,
         2,
         "",
         2,
         0},
        {"PkixTaNoAnchor",
         {{"root", 0, 1, 1}},
         &kInter,
         {},
         nullptr,
         0,
         0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         2,
         -1,
         -1,
         "",
         2,
         0},
        // PKIX-EE: the leaf matched, the chain still needs PKIX trust.
        {"PkixEeLeaf", {{"leaf", 1, 1, 1}}, &kInter, {"root"}, nullptr, 0, 1, X509_V_OK, 0, 3, 0, 2, "leaf", 2, 0},
        {"PkixEeLeafNoAnchor",
         {{"leaf", 1, 0, 2}},
         &kInter,
         {},
         nullptr,
         0,
         0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         2,
         0,
         -1,
         "leaf",
         2,
         0},
        {"PkixEeNoMatch",
         {{"leaf", 1, 1, 1, true}},
         &kInter,
         {"root"},
         nullptr,
         0,
         0,
         X509_V_ERR_DANE_NO_MATCH,
         0,
         1,
         -1,
         -1,
         "",
         1,
         0},
        // A record that cannot be matched ends the verification.
        {"BadSelector",
         {{"leaf", 3, 2, 1}},
         &kInter,
         {},
         nullptr,
         0,
         -1,
         X509_V_ERR_OUT_OF_MEM,
         0,
         1,
         -1,
         -1,
         "",
         1,
         0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TlsaRecord dane(row.recs, assoc_, row.flags);
        const Outcome o = run(dane, row.untrusted, row.trusted, row.host);
        EXPECT_EQ(row.ret, o.ret);
        EXPECT_EQ(row.error, o.error) << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(row.depth, o.depth);
        EXPECT_EQ(row.chain, o.chain);
        EXPECT_EQ(row.mdpth, o.mdpth);
        EXPECT_EQ(row.pdpth, o.pdpth);
        EXPECT_EQ(row.bare, o.bare);
        if (row.num_untrusted >= 0) {
            EXPECT_EQ(row.num_untrusted, o.num_untrusted);
        }
        if (row.mcert[0] == '\0') {
            EXPECT_EQ(nullptr, o.mcert);
        } else {
            ASSERT_NE(nullptr, o.mcert);
            EXPECT_EQ(0, X509_compare(o.mcert, cert(row.mcert)));
        }
        // A match is recorded with its record; a bare key has no certificate.
        EXPECT_EQ(o.mdpth >= 0, o.mtlsa != nullptr);
        if (row.ret == 1 && o.mtlsa != nullptr && row.mcert[0] != '\0') {
            EXPECT_EQ(0, X509_compare(o.mcert, cert(row.mcert)));
        }
    }
}

std::vector<std::pair<int, int>> g_calls;  // (ok, depth) per callback

int record_calls(int ok, X509_STORE_CTX *ctx) {
    g_calls.emplace_back(ok, X509_STORE_CTX_get_error_depth(ctx));
    return ok;
}

// A DANE-EE match asks the callback once, at the leaf; so does a DANE-TA
// match of the leaf's issuer, since the anchor at the top is taken as the
// DNS gave it: its own signature and times are not checked, only the
// leaf's signature by it.
TEST_F(DaneVerify, CallbackView) {
    const struct {
        const char *name;
        std::vector<Rec> recs;
        std::vector<std::pair<int, int>> calls;
    } rows[] = {
        {"DaneEe", {{"leaf", 3, 1, 1}}, {{1, 0}}},
        {"DaneTa", {{"inter", 2, 1, 1}}, {{1, 0}}},
        {"DaneEeNoMatch", {{"leaf", 3, 1, 1, true}}, {{0, 0}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        g_calls.clear();
        TlsaRecord dane(row.recs, assoc_, 0);
        run(dane, &kInterRoot, {}, nullptr, record_calls);
        EXPECT_EQ(row.calls, g_calls);
    }
}

// A raw public key is matched by DANE-EE SubjectPublicKeyInfo records of
// any matching type; certificate records and other usages do not count.
TEST_F(DaneVerify, RawPublicKey) {
    EVP_PKEY *key = X509_get0_pkey(cert("leaf"));
    ASSERT_NE(key, nullptr);
    const struct {
        const char *name;
        std::vector<Rec> recs;
        int ret, error;
    } rows[] = {
        {"SpkiFull", {{"leaf", 3, 1, 0}}, 1, X509_V_OK},
        {"SpkiSha256", {{"leaf", 3, 1, 1, true}, {"leaf", 3, 1, 1}}, 1, X509_V_OK},
        {"SpkiSha512", {{"leaf", 3, 1, 2}}, 1, X509_V_OK},
        {"CertOnly", {{"leaf", 3, 0, 1}}, 0, X509_V_ERR_DANE_NO_MATCH},
        {"DaneTa", {{"leaf", 2, 1, 1}}, 0, X509_V_ERR_DANE_NO_MATCH},
        {"OtherKey", {{"inter", 3, 1, 1}}, 0, X509_V_ERR_DANE_NO_MATCH},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TlsaRecord dane(row.recs, assoc_, 0);
        Ctx ctx(X509_STORE_CTX_new());
        ASSERT_EQ(1, X509_STORE_CTX_init_rpk(ctx.get(), nullptr, key));
        X509_STORE_CTX_set0_dane(ctx.get(), dane.get());
        EXPECT_EQ(row.ret, X509_verify_cert(ctx.get()));
        EXPECT_EQ(row.error, X509_STORE_CTX_get_error(ctx.get()));
        EXPECT_EQ(0, X509_STORE_CTX_get_error_depth(ctx.get()));
        EXPECT_EQ(row.ret == 1 ? 0 : -1, dane.get()->mdpth);
    }
}

}  // namespace
