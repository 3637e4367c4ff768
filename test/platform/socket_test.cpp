// The host's socket library and the socket bridge: the library's task
// set-up hands the task's socket library over, every bridge call reaches
// it, and its errors arrive in BSD numbering where the task said.
#include "test/support/opener.h"

#include "platform/host/exec.h"
#include "platform/host/socket.h"

#include <kovrel/vossik.h>

#include "internal/endian.h"
#include "internal/platform.h"
#include "internal/sockets.h"

#include <cstring>
#include <string>

namespace {

namespace en = kvrl::errnum;
namespace sk = kvrl::sock;

// These bytes are already in network order, so they can be copied into sin_addr and compared with
// memcmp as they stand, without a swap.
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

// Takes the port in host order and writes it big-endian through a byte pair, so the bytes in
// memory are right whatever the host's own order: port 80 is stored as 0x00 0x50. The remaining
// fields stay zero.
kvrl_sockaddr_in inet(const uint8_t ip[4], uint16_t port) {
    kvrl_sockaddr_in a{};
    // The BSD layout carries its own length byte; 16 is also the address length that the tests
    // pass with each call.
    a.sin_len = 16;
    a.sin_family = sk::kAfInet;
    uint8_t p[2];
    kvrl::store_be16(p, port);
    std::memcpy(&a.sin_port, p, 2);
    std::memcpy(&a.sin_addr, ip, 4);
    return a;
}

// The parameter is a non-const reference, so a call that fills in an address writes straight into
// the caller's variable, and a temporary cannot be passed by mistake.
kvrl_sockaddr *sa(kvrl_sockaddr_in &a) { return reinterpret_cast<kvrl_sockaddr *>(&a); }

// The reverse of the port step in inet: the stored bytes 0x00 0x50 come back as 80, ready to
// compare with other host-order ports.
uint16_t port_of(const kvrl_sockaddr_in &a) {
    uint8_t p[2];
    std::memcpy(p, &a.sin_port, 2);
    return kvrl::load_be16(p);
}

// An opener whose task handed over the host's socket library.
class Sockets : public ::testing::Test {
  protected:
    // The opener's own set-up carries no socket library, so the task is set up again with these
    // tags. The count of open sockets is taken last, after everything the set-up may do, because
    // TearDown compares against it.
    void SetUp() override {
        lib_ = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, lib_);
        // The second tag hands over the address of errnum_, not a value. It has to be a member so
        // that it stays valid for the whole test, while bridge calls store errors through it.
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib_)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
        open_before_ = hostos::testing::open_socket_count();
    }
    // Each test has to close every socket it opened. A test that leaves early through a failed
    // ASSERT can therefore report a leak here as well, as a consequence of the first failure.
    void TearDown() override { EXPECT_EQ(open_before_, hostos::testing::open_socket_count()) << "a socket leaked"; }

    // A listening TCP socket on the loopback address with a port the kernel chose.
    int32_t listener(uint16_t *port) {
        // The checks in this helper are EXPECT because ASSERT returns without a value and so does
        // not compile in a function that returns one. A failed step here does not stop the calling
        // test.
        int32_t s = bridge_socket(sk::kAfInet, sk::kSockStream, 0);
        EXPECT_GE(s, 0);
        // Port 0 asks the kernel to choose a free port, so tests do not clash over a fixed number.
        // The choice is known only after the bind, which is why getsockname follows.
        kvrl_sockaddr_in a = inet(kLoopback, 0);
        EXPECT_EQ(0, bridge_bind(s, sa(a), 16));
        EXPECT_EQ(0, bridge_listen(s, 5));
        kvrl_sockaddr_in got{};
        kvrl_socklen len = 16;
        EXPECT_EQ(0, bridge_getsockname(s, sa(got), &len));
        *port = port_of(got);
        return s;
    }

    // Any non-zero value switches non-blocking mode on. The ioctl takes a pointer, and the address
    // of the by-value parameter is good for the length of the call.
    int32_t set_nonblocking(int32_t s, int32_t on) { return bridge_ioctl(s, sk::kFionbio, &on); }

    kvrl_test::Opener opener_;
    kvrl_library *lib_ = nullptr;
    // Holds the last error stored for the task. Tests read it directly after the failing call, and
    // set it to 0 first where an older error could make the check pass by accident.
    int32_t errnum_ = 0;
    size_t open_before_ = 0;
};

