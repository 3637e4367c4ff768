// What the OCSP tests share: the certtool fixtures (made at test time by
// test/vectors/ocsp/make.sh for the loopback port of the responder), the
// responder the tests answer with, and a loopback OCSP-over-HTTP server.
#pragma once

#include "test/crypto/x509/peer_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/mem.h"
#include "internal/ocsp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace ocsp_test {

using kvrl_test::Bytes;
using Cert = kvrl::Owned<X509, X509_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;
using Request = kvrl::Owned<OCSP_REQUEST, OCSP_REQUEST_free>;
using Response = kvrl::Owned<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using Basic = kvrl::Owned<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using CertId = kvrl::Owned<OCSP_CERTID, OCSP_CERTID_free>;
using Time = kvrl::Owned<ASN1_TIME, ASN1_STRING_free>;

inline void free_certs(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}
using Certs = kvrl::Owned<KOVREL_SK, free_certs>;

// A listening loopback socket on a port the kernel picks.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The fixtures of one test program, made once.
struct Fixtures {
    std::string dir;
    Listener listener;
    bool ready = false;

    Fixtures() {
        char tmpl[] = "/tmp/kovrel-ocsp-XXXXXX";
        if (!kvrl_test::have_certtool() || mkdtemp(tmpl) == nullptr || listener.port() == 0) {
            return;
        }
        dir = tmpl;
        const kvrl_test::Ran r = kvrl_test::run("sh " + kvrl_test::vector_path("ocsp/make.sh") + " " + dir + " " +
                                                std::to_string(listener.port()));
        ready = r.status == 0;
        if (!ready) {
            std::fprintf(stderr, "make.sh failed: %s\n", r.out.c_str());
        }
    }
    ~Fixtures() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

inline Fixtures &fixtures() {
    static Fixtures f;
    return f;
}

// The first error the OCSP library raised (the ones below it, raised by
// the calls it made, come before it on the queue), taken off the queue
// with everything older; all zero when there is none.
inline kvrl_test::Raised first_ocsp_error() {
    const char *data = nullptr;
    int flags = 0;
    while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) {
        if (ERR_CODE_LIB(code) == ERR_LIB_OCSP) {
            return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF,
                    data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
        }
    }
    return {};
}

inline Cert load_cert(const std::string &name) {
    BIO *b = BIO_new_file(fixtures().path(name + ".pem").c_str(), "r");
    X509 *x = b == nullptr ? nullptr : PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return Cert(x);
}

inline Key load_key(const std::string &name) {
    BIO *b = BIO_new_file(fixtures().path(name + ".key").c_str(), "r");
    EVP_PKEY *k = b == nullptr ? nullptr : PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return Key(k);
}

template <class T>
Bytes der(const T *v, int (*i2d)(const T *, unsigned char **)) {
    return kvrl_test::der_of(v, i2d);
}

inline Response decode_response(const Bytes &b) {
    const unsigned char *p = b.data();
    return Response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(b.size())));
}

inline Request decode_request(const Bytes &b) {
    const unsigned char *p = b.data();
    return Request(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(b.size())));
}

// A loopback OCSP server: each POST body (or GET path in base64) goes to
// answer, whose DER is sent back as "application/ocsp-response".  It runs
// on a thread with its own task of the opener and stops with the object.
class Server {
  public:
    Server(const kvrl_test::Session &s, int listen_fd, std::function<Bytes(const Bytes &)> answer)
        : listen_(listen_fd), answer_(std::move(answer)), thread_([this, &s] { run(s); }) {}
    ~Server() {
        stop_ = true;
        thread_.join();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    int served() const { return served_; }

  private:
    bool wait(int fd) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }
    static std::string unescape(const std::string &s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    void serve(int fd) {
        std::string in;
        size_t end = std::string::npos;
        size_t body = 0;
        for (;;) {
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                std::string head = in.substr(0, end);
                for (auto &ch : head) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                if (const size_t cl = head.find("content-length:"); cl != std::string::npos) {
                    body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
                }
            }
            if (end != std::string::npos && in.size() >= end + 4 + body) {
                break;
            }
            char buf[4096];
            if (!wait(fd)) {
                return;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        Bytes request;
        if (in.rfind("GET ", 0) == 0) {
            const size_t sp = in.find(' ', 4);
            std::string path = in.substr(4, sp - 4);
            path = unescape(path.substr(path.rfind('/') + 1));
            request = kvrl_test::from_base64(path);
        } else {
            request.assign(in.begin() + static_cast<long>(end) + 4, in.begin() + static_cast<long>(end + 4 + body));
        }
        const Bytes resp = answer_(request);
        std::string out = "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
                          std::to_string(resp.size()) + "\r\n\r\n";
        out.append(resp.begin(), resp.end());
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ++served_;
    }
    void run(const kvrl_test::Session &s) {
        kvrl_test::Task task(s);
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            serve(fd);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    int listen_;
    std::function<Bytes(const Bytes &)> answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

}  // namespace ocsp_test
