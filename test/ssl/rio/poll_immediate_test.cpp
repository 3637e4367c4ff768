// SSL_poll over our QUIC objects and a DTLS listener on loopback UDP:
// immediate mode and timeouts, the refused entries with their texts and
// counts, an unstarted connection's writability, incoming connections and
// streams, readability after data, a DTLS listener's incoming
// connection, and a DTLS connection on its own socket.
#include "test/ssl/quic/quic_api_pair.h"

#include "ssl/d1_listener.h"
#include "ssl/quic/quic_obj_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using quic_pair::take_raised;
using Clock = std::chrono::steady_clock;

SSL_POLL_ENTRY entry(SSL *s, uint64_t events) {
    SSL_POLL_ENTRY e{};
    e.desc.kind = BIO_POLL_DESCRIPTOR_TYPE_SSL;
    e.desc.value.custom = s;
    e.events = events;
    return e;
}

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class QuicPoll : public quic_pair::QuicPairTest {
  protected:
    // Polls (with a short timeout each round) until the entries report
    // something, ticking the other objects between rounds: the last result
    // count.
    size_t poll_until(std::vector<SSL_POLL_ENTRY> &es, std::initializer_list<SSL *> others) {
        const SSL_TIME_VALUE tv{0, 2000};
        size_t n = 0;
        for (int i = 0; i < 2000 && n == 0; ++i) {
            EXPECT_EQ(1, SSL_poll(es.data(), es.size(), sizeof(SSL_POLL_ENTRY), &tv, 0, &n));
            for (SSL *s : others) {
                (void)SSL_process_events(s);
            }
        }
        return n;
    }
};

TEST_F(QuicPoll, WithoutEntriesItSleepsForTheTimeoutOrReturnsAtOnce) {
    size_t n = 7;
    EXPECT_EQ(1, SSL_poll(nullptr, 0, sizeof(SSL_POLL_ENTRY), nullptr, 0, &n));
    EXPECT_EQ(0u, n);
    const SSL_TIME_VALUE tv{1, 0};
    const auto t0 = Clock::now();
    n = 7;
    EXPECT_EQ(1, SSL_poll(nullptr, 0, sizeof(SSL_POLL_ENTRY), &tv, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_GE(ms_since(t0), 950);
}

TEST_F(QuicPoll, ImmediateModeReportsOnlyWhatIsReadyAndATimeoutWaits) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *c = client(port);  // not started
    std::vector<SSL_POLL_ENTRY> es = {entry(l, SSL_POLL_EVENT_IC | SSL_POLL_EVENT_EL), entry(nullptr, SSL_POLL_EVENT_R),
                                      entry(c, SSL_POLL_EVENT_W | SSL_POLL_EVENT_R)};
    const SSL_TIME_VALUE zero{0, 0};
    size_t n = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(1, SSL_poll(es.data(), es.size(), sizeof es[0], &zero, 0, &n));
    EXPECT_LT(ms_since(t0), 200);
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0u, es[0].revents);
    EXPECT_EQ(0u, es[1].revents);  // a null object is skipped
    // An unstarted connection is writable at once, and nothing else.
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_W), es[2].revents);

    // Only the listener: nothing arrives, so the call waits out its timeout.
    es.resize(1);
    const SSL_TIME_VALUE tenth{0, 100000};
    t0 = Clock::now();
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &tenth, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_GE(ms_since(t0), 90);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicPoll, EntriesItCannotPollFailWithTheirTextsAndLaterOnesReportNothing) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *c = client(port);
    SSL *d = keep(SSL_new_domain_object(sctx_, 0));
    ASSERT_NE(nullptr, d);
    SSL_CTX *tls_ctx = SSL_CTX_create(TLS_generic_method());
    SSL *tls = SSL_new(tls_ctx);
    SSL_POLL_ENTRY socket_entry{};
    socket_entry.desc.kind = BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
    socket_entry.desc.value.fd = 0;
    socket_entry.events = SSL_POLL_EVENT_R;
    SSL_POLL_ENTRY unknown = socket_entry;
    unknown.desc.kind = 7;
    const struct {
        const char *name;
        SSL_POLL_ENTRY bad;
        const char *text;
    } cases[] = {
        {"socket", socket_entry, "SSL_poll currently does not support polling sockets"},
        {"unknown type", unknown, "SSL_poll does not support unknown poll descriptor type 7"},
        {"domain", entry(d, SSL_POLL_EVENT_R), "SSL_poll currently only supports QUIC and DTLS SSL objects"},
        {"TLS connection", entry(tls, SSL_POLL_EVENT_R), "SSL_poll currently only supports QUIC and DTLS SSL objects"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A ready entry first (counted), then the bad one, then another
        // ready one that must report nothing.
        std::vector<SSL_POLL_ENTRY> es = {entry(c, SSL_POLL_EVENT_W), k.bad, entry(c, SSL_POLL_EVENT_W)};
        es[2].revents = 0xdead;
        size_t n = 0;
        EXPECT_EQ(0, SSL_poll(es.data(), es.size(), sizeof es[0], nullptr, 0, &n));
        EXPECT_EQ(2u, n);
        EXPECT_EQ(uint64_t(SSL_POLL_EVENT_W), es[0].revents);
        EXPECT_EQ(uint64_t(SSL_POLL_EVENT_F), es[1].revents);
        EXPECT_EQ(0u, es[2].revents);
        const quic_pair::Raised r = take_raised();
        EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(r.code));
        EXPECT_EQ(SSL_R_POLL_REQUEST_NOT_SUPPORTED, ERR_CODE_REASON(r.code));
        EXPECT_EQ("poll_readout", r.func);
        EXPECT_EQ(k.text, r.data);
    }
    SSL_release(tls);
    SSL_CTX_release(tls_ctx);
}

