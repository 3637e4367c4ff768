// The record front end over a BIO pair, with keys installed by the fake
// handshake: data both ways, peek, blocked writes and their retry, alerts
// and their limits, end of file, shutdown in both orders, the early-data
// budget.
#include "ssl/record/recordmethod.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_test::conn;

Bytes filled(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(seed + 3 * i);
    }
    return b;
}

// Two connections over a BIO pair with TLS 1.3 AES-128-GCM keys in place.
class FrontEnd : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { make(0); }
    void make(size_t pair_size) {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        client_ = SSL_new(ctx_);
        server_ = SSL_new(ctx_);
        ASSERT_NE(client_, nullptr);
        ASSERT_NE(server_, nullptr);
        SSL_set_client_role(client_);
        SSL_set_server_role(server_);
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, pair_size, &b, pair_size));
        SSL_set_bio_pair(client_, a, a);
        SSL_set_bio_pair(server_, b, b);
        cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        ASSERT_NE(cipher_, nullptr);
        sha256_ = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        ASSERT_NE(sha256_, nullptr);
        const SSL_NEW_KEYS c2s = keys(0x11), s2c = keys(0x22);
        ASSERT_EQ(1, kvrl_ssl_fake_handshake(client_, with(s2c, 0), with(c2s, 1)));
        ASSERT_EQ(1, kvrl_ssl_fake_handshake(server_, with(c2s, 0), with(s2c, 1)));
        ASSERT_EQ(1, SSL_is_handshake_done(client_));
    }
    void TearDown() override {
        SSL_release(client_);
        SSL_release(server_);
        SSL_CTX_release(ctx_);
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(sha256_);
        ERR_clear_all();
    }
    SSL_NEW_KEYS keys(unsigned char seed) {
        secrets_.push_back(filled(32, seed));
        secrets_.push_back(filled(16, seed + 1));
        secrets_.push_back(filled(12, seed + 2));
        const size_t n = secrets_.size();
        SSL_NEW_KEYS k{};
        k.version = TLS1_3_VERSION;
        k.level = 3;
        k.secret = secrets_[n - 3].data();
        k.secret_len = 32;
        k.key = secrets_[n - 2].data();
        k.key_len = 16;
        k.iv = secrets_[n - 1].data();
        k.iv_len = 12;
        k.cipher = cipher_;
        k.tag_len = 16;
        k.kdf_md = sha256_;
        return k;
    }
    const SSL_NEW_KEYS *with(SSL_NEW_KEYS k, int direction) {
        k.direction = direction;
        held_.push_back(k);
        return &held_.back();
    }
    std::string read_all(SSL *s, int max = 1000) {
        std::string out(static_cast<size_t>(max), '\0');
        const int n = SSL_read(s, out.data(), max);
        return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string();
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *client_ = nullptr;
    SSL *server_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    EVP_MD *sha256_ = nullptr;
    std::vector<Bytes> secrets_ = std::vector<Bytes>();
    std::vector<SSL_NEW_KEYS> held_ = [] {
        std::vector<SSL_NEW_KEYS> v;
        v.reserve(8);
        return v;
    }();
};

TEST_F(FrontEnd, DataBothWaysPeekAndPending) {
    ASSERT_EQ(5, SSL_write(client_, "hello", 5));
    char buf[16] = {};
    EXPECT_EQ(3, SSL_peek(server_, buf, 3));
    EXPECT_EQ(std::string("hel"), std::string(buf, 3));
    EXPECT_EQ(5u, ssl3_pending_app_data(server_));  // peeked bytes stay pending
    EXPECT_EQ("hello", read_all(server_));
    ASSERT_EQ(6, SSL_write(server_, "world!", 6));
    EXPECT_EQ("world!", read_all(client_));
    // Nothing more: a retry, wait for input.
    EXPECT_EQ(-1, SSL_read(client_, buf, sizeof buf));
    EXPECT_EQ(2, SSL_classify_result(client_, -1));
    // A record read in several pieces comes back whole.
    const Bytes big = filled(15000, 7);
    ASSERT_EQ(15000, SSL_write(client_, big.data(), static_cast<int>(big.size())));
    Bytes got;
    while (got.size() < big.size()) {
        unsigned char chunk[4000];
        const int n = SSL_read(server_, chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk, chunk + n);
    }
    EXPECT_EQ(big, got);
}

