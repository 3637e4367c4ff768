// Revocation checking during verification, over certtool's chains and CRLs
// made at test time by test/vectors/x509_revocation/make.sh: a table of
// chains, CRLs and flags against the verdict, code and depth, each
// verdict also put to `certtool --verify --load-crl` where certtool can
// say it; validity-time boundaries; delta CRLs (X509_CRL_diff and one made
// by hand with removeFromCRL); lists built here for the issuing
// distribution point, reasons and critical extensions; too many relative
// distribution points; the application hooks; the store's CRL lookups;
// stapled responses; X509_CRL_diff's refusals.
#include "test/crypto/x509/chain_build.h"
#include "test/crypto/x509/peer_support.h"
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;
using Sk = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

constexpr int64_t kJan2027 = 1798761600;  // 2027-01-01T00:00:00Z: every certificate valid
constexpr int64_t kFeb2026 = 1769904000;  // 2026-02-01T00:00:00Z: crl_expired's nextUpdate
constexpr int64_t kJan2030 = 1893456000;  // 2030-01-01T00:00:00Z: crl_future's lastUpdate
constexpr int64_t kJun2026 = 1780272000;  // 2026-06-01T00:00:00Z
constexpr int64_t kJan2035 = 2051222400;  // 2035-01-01T00:00:00Z

constexpr unsigned long kCrl = X509_V_FLAG_CRL_CHECK;
constexpr unsigned long kCrlAll = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;

int reason_of(uint32_t code) { return ERR_CODE_REASON(code) & 0xFFF; }

// What the callback saw: every failure reported (code, depth); a lenient
// callback lets everything pass but a revocation.
struct Seen {
    std::vector<std::pair<int, int>> reports;
    bool lenient = false;
};
Seen *g_seen = nullptr;

int recording_cb(int ok, X509_STORE_CTX *ctx) {
    if (ok == 0 && g_seen != nullptr) {
        const int err = X509_STORE_CTX_get_error(ctx);
        g_seen->reports.emplace_back(err, X509_STORE_CTX_get_error_depth(ctx));
        if (g_seen->lenient && err != X509_V_ERR_CERT_REVOKED) {
            return 1;
        }
    }
    return ok;
}

bool revoked_in(const Seen &s) {
    for (const auto &r : s.reports) {
        if (r.first == X509_V_ERR_CERT_REVOKED) {
            return true;
        }
    }
    return false;
}

Bytes crl_der(const X509_CRL *c) { return kvrl_test::der_of(c, i2d_X509_CRL); }

