// The QUIC receive record layer: RFC 9001 appendix A's packets received,
// round trips from the transmit layer for every suite and level, coalesced
// datagrams, deferral, the peer's key updates, forgeries and junk.
#include "ssl/quic/quic_record_rx.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::to_hex;

const kvrl_test::Json &rfc9001() {
    static const kvrl_test::Json j =
        kvrl_test::Json::parse_file(kvrl_test::vector_path("quic/rfc9001-appendix-a.json"));
    return j;
}

QUIC_CONN_ID conn_id(const Bytes &b) {
    QUIC_CONN_ID id{};
    id.id_length = static_cast<uint8_t>(b.size());
    if (!b.empty()) {
        std::memcpy(id.id_bytes, b.data(), b.size());
    }
    return id;
}

const Bytes kDcid(8, 0xdc);

// The packet type each level sends.
constexpr uint8_t kTypeOfLevel[] = {QUIC_PACKET_TYPE_INITIAL, QUIC_PACKET_TYPE_0RTT, QUIC_PACKET_TYPE_HANDSHAKE,
                                    QUIC_PACKET_TYPE_1RTT};

class QuicRx : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        demux_ = kvrl_quic_demux_new();
        ASSERT_NE(nullptr, demux_);
        make_rx(8, 32);
        KVRL_QTX_ARGS targs{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        qtx_ = kvrl_qtx_create(&targs);
        ASSERT_NE(nullptr, qtx_);
    }
    void TearDown() override {
        kvrl_qtx_destroy(qtx_);
        kvrl_qrx_destroy(qrx_);
        EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
        kvrl_quic_demux_free(demux_);
    }
    void make_rx(size_t short_len, size_t max_deferred, uint64_t largest_app = 0) {
        kvrl_qrx_destroy(qrx_);
        KVRL_QRX_ARGS a{nullptr, nullptr, demux_, short_len, max_deferred, {0, 0, largest_app}, 0};
        qrx_ = kvrl_qrx_create(&a);
        ASSERT_NE(nullptr, qrx_);
    }
    // The same secret on both sides of a level.
    void keys(uint32_t level, uint32_t suite) {
        const Bytes secret(kvrl_qrl_get_suite_secret_len(suite), static_cast<uint8_t>(0x40 + level));
        ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx_, level, suite, nullptr, secret.data(), secret.size()));
        ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx_, level, suite, nullptr, secret.data(), secret.size()));
    }
    int send(uint8_t type, uint64_t pn, size_t n, uint32_t flags = 0, KVRL_QTX *tx = nullptr) {
        QUIC_PACKET_HEADER h{};
        h.packet_type = type;
        h.version = type == QUIC_PACKET_TYPE_1RTT ? 0 : 1;
        h.dcid = conn_id(kDcid);
        h.pn_length = 4;
        Bytes payload(n, static_cast<uint8_t>(pn));
        KVRL_QTX_IOVEC iov{payload.data(), payload.size()};
        KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, pn, flags};
        return kvrl_qtx_write_packet(tx != nullptr ? tx : qtx_, &p);
    }
    // A datagram handed to the receive layer.
    void inject(const uint8_t *d, size_t n) {
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux_, n);
        ASSERT_NE(nullptr, e);
        if (n != 0) {
            std::memcpy(e->data(), d, n);
        }
        kvrl_qrx_inject_datagram(qrx_, e);
    }
    void inject(const Bytes &b) { inject(b.data(), b.size()); }
    // Every queued datagram of a transmit layer, oldest first.
    std::vector<Bytes> take_all(KVRL_QTX *tx = nullptr) {
        std::vector<Bytes> out;
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(tx != nullptr ? tx : qtx_, &m)) {
            const uint8_t *d = static_cast<const uint8_t *>(m.data);
            out.emplace_back(d, d + m.data_len);
        }
        return out;
    }
    // The packet numbers the receive layer delivers now, checking payloads.
    std::vector<uint64_t> read_all() {
        std::vector<uint64_t> pns;
        QUIC_RX_PACKET *p = nullptr;
        while (kvrl_qrx_next_packet(qrx_, &p)) {
            pns.push_back(p->pn);
            if (p->pn != UINT64_MAX) {
                for (size_t i = 0; i < p->hdr->payload_length; ++i) {
                    EXPECT_EQ(static_cast<uint8_t>(p->pn), p->hdr->payload[i]) << "pn " << p->pn;
                }
            }
            kvrl_qrx_packet_release(p);
        }
        return pns;
    }

    QUIC_DEMUX *demux_ = nullptr;
    KVRL_QRX *qrx_ = nullptr;
    KVRL_QTX *qtx_ = nullptr;
};

