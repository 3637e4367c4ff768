// The handshake state machine's record: the fatal-error funnel, the error
// state, the handshaking notice to the record layer, reset, and alert
// sending through the write record layer.
#include "ssl/record/recordmethod.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_dtls.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using ssl_test::conn;

// A record layer that records what it is asked to do; its write answers
// are scripted.
struct FakeLayer {
    std::vector<std::vector<unsigned char>> written;  // type, then the bytes
    std::vector<int> versions;
    std::vector<int> in_handshake;
    std::vector<int> answers;  // next write results, kSuccess when empty
    int retries = 0;
    int alert = 0;
};

FakeLayer *fake(KVRL_RECORD_LAYER *rl) { return reinterpret_cast<FakeLayer *>(rl); }

int next_answer(FakeLayer *f) {
    if (f->answers.empty()) {
        return kvrl::record::kSuccess;
    }
    const int r = f->answers.front();
    f->answers.erase(f->answers.begin());
    return r;
}

int fake_write(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *t, size_t n) {
    FakeLayer *f = fake(rl);
    const int r = next_answer(f);
    if (r == kvrl::record::kSuccess) {
        for (size_t i = 0; i < n; ++i) {
            std::vector<unsigned char> rec{t[i].type};
            rec.insert(rec.end(), t[i].buf, t[i].buf + t[i].buffer_length);
            f->written.push_back(rec);
            f->versions.push_back(t[i].version);
        }
    }
    return r;
}

int fake_retry(KVRL_RECORD_LAYER *rl) {
    FakeLayer *f = fake(rl);
    ++f->retries;
    return next_answer(f);
}

void fake_set_in_handshake(KVRL_RECORD_LAYER *rl, int flag) { fake(rl)->in_handshake.push_back(flag); }

int fake_alert_code(KVRL_RECORD_LAYER *rl) { return fake(rl)->alert; }

KVRL_RECORD_LAYER_METHOD fake_method() {
    KVRL_RECORD_LAYER_METHOD m{};
    m.write_records = fake_write;
    m.retry_write_records = fake_retry;
    m.set_in_handshake = fake_set_in_handshake;
    m.get_alert_code = fake_alert_code;
    return m;
}

struct InfoCall {
    int where;
    int value;
};
std::vector<InfoCall> *g_info = nullptr;
void info_cb(const SSL *, int where, int value) { g_info->push_back({where, value}); }

std::vector<std::vector<unsigned char>> *g_msgs = nullptr;
void msg_cb(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *) {
    std::vector<unsigned char> m{static_cast<unsigned char>(write_p), static_cast<unsigned char>(content_type)};
    m.insert(m.end(), static_cast<const unsigned char *>(buf), static_cast<const unsigned char *>(buf) + len);
    g_msgs->push_back(m);
}

class Statem : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = conn(s_);
        g_info = &info_;
        g_msgs = &msgs_;
    }
    void TearDown() override {
        // The stand-ins are not the connection's to free.
        SSL_RLAYER &rl = sc_->record_front;
        if (rl.write_method == &method_) {
            rl.write_layer = nullptr;
            rl.write_method = nullptr;
        }
        if (rl.read_method == &method_) {
            rl.read_layer = nullptr;
            rl.read_method = nullptr;
        }
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        g_info = nullptr;
        g_msgs = nullptr;
        ERR_clear_all();
    }
    // Gives the connection the fake layer in both directions, in place of
    // the instances its reset made, and a write BIO for its alerts to go
    // to.
    void attach() {
        BIO *b = BIO_new(BIO_s_mem());
        ASSERT_NE(b, nullptr);
        SSL_set_bio_pair(s_, b, b);
        ASSERT_EQ(1, ssl_rlayer_clear(&sc_->record_front));
        sc_->record_front.write_layer = reinterpret_cast<KVRL_RECORD_LAYER *>(&layer_);
        sc_->record_front.write_method = &method_;
        sc_->record_front.read_layer = reinterpret_cast<KVRL_RECORD_LAYER *>(&layer_);
        sc_->record_front.read_method = &method_;
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    FakeLayer layer_;
    KVRL_RECORD_LAYER_METHOD method_ = fake_method();
    std::vector<InfoCall> info_;
    std::vector<std::vector<unsigned char>> msgs_;
};