Crl decode_crl(const Bytes &der) {
    const unsigned char *p = der.data();
    return Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

class Revocation : public kvrl_test::OpenerTest {
  protected:
    static void SetUpTestSuite() {
        if (!kvrl_test::have_certtool()) {
            return;
        }
        char tmpl[] = "/tmp/kovrel-revocation-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = new std::string(tmpl);
        const kvrl_test::Ran r =
            kvrl_test::run("sh " + kvrl_test::vector_path("x509_revocation/make.sh") + " " + *dir_);
        ready_ = r.status == 0;
        if (!ready_) {
            std::fprintf(stderr, "make.sh failed: %s\n", r.out.c_str());
        }
    }
    static void TearDownTestSuite() {
        if (dir_ != nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(*dir_, ec);
            delete dir_;
            dir_ = nullptr;
        }
    }
    void SetUp() override {
        if (!ready_) {
            FAIL() << "certtool not installed";
        }
    }
    void TearDown() override { g_seen = nullptr; }

    static std::string path(const std::string &name) { return *dir_ + "/" + name + ".pem"; }

    X509 *cert(const std::string &name) {
        auto it = certs_.find(name);
        if (it == certs_.end()) {
            BIO *b = BIO_new_file(path(name).c_str(), "r");
            it = certs_.emplace(name, Cert(b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr))
                     .first;
            BIO_free(b);
            EXPECT_NE(it->second, nullptr) << name;
        }
        return it->second.get();
    }
    X509_CRL *crl(const std::string &name) {
        auto it = crls_.find(name);
        if (it == crls_.end()) {
            BIO *b = BIO_new_file(path(name).c_str(), "r");
            it = crls_.emplace(name, Crl(b != nullptr ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr))
                     .first;
            BIO_free(b);
            EXPECT_NE(it->second, nullptr) << name;
        }
        return it->second.get();
    }
    Key key(const std::string &name) {
        BIO *b = BIO_new_file((*dir_ + "/" + name + ".key").c_str(), "r");
        Key k(b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr);
        BIO_free(b);
        EXPECT_NE(k, nullptr) << name;
        return k;
    }
    // Keeps a list made in the test under a name, for later rows.
    X509_CRL *keep(const std::string &name, Crl c) {
        EXPECT_NE(c, nullptr) << name;
        return crls_.insert_or_assign(name, std::move(c)).first->second.get();
    }

    struct Outcome {
        int ret;
        int error;
        int depth;
    };

    // Verifies leaf over the untrusted certificates against root with the
    // CRLs given to the context; the callback records into seen.
    Outcome verify(X509 *leaf, const std::vector<X509 *> &untrusted, const std::vector<X509_CRL *> &crls,
                   unsigned long flags, Seen *seen, int64_t when = kJan2027, X509_STORE *store_in = nullptr,
                   KOVREL_SK *ocsp = nullptr) {
        Store own(store_in == nullptr ? X509_STORE_new() : nullptr);
        X509_STORE *store = store_in != nullptr ? store_in : own.get();
        if (store_in == nullptr) {
            EXPECT_EQ(X509_STORE_add_cert(store, cert("root")), 1);
        }
        Sk chain(KOVREL_sk_create());
        for (X509 *u : untrusted) {
            KOVREL_sk_append(chain.get(), u);
        }
        Sk crl_sk(KOVREL_sk_create());
        for (X509_CRL *c : crls) {
            KOVREL_sk_append(crl_sk.get(), c);
        }
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, leaf, chain.get()), 1);
        X509_STORE_CTX_set0_crls(ctx.get(), crl_sk.get());
        X509_STORE_CTX_set0_ocsp_responses(ctx.get(), ocsp);
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<KOVREL_TIME_T>(when));
        X509_STORE_CTX_set_flags(ctx.get(), flags);
        g_seen = seen;
        X509_STORE_CTX_set_verify_cb(ctx.get(), recording_cb);
        Outcome o{};
        o.ret = X509_verify_cert(ctx.get());
        o.error = X509_STORE_CTX_get_error(ctx.get());
        o.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        EXPECT_EQ(X509_STORE_CTX_get0_current_crl(ctx.get()), nullptr);
        return o;
    }

    // certtool's verdict on the chain (leaf, then the untrusted ones) with
    // the lists as PEM: 1 revoked, 0 verified, -1 anything else.
    static int certtool_verdict(const std::vector<std::string> &chain, const std::string &crl_pem) {
        std::string pem;
        for (const std::string &n : chain) {
            std::ifstream in(path(n));
            pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        kvrl_test::TempFile chain_file(pem), crl_file(crl_pem);
        const std::string crl_arg = crl_pem.empty() ? "" : " --load-crl " + crl_file.path();
        const kvrl_test::Ran r = kvrl_test::run("certtool --verify --verify-profile=low --load-ca-certificate " +
                                                path("root") + crl_arg + " --infile " + chain_file.path());
        const size_t at = r.out.find("Chain verification output:");
        if (at == std::string::npos) {
            return -1;
        }
        const std::string verdict = r.out.substr(at);
        if (verdict.find("revoked") != std::string::npos) {
            return 1;
        }
        return verdict.find("Verified") != std::string::npos ? 0 : -1;
    }

    std::string pem_of(X509_CRL *c) { return kvrl_test::pem_of(crl_der(c), "X509 CRL"); }

    // A list by the issuer (its key identifier copied from akid_from when
    // given; entries naming entry_issuer as their certificate issuer when
    // given), signed with key, read back from its DER so that its derived
    // values are those of a received list.
    Crl build_crl(X509 *issuer, EVP_PKEY *pkey, long number, const std::vector<std::pair<long, int>> &revoked,
                  const std::vector<x509_test::Ext> &exts, X509_CRL *akid_from, int64_t last = kJun2026,
                  int64_t next = kJan2035, const X509_NAME *entry_issuer = nullptr) {
        Crl c(X509_CRL_new());
        EXPECT_EQ(X509_CRL_set_version(c.get(), 1), 1);
        EXPECT_EQ(X509_CRL_set_issuer_name(c.get(), X509_get0_subject(issuer)), 1);
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(last)));
        EXPECT_EQ(X509_CRL_set1_lastUpdate(c.get(), t.get()), 1);
        t.reset(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(next)));
        EXPECT_EQ(X509_CRL_set1_nextUpdate(c.get(), t.get()), 1);
        if (akid_from != nullptr) {
            const int i = X509_CRL_get_ext_by_NID(akid_from, NID_authorityKeyIdentifier, -1);
            EXPECT_GE(i, 0);
            EXPECT_EQ(X509_CRL_add_ext(c.get(), X509_CRL_get_ext(akid_from, i), -1), 1);
        }
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(ASN1_INTEGER_new());
        EXPECT_EQ(ASN1_INTEGER_set(n.get(), number), 1);
        EXPECT_EQ(X509_CRL_add1_ext_i2d(c.get(), NID_crlNumber, n.get(), 0, 0), 1);
        for (const x509_test::Ext &e : exts) {
            EXPECT_EQ(X509_CRL_add_ext(c.get(), e.get(), -1), 1);
        }
        for (const auto &[serial, reason] : revoked) {
            X509_REVOKED *r = X509_REVOKED_new();
            kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> s(ASN1_INTEGER_new());
            EXPECT_EQ(ASN1_INTEGER_set(s.get(), serial), 1);
            EXPECT_EQ(X509_REVOKED_set_serialNumber(r, s.get()), 1);
            t.reset(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(last)));
            EXPECT_EQ(X509_REVOKED_set_revocationDate(r, t.get()), 1);
            if (entry_issuer != nullptr) {
                kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(GENERAL_NAMES_new());
                GENERAL_NAME *gen = GENERAL_NAME_new();
                gen->type = GEN_DIRNAME;
                gen->d.directoryName = X509_NAME_dup(entry_issuer);
                KOVREL_sk_append(names.get(), gen);
                EXPECT_EQ(X509_REVOKED_add1_ext_i2d(r, NID_certificateIssuer, names.get(), 1, 0), 1);
            }
            if (reason >= 0) {
                kvrl::Owned<ASN1_ENUMERATED, ASN1_ENUMERATED_free> e(ASN1_ENUMERATED_new());
                EXPECT_EQ(ASN1_ENUMERATED_set(e.get(), reason), 1);
                EXPECT_EQ(X509_REVOKED_add1_ext_i2d(r, NID_CRLReason, e.get(), 0, 0), 1);
            }
            EXPECT_EQ(X509_CRL_add0_revoked(c.get(), r), 1);
        }
        EXPECT_EQ(X509_CRL_sort(c.get()), 1);
        EXPECT_GT(X509_CRL_sign(c.get(), pkey, EVP_sha256()), 0);
        return decode_crl(crl_der(c.get()));
    }

    static std::string *dir_;
    static bool ready_;

  private:
    std::map<std::string, Cert> certs_;
    std::map<std::string, Crl> crls_;
};

std::string *Revocation::dir_ = nullptr;
bool Revocation::ready_ = false;

