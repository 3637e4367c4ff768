// QUIC stream objects and the stream data path, through the TLS API: our
// client connection against a server channel of a port over loopback UDP.
// A pump thread ticks the server's engine; the tests act on the server's
// streams directly (under its engine mutex) and on the client through
// SSL_read, SSL_write, SSL_open_stream, SSL_take_incoming_stream and the
// stream queries.
#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_obj_local.h"
#include "ssl/quic/quic_port.h"
#include "ssl/quic/quic_stream_map.h"

#include "test/ssl/quic/quic_udp.h"

#include "platform/host/exec.h"
#include "test/support/json.h"
#include "test/support/task.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include "ssl/ssl_local.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kAlpn[] = {2, 'h', '3'};
constexpr int kWantRead = 2, kWantWrite = 3, kZeroReturn = 6, kSslError = 1;
constexpr uint32_t kCtrlSetMode = 33;

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

struct Users {
    SSL_CTX *ctx;
    std::vector<SSL *> made;
};

SSL *new_user(QUIC_CHANNEL *, void *arg) {
    auto *u = static_cast<Users *>(arg);
    SSL *s = SSL_new(u->ctx);
    if (s != nullptr && SSL_add_ref(s) == 1) {
        u->made.push_back(s);
    }
    return s;
}

using quic_udp::SocketTask;

int newest_reason() { return ERR_CODE_REASON(ERR_peek_newest_code()); }
int reason(uint32_t r) { return ERR_CODE_REASON(r); }

Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>((i * 131 + seed * 17) >> 3);
    }
    return b;
}

QUIC_XSO *xso_of(SSL *s) { return reinterpret_cast<QUIC_XSO *>(s); }

// Server limits given to the port before the connection is made.
struct ServerLimits {
    uint64_t max_streams_bidi = 100;
    uint64_t max_streams_uni = 100;
    uint64_t stream_window = 256 * 1024;  // for client-opened streams
    uint64_t conn_window = 1024 * 1024;
};

