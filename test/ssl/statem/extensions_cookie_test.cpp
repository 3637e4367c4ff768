// The stateless HelloRetryRequest cookie: what our server writes, which
// cookies it refuses and with which alert, which it ignores, and the
// transcript it rebuilds from one it accepts.
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_session.h"
#include "ssl/d1_lib.h"
#include "ssl/d1_listener.h"
#include "ssl/statem/statem_local.h"
#include "include/internal/core.h"
#include "include/internal/mem.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ssl_test::conn;
using Bytes = std::vector<uint8_t>;

// Drives the server's HelloRetryRequest cookie writer and reader directly, without running a
// handshake: the fixture sets by hand the connection state that both functions use. A test builds
// a cookie from editable fields, signs it with the key of a connection's context, wraps it as an
// extension body and parses it. It then judges the outcome from the connection's failure state and
// the error queue. Both outlive a single call, so loops over failing cases put the state machine
// back first, and the failing function's name is read before the queue is emptied. The last two
// tests use DTLS connections linked to a listener.
constexpr uint16_t kSuite = 0x1301;  // TLS_AES_128_GCM_SHA256
const Bytes kAppCookie = {'k', 'o', 'v', 'r', 'e', 'l'};

int generate_app_cookie(SSL *, unsigned char *out, size_t *len) {
    std::memcpy(out, kAppCookie.data(), kAppCookie.size());
    *len = kAppCookie.size();
    return 1;
}
// The length is compared first, so memcmp reads len bytes of kAppCookie only when it has that
// many. The five letters of "other" already stop at the length.
int verify_app_cookie(SSL *, const unsigned char *c, size_t len) {
    return len == kAppCookie.size() && std::memcmp(c, kAppCookie.data(), len) == 0 ? 1 : 0;
}

// High byte first, as TLS puts numbers on the wire: 0x1301 becomes 13 01.
void put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

Bytes sha256(const Bytes &in) {
    Bytes out(32);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr));
    return out;
}

// The fields of a cookie, each one a test may spoil.
struct Fields {
    // The defaults agree with the connection that SetUp prepares: same version, same suite, and
    // the application cookie that verify_app_cookie expects. A test that changes one field
    // therefore knows which check has to answer.
    uint16_t format = 1;
    uint16_t version = 0x0304;
    uint16_t group = 0x0017;
    uint16_t suite = kSuite;
    uint8_t key_share = 1;
    int64_t age = 0;  // seconds before now (negative: in the future)
    Bytes hash = Bytes(32, 0xab);
    Bytes app = kAppCookie;
    Bytes trailer;  // bytes after the application cookie
};

uint64_t now_seconds() { return kvrl_time_now() / kvrl::ssl::ns_per_second; }

// The alert is 0 while the state machine has not failed, and the reason is 0 when the error queue
// is empty, so {0, 0} means that a call reported nothing.
struct Failure {
    int alert;
    int reason;
    bool operator==(const Failure &o) const { return alert == o.alert && reason == o.reason; }
};
std::ostream &operator<<(std::ostream &os, const Failure &f) {
    return os << "alert " << f.alert << " reason " << f.reason;
}

