// The TLS record layer: two instances exchanging protected records over a
// BIO pair, and every refusal of a crafted record with its alert and reason.
#include "test/ssl/record/record_support.h"

#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include "internal/cbc_record_pad.h"
#include "internal/mem.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace record_test;

constexpr Suite kTls10Sha1{"TLS1.0 AES-128-CBC HMAC-SHA1", 0x0301, "AES-128-CBC", "SHA1", 16, 16, 20, 0, false};
constexpr Suite kTls12Sha256{"TLS1.2 AES-128-CBC HMAC-SHA256", 0x0303, "AES-128-CBC", "SHA256", 16, 16, 32, 0, false};
constexpr Suite kTls12Gcm{"TLS1.2 AES-128-GCM", 0x0303, "AES-128-GCM", nullptr, 16, 4, 0, 16, false};
constexpr Suite kTls13Gcm{"TLS1.3 AES-128-GCM", 0x0304, "AES-128-GCM", nullptr, 16, 12, 0, 16, false};

const Suite kSuites[] = {
    kTls10Sha1,
    {"TLS1.1 AES-256-CBC HMAC-SHA1", 0x0302, "AES-256-CBC", "SHA1", 32, 16, 20, 0, false},
    kTls12Sha256,
    {"TLS1.2 AES-256-CBC HMAC-SHA384", 0x0303, "AES-256-CBC", "SHA384", 32, 16, 48, 0, false},
    {"TLS1.2 AES-128-CBC HMAC-SHA1 encrypt-then-MAC", 0x0303, "AES-128-CBC", "SHA1", 16, 16, 20, 0, true},
    {"TLS1.2 AES-256-CBC HMAC-SHA384 encrypt-then-MAC", 0x0303, "AES-256-CBC", "SHA384", 32, 16, 48, 0, true},
    kTls12Gcm,
    {"TLS1.2 AES-256-GCM", 0x0303, "AES-256-GCM", nullptr, 32, 4, 0, 16, false},
    {"TLS1.2 AES-128-CCM", 0x0303, "AES-128-CCM", nullptr, 16, 4, 0, 16, false},
    {"TLS1.2 AES-128-CCM8", 0x0303, "AES-128-CCM", nullptr, 16, 4, 0, 8, false},
    {"TLS1.2 ChaCha20-Poly1305", 0x0303, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, false},
    kTls13Gcm,
    {"TLS1.3 AES-256-GCM", 0x0304, "AES-256-GCM", nullptr, 32, 12, 0, 16, false},
    {"TLS1.3 AES-128-CCM", 0x0304, "AES-128-CCM", nullptr, 16, 12, 0, 16, false},
    {"TLS1.3 AES-128-CCM8", 0x0304, "AES-128-CCM", nullptr, 16, 12, 0, 8, false},
    {"TLS1.3 ChaCha20-Poly1305", 0x0304, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, false},
    {"TLS1.3 integrity-only HMAC-SHA256", 0x0304, "NULL", "SHA256", 32, 32, 0, 32, false},
};

class RecordTest : public kvrl_test::OpenerTest {
  protected:
    // A writer on wire.a and a reader on wire.b for the suite.
    void pair(const Suite &s, std::vector<KVRL_PARAM> wset = {}, std::vector<KVRL_PARAM> rset = {},
              std::vector<KVRL_PARAM> wopt = {}, std::vector<KVRL_PARAM> ropt = {},
              int level = rec::kLevelApplication) {
        ASSERT_EQ(rec::kSuccess, w_.make(s, rec::kWrite, wire_.a, level, wset, wopt)) << s.name;
        ASSERT_EQ(rec::kSuccess, r_.make(s, rec::kRead, wire_.b, level, rset, ropt)) << s.name;
    }
    // Expects the next read to fail fatally with the alert and, last
    // raised, the reason (a cipher that refused a record has raised its
    // own before).
    void expect_refused(int alert, int reason) {
        uint8_t type = 0;
        Bytes got;
        EXPECT_EQ(rec::kFatal, r_.read(type, got));
        EXPECT_EQ(alert, r_.alert());
        EXPECT_EQ(reason, ERR_CODE_REASON(ERR_peek_newest_code()));
        ERR_clear_all();
    }
    Wire wire_;
    Layer w_, r_;
};

// Every suite carries records of every size, in order, and a changed
// byte anywhere in a protected record is refused as a bad record MAC.
TEST_F(RecordTest, SuitesExchangeRecordsAndRefuseChangedOnes) {
    for (const Suite &s : kSuites) {
        SCOPED_TRACE(s.name);
        pair(s);
        for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(100), size_t(1000), rec::kMaxPlaintext}) {
            const Bytes data = pattern(n, static_cast<uint8_t>(n));
            ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, data));
            uint8_t type = 0;
            Bytes got;
            // TLS 1.0 CBC sends an empty record first.
            do {
                ASSERT_EQ(rec::kSuccess, r_.read(type, got)) << n;
            } while (got.empty() && s.version == 0x0301);
            EXPECT_EQ(rec::kApplicationData, type);
            EXPECT_EQ(data, got);
        }
        ASSERT_EQ(rec::kSuccess, w_.write(rec::kHandshake, pattern(40, 3)));
        Bytes rec_bytes = wire_.drain();
        ASSERT_GT(rec_bytes.size(), 45u);
        rec_bytes[rec_bytes.size() / 2] ^= 0x01;
        wire_.inject(rec_bytes);
        expect_refused(20, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    }
}

// A record the cipher refuses (a changed AEAD tag) fails with the
// engine's reason after what the cipher raised, which stays queued.
TEST_F(RecordTest, ACipherRefusalKeepsTheCiphersOwnReason) {
    pair(kTls12Gcm);
    ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, pattern(40, 3)));
    Bytes rec_bytes = wire_.drain();
    rec_bytes.back() ^= 0x01;
    wire_.inject(rec_bytes);
    uint8_t type = 0;
    Bytes got;
    EXPECT_EQ(rec::kFatal, r_.read(type, got));
    EXPECT_EQ(20, r_.alert());
    const uint32_t oldest = ERR_peek_oldest_code(), newest = ERR_peek_newest_code();
    EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(newest));
    EXPECT_EQ(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, ERR_CODE_REASON(newest));
    EXPECT_NE(ERR_LIB_SSL, ERR_CODE_LIB(oldest));
    ERR_clear_all();
}

// TLS 1.0 sends an empty record before application data with every
// cipher but the null cipher and RC4 (a CBC cipher, and an AEAD one as
// well), unless the option turns the countermeasure off; the reader takes
// the empty record and then the data.
TEST_F(RecordTest, Tls10SendsAnEmptyRecordFirst) {
    const Suite chacha{"TLS1.0 ChaCha20-Poly1305", 0x0301, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, false};
    const Suite null_sha1{"TLS1.0 NULL HMAC-SHA1", 0x0301, "NULL", "SHA1", 0, 0, 20, 0, false};
    struct Case {
        const Suite *suite;
        size_t empty;   // bytes of the empty record, 0 for none
        size_t record;  // bytes of the record of 10 bytes of data
    };
    // CBC: 20 bytes of MAC padded to 32, and 10 + 20 padded to 32.
    const Case kCases[] = {{&kTls10Sha1, 5 + 32, 5 + 32}, {&chacha, 5 + 16, 5 + 10 + 16}, {&null_sha1, 0, 5 + 10 + 20}};
    for (const Case &c : kCases) {
        for (bool off : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.suite->name << (off ? ", countermeasure off" : ""));
            uint64_t options = off ? rec::kOptionNoEmptyFragments : 0;
            pair(*c.suite, {}, {}, {KVRL_PARAM_make_uint64("options", &options)});
            const Bytes data = pattern(10, 1);
            ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, data));
            const Bytes wire = wire_.drain();
            const size_t empty = off ? 0 : c.empty;
            ASSERT_EQ(empty + c.record, wire.size());
            if (empty != 0) {
                EXPECT_EQ(rec::kApplicationData, wire[0]);
                EXPECT_EQ(empty - 5, size_t{wire[3]} << 8 | wire[4]);
            }
            wire_.inject(wire);
            uint8_t type = 0;
            Bytes got;
            if (empty != 0) {
                ASSERT_EQ(rec::kSuccess, r_.read(type, got));
                EXPECT_EQ(rec::kApplicationData, type);
                EXPECT_TRUE(got.empty());
            }
            ASSERT_EQ(rec::kSuccess, r_.read(type, got));
            EXPECT_EQ(data, got);
        }
    }
}

