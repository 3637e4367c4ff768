// The DTLS listener's ClientHello and cookie path: datagrams (each with a
// two-byte length, the first byte choosing the sender) go through the
// stateless listen and through a validating listener.  Every answer of the
// stateless listen is a HelloVerifyRequest that echoes its ClientHello's
// epoch and sequence; the listener keeps to its pending limit and leaves
// nothing behind when freed.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/d1_listener.h"

#include <cstring>
#include <vector>

namespace {

// sizeof counts the terminating zero, so the cookie is 12 bytes, not 11. Both callbacks use sizeof
// and therefore agree.
constexpr unsigned char kCookie[] = "fuzz cookie";

int make_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    std::memcpy(cookie, kCookie, sizeof kCookie);
    *len = sizeof kCookie;
    return 1;
}

// The length test comes first, so memcmp runs only over exactly 12 bytes.
int check_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
    return len == sizeof kCookie && std::memcmp(cookie, kCookie, len) == 0;
}

// Only listener() uses the sender; stateless() ignores it.
struct Datagram {
    uint8_t sender;
    std::vector<uint8_t> bytes;
};

// Yields at most 16 datagrams. A length beyond the input is cut to what is left: 01 00 05 AA BB
// asks for five bytes and gives sender 1 with two. A zero length gives an empty datagram and still
// advances by three.
std::vector<Datagram> split(std::span<const uint8_t> in) {
    std::vector<Datagram> out;
    size_t at = 0;
    while (at + 3 <= in.size() && out.size() < 16) {
        const size_t len = size_t(in[at + 1]) << 8 | in[at + 2];
        // The loop condition guarantees at + 3 <= in.size(), so the subtraction cannot wrap.
        const size_t take = len < in.size() - at - 3 ? len : in.size() - at - 3;
        out.push_back({in[at], std::vector<uint8_t>(in.begin() + long(at + 3), in.begin() + long(at + 3 + take))});
        at += 3 + take;
    }
    return out;
}

void stateless(SSL_CTX *ctx, const std::vector<Datagram> &dgrams) {
    SSL *s = SSL_new(ctx);
    BIO *client = nullptr, *server = nullptr;
    if (s == nullptr || BIO_new_datagram_pair(&client, 0, &server, 0) != 1) {
        SSL_release(s);
        return;
    }
    // The SSL reads and writes through server and owns it from here on, leaving only client to be
    // freed separately.
    SSL_set_bio_pair(s, server, server);
    for (const Datagram &d : dgrams) {
        if (d.bytes.empty()) {
            continue;
        }
        BIO_write(client, d.bytes.data(), int(d.bytes.size()));
        const int r = DTLSv1_listen(s, nullptr);
        FUZZ_CHECK(r >= -1 && r <= 1);
        unsigned char answer[2048];
        int n;
        // Drains every answer before the next datagram goes in, so each one is compared with the
        // ClientHello that caused it.
        while ((n = BIO_read(client, answer, sizeof answer)) > 0) {
            FUZZ_CHECK(n >= 25 && answer[0] == 22 && answer[1] == 0xFE && answer[13] == 3);
            // The record length excludes the 13-byte header, so a 60-byte answer must state 47;
            // this also means one record per datagram.
            FUZZ_CHECK(size_t(answer[11] << 8 | answer[12]) == size_t(n) - 13);
            // Epoch and sequence are bytes 3 to 10 of the record header, hence the minimum of 11
            // before comparing.
            FUZZ_CHECK(d.bytes.size() >= 11 && std::memcmp(answer + 3, d.bytes.data() + 3, 8) == 0);
        }
        ERR_clear_all();
        // The same SSL takes another datagram only while the listen returns 0.
        if (r != 0) {
            break;
        }
    }
    SSL_release(s);
    BIO_free(client);
}

// Datagrams bypass any read BIO and go straight to the demultiplexer with a made-up peer address.
// The pair only carries answers, which are left unread at far.
void listener(SSL_CTX *ctx, const std::vector<Datagram> &dgrams) {
    SSL *l = SSL_new_listener(ctx, SSL_LISTENER_FLAG_NO_BLOCKING);
    BIO *near = nullptr, *far = nullptr;
    if (l == nullptr || BIO_new_datagram_pair(&near, 0, &far, 0) != 1) {
        SSL_release(l);
        return;
    }
    SSL_set_write_bio(l, near);
    SSL_set_value_uint(l, 0, SSL_VALUE_DTLS_MAX_PENDING, 4);
    for (const Datagram &d : dgrams) {
        BIO_ADDR a{};
        // Three bits of the sender give eight peers on one port; senders 3 and 11 are the same
        // peer, so a later datagram can continue an earlier exchange.
        const unsigned char ip[4] = {10, 0, 0, uint8_t(d.sender & 7)};
        BIO_ADDR_set_raw(&a, BIO_AF_INET, ip, 4, 0x1111);
        kvrl_dgram_demux_feed(dtls_listener_get_demux(l), d.bytes.data(), d.bytes.size(), &a, nullptr);
        int more = 0;
        FUZZ_CHECK(dtls_listener_process(dtls_listener_from_object(l), 1, &more) >= 0);
        // Connections waiting to be accepted count towards the limit of 4 as well, so this check
        // has to precede the loop that empties that queue.
        FUZZ_CHECK(dtls_listener_pending_count(l) + SSL_incoming_connection_count(l) <= 4);
        // Each accepted connection belongs to the caller and is released at once.
        while (SSL *c = SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK)) {
            SSL_release(c);
        }
        ERR_clear_all();
    }
    SSL_release(l);
    BIO_free(far);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 8192) {
        return;
    }
    SSL_CTX *ctx = SSL_CTX_create(DTLS_generic_method());
    if (ctx == nullptr) {
        return;
    }
    // Both drivers share this context, so the callbacks are set before either creates its SSL
    // object.
    SSL_CTX_store_cookie_generate_cb(ctx, make_cookie);
    SSL_CTX_store_cookie_verify_cb(ctx, check_cookie);
    const std::vector<Datagram> dgrams = split(data);
    stateless(ctx, dgrams);
    listener(ctx, dgrams);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
