// Shared fixture of the tests of the handshake messages both roles share:
// a connection on the any-version TLS method, a record layer double, and
// checks of the one fatal report a refusal makes.
#pragma once

#include "ssl/record/recordmethod.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/layer_capture.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <cstring>
#include <vector>

namespace msgs_test {

// A read record layer that says whether decrypted bytes are still waiting
// and records the notices the handshake gives it.
struct FakeReader {
    int pending = 0;
    int first_handshake = -1;
    int plain_alerts = -1;
    uint64_t epoch = 0;
};
inline FakeReader *fake(KVRL_RECORD_LAYER *rl) { return reinterpret_cast<FakeReader *>(rl); }
inline KVRL_RECORD_LAYER_METHOD fake_reader_method() {
    KVRL_RECORD_LAYER_METHOD m{};
    m.processed_read_pending = [](KVRL_RECORD_LAYER *rl) { return fake(rl)->pending; };
    m.set_first_handshake = [](KVRL_RECORD_LAYER *rl, int f) { fake(rl)->first_handshake = f; };
    m.set_plain_alerts = [](KVRL_RECORD_LAYER *rl, int f) { fake(rl)->plain_alerts = f; };
    m.get_epoch = [](KVRL_RECORD_LAYER *rl, uint64_t *e) {
        *e = fake(rl)->epoch;
        return 1;
    };
    return m;
}

constexpr uint32_t kAes128GcmSha256 = 0x03001301;
constexpr uint32_t kEcdheRsaAes128GcmSha256 = 0x0300C02F;

class MsgsTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = ssl_test::conn(s_);
        ssl_test::give_memory_bio(s_);
        // A connection of the any-version method starts as a server.
        sc_->server = 0;
    }
    void TearDown() override {
        for (SSL *o : others_) {
            detach(ssl_test::conn(o));
            SSL_release(o);
        }
        others_.clear();
        detach(sc_);
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        sc_ = nullptr;
        ctx_ = nullptr;
        ERR_clear_all();
    }
    void detach(SSL_CONNECTION *c) { capture_.detach(c); }
    // Another connection of the same context, released with the fixture.
    SSL_CONNECTION *another() {
        SSL *o = SSL_new(ctx_);
        others_.push_back(o);
        ssl_test::give_memory_bio(o);
        ssl_test::conn(o)->server = 0;
        return ssl_test::conn(o);
    }
    void attach_reader(SSL_CONNECTION *c) {
        // The stand-in takes the place of the instance the reset made.
        SSL_RLAYER &rl = c->record_front;
        if (rl.read_layer != nullptr && rl.read_method != capture_.method()) {
            rl.read_method->free(rl.read_layer);
        }
        c->record_front.read_layer = reinterpret_cast<KVRL_RECORD_LAYER *>(&reader_);
        // New keys reach a stand-in method whose every instance is the
        // stand-in reader: they are noted, not used.
        c->record_front.read_method = capture_.method();
        capture_.attach(c);
    }
    static void use_method(SSL_CONNECTION *c, kvrl::ssl::Method m) {
        c->base.method = ssl_test::method_at(m);
        c->version = c->base.method->version;
        c->server = m == kvrl::ssl::m_tls13_server || m == kvrl::ssl::m_tls12_server ? 1 : 0;
    }
    // Gives the connection a transcript over msg with the suite's digest.
    static void transcript(SSL_CONNECTION *c, uint32_t suite, const std::vector<unsigned char> &msg) {
        c->tls_state.new_suite = kvrl::ssl::suite_by_id(suite);
        ASSERT_NE(nullptr, c->tls_state.new_suite);
        ASSERT_EQ(1, kvrl::ssl::transcript_reset(c));
        ASSERT_EQ(1, kvrl::ssl::transcript_add(c, msg.data(), msg.size()));
    }
    // The refusal: exactly the alert and the reason, once.
    static void expect_fatal(SSL_CONNECTION *c, int alert, int reason) {
        EXPECT_EQ(1, kvrl_statem_has_failed(c));
        EXPECT_EQ(alert, c->kex.fatal_alert);
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, reason}), ssl_test::take_reason());
    }
    // The same, raised under the operation `op`.
    static void expect_fatal_in(SSL_CONNECTION *c, int alert, int reason, const char *op) {
        const char *func = nullptr;
        ERR_peek_oldest_func(&func);
        EXPECT_STREQ(op, func);
        expect_fatal(c, alert, reason);
    }
    // The same where a lower layer recorded its own error first: the
    // handshake's reason is the newest.
    static void expect_fatal_newest(SSL_CONNECTION *c, int alert, int reason) {
        EXPECT_EQ(1, kvrl_statem_has_failed(c));
        EXPECT_EQ(alert, c->kex.fatal_alert);
        const uint32_t code = ERR_peek_newest_code();
        ERR_clear_all();
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, reason}),
                  (ssl_test::Reason{ERR_CODE_LIB(code), ERR_CODE_REASON(code)}));
    }
    static void expect_ok(SSL_CONNECTION *c) {
        EXPECT_EQ(0, kvrl_statem_has_failed(c));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    std::vector<SSL *> others_;
    FakeReader reader_;
    KVRL_RECORD_LAYER_METHOD reader_method_ = fake_reader_method();
    ssl_test::LayerCapture capture_{reader_method_, reinterpret_cast<KVRL_RECORD_LAYER *>(&reader_)};
};

// A body writer over a growing buffer.
struct Body {
    Body() {
        buf = BUF_MEM_create();
        EXPECT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
    }
    ~Body() {
        if (!done) {
            kvrl_pkt_writer_discard(&w);
        }
        BUF_MEM_release(buf);
    }
    std::vector<unsigned char> bytes() {
        if (!done) {
            EXPECT_EQ(1, kvrl_pkt_writer_total(&w, &written));
            EXPECT_EQ(1, kvrl_pkt_writer_finish(&w));
            done = true;
        }
        return std::vector<unsigned char>(buf->data, buf->data + written);
    }
    size_t written = 0;
    BUF_MEM *buf;
    KVRL_PKT_WRITER w{};
    bool done = false;
};

struct Reader {
    explicit Reader(const std::vector<unsigned char> &b) : bytes(b) {
        kvrl_pkt_reader_init(&r, bytes.data(), bytes.size());
    }
    std::vector<unsigned char> bytes;
    KVRL_PKT_READER r{};
};

}  // namespace msgs_test