// One write of several templates (a batch, which only the plaintext
// instance and a cipher that pipelines take) goes beyond the write
// buffers an instance holds in place: every record still arrives whole
// and in order, and the instance writes smaller batches after it.  A
// reader told of pipelines still reads one record at a time.
TEST_F(RecordTest, BatchesBeyondTheHeldBuffers) {
    const Suite plain{"plaintext", rec::kTlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, false};
    pair(plain, {}, {}, {}, {}, rec::kLevelNone);
    kvrl_tls_record_method.set_max_pipelines(r_.get(), 4);
    for (size_t count : {size_t(3), size_t(rec::kMaxPipelines), size_t(1), size_t(2)}) {
        std::vector<Bytes> data;
        for (size_t i = 0; i < count; ++i) {
            data.push_back(pattern(50 + i, static_cast<uint8_t>(i)));
        }
        std::vector<TLS_WRITE_TEMPLATE> t(count);
        for (size_t i = 0; i < count; ++i) {
            t[i].type = rec::kHandshake;
            t[i].version = 0x0303;
            t[i].buf = data[i].data();
            t[i].buffer_length = data[i].size();
        }
        ASSERT_EQ(rec::kSuccess, kvrl_tls_record_method.write_records(w_.get(), t.data(), count)) << count;
        for (size_t i = 0; i < count; ++i) {
            uint8_t type = 0;
            Bytes got;
            ASSERT_EQ(rec::kSuccess, r_.read(type, got)) << i << " of " << count;
            EXPECT_EQ(rec::kHandshake, type);
            EXPECT_EQ(data[i], got) << i << " of " << count;
        }
    }
}

// A record that failed its MAC check after CBC decryption and one whose
// padding is bad give the same alert and reason.  The records are built
// here from the raw cipher and HMAC, as the RFC lays them out.
TEST_F(RecordTest, CbcPaddingAndMacFaultsLookAlike) {
    struct Case {
        const char *name;
        std::function<void(Bytes &plain, size_t mac_at)> spoil;
        bool accepted;
    };
    const Case cases[] = {
        {"good", [](Bytes &, size_t) {}, true},
        {"MAC byte changed", [](Bytes &p, size_t at) { p[at] ^= 1; }, false},
        {"padding byte changed", [](Bytes &p, size_t) { p[p.size() - 2] ^= 1; }, false},
        {"padding length beyond the record", [](Bytes &p, size_t) { p.back() = 0xFF; }, false},
        {"padding length one short", [](Bytes &p, size_t) { p.back() = static_cast<uint8_t>(p.back() - 1); }, false},
    };
    const Suite &s = kTls12Sha256;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pair(s);
        const Bytes data = pattern(37, 9);
        // MAC over seq 0 || type || version || length || data (RFC 5246 6.2.3.1).
        Bytes mac_input = {0, 0, 0, 0, 0, 0, 0, 0, rec::kApplicationData, 3, 3, 0, static_cast<uint8_t>(data.size())};
        mac_input.insert(mac_input.end(), data.begin(), data.end());
        Bytes mac(32);
        size_t maclen = 0;
        const Bytes mackey = pattern(32, 0x80);
        ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mackey.data(), mackey.size(),
                                     mac_input.data(), mac_input.size(), mac.data(), mac.size(), &maclen));
        Bytes plain = data;
        plain.insert(plain.end(), mac.begin(), mac.end());
        const size_t pad = 16 - (plain.size() + 1) % 16;
        plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
        c.spoil(plain, data.size() + 3);
        Bytes body = pattern(16, 0x55);  // the explicit IV
        body.insert(body.end(), plain.begin(), plain.end());
        EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const Bytes key = pattern(16, 1), iv = pattern(16, 0x40);
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, aes, nullptr, key.data(), iv.data()));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        Bytes ct(body.size());
        int outl = 0;
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, ct.data(), &outl, body.data(), static_cast<int>(body.size())));
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(aes);
        Bytes record = header(rec::kApplicationData, 0x0303, ct.size());
        record.insert(record.end(), ct.begin(), ct.end());
        wire_.inject(record);
        uint8_t type = 0;
        Bytes got;
        if (c.accepted) {
            ASSERT_EQ(rec::kSuccess, r_.read(type, got));
            EXPECT_EQ(data, got);
        } else {
            expect_refused(20, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
        }
    }
}

// Written CBC records as the RFC lays them out, checked with the raw
// cipher and HMAC: an explicit IV, the data, HMAC(seq || type || version ||
// length || data) and the padding; and every record's explicit IV its own,
// over more records than one random request serves.
TEST_F(RecordTest, WrittenCbcRecordsCarryTheirMacAndFreshIvs) {
    const Suite suites[] = {
        {"TLS1.1 AES-256-CBC HMAC-SHA1", 0x0302, "AES-256-CBC", "SHA1", 32, 16, 20, 0, false},
        kTls12Sha256,
        {"TLS1.2 AES-256-CBC HMAC-SHA384", 0x0303, "AES-256-CBC", "SHA384", 32, 16, 48, 0, false},
    };
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.name);
        pair(s);
        EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, s.cipher, nullptr);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const Bytes key = pattern(s.key_len, 1), mackey = pattern(s.mac_key_len, 0x80);
        Bytes chain = pattern(16, 0x40);
        std::vector<Bytes> ivs;
        for (size_t i = 0; i < 40; ++i) {
            const Bytes data = pattern((i * 37) % 200, static_cast<uint8_t>(i));
            ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, data));
            const Bytes wire = wire_.drain();
            ASSERT_GE(wire.size(), 5u + 32u);
            const Bytes body(wire.begin() + 5, wire.end());
            ASSERT_EQ(0u, body.size() % 16);
            Bytes plain(body.size());
            int outl = 0;
            ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, aes, nullptr, key.data(), chain.data()));
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            ASSERT_EQ(1, EVP_DecryptUpdate(ctx, plain.data(), &outl, body.data(), static_cast<int>(body.size())));
            chain.assign(body.end() - 16, body.end());
            ivs.emplace_back(plain.begin(), plain.begin() + 16);
            // Data, MAC, padding after the explicit IV.
            const size_t pad = plain.back();
            ASSERT_EQ(16 + data.size() + s.mac_key_len + pad + 1, plain.size()) << i;
            EXPECT_EQ(Bytes(pad + 1, static_cast<uint8_t>(pad)),
                      Bytes(plain.end() - static_cast<long>(pad + 1), plain.end()));
            EXPECT_EQ(data, Bytes(plain.begin() + 16, plain.begin() + 16 + static_cast<long>(data.size())));
            Bytes mac_input = {0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(i),
                               rec::kApplicationData,
                               3,
                               static_cast<uint8_t>(s.version),
                               static_cast<uint8_t>(data.size() >> 8),
                               static_cast<uint8_t>(data.size())};
            mac_input.insert(mac_input.end(), data.begin(), data.end());
            Bytes mac(s.mac_key_len);
            size_t maclen = 0;
            ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, s.digest, nullptr, mackey.data(), mackey.size(),
                                         mac_input.data(), mac_input.size(), mac.data(), mac.size(), &maclen));
            const auto at = plain.begin() + 16 + static_cast<long>(data.size());
            EXPECT_EQ(mac, Bytes(at, at + static_cast<long>(mac.size()))) << i;
        }
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(aes);
        std::sort(ivs.begin(), ivs.end());
        EXPECT_EQ(ivs.end(), std::adjacent_find(ivs.begin(), ivs.end()));
    }
}

