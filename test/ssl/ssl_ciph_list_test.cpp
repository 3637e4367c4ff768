// Cipher-suite vectors: the received-list parser and raw copy, the
// ClientHello writer with GREASE (RFC 8701) and signalling suites, and the
// shared-suite text.
#include "test/support/opener.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/ssl_cipher.h>

#include "ssl/ssl_ciph.h"
#include "test/ssl/ssl_test_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string names(const KOVREL_SK *sk) {
    std::string s;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        s += (s.empty() ? "" : ":");
        s += ssl_suite_at(sk, i)->name;
    }
    return s;
}

uint32_t newest_reason() { return uint32_t(ERR_peek_newest_code() & ERR_REASON_MASK); }

const SSL_CIPHER_SUITE *by_code(uint16_t code) {
    const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
    return ssl3_cipher_by_code(b);
}

KOVREL_SK *list_of(std::initializer_list<uint16_t> codes) {
    KOVREL_SK *sk = ssl_suite_list_create(false);
    for (uint16_t c : codes) {
        EXPECT_GT(KOVREL_sk_append(sk, by_code(c)), 0) << std::hex << c;
    }
    return sk;
}

class CipherBytes : public kvrl_test::OpenerTest {};

TEST_F(CipherBytes, ReceivedLists) {
    struct Case {
        Bytes in;
        int ok;
        const char *suites, *scsv;  // on success
        uint32_t reason;            // on failure
        int alert;
    };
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
    ssl_test::FakeObject tls(SSL_KIND_CONNECTION);
    for (const Case &k : cases) {
        KOVREL_SK *suites = reinterpret_cast<KOVREL_SK *>(1);
        KOVREL_SK *scsv = reinterpret_cast<KOVREL_SK *>(1);
        int alert = 0;
        ERR_clear_all();
        const int r = kvrl_bytes_to_cipher_list(tls.get(), kvrl::PacketReader(k.in), &suites, &scsv, &alert);
        ASSERT_EQ(r, k.ok);
        if (k.ok) {
            EXPECT_EQ(names(suites), k.suites);
            EXPECT_EQ(names(scsv), k.scsv);
            KOVREL_sk_release(suites);
            KOVREL_sk_release(scsv);
        } else {
            EXPECT_EQ(newest_reason(), k.reason);
            EXPECT_EQ(alert, k.alert);
            EXPECT_EQ(suites, reinterpret_cast<KOVREL_SK *>(1)) << "no out list is written on failure";
            EXPECT_EQ(scsv, reinterpret_cast<KOVREL_SK *>(1));
        }
    }
    // Absent out lists are freed (the leak checks of the sanitizer builds
    // see it), and the method's own lookup is the one asked.
    const Bytes in = {0x13, 0x01, 0x13, 0x02};
    EXPECT_EQ(kvrl_bytes_to_cipher_list(tls.get(), kvrl::PacketReader(in), nullptr, nullptr, nullptr), 1);
    SSL_PROTOCOL_METHOD only_1302 = *tls.base.method;
    only_1302.cipher_by_bytes = [](const uint8_t *b) -> const SSL_CIPHER_SUITE * {
        return b[1] == 0x02 ? ssl3_cipher_by_code(b) : nullptr;
    };
    ssl_test::FakeObject picky(SSL_KIND_CONNECTION);
    picky.base.method = &only_1302;
    KOVREL_SK *suites = nullptr;
    EXPECT_EQ(kvrl_bytes_to_cipher_list(picky.get(), kvrl::PacketReader(in), &suites, nullptr, nullptr), 1);
    EXPECT_EQ(names(suites), "TLS_AES_256_GCM_SHA384");
    KOVREL_sk_release(suites);
}

TEST_F(CipherBytes, RawCopyOfTheReceivedList) {
    uint8_t *raw = nullptr;
    size_t len = 0;
    int alert = 0;
    const Bytes first = {0x13, 0x01, 0xC0, 0x2F};
    kvrl::PacketReader r(first);
    ASSERT_EQ(ssl_cache_cipherlist(&raw, &len, r, &alert), 1);
    EXPECT_EQ(Bytes(raw, raw + len), first);
    EXPECT_EQ(r.remaining(), 4u) << "the reader is not advanced";
    const Bytes second = {0x00, 0x2F};
    ASSERT_EQ(ssl_cache_cipherlist(&raw, &len, kvrl::PacketReader(second), &alert), 1);
    EXPECT_EQ(Bytes(raw, raw + len), second);
    ERR_clear_all();
    EXPECT_EQ(ssl_cache_cipherlist(&raw, &len, kvrl::PacketReader(Bytes{}), &alert), 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHERS_SPECIFIED));
    EXPECT_EQ(alert, 50) << "an empty list is a decode error here";
    EXPECT_EQ(ssl_cache_cipherlist(&raw, &len, kvrl::PacketReader(Bytes{1, 2, 3}), &alert), 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST));
    EXPECT_EQ(Bytes(raw, raw + len), second) << "a refused list keeps the previous copy";
    KOVREL_free(raw);
}

struct Written {
    int ok = 0;
    int alert = 0;
    Bytes bytes;
};

Written write_list(const kvrl::ciph::ClientSuiteParams &p, const KOVREL_SK *list) {
    Written w;
    BUF_MEM *buf = BUF_MEM_create();
    kvrl::PacketWriter pw;
    EXPECT_TRUE(pw.init_buffer(buf));
    w.ok = ssl_cipher_list_to_bytes(p, list, pw.raw(), &w.alert);
    const size_t n = pw.total();
    if (w.ok && pw.finish()) {
        w.bytes.assign(reinterpret_cast<uint8_t *>(buf->data), reinterpret_cast<uint8_t *>(buf->data) + n);
    }
    pw.discard();
    BUF_MEM_release(buf);
    return w;
}

