// The cipher lists of contexts and connections: the defaults a context is
// made with, the setters (a refused rule string keeps the lists in force),
// the TLS 1.3 list, and the connection's reads of them.
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_cipher.h>

#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"
#include "test/ssl/ssl_test_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Joins the suite names in stack order with ":" between them, so one string comparison checks both
// the members and the order of a list. A stack with no suites gives an empty string.
std::string names(const KOVREL_SK *sk) {
    std::string s;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        s += (s.empty() ? "" : ":");
        s += SSL_CIPHER_SUITE_get_name(ssl_suite_at(sk, i));
    }
    return s;
}

// Keeps only the reason bits, because the full error code would not compare equal to an SSL_R_
// constant. The tests clear the queue before the call they check, so an older error cannot answer
// for it.
uint32_t newest_reason() { return uint32_t(ERR_peek_newest_code() & ERR_REASON_MASK); }

// Each test gets its own context from SetUp, so lists installed by one test never reach another.
class CipherLists : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        // A fatal failure here skips the test body, but googletest still runs TearDown, which then
        // sees a null ctx_.
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { SSL_CTX_release(ctx_); }
    SSL_CTX *ctx_ = nullptr;
};

TEST_F(CipherLists, AContextStartsWithTheDefaultLists) {
    const std::string list = names(SSL_CTX_get_cipher_stack(ctx_));
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with these suites". The rest of the list is left open, and it is printed on failure.
    EXPECT_EQ(list.rfind("TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:",
                         0),
              0u)
        << list;
    EXPECT_EQ(list.find("NULL"), std::string::npos);
    EXPECT_EQ(list.find("ADH-"), std::string::npos);
    EXPECT_EQ(list.find("GOST"), std::string::npos) << "no provider serves GOST";
    // The same as compiling the default string over the context's lists.
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_, "DEFAULT"), 1);
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), list);

    SSL_CTX *dtls = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(dtls, nullptr);
    const KOVREL_SK *d = SSL_CTX_get_cipher_stack(dtls);
    // Guards the loop below: with three suites or fewer it would run no round and the check would
    // pass without testing anything.
    ASSERT_GT(KOVREL_sk_count(d), 3);
    // Index 3 is the first place after the three TLS 1.3 suites that lead the default list, so the
    // loop looks at the suites chosen by the cipher rules.
    for (int i = 3; i < KOVREL_sk_count(d); ++i) {
        EXPECT_NE(ssl_suite_at(d, i)->min_dtls_version, 0) << ssl_suite_at(d, i)->name;
    }
    SSL_CTX_release(dtls);
}

TEST_F(CipherLists, SettersOfTheContext) {
    // The list a context shows is its TLS 1.3 list followed by the suites of the rule string, and
    // each setter replaces only its own part. Here the rules change the tail to AES128-SHA behind
    // three TLS 1.3 suites; the next setter cuts the head to one suite and keeps AES128-SHA.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx_, "AES128-SHA"), 1);
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)),
              "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:AES128-SHA");
    ASSERT_EQ(SSL_CTX_set_tls13_suite_list(ctx_, "TLS_CHACHA20_POLY1305_SHA256"), 1);
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), "TLS_CHACHA20_POLY1305_SHA256:AES128-SHA");
    ERR_clear_all();
    // Unlike a rule string that selects nothing, a TLS 1.3 list with an unknown name changes
    // nothing: the two-suite list set just before is read back below.
    EXPECT_EQ(SSL_CTX_set_tls13_suite_list(ctx_, "NOSUCH"), 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHER_MATCH));
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), "TLS_CHACHA20_POLY1305_SHA256:AES128-SHA");
    EXPECT_EQ(SSL_CTX_set_cipher_list(nullptr, "ALL"), 0);
    EXPECT_EQ(SSL_CTX_get_cipher_stack(nullptr), nullptr);
}

