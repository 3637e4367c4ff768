// A QUIC listener under a flood of Initial datagrams from one address and
// one connection ID: what the listener holds must not grow with the number
// of datagrams, whatever their frames, while the connection waits to be
// accepted, once it is accepted, and after a handshake.  The heap is
// counted through the library's allocator hooks.
#include "test/ssl/quic/quic_api_pair.h"

#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_obj_local.h"
#include "ssl/quic/quic_port.h"
#include "ssl/quic/quic_record_shared.h"
#include "ssl/quic/quic_record_tx.h"

#include <kovrel/crypto.h>
#include <kovrel/ssl.h>

#include "internal/packet.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using quic_udp::Bytes;

// Live bytes of the opener's heap, and their peak: every block carries its
// size in front.  (Word-sized counters: the 32-bit build has no 64-bit
// atomics without a library of its own.)
std::atomic<ptrdiff_t> g_live{0};
std::atomic<ptrdiff_t> g_peak{0};
constexpr size_t kHead = 16;

void note_live(ptrdiff_t delta) {
    const ptrdiff_t now = g_live += delta;
    ptrdiff_t peak = g_peak;
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void *sized_alloc(size_t n, const char *, int) {
    auto *p = static_cast<unsigned char *>(std::malloc(n + kHead));
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p, &n, sizeof n);
    note_live(static_cast<ptrdiff_t>(n));
    return p + kHead;
}
void sized_release(void *q, const char *, int) {
    if (q == nullptr) {
        return;
    }
    auto *p = static_cast<unsigned char *>(q) - kHead;
    size_t n = 0;
    std::memcpy(&n, p, sizeof n);
    note_live(-static_cast<ptrdiff_t>(n));
    std::free(p);
}
void *sized_resize(void *q, size_t n, const char *file, int line) {
    if (q == nullptr) {
        return sized_alloc(n, file, line);
    }
    auto *p = static_cast<unsigned char *>(q) - kHead;
    size_t old = 0;
    std::memcpy(&old, p, sizeof old);
    auto *np = static_cast<unsigned char *>(std::realloc(p, n + kHead));
    if (np == nullptr) {
        return nullptr;
    }
    std::memcpy(np, &n, sizeof n);
    note_live(static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(old));
    return np + kHead;
}

void put_varint(Bytes &b, uint64_t v) {
    unsigned char buf[8];
    const size_t n = kvrl_quic_varint_encode(buf, v);
    b.insert(b.end(), buf, buf + n);
}

QUIC_CONN_ID cid(const char *s) {
    QUIC_CONN_ID c{};
    c.id_length = static_cast<uint8_t>(std::strlen(s));
    std::memcpy(c.id_bytes, s, c.id_length);
    return c;
}

// The frames of the i-th packet of a flood (PADDING fills the rest).
using Frames = Bytes (*)(uint64_t i);

// A client sending 1200-byte datagrams of Initial packets to one
// destination ID, each packet with the next packet number.
class InitialSender {
  public:
    explicit InitialSender(const QUIC_CONN_ID &dcid) : dcid_(dcid) {
        KVRL_QTX_ARGS a{nullptr, nullptr, nullptr, 1500, nullptr, nullptr};
        qtx_ = kvrl_qtx_create(&a);
        EXPECT_NE(nullptr, qtx_);
        EXPECT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &dcid_, 0, nullptr, qtx_));
    }
    ~InitialSender() { kvrl_qtx_destroy(qtx_); }
    InitialSender(const InitialSender &) = delete;
    InitialSender &operator=(const InitialSender &) = delete;

    // packets - 1 packets of 50 bytes, and one that fills the datagram.
    Bytes datagram(Frames frames, int packets = 1) {
        Bytes d;
        for (int i = 1; i < packets; ++i) {
            const Bytes p = packet(frames(pn_), kSmallPacket);
            d.insert(d.end(), p.begin(), p.end());
        }
        const Bytes last = packet(frames(pn_), QUIC_MIN_INITIAL_DGRAM_LEN - d.size());
        d.insert(d.end(), last.begin(), last.end());
        return d;
    }
    static constexpr size_t kSmallPacket = 50;

  private:
    // One packet of exactly len bytes.
    Bytes packet(const Bytes &frames, size_t len) {
        QUIC_PACKET_HEADER h{};
        h.packet_type = QUIC_PACKET_TYPE_INITIAL;
        h.version = QUIC_VERSION_1;
        h.fixed_bit = 1;
        h.pn_length = 4;
        h.dcid = dcid_;
        h.scid = scid_;
        size_t payload = 0;
        for (int i = 0; i < 3; ++i) {
            h.payload_length = payload + 16;
            payload = len - kvrl_quic_wire_header_encoded_len(0, &h) - 16;
        }
        Bytes body = frames;
        body.resize(payload, 0);  // PADDING
        KVRL_QTX_IOVEC iov{body.data(), body.size()};
        KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, pn_++, 0};
        EXPECT_EQ(1, kvrl_qtx_write_packet(qtx_, &p));
        kvrl_qtx_close_datagram(qtx_);
        BIO_MSG m{};
        EXPECT_EQ(1, kvrl_qtx_take_datagram(qtx_, &m));
        const auto *d = static_cast<const uint8_t *>(m.data);
        Bytes out(d, d + m.data_len);
        EXPECT_EQ(len, out.size());
        return out;
    }

    QUIC_CONN_ID dcid_;
    QUIC_CONN_ID scid_ = cid("flooder1");
    KVRL_QTX *qtx_ = nullptr;
    uint64_t pn_ = 0;
};

