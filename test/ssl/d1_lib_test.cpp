// DTLS connection support under the clock of a listener's time source: the retransmission timer
// doubling to its ceiling and giving up after twelve timeouts, the
// application's interval callback, the 15 ms rule, the MTU controls, the
// fallback MTU and the plaintext a record carries, what SSL_clear keeps of
// the DTLS state, and the listener cookie's lifetime and binding.
#include "ssl/d1_lib.h"
#include "ssl/d1_listener.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"

#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/sockets.h"

#include <cstring>
#include <vector>

namespace {

constexpr KVRL_TIME_VALUE kSecond = 1000000000;

struct TestClock {
    KVRL_TIME_VALUE now = 100000 * kSecond;
    static KVRL_TIME_VALUE read(void *arg) { return static_cast<TestClock *>(arg)->now; }
};

class DtlsConnection : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(DTLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        ssl_ = SSL_new(ctx_);
        ASSERT_NE(ssl_, nullptr);
        s_ = kvrl::ssl::connection_of(ssl_);
        ASSERT_NE(s_, nullptr);
        ASSERT_NE(s_->dtls_state, nullptr);
        // Time comes from the listener's time source of a connection the
        // listener made: linked as a pending one (no reference held).
        listener_ = kvrl_dtls_new_listener(ctx_, 0x8);
        ASSERT_NE(listener_, nullptr);
        ASSERT_EQ(1, dtls_listener_set_time_source(listener_, TestClock::read, &clock_));
        s_->dtls_state->listener = dtls_listener_from_object(listener_);
    }
    void TearDown() override {
        if (s_ != nullptr && s_->dtls_state != nullptr) {
            s_->dtls_state->listener = nullptr;
        }
        SSL_release(ssl_);
        SSL_release(listener_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    DTLS_CONN_STATE &d() { return *s_->dtls_state; }
    // Runs the clock to the deadline and handles the timeout.
    int expire() {
        clock_.now = d().next_timeout;
        return dtls1_on_timer_expiry(s_);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    SSL *listener_ = nullptr;
    SSL_CONNECTION *s_ = nullptr;
    TestClock clock_;
};

TEST_F(DtlsConnection, TheIntervalDoublesToSixtySecondsAndTheThirteenthTimeoutFails) {
    dtls1_timer_arm(s_);
    std::vector<uint32_t> intervals{d().timeout_duration_us / 1000000};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(0, dtls1_on_timer_expiry(s_)) << "not yet due";
        ASSERT_EQ(1, expire()) << i;
        intervals.push_back(d().timeout_duration_us / 1000000);
        // Re-armed from the moment of the timeout.
        EXPECT_EQ(clock_.now + KVRL_TIME_VALUE{d().timeout_duration_us} * 1000, d().next_timeout);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60}), intervals);
    EXPECT_EQ(-1, expire());
    EXPECT_EQ(SSL_R_READ_TIMEOUT_EXPIRED, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(0u, d().next_timeout);  // stopped
    EXPECT_EQ(0u, d().timeout_count);
}

unsigned int half_second_more(SSL *, unsigned int us) { return us + 500000; }

TEST_F(DtlsConnection, TheApplicationCallbackChoosesTheInterval) {
    DTLS_set_retransmit_timer_callback(ssl_, half_second_more);
    dtls1_timer_arm(s_);
    EXPECT_EQ(500000u, d().timeout_duration_us);
    ASSERT_EQ(1, expire());
    EXPECT_EQ(1000000u, d().timeout_duration_us);
    ASSERT_EQ(1, expire());
    EXPECT_EQ(1500000u, d().timeout_duration_us);
}

TEST_F(DtlsConnection, ATimerWithin15MillisecondsCountsAsExpired) {
    kvrl_sock_timeval tv{};
    EXPECT_EQ(0u, SSL_control(ssl_, 73, 0, &tv)) << "no timer running";
    dtls1_timer_arm(s_);
    clock_.now = d().next_timeout - 250000000 - 1;  // 250 ms and 1 ns left
    ASSERT_EQ(1u, SSL_control(ssl_, 73, 0, &tv));
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(250001, tv.tv_usec);  // rounded up
    clock_.now = d().next_timeout - 15000000;
    ASSERT_EQ(1u, SSL_control(ssl_, 73, 0, &tv));
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    EXPECT_EQ(1u, SSL_control(ssl_, 74, 0, nullptr));
    EXPECT_EQ(2000000u, d().timeout_duration_us);
}

TEST_F(DtlsConnection, MtuControls) {
    EXPECT_EQ(0u, SSL_control(ssl_, 17, 207, nullptr));
    EXPECT_EQ(208u, SSL_control(ssl_, 17, 208, nullptr));
    EXPECT_EQ(208u, d().mtu);
    EXPECT_EQ(0u, SSL_control(ssl_, 120, 255, nullptr));
    EXPECT_EQ(1u, SSL_control(ssl_, 120, 256, nullptr));
    EXPECT_EQ(256u, SSL_control(ssl_, 121, 0, nullptr));
    // Without a write BIO there is no overhead: the link MTU is the MTU.
    EXPECT_EQ(1, dtls1_settle_mtu(s_));
    EXPECT_EQ(256u, d().mtu);
    EXPECT_EQ(0u, DTLS_get_plaintext_mtu(ssl_)) << "no suite yet";
}

// A datagram link as the MTU code sees it: 548 bytes when asked for a
// fallback, 28 bytes of IP and UDP headers.
long link_ctrl(BIO *, int cmd, long, void *) {
    switch (cmd) {
    case BIO_DGRAM_C_GET_FALLBACK_MTU:
        return 548;
    case BIO_DGRAM_C_GET_MTU_OVERHEAD:
        return 28;
    default:
        return 0;
    }
}
int link_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

TEST_F(DtlsConnection, FromTheThirdTimeoutASmallerFallbackMtuIsTaken) {
    BIO_METHOD *m = BIO_meth_new(0x500, "dtls test link");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(1, BIO_meth_assign_ctrl(m, link_ctrl));
    ASSERT_EQ(1, BIO_meth_assign_create(m, link_create));
    BIO *bio = BIO_new(m);
    ASSERT_NE(bio, nullptr);
    SSL_set_bio_pair(ssl_, bio, bio);
    EXPECT_EQ(256u - 28, dtls1_mtu_floor(s_));
    ASSERT_EQ(1400u, SSL_control(ssl_, 17, 1400, nullptr));
    dtls1_timer_arm(s_);
    ASSERT_EQ(1, expire());
    ASSERT_EQ(1, expire());
    EXPECT_EQ(1400u, d().mtu);
    ASSERT_EQ(1, expire());
    EXPECT_EQ(548u, d().mtu);

    // Never with the MTU query switched off.
    SSL_control(ssl_, 17, 1400, nullptr);
    SSL_add_option_bits(ssl_, SSL_OPTION_NO_MTU_QUERY);
    ASSERT_EQ(1, expire());
    EXPECT_EQ(1400u, d().mtu);
    SSL_set_bio_pair(ssl_, nullptr, nullptr);
    BIO_meth_free(m);
}

// A BIO that cannot tell a fallback MTU answers 0, which is below any MTU:
// the MTU becomes 0 on the third timeout, and the next write settles it
// again from the BIO's MTU or the floor.
TEST_F(DtlsConnection, ABioAnsweringZeroForTheFallbackMtuLeavesTheMtuToTheNextWrite) {
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_datagram_pair(&a, 0, &b, 0));
    SSL_set_bio_pair(ssl_, a, a);
    ASSERT_EQ(1400u, SSL_control(ssl_, 17, 1400, nullptr));
    dtls1_timer_arm(s_);
    ASSERT_EQ(1, expire());
    ASSERT_EQ(1, expire());
    EXPECT_EQ(1400u, d().mtu);
    ASSERT_EQ(1, expire());
    EXPECT_EQ(0u, d().mtu);
    EXPECT_EQ(1, dtls1_settle_mtu(s_));
    EXPECT_GE(d().mtu, dtls1_mtu_floor(s_));
    BIO_free(b);
}

