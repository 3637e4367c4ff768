// QUIC objects used from several tasks at once, the ThreadSanitizer build's
// concern: tasks writing and reading different streams of one connection in
// non-blocking mode while another task drives the connection's events, and
// connections of one client context, made and driven on several tasks,
// sharing the context's address-token store.  Every call takes its
// engine's mutex and the store has its own; nothing may race.
#include "test/ssl/quic/quic_api_pair.h"

#include "ssl/quic/quic_token_store.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using quic_udp::SocketTask;

constexpr int kWantRead = 2, kWantWrite = 3, kZeroReturn = 6;
constexpr auto kDeadline = std::chrono::seconds(60);

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>((i * 131 + seed * 17) >> 3);
    }
    return b;
}

bool past(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() > deadline; }

// Writes all of data on the non-blocking stream s, then concludes it: true
// when everything went before the deadline.
bool write_all(SSL *s, const Bytes &data, std::chrono::steady_clock::time_point deadline) {
    size_t off = 0;
    while (off < data.size() && !past(deadline)) {
        size_t n = 0;
        const size_t chunk = std::min<size_t>(data.size() - off, 4096);
        const int r = SSL_write_sized(s, data.data() + off, chunk, &n);
        if (r == 1) {
            off += n;
            continue;
        }
        const int e = SSL_classify_result(s, r);
        if (e != kWantWrite && e != kWantRead) {
            ADD_FAILURE() << "write error kind " << e << " at " << off;
            return false;
        }
        std::this_thread::yield();
    }
    return off == data.size() && SSL_conclude_stream(s, 0) == 1;
}

// Reads the non-blocking stream s to its end (bounded by the deadline).
Bytes read_all(SSL *s, std::chrono::steady_clock::time_point deadline) {
    Bytes got;
    unsigned char buf[4096];
    while (!past(deadline)) {
        size_t n = 0;
        const int r = SSL_read_sized(s, buf, sizeof buf, &n);
        if (r == 1) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        const int e = SSL_classify_result(s, r);
        if (e == kZeroReturn) {
            break;
        }
        if (e != kWantRead) {
            ADD_FAILURE() << "read error kind " << e << " after " << got.size();
            break;
        }
        std::this_thread::yield();
    }
    return got;
}

class QuicConnectionConcurrency : public quic_pair::QuicPairTest {
  protected:
    // A handshaken client and the connection the listener accepted for it,
    // both without a default stream and non-blocking (kept).
    void connect(SSL **c_out, SSL **a_out, SSL **l_out) {
        uint16_t port = 0;
        SSL *l = listener(0, &port);
        ASSERT_NE(nullptr, l);
        SSL *c = client(port);
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(1, SSL_set_default_stream(c, SSL_DEFAULT_STREAM_MODE_NONE));
        ASSERT_TRUE(handshake(c, {l}));
        SSL *a = nullptr;
        ASSERT_TRUE(until([&] { return (a = SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK)) != nullptr; }, {l, c}));
        keep(a);
        ASSERT_EQ(1, SSL_set_default_stream(a, SSL_DEFAULT_STREAM_MODE_NONE));
        ASSERT_EQ(1, SSL_set_blocking(a, 0));
        *c_out = c;
        *a_out = a;
        *l_out = l;
    }
};

