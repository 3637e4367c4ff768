// The DANE calls of contexts and connections: the matching types, enabling
// DANE with a base domain, the TLSA records with their refusals and order,
// the flags, and the match queries before a match exists.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"

#include "internal/dane.h"
#include "internal/strings.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ssl_cert_test::der_of;
using ssl_cert_test::kHost;
using ssl_cert_test::Pki;
using ssl_cert_test::spki_of;
using ssl_test::conn;
using ssl_test::Reason;
using ssl_test::take_reason;

// These three deleters let the tests return early on a failed ASSERT without leaking. unique_ptr
// skips the deleter for a null pointer, so the release functions are called with real objects
// alone.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

Reason ssl(int reason) { return {ERR_LIB_SSL, reason}; }

// The reason raised last (a decoder's own reasons come before the DANE
// one), then an empty queue.
Reason newest_reason() {
    // The code is read before the clear, which would otherwise wipe it. Use this helper where a
    // decoder may have queued errors of its own; take_reason reports an older entry, as the two
    // checks on a bad base domain in EnableOnAConnection show.
    const uint32_t c = ERR_peek_newest_code();
    ERR_clear_all();
    return {ERR_CODE_LIB(c), ERR_CODE_REASON(c)};
}

// Identifies a record by its three selecting numbers. The association data is left out, so two
// records that differ in data alone compare equal.
struct Fields {
    uint8_t usage;
    uint8_t selector;
    uint8_t mtype;
    bool operator==(const Fields &o) const { return usage == o.usage && selector == o.selector && mtype == o.mtype; }
};
std::ostream &operator<<(std::ostream &os, const Fields &f) {
    // The casts matter because uint8_t streams as a character: usage 3 would print as a control
    // byte in a failure message.
    return os << "(" << int(f.usage) << ", " << int(f.selector) << ", " << int(f.mtype) << ")";
}

// Holds one context per test. Connections are locals of the test body, so they are released before
// the fixture destroys ctx_.
class DaneApi : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(ctx_, nullptr);
    }
    SslPtr connection() {
        SslPtr s(SSL_new(ctx_.get()));
        // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
        // function that returns a value.
        EXPECT_NE(s, nullptr);
        return s;
    }
    // A connection with DANE enabled for the test host.
    SslPtr enabled() {
        // The context has to come first: SSL_dane_enable refuses a connection whose context has no
        // digest table. The table stays in the context, so tests can call dane_mtype_set after
        // this helper and still change what the connection accepts.
        EXPECT_EQ(SSL_CTX_enable_dane(ctx_.get()), 1);
        SslPtr s = connection();
        EXPECT_EQ(SSL_dane_enable(s.get(), kHost), 1);
        return s;
    }
    // Copies the fields in stack order, which lets callers check sorting as well as content. A
    // stack that was not created counts as -1, so the loop does not run and the result is empty.
    static std::vector<Fields> records(SSL *s) {
        std::vector<Fields> out;
        KOVREL_SK *recs = conn(s)->dane.tlsa_records;
        for (int i = 0; i < KOVREL_sk_count(recs); ++i) {
            const auto *t = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(recs, i));
            out.push_back({t->usage, t->selector, t->matching_type});
        }
        return out;
    }
    CtxPtr ctx_;
};

