// Loopback UDP sockets for the QUIC engine, demultiplexer and port tests:
// a fixture with the host's socket library, sockets bound to 127.0.0.1 on
// ports the kernel picks, and bounded non-blocking reads.
#pragma once

#include "test/crypto/bio/bio_test.h"

#include "platform/host/exec.h"
#include "platform/host/socket.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/vossik.h>

#include "internal/bio.h"
#include "internal/sockets.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quic_udp {

using Bytes = std::vector<uint8_t>;

// 127.0.0.host:port.
inline BIO_ADDR *loopback(uint16_t port, uint8_t host = 1) {
    const uint8_t ip[4] = {127, 0, 0, host};
    BIO_ADDR *a = BIO_ADDR_new();
    BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port));
    return a;
}

// A task of the opener on another thread, with the socket library, as the
// fixture's own task has it.
class SocketTask {
  public:
    explicit SocketTask(const kvrl_test::Session &s)
        : s_(s), in_(s), lib_(hostos::open_library("bsdsocket.library", 4)) {
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib_)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        EXPECT_EQ(0u, s.iface()->vossik_init_task(s.iface(), tags));
    }
    ~SocketTask() {
        s_.iface()->vossik_cleanup_task(s_.iface(), nullptr);
        hostos::close_library(lib_);
    }
    SocketTask(const SocketTask &) = delete;
    SocketTask &operator=(const SocketTask &) = delete;

  private:
    const kvrl_test::Session &s_;
    kvrl_test::Session::Install in_;
    kvrl_library *lib_;
    int32_t errnum_ = 0;
};

class UdpTest : public bio_test::BioTest {
  protected:
    void TearDown() override {
        for (int s : sockets_) {
            BIO_closesocket(s);
        }
        sockets_.clear();
        hostos::testing::clear_host_addresses();
        BioTest::TearDown();
    }

    // A non-blocking UDP socket on 127.0.0.host; *port is the kernel's
    // choice.  Closed at tear-down unless handed to a BIO (keep = false).
    int udp_socket(uint16_t *port, bool keep = true, uint8_t host = 1) {
        const int s = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        EXPECT_GE(s, 0);
        BIO_ADDR *a = loopback(0, host);
        EXPECT_EQ(1, BIO_bind(s, a, 0));
        BIO_ADDR_free(a);
        BIO_ADDR *local = BIO_ADDR_new();
        BIO_SOCKINFO info{local};
        EXPECT_EQ(1, BIO_sock_info(s, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        *port = kvrl::bio::from_net16(BIO_ADDR_rawport(local));
        BIO_ADDR_free(local);
        EXPECT_EQ(1, BIO_socket_nbio(s, 1));
        if (keep) {
            sockets_.push_back(s);
        }
        return s;
    }

    static void send_to(int from, uint16_t port, const Bytes &d) {
        BIO_ADDR *a = loopback(port);
        EXPECT_EQ(static_cast<int32_t>(d.size()),
                  bridge_sendto(from, d.data(), static_cast<int32_t>(d.size()), 0, bio_addr_sockaddr(a), 16));
        BIO_ADDR_free(a);
    }

    // Every datagram that arrives at s within wait_ms (bounded polling).
    static std::vector<Bytes> receive_all(int s, int wait_ms = 50) {
        std::vector<Bytes> got;
        for (int waited = 0; waited <= wait_ms; ++waited) {
            uint8_t buf[2048];
            int32_t r;
            while ((r = bridge_recv(s, buf, sizeof buf, 0)) > 0) {
                got.emplace_back(buf, buf + r);
            }
            KVRL_pause_ms(1);
        }
        return got;
    }

    std::vector<int> sockets_;
};

}  // namespace quic_udp