class QuicXso : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        cctx_ = SSL_CTX_create(KVRL_QUIC_method_client());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
        users_.ctx = sctx_;
    }

    void TearDown() override {
        stop_pump();
        SSL_release(client_);
        for (QUIC_CHANNEL *ch : channels_) {
            SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
            SSL *user = sc != nullptr && ch->is_server ? sc->user_object : nullptr;
            SSL_release(ch->tls);
            ch->tls = nullptr;
            kvrl_quic_channel_free(ch);
            SSL_release(user);
        }
        for (SSL *s : users_.made) {
            SSL_release(s);
        }
        kvrl_quic_port_free(port_);
        kvrl_quic_engine_free(qeng_);
        BIO_free(sbio_);
        kvrl::sys::mutex_free(mutex_);
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
        UdpTest::TearDown();
    }

    // The server port, its limits, and a pump thread ticking it.
    void start_server(const ServerLimits &lim = {}) {
        mutex_ = kvrl::sys::mutex_create();
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex_, 0};
        qeng_ = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, qeng_);
        QUIC_PORT_ARGS pa{nullptr, new_user, &users_, sctx_, 1, 0};
        port_ = kvrl_quic_engine_create_port(qeng_, &pa);
        ASSERT_NE(nullptr, port_);
        kvrl_quic_port_set_max_streams(port_, lim.max_streams_bidi, 0);
        kvrl_quic_port_set_max_streams(port_, lim.max_streams_uni, 1);
        kvrl_quic_port_set_max_stream_data(port_, lim.stream_window, 0, 1);
        kvrl_quic_port_set_max_stream_data(port_, lim.stream_window, 1, 1);
        kvrl_quic_port_set_max_data(port_, lim.conn_window);
        const int fd = udp_socket(&server_port_, false);
        sbio_ = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, sbio_));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, sbio_));
        kvrl_quic_port_set_allow_incoming(port_, 1);
        pumping_ = true;
        pump_ = std::thread([this] {
            SocketTask task(opener_);
            for (int i = 0; i < 60000 && pumping_.load(); ++i) {
                {
                    std::lock_guard<Server> g(server_lock_);
                    kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(qeng_), 0);
                    if (sch_ == nullptr && (sch_ = kvrl_quic_port_pop_incoming(port_)) != nullptr) {
                        channels_.push_back(sch_);
                    }
                }
                KVRL_pause_ms(1);
            }
        });
    }

    void stop_pump() {
        pumping_ = false;
        if (pump_.joinable()) {
            pump_.join();
        }
    }

    // Our client connection, its datagram BIO and the server's address;
    // blocking or not.  Handshakes (bounded) when asked.
    void make_client(bool blocking, bool handshake = true) {
        client_ = SSL_new(cctx_);
        ASSERT_NE(nullptr, client_);
        uint16_t port = 0;
        const int fd = udp_socket(&port, false);
        BIO *b = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        ASSERT_NE(nullptr, b);
        ASSERT_EQ(1, SSL_set_bio_pair(client_, b, b));
        BIO_ADDR *to = quic_udp::loopback(server_port_);
        ASSERT_EQ(1, SSL_set_initial_peer_address(client_, to));
        BIO_ADDR_free(to);
        ASSERT_EQ(1, SSL_set_blocking(client_, blocking ? 1 : 0));
        if (handshake) {
            int last = 0;
            ASSERT_TRUE(until([&] { return (last = SSL_do_handshake(client_)) == 1; }))
                << "no handshake: " << last << ", error kind " << SSL_classify_result(client_, last);
            ASSERT_TRUE(until([&] { return server_channel() != nullptr; }));
        }
    }

    // Repeats f (with the client's engine ticked by its calls) until it
    // holds, for at most about five seconds.
    static bool until(const std::function<bool()> &f) {
        for (int i = 0; i < 5000; ++i) {
            if (f()) {
                return true;
            }
            KVRL_pause_ms(1);
        }
        return false;
    }

    QUIC_CHANNEL *server_channel() {
        std::lock_guard<Server> g(server_lock_);
        return sch_;
    }

    // Runs f with the server's engine mutex held.
    void on_server(const std::function<void(QUIC_CHANNEL *, QUIC_STREAM_MAP *)> &f) {
        std::lock_guard<Server> g(server_lock_);
        ASSERT_NE(nullptr, sch_);
        f(sch_, kvrl_quic_channel_get_qsm(sch_));
    }

    QUIC_STREAM *server_stream(uint64_t id) {
        QUIC_STREAM *s = nullptr;
        on_server([&](QUIC_CHANNEL *ch, QUIC_STREAM_MAP *) { s = kvrl_quic_channel_get_stream_by_id(ch, id); });
        return s;
    }

    // A stream the server opens, with data and perhaps the end.
    uint64_t server_open(bool uni, const Bytes &data, bool fin) {
        uint64_t id = ~uint64_t{0};
        on_server([&](QUIC_CHANNEL *ch, QUIC_STREAM_MAP *) {
            QUIC_STREAM *s = kvrl_quic_channel_new_stream_local(ch, uni ? 1 : 0);
            ASSERT_NE(nullptr, s);
            id = s->id;
        });
        server_send(id, data, fin);
        return id;
    }

    void server_send(uint64_t id, const Bytes &data, bool fin) {
        on_server([&](QUIC_CHANNEL *ch, QUIC_STREAM_MAP *qsm) {
            QUIC_STREAM *s = kvrl_quic_channel_get_stream_by_id(ch, id);
            ASSERT_NE(nullptr, s);
            ASSERT_EQ(1, kvrl_quic_stream_map_use_send_part(qsm, s));
            ASSERT_TRUE(kvrl_quic_sstream_resize(s->sstream, data.size() + 8192));
            size_t n = 0;
            ASSERT_EQ(1, kvrl_quic_sstream_append(s->sstream, data.data(), data.size(), &n));
            ASSERT_EQ(data.size(), n);
            if (fin) {
                kvrl_quic_sstream_set_fin(s->sstream);
            }
            kvrl_quic_stream_map_update_state(qsm, s);
        });
    }

    // Everything the server has received on a stream so far (read and
    // retired, so that credit goes back); *fin when the end was read.
    Bytes server_recv(uint64_t id, bool *fin = nullptr) {
        Bytes got;
        on_server([&](QUIC_CHANNEL *ch, QUIC_STREAM_MAP *qsm) {
            QUIC_STREAM *s = kvrl_quic_channel_get_stream_by_id(ch, id);
            if (s == nullptr || s->rstream == nullptr) {
                return;
            }
            unsigned char buf[16384];
            size_t n = 0;
            int is_fin = 0;
            while (kvrl_quic_rstream_read(s->rstream, buf, sizeof buf, &n, &is_fin) == 1 && n > 0) {
                got.insert(got.end(), buf, buf + n);
                kvrl_quic_rxfc_retire(&s->rxfc, n, 1000000);
            }
            if (fin != nullptr) {
                *fin = is_fin != 0;
            }
            kvrl_quic_stream_map_update_state(qsm, s);
        });
        return got;
    }

    // Reads from the client object until want bytes or the end came.
    Bytes client_read_all(SSL *s, size_t want) {
        Bytes got;
        until([&] {
            unsigned char buf[16384];
            size_t n = 0;
            while (SSL_read_sized(s, buf, sizeof buf, &n) == 1) {
                got.insert(got.end(), buf, buf + n);
            }
            return got.size() >= want;
        });
        return got;
    }

    // The mutex of the server's engine as a lockable.
    struct Server {
        QuicXso *t;
        void lock() { kvrl::sys::mutex_obtain(t->mutex_); }
        void unlock() { kvrl::sys::mutex_release(t->mutex_); }
    };

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    Users users_{};
    kvrl::sys::Mutex *mutex_ = nullptr;
    QUIC_ENGINE *qeng_ = nullptr;
    QUIC_PORT *port_ = nullptr;
    BIO *sbio_ = nullptr;
    uint16_t server_port_ = 0;
    QUIC_CHANNEL *sch_ = nullptr;
    std::vector<QUIC_CHANNEL *> channels_;
    std::atomic<bool> pumping_{false};
    std::thread pump_;
    Server server_lock_{this};
    SSL *client_ = nullptr;
};

// ---- Default stream ----

class QuicXsoDefaultStream : public QuicXso {};

// Writing first opens the default stream locally (bidirectional, or
// unidirectional in that mode); reading then returns the peer's bytes up to
// its end, and zero return exactly there and on every later read.
TEST_F(QuicXsoDefaultStream, WriteFirstOpensLocallyAndReadEndsWithZeroReturn) {
    start_server();
    make_client(false);
    const Bytes hello = pattern(300);
    ASSERT_EQ(300, SSL_write(client_, hello.data(), 300));
    EXPECT_EQ(0u, SSL_get_stream_number(client_));
    EXPECT_EQ(1, SSL_stream_is_local(client_));
    EXPECT_EQ(SSL_STREAM_KIND_BIDI, SSL_get_stream_kind(client_));
    Bytes got;
    ASSERT_TRUE(until([&] {
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= hello.size();
    }));
    EXPECT_EQ(hello, got);
    const Bytes reply = pattern(5000, 3);
    server_send(0, reply, true);
    EXPECT_EQ(reply, client_read_all(client_, reply.size()));
    unsigned char b[16];
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(0, SSL_read(client_, b, sizeof b));
        EXPECT_EQ(kZeroReturn, SSL_classify_result(client_, 0));
    }
    EXPECT_EQ(SSL_STREAM_STATE_FINISHED, SSL_get_stream_read_status(client_));
    uint64_t code = 99;
    EXPECT_EQ(0, SSL_get_stream_read_error(client_, &code));
}

