// Our QUIC client connections against our QUIC listeners over loopback
// UDP: contexts with a test certificate and ALPN, listeners and clients on
// sockets the kernel picks, bounded loops that tick both sides, and the
// oldest error with its function and text.
#pragma once

#include "test/ssl/quic/quic_udp.h"
#include "test/support/json.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quic_pair {

constexpr unsigned char kAlpn[] = {2, 'h', '3'};

inline int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                     unsigned int inlen, void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

// The oldest queued error: its code, raising function and text.
struct Raised {
    uint32_t code = 0;
    std::string func;
    std::string data;
};
inline Raised take_raised() {
    const char *file = nullptr;
    const char *func = nullptr;
    const char *data = nullptr;
    int line = 0;
    int flags = 0;
    Raised r;
    r.code = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
    r.func = func != nullptr ? func : "";
    r.data = data != nullptr ? data : "";
    ERR_clear_all();
    return r;
}

class QuicPairTest : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        sctx_ = SSL_CTX_create(KVRL_QUIC_method_server());
        cctx_ = SSL_CTX_create(KVRL_QUIC_method_client());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
    }
    void TearDown() override {
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
            SSL_release(*it);
        }
        owned_.clear();
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
        UdpTest::TearDown();
    }

    // The object, released at tear-down (in reverse order of keeping).
    SSL *keep(SSL *s) {
        if (s != nullptr) {
            owned_.push_back(s);
        }
        return s;
    }
    // Gives s a non-blocking datagram BIO on a fresh loopback socket; the
    // socket's port.
    uint16_t attach_socket(SSL *s) {
        uint16_t port = 0;
        const int fd = udp_socket(&port, false);
        BIO *bio = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        EXPECT_NE(nullptr, bio);
        EXPECT_EQ(1, SSL_set_bio_pair(s, bio, bio));
        return port;
    }
    // A listener on its own socket (kept).
    SSL *listener(uint64_t flags = 0, uint16_t *port = nullptr) {
        SSL *l = keep(SSL_new_listener(sctx_, flags));
        EXPECT_NE(nullptr, l);
        if (l == nullptr) {
            return nullptr;
        }
        const uint16_t p = attach_socket(l);
        if (port != nullptr) {
            *port = p;
        }
        EXPECT_EQ(1, SSL_set_blocking(l, 0));
        return l;
    }
    // Points a client connection without a socket yet at a server port.
    void aim(SSL *c, uint16_t server_port, bool own_socket = true) {
        if (own_socket) {
            attach_socket(c);
        }
        BIO_ADDR *to = quic_udp::loopback(server_port);
        EXPECT_EQ(1, SSL_set_initial_peer_address(c, to));
        BIO_ADDR_free(to);
        EXPECT_EQ(1, SSL_set_blocking(c, 0));
    }
    // A non-blocking client connection aimed at server_port (kept).
    SSL *client(uint16_t server_port) {
        SSL *c = keep(SSL_new(cctx_));
        EXPECT_NE(nullptr, c);
        if (c != nullptr) {
            aim(c, server_port);
        }
        return c;
    }
    // Drives the client's handshake and the listeners until the client
    // completes (bounded): whether it did.
    bool handshake(SSL *c, std::initializer_list<SSL *> servers) {
        for (int i = 0; i < 3000; ++i) {
            const int r = SSL_do_handshake(c);
            for (SSL *s : servers) {
                (void)SSL_process_events(s);
            }
            if (r == 1) {
                return true;
            }
            const int e = SSL_classify_result(c, r);
            if (e != 2 && e != 3) {  // want read, want write
                ADD_FAILURE() << "handshake error kind " << e;
                return false;
            }
            KVRL_pause_ms(1);
        }
        return false;
    }
    // Ticks every object until pred holds (bounded).
    template <class Pred>
    bool until(Pred pred, std::initializer_list<SSL *> objects) {
        for (int i = 0; i < 3000; ++i) {
            if (pred()) {
                return true;
            }
            for (SSL *s : objects) {
                (void)SSL_process_events(s);
            }
            KVRL_pause_ms(1);
        }
        return pred();
    }

    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    std::vector<SSL *> owned_;
};

}  // namespace quic_pair
