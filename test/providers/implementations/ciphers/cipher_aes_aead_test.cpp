// AES-GCM and AES-CCM through the providers' dispatch tables: Wycheproof,
// the tag-length limits, refused tags, nonce handling and the TLS record
// modes.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/aes.h"
#include "internal/bn.h"
#include "internal/cpu.h"
#include "platform/host/exec.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

int counting_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0xA0 + i);
    return 1;
}

class Aead : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        kvrl_bn_set_sources(counting_random, nullptr);
    }
    void TearDown() override { kvrl_bn_set_sources(nullptr, nullptr); }
    // AAD through update without an output buffer.
    static int aad(CipherCtx &c, const Bytes &a) { return aad_of(c, a); }

  public:
    static int aad_of(CipherCtx &c, const Bytes &a) {
        size_t outl = 0;
        return a.empty() ? 1 : c.update(nullptr, &outl, a.size(), a.data(), a.size());
    }
};

// Seals (valid cases) and opens every case, the data in pieces; the tags
// Wycheproof lists are all 128 bits, its IV sizes from 0 to 2056 bits: an
// empty IV and IVs above 128 bytes are refused here.
// The Wycheproof GCM and CCM files of each cipher over its tables.
struct AeadFiles {
    const char *name;
    const char *gcm, *ccm;
    const KVRL_DISPATCH *gcm_tables[3], *ccm_tables[3];  // 128, 192, 256-bit keys (null: none)
    const KVRL_DISPATCH *gcm_for(size_t keylen) const { return gcm_tables[(keylen - 16) / 8]; }
    const KVRL_DISPATCH *ccm_for(size_t keylen) const { return ccm_tables[(keylen - 16) / 8]; }
};

class AeadWycheproof : public Aead, public ::testing::WithParamInterface<AeadFiles> {};

TEST_P(AeadWycheproof, Gcm) {
    const AeadFiles &f = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(f.gcm);
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const std::string &what = v.what;
        const Bytes &key = v.key, &iv = v.iv, &tag = v.tag;
        const Bytes a = v.aad.empty() ? Bytes() : v.aad[0];
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << what;
        ASSERT_EQ(table, f.gcm_for(key.size())) << what;
        if (iv.empty() || iv.size() > 128) {
            CipherCtx c(table);
            const unsigned char none = 0;  // a given IV of no bytes
            const auto einit = kvrl_test::dispatch_fn<kvrl_test::Init>(table, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
            EXPECT_EQ(einit(c.get(), key.data(), key.size(), iv.empty() ? &none : iv.data(), iv.size(), nullptr), 0)
                << what;
            expect_reason(PROV_R_INVALID_IV_LENGTH, what);
            continue;
        }
        const bool valid = v.open == Check::works;
        if (valid) {
            CipherCtx e(table);
            ASSERT_EQ(e.init(true, key, iv), 1) << what;
            ASSERT_EQ(aad(e, a), 1) << what;
            bool ok = false;
            EXPECT_EQ(to_hex(e.run(v.plain, 13, &ok)), to_hex(v.cipher)) << what;
            ASSERT_TRUE(ok) << what;
            EXPECT_EQ(to_hex(e.get_octets("tag", tag.size())), to_hex(tag)) << what;
        }
        CipherCtx d(table);
        ASSERT_EQ(d.init(false, key, iv), 1) << what;
        ASSERT_EQ(d.set_octets("tag", tag.data(), tag.size()), 1) << what;
        ASSERT_EQ(aad(d, a), 1) << what;
        bool ok = false;
        const Bytes pt = d.run(v.cipher, 29, &ok);
        EXPECT_EQ(ok, valid) << what;
        if (valid) {
            EXPECT_EQ(to_hex(pt), to_hex(v.plain)) << what;
        } else {
            expect_reason(PROV_R_BAD_DECRYPT, what);
        }
    }
}

