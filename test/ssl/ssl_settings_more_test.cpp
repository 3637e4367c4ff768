// The remaining negotiation settings: the ALPN offer read back, the NPN
// callbacks and result, certificate-type lists and the negotiated types,
// the verify and security callback getters, and the flags, data and stored
// callbacks of contexts and connections; then whole handshakes over a BIO
// pair that show those settings at work: NPN and certificate types, info
// callbacks, quiet close, certificates from DER, callbacks and chain files,
// CA names both ways, verify purpose, trust locations and parameters,
// tickets, padding, PSK, DHE keys, post-handshake authentication and a
// resumed session.
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_test::FakeObject;

// The bytes are a run of names, each behind its one-byte length, so "\x02h3" becomes 02 68 33. A
// hex escape in a literal swallows every hex digit after it. These end at the 'h' or 's' of the
// name, but a name starting with a digit or a to f would need the literal split after the escape.
Bytes wire(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Each test gets a fresh context and one connection made from it before the test body runs. Since
// settings are copied at SSL_new, s_ never shows what a test later sets on ctx_, and tests of
// inheritance make a second connection of their own.
class SettingsMore : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        s_ = SSL_new(ctx_);
        ASSERT_NE(nullptr, s_);
    }
    // This runs even when an ASSERT in SetUp stopped the test, so either pointer may still be null
    // here.
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        // A refused call may leave entries in the error queue, which outlives both objects. A
        // later test that expects an empty queue would trip over them.
        ERR_clear_all();
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

TEST_F(SettingsMore, AlpnOfferReadsBackWhatWasSet) {
    // The outs start as a non-null pointer and 99, so the null and 0 expected below prove that the
    // getter wrote them rather than left them alone.
    const unsigned char *p = reinterpret_cast<const unsigned char *>("x");
    unsigned int n = 99;
    SSL_CTX_get0_alpn_offer(ctx_, &p, &n);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);

    // The explicit length is the whole list: 1 + 2 for h2 and 1 + 8 for http/1.1 make 12 bytes.
    const Bytes list = wire(std::string("\x02h2\x08http/1.1", 12)), own = wire("\x02h3");
    // The two ALPN setters answer 0 for success, the reverse of the certificate-kind setters
    // further down, which answer 1.
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, list.data(), unsigned(list.size())));
    SSL_CTX_get0_alpn_offer(ctx_, &p, &n);
    EXPECT_EQ(list, Bytes(p, p + n));
    SSL_CTX_get0_alpn_offer(ctx_, nullptr, &n);  // either out may be absent
    EXPECT_EQ(list.size(), n);
    SSL_CTX_get0_alpn_offer(ctx_, &p, nullptr);
    EXPECT_NE(nullptr, p);

    ASSERT_EQ(0, SSL_set_alpn_offer(s_, own.data(), unsigned(own.size())));
    // The connection's getter also returns the pointer it writes to the first out, so a caller may
    // pass null for both outs and still get the list, as the last call of this group does.
    const unsigned char *r = SSL_get0_alpn_offer(s_, &p, &n);
    EXPECT_EQ(r, p);
    EXPECT_EQ(own, Bytes(p, p + n));
    EXPECT_EQ(r, SSL_get0_alpn_offer(s_, nullptr, nullptr));

    // A null context and an object without a TLS connection give null and 0.
    n = 5;
    // p still points at the connection's list and n is 5, so the null and 0 that follow were
    // written by this call.
    SSL_CTX_get0_alpn_offer(nullptr, &p, &n);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);
    // The fake is an SSL object of another kind with no TLS connection behind it. The getters have
    // to tell the kinds apart before they look for connection state.
    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    n = 5;
    EXPECT_EQ(nullptr, SSL_get0_alpn_offer(listener.get(), &p, &n));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, SSL_get0_alpn_offer(nullptr, &p, &n));
}

// It hands out a pointer into the vector behind arg without copying, so that vector must stay
// alive and unchanged until the handshake is over. The tests keep it in a local that outlives the
// Pair. The return value 0 means a list was given.
int advertise(SSL *, const unsigned char **out, unsigned int *outlen, void *arg) {
    const auto *list = static_cast<const Bytes *>(arg);
    *out = list->data();
    *outlen = static_cast<unsigned int>(list->size());
    return 0;
}

// It turns the chooser's answer, where 1 means a common protocol was found, into the callback's
// convention, where 0 is success and 1 is not.
int choose(SSL *, unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen, void *arg) {
    const auto *mine = static_cast<const Bytes *>(arg);
    // The received list goes in first and the client's own second, and the order of the first
    // decides. With h2, http/1.1 received and http/1.1, h2 of its own, the client picks h2.
    return SSL_choose_next_protocol(out, outlen, in, inlen, mine->data(), unsigned(mine->size())) == 1 ? 0 : 1;
}

TEST_F(SettingsMore, NpnCallbacksAreStoredAndTheResultReadsNoneBeforeAHandshake) {
    Bytes a, b;
    SSL_CTX_set_npn_advertise_callback(ctx_, advertise, &a);
    SSL_CTX_set_npn_choose_callback(ctx_, choose, &b);
    // The fields of the context are read directly, which is why the internal headers are included.
    // Function and argument are checked as a pair, because a callback stored with the wrong
    // argument would cast a foreign pointer to Bytes.
    EXPECT_EQ(advertise, ctx_->npn_advertised_cb);
    EXPECT_EQ(&a, ctx_->npn_advertised_cb_arg);
    EXPECT_EQ(choose, ctx_->npn_select_cb);
    EXPECT_EQ(&b, ctx_->npn_select_cb_arg);
    // Null for the function takes the callback out again, after which a client no longer
    // negotiates by NPN. The handshake case without a choose callback below shows the effect.
    SSL_CTX_set_npn_choose_callback(ctx_, nullptr, nullptr);
    EXPECT_EQ(nullptr, ctx_->npn_select_cb);
    SSL_CTX_set_npn_advertise_callback(nullptr, advertise, &a);  // nothing happens
    SSL_CTX_set_npn_choose_callback(nullptr, choose, &b);

    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    // A connection before its handshake, an object of another kind and null must give the same
    // answer, so one loop checks all three, with non-empty outs set afresh each time round.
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
    // The object is held as void * so that one table of cases runs over four setter and getter
    // pairs of two object types. The lambdas cast it back to the type it had in the same row, and
    // they capture nothing, since otherwise they would not convert to plain function pointers.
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
    // The length is kept apart from the bytes so that a case can pass one that does not fit them:
    // {2} goes in with length 0, and with null_bytes a null pointer goes in with length 2.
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
    // This list equals none of the accepted ones, {2, 0} and {0}, so what is read back shows
    // whether the case's list was stored or the previous one kept.
    const Bytes prev = {0, 2};
    for (const Form &f : forms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.what) + ": " + c.what);
            // The previous list is set again before each case, so no case depends on the one
            // before it.
            ASSERT_EQ(1, f.set(f.obj, prev.data(), prev.size()));
            EXPECT_EQ(c.result, f.set(f.obj, c.null_bytes ? nullptr : c.kinds.data(), c.len));
            unsigned char *k = nullptr;
            size_t n = 0;
            ASSERT_EQ(1, f.get(f.obj, &k, &n));
            // Traced for {2, 2}: the setter answers 0 and the getter still gives {0, 2}. For {2,
            // 0} it answers 1 and the getter gives {2, 0}, with the order kept.
            EXPECT_EQ(c.result == 1 ? c.kinds : prev, Bytes(k, k + n));
        }
        SCOPED_TRACE(f.what);
        EXPECT_EQ(1, f.set(f.obj, nullptr, 0));  // clears
        // The fixture's own address serves as some non-null pointer and is never read through. A
        // cleared list must overwrite it with null and the 9 with 0, while the getter still
        // answers 1.
        unsigned char *k = reinterpret_cast<unsigned char *>(this);
        size_t n = 9;
        EXPECT_EQ(1, f.get(f.obj, &k, &n));
        EXPECT_EQ(nullptr, k);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0, f.get(f.obj, nullptr, &n));  // both outs are required
        EXPECT_EQ(0, f.get(f.obj, &k, nullptr));
    }
    // The queue is looked at before anything clears it, so this covers the refusals of all four
    // forms at once.
    EXPECT_EQ(0, ERR_peek_oldest_code()) << "refusals raise no error";

    // A connection takes the context's lists when it is made.
    const Bytes rpk = {2};
    // The fixture's connection was made before this call and keeps its own lists, so inheritance
    // is checked on a new connection.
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
        // The negotiated-kind getters answer 0 here, the same number that stands for X.509 in the
        // lists above. A caller cannot tell from it alone whether there was a connection at all.
        EXPECT_EQ(0, SSL_get_client_cert_kind(o));
        EXPECT_EQ(0, SSL_get_server_cert_kind(o));
    }
    EXPECT_EQ(0, SSL_CTX_set_client_cert_kinds(nullptr, rpk.data(), rpk.size()));
    EXPECT_EQ(0, SSL_CTX_set_server_cert_kinds(nullptr, rpk.data(), rpk.size()));
    EXPECT_EQ(0, SSL_CTX_get0_client_cert_kinds(nullptr, &k, &n));
    EXPECT_EQ(0, SSL_CTX_get0_server_cert_kinds(nullptr, &k, &n));
}

