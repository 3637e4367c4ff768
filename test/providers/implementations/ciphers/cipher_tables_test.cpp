// The default provider's cipher table: the stitched AES-CBC-HMAC ciphers
// stand in it, in their place, with empty dispatch tables, and are never
// offered, so fetching one finds nothing.
#include "internal/providers.h"

#include <kovrel/evp.h>

#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CipherTables : public kvrl_test::OpenerTest {};

// The order counts: entry i is compared with table row 54 + i, and each string must equal the
// row's whole name field, so an alias added there fails the test too.
constexpr const char *kCbcHmac[] = {
    "AES-128-CBC-HMAC-SHA1",       "AES-256-CBC-HMAC-SHA1",       "AES-128-CBC-HMAC-SHA256",
    "AES-256-CBC-HMAC-SHA256",     "AES-128-CBC-HMAC-SHA1-ETM",   "AES-192-CBC-HMAC-SHA1-ETM",
    "AES-256-CBC-HMAC-SHA1-ETM",   "AES-128-CBC-HMAC-SHA256-ETM", "AES-192-CBC-HMAC-SHA256-ETM",
    "AES-256-CBC-HMAC-SHA256-ETM", "AES-128-CBC-HMAC-SHA512-ETM", "AES-192-CBC-HMAC-SHA512-ETM",
    "AES-256-CBC-HMAC-SHA512-ETM",
};

TEST_F(CipherTables, TheCbcHmacRowsStandInTheTableButAreNotOffered) {
    std::span<const KVRL_ALGORITHM> rows;
    for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
        if (std::string(t.what) == "default ciphers") {
            rows = t.rows;
        }
    }
    // Fatal, because the fixed indexes below would run past the end of a shorter span; if no table
    // matched, rows is still empty and the test stops here.
    ASSERT_EQ(rows.size(), 139u);
    EXPECT_STREQ(rows[53].algorithm_names, "AES-128-WRAP-PAD-INV:AES128-WRAP-PAD-INV");
    for (size_t i = 0; i < std::size(kCbcHmac); ++i) {
        const KVRL_ALGORITHM &row = rows[54 + i];
        EXPECT_STREQ(row.algorithm_names, kCbcHmac[i]) << "row " << 54 + i;
        EXPECT_STREQ(row.property_definition, "provider=default") << kCbcHmac[i];
        ASSERT_NE(row.implementation, nullptr) << kCbcHmac[i];
        // An identifier of 0 in the first entry ends the table before any function.
        EXPECT_EQ(row.implementation[0].function_id, 0) << kCbcHmac[i] << ": its dispatch table is empty";
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, kCbcHmac[i], nullptr);
        EXPECT_EQ(c, nullptr) << kCbcHmac[i];
        // Matters when the expectation above fails: the test goes on, and a cipher that was
        // fetched is still released.
        EVP_CIPHER_free(c);
    }
    // The 13 names fill rows 54 to 66, so this row must follow directly.
    EXPECT_STREQ(rows[67].algorithm_names, "ARIA-256-GCM:1.2.410.200046.1.1.36");
    // The control: an ordinary cipher is fetched, so the nulls above don't come from fetching
    // failing altogether.
    EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EXPECT_NE(cbc, nullptr);
    EVP_CIPHER_free(cbc);
}

}  // namespace
