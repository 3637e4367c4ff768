// The QUIC transmit record layer: RFC 9001 appendix A's packets written
// byte for byte, coalescing, room, the confidentiality limit, the BIO
// batches and the payload-limit settings.
#include "ssl/quic/quic_record_tx_local.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/err.h"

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

// A network BIO for the tests: answers the MTU controls and takes up to
// `accept` datagrams per call (0: would block), counting its calls.
struct FakeNet {
    long mtu = 1500;
    long overhead = 28;
    size_t accept = SIZE_MAX;
    size_t calls = 0;
    std::vector<size_t> batch_sizes;
    std::vector<Bytes> sent;
};

long fake_ctrl(BIO *b, int cmd, long, void *) {
    auto *n = static_cast<FakeNet *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_DGRAM_C_GET_MTU:
        return n->mtu;
    case BIO_DGRAM_C_GET_MTU_OVERHEAD:
        return n->overhead;
    default:
        return 0;
    }
}

int fake_sendmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num, uint64_t, size_t *done) {
    auto *n = static_cast<FakeNet *>(BIO_get_data(b));
    ++n->calls;
    n->batch_sizes.push_back(num);
    if (n->accept == 0) {
        *done = 0;
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_NON_FATAL);
        return 0;
    }
    const size_t take = num < n->accept ? num : n->accept;
    for (size_t i = 0; i < take; ++i) {
        const BIO_MSG *m = reinterpret_cast<const BIO_MSG *>(reinterpret_cast<const uint8_t *>(msg) + i * stride);
        const uint8_t *d = static_cast<const uint8_t *>(m->data);
        n->sent.emplace_back(d, d + m->data_len);
    }
    *done = take;
    return 1;
}

class QuicTx : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        KVRL_QTX_ARGS args{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        qtx_ = kvrl_qtx_create(&args);
        ASSERT_NE(nullptr, qtx_);
    }
    void TearDown() override {
        kvrl_qtx_destroy(qtx_);
        BIO_free(bio_);
        BIO_meth_free(meth_);
    }
    BIO *fake_bio() {
        meth_ = BIO_meth_new(BIO_get_new_index() | BIO_CLASS_ENDPOINT, "quic test net");
        EXPECT_EQ(1, BIO_meth_assign_ctrl(meth_, fake_ctrl));
        EXPECT_EQ(1, BIO_meth_assign_sendmmsg(meth_, fake_sendmmsg));
        bio_ = BIO_new(meth_);
        BIO_set_data(bio_, &net_);
        BIO_set_init(bio_, 1);
        return bio_;
    }
    // One packet of a level with a payload of n bytes of value fill.
    int write(uint8_t type, size_t n, uint64_t pn, uint32_t flags = 0, const BIO_ADDR *peer = nullptr) {
        QUIC_PACKET_HEADER h{};
        h.packet_type = type;
        h.version = type == QUIC_PACKET_TYPE_1RTT ? 0 : 1;
        h.dcid = conn_id(Bytes(8, 0xdc));
        h.pn_length = 2;
        Bytes payload(n, 0xa5);
        KVRL_QTX_IOVEC iov{payload.data(), payload.size()};
        KVRL_QTX_PACKET p{&h, &iov, 1, peer, nullptr, pn, flags};
        last_ = h;
        const int r = kvrl_qtx_write_packet(qtx_, &p);
        last_ = h;
        return r;
    }
    void keys_at(uint32_t level, uint32_t suite = QUIC_SUITE_AES128GCM) {
        const Bytes secret(kvrl_qrl_get_suite_secret_len(suite), static_cast<uint8_t>(level + 1));
        ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx_, level, suite, nullptr, secret.data(), secret.size()));
    }

    KVRL_QTX *qtx_ = nullptr;
    BIO_METHOD *meth_ = nullptr;
    BIO *bio_ = nullptr;
    FakeNet net_;
    QUIC_PACKET_HEADER last_{};
};

