// scrypt without a library context, called directly and through its
// exported argument-block form: the RFC 7914 answer and the limit on r.
#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/interface.h>

#include "test/platform/main_jump_table.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/m68k.h"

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

// The call with a library context keeps the password length among its
// arguments and takes the salt length, key, key length, context and query
// in a block of its maker's, natively and from 68k code (password in A0,
// its length in A3, salt in A1, the four 64-bit values in D0-D7, the
// block in A2).
TEST_F(PbeScrypt, ExArgumentBlockCarriesSaltLengthKeyAndContext) {
    KovrelIFace *it = opener_.iface();
    const char pass[] = "password";
    const unsigned char salt[] = {'N', 'a', 'C', 'l'};
    Bytes direct(32), native(32), m68k(32), shorter(32);
    ASSERT_EQ(EVP_PBE_scrypt_ex(pass, 8, salt, 4, 16, 1, 1, 0, direct.data(), direct.size(), nullptr, nullptr), 1);
    ASSERT_EQ(EVP_PBE_scrypt_ex(pass, 7, salt, 4, 16, 1, 1, 0, shorter.data(), shorter.size(), nullptr, nullptr), 1);
    ASSERT_NE(direct, shorter);

    kvrl_block_word *block = it->EVP_PBE_scrypt_ex_args(it, 4, native.data(), native.size(), nullptr, nullptr);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(it->EVP_PBE_scrypt_ex(it, pass, 8, salt, 16, 1, 1, 0, block), 1);
    EXPECT_EQ(native, direct);

    const auto reg = [](const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); };
    kvrl_m68k_reg m[16] = {};
    m[kvrl::m68k::kA6] = reg(opener_.base());
    m[0] = 4;                               // salt length: D0
    m[kvrl::m68k::kA0] = reg(m68k.data());  // key: A0
    m[1] = 32;                              // key length: D1
    const kvrl_m68k_reg made = kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(EVP_PBE_scrypt_ex_args))->entry(m);
    ASSERT_NE(made, 0u);
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = reg(opener_.base());
    r[kvrl::m68k::kA0] = reg(pass);
    r[kvrl::m68k::kA0 + 3] = 8;  // password length: A3
    r[kvrl::m68k::kA0 + 1] = reg(salt);
    r[1] = 16;  // N: D0:D1, r: D2:D3, p: D4:D5, maxmem D6:D7
    r[3] = 1;
    r[5] = 1;
    r[kvrl::m68k::kA0 + 2] = made;  // the block: A2
    EXPECT_EQ(kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(EVP_PBE_scrypt_ex))->entry(r), 1u);
    EXPECT_EQ(m68k, direct);
    EXPECT_EQ(it->EVP_PBE_scrypt_ex(it, pass, 8, salt, 16, 1, 1, 0, nullptr), 0);
}

}  // namespace
