// The password-based encryption parameter items against encodings of
// other tools: the AlgorithmIdentifiers of encrypted PKCS #8 keys written
// by GnuTLS's certtool and Botan, and PBMAC1 parameters written by pyasn1
// (test/vectors/README.md).  Each decodes into the fields those
// tools put there and encodes back to the same bytes; no strict prefix
// decodes.
#include "test/support/opener.h"
#include "test/crypto/asn1/p5_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include <string>
#include <vector>

namespace {

using P5Params = kvrl_test::OpenerTest;
using p5_test::encode_hex;
using p5_test::oid_text;
using p5_test::read_vector;
using p5_test::str_hex;

// Decodes the parameter of alg as it, checks that it re-encodes to the same
// bytes and that no strict prefix of them decodes; the record, or null.
template <typename T>
T *unpack_checked(const X509_ALGOR *alg, const ASN1_ITEM *it) {
    // The value union may be read as a sequence only when the ANY's type says SEQUENCE, so an
    // absent parameter and one of another type both end here as a recorded failure and null.
    // Callers need just one null check.
    const ASN1_STRING *seq =
        alg->parameter != nullptr && alg->parameter->type == V_ASN1_SEQUENCE ? alg->parameter->value.sequence : nullptr;
    if (seq == nullptr) {
        ADD_FAILURE() << "parameter is not a SEQUENCE";
        return nullptr;
    }
    // The record returned is new and belongs to the caller, who frees it with the free function of
    // its own type. The cast is unchecked: T has to be the C type that the item describes.
    auto *v = static_cast<T *>(ASN1_TYPE_unpack_sequence(it, alg->parameter));
    if (v == nullptr) {
        ADD_FAILURE() << "parameter does not decode";
        return nullptr;
    }
    EXPECT_EQ(encode_hex(v, it), str_hex(seq));
    const unsigned char *der = ASN1_STRING_get0_data(seq);
    // Stops one short of the full length, so just strict prefixes are tried, the empty one
    // included. The pointer is set back to the start on each pass because decoding advances it.
    for (int len = 0; len < ASN1_STRING_length(seq); ++len) {
        const unsigned char *p = der;
        ASN1_VALUE *part = ASN1_item_d2i(nullptr, &p, len, it);
        EXPECT_EQ(part, nullptr) << "a prefix of " << len << " bytes decodes";
        // When all goes well part is null here; the call matters when a prefix did decode, so that
        // the failure does not leak a record as well.
        ASN1_item_free(part, it);
    }
    // The refused prefixes may have left errors queued, which would otherwise be carried into
    // whatever the test does next.
    ERR_clear_all();
    return v;
}

// One fixture and the fields expected in it. An empty kdf selects the PBES1 branch, where only the
// scheme, salt and iter are compared; the remaining fields are then fillers. Salts and IVs are
// upper-case hex, as str_hex gives them.
struct Pkcs8Case {
    const char *file;
    const char *scheme;  // the outer algorithm
    const char *kdf;     // PBES2's key derivation ("" for PBES1)
    const char *salt;
    // check_scrypt does not read this, so the 0 in the scrypt rows is a filler and not an expected
    // value.
    long iter;        // PBEPARAM, PBKDF2 (0: scrypt)
    // The -1 is what the checks substitute for a null field, so a row with -1 fails if the
    // encoding does carry a key length.
    long keylen;      // PBKDF2's or scrypt's, -1 absent
    const char *prf;  // PBKDF2's, "" absent
    // An omitted parameter and an explicit NULL are different encodings of the same PRF. The
    // certtool rows omit it and the Botan PBKDF2 rows write it, so the decoded record has to keep
    // the difference for the bytes to come back the same.
    bool prf_null;    // the PRF written with a NULL parameter
    const char *cipher;
    // Its length follows the cipher: 16 bytes in the AES-CBC rows, 8 for triple DES and 12 in the
    // GCM row.
    const char *iv;  // the cipher's OCTET STRING parameter
    long n, r, p;    // scrypt
};

// Identifiers are compared in dotted form, which is what oid_text produces, so the expectations do
// not hang on the names the library gives them.
constexpr const char *kPbes2 = "1.2.840.113549.1.5.13";
constexpr const char *kPbkdf2 = "1.2.840.113549.1.5.12";
constexpr const char *kScrypt = "1.3.6.1.4.1.11591.4.11";
constexpr const char *kHmacSha256 = "1.2.840.113549.2.9";

// clang-format off
const Pkcs8Case kPkcs8Cases[] = {
    {"certtool_aes-128.der", kPbes2, kPbkdf2, "5D1324C3C8B8C84DF982F674", 600000, -1, kHmacSha256, false,
     "2.16.840.1.101.3.4.1.2", "15615338A01456E1E36BCC0334F74E3D", 0, 0, 0},
    {"certtool_aes-256.der", kPbes2, kPbkdf2, "ED40C0ADF89512456F268CF1BFD56D", 600000, -1, kHmacSha256, false,
     "2.16.840.1.101.3.4.1.42", "F2189682B61EF947C71F2517D14E0124", 0, 0, 0},
    {"certtool_3des.der", kPbes2, kPbkdf2, "A7182BC6FBB262831BD7F25FD29C584A", 600000, -1, kHmacSha256, false,
     "1.2.840.113549.3.7", "73EED04B244750E0", 0, 0, 0},
    {"botan_pbkdf2_sha512_aes256.der", kPbes2, kPbkdf2, "99C21383414D56A1B49B8FB4", 6000, 32,
     "1.2.840.113549.2.11", true, "2.16.840.1.101.3.4.1.42", "EB27CF5346FFB9B1D5DE15E53B563CC7", 0, 0, 0},
    {"botan_pbkdf2_sha256_aes128gcm.der", kPbes2, kPbkdf2, "CF14BE2E9F77C437C6AA4CC2", 34000, 16, kHmacSha256, true,
     "2.16.840.1.101.3.4.1.6", "A369B1A1487F0EE9B3CD4929", 0, 0, 0},
    {"botan_scrypt_aes128.der", kPbes2, kScrypt, "F786E8EE6901DFF74A5A1DD3", 0, 16, "", false,
     "2.16.840.1.101.3.4.1.2", "E08C3DD1BF46872992774F4BC6C4193F", 8192, 1, 1},
    {"botan_scrypt_aes256.der", kPbes2, kScrypt, "B2588449DFC682463EC4AEE0", 0, 32, "", false,
     "2.16.840.1.101.3.4.1.42", "4330B6E4CABEC2B660C4AF2FDF862491", 32768, 8, 1},
    {"certtool_3des-pkcs12.der", "1.2.840.113549.1.12.1.3", "", "7BB8D440385BF28E", 600000, -1, "", false,
     "", "", 0, 0, 0},
    {"certtool_rc2-40.der", "1.2.840.113549.1.12.1.6", "", "03EFD39322248E44", 600000, -1, "", false,
     "", "", 0, 0, 0},
};
// clang-format on

void check_pbkdf2(const Pkcs8Case &c, const X509_ALGOR *keyfunc) {
    PBKDF2PARAM *kdf = unpack_checked<PBKDF2PARAM>(keyfunc, PBKDF2PARAM_it());
    // A fatal assertion leaves this helper only. The calling test carries on with its own
    // remaining checks.
    ASSERT_NE(kdf, nullptr);
    // PKCS #5 makes the salt a CHOICE, either the octets themselves or an algorithm identifier, so
    // the type is settled before the union is read.
    ASSERT_EQ(kdf->salt->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(str_hex(kdf->salt->value.octet_string), c.salt);
    EXPECT_EQ(ASN1_INTEGER_get(kdf->iter), c.iter);
    EXPECT_EQ(kdf->keylength != nullptr ? ASN1_INTEGER_get(kdf->keylength) : -1, c.keylen);
    // Presence has to agree in both directions before the PRF is looked into. A PRF that is absent
    // stands for the standard's default, HMAC with SHA-1, and is not an error in itself.
    ASSERT_EQ(kdf->prf != nullptr, *c.prf != '\0');
    if (kdf->prf != nullptr) {
        EXPECT_EQ(oid_text(kdf->prf->algorithm), c.prf);
        // This line and the next work as a pair. With prf_null true the parameter must exist and
        // be NULL; with it false the second check demands that there is no parameter at all, not
        // merely one of another type.
        EXPECT_EQ(kdf->prf->parameter != nullptr && kdf->prf->parameter->type == V_ASN1_NULL, c.prf_null);
        EXPECT_EQ(kdf->prf->parameter != nullptr, c.prf_null);
    }
    PBKDF2PARAM_free(kdf);
}

void check_scrypt(const Pkcs8Case &c, const X509_ALGOR *keyfunc) {
    SCRYPT_PARAMS *sp = unpack_checked<SCRYPT_PARAMS>(keyfunc, SCRYPT_PARAMS_it());
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(str_hex(sp->salt), c.salt);
    uint64_t v = 0;
    // Success is reported apart from the value, and v is reused for all three numbers, so each
    // return is checked: a failed read could otherwise leave the previous number to be compared.
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&v, sp->costParameter), 1);
    EXPECT_EQ(v, static_cast<uint64_t>(c.n));
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&v, sp->blockSize), 1);
    EXPECT_EQ(v, static_cast<uint64_t>(c.r));
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&v, sp->parallelizationParameter), 1);
    EXPECT_EQ(v, static_cast<uint64_t>(c.p));
    EXPECT_EQ(sp->keyLength != nullptr ? ASN1_INTEGER_get(sp->keyLength) : -1, c.keylen);
    SCRYPT_PARAMS_free(sp);
}