// Header and length refusals of crafted records.
TEST_F(RecordTest, CraftedHeadersAreRefused) {
    struct Case {
        const char *name;
        const Suite *suite;
        Bytes record;
        int alert;
        int reason;
    };
    auto with_body = [](Bytes h, size_t n) {
        h.resize(h.size() + n, 0x11);
        return h;
    };
    const Case cases[] = {
        {"TLS 1.2 ciphertext of 16705 bytes", &kTls12Gcm, header(23, 0x0303, 16705), 22,
         SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
        {"TLS 1.2 ciphertext of 16704 bytes passes the header check", &kTls12Gcm,
         with_body(header(23, 0x0303, 16704), 16704), 20, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"TLS 1.2 record of another version", &kTls12Gcm, header(23, 0x0302, 40), 70, SSL_R_WRONG_VERSION_NUMBER},
        {"TLS 1.2 GCM record shorter than nonce and tag", &kTls12Gcm, with_body(header(23, 0x0303, 23), 23), 20,
         SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"TLS 1.2 CBC record not a multiple of the block", &kTls12Sha256, with_body(header(23, 0x0303, 65), 65), 20,
         SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"TLS 1.3 ciphertext of 16641 bytes", &kTls13Gcm, header(23, 0x0303, 16641), 22,
         SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
        {"TLS 1.3 header version 0x0301", &kTls13Gcm, header(23, 0x0301, 40), 50, SSL_R_WRONG_VERSION_NUMBER},
        {"TLS 1.3 outer handshake type", &kTls13Gcm, header(22, 0x0303, 40), 10, SSL_R_BAD_RECORD_TYPE},
        {"TLS 1.3 plaintext alert not allowed", &kTls13Gcm, with_body(header(21, 0x0303, 2), 2), 10,
         SSL_R_BAD_RECORD_TYPE},
        {"TLS 1.3 record without room for its tag", &kTls13Gcm, with_body(header(23, 0x0303, 16), 16), 20,
         SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pair(*c.suite);
        wire_.inject(c.record);
        expect_refused(c.alert, c.reason);
        wire_.drain();
    }
}

// What decrypts but must not be accepted: plaintexts over 16384 bytes,
// and TLS 1.3 inner content that is all padding, of a type TLS 1.3 does
// not carry, or an empty alert.
TEST_F(RecordTest, DecryptedContentIsChecked) {
    struct Case {
        const char *name;
        const Suite *suite;
        uint8_t type;
        size_t len;
        int alert;
        int reason;
    };
    const Case cases[] = {
        {"TLS 1.2 plaintext of 16385 bytes", &kTls12Gcm, 23, 16385, 22, SSL_R_DATA_LENGTH_TOO_LONG},
        {"TLS 1.2 CBC plaintext of 16385 bytes", &kTls12Sha256, 23, 16385, 22, SSL_R_DATA_LENGTH_TOO_LONG},
        {"TLS 1.3 plaintext of 16385 bytes", &kTls13Gcm, 23, 16385, 22, SSL_R_DATA_LENGTH_TOO_LONG},
        {"TLS 1.3 all-zero inner plaintext", &kTls13Gcm, 0, 3, 10, SSL_R_BAD_RECORD_TYPE},
        {"TLS 1.3 inner ChangeCipherSpec", &kTls13Gcm, 20, 1, 10, SSL_R_BAD_RECORD_TYPE},
        {"TLS 1.3 empty inner alert", &kTls13Gcm, 21, 0, 10, SSL_R_BAD_LENGTH},
        {"TLS 1.3 empty inner handshake", &kTls13Gcm, 22, 0, 10, SSL_R_BAD_LENGTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the writer may send that much.
        unsigned int big = 16500;
        pair(*c.suite, {KVRL_PARAM_make_uint("max_frag_len", &big)});
        ASSERT_EQ(rec::kSuccess, w_.write(c.type, Bytes(c.len, 0)));
        expect_refused(c.alert, c.reason);
    }
}

// 32 empty records in a row are read; the 33rd is refused.  A record with
// content in between starts the count again.
TEST_F(RecordTest, EmptyRecordsInARowAreLimited) {
    pair(kTls12Gcm);
    uint8_t type = 0;
    Bytes got;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(rec::kSuccess, w_.write(23, {}));
        ASSERT_EQ(rec::kSuccess, r_.read(type, got)) << i;
        EXPECT_TRUE(got.empty());
    }
    ASSERT_EQ(rec::kSuccess, w_.write(23, {1}));
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(rec::kSuccess, w_.write(23, {}));
        ASSERT_EQ(rec::kSuccess, r_.read(type, got)) << i;
    }
    ASSERT_EQ(rec::kSuccess, w_.write(23, {}));
    expect_refused(10, SSL_R_RECORD_TOO_SMALL);
}

// During the first TLS 1.3 handshake a ChangeCipherSpec of the one byte 1
// is dropped (RFC 8446 section 5); any other content is refused.
TEST_F(RecordTest, Tls13ChangeCipherSpecDuringTheFirstHandshake) {
    pair(kTls13Gcm);
    kvrl_tls_record_method.set_first_handshake(r_.get(), 1);
    Bytes ccs = header(20, 0x0303, 1);
    ccs.push_back(1);
    wire_.inject(ccs);
    ASSERT_EQ(rec::kSuccess, w_.write(23, {7, 8}));
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ((Bytes{7, 8}), got);
    ccs.back() = 2;
    wire_.inject(ccs);
    expect_refused(10, SSL_R_INVALID_CCS_MESSAGE);
}

// TLS 1.3 padding: block padding for application data, another block for
// handshake records, and nothing where the length fills the block.
TEST_F(RecordTest, Tls13RecordPadding) {
    struct Case {
        uint8_t type;
        size_t content;  // without the type byte
        size_t block, hs;
        size_t inner;  // content, type byte and padding
    };
    const Case cases[] = {
        {23, 32, 16, 0, 48},  // 33 bytes with the type get 15 zeros
        {23, 31, 16, 0, 32},  // 32 bytes: none
        {22, 11, 0, 5, 15},   // a block of 5 pads 12 bytes to 15
        {22, 11, 16, 0, 12},  // block padding is for application data only
        {21, 2, 0, 0, 3},     // no padding set
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.content);
        size_t block = c.block, hs = c.hs;
        pair(kTls13Gcm, {}, {},
             {KVRL_PARAM_make_size_t("block_padding", &block), KVRL_PARAM_make_size_t("hs_padding", &hs)});
        const Bytes data = pattern(c.content, 1);
        ASSERT_EQ(rec::kSuccess, w_.write(c.type, data));
        const Bytes wire = wire_.drain();
        ASSERT_EQ(5 + c.inner + 16, wire.size());
        EXPECT_EQ(23, wire[0]);
        wire_.inject(wire);
        uint8_t type = 0;
        Bytes got;
        ASSERT_EQ(rec::kSuccess, r_.read(type, got));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(data, got);
    }
}

// The inner type is the last nonzero byte wherever it falls: content with
// zero bytes in it and at its end, the type byte at every offset within
// an eight-byte word, padding of 0 to 12 bytes, records shorter than a
// word.
TEST_F(RecordTest, Tls13InnerTypeFoundPastZeroContentBytes) {
    for (size_t block : {size_t(0), size_t(8), size_t(13)}) {
        for (size_t len = 0; len <= 20; ++len) {
            for (uint8_t type : {uint8_t(22), uint8_t(23)}) {
                if (type == 22 && len == 0) {
                    continue;  // an empty handshake record is refused
                }
                SCOPED_TRACE(testing::Message() << "block " << block << " content " << len << " type " << int(type));
                size_t pad = block;
                size_t hs = block;
                pair(kTls13Gcm, {}, {},
                     {KVRL_PARAM_make_size_t("block_padding", &pad), KVRL_PARAM_make_size_t("hs_padding", &hs)});
                Bytes data(len);
                for (size_t i = 0; i < len; ++i) {
                    data[i] = i % 3 == 0 || i + 1 == len ? 0 : static_cast<uint8_t>(i);
                }
                ASSERT_EQ(rec::kSuccess, w_.write(type, data));
                uint8_t got_type = 0;
                Bytes got;
                ASSERT_EQ(rec::kSuccess, r_.read(got_type, got));
                EXPECT_EQ(type, got_type);
                EXPECT_EQ(data, got);
            }
        }
    }
}

// With plaintext alerts allowed (a client's early-data keys) an alert goes
// out as its two bytes while application data stays protected.
TEST_F(RecordTest, Tls13PlaintextAlertsWhenAllowed) {
    pair(kTls13Gcm);
    kvrl_tls_record_method.set_plain_alerts(w_.get(), 1);
    kvrl_tls_record_method.set_plain_alerts(r_.get(), 1);
    ASSERT_EQ(rec::kSuccess, w_.write(21, {2, 40}));
    Bytes wire = wire_.drain();
    EXPECT_EQ((Bytes{21, 3, 3, 0, 2, 2, 40}), wire);
    ASSERT_EQ(rec::kSuccess, w_.write(23, {5}));
    Bytes app = wire_.drain();
    EXPECT_EQ(5u + 1 + 1 + 16, app.size());
    wire.insert(wire.end(), app.begin(), app.end());
    wire_.inject(wire);
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ(21, type);
    EXPECT_EQ((Bytes{2, 40}), got);
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ(23, type);
    EXPECT_EQ((Bytes{5}), got);
}

// A sequence number that would wrap is fatal (RFC 5246 section 6.1).
TEST_F(RecordTest, SequenceNumberMustNotWrap) {
    for (const Suite *s : {&kTls12Gcm, &kTls13Gcm, &kTls12Sha256}) {
        SCOPED_TRACE(s->name);
        pair(*s);
        w_->sequence = UINT64_MAX;
        EXPECT_EQ(rec::kFatal, w_.write(23, {1}));
        EXPECT_EQ(80, w_.alert());
        EXPECT_EQ(SSL_R_SEQUENCE_CTR_WRAPPED, take_reason());
    }
}

// An instance told to re-key by TLSTREE hands each record's sequence number
// to its digest and cipher; the ciphers and digests here cannot take it, so
// no record is protected or opened with the plain keys instead.  Writing:
// the MAC (MAC then encrypt) or the cipher refuses, alert 80.  Reading: a
// record the plain peer sent fails at the cipher (alert 80), or under
// encrypt-then-MAC at the MAC, which comes first (alert 20).
TEST_F(RecordTest, TlstreeInstancesDoNotFallBackToPlainKeys) {
    static const Suite kTls12EtmSha256{
        "TLS1.2 AES-128-CBC HMAC-SHA256 encrypt-then-MAC", 0x0303, "AES-128-CBC", "SHA256", 16, 16, 32, 0, true};
    struct Row {
        const Suite *suite;
        int read_alert;
        int read_reason;
    } rows[] = {
        {&kTls12Sha256, 80, ERR_R_INTERNAL_ERROR},
        {&kTls12EtmSha256, 20, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {&kTls12Gcm, 80, ERR_R_INTERNAL_ERROR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.suite->name);
        int tree = 1;
        {
            Wire wire;
            Layer w;
            ASSERT_EQ(rec::kSuccess, w.make(*row.suite, rec::kWrite, wire.a, rec::kLevelApplication,
                                            {KVRL_PARAM_make_int("tlstree", &tree)}));
            EXPECT_EQ(rec::kFatal, w.write(23, pattern(20, 1)));
            EXPECT_EQ(80, w.alert());
            EXPECT_EQ(ERR_R_INTERNAL_ERROR, ERR_CODE_REASON(ERR_peek_newest_code()));
            ERR_clear_all();
            EXPECT_TRUE(wire.drain().empty());
        }
        pair(*row.suite, {}, {KVRL_PARAM_make_int("tlstree", &tree)});
        ASSERT_EQ(rec::kSuccess, w_.write(23, pattern(20, 1)));
        expect_refused(row.read_alert, row.read_reason);
    }
}

// Early data: the read instance counts it against its limit; too much is
// refused with unexpected_message.  The check cannot wrap near 2^32.
TEST_F(RecordTest, EarlyDataLimit) {
    uint32_t max = 100;
    pair(kTls13Gcm, {}, {KVRL_PARAM_make_uint32("max_early_data", &max)}, {}, {}, rec::kLevelEarly);
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, w_.write(23, Bytes(60, 1)));
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    ASSERT_EQ(rec::kSuccess, w_.write(23, Bytes(41, 1)));
    expect_refused(10, SSL_R_TOO_MUCH_EARLY_DATA);

    // Near the top of the 32-bit range neither sum may wrap: a limit plus
    // overhead above 2^32 must not let everything through.
    KVRL_RECORD_LAYER *rl = r_.get();
    rl->max_early_data = 0xFFFFFFFFu;
    rl->early_data_count = 0xFFFFFF00u;
    rl->alert = -1;
    EXPECT_EQ(1, rlayer_early_data_count_ok(rl, 0xFF, rec::kEarlyDataOverhead, 0));
    EXPECT_EQ(0xFFFFFFFFu, rl->early_data_count);
    // Within the limit plus overhead, but the count itself would wrap.
    EXPECT_EQ(0, rlayer_early_data_count_ok(rl, 1, rec::kEarlyDataOverhead, 0));
    EXPECT_EQ(10, rl->alert);
    EXPECT_EQ(SSL_R_TOO_MUCH_EARLY_DATA, take_reason());
    rl->max_early_data = 0;
    EXPECT_EQ(0, rlayer_early_data_count_ok(rl, 0, 0, 1));
    EXPECT_EQ(80, rl->alert);
    EXPECT_EQ(SSL_R_TOO_MUCH_EARLY_DATA, take_reason());
}

int always_skip(void *) { return 1; }

// A server that skips early data it could not decrypt drops up to its
// limit plus 104 bytes of ciphertext, then refuses.
TEST_F(RecordTest, SkippedEarlyDataCountsAgainstTheLimit) {
    uint32_t max = 100;
    const KVRL_RLCB_ENTRY fns[] = {{KVRL_RLCB_SKIP_EARLY_DATA, reinterpret_cast<void (*)()>(always_skip)},
                                   {0, nullptr}};
    ASSERT_EQ(rec::kSuccess, w_.make(kTls13Gcm, rec::kWrite, wire_.a, rec::kLevelHandshake));
    // Another key: nothing the writer sends decrypts.
    ASSERT_EQ(rec::kSuccess, r_.make(kTls13Gcm, rec::kRead, wire_.b, rec::kLevelHandshake,
                                     {KVRL_PARAM_make_uint32("max_early_data", &max)}, {}, nullptr, nullptr, fns, 9));
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, w_.write(23, Bytes(180, 1)));  // 181 bytes without the tag: within 204
    EXPECT_EQ(rec::kRetry, r_.read(type, got));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0u, r_->sequence);
    ASSERT_EQ(rec::kSuccess, w_.write(23, Bytes(22, 1)));  // 23 more: exactly the limit
    EXPECT_EQ(rec::kRetry, r_.read(type, got));
    ASSERT_EQ(rec::kSuccess, w_.write(23, Bytes(0, 1)));  // one more byte: beyond
    expect_refused(10, SSL_R_TOO_MUCH_EARLY_DATA);
}

