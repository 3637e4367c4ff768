// Test support: our QUIC server on the library's public calls only (a
// listener of a KVRL_QUIC_method_server context, accepted connections with
// default-stream mode none, accepted streams), non-blocking and driven by
// bounded loops.  It answers the tests' minimal HTTP/3: a GET of a path it
// serves gets that body, a POST gets its own body back (so a client can
// compare what it uploaded), anything else 404.  The peer's
// unidirectional streams (control, QPACK) are read and their bytes kept.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/support/h3.h"
#include "test/support/quic_api_client.h"

namespace kvrl_test {

class QuicApiServer {
  public:
    struct Options {
        std::string cert, key;
        bool validate = true;  // address validation (Retry)
        std::map<std::string, h3::Bytes> files;
    };

    QuicApiServer() = default;
    ~QuicApiServer() {
        for (auto &c : conns_) {
            for (auto &s : c->streams) {
                SSL_release(s->ssl);
            }
            SSL_release(c->ssl);
        }
        SSL_release(listener_);
        SSL_CTX_release(ctx_);
    }
    QuicApiServer(const QuicApiServer &) = delete;
    QuicApiServer &operator=(const QuicApiServer &) = delete;

    // The listener on 127.0.0.1, a kernel-chosen port; false with why().
    bool start(const Options &o) {
        // Each file's response is encoded here, once: a GET then costs no
        // copy of its document, the first no more than the next.
        for (const auto &[path, body] : o.files) {
            files_[path] = std::make_shared<const h3::Bytes>(h3::encode_response(200, body));
        }
        ctx_ = SSL_CTX_create(KVRL_QUIC_method_server());
        if (ctx_ == nullptr) {
            return fail("no QUIC server context");
        }
        if (SSL_CTX_use_certificate_file(ctx_, o.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return fail("the certificate or key does not load");
        }
        SSL_CTX_set_alpn_choose_callback(ctx_, choose_h3, nullptr);
        listener_ = SSL_new_listener(ctx_, o.validate ? 0 : SSL_LISTENER_FLAG_NO_VALIDATE);
        if (listener_ == nullptr) {
            return fail("no listener");
        }
        const int fd = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        BIO_ADDR *any = loopback_bio_addr(0);
        const bool bound = fd >= 0 && any != nullptr && BIO_bind(fd, any, 0) == 1 && BIO_socket_nbio(fd, 1) == 1;
        BIO_ADDR_free(any);
        if (!bound) {
            if (fd >= 0) {
                BIO_closesocket(fd);
            }
            return fail("no UDP socket");
        }
        BIO_ADDR *local = BIO_ADDR_new();
        BIO_SOCKINFO info{local};
        if (BIO_sock_info(fd, BIO_SOCKINFO_LOCAL_ADDRESS, &info) == 1) {
            const unsigned short p = BIO_ADDR_rawport(local);
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
            port_ = (b[0] << 8) | b[1];
        }
        BIO_ADDR_free(local);
        BIO *bio = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        if (bio == nullptr) {
            BIO_closesocket(fd);
            return fail("no datagram BIO");
        }
        SSL_set_bio_pair(listener_, bio, bio);
        socket_ = fd;
        if (SSL_set_blocking(listener_, 0) != 1 || SSL_start_listening(listener_) != 1) {
            return fail("the listener does not listen");
        }
        return port_ != 0 ? true : fail("no local port");
    }

    int port() const { return port_; }
    // The listener's socket (the library's number).
    int socket() const { return socket_; }
    // The wait before the earliest timer of the listener and its
    // connections, in microseconds, at most cap.
    int64_t wait_us(int64_t cap) const {
        int64_t us = quic_event_wait_us(listener_, cap);
        for (const auto &c : conns_) {
            us = quic_event_wait_us(c->ssl, us);
        }
        return us;
    }
    SSL *listener() const { return listener_; }
    const std::string &why() const { return why_; }
    size_t connection_count() const { return conns_.size(); }
    SSL *connection(size_t i) const { return conns_[i]->ssl; }
    // Requests answered, per connection.
    size_t answered(size_t i) const { return conns_[i]->answered; }
    // The body of the last request that reached its end, per connection.
    const h3::Bytes &last_request_body(size_t i) const { return conns_[i]->last_body; }
    bool failed() const { return failed_; }

    // Releases every connection accepted so far (a long run of short
    // connections, such as a handshake benchmark, keeps none).
    void forget_connections() {
        for (auto &c : conns_) {
            for (auto &st : c->streams) {
                SSL_release(st->ssl);
            }
            SSL_release(c->ssl);
        }
        conns_.clear();
    }

    // One round: events, new connections, new streams, reads and writes;
    // whether it moved any bytes or took anything new.
    bool step() {
        const uint64_t before = progress_;
        SSL_process_events(listener_);
        for (SSL *a; (a = SSL_accept_incoming(listener_, SSL_ACCEPT_FLAG_NO_BLOCK)) != nullptr;) {
            auto c = std::make_unique<Conn>();
            c->ssl = a;
            if (SSL_set_blocking(a, 0) != 1 || SSL_set_default_stream(a, SSL_DEFAULT_STREAM_MODE_NONE) != 1 ||
                SSL_set_incoming_stream_rule(a, SSL_INCOMING_STREAM_POLICY_ACCEPT, 0) != 1) {
                fail("an accepted connection refused its settings");
            }
            conns_.push_back(std::move(c));
            ++progress_;
        }
        for (auto &c : conns_) {
            SSL_process_events(c->ssl);
            for (SSL *s; (s = SSL_take_incoming_stream(c->ssl, SSL_ACCEPT_STREAM_NO_BLOCK)) != nullptr;) {
                auto st = std::make_unique<Stream>();
                st->ssl = s;
                st->uni = SSL_get_stream_kind(s) == SSL_STREAM_KIND_READ;
                ++progress_;
                c->streams.push_back(std::move(st));
                if (!c->control_open) {
                    SSL *ctl = SSL_open_stream(c->ssl, SSL_STREAM_FLAG_UNI | SSL_STREAM_FLAG_NO_BLOCK);
                    if (ctl != nullptr) {
                        auto cs = std::make_unique<Stream>();
                        cs->ssl = ctl;
                        cs->reply = std::make_shared<const h3::Bytes>(h3::control_stream_preamble());
                        cs->writing = true;
                        cs->keep_open = true;
                        c->streams.push_back(std::move(cs));
                        c->control_open = true;
                    }
                }
            }
            for (auto &st : c->streams) {
                serve(*c, *st);
            }
        }
        return progress_ != before;
    }

    // Steps until pred() holds or ms elapsed; a round that moved nothing
    // waits for a datagram or the next timer, at most a millisecond.
    template <class Pred>
    bool run_until(Pred pred, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            const bool moved = step();
            if (pred()) {
                return true;
            }
            if (!moved) {
                wait_readable({socket_}, wait_us(1000));
            }
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                         unsigned int inlen, void *) {
        for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
            if (in[i] == 2 && i + 3 <= inlen && in[i + 1] == 'h' && in[i + 2] == '3') {
                *out = in + i + 1;
                *outlen = 2;
                return 0;
            }
        }
        return 2;  // no acceptable protocol: the handshake fails
    }