// Rules that give no suite below TLS 1.3 are refused with "no cipher match"
// and the new lists are installed all the same; a string that does not
// compile leaves the lists in force.
TEST_F(CipherLists, ARefusedRuleStringInstallsItsLists) {
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:AES256-SHA"), 1);
    const std::string tls13_only = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
    // Three ways to select nothing below TLS 1.3: the name of a TLS 1.3 suite, an intersection
    // that comes out empty, and an exclusion with nothing selected before it.
    for (const char *rules : {"TLS_AES_128_GCM_SHA256", "eNULL+kGOST", "!ALL"}) {
        // Each round starts again from a list with two older suites. Otherwise the TLS 1.3 list
        // seen after the call could be left over from the round before.
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:AES256-SHA"), 1);
        ERR_clear_all();
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_, rules), 0) << rules;
        EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHER_MATCH)) << rules;
        EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), tls13_only) << rules;
        // The sorted list goes by suite code, not by preference: 0x1301, 0x1302, 0x1303 puts
        // AES-128 first, while the preference list starts with 0x1302. Checking it too shows that
        // both lists were replaced.
        EXPECT_EQ(names(ctx_->cipher_list_sorted),
                  "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256")
            << rules;
    }
    // The last round left only TLS 1.3 suites in the context, so a fuller list is installed before
    // the case that must not change it.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:AES256-SHA"), 1);
    // A borrowed pointer, kept to compare identity: after the failed compile the context must hold
    // this very stack, not an equal copy. The saved text would also show a change made inside the
    // stack.
    const KOVREL_SK *before = SSL_CTX_get_cipher_stack(ctx_);
    const std::string text = names(before);
    ERR_clear_all();
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_, "HIGH("), 0);
    EXPECT_NE(ERR_peek_newest_code(), 0u);
    EXPECT_EQ(SSL_CTX_get_cipher_stack(ctx_), before);
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), text);
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SSL_set_cipher_list(s, "TLS_AES_128_GCM_SHA256"), 0);
    EXPECT_EQ(names(ssl_get_cipher_list_stack(s)), tls13_only) << "the connection's own list is installed";
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)), text) << "the context keeps its list";
    SSL_release(s);
}

TEST_F(CipherLists, AConnectionReadsItsOwnListElseTheContexts) {
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx_, "AES128-SHA"), 1);
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(SSL_get_cipher_name_at(s, 0), "TLS_AES_256_GCM_SHA384");
    // The three TLS 1.3 suites take positions 0 to 2, so the single suite of the rule string is at
    // 3 and 4 is one past the end. Positions off either end give null.
    EXPECT_STREQ(SSL_get_cipher_name_at(s, 3), "AES128-SHA");
    EXPECT_EQ(SSL_get_cipher_name_at(s, 4), nullptr);
    EXPECT_EQ(SSL_get_cipher_name_at(s, -1), nullptr);
    // Compares pointers, not names: until a connection sets a list of its own, it hands out the
    // context's stack itself.
    EXPECT_EQ(ssl_get_cipher_list_stack(s), SSL_CTX_get_cipher_stack(ctx_));
    ASSERT_EQ(SSL_set_cipher_list(s, "AES256-SHA"), 1);
    EXPECT_STREQ(SSL_get_cipher_name_at(s, 3), "AES256-SHA");
    EXPECT_EQ(names(SSL_CTX_get_cipher_stack(ctx_)),
              "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:AES128-SHA")
        << "the context keeps its own list";
    // Replaces only the TLS 1.3 part of the connection's own list. AES256-SHA from the earlier
    // call stays, so four suites become two.
    ASSERT_EQ(SSL_set_tls13_suite_list(s, "TLS_AES_128_GCM_SHA256"), 1);
    EXPECT_EQ(names(ssl_get_cipher_list_stack(s)), "TLS_AES_128_GCM_SHA256:AES256-SHA");
    // A server that has received no list shares nothing; a client has no
    // client list and no shared text.
    char buf[64];
    EXPECT_EQ(SSL_get_client_cipher_stack(s), nullptr);
    // An empty string here and null for the client below are different answers, so a caller has to
    // check for null before it reads the text.
    EXPECT_STREQ(SSL_get_shared_cipher_text(s, buf, sizeof buf), "");
    EXPECT_EQ(SSL_get_cipher_name_at(nullptr, 0), nullptr);
    SSL_release(s);
    SSL_CTX *client_ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(client_ctx, nullptr);
    SSL *client = SSL_new(client_ctx);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(SSL_get_client_cipher_stack(client), nullptr);
    EXPECT_EQ(SSL_get_shared_cipher_text(client, buf, sizeof buf), nullptr);
    // An object without a TLS connection gets null too, with the buffer
    // emptied as for a client.
    ssl_test::FakeObject stream(SSL_KIND_QUIC_STREAM);
    // Old text in the buffer makes the emptying visible; without it the check for "" could pass on
    // a buffer the call never touched.
    std::strcpy(buf, "stale");
    EXPECT_EQ(SSL_get_shared_cipher_text(stream.get(), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "");
    SSL_release(client);
    SSL_CTX_release(client_ctx);
}

