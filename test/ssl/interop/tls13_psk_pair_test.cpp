// Our TLS 1.3 client against our TLS 1.3 server with pre-shared keys, in
// memory: resumption with the server's tickets (psk_dhe_ke and psk_ke),
// external PSKs through the session callbacks, 0-RTT early data accepted,
// rejected and replayed, and the refusals (a binder that does not verify,
// an identity nobody knows), and a message that changes keys with more
// in its record.  The bytes between the two run through the test, which
// may change them on the way.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/record/recordmethod.h"
#include "ssl/ssl_alerts.h"
#include "ssl/ssl_local.h"
#include "ssl/ssl_session.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char *kHost = "leaf.example.org";
constexpr uint64_t kAllowNoDhe = 0x400;

// The external PSK both sides know, and its identity.
const unsigned char kPsk[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
const char kIdentity[] = "client-psk";

SSL_SESSION *make_psk_session(SSL *s, unsigned max_early = 0) {
    static const unsigned char kAes128GcmSha256[2] = {0x13, 0x01};
    SSL_SESSION *ss = SSL_SESSION_create();
    if (ss == nullptr) {
        return nullptr;
    }
    const SSL_CIPHER_SUITE *suite = ssl_method_cipher_by_bytes(s, kAes128GcmSha256);
    if (suite == nullptr || SSL_SESSION_store_master_key(ss, kPsk, sizeof kPsk) != 1 ||
        SSL_SESSION_store_cipher(ss, suite) != 1 || SSL_SESSION_store_version(ss, TLS1_3_VERSION) != 1 ||
        SSL_SESSION_store_max_early_data(ss, max_early) != 1) {
        SSL_SESSION_release(ss);
        return nullptr;
    }
    return ss;
}

// What the callbacks below see, one record per test.
struct PskState {
    std::string client_identity = kIdentity;
    unsigned max_early = 0;
    int server_lookups = 0;
    bool unresumable = false;  // the server's callback hands out a session marked not resumable
};
PskState g_psk;

int use_session(SSL *s, const EVP_MD *, const unsigned char **id, size_t *idlen, SSL_SESSION **sess) {
    *sess = make_psk_session(s, g_psk.max_early);
    *id = reinterpret_cast<const unsigned char *>(g_psk.client_identity.data());
    *idlen = g_psk.client_identity.size();
    return *sess != nullptr ? 1 : 0;
}

int find_session(SSL *s, const unsigned char *id, size_t len, SSL_SESSION **sess) {
    ++g_psk.server_lookups;
    *sess = nullptr;
    if (len == sizeof kIdentity - 1 && std::memcmp(id, kIdentity, len) == 0) {
        *sess = make_psk_session(s, g_psk.max_early);
        if (*sess != nullptr && g_psk.unresumable) {
            kvrl::ssl::session_mark_unresumable(*sess);
        }
        return *sess != nullptr ? 1 : 0;
    }
    return 1;  // not ours: the identity is skipped
}

// The callbacks of the identity-and-key interface: the client names
// g_psk.client_identity, the server knows kIdentity's key.
unsigned int legacy_psk_client(SSL *, const char *, char *identity, unsigned int max_identity_len, unsigned char *psk,
                               unsigned int max_psk_len) {
    if (g_psk.client_identity.size() >= max_identity_len || sizeof kPsk > max_psk_len) {
        return 0;
    }
    std::memcpy(identity, g_psk.client_identity.c_str(), g_psk.client_identity.size() + 1);
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}
unsigned int legacy_psk_server(SSL *, const char *identity, unsigned char *psk, unsigned int max_len) {
    ++g_psk.server_lookups;
    if (std::strcmp(identity, kIdentity) != 0 || sizeof kPsk > max_len) {
        return 0;
    }
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

// Counts the ClientHellos a client sends (two after a HelloRetryRequest).
void count_hellos(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    if (write_p != 0 && content_type == 22 && len > 0 && static_cast<const unsigned char *>(buf)[0] == 1) {
        ++*static_cast<int *>(arg);
    }
}

// Changes the bytes of one direction on their way: the flight and whether
// it goes from the client.
using Tamper = std::function<void(std::vector<unsigned char> &, bool from_client)>;

class Tls13PskPair : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g_psk = PskState{};
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
    }
    void TearDown() override {
        close();
        SSL_SESSION_release(saved_);
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
    }

    // A connection that ends without close_notify makes its session
    // unresumable: both say goodbye first.
    void close() {
        for (SSL *s : {cl_, sv_}) {
            if (s != nullptr && SSL_is_handshake_done(s) == 1) {
                SSL_shutdown(s);
            }
        }
        ERR_clear_all();
        SSL_release(cl_);
        SSL_release(sv_);
        BIO_free(cwire_);
        BIO_free(swire_);
        cl_ = sv_ = nullptr;
        cwire_ = swire_ = nullptr;
    }

    // A fresh client and server, each on its own BIO pair whose far ends
    // the test joins (pump).
    void open(SSL_SESSION *resume = nullptr) {
        close();
        cl_ = SSL_new(cctx_);
        sv_ = SSL_new(sctx_);
        ASSERT_NE(nullptr, cl_);
        ASSERT_NE(nullptr, sv_);
        SSL_set_client_role(cl_);
        SSL_set_server_role(sv_);
        BIO *c = nullptr, *s = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&c, 0, &cwire_, 0));
        ASSERT_EQ(1, BIO_new_pair(&s, 0, &swire_, 0));
        SSL_set_bio_pair(cl_, c, c);
        SSL_set_bio_pair(sv_, s, s);
        ASSERT_EQ(1u, SSL_control(cl_, 55, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(cl_, kHost));
        if (resume != nullptr) {
            ASSERT_EQ(1, SSL_install_session(cl_, resume));
        }
        // The external PSK's hash is SHA-256: the client asks for such a
        // suite first, so the server's choice can use it.
        ASSERT_EQ(1, SSL_set_tls13_suite_list(cl_, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"));
    }

    // Moves what each side wrote to the other; true when anything moved.
    bool pump() {
        bool moved = false;
        unsigned char buf[16384];
        for (const bool from_client : {true, false}) {
            BIO *from = from_client ? cwire_ : swire_;
            BIO *to = from_client ? swire_ : cwire_;
            std::vector<unsigned char> flight;
            for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) {
                flight.insert(flight.end(), buf, buf + n);
            }
            if (flight.empty()) {
                continue;
            }
            if (tamper_) {
                tamper_(flight, from_client);
            }
            moved = true;
            EXPECT_EQ(int(flight.size()), BIO_write(to, flight.data(), int(flight.size())));
        }
        return moved;
    }

    // Drives both handshakes until each is done or has failed.
    void handshake() {
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(
            cl_, sv_,
            ssl_test::pumped(
                50, [this] { return pump(); }, [this](SSL *, int) { errors_ += tls_peers::take_errors(); }));
        rc_ = r.client;
        rs_ = r.server;
    }

    // The server's greeting, read by the client (with it come the
    // tickets), and the client's session afterwards.
    void exchange_and_keep_session() {
        const std::string hello = "hello";
        ASSERT_EQ(int(hello.size()), SSL_write(sv_, hello.data(), int(hello.size())));
        char buf[64];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            pump();
            got = SSL_read(cl_, buf, sizeof buf);
        }
        ASSERT_EQ(int(hello.size()), got) << tls_peers::take_errors();
        SSL_SESSION_release(saved_);
        saved_ = SSL_acquire_session(cl_);
        ASSERT_NE(nullptr, saved_);
        ASSERT_EQ(1, SSL_SESSION_holds_ticket(saved_));
    }

    // A first full handshake that leaves a ticket in saved_.
    void first_connection() {
        open();
        handshake();
        ASSERT_EQ(1, rc_) << errors_;
        ASSERT_EQ(1, rs_) << errors_;
        EXPECT_EQ(0, SSL_session_was_reused(cl_));
        exchange_and_keep_session();
    }

    void expect_data(SSL *to, SSL *from, const std::string &what) {
        ASSERT_EQ(int(what.size()), SSL_write(from, what.data(), int(what.size())));
        char buf[256];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            pump();
            got = SSL_read(to, buf, sizeof buf);
        }
        ASSERT_EQ(int(what.size()), got) << tls_peers::take_errors();
        EXPECT_EQ(what, std::string(buf, size_t(got)));
    }

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    SSL *cl_ = nullptr, *sv_ = nullptr;
    BIO *cwire_ = nullptr, *swire_ = nullptr;
    SSL_SESSION *saved_ = nullptr;
    Tamper tamper_;
    int rc_ = -1, rs_ = -1;
    std::string errors_;
};

