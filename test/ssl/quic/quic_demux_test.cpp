// The QUIC demultiplexer over a real datagram BIO on loopback UDP: every
// datagram reaches the handler with the destination ID of its first packet
// and its sender, and the entries come back to the free list.
#include "ssl/quic/quic_demux.h"

#include "test/ssl/quic/quic_udp.h"

#include <string>

namespace {

using quic_udp::Bytes;

struct Seen {
    QUIC_DEMUX *demux = nullptr;
    std::vector<Bytes> data;
    std::vector<std::string> dcids;  // "-" for none
    std::vector<uint16_t> ports;
    bool keep = false;  // hold the entries instead of releasing them
    std::vector<QUIC_URXE *> held;
};

void on_dgram(QUIC_URXE *e, void *arg, const QUIC_CONN_ID *dcid) {
    auto *s = static_cast<Seen *>(arg);
    s->data.emplace_back(e->data(), e->data() + e->data_len);
    s->dcids.push_back(dcid != nullptr ? std::string(reinterpret_cast<const char *>(dcid->id_bytes), dcid->id_length)
                                       : std::string("-"));
    s->ports.push_back(kvrl::bio::from_net16(BIO_ADDR_rawport(&e->peer)));
    if (s->keep) {
        s->held.push_back(e);
    } else {
        kvrl_quic_demux_release_urxe(s->demux, e);
    }
}

// A long header of version 1 with the given destination ID, padded.
Bytes long_header(const std::string &dcid, size_t len) {
    Bytes d = {0xC0, 0, 0, 0, 1, static_cast<uint8_t>(dcid.size())};
    d.insert(d.end(), dcid.begin(), dcid.end());
    d.push_back(0);  // empty source ID
    d.resize(len, 0);
    return d;
}

// A short header with an 8-byte destination ID.
Bytes short_header(const std::string &dcid8) {
    Bytes d = {0x40};
    d.insert(d.end(), dcid8.begin(), dcid8.end());
    d.resize(40, 0x55);
    return d;
}

class QuicDemux : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        server_ = udp_socket(&server_port_, false);
        bio_ = BIO_new_datagram(server_, BIO_CLOSE_ON_FREE);
        ASSERT_NE(nullptr, bio_);
        a_ = udp_socket(&a_port_);
        b_ = udp_socket(&b_port_);
        demux_ = kvrl_quic_demux_create(bio_, 8, nullptr, nullptr);
        ASSERT_NE(nullptr, demux_);
        seen_.demux = demux_;
        kvrl_quic_demux_set_default_handler(demux_, on_dgram, &seen_);
    }
    void TearDown() override {
        for (QUIC_URXE *e : seen_.held) {
            kvrl_quic_demux_release_urxe(demux_, e);
        }
        EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
        kvrl_quic_demux_free(demux_);
        BIO_free(bio_);
        UdpTest::TearDown();
    }
    // Pumps until n datagrams arrived (bounded).
    void pump_for(size_t n) {
        for (int i = 0; i < 200 && seen_.data.size() < n; ++i) {
            ASSERT_NE(-2, kvrl_quic_demux_pump(demux_));
            if (seen_.data.size() < n) {
                KVRL_pause_ms(1);
            }
        }
        ASSERT_EQ(n, seen_.data.size());
    }

    int server_ = -1, a_ = -1, b_ = -1;
    uint16_t server_port_ = 0, a_port_ = 0, b_port_ = 0;
    BIO *bio_ = nullptr;
    QUIC_DEMUX *demux_ = nullptr;
    Seen seen_;
};

TEST_F(QuicDemux, EveryDatagramReachesTheHandlerWithItsIdAndSender) {
    EXPECT_EQ(-1, kvrl_quic_demux_pump(demux_));  // nothing there yet
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    const Bytes first = long_header("ABCDEFGH", 1200);
    const Bytes second = short_header("12345678");
    const Bytes junk = {0x80, 1};  // too short for any header
    send_to(a_, server_port_, first);
    send_to(b_, server_port_, second);
    send_to(a_, server_port_, junk);
    pump_for(3);
    EXPECT_EQ(first, seen_.data[0]);
    EXPECT_EQ("ABCDEFGH", seen_.dcids[0]);
    EXPECT_EQ(a_port_, seen_.ports[0]);
    EXPECT_EQ("12345678", seen_.dcids[1]);
    EXPECT_EQ(b_port_, seen_.ports[1]);
    EXPECT_EQ("-", seen_.dcids[2]);  // no ID could be read, the datagram still arrives
    EXPECT_EQ(junk, seen_.data[2]);
    EXPECT_EQ(0, kvrl_quic_demux_has_pending(demux_));
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
    EXPECT_GE(kvrl_quic_demux_free_count(demux_), 3u);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicDemux, ManyDatagramsInOnePumpAndHeldEntries) {
    seen_.keep = true;
    for (int i = 0; i < 20; ++i) {
        send_to(a_, server_port_, long_header(std::string(8, static_cast<char>('a' + i)), 100 + i));
    }
    pump_for(20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(static_cast<size_t>(100 + i), seen_.data[i].size());
    }
    EXPECT_EQ(20u, kvrl_quic_demux_outstanding(demux_));
}

