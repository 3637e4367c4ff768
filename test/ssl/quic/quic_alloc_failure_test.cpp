// QUIC under refused allocations: every allocation of a path refused in
// turn, in an opener of the test's own whose allocator refuses the n-th
// request.  Each run must succeed as it does without the refusal, or fail
// with an error on the queue, and give back every block and every
// reference it took (the sanitizer build's leak checker and AddressSanitizer
// see a block freed twice or kept).
//
// The secrets of the record layers: a digest handed to a level that then
// fails stays the caller's.  Send streams: a loss or an acknowledgement
// that finds no memory is still recorded.  The whole exchange: a client and a listener
// over an in-memory datagram pair on a clock of the test's own, the
// handshake, a stream written and read both ways, a key update from each
// side and a close.
#include "internal/bio.h"
#include "internal/evp_method.h"
#include "ssl/quic/quic_ackm.h"
#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_obj_local.h"
#include "ssl/quic/quic_record_rx.h"
#include "ssl/quic/quic_record_shared.h"
#include "ssl/quic/quic_record_tx.h"
#include "ssl/quic/quic_sstream.h"
#include "ssl/quic/uint_set.h"
#include "test/ssl/quic/quic_api_pair.h"
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::g_failing;
using kvrl_test::run_with_failing_hooks;
using kvrl_test::sweep_refusals;

int32_t references(EVP_MD *md) { return kvrl::evp::refcnt_of(*md).load(); }

// The count one handed-over reference adds: 1 for a digest built for one
// fetch, 0 for one the method store holds (lent, never counted by its
// users).
int32_t one_reference(const EVP_MD *md) { return (EVP_MD_get_flags(md) & 0x800) != 0 ? 1 : 0; }

// ---- Secrets ----

struct SecretPath {
    const char *name;
    bool tx;
    uint32_t level;
};

// One secret given to a fresh layer with a digest reference of the
// caller's: on failure the reference is still the caller's (the count
// unchanged, and the caller frees it); on success the level owns it.
bool provide_once(const SecretPath &p, EVP_MD *md, QUIC_DEMUX *demux) {
    const std::vector<uint8_t> secret(32, 0x5c);
    const int32_t before = references(md);
    KVRL_QTX *qtx = nullptr;
    KVRL_QRX *qrx = nullptr;
    if (p.tx) {
        KVRL_QTX_ARGS a{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        qtx = kvrl_qtx_create(&a);
    } else {
        KVRL_QRX_ARGS a{nullptr, nullptr, demux, 8, 32, {0, 0, 0}, 0};
        qrx = kvrl_qrx_create(&a);
    }
    if (qtx == nullptr && qrx == nullptr) {
        return false;
    }
    EXPECT_EQ(1, EVP_MD_up_ref(md));  // the reference handed over
    const int r = p.tx ? kvrl_qtx_provide_secret(qtx, p.level, QUIC_SUITE_AES128GCM, md, secret.data(), 32)
                       : kvrl_qrx_provide_secret(qrx, p.level, QUIC_SUITE_AES128GCM, md, secret.data(), 32);
    EXPECT_EQ(before + one_reference(md), references(md)) << p.name;
    if (r != 1) {
        EVP_MD_free(md);
    }
    kvrl_qtx_destroy(qtx);
    kvrl_qrx_destroy(qrx);
    EXPECT_EQ(before, references(md)) << p.name;
    return r == 1;
}

TEST(QuicAllocationFailure, AFailedSecretLeavesTheCallersDigestReference) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ASSERT_NE(nullptr, md);
        QUIC_DEMUX *demux = kvrl_quic_demux_new();
        ASSERT_NE(nullptr, demux);
        const SecretPath paths[] = {
            {"transmit, Handshake", true, QUIC_LEVEL_HANDSHAKE},
            {"transmit, 1-RTT", true, QUIC_LEVEL_1RTT},
            {"receive, Handshake", false, QUIC_LEVEL_HANDSHAKE},
            {"receive, 1-RTT", false, QUIC_LEVEL_1RTT},
        };
        for (const SecretPath &p : paths) {
            ASSERT_TRUE(provide_once(p, md, demux)) << p.name;  // warms the caches
            const long runs = sweep_refusals(p.name, [&] { return provide_once(p, md, demux); });
            EXPECT_GT(runs, 1) << p.name;
        }
        // A level above 3 refuses the secret and leaves the digest too.
        const int32_t before = references(md);
        KVRL_QTX_ARGS ta{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        KVRL_QTX *qtx = kvrl_qtx_create(&ta);
        KVRL_QRX_ARGS ra{nullptr, nullptr, demux, 8, 32, {0, 0, 0}, 0};
        KVRL_QRX *qrx = kvrl_qrx_create(&ra);
        const uint8_t secret[32] = {};
        EXPECT_EQ(0, kvrl_qtx_provide_secret(qtx, 4, QUIC_SUITE_AES128GCM, md, secret, 32));
        EXPECT_EQ(0, kvrl_qrx_provide_secret(qrx, 4, QUIC_SUITE_AES128GCM, md, secret, 32));
        EXPECT_EQ(before, references(md));
        kvrl_qtx_destroy(qtx);
        kvrl_qrx_destroy(qrx);

        // The Initial secrets: the derivation's own digest is shared by
        // both levels, each owning one reference, whichever step fails.
        const QUIC_CONN_ID dcid{8, {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08}};
        const auto initial = [&] {
            KVRL_QTX *t = kvrl_qtx_create(&ta);
            KVRL_QRX *r = kvrl_qrx_create(&ra);
            const int ok =
                t != nullptr && r != nullptr && quic_derive_initial_secrets(nullptr, nullptr, &dcid, 1, r, t);
            kvrl_qtx_destroy(t);
            kvrl_qrx_destroy(r);
            EXPECT_EQ(before, references(md));
            return ok == 1;
        };
        ASSERT_TRUE(initial());
        EXPECT_GT(sweep_refusals("Initial secrets", initial), 1);
        EVP_MD_free(md);
        kvrl_quic_demux_free(demux);
        ERR_clear_all();
    });
}