TEST_F(Sockets, TheTaskGetsTheLibrarysMainInterface) {
    EXPECT_EQ(hostos::socket_interface(), task_socket_interface());
    EXPECT_EQ(lib_, hostos::socket_interface()->Data.lib_base);
    EXPECT_STREQ("main", hostos::socket_interface()->Data.name);
}

// An interface variable beats an interface, which beats a library base.
TEST(SocketSetUp, InterfaceLocationThenInterfaceThenBase) {
    // With false the opener leaves the task without a set-up, so each case below can run its own.
    kvrl_test::Opener o(false);
    kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
    // A second interface that differs from the host's by address. It borrows the tag list function
    // because the task set-up calls that function on the interface it picks; the other entries
    // stay null and are not used here.
    kvrl_socket_iface own{};
    own.socket_base_tag_list = hostos::socket_interface()->socket_base_tag_list;
    void *variable = &own;
    const struct {
        const char *name;
        bool base, iface, location;
        void *expected;
    } cases[] = {
        {"base", true, false, false, hostos::socket_interface()},
        {"interface over base", true, true, false, &own},
        {"location over both", true, true, true, &own},
        {"location over base", true, false, true, &own},
        {"none", false, false, false, nullptr},
    };
    kvrl_socket_iface other{};
    for (const auto &c : cases) {
        // Room for the three optional tags and the end tag that closes the list.
        kvrl_tag_item tags[4];
        int n = 0;
        if (c.base) {
            tags[n++] = {VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)};
        }
        if (c.iface) {
            // When a location is given too, this tag carries a different interface. If the set-up
            // wrongly preferred the plain interface, the result would be &other instead of &own,
            // so the two cannot be confused.
            tags[n++] = {VOSSIK_TAG_SOCKET_IFACE, KVRL_TAG_DATA(c.location ? &other : &own)};
        }
        if (c.location) {
            tags[n++] = {VOSSIK_TAG_SOCKET_IFACE_PTR, KVRL_TAG_DATA(&variable)};
        }
        tags[n] = {KVRL_TAG_END, 0};
        ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags)) << c.name;
        EXPECT_EQ(c.expected, task_socket_interface()) << c.name;
        // Needed in every round: a second set-up without a clean-up adds another record, and the
        // look-up would keep finding the first one, so later cases would see the first case's
        // interface.
        o.iface()->vossik_cleanup_task(o.iface(), nullptr);
    }
}

