// The PSK and early-data settings: the identity hint's length limit, the
// callbacks a connection takes from its context, and the early-data
// limits and filter, with their answers to objects that are not TLS
// connections.
#include "ssl/ssl_cert.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <string>

namespace {

using ssl_test::conn;
using ssl_test::FakeObject;

// Tests set values on a fresh context, create a connection from it with SSL_new, and then read the
// connection's own fields and getters to see what was carried over. The callbacks here are
// compared by address and are not run, so their return values don't matter to the checks. A setter
// called on a connection is then shown to leave the context's limit alone. Misuse is checked by
// return value and, where a reason is expected, by the oldest queued error.
unsigned int client_cb(SSL *, const char *, char *, unsigned int, unsigned char *, unsigned int) { return 0; }
unsigned int server_cb(SSL *, const char *, unsigned char *, unsigned int) { return 0; }
int find_cb(SSL *, const unsigned char *, size_t, SSL_SESSION **) { return 1; }
int use_cb(SSL *, const EVP_MD *, const unsigned char **, size_t *, SSL_SESSION **) { return 1; }
int filter_cb(SSL *, void *) { return 1; }

class PskSettings : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        SSL_CTX_release(ctx_);
        // The tests read the oldest queued code, so an error left here would be mistaken for one
        // raised by a later test.
        ERR_clear_all();
    }
    SSL_CTX *ctx_ = nullptr;
};

TEST_F(PskSettings, IdentityHintUpTo256Characters) {
    // The two strings sit on either side of the limit: 256 characters are still accepted, 257 are
    // one too many.
    const std::string ok(256, 'h'), too_long(257, 'h');
    EXPECT_EQ(1, SSL_CTX_use_psk_identity_hint(ctx_, ok.c_str()));
    EXPECT_EQ(ok, ctx_->cert->psk_identity_hint);
    EXPECT_EQ(0, SSL_CTX_use_psk_identity_hint(ctx_, too_long.c_str()));
    EXPECT_EQ(SSL_R_DATA_LENGTH_TOO_LONG, ERR_CODE_REASON(ERR_peek_oldest_code()));
    EXPECT_EQ(ok, ctx_->cert->psk_identity_hint) << "a refused hint leaves the old one";
    ERR_clear_all();
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(1, SSL_use_psk_identity_hint(s, "conn"));
    EXPECT_STREQ("conn", conn(s)->cert->psk_identity_hint);
    // Null is a valid argument that removes the stored hint, so the call still answers 1.
    EXPECT_EQ(1, SSL_use_psk_identity_hint(s, nullptr));
    EXPECT_EQ(nullptr, conn(s)->cert->psk_identity_hint);
    EXPECT_EQ(nullptr, SSL_get_session_psk_hint(s)) << "no session yet";
    EXPECT_EQ(nullptr, SSL_get_session_psk_identity(s));
    SSL_release(s);
}

TEST_F(PskSettings, ConnectionsTakeTheContextsCallbacksAndLimits) {
    SSL_CTX_set_psk_client_callback_fn(ctx_, client_cb);
    SSL_CTX_set_psk_server_callback_fn(ctx_, server_cb);
    SSL_CTX_set_psk_find_session_fn(ctx_, find_cb);
    SSL_CTX_set_psk_use_session_fn(ctx_, use_cb);
    SSL_CTX_set_early_data_filter(ctx_, filter_cb, ctx_);
    // The two limits differ, 1000 and 2000, so a getter or a copy that mixed them up would show.
    EXPECT_EQ(1, SSL_CTX_set_early_data_limit(ctx_, 1000));
    EXPECT_EQ(1, SSL_CTX_set_early_data_receive_limit(ctx_, 2000));
    EXPECT_EQ(1000u, SSL_CTX_get_early_data_limit(ctx_));
    EXPECT_EQ(2000u, SSL_CTX_get_early_data_receive_limit(ctx_));
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = conn(s);
    EXPECT_EQ(sc->psk_client_cb, &client_cb);
    EXPECT_EQ(sc->psk_server_cb, &server_cb);
    EXPECT_EQ(sc->psk_find_session_cb, &find_cb);
    EXPECT_EQ(sc->psk_use_session_cb, &use_cb);
    EXPECT_EQ(sc->allow_early_data_cb, &filter_cb);
    EXPECT_EQ(1000u, SSL_get_early_data_limit(s));
    EXPECT_EQ(2000u, SSL_get_early_data_receive_limit(s));
    // The connection's own values from here on.
    SSL_set_psk_use_session_fn(s, nullptr);
    SSL_set_early_data_filter(s, nullptr, nullptr);
    EXPECT_EQ(1, SSL_set_early_data_limit(s, 7));
    EXPECT_EQ(1, SSL_set_early_data_receive_limit(s, 8));
    EXPECT_EQ(nullptr, sc->psk_use_session_cb);
    EXPECT_EQ(nullptr, sc->allow_early_data_cb);
    EXPECT_EQ(7u, SSL_get_early_data_limit(s));
    EXPECT_EQ(8u, SSL_get_early_data_receive_limit(s));
    // The connection went from 1000 to 7; the context must stay at 1000, because later connections
    // start from it.
    EXPECT_EQ(1000u, SSL_CTX_get_early_data_limit(ctx_));
    SSL_release(s);
}

TEST_F(PskSettings, OtherObjectsAndMisuseAreRefused) {
    FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(0, SSL_set_early_data_limit(listener.get(), 5));
    EXPECT_EQ(0, SSL_set_early_data_receive_limit(listener.get(), 5));
    EXPECT_EQ(0, SSL_CTX_set_early_data_limit(nullptr, 5));
    size_t n = 0;
    char buf[4];
    EXPECT_EQ(0, SSL_write_early_data(listener.get(), "x", 1, &n));
    EXPECT_EQ(SSL_READ_EARLY_DATA_ERROR, SSL_read_early_data(listener.get(), buf, sizeof buf, &n));
    ERR_clear_all();
    // A client may not read early data, a server not write it first.
    SSL *c = SSL_new(ctx_);
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    // The roles have to be set first, since the refusals below depend on the side: the client is
    // refused the read, the server the write.
    SSL_set_client_role(c);
    SSL_set_server_role(s);
    EXPECT_EQ(SSL_READ_EARLY_DATA_ERROR, SSL_read_early_data(c, buf, sizeof buf, &n));
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, ERR_CODE_REASON(ERR_peek_oldest_code()));
    // Both refusals carry the same reason, and the peek returns the oldest entry. Without this
    // clear, the check after the write would pass on the error left by the read.
    ERR_clear_all();
    EXPECT_EQ(0, SSL_write_early_data(s, "x", 1, &n));
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, ERR_CODE_REASON(ERR_peek_oldest_code()));
    ERR_clear_all();
    // A client without a session that allows early data, and without a
    // PSK callback, may not write it.
    EXPECT_EQ(0, SSL_write_early_data(c, "x", 1, &n));
    SSL_release(c);
    SSL_release(s);
}

}  // namespace
