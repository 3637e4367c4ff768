// The texts of handshake states and alerts.
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <string>

namespace {

using ssl_test::conn;

class StateTexts : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

TEST_F(StateTexts, ByStateNumber) {
    struct Case {
        int state;
        const char *code, *text;
    };
    const Case cases[] = {
        {0, "PINIT", "before SSL initialization"},
        {1, "SSLOK", "SSL negotiation finished successfully"},
        {2, "DRCHV", "DTLS1 read hello verify request"},
        {12, "TRFIN", "SSLv3/TLS read finished"},
        {13, "TWCH", "SSLv3/TLS write client hello"},
        {22, "TRCH", "SSLv3/TLS read client hello"},
        {26, "TWSCC", "TLSv1.3 write server compressed certificate"},
        {35, "TRCCS", "SSLv3/TLS read change cipher spec"},
        {36, "TRFIN", "SSLv3/TLS read finished"},
        {41, "TWEE", "TLSv1.3 write encrypted extensions"},
        {50, "TED", "TLSv1.3 early data"},
        {52, "TWEOED", "TLSv1.3 write end of early data"},
        {53, "TWEOED", "TLSv1.3 read end of early data"},
        {57, "TWSACK", "DTLSv1.3 write server ack"},
        {58, "UNKWN", "unknown state"},
        {1000, "UNKWN", "unknown state"},
    };
    for (const Case &c : cases) {
        conn(s_)->handshake_machine.hand_state = static_cast<SSL_HANDSHAKE_STATE>(c.state);
        EXPECT_STREQ(SSL_state_code(s_), c.code) << c.state;
        EXPECT_STREQ(SSL_state_text(s_), c.text) << c.state;
    }
}

TEST_F(StateTexts, AFailedHandshakeReadsAsError) {
    EXPECT_STREQ(SSL_state_text(s_), "before SSL initialization");
    conn(s_)->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    conn(s_)->handshake_machine.flow = MSG_FLOW_FAILED;
    EXPECT_STREQ(SSL_state_text(s_), "error");
    EXPECT_STREQ(SSL_state_code(s_), "SSLERR");
}

using AlertTexts = kvrl_test::OpenerTest;

TEST_F(AlertTexts, LevelsAndDescriptions) {
    struct Case {
        int value;
        const char *type_code, *type_text, *desc_code, *desc_text;
    };
    const Case cases[] = {
        {0x0228, "F", "fatal", "HF", "handshake failure"},
        {0x0100, "W", "warning", "CN", "close notify"},
        {0x0378, "U", "unknown", "UK", "no application protocol"},
        {0x0279, "F", "fatal", "RR", "ECH required"},
        {0x0274, "F", "fatal", "UK", "unknown"},  // 116 has no texts
        {0x022F, "F", "fatal", "IP", "illegal parameter"},
        {0x0214, "F", "fatal", "BM", "bad record mac"},
        {0x0273, "F", "fatal", "UP", "unknown PSK identity"},
        {0x015A, "W", "warning", "US", "user canceled"},
        {0x00FF, "U", "unknown", "UK", "unknown"},
        {-0x100, "U", "unknown", "CN", "close notify"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        EXPECT_STREQ(SSL_alert_type_code(c.value), c.type_code);
        EXPECT_STREQ(SSL_alert_type_text(c.value), c.type_text);
        EXPECT_STREQ(SSL_alert_desc_code(c.value), c.desc_code);
        EXPECT_STREQ(SSL_alert_desc_text(c.value), c.desc_text);
    }
}

}  // namespace
