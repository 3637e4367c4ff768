// The stateless DTLS listen over a datagram pair: the HelloVerifyRequest
// answer, byte for byte, to a crafted ClientHello without a cookie; the
// record and ClientHello checks with their reasons; the callbacks' say on
// cookies; and our client's whole handshake through the listen.  The
// listen keeps no state: after every answer the connection is as it was.
#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"
#include "test/ssl/ssl_pair.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ssl_test::take_reason;

constexpr long kSetMaxVersion = 124;
constexpr long kSetMtu = 17;

const Bytes kCookie = {0xC0, 0x0C, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x05};

int make_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    std::copy(kCookie.begin(), kCookie.end(), cookie);
    *len = static_cast<unsigned int>(kCookie.size());
    return 1;
}
int refuse_cookie(SSL *, unsigned char *, unsigned int *) { return 0; }
int long_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    cookie[0] = 1;
    *len = 256;
    return 1;
}
int check_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
    return Bytes(cookie, cookie + len) == kCookie ? 1 : 0;
}

// A ClientHello record: the record header (epoch 0, the given sequence),
// one handshake fragment, the body's version, random, session id and
// cookie, then a suite list nobody reads here.
struct Hello {
    uint16_t record_version = 0xFEFF;
    uint8_t content_type = 22;
    uint16_t epoch = 0;
    uint64_t seq = 5;
    uint8_t msg_type = 1;
    uint16_t msg_seq = 0;
    uint32_t frag_off = 0;
    int32_t msg_len_delta = 0;  // message length minus fragment length
    uint16_t client_version = 0xFEFD;
    Bytes session_id;
    Bytes cookie;
    Bytes trailer;  // after the record, in the same datagram

    Bytes body() const {
        Bytes b = {uint8_t(client_version >> 8), uint8_t(client_version)};
        b.insert(b.end(), 32, 0x5A);
        b.push_back(uint8_t(session_id.size()));
        b.insert(b.end(), session_id.begin(), session_id.end());
        b.push_back(uint8_t(cookie.size()));
        b.insert(b.end(), cookie.begin(), cookie.end());
        const Bytes rest = {0, 2, 0xC0, 0x2B, 1, 0};
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }
    Bytes wire() const {
        const Bytes bd = body();
        const uint32_t fl = uint32_t(bd.size());
        const uint32_t ml = uint32_t(int32_t(fl) + msg_len_delta);
        Bytes hs = {msg_type,
                    uint8_t(ml >> 16),
                    uint8_t(ml >> 8),
                    uint8_t(ml),
                    uint8_t(msg_seq >> 8),
                    uint8_t(msg_seq),
                    uint8_t(frag_off >> 16),
                    uint8_t(frag_off >> 8),
                    uint8_t(frag_off),
                    uint8_t(fl >> 16),
                    uint8_t(fl >> 8),
                    uint8_t(fl)};
        hs.insert(hs.end(), bd.begin(), bd.end());
        Bytes r = {content_type, uint8_t(record_version >> 8), uint8_t(record_version), uint8_t(epoch >> 8),
                   uint8_t(epoch)};
        for (int i = 5; i >= 0; --i) {
            r.push_back(uint8_t(seq >> (8 * i)));
        }
        r.push_back(uint8_t(hs.size() >> 8));
        r.push_back(uint8_t(hs.size()));
        r.insert(r.end(), hs.begin(), hs.end());
        r.insert(r.end(), trailer.begin(), trailer.end());
        return r;
    }
};

