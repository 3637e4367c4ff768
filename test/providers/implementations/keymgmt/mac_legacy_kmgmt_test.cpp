// MAC and KDF key objects through EVP_PKEY: import, export, comparison and
// generation of HMAC and CMAC keys, and the refusals of those rows.
#include "test/providers/pkey_harness.h"

#include "internal/evp_pkey.h"

#include <string>

namespace {

using namespace kvrl_test::pkey;
using kvrl_test::common;

class MacKeymgmt : public PkeyTest {};

Key import(const char *type, Bytes key, const char *cipher = nullptr) {
    std::string c = cipher != nullptr ? cipher : "";
    unsigned char none = 0;  // an empty key still points somewhere
    KVRL_PARAM params[3] = {
        KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, key.empty() ? &none : key.data(), key.size()),
        KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    if (cipher != nullptr) {
        params[1] = KVRL_PARAM_make_utf8_string("cipher", c.data(), 0);
    }
    return from_params(type, KVRL_KEYMGMT_SELECT_PRIVATE_KEY, params);
}

TEST_F(MacKeymgmt, EveryRowIsReachable) {
    for (const char *n :
         {"HMAC", "SIPHASH", "POLY1305", "CMAC", "TLS1-PRF", "HKDF", "SCRYPT", "id-scrypt", "1.3.6.1.4.1.11591.4.11"}) {
        EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, n, nullptr);
        EXPECT_NE(km, nullptr) << n;
        EVP_KEYMGMT_release(km);
    }
    ERR_clear_all();
}

// Keys travel as "priv" (and a CMAC key's "cipher"); equal bytes match,
// other lengths or an empty key do not (a MAC key has no public part, so
// the comparison of key objects, which public keys decide, says nothing
// here: the private parts are matched).
TEST_F(MacKeymgmt, ImportExportAndMatch) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    Key a = import("HMAC", bytes), b = import("HMAC", bytes);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(raw_bytes(a.get(), true), bytes);
    EXPECT_EQ(evp_keymgmt_util_match(a.get(), b.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY), 1);
    Key shorter = import("HMAC", Bytes(bytes.begin(), bytes.end() - 1));
    EXPECT_EQ(evp_keymgmt_util_match(a.get(), shorter.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY), 0);
    Key empty = import("HMAC", {});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(evp_keymgmt_util_match(a.get(), empty.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY), 0);

    Params out = export_params(a.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY);
    ASSERT_NE(out, nullptr);
    const KVRL_PARAM *priv = KVRL_PARAM_find_const(out.get(), KVRL_PKEY_PARAM_PRIV_KEY);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(
        Bytes(static_cast<const uint8_t *>(priv->data), static_cast<const uint8_t *>(priv->data) + priv->data_size),
        bytes);

    Key cmac = import("CMAC", Bytes(16, 3), "AES-128-CBC");
    ASSERT_NE(cmac, nullptr);
    char name[32] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_text_param(cmac.get(), "cipher", name, sizeof name, &len), 1);
    EXPECT_EQ(std::string(name), "AES-128-CBC");
    Key other_cipher = import("CMAC", Bytes(16, 3), "ARIA-128-CBC");
    EXPECT_EQ(evp_keymgmt_util_match(cmac.get(), other_cipher.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY), 0);
    EXPECT_EQ(import("CMAC", Bytes(16, 3), "NO-SUCH-CIPHER"), nullptr);
    EXPECT_NE(take_reason(), 0);
}

// Generation takes the bytes from "priv"; an empty value makes no key.
TEST_F(MacKeymgmt, Generation) {
    Bytes bytes(24, 0x61);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, bytes.data(), bytes.size()),
                                 KVRL_PARAM_make_end()};
    Key k = generate("HMAC", params);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(raw_bytes(k.get(), true), bytes);
    const KVRL_PARAM empty[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, bytes.data(), 0),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(generate("HMAC", empty), nullptr);
    EXPECT_EQ(generate("SIPHASH"), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_KEY);

    // A generated CMAC key is a CMAC key: it carries its cipher.
    char aes[] = "AES-256-CBC";
    Bytes key32(32, 5);
    const KVRL_PARAM cmac[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, key32.data(), key32.size()),
                               KVRL_PARAM_make_utf8_string("cipher", aes, 0), KVRL_PARAM_make_end()};
    Key c = generate("CMAC", cmac);
    ASSERT_NE(c, nullptr);
    char name[32] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_text_param(c.get(), "cipher", name, sizeof name, &len), 1);
    EXPECT_EQ(std::string(name), "AES-256-CBC");

    // ... but it is made without the CMAC flag: an import into it replaces
    // the bytes and keeps the generated cipher.
    Bytes fresh(16, 9);
    char aes128[] = "AES-128-CBC";
    const KVRL_PARAM again[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, fresh.data(), fresh.size()),
                                KVRL_PARAM_make_utf8_string("cipher", aes128, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(evp_keymgmt_import_keydata(c->keymgmt, c->keydata, KVRL_KEYMGMT_SELECT_PRIVATE_KEY, again), 1);
    EXPECT_EQ(raw_bytes(c.get(), true), fresh);
    Params out = export_params(c.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY);
    ASSERT_NE(out, nullptr);
    const KVRL_PARAM *held = KVRL_PARAM_find_const(out.get(), "cipher");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(held->data)), "AES-256-CBC");
}

// An import into a CMAC key takes the bytes before it fetches the cipher:
// a cipher no provider offers fails the import ("passed invalid argument")
// and leaves the new bytes without a cipher.
TEST_F(MacKeymgmt, FailedCmacImportKeepsTheNewBytesWithoutACipher) {
    Key k = import("CMAC", Bytes(16, 3), "AES-128-CBC");
    ASSERT_NE(k, nullptr);
    Bytes fresh(16, 7);
    char bad[] = "NO-SUCH-CIPHER";
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, fresh.data(), fresh.size()),
                                 KVRL_PARAM_make_utf8_string("cipher", bad, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(evp_keymgmt_import_keydata(k->keymgmt, k->keydata, KVRL_KEYMGMT_SELECT_PRIVATE_KEY, params), 0);
    // The fetch's own failure comes first; the import's reason is the newest.
    const uint32_t last = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(last), ERR_LIB_PROV);
    EXPECT_EQ(common(ERR_CODE_REASON(last)), common(ERR_R_PASSED_INVALID_ARGUMENT));
    ERR_clear_all();
    EXPECT_EQ(raw_bytes(k.get(), true), fresh);
    Params out = export_params(k.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(KVRL_PARAM_find_const(out.get(), "cipher"), nullptr);
}

}  // namespace