// RFC 9001 A.2 (client Initial), A.3 (server Initial) and A.5 (ChaCha20
// short header): the layer, keyed as the vector says and given its header
// fields, packet number and payload, writes the vector's packet.
TEST_F(QuicTx, Rfc9001PacketsWritten) {
    const kvrl_test::Json &v = rfc9001();
    const QUIC_CONN_ID odcid = conn_id(v.hex("client_dcid"));
    struct {
        const char *name;
        int is_server;  // Initial keys of this end; -1: the A.5 secret at 1-RTT
        uint8_t type;
        Bytes dcid, scid;
        size_t pn_len;
        uint64_t pn;
        Bytes payload;
        Bytes want;
    } cases[] = {
        {"A.2",
         0,
         QUIC_PACKET_TYPE_INITIAL,
         v.hex("client_dcid"),
         {},
         4,
         2,
         v["client_initial"].hex("crypto_frame"),
         v["client_initial"].hex("protected_packet")},
        {"A.3",
         1,
         QUIC_PACKET_TYPE_INITIAL,
         {},
         Bytes{0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5},
         2,
         1,
         v["server_initial"].hex("payload"),
         v["server_initial"].hex("protected_packet")},
        {"A.5",
         -1,
         QUIC_PACKET_TYPE_1RTT,
         {},
         {},
         3,
         654360564,
         v["chacha20_short_header"].hex("payload_plaintext"),
         v["chacha20_short_header"].hex("packet")},
    };
    // A.2's payload is padded with zeros to fill 1200 bytes.
    cases[0].payload.resize(static_cast<size_t>(v["client_initial"]["payload_length_with_padding"].integer()), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        KVRL_QTX_ARGS args{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        KVRL_QTX *q = kvrl_qtx_create(&args);
        ASSERT_NE(nullptr, q);
        if (c.is_server >= 0) {
            ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &odcid, c.is_server, nullptr, q));
        } else {
            const Bytes secret = v["chacha20_short_header"].hex("secret");
            ASSERT_EQ(1, kvrl_qtx_provide_secret(q, QUIC_LEVEL_1RTT, QUIC_SUITE_CHACHA20POLY1305, nullptr,
                                                 secret.data(), secret.size()));
        }
        QUIC_PACKET_HEADER h{};
        h.packet_type = c.type;
        h.version = c.type == QUIC_PACKET_TYPE_1RTT ? 0 : 1;
        h.dcid = conn_id(c.dcid);
        h.scid = conn_id(c.scid);
        h.pn_length = static_cast<uint8_t>(c.pn_len);
        KVRL_QTX_IOVEC iov{c.payload.data(), c.payload.size()};
        KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, c.pn, 0};
        ASSERT_EQ(1, kvrl_qtx_write_packet(q, &p));
        EXPECT_EQ(1u, kvrl_qtx_get_pending_datagrams(q));
        BIO_MSG m{};
        ASSERT_EQ(1, kvrl_qtx_take_datagram(q, &m));
        const uint8_t *d = static_cast<const uint8_t *>(m.data);
        EXPECT_EQ(to_hex(c.want), to_hex(d, m.data_len));
        EXPECT_EQ(0u, kvrl_qtx_get_pending_datagrams(q));
        kvrl_qtx_destroy(q);
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicTx, CoalescingFollowsAddresses) {
    keys_at(QUIC_LEVEL_INITIAL);
    keys_at(QUIC_LEVEL_HANDSHAKE);
    keys_at(QUIC_LEVEL_1RTT);
    BIO_ADDR other{};
    ASSERT_EQ(1, BIO_ADDR_set_raw(&other, BIO_AF_INET, "\x7f\x00\x00\x02", 4, 4433));
    // Initial (coalesce) + 1-RTT: one datagram, closed by the 1-RTT packet.
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_INITIAL, 100, 0, KVRL_QTX_PACKET_COALESCE));
    EXPECT_EQ(1u, kvrl_qtx_get_open_packet_count(qtx_));
    const size_t first = kvrl_qtx_get_open_datagram_len(qtx_);
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 50, 0));
    EXPECT_EQ(1u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(0u, kvrl_qtx_get_open_datagram_len(qtx_));
    EXPECT_GT(kvrl_qtx_get_pending_bytes(qtx_), first);
    // Handshake (coalesce), then a Handshake packet for another peer: the
    // first datagram closes and the second starts.
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_HANDSHAKE, 100, 0, KVRL_QTX_PACKET_COALESCE));
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_HANDSHAKE, 100, 1, KVRL_QTX_PACKET_COALESCE, &other));
    EXPECT_EQ(2u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(1u, kvrl_qtx_get_open_packet_count(qtx_));
    kvrl_qtx_close_datagram(qtx_);
    EXPECT_EQ(3u, kvrl_qtx_get_pending_datagrams(qtx_));
    BIO_MSG m{};
    ASSERT_EQ(1, kvrl_qtx_take_datagram(qtx_, &m));
    EXPECT_EQ(nullptr, m.peer);
    ASSERT_EQ(1, kvrl_qtx_take_datagram(qtx_, &m));
    ASSERT_EQ(1, kvrl_qtx_take_datagram(qtx_, &m));
    ASSERT_NE(nullptr, m.peer);
    EXPECT_EQ(0, std::memcmp(m.peer, &other, sizeof other));
    EXPECT_EQ(0, kvrl_qtx_take_datagram(qtx_, &m));
}