// certtool's lists through verification, leaf only and whole chain.  With
// a strict callback the first failure ends the run; with a lenient one
// (everything but a revocation let pass) the revoked-or-not verdict is
// compared with certtool's where certtool can express the case.
TEST_F(Revocation, CerttoolListsTable) {
    // A copy of crl_revoked whose signature no longer fits.
    Bytes tampered = crl_der(crl("crl_revoked"));
    tampered[tampered.size() - 3] ^= 0x01;
    keep("crl_tampered", decode_crl(tampered));

    enum Peer { kNoPeer = -1, kPeerVerified = 0, kPeerRevoked = 1 };
    const struct {
        const char *name;
        const char *leaf;
        std::vector<std::string> untrusted, crls;
        unsigned long flags;
        int ret, error, depth;
        Peer peer;
    } cases[] = {
        {"not listed", "leaf2", {"inter"}, {"crl_empty"}, kCrl, 1, X509_V_OK, 0, kPeerVerified},
        {"revoked", "leaf2", {"inter"}, {"crl_revoked"}, kCrl, 0, X509_V_ERR_CERT_REVOKED, 0, kPeerRevoked},
        {"another serial revoked", "leaf", {"inter"}, {"crl_revoked"}, kCrl, 1, X509_V_OK, 0, kPeerVerified},
        {"no list at all", "leaf2", {"inter"}, {}, kCrl, 0, X509_V_ERR_UNABLE_TO_GET_CRL, 0, kPeerVerified},
        {"expired list", "leaf2", {"inter"}, {"crl_expired"}, kCrl, 0, X509_V_ERR_CRL_HAS_EXPIRED, 0, kPeerVerified},
        {"list not yet valid",
         "leaf2",
         {"inter"},
         {"crl_future"},
         kCrl,
         0,
         X509_V_ERR_CRL_NOT_YET_VALID,
         0,
         kPeerVerified},
        // The twin's key identifier names no certificate of the path: the
        // list is not used (certtool takes it without checking it).
        {"signed by another key", "leaf2", {"inter"}, {"crl_twin"}, kCrl, 0, X509_V_ERR_UNABLE_TO_GET_CRL, 0, kNoPeer},
        {"signature broken",
         "leaf2",
         {"inter"},
         {"crl_tampered"},
         kCrl,
         0,
         X509_V_ERR_CRL_SIGNATURE_FAILURE,
         0,
         kNoPeer},
        {"issuer key without cRLSign",
         "leaf3",
         {"nosign"},
         {"crl_nosign"},
         kCrl,
         0,
         X509_V_ERR_KEYUSAGE_NO_CRL_SIGN,
         0,
         kPeerRevoked},
        {"leaf only: inter's revocation unseen",
         "leaf",
         {"inter"},
         {"crl_empty", "root_revoked"},
         kCrl,
         1,
         X509_V_OK,
         0,
         kNoPeer},
        {"whole chain: inter revoked",
         "leaf",
         {"inter"},
         {"crl_empty", "root_revoked"},
         kCrlAll,
         0,
         X509_V_ERR_CERT_REVOKED,
         1,
         kPeerRevoked},
        {"whole chain: root's list missing",
         "leaf",
         {"inter"},
         {"crl_empty"},
         kCrlAll,
         0,
         X509_V_ERR_UNABLE_TO_GET_CRL,
         1,
         kPeerVerified},
        {"whole chain: clean", "leaf", {"inter"}, {"crl_empty", "root_empty"}, kCrlAll, 1, X509_V_OK, 0, kPeerVerified},
        {"CRL_CHECK_ALL alone checks nothing",
         "leaf2",
         {"inter"},
         {},
         X509_V_FLAG_CRL_CHECK_ALL,
         1,
         X509_V_OK,
         0,
         kNoPeer},
        // Equal scores: the later lastUpdate (crl_empty) decides, in either order.
        {"later list wins (first)", "leaf2", {"inter"}, {"crl_old", "crl_empty"}, kCrl, 1, X509_V_OK, 0, kNoPeer},
        {"later list wins (second)", "leaf2", {"inter"}, {"crl_empty", "crl_old"}, kCrl, 1, X509_V_OK, 0, kNoPeer},
        {"older list alone", "leaf2", {"inter"}, {"crl_old"}, kCrl, 0, X509_V_ERR_CERT_REVOKED, 0, kNoPeer},
        {"self-signed target never looked up", "root", {}, {}, kCrlAll, 1, X509_V_OK, 0, kNoPeer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<X509 *> untrusted;
        for (const auto &u : c.untrusted) {
            untrusted.push_back(cert(u));
        }
        std::vector<X509_CRL *> lists;
        std::string lists_pem;
        for (const auto &l : c.crls) {
            lists.push_back(crl(l));
            lists_pem += pem_of(crl(l));
        }
        Seen strict;
        const Outcome o = verify(cert(c.leaf), untrusted, lists, c.flags, &strict);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_text(o.error);
        if (c.ret == 0) {
            EXPECT_EQ(o.depth, c.depth);
        }
        Seen lenient;
        lenient.lenient = true;
        (void)verify(cert(c.leaf), untrusted, lists, c.flags, &lenient);
        if (c.peer != kNoPeer) {
            std::vector<std::string> chain{c.leaf};
            chain.insert(chain.end(), c.untrusted.begin(), c.untrusted.end());
            EXPECT_EQ(certtool_verdict(chain, lists_pem), static_cast<int>(c.peer));
            EXPECT_EQ(revoked_in(lenient), c.peer == kPeerRevoked);
        }
    }
}

// A list let pass after a broken signature is still read: the callback
// decides, and a revocation behind it is reported next.
TEST_F(Revocation, ReportsAfterAnExcusedFailure) {
    Bytes tampered = crl_der(crl("crl_revoked"));
    tampered[tampered.size() - 3] ^= 0x01;
    Crl bad = decode_crl(tampered);
    Seen lenient;
    lenient.lenient = true;
    const Outcome o = verify(cert("leaf2"), {cert("inter")}, {bad.get()}, kCrl, &lenient);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);
    const std::vector<std::pair<int, int>> want = {{X509_V_ERR_CRL_SIGNATURE_FAILURE, 0}, {X509_V_ERR_CERT_REVOKED, 0}};
    EXPECT_EQ(lenient.reports, want);

    // Leaf-only checking never looks at the CA certificates: one report.
    Seen all_pass;
    all_pass.lenient = true;
    const Outcome n = verify(cert("leaf"), {cert("inter")}, {}, kCrl, &all_pass);
    EXPECT_EQ(n.ret, 1);
    const std::vector<std::pair<int, int>> one = {{X509_V_ERR_UNABLE_TO_GET_CRL, 0}};
    EXPECT_EQ(all_pass.reports, one);
}

// nextUpdate equal to the verification time is still valid, and so is
// lastUpdate equal to it.
TEST_F(Revocation, TimeBoundaries) {
    const struct {
        const char *list;
        int64_t when;
        int error;
    } cases[] = {
        {"crl_expired", kFeb2026, X509_V_OK},
        {"crl_expired", kFeb2026 + 1, X509_V_ERR_CRL_HAS_EXPIRED},
        {"crl_future", kJan2030, X509_V_OK},
        {"crl_future", kJan2030 - 1, X509_V_ERR_CRL_NOT_YET_VALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " at " + std::to_string(c.when));
        Seen s;
        const Outcome o = verify(cert("leaf2"), {cert("inter")}, {crl(c.list)}, kCrl, &s, c.when);
        EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(o.ret, c.error == X509_V_OK ? 1 : 0);
    }
    // Without time checks the expired list serves.
    Seen s;
    EXPECT_EQ(verify(cert("leaf2"), {cert("inter")}, {crl("crl_expired")}, kCrl | X509_V_FLAG_NO_CHECK_TIME, &s).ret,
              1);
}

