// What a connection can negotiate with its key slots: the server's suite
// choice (preference side, ChaCha priority, TLS 1.3 against TLS 1.2 suites,
// the security level, PSK, the ECDHE-ECDSA workaround), the shared groups
// by index and count, the key-exchange and authentication masks of RSA,
// ECDSA and Ed25519 slots, the validity words of chain evaluation, and the
// client's disabled suites.  Certificates and keys come from certtool.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"
#include "ssl/ssl_choose.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using ssl_cert_test::Pki;

// The deleters release one reference each when a test ends or a pointer is reset.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
// Releases the list but not its elements. Suites belong to the library's table, and certificates
// put in a list stay with their own X509Ptr.
struct ListFree {
    void operator()(KOVREL_SK *l) const { KOVREL_sk_release(l); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using ListPtr = std::unique_ptr<KOVREL_SK, ListFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// These bits are written straight into the connection's options field by the tests.
constexpr uint64_t kOptEcdsaWorkaround = 0x40;
constexpr uint64_t kOptPrioritizeChaCha = 0x200000;
constexpr uint64_t kOptServerPreference = 0x400000;

// Suites by wire code.
constexpr uint16_t kEcdheRsaAes128 = 0xC02F, kEcdheRsaAes256 = 0xC030, kEcdheRsaChaCha = 0xCCA8,
                   kEcdheEcdsaAes128 = 0xC02B, kEcdheEcdsaAes256 = 0xC02C, kRsaAes128Gcm = 0x009C,
                   kDheRsaAes128 = 0x009E, kPskAes128 = 0x00A8, kTlsAes128 = 0x1301, kTlsAes256 = 0x1302;

// Turns a wire code into the table's id by adding the 0x03000000 prefix: 0xC02F becomes
// 0x0300C02F, the form also passed to tls1_ecdhe_possible.
const SSL_CIPHER_SUITE *suite(uint16_t code) {
    const SSL_CIPHER_SUITE *c = ssl3_cipher_by_id(0x03000000u | code);
    EXPECT_NE(c, nullptr) << std::hex << code;
    return c;
}

// Builds a suite list in the order given, which is the order of preference. The list borrows its
// suites, and the const_cast is needed just because the generic list takes non-const elements.
ListPtr list(std::initializer_list<uint16_t> codes) {
    ListPtr l(ssl_suite_list_create(false));
    for (const uint16_t code : codes) {
        KOVREL_sk_append(l.get(), const_cast<SSL_CIPHER_SUITE *>(suite(code)));
    }
    return l;
}

// The reverse of suite(): keeps the low 16 bits of the id. Null becomes 0, which the tables below
// use for "no suite chosen".
uint16_t code_of(const SSL_CIPHER_SUITE *c) { return c != nullptr ? static_cast<uint16_t>(c->id & 0xFFFF) : 0; }

// A copy in the library's allocator, which the connection frees.
template <typename T>
T *library_copy(std::initializer_list<T> v) {
    // The extra byte keeps the request above zero for an empty list; two 16-bit groups ask for 5
    // bytes.
    auto *p = static_cast<T *>(KOVREL_malloc(v.size() * sizeof(T) + 1));
    std::copy(v.begin(), v.end(), p);
    return p;
}

// The tests need a callback to be installed, not a working one. Both return a length of 0 and so
// deliver no key.
unsigned int psk_server(SSL *, const char *, unsigned char *, unsigned int) { return 0; }
unsigned int psk_client(SSL *, const char *, char *, unsigned int, unsigned char *, unsigned int) { return 0; }

// A server connection over a context holding the named leaves (for
// example "rsa", "p256"), at a negotiated version, with the client's
// supported groups.
class Choose : public kvrl_test::OpenerTest {
  protected:
    // Puts a connection into the state it would have in mid-handshake without running one: role,
    // method, version and the client's groups are written directly. Calling it again replaces the
    // context and the connection, so table tests call it per row.
    void make(std::initializer_list<const char *> leaves, kvrl::ssl::Method m, int version,
              std::initializer_list<uint16_t> peer_groups = {29, 23}) {
        ASSERT_TRUE(Pki::get().ok());
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(ctx_, nullptr);
        for (const char *leaf : leaves) {
            X509Ptr x(Pki::get().cert(std::string(leaf) + ".pem"));
            KeyPtr k(Pki::get().key(std::string(leaf) + ".key"));
            ASSERT_NE(x, nullptr) << leaf;
            // Each pair lands in the slot of its key type. The tests below use slot 0 for RSA, 3
            // for P-256 and 7 for Ed25519.
            ASSERT_EQ(SSL_CTX_use_certificate(ctx_.get(), x.get()), 1) << leaf;
            ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), k.get()), 1) << leaf;
        }
        // Created after the certificates are loaded, so that the connection starts out with them.
        ssl_.reset(SSL_new(ctx_.get()));
        ASSERT_NE(ssl_, nullptr);
        sc_ = ssl_test::conn(ssl_.get());
        sc_->server = 1;
        sc_->base.method = ssl_test::method(m);
        sc_->version = version;
        set_peer_groups(peer_groups);
    }
    // Frees the list it replaces, so a test can change the groups repeatedly. No groups means a
    // null pointer, which stands for a client that sent no list.
    void set_peer_groups(std::initializer_list<uint16_t> groups) {
        SSL_TLS_STATE &st = sc_->tls_state;
        KOVREL_free(st.peer_supported_groups);
        st.peer_supported_groups = groups.size() != 0 ? library_copy(groups) : nullptr;
        st.peer_supported_groups_len = groups.size();
    }
    // What the signature step marks on a slot whose key may sign.
    void mark_may_sign(uint32_t slot) { kvrl::ssl::key_slot_validity(sc_)[slot] |= 0x102; }
    // Returns the wire code of the choice, or 0 if no suite fits.
    uint16_t choose(const ListPtr &client, const ListPtr &server) {
        return code_of(ssl3_select_cipher(sc_, client.get(), server.get()));
    }

    // Declared before the connection, so it is destroyed after it.
    CtxPtr ctx_;
    SslPtr ssl_;
    // A borrowed view into ssl_, valid until the next make().
    SSL_CONNECTION *sc_ = nullptr;
};

