// Cipher-suite vectors: the received-list parser and raw copy, the
// ClientHello writer with GREASE (RFC 8701) and signalling suites, and the
// shared-suite text.
#include "test/support/opener.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/ssl_cipher.h>

#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins suite names in list order, so a comparison checks order as well as membership. The ":"
// goes in only once something has been written, and an empty list gives "".
std::string names(const KOVREL_SK *sk) {
    std::string s;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        s += (s.empty() ? "" : ":");
        s += ssl_suite_at(sk, i)->name;
    }
    return s;
}

// Keeps just the reason part of the newest error code. Callers clear the error queue before the
// call under test, since a reason left by an earlier step would otherwise be matched here.
uint32_t newest_reason() { return uint32_t(ERR_peek_newest_code() & ERR_REASON_MASK); }

// Splits the code into the two wire bytes, high byte first, as the lookup expects: 0xC02F becomes
// {0xC0, 0x2F}.
const SSL_CIPHER_SUITE *by_code(uint16_t code) {
    const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
    return ssl3_cipher_by_code(b);
}

// Builds a list in the order given; the caller releases it with KOVREL_sk_release. A code that
// cannot be appended is reported as a test failure, but the list is still returned without it.
KOVREL_SK *list_of(std::initializer_list<uint16_t> codes) {
    KOVREL_SK *sk = ssl_suite_list_create(false);
    for (uint16_t c : codes) {
        EXPECT_GT(KOVREL_sk_append(sk, by_code(c)), 0) << std::hex << c;
    }
    return sk;
}

// Received suite bytes are parsed for a connection: its method looks the
// codes up, and a refusal in the handshake puts it into its error state.
class CipherBytes : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        SSL_CTX_release(ctx_);
        kvrl_test::OpenerTest::TearDown();
    }
    // A fresh connection, released by the fixture.
    SSL_CONNECTION *fresh() {
        SSL *s = SSL_new(ctx_);
        EXPECT_NE(s, nullptr);
        conns_.emplace_back(s);
        ssl_test::give_memory_bio(s);
        return ssl_test::conn(s);
    }
    // The reader points into b instead of copying it, so b has to outlive the reader. Passing a
    // temporary would leave it dangling.
    static KVRL_PKT_READER reader(const Bytes &b) { return KVRL_PKT_READER{b.data(), b.data(), b.size()}; }

  private:
    struct Release {
        void operator()(SSL *s) const { SSL_release(s); }
    };
    SSL_CTX *ctx_ = nullptr;
    // Destroyed with the fixture object, which happens after TearDown has dropped the fixture's
    // own reference to ctx_.
    std::vector<std::unique_ptr<SSL, Release>> conns_;
};