// ---- Send streams ----

// Marking a range lost or acknowledged cannot fail for its callers: one
// that needs a new range item and finds no memory is still recorded (the
// stream's spare item), and the next send makes the spare again.
TEST(QuicAllocationFailure, ALossOrAnAcknowledgementThatFindsNoMemoryIsStillRecorded) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        QUIC_SSTREAM *qss = kvrl_quic_sstream_create(4096);
        ASSERT_NE(nullptr, qss);
        const std::vector<unsigned char> data(3000, 0x61);
        size_t consumed = 0;
        ASSERT_EQ(1, kvrl_quic_sstream_append(qss, data.data(), data.size(), &consumed));
        ASSERT_EQ(data.size(), consumed);
        ASSERT_EQ(1, kvrl_quic_sstream_mark_sent(qss, 0, 2999));
        EXPECT_EQ(0, kvrl_quic_sstream_has_pending(qss));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Lost into an empty pending set, acknowledged apart from the
            // acknowledged start: both need an item.
            const uint64_t base = 1000 * static_cast<uint64_t>(round);
            g_failing.arm(0);
            EXPECT_EQ(1, kvrl_quic_sstream_mark_lost(qss, base + 100, base + 199));
            EXPECT_TRUE(g_failing.failed);
            g_failing.arm(0);
            EXPECT_EQ(1, kvrl_quic_sstream_mark_acked(qss, base + 500, base + 599));
            EXPECT_TRUE(g_failing.failed);
            g_failing.arm(-1);
            EXPECT_EQ(0u, ERR_peek_oldest_code());  // a refusal met by the spare is no failure
            ASSERT_NE(nullptr, qss->pending_set.head);
            EXPECT_EQ(base + 100, qss->pending_set.head->range.start);
            EXPECT_EQ(base + 199, qss->pending_set.head->range.end);
            EXPECT_EQ(1, kvrl_uint_range_set_query(&qss->acked_set, base + 550));
            // Sending the lost range again makes both spares again, for
            // the next round's refusals.
            EXPECT_EQ(1, kvrl_quic_sstream_mark_sent(qss, base + 100, base + 199));
        }
        kvrl_quic_sstream_destroy(qss);
        ERR_clear_all();
    });
}

