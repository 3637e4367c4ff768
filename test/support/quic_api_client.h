// Test support: our QUIC client on the library's public calls only
// (a context of KVRL_QUIC_method_client, SSL_new, SSL_do_handshake, stream
// objects, SSL_shutdown), non-blocking, with every wait a bounded loop that
// runs the connection's events.  It speaks the tests' minimal HTTP/3: a
// control stream with SETTINGS, then one bidirectional stream per request.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>
#include <kovrel/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test/support/h3.h"
#include "test/support/quic_wait.h"

namespace kvrl_test {

// Every error on the queue, oldest first, one per line; the queue is left
// empty.
inline std::string take_error_queue() {
    std::string out;
    for (;;) {
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const uint32_t e = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        if (e == 0) {
            return out;
        }
        char buf[256];
        out += std::string(ERR_code_to_text(e, buf)) + " at " + (func != nullptr ? func : "?") + ":" +
               std::to_string(line) + ((flags & 2) != 0 && data != nullptr ? std::string(" (") + data + ")" : "") +
               "\n";
    }
}

// A loopback IPv4 address with the port (host order), or null.
inline BIO_ADDR *loopback_bio_addr(int port) {
    const uint8_t ip[4] = {127, 0, 0, 1};
    BIO_ADDR *a = BIO_ADDR_new();
    // BIO_ADDR_set_raw takes the port in network order: bytes high, low.
    uint16_t port_net = 0;
    const uint8_t bytes[2] = {uint8_t(port >> 8), uint8_t(port)};
    std::memcpy(&port_net, bytes, 2);
    if (a != nullptr && BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, port_net) != 1) {
        BIO_ADDR_free(a);
        a = nullptr;
    }
    return a;
}

class QuicApiClient {
  public:
    struct Options {
        int port = 0;                    // the server's, on 127.0.0.1
        std::string ca;                  // trust anchor file (PEM)
        std::string host = "localhost";  // expected in the certificate
        std::string sni = "localhost";   // the name sent (none when empty)
        SSL_SESSION *session = nullptr;  // offered for resumption
        bool on_connection = false;      // ALPN and host set on the connection, not the context
        std::string tls13_suites;        // offered in this order (the library's default when empty)
        int handshake_ms = 10000;
    };

    QuicApiClient() = default;
    ~QuicApiClient() {
        for (SSL *s : streams_) {
            SSL_release(s);
        }
        SSL_release(conn_);
        SSL_CTX_release(ctx_);
    }
    QuicApiClient(const QuicApiClient &) = delete;
    QuicApiClient &operator=(const QuicApiClient &) = delete;

    SSL *conn() const { return conn_; }
    // A server in this program, stepped in every wait (our two sides);
    // the step says whether it moved any bytes.
    void set_peer_step(std::function<bool()> step) { peer_step_ = std::move(step); }
    // That server's socket and the wait before its next timer (capped),
    // waited on with ours in an idle round.
    void set_peer_wait(int socket, std::function<int64_t(int64_t)> wait_us) {
        peer_socket_ = socket;
        peer_wait_us_ = std::move(wait_us);
    }
    const std::string &why() const { return why_; }

