// Test support: a UDP relay on loopback between QUIC clients and one
// server, which drops, reorders and repeats datagrams at set rates from a
// seeded generator (print the seed; the same seed takes the same decisions
// for the same sequence of datagrams).  Clients send to port(); each client
// address gets its own socket towards the server, so the server's answers
// go back to the client they belong to.  The relay runs on its own thread,
// which checks for stop() at least every 20 ms; held (reordered) datagrams
// go out within a few milliseconds even when nothing follows them, and the
// number of client addresses is bounded.  Link udp_relay.cpp once into a
// program that uses it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kvrl_test {

struct RelayRates {
    double drop = 0;       // share of datagrams not forwarded
    double reorder = 0;    // share held back and sent after the next one
    double duplicate = 0;  // share sent twice
};

// What the relay did, in each direction (to the server, to the clients).
struct RelayCounts {
    uint64_t received[2] = {0, 0};
    uint64_t forwarded[2] = {0, 0};  // sends, repeats included
    uint64_t dropped[2] = {0, 0};
    uint64_t reordered[2] = {0, 0};
    uint64_t duplicated[2] = {0, 0};
    uint64_t clients = 0;  // client addresses seen
};

class UdpRelay {
  public:
    // Relays to the server at `server` (IPv4 or IPv6 loopback; the relay
    // listens on the same family's loopback address).
    UdpRelay(const sockaddr_storage &server, uint64_t seed, RelayRates rates);
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    // Whether the socket and thread are up; the port clients send to.
    bool ok() const { return ok_; }
    int port() const { return port_; }
    uint64_t seed() const { return seed_; }
    // Ends the thread and closes every socket (also done on destruction).
    void stop();
    RelayCounts counts() const;

    static constexpr int max_clients = 64;

  private:
    struct Held {
        bool held = false;
        uint8_t data[65536];
        size_t len = 0;
        sockaddr_storage to{};
        socklen_t to_len = 0;
        int fd = -1;
        int64_t since_us = 0;
    };
    struct Client {
        sockaddr_storage addr{};
        socklen_t addr_len = 0;
        int fd = -1;  // towards the server
    };

    void run();
    void impair(int dir, int fd, const uint8_t *data, size_t len, const sockaddr_storage &to, socklen_t to_len);
    void send_one(int dir, int fd, const uint8_t *data, size_t len, const sockaddr_storage &to, socklen_t to_len);
    void release_held(int dir);
    double draw();
    Client *client_for(const sockaddr_storage &addr, socklen_t len);

    sockaddr_storage server_{};
    socklen_t server_len_ = 0;
    uint64_t seed_;
    uint64_t state_;
    RelayRates rates_;
    int front_ = -1;
    int port_ = 0;
    bool ok_ = false;
    Client clients_[max_clients];
    int nclients_ = 0;
    Held held_[2];
    mutable std::mutex mu_;
    RelayCounts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The loopback address of the family (AF_INET or AF_INET6) with the port.
sockaddr_storage loopback_address(int family, int port, socklen_t *len = nullptr);

}  // namespace kvrl_test
