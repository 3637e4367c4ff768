// The remaining negotiation settings: the ALPN offer read back, the NPN
// callbacks and result, certificate-type lists and the negotiated types,
// and the verify and security callback getters; then whole handshakes over
// a BIO pair in which NPN chooses a protocol and the server's certificate
// type is negotiated.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_test::FakeObject;

Bytes wire(const std::string &s) { return Bytes(s.begin(), s.end()); }

class SettingsMore : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        s_ = SSL_new(ctx_);
        ASSERT_NE(nullptr, s_);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

TEST_F(SettingsMore, AlpnOfferReadsBackWhatWasSet) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>("x");
    unsigned int n = 99;
    SSL_CTX_get0_alpn_offer(ctx_, &p, &n);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);

    const Bytes list = wire(std::string("\x02h2\x08http/1.1", 12)), own = wire("\x02h3");
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, list.data(), unsigned(list.size())));
    SSL_CTX_get0_alpn_offer(ctx_, &p, &n);
    EXPECT_EQ(list, Bytes(p, p + n));
    SSL_CTX_get0_alpn_offer(ctx_, nullptr, &n);  // either out may be absent
    EXPECT_EQ(list.size(), n);
    SSL_CTX_get0_alpn_offer(ctx_, &p, nullptr);
    EXPECT_NE(nullptr, p);

    ASSERT_EQ(0, SSL_set_alpn_offer(s_, own.data(), unsigned(own.size())));
    const unsigned char *r = SSL_get0_alpn_offer(s_, &p, &n);
    EXPECT_EQ(r, p);
    EXPECT_EQ(own, Bytes(p, p + n));
    EXPECT_EQ(r, SSL_get0_alpn_offer(s_, nullptr, nullptr));

    // A null context and an object without a TLS connection give null and 0.
    n = 5;
    SSL_CTX_get0_alpn_offer(nullptr, &p, &n);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);
    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    n = 5;
    EXPECT_EQ(nullptr, SSL_get0_alpn_offer(listener.get(), &p, &n));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, SSL_get0_alpn_offer(nullptr, &p, &n));
}

int advertise(SSL *, const unsigned char **out, unsigned int *outlen, void *arg) {
    const auto *list = static_cast<const Bytes *>(arg);
    *out = list->data();
    *outlen = static_cast<unsigned int>(list->size());
    return 0;
}

int choose(SSL *, unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen, void *arg) {
    const auto *mine = static_cast<const Bytes *>(arg);
    return SSL_choose_next_protocol(out, outlen, in, inlen, mine->data(), unsigned(mine->size())) == 1 ? 0 : 1;
}

TEST_F(SettingsMore, NpnCallbacksAreStoredAndTheResultReadsNoneBeforeAHandshake) {
    Bytes a, b;
    SSL_CTX_set_npn_advertise_callback(ctx_, advertise, &a);
    SSL_CTX_set_npn_choose_callback(ctx_, choose, &b);
    EXPECT_EQ(advertise, ctx_->npn_advertised_cb);
    EXPECT_EQ(&a, ctx_->npn_advertised_cb_arg);
    EXPECT_EQ(choose, ctx_->npn_select_cb);
    EXPECT_EQ(&b, ctx_->npn_select_cb_arg);
    SSL_CTX_set_npn_choose_callback(ctx_, nullptr, nullptr);
    EXPECT_EQ(nullptr, ctx_->npn_select_cb);
    SSL_CTX_set_npn_advertise_callback(nullptr, advertise, &a);  // nothing happens
    SSL_CTX_set_npn_choose_callback(nullptr, choose, &b);

    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    for (SSL *s : {s_, listener.get(), static_cast<SSL *>(nullptr)}) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>("x");
        unsigned int n = 7;
        SSL_get0_npn_result(s, &p, &n);
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(0u, n);
    }
}