class DtlsListen : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // A DTLS 1.2 server: the version-flexible method needs the DTLS
        // connection's clear to settle its version first.
        ctx_ = SSL_CTX_create(ssl_test::method(kvrl::ssl::m_dtls12_server));
        ASSERT_NE(nullptr, ctx_);
        SSL_CTX_store_cookie_generate_cb(ctx_, make_cookie);
        SSL_CTX_store_cookie_verify_cb(ctx_, check_cookie);
        s_ = SSL_new(ctx_);
        ASSERT_NE(nullptr, s_);
        SSL_set_server_role(s_);
        ASSERT_EQ(1, BIO_new_datagram_pair(&client_, 0, &server_, 0));
        ASSERT_EQ(1, SSL_set_bio_pair(s_, server_, server_));
    }
    void TearDown() override {
        SSL_release(s_);
        BIO_free(client_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    void send(const Bytes &d) { ASSERT_EQ(int(d.size()), BIO_write(client_, d.data(), int(d.size()))); }
    // The datagrams the server sent, in order.
    std::vector<Bytes> answers() {
        std::vector<Bytes> out;
        unsigned char buf[2048];
        int n;
        while ((n = BIO_read(client_, buf, sizeof buf)) > 0) {
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    BIO *client_ = nullptr;
    BIO *server_ = nullptr;
};

TEST_F(DtlsListen, AClientHelloWithoutCookieGetsAnExactHelloVerifyRequest) {
    Hello h;
    h.seq = 0x0102030405;
    send(h.wire());
    EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
    const std::vector<Bytes> got = answers();
    ASSERT_EQ(1u, got.size());
    // Record: handshake, the connection's version (DTLS 1.2), the
    // ClientHello's epoch and sequence, length 23.  Message:
    // HelloVerifyRequest, length 11, sequence 0, offset 0, fragment 11;
    // server version DTLS 1.0 and the cookie.
    const Bytes want = {22, 0xFE, 0xFD, 0, 0, 0, 1,  2,    3,    4, 5,    0,    23,   3,    0,    0,    11,   0,
                        0,  0,    0,    0, 0, 0, 11, 0xFE, 0xFF, 8, 0xC0, 0x0C, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(want, got[0]);
    // Nothing of the exchange stays with the connection.
    EXPECT_EQ(0, ssl_test::conn(s_)->handshake_machine.hand_state);
    EXPECT_EQ(0u, ssl_test::conn(s_)->options & SSL_OPTION_COOKIE_EXCHANGE);
}

TEST_F(DtlsListen, EveryHelloWithoutAValidCookieIsAnsweredAndForgotten) {
    Hello a, b;
    a.seq = 1;
    b.seq = 2;
    b.cookie = {9, 9, 9};  // refused by the verification callback
    send(a.wire());
    send(b.wire());
    EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
    const std::vector<Bytes> got = answers();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1, got[0][10]);
    EXPECT_EQ(2, got[1][10]);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(DtlsListen, MalformedDatagramsAreRefusedWithTheirReasonsAndNoAnswer) {
    struct Case {
        const char *what;
        Bytes datagram;
        int reason;
    };
    auto with = [](auto change) {
        Hello h;
        change(h);
        return h.wire();
    };
    Bytes short_record = Hello{}.wire();
    short_record.resize(40);
    Bytes twelve = Hello{}.wire();
    twelve.resize(12);
    const Case kCases[] = {
        {"12 bytes", twelve, SSL_R_RECORD_TOO_SMALL},
        {"application data", with([](Hello &h) { h.content_type = 23; }), SSL_R_UNEXPECTED_MESSAGE},
        {"a TLS version", with([](Hello &h) { h.record_version = 0x0303; }), SSL_R_BAD_PROTOCOL_VERSION_NUMBER},
        {"a record cut short", short_record, SSL_R_LENGTH_MISMATCH},
        {"epoch 1", with([](Hello &h) { h.epoch = 1; }), SSL_R_UNEXPECTED_MESSAGE},
        {"not a ClientHello", with([](Hello &h) { h.msg_type = 2; }), SSL_R_UNEXPECTED_MESSAGE},
        {"message sequence 2", with([](Hello &h) { h.msg_seq = 2; }), SSL_R_INVALID_SEQUENCE_NUMBER},
        {"a later fragment", with([](Hello &h) { h.frag_off = 1; }), SSL_R_FRAGMENTED_CLIENT_HELLO},
        {"a fragment longer than its message", with([](Hello &h) { h.msg_len_delta = -1; }),
         SSL_R_FRAGMENTED_CLIENT_HELLO},
        {"a DTLS 1.0 client at a DTLS 1.2 server", with([](Hello &h) { h.client_version = 0xFEFF; }),
         SSL_R_WRONG_VERSION_NUMBER},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        send(c.datagram);
        EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), take_reason());
        EXPECT_TRUE(answers().empty());
    }
}

TEST_F(DtlsListen, SequenceOneAndAFirstFragmentOfALongerMessageAreAnswered) {
    for (auto change : {+[](Hello &h) { h.msg_seq = 1; }, +[](Hello &h) { h.msg_len_delta = 100; }}) {
        Hello h;
        change(h);
        send(h.wire());
        EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
        EXPECT_EQ(1u, answers().size());
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
}

TEST_F(DtlsListen, CookieCallbacksDecide) {
    SSL_CTX_store_cookie_generate_cb(ctx_, refuse_cookie);
    send(Hello{}.wire());
    EXPECT_EQ(-1, DTLSv1_listen(s_, nullptr));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_COOKIE_GEN_CALLBACK_FAILURE}), take_reason());
    SSL_CTX_store_cookie_generate_cb(ctx_, long_cookie);
    send(Hello{}.wire());
    EXPECT_EQ(-1, DTLSv1_listen(s_, nullptr));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_COOKIE_GEN_CALLBACK_FAILURE}), take_reason());
    SSL_CTX_store_cookie_verify_cb(ctx_, nullptr);
    Hello with_cookie;
    with_cookie.cookie = kCookie;
    send(with_cookie.wire());
    EXPECT_EQ(-1, DTLSv1_listen(s_, nullptr));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_NO_VERIFY_COOKIE_CALLBACK}), take_reason());
    EXPECT_TRUE(answers().empty());
}