TEST_F(QuicXsoDefaultStream, AutoUnidirectionalModeOpensAWriteOnlyStream) {
    start_server();
    make_client(false);
    ASSERT_EQ(1, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_AUTO_UNI));
    ASSERT_EQ(4, SSL_write(client_, "data", 4));
    EXPECT_EQ(2u, SSL_get_stream_number(client_));
    EXPECT_EQ(SSL_STREAM_KIND_WRITE, SSL_get_stream_kind(client_));
    EXPECT_EQ(SSL_STREAM_STATE_WRONG_DIR, SSL_get_stream_read_status(client_));
    EXPECT_EQ(SSL_STREAM_STATE_OK, SSL_get_stream_write_status(client_));
    unsigned char b[4];
    ERR_clear_all();
    EXPECT_GE(0, SSL_read(client_, b, sizeof b));
    EXPECT_EQ(SSL_R_STREAM_SEND_ONLY, newest_reason());
    EXPECT_EQ(kSslError, SSL_classify_result(client_, -1));
    // A default stream exists now: changing the mode is refused.
    ERR_clear_all();
    EXPECT_EQ(0, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_AUTO_BIDI));
    EXPECT_EQ(reason(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), newest_reason());
}

// Reading first waits for the peer's first stream: 1 (bidirectional) or,
// when that is not there, 3 (unidirectional).
struct PeerFirst {
    bool uni;
    uint64_t id;
    int kind;
};

class QuicXsoReadFirst : public QuicXso, public ::testing::WithParamInterface<PeerFirst> {};

TEST_P(QuicXsoReadFirst, TakesThePeersFirstStream) {
    const PeerFirst &c = GetParam();
    start_server();
    make_client(false);
    unsigned char b[64];
    ERR_clear_all();
    ASSERT_LE(SSL_read(client_, b, sizeof b), 0);
    EXPECT_EQ(kWantRead, SSL_classify_result(client_, -1));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    const Bytes data = pattern(40, 7);
    EXPECT_EQ(c.id, server_open(c.uni, data, false));
    EXPECT_EQ(data, client_read_all(client_, data.size()));
    EXPECT_EQ(c.id, SSL_get_stream_number(client_));
    EXPECT_EQ(0, SSL_stream_is_local(client_));
    EXPECT_EQ(c.kind, SSL_get_stream_kind(client_));
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuicXsoReadFirst,
                         ::testing::Values(PeerFirst{false, 1, SSL_STREAM_KIND_BIDI},
                                           PeerFirst{true, 3, SSL_STREAM_KIND_READ}));

TEST_F(QuicXsoDefaultStream, ModeNoneAndBadModesAreRefused) {
    start_server();
    make_client(false);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_set_default_stream(client_, 3));
    EXPECT_EQ(reason(ERR_R_PASSED_INVALID_ARGUMENT), newest_reason());
    ASSERT_EQ(1, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_NONE));
    EXPECT_EQ(SSL_STREAM_KIND_NONE, SSL_get_stream_kind(client_));
    ERR_clear_all();
    EXPECT_GE(0, SSL_write(client_, "x", 1));
    EXPECT_EQ(SSL_R_NO_STREAM, newest_reason());
    unsigned char b[4];
    ERR_clear_all();
    EXPECT_GE(0, SSL_read(client_, b, sizeof b));
    EXPECT_EQ(SSL_R_NO_STREAM, newest_reason());
    // A zero-length write creates no stream and succeeds after the
    // handshake; with the conclude flag there is nothing to end.
    size_t n = 7;
    EXPECT_EQ(1, SSL_write_with_flags(client_, "", 0, 0, &n));
    EXPECT_EQ(0u, n);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_write_with_flags(client_, "", 0, SSL_WRITE_FLAG_CONCLUDE, &n));
    EXPECT_EQ(SSL_R_NO_STREAM, newest_reason());
    EXPECT_EQ(~uint64_t{0}, SSL_get_stream_number(client_));
}

// ---- Opening and accepting ----

class QuicXsoStreams : public QuicXso {};

TEST_F(QuicXsoStreams, OpenedStreamsNumberByKindAndCreditLimitsThem) {
    ServerLimits lim;
    lim.max_streams_bidi = 2;
    start_server(lim);
    make_client(false);
    SSL *a = SSL_open_stream(client_, 0);
    SSL *u = SSL_open_stream(client_, SSL_STREAM_FLAG_UNI);
    SSL *b = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, u);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, SSL_get_stream_number(a));
    EXPECT_EQ(2u, SSL_get_stream_number(u));
    EXPECT_EQ(4u, SSL_get_stream_number(b));
    EXPECT_EQ(SSL_STREAM_KIND_WRITE, SSL_get_stream_kind(u));
    EXPECT_EQ(SSL_STREAM_STATE_WRONG_DIR, SSL_get_stream_read_status(u));
    // No bidirectional credit is left: non-blocking opening fails, unless
    // asked to open regardless.
    ERR_clear_all();
    EXPECT_EQ(nullptr, SSL_open_stream(client_, SSL_STREAM_FLAG_NO_BLOCK));
    EXPECT_EQ(SSL_R_STREAM_COUNT_LIMITED, newest_reason());
    SSL *c = SSL_open_stream(client_, SSL_STREAM_FLAG_ADVANCE);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(8u, SSL_get_stream_number(c));
    // Opening a stream ends the automatic default stream.
    EXPECT_EQ(SSL_STREAM_KIND_NONE, SSL_get_stream_kind(client_));
    for (SSL *s : {a, u, b, c}) {
        SSL_release(s);
    }
}