TEST_F(QuicTx, RoomAndRefusals) {
    keys_at(QUIC_LEVEL_HANDSHAKE);
    // 1000 bytes fit; 300 more do not fit the rest, so they start a new
    // datagram; 1200 never fit.
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_HANDSHAKE, 1000, 0, KVRL_QTX_PACKET_COALESCE));
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_HANDSHAKE, 300, 1, KVRL_QTX_PACKET_COALESCE));
    EXPECT_EQ(1u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(1u, kvrl_qtx_get_open_packet_count(qtx_));
    const size_t bytes = kvrl_qtx_get_pending_bytes(qtx_);
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_HANDSHAKE, 1200, 2));
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_HANDSHAKE, 0, 2));  // empty payload
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_INITIAL, 10, 2));   // no keys
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_0RTT, 10, 2));      // no keys
    // The 1200-byte write closed the open datagram to try a fresh one.
    EXPECT_EQ(2u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_GE(kvrl_qtx_get_pending_bytes(qtx_), bytes);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    size_t n = 0;
    EXPECT_EQ(1, kvrl_qtx_ciphertext_len(qtx_, QUIC_LEVEL_HANDSHAKE, 100, &n));
    EXPECT_EQ(116u, n);
    EXPECT_EQ(1, kvrl_qtx_plaintext_len(qtx_, QUIC_LEVEL_HANDSHAKE, 116, &n));
    EXPECT_EQ(100u, n);
    EXPECT_EQ(0, kvrl_qtx_plaintext_len(qtx_, QUIC_LEVEL_HANDSHAKE, 16, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, kvrl_qtx_ciphertext_len(qtx_, QUIC_LEVEL_1RTT, 100, &n));
    EXPECT_EQ(0u, n);
}

// A mutator sees each packet and may change it; its finish hook runs after
// each write.
TEST_F(QuicTx, MutatorAndCallbacks) {
    keys_at(QUIC_LEVEL_1RTT);
    struct State {
        int mutated = 0, finished = 0, packets = 0;
        Bytes extra{1, 2, 3};
        KVRL_QTX_IOVEC iov[2];
    } st;
    kvrl_qtx_set_mutator(
        qtx_,
        [](const QUIC_PACKET_HEADER *h, const KVRL_QTX_IOVEC *iov, size_t, QUIC_PACKET_HEADER **ho,
           const KVRL_QTX_IOVEC **io, size_t *no, void *arg) {
            auto *s = static_cast<State *>(arg);
            ++s->mutated;
            s->iov[0] = iov[0];
            s->iov[1] = {s->extra.data(), s->extra.size()};
            *ho = const_cast<QUIC_PACKET_HEADER *>(h);
            *io = s->iov;
            *no = 2;
            return 1;
        },
        [](void *arg) { ++static_cast<State *>(arg)->finished; }, &st);
    kvrl_qtx_set_msg_callback(
        qtx_,
        [](int, int, int type, const void *, size_t, void *, void *arg) {
            if (type == QUIC_MSG_TYPE_PACKET) {
                ++static_cast<State *>(arg)->packets;
            }
        },
        nullptr);
    kvrl_qtx_set_msg_callback_arg(qtx_, &st);
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 10, 7));
    EXPECT_EQ(1, st.mutated);
    EXPECT_EQ(1, st.finished);
    EXPECT_EQ(1, st.packets);
    // 1 + 8 + 2 header, 13 payload, 16 tag.
    EXPECT_EQ(1u + 8 + 2 + 13 + 16, kvrl_qtx_get_pending_bytes(qtx_));
    kvrl_qtx_set_mutator(
        qtx_,
        [](const QUIC_PACKET_HEADER *, const KVRL_QTX_IOVEC *, size_t, QUIC_PACKET_HEADER **, const KVRL_QTX_IOVEC **,
           size_t *, void *) { return 0; },
        [](void *arg) { ++static_cast<State *>(arg)->finished; }, &st);
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_1RTT, 10, 8));
    EXPECT_EQ(1, st.finished);  // a refusing mutator gets no finish call
}

