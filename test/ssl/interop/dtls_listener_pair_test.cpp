// Our DTLS clients through one DTLS listener on a loopback UDP socket: the
// listener reads the socket through its demultiplexer, answers each new
// peer's first ClientHello with a HelloVerifyRequest carrying its own
// cookie, hands the connection out once the cookie came back, and the
// accepted connection finishes its handshake, exchanges data both ways and
// closes.  Afterwards several tasks drive their accepted connections at
// once, each reading the shared socket through the listener.  Blocking
// connections and a blocking accept wait on the shared socket; the host's
// socket library can make its sends find no room, which the loopback never
// does by itself.
#include "test/ssl/interop/dtls_listener_fixture.h"

#include "platform/host/socket.h"
#include "test/support/task.h"

#include "internal/threads.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

using namespace dtls_listener_test;

class DtlsListenerClients : public DtlsListenerPeers {
  protected:
    void TearDown() override {
        for (SSL *c : cl_) {
            SSL_release(c);
        }
        SSL_CTX_release(cctx_);
        DtlsListenerPeers::TearDown();
    }

    // The listener and n clients of the version, each on its own UDP
    // socket bound to loopback, none started yet.
    void make_clients(int n, int version) {
        ASSERT_NO_FATAL_FAILURE(listen(vec("server_rsa.pem"), vec("server_rsa.key")));
        cctx_ = SSL_CTX_create(DTLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        for (int i = 0; i < n; ++i) {
            SSL *c = SSL_new(cctx_);
            ASSERT_NE(nullptr, c);
            cl_.push_back(c);
            SSL_set_client_role(c);
            ASSERT_NE(0u, SSL_control(c, kSetMaxVersion, version, nullptr));
            ASSERT_NE(0u, SSL_control(c, kSetMinVersion, version, nullptr));
            ASSERT_EQ(1, SSL_set_expected_host(c, "tls12.example"));
            const int fd = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            // Bound to loopback, its local address is the peer address the
            // listener sees.
            BIO_ADDR *lo = BIO_ADDR_new();
            const unsigned char ip[4] = {127, 0, 0, 1};
            ASSERT_EQ(1, BIO_ADDR_set_raw(lo, BIO_AF_INET, ip, 4, 0));
            const int bound = BIO_bind(fd, lo, 0);
            BIO_ADDR_free(lo);
            ASSERT_EQ(1, bound);
            BIO *b = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
            ASSERT_NE(nullptr, b);
            ASSERT_GT(BIO_ctrl(b, BIO_DGRAM_C_SET_PEER, 0, addr_), 0);
            (void)BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr);
            SSL_set_bio_pair(c, b, b);
        }
    }

