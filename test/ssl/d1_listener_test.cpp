// The DTLS listener with datagrams fed to its demultiplexer from chosen
// peer addresses under a settable clock: connections made per peer, the
// pending and accept limits, handshake timeouts, the accept call, the
// numbered values, BIO replacement, poll events, and the listener and
// domain calls of the common API.  Several tasks feed, drive and accept
// at once in the concurrency test.
#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include "platform/host/exec.h"
#include "platform/host/socket.h"
#include "ssl/d1_lib.h"
#include "ssl/d1_listener.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ssl_test::Reason;
using ssl_test::take_reason;

// The test's clock: set by the test's own task only, between calls.
KVRL_TIME_VALUE clock_now(void *arg) { return *static_cast<const KVRL_TIME_VALUE *>(arg); }

// Time values count nanoseconds: the default handshake timeout of 30000 ms is 30 * kSecond on this
// clock.
constexpr KVRL_TIME_VALUE kSecond = 1'000'000'000ULL;

BIO_ADDR peer(uint16_t n) {
    BIO_ADDR a{};
    const unsigned char ip[4] = {198, 51, 100, uint8_t(n >> 8)};
    // The bytes are written high byte first and copied unchanged, so the port is in network order
    // whatever the byte order of the host.
    const unsigned char port[2] = {0x10, uint8_t(n)};
    unsigned short stored = 0;
    std::memcpy(&stored, port, 2);
    EXPECT_EQ(1, BIO_ADDR_set_raw(&a, BIO_AF_INET, ip, 4, stored));
    return a;
}

// Owns the context, the listener under test and the far half of its write pair. A test that
// releases or replaces l_ or far_ itself must reset the field, because TearDown releases whatever
// the fields hold.
class DtlsListener : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(DTLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
    }
    // The listener goes before the far half it writes towards and before the context it was made
    // from. Clearing the errors keeps one test's leftovers out of the next one's take_reason.
    void TearDown() override {
        SSL_release(l_);
        BIO_free(far_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    // A listener with a write BIO (the near half of a datagram pair) and
    // the test's clock.
    void make(uint64_t flags) {
        l_ = SSL_new_listener(ctx_, flags | SSL_LISTENER_FLAG_NO_BLOCKING);
        ASSERT_NE(nullptr, l_);
        // The listener is given the address of now_, not a reading of it, so a test moves time
        // just by changing the field.
        ASSERT_EQ(1, dtls_listener_set_time_source(l_, clock_now, &now_));
        BIO *near = nullptr;
        ASSERT_EQ(1, BIO_new_datagram_pair(&near, 0, &far_, 0));
        // The near half is handed over here and is not freed by the fixture; far_ alone stays with
        // the test.
        SSL_set_write_bio(l_, near);
    }
    // Puts a datagram straight into the demultiplexer as if it had come from the peer, with no
    // socket involved. The check covers only the feeding: a peer turned away by a limit, a
    // callback or a lacking write BIO still gives 1 here.
    void feed(uint16_t from, const std::string &what = "hello") {
        const BIO_ADDR a = peer(from);
        ASSERT_EQ(
            1, kvrl_dgram_demux_feed(dtls_listener_get_demux(l_), reinterpret_cast<const unsigned char *>(what.data()),
                                     what.size(), &a, nullptr));
    }
    // Runs one round of the listener's work on its pending connections. The result says whether a
    // connection became ready and is not a count: the limit test queues two in one pass and still
    // gets 1.
    int pass() {
        int more = 0;
        return dtls_listener_process(dtls_listener_from_object(l_), 1, &more);
    }
    // Looks up a connection that has left the pending state by its peer's address. The pointer is
    // only borrowed, so callers do not release it.
    SSL *accepted(uint16_t from) {
        const BIO_ADDR a = peer(from);
        return dtls_listener_find_accepted(dtls_listener_from_object(l_), &a);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *l_ = nullptr;
    BIO *far_ = nullptr;
    // Read by the listener through the pointer given in make, so it has to live as long as the
    // listener does.
    KVRL_TIME_VALUE now_ = 1000 * kSecond;
};

TEST_F(DtlsListener, IsMadeOnlyOnDtlsContextsAndOnlyWithoutBlockingSupport) {
    SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, tls);
    // A context of the wrong protocol gives null with nothing on the error queue, whereas a null
    // context, checked below, leaves a reason.
    EXPECT_EQ(nullptr, SSL_new_listener(tls, SSL_LISTENER_FLAG_NO_BLOCKING));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL_CTX_release(tls);
    EXPECT_EQ(nullptr, SSL_new_listener(nullptr, 0));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_NULL_SSL_CTX}), take_reason());
    // No condition variables on this platform: blocking support cannot be
    // built, so only flag 0x8 makes a listener.
    EXPECT_EQ(nullptr, SSL_new_listener(ctx_, 0));
    // The refusal's reason is not checked, so whatever it left is dropped before the listener is
    // made.
    ERR_clear_all();
    make(0);
    EXPECT_EQ(SSL_KIND_DTLS_LISTENER, l_->type);
    EXPECT_EQ(1, SSL_object_is_listener(l_));
    EXPECT_EQ(l_, SSL_get0_listener_object(l_));
    EXPECT_EQ(1, SSL_start_listening(l_));
}

