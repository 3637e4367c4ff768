// SM2 encryption through EVP, by name: the worked example of GB/T 32918.5
// (its k gives its C1, C3 and C2, which decrypt to its message), round
// trips with SM3 and another digest, the sizes the operations report and
// the buffers they take, and ciphertexts that must not decrypt.
#include "test/providers/implementations/sm2_support.h"

#include <kovrel/evp.h>

#include "internal/sm2.h"

#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using namespace kvrl_test::sm2;

class Sm2Encryption : public PkeyTest {};

// The digest as the init's settings (none: null).
struct Digest {
    explicit Digest(const char *name) {
        p[0] = name != nullptr ? KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(name), 0)
                               : KVRL_PARAM_make_end();
        p[1] = KVRL_PARAM_make_end();
    }
    KVRL_PARAM p[2];
};

// The size query, then the operation into a buffer of size bytes (0: the
// size reported); empty when either fails.
Bytes run(EVP_PKEY *key, bool encrypt, const Bytes &in, const char *digest = nullptr, size_t size = 0) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    Digest d(digest);
    size_t len = 0;
    const int init = encrypt ? EVP_PKEY_init_encrypt_params(c.get(), d.p) : EVP_PKEY_init_decrypt_params(c.get(), d.p);
    const auto op = [&](unsigned char *out, size_t *outlen) {
        return encrypt ? EVP_PKEY_encrypt(c.get(), out, outlen, in.data(), in.size())
                       : EVP_PKEY_decrypt(c.get(), out, outlen, in.data(), in.size());
    };
    if (init != 1 || op(nullptr, &len) != 1) {
        return {};
    }
    Bytes out(size != 0 ? size : len, 0x5a);
    len = out.size();
    if (op(out.data(), &len) != 1) {
        // A failed decryption leaves nothing of a message behind.
        if (!encrypt) {
            EXPECT_EQ(out, Bytes(out.size(), 0));
        }
        return {};
    }
    out.resize(len);
    return out;
}
Bytes encrypt(EVP_PKEY *key, const Bytes &m, const char *digest = nullptr, size_t size = 0) {
    return run(key, true, m, digest, size);
}
Bytes decrypt(EVP_PKEY *key, const Bytes &c, const char *digest = nullptr, size_t size = 0) {
    return run(key, false, c, digest, size);
}

struct CiphertextFree {
    void operator()(SM2_Ciphertext *c) const { SM2_Ciphertext_free(c); }
};
using Ciphertext = std::unique_ptr<SM2_Ciphertext, CiphertextFree>;