// At the confidentiality limit the next write fails with its reason; after a
// key update it goes out under the other key phase.
TEST_F(QuicTx, ConfidentialityLimitThenKeyUpdate) {
    keys_at(QUIC_LEVEL_1RTT);
    EXPECT_EQ(uint64_t(1) << 23, kvrl_qtx_get_epoch_packet_limit(qtx_, QUIC_LEVEL_1RTT));
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 10, 0));
    EXPECT_EQ(0u, last_.key_phase);
    EXPECT_EQ(1u, kvrl_qtx_get_epoch_packet_count(qtx_, QUIC_LEVEL_1RTT));
    // 2^23 real packets would take minutes under the sanitizers: the count
    // is set where the layer keeps it.
    qtx_->el_set.el[QUIC_LEVEL_1RTT].op_count = uint64_t(1) << 23;
    EXPECT_EQ(uint64_t(1) << 23, kvrl_qtx_get_epoch_packet_count(qtx_, QUIC_LEVEL_1RTT));
    const size_t pending = kvrl_qtx_get_pending_datagrams(qtx_);
    EXPECT_EQ(0, write(QUIC_PACKET_TYPE_1RTT, 10, 1));
    EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, SSL_R_MAXIMUM_ENCRYPTED_PKTS_REACHED), ERR_peek_oldest_code());
    {
        const char *file = nullptr;
        int line = 0;
        const char *func = nullptr;
        (void)ERR_peek_newest_full(&file, &line, &func, nullptr, nullptr);
        EXPECT_STREQ("qtx_encrypt_into_txe", func);
        EXPECT_NE(nullptr, std::strstr(file, "ssl/quic/quic_record_tx"));
    }
    ERR_clear_all();
    EXPECT_EQ(pending, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(0u, kvrl_qtx_get_open_datagram_len(qtx_));
    ASSERT_EQ(1, kvrl_qtx_start_key_update(qtx_));
    EXPECT_EQ(1u, kvrl_qtx_get_key_epoch(qtx_));
    EXPECT_EQ(0u, kvrl_qtx_get_epoch_packet_count(qtx_, QUIC_LEVEL_1RTT));
    ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 10, 1));
    EXPECT_EQ(1u, last_.key_phase);
    // Without keys: all ones for the count and the limit, 0 for the epoch.
    EXPECT_EQ(UINT64_MAX, kvrl_qtx_get_epoch_packet_count(qtx_, QUIC_LEVEL_HANDSHAKE));
    EXPECT_EQ(UINT64_MAX, kvrl_qtx_get_epoch_packet_limit(qtx_, QUIC_LEVEL_HANDSHAKE));
    EXPECT_EQ(1, kvrl_qtx_discard_enc_level(qtx_, QUIC_LEVEL_1RTT));
    EXPECT_EQ(0u, kvrl_qtx_get_key_epoch(qtx_));
    EXPECT_EQ(0, kvrl_qtx_has_keys(qtx_, QUIC_LEVEL_1RTT));
    EXPECT_EQ(0, kvrl_qtx_discard_enc_level(qtx_, 4));
    EXPECT_EQ(0, kvrl_qtx_provide_secret(qtx_, 4, 1, nullptr, nullptr, 0));
}

