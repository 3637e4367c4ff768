// A connection has a copy of its context's certificate record (copies and
// duplicates of a connection share one until either changes it): a change
// through a connection never reaches the context or another connection, a
// change on the context reaches only connections made after it, and a
// handshake moves the current key only in the connection's copy.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/stack.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ssl_cert_test::Pki;
using ssl_test::conn;

// Answers 0, a refusal, to every security question. Only the pointer matters here: it makes a
// View's security_cb differ from the default policy, and no certificate is loaded while it is
// installed.
int refuse_all(const SSL *, const SSL_CTX *, int, int, int, void *, void *) { return 0; }
int cert_cb_ok(SSL *, void *) { return 1; }

// What a reader of a record sees.
struct View {
    // Kept as an index because each record has its own slot array: addresses would differ between
    // two equal copies. -1 is no valid index, so it marks a View that view_of has not filled.
    long current = -1;
    // Certificates and keys are compared by address, so two equal Views hold the very same
    // objects, not merely equal contents. Each slot adds three entries, so nine slots give 27.
    std::vector<const void *> slots;  // certificate, key and chain length per slot
    int level = 0;
    SSL_SECURITY_CB security_cb = nullptr;
    SSL_CERT_CB cert_cb = nullptr;
    std::string hint;
    std::vector<uint16_t> sigalgs;
    uint32_t flags = 0;
    int dh_auto = 0;
    size_t custom_exts = 0;
    // Compares every member. A field that is added to the record and should be covered needs a
    // member here and a line in view_of, or a change to it goes unnoticed by all these tests.
    bool operator==(const View &) const = default;
};

// Takes a snapshot that outlives later changes to the record. The record must not be null and its
// current_key must point into key_slots, since the index comes from pointer subtraction.
View view_of(const SSL_CERT *c) {
    View v;
    v.current = c->current_key - c->key_slots;
    for (uint32_t i = 0; i < c->key_slot_count; ++i) {
        const SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        v.slots.push_back(k.certificate);
        v.slots.push_back(k.private_key);
        // The chain length is carried as a pointer-sized number so that it fits the same vector;
        // it is never dereferenced. A chain of one certificate is stored as 2. Only the length is
        // seen, so swapping one chain certificate for another would leave the View equal.
        v.slots.push_back(reinterpret_cast<const void *>(static_cast<uintptr_t>(KOVREL_sk_count(k.chain) + 1)));
    }
    v.level = c->security_level;
    v.security_cb = c->security_cb;
    v.cert_cb = c->cert_cb;
    // A std::string cannot be built from a null pointer, so a missing hint reads as empty. An
    // unset hint and an empty one therefore compare equal.
    v.hint = c->psk_identity_hint != nullptr ? c->psk_identity_hint : "";
    v.sigalgs.assign(c->configured_sigalgs, c->configured_sigalgs + c->configured_sigalgs_count);
    v.flags = c->cert_flags;
    v.dh_auto = c->dh_params_auto;
    v.custom_exts = c->custom_exts.count;
    return v;
}

// A certificate and its key of one kind, stored on a context or connection.
int load(SSL_CTX *ctx, const std::string &kind) {
    // The fixture hands out references that this function releases again on both outcomes, so what
    // stays in the context lives on the context's own references. The result is 1 only when both
    // the certificate and the key were stored.
    X509 *x = Pki::get().cert(kind + ".pem");
    EVP_PKEY *k = Pki::get().key(kind + ".key");
    // The chain of && stops at the first failure, so the key is offered only after its certificate
    // was accepted. A failure at the key can leave the certificate stored, which is why callers
    // assert on the result.
    const int ok =
        x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1 ? 1
                                                                                                                    : 0;
    X509_free(x);
    EVP_PKEY_release(k);
    return ok;
}

// The same steps as load, on a connection. Another key type fills another slot: after p256 in slot
// 3, "rsa" fills slot 0 and becomes current while the P-256 pair stays in place.
int use(SSL *s, const std::string &kind) {
    X509 *x = Pki::get().cert(kind + ".pem");
    EVP_PKEY *k = Pki::get().key(kind + ".key");
    const int ok =
        x != nullptr && k != nullptr && SSL_use_certificate(s, x) == 1 && SSL_use_PrivateKey(s, k) == 1 ? 1 : 0;
    X509_free(x);
    EVP_PKEY_release(k);
    return ok;
}

