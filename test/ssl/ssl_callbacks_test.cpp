// The remaining callback settings: the passphrase callback reaching PEM
// reading of an encrypted key (made by certtool), the generic callback
// control, and the single-size padding setters with their limits.
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <string>

namespace {

using ssl_test::conn;

// Command numbers for GenericCallbackControl. The two setters go through the callback control
// calls, while the getter below goes through SSL_CTX_control and writes the function to a pointer.
constexpr int kSetMessageCallback = 15, kSetStatusCallback = 63;
constexpr uint32_t kGetStatusCallback = 128;

class Callbacks : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, ctx_);
    }
    void TearDown() override {
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    SSL_CTX *ctx_ = nullptr;
};

// Passed by address as the callback's user data, so a test can change the passphrase between loads
// without registering it again, and can count the calls.
struct Passphrase {
    std::string given;
    int calls = 0;
};

// Returns the passphrase length, or -1 when it would not fit with a byte to spare: the 13
// characters of "kovrel-secret" need a size of at least 14. No terminator is written, so the
// returned length is what delimits the passphrase. The call is counted before the size check, so
// refused calls count too.
int give_passphrase(char *buf, int size, int, void *arg) {
    auto *p = static_cast<Passphrase *>(arg);
    ++p->calls;
    if (int(p->given.size()) >= size) {
        return -1;
    }
    std::memcpy(buf, p->given.data(), p->given.size());
    return int(p->given.size());
}

TEST_F(Callbacks, PassphraseReachesPemReading) {
    tls_peers::TempDir dir;
    const std::string key = dir.file("key.pem");
    ASSERT_TRUE(
        tls_peers::certtool("--generate-privkey --key-type=ecdsa --curve=secp256r1 --pkcs8 "
                            "--password=kovrel-secret --outfile " +
                            key));
    Passphrase p;
    SSL_CTX_set_passphrase_callback(ctx_, give_passphrase);
    SSL_CTX_set_passphrase_data(ctx_, &p);
    EXPECT_EQ(give_passphrase, SSL_CTX_get_passphrase_callback(ctx_));
    EXPECT_EQ(&p, SSL_CTX_get_passphrase_data(ctx_));

    p.given = "wrong";
    EXPECT_NE(1, SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM));
    // Shows that the load failed after asking for the passphrase, not before reaching the
    // callback.
    EXPECT_GE(p.calls, 1);
    // Drops the errors of the failed load, so that a failure message below shows only those of the
    // second one.
    ERR_clear_all();
    p.given = "kovrel-secret";
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM)) << tls_peers::take_errors();

    // A connection starts with the context's and may have its own.
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(give_passphrase, SSL_get_passphrase_callback(s));
    Passphrase other{"kovrel-secret"};
    // Only the data is replaced; the function is still the one taken from the context. The single
    // call counted in other shows that the connection's data was used, not the context's p.
    SSL_set_passphrase_data(s, &other);
    EXPECT_EQ(1, SSL_use_PrivateKey_file(s, key.c_str(), SSL_FILETYPE_PEM)) << tls_peers::take_errors();
    EXPECT_EQ(1, other.calls);
    SSL_release(s);
}

// This and status_cb serve as recognisable addresses: the tests store them and compare pointers.
void message_cb(int, int, int, const void *, size_t, SSL *, void *) {}
int status_cb(SSL *, void *) { return 1; }

TEST_F(Callbacks, GenericCallbackControl) {
    // The message callback is the context's own; anything else is the
    // method's to store.
    EXPECT_EQ(1, SSL_CTX_callback_control(ctx_, kSetMessageCallback, reinterpret_cast<SSL_CALLBACK_FN>(message_cb)));
    EXPECT_EQ(message_cb, ctx_->msg_cb);
    EXPECT_EQ(1, SSL_CTX_callback_control(ctx_, kSetStatusCallback, reinterpret_cast<SSL_CALLBACK_FN>(status_cb)));
    int (*got)(SSL *, void *) = nullptr;
    EXPECT_EQ(1u, SSL_CTX_control(ctx_, kGetStatusCallback, 0, &got));
    EXPECT_EQ(status_cb, got);
    // A command number that is not known is refused with 0.
    EXPECT_EQ(0, SSL_CTX_callback_control(ctx_, 1000, reinterpret_cast<SSL_CALLBACK_FN>(status_cb)));

    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, SSL_callback_control(s, kSetMessageCallback, reinterpret_cast<SSL_CALLBACK_FN>(message_cb)));
    EXPECT_EQ(message_cb, conn(s)->msg_cb);
    // A null connection is answered with 0 as well.
    EXPECT_EQ(0, SSL_callback_control(nullptr, kSetMessageCallback, nullptr));
    SSL_release(s);
}

// Bytes needed to reach the next multiple of 8: a length of 13 gives 3, and 16 gives 0. Without
// the outer modulo, 16 would give 8.
size_t pad_to_eight(SSL *, int, size_t len, void *) { return (8 - len % 8) % 8; }