TEST_F(Tls13PskPair, ResumesWithTicketsInBothKeyExchangeModes) {
    struct Case {
        const char *what;
        bool psk_only;  // both allow psk_ke, and the client offers it
        const char *groups;
        const char *server_groups;  // a HelloRetryRequest when the first share is not among them
    } const kCases[] = {
        {"psk_dhe_ke X25519", false, "X25519", "X25519:P-256"},
        {"psk_dhe_ke P-256", false, "P-256", "X25519:P-256"},
        {"psk_dhe_ke after a HelloRetryRequest", false, "X25519:P-256", "P-256"},
        {"psk_ke", true, "X25519", "X25519:P-256"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        errors_.clear();
        ASSERT_EQ(1u, SSL_CTX_control(cctx_, 92, 0, const_cast<char *>(c.groups)));
        ASSERT_EQ(1u, SSL_CTX_control(sctx_, 92, 0, const_cast<char *>(c.server_groups)));
        if (c.psk_only) {
            SSL_CTX_add_option_bits(cctx_, kAllowNoDhe);
            SSL_CTX_add_option_bits(sctx_, kAllowNoDhe | (uint64_t(1) << 35));  // and prefer it
        }
        first_connection();
        // The resumed handshake: no certificate, the ticket's PSK.
        open(saved_);
        int hellos = 0;
        SSL_set_message_callback(cl_, count_hellos);
        SSL_control(cl_, 16, 0, &hellos);
        handshake();
        EXPECT_EQ(std::strcmp(c.server_groups, "P-256") == 0 ? 2 : 1, hellos);
        ASSERT_EQ(1, rc_) << errors_;
        ASSERT_EQ(1, rs_) << errors_;
        EXPECT_EQ(1, SSL_session_was_reused(cl_));
        EXPECT_EQ(1, SSL_session_was_reused(sv_));
        expect_data(sv_, cl_, "resumed request");
        expect_data(cl_, sv_, "resumed answer");
        // The new tickets resume again.
        exchange_and_keep_session();
        open(saved_);
        handshake();
        ASSERT_EQ(1, rc_) << errors_;
        EXPECT_EQ(1, SSL_session_was_reused(cl_));
    }
}

TEST_F(Tls13PskPair, ExternalPskThroughSessionCallbacks) {
    SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
    SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
    open();
    handshake();
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(cl_));
    EXPECT_EQ(1, SSL_session_was_reused(sv_));
    EXPECT_EQ(1, g_psk.server_lookups);
    EXPECT_EQ(nullptr, SSL_get0_peer_cert(cl_)) << "a PSK handshake sends no certificate";
    expect_data(sv_, cl_, "over the external psk");
    expect_data(cl_, sv_, "and back");
}