// The Wycheproof CCM file: nonces of 7 to 13 bytes and even tags of 4 to
// 16 bytes run; other sizes are refused with the engine's reasons.
TEST_P(AeadWycheproof, Ccm) {
    const AeadFiles &f = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(f.ccm);
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const std::string &what = v.what;
        const Bytes &key = v.key, &iv = v.iv, &tag = v.tag, &msg = v.plain, &ct = v.cipher;
        const Bytes a = v.aad.empty() ? Bytes() : v.aad[0];
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << what;
        ASSERT_EQ(table, f.ccm_for(key.size())) << what;
        const bool valid = v.open == Check::works;
        CipherCtx d(table);
        ASSERT_EQ(d.init(false, nullptr, nullptr), 1) << what;
        if (iv.size() < 7 || iv.size() > 13) {
            EXPECT_EQ(d.set_size("ivlen", iv.size()), 0) << what;
            expect_reason(PROV_R_INVALID_IV_LENGTH, what);
            EXPECT_FALSE(valid) << what;
            continue;
        }
        ASSERT_EQ(d.set_size("ivlen", iv.size()), 1) << what;
        if (tag.size() < 4 || tag.size() > 16 || tag.size() % 2 != 0) {
            EXPECT_EQ(d.set_octets("tag", tag.data(), tag.size()), 0) << what;
            expect_reason(PROV_R_INVALID_TAG_LENGTH, what);
            EXPECT_FALSE(valid) << what;
            continue;
        }
        if (valid) {
            CipherCtx e(table);
            ASSERT_EQ(e.init(true, nullptr, nullptr), 1) << what;
            ASSERT_EQ(e.set_size("ivlen", iv.size()), 1) << what;
            ASSERT_EQ(e.set_octets("tag", nullptr, tag.size()), 1) << what;
            ASSERT_EQ(e.init(true, key, iv), 1) << what;
            size_t outl = 0;
            ASSERT_EQ(e.update(nullptr, &outl, msg.size(), nullptr, msg.size()), 1) << what;
            ASSERT_EQ(aad(e, a), 1) << what;
            Bytes out(msg.size() + 1);
            ASSERT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1) << what;
            out.resize(outl);
            ASSERT_EQ(e.final(nullptr, &outl, 0), 1) << what;
            EXPECT_EQ(to_hex(out), to_hex(ct)) << what;
            EXPECT_EQ(to_hex(e.get_octets("tag", tag.size())), to_hex(tag)) << what;
        }
        ASSERT_EQ(d.set_octets("tag", tag.data(), tag.size()), 1) << what;
        ASSERT_EQ(d.init(false, key, iv), 1) << what;
        size_t outl = 0;
        ASSERT_EQ(d.update(nullptr, &outl, ct.size(), nullptr, ct.size()), 1) << what;
        ASSERT_EQ(aad(d, a), 1) << what;
        Bytes out(ct.size() + 1, 0x55);
        // An empty message is checked at final.
        size_t fin = 0;
        const bool opened =
            d.update(out.data(), &outl, out.size(), ct.data(), ct.size()) == 1 && d.final(nullptr, &fin, 0) == 1;
        EXPECT_EQ(opened, valid) << what;
        if (valid) {
            EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<long>(outl))), to_hex(msg)) << what;
        } else if (!ct.empty()) {
            expect_reason(PROV_R_CIPHER_OPERATION_FAILED, what);
            // Nothing unauthenticated is left in the output.
            EXPECT_EQ(to_hex(Bytes(out.begin(), out.end() - 1)), to_hex(Bytes(ct.size(), 0))) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, AeadWycheproof,
    ::testing::Values(AeadFiles{"aes",
                                "wycheproof/aes_gcm_test.json",
                                "wycheproof/aes_ccm_test.json",
                                {kvrl_aes128gcm_functions, kvrl_aes192gcm_functions, kvrl_aes256gcm_functions},
                                {kvrl_aes128ccm_functions, kvrl_aes192ccm_functions, kvrl_aes256ccm_functions}},
                      AeadFiles{"aria",
                                "wycheproof/aria_gcm_test.json",
                                "wycheproof/aria_ccm_test.json",
                                {kvrl_aria128gcm_functions, kvrl_aria192gcm_functions, kvrl_aria256gcm_functions},
                                {kvrl_aria128ccm_functions, kvrl_aria192ccm_functions, kvrl_aria256ccm_functions}},
                      AeadFiles{"sm4",
                                "wycheproof/sm4_gcm_test.json",
                                "wycheproof/sm4_ccm_test.json",
                                {kvrl_sm4128gcm_functions, nullptr, nullptr},
                                {kvrl_sm4128ccm_functions, nullptr, nullptr}}),
    [](const ::testing::TestParamInfo<AeadFiles> &info) { return std::string(info.param.name); });