// Runs the parser over good and bad lists, with and without the fatal flag. The refusal reason is
// the same either way; the flag decides whether the connection also enters its error state.
TEST_F(CipherBytes, ReceivedLists) {
    struct Case {
        Bytes in;
        int ok;
        const char *suites, *scsv;  // on success
        uint32_t reason;            // on failure
        int alert;
    };
    // In the first row 0x1301 goes to the suites, 0x00FF to the signalling list, and the unknown
    // 0x1234 is dropped. The second row drops the GREASE code 0x0A0A the same way. A list of
    // nothing but unknown codes still succeeds with two empty lists, while no bytes at all gives
    // alert 47 and an odd length of 3 gives alert 50.
    const Case cases[] = {
        {{0x13, 0x01, 0x00, 0xFF, 0x12, 0x34}, 1, "TLS_AES_128_GCM_SHA256", "TLS_EMPTY_RENEGOTIATION_INFO_SCSV", 0, 0},
        {{0x0A, 0x0A, 0xC0, 0x2F, 0x56, 0x00, 0x00, 0x2F},
         1,
         "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA",
         "TLS_FALLBACK_SCSV",
         0,
         0},
        {{0x12, 0x34}, 1, "", "", 0, 0},
        {{}, 0, nullptr, nullptr, SSL_R_NO_CIPHERS_SPECIFIED, 47},
        {{0x13, 0x01, 0x00}, 0, nullptr, nullptr, SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST, 50},
    };
    for (const Case &k : cases) {
        for (int fatal : {0, 1}) {
            SSL_CONNECTION *sc = fresh();
            // A non-null marker that is no real list. It shows whether a failing call wrote to the
            // out pointers, which starting from null could not tell apart from a null being
            // stored.
            KOVREL_SK *suites = reinterpret_cast<KOVREL_SK *>(1);
            KOVREL_SK *scsv = reinterpret_cast<KOVREL_SK *>(1);
            KVRL_PKT_READER r = reader(k.in);
            ERR_clear_all();
            const int got = kvrl_bytes_to_cipher_list(sc, &r, &suites, &scsv, fatal);
            // Has to stop the test on a mismatch: after an unexpected failure the marker pointers
            // would be read and released as lists below.
            ASSERT_EQ(got, k.ok);
            if (k.ok) {
                EXPECT_EQ(names(suites), k.suites);
                EXPECT_EQ(names(scsv), k.scsv);
                EXPECT_EQ(kvrl_pkt_reader_remaining(&r), 0u) << "the bytes are read";
                KOVREL_sk_release(suites);
                KOVREL_sk_release(scsv);
                continue;
            }
            EXPECT_EQ(newest_reason(), k.reason);
            EXPECT_EQ(suites, reinterpret_cast<KOVREL_SK *>(1)) << "no out list is written on failure";
            EXPECT_EQ(scsv, reinterpret_cast<KOVREL_SK *>(1));
            // Only the handshake's form fails the connection, with the alert.
            EXPECT_EQ(kvrl_statem_has_failed(sc), fatal);
            if (fatal != 0) {
                EXPECT_EQ(sc->kex.fatal_alert, k.alert);
            }
        }
    }
    // Absent out lists are freed (the leak checks of the sanitizer builds
    // see it), and the method's own lookup is the one asked.
    const Bytes in = {0x13, 0x01, 0x13, 0x02};
    KVRL_PKT_READER r = reader(in);
    SSL_CONNECTION *sc = fresh();
    EXPECT_EQ(kvrl_bytes_to_cipher_list(sc, &r, nullptr, nullptr, 0), 1);
    // A copy of the method table in which just the lookup differs: it knows codes with low byte
    // 0x02. From 0x1301 and 0x1302 the parser should therefore keep the second, although the
    // library knows both.
    SSL_PROTOCOL_METHOD only_1302 = *sc->base.method;
    only_1302.cipher_by_bytes = [](const uint8_t *b) -> const SSL_CIPHER_SUITE * {
        return b[1] == 0x02 ? ssl3_cipher_by_code(b) : nullptr;
    };
    const SSL_PROTOCOL_METHOD *own = sc->base.method;
    // The connection now points at a local table, so its own method is put back right after the
    // parse, before the local goes out of scope and the connection is released.
    sc->base.method = &only_1302;
    KOVREL_SK *suites = nullptr;
    // The first parse used up the bytes, so the reader is set to the start again.
    r = reader(in);
    EXPECT_EQ(kvrl_bytes_to_cipher_list(sc, &r, &suites, nullptr, 0), 1);
    sc->base.method = own;
    EXPECT_EQ(names(suites), "TLS_AES_256_GCM_SHA384");
    KOVREL_sk_release(suites);
}