TEST_F(Statem, ANewConnectionIsBeforeItsHandshake) {
    EXPECT_EQ(MSG_FLOW_UNSET, sc_->handshake_machine.flow);
    EXPECT_EQ(HS_BEFORE, sc_->handshake_machine.hand_state);
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
}

// The first report records the error with its text and the alert; a later
// one records its error but changes neither the state nor the alert.
TEST_F(Statem, FatalErrorFirstReportWins) {
    attach();
    sc_->version = TLS1_2_VERSION;
    kvrl_statem_fatal_error(sc_, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH, "field %s", "random");
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    EXPECT_EQ(AD_DECODE_ERROR, sc_->kex.fatal_alert);
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_oldest_with_data(&data, &flags);
    EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(code));
    EXPECT_EQ(SSL_R_LENGTH_MISMATCH, ERR_CODE_REASON(code));
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ("field random", data);
    ERR_clear_all();

    kvrl_statem_fatal_error(sc_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(AD_DECODE_ERROR, sc_->kex.fatal_alert);
    // One alert record went out: fatal decode_error.
    ASSERT_EQ(1u, layer_.written.size());
    EXPECT_EQ((std::vector<unsigned char>{21, 2, 50}), layer_.written[0]);
}

// Without a write record layer nothing is sent; alert -1 never sends.
// A write record layer is all it takes: the instance a reset makes tries
// the alert even with no BIO to write to.
TEST_F(Statem, EnterErrorSendsOnlyWhenItCan) {
    ASSERT_NE(nullptr, sc_->record_front.write_layer);
    ASSERT_EQ(nullptr, sc_->wbio);
    sc_->version = TLS1_2_VERSION;
    kvrl_statem_enter_error(sc_, AD_HANDSHAKE_FAILURE);
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(2, sc_->tls_state.alert_queue_state) << "the alert waits for a retry";
    EXPECT_EQ(SSL_R_BIO_NOT_SET, ERR_CODE_REASON(ERR_peek_oldest_code()));
    ERR_clear_all();
    kvrl_statem_reset(sc_);
    ASSERT_EQ(1, ssl_rlayer_clear(&sc_->record_front));
    sc_->tls_state.alert_queue_state = 0;
    kvrl_statem_enter_error(sc_, AD_HANDSHAKE_FAILURE);
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(0, sc_->tls_state.alert_queue_state);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    kvrl_statem_reset(sc_);
    EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
    attach();
    kvrl_statem_enter_error(sc_, AD_NONE);
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_TRUE(layer_.written.empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every change of in_handshake reaches the read record layer; reset goes
// back to a fresh machine and clears the ACK-due bit, not other bits.
TEST_F(Statem, HandshakingNoticeAndReset) {
    attach();
    kvrl_statem_set_handshaking(sc_, 0);
    EXPECT_EQ(0, sc_->handshake_machine.in_handshake);
    sc_->handshake_machine.flow = MSG_FLOW_DONE;
    sc_->handshake_machine.hand_state = HS_OK;
    sc_->handshake_machine.deferred_write_state = HS_SW_KEY_UPDATE;
    sc_->handshake_machine.cert_verify_skipped = 1;
    sc_->handshake_machine.bits = STATEM_BIT_ACK_DUE | STATEM_BIT_WRITE_IN_PROGRESS;
    kvrl_statem_reset(sc_);
    EXPECT_EQ(MSG_FLOW_UNSET, sc_->handshake_machine.flow);
    EXPECT_EQ(HS_BEFORE, sc_->handshake_machine.hand_state);
    EXPECT_EQ(HS_BEFORE, sc_->handshake_machine.deferred_write_state);
    EXPECT_EQ(0, sc_->handshake_machine.cert_verify_skipped);
    EXPECT_EQ(STATEM_BIT_WRITE_IN_PROGRESS, sc_->handshake_machine.bits);
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    EXPECT_EQ((std::vector<int>{0, 1}), layer_.in_handshake);
    kvrl_statem_request_renegotiation(sc_);
    EXPECT_EQ(HS_SW_HELLO_REQ, sc_->handshake_machine.request_state);
    EXPECT_EQ(HS_BEFORE, kvrl_statem_get_hand_state(nullptr));
}

// An alert record goes through the write layer with the message and info
// callbacks; TLS 1.3 records say 0x0303, the first ClientHello flight 0x0301.
TEST_F(Statem, AlertRecordsAndTheirVersions) {
    attach();
    sc_->info_cb = info_cb;
    sc_->msg_cb = msg_cb;
    sc_->version = TLS1_2_VERSION;
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_WARNING, AD_CLOSE_NOTIFY));
    EXPECT_EQ(0, sc_->tls_state.alert_queue_state);
    sc_->version = TLS1_3_VERSION;
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_ILLEGAL_PARAMETER));
    sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_PROTOCOL_VERSION));
    EXPECT_EQ((std::vector<int>{0x0303, 0x0303, 0x0301}), layer_.versions);
    ASSERT_EQ(3u, layer_.written.size());
    EXPECT_EQ((std::vector<unsigned char>{21, 1, 0}), layer_.written[0]);
    EXPECT_EQ((std::vector<unsigned char>{21, 2, 47}), layer_.written[1]);
    ASSERT_EQ(3u, info_.size());
    EXPECT_EQ(INFO_WRITE_ALERT, info_[0].where);
    EXPECT_EQ(0x0100, info_[0].value);
    EXPECT_EQ(0x022f, info_[1].value);
    ASSERT_EQ(3u, msgs_.size());
    EXPECT_EQ((std::vector<unsigned char>{1, 21, 2, 47}), msgs_[1]);
}