// The server works on a copy of the session its callback found: resumable
// again whatever the callback's session was, and marked as made from an
// external PSK (no tickets, so that the session stays the one the PSK
// made).
TEST_F(Tls13PskPair, ExternalPskSessionIsAFreshCopy) {
    g_psk.unresumable = true;
    ASSERT_EQ(1, SSL_CTX_set_ticket_count(sctx_, 0));
    SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
    SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
    open();
    handshake();
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(sv_));
    const SSL_SESSION *ss = ssl_test::conn(sv_)->session;
    ASSERT_NE(nullptr, ss);
    EXPECT_FALSE(kvrl::ssl::session_unresumable(ss));
    EXPECT_EQ(1, ss->is_external_psk);
}

// The identity-and-key callbacks in TLS 1.3: the server's key makes a
// session of TLS_AES_128_GCM_SHA256 for the identity the client named; an
// identity the server does not know leaves it to its certificate.
TEST_F(Tls13PskPair, IdentityAndKeyCallbacksGiveAnExternalPsk) {
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "known identity" : "unknown identity");
        g_psk = PskState{};
        g_psk.client_identity = known ? kIdentity : "someone-else";
        SSL_CTX_set_psk_client_callback_fn(cctx_, legacy_psk_client);
        SSL_CTX_set_psk_server_callback_fn(sctx_, legacy_psk_server);
        open();
        handshake();
        ASSERT_EQ(1, rc_) << errors_;
        ASSERT_EQ(1, rs_) << errors_;
        EXPECT_EQ(1, g_psk.server_lookups);
        EXPECT_EQ(known ? 1 : 0, SSL_session_was_reused(sv_));
        EXPECT_EQ(known ? 1 : 0, SSL_session_was_reused(cl_));
        expect_data(cl_, sv_, "over the callbacks' key");
        close();
    }
}