// ---- The suite choice ----

TEST_F(Choose, Tls12ChoiceTable) {
    struct Case {
        const char *what;
        uint64_t options;
        int level;
        std::initializer_list<uint16_t> client, server;
        uint16_t want;
    };
    // The first two rows use the same lists and differ in one option bit: client order gives
    // 0xC02F, server order 0xC030. The ChaCha priority takes effect only if ChaCha is the client's
    // first suite. A client starting with AES-128 gets the server's first, AES-256, even though it
    // also offers ChaCha. Without server preference, the client's order simply applies.
    const Case cases[] = {
        {"client preference",
         0,
         1,
         {kEcdheRsaAes128, kEcdheRsaAes256},
         {kEcdheRsaAes256, kEcdheRsaAes128},
         kEcdheRsaAes128},
        {"server preference",
         kOptServerPreference,
         1,
         {kEcdheRsaAes128, kEcdheRsaAes256},
         {kEcdheRsaAes256, kEcdheRsaAes128},
         kEcdheRsaAes256},
        {"ChaCha first for a ChaCha client",
         kOptServerPreference | kOptPrioritizeChaCha,
         1,
         {kEcdheRsaChaCha, kEcdheRsaAes128},
         {kEcdheRsaAes256, kEcdheRsaAes128, kEcdheRsaChaCha},
         kEcdheRsaChaCha},
        {"server order for an AES client",
         kOptServerPreference | kOptPrioritizeChaCha,
         1,
         {kEcdheRsaAes128, kEcdheRsaChaCha, kEcdheRsaAes256},
         {kEcdheRsaAes256, kEcdheRsaAes128, kEcdheRsaChaCha},
         kEcdheRsaAes256},
        {"ChaCha priority needs server preference",
         kOptPrioritizeChaCha,
         1,
         {kEcdheRsaChaCha, kEcdheRsaAes128},
         {kEcdheRsaAes128, kEcdheRsaChaCha},
         kEcdheRsaChaCha},
        {"a TLS 1.3 suite is not for TLS 1.2",
         kOptServerPreference,
         1,
         {kTlsAes128, kEcdheRsaAes128},
         {kTlsAes128, kEcdheRsaAes128},
         kEcdheRsaAes128},
        {"no PSK suite without a PSK callback",
         0,
         1,
         {kPskAes128, kEcdheRsaAes128},
         {kPskAes128, kEcdheRsaAes128},
         kEcdheRsaAes128},
        {"no ECDSA suite without an ECDSA key",
         0,
         1,
         {kEcdheEcdsaAes128, kEcdheRsaAes256},
         {kEcdheEcdsaAes128, kEcdheRsaAes256},
         kEcdheRsaAes256},
        {"RSA key exchange below level 3",
         0,
         1,
         {kRsaAes128Gcm, kEcdheRsaAes128},
         {kRsaAes128Gcm, kEcdheRsaAes128},
         kRsaAes128Gcm},
        {"level 3 wants forward secrecy",
         0,
         3,
         {kRsaAes128Gcm, kEcdheRsaAes128},
         {kRsaAes128Gcm, kEcdheRsaAes128},
         kEcdheRsaAes128},
        {"no DHE suite without DH parameters or a shared finite-field group",
         0,
         1,
         {kDheRsaAes128, kEcdheRsaAes128},
         {kDheRsaAes128, kEcdheRsaAes128},
         kEcdheRsaAes128},
        {"nothing shared", 0, 1, {kEcdheEcdsaAes128, kEcdheRsaAes256}, {kEcdheRsaAes128}, 0},
        {"an empty offer", 0, 1, {}, {kEcdheRsaAes128}, 0},
    };
    for (const Case &c : cases) {
        // A fresh connection per row, because options and security level would otherwise stay from
        // the row before.
        make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
        sc_->options = c.options;
        SSL_set_security_strength_level(ssl_.get(), c.level);
        EXPECT_EQ(choose(list(c.client), list(c.server)), c.want) << c.what;
    }
}

// The client starts with ChaCha but the server has none. The priority then has nothing to move
// forward, and the server's order gives AES-256 although the client names AES-128 earlier.
TEST_F(Choose, ChaChaPriorityKeepsServerOrderWithoutServerChaCha) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    sc_->options = kOptServerPreference | kOptPrioritizeChaCha;
    EXPECT_EQ(
        choose(list({kEcdheRsaChaCha, kEcdheRsaAes128, kEcdheRsaAes256}), list({kEcdheRsaAes256, kEcdheRsaAes128})),
        kEcdheRsaAes256);
}