// A plain TLS connection in a blocking round is refused with its text but
// skipped, not failed: the round waits on what else it has (here nothing,
// so until the deadline, or not at all when there is none).
TEST_F(QuicPoll, APlainTlsConnectionIsSkippedByABlockingRound) {
    SSL_CTX *tls_ctx = SSL_CTX_create(TLS_generic_method());
    SSL *tls = SSL_new(tls_ctx);
    ASSERT_NE(nullptr, tls);
    const char *text = "SSL_poll currently only supports DTLS listeners for DTLS connections";
    const auto t0 = Clock::now();
    EXPECT_EQ(1, kvrl_rio_block_on_object(tls, SSL_POLL_EVENT_R, kvrl_time_now() + 30000000u, 0));
    EXPECT_GE(ms_since(t0), 25);
    quic_pair::Raised r = take_raised();
    EXPECT_EQ(SSL_R_POLL_REQUEST_NOT_SUPPORTED, ERR_CODE_REASON(r.code));
    EXPECT_EQ("poll_translate", r.func);
    EXPECT_EQ(text, r.data);
    EXPECT_EQ(0, kvrl_rio_block_on_object(tls, SSL_POLL_EVENT_R, ~KVRL_TIME_VALUE(0), 0));
    r = take_raised();
    EXPECT_EQ(text, r.data);
    SSL_release(tls);
    SSL_CTX_release(tls_ctx);
}

TEST_F(QuicPoll, AListenerReportsAnIncomingConnection) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *c = client(port);
    ASSERT_TRUE(handshake(c, {l}));
    std::vector<SSL_POLL_ENTRY> es = {entry(l, SSL_POLL_EVENT_IC | SSL_POLL_EVENT_EL)};
    EXPECT_EQ(1u, poll_until(es, {c}));
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_IC), es[0].revents);
    SSL *a = keep(SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
    ASSERT_NE(nullptr, a);
    // Taken: nothing waits any more.
    const SSL_TIME_VALUE zero{0, 0};
    size_t n = 9;
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &zero, SSL_POLL_FLAG_NO_HANDLE_EVENT, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(QuicPoll, AConnectionReportsIncomingStreamsAndAStreamItsData) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *c = client(port);
    ASSERT_TRUE(handshake(c, {l}));
    SSL *a = nullptr;
    ASSERT_TRUE(until([&] { return (a = SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK)) != nullptr; }, {l, c}));
    keep(a);
    ASSERT_EQ(1, SSL_set_default_stream(a, SSL_DEFAULT_STREAM_MODE_NONE));  // streams are taken one by one
    ASSERT_EQ(1, SSL_set_incoming_stream_rule(a, SSL_INCOMING_STREAM_POLICY_ACCEPT, 0));
    const struct {
        const char *name;
        uint64_t open_flags;
        uint64_t event;
    } cases[] = {
        {"bidirectional", 0, SSL_POLL_EVENT_ISB},
        {"unidirectional", SSL_STREAM_FLAG_UNI, SSL_POLL_EVENT_ISU},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        SSL *out = keep(SSL_open_stream(c, k.open_flags));
        ASSERT_NE(nullptr, out);
        const char msg[] = "ping";
        size_t written = 0;
        ASSERT_EQ(1, SSL_write_with_flags(out, msg, 4, 0, &written));
        std::vector<SSL_POLL_ENTRY> es = {entry(a, SSL_POLL_EVENT_ISB | SSL_POLL_EVENT_ISU | SSL_POLL_EVENT_EC)};
        EXPECT_EQ(1u, poll_until(es, {c}));
        EXPECT_EQ(k.event, es[0].revents);
        SSL *in = keep(SSL_take_incoming_stream(a, 0));
        ASSERT_NE(nullptr, in);
        std::vector<SSL_POLL_ENTRY> rs = {entry(in, SSL_POLL_EVENT_R | SSL_POLL_EVENT_ER)};
        EXPECT_EQ(1u, poll_until(rs, {c}));
        EXPECT_EQ(uint64_t(SSL_POLL_EVENT_R), rs[0].revents);
        char buf[8] = {};
        EXPECT_EQ(4, SSL_read(in, buf, sizeof buf));
        EXPECT_EQ(std::string("ping"), std::string(buf, 4));
    }
    // Locally opened streams are possible on the established connection.
    std::vector<SSL_POLL_ENTRY> os = {entry(c, SSL_POLL_EVENT_OSB | SSL_POLL_EVENT_OSU | SSL_POLL_EVENT_ECD)};
    EXPECT_EQ(1u, poll_until(os, {l}));
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_OSB | SSL_POLL_EVENT_OSU), os[0].revents);
}

