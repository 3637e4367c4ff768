// Our DTLS client against our DTLS server in memory: each side has its own
// datagram pair, and the test carries datagrams between them, dropping,
// reordering and duplicating them by a fixed plan, under a settable clock
// that drives the retransmission timer.  Whole DTLS 1.2 and DTLS 1.3
// handshakes with data both ways, the cookie exchange, a small MTU that
// cuts the certificate flight into fragments, retransmission after loss,
// and a DTLS 1.3 key update that waits for its acknowledgement.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/d1_lib.h"
#include "ssl/ssl_session.h"
#include "ssl/record/methods/recmethod_local.h"
#include "ssl/statem/statem_dtls.h"
#include "test/ssl/frozen_clock.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kSetMtu = 17, kHandleTimeout = 74;
constexpr uint64_t kOptCookieExchange = 0x2000, kOptNoMtuQuery = 0x1000;

std::string vec(const char *name) { return kvrl_test::vector_path(std::string("tls12/") + name); }

}  // namespace

namespace {

SSL_CONNECTION *conn(SSL *s) { return reinterpret_cast<SSL_CONNECTION *>(s); }

// What happens to the n-th datagram of one direction (counted from 0).
struct Plan {
    std::vector<int> drop = {};       // lost
    std::vector<int> duplicate = {};  // delivered twice
    std::vector<int> hold = {};       // delivered after the next one
    bool has(const std::vector<int> &v, int n) const {
        for (int x : v) {
            if (x == n) {
                return true;
            }
        }
        return false;
    }
};

// One direction of the network: what one side's datagram pair gives out
// goes to the other side's pair, as the plan says.
struct Link {
    BIO *from = nullptr;  // the test's half next to the sender
    BIO *to = nullptr;    // the test's half next to the receiver
    Plan plan = {};
    int count = 0;
    std::deque<std::vector<unsigned char>> held = {};
    std::vector<size_t> sizes = {};  // of every datagram the sender wrote
    std::vector<std::vector<unsigned char>> sent = {};
    // Moves what is waiting; false when a write into the receiver failed.
    bool carry() {
        unsigned char buf[65536];
        for (;;) {
            const int n = BIO_read(from, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            sizes.push_back(size_t(n));
            std::vector<unsigned char> d(buf, buf + n);
            sent.push_back(d);
            const int k = count++;
            if (plan.has(plan.drop, k)) {
                continue;
            }
            if (plan.has(plan.hold, k)) {
                held.push_back(d);
                continue;
            }
            if (!put(d) || (plan.has(plan.duplicate, k) && !put(d))) {
                return false;
            }
            while (!held.empty()) {
                if (!put(held.front())) {
                    return false;
                }
                held.pop_front();
            }
        }
        return true;
    }
    bool put(const std::vector<unsigned char> &d) { return BIO_write(to, d.data(), int(d.size())) == int(d.size()); }
};

struct Case {
    const char *what;
    int version = DTLS1_2_VERSION;
    std::string suites = {};  // DTLS 1.2 suites; empty: the default
    std::string server_cert = "server_rsa";
    bool cookie = false;
    long mtu = 0;  // 0: the pair's default
    Plan to_server = {}, to_client = {};
    bool client_cert = false;
    int client_max = 0;  // the client's highest version when above `version`
    int server_max = 0;  // the server's highest version when above `version`
};

class DtlsPair : public kvrl_test::OpenerTest {
  protected:
    // The retransmission timers run out only when the test moves time on.
    ssl_test::FrozenClock clock_;
    struct Held {
        SSL_CTX *cctx = nullptr, *sctx = nullptr;
        SSL *cl = nullptr, *sv = nullptr;
        BIO *ca = nullptr, *cb = nullptr, *sa = nullptr, *sb = nullptr;
        ~Held() {
            SSL_release(cl);
            SSL_release(sv);
            SSL_CTX_release(cctx);
            SSL_CTX_release(sctx);
            BIO_free(cb);
            BIO_free(sb);
        }
    };

    static bool use_cert(SSL_CTX *ctx, const std::string &stem) {
        return SSL_CTX_use_certificate_file(ctx, vec((stem + ".pem").c_str()).c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, vec((stem + ".key").c_str()).c_str(), SSL_FILETYPE_PEM) == 1;
    }

    static int make_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
        std::memcpy(cookie, "kovrel-cookie-0123456789", 24);
        *len = 24;
        return 1;
    }
    static int check_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
        return len == 24 && std::memcmp(cookie, "kovrel-cookie-0123456789", 24) == 0 ? 1 : 0;
    }