TEST_F(Choose, DtlsVersionsCountDown) {
    // DTLS 1.2 (0xFEFD) is below DTLS 1.3 (0xFEFC): a TLS 1.3 suite is out,
    // a suite for every DTLS version from 1.0 on is in.
    make({"rsa"}, kvrl::ssl::m_dtls12_server, DTLS1_2_VERSION);
    ListPtr l = list({kTlsAes128, kEcdheRsaAes128});
    // One list serves as both client's and server's, so a suite can drop out only by the rules.
    // The TLS 1.3 suite is first in it and is passed over.
    EXPECT_EQ(choose(l, l), kEcdheRsaAes128);
    make({"rsa"}, kvrl::ssl::m_dtls10_server, DTLS1_VERSION);
    ListPtr old = list({kEcdheRsaAes128, 0x002F});
    EXPECT_EQ(choose(old, old), 0x002F) << "AES-GCM needs DTLS 1.2";
}

TEST_F(Choose, TheResultIsTheAllowedListsElement) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    ListPtr client = list({kEcdheRsaAes128});
    ListPtr server = list({kEcdheRsaAes128});
    // Compares pointers, not codes: the caller receives the entry of the server's list.
    EXPECT_EQ(ssl3_select_cipher(sc_, client.get(), server.get()), ssl_suite_at(server.get(), 0));
    // The choice leaves both lists as they were.
    EXPECT_EQ(KOVREL_sk_count(client.get()), 1);
    EXPECT_EQ(KOVREL_sk_count(server.get()), 1);
}

