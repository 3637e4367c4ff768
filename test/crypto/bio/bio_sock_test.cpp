// Sockets, the socket BIO, the connect and accept BIOs and the datagram
// BIO over real loopback sockets (ports chosen by the kernel).
#include "test/crypto/bio/bio_test.h"

#include "platform/host/socket.h"

#include <kovrel/vossik.h>

#include "internal/bio.h"
#include "internal/platform.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using bio_test::bio_error;
using bio_test::system_error;
using bio_test::take_errors;

constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

// Builds an IPv4 address the caller must free. The port is given in host order and converted here,
// because the raw port of a BIO_ADDR is in network order; port_of undoes this.
BIO_ADDR *loopback(uint16_t port, const uint8_t ip[4] = kLoopback) {
    BIO_ADDR *a = BIO_ADDR_new();
    BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port));
    return a;
}

uint16_t port_of(const BIO_ADDR *a) { return kvrl::bio::from_net16(BIO_ADDR_rawport(a)); }

// Supplies the socket helpers for the tests below. Sockets and addresses the helpers return belong
// to the caller, and the ports come from the kernel, so no test depends on a fixed number being
// free.
class Sock : public bio_test::BioTest {
  protected:
    void TearDown() override {
        // Done here rather than in the test that installs the addresses, because a failed ASSERT
        // leaves that test early and its host table would otherwise stay.
        hostos::testing::clear_host_addresses();
        BioTest::TearDown();
    }