// Read-ahead: two records arriving together come out as two batches, the
// second without another read of the transport; freeing an instance hands
// its unread bytes to the next one.
TEST_F(RecordTest, ReadAheadAndHandOver) {
    int ahead = 1;
    BIO *next = BIO_new(BIO_s_mem());
    ASSERT_EQ(rec::kSuccess, w_.make(kTls12Gcm, rec::kWrite, wire_.a));
    ASSERT_EQ(rec::kSuccess, r_.make(kTls12Gcm, rec::kRead, wire_.b, rec::kLevelApplication, {},
                                     {KVRL_PARAM_make_int("read_ahead", &ahead)}, next));
    ASSERT_EQ(rec::kSuccess, w_.write(23, {1, 2, 3}));
    ASSERT_EQ(rec::kSuccess, w_.write(23, {4, 5}));
    wire_.inject(pattern(10, 0xA0));
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ((Bytes{1, 2, 3}), got);
    EXPECT_EQ(0u, BIO_pending_bytes(wire_.b));
    EXPECT_EQ(1, kvrl_tls_record_method.unprocessed_read_pending(r_.get()));
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ((Bytes{4, 5}), got);
    const char *s = nullptr, *l = nullptr;
    kvrl_tls_record_method.get_state(r_.get(), &s, &l);
    EXPECT_STREQ("RH", s);
    EXPECT_STREQ("read header", l);
    r_.reset();
    Bytes left(BIO_pending_bytes(next));
    ASSERT_EQ(10u, left.size());
    ASSERT_EQ(10, BIO_read(next, left.data(), 10));
    EXPECT_EQ(pattern(10, 0xA0), left);
    BIO_free(next);
}