// An ECDHE-ECDSA suite needs three things here: an ECDSA key, the mark that it may sign, and the
// certificate's curve among the client's groups. The RSA suite in the list is no way out, since no
// RSA key is loaded.
TEST_F(Choose, EcdsaNeedsAKeyThatMaySignAndASharedCurve) {
    make({"p256"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    ListPtr both = list({kEcdheEcdsaAes128, kEcdheRsaAes128});
    EXPECT_EQ(choose(both, both), 0) << "the slot was not marked as able to sign";
    // Slot 3 holds the P-256 key.
    mark_may_sign(3);
    EXPECT_EQ(choose(both, both), kEcdheEcdsaAes128);
    // A client without P-256 cannot take the certificate's curve.
    set_peer_groups({29, 24});
    // X25519 (29) is still on the client's list; what is missing is the certificate's own curve,
    // 23.
    EXPECT_EQ(choose(both, both), 0);
}

TEST_F(Choose, EcdheEcdsaForAMishandlingClientOnlyAsTheLastResort) {
    make({"rsa", "p256"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    mark_may_sign(3);
    sc_->options = kOptEcdsaWorkaround;
    // Stands for the recognition made when the ClientHello was read.
    sc_->tls_state.ecdsa_mishandling_client = 1;
    // ECDHE-ECDSA comes first in both lists, yet the RSA suite behind it wins.
    EXPECT_EQ(choose(list({kEcdheEcdsaAes128, kEcdheRsaAes128}), list({kEcdheEcdsaAes128, kEcdheRsaAes128})),
              kEcdheRsaAes128);
    // With nothing else on offer, the first ECDHE-ECDSA suite is used after all, so the connection
    // does not fail for lack of a suite.
    EXPECT_EQ(choose(list({kEcdheEcdsaAes128, kEcdheEcdsaAes256}), list({kEcdheEcdsaAes128, kEcdheEcdsaAes256})),
              kEcdheEcdsaAes128);
    // The ClientHello's recognition decides, not the option as it stands
    // at the choice.
    sc_->options = 0;
    EXPECT_EQ(choose(list({kEcdheEcdsaAes128, kEcdheRsaAes128}), list({kEcdheEcdsaAes128, kEcdheRsaAes128})),
              kEcdheRsaAes128);
    sc_->tls_state.ecdsa_mishandling_client = 0;
    EXPECT_EQ(choose(list({kEcdheEcdsaAes128, kEcdheRsaAes128}), list({kEcdheEcdsaAes128, kEcdheRsaAes128})),
              kEcdheEcdsaAes128);
}

TEST_F(Choose, PskSuitesWithAPskCallback) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    sc_->psk_server_cb = psk_server;
    // The same lists give 0xC02F in the table above; the installed callback is what lets 0x00A8
    // through.
    EXPECT_EQ(choose(list({kPskAes128, kEcdheRsaAes128}), list({kPskAes128, kEcdheRsaAes128})), kPskAes128);
}

TEST_F(Choose, DheWithAutomaticParametersOrASharedFiniteFieldGroup) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION, {29, 23, 256});
    // Group 256 is ffdhe2048, so both sides now name it and DHE can run without configured
    // parameters.
    ASSERT_EQ(ssl_connection_set_groups_list(sc_, "X25519:secp256r1:ffdhe2048"), 1);
    ListPtr l = list({kDheRsaAes128, kEcdheRsaAes128});
    EXPECT_EQ(choose(l, l), kDheRsaAes128) << "ffdhe2048 is shared";
    // A client naming only finite-field groups we lack gets no DHE.
    set_peer_groups({29, 257});
    EXPECT_EQ(choose(l, l), kEcdheRsaAes128);
    set_peer_groups({29});
    // The client no longer names a finite-field group, so the server is free to use its own
    // parameters.
    kvrl::ssl::own_cert(sc_)->dh_params_auto = 1;
    EXPECT_EQ(choose(l, l), kDheRsaAes128) << "automatic parameters, no finite-field group named";
}

TEST_F(Choose, Tls13ChoiceTable) {
    struct Case {
        const char *what;
        // False loads no certificate, which leaves PSK as the one way to authenticate.
        bool certificate;
        bool psk;
        std::initializer_list<uint16_t> client;
        uint16_t want;
    };
    // An external PSK goes with SHA-256 unless stated otherwise, so without a certificate 0x1301
    // (SHA-256) is preferred to the client's first, 0x1302 (SHA-384). If no SHA-256 suite is
    // offered, the first acceptable suite is kept as the fallback, which gives 0x1302 in the third
    // row.
    const Case cases[] = {
        {"with a certificate, the client's first", true, true, {kTlsAes256, kTlsAes128}, kTlsAes256},
        {"PSK only: SHA-256 first", false, true, {kTlsAes256, kTlsAes128}, kTlsAes128},
        {"PSK only, no SHA-256 suite: the first acceptable", false, true, {kTlsAes256}, kTlsAes256},
        {"TLS 1.2 suites are skipped", true, false, {kEcdheRsaAes128, kTlsAes128}, kTlsAes128},
        {"no TLS 1.3 suite", true, false, {kEcdheRsaAes128, kEcdheRsaAes256}, 0},
    };
    for (const Case &c : cases) {
        if (c.certificate) {
            make({"rsa"}, kvrl::ssl::m_tls13_server, TLS1_3_VERSION);
        } else {
            make({}, kvrl::ssl::m_tls13_server, TLS1_3_VERSION);
        }
        if (c.psk) {
            sc_->psk_server_cb = psk_server;
        }
        // The server's list also allows both TLS 1.2 suites, so the version rules them out and not
        // their absence.
        EXPECT_EQ(choose(list(c.client), list({kTlsAes128, kTlsAes256, kEcdheRsaAes128, kEcdheRsaAes256})), c.want)
            << c.what;
    }
}

// ---- Shared groups ----

TEST_F(Choose, SharedGroupsByIndexAndCount) {
    // The client's order is P-384, P-256, ffdhe2048, X25519, X448. The own list below lacks X448,
    // which leaves four shared groups: 24, 23, 256 and 29.
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION, {24, 23, 256, 29, 30});
    ASSERT_EQ(ssl_connection_set_groups_list(sc_, "X25519:secp256r1:secp384r1:ffdhe2048"), 1);
    struct Case {
        uint64_t options;
        // From 0 up, the index of a shared group; -1 asks for the count; -2 asks for the group to
        // use.
        int n;
        int family;
        int want;
    };
    // Server preference changes the order, not the set. With it the shared curves run 29, 23, 24,
    // so index 1 is 23 and the group to use is 29; without it they run 24, 23, 29. An index past
    // the end gives 0, as index 4 does with four shared groups.
    const Case cases[] = {
        {0, 0, kGroupsAll, 24},
        {0, 1, kGroupsAll, 23},
        {0, 2, kGroupsAll, 256},
        {0, 3, kGroupsAll, 29},
        {0, 4, kGroupsAll, 0},  // X448 is the client's only
        {0, -1, kGroupsAll, 4},
        {0, -1, kGroupsCurves, 3},
        {0, -1, kGroupsFiniteField, 1},
        {0, 0, kGroupsFiniteField, 256},
        {0, -2, kGroupsCurves, 24},
        {0, -2, kGroupsFiniteField, 256},
        {kOptServerPreference, 0, kGroupsAll, 29},
        {kOptServerPreference, 1, kGroupsCurves, 23},
        {kOptServerPreference, -2, kGroupsCurves, 29},
    };
    for (const Case &c : cases) {
        sc_->options = c.options;
        EXPECT_EQ(tls1_find_shared_group(sc_, c.n, c.family), c.want)
            << "n " << c.n << " family " << c.family << " options " << c.options;
    }
    // The security level drops the weaker groups: at 192 bits only P-384.
    sc_->options = 0;
    SSL_set_security_strength_level(ssl_.get(), 4);
    EXPECT_EQ(tls1_find_shared_group(sc_, -1, kGroupsAll), 1);
    EXPECT_EQ(tls1_find_shared_group(sc_, 0, kGroupsAll), 24);
    // A client shares nothing this way.
    SSL_set_security_strength_level(ssl_.get(), 1);
    // The lists are unchanged; just the role differs, and both the count and the index query give
    // 0.
    sc_->server = 0;
    EXPECT_EQ(tls1_find_shared_group(sc_, -1, kGroupsAll), 0);
    EXPECT_EQ(tls1_find_shared_group(sc_, 0, kGroupsAll), 0);
}

