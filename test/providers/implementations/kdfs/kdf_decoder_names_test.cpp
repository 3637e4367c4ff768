// A KDF parameter given twice is refused by the KDF's named decoder, and
// the error carries that decoder as its function; a derive's own refusals
// carry the derive's name.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

#include <string>

#include "test/support/raised.h"

namespace {

using kvrl_test::repeat_refused_by;

using kvrl_test::Kdf;

// KdfTest empties the error queue before each test, and the loops empty it again each round, so
// that an error left by one case is not read as the refusal of the next.
class KdfDecoderNames : public kvrl_test::KdfTest {};

// The set side has a decoder each for HKDF, the fixed-digest HKDF-SHA256 and TLS13-KDF, but their
// get side is shared: a repeated "digest" on TLS13-KDF is refused under the same name as a
// repeated "size" on HKDF.
TEST_F(KdfDecoderNames, ARepeatNamesTheKdfsDecoder) {
    unsigned char bytes[8] = {};
    size_t size = 0;
    const struct {
        const char *kdf;
        const char *key;
        bool get;  // a get-parameters call (else set)
        const char *decoder;
    } cases[] = {
        {"KBKDF", "key", false, "kbkdf_set_ctx_params_decoder"},
        {"ARGON2ID", "salt", false, "argon2_set_ctx_params_decoder"},
        {"HMAC-DRBG-KDF", "nonce", false, "hmac_drbg_kdf_set_ctx_params_decoder"},
        {"HMAC-DRBG-KDF", "digest", true, "hmac_drbg_kdf_get_ctx_params_decoder"},
        {"IKEV2KDF", "ni", false, "ikev2_set_ctx_params_decoder"},
        {"KRB5KDF", "key", false, "krb5kdf_set_ctx_params_decoder"},
        {"KRB5KDF", "size", true, "krb5kdf_get_ctx_params_decoder"},
        {"HKDF", "salt", false, "hkdf_set_ctx_params_decoder"},
        {"HKDF-SHA256", "key", false, "hkdf_fixed_digest_set_ctx_params_decoder"},
        {"TLS13-KDF", "prefix", false, "kdf_tls1_3_set_ctx_params_decoder"},
        {"HKDF", "size", true, "hkdf_get_ctx_params_decoder"},
        {"TLS13-KDF", "digest", true, "hkdf_get_ctx_params_decoder"},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        Kdf kdf(c.kdf);
        // Kdf's constructor records a failed fetch without ending the test and leaves its context
        // null, so the test stops here before that null reaches a get or set call.
        ASSERT_NE(kdf.get(), nullptr) << c.kdf;
        if (c.get) {
            char text[32] = {};
            // The type follows the key: "size" is asked for as a size_t and "digest" as text. Both
            // entries point at the same storage, and the test reads neither value back.
            KVRL_PARAM twice[3] = {std::string(c.key) == "size" ? KVRL_PARAM_make_size_t(c.key, &size)
                                                                : KVRL_PARAM_make_utf8_string(c.key, text, sizeof text),
                                   std::string(c.key) == "size" ? KVRL_PARAM_make_size_t(c.key, &size)
                                                                : KVRL_PARAM_make_utf8_string(c.key, text, sizeof text),
                                   KVRL_PARAM_make_end()};
            EXPECT_EQ(0, EVP_KDF_CTX_get_params(kdf.get(), twice)) << c.kdf;
        } else {
            KVRL_PARAM twice[3] = {KVRL_PARAM_make_octet_string(c.key, bytes, sizeof bytes),
                                   KVRL_PARAM_make_octet_string(c.key, bytes, sizeof bytes), KVRL_PARAM_make_end()};
            EXPECT_EQ(0, EVP_KDF_CTX_set_params(kdf.get(), twice)) << c.kdf;
        }
        EXPECT_EQ(c.decoder, repeat_refused_by()) << c.kdf << " " << c.key;
    }
}

// The inputs go in with the derive call, so they must be accepted as parameters before the
// derive's own checks can fail. The two IKEV2KDF cases differ in the secret alone: when absent it
// is refused by the derive itself, when one byte long by a helper, whose name the error then
// carries.
TEST_F(KdfDecoderNames, ADerivesRefusalNamesTheDerive) {
    const struct {
        const char *kdf;
        void (*fill)(kvrl_test::Params &);
        int reason;
        const char *func;
    } cases[] = {
        {"KBKDF",
         [](kvrl_test::Params &p) {
             // A feedback seed stands in for a previous MAC output, which is 32 bytes for
             // HMAC-SHA256, so this one-byte seed has the wrong length.
             p.str("mac", "HMAC").str("digest", "SHA256").hex("key", "01").str("mode", "feedback").hex("seed", "02");
         },
         PROV_R_INVALID_SEED_LENGTH, "kbkdf_derive"},
        {"IKEV2KDF",
         [](kvrl_test::Params &p) {
             p.str("digest", "SHA256").hex("ni", "0102030405060708").hex("nr", "0102030405060708");
         },
         PROV_R_MISSING_SECRET, "kdf_ikev2kdf_derive"},
        {"IKEV2KDF",
         [](kvrl_test::Params &p) {
             p.str("digest", "SHA256").hex("ni", "0102030405060708").hex("nr", "0102030405060708").hex("secret", "01");
         },
         PROV_R_INVALID_SECRET_LENGTH, "ikev2_check_secret_and_pad"},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        Kdf kdf(c.kdf);
        kvrl_test::Params p;
        c.fill(p);
        unsigned char out[32];
        EXPECT_EQ(0, EVP_KDF_derive(kdf.get(), out, sizeof out, p.get())) << c.kdf;
        const char *func = nullptr;
        // This call fills func, so it must come before the name is compared. It leaves the error
        // queued, hence the clear that ends the round.
        EXPECT_EQ(c.reason, ERR_CODE_REASON(ERR_peek_newest_func(&func))) << c.kdf;
        EXPECT_STREQ(c.func, func) << c.kdf;
        ERR_clear_all();
    }
}

// HKDF's refusals of a set call, a size or an extraction carry the names
// of the steps that make them.
TEST_F(KdfDecoderNames, HkdfRefusalsNameTheirStep) {
    // kSet expects the set call to fail; kSize expects it to succeed and the size query after it
    // to fail; kDerive passes the parameters with the derive on a new context.
    enum Call { kSet, kSize, kDerive };
    // A mode can be refused at two levels. An unknown name or number stops in the setter common to
    // HKDF and TLS13-KDF; TLS13-KDF given a digest but no mode gets past that one and is refused
    // by its own setter.
    const struct {
        const char *kdf;
        Call call;
        void (*fill)(kvrl_test::Params &);
        int reason;
        const char *func;
    } cases[] = {
        {"HKDF", kSet, [](kvrl_test::Params &p) { p.str("mode", "EXPAND"); }, PROV_R_INVALID_MODE,
         "hkdf_common_set_ctx_params"},
        {"TLS13-KDF", kSet, [](kvrl_test::Params &p) { p.num("mode", 3); }, PROV_R_INVALID_MODE,
         "hkdf_common_set_ctx_params"},
        {"HKDF", kSet, [](kvrl_test::Params &p) { p.str("digest", "SHAKE256"); }, PROV_R_XOF_DIGESTS_NOT_ALLOWED,
         "hkdf_common_set_ctx_params"},
        {"HKDF-SHA384", kSet, [](kvrl_test::Params &p) { p.str("digest", "SHA256"); }, ERR_R_UNSUPPORTED & 0xFFF,
         "hkdf_fixed_digest_set_ctx_params_decoder"},
        {"TLS13-KDF", kSet, [](kvrl_test::Params &p) { p.str("digest", "SHA256"); }, PROV_R_INVALID_MODE,
         "kdf_tls1_3_set_ctx_params"},
        {"HKDF", kSize, [](kvrl_test::Params &p) { p.num("mode", 1); }, PROV_R_MISSING_MESSAGE_DIGEST, "kdf_hkdf_size"},
        {"HKDF", kDerive, [](kvrl_test::Params &p) { p.str("digest", "SHA256").num("mode", 1).hex("key", "01"); },
         PROV_R_WRONG_OUTPUT_BUFFER_SIZE, "HKDF_Extract"},
        {"HKDF", kDerive, [](kvrl_test::Params &p) { p.hex("key", "01"); }, PROV_R_MISSING_MESSAGE_DIGEST,
         "kdf_hkdf_derive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kdf) + " " + c.func);
        ERR_clear_all();
        Kdf kdf(c.kdf);
        kvrl_test::Params p;
        c.fill(p);
        switch (c.call) {
        case kSet:
            EXPECT_EQ(0, EVP_KDF_CTX_set_params(kdf.get(), p.get()));
            break;
        case kSize:
            // Mode 1 is extract-only, whose output is as long as the digest's. Setting it without
            // a digest is accepted, so the gap shows up when the size is asked for, and the answer
            // is 0.
            ASSERT_EQ(1, EVP_KDF_CTX_set_params(kdf.get(), p.get()));
            EXPECT_EQ(0u, EVP_KDF_CTX_get_kdf_size(kdf.get()));
            break;
        case kDerive: {
            // Half of SHA-256's 32 bytes, which is what makes the extract-only case fail on its
            // output size.
            unsigned char out[16];
            EXPECT_EQ(0, EVP_KDF_derive(kdf.get(), out, sizeof out, p.get()));
            break;
        }
        }
        const char *func = nullptr;
        // The table masks ERR_R_UNSUPPORTED the same way, so both sides compare on their low 12
        // bits.
        EXPECT_EQ(c.reason, ERR_CODE_REASON(ERR_peek_newest_func(&func)) & 0xFFF);
        EXPECT_STREQ(c.func, func);
        ERR_clear_all();
    }
}

// An extendable-output digest is refused by the set call that takes the
// digest, and the error carries that call's name.
TEST_F(KdfDecoderNames, XofDigestRefusalNamesTheSetter) {
    // SSKDF and X963KDF report the same function because they share one setter; SSHKDF has its
    // own.
    const struct {
        const char *kdf;
        const char *func;
    } cases[] = {
        {"SSKDF", "sskdf_common_set_ctx_params"},
        {"X963KDF", "sskdf_common_set_ctx_params"},
        {"SSHKDF", "kdf_sshkdf_set_ctx_params"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kdf);
        ERR_clear_all();
        Kdf kdf(c.kdf);
        ASSERT_NE(kdf.get(), nullptr);
        kvrl_test::Params p;
        p.str("digest", "SHAKE256");
        EXPECT_EQ(0, EVP_KDF_CTX_set_params(kdf.get(), p.get()));
        const char *func = nullptr;
        EXPECT_EQ(PROV_R_XOF_DIGESTS_NOT_ALLOWED, ERR_CODE_REASON(ERR_peek_newest_func(&func)));
        EXPECT_STREQ(c.func, func);
        ERR_clear_all();
    }
}

}  // namespace
