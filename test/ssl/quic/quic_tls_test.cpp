// The QUIC-TLS glue: two TLS connections run their TLS 1.3 handshake with
// nothing between them but the glue's callbacks, which carry CRYPTO bytes
// per encryption level as QUIC would.
#include "ssl/quic/quic_tls.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/ssl.h>

#include "ssl/record/recordmethod.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_groups_ctx.h"
#include "ssl/ssl_local.h"
#include "ssl/ssl_session.h"
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ALPN lists travel as length-prefixed names: one byte holding 2, then the two bytes of h3.
constexpr unsigned char kAlpn[] = {2, 'h', '3'};

// One end: its TLS connection, its glue and what passed through it.
struct End {
    SSL *s = nullptr;
    QUIC_TLS *qtls = nullptr;
    End *peer = nullptr;
    // Current level of each direction, used directly as an index into the arrays below. Both start
    // at 0, Initial, and are moved by on_secret alone, separately, so an end can write at one
    // level while it still reads at another.
    uint32_t wlevel = 0, rlevel = 0;
    // Filled by the peer's on_send and never shortened. The bytes from in_off to the end are those
    // still to be taken, so the full size remains available for the checks after a handshake.
    std::array<std::vector<unsigned char>, 4> in;  // received, per level
    std::array<size_t, 4> in_off{};
    std::array<size_t, 4> sent{};  // bytes sent, per level
    std::array<int, 4> sends{};    // crypto-send calls, per level
    // Level and length of the last buffer given out by on_recv. They are kept because rlevel may
    // have moved by the time the buffer is released, and the release must count against the level
    // the bytes came from.
    uint32_t handed_level = 0;
    size_t handed = 0;
    size_t send_limit = SIZE_MAX;  // per crypto-send call
    std::vector<size_t> offered;   // lengths offered to crypto send
    // Indexed by level, then by QUIC_TLS_DIR_READ or QUIC_TLS_DIR_WRITE.
    std::array<std::array<std::vector<unsigned char>, 2>, 4> secret;
    std::array<uint32_t, 4> suite{};
    std::vector<unsigned char> local_tp, peer_tp;
    int tp_calls = 0;
    int complete = 0;
    // Alert codes arrive as unsigned char, so -1 cannot be one and means that no alert was raised.
    int alert = -1;
    bool refuse_tp = false;
};

// Delivers by appending to the peer's queue, and may take less than offered while still reporting
// success. With send_limit 100 and an offer of 250 bytes, 100 are appended, consumed becomes 100,
// and the other 150 are left for the caller to offer again.
int on_send(const unsigned char *buf, size_t len, size_t *consumed, void *arg) {
    auto *e = static_cast<End *>(arg);
    e->offered.push_back(len);
    const size_t n = len < e->send_limit ? len : e->send_limit;
    // The sender's write level picks the queue, not the peer's read level, so bytes can wait there
    // until the peer's read level reaches them.
    e->peer->in[e->wlevel].insert(e->peer->in[e->wlevel].end(), buf, buf + n);
    e->sent[e->wlevel] += n;
    ++e->sends[e->wlevel];
    *consumed = n;
    return 1;
}

// Lends out everything unread at the read level without copying. An empty queue gives length 0 and
// still returns 1, so having no data is not an error. The pointer goes into the vector itself and
// holds only until the peer appends at that level, since growth can move the storage.
int on_recv(const unsigned char **buf, size_t *len, void *arg) {
    auto *e = static_cast<End *>(arg);
    const uint32_t l = e->rlevel;
    *buf = e->in[l].data() + e->in_off[l];
    *len = e->in[l].size() - e->in_off[l];
    e->handed_level = l;
    e->handed = *len;
    return 1;
}

int on_release(size_t len, void *arg) {
    auto *e = static_cast<End *>(arg);
    // A buffer is released whole: a partial length is refused. Because handed is zeroed
    // afterwards, a second release of a nonzero length is refused too, and in_off cannot run ahead
    // of the data.
    if (len != e->handed) {
        return 0;
    }
    e->in_off[e->handed_level] += len;
    e->handed = 0;
    return 1;
}