    // n of our DTLS 1.2 (or 1.3) clients, each on its own UDP socket,
    // through the listener: the cookie exchange first (a HelloVerifyRequest,
    // in DTLS 1.3 a HelloRetryRequest; nothing is accepted before the
    // cookies come back), then the handshakes on both sides.
    void connect(int n, int version = DTLS1_2_VERSION) {
        int &cookies_sent = version == DTLS1_2_VERSION ? hvr_sent : hrr_sent;
        ASSERT_NO_FATAL_FAILURE(make_clients(n, version));
        for (SSL *c : cl_) {
            EXPECT_EQ(-1, SSL_do_handshake(c));
        }
        for (int r = 0; r < 50 && cookies_sent < n; ++r) {
            serve_round();
            usleep(10000);
        }
        EXPECT_EQ(n, cookies_sent) << errors_;
        EXPECT_TRUE(accepted_.empty());
        std::vector<bool> client_done(size_t(n), false);
        for (int r = 0; r < 300; ++r) {
            bool all = accepted_.size() == size_t(n);
            for (int i = 0; i < n; ++i) {
                if (!client_done[size_t(i)]) {
                    client_done[size_t(i)] = SSL_do_handshake(cl_[size_t(i)]) == 1;
                    errors_ += tls_peers::take_errors();
                    if (r % 20 == 19) {
                        SSL_control(cl_[size_t(i)], kHandleTimeout, 0, nullptr);
                    }
                }
                all = all && client_done[size_t(i)];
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
        ASSERT_EQ(size_t(n), accepted_.size()) << errors_;
        for (size_t i = 0; i < size_t(n); ++i) {
            EXPECT_TRUE(client_done[i]) << i << ": " << SSL_state_text(cl_[i]) << "\n" << errors_;
            EXPECT_TRUE(done_[i]) << i << ": " << SSL_state_text(accepted_[i]) << "\n" << errors_;
            // Each accepted connection proved its peer by the listener's cookie.
            EXPECT_EQ(1u, conn(accepted_[i])->dtls_state->cookie_verified);
            EXPECT_EQ(version, SSL_get_protocol_version(accepted_[i]));
        }
        // Every handshake needed exactly one cookie exchange.
        EXPECT_EQ(n, cookies_sent);
        EXPECT_EQ(0, version == DTLS1_2_VERSION ? hrr_sent : hvr_sent);
        EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    }

    // The accepted connection serving client i (by the peer address).
    SSL *server_of(size_t i) {
        BIO_ADDR *local = BIO_ADDR_new();
        BIO_SOCKINFO info{local};
        SSL *found = nullptr;
        if (BIO_sock_info(SSL_get_descriptor(cl_[i]), BIO_SOCKINFO_LOCAL_ADDRESS, &info) == 1) {
            found = dtls_listener_find_accepted(dtls_listener_from_object(l_), local);
        }
        BIO_ADDR_free(local);
        return found;
    }

    static int read_some(SSL *s, char *buf, int len, int rounds) {
        int n = -1;
        for (int r = 0; r < rounds && n <= 0; ++r) {
            n = SSL_read(s, buf, len);
            if (n <= 0) {
                usleep(2000);
            }
        }
        return n;
    }

    // Runs fn(i) for i in [0, n) at once, each in a task of its own.
    template <class F>
    void in_tasks(int n, F fn) {
        kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, sockets);
        kvrl_test::at_once(n, [&](int i) {
            kvrl_test::Session::Install in(opener_);
            int32_t errnum = 0;
            const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                          {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                          {KVRL_TAG_END, 0}};
            if (opener_.iface()->vossik_init_task(opener_.iface(), tags) != 0) {
                ADD_FAILURE() << "no task " << i;
                return;
            }
            fn(i);
            ERR_clear_all();
            opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
        });
    }

    // The listener's socket, through which its connections write.
    int32_t listener_socket() {
        return static_cast<int32_t>(BIO_ctrl(SSL_get_write_bio(l_), BIO_C_GET_DESCRIPTOR, 0, nullptr));
    }

    // One of our DTLS 1.2 clients through the cookie exchange to its
    // accepted connection, whose handshake is not done: the listener has
    // answered the second ClientHello with the server's first flight.
    void accept_unfinished(SSL **out) {
        *out = nullptr;
        ASSERT_NO_FATAL_FAILURE(make_clients(1, DTLS1_2_VERSION));
        SSL *c = cl_[0];
        EXPECT_EQ(-1, SSL_do_handshake(c));
        for (int r = 0; r < 50 && hvr_sent < 1; ++r) {
            serve_round();
            usleep(10000);
        }
        ASSERT_EQ(1, hvr_sent) << errors_;
        SSL *sv = nullptr;
        for (int r = 0; r < 100 && sv == nullptr; ++r) {
            if (r % 10 == 0) {
                (void)SSL_do_handshake(c);
            }
            sv = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK);
            usleep(10000);
        }
        ASSERT_NE(nullptr, sv) << errors_ << tls_peers::take_errors();
        accepted_.push_back(sv);
        *out = sv;
    }

