// The DTLS record front end over a datagram pair, with keys installed by
// the fake handshake: data both ways in DTLS 1.2 and 1.3, a replayed
// datagram dropped without a word, application data kept while the
// peer's ChangeCipherSpec is pending (and readable for the poll only once
// the handshake is done), the warning-alert limit, a record
// larger than the fragment limit, close_notify.
#include "ssl/d1_lib.h"
#include "ssl/d1_listener.h"
#include "ssl/record/methods/recmethod_local.h"
#include "ssl/ssl_kex.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/frozen_clock.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_test::conn;

Bytes filled(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(seed + 5 * i);
    }
    return b;
}

class DtlsFrontEnd : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(DTLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        client_ = SSL_new(ctx_);
        server_ = SSL_new(ctx_);
        ASSERT_NE(client_, nullptr);
        ASSERT_NE(server_, nullptr);
        SSL_set_client_role(client_);
        SSL_set_server_role(server_);
        ASSERT_EQ(1, BIO_new_datagram_pair(&a_, 0, &b_, 0));
        SSL_set_bio_pair(client_, a_, a_);
        SSL_set_bio_pair(server_, b_, b_);
        cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        ASSERT_NE(cipher_, nullptr);
        const SSL_NEW_KEYS c2s = keys(0x11), s2c = keys(0x22);
        ASSERT_EQ(1, kvrl_ssl_fake_handshake(client_, with(s2c, 0), with(c2s, 1)));
        ASSERT_EQ(1, kvrl_ssl_fake_handshake(server_, with(c2s, 0), with(s2c, 1)));
    }
    void TearDown() override {
        SSL_release(client_);
        SSL_release(server_);
        SSL_CTX_release(ctx_);
        EVP_CIPHER_free(cipher_);
        ERR_clear_all();
    }
    SSL_NEW_KEYS keys(unsigned char seed) {
        const bool v13 = GetParam() == DTLS1_3_VERSION;
        secrets_.push_back(filled(16, seed));
        secrets_.push_back(filled(v13 ? 12 : 4, seed + 1));
        secrets_.push_back(filled(16, seed + 2));
        const size_t n = secrets_.size();
        SSL_NEW_KEYS k{};
        k.version = GetParam();
        k.level = 3;
        k.key = secrets_[n - 3].data();
        k.key_len = 16;
        k.iv = secrets_[n - 2].data();
        k.iv_len = secrets_[n - 2].size();
        k.sn_key = v13 ? secrets_[n - 1].data() : nullptr;
        k.cipher = cipher_;
        k.tag_len = 16;
        return k;
    }
    const SSL_NEW_KEYS *with(SSL_NEW_KEYS k, int direction) {
        k.direction = direction;
        held_.push_back(k);
        return &held_.back();
    }
    std::string read_all(SSL *s) {
        std::string out(20000, '\0');
        const int n = SSL_read(s, out.data(), static_cast<int>(out.size()));
        return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string();
    }
    // Takes the datagram in flight to the server.
    Bytes steal() {
        Bytes d(20000);
        const int n = BIO_read(b_, d.data(), static_cast<int>(d.size()));
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    void expect_nothing_to_read(SSL *s) {
        char buf[16];
        EXPECT_EQ(-1, SSL_read(s, buf, sizeof buf));
        EXPECT_EQ(2, SSL_classify_result(s, -1));  // wait for input
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *client_ = nullptr;
    SSL *server_ = nullptr;
    BIO *a_ = nullptr;
    BIO *b_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    std::vector<Bytes> secrets_ = std::vector<Bytes>();
    std::vector<SSL_NEW_KEYS> held_ = [] {
        std::vector<SSL_NEW_KEYS> v;
        v.reserve(16);
        return v;
    }();
};

TEST_P(DtlsFrontEnd, DataBothWaysOneRecordPerDatagram) {
    ASSERT_EQ(5, SSL_write(client_, "hello", 5));
    EXPECT_EQ("hello", read_all(server_));
    ASSERT_EQ(6, SSL_write(server_, "world!", 6));
    ASSERT_EQ(2, SSL_write(server_, "!!", 2));
    EXPECT_EQ("world!", read_all(client_));
    EXPECT_EQ("!!", read_all(client_));
    expect_nothing_to_read(client_);
}

TEST_P(DtlsFrontEnd, AReplayedDatagramIsDroppedWithoutAWord) {
    ASSERT_EQ(4, SSL_write(client_, "once", 4));
    const Bytes d = steal();
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(static_cast<int>(d.size()), BIO_write(a_, d.data(), static_cast<int>(d.size())));
    ASSERT_EQ(static_cast<int>(d.size()), BIO_write(a_, d.data(), static_cast<int>(d.size())));
    EXPECT_EQ("once", read_all(server_));
    expect_nothing_to_read(server_);
    Bytes forged = d;
    forged.back() ^= 1;
    ASSERT_EQ(static_cast<int>(forged.size()), BIO_write(a_, forged.data(), static_cast<int>(forged.size())));
    expect_nothing_to_read(server_);
    ASSERT_EQ(5, SSL_write(client_, "again", 5));
    EXPECT_EQ("again", read_all(server_));
}

// DTLS 1.3 has no ChangeCipherSpec.
class Dtls12FrontEnd : public DtlsFrontEnd {};

// Kept application data: ordered by epoch, then sequence number; the same
// record twice is kept once; at most 100 are kept; a record partly read
// is refused; only data of some length makes the connection readable; a
// clear lets them go and zeroes the epochs.
TEST_P(Dtls12FrontEnd, KeptRecordsAreOrderedUniqueAndAtMostAHundred) {
    SSL_CONNECTION *s = conn(server_);
    DTLS_RLAYER_STATE *d = s->record_front.dtls;
    ASSERT_NE(nullptr, d);
    unsigned char data[3] = {7, 8, 9};
    auto record = [&](uint64_t epoch, uint64_t seq, uint32_t length, uint32_t offset) {
        SSL_RLAYER_RECORD r{};
        r.type = 23;
        r.data = data;
        r.length = length;
        r.offset = offset;
        r.epoch = epoch;
        for (int i = 0; i < 8; ++i) {
            r.seq_num[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
        }
        return r;
    };
    SSL_RLAYER_RECORD empty = record(1, 0, 0, 0);
    ASSERT_EQ(1, dtls_buffer_record(s, &empty));
    EXPECT_EQ(0, dtls_rlayer_has_buffered_app_data(s)) << "an empty record is no data";
    SSL_RLAYER_RECORD later = record(2, 0, 3, 0), earlier = record(1, 0x10000, 3, 0);
    ASSERT_EQ(1, dtls_buffer_record(s, &later));
    ASSERT_EQ(1, dtls_buffer_record(s, &earlier));
    ASSERT_EQ(1, dtls_buffer_record(s, &earlier));  // the same record again
    EXPECT_EQ(3u, pqueue_count(&d->buffered_app_data));
    EXPECT_EQ(1, dtls_rlayer_has_buffered_app_data(s));
    const uint64_t want[] = {uint64_t{1} << 48, (uint64_t{1} << 48) | 0x10000, uint64_t{2} << 48};
    DTLS_PQUEUE_ITER it = pqueue_head(&d->buffered_app_data);
    for (const uint64_t key : want) {
        DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it);
        ASSERT_NE(nullptr, item);
        uint64_t got = 0;
        for (int i = 0; i < 8; ++i) {
            got = (got << 8) | item->priority[i];
        }
        EXPECT_EQ(key, got);
        const auto *kept = static_cast<const SSL_RLAYER_RECORD *>(item->data);
        EXPECT_EQ(nullptr, kept->rechandle);
        EXPECT_NE(data, kept->data) << "the data is a copy";
    }
    SSL_RLAYER_RECORD partly_read = record(3, 0, 3, 1);
    EXPECT_EQ(-1, dtls_buffer_record(s, &partly_read));
    ERR_clear_all();
    for (uint64_t seq = 1; pqueue_count(&d->buffered_app_data) < 100; ++seq) {
        SSL_RLAYER_RECORD r = record(4, seq, 3, 0);
        ASSERT_EQ(1, dtls_buffer_record(s, &r));
    }
    SSL_RLAYER_RECORD one_more = record(5, 0, 3, 0);
    EXPECT_EQ(0, dtls_buffer_record(s, &one_more));
    EXPECT_EQ(100u, pqueue_count(&d->buffered_app_data));
    d->read_epoch = 6;
    d->write_epoch = 7;
    dtls_rlayer_state_clear(&s->record_front);
    EXPECT_EQ(0u, pqueue_count(&d->buffered_app_data));
    EXPECT_EQ(0u, d->read_epoch);
    EXPECT_EQ(0u, d->write_epoch);
}

TEST_P(Dtls12FrontEnd, DataAfterTheChangeCipherSpecWaitsForTheHandshake) {
    conn(server_)->ccs_received = 1;
    ASSERT_EQ(5, SSL_write(client_, "early", 5));
    ASSERT_EQ(4, SSL_write(client_, "next", 4));
    char buf[16];
    size_t n = 0;
    // The handshake, reading its Finished, sees no data and waits.
    EXPECT_EQ(-1, dtls1_read_bytes(server_, 22, nullptr, reinterpret_cast<unsigned char *>(buf), sizeof buf, 0, &n));
    EXPECT_EQ(1, dtls_rlayer_has_buffered_app_data(conn(server_)));
    EXPECT_EQ(1, SSL_has_buffered_input(server_)) << "the kept records are input";
    EXPECT_EQ(9, SSL_pending_bytes(server_)) << "and readable without I/O";
    conn(server_)->ccs_received = 0;
    EXPECT_EQ("early", read_all(server_));
    EXPECT_EQ("next", read_all(server_));
    EXPECT_EQ(0, dtls_rlayer_has_buffered_app_data(conn(server_)));
}

// A reset of the record front end (here by a change of role) drops what
// the DTLS front end kept of the old association: its epochs start again
// at 0 and the application records kept for after the handshake go.
TEST_P(Dtls12FrontEnd, AResetDropsTheKeptRecordsAndTheEpochs) {
    SSL_CONNECTION *s = conn(server_);
    s->ccs_received = 1;
    ASSERT_EQ(5, SSL_write(client_, "early", 5));
    char buf[16];
    size_t n = 0;
    EXPECT_EQ(-1, dtls1_read_bytes(server_, 22, nullptr, reinterpret_cast<unsigned char *>(buf), sizeof buf, 0, &n));
    ASSERT_EQ(1, dtls_rlayer_has_buffered_app_data(s));
    ASSERT_EQ(1u, dtls1_current_epoch(s, kvrl::ssl::cs_read));
    ASSERT_EQ(1u, dtls1_current_epoch(s, kvrl::ssl::cs_write));
    s->ccs_received = 0;
    ERR_clear_all();
    SSL_set_server_role(server_);
    EXPECT_EQ(0, dtls_rlayer_has_buffered_app_data(s));
    EXPECT_EQ(0, SSL_pending_bytes(server_));
    EXPECT_EQ(0u, dtls1_current_epoch(s, kvrl::ssl::cs_read));
    EXPECT_EQ(0u, dtls1_current_epoch(s, kvrl::ssl::cs_write));
    ASSERT_NE(nullptr, s->record_front.read_layer);
    ASSERT_NE(nullptr, s->record_front.write_layer);
}

// Kept data is readable only once the handshake is done: before that a
// read waits for the handshake's own input, so the poll must not call the
// connection readable for it.
TEST_P(Dtls12FrontEnd, KeptDataMakesThePollReadableOnlyAfterTheHandshake) {
    conn(server_)->ccs_received = 1;
    ASSERT_EQ(5, SSL_write(client_, "early", 5));
    char buf[16];
    size_t n = 0;
    EXPECT_EQ(-1, dtls1_read_bytes(server_, 22, nullptr, reinterpret_cast<unsigned char *>(buf), sizeof buf, 0, &n));
    ASSERT_EQ(1, dtls_rlayer_has_buffered_app_data(conn(server_)));
    const uint64_t rw = SSL_POLL_EVENT_R | SSL_POLL_EVENT_W;
    uint64_t rev = 0;
    conn(server_)->handshake_machine.in_handshake = 1;
    EXPECT_EQ(1, dtls1_poll_events(server_, rw, 0, &rev));
    EXPECT_EQ(uint64_t(SSL_POLL_EVENT_W), rev);
    conn(server_)->handshake_machine.in_handshake = 0;
    conn(server_)->ccs_received = 0;
    EXPECT_EQ(1, dtls1_poll_events(server_, rw, 0, &rev));
    EXPECT_EQ(rw, rev);
    EXPECT_EQ("early", read_all(server_));
}

// An alert between the peer's ChangeCipherSpec and its Finished is not
// kept for after the handshake: the handshake it ends would never finish.
TEST_P(Dtls12FrontEnd, AnAlertAfterTheChangeCipherSpecIsTakenAtOnce) {
    conn(server_)->ccs_received = 1;
    const unsigned char fatal[2] = {2, 40};
    size_t written = 0;
    ASSERT_EQ(1, dtls1_write_bytes(client_, 21, fatal, 2, &written));
    char buf[16];
    size_t n = 0;
    EXPECT_EQ(0, dtls1_read_bytes(server_, 22, nullptr, reinterpret_cast<unsigned char *>(buf), sizeof buf, 0, &n));
    EXPECT_EQ(1000 + 40, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(0, dtls_rlayer_has_buffered_app_data(conn(server_)));
    conn(server_)->ccs_received = 0;
}

// DTLS 1.2 has no ACK records: one is an unexpected record.
TEST_P(Dtls12FrontEnd, AnAckRecordIsUnexpected) {
    const unsigned char ack[2] = {0, 0};
    size_t written = 0;
    ASSERT_EQ(1, dtls1_write_bytes(client_, 26, ack, 2, &written));
    char buf[4];
    EXPECT_EQ(-1, SSL_read(server_, buf, sizeof buf));
    EXPECT_EQ(SSL_R_UNEXPECTED_RECORD, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, conn(server_)->tls_state.queued_alert[1]);
}

// A warning no_renegotiation (the peer declining to renegotiate) is fatal
// with "no renegotiation".
TEST_P(Dtls12FrontEnd, NoRenegotiationWarningIsFatal) {
    const unsigned char warning[2] = {1, 100};
    size_t written = 0;
    ASSERT_EQ(1, dtls1_write_bytes(client_, 21, warning, 2, &written));
    char buf[4];
    EXPECT_EQ(-1, SSL_read(server_, buf, sizeof buf));
    EXPECT_EQ(SSL_R_NO_RENEGOTIATION, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

TEST_P(DtlsFrontEnd, FiveWarningAlertsInARowAreFatal) {
    const unsigned char warning[2] = {1, static_cast<unsigned char>(GetParam() == DTLS1_3_VERSION ? 90 : 10)};
    size_t written = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(1, dtls1_write_bytes(client_, 21, warning, 2, &written));
    }
    ASSERT_EQ(1, SSL_write(client_, "x", 1));
    EXPECT_EQ("x", read_all(server_));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(1, dtls1_write_bytes(client_, 21, warning, 2, &written));
    }
    char buf[4];
    EXPECT_EQ(-1, SSL_read(server_, buf, sizeof buf));
    EXPECT_EQ(SSL_R_TOO_MANY_WARN_ALERTS, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

TEST_P(DtlsFrontEnd, AnAlertOfThreeBytesIsInvalid) {
    const unsigned char bad[3] = {1, 0, 0};
    size_t written = 0;
    ASSERT_EQ(1, dtls1_write_bytes(client_, 21, bad, 3, &written));
    char buf[4];
    EXPECT_EQ(-1, SSL_read(server_, buf, sizeof buf));
    EXPECT_EQ(SSL_R_INVALID_ALERT, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

TEST_P(DtlsFrontEnd, ARecordAboveTheFragmentLimitIsRefused) {
    const Bytes big = filled(16385, 1);
    size_t written = 0;
    EXPECT_EQ(-1, dtls1_write_bytes(client_, 23, big.data(), big.size(), &written));
    ERR_clear_all();
    conn(client_)->max_send_fragment = 512;
    EXPECT_EQ(0, dtls1_write_bytes(client_, 23, big.data(), 513, &written));
    EXPECT_EQ(SSL_R_EXCEEDS_MAX_FRAGMENT_SIZE, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

TEST_P(DtlsFrontEnd, CloseNotifyEndsReading) {
    EXPECT_EQ(0, SSL_shutdown(client_));
    char buf[4];
    EXPECT_EQ(0, SSL_read(server_, buf, sizeof buf));
}

// New keys must not carry an epoch past what the record header holds (16
// bits below DTLS 1.3; a DTLS 1.3 sender stops at 2^48 - 1, a DTLS 1.3
// reader only where the 64-bit count would wrap): the peer would take
// records under the new keys for ones of an old epoch.  The front end
// owns the epochs; a new instance takes the one of its direction.
TEST_P(DtlsFrontEnd, AnEpochAtItsLimitDoesNotAdvance) {
    const bool v13 = GetParam() == DTLS1_3_VERSION;
    SSL_CONNECTION *s = conn(client_);
    DTLS_RLAYER_STATE *d = s->record_front.dtls;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(1u, dtls1_current_epoch(s, kvrl::ssl::cs_read)) << "the fake handshake moved each direction on";
    EXPECT_EQ(1u, dtls1_current_epoch(s, kvrl::ssl::cs_write));
    const uint64_t write_limit = v13 ? (uint64_t{1} << 48) - 1 : 0xFFFF;
    const struct {
        int direction;
        uint64_t start;
        int result;
        uint64_t after;
    } cases[] = {
        {kvrl::ssl::cs_read, 0xFFFE, 1, 0xFFFF},
        {kvrl::ssl::cs_read, 0xFFFF, v13 ? 1 : 0, v13 ? uint64_t{0x10000} : uint64_t{0xFFFF}},
        {kvrl::ssl::cs_read, UINT64_MAX, 0, v13 ? 0 : UINT64_MAX},
        {kvrl::ssl::cs_write, write_limit - 1, 1, write_limit},
        {kvrl::ssl::cs_write, write_limit, 0, write_limit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction << " " << c.start);
        uint64_t &epoch = c.direction == kvrl::ssl::cs_read ? d->read_epoch : d->write_epoch;
        epoch = c.start;
        EXPECT_EQ(c.result, dtls1_advance_epoch(s, c.direction));
        EXPECT_EQ(c.after, epoch);
        EXPECT_EQ(c.after, dtls1_current_epoch(s, c.direction));
    }

    // New keys one below the limit go in at the limit itself; at the limit
    // they are refused and the write epoch stays.
    d->read_epoch = 0xFFFE;
    d->write_epoch = write_limit - 1;
    const SSL_NEW_KEYS k = keys(0x33);
    ASSERT_EQ(1, kvrl_ssl_fake_handshake(client_, with(k, 0), with(k, 1)));
    EXPECT_EQ(0xFFFFu, s->record_front.read_layer->epoch);
    EXPECT_EQ(write_limit, s->record_front.write_layer->epoch);
    ERR_clear_all();
    d->read_epoch = 5;
    EXPECT_EQ(0, kvrl_ssl_fake_handshake(client_, with(k, 0), with(k, 1)));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(write_limit, d->write_epoch);

    // A reset starts the next handshake at epoch 0 both ways.
    ERR_clear_all();
    ASSERT_EQ(1, SSL_clear(client_));
    ASSERT_NE(nullptr, s->record_front.dtls);
    EXPECT_EQ(0u, dtls1_current_epoch(s, kvrl::ssl::cs_read));
    EXPECT_EQ(0u, dtls1_current_epoch(s, kvrl::ssl::cs_write));
}

// After the handshake a handshake record of an epoch that is neither the
// read epoch nor (DTLS 1.3) the one before it is stale: it is dropped and
// starts no handshake.
TEST_P(DtlsFrontEnd, AHandshakeRecordOfAStaleEpochIsDropped) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    rl.dtls->read_epoch = 4;
    // A Finished header, the peer's last flight sent again.
    unsigned char finished[24] = {20, 0, 0, 12};
    for (const uint64_t epoch : {uint64_t{2}, uint64_t{7}}) {
        SCOPED_TRACE(epoch);
        rl.records[0] = SSL_RLAYER_RECORD{};
        rl.records[0].type = 22;
        rl.records[0].data = finished;
        rl.records[0].length = sizeof finished;
        rl.records[0].epoch = epoch;
        rl.record_count = 1;
        rl.next_record = 0;
        expect_nothing_to_read(server_);
        EXPECT_EQ(0, s->handshake_machine.in_handshake);
        EXPECT_EQ(rl.record_count, rl.next_record) << "the record was used up";
    }
}

// New read keys while records of the old epoch are still unread: the peer
// sent more after its last flight than the handshake allows, an unexpected
// message rather than a fault of ours.
TEST_P(DtlsFrontEnd, NewReadKeysWithUnreadRecordsAreUnexpected) {
    SSL_CONNECTION *s = conn(server_);
    s->record_front.records[0] = SSL_RLAYER_RECORD{};
    s->record_front.record_count = 1;
    s->record_front.next_record = 0;
    const SSL_NEW_KEYS c2s = keys(0x33);
    EXPECT_EQ(
        0, ssl_set_new_record_layer(s, GetParam(), 0, 3, nullptr, 0, c2s.key, c2s.sn_key, c2s.key_len, c2s.iv,
                                    c2s.iv_len, nullptr, 0, c2s.sn_cipher, cipher_, 16, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(SSL_R_UNEXPECTED_MESSAGE, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, s->tls_state.queued_alert[1]);
    s->record_front.record_count = 0;
}

// Every new read instance of a DTLS 1.3 connection keeps the one it
// replaces, for the late records of its epoch, whatever its own level;
// under DTLS 1.2 the old one goes.
TEST_P(DtlsFrontEnd, ANewDtls13ReadInstanceKeepsTheOldOne) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    KVRL_RECORD_LAYER *old = rl.read_layer;
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(1, ssl_set_new_record_layer(s, DTLS_ANY_VERSION, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                          nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetParam() == DTLS1_3_VERSION ? old : nullptr, rl.read_layer->older_layer);
}

// A DTLS client on one end of a datagram pair; the test holds the other.
struct LoneDtlsClient {
    kvrl_test::Opener opener;
    SSL_CTX *ctx = SSL_CTX_create(DTLS_generic_method());
    SSL *client = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO *a = nullptr, *b = nullptr;
    LoneDtlsClient() {
        EXPECT_NE(client, nullptr);
        EXPECT_EQ(1, BIO_new_datagram_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(client, a, a);
        SSL_set_client_role(client);
    }
    ~LoneDtlsClient() {
        SSL_release(client);
        BIO_free(b);
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
    LoneDtlsClient(const LoneDtlsClient &) = delete;
    LoneDtlsClient &operator=(const LoneDtlsClient &) = delete;
};

// A new epoch-0 write instance goes on from the record number the one it
// replaces had reached: the peer has seen the numbers before it.
TEST(DtlsFrontEndEpochZero, ANewEpochZeroWriterGoesOnFromTheOldNumbers) {
    LoneDtlsClient lone;
    ASSERT_NE(lone.client, nullptr);
    SSL *client = lone.client;
    EXPECT_EQ(-1, SSL_do_handshake(client));  // the ClientHello goes out at epoch 0
    SSL_CONNECTION *s = conn(client);
    SSL_RLAYER &rl = s->record_front;
    uint64_t before = 0, after = 0, epoch = 1;
    ASSERT_EQ(1, rl.write_method->get_sequence(rl.write_layer, &before));
    ASSERT_GT(before, 0u);
    ASSERT_EQ(1, ssl_set_new_record_layer(s, DTLS_ANY_VERSION, 1, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                          nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, rl.write_method->get_epoch(rl.write_layer, &epoch));
    EXPECT_EQ(0u, epoch);
    ASSERT_EQ(1, rl.write_method->get_sequence(rl.write_layer, &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(before, s->saved_write_sequence);
}

// A read that comes back empty because the retransmission timer ran out
// (a blocking socket waits no longer than that) sends the flight again
// and reads on in the same call: the ClientHello goes out twice before
// the handshake waits for input.
constexpr unsigned char rec_handshake = 22;
ssl_test::FrozenClock *g_waiting_clock = nullptr;

long wait_out_the_timer(BIO *, int oper, const char *, size_t, int, long, int ret, size_t *) {
    if (oper == BIO_OP_READ && g_waiting_clock != nullptr) {
        g_waiting_clock->advance(5000000000u);  // past the first timeout, once
        g_waiting_clock = nullptr;
    }
    return ret;
}

TEST(DtlsFrontEndTimer, AReadThatWaitedOutTheTimerResendsTheFlightAndReadsOn) {
    LoneDtlsClient lone;
    ASSERT_NE(lone.client, nullptr);
    ssl_test::FrozenClock clock;
    SSL *client = lone.client;
    BIO *a = lone.a, *b = lone.b;
    BIO_set_op_callback(a, wait_out_the_timer);
    g_waiting_clock = &clock;
    EXPECT_EQ(-1, SSL_do_handshake(client));
    EXPECT_EQ(2, SSL_classify_result(client, -1));  // now waiting for input
    g_waiting_clock = nullptr;
    BIO_set_op_callback(a, nullptr);
    std::vector<Bytes> sent;
    for (;;) {
        Bytes d(20000);
        const int n = BIO_read(b, d.data(), static_cast<int>(d.size()));
        if (n <= 0) {
            break;
        }
        d.resize(static_cast<size_t>(n));
        sent.push_back(d);
    }
    // The ClientHello's fragments, then the same fragments again under new
    // record numbers.
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(0u, sent.size() % 2) << sent.size();
    const size_t flight = sent.size() / 2;
    for (size_t i = 0; i < flight; ++i) {
        const Bytes &once = sent[i], &again = sent[flight + i];
        ASSERT_EQ(once.size(), again.size()) << i;
        EXPECT_EQ(rec_handshake, once[0]);
        EXPECT_TRUE(std::equal(once.begin() + 13, once.end(), again.begin() + 13)) << i;
        EXPECT_LT(once[10], again[10]) << i;
    }
}

// Under DTLS 1.3 application data the handshake cannot take is kept when
// it is of a later epoch and otherwise let go: a late record of an earlier
// epoch is reordering, not a fault of the peer.
class Dtls13FrontEnd : public DtlsFrontEnd {};

TEST_P(Dtls13FrontEnd, LateApplicationDataOfAnEarlierEpochIsDropped) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const uint64_t epoch : {uint64_t{1}, uint64_t{2}}) {
        SCOPED_TRACE(epoch);
        rl.records[0] = SSL_RLAYER_RECORD{};
        rl.records[0].type = 23;
        rl.records[0].data = data;
        rl.records[0].length = sizeof data;
        rl.records[0].epoch = epoch;
        rl.record_count = 1;
        rl.next_record = 0;
        uint8_t type = 0;
        unsigned char buf[16];
        size_t n = 0;
        EXPECT_EQ(-1, dtls1_read_bytes(server_, 22, &type, buf, sizeof buf, 0, &n));
        EXPECT_EQ(2, SSL_classify_result(server_, -1));  // wait for input
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(rl.record_count, rl.next_record) << "the record was used up";
        EXPECT_EQ(0u, pqueue_count(&rl.dtls->buffered_app_data));
    }
}

// A handshake message met while the server reads early data ends the early
// data: the read stops there, and the application data behind it is not
// handed out as early data.
// The handshake takes the record it was called for and completes.
int handshake_that_finishes(SSL *ssl) {
    SSL_CONNECTION *s = conn(ssl);
    SSL_RLAYER &rl = s->record_front;
    EXPECT_EQ(1, ssl_consume_record(s, &rl.records[rl.next_record], 0));
    kvrl_statem_set_handshaking(s, 0);
    return 1;
}

TEST_P(Dtls13FrontEnd, AHandshakeMessageEndsTheEarlyDataRead) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    s->handshake_entry = handshake_that_finishes;
    s->early_data_state = EARLY_PROGRESS_READING;
    rl.dtls->read_epoch = 2;
    unsigned char finished[24] = {20, 0, 0, 12};
    unsigned char data[4] = {1, 2, 3, 4};
    rl.records[0] = SSL_RLAYER_RECORD{};
    rl.records[0].type = 22;
    rl.records[0].data = finished;
    rl.records[0].length = sizeof finished;
    rl.records[0].epoch = 2;
    rl.records[1] = SSL_RLAYER_RECORD{};
    rl.records[1].type = 23;
    rl.records[1].data = data;
    rl.records[1].length = sizeof data;
    rl.records[1].epoch = 3;
    rl.record_count = 2;
    rl.next_record = 0;
    uint8_t type = 0;
    unsigned char buf[16];
    size_t n = 0;
    EXPECT_EQ(-1, dtls1_read_bytes(server_, 23, &type, buf, sizeof buf, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(1u, rl.next_record) << "the data behind the handshake record waits";
    rl.record_count = 0;
    rl.next_record = 0;
    ERR_clear_all();
}

INSTANTIATE_TEST_SUITE_P(Versions, DtlsFrontEnd, ::testing::Values(DTLS1_2_VERSION, DTLS1_3_VERSION),
                         [](const auto &info) { return info.param == DTLS1_3_VERSION ? "Dtls13" : "Dtls12"; });
INSTANTIATE_TEST_SUITE_P(Version, Dtls12FrontEnd, ::testing::Values(DTLS1_2_VERSION));
INSTANTIATE_TEST_SUITE_P(Version, Dtls13FrontEnd, ::testing::Values(DTLS1_3_VERSION));

}  // namespace