    // Makes the connection and runs its handshake; false with why() set.
    bool connect(const Options &o) {
        static const unsigned char alpn[] = {2, 'h', '3'};
        ctx_ = SSL_CTX_create(KVRL_QUIC_method_client());
        if (ctx_ == nullptr) {
            return fail("no QUIC client context");
        }
        SSL_CTX_set_peer_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_file_path(ctx_, o.ca.c_str()) != 1) {
            return fail("the CA file does not load");
        }
        if (!o.tls13_suites.empty() && SSL_CTX_set_tls13_suite_list(ctx_, o.tls13_suites.c_str()) != 1) {
            return fail("the TLS 1.3 suites are refused");
        }
        // The protocol and the expected host name are set on the context,
        // which its connections copy, or on the connection itself.
        if (!o.on_connection && SSL_CTX_set_alpn_offer(ctx_, alpn, sizeof alpn) != 0) {
            return fail("the ALPN offer is refused");
        }
        if (!o.on_connection && X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_verify_param(ctx_), o.host.c_str(), 0) != 1) {
            return fail("the expected host is refused");
        }
        conn_ = SSL_new(ctx_);
        if (conn_ == nullptr) {
            return fail("SSL_new made no QUIC connection");
        }
        if (o.on_connection &&
            (SSL_set_alpn_offer(conn_, alpn, sizeof alpn) != 0 || SSL_set_expected_host(conn_, o.host.c_str()) != 1)) {
            return fail("the connection refuses the ALPN offer or the expected host");
        }
        if (!o.sni.empty() && SSL_control(conn_, 55, 0, const_cast<char *>(o.sni.c_str())) != 1) {
            return fail("the server name is refused");
        }
        if (o.session != nullptr && SSL_install_session(conn_, o.session) != 1) {
            return fail("the session is refused");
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
        BIO *bio = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        if (bio == nullptr) {
            BIO_closesocket(fd);
            return fail("no datagram BIO");
        }
        SSL_set_bio_pair(conn_, bio, bio);
        socket_ = fd;
        BIO_ADDR *peer = loopback_bio_addr(o.port);
        const int peer_ok = SSL_set_initial_peer_address(conn_, peer);
        BIO_ADDR_free(peer);
        if (peer_ok != 1) {
            return fail("the peer address is refused");
        }
        if (SSL_set_blocking(conn_, 0) != 1 || SSL_set_default_stream(conn_, SSL_DEFAULT_STREAM_MODE_NONE) != 1) {
            return fail("non-blocking mode or default-stream mode refused");
        }
        int r = 0;
        const bool done = run_until(
            [&] {
                r = SSL_do_handshake(conn_);
                return r == 1 || !wants_io(conn_, r);
            },
            o.handshake_ms);
        if (!done || r != 1) {
            return fail(done ? "the handshake failed" : "the handshake did not end in time");
        }
        return true;
    }

    // Runs the connection's events until pred() holds or ms elapsed; a
    // round that moved no bytes on either side waits for a datagram or the
    // next timer, at most a millisecond.
    template <class Pred>
    bool run_until(Pred pred, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            const uint64_t before = progress_;
            if (pred()) {
                return true;
            }
            SSL_process_events(conn_);
            const bool peer_moved = peer_step_ ? peer_step_() : false;
            if (pred()) {
                return true;
            }
            if (!peer_moved && progress_ == before) {
                int64_t us = quic_event_wait_us(conn_, 1000);
                if (peer_wait_us_) {
                    us = peer_wait_us_(us);
                }
                wait_readable({socket_, peer_socket_}, us);
            }
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Opens our control stream and sends SETTINGS.
    bool open_control() {
        SSL *s = SSL_open_stream(conn_, SSL_STREAM_FLAG_UNI);
        if (s == nullptr) {
            return fail("no control stream");
        }
        streams_.push_back(s);
        return write_all(s, h3::control_stream_preamble(), false, 5000);
    }

    // Writes all the bytes on the stream (concluding it after them when
    // asked), running events while the stream has no room.
    bool write_all(SSL *s, const h3::Bytes &data, bool conclude, int ms) {
        size_t off = 0;
        const size_t chunk = 65536;
        bool concluded = false;
        const bool ok = run_until(
            [&] {
                while (off < data.size() || (conclude && !concluded)) {
                    const size_t n = std::min(chunk, data.size() - off);
                    const bool last = off + n == data.size();
                    size_t written = 0;
                    const int r = SSL_write_with_flags(s, data.data() + off, n,
                                                       conclude && last ? SSL_WRITE_FLAG_CONCLUDE : 0, &written);
                    if (r == 1) {
                        off += written;
                        progress_ += written;
                        concluded = concluded || (conclude && last && off == data.size());
                        continue;
                    }
                    if (!wants_io(s, r)) {
                        failed_ = true;
                    }
                    return failed_;
                }
                return true;
            },
            ms);
        if (!ok || failed_) {
            failed_ = false;
            return fail("a stream write failed");
        }
        return true;
    }

    // Reads the stream to its end, handing each piece to sink as it comes.
    template <class Sink>
    bool read_stream(SSL *s, Sink sink, int ms) {
        uint64_t total = 0;
        bool end = false, bad = false;
        std::vector<uint8_t> buf(65536);
        run_until(
            [&] {
                for (;;) {
                    size_t n = 0;
                    const int r = SSL_read_sized(s, buf.data(), buf.size(), &n);
                    if (r == 1) {
                        sink(buf.data(), n);
                        total += n;
                        progress_ += n;
                        continue;
                    }
                    const int kind = SSL_classify_result(s, r);
                    end = kind == 6;
                    bad = !end && kind != 2 && kind != 3;
                    return end || bad;
                }
            },
            ms);
        if (!end) {
            fail(std::string(bad ? "a stream read failed" : "the stream did not end in time") + " after " +
                 std::to_string(total) + " bytes");
        }
        return end;
    }

    // Reads the stream to its end.
    std::optional<h3::Bytes> read_all(SSL *s, int ms) {
        h3::Bytes got;
        if (!read_stream(
                s, [&](const uint8_t *p, size_t n) { got.insert(got.end(), p, p + n); }, ms)) {
            return std::nullopt;
        }
        return got;
    }

    // One request on a new bidirectional stream; its response.
    std::optional<h3::Message> request(const std::string &method, const std::string &authority, const std::string &path,
                                       const h3::Bytes &body = {}, int ms = 30000) {
        SSL *s = SSL_open_stream(conn_, 0);
        if (s == nullptr) {
            fail("no request stream");
            return std::nullopt;
        }
        streams_.push_back(s);
        if (!write_all(s, h3::encode_request(method, authority, path, body), true, ms)) {
            return std::nullopt;
        }
        const auto raw = read_all(s, ms);
        if (!raw) {
            return std::nullopt;
        }
        h3::MessageReader r;
        if (r.feed(raw->data(), raw->size()) == h3::MessageReader::Status::error || !r.complete_at_fin()) {
            fail("the response is not a whole HTTP/3 message");
            return std::nullopt;
        }
        return r.message();
    }

    // One GET whose response body is counted, not kept (a bulk download):
    // the response's :status and body length once the stream ended on a
    // frame boundary after HEADERS.
    struct Counted {
        std::string status;
        uint64_t body = 0;
    };
    std::optional<Counted> get_counted(const std::string &authority, const std::string &path, int ms) {
        SSL *s = SSL_open_stream(conn_, 0);
        if (s == nullptr) {
            fail("no request stream");
            return std::nullopt;
        }
        streams_.push_back(s);
        if (!write_all(s, h3::encode_request("GET", authority, path, {}), true, ms)) {
            return std::nullopt;
        }
        // The frame walk: a frame's header is gathered whole, a HEADERS
        // payload too; DATA payloads are only counted.
        Counted c;
        h3::Bytes head;  // a frame's header, or a HEADERS payload
        uint64_t type = 0, left = 0;
        bool in_payload = false, have_headers = false, bad = false;
        const auto sink = [&](const uint8_t *p, size_t n) {
            while (n > 0 && !bad) {
                if (!in_payload) {
                    head.push_back(*p++);
                    --n;
                    size_t pos = 0;
                    uint64_t t = 0, len = 0;
                    if (h3::get_varint(head.data(), head.size(), pos, t) &&
                        h3::get_varint(head.data(), head.size(), pos, len)) {
                        type = t;
                        left = len;
                        in_payload = true;
                        head.clear();
                        bad = type == h3::frame_data && !have_headers;
                    }
                    continue;
                }
                const size_t take = size_t(std::min<uint64_t>(left, n));
                if (type == h3::frame_headers) {
                    head.insert(head.end(), p, p + take);
                } else if (type == h3::frame_data) {
                    c.body += take;
                }
                p += take;
                n -= take;
                left -= take;
                if (left == 0) {
                    if (type == h3::frame_headers && !have_headers) {
                        const auto fields = h3::decode_fields(head.data(), head.size());
                        bad = !fields.has_value();
                        for (const auto &f : fields.value_or(h3::FieldSection{})) {
                            if (f.name == ":status") {
                                c.status = f.value;
                            }
                        }
                        have_headers = true;
                    }
                    head.clear();
                    in_payload = false;
                }
            }
        };
        if (!read_stream(s, sink, ms)) {
            return std::nullopt;
        }
        if (bad || !have_headers || in_payload || !head.empty()) {
            fail("the response is not a whole HTTP/3 message");
            return std::nullopt;
        }
        return c;
    }

    // Closes the connection: SSL_shutdown until it reports the close done.
    bool close(int ms = 5000) {
        int r = 0;
        const bool done = run_until(
            [&] {
                r = SSL_shutdown(conn_);
                return r == 1 || r < 0;
            },
            ms);
        return done && r == 1 ? true : fail("SSL_shutdown did not complete");
    }

  private:
    static bool wants_io(SSL *s, int r) {
        const int kind = SSL_classify_result(s, r);
        return kind == 2 || kind == 3;
    }
    bool fail(const std::string &what) {
        why_ += what + "\n" + take_error_queue();
        return false;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *conn_ = nullptr;
    std::vector<SSL *> streams_;
    std::string why_;
    bool failed_ = false;
    std::function<bool()> peer_step_;
    std::function<int64_t(int64_t)> peer_wait_us_;
    int socket_ = -1, peer_socket_ = -1;
    uint64_t progress_ = 0;  // bytes moved, to tell busy rounds from idle ones
};

}  // namespace kvrl_test