// The caller must release a record before the next one, and release the
// one it holds.
TEST_F(RecordTest, RecordsMustBeReleasedInTurn) {
    pair(kTls12Gcm);
    ASSERT_EQ(rec::kSuccess, w_.write(23, {1, 2, 3}));
    ASSERT_EQ(rec::kSuccess, w_.write(23, {4}));
    void *h = nullptr;
    int version = 0;
    uint8_t type = 0;
    const unsigned char *data = nullptr;
    size_t len = 0;
    const auto &m = kvrl_tls_record_method;
    ASSERT_EQ(rec::kSuccess, m.read_record(r_.get(), &h, &version, &type, &data, &len, nullptr, nullptr));
    EXPECT_EQ(rec::kFatal, m.read_record(r_.get(), &h, &version, &type, &data, &len, nullptr, nullptr));
    EXPECT_EQ(80, r_.alert());
    EXPECT_EQ(SSL_R_RECORDS_NOT_RELEASED, take_reason());
    EXPECT_EQ(rec::kFatal, m.release_record(r_.get(), h, 4));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, take_reason());
    int other = 0;
    EXPECT_EQ(rec::kFatal, m.release_record(r_.get(), &other, 1));
    EXPECT_EQ(SSL_R_INVALID_RECORD, take_reason());
    EXPECT_EQ(rec::kSuccess, m.release_record(r_.get(), h, 1));
    EXPECT_EQ(rec::kSuccess, m.release_record(r_.get(), h, 2));
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ((Bytes{4}), got);
}

// A write buffer that cannot be allocated fails the write with the
// allocator's reason alone and no alert to send.
TEST(RecordAllocation, AWriteBufferThatCannotBeMadeFailsWithoutAnAlert) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        Wire wire;
        Layer w;
        ASSERT_EQ(rec::kSuccess, w.make(kTls12Gcm, rec::kWrite, wire.a));
        ERR_clear_all();
        kvrl_test::g_failing.arm(0);
        const int r = w.write(rec::kApplicationData, pattern(10, 1));
        const bool refused = kvrl_test::g_failing.failed;
        kvrl_test::g_failing.arm(-1);
        ASSERT_TRUE(refused);
        EXPECT_EQ(rec::kFatal, r);
        EXPECT_EQ(-1, w.alert());
        // After the allocator's own record.
        EXPECT_EQ(ERR_R_CRYPTO_LIB, ERR_CODE_REASON(ERR_peek_newest_code()));
        ERR_clear_all();
    });
}

// The list of MACs a CBC batch is opened with is allocated for the batch:
// when it cannot be, the read fails with alert 80 and the allocator's
// reason, and the record stays unread.
TEST(RecordAllocation, AMacListThatCannotBeMadeFailsTheRead) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        Wire wire;
        Layer w, r;
        ASSERT_EQ(rec::kSuccess, w.make(kTls12Sha256, rec::kWrite, wire.a));
        ASSERT_EQ(rec::kSuccess, r.make(kTls12Sha256, rec::kRead, wire.b));
        uint8_t type = 0;
        Bytes got;
        ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(10, 1)));
        ASSERT_EQ(rec::kSuccess, r.read(type, got));  // the read buffer is made
        ASSERT_EQ(rec::kSuccess, w.write(rec::kApplicationData, pattern(10, 2)));
        ERR_clear_all();
        kvrl_test::g_failing.arm(0);
        const int res = r.read(type, got);
        const bool refused = kvrl_test::g_failing.failed;
        kvrl_test::g_failing.arm(-1);
        ASSERT_TRUE(refused);
        EXPECT_EQ(rec::kFatal, res);
        EXPECT_EQ(80, r.alert());
        EXPECT_EQ(ERR_R_CRYPTO_LIB, ERR_CODE_REASON(ERR_peek_newest_code()));
        ERR_clear_all();
    });
}

// A transport that takes part of a record: the write waits, a new write is
// refused, and the retry sends the rest without building the record again.
TEST_F(RecordTest, PartialWritesAreRetried) {
    Wire narrow(64);
    ASSERT_EQ(rec::kSuccess, w_.make(kTls12Gcm, rec::kWrite, narrow.a));
    ASSERT_EQ(rec::kSuccess, r_.make(kTls12Gcm, rec::kRead, narrow.b));
    const Bytes data = pattern(100, 2);
    ASSERT_EQ(rec::kRetry, w_.write(23, data));
    EXPECT_EQ(rec::kFatal, w_.write(23, data));
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, take_reason());
    uint8_t type = 0;
    Bytes got;
    // The reader drains the pair; each side retries until the record is through.
    int rounds = 0, rr = rec::kRetry, wr = rec::kRetry;
    while ((rr != rec::kSuccess || wr != rec::kSuccess) && ++rounds < 20) {
        if (rr != rec::kSuccess) {
            rr = r_.read(type, got);
        }
        if (wr != rec::kSuccess) {
            wr = kvrl_tls_record_method.retry_write_records(w_.get());
        }
    }
    ASSERT_EQ(rec::kSuccess, rr);
    ASSERT_EQ(rec::kSuccess, wr);
    EXPECT_EQ(data, got);
}