TEST_F(DtlsListener, NumberedValuesFollowTheirRules) {
    make(0);
    uint64_t v = 0;
    // The defaults are read first, since the refused rows of the table below expect to find them
    // unchanged.
    ASSERT_EQ(1, SSL_get_value_uint(l_, 0, SSL_VALUE_DTLS_MAX_PENDING, &v));
    EXPECT_EQ(256u, v);
    ASSERT_EQ(1, SSL_get_value_uint(l_, 0, SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, &v));
    EXPECT_EQ(30000u, v);
    ASSERT_EQ(1, SSL_get_value_uint(l_, 0, SSL_VALUE_DTLS_DATAGRAM_SIZE, &v));
    EXPECT_EQ(2000u, v);

    // Each row sets a value and gives what must be read back, so the order of rows matters: a
    // refused set keeps the earlier value. Values too large are cut to the limit, as 1 << 40 to
    // 0xFFFFFFFF and 70000 to 65535. For the timeout, 18446744073709 ms times 1000000 still fits
    // 64 bits as nanoseconds; one millisecond more does not, and reads back as UINT64_MAX.
    struct Case {
        uint32_t id;
        uint64_t set;
        int ok;
        uint64_t get;
    } const kCases[] = {
        {SSL_VALUE_DTLS_MAX_PENDING, 0, 0, 256},
        {SSL_VALUE_DTLS_MAX_PENDING, 5, 1, 5},
        {SSL_VALUE_DTLS_MAX_PENDING, uint64_t(1) << 40, 1, 0xFFFFFFFFu},
        {SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, 0, 0, 30000},
        {SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, 1500, 1, 1500},
        {SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, 18'446'744'073'709ULL, 1, 18'446'744'073'709ULL},
        {SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, 18'446'744'073'710ULL, 1, UINT64_MAX},
        {SSL_VALUE_DTLS_DATAGRAM_SIZE, 1199, 0, 2000},
        {SSL_VALUE_DTLS_DATAGRAM_SIZE, 1200, 1, 1200},
        {SSL_VALUE_DTLS_DATAGRAM_SIZE, 70000, 1, 65535},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::to_string(c.id) + " := " + std::to_string(c.set));
        EXPECT_EQ(c.ok, SSL_set_value_uint(l_, 0, c.id, c.set));
        if (!c.ok) {
            EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT}), take_reason());
        }
        // Read back after refusals too, which shows that a failed set left the value alone.
        ASSERT_EQ(1, SSL_get_value_uint(l_, 0, c.id, &v));
        EXPECT_EQ(c.get, v);
    }
    // The second argument is the value class, and only 0 is accepted here. A bad class, an unknown
    // id and a null output each have their own reason.
    EXPECT_EQ(0, SSL_get_value_uint(l_, 1, SSL_VALUE_DTLS_MAX_PENDING, &v));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS}), take_reason());
    EXPECT_EQ(0, SSL_get_value_uint(l_, 0, 20, &v));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE}), take_reason());
    EXPECT_EQ(0, SSL_get_value_uint(l_, 0, SSL_VALUE_DTLS_MAX_PENDING, nullptr));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT}), take_reason());
    SSL *conn = SSL_new(ctx_);
    // On a plain connection the reason depends on the entry point: the generic getter reports an
    // unsupported protocol, the DTLS setter called directly reports listener use only.
    EXPECT_EQ(0, SSL_get_value_uint(conn, 0, SSL_VALUE_DTLS_MAX_PENDING, &v));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL}), take_reason());
    EXPECT_EQ(0, kvrl_dtls_set_value_uint(conn, 0, SSL_VALUE_DTLS_MAX_PENDING, 1));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_LISTENER_USE_ONLY}), take_reason());
    SSL_release(conn);
}