// Delta CRLs: one made by X509_CRL_diff from certtool's crl_empty and
// crl_revoked (read back and checked by certtool), and one made by hand
// listing leaf2 as removeFromCRL over crl_revoked.
TEST_F(Revocation, DeltaCrls) {
    Key inter_key = key("inter");
    Crl delta(X509_CRL_diff(crl("crl_empty"), crl("crl_revoked"), inter_key.get(), EVP_sha256(), 0));
    ASSERT_NE(delta, nullptr);
    Crl delta_back = decode_crl(crl_der(delta.get()));
    ASSERT_NE(delta_back, nullptr);
    EXPECT_EQ(X509_CRL_verify(delta_back.get(), X509_get0_pkey(cert("inter"))), 1);
    EXPECT_EQ(KOVREL_sk_count(X509_CRL_get_REVOKED(delta_back.get())), 1);

    // What we write certtool reads: a delta indicator of 1 and a valid
    // signature.
    kvrl_test::TempFile delta_file(pem_of(delta_back.get()));
    const kvrl_test::Ran info = kvrl_test::run("certtool --crl-info --infile " + delta_file.path());
    EXPECT_NE(info.out.find("2.5.29.27"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Serial Number (hex): 11"), std::string::npos) << info.out;
    const kvrl_test::Ran v = kvrl_test::run("certtool --verify-crl --load-ca-certificate " + path("inter") +
                                            " --infile " + delta_file.path());
    EXPECT_NE(v.out.find("Verified"), std::string::npos) << v.out;

    // removeFromCRL (8) in a delta over crl_revoked (CRL number 2), and a
    // delta over crl_empty listing leaf, which has no freshestCRL pointer.
    std::vector<x509_test::Ext> exts;
    exts.push_back(x509_test::make_ext("551d1b", true, "020102"));
    Crl removal =
        build_crl(cert("inter"), inter_key.get(), 9, {{0x11, CRL_REASON_REMOVE_FROM_CRL}}, exts, crl("crl_revoked"));
    ASSERT_NE(removal, nullptr);
    exts.clear();
    exts.push_back(x509_test::make_ext("551d1b", true, "020101"));
    Crl lists_leaf = build_crl(cert("inter"), inter_key.get(), 10, {{0x10, -1}}, exts, crl("crl_empty"));
    ASSERT_NE(lists_leaf, nullptr);

    constexpr unsigned long kDeltas = kCrl | X509_V_FLAG_USE_DELTAS;
    const struct {
        const char *name;
        const char *leaf;
        std::vector<X509_CRL *> lists;
        unsigned long flags;
        int error;
    } cases[] = {
        {"delta ignored without USE_DELTAS", "leaf2", {crl("crl_empty"), delta_back.get()}, kCrl, X509_V_OK},
        {"delta lists the revocation", "leaf2", {crl("crl_empty"), delta_back.get()}, kDeltas, X509_V_ERR_CERT_REVOKED},
        {"delta order does not matter",
         "leaf2",
         {delta_back.get(), crl("crl_empty")},
         kDeltas,
         X509_V_ERR_CERT_REVOKED},
        // Neither leaf nor crl_empty has a freshestCRL pointer.
        {"no freshest pointer, no delta", "leaf", {crl("crl_empty"), lists_leaf.get()}, kDeltas, X509_V_OK},
        {"a delta alone is no list", "leaf2", {delta_back.get()}, kDeltas, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"removeFromCRL spares the full list", "leaf2", {crl("crl_revoked"), removal.get()}, kDeltas, X509_V_OK},
        {"removal unseen without USE_DELTAS",
         "leaf2",
         {crl("crl_revoked"), removal.get()},
         kCrl,
         X509_V_ERR_CERT_REVOKED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen s;
        const Outcome o = verify(cert(c.leaf), {cert("inter")}, c.lists, c.flags, &s);
        EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(o.ret, c.error == X509_V_OK ? 1 : 0);
    }
}

// X509_CRL_diff refuses what is no base and newer list of one issuer.
TEST_F(Revocation, DiffRefusals) {
    Key inter_key = key("inter");
    Key root_key = key("root");
    Crl made(X509_CRL_diff(crl("crl_empty"), crl("crl_revoked"), inter_key.get(), EVP_sha256(), 0));
    ASSERT_NE(made, nullptr);
    Crl delta = decode_crl(crl_der(made.get()));
    ASSERT_NE(delta, nullptr);
    const struct {
        const char *name;
        X509_CRL *base;
        X509_CRL *newer;
        EVP_PKEY *key;
        int reason;
    } cases[] = {
        {"equal numbers", crl("crl_revoked"), crl("crl_revoked"), nullptr, X509_R_NEWER_CRL_NOT_NEWER},
        {"older newer", crl("crl_revoked"), crl("crl_empty"), nullptr, X509_R_NEWER_CRL_NOT_NEWER},
        {"base already a delta", delta.get(), crl("crl_revoked"), nullptr, X509_R_CRL_ALREADY_DELTA},
        {"another issuer", crl("crl_empty"), crl("root_revoked"), nullptr, X509_R_ISSUER_MISMATCH},
        {"another key identifier", crl("crl_empty"), crl("crl_twin"), nullptr, X509_R_AKID_MISMATCH},
        {"wrong key", crl("crl_empty"), crl("crl_revoked"), root_key.get(), X509_R_CRL_VERIFY_FAILURE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        EXPECT_EQ(X509_CRL_diff(c.base, c.newer, c.key, EVP_sha256(), 0), nullptr);
        EXPECT_EQ(reason_of(ERR_peek_newest_code()), c.reason);
    }
    // The delta carries the newer list's times and CRL number, and base's
    // number as a critical indicator.
    const X509_CRL *delta_back = delta.get();
    EXPECT_EQ(ASN1_TIME_compare(X509_CRL_get0_lastUpdate(delta_back), X509_CRL_get0_lastUpdate(crl("crl_revoked"))), 0);
    int crit = 0;
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> base_no(
        static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(delta_back, NID_deltaCRL, &crit, nullptr)));
    ASSERT_NE(base_no, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_EQ(ASN1_INTEGER_get(base_no.get()), 1);
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> no(
        static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(delta_back, NID_crlNumber, &crit, nullptr)));
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(no.get()), 2);
}

// Lists built here: the issuing distribution point's scope and reasons,
// and critical extensions.  leaf (serial 0x10) points at
// http://crl.example/inter.crl.
TEST_F(Revocation, IssuingDistributionPointsAndCriticalExtensions) {
    Key k = key("inter");
    auto uri_idp = [](const std::string &uri) {
        std::string hex;
        for (const char ch : uri) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(ch));
            hex += b;
        }
        return x509_test::tlv("30", x509_test::tlv("a0", x509_test::tlv("a0", x509_test::tlv("86", hex))));
    };
    // A list with the issuing distribution point given, listing leaf
    // unless told otherwise.
    auto idp_list = [&](const std::string &idp_hex, bool lists_leaf = true) {
        std::vector<x509_test::Ext> exts;
        exts.push_back(x509_test::make_ext("551d1c", true, idp_hex));
        std::vector<std::pair<long, int>> entries;
        if (lists_leaf) {
            entries.emplace_back(0x10, -1);
        }
        return build_crl(cert("inter"), k.get(), 20, entries, exts, crl("crl_empty"));
    };
    Crl only_ca = idp_list("30038201ff");
    Crl only_user = idp_list("30038101ff");
    Crl same_point = idp_list(uri_idp("http://crl.example/inter.crl"));
    Crl other_point = idp_list(uri_idp("http://crl.example/other.crl"));
    // onlySomeReasons: keyCompromise alone (listing nothing), and every
    // other reason (listing leaf).
    Crl key_compromise = idp_list("300483020640", false);
    Crl other_reasons = idp_list("30058303073f80");
    Crl unknown_critical = [&] {
        std::vector<x509_test::Ext> exts;
        exts.push_back(x509_test::make_ext("2b06010401aa6c010a6305", true, "0500"));
        return build_crl(cert("inter"), k.get(), 22, {}, exts, crl("crl_empty"));
    }();
    Crl no_akid = build_crl(cert("inter"), k.get(), 23, {{0x10, -1}}, {}, nullptr);

    constexpr unsigned long kExt = kCrl | X509_V_FLAG_EXTENDED_CRL_SUPPORT;
    const struct {
        const char *name;
        std::vector<X509_CRL *> lists;
        unsigned long flags;
        int error;
    } cases[] = {
        {"only CA certificates: not the leaf's", {only_ca.get()}, kCrl, X509_V_ERR_DIFFERENT_CRL_SCOPE},
        {"only user certificates", {only_user.get()}, kCrl, X509_V_ERR_CERT_REVOKED},
        {"the leaf's distribution point", {same_point.get()}, kCrl, X509_V_ERR_CERT_REVOKED},
        {"another distribution point", {other_point.get()}, kCrl, X509_V_ERR_DIFFERENT_CRL_SCOPE},
        {"some reasons need extended support",
         {key_compromise.get(), other_reasons.get()},
         kCrl,
         X509_V_ERR_UNABLE_TO_GET_CRL},
        {"some reasons, not all covered", {key_compromise.get()}, kExt, X509_V_ERR_UNABLE_TO_GET_CRL},
        // The first list covers keyCompromise only: the second is read too.
        {"two lists cover every reason", {key_compromise.get(), other_reasons.get()}, kExt, X509_V_ERR_CERT_REVOKED},
        {"unknown critical extension", {unknown_critical.get()}, kCrl, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION},
        {"unknown critical extension ignored", {unknown_critical.get()}, kCrl | X509_V_FLAG_IGNORE_CRITICAL, X509_V_OK},
        {"no key identifier: the issuer by name", {no_akid.get()}, kCrl, X509_V_ERR_CERT_REVOKED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (X509_CRL *l : c.lists) {
            ASSERT_NE(l, nullptr);
        }
        Seen s;
        const Outcome o = verify(cert("leaf"), {cert("inter")}, c.lists, c.flags, &s);
        EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(o.ret, c.error == X509_V_OK ? 1 : 0);
    }
}

// A certificate whose distribution points carry 17 relative names is not
// scored: the check reports X509_V_ERR_UNSPECIFIED ("invalid distpoint" on
// the queue); 16 are scored (and here out of scope).
TEST_F(Revocation, TooManyRelativeDistributionPoints) {
    Key k = key("inter");
    std::vector<x509_test::Ext> exts;
    exts.push_back(x509_test::make_ext("551d1c", true, "30038101ff"));
    Crl list = build_crl(cert("inter"), k.get(), 30, {}, exts, nullptr);
    ASSERT_NE(list, nullptr);
    const struct {
        int points;
        int error;
    } cases[] = {{16, X509_V_OK}, {17, X509_V_ERR_UNSPECIFIED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.points);
        std::string dps;
        for (int i = 0; i < c.points; ++i) {
            // DistributionPoint { distributionPoint [0] { nameRelativeToCRLIssuer [1] { CN=A } } }
            dps += x509_test::tlv("30", x509_test::tlv("a0", x509_test::tlv("a1", "30080603550403130141")));
        }
        std::vector<x509_test::Ext> leaf_exts;
        leaf_exts.push_back(x509_test::make_ext("551d1f", false, x509_test::tlv("30", dps)));
        auto subject = x509_test::make_name({{"CN", "points.example"}});
        x509_test::Cert leaf = x509_test::build_cert(subject.get(), X509_get0_subject(cert("inter")), leaf_exts);
        ASSERT_NE(leaf, nullptr);
        ERR_clear_all();
        Seen s;
        const Outcome o = verify(leaf.get(), {cert("inter")}, {list.get()}, kCrl, &s);
        ASSERT_FALSE(s.reports.empty());
        if (c.error == X509_V_ERR_UNSPECIFIED) {
            EXPECT_EQ(o.ret, 0);
            EXPECT_EQ(o.error, X509_V_ERR_UNSPECIFIED);
            EXPECT_EQ(reason_of(ERR_peek_newest_code()), X509_R_INVALID_DISTPOINT);
        } else {
            // Scored: the relative names meet no name of the list.
            EXPECT_NE(s.reports.front().first, X509_V_ERR_UNSPECIFIED);
        }
    }
}

// An indirect CRL (issuing distribution point indirectCRL, extended
// support) from a CRL issuer off the certificate's path: the CRL issuer's
// own chain is verified in a child context and must end at the same
// anchor.  The leaf's distribution point names the CRL issuer; built here,
// its signature does not fit, which the lenient callback lets pass.
TEST_F(Revocation, IndirectCrlIssuerPath) {
    const X509_NAME *crl_issuer = X509_get0_subject(cert("crlissuer"));
    const Bytes name_der = kvrl_test::der_of(crl_issuer, i2d_X509_NAME);
    std::string name_hex;
    for (const uint8_t b : name_der) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        name_hex += h;
    }
    // DistributionPoint { cRLIssuer [2] { directoryName [4] <name> } }
    std::vector<x509_test::Ext> leaf_exts;
    leaf_exts.push_back(x509_test::make_ext(
        "551d1f", false,
        x509_test::tlv("30", x509_test::tlv("30", x509_test::tlv("a2", x509_test::tlv("a4", name_hex))))));
    auto subject = x509_test::make_name({{"CN", "indirect.example"}});
    x509_test::Cert leaf = x509_test::build_cert(subject.get(), X509_get0_subject(cert("inter")), leaf_exts);
    ASSERT_NE(leaf, nullptr);
    const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(leaf.get()));

    Key k = key("crlissuer");
    std::vector<x509_test::Ext> exts;
    exts.push_back(x509_test::make_ext("551d1c", true, "30038401ff"));
    Crl indirect = build_crl(cert("crlissuer"), k.get(), 40, {{serial, -1}}, exts, nullptr, kJun2026, kJan2035,
                             X509_get0_subject(cert("inter")));
    ASSERT_NE(indirect, nullptr);
    EXPECT_NE(X509_CRL_get_ext_by_NID(indirect.get(), NID_issuingDistributionPoint, -1), -1);

    constexpr unsigned long kExt = kCrl | X509_V_FLAG_EXTENDED_CRL_SUPPORT;
    const struct {
        const char *name;
        const char *crl_signer;  // given as an untrusted certificate
        unsigned long flags;
        bool path_error;
        bool revoked;
    } cases[] = {
        {"issuer chains to the same root", "crlissuer", kExt, false, true},
        {"issuer's chain ends elsewhere", "crlissuer_ss", kExt, true, true},
        {"indirect lists need extended support", "crlissuer", kCrl, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen s;
        s.lenient = true;
        (void)verify(leaf.get(), {cert("inter"), cert(c.crl_signer)}, {indirect.get()}, c.flags, &s);
        bool path_error = false;
        for (const auto &r : s.reports) {
            path_error = path_error || r.first == X509_V_ERR_CRL_PATH_VALIDATION_ERROR;
        }
        EXPECT_EQ(path_error, c.path_error);
        EXPECT_EQ(revoked_in(s), c.revoked);
    }
}