// The two verify callbacks differ so that a getter's answer shows which setter it came from. In
// this test their addresses are compared and no handshake runs them.
int verify_a(int ok, X509_STORE_CTX *) { return ok; }
int verify_b(int, X509_STORE_CTX *) { return 1; }
int security_app(const SSL *, const SSL_CTX *, int, int, int, void *, void *) { return 1; }

// The context's callbacks are copied when the connection is made. Changes to one level afterwards
// must not show on the other, so each change is followed by a look at the other level or at the
// kept value.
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
    // This connection was made before the context's policy changed, so it still has the default
    // one.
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

// ---- Flags and data of contexts and connections ----

void info_a(const SSL *, int, int) {}
// A second function with its own address lets the connection's callback be told from the
// context's.
void info_b(const SSL *, int, int) {}

TEST_F(SettingsMore, FlagsAndDataReadBackAndConnectionsInherit) {
    // Only the addresses of these two matter: they are two distinct data pointers, one for the
    // context and one for the connection.
    int a = 0, b = 0;
    SSL_CTX_set_quiet_close(ctx_, 1);
    SSL_CTX_set_peer_verify_depth(ctx_, 3);
    SSL_CTX_set_record_padding_data(ctx_, &a);
    SSL_CTX_store_info_cb(ctx_, info_a);
    // The setter answers with the timeout it replaces, so this one call checks both the default of
    // 7200 and the store. The -5 case below gets 900 back in the same way.
    EXPECT_EQ(7200, SSL_CTX_store_session_timeout(ctx_, 900)) << "the old timeout comes back";
    EXPECT_EQ(1, SSL_CTX_get_quiet_close(ctx_));
    EXPECT_EQ(3, SSL_CTX_get_peer_verify_depth(ctx_));
    EXPECT_EQ(&a, SSL_CTX_get_record_padding_data(ctx_));
    EXPECT_EQ(info_a, SSL_CTX_read_info_cb(ctx_));
    EXPECT_EQ(900, SSL_CTX_read_session_timeout(ctx_));
    // A negative lifetime is taken as 0 (the protocol's default), not as
    // one near the clock's end.
    EXPECT_EQ(900, SSL_CTX_store_session_timeout(ctx_, -5));
    EXPECT_EQ(0, SSL_CTX_read_session_timeout(ctx_));
    SSL_CTX_store_session_timeout(ctx_, 900);

    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    // Quiet close and verify depth come over from the context at SSL_new, while the info callback
    // does not. Code that asks a connection for its info callback therefore sees null even when
    // the context has one.
    EXPECT_EQ(1, SSL_get_quiet_close(s));
    EXPECT_EQ(3, SSL_get_peer_verify_depth(s));
    EXPECT_EQ(nullptr, SSL_get_info_callback_fn(s)) << "the context's callback is not copied";
    EXPECT_EQ(nullptr, SSL_get_security_check_data(s));

    // The connection's own values leave the context's alone.
    SSL_set_quiet_close(s, 0);
    SSL_set_peer_verify_depth(s, 7);
    SSL_set_info_callback_fn(s, info_b);
    SSL_set_security_check_data(s, &b);
    SSL_set_passphrase_callback(s, nullptr);
    SSL_set_passphrase_data(s, &b);
    EXPECT_EQ(0, SSL_get_quiet_close(s));
    EXPECT_EQ(7, SSL_get_peer_verify_depth(s));
    EXPECT_EQ(info_b, SSL_get_info_callback_fn(s));
    EXPECT_EQ(&b, SSL_get_security_check_data(s));
    EXPECT_EQ(&b, SSL_get_passphrase_data(s));
    EXPECT_EQ(nullptr, SSL_get_passphrase_callback(s));
    // The context is read again after the connection's values changed: 1 and 3 must stand although
    // the connection now holds 0 and 7.
    EXPECT_EQ(1, SSL_CTX_get_quiet_close(ctx_));
    EXPECT_EQ(3, SSL_CTX_get_peer_verify_depth(ctx_));
    EXPECT_EQ(nullptr, SSL_CTX_get_security_check_data(ctx_));
    SSL_release(s);

    // No connection, or an object without a TLS connection: the empty answers.
    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    // The setters run before the getters, so a setter that stored something for such an object
    // would show up in the answers below.
    for (SSL *o : {listener.get(), static_cast<SSL *>(nullptr)}) {
        SSL_set_quiet_close(o, 1);
        SSL_set_info_callback_fn(o, info_b);
        SSL_set_security_check_data(o, &b);
        EXPECT_EQ(0, SSL_get_quiet_close(o));
        EXPECT_EQ(nullptr, SSL_get_info_callback_fn(o));
        EXPECT_EQ(nullptr, SSL_get_security_check_data(o));
        EXPECT_EQ(nullptr, SSL_get_passphrase_data(o));
    }
    SSL_CTX_set_quiet_close(nullptr, 1);
    EXPECT_EQ(0, SSL_CTX_get_quiet_close(nullptr));
    EXPECT_EQ(nullptr, SSL_CTX_get_record_padding_data(nullptr));
    EXPECT_EQ(0, SSL_CTX_read_session_timeout(nullptr));
}

// ---- Whole handshakes over a BIO pair ----

constexpr long kSetMinVersion = 123, kSetMaxVersion = 124;
// These are the version numbers as the protocol writes them. make passes one of them as both
// bounds, so a handshake has a single version to agree on.
constexpr int kTls12 = 0x303, kTls13 = 0x304;

// The one set of certificates under tls12 also serves the TLS 1.3 handshakes, as nothing in it
// depends on the version.
std::string vec(const char *name) { return kvrl_test::vector_path(std::string("tls12/") + name); }

