// Peer verification through the TLS path: a client connection with
// verify-peer and an expected host verifies certtool-made chains; DANE-EE
// and DANE-TA records decide the same chains; raw public keys; building the
// own chain.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"

#include "internal/dane.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ssl_cert_test::der_of;
using ssl_cert_test::kHost;
using ssl_cert_test::Pki;
using ssl_cert_test::sha256;
using ssl_cert_test::sha512;
using ssl_cert_test::spki_of;
using ssl_test::conn;

// The library hands out C objects with their own release functions, so the deleters tie each to a
// unique_ptr. An early return from a failed ASSERT then still releases what the test holds.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The list release calls its hook with an untyped element, so the cast back to X509 happens here.
void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

// A chain as a peer sends it: the leaf, then the certificates named.
struct Chain {
    // Appends each certificate with the reference the PKI returned, in the order sent, leaf first.
    // A bad name is reported with EXPECT because ASSERT returns from the function, which a
    // constructor does not allow. No names give an empty list, not a null one.
    explicit Chain(const std::vector<std::string> &names) {
        for (const std::string &n : names) {
            X509 *x = Pki::get().cert(n);
            EXPECT_NE(x, nullptr) << n;
            KOVREL_sk_append(sk, x);
        }
    }
    // Frees the certificates together with the list. A Chain has one owner for its raw list, so
    // hand it on by reference or pointer, as the DANE cases do.
    ~Chain() { KOVREL_sk_release_all(sk, free_cert); }
    // The pointer is borrowed and stays valid only as long as the Chain.
    X509 *at(int i) const { return static_cast<X509 *>(KOVREL_sk_get(sk, i)); }
    // This initializer runs before the constructor body, so the list exists when the first
    // certificate is appended.
    KOVREL_SK *sk = KOVREL_sk_create();
};

// Gives each test a context that trusts the root alone and checks revocation against one CRL. The
// intermediate is deliberately not in the store: a chain closes only if the peer sends it.
class Verify : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok());
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(ctx_, nullptr);
        X509 *root = Pki::get().cert("root.pem");
        X509_CRL *crl = Pki::get().crl("inter.crl");
        ASSERT_NE(root, nullptr);
        ASSERT_NE(crl, nullptr);
        X509_STORE *store = SSL_CTX_get_trust_store(ctx_.get());
        ASSERT_EQ(X509_STORE_add_cert(store, root), 1);
        ASSERT_EQ(X509_STORE_add_crl(store, crl), 1);
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
        // Drops the local references; verification from here on relies on the store's own hold on
        // both objects.
        X509_free(root);
        X509_CRL_free(crl);
    }
    // A client connection that verifies its peer and expects host.
    SslPtr client(const char *host) {
        // The null callback leaves the verifier's verdict as it is. The client role makes the peer
        // a server, which the case without the server EKU depends on. Checks use EXPECT because
        // the function returns a value.
        SslPtr s(SSL_new(ctx_.get()));
        EXPECT_NE(s, nullptr);
        SSL_set_client_role(s.get());
        SSL_set_peer_verify(s.get(), SSL_VERIFY_PEER, nullptr);
        EXPECT_EQ(SSL_set_expected_host(s.get(), host), 1);
        return s;
    }
    // Connections are locals of the tests, so they are released before this context.
    CtxPtr ctx_;
};

