// The tests' UDP relay on its own: numbered datagrams through it to a
// plain echoing socket and back, counted and checked for order, loss and
// repeats against what the relay says it did.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "test/support/udp_relay.h"

namespace {

using kvrl_test::loopback_address;
using kvrl_test::RelayCounts;
using kvrl_test::RelayRates;
using kvrl_test::UdpRelay;

int udp_socket(int family, int *port) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    socklen_t len = 0;
    sockaddr_storage a = loopback_address(family, 0, &len);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return -1;
    }
    *port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// What arrived where: the numbers in arrival order.
struct Arrivals {
    std::vector<uint32_t> at_server;
    std::map<int, std::vector<uint32_t>> at_client;  // by client index
};

// Sends `count` numbered datagrams from each client through the relay in
// small batches; the server socket echoes each one back to whoever the
// relay sent it from.  Each batch, and the end, is drained until
// everything is settled: the relay has taken every datagram sent to it
// both ways and passed on all it meant to (nothing held, nothing between
// its receive and its send), and every datagram it passed on has been read
// here.  A relay thread that runs late on a busy machine only makes the
// wait longer; the wait ends anyway once nothing has arrived for a while
// (bounded), and the counts then show what went missing.
Arrivals exchange(UdpRelay &relay, int server_fd, int family, std::vector<int> &clients, uint32_t count) {
    Arrivals a;
    socklen_t rl = 0;
    const sockaddr_storage relay_addr = loopback_address(family, relay.port(), &rl);
    const auto settled = [&](uint64_t sent) {
        const RelayCounts c = relay.counts();
        size_t back = 0;
        for (const auto &[i, v] : a.at_client) {
            back += v.size();
        }
        for (int dir = 0; dir < 2; ++dir) {
            if (c.forwarded[dir] + c.dropped[dir] != c.received[dir] + c.duplicated[dir]) {
                return false;
            }
        }
        return c.received[0] >= sent && c.forwarded[0] == a.at_server.size() && c.received[1] == a.at_server.size() &&
               c.forwarded[1] == back;
    };
    const auto drain = [&](int quiet_ms, uint64_t sent) {
        for (int idle = 0; idle < quiet_ms && !settled(sent);) {
            std::vector<pollfd> fds{{server_fd, POLLIN, 0}};
            for (int c : clients) {
                fds.push_back({c, POLLIN, 0});
            }
            if (poll(fds.data(), nfds_t(fds.size()), 10) <= 0) {
                idle += 10;
                continue;
            }
            idle = 0;
            uint8_t buf[64];
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            ssize_t n;
            while ((n = recvfrom(server_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl)) == 4) {
                uint32_t v;
                std::memcpy(&v, buf, 4);
                a.at_server.push_back(v);
                sendto(server_fd, buf, 4, 0, reinterpret_cast<sockaddr *>(&from), fl);
                fl = sizeof from;
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                while (recv(clients[i], buf, sizeof buf, 0) == 4) {
                    uint32_t v;
                    std::memcpy(&v, buf, 4);
                    a.at_client[int(i)].push_back(v);
                }
            }
        }
    };
    for (uint32_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < clients.size(); ++c) {
            const uint32_t v = uint32_t(c) << 24 | i;
            sendto(clients[c], &v, 4, 0, reinterpret_cast<const sockaddr *>(&relay_addr), rl);
        }
        if (i % 32 == 31) {
            drain(2000, uint64_t(i + 1) * clients.size());
        }
    }
    drain(10000, uint64_t(count) * clients.size());
    return a;
}

struct Sockets {
    int server = -1, server_port = 0;
    std::vector<int> clients;
    explicit Sockets(int family, int nclients) {
        server = udp_socket(family, &server_port);
        for (int i = 0; i < nclients; ++i) {
            int p = 0;
            clients.push_back(udp_socket(family, &p));
        }
    }
    ~Sockets() {
        close(server);
        for (int c : clients) {
            close(c);
        }
    }
};

TEST(UdpRelay, WithoutImpairmentEveryDatagramPassesOnceInOrderToItsOwnClient) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Sockets s(family, 3);
        ASSERT_GE(s.server, 0);
        UdpRelay relay(loopback_address(family, s.server_port), 1, RelayRates{});
        ASSERT_TRUE(relay.ok());
        const Arrivals a = exchange(relay, s.server, family, s.clients, 200);
        const RelayCounts c = relay.counts();
        EXPECT_EQ(c.clients, 3u);
        ASSERT_EQ(a.at_server.size(), 600u);
        for (int i = 0; i < 3; ++i) {
            const std::vector<uint32_t> &back = a.at_client.count(i) ? a.at_client.at(i) : std::vector<uint32_t>();
            ASSERT_EQ(back.size(), 200u) << i;
            for (uint32_t k = 0; k < 200; ++k) {
                EXPECT_EQ(back[k], uint32_t(i) << 24 | k) << i;
            }
        }
        for (int dir = 0; dir < 2; ++dir) {
            EXPECT_EQ(c.received[dir], 600u);
            EXPECT_EQ(c.forwarded[dir], 600u);
            EXPECT_EQ(c.dropped[dir] + c.reordered[dir] + c.duplicated[dir], 0u);
        }
    }
}