    // A socket bound to the loopback address; *port is the kernel's choice.
    int bound(int type, uint16_t *port, bool listening) {
        // The checks in this helper are EXPECTs because a fatal assertion can only be used in a
        // function returning void; a failure is reported and the helper goes on.
        int s = BIO_socket(BIO_AF_INET, type, 0);
        EXPECT_GE(s, 0);
        // Port 0 asks the kernel for a free one. The number is known only after the bind, so it is
        // read back from the socket below.
        BIO_ADDR *a = loopback(0);
        EXPECT_EQ(1, listening ? BIO_listen(s, a, BIO_SOCKOPT_REUSEADDR) : BIO_bind(s, a, 0));
        BIO_ADDR_free(a);
        BIO_ADDR *local = BIO_ADDR_new();
        BIO_SOCKINFO info{local};
        EXPECT_EQ(1, BIO_sock_info(s, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
        *port = port_of(local);
        BIO_ADDR_free(local);
        return s;
    }

    // A port where nobody listens.
    uint16_t closed_port() {
        uint16_t port;
        // The kernel has just handed this port out as free, and closing the listener leaves it
        // unused, so a connection to it is refused. Nothing reserves it afterwards, so it should
        // be used at once.
        int s = bound(BIO_SOCK_STREAM, &port, true);
        BIO_closesocket(s);
        return port;
    }

    int connected_client(uint16_t port) {
        int c = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
        BIO_ADDR *a = loopback(port);
        // A blocking connect finishes as soon as the connection is in the listener's queue,
        // without waiting for an accept. That lets a test connect first and accept later on the
        // same thread.
        EXPECT_EQ(1, BIO_connect(c, a, 0));
        BIO_ADDR_free(a);
        return c;
    }

    std::string receive(int s, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        // A stream may deliver the bytes in pieces, so the loop goes on until n have arrived. End
        // of input or an error ends it early and the result is cut to what came. On a blocking
        // socket, a peer that sends too little and stays open keeps this waiting.
        while (got < n) {
            int r = bridge_recv(s, out.data() + got, static_cast<int>(n - got), 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    std::string target(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

    // Runs a connector's machine until it stops asking for a retry.
    long run_machine(BIO *b) {
        long r = BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr);
        // A result of 0 has two meanings, and the retry flag tells them apart: set, the connection
        // is pending; clear, it has failed. The limit of 1000 calls keeps a connection that never
        // completes from hanging the test.
        for (int calls = 0; r == 0 && BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) && calls < 1000; ++calls) {
            EXPECT_EQ(BIO_RETRY_REASON_CONNECT, BIO_get_retry_reason(b));
            BIO_wait(b, kvrl::bio::now_seconds() + 5, 10);
            r = BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr);
        }
        return r;
    }
};

TEST_F(Sock, CallsOnInvalidSockets) {
    BIO_ADDR *a = loopback(1);
    EXPECT_EQ(0, BIO_connect(-1, a, 0));
    EXPECT_EQ(0, BIO_bind(-1, a, 0));
    EXPECT_EQ(0, BIO_listen(-1, a, 0));
    // One error from each of the three calls, and no system error beside it: the socket number is
    // rejected before the system is asked.
    EXPECT_EQ((std::vector<uint32_t>(3, bio_error(BIO_R_INVALID_SOCKET))), take_errors());
    EXPECT_EQ(0, BIO_closesocket(-1));
    EXPECT_EQ(0, BIO_closesocket(250));  // not open
    EXPECT_EQ(-1, BIO_socket(28, BIO_SOCK_STREAM, 0));
    // The system's reason comes first and the library's on top. As these two are the whole queue,
    // the failed closes above have raised nothing.
    EXPECT_EQ(
        (std::vector<uint32_t>{system_error(kvrl::errnum::kEAFNOSUPPORT), bio_error(BIO_R_UNABLE_TO_CREATE_SOCKET)}),
        take_errors());
    int s = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
    BIO_SOCKINFO info{a};
    EXPECT_EQ(0, BIO_sock_info(s, 1, &info));
    EXPECT_EQ(bio_error(BIO_R_UNKNOWN_INFO_TYPE), ERR_peek_newest_code());
    // The failure is negative, and the error's data names the call that failed.
    EXPECT_LT(BIO_socket_ioctl(s, 0x12345678, &info), 0);
    EXPECT_EQ("calling ioctlsocket()", bio_test::newest_data());
    EXPECT_EQ(1, BIO_set_tcp_ndelay(s, 1));
    BIO_closesocket(s);
    // Emptied so that the check for an empty queue below speaks for the UDP socket alone.
    ERR_clear_all();
    int u = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    EXPECT_EQ(0, BIO_set_tcp_ndelay(u, 1));  // no such option on UDP
    EXPECT_EQ(0u, ERR_peek_newest_code());   // and nothing raised
    BIO_closesocket(u);
    BIO_ADDR_free(a);
}

// The stream and datagram answers differ for 57 only: a stream may try again, a datagram socket
// may not.
TEST_F(Sock, RetryableErrorNumbers) {
    const struct {
        int errnum, stream, datagram;
    } cases[] = {{4, 1, 1}, {35, 1, 1}, {36, 1, 1}, {37, 1, 1}, {57, 1, 0}, {61, 0, 0}, {32, 0, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.stream, BIO_sock_retryable_error(c.errnum)) << c.errnum;
        EXPECT_EQ(c.datagram, BIO_dgram_retryable_error(c.errnum)) << c.errnum;
    }
    // The error number stays at 35, which counts as retryable, for all four calls below. Only the
    // results 0 and -1 make it matter; 5 is a success and -2 is not taken for a socket failure, so
    // both answer 0.
    set_errnum(35);
    EXPECT_EQ(1, BIO_sock_result_retryable(0));
    EXPECT_EQ(1, BIO_sock_result_retryable(-1));
    EXPECT_EQ(0, BIO_sock_result_retryable(5));
    EXPECT_EQ(0, BIO_sock_result_retryable(-2));
}

// The wait's deadline is the runtime's seconds as an unsigned int (one
// register on the target), as callers of the exported call pass it.
static_assert(std::is_same_v<decltype(&BIO_socket_wait_until), int (*)(int, int, unsigned int)>);

TEST_F(Sock, ListenConnectAcceptAndWait) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    EXPECT_NE(0, port);
    // Descriptors are checked before the deadline: with a deadline of 0 these two answer -1, while
    // the valid listener below gets 1.
    EXPECT_EQ(-1, BIO_socket_wait_until(256, 1, 0));
    EXPECT_EQ(-1, BIO_socket_wait_until(-1, 1, 0));
    EXPECT_EQ(1, BIO_socket_wait_until(l, 1, 0));  // no deadline: no wait
    // A deadline already in the past is a timeout, 0, unlike a deadline of 0, which means that
    // there is none.
    EXPECT_EQ(0, BIO_socket_wait_until(l, 1, static_cast<unsigned int>(kvrl::bio::now_seconds() - 5)));
    EXPECT_EQ(0, BIO_socket_poll_now(l, 1));  // nobody is connecting yet
    EXPECT_EQ(-1, BIO_socket_poll_now(300, 1));

    int c = connected_client(port);
    // A connection waiting to be accepted makes the listener readable, which is what the second
    // argument of 1 waits for.
    EXPECT_EQ(1, BIO_socket_wait_until(l, 1, static_cast<unsigned int>(kvrl::bio::now_seconds() + 5)));
    BIO_ADDR *peer = BIO_ADDR_new();
    int s = BIO_accept_ex(l, peer, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(BIO_AF_INET, BIO_ADDR_family(peer));
    BIO_ADDR *mine = BIO_ADDR_new();
    BIO_SOCKINFO info{mine};
    BIO_sock_info(c, BIO_SOCKINFO_LOCAL_ADDRESS, &info);
    // The address reported by the accept is the client's own end, so its port must match what the
    // client sees as its local port.
    EXPECT_EQ(port_of(mine), port_of(peer));
    EXPECT_EQ(1, BIO_socket_poll_now(c, 0));  // writable
    EXPECT_EQ(0, BIO_socket_pending_error(c));
    // A second client, accepted without asking for its address.
    int c2 = connected_client(port);
    // The option applies to the accepted socket, not to the listener. If it were ignored, the
    // receive below would block for good, as the client sends nothing.
    int s2 = BIO_accept_ex(l, nullptr, BIO_SOCKOPT_NONBLOCK);
    ASSERT_GE(s2, 0);
    char buf[4];
    EXPECT_EQ(-1, bridge_recv(s2, buf, 4, 0));  // accepted as non-blocking
    EXPECT_EQ(kvrl::errnum::kEWOULDBLOCK, errnum());
    // Nothing pending on a non-blocking listener: -1, silently.
    ASSERT_EQ(1, BIO_socket_nbio(l, 1));
    EXPECT_EQ(-1, BIO_accept_ex(l, nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    for (int x : {s, s2, c, c2, l}) {
        EXPECT_EQ(1, BIO_closesocket(x));
    }
    BIO_ADDR_free(peer);
    BIO_ADDR_free(mine);
}

TEST_F(Sock, NonBlockingConnectIsInProgress) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    int c = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
    BIO_ADDR *a = loopback(port);
    int r = BIO_connect(c, a, BIO_SOCKOPT_NONBLOCK | BIO_SOCKOPT_KEEPALIVE | BIO_SOCKOPT_NODELAY);
    // Over loopback the connection may be complete at once, so both outcomes are accepted and the
    // in-progress checks run only for 0.
    if (r == 0) {
        EXPECT_EQ(kvrl::errnum::kEINPROGRESS, errnum());
        // Relies on the error number left by the connect, so no other socket call may come
        // between.
        EXPECT_EQ(1, BIO_sock_result_retryable(0));
        EXPECT_EQ(0u, ERR_peek_newest_code());  // a connection in progress raises nothing
        // The end of a pending connect shows as writability, hence the 0 for the direction. The
        // pending error read afterwards tells whether it succeeded.
        EXPECT_EQ(1, BIO_socket_wait_until(c, 0, static_cast<unsigned int>(kvrl::bio::now_seconds() + 5)));
    }
    EXPECT_EQ(0, BIO_socket_pending_error(c));
    BIO_closesocket(c);
    BIO_closesocket(l);

    // A refused connection names the call and the reason.
    c = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
    BIO_ADDR_free(a);
    a = loopback(closed_port());
    EXPECT_EQ(0, BIO_connect(c, a, 0));
    // Two errors are queued: the library's reason on top and the system error below it, whose data
    // names the call. Dropping the newest brings the second one into view.
    EXPECT_EQ("calling connect()", [] {
        ERR_drop_newest();
        return bio_test::newest_data();
    }());
    ERR_clear_all();
    BIO_closesocket(c);
    BIO_ADDR_free(a);
}

// The wait takes a descriptor only from a BIO that answers one above 0: a
// BIO over socket 0 (the task's first) naps like a kind without one, and
// a BIO over another socket waits on it.
TEST_F(Sock, WaitTakesOnlyDescriptorsAboveZero) {
    uint16_t port;
    const int u = bound(BIO_SOCK_DGRAM, &port, false);
    // Asserted because the test is about descriptor 0: with any other number the first pass would
    // take the branch for a real wait.
    ASSERT_EQ(0, u) << "the task's first socket";
    const int w = bound(BIO_SOCK_DGRAM, &port, false);
    ASSERT_GT(w, 0);
    for (int s : {u, w}) {
        BIO *b = BIO_new_datagram(s, BIO_NOCLOSE);
        ASSERT_NE(nullptr, b);
        // Set by hand to put the BIO in the state a read without data leaves behind, as BIO_wait
        // acts on a pending retry.
        BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        // Nothing to read: a nap answers 1 after 100 ms, a wait on the
        // socket runs to the deadline and reports the timeout.
        if (s == 0) {
            EXPECT_EQ(1, BIO_wait(b, kvrl::bio::now_seconds() + 1, 100));
        } else {
            EXPECT_EQ(0, BIO_wait(b, kvrl::bio::now_seconds() + 1, 100));
            EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, BIO_R_TRANSFER_TIMEOUT), ERR_peek_newest_code());
        }
        ERR_clear_all();
        BIO_free(b);
    }
    BIO_closesocket(w);
    BIO_closesocket(u);
}

TEST_F(Sock, ListenOnADatagramSocketOnlyBinds) {
    int u = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    BIO_ADDR *a = loopback(0);
    // Succeeds although a datagram socket cannot listen. The port read back and the datagram
    // received below show that the bind has taken place.
    EXPECT_EQ(1, BIO_listen(u, a, 0));
    BIO_SOCKINFO info{a};
    ASSERT_EQ(1, BIO_sock_info(u, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
    EXPECT_NE(0, port_of(a));  // bound
    int v = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
    // The 16 is the size of an IPv4 socket address, which is also what the peer queries on a BIO
    // answer.
    EXPECT_EQ(2, bridge_sendto(v, "hi", 2, 0, bio_addr_sockaddr(a), 16));
    char buf[4];
    EXPECT_EQ(2, bridge_recv(u, buf, 4, 0));
    BIO_closesocket(u);
    BIO_closesocket(v);
    BIO_ADDR_free(a);
}

TEST_F(Sock, SocketBioReadsWritesAndEndOfInput) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    int c = connected_client(port);
    int s = BIO_accept_ex(l, nullptr, 0);
    // The BIO owns c from here on, until the close flag is taken away further down.
    BIO *b = BIO_new_over_socket(c, BIO_CLOSE_ON_FREE);
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("socket", BIO_method_name(b));
    EXPECT_EQ(c, BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    BIO_POLL_HANDLE h{};
    EXPECT_EQ(1, BIO_get_rpoll_descriptor(b, &h));
    EXPECT_EQ(1u, h.kind);
    EXPECT_EQ(c, h.value.fd);
    EXPECT_EQ(1, BIO_set_send_flags(b, 0));
    EXPECT_EQ(6, BIO_puts(b, "hello\n"));
    EXPECT_EQ("hello\n", receive(s, 6));
    // Nothing there on a non-blocking socket: a read retry.
    ASSERT_EQ(1, BIO_socket_nbio(c, 1));
    char buf[16];
    EXPECT_EQ(-1, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY));
    // An empty socket is not the end of the input; the flag is set only after a read has returned
    // 0 because the peer has stopped sending.
    EXPECT_EQ(0, BIO_eof(b));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    ASSERT_EQ(1, BIO_socket_nbio(c, 0));
    EXPECT_EQ(4, bridge_send(s, "back", 4, 0));
    EXPECT_EQ(4, BIO_read(b, buf, sizeof buf));
    // Ends the sending direction only. The socket s stays open and is attached to the BIO later.
    bridge_shutdown(s, kvrl::sock::kShutWr);
    EXPECT_EQ(0, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(1, BIO_eof(b));

    // The fast-open peer record.
    BIO_ADDR *peer = loopback(port);
    // The number selects what is set: 1 is refused by a socket BIO and 2 stores the address.
    // Reading it back gives a pointer to the BIO's record, which the test does not free.
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_TARGET, 1, peer));
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_SET_TARGET, 2, peer));
    BIO_ADDR *stored = nullptr;
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_GET_TARGET, 2, &stored));
    EXPECT_EQ(port, port_of(stored));
    BIO_ADDR_free(peer);

    // Attaching another socket without the close flag leaves the old one open.
    BIO_set_shutdown(b, BIO_NOCLOSE);
    EXPECT_EQ(1, BIO_int_ctrl(b, BIO_C_SET_DESCRIPTOR, BIO_CLOSE_ON_FREE, s));
    // A host descriptor of 0 or more means that c is still open, so closing it falls to the test
    // at the end.
    EXPECT_GE(hostos::testing::socket_host_descriptor(c), 0);
    EXPECT_EQ(s, BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    BIO_free(b);  // closes s
    EXPECT_EQ(-1, hostos::testing::socket_host_descriptor(s));
    BIO_closesocket(c);
    BIO_closesocket(l);
}