// The setters of all four lists share the rules: null with length 0
// clears, null with a length and bytes with length 0 are refused, each byte
// is 0 or 2 and appears once; a refused list keeps the previous one.
TEST_F(SettingsMore, CertKindListsAreCheckedStoredAndReadBack) {
    using Set = int (*)(void *, const unsigned char *, size_t);
    using Get = int (*)(const void *, unsigned char **, size_t *);
    struct Form {
        const char *what;
        void *obj;
        Set set;
        Get get;
    } const forms[] = {
        {"ctx client", ctx_,
         [](void *o, const unsigned char *k, size_t n) {
             return SSL_CTX_set_client_cert_kinds(static_cast<SSL_CTX *>(o), k, n);
         },
         [](const void *o, unsigned char **k, size_t *n) {
             return SSL_CTX_get0_client_cert_kinds(static_cast<const SSL_CTX *>(o), k, n);
         }},
        {"ctx server", ctx_,
         [](void *o, const unsigned char *k, size_t n) {
             return SSL_CTX_set_server_cert_kinds(static_cast<SSL_CTX *>(o), k, n);
         },
         [](const void *o, unsigned char **k, size_t *n) {
             return SSL_CTX_get0_server_cert_kinds(static_cast<const SSL_CTX *>(o), k, n);
         }},
        {"ssl client", s_,
         [](void *o, const unsigned char *k, size_t n) {
             return SSL_set_client_cert_kinds(static_cast<SSL *>(o), k, n);
         },
         [](const void *o, unsigned char **k, size_t *n) {
             return SSL_get0_client_cert_kinds(static_cast<const SSL *>(o), k, n);
         }},
        {"ssl server", s_,
         [](void *o, const unsigned char *k, size_t n) {
             return SSL_set_server_cert_kinds(static_cast<SSL *>(o), k, n);
         },
         [](const void *o, unsigned char **k, size_t *n) {
             return SSL_get0_server_cert_kinds(static_cast<const SSL *>(o), k, n);
         }},
    };
    struct Case {
        const char *what;
        Bytes kinds;
        bool null_bytes;
        size_t len;
        int result;
    } const cases[] = {
        {"rpk then x509", {2, 0}, false, 2, 1},    {"x509 alone", {0}, false, 1, 1},
        {"rpk twice", {2, 2}, false, 2, 0},        {"x509 twice", {0, 2, 0}, false, 3, 0},
        {"unknown type 1", {1}, false, 1, 0},      {"openpgp 1 after x509", {0, 1}, false, 2, 0},
        {"bytes with length 0", {2}, false, 0, 0}, {"null with a length", {}, true, 2, 0},
    };
    const Bytes prev = {0, 2};
    for (const Form &f : forms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.what) + ": " + c.what);
            ASSERT_EQ(1, f.set(f.obj, prev.data(), prev.size()));
            EXPECT_EQ(c.result, f.set(f.obj, c.null_bytes ? nullptr : c.kinds.data(), c.len));
            unsigned char *k = nullptr;
            size_t n = 0;
            ASSERT_EQ(1, f.get(f.obj, &k, &n));
            EXPECT_EQ(c.result == 1 ? c.kinds : prev, Bytes(k, k + n));
        }
        SCOPED_TRACE(f.what);
        EXPECT_EQ(1, f.set(f.obj, nullptr, 0));  // clears
        unsigned char *k = reinterpret_cast<unsigned char *>(this);
        size_t n = 9;
        EXPECT_EQ(1, f.get(f.obj, &k, &n));
        EXPECT_EQ(nullptr, k);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0, f.get(f.obj, nullptr, &n));  // both outs are required
        EXPECT_EQ(0, f.get(f.obj, &k, nullptr));
    }
    EXPECT_EQ(0, ERR_peek_oldest_code()) << "refusals raise no error";

    // A connection takes the context's lists when it is made.
    const Bytes rpk = {2};
    ASSERT_EQ(1, SSL_CTX_set_server_cert_kinds(ctx_, rpk.data(), rpk.size()));
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    unsigned char *k = nullptr;
    size_t n = 0;
    EXPECT_EQ(1, SSL_get0_server_cert_kinds(s, &k, &n));
    EXPECT_EQ(rpk, Bytes(k, k + n));
    SSL_release(s);

    // Null and wrong-kind objects.
    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    for (SSL *o : {listener.get(), static_cast<SSL *>(nullptr)}) {
        EXPECT_EQ(0, SSL_set_client_cert_kinds(o, rpk.data(), rpk.size()));
        EXPECT_EQ(0, SSL_set_server_cert_kinds(o, rpk.data(), rpk.size()));
        EXPECT_EQ(0, SSL_get0_client_cert_kinds(o, &k, &n));
        EXPECT_EQ(0, SSL_get0_server_cert_kinds(o, &k, &n));
        EXPECT_EQ(0, SSL_get_client_cert_kind(o));
        EXPECT_EQ(0, SSL_get_server_cert_kind(o));
    }
    EXPECT_EQ(0, SSL_CTX_set_client_cert_kinds(nullptr, rpk.data(), rpk.size()));
    EXPECT_EQ(0, SSL_CTX_set_server_cert_kinds(nullptr, rpk.data(), rpk.size()));
    EXPECT_EQ(0, SSL_CTX_get0_client_cert_kinds(nullptr, &k, &n));
    EXPECT_EQ(0, SSL_CTX_get0_server_cert_kinds(nullptr, &k, &n));
}