class Cookie : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        SSL_CTX_store_stateless_cookie_generate_cb(ctx_, generate_app_cookie);
        SSL_CTX_store_stateless_cookie_verify_cb(ctx_, verify_app_cookie);
        ssl_ = SSL_new(ctx_);
        ASSERT_NE(nullptr, ssl_);
        s_ = conn(ssl_);
        // No ClientHello is processed here, so role, method, version and suite are set by hand.
        // The cookie reader compares the version and suite in a cookie with these, which is why
        // 0x0303 and 0x1302 are refused later.
        s_->server = 1;
        s_->base.method = kvrl::ssl::tls13_server_method();
        s_->version = 0x0304;
        s_->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03001301);
        ASSERT_NE(nullptr, s_->tls_state.new_suite);
        s_->tls_state.state_flags |= S3FLAG_STATELESS;
        // The rebuilt HelloRetryRequest carries this session id, so
        // AcceptedCookieRebuildsTheTranscript puts the same 32 bytes of 0x5a into the message it
        // expects.
        s_->sent_session_id_len = 32;
        std::memset(s_->sent_session_id, 0x5a, 32);
    }
    void TearDown() override {
        SSL_release(ssl_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }

    // A cookie of the fields, its HMAC made with the key of the connection's
    // context (or spoiled afterwards by the test).
    Bytes make(const Fields &f) {
        // Offsets that tests rely on: format 0, version 2, group 4, suite 6, key_share 8, time 9
        // to 16, hash length 17, hash 19 to 50, application cookie length 51, application cookie
        // from 52, then the trailer and the 32-byte MAC. The default fields give 20 + 32 + 6 + 32
        // = 90 bytes.
        Bytes c;
        put16(c, f.format);
        put16(c, f.version);
        put16(c, f.group);
        put16(c, f.suite);
        c.push_back(f.key_share);
        // The subtraction is done in signed numbers so that a negative age moves the time forward:
        // an age of -30 gives now + 30.
        const uint64_t t = uint64_t(int64_t(now_seconds()) - f.age);
        for (int i = 7; i >= 0; --i) {
            c.push_back(uint8_t(t >> (8 * i)));
        }
        put16(c, uint16_t(f.hash.size()));
        c.insert(c.end(), f.hash.begin(), f.hash.end());
        c.push_back(uint8_t(f.app.size()));
        c.insert(c.end(), f.app.begin(), f.app.end());
        c.insert(c.end(), f.trailer.begin(), f.trailer.end());
        unsigned char mac[32];
        int reason = 0;
        // The MAC covers the trailer too, so a trailing byte passes the MAC check and is met by
        // the field parser. The key is found through s_, so a test that points s_ at another
        // connection signs with that connection's context.
        EXPECT_EQ(1, tls_cookie_hmac(s_, c.data(), c.size(), mac, &reason));
        c.insert(c.end(), mac, mac + 32);
        return c;
    }
    // The extension body: the cookie with its 2-byte length.
    static Bytes body(const Bytes &cookie) {
        Bytes b;
        put16(b, uint16_t(cookie.size()));
        b.insert(b.end(), cookie.begin(), cookie.end());
        return b;
    }
    // Gives back the reader's own result: 1 for a cookie that is accepted or ignored, 0 for one
    // that is refused. The first two are told apart by cookie_ok and hrr_state.
    int parse(const Bytes &ext_body) {
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, ext_body.data(), ext_body.size());
        return tls_parse_ctos_cookie(s_, &r, EXT_CTX_CLIENT_HELLO, nullptr, 0);
    }
    // The name of the function the oldest error was recorded under.
    static std::string failed_in() {
        // This only peeks, so it has to run before failure(), whose take_reason() empties the
        // queue.
        const char *func = nullptr;
        ERR_peek_oldest_func(&func);
        return func != nullptr ? func : "";
    }
    Failure failure() {
        const ssl_test::Reason r = ssl_test::take_reason();
        return {kvrl_statem_has_failed(s_) ? s_->kex.fatal_alert : 0, r.reason};
    }
    // A second ClientHello in the message buffer, as the reader leaves it.
    void hold_client_hello(const Bytes &msg) {
        // The buffer is made on first use and kept, so a later call on the same connection
        // overwrites the message held before.
        if (s_->message_buffer == nullptr) {
            s_->message_buffer = BUF_MEM_create();
        }
        ASSERT_NE(0u, BUF_MEM_grow(s_->message_buffer, msg.size()));
        std::memcpy(s_->message_buffer->data, msg.data(), msg.size());
        // The size counts the body without the 4-byte header: 3 for the 7 bytes of ch2. A message
        // needs at least those 4 bytes, and a DTLS message, whose header is longer, needs the size
        // set again by its test.
        s_->received_message_size = msg.size() - 4;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    SSL_CONNECTION *s_ = nullptr;
};