// ---- Range sets ----

// An insert or remove that needs a new item and cannot have one fails and
// leaves the set as it was.
TEST(QuicAllocationFailure, ARangeSetThatFindsNoMemoryIsLeftAsItWas) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        struct Row {
            const char *name;
            bool insert;
            UINT_RANGE op;
        };
        const Row rows[] = {
            {"insert into the empty set", true, {0, 0}},
            {"insert beyond the tail", true, {50, 60}},
            {"insert into a gap", true, {14, 15}},
            {"remove splitting an item", false, {3, 4}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            UINT_RANGE_SET s;
            kvrl_uint_range_set_init(&s);
            const bool empty = r.op.start == 0 && r.op.end == 0;
            if (!empty) {
                const UINT_RANGE a{0, 10}, b{20, 30};
                ASSERT_EQ(1, kvrl_uint_range_set_insert(&s, &a));
                ASSERT_EQ(1, kvrl_uint_range_set_insert(&s, &b));
            }
            g_failing.arm(0);
            EXPECT_EQ(0, r.insert ? kvrl_uint_range_set_insert(&s, &r.op) : kvrl_uint_range_set_remove(&s, &r.op));
            EXPECT_TRUE(g_failing.failed);
            g_failing.arm(-1);
            if (empty) {
                EXPECT_EQ(nullptr, s.head);
                EXPECT_EQ(nullptr, s.tail);
                EXPECT_EQ(0u, s.count);
            } else {
                ASSERT_EQ(2u, s.count);
                EXPECT_EQ(0u, s.head->range.start);
                EXPECT_EQ(10u, s.head->range.end);
                EXPECT_EQ(s.head->next, s.tail);
                EXPECT_EQ(20u, s.tail->range.start);
                EXPECT_EQ(30u, s.tail->range.end);
                EXPECT_EQ(nullptr, s.tail->next);
            }
            kvrl_uint_range_set_destroy(&s);
            ERR_clear_all();
        }
    });
}

// ---- A whole exchange ----

constexpr KVRL_TIME_VALUE kMs = 1000000;
constexpr KVRL_TIME_VALUE kStep = 10 * kMs;
// 70 s on the test's clock: a connection whose peer went quiet ends by its
// idle timeout (30 s after its keep-alive at 15 s) within that.
constexpr int kSteps = 7000;

// The clock of both engines: it moves only when the exchange takes a step,
// so that a lost datagram's retransmission comes after a few steps.
KVRL_TIME_VALUE g_now = 0;
KVRL_TIME_VALUE test_clock(void *) { return g_now; }

using quic_pair::choose_h3;
using quic_pair::kAlpn;

QUIC_CHANNEL *channel_of(SSL *s) { return reinterpret_cast<QUIC_CONNECTION *>(s)->ch; }