TEST_F(Verify, ChainsAndTheirResults) {
    // Here ok is the expected return value and result the expected verification outcome, which
    // names the reason for a refusal.
    struct Case {
        const char *what;
        std::vector<std::string> chain;
        const char *host;
        int ok;
        long result;
    };
    // The wrong-host row repeats the good P-256 chain, so the host alone turns 1 into 0. The
    // foreign leaf is sent by itself, and neither the peer's list nor the store has its issuer.
    const Case cases[] = {
        {"good RSA leaf", {"rsa.pem", "inter.pem"}, kHost, 1, X509_V_OK},
        {"good P-256 leaf", {"p256.pem", "inter.pem"}, kHost, 1, X509_V_OK},
        {"good P-384 leaf", {"p384.pem", "inter.pem"}, kHost, 1, X509_V_OK},
        {"good Ed25519 leaf", {"ed25519.pem", "inter.pem"}, kHost, 1, X509_V_OK},
        {"good Ed448 leaf", {"ed448.pem", "inter.pem"}, kHost, 1, X509_V_OK},
        {"wrong host", {"p256.pem", "inter.pem"}, "other.example", 0, X509_V_ERR_HOSTNAME_MISMATCH},
        {"expired leaf", {"expired.pem", "inter.pem"}, kHost, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {"unknown issuer", {"foreign.pem"}, kHost, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"revoked leaf", {"revoked.pem", "inter.pem"}, kHost, 0, X509_V_ERR_CERT_REVOKED},
        {"leaf without server EKU", {"client.pem", "inter.pem"}, kHost, 0, X509_V_ERR_UNSUITABLE_PURPOSE},
    };
    for (const Case &c : cases) {
        // A new connection per case keeps the outcome and built chain of one row out of the next.
        SslPtr s = client(c.host);
        Chain chain(c.chain);
        EXPECT_EQ(kvrl::ssl::ssl_verify_peer_chain(conn(s.get()), chain.sk), c.ok) << c.what;
        EXPECT_EQ(SSL_get_verify_outcome(s.get()), c.result) << c.what;
        if (c.ok == 1) {
            ASSERT_NE(SSL_get0_built_chain(s.get()), nullptr) << c.what;
            // The peer sent two certificates; the third comes from the context's store.
            EXPECT_EQ(KOVREL_sk_count(SSL_get0_built_chain(s.get())), 3) << c.what << ": leaf, intermediate, root";
            ASSERT_NE(SSL_get_matched_peer_name(s.get()), nullptr) << c.what;
            EXPECT_STREQ(SSL_get_matched_peer_name(s.get()), kHost) << c.what;
        }
        // Failing rows may leave entries in the error queue, which must not carry over into the
        // next row.
        ERR_clear_all();
    }
}

// The verifier takes either a chain or a raw key. An empty list, neither input and both inputs are
// each refused with 0.
TEST_F(Verify, InputsMustBeExactlyOne) {
    SslPtr s = client(kHost);
    Chain empty({});
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_chain(conn(s.get()), empty.sk), 0);
    EXPECT_EQ(kvrl::ssl::ssl_verify_internal(conn(s.get()), nullptr, nullptr), 0);
    Chain chain({"p256.pem"});
    // The key is the leaf's own, so the refusal comes from passing both inputs and not from a
    // mismatch.
    EXPECT_EQ(kvrl::ssl::ssl_verify_internal(conn(s.get()), chain.sk, X509_get0_pkey(chain.at(0))), 0);
}

TEST_F(Verify, ConnectionStoreAndChainVerifyCallback) {
    // A verify store of the connection replaces the context's: an empty one
    // knows no issuer.
    SslPtr s = client(kHost);
    // The same chain verifies against the context's store in ChainsAndTheirResults. Here the root
    // cannot be found, hence the missing-issuer outcome. The test does not free the store after
    // handing it over.
    X509_STORE *empty = X509_STORE_new();
    ASSERT_EQ(kvrl::ssl::ssl_cert_store_x509_store(kvrl::ssl::own_cert(conn(s.get())), empty, 0, 0), 1);
    Chain chain({"p256.pem", "inter.pem"});
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_chain(conn(s.get()), chain.sk), 0);
    EXPECT_EQ(SSL_get_verify_outcome(s.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    ERR_clear_all();

    // The application's callback decides in place of chain verification.
    static int calls;
    // The counter is static because a lambda passed as a plain function pointer cannot capture.
    // Resetting it keeps repeated runs in one process correct.
    calls = 0;
    SSL_CTX_set_chain_verify_callback(
        ctx_.get(),
        [](X509_STORE_CTX *, void *arg) {
            ++calls;
            return *static_cast<int *>(arg);
        },
        new int(1));
    // With this host the chain would fail on the name, so a result of 1 shows that the callback's
    // answer was taken.
    SslPtr t = client("other.example");
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_chain(conn(t.get()), chain.sk), 1);
    EXPECT_EQ(calls, 1);
    // The test allocated the argument and deletes it, then unsets the callback so that the context
    // keeps no pointer to freed memory.
    delete static_cast<int *>(ctx_->chain_verify_arg);
    SSL_CTX_set_chain_verify_callback(ctx_.get(), nullptr, nullptr);
}

// The connection's verification callback sees each verdict and finds its
// connection under the verification index; what it answers stands.
TEST_F(Verify, VerificationCallbackFindsItsConnection) {
    static SSL *found;
    static int calls;
    found = nullptr;
    calls = 0;
    // The index must be valid before the callback uses it to look up the connection.
    ASSERT_GE(SSL_verify_ctx_ex_index(), 0);
    // A wrong host gives the callback a failure to overrule; with the right one, a result of 1
    // would prove nothing.
    SslPtr s = client("other.example");
    SSL_set_peer_verify(s.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX *xs) {
        ++calls;
        found = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(xs, SSL_verify_ctx_ex_index()));
        return 1;  // accept whatever the verifier found
    });
    Chain chain({"p256.pem", "inter.pem"});
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_chain(conn(s.get()), chain.sk), 1);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(found, s.get());
    ERR_clear_all();
}

// ---- DANE ----