TEST_F(QuicPoll, ADtlsListenerReportsAnIncomingConnection) {
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);
    SSL *dl = SSL_new_listener(dctx, SSL_LISTENER_FLAG_NO_VALIDATE | SSL_LISTENER_FLAG_NO_BLOCKING);
    ASSERT_NE(nullptr, dl);
    uint16_t port = 0;
    const int fd = udp_socket(&port, false);
    BIO *bio = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
    SSL_set_read_bio(dl, bio);
    // Answers go to a datagram pair the test does not read.
    BIO *near = nullptr;
    BIO *far = nullptr;
    ASSERT_EQ(1, BIO_new_datagram_pair(&near, 0, &far, 0));
    SSL_set_write_bio(dl, near);
    ASSERT_EQ(1, SSL_set_blocking(dl, 0));
    ASSERT_EQ(1, SSL_start_listening(dl));
    std::vector<SSL_POLL_ENTRY> es = {entry(dl, SSL_POLL_EVENT_IC)};
    // Nothing yet: the wait on the listener's socket runs out.
    const SSL_TIME_VALUE tenth{0, 100000};
    size_t n = 9;
    const auto t0 = Clock::now();
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &tenth, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_GE(ms_since(t0), 90);
    // A datagram from a new peer makes a connection the listener queues.
    uint16_t from = 0;
    const int sender = udp_socket(&from);
    send_to(sender, port, {'h', 'e', 'l', 'l', 'o'});
    const SSL_TIME_VALUE second{1, 0};
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &second, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_IC), es[0].revents);
    EXPECT_EQ(1u, SSL_incoming_connection_count(dl));
    SSL *got = SSL_accept_incoming(dl, SSL_ACCEPT_FLAG_NO_BLOCK);
    ASSERT_NE(nullptr, got);
    // The connection reads through its listener's socket: nothing more
    // arrives, so a wait for it runs out.
    std::vector<SSL_POLL_ENTRY> cs = {entry(got, SSL_POLL_EVENT_R)};
    const auto t1 = Clock::now();
    EXPECT_EQ(1, SSL_poll(cs.data(), 1, sizeof cs[0], &tenth, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_GE(ms_since(t1), 90);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL_release(got);
    // A listener without a read BIO cannot be waited on.
    SSL *bare = SSL_new_listener(dctx, SSL_LISTENER_FLAG_NO_BLOCKING);
    es[0] = entry(bare, SSL_POLL_EVENT_IC);
    EXPECT_EQ(0, SSL_poll(es.data(), 1, sizeof es[0], &tenth, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_F), es[0].revents);
    SSL_release(bare);
    SSL_release(dl);
    BIO_free(far);
    SSL_CTX_release(dctx);
    ERR_clear_all();
}

// A socket library that counts the waits it is asked for.
int g_selects = 0;
int32_t counting_wait_select(kvrl_socket_iface *self, int32_t nfds, kvrl_fd_set *r, kvrl_fd_set *w, kvrl_fd_set *x,
                             kvrl_sock_timeval *timeout, uint32_t *signals) {
    ++g_selects;
    return hostos::socket_interface()->wait_select(self, nfds, r, w, x, timeout, signals);
}

// A connection its DTLS listener serves: a datagram the listener has already
// taken off its socket and queued for the connection makes a blocking round
// end at once, without a wait on the socket, which holds nothing more.
TEST_F(QuicPoll, ADatagramTheListenerQueuedEndsTheConnectionsBlockingRound) {
    // Static: the task keeps using it until the fixture's tear-down.
    static kvrl_socket_iface counting;
    counting = *hostos::socket_interface();
    counting.wait_select = counting_wait_select;
    static int32_t err = 0;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_IFACE, KVRL_TAG_DATA(&counting)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
                                  {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);
    SSL *dl = SSL_new_listener(dctx, SSL_LISTENER_FLAG_NO_VALIDATE | SSL_LISTENER_FLAG_NO_BLOCKING);
    ASSERT_NE(nullptr, dl);
    uint16_t port = 0;
    const int fd = udp_socket(&port, false);
    SSL_set_read_bio(dl, BIO_new_datagram(fd, BIO_CLOSE_ON_FREE));
    BIO *near = nullptr;
    BIO *far = nullptr;
    ASSERT_EQ(1, BIO_new_datagram_pair(&near, 0, &far, 0));
    SSL_set_write_bio(dl, near);
    ASSERT_EQ(1, SSL_set_blocking(dl, 0));
    ASSERT_EQ(1, SSL_start_listening(dl));
    uint16_t from = 0;
    const int sender = udp_socket(&from);
    send_to(sender, port, {'h', 'e', 'l', 'l', 'o'});
    std::vector<SSL_POLL_ENTRY> es = {entry(dl, SSL_POLL_EVENT_IC)};
    const SSL_TIME_VALUE second{1, 0};
    size_t n = 0;
    ASSERT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &second, 0, &n));
    ASSERT_EQ(1u, n);
    SSL *got = SSL_accept_incoming(dl, SSL_ACCEPT_FLAG_NO_BLOCK);
    ASSERT_NE(nullptr, got);
    // The next datagram of that peer: the listener takes it off the socket
    // and queues it for the connection, which has nothing to read yet.
    send_to(sender, port, {'a', 'g', 'a', 'i', 'n'});
    for (int i = 0; i < 200 && dtls_record_rx_count(kvrl::ssl::connection_of(got)->dtls_rx) == 0; ++i) {
        (void)kvrl_dtls_listener_pump(dtls_listener_from_object(dl));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(0u, dtls_record_rx_count(kvrl::ssl::connection_of(got)->dtls_rx));
    EXPECT_EQ(0, SSL_pending_bytes(got));
    g_selects = 0;
    EXPECT_EQ(1, kvrl_rio_block_on_object(got, SSL_POLL_EVENT_R, kvrl_time_now() + 1000000000u, 0));
    EXPECT_EQ(0, g_selects);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL_release(got);
    SSL_release(dl);
    BIO_free(far);
    SSL_CTX_release(dctx);
    ERR_clear_all();
}

