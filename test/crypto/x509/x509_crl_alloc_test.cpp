// Chain verification with CRLs under refused allocations: a leaf over an
// intermediate to a trusted root, every certificate of the chain checked
// against its issuer's list (certtool's fixtures of
// test/vectors/x509_revocation, made at test time), once for a chain that
// verifies and once for a revoked leaf, with every allocation refused in
// turn; a certificate decoded under every refusal; and extension values
// built from configuration and printed under every refusal.  Each run either
// gives the result of the run without refusal or fails with an error on
// the queue, and leaves nothing allocated.
#include "test/crypto/x509/peer_support.h"
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/owned.h"
#include "internal/x509_crl.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using kvrl_test::sweep_refusals;
using Cert = kvrl::Owned<X509, X509_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;
using Sk = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

constexpr int64_t kJan2027 = 1798761600;  // every certificate and list valid

struct Fixtures {
    std::string dir;
    bool ready = false;
    Fixtures() {
        char tmpl[] = "/tmp/kovrel-crlalloc-XXXXXX";
        if (!kvrl_test::have_certtool() || mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir = tmpl;
        ready = kvrl_test::run("sh " + kvrl_test::vector_path("x509_revocation/make.sh") + " " + dir).status == 0;
    }
    ~Fixtures() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name + ".pem"; }
};

Fixtures &fixtures() {
    static Fixtures f;
    return f;
}

Cert load_cert(const std::string &name) {
    BIO *b = BIO_new_file(fixtures().path(name).c_str(), "r");
    X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return Cert(x);
}

Crl load_crl(const std::string &name) {
    BIO *b = BIO_new_file(fixtures().path(name).c_str(), "r");
    X509_CRL *x = b != nullptr ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return Crl(x);
}

struct Verdict {
    int ret;
    int error;
};

// Verifies leaf over inter to the store's root with the lists given;
// ret -2 when the context could not be made.
Verdict verify(X509_STORE *store, X509 *leaf, X509 *inter, X509_CRL *inter_crl, X509_CRL *root_crl) {
    Sk chain(KOVREL_sk_create());
    Sk crls(KOVREL_sk_create());
    Ctx ctx(X509_STORE_CTX_new());
    if (chain == nullptr || crls == nullptr || ctx == nullptr || KOVREL_sk_append(chain.get(), inter) == 0 ||
        KOVREL_sk_append(crls.get(), inter_crl) == 0 || KOVREL_sk_append(crls.get(), root_crl) == 0 ||
        X509_STORE_CTX_init(ctx.get(), store, leaf, chain.get()) != 1) {
        return {-2, 0};
    }
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<KOVREL_TIME_T>(kJan2027));
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    const int ret = X509_verify_cert(ctx.get());
    return {ret, X509_STORE_CTX_get_error(ctx.get())};
}

struct CrlCase {
    const char *name;
    const char *leaf;
    const char *inter_crl;
    int ret;    // the verdict without refusal
    int error;  // and its code
};

class X509CrlAllocations : public ::testing::TestWithParam<CrlCase> {};

TEST_P(X509CrlAllocations, ChainVerifiedWithCrls) {
    const CrlCase &c = GetParam();
    ASSERT_TRUE(fixtures().ready) << "certtool fixtures";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Cert root = load_cert("root"), inter = load_cert("inter"), leaf = load_cert(c.leaf);
        Crl inter_crl = load_crl(c.inter_crl), root_crl = load_crl("root_empty");
        ASSERT_TRUE(root && inter && leaf && inter_crl && root_crl);
        Store store(X509_STORE_new());
        ASSERT_EQ(1, X509_STORE_add_cert(store.get(), root.get()));
        const Verdict want = verify(store.get(), leaf.get(), inter.get(), inter_crl.get(), root_crl.get());
        ASSERT_EQ(want.ret, c.ret);
        ASSERT_EQ(want.error, c.error);
        ERR_clear_all();
        const long runs = sweep_refusals(c.name, [&] {
            const Verdict v = verify(store.get(), leaf.get(), inter.get(), inter_crl.get(), root_crl.get());
            if (v.ret == c.ret && v.error == c.error) {
                return true;
            }
            // Any other verdict is a failure of the run, which must be
            // reported as such: no success, an error on the queue.
            EXPECT_LE(v.ret, 0) << c.name << ": a wrong success";
            return false;
        });
        EXPECT_GT(runs, 10);
    });
}