TEST(SocketSetUp, WithoutASocketLibraryEveryBridgeCallFails) {
    // This opener does set the task up, but without any socket tag, so a task record exists and
    // its socket interface is null.
    kvrl_test::Opener o;
    ASSERT_EQ(nullptr, task_socket_interface());
    kvrl_sockaddr_in a = inet(kLoopback, 80);
    kvrl_socklen len = 16;
    char buf[4] = {};
    int32_t v = 0;
    kvrl_fd_set set{};
    kvrl_sock_timeval tv{0, 0};
    // A braced list is evaluated from left to right, so the index in a failure message is the
    // position in this list: "call 3" is bridge_accept. The descriptors are placeholders, since no
    // call gets as far as a socket.
    const int32_t results[] = {
        bridge_socket(sk::kAfInet, sk::kSockStream, 0),
        bridge_bind(0, sa(a), 16),
        bridge_listen(0, 5),
        bridge_accept(0, sa(a), &len),
        bridge_connect(0, sa(a), 16),
        bridge_sendto(0, buf, 1, 0, sa(a), 16),
        bridge_send(0, buf, 1, 0),
        bridge_recvfrom(0, buf, 1, 0, sa(a), &len),
        bridge_recv(0, buf, 1, 0),
        bridge_shutdown(0, 2),
        bridge_setsockopt(0, sk::kSolSocket, sk::kSoReuseAddr, &v, 4),
        bridge_getsockopt(0, sk::kSolSocket, sk::kSoType, &v, &len),
        bridge_getsockname(0, sa(a), &len),
        bridge_getpeername(0, sa(a), &len),
        bridge_ioctl(0, sk::kFionbio, &v),
        bridge_close(0),
        bridge_select(1, &set, nullptr, nullptr, &tv),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
        EXPECT_EQ(-1, results[i]) << "call " << i;
    }
    // The calls that return pointers signal the same failure with null, so they cannot share the
    // table of -1 results.
    EXPECT_EQ(nullptr, bridge_inet_ntoa(0x7F000001));
    EXPECT_EQ(nullptr, bridge_gethostbyname("localhost"));
    EXPECT_EQ(nullptr, bridge_getservbyname("http", "tcp"));
}

// Errors arrive in the platform's numbering at the task's location.
TEST_F(Sockets, ErrorsUseBsdNumbers) {
    char buf[8];
    errnum_ = 0;
    // No socket with this number was opened, so the call must fail on the descriptor itself.
    EXPECT_EQ(-1, bridge_recv(200, buf, sizeof buf, 0));
    EXPECT_EQ(en::kEBADF, errnum_);
    EXPECT_EQ(-1, bridge_socket(28, sk::kSockStream, 0));  // no IPv6 here
    EXPECT_EQ(en::kEAFNOSUPPORT, errnum_);

    int32_t s = bridge_socket(sk::kAfInet, sk::kSockStream, 0);
    ASSERT_GE(s, 0);
    int32_t v = 1;
    EXPECT_EQ(-1, bridge_setsockopt(s, sk::kSolSocket, 0x4242, &v, 4));
    EXPECT_EQ(en::kENOPROTOOPT, errnum_);
    // A stream socket that was never connected has no peer to read from, which is a different
    // error from a bad descriptor.
    EXPECT_EQ(-1, bridge_recv(s, buf, sizeof buf, 0));
    EXPECT_EQ(en::kENOTCONN, errnum_);

    // A refused connection: the port of a listener that is gone.
    uint16_t port;
    // Opening and closing a listener yields a port that was free a moment ago and on which nothing
    // listens now, so the connect is refused at once instead of timing out.
    int32_t l = listener(&port);
    ASSERT_EQ(0, bridge_close(l));
    kvrl_sockaddr_in a = inet(kLoopback, port);
    EXPECT_EQ(-1, bridge_connect(s, sa(a), 16));
    EXPECT_EQ(en::kECONNREFUSED, errnum_);
    EXPECT_EQ(0, bridge_close(s));
    // The first close gave the number up, so the second must report a bad descriptor and not
    // succeed quietly.
    EXPECT_EQ(-1, bridge_close(s));
    EXPECT_EQ(en::kEBADF, errnum_);
}