// RFC 9001 A.2, A.3 and A.5 received by a fresh layer (largest numbers 0,
// and 654360563 for A.5): the vector's packet numbers and payloads.
TEST_F(QuicRx, Rfc9001PacketsReceived) {
    const kvrl_test::Json &v = rfc9001();
    const QUIC_CONN_ID odcid = conn_id(v.hex("client_dcid"));
    struct {
        const char *name;
        int is_server;
        size_t short_len;
        uint64_t largest_app;
        Bytes packet, payload;
        uint64_t pn;
    } const cases[] = {
        {"A.2", 1, 8, 0, v["client_initial"].hex("protected_packet"), v["client_initial"].hex("crypto_frame"), 2},
        {"A.3", 0, 0, 0, v["server_initial"].hex("protected_packet"), v["server_initial"].hex("payload"), 1},
        {"A.5", -1, 0, 654360563, v["chacha20_short_header"].hex("packet"),
         v["chacha20_short_header"].hex("payload_plaintext"), 654360564},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_rx(c.short_len, 32, c.largest_app);
        if (c.is_server >= 0) {
            ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &odcid, c.is_server, qrx_, nullptr));
        } else {
            const Bytes secret = v["chacha20_short_header"].hex("secret");
            ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx_, QUIC_LEVEL_1RTT, QUIC_SUITE_CHACHA20POLY1305, nullptr,
                                                 secret.data(), secret.size()));
            kvrl_qrx_allow_1rtt_processing(qrx_);
        }
        inject(c.packet);
        QUIC_RX_PACKET *p = nullptr;
        ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &p));
        EXPECT_EQ(c.pn, p->pn);
        ASSERT_GE(p->hdr->payload_length, c.payload.size());
        EXPECT_EQ(to_hex(c.payload), to_hex(p->hdr->payload, c.payload.size()));
        EXPECT_EQ(c.packet.size(), p->datagram_len);
        kvrl_qrx_packet_release(p);
        EXPECT_EQ(0, kvrl_qrx_next_packet(qrx_, &p));
        EXPECT_EQ(c.packet.size(), kvrl_qrx_get_bytes_received(qrx_, 1));
        EXPECT_EQ(0u, kvrl_qrx_get_bytes_received(qrx_, 0));
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Transmit to receive for every suite at every level; 0-RTT packets are
// always dropped.
TEST_F(QuicRx, RoundTripsEverySuiteAndLevel) {
    for (uint32_t suite : {1u, 2u, 3u}) {
        for (uint32_t level : {QUIC_LEVEL_INITIAL, QUIC_LEVEL_0RTT, QUIC_LEVEL_HANDSHAKE, QUIC_LEVEL_1RTT}) {
            SCOPED_TRACE(std::to_string(suite) + " at " + std::to_string(level));
            kvrl_qtx_destroy(qtx_);
            KVRL_QTX_ARGS targs{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
            qtx_ = kvrl_qtx_create(&targs);
            make_rx(8, 32);
            keys(level, suite);
            kvrl_qrx_allow_1rtt_processing(qrx_);
            const uint8_t type = kTypeOfLevel[level];
            for (uint64_t pn = 0; pn < 3; ++pn) {
                ASSERT_EQ(1, send(type, pn, 100 + pn * 300));
            }
            for (const Bytes &d : take_all()) {
                inject(d);
            }
            if (level == QUIC_LEVEL_0RTT) {
                EXPECT_EQ(std::vector<uint64_t>{}, read_all());
            } else {
                EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), read_all());
            }
            EXPECT_EQ(0u, kvrl_qrx_get_forged_count(qrx_));
        }
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Initial + Handshake + 1-RTT in one datagram, delivered as keys arrive:
// the deferred datagram comes back in order and nothing twice.
TEST_F(QuicRx, CoalescedDatagramAndDeferral) {
    const Bytes hs(32, 0x42), app(32, 0x43);
    keys(QUIC_LEVEL_INITIAL, 1);
    ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx_, QUIC_LEVEL_HANDSHAKE, 1, nullptr, hs.data(), 32));
    ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx_, QUIC_LEVEL_1RTT, 1, nullptr, app.data(), 32));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_INITIAL, 10, 100, KVRL_QTX_PACKET_COALESCE));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, 20, 100, KVRL_QTX_PACKET_COALESCE));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, 30, 100));
    const std::vector<Bytes> d = take_all();
    ASSERT_EQ(1u, d.size());
    inject(d[0]);
    EXPECT_EQ(std::vector<uint64_t>{10}, read_all());
    EXPECT_EQ(1u, kvrl_qrx_unprocessed_pending(qrx_));
    ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx_, QUIC_LEVEL_HANDSHAKE, 1, nullptr, hs.data(), 32));
    EXPECT_EQ(std::vector<uint64_t>{20}, read_all());
    ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx_, QUIC_LEVEL_1RTT, 1, nullptr, app.data(), 32));
    EXPECT_EQ(std::vector<uint64_t>{}, read_all());  // 1-RTT not yet allowed
    kvrl_qrx_allow_1rtt_processing(qrx_);
    EXPECT_EQ(std::vector<uint64_t>{30}, read_all());
    EXPECT_EQ(0u, kvrl_qrx_unprocessed_pending(qrx_));
    // Taken four times: on arrival, after each secret and once 1-RTT was allowed.
    EXPECT_EQ(4 * d[0].size(), kvrl_qrx_get_bytes_received(qrx_, 0));
}