Bytes ping_frames(uint64_t) { return {0x01}; }

// CRYPTO data well past the offset the handshake has reached, so that none
// of it can be handed on.
Bytes crypto_ahead_frames(uint64_t i) {
    Bytes b = {0x06};
    put_varint(b, 1000 + (i % 100) * 100);
    put_varint(b, 100);
    b.resize(b.size() + 100, static_cast<uint8_t>(i));
    return b;
}

// An ACK of 201 single packet numbers, none of which were sent.
Bytes ack_ranges_frames(uint64_t) {
    Bytes b = {0x02};
    put_varint(b, 1000);  // largest acknowledged
    put_varint(b, 0);     // delay
    put_varint(b, 200);   // ranges after the first
    put_varint(b, 0);     // the first: the largest alone
    for (int r = 0; r < 200; ++r) {
        put_varint(b, 0);  // gap: one packet number skipped
        put_varint(b, 0);  // a range of one
    }
    return b;
}

QUIC_PORT *port_of(SSL *listener) { return reinterpret_cast<QUIC_LISTENER *>(listener)->port; }

struct FloodKind {
    const char *name;
    Frames frames;
    int packets;  // per datagram
};
const FloodKind kPing = {"PING only", ping_frames, 1};

class QuicFlood : public quic_pair::QuicPairTest {
  protected:
    // The hooks go in before anything of the opener is allocated.
    void SetUp() override {
        hooks_set_ = CRYPTO_mem_set_hooks(sized_alloc, sized_resize, sized_release) == 1;
        QuicPairTest::SetUp();
        ASSERT_TRUE(hooks_set_);
        from_ = udp_socket(&from_port_);
        from_addr_ = quic_udp::loopback(from_port_);
    }
    void TearDown() override {
        BIO_ADDR_free(from_addr_);
        QuicPairTest::TearDown();
    }
    // Hands n datagrams to the listener at once, as a burst between two
    // ticks.
    void flood(SSL *l, InitialSender &snd, const FloodKind &k, int n) {
        for (int i = 0; i < n; ++i) {
            const Bytes d = snd.datagram(k.frames, k.packets);
            ASSERT_EQ(1, SSL_inject_net_dgram(l, d.data(), d.size(), from_addr_, nullptr));
        }
    }
    // Ticks the objects a few times; what the listener sends the flooder
    // is read and thrown away.
    void tick(std::initializer_list<SSL *> objects) {
        for (int i = 0; i < 4; ++i) {
            for (SSL *s : objects) {
                (void)SSL_process_events(s);
            }
            (void)receive_all(from_, 0);
        }
    }
    // The heap's growth while f runs and after it: both under the limit.
    template <class F>
    void expect_bounded(F f) {
        const ptrdiff_t base = g_live;
        g_peak = base;
        f();
        EXPECT_LT(g_peak - base, kLimit) << "at the peak";
        EXPECT_LT(g_live - base, kLimit) << "held after the ticks";
    }

    // Datagrams per flood: kept, they would take 1200 bytes and more each,
    // 3.6 MB, against a limit of a few dozen datagrams.
    static constexpr int kFlood = 3000;
    static constexpr ptrdiff_t kLimit = 256 * 1024;
    bool hooks_set_ = false;
    int from_ = -1;
    uint16_t from_port_ = 0;
    BIO_ADDR *from_addr_ = nullptr;
};

const FloodKind kKinds[] = {
    {"PING only", ping_frames, 1},
    {"CRYPTO far ahead", crypto_ahead_frames, 1},
    {"ACK with many ranges", ack_ranges_frames, 1},
    {"24 coalesced packets with a PING each", ping_frames, 24},
};