    void set_up(Held &h, const Case &c) {
        h.sctx = SSL_CTX_create(DTLS_server_role_method());
        h.cctx = SSL_CTX_create(DTLS_client_role_method());
        ASSERT_NE(nullptr, h.sctx);
        ASSERT_NE(nullptr, h.cctx);
        ASSERT_TRUE(use_cert(h.sctx, c.server_cert));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(h.cctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(h.cctx, SSL_VERIFY_PEER, nullptr);
        if (c.client_cert) {
            ASSERT_EQ(1, SSL_CTX_load_verify_file_path(h.sctx, vec("root.pem").c_str()));
            SSL_CTX_set_peer_verify(h.sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            ASSERT_TRUE(use_cert(h.cctx, "client_p256"));
        }
        if (c.cookie) {
            SSL_CTX_store_cookie_generate_cb(h.sctx, make_cookie);
            SSL_CTX_store_cookie_verify_cb(h.sctx, check_cookie);
        }
        make_connections(h, c);
    }

    // A client and a server on the pair's contexts, each on its own
    // datagram pair.
    void make_connections(Held &h, const Case &c) {
        h.cl = SSL_new(h.cctx);
        h.sv = SSL_new(h.sctx);
        ASSERT_NE(nullptr, h.cl);
        ASSERT_NE(nullptr, h.sv);
        SSL_set_client_role(h.cl);
        SSL_set_server_role(h.sv);
        if (c.cookie) {
            SSL_add_option_bits(h.sv, kOptCookieExchange);
        }
        ASSERT_EQ(1, BIO_new_datagram_pair(&h.ca, 0, &h.cb, 0));
        ASSERT_EQ(1, BIO_new_datagram_pair(&h.sa, 0, &h.sb, 0));
        SSL_set_bio_pair(h.cl, h.ca, h.ca);
        SSL_set_bio_pair(h.sv, h.sa, h.sa);
        h.ca = nullptr;  // owned by the connections now
        h.sa = nullptr;
        for (SSL *s : {h.cl, h.sv}) {
            ASSERT_NE(0u, SSL_control(s, kSetMaxVersion, c.version, nullptr));
            ASSERT_NE(0u, SSL_control(s, kSetMinVersion, c.version, nullptr));
            if (!c.suites.empty()) {
                ASSERT_EQ(1, SSL_set_cipher_list(s, c.suites.c_str())) << c.suites;
            }
            if (c.mtu != 0) {
                SSL_add_option_bits(s, kOptNoMtuQuery);
                ASSERT_NE(0u, SSL_control(s, kSetMtu, c.mtu, nullptr));
            }
        }
        if (c.client_max != 0) {
            ASSERT_NE(0u, SSL_control(h.cl, kSetMaxVersion, c.client_max, nullptr));
        }
        if (c.server_max != 0) {
            ASSERT_NE(0u, SSL_control(h.sv, kSetMaxVersion, c.server_max, nullptr));
        }
        ASSERT_EQ(1, SSL_set_expected_host(h.cl, "tls12.example"));
        up_ = Link{h.cb, h.sb, c.to_server};
        down_ = Link{h.sb, h.cb, c.to_client};
    }

    // Runs both handshakes, moving datagrams and, when both wait, the
    // clock past the next timeout.  True when both complete.
    bool handshake(Held &h, std::string *errors) {
        int rc = -1, rs = -1;
        for (int turn = 0; turn < 200 && (rc != 1 || rs != 1); ++turn) {
            const size_t before = up_.sizes.size() + down_.sizes.size();
            if (rc != 1) {
                rc = SSL_do_handshake(h.cl);
                *errors += tls_peers::take_errors();
            }
            if (!up_.carry()) {
                return false;
            }
            if (rs != 1) {
                rs = SSL_do_handshake(h.sv);
                *errors += tls_peers::take_errors();
            }
            if (!down_.carry()) {
                return false;
            }
            if (up_.sizes.size() + down_.sizes.size() == before) {
                // Nothing moved: let the retransmission timers run out.
                clock_.advance(2'000'000'000ULL);
                for (SSL *s : {h.cl, h.sv}) {
                    SSL_control(s, kHandleTimeout, 0, nullptr);
                    *errors += tls_peers::take_errors();
                }
                ++timeouts_;
            }
        }
        return rc == 1 && rs == 1;
    }

    // A message each way after the handshake.
    void exchange(Held &h) {
        const std::string req = "ping over DTLS";
        const std::string ans = "pong over DTLS";
        ASSERT_EQ(int(req.size()), SSL_write(h.cl, req.data(), int(req.size()))) << tls_peers::take_errors();
        ASSERT_TRUE(up_.carry());
        char buf[256];
        int got = SSL_read(h.sv, buf, sizeof buf);
        ASSERT_EQ(int(req.size()), got) << tls_peers::take_errors();
        EXPECT_EQ(req, std::string(buf, size_t(got)));
        ASSERT_EQ(int(ans.size()), SSL_write(h.sv, ans.data(), int(ans.size())));
        ASSERT_TRUE(down_.carry());
        got = SSL_read(h.cl, buf, sizeof buf);
        ASSERT_EQ(int(ans.size()), got) << tls_peers::take_errors();
        EXPECT_EQ(ans, std::string(buf, size_t(got)));
    }

    void run(const Case &c, const std::function<void(Held &)> &after = {}) {
        SCOPED_TRACE(c.what);
        Held h;
        timeouts_ = 0;
        set_up(h, c);
        if (HasFatalFailure()) {
            return;
        }
        std::string errors;
        ASSERT_TRUE(handshake(h, &errors)) << SSL_state_text(h.cl) << " / " << SSL_state_text(h.sv) << "\n" << errors;
        EXPECT_EQ(c.version, SSL_get_protocol_version(h.cl));
        EXPECT_EQ(c.version, SSL_get_protocol_version(h.sv));
        EXPECT_EQ(0, SSL_get_verify_outcome(h.cl));
        if (c.cookie) {
            // The server took up the cookie it had sent.
            EXPECT_EQ(1u, conn(h.sv)->extension_state.cookie_ok);
        }
        if (c.mtu != 0) {
            for (size_t n : up_.sizes) {
                EXPECT_LE(n, size_t(c.mtu));
            }
            for (size_t n : down_.sizes) {
                EXPECT_LE(n, size_t(c.mtu));
            }
        }
        exchange(h);
        if (after) {
            after(h);
        }
        ERR_clear_all();
    }

    Link up_, down_;
    int timeouts_ = 0;
};

TEST_F(DtlsPair, Dtls12HandshakesWithDataBothWays) {
    const Case cases[] = {
        {.what = "ECDHE-RSA AES-GCM", .suites = "ECDHE-RSA-AES128-GCM-SHA256"},
        {.what = "ECDHE-ECDSA ChaCha20-Poly1305",
         .suites = "ECDHE-ECDSA-CHACHA20-POLY1305",
         .server_cert = "server_p256"},
        {.what = "ECDHE-RSA AES-CBC", .suites = "ECDHE-RSA-AES128-SHA256"},
        {.what = "cookie exchange", .cookie = true},
        {.what = "cookie exchange with a client that offers DTLS 1.3 too",
         .cookie = true,
         .client_max = DTLS1_3_VERSION},
        {.what = "client certificate", .client_cert = true},
    };
    for (const Case &c : cases) {
        run(c);
    }
}

// A server that could do DTLS 1.3 marks its DTLS 1.2 ServerHello with the
// downgrade sentinel, also when the ClientHello answered a HelloVerifyRequest.
TEST_F(DtlsPair, Dtls12ServerHelloOfA13CapableServerCarriesTheSentinel) {
    const unsigned char sentinel[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
    for (bool cookie : {false, true}) {
        run({.what = cookie ? "cookie exchange" : "no cookie", .cookie = cookie, .server_max = DTLS1_3_VERSION},
            [&](Held &h) { EXPECT_EQ(0, std::memcmp(conn(h.cl)->tls_state.server_random + 24, sentinel, 8)); });
    }
}

TEST_F(DtlsPair, SmallMtuCutsTheCertificateFlight) {
    Case c{.what = "MTU 300", .mtu = 300};
    run(c);
    // The server's first flight needed more datagrams than messages.
    EXPECT_GT(down_.sizes.size(), 4u);
}

// A maximum fragment length asked for by the client bounds the server's
// handshake records too: its certificate flight is cut to 512-byte
// fragments, not to the path MTU.
TEST_F(DtlsPair, AgreedMaxFragmentLengthCutsTheHandshakeFlight) {
    // Under DTLS 1.3 a full fragment's plaintext carries its content type
    // too: the limit applies to what is left once it is taken off.
    for (const int version : {DTLS1_2_VERSION, DTLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        Held h;
        const Case c{.what = "max_fragment_length 512", .version = version, .mtu = 1400};
        set_up(h, c);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(1, SSL_set_tlsext_max_fragment_length(h.cl, 1));
        std::string errors;
        ASSERT_TRUE(handshake(h, &errors)) << SSL_state_text(h.cl) << " / " << SSL_state_text(h.sv) << "\n" << errors;
        EXPECT_EQ(1, conn(h.sv)->session->tlsext_max_fragment_len_mode);
        exchange(h);
        ERR_clear_all();
    }
}

TEST_F(DtlsPair, LostReorderedAndRepeatedDatagramsStillComplete) {
    const Case cases[] = {
        {.what = "the first ClientHello lost", .to_server = {.drop = {0}}},
        {.what = "the server's flight reordered and repeated",
         .mtu = 400,
         .to_client = {.duplicate = {1, 3}, .hold = {0, 2}}},
        {.what = "the client's Finished flight lost", .to_server = {.drop = {1, 2}}},
        {.what = "the server's last flight lost", .to_client = {.drop = {5, 6, 7, 8, 9}}},
    };
    for (const Case &c : cases) {
        run(c);
        if (!c.to_server.drop.empty() || !c.to_client.drop.empty()) {
            EXPECT_GT(timeouts_, 0) << c.what << ": a loss is repaired by the retransmission timer";
        }
    }
}

TEST_F(DtlsPair, Dtls13HandshakesUnderLoss) {
    const Case cases[] = {
        {.what = "DTLS 1.3", .version = DTLS1_3_VERSION},
        {.what = "DTLS 1.3, small MTU", .version = DTLS1_3_VERSION, .mtu = 350},
        {.what = "DTLS 1.3, the client's Finished lost", .version = DTLS1_3_VERSION, .to_server = {.drop = {1}}},
        // A stateless HelloRetryRequest with the cookie: the second
        // ClientHello and the ServerHello carry message sequence 1.
        {.what = "DTLS 1.3, cookie exchange", .version = DTLS1_3_VERSION, .cookie = true},
    };
    for (const Case &c : cases) {
        // Both sides noted the change to handshake keys for the record
        // front end: the client after the ServerHello, the server after
        // its own.
        run(c, [](Held &h) {
            EXPECT_EQ(1, conn(h.cl)->dtls13_hs_keys_installed);
            EXPECT_EQ(1, conn(h.sv)->dtls13_hs_keys_installed);
        });
    }
}

// The bytes a read left of a record are readable without I/O, as over TLS.
TEST_F(DtlsPair, PendingBytesCountWhatAReadLeftOfARecord) {
    for (const int version : {DTLS1_2_VERSION, DTLS1_3_VERSION}) {
        run({.what = version == DTLS1_2_VERSION ? "DTLS 1.2" : "DTLS 1.3", .version = version}, [this](Held &h) {
            EXPECT_EQ(0, SSL_pending_bytes(h.cl));
            const std::string data = "0123456789";
            ASSERT_EQ(int(data.size()), SSL_write(h.sv, data.data(), int(data.size())));
            ASSERT_TRUE(down_.carry());
            char buf[4];
            ASSERT_EQ(3, SSL_read(h.cl, buf, 3));
            EXPECT_EQ(7, SSL_pending_bytes(h.cl));
            ASSERT_EQ(3, SSL_read(h.cl, buf, 3));
            EXPECT_EQ(4, SSL_pending_bytes(h.cl));
        });
    }
}

// A DTLS 1.3 pair reused after SSL_clear: the new handshake starts again
// from epoch 0, although the records last read were of a later epoch.
TEST_F(DtlsPair, Dtls13PairHandshakesAgainAfterAClear) {
    run({.what = "DTLS 1.3", .version = DTLS1_3_VERSION}, [this](Held &h) {
        EXPECT_NE(0u, conn(h.cl)->last_hs_epoch) << "the client read records of a later epoch";
        for (SSL *s : {h.cl, h.sv}) {
            ASSERT_EQ(1, SSL_clear(s));
            // What the old connection still had on its way is dropped.
            unsigned char buf[65536];
            while (BIO_read(SSL_get_read_bio(s), buf, sizeof buf) > 0) {
            }
        }
        std::string errors;
        ASSERT_TRUE(handshake(h, &errors)) << SSL_state_text(h.cl) << " / " << SSL_state_text(h.sv) << "\n" << errors;
        EXPECT_EQ(DTLS1_3_VERSION, SSL_get_protocol_version(h.cl));
        exchange(h);
    });
}

// A DTLS 1.2 client renegotiates with a server that allows it; data flows
// after the new handshake.
TEST_F(DtlsPair, Dtls12ClientRenegotiates) {
    run({.what = "DTLS 1.2 renegotiation"}, [this](Held &h) {
        SSL_add_option_bits(h.sv, 0x100);  // client renegotiation allowed
        ASSERT_EQ(1, SSL_start_renegotiation(h.cl)) << tls_peers::take_errors();
        int rc = -1;
        std::string errors;
        for (int turn = 0; turn < 40 && rc != 1; ++turn) {
            rc = SSL_do_handshake(h.cl);
            errors += tls_peers::take_errors();
            ASSERT_TRUE(up_.carry());
            char buf[64];
            size_t n = 0;
            (void)SSL_read_sized(h.sv, buf, sizeof buf, &n);
            errors += tls_peers::take_errors();
            ASSERT_TRUE(down_.carry());
        }
        ASSERT_EQ(1, rc) << errors;
        EXPECT_EQ(1u, SSL_control(h.cl, 12, 0, nullptr)) << "one renegotiation in all";
        EXPECT_EQ(1, h.sctx->stat_accept_renegotiate) << "the server went through the new handshake";
        exchange(h);
    });
}

// RFC 9147 section 8: our KeyUpdate changes the write keys only once the
// peer acknowledged it; data keeps flowing meanwhile and after.
TEST_F(DtlsPair, Dtls13KeyUpdateWaitsForItsAck) {
    Case c{.what = "DTLS 1.3 key update", .version = DTLS1_3_VERSION};
    run(c, [this](Held &h) {
        ASSERT_EQ(1, SSL_key_update(h.cl, 0));
        // The write sends the KeyUpdate and waits for its acknowledgement
        // before the data goes out.
        const std::string one = "under the new keys";
        EXPECT_EQ(-1, SSL_write(h.cl, one.data(), int(one.size())));
        tls_peers::take_errors();
        EXPECT_EQ(1, dtls13_own_keyupdate_waiting(conn(h.cl))) << "the KeyUpdate waits for its ACK";
        ASSERT_TRUE(up_.carry());
        char buf[256];
        EXPECT_GT(0, SSL_read(h.sv, buf, sizeof buf)) << "a KeyUpdate is no data";
        tls_peers::take_errors();
        const size_t before_ack = down_.sizes.size();
        ASSERT_TRUE(down_.carry());  // the server's ACK
        EXPECT_EQ(before_ack + 1, down_.sizes.size()) << "the server acknowledged the KeyUpdate";
        int wrote = -1;
        for (int turn = 0; turn < 5 && wrote < 0; ++turn) {
            wrote = SSL_write(h.cl, one.data(), int(one.size()));
        }
        ASSERT_EQ(int(one.size()), wrote)
            << tls_peers::take_errors() << SSL_state_text(h.cl) << " / " << SSL_state_text(h.sv) << " up "
            << up_.sizes.size() << " down " << down_.sizes.size();
        EXPECT_EQ(0, dtls13_own_keyupdate_waiting(conn(h.cl))) << "acknowledged: the new keys are in use";
        ASSERT_TRUE(up_.carry());
        const int got = SSL_read(h.sv, buf, sizeof buf);
        ASSERT_EQ(int(one.size()), got) << tls_peers::take_errors();
        EXPECT_EQ(one, std::string(buf, size_t(got)));
    });
}

// The peer's KeyUpdate answers nothing of ours: a KeyUpdate of our own
// still waiting for its ACK keeps its retransmission timer, so when it was
// lost it goes out again and is acknowledged.
TEST_F(DtlsPair, Dtls13OwnKeyUpdateKeepsItsTimerAcrossThePeersKeyUpdate) {
    Case c{.what = "DTLS 1.3 key updates crossing", .version = DTLS1_3_VERSION};
    run(c, [this](Held &h) {
        const std::string one = "x";
        char buf[16];
        ASSERT_EQ(1, SSL_key_update(h.sv, 0));
        EXPECT_EQ(-1, SSL_write(h.sv, one.data(), int(one.size())));
        tls_peers::take_errors();
        ASSERT_EQ(1, dtls13_own_keyupdate_waiting(conn(h.sv)));
        down_.plan.drop.push_back(down_.count);  // the server's KeyUpdate is lost
        ASSERT_TRUE(down_.carry());
        ASSERT_EQ(1, SSL_key_update(h.cl, 0));
        EXPECT_EQ(-1, SSL_write(h.cl, one.data(), int(one.size())));
        tls_peers::take_errors();
        ASSERT_TRUE(up_.carry());
        EXPECT_GT(0, SSL_read(h.sv, buf, sizeof buf)) << "a KeyUpdate is no data";
        tls_peers::take_errors();
        EXPECT_EQ(1, dtls13_own_keyupdate_waiting(conn(h.sv)));
        ASSERT_TRUE(down_.carry());  // the server's ACK of the client's KeyUpdate
        const size_t before = down_.sizes.size();
        clock_.advance(2'000'000'000ULL);
        SSL_control(h.sv, kHandleTimeout, 0, nullptr);
        tls_peers::take_errors();
        ASSERT_TRUE(down_.carry());
        EXPECT_GT(down_.sizes.size(), before) << "the lost KeyUpdate is sent again";
        EXPECT_GT(0, SSL_read(h.cl, buf, sizeof buf));
        tls_peers::take_errors();
        ASSERT_TRUE(up_.carry());  // the client's ACKs
        EXPECT_GT(0, SSL_read(h.sv, buf, sizeof buf));
        tls_peers::take_errors();
        EXPECT_EQ(0, dtls13_own_keyupdate_waiting(conn(h.sv))) << "acknowledged at last";
    });
}

// A KeyUpdate asked for but not yet sent does not hold up the close: the
// shutdown drops it and sends close_notify, which the peer reads.
TEST_F(DtlsPair, Dtls13ShutdownDropsAnUnsentKeyUpdate) {
    Case c{.what = "DTLS 1.3 close with a KeyUpdate pending", .version = DTLS1_3_VERSION};
    run(c, [this](Held &h) {
        ASSERT_EQ(1, SSL_key_update(h.cl, 0));
        EXPECT_EQ(0, SSL_shutdown(h.cl)) << tls_peers::take_errors();
        EXPECT_EQ(-1, SSL_get_pending_key_update(h.cl));
        ASSERT_TRUE(up_.carry());
        char buf[16];
        EXPECT_EQ(0, SSL_read(h.sv, buf, sizeof buf));
        EXPECT_EQ(6, SSL_classify_result(h.sv, 0)) << "closed by the peer";
    });
}

// An established pair left idle keeps the handshake message buffer and the
// server's last flight for late retransmissions, and little the handshake
// used besides: a memory BIO of bytes an earlier read instance left behind
// holds none unread and goes at the next read, which finds it empty; no
// buffering BIO held by the old epoch's
// write layer (two 4 KiB buffers), no third more on the message buffer, no
// fragment held by the reader.
// The old epoch's write layer holds no write buffer between resends (the
// release mode is off here, so nothing else would free it). A late resend
// of the last flight still reaches the client.
TEST_F(DtlsPair, Dtls12IdlePairKeepsOnlyWhatLateRetransmissionsNeed) {
    const Case c{
        .what = "idle after the handshake", .suites = "ECDHE-ECDSA-AES128-GCM-SHA256", .server_cert = "server_p256"};
    Held h;
    set_up(h, c);
    ASSERT_FALSE(HasFatalFailure());
    std::string errors;
    ASSERT_TRUE(handshake(h, &errors)) << errors;
    for (SSL *s : {h.cl, h.sv}) {
        SSL_CONNECTION *sc = conn(s);
        ASSERT_NE(nullptr, sc->record_front.read_layer);
        BIO *prev = sc->record_front.read_layer->prev;
        EXPECT_EQ(size_t{0}, prev != nullptr ? BIO_pending_bytes(prev) : 0) << (s == h.cl ? "client" : "server");
        ASSERT_NE(nullptr, sc->message_buffer);
        EXPECT_EQ(size_t{16384}, sc->message_buffer->capacity);
        ASSERT_NE(nullptr, sc->dtls_state);
        EXPECT_EQ(nullptr, sc->dtls_state->held_fragment) << "a fragment still held after the handshake";
    }
    // The server keeps the epoch-0 write layer for its ChangeCipherSpec.
    SSL_CONNECTION *sv = conn(h.sv);
    ASSERT_NE(nullptr, sv->dtls_state);
    const auto old_layers = [&] {
        std::vector<const KVRL_RECORD_LAYER *> layers;
        DTLS_PQUEUE_ITER it = pqueue_head(&sv->dtls_state->retransmit_queue);
        while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
            const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
            if (m->wrl != nullptr && m->wrl != sv->record_front.write_layer &&
                std::find(layers.begin(), layers.end(), m->wrl) == layers.end()) {
                layers.push_back(m->wrl);
            }
        }
        return layers;
    };
    ASSERT_EQ(size_t{1}, old_layers().size());
    const KVRL_RECORD_LAYER *old = old_layers().front();
    EXPECT_EQ(sv->wbio, old->bio) << "the old epoch's layer writes to the chain as it is now";
    EXPECT_EQ(size_t{0}, old->write_pipeline_count) << "the old epoch's layer keeps a write buffer";
    // The current layers keep theirs: the release mode is off.
    EXPECT_NE(size_t{0}, sv->record_front.write_layer->write_pipeline_count);
    const size_t before = down_.sizes.size();
    ASSERT_EQ(1, dtls1_resend_flight(sv));
    ASSERT_TRUE(down_.carry());
    EXPECT_GT(down_.sizes.size(), before) << "the last flight went out again";
    ASSERT_EQ(size_t{1}, old_layers().size());
    EXPECT_EQ(size_t{0}, old_layers().front()->write_pipeline_count) << "the resend's write buffer stayed";
    exchange(h);
    for (SSL *s : {h.cl, h.sv}) {
        EXPECT_EQ(nullptr, conn(s)->record_front.read_layer->prev) << (s == h.cl ? "client" : "server");
    }
    ERR_clear_all();
}

// A resend through the server's kept epoch-0 write layer (its
// ChangeCipherSpec) uses up record numbers of epoch 0: the connection's
// saved epoch-0 sequence follows, so that a later epoch-0 layer does not
// send under numbers the client has already seen.
TEST_F(DtlsPair, Dtls12ResendThroughTheOldEpochCarriesItsSequenceOn) {
    const Case c{.what = "resend in epoch 0", .suites = "ECDHE-ECDSA-AES128-GCM-SHA256", .server_cert = "server_p256"};
    Held h;
    set_up(h, c);
    ASSERT_FALSE(HasFatalFailure());
    std::string errors;
    ASSERT_TRUE(handshake(h, &errors)) << errors;
    SSL_CONNECTION *sv = conn(h.sv);
    KVRL_RECORD_LAYER *old = nullptr;
    DTLS_PQUEUE_ITER it = pqueue_head(&sv->dtls_state->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->wrl != nullptr && m->wrl != sv->record_front.write_layer) {
            old = m->wrl;
        }
    }
    ASSERT_NE(nullptr, old);
    uint64_t epoch = 1;
    ASSERT_EQ(1, kvrl_dtls_record_method.get_epoch(old, &epoch));
    ASSERT_EQ(0u, epoch);
    uint64_t before = 0;
    ASSERT_EQ(1, kvrl_dtls_record_method.get_sequence(old, &before));
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(1, dtls1_resend_flight(sv));
        ASSERT_TRUE(down_.carry());
        uint64_t next = 0;
        ASSERT_EQ(1, kvrl_dtls_record_method.get_sequence(old, &next));
        EXPECT_GT(next, before) << "round " << round;
        EXPECT_EQ(next, sv->saved_write_sequence) << "round " << round;
        before = next;
    }
    exchange(h);
    ERR_clear_all();
}

// DTLS 1.3 early data on a ticket (RFC 9147 has no EndOfEarlyData: the
// client's epoch-2 records end it).  Our client puts its first early
// record behind the ClientHello's last fragment, in one datagram; the
// server's early keys come only once that hello is read, and its
// handshake keys (with the early epoch kept behind them) before its next
// read: the early record must still reach it.  With the client's first
// Finished lost, the server goes on reading early data until the Finished
// comes again; the client's 1-RTT data then follows the handshake.
TEST_F(DtlsPair, Dtls13EarlyDataBehindTheClientHelloIsRead) {
    const Case c{.what = "DTLS 1.3 early data", .version = DTLS1_3_VERSION};
    for (const bool finished_lost : {false, true}) {
        SCOPED_TRACE(finished_lost ? "the client's Finished lost once" : "in order");
        Held h;
        set_up(h, c);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(1, SSL_set_early_data_limit(h.sv, 16384));
        std::string errors;
        ASSERT_TRUE(handshake(h, &errors)) << errors;
        exchange(h);
        ASSERT_FALSE(HasFatalFailure());
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_release)> ticket(SSL_acquire_session(h.cl),
                                                                            SSL_SESSION_release);
        ASSERT_NE(nullptr, ticket);
        ASSERT_EQ(16384u, SSL_SESSION_read_max_early_data(ticket.get()));

        Held g;  // a second pair on the same contexts resumes
        g.sctx = h.sctx;
        g.cctx = h.cctx;
        ASSERT_EQ(1, SSL_CTX_add_ref(g.sctx));
        ASSERT_EQ(1, SSL_CTX_add_ref(g.cctx));
        make_connections(g, c);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(1, SSL_set_early_data_limit(g.sv, 16384));
        ASSERT_EQ(1, SSL_install_session(g.cl, ticket.get()));
        const std::string early = "early one";
        size_t written = 0;
        ASSERT_EQ(1, SSL_write_early_data(g.cl, early.data(), early.size(), &written)) << tls_peers::take_errors();
        const size_t hello_datagrams = up_.sizes.size();
        ASSERT_TRUE(up_.carry());
        ASSERT_GT(up_.sizes.size(), hello_datagrams) << "the hello and the early record went out";
        if (finished_lost) {
            up_.plan.drop = {up_.count};  // the client's next datagram: its Finished
        }
        const std::string one_rtt = "one-rtt";
        std::string read_early;
        int rc = -1, rs = -1, re = SSL_READ_EARLY_DATA_ERROR;
        bool sent = !finished_lost;
        for (int turn = 0; turn < 40 && (rc != 1 || rs != 1); ++turn) {
            const size_t before = up_.sizes.size() + down_.sizes.size();
            if (rc != 1) {
                rc = SSL_do_handshake(g.cl);
                errors += tls_peers::take_errors();
            }
            if (rc == 1 && !sent) {
                ASSERT_EQ(int(one_rtt.size()), SSL_write(g.cl, one_rtt.data(), int(one_rtt.size())));
                sent = true;
            }
            ASSERT_TRUE(up_.carry());
            if (re != SSL_READ_EARLY_DATA_FINISH) {
                char buf[64];
                size_t n = 0;
                re = SSL_read_early_data(g.sv, buf, sizeof buf, &n);
                if (re == SSL_READ_EARLY_DATA_SUCCESS) {
                    read_early.append(buf, n);
                }
            } else {
                rs = SSL_do_handshake(g.sv);
            }
            errors += tls_peers::take_errors();
            ASSERT_TRUE(down_.carry());
            if (up_.sizes.size() + down_.sizes.size() == before) {
                clock_.advance(2'000'000'000ULL);
                for (SSL *s : {g.cl, g.sv}) {
                    SSL_control(s, kHandleTimeout, 0, nullptr);
                }
                errors += tls_peers::take_errors();
            }
        }
        ASSERT_TRUE(sent);
        ASSERT_EQ(1, rc) << errors;
        ASSERT_EQ(1, rs) << errors;
        EXPECT_EQ(1, SSL_session_was_reused(g.sv));
        EXPECT_EQ(early, read_early) << errors;
        EXPECT_EQ(std::string::npos, errors.find("app data in handshake")) << errors;
        if (finished_lost) {
            char buf[64];
            const int got = SSL_read(g.sv, buf, sizeof buf);
            ASSERT_EQ(int(one_rtt.size()), got) << tls_peers::take_errors();
            EXPECT_EQ(one_rtt, std::string(buf, size_t(got)));
        }
        exchange(g);
    }
}

// The record numbers of the epoch-0 records (plaintext headers) in the
// datagrams one side sent, in sending order, with each record's type.
struct EpochZeroRecord {
    uint8_t type;
    uint64_t seq;
};
std::vector<EpochZeroRecord> epoch_zero_records(const std::vector<std::vector<unsigned char>> &datagrams) {
    std::vector<EpochZeroRecord> out;
    for (const auto &d : datagrams) {
        // Unified headers (DTLS 1.3's protected records) start with 001.
        for (size_t at = 0; at + 13 <= d.size() && (d[at] & 0xE0) != 0x20;) {
            const unsigned epoch = unsigned(d[at + 3]) << 8 | d[at + 4];
            uint64_t seq = 0;
            for (size_t k = 5; k < 11; ++k) {
                seq = seq << 8 | d[at + k];
            }
            if (epoch == 0) {
                out.push_back({d[at] == 22 && at + 13 < d.size() ? d[at + 13] : uint8_t(0), seq});
            }
            at += 13 + (size_t(d[at + 11]) << 8 | d[at + 12]);
        }
    }
    return out;
}

// Every record of epoch 0 a side sends takes the next record number,
// through a HelloVerifyRequest or HelloRetryRequest round, a ClientHello
// sent again and the version choice: a number seen twice at one epoch
// falls to the peer's replay window.  A HelloVerifyRequest takes the
// number of the ClientHello it answers (RFC 6347 section 4.2.1).
TEST_F(DtlsPair, EpochZeroRecordNumbersNeverRepeat) {
    struct Row {
        Case c;
        bool group_retry;  // the server asks for another key share
    };
    const Row rows[] = {
        {{.what = "DTLS 1.2, HelloVerifyRequest", .cookie = true}, false},
        {{.what = "DTLS 1.2, the first ClientHello lost", .to_server = {.drop = {0}}}, false},
        {{.what = "DTLS 1.3, stateless HelloRetryRequest", .version = DTLS1_3_VERSION, .cookie = true}, false},
        {{.what = "DTLS 1.3, HelloRetryRequest for a group", .version = DTLS1_3_VERSION}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.c.what);
        Held h;
        set_up(h, row.c);
        ASSERT_FALSE(HasFatalFailure());
        if (row.group_retry) {
            ASSERT_EQ(1u, SSL_control(h.cl, 92, 0, const_cast<char *>("X25519:P-256")));
            ASSERT_EQ(1u, SSL_control(h.sv, 92, 0, const_cast<char *>("P-256")));
        }
        std::string errors;
        ASSERT_TRUE(handshake(h, &errors)) << errors;
        const auto client = epoch_zero_records(up_.sent);
        const auto server = epoch_zero_records(down_.sent);
        for (const auto *side : {&client, &server}) {
            ASSERT_FALSE(side->empty());
            for (size_t k = 1; k < side->size(); ++k) {
                EXPECT_LT((*side)[k - 1].seq, (*side)[k].seq) << (side == &client ? "client" : "server") << " #" << k;
            }
        }
        size_t hellos = 0;
        for (const EpochZeroRecord &r : client) {
            hellos += r.type == 1 ? 1 : 0;
        }
        EXPECT_GE(hellos, 2u) << "a second ClientHello";
        if (row.c.cookie && row.c.version == DTLS1_2_VERSION) {
            ASSERT_EQ(3, server[0].type) << "the HelloVerifyRequest comes first";
            EXPECT_EQ(client[0].seq, server[0].seq);
        }
        if (row.group_retry || row.c.version == DTLS1_3_VERSION) {
            EXPECT_EQ(2, server[0].type) << "the HelloRetryRequest comes first";
        }
    }
}

// A DTLS 1.3 server's ServerHello goes out at epoch 0, and its record is
// noted on the kept message like those of the rest of the flight: with
// everything else acknowledged the ServerHello still waits, is the one
// message a resend carries and stays through a purge that keeps what is
// unacknowledged; an ACK naming its epoch-0 record releases it.
TEST_F(DtlsPair, Dtls13ServerHelloRecordWaitsForItsAcknowledgement) {
    Held h;
    set_up(h, {.what = "DTLS 1.3", .version = DTLS1_3_VERSION});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(-1, SSL_do_handshake(h.cl));
    ASSERT_TRUE(up_.carry());
    ASSERT_EQ(-1, SSL_do_handshake(h.sv));
    SSL_CONNECTION *s = conn(h.sv);
    DTLS_CONN_STATE *d = s->dtls_state;
    ASSERT_NE(nullptr, d);
    const DTLS_SENT_MESSAGE *hello = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> others;
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->msg_type == MT_SERVER_HELLO) {
            hello = m;
            continue;
        }
        for (const DTLS_RECNUM_ENTRY *r = m->records; r != nullptr; r = r->next) {
            EXPECT_EQ(2u, r->epoch);
            others.push_back({r->epoch, r->seq});
        }
    }
    ASSERT_NE(nullptr, hello);
    ASSERT_FALSE(others.empty());
    // Its fragments, in order, each in a record of epoch 0.
    std::vector<uint64_t> hello_seqs;
    uint32_t covered = 0;
    for (const DTLS_RECNUM_ENTRY *r = hello->records; r != nullptr; r = r->next) {
        EXPECT_EQ(0u, r->epoch);
        EXPECT_EQ(covered, r->frag_off);
        covered += r->frag_len;
        hello_seqs.push_back(r->seq);
    }
    ASSERT_FALSE(hello_seqs.empty());
    EXPECT_EQ(hello_seqs.size(), hello->record_count);
    EXPECT_EQ(hello->msg_len, covered);
    for (const auto &[epoch, seq] : others) {
        EXPECT_TRUE(kvrl::dtls::apply_ack(d, epoch, seq));
    }
    EXPECT_EQ(1, dtls1_has_unacked_messages(s));
    unsigned char buf[4096];
    while (BIO_read(h.sb, buf, sizeof buf) > 0) {
    }
    ASSERT_EQ(1, dtls1_resend_flight(s));
    size_t resent = 0;
    for (int n = BIO_read(h.sb, buf, sizeof buf); n > 0; n = BIO_read(h.sb, buf, sizeof buf)) {
        ASSERT_GT(n, 14);
        EXPECT_EQ(22, buf[0]);
        EXPECT_EQ(0, buf[3] | buf[4]) << "epoch 0";
        EXPECT_EQ(MT_SERVER_HELLO, buf[13]) << "only the ServerHello";
        ++resent;
    }
    EXPECT_GT(resent, 0u);
    dtls1_purge_sent_messages(s, 1);
    ASSERT_EQ(1u, pqueue_count(&d->retransmit_queue));
    EXPECT_EQ(hello, kvrl::dtls::sent_of(pqueue_first(&d->retransmit_queue)));
    for (uint64_t seq : hello_seqs) {
        EXPECT_TRUE(kvrl::dtls::apply_ack(d, 0, seq));
    }
    EXPECT_EQ(0u, hello->unacknowledged);
    EXPECT_EQ(0, dtls1_has_unacked_messages(s));
    ASSERT_EQ(1, dtls1_resend_flight(s));
    EXPECT_LE(BIO_read(h.sb, buf, sizeof buf), 0) << "nothing resent";
    ERR_clear_all();
}
}  // namespace