// A fatal alert takes the connection's session out of the cache; a warning
// leaves it there.
TEST_F(Statem, FatalAlertsEvictTheSession) {
    attach();
    sc_->version = TLS1_2_VERSION;
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_NE(ss, nullptr);
    const unsigned char id = 9;
    ASSERT_EQ(SSL_SESSION_set1_id(ss, &id, 1), 1);
    ss->ssl_version = TLS1_2_VERSION;
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, ss), 1);
    SSL_SESSION_release(sc_->session);
    sc_->session = ss;  // the connection's reference
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_WARNING, AD_USER_CANCELLED));
    EXPECT_EQ(ctx_->session_cache_head, ss);
    EXPECT_EQ(0, ss->unresumable);
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_HANDSHAKE_FAILURE));
    EXPECT_EQ(ctx_->session_cache_head, nullptr);
    EXPECT_EQ(1, ss->unresumable);
}

// Below TLS 1.3 a client still sending early data, or a pending
// HelloRetryRequest, already speaks TLS 1.3's alerts: missing_extension
// stays itself instead of turning into handshake_failure.
TEST_F(Statem, TheAlertMappingFollowsTls13RulesBeforeNegotiation) {
    struct Case {
        const char *what;
        int32_t early;
        int32_t hrr;
        unsigned char sent;
    };
    const Case cases[] = {
        {"no TLS 1.3 rule", EARLY_PROGRESS_NONE, HRR_NOT_SEEN, 40},
        {"early data being connected", EARLY_PROGRESS_CONNECT_RETRY, HRR_NOT_SEEN, 109},
        {"early data being written", EARLY_PROGRESS_WRITING, HRR_NOT_SEEN, 109},
        {"early data flushed", EARLY_PROGRESS_WRITE_FLUSH, HRR_NOT_SEEN, 40},
        {"a pending HelloRetryRequest", EARLY_PROGRESS_NONE, HRR_RECEIVED, 109},
        {"an answered HelloRetryRequest", EARLY_PROGRESS_NONE, HRR_ANSWERED, 40},
    };
    attach();
    sc_->version = TLS1_2_VERSION;
    for (const Case &c : cases) {
        sc_->early_data_state = c.early;
        sc_->hrr_state = c.hrr;
        layer_.written.clear();
        EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, 109)) << c.what;
        ASSERT_EQ(1u, layer_.written.size()) << c.what;
        EXPECT_EQ((std::vector<unsigned char>{21, 2, c.sent}), layer_.written[0]) << c.what;
    }
}

// After our close_notify only another close_notify may be queued.
TEST_F(Statem, NothingButCloseNotifyAfterCloseNotify) {
    attach();
    sc_->version = TLS1_2_VERSION;
    sc_->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    EXPECT_EQ(-1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_INTERNAL_ERROR));
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_WARNING, AD_CLOSE_NOTIFY));
    ASSERT_EQ(1u, layer_.written.size());
    EXPECT_EQ((std::vector<unsigned char>{21, 1, 0}), layer_.written[0]);
}