int g_get_crl_calls = 0;
X509_CRL *g_get_crl_answer = nullptr;
int app_get_crl(X509_STORE_CTX *, X509_CRL **out, X509 *) {
    ++g_get_crl_calls;
    if (g_get_crl_answer == nullptr || !X509_CRL_up_ref(g_get_crl_answer)) {
        return 0;
    }
    *out = g_get_crl_answer;
    return 1;
}
int app_check_crl_accepts(X509_STORE_CTX *, X509_CRL *) { return 1; }
int g_cert_crl_calls = 0;
int app_cert_crl_counts(X509_STORE_CTX *, X509_CRL *, X509 *) {
    ++g_cert_crl_calls;
    return 1;
}

// The store's hooks replace the default operations.
TEST_F(Revocation, ApplicationHooks) {
    {
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        X509_STORE_set_get_crl(store.get(), app_get_crl);
        g_get_crl_calls = 0;
        g_get_crl_answer = crl("crl_revoked");
        Seen s;
        Outcome o = verify(cert("leaf2"), {cert("inter")}, {crl("crl_empty")}, kCrl, &s, kJan2027, store.get());
        EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);  // the hook's list, not the context's
        EXPECT_EQ(g_get_crl_calls, 1);
        g_get_crl_answer = nullptr;
        o = verify(cert("leaf2"), {cert("inter")}, {crl("crl_empty")}, kCrl, &s, kJan2027, store.get());
        EXPECT_EQ(o.error, X509_V_ERR_UNABLE_TO_GET_CRL);
    }
    {
        // A check_crl that accepts a list whose signature is broken: the
        // default would have refused it.
        Bytes tampered = crl_der(crl("crl_revoked"));
        tampered[tampered.size() - 3] ^= 0x01;
        Crl bad = decode_crl(tampered);
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        X509_STORE_set_check_crl(store.get(), app_check_crl_accepts);
        Seen s;
        const Outcome o = verify(cert("leaf2"), {cert("inter")}, {bad.get()}, kCrl, &s, kJan2027, store.get());
        EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);
    }
    {
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        X509_STORE_set_cert_crl(store.get(), app_cert_crl_counts);
        g_cert_crl_calls = 0;
        Seen s;
        const Outcome o = verify(cert("leaf2"), {cert("inter")}, {crl("crl_revoked"), crl("root_empty")}, kCrlAll, &s,
                                 kJan2027, store.get());
        EXPECT_EQ(o.ret, 1);
        EXPECT_EQ(g_cert_crl_calls, 2);  // leaf2 and inter
    }
}

