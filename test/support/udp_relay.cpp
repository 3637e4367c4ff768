/*
 * Carries datagrams between a front socket that clients send to and one server, spoiling some on
 * the way. A single thread, started by the constructor, polls the sockets, finds or makes the
 * sender's client entry, and passes each datagram through the impairment step, which drops it,
 * parks it or sends it. Direction 0 is towards the server and 1 towards the clients; each has one
 * slot for a parked datagram. The sockets in use, client table, slots and generator state belong
 * to that thread until it is joined, so the mutex guards just the counters, which other threads
 * may read meanwhile.
 */
#include "test/support/udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace kvrl_test {

namespace {

// Monotonic, so a change of the wall clock can neither stretch nor cut short the time a datagram
// is held. For example, 3 s and 2500000 ns give 3002500.
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

socklen_t family_len(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Compares family, port and address field by field; padding and the IPv6 flow label and scope take
// no part. The family check must come first, because the casts below rely on it.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto &x = reinterpret_cast<const sockaddr_in &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// A non-blocking UDP socket bound to the family's loopback on a
// kernel-chosen port; -1 on failure.
int bound_socket(int family, int *port) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    socklen_t len = 0;
    sockaddr_storage a = loopback_address(family, 0, &len);
    // Binding to port 0 lets the kernel choose, so the address is read back to learn the real
    // port.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    // The relay loop reads each socket until a read fails; a blocking socket would stall it there
    // once the queue was empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (port != nullptr) {
        *port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
    }
    return fd;
}

}  // namespace

sockaddr_storage loopback_address(int family, int port, socklen_t *len) {
    sockaddr_storage s{};
    if (family == AF_INET6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(s);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(uint16_t(port));
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(s);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
    }
    if (len != nullptr) {
        *len = family_len(family);
    }
    return s;
}

UdpRelay::UdpRelay(const sockaddr_storage &server, uint64_t seed, RelayRates rates)
    : server_(server), server_len_(family_len(server.ss_family)), seed_(seed), state_(seed), rates_(rates) {
    front_ = bound_socket(server.ss_family, &port_);
    if (front_ < 0) {
        return;
    }
    ok_ = true;
    // Started last, since the thread uses the front socket at once. If the bind failed there is no
    // thread, and stop() has nothing to join.
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() { stop(); }

// May be called again, as the destructor does after an explicit stop: the join is skipped, and the
// reset count and descriptor keep anything from being closed twice.
void UdpRelay::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closing waits for the join, because the thread polls and reads these descriptors and adds
    // clients.
    for (int i = 0; i < nclients_; ++i) {
        close(clients_[i].fd);
    }
    nclients_ = 0;
    if (front_ >= 0) {
        close(front_);
        front_ = -1;
    }
}

RelayCounts UdpRelay::counts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

// splitmix64: small, and the same decisions on every platform.
double UdpRelay::draw() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits fill a double's precision exactly, giving a value in [0, 1). Compared with
    // "<", a rate of 0 therefore never fires and a rate of 1 always does.
    return double(z >> 11) / double(uint64_t(1) << 53);
}

// Looks the sender up by address and adds it on first sight. Null means the table is full or no
// socket could be made; run() then discards the datagram before it is counted or uses up any
// draws.
UdpRelay::Client *UdpRelay::client_for(const sockaddr_storage &addr, socklen_t len) {
    for (int i = 0; i < nclients_; ++i) {
        if (same_address(clients_[i].addr, addr)) {
            return &clients_[i];
        }
    }
    if (nclients_ == max_clients) {
        return nullptr;
    }
    const int fd = bound_socket(addr.ss_family, nullptr);
    if (fd < 0) {
        return nullptr;
    }
    Client &c = clients_[nclients_++];
    c.addr = addr;
    c.addr_len = len;
    c.fd = fd;
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.clients;
    return &c;
}