TEST_F(DtlsListen, TheCallNeedsBothBiosAndADtls12Range) {
    SSL *bare = SSL_new(ctx_);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(-1, DTLSv1_listen(bare, nullptr));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BIO_NOT_SET}), take_reason());
    SSL_release(bare);
    ssl_test::conn(s_)->min_proto_version = DTLS1_3_VERSION;
    ssl_test::conn(s_)->max_proto_version = 0;
    EXPECT_EQ(-1, DTLSv1_listen(s_, nullptr));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_SSL_VERSION}), take_reason());
    // Without the DTLS 1.3 floor the call goes on to read (nothing yet).
    ssl_test::conn(s_)->min_proto_version = 0;
    EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(-1, DTLSv1_listen(listener.get(), nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(DtlsListen, TheMessageCallbackSeesHeadersAndMessagesBothWays) {
    struct Trace {
        std::vector<std::pair<int, int>> seen;  // (direction, content type)
    } trace;
    ASSERT_EQ(1, SSL_set_message_callback(s_, [](int write_p, int, int type, const void *, size_t, SSL *, void *arg) {
                  static_cast<Trace *>(arg)->seen.emplace_back(write_p, type);
              }));
    ssl_test::conn(s_)->msg_cb_arg = &trace;
    send(Hello{}.wire());
    EXPECT_EQ(0, DTLSv1_listen(s_, nullptr));
    const std::vector<std::pair<int, int>> want = {{0, 256}, {0, 22}, {1, 256}, {1, 22}};
    EXPECT_EQ(want, trace.seen);
}

// Our client through the listen with each server method: the listen
// returns on the second ClientHello, whose cookie verified, and the
// handshake goes on from that very datagram on the connection it gave,
// its first record numbered as that ClientHello's was (RFC 6347 section
// 4.2.1).
class DtlsListenHandshake : public kvrl_test::OpenerTest {
  protected:
    // The record headers the server read and wrote, in order.
    struct Headers {
        std::vector<std::pair<int, Bytes>> seen;  // (written, header)
    };
    static void note_header(int write_p, int, int type, const void *buf, size_t len, SSL *, void *arg) {
        if (type == 256 && len >= 13) {
            const auto *p = static_cast<const uint8_t *>(buf);
            static_cast<Headers *>(arg)->seen.emplace_back(write_p, Bytes(p, p + len));
        }
    }
    // Bytes 5 to 10 of a record header: the 48-bit sequence number.
    static Bytes sequence_of(const Bytes &header) { return Bytes(header.begin() + 5, header.begin() + 11); }
};

TEST_F(DtlsListenHandshake, OurClientCompletesTheHandshakeOnTheListenedConnection) {
    const std::string dir = kvrl_test::vector_path("tls12/");
    const struct {
        const char *what;
        const SSL_PROTOCOL_METHOD *method;
        int version;         // what the handshake settles on
        bool client_dtls13;  // the client offers DTLS 1.3 as well
    } kRows[] = {
        {"any DTLS version", DTLS_server_role_method(), DTLS1_2_VERSION, false},
        {"DTLS 1.2", ssl_test::method(kvrl::ssl::m_dtls12_server), DTLS1_2_VERSION, false},
        {"client offering DTLS 1.3", DTLS_server_role_method(), DTLS1_2_VERSION, true},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        SSL_CTX *sctx = SSL_CTX_create(row.method);
        SSL_CTX *cctx = SSL_CTX_create(DTLS_client_role_method());
        ASSERT_NE(nullptr, sctx);
        ASSERT_NE(nullptr, cctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx, (dir + "server_p256.pem").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx, (dir + "server_p256.key").c_str(), SSL_FILETYPE_PEM));
        SSL_CTX_store_cookie_generate_cb(sctx, make_cookie);
        SSL_CTX_store_cookie_verify_cb(sctx, check_cookie);
        SSL_CTX_set_message_callback(sctx, note_header);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, (dir + "root.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        SSL *sv = SSL_new(sctx);
        SSL *cl = SSL_new(cctx);
        ASSERT_NE(nullptr, sv);
        ASSERT_NE(nullptr, cl);
        Headers headers;
        ssl_test::conn(sv)->msg_cb_arg = &headers;
        SSL_set_client_role(cl);
        if (row.client_dtls13) {
            // With its post-quantum key share the ClientHello is too big
            // for one datagram at this MTU: the listen answers its first
            // fragment, the client sends the same shares again with the
            // cookie, and the handshake takes the rest from the socket.
            SSL_add_option_bits(cl, SSL_OPTION_NO_MTU_QUERY);
            ASSERT_NE(0, SSL_control(cl, kSetMtu, 1400, nullptr));
        } else {
            ASSERT_NE(0u, SSL_control(cl, kSetMaxVersion, DTLS1_2_VERSION, nullptr));
        }
        ASSERT_EQ(1, SSL_set_expected_host(cl, "tls12.example"));
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_datagram_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(sv, a, a);
        SSL_set_bio_pair(cl, b, b);

        EXPECT_EQ(-1, SSL_do_handshake(cl));  // the first ClientHello
        BIO_ADDR *client = BIO_ADDR_new();
        ASSERT_NE(nullptr, client);
        EXPECT_EQ(0, DTLSv1_listen(sv, client));  // answered, nothing more to read
        if (row.client_dtls13) {
            // The first ClientHello's second fragment, read after the answer.
            EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_FRAGMENTED_CLIENT_HELLO}), take_reason());
            EXPECT_EQ(0, DTLSv1_listen(sv, client));
        }
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(-1, SSL_do_handshake(cl));  // the ClientHello with the cookie
        EXPECT_EQ(1, DTLSv1_listen(sv, client)) << take_reason();
        EXPECT_NE(0u, ssl_test::conn(sv)->options & SSL_OPTION_COOKIE_EXCHANGE);
        BIO_ADDR_free(client);
        // The last header read is the accepted ClientHello's.
        ASSERT_FALSE(headers.seen.empty());
        ASSERT_EQ(0, headers.seen.back().first);
        const Bytes hello_sequence = sequence_of(headers.seen.back().second);
        EXPECT_NE(Bytes(6, 0), hello_sequence);  // the second one the client sent
        headers.seen.clear();

        const ssl_test::HandshakeResult hs = ssl_test::drive_handshake(cl, sv, ssl_test::every_turn(20));
        const int rc = hs.client, rs = hs.server;
        EXPECT_EQ(1, rs) << SSL_state_text(sv) << " " << take_reason();
        EXPECT_EQ(1, rc) << SSL_state_text(cl) << " " << take_reason();
        const auto first_written = std::find_if(headers.seen.begin(), headers.seen.end(),
                                                [](const std::pair<int, Bytes> &h) { return h.first == 1; });
        ASSERT_NE(headers.seen.end(), first_written);
        EXPECT_EQ(hello_sequence, sequence_of(first_written->second));
        if (rc == 1 && rs == 1) {
            EXPECT_EQ(row.version, SSL_get_protocol_version(sv));
            EXPECT_EQ(0, SSL_get_verify_outcome(cl));
            // The handshake checked the listen's cookie once more and took
            // it up instead of asking for another.
            EXPECT_EQ(1, ssl_test::conn(sv)->extension_state.cookie_ok);
            const std::string up = "through the listen", down = "and back";
            char buf[64];
            ASSERT_EQ(int(up.size()), SSL_write(cl, up.data(), int(up.size())));
            ASSERT_EQ(int(up.size()), SSL_read(sv, buf, sizeof buf));
            EXPECT_EQ(up, std::string(buf, up.size()));
            ASSERT_EQ(int(down.size()), SSL_write(sv, down.data(), int(down.size())));
            ASSERT_EQ(int(down.size()), SSL_read(cl, buf, sizeof buf));
            EXPECT_EQ(down, std::string(buf, down.size()));
        }
        SSL_release(cl);
        SSL_release(sv);
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
        ERR_clear_all();
    }
}

}  // namespace
