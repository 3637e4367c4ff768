// IDEA: the decryption schedule (the known answers and the mode routines,
// with the direction carried by the schedule, are rows of
// test/crypto/block64_test.cpp).
#include "internal/idea.h"

#include "test/support/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keys whose subkeys include 0 (standing for 65536) and 1, the two values
// that are their own inverses, still decrypt what they encrypt.
TEST(Idea, DecryptionScheduleInverts) {
    const Bytes keys[] = {Bytes(16, 0x00),
                          Bytes(16, 0xff),
                          {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
                          {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    for (const auto &key : keys) {
        IDEA_KEY ek, dk;
        kvrl_idea_set_encrypt_key(key.data(), &ek);
        kvrl_idea_set_decrypt_key(&ek, &dk);
        for (uint32_t s = 0; s < 40; ++s) {
            uint8_t pt[8], ct[8], back[8];
            for (int i = 0; i < 8; ++i) {
                pt[i] = static_cast<uint8_t>(s * 37 + i * 101);
            }
            kvrl_idea_ecb_encrypt(pt, ct, &ek);
            kvrl_idea_ecb_encrypt(ct, back, &dk);
            EXPECT_EQ(0, std::memcmp(pt, back, 8)) << kvrl_test::to_hex(key) << " " << s;
        }
    }
    EXPECT_STREQ("idea(int)", kvrl_idea_options());
}

}  // namespace
