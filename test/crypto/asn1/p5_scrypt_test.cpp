// The scrypt key generator of PBES2: it derives the key of RFC 7914's
// example into a cipher context, opens a key Botan encrypted with PBES2 and
// scrypt, and refuses parameters that do not fit the context.
#include "test/support/opener.h"
#include "test/crypto/asn1/p5_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using asn1_test::unhex;
using Bytes = std::vector<unsigned char>;

// Lets a unique_ptr own the context, so that a fatal assertion returning early from a test still
// frees it.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
struct TypeFree {
    void operator()(ASN1_TYPE *t) const { ASN1_TYPE_free(t); }
};
using Any = std::unique_ptr<ASN1_TYPE, TypeFree>;

class ScryptKeyGen : public kvrl_test::OpenerTest {
  protected:
    // Starting from an empty queue means that an error code read in a test was raised by that
    // test.
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

// scrypt-params of the salt and costs, with keyLength when keylen is not
// negative; an ANY holding the SEQUENCE.
Any scrypt_params(const char *salt, uint64_t n, uint64_t r, uint64_t p, long keylen) {
    SCRYPT_PARAMS *sp = SCRYPT_PARAMS_new();
    // A length of -1 has the salt measured as a C string, so "" gives an empty OCTET STRING and a
    // salt with a zero byte inside cannot be passed.
    EXPECT_EQ(ASN1_OCTET_STRING_set(sp->salt, reinterpret_cast<const unsigned char *>(salt), -1), 1);
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->costParameter, n), 1);
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->blockSize, r), 1);
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->parallelizationParameter, p), 1);
    // Zero would be written out as a keyLength of 0; only a negative value leaves the field
    // absent.
    if (keylen >= 0) {
        sp->keyLength = ASN1_INTEGER_new();
        EXPECT_EQ(ASN1_INTEGER_set(sp->keyLength, keylen), 1);
    }
    // The ANY holds the finished encoding and not the record, so the record can be freed straight
    // away. Nothing here judges the costs, which lets the refusal test build unusable ones.
    Any t(ASN1_TYPE_pack_sequence(SCRYPT_PARAMS_it(), sp, nullptr));
    SCRYPT_PARAMS_free(sp);
    return t;
}

// One block of zeros through the context.
Bytes encrypt_block(EVP_CIPHER_CTX *ctx) {
    const unsigned char zero[16] = {0};
    // Room for a block more than the input, the margin an update call may need. One whole block
    // encrypted in CBC mode comes out at once, so n ends at 16 and no final call is needed.
    Bytes out(32);
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, zero, 16), 1);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(ScryptKeyGen, DerivesTheRfc7914KeyIntoTheContext) {
    // RFC 7914, section 12, the first two examples; a 32-byte key is the
    // first 32 bytes of the 64 given (PBKDF2's blocks come in order).
    const struct {
        const char *pass, *salt;
        uint64_t n, r, p;
        // With -1 the generator has to take the length from the context's cipher, 32 bytes for
        // AES-256. The two cases cover both the written and the omitted form.
        long keylen;  // keyLength written, -1 none
        const char *key;
    } cases[] = {
        {"", "", 16, 1, 1, 32, "77D6576238657B203B19CA42C18A0497F16B4844E3074AE8DFDFFA3FEDE21442"},
        {"password", "NaCl", 1024, 8, 16, -1, "FDB65EE460C9C0A4461DFA3C3AF003288FEBBD92D60553BE01159592CCCB8947"},
    };
    const unsigned char iv[16] = {0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.salt);
        Ctx ref(EVP_CIPHER_CTX_new());
        // The reference context gets the published key directly. Under the same cipher and IV,
        // equal ciphertext then shows that the derived key is the same, without reading it out of
        // the context.
        ASSERT_EQ(EVP_CipherInit_ex(ref.get(), EVP_aes_256_cbc(), nullptr, unhex(c.key).data(), iv, 1), 1);
        Any param = scrypt_params(c.salt, c.n, c.r, c.p, c.keylen);
        ASSERT_NE(param, nullptr);
        Ctx ctx(EVP_CIPHER_CTX_new());
        // The cipher and IV go in first and the key is left out: the generator supplies only the
        // key and needs a cipher already set to know its size.
        ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, nullptr, iv, 1), 1);
        ASSERT_EQ(PKCS5_v2_scrypt_keyivgen(ctx.get(), c.pass, static_cast<int>(std::strlen(c.pass)), param.get(),
                                           nullptr, nullptr, 1),
                  1);
        EXPECT_EQ(encrypt_block(ctx.get()), encrypt_block(ref.get()));
    }
}