// A certificate decoded under every refusal: each decode that succeeds
// holds its public key (a key lost for want of memory fails the decode
// instead of leaving the certificate without one).
TEST(X509DecodeAllocations, CertificateKeepsItsKey) {
    ASSERT_TRUE(fixtures().ready) << "certtool fixtures";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Cert leaf = load_cert("leaf");
        ASSERT_NE(leaf, nullptr);
        unsigned char *out = nullptr;
        const int n = i2d_X509(leaf.get(), &out);
        ASSERT_GT(n, 0);
        const std::vector<unsigned char> der(out, out + n);
        KOVREL_free(out);
        ERR_clear_all();
        const long runs = sweep_refusals("d2i_X509", [&] {
            const unsigned char *p = der.data();
            Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (x == nullptr) {
                return false;
            }
            EXPECT_NE(X509_get0_pkey(x.get()), nullptr) << "a decoded certificate without its key";
            return true;
        });
        EXPECT_GT(runs, 10);
    });
}

// Binding a list or a request to a context whose query cannot be copied:
// as a certificate, the record keeps the new context and no query (the old
// one is dropped before the copy is asked for).
TEST(X509DecodeAllocations, FailedBindingLeavesNoQuery) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free> ctx(KVRL_LIB_CTX_new());
        ASSERT_NE(ctx, nullptr);
        KVRL_LIB_CTX *const other = ctx.get();
        Crl crl(X509_CRL_new_ex(nullptr, "old=yes"));
        kvrl::Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new_ex(nullptr, "old=yes"));
        ASSERT_TRUE(crl && req);
        kvrl_test::g_failing.arm(0);
        EXPECT_EQ(0, kvrl_x509_crl_set_libctx(crl.get(), other, "new=yes"));
        kvrl_test::g_failing.arm(0);
        EXPECT_EQ(0, kvrl_x509_req_set_libctx(req.get(), other, "new=yes"));
        kvrl_test::g_failing.arm(-1);
        EXPECT_EQ(other, crl->libctx);
        EXPECT_EQ(nullptr, crl->propq);
        EXPECT_EQ(other, req->libctx);
        EXPECT_EQ(nullptr, req->propq);
        ERR_clear_all();
    });
}

constexpr CrlCase kCrlCases[] = {
    {"verified", "leaf", "crl_empty", 1, X509_V_OK},
    {"revoked", "leaf2", "crl_revoked", 0, X509_V_ERR_CERT_REVOKED},
};

INSTANTIATE_TEST_SUITE_P(Chains, X509CrlAllocations, ::testing::ValuesIn(kCrlCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Distribution points (from a list, a section with a full name, reasons and
// CRL issuer, and a relative name), the issuing and attribute-authority
// points, TLS feature, strong extranet and the small integer and marker
// values built from configuration and printed under every refusal.
TEST(X509ExtensionAllocations, BuildAndPrint) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        const std::string text =
            "[sect]\nfullname = URI:http://a,DNS:b.example\nreasons = keyCompromise, CACompromise\n"
            "CRLissuer = URI:http://i,DNS:x.example\n[rel]\nrelativename = rdn\n[rdn]\nCN = a\n+O = b\n"
            "[idp]\nonlyuser = TRUE\nfullname = URI:http://x\nonlysomereasons = superseded\n"
            "[aa]\nrelativename = rdn\nreasons = unused\nindirectCRL = TRUE\n";
        kvrl::Owned<CONF, NCONF_free> conf(NCONF_new(nullptr));
        kvrl::Owned<BIO, BIO_free> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        long eline = 0;
        ASSERT_EQ(1, NCONF_load_bio(conf.get(), in.get(), &eline));
        struct Case {
            const char *name;
            const char *value;
        };
        const Case cases[] = {
            {"crlDistributionPoints", "URI:http://a,sect,rel"},
            {"issuingDistributionPoint", "@idp"},
            {"aAissuingDistributionPoint", "aa"},
            {"aAissuingDistributionPoint", "URI:http://v"},
            {"tlsfeature", "status_request,18"},
            {"SXNetID", "1:abc,0x10:def"},
            {"inhibitAnyPolicy", "0x10"},
            {"groupAC", "x"},
        };
        for (const Case &c : cases) {
            const long runs = sweep_refusals(std::string(c.name) + " = " + c.value, [&] {
                kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
                    X509V3_EXT_nconf(conf.get(), nullptr, c.name, c.value));
                if (ext == nullptr) {
                    return false;
                }
                kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
                return mem != nullptr && X509V3_EXT_print(mem.get(), ext.get(), 0, 2) == 1;
            });
            EXPECT_GT(runs, 5) << c.name;
        }
    });
}

}  // namespace