TEST_F(DtlsListener, DatagramsOfOnePeerShareItsConnection) {
    make(0);
    feed(1);
    feed(1, "again");
    feed(2);
    // Three datagrams from two peers make two connections. No pass has run, so both are still
    // pending and none can be accepted.
    EXPECT_EQ(2u, dtls_listener_pending_count(l_));
    EXPECT_EQ(1, dtls_listener_work_pending(l_));
    EXPECT_EQ(0u, SSL_incoming_connection_count(l_));
}

// Without validation a connection is ready after its first step; it is then
// found by its peer's address, and its peer's datagrams go to it without
// new work for the listener.
TEST_F(DtlsListener, WithoutValidationAConnectionIsQueuedAfterItsFirstStep) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    feed(7);
    EXPECT_EQ(1, pass());
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    EXPECT_EQ(1u, SSL_incoming_connection_count(l_));
    uint64_t ev = 0;
    // Both events are asked for, but only the waiting connection is reported; a listener with a
    // queue does not count as readable.
    ASSERT_EQ(1, dtls_listener_poll_events(l_, DTLS_POLL_EVENT_IC | DTLS_POLL_EVENT_R, 0, &ev));
    EXPECT_EQ(DTLS_POLL_EVENT_IC, ev);
    SSL *c = accepted(7);
    ASSERT_NE(nullptr, c);
    // The peer's connection is already queued, so this datagram must neither start a second one
    // nor give the listener anything to do.
    feed(7, "more");
    EXPECT_EQ(0, dtls_listener_work_pending(l_));
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    // No read BIO: with flag 0x1 the queue is taken as it is.
    SSL *got = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK);
    // Accept hands out the very object that the lookup found and takes it off the queue. The next
    // call finds the queue empty, which is a plain null and not an error.
    ASSERT_EQ(c, got);
    EXPECT_EQ(0u, SSL_incoming_connection_count(l_));
    EXPECT_EQ(nullptr, SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // The accepted connection holds the listener: releasing the
    // application's reference to the listener first is safe.
    SSL_release(l_);
    // Reset so that TearDown does not release the listener a second time.
    l_ = nullptr;
    EXPECT_EQ(SSL_get_write_bio(got), SSL_get_write_bio(got));
    SSL_release(got);
}

TEST_F(DtlsListener, AcceptWithoutAReadBioNeedsTheNoBlockFlag) {
    make(0);
    EXPECT_EQ(nullptr, SSL_accept_incoming(l_, 0));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_BIO_NOT_SET}), take_reason());
    // With the flag, an empty queue is an ordinary answer: null again, but this time no error.
    EXPECT_EQ(nullptr, SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL *conn = SSL_new(ctx_);
    EXPECT_EQ(nullptr, kvrl_dtls_accept_connection(conn, 0));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT}), take_reason());
    SSL_release(conn);
}

TEST_F(DtlsListener, PendingAndQueuedConnectionsCountAgainstTheLimit) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    // The limit covers pending and queued connections together. Peers 1 and 2 are queued by one
    // pass and peer 3 is pending, which makes 3, so the datagram of peer 4 creates nothing.
    ASSERT_EQ(1, SSL_set_value_uint(l_, 0, SSL_VALUE_DTLS_MAX_PENDING, 3));
    feed(1);
    feed(2);
    EXPECT_EQ(1, pass());
    feed(3);
    feed(4);  // two queued and one pending: no room
    EXPECT_EQ(1u, dtls_listener_pending_count(l_));
    EXPECT_EQ(2u, SSL_incoming_connection_count(l_));
    // Accepting takes one off the queue, leaving 1 queued and 1 pending. Peer 4 now fits, and the
    // pending count goes from 1 to 2.
    SSL *first = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK);
    ASSERT_NE(nullptr, first);
    feed(4);  // a slot is free again
    EXPECT_EQ(2u, dtls_listener_pending_count(l_));
    // An accepted connection belongs to the caller, who has to release it.
    SSL_release(first);
}