TEST_F(Sockets, NonBlockingCallsWouldBlockAndReportThePendingError) {
    uint16_t port;
    int32_t l = listener(&port);
    // Without this the accept below would wait forever, as no client ever connects to this
    // listener.
    ASSERT_EQ(0, set_nonblocking(l, 1));
    kvrl_sockaddr_in peer{};
    kvrl_socklen len = 16;
    EXPECT_EQ(-1, bridge_accept(l, sa(peer), &len));
    EXPECT_EQ(en::kEWOULDBLOCK, errnum_);
    ASSERT_EQ(0, bridge_close(l));

    // Connecting to the closed port: in progress, then the socket's pending
    // error is the refusal.
    int32_t s = bridge_socket(sk::kAfInet, sk::kSockStream, 0);
    ASSERT_EQ(0, set_nonblocking(s, 1));
    kvrl_sockaddr_in a = inet(kLoopback, port);
    // Both outcomes are valid for a non-blocking connect over loopback: the kernel may report it
    // as in progress or deliver the refusal immediately. The branches check the same refusal by
    // the route it takes.
    int32_t r = bridge_connect(s, sa(a), 16);
    if (r == -1 && errnum_ == en::kEINPROGRESS) {
        // A connect that has finished, even by failing, makes the socket writable, so the write
        // set is the one to wait on. The five seconds only bound the wait when something is
        // broken.
        kvrl_fd_set w{};
        kvrl_fd_set_bit(s, &w);
        kvrl_sock_timeval tv{5, 0};
        EXPECT_EQ(1, bridge_select(s + 1, nullptr, &w, nullptr, &tv));
        int32_t err = 0;
        kvrl_socklen elen = 4;
        // Here the error number arrives as the option's value and not through errnum_, so this
        // value has to be translated to BSD numbering too.
        EXPECT_EQ(0, bridge_getsockopt(s, sk::kSolSocket, sk::kSoError, &err, &elen));
        EXPECT_EQ(4, elen);
        EXPECT_EQ(en::kECONNREFUSED, err);
    } else {
        EXPECT_EQ(-1, r);
        EXPECT_EQ(en::kECONNREFUSED, errnum_);
    }
    EXPECT_EQ(0, bridge_close(s));
}

TEST_F(Sockets, LoopbackTcp) {
    uint16_t port;
    int32_t l = listener(&port);
    // A descriptor set has a fixed number of bits; a larger number must not reach kvrl_fd_set_bit
    // below.
    ASSERT_LT(l, KVRL_FD_SETSIZE);
    int32_t c = bridge_socket(sk::kAfInet, sk::kSockStream, 0);
    kvrl_sockaddr_in a = inet(kLoopback, port);
    // The kernel completes the connection into the listener's backlog before anyone accepts it,
    // which lets a single thread play both client and server.
    ASSERT_EQ(0, bridge_connect(c, sa(a), 16));

    // WaitSelect reports the pending connection as readable.
    kvrl_fd_set r{};
    kvrl_fd_set_bit(l, &r);
    kvrl_sock_timeval tv{5, 0};
    // The first argument is the highest descriptor plus one, not a count of descriptors; the
    // result 1 is the number of ready ones.
    ASSERT_EQ(1, bridge_select(l + 1, &r, nullptr, nullptr, &tv));
    EXPECT_TRUE(kvrl_fd_isset(l, &r));

    kvrl_sockaddr_in peer{};
    kvrl_socklen len = 16;
    int32_t s = bridge_accept(l, sa(peer), &len);
    ASSERT_GE(s, 0);
    EXPECT_EQ(16, len);
    EXPECT_EQ(16, peer.sin_len);
    EXPECT_EQ(sk::kAfInet, peer.sin_family);
    EXPECT_EQ(0, std::memcmp(&peer.sin_addr, kLoopback, 4));
    kvrl_sockaddr_in mine{};
    // The length is both input and output: it gives the room available and comes back as the size
    // written. It is therefore reset before each call that fills in an address.
    len = 16;
    ASSERT_EQ(0, bridge_getsockname(c, sa(mine), &len));
    // The server sees the client under the port that the kernel gave the client's end, so the two
    // views must agree.
    EXPECT_EQ(port_of(mine), port_of(peer));
    len = 16;
    kvrl_sockaddr_in theirs{};
    ASSERT_EQ(0, bridge_getpeername(c, sa(theirs), &len));
    EXPECT_EQ(port, port_of(theirs));

    int32_t type = 0;
    kvrl_socklen tlen = 4;
    EXPECT_EQ(0, bridge_getsockopt(l, sk::kSolSocket, sk::kSoType, &type, &tlen));
    EXPECT_EQ(sk::kSockStream, type);
    int32_t on = 1;
    EXPECT_EQ(0, bridge_setsockopt(c, sk::kIpProtoTcp, sk::kTcpNoDelay, &on, 4));

    EXPECT_EQ(5, bridge_send(c, "hello", 5, 0));
    // The buffer starts zeroed and is longer than the five bytes received, so the text is
    // terminated for the string comparison although no end byte was sent.
    char buf[16] = {};
    EXPECT_EQ(5, bridge_recv(s, buf, sizeof buf, 0));
    EXPECT_STREQ("hello", buf);
    // Closing only the sending half lets the other side read to the end of the stream, reported as
    // 0 bytes, while both sockets remain open.
    EXPECT_EQ(0, bridge_shutdown(c, sk::kShutWr));
    EXPECT_EQ(0, bridge_recv(s, buf, sizeof buf, 0));  // end of stream

    // With nothing to read, a select with a zero timeout answers 0.
    kvrl_fd_set none{};
    kvrl_fd_set_bit(c, &none);
    kvrl_sock_timeval zero{0, 0};
    // The server side sent nothing, so the client socket is not readable. The select also has to
    // clear the bit that was set on entry, which the next check confirms.
    EXPECT_EQ(0, bridge_select(c + 1, &none, nullptr, nullptr, &zero));
    EXPECT_FALSE(kvrl_fd_isset(c, &none));
    for (int32_t x : {s, c, l}) {
        EXPECT_EQ(0, bridge_close(x));
    }
}