// A certificate of x's body under another key, signed by signer: a
// look-alike with x's names and key identifiers (DER round trip, so that it
// reads as a received certificate).
Cert look_alike(X509 *x, EVP_PKEY *key, EVP_PKEY *signer) {
    Cert copy(X509_dup(x));
    EXPECT_NE(copy, nullptr);
    if (key != nullptr) {
        EXPECT_EQ(X509_set_pubkey(copy.get(), key), 1);
    }
    EXPECT_GT(X509_sign(copy.get(), signer, EVP_sha256()), 0);
    const Bytes der = kvrl_test::der_of(copy.get(), i2d_X509);
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A list's signature that verified under its issuer's key is not taken for
// another issuer of the same name and key identifier: inter's list,
// checked for a look-alike inter (the twin's key, signed by the root, its
// leaf signed by the twin's key), fails on its signature in either order,
// and the real chain still passes afterwards.
TEST_F(Revocation, RememberedSignatureIsBoundToTheIssuerKey) {
    Key root_key = key("root"), twin_key = key("twin");
    Cert fake_inter = look_alike(cert("inter"), twin_key.get(), root_key.get());
    Cert fake_leaf = look_alike(cert("leaf"), nullptr, twin_key.get());
    ASSERT_NE(fake_inter, nullptr);
    ASSERT_NE(fake_leaf, nullptr);
    Seen s;
    // The look-alike chain itself verifies: only the list's signature
    // tells the two apart.
    EXPECT_EQ(verify(fake_leaf.get(), {fake_inter.get()}, {}, 0, &s).ret, 1);
    for (const bool real_first : {true, false}) {
        SCOPED_TRACE(real_first ? "real chain first" : "look-alike first");
        Crl list = decode_crl(crl_der(crl("crl_empty")));
        for (int round = 0; round < 2; ++round) {
            if (real_first || round == 1) {
                const Outcome ok = verify(cert("leaf"), {cert("inter")}, {list.get()}, kCrl, &s);
                EXPECT_EQ(ok.ret, 1);
                EXPECT_EQ(ok.error, X509_V_OK) << X509_verify_cert_error_text(ok.error);
            }
            const Outcome bad = verify(fake_leaf.get(), {fake_inter.get()}, {list.get()}, kCrl, &s);
            EXPECT_EQ(bad.ret, 0);
            EXPECT_EQ(bad.error, X509_V_ERR_CRL_SIGNATURE_FAILURE) << X509_verify_cert_error_text(bad.error);
            EXPECT_EQ(bad.depth, 0);
        }
    }
}

// A list verified once and then changed is verified again: each change is
// made to a list that has just passed, and the next verification must see
// what the change did to the signature and the entries.
TEST_F(Revocation, ChangedListIsVerifiedAgain) {
    Key inter_key = key("inter"), twin_key = key("twin");
    const Bytes good = crl_der(crl("crl_empty"));
    // The same list with its body changed (nextUpdate a day later) and its
    // signature kept.
    Bytes tampered = good;
    const std::string next = "350101000000Z";
    const auto at = std::search(tampered.begin(), tampered.end(), next.begin(), next.end());
    ASSERT_NE(at, tampered.end());
    at[5] = '2';
    // leaf's serial (0x10) as a new entry.
    auto add_entry = [this](X509_CRL *c) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASSERT_NE(r, nullptr);
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_dup(X509_get0_serialNumber(cert("leaf"))));
        EXPECT_EQ(X509_REVOKED_set_serialNumber(r, serial.get()), 1);
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(kJun2026)));
        EXPECT_EQ(X509_REVOKED_set_revocationDate(r, t.get()), 1);
        EXPECT_EQ(X509_CRL_add0_revoked(c, r), 1);
    };
    const struct {
        const char *name;
        std::function<void(X509_CRL *)> change;
        int ret, error;
    } cases[] = {
        {"an entry added, not signed again", add_entry, 0, X509_V_ERR_CRL_SIGNATURE_FAILURE},
        {"an entry added, signed again by another key",
         [&](X509_CRL *c) {
             add_entry(c);
             EXPECT_GT(X509_CRL_sign(c, twin_key.get(), EVP_sha256()), 0);
         },
         0, X509_V_ERR_CRL_SIGNATURE_FAILURE},
        {"an entry added, signed again by the issuer",
         [&](X509_CRL *c) {
             add_entry(c);
             EXPECT_GT(X509_CRL_sign(c, inter_key.get(), EVP_sha256()), 0);
         },
         0, X509_V_ERR_CERT_REVOKED},
        {"signature bytes changed in place",
         [](X509_CRL *c) {
             const ASN1_BIT_STRING *sig = nullptr;
             X509_CRL_get0_signature(c, &sig, nullptr);
             ASSERT_NE(sig, nullptr);
             const_cast<ASN1_BIT_STRING *>(sig)->data[8] ^= 0x01;
         },
         0, X509_V_ERR_CRL_SIGNATURE_FAILURE},
        {"decoded again over itself from a copy with another body",
         [&](X509_CRL *c) {
             X509_CRL *same = c;
             const unsigned char *p = tampered.data();
             EXPECT_EQ(d2i_X509_CRL(&same, &p, static_cast<long>(tampered.size())), c);
         },
         0, X509_V_ERR_CRL_SIGNATURE_FAILURE},
        {"nextUpdate moved, signed again by another key",
         [&](X509_CRL *c) {
             kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(kJan2030)));
             EXPECT_EQ(X509_CRL_set1_nextUpdate(c, t.get()), 1);
             EXPECT_GT(X509_CRL_sign(c, twin_key.get(), EVP_sha256()), 0);
         },
         0, X509_V_ERR_CRL_SIGNATURE_FAILURE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Crl list = decode_crl(good);
        ASSERT_NE(list, nullptr);
        Seen s;
        // Twice: the list has passed more than once before it changes.
        for (int i = 0; i < 2; ++i) {
            const Outcome before = verify(cert("leaf"), {cert("inter")}, {list.get()}, kCrl, &s);
            ASSERT_EQ(before.error, X509_V_OK) << X509_verify_cert_error_text(before.error);
        }
        c.change(list.get());
        ERR_clear_all();
        const Outcome after = verify(cert("leaf"), {cert("inter")}, {list.get()}, kCrl, &s);
        EXPECT_EQ(after.ret, c.ret);
        EXPECT_EQ(after.error, c.error) << X509_verify_cert_error_text(after.error);
    }
}