// The mended accept: a wait for one kind is not ended by a stream of the
// other, and the stream of the other kind stays queued.
TEST_F(QuicXsoStreams, BlockingAcceptWaitsForTheAskedKind) {
    start_server();
    make_client(true);
    ASSERT_EQ(1, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_NONE));
    const uint64_t uni = server_open(true, pattern(10), false);
    std::thread later([&] {
        SocketTask task(opener_);
        KVRL_pause_ms(150);
        server_open(false, pattern(20), false);
    });
    SSL *got = SSL_take_incoming_stream(client_, SSL_ACCEPT_STREAM_BIDI);
    later.join();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(1u, SSL_get_stream_number(got));
    EXPECT_EQ(SSL_STREAM_KIND_BIDI, SSL_get_stream_kind(got));
    EXPECT_EQ(1u, SSL_incoming_stream_count(client_));
    SSL *u = SSL_take_incoming_stream(client_, SSL_ACCEPT_STREAM_UNI);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(uni, SSL_get_stream_number(u));
    EXPECT_EQ(0u, SSL_incoming_stream_count(client_));
    SSL_release(got);
    SSL_release(u);
}

TEST_F(QuicXsoStreams, NonBlockingAcceptTakesTheOldestOfTheAskedKind) {
    start_server();
    make_client(false);
    ASSERT_EQ(1, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_NONE));
    server_open(true, pattern(5), false);   // 3
    server_open(false, pattern(5), false);  // 1
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return SSL_incoming_stream_count(client_) == 2;
    }));
    struct Case {
        uint64_t flags;
        uint64_t id;
    };
    const Case cases[] = {
        {SSL_ACCEPT_STREAM_NO_BLOCK | SSL_ACCEPT_STREAM_BIDI, 1},
        {SSL_ACCEPT_STREAM_NO_BLOCK | SSL_ACCEPT_STREAM_BIDI, ~uint64_t{0}},  // none left of that kind
        {SSL_ACCEPT_STREAM_NO_BLOCK | SSL_ACCEPT_STREAM_UNI | SSL_ACCEPT_STREAM_BIDI, 3},
        {SSL_ACCEPT_STREAM_NO_BLOCK, ~uint64_t{0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ERR_clear_all();
        SSL *s = SSL_take_incoming_stream(client_, c.flags);
        EXPECT_EQ(c.id, s != nullptr ? SSL_get_stream_number(s) : ~uint64_t{0});
        EXPECT_EQ(0u, ERR_peek_newest_code());
        SSL_release(s);
    }
}

// With the automatic policy, a default stream in use rejects incoming
// streams; accepting is refused until the policy says accept.  The reject
// policy stops the peer's streams with the given code.
TEST_F(QuicXsoStreams, IncomingPolicyDecidesWhatThePeersStreamsMeet) {
    start_server();
    make_client(false);
    ASSERT_EQ(1, SSL_write(client_, "d", 1));
    ERR_clear_all();
    EXPECT_EQ(nullptr, SSL_take_incoming_stream(client_, SSL_ACCEPT_STREAM_NO_BLOCK));
    EXPECT_EQ(reason(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), newest_reason());
    ERR_clear_all();
    EXPECT_EQ(0, SSL_set_incoming_stream_rule(client_, 3, 0));
    EXPECT_EQ(reason(ERR_R_PASSED_INVALID_ARGUMENT), newest_reason());
    ASSERT_EQ(1, SSL_set_incoming_stream_rule(client_, SSL_INCOMING_STREAM_POLICY_ACCEPT, 0));
    const uint64_t id = server_open(false, pattern(8), false);
    SSL *in = nullptr;
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return (in = SSL_take_incoming_stream(client_, SSL_ACCEPT_STREAM_NO_BLOCK)) != nullptr;
    }));
    EXPECT_EQ(id, SSL_get_stream_number(in));
    EXPECT_EQ(pattern(8), client_read_all(in, 8));
    SSL_release(in);
    ASSERT_EQ(1, SSL_set_incoming_stream_rule(client_, SSL_INCOMING_STREAM_POLICY_REJECT, 77));
    const uint64_t rejected = server_open(false, pattern(8), false);
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        QUIC_STREAM *s = server_stream(rejected);
        return s != nullptr && s->peer_stop_sending != 0;
    }));
    EXPECT_EQ(77u, server_stream(rejected)->peer_stop_sending_aec);
    EXPECT_EQ(0u, SSL_incoming_stream_count(client_));
}

// ---- States, resets and STOP_SENDING ----

class QuicXsoStates : public QuicXso {};