TEST_F(Sock, ConnectBioTalksToAListener) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    BIO *b = BIO_new_connector(target(port).c_str());
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("socket connect", BIO_method_name(b));
    const char *text = nullptr;
    // The number picks the part of the target: 0 the host, 1 the service, 2 the current address, 3
    // the family and 4 the options. Host, service and address come back through the pointer,
    // family and options as the return value.
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_GET_TARGET, 0, &text));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_GET_TARGET, 1, &text));
    EXPECT_EQ(std::to_string(port), text);
    EXPECT_EQ(BIO_IPFAMILY_ANY, BIO_ctrl(b, BIO_C_GET_TARGET, 3, &text));
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    // The family was open until the target was resolved; after connecting it is that of the
    // address in use.
    EXPECT_EQ(BIO_IPFAMILY_V4, BIO_ctrl(b, BIO_C_GET_TARGET, 3, &text));
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));  // connected stays connected
    int s = BIO_accept_ex(l, nullptr, 0);
    ASSERT_GE(s, 0);
    BIO_ADDR *peer = BIO_ADDR_new();
    EXPECT_EQ(16, BIO_ctrl(b, BIO_DGRAM_C_GET_PEER, 0, peer));
    EXPECT_EQ(port, port_of(peer));
    BIO_ADDR_free(peer);
    BIO_POLL_HANDLE h{};
    EXPECT_EQ(1, BIO_get_wpoll_descriptor(b, &h));
    EXPECT_EQ(BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, nullptr), h.value.fd);

    EXPECT_EQ(4, BIO_write(b, "ping", 4));
    EXPECT_EQ("ping", receive(s, 4));
    // Two lines of five bytes and a lone "!" arrive together. Each gets must stop at its newline
    // and leave the rest for the next call, down to the single byte read last.
    EXPECT_EQ(11, bridge_send(s, "pong\nrest\n!", 11, 0));
    char buf[16];
    EXPECT_EQ(5, BIO_gets(b, buf, sizeof buf));
    EXPECT_STREQ("pong\n", buf);
    EXPECT_EQ(5, BIO_gets(b, buf, sizeof buf));  // one byte at a time: nothing was read past the line
    EXPECT_STREQ("rest\n", buf);
    EXPECT_EQ(1, BIO_read(b, buf, 1));
    // Closing the server side: end of input.
    BIO_closesocket(s);
    EXPECT_EQ(0, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(1, BIO_eof(b));
    BIO_free(b);
    BIO_closesocket(l);
}

// A line cut short by a non-blocking socket that has nothing more yet: the
// bytes already taken from the socket are handed over with the retry, not
// dropped, and the rest of the line follows on the next call.
TEST_F(Sock, ConnectBioGetsKeepsAPartialLineOnRetry) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    BIO *b = BIO_new_connector(target(port).c_str());
    // Has to be set before the machine runs, because the option is applied when the socket is
    // made.
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr));
    ASSERT_EQ(1, run_machine(b));
    int s = BIO_accept_ex(l, nullptr, 0);
    ASSERT_GE(s, 0);
    const int fd = static_cast<int>(BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    ASSERT_EQ(2, bridge_send(s, "ab", 2, 0));
    // Waits until the bytes have arrived; without this the gets could find the socket empty and
    // return a plain retry.
    ASSERT_GT(BIO_socket_wait_until(fd, 1, static_cast<unsigned int>(kvrl::bio::now_seconds() + 5)), 0);
    char buf[16];
    // A count of 2 together with the retry flags, and no newline in the text, tells the caller
    // that the line goes on. The caller has to join the parts: "ab" now and "c\n" from the next
    // call.
    EXPECT_EQ(2, BIO_gets(b, buf, sizeof buf));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY));
    ASSERT_EQ(2, bridge_send(s, "c\n", 2, 0));
    ASSERT_GT(BIO_socket_wait_until(fd, 1, static_cast<unsigned int>(kvrl::bio::now_seconds() + 5)), 0);
    EXPECT_EQ(2, BIO_gets(b, buf, sizeof buf));
    EXPECT_STREQ("c\n", buf);
    BIO_free(b);
    BIO_closesocket(s);
    BIO_closesocket(l);
}

// Blocking or not, a refused address gives way to the next one.
TEST_F(Sock, ConnectBioTriesTheNextAddress) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);  // on 127.0.0.1 only
    const uint8_t two[2][4] = {{127, 0, 0, 2}, {127, 0, 0, 1}};
    hostos::testing::set_host_addresses("two.test", two, 2);
    for (long nonblocking : {0, 1}) {
        SCOPED_TRACE(nonblocking);
        BIO *b = BIO_new_connector(("two.test:" + std::to_string(port)).c_str());
        ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_NONBLOCKING, nonblocking, nullptr));
        ASSERT_EQ(1, run_machine(b));
        EXPECT_EQ(0u, ERR_peek_newest_code());  // the refusal of the first left nothing
        // Number 2 gives the address in use, which shows that the connection was made with the
        // second entry and not the first.
        const BIO_ADDR *current = nullptr;
        BIO_ctrl(b, BIO_C_GET_TARGET, 2, &current);
        uint8_t ip[4];
        BIO_ADDR_rawaddress(current, ip, nullptr);
        EXPECT_EQ(0, std::memcmp(ip, two[1], 4));
        BIO_free(b);
    }
    BIO_closesocket(l);
}

