// The PSK binder against the resumed 0-RTT example trace: the ticket's PSK
// and the trace's ClientHello give the trace's binder and early secret; a
// server accepts that binder and refuses it with one bit changed; the
// external-PSK label gives another binder.
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/kex_support.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>

namespace {

using kex_test::Bytes;
using kex_test::hex;
using kex_test::Trace;

class PskBinder : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        trace_ = Trace::load();
        const auto &steps = trace_.section(4);
        const auto *early = kex_test::find_step(steps, "client", "extract secret \"early\"", "IKM");
        const auto *hello =
            kex_test::find_step(steps, "client", "construct a ClientHello handshake message", "ClientHello");
        const auto *binder = kex_test::find_step(steps, "client", "calculate PSK binder", "finished");
        ASSERT_NE(nullptr, early);
        ASSERT_NE(nullptr, hello);
        ASSERT_NE(nullptr, binder);
        psk_ = early->fields.at("IKM");
        early_secret_ = early->fields.at("secret");
        // The trace gives the ClientHello up to its binders; the message
        // ends with the list of the one binder.
        hello_ = hello->fields.at("ClientHello");
        binder_ = binder->fields.at("finished");
        ASSERT_EQ(32u, binder_.size());
        offset_ = hello_.size();
        hello_.insert(hello_.end(), {0x00, 0x21, 0x20});
        hello_.insert(hello_.end(), binder_.begin(), binder_.end());
        ctx_ = SSL_CTX_create(TLS_client_role_method());
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, ctx_);
        ASSERT_NE(nullptr, sctx_);
        md_ = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        ASSERT_NE(nullptr, md_);
        session_ = SSL_SESSION_create();
        ASSERT_NE(nullptr, session_);
        ASSERT_EQ(1, SSL_SESSION_store_master_key(session_, psk_.data(), psk_.size()));
    }
    void TearDown() override {
        SSL_SESSION_release(session_);
        EVP_MD_free(md_);
        SSL_CTX_release(ctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }
    SSL *connection(bool server) {
        SSL *s = SSL_new(server ? sctx_ : ctx_);
        if (s != nullptr) {
            server ? SSL_set_server_role(s) : SSL_set_client_role(s);
        }
        return s;
    }

    Trace trace_;
    Bytes psk_, early_secret_, hello_, binder_;
    size_t offset_ = 0;
    SSL_CTX *ctx_ = nullptr, *sctx_ = nullptr;
    EVP_MD *md_ = nullptr;
    SSL_SESSION *session_ = nullptr;
};

TEST_F(PskBinder, ClientWritesTheTracesBinderAndEarlySecret) {
    SSL *s = connection(false);
    ASSERT_NE(nullptr, s);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    Bytes out(32);
    EXPECT_EQ(1, tls_psk_do_binder(sc, md_, hello_.data(), offset_, nullptr, out.data(), session_, 1, 0));
    EXPECT_EQ(hex(binder_), hex(out));
    const unsigned char *early = kvrl::ssl::tls13_secret(sc, kvrl::ssl::ts_early);
    EXPECT_EQ(hex(early_secret_), hex(Bytes(early, early + 32)));

    // The same key as an external PSK binds under another label, and a
    // client keeps that PSK's early secret in its session.
    SSL *e = connection(false);
    ASSERT_NE(nullptr, e);
    Bytes ext(32);
    EXPECT_EQ(1,
              tls_psk_do_binder(ssl_test::conn(e), md_, hello_.data(), offset_, nullptr, ext.data(), session_, 1, 1));
    EXPECT_NE(hex(binder_), hex(ext));
    EXPECT_EQ(hex(early_secret_), hex(Bytes(session_->early_secret, session_->early_secret + 32)));
    const unsigned char *untouched = kvrl::ssl::tls13_secret(ssl_test::conn(e), kvrl::ssl::ts_early);
    EXPECT_EQ(Bytes(32, 0), Bytes(untouched, untouched + 32));
    SSL_release(e);
    SSL_release(s);
}

TEST_F(PskBinder, ServerChecksTheBinder) {
    SSL *s = connection(true);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(
        1, tls_psk_do_binder(ssl_test::conn(s), md_, hello_.data(), offset_, binder_.data(), nullptr, session_, 0, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL_release(s);

    // One bit off in the last byte: refused with decrypt_error, result 0.
    for (const size_t at : {size_t(0), size_t(31)}) {
        Bytes bad = binder_;
        bad[at] ^= 0x01;
        SSL *t = connection(true);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(
            0, tls_psk_do_binder(ssl_test::conn(t), md_, hello_.data(), offset_, bad.data(), nullptr, session_, 0, 0));
        EXPECT_EQ(SSL_R_BINDER_DOES_NOT_VERIFY, ERR_CODE_REASON(ERR_peek_oldest_code()));
        EXPECT_NE(0, kvrl_statem_in_error(ssl_test::conn(t)));
        ERR_clear_all();
        SSL_release(t);
    }
}

}  // namespace