    // Reads from the client until the line comes (other records may come
    // first), for at most the given number of 2 ms rounds.
    bool client_gets(SSL *c, const std::string &line, int rounds) {
        for (int r = 0; r < rounds; ++r) {
            char buf[256];
            const int n = SSL_read(c, buf, sizeof buf);
            if (n > 0 && std::string(buf, size_t(n)) == line) {
                return true;
            }
            if (n <= 0) {
                usleep(2000);
            }
        }
        return false;
    }

    SSL_CTX *cctx_ = nullptr;
    std::vector<SSL *> cl_;
};

constexpr int kWantWrite = 3;  // SSL_classify_result: the call must be repeated once the BIO can write

// Every client goes through the cookie exchange and is accepted by its own
// connection; its data reaches that connection and the answer comes back
// to it alone; its close reaches its connection, which then leaves the
// accepted table when released.
class DtlsListenerVersions : public DtlsListenerClients, public testing::WithParamInterface<int> {};

TEST_P(DtlsListenerVersions, SeveralOfOurClientsThroughOneListener) {
    constexpr size_t kClients = 3;
    ASSERT_NO_FATAL_FAILURE(connect(int(kClients), GetParam()));
    for (size_t i = 0; i < kClients; ++i) {
        const std::string line = "client " + std::to_string(i);
        ASSERT_EQ(int(line.size()), SSL_write(cl_[i], line.data(), int(line.size())));
    }
    for (size_t i = 0; i < kClients; ++i) {
        SSL *sv = server_of(i);
        ASSERT_NE(nullptr, sv) << i;
        EXPECT_EQ("client " + std::to_string(i), read_from(sv, 200)) << errors_;
        const std::string answer = "answer to client " + std::to_string(i);
        ASSERT_EQ(int(answer.size()), SSL_write(sv, answer.data(), int(answer.size())));
    }
    for (size_t i = 0; i < kClients; ++i) {
        char buf[256];
        const int n = read_some(cl_[i], buf, sizeof buf, 200);
        ASSERT_GT(n, 0) << i << tls_peers::take_errors();
        EXPECT_EQ("answer to client " + std::to_string(i), std::string(buf, size_t(n)));
    }

    SSL *sv0 = server_of(0);
    ASSERT_NE(nullptr, sv0);
    ASSERT_EQ(0, SSL_shutdown(cl_[0]));
    int closed = 0;
    for (int r = 0; r < 200 && closed != 1; ++r) {
        char buf[16];
        if (SSL_read(sv0, buf, sizeof buf) <= 0 && SSL_classify_result(sv0, -1) == 6) {
            closed = SSL_shutdown(sv0);
        }
        usleep(5000);
    }
    EXPECT_EQ(1, closed) << tls_peers::take_errors();
    int both = 0;
    for (int r = 0; r < 200 && both != 1; ++r) {
        both = SSL_shutdown(cl_[0]);
        if (both != 1) {
            usleep(5000);
        }
    }
    EXPECT_EQ(1, both);
    // The other connections still work after one closed.
    ASSERT_EQ(4, SSL_write(cl_[1], "more", 4));
    EXPECT_EQ("more", read_from(server_of(1), 200));
    BIO_ADDR *peer0 = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(sv0, peer0));
    accepted_.erase(std::find(accepted_.begin(), accepted_.end(), sv0));
    SSL_release(sv0);
    EXPECT_EQ(nullptr, dtls_listener_find_accepted(dtls_listener_from_object(l_), peer0));
    BIO_ADDR_free(peer0);
}

// DTLS 1.2 proves the peer by a HelloVerifyRequest; DTLS 1.3 by the cookie
// of a stateless HelloRetryRequest, which carries the listener's own cookie.
INSTANTIATE_TEST_SUITE_P(Versions, DtlsListenerVersions, testing::Values(DTLS1_2_VERSION, DTLS1_3_VERSION),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == DTLS1_2_VERSION ? "Dtls12" : "Dtls13");
                         });