TEST_F(QuicXsoStates, ConcludeAndLocalResetEndTheSendingPart) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    SSL *r = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(3, SSL_write(s, "abc", 3));
    ASSERT_EQ(1, SSL_conclude_stream(s, 0));
    ERR_clear_all();
    EXPECT_EQ(0, SSL_conclude_stream(s, 0));
    EXPECT_EQ(SSL_R_STREAM_FINISHED, newest_reason());
    ERR_clear_all();
    EXPECT_GE(0, SSL_write(s, "d", 1));
    EXPECT_EQ(SSL_R_STREAM_FINISHED, newest_reason());
    bool fin = false;
    Bytes got;
    ASSERT_TRUE(until([&] {
        const Bytes more = server_recv(0, &fin);
        got.insert(got.end(), more.begin(), more.end());
        SSL_process_events(client_);
        return fin;
    }));
    EXPECT_EQ(Bytes({'a', 'b', 'c'}), got);
    // Once the peer acknowledged everything with the end, the part is
    // finished; resizing its buffer then changes nothing.
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return SSL_get_stream_write_status(s) == SSL_STREAM_STATE_FINISHED;
    }));
    EXPECT_EQ(0, SSL_get_stream_write_error(s, nullptr));
    EXPECT_EQ(1, kvrl_quic_set_write_buffer_size(s, 100));
    EXPECT_EQ(nullptr, xso_of(s)->stream->sstream);  // released with the acknowledged end
    // While sending, the buffer takes the new size; a receive-only stream
    // has none to size.
    ASSERT_EQ(1, kvrl_quic_set_write_buffer_size(r, 50000));
    EXPECT_EQ(50000u, kvrl_quic_sstream_buffer_size(xso_of(r)->stream->sstream));

    const SSL_STREAM_RESET_ARGS args{42};
    ASSERT_EQ(1, SSL_write(r, "x", 1));
    ASSERT_EQ(1, SSL_reset_stream(r, &args));
    EXPECT_EQ(SSL_STREAM_STATE_RESET_LOCAL, SSL_get_stream_write_status(r));
    uint64_t code = 0;
    EXPECT_EQ(1, SSL_get_stream_write_error(r, &code));
    EXPECT_EQ(42u, code);
    ERR_clear_all();
    EXPECT_GE(0, SSL_write(r, "y", 1));
    EXPECT_EQ(SSL_R_STREAM_RESET, newest_reason());
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        QUIC_STREAM *q = server_stream(4);
        return q != nullptr && q->recv_state == QUIC_RSTREAM_STATE_RESET_RECVD;
    }));
    EXPECT_EQ(42u, server_stream(4)->peer_reset_stream_aec);
    SSL_release(s);
    SSL_release(r);
}

TEST_F(QuicXsoStates, PeerResetAndStopSendingAreReportedWithTheirCodes) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(2, SSL_write(s, "hi", 2));
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return server_recv(0).size() == 2 || server_stream(0) != nullptr;
    }));
    on_server([&](QUIC_CHANNEL *ch, QUIC_STREAM_MAP *qsm) {
        QUIC_STREAM *q = kvrl_quic_channel_get_stream_by_id(ch, 0);
        ASSERT_NE(nullptr, q);
        ASSERT_EQ(1, kvrl_quic_stream_map_use_send_part(qsm, q));
        ASSERT_EQ(1, kvrl_quic_stream_map_reset_send(qsm, q, 7));
        ASSERT_EQ(1, kvrl_quic_stream_map_stop_sending(qsm, q, 9));
        kvrl_quic_stream_map_update_state(qsm, q);
    });
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return SSL_get_stream_read_status(s) == SSL_STREAM_STATE_RESET_REMOTE &&
               xso_of(s)->stream->send_state == QUIC_SSTREAM_STATE_RESET_SENT;
    }));
    // The client answered the STOP_SENDING with a reset of its own, with
    // the peer's code: its sending part is reset locally.
    EXPECT_EQ(SSL_STREAM_STATE_RESET_LOCAL, SSL_get_stream_write_status(s));
    uint64_t code = 0;
    EXPECT_EQ(1, SSL_get_stream_read_error(s, &code));
    EXPECT_EQ(7u, code);
    EXPECT_EQ(1, SSL_get_stream_write_error(s, &code));
    EXPECT_EQ(9u, code);
    EXPECT_EQ(1, SSL_has_buffered_input(s));  // the reset is for read to report
    unsigned char b[4];
    for (int again = 0; again < 2; ++again) {
        ERR_clear_all();
        EXPECT_GE(0, SSL_read(s, b, sizeof b));
        EXPECT_EQ(SSL_R_STREAM_RESET, newest_reason());
    }
    SSL_release(s);
}

// The cleanse option reaches the buffers a stream already has, set and
// cleared on the stream itself or through its connection's default stream.
TEST_F(QuicXsoStates, TheCleanseOptionReachesTheStreamsBuffers) {
    start_server();
    make_client(false);
    // The connection's default stream, made by the first write.
    ASSERT_EQ(2, SSL_write(client_, "hi", 2));
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(2, SSL_write(s, "hi", 2));
    for (SSL *obj : {client_, s}) {
        SCOPED_TRACE(obj == client_ ? "default stream" : "stream object");
        QUIC_STREAM *qs =
            obj == client_ ? reinterpret_cast<QUIC_CONNECTION *>(client_)->default_xso->stream : xso_of(s)->stream;
        ASSERT_NE(nullptr, qs->sstream);
        ASSERT_NE(nullptr, qs->rstream);
        EXPECT_EQ(0, qs->sstream->secure_clear);
        EXPECT_EQ(0, qs->rstream->frames.secure_clear);
        (void)SSL_add_option_bits(obj, 0x2);
        EXPECT_EQ(1, qs->sstream->secure_clear);
        EXPECT_EQ(1, qs->rstream->frames.secure_clear);
        (void)SSL_remove_option_bits(obj, 0x2);
        EXPECT_EQ(0, qs->sstream->secure_clear);
        EXPECT_EQ(0, qs->rstream->frames.secure_clear);
    }
    SSL_release(s);
}

// A stream's read that finds nothing waits for reading, and the stream says
// so (not its handshake connection, which waits for nothing).
TEST_F(QuicXsoStates, AStreamWaitingForDataReportsReading) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(SSL_NOTHING, SSL_get_wait_reason(s));
    unsigned char b[4];
    const int r = SSL_read(s, b, sizeof b);
    EXPECT_GE(0, r);
    EXPECT_EQ(kWantRead, SSL_classify_result(s, r));
    EXPECT_EQ(SSL_READING, SSL_get_wait_reason(s));
    SSL_release(s);
}