// One exchange from the first object to the last free.  Answers whether
// every step succeeded; a step that fails for good ends the run (the
// harness then wants an error on the queue).
class Exchange {
  public:
    Exchange(SSL_CTX *sctx, uint64_t listener_flags) : sctx_(sctx), listener_flags_(listener_flags) {}
    ~Exchange() {
        SSL_release(accepted_);
        SSL_release(client_);
        SSL_release(listener_);
        SSL_CTX_release(cctx_);
    }
    bool run() {
        g_now = 1000 * kMs;
        // The client's context is the run's own: its address-token store
        // holds what this run's server gave.
        cctx_ = SSL_CTX_create(KVRL_QUIC_method_client());
        if (cctx_ == nullptr || SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn) != 0) {
            return false;
        }
        BIO *cbio = nullptr, *sbio = nullptr;
        if (BIO_new_datagram_pair(&cbio, 0, &sbio, 0) != 1) {
            return false;
        }
        // Both ends carry addresses, so that the listener can validate the
        // client's (a Retry first) and answer it.
        for (BIO *b : {cbio, sbio}) {
            BIO_ctrl(b, BIO_DGRAM_C_SET_CAPS, kAddressCaps, nullptr);
        }
        if (!give_address(cbio, kClientPort) || !give_address(sbio, kServerPort)) {
            BIO_free(cbio);
            BIO_free(sbio);
            return false;
        }
        listener_ = SSL_new_listener(sctx_, listener_flags_);
        client_ = SSL_new(cctx_);
        if (listener_ == nullptr || client_ == nullptr) {
            BIO_free(cbio);
            BIO_free(sbio);
            return false;
        }
        // Each object takes over the reference handed to it.
        if (SSL_set_bio_pair(listener_, sbio, sbio) != 1) {
            BIO_free(sbio);
            sbio = nullptr;
        }
        if (SSL_set_bio_pair(client_, cbio, cbio) != 1) {
            BIO_free(cbio);
            cbio = nullptr;
        }
        if (sbio == nullptr || cbio == nullptr || SSL_get_read_bio(listener_) != sbio ||
            SSL_get_read_bio(client_) != cbio || kvrl_quic_set_override_now_cb(listener_, test_clock, nullptr) != 1 ||
            kvrl_quic_set_override_now_cb(client_, test_clock, nullptr) != 1 || SSL_set_blocking(listener_, 0) != 1 ||
            SSL_set_blocking(client_, 0) != 1 || SSL_start_listening(listener_) != 1) {
            return false;
        }
        BIO_ADDR *server = address(kServerPort);
        const int aimed = server != nullptr ? SSL_set_initial_peer_address(client_, server) : 0;
        BIO_ADDR_free(server);
        if (aimed != 1) {
            return false;
        }
        return handshake() && accept() && streams() && key_update(client_, accepted_) &&
               key_update(accepted_, client_) && close();
    }

  private:
    static constexpr long kAddressCaps = BIO_DGRAM_CAPS_ACCEPTS_SOURCE | BIO_DGRAM_CAPS_ACCEPTS_DESTINATION |
                                         BIO_DGRAM_CAPS_REPORTS_SOURCE | BIO_DGRAM_CAPS_REPORTS_DESTINATION;
    static constexpr uint16_t kClientPort = 50000, kServerPort = 4433;
    static BIO_ADDR *address(uint16_t port) {
        const uint8_t ip[4] = {127, 0, 0, 1};
        BIO_ADDR *a = BIO_ADDR_new();
        if (a != nullptr && BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port)) != 1) {
            BIO_ADDR_free(a);
            return nullptr;
        }
        return a;
    }
    // The source address of what b sends (b takes it over).
    static bool give_address(BIO *b, uint16_t port) {
        BIO_ADDR *a = address(port);
        return a != nullptr && BIO_ctrl(b, BIO_DGRAM_C_SET0_LOCAL_ADDR, 0, a) == 1;
    }
    // One step of both sides on the test's clock.
    void step() {
        g_now += kStep;
        (void)SSL_process_events(client_);
        (void)SSL_process_events(listener_);
        if (accepted_ != nullptr) {
            (void)SSL_process_events(accepted_);
        }
    }
    // Whether a call's result r on s is only a wait (for data, for room).
    static bool waits(SSL *s, int r) {
        const int e = SSL_classify_result(s, r);
        return e == 2 || e == 3;  // want read, want write
    }
    bool handshake() {
        for (int i = 0; i < kSteps; ++i) {
            const int r = SSL_do_handshake(client_);
            if (r == 1) {
                return true;
            }
            if (!waits(client_, r)) {
                return false;
            }
            step();
        }
        ADD_FAILURE() << "the handshake neither ended nor failed";
        return false;
    }
    bool accept() {
        for (int i = 0; i < kSteps; ++i) {
            accepted_ = SSL_accept_incoming(listener_, SSL_ACCEPT_FLAG_NO_BLOCK);
            if (accepted_ != nullptr) {
                return SSL_set_blocking(accepted_, 0) == 1;
            }
            if (ERR_peek_oldest_code() != 0) {
                return false;
            }
            step();
        }
        ADD_FAILURE() << "no connection to accept";
        return false;
    }
    // Writes all of data on w, reads it on r.
    bool carry(SSL *w, SSL *r, const std::string &data) {
        size_t written = 0;
        std::string got;
        for (int i = 0; i < kSteps; ++i) {
            if (written < data.size()) {
                const int n = SSL_write(w, data.data() + written, static_cast<int>(data.size() - written));
                if (n > 0) {
                    written += static_cast<size_t>(n);
                } else if (!waits(w, n)) {
                    return false;
                }
            }
            char buf[2048];
            const int n = SSL_read(r, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                if (got.size() >= data.size()) {
                    EXPECT_EQ(data, got);
                    return got == data;
                }
            } else if (!waits(r, n)) {
                return false;
            }
            step();
        }
        ADD_FAILURE() << "the stream neither carried its data nor failed";
        return false;
    }
    bool streams() {
        return carry(client_, accepted_, std::string(3000, 'c')) && carry(accepted_, client_, std::string(3000, 's'));
    }
    // A key update from `from` (once its handshake is confirmed), carried
    // by data both ways, and seen by the peer.
    bool key_update(SSL *from, SSL *to) {
        QUIC_CHANNEL *ch = channel_of(from);
        QUIC_CHANNEL *peer = channel_of(to);
        const uint64_t epoch = kvrl_qtx_get_key_epoch(ch->qtx);
        const uint64_t peer_rx = kvrl_qrx_get_key_epoch(peer->qrx);
        // Refused with "too many key updates" until the handshake is
        // confirmed and the last update (the peer's too) acknowledged.
        for (int i = 0;; ++i) {
            if (SSL_key_update(from, 0) == 1) {
                break;
            }
            if (i == kSteps || ERR_CODE_REASON(ERR_peek_newest_code()) != SSL_R_TOO_MANY_KEY_UPDATES) {
                return false;
            }
            (void)ERR_drop_newest();
            step();
        }
        if (!carry(from, to, "after the update") || !carry(to, from, "answered")) {
            return false;
        }
        EXPECT_EQ(epoch + 1, kvrl_qtx_get_key_epoch(ch->qtx));
        EXPECT_LT(peer_rx, kvrl_qrx_get_key_epoch(peer->qrx));
        return true;
    }
    // The client closes; both sides end terminated.
    bool close() {
        for (int i = 0; i < kSteps; ++i) {
            const int r = SSL_shutdown(client_);
            if (r == 1) {
                break;
            }
            if (r < 0) {
                return false;
            }
            step();
        }
        for (int i = 0; i < kSteps && kvrl_quic_channel_is_terminated(channel_of(accepted_)) == 0; ++i) {
            step();
        }
        EXPECT_EQ(1, kvrl_quic_channel_is_term_any(channel_of(client_)));
        EXPECT_EQ(1, kvrl_quic_channel_is_term_any(channel_of(accepted_)));
        return kvrl_quic_channel_is_term_any(channel_of(client_)) == 1 &&
               kvrl_quic_channel_is_term_any(channel_of(accepted_)) == 1;
    }

    SSL_CTX *sctx_;
    uint64_t listener_flags_;
    SSL_CTX *cctx_ = nullptr;
    SSL *listener_ = nullptr;
    SSL *client_ = nullptr;
    SSL *accepted_ = nullptr;
};