  private:
    struct Stream {
        SSL *ssl = nullptr;
        bool uni = false;
        bool writing = false, done = false, keep_open = false;
        h3::MessageReader request;
        std::shared_ptr<const h3::Bytes> reply;
        size_t sent = 0;
    };
    struct Conn {
        SSL *ssl = nullptr;
        bool control_open = false;
        size_t answered = 0;
        h3::Bytes last_body;
        std::vector<std::unique_ptr<Stream>> streams;
    };

    void serve(Conn &c, Stream &st) {
        if (st.done) {
            return;
        }
        if (!st.writing) {
            uint8_t buf[65536];
            for (;;) {
                size_t n = 0;
                const int r = SSL_read_sized(st.ssl, buf, sizeof buf, &n);
                if (r == 1) {
                    progress_ += n;
                    if (!st.uni && st.request.feed(buf, n) == h3::MessageReader::Status::error) {
                        fail("a request that is not HTTP/3");
                        st.done = true;
                        return;
                    }
                    continue;
                }
                const int kind = SSL_classify_result(st.ssl, r);
                if (kind == 2 || kind == 3) {
                    return;  // more later
                }
                if (kind != 6 || st.uni) {
                    st.done = true;  // a unidirectional stream ended, or a reset
                    return;
                }
                break;  // the request is whole
            }
            if (!st.request.complete_at_fin()) {
                fail("a request stream ended inside a message");
                st.done = true;
                return;
            }
            st.reply = answer(st.request.message());
            c.last_body = st.request.message().body;
            st.writing = true;
        }
        const h3::Bytes &reply = *st.reply;
        while (st.sent < reply.size() || !st.keep_open) {
            const size_t n = std::min<size_t>(65536, reply.size() - st.sent);
            const bool last = st.sent + n == reply.size();
            size_t written = 0;
            const int r = SSL_write_with_flags(st.ssl, reply.data() + st.sent, n,
                                               last && !st.keep_open ? SSL_WRITE_FLAG_CONCLUDE : 0, &written);
            if (r != 1) {
                const int kind = SSL_classify_result(st.ssl, r);
                if (kind != 2 && kind != 3) {
                    fail("a response write failed");
                    st.done = true;
                }
                return;
            }
            st.sent += written;
            progress_ += written;
            if (last && st.sent == reply.size() && !st.keep_open) {
                st.done = true;
                ++c.answered;
                return;
            }
        }
        st.done = true;  // the control stream stays open with its SETTINGS sent
    }

    // The response; a file's was encoded at the start and is shared by
    // every GET of it.
    std::shared_ptr<const h3::Bytes> answer(const h3::Message &m) {
        const auto method = m.field(":method");
        const auto path = m.field(":path");
        if (method == "POST") {
            return std::make_shared<const h3::Bytes>(h3::encode_response(200, m.body));
        }
        if (method == "GET" && path.has_value()) {
            const auto it = files_.find(*path);
            if (it != files_.end()) {
                return it->second;
            }
        }
        return std::make_shared<const h3::Bytes>(h3::encode_response(404, h3::Bytes{}, "text/plain"));
    }

    bool fail(const std::string &what) {
        failed_ = true;
        why_ += what + "\n" + take_error_queue();
        return false;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *listener_ = nullptr;
    int port_ = 0;
    int socket_ = -1;
    std::map<std::string, std::shared_ptr<const h3::Bytes>> files_;  // encoded responses
    std::vector<std::unique_ptr<Conn>> conns_;
    std::string why_;
    bool failed_ = false;
    uint64_t progress_ = 0;  // bytes moved and objects taken
};

}  // namespace kvrl_test