TEST_F(Sockets, LoopbackUdpWithSenderAndTimeouts) {
    int32_t a = bridge_socket(sk::kAfInet, sk::kSockDgram, 0);
    int32_t b = bridge_socket(sk::kAfInet, sk::kSockDgram, 0);
    kvrl_sockaddr_in any = inet(kLoopback, 0);
    // Both sockets can bind with the same address variable because its port is 0 and each bind
    // gets a port of its own; getsockname then reads them back.
    ASSERT_EQ(0, bridge_bind(a, sa(any), 16));
    ASSERT_EQ(0, bridge_bind(b, sa(any), 16));
    kvrl_sockaddr_in addr_a{}, addr_b{};
    kvrl_socklen len = 16;
    bridge_getsockname(a, sa(addr_a), &len);
    len = 16;
    bridge_getsockname(b, sa(addr_b), &len);

    EXPECT_EQ(3, bridge_sendto(a, "abc", 3, 0, sa(addr_b), 16));
    char buf[8] = {};
    kvrl_sockaddr_in from{};
    len = 16;
    // Peeking leaves the datagram in the queue, so the next call receives the same one again: a
    // single send serves both receives.
    EXPECT_EQ(3, bridge_recvfrom(b, buf, sizeof buf, sk::kMsgPeek, sa(from), &len));
    EXPECT_EQ(3, bridge_recvfrom(b, buf, sizeof buf, 0, sa(from), &len));
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
    EXPECT_EQ(port_of(addr_a), port_of(from));
    EXPECT_EQ(16, from.sin_len);

    // The receive timeout travels as 32-bit seconds and microseconds; a
    // receive that runs into it would block.
    kvrl_sock_timeval tv{0, 20000};
    EXPECT_EQ(0, bridge_setsockopt(b, sk::kSolSocket, sk::kSoRcvTimeo, &tv, sizeof tv));
    kvrl_sock_timeval got{};
    kvrl_socklen glen = sizeof got;
    EXPECT_EQ(0, bridge_getsockopt(b, sk::kSolSocket, sk::kSoRcvTimeo, &got, &glen));
    // Two 32-bit fields make 8 bytes, whatever the size of the host's own timeval.
    EXPECT_EQ(8, glen);
    EXPECT_EQ(0, got.tv_sec);
    EXPECT_EQ(20000, got.tv_usec);
    // The queue is empty after the second receive above, so this blocking call waits out the
    // timeout and then fails as a non-blocking one would.
    EXPECT_EQ(-1, bridge_recv(b, buf, sizeof buf, 0));
    EXPECT_EQ(en::kEWOULDBLOCK, errnum_);

    // A connected datagram socket sends without an address.
    EXPECT_EQ(0, bridge_connect(a, sa(addr_b), 16));
    EXPECT_EQ(2, bridge_send(a, "hi", 2, 0));
    EXPECT_EQ(2, bridge_recv(b, buf, sizeof buf, 0));
    EXPECT_EQ(0, bridge_close(a));
    EXPECT_EQ(0, bridge_close(b));
}