TEST_F(DaneApi, ContextMatchingTypes) {
    EXPECT_EQ(SSL_CTX_enable_dane(ctx_.get()), 1);
    // The highest type is also the last valid index, so 2 means a table of three entries, 0 to 2.
    EXPECT_EQ(ctx_->dane_max_matching_type, 2);
    EXPECT_EQ(ctx_->dane_digests[0].md, nullptr) << "type 0 is the full data";
    ASSERT_NE(ctx_->dane_digests[1].md, nullptr);
    ASSERT_NE(ctx_->dane_digests[2].md, nullptr);
    EXPECT_EQ(EVP_MD_get_size(ctx_->dane_digests[1].md), 32);
    EXPECT_EQ(EVP_MD_get_size(ctx_->dane_digests[2].md), 64);
    // The ordinal ranks matching types against each other; RecordOrder shows the higher one
    // sorting first.
    EXPECT_EQ(ctx_->dane_digest_order[1], 1);
    EXPECT_EQ(ctx_->dane_digest_order[2], 2);
    SSL_DANE_DIGESTS *table = ctx_->dane_digests;
    EXPECT_EQ(SSL_CTX_enable_dane(ctx_.get()), 1);
    EXPECT_EQ(ctx_->dane_digests, table) << "a second call keeps the table";
    // The digest pointer is copied out before the table grows. Growth may move the table, so the
    // address held in table must not be used after that.
    const EVP_MD *sha512 = table[2].md;

    // Type 0 cannot take a digest; a new type grows the table with the
    // types between disabled.
    EXPECT_EQ(kvrl::ssl::dane_mtype_set(ctx_.get(), EVP_sha256(), 0, 1), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_DANE_CANNOT_OVERRIDE_MTYPE_FULL));
    // Going from a highest type of 2 to 5 creates entries 3, 4 and 5, and just the last one gets a
    // digest. The loop below checks the two gaps.
    EXPECT_EQ(kvrl::ssl::dane_mtype_set(ctx_.get(), EVP_sha384(), 5, 3), 1);
    EXPECT_EQ(ctx_->dane_max_matching_type, 5);
    for (int t = 3; t < 5; ++t) {
        EXPECT_EQ(ctx_->dane_digests[t].md, nullptr) << t;
        EXPECT_EQ(ctx_->dane_digest_order[t], 0) << t;
    }
    EXPECT_EQ(ctx_->dane_digest_order[5], 3);
    EXPECT_EQ(ctx_->dane_digests[2].md, sha512) << "existing types survive the growth";
    // Disabling a type clears its ordinal whatever is given.
    EXPECT_EQ(kvrl::ssl::dane_mtype_set(ctx_.get(), nullptr, 2, 7), 1);
    EXPECT_EQ(ctx_->dane_digests[2].md, nullptr);
    EXPECT_EQ(ctx_->dane_digest_order[2], 0);

    // A context that never enabled DANE has no table to change.
    CtxPtr plain(SSL_CTX_create(TLS_generic_method()));
    EXPECT_EQ(kvrl::ssl::dane_mtype_set(plain.get(), EVP_sha256(), 1, 1), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_CONTEXT_NOT_DANE_ENABLED));
    EXPECT_EQ(plain->dane_digests, nullptr);
}

TEST_F(DaneApi, EnableOnAConnection) {
    SslPtr s = connection();
    EXPECT_EQ(SSL_dane_enable(s.get(), kHost), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_CONTEXT_NOT_DANE_ENABLED));
    EXPECT_EQ(conn(s.get())->dane.tlsa_records, nullptr);

    // The connection was made before this call and its enable still succeeds below, so the context
    // is consulted when DANE is enabled, not when the connection is created.
    ASSERT_EQ(SSL_CTX_enable_dane(ctx_.get()), 1);
    // Plants a host that the enable must remove. The null at index 1 below then proves that the
    // base domain replaced it and was not added beside it.
    ASSERT_EQ(SSL_set_expected_host(s.get(), "old.example"), 1);
    EXPECT_EQ(SSL_dane_enable(s.get(), kHost), 1);
    EXPECT_STREQ(conn(s.get())->extension_state.hostname, kHost) << "the base domain becomes the server name";
    X509_VERIFY_PARAM *p = SSL_get0_verify_param(s.get());
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(p, 0), kHost) << "and replaces the expected hosts";
    EXPECT_EQ(X509_VERIFY_PARAM_get0_host(p, 1), nullptr);
    EXPECT_EQ(SSL_dane_enable(s.get(), kHost), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_DANE_ALREADY_ENABLED));

    // A server name the application chose stays; only the expected host
    // is the base domain.
    SslPtr t = connection();
    // Sets the field directly so that a name is present before the enable. The value is a heap
    // copy handed to the connection; the test does not free it.
    conn(t.get())->extension_state.hostname = KVRL_STRDUP("www.example");
    EXPECT_EQ(SSL_dane_enable(t.get(), kHost), 1);
    EXPECT_STREQ(conn(t.get())->extension_state.hostname, "www.example");
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(SSL_get0_verify_param(t.get()), 0), kHost);

    // A base domain that cannot be a server name is refused by the server
    // name's own check first.
    SslPtr u = connection();
    const std::string long_name(256, 'a');
    // The two ends of the range: 256 characters is one more than a host name may have, and the
    // empty string is too short. Both use the same connection, so the first failure must leave it
    // not enabled, or the second would report DANE as already enabled.
    for (const char *bad : {long_name.c_str(), ""}) {
        EXPECT_EQ(SSL_dane_enable(u.get(), bad), -1);
        // Two errors are queued, the name check's first and the base domain's last. The newest is
        // peeked at without removing it, and must be read before take_reason consumes the queue.
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_ERROR_SETTING_TLSA_BASE_DOMAIN);
        EXPECT_EQ(take_reason(), ssl(SSL_R_TLS_EXT_INVALID_SERVERNAME));
        EXPECT_EQ(conn(u.get())->dane.tlsa_records, nullptr);
    }

    EXPECT_EQ(SSL_dane_enable(nullptr, kHost), 0);
    EXPECT_EQ(SSL_add_tlsa_record(nullptr, 3, 1, 1, nullptr, 0), 0);
}