// An accepted connection reset for reuse (version negotiation had switched
// its method, so the reset makes its DTLS state anew) stays the one its
// listener routes the peer's datagrams to, and serves that peer's next
// handshake.  A reset that cannot make the new state ends the association:
// the listener forgets the peer and the connection lets the listener go.
TEST_F(DtlsListenerClients, AResetAcceptedConnectionKeepsItsPeer) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    SSL *sv = accepted_[0];
    SSL *cl = cl_[0];
    ASSERT_NE(sv->default_method, sv->method) << "the negotiation switched the method";
    DTLS_LISTENER *l = dtls_listener_from_object(l_);
    const int32_t listener_refs = l->base.references;
    BIO_ADDR *peer = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(sv, peer));
    ASSERT_EQ(1, SSL_clear(sv));
    EXPECT_EQ(sv->default_method, sv->method);
    EXPECT_EQ(sv, dtls_listener_find_accepted(l, peer));
    EXPECT_EQ(l, dtls1_listener_of(conn(sv)));
    EXPECT_EQ(listener_refs, l->base.references);
    BIO_ADDR *kept = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(sv, kept));
    EXPECT_EQ(BIO_ADDR_rawport(peer), BIO_ADDR_rawport(kept));
    BIO_ADDR_free(kept);

    // The client starts over too; its new handshake reaches the same
    // connection through the listener.
    ASSERT_EQ(1, SSL_clear(cl));
    int c = -1, v = -1;
    for (int r = 0; r < 300 && (c != 1 || v != 1); ++r) {
        if (c != 1) {
            c = SSL_do_handshake(cl);
        }
        if (v != 1) {
            v = SSL_do_handshake(sv);
        }
        errors_ += tls_peers::take_errors();
        if (r % 20 == 19) {
            SSL_control(cl, kHandleTimeout, 0, nullptr);
        }
        usleep(5000);
    }
    EXPECT_EQ(1, c) << errors_;
    EXPECT_EQ(1, v) << SSL_state_text(sv) << "\n" << errors_;
    ASSERT_EQ(5, SSL_write(cl, "again", 5));
    EXPECT_EQ("again", read_from(sv, 200)) << errors_;

    // A reset whose method cannot set up its DTLS state again.
    SSL_PROTOCOL_METHOD failing = *sv->default_method;
    failing.init_connection = [](SSL *) { return 0; };
    const SSL_PROTOCOL_METHOD *real = sv->default_method;
    ASSERT_NE(real, sv->method);
    sv->default_method = &failing;
    EXPECT_EQ(0, SSL_clear(sv));
    EXPECT_EQ(nullptr, dtls1_listener_of(conn(sv)));
    EXPECT_EQ(nullptr, conn(sv)->dtls_rx);
    EXPECT_EQ(nullptr, dtls_listener_find_accepted(l, peer));
    EXPECT_EQ(listener_refs - 1, l->base.references);
    sv->default_method = real;
    sv->method = real;
    accepted_.clear();
    SSL_release(sv);
    BIO_ADDR_free(peer);
    ERR_clear_all();
}

// Anyone can send the listener's socket an empty datagram, which the
// socket BIO reports as a failed receive with system error number 0: the
// listener drops it and keeps its network, and the datagrams behind it
// reach their connection.
TEST_F(DtlsListenerClients, AnEmptyDatagramLeavesTheListenersNetworkUp) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    SSL *sv = server_of(0);
    ASSERT_NE(nullptr, sv);
    const int stranger = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(0, bridge_sendto(stranger, "", 0, 0, bio_addr_sockaddr(addr_), 16));
    ASSERT_EQ(6, SSL_write(cl_[0], "behind", 6));
    EXPECT_EQ("behind", read_from(sv, 200)) << errors_;
    EXPECT_EQ(0, dtls_listener_from_object(l_)->net_failed);
    BIO_closesocket(stranger);
}