TEST_F(QuicFlood, InitialsOfOneClientTakeBoundedMemoryBeforeAndAfterAccept) {
    for (const FloodKind &k : kKinds) {
        for (const bool accepted : {false, true}) {
            SCOPED_TRACE(k.name);
            SCOPED_TRACE(accepted ? "accepted and ticked" : "waiting to be accepted");
            SSL *l = listener(SSL_LISTENER_FLAG_NO_VALIDATE);
            ASSERT_NE(nullptr, l);
            ASSERT_EQ(1, SSL_start_listening(l));
            InitialSender snd(cid("DCIDflood"));
            // The first Initial makes the connection.
            flood(l, snd, kPing, 1);
            tick({l});
            ASSERT_EQ(1u, SSL_incoming_connection_count(l));
            SSL *a = l;
            if (accepted) {
                a = keep(SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
                ASSERT_NE(nullptr, a);
                tick({l, a});
            }
            expect_bounded([&] {
                flood(l, snd, k, kFlood);
                tick({l, a});
            });
            ERR_clear_all();
        }
    }
}

// A connection that failed before it sent anything is terminated at once;
// its IDs still route to it until it is freed, and what comes for it goes
// back at once rather than waiting for a tick that reads nothing.
TEST_F(QuicFlood, DatagramsForATerminatedConnectionGoBackAtOnce) {
    uint16_t port = 0;
    SSL *l = listener(SSL_LISTENER_FLAG_NO_VALIDATE, &port);
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(1, SSL_start_listening(l));
    InitialSender snd(cid("DCIDflood"));
    const FloodKind padding = {"PADDING only", [](uint64_t) { return Bytes(); }, 1};
    const FloodKind bad_ack = {"ACK of unsent packets", ack_ranges_frames, 1};
    flood(l, snd, padding, 1);
    tick({l});
    QUIC_CHANNEL *ch = kvrl_quic_port_peek_incoming(port_of(l));
    ASSERT_NE(nullptr, ch);
    flood(l, snd, bad_ack, 1);
    tick({l});
    ASSERT_EQ(1, kvrl_quic_channel_is_terminated(ch));
    QUIC_DEMUX *demux = kvrl_quic_port_get0_demux(port_of(l));
    flood(l, snd, kPing, 100);
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux));
    // The same over loopback, read from the socket between ticks.
    expect_bounded([&] {
        for (int i = 0; i < 1000; ++i) {
            send_to(from_, port, snd.datagram(ping_frames));
            if (i % 16 == 15) {
                tick({l});
            }
        }
        tick({l});
    });
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux));
    ERR_clear_all();
}

// After a handshake the connection's Initial keys are gone, and 1-RTT
// packets that do not open are dropped: neither may pile up either.
TEST_F(QuicFlood, DatagramsAfterTheHandshakeTakeBoundedMemory) {
    for (const bool initials : {true, false}) {
        SCOPED_TRACE(initials ? "Initial packets" : "1-RTT packets that do not open");
        uint16_t port = 0;
        SSL *l = listener(0, &port);
        ASSERT_NE(nullptr, l);
        SSL *c = client(port);
        ASSERT_TRUE(handshake(c, {l}));
        SSL *a = nullptr;
        ASSERT_TRUE(
            until([&] { return (a = keep(SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK))) != nullptr; }, {l, c}));
        QUIC_CHANNEL *ch = reinterpret_cast<QUIC_CONNECTION *>(a)->ch;
        ASSERT_TRUE(until([&] { return ch->handshake_confirmed != 0; }, {l, c}));
        const QUIC_CONN_ID server_cid = ch->cur_local_cid;
        InitialSender snd(server_cid);
        uint8_t n = 0;
        const auto burst = [&](int count) {
            for (int i = 0; i < count; ++i) {
                Bytes d;
                if (initials) {
                    d = snd.datagram(ping_frames);
                } else {
                    // A short header to the server's ID, then bytes that
                    // open under no key.
                    d = {0x41};
                    d.insert(d.end(), server_cid.id_bytes, server_cid.id_bytes + server_cid.id_length);
                    d.resize(1200, ++n);
                }
                ASSERT_EQ(1, SSL_inject_net_dgram(l, d.data(), d.size(), from_addr_, nullptr));
            }
        };
        expect_bounded([&] {
            burst(kFlood);
            tick({l, a, c});
        });
        EXPECT_EQ(0, kvrl_quic_channel_is_term_any(ch)) << "the connection must outlive the flood";
        ERR_clear_all();
    }
}

}  // namespace