// It owns two contexts and two connections. The order of use is make, then settings on the
// contexts, then connect, because connect creates the connections and they take the contexts'
// settings at that moment. A setting for one connection goes into the callback given to connect. A
// pair is meant for one connect, since a second would overwrite cl and sv without releasing them.
struct Pair {
    SSL_CTX *cctx = nullptr, *sctx = nullptr;
    SSL *cl = nullptr, *sv = nullptr;
    // Members may be null here: when make or connect stopped early, or when a test handed the
    // contexts to another pair and cleared them.
    ~Pair() {
        SSL_release(cl);
        SSL_release(sv);
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
    }
    // It gives the server an RSA certificate and key and fixes the version. On failure it returns
    // false and leaves what it made to the destructor.
    bool make(int version) {
        sctx = SSL_CTX_create(TLS_server_role_method());
        cctx = SSL_CTX_create(TLS_client_role_method());
        if (sctx == nullptr || cctx == nullptr ||
            SSL_CTX_use_certificate_file(sctx, vec("server_rsa.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx, vec("server_rsa.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        // The client accepts any chain by default, so tests about other settings need no trust
        // anchors. Tests about verification switch this to SSL_VERIFY_PEER after make.
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_control(cctx, kSetMaxVersion, version, nullptr) == 0 ||
            SSL_CTX_control(cctx, kSetMinVersion, version, nullptr) == 0) {
            return false;
        }
        return true;
    }
    // `before` sees both connections before the first handshake call.
    bool connect(const std::function<void(SSL *, SSL *)> &before = {}) {
        cl = SSL_new(cctx);
        sv = SSL_new(sctx);
        if (cl == nullptr || sv == nullptr) {
            return false;
        }
        // The callback runs after the context's settings were copied and before roles, BIOs and
        // the first message. What it sets overrides the context's value and is in place when the
        // first hello is built.
        if (before) {
            before(cl, sv);
        }
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        if (!ssl_test::join_by_bio_pair(cl, sv)) {
            return false;
        }
        const bool done = ssl_test::drive_handshake(cl, sv).done();
        // The errors are collected whether or not the handshake finished, so that a failed
        // expectation can print them. Tests stream the text after the call to connect, and it is
        // evaluated then, so they see the new value.
        errors = tls_peers::take_errors();
        return done;
    }
    // It stays empty when connect gave up before driving the handshake, for example when a
    // connection could not be made.
    std::string errors;
};

// The result is a pointer and a length without a closing zero, so the string is built from both.
// No result gives the empty string, which the table uses for "no NPN".
std::string npn_of(SSL *s) {
    const unsigned char *p = nullptr;
    unsigned int n = 0;
    SSL_get0_npn_result(s, &p, &n);
    return p != nullptr ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

// This fixture holds no objects. Each case builds its own Pair, so nothing negotiated in one case
// reaches the next, and the error queue is the one thing left to clean.
class SettingsPair : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// NPN exists up to TLS 1.2, hence the fixed version. In the first case h2 heads the server's list
// but the client lacks it, so the next entry, http/1.1, is taken.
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
        // The const_cast is there because the callback argument is a plain void *. Both callbacks
        // read the list and never write to it.
        SSL_CTX_set_npn_advertise_callback(p.sctx, advertise, const_cast<Bytes *>(&server_list));
        if (c.choose) {
            SSL_CTX_set_npn_choose_callback(p.cctx, choose, const_cast<Bytes *>(&c.client_list));
        }
        ASSERT_TRUE(p.connect()) << p.errors;
        EXPECT_EQ(c.want, npn_of(p.cl));
        // The choice is made on the client and sent to the server, so equal answers on both ends
        // show that the message arrived and was stored.
        EXPECT_EQ(c.want, npn_of(p.sv));
    }
}

// Each side has its own list of server certificate kinds, and the result has to be on both. The
// client offers {2, 0}: a server with {2, 0} gives 2, one with {0} gives 0, and no lists at all
// also give 0.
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
        // A raw public key carries no chain to check. The handshake completes because make left
        // the client's verification off.
        ASSERT_TRUE(p.connect()) << p.errors;
        EXPECT_EQ(c.want, SSL_get_server_cert_kind(p.cl));
        EXPECT_EQ(c.want, SSL_get_server_cert_kind(p.sv));
        // No list of client kinds was set on either side, so that kind stays at X.509 even when
        // the server's own is a raw key.
        EXPECT_EQ(0, SSL_get_client_cert_kind(p.cl));
    }
}

// ---- Settings seen in a handshake ----

struct InfoLog {
    std::vector<int> where;
    bool saw(int w) const { return std::find(where.begin(), where.end(), w) != where.end(); }
};
// Info callbacks get no argument of the application's, so the two functions find their logs
// through these pointers. A test must set both before the first handshake call and keep the logs
// alive until its connections are gone. They are per thread, which works because the callbacks run
// on the thread that drives the handshake.
thread_local InfoLog *g_client_info = nullptr, *g_server_info = nullptr;
void client_info(const SSL *, int where, int) { g_client_info->where.push_back(where); }
void server_info(const SSL *, int where, int) { g_server_info->where.push_back(where); }

constexpr int kInfoHandshakeStart = 0x10, kInfoHandshakeDone = 0x20;

TEST_F(SettingsPair, InfoCallbacksSeeTheHandshakeStartAndFinish) {
    for (int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version);
        // The logs are declared before the pair, so they are destroyed after it and the callbacks
        // have a log to write to for as long as a connection exists.
        InfoLog cl, sv;
        g_client_info = &cl;
        g_server_info = &sv;
        Pair p;
        ASSERT_TRUE(p.make(version));
        // The server's from its context, the client's from the connection,
        // which wins over its context's.
        SSL_CTX_store_info_cb(p.sctx, server_info);
        // The client's context deliberately gets the server's function. If the connection's own
        // did not win, the client's events would land in the server's log.
        SSL_CTX_store_info_cb(p.cctx, server_info);
        ASSERT_TRUE(p.connect([](SSL *c, SSL *) { SSL_set_info_callback_fn(c, client_info); })) << p.errors;
        for (const InfoLog *log : {&cl, &sv}) {
            ASSERT_FALSE(log->where.empty());
            EXPECT_EQ(kInfoHandshakeStart, log->where.front());
            EXPECT_TRUE(log->saw(kInfoHandshakeDone));
        }
        // The server's own handshake accounts for one start event. A second would be the client's,
        // written through its context's callback.
        EXPECT_LT(std::count(sv.where.begin(), sv.where.end(), kInfoHandshakeStart), 2)
            << "the client's events went to the server's log";
    }
    // The logs were locals of the loop, so the pointers must not keep their addresses.
    g_client_info = g_server_info = nullptr;
}

// What the peer reads after one side closes: a quiet close sends nothing.
TEST_F(SettingsPair, QuietCloseSendsNoAlert) {
    // conn_quiet is applied to the connection after it inherited ctx_quiet. In the last case the
    // context says 1, the connection then gets 0, and the alert goes out again.
    struct Case {
        const char *what;
        int ctx_quiet, conn_quiet;  // conn_quiet -1: left as inherited
        bool alert;
    } const cases[] = {
        {"default", 0, -1, true},
        {"quiet context", 1, -1, false},
        {"quiet connection", 0, 1, false},
        {"connection overrides a quiet context", 1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        SSL_CTX_set_quiet_close(p.cctx, c.ctx_quiet);
        ASSERT_TRUE(p.connect([&](SSL *cl, SSL *) {
            if (c.conn_quiet >= 0) {
                SSL_set_quiet_close(cl, c.conn_quiet);
            }
        })) << p.errors;
        EXPECT_EQ(c.alert ? 0 : 1, SSL_get_quiet_close(p.cl));
        // A normal close answers 0, as the client's alert is sent but the server's has not come
        // in. A quiet close waits for nothing and answers 1.
        const int rc = SSL_shutdown(p.cl);
        EXPECT_EQ(c.alert ? 0 : 1, rc) << "a quiet close is complete at once";
        char buf[16];
        size_t got = 0;
        const int rr = SSL_read_sized(p.sv, buf, sizeof buf, &got);
        EXPECT_NE(1, rr);
        constexpr int kZeroReturn = 6, kWantRead = 2;
        // After an alert the server's read ends with a clean close, code 6. Without one the BIO
        // pair is merely empty, so the read asks to be tried again, code 2, and the server cannot
        // know that the client is done.
        EXPECT_EQ(c.alert ? kZeroReturn : kWantRead, SSL_classify_result(p.sv, rr));
        ERR_clear_all();
    }
}

// It returns null when the file cannot be opened or holds no PEM certificate, so callers check
// before use. The caller owns the result.
X509 *read_cert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

// A file that cannot be opened gives the same empty result as an empty one, so a caller that cares
// has to check for emptiness.
Bytes file_bytes(const std::string &path) {
    Bytes out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return out;
}

// A certificate and key given as DER to the connection serve the
// handshake in place of the context's; after clearing, nothing is served.
TEST_F(SettingsPair, CertificateAndKeyFromDerServeAHandshake) {
    const std::string dir = kvrl_test::vector_path("pem_x509/");
    const Bytes cert_der = file_bytes(dir + "leaf.der");
    ASSERT_FALSE(cert_der.empty());
    BIO *kb = BIO_new_file((dir + "leaf_key.pem").c_str(), "r");
    ASSERT_NE(nullptr, kb);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ASSERT_NE(nullptr, key);
    // Starting from null makes the encoder allocate the buffer itself. The private key's bytes are
    // then copied into a vector and the buffer is wiped as it is freed.
    unsigned char *kd = nullptr;
    const int klen = i2d_PrivateKey(key, &kd);
    ASSERT_GT(klen, 0);
    const Bytes key_der(kd, kd + klen);
    KOVREL_clear_free(kd, size_t(klen));
    X509 *want = read_cert(dir + "leaf.pem");
    ASSERT_NE(nullptr, want);

    for (int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version);
        Pair p;
        ASSERT_TRUE(p.make(version));
        // The client trusts the CA of this leaf and verifies, so the handshake also shows that the
        // DER certificate and its key work together.
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(p.cctx, (dir + "ca.pem").c_str()));
        SSL_CTX_set_peer_verify(p.cctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_TRUE(p.connect([&](SSL *, SSL *sv) {
            // The connection inherited the context's RSA certificate. It is removed first, so what
            // the client receives can come only from the calls below.
            SSL_clear_own_certificates(sv);
            EXPECT_EQ(nullptr, SSL_get_own_private_key(sv));
            // Both calls get the first 10 bytes of a longer structure and must refuse. The full
            // data is installed afterwards, which shows that a refusal leaves the connection
            // usable.
            EXPECT_EQ(0, SSL_use_certificate_ASN1(sv, cert_der.data(), 10)) << "a cut certificate";
            EXPECT_EQ(0, SSL_use_PrivateKey_ASN1(EVP_PKEY_EC, sv, key_der.data(), 10)) << "a cut key";
            // The two refusals queued errors. They are dropped here so that the errors collected
            // after the handshake belong to the handshake.
            ERR_clear_all();
            EXPECT_EQ(1, SSL_use_certificate_ASN1(sv, cert_der.data(), int(cert_der.size())));
            EXPECT_EQ(1, SSL_use_PrivateKey_ASN1(EVP_PKEY_EC, sv, key_der.data(), long(key_der.size())));
            // Comparing keys answers 1 for equal, while comparing certificates further down
            // answers 0 for equal.
            EXPECT_EQ(1, EVP_PKEY_compare_keys(key, SSL_get_own_private_key(sv)));
        })) << p.errors;
        // This getter returns a reference of the caller's own, so every round frees it.
        X509 *got = SSL_get1_peer_cert(p.cl);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(0, X509_compare(want, got));
        X509_free(got);
    }
    // Cleared and nothing installed: the server has nothing to serve.
    Pair p;
    ASSERT_TRUE(p.make(kTls13));
    EXPECT_FALSE(p.connect([](SSL *, SSL *sv) { SSL_clear_own_certificates(sv); }));
    EXPECT_EQ(nullptr, SSL_get_own_private_key(nullptr));
    SSL_clear_own_certificates(nullptr);
    X509_free(want);
    EVP_PKEY_release(key);
}