TEST_F(QuicXsoStates, ClosedConnectionReportsEveryPartClosed) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(SSL_STREAM_STATE_OK, SSL_get_stream_read_status(s));
    EXPECT_EQ(0, SSL_has_buffered_input(s));
    // Closing at once (no stream flush, no wait) terminates the channel.
    constexpr uint64_t kNoFlushNoBlock = 0x2 | 0x4;
    SSL_shutdown_with_flags(client_, kNoFlushNoBlock, nullptr, 0);
    EXPECT_EQ(SSL_STREAM_STATE_CONN_CLOSED, SSL_get_stream_read_status(s));
    EXPECT_EQ(SSL_STREAM_STATE_CONN_CLOSED, SSL_get_stream_write_status(s));
    EXPECT_EQ(-1, SSL_get_stream_read_error(s, nullptr));
    // A reason to call read: it reports the closure.
    EXPECT_EQ(1, SSL_has_buffered_input(s));
    ERR_clear_all();
    EXPECT_EQ(nullptr, SSL_open_stream(client_, 0));
    EXPECT_EQ(SSL_R_PROTOCOL_IS_SHUTDOWN, newest_reason());
    ERR_clear_all();
    EXPECT_GE(0, SSL_write(s, "x", 1));
    EXPECT_EQ(SSL_R_PROTOCOL_IS_SHUTDOWN, newest_reason());
    SSL_release(s);
}

// ---- Writes ----

class QuicXsoWrites : public QuicXso {};

TEST_F(QuicXsoWrites, UnsupportedFlagsAreRefused) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    for (uint64_t flags : {uint64_t{0x2}, uint64_t{1} << 32, uint64_t{0x3}}) {
        SCOPED_TRACE(flags);
        size_t n = 9;
        ERR_clear_all();
        EXPECT_EQ(0, SSL_write_with_flags(s, "abc", 3, flags, &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(SSL_R_UNSUPPORTED_WRITE_FLAG, newest_reason());
    }
    // The conclude flag ends the stream after the data, also with none.
    size_t n = 0;
    ASSERT_EQ(1, SSL_write_with_flags(s, "abc", 3, SSL_WRITE_FLAG_CONCLUDE, &n));
    EXPECT_EQ(3u, n);
    SSL *z = SSL_open_stream(client_, 0);
    ASSERT_EQ(1, SSL_write_with_flags(z, "", 0, SSL_WRITE_FLAG_CONCLUDE, &n));
    bool fin0 = false, fin4 = false;
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        server_recv(0, &fin0);
        server_recv(4, &fin4);
        return fin0 && fin4;
    }));
    SSL_release(s);
    SSL_release(z);
}

// A zero-length concluding write meets the send part's rules: a stream
// that has its end already, or has no send part (whose buffer it would
// otherwise touch), is refused.
TEST_F(QuicXsoWrites, AnEmptyConcludingWriteNeedsAUsableSendPart) {
    start_server();
    make_client(false);
    ASSERT_EQ(1, SSL_set_default_stream(client_, SSL_DEFAULT_STREAM_MODE_NONE));
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    size_t n = 9;
    ASSERT_EQ(1, SSL_write_with_flags(s, "", 0, SSL_WRITE_FLAG_CONCLUDE, &n));
    EXPECT_EQ(0u, n);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_write_with_flags(s, "", 0, SSL_WRITE_FLAG_CONCLUDE, &n));
    EXPECT_EQ(SSL_R_STREAM_FINISHED, newest_reason());
    server_open(true, pattern(5), false);
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        return SSL_incoming_stream_count(client_) == 1;
    }));
    SSL *r = SSL_take_incoming_stream(client_, SSL_ACCEPT_STREAM_NO_BLOCK);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(nullptr, xso_of(r)->stream->sstream);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_write_with_flags(r, "", 0, SSL_WRITE_FLAG_CONCLUDE, &n));
    EXPECT_EQ(SSL_R_STREAM_RECV_ONLY, newest_reason());
    SSL_release(r);
    SSL_release(s);
}

// All-or-nothing: a write beyond the stream's credit wants write, a retry
// must repeat length and buffer ("bad write retry" otherwise, unless the
// buffer may move), and the completing retry reports the whole length.
class QuicXsoRetry : public QuicXso, public ::testing::WithParamInterface<bool> {};

TEST_P(QuicXsoRetry, AllOrNothingRetryMustRepeatTheWrite) {
    const bool moving = GetParam();
    ServerLimits lim;
    lim.stream_window = 1000;
    start_server(lim);
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    if (moving) {
        SSL_control(s, kCtrlSetMode, SSL_MODE_MOVABLE_WRITE_BUFFER, nullptr);
    }
    const Bytes data = pattern(5000, 5);
    const Bytes copy = data;
    ASSERT_LE(SSL_write(s, data.data(), 5000), 0);
    EXPECT_EQ(kWantWrite, SSL_classify_result(s, -1));
    ERR_clear_all();
    EXPECT_LE(SSL_write(s, data.data(), 4999), 0);
    EXPECT_EQ(SSL_R_BAD_WRITE_RETRY, newest_reason());
    ERR_clear_all();
    const int r = SSL_write(s, copy.data(), 5000);
    EXPECT_LE(r, 0);
    if (!moving) {
        EXPECT_EQ(SSL_R_BAD_WRITE_RETRY, newest_reason());
    } else {
        EXPECT_EQ(kWantWrite, SSL_classify_result(s, -1));
    }
    Bytes got;
    int done = 0;
    ASSERT_TRUE(until([&] {
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        if (done <= 0) {
            done = SSL_write(s, moving ? copy.data() : data.data(), 5000);
        }
        return done > 0 && got.size() >= data.size();
    }));
    EXPECT_EQ(5000, done);
    EXPECT_EQ(data, got);
    SSL_release(s);
}