TEST_F(CipherLists, ParsingReceivedBytesThroughTheConnection) {
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    // Three two-byte codes: 0x1301 is a real suite, 0x00FF is the renegotiation signalling value
    // and 0x1234 is unknown. The first goes to one stack, the second to the other, and the unknown
    // one is dropped without failing the call.
    const unsigned char bytes[] = {0x13, 0x01, 0x00, 0xFF, 0x12, 0x34};
    KOVREL_SK *suites = nullptr, *scsv = nullptr;
    ASSERT_EQ(SSL_parse_cipher_bytes(s, bytes, sizeof bytes, 0, &suites, &scsv), 1);
    EXPECT_EQ(names(suites), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(names(scsv), "TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
    // On success both stacks belong to the caller.
    KOVREL_sk_release(suites);
    KOVREL_sk_release(scsv);
    ERR_clear_all();
    EXPECT_EQ(SSL_parse_cipher_bytes(s, bytes, sizeof bytes, 1, &suites, &scsv), 0);
    EXPECT_EQ(ERR_peek_newest_code(), 0u) << "the old format is refused without an error";
    // Three bytes are one code and a half, so the length alone makes the list malformed, and this
    // time an error is queued.
    EXPECT_EQ(SSL_parse_cipher_bytes(s, bytes, 3, 0, &suites, &scsv), 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST));
    const unsigned char scsv_code[] = {0x00, 0xFF};
    const SSL_CIPHER_SUITE *c = ssl_method_cipher_by_bytes(s, scsv_code);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(SSL_CIPHER_SUITE_get_name(c), "TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
    SSL_release(s);
}

// Only its presence matters: the usable-suite test installs it so that PSK suites count as
// servable, and runs no handshake that would call it.
unsigned int psk_client(SSL *, const char *, char *, unsigned int, unsigned char *, unsigned int) { return 0; }

// The suites a client could offer: its list filtered by its enabled
// versions, the key kinds it can serve (PSK needs a PSK callback) and the
// security level.
TEST_F(CipherLists, UsableSuitesOfAClient) {
    struct Case {
        const char *what;
        uint32_t min_version, max_version;
        bool psk;
        int level;
        const char *want;  // null: no stack
    };
    // The same three older suites and one TLS 1.3 suite are filtered in every row. At level 4 the
    // 128-bit suites go, which leaves the AES-256 one; with TLS 1.3 only as well, the sole
    // candidate is a 128-bit suite and nothing remains. With a callback, the PSK suite shows up
    // where the rule string put it.
    const Case cases[] = {
        {"every version", 0, 0, false, 1,
         "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"with a PSK callback", 0, 0, true, 1,
         "TLS_AES_128_GCM_SHA256:PSK-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"up to TLS 1.2", 0, TLS1_2_VERSION, false, 1, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.3 only", TLS1_3_VERSION, 0, false, 1, "TLS_AES_128_GCM_SHA256"},
        {"level 4 wants 192 bits", 0, 0, false, 4, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"nothing left", TLS1_3_VERSION, 0, false, 4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Version bounds, callback and level stay on a connection, so each row needs a new one.
        SSL *s = SSL_new(ctx_);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(
            SSL_set_cipher_list(s, "PSK-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"),
            1);
        ASSERT_EQ(SSL_set_tls13_suite_list(s, "TLS_AES_128_GCM_SHA256"), 1);
        // Zero in the table means that the bound is not touched, for the minimum here and the
        // maximum below.
        if (c.min_version != 0) {
            ASSERT_EQ(SSL_control(s, 123, c.min_version, nullptr), 1u);
        }
        if (c.max_version != 0) {
            ASSERT_EQ(SSL_control(s, 124, c.max_version, nullptr), 1u);
        }
        if (c.psk) {
            reinterpret_cast<SSL_CONNECTION *>(s)->psk_client_cb = psk_client;
        }
        // The lists are already installed at this point, so a suite the level rules out has to be
        // dropped when the usable stack is built.
        SSL_set_security_strength_level(s, c.level);
        KOVREL_SK *usable = SSL_get1_usable_ciphers(s);
        // When no suite survives the filter the answer is null, not an empty stack.
        if (c.want == nullptr) {
            EXPECT_EQ(usable, nullptr) << names(usable);
        } else {
            ASSERT_NE(usable, nullptr);
            EXPECT_EQ(names(usable), c.want);
            EXPECT_NE(usable, ssl_get_cipher_list_stack(s)) << "a new stack";
        }
        KOVREL_sk_release(usable);
        SSL_release(s);
    }
    EXPECT_EQ(SSL_get1_usable_ciphers(nullptr), nullptr);
}

// The suite codes of the ClientHello a client writes first.
std::vector<uint16_t> offered_suites(SSL *client) {
    // A pair of joined memory BIOs takes the place of a network: what the client writes to one end
    // is read from the other. No peer ever answers, so the handshake gets no further than its
    // first message.
    BIO *a = nullptr;
    BIO *b = nullptr;
    if (BIO_new_pair(&a, 0, &b, 0) != 1) {
        return {};
    }
    // The connection reads and writes through the same end. That end is handed over and not freed
    // here; only the other one is.
    SSL_set_bio_pair(client, a, a);
    SSL_set_client_role(client);
    (void)SSL_do_handshake(client);
    char buf[256];
    // The handshake cannot finish, so its result says nothing. Errors left in the queue do, and
    // each one is reported as a failure while the queue is drained.
    for (uint32_t e; (e = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr)) != 0;) {
        ADD_FAILURE() << ERR_code_to_text(e, buf);
    }
    unsigned char rec[4096];
    const int n = BIO_read(b, rec, sizeof rec);
    BIO_free(b);
    // record header 5, handshake header 4, version 2, random 32
    size_t off = 5 + 4 + 2 + 32;
    // The offset is 43 here, so at least 44 bytes are needed to reach the session id length. The
    // cast keeps the comparison signed, so a negative read result also ends here, with an empty
    // list that no caller expects.
    if (n < int(off) + 1) {
        return {};
    }
    // Skips the length byte and the id itself: a 32-byte id moves the offset from 43 to 76, where
    // the two-byte length of the suite list starts.
    off += 1 + rec[off];  // session id
    const size_t len = size_t(rec[off] << 8 | rec[off + 1]);
    off += 2;
    std::vector<uint16_t> codes;
    // Bounded by the announced length and by the bytes really read. The length counts bytes, so 6
    // means three suites, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < len && off + i + 1 < size_t(n); i += 2) {
        codes.push_back(uint16_t(rec[off + i] << 8 | rec[off + i + 1]));
    }
    return codes;
}

// The ClientHello offers exactly the suites SSL_get1_usable_ciphers
// reports, in the list's order (the renegotiation signalling suite goes
// only with TLS 1.0 allowed, which the default security level refuses).
TEST_F(CipherLists, TheClientHelloOffersTheUsableSuites) {
    // No PSK callback: the PSK suite of the list is not offered.
    for (const uint32_t highest : {0u, uint32_t(TLS1_2_VERSION)}) {
        SCOPED_TRACE(highest);
        SSL *s = SSL_new(ctx_);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(
            SSL_set_cipher_list(s, "PSK-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"),
            1);
        ASSERT_EQ(SSL_set_tls13_suite_list(s, "TLS_AES_128_GCM_SHA256"), 1);
        if (highest != 0) {
            ASSERT_EQ(SSL_control(s, 124, highest, nullptr), 1u);
        }
        KOVREL_SK *usable = SSL_get1_usable_ciphers(s);
        ASSERT_NE(usable, nullptr);
        std::vector<uint16_t> want;
        for (int i = 0; i < KOVREL_sk_count(usable); ++i) {
            // The low 16 bits of the id are the code sent on the wire, which is the form
            // offered_suites returns.
            want.push_back(uint16_t(ssl_suite_at(usable, i)->id & 0xFFFF));
        }
        KOVREL_sk_release(usable);
        // Pins the size so that two equally short lists cannot agree: one TLS 1.3 suite and two
        // ECDSA suites make 3, and a maximum of TLS 1.2 takes the first away.
        EXPECT_EQ(want.size(), highest == 0 ? 3u : 2u);
        EXPECT_EQ(offered_suites(s), want);
        SSL_release(s);
    }
}

// With GREASE on, the list starts with the connection's own value (index 0
// of its values, RFC 8701), not a fixed one.
TEST_F(CipherLists, TheClientHelloLeadsWithTheConnectionsGreaseValue) {
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(SSL_set_cipher_list(s, "ECDHE-ECDSA-AES128-GCM-SHA256"), 1);
    ASSERT_EQ(SSL_set_tls13_suite_list(s, "TLS_AES_128_GCM_SHA256"), 1);
    SSL_add_option_bits(s, uint64_t{1} << 41);  // GREASE
    // The seed is a field of the connection object, and it has to be in place before
    // offered_suites starts the handshake that writes the ClientHello.
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    // A seed whose first value is not the fixed 0x0a0a.
    sc->grease_seed = SSL_GREASE_SEED{{0x7c, 0x11, 0x22, 0x33, 0x44, 0x55}, 1};
    // The GREASE value keeps the high half of the seed byte, sets the low half to A and repeats
    // the byte: 0x7c becomes 0x7a, then 0x7A7A. The TLS 1.3 suite and the ECDSA suite follow in
    // list order.
    const std::vector<uint16_t> want = {0x7A7A, 0x1301, 0xC02B};
    EXPECT_EQ(offered_suites(s), want);
    SSL_release(s);
}

}  // namespace