int add_chain_cert(SSL *s, const char *file) {
    X509 *x = Pki::get().cert(file);
    const int ok = x != nullptr && SSL_control(s, 89, 1, x) == 1 ? 1 : 0;
    X509_free(x);
    return ok;
}

struct SslFree {
    // Lets an ASSERT leave a loop body early without leaking the connections made in that round.
    void operator()(SSL *s) const { SSL_release(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class CertShare : public kvrl_test::OpenerTest {
  protected:
    // The base fixture is set up first and torn down last. A failed ASSERT here skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        ctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(ctx_, nullptr);
        // Puts the P-256 pair in slot 3 as the starting state; the handshake test depends on it
        // still being there after RSA is added.
        ASSERT_EQ(load(ctx_, "p256"), 1);
    }
    void TearDown() override {
        SSL_CTX_release(ctx_);
        kvrl_test::OpenerTest::TearDown();
    }
    // Starts as null so that TearDown reads a defined value when SetUp stops before the context is
    // made.
    SSL_CTX *ctx_ = nullptr;
};

// Every writer of the record, through a connection.
struct ConnectionChange {
    const char *name;
    // Returns 1 on success, whatever the underlying call returns, so the tests can check all
    // changes in one way.
    std::function<int(SSL *)> change;
};

const std::vector<ConnectionChange> &connection_changes() {
    // Each entry has to make the View differ from that of a fresh connection, or the "change was
    // made" check fails. New records start at level 2, so 4 and, through the cipher string, 0 are
    // both visible changes.
    static const std::vector<ConnectionChange> changes = {
        {"another certificate and key", [](SSL *s) { return use(s, "rsa"); }},
        {"a chain certificate", [](SSL *s) { return add_chain_cert(s, "inter.pem"); }},
        {"own certificates cleared",
         [](SSL *s) {
             SSL_clear_own_certificates(s);
             return 1;
         }},
        {"security level",
         [](SSL *s) {
             SSL_set_security_strength_level(s, 4);
             return 1;
         }},
        {"security callback",
         [](SSL *s) {
             SSL_set_security_check_callback(s, refuse_all);
             return 1;
         }},
        {"certificate callback",
         [](SSL *s) {
             SSL_set_certificate_callback(s, cert_cb_ok, nullptr);
             return 1;
         }},
        {"identity hint", [](SSL *s) { return SSL_use_psk_identity_hint(s, "mine"); }},
        {"signature algorithms", [](SSL *s) { return int(SSL_control(s, 98, 0, const_cast<char *>("ECDSA+SHA384"))); }},
        {"certificate flags", [](SSL *s) { return SSL_control(s, 99, 0x1, nullptr) != 0 ? 1 : 0; }},
        {"automatic DH parameters", [](SSL *s) { return int(SSL_control(s, 118, 1, nullptr)); }},
        {"cipher rules with a security level", [](SSL *s) { return SSL_set_cipher_list(s, "DEFAULT:@SECLEVEL=0"); }},
    };
    return changes;
}

TEST_F(CertShare, ANewConnectionHasACopyOfTheContextsRecord) {
    SSL *a = SSL_new(ctx_);
    SSL *b = SSL_new(ctx_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Addresses are compared here and contents below: together they show that the records are
    // separate objects with equal values.
    EXPECT_NE(conn(a)->cert, ctx_->cert);
    EXPECT_NE(conn(b)->cert, ctx_->cert);
    EXPECT_NE(conn(a)->cert, conn(b)->cert);
    // Still 1 with two connections alive, so neither holds a reference to the context's record.
    EXPECT_EQ(ctx_->cert->reference_count, 1);
    EXPECT_EQ(view_of(conn(a)->cert), view_of(ctx_->cert));
    // Reads see the context's certificate and key.
    EXPECT_EQ(SSL_get_own_certificate(a), SSL_CTX_get_own_certificate(ctx_));
    // Without this, the comparison above would also pass with two null certificates.
    EXPECT_NE(SSL_get_own_certificate(a), nullptr);
    EXPECT_EQ(SSL_check_private_key(a), 1);
    SSL_release(a);
    SSL_release(b);
    EXPECT_EQ(ctx_->cert->reference_count, 1);
}

TEST_F(CertShare, AChangeThroughAConnectionStaysInIt) {
    for (const ConnectionChange &c : connection_changes()) {
        SSL *a = SSL_new(ctx_);
        SSL *b = SSL_new(ctx_);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Taken from the context after both connections exist, so it stands for the starting state
        // of all three records.
        const View before = view_of(ctx_->cert);
        ASSERT_EQ(c.change(a), 1) << c.name << ": " << ssl_test::take_reason();
        EXPECT_NE(conn(a)->cert, ctx_->cert) << c.name;
        // Keeps the checks below from passing for nothing: a change that did nothing would leave
        // the context and the other connection equal to before as well.
        EXPECT_NE(view_of(conn(a)->cert), before) << c.name << ": the change was made";
        EXPECT_EQ(view_of(ctx_->cert), before) << c.name << ": the context is unchanged";
        EXPECT_EQ(view_of(conn(b)->cert), before) << c.name;
        // A second change goes to the copy already made.
        const SSL_CERT *own = conn(a)->cert;
        // Level 1 differs from the level left by every entry of the table, so this is a real
        // second write. The record's address must stay the same, as it has no other holder to be
        // split from.
        SSL_set_security_strength_level(a, 1);
        EXPECT_EQ(conn(a)->cert, own) << c.name;
        EXPECT_EQ(view_of(ctx_->cert), before) << c.name;
        SSL_release(a);
        SSL_release(b);
        EXPECT_EQ(ctx_->cert->reference_count, 1) << c.name;
    }
}

TEST_F(CertShare, AChangeOnTheContextReachesOnlyLaterConnections) {
    struct Case {
        const char *name;
        std::function<int(SSL_CTX *)> change;
    };
    const Case cases[] = {
        {"another certificate and key", [](SSL_CTX *ctx) { return load(ctx, "rsa"); }},
        {"security level",
         [](SSL_CTX *ctx) {
             SSL_CTX_set_security_strength_level(ctx, 0);
             return 1;
         }},
        {"identity hint", [](SSL_CTX *ctx) { return SSL_CTX_use_psk_identity_hint(ctx, "theirs"); }},
        {"signature algorithms",
         [](SSL_CTX *ctx) { return int(SSL_CTX_control(ctx, 98, 0, const_cast<char *>("ECDSA+SHA256"))); }},
        {"certificate callback",
         [](SSL_CTX *ctx) {
             SSL_CTX_set_certificate_callback(ctx, cert_cb_ok, nullptr);
             return 1;
         }},
    };
    for (const Case &c : cases) {
        // Every case has a context of its own, because its change is permanent and would otherwise
        // show up in the starting state of the next case.
        SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(load(ctx, "p256"), 1);
        SSL *early = SSL_new(ctx);
        ASSERT_NE(early, nullptr);
        const View before = view_of(ctx->cert);
        ASSERT_EQ(c.change(ctx), 1) << c.name << ": " << ssl_test::take_reason();
        EXPECT_NE(view_of(ctx->cert), before) << c.name << ": the change was made";
        EXPECT_EQ(view_of(conn(early)->cert), before) << c.name << ": an earlier connection keeps its record";
        SSL *late = SSL_new(ctx);
        ASSERT_NE(late, nullptr);
        EXPECT_EQ(view_of(conn(late)->cert), view_of(ctx->cert)) << c.name << ": a later one sees the change";
        SSL_release(early);
        SSL_release(late);
        SSL_CTX_release(ctx);
    }
}

TEST_F(CertShare, CopiedAndDuplicatedConnectionsShareUntilEitherChanges) {
    SSL *src = SSL_new(ctx_);
    SSL *dst = SSL_new(ctx_);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    // Makes src's record differ from the one dst was created with, so the shared address checked
    // below can only come from the copy.
    ASSERT_EQ(use(src, "rsa"), 1);  // src's own record
    ASSERT_EQ(SSL_copy_session_id(dst, src), 1);
    EXPECT_EQ(conn(dst)->cert, conn(src)->cert);
    const View of_src = view_of(conn(src)->cert);
    // The first write through dst splits the shared record: dst gets its own and src keeps the old
    // one with its contents intact.
    ASSERT_EQ(use(dst, "ed25519"), 1);
    EXPECT_EQ(view_of(conn(src)->cert), of_src) << "a change through the copy left the source alone";
    EXPECT_NE(view_of(conn(dst)->cert), of_src);

    SSL *dup = ssl_dane_dup(src);
    ASSERT_NE(dup, nullptr);
    // Compares contents, not addresses, so the check holds whether the duplicate shares the record
    // or already has its own.
    EXPECT_EQ(view_of(conn(dup)->cert), of_src);
    SSL_set_security_strength_level(dup, 5);
    EXPECT_EQ(view_of(conn(src)->cert), of_src) << "a change through the duplicate left the source alone";
    EXPECT_EQ(SSL_get_security_strength_level(dup), 5);
    SSL_release(dup);
    SSL_release(dst);
    SSL_release(src);
}

// A server handshake chooses the slot of the signature algorithm the client
// accepts; the current key moves only in the connection's copy.
TEST_F(CertShare, AHandshakeMovesTheCurrentKeyOnlyInTheConnectionsCopy) {
    ASSERT_EQ(load(ctx_, "rsa"), 1);  // the current slot: RSA
    const long rsa_slot = ctx_->cert->current_key - ctx_->cert->key_slots;
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(cctx, nullptr);
    struct Case {
        const char *client_sigalgs;
        long slot;  // of the certificate the server sends
    };
    // The first case accepts the slot that is already current. The second allows only ECDSA, so
    // the server has to move from RSA to slot 3, where SetUp stored the P-256 pair.
    const Case cases[] = {{"rsa_pss_rsae_sha256", rsa_slot}, {"ECDSA+SHA256", 3}};
    for (const Case &c : cases) {
        SslPtr client(SSL_new(cctx)), server(SSL_new(ctx_));
        SSL *cl = client.get(), *sv = server.get();
        ASSERT_NE(cl, nullptr);
        ASSERT_NE(sv, nullptr);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        ASSERT_EQ(SSL_control(cl, 98, 0, const_cast<char *>(c.client_sigalgs)), 1u);
        ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
        ASSERT_TRUE(ssl_test::drive_handshake(cl, sv, ssl_test::every_turn(50)).done())
            << c.client_sigalgs << ": " << ssl_test::take_reason();
        EXPECT_NE(conn(sv)->cert, ctx_->cert) << c.client_sigalgs;
        // Rules out a match of two null pointers in the next check.
        ASSERT_NE(ctx_->cert->key_slots[c.slot].certificate, nullptr);
        EXPECT_EQ(SSL_get_own_certificate(sv), ctx_->cert->key_slots[c.slot].certificate) << c.client_sigalgs;
        EXPECT_EQ(ctx_->cert->current_key - ctx_->cert->key_slots, rsa_slot) << c.client_sigalgs;
        ASSERT_NE(conn(sv)->tls_state.handshake_key_slot, nullptr);
        // Both are addresses, so they agree only if the chosen slot lies in the connection's own
        // slot array and not in the context's.
        EXPECT_EQ(conn(sv)->tls_state.handshake_key_slot, conn(sv)->cert->current_key)
            << "the chosen slot is in the record used";
        // Another context after the handshake: the chosen slot moves to its
        // record (the old one may be gone with its last holder).
        SSL_CTX *other = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(load(other, "p256"), 1);
        // The index has to be taken before the context is changed, because afterwards the
        // connection has another record and the subtraction would mix two arrays.
        const long chosen = conn(sv)->tls_state.handshake_key_slot - conn(sv)->cert->key_slots;
        ASSERT_EQ(SSL_set_context(sv, other), other);
        SSL_CTX_release(other);
        // Only the position is compared. The new context holds just a P-256 pair, so in the RSA
        // case the index is kept although that context has no RSA certificate.
        EXPECT_EQ(conn(sv)->tls_state.handshake_key_slot, &conn(sv)->cert->key_slots[chosen]) << c.client_sigalgs;
        EXPECT_EQ(view_of(ctx_->cert).current, rsa_slot);
    }
    // The connections of each round are gone by now, as their owners live inside the loop.
    SSL_CTX_release(cctx);
}

}  // namespace
