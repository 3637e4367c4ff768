// The descriptor poll set and the socket-pair notifier over real loopback
// sockets, with bounded waits.
#include "ssl/rio/rio_notifier.h"
#include "ssl/rio/rio_poll_set.h"

#include "test/crypto/bio/bio_test.h"

#include "platform/host/exec.h"
#include "platform/host/socket.h"

#include <kovrel/vossik.h>

#include <kovrel/err.h>

#include "internal/platform.h"
#include "internal/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr KVRL_TIME_VALUE kMs = 1000000;
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

kvrl_sockaddr_in ipv4(const uint8_t (&ip)[4], uint16_t port_net) {
    kvrl_sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_len = sizeof(a);
    a.sin_family = kvrl::sock::kAfInet;
    a.sin_port = port_net;
    std::memcpy(&a.sin_addr.s_addr, ip, 4);
    return a;
}

kvrl_sockaddr_in local_of(int s) {
    kvrl_sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    kvrl_socklen len = sizeof(a);
    EXPECT_EQ(0, bridge_getsockname(s, reinterpret_cast<kvrl_sockaddr *>(&a), &len));
    return a;
}

bool loopback(const kvrl_sockaddr_in &a) {
    const uint8_t want[4] = {127, 0, 0, 1};
    return a.sin_family == kvrl::sock::kAfInet && std::memcmp(&a.sin_addr.s_addr, want, 4) == 0;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

using RioPollSet = kvrl_test::OpenerTest;

TEST_F(RioPollSet, AddKeepsDescriptorsOfTheFixedSetSize) {
    struct Case {
        int fd;
        int read, write;
        int result;
        bool in_read, in_write;
    };
    const Case cases[] = {
        {-1, 1, 1, 0, false, false}, {256, 1, 0, 0, false, false}, {255, 1, 0, 1, true, false},
        {0, 0, 1, 1, false, true},   {17, 1, 1, 1, true, true},    {31, 0, 0, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fd);
        RIO_FD_POLL_SET set;
        ASSERT_EQ(1, kvrl_rio_fd_poll_init(&set));
        EXPECT_EQ(-1, set.hwm_fd);
        EXPECT_EQ(c.result, kvrl_rio_fd_poll_add(&set, c.fd, c.read, c.write));
        if (c.result == 0) {
            EXPECT_EQ(-1, set.hwm_fd);
            continue;
        }
        EXPECT_EQ(c.fd, set.hwm_fd);
        EXPECT_EQ(c.in_read, kvrl_fd_isset(c.fd, &set.rfd));
        EXPECT_EQ(c.in_write, kvrl_fd_isset(c.fd, &set.wfd));
        // Every descriptor, read or write, is watched for exceptions.
        EXPECT_TRUE(kvrl_fd_isset(c.fd, &set.efd));
        kvrl_rio_fd_poll_release(&set);
    }
}

TEST_F(RioPollSet, HighestDescriptorOnlyRises) {
    RIO_FD_POLL_SET set;
    kvrl_rio_fd_poll_init(&set);
    ASSERT_EQ(1, kvrl_rio_fd_poll_add(&set, 40, 1, 0));
    ASSERT_EQ(1, kvrl_rio_fd_poll_add(&set, 3, 1, 0));
    EXPECT_EQ(40, set.hwm_fd);
}

TEST_F(RioPollSet, EmptySetSleepsUntilAFiniteDeadlineAndRefusesAnInfiniteOne) {
    RIO_FD_POLL_SET set;
    kvrl_rio_fd_poll_init(&set);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, kvrl_rio_fd_poll_wait(&set, kInfinite));
    EXPECT_LT(elapsed_ms(start), 1000);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, kvrl_rio_fd_poll_wait(&set, kvrl_time_now() + 40 * kMs));
    EXPECT_GE(elapsed_ms(start), 35);
    // A deadline already past returns at once.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, kvrl_rio_fd_poll_wait(&set, 1));
    EXPECT_LT(elapsed_ms(start), 1000);
}