// Two streams one way and two the other, each written or read by a task of
// its own, while a fifth task drives both ends' events: every stream
// arrives whole and in order.
TEST_F(QuicConnectionConcurrency, TasksOnDifferentStreamsOfOneConnectionWhileAnotherDrivesEvents) {
    SSL *c = nullptr, *a = nullptr, *l = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect(&c, &a, &l));
    constexpr int kStreams = 4;  // even: client to server; odd: server to client
    constexpr size_t kBytes = 192 * 1024;
    SSL *ours[kStreams] = {};
    SSL *theirs[kStreams] = {};
    std::vector<Bytes> data;
    for (int i = 0; i < kStreams; ++i) {
        data.push_back(pattern(kBytes, unsigned(i + 1)));
        ours[i] = keep(SSL_open_stream(c, 0));
        ASSERT_NE(nullptr, ours[i]);
        // One byte makes the stream known to the server, which takes it
        // before the tasks start; a stream the server writes on announces
        // itself with its client's whole, one-byte direction.
        const unsigned char first = i % 2 == 0 ? data[i][0] : 'x';
        size_t n = 0;
        ASSERT_EQ(1, SSL_write_sized(ours[i], &first, 1, &n));
        if (i % 2 == 1) {
            ASSERT_EQ(1, SSL_conclude_stream(ours[i], 0));
        }
        ASSERT_TRUE(until(
            [&] { return (theirs[i] = SSL_take_incoming_stream(a, SSL_ACCEPT_STREAM_NO_BLOCK)) != nullptr; }, {c, l}));
        keep(theirs[i]);
        ASSERT_EQ(SSL_get_stream_number(ours[i]), SSL_get_stream_number(theirs[i]));
    }
    for (int i = 1; i < kStreams; i += 2) {  // the client's byte and its end
        unsigned char b = 0;
        size_t n = 0;
        ASSERT_TRUE(until([&] { return SSL_read_sized(theirs[i], &b, 1, &n) == 1; }, {c, l}));
        ASSERT_EQ('x', b);
        ERR_clear_all();
    }

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<int> running{2 * kStreams};
    std::vector<Bytes> got(kStreams);
    std::vector<int> wrote(kStreams, 0);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kStreams; ++i) {
        SSL *writer = i % 2 == 0 ? ours[i] : theirs[i];
        SSL *reader = i % 2 == 0 ? theirs[i] : ours[i];
        const size_t from = i % 2 == 0 ? 1 : 0;  // the even streams' first byte went already
        tasks.emplace_back([&, i, writer, from] {
            SocketTask task(opener_);
            const Bytes rest(data[i].begin() + long(from), data[i].end());
            wrote[i] = write_all(writer, rest, deadline) ? 1 : 0;
            --running;
        });
        tasks.emplace_back([&, i, reader] {
            SocketTask task(opener_);
            got[i] = read_all(reader, deadline);
            --running;
        });
    }
    tasks.emplace_back([&] {
        SocketTask task(opener_);
        while (running.load() > 0 && !past(deadline)) {
            (void)SSL_process_events(c);
            (void)SSL_process_events(l);
            KVRL_pause_ms(1);
        }
    });
    for (std::thread &t : tasks) {
        t.join();
    }
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, wrote[i]);
        EXPECT_EQ(data[i], got[i]);  // the even streams' readers take the first byte too
    }
    ERR_clear_all();
}

// Tasks each make connections from one client context to one listener, the
// listener's events driven by all of them: the server's NEW_TOKEN tokens go
// into the context's one store as the other tasks' connections take theirs
// out for their Initial packets.
TEST_F(QuicConnectionConcurrency, ConnectionsOfOneContextShareItsTokenStore) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);  // validating: a token saves a Retry
    ASSERT_NE(nullptr, l);
    constexpr int kTasks = 3, kEach = 3;
    std::mutex made_lock;
    std::vector<SSL *> made;
    std::atomic<int> done{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&] {
            SocketTask task(opener_);
            for (int k = 0; k < kEach; ++k) {
                SSL *c = SSL_new(cctx_);
                ASSERT_NE(nullptr, c);
                aim(c, port);
                EXPECT_TRUE(handshake(c, {l}));
                // Long enough for the server's NEW_TOKEN to arrive.
                for (int i = 0; i < 20; ++i) {
                    (void)SSL_process_events(c);
                    (void)SSL_process_events(l);
                    if (SSL *a = SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK)) {
                        std::lock_guard<std::mutex> g(made_lock);
                        made.push_back(a);
                    }
                    KVRL_pause_ms(1);
                }
                std::lock_guard<std::mutex> g(made_lock);
                made.push_back(c);
                ERR_clear_all();
            }
            ++done;
        });
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    EXPECT_EQ(kTasks, done.load());
    // The store holds a token for the listener's address.
    BIO_ADDR *to = quic_udp::loopback(port);
    QUIC_PEER_TOKEN *token = nullptr;
    EXPECT_EQ(1, kvrl_quic_peer_token_get(cctx_, to, &token));
    kvrl_quic_peer_token_release(token);
    BIO_ADDR_free(to);
    for (SSL *s : made) {
        keep(s);
    }
    ERR_clear_all();
}

}  // namespace