TEST_F(DaneApi, RecordRefusals) {
    ASSERT_TRUE(Pki::get().ok());
    X509Ptr leaf(Pki::get().cert("p256.pem"));
    const std::vector<unsigned char> cert = der_of(leaf.get());
    const std::vector<unsigned char> spki = spki_of(leaf.get());
    // One extra byte after a valid encoding. The decoder alone would accept the front part, so
    // these inputs test that the whole length has to be consumed.
    std::vector<unsigned char> cert_plus = cert, spki_plus = spki;
    cert_plus.push_back(0);
    spki_plus.push_back(0);
    const std::vector<unsigned char> d31(31, 0xab), d32(32, 0xab), d64(64, 0xcd), junk = {0x30, 0x03, 1, 2, 3};

    // Records refused before DANE is enabled.
    SslPtr off = connection();
    // Without DANE the result is -1, distinct from the 0 that the table below expects for a bad
    // record.
    EXPECT_EQ(SSL_add_tlsa_record(off.get(), 3, 1, 1, d32.data(), d32.size()), -1);
    EXPECT_EQ(take_reason(), ssl(SSL_R_DANE_NOT_ENABLED));

    SslPtr s = enabled();
    // Needs the table that enabled() created. The highest type stays 2, so the cases below reach
    // the same reason in two ways: type 3 lies beyond the table, and type 2 is inside it without a
    // digest.
    ASSERT_EQ(kvrl::ssl::dane_mtype_set(ctx_.get(), nullptr, 2, 0), 1);  // type 2 off
    // Pointer and length are separate so that a case can pass a length that does not fit its
    // buffer.
    struct Case {
        const char *what;
        Fields f;
        const std::vector<unsigned char> *data;  // null: a null pointer
        size_t len;
        int ret;
        int reason;  // 0: accepted
    };
    // All cases run on one connection, and accepted records pile up. The first length is INT_MAX +
    // 1 over a 32-byte buffer, so it has to be refused before the data is read. Length 0 gives two
    // reasons: a null pointer is missing data, while a valid pointer is a certificate that does
    // not decode.
    const Case cases[] = {
        {"length above INT_MAX", {3, 1, 1}, &d32, size_t{0x80000000u}, 0, SSL_R_DANE_TLSA_BAD_DATA_LENGTH},
        {"usage 4", {4, 1, 1}, &d32, 32, 0, SSL_R_DANE_TLSA_BAD_CERTIFICATE_USAGE},
        {"usage 255", {255, 0, 0}, &cert, cert.size(), 0, SSL_R_DANE_TLSA_BAD_CERTIFICATE_USAGE},
        {"selector 2", {3, 2, 1}, &d32, 32, 0, SSL_R_DANE_TLSA_BAD_SELECTOR},
        {"matching type beyond the table", {3, 1, 3}, &d32, 32, 0, SSL_R_DANE_TLSA_BAD_MATCHING_TYPE},
        {"disabled matching type", {3, 1, 2}, &d64, 64, 0, SSL_R_DANE_TLSA_BAD_MATCHING_TYPE},
        {"SHA-256 data of 31 bytes", {3, 1, 1}, &d31, 31, 0, SSL_R_DANE_TLSA_BAD_DIGEST_LENGTH},
        {"SHA-256 data of 64 bytes", {3, 1, 1}, &d64, 64, 0, SSL_R_DANE_TLSA_BAD_DIGEST_LENGTH},
        {"null digest data", {3, 1, 1}, nullptr, 32, 0, SSL_R_DANE_TLSA_NULL_DATA},
        {"null full data", {3, 0, 0}, nullptr, 0, 0, SSL_R_DANE_TLSA_NULL_DATA},
        {"certificate that does not decode", {2, 0, 0}, &junk, junk.size(), 0, SSL_R_DANE_TLSA_BAD_CERTIFICATE},
        {"certificate with a trailing byte",
         {3, 0, 0},
         &cert_plus,
         cert_plus.size(),
         0,
         SSL_R_DANE_TLSA_BAD_CERTIFICATE},
        {"key that does not decode", {3, 1, 0}, &junk, junk.size(), 0, SSL_R_DANE_TLSA_BAD_PUBLIC_KEY},
        {"key with a trailing byte", {2, 1, 0}, &spki_plus, spki_plus.size(), 0, SSL_R_DANE_TLSA_BAD_PUBLIC_KEY},
        {"empty full certificate", {3, 0, 0}, &cert, 0, 0, SSL_R_DANE_TLSA_BAD_CERTIFICATE},
        {"SHA-256 data of 32 bytes", {3, 1, 1}, &d32, 32, 1, 0},
        {"full certificate", {3, 0, 0}, &cert, cert.size(), 1, 0},
        {"full key", {2, 1, 0}, &spki, spki.size(), 1, 0},
    };
    size_t accepted = 0;
    for (const Case &c : cases) {
        const unsigned char *p = c.data != nullptr ? c.data->data() : nullptr;
        EXPECT_EQ(SSL_add_tlsa_record(s.get(), c.f.usage, c.f.selector, c.f.mtype, p, c.len), c.ret) << c.what;
        if (c.reason != 0) {
            EXPECT_EQ(newest_reason(), ssl(c.reason)) << c.what;
        } else {
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.what;
            ++accepted;
        }
        EXPECT_EQ(records(s.get()).size(), accepted) << c.what << ": a refusal leaves the records as they were";
    }
    // Just the accepted usages set a bit: 8 for usage 3 and 4 for usage 2, together 12.
    EXPECT_EQ(conn(s.get())->dane.usage_mask, (1u << 3) | (1u << 2));
    EXPECT_EQ(KOVREL_sk_count(conn(s.get())->dane.extra_certs), -1) << "no trust-anchor certificate record was added";
    // The DANE-TA key record keeps its key for the bare-key search.
    const auto *ta = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(conn(s.get())->dane.tlsa_records, 2));
    ASSERT_EQ(ta->usage, 2);
    EXPECT_NE(ta->public_key, nullptr);
}