// A coalesced packet for another connection id is dropped; one with the
// first packet's id is read.
TEST_F(QuicRx, CoalescedPacketsFollowTheFirstId) {
    keys(QUIC_LEVEL_INITIAL, 1);
    keys(QUIC_LEVEL_HANDSHAKE, 1);
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_INITIAL, 1, 100, KVRL_QTX_PACKET_COALESCE));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, 2, 100));
    Bytes same = take_all().at(0);
    inject(same);
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), read_all());
    // The second packet's id changed (offset of its id: after the first
    // packet, 6 bytes in).
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_INITIAL, 3, 100, KVRL_QTX_PACKET_COALESCE));
    const size_t first_len = kvrl_qtx_get_open_datagram_len(qtx_);
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, 4, 100));
    Bytes other = take_all().at(0);
    other[first_len + 6] ^= 1;
    inject(other);
    EXPECT_EQ(std::vector<uint64_t>{3}, read_all());
}

// At most max_deferred datagrams wait for keys; one more is given back at
// once and its packets are lost.
TEST_F(QuicRx, DeferralLimit) {
    keys(QUIC_LEVEL_HANDSHAKE, 1);
    make_rx(8, 32);  // no keys on this side
    for (uint64_t pn = 0; pn < 33; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, pn, 50));
    }
    for (const Bytes &d : take_all()) {
        inject(d);
    }
    EXPECT_EQ(std::vector<uint64_t>{}, read_all());
    EXPECT_EQ(32u, kvrl_qrx_unprocessed_pending(qrx_));
    EXPECT_EQ(32u, kvrl_quic_demux_outstanding(demux_));
    const Bytes secret(32, 0x40 + QUIC_LEVEL_HANDSHAKE);
    ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx_, QUIC_LEVEL_HANDSHAKE, 1, nullptr, secret.data(), 32));
    std::vector<uint64_t> want;
    for (uint64_t pn = 0; pn < 32; ++pn) {
        want.push_back(pn);
    }
    EXPECT_EQ(want, read_all());
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
}