// It gives the names in list order, so a comparison checks order as well as content. One-line
// names are cut to the buffer, and the expected names are made with the same 256 bytes, so a long
// name would be cut alike on both sides.
std::vector<std::string> subjects(const KOVREL_SK *names) {
    std::vector<std::string> out;
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        char buf[256];
        X509_NAME_oneline(static_cast<const X509_NAME *>(KOVREL_sk_get(names, i)), buf, sizeof buf);
        out.emplace_back(buf);
    }
    return out;
}

// CA names set on either side reach the peer: the server's client-CA list
// in its CertificateRequest, the client's certificate_authorities in TLS 1.3.
TEST_F(SettingsPair, CaNamesAreSentAndReadByThePeer) {
    X509 *root = read_cert(vec("root.pem"));
    X509 *other = read_cert(vec("other_root.pem"));
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, other);
    const std::vector<std::string> none;
    char rn[256], on[256];
    X509_NAME_oneline(X509_get0_subject(root), rn, sizeof rn);
    X509_NAME_oneline(X509_get0_subject(other), on, sizeof on);

    for (int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version);
        Pair p;
        ASSERT_TRUE(p.make(version));
        // The server sends its CA names in a certificate request, so it has to ask for one. The
        // client has no certificate, and the handshake still completes because the server does not
        // insist on one.
        SSL_CTX_set_peer_verify(p.sctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(1, SSL_CTX_append_client_CA(p.sctx, root));
        ASSERT_EQ(1, SSL_CTX_append_client_CA(p.sctx, other));
        EXPECT_EQ((std::vector<std::string>{rn, on}), subjects(SSL_CTX_read_client_CA_names(p.sctx)));
        // The client's names: the context's, then the connection's own.
        ASSERT_EQ(1, SSL_CTX_append_CA_name(p.cctx, root));
        ASSERT_TRUE(p.connect([&](SSL *cl, SSL *sv) {
            // Until the connection has names of its own it reports the context's. The first name
            // added to it starts a separate list, so afterwards it reports the other root alone
            // and no longer the context's.
            EXPECT_EQ(std::vector<std::string>{rn}, subjects(SSL_read_CA_names(cl)));
            EXPECT_EQ(1, SSL_append_CA_name(cl, other));
            EXPECT_EQ(std::vector<std::string>{on}, subjects(SSL_read_CA_names(cl)));
            // The server's connection narrows its list to one name.
            KOVREL_SK *narrowed = SSL_dup_CA_list(SSL_CTX_read_client_CA_names(p.sctx));
            ASSERT_NE(nullptr, narrowed);
            EXPECT_EQ((std::vector<std::string>{rn, on}), subjects(narrowed));
            // Taking the last name off passes it to this code, which therefore frees it. The list
            // had the root and the other root, so the root remains.
            X509_NAME_free(static_cast<X509_NAME *>(KOVREL_sk_take_last(narrowed)));
            // The connection takes over the list, so it is not freed here.
            SSL_replace_client_CA_names(sv, narrowed);
        })) << p.errors;
        // The client sees the narrowed list, not the two names of the server's context, which
        // shows that the connection's list wins in this direction too.
        EXPECT_EQ(std::vector<std::string>{rn}, subjects(SSL_read_peer_CA_names(p.cl)));
        // The client's names travel in an extension that TLS 1.3 introduced, so a TLS 1.2 server
        // reads none.
        EXPECT_EQ(version == kTls13 ? std::vector<std::string>{on} : none, subjects(SSL_read_peer_CA_names(p.sv)));
    }

    // Replacing takes the given list; null empties it.
    Pair p;
    ASSERT_TRUE(p.make(kTls13));
    // Copying a null list gives a new empty list, not null, so the result can be handed on like
    // any other.
    KOVREL_SK *names = SSL_dup_CA_list(nullptr);
    ASSERT_NE(nullptr, names);
    EXPECT_EQ(0, KOVREL_sk_count(names));
    ASSERT_EQ(1, SSL_CTX_append_CA_name(p.cctx, other));
    // The context owns the empty list from here on, and the name added just before is gone.
    SSL_CTX_replace_CA_names(p.cctx, names);
    EXPECT_EQ(0, KOVREL_sk_count(SSL_CTX_read_CA_names(p.cctx)));
    SSL *s = SSL_new(p.cctx);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(1, SSL_append_CA_name(s, root));
    SSL_replace_CA_names(s, nullptr);
    EXPECT_EQ(0, KOVREL_sk_count(SSL_read_CA_names(s)));
    SSL_release(s);
    EXPECT_EQ(0, SSL_CTX_append_client_CA(nullptr, root));
    EXPECT_EQ(0, SSL_append_CA_name(nullptr, root));
    EXPECT_EQ(nullptr, SSL_read_peer_CA_names(nullptr));
    EXPECT_EQ(nullptr, SSL_read_CA_names(nullptr));
    X509_free(root);
    X509_free(other);
}