INSTANTIATE_TEST_SUITE_P(Buffers, QuicXsoRetry, ::testing::Values(false, true));

TEST_F(QuicXsoWrites, PartialWritesTakeWhatTheCreditAllows) {
    ServerLimits lim;
    lim.stream_window = 1000;
    start_server(lim);
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    SSL_control(s, kCtrlSetMode, SSL_MODE_PARTIAL_WRITES, nullptr);
    const Bytes data = pattern(5000, 9);
    EXPECT_EQ(1000, SSL_write(s, data.data(), 5000));
    EXPECT_GE(0, SSL_write(s, data.data() + 1000, 4000));
    EXPECT_EQ(kWantWrite, SSL_classify_result(s, -1));
    size_t sent = 1000;
    Bytes got;
    ASSERT_TRUE(until([&] {
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        if (sent < data.size()) {
            const int n = SSL_write(s, data.data() + sent, static_cast<int>(data.size() - sent));
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return got.size() >= data.size();
    }));
    EXPECT_EQ(data, got);
    SSL_release(s);
}

// The send buffer grows with a write that needs room, to 6 MiB and no
// further.
TEST_F(QuicXsoWrites, SendBufferGrowsToSixMebibytes) {
    ServerLimits lim;
    lim.stream_window = 16 * 1024 * 1024;
    lim.conn_window = 16 * 1024 * 1024;
    start_server(lim);
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    SSL_control(s, kCtrlSetMode, SSL_MODE_PARTIAL_WRITES, nullptr);
    QUIC_SSTREAM *ss = xso_of(s)->stream->sstream;
    const size_t before = kvrl_quic_sstream_buffer_size(ss);
    EXPECT_LT(before, size_t{6291456});
    const Bytes small = pattern(before + 100);
    ASSERT_EQ(static_cast<int>(small.size()), SSL_write(s, small.data(), static_cast<int>(small.size())));
    EXPECT_GE(kvrl_quic_sstream_buffer_size(ss), small.size());
    const Bytes big = pattern(7 * 1024 * 1024, 2);
    const int n = SSL_write(s, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(size_t{6291456}, kvrl_quic_sstream_buffer_size(ss));
    EXPECT_GT(n, 0);
    EXPECT_LE(static_cast<size_t>(n), size_t{6291456});
    SSL_release(s);
}

// A write that overflows the send buffer grows it by what the write lacks,
// no more; the bytes reach the peer whole across the moves.
TEST_F(QuicXsoWrites, SendBufferGrowsByTheWritesShortfall) {
    ServerLimits lim;
    lim.stream_window = 16 * 1024 * 1024;
    lim.conn_window = 16 * 1024 * 1024;
    start_server(lim);
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    SSL_control(s, kCtrlSetMode, SSL_MODE_PARTIAL_WRITES, nullptr);
    QUIC_SSTREAM *ss = xso_of(s)->stream->sstream;
    const size_t before = kvrl_quic_sstream_buffer_size(ss);
    ASSERT_GT(before, size_t{0});
    ASSERT_EQ(size_t{0}, kvrl_quic_sstream_buffer_used(ss));
    const Bytes data = pattern(before * 3, 5);
    // One byte past the buffer: grown by that byte.
    ASSERT_EQ(static_cast<int>(before + 1), SSL_write(s, data.data(), static_cast<int>(before + 1)));
    EXPECT_EQ(before + 1, kvrl_quic_sstream_buffer_size(ss));
    // The rest in one write: grown by the room it lacks.
    const size_t rest = data.size() - (before + 1);
    const size_t size = kvrl_quic_sstream_buffer_size(ss);
    const size_t need = size + rest - kvrl_quic_sstream_buffer_avail(ss);
    ASSERT_EQ(static_cast<int>(rest), SSL_write(s, data.data() + before + 1, static_cast<int>(rest)));
    EXPECT_EQ(need, kvrl_quic_sstream_buffer_size(ss));
    Bytes got;
    ASSERT_TRUE(until([&] {
        (void)SSL_process_events(client_);
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= data.size();
    }));
    EXPECT_EQ(data, got);
    SSL_release(s);
}

// ---- Blocking use ----

class QuicXsoBlocking : public QuicXso {};

TEST_F(QuicXsoBlocking, ReadWaitsForDataAndWriteForCredit) {
    ServerLimits lim;
    lim.stream_window = 16 * 1024;
    start_server(lim);
    make_client(true);
    const Bytes data = pattern(200 * 1024, 4);
    std::atomic<bool> stop{false};
    Bytes got;
    std::thread reader([&] {
        SocketTask task(opener_);
        for (int i = 0; i < 10000 && !stop.load() && got.size() < data.size(); ++i) {
            if (server_channel() != nullptr && server_stream(0) != nullptr) {
                const Bytes more = server_recv(0);
                got.insert(got.end(), more.begin(), more.end());
            }
            KVRL_pause_ms(1);
        }
        if (got.size() >= data.size()) {
            server_send(0, pattern(77, 8), true);
        }
    });
    // The whole buffer goes in one blocking call, beyond the credit.
    EXPECT_EQ(static_cast<int>(data.size()), SSL_write(client_, data.data(), static_cast<int>(data.size())));
    unsigned char buf[128];
    const int n = SSL_read(client_, buf, sizeof buf);  // waits for the reply
    stop = true;
    reader.join();
    EXPECT_EQ(data, got);
    ASSERT_EQ(77, n);
    EXPECT_EQ(pattern(77, 8), Bytes(buf, buf + 77));
    EXPECT_EQ(0, SSL_read(client_, buf, sizeof buf));
    EXPECT_EQ(kZeroReturn, SSL_classify_result(client_, 0));
}

// Waits until the client has nothing due before its ping: everything sent
// and acknowledged, no acknowledgement of ours pending.
bool client_quiet(SSL *c) {
    for (int i = 0; i < 5000; ++i) {
        SSL_process_events(c);
        SSL_TIME_VALUE tv{};
        int infinite = 0;
        if (SSL_event_timeout(c, &tv, &infinite) == 1 && (infinite != 0 || tv.seconds >= 2)) {
            return true;
        }
        KVRL_pause_ms(1);
    }
    return false;
}

// A blocking write appends in its wait's predicate, after the tick that
// brought the credit: when that tick had nothing else to send (its
// acknowledgement already out), its deadline is the ping, seconds away,
// and the wait must not sleep until then with the bytes unsent.  This is
// that sequence through the reactor's wait itself.
TEST_F(QuicXsoBlocking, BytesQueuedBetweenTheTickAndTheWaitGoOutAtOnce) {
    start_server();
    make_client(false);
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(100, SSL_write(s, pattern(100).data(), 100));
    Bytes got;
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() == 100;
    }));
    ASSERT_TRUE(client_quiet(client_));

    struct Wait {
        QUIC_STREAM *qs;
        QUIC_STREAM_MAP *qsm;
        QUIC_REACTOR *rtor;
        Bytes more;
        int calls = 0;
        bool due = false;
        KVRL_TIME_VALUE first = 0;
    } w{xso_of(s)->stream, kvrl_quic_channel_get_qsm(xso_of(s)->conn->ch),
        kvrl_quic_engine_get0_reactor(xso_of(s)->obj.engine), pattern(5000, 3)};
    const auto pred = [](void *arg) -> int {
        auto *v = static_cast<Wait *>(arg);
        if (v->calls++ == 0) {
            // What the blocking write's predicate does with new credit.
            size_t n = 0;
            if (kvrl_quic_sstream_append(v->qs->sstream, v->more.data(), v->more.size(), &n) != 1 ||
                n != v->more.size()) {
                return -1;
            }
            kvrl_quic_stream_map_update_state(v->qsm, v->qs);
            v->first = kvrl_time_now();
            v->due = kvrl_quic_reactor_get_tick_deadline(v->rtor) <= v->first;
            return 0;
        }
        if (kvrl_time_now() - v->first > 3000 * KVRL_TIME_MS) {
            return -1;  // slept on the old deadline
        }
        return kvrl_quic_sstream_has_pending(v->qs->sstream) ? 0 : 1;
    };
    kvrl::sys::mutex_obtain(w.rtor->mutex);
    const int r = kvrl_quic_reactor_block_until_pred(w.rtor, pred, &w, 0);
    kvrl::sys::mutex_release(w.rtor->mutex);
    EXPECT_TRUE(w.due);
    EXPECT_EQ(1, r);
    got.clear();
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= w.more.size();
    }));
    EXPECT_EQ(w.more, got);
    SSL_release(s);
}