// At most 64 datagrams wait to be read: a further one goes back to the
// demultiplexer at once.  They are opened one at a time, as packets are
// read, so no more records are held than one datagram needs.
TEST_F(QuicRx, WaitingDatagramsAreBoundedAndOpenedOneAtATime) {
    keys(QUIC_LEVEL_INITIAL, 1);
    for (uint64_t pn = 0; pn < 70; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_INITIAL, pn, 50));
        kvrl_qtx_close_datagram(qtx_);
    }
    const std::vector<Bytes> all = take_all();
    ASSERT_EQ(70u, all.size());
    for (const Bytes &d : all) {
        inject(d);
    }
    EXPECT_EQ(64u, kvrl_qrx_unprocessed_pending(qrx_));
    EXPECT_EQ(64u, kvrl_quic_demux_outstanding(demux_));
    QUIC_RX_PACKET *p = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &p));
    EXPECT_EQ(0u, p->pn);
    kvrl_qrx_packet_release(p);
    EXPECT_EQ(0u, kvrl_qrx_processed_pending(qrx_));
    EXPECT_EQ(63u, kvrl_qrx_unprocessed_pending(qrx_));
    std::vector<uint64_t> want;
    for (uint64_t pn = 1; pn < 64; ++pn) {
        want.push_back(pn);
    }
    EXPECT_EQ(want, read_all());
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
}

// The peer's key update: the first packet under the new phase starts it
// (callback once); reordered packets under the old phase with smaller
// numbers are still read, each asking the level for an update it refuses
// while one runs ("internal error" on the queue, no second callback); an
// old-phase packet numbered above the trigger is refused; during the
// cool-down a packet under the following phase is refused, and once it
// ends the same packet starts the next update.
TEST_F(QuicRx, PeerKeyUpdateWithReorderedPackets) {
    keys(QUIC_LEVEL_1RTT, 1);
    kvrl_qrx_allow_1rtt_processing(qrx_);
    // A second sender that keeps the old key.
    KVRL_QTX_ARGS targs{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
    KVRL_QTX *old_tx = kvrl_qtx_create(&targs);
    ASSERT_NE(nullptr, old_tx);
    const Bytes secret(32, 0x40 + QUIC_LEVEL_1RTT);
    ASSERT_EQ(1, kvrl_qtx_provide_secret(old_tx, QUIC_LEVEL_1RTT, 1, nullptr, secret.data(), 32));
    for (uint64_t pn = 0; pn < 5; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, pn, 40));
    }
    std::vector<Bytes> old_phase = take_all();
    ASSERT_EQ(1, kvrl_qtx_start_key_update(qtx_));
    for (uint64_t pn = 5; pn < 8; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, pn, 40));
    }
    std::vector<Bytes> new_phase = take_all();
    struct Seen {
        int calls = 0;
        uint64_t pn = 0;
    } seen;
    kvrl_qrx_set_key_update_cb(
        qrx_,
        [](uint64_t pn, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            ++s->calls;
            s->pn = pn;
        },
        &seen);
    inject(old_phase[0]);
    inject(old_phase[1]);
    inject(new_phase[0]);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 5}), read_all());
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(5u, seen.pn);
    EXPECT_EQ(1u, kvrl_qrx_get_key_epoch(qrx_));
    inject(old_phase[2]);
    inject(new_phase[1]);
    inject(old_phase[3]);
    QUIC_RX_PACKET *p = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &p));
    EXPECT_EQ(2u, p->pn);
    EXPECT_EQ(0u, p->key_epoch);
    kvrl_qrx_packet_release(p);
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &p));
    EXPECT_EQ(6u, p->pn);
    EXPECT_EQ(1u, p->key_epoch);
    kvrl_qrx_packet_release(p);
    EXPECT_EQ(std::vector<uint64_t>{3}, read_all());
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(1u, kvrl_qrx_get_key_epoch(qrx_));
    EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(ERR_peek_oldest_code()));
    EXPECT_EQ(ERR_CODE_REASON(ERR_R_INTERNAL_ERROR), ERR_CODE_REASON(ERR_peek_oldest_code()));
    ERR_clear_all();
    // Old key, number above the trigger: refused, and counted as a forgery
    // only when it fails authentication (it is refused before).
    for (uint64_t pn = 8; pn < 10; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, pn, 40, 0, old_tx));
    }
    std::vector<Bytes> late = take_all(old_tx);
    inject(late[1]);
    EXPECT_EQ(std::vector<uint64_t>{}, read_all());
    // The update ends: in cool-down the current key still reads, but the
    // following key is not there yet, so a packet under the next phase
    // fails to authenticate and starts nothing.
    EXPECT_EQ(1, kvrl_qrx_key_update_timeout(qrx_, 0));
    inject(new_phase[2]);
    EXPECT_EQ(std::vector<uint64_t>{7}, read_all());
    ASSERT_EQ(1, kvrl_qtx_start_key_update(qtx_));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, 10, 40));
    const Bytes next_phase = take_all().at(0);
    const uint64_t forged = kvrl_qrx_get_forged_count(qrx_);
    inject(next_phase);
    EXPECT_EQ(std::vector<uint64_t>{}, read_all());
    EXPECT_EQ(forged + 1, kvrl_qrx_get_forged_count(qrx_));
    EXPECT_EQ(1u, kvrl_qrx_get_key_epoch(qrx_));
    EXPECT_EQ(1, seen.calls);
    // Cool-down over: back to normal with the following key in place, the
    // same packet starts the next update.
    EXPECT_EQ(1, kvrl_qrx_key_update_timeout(qrx_, 1));
    inject(next_phase);
    QUIC_RX_PACKET *q = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &q));
    EXPECT_EQ(10u, q->pn);
    EXPECT_EQ(2u, q->key_epoch);
    kvrl_qrx_packet_release(q);
    EXPECT_EQ(2u, kvrl_qrx_get_key_epoch(qrx_));
    EXPECT_EQ(2, seen.calls);
    EXPECT_EQ(10u, seen.pn);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    kvrl_qtx_destroy(old_tx);
}