TEST_F(Cookie, WrittenCookieCarriesTheHelloRetryStateUnderItsMac) {
    // The transcript holds the first ClientHello.
    const Bytes ch1 = {1, 0, 0, 4, 't', 'e', 's', 't'};
    // The cookie carries the hash of the transcript so far, so the first ClientHello has to be in
    // it before the writer runs. The test later compares bytes 19 to 50 with sha256(ch1).
    ASSERT_EQ(1, ssl3_init_finished_mac(s_));
    ASSERT_EQ(1, ssl3_finish_mac(s_, ch1.data(), ch1.size()));
    s_->tls_state.key_exchange_group = 0x0017;  // asked for: no share was usable

    Bytes buf(8192);
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    const uint64_t before = now_seconds();
    ASSERT_EQ(EXT_RETURN_SENT, tls_construct_stoc_cookie(s_, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0))
        << failure();
    ASSERT_TRUE(w.finish());
    buf.resize(w.total());

    // Extension type, extension length and cookie length take two bytes each, so the cookie starts
    // at offset 6. For a cookie of 90 bytes the cookie length is 90, the extension length 92 and
    // the whole output 96.
    ASSERT_GE(buf.size(), 6u);
    EXPECT_EQ(0x002c, buf[0] << 8 | buf[1]);
    EXPECT_EQ(buf.size() - 4, size_t(buf[2] << 8 | buf[3]));
    const Bytes cookie(buf.begin() + 6, buf.end());
    ASSERT_EQ(cookie.size(), size_t(buf[4] << 8 | buf[5]));
    ASSERT_EQ(20u + 32 + kAppCookie.size() + 32, cookie.size());
    EXPECT_EQ(Bytes({0, 1, 0x03, 0x04, 0x00, 0x17, 0x13, 0x01, 1}), Bytes(cookie.begin(), cookie.begin() + 9));
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) {
        t = t << 8 | cookie[9 + i];
    }
    // The clock is read before and after the writer, since a second may tick over in between; the
    // written time has to lie within the two readings.
    EXPECT_LE(before, t);
    EXPECT_LE(t, now_seconds());
    EXPECT_EQ(32, cookie[17] << 8 | cookie[18]);
    EXPECT_EQ(sha256(ch1), Bytes(cookie.begin() + 19, cookie.begin() + 51));
    EXPECT_EQ(kAppCookie.size(), cookie[51]);
    EXPECT_EQ(kAppCookie, Bytes(cookie.begin() + 52, cookie.begin() + 52 + long(kAppCookie.size())));
    int reason = 0;
    EXPECT_EQ(1, tls_cookie_hmac_check(s_, cookie.data(), cookie.size(), &reason));

    // A usable share from the client: no key_share in the retry.
    s_->tls_state.peer_ephemeral_key = EVP_PKEY_new();
    // buf was cut down to the bytes written, so the writer gets a new buffer of full size before
    // its second run.
    ASSERT_TRUE(w.init_fixed(buf = Bytes(8192)));
    ASSERT_EQ(EXT_RETURN_SENT, tls_construct_stoc_cookie(s_, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0));
    // Six bytes of lengths and type, then offset 8 in the cookie, which is the key_share byte.
    EXPECT_EQ(0, buf[6 + 8]);
}

TEST_F(Cookie, WriterNeedsStatelessModeAndAGenerator) {
    Bytes buf(8192);
    kvrl::PacketWriter w;
    // The generator is still set here, so the missing flag alone makes the writer leave the
    // extension out. With the flag back and the generator gone the same call is a failure, not a
    // silent omission.
    s_->tls_state.state_flags &= ~S3FLAG_STATELESS;
    ASSERT_TRUE(w.init_fixed(buf));
    EXPECT_EQ(EXT_RETURN_NOT_SENT, tls_construct_stoc_cookie(s_, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0));
    s_->tls_state.state_flags |= S3FLAG_STATELESS;
    SSL_CTX_store_stateless_cookie_generate_cb(ctx_, nullptr);
    ASSERT_TRUE(w.init_fixed(buf));
    EXPECT_EQ(EXT_RETURN_FAIL, tls_construct_stoc_cookie(s_, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0));
    EXPECT_EQ("tls_construct_stoc_cookie", failed_in());
    EXPECT_EQ((Failure{AD_INTERNAL_ERROR, SSL_R_NO_COOKIE_CALLBACK_SET}), failure());
}

int refuse_app_cookie(SSL *, unsigned char *, size_t *) { return 0; }
int oversized_app_cookie(SSL *, unsigned char *out, size_t *len) {
    // The application cookie's length has one byte in the cookie, so 255 is the largest that fits;
    // 256 would be stored as 0.
    std::memset(out, 'x', 256);
    *len = 256;
    return 1;
}