TEST_F(P5Params, EncryptedKeysOfOtherToolsDecodeAndEncodeBack) {
    for (const Pkcs8Case &c : kPkcs8Cases) {
        SCOPED_TRACE(c.file);
        const std::vector<unsigned char> der = read_vector(c.file);
        // read_vector gives an empty vector for a file it cannot open, so a missing fixture is
        // reported here and not as a decoding failure.
        ASSERT_FALSE(der.empty());
        const unsigned char *p = der.data();
        X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(oid_text(sig->algor->algorithm), c.scheme);
        // The outer scheme decides the parameter's type: PBES1 holds the salt and count directly,
        // while PBES2 nests two more algorithm identifiers, one for the key derivation and one for
        // the cipher.
        if (*c.kdf == '\0') {
            PBEPARAM *pbe = unpack_checked<PBEPARAM>(sig->algor, PBEPARAM_it());
            ASSERT_NE(pbe, nullptr);
            EXPECT_EQ(str_hex(pbe->salt), c.salt);
            EXPECT_EQ(ASN1_INTEGER_get(pbe->iter), c.iter);
            PBEPARAM_free(pbe);
        } else {
            PBE2PARAM *pbe2 = unpack_checked<PBE2PARAM>(sig->algor, PBE2PARAM_it());
            ASSERT_NE(pbe2, nullptr);
            EXPECT_EQ(oid_text(pbe2->keyfunc->algorithm), c.kdf);
            // Wrapped in a string so that the characters are compared and not the two pointers.
            if (std::string(c.kdf) == kPbkdf2) {
                check_pbkdf2(c, pbe2->keyfunc);
            } else {
                check_scrypt(c, pbe2->keyfunc);
            }
            EXPECT_EQ(oid_text(pbe2->encryption->algorithm), c.cipher);
            ASSERT_NE(pbe2->encryption->parameter, nullptr);
            ASSERT_EQ(pbe2->encryption->parameter->type, V_ASN1_OCTET_STRING);
            EXPECT_EQ(str_hex(pbe2->encryption->parameter->value.octet_string), c.iv);
            PBE2PARAM_free(pbe2);
        }
        // The whole key, through the record types' encoders, is what the tool wrote.
        unsigned char *out = nullptr;
        const int n = i2d_X509_SIG(sig, &out);
        // Fatal because n becomes a size below, where a negative result would turn into a huge
        // length. Equal lengths also show that the decoder left no trailing bytes of the file
        // unread.
        ASSERT_EQ(n, static_cast<int>(der.size()));
        EXPECT_EQ(asn1_test::hex(out, static_cast<size_t>(n)), asn1_test::hex(der.data(), der.size()));
        CRYPTO_mem_release(out, __FILE__, __LINE__);
        X509_SIG_free(sig);
    }
}