TEST_F(Tls13PskPair, UnknownIdentityFallsBackToFullHandshake) {
    SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
    SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
    g_psk.client_identity = "somebody-else";
    open();
    handshake();
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(0, SSL_session_was_reused(cl_));
    EXPECT_NE(nullptr, SSL_get0_peer_cert(cl_)) << "the server authenticates with its certificate";
    expect_data(sv_, cl_, "full handshake");
}

// A server with no certificate can only authenticate with a PSK: an
// identity it does not know ends the handshake, one it knows succeeds.
TEST_F(Tls13PskPair, PskOnlyServerRefusesUnknownIdentity) {
    SSL_CTX_release(sctx_);
    sctx_ = SSL_CTX_create(TLS_server_role_method());
    ASSERT_NE(nullptr, sctx_);
    SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
    SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
    open();
    handshake();
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(sv_));

    errors_.clear();
    g_psk.client_identity = "somebody-else";
    open();
    handshake();
    EXPECT_NE(1, rs_);
    EXPECT_NE(1, rc_);
    EXPECT_NE(std::string::npos, errors_.find("alert number 51")) << errors_;
}

TEST_F(Tls13PskPair, BinderThatDoesNotVerifyIsDecryptError) {
    // The binder is the last byte of the first ClientHello; in a resumed and
    // an external-PSK handshake alike.
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "resumption");
        errors_.clear();
        if (external) {
            SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
            SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
            open();
        } else {
            first_connection();
            open(saved_);
        }
        bool done = false;
        tamper_ = [&done](std::vector<unsigned char> &flight, bool from_client) {
            if (from_client && !done && flight.size() > 5 && flight[0] == 22) {
                const size_t rec_end = 5 + ((size_t(flight[3]) << 8) | flight[4]);
                ASSERT_LE(rec_end, flight.size());
                flight[rec_end - 1] ^= 0x01;
                done = true;
            }
        };
        handshake();
        tamper_ = nullptr;
        EXPECT_NE(1, rs_);
        EXPECT_NE(1, rc_);
        EXPECT_NE(std::string::npos, errors_.find("binder does not verify")) << errors_;
        EXPECT_NE(std::string::npos, errors_.find("alert number 51")) << errors_;
    }
}

class Tls13EarlyData : public Tls13PskPair {
  protected:
    // A ticket that allows early data.
    void SetUp() override {
        Tls13PskPair::SetUp();
        ASSERT_EQ(1, SSL_CTX_set_early_data_limit(sctx_, 16384));
    }

    // The client writes early data, the server reads it (or learns it was
    // rejected); then both finish the handshake.  What the server read
    // early comes back.
    std::string early_round(const std::string &early, int *read_result) {
        size_t written = 0;
        EXPECT_EQ(1, SSL_write_early_data(cl_, early.data(), early.size(), &written)) << tls_peers::take_errors();
        EXPECT_EQ(early.size(), written);
        std::string got;
        *read_result = -1;
        for (int turn = 0; turn < 20; ++turn) {
            pump();
            char buf[256];
            size_t n = 0;
            const int r = SSL_read_early_data(sv_, buf, sizeof buf, &n);
            errors_ += tls_peers::take_errors();
            if (r == SSL_READ_EARLY_DATA_SUCCESS) {
                got.append(buf, n);
                *read_result = r;
                continue;
            }
            if (r == SSL_READ_EARLY_DATA_FINISH) {
                if (*read_result != SSL_READ_EARLY_DATA_SUCCESS) {
                    *read_result = r;
                }
                break;
            }
            // Not yet: the client finishes its handshake meanwhile.
            SSL_do_handshake(cl_);
            errors_ += tls_peers::take_errors();
        }
        handshake();
        return got;
    }
};