kvrl::ciph::ClientSuiteParams client(int max_version) {
    kvrl::ciph::ClientSuiteParams p;
    p.max_enabled_version = max_version;
    return p;
}

TEST_F(CipherBytes, ClientHelloSuiteVectors) {
    KOVREL_SK *list = list_of({0x1302, 0xC02F, 0x002F});
    struct Case {
        const char *what;
        kvrl::ciph::ClientSuiteParams p;
        Bytes expected;
    };
    kvrl::ciph::ClientSuiteParams grease = client(0x0304);
    grease.grease = true;
    grease.grease_value = 0x3A3A;
    kvrl::ciph::ClientSuiteParams fallback = client(0x0303);
    fallback.fallback_scsv = true;
    fallback.min_proto_version = 0x0303;  // no renegotiation signal above TLS 1.0
    kvrl::ciph::ClientSuiteParams reneg = client(0x0304);
    reneg.renegotiating = true;
    kvrl::ciph::ClientSuiteParams dtls = client(0xFEFD);
    dtls.dtls = true;
    kvrl::ciph::ClientSuiteParams filtered = client(0x0304);
    filtered.is_disabled = [](void *, const SSL_CIPHER_SUITE *c) { return c->min_tls_version == 0x0300 ? 1 : 0; };
    const Case cases[] = {
        {"plain TLS 1.3 client", client(0x0304), {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"GREASE leads", grease, {0x3A, 0x3A, 0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x00, 0xFF}},
        {"fallback signal last", fallback, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F, 0x56, 0x00}},
        {"renegotiation: no signalling suite", reneg, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F}},
        {"DTLS: no renegotiation signal", dtls, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0x2F}},
        {"disabled suites are skipped", filtered, {0x13, 0x02, 0xC0, 0x2F, 0x00, 0xFF}},
    };
    for (const Case &k : cases) {
        const Written w = write_list(k.p, list);
        EXPECT_EQ(w.ok, 1) << k.what;
        EXPECT_EQ(w.bytes, k.expected) << k.what;
    }
    KOVREL_sk_release(list);
}

TEST_F(CipherBytes, ClientHelloRefusals) {
    KOVREL_SK *only12 = list_of({0xC02F, 0x002F});
    ERR_clear_all();
    Written w = write_list(client(0x0304), only12);
    EXPECT_EQ(w.ok, 0);
    EXPECT_EQ(w.alert, 80);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHERS_AVAILABLE)) << "no suite for the highest version";
    kvrl::ciph::ClientSuiteParams none = client(0x0303);
    none.is_disabled = [](void *, const SSL_CIPHER_SUITE *) { return 1; };
    w = write_list(none, only12);
    EXPECT_EQ(w.ok, 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHERS_AVAILABLE));
    w = write_list(client(0), only12);
    EXPECT_EQ(w.ok, 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_PROTOCOLS_AVAILABLE));
    w = write_list(client(0x0303), nullptr);
    EXPECT_EQ(w.ok, 0);
    EXPECT_EQ(w.alert, 80);
    KOVREL_sk_release(only12);
}

// A list reaching 0xFFFE bytes stops there, leaving room for both
// signalling suites inside the 16-bit vector.
TEST_F(CipherBytes, LongListsAreCutBeforeTheSignallingSuites) {
    KOVREL_SK *list = ssl_suite_list_create(false);
    for (int i = 0; i < 0x8000 / 2 + 10; ++i) {
        ASSERT_GT(KOVREL_sk_append(list, by_code(0xC02F)), 0);
        ASSERT_GT(KOVREL_sk_append(list, by_code(0x1301)), 0);
    }
    kvrl::ciph::ClientSuiteParams p = client(0x0304);
    p.fallback_scsv = true;
    const Written w = write_list(p, list);
    ASSERT_EQ(w.ok, 1);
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
        reserved.push_back(uint16_t(i << 12 | 0x0A << 8 | i << 4 | 0x0A));
    }
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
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
        EXPECT_EQ(ssl_get_grease_value(sc, 6), 0x0A0A);
        SSL_release(s);
    }
    // Equal seeds for indexes 2 and 3: the fourth value is moved off.
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    sc->grease_seed = SSL_GREASE_SEED{{0x00, 0x10, 0x70, 0x7F, 0xF0, 0xFF}, 1};
    EXPECT_EQ(ssl_get_grease_value(sc, 0), 0x0A0A);
    EXPECT_EQ(ssl_get_grease_value(sc, 1), 0x1A1A);
    EXPECT_EQ(ssl_get_grease_value(sc, 2), 0x7A7A);
    EXPECT_EQ(ssl_get_grease_value(sc, 3), 0x6A6A);
    EXPECT_EQ(ssl_get_grease_value(sc, 5), 0xFAFA);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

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
    EXPECT_EQ(ssl_shared_cipher_text(true, client, own, buf, 1), nullptr);
    EXPECT_EQ(ssl_shared_cipher_text(false, client, own, buf, sizeof buf), nullptr);
    EXPECT_STREQ(ssl_shared_cipher_text(true, empty, own, buf, sizeof buf), "");
    EXPECT_STREQ(ssl_shared_cipher_text(true, client, nullptr, buf, sizeof buf), "");
    KOVREL_sk_release(client);
    KOVREL_sk_release(own);
    KOVREL_sk_release(empty);
}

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