int verify_a(int ok, X509_STORE_CTX *) { return ok; }
int verify_b(int, X509_STORE_CTX *) { return 1; }
int security_app(const SSL *, const SSL_CTX *, int, int, int, void *, void *) { return 1; }

TEST_F(SettingsMore, CallbackGettersGiveWhatTheSettersStored) {
    SSL_CTX_set_peer_verify(ctx_, SSL_VERIFY_PEER, verify_a);
    EXPECT_EQ(verify_a, SSL_CTX_get_peer_verify_callback(ctx_));
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(verify_a, SSL_get_peer_verify_callback(s));  // inherited
    SSL_set_peer_verify(s, SSL_VERIFY_PEER, verify_b);
    EXPECT_EQ(verify_b, SSL_get_peer_verify_callback(s));
    SSL_set_peer_verify(s, SSL_VERIFY_NONE, nullptr);  // a null callback keeps the old one
    EXPECT_EQ(verify_b, SSL_get_peer_verify_callback(s));
    SSL_CTX_set_peer_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the context's form clears it
    EXPECT_EQ(nullptr, SSL_CTX_get_peer_verify_callback(ctx_));

    // The default policy, as the library's own code sees it (the interface
    // hands callers the opener's entry for it).
    EXPECT_EQ(kvrl::ssl::ssl_default_security_policy, SSL_CTX_get_security_check_callback(ctx_));
    EXPECT_EQ(kvrl::ssl::ssl_default_security_policy, SSL_get_security_check_callback(s));
    SSL_CTX_set_security_check_callback(ctx_, security_app);
    EXPECT_EQ(security_app, SSL_CTX_get_security_check_callback(ctx_));
    EXPECT_EQ(kvrl::ssl::ssl_default_security_policy, SSL_get_security_check_callback(s));
    SSL_set_security_check_callback(s, security_app);
    EXPECT_EQ(security_app, SSL_get_security_check_callback(s));
    SSL_release(s);

    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    for (SSL *o : {listener.get(), static_cast<SSL *>(nullptr)}) {
        EXPECT_EQ(nullptr, SSL_get_peer_verify_callback(o));
        EXPECT_EQ(nullptr, SSL_get_security_check_callback(o));
    }
    EXPECT_EQ(nullptr, SSL_CTX_get_peer_verify_callback(nullptr));
    EXPECT_EQ(nullptr, SSL_CTX_get_security_check_callback(nullptr));
}

// ---- Whole handshakes over a BIO pair ----

constexpr long kSetMinVersion = 123, kSetMaxVersion = 124;
constexpr int kTls12 = 0x303, kTls13 = 0x304;

std::string vec(const char *name) { return kvrl_test::vector_path(std::string("tls12/") + name); }