TEST_F(Tls13EarlyData, AcceptedEarlyDataArrivesBeforeTheHandshakeEnds) {
    first_connection();
    ASSERT_EQ(16384u, SSL_SESSION_read_max_early_data(saved_));
    open(saved_);
    int r = 0;
    const std::string got = early_round("GET /early", &r);
    EXPECT_EQ(SSL_READ_EARLY_DATA_SUCCESS, r) << errors_;
    EXPECT_EQ("GET /early", got);
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(sv_));
    expect_data(sv_, cl_, "after the handshake");
    expect_data(cl_, sv_, "answer");
}

TEST_F(Tls13EarlyData, FilterRejectsAndTheHandshakeGoesOn) {
    first_connection();
    SSL_CTX_set_early_data_filter(
        sctx_, [](SSL *, void *) { return 0; }, nullptr);
    open(saved_);
    int r = 0;
    const std::string got = early_round("rejected early data", &r);
    EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, r) << errors_;
    EXPECT_EQ("", got);
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(sv_)) << "the PSK still resumes";
    expect_data(sv_, cl_, "sent again after the handshake");
}

// A server that answers early data with a HelloRetryRequest rejects it:
// the client sends its second ClientHello unprotected and the handshake
// completes, with and without the compatibility mode's ChangeCipherSpec.
TEST_F(Tls13EarlyData, AHelloRetryRequestRejectsEarlyDataAndTheHandshakeGoesOn) {
    for (const bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "compatibility mode" : "no compatibility mode");
        errors_.clear();
        ASSERT_EQ(1u, SSL_CTX_control(cctx_, 92, 0, const_cast<char *>("X25519:P-256")));
        ASSERT_EQ(1u, SSL_CTX_control(sctx_, 92, 0, const_cast<char *>("X25519:P-256")));
        if (compat) {
            SSL_CTX_add_option_bits(cctx_, SSL_OPTION_MIDDLEBOX_COMPAT);
        } else {
            SSL_CTX_remove_option_bits(cctx_, SSL_OPTION_MIDDLEBOX_COMPAT);
        }
        first_connection();
        ASSERT_EQ(16384u, SSL_SESSION_read_max_early_data(saved_));
        // The client's first key share (X25519) is not among the server's.
        ASSERT_EQ(1u, SSL_CTX_control(sctx_, 92, 0, const_cast<char *>("P-256")));
        open(saved_);
        int hellos = 0;
        SSL_set_message_callback(cl_, count_hellos);
        SSL_control(cl_, 16, 0, &hellos);
        int r = 0;
        const std::string got = early_round("early data before a retry", &r);
        EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, r) << errors_;
        EXPECT_EQ("", got);
        EXPECT_EQ(2, hellos);
        ASSERT_EQ(1, rc_) << errors_;
        ASSERT_EQ(1, rs_) << errors_;
        // The ticket was good once, and the first ClientHello used it
        // (a server reading early data takes its tickets out of the
        // cache): the second goes on with a full handshake.
        EXPECT_EQ(0, SSL_session_was_reused(sv_));
        expect_data(cl_, sv_, "sent again after the handshake");
        expect_data(sv_, cl_, "answer");
    }
}

