// The default password prompt and EVP_BytesToKey.  The expected keys are
// the chained SHA-256 blocks worked out with coreutils' sha256sum over the
// concatenations the derivation digests (D_i = H^count(D_i-1 | pass | salt)).
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using kvrl_test::from_hex;

using PasswordHelpers = kvrl_test::OpenerTest;

// The steps share the library's stored prompt, so their order matters: it must start out null, and
// the last call puts it back to null.
TEST_F(PasswordHelpers, TheDefaultPromptKeepsItsFirst79Characters) {
    EXPECT_EQ(EVP_get_pw_prompt(), nullptr);
    const std::string long_prompt(100, 'p');
    EVP_set_pw_prompt(long_prompt.c_str());
    // An assertion that ends the test here, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(EVP_get_pw_prompt(), nullptr);
    EXPECT_EQ(std::string(EVP_get_pw_prompt()), long_prompt.substr(0, 79));
    EVP_set_pw_prompt("Enter pass phrase:");
    EXPECT_EQ(std::string(EVP_get_pw_prompt()), "Enter pass phrase:");
    EVP_set_pw_prompt(nullptr);
    EXPECT_EQ(EVP_get_pw_prompt(), nullptr);
}

// A 32-byte key and a 16-byte IV take 48 bytes, but one SHA-256 block gives 32. So D_1 is the
// whole key and the first 16 bytes of D_2 are the IV, which makes the IV check the one that covers
// the chaining.
TEST_F(PasswordHelpers, BytesToKeyChainsDigestBlocks) {
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD *sha = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    ASSERT_NE(aes, nullptr);
    ASSERT_NE(sha, nullptr);
    const Bytes salt = from_hex("0102030405060708");
    const std::string pass = "password";
    const auto *pw = reinterpret_cast<const unsigned char *>(pass.data());
    const struct {
        // False passes a null salt, so D_1 is the plain SHA-256 of "password" and D_2 digests D_1
        // | pass.
        bool salted;
        // With 2, each block is hashed once more: D_1 = H(H(pass | salt)).
        int count;
        const char *key, *iv;
    } cases[] = {
        {false, 1, "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
         "3b02902846ffd32e92ff168b3f5d16b0"},
        {true, 1, "2435177f1410536baad2acc155c0f94783d58384573cb0f72157443606285d3f",
         "f96efc044e0f1613bf324245c95e7411"},
        {true, 2, "ec6c0389c00c123b615172b385c06fade955fc3a7e340907daf3b8ebabf55435",
         "b6df3a36830910931e284dddf5fb419b"},
    };
    for (const auto &c : cases) {
        Bytes key(32), iv(16);
        EXPECT_EQ(EVP_BytesToKey(aes, sha, c.salted ? salt.data() : nullptr, pw, static_cast<int>(pass.size()), c.count,
                                 key.data(), iv.data()),
                  32);
        EXPECT_EQ(key, from_hex(c.key)) << c.count;
        EXPECT_EQ(iv, from_hex(c.iv)) << c.count;
        // Only the IV, or only the key: the same bytes where they go.
        Bytes iv_only(16);
        // With a null key its 32 bytes must still be derived and skipped; otherwise the IV would
        // come out as the key's first 16 bytes.
        EXPECT_EQ(EVP_BytesToKey(aes, sha, c.salted ? salt.data() : nullptr, pw, static_cast<int>(pass.size()), c.count,
                                 nullptr, iv_only.data()),
                  32);
        EXPECT_EQ(iv_only, iv);
    }
    // No password: the key length, and the buffers untouched.
    Bytes key(32, 0xee), iv(16, 0xee);
    EXPECT_EQ(EVP_BytesToKey(aes, sha, nullptr, nullptr, 0, 1, key.data(), iv.data()), 32);
    // The 0xee fill makes even a write of zeros show up.
    EXPECT_EQ(key, Bytes(32, 0xee));
    EXPECT_EQ(iv, Bytes(16, 0xee));
    EVP_MD_free(sha);
    EVP_CIPHER_free(aes);
}

}  // namespace