// An accepted connection set to blocking mode waits in one read for its
// peer's datagram, reading the listener's socket meanwhile: a datagram of
// another peer that arrives first is queued for that peer's connection, and
// the read returns with its own peer's line.  The other connection keeps
// the listener's non-blocking mode.
TEST_F(DtlsListenerClients, ABlockingAcceptedConnectionWaitsForItsPeer) {
    ASSERT_NO_FATAL_FAILURE(connect(2));
    SSL *sv0 = server_of(0), *sv1 = server_of(1);
    ASSERT_NE(nullptr, sv0);
    ASSERT_NE(nullptr, sv1);
    ASSERT_EQ(1, SSL_set_blocking(sv0, 1));
    EXPECT_EQ(1, SSL_get_blocking(sv0));
    EXPECT_EQ(0, SSL_get_blocking(sv1));
    char probe[16];
    EXPECT_GT(0, SSL_read(sv1, probe, sizeof probe)) << "the non-blocking one answers at once";
    ERR_clear_all();
    kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, sockets);
    std::string got, failure;
    std::chrono::milliseconds waited{0};
    kvrl_test::at_once(2, [&](int i) {
        kvrl_test::Session::Install in(opener_);
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                      {KVRL_TAG_END, 0}};
        if (opener_.iface()->vossik_init_task(opener_.iface(), tags) != 0) {
            failure = "no task";
            return;
        }
        if (i == 0) {
            const auto start = std::chrono::steady_clock::now();
            char buf[64];
            const int n = SSL_read(sv0, buf, sizeof buf);
            waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            got = n > 0 ? std::string(buf, size_t(n)) : "(read " + std::to_string(n) + ")" + tls_peers::take_errors();
        } else {
            usleep(150000);
            if (SSL_write(cl_[1], "other peer", 10) != 10) {
                failure = "client 1 write";
            }
            usleep(150000);
            if (SSL_write(cl_[0], "late line", 9) != 9) {
                failure = "client 0 write";
            }
        }
        ERR_clear_all();
        opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
    });
    EXPECT_EQ("", failure);
    EXPECT_EQ("late line", got);
    EXPECT_GE(waited.count(), 250) << "the read waited for the line";
    EXPECT_EQ("other peer", read_from(sv1, 100)) << errors_;
}

// A blocking accepted connection finishes its handshake in one call
// although its first flight is lost: its wait for the client's answer ends
// when the retransmission timer runs out, the flight goes out again and the
// wait goes on until the client answers.
TEST_F(DtlsListenerClients, ABlockingHandshakeResendsItsLostFlight) {
    ASSERT_NO_FATAL_FAILURE(make_clients(1, DTLS1_2_VERSION));
    SSL *c = cl_[0];
    EXPECT_EQ(-1, SSL_do_handshake(c));  // the first ClientHello
    for (int r = 0; r < 50 && hvr_sent < 1; ++r) {
        serve_round();
        usleep(10000);
    }
    ASSERT_EQ(1, hvr_sent) << errors_;
    // The second ClientHello: the listener answers it with the server's
    // flight and queues the connection, whose handshake is not done.
    SSL *sv = nullptr;
    for (int r = 0; r < 100 && sv == nullptr; ++r) {
        if (r % 10 == 0) {
            (void)SSL_do_handshake(c);
        }
        sv = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK);
        usleep(10000);
    }
    ASSERT_NE(nullptr, sv) << errors_ << tls_peers::take_errors();
    accepted_.push_back(sv);
    ASSERT_EQ(1, SSL_set_blocking(sv, 1));
    ERR_clear_all();
    kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, sockets);
    int server_rc = 0, client_rc = 0, dropped = 0;
    std::string server_errors;
    kvrl_test::at_once(2, [&](int i) {
        kvrl_test::Session::Install in(opener_);
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                      {KVRL_TAG_END, 0}};
        if (opener_.iface()->vossik_init_task(opener_.iface(), tags) != 0) {
            return;
        }
        if (i == 0) {
            server_rc = SSL_do_handshake(sv);
            server_errors = tls_peers::take_errors();
        } else {
            // The server's flight is lost: the client's socket is emptied
            // before the client reads it.
            usleep(200000);
            unsigned char buf[2048];
            while (BIO_read(SSL_get_read_bio(c), buf, sizeof buf) > 0) {
                ++dropped;
            }
            for (int r = 0; r < 400 && client_rc != 1; ++r) {
                client_rc = SSL_do_handshake(c);
                usleep(10000);
            }
        }
        ERR_clear_all();
        opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
    });
    EXPECT_GT(dropped, 0) << "the first flight was there to lose";
    EXPECT_EQ(1, client_rc) << SSL_state_text(c);
    EXPECT_EQ(1, server_rc) << SSL_state_text(sv) << "\n" << server_errors;
}