// Five warning alerts in a row are fatal (unexpected_message); data in
// between starts the count again.
TEST_F(FrontEnd, FifthWarningAlertInARow) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(1, ssl3_emit_alert(conn(server_), ALERT_LEVEL_WARNING, AD_USER_CANCELLED));
    }
    ASSERT_EQ(1, SSL_write(server_, "x", 1));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(1, ssl3_emit_alert(conn(server_), ALERT_LEVEL_WARNING, AD_USER_CANCELLED));
    }
    ASSERT_EQ(1, SSL_write(server_, "y", 1));
    EXPECT_EQ("x", read_all(client_));
    EXPECT_EQ("y", read_all(client_));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(1, ssl3_emit_alert(conn(server_), ALERT_LEVEL_WARNING, AD_USER_CANCELLED));
    }
    char buf[4];
    EXPECT_EQ(-1, SSL_read(client_, buf, sizeof buf));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TOO_MANY_WARN_ALERTS}), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, conn(client_)->kex.fatal_alert);
    EXPECT_EQ(1, SSL_classify_result(client_, -1));
    // The peer sees our fatal alert.
    EXPECT_EQ(0, SSL_read(server_, buf, sizeof buf));
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, conn(server_)->tls_state.fatal_alert);
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, 1000 + AD_UNEXPECTED_MESSAGE}), ssl_test::take_reason());
}

// End of file without close_notify is a truncation: decode_error, unless
// the option says to take it as a close.
TEST_F(FrontEnd, EndOfFileWithoutCloseNotify) {
    ASSERT_EQ(1, BIO_ctrl(conn(server_)->wbio, BIO_C_PAIR_SHUTDOWN_WRITE, 0, nullptr));
    char buf[4];
    EXPECT_EQ(0, SSL_read(client_, buf, sizeof buf));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING}), ssl_test::take_reason());
    EXPECT_EQ(AD_DECODE_ERROR, conn(client_)->kex.fatal_alert);
    EXPECT_EQ(1, SSL_classify_result(client_, 0));
}

TEST_F(FrontEnd, EndOfFileTakenAsCloseWhenAsked) {
    conn(client_)->options |= SSL_OPTION_IGNORE_UNEXPECTED_EOF;
    ASSERT_EQ(1, BIO_ctrl(conn(server_)->wbio, BIO_C_PAIR_SHUTDOWN_WRITE, 0, nullptr));
    char buf[4];
    EXPECT_EQ(0, SSL_read(client_, buf, sizeof buf));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(6, SSL_classify_result(client_, 0));
}

// Either side may close first; each ends with 1 once both close_notify
// alerts have crossed.
TEST_F(FrontEnd, ShutdownInBothOrders) {
    for (int order = 0; order < 2; ++order) {
        if (order == 1) {
            TearDown();
            secrets_.clear();
            held_.clear();
            make(0);
        }
        SSL *first = order == 0 ? client_ : server_;
        SSL *second = order == 0 ? server_ : client_;
        EXPECT_EQ(0, SSL_shutdown(first));
        char buf[4];
        EXPECT_EQ(0, SSL_read(second, buf, sizeof buf));
        EXPECT_EQ(6, SSL_classify_result(second, 0));
        EXPECT_EQ(1, SSL_shutdown(second));
        EXPECT_EQ(1, SSL_shutdown(first));
        // Writing after our close_notify is refused.
        EXPECT_EQ(-1, SSL_write(first, "z", 1));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_PROTOCOL_IS_SHUTDOWN}), ssl_test::take_reason());
    }
}

