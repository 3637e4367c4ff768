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

class KdfDecoderNames : public kvrl_test::KdfTest {};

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
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        Kdf kdf(c.kdf);
        ASSERT_NE(kdf.get(), nullptr) << c.kdf;
        if (c.get) {
            char text[32] = {};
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

TEST_F(KdfDecoderNames, ADerivesRefusalNamesTheDerive) {
    const struct {
        const char *kdf;
        void (*fill)(kvrl_test::Params &);
        int reason;
        const char *func;
    } cases[] = {
        {"KBKDF",
         [](kvrl_test::Params &p) {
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
        EXPECT_EQ(c.reason, ERR_CODE_REASON(ERR_peek_newest_func(&func))) << c.kdf;
        EXPECT_STREQ(c.func, func) << c.kdf;
        ERR_clear_all();
    }
}

}  // namespace