// Packets that fail authentication are counted and dropped.
TEST_F(QuicRx, ForgeriesAreCounted) {
    keys(QUIC_LEVEL_HANDSHAKE, 3);
    EXPECT_EQ(uint64_t(1) << 36, kvrl_qrx_get_max_forged_count(qrx_, QUIC_LEVEL_HANDSHAKE));
    EXPECT_EQ(UINT64_MAX, kvrl_qrx_get_max_forged_count(qrx_, QUIC_LEVEL_INITIAL));
    for (uint64_t pn = 0; pn < 4; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, pn, 60));
    }
    std::vector<Bytes> d = take_all();
    d[1][d[1].size() - 1] ^= 1;   // the tag
    d[2][d[2].size() - 30] ^= 1;  // the ciphertext
    for (const Bytes &b : d) {
        inject(b);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 3}), read_all());
    EXPECT_EQ(2u, kvrl_qrx_get_forged_count(qrx_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Junk: datagrams of 6 bytes, and short-header packets of 21 to 28 bytes
// with 8-byte ids (no full sample), are dropped without a trace on the
// error queue.
TEST_F(QuicRx, ShortJunkIsDroppedQuietly) {
    keys(QUIC_LEVEL_1RTT, 1);
    keys(QUIC_LEVEL_INITIAL, 1);
    kvrl_qrx_allow_1rtt_processing(qrx_);
    for (size_t n = 0; n <= 36; ++n) {
        Bytes junk(n, 0x5a);
        if (n != 0) {
            junk[0] = 0x40;  // short header
        }
        inject(junk);
        Bytes long_junk(n, 0x00);
        if (n >= 7) {
            const uint8_t hdr[] = {0xc0, 0, 0, 0, 1, 8, 0xdc, 0xdc, 0xdc, 0xdc, 0xdc, 0xdc, 0xdc, 0xdc, 0, 0, 0x04};
            std::memcpy(long_junk.data(), hdr, n < sizeof hdr ? n : sizeof hdr);
        }
        inject(long_junk);
    }
    EXPECT_EQ(std::vector<uint64_t>{}, read_all());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(demux_));
}

// A port's check of a first Initial, and the move of its packets into the
// connection's layer.
TEST_F(QuicRx, ValidateInitialAndInjectPacket) {
    keys(QUIC_LEVEL_INITIAL, 1);
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_INITIAL, 7, 1100));
    const Bytes d = take_all().at(0);
    QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux_, d.size());
    std::memcpy(e->data(), d.data(), d.size());
    ASSERT_EQ(1, kvrl_qrx_validate_initial_packet(qrx_, e));
    EXPECT_EQ(1u, kvrl_qrx_processed_pending(qrx_));
    QUIC_RX_PACKET *p = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &p));
    EXPECT_EQ(7u, p->pn);
    // Into a second layer, with the largest numbers.
    KVRL_QRX_ARGS a{nullptr, nullptr, demux_, 8, 32, {0, 0, 0}, 0};
    KVRL_QRX *conn = kvrl_qrx_create(&a);
    ASSERT_NE(nullptr, conn);
    kvrl_qrx_copy_largest_pn(qrx_, conn);
    kvrl_qrx_inject_packet(conn, p);
    QUIC_RX_PACKET *q = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(conn, &q));
    EXPECT_EQ(7u, q->pn);
    kvrl_qrx_packet_up_ref(q);
    kvrl_qrx_packet_release(q);
    kvrl_qrx_packet_release(q);
    kvrl_quic_demux_release_urxe(demux_, e);
    // A corrupted Initial is refused and queues nothing.
    Bytes bad = d;
    bad[bad.size() - 1] ^= 1;
    QUIC_URXE *e2 = kvrl_quic_demux_get_urxe(demux_, bad.size());
    std::memcpy(e2->data(), bad.data(), bad.size());
    EXPECT_EQ(0, kvrl_qrx_validate_initial_packet(qrx_, e2));
    EXPECT_EQ(0u, kvrl_qrx_processed_pending(qrx_));
    kvrl_quic_demux_release_urxe(demux_, e2);
    EXPECT_EQ(conn, kvrl_qrx_up_ref(conn));
    kvrl_qrx_destroy(conn);
    kvrl_qrx_destroy(conn);
    EXPECT_EQ(8u, kvrl_qrx_get_short_conn_id_len(qrx_));
    EXPECT_EQ(1, kvrl_qrx_discard_enc_level(qrx_, QUIC_LEVEL_INITIAL));
    EXPECT_EQ(0, kvrl_qrx_discard_enc_level(qrx_, 4));
    EXPECT_EQ(UINT64_MAX, kvrl_qrx_get_key_epoch(qrx_));
    EXPECT_EQ(0, kvrl_qrx_key_update_timeout(qrx_, 1));
}

