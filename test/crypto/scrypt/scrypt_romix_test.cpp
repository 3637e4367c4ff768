// scrypt's memory-hard core: the Salsa20/8 core against RFC 7914, section 8
// (BlockMix and ROMix are covered by the scrypt answers of RFC 7914,
// section 12, in the provider's tests).
#include "internal/endian.h"
#include "internal/scrypt.h"

#include <gtest/gtest.h>

#include "test/support/json.h"

#include <cstdint>
#include <vector>

namespace {

TEST(Scrypt, Salsa20Core) {
    const std::vector<uint8_t> in = kvrl_test::from_hex(
        "7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
        "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
    const std::vector<uint8_t> want = kvrl_test::from_hex(
        "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
        "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81");
    uint32_t b[16];
    for (size_t i = 0; i < 16; ++i) {
        b[i] = kvrl::load_le32(in.data() + 4 * i);
    }
    kvrl::scrypt::salsa20_8(b);
    std::vector<uint8_t> out(64);
    for (size_t i = 0; i < 16; ++i) {
        kvrl::store_le32(out.data() + 4 * i, b[i]);
    }
    EXPECT_EQ(out, want);
}

}  // namespace
