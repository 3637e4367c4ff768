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

#include <kovrel/bio.h>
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
        EXPECT_NE(0, kvrl_statem_has_failed(ssl_test::conn(t)));
        ERR_clear_all();
        SSL_release(t);
    }
}

// After a HelloRetryRequest the binder also covers the first exchange held
// in the transcript buffer: a server hashes exactly its first two messages
// (the replacement of the first ClientHello and the HelloRetryRequest), a
// client the whole buffer, and a DTLS 1.3 binder hashes the messages in their
// TLS form (the eight DTLS-only header bytes of the second message and of the
// ClientHello are // never hashed: two hellos that differ only there bind alike).
TEST_F(PskBinder, AfterAHelloRetryRequestTheFirstExchangeIsBound) {
    Bytes first = {0xfe, 0, 0, 32};
    first.resize(4 + 32, 0x11);
    const Bytes hrr_body(40, 0x22);
    Bytes second = {2, 0, 0, uint8_t(hrr_body.size())};
    second.insert(second.end(), hrr_body.begin(), hrr_body.end());
    Bytes second_dtls = {2, 0, 0, uint8_t(hrr_body.size()), 0, 1, 0, 0, 0, 0, 0, uint8_t(hrr_body.size())};
    second_dtls.insert(second_dtls.end(), hrr_body.begin(), hrr_body.end());
    const Bytes more = {4, 0, 0, 1, 0x33};
    const Bytes second_cut(second.begin(), second.end() - 1);
    const Bytes second_dtls_cut(second_dtls.begin(), second_dtls.begin() + 12);
    // The same messages with other sequence and fragment fields.
    Bytes second_dtls2 = second_dtls;
    std::fill(second_dtls2.begin() + 4, second_dtls2.begin() + 12, 0x77);
    auto dtls_hello = [this](uint8_t fill) {
        Bytes h(hello_.begin(), hello_.begin() + 4);
        h.insert(h.end(), 8, fill);
        h.insert(h.end(), hello_.begin() + 4, hello_.end());
        return h;
    };
    const Bytes hello_dtls = dtls_hello(0), hello_dtls2 = dtls_hello(0x55);
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);

    struct Row {
        const char *what;
        bool server;
        bool dtls;
        std::vector<const Bytes *> buffered;
        const Bytes *hello;
        int result;  // of the binder call
        int reason;  // when it fails
    };
    const Row rows[] = {
        {"client, both messages", false, false, {&first, &second}, &hello_, 1, 0},
        {"server, both messages and more", true, false, {&first, &second, &more}, &hello_, 1, 0},
        {"client, both messages and more", false, false, {&first, &second, &more}, &hello_, 1, 0},
        {"DTLS 1.3 client", false, true, {&first, &second_dtls}, &hello_dtls, 1, 0},
        {"DTLS 1.3 client, other header fields", false, true, {&first, &second_dtls2}, &hello_dtls2, 1, 0},
        {"server, nothing after the first message", true, false, {&first}, &hello_, -1, ERR_R_INTERNAL_ERROR},
        {"server, the second message cut short", true, false, {&first, &second_cut}, &hello_, -1, ERR_R_INTERNAL_ERROR},
        {"DTLS 1.3, the second message cut short",
         false,
         true,
         {&first, &second_dtls_cut},
         &hello_dtls,
         -1,
         ERR_R_INTERNAL_ERROR},
        {"nothing buffered", false, false, {}, &hello_, -1, SSL_R_BAD_HANDSHAKE_LENGTH},
    };
    std::vector<Bytes> binders;
    for (const Row &r : rows) {
        SSL *s = SSL_new(r.dtls ? dctx : (r.server ? sctx_ : ctx_));
        ASSERT_NE(nullptr, s) << r.what;
        r.server ? SSL_set_server_role(s) : SSL_set_client_role(s);
        SSL_CONNECTION *sc = ssl_test::conn(s);
        if (r.dtls) {
            sc->version = 0xfefc;
        }
        sc->hrr_state = HRR_RECEIVED;
        BIO_free(sc->transcript_buffer);
        sc->transcript_buffer = BIO_new(BIO_s_mem());
        ASSERT_NE(nullptr, sc->transcript_buffer);
        for (const Bytes *b : r.buffered) {
            ASSERT_EQ(int(b->size()), BIO_write(sc->transcript_buffer, b->data(), int(b->size())));
        }
        const Bytes &hello = *r.hello;
        Bytes out(32);
        EXPECT_EQ(r.result, tls_psk_do_binder(sc, md_, hello.data(), offset_ + (r.dtls ? 8 : 0), nullptr, out.data(),
                                              session_, 1, 0))
            << r.what;
        if (r.result != 1) {
            EXPECT_EQ(r.reason, ERR_CODE_REASON(ERR_peek_oldest_code())) << r.what;
            ERR_clear_all();
        }
        binders.push_back(out);
        SSL_release(s);
    }
    EXPECT_NE(hex(binder_), hex(binders[0]));     // the first exchange is bound
    EXPECT_EQ(hex(binders[0]), hex(binders[1]));  // the server stops after two messages
    EXPECT_NE(hex(binders[0]), hex(binders[2]));  // the client takes everything
    EXPECT_EQ(hex(binders[3]), hex(binders[4]));  // DTLS-only header bytes are not hashed
    SSL_CTX_release(dctx);
}

}  // namespace