TEST_F(Cookie, FailingOrOversizedApplicationCookieFailsTheRetry) {
    const Bytes ch1 = {1, 0, 0, 0};
    struct Case {
        const char *what;
        SSL_STATELESS_COOKIE_GENERATE_CB cb;
        int reason;
    } kCases[] = {
        {"refused", refuse_app_cookie, SSL_R_COOKIE_GEN_CALLBACK_FAILURE},
        {"256 bytes", oversized_app_cookie, ERR_R_INTERNAL_ERROR},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The previous case left the state machine failed. Without this reset failure() could
        // report that old failure for the present case.
        s_->handshake_machine.flow = MSG_FLOW_UNSET;
        ASSERT_EQ(1, ssl3_init_finished_mac(s_));
        ASSERT_EQ(1, ssl3_finish_mac(s_, ch1.data(), ch1.size()));
        SSL_CTX_store_stateless_cookie_generate_cb(ctx_, c.cb);
        Bytes buf(8192);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(EXT_RETURN_FAIL, tls_construct_stoc_cookie(s_, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0));
        EXPECT_EQ("tls_construct_stoc_cookie", failed_in());
        EXPECT_EQ((Failure{AD_INTERNAL_ERROR, c.reason}), failure());
    }
}

TEST_F(Cookie, RefusedCookiesFailWithTheirAlert) {
    struct Case {
        const char *what;
        Bytes ext_body;
        Failure expected;
    };
    const Bytes good = make({});
    // The byte is changed after signing, so the MAC no longer fits whichever field is hit. Byte 30
    // lies in the hash, and byte 1 turns format 1 into 0. That one is refused as a mismatch,
    // whereas a correctly signed format 2 is ignored, so the MAC is judged before the format.
    auto flipped = [&](size_t at) {
        Bytes c = good;
        c[at] ^= 0x01;
        return body(c);
    };
    Fields wrong_version;
    wrong_version.version = 0x0303;
    Fields wrong_suite;
    wrong_suite.suite = 0x1302;
    Fields trailing;
    trailing.trailer = {0};
    Fields other_app;
    other_app.app = {'o', 't', 'h', 'e', 'r'};
    // This extra byte lies outside the cookie's own length, so the extension is not filled. The
    // trailer of Fields lies inside the cookie and under its MAC, and is found only when the
    // fields are read.
    Bytes long_ext = body(good);
    long_ext.push_back(0);
    const Case kCases[] = {
        {"a covered byte flipped", flipped(30), {AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}},
        {"the format flipped", flipped(1), {AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}},
        {"a MAC byte flipped", flipped(good.size() - 1), {AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}},
        {"shorter than a MAC", body(Bytes(31, 0)), {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"not filling the extension", long_ext, {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"TLS 1.2 version", body(make(wrong_version)), {AD_ILLEGAL_PARAMETER, SSL_R_BAD_PROTOCOL_VERSION_NUMBER}},
        {"another suite", body(make(wrong_suite)), {AD_ILLEGAL_PARAMETER, SSL_R_BAD_CIPHER}},
        {"bytes after the fields", body(make(trailing)), {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"application cookie refused", body(make(other_app)), {AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        s_->handshake_machine.flow = MSG_FLOW_UNSET;
        EXPECT_EQ(0, parse(c.ext_body));
        EXPECT_EQ("tls_parse_ctos_cookie", failed_in());
        EXPECT_EQ(c.expected, failure());
        // A refused cookie must not leave the connection looking as if a retry had taken place.
        EXPECT_EQ(0, s_->extension_state.cookie_ok);
        EXPECT_EQ(HRR_NOT_SEEN, s_->hrr_state);
    }
}

TEST_F(Cookie, AnotherContextsCookieIsRefused) {
    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, other);
    SSL *o = SSL_new(other);
    ASSERT_NE(nullptr, o);
    SSL_CONNECTION *oc = conn(o);
    Bytes c = make({});
    // The fields stay as they are and only the MAC is replaced, so the key of the other context is
    // the one thing that can cause the refusal.
    c.resize(c.size() - 32);
    unsigned char mac[32];
    int reason = 0;
    ASSERT_EQ(1, tls_cookie_hmac(oc, c.data(), c.size(), mac, &reason));
    c.insert(c.end(), mac, mac + 32);
    EXPECT_EQ(0, parse(body(c)));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}), failure());
    SSL_release(o);
    SSL_CTX_release(other);
}

TEST_F(Cookie, StaleFutureOrUnknownCookiesAreIgnored) {
    // The cookies are made before the loop reads them. A stale one only gets older meanwhile, and
    // 30 seconds ahead leaves enough room that the future one does not become current.
    Fields stale;
    stale.age = 601;
    Fields future;
    future.age = -30;
    Fields unknown_format;
    unknown_format.format = 2;
    const struct {
        const char *what;
        Bytes cookie;
    } kCases[] = {
        {"601 seconds old", make(stale)}, {"from the future", make(future)}, {"format 2", make(unknown_format)}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // Ignoring is a success with no trace: the reader returns 1, raises nothing and marks
        // nothing, so the ClientHello counts as one without a cookie.
        EXPECT_EQ(1, parse(body(c.cookie)));
        EXPECT_EQ((Failure{0, 0}), failure());
        EXPECT_EQ(0, s_->extension_state.cookie_ok);
        EXPECT_EQ(HRR_NOT_SEEN, s_->hrr_state);
    }
    // Outside stateless mode, or without a verifier, nothing is looked at.
    const Bytes garbage = body(Bytes(40, 0));
    // Forty zero bytes are long enough for a MAC but do not carry a matching one, so a result of 1
    // shows that the cookie was not checked at all.
    s_->tls_state.state_flags &= ~S3FLAG_STATELESS;
    EXPECT_EQ(1, parse(garbage));
    s_->tls_state.state_flags |= S3FLAG_STATELESS;
    SSL_CTX_store_stateless_cookie_verify_cb(ctx_, nullptr);
    EXPECT_EQ(1, parse(garbage));
    EXPECT_EQ((Failure{0, 0}), failure());
}

// The transcript after an accepted cookie: message_hash of the first
// ClientHello, the HelloRetryRequest as it was sent, the second ClientHello.
TEST_F(Cookie, AcceptedCookieRebuildsTheTranscript) {
    const Bytes ch2 = {1, 0, 0, 3, 'c', 'h', '2'};
    for (const uint8_t key_share : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(key_share));
        // The first round's accepted cookie set both marks, so they are cleared to let the second
        // round prove that it sets them itself.
        s_->hrr_state = HRR_NOT_SEEN;
        s_->extension_state.cookie_ok = 0;
        // This group differs from the 0x0017 in the cookie. With key_share 1 the reader must
        // replace it by the cookie's group; with key_share 0 it must stay 0x001d.
        s_->tls_state.key_exchange_group = 0x001d;
        hold_client_hello(ch2);
        Fields f;
        // Near the oldest still good (600 s), a second short of it, so that
        // the clock's tick between making and reading cannot make it stale.
        f.age = 599;
        f.key_share = key_share;
        f.app = {};  // an empty application cookie is fine
        // verify_app_cookie would refuse an empty cookie, so this round uses a verifier that
        // accepts length 0 and nothing else.
        SSL_CTX_store_stateless_cookie_verify_cb(
            ctx_, [](SSL *, const unsigned char *, size_t len) { return len == 0 ? 1 : 0; });
        const Bytes cookie = make(f);
        ASSERT_EQ(1, parse(body(cookie))) << failure();
        EXPECT_EQ(1, s_->extension_state.cookie_ok);
        EXPECT_EQ(HRR_RECEIVED, s_->hrr_state);
        EXPECT_EQ(key_share != 0 ? 0x0017 : 0x001d, s_->tls_state.key_exchange_group);

        // The expected retry is put together by hand, independently of the library's writer. The
        // three length bytes after the type stay 0 until the whole size is known.
        Bytes hrr = {2, 0, 0, 0, 0x03, 0x03};
        const uint8_t random[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
        hrr.insert(hrr.end(), random, random + 32);
        hrr.push_back(32);
        hrr.insert(hrr.end(), 32, 0x5a);
        put16(hrr, kSuite);
        hrr.push_back(0);
        Bytes exts = {0, 43, 0, 2, 3, 4};
        if (key_share != 0) {
            exts.insert(exts.end(), {0, 51, 0, 2, 0, 0x17});
        }
        put16(exts, 44);
        // The extension length counts the cookie's own 2-byte length as well. With an empty
        // application cookie the cookie has 84 bytes, so the extension length is 86.
        put16(exts, uint16_t(cookie.size() + 2));
        put16(exts, uint16_t(cookie.size()));
        exts.insert(exts.end(), cookie.begin(), cookie.end());
        put16(hrr, uint16_t(exts.size()));
        hrr.insert(hrr.end(), exts.begin(), exts.end());
        // The length leaves out the 4-byte message header. With the key_share extension the
        // message has 178 bytes, so the length is 174; without it the length is 168.
        const size_t n = hrr.size() - 4;
        hrr[1] = uint8_t(n >> 16);
        hrr[2] = uint8_t(n >> 8);
        hrr[3] = uint8_t(n);

        // TLS 1.3 replaces the first ClientHello by a message of type 254 holding its hash, here
        // 32 bytes. The server kept no state, so that hash can only come from the cookie.
        Bytes transcript = {254, 0, 0, 32};
        transcript.insert(transcript.end(), f.hash.begin(), f.hash.end());
        transcript.insert(transcript.end(), hrr.begin(), hrr.end());
        transcript.insert(transcript.end(), ch2.begin(), ch2.end());
        unsigned char got[64];
        size_t got_len = 0;
        ASSERT_EQ(1, ssl3_digest_cached_records(s_, 1));
        ASSERT_EQ(1, ssl_handshake_hash(s_, got, sizeof got, &got_len));
        EXPECT_EQ(sha256(transcript), Bytes(got, got + got_len));
    }
}

}  // namespace