// A blocked alert write is retried as the same record, not built again;
// while a data record is partly written the alert waits.
TEST_F(Statem, BlockedAlertIsRetried) {
    attach();
    sc_->version = TLS1_2_VERSION;
    layer_.answers = {kvrl::record::kRetry};
    EXPECT_EQ(-1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_HANDSHAKE_FAILURE));
    EXPECT_EQ(SSL_WRITING, sc_->io_wait_reason);
    EXPECT_EQ(2, sc_->tls_state.alert_queue_state);
    EXPECT_EQ(2u, sc_->record_front.pending_write_total);
    EXPECT_EQ(1, ssl3_send_pending_alert(s_));
    EXPECT_EQ(1, layer_.retries);
    EXPECT_TRUE(layer_.written.empty());
    EXPECT_EQ(0, sc_->tls_state.alert_queue_state);
    EXPECT_EQ(0u, sc_->record_front.pending_write_total);

    sc_->record_front.pending_write_total = 100;  // a data record still going out
    EXPECT_EQ(-1, ssl3_emit_alert(sc_, ALERT_LEVEL_WARNING, AD_USER_CANCELLED));
    EXPECT_EQ(1, sc_->tls_state.alert_queue_state);
    EXPECT_TRUE(layer_.written.empty());
    sc_->record_front.pending_write_total = 0;
    EXPECT_EQ(1, ssl3_send_pending_alert(s_));
    ASSERT_EQ(1u, layer_.written.size());
    EXPECT_EQ((std::vector<unsigned char>{21, 1, 90}), layer_.written[0]);
}

// DTLS: a blocked alert record stays pending and reports nothing; the
// next dispatch sends the same two bytes and tells both callbacks.
TEST_F(Statem, BlockedDtlsAlertStaysPending) {
    sc_->base.method = ssl_test::method_at(kvrl::ssl::m_dtls12_client);
    sc_->version = DTLS1_2_VERSION;
    attach();
    sc_->info_cb = info_cb;
    sc_->msg_cb = msg_cb;
    sc_->tls_state.queued_alert[0] = ALERT_LEVEL_FATAL;
    sc_->tls_state.queued_alert[1] = AD_HANDSHAKE_FAILURE;
    sc_->tls_state.alert_queue_state = 1;
    layer_.answers = {kvrl::record::kRetry};
    EXPECT_GE(0, dtls1_dispatch_alert(s_));
    EXPECT_EQ(1, sc_->tls_state.alert_queue_state);
    EXPECT_TRUE(layer_.written.empty());
    EXPECT_TRUE(info_.empty());
    EXPECT_TRUE(msgs_.empty());
    EXPECT_LT(0, dtls1_dispatch_alert(s_));
    EXPECT_EQ(0, sc_->tls_state.alert_queue_state);
    ASSERT_EQ(1u, layer_.written.size());
    EXPECT_EQ((std::vector<unsigned char>{21, 2, 40}), layer_.written[0]);
    ASSERT_EQ(1u, info_.size());
    EXPECT_EQ(INFO_WRITE_ALERT, info_[0].where);
    EXPECT_EQ(0x0228, info_[0].value);
    ASSERT_EQ(1u, msgs_.size());
    EXPECT_EQ((std::vector<unsigned char>{1, 21, 2, 40}), msgs_[0]);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(0, dtls1_dispatch_alert(listener.get()));
    EXPECT_EQ(0, dtls1_dispatch_alert(nullptr));
}

// A failed record write is the handshake's fatal error, with the layer's
// alert.
TEST_F(Statem, FailedAlertWriteIsFatal) {
    attach();
    sc_->version = TLS1_2_VERSION;
    layer_.answers = {kvrl::record::kFatal};
    layer_.alert = AD_INTERNAL_ERROR;
    EXPECT_EQ(-1, ssl3_emit_alert(sc_, ALERT_LEVEL_WARNING, AD_CLOSE_NOTIFY));
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_RECORD_LAYER_FAILURE}), ssl_test::take_reason());
    EXPECT_EQ(AD_INTERNAL_ERROR, sc_->kex.fatal_alert);
}

// Without a write record layer the queued alert is dropped with success.
TEST_F(Statem, NoWriteLayerDropsTheAlert) {
    ASSERT_EQ(1, ssl_rlayer_clear(&sc_->record_front));
    sc_->version = TLS1_2_VERSION;
    EXPECT_EQ(1, ssl3_emit_alert(sc_, ALERT_LEVEL_FATAL, AD_DECODE_ERROR));
    EXPECT_EQ(0, sc_->tls_state.alert_queue_state);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(-1, ssl3_send_pending_alert(listener.get()));
}

}  // namespace