// A full send buffer that a test asked for: a non-blocking socket's sends
// (with and without an address) report would-block and send nothing, for
// as many sends as asked; a blocking socket sends meanwhile; closing the
// socket forgets what was left.
TEST_F(Sockets, AFullSendBufferMakesNonBlockingSendsWouldBlock) {
    int32_t a = bridge_socket(sk::kAfInet, sk::kSockDgram, 0);
    int32_t b = bridge_socket(sk::kAfInet, sk::kSockDgram, 0);
    kvrl_sockaddr_in any = inet(kLoopback, 0);
    ASSERT_EQ(0, bridge_bind(a, sa(any), 16));
    ASSERT_EQ(0, bridge_bind(b, sa(any), 16));
    kvrl_sockaddr_in addr_b{};
    kvrl_socklen len = 16;
    bridge_getsockname(b, sa(addr_b), &len);
    // The receiver must not block, because the loop that collects the datagrams below ends when a
    // receive finds nothing.
    ASSERT_EQ(0, set_nonblocking(b, 1));

    hostos::testing::set_blocked_sends(a, 3);
    // The send goes through and the count stays at 3: only sends on a non-blocking socket use up
    // the blocked ones.
    EXPECT_EQ(1, bridge_sendto(a, "1", 1, 0, sa(addr_b), 16)) << "a blocking socket waits for room";
    EXPECT_EQ(3u, hostos::testing::blocked_sends_left(a));
    // From here each failed send lowers the count: "2" leaves 2, "3" leaves 1, "4" leaves 0, and
    // "5" is sent.
    ASSERT_EQ(0, set_nonblocking(a, 1));
    errnum_ = 0;
    EXPECT_EQ(-1, bridge_sendto(a, "2", 1, 0, sa(addr_b), 16));
    EXPECT_EQ(en::kEWOULDBLOCK, errnum_);
    // The connect allows sends without an address, so the remaining blocked sends take the other
    // path with the same counter.
    ASSERT_EQ(0, bridge_connect(a, sa(addr_b), 16));
    errnum_ = 0;
    EXPECT_EQ(-1, bridge_send(a, "3", 1, 0));
    EXPECT_EQ(en::kEWOULDBLOCK, errnum_);
    EXPECT_EQ(1u, hostos::testing::blocked_sends_left(a));
    EXPECT_EQ(-1, bridge_send(a, "4", 1, 0));
    EXPECT_EQ(1, bridge_send(a, "5", 1, 0)) << "room again after the sends asked for";
    std::string got;
    char buf[8];
    // Each pass takes one datagram. The empty queue gives -1 and ends the loop, so the text
    // collected is exactly what was really sent, in order.
    for (int32_t n; (n = bridge_recv(b, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, size_t(n));
    }
    EXPECT_EQ("15", got) << "a send that would block sent nothing";

    hostos::testing::set_blocked_sends(a, 5);
    EXPECT_EQ(0, bridge_close(a));
    // The count must not survive the close, or a later socket given the same number would inherit
    // blocked sends.
    EXPECT_EQ(0u, hostos::testing::blocked_sends_left(a));
    EXPECT_EQ(0, bridge_close(b));
}

TEST_F(Sockets, NamesServicesAndAddressTexts) {
    // The address is passed as a number with the first octet in the top byte: 0x0AC803FF splits
    // into 0A, C8, 03, FF, which is 10.200.3.255.
    EXPECT_STREQ("127.0.0.1", bridge_inet_ntoa(0x7F000001));
    EXPECT_STREQ("10.200.3.255", bridge_inet_ntoa(0x0AC803FF));

    kvrl_hostent *h = bridge_gethostbyname("192.0.2.7");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(sk::kAfInet, h->h_addrtype);
    EXPECT_EQ(4, h->h_length);
    const uint8_t want[4] = {192, 0, 2, 7};
    EXPECT_EQ(0, std::memcmp(h->h_addr_list[0], want, 4));
    // The address list ends with a null pointer, so one address means that entry 1 is null.
    EXPECT_EQ(nullptr, h->h_addr_list[1]);

    const uint8_t three[3][4] = {{192, 0, 2, 1}, {192, 0, 2, 2}, {192, 0, 2, 3}};
    hostos::testing::set_host_addresses("three.test", three, 3);
    h = bridge_gethostbyname("three.test");
    ASSERT_NE(nullptr, h);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, std::memcmp(h->h_addr_list[i], three[i], 4)) << i;
    }
    EXPECT_EQ(nullptr, h->h_addr_list[3]);
    // The entries outlive the call that set them, so they are removed before other look-ups are
    // made.
    hostos::testing::clear_host_addresses();

    // The protocol takes part in the match, which is why "http" is found for tcp but not for udp;
    // a null protocol accepts any.
    const struct {
        const char *name, *proto;
        int port;  // -1: unknown
    } services[] = {{"http", "tcp", 80}, {"https", "tcp", 443}, {"domain", "udp", 53},
                    {"http", "udp", -1}, {"nosuch", "tcp", -1}, {"ntp", nullptr, 123}};
    for (const auto &c : services) {
        kvrl_servent *e = bridge_getservbyname(c.name, c.proto);
        if (c.port < 0) {
            EXPECT_EQ(nullptr, e) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, e) << c.name;
        // The port field is wider than 16 bits, so it is narrowed by value first; copying its
        // first two bytes directly would depend on the host's byte order. For 443 the bytes in p
        // are 0x01 0xBB.
        uint16_t low = static_cast<uint16_t>(e->s_port);
        uint8_t p[2];
        std::memcpy(p, &low, 2);  // network byte order
        EXPECT_EQ(c.port, kvrl::load_be16(p)) << c.name;
    }
}

TEST_F(Sockets, SocketNumbersFitADescriptorSet) {
    // All eight stay open together, so each needs a number of its own, and every one of them must
    // still fit a descriptor set.
    int32_t s[8];
    for (int32_t &x : s) {
        x = bridge_socket(sk::kAfInet, sk::kSockDgram, 0);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, KVRL_FD_SETSIZE);
        // A socket number is mapped to a descriptor of the host. The mapping must exist while the
        // socket is open and give -1 once it is closed.
        EXPECT_GE(hostos::testing::socket_host_descriptor(x), 0);
    }
    for (int32_t x : s) {
        EXPECT_EQ(0, bridge_close(x));
        EXPECT_EQ(-1, hostos::testing::socket_host_descriptor(x));
    }
    kvrl_fd_set set{};
    kvrl_sock_timeval tv{0, 0};
    // The set is empty and the timeout zero, so the descriptor count, one above the limit, is the
    // only thing that can be refused.
    EXPECT_EQ(-1, bridge_select(KVRL_FD_SETSIZE + 1, &set, nullptr, nullptr, &tv));
    EXPECT_EQ(en::kEINVAL, errnum_);
}

}  // namespace