// A blocking accepted connection whose datagrams find no room on the
// listener's socket waits for room and sends them: its handshake ends in
// one call although its last flight could not leave at first, and a write
// returns the whole line, which reaches the client.
TEST_F(DtlsListenerClients, ABlockingConnectionWaitsForRoomToSend) {
    SSL *sv = nullptr;
    ASSERT_NO_FATAL_FAILURE(accept_unfinished(&sv));
    SSL *c = cl_[0];
    ASSERT_EQ(1, SSL_set_blocking(sv, 1));
    const int32_t sock = listener_socket();
    ASSERT_GE(sock, 0);
    ERR_clear_all();
    // The first sends of the server's last flight find the buffer full.
    hostos::testing::set_blocked_sends(sock, 3);
    int server_rc = 0, client_rc = 0;
    std::string server_errors;
    in_tasks(2, [&](int i) {
        if (i == 0) {
            server_rc = SSL_do_handshake(sv);
            server_errors = tls_peers::take_errors();
            return;
        }
        for (int r = 0; r < 400 && client_rc != 1; ++r) {
            client_rc = SSL_do_handshake(c);
            usleep(5000);
        }
    });
    EXPECT_EQ(0u, hostos::testing::blocked_sends_left(sock)) << "the server's flight met the full buffer";
    EXPECT_EQ(1, server_rc) << SSL_state_text(sv) << "\n" << server_errors;
    ASSERT_EQ(1, client_rc) << SSL_state_text(c);

    const std::string line = "through a full send buffer";
    hostos::testing::set_blocked_sends(sock, 3);
    EXPECT_EQ(int(line.size()), SSL_write(sv, line.data(), int(line.size()))) << tls_peers::take_errors();
    EXPECT_EQ(0u, hostos::testing::blocked_sends_left(sock));
    EXPECT_TRUE(client_gets(c, line, 200));
}

// Without blocking mode a datagram that finds no room is a retry for the
// caller, not a failure of the connection, which goes on working.
TEST_F(DtlsListenerClients, ANonBlockingWriteWithoutRoomIsARetry) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    SSL *sv = server_of(0);
    ASSERT_NE(nullptr, sv);
    ASSERT_EQ(0, SSL_get_blocking(sv));
    const int32_t sock = listener_socket();
    ERR_clear_all();
    hostos::testing::set_blocked_sends(sock, 1);
    EXPECT_EQ(-1, SSL_write(sv, "no room", 7));
    EXPECT_EQ(kWantWrite, SSL_classify_result(sv, -1)) << tls_peers::take_errors();
    EXPECT_EQ(0u, hostos::testing::blocked_sends_left(sock));
    EXPECT_EQ(0u, ERR_peek_oldest_code()) << "a retry leaves no error behind";
    // The repeated write completes, and what follows reaches the client.
    EXPECT_EQ(7, SSL_write(sv, "no room", 7));
    ASSERT_EQ(10, SSL_write(sv, "after that", 10)) << tls_peers::take_errors();
    EXPECT_TRUE(client_gets(cl_[0], "after that", 200));
}

