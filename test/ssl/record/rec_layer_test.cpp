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
    // One read of the server's, its bytes added to `got`.
    void read_some(Bytes &got) {
        unsigned char chunk[4096];
        const int n = SSL_read(server_, chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    // Reads until `got` holds `size` bytes (bounded).
    void read_until(Bytes &got, size_t size) {
        for (int round = 0; round < 100 && got.size() < size; ++round) {
            read_some(got);
        }
    }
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
        read_some(got);
        r = SSL_write(client_, data.data(), static_cast<int>(data.size()));
    }
    ASSERT_EQ(3000, r);
    read_until(got, data.size());
    EXPECT_EQ(data, got);
}

// Early data written in pieces against a full transport counts once: the
// retries of a blocked write carry the same bytes.
TEST_F(SmallPipe, ABlockedEarlyDataWriteCountsItsBytesOnce) {
    SSL_CONNECTION *c = conn(client_);
    if (c->session == nullptr) {
        ASSERT_EQ(1, ssl_get_new_session(c, 0));
    }
    c->session->max_early_data = 4000;
    c->early_data_state = EARLY_PROGRESS_WRITING;
    c->early_data_count = 0;
    const Bytes data = filled(3000, 1);
    Bytes got;
    size_t written = 0;
    int r = ssl3_write_bytes(client_, 23, data.data(), data.size(), &written);
    ASSERT_EQ(-1, r) << "the pipe holds less than the data";
    for (int round = 0; round < 100 && r <= 0; ++round) {
        ASSERT_EQ(0u, ERR_peek_oldest_code()) << ssl_test::take_reason();
        read_some(got);
        r = ssl3_write_bytes(client_, 23, data.data(), data.size(), &written);
    }
    ASSERT_EQ(1, r);
    EXPECT_EQ(3000u, written);
    EXPECT_EQ(3000u, c->early_data_count);
    read_until(got, data.size());
    EXPECT_EQ(data, got);
    // A new write is counted again, against what is left.
    EXPECT_EQ(-1, ssl3_write_bytes(client_, 23, data.data(), 1001, &written));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TOO_MUCH_EARLY_DATA}), ssl_test::take_reason());
}