// The raw copy keeps the bytes as received, without looking up suites. A second list on the same
// connection replaces the first and its length, here 4 bytes and then 2.
TEST_F(CipherBytes, RawCopyOfTheReceivedList) {
    SSL_CONNECTION *sc = fresh();
    const Bytes first = {0x13, 0x01, 0xC0, 0x2F};
    KVRL_PKT_READER r = reader(first);
    ASSERT_EQ(ssl_cache_cipherlist(sc, &r), 1);
    EXPECT_EQ(Bytes(sc->tls_state.client_hello_suites,
                    sc->tls_state.client_hello_suites + sc->tls_state.client_hello_suites_len),
              first);
    EXPECT_EQ(kvrl_pkt_reader_remaining(&r), 4u) << "the reader is not advanced";
    const Bytes second = {0x00, 0x2F};
    r = reader(second);
    ASSERT_EQ(ssl_cache_cipherlist(sc, &r), 1);
    EXPECT_EQ(Bytes(sc->tls_state.client_hello_suites,
                    sc->tls_state.client_hello_suites + sc->tls_state.client_hello_suites_len),
              second);
    struct Bad {
        Bytes in;
        uint32_t reason;
    };
    // Both refusals end in alert 50. For the empty list this differs from the parser, where
    // ReceivedLists expects 47.
    const Bad bad[] = {{{}, SSL_R_NO_CIPHERS_SPECIFIED}, {{1, 2, 3}, SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST}};
    for (const Bad &b : bad) {
        SSL_CONNECTION *t = fresh();
        // A good list is stored first, so that the check after the refusal has an earlier copy to
        // find.
        r = reader(second);
        ASSERT_EQ(ssl_cache_cipherlist(t, &r), 1);
        ERR_clear_all();
        r = reader(b.in);
        EXPECT_EQ(ssl_cache_cipherlist(t, &r), 0);
        EXPECT_EQ(newest_reason(), b.reason);
        EXPECT_EQ(kvrl_statem_has_failed(t), 1);
        EXPECT_EQ(t->kex.fatal_alert, 50) << "an empty list is a decode error here";
        EXPECT_EQ(Bytes(t->tls_state.client_hello_suites,
                        t->tls_state.client_hello_suites + t->tls_state.client_hello_suites_len),
                  second)
            << "a refused list keeps the previous copy";
    }
}

// Result of one write. The bytes stay empty when the writer refuses the list or the packet cannot
// be finished.
struct Written {
    int ok = 0;
    Bytes bytes;
};

// Writes the list into a buffer of its own and copies the result out before the buffer is
// released. The bytes are the bare suites and signals, with no length prefix in front.
Written write_list(SSL_CONNECTION *sc, const KOVREL_SK *list) {
    Written w;
    BUF_MEM *buf = BUF_MEM_create();
    kvrl::PacketWriter pw;
    EXPECT_TRUE(pw.init_buffer(buf));
    w.ok = ssl_cipher_list_to_bytes(sc, list, pw.raw());
    const size_t n = pw.total();
    if (w.ok && pw.finish()) {
        w.bytes.assign(reinterpret_cast<uint8_t *>(buf->data), reinterpret_cast<uint8_t *>(buf->data) + n);
    }
    // Runs on success and failure alike, and before buf is released, because the writer was set up
    // on that buffer.
    pw.discard();
    BUF_MEM_release(buf);
    return w;
}

// Client connections of TLS or DTLS whose suite lists are written.
class ClientSuites : public kvrl_test::OpenerTest {
  protected:
    // Connections go first, then the contexts they were made from, then the base fixture.
    void TearDown() override {
        for (SSL *s : conns_) {
            SSL_release(s);
        }
        for (SSL_CTX *c : ctxs_) {
            SSL_CTX_release(c);
        }
        kvrl_test::OpenerTest::TearDown();
    }
    // Gives every connection a context of its own. The version limit is written straight into the
    // connection; with 0 no upper limit is set, and the cases then expect TLS 1.3 suites to be
    // offered.
    SSL_CONNECTION *client(bool dtls = false, int max_version = 0) {
        SSL_CTX *ctx = SSL_CTX_create(dtls ? DTLS_client_role_method() : TLS_client_role_method());
        EXPECT_NE(ctx, nullptr);
        ctxs_.push_back(ctx);
        SSL *s = SSL_new(ctx);
        EXPECT_NE(s, nullptr);
        conns_.push_back(s);
        ssl_test::give_memory_bio(s);
        // Level 0: the security callback accepts TLS 1.0, which the
        // renegotiation signalling suite asks of it.
        SSL_set_security_strength_level(s, 0);
        SSL_CONNECTION *sc = ssl_test::conn(s);
        sc->max_proto_version = max_version;
        return sc;
    }

