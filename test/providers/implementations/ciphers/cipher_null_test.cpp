// The NULL cipher through its dispatch table: the copy, the TLS MAC split
// when decrypting, and that the direction and a duplicate follow the
// context.
#include "test/providers/implementations/ciphers/cipher_support.h"

#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::to_hex;

class NullCipher : public kvrl_test::OpenerTest {};

Bytes tls_mac(CipherCtx &c) {
    void *m = nullptr;
    KVRL_PARAM p[] = {KVRL_PARAM_make_octet_ptr("tls-mac", &m, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(c.get(p), 1);
    if (m == nullptr) {
        return {};
    }
    return Bytes(static_cast<unsigned char *>(m), static_cast<unsigned char *>(m) + p[0].return_size);
}

TEST_F(NullCipher, MacSplitFollowsTheDirection) {
    Bytes rec(30);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i);
    CipherCtx c(kvrl_null_functions);
    ASSERT_EQ(c.set_size("tls-mac-size", 20), 1);
    ASSERT_EQ(c.init(false, nullptr, nullptr), 1);
    Bytes out(30);
    size_t outl = 0;
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), rec.data(), 15), 0) << "shorter than the MAC";
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 10u);
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 10)), to_hex(Bytes(rec.begin(), rec.begin() + 10)));
    EXPECT_EQ(to_hex(tls_mac(c)), to_hex(Bytes(rec.begin() + 10, rec.end())));
    // After an encryption, a decrypt initialisation decrypts again.
    ASSERT_EQ(c.init(true, nullptr, nullptr), 1);
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 30u) << "encrypting copies the whole record";
    ASSERT_EQ(c.init(false, nullptr, nullptr), 1);
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 10u) << "decrypting splits the MAC again";
    // A duplicate keeps the direction and the MAC size.
    CipherCtx d = c.dup();
    ASSERT_NE(d.get(), nullptr);
    ASSERT_EQ(d.update(out.data(), &outl, out.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 10u);
    // In place nothing moves; without an output only the length is told.
    ASSERT_EQ(d.update(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1);
    ASSERT_EQ(d.update(nullptr, &outl, rec.size(), rec.data(), rec.size()), 1);
    EXPECT_EQ(outl, 10u);
    EXPECT_EQ(d.update(out.data(), &outl, 9, rec.data(), rec.size()), 0) << "capacity";
    size_t keylen = 9, ivlen = 9, blocksize = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("keylen", &keylen), KVRL_PARAM_make_size_t("ivlen", &ivlen),
                      KVRL_PARAM_make_size_t("blocksize", &blocksize), KVRL_PARAM_make_end()};
    ASSERT_EQ(kvrl_test::dispatch_fn<kvrl_test::GetParams>(kvrl_null_functions, KVRL_FUNC_CIPHER_GET_PARAMS)(p), 1);
    EXPECT_EQ(keylen, 0u);
    EXPECT_EQ(ivlen, 0u);
    EXPECT_EQ(blocksize, 1u);
}

// A key given twice is refused under the decoder of the entry.
TEST_F(NullCipher, RepeatsNameTheDecoder) {
    CipherCtx c(kvrl_null_functions);
    size_t n = 0;
    KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("tls-mac-size", &n), KVRL_PARAM_make_size_t("tls-mac-size", &n),
                        KVRL_PARAM_make_end()};
    EXPECT_EQ(c.set(set), 0);
    kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, "null_set_ctx_params_decoder", "set");
    KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("ivlen", &n), KVRL_PARAM_make_size_t("ivlen", &n),
                        KVRL_PARAM_make_end()};
    EXPECT_EQ(c.get(get), 0);
    kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, "null_get_ctx_params_decoder", "get");
}

}  // namespace