// The security callback is asked about every shared group of the table
// before its version limits are looked at: a group usable only from TLS
// 1.3 on is still put to it at TLS 1.2, then passed over.
std::vector<uint16_t> g_asked_groups;
// Notes the group ids it is asked about and permits everything, so it has no influence on the
// results.
int record_group_checks(const SSL *, const SSL_CTX *, int op, int, int, void *other, void *) {
    if (op == 0x20005) {
        // The id arrives as two bytes, high byte first: 0x11 and 0xEC become 0x11EC.
        const auto *id = static_cast<const unsigned char *>(other);
        g_asked_groups.push_back(static_cast<uint16_t>(id[0] << 8 | id[1]));
    }
    return 1;
}

TEST_F(Choose, SharedGroupsAreAskedOfTheSecurityCallbackBeforeTheirVersion) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION, {0x11EC, 0x1234, 29, 23});
    ASSERT_EQ(ssl_connection_set_groups_list(sc_, "X25519MLKEM768:X25519:secp256r1"), 1);
    // Installed after the group list is set, so that the record holds the queries of the search.
    SSL_set_security_check_callback(ssl_.get(), record_group_checks);
    g_asked_groups.clear();
    // Two groups count, though three were asked about: 0x11EC is put to the callback but not
    // usable at TLS 1.2. The unknown 0x1234 never reaches the callback.
    EXPECT_EQ(tls1_find_shared_group(sc_, -1, kGroupsAll), 2);
    EXPECT_EQ(g_asked_groups, (std::vector<uint16_t>{0x11EC, 29, 23}));
    // The record is a global, so it is emptied before each search that is checked.
    g_asked_groups.clear();
    EXPECT_EQ(tls1_find_shared_group(sc_, 0, kGroupsAll), 29);
    // The search stops once index 0 is found at 29, so 23 is not asked about.
    EXPECT_EQ(g_asked_groups, (std::vector<uint16_t>{0x11EC, 29}));
}