// The plaintext a record carries at an MTU of 1000: a CBC suite's MAC is
// explicit overhead only while the records read are encrypt-then-MAC
// (the negotiated extension alone does not count); DTLS 1.3 adds the
// inner content type and drops to the 5-byte header once records are
// protected.
TEST_F(DtlsConnection, PlaintextMtuFollowsTheRecordsInUse) {
    ASSERT_EQ(1000u, SSL_control(ssl_, 17, 1000, nullptr));
    ASSERT_EQ(nullptr, s_->session);
    s_->session = SSL_SESSION_create();
    ASSERT_NE(nullptr, s_->session);
    const uint8_t kCbc[2] = {0xC0, 0x13};  // ECDHE-RSA-AES128-SHA
    const uint8_t kGcm[2] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
    const struct {
        const char *what;
        const uint8_t *suite;
        int version;
        int use_etm;
        uint32_t state_flags;
        SSL_HANDSHAKE_STATE state;
        size_t want;
    } kRows[] = {
        // 1000 - 13 - 16 (IV) = 971, to blocks 960, less 20 (MAC) and 1 (pad length)
        {"CBC", kCbc, DTLS1_2_VERSION, 0, 0, HS_BEFORE, 939},
        {"CBC, encrypt-then-MAC negotiated only", kCbc, DTLS1_2_VERSION, 1, 0, HS_BEFORE, 939},
        // 1000 - 13 - 16 - 20 = 951, to blocks 944, less 1
        {"CBC, encrypt-then-MAC read", kCbc, DTLS1_2_VERSION, 1, S3FLAG_ETM_READ, HS_BEFORE, 943},
        {"CBC, encrypt-then-MAC read, flag only", kCbc, DTLS1_2_VERSION, 0, S3FLAG_ETM_READ, HS_BEFORE, 943},
        // 1000 - 13 - 16 (tag) - 1 (content type)
        {"DTLS 1.3 before the handshake", kGcm, DTLS1_3_VERSION, 0, 0, HS_BEFORE, 970},
        {"DTLS 1.3 after the handshake", kGcm, DTLS1_3_VERSION, 0, 0, HS_OK, 978},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        s_->session->cipher = ssl_lookup_cipher_by_bytes(ssl_, row.suite, 1);
        ASSERT_NE(nullptr, s_->session->cipher);
        s_->version = row.version;
        s_->kex.use_etm = row.use_etm;
        s_->tls_state.state_flags = row.state_flags;
        s_->handshake_machine.hand_state = row.state;
        EXPECT_EQ(row.want, DTLS_get_plaintext_mtu(ssl_));
    }
    s_->handshake_machine.hand_state = HS_BEFORE;
}