// A write buffer that belongs to the caller and still holds unsent bytes
// when the transport asks for a retry: under the movable write buffer mode
// the instance copies those bytes into a buffer of its own, since the
// retry may come with another caller buffer; without that mode it keeps
// writing from the caller's. Either way the reader gets the record whole.
TEST_F(RecordTest, UnsentBytesOfACallersBufferAreCopiedUnderTheMovableMode) {
    for (const uint32_t mode : {rec::kModeMovableWriteBuffer, uint32_t{0}}) {
        SCOPED_TRACE(mode);
        Wire narrow(64);
        uint32_t m = mode;
        ASSERT_EQ(rec::kSuccess, w_.make(kTls12Gcm, rec::kWrite, narrow.a, rec::kLevelApplication, {},
                                         {KVRL_PARAM_make_uint32("mode", &m)}));
        ASSERT_EQ(rec::kSuccess, r_.make(kTls12Gcm, rec::kRead, narrow.b));
        const Bytes data = pattern(100, 5);
        ASSERT_EQ(rec::kRetry, w_.write(23, data));
        TLS_RECORD_BUFFER &b = w_->write_buffers[w_->next_write_buffer];
        // The instance's buffer stands in for one the caller handed over.
        unsigned char *callers = b.buf;
        b.app_buffer = 1;
        const Bytes unsent(b.buf + b.offset, b.buf + b.offset + b.left);
        ASSERT_EQ(rec::kRetry, kvrl_tls_record_method.retry_write_records(w_.get()));
        if (mode != 0) {
            EXPECT_NE(callers, b.buf);
            EXPECT_EQ(0, b.app_buffer);
            EXPECT_EQ(size_t{0}, b.offset);
            EXPECT_EQ(unsent, Bytes(b.buf, b.buf + b.left));
        } else {
            EXPECT_EQ(callers, b.buf);
            EXPECT_EQ(1, b.app_buffer);
        }
        uint8_t type = 0;
        Bytes got;
        int rounds = 0, rr = rec::kRetry, wr = rec::kRetry;
        while ((rr != rec::kSuccess || wr != rec::kSuccess) && ++rounds < 20) {
            if (rr != rec::kSuccess) {
                rr = r_.read(type, got);
            }
            if (wr != rec::kSuccess) {
                wr = kvrl_tls_record_method.retry_write_records(w_.get());
            }
        }
        EXPECT_EQ(rec::kSuccess, rr);
        EXPECT_EQ(rec::kSuccess, wr);
        EXPECT_EQ(data, got);
        w_.reset();
        KVRL_FREE(callers);
    }
}

// The version-negotiation instance: any version's first record, HTTP
// spoken to a TLS port, and the version pinned once.
TEST_F(RecordTest, VersionNegotiationHeaders) {
    const Suite any{"any", rec::kTlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, false};
    struct Case {
        const char *name;
        int pinned;  // 0: not pinned
        Bytes first;
        int alert;
        int reason;  // 0: accepted
    };
    auto text = [](const char *t) { return Bytes(t, t + std::strlen(t)); };
    const Case cases[] = {
        {"GET", 0, text("GET / HTTP/1.1\r\n"), -1, SSL_R_HTTP_REQUEST},
        {"POST", 0, text("POST /x HTTP/1.1\r\n"), -1, SSL_R_HTTP_REQUEST},
        {"CONNECT", 0, text("CONNECT a:443 HTTP/1.1\r\n"), -1, SSL_R_HTTPS_PROXY_REQUEST},
        {"SSL 2 first record", 0, {22, 2, 0, 0, 1, 0}, -1, SSL_R_WRONG_VERSION_NUMBER},
        {"TLS 1.0 header", 0, {22, 3, 1, 0, 1, 0}, -1, 0},
        {"record over 16384", 0, header(22, 0x0301, 16385), 22, SSL_R_DATA_LENGTH_TOO_LONG},
        {"pinned 1.2, handshake in 1.1", 0x0303, {22, 3, 2, 0, 1, 0}, 70, SSL_R_WRONG_VERSION_NUMBER},
        {"pinned 1.2, alert in 1.1", 0x0303, {21, 3, 2, 0, 2, 1, 0}, -1, SSL_R_WRONG_VERSION_NUMBER},
        {"pinned 1.3, record in 1.0", 0x0304, {22, 3, 1, 0, 1, 0}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rec::kSuccess, r_.make(any, rec::kRead, wire_.b, rec::kLevelNone));
        if (c.pinned != 0) {
            ASSERT_EQ(1, kvrl_tls_record_method.set_protocol_version(r_.get(), c.pinned));
        }
        wire_.inject(c.first);
        uint8_t type = 0;
        Bytes got;
        const int r = r_.read(type, got);
        if (c.reason == 0) {
            EXPECT_EQ(rec::kSuccess, r);
            continue;
        }
        EXPECT_EQ(rec::kFatal, r);
        EXPECT_EQ(c.alert, r_.alert());
        EXPECT_EQ(c.reason, take_reason());
        if (c.pinned == 0x0303 && c.first[0] == 22) {
            EXPECT_EQ(0x0302, r_->version);  // the alert goes out in the peer's version
        }
        wire_.drain();
    }
    // A second record that is not TLS gets an alert.
    ASSERT_EQ(rec::kSuccess, r_.make(any, rec::kRead, wire_.b, rec::kLevelNone));
    wire_.inject({22, 3, 1, 0, 1, 0, 22, 2, 0, 0, 1, 0});
    uint8_t type = 0;
    Bytes got;
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ(rec::kFatal, r_.read(type, got));
    EXPECT_EQ(70, r_.alert());
    EXPECT_EQ(SSL_R_WRONG_VERSION_NUMBER, take_reason());
    wire_.drain();
    // The version is pinned once.
    ASSERT_EQ(rec::kSuccess, r_.make(any, rec::kRead, wire_.b, rec::kLevelNone));
    EXPECT_EQ(1, kvrl_tls_record_method.set_protocol_version(r_.get(), 0x0303));
    EXPECT_EQ(0, kvrl_tls_record_method.set_protocol_version(r_.get(), 0x0304));
    EXPECT_EQ(1, kvrl_tls_record_method.set_protocol_version(r_.get(), 0x0303));
    // Plaintext written by a version-negotiation writer reads back.
    ASSERT_EQ(rec::kSuccess, r_.make(any, rec::kRead, wire_.b, rec::kLevelNone));
    ASSERT_EQ(rec::kSuccess, w_.make(any, rec::kWrite, wire_.a, rec::kLevelNone));
    ASSERT_EQ(rec::kSuccess, w_.write(22, {1, 0, 0, 0}, 0x0301));
    ASSERT_EQ(rec::kSuccess, r_.read(type, got));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), got);
}

// Creation: settings outside the five known keys, a version the layer
// does not speak, keys at a level the version-negotiation table refuses,
// and options read only where they apply.
TEST_F(RecordTest, CreationSettingsAndOptions) {
    int one = 1;
    EXPECT_EQ(rec::kFatal,
              r_.make(kTls12Gcm, rec::kRead, wire_.b, rec::kLevelApplication, {KVRL_PARAM_make_int("use_etmx", &one)}));
    EXPECT_EQ(nullptr, r_.get());
    EXPECT_EQ(SSL_R_UNKNOWN_MANDATORY_PARAMETER, take_reason());
    char text[] = "x";
    EXPECT_EQ(rec::kFatal, r_.make(kTls12Gcm, rec::kRead, wire_.b, rec::kLevelApplication,
                                   {KVRL_PARAM_make_utf8_string("use_etm", text, 0)}));
    EXPECT_EQ(SSL_R_FAILED_TO_GET_PARAMETER, take_reason());
    const Suite ssl3{"ssl3", 0x0300, "AES-128-GCM", nullptr, 16, 4, 0, 16, false};
    EXPECT_EQ(rec::kFatal, r_.make(ssl3, rec::kRead, wire_.b));
    EXPECT_EQ(nullptr, r_.get());
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, take_reason());
    const Suite any{"any", rec::kTlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, false};
    EXPECT_EQ(rec::kFatal, r_.make(any, rec::kRead, wire_.b, rec::kLevelHandshake));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, take_reason());
    // TLS 1.0-1.2 keys exist only at the application level, and their
    // refusal raises nothing.
    EXPECT_EQ(rec::kFatal, r_.make(kTls12Gcm, rec::kRead, wire_.b, rec::kLevelHandshake));
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    ASSERT_EQ(rec::kSuccess, r_.make(kTls13Gcm, rec::kRead, wire_.b, rec::kLevelHandshake, {},
                                     {KVRL_PARAM_make_int("read_ahead", &one)}));
    EXPECT_EQ(0, r_->read_ahead);
    kvrl_tls_record_method.set_max_pipelines(r_.get(), 2);
    EXPECT_EQ(1, r_->read_ahead);
    ASSERT_EQ(rec::kSuccess, r_.make(kTls13Gcm, rec::kRead, wire_.b, rec::kLevelApplication, {},
                                     {KVRL_PARAM_make_int("read_ahead", &one)}));
    EXPECT_EQ(1, r_->read_ahead);
    const KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("mode", text, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, kvrl_tls_record_method.set_options(r_.get(), bad));
    EXPECT_EQ(SSL_R_FAILED_TO_GET_PARAMETER, take_reason());
}