TEST_F(DaneApi, RecordOrder) {
    ASSERT_TRUE(Pki::get().ok());
    X509Ptr inter(Pki::get().cert("inter.pem"));
    const std::vector<unsigned char> cert = der_of(inter.get());
    const std::vector<unsigned char> d32(32, 1), d64(64, 2);
    SslPtr s = enabled();
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 1, 0, 1, d32.data(), d32.size()), 1);
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 3, 1, 1, d32.data(), d32.size()), 1);
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 3, 1, 2, d64.data(), d64.size()), 1);
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 2, 0, 0, cert.data(), cert.size()), 1);
    // Records go in with usages 1, 3, 3, 2 and come out by falling usage, then falling selector,
    // then falling ordinal. The two (3, 1) records differ in ordinal alone, 2 against 1, so the
    // SHA-512 one leads.
    const std::vector<Fields> want = {{3, 1, 2}, {3, 1, 1}, {2, 0, 0}, {1, 0, 1}};
    EXPECT_EQ(records(s.get()), want);
    // Bits 1, 2 and 3 for the usages added: 2 + 4 + 8 = 14, or 0xe.
    EXPECT_EQ(conn(s.get())->dane.usage_mask, 0xeu);
    // The DANE-TA certificate joins the extra certificates.
    ASSERT_EQ(KOVREL_sk_count(conn(s.get())->dane.extra_certs), 1);
    EXPECT_EQ(der_of(static_cast<X509 *>(KOVREL_sk_get(conn(s.get())->dane.extra_certs, 0))), cert);

    // A matching type with a higher ordinal than SHA-512 goes first within
    // its usage and selector.
    ASSERT_EQ(kvrl::ssl::dane_mtype_set(ctx_.get(), EVP_sha384(), 4, 9), 1);
    // The length must equal the digest size of the type just registered, 48 bytes for SHA-384.
    const std::vector<unsigned char> d48(48, 3);
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 3, 1, 4, d48.data(), d48.size()), 1);
    // Selector outranks the digest: this record lands behind all three with selector 1, yet ahead
    // of usage 2.
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 3, 0, 1, d32.data(), d32.size()), 1);
    const std::vector<Fields> after = {{3, 1, 4}, {3, 1, 2}, {3, 1, 1}, {3, 0, 1}, {2, 0, 0}, {1, 0, 1}};
    EXPECT_EQ(records(s.get()), after);
}

