// The BIOs of a connection: attaching BIOs and descriptors, the buffering
// BIO of handshakes, descriptor queries, over memory BIOs and a connected
// pair of loopback sockets.
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include "platform/host/exec.h"
#include "platform/host/socket.h"

#include <kovrel/bio.h>
#include <kovrel/vossik.h>

#include "internal/bio.h"
#include "internal/endian.h"
#include "internal/sockets.h"

#include <string>

namespace {

using ssl_test::conn;
using ssl_test::Reason;
using ssl_test::take_reason;

int refs(BIO *b) { return b->references; }

class SslBio : public ::testing::Test {
  protected:
    void SetUp() override {
        kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, lib);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }

    // Two connected loopback sockets: {client, accepted}.
    std::pair<int, int> socket_pair() {
        const int listener = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
        EXPECT_GE(listener, 0);
        static const uint8_t kLoopback[4] = {127, 0, 0, 1};
        BIO_ADDR *a = BIO_ADDR_new();
        BIO_ADDR_set_raw(a, BIO_AF_INET, kLoopback, 4, 0);
        EXPECT_EQ(1, BIO_listen(listener, a, BIO_SOCKOPT_REUSEADDR));
        BIO_SOCKINFO info{a};
        EXPECT_EQ(1, BIO_sock_info(listener, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        const int client = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
        EXPECT_EQ(1, BIO_connect(client, a, 0));
        const int accepted = BIO_accept_ex(listener, nullptr, 0);
        EXPECT_GE(accepted, 0);
        BIO_ADDR_free(a);
        BIO_closesocket(listener);
        return {client, accepted};
    }

    kvrl_test::Opener opener_;
    int32_t errnum_ = 0;
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

// A connection attached to one socket of a pair writes to and reads from
// the other through its BIOs.  Each BIO is held once by the connection for each
// side it serves and once by that side's record-layer instance.
TEST_F(SslBio, SetFdOverASocketPair) {
    const auto [client, peer] = socket_pair();
    ASSERT_EQ(SSL_set_fd(s_, client), 1);
    BIO *r = SSL_get_read_bio(s_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SSL_get_write_bio(s_), r);
    EXPECT_EQ(refs(r), 4);
    EXPECT_EQ(SSL_get_descriptor(s_), client);
    EXPECT_EQ(SSL_get_read_descriptor(s_), client);
    EXPECT_EQ(SSL_get_write_descriptor(s_), client);

    ASSERT_EQ(BIO_write(SSL_get_write_bio(s_), "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(bridge_recv(peer, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(bridge_send(peer, "pong", 4, 0), 4);
    EXPECT_EQ(BIO_read(SSL_get_read_bio(s_), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    // The same descriptor again for reading keeps the one BIO.
    ASSERT_EQ(SSL_set_rfd(s_, client), 1);
    EXPECT_EQ(SSL_get_read_bio(s_), SSL_get_write_bio(s_));
    EXPECT_EQ(refs(SSL_get_read_bio(s_)), 4);

    // Another descriptor for reading gives a second BIO and leaves the write
    // side alone.
    ASSERT_EQ(SSL_set_rfd(s_, peer), 1);
    EXPECT_NE(SSL_get_read_bio(s_), SSL_get_write_bio(s_));
    EXPECT_EQ(SSL_get_read_descriptor(s_), peer);
    EXPECT_EQ(SSL_get_write_descriptor(s_), client);
    EXPECT_EQ(refs(SSL_get_write_bio(s_)), 2);
    ASSERT_EQ(SSL_set_wfd(s_, peer), 1);
    EXPECT_EQ(SSL_get_read_bio(s_), SSL_get_write_bio(s_));

    // The BIOs do not close the descriptors.
    SSL_set_bio_pair(s_, nullptr, nullptr);
    BIO_closesocket(client);
    BIO_closesocket(peer);
}

TEST_F(SslBio, BioPairTakesOverOneReferencePerUse) {
    BIO *b = BIO_new(BIO_s_mem());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SSL_set_bio_pair(s_, b, b), 1);
    EXPECT_EQ(refs(b), 4);
    // The same pair again changes nothing.
    EXPECT_EQ(SSL_set_bio_pair(s_, b, b), 1);
    EXPECT_EQ(refs(b), 4);
    // Memory BIOs have no descriptor.
    EXPECT_EQ(SSL_get_descriptor(s_), -1);
    EXPECT_EQ(SSL_get_write_descriptor(s_), -1);

    // A new write BIO with the read side unchanged replaces only that side.
    BIO *w = BIO_new(BIO_s_mem());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(SSL_set_bio_pair(s_, b, w), 1);
    EXPECT_EQ(SSL_get_read_bio(s_), b);
    EXPECT_EQ(SSL_get_write_bio(s_), w);
    EXPECT_EQ(refs(b), 2);

    // A new read BIO with the write side unchanged replaces only that side.
    BIO *r = BIO_new(BIO_s_mem());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SSL_set_bio_pair(s_, r, w), 1);
    EXPECT_EQ(SSL_get_read_bio(s_), r);
    EXPECT_EQ(SSL_get_write_bio(s_), w);
}

// During a handshake the buffering BIO sits in front of the write BIO;
// callers still see the BIO behind it, also after replacing it.
TEST_F(SslBio, TheBufferingBioStaysInFrontOfTheWriteBio) {
    BIO *w = BIO_new(BIO_s_mem());
    ASSERT_NE(w, nullptr);
    SSL_set_write_bio(s_, w);
    SSL_CONNECTION *sc = conn(s_);
    ASSERT_EQ(ssl_init_wbio_buffer(sc), 1);
    ASSERT_EQ(ssl_init_wbio_buffer(sc), 1);
    ASSERT_NE(sc->buffering_bio, nullptr);
    EXPECT_EQ(sc->wbio, sc->buffering_bio);
    EXPECT_EQ(SSL_get_write_bio(s_), w);

    BIO *w2 = BIO_new(BIO_s_mem());
    ASSERT_NE(w2, nullptr);
    SSL_set_write_bio(s_, w2);
    EXPECT_EQ(SSL_get_write_bio(s_), w2);
    EXPECT_EQ(sc->wbio, sc->buffering_bio);
    EXPECT_EQ(BIO_next(sc->wbio), w2);

    // What goes through the buffer reaches the new BIO on a flush.
    ASSERT_EQ(BIO_write(sc->wbio, "flight", 6), 6);
    ASSERT_EQ(BIO_ctrl(sc->wbio, BIO_C_FLUSH, 0, nullptr), 1);
    char *data = nullptr;
    EXPECT_EQ(BIO_ctrl(w2, BIO_C_INFO, 0, &data), 6);

    ASSERT_EQ(ssl_remove_wbio_buffer(sc), 1);
    EXPECT_EQ(sc->buffering_bio, nullptr);
    EXPECT_EQ(sc->wbio, w2);
    EXPECT_EQ(ssl_remove_wbio_buffer(sc), 1);
}

// A QUIC connection speaks datagrams: each side's descriptor is wrapped in
// a datagram BIO, and the same descriptor for the other side shares it.
TEST_F(SslBio, QuicConnectionsWrapDescriptorsInDatagramBios) {
    SSL_CTX *qctx = SSL_CTX_create(KVRL_QUIC_method_client());
    ASSERT_NE(qctx, nullptr);
    SSL *q = SSL_new(qctx);
    ASSERT_NE(q, nullptr);
    const int fd = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SSL_set_rfd(q, fd), 1);
    BIO *r = SSL_get_read_bio(q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(BIO_method_type(r), BIO_TYPE_DATAGRAM);
    EXPECT_EQ(SSL_set_wfd(q, fd), 1);
    EXPECT_EQ(SSL_get_write_bio(q), r);
    EXPECT_EQ(SSL_get_write_descriptor(q), fd);
    SSL_release(q);
    SSL_CTX_release(qctx);
    BIO_closesocket(fd);
}

TEST_F(SslBio, QuicStreamsTakeNoDescriptors) {
    ssl_test::FakeObject stream(SSL_KIND_QUIC_STREAM);
    using Setter = int (*)(SSL *, int);
    const Setter setters[] = {SSL_set_fd, SSL_set_rfd, SSL_set_wfd};
    for (Setter set : setters) {
        ERR_clear_all();
        EXPECT_EQ(set(stream.get(), 3), 0);
        EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_CONN_USE_ONLY}));
    }
    int x = 0;
    EXPECT_EQ(SSL_return_object(&x), &x);
    EXPECT_EQ(SSL_get_blocking(s_), -1);
    EXPECT_EQ(SSL_set_blocking(s_, 1), 0);
}

}  // namespace