class RioNotifier : public bio_test::BioTest {
  protected:
    void SetUp() override {
        BioTest::SetUp();
        ASSERT_EQ(1, kvrl_rio_notifier_init(&n_));
    }
    void TearDown() override {
        kvrl_rio_notifier_release(&n_);
        BioTest::TearDown();
    }

    // Waits on the read end until the deadline; whether it became readable.
    bool readable_within(KVRL_TIME_VALUE wait) {
        RIO_FD_POLL_SET set;
        kvrl_rio_fd_poll_init(&set);
        EXPECT_EQ(1, kvrl_rio_fd_poll_add(&set, n_.rfd, 1, 0));
        EXPECT_EQ(1, kvrl_rio_fd_poll_wait(&set, wait == kInfinite ? kInfinite : kvrl_time_now() + wait));
        return kvrl_fd_isset(n_.rfd, &set.rfd);
    }

    RIO_SOCKET_NOTIFIER n_{-1, -1};
};

TEST_F(RioNotifier, PairIsConnectedOverLoopback) {
    ASSERT_GE(n_.rfd, 0);
    ASSERT_GE(n_.wfd, 0);
    const kvrl_sockaddr_in r = local_of(n_.rfd);
    const kvrl_sockaddr_in w = local_of(n_.wfd);
    EXPECT_TRUE(loopback(r));
    EXPECT_TRUE(loopback(w));
    kvrl_sockaddr_in peer;
    kvrl_socklen len = sizeof(peer);
    ASSERT_EQ(0, bridge_getpeername(n_.rfd, reinterpret_cast<kvrl_sockaddr *>(&peer), &len));
    EXPECT_TRUE(kvrl::rio::notifier_peer_matches(peer, w));
}

TEST_F(RioNotifier, ListensOnLoopbackOnly) {
    // The any-address would let other hosts connect to the listener.
    const kvrl_sockaddr_in a = kvrl::rio::notifier_listen_address();
    EXPECT_TRUE(loopback(a));
    EXPECT_EQ(0, a.sin_port);
}

TEST_F(RioNotifier, WakeMakesTheReadEndReadableAndClearDrainsIt) {
    EXPECT_FALSE(readable_within(20 * kMs));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(1, kvrl_rio_notifier_wake(&n_));
    }
    EXPECT_TRUE(readable_within(2000 * kMs));
    // Let every byte arrive: clearing drains only what is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Forty bytes: two full 16-byte reads and one short one empty the socket.
    EXPECT_EQ(1, kvrl_rio_notifier_clear(&n_));
    uint8_t b;
    EXPECT_EQ(-1, bridge_recv(n_.rfd, &b, 1, 0));
    EXPECT_EQ(kvrl::errnum::kEWOULDBLOCK, get_task_errno());
    EXPECT_FALSE(readable_within(20 * kMs));
    // Clearing an empty notifier is not a failure.
    EXPECT_EQ(1, kvrl_rio_notifier_clear(&n_));
}

TEST_F(RioNotifier, WakeFromAnotherThreadEndsABlockedWait) {
    std::thread waker([this] {
        // A task of its own with the socket library, as a second
        // application thread would have.
        kvrl_test::Opener::Install in(opener_);
        int32_t err = 0;
        kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
                                      {KVRL_TAG_END, 0}};
        EXPECT_EQ(0u, opener_.iface()->vossik_init_task(opener_.iface(), tags));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kvrl_rio_notifier_wake(&n_);
    });
    const auto start = std::chrono::steady_clock::now();
    // Bounded: a lost wake fails the test after ten seconds instead of
    // hanging it.
    EXPECT_TRUE(readable_within(10000 * kMs));
    EXPECT_LT(elapsed_ms(start), 5000);
    waker.join();
    EXPECT_EQ(1, kvrl_rio_notifier_clear(&n_));
}

TEST_F(RioNotifier, ReleaseClosesBothEndsOnce) {
    kvrl_rio_notifier_release(&n_);
    EXPECT_EQ(-1, n_.rfd);
    EXPECT_EQ(-1, n_.wfd);
    kvrl_rio_notifier_release(&n_);  // a second release does nothing
}