// The write wait gives up, and the blocked send with it, when nothing can
// serve it: a connection without a listener, a listener whose network has
// failed, and a network that fails while a blocking write waits for room
// (the wait looks at it again at least every 20 ms).
TEST_F(DtlsListenerClients, TheWriteWaitEndsWithoutANetwork) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    SSL *sv = server_of(0);
    ASSERT_NE(nullptr, sv);
    ASSERT_EQ(1, SSL_set_blocking(sv, 1));
    SSL *lone = SSL_new(sctx_);
    ASSERT_NE(nullptr, lone);
    EXPECT_EQ(0, dtls1_wait_writable(conn(lone))) << "no listener";
    SSL_release(lone);
    EXPECT_EQ(1, dtls1_wait_writable(conn(sv))) << "a socket with room";

    DTLS_LISTENER *l = dtls_listener_from_object(l_);
    ASSERT_NE(nullptr, l);
    const int32_t sock = listener_socket();
    ERR_clear_all();
    hostos::testing::set_blocked_sends(sock, UINT32_MAX);  // the buffer stays full
    int rc = 1;
    std::chrono::milliseconds waited{0};
    in_tasks(2, [&](int i) {
        if (i == 0) {
            const auto start = std::chrono::steady_clock::now();
            rc = SSL_write(sv, "never sent", 10);
            waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return;
        }
        usleep(150000);
        kvrl::MutexLock hold(l->lock);
        l->net_failed = 1;
    });
    EXPECT_GT(hostos::testing::blocked_sends_left(sock), 0u);
    hostos::testing::set_blocked_sends(sock, 0);
    EXPECT_GE(0, rc);
    EXPECT_GE(waited.count(), 100) << "the write waited for room";
    EXPECT_LT(waited.count(), 3000) << "and stopped once the network failed";
    EXPECT_EQ(0, dtls1_wait_writable(conn(sv))) << "a failed network";
}

// A blocking accept waits on the listener's socket for its connection
// without running the processor meanwhile: it returns once a client has
// come through the cookie exchange, and used a small part of the time it
// waited.
TEST_F(DtlsListenerClients, ABlockingAcceptSleepsWhileItWaits) {
    ASSERT_NO_FATAL_FAILURE(make_clients(1, DTLS1_2_VERSION));
    ASSERT_EQ(1, SSL_set_blocking(l_, 1));
    ERR_clear_all();
    SSL *c = cl_[0];
    SSL *got = nullptr;
    std::atomic<bool> accepted{false};
    double wall_ms = 0, cpu_ms = 0;
    in_tasks(2, [&](int i) {
        if (i == 0) {
            timespec c0{}, c1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
            const auto start = std::chrono::steady_clock::now();
            got = SSL_accept_incoming(l_, 0);
            wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
            cpu_ms = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
            accepted = true;
            return;
        }
        usleep(400000);
        for (int r = 0; r < 300 && !accepted; ++r) {
            (void)SSL_do_handshake(c);
            usleep(10000);
        }
    });
    ASSERT_NE(nullptr, got) << tls_peers::take_errors();
    accepted_.push_back(got);
    EXPECT_EQ(1, hvr_sent) << "the client came through the cookie exchange";
    EXPECT_GE(wall_ms, 350) << "the accept waited for the client";
    // A spinning accept burns about as much processor time as it waits;
    // one that sleeps spends only the handshake's work, which under an
    // emulated processor can be a good part of a loaded second.
    EXPECT_LT(cpu_ms, wall_ms / 2) << "the accept spun while it waited";
}

// SSL_poll on one object.
int poll_one(SSL *s, uint64_t events, const SSL_TIME_VALUE *timeout, uint64_t *revents) {
    SSL_POLL_ENTRY e{};
    e.desc.kind = BIO_POLL_DESCRIPTOR_TYPE_SSL;
    e.desc.value.custom = s;
    e.events = events;
    size_t n = 0;
    const int r = SSL_poll(&e, 1, sizeof e, timeout, 0, &n);
    *revents = e.revents;
    return r;
}