TEST_F(DtlsListener, OldPendingConnectionsAreDropped) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    feed(1);
    now_ += 29 * kSecond;
    feed(2);
    now_ += 2 * kSecond;  // peer 1 is 31 s old, peer 2 two seconds
    // The timeout is the default 30 s, so this pass drops peer 1 at 31 s and still takes peer 2
    // through its first step.
    EXPECT_EQ(1, pass());
    EXPECT_EQ(nullptr, accepted(1));
    EXPECT_NE(nullptr, accepted(2));
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));

    // UINT64_MAX switches the timeout off: peer 3 waits a million seconds and is still served.
    ASSERT_EQ(1, SSL_set_value_uint(l_, 0, SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, UINT64_MAX));
    feed(3);
    now_ += 1000000 * kSecond;
    EXPECT_EQ(1, pass());
    EXPECT_NE(nullptr, accepted(3));
}

TEST_F(DtlsListener, ANewConnectionCallbackMayRefuseAPeer) {
    struct Seen {
        int calls = 0;
        SSL *listener = nullptr;
    } seen;
    // The lambda captures nothing, so that it can be passed as a plain function pointer; its state
    // comes in through the last argument.
    SSL_CTX_set_pending_connection_callback(
        ctx_,
        [](SSL_CTX *, SSL *s, void *arg) {
            auto *st = static_cast<Seen *>(arg);
            ++st->calls;
            EXPECT_EQ(SSL_KIND_CONNECTION, s->type);
            // Zero refuses the peer. Only the first call does so, which lets the same peer try
            // again below.
            return st->calls == 1 ? 0 : 1;
        },
        &seen);
    make(0);
    feed(1);
    // A refusal leaves nothing pending and is not remembered: the peer's next datagram makes a new
    // attempt and calls the callback again.
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    feed(1);
    EXPECT_EQ(1u, dtls_listener_pending_count(l_));
    EXPECT_EQ(2, seen.calls);
}

TEST_F(DtlsListener, WithoutAWriteBioNoConnectionIsMade) {
    // Made by hand because make would attach a write BIO.
    l_ = SSL_new_listener(ctx_, SSL_LISTENER_FLAG_NO_BLOCKING);
    ASSERT_NE(nullptr, l_);
    feed(1);
    EXPECT_EQ(0u, dtls_listener_pending_count(l_));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_BIO_NOT_SET}), take_reason());
}

TEST_F(DtlsListener, ANewWriteBioReachesEveryConnection) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    feed(1);
    EXPECT_EQ(1, pass());
    // Peer 2 is left pending while peer 1 is already queued, so the replacement below meets a
    // connection in each state.
    feed(2);
    SSL *queued = accepted(1);
    ASSERT_NE(nullptr, queued);
    BIO *old = SSL_get_write_bio(l_);
    EXPECT_EQ(old, SSL_get_write_bio(queued));
    // The same BIO again changes nothing.
    SSL_set_write_bio(l_, old);
    EXPECT_EQ(old, SSL_get_write_bio(l_));
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_datagram_pair(&a, 0, &b, 0));
    SSL_set_write_bio(l_, a);
    EXPECT_EQ(a, SSL_get_write_bio(l_));
    EXPECT_EQ(a, SSL_get_write_bio(queued));
    // Peer 2 can be looked up only after this pass queues it, and by then it must already have the
    // new BIO.
    EXPECT_EQ(1, pass());
    EXPECT_EQ(a, SSL_get_write_bio(accepted(2)));
    // The old pair is no longer in use, so its far half is freed and the new one takes its place
    // for TearDown to free.
    BIO_free(far_);
    far_ = b;
}

TEST_F(DtlsListener, BlockingModeNeedsASocketReadBio) {
    make(0);
    EXPECT_EQ(0, SSL_get_blocking(l_));  // blocking asked for, but no socket to wait on
    // Switching blocking on fails without a socket, while switching it off is accepted even though
    // it is off already.
    EXPECT_EQ(0, SSL_set_blocking(l_, 1));
    EXPECT_EQ((Reason{ERR_LIB_SSL, ERR_R_UNSUPPORTED}), take_reason());
    EXPECT_EQ(1, SSL_set_blocking(l_, 0));
    EXPECT_EQ(0, SSL_get_blocking(l_));
    SSL *conn = SSL_new(ctx_);
    EXPECT_EQ(0, kvrl_dtls_set_blocking_mode(conn, 0));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT}), take_reason());
    // The generic call reaches the same refusal for a DTLS connection of
    // its own.
    EXPECT_EQ(0, SSL_set_blocking(conn, 1));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT}), take_reason());
    // A connection of its own has no mode to report, hence -1 and not 0.
    EXPECT_EQ(-1, SSL_get_blocking(conn));
    SSL_release(conn);
}