Ciphertext parse(const Bytes &der) {
    const unsigned char *p = der.data();
    Ciphertext c(d2i_SM2_Ciphertext(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size());
    return c;
}

std::string hex_of(const BIGNUM *b) {
    Bytes v(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, v.data());
    return to_hex(v);
}
std::string hex_of(const ASN1_OCTET_STRING *s) {
    return to_hex(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

// GB/T 32918.5-2017 appendix C: "encryption standard" to the example key
// with the example's k: C1 = k x G, C3 = SM3(x2 || M || y2), C2 = M xor
// KDF(x2 || y2).
TEST_F(Sm2Encryption, StandardExample) {
    Key key = standard_key(), pub = standard_key(false);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(pub, nullptr);
    const Bytes msg = text("encryption standard");
    const Bytes ct = with_standard_k([&] { return encrypt(pub.get(), msg); });
    ASSERT_FALSE(ct.empty());
    Ciphertext c = parse(ct);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(hex_of(c->C1x), "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73");
    EXPECT_EQ(hex_of(c->C1y), "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0");
    EXPECT_EQ(hex_of(c->C3), "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766");
    EXPECT_EQ(hex_of(c->C2), "21886ca989ca9c7d58087307ca93092d651efa");
    EXPECT_EQ(decrypt(key.get(), ct), msg);
    // The public half does not decrypt.
    EXPECT_TRUE(decrypt(pub.get(), ct).empty());
    ERR_clear_all();
}

// Each digest, each length: the ciphertext's fields, the sizes reported,
// and the message back.  Without "digest" SM3 serves and reads back.
TEST_F(Sm2Encryption, RoundTripsAndSizes) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    for (const char *digest : {static_cast<const char *>(nullptr), "SM3", "SHA2-256", "SHA2-512"}) {
        for (size_t n : {1u, 16u, 100u, 1000u}) {
            SCOPED_TRACE(std::string(digest != nullptr ? digest : "(none)") + " " + std::to_string(n));
            Bytes msg(n);
            for (size_t i = 0; i < n; ++i) {
                msg[i] = static_cast<uint8_t>(i * 7 + 1);
            }
            const Bytes ct = encrypt(key.get(), msg, digest);
            ASSERT_FALSE(ct.empty());
            Ciphertext c = parse(ct);
            ASSERT_NE(c, nullptr);
            const int md_size = digest != nullptr && std::string(digest) == "SHA2-512" ? 64 : 32;
            EXPECT_EQ(ASN1_STRING_length(c->C3), md_size);
            EXPECT_EQ(ASN1_STRING_length(c->C2), static_cast<int>(n));
            EXPECT_EQ(decrypt(key.get(), ct, digest), msg);
            if (digest == nullptr || std::string(digest) != "SM3") {
                // Another digest than the one it was made with: no message.
                EXPECT_TRUE(decrypt(key.get(), ct, digest == nullptr ? "SHA2-256" : "SM3").empty());
                ERR_clear_all();
            }
        }
    }
    // The 16-byte message with SM3: SEQUENCE { INTEGER (at most 33 bytes)
    // twice, OCTET STRING (32), OCTET STRING (16) } is at most 124 bytes.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encrypt(c.get()), 1);
    char name[16] = "x";
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("digest", name, sizeof name), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    EXPECT_STREQ(name, "");  // none chosen yet
    const Bytes m16(16, 3);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(c.get(), nullptr, &len, m16.data(), m16.size()), 1);
    EXPECT_EQ(len, 124u);
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    EXPECT_STREQ(name, "SM3");
}

// Encryption wants room for the whole encoding ("buffer too small" in the
// SM2 library); decryption for C2, and reports C2's length when asked.
TEST_F(Sm2Encryption, Buffers) {
    Key key = standard_key();
    ASSERT_NE(key, nullptr);
    const Bytes msg = text("encryption standard");
    const Bytes ct = with_standard_k([&] { return encrypt(key.get(), msg); });
    // C1y has its top bit set, C1x not: one byte below the largest size.
    ASSERT_EQ(ct.size(), 126u);
    EXPECT_EQ(with_standard_k([&] { return encrypt(key.get(), msg, nullptr, ct.size()); }), ct);
    EXPECT_TRUE(with_standard_k([&] { return encrypt(key.get(), msg, nullptr, ct.size() - 1); }).empty());
    const auto err = oldest_error();
    EXPECT_EQ(err.lib, ERR_LIB_SM2);
    EXPECT_EQ(err.reason, SM2_R_BUFFER_TOO_SMALL);
    ERR_clear_all();

    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decrypt(c.get()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(c.get(), nullptr, &len, ct.data(), ct.size()), 1);
    EXPECT_EQ(len, msg.size());
    EXPECT_TRUE(decrypt(key.get(), ct, nullptr, msg.size() - 1).empty());
    EXPECT_EQ(oldest_error().reason, SM2_R_BUFFER_TOO_SMALL);
    ERR_clear_all();
    EXPECT_EQ(decrypt(key.get(), ct, nullptr, msg.size() + 10), msg);

    // An empty message has nothing to mask.
    EXPECT_TRUE(encrypt(key.get(), Bytes{}).empty());
    ERR_clear_all();
}

// Changed C3, C2 or C1, trailing bytes, a truncated encoding: no message,
// and the output buffer left zeroed.
TEST_F(Sm2Encryption, TamperedCiphertexts) {
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    const Bytes msg = text("a message of some length");
    const Bytes ct = encrypt(key.get(), msg);
    ASSERT_FALSE(ct.empty());
    ASSERT_EQ(decrypt(key.get(), ct, nullptr, 64), msg);
    for (size_t at : {ct.size() - 1, ct.size() - msg.size() - 3, static_cast<size_t>(10)}) {
        Bytes bad = ct;
        bad[at] ^= 0x01;
        EXPECT_TRUE(decrypt(key.get(), bad, nullptr, 64).empty()) << at;
        ERR_clear_all();
    }
    Bytes longer = ct;
    longer.push_back(0);
    EXPECT_TRUE(decrypt(key.get(), longer, nullptr, 64).empty());
    EXPECT_TRUE(decrypt(key.get(), Bytes(ct.begin(), ct.end() - 1), nullptr, 64).empty());
    ERR_clear_all();
}

TEST_F(Sm2Encryption, SettingsAndCopies) {
    for (const char *name : {"SM2", "1.2.156.10197.1.301"}) {
        EVP_ASYM_CIPHER *c = EVP_ASYM_CIPHER_fetch_named(nullptr, name, nullptr);
        EXPECT_NE(c, nullptr) << name;
        EVP_ASYM_CIPHER_release(c);
    }
    Key key = generate("SM2");
    ASSERT_NE(key, nullptr);
    // An unknown digest fails the init; a repeated setting is refused.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    Digest none("NO-SUCH-DIGEST");
    EXPECT_NE(EVP_PKEY_init_encrypt_params(c.get(), none.p), 1);
    ERR_clear_all();
    char sha[] = "SHA2-256";
    KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string("digest", sha, 0), KVRL_PARAM_make_utf8_string("digest", sha, 0),
                          KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_init_encrypt(c.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(c.get(), twice), 0);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
    const KVRL_PARAM *settable = EVP_PKEY_CTX_list_settable_params(c.get());
    EXPECT_NE(KVRL_PARAM_find_const(settable, "digest"), nullptr);
    EXPECT_NE(KVRL_PARAM_find_const(settable, "properties"), nullptr);

    // A copy keeps the key and the digest.
    Digest d("SHA2-256");
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), d.p), 1);
    Ctx copy(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(copy, nullptr);
    const Bytes msg = text("copied");
    Bytes ct(200);
    size_t len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(copy.get(), ct.data(), &len, msg.data(), msg.size()), 1);
    ct.resize(len);
    EXPECT_EQ(decrypt(key.get(), ct, "SHA2-256"), msg);
}

}  // namespace