// ---- Explicit event handling ----

class QuicXsoEvents : public QuicXso {};

// Without automatic ticks a write only queues its bytes: the event timeout
// must then say that events are due now, or an application that waits for
// it before handling events leaves them unsent until the ping.
TEST_F(QuicXsoEvents, AWriteWithoutATickMakesEventsDueNow) {
    start_server();
    make_client(false);
    ASSERT_EQ(1, SSL_set_value_uint(client_, 0, 6, kQuicEventsExplicit));
    SSL *s = SSL_open_stream(client_, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(client_quiet(client_));
    const Bytes data = pattern(3000, 5);
    ASSERT_EQ(3000, SSL_write(s, data.data(), 3000));
    SSL_TIME_VALUE tv{1, 1};
    int infinite = 1;
    ASSERT_EQ(1, SSL_event_timeout(client_, &tv, &infinite));
    EXPECT_EQ(0, infinite);
    EXPECT_EQ(0u, tv.seconds);
    EXPECT_EQ(0u, tv.microseconds);
    // Nothing went out before events were handled.
    EXPECT_EQ(0u, server_recv(0).size());
    Bytes got;
    ASSERT_TRUE(until([&] {
        SSL_process_events(client_);
        const Bytes more = server_recv(0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= data.size();
    }));
    EXPECT_EQ(data, got);
    SSL_release(s);
}

// ---- Peek and pending ----

class QuicXsoPending : public QuicXso {};

TEST_F(QuicXsoPending, PeekKeepsTheBytesAndPendingCountsThem) {
    start_server();
    make_client(false);
    const Bytes data = pattern(10, 6);
    server_open(false, data, true);
    unsigned char b[32];
    size_t n = 0;
    ASSERT_TRUE(until([&] { return SSL_peek_sized(client_, b, 4, &n) == 1; }));
    EXPECT_EQ(4u, n);
    EXPECT_EQ(10, SSL_pending_bytes(client_));
    EXPECT_EQ(1, SSL_has_buffered_input(client_));
    ASSERT_EQ(10, SSL_read(client_, b, sizeof b));
    EXPECT_EQ(data, Bytes(b, b + 10));
    EXPECT_EQ(0, SSL_pending_bytes(client_));
    // Everything is read with the end: the receive part is all read, and
    // only the channel's own input would count now; the next read still
    // reports the end.
    EXPECT_EQ(0, SSL_has_buffered_input(client_));
    EXPECT_EQ(0, SSL_read(client_, b, sizeof b));
    EXPECT_EQ(kZeroReturn, SSL_classify_result(client_, 0));
}

}  // namespace
