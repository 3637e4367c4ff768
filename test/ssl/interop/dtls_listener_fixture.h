// The fixture of the DTLS listener's whole-handshake tests: a validating
// listener on a loopback UDP socket (the kernel chooses the port) that
// counts the HelloVerifyRequests its connections send, and a serving round
// that accepts what is ready and steps every unfinished handshake.
#ifndef KOVREL_TEST_SSL_INTEROP_DTLS_LISTENER_FIXTURE_H
#define KOVREL_TEST_SSL_INTEROP_DTLS_LISTENER_FIXTURE_H

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include "platform/host/exec.h"
#include "ssl/d1_lib.h"
#include "ssl/d1_listener.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace dtls_listener_test {

inline constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kHandleTimeout = 74;

inline std::string vec(const std::string &name) { return kvrl_test::vector_path("tls12/" + name); }

inline SSL_CONNECTION *conn(SSL *s) { return reinterpret_cast<SSL_CONNECTION *>(s); }

// The HelloVerifyRequests (DTLS 1.2) and HelloRetryRequests (DTLS 1.3)
// the listener's connections sent (message callback; the tests drive every
// connection from their own task).
inline int hvr_sent = 0, hrr_sent = 0;
inline void count_hvr(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *) {
    static constexpr unsigned char kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                     0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                     0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    const auto *m = static_cast<const unsigned char *>(buf);
    if (write_p == 0 || content_type != 22 || len == 0) {
        return;
    }
    if (m[0] == 3) {
        ++hvr_sent;
    }
    // A ServerHello (12-byte header, 2-byte version) with the retry random.
    if (m[0] == 2 && len >= 14 + 32 && std::memcmp(m + 14, kHrrRandom, 32) == 0) {
        ++hrr_sent;
    }
}

// The application's cookie pair: a short fixed cookie.
inline int app_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    std::memcpy(cookie, "app-cookie-0123", 15);
    *len = 15;
    return 1;
}
inline int check_app_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
    return len == 15 && std::memcmp(cookie, "app-cookie-0123", 15) == 0 ? 1 : 0;
}

class DtlsListenerPeers : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_library *sockets = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, sockets);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(sockets)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    }
    void TearDown() override {
        for (SSL *c : accepted_) {
            SSL_release(c);
        }
        SSL_release(l_);
        SSL_CTX_release(sctx_);
        BIO_ADDR_free(addr_);
        ERR_clear_all();
    }

    // A validating listener on 127.0.0.1 at a port the kernel chose, with
    // the server's certificate; its connections count their
    // HelloVerifyRequests in hvr_sent.
    // With app_cookies the context's cookie callbacks make and check the
    // HelloVerifyRequest cookie in place of the listener's own.
    void listen(const std::string &cert, const std::string &key, bool app_cookies = false) {
        sctx_ = SSL_CTX_create(DTLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, cert.c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, key.c_str(), SSL_FILETYPE_PEM));
        hvr_sent = 0;
        hrr_sent = 0;
        SSL_CTX_set_message_callback(sctx_, count_hvr);
        if (app_cookies) {
            SSL_CTX_store_cookie_generate_cb(sctx_, app_cookie);
            SSL_CTX_store_cookie_verify_cb(sctx_, check_app_cookie);
        }
        l_ = SSL_new_listener(sctx_, SSL_LISTENER_FLAG_NO_BLOCKING);
        ASSERT_NE(nullptr, l_);
        const unsigned char lo[4] = {127, 0, 0, 1};
        addr_ = BIO_ADDR_new();
        ASSERT_EQ(1, BIO_ADDR_set_raw(addr_, BIO_AF_INET, lo, 4, 0));
        const int u = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        ASSERT_GE(u, 0);
        ASSERT_EQ(1, BIO_bind(u, addr_, 0));
        BIO_SOCKINFO info{addr_};
        ASSERT_EQ(1, BIO_sock_info(u, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        SSL_set_read_bio(l_, BIO_new_datagram(u, BIO_CLOSE_ON_FREE));
        SSL_set_write_bio(l_, BIO_new_datagram(u, BIO_NOCLOSE));
        ASSERT_NE(nullptr, SSL_get_read_bio(l_));
        ASSERT_NE(nullptr, SSL_get_write_bio(l_));
        ASSERT_EQ(1, SSL_set_blocking(l_, 0));
        ASSERT_EQ(1, SSL_start_listening(l_));
    }
    int port() const { return ntohs_(BIO_ADDR_rawport(addr_)); }
    static int ntohs_(unsigned short raw) {
        unsigned char b[2];
        std::memcpy(b, &raw, 2);
        return (b[0] << 8) | b[1];
    }

    // One round of the server side: takes every connection the listener
    // has ready and runs one step of each unfinished handshake.  The
    // accepted connections read their datagrams through the listener.
    void serve_round() {
        while (SSL *c = SSL_accept_incoming(l_, SSL_ACCEPT_FLAG_NO_BLOCK)) {
            accepted_.push_back(c);
            done_.push_back(false);
        }
        for (size_t i = 0; i < accepted_.size(); ++i) {
            if (!done_[i]) {
                done_[i] = SSL_do_handshake(accepted_[i]) == 1;
                errors_ += tls_peers::take_errors();
            }
        }
    }
    // Reads what an accepted connection has, serving the listener in
    // between, for at most the given number of 10 ms rounds.
    std::string read_from(SSL *c, int rounds) {
        char buf[4096];
        for (int r = 0; r < rounds; ++r) {
            const int n = SSL_read(c, buf, sizeof buf);
            if (n > 0) {
                return std::string(buf, size_t(n));
            }
            errors_ += tls_peers::take_errors();
            usleep(10000);
        }
        return {};
    }

    int32_t errnum_ = 0;
    SSL_CTX *sctx_ = nullptr;
    SSL *l_ = nullptr;
    BIO_ADDR *addr_ = nullptr;
    std::vector<SSL *> accepted_;
    std::vector<bool> done_;
    std::string errors_;
};

}  // namespace dtls_listener_test

#endif