// The budget of early data, in 64 bits: neither the maximum plus overhead
// nor the count plus a length may wrap into passing.
TEST_F(FrontEnd, EarlyDataBudget) {
    SSL_CONNECTION *s = conn(server_);
    s->early_data_outcome = EARLY_OUTCOME_REJECTED;
    s->recv_max_early_data = 1000;
    s->early_data_count = 0;
    EXPECT_EQ(1, kvrl_early_data_count_ok(s, 1104, 104, 0));
    EXPECT_EQ(1104u, s->early_data_count);
    EXPECT_EQ(0, kvrl_early_data_count_ok(s, 1, 104, 0));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TOO_MUCH_EARLY_DATA}), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, s->kex.fatal_alert);

    kvrl_statem_reset(s);
    s->recv_max_early_data = 0xFFFFFFFFu;
    s->early_data_count = 0xFFFFFF00u;
    EXPECT_EQ(0, kvrl_early_data_count_ok(s, 0x200, 104, 0));  // the 32-bit sums would wrap and pass
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TOO_MUCH_EARLY_DATA}), ssl_test::take_reason());
    EXPECT_EQ(0xFFFFFF00u, s->early_data_count);

    kvrl_statem_reset(s);
    s->recv_max_early_data = 0;
    EXPECT_EQ(0, kvrl_early_data_count_ok(s, 1, 0, 1));
    EXPECT_EQ(AD_INTERNAL_ERROR, s->kex.fatal_alert);
    ERR_clear_all();
}

// A write blocked by a full transport resumes with the same buffer; any
// other buffer or type is a bad retry.
class SmallPipe : public FrontEnd {
  protected:
    void SetUp() override { make(1024); }
};

TEST_F(SmallPipe, BlockedWriteResumes) {
    const Bytes data = filled(3000, 1);
    EXPECT_EQ(-1, SSL_write(client_, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(3, SSL_classify_result(client_, -1));
    const Bytes other = data;
    EXPECT_EQ(-1, SSL_write(client_, other.data(), static_cast<int>(other.size())));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_WRITE_RETRY}), ssl_test::take_reason());
}

TEST_F(SmallPipe, BlockedWriteCompletesAfterTheReaderDrains) {
    const Bytes data = filled(3000, 1);
    Bytes got;
    int r = SSL_write(client_, data.data(), static_cast<int>(data.size()));
    for (int round = 0; round < 100 && r <= 0; ++round) {
        EXPECT_EQ(3, SSL_classify_result(client_, r));
        unsigned char chunk[4096];
        const int n = SSL_read(server_, chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
        r = SSL_write(client_, data.data(), static_cast<int>(data.size()));
    }
    ASSERT_EQ(3000, r);
    for (int round = 0; round < 100 && got.size() < data.size(); ++round) {
        unsigned char chunk[4096];
        const int n = SSL_read(server_, chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    EXPECT_EQ(data, got);
}

// A shutdown in the middle of a handshake is refused for what it is, and
// classified as a library failure.
TEST_F(FrontEnd, ShutdownDuringAHandshakeIsRefused) {
    SSL *fresh = SSL_new(ctx_);
    ASSERT_NE(fresh, nullptr);
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
    SSL_set_bio_pair(fresh, a, a);
    SSL_set_client_role(fresh);
    EXPECT_EQ(-1, SSL_do_handshake(fresh));
    EXPECT_EQ(2, SSL_classify_result(fresh, -1));
    EXPECT_EQ(-1, SSL_shutdown(fresh));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_SHUTDOWN_WHILE_IN_INIT}), ssl_test::take_reason());
    EXPECT_EQ(1, SSL_classify_result(fresh, -1));
    SSL_release(fresh);
    BIO_free(b);
}

TEST_F(FrontEnd, CallsWithoutARole) {
    SSL *bare = SSL_new(ctx_);
    ASSERT_NE(bare, nullptr);
    char buf[4];
    EXPECT_EQ(-1, SSL_read(bare, buf, sizeof buf));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNINITIALIZED}), ssl_test::take_reason());
    EXPECT_EQ(1, SSL_classify_result(bare, -1));
    EXPECT_EQ(-1, SSL_do_handshake(bare));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_CONNECTION_TYPE_NOT_SET}), ssl_test::take_reason());
    EXPECT_EQ(1, SSL_classify_result(bare, -1));
    EXPECT_EQ(-1, SSL_read(client_, buf, -1));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_LENGTH}), ssl_test::take_reason());
    EXPECT_EQ(-1, SSL_read(nullptr, buf, 1));
    EXPECT_EQ(0, SSL_classify_result(client_, 5));
    SSL_release(bare);
}

