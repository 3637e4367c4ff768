// Our DTLS clients through one DTLS listener on a loopback UDP socket: the
// listener reads the socket through its demultiplexer, answers each new
// peer's first ClientHello with a HelloVerifyRequest carrying its own
// cookie, hands the connection out once the cookie came back, and the
// accepted connection finishes its handshake, exchanges data both ways and
// closes.
#include "test/ssl/interop/dtls_listener_fixture.h"

namespace {

using namespace dtls_listener_test;

// Our clients, each on its own UDP socket, through one listener: every one
// goes through the cookie exchange, is accepted by its own connection, and
// its data comes back to it and to no other.
TEST_F(DtlsListenerPeers, SeveralOfOurClientsThroughOneListener) {
    ASSERT_NO_FATAL_FAILURE(listen(vec("server_rsa.pem"), vec("server_rsa.key")));
    SSL_CTX *cctx = SSL_CTX_create(DTLS_client_role_method());
    ASSERT_NE(nullptr, cctx);
    ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, vec("root.pem").c_str()));
    SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
    constexpr int kClients = 3;
    SSL *cl[kClients] = {};
    for (SSL *&c : cl) {
        c = SSL_new(cctx);
        ASSERT_NE(nullptr, c);
        SSL_set_client_role(c);
        ASSERT_NE(0u, SSL_control(c, kSetMaxVersion, DTLS1_2_VERSION, nullptr));
        ASSERT_NE(0u, SSL_control(c, kSetMinVersion, DTLS1_2_VERSION, nullptr));
        ASSERT_EQ(1, SSL_set_expected_host(c, "tls12.example"));
        const int fd = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        BIO *b = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        ASSERT_NE(nullptr, b);
        ASSERT_GT(BIO_ctrl(b, BIO_DGRAM_C_SET_PEER, 0, addr_), 0);
        (void)BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr);
        SSL_set_bio_pair(c, b, b);
    }
    // The first ClientHellos only earn HelloVerifyRequests: nothing is
    // accepted until the cookies come back.
    for (SSL *c : cl) {
        EXPECT_EQ(-1, SSL_do_handshake(c));
    }
    for (int r = 0; r < 50 && hvr_sent < kClients; ++r) {
        serve_round();
        usleep(10000);
    }
    EXPECT_EQ(kClients, hvr_sent) << errors_;
    EXPECT_TRUE(accepted_.empty());
    bool client_done[kClients] = {};
    for (int r = 0; r < 300; ++r) {
        bool all = accepted_.size() == kClients;
        for (int i = 0; i < kClients; ++i) {
            if (!client_done[i]) {
                client_done[i] = SSL_do_handshake(cl[i]) == 1;
                errors_ += tls_peers::take_errors();
                if (r % 20 == 19) {
                    SSL_control(cl[i], kHandleTimeout, 0, nullptr);
                }
            }
            all = all && client_done[i];
        }
        serve_round();
        for (size_t i = 0; i < done_.size(); ++i) {
            all = all && done_[i];
        }
        if (all) {
            break;
        }
        usleep(5000);
    }
    ASSERT_EQ(size_t(kClients), accepted_.size()) << errors_;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(client_done[i]) << i << ": " << SSL_state_text(cl[i]) << "\n" << errors_;
        EXPECT_TRUE(done_[i]) << i << ": " << SSL_state_text(accepted_[i]) << "\n" << errors_;
        // Each accepted connection proved its peer by the listener's cookie.
        EXPECT_EQ(1u, conn(accepted_[i])->dtls_state->cookie_verified);
    }
    EXPECT_EQ(kClients, hvr_sent);
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    // Data both ways: each client's line reaches the connection of its own
    // address, and the answer goes back to that client alone.
    for (int i = 0; i < kClients; ++i) {
        const std::string line = "client " + std::to_string(i);
        ASSERT_EQ(int(line.size()), SSL_write(cl[i], line.data(), int(line.size())));
    }
    std::vector<std::string> got(kClients);
    for (int i = 0; i < kClients; ++i) {
        got[i] = read_from(accepted_[i], 200);
    }
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(0u, got[i].rfind("client ", 0)) << i << ": " << errors_;
        const std::string answer = "answer to " + got[i];
        ASSERT_EQ(int(answer.size()), SSL_write(accepted_[i], answer.data(), int(answer.size())));
    }
    for (int i = 0; i < kClients; ++i) {
        char buf[256];
        int n = -1;
        for (int r = 0; r < 200 && n <= 0; ++r) {
            n = SSL_read(cl[i], buf, sizeof buf);
            if (n <= 0) {
                usleep(5000);
            }
        }
        ASSERT_GT(n, 0) << i << tls_peers::take_errors();
        EXPECT_EQ("answer to client " + std::to_string(i), std::string(buf, size_t(n)));
    }
    // Close: the client's close_notify reaches its connection, which
    // answers it; the connection then leaves the accepted table.
    ASSERT_EQ(0, SSL_shutdown(cl[0]));
    int closed = 0;
    for (int r = 0; r < 200 && closed != 1; ++r) {
        char buf[16];
        if (SSL_read(accepted_[0], buf, sizeof buf) <= 0 && SSL_classify_result(accepted_[0], -1) == 6) {
            closed = SSL_shutdown(accepted_[0]);
        }
        usleep(5000);
    }
    EXPECT_EQ(1, closed) << tls_peers::take_errors();
    int both = 0;
    for (int r = 0; r < 200 && both != 1; ++r) {
        both = SSL_shutdown(cl[0]);
        if (both != 1) {
            usleep(5000);
        }
    }
    EXPECT_EQ(1, both);
    BIO_ADDR *peer0 = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(accepted_[0], peer0));
    EXPECT_EQ(accepted_[0], dtls_listener_find_accepted(dtls_listener_from_object(l_), peer0));
    SSL_release(accepted_[0]);
    accepted_.erase(accepted_.begin());
    EXPECT_EQ(nullptr, dtls_listener_find_accepted(dtls_listener_from_object(l_), peer0));
    BIO_ADDR_free(peer0);
    for (SSL *c : cl) {
        SSL_release(c);
    }
    SSL_CTX_release(cctx);
}

}  // namespace