// A DTLS connection reading its own socket: a datagram waiting on the
// socket makes it readable, nothing waiting lets the wait run out, and a
// connection shut down reports that it is terminating.
TEST_F(QuicPoll, APlainDtlsConnectionIsReadableWhenItsSocketHoldsADatagram) {
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);
    SSL *c = SSL_new(dctx);
    ASSERT_NE(nullptr, c);
    uint16_t port = 0;
    const int fd = udp_socket(&port, false);
    BIO *bio = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
    ASSERT_NE(nullptr, bio);
    SSL_set_bio_pair(c, bio, bio);
    std::vector<SSL_POLL_ENTRY> es = {entry(c, SSL_POLL_EVENT_R)};
    const SSL_TIME_VALUE tenth{0, 100000};
    size_t n = 9;
    const auto t0 = Clock::now();
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &tenth, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_GE(ms_since(t0), 90);
    uint16_t from = 0;
    const int sender = udp_socket(&from);
    send_to(sender, port, {'h', 'e', 'l', 'l', 'o'});
    const SSL_TIME_VALUE second{1, 0};
    const auto t1 = Clock::now();
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &second, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_R), es[0].revents);
    EXPECT_LT(ms_since(t1), 900);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // Shut down, it reports that it is terminating.
    SSL_set_shutdown_state(c, SSL_SHUTDOWN_SENT_FLAG);
    es[0] = entry(c, SSL_POLL_EVENT_EC);
    EXPECT_EQ(1, SSL_poll(es.data(), 1, sizeof es[0], &tenth, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_EC), es[0].revents);
    SSL_release(c);
    SSL_CTX_release(dctx);
    ERR_clear_all();
}

}  // namespace