// A TLSA record of the test: usage, selector, matching type and data.
struct Record {
    // 3 is DANE-EE, matched against the leaf, and 2 is DANE-TA, matched against an issuer.
    uint8_t usage;
    // 0 selects the whole certificate, 1 its public key info.
    uint8_t selector;
    // 0 compares the data itself, 1 its SHA-256 and 2 its SHA-512 digest.
    uint8_t mtype;
    std::vector<unsigned char> data;
};

// Keeps the ordinary trust store of the base fixture, so a failing row shows that the record
// decides even where the chain would verify without DANE.
class Dane : public Verify {
  protected:
    void SetUp() override {
        Verify::SetUp();
        ASSERT_EQ(SSL_CTX_enable_dane(ctx_.get()), 1);
    }
    // A client with DANE enabled for host and the one record added.
    SslPtr dane_client(const char *host, const Record &r) {
        // The host goes to both the ordinary name check and DANE, so the two agree on the name.
        SslPtr s = client(host);
        EXPECT_EQ(SSL_dane_enable(s.get(), host), 1);
        EXPECT_EQ(SSL_add_tlsa_record(s.get(), r.usage, r.selector, r.mtype, r.data.data(), r.data.size()), 1);
        return s;
    }
    // Verifies chain with one record for host; the match the connection
    // reports afterwards must be that record at the depth given.
    int verify(const Chain &chain, const Record &r, const char *host, long *result, int depth = -1) {
        SslPtr s = dane_client(host, r);
        const int ok = kvrl::ssl::ssl_verify_peer_chain(conn(s.get()), chain.sk);
        *result = SSL_get_verify_outcome(s.get());
        // No record in these tests uses 0xff, so a value left unwritten shows up in the
        // comparisons below.
        uint8_t usage = 0xff, selector = 0xff, mtype = 0xff;
        const unsigned char *data = nullptr;
        size_t dlen = 0;
        // Returns the depth of the matched certificate, 0 for the leaf and 1 for the intermediate,
        // or -1 without a match. The data pointer is borrowed, so it is compared while the
        // connection is alive.
        const int matched = SSL_get0_dane_match(s.get(), &usage, &selector, &mtype, &data, &dlen);
        if (ok == 1) {
            EXPECT_EQ(matched, depth);
            EXPECT_EQ(usage, r.usage);
            EXPECT_EQ(selector, r.selector);
            EXPECT_EQ(mtype, r.mtype);
            EXPECT_EQ(std::vector<unsigned char>(data, data + dlen), r.data);
            X509 *anchor = nullptr;
            EXPECT_EQ(SSL_get0_dane_trust_anchor(s.get(), &anchor, nullptr), depth);
            EXPECT_NE(anchor, nullptr) << "the matched certificate is kept";
        } else {
            EXPECT_EQ(matched, -1) << "no match is reported for a failed verification";
        }
        ERR_clear_all();
        return ok;
    }
};

TEST_F(Dane, EeAndTaRecordsDecideTheSameChains) {
    Chain good({"p256.pem", "inter.pem"});
    Chain foreign({"foreign.pem"});
    X509Ptr inter(Pki::get().cert("inter.pem"));
    struct Case {
        const char *what;
        Record record;
        const Chain *chain;
        int ok;
        int depth;  // of the match
    };
    // In the row for another key, the hash is that of the intermediate's key. That key is in the
    // chain, yet usage 3 looks at the leaf alone, so the row fails.
    const Case cases[] = {
        {"DANE-EE SPKI SHA-256 of the leaf", {3, 1, 1, sha256(spki_of(good.at(0)))}, &good, 1, 0},
        {"DANE-EE full certificate", {3, 0, 0, der_of(good.at(0))}, &good, 1, 0},
        {"DANE-EE of another key", {3, 1, 1, sha256(spki_of(inter.get()))}, &good, 0, -1},
        // DANE-EE binds the key alone: an issuer unknown to the store does
        // not matter.
        {"DANE-EE over an unknown issuer", {3, 1, 1, sha256(spki_of(foreign.at(0)))}, &foreign, 1, 0},
        {"DANE-TA certificate SHA-256 of the intermediate", {2, 0, 1, sha256(der_of(inter.get()))}, &good, 1, 1},
        {"DANE-TA SPKI SHA-512 of the intermediate", {2, 1, 2, sha512(spki_of(inter.get()))}, &good, 1, 1},
        {"DANE-TA of a CA not in the chain", {2, 0, 1, sha256(der_of(inter.get()))}, &foreign, 0, -1},
    };
    for (const Case &c : cases) {
        long result = -1;
        EXPECT_EQ(verify(*c.chain, c.record, kHost, &result, c.depth), c.ok) << c.what;
        if (c.ok == 1) {
            EXPECT_EQ(result, X509_V_OK) << c.what;
        } else {
            // The exact code is left open for refusals; the rows fix only that the outcome is not
            // success.
            EXPECT_NE(result, X509_V_OK) << c.what;
        }
    }
}