// Lists the store holds, or finds in a hashed directory (".r0").
TEST_F(Revocation, StoreLookups) {
    {
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        ASSERT_EQ(X509_STORE_add_crl(store.get(), crl("crl_revoked")), 1);
        ASSERT_EQ(X509_STORE_add_crl(store.get(), crl("root_empty")), 1);
        Seen s;
        Outcome o = verify(cert("leaf2"), {cert("inter")}, {}, kCrlAll, &s, kJan2027, store.get());
        EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);
        o = verify(cert("leaf"), {cert("inter")}, {}, kCrlAll, &s, kJan2027, store.get());
        EXPECT_EQ(o.ret, 1);
        EXPECT_EQ(o.error, X509_V_OK);
    }
    {
        char tmpl[] = "/tmp/kovrel-revocation-dir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string d = tmpl;
        char hash[16];
        int ok = 0;
        std::snprintf(hash, sizeof hash, "%08lx",
                      X509_NAME_hash_ex(X509_get0_subject(cert("inter")), nullptr, nullptr, &ok));
        ASSERT_EQ(ok, 1);
        std::filesystem::copy_file(path("crl_revoked"), d + "/" + hash + ".r0");
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        X509_LOOKUP *lu = X509_STORE_add_lookup(store.get(), X509_LOOKUP_method_dir());
        ASSERT_NE(lu, nullptr);
        ASSERT_EQ(X509_LOOKUP_add_dir(lu, d.c_str(), X509_FILETYPE_PEM), 1);
        Seen s;
        Outcome o = verify(cert("leaf2"), {cert("inter")}, {}, kCrl, &s, kJan2027, store.get());
        EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);
        o = verify(cert("leaf"), {cert("inter")}, {}, kCrl, &s, kJan2027, store.get());
        EXPECT_EQ(o.ret, 1);
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
}

