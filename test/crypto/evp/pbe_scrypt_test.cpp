// scrypt without a library context, called directly and through its
// exported argument-block form: the RFC 7914 answer and the limit on r.
#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/interface.h>

#include "test/support/json.h"
#include "test/support/opener.h"

#include <vector>

namespace {

using kvrl_test::from_hex;
using Bytes = std::vector<uint8_t>;

class PbeScrypt : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

// RFC 7914, section 12, the first example: the empty password and salt.
const char kRfc7914Empty[] =
    "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
    "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906";

TEST_F(PbeScrypt, DerivesWithoutContext) {
    Bytes out(64);
    ASSERT_EQ(EVP_PBE_scrypt(nullptr, 0, nullptr, 0, 16, 1, 1, 0, out.data(), out.size()), 1);
    EXPECT_EQ(out, from_hex(kRfc7914Empty));
    // r is a 32-bit count.
    EXPECT_EQ(EVP_PBE_scrypt("pw", 2, nullptr, 0, 16, uint64_t{1} << 32, 1, 0, out.data(), 16), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), EVP_R_PARAMETER_TOO_LARGE);
}

// The exported call takes the salt length, key and key length in a block of
// its maker's, frees it, and does nothing without one.
TEST_F(PbeScrypt, ArgumentBlockCarriesSaltLengthAndKey) {
    KovrelIFace *it = opener_.iface();
    Bytes out(64);
    const unsigned char salt[1] = {0};
    kvrl_block_word *block = it->EVP_PBE_scrypt_args(it, 0, out.data(), out.size());
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(it->EVP_PBE_scrypt(it, "", 0, salt, 16, 1, 1, 0, block), 1);
    EXPECT_EQ(out, from_hex(kRfc7914Empty));
    EXPECT_EQ(it->EVP_PBE_scrypt(it, "", 0, salt, 16, 1, 1, 0, nullptr), 0);
    block = it->EVP_PBE_scrypt_args(it, 0, out.data(), 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(it->EVP_PBE_scrypt(it, "pw", 2, salt, 16, uint64_t{1} << 32, 1, 0, block), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), EVP_R_PARAMETER_TOO_LARGE);
}

}  // namespace