// An alert queued behind a blocked write goes out once that write is done;
// when the alert's own record then blocks, the caller's retry of its write
// sends the alert first and then finishes the write.
TEST_F(SmallPipe, AnAlertThatBlocksBehindAWriteDoesNotSpoilItsRetry) {
    SSL_CONNECTION *c = conn(client_);
    BIO *peer = conn(server_)->rbio;
    const Bytes data = filled(3000, 1);
    auto drain = [&](int n) {
        Bytes sink(static_cast<size_t>(n));
        return BIO_read(peer, sink.data(), n);
    };
    ASSERT_EQ(-1, SSL_write(client_, data.data(), static_cast<int>(data.size())));
    ASSERT_EQ(-1, ssl3_emit_alert(c, ALERT_LEVEL_WARNING, AD_USER_CANCELLED)) << "queued behind the write";
    const int record = 5 + 3000 + 1 + 16;
    int left = record - 1024;
    while (left > 1024) {
        ASSERT_EQ(1024, drain(1024));
        ASSERT_EQ(-1, SSL_write(client_, data.data(), static_cast<int>(data.size())));
        left -= 1024;
    }
    // Room for the rest of the record, none for the alert: the write
    // completes, and the next one finds the alert waiting and blocking.
    ASSERT_EQ(left, drain(left));
    ASSERT_EQ(3000, SSL_write(client_, data.data(), static_cast<int>(data.size())));
    const std::string next = "hello";
    EXPECT_EQ(-1, SSL_write(client_, next.data(), 5));
    EXPECT_EQ(3, SSL_classify_result(client_, -1)) << ssl_test::take_reason();
    ASSERT_EQ(1024, drain(1024));
    EXPECT_EQ(5, SSL_write(client_, next.data(), 5));
    EXPECT_EQ(0u, ERR_peek_oldest_code()) << ssl_test::take_reason();
    EXPECT_EQ(0, c->tls_state.alert_queue_state);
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

namespace {
struct PaddingCall {
    const SSL *s = nullptr;
    int type = -1;
    size_t len = 0;
    void *arg = nullptr;
};
PaddingCall g_padding;
size_t ten_bytes_of_padding(SSL *s, int type, size_t len, void *arg) {
    g_padding = PaddingCall{s, type, len, arg};
    return 10;
}
}  // namespace

// The connection's padding callback reaches the instances made after it
// was set: it is asked with the connection, the type, the length with the
// type byte and its argument, and its answer is the padding sent.
TEST_F(FrontEnd, ThePaddingCallbackPadsRecordsOfNewInstances) {
    int arg = 0;
    ASSERT_EQ(1, SSL_set_record_padding_fn(client_, ten_bytes_of_padding));
    SSL_set_record_padding_data(client_, &arg);
    const SSL_NEW_KEYS c2s = keys(0x11), s2c = keys(0x22);
    ASSERT_EQ(1, kvrl_ssl_fake_handshake(client_, with(s2c, 0), with(c2s, 1)));
    ASSERT_EQ(3, SSL_write(client_, "abc", 3));
    EXPECT_EQ(client_, g_padding.s);
    EXPECT_EQ(23, g_padding.type);
    EXPECT_EQ(4u, g_padding.len);
    EXPECT_EQ(&arg, g_padding.arg);
    EXPECT_EQ(5 + 4 + 10 + 16, BIO_ctrl(conn(server_)->rbio, BIO_C_PENDING, 0, nullptr));
    EXPECT_EQ("abc", read_all(server_));
}

// A read instance that hands out records of given types and contents, and
// answers the front end's questions as told: the front end's handling of
// each kind of record, alert and result code, without a peer.
namespace {

struct TypedRecord {
    uint8_t type;
    std::string data;
};
struct TypedQueue {
    std::vector<TypedRecord> records;
    size_t next = 0;
    int code_after = kvrl::record::kRetry;  // what read_record gives once the queue is empty
    int alert = -1;                         // get_alert_code's answer
    size_t released = 0;
    int unprocessed = 0;
};
TypedQueue g_typed;

int typed_read(KVRL_RECORD_LAYER *, void **rechandle, int *version, uint8_t *type, const unsigned char **data,
               size_t *length, uint64_t *epoch, unsigned char *seq) {
    if (g_typed.next == g_typed.records.size()) {
        return g_typed.code_after;
    }
    const TypedRecord &r = g_typed.records[g_typed.next++];
    *rechandle = &g_typed;
    *version = TLS1_2_VERSION;
    *type = r.type;
    *data = reinterpret_cast<const unsigned char *>(r.data.data());
    *length = r.data.size();
    *epoch = 0;
    std::memset(seq, 0, 8);
    return kvrl::record::kSuccess;
}
int typed_release(KVRL_RECORD_LAYER *, void *, size_t n) {
    g_typed.released += n;
    return kvrl::record::kSuccess;
}
int typed_pending(KVRL_RECORD_LAYER *) { return g_typed.next < g_typed.records.size() ? 1 : 0; }
int typed_unprocessed(KVRL_RECORD_LAYER *) { return g_typed.unprocessed; }
int typed_alert(KVRL_RECORD_LAYER *) { return g_typed.alert; }
size_t typed_app_pending(KVRL_RECORD_LAYER *) { return 0; }

class TypedFrontEnd : public FrontEnd {
  protected:
    void SetUp() override {
        FrontEnd::SetUp();
        SSL_RLAYER &rl = conn(server_)->record_front;
        typed_ = *rl.read_method;
        typed_.read_record = typed_read;
        typed_.release_record = typed_release;
        typed_.processed_read_pending = typed_pending;
        typed_.unprocessed_read_pending = typed_unprocessed;
        typed_.get_alert_code = typed_alert;
        typed_.app_data_pending = typed_app_pending;
        own_ = rl.read_method;
        rl.read_method = &typed_;
        g_typed = TypedQueue{};
    }
    void TearDown() override {
        SSL_RLAYER &rl = conn(server_)->record_front;
        rl.next_record = rl.record_count;  // the queue's records need no release
        rl.read_method = own_;
        FrontEnd::TearDown();
    }
    void queue(std::vector<TypedRecord> r) { g_typed = TypedQueue{std::move(r), 0}; }
    int rd(uint8_t type, std::string *out, size_t len = 100, int peek = 0, uint8_t *rt = nullptr) {
        std::string b(len, '\0');
        size_t n = 0;
        uint8_t t = 0xff;
        const int r = ssl3_read_bytes(server_, type, rt != nullptr ? rt : &t,
                                      reinterpret_cast<unsigned char *>(b.data()), len, peek, &n);
        if (out != nullptr) {
            *out = r > 0 ? b.substr(0, n) : std::string();
        }
        return r;
    }
    KVRL_RECORD_LAYER_METHOD typed_{};
    const KVRL_RECORD_LAYER_METHOD *own_ = nullptr;
};

}  // namespace

namespace {
void fresh(SSL_CONNECTION *s) {
    kvrl_statem_reset(s);
    s->handshake_machine.hand_state = HS_OK;
    s->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(s, 0);
    s->shutdown = 0;
    s->ccs_received = 0;
    s->kex.fatal_alert = 0;
    s->record_front.handshake_fragment_len = 0;
    s->record_front.warn_alert_count = 0;
    s->record_front.next_record = s->record_front.record_count;
    s->tls_state.warn_alert = 0;
    s->tls_state.fatal_alert = 0;
    s->tls_state.app_read_state = 0;
    ERR_clear_all();
}
ssl_test::Reason R(int r) { return ssl_test::Reason{ERR_LIB_SSL, r}; }
std::string A(int level, int desc) { return std::string{char(level), char(desc)}; }
int g_info_value = -1, g_info_where = -1;
void info_cb(const SSL *, int where, int value) {
    g_info_where = where;
    g_info_value = value;
}
}  // namespace

// The reads' checks in their order, the kept handshake header, records
// after the peer's close, empty records, and peeking across a batch.
TEST_F(TypedFrontEnd, OutOfTurnRecordsEmptyRecordsAndPeeking) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    std::string got;
    const uint8_t kHs = 22, kApp = 23;
    // Only types 0, 22 and 23, and peeking only at application data.
    fresh(s);
    EXPECT_EQ(-1, rd(21, &got));
    EXPECT_EQ(R(ERR_R_INTERNAL_ERROR), ssl_test::take_reason());
    EXPECT_EQ(AD_INTERNAL_ERROR, s->kex.fatal_alert);
    fresh(s);
    EXPECT_EQ(-1, rd(22, &got, 10, 1));
    EXPECT_EQ(R(ERR_R_INTERNAL_ERROR), ssl_test::take_reason());
    // Header bytes kept from before are handed out first.
    fresh(s);
    std::memcpy(rl.handshake_fragment, "abcd", 4);
    rl.handshake_fragment_len = 4;
    uint8_t rt = 0;
    EXPECT_EQ(1, rd(22, &got, 3, 0, &rt));
    EXPECT_EQ("abc", got);
    EXPECT_EQ(22, rt);
    EXPECT_EQ(1u, rl.handshake_fragment_len);
    EXPECT_EQ('d', rl.handshake_fragment[0]);
    // TLS 1.3: a header kept while another type arrives.
    fresh(s);
    rl.handshake_fragment_len = 2;
    queue({{kApp, "xy"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, s->kex.fatal_alert);
    // Anything but handshake between ChangeCipherSpec and Finished.
    fresh(s);
    s->ccs_received = 1;
    queue({{kApp, "xy"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_DATA_BETWEEN_CCS_AND_FINISHED), ssl_test::take_reason());
    // After the peer's close_notify each record is dropped, also by a peek.
    fresh(s);
    s->shutdown = SSL_SHUTDOWN_RECEIVED_FLAG;
    queue({{kApp, "xy"}, {kApp, "zw"}});
    EXPECT_EQ(0, rd(23, &got, 10, 1));
    EXPECT_EQ(1u, rl.next_record);
    EXPECT_EQ(0, rd(23, &got, 10, 0));
    EXPECT_EQ(2u, rl.next_record);
    EXPECT_EQ(SSL_NOTHING, s->io_wait_reason);
    // A read of no bytes takes only an empty record.
    fresh(s);
    queue({{kApp, ""}, {kApp, "ab"}});
    EXPECT_EQ(0, rd(23, &got, 0));
    EXPECT_EQ(1u, rl.next_record);
    EXPECT_EQ(0, rd(23, &got, 0));
    EXPECT_EQ(1u, rl.next_record) << "a non-empty record stays";
    EXPECT_EQ(1, rd(23, &got));
    EXPECT_EQ("ab", got);
    // Peeking across the batch keeps every record it peeked at, also where
    // an empty record follows one; one read copies up to a record of
    // another type, which stops the count of pending bytes too.
    fresh(s);
    queue({{kApp, ""}, {kApp, "ab"}, {kApp, ""}, {kApp, "cd"}, {kHs, "\x01\x00\x00\x00"}, {kApp, "ef"}});
    EXPECT_EQ(1, rd(23, &got, 3, 1));
    EXPECT_EQ("abc", got);
    EXPECT_EQ(1, rd(23, &got, 100, 1));
    EXPECT_EQ("abcd", got);
    EXPECT_EQ(4u, ssl3_pending_app_data(server_));
    EXPECT_EQ(1, rd(23, &got, 100));
    EXPECT_EQ("abcd", got);
    EXPECT_EQ(4u, rl.next_record);
    EXPECT_EQ(0u, ssl3_pending_app_data(server_)) << "stops at the handshake record";
    rl.next_record = rl.record_count;
    // Only empty records: the read waits for more.
    fresh(s);
    queue({{kApp, ""}, {kApp, ""}});
    g_typed.code_after = kvrl::record::kRetry;
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(SSL_READING, s->io_wait_reason);
    // Application data inside the first handshake.
    fresh(s);
    kvrl_statem_set_handshaking(s, 1);
    s->handshake_machine.running = 1;
    s->tls_state.peer_finished_value_len = 0;
    queue({{kApp, "ab"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_APP_DATA_IN_HANDSHAKE), ssl_test::take_reason());
    s->tls_state.peer_finished_value_len = 12;
    s->handshake_machine.running = 0;
    ERR_clear_all();
}

// Alerts by level and version, and what follows our own close_notify.
TEST_F(TypedFrontEnd, AlertsByLevelAndVersion) {
    SSL_CONNECTION *s = conn(server_);
    SSL_RLAYER &rl = s->record_front;
    std::string got;
    const uint8_t kApp = 23, kAl = 21;
    SSL_set_info_callback_fn(server_, info_cb);
    // An alert must be two bytes.
    fresh(s);
    queue({{kAl, "abc"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_INVALID_ALERT), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, s->kex.fatal_alert);
    // TLS 1.3: user_canceled is skipped whatever its level; close_notify ends reading.
    fresh(s);
    queue({{kAl, A(1, 90)}, {kAl, A(2, 90)}, {kApp, "ab"}});
    EXPECT_EQ(1, rd(23, &got));
    EXPECT_EQ("ab", got);
    EXPECT_EQ(0u, rl.warn_alert_count);
    EXPECT_EQ(0x4004, g_info_where);
    EXPECT_EQ((2 << 8) | 90, g_info_value);
    fresh(s);
    queue({{kAl, A(2, 0)}});
    EXPECT_EQ(0, rd(23, &got));
    EXPECT_TRUE((s->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // TLS 1.3: any other alert is fatal, at warning level too.
    fresh(s);
    queue({{kAl, A(1, 45)}});
    EXPECT_EQ(0, rd(23, &got));
    EXPECT_EQ(R(1045), ssl_test::take_reason());
    EXPECT_EQ(45, s->tls_state.fatal_alert);
    EXPECT_EQ(45, s->tls_state.warn_alert);
    EXPECT_EQ(1u, rl.next_record);
    // Below TLS 1.3 the level decides.
    const SSL_PROTOCOL_METHOD *m13 = s->base.method;
    s->base.method = kvrl::ssl::tls12_generic_method();
    fresh(s);
    queue({{kAl, A(1, 100)}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_NO_RENEGOTIATION), ssl_test::take_reason());
    EXPECT_EQ(AD_HANDSHAKE_FAILURE, s->kex.fatal_alert);
    fresh(s);
    queue({{kAl, A(3, 10)}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_UNKNOWN_ALERT_TYPE), ssl_test::take_reason());
    EXPECT_EQ(AD_ILLEGAL_PARAMETER, s->kex.fatal_alert);
    fresh(s);
    queue({{kAl, A(1, 90)}, {kAl, A(1, 45)}, {kApp, "q"}});
    EXPECT_EQ(1, rd(23, &got));
    EXPECT_EQ("q", got);
    EXPECT_EQ(45, s->tls_state.warn_alert);
    fresh(s);
    queue({{kAl, A(1, 0)}});
    EXPECT_EQ(0, rd(23, &got));
    EXPECT_TRUE((s->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0);
    fresh(s);
    queue({{kAl, A(2, 0)}});
    EXPECT_EQ(0, rd(23, &got));
    EXPECT_EQ(R(1000), ssl_test::take_reason()) << "close_notify at fatal level under 1.2 is a fatal alert";
    // After our close_notify.
    fresh(s);
    s->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    queue({{kApp, "ab"}});
    EXPECT_EQ(1, rd(23, &got)) << "app data of the asked type is still read";
    fresh(s);
    s->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    queue({{20, "\x01"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY), ssl_test::take_reason());
    EXPECT_EQ(1u, rl.next_record);
    fresh(s);
    s->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    queue({{22, "\x00\x00\x00\x00"}});
    s->mode &= ~SSL_MODE_RETRY_TRANSPARENTLY;
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(SSL_READING, s->io_wait_reason);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(1u, rl.next_record);
    // A ChangeCipherSpec where none was due.
    fresh(s);
    queue({{20, "\x01"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_CCS_RECEIVED_EARLY), ssl_test::take_reason());
    // A type no version knows.
    fresh(s);
    queue({{24, "ab"}});
    EXPECT_EQ(-1, rd(23, &got));
    EXPECT_EQ(R(SSL_R_UNEXPECTED_RECORD), ssl_test::take_reason());
    // Before a version is settled a server takes nothing but handshake.
    s->base.method = TLS_generic_method();
    fresh(s);
    queue({{kApp, "ab"}});
    EXPECT_EQ(-1, rd(22, &got));
    EXPECT_EQ(R(SSL_R_UNEXPECTED_MESSAGE), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, s->kex.fatal_alert);
    EXPECT_EQ(TLS1_2_VERSION, s->version) << "the lowest enabled version";
    s->base.method = m13;
    SSL_set_info_callback_fn(server_, nullptr);
    ERR_clear_all();
}

// The record layer's codes become connection results, waits and alerts.
TEST_F(TypedFrontEnd, RecordLayerCodesMapOntoResults) {
    SSL_CONNECTION *s = conn(server_);
    std::string got;
    struct Case {
        int code;
        int alert;
        int result;
        int reason;
        int sent;
        int wait;
    };
    const Case cases[] = {
        {kvrl::record::kRetry, -1, -1, 0, 0, SSL_READING},
        {kvrl::record::kNonFatal, -1, 0, 0, 0, SSL_NOTHING},
        {kvrl::record::kFatal, -1, -1, 0, -1, SSL_NOTHING},
        {kvrl::record::kFatal, 40, -1, SSL_R_RECORD_LAYER_FAILURE, 40, SSL_NOTHING},
        {kvrl::record::kEof, -1, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING, 50, SSL_NOTHING},
        {-7, -1, -1, 0, 0, SSL_NOTHING},
    };
    for (const Case &k : cases) {
        fresh(s);
        queue({});
        g_typed.code_after = k.code;
        g_typed.alert = k.alert;
        EXPECT_EQ(k.result, rd(23, &got)) << k.code;
        EXPECT_EQ(k.reason, ssl_test::take_reason().reason) << k.code;
        EXPECT_EQ(k.sent, s->kex.fatal_alert) << k.code;
        EXPECT_EQ(k.wait, s->io_wait_reason) << k.code;
    }
    // Writing: a retry waits to write; end of file is an internal error.
    fresh(s);
    EXPECT_EQ(-1, ssl_handle_rlayer_result(s, 1, kvrl::record::kRetry));
    EXPECT_EQ(SSL_WRITING, s->io_wait_reason);
    EXPECT_EQ(-1, ssl_handle_rlayer_result(s, 1, kvrl::record::kEof));
    EXPECT_EQ(R(ERR_R_INTERNAL_ERROR), ssl_test::take_reason());
    EXPECT_EQ(80, s->kex.fatal_alert);
    EXPECT_EQ(5, ssl_handle_rlayer_result(s, 1, 5));
    ERR_clear_all();
}

namespace {
struct Captured {
    std::vector<std::pair<size_t, int>> t;  // length, version
    size_t want = 3;
    size_t split = 0;
    int code = kvrl::record::kSuccess;
    int retry_code = kvrl::record::kSuccess;
    int calls = 0;
};
Captured g_cap;
size_t cap_max(KVRL_RECORD_LAYER *, uint8_t, size_t, size_t, size_t *split) {
    if (g_cap.split != 0) *split = g_cap.split;
    return g_cap.want;
}
int cap_write(KVRL_RECORD_LAYER *, TLS_WRITE_TEMPLATE *t, size_t n) {
    ++g_cap.calls;
    for (size_t i = 0; i < n; ++i) g_cap.t.emplace_back(t[i].buffer_length, t[i].version);
    return g_cap.code;
}
int cap_retry(KVRL_RECORD_LAYER *) { return g_cap.retry_code; }
}  // namespace

// How a write is cut into templates (10 bytes over 3 pipelines are 4, 3
// and 3), the pipeline limit, a blocked write and its retries, the record
// version of the first ClientHello, partial writes.
TEST_F(FrontEnd, WriteTemplatesRetriesAndRecordVersions) {
    SSL_CONNECTION *c = conn(client_);
    SSL_RLAYER &rl = c->record_front;
    KVRL_RECORD_LAYER_METHOD cap = *rl.write_method;
    cap.get_max_records = cap_max;
    cap.write_records = cap_write;
    cap.retry_write_records = cap_retry;
    const KVRL_RECORD_LAYER_METHOD *own = rl.write_method;
    rl.write_method = &cap;
    size_t w = 0;
    const std::string ten = "0123456789";
    g_cap = Captured{};
    ASSERT_EQ(1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(10u, w);
    ASSERT_EQ(3u, g_cap.t.size());
    EXPECT_EQ(4u, g_cap.t[0].first);
    EXPECT_EQ(3u, g_cap.t[1].first);
    EXPECT_EQ(3u, g_cap.t[2].first);
    EXPECT_EQ(TLS1_2_VERSION, g_cap.t[0].second);
    // A split the instance lowers: 3 records of 2, then the 4 left spread over 3.
    g_cap = Captured{};
    g_cap.split = 2;
    ASSERT_EQ(1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(10u, w);
    std::string lens;
    for (auto &p : g_cap.t) lens += std::to_string(p.first) + ",";
    EXPECT_EQ("2,2,2,2,1,1,", lens);  // 3x2, then 4 left spread over 3
    EXPECT_EQ(2, g_cap.calls);
    // The connection's pipeline limit.
    g_cap = Captured{};
    c->max_pipelines = 2;
    ASSERT_EQ(1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(2u, g_cap.t.size());
    c->max_pipelines = 0;
    // A split the instance raised above the maximum.
    g_cap = Captured{};
    g_cap.split = 20000;
    EXPECT_EQ(-1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    kvrl_statem_reset(c);
    c->handshake_machine.hand_state = HS_OK;
    c->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(c, 0);
    // A blocked write; a retry with another buffer, then a shorter one, then the same.
    g_cap = Captured{};
    g_cap.code = kvrl::record::kRetry;
    EXPECT_EQ(-1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(SSL_WRITING, c->io_wait_reason);
    EXPECT_EQ(10u, rl.pending_write_total);
    EXPECT_EQ(0u, rl.written_so_far);
    EXPECT_EQ(1, ssl_rlayer_has_pending_write(&rl));
    const std::string other = ten;
    EXPECT_EQ(-1, ssl3_write_bytes(client_, 23, other.data(), 10, &w));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_WRITE_RETRY}), ssl_test::take_reason());
    kvrl_statem_reset(c);
    c->handshake_machine.hand_state = HS_OK;
    c->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(c, 0);
    EXPECT_EQ(-1, ssl3_write_bytes(client_, 23, ten.data(), 9, &w));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_LENGTH}), ssl_test::take_reason());
    kvrl_statem_reset(c);
    c->handshake_machine.hand_state = HS_OK;
    c->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(c, 0);
    g_cap.retry_code = kvrl::record::kSuccess;
    EXPECT_EQ(1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(10u, w);
    EXPECT_EQ(0u, rl.pending_write_total);
    // The first ClientHello goes out as 0x0301, after a HelloRetryRequest as 0x0303.
    g_cap = Captured{};
    c->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    c->version = TLS1_3_VERSION;
    ASSERT_EQ(1, ssl3_write_bytes(client_, 22, ten.data(), 1, &w));
    EXPECT_EQ(TLS1_VERSION, g_cap.t[0].second);
    c->hrr_state = HRR_NOT_SEEN + 1;
    g_cap = Captured{};
    ASSERT_EQ(1, ssl3_write_bytes(client_, 22, ten.data(), 1, &w));
    EXPECT_EQ(TLS1_2_VERSION, g_cap.t[0].second);
    c->hrr_state = HRR_NOT_SEEN;
    c->handshake_machine.hand_state = HS_OK;
    // With partial writes one record's worth is reported.
    g_cap = Captured{};
    g_cap.want = 1;
    g_cap.split = 4;
    c->mode |= SSL_MODE_PARTIAL_WRITES;
    ASSERT_EQ(1, ssl3_write_bytes(client_, 23, ten.data(), 10, &w));
    EXPECT_EQ(4u, w);
    c->mode &= ~SSL_MODE_PARTIAL_WRITES;
    // No connection.
    EXPECT_EQ(-1, ssl3_write_bytes(nullptr, 23, ten.data(), 10, &w));
    rl.write_method = own;
    ERR_clear_all();
}

namespace {
struct Noted {
    std::vector<std::string> settings, options;
    std::vector<uint64_t> values;
    int code = kvrl::record::kSuccess;
    int calls = 0;
    BIO *prev = nullptr, *next = nullptr;
    size_t prev_pending = 0;
    uint64_t epoch = 99;
};
Noted g_noted;
uint64_t value_of(const KVRL_PARAM *p) {
    uint64_t v = 0;
    if (p->data_size == 8)
        std::memcpy(&v, p->data, 8);
    else if (p->data_size == 4) {
        uint32_t x;
        std::memcpy(&x, p->data, 4);
        v = x;
    }
    return v;
}
int noted_new(KVRL_LIB_CTX *, const char *, int, int, int, int, uint64_t epoch, const unsigned char *, size_t,
              const unsigned char *, const unsigned char *, size_t, const unsigned char *, size_t,
              const unsigned char *, size_t, const EVP_CIPHER *, const EVP_CIPHER *, size_t, int, const EVP_MD *,
              const void *, const EVP_MD *, BIO *prev, BIO *, BIO *next, int, const KVRL_PARAM *settings,
              const KVRL_PARAM *options, const KVRL_RLCB_ENTRY *, void *, void *, KVRL_RECORD_LAYER **out) {
    static int dummy = 0;
    ++g_noted.calls;
    g_noted.settings.clear();
    g_noted.options.clear();
    g_noted.values.clear();
    g_noted.prev = prev;
    g_noted.prev_pending = prev != nullptr ? static_cast<size_t>(BIO_ctrl(prev, BIO_C_PENDING, 0, nullptr)) : 0;
    g_noted.next = next;
    g_noted.epoch = epoch;
    for (const KVRL_PARAM *p = settings; p->key != nullptr; ++p) {
        g_noted.settings.emplace_back(p->key);
        g_noted.values.push_back(value_of(p));
    }
    for (const KVRL_PARAM *p = options; p->key != nullptr; ++p) g_noted.options.emplace_back(p->key);
    if (g_noted.code != kvrl::record::kSuccess) return g_noted.code;
    *out = reinterpret_cast<KVRL_RECORD_LAYER *>(&dummy);
    return kvrl::record::kSuccess;
}
int new_layer(SSL_CONNECTION *c, int dir, int level) {
    return ssl_set_new_record_layer(c, TLS1_3_VERSION, dir, level, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
}
std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &x : v) s += x + ",";
    return s;
}
}  // namespace

// What a new instance is given (options, settings, the bytes read ahead),
// the method chosen, and each constructor refusal.
TEST_F(FrontEnd, NewInstanceSettingsMethodAndRefusals) {
    KVRL_RECORD_LAYER_METHOD noting{};
    noting.new_record_layer = noted_new;
    noting.free = [](KVRL_RECORD_LAYER *) { return 1; };
    noting.write_records = [](KVRL_RECORD_LAYER *, TLS_WRITE_TEMPLATE *, size_t) { return 1; };
    noting.get_max_records = [](KVRL_RECORD_LAYER *, uint8_t, size_t, size_t, size_t *) -> size_t { return 1; };
    SSL_CONNECTION *c = conn(server_);
    SSL_RLAYER &rl = c->record_front;
    ASSERT_EQ(1, ssl_rlayer_clear(&rl));
    ssl_set_custom_record_layer(c, &noting, nullptr);
    g_noted = Noted{};
    ASSERT_EQ(1, new_layer(c, 0, 3));
    EXPECT_EQ("options,mode,read_buffer_len,read_ahead,", joined(g_noted.options));
    EXPECT_EQ("", joined(g_noted.settings));
    ASSERT_EQ(1, new_layer(c, 1, 3));
    EXPECT_EQ("options,mode,block_padding,hs_padding,", joined(g_noted.options));
    // The agreed fragment length, the stream-MAC and TLSTREE bits of each direction.
    if (c->session == nullptr) {
        ASSERT_EQ(1, ssl_get_new_session(c, 0));
    }
    c->session->tlsext_max_fragment_len_mode = 2;
    c->mac_flags = 1 | 4;
    ASSERT_EQ(1, new_layer(c, 0, 3));
    EXPECT_EQ("stream_mac,tlstree,max_frag_len,", joined(g_noted.settings));
    EXPECT_EQ(1024u, g_noted.values.back());
    c->mac_flags = 2 | 8;
    ASSERT_EQ(1, new_layer(c, 1, 3));
    EXPECT_EQ("stream_mac,tlstree,max_frag_len,", joined(g_noted.settings));
    EXPECT_EQ(1024u, g_noted.values.back());
    c->mac_flags = 0;
    c->session->tlsext_max_fragment_len_mode = 0;
    // The early-data maximum: a server reading early or handshake keys.
    c->recv_max_early_data = 777;
    c->early_data_outcome = EARLY_OUTCOME_REJECTED;
    for (int level : {1, 2, 3}) {
        ASSERT_EQ(1, new_layer(c, 0, level));
        EXPECT_EQ(level != 3 ? "max_early_data," : "", joined(g_noted.settings)) << level;
        if (level != 3) {
            EXPECT_EQ(777u, g_noted.values.back());
        }
        ASSERT_EQ(1, new_layer(c, 1, level));
        EXPECT_EQ("", joined(g_noted.settings)) << level;
    }
    c->early_data_outcome = EARLY_OUTCOME_ACCEPTED;
    c->session->max_early_data = 500;
    ASSERT_EQ(1, new_layer(c, 0, 1));
    EXPECT_EQ(500u, g_noted.values.back());
    c->session->max_early_data = 5000;
    ASSERT_EQ(1, new_layer(c, 0, 1));
    EXPECT_EQ(777u, g_noted.values.back());
    // The hand-over BIO of one read instance is the next one's previous bytes.
    BIO *n1 = g_noted.next;
    ASSERT_EQ(1, new_layer(c, 0, 3));
    EXPECT_EQ(n1, g_noted.prev);
    // A method that refuses: the current one is tried, with the bytes read ahead.
    {
        KVRL_RECORD_LAYER_METHOD refusing = noting;
        refusing.new_record_layer = [](KVRL_LIB_CTX *, const char *, int, int, int, int, uint64_t,
                                       const unsigned char *, size_t, const unsigned char *, const unsigned char *,
                                       size_t, const unsigned char *, size_t, const unsigned char *, size_t,
                                       const EVP_CIPHER *, const EVP_CIPHER *, size_t, int, const EVP_MD *,
                                       const void *, const EVP_MD *, BIO *, BIO *, BIO *, int, const KVRL_PARAM *,
                                       const KVRL_PARAM *, const KVRL_RLCB_ENTRY *, void *, void *,
                                       KVRL_RECORD_LAYER **) { return static_cast<int>(kvrl::record::kNonFatal); };
        ASSERT_EQ(4, BIO_write(rl.read_next_bio, "abcd", 4));
        ssl_set_custom_record_layer(c, &refusing, nullptr);
        g_noted.calls = 0;
        ASSERT_EQ(1, new_layer(c, 0, 3));
        EXPECT_EQ(1, g_noted.calls);
        EXPECT_EQ(4u, g_noted.prev_pending) << "the retry is given the bytes read ahead";
        EXPECT_EQ(&noting, rl.read_method);
        ssl_set_custom_record_layer(c, &noting, nullptr);
    }
    // Refusals of the constructor.
    ERR_clear_all();
    struct K {
        int code;
        int reason;
    };
    for (K k : {K{kvrl::record::kNonFatal, SSL_R_NO_SUITABLE_RECORD_LAYER},
                K{kvrl::record::kFatal, SSL_R_RECORD_LAYER_FAILURE}, K{-5, ERR_R_INTERNAL_ERROR},
                K{7, ERR_R_INTERNAL_ERROR}}) {
        kvrl_statem_reset(c);
        c->handshake_machine.flow = MSG_FLOW_DONE;
        kvrl_statem_set_handshaking(c, 0);
        g_noted.code = k.code;
        EXPECT_EQ(0, new_layer(c, 1, 3));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, k.reason}), ssl_test::take_reason()) << k.code;
        EXPECT_EQ(AD_INTERNAL_ERROR, c->kex.fatal_alert);
    }
    g_noted.code = kvrl::record::kSuccess;
    ssl_set_custom_record_layer(c, nullptr, nullptr);
    // New TLS read keys while records of the old ones are unread.
    kvrl_statem_reset(c);
    c->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(c, 0);
    c->kex.fatal_alert = 0;
    rl.records[0] = SSL_RLAYER_RECORD{};
    rl.record_count = 1;
    rl.next_record = 0;
    EXPECT_EQ(0, new_layer(c, 0, 3));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(AD_INTERNAL_ERROR, c->kex.fatal_alert);
    rl.record_count = rl.next_record = 0;
    // Without a custom method, keys above level 0 keep the current method.
    rl.write_method = &noting;
    ASSERT_EQ(1, new_layer(c, 1, 3));
    EXPECT_EQ(&noting, rl.write_method);
    // With no current method there is none to take.
    ASSERT_EQ(1, ssl_rlayer_clear(&rl));
    kvrl_statem_reset(c);
    c->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(c, 0);
    ERR_clear_all();
    c->kex.fatal_alert = 0;
    EXPECT_EQ(0, new_layer(c, 1, 3));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(0, c->kex.fatal_alert) << "no alert";
    EXPECT_EQ(nullptr, rl.write_layer);
    ASSERT_EQ(1, ssl_rlayer_reset(&rl));
    ERR_clear_all();
}