// Records a new traffic secret and moves that direction to its level. From then on, on_send or
// on_recv works on the new level's queue.
int on_secret(uint32_t level, int dir, uint32_t suite, EVP_MD *md, const unsigned char *secret, size_t len, void *arg) {
    auto *e = static_cast<End *>(arg);
    // Freed ahead of the checks so that the early return drops the digest as well.
    EVP_MD_free(md);
    // The per-level arrays have four slots, so a level above 3 has to be stopped before any of
    // them is indexed.
    if (level > 3 || md == nullptr) {
        return 0;
    }
    e->secret[level][dir].assign(secret, secret + len);
    e->suite[level] = suite;
    (dir == QUIC_TLS_DIR_WRITE ? e->wlevel : e->rlevel) = level;
    return 1;
}

// The call is counted and the bytes stored even when refuse_tp makes it fail. A repeated call
// replaces the earlier bytes, so peer_tp holds the latest set.
int on_tp(const unsigned char *p, size_t len, void *arg) {
    auto *e = static_cast<End *>(arg);
    ++e->tp_calls;
    e->peer_tp.assign(p, p + len);
    return e->refuse_tp ? 0 : 1;
}

int on_complete(void *arg) {
    ++static_cast<End *>(arg)->complete;
    return 1;
}

int on_alert(void *arg, unsigned char code) {
    static_cast<End *>(arg)->alert = code;
    return 1;
}

// Walks the client's list, stepping over one length byte and the name it announces. For {2, 'h',
// '3'} it matches at i = 0 and points out at offset 1, inside the caller's buffer, so nothing is
// allocated. A list without h3 ends in the return of 2.
int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
        // i + 3 <= inlen keeps the comparison inside the list when the last entry is cut short.
        if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h3", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return 0;
        }
    }
    return 2;
}

// Selects nothing and leaves both outputs untouched. The handshake that uses it is expected to
// fail for lack of a negotiated protocol.
int choose_none(SSL *, const unsigned char **, unsigned char *, const unsigned char *, unsigned int, void *) {
    return 3;
}

// Each callback gets the address of e as its argument, so the End must stay where it is for as
// long as the glue can call back. e.s must already be set if the glue is to have a connection.
QUIC_TLS_ARGS args_for(End &e, bool server) {
    QUIC_TLS_ARGS a{};
    a.s = e.s;
    a.crypto_send_cb = on_send;
    a.crypto_send_cb_arg = &e;
    a.crypto_recv_rcd_cb = on_recv;
    a.crypto_recv_rcd_cb_arg = &e;
    a.crypto_release_rcd_cb = on_release;
    a.crypto_release_rcd_cb_arg = &e;
    a.yield_secret_cb = on_secret;
    a.yield_secret_cb_arg = &e;
    a.got_transport_params_cb = on_tp;
    a.got_transport_params_cb_arg = &e;
    a.handshake_complete_cb = on_complete;
    a.handshake_complete_cb_arg = &e;
    a.alert_cb = on_alert;
    a.alert_cb_arg = &e;
    a.is_server = server ? 1 : 0;
    a.is_internal = 1;
    return a;
}

// A null string leaves the library's own setting in place, and a null choose leaves the server
// without an ALPN callback.
struct Options {
    const char *suite = nullptr;          // TLS 1.3 suite list of both ends
    const char *client_groups = nullptr;  // groups list of the client
    const char *server_groups = nullptr;
    bool client_alpn = true;
    SSL_ALPN_CHOOSE_CB choose = choose_h3;
};

// Owns two contexts and one connected pair of ends. Tests adjust an end after make() and before
// the first tick, then drive the pair with run() or tick by tick.
class QuicGluePair : public kvrl_test::OpenerTest {
  protected:
    // Several tests check that the error queue is empty, so entries from earlier work must not be
    // there at the start.
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override {
        for (End *e : {&client_, &server_}) {
            // The glue was given this connection, so it goes before the connection does, and the
            // contexts go last.
            kvrl_quic_tls_free(e->qtls);
            SSL_release(e->s);
        }
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }

    // The assertions return from make() alone, not from the test that called it. The contexts must
    // be fully configured before SSL_new, because the connections are created from them.
    void make(const Options &o = Options()) {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(sctx_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        // The client really verifies: the server's leaf certificate has to chain to the CA file
        // loaded above, or the handshake fails.
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        if (o.choose != nullptr) {
            SSL_CTX_set_alpn_choose_callback(sctx_, o.choose, nullptr);
        }
        if (o.client_alpn) {
            // This call reports success as 0, unlike the calls around it, which return 1.
            ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
        }
        if (o.client_groups != nullptr) {
            ASSERT_EQ(1, ssl_ctx_set_groups_list(cctx_, o.client_groups));
        }
        if (o.server_groups != nullptr) {
            ASSERT_EQ(1, ssl_ctx_set_groups_list(sctx_, o.server_groups));
        }
        client_.s = SSL_new(cctx_);
        server_.s = SSL_new(sctx_);
        ASSERT_NE(client_.s, nullptr);
        ASSERT_NE(server_.s, nullptr);
        if (o.suite != nullptr) {
            ASSERT_EQ(1, SSL_set_tls13_suite_list(client_.s, o.suite));
            ASSERT_EQ(1, SSL_set_tls13_suite_list(server_.s, o.suite));
        }
        // The link has to exist before the first tick, since on_send writes straight into the
        // peer.
        client_.peer = &server_;
        server_.peer = &client_;
        // The two ends use different parameters, so an end that was handed back its own would be
        // noticed.
        client_.local_tp = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};  // initial_max_data
        server_.local_tp = {0x01, 0x02, 0x67, 0x10};              // max_idle_timeout
        for (End *e : {&client_, &server_}) {
            const QUIC_TLS_ARGS a = args_for(*e, e == &server_);
            e->qtls = kvrl_quic_tls_new(&a);
            ASSERT_NE(e->qtls, nullptr);
            ASSERT_EQ(1, kvrl_quic_tls_set_transport_params(e->qtls, e->local_tp.data(), e->local_tp.size()));
        }
    }

    // Ticks both ends in turn until both completed or one failed.
    bool run(int turns = 40) {
        for (int i = 0; i < turns; ++i) {
            const int c = kvrl_quic_tls_tick(client_.qtls);
            const int s = kvrl_quic_tls_tick(server_.qtls);
            if (c == 0 || s == 0) {
                return false;
            }
            if (client_.complete != 0 && server_.complete != 0) {
                return true;
            }
        }
        return false;
    }

    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    End client_, server_;
};

// ---- Handshakes ----

struct SuiteCase {
    const char *suite;
    const char *groups;
    // The suite number that on_secret is to receive.
    uint32_t expected;
    // Length of the suite's hash output: 32 bytes for SHA-256, 48 for SHA-384.
    size_t secret_len;
};