// Entries given back after a burst are kept only up to a full pump and a
// batch (40); the rest are freed, or the burst would stay allocated as long
// as the demultiplexer.
TEST_F(QuicDemux, FreeListKeepsAFewEntriesAfterABurst) {
    seen_.keep = true;
    const Bytes d = long_header("ABCDEFGH", 1200);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(1, kvrl_quic_demux_inject(demux_, d.data(), d.size(), nullptr, nullptr));
    }
    EXPECT_EQ(200u, kvrl_quic_demux_outstanding(demux_));
    for (QUIC_URXE *e : seen_.held) {
        kvrl_quic_demux_release_urxe(demux_, e);
    }
    seen_.held.clear();
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
    EXPECT_EQ(40u, kvrl_quic_demux_free_count(demux_));
    // The kept ones serve the next datagrams.
    seen_.keep = false;
    ASSERT_EQ(1, kvrl_quic_demux_inject(demux_, d.data(), d.size(), nullptr, nullptr));
    EXPECT_EQ(40u, kvrl_quic_demux_free_count(demux_));
}

// A socket's datagram BIO hands over one datagram per call: one pump still
// takes every datagram waiting (below its cap), so that a tick sees the
// whole burst and acknowledges it once.
TEST_F(QuicDemux, OnePumpTakesEveryWaitingDatagramFromASocket) {
    for (int i = 0; i < 20; ++i) {
        send_to(a_, server_port_, long_header(std::string(8, static_cast<char>('a' + i)), 1200));
    }
    // Loopback has queued all of them once the sends returned.
    ASSERT_EQ(1, kvrl_quic_demux_pump(demux_));
    EXPECT_EQ(20u, seen_.data.size()) << "the pump stopped early";
    for (size_t i = 0; i < seen_.dcids.size(); ++i) {
        EXPECT_EQ(std::string(8, static_cast<char>('a' + i)), seen_.dcids[i]);
    }
    EXPECT_EQ(-1, kvrl_quic_demux_pump(demux_));  // nothing left
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// An empty datagram, which anyone can send to the port, is dropped: the
// network stays up and the datagrams behind it are read.
TEST_F(QuicDemux, AnEmptyDatagramIsDroppedAndTheOnesBehindItAreRead) {
    send_to(a_, server_port_, long_header("first-id", 1200));
    send_to(a_, server_port_, Bytes{});
    send_to(a_, server_port_, long_header("second!!", 1200));
    send_to(a_, server_port_, Bytes{});
    send_to(a_, server_port_, long_header("third-id", 1200));
    pump_for(3);
    EXPECT_EQ((std::vector<std::string>{"first-id", "second!!", "third-id"}), seen_.dcids);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(-1, kvrl_quic_demux_pump(demux_));  // nothing left
}

TEST_F(QuicDemux, InjectReinjectAndNoHandler) {
    const Bytes d = long_header("INJECTED", 1200);
    BIO_ADDR *peer = quic_udp::loopback(4433);
    ASSERT_EQ(1, kvrl_quic_demux_inject(demux_, d.data(), d.size(), peer, nullptr));
    ASSERT_EQ(1u, seen_.data.size());  // handled at once
    EXPECT_EQ("INJECTED", seen_.dcids[0]);
    EXPECT_EQ(4433, seen_.ports[0]);
    // A datagram put back waits at the head of the queue for the next pump.
    seen_.keep = true;
    ASSERT_EQ(1, kvrl_quic_demux_inject(demux_, d.data(), d.size(), peer, nullptr));
    QUIC_URXE *e = seen_.held.back();
    seen_.held.pop_back();
    kvrl_quic_demux_reinject_urxe(demux_, e);
    EXPECT_EQ(1, kvrl_quic_demux_has_pending(demux_));
    seen_.keep = false;
    EXPECT_EQ(1, kvrl_quic_demux_pump(demux_));
    EXPECT_EQ(3u, seen_.data.size());
    EXPECT_EQ(0, kvrl_quic_demux_has_pending(demux_));
    // Without a handler the demultiplexer drops what it gets.
    kvrl_quic_demux_set_default_handler(demux_, nullptr, nullptr);
    ASSERT_EQ(1, kvrl_quic_demux_inject(demux_, d.data(), d.size(), nullptr, nullptr));
    EXPECT_EQ(3u, seen_.data.size());
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
    BIO_ADDR_free(peer);
}

TEST_F(QuicDemux, MtuAndPermanentFailure) {
    EXPECT_EQ(0, kvrl_quic_demux_set_mtu(demux_, 1199));
    EXPECT_EQ(1, kvrl_quic_demux_set_mtu(demux_, 1200));
    // The datagram is cut at the MTU: the socket keeps no more than was asked for.
    send_to(a_, server_port_, long_header("ABCDEFGH", 1400));
    pump_for(1);
    EXPECT_EQ(1200u, seen_.data[0].size());
    // A BIO that cannot read datagrams at all fails for good.
    BIO *mem = BIO_new(BIO_s_mem());
    kvrl_quic_demux_set_bio(demux_, mem);
    EXPECT_EQ(-2, kvrl_quic_demux_pump(demux_));
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ERR_clear_all();
    kvrl_quic_demux_set_bio(demux_, nullptr);
    EXPECT_EQ(1, kvrl_quic_demux_pump(demux_));  // no BIO: nothing to do
    BIO_free(mem);
}

}  // namespace