namespace {

int dtls_app_cookie(SSL *, unsigned char *out, unsigned int *len) {
    std::memcpy(out, kAppCookie.data(), kAppCookie.size());
    *len = static_cast<unsigned int>(kAppCookie.size());
    return 1;
}
// Accepting everything means that a refusal on a connection with this hook cannot come from the
// application's verifier.
int dtls_accept_any(SSL *, const unsigned char *, unsigned int) { return 1; }

// A server connection as a DTLS listener with the given flags makes it:
// peer 127.0.0.1:4433, cookie exchange on, linked to the listener.
struct ListenerMade {
    SSL *listener = nullptr;
    SSL *ssl = nullptr;
    ListenerMade(SSL_CTX *ctx, uint64_t flags) {
        listener = kvrl_dtls_new_listener(ctx, flags);
        ssl = SSL_new(ctx);
        BIO_ADDR *peer = BIO_ADDR_new();
        const unsigned char loopback[4] = {127, 0, 0, 1};
        if (listener == nullptr || ssl == nullptr || peer == nullptr ||
            BIO_ADDR_set_raw(peer, BIO_AF_INET, loopback, sizeof loopback, 4433) != 1 ||
            SSL_set_initial_peer_address(ssl, peer) != 1) {
            ADD_FAILURE() << "no listener-made connection";
        }
        BIO_ADDR_free(peer);
        // The constructor reports trouble with ADD_FAILURE and goes on, so ssl may be null here;
        // the tests check made.ssl before they use it.
        if (ssl != nullptr) {
            // Linked as a pending connection: no reference on the listener.
            conn(ssl)->dtls_state->listener = dtls_listener_from_object(listener);
            conn(ssl)->server = 1;
            conn(ssl)->options |= SSL_OPTION_COOKIE_EXCHANGE;
        }
    }
    ~ListenerMade() {
        // The link holds no reference, so it is cut before either object is released; then the
        // connection goes first and the listener last.
        if (ssl != nullptr) {
            conn(ssl)->dtls_state->listener = nullptr;
        }
        SSL_release(ssl);
        SSL_release(listener);
    }
    ListenerMade(const ListenerMade &) = delete;
    ListenerMade &operator=(const ListenerMade &) = delete;
};

// A DTLS connection of a validating listener carries the listener's own
// cookie, which proves the peer's address, even where the context has DTLS
// cookie hooks (they serve the HelloVerifyRequest), and a cookie the
// listener did not make is refused.  A listener with validation off issues
// no cookies: its connections use the context's hooks like any other.
TEST_F(Cookie, ListenerConnectionsUseTheListenersCookie) {
    struct Row {
        uint64_t listener_flags;
        size_t app_cookie_written;
        int app_cookie_parsed;
    };
    const Row rows[] = {
        {SSL_LISTENER_FLAG_NO_BLOCKING, kDtlsListenerCookieLength, 0},
        {SSL_LISTENER_FLAG_NO_BLOCKING | SSL_LISTENER_FLAG_NO_VALIDATE, kAppCookie.size(), 1},
    };
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);
    SSL_CTX_store_cookie_generate_cb(dctx, dtls_app_cookie);
    SSL_CTX_store_cookie_verify_cb(dctx, dtls_accept_any);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.listener_flags);
        ListenerMade made(dctx, row.listener_flags);
        ASSERT_NE(nullptr, made.ssl);
        SSL_CONNECTION *sc = conn(made.ssl);
        sc->base.method = kvrl::ssl::dtls13_server_method();
        sc->version = DTLS1_3_VERSION;
        sc->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03001301);
        ASSERT_EQ(1, ssl3_init_finished_mac(sc));
        const Bytes ch1 = {1, 0, 0, 0};
        ASSERT_EQ(1, ssl3_finish_mac(sc, ch1.data(), ch1.size()));

        Bytes buf(8192);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        ASSERT_EQ(EXT_RETURN_SENT, tls_construct_stoc_cookie(sc, w.raw(), EXT_CTX_HELLO_RETRY_REQUEST, nullptr, 0));
        // type, extension length, cookie length, then 17 bytes of fields and
        // the hash with its length.
        const size_t hash_len = size_t(buf[6 + 17]) << 8 | buf[6 + 18];
        // The application cookie's length byte follows the hash: with a 32-byte hash it is
        // buf[57]. Its value tells whose cookie was written, the listener's or the 6-byte one from
        // the hook.
        EXPECT_EQ(row.app_cookie_written, buf[6 + 19 + hash_len]);

        // A cookie under the context's key with the application's cookie in it.
        SSL *saved = ssl_;
        SSL_CONNECTION *saved_s = s_;
        // make(), parse(), failure() and hold_client_hello() work on s_, so it is pointed at the
        // listener's connection for a while. It has to be put back before made is destroyed at the
        // end of the round.
        s_ = sc;
        // The second ClientHello as the DTLS reader leaves it: a 12-byte
        // header, then the body.
        hold_client_hello({1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 3, 'c', 'h', '2'});
        // hold_client_hello() took off 4 bytes of the 15 and left 11; the body behind the 12-byte
        // DTLS header has 3.
        s_->received_message_size = 3;
        Fields f;
        f.version = DTLS1_3_VERSION;
        const Bytes cookie = make(f);
        EXPECT_EQ(row.app_cookie_parsed, parse(body(cookie)));
        if (row.app_cookie_parsed == 0) {
            // The MAC was made with the context's key and is right, so the mismatch comes from the
            // application cookie, which is not the listener's.
            EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH}), failure());
        } else {
            EXPECT_EQ(1u, sc->extension_state.cookie_ok);
        }
        ERR_clear_all();
        s_ = saved_s;
        ssl_ = saved;
    }
    SSL_CTX_release(dctx);
}