// Encrypt-then-MAC checks the MAC before decrypting: a short record or a
// changed MAC is refused whatever the ciphertext holds.
TEST_F(RecordTest, EncryptThenMacRefusals) {
    const Suite etm{"etm", 0x0303, "AES-128-CBC", "SHA256", 16, 16, 32, 0, true};
    pair(etm);
    wire_.inject(header(23, 0x0303, 31));
    wire_.inject(Bytes(31, 0));
    expect_refused(50, SSL_R_LENGTH_TOO_SHORT);
    pair(etm);
    ASSERT_EQ(rec::kSuccess, w_.write(23, pattern(20, 1)));
    Bytes wire = wire_.drain();
    wire.back() ^= 0x80;
    wire_.inject(wire);
    expect_refused(20, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
}

// The shared CBC routine: the MAC is found wherever the padding puts it,
// and a bad padding gives random bytes in its place, not a refusal.  The
// data lengths put the MAC's start at many offsets into the scanned
// window's rotation (every bit of the offset taken by some case, for each
// MAC size).
TEST_F(RecordTest, StripCbcPaddingAndMac) {
    for (size_t pad : {size_t(0), size_t(5), size_t(255)}) {
        for (size_t mac_size : {size_t(16), size_t(20), size_t(32), size_t(48), size_t(64)}) {
            for (size_t data : {size_t(7), size_t(25), size_t(45), size_t(300), size_t(331)}) {
                for (bool good : {true, false}) {
                    SCOPED_TRACE(testing::Message() << pad << " " << mac_size << " " << data << " " << good);
                    Bytes r = pattern(data + mac_size, 3);
                    r.insert(r.end(), pad + 1, static_cast<uint8_t>(pad));
                    if (!good) {
                        r[data + mac_size] ^= 0x40;
                    }
                    size_t len = r.size();
                    unsigned char *mac = nullptr;
                    int alloced = 0;
                    ASSERT_EQ(1, tls_rl_strip_cbc_padding_and_mac(&len, r.size(), r.data(), &mac, &alloced, 16,
                                                                  mac_size, 0, nullptr));
                    ASSERT_EQ(1, alloced);
                    const Bytes want(r.begin() + data, r.begin() + data + mac_size);
                    if (good) {
                        EXPECT_EQ(data, len);
                        EXPECT_EQ(want, Bytes(mac, mac + mac_size));
                    } else {
                        EXPECT_EQ(r.size() - mac_size, len);
                        EXPECT_NE(want, Bytes(mac, mac + mac_size));
                    }
                    KOVREL_free(mac);
                }
            }
        }
    }
    // Too short for its MAC and padding byte; a MAC above 64 bytes.
    Bytes r(20, 0);
    size_t len = r.size();
    unsigned char *mac = nullptr;
    int alloced = 0;
    EXPECT_EQ(0, tls_rl_strip_cbc_padding_and_mac(&len, r.size(), r.data(), &mac, &alloced, 16, 20, 0, nullptr));
    Bytes big(200, 0);
    len = big.size();
    EXPECT_EQ(0, tls_rl_strip_cbc_padding_and_mac(&len, big.size(), big.data(), &mac, &alloced, 16, 65, 0, nullptr));
    // A stream cipher's MAC is found in place.
    Bytes st = pattern(30, 1);
    len = st.size();
    ASSERT_EQ(1, tls_rl_strip_cbc_padding_and_mac(&len, st.size(), st.data(), &mac, &alloced, 1, 20, 0, nullptr));
    EXPECT_EQ(10u, len);
    EXPECT_EQ(st.data() + 10, mac);
    EXPECT_EQ(0, alloced);
}

}  // namespace

namespace {

using namespace record_test;

// Buffers are given back only when nothing is held in them: a record the
// caller has not released, or bytes the transport has not taken.
TEST_F(RecordTest, BuffersAreFreedOnlyWhenIdle) {
    const auto &m = kvrl_tls_record_method;
    Wire narrow(16);
    ASSERT_EQ(rec::kSuccess, w_.make(kTls12Gcm, rec::kWrite, narrow.a));
    ASSERT_EQ(rec::kSuccess, r_.make(kTls12Gcm, rec::kRead, narrow.b));
    EXPECT_EQ(1, m.alloc_buffers(w_.get()));
    EXPECT_EQ(1, m.free_buffers(w_.get()));
    ASSERT_EQ(rec::kRetry, w_.write(23, pattern(20, 1)));  // 49 bytes, 16 taken
    EXPECT_EQ(0, m.free_buffers(w_.get()));
    void *h = nullptr;
    int version = 0;
    uint8_t type = 0;
    const unsigned char *data = nullptr;
    size_t len = 0;
    int rr = rec::kRetry, wr = rec::kRetry;
    for (int i = 0; i < 10 && (rr != rec::kSuccess || wr != rec::kSuccess); ++i) {
        if (rr != rec::kSuccess) {
            rr = m.read_record(r_.get(), &h, &version, &type, &data, &len, nullptr, nullptr);
        }
        if (wr != rec::kSuccess) {
            wr = m.retry_write_records(w_.get());
        }
    }
    ASSERT_EQ(rec::kSuccess, rr);
    ASSERT_EQ(rec::kSuccess, wr);
    EXPECT_EQ(1, m.free_buffers(w_.get()));
    EXPECT_EQ(0, m.free_buffers(r_.get()));  // the record is still held
    ASSERT_EQ(rec::kSuccess, m.release_record(r_.get(), h, len));
    EXPECT_EQ(1, m.free_buffers(r_.get()));
    EXPECT_EQ(nullptr, r_->read_buffer.buf);
    EXPECT_EQ(1, m.alloc_buffers(r_.get()));
    EXPECT_NE(nullptr, r_->read_buffer.buf);
}

}  // namespace

namespace {

using namespace record_test;

// Bytes of b past its high-water mark still hold `fill`: the wipe at its
// release (buf[0, used)) covers every byte a record was ever put in.
void expect_untouched_past_mark(const TLS_RECORD_BUFFER &b, uint8_t fill, const char *which) {
    ASSERT_NE(nullptr, b.buf) << which;
    ASSERT_LE(b.used, b.len) << which;
    size_t stray = 0;
    for (size_t i = b.used; i < b.len; ++i) {
        stray += b.buf[i] != fill ? 1 : 0;
    }
    EXPECT_EQ(0u, stray) << which << ": bytes written past the mark " << b.used << " of " << b.len;
}

// For every suite (the TLS 1.0 empty record in a buffer of its own, the
// TLS 1.3 inner type and tag, CBC padding and MACs), with and without
// read-ahead, and a full-sized record before short ones: whatever the
// writer built and the reader received lies below each buffer's mark,
// and the mark never falls while the buffer is held.
TEST_F(RecordTest, BufferMarkCoversEveryByteWritten) {
    const auto &m = kvrl_tls_record_method;
    constexpr uint8_t kFill = 0xA5;
    for (const Suite &s : kSuites) {
        for (int ahead : {0, 1}) {
            SCOPED_TRACE(std::string(s.name) + (ahead != 0 ? ", read-ahead" : ""));
            int ra = ahead;
            pair(s, {}, {}, {},
                 ahead != 0 ? std::vector<KVRL_PARAM>{KVRL_PARAM_make_int("read_ahead", &ra)}
                            : std::vector<KVRL_PARAM>{});
            // A first record sets the buffers up; the rest of the test sees
            // what later records touch.
            uint8_t type = 0;
            Bytes got;
            ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, pattern(1, 3)));
            do {
                ASSERT_EQ(rec::kSuccess, r_.read(type, got));
            } while (got.empty());
            ASSERT_NE(nullptr, r_->read_buffer.buf);
            std::memset(r_->read_buffer.buf, kFill, r_->read_buffer.len);
            for (size_t i = 0; i < w_->write_pipeline_count; ++i) {
                std::memset(w_->write_buffers[i].buf, kFill, w_->write_buffers[i].len);
            }
            size_t read_mark = r_->read_buffer.used;
            for (size_t n : {rec::kMaxPlaintext, size_t(1), size_t(300)}) {
                const Bytes data = pattern(n, static_cast<uint8_t>(n));
                // Short records go two before reading: with read-ahead the
                // reader takes both at once (two full ones would not fit
                // in the pair).
                const int records = n < 4096 ? 2 : 1;
                for (int k = 0; k < records; ++k) {
                    ASSERT_EQ(rec::kSuccess, w_.write(rec::kApplicationData, data));
                    for (size_t i = 0; i < w_->write_pipeline_count; ++i) {
                        expect_untouched_past_mark(w_->write_buffers[i], kFill, "write");
                    }
                }
                for (int k = 0; k < records; ++k) {
                    do {
                        ASSERT_EQ(rec::kSuccess, r_.read(type, got)) << n;
                    } while (got.empty() && s.version == 0x0301);
                    EXPECT_EQ(data, got) << n;
                    expect_untouched_past_mark(r_->read_buffer, kFill, "read");
                    EXPECT_GE(r_->read_buffer.used, read_mark);
                    read_mark = r_->read_buffer.used;
                }
            }
            // Released, a buffer starts again with nothing marked.
            ASSERT_EQ(1, m.free_buffers(r_.get()));
            ASSERT_EQ(1, m.alloc_buffers(r_.get()));
            EXPECT_EQ(0u, r_->read_buffer.used);
        }
    }
}

}  // namespace