TEST_F(P5Params, Pbmac1ParametersOfPyasn1) {
    const std::vector<unsigned char> der = read_vector("pbmac1_params.der");
    ASSERT_FALSE(der.empty());
    const unsigned char *p = der.data();
    PBMAC1PARAM *mac = d2i_PBMAC1PARAM(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(mac, nullptr);
    // The decoder moves p past what it consumed, so this shows that nothing follows the parameters
    // in the file.
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(oid_text(mac->keyDerivationFunc->algorithm), kPbkdf2);
    // HMAC with SHA-512 here, against SHA-256 for the key derivation's PRF below, so mixing up the
    // two algorithms would show.
    EXPECT_EQ(oid_text(mac->messageAuthScheme->algorithm), "1.2.840.113549.2.11");
    // A row made up just to reuse check_pbkdf2, which reads salt, iter, keylen, prf and prf_null.
    // The blank strings and zeros are never looked at.
    const Pkcs8Case kdf = {"",   "", kPbkdf2,     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                           4096, 32, kHmacSha256, true,
                           "",   "", 0,           0,
                           0};
    check_pbkdf2(kdf, mac->keyDerivationFunc);

    unsigned char *out = nullptr;
    const int n = i2d_PBMAC1PARAM(mac, &out);
    ASSERT_EQ(n, static_cast<int>(der.size()));
    EXPECT_EQ(asn1_test::hex(out, static_cast<size_t>(n)), asn1_test::hex(der.data(), der.size()));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    PBMAC1PARAM_free(mac);
}

// A record built field by field encodes as the ASN.1 says: optional fields
// left out, and a missing mandatory field refused rather than skipped.
TEST_F(P5Params, BuiltRecordsEncodeTheirFields) {
    // The new record already has its mandatory members, so the setters fill them in place, while
    // the optional keyLength stays null and is left out. The members take 6 + 4 + 3 + 3 = 16
    // bytes, hence the length 10 in hex after the SEQUENCE tag.
    SCRYPT_PARAMS *sp = SCRYPT_PARAMS_new();
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(ASN1_OCTET_STRING_set(sp->salt, reinterpret_cast<const unsigned char *>("NaCl"), 4), 1);
    // 1024 is 0x0400, two content bytes; the top bit is clear, so DER adds no leading zero.
    ASSERT_EQ(ASN1_INTEGER_set_uint64(sp->costParameter, 1024), 1);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(sp->blockSize, 8), 1);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(sp->parallelizationParameter, 16), 1);
    // scrypt-params { salt 'NaCl', costParameter 1024, blockSize 8, parallelizationParameter 16 }
    EXPECT_EQ(encode_hex(sp, SCRYPT_PARAMS_it()),
              "3010"
              "04044E61436C"
              "02020400"
              "020108"
              "020110");
    SCRYPT_PARAMS_free(sp);

    PBEPARAM *pbe = PBEPARAM_new();
    ASSERT_NE(pbe, nullptr);
    // Freed before the pointer is cleared, since PBEPARAM_free could no longer reach it
    // afterwards.
    ASN1_INTEGER_free(pbe->iter);
    pbe->iter = nullptr;
    unsigned char *out = nullptr;
    EXPECT_EQ(i2d_PBEPARAM(pbe, &out), -1);
    // A refused encoding must not hand back a buffer, so there is nothing to release here.
    EXPECT_EQ(out, nullptr);
    PBEPARAM_free(pbe);
    ERR_clear_all();
}

}  // namespace