// The ticket age the client claims must lie within ten seconds below the
// server's own view, or early data is not read (the PSK still resumes).
TEST_F(Tls13EarlyData, TicketAgeOutsideTheWindowRejectsEarlyData) {
    first_connection();
    for (const int64_t shift_ms : {20000, -11000}) {
        SCOPED_TRACE(shift_ms);
        errors_.clear();
        // The server computes the age back with its own age_add: shifting
        // the client's shifts the age it sees.
        SSL_SESSION *ss = SSL_SESSION_clone(saved_);
        ASSERT_NE(nullptr, ss);
        ss->tlsext_tick_age_add += static_cast<uint32_t>(shift_ms);
        open(ss);
        SSL_SESSION_release(ss);
        int r = 0;
        const std::string got = early_round("too old or too young", &r);
        EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, r) << errors_;
        EXPECT_EQ("", got);
        ASSERT_EQ(1, rc_) << errors_;
        ASSERT_EQ(1, rs_) << errors_;
        EXPECT_EQ(1, SSL_session_was_reused(sv_));
        // A ticket with early data is good once: the next case needs another.
        exchange_and_keep_session();
    }
}

TEST_F(Tls13EarlyData, ReplayedTicketIsNotResumedTwice) {
    // With early data on and anti-replay in force the server's tickets are
    // single-use entries of its cache.
    first_connection();
    SSL_SESSION *ticket = saved_;
    ASSERT_EQ(1, SSL_SESSION_add_ref(ticket));
    open(ticket);
    handshake();
    ASSERT_EQ(1, rc_) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(sv_));
    open(ticket);
    handshake();
    SSL_SESSION_release(ticket);
    ASSERT_EQ(1, rc_) << errors_;
    ASSERT_EQ(1, rs_) << errors_;
    EXPECT_EQ(0, SSL_session_was_reused(sv_)) << "the second use of the ticket gets a full handshake";
}

TEST_F(Tls13EarlyData, SessionWithoutEarlyDataIsRefusedUpFront) {
    ASSERT_EQ(1, SSL_CTX_set_early_data_limit(sctx_, 0));
    first_connection();
    ASSERT_EQ(0u, SSL_SESSION_read_max_early_data(saved_));
    open(saved_);
    size_t written = 0;
    EXPECT_EQ(0, SSL_write_early_data(cl_, "x", 1, &written));
    ERR_clear_all();
}

// An external PSK whose session allows no early data: known only once the
// callback has answered, after the ClientHello is on its way.  The bytes
// are not lost: they go as ordinary data when the handshake is done.
TEST_F(Tls13EarlyData, UnavailableEarlyDataGoesAfterTheHandshake) {
    SSL_CTX_set_psk_use_session_fn(cctx_, use_session);
    SSL_CTX_set_psk_find_session_fn(sctx_, find_session);
    open();
    const std::string data = "not early after all";
    size_t written = 0;
    int r = 0;
    for (int turn = 0; turn < 20 && r != 1; ++turn) {
        r = SSL_write_early_data(cl_, data.data(), data.size(), &written);
        pump();
        SSL_do_handshake(sv_);
        pump();
    }
    ASSERT_EQ(1, r) << tls_peers::take_errors();
    EXPECT_EQ(data.size(), written);
    handshake();
    ASSERT_EQ(1, rs_) << errors_;
    char buf[64];
    int got = -1;
    for (int turn = 0; turn < 10 && got <= 0; ++turn) {
        pump();
        got = SSL_read(sv_, buf, sizeof buf);
    }
    ASSERT_EQ(int(data.size()), got) << tls_peers::take_errors();
    EXPECT_EQ(data, std::string(buf, size_t(got)));
}

// ---- A message that changes keys must end its record ----

// The sender's record layer writes a KeyUpdate into the record of one of
// its handshake messages, under that message's keys: what a peer that
// breaks RFC 8446 section 5.1 sends.
struct Join {
    uint8_t after = 0;  // the type of the message whose record gets it
    bool done = false;
};
Join g_join;
const unsigned char kKeyUpdate[] = {24, 0, 0, 1, 0};

int joining_write(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *t, size_t count) {
    if (g_join.done || count != 1 || t[0].type != 22 || t[0].buffer_length == 0 || t[0].buf[0] != g_join.after) {
        return kvrl_tls_record_method.write_records(rl, t, count);
    }
    g_join.done = true;
    std::vector<unsigned char> joined(t[0].buf, t[0].buf + t[0].buffer_length);
    joined.insert(joined.end(), std::begin(kKeyUpdate), std::end(kKeyUpdate));
    TLS_WRITE_TEMPLATE one = t[0];
    one.buf = joined.data();
    one.buffer_length = joined.size();
    return kvrl_tls_record_method.write_records(rl, &one, 1);
}