TEST_F(Choose, SuiteBFixesTheCurveBySuite) {
    make({"p256"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION, {29, 23, 24});
    // With these flags the suite decides the curve: AES-256 wants P-384 (24) and AES-128 wants
    // P-256 (23), whatever order the client gave.
    kvrl::ssl::own_cert(sc_)->cert_flags |= 0x30000;
    sc_->tls_state.new_suite = suite(kEcdheEcdsaAes256);
    EXPECT_EQ(tls1_find_shared_group(sc_, -2, kGroupsCurves), 24);
    // The client does name 23, but the AES-256 suite selected above admits 24 alone.
    EXPECT_EQ(tls1_check_group_allowed(sc_, 23, 0), 0);
    EXPECT_EQ(tls1_check_group_allowed(sc_, 24, 1), 1);
    sc_->tls_state.new_suite = suite(kEcdheEcdsaAes128);
    EXPECT_EQ(tls1_find_shared_group(sc_, -2, kGroupsCurves), 23);
    EXPECT_EQ(tls1_ecdhe_possible(sc_, 0x0300C02B), 1);
    // ECDHE-RSA has no place in Suite B, so neither this check nor the search further down finds a
    // curve for it.
    EXPECT_EQ(tls1_ecdhe_possible(sc_, 0x0300C02F), 0);
    sc_->tls_state.new_suite = suite(kEcdheRsaAes128);
    EXPECT_EQ(tls1_find_shared_group(sc_, -2, kGroupsCurves), 0);
    // The lists in force are Suite B's.
    const uint16_t *g = nullptr;
    size_t n = 0;
    tls1_get_configured_groups(sc_, &g, &n);
    // ASSERT, because two elements are read next.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(g[0], 23);
    EXPECT_EQ(g[1], 24);
}

// The last argument of tls1_check_group_allowed says whether the own list is consulted too. The
// peer's list is checked in either case, if there is one.
TEST_F(Choose, GroupChecks) {
    make({"rsa"}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION, {29, 23, 256});
    ASSERT_EQ(ssl_connection_set_groups_list(sc_, "X25519:secp384r1"), 1);
    EXPECT_EQ(tls1_check_group_allowed(sc_, 0, 0), 0);
    EXPECT_EQ(tls1_check_group_allowed(sc_, 23, 0), 1) << "the peer's, not checked against the own list";
    EXPECT_EQ(tls1_check_group_allowed(sc_, 23, 1), 0) << "not in the own list";
    EXPECT_EQ(tls1_check_group_allowed(sc_, 24, 0), 0) << "the peer did not name it";
    EXPECT_EQ(tls1_check_group_allowed(sc_, 0x1234, 0), 0) << "no such group";
    EXPECT_EQ(tls1_dhe_group_acceptable(sc_), 0) << "the peer names a finite-field group we do not share";
    set_peer_groups({29});
    // The peer names no finite-field group at all, which leaves the choice of parameters open.
    EXPECT_EQ(tls1_dhe_group_acceptable(sc_), 1);
    EXPECT_EQ(tls1_check_group_allowed(sc_, 24, 0), 0);
    // The two checks treat a missing list differently. A single known group is accepted, because
    // nothing rules it out, while the search for a shared group finds none and so offers no curve
    // for ECDHE.
    set_peer_groups({});
    EXPECT_EQ(tls1_check_group_allowed(sc_, 24, 0), 1) << "no list from the peer";
    EXPECT_EQ(tls1_ecdhe_possible(sc_, 0x0300C02F), 0) << "no curve is shared without the peer's list";
}

// ---- Masks and validity words ----

TEST_F(Choose, MasksOfKeySlots) {
    using namespace kvrl::ciph;
    struct Case {
        const char *what;
        std::initializer_list<const char *> leaves;
        int version;
        // Slots given both signing bits, 0x102.
        std::initializer_list<uint32_t> may_sign;
        // Slots given the 0x100 bit alone, which Ed25519 needs in order to count.
        std::initializer_list<uint32_t> explicit_sign;
        bool dh_auto;
        uint32_t mask_k, mask_a;
    };
    // Present in every row, even with no key loaded, because these exchanges do not depend on the
    // server's key.
    constexpr uint32_t kBaseK = kKxECDHE | kKxPSK | kKxECDHEPSK;
    // Likewise independent of a certificate: anonymous and PSK authentication.
    constexpr uint32_t kBaseA = kAuthNULL | kAuthPSK;
    // An RSA key brings its authentication bit and both RSA key exchanges without a signing mark,
    // while the other keys count only when marked. Ed25519 serves the ECDSA suites, so it sets the
    // ECDSA bit, and not before TLS 1.2. Automatic DH parameters add the two DHE exchanges.
    const Case cases[] = {
        {"RSA", {"rsa"}, TLS1_2_VERSION, {}, {}, false, kBaseK | kKxRSA | kKxRSAPSK, kBaseA | kAuthRSA},
        {"RSA with DH",
         {"rsa"},
         TLS1_2_VERSION,
         {},
         {},
         true,
         kBaseK | kKxRSA | kKxRSAPSK | kKxDHE | kKxDHEPSK,
         kBaseA | kAuthRSA},
        {"P-256 that may sign", {"p256"}, TLS1_2_VERSION, {3}, {}, false, kBaseK, kBaseA | kAuthECDSA},
        {"P-256 not marked for signing", {"p256"}, TLS1_2_VERSION, {}, {}, false, kBaseK, kBaseA},
        {"Ed25519 negotiated for signing", {"ed25519"}, TLS1_2_VERSION, {}, {7}, false, kBaseK, kBaseA | kAuthECDSA},
        {"Ed25519 not negotiated", {"ed25519"}, TLS1_2_VERSION, {}, {}, false, kBaseK, kBaseA},
        {"Ed25519 before TLS 1.2", {"ed25519"}, TLS1_1_VERSION, {}, {7}, false, kBaseK, kBaseA},
        {"RSA and P-256",
         {"rsa", "p256"},
         TLS1_2_VERSION,
         {3},
         {},
         false,
         kBaseK | kKxRSA | kKxRSAPSK,
         kBaseA | kAuthRSA | kAuthECDSA},
        {"nothing", {}, TLS1_2_VERSION, {}, {}, false, kBaseK, kBaseA},
    };
    for (const Case &c : cases) {
        make(c.leaves, c.version == TLS1_2_VERSION ? kvrl::ssl::m_tls12_server : kvrl::ssl::m_tls11_server, c.version);
        kvrl::ssl::own_cert(sc_)->dh_params_auto = c.dh_auto ? 1 : 0;
        // The marks must be in place before the evaluation, which carries them over into the
        // validity words.
        for (const uint32_t slot : c.may_sign) {
            mark_may_sign(slot);
        }
        for (const uint32_t slot : c.explicit_sign) {
            kvrl::ssl::key_slot_validity(sc_)[slot] |= 0x100;
        }
        // The masks are derived from the validity words, so the evaluation has to run first.
        kvrl::ssl::tls1_evaluate_all_chains(sc_);
        kvrl::ssl::ssl_set_key_masks(sc_);
        EXPECT_EQ(sc_->tls_state.usable_kx_bits, c.mask_k) << c.what;
        EXPECT_EQ(sc_->tls_state.usable_auth_bits, c.mask_a) << c.what;
    }
}

TEST_F(Choose, EvaluationOfKeySlots) {
    // TLS 1.1 in plain mode: no signature checks, the signing bits given.
    make({"rsa"}, kvrl::ssl::m_tls11_server, TLS1_1_VERSION);
    // Null material means the slot given by the index is evaluated. The word 0x743 is made up of
    // the signing bits 0x102, the 0x600 pair for CA names and certificate types, and 0x41.
    EXPECT_EQ(kvrl::ssl::tls1_evaluate_chain(sc_, nullptr, nullptr, nullptr, 0), 0x743u);
    EXPECT_EQ(kvrl::ssl::key_slot_validity(sc_)[0], 0x743u);
    // RSA is the one slot filled, so the current slot is the same as slot 0.
    EXPECT_EQ(kvrl::ssl::tls1_evaluate_chain(sc_, nullptr, nullptr, nullptr, kvrl::ssl::evaluate_current), 0x743u);

    // A key without its certificate is no usable slot; it keeps only the
    // signing bits.
    make({}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    KeyPtr k(Pki::get().key("p256.key"));
    ASSERT_EQ(SSL_use_PrivateKey(ssl_.get(), k.get()), 1);
    // Sets 0x1 besides the signing bits, to show that the evaluation clears it: 0x103 goes in,
    // 0x102 remains.
    kvrl::ssl::key_slot_validity(sc_)[3] = 0x102 | 0x1;
    EXPECT_EQ(kvrl::ssl::tls1_evaluate_chain(sc_, nullptr, nullptr, nullptr, 3), 0u);
    EXPECT_EQ(kvrl::ssl::key_slot_validity(sc_)[3], 0x102u);
    // ... unless raw public keys were negotiated.
    sc_->extension_state.server_cert_type = 2;
    // Type 2 stands for a raw public key, which needs no certificate. The slot's word becomes
    // 0x1000, and the signing bits are gone.
    EXPECT_EQ(kvrl::ssl::tls1_evaluate_chain(sc_, nullptr, nullptr, nullptr, 3), 0x1000u);
    EXPECT_EQ(kvrl::ssl::key_slot_validity(sc_)[3], 0x1000u);
}

TEST_F(Choose, EvaluateGivenChainAgainstTheSharedSignatures) {
    // No leaf is loaded: the certificate, key and chain are passed in directly.
    make({}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    X509Ptr leaf(Pki::get().cert("rsa.pem"));
    X509Ptr inter(Pki::get().cert("inter.pem"));
    KeyPtr key(Pki::get().key("rsa.key"));
    ListPtr chain(KOVREL_sk_create());
    // The list borrows the intermediate, which stays with its X509Ptr.
    KOVREL_sk_append(chain.get(), inter.get());
    // No list from the peer: the certificates' ECDSA signatures are not
    // the implied sha1WithRSAEncryption, so the required bits are missing.
    const int none = SSL_evaluate_chain(ssl_.get(), leaf.get(), key.get(), chain.get());
    // Bits 0x10 and 0x01 must both be absent here; with a fitting signature scheme the result
    // below has both.
    EXPECT_EQ(none & 0x11, 0) << std::hex << none;
    EXPECT_EQ(none & 0x40, 0x40) << std::hex << none;
    // The peer offered ecdsa_secp256r1_sha256: the intermediate's signature
    // on the leaf and the root's on the intermediate suit it.
    const TLS_SIGALG_RECORD *row = nullptr;
    for (size_t i = 0; i < ctx_->sigalg_table_len; ++i) {
        if (ctx_->sigalg_table[i].code_point == 0x0403) {
            row = &ctx_->sigalg_table[i];
            break;
        }
    }
    ASSERT_NE(row, nullptr);
    // The connection frees both arrays, hence the copies in the library's allocator. The shared
    // list holds pointers to rows of the context's table, which is why the row was looked up and
    // not built here.
    sc_->tls_state.peer_sigalgs = library_copy<uint16_t>({0x0403});
    sc_->tls_state.peer_sigalgs_len = 1;
    sc_->shared_sigalgs = library_copy<const TLS_SIGALG_RECORD *>({row});
    sc_->shared_sigalgs_len = 1;
    // 0x6F1 contains the 0x11 missing before. The signing bits 0x102 are absent, as those belong
    // to a slot and not to given material.
    EXPECT_EQ(SSL_evaluate_chain(ssl_.get(), leaf.get(), key.get(), chain.get()), 0x6F1);
    // Nothing is stored for given material.
    EXPECT_EQ(kvrl::ssl::key_slot_validity(sc_)[0], 0u);
    // Both certificate and key are needed; other objects give 0.
    EXPECT_EQ(SSL_evaluate_chain(ssl_.get(), leaf.get(), nullptr, chain.get()), 0);
    EXPECT_EQ(SSL_evaluate_chain(nullptr, leaf.get(), key.get(), chain.get()), 0);
    // An object of another kind: the function must look at the kind before treating it as a
    // connection.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_evaluate_chain(listener.get(), leaf.get(), key.get(), chain.get()), 0);
}

TEST_F(Choose, ClientCaNamesAndCertificateTypesInStrictMode) {
    make({"rsa"}, kvrl::ssl::m_tls12_client, TLS1_2_VERSION);
    // make() sets up a server, so the role is switched back here.
    sc_->server = 0;
    kvrl::ssl::own_cert(sc_)->cert_flags |= kvrl::ssl::cert_flag_strict;
    X509Ptr leaf(Pki::get().cert("rsa.pem"));
    X509Ptr inter(Pki::get().cert("inter.pem"));
    X509Ptr root(Pki::get().cert("root.pem"));
    EXPECT_EQ(kvrl::ssl::ssl_issuer_in_ca_names(nullptr, leaf.get()), 0);
    KOVREL_SK *names = KOVREL_sk_create();
    // The list gets its own copy of the root's subject; the test then hands the list to the
    // connection and does not free it.
    KOVREL_sk_append(names, X509_NAME_dup(X509_get0_subject(root.get())));
    sc_->tls_state.received_ca_names = names;
    // The leaf's issuer is the intermediate, which is not named. The intermediate's issuer is the
    // root, which is.
    EXPECT_EQ(kvrl::ssl::ssl_issuer_in_ca_names(names, leaf.get()), 0);
    EXPECT_EQ(kvrl::ssl::ssl_issuer_in_ca_names(names, inter.get()), 1);
    // Certificate types asked for: ECDSA only, then RSA.
    sc_->tls_state.received_cert_types = library_copy<unsigned char>({64});
    sc_->tls_state.received_cert_types_len = 1;
    ListPtr chain(KOVREL_sk_create());
    KOVREL_sk_append(chain.get(), inter.get());
    KeyPtr key(Pki::get().key("rsa.key"));
    // The mask 0x600 picks two bits: 0x200 says a named CA issued part of the chain, 0x400 that
    // the certificate's type was asked for.
    EXPECT_EQ(SSL_evaluate_chain(ssl_.get(), leaf.get(), key.get(), chain.get()) & 0x600, 0x200)
        << "the intermediate is issued by a named CA, the RSA type was not asked for";
    // Changes the stored type in place from ECDSA signing (64) to RSA signing (1), so the second
    // bit appears.
    sc_->tls_state.received_cert_types[0] = 1;
    EXPECT_EQ(SSL_evaluate_chain(ssl_.get(), leaf.get(), key.get(), chain.get()) & 0x600, 0x600);
    EXPECT_EQ(SSL_evaluate_chain(ssl_.get(), leaf.get(), key.get(), nullptr) & 0x600, 0x400)
        << "without the intermediate no named CA issued the chain";
}

// ---- The client's disabled suites ----

TEST_F(Choose, ClientDisabledSuites) {
    make({}, kvrl::ssl::m_tls_client, TLS1_2_VERSION);
    sc_->server = 0;
    // Stores the version range and the masks that ssl_cipher_is_disabled reads. It must run again
    // after a change to the callbacks or the version limits, as it does below; the security level
    // and the QUIC flag are looked at on each check and need no new run.
    ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    const int op = kvrl::ssl::secop_cipher_supported;
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kPskAes128), op), 1) << "no PSK callback";
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes128), op), 0);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kTlsAes128), op), 0);
    sc_->psk_client_cb = psk_client;
    ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kPskAes128), op), 0);
    // A suite weaker than the level asks for.
    SSL_set_security_strength_level(ssl_.get(), 4);
    // Level 4 asks for 192 bits, so AES-128 is refused and AES-256 still passes.
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes128), op), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes256), op), 0);
    SSL_set_security_strength_level(ssl_.get(), 1);
    // QUIC keeps to the TLS 1.3 AEAD suites.
    sc_->tls_state.state_flags |= 0x4000;
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes128), op), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kTlsAes256), op), 0);
    // Cleared again, so that the version checks below are not decided by the QUIC rule.
    sc_->tls_state.state_flags &= ~0x4000u;
    // Only TLS 1.3 enabled: TLS 1.2 suites are out.
    sc_->min_proto_version = TLS1_3_VERSION;
    ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes128), op), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kTlsAes128), op), 0);
    // No version at all.
    sc_->max_proto_version = TLS1_2_VERSION;
    // The minimum is now TLS 1.3 and the maximum TLS 1.2, an empty range. The computation reports
    // 0, and even a TLS 1.3 suite counts as disabled afterwards.
    EXPECT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 0);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kTlsAes128), op), 1);
}