// An accepted connection whose datagram the listener has queued is
// readable for SSL_poll, also when another task took the datagram off the
// socket while the poll waited on it.
TEST_F(DtlsListenerClients, PollSeesADatagramAnotherTaskQueued) {
    ASSERT_NO_FATAL_FAILURE(connect(1));
    SSL *sv = server_of(0);
    ASSERT_NE(nullptr, sv);
    int rc = 0;
    uint64_t rev = 0;
    std::chrono::milliseconds waited{0};
    const SSL_TIME_VALUE five{5, 0};
    in_tasks(2, [&](int i) {
        if (i == 0) {
            const auto start = std::chrono::steady_clock::now();
            rc = poll_one(sv, SSL_POLL_EVENT_R, &five, &rev);
            waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return;
        }
        usleep(100000);
        (void)SSL_write(cl_[0], "queued", 6);
        // This task drives the listener: the datagram goes to sv's queue.
        for (int r = 0; r < 100 && dtls_record_rx_count(conn(sv)->dtls_rx) == 0; ++r) {
            (void)SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK);
            usleep(2000);
        }
    });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_R), rev);
    EXPECT_LT(waited.count(), 2500) << "the poll saw the queued datagram";
    EXPECT_EQ("queued", read_from(sv, 100));
}

// An accepted connection still in its handshake is writable for SSL_poll
// (a datagram socket takes a write at any time): the poll says so at once.
TEST_F(DtlsListenerClients, PollFindsAConnectionInItsHandshakeWritable) {
    SSL *sv = nullptr;
    ASSERT_NO_FATAL_FAILURE(accept_unfinished(&sv));
    ASSERT_NE(1, SSL_is_handshake_done(sv));
    const SSL_TIME_VALUE one{1, 0};
    uint64_t rev = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, poll_one(sv, SSL_POLL_EVENT_W, &one, &rev));
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_W), rev);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

class DtlsListenerClientsConcurrency : public DtlsListenerClients {};

// One task per client drives its client and its accepted connection at
// once with the others: every connection reads the shared socket through
// the listener, which routes each datagram to its peer's queue, so every
// message arrives once, in order, at the right connection.
TEST_F(DtlsListenerClientsConcurrency, TasksDriveTheirAcceptedConnectionsAtOnce) {
    constexpr int kClients = 4, kMessages = 25;
    ASSERT_NO_FATAL_FAILURE(connect(kClients));
    std::vector<SSL *> sv;
    for (size_t i = 0; i < size_t(kClients); ++i) {
        sv.push_back(server_of(i));
        ASSERT_NE(nullptr, sv.back());
    }
    kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, sockets);
    std::vector<std::string> failures(kClients);
    kvrl_test::at_once(kClients, [&](int i) {
        kvrl_test::Session::Install in(opener_);
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                      {KVRL_TAG_END, 0}};
        if (opener_.iface()->vossik_init_task(opener_.iface(), tags) != 0) {
            failures[size_t(i)] = "no task";
            return;
        }
        std::string &f = failures[size_t(i)];
        for (int m = 0; m < kMessages && f.empty(); ++m) {
            const std::string up = "up " + std::to_string(i) + "/" + std::to_string(m);
            char buf[256];
            if (SSL_write(cl_[size_t(i)], up.data(), int(up.size())) != int(up.size())) {
                f = "client write " + up;
                break;
            }
            const int n = read_some(sv[size_t(i)], buf, sizeof buf, 1000);
            if (n <= 0 || std::string(buf, size_t(n)) != up) {
                f = "server read for " + up + ": " + (n > 0 ? std::string(buf, size_t(n)) : "nothing");
                break;
            }
            const std::string down = "down " + std::to_string(i) + "/" + std::to_string(m);
            if (SSL_write(sv[size_t(i)], down.data(), int(down.size())) != int(down.size())) {
                f = "server write " + down;
                break;
            }
            const int k = read_some(cl_[size_t(i)], buf, sizeof buf, 1000);
            if (k <= 0 || std::string(buf, size_t(k)) != down) {
                f = "client read for " + down + ": " + (k > 0 ? std::string(buf, size_t(k)) : "nothing");
            }
        }
        ERR_clear_all();
        opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
    });
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ("", failures[size_t(i)]) << "task " << i;
    }
    EXPECT_EQ(0, dtls_listener_work_pending(l_));
}

}  // namespace
