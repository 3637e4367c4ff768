// RC4, RC4-40 and RC4-HMAC-MD5 through their dispatch tables: RFC 6229's
// keystream in pieces, and the TLS record MAC of RC4-HMAC-MD5 against the
// HMAC definition (RFC 2104) over the MD5 primitive.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/md5.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <algorithm>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

class Rc4 : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

// Every key of RFC 6229 through both tables (RC4-40's takes other key
// lengths too), the key stream at the offsets it gives.
TEST_F(Rc4, Rfc6229KeystreamInPieces) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("kat/rc4_rfc6229.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        if (v.name != "RC4") {
            continue;  // the same keys under the other names
        }
        for (const KVRL_DISPATCH *table : {kvrl_rc4128_functions, kvrl_rc440_functions}) {
            CipherCtx c(table);
            ASSERT_EQ(c.init(true, v.key, Bytes()), 1) << v.what;
            EXPECT_EQ(c.get_size("keylen"), v.key.size());
            bool ok = false;
            const Bytes ks = c.run(v.plain, 23, &ok);
            ASSERT_TRUE(ok);
            for (const auto &[off, bytes] : v.spans) {
                EXPECT_EQ(to_hex(Bytes(ks.begin() + static_cast<long>(off),
                                       ks.begin() + static_cast<long>(off + bytes.size()))),
                          to_hex(bytes))
                    << v.what << " at " << off;
            }
        }
    }
}

Bytes hmac_md5(const Bytes &key, const Bytes &msg) {
    unsigned char k[64] = {};
    std::copy(key.begin(), key.end(), k);
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
        opad[i] = static_cast<unsigned char>(k[i] ^ 0x5C);
    }
    MD5_CTX m;
    unsigned char inner[16], out[16];
    kvrl_md5_init(&m);
    kvrl_md5_update(&m, ipad, 64);
    kvrl_md5_update(&m, msg.data(), msg.size());
    kvrl_md5_final(inner, &m);
    kvrl_md5_init(&m);
    kvrl_md5_update(&m, opad, 64);
    kvrl_md5_update(&m, inner, 16);
    kvrl_md5_final(out, &m);
    return Bytes(out, out + 16);
}

Bytes header(uint16_t len) {
    return {0, 0, 0, 0, 0, 0, 0, 3, 0x17, 3, 1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
}

// A record is RC4 over payload and HMAC-MD5(header, payload); the receiver
// opens it, and a changed one is refused and wiped, the context still
// expecting the record's length.  An empty MAC key (no bytes, no
// pointer) is HMAC's empty key.
TEST_F(Rc4, HmacMd5Records) {
    const Bytes key(16, 0x4B);
    Bytes payload(33);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i + 0x40);
    for (const Bytes &mackey : {Bytes(20, 0x0B), Bytes()}) {
        SCOPED_TRACE(mackey.size());
        const unsigned char *mk = mackey.empty() ? nullptr : mackey.data();
        CipherCtx e(kvrl_rc4_hmac_md5_functions);
        ASSERT_EQ(e.init(true, key, Bytes()), 1);
        ASSERT_EQ(e.set_octets("mackey", mk, mackey.size()), 1);
        ASSERT_EQ(e.set_uint("tls-version", 0x0301), 1);
        Bytes h = header(static_cast<uint16_t>(payload.size()));
        ASSERT_EQ(e.set_octets("tlsaad", h.data(), h.size()), 1);
        EXPECT_EQ(e.get_size("tlsaadpad"), 16u);
        Bytes rec = payload;
        rec.resize(payload.size() + 16);
        size_t outl = 0;
        ASSERT_EQ(e.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);

        // Plain RC4 under the same key shows payload and MAC.
        CipherCtx plain(kvrl_rc4128_functions);
        ASSERT_EQ(plain.init(false, key, Bytes()), 1);
        bool ok = false;
        const Bytes opened = plain.run(rec, 0, &ok);
        ASSERT_TRUE(ok);
        Bytes hashed = h;
        hashed.insert(hashed.end(), payload.begin(), payload.end());
        EXPECT_EQ(to_hex(Bytes(opened.begin(), opened.begin() + 33)), to_hex(payload));
        EXPECT_EQ(to_hex(Bytes(opened.begin() + 33, opened.end())), to_hex(hmac_md5(mackey, hashed)));

        for (bool tamper : {false, true}) {
            CipherCtx d(kvrl_rc4_hmac_md5_functions);
            ASSERT_EQ(d.init(false, key, Bytes()), 1);
            ASSERT_EQ(d.set_octets("mackey", mk, mackey.size()), 1);
            ASSERT_EQ(d.set_uint("tls-version", 0x0301), 1);
            Bytes hd = header(static_cast<uint16_t>(rec.size()));
            ASSERT_EQ(d.set_octets("tlsaad", hd.data(), hd.size()), 1);
            EXPECT_EQ(to_hex(hd), to_hex(h)) << "the header's length loses the MAC";
            Bytes r = rec;
            if (tamper) r[5] ^= 1;
            Bytes out(r.size(), 0x99);
            const int res = d.update(out.data(), &outl, out.size(), r.data(), r.size());
            EXPECT_EQ(res, tamper ? 0 : 1);
            if (!tamper) {
                EXPECT_EQ(outl, 33u);
                EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 33)), to_hex(payload));
            } else {
                EXPECT_EQ(to_hex(out), to_hex(Bytes(r.size(), 0))) << "nothing unauthenticated stays";
                ERR_clear_all();
                // The failed record's length is still expected: only a
                // new header starts another record.
                ASSERT_EQ(d.set_uint("tls-version", 0), 1);
                EXPECT_EQ(d.update(out.data(), &outl, out.size(), r.data(), 7), 0);
                ERR_clear_all();
                Bytes next = header(7 + 16);
                ASSERT_EQ(d.set_octets("tlsaad", next.data(), next.size()), 1);
                EXPECT_EQ(d.update(out.data(), &outl, out.size(), r.data(), 7 + 16), 0) << "a MAC of noise";
                ERR_clear_all();
            }
        }
    }
    Bytes bad = header(15);
    CipherCtx d(kvrl_rc4_hmac_md5_functions);
    ASSERT_EQ(d.init(false, key, Bytes()), 1);
    EXPECT_EQ(d.set_octets("tlsaad", bad.data(), bad.size()), 0);
}