const KVRL_RECORD_LAYER_METHOD *joining_method() {
    static const KVRL_RECORD_LAYER_METHOD m = [] {
        KVRL_RECORD_LAYER_METHOD j = kvrl_tls_record_method;
        j.write_records = joining_write;
        return j;
    }();
    return &m;
}

// What a connection sends: its handshake messages and its alert.
struct Sent {
    int handshake = 0;
    int alert = -1;
};
void trace_sent(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    auto *t = static_cast<Sent *>(arg);
    if (write_p == 0) {
        return;
    }
    if (content_type == 22) {
        ++t->handshake;
    } else if (content_type == 21 && len >= 2) {
        t->alert = static_cast<const unsigned char *>(buf)[1];
    }
}

class Tls13RecordBoundary : public Tls13EarlyData {};

// Every message after which the keys change (ClientHello, ServerHello,
// both Finished messages, EndOfEarlyData, KeyUpdate) followed by a
// KeyUpdate in its record: the receiver answers unexpected_message, "not
// on record boundary", and sends nothing else after that record came in
// (a server does not send its flight first).
TEST_F(Tls13RecordBoundary, KeyChangeWithMoreInItsRecordIsRefused) {
    struct Case {
        const char *what;
        bool client_sends;
        uint8_t after;
        bool early;            // resumed with early data
        bool after_handshake;  // a KeyUpdate of the established connection
    };
    const Case kCases[] = {
        {"ClientHello", true, 1, false, false},       {"ServerHello", false, 2, false, false},
        {"client Finished", true, 20, false, false},  {"server Finished", false, 20, false, false},
        {"EndOfEarlyData", true, 5, true, false},     {"client KeyUpdate", true, 24, false, true},
        {"server KeyUpdate", false, 24, false, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        errors_.clear();
        if (c.early) {
            first_connection();
            open(saved_);
        } else {
            open();
        }
        SSL *sender = c.client_sends ? cl_ : sv_;
        SSL *receiver = c.client_sends ? sv_ : cl_;
        g_join = Join{};
        g_join.after = c.after;
        ssl_set_custom_record_layer(ssl_test::conn(sender), joining_method(), nullptr);
        Sent sent;
        SSL_set_message_callback(receiver, trace_sent);
        SSL_control(receiver, 16, 0, &sent);
        if (c.after_handshake) {
            handshake();
            ASSERT_EQ(1, rc_) << errors_;
            ASSERT_EQ(1, rs_) << errors_;
            ASSERT_EQ(1, SSL_key_update(sender, 0));
            ASSERT_EQ(1, SSL_write(sender, "x", 1)) << tls_peers::take_errors();
        }
        if (c.early) {
            size_t written = 0;
            ASSERT_EQ(1, SSL_write_early_data(cl_, "early", 5, &written)) << tls_peers::take_errors();
        }
        // The receiver's messages when the joined record went out.
        int sent_before = g_join.done ? sent.handshake : -1;
        bool early_reading = c.early;
        for (int turn = 0; turn < 30 && sent.alert == -1; ++turn) {
            for (SSL *s : {cl_, sv_}) {
                char buf[64];
                if (s == sv_ && early_reading) {
                    size_t n = 0;
                    if (SSL_read_early_data(sv_, buf, sizeof buf, &n) == SSL_READ_EARLY_DATA_FINISH) {
                        early_reading = false;
                    }
                } else if (SSL_is_handshake_done(s) == 1) {
                    SSL_read(s, buf, sizeof buf);
                } else {
                    SSL_do_handshake(s);
                }
                errors_ += tls_peers::take_errors();
                if (sent_before == -1 && g_join.done) {
                    sent_before = sent.handshake;
                }
            }
            pump();
        }
        ASSERT_TRUE(g_join.done) << errors_;
        EXPECT_EQ(AD_UNEXPECTED_MESSAGE, sent.alert) << errors_;
        EXPECT_NE(std::string::npos, errors_.find("not on record boundary")) << errors_;
        EXPECT_EQ(sent_before, sent.handshake) << "the receiver sent messages after the record came in";
    }
}

}  // namespace
