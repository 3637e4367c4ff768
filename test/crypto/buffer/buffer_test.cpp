// Growable byte buffers.
#include "test/support/opener.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the growable buffer through growing, shrinking and refusal, then checks the separate
// reversing copy. The fixture makes a fresh buffer with the flags given by the parameter and
// releases it afterwards, so the parameterized tests run once on a plain buffer and once on a
// secure one. They write straight into data and length between calls, setting up the stale bytes
// that the next call must keep or clear.
class BufferTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<unsigned long> {
  protected:
    void SetUp() override {
        ERR_clear_all();
        b_ = BUF_MEM_create_flagged(GetParam());
        ASSERT_NE(nullptr, b_);
    }
    void TearDown() override { BUF_MEM_release(b_); }
    bool all_zero(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            if (b_->data[i] != 0) {
                return false;
            }
        }
        return true;
    }
    BUF_MEM *b_ = nullptr;
};

TEST_P(BufferTest, GrowthSizesAndZeroing) {
    EXPECT_EQ(GetParam(), b_->flags);
    EXPECT_EQ(0u, b_->length);
    ASSERT_EQ(10u, BUF_MEM_grow(b_, 10));
    EXPECT_EQ(16u, b_->capacity);
    EXPECT_TRUE(all_zero(0, 10));
    // Dirties the full capacity, not just the 10 bytes in use, so zeros found later at 10 to 15
    // can only come from the next grow.
    std::memset(b_->data, 0x55, 16);
    char *before = b_->data;
    b_->length = 10;
    ASSERT_EQ(16u, BUF_MEM_grow(b_, 16));  // fits: no new block, new bytes zeroed
    EXPECT_EQ(before, b_->data);
    EXPECT_TRUE(all_zero(10, 16));
    EXPECT_EQ(0x55, b_->data[9]);
    ASSERT_EQ(17u, BUF_MEM_grow(b_, 17));
    EXPECT_EQ(24u, b_->capacity);
    EXPECT_EQ(0x55, b_->data[0]);  // contents kept across the new block
    EXPECT_TRUE(all_zero(10, 17));
}

TEST_P(BufferTest, ShrinkingPlainAndClean) {
    ASSERT_EQ(10u, BUF_MEM_grow(b_, 10));
    std::memset(b_->data, 'x', 10);
    EXPECT_EQ(4u, BUF_MEM_grow(b_, 4));
    EXPECT_EQ(4u, b_->length);
    EXPECT_EQ('x', b_->data[9]);  // the plain form leaves the bytes
    // Puts the length back to 10 by hand; left at 4, the next call would not be a shrink and would
    // have no tail to clear.
    b_->length = 10;
    EXPECT_EQ(4u, BUF_MEM_grow_clean(b_, 4));
    EXPECT_TRUE(all_zero(4, 10));
    EXPECT_EQ('x', b_->data[3]);
    ASSERT_EQ(100u, BUF_MEM_grow_clean(b_, 100));
    EXPECT_EQ(std::string(4, 'x'), std::string(b_->data, 4));
    EXPECT_TRUE(all_zero(4, 100));
}

TEST_P(BufferTest, TooLargeIsRefused) {
    for (bool clean : {false, true}) {
        const size_t r = clean ? BUF_MEM_grow_clean(b_, 0x5FFFFFFD) : BUF_MEM_grow(b_, 0x5FFFFFFD);
        EXPECT_EQ(0u, r);
        const char *func = nullptr;
        uint32_t code = ERR_peek_oldest_func(&func);
        EXPECT_EQ(ERR_PACK(ERR_LIB_BUF, ERR_R_PASSED_INVALID_ARGUMENT), code);
        EXPECT_STREQ(clean ? "BUF_MEM_grow_clean" : "BUF_MEM_grow", func);
        // The peek leaves its entry queued, so without this the second pass would read the first
        // pass's error as the oldest.
        ERR_clear_all();
        EXPECT_EQ(0u, b_->length);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, BufferTest, ::testing::Values(0ul, BUF_MEM_FLAG_SECURE));

TEST(BufferCopyReversed, IntoAndInPlace) {
    for (size_t n : {0u, 1u, 2u, 5u, 8u}) {
        std::vector<unsigned char> in(n), out(n, 0xEE), want(n);
        for (size_t i = 0; i < n; ++i) {
            in[i] = static_cast<unsigned char>(i + 1);
            // For n = 5 the input 1 2 3 4 5 gives 5 4 3 2 1.
            want[n - 1 - i] = in[i];
        }
        BUF_copy_reversed(out.data(), in.data(), n);
        EXPECT_EQ(want, out) << n;
        // A null source means the destination is reversed in place.
        BUF_copy_reversed(in.data(), nullptr, n);
        EXPECT_EQ(want, in) << n;
    }
}

}  // namespace