TEST_F(Choose, ClientWithoutRsaSchemesLeavesRsaSuitesOut) {
    make({}, kvrl::ssl::m_tls_client, TLS1_2_VERSION);
    sc_->server = 0;
    const int op = kvrl::ssl::secop_cipher_supported;
    // Only ecdsa_secp256r1_sha256 configured: RSA and DSS cannot be served.
    kvrl::ssl::own_cert(sc_)->configured_sigalgs = library_copy<uint16_t>({0x0403});
    kvrl::ssl::own_cert(sc_)->configured_sigalgs_count = 1;
    ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    // Masked to the three certificate types, since other bits may be set for reasons this test
    // does not cover.
    EXPECT_EQ(sc_->tls_state.disabled_auth & (kvrl::ciph::kAuthRSA | kvrl::ciph::kAuthDSS | kvrl::ciph::kAuthECDSA),
              kvrl::ciph::kAuthRSA | kvrl::ciph::kAuthDSS);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheRsaAes128), op), 1);
    EXPECT_EQ(kvrl::ssl::ssl_cipher_is_disabled(sc_, suite(kEcdheEcdsaAes128), op), 0);
    // The security callback refusing the scheme leaves ECDSA out too.
    SSL_set_security_strength_level(ssl_.get(), 5);
    // Still returns 1: losing an authentication method is no failure, unlike having no version
    // left.
    ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    EXPECT_NE(sc_->tls_state.disabled_auth & kvrl::ciph::kAuthECDSA, 0u);
}

TEST_F(Choose, PointFormats) {
    make({}, kvrl::ssl::m_tls12_server, TLS1_2_VERSION);
    const unsigned char *f = nullptr;
    size_t n = 0;
    tls1_point_format_list(sc_, &f, &n);
    ASSERT_EQ(n, 1u);
    // 0 is the uncompressed format.
    EXPECT_EQ(f[0], 0);
    sc_->options |= 0x1000000000ULL;
    tls1_point_format_list(sc_, &f, &n);
    EXPECT_EQ(n, 3u);
    // One of the two bits set in the Suite B test; it shortens the list from 3 formats to 2
    // although the option stays on.
    kvrl::ssl::own_cert(sc_)->cert_flags |= 0x10000;
    tls1_point_format_list(sc_, &f, &n);
    EXPECT_EQ(n, 2u);
}

}  // namespace