TEST_F(DaneApi, Flags) {
    // The flag calls return the value from before the change. Here 0 becomes 1, the next call
    // returns that 1 and leaves 5, and the first removal returns 5 and leaves 0.
    EXPECT_EQ(SSL_CTX_add_dane_flags(ctx_.get(), SSL_DANE_FLAG_NO_EE_NAME_CHECKS), 0u);
    EXPECT_EQ(SSL_CTX_add_dane_flags(ctx_.get(), 0x4), 1u);
    SslPtr s = connection();
    EXPECT_EQ(SSL_CTX_remove_dane_flags(ctx_.get(), 0x5), 5u);
    EXPECT_EQ(SSL_CTX_remove_dane_flags(ctx_.get(), 0x5), 0u);
    // The connection took the context's flags when it was made.
    EXPECT_EQ(SSL_remove_dane_flags(s.get(), 0x4), 5u);
    EXPECT_EQ(SSL_add_dane_flags(s.get(), 0x2), 1u);
    EXPECT_EQ(SSL_add_dane_flags(s.get(), 0), 3u);
    EXPECT_EQ(SSL_add_dane_flags(nullptr, 1), 0u);
    EXPECT_EQ(SSL_remove_dane_flags(nullptr, 1), 0u);
}

TEST_F(DaneApi, MatchQueriesWithoutAMatch) {
    SslPtr off = connection();
    EXPECT_EQ(SSL_get0_dane_trust_anchor(off.get(), nullptr, nullptr), -1) << "DANE off";
    // The state is the address of a member inside the connection, so it is valid for as long as
    // the connection lives and must not be freed.
    EXPECT_EQ(SSL_get_dane_state(off.get()), reinterpret_cast<SSL_DANE_STATE *>(&conn(off.get())->dane));
    EXPECT_EQ(SSL_get_dane_state(nullptr), nullptr);
    EXPECT_EQ(SSL_get0_dane_match(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);

    SslPtr s = enabled();
    EXPECT_EQ(SSL_get0_dane_trust_anchor(s.get(), nullptr, nullptr), -1) << "enabled without records is off";
    const std::vector<unsigned char> d32(32, 1);
    ASSERT_EQ(SSL_add_tlsa_record(s.get(), 3, 1, 1, d32.data(), d32.size()), 1);
    // Each pointer holds its own address, a non-null marker that no call would plausibly write. It
    // serves for comparison and must not be dereferenced.
    X509 *cert = reinterpret_cast<X509 *>(&cert);
    EVP_PKEY *key = reinterpret_cast<EVP_PKEY *>(&key);
    // Usages run from 0 to 3, so 7 cannot be mistaken for a reported one.
    uint8_t usage = 7;
    // A verification that succeeded without a DANE match gives the match
    // depth -1 and leaves the outputs alone.
    EXPECT_EQ(SSL_get0_dane_trust_anchor(s.get(), &cert, &key), -1);
    EXPECT_EQ(cert, reinterpret_cast<X509 *>(&cert));
    EXPECT_EQ(key, reinterpret_cast<EVP_PKEY *>(&key));
    EXPECT_EQ(SSL_get0_dane_match(s.get(), &usage, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(usage, 7);
    // After a failed verification there is nothing to report.
    SSL_set_verify_outcome(s.get(), X509_V_ERR_DANE_NO_MATCH);
    // Depth 0 would by itself look like a match, so the -1 below can come just from the failed
    // outcome.
    conn(s.get())->dane.match_depth = 0;
    EXPECT_EQ(SSL_get0_dane_match(s.get(), &usage, nullptr, nullptr, nullptr, nullptr), -1);
    conn(s.get())->dane.match_depth = -1;
}

TEST_F(DaneApi, TrustedPeerKeyNeedsDane) {
    ASSERT_TRUE(Pki::get().ok());
    X509Ptr leaf(Pki::get().cert("ed25519.pem"));
    SslPtr off = connection();
    // Returns 0 here, where SSL_add_tlsa_record gives -1 for the same reason.
    EXPECT_EQ(SSL_add_trusted_peer_key(off.get(), X509_get0_pkey(leaf.get())), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_DANE_NOT_ENABLED));
    SslPtr s = enabled();
    // The key is borrowed from leaf, which therefore has to stay alive. It becomes a usage 3
    // record of the full public key, and its data is the key's DER encoding.
    EXPECT_EQ(SSL_add_trusted_peer_key(s.get(), X509_get0_pkey(leaf.get())), 1);
    EXPECT_EQ(records(s.get()), (std::vector<Fields>{{3, 1, 0}}));
    const auto *t = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(conn(s.get())->dane.tlsa_records, 0));
    EXPECT_EQ(std::vector<unsigned char>(t->data, t->data + t->data_length), spki_of(leaf.get()));
    EXPECT_EQ(SSL_add_trusted_peer_key(s.get(), nullptr), 0);
}

}  // namespace
