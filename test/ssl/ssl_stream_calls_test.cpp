// The QUIC stream calls on objects that are not QUIC objects, and the
// certificate compression calls, which no algorithm backs.
#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include "ssl/ssl_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <cstdint>
#include <vector>

namespace {

class StreamCalls : public kvrl_test::OpenerTest {};

TEST_F(StreamCalls, NonQuicObjectsGetTheFixedAnswers) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    SSL *tls = SSL_new(ctx);
    ASSERT_NE(nullptr, tls);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    std::vector<SSL *> objects = {tls, listener.get(), nullptr};
    for (SSL *s : objects) {
        SCOPED_TRACE(s == nullptr ? "null" : s == tls ? "TLS connection" : "DTLS listener");
        ERR_clear_all();
        EXPECT_EQ(nullptr, SSL_open_stream(s, 0));
        EXPECT_EQ(nullptr, SSL_take_incoming_stream(s, 0));
        EXPECT_EQ(0u, SSL_incoming_stream_count(s));
        EXPECT_EQ(0, SSL_set_default_stream(s, 1));
        EXPECT_EQ(0, SSL_set_incoming_stream_rule(s, 1, 7));
        EXPECT_EQ(0, SSL_conclude_stream(s, 0));
        SSL_STREAM_RESET_ARGS reset{5};
        EXPECT_EQ(0, SSL_reset_stream(s, &reset));
        EXPECT_EQ(0, SSL_reset_stream(s, nullptr));
        EXPECT_EQ(SSL_STREAM_KIND_BIDI, SSL_get_stream_kind(s));
        EXPECT_EQ(UINT64_MAX, SSL_get_stream_number(s));
        EXPECT_EQ(-1, SSL_stream_is_local(s));
        EXPECT_EQ(0, SSL_get_stream_read_status(s));
        EXPECT_EQ(0, SSL_get_stream_write_status(s));
        uint64_t code = 99;
        EXPECT_EQ(-1, SSL_get_stream_read_error(s, &code));
        EXPECT_EQ(-1, SSL_get_stream_write_error(s, &code));
        EXPECT_EQ(99u, code);
        SSL_CLOSE_DETAILS details{};
        EXPECT_EQ(-1, SSL_get_close_details(s, &details));
        // None of them raises an error.
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
    SSL_release(tls);
    SSL_CTX_release(ctx);
}

TEST_F(StreamCalls, CertificateCompressionIsNeverAvailable) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
    ASSERT_NE(nullptr, ctx);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    const int algs[] = {TLSEXT_comp_cert_zlib, TLSEXT_comp_cert_brotli, TLSEXT_comp_cert_zstd};
    unsigned char blob[4] = {1, 2, 3, 4};
    unsigned char *data = nullptr;
    size_t orig = 0;
    EXPECT_EQ(0, SSL_CTX_store_cert_comp_preference(ctx, algs, 3));
    EXPECT_EQ(0, SSL_store_cert_comp_preference(s, algs, 3));
    EXPECT_EQ(0, SSL_CTX_precompress_certs(ctx, TLSEXT_comp_cert_zlib));
    EXPECT_EQ(0, SSL_precompress_certs(s, TLSEXT_comp_cert_zlib));
    EXPECT_EQ(0u, SSL_CTX_read_compressed_cert(ctx, TLSEXT_comp_cert_zlib, &data, &orig));
    EXPECT_EQ(0u, SSL_read_compressed_cert(s, TLSEXT_comp_cert_zlib, &data, &orig));
    EXPECT_EQ(0, SSL_CTX_store_compressed_cert(ctx, TLSEXT_comp_cert_zlib, blob, sizeof blob, 100));
    EXPECT_EQ(0, SSL_store_compressed_cert(s, TLSEXT_comp_cert_zlib, blob, sizeof blob, 100));
    for (int alg : {0, 1, 2, 3, 4}) {
        EXPECT_EQ(0, kvrl::ssl::ssl_cert_comp_alg_available(alg));
    }
    // A connection negotiates no compression.
    EXPECT_EQ(0, ssl_test::conn(s)->cert_comp_alg);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

TEST_F(StreamCalls, CompressionExpansionBounds) {
    struct Case {
        int alg;
        size_t n;
        size_t bound;
    };
    const Case cases[] = {
        {1, 0, 11},
        {1, 16384, 16384 + 5 + 11},
        {2, 65536, 65536 + 3 + 5},
        {3, 131072, 131072 + 3 + 22},
        {3, 100, 122},
        {0, 100, 0},
        {4, 100, 0},
        {1, SIZE_MAX - 5, 0},  // the sum wraps around
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.bound, kvrl::ssl::ssl_cert_comp_expansion_bound(c.alg, c.n)) << c.alg << " " << c.n;
    }
}

}  // namespace