TEST(QuicAllocationFailure, AClientAndAListenerUnderEveryRefusal) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        SSL_CTX *sctx = SSL_CTX_create(KVRL_QUIC_method_server());
        ASSERT_NE(nullptr, sctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
        const struct {
            const char *name;
            uint64_t listener_flags;
        } rows[] = {
            {"address validated with a Retry", 0},
            {"no address validation", SSL_LISTENER_FLAG_NO_VALIDATE},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            const auto once = [&] { return Exchange(sctx, row.listener_flags).run(); };
            // The first exchanges warm the library's caches and the server
            // context's (ticket keys, fetched methods).
            ASSERT_TRUE(once());
            ASSERT_TRUE(once());
            EXPECT_GT(sweep_refusals(row.name, once), 1000);
        }
        SSL_CTX_release(sctx);
        ERR_clear_all();
    });
}

}  // namespace

// An ACK frame is built into the manager's own storage: with every
// allocation refused, each space still gets its frame, the highest range
// first.
TEST(QuicAllocationFailure, BuildingAnAckFrameNeedsNoMemory) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        KVRL_TIME_VALUE now = KVRL_TIME_MS;
        KVRL_STATM statm{};
        kvrl_statm_setup(&statm);
        KVRL_ACKM *ackm = kvrl_ackm_create([](void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }, &now, &statm,
                                           nullptr, nullptr, 0);
        ASSERT_NE(nullptr, ackm);
        for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
            for (uint64_t pn : {0u, 2u}) {
                KVRL_ACKM_RX_PKT p{};
                p.pkt_num = pn;
                p.time = now;
                p.pkt_space = space;
                p.is_ack_eliciting = 1;
                ASSERT_EQ(1, kvrl_ackm_on_rx_packet(ackm, &p));
            }
        }
        g_failing.arm(0);
        for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
            const QUIC_FRAME_ACK *f = kvrl_ackm_get_ack_frame(ackm, space);
            ASSERT_NE(nullptr, f) << space;
            ASSERT_EQ(2u, f->range_count) << space;
            EXPECT_EQ(2u, f->ranges[0].start_pn) << space;
            EXPECT_EQ(0u, f->ranges[1].end_pn) << space;
            EXPECT_EQ(0, kvrl_ackm_is_ack_desired(ackm, space)) << space;
        }
        g_failing.arm(-1);
        kvrl_ackm_free(ackm);
    });
}