  private:
    std::vector<SSL_CTX *> ctxs_;
    std::vector<SSL *> conns_;
};

// This bit belongs in the connection's options, while the fallback bit below belongs in its mode.
constexpr uint64_t kGrease = 1ULL << 41;
constexpr uint32_t kFallbackScsv = 0x80;

TEST_F(ClientSuites, ClientHelloSuiteVectors) {
    KOVREL_SK *list = list_of({0x1302, 0xC02F, 0x002F});
    struct Case {
        const char *what;
        SSL_CONNECTION *sc;
        Bytes expected;
    };
    SSL_CONNECTION *grease = client();
    grease->options |= kGrease;
    // The high half of the seed byte picks the value: 0x30 has 3 there, giving 0x3A3A. Marking the
    // seed as set keeps the writer from drawing a random one.
    grease->grease_seed.seed[0] = 0x30;
    grease->grease_seed.set = 1;  // the value of index 0 is 0x3A3A
    SSL_CONNECTION *grease_server = client();
    // Same option as the GREASE client, with the role switched by hand. The expected bytes equal
    // those of the plain client.
    grease_server->options |= kGrease;
    grease_server->server = 1;
    SSL_CONNECTION *fallback = client(false, 0x0303);
    fallback->mode |= kFallbackScsv;
    fallback->min_proto_version = 0x0303;  // no renegotiation signal above TLS 1.0
    SSL_CONNECTION *reneg = client();
    // Finished values of non-zero length on both sides make the connection look as if a handshake
    // had completed, so the next ClientHello counts as a renegotiation.
    reneg->tls_state.own_finished_value_len = reneg->tls_state.peer_finished_value_len = 12;
    // Differs from the fallback connection in leaving the lowest version alone, so 0x00FF is still
    // expected at the end.
    SSL_CONNECTION *tls12 = client(false, 0x0303);
    SSL_CONNECTION *level2 = client();
    // Overrides the level 0 that client() has set.
    SSL_set_security_strength_level(&level2->base, 2);
    const Case cases[] = {
        {"plain TLS 1.3 client", client(), {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"GREASE leads", grease, {0x3A, 0x3A, 0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"never on a server", grease_server, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"fallback signal last", fallback, {0xC0, 0x2F, 0x00, 0x2F, 0x56, 0x00}},
        {"renegotiation: no signalling suite", reneg, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F}},
        {"DTLS: no renegotiation signal", client(true, 0xFEFD), {0xC0, 0x2F, 0x00, 0x2F}},
        {"suites the versions rule out are skipped", tls12, {0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"a security level that refuses TLS 1.0: no signal", level2, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F}},
    };
    for (const Case &k : cases) {
        const Written w = write_list(k.sc, list);
        EXPECT_EQ(w.ok, 1) << k.what;
        EXPECT_EQ(w.bytes, k.expected) << k.what;
    }
    KOVREL_sk_release(list);
}

// The four refusals share alert 80 and differ in the reason and in the extra text attached to the
// error.
TEST_F(ClientSuites, ClientHelloRefusals) {
    KOVREL_SK *only12 = list_of({0xC02F, 0x002F});
    KOVREL_SK *only13 = list_of({0x1301});
    const std::string extra = "No ciphers enabled for max supported SSL/TLS version";
    // Highest version 0x0303 with lowest 0x0304 leaves an empty range.
    SSL_CONNECTION *no_versions = client(false, 0x0303);
    no_versions->min_proto_version = 0x0304;
    const struct {
        const char *what;
        SSL_CONNECTION *sc;
        const KOVREL_SK *list;
        uint32_t reason;
        // The first row is refused although its suites would work with TLS 1.2: the client may go
        // up to TLS 1.3 and the list has nothing for that version. In the second row TLS 1.3 is
        // ruled out, so the single suite is skipped and nothing remains to send; that error
        // carries no extra text.
        std::string data;
    } cases[] = {
        {"no suite for the highest version", client(), only12, SSL_R_NO_CIPHERS_AVAILABLE, extra},
        {"no usable suite", client(false, 0x0303), only13, SSL_R_NO_CIPHERS_AVAILABLE, ""},
        {"no enabled version", no_versions, only12, SSL_R_NO_PROTOCOLS_AVAILABLE, ""},
        {"no list", client(), nullptr, ERR_R_INTERNAL_ERROR, ""},
    };
    for (const auto &k : cases) {
        ERR_clear_all();
        const Written w = write_list(k.sc, k.list);
        EXPECT_EQ(w.ok, 0) << k.what;
        EXPECT_EQ(k.sc->kex.fatal_alert, 80) << k.what;
        const char *data = nullptr;
        int flags = 0;
        const uint32_t code = ERR_peek_newest_with_data(&data, &flags);
        EXPECT_EQ(code & ERR_REASON_MASK, k.reason) << k.what;
        // Missing text is treated as "", so a row with "" accepts either form.
        EXPECT_EQ(std::string(data != nullptr ? data : ""), k.data) << k.what;
    }
    KOVREL_sk_release(only12);
    KOVREL_sk_release(only13);
}

// A list reaching 0xFFFE bytes stops there, leaving room for both
// signalling suites inside the 16-bit vector.
TEST_F(ClientSuites, LongListsAreCutBeforeTheSignallingSuites) {
    KOVREL_SK *list = ssl_suite_list_create(false);
    // 16394 rounds add 32788 suites, or 65576 bytes, which is more than 0xFFFE (65534). Repeats
    // are not removed by the writer, so two suites are enough to fill the vector. Having 0x1301
    // among them satisfies the rule that the highest version needs a suite.
    for (int i = 0; i < 0x8000 / 2 + 10; ++i) {
        ASSERT_GT(KOVREL_sk_append(list, by_code(0xC02F)), 0);
        ASSERT_GT(KOVREL_sk_append(list, by_code(0x1301)), 0);
    }
    SSL_CONNECTION *sc = client();
    sc->mode |= kFallbackScsv;
    const Written w = write_list(sc, list);
    // Must stop on failure: the bytes would be empty and the index size() - 4 would wrap around.
    ASSERT_EQ(w.ok, 1);
    // The total includes the two signals: 4 bytes for them leave 65530 for the list, so 32765 of
    // the 32788 suites are written.
    EXPECT_EQ(w.bytes.size(), 0xFFFEu);
    EXPECT_EQ(w.bytes[w.bytes.size() - 4], 0x00);
    EXPECT_EQ(w.bytes[w.bytes.size() - 3], 0xFF);
    EXPECT_EQ(w.bytes[w.bytes.size() - 2], 0x56);
    EXPECT_EQ(w.bytes[w.bytes.size() - 1], 0x00);
    KOVREL_sk_release(list);
}

TEST_F(CipherBytes, GreaseValues) {
    // RFC 8701 section 2: the sixteen reserved values.
    std::vector<uint16_t> reserved;
    for (int i = 0; i < 16; ++i) {
        // The same nibble goes into both bytes, each ending in A: i = 3 gives 0x3000 | 0x0A00 |
        // 0x30 | 0x0A = 0x3A3A.
        reserved.push_back(uint16_t(i << 12 | 0x0A << 8 | i << 4 | 0x0A));
    }
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    // Seeds differ between connections. Two independent values would be equal about once in 16
    // times, so fifty connections are likely to meet the case where values 2 and 3 have to be kept
    // apart.
    for (int round = 0; round < 50; ++round) {
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        SSL_CONNECTION *sc = ssl_test::conn(s);
        uint16_t v[6];
        for (int i = 0; i < 6; ++i) {
            v[i] = ssl_get_grease_value(sc, i);
            EXPECT_NE(std::find(reserved.begin(), reserved.end(), v[i]), reserved.end()) << std::hex << v[i];
        }
        EXPECT_EQ(sc->grease_seed.set, 1);
        EXPECT_NE(v[2], v[3]);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(ssl_get_grease_value(sc, i), v[i]) << "values stay for the connection";
        }
        // There are six seed bytes, so index 6 is past the end and gives the fixed value 0x0A0A.
        EXPECT_EQ(ssl_get_grease_value(sc, 6), 0x0A0A);
        SSL_release(s);
    }
    // Equal seeds for indexes 2 and 3: the fourth value is moved off.
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    // A preset seed makes the values predictable. 0x70 and 0x7F share the high half 7, so both
    // would give 0x7A7A; index 3 is moved to 0x6A6A instead. 0xFF giving 0xFAFA shows that the low
    // half of a seed byte does not count.
    sc->grease_seed = SSL_GREASE_SEED{{0x00, 0x10, 0x70, 0x7F, 0xF0, 0xFF}, 1};
    EXPECT_EQ(ssl_get_grease_value(sc, 0), 0x0A0A);
    EXPECT_EQ(ssl_get_grease_value(sc, 1), 0x1A1A);
    EXPECT_EQ(ssl_get_grease_value(sc, 2), 0x7A7A);
    EXPECT_EQ(ssl_get_grease_value(sc, 3), 0x6A6A);
    EXPECT_EQ(ssl_get_grease_value(sc, 5), 0xFAFA);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

// The text lists the suites found in both lists, in the client's order: own starts with 0x0035,
// yet AES256-SHA comes last. 0x002F is missing because own lacks it.
TEST_F(CipherBytes, SharedSuiteText) {
    KOVREL_SK *client = list_of({0xC02F, 0x1301, 0x002F, 0x0035});
    KOVREL_SK *own = list_of({0x0035, 0x1301, 0xC02F});
    KOVREL_SK *empty = ssl_suite_list_create(false);
    char buf[128];
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, own, buf, sizeof buf),
                 "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256:AES256-SHA");
    // Cut before the first name that does not fit with its separator.
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, own, buf, 30), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, own, buf, 28), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, own, buf, 27), "");
    // A one-byte buffer gives null, not "", and so does a false first argument with plenty of
    // room. An empty client list or a null own list gives "" instead.
    EXPECT_EQ(ssl_shared_cipher_text(true, client, own, buf, 1), nullptr);
    EXPECT_EQ(ssl_shared_cipher_text(false, client, own, buf, sizeof buf), nullptr);
    EXPECT_STREQ(ssl_shared_cipher_text(true, empty, own, buf, sizeof buf), "");
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, nullptr, buf, sizeof buf), "");
    KOVREL_sk_release(client);
    KOVREL_sk_release(own);
    KOVREL_sk_release(empty);
}

// TLS versions grow with their number, whereas DTLS numbers fall: 0xFEFF (DTLS 1.0) is older than
// 0xFEFD (DTLS 1.2). 0x0100 needs care, since simply reversing the comparison would make it the
// newest DTLS version when it has to be older than 0xFEFF.
TEST(VersionOrder, DtlsCountsDown) {
    struct Case {
        int a, b;
        bool dtls, older;
    };
    const Case cases[] = {
        {0x0303, 0x0304, false, true}, {0x0304, 0x0303, false, false}, {0xFEFD, 0xFEFF, true, false},
        {0xFEFF, 0xFEFD, true, true},  {0x0100, 0xFEFF, true, true},   {0xFEFC, 0xFEFD, true, false},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(ssl_version_older(k.a, k.b, k.dtls), k.older) << std::hex << k.a << " " << k.b;
    }
}

}  // namespace