TEST_F(Dane, TaStillChecksTheHostName) {
    Chain good({"p256.pem", "inter.pem"});
    X509Ptr inter(Pki::get().cert("inter.pem"));
    // The record matches the intermediate, so trust is settled and the name is the one thing left
    // to fail.
    const Record r{2, 0, 1, sha256(der_of(inter.get()))};
    long result = 0;
    EXPECT_EQ(verify(good, r, "other.example", &result), 0);
    EXPECT_EQ(result, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(Dane, RawPublicKeyNeedsADaneEeRecord) {
    Chain leaf({"ed25519.pem"});
    EVP_PKEY *key = X509_get0_pkey(leaf.at(0));
    SslPtr s = client(kHost);
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_raw_key(conn(s.get()), key), 0) << "no record trusts the key";
    ERR_clear_all();

    ASSERT_EQ(SSL_dane_enable(s.get(), kHost), 1);
    // Trusting a key adds a record that reads back below as 3 1 0: DANE-EE, public key info,
    // compared in full.
    ASSERT_EQ(SSL_add_trusted_peer_key(s.get(), key), 1);
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_raw_key(conn(s.get()), key), 1);
    EXPECT_EQ(SSL_get_verify_outcome(s.get()), X509_V_OK);
    EXPECT_EQ(SSL_get0_built_chain(s.get()), nullptr) << "a raw key leaves no chain";
    // The starting values differ from the expected 3, 1 and 0, so each comparison proves that the
    // output was written.
    uint8_t usage = 0, selector = 0, mtype = 9;
    EXPECT_EQ(SSL_get0_dane_match(s.get(), &usage, &selector, &mtype, nullptr, nullptr), 0);
    EXPECT_EQ(usage, 3);
    EXPECT_EQ(selector, 1);
    EXPECT_EQ(mtype, 0);

    // Another key stays refused.
    Chain other({"p256.pem"});
    EXPECT_EQ(kvrl::ssl::ssl_verify_peer_raw_key(conn(s.get()), X509_get0_pkey(other.at(0))), 0);
    ERR_clear_all();
}

// ---- Building the own chain ----

TEST_F(Verify, BuildOwnChain) {
    // The context's store holds the root from SetUp but not the intermediate, which is the gap the
    // first build runs into.
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), Pki::get().path("p256.pem").c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CERT *c = kvrl::ssl::own_cert(ctx_.get());
    // Without the intermediate the store cannot close the chain.
    EXPECT_EQ(kvrl::ssl::ssl_build_cert_chain(nullptr, ctx_.get(), 0), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_CERTIFICATE_VERIFY_FAILED);
    ERR_clear_all();
    // With 0x8 it is kept anyway (without the leaf) and the result is 2.
    EXPECT_EQ(kvrl::ssl::ssl_build_cert_chain(nullptr, ctx_.get(),
                                              kvrl::ssl::build_chain_ignore_error | kvrl::ssl::build_chain_clear_error),
              2);
    // The clear-error flag leaves the queue empty although the chain did not verify.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(KOVREL_sk_count(c->current_key->chain), 0);

    X509Ptr inter(Pki::get().cert("inter.pem"));
    // The ref variant leaves the caller's reference alone, so inter is still valid for the
    // comparison further down.
    ASSERT_EQ(kvrl::ssl::ssl_cert_add_chain_cert_ref(nullptr, ctx_.get(), inter.get()), 1);
    // The untrusted flag lets the configured intermediate help build the path without being
    // trusted; the store adds the root, giving 2.
    EXPECT_EQ(kvrl::ssl::ssl_build_cert_chain(nullptr, ctx_.get(), kvrl::ssl::build_chain_untrusted), 1);
    EXPECT_EQ(KOVREL_sk_count(c->current_key->chain), 2) << "intermediate and root";
    EXPECT_EQ(kvrl::ssl::ssl_build_cert_chain(nullptr, ctx_.get(),
                                              kvrl::ssl::build_chain_untrusted | kvrl::ssl::build_chain_no_root),
              1);
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(KOVREL_sk_count(c->current_key->chain), 1) << "the self-signed root is left out";
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(c->current_key->chain, 0)), inter.get()), 0);

    // A context without a certificate fails with its own reason, before any chain is looked at.
    CtxPtr bare(SSL_CTX_create(TLS_generic_method()));
    EXPECT_EQ(kvrl::ssl::ssl_build_cert_chain(nullptr, bare.get(), 0), 0);
    EXPECT_EQ(ERR_peek_newest_code(), ERR_PACK(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_SET));
    ERR_clear_all();
}

}  // namespace
