// Test support: a scripted HTTP peer on a loopback socket the kernel
// gives a port, run by a thread of its own.  It reads each request (the
// header and a body of its Content-Length) and answers the next reply of
// its script, byte by byte when asked; it keeps a connection open or
// closes it as each reply says.  Every wait is bounded, and the destructor
// stops the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

struct Reply {
    std::string bytes;
    bool close = true;                      // close the connection after this reply
    int per_write = 0;                      // bytes per write (0: all at once) ...
    size_t slow_bytes = std::string::npos;  // ... for this many first bytes
    bool silent = false;                    // answer nothing and keep the connection open
    bool no_request = false;                // answer at once, without reading a request (a proxy tunnel's peer)
};

struct Request {
    int connection;  // the number of the connection it came on, from 0
    std::string text;
};

class Peer {
  public:
    // repeat_last: the last reply answers every further request.
    explicit Peer(std::vector<Reply> script, bool repeat_last = false)
        : script_(std::move(script)), repeat_last_(repeat_last) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) {
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listen_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

  private:
    // Waits for the descriptor for at most ms milliseconds, or until stop.
    bool wait_readable(int fd, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    // One request: its header and a body of its Content-Length.  False
    // when the client closed or went quiet.
    bool read_request(int fd, std::string *pending, std::string *out) {
        for (;;) {
            const size_t end = pending->find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                std::string head = pending->substr(0, end);
                for (auto &ch : head) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                if (size_t cl = head.find("content-length:"); cl != std::string::npos) {
                    body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
                }
                if (pending->size() >= end + 4 + body) {
                    *out = pending->substr(0, end + 4 + body);
                    pending->erase(0, end + 4 + body);
                    return true;
                }
            }
            if (!wait_readable(fd, 5000)) {
                return false;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return false;
            }
            pending->append(buf, static_cast<size_t>(n));
        }
    }

    void send_reply(int fd, const Reply &r) {
        for (size_t off = 0, n = 0; off < r.bytes.size() && !stop_; off += n) {
            const bool slow = r.per_write > 0 && off < r.slow_bytes;
            n = slow ? std::min(static_cast<size_t>(r.per_write), r.bytes.size() - off) : r.bytes.size() - off;
            if (::send(fd, r.bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                return;
            }
            if (slow) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    void run() {
        size_t next = 0;
        int connection = 0;
        while (!stop_) {
            if (!wait_readable(listen_, 10000)) {
                return;
            }
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::string pending;
            for (;;) {
                if (next >= script_.size() && !(repeat_last_ && !script_.empty())) {
                    break;
                }
                const Reply &r = script_[std::min(next, script_.size() - 1)];
                std::string req;
                if (!r.no_request && !read_request(fd, &pending, &req)) {
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back({connection, req});
                }
                ++next;
                if (r.silent) {
                    while (wait_readable(fd, 10000)) {
                        char buf[256];
                        if (::recv(fd, buf, sizeof buf, 0) <= 0) {
                            break;
                        }
                    }
                    break;
                }
                send_reply(fd, r);
                if (r.close) {
                    break;
                }
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            ++connection;
        }
    }

    std::vector<Reply> script_;
    bool repeat_last_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace http_test
