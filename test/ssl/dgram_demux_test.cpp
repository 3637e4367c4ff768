// The datagram demultiplexer over a datagram pair and by feeding: batches,
// spare buffers and their limit, re-queueing, sizes, error queue hygiene,
// and the per-connection received-datagram queue built on it.
#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bio.h"
#include "platform/host/socket.h"
#include "ssl/dgram_demux.h"
#include "ssl/dtls_record_rx.h"
#include "test/crypto/bio/bio_test.h"
#include "test/support/opener.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What the handler saw, with one element per datagram in each of the first three vectors. With
// keep set, the datagrams stay in held and the test must release or requeue them. Otherwise they
// go back through demux, which then has to be set before the first datagram arrives.
struct Seen {
    std::vector<std::string> payloads;
    std::vector<uint64_t> numbers;
    std::vector<KVRL_TIME_VALUE> times;
    std::vector<KVRL_RX_DATAGRAM *> held;
    KVRL_DGRAM_DEMUX *demux = nullptr;
    bool keep = false;
};

// The demultiplexer's handler. Being handed a datagram means owning it until it is released or
// requeued, so each call either stores the pointer or gives it back at once.
void record(KVRL_RX_DATAGRAM *d, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    EXPECT_EQ(KVRL_RX_DATAGRAM_HANDED_OUT, d->state);
    // The payload is copied into a string, because the buffer may serve another datagram once it
    // is released.
    seen->payloads.emplace_back(reinterpret_cast<const char *>(d->data()), d->length);
    seen->numbers.push_back(d->datagram_number);
    seen->times.push_back(d->receive_time);
    if (seen->keep) {
        seen->held.push_back(d);
    } else {
        kvrl_dgram_demux_release_datagram(seen->demux, d);
    }
}

// A clock for the demultiplexer: arg points to the time to report, so the expected receive_time is
// known exactly.
KVRL_TIME_VALUE fixed_time(void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }

class DgramDemux : public kvrl_test::OpenerTest {
  protected:
    // The demultiplexer goes first because it may still refer to b_.
    void TearDown() override {
        kvrl_dgram_demux_free(demux_);
        BIO_free(a_);
        BIO_free(b_);
    }
    // Tests write to a_ and the demultiplexer reads from b_.
    void make_pair() { ASSERT_EQ(1, BIO_new_datagram_pair(&a_, 0, &b_, 0)); }
    // One write makes one datagram, so a short write would change what the tests count.
    void send(const std::string &s) { ASSERT_EQ(int(s.size()), BIO_write(a_, s.data(), int(s.size()))); }
    KVRL_DGRAM_DEMUX *demux_ = nullptr;
    BIO *a_ = nullptr;
    BIO *b_ = nullptr;
    Seen seen_;
};