// The late-validation callback decides over each decrypted packet, the
// message callback sees every datagram and packet header, and references
// held elsewhere keep a record from recycling.
TEST_F(QuicRx, CallbacksAndReferences) {
    keys(QUIC_LEVEL_HANDSHAKE, 1);
    struct Seen {
        std::vector<uint64_t> asked;
        int datagrams = 0, headers = 0, logs = 0;
    } seen;
    kvrl_qrx_set_late_validation_cb(
        qrx_,
        [](uint64_t pn, int space, void *arg) {
            static_cast<Seen *>(arg)->asked.push_back(pn);
            return space == QUIC_SPACE_HANDSHAKE && pn != 1 ? 1 : 0;  // 1 is a duplicate
        },
        &seen);
    kvrl_qrx_set_msg_callback(
        qrx_,
        [](int write_p, int version, int type, const void *, size_t, void *conn, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            EXPECT_EQ(0, write_p);
            EXPECT_EQ(1, version);
            EXPECT_EQ(nullptr, conn);
            (type == QUIC_MSG_TYPE_DATAGRAM ? s->datagrams : s->headers) += 1;
        },
        nullptr);
    kvrl_qrx_set_msg_callback_arg(qrx_, &seen);
    kvrl_qtx_set_log_cb(
        qtx_,
        [](void *arg) -> void * {
            ++static_cast<Seen *>(arg)->logs;
            return nullptr;
        },
        &seen);
    for (uint64_t pn = 0; pn < 3; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, pn, 30));
    }
    EXPECT_EQ(3, seen.logs);
    for (const Bytes &d : take_all()) {
        inject(d);
    }
    QUIC_RX_PACKET *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &a));
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &b));
    EXPECT_EQ(0u, a->pn);
    EXPECT_EQ(2u, b->pn);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), seen.asked);
    EXPECT_EQ(3, seen.datagrams);
    EXPECT_EQ(3, seen.headers);
    // A reference taken and dropped without recycling leaves the record
    // with its holder; the last release recycles it.
    kvrl_qrx_packet_up_ref(a);
    kvrl_qrx_packet_drop_ref(a);
    EXPECT_NE(nullptr, a->hdr);
    kvrl_qrx_packet_release(a);
    kvrl_qrx_packet_release(b);
    kvrl_qrx_packet_release(nullptr);
    EXPECT_EQ(0u, kvrl_qrx_processed_pending(qrx_));
}