// A task without a socket library cannot make the pair: the failure is
// reported under the set-up's name and nothing is left half made.
using RioNotifierNoSockets = kvrl_test::OpenerTest;

TEST_F(RioNotifierNoSockets, SetUpFailsWithTheCallThatFailed) {
    ERR_clear_all();
    RIO_SOCKET_NOTIFIER n{-1, -1};
    EXPECT_EQ(0, kvrl_rio_notifier_init(&n));
    EXPECT_EQ(-1, n.rfd);
    EXPECT_EQ(-1, n.wfd);
    const char *func = nullptr;
    const char *data = nullptr;
    int flags = 0;
    const uint32_t last = ERR_peek_newest_full(nullptr, nullptr, &func, &data, &flags);
    const std::string last_func = func != nullptr ? func : "";
    const std::string last_data = data != nullptr && (flags & ERR_DATA_TEXT) != 0 ? data : "";
    EXPECT_EQ(ERR_LIB_SYS, ERR_CODE_LIB(last));
    EXPECT_EQ("kvrl_rio_notifier_init", last_func);
    EXPECT_EQ("calling create_socket()", last_data);
    kvrl_rio_notifier_release(&n);
    ERR_clear_all();
}

// A socket library that refuses every bind with "address in use", as one
// whose ports are all taken would: the set-up reports the bind with that
// error number and closes the listening socket it had made.
int32_t g_task_errno = 0;
int32_t refusing_bind(kvrl_socket_iface *, int32_t, const kvrl_sockaddr *, kvrl_socklen) {
    g_task_errno = kvrl::errnum::kEADDRINUSE;
    return -1;
}

using RioNotifierRefusedBind = bio_test::BioTest;

TEST_F(RioNotifierRefusedBind, SetUpReportsTheBindWithItsErrorNumber) {
    // Static: the task keeps using it until the fixture's tear-down.
    static kvrl_socket_iface refusing;
    refusing = *hostos::socket_interface();
    refusing.bind = refusing_bind;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_IFACE, KVRL_TAG_DATA(&refusing)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&g_task_errno)},
                                  {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    const size_t open_before = hostos::testing::open_socket_count();
    ERR_clear_all();
    RIO_SOCKET_NOTIFIER n{-1, -1};
    EXPECT_EQ(0, kvrl_rio_notifier_init(&n));
    EXPECT_EQ(-1, n.rfd);
    EXPECT_EQ(-1, n.wfd);
    EXPECT_EQ(open_before, hostos::testing::open_socket_count());
    const char *func = nullptr;
    const char *data = nullptr;
    int flags = 0;
    const uint32_t last = ERR_peek_newest_full(nullptr, nullptr, &func, &data, &flags);
    EXPECT_EQ(ERR_LIB_SYS, ERR_CODE_LIB(last));
    EXPECT_EQ(static_cast<uint32_t>(kvrl::errnum::kEADDRINUSE), ERR_CODE_REASON(last));
    EXPECT_STREQ("kvrl_rio_notifier_init", func);
    EXPECT_STREQ("calling bind()", data != nullptr && (flags & ERR_DATA_TEXT) != 0 ? data : "");
    ERR_clear_all();
}

TEST(RioNotifierPeer, AcceptedConnectionMustComeFromTheWriteEnd) {
    const uint8_t lo[4] = {127, 0, 0, 1};
    const uint8_t other[4] = {192, 0, 2, 7};
    const kvrl_sockaddr_in own = ipv4(lo, 0x3039);
    struct Case {
        const char *name;
        kvrl_sockaddr_in accepted;
        bool matches;
    };
    kvrl_sockaddr_in wrong_family = own;
    wrong_family.sin_family = 28;
    const Case cases[] = {
        {"the write end itself", own, true},
        // Same port from another host: a port-only check would take it.
        {"another host, same port", ipv4(other, 0x3039), false},
        {"same host, other port", ipv4(lo, 0x303A), false},
        {"another family", wrong_family, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.matches, kvrl::rio::notifier_peer_matches(c.accepted, own));
    }
}

}  // namespace