// Packet records given back are kept for reuse, however many: once twenty
// packets held at once have gone back, twenty more of the same size are
// read with every allocation refused.
TEST(QuicAllocationFailure, ReleasedPacketRecordsAreReused) {
    kvrl_test::Opener o(false);
    run_with_failing_hooks(o, [&] {
        QUIC_DEMUX *demux = kvrl_quic_demux_new();
        ASSERT_NE(nullptr, demux);
        KVRL_QRX_ARGS ra{nullptr, nullptr, demux, 8, 32, {0, 0, 0}, 0};
        KVRL_QRX *qrx = kvrl_qrx_create(&ra);
        KVRL_QTX_ARGS ta{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        KVRL_QTX *qtx = kvrl_qtx_create(&ta);
        ASSERT_NE(nullptr, qrx);
        ASSERT_NE(nullptr, qtx);
        const std::vector<uint8_t> secret(32, 0x41);
        ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx, QUIC_LEVEL_1RTT, QUIC_SUITE_AES128GCM, nullptr, secret.data(), 32));
        ASSERT_EQ(1, kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_1RTT, QUIC_SUITE_AES128GCM, nullptr, secret.data(), 32));
        kvrl_qrx_allow_1rtt_processing(qrx);
        uint64_t pn = 0;
        // Twenty datagrams of one packet each, handed in; read and held.
        auto round = [&](bool refused) {
            for (int i = 0; i < 20; ++i, ++pn) {
                QUIC_PACKET_HEADER h{};
                h.packet_type = QUIC_PACKET_TYPE_1RTT;
                h.dcid.id_length = 8;
                h.pn_length = 4;
                const std::vector<uint8_t> payload(100, static_cast<uint8_t>(pn));
                const KVRL_QTX_IOVEC iov{payload.data(), payload.size()};
                const KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, pn, 0};
                ASSERT_EQ(1, kvrl_qtx_write_packet(qtx, &p));
                BIO_MSG m{};
                ASSERT_EQ(1, kvrl_qtx_take_datagram(qtx, &m));
                QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux, m.data_len);
                ASSERT_NE(nullptr, e);
                std::memcpy(e->data(), m.data, m.data_len);
                kvrl_qrx_inject_datagram(qrx, e);
            }
            if (refused) {
                g_failing.arm(0);
            }
            std::vector<QUIC_RX_PACKET *> held;
            for (QUIC_RX_PACKET *p = nullptr; kvrl_qrx_next_packet(qrx, &p);) {
                held.push_back(p);
            }
            g_failing.arm(-1);
            EXPECT_EQ(20u, held.size()) << (refused ? "with every allocation refused" : "");
            for (QUIC_RX_PACKET *p : held) {
                kvrl_qrx_packet_release(p);
            }
        };
        round(false);
        round(true);
        kvrl_qtx_destroy(qtx);
        kvrl_qrx_destroy(qrx);
        kvrl_quic_demux_free(demux);
    });
}