// SSL_clear empties the handshake's part of the DTLS state and keeps what
// belongs to the connection's link: the timer callback, the peer, the
// listener's links and the blocking-mode bits; the MTUs only when the
// application fixed them (no MTU query).  The version starts again from
// DTLS 1.3 for the flexible method, from the pre-standard version for a
// fixed one asked for it.
TEST_F(DtlsConnection, ClearKeepsTheLinkAndEmptiesTheHandshake) {
    DTLS_set_retransmit_timer_callback(ssl_, half_second_more);
    dtls1_timer_arm(s_);
    d().cookie_len = 5;
    d().hs_read_seq = 3;
    d().hello_verify_state = 2;
    d().timeout_count = 4;
    d().created = 55;
    d().blocking_mode = 0xC0000001u;
    ASSERT_EQ(1000u, SSL_control(ssl_, 17, 1000, nullptr));
    ASSERT_EQ(1u, SSL_control(ssl_, 120, 900, nullptr));
    DTLS_LISTENER *linked = d().listener;
    ASSERT_EQ(1, SSL_clear(ssl_));
    EXPECT_EQ(0u, d().cookie_len);
    EXPECT_EQ(0, d().hs_read_seq);
    EXPECT_EQ(0u, d().hello_verify_state);
    EXPECT_EQ(0u, d().timeout_count);
    EXPECT_EQ(0u, d().next_timeout);
    EXPECT_EQ(0u, d().mtu);
    EXPECT_EQ(0u, d().link_mtu);
    EXPECT_EQ(55u, d().created);
    EXPECT_EQ(0xC0000000u, d().blocking_mode);
    EXPECT_EQ(linked, d().listener);
    EXPECT_EQ(DTLS1_3_VERSION, s_->version);
    dtls1_timer_arm(s_);
    EXPECT_EQ(500000u, d().timeout_duration_us) << "the callback stays";

    SSL_add_option_bits(ssl_, SSL_OPTION_NO_MTU_QUERY);
    ASSERT_EQ(1000u, SSL_control(ssl_, 17, 1000, nullptr));
    ASSERT_EQ(1u, SSL_control(ssl_, 120, 900, nullptr));
    ASSERT_EQ(1, SSL_clear(ssl_));
    EXPECT_EQ(1000u, d().mtu);
    EXPECT_EQ(900u, d().link_mtu);

    SSL_add_option_bits(ssl_, SSL_OPTION_PRESTANDARD_DTLS);
    ASSERT_EQ(1, SSL_clear(ssl_));
    EXPECT_EQ(DTLS1_3_VERSION, s_->version) << "the flexible method negotiates";
    SSL_CTX *fixed_ctx = SSL_CTX_create(ssl_test::method(kvrl::ssl::m_dtls12_generic));
    ASSERT_NE(nullptr, fixed_ctx);
    SSL *fixed = SSL_new(fixed_ctx);
    ASSERT_NE(nullptr, fixed);
    EXPECT_EQ(DTLS1_2_VERSION, kvrl::ssl::connection_of(fixed)->version);
    SSL_add_option_bits(fixed, SSL_OPTION_PRESTANDARD_DTLS);
    ASSERT_EQ(1, SSL_clear(fixed));
    EXPECT_EQ(DTLS1_BAD_VER, kvrl::ssl::connection_of(fixed)->version);
    EXPECT_EQ(DTLS1_BAD_VER, kvrl::ssl::connection_of(fixed)->client_version);
    SSL_release(fixed);
    SSL_CTX_release(fixed_ctx);
}