// Stapled responses, one per depth: a verified, fresh "good" settles the
// leaf without CRLs; "revoked" fails it; a response that does not verify
// (signed by a look-alike issuer), a stale one and a "try later" are
// undecided: reported without CRL checks, left to the CRLs with them.
TEST_F(Revocation, StapledResponses) {
    constexpr unsigned long kOcsp = X509_V_FLAG_OCSP_RESP_CHECK;
    // A response from signer about leaf2 (issued by inter), valid from
    // this_update to next_update seconds from now.
    auto stapled = [&](const char *signer, int status, long this_update, long next_update) {
        kvrl::Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> bs(OCSP_BASICRESP_new());
        kvrl::Owned<OCSP_CERTID, OCSP_CERTID_free> id(OCSP_cert_id_from_cert(nullptr, cert("leaf2"), cert("inter")));
        const KOVREL_TIME_T now = static_cast<KOVREL_TIME_T>(std::time(nullptr));
        kvrl::Owned<ASN1_TIME, ASN1_STRING_free> t(ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, this_update));
        kvrl::Owned<ASN1_TIME, ASN1_STRING_free> n(ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, next_update));
        EXPECT_NE(OCSP_basic_add1_status(bs.get(), id.get(), status, -1, t.get(), t.get(), n.get()), nullptr);
        Key k = key(signer);
        EXPECT_EQ(1, OCSP_basic_sign(bs.get(), cert(signer), k.get(), EVP_sha256(), nullptr, 0));
        return OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs.get());
    };
    std::vector<kvrl::Owned<OCSP_RESPONSE, OCSP_RESPONSE_free>> kept;
    auto list = [&](OCSP_RESPONSE *r) {
        kept.emplace_back(r);
        KOVREL_SK *sk = KOVREL_sk_create();
        KOVREL_sk_append(sk, r);
        return sk;
    };
    Sk good(list(stapled("inter", V_OCSP_CERTSTATUS_GOOD, -3600, 86400)));
    Sk revoked(list(stapled("inter", V_OCSP_CERTSTATUS_REVOKED, -3600, 86400)));
    Sk unknown(list(stapled("inter", V_OCSP_CERTSTATUS_UNKNOWN, -3600, 86400)));
    Sk stale(list(stapled("inter", V_OCSP_CERTSTATUS_GOOD, -7200, -3600)));
    Sk foreign(list(stapled("twin", V_OCSP_CERTSTATUS_GOOD, -3600, 86400)));
    Sk trylater(list(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr)));
    const struct {
        const char *name;
        unsigned long flags;
        std::vector<X509_CRL *> lists;
        KOVREL_SK *ocsp;
        int ret, error, depth;
    } cases[] = {
        {"stapled only, none given", kOcsp, {}, nullptr, 0, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
        {"stapled good, no CRLs needed", kOcsp, {}, good.get(), 1, X509_V_OK, 0},
        {"stapled good over a revoking CRL", kOcsp | kCrl, {crl("crl_revoked")}, good.get(), 1, X509_V_OK, 0},
        {"stapled revoked", kOcsp, {}, revoked.get(), 0, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
        {"stapled revoked, CRLs not consulted",
         kOcsp | kCrl,
         {crl("crl_empty")},
         revoked.get(),
         0,
         X509_V_ERR_OCSP_VERIFY_FAILED,
         0},
        {"stapled unknown", kOcsp, {}, unknown.get(), 0, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
        {"stale, reported", kOcsp, {}, stale.get(), 0, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
        {"stale, falls back to the CRL", kOcsp | kCrl, {crl("crl_empty")}, stale.get(), 1, X509_V_OK, 0},
        {"foreign-signed, reported", kOcsp, {}, foreign.get(), 0, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
        {"foreign-signed, the CRL revokes",
         kOcsp | kCrl,
         {crl("crl_revoked")},
         foreign.get(),
         0,
         X509_V_ERR_CERT_REVOKED,
         0},
        {"try later, falls back to the leaf's CRL", kOcsp | kCrl, {crl("crl_empty")}, trylater.get(), 1, X509_V_OK, 0},
        {"fallback finds the revocation", kOcsp | kCrl, {crl("crl_revoked")}, nullptr, 0, X509_V_ERR_CERT_REVOKED, 0},
        {"CRLs still needed above the leaf",
         kOcsp | kCrlAll,
         {crl("crl_empty")},
         good.get(),
         0,
         X509_V_ERR_UNABLE_TO_GET_CRL,
         1},
        {"whole chain by CRLs", kOcsp | kCrlAll, {crl("crl_empty"), crl("root_empty")}, nullptr, 1, X509_V_OK, 0},
        {"stapled for the whole chain",
         kOcsp | X509_V_FLAG_OCSP_RESP_CHECK_ALL | kCrl,
         {crl("crl_empty")},
         good.get(),
         0,
         X509_V_ERR_OCSP_VERIFY_FAILED,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen s;
        const Outcome o = verify(cert("leaf2"), {cert("inter")}, c.lists, c.flags, &s, kJan2027, nullptr, c.ocsp);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_text(o.error);
        if (c.ret == 0) {
            EXPECT_EQ(o.depth, c.depth);
        }
    }

    // A revoked answer is reported under its own code even when an earlier
    // failure the callback excused still stands in the context: a callback
    // that lets an e-mail mismatch pass does not let the revocation pass.
    Store store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
    Sk chain(KOVREL_sk_create());
    KOVREL_sk_append(chain.get(), cert("inter"));
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), cert("leaf2"), chain.get()), 1);
    X509_STORE_CTX_set0_ocsp_responses(ctx.get(), revoked.get());
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<KOVREL_TIME_T>(kJan2027));
    X509_STORE_CTX_set_flags(ctx.get(), kOcsp);
    ASSERT_EQ(X509_VERIFY_PARAM_set1_email(X509_STORE_CTX_get0_param(ctx.get()), "nobody@nowhere.example", 0), 1);
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int ok, X509_STORE_CTX *c) {
        return ok != 0 || X509_STORE_CTX_get_error(c) == X509_V_ERR_EMAIL_MISMATCH ? 1 : 0;
    });
    EXPECT_EQ(X509_verify_cert(ctx.get()), 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_OCSP_VERIFY_FAILED);
    EXPECT_EQ(X509_STORE_CTX_get_error_depth(ctx.get()), 0);
}

// Several tasks verify chains that share one store and its lists at once,
// and every verdict is the one a lone verification gives (passes, revoked,
// or the look-alike issuer failing on the list's signature).
class RevocationConcurrency : public Revocation {};

TEST_F(RevocationConcurrency, TasksShareOneStoreOfLists) {
    Key root_key = key("root"), twin_key = key("twin");
    Cert fake_inter = look_alike(cert("inter"), twin_key.get(), root_key.get());
    Cert fake_leaf = look_alike(cert("leaf"), nullptr, twin_key.get());
    ASSERT_NE(fake_inter, nullptr);
    ASSERT_NE(fake_leaf, nullptr);
    const struct {
        X509 *leaf, *inter;
        int error;
    } kinds[] = {
        {cert("leaf"), cert("inter"), X509_V_OK},
        {cert("leaf2"), cert("inter"), X509_V_ERR_CERT_REVOKED},
        {fake_leaf.get(), fake_inter.get(), X509_V_ERR_CRL_SIGNATURE_FAILURE},
    };
    // 1 when the verification gave the expected code.
    auto verdict_ok = [](X509_STORE *store, X509 *leaf, X509 *inter, unsigned long flags, int want) {
        KOVREL_SK *untrusted = KOVREL_sk_create();
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        int ret = -1, error = -1;
        if (untrusted != nullptr && KOVREL_sk_append(untrusted, inter) > 0 && ctx != nullptr &&
            X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
            X509_STORE_CTX_set_time(ctx, 0, static_cast<KOVREL_TIME_T>(kJan2027));
            X509_STORE_CTX_set_flags(ctx, flags);
            ret = X509_verify_cert(ctx);
            error = X509_STORE_CTX_get_error(ctx);
        }
        X509_STORE_CTX_free(ctx);
        KOVREL_sk_release(untrusted);
        ERR_clear_all();
        return ret == (want == X509_V_OK ? 1 : 0) && error == want;
    };
    constexpr int kTasks = 6, kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        // Fresh copies each round, so that no lookup has sorted them before
        // the tasks start.
        Crl inter_list = decode_crl(crl_der(crl("crl_revoked")));
        Crl root_list = decode_crl(crl_der(crl("root_empty")));
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), cert("root")), 1);
        ASSERT_EQ(X509_STORE_add_crl(store.get(), inter_list.get()), 1);
        ASSERT_EQ(X509_STORE_add_crl(store.get(), root_list.get()), 1);
        std::atomic<int> wrong{0};
        kvrl_test::at_once(kTasks, [&](int t) {
            kvrl_test::Task task(opener_);
            ASSERT_TRUE(task.ok());
            // Staggered starts: some tasks first verify without lists, so
            // that their first look at a list falls while another task is
            // already using it.
            for (int i = 0; i < t % 3; ++i) {
                if (!verdict_ok(store.get(), cert("leaf"), cert("inter"), 0, X509_V_OK)) {
                    ++wrong;
                }
            }
            for (int i = 0; i < 3; ++i) {
                const auto &k = kinds[(t + i) % 3];
                if (!verdict_ok(store.get(), k.leaf, k.inter, kCrlAll, k.error)) {
                    ++wrong;
                }
            }
        });
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
    }
}

}  // namespace