struct Pair {
    SSL_CTX *cctx = nullptr, *sctx = nullptr;
    SSL *cl = nullptr, *sv = nullptr;
    ~Pair() {
        SSL_release(cl);
        SSL_release(sv);
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
    }
    bool make(int version) {
        sctx = SSL_CTX_create(TLS_server_role_method());
        cctx = SSL_CTX_create(TLS_client_role_method());
        if (sctx == nullptr || cctx == nullptr ||
            SSL_CTX_use_certificate_file(sctx, vec("server_rsa.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx, vec("server_rsa.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_control(cctx, kSetMaxVersion, version, nullptr) == 0 ||
            SSL_CTX_control(cctx, kSetMinVersion, version, nullptr) == 0) {
            return false;
        }
        return true;
    }
    bool connect() {
        cl = SSL_new(cctx);
        sv = SSL_new(sctx);
        if (cl == nullptr || sv == nullptr) {
            return false;
        }
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        BIO *a = nullptr, *b = nullptr;
        if (BIO_new_pair(&a, 0, &b, 0) != 1) {
            return false;
        }
        SSL_set_bio_pair(cl, a, a);
        SSL_set_bio_pair(sv, b, b);
        int rc = -1, rs = -1;
        for (int turn = 0; turn < 100 && (rc != 1 || rs != 1); ++turn) {
            if (rc != 1) {
                rc = SSL_do_handshake(cl);
            }
            if (rs != 1) {
                rs = SSL_do_handshake(sv);
            }
            if ((rc != 1 && SSL_classify_result(cl, rc) != 2) || (rs != 1 && SSL_classify_result(sv, rs) != 2)) {
                break;
            }
        }
        errors = tls_peers::take_errors();
        return rc == 1 && rs == 1;
    }
    std::string errors;
};

std::string npn_of(SSL *s) {
    const unsigned char *p = nullptr;
    unsigned int n = 0;
    SSL_get0_npn_result(s, &p, &n);
    return p != nullptr ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

class SettingsPair : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(SettingsPair, NpnChoosesTheServersFirstCommonProtocolInTls12) {
    const Bytes server_list = wire(std::string("\x02h2\x08http/1.1", 12));
    struct Case {
        const char *what;
        Bytes client_list;
        bool choose;  // the client sets a choose callback
        std::string want;
    } const cases[] = {
        {"common http/1.1", wire("\x06spdy/3\x08http/1.1"), true, "http/1.1"},
        {"server order decides", wire(std::string("\x08http/1.1\x02h2", 12)), true, "h2"},
        {"no choose callback, no NPN", wire("\x08http/1.1"), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls12));
        SSL_CTX_set_npn_advertise_callback(p.sctx, advertise, const_cast<Bytes *>(&server_list));
        if (c.choose) {
            SSL_CTX_set_npn_choose_callback(p.cctx, choose, const_cast<Bytes *>(&c.client_list));
        }
        ASSERT_TRUE(p.connect()) << p.errors;
        EXPECT_EQ(c.want, npn_of(p.cl));
        EXPECT_EQ(c.want, npn_of(p.sv));
    }
}

TEST_F(SettingsPair, NegotiatedServerCertKindIsReadOnBothSides) {
    struct Case {
        const char *what;
        int version;
        Bytes client_wants;  // the client's server-type list; empty: none set
        Bytes server_has;
        int want;
    } const cases[] = {
        {"tls13 raw public key", kTls13, {2, 0}, {2, 0}, 2},
        {"tls13 server only does x509", kTls13, {2, 0}, {0}, 0},
        {"tls12 raw public key", kTls12, {2, 0}, {2, 0}, 2},
        {"no lists", kTls13, {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(c.version));
        if (!c.client_wants.empty()) {
            ASSERT_EQ(1, SSL_CTX_set_server_cert_kinds(p.cctx, c.client_wants.data(), c.client_wants.size()));
        }
        if (!c.server_has.empty()) {
            ASSERT_EQ(1, SSL_CTX_set_server_cert_kinds(p.sctx, c.server_has.data(), c.server_has.size()));
        }
        ASSERT_TRUE(p.connect()) << p.errors;
        EXPECT_EQ(c.want, SSL_get_server_cert_kind(p.cl));
        EXPECT_EQ(c.want, SSL_get_server_cert_kind(p.sv));
        EXPECT_EQ(0, SSL_get_client_cert_kind(p.cl));
    }
}

}  // namespace