TEST_F(ScryptKeyGen, OpensAKeyBotanEncrypted) {
    // Botan's PBES2(AES-128/CBC,Scrypt) of plain_key.der under "kovrel",
    // which holds the key as Botan encodes it (botan_plain_key.der).
    X509_SIG *sig = p5_test::read_encrypted_key("botan_scrypt_aes128.der");
    ASSERT_NE(sig, nullptr);
    auto *pbe2 = static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(PBE2PARAM_it(), sig->algor->parameter));
    ASSERT_NE(pbe2, nullptr);
    Ctx ctx(EVP_CIPHER_CTX_new());
    // The final 0 selects decryption, and the same direction is passed to the key generator below.
    ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr, 0), 1);
    // The IV comes from the cipher's own parameter, not from scrypt. The cipher has to be set by
    // now, as it determines how that parameter is read.
    ASSERT_GT(EVP_CIPHER_asn1_to_param(ctx.get(), pbe2->encryption->parameter), 0);
    ASSERT_EQ(PKCS5_v2_scrypt_keyivgen_ex(ctx.get(), "kovrel", 6, pbe2->keyfunc->parameter, nullptr, nullptr, 0,
                                          nullptr, nullptr),
              1);
    const ASN1_OCTET_STRING *enc = sig->digest;
    // Decryption may need up to a block beyond the input length while it runs; the vector is cut
    // to n + m afterwards.
    Bytes plain(static_cast<size_t>(ASN1_STRING_length(enc)) + 16);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_CipherUpdate(ctx.get(), plain.data(), &n, ASN1_STRING_get0_data(enc), ASN1_STRING_length(enc)), 1);
    // Writes after the n bytes already produced and removes the padding. A wrong key would most
    // likely be noticed here, as bad padding, before the plaintext is compared.
    ASSERT_EQ(EVP_CipherFinal_ex(ctx.get(), plain.data() + n, &m), 1);
    plain.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(plain, p5_test::read_vector("botan_plain_key.der"));
    PBE2PARAM_free(pbe2);
    X509_SIG_free(sig);
}

TEST_F(ScryptKeyGen, RefusesWhatDoesNotFit) {
    // The same bytes are used twice, once typed as a SEQUENCE and once as an OCTET STRING, so that
    // both a wrong content and a wrong type are tried.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASSERT_EQ(ASN1_STRING_set1_data(seq, junk, sizeof junk), 1);
    Any garbage(ASN1_TYPE_new());
    // The ANY takes the string over, which is why seq is not freed separately; the same goes for
    // os below.
    ASN1_TYPE_set(garbage.get(), V_ASN1_SEQUENCE, seq);
    Any octets(ASN1_TYPE_new());
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    ASSERT_EQ(ASN1_STRING_set1_data(os, junk, sizeof junk), 1);
    ASN1_TYPE_set(octets.get(), V_ASN1_OCTET_STRING, os);
    // Each set is wrong in one respect. Length 16 suits AES-128 but not the AES-256 context, and
    // 31 suits no AES key. N = 1000 lies between the powers 512 and 1024. N = 2^20 with r = 8
    // needs 128 * 8 * 2^20 bytes, or 1 GiB.
    Any good = scrypt_params("NaCl", 16, 1, 1, -1), short_key = scrypt_params("NaCl", 16, 1, 1, 16),
        other_key = scrypt_params("NaCl", 16, 1, 1, 31), bad_n = scrypt_params("NaCl", 1000, 1, 1, -1),
        huge_n = scrypt_params("NaCl", uint64_t{1} << 20, 8, 1, -1);
    const struct {
        const char *name;
        bool cipher;
        const ASN1_TYPE *param;
        int reason;
    } cases[] = {
        {"no cipher", false, good.get(), EVP_R_NO_CIPHER_SET},
        {"no parameter", true, nullptr, EVP_R_DECODE_ERROR},
        {"not scrypt-params", true, garbage.get(), EVP_R_DECODE_ERROR},
        {"not a SEQUENCE", true, octets.get(), EVP_R_DECODE_ERROR},
        {"keyLength 16", true, short_key.get(), EVP_R_UNSUPPORTED_KEYLENGTH},
        {"keyLength 31", true, other_key.get(), EVP_R_UNSUPPORTED_KEYLENGTH},
        {"N not a power of two", true, bad_n.get(), EVP_R_ILLEGAL_SCRYPT_PARAMETERS},
        {"N beyond the memory limit", true, huge_n.get(), EVP_R_ILLEGAL_SCRYPT_PARAMETERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx(EVP_CIPHER_CTX_new());
        // The case without a cipher uses good parameters, so the empty context is the only thing
        // left to refuse.
        if (c.cipher) {
            ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr, 1), 1);
        }
        EXPECT_EQ(
            PKCS5_v2_scrypt_keyivgen(ctx.get(), "password", 8, const_cast<ASN1_TYPE *>(c.param), nullptr, nullptr, 1),
            0);
        // The newest code is read because a failed decode may queue lower-level errors first, with
        // the generator's own reason raised last.
        const uint32_t e = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(e), ERR_LIB_EVP);
        EXPECT_EQ(ERR_CODE_REASON(e), c.reason);
        // Keeps one case's error from satisfying the next.
        ERR_clear_all();
    }
}

}  // namespace
