// The stored forms of a session: the DER record byte for byte, its
// refusals, the PEM block, the text print and the key-log line.
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_session.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/ssl.h>

#include "internal/core.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_test::Reason;
using ssl_test::take_reason;

// Expected records are put together from small builders and compared byte for byte with the
// encoder's output, so a change to the stored format shows even if encoder and decoder change
// together. The smallest session and its expected bytes form a pair used by both the DER and the
// PEM tests; a changed default has to be followed in both. Sessions are held by a smart pointer
// that releases them through this deleter, and printed output is collected in memory BIOs and
// compared as text.
struct SessionFree {
    void operator()(SSL_SESSION *ss) const { SSL_SESSION_release(ss); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

using SessionDer = kvrl_test::OpenerTest;
using SessionPem = kvrl_test::OpenerTest;
using SessionText = kvrl_test::OpenerTest;

// One element with a short length (every test element is short).
Bytes tlv(unsigned char tag, const Bytes &content) {
    // The length is a single byte, which DER allows up to 127. Longer content would need the long
    // form, which this helper does not write.
    Bytes out{tag, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Takes the content bytes as they are stored, big-endian two's complement: {0x03, 0xE8} is 1000,
// {0x00, 0xFF} is 255 and {0xFF} is -1.
Bytes integer(const Bytes &v) { return tlv(0x02, v); }
Bytes octets(const Bytes &v) { return tlv(0x04, v); }
// Explicit tagging: the complete inner element is wrapped in a context-specific, constructed tag.
// Field 5 gets 0xA5 and field 17 gets 0xB1. One tag byte is enough for numbers up to 30.
Bytes tagged(unsigned n, const Bytes &inner) { return tlv(static_cast<unsigned char>(0xA0 | n), inner); }

Bytes encode(const SSL_SESSION *ss) {
    // With no output pointer the encoder just reports the length, which sizes the buffer for the
    // second call.
    const int len = ssl_session_encode_der(ss, nullptr);
    EXPECT_GT(len, 0);
    // A failed first call gives an empty buffer here instead of a huge size from a negative
    // length.
    Bytes out(static_cast<size_t>(len > 0 ? len : 0));
    unsigned char *p = out.data();
    EXPECT_EQ(ssl_session_encode_der(ss, &p), len);
    // The encoder moves p past what it wrote, so ending exactly at the buffer's end shows that the
    // announced and written lengths agree.
    EXPECT_EQ(p, out.data() + out.size());
    return out;
}

SSL_SESSION *decode(const Bytes &der) {
    // The decoder advances its input pointer, so it is given a local copy. The caller owns the
    // session that comes back.
    const unsigned char *p = der.data();
    return d2i_SSL_SESSION_basic(nullptr, &p, static_cast<long>(der.size()));
}

// A session made with only a suite and a fixed creation time.
SessionPtr plain_session() {
    SessionPtr ss(SSL_SESSION_create());
    ss->ssl_version = TLS1_2_VERSION;
    // The low two bytes of the id, 0xC0 and 0x2F, are the ones that appear in the record.
    SSL_SESSION_store_cipher(ss.get(), kvrl::ssl::suite_by_id(0x0300C02F));
    SSL_SESSION_store_time(ss.get(), 1000);
    return ss;
}

// The record for plain_session, worked out by hand. Field 1 is the creation time, 0x03E8 or 1000.
// Field 2 is the lifetime in seconds, 0x0130 or 304, which is the default since the session sets
// none. Field 5 is the verify result, which starts at 1. The zero byte before 0xFF in field 17
// keeps that integer positive.
const Bytes kPlainDer = tlv(0x30, cat({
                                      integer({0x01}),
                                      integer({0x03, 0x03}),
                                      octets({0xC0, 0x2F}),
                                      octets({}),
                                      octets({}),
                                      tagged(1, integer({0x03, 0xE8})),
                                      tagged(2, integer({0x01, 0x30})),
                                      tagged(4, octets({})),
                                      tagged(5, integer({0x01})),
                                      tagged(17, integer({0x00, 0xFF})),
                                      tagged(19, integer({0x00})),
                                  }));

TEST_F(SessionDer, NewSessionWithASuiteWritesTheDefaultsOnly) { EXPECT_EQ(encode(plain_session().get()), kPlainDer); }

TEST_F(SessionDer, ZeroVerifyResultLeavesItsFieldOut) {
    SessionPtr ss = plain_session();
    ss->verify_result = 0;
    const Bytes der = encode(ss.get());
    // Five bytes in all: the tag 0xA5, the length 3 and the integer 0x02 0x01 0x01. The size check
    // below expects the record to shrink by exactly this much.
    const Bytes five = tagged(5, integer({0x01}));
    EXPECT_EQ(std::search(der.begin(), der.end(), five.begin(), five.end()), der.end());
    EXPECT_EQ(der.size(), kPlainDer.size() - five.size());
}

TEST_F(SessionDer, SessionWithoutASuiteIsNotWritten) {
    SessionPtr ss(SSL_SESSION_create());
    // A length query is refused in the same way as a write, so a caller learns of the missing
    // suite before it allocates anything.
    EXPECT_EQ(ssl_session_encode_der(ss.get(), nullptr), 0);
    EXPECT_EQ(ssl_session_encode_der(nullptr, nullptr), 0);
}

TEST_F(SessionDer, EveryFieldRoundTripsByteForByte) {
    SessionPtr ss = plain_session();
    ss->ssl_version = TLS1_3_VERSION;
    SSL_SESSION_store_cipher(ss.get(), kvrl::ssl::suite_by_id(0x03001302));
    const unsigned char id[32] = {0xAA, 0xBB, 31};
    const unsigned char ctx[7] = {'c', 'o', 'n', 't', 'e', 'x', 't'};
    unsigned char key[48];
    for (unsigned i = 0; i < sizeof key; i++) {
        key[i] = static_cast<unsigned char>(0x80 + i);
    }
    ASSERT_EQ(SSL_SESSION_set1_id(ss.get(), id, sizeof id), 1);
    ASSERT_EQ(SSL_SESSION_set1_id_context(ss.get(), ctx, sizeof ctx), 1);
    ASSERT_EQ(SSL_SESSION_store_master_key(ss.get(), key, sizeof key), 1);
    ASSERT_EQ(SSL_SESSION_store_hostname(ss.get(), "www.example.com"), 1);
    ASSERT_EQ(SSL_SESSION_store_alpn_selected(ss.get(), reinterpret_cast<const unsigned char *>("h2"), 2), 1);
    ASSERT_EQ(SSL_SESSION_store_ticket_appdata(ss.get(), "appdata", 7), 1);
    // These fields are filled with copies from the library's allocator because the session owns
    // them and frees them when it is released. A string literal must not be stored here.
    ss->psk_identity = KOVREL_str_clone("client-1", __FILE__, __LINE__);
    ss->psk_identity_hint = KOVREL_str_clone("hint", __FILE__, __LINE__);
    ss->tlsext_tick = static_cast<unsigned char *>(KOVREL_malloc(5));
    std::memcpy(ss->tlsext_tick, "\x01\x02\x03\x04\x05", 5);
    ss->tlsext_tick_length = 5;
    ss->tlsext_tick_lifetime_hint = 7200;
    // The top bit is set, so a step that treated the value as signed would change it on the way
    // through.
    ss->tlsext_tick_age_add = 0x89ABCDEF;
    ss->max_early_data = 16384;
    ss->flags = kvrl::ssl::session_flag_extms;
    ss->tlsext_max_fragment_len_mode = 2;
    ss->kex_group = 0x001D;
    ss->verify_result = 62;
    SSL_SESSION_store_timeout(ss.get(), 7200);

    // With all fields filled the record exceeds 127 bytes, so this test also covers the long
    // length form that tlv cannot build.
    const Bytes der = encode(ss.get());
    SessionPtr back(decode(der));
    ASSERT_NE(back, nullptr) << ERR_peek_oldest_code();
    // Encoding the decoded session again compares every stored field in one step. The single
    // checks below would still catch an error that encoder and decoder share.
    EXPECT_EQ(encode(back.get()), der);
    EXPECT_EQ(back->ssl_version, TLS1_3_VERSION);
    EXPECT_EQ(back->cipher, ss->cipher);
    EXPECT_EQ(back->cipher_code, 0x03001302u);
    EXPECT_EQ(back->master_key_length, 48u);
    EXPECT_EQ(std::memcmp(back->master_key, key, sizeof key), 0);
    EXPECT_STREQ(back->tlsext_hostname, "www.example.com");
    EXPECT_STREQ(back->psk_identity, "client-1");
    EXPECT_EQ(back->tlsext_tick_length, 5u);
    EXPECT_EQ(back->tlsext_tick_age_add, 0x89ABCDEFu);
    EXPECT_EQ(back->kex_group, 0x001Du);
    EXPECT_EQ(back->verify_result, 62);
    EXPECT_EQ(SSL_SESSION_read_time(back.get()), 1000);
    EXPECT_EQ(SSL_SESSION_read_timeout(back.get()), 7200);
}

TEST_F(SessionDer, RefusedRecords) {
    const Bytes cipher = {0xC0, 0x2F};
    struct Case {
        const char *what;
        Bytes der;
        // {0, 0} marks a record that is refused without queuing an error; the caller then has only
        // the null result to go by.
        Reason reason;
    };
    // Builds the five leading elements that every record needs, with the last one empty, so each
    // case varies just the value it is about.
    auto record = [&](const Bytes &version, const Bytes &ssl_version, const Bytes &c, const Bytes &id) {
        return tlv(0x30, cat({integer(version), integer(ssl_version), octets(c), octets(id), octets({})}));
    };
    const Case cases[] = {
        {"record version 2", record({0x02}, {0x03, 0x03}, cipher, {}), {ERR_LIB_SSL, SSL_R_UNKNOWN_SSL_VERSION}},
        {"protocol 0x0200", record({0x01}, {0x02, 0x00}, cipher, {}), {ERR_LIB_SSL, SSL_R_UNSUPPORTED_SSL_VERSION}},
        {"three suite bytes",
         record({0x01}, {0x03, 0x03}, {0x00, 0xC0, 0x2F}, {}),
         {ERR_LIB_SSL, SSL_R_CIPHER_CODE_WRONG_LENGTH}},
        {"33-byte id", record({0x01}, {0x03, 0x03}, cipher, Bytes(33, 0x11)), {0, 0}},
        {"unknown suite", record({0x01}, {0x03, 0x03}, {0xFF, 0xFE}, {}), {0, 0}},
    };
    for (const Case &c : cases) {
        ERR_clear_all();
        const unsigned char *p = c.der.data();
        SSL_SESSION *ss = d2i_SSL_SESSION_basic(nullptr, &p, static_cast<long>(c.der.size()));
        EXPECT_EQ(ss, nullptr) << c.what;
        // Has nothing to release when the test passes; it keeps a wrongly accepted record from
        // leaking as well.
        SSL_SESSION_release(ss);
        EXPECT_EQ(take_reason(), c.reason) << c.what;
        // The input pointer moves on success alone, so a caller can still find the start of the
        // refused record.
        EXPECT_EQ(p, c.der.data()) << c.what << ": the input stays where it was";
    }
    // Accepted protocol numbers at the edges of each range.
    for (const Bytes &v : {Bytes{0x01, 0x00}, Bytes{0x03, 0x00}, Bytes{0x03, 0xFF}, Bytes{0x00, 0xFE, 0x00}}) {
        // The last number in the list is 0xFE00. Its leading zero byte keeps the integer positive,
        // because 0xFE has the sign bit set.
        SessionPtr ss(decode(record({0x01}, v, cipher, {})));
        EXPECT_NE(ss, nullptr) << int(v[0]) << " " << int(v[1]);
    }
}

TEST_F(SessionDer, DecodingIntoAGivenSessionKeepsItOnFailure) {
    SessionPtr mine(SSL_SESSION_create());
    SSL_SESSION *slot = mine.get();
    Bytes bad = kPlainDer;
    // Index 4 is the first content byte, after the outer tag and length and the integer's tag and
    // length, so the version goes from 1 to 2.
    bad[4] = 0x02;  // the record version
    const unsigned char *p = bad.data();
    EXPECT_EQ(d2i_SSL_SESSION_basic(&slot, &p, static_cast<long>(bad.size())), nullptr);
    EXPECT_EQ(slot, mine.get());
    // A failed decode must neither release the caller's session nor keep an extra reference to it.
    EXPECT_EQ(mine->reference_count, 1);
    ERR_clear_all();
    p = kPlainDer.data();
    // On success the given session is filled in and returned without a new reference, so mine
    // remains its one owner.
    EXPECT_EQ(d2i_SSL_SESSION_basic(&slot, &p, static_cast<long>(kPlainDer.size())), mine.get());
    EXPECT_EQ(mine->cipher_code, 0x0300C02Fu);

    SSL_SESSION *fresh = nullptr;
    p = kPlainDer.data();
    SSL_SESSION *made = d2i_SSL_SESSION_basic(&fresh, &p, static_cast<long>(kPlainDer.size()));
    // For a null slot a new session is made and stored there as well as returned. Both names stand
    // for one reference, so it is released once.
    EXPECT_EQ(made, fresh);
    SSL_SESSION_release(made);
}

TEST_F(SessionDer, AbsentAndOutOfRangeTimes) {
    const Bytes head = cat({integer({0x01}), integer({0x03, 0x03}), octets({0xC0, 0x2F}), octets({}), octets({})});
    const KVRL_TIME_VALUE before = kvrl_time_now();
    SessionPtr bare(decode(tlv(0x30, head)));
    ASSERT_NE(bare, nullptr);
    // A record without a lifetime gets three seconds.
    EXPECT_EQ(bare->timeout, 3 * kvrl::ssl::ns_per_second);
    // A missing creation time is replaced by the current one, which cannot lie before the reading
    // taken ahead of the decode.
    EXPECT_GE(bare->time, before);
    EXPECT_EQ(bare->kex_group, 0u);

    // A stored lifetime beyond the clock saturates rather than wrapping to
    // a short one; the session then never expires.
    SessionPtr longlived(
        decode(tlv(0x30, cat({head, tagged(1, integer({0x10})), tagged(2, integer({0x40, 0, 0, 0, 0, 0, 0, 0}))}))));
    ASSERT_NE(longlived, nullptr);
    // The stored lifetime is 2^62 seconds, and in nanoseconds that no longer fits the clock type.
    // The result must be its largest value, not what is left after wrapping.
    EXPECT_EQ(longlived->timeout, ~KVRL_TIME_VALUE{0});
    // Adding the creation time to a saturated lifetime has to stay at the maximum as well, or the
    // session would expire at once.
    EXPECT_EQ(longlived->expiry, ~KVRL_TIME_VALUE{0});
    // Just inside the range the product is exact.
    SessionPtr exact(decode(tlv(0x30, cat({head, tagged(2, integer({0x04, 0x4B, 0x82, 0xFA, 0x09}))}))));
    ASSERT_NE(exact, nullptr);
    // 0x044B82FA09 is 18446744073, the largest whole number of seconds whose nanoseconds still fit
    // in 64 unsigned bits. One second more would saturate.
    EXPECT_EQ(exact->timeout, KVRL_TIME_VALUE{0x044B82FA09} * kvrl::ssl::ns_per_second);
    // A negative lifetime is refused: it would come back as the default
    // lifetime once written again.
    SessionPtr negative(decode(tlv(0x30, cat({head, tagged(2, integer({0xFF}))}))));
    EXPECT_EQ(negative, nullptr);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_oldest_code()), SSL_R_BAD_VALUE);
}

TEST_F(SessionPem, RoundTripAndABadBody) {
    SessionPtr ss = plain_session();
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_emit_bio_SSL_SESSION(mem, ss.get()), 1);
    char *text = nullptr;
    // Returns the number of bytes held and points text at the BIO's own memory. The copy is made
    // by length and before the BIO is read again, because reading uses the data up.
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &text);
    const std::string pem(text, static_cast<size_t>(n));
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(pem.rfind("-----BEGIN SSL SESSION PARAMETERS-----\n", 0), 0u) << pem;
    SessionPtr back(PEM_read_bio_SSL_SESSION(mem, nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(encode(back.get()), kPlainDer);
    BIO_free(mem);

    // The framing lines are correct, so the failure has to come from decoding the body.
    const std::string bad = "-----BEGIN SSL SESSION PARAMETERS-----\nMAMCAQI=\n-----END SSL SESSION PARAMETERS-----\n";
    mem = BIO_new_mem_buf(bad.data(), static_cast<int>(bad.size()));
    ERR_clear_all();
    EXPECT_EQ(PEM_read_bio_SSL_SESSION(mem, nullptr, nullptr, nullptr), nullptr);
    // The PEM layer queues its own error after those of the decoder, so the newest entry is the
    // one to check here.
    const uint32_t newest = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(newest), ERR_LIB_PEM);
    EXPECT_EQ(ERR_CODE_REASON(newest), static_cast<int>(ERR_R_ASN1_LIB));
    ERR_clear_all();
    BIO_free(mem);
}

std::string text_of(const SSL_SESSION *ss) {
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(SSL_SESSION_write_text(mem, ss), 1);
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    // Copied before the BIO is freed, since p points into its memory.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(mem);
    return s;
}

TEST_F(SessionText, Tls12Print) {
    SessionPtr ss = plain_session();
    const unsigned char id[3] = {0x01, 0xAB, 0xFF};
    const unsigned char key[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    SSL_SESSION_set1_id(ss.get(), id, 3);
    SSL_SESSION_store_master_key(ss.get(), key, 4);
    // A new session starts with 1, which would print a different verify line.
    ss->verify_result = 0;
    ss->flags = kvrl::ssl::session_flag_extms;
    // The whole text is compared, so order, spacing and the fallback words for missing values are
    // fixed too. The 304 seconds are the default lifetime, the same 0x0130 as in the DER record.
    EXPECT_EQ(text_of(ss.get()),
              "SSL-Session:\n"
              "    Protocol  : TLSv1.2\n"
              "    Cipher    : ECDHE-RSA-AES128-GCM-SHA256\n"
              "    Session-ID: 01ABFF\n"
              "    Session-ID-ctx: \n"
              "    Master-Key: DEADBEEF\n"
              "    PSK identity: None\n"
              "    PSK identity hint: None\n"
              "    Start Time: 1000\n"
              "    Timeout   : 304 (sec)\n"
              "    Verify return code: 0 (ok)\n"
              "    Extended master secret: yes\n");
}

TEST_F(SessionText, Tls13PrintAndCodesWithoutASuite) {
    SessionPtr ss = plain_session();
    ss->ssl_version = TLS1_3_VERSION;
    // Without a suite the printer has no name to show and falls back to the hexadecimal code.
    ss->cipher = nullptr;
    ss->cipher_code = 0x03001301;
    ss->max_early_data = 1024;
    // With a zero creation time the start line is left out instead of being printed as 0.
    ss->time = 0;
    ss->timeout = 0;
    ss->tlsext_tick_lifetime_hint = 600;
    const std::string text = text_of(ss.get());
    EXPECT_NE(text.find("    Cipher    : 1301\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    Resumption PSK: \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    TLS session ticket lifetime hint: 600 (seconds)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Start Time"), std::string::npos) << text;
    // A TLS 1.3 session shows its secret under the resumption label checked above, so the older
    // label must not appear beside it.
    EXPECT_EQ(text.find("Master-Key"), std::string::npos) << text;
    EXPECT_NE(text.find("    Extended master secret: no\n    Max Early Data: 1024\n"), std::string::npos) << text;
    // The leading byte decides how much is shown: 0x03001301 prints its low two bytes as 1301,
    // while 0x02010080 prints its low three as 010080.
    ss->cipher_code = 0x02010080;
    EXPECT_NE(text_of(ss.get()).find("    Cipher    : 010080\n"), std::string::npos);
    EXPECT_EQ(SSL_SESSION_write_text(nullptr, nullptr), 0);
}

TEST_F(SessionText, KeyLogLine) {
    SessionPtr ss = plain_session();
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(SSL_SESSION_write_keylog_line(mem, ss.get()), 0) << "no id, no key";
    const unsigned char id[2] = {0x0A, 0x0B};
    const unsigned char key[2] = {0xC0, 0xDE};
    SSL_SESSION_set1_id(ss.get(), id, 2);
    EXPECT_EQ(SSL_SESSION_write_keylog_line(mem, ss.get()), 0) << "no key";
    SSL_SESSION_store_master_key(ss.get(), key, 2);
    ASSERT_EQ(SSL_SESSION_write_keylog_line(mem, ss.get()), 1);
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    // Comparing the full contents also shows that the two refused calls before it wrote nothing
    // into the BIO.
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "RSA Session-ID:0A0B Master-Key:C0DE\n");
    BIO_free(mem);
}

}  // namespace