TEST_F(Sock, ConnectBioRefusedAndRetried) {
    BIO *b = BIO_new_connector(target(closed_port()).c_str());
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(bio_error(BIO_R_CONNECT_ERROR), ERR_peek_newest_code());
    std::vector<uint32_t> errors = take_errors();
    // Asserted because the next line indexes the second error from the end. The system's reason
    // sits there, below the connector's own.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(system_error(kvrl::errnum::kECONNREFUSED), errors[errors.size() - 2]);
    // With retries and a timeout the attempts go on until the deadline.
    EXPECT_EQ(0, BIO_do_connect_retry(b, 1, 1));
    EXPECT_EQ(bio_error(BIO_R_CONNECT_TIMEOUT), ERR_peek_newest_code());
    ERR_clear_all();
    // A negative timeout does not run to a deadline: the refusal ends the call with -1, where the
    // passed deadline above gave 0.
    EXPECT_EQ(-1, BIO_do_connect_retry(b, -1, 1));
    BIO_free(b);
    // Nothing to connect to at all.
    BIO *none = BIO_new(BIO_s_connector());
    // Written as a comparison so that 0 and -1 both pass; what matters is that there is no success
    // and that the error names both missing parts.
    EXPECT_EQ(0, BIO_ctrl(none, BIO_C_RUN_STATE_MACHINE, 0, nullptr) > 0);
    EXPECT_EQ(bio_error(BIO_R_NO_HOSTNAME_OR_SERVICE_SPECIFIED), ERR_peek_newest_code());
    EXPECT_EQ("hostname=(null) service=(null)", bio_test::newest_data());
    BIO_free(none);
    ERR_clear_all();
    // IPv6 is not there.
    b = BIO_new_connector("127.0.0.1:1");
    // Restricting the family after the target is set still takes effect, because the host is
    // looked up only when the machine runs.
    BIO_int_ctrl(b, BIO_C_SET_TARGET, 3, BIO_IPFAMILY_V6);
    EXPECT_LE(BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr), 0);
    EXPECT_EQ(bio_error(BIO_R_UNAVAILABLE_IP_FAMILY), ERR_peek_newest_code());
    BIO_free(b);
}

// Non-blocking: every call returns at once; the connection completes over
// several calls.
TEST_F(Sock, ConnectBioNonBlockingGivesControlBack) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    BIO *b = BIO_new_connector(target(port).c_str());
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr));
    long r = BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr);
    int calls = 1;
    while (r <= 0) {
        // A pending connection answers exactly 0. Anything negative would be a failure and ends
        // the test.
        ASSERT_EQ(0, r);
        // The mask covers the four retry flags, so this also shows that neither a read nor a write
        // retry is set.
        EXPECT_EQ(BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b, 0x0F));
        EXPECT_EQ(BIO_RETRY_REASON_CONNECT, BIO_get_retry_reason(b));
        EXPECT_EQ(0u, ERR_peek_newest_code());
        ASSERT_LT(calls, 1000);
        BIO_wait(b, kvrl::bio::now_seconds() + 5, 10);
        r = BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr);
        ++calls;
    }
    EXPECT_EQ(1, r);
    // Sent before the server accepts: the kernel has completed the connection and holds the bytes
    // until they are received.
    EXPECT_EQ(3, BIO_write(b, "abc", 3));
    int s = BIO_accept_ex(l, nullptr, 0);
    EXPECT_EQ("abc", receive(s, 3));
    BIO_free(b);
    BIO_closesocket(s);

    // Connecting with retries and a timeout waits for the connection.
    b = BIO_new_connector(target(port).c_str());
    EXPECT_EQ(1, BIO_do_connect_retry(b, 5, 10));
    const char *unused = nullptr;  // the options query needs a pointer, and writes nothing
    // A timeout above 0 makes the connector non-blocking, since a blocking connect could not be
    // held to a deadline, and the option stays on afterwards. It is checked as a bit because other
    // options may be set too.
    EXPECT_EQ(BIO_SOCKOPT_NONBLOCK, BIO_ctrl(b, BIO_C_GET_TARGET, 4, &unused) & BIO_SOCKOPT_NONBLOCK);
    EXPECT_EQ(0u, ERR_peek_newest_code());
    BIO_free(b);
    BIO_closesocket(l);
}

// A call that resumes a pending non-blocking connection stays until the
// connection is made.  The listener's queue holds one connection, so the
// connector's first attempt goes unanswered (pending) until a place is
// free and its handshake is sent again.
TEST_F(Sock, ConnectBioResumedCallWaitsForThePendingConnection) {
    int l = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
    BIO_ADDR *a = loopback(0);
    ASSERT_EQ(1, BIO_bind(l, a, 0));
    BIO_ADDR_free(a);
    // Called directly because the test depends on the queue length, for which BIO_listen has no
    // argument.
    ASSERT_EQ(0, bridge_listen(l, 0));
    BIO_ADDR *local = BIO_ADDR_new();
    BIO_SOCKINFO info{local};
    ASSERT_EQ(1, BIO_sock_info(l, BIO_SOCKINFO_LOCAL_ADDRESS, &info));
    const uint16_t port = port_of(local);
    BIO_ADDR_free(local);
    const int first = connected_client(port);  // fills the queue

    BIO *b = BIO_new_connector(target(port).c_str());
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr));
    // Asserted, as the rest needs a connection that is really pending; a connect completed here
    // would leave nothing to resume.
    ASSERT_EQ(0, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b, 0x0F));
    EXPECT_EQ(BIO_RETRY_REASON_CONNECT, BIO_get_retry_reason(b));
    const int s = BIO_accept_ex(l, nullptr, 0);  // makes room
    ASSERT_GE(s, 0);
    // Asserted: a connector left pending would leave nothing to receive.
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    ASSERT_EQ(3, BIO_write(b, "abc", 3));
    // The first client was accepted above, so the next connection in the queue is the connector's.
    const int t = BIO_accept_ex(l, nullptr, 0);
    EXPECT_EQ("abc", receive(t, 3));
    BIO_free(b);
    for (int sock : {first, s, t, l}) {
        BIO_closesocket(sock);
    }
}

// A non-blocking connection refused after it started, on its last
// address: the failure stays a failure.
TEST_F(Sock, ConnectBioNonBlockingRefusalStays) {
    BIO *b = BIO_new_connector(target(closed_port()).c_str());
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr));
    EXPECT_EQ(0, run_machine(b));
    // Together with the 0 from run_machine this marks a final failure; with the flag set the same
    // 0 would mean pending.
    EXPECT_EQ(0, BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY));
    std::vector<uint32_t> errors = take_errors();
    // Exactly two: the reason read from the socket and the connector's own error for a connect
    // that failed after it had started.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(system_error(kvrl::errnum::kECONNREFUSED), errors[0]);
    EXPECT_EQ(bio_error(BIO_R_NBIO_CONNECT_ERROR), errors[1]);
    // The socket has told its error once; asked again it would say 0.
    // The machine must not take that for a connection.
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(bio_error(BIO_R_CONNECT_ERROR), ERR_peek_newest_code());
    EXPECT_EQ(0, BIO_write(b, "x", 1) > 0);
    BIO_free(b);
}

// Counts the calls of either callback below and is set to 0 before each run.
int g_steps;
// A 0 from the callback stops the machine, so the count stays at one.
int stop_after_first_step(BIO *, int, int) {
    ++g_steps;
    return 0;
}
// Answers 1, to go on, except in state 5, where it returns the result it was given and so leaves
// the outcome as it was.
int pass_through_steps(BIO *, int state, int result) {
    ++g_steps;
    return state == 5 ? result : 1;
}