TEST_F(DgramDemux, WithoutABioTheSparesAreToppedUpAndNothingIsRead) {
    demux_ = kvrl_dgram_demux_new(nullptr, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    EXPECT_EQ(-1, kvrl_dgram_demux_receive(demux_));
    // The spares are filled to 32 before the absent BIO ends the call, so even a receive that
    // reads nothing leaves a full batch of buffers ready.
    EXPECT_EQ(32u, kvrl_dgram_demux_spare_count(demux_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(DgramDemux, ABatchIsHandedOutInOrderWithOneTimeAndConsecutiveNumbers) {
    make_pair();
    KVRL_TIME_VALUE now = 777;
    demux_ = kvrl_dgram_demux_new(b_, 1, fixed_time, &now);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    // All five are waiting before the receive, so one call picks them up as one batch and reads
    // the clock for them together.
    for (int i = 0; i < 5; ++i) {
        send("datagram " + std::to_string(i));
    }
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    ASSERT_EQ(5u, seen_.payloads.size());
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ("datagram " + std::to_string(i), seen_.payloads[i]);
        // Datagram numbers start at 0 for each demultiplexer.
        EXPECT_EQ(i, seen_.numbers[i]);
        EXPECT_EQ(777u, seen_.times[i]);
    }
    EXPECT_FALSE(kvrl_dgram_demux_pending_nonempty(demux_));
    // Nothing more to read: a non-fatal receive failure leaves no error.
    EXPECT_EQ(-1, kvrl_dgram_demux_receive(demux_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    send("later");
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    // The receive that found nothing used up no number: after 0 to 4 the next datagram is 5.
    EXPECT_EQ(5u, seen_.numbers.back());
}

TEST_F(DgramDemux, MoreThanABatchTakesSeveralReceives) {
    make_pair();
    demux_ = kvrl_dgram_demux_new(b_, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    // A batch holds at most 32 datagrams, so 40 take two receives: 32, then the remaining 8.
    for (int i = 0; i < 40; ++i) {
        send(std::to_string(i));
    }
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    EXPECT_EQ(32u, seen_.payloads.size());
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    ASSERT_EQ(40u, seen_.payloads.size());
    EXPECT_EQ("39", seen_.payloads.back());
}

TEST_F(DgramDemux, RequeuedDatagramsComeFirstAndNothingIsReadMeanwhile) {
    make_pair();
    demux_ = kvrl_dgram_demux_new(b_, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    // The handler has to hold on to the datagram, since only one that was not released can be
    // requeued.
    seen_.keep = true;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    send("first");
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    ASSERT_EQ(1u, seen_.held.size());
    KVRL_RX_DATAGRAM *back = seen_.held[0];
    // Requeueing gives the datagram back to the demultiplexer. Clearing held keeps the final loop
    // from releasing it twice, as the handler adds it again when it is handed out once more.
    seen_.held.clear();
    // This one is already waiting in the BIO when the next receive runs, so its absence from the
    // results shows that the BIO was not read.
    send("second");
    kvrl_dgram_demux_requeue_datagram(demux_, back);
    EXPECT_TRUE(kvrl_dgram_demux_pending_nonempty(demux_));
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    // Only the re-queued one: the pending list was not empty, so nothing
    // was read.
    ASSERT_EQ(2u, seen_.payloads.size());
    EXPECT_EQ("first", seen_.payloads[1]);
    ASSERT_EQ(1, kvrl_dgram_demux_receive(demux_));
    EXPECT_EQ("second", seen_.payloads[2]);
    // held now has "first" from its second delivery and "second"; both go back before TearDown
    // frees the demultiplexer.
    for (KVRL_RX_DATAGRAM *d : seen_.held) {
        kvrl_dgram_demux_release_datagram(demux_, d);
    }
}

TEST_F(DgramDemux, WithoutAHandlerDatagramsGoBackToTheSpares) {
    make_pair();
    demux_ = kvrl_dgram_demux_new(b_, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    send("x");
    send("y");
    // Handing out counts as success even when no handler takes the datagrams. Both buffers return,
    // which brings the spares back to 32.
    EXPECT_EQ(1, kvrl_dgram_demux_receive(demux_));
    EXPECT_EQ(32u, kvrl_dgram_demux_spare_count(demux_));
    EXPECT_FALSE(kvrl_dgram_demux_pending_nonempty(demux_));
}

TEST_F(DgramDemux, SparesAboveTheLimitAreFreed) {
    demux_ = kvrl_dgram_demux_new(nullptr, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    seen_.keep = true;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    kvrl_dgram_demux_set_spare_limit(demux_, 64);
    // Feeding makes buffers as needed. As the handler keeps each one, 100 are out and none is
    // spare.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(1, kvrl_dgram_demux_feed(demux_, reinterpret_cast<const unsigned char *>("z"), 1, nullptr, nullptr));
    }
    EXPECT_EQ(0u, kvrl_dgram_demux_spare_count(demux_));
    // The first 64 releases fill the spare list up to its limit; the other 36 buffers are freed
    // instead of stored.
    for (KVRL_RX_DATAGRAM *d : seen_.held) {
        kvrl_dgram_demux_release_datagram(demux_, d);
    }
    EXPECT_EQ(64u, kvrl_dgram_demux_spare_count(demux_));
}

TEST_F(DgramDemux, FeedingCarriesAddressesAndGrowsABufferToTheExactLength) {
    demux_ = kvrl_dgram_demux_new(nullptr, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    seen_.keep = true;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    // 5000 bytes exceed the usual datagram size of 1500, so the buffer has to grow. The capacity
    // ends at exactly 5000, with no rounding up.
    const std::vector<unsigned char> big(5000, 0xAB);
    BIO_ADDR *peer = BIO_ADDR_new();
    const unsigned char ip[4] = {127, 0, 0, 1};
    // The port is handed over as raw stored bytes and must come back unchanged from the datagram's
    // own peer field.
    ASSERT_EQ(1, BIO_ADDR_set_raw(peer, BIO_AF_INET, ip, 4, 0x3412));
    ASSERT_EQ(1, kvrl_dgram_demux_feed(demux_, big.data(), big.size(), peer, nullptr));
    ASSERT_EQ(1u, seen_.held.size());
    EXPECT_EQ(5000u, seen_.held[0]->capacity);
    EXPECT_EQ(5000u, seen_.held[0]->length);
    EXPECT_EQ(0x3412, BIO_ADDR_rawport(&seen_.held[0]->peer));
    // No local address was passed, so that field is left cleared, with family 0.
    EXPECT_EQ(0, BIO_ADDR_family(&seen_.held[0]->local));
    kvrl_dgram_demux_release_datagram(demux_, seen_.held[0]);
    BIO_ADDR_free(peer);
}

TEST_F(DgramDemux, SizesBelow1200AreRefusedAndAnMtuBelowItIsNotTaken) {
    demux_ = kvrl_dgram_demux_new(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    // The floor is inclusive: 1199 is refused and leaves the size at 1500, while 1200 is taken.
    EXPECT_EQ(0, kvrl_dgram_demux_set_datagram_size(demux_, 1199));
    EXPECT_EQ(1500u, demux_->datagram_size);
    EXPECT_EQ(1, kvrl_dgram_demux_set_datagram_size(demux_, 1200));
    EXPECT_EQ(1200u, demux_->datagram_size);
    make_pair();
    // Attaching a BIO adopts its MTU as the datagram size if that is at least 1200. The size is
    // put back to 1500 in each round, so 1199 shows as an unchanged 1500 and 1200 as a change. The
    // second round attaches the same BIO again, and its MTU is read afresh.
    for (long mtu : {1199L, 1200L}) {
        ASSERT_GT(BIO_ctrl(b_, BIO_DGRAM_C_SET_MTU, mtu, nullptr), 0);
        kvrl_dgram_demux_set_datagram_size(demux_, 1500);
        kvrl_dgram_demux_set_bio(demux_, b_);
        EXPECT_EQ(mtu < 1200 ? 1500u : 1200u, demux_->datagram_size) << mtu;
    }
}

// A size above the floor is stored even when no buffer of it can be made
// (header and data past 32 bits): receiving then fails for good.
TEST_F(DgramDemux, ASizeTooLargeForABufferIsStoredAndReceivingFails) {
    demux_ = kvrl_dgram_demux_new(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    // This leaves only 8 bytes below the 32-bit limit, less than the header in front of the data
    // needs.
    EXPECT_EQ(1, kvrl_dgram_demux_set_datagram_size(demux_, UINT32_MAX - 8));
    EXPECT_EQ(UINT32_MAX - 8, demux_->datagram_size);
    // There is no BIO here either, yet the result is -2 and not the -1 of a missing BIO: the
    // buffers are made first, and failing to make any is permanent.
    EXPECT_EQ(-2, kvrl_dgram_demux_receive(demux_));
    EXPECT_EQ(0u, kvrl_dgram_demux_spare_count(demux_));
}

// A fatal receive failure is a dead network (-2) with its error left
// queued, even on a BIO whose retry flag an earlier call left set.
TEST_F(DgramDemux, AFatalReceiveFailureIsPermanentWhateverTheRetryFlag) {
    make_pair();
    demux_ = kvrl_dgram_demux_new(b_, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    BIO_free(a_);  // the other half gone: the pair's receive fails for good
    // Already freed above; the null keeps TearDown from freeing it a second time.
    a_ = nullptr;
    BIO_set_flags(b_, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    EXPECT_EQ(-2, kvrl_dgram_demux_receive(demux_));
    // Unlike the -1 results, which leave the queue empty, a permanent failure keeps its error for
    // the caller to read.
    EXPECT_NE(0u, ERR_peek_oldest_code());
    EXPECT_FALSE(BIO_err_is_non_fatal(ERR_peek_newest_code()));
}

// A datagram pair given the capabilities can report local addresses, a
// socket BIO cannot; once on, local addressing stays on when the
// demultiplexer moves to such a BIO.
TEST_F(DgramDemux, LocalAddressingOnceOnStaysOn) {
    make_pair();
    const long caps = BIO_DGRAM_CAPS_ACCEPTS_SOURCE | BIO_DGRAM_CAPS_REPORTS_DESTINATION;
    ASSERT_EQ(1, BIO_ctrl(a_, BIO_DGRAM_C_SET_CAPS, caps, nullptr));
    ASSERT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_CAPS, caps, nullptr));
    // No real socket is needed, since the test only asks this BIO what it can do and never
    // receives through it.
    BIO *sock = BIO_new_datagram(-1, BIO_NOCLOSE);
    ASSERT_NE(nullptr, sock);
    ASSERT_LE(BIO_ctrl(sock, BIO_DGRAM_C_GET_LOCAL_ADDR_CAP, 0, nullptr), 0);
    demux_ = kvrl_dgram_demux_new(sock, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    // The starting point: with a BIO that cannot report local addresses the flag is off, so the
    // later 1 comes from b_.
    EXPECT_EQ(0, demux_->local_addressing);
    kvrl_dgram_demux_set_bio(demux_, b_);
    EXPECT_EQ(1, demux_->local_addressing);
    kvrl_dgram_demux_set_bio(demux_, sock);
    EXPECT_EQ(1, demux_->local_addressing);
    // Detaches the socket BIO before it is freed, because the demultiplexer lives on until
    // TearDown.
    kvrl_dgram_demux_set_bio(demux_, nullptr);
    BIO_free(sock);
}

// The per-connection queue keeps the 128 most recent datagrams.
TEST_F(DgramDemux, TheConnectionQueueKeepsTheNewest128) {
    demux_ = kvrl_dgram_demux_new(nullptr, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    DTLS_RECORD_RX *q = dtls_record_rx_new(demux_);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(nullptr, dtls_record_rx_pop(q));
    struct Push {
        DTLS_RECORD_RX *q;
    } push{q};
    // A lambda without captures is needed to convert to the plain handler pointer, so the queue
    // travels through arg. Pushing passes the datagram to the queue, and the handler does not
    // release it.
    kvrl_dgram_demux_set_default_handler(
        demux_, [](KVRL_RX_DATAGRAM *d, void *arg) { dtls_record_rx_push(static_cast<Push *>(arg)->q, d); }, &push);
    // One more than the queue holds. The payloads are the numbers 1 to 129, so the front of the
    // queue shows which datagram was dropped.
    for (uint32_t i = 1; i <= 129; ++i) {
        const std::string s = std::to_string(i);
        ASSERT_EQ(1, kvrl_dgram_demux_feed(demux_, reinterpret_cast<const unsigned char *>(s.data()), s.size(), nullptr,
                                           nullptr));
    }
    EXPECT_EQ(128u, dtls_record_rx_count(q));
    // The first datagram went back to the demultiplexer.
    EXPECT_EQ(1u, kvrl_dgram_demux_spare_count(demux_));
    // Datagram 1 was pushed out by the 129th, so the oldest one left is "2".
    KVRL_RX_DATAGRAM *d = dtls_record_rx_pop(q);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("2", std::string(reinterpret_cast<const char *>(d->data()), d->length));
    dtls_record_rx_release(q, d);
    EXPECT_EQ(2u, kvrl_dgram_demux_spare_count(demux_));
    // Freeing the queue returns the 127 datagrams still in it: 2 + 127 = 129 spares. It must
    // happen while the demultiplexer exists, since that is where they go.
    dtls_record_rx_free(q);
    EXPECT_EQ(129u, kvrl_dgram_demux_spare_count(demux_));
}

// Over a real UDP socket, where the datagram BIO reports an empty datagram
// as a failed receive with system error number 0.  Any sender can send
// one: it is dropped (nothing for now, nothing left queued) and neither it
// nor the datagrams behind it stop the demultiplexer.
class DgramDemuxSocket : public bio_test::BioTest {
  protected:
    // The demultiplexer is freed before the BIO it reads from, and the BIO before the socket
    // beneath it. The BIO is made with BIO_NOCLOSE, so the descriptors are closed only here, once
    // each.
    void TearDown() override {
        kvrl_dgram_demux_free(demux_);
        BIO_free(bio_);
        for (int s : sockets_) {
            BIO_closesocket(s);
        }
        hostos::testing::clear_host_addresses();
        BioTest::TearDown();
    }
    // A bound non-blocking loopback socket; *port is the kernel's choice.
    int udp_socket(uint16_t *port) {
        const int s = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        EXPECT_GE(s, 0);
        // Recorded straight away, so TearDown closes the socket even if a later step fails.
        sockets_.push_back(s);
        BIO_ADDR *a = BIO_ADDR_new();
        const uint8_t ip[4] = {127, 0, 0, 1};
        // Port 0 lets the kernel choose. After the bind, BIO_sock_info writes the real address
        // into a, whose raw port is in network order and is converted for the caller.
        BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, 0);
        EXPECT_EQ(1, BIO_bind(s, a, 0));
        BIO_SOCKINFO info{a};
        EXPECT_EQ(1, BIO_sock_info(s, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        *port = kvrl::bio::from_net16(BIO_ADDR_rawport(a));
        BIO_ADDR_free(a);
        // With a blocking socket, a receive with nothing waiting would hang the loop in
        // receive_until.
        EXPECT_EQ(1, BIO_socket_nbio(s, 1));
        return s;
    }
    static void send_to(int from, uint16_t port, const std::string &d) {
        BIO_ADDR *a = BIO_ADDR_new();
        const uint8_t ip[4] = {127, 0, 0, 1};
        BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port));
        // An empty string still sends a real datagram of length 0, for which the call returns 0,
        // so the same check fits both kinds.
        EXPECT_EQ(int32_t(d.size()), bridge_sendto(from, d.data(), int32_t(d.size()), 0, bio_addr_sockaddr(a), 16));
        BIO_ADDR_free(a);
    }
    // Receives until the handler has seen n datagrams or the network failed.
    int receive_until(size_t n, std::vector<int> *results) {
        int r = 0;
        // The 400 tries bound the wait, so a lost datagram ends in a failed expectation and not in
        // a hang. A -1 only pauses for a millisecond, as it can mean an empty datagram was dropped
        // with others behind it; a -2 ends the loop. Every result is stored so the test can count
        // them.
        for (int i = 0; i < 400 && seen_.payloads.size() < n; ++i) {
            r = kvrl_dgram_demux_receive(demux_);
            results->push_back(r);
            if (r == -2) {
                break;
            }
            if (r == -1) {
                KVRL_pause_ms(1);
            }
        }
        return r;
    }
    KVRL_DGRAM_DEMUX *demux_ = nullptr;
    BIO *bio_ = nullptr;
    std::vector<int> sockets_;
    Seen seen_;
};

TEST_F(DgramDemuxSocket, AnEmptyDatagramIsDroppedAndTheOnesBehindItAreRead) {
    uint16_t port = 0, from_port = 0;
    const int s = udp_socket(&port);
    const int from = udp_socket(&from_port);
    bio_ = BIO_new_datagram(s, BIO_NOCLOSE);
    ASSERT_NE(nullptr, bio_);
    demux_ = kvrl_dgram_demux_new(bio_, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, demux_);
    seen_.demux = demux_;
    kvrl_dgram_demux_set_default_handler(demux_, record, &seen_);
    // The empty datagram sits between others, so "second" and "third" arrive only if reading goes
    // on past it.
    send_to(from, port, "first");
    send_to(from, port, "");
    send_to(from, port, "second");
    send_to(from, port, "third");
    std::vector<int> results;
    EXPECT_NE(-2, receive_until(3, &results));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), seen_.payloads);
    // The empty datagram answered "nothing for now", once, and left no error.
    EXPECT_EQ(1, std::count(results.begin(), results.end(), -1)) << results.size();
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // Nothing more waiting: a plain retry, and the demultiplexer still reads.
    EXPECT_EQ(-1, kvrl_dgram_demux_receive(demux_));
    send_to(from, port, "");
    send_to(from, port, "fourth");
    results.clear();
    // results was cleared but the recorded payloads were not, so a target of 4 means one datagram
    // beyond the three already seen.
    EXPECT_NE(-2, receive_until(4, &results));
    ASSERT_EQ(4u, seen_.payloads.size());
    EXPECT_EQ("fourth", seen_.payloads.back());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

}  // namespace