// The HelloVerifyRequest: a validating listener's connection sends the
// listener's own cookie when the context has no generator; a listener with
// validation off issues none, so such a connection with cookie exchange on
// and no generator fails as any other would.
TEST_F(Cookie, ListenerHelloVerifyCookieOnlyWhenValidating) {
    struct Row {
        uint64_t listener_flags;
        STATEM_CONSTRUCT_RESULT result;
    };
    const Row rows[] = {
        {SSL_LISTENER_FLAG_NO_BLOCKING, CONSTRUCT_SUCCESS},
        {SSL_LISTENER_FLAG_NO_BLOCKING | SSL_LISTENER_FLAG_NO_VALIDATE, CONSTRUCT_ERROR},
    };
    SSL_CTX *dctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(nullptr, dctx);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.listener_flags);
        ListenerMade made(dctx, row.listener_flags);
        ASSERT_NE(nullptr, made.ssl);
        SSL_CONNECTION *sc = conn(made.ssl);
        Bytes buf(512);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(row.result, dtls_construct_hello_verify_request(sc, w.raw()));
        if (row.result == CONSTRUCT_SUCCESS) {
            size_t written = 0;
            ASSERT_EQ(1, kvrl_pkt_writer_total(w.raw(), &written));
            ASSERT_GE(written, 3u);
            // The message starts with a 2-byte version, so byte 2 is the cookie's length.
            EXPECT_EQ(kDtlsListenerCookieLength, buf[2]) << "the listener's cookie";
        } else {
            EXPECT_EQ(SSL_R_COOKIE_GEN_CALLBACK_FAILURE, ssl_test::take_reason().reason);
        }
        ERR_clear_all();
    }
    SSL_CTX_release(dctx);
}

}  // namespace