// What each entry point answers for an object that is no connection and
// for a connection whose handshake already failed: the failure is kept as
// a library error, and no new reason is raised for it.
TEST_F(FrontEnd, EntryPointsOnNoConnectionAndAfterAFailure) {
    char buf[4] = {};
    size_t n = 0;
    struct Row {
        const char *call;
        int (*run)(SSL *, char *, size_t *);
        int on_null;
        int on_failed;
    };
    const Row rows[] = {
        {"read", [](SSL *s, char *b, size_t *) { return SSL_read(s, b, 4); }, -1, -1},
        {"peek", [](SSL *s, char *b, size_t *) { return SSL_peek(s, b, 4); }, 0, -1},
        {"write", [](SSL *s, char *b, size_t *) { return SSL_write(s, b, 4); }, 0, -1},
        {"write sized", [](SSL *s, char *b, size_t *c) { return SSL_write_sized(s, b, 4, c); }, 0, 0},
        {"handshake", [](SSL *s, char *, size_t *) { return SSL_do_handshake(s); }, -1, -1},
        {"shutdown", [](SSL *s, char *, size_t *) { return SSL_shutdown(s); }, -1, -1},
    };
    conn(client_)->handshake_machine.flow = MSG_FLOW_FAILED;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.call);
        EXPECT_EQ(r.on_null, r.run(nullptr, buf, &n));
        EXPECT_EQ(r.on_failed, r.run(client_, buf, &n));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(1, conn(client_)->error_kind);
        EXPECT_EQ(1, SSL_classify_result(client_, -1));
    }
}

// Write flags mean nothing to TLS; they are refused after the checks every
// write makes, so a connection without a role still says so first.
TEST_F(FrontEnd, WriteFlagsAreRefusedAfterTheCommonChecks) {
    const char data[] = "abc";
    size_t n = 0;
    EXPECT_EQ(0, SSL_write_with_flags(client_, data, 3, 1, &n));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_WRITE_FLAG}), ssl_test::take_reason());
    EXPECT_EQ(1, SSL_classify_result(client_, 0));
    SSL *bare = SSL_new(ctx_);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(0, SSL_write_with_flags(bare, data, 3, 1, &n));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNINITIALIZED}), ssl_test::take_reason());
    SSL_release(bare);
    ASSERT_EQ(1, SSL_write_with_flags(client_, data, 3, 0, &n));
    EXPECT_EQ(3u, n);
}

}  // namespace

// A negotiated maximum fragment length (RFC 6066 section 4) bounds every
// record written under the keys installed after it, not only the first
// instance: 2000 bytes under a limit of 512 go out as four records.
TEST_F(FrontEnd, NegotiatedFragmentLimitHoldsForNewKeys) {
    SSL_CONNECTION *c = conn(client_);
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_NE(ss, nullptr);
    ss->tlsext_max_fragment_len_mode = 1;
    SSL_SESSION_release(c->session);
    c->session = ss;
    const SSL_NEW_KEYS c2s = keys(0x33), s2c = keys(0x44);
    ASSERT_EQ(1, kvrl_ssl_fake_handshake(client_, with(s2c, 0), with(c2s, 1)));
    const Bytes data = filled(2000, 9);
    ASSERT_EQ(2000, SSL_write(client_, data.data(), static_cast<int>(data.size())));
    BIO *wire = conn(server_)->rbio;
    Bytes raw(8192);
    const int n = BIO_read(wire, raw.data(), static_cast<int>(raw.size()));
    ASSERT_GT(n, 0);
    std::vector<size_t> lengths;
    for (size_t at = 0; at + 5 <= static_cast<size_t>(n);) {
        const size_t len = (size_t{raw[at + 3]} << 8) | raw[at + 4];
        lengths.push_back(len);
        at += 5 + len;
    }
    ASSERT_EQ(4u, lengths.size());
    for (size_t len : lengths) {
        // 512 bytes of data, the inner type byte and the tag.
        EXPECT_LE(len, 512u + 1 + 16);
    }
}