TEST_F(Callbacks, PaddingBlockLimits) {
    struct Row {
        uint32_t size;
        int result;
        size_t stored;  // both sizes after the call
    };
    // 16384 is the largest size accepted and 16385 the first refused. Sizes 0 and 1 both succeed
    // and are stored as 0, meaning no padding.
    const Row rows[] = {{4096, 1, 4096}, {1, 1, 0}, {16385, 0, 0}, {16384, 1, 16384}, {0, 1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        // Cleared each round so that no row sees the size stored by the one before it.
        ctx_->block_padding = ctx_->hs_padding = 0;
        EXPECT_EQ(r.result, SSL_CTX_set_padding_block(ctx_, r.size));
        EXPECT_EQ(r.stored, ctx_->block_padding);
        EXPECT_EQ(r.stored, ctx_->hs_padding);
    }
    // A refused size leaves what was there.
    ASSERT_EQ(1, SSL_CTX_set_padding_block(ctx_, 512));
    EXPECT_EQ(0, SSL_CTX_set_padding_block(ctx_, 20000));
    EXPECT_EQ(512u, ctx_->block_padding);

    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, SSL_set_padding_block(s, 64));
    // On a connection the sizes live in its record_front, not in fields of the connection itself
    // as on the context.
    EXPECT_EQ(64u, conn(s)->record_front.block_padding);
    EXPECT_EQ(64u, conn(s)->record_front.hs_padding);
    EXPECT_EQ(1, SSL_set_record_padding_fn(s, pad_to_eight));
    EXPECT_EQ(pad_to_eight, conn(s)->record_front.record_padding_cb);
    int arg = 0;
    SSL_set_record_padding_data(s, &arg);
    EXPECT_EQ(&arg, SSL_get_record_padding_data(s));
    SSL_release(s);

    // New connections take the context's callback.
    SSL_CTX_set_record_padding_fn(ctx_, pad_to_eight);
    SSL_CTX_set_record_padding_data(ctx_, &arg);
    // Has to be created after the two context calls above, since the settings are picked up when
    // the connection is made.
    SSL *s2 = SSL_new(ctx_);
    ASSERT_NE(nullptr, s2);
    EXPECT_EQ(pad_to_eight, conn(s2)->record_front.record_padding_cb);
    EXPECT_EQ(&arg, SSL_get_record_padding_data(s2));
    SSL_release(s2);
}

// QUIC protects its own packets: a QUIC context or connection takes only
// "no padding", the connection's setting reaching its inner TLS
// connection; the padding callback belongs to TLS connections alone.
TEST_F(Callbacks, QuicObjectsTakeNoPaddingBlock) {
    SSL_CTX *qctx = SSL_CTX_create(KVRL_QUIC_method_client());
    ASSERT_NE(nullptr, qctx);
    // 7 is a marker that no accepted call here would store: still 7 means the call left the field
    // alone, 0 means it cleared it.
    qctx->block_padding = qctx->hs_padding = 7;
    EXPECT_EQ(0, SSL_CTX_set_padding_block(qctx, 64));
    EXPECT_EQ(7u, qctx->block_padding);
    EXPECT_EQ(1, SSL_CTX_set_padding_block(qctx, 1));
    EXPECT_EQ(0u, qctx->block_padding);
    EXPECT_EQ(0u, qctx->hs_padding);

    SSL *q = SSL_new(qctx);
    ASSERT_NE(nullptr, q);
    // The QUIC object has no padding fields of its own to look at, so the checks read the TLS
    // connection inside it.
    SSL_CONNECTION *inner = kvrl::ssl::connection_of(q);
    ASSERT_NE(nullptr, inner);
    inner->record_front.block_padding = inner->record_front.hs_padding = 7;
    EXPECT_EQ(0, SSL_set_padding_block(q, 64));
    EXPECT_EQ(7u, inner->record_front.block_padding);
    // Size 1 is accepted because it stands for no padding, and it clears both fields of the inner
    // connection, just as it did on the context.
    EXPECT_EQ(1, SSL_set_padding_block(q, 1));
    EXPECT_EQ(0u, inner->record_front.block_padding);
    EXPECT_EQ(0u, inner->record_front.hs_padding);
    // Refused, and the inner connection's callback stays null, so nothing is passed on.
    EXPECT_EQ(0, SSL_set_record_padding_fn(q, pad_to_eight));
    EXPECT_EQ(nullptr, inner->record_front.record_padding_cb);
    SSL_release(q);
    SSL_CTX_release(qctx);

    // An object that is neither a TLS nor a QUIC connection gets 0 from both setters.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(0, SSL_set_padding_block(listener.get(), 64));
    EXPECT_EQ(0, SSL_set_record_padding_fn(listener.get(), pad_to_eight));
}

}  // namespace