TEST_F(Sock, ConnectBioInformationCallback) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    BIO *b = BIO_new_connector(target(port).c_str());
    g_steps = 0;
    // Goes through BIO_callback_ctrl because a function pointer cannot portably be passed as the
    // void pointer of BIO_ctrl. The query below gets round this by taking the address of a
    // variable to fill.
    EXPECT_EQ(1, BIO_callback_ctrl(b, BIO_C_SET_INFO_CALLBACK, stop_after_first_step));
    BIO_info_cb got = nullptr;
    BIO_ctrl(b, BIO_C_GET_INFO_CALLBACK, 0, &got);
    EXPECT_EQ(stop_after_first_step, got);
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(1, g_steps);
    EXPECT_EQ(-1, BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, nullptr));  // no socket was made
    g_steps = 0;
    BIO_callback_ctrl(b, BIO_C_SET_INFO_CALLBACK, pass_through_steps);
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_GE(g_steps, 4);
    // A duplicate has the target, the family, the options and the callback.
    BIO *copy = BIO_duplicate_chain(b);
    ASSERT_NE(nullptr, copy);
    const char *host = nullptr;
    BIO_ctrl(copy, BIO_C_GET_TARGET, 0, &host);
    EXPECT_STREQ("127.0.0.1", host);
    BIO_ctrl(copy, BIO_C_GET_INFO_CALLBACK, 0, &got);
    EXPECT_EQ(pass_through_steps, got);
    // The copy takes over the settings but not the connection: it opens its own socket, and both
    // are freed separately.
    EXPECT_EQ(1, BIO_ctrl(copy, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    BIO_free(copy);
    BIO_free(b);
    BIO_closesocket(l);

    // The brackets keep the colons of the address apart from the one before the port, and are not
    // part of the host. Nothing is connected here.
    BIO *v6 = BIO_new_connector("[::1]:443");
    BIO_ctrl(v6, BIO_C_GET_TARGET, 0, &host);
    EXPECT_STREQ("::1", host);
    BIO_free(v6);
}

bool g_dgram_freed;
// Set on the inner datagram BIO to notice when its owner frees it. It does not hinder the
// operation: 1 before, the result itself afterwards.
long watch_free(BIO *, int oper, const char *, size_t, int, long, int ret, size_t *) {
    if (oper == BIO_OP_FREE) {
        g_dgram_freed = true;
    }
    return (oper & BIO_OP_AFTER) ? ret : 1;
}

TEST_F(Sock, ConnectBioInDatagramMode) {
    uint16_t port;
    int server = bound(BIO_SOCK_DGRAM, &port, false);
    BIO *b = BIO_new_connector(target(port).c_str());
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_CONNECT_SOCKTYPE, 3, nullptr));
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_SET_CONNECT_SOCKTYPE, BIO_SOCK_DGRAM, nullptr));
    EXPECT_EQ(BIO_SOCK_DGRAM, BIO_ctrl(b, BIO_C_GET_CONNECT_SOCKTYPE, 0, nullptr));
    BIO *dgram = nullptr;
    // The inner BIO is made while connecting, so there is none to hand out yet. The one returned
    // later belongs to the connector and must not be freed by the caller.
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_GET_CONNECT_DGRAM_BIO, 0, &dgram));
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    // The type is fixed once the machine has run, as the socket already exists.
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_CONNECT_SOCKTYPE, BIO_SOCK_STREAM, nullptr));  // too late
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_GET_CONNECT_DGRAM_BIO, 0, &dgram));
    EXPECT_EQ(BIO_TYPE_DATAGRAM, BIO_method_type(dgram));

    EXPECT_EQ(2, BIO_write(b, "hi", 2));
    char buf[8];
    BIO_ADDR *client = BIO_ADDR_new();
    kvrl_socklen len = 16;
    // The client's port was chosen by the kernel, so the server learns from the received datagram
    // where to send its reply.
    EXPECT_EQ(2, bridge_recvfrom(server, buf, sizeof buf, 0, bio_addr_sockaddr_out(client), &len));
    EXPECT_EQ(2, bridge_sendto(server, "yo", 2, 0, bio_addr_sockaddr(client), 16));
    EXPECT_EQ(2, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(0, std::memcmp(buf, "yo", 2));
    // Reading by lines is not offered in datagram mode and raises an error rather than asking for
    // a retry.
    EXPECT_EQ(-1, BIO_gets(b, buf, sizeof buf));
    EXPECT_EQ(bio_error(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), ERR_peek_newest_code());
    ERR_clear_all();
    // Messages go through the datagram BIO too.
    char m[] = "mm";
    BIO_MSG msg{m, 2, nullptr, nullptr, 0};
    size_t n = 0;
    EXPECT_EQ(1, BIO_sendmmsg(b, &msg, sizeof msg, 1, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(2, bridge_recv(server, buf, sizeof buf, 0));

    // A reset and a second connection replace the datagram BIO, and the old
    // one is freed.
    g_dgram_freed = false;
    BIO_set_op_callback(dgram, watch_free);
    // A successful reset of a connector returns 0, not 1. After the next run dgram points to a
    // freed BIO, which is why the callback sets a global instead of the test asking the old BIO.
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_RESET, 0, nullptr));
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_TRUE(g_dgram_freed);
    BIO *second = nullptr;
    ASSERT_EQ(1, BIO_ctrl(b, BIO_C_GET_CONNECT_DGRAM_BIO, 0, &second));
    EXPECT_EQ(2, BIO_write(b, "ok", 2));
    EXPECT_EQ(2, bridge_recv(server, buf, sizeof buf, 0));
    BIO_free(b);
    BIO_ADDR_free(client);
    BIO_closesocket(server);
}

TEST_F(Sock, AcceptBioServesSeveralClients) {
    // The star leaves the port to the kernel. Once the acceptor is listening, its service is the
    // real number, which is how the clients below find it.
    BIO *acceptor = BIO_new_acceptor("127.0.0.1:*");
    ASSERT_NE(nullptr, acceptor);
    EXPECT_STREQ("socket accept", BIO_method_name(acceptor));
    // The first run stops at listening; accepting a client takes a further run, as in the loop
    // below.
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));  // listening only
    EXPECT_EQ(nullptr, BIO_next(acceptor));
    const char *host = nullptr;
    const char *service = nullptr;
    // Here 0 and 1 give the acceptor's own host and service, 2 and 3 those of the latest client,
    // and 4 the family as the return value.
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 0, &host));
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 1, &service));
    EXPECT_STREQ("127.0.0.1", host);
    const uint16_t port = static_cast<uint16_t>(std::stoi(service));
    EXPECT_NE(0, port);
    EXPECT_EQ(BIO_IPFAMILY_V4, BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 4, nullptr));

    for (int i = 0; i < 3; ++i) {
        int c = connected_client(port);
        std::string hello = "client " + std::to_string(i);
        // Sent before the accept, so the bytes are already waiting when the acceptor is read.
        bridge_send(c, hello.data(), static_cast<int>(hello.size()), 0);
        ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr)) << i;
        BIO *conn = BIO_next(acceptor);
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(BIO_TYPE_SOCKET, BIO_method_type(conn));
        // Reads on the acceptor reach the connection.
        std::string got(hello.size(), '\0');
        EXPECT_EQ(static_cast<int>(hello.size()), BIO_read(acceptor, got.data(), static_cast<int>(got.size())));
        EXPECT_EQ(hello, got);
        const char *peer_host = nullptr;
        const char *peer_service = nullptr;
        BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 2, &peer_host);
        BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 3, &peer_service);
        EXPECT_STREQ("127.0.0.1", peer_host);
        BIO_ADDR *mine = BIO_ADDR_new();
        BIO_SOCKINFO info{mine};
        BIO_sock_info(c, BIO_SOCKINFO_LOCAL_ADDRESS, &info);
        EXPECT_EQ(std::to_string(port_of(mine)), peer_service);
        BIO_ADDR_free(mine);
        // The application takes the connection; the acceptor accepts the next.
        EXPECT_EQ(conn, BIO_pop(acceptor));
        EXPECT_EQ(2, BIO_write(conn, "ok", 2));
        EXPECT_EQ("ok", receive(c, 2));
        BIO_free(conn);
        BIO_closesocket(c);
    }
    BIO_free_all(acceptor);
}