class DtlsCookie : public DtlsConnection {
  protected:
    void SetUp() override {
        DtlsConnection::SetUp();
        const unsigned char ip[4] = {127, 0, 0, 1};
        d().peer = BIO_ADDR_new();
        ASSERT_NE(d().peer, nullptr);
        ASSERT_EQ(1, BIO_ADDR_set_raw(d().peer, BIO_AF_INET, ip, sizeof ip, 0x1151));
    }
    std::vector<unsigned char> issue() {
        std::vector<unsigned char> c(kDtlsListenerCookieLength);
        size_t len = 0;
        EXPECT_EQ(1, dtls_listener_cookie_for_hvr(s_, c.data(), &len));
        EXPECT_EQ(kDtlsListenerCookieLength, len);
        return c;
    }
    int check(const std::vector<unsigned char> &c) { return dtls_listener_check_hvr_cookie(s_, c.data(), c.size()); }
};

TEST_F(DtlsCookie, LivesSixtySecondsAndIsBoundToThePeer) {
    const std::vector<unsigned char> c = issue();
    uint64_t issued = 0;
    for (int i = 0; i < 8; ++i) {
        issued = (issued << 8) | c[i];
    }
    EXPECT_EQ(100000u, issued);  // the issue time in seconds
    EXPECT_EQ(1, check(c));
    clock_.now += 60 * kSecond;
    EXPECT_EQ(1, check(c));
    EXPECT_EQ(1, dtls_listener_check_hrr_cookie(s_, c.data(), c.size()));
    clock_.now += kSecond;
    EXPECT_EQ(0, check(c));
    clock_.now -= 3600 * kSecond;  // issued "in the future": the MAC decides
    EXPECT_EQ(1, check(c));

    std::vector<unsigned char> shorter(c.begin(), c.end() - 1), longer = c;
    longer.push_back(0);
    EXPECT_EQ(0, check(shorter));
    EXPECT_EQ(0, check(longer));
    std::vector<unsigned char> forged = c;
    forged[20] ^= 1;
    EXPECT_EQ(0, check(forged));
    std::vector<unsigned char> moved = c;
    moved[7] ^= 1;  // another issue time under the same MAC
    EXPECT_EQ(0, check(moved));

    const unsigned char other[4] = {127, 0, 0, 2};
    ASSERT_EQ(1, BIO_ADDR_set_raw(d().peer, BIO_AF_INET, other, sizeof other, 0x1151));
    EXPECT_EQ(0, check(c));
}

TEST_F(DtlsConnection, NoCookieWithoutAPeerAddress) {
    unsigned char c[40];
    size_t len = 0;
    EXPECT_EQ(0, dtls_listener_cookie_for_hvr(s_, c, &len));
}

// A connection a listener made reads the listener's time source as it
// is now (a source set or changed after the connection was made counts),
// and the platform clock once the listener let it go.
class DtlsListenerTime : public kvrl_test::OpenerTest {};

TEST_F(DtlsListenerTime, ALinkedConnectionFollowsTheListenersTimeSource) {
    SSL_CTX *ctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    SSL *listener = kvrl_dtls_new_listener(ctx, 0x8);
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(ssl, nullptr);
    SSL_CONNECTION *s = kvrl::ssl::connection_of(ssl);
    ASSERT_NE(s->dtls_state, nullptr);
    TestClock first, second;
    second.now = 7 * kSecond;
    // Linked as a pending connection: no reference on the listener.
    s->dtls_state->listener = dtls_listener_from_object(listener);
    ASSERT_EQ(1, dtls_listener_set_time_source(listener, TestClock::read, &first));
    EXPECT_EQ(first.now, dtls1_current_time(s));
    ASSERT_EQ(1, dtls_listener_set_time_source(listener, TestClock::read, &second));
    EXPECT_EQ(second.now, dtls1_current_time(s));
    s->dtls_state->listener = nullptr;
    EXPECT_GT(dtls1_current_time(s), 1000 * kSecond) << "the platform clock";
    SSL_release(ssl);
    SSL_release(listener);
    SSL_CTX_release(ctx);
}

}  // namespace