// Each refused setting of RC4-HMAC-MD5 with its reason and the function
// that raised it: a length that is no number, a length other than the
// fixed one, a header that is no record's, a key given twice.
TEST_F(Rc4, HmacMd5RefusedSettings) {
    char text[] = "16";
    size_t five = 5, four = 4, sixteen = 16;
    unsigned char hdr[14] = {};
    constexpr const char *kSetter = "rc4_hmac_md5_set_ctx_params";
    const struct {
        const char *what;
        KVRL_PARAM param;
        bool twice;
        int reason;
        const char *by;
    } cases[] = {
        {"keylen as text", KVRL_PARAM_make_utf8_string("keylen", text, 0), false, PROV_R_FAILED_TO_GET_PARAMETER,
         kSetter},
        {"ivlen as text", KVRL_PARAM_make_utf8_string("ivlen", text, 0), false, PROV_R_FAILED_TO_GET_PARAMETER,
         kSetter},
        {"keylen 5", KVRL_PARAM_make_size_t("keylen", &five), false, PROV_R_INVALID_KEY_LENGTH, kSetter},
        {"ivlen 4", KVRL_PARAM_make_size_t("ivlen", &four), false, PROV_R_INVALID_IV_LENGTH, kSetter},
        {"tlsaad of 12", KVRL_PARAM_make_octet_string("tlsaad", hdr, 12), false, PROV_R_INVALID_DATA, kSetter},
        {"tlsaad of 14", KVRL_PARAM_make_octet_string("tlsaad", hdr, 14), false, PROV_R_INVALID_DATA, kSetter},
        {"tlsaad as text", KVRL_PARAM_make_utf8_string("tlsaad", text, 0), false, PROV_R_FAILED_TO_GET_PARAMETER,
         kSetter},
        {"keylen twice", KVRL_PARAM_make_size_t("keylen", &sixteen), true, PROV_R_REPEATED_PARAMETER,
         "rc4_hmac_md5_set_ctx_params_decoder"},
    };
    for (const auto &c : cases) {
        CipherCtx d(kvrl_rc4_hmac_md5_functions);
        ASSERT_EQ(d.init(true, Bytes(16, 0x4B), Bytes()), 1);
        const KVRL_PARAM params[] = {c.param, c.twice ? c.param : KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
        EXPECT_EQ(d.set(params), 0) << c.what;
        kvrl_test::expect_raised_by(c.reason, c.by, c.what);
    }
    CipherCtx d(kvrl_rc4_hmac_md5_functions);
    size_t n = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("tlsaadpad", &n), KVRL_PARAM_make_size_t("tlsaadpad", &n),
                        KVRL_PARAM_make_end()};
    EXPECT_EQ(d.get(get), 0);
    kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, "rc4_hmac_md5_get_ctx_params_decoder", "get twice");
}

}  // namespace