TEST_F(Sock, AcceptBioWithATemplateAndNonBlocking) {
    BIO *acceptor = BIO_new(BIO_s_acceptor());
    EXPECT_EQ(-1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(bio_error(BIO_R_NO_ACCEPT_ADDR_OR_SERVICE_SPECIFIED), ERR_peek_newest_code());
    EXPECT_EQ("hostname=(null), service=(null)", bio_test::newest_data());
    ERR_clear_all();
    EXPECT_EQ(1, BIO_ctrl(acceptor, BIO_C_SET_LISTEN_TARGET, 0, const_cast<char *>("127.0.0.1:*")));
    // Number 3 hands over the template, which the acceptor then owns; the test never frees it.
    EXPECT_EQ(1, BIO_ctrl(acceptor, BIO_C_SET_LISTEN_TARGET, 3, BIO_new(BIO_f_buffer())));
    int on = 1;
    EXPECT_EQ(1, BIO_ctrl(acceptor, BIO_C_SET_LISTEN_TARGET, 2, &on));  // a non-blocking listener
    EXPECT_EQ(BIO_SOCKOPT_NONBLOCK, BIO_ctrl(acceptor, BIO_C_GET_LISTEN_OPTIONS, 0, nullptr));
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    // A waiting acceptor answers -1, where a pending connector answers 0. In both cases the retry
    // flags separate this from a failure.
    EXPECT_EQ(-1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));  // nobody yet
    EXPECT_EQ(BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(acceptor, 0x0F));
    EXPECT_EQ(BIO_RETRY_REASON_ACCEPT, BIO_get_retry_reason(acceptor));
    EXPECT_EQ(0u, ERR_peek_newest_code());

    const char *service = nullptr;
    BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 1, &service);
    int c = connected_client(static_cast<uint16_t>(std::stoi(service)));
    int ls = static_cast<int>(BIO_ctrl(acceptor, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    // Makes sure the connection has reached the queue; otherwise the non-blocking run could find
    // nobody and answer -1 again.
    EXPECT_EQ(1, BIO_socket_wait_until(ls, 1, static_cast<unsigned int>(kvrl::bio::now_seconds() + 5)));
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    // The connection is a copy of the template with the socket BIO behind it.
    BIO *conn = BIO_next(acceptor);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(BIO_TYPE_BUFFER, BIO_method_type(conn));
    ASSERT_NE(nullptr, BIO_next(conn));
    EXPECT_EQ(BIO_TYPE_SOCKET, BIO_method_type(BIO_next(conn)));
    EXPECT_EQ(5, BIO_write(acceptor, "buff\n", 5));  // held by the buffer copy
    // The buffer copy keeps the five bytes until it is flushed. Without this, the receive below
    // would wait for data that was never sent.
    EXPECT_EQ(1, BIO_ctrl(conn, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ("buff\n", receive(c, 5));
    BIO_free_all(acceptor);
    BIO_closesocket(c);
}

// Failures end the call with -1 and leave nothing open; a connection that
// cannot be set up is closed and the acceptor goes on listening.
TEST_F(Sock, AcceptBioFailuresLeaveItListening) {
    BIO *acceptor = BIO_new_acceptor("127.0.0.1:*");
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    const char *service = nullptr;
    BIO_ctrl(acceptor, BIO_C_GET_LISTEN_TARGET, 1, &service);
    const uint16_t port = static_cast<uint16_t>(std::stoi(service));

    // The port is taken: nothing listens, no socket is left.
    BIO *second = BIO_new_acceptor(target(port).c_str());
    EXPECT_EQ(-1, BIO_ctrl(second, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(bio_error(BIO_R_UNABLE_TO_BIND_SOCKET), ERR_peek_newest_code());
    // The socket made for the failed bind has been closed and forgotten, not left attached to the
    // BIO.
    EXPECT_EQ(-1, BIO_ctrl(second, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    BIO_free(second);
    ERR_clear_all();
    // A family it does not know.
    BIO *odd = BIO_new_acceptor("127.0.0.1:*");
    BIO_int_ctrl(odd, BIO_C_SET_LISTEN_TARGET, 4, 5);
    EXPECT_EQ(-1, BIO_ctrl(odd, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(bio_error(BIO_R_UNSUPPORTED_IP_FAMILY), ERR_peek_newest_code());
    BIO_free(odd);
    ERR_clear_all();

    // A template that cannot be copied (the pass-through filter refuses).
    EXPECT_EQ(1, BIO_ctrl(acceptor, BIO_C_SET_LISTEN_TARGET, 3, BIO_new(BIO_f_pass_through())));
    int c = connected_client(port);
    // The client is accepted first and the template copied afterwards, so the failure comes with
    // an open connection that the acceptor has to close.
    EXPECT_EQ(-1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(nullptr, BIO_next(acceptor));
    char buf[4];
    // A result of 0 is an orderly end: the acceptor has closed its side. The socket is blocking,
    // so a connection left open would hang here.
    EXPECT_EQ(0, bridge_recv(c, buf, sizeof buf, 0));  // closed on the acceptor's side
    BIO_closesocket(c);
    ERR_clear_all();
    // Replaces the template while the listener stays as it is. The next client uses the same port,
    // which shows that the failure did not stop the listening.
    EXPECT_EQ(1, BIO_ctrl(acceptor, BIO_C_SET_LISTEN_TARGET, 3, BIO_new(BIO_f_buffer())));
    c = connected_client(port);
    ASSERT_EQ(1, BIO_ctrl(acceptor, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    ASSERT_NE(nullptr, BIO_next(acceptor));
    EXPECT_EQ(BIO_TYPE_BUFFER, BIO_method_type(BIO_next(acceptor)));
    BIO_free_all(acceptor);
    BIO_closesocket(c);
}

TEST_F(Sock, AcceptBioOverACallersSocket) {
    uint16_t port;
    int l = bound(BIO_SOCK_STREAM, &port, true);
    BIO *acceptor = BIO_new(BIO_s_acceptor());
    // With a listening socket attached, the acceptor needs no address of its own; the close flag
    // makes the socket the acceptor's to close.
    EXPECT_EQ(1, BIO_int_ctrl(acceptor, BIO_C_SET_DESCRIPTOR, BIO_CLOSE_ON_FREE, l));
    EXPECT_EQ(l, BIO_ctrl(acceptor, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    int c = connected_client(port);
    char buf[4];
    bridge_send(c, "abc", 3, 0);
    EXPECT_EQ(3, BIO_read(acceptor, buf, 3));  // accepts first, then reads
    BIO_free_all(acceptor);                    // closes the listener too
    EXPECT_EQ(-1, hostos::testing::socket_host_descriptor(l));
    BIO_closesocket(c);
}

// Datagram BIO.

class Dgram : public Sock {
  protected:
    void SetUp() override {
        Sock::SetUp();
        server_ = bound(BIO_SOCK_DGRAM, &server_port_, false);
        client_ = bound(BIO_SOCK_DGRAM, &client_port_, false);
        other_ = bound(BIO_SOCK_DGRAM, &other_port_, false);
        b_ = BIO_new_datagram(server_, BIO_CLOSE_ON_FREE);
    }
    void TearDown() override {
        BIO_free(b_);
        BIO_closesocket(client_);
        BIO_closesocket(other_);
        Sock::TearDown();
    }
    // The length is that of the text, so an empty string sends an empty datagram, which the
    // receiver can still read.
    void send_to_server(int from, const char *text) {
        BIO_ADDR *a = loopback(server_port_);
        bridge_sendto(from, text, static_cast<int>(std::strlen(text)), 0, bio_addr_sockaddr(a), 16);
        BIO_ADDR_free(a);
    }
    // Returns an empty string for an empty datagram and for a failed read alike; tests that need
    // to tell them apart call BIO_read themselves.
    std::string read_server() {
        char buf[64];
        int r = BIO_read(b_, buf, sizeof buf);
        return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
    }
    uint16_t peer_port() {
        BIO_ADDR *a = BIO_ADDR_new();
        BIO_ctrl(b_, BIO_DGRAM_C_GET_PEER, 0, a);
        // A BIO without a peer yields 0, a port that none of the bound sockets has.
        uint16_t p = BIO_ADDR_family(a) == BIO_AF_INET ? port_of(a) : 0;
        BIO_ADDR_free(a);
        return p;
    }

    int server_ = -1, client_ = -1, other_ = -1;
    uint16_t server_port_ = 0, client_port_ = 0, other_port_ = 0;
    BIO *b_ = nullptr;
};

// An unconnected socket answers whoever sent the datagram read last (a
// server on one socket has no other way to learn its client); a BIO
// marked connected keeps the peer it was given.
TEST_F(Dgram, UnconnectedReadsAnswerTheLatestSender) {
    EXPECT_STREQ("datagram socket", BIO_method_name(b_));
    char buf[8];
    // Both peers are non-blocking, so that a reply sent to the wrong one shows as -1 instead of a
    // test that hangs.
    ASSERT_EQ(1, BIO_socket_nbio(client_, 1));
    ASSERT_EQ(1, BIO_socket_nbio(other_, 1));
    send_to_server(client_, "from client");
    EXPECT_EQ("from client", read_server());
    EXPECT_EQ(client_port_, peer_port());
    EXPECT_EQ(5, BIO_write(b_, "reply", 5));
    EXPECT_EQ(5, bridge_recv(client_, buf, sizeof buf, 0));

    // A peer set by hand gives way to the next sender too.
    BIO_ADDR *to = loopback(client_port_);
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_PEER, 0, to));
    send_to_server(other_, "hello");
    EXPECT_EQ("hello", read_server());
    EXPECT_EQ(other_port_, peer_port());
    EXPECT_EQ(2, BIO_puts(b_, "hi"));
    EXPECT_EQ(2, bridge_recv(other_, buf, sizeof buf, 0));
    // Together with the line above this shows that the answer went to the new sender and not also
    // to the peer set by hand.
    EXPECT_EQ(-1, bridge_recv(client_, buf, sizeof buf, 0));

    // An empty datagram is a datagram read as well.
    send_to_server(client_, "");
    EXPECT_EQ(0, BIO_read(b_, buf, sizeof buf));
    EXPECT_EQ(client_port_, peer_port());

    // Marked connected, the BIO leaves its peer alone.
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_CONNECTED, 0, to));
    send_to_server(other_, "forged");
    EXPECT_EQ("forged", read_server());
    EXPECT_EQ(client_port_, peer_port());
    BIO_ADDR_free(to);
}

TEST_F(Dgram, ConnectedSocketsKeepTheirPeer) {
    BIO_ADDR *srv = loopback(server_port_);
    // Connected on the socket itself before the BIO exists. The BIO takes the peer over from the
    // socket, so the queries below know it without any datagram having been read.
    ASSERT_EQ(0, bridge_connect(client_, bio_addr_sockaddr(srv), 16));
    BIO *c = BIO_new_datagram(client_, BIO_NOCLOSE);
    BIO_ADDR *peer = BIO_ADDR_new();
    EXPECT_EQ(16, BIO_ctrl(c, BIO_DGRAM_C_GET_PEER, 0, peer));
    EXPECT_EQ(server_port_, port_of(peer));
    EXPECT_EQ(16, BIO_ctrl(c, BIO_DGRAM_C_FIND_PEER, 0, peer));
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_DGRAM_C_FIND_PEER, 0, peer));  // unconnected, no peer yet
    EXPECT_EQ(3, BIO_write(c, "abc", 3));
    EXPECT_EQ("abc", read_server());
    EXPECT_EQ(16, BIO_ctrl(b_, BIO_DGRAM_C_FIND_PEER, 0, peer));  // the sender
    EXPECT_EQ(client_port_, port_of(peer));
    BIO_free(c);
    BIO_ADDR_free(peer);
    BIO_ADDR_free(srv);

    // Attaching an unconnected socket keeps what the BIO was told.
    BIO_ADDR *to = loopback(client_port_);
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_CONNECTED, 0, to));
    uint16_t port;
    int fresh = bound(BIO_SOCK_DGRAM, &port, false);
    // Cleared so that attaching the new socket leaves server_ open; it is closed by hand below,
    // and fresh becomes the BIO's to close.
    BIO_set_shutdown(b_, BIO_NOCLOSE);
    EXPECT_EQ(1, BIO_int_ctrl(b_, BIO_C_SET_DESCRIPTOR, BIO_CLOSE_ON_FREE, fresh));
    EXPECT_EQ(client_port_, peer_port());
    BIO_closesocket(server_);
    BIO_ADDR_free(to);
}

TEST_F(Dgram, ControlsAnswerTheirFigures) {
    // The rows run in order on one BIO: the MTU reads 0 until a row sets it to 1400, and the last
    // row turns peeking off again. The overhead of 28 is the IPv4 header (20) plus the UDP header
    // (8), and the fallback of 548 is 576 less those 28.
    const struct {
        int cmd;
        long larg;
        long want;
    } cases[] = {
        {BIO_DGRAM_C_GET_FALLBACK_MTU, 0, 548},
        {BIO_DGRAM_C_GET_MTU_OVERHEAD, 0, 28},
        {BIO_DGRAM_C_GET_EFFECTIVE_CAPS, 0, BIO_DGRAM_CAPS_ACCEPTS_DESTINATION | BIO_DGRAM_CAPS_REPORTS_SOURCE},
        {BIO_DGRAM_C_GET_MTU, 0, 0},
        {BIO_DGRAM_C_SET_MTU, 1400, 1400},
        {BIO_DGRAM_C_GET_MTU, 0, 1400},
        {BIO_DGRAM_C_SET_MTU, -5, -1},
        {BIO_DGRAM_C_MTU_EXCEEDED, 0, 0},
        {BIO_DGRAM_C_RECV_TIMER_EXPIRED, 0, 0},
        {39, 0, -1},
        {48, 0, -1},
        {BIO_C_EOF, 0, 0},
        {BIO_C_PENDING, 0, 0},
        {BIO_C_FLUSH, 0, 1},
        {BIO_C_GET_CLOSE, 0, 1},
        {BIO_DGRAM_C_SET_PEEK_MODE, 1, 1},
        {BIO_DGRAM_C_SET_PEEK_MODE, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, BIO_ctrl(b_, c.cmd, c.larg, nullptr)) << c.cmd;
    }
    // Starts at a value other than the answer, so that the 0 is known to have been written.
    int local = 7;
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_GET_LOCAL_ADDR_ENABLE, 0, &local));
    EXPECT_EQ(0, local);
    // The peer, or as much of it as asked for.
    BIO_ADDR *to = loopback(client_port_);
    BIO_ctrl(b_, BIO_DGRAM_C_SET_PEER, 0, to);
    uint8_t out[32];
    // The number limits how many bytes are copied: 0 means the whole address, 8 cuts it, and 100
    // still gives no more than the 16 there are. The 0xEE byte just past the copy must survive.
    for (long want : {0L, 8L, 16L, 100L}) {
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(want == 8 ? 8 : 16, BIO_ctrl(b_, BIO_DGRAM_C_GET_PEER, want, out)) << want;
        EXPECT_EQ(0, std::memcmp(out, to, want == 8 ? 8 : 16));
        EXPECT_EQ(0xEE, out[want == 8 ? 8 : 16]);
    }
    BIO_ADDR_free(to);
    kvrl_sock_timeval tv{2, 500000};
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_DGRAM_C_SET_RECV_TIMEOUT, 0, &tv));
    kvrl_sock_timeval got{};
    // Reading a timeout returns the size of the record, two 32-bit fields, while setting one
    // returns 0.
    EXPECT_EQ(8, BIO_ctrl(b_, BIO_DGRAM_C_GET_RECV_TIMEOUT, 0, &got));
    EXPECT_EQ(2, got.tv_sec);
    EXPECT_EQ(500000, got.tv_usec);
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_DGRAM_C_SET_SEND_TIMEOUT, 0, &tv));
    EXPECT_EQ(8, BIO_ctrl(b_, BIO_DGRAM_C_GET_SEND_TIMEOUT, 0, &got));
}