namespace {

using namespace record_test;

constexpr Suite kPlaintext{"plaintext", rec::kTlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, false};

// New keys mean a new instance.  A plaintext reader that read ahead past
// its last record hands those bytes on through its next BIO when it is
// freed; the reader made for the handshake keys reads them through its
// previous-bytes BIO before its transport and opens them, and hands on in
// turn what belongs to the application keys' reader, which reads the
// transport after them.
TEST_F(RecordTest, NewKeysTakeANewInstanceAndTheBytesReadAhead) {
    const auto &m = kvrl_tls_record_method;
    Layer plain_writer, hs_writer, app_writer;
    ASSERT_EQ(rec::kSuccess, plain_writer.make(kPlaintext, rec::kWrite, wire_.a, rec::kLevelNone));
    ASSERT_EQ(rec::kSuccess, hs_writer.make(kTls13Gcm, rec::kWrite, wire_.a, rec::kLevelHandshake, {}, {}, nullptr,
                                            nullptr, nullptr, 1));
    ASSERT_EQ(rec::kSuccess, app_writer.make(kTls13Gcm, rec::kWrite, wire_.a, rec::kLevelApplication, {}, {}, nullptr,
                                             nullptr, nullptr, 2));
    const Bytes hello = pattern(60, 3), finished = pattern(36, 4), data = pattern(500, 5), more = pattern(20, 6);
    ASSERT_EQ(rec::kSuccess, plain_writer.write(rec::kHandshake, hello));
    ASSERT_EQ(rec::kSuccess, hs_writer.write(rec::kHandshake, finished));
    ASSERT_EQ(rec::kSuccess, app_writer.write(rec::kApplicationData, data));
    const size_t wire_bytes = BIO_pending_bytes(wire_.b);

    BIO *after_plain = BIO_new(BIO_s_mem()), *after_hs = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, after_plain);
    ASSERT_NE(nullptr, after_hs);
    uint8_t type = 0;
    Bytes got;
    Layer plain_reader;
    ASSERT_EQ(rec::kSuccess, plain_reader.make(kPlaintext, rec::kRead, wire_.b, rec::kLevelNone, {}, {}, after_plain));
    m.set_max_pipelines(plain_reader.get(), 2);  // reads ahead
    ASSERT_EQ(rec::kSuccess, plain_reader.read(type, got));
    EXPECT_EQ(hello, got);
    EXPECT_EQ(0u, BIO_pending_bytes(wire_.b)) << "the reader took every record in one read";
    EXPECT_EQ(1, m.unprocessed_read_pending(plain_reader.get()));
    plain_reader.reset();
    EXPECT_EQ(wire_bytes - (5 + hello.size()), BIO_pending_bytes(after_plain));

    ASSERT_EQ(rec::kSuccess, app_writer.write(rec::kApplicationData, more));  // on the transport
    Layer hs_reader;
    ASSERT_EQ(rec::kSuccess, hs_reader.make(kTls13Gcm, rec::kRead, wire_.b, rec::kLevelHandshake, {}, {}, after_hs,
                                            after_plain, nullptr, 1));
    m.set_max_pipelines(hs_reader.get(), 2);
    ASSERT_EQ(rec::kSuccess, hs_reader.read(type, got));
    EXPECT_EQ(rec::kHandshake, type);
    EXPECT_EQ(finished, got);
    EXPECT_EQ(0u, BIO_pending_bytes(after_plain)) << "the bytes handed on were read first";
    EXPECT_EQ(1, m.unprocessed_read_pending(hs_reader.get()));
    hs_reader.reset();

    Layer app_reader;
    ASSERT_EQ(rec::kSuccess, app_reader.make(kTls13Gcm, rec::kRead, wire_.b, rec::kLevelApplication, {}, {}, nullptr,
                                             after_hs, nullptr, 2));
    ASSERT_EQ(rec::kSuccess, app_reader.read(type, got));
    EXPECT_EQ(rec::kApplicationData, type);
    EXPECT_EQ(data, got);
    ASSERT_EQ(rec::kSuccess, app_reader.read(type, got));
    EXPECT_EQ(more, got);
    BIO_free(after_plain);
    BIO_free(after_hs);
}

long count_frees(BIO *b, int oper, const char *, size_t, int, long, int ret, size_t *) {
    if (oper == BIO_OP_FREE) {
        ++*static_cast<int *>(BIO_get_op_callback_arg(b));
    }
    return ret;
}

// Freeing an instance releases its transport with the chain behind it, but
// only the hand-over BIOs themselves: each tail below is held twice (the
// test's reference and its chain's), so one more release by the test frees
// it exactly when the instance released the chain.
TEST_F(RecordTest, FreeingReleasesTheTransportChainAndTheHandOverBiosAlone) {
    struct Chain {
        BIO *head = BIO_new(BIO_s_mem());
        BIO *tail = BIO_new(BIO_s_mem());
        int frees = 0;
    };
    Chain prev, transport, next;
    for (Chain *c : {&prev, &transport, &next}) {
        ASSERT_NE(nullptr, c->head);
        ASSERT_NE(nullptr, c->tail);
        BIO_set_op_callback(c->tail, count_frees);
        BIO_set_op_callback_arg(c->tail, &c->frees);
        ASSERT_EQ(1, BIO_up_ref(c->tail));
        BIO_push(c->head, c->tail);
    }
    Layer reader;
    ASSERT_EQ(rec::kSuccess,
              reader.make(kPlaintext, rec::kRead, transport.head, rec::kLevelNone, {}, {}, next.head, prev.head));
    for (Chain *c : {&prev, &transport, &next}) {
        BIO_free(c->head);  // the instance holds the heads now
    }
    reader.reset();
    for (Chain *c : {&prev, &transport, &next}) {
        BIO_free(c->tail);
    }
    EXPECT_EQ(0, prev.frees);
    EXPECT_EQ(1, transport.frees);
    EXPECT_EQ(0, next.frees);
    for (Chain *c : {&prev, &next}) {
        if (c->frees == 0) {
            BIO_free(c->tail);  // the chain's reference, which the instance left
        }
    }
}

}  // namespace