// The fragment lengths a connection sends: an agreed maximum fragment
// length (code 1 to 4) decides the maximum, and lowers the split length
// only when it is below it.
TEST_F(FrontEnd, EffectiveFragmentLengths) {
    struct Case {
        uint8_t mode;
        size_t max_send, split_send;
        uint32_t max, split;
    };
    const Case cases[] = {
        {2, 16384, 16384, 1024, 1024}, {255, 4096, 4096, 4096, 4096}, {0, 16384, 2048, 16384, 2048},
        {1, 16384, 4096, 512, 512},    {4, 1024, 1024, 4096, 1024},   {3, 16384, 1024, 2048, 1024},
    };
    SSL_CONNECTION *c = conn(client_);
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_NE(ss, nullptr);
    SSL_SESSION_release(c->session);
    c->session = ss;
    for (const Case &k : cases) {
        ss->tlsext_max_fragment_len_mode = k.mode;
        c->max_send_fragment = k.max_send;
        c->split_send_fragment = k.split_send;
        EXPECT_EQ(k.max, kvrl::ssl::ssl_effective_max_fragment(c)) << int(k.mode) << " " << k.max_send;
        EXPECT_EQ(k.split, kvrl::ssl::ssl_effective_split_fragment(c)) << int(k.mode) << " " << k.split_send;
    }
}

namespace {

// A read instance that hands out the records it was given, several in one
// batch (as a pipelined read does), in place of the connection's own.
struct QueuedRecords {
    std::vector<std::string> records;
    size_t next = 0;
};
QueuedRecords g_queued;

int queued_read(KVRL_RECORD_LAYER *, void **rechandle, int *version, uint8_t *type, const unsigned char **data,
                size_t *length, uint64_t *epoch, unsigned char *seq) {
    if (g_queued.next == g_queued.records.size()) {
        return kvrl::record::kRetry;
    }
    const std::string &r = g_queued.records[g_queued.next++];
    *rechandle = &g_queued;
    *version = TLS1_3_VERSION;
    *type = kvrl::record::kApplicationData;
    *data = reinterpret_cast<const unsigned char *>(r.data());
    *length = r.size();
    *epoch = 0;
    std::memset(seq, 0, 8);
    return kvrl::record::kSuccess;
}
int queued_release(KVRL_RECORD_LAYER *, void *, size_t) { return kvrl::record::kSuccess; }
int queued_pending(KVRL_RECORD_LAYER *) { return g_queued.next < g_queued.records.size() ? 1 : 0; }

}  // namespace

namespace {

// A stand-in method that notes the setting names each new instance gets.
std::vector<std::string> g_settings;
int noting_new_layer(KVRL_LIB_CTX *, const char *, int, int, int, int, uint64_t, const unsigned char *, size_t,
                     const unsigned char *, const unsigned char *, size_t, const unsigned char *, size_t,
                     const unsigned char *, size_t, const EVP_CIPHER *, const EVP_CIPHER *, size_t, int, const EVP_MD *,
                     const void *, const EVP_MD *, BIO *, BIO *, BIO *, int, const KVRL_PARAM *settings,
                     const KVRL_PARAM *, const KVRL_RLCB_ENTRY *, void *, void *, KVRL_RECORD_LAYER **out) {
    static int dummy = 0;
    g_settings.clear();
    for (const KVRL_PARAM *p = settings; p->key != nullptr; ++p) {
        g_settings.emplace_back(p->key);
    }
    *out = reinterpret_cast<KVRL_RECORD_LAYER *>(&dummy);
    return kvrl::record::kSuccess;
}

}  // namespace