TEST_F(Dgram, WouldBlockIsARetry) {
    ASSERT_EQ(1, BIO_ctrl(b_, BIO_C_SET_NONBLOCKING, 1, nullptr));
    char buf[8];
    EXPECT_EQ(-1, BIO_read(b_, buf, sizeof buf));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b_, 0x0F));
    // Asking also clears the mark, so the second query answers 0 until another receive finds
    // nothing.
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_RECV_TIMER_EXPIRED, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_DGRAM_C_RECV_TIMER_EXPIRED, 0, nullptr));
    // The multi-message receive raises would-block as the system error,
    // which BIO_err_is_non_fatal classifies, and asks for a retry.
    BIO_MSG m{buf, sizeof buf, nullptr, nullptr, 0};
    // Starts at 9 so that the count of 0 below is known to come from the call.
    size_t n = 9;
    ERR_clear_all();
    EXPECT_EQ(0, BIO_recvmmsg(b_, &m, sizeof m, 1, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(system_error(kvrl::errnum::kEWOULDBLOCK), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_err_is_non_fatal(ERR_peek_newest_code()));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b_, 0x0F));
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_RECV_TIMER_EXPIRED, 0, nullptr));
}

TEST_F(Dgram, MultiMessageCallsHandleOneDatagram) {
    send_to_server(client_, "first");
    send_to_server(client_, "second");
    char b0[16], b1[16], b2[16];
    BIO_ADDR *from = BIO_ADDR_new();
    // Three messages are offered with two datagrams waiting, yet one call handles just the first.
    // The length field holds the room on the way in and the datagram's size on return, and the
    // flags start at 3 to show that they are cleared.
    BIO_MSG three[3] = {
        {b0, sizeof b0, from, nullptr, 3}, {b1, sizeof b1, nullptr, nullptr, 3}, {b2, sizeof b2, nullptr, nullptr, 3}};
    size_t n = 0;
    ASSERT_EQ(1, BIO_recvmmsg(b_, three, sizeof(BIO_MSG), 3, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(5u, three[0].data_len);
    EXPECT_EQ(0u, three[0].flags);
    EXPECT_EQ(client_port_, port_of(from));
    BIO_MSG withlocal{b0, sizeof b0, nullptr, from, 0};
    // The local address is not enabled, so the call is refused before anything is taken from the
    // socket: "second" is still there for the read below.
    EXPECT_EQ(0, BIO_recvmmsg(b_, &withlocal, sizeof withlocal, 1, 0, &n));
    EXPECT_EQ(bio_error(BIO_R_LOCAL_ADDR_NOT_AVAILABLE), ERR_peek_newest_code());
    EXPECT_EQ("second", read_server());
    // Zero messages succeed at once with a count of 0; nothing is waiting, so a real receive would
    // block.
    EXPECT_EQ(1, BIO_recvmmsg(b_, three, sizeof(BIO_MSG), 0, 0, &n));
    EXPECT_EQ(0u, n);
    // Sending to a message's own peer.
    char d[] = "msg";
    // from still holds the client's address filled in by the first receive, so the message goes
    // back there.
    BIO_MSG out{d, 3, from, nullptr, 1};
    ASSERT_EQ(1, BIO_sendmmsg(b_, &out, sizeof out, 1, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(3, bridge_recv(client_, b0, sizeof b0, 0));
    BIO_ADDR_free(from);
}

// A socket library that records the receive timeouts it is given.
std::vector<kvrl_sock_timeval> g_timeouts;
// Notes receive timeouts only, then passes the call on to the real library, so the timeouts also
// take effect. The value is copied out because the pointer has no declared type or alignment.
int32_t recording_setsockopt(kvrl_socket_iface *self, int32_t s, int32_t level, int32_t name, const void *val,
                             kvrl_socklen len) {
    if (level == kvrl::sock::kSolSocket && name == kvrl::sock::kSoRcvTimeo && len == 8) {
        kvrl_sock_timeval tv;
        std::memcpy(&tv, val, sizeof tv);
        g_timeouts.push_back(tv);
    }
    return hostos::socket_interface()->setsockopt(self, s, level, name, val, len);
}

class DgramDeadline : public Dgram {
  protected:
    void SetUp() override {
        Dgram::SetUp();
        // A copy of the real table with a single entry replaced, so the other calls behave as
        // before. It is a member because the library goes on using it after SetUp returns.
        recording_ = *hostos::socket_interface();
        recording_.setsockopt = recording_setsockopt;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_IFACE, KVRL_TAG_DATA(&recording_)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errno_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
        // Cleared last, so that nothing recorded during the set-up counts in a test.
        g_timeouts.clear();
    }
    // The BIO takes a point in time, not a duration, so the offset is added to the current time; a
    // negative one gives a deadline already passed.
    void set_deadline(int64_t seconds_from_now) {
        kvrl_timeval now;
        task_gettimeofday(&now, nullptr);
        kvrl_sock_timeval at{static_cast<int32_t>(now.tv_sec + seconds_from_now), now.tv_usec};
        ASSERT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_NEXT_TIMEOUT, 0, &at));
    }
    kvrl_socket_iface recording_{};
    int32_t errno_ = 0;
};

TEST_F(DgramDeadline, TheDeadlineShortensTheReceiveTimeoutForOneRead) {
    set_deadline(5);
    send_to_server(client_, "x");
    EXPECT_EQ("x", read_server());
    // One setting shortens the timeout before the read and one puts the old value back after it.
    ASSERT_EQ(2u, g_timeouts.size());
    // Time passes between setting the deadline and reading, so what is left is usually just under
    // 5 seconds, with 4 in the seconds field.
    EXPECT_TRUE(g_timeouts[0].tv_sec == 4 || g_timeouts[0].tv_sec == 5) << g_timeouts[0].tv_sec;
    EXPECT_EQ(0, g_timeouts[1].tv_sec);  // back to none
    EXPECT_EQ(0, g_timeouts[1].tv_usec);

    // A shorter timeout of the socket itself stays.
    kvrl_sock_timeval one{1, 0};
    BIO_ctrl(b_, BIO_DGRAM_C_SET_RECV_TIMEOUT, 0, &one);
    // Setting the timeout above goes through the recorder as well and must not be counted with the
    // read.
    g_timeouts.clear();
    send_to_server(client_, "y");
    EXPECT_EQ("y", read_server());
    ASSERT_EQ(1u, g_timeouts.size());  // only the restore
    EXPECT_EQ(1, g_timeouts[0].tv_sec);

    // A deadline that has passed waits a microsecond at most.
    one = {0, 0};
    BIO_ctrl(b_, BIO_DGRAM_C_SET_RECV_TIMEOUT, 0, &one);
    set_deadline(-3);
    g_timeouts.clear();
    EXPECT_EQ("", read_server());
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b_, 0x0F));
    ASSERT_EQ(2u, g_timeouts.size());
    EXPECT_EQ(0, g_timeouts[0].tv_sec);
    // One microsecond rather than zero, because a receive timeout of zero means no limit and the
    // read would never return.
    EXPECT_EQ(1, g_timeouts[0].tv_usec);
    // A zero record switches the deadline off.
    kvrl_sock_timeval off{0, 0};
    BIO_ctrl(b_, BIO_DGRAM_C_SET_NEXT_TIMEOUT, 0, &off);
    g_timeouts.clear();
    send_to_server(client_, "z");
    EXPECT_EQ("z", read_server());
    // Without a deadline the read leaves the socket's timeout alone, so there is nothing to
    // restore either.
    EXPECT_TRUE(g_timeouts.empty());
}

}  // namespace