void UdpRelay::send_one(int dir, int fd, const uint8_t *data, size_t len, const sockaddr_storage &to,
                        socklen_t to_len) {
    // Failed sends are ignored, as loss is normal for UDP, and leave the forwarded count
    // unchanged.
    if (sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&to), to_len) == ssize_t(len)) {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_.forwarded[dir];
    }
}

void UdpRelay::release_held(int dir) {
    Held &h = held_[dir];
    if (h.held) {
        // The slot is freed before sending; the data stays in place, as nothing refills it until
        // this returns.
        h.held = false;
        send_one(dir, h.fd, h.data, h.len, h.to, h.to_len);
    }
}

void UdpRelay::impair(int dir, int fd, const uint8_t *data, size_t len, const sockaddr_storage &to, socklen_t to_len) {
    // Three draws for every datagram, whatever the rates, so that a seed
    // means the same thing across rate settings.
    const double d = draw(), r = draw(), u = draw();
    std::unique_lock<std::mutex> lock(mu_);
    ++counts_.received[dir];
    if (d < rates_.drop) {
        ++counts_.dropped[dir];
        return;
    }
    Held &h = held_[dir];
    // One slot per direction: while it is taken, a datagram that drew a reorder is sent normally.
    // With A parked, B goes out and then A, so the receiver sees B, A. A parked datagram is never
    // duplicated, whatever its third draw.
    if (!h.held && r < rates_.reorder) {
        ++counts_.reordered[dir];
        // Released before sending because send_one() takes the same non-recursive mutex. The slot
        // needs no lock, being used by this thread alone.
        lock.unlock();
        h.held = true;
        std::memcpy(h.data, data, len);
        h.len = len;
        h.to = to;
        h.to_len = to_len;
        h.fd = fd;
        h.since_us = now_us();
        return;
    }
    const bool twice = u < rates_.duplicate;
    if (twice) {
        ++counts_.duplicated[dir];
    }
    lock.unlock();
    send_one(dir, fd, data, len, to, to_len);
    if (twice) {
        send_one(dir, fd, data, len, to, to_len);
    }
    // Sending the parked datagram after this one is what makes the reordering. A dropped datagram
    // returns earlier and does not release it.
    release_held(dir);
}

void UdpRelay::run() {
    uint8_t buf[65536];
    while (!stop_) {
        pollfd fds[1 + max_clients];
        fds[0] = {front_, POLLIN, 0};
        // Clients added during this pass lie beyond n and are first polled and read in the next
        // one.
        const int n = nclients_;
        for (int i = 0; i < n; ++i) {
            fds[1 + i] = {clients_[i].fd, POLLIN, 0};
        }
        // A short wait while something is parked lets the age check below run soon, even with no
        // traffic.
        const bool holding = held_[0].held || held_[1].held;
        poll(fds, nfds_t(1 + n), holding ? 2 : 20);
        // From the clients towards the server.
        for (int spins = 0; spins < 256; ++spins) {
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t got = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // Zero is a valid empty datagram, so only a negative result ends the drain. The limit
            // of 256 reads keeps one busy socket from starving the others or delaying the stop
            // check.
            if (got < 0) {
                break;
            }
            Client *c = client_for(from, from_len);
            if (c != nullptr) {
                impair(0, c->fd, buf, size_t(got), server_, server_len_);
            }
        }
        // From the server back to each client.
        for (int i = 0; i < n; ++i) {
            for (int spins = 0; spins < 256; ++spins) {
                const ssize_t got = recv(clients_[i].fd, buf, sizeof buf, 0);
                if (got < 0) {
                    break;
                }
                impair(1, front_, buf, size_t(got), clients_[i].addr, clients_[i].addr_len);
            }
        }
        const int64_t now = now_us();
        for (int dir = 0; dir < 2; ++dir) {
            // Frees a datagram that no successor has pushed out after 2000 microseconds; otherwise
            // the last one of a flight could wait indefinitely.
            if (held_[dir].held && now - held_[dir].since_us >= 2000) {
                release_held(dir);
            }
        }
    }
}

}  // namespace kvrl_test