// SP 800-38D allows tags of 4 and 8 bytes and of 12 to 16; shorter tags
// would let a forgery through after a few hundred tries.
TEST_F(Aead, GcmTagLengths) {
    const Bytes key(16, 1), iv(12, 2), msg(20, 3);
    CipherCtx e(kvrl_aes128gcm_functions);
    ASSERT_EQ(e.init(true, key, iv), 1);
    EXPECT_EQ(e.get_size("taglen"), 16u);
    bool ok = false;
    const Bytes ct = e.run(msg, 0, &ok);
    ASSERT_TRUE(ok);
    Bytes full = e.get_octets("tag", 16);
    full.push_back(0);  // a 17th byte for the over-long case
    for (size_t len = 1; len <= 17; ++len) {
        const bool allowed = len == 4 || len == 8 || (len >= 12 && len <= 16);
        const std::string what = "tag of " + std::to_string(len);
        EXPECT_EQ(e.get_octets("tag", len).size(), allowed ? len : 0u) << what;
        if (!allowed) {
            expect_reason(PROV_R_INVALID_TAG, what + " read");
        }
        CipherCtx d(kvrl_aes128gcm_functions);
        ASSERT_EQ(d.init(false, key, iv), 1);
        const int r = d.set_octets("tag", full.data(), len);
        if (len > 16) {
            EXPECT_EQ(r, 0) << what;
            expect_reason(PROV_R_FAILED_TO_GET_PARAMETER, what);
            continue;
        }
        EXPECT_EQ(r, allowed ? 1 : 0) << what;
        if (!allowed) {
            expect_reason(PROV_R_INVALID_TAG, what);
            continue;
        }
        EXPECT_EQ(to_hex(d.run(ct, 0, &ok)), to_hex(msg)) << what;
        EXPECT_TRUE(ok) << what;
    }
    // A wrong tag: "bad decrypt" at final; no tag: "tag not set".
    Bytes wrong(full.begin(), full.begin() + 16);
    wrong[15] ^= 1;
    CipherCtx d(kvrl_aes128gcm_functions);
    ASSERT_EQ(d.init(false, key, iv), 1);
    ASSERT_EQ(d.set_octets("tag", wrong.data(), 16), 1);
    d.run(ct, 0, &ok);
    EXPECT_FALSE(ok);
    expect_reason(PROV_R_BAD_DECRYPT, "wrong tag");
    CipherCtx n(kvrl_aes128gcm_functions);
    ASSERT_EQ(n.init(false, key, iv), 1);
    n.run(ct, 0, &ok);
    EXPECT_FALSE(ok);
    expect_reason(PROV_R_TAG_NOT_SET, "no tag");
    EXPECT_EQ(e.set_octets("tag", full.data(), 16), 0);
    expect_reason(PROV_R_TAG_NOT_NEEDED, "tag while encrypting");
}

