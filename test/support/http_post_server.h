// Test support: an HTTP/1.1 server on a kernel-chosen loopback port that
// hands the body of each POST to a handler and answers 200 with the
// handler's bytes under the given content type.  It serves one connection
// at a time and keeps a connection open while the client asks for
// keep-alive; "silent" accepts connections and never answers (for timeout
// tests).  The serving thread runs as a task of the session.
#pragma once

#include "test/support/task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvrl_test {

class HttpPostServer {
  public:
    using Bytes = std::vector<unsigned char>;
    using Handler = std::function<Bytes(const Bytes &)>;

    HttpPostServer(const Session &s, Handler handler, std::string content_type, bool silent = false)
        : handler_(std::move(handler)), type_(std::move(content_type)), silent_(silent) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this, &s] {
            Task task(s);
            serve();
        });
    }
    ~HttpPostServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    HttpPostServer(const HttpPostServer &) = delete;
    HttpPostServer &operator=(const HttpPostServer &) = delete;
    int port() const { return port_; }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            timeval tv{10, 0};
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            connections_++;
            if (silent_) {
                // Accept and never answer: read until the client gives up.
                char buf[1024];
                while (!stop_ && recv(c, buf, sizeof(buf), 0) > 0) {
                }
                close(c);
                continue;
            }
            while (!stop_ && one_request(c)) {
            }
            close(c);
        }
    }
    bool one_request(int c) {
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (recv(c, &ch, 1, 0) != 1) {
                return false;
            }
            head += ch;
        }
        size_t len = 0;
        const size_t p = head.find("Content-Length:");
        if (p != std::string::npos) {
            len = std::stoul(head.substr(p + 15));
        }
        const bool close_after = head.find("Connection: close") != std::string::npos ||
                                 head.find("Connection: keep-alive") == std::string::npos;
        Bytes body(len);
        size_t got = 0;
        while (got < len) {
            const ssize_t n = recv(c, body.data() + got, len - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        requests_++;
        const Bytes out = handler_(body);
        const std::string hdr = "HTTP/1.1 200 OK\r\nContent-Type: " + type_ +
                                "\r\nContent-Length: " + std::to_string(out.size()) + "\r\n" +
                                (close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n") + "\r\n";
        // One send: a second small segment would wait for the client's
        // delayed acknowledgement.
        std::string all = hdr;
        all.append(reinterpret_cast<const char *>(out.data()), out.size());
        send(c, all.data(), all.size(), MSG_NOSIGNAL);
        return !close_after;
    }
    Handler handler_;
    std::string type_;
    bool silent_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace kvrl_test