class QuicGlueSuites : public QuicGluePair, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(QuicGlueSuites, HandshakeCarriesCryptoDataAtEachLevelAndMatchingSecrets) {
    const SuiteCase &c = GetParam();
    Options o;
    o.suite = c.suite;
    o.client_groups = c.groups;
    o.server_groups = c.groups;
    make(o);
    ASSERT_TRUE(run()) << ERR_peek_oldest_code();
    EXPECT_EQ(1, client_.complete);
    EXPECT_EQ(1, server_.complete);
    // ClientHello and ServerHello at Initial, the rest of both flights at
    // Handshake.
    EXPECT_GT(client_.sent[0], 0u);
    EXPECT_GT(server_.sent[0], 0u);
    EXPECT_GT(client_.sent[2], 0u);
    EXPECT_GT(server_.sent[2], 0u);
    // Level 1 is 0-RTT, which carries no CRYPTO data.
    EXPECT_EQ(0u, client_.sent[1]);
    // Every handshake byte sent was taken by the other end.
    for (int l = 0; l < 3; ++l) {
        // Level 3 is left out here because run() stops as soon as both ends complete, when the
        // session ticket may still be waiting. It is checked after the extra ticks below.
        EXPECT_EQ(client_.in[l].size(), client_.in_off[l]) << l;
        EXPECT_EQ(server_.in[l].size(), server_.in_off[l]) << l;
    }
    // Each end's write secret is the other's read secret, with the suite.
    for (uint32_t l : {2u, 3u}) {
        EXPECT_EQ(c.expected, client_.suite[l]);
        EXPECT_EQ(c.expected, server_.suite[l]);
        EXPECT_EQ(c.secret_len, client_.secret[l][QUIC_TLS_DIR_WRITE].size());
        EXPECT_EQ(client_.secret[l][QUIC_TLS_DIR_WRITE], server_.secret[l][QUIC_TLS_DIR_READ]) << l;
        EXPECT_EQ(server_.secret[l][QUIC_TLS_DIR_WRITE], client_.secret[l][QUIC_TLS_DIR_READ]) << l;
        // Guards against one secret being reported for both directions, which the two comparisons
        // above would not reveal.
        EXPECT_NE(client_.secret[l][QUIC_TLS_DIR_WRITE], server_.secret[l][QUIC_TLS_DIR_WRITE]) << l;
    }
    // The transport parameters crossed both ways, once each.
    EXPECT_EQ(client_.local_tp, server_.peer_tp);
    EXPECT_EQ(server_.local_tp, client_.peer_tp);
    EXPECT_EQ(1, client_.tp_calls);
    EXPECT_EQ(1, server_.tp_calls);
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_result(client_.s, &alpn, &alpn_len);
    // Asserted, so that the comparison below does not read from a null or short result.
    ASSERT_EQ(2u, alpn_len);
    EXPECT_EQ(0, std::memcmp(alpn, "h3", 2));
    // No ChangeCipherSpec, no alert.
    EXPECT_EQ(-1, client_.alert);
    EXPECT_EQ(-1, server_.alert);

    // After the handshake the server's NewSessionTicket goes at 1-RTT and
    // the client takes it in its post-handshake ticks.
    EXPECT_GT(server_.sent[3], 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, kvrl_quic_tls_tick(client_.qtls));
        EXPECT_EQ(1, kvrl_quic_tls_tick(server_.qtls));
    }
    EXPECT_EQ(client_.in[3].size(), client_.in_off[3]);
    // The ticks after the handshake must not report completion a second time.
    EXPECT_EQ(1, client_.complete);
    EXPECT_NE(nullptr, SSL_get_current_session(client_.s));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