TEST_F(Aead, GcmIvHandling) {
    const Bytes key(16, 4), msg(16, 5);
    Bytes out(32);
    size_t outl = 0;
    {
        // No IV: encryption draws one and says so; decryption refuses.
        CipherCtx e(kvrl_aes128gcm_functions);
        ASSERT_EQ(e.init(true, &key, nullptr), 1);
        ASSERT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
        EXPECT_EQ(e.get_size("iv-generated"), 1u);
        EXPECT_EQ(to_hex(e.get_octets("iv", 12)), "a0a1a2a3a4a5a6a7a8a9aaab");
        CipherCtx d(kvrl_aes128gcm_functions);
        ASSERT_EQ(d.init(false, &key, nullptr), 1);
        EXPECT_EQ(d.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
        expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "decrypt without IV");
    }
    {
        CipherCtx e(kvrl_aes128gcm_functions);
        const Bytes iv(12, 6);
        ASSERT_EQ(e.init(true, key, iv), 1);
        for (size_t bad : {size_t{0}, size_t{129}}) {
            EXPECT_EQ(e.set_size("ivlen", bad), 0);
            expect_reason(PROV_R_INVALID_IV_LENGTH, "ivlen " + std::to_string(bad));
        }
        // A new IV length spends the stored IV.
        ASSERT_EQ(e.set_size("ivlen", 16), 1);
        EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
        ERR_clear_all();
        // After final the IV is spent until a new one is given.
        ASSERT_EQ(e.init(true, nullptr, &iv), 1);
        bool ok = false;
        e.run(msg, 0, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
        ERR_clear_all();
        ASSERT_EQ(e.init(true, nullptr, &iv), 1);
        EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
    }
}

Bytes tls_header(uint16_t len) {
    Bytes h = {0, 0, 0, 0, 0, 0, 0, 1, 0x17, 0x03, 0x03, 0, 0};
    h[11] = static_cast<unsigned char>(len >> 8);
    h[12] = static_cast<unsigned char>(len);
    return h;
}

// TLS 1.2 GCM records: the explicit nonce counts up from the fixed part's
// random tail; the receiver opens them, refuses a changed one and wipes it.
TEST_F(Aead, GcmTlsRecords) {
    const Bytes key(16, 7), fixed = {1, 2, 3, 4};
    CipherCtx e(kvrl_aes128gcm_functions);
    ASSERT_EQ(e.init(true, &key, nullptr), 1);
    ASSERT_EQ(e.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
    CipherCtx d(kvrl_aes128gcm_functions);
    ASSERT_EQ(d.init(false, &key, nullptr), 1);
    ASSERT_EQ(d.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
    std::vector<Bytes> sealed;
    for (int i = 0; i < 2; ++i) {
        const Bytes h = tls_header(8 + 10);
        ASSERT_EQ(e.set_octets("tlsaad", h.data(), h.size()), 1);
        EXPECT_EQ(e.get_size("tlsaadpad"), 16u);
        Bytes rec(8 + 10 + 16, static_cast<unsigned char>(0x30 + i));
        size_t outl = 0;
        ASSERT_EQ(e.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);
        EXPECT_EQ(outl, rec.size());
        sealed.push_back(rec);
    }
    // The last 8 bytes of the IV, then that value plus one.
    EXPECT_EQ(to_hex(Bytes(sealed[0].begin(), sealed[0].begin() + 8)), "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(to_hex(Bytes(sealed[1].begin(), sealed[1].begin() + 8)), "a0a1a2a3a4a5a6a8");
    for (int i = 0; i < 2; ++i) {
        Bytes rec = sealed[static_cast<size_t>(i)];
        const Bytes h = tls_header(static_cast<uint16_t>(rec.size()));
        ASSERT_EQ(d.set_octets("tlsaad", h.data(), h.size()), 1);
        size_t outl = 0;
        ASSERT_EQ(d.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);
        EXPECT_EQ(outl, 10u);
        EXPECT_EQ(to_hex(Bytes(rec.begin() + 8, rec.begin() + 18)), to_hex(Bytes(10, 0x30 + i)));
    }
    Bytes rec = sealed[0];
    rec[12] ^= 1;
    const Bytes h = tls_header(static_cast<uint16_t>(rec.size()));
    ASSERT_EQ(d.set_octets("tlsaad", h.data(), h.size()), 1);
    size_t outl = 0;
    EXPECT_EQ(d.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 0);
    ERR_clear_all();
    EXPECT_EQ(to_hex(Bytes(rec.begin() + 8, rec.begin() + 18)), to_hex(Bytes(10, 0)));
    // A record of 23 bytes is refused; a second update without a new header
    // runs as plain GCM on a spent IV and fails.
    Bytes shortrec(23, 0);
    ASSERT_EQ(e.set_octets("tlsaad", h.data(), h.size()), 1);
    EXPECT_EQ(e.update(shortrec.data(), &outl, shortrec.size(), shortrec.data(), shortrec.size()), 0);
    ERR_clear_all();
    EXPECT_EQ(e.update(shortrec.data(), &outl, shortrec.size(), shortrec.data(), shortrec.size()), 0);
    ERR_clear_all();
}

// A TLS header of 13 bytes refused for its length field stays stored, so
// the next update is taken as a record under it; a header of another size
// is not stored and ordinary use goes on.  Neither sets "tlsaadpad".
TEST_F(Aead, RefusedTlsHeaderStaysStoredOnlyWhenItHasTheHeaderSize) {
    const Bytes key(16, 8), iv12(12, 9), iv7(7, 9);
    struct Case {
        const KVRL_DISPATCH *t;
        const Bytes *iv;
        Bytes header;
        int reason;
        bool stored;
    };
    const Case cases[] = {
        {kvrl_aes128gcm_functions, &iv12, Bytes(12, 0), PROV_R_INVALID_AAD, false},
        {kvrl_aes128gcm_functions, &iv12, tls_header(7), PROV_R_INVALID_AAD, true},
        {kvrl_aes128ccm_functions, &iv7, Bytes(12, 0), PROV_R_INVALID_DATA, false},
        {kvrl_aes128ccm_functions, &iv7, tls_header(7), PROV_R_INVALID_DATA, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.header.size() << "-byte header, stored " << c.stored);
        CipherCtx e(c.t);
        ASSERT_EQ(e.init(true, key, *c.iv), 1);
        EXPECT_EQ(e.set_octets("tlsaad", c.header.data(), c.header.size()), 0);
        expect_reason(c.reason, "refused header");
        EXPECT_EQ(e.get_size("tlsaadpad"), 0u);
        // 24 bytes in place: as a record, GCM has no fixed IV part to make
        // its explicit nonce from and fails; CCM writes the header's
        // sequence number as the explicit nonce.
        Bytes rec(24, 1);
        size_t outl = 0;
        const int r = e.update(rec.data(), &outl, rec.size(), rec.data(), rec.size());
        if (c.t == kvrl_aes128gcm_functions) {
            EXPECT_EQ(r, c.stored ? 0 : 1);
            ERR_clear_all();
        } else {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(outl, rec.size());
            EXPECT_EQ(to_hex(Bytes(rec.begin(), rec.begin() + 8)) == "0000000000000001", c.stored);
        }
    }
}

// A CCM message spends its nonce: a re-initialisation without a new one
// cannot encrypt again under it, whether or not the tag was read.
TEST_F(Aead, CcmNonceIsNotReused) {
    const Bytes key(16, 1), nonce(7, 2), msg(16, 3);
    for (bool read_tag : {false, true}) {
        CipherCtx e(kvrl_aes128ccm_functions);
        ASSERT_EQ(e.init(true, key, nonce), 1);
        Bytes out(16);
        size_t outl = 0;
        ASSERT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
        if (read_tag) {
            EXPECT_EQ(e.get_octets("tag", 12).size(), 12u);
        }
        ASSERT_EQ(e.init(true, nullptr, nullptr), 1);
        EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0) << read_tag;
        ERR_clear_all();
        // With a new nonce it runs, and the ciphertext is that of the new nonce.
        Bytes other = nonce;
        other[0] ^= 1;
        ASSERT_EQ(e.init(true, nullptr, &other), 1);
        Bytes out2(16);
        ASSERT_EQ(e.update(out2.data(), &outl, out2.size(), msg.data(), msg.size()), 1);
        CipherCtx f(kvrl_aes128ccm_functions);
        ASSERT_EQ(f.init(true, key, other), 1);
        Bytes out3(16);
        ASSERT_EQ(f.update(out3.data(), &outl, out3.size(), msg.data(), msg.size()), 1);
        EXPECT_EQ(to_hex(out2), to_hex(out3));
    }
    // The expected tag given before the key and nonce stays for the decryption.
    CipherCtx e(kvrl_aes128ccm_functions);
    ASSERT_EQ(e.init(true, key, nonce), 1);
    Bytes ct(16);
    size_t outl = 0;
    ASSERT_EQ(e.update(ct.data(), &outl, ct.size(), msg.data(), msg.size()), 1);
    const Bytes tag = e.get_octets("tag", 12);
    CipherCtx d(kvrl_aes128ccm_functions);
    ASSERT_EQ(d.init(false, nullptr, nullptr), 1);
    ASSERT_EQ(d.set_octets("tag", tag.data(), tag.size()), 1);
    ASSERT_EQ(d.init(false, key, nonce), 1);
    Bytes pt(16);
    ASSERT_EQ(d.update(pt.data(), &outl, pt.size(), ct.data(), ct.size()), 1);
    EXPECT_EQ(to_hex(pt), to_hex(msg));
}

// CCM TLS records: the explicit nonce is the record's sequence number, so
// each record needs its own header; one header never serves two records.
TEST_F(Aead, CcmTlsRecordNeedsAFreshHeader) {
    const Bytes key(16, 5), fixed = {9, 9, 9, 9};
    CipherCtx e(kvrl_aes128ccm_functions);
    ASSERT_EQ(e.set_size("ivlen", 12), 1);
    ASSERT_EQ(e.set_octets("tag", nullptr, 16), 1);
    ASSERT_EQ(e.init(true, &key, nullptr), 1);
    ASSERT_EQ(e.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
    const Bytes h = tls_header(8 + 5);
    ASSERT_EQ(e.set_octets("tlsaad", h.data(), h.size()), 1);
    Bytes rec(8 + 5 + 16, 0x41);
    size_t outl = 0;
    ASSERT_EQ(e.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(to_hex(Bytes(rec.begin(), rec.begin() + 8)), "0000000000000001");
    Bytes again(8 + 5 + 16, 0x41);
    EXPECT_EQ(e.update(again.data(), &outl, again.size(), again.data(), again.size()), 0);
    ERR_clear_all();

    CipherCtx d(kvrl_aes128ccm_functions);
    ASSERT_EQ(d.set_size("ivlen", 12), 1);
    ASSERT_EQ(d.set_octets("tag", nullptr, 16), 1);
    ASSERT_EQ(d.init(false, &key, nullptr), 1);
    ASSERT_EQ(d.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
    const Bytes hd = tls_header(static_cast<uint16_t>(rec.size()));
    ASSERT_EQ(d.set_octets("tlsaad", hd.data(), hd.size()), 1);
    ASSERT_EQ(d.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 5u);
    EXPECT_EQ(to_hex(Bytes(rec.begin() + 8, rec.begin() + 13)), "4141414141");
    EXPECT_EQ(d.set_octets("tlsivfixed", fixed.data(), 3), 0);
    expect_reason(PROV_R_INVALID_IV_LENGTH, "3-byte fixed part");
}

TEST_F(Aead, DuplicateContinuesIndependently) {
    const Bytes key(32, 1), iv(12, 2), msg(40, 3);
    CipherCtx e(kvrl_aes256gcm_functions);
    ASSERT_EQ(e.init(true, key, iv), 1);
    Bytes out(40);
    size_t outl = 0;
    ASSERT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), 17), 1);
    CipherCtx d = e.dup();
    ASSERT_NE(d.get(), nullptr);
    bool ok1 = false, ok2 = false;
    const Bytes rest(msg.begin() + 17, msg.end());
    const Bytes a = e.run(rest, 0, &ok1), b = d.run(rest, 0, &ok2);
    ASSERT_TRUE(ok1 && ok2);
    EXPECT_EQ(to_hex(a), to_hex(b));
    EXPECT_EQ(to_hex(e.get_octets("tag", 16)), to_hex(d.get_octets("tag", 16)));
    CipherCtx f(kvrl_aes256gcm_functions);
    EXPECT_EQ(f.init(true, Bytes(16, 1), iv), 0);
    expect_reason(PROV_R_INVALID_KEY_LENGTH, "16-byte key on AES-256-GCM");
}

// The AES-GCM record holds the bitsliced form's spread key apart, made
// with the first key only where the form needs it: a copy taken mid-message, a new key on the same context and
// a copy of a context without a key must all still give the vector's
// output, on the host's own forms and on a processor with no vector unit
// (bitsliced AES, table GHASH).  (The McGrew-Viega GCM test case 4.)
class AesGcmForms : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override { hostos::testing::reset_cpu_info(); }
};

TEST_P(AesGcmForms, CopiesAndNewKeysOnEveryForm) {
    if (GetParam()) {
        hostos::testing::set_cpu_info(3, 0, 53, 0);  // a G3: no AltiVec, no host vector unit
    }
    kvrl_test::Opener o;  // a fresh opener probes again
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    if (GetParam()) {
        ASSERT_STREQ("bitsliced", kvrl::aes::for_modes(kvrl_cpu_caps()).name);
    }
    const Bytes key = kvrl_test::from_hex("feffe9928665731c6d6a8f9467308308");
    const Bytes iv = kvrl_test::from_hex("cafebabefacedbaddecaf888");
    const Bytes aad = kvrl_test::from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes msg = kvrl_test::from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "5"
        "7ba637b39");
    const std::string ct =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
        "9"
        "73d58e091";
    const std::string tag = "5bc94fbc3221a5db94fae95ae7121a47";

    // The rest of the message from byte `from` on, then the tag.
    auto finish = [&](CipherCtx &c, Bytes out, size_t from) {
        size_t outl = 0;
        out.resize(msg.size());
        EXPECT_EQ(1, c.update(out.data() + from, &outl, msg.size() - from, msg.data() + from, msg.size() - from));
        EXPECT_EQ(1, c.final(nullptr, &outl, 0));
        EXPECT_EQ(ct, to_hex(out));
        EXPECT_EQ(tag, to_hex(c.get_octets("tag", 16)));
    };
    CipherCtx unkeyed(kvrl_aes128gcm_functions);
    CipherCtx fresh = unkeyed.dup();
    ASSERT_NE(nullptr, fresh.get());
    auto e = std::make_unique<CipherCtx>(kvrl_aes128gcm_functions);
    // A key first that the vector's then replaces on the same context.
    ASSERT_EQ(1, e->init(true, Bytes(16, 0x5c), iv));
    ASSERT_EQ(1, e->init(true, key, iv));
    ASSERT_EQ(1, Aead::aad_of(*e, aad));
    Bytes head(16);
    size_t outl = 0;
    ASSERT_EQ(1, e->update(head.data(), &outl, head.size(), msg.data(), 16));
    CipherCtx copy = e->dup();
    ASSERT_NE(nullptr, copy.get());
    finish(*e, head, 16);
    e.reset();  // the copy owns all it reads
    finish(copy, head, 16);
    for (CipherCtx *c : {&unkeyed, &fresh}) {
        ASSERT_EQ(1, c->init(true, key, iv));
        ASSERT_EQ(1, Aead::aad_of(*c, aad));
        finish(*c, Bytes(), 0);
    }
}

// GHASH's bulk tables are held once a key has carried 16 KiB: messages on
// either side of that point, a copy of a context holding them (used after
// the original is gone), and a new key on a context that held the old
// key's tables must each seal and open as a context that never held any.
TEST_P(AesGcmForms, HeldTablesFollowTheKey) {
    if (GetParam()) {
        hostos::testing::set_cpu_info(3, 0, 53, 0);  // a G3: no AltiVec, no host vector unit
    }
    kvrl_test::Opener o;
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    const Bytes iv = kvrl_test::from_hex("cafebabefacedbaddecaf888");
    const Bytes aad(13, 0x17);
    auto msg_of = [](size_t n, unsigned char seed) {
        Bytes m(n);
        for (size_t i = 0; i < n; ++i) {
            m[i] = static_cast<unsigned char>(seed + i * 7);
        }
        return m;
    };
    // Ciphertext and tag of one message on `c`, its key already set (an
    // empty key only sets the IV again).
    auto seal = [&](CipherCtx &c, const Bytes &key, bool enc, const Bytes &in, const Bytes &tag_in = Bytes()) {
        EXPECT_EQ(1, key.empty() ? c.init(enc, nullptr, &iv) : c.init(enc, key, iv));
        EXPECT_EQ(1, Aead::aad_of(c, aad));
        if (!enc) {
            EXPECT_EQ(1, c.set_octets("tag", tag_in.data(), tag_in.size()));
        }
        Bytes out(in.size());
        size_t outl = 0;
        EXPECT_EQ(1, c.update(out.data(), &outl, out.size(), in.data(), in.size()));
        EXPECT_EQ(1, c.final(nullptr, &outl, 0));
        if (enc) {
            const Bytes t = c.get_octets("tag", 16);
            out.insert(out.end(), t.begin(), t.end());
        }
        return out;
    };
    // What a context keyed for this message alone gives (it carries too
    // little to hold tables).
    auto expected = [&](const Bytes &key, const Bytes &m) {
        CipherCtx f(kvrl_aes128gcm_functions);
        return seal(f, key, true, m);
    };
    // Seal and open `m` on the long-lived pair against the one-off context.
    auto check = [&](CipherCtx &sealer, CipherCtx &opener, const Bytes &key, const Bytes &m, const char *what) {
        SCOPED_TRACE(what);
        const Bytes want = expected(key, m);
        const Bytes got = seal(sealer, Bytes(), true, m);
        EXPECT_EQ(to_hex(want), to_hex(got));
        const Bytes ct(want.begin(), want.end() - 16);
        const Bytes tag(want.end() - 16, want.end());
        EXPECT_EQ(to_hex(m), to_hex(seal(opener, Bytes(), false, ct, tag)));
    };
    const Bytes key1(16, 0x42);
    const Bytes key2 = kvrl_test::from_hex("feffe9928665731c6d6a8f9467308308");
    auto sealer = std::make_unique<CipherCtx>(kvrl_aes128gcm_functions);
    auto opener = std::make_unique<CipherCtx>(kvrl_aes128gcm_functions);
    ASSERT_EQ(1, sealer->init(true, key1, iv));
    ASSERT_EQ(1, opener->init(false, key1, iv));
    // 64-byte and 1 KiB messages up to and past the point the tables are held.
    for (int i = 0; i < 40; ++i) {
        check(*sealer, *opener, key1, msg_of(i % 2 == 0 ? 64 : 1024, static_cast<unsigned char>(i)), "key 1");
    }
    CipherCtx sealer_copy = sealer->dup();
    CipherCtx opener_copy = opener->dup();
    ASSERT_NE(nullptr, sealer_copy.get());
    ASSERT_NE(nullptr, opener_copy.get());
    sealer.reset();
    opener.reset();
    check(sealer_copy, opener_copy, key1, msg_of(1024, 0x99), "copies");
    // The second key on the same contexts, before and after it has carried enough.
    ASSERT_EQ(1, sealer_copy.init(true, key2, iv));
    ASSERT_EQ(1, opener_copy.init(false, key2, iv));
    for (int i = 0; i < 40; ++i) {
        check(sealer_copy, opener_copy, key2, msg_of(i % 2 == 0 ? 1024 : 64, static_cast<unsigned char>(i + 40)),
              "key 2");
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AesGcmForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "no_vector_unit" : "host");
                         });

}  // namespace