// A new instance is told to use encrypt-then-MAC exactly when the change of
// cipher state marked its direction so, whatever its level and whatever
// the extension's outcome says for keys still to come.
TEST_F(FrontEnd, EncryptThenMacFollowsTheDirectionsFlag) {
    struct Case {
        uint32_t flags;
        int negotiated, direction, level;
        bool told;
    };
    const Case cases[] = {
        {S3FLAG_ETM_READ, 0, 0, 0, true},
        {S3FLAG_ETM_READ, 1, 1, 3, false},
        {S3FLAG_ETM_WRITE, 0, 1, 2, true},
        {S3FLAG_ETM_WRITE, 1, 0, 3, false},
        {0, 1, 1, 3, false},
        {0, 1, 0, 3, false},
        {S3FLAG_ETM_READ | S3FLAG_ETM_WRITE, 0, 1, 3, true},
    };
    KVRL_RECORD_LAYER_METHOD noting{};
    noting.new_record_layer = noting_new_layer;
    noting.free = [](KVRL_RECORD_LAYER *) { return 1; };
    SSL_CONNECTION *c = conn(client_);
    ASSERT_EQ(1, ssl_rlayer_clear(&c->record_front));
    ssl_set_custom_record_layer(c, &noting, nullptr);
    for (const Case &k : cases) {
        c->tls_state.state_flags = k.flags;
        c->kex.use_etm = k.negotiated;
        ASSERT_EQ(1,
                  ssl_set_new_record_layer(c, TLS1_2_VERSION, k.direction, k.level, nullptr, 0, nullptr, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr));
        const bool told = std::find(g_settings.begin(), g_settings.end(), "use_etm") != g_settings.end();
        EXPECT_EQ(k.told, told) << "flags " << k.flags << " direction " << k.direction << " level " << k.level;
    }
    ASSERT_EQ(1, ssl_rlayer_clear(&c->record_front));
    ssl_set_custom_record_layer(c, nullptr, nullptr);
}

// A connection reset for reuse fixes its next version afresh: the version
// its last handshake fixed does not bar another one.
TEST_F(FrontEnd, AResetConnectionTakesAnotherVersion) {
    SSL_CONNECTION *c = conn(client_);
    EXPECT_EQ(TLS1_3_VERSION, c->instance_version);
    ASSERT_EQ(1, SSL_clear(client_));
    EXPECT_EQ(0, c->instance_version);
    EXPECT_EQ(1, ssl_rlayer_set_protocol_version(c, TLS1_2_VERSION));
    EXPECT_EQ(TLS1_2_VERSION, c->instance_version);
    EXPECT_EQ(1, ssl_rlayer_set_protocol_version(c, TLS1_2_VERSION));
    EXPECT_EQ(0, ssl_rlayer_set_protocol_version(c, TLS1_3_VERSION));
    EXPECT_EQ(TLS1_2_VERSION, c->instance_version);
}

// One read copies application data across the records of a batch, and
// clearing the front end drops what is left of it.
TEST_F(FrontEnd, OneReadCopiesAcrossTheBatch) {
    SSL_RLAYER &rl = conn(server_)->record_front;
    ASSERT_EQ(5, SSL_write(client_, "hello", 5));
    EXPECT_EQ("hello", read_all(server_));

    KVRL_RECORD_LAYER_METHOD queued = *rl.read_method;
    queued.read_record = queued_read;
    queued.release_record = queued_release;
    queued.processed_read_pending = queued_pending;
    const KVRL_RECORD_LAYER_METHOD *own = rl.read_method;
    rl.read_method = &queued;
    g_queued = QueuedRecords{{"ab", "cde", "f"}, 0};
    EXPECT_EQ("abcdef", read_all(server_)) << "one read copies across the batch's records";
    EXPECT_EQ(3u, rl.record_count);
    g_queued = QueuedRecords{{"gh", "ij"}, 0};
    EXPECT_EQ("ghij", read_all(server_));
    rl.read_method = own;
    ASSERT_EQ(1, ssl_rlayer_reset(&rl));
    EXPECT_EQ(0u, rl.record_count);
    EXPECT_EQ(0u, rl.next_record);
}