TEST(UdpRelay, ImpairmentsHappenAtAboutTheirRatesAndMatchTheCounts) {
    const uint32_t n = 2000;
    const struct {
        const char *name;
        RelayRates rates;
    } cases[] = {{"drop 10 %", {0.10, 0, 0}},
                 {"reorder 10 %", {0, 0.10, 0}},
                 {"duplicate 10 %", {0, 0, 0.10}},
                 {"all at 5 %", {0.05, 0.05, 0.05}}};
    for (const auto &tc : cases) {
        const uint64_t seed = 0x6b6f7672656c0000ull + uint64_t(tc.rates.drop * 100 + tc.rates.reorder * 10);
        SCOPED_TRACE(std::string(tc.name) + ", seed " + std::to_string(seed));
        Sockets s(AF_INET, 1);
        UdpRelay relay(loopback_address(AF_INET, s.server_port), seed, tc.rates);
        ASSERT_TRUE(relay.ok());
        const Arrivals a = exchange(relay, s.server, AF_INET, s.clients, n);
        const RelayCounts c = relay.counts();
        ASSERT_EQ(c.received[0], n);
        EXPECT_EQ(c.forwarded[0], n - c.dropped[0] + c.duplicated[0]);
        EXPECT_EQ(a.at_server.size(), c.forwarded[0]);
        EXPECT_EQ(c.received[1], a.at_server.size());
        EXPECT_EQ(a.at_client.count(0) ? a.at_client.at(0).size() : 0u, c.forwarded[1]);
        const auto near = [&](uint64_t got, double rate, uint64_t of) {
            const double want = rate * double(of);
            return double(got) >= want * 0.6 && double(got) <= want * 1.4 + 1;
        };
        for (int dir = 0; dir < 2; ++dir) {
            EXPECT_TRUE(near(c.dropped[dir], tc.rates.drop, c.received[dir])) << dir << ": " << c.dropped[dir];
            EXPECT_TRUE(near(c.duplicated[dir], tc.rates.duplicate, c.received[dir] - c.dropped[dir]))
                << dir << ": " << c.duplicated[dir];
            // A held datagram may stay in place when it was the last of a
            // batch, so reordering shows as at most the count.
            EXPECT_TRUE(near(c.reordered[dir], tc.rates.reorder, c.received[dir] - c.dropped[dir]))
                << dir << ": " << c.reordered[dir];
        }
        // The server saw datagrams out of order exactly when reordering was
        // asked for, and repeats exactly when duplication was.
        size_t inversions = 0, repeats = 0;
        std::vector<bool> seen(n);
        for (size_t i = 0; i < a.at_server.size(); ++i) {
            const uint32_t v = a.at_server[i] & 0xffffff;
            repeats += seen[v] ? 1 : 0;
            seen[v] = true;
            inversions += i > 0 && v < (a.at_server[i - 1] & 0xffffff) ? 1 : 0;
        }
        EXPECT_EQ(inversions > 0, tc.rates.reorder > 0) << inversions;
        EXPECT_EQ(repeats, c.duplicated[0]);
    }
}

TEST(UdpRelay, TheSeedFixesTheDecisions) {
    const RelayRates rates{0.05, 0.05, 0.05};
    RelayCounts first{};
    for (int run = 0; run < 3; ++run) {
        const uint64_t seed = run < 2 ? 42 : 43;
        Sockets s(AF_INET, 1);
        UdpRelay relay(loopback_address(AF_INET, s.server_port), seed, rates);
        // One direction only: the server does not echo here, so the
        // sequence of datagrams the relay sees is fixed.
        socklen_t rl = 0;
        const sockaddr_storage to = loopback_address(AF_INET, relay.port(), &rl);
        for (uint32_t i = 0; i < 300; ++i) {
            sendto(s.clients[0], &i, 4, 0, reinterpret_cast<const sockaddr *>(&to), rl);
            // Wait for this datagram, and for a held one to have gone out,
            // before the next, so timing cannot change what is held back
            // (bounded: 2 s each).
            const auto done = [&] {
                const RelayCounts c = relay.counts();
                return c.received[0] > i && c.forwarded[0] + c.dropped[0] == c.received[0] + c.duplicated[0];
            };
            for (int t = 0; t < 4000 && !done(); ++t) {
                usleep(500);
            }
        }
        const RelayCounts c = relay.counts();
        ASSERT_EQ(c.received[0], 300u);
        if (run == 0) {
            first = c;
        } else if (run == 1) {
            EXPECT_EQ(c.dropped[0], first.dropped[0]);
            EXPECT_EQ(c.reordered[0], first.reordered[0]);
            EXPECT_EQ(c.duplicated[0], first.duplicated[0]);
        } else {
            EXPECT_FALSE(c.dropped[0] == first.dropped[0] && c.reordered[0] == first.reordered[0] &&
                         c.duplicated[0] == first.duplicated[0]);
        }
    }
}

TEST(UdpRelay, StopEndsTheThreadPromptlyAndClosesTheSocket) {
    Sockets s(AF_INET, 1);
    UdpRelay relay(loopback_address(AF_INET, s.server_port), 7, RelayRates{0, 1.0, 0});
    ASSERT_TRUE(relay.ok());
    // A datagram held for reordering with nothing after it still goes out.
    socklen_t rl = 0;
    const sockaddr_storage to = loopback_address(AF_INET, relay.port(), &rl);
    const uint32_t v = 99;
    sendto(s.clients[0], &v, 4, 0, reinterpret_cast<const sockaddr *>(&to), rl);
    pollfd p{s.server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    const auto t0 = std::chrono::steady_clock::now();
    relay.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    // Nothing is relayed any more.
    uint32_t drain;
    while (recv(s.server, &drain, 4, 0) == 4) {
    }
    sendto(s.clients[0], &v, 4, 0, reinterpret_cast<const sockaddr *>(&to), rl);
    EXPECT_EQ(poll(&p, 1, 100), 0);
    relay.stop();  // twice is harmless
}

}  // namespace