// 40 datagrams go in two BIO calls (32 and 8); a BIO that would block
// keeps all 40 queued and leaves nothing on the error queue.
TEST_F(QuicTx, SendQueuedBatches) {
    keys_at(QUIC_LEVEL_1RTT);
    EXPECT_EQ(1, kvrl_qtx_send_queued(qtx_));  // nothing queued
    for (uint64_t pn = 0; pn < 40; ++pn) {
        ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 20, pn));
    }
    EXPECT_EQ(-2, kvrl_qtx_send_queued(qtx_));  // no BIO
    kvrl_qtx_attach_bio(qtx_, fake_bio());
    net_.accept = 0;
    EXPECT_EQ(-1, kvrl_qtx_send_queued(qtx_));
    EXPECT_EQ(40u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    net_.accept = SIZE_MAX;
    net_.batch_sizes.clear();
    int datagrams_reported = 0;
    kvrl_qtx_set_msg_callback(
        qtx_,
        [](int, int, int type, const void *, size_t, void *, void *arg) {
            if (type == QUIC_MSG_TYPE_DATAGRAM) {
                ++*static_cast<int *>(arg);
            }
        },
        nullptr);
    kvrl_qtx_set_msg_callback_arg(qtx_, &datagrams_reported);
    EXPECT_EQ(1, kvrl_qtx_send_queued(qtx_));
    EXPECT_EQ((std::vector<size_t>{32, 8}), net_.batch_sizes);
    EXPECT_EQ(40u, net_.sent.size());
    EXPECT_EQ(40, datagrams_reported);
    EXPECT_EQ(0u, kvrl_qtx_get_pending_datagrams(qtx_));
    EXPECT_EQ(0u, kvrl_qtx_get_pending_bytes(qtx_));
    // Partial acceptance: what the BIO took leaves, the rest stays.
    for (uint64_t pn = 40; pn < 45; ++pn) {
        ASSERT_EQ(1, write(QUIC_PACKET_TYPE_1RTT, 20, pn));
    }
    net_.accept = 2;
    EXPECT_EQ(1, kvrl_qtx_send_queued(qtx_));
    EXPECT_EQ(0u, kvrl_qtx_get_pending_datagrams(qtx_));
}

// The payload limit: at least 1200, within the MTU less the BIO's overhead.
TEST_F(QuicTx, PayloadLimitSettings) {
    KVRL_QTX_ARGS small{nullptr, nullptr, nullptr, 1199, nullptr, nullptr};
    EXPECT_EQ(nullptr, kvrl_qtx_create(&small));
    kvrl_qtx_attach_bio(qtx_, fake_bio());
    struct {
        size_t mtu_limit, request;
        int ok;
        size_t mdpl;
    } const rows[] = {
        {1500, 1400, 1, 1400}, {1500, 1500, 1, 1472}, {1500, 1199, 0, 1472},
        {1300, 1400, 1, 1272}, {9000, 8000, 1, 8000},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(1, kvrl_qtx_set_mtu_limit(qtx_, r.mtu_limit));
        EXPECT_EQ(r.ok, kvrl_qtx_set_mdpl(qtx_, r.request)) << r.request;
        EXPECT_EQ(r.mdpl, kvrl_qtx_get_mdpl(qtx_)) << r.mtu_limit << " " << r.request;
    }
    EXPECT_EQ(0, kvrl_qtx_set_mtu_limit(qtx_, 1199));
    // The BIO's MTU becomes the limit when it is at least 1200.
    net_.mtu = 1350;
    kvrl_qtx_attach_bio(qtx_, bio_);
    ASSERT_EQ(1, kvrl_qtx_set_mdpl(qtx_, 1400));
    EXPECT_EQ(1350u - 28, kvrl_qtx_get_mdpl(qtx_));
    net_.mtu = 576;
    kvrl_qtx_attach_bio(qtx_, bio_);
    ASSERT_EQ(1, kvrl_qtx_set_mdpl(qtx_, 1400));
    EXPECT_EQ(1350u - 28, kvrl_qtx_get_mdpl(qtx_));
    kvrl_qtx_attach_bio(qtx_, nullptr);
}

}  // namespace