// The client's verify settings decide whether the server's chain
// (root, then a leaf for TLS servers only) is taken.
TEST_F(SettingsPair, VerifySettingsDecideWhetherTheChainIsTaken) {
    // Each row changes one thing against the defaults. The client purpose on the context refuses
    // the leaf, and the server purpose set on the connection replaces it and lets the same leaf
    // pass.
    struct Case {
        const char *what;
        int ctx_purpose, conn_purpose;  // 0: not set
        int ctx_depth;                  // -1: not set
        bool ok;
    } const cases[] = {
        {"defaults", 0, 0, -1, true},
        {"server purpose", X509_PURPOSE_SSL_SERVER, 0, -1, true},
        {"client purpose refuses a server-only leaf", X509_PURPOSE_SSL_CLIENT, 0, -1, false},
        {"the connection's purpose wins", X509_PURPOSE_SSL_CLIENT, X509_PURPOSE_SSL_SERVER, -1, true},
        {"depth 0 counts no intermediates: a leaf under the root fits", 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(p.cctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(p.cctx, SSL_VERIFY_PEER, nullptr);
        if (c.ctx_purpose != 0) {
            ASSERT_EQ(1, SSL_CTX_set_verify_purpose(p.cctx, c.ctx_purpose));
        }
        if (c.ctx_depth >= 0) {
            SSL_CTX_set_peer_verify_depth(p.cctx, c.ctx_depth);
        }
        // The connection's purpose is set before the handshake, because the chain is checked while
        // the handshake runs.
        EXPECT_EQ(c.ok, p.connect([&](SSL *cl, SSL *) {
            if (c.conn_purpose != 0) {
                EXPECT_EQ(1, SSL_set_verify_purpose(cl, c.conn_purpose));
            }
        })) << p.errors;
    }
    // Unknown purposes and trusts are refused and change nothing.
    Pair p;
    ASSERT_TRUE(p.make(kTls13));
    EXPECT_EQ(0, SSL_CTX_set_verify_purpose(p.cctx, 999));
    EXPECT_EQ(0, SSL_CTX_set_verify_trust(p.cctx, 999));
    ERR_clear_all();
    ASSERT_EQ(1, SSL_CTX_load_verify_file_path(p.cctx, vec("root.pem").c_str()));
    SSL_CTX_set_peer_verify(p.cctx, SSL_VERIFY_PEER, nullptr);
    // A TLS server trust setting is taken on both levels and the root,
    // trusted for everything, still anchors the chain.
    EXPECT_EQ(1, SSL_CTX_set_verify_trust(p.cctx, X509_TRUST_SSL_SERVER));
    EXPECT_TRUE(p.connect([](SSL *cl, SSL *) {
        // The unknown values are tried on the live connection just before its handshake. Since the
        // handshake must still succeed, a refused value cannot have replaced the setting in force.
        EXPECT_EQ(0, SSL_set_verify_purpose(cl, 999));
        EXPECT_EQ(0, SSL_set_verify_trust(cl, 999));
        ERR_clear_all();
        EXPECT_EQ(1, SSL_set_verify_trust(cl, X509_TRUST_SSL_SERVER));
    })) << p.errors;
    EXPECT_EQ(0, SSL_set_verify_purpose(nullptr, X509_PURPOSE_SSL_SERVER));
    ERR_clear_all();
}

// A TLS 1.2 session: what it records, the lifetime hint the server gave
// (its session timeout), and the application's data on the session
// object that a resumption takes up again.
TEST_F(SettingsPair, SessionRecordsTheHandshakeAndKeepsAppDataAcrossResumption) {
    // In TLS 1.2 the ticket arrives within the handshake, so the session is complete as soon as
    // connect returns. In TLS 1.3 tickets come afterwards, and the client would have to read
    // first.
    Pair first;
    ASSERT_TRUE(first.make(kTls12));
    SSL_CTX_store_session_timeout(first.sctx, 900);
    ASSERT_TRUE(first.connect()) << first.errors;
    // This is a reference of the caller's own. It has to last until the second handshake is over
    // and is released at the end.
    SSL_SESSION *ss = SSL_acquire_session(first.cl);
    ASSERT_NE(nullptr, ss);
    EXPECT_EQ(SSL_get_session_cipher(first.cl), SSL_SESSION_read_cipher(ss));
    EXPECT_NE(nullptr, SSL_SESSION_read_cipher(ss));
    X509 *server = read_cert(vec("server_rsa.pem"));
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, SSL_SESSION_read_peer(ss));
    EXPECT_EQ(0, X509_compare(server, SSL_SESSION_read_peer(ss)));
    X509_free(server);
    EXPECT_EQ(nullptr, SSL_SESSION_read_peer_rpk(ss));
    EXPECT_EQ(0, SSL_SESSION_read_compression_id(ss));
    EXPECT_EQ(900u, SSL_SESSION_read_ticket_lifetime_hint(ss));
    // No session id context was set, so the length has to come back as 0 in place of the 99.
    unsigned int len = 99;
    SSL_SESSION_read_id_context(ss, &len);
    EXPECT_EQ(0u, len);

    int mark = 0;
    EXPECT_EQ(nullptr, SSL_SESSION_read_app_data(ss, 2));
    // The session keeps the bare pointer, so the int behind it must live as long as anyone reads
    // the slot.
    ASSERT_EQ(1, SSL_SESSION_store_app_data(ss, 2, &mark));
    EXPECT_EQ(&mark, SSL_SESSION_read_app_data(ss, 2));

    // Resumed on a new pair of connections of the same contexts.
    Pair second;
    // The contexts move to the second pair. They are cleared in the first so that they are
    // released once. The same server context is needed because it holds the keys that open the
    // ticket it issued.
    second.cctx = first.cctx;
    second.sctx = first.sctx;
    first.cctx = first.sctx = nullptr;
    // The session must be on the client before its first hello, since that message is what offers
    // it for resumption.
    ASSERT_TRUE(second.connect([&](SSL *cl, SSL *) { EXPECT_EQ(1, SSL_install_session(cl, ss)); })) << second.errors;
    EXPECT_EQ(1, SSL_session_was_reused(second.cl));
    // This getter lends the connection's session, so unlike the acquired one it is not released.
    SSL_SESSION *now = SSL_get_current_session(second.cl);
    ASSERT_NE(nullptr, now);
    EXPECT_EQ(&mark, SSL_SESSION_read_app_data(now, 2));
    SSL_SESSION_release(ss);
}

// It is both the instructions for the callback and the record of its runs. The callback reaches it
// by pointer, so it must outlive the handshake.
struct CertPlan {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    int answer = 1;
    int calls = 0;
};

// The answer is passed on to the library: 1 lets the handshake go on and 0 ends it. A failed
// install also answers 0, so the server never continues with half of the plan.
int install_on_demand(SSL *s, void *arg) {
    auto *plan = static_cast<CertPlan *>(arg);
    ++plan->calls;
    if (plan->answer == 1 && SSL_install_cert_and_key(s, plan->cert, plan->key, nullptr, 1) != 1) {
        return 0;
    }
    return plan->answer;
}

// The certificate callback runs before the server picks its certificate;
// what it installs serves the handshake, and its refusal ends it.
TEST_F(SettingsPair, CertificateCallbackInstallsTheServersCertificate) {
    CertPlan plan;
    plan.cert = read_cert(vec("server_p256.pem"));
    BIO *kb = BIO_new_file(vec("server_p256.key").c_str(), "r");
    ASSERT_NE(nullptr, kb);
    plan.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ASSERT_NE(nullptr, plan.cert);
    ASSERT_NE(nullptr, plan.key);
    for (int version : {kTls12, kTls13}) {
        for (int answer : {1, 0}) {
            SCOPED_TRACE(std::to_string(version) + (answer == 1 ? " installs" : " refuses"));
            plan.answer = answer;
            plan.calls = 0;
            Pair p;
            ASSERT_TRUE(p.make(version));
            SSL_CTX_set_certificate_callback(p.sctx, install_on_demand, &plan);
            // The RSA certificate that the connection inherited is removed first, so a handshake
            // that succeeds can only have used what the callback installed.
            EXPECT_EQ(answer == 1, p.connect([](SSL *, SSL *sv) { SSL_clear_own_certificates(sv); })) << p.errors;
            EXPECT_EQ(1, plan.calls);
            if (answer == 1) {
                // The pointers are equal, so the connection refers to the caller's key object
                // rather than to a copy. The test still releases its own reference at the end.
                EXPECT_EQ(plan.key, SSL_get_own_private_key(p.sv));
                X509 *got = SSL_get1_peer_cert(p.cl);
                ASSERT_NE(nullptr, got);
                EXPECT_EQ(0, X509_compare(plan.cert, got));
                X509_free(got);
            }
        }
    }
    // A key that does not belong to the certificate is refused.
    Pair p;
    ASSERT_TRUE(p.make(kTls13));
    SSL *s = SSL_new(p.sctx);
    ASSERT_NE(nullptr, s);
    X509 *rsa = read_cert(vec("server_rsa.pem"));
    ASSERT_NE(nullptr, rsa);
    // The certificate holds an RSA key and the private key is the P-256 one, so the pair cannot
    // match.
    EXPECT_EQ(0, SSL_install_cert_and_key(s, rsa, plan.key, nullptr, 1));
    EXPECT_EQ(0, SSL_install_cert_and_key(nullptr, plan.cert, plan.key, nullptr, 1));
    ERR_clear_all();
    X509_free(rsa);
    SSL_release(s);
    X509_free(plan.cert);
    EVP_PKEY_release(plan.key);
}

// A chain file gives the connection its certificate and the certificates
// sent after it.
TEST_F(SettingsPair, ChainFileSendsTheCertificatesAfterTheLeaf) {
    tls_peers::TempDir dir;
    const std::string chain = dir.file("chain.pem");
    {
        // The leaf is written first because a chain file's first certificate is the one served and
        // the rest are sent after it. PEM blocks can simply be joined end to end.
        const Bytes leaf = file_bytes(vec("server_rsa.pem")), root = file_bytes(vec("root.pem"));
        FILE *f = std::fopen(chain.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(leaf.data(), 1, leaf.size(), f);
        std::fwrite(root.data(), 1, root.size(), f);
        std::fclose(f);
    }
    struct Case {
        const char *what;
        std::string file;
        int result;
        int peer_chain;  // certificates the client received after the leaf
    } const cases[] = {
        {"leaf and root", chain, 1, 1},
        {"leaf alone", vec("server_rsa.pem"), 1, 0},
        {"no such file", dir.file("missing.pem"), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        // The handshake must succeed even for the file that does not exist. The call answers 0 and
        // the connection goes on serving the certificate inherited from its context, which brings
        // no further ones, so the count is 0.
        ASSERT_TRUE(p.connect([&](SSL *, SSL *sv) { EXPECT_EQ(c.result, SSL_use_chain_file(sv, c.file.c_str())); }))
            << p.errors;
        EXPECT_EQ(c.peer_chain, KOVREL_sk_count(SSL_get0_peer_cert_chain(p.cl)));
        ERR_clear_all();
    }
    EXPECT_EQ(0, SSL_use_chain_file(nullptr, chain.c_str()));
}

struct TicketLog {
    int generated = 0;
};
// Answering 1 lets the ticket go out, so the count equals the number of tickets issued.
int count_ticket(SSL *, void *arg) {
    ++static_cast<TicketLog *>(arg)->generated;
    return 1;
}

// The server's ticket count decides how many tickets TLS 1.3 sends, and
// the generation callback sees each one.
TEST_F(SettingsPair, TicketCountAndGenerationCallback) {
    // In the third row the context says 0 and the connection then asks for 3, so three tickets are
    // made. In the second the context's 2 is turned down to 0 and none is.
    struct Case {
        int version;
        size_t ctx_count;
        long conn_count;  // -1: inherited
        int generated;
    } const cases[] = {
        {kTls13, 2, -1, 2},
        {kTls13, 2, 0, 0},
        {kTls13, 0, 3, 3},
        {kTls12, 0, -1, 1},  // TLS 1.2 has one ticket whatever the count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.conn_count));
        TicketLog log;
        Pair p;
        ASSERT_TRUE(p.make(c.version));
        ASSERT_EQ(1, SSL_CTX_set_ticket_count(p.sctx, c.ctx_count));
        ASSERT_EQ(1, SSL_CTX_set_ticket_callbacks(p.sctx, count_ticket, nullptr, &log));
        ASSERT_TRUE(p.connect([&](SSL *, SSL *sv) {
            EXPECT_EQ(c.ctx_count, SSL_get_ticket_count(sv));
            if (c.conn_count >= 0) {
                EXPECT_EQ(1, SSL_set_ticket_count(sv, size_t(c.conn_count)));
                EXPECT_EQ(size_t(c.conn_count), SSL_get_ticket_count(sv));
            }
        })) << p.errors;
        // The log is read straight after connect, so all tickets have to be generated by the time
        // the server's side of the handshake is done.
        EXPECT_EQ(c.generated, log.generated);
    }
    EXPECT_EQ(0, SSL_set_ticket_count(nullptr, 1));
    EXPECT_EQ(0, SSL_CTX_set_ticket_callbacks(nullptr, count_ticket, nullptr, nullptr));
}

// Block padding, set before the handshake (the record layer takes it when
// its keys are made): the record carrying one byte grows to the block size;
// the refusals follow the single-size setter's limits, the handshake size
// checked after the application size is stored.
TEST_F(SettingsPair, PaddingBlocksRoundApplicationRecordsUp) {
    // The byte sent and its content type make 2 bytes, and they are filled up to the next multiple
    // of the block. Sizes 0 and 1 therefore leave 2, 64 gives 64 and 256 gives 256.
    struct Case {
        size_t block;
        size_t want_inner;  // plaintext and content type, padded
    } const cases[] = {{0, 2}, {1, 2}, {64, 64}, {256, 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        ASSERT_TRUE(p.connect([&](SSL *, SSL *sv) { EXPECT_EQ(1, SSL_set_padding_blocks(sv, c.block, 0)); }))
            << p.errors;
        BIO *in = SSL_get_read_bio(p.cl);
        // The server's earlier output may still be waiting unread, so the size of the new record
        // is taken as a difference.
        const size_t before = BIO_pending_bytes(in);
        size_t n = 0;
        ASSERT_EQ(1, SSL_write_sized(p.sv, "x", 1, &n));
        constexpr size_t kHeader = 5, kTag = 16;
        // For a block of 64 the record is 5 + 64 + 16 = 85 bytes, and without padding it is 5 + 2
        // + 16 = 23.
        EXPECT_EQ(kHeader + c.want_inner + kTag, BIO_pending_bytes(in) - before);
        char buf[8];
        size_t got = 0;
        ASSERT_EQ(1, SSL_read_sized(p.cl, buf, sizeof buf, &got)) << tls_peers::take_errors();
        // The reader gets the one byte back: padding shows in the record's size but not in the
        // data.
        EXPECT_EQ(1u, got);
    }

    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, ctx);
    // A block of 1 pads nothing, so it is accepted and stored as 0, the value for no padding.
    EXPECT_EQ(1, SSL_CTX_set_padding_blocks(ctx, 1, 1));
    EXPECT_EQ(0u, ctx->block_padding);
    EXPECT_EQ(0u, ctx->hs_padding);
    // 16384 is the largest size accepted, as the next two calls show by going one above it in each
    // position.
    EXPECT_EQ(1, SSL_CTX_set_padding_blocks(ctx, 128, 16384));
    EXPECT_EQ(0, SSL_CTX_set_padding_blocks(ctx, 16385, 0));
    EXPECT_EQ(128u, ctx->block_padding) << "nothing changed";
    EXPECT_EQ(16384u, ctx->hs_padding);
    // The application size is in range and is stored before the handshake size is looked at. The
    // call answers 0 and yet leaves 512 behind, with the handshake size still 16384. A caller
    // cannot take 0 to mean that nothing changed.
    EXPECT_EQ(0, SSL_CTX_set_padding_blocks(ctx, 512, 16385));
    EXPECT_EQ(512u, ctx->block_padding);
    EXPECT_EQ(16384u, ctx->hs_padding);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(512u, ssl_test::conn(s)->record_front.block_padding) << "inherited";
    EXPECT_EQ(1, SSL_set_padding_blocks(s, 32, 1));
    EXPECT_EQ(32u, ssl_test::conn(s)->record_front.block_padding);
    EXPECT_EQ(0u, ssl_test::conn(s)->record_front.hs_padding);
    SSL_release(s);
    SSL_CTX_release(ctx);
    EXPECT_EQ(0, SSL_CTX_set_padding_blocks(nullptr, 1, 1));
    EXPECT_EQ(0, SSL_set_padding_blocks(nullptr, 1, 1));
}

// Sets an environment variable for one scope, then puts back what was.
class EnvSet {
  public:
    // The old value is copied into a string, because the pointer from getenv may not survive the
    // setenv that follows. The name is kept as a bare pointer, so it must outlive the object, as a
    // literal does.
    EnvSet(const char *name, const std::string &value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~EnvSet() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    // It tells a variable that was unset from one that was empty. The first has to be removed
    // again, the second set back to "".
    bool had_ = false;
    std::string old_;
};

// Each way of giving the client its trust anchors lets it take the
// server's chain; without one the chain is refused.
TEST_F(SettingsPair, TrustFromEveryKindOfLocationVerifiesTheServer) {
    tls_peers::TempDir dir;
    X509 *root = read_cert(vec("root.pem"));
    ASSERT_NE(nullptr, root);
    char hashed[32];
    // A hashed directory is searched by file name: eight hex digits of the subject's hash, then a
    // dot and a counter that starts at 0. A hash of 0x1a2b would give "00001a2b.0".
    std::snprintf(hashed, sizeof hashed, "%08lx.0",
                  X509_NAME_hash_ex(X509_get0_subject(root), nullptr, nullptr, nullptr));
    X509_free(root);
    {
        const Bytes pem = file_bytes(vec("root.pem"));
        FILE *f = std::fopen(dir.file(hashed).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
    }
    tls_peers::TempDir empty;
    const std::string root_path = vec("root.pem");
    // Every row has to load without an error. Whether the root was found shows only in the
    // handshake, so an empty directory loads fine and still fails to verify.
    struct Case {
        const char *what;
        std::function<int(SSL_CTX *)> load;
        bool ok;
    } const cases[] = {
        {"hashed directory", [&](SSL_CTX *c) { return SSL_CTX_load_verify_dir_path(c, dir.file("").c_str()); }, true},
        {"directory without the root",
         [&](SSL_CTX *c) { return SSL_CTX_load_verify_dir_path(c, empty.file("").c_str()); }, false},
        {"store path", [&](SSL_CTX *c) { return SSL_CTX_load_verify_store_uri(c, root_path.c_str()); }, true},
        {"store file URI", [&](SSL_CTX *c) { return SSL_CTX_load_verify_store_uri(c, ("file:" + root_path).c_str()); },
         true},
        {"default file from SSL_CERT_FILE",
         [&](SSL_CTX *c) {
             // The directory variable points at an empty directory, so the root can come only from
             // the file. Both variables are put back when the lambda returns, before the
             // handshake, so the call itself has to pick the locations up.
             EnvSet file("SSL_CERT_FILE", root_path), certs("SSL_CERT_DIR", empty.file(""));
             return SSL_CTX_use_default_verify_locations(c);
         },
         true},
        {"nothing loaded", [](SSL_CTX *) { return 1; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        SSL_CTX_set_peer_verify(p.cctx, SSL_VERIFY_PEER, nullptr);
        EXPECT_EQ(1, c.load(p.cctx)) << tls_peers::take_errors();
        EXPECT_EQ(c.ok, p.connect()) << p.errors;
        ERR_clear_all();
    }
}

// Verify parameters copied in whole, and the expected peer address, apply
// to the chain check of the handshake.
TEST_F(SettingsPair, CopiedVerifyParametersAndExpectedAddressesDecide) {
    // One parameter set carries a purpose and the other a host name, so each row shows which of
    // them was copied and to which level.
    X509_VERIFY_PARAM *client_only = X509_VERIFY_PARAM_new(), *named = X509_VERIFY_PARAM_new();
    ASSERT_NE(nullptr, client_only);
    ASSERT_NE(nullptr, named);
    ASSERT_EQ(1, X509_VERIFY_PARAM_set_purpose(client_only, X509_PURPOSE_SSL_CLIENT));
    ASSERT_EQ(1, X509_VERIFY_PARAM_set1_host(named, "tls12.example", 0));
    struct Case {
        const char *what;
        const X509_VERIFY_PARAM *ctx_param, *conn_param;
        const char *ip;  // added to the connection's expected addresses
        bool ok;
    } const cases[] = {
        {"the server's name copied into the context", named, nullptr, nullptr, true},
        {"client purpose copied into the context", client_only, nullptr, nullptr, false},
        {"client purpose copied into the connection", nullptr, client_only, nullptr, false},
        {"an address the certificate does not name", nullptr, nullptr, "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(p.cctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(p.cctx, SSL_VERIFY_PEER, nullptr);
        if (c.ctx_param != nullptr) {
            ASSERT_EQ(1, SSL_CTX_copy_verify_param(p.cctx, c.ctx_param));
        }
        EXPECT_EQ(c.ok, p.connect([&](SSL *cl, SSL *) {
            if (c.conn_param != nullptr) {
                EXPECT_EQ(1, SSL_copy_verify_param(cl, c.conn_param));
            }
            if (c.ip != nullptr) {
                // The address is checked against the certificate during the handshake, so a
                // well-formed one is accepted here and the mismatch appears as a failed connect.
                EXPECT_EQ(1, SSL_add_expected_ip(cl, c.ip));
            }
        })) << p.errors;
        ERR_clear_all();
    }
    // Copying left these two with the test, so they are freed here once every pair that used them
    // is gone.
    X509_VERIFY_PARAM_free(client_only);
    X509_VERIFY_PARAM_free(named);

    // Readable results of the remaining calls.
    Pair p;
    ASSERT_TRUE(p.make(kTls13));
    SSL *s = SSL_new(p.cctx);
    ASSERT_NE(nullptr, s);
    // Text that does not parse as an address is refused with 0, and the IPv6 address after it is
    // still accepted.
    EXPECT_EQ(0, SSL_add_expected_ip(s, "not an address"));
    EXPECT_EQ(1, SSL_add_expected_ip(s, "::1"));
    SSL_set_host_match_flags(s, X509_CHECK_FLAG_NO_WILDCARDS);
    EXPECT_EQ(unsigned(X509_CHECK_FLAG_NO_WILDCARDS), X509_VERIFY_PARAM_get_hostflags(SSL_get0_verify_param(s)));
    // The flags were set on the connection, so the context it came from must still show none.
    EXPECT_EQ(0u, X509_VERIFY_PARAM_get_hostflags(SSL_CTX_get0_verify_param(p.cctx)));
    EXPECT_EQ(0, SSL_add_expected_ip(nullptr, "::1"));
    EXPECT_EQ(0, SSL_copy_verify_param(nullptr, SSL_CTX_get0_verify_param(p.cctx)));
    SSL_set_host_match_flags(nullptr, 0);
    SSL_release(s);
    ERR_clear_all();
}

// It answers with the key's length, or 0 when there is no key to give. The bounds are checked
// before either buffer is written.
unsigned int psk_client(SSL *, const char *, char *identity, unsigned int max_identity, unsigned char *psk,
                        unsigned int max_psk) {
    if (max_identity < 8 || max_psk < 16) {
        return 0;
    }
    // Seven bytes are the six letters and the closing zero, which the server's strcmp relies on.
    std::memcpy(identity, "kovrel", 7);
    std::memset(psk, 0x5a, 16);
    return 16;
}
// An identity it does not know answers 0, so no key is used. The bytes must equal those of
// psk_client, since both ends derive their secrets from them.
unsigned int psk_server(SSL *, const char *identity, unsigned char *psk, unsigned int max_psk) {
    if (std::strcmp(identity, "kovrel") != 0 || max_psk < 16) {
        return 0;
    }
    std::memset(psk, 0x5a, 16);
    return 16;
}

// A TLS 1.2 PSK suite with the client's callback set on the connection.
TEST_F(SettingsPair, ConnectionPskClientCallbackServesAPskSuite) {
    for (bool with_cb : {true, false}) {
        SCOPED_TRACE(with_cb ? "callback" : "none");
        Pair p;
        ASSERT_TRUE(p.make(kTls12));
        ASSERT_EQ(1, SSL_CTX_set_cipher_list(p.cctx, "PSK-AES128-GCM-SHA256"));
        ASSERT_EQ(1, SSL_CTX_set_cipher_list(p.sctx, "PSK-AES128-GCM-SHA256"));
        SSL_CTX_set_psk_server_callback_fn(p.sctx, psk_server);
        // This suite is the only one on either side and needs a key from the client's callback.
        // Without the callback nothing else can be negotiated and the handshake fails.
        EXPECT_EQ(with_cb, p.connect([&](SSL *cl, SSL *) {
            if (with_cb) {
                SSL_set_psk_client_callback_fn(cl, psk_client);
            }
        })) << p.errors;
        ERR_clear_all();
    }
    SSL_set_psk_client_callback_fn(nullptr, psk_client);
}

int new_session(SSL *, SSL_SESSION *) { return 0; }
void remove_session(SSL_CTX *, SSL_SESSION *) {}
SSL_SESSION *get_session(SSL *, const unsigned char *, int, int *) { return nullptr; }
int client_cert(SSL *, X509 **, EVP_PKEY **) { return 0; }
int async_notify(SSL *, void *) { return 1; }

// The context's stored callbacks read back; the asynchronous notification
// settings store on both levels and have no wait context to report.
TEST_F(SettingsMore, StoredCallbacksReadBack) {
    EXPECT_EQ(nullptr, SSL_CTX_read_new_session_cb(ctx_));
    EXPECT_EQ(nullptr, SSL_CTX_read_client_cert_cb(ctx_));
    SSL_CTX_store_new_session_cb(ctx_, new_session);
    SSL_CTX_store_remove_session_cb(ctx_, remove_session);
    SSL_CTX_store_get_session_cb(ctx_, get_session);
    SSL_CTX_store_client_cert_cb(ctx_, client_cert);
    EXPECT_EQ(new_session, SSL_CTX_read_new_session_cb(ctx_));
    EXPECT_EQ(remove_session, SSL_CTX_read_remove_session_cb(ctx_));
    EXPECT_EQ(get_session, SSL_CTX_read_get_session_cb(ctx_));
    EXPECT_EQ(client_cert, SSL_CTX_read_client_cert_cb(ctx_));

    int arg = 0;
    EXPECT_EQ(1, SSL_CTX_set_async_notify_callback(ctx_, async_notify));
    EXPECT_EQ(1, SSL_CTX_set_async_notify_arg(ctx_, &arg));
    EXPECT_EQ(async_notify, ctx_->async_cb);
    EXPECT_EQ(&arg, ctx_->async_cb_arg);
    EXPECT_EQ(1, SSL_set_async_notify_callback(s_, async_notify));
    EXPECT_EQ(1, SSL_set_async_notify_arg(s_, &arg));
    EXPECT_EQ(async_notify, ssl_test::conn(s_)->async_cb);
    EXPECT_EQ(&arg, ssl_test::conn(s_)->async_cb_arg);
    size_t adds = 9, dels = 9;
    EXPECT_EQ(0, SSL_get_changed_async_wait_fds(s_, nullptr, &adds, nullptr, &dels)) << "no wait context yet";
    EXPECT_EQ(0, SSL_CTX_set_async_notify_callback(nullptr, async_notify));
    EXPECT_EQ(0, SSL_CTX_set_async_notify_arg(nullptr, &arg));
    EXPECT_EQ(0, SSL_set_async_notify_callback(nullptr, async_notify));
    EXPECT_EQ(0, SSL_set_async_notify_arg(nullptr, &arg));

    // A TLS connection has no QUIC domain flags; the read buffer hint
    // passes the object through and reaches the connection.
    uint64_t flags = 7;
    // The call has to refuse a plain TLS connection as it refuses null, rather than report some
    // default flags.
    EXPECT_EQ(0, SSL_get_object_domain_flags(s_, &flags));
    EXPECT_EQ(0, SSL_get_object_domain_flags(nullptr, &flags));
    // This setter answers with the object it was given, and with null for null, so success is
    // checked by comparing pointers.
    EXPECT_EQ(ctx_, SSL_CTX_set_read_buffer_hint(ctx_, 4096));
    EXPECT_EQ(4096u, ctx_->default_read_buf_len);
    // The hint is copied at SSL_new, so a new connection is needed to see the context's 4096. The
    // connection's own 1024 then replaces it.
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4096u, ssl_test::conn(s)->record_front.default_read_buf_len) << "inherited";
    EXPECT_EQ(s, SSL_set_read_buffer_hint(s, 1024));
    EXPECT_EQ(1024u, ssl_test::conn(s)->record_front.default_read_buf_len);
    SSL_release(s);
    EXPECT_EQ(nullptr, SSL_CTX_set_read_buffer_hint(nullptr, 1));
    EXPECT_EQ(nullptr, SSL_set_read_buffer_hint(nullptr, 1));
}

// A client that allows it answers a certificate request after the
// handshake; one that does not leaves the server nothing to ask.
TEST_F(SettingsPair, PostHandshakeAuthenticationOnlyWhenTheClientAllowsIt) {
    for (int allow : {1, 0}) {
        SCOPED_TRACE(allow);
        Pair p;
        ASSERT_TRUE(p.make(kTls13));
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(p.cctx, vec("client_p256.pem").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(p.cctx, vec("client_p256.key").c_str(), SSL_FILETYPE_PEM));
        // The server trusts the root for the client's certificate, because the answer to its later
        // request is verified like any other chain.
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(p.sctx, vec("root.pem").c_str()));
        // The extra flag puts the request off: the server verifies clients but asks for nothing
        // during the main handshake, so the peer certificate is still null after connect.
        SSL_CTX_set_peer_verify(p.sctx, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, nullptr);
        // The client announces its consent in its hello, so this has to be set before connect.
        // Without the announcement the server's later call fails for want of the extension.
        SSL_CTX_allow_post_handshake_auth(p.cctx, allow);
        ASSERT_TRUE(p.connect()) << p.errors;
        EXPECT_EQ(nullptr, SSL_get0_peer_cert(p.sv)) << "no certificate during the handshake";
        if (allow == 0) {
            EXPECT_EQ(0, SSL_verify_client_post_handshake(p.sv));
            EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_EXTENSION_NOT_RECEIVED}), ssl_test::take_reason());
            continue;
        }
        ASSERT_EQ(1, SSL_verify_client_post_handshake(p.sv)) << tls_peers::take_errors();
        size_t n = 0, got = 0;
        char buf[8];
        // The two ends run on one thread, so each step has to be pushed by data. The server's
        // write sends the request, and the client handles it inside its read. Its answer goes out
        // ahead of "y", and the server takes it in on the way to that byte.
        ASSERT_EQ(1, SSL_write_sized(p.sv, "x", 1, &n));  // carries the request
        ASSERT_EQ(1, SSL_read_sized(p.cl, buf, sizeof buf, &got)) << tls_peers::take_errors();
        ASSERT_EQ(1, SSL_write_sized(p.cl, "y", 1, &n));
        ASSERT_EQ(1, SSL_read_sized(p.sv, buf, sizeof buf, &got)) << tls_peers::take_errors();
        EXPECT_EQ('y', buf[0]);
        EXPECT_NE(nullptr, SSL_get0_peer_cert(p.sv));
    }
}

// A TLS 1.2 server offers DHE suites only with a DH key: the connection's
// own serves the handshake; one below its security level is refused and
// stays the caller's.
TEST_F(SettingsPair, ConnectionDhKeyEnablesDheSuites) {
    // It makes ffdhe2048 parameters for the caller to own. Any step that fails leaves the result
    // null, so callers need a single check.
    auto ffdhe = []() {
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_for_name(nullptr, "DH", nullptr);
        EVP_PKEY *dh = nullptr;
        if (pc != nullptr && EVP_PKEY_init_paramgen(pc) == 1 && EVP_PKEY_CTX_set_group_name(pc, "ffdhe2048") == 1) {
            (void)EVP_PKEY_paramgen(pc, &dh);
        }
        EVP_PKEY_CTX_release(pc);
        return dh;
    };
    for (bool with_key : {true, false}) {
        SCOPED_TRACE(with_key ? "key set" : "no key");
        Pair p;
        ASSERT_TRUE(p.make(kTls12));
        // The client offers this one suite, so without a DH key on the server there is nothing to
        // fall back to and the handshake fails.
        ASSERT_EQ(1, SSL_CTX_set_cipher_list(p.cctx, "DHE-RSA-AES128-GCM-SHA256"));
        // No finite-field group offered: the server's own key decides.
        constexpr uint32_t kSetGroups = 92;
        // Offering an elliptic curve alone keeps the server from taking a named finite-field group
        // from the client's list.
        ASSERT_EQ(1, SSL_CTX_control(p.cctx, kSetGroups, 0, const_cast<char *>("P-256")));
        EXPECT_EQ(with_key, p.connect([&](SSL *, SSL *sv) {
            if (with_key) {
                EVP_PKEY *dh = ffdhe();
                ASSERT_NE(nullptr, dh);
                // A key that was accepted belongs to the connection, so this path must not release
                // it.
                EXPECT_EQ(1, SSL_set0_tmp_dh_pkey(sv, dh));  // the connection owns it now
            }
        })) << p.errors;
        ERR_clear_all();
    }
    Pair p;
    ASSERT_TRUE(p.make(kTls12));
    SSL *s = SSL_new(p.sctx);
    ASSERT_NE(nullptr, s);
    // The 2048-bit group does not reach what this level asks for, so the same kind of key that
    // served the handshake above is refused here.
    SSL_set_security_strength_level(s, 5);
    EVP_PKEY *dh = ffdhe();
    ASSERT_NE(nullptr, dh);
    EXPECT_EQ(0, SSL_set0_tmp_dh_pkey(s, dh));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_DH_KEY_TOO_SMALL}), ssl_test::take_reason());
    EXPECT_EQ(0, SSL_set0_tmp_dh_pkey(nullptr, dh));
    // Both refusals left ownership with the caller, so one release here is right. Had either call
    // succeeded, the connection would own the key.
    EVP_PKEY_release(dh);
    SSL_release(s);
}

}  // namespace