// Records the handshake's datagrams needed at once are spare afterwards and
// let go when its level goes; packets held across the discard and those
// received after it keep their own payloads, and a record grows again for a
// longer packet.
TEST_F(QuicRx, RecordsOutliveTheHandshakeLevel) {
    keys(QUIC_LEVEL_HANDSHAKE, 1);
    keys(QUIC_LEVEL_1RTT, 1);
    kvrl_qrx_allow_1rtt_processing(qrx_);
    for (uint64_t pn = 0; pn < 4; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_HANDSHAKE, pn, 200));
    }
    for (const Bytes &d : take_all()) {
        inject(d);
    }
    std::vector<QUIC_RX_PACKET *> held;
    for (QUIC_RX_PACKET *p = nullptr; kvrl_qrx_next_packet(qrx_, &p);) {
        held.push_back(p);
    }
    ASSERT_EQ(4u, held.size());
    // Two go back before the discard, two after it.
    kvrl_qrx_packet_release(held[0]);
    kvrl_qrx_packet_release(held[1]);
    ASSERT_EQ(1, kvrl_qrx_discard_enc_level(qrx_, QUIC_LEVEL_HANDSHAKE));
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(i, held[i]->pn);
        EXPECT_EQ(Bytes(held[i]->hdr->payload_length, static_cast<uint8_t>(i)),
                  Bytes(held[i]->hdr->payload, held[i]->hdr->payload + held[i]->hdr->payload_length));
    }
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, 10, 100));
    ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, 11, 1000));
    for (const Bytes &d : take_all()) {
        inject(d);
    }
    QUIC_RX_PACKET *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &a));
    kvrl_qrx_packet_release(held[2]);
    kvrl_qrx_packet_release(held[3]);
    ASSERT_EQ(1, kvrl_qrx_next_packet(qrx_, &b));
    EXPECT_EQ(10u, a->pn);
    EXPECT_EQ(11u, b->pn);
    EXPECT_EQ(Bytes(100, 10), Bytes(a->hdr->payload, a->hdr->payload + a->hdr->payload_length));
    EXPECT_EQ(Bytes(1000, 11), Bytes(b->hdr->payload, b->hdr->payload + b->hdr->payload_length));
    kvrl_qrx_packet_release(a);
    kvrl_qrx_packet_release(b);
    for (uint64_t pn = 12; pn < 16; ++pn) {
        ASSERT_EQ(1, send(QUIC_PACKET_TYPE_1RTT, pn, 300 + 100 * (pn - 12)));
        for (const Bytes &d : take_all()) {
            inject(d);
        }
        EXPECT_EQ(std::vector<uint64_t>{pn}, read_all());
    }
    EXPECT_EQ(0u, kvrl_qrx_processed_pending(qrx_));
}

}  // namespace