// Over loopback UDP: accept reads the socket through the demultiplexer,
// and each sender gets its own connection by its address.
TEST_F(DtlsListener, AcceptReadsTheNetworkAndTellsSendersApart) {
    kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, sockets);
    int32_t errnum = 0;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                  {KVRL_TAG_END, 0}};
    // The socket library's base and the errno variable are handed over before the first socket
    // call below.
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    const unsigned char lo[4] = {127, 0, 0, 1};
    BIO_ADDR *addr = BIO_ADDR_new();
    // Port 0 lets the system choose a free port. BIO_sock_info then writes the address really
    // bound into addr, through the pointer in info, and the senders use it as their destination.
    ASSERT_EQ(1, BIO_ADDR_set_raw(addr, BIO_AF_INET, lo, 4, 0));
    const int u = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    ASSERT_GE(u, 0);
    ASSERT_EQ(1, BIO_bind(u, addr, 0));
    BIO_SOCKINFO info{addr};
    ASSERT_EQ(1, BIO_sock_info(u, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
    SSL_set_read_bio(l_, BIO_new_datagram(u, BIO_CLOSE_ON_FREE));
    ASSERT_NE(nullptr, SSL_get_read_bio(l_));
    // A socket to wait on: blocking is possible now, and asked by default.
    EXPECT_EQ(1, SSL_get_blocking(l_));
    ASSERT_EQ(1, SSL_set_blocking(l_, 0));
    EXPECT_EQ(0, SSL_get_blocking(l_));
    BIO *senders[2] = {};
    // Each sender has a socket of its own, so the system gives each a different source port, and
    // that is how the listener tells them apart.
    for (BIO *&b : senders) {
        const int c = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        ASSERT_GE(c, 0);
        b = BIO_new_datagram(c, BIO_CLOSE_ON_FREE);
        ASSERT_NE(nullptr, b);
        ASSERT_GT(BIO_ctrl(b, BIO_DGRAM_C_SET_PEER, 0, addr), 0);
        ASSERT_EQ(5, BIO_write(b, "hello", 5));
    }
    std::vector<SSL *> got;
    // Blocking is off, so accept may return null before a datagram has arrived. At most 100 rounds
    // with sleeps of 10 ms bound the wait to about a second.
    for (int round = 0; round < 100 && got.size() < 2; ++round) {
        if (SSL *c = SSL_accept_incoming(l_, 0)) {
            got.push_back(c);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // An empty socket is not a dead network: accept answers nothing, and a
    // later sender is still heard.
    EXPECT_EQ(nullptr, SSL_accept_incoming(l_, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    const int late = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    ASSERT_GE(late, 0);
    BIO *third = BIO_new_datagram(late, BIO_CLOSE_ON_FREE);
    ASSERT_NE(nullptr, third);
    ASSERT_GT(BIO_ctrl(third, BIO_DGRAM_C_SET_PEER, 0, addr), 0);
    ASSERT_EQ(5, BIO_write(third, "hello", 5));
    for (int round = 0; round < 100 && got.size() < 3; ++round) {
        if (SSL *c = SSL_accept_incoming(l_, 0)) {
            got.push_back(c);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(3u, got.size());
    BIO_free(third);
    for (SSL *c : got) {
        SSL_release(c);
    }
    for (BIO *b : senders) {
        BIO_free(b);
    }
    BIO_ADDR_free(addr);
}

// Objects that are neither listeners nor domains: the queries up to the error check answer null,
// zero or the object itself without leaving an error, while the two calls after it fail with a
// reason.
TEST(DtlsObjects, ListenerAndDomainCallsOnOtherObjects) {
    kvrl_test::Opener opener;
    SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, tls);
    SSL *conn = SSL_new(tls);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(0, SSL_start_listening(conn));
    EXPECT_EQ(nullptr, SSL_accept_incoming(conn, 0));
    EXPECT_EQ(0u, SSL_incoming_connection_count(conn));
    EXPECT_EQ(nullptr, SSL_get0_listener_object(conn));
    EXPECT_EQ(conn, SSL_get0_connection_object(conn));
    EXPECT_EQ(1, SSL_is_connection_object(conn));
    EXPECT_EQ(0, SSL_is_domain_object(conn));
    // Null counts as a domain object here, unlike a real connection.
    EXPECT_EQ(1, SSL_is_domain_object(nullptr));
    EXPECT_EQ(0, SSL_is_quic_object(conn));
    EXPECT_EQ(0, SSL_CTX_uses_quic(tls));
    EXPECT_EQ(nullptr, SSL_new_domain_object(tls, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(-1, SSL_listen_ex(conn, conn));
    EXPECT_EQ((Reason{ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT}), take_reason());
    EXPECT_EQ(0, SSL_CTX_set_domain_flags(tls, 0));
    EXPECT_EQ((Reason{ERR_LIB_SSL, ERR_R_UNSUPPORTED}), take_reason());
    SSL_release(conn);
    SSL_CTX_release(tls);
}

TEST(DtlsObjects, DomainFlagsAreCompletedOrRefused) {
    kvrl_test::Opener opener;
    // When neither 0x1 nor 0x2 is given, 0x2 is added: 0x4 becomes 0x6 and 0x18 becomes 0x1A,
    // while 0x1 stays as it is. 0x1 together with 0x4 is refused, and so is 0x20. Bits from 32 up
    // pass through unchanged.
    struct Case {
        uint64_t in;
        int ok;
        uint64_t out;
    } const kCases[] = {
        {0, 1, 0x2},
        {0x4, 1, 0x6},
        {0x1, 1, 0x1},
        {0x18, 1, 0x1A},
        {0x5, 0, 0},
        {0x20, 0, 0},
        {uint64_t(0xABCD) << 32, 1, (uint64_t(0xABCD) << 32) | 0x2},
    };
    for (const Case &c : kCases) {
        uint64_t out = 0;
        EXPECT_EQ(c.ok, kvrl_adjust_domain_flags(c.in, &out)) << c.in;
        if (c.ok) {
            EXPECT_EQ(c.out, out) << c.in;
        }
        ERR_clear_all();
    }
}

// Our client's handshake carried by hand between its datagram pair and the
// listener (as peer 1), so that the test can age or alter the listener's
// cookie it sends back.  Only a fresh, unaltered cookie gets the
// connection handed out; a refused one leaves nothing pending.
TEST_F(DtlsListener, OnlyItsOwnFreshCookieGetsAPeerAccepted) {
    // The age limit is tested on both sides: 60 s is still accepted, 61 s is not. flip counts from
    // the first byte of the cookie itself, after its length byte.
    struct Case {
        const char *what;
        KVRL_TIME_VALUE age;  // between the HelloVerifyRequest and the answer
        int flip;             // cookie byte changed, or -1
        bool accepted;
    } const kCases[] = {
        {"fresh", 0, -1, true},
        {"sixty seconds old", 60 * kSecond, -1, true},
        {"sixty-one seconds old", 61 * kSecond, -1, false},
        {"issue time changed", 0, 7, false},
        {"MAC changed", 0, 20, false},
    };
    const std::string cert = kvrl_test::vector_path("tls12/server_rsa.pem");
    const std::string key = kvrl_test::vector_path("tls12/server_rsa.key");
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM));
    SSL_CTX *cctx = SSL_CTX_create(DTLS_client_role_method());
    ASSERT_NE(nullptr, cctx);
    // Moves every datagram waiting in one BIO to a sink.
    const auto drain = [](BIO *from, const std::function<void(std::vector<unsigned char> &)> &sink) {
        unsigned char buf[4096];
        int n = 0;
        int count = 0;
        while ((n = BIO_read(from, buf, sizeof buf)) > 0) {
            std::vector<unsigned char> d(buf, buf + n);
            sink(d);
            ++count;
        }
        return count;
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new listener and pair. The fields are cleared before make, so that a
        // failure inside it cannot lead TearDown to release the old objects again. The clock is
        // not set back, since only differences in time matter.
        SSL_release(l_);
        BIO_free(far_);
        l_ = nullptr;
        far_ = nullptr;
        make(0);
        // The listener's connections address their datagrams to the peer.
        ASSERT_EQ(1, BIO_ctrl(far_, BIO_DGRAM_C_SET_CAPS, BIO_DGRAM_CAPS_ACCEPTS_DESTINATION, nullptr));
        // 600 s is far above the ages tried. With the default of 30 s the connection would be
        // dropped for its age, and the 60 s case could not show that the cookie is still good.
        ASSERT_EQ(1, SSL_set_value_uint(l_, 0, SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS, 600000));
        SSL *cl = SSL_new(cctx);
        ASSERT_NE(nullptr, cl);
        SSL_set_client_role(cl);
        ASSERT_NE(0u, SSL_control(cl, 124, DTLS1_2_VERSION, nullptr));  // highest version
        BIO *ours = nullptr, *net = nullptr;
        ASSERT_EQ(1, BIO_new_datagram_pair(&ours, 0, &net, 0));
        // The client reads and writes through the same half and takes it over, so only net is
        // freed at the end of the case.
        SSL_set_bio_pair(cl, ours, ours);
        const BIO_ADDR from = peer(1);
        const auto to_listener = [&](std::vector<unsigned char> &d) {
            EXPECT_EQ(1, kvrl_dgram_demux_feed(dtls_listener_get_demux(l_), d.data(), d.size(), &from, nullptr));
        };
        const auto to_client = [&](std::vector<unsigned char> &d) {
            EXPECT_EQ(int(d.size()), BIO_write(net, d.data(), int(d.size())));
        };

        // -1 is expected: the client has sent its first hello and now waits for an answer.
        EXPECT_EQ(-1, SSL_do_handshake(cl));
        ASSERT_GT(drain(net, to_listener), 0);
        // An unvalidated peer is answered but not queued; its connection stays pending until the
        // cookie comes back.
        EXPECT_EQ(0, pass());
        EXPECT_EQ(1u, dtls_listener_pending_count(l_));
        ASSERT_EQ(1, drain(far_, to_client));  // the HelloVerifyRequest
        EXPECT_EQ(-1, SSL_do_handshake(cl));
        // Time moves after the cookie was issued and before it returns, so the cookie is exactly
        // this old when checked.
        now_ += c.age;
        bool seen = false;
        drain(net, [&](std::vector<unsigned char> &d) {
            // The first fragment holds the cookie: record header 13, message
            // header 12, version 2, random 32, the session id, its length.
            if (!seen) {
                seen = true;
                ASSERT_GT(d.size(), 60u);
                // 13 + 12 + 2 + 32 = 59 is the offset of the session id's length. With an empty
                // session id the cookie's length byte is at 60 and its 40 bytes are at 61 to 100,
                // which is why the size must exceed at + 40.
                const size_t at = 60 + d[59];
                ASSERT_GT(d.size(), at + 40);
                EXPECT_EQ(40u, d[at]);
                if (c.flip >= 0) {
                    d[at + 1 + size_t(c.flip)] ^= 0x01;
                }
            }
            to_listener(d);
        });
        ASSERT_TRUE(seen);
        // A refused cookie does not leave the connection waiting for another try: the pass queues
        // nothing and the pending count still falls to zero.
        EXPECT_EQ(c.accepted ? 1 : 0, pass());
        EXPECT_EQ(0u, dtls_listener_pending_count(l_));
        EXPECT_EQ(c.accepted ? 1u : 0u, SSL_incoming_connection_count(l_));
        SSL *got = accepted(1);
        EXPECT_EQ(c.accepted, got != nullptr);
        if (got != nullptr) {
            EXPECT_EQ(1u, reinterpret_cast<SSL_CONNECTION *>(got)->dtls_state->cookie_verified);
        }
        SSL_release(cl);
        BIO_free(net);
        ERR_clear_all();
    }
    SSL_CTX_release(cctx);
}

// Adds nothing to the fixture; it gives the tests with several tasks a suite name of their own, by
// which they can be selected.
class DtlsListenerConcurrency : public DtlsListener {};

// Feeding tasks, a driving task and accepting tasks at once: every peer's
// connection is accepted exactly once and nothing is lost or doubled.
TEST_F(DtlsListenerConcurrency, FeedersDriversAndAcceptorsShareTheListener) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    constexpr int kFeeders = 3, kPeersEach = 40;
    // 3 feeders with 40 peers each make 120 connections, far below 1000, so none is turned away
    // for lack of room.
    ASSERT_EQ(1, SSL_set_value_uint(l_, 0, SSL_VALUE_DTLS_MAX_PENDING, 1000));
    std::atomic<int> feeding{kFeeders};
    std::atomic<int> taken{0};
    std::vector<std::thread> tasks;
    // One list per accepting task, both made before the tasks start, so pushing needs no lock.
    std::vector<std::vector<SSL *>> got(2);
    for (int f = 0; f < kFeeders; ++f) {
        tasks.emplace_back([&, f] {
            kvrl_test::Task task(opener_);
            for (int i = 0; i < kPeersEach; ++i) {
                // The feeder's number lands in the address and i in the port, so no two feeders
                // ever use the same peer.
                const BIO_ADDR a = peer(uint16_t(f * 256 + i));
                const unsigned char d[3] = {1, 2, 3};
                // The second datagram may find its connection pending, queued or already accepted;
                // in none of these states may it make another one.
                for (int r = 0; r < 2; ++r) {
                    EXPECT_EQ(1, kvrl_dgram_demux_feed(dtls_listener_get_demux(l_), d, 3, &a, nullptr));
                }
            }
            --feeding;
        });
    }
    for (int k = 0; k < 2; ++k) {
        tasks.emplace_back([&, k] {
            kvrl_test::Task task(opener_);
            // The limit on rounds ends the test with a wrong count, and not in a hang, if a
            // connection is lost.
            for (int spins = 0; spins < 200000 && taken.load() < kFeeders * kPeersEach; ++spins) {
                // Only the first of the two tasks drives the listener, but both accept, so they
                // compete for the queue.
                if (k == 0) {
                    int more = 0;
                    EXPECT_GE(dtls_listener_process(dtls_listener_from_object(l_), 0, &more), 0);
                }
                if (SSL *c = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK)) {
                    got[k].push_back(c);
                    ++taken;
                } else if (feeding.load() == 0 && k == 1) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread &t : tasks) {
        t.join();
    }
    EXPECT_EQ(kFeeders * kPeersEach, taken.load());
    std::vector<SSL *> all;
    for (auto &v : got) {
        all.insert(all.end(), v.begin(), v.end());
    }
    // Sorting brings equal pointers together, so adjacent_find would show a connection handed out
    // twice. All are still held at this point, so no address can have been reused for a later
    // connection.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    for (SSL *c : all) {
        SSL_release(c);
    }
}

// A task changes the listener's time source while a connection of the
// listener reads the time: each read sees one of the settings, and the
// last one once the change is made.
TEST_F(DtlsListenerConcurrency, ATimeSourceSetFromAnotherTaskIsSeen) {
    make(SSL_LISTENER_FLAG_NO_VALIDATE);
    // Made directly from the context and not by a datagram, so the test owns it and has to link it
    // to the listener itself.
    SSL *ssl = SSL_new(ctx_);
    ASSERT_NE(nullptr, ssl);
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(ssl);
    ASSERT_NE(nullptr, sc->dtls_state);
    // Linked as a pending connection is: no reference on the listener.
    sc->dtls_state->listener = dtls_listener_from_object(l_);
    KVRL_TIME_VALUE first = 2000 * kSecond, second = 3000 * kSecond;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        kvrl_test::Task task(opener_);
        // The last round is i = 1999, which is odd, so the final setting is second; the check
        // after the join relies on this.
        for (int i = 0; i < 2000; ++i) {
            EXPECT_EQ(1, dtls_listener_set_time_source(l_, clock_now, i % 2 == 0 ? &first : &second));
        }
        done = true;
    });
    while (!done.load()) {
        const KVRL_TIME_VALUE t = dtls1_current_time(sc);
        // now_ is valid as well, because the reads may begin before the first change.
        if (t != now_ && t != first && t != second) {
            ADD_FAILURE() << "a time no source gives: " << t;
            // Leaves the loop only, so that the join below is still reached; destroying a thread
            // that has not been joined would end the program.
            break;
        }
    }
    setter.join();
    EXPECT_EQ(second, dtls1_current_time(sc));
    // The link was made by hand without a reference, so it is taken away by hand before the
    // connection is released.
    sc->dtls_state->listener = nullptr;
    SSL_release(ssl);
}

}  // namespace