INSTANTIATE_TEST_SUITE_P(Suites, QuicGlueSuites,
                         ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", "X25519", 1, 32},
                                           SuiteCase{"TLS_AES_256_GCM_SHA384", "P-256", 2, 48},
                                           SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", "X25519", 3, 32}));

// The client prefers X25519 but the server accepts only P-256, so the first key share is of no use
// and the server has to ask for another ClientHello.
TEST_F(QuicGluePair, HelloRetryRequestSendsTheParametersAgainAtInitial) {
    Options o;
    o.client_groups = "X25519:P-256";
    o.server_groups = "P-256";
    make(o);
    ASSERT_TRUE(run());
    // With no send limit each ClientHello goes out in one crypto-send call, so calls can stand for
    // messages.
    EXPECT_EQ(2, client_.sends[0]);  // two ClientHellos
    // The second ClientHello carried the parameters as well.
    EXPECT_EQ(client_.local_tp, server_.peer_tp);
    EXPECT_GE(server_.tp_calls, 1);
    EXPECT_EQ(1, client_.tp_calls);
    EXPECT_EQ(1, server_.sends[0] > 0);
}

TEST_F(QuicGluePair, PartialCryptoSendRetriesExactlyTheRemainder) {
    make();
    client_.send_limit = 100;
    // At 100 bytes per call the flights may need many more ticks than the default of 40 turns.
    ASSERT_TRUE(run(200));
    // Each offer after a partial one is the previous offer less 100 bytes.
    ASSERT_GE(client_.offered.size(), 2u);
    // Makes sure the first offer really was cut. An offer of 250, for example, must be followed by
    // one of 150.
    EXPECT_GT(client_.offered[0], 100u);
    EXPECT_EQ(client_.offered[0] - 100, client_.offered[1]);
    // Bytes accepted from the client equal bytes taken by the server, so the retries neither
    // dropped nor repeated any.
    EXPECT_EQ(client_.sent[0] + client_.sent[2], server_.in_off[0] + server_.in_off[2]);
}

TEST_F(QuicGluePair, TransportParametersAreFixedOnceTakenUntilCleared) {
    make();
    // Building the ClientHello uses the parameters, and from that point a new set is refused until
    // the clear below.
    ASSERT_EQ(1, kvrl_quic_tls_tick(client_.qtls));  // ClientHello built
    const unsigned char other[] = {0x03, 0x02, 0x44, 0xb0};
    EXPECT_EQ(0, kvrl_quic_tls_set_transport_params(client_.qtls, other, sizeof other));
    kvrl_quic_tls_clear(client_.qtls);
    EXPECT_EQ(1, kvrl_quic_tls_set_transport_params(client_.qtls, other, sizeof other));
}

// Connections of one pair of contexts at once: each glue registers the
// transport-parameters extension in its own connection, not in a
// certificate record, so each handshake carries its own parameters and
// neither context nor record gains an entry.
TEST_F(QuicGluePair, HandshakesOfOneContextAtOnceKeepTheirOwnParametersOutOfTheRecord) {
    make();
    End client2, server2;
    client2.peer = &server2;
    server2.peer = &client2;
    client2.local_tp = {0x04, 0x04, 0x80, 0x20, 0x00, 0x00};
    server2.local_tp = {0x01, 0x02, 0x40, 0x64};
    // TearDown knows only the fixture's own pair. This guard frees the second one even when an
    // assertion leaves the test early. It is declared after the two Ends, so it runs while they
    // still exist, and before TearDown releases the contexts.
    struct Release {
        End &c, &s;
        ~Release() {
            for (End *e : {&c, &s}) {
                kvrl_quic_tls_free(e->qtls);
                SSL_release(e->s);
            }
        }
    } release{client2, server2};
    for (End *e : {&client2, &server2}) {
        e->s = SSL_new(e == &server2 ? sctx_ : cctx_);
        ASSERT_NE(e->s, nullptr);
        const QUIC_TLS_ARGS a = args_for(*e, e == &server2);
        e->qtls = kvrl_quic_tls_new(&a);
        ASSERT_NE(e->qtls, nullptr);
        ASSERT_EQ(1, kvrl_quic_tls_set_transport_params(e->qtls, e->local_tp.data(), e->local_tp.size()));
    }
    // Both clients are ticked before either server, so the two handshakes overlap instead of
    // running one after the other.
    const std::array<End *, 4> ends = {&client_, &client2, &server_, &server2};
    bool done = false;
    for (int turn = 0; turn < 40 && !done; ++turn) {
        for (End *e : ends) {
            ASSERT_EQ(1, kvrl_quic_tls_tick(e->qtls)) << "turn " << turn;
        }
        done = client_.complete != 0 && server_.complete != 0 && client2.complete != 0 && server2.complete != 0;
    }
    ASSERT_TRUE(done);
    for (End *e : ends) {
        EXPECT_EQ(e->peer->local_tp, e->peer_tp) << (e->qtls == client_.qtls ? "first client" : "another end");
        SSL_CTX *ctx = e == &server_ || e == &server2 ? sctx_ : cctx_;
        const SSL_CONNECTION *sc = kvrl::ssl::connection_of(e->s);
        EXPECT_NE(ctx->cert, sc->cert) << "the connection has a copy of the context's record";
        EXPECT_EQ(0u, sc->cert->custom_exts.count);
        const SSL_CUSTOM_EXT_LIST *list = kvrl::ssl::custom_exts(sc);
        ASSERT_NE(nullptr, list);
        // The connection's own list holds exactly the one extension, while the counts in the
        // certificate records stay at 0.
        EXPECT_EQ(1u, list->count);
    }
    EXPECT_EQ(0u, sctx_->cert->custom_exts.count);
    EXPECT_EQ(0u, cctx_->cert->custom_exts.count);
}

// ---- Failures ----

// The QUIC error of a failed end and the text of its first saved error.
struct Failure {
    uint64_t code = 0;
    std::string msg;
    std::string data;
    uint32_t reason = 0;
};

// Reads the saved errors by replaying them onto the thread's queue and looking at the newest
// entry. The queue is cleared first so that older entries cannot be mistaken for it, and again at
// the end so that the caller finds it empty. An end that has not failed gives a default Failure
// with code 0.
Failure failure_of(QUIC_TLS *q) {
    Failure f;
    const char *msg = nullptr;
    ERR_QUEUE *state = nullptr;
    if (kvrl_quic_tls_get_error(q, &f.code, &msg, &state) == 0) {
        return f;
    }
    f.msg = msg != nullptr ? msg : "";
    ERR_clear_all();
    ERR_queue_replay(state);
    const char *data = nullptr;
    int flags = 0;
    // This is the whole packed code. Callers extract the reason with ERR_CODE_REASON.
    f.reason = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    // Copied into a string before the queue is cleared, since the text may belong to the queue
    // entry.
    f.data = data != nullptr ? data : "";
    ERR_clear_all();
    return f;
}

TEST_F(QuicGluePair, ClientWithoutAlpnFailsItsFirstTick) {
    Options o;
    o.client_alpn = false;
    make(o);
    EXPECT_EQ(0, kvrl_quic_tls_tick(client_.qtls));
    // Nothing was left on the thread's queue: the error is the glue's.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    const Failure f = failure_of(client_.qtls);
    // QUIC reports a TLS alert as 0x100 plus the alert number. Here that is 0x100 + 120 = 376 =
    // 0x178, where 120 is no_application_protocol.
    EXPECT_EQ(0x178u, f.code);
    EXPECT_EQ("ALPN must be configured when using QUIC", f.msg);
    EXPECT_EQ(SSL_R_QUIC_HANDSHAKE_LAYER_ERROR, ERR_CODE_REASON(f.reason));
    EXPECT_EQ("handshake layer error, error code 376 (0x178) (\"ALPN must be configured when using QUIC\")", f.data);
    // The check comes before any ClientHello bytes are sent.
    EXPECT_EQ(0u, client_.sent[0]);
    // Once in error, every tick fails.
    EXPECT_EQ(0, kvrl_quic_tls_tick(client_.qtls));
}

TEST_F(QuicGluePair, ServerWithoutAlpnCallbackFails) {
    Options o;
    o.choose = nullptr;
    make(o);
    // The server fails on its own first tick, with nothing received from the client.
    EXPECT_EQ(0, kvrl_quic_tls_tick(server_.qtls));
    const Failure f = failure_of(server_.qtls);
    EXPECT_EQ(1u, f.code);
    EXPECT_EQ("internal error", f.msg);
}

TEST_F(QuicGluePair, HandshakeWithoutNegotiatedAlpnFails) {
    Options o;
    o.choose = choose_none;
    make(o);
    // Finding no common protocol has to end the handshake, and the client must notice it before
    // its completion callback runs.
    EXPECT_FALSE(run());
    const Failure f = failure_of(client_.qtls);
    EXPECT_EQ(0x178u, f.code);
    EXPECT_EQ("no application protocol negotiated", f.msg);
    EXPECT_EQ(0, client_.complete);
}

TEST_F(QuicGluePair, AlertGoesToTheCallbackAndTheStateStringSaysUnknown) {
    make();
    server_.refuse_tp = true;  // the server's parse of the ClientHello fails
    EXPECT_FALSE(run());
    const Failure f = failure_of(server_.qtls);
    // The refused callback gives the plain QUIC code 1, not the alert form, which would be 0x100 +
    // 80 = 336. The TLS alert 80, internal_error, still reaches the alert callback.
    EXPECT_EQ(1u, f.code);
    EXPECT_EQ(80, server_.alert);
    const SSL_RLAYER &rl = reinterpret_cast<SSL_CONNECTION *>(server_.s)->record_front;
    ASSERT_NE(nullptr, rl.read_layer);
    const char *shortstr = nullptr;
    const char *longstr = nullptr;
    // Asked after the failure: the read layer is still in place and must supply both strings.
    rl.read_method->get_state(rl.read_layer, &shortstr, &longstr);
    EXPECT_STREQ("unknown", shortstr);
    EXPECT_STREQ("unknown", longstr);
}

TEST(QuicGlueNew, RequiresTheThreeCryptoCallbacks) {
    kvrl_test::Opener opener;
    End e;
    QUIC_TLS_ARGS a = args_for(e, false);
    // Removing one of the three crypto callbacks is enough for creation to be refused.
    a.crypto_release_rcd_cb = nullptr;
    ERR_clear_all();
    EXPECT_EQ(nullptr, kvrl_quic_tls_new(&a));
    // Both sides have the same flag bits set, so the comparison holds whether or not the reported
    // reason carries them.
    EXPECT_EQ(ERR_R_PASSED_NULL_PARAMETER | ERR_REASON_FATAL | ERR_REASON_COMMON,
              ERR_CODE_REASON(ERR_peek_oldest_code()) | ERR_REASON_FATAL | ERR_REASON_COMMON);
    ERR_clear_all();
    a = args_for(e, false);
    a.s = nullptr;
    QUIC_TLS *q = kvrl_quic_tls_new(&a);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(1, kvrl_quic_tls_tick(q));  // no TLS object yet: waiting
    kvrl_quic_tls_free(q);
    // Freeing null must be harmless; TearDown relies on this for an end whose glue was not made.
    kvrl_quic_tls_free(nullptr);
}

// The internal user's object comes with the state its handshake errors are
// kept in: when that cannot be made, there is no object.
TEST(QuicGlueNew, TheInternalUsersErrorStateIsMadeWithTheObject) {
    kvrl_test::g_failing = {};
    kvrl_test::Opener opener;
    opener.run([] {
        ASSERT_EQ(
            1, CRYPTO_mem_set_hooks(kvrl_test::failing_alloc, kvrl_test::failing_resize, kvrl_test::failing_release));
        End e;
        kvrl_test::drop_error_queue();
        for (const bool internal : {true, false}) {
            QUIC_TLS_ARGS a = args_for(e, false);
            a.s = nullptr;
            a.is_internal = internal ? 1 : 0;
            const size_t live_before = kvrl_test::g_failing.live.size();
            kvrl_test::g_failing.arm(1);  // the object is made, the next allocation refused
            QUIC_TLS *q = kvrl_quic_tls_new(&a);
            const bool refused = kvrl_test::g_failing.failed;
            kvrl_test::g_failing.arm(-1);
            // For the internal user there is a second allocation, which is refused and leaves no
            // object. Otherwise one allocation is enough, so nothing is refused and the object
            // exists.
            EXPECT_EQ(internal, refused) << internal;
            EXPECT_EQ(internal, q == nullptr) << internal;
            kvrl_quic_tls_free(q);
            // Queued errors may hold allocations of their own, so they are dropped before the live
            // blocks are counted.
            kvrl_test::drop_error_queue();
            // The same count as before shows that the half-made object was released when its error
            // state could not be allocated.
            EXPECT_EQ(live_before, kvrl_test::g_failing.live.size()) << internal;
        }
        ERR_clear_all();
    });
}

// ---- Early data and message state ----

TEST_F(QuicGluePair, EarlyDataSettingsNeedAConfiguredConnectionBeforeItsHandshake) {
    make();
    EXPECT_EQ(0, kvrl_quic_tls_set_early_data_enabled(server_.qtls, 1));  // not a QUIC handshake yet
    ASSERT_EQ(1, kvrl_quic_tls_configure(server_.qtls));
    ASSERT_EQ(1, kvrl_quic_tls_configure(client_.qtls));
    auto *ssc = reinterpret_cast<SSL_CONNECTION *>(server_.s);
    ASSERT_EQ(1, kvrl_quic_tls_set_early_data_enabled(server_.qtls, 1));
    // In QUIC the TLS early-data limit is either 0 or 0xffffffff, as the real limits come from
    // flow control.
    EXPECT_EQ(0xffffffffu, ssc->max_early_data);
    EXPECT_EQ(EARLY_PROGRESS_ACCEPTING, ssc->early_data_state);
    // Disabling must undo both the limit and the state, not just one of them.
    ASSERT_EQ(1, kvrl_quic_tls_set_early_data_enabled(server_.qtls, 0));
    EXPECT_EQ(0u, ssc->max_early_data);
    EXPECT_EQ(EARLY_PROGRESS_NONE, ssc->early_data_state);
    // A client without a session that allows 0-RTT cannot enable it.
    EXPECT_EQ(0, kvrl_quic_tls_set_early_data_enabled(client_.qtls, 1));
}

// A server ready for 0-RTT whose client sends none reports its handshake
// complete only once it has taken the client's Finished, not when its own
// flight is out.
TEST_F(QuicGluePair, ServerReadyForEarlyDataCompletesAfterTheClientFinished) {
    make();
    ASSERT_EQ(1, kvrl_quic_tls_configure(server_.qtls));
    ASSERT_EQ(1, kvrl_quic_tls_set_early_data_enabled(server_.qtls, 1));
    bool checked = false;
    // Driven by hand instead of through run(), because the state must be examined in the very turn
    // in which the server completes.
    for (int i = 0; i < 40 && (client_.complete == 0 || server_.complete == 0); ++i) {
        ASSERT_EQ(1, kvrl_quic_tls_tick(client_.qtls));
        ASSERT_EQ(1, kvrl_quic_tls_tick(server_.qtls));
        if (server_.complete != 0 && !checked) {
            checked = true;
            EXPECT_EQ(1, client_.complete);
            // Without this the next check would also pass on an empty queue, as 0 equals 0.
            EXPECT_GT(server_.in[2].size(), 0u) << "the client's Finished arrived";
            EXPECT_EQ(server_.in[2].size(), server_.in_off[2]) << "and was taken";
        }
    }
    EXPECT_TRUE(checked);
    EXPECT_EQ(1, server_.complete);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicGluePair, SessionEarlyDataLimitAndCertificateRequestState) {
    make();
    ASSERT_TRUE(run());
    // Only the client is ticked, to take the session ticket the server has already sent.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, kvrl_quic_tls_tick(client_.qtls));
    }
    SSL_SESSION *ss = SSL_get_current_session(client_.s);
    ASSERT_NE(nullptr, ss);
    // Only the two extremes are acceptable in QUIC; any value between them, such as 16384, is
    // reported as bad.
    for (const auto &[value, bad] : {std::pair{0u, 0}, std::pair{0xffffffffu, 0}, std::pair{16384u, 1}}) {
        ss->max_early_data = value;
        EXPECT_EQ(bad, kvrl_quic_tls_has_bad_max_early_data(client_.qtls)) << value;
    }
    EXPECT_EQ(0, kvrl_quic_tls_is_cert_request(client_.qtls));
    // 13 is the TLS handshake type of CertificateRequest. It is set by hand because the query
    // looks at the type of the last message received.
    reinterpret_cast<SSL_CONNECTION *>(client_.s)->received_message_type = 13;
    EXPECT_EQ(1, kvrl_quic_tls_is_cert_request(client_.qtls));
    // The handshake has started: early data can no longer change.
    EXPECT_EQ(0, kvrl_quic_tls_set_early_data_enabled(server_.qtls, 1));
}

}  // namespace
