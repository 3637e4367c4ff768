// The constant-time vocabulary's results (internal/ct.h); that they are
// free of secret-dependent branches and addresses is the ct check's part
// (test/ct/).
#include "internal/ct.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace {

using kvrl::ct::Mask;

template <class T>
class CtMask : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(CtMask, Widths);

// The predicates at the edges where a mask computed from the top bit goes
// wrong: zero, one, the top bit alone and all ones.
TYPED_TEST(CtMask, PredicatesAtTheEdges) {
    using T = TypeParam;
    constexpr T kTop = static_cast<T>(T{1} << (std::numeric_limits<T>::digits - 1));
    constexpr T kAll = std::numeric_limits<T>::max();
    const T values[] = {0,   1, 2, static_cast<T>(kTop - 1), kTop, static_cast<T>(kTop + 1), static_cast<T>(kAll - 1),
                        kAll};
    for (const T a : values) {
        EXPECT_EQ(Mask<T>::is_zero(a).value(), a == 0 ? kAll : 0) << +a;
        EXPECT_EQ(Mask<T>::from_bit(a).value(), (a & 1) != 0 ? kAll : 0) << +a;
        for (const T b : values) {
            EXPECT_EQ(Mask<T>::equal(a, b).value(), a == b ? kAll : 0) << +a << " " << +b;
            EXPECT_EQ(Mask<T>::less(a, b).value(), a < b ? kAll : 0) << +a << " " << +b;
        }
    }
    EXPECT_EQ(Mask<T>::from_bool(true).select(7, 9), T{7});
    EXPECT_EQ(Mask<T>::from_bool(false).select(7, 9), T{9});
}

// A mask moved between widths keeps its condition, also from a wider one
// whose set bits the narrower cannot hold alone.
TEST(CtMask, FromMaskKeepsTheCondition) {
    EXPECT_EQ(Mask<uint8_t>::from_mask(Mask<uint64_t>::equal(1u << 20, 1u << 20)).value(), 0xff);
    EXPECT_EQ(Mask<uint8_t>::from_mask(Mask<uint64_t>::equal(1u << 20, 0)).value(), 0);
    EXPECT_EQ(Mask<uint64_t>::from_mask(Mask<uint8_t>::from_bool(true)).value(), ~uint64_t{0});
    EXPECT_EQ(Mask<uint64_t>::from_mask(Mask<uint8_t>::from_bool(false)).value(), 0u);
}

TEST(CtCondSwap, SwapsWhereTheMaskIsSetOnly) {
    const std::array<uint32_t, 3> x = {0x01234567, 0x89abcdef, 0}, y = {0xffffffff, 0x89abcdef, 5};
    std::array<uint32_t, 3> a = x, b = y;
    kvrl::ct::cond_swap(Mask<uint32_t>::from_bool(false), a.data(), b.data(), a.size());
    EXPECT_EQ(a, x);
    EXPECT_EQ(b, y);
    kvrl::ct::cond_swap(Mask<uint32_t>::from_bool(true), a.data(), b.data(), a.size());
    EXPECT_EQ(a, y);
    EXPECT_EQ(b, x);
    // n bounds the swap.
    kvrl::ct::cond_swap(Mask<uint32_t>::from_bool(true), a.data(), b.data(), 1);
    EXPECT_EQ(a, (std::array<uint32_t, 3>{x[0], y[1], y[2]}));
    EXPECT_EQ(b, (std::array<uint32_t, 3>{y[0], x[1], x[2]}));
}

// Every row of a table, each row distinct in every element, and indexes
// past the end, which give zeros rather than a neighbour's row.
TEST(CtLookup, GivesTheIndexedRowOrZeros) {
    constexpr size_t kRows = 300, kWidth = 3;  // more rows than a byte counts
    std::array<uint8_t, kRows * kWidth> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (size_t row = 0; row < kRows; ++row) {
        std::array<uint8_t, kWidth> out;
        out.fill(0xee);
        kvrl::ct::lookup(out.data(), table.data(), kRows, kWidth, row);
        for (size_t j = 0; j < kWidth; ++j) {
            ASSERT_EQ(out[j], table[row * kWidth + j]) << row << " " << j;
        }
    }
    for (const size_t past : {kRows, kRows + 256, ~size_t{0}}) {
        std::array<uint8_t, kWidth> out;
        out.fill(0xee);
        kvrl::ct::lookup(out.data(), table.data(), kRows, kWidth, past);
        EXPECT_EQ(out, (std::array<uint8_t, kWidth>{})) << past;
    }
}

}  // namespace
