// The number record, the scratch pool, the linear operations and the text
// and byte conversions: edge cases and failure reasons.
#include "test/crypto/bn/bn_helpers.h"
#include "test/support/bio_sink.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace bn_test {
namespace {

using Bytes = std::vector<uint8_t>;

class BnLib : public BnTest {};

// Each row picks one of four readers by byte order and signedness and lets it allocate the result.
// Signed input is two's complement over the given length: FF 7F big-endian is 65407 - 65536 =
// -129, printed as -81, while the leading zero byte in 00 80 keeps that value positive.
TEST_F(BnLib, ByteReadersInBothOrdersAndSignedness) {
    struct Row {
        Bytes in;
        bool little, twos;
        const char *want;
    } rows[] = {
        {{}, false, false, "0"},
        {{0, 0, 0}, false, false, "0"},
        {{0x12, 0x34}, false, false, "1234"},
        {{0x12, 0x34}, true, false, "3412"},
        {{0xFF, 0xFF}, false, true, "-1"},
        {{0xFF, 0x7F}, false, true, "-81"},
        {{0x00, 0x80}, false, true, "80"},
        {{0x80}, false, true, "-80"},
        {{0x7F, 0xFF}, true, true, "-81"},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, false, false, "100000000"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, false, true, "-2"},
        {{0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true, true, "-100"},
    };
    for (const Row &row : rows) {
        auto f =
            row.twos ? (row.little ? BN_signed_lebin2bn : BN_signed_bin2bn) : (row.little ? BN_lebin2bn : BN_bin2bn);
        Bn b(f(row.in.data(), static_cast<int>(row.in.size()), nullptr));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(hex_of(b.get()), row.want) << (row.little ? "le " : "be ") << (row.twos ? "signed" : "unsigned");
    }
    // Native order is the build's own byte order.
    const Bytes v = {0x01, 0x02, 0x03};
    Bn native(BN_native2bn(v.data(), 3, nullptr));
    // The same three bytes are 010203 read big-endian and 030201 read little-endian, so a reader
    // using the wrong order cannot match.
    Bn expect(std::endian::native == std::endian::big ? BN_bin2bn(v.data(), 3, nullptr)
                                                      : BN_lebin2bn(v.data(), 3, nullptr));
    EXPECT_EQ(BN_cmp(native.get(), expect.get()), 0);
    // A negative length is refused with null; it must not be converted to a huge unsigned size.
    EXPECT_EQ(BN_bin2bn(v.data(), -1, nullptr), nullptr);
}

TEST_F(BnLib, ReadingNothingWipesTheReusedNumber) {
    Bn b = hex("123456789ABCDEF0123");
    // The array pointer is taken before the read so that the old words can be inspected
    // afterwards. This relies on the read reusing the storage, as an empty input needs no growth.
    BN_ULONG *words = b->d;
    int dmax = b->dmax;
    ASSERT_EQ(BN_bin2bn(nullptr, 0, b.get()), b.get());
    EXPECT_TRUE(BN_is_zero(b.get()));
    // Goes up to dmax, not top. The number is zero by now, so old digits left above top would not
    // show through the ordinary functions.
    for (int i = 0; i < dmax; ++i) {
        EXPECT_EQ(words[i], 0u);
    }
}

// The writers return the length they were given, or -1 when the value does not fit. The signed
// forms need room for a sign bit: -80 fits in the single byte 80, but positive 80 needs 00 80
// because 80 alone would read back as -128.
TEST_F(BnLib, ByteWriters) {
    struct Row {
        const char *num;
        int len;
        int kind;  // 0 be, 1 le, 2 signed be, 3 signed le
        int ret;
        Bytes want;
    } rows[] = {
        {"1234", 4, 0, 4, {0, 0, 0x12, 0x34}},
        {"1234", 1, 0, -1, {}},
        {"1234", 4, 1, 4, {0x34, 0x12, 0, 0}},
        {"0", 2, 0, 2, {0, 0}},
        {"-80", 1, 2, 1, {0x80}},
        {"-81", 2, 2, 2, {0xFF, 0x7F}},
        {"-81", 1, 2, -1, {}},
        {"80", 2, 2, 2, {0x00, 0x80}},
        {"80", 1, 2, -1, {}},
        {"-1", 4, 2, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"-1", 4, 3, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"-100", 3, 3, 3, {0x00, 0xFF, 0xFF}},
        {"-80000000", 4, 2, 4, {0x80, 0, 0, 0}},
        {"1234", -1, 0, -1, {}},
    };
    for (const Row &row : rows) {
        Bn b = hex(row.num);
        // At least one byte is allocated, which also keeps the row with length -1 from turning
        // into an enormous size. The 0xAA fill shows up any padding byte that the writer leaves
        // unwritten.
        Bytes out(row.len > 0 ? static_cast<size_t>(row.len) : 1, 0xAA);
        auto f = row.kind == 0   ? BN_bn2binpad
                 : row.kind == 1 ? BN_bn2lebinpad
                 : row.kind == 2 ? BN_signed_bn2bin
                                 : BN_signed_bn2lebin;
        int ret = f(b.get(), out.data(), row.len);
        EXPECT_EQ(ret, row.ret) << row.num << " into " << row.len;
        // Refused rows compare only the return value; nothing is required of the buffer after a
        // failure.
        if (ret > 0) {
            EXPECT_EQ(out, row.want) << row.num;
        }
    }
    // Zero is written in no bytes: a caller may pass no buffer for it.
    Bn zero = new_bn();
    EXPECT_EQ(BN_bn2bin(zero.get(), nullptr), 0);
    EXPECT_EQ(BN_bn2binpad(zero.get(), nullptr, 0), 0);
    EXPECT_EQ(BN_signed_bn2lebin(zero.get(), nullptr, 0), 0);
    Bytes out(8);
    Bn b = hex("ABCDEF");
    EXPECT_EQ(BN_bn2bin(b.get(), out.data()), 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xAB, 0xCD, 0xEF}));
    // A fixed-top number (leading zero words) still fits its true length.
    Bn f = hex("12");
    ASSERT_TRUE(bn_set_top_fixed(f.get(), 3));
    EXPECT_EQ(BN_bn2binpad(f.get(), out.data(), 1), 1);
    EXPECT_EQ(out[0], 0x12);
    // Writers read constant-time numbers over the whole allocation.
    Bn c = hex("10203");
    BN_set_flags(c.get(), BN_FLG_CONSTTIME);
    EXPECT_EQ(BN_bn2binpad(c.get(), out.data(), 5), 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 0, 1, 2, 3}));
}

// Every byte string of a fixed length is exactly one two's complement value, so reading it and
// writing it back at the same length must return identical bytes, redundant sign bytes included.
TEST_F(BnLib, SignedRoundTripOverEveryLengthAndSign) {
    Bytes buf(40), back(40);
    for (int len = 1; len <= 40; len += 3) {
        for (int trial = 0; trial < 8; ++trial) {
            for (int i = 0; i < len; ++i) {
                // Odd trials add 0x80, which changes the top bit of the first byte and so the
                // sign. Trial 1 starts with 37 + 128 = A5, a negative number.
                buf[static_cast<size_t>(i)] = static_cast<uint8_t>(trial * 37 + i * 11 + (trial & 1 ? 0x80 : 0));
            }
            if (trial == 7) {
                // All FF bytes mean -1 at every length, so a magnitude of one word has to be
                // sign-extended over as many as 40 bytes.
                std::fill(buf.begin(), buf.begin() + len, 0xFF);
            }
            Bn b(BN_signed_bin2bn(buf.data(), len, nullptr));
            ASSERT_EQ(BN_signed_bn2bin(b.get(), back.data(), len), len);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, back.begin())) << len << "/" << trial;
        }
    }
}

// The writers take a magnitude a word at a time: every length, with and
// without padding, in both byte orders, also for constant-time numbers.
TEST_F(BnLib, UnsignedRoundTripOverEveryLengthAndPadding) {
    // Lengths 1 to 40 cover each possible number of bytes in the top 32-bit word, from one word up
    // to ten.
    for (int len = 1; len <= 40; ++len) {
        Bytes buf(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) {
            buf[static_cast<size_t>(i)] = static_cast<uint8_t>(0x80 + i * 29);  // a nonzero first byte
        }
        for (const bool consttime : {false, true}) {
            // No padding, one byte, and five bytes, the last being more than a whole word.
            for (const int pad : {0, 1, 5}) {
                const size_t total = static_cast<size_t>(len + pad);
                Bn be(BN_bin2bn(buf.data(), len, nullptr));
                Bn le(BN_lebin2bn(buf.data(), len, nullptr));
                ASSERT_NE(be, nullptr);
                ASSERT_NE(le, nullptr);
                if (consttime) {
                    BN_set_flags(be.get(), BN_FLG_CONSTTIME);
                    BN_set_flags(le.get(), BN_FLG_CONSTTIME);
                }
                Bytes out(total, 0xAA), want(total, 0);
                ASSERT_EQ(BN_bn2binpad(be.get(), out.data(), static_cast<int>(total)), static_cast<int>(total));
                // Big-endian padding goes in front of the magnitude; the little-endian check below
                // expects it behind.
                std::copy(buf.begin(), buf.end(), want.begin() + pad);
                EXPECT_EQ(out, want) << len << "+" << pad;
                Bytes lout(total, 0xAA), lwant(total, 0);
                ASSERT_EQ(BN_bn2lebinpad(le.get(), lout.data(), static_cast<int>(total)), static_cast<int>(total));
                std::copy(buf.begin(), buf.end(), lwant.begin());
                EXPECT_EQ(lout, lwant) << len << "+" << pad;
                // One byte less than the magnitude needs. The nonzero first byte set above is what
                // makes this length too short; with a leading zero the value would still fit.
                EXPECT_EQ(BN_bn2binpad(be.get(), out.data(), len - 1), -1);
            }
        }
    }
}

TEST_F(BnLib, SmallValuesAndPredicates) {
    Bn z = new_bn(), one = word(1), m = hex("-1"), big = hex("100000000");
    EXPECT_TRUE(BN_is_zero(z.get()));
    EXPECT_FALSE(BN_is_negative(z.get()));
    EXPECT_TRUE(BN_is_one(one.get()));
    EXPECT_FALSE(BN_is_one(m.get()));
    // The abs form ignores the sign, so -1 matches 1 here, while the plain form on the next line
    // rejects it.
    EXPECT_TRUE(BN_abs_is_word(m.get(), 1));
    EXPECT_FALSE(BN_is_word(m.get(), 1));
    EXPECT_TRUE(BN_is_word(z.get(), 0));
    EXPECT_TRUE(BN_abs_is_word(z.get(), 0));
    // 100000000 needs two words, so the result saturates to BN_MASK2. A caller cannot tell this
    // from a number whose single word is FFFFFFFF.
    EXPECT_EQ(BN_get_word(big.get()), BN_MASK2);
    // The sign is dropped: -1 gives 1.
    EXPECT_EQ(BN_get_word(m.get()), 1u);
    EXPECT_EQ(BN_get_word(z.get()), 0u);
    BN_set_negative(z.get(), 1);
    EXPECT_FALSE(BN_is_negative(z.get()));  // no negative zero
    EXPECT_TRUE(BN_is_odd(one.get()));
    EXPECT_FALSE(BN_is_odd(z.get()));
    const BIGNUM *c1 = BN_value_one();
    EXPECT_TRUE(BN_is_one(c1));
    EXPECT_NE(BN_get_flags(c1, BN_FLG_STATIC_DATA), 0);
    // The fixed-top word test looks at every word.
    Bn f = hex("5");
    ASSERT_TRUE(bn_set_top_fixed(f.get(), 4));
    EXPECT_EQ(kvrl_bn_is_word_fixed_top(f.get(), 5), 1);
    // Sets a bit in the fourth word only. The low word is still 5, so a test that stopped after
    // the first word would wrongly go on answering yes.
    f->d[3] = 1;
    EXPECT_EQ(kvrl_bn_is_word_fixed_top(f.get(), 5), 0);
}

// Bit positions count from zero, so setting bit 64 gives a length of 65. The test then repeats the
// length in constant-time mode and moves on to clearing and masking.
TEST_F(BnLib, BitsOfWordsAndNumbers) {
    const struct {
        BN_ULONG w;
        int bits;
    } rows[] = {{0, 0},       {1, 1},        {2, 2},           {3, 2},          {0x80, 8},
                {0xFFFF, 16}, {0x10000, 17}, {0x7FFFFFFF, 31}, {0x80000000, 32}};
    for (auto row : rows) {
        EXPECT_EQ(BN_num_bits_word(row.w), row.bits) << std::hex << row.w;
    }
    Bn a = new_bn();
    ASSERT_TRUE(BN_set_bit(a.get(), 64));
    // Bit 64 lies in word 64 / 32 = 2, so the number grows from no words to three, and the two
    // words skipped over must be zeroed.
    EXPECT_EQ(a->top, 3);
    EXPECT_EQ(a->d[0] | a->d[1], 0u);
    EXPECT_EQ(BN_num_bits(a.get()), 65);
    EXPECT_EQ(BN_is_bit_set(a.get(), 64), 1);
    EXPECT_EQ(BN_is_bit_set(a.get(), 63), 0);
    // A position beyond the number reads as 0, and so does a negative one; setting a negative
    // position is refused.
    EXPECT_EQ(BN_is_bit_set(a.get(), 1000), 0);
    EXPECT_EQ(BN_is_bit_set(a.get(), -1), 0);
    EXPECT_EQ(BN_set_bit(a.get(), -1), 0);
    // Constant-time bit length over a large allocation.
    ASSERT_NE(bn_wexpand(a.get(), 20), nullptr);
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    EXPECT_EQ(BN_num_bits(a.get()), 65);
    // Bit 64 was the only one set, so clearing it must also trim the word count for the number to
    // test as zero.
    ASSERT_TRUE(BN_clear_bit(a.get(), 64));
    EXPECT_TRUE(BN_is_zero(a.get()));
    EXPECT_EQ(BN_num_bits(a.get()), 0);
    // There is no word left that could hold bit 3, and that is reported as 0.
    EXPECT_EQ(BN_clear_bit(a.get(), 3), 0);
    // Masking.
    Bn m = hex("123456789ABCDEF");
    // The number has 57 bits, so a mask of 200 has nothing to cut: the call returns 0 and leaves
    // the value as it was.
    EXPECT_EQ(BN_mask_bits(m.get(), 200), 0);
    EXPECT_EQ(hex_of(m.get()), "123456789ABCDEF");
    // 36 bits keep nine hexadecimal digits and cut inside the second word; the 32-bit mask below
    // ends exactly on a word boundary, where no partial word remains.
    ASSERT_EQ(BN_mask_bits(m.get(), 36), 1);
    EXPECT_EQ(hex_of(m.get()), "789ABCDEF");
    ASSERT_EQ(BN_mask_bits(m.get(), 32), 1);
    EXPECT_EQ(hex_of(m.get()), "89ABCDEF");
}

TEST_F(BnLib, ComparisonsOfSignsMagnitudesAndNulls) {
    Bn a = hex("300000000000000000"), b = hex("1"), na = hex("-300000000000000000"), nb = hex("-1");
    EXPECT_EQ(BN_cmp(a.get(), b.get()), 1);
    EXPECT_EQ(BN_cmp(na.get(), nb.get()), -1);
    EXPECT_EQ(BN_cmp(nb.get(), b.get()), -1);
    EXPECT_EQ(BN_cmp(a.get(), a.get()), 0);
    // Null sorts after any number in BN_cmp but before any number in BN_ucmp, and two nulls are
    // equal in BN_cmp. Sorting code that mixes the two functions would see opposite orders.
    EXPECT_EQ(BN_cmp(nullptr, a.get()), 1);
    EXPECT_EQ(BN_cmp(a.get(), nullptr), -1);
    EXPECT_EQ(BN_cmp(nullptr, nullptr), 0);
    EXPECT_EQ(BN_ucmp(nullptr, a.get()), -1);
    EXPECT_EQ(BN_ucmp(a.get(), nullptr), 1);
    // Word counts 3 and 1: the difference in normal mode, 1 in constant time.
    EXPECT_EQ(BN_ucmp(na.get(), b.get()), 2);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    EXPECT_EQ(BN_ucmp(na.get(), b.get()), 1);
    EXPECT_EQ(BN_ucmp(b.get(), na.get()), -1);
    // Only magnitudes count here, so -1 and 1 are equal.
    EXPECT_EQ(BN_ucmp(nb.get(), b.get()), 0);
    Bn c = hex("300000000000000001");
    BN_set_flags(c.get(), BN_FLG_CONSTTIME);
    // These two differ by one in the lowest word alone, so a comparison that looks at every word
    // must still let that word decide when the higher ones agree.
    EXPECT_EQ(BN_ucmp(c.get(), a.get()), 1);
    EXPECT_EQ(BN_ucmp(a.get(), c.get()), -1);
}

TEST_F(BnLib, CopiesSwapsAndViews) {
    Bn a = hex("-123456789ABCDEF0"), b = hex("5");
    Bn d(BN_dup(a.get()));
    EXPECT_EQ(BN_cmp(d.get(), a.get()), 0);
    EXPECT_EQ(BN_dup(nullptr), nullptr);
    EXPECT_EQ(BN_copy(a.get(), a.get()), a.get());
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    // The constant-time flag travels with the value: b carried it before the swap and a carries it
    // afterwards.
    BN_swap(a.get(), b.get());
    EXPECT_EQ(hex_of(a.get()), "5");
    EXPECT_EQ(hex_of(b.get()), "-123456789ABCDEF0");
    EXPECT_NE(BN_get_flags(a.get(), BN_FLG_CONSTTIME), 0);
    EXPECT_EQ(BN_get_flags(b.get(), BN_FLG_CONSTTIME), 0);
    EXPECT_NE(BN_get_flags(a.get(), BN_FLG_MALLOCED), 0);  // each keeps its own record flag

    // The constant-time swap: values, signs and the flag move only when told.
    Bn x = hex("-1111"), y = hex("22222222333333334444");
    int n = 3;
    // The swap works over n words of both numbers. y has 80 bits and so fills three words, but x
    // has only one and must be given room for three first.
    ASSERT_NE(bn_wexpand(x.get(), n), nullptr);
    BN_consttime_swap(0, x.get(), y.get(), n);
    EXPECT_EQ(hex_of(x.get()), "-1111");
    // Any nonzero condition means swap. This one has its lowest bit clear, so a mask built from
    // that bit alone would leave the numbers in place.
    BN_consttime_swap(0x40000000, x.get(), y.get(), n);
    EXPECT_EQ(hex_of(x.get()), "22222222333333334444");
    EXPECT_EQ(hex_of(y.get()), "-1111");

    // A flagged view shares the words and leaves the original's flags.
    BIGNUM view;
    bn_init(&view);
    BN_with_flags(&view, y.get(), BN_FLG_CONSTTIME);
    EXPECT_EQ(view.d, y->d);
    EXPECT_NE(BN_get_flags(&view, BN_FLG_CONSTTIME | BN_FLG_STATIC_DATA), 0);
    EXPECT_EQ(BN_get_flags(y.get(), BN_FLG_CONSTTIME), 0);
}

TEST_F(BnLib, StorageLimitsAndStaticNumbers) {
    Bn a = new_bn();
    // One word over the limit is refused with a reason of its own, separate from running out of
    // memory.
    EXPECT_EQ(bn_wexpand(a.get(), BN_MAX_WORDS + 1), nullptr);
    expect_error(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG);
    BN_ULONG words[2] = {1, 2};
    BIGNUM s;
    bn_init(&s);
    // The number borrows an array on the stack, which cannot be reallocated, so growing beyond its
    // two words must fail. The value is 2 * 2^32 + 1, as the check after the failure confirms.
    bn_set_static_words(&s, words, 2);
    EXPECT_EQ(bn_wexpand(&s, 3), nullptr);
    expect_error(ERR_LIB_BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
    EXPECT_EQ(hex_of(&s), "200000001");
    // Growth keeps the value; bn_set_top_fixed pads with zero words.
    Bn b = hex("ABCDEF0123456789");
    ASSERT_NE(bn_expand2(b.get(), 10), nullptr);
    EXPECT_EQ(b->dmax, 10);
    EXPECT_EQ(hex_of(b.get()), "ABCDEF0123456789");
    // The number already uses two words, so a fixed top of one would cut off the upper half; the
    // call is refused.
    EXPECT_EQ(bn_set_top_fixed(b.get(), 1), 0);
    ASSERT_EQ(bn_set_top_fixed(b.get(), 6), 1);
    EXPECT_EQ(b->top, 6);
    // Drops the four zero words added just before, bringing top from 6 back to the 2 that the
    // value needs.
    bn_correct_top_consttime(b.get());
    EXPECT_EQ(b->top, 2);
    BN_ULONG out[4];
    // A two-word value does not fit in one word and is refused. With four words the copy fills the
    // rest with zeros, which matters because out is not initialised.
    EXPECT_EQ(bn_copy_words(out, b.get(), 1), 0);
    ASSERT_EQ(bn_copy_words(out, b.get(), 4), 1);
    EXPECT_EQ(out[1], 0xABCDEF01u);
    EXPECT_EQ(out[3], 0u);
    // A secure number and BN_clear.
    Bn sec(BN_secure_new());
    EXPECT_EQ(BN_get_flags(sec.get(), BN_FLG_SECURE | BN_FLG_MALLOCED), BN_FLG_SECURE | BN_FLG_MALLOCED);
    ASSERT_TRUE(BN_set_word(sec.get(), 7));
    Bn sd(BN_dup(sec.get()));
    // A copy of a secure number is secure too; otherwise duplicating a secret would move it into
    // ordinary memory.
    EXPECT_NE(BN_get_flags(sd.get(), BN_FLG_SECURE), 0);
    BN_clear(sec.get());
    EXPECT_TRUE(BN_is_zero(sec.get()));
    // Reads the storage directly, since a zero top alone would make BN_is_zero succeed with the
    // old word still there.
    EXPECT_EQ(sec->d[0], 0u);
    // release() gives up ownership, so the number is freed here and not again by the deleter of
    // sd.
    BN_clear_free(sd.release());
    // Clearing a borrowed view empties the view and leaves the array it
    // borrows alone, the shared constant one included.
    BIGNUM view;
    bn_init(&view);
    BN_with_flags(&view, BN_value_one(), 0);
    BN_clear(&view);
    EXPECT_TRUE(BN_is_zero(&view));
    EXPECT_TRUE(BN_is_one(BN_value_one()));
    Bn lent = hex("1234");
    BN_with_flags(&view, lent.get(), BN_FLG_CONSTTIME);
    BN_clear(&view);
    EXPECT_EQ(hex_of(lent.get()), "1234");
}

// The result is the strength of L capped by half of N, and 0 when either is too small. 4096 with
// 200 gives 100, while 2048 with 150 gives 0 because 75 is below the lowest level of 80. N of -1
// leaves L alone to decide.
TEST_F(BnLib, SecurityStrength) {
    const struct {
        int L, N, want;
    } rows[] = {{2048, 224, 112},  {3072, 256, 128}, {3072, -1, 128}, {2048, 150, 0},  {1023, -1, 0},
                {15360, 512, 256}, {7680, 384, 192}, {1024, 160, 80}, {4096, 200, 100}};
    for (auto r : rows) {
        EXPECT_EQ(BN_security_bits(r.L, r.N), r.want) << r.L << "/" << r.N;
    }
}

TEST_F(BnLib, ContextHandsOutZeroUnflaggedNumbersFrameByFrame) {
    BN_CTX *c = ctx();
    BN_CTX_start(c);
    std::vector<BIGNUM *> got;
    for (int i = 0; i < 17; ++i) {  // the 17th opens a second block
        BIGNUM *b = BN_CTX_get(c);
        ASSERT_NE(b, nullptr);
        // Leaves a value and a flag in each record, so the second frame can show that BN_CTX_get
        // hands the same records out clean.
        ASSERT_TRUE(BN_set_word(b, static_cast<BN_ULONG>(i + 100)));
        BN_set_flags(b, BN_FLG_CONSTTIME);
        got.push_back(b);
    }
    for (int i = 0; i < 17; ++i) {
        // Checked once all 17 are out: opening the second block must not move or overwrite numbers
        // already handed to the caller.
        EXPECT_EQ(BN_get_word(got[static_cast<size_t>(i)]), static_cast<BN_ULONG>(i + 100));
    }
    int dmax = got[16]->dmax;
    // From here on the saved pointers serve only as addresses to compare with; the numbers belong
    // to the context again.
    BN_CTX_end(c);
    BN_CTX_start(c);
    for (int i = 0; i < 17; ++i) {
        BIGNUM *b = BN_CTX_get(c);
        EXPECT_EQ(b, got[static_cast<size_t>(i)]);  // the same records again, in order
        EXPECT_TRUE(BN_is_zero(b));
        EXPECT_EQ(BN_get_flags(b, BN_FLG_CONSTTIME), 0);
        if (i == 16) {
            EXPECT_EQ(b->dmax, dmax);  // the words are kept
        }
    }
    BN_CTX_end(c);
    // Deep nesting grows the frame array (32, 48, 72 entries).
    for (int i = 0; i < 80; ++i) {
        BN_CTX_start(c);
        ASSERT_NE(BN_CTX_get(c), nullptr);
    }
    for (int i = 0; i < 80; ++i) {
        // Each start needs its own end. An end too many stops the process, as a later test shows.
        BN_CTX_end(c);
    }
    EXPECT_EQ(kvrl_bn_get_libctx(c), nullptr);
    EXPECT_EQ(kvrl_bn_get_libctx(nullptr), nullptr);
    Ctx s(BN_CTX_secure_new());
    BN_CTX_start(s.get());
    // Numbers taken from a secure context are secure without the caller setting a flag.
    EXPECT_NE(BN_get_flags(BN_CTX_get(s.get()), BN_FLG_SECURE), 0);
    BN_CTX_end(s.get());
    BN_CTX_end(nullptr);
}

// A file-level flag, because the allocator hook is a plain function that receives no argument of
// ours. It must be false again before anything that allocates, such as hex_of, and before the next
// test runs.
bool g_fail_alloc = false;
// Only fresh allocations fail; resizing and releasing keep working while the flag is set.
void *failing_alloc(size_t n, const char *, int) { return g_fail_alloc ? nullptr : std::malloc(n); }
void *plain_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void plain_release(void *p, const char *, int) { std::free(p); }

// Runs body in an opener of its own whose allocator can be made to fail
// (the hooks can only be set before its first allocation).
template <class F>
void with_failing_allocator(F body) {
    kvrl_test::Opener opener(false);
    opener.run([&body] {
        // A failed assertion here returns from this lambda, so body does not run when the hooks
        // are refused.
        ASSERT_TRUE(CRYPTO_mem_set_hooks(failing_alloc, plain_resize, plain_release));
        // The error queue and the start-up stages come first: a failing
        // allocation must have somewhere to report to.
        ERR_place_mark();
        ERR_clear_all();
        body();
    });
}

TEST(BnContextFailure, RecoversAfterAFailedGet) {
    with_failing_allocator([] {
        Ctx ctx(BN_CTX_new());
        BN_CTX *c = ctx.get();
        BN_CTX_start(c);
        for (int i = 0; i < 16; ++i) {  // one block
            ASSERT_NE(BN_CTX_get(c), nullptr);
        }
        g_fail_alloc = true;
        // Uses EXPECT, not ASSERT: a failed ASSERT would return before the flag is cleared and
        // every later allocation would fail as well.
        EXPECT_EQ(BN_CTX_get(c), nullptr);  // the 17th needs a block
        g_fail_alloc = false;
        expect_error(ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
        BN_CTX_start(c);  // a nested frame inside the failed one
        // No allocation is made to fail any more; the nested frame fails because the one around it
        // did.
        EXPECT_EQ(BN_CTX_get(c), nullptr);
        BN_CTX_end(c);
        EXPECT_EQ(BN_CTX_get(c), nullptr);  // still failed until the frame ends
        // expect_error emptied the queue above, so this shows that the two later refusals raised
        // nothing more.
        expect_no_error();
        BN_CTX_end(c);
        BN_CTX_start(c);
        // Ending the failed frame clears the failure, and the context can be used again without
        // being rebuilt.
        EXPECT_NE(BN_CTX_get(c), nullptr);
        BN_CTX_end(c);
        // A failed growth leaves the number as it was.
        Bn b = hex("123456789");
        g_fail_alloc = true;
        EXPECT_EQ(bn_wexpand(b.get(), 100), nullptr);
        g_fail_alloc = false;
        // Discards whatever the failed growth reported; this part is only about the value
        // surviving.
        ERR_clear_all();
        EXPECT_EQ(hex_of(b.get()), "123456789");
    });
}

// The frame's multi-get hands out numbers as that many BN_CTX_get calls
// would, and stops at the first that fails: the ones before it stay had,
// it and the ones after are null, and the frame's failure is raised once.
TEST(BnContextFailure, FrameGetStopsAtTheFirstFailure) {
    with_failing_allocator([] {
        Ctx ctx(BN_CTX_new());
        BIGNUM *first[3] = {};
        {
            // The inner scope ends this frame before the next one opens, which is why the second
            // frame can expect the same three records.
            kvrl::bn::Frame frame(ctx.get());
            ASSERT_TRUE(frame.get(&first[0], &first[1], &first[2]));
            EXPECT_NE(first[0], first[1]);
            EXPECT_NE(first[1], first[2]);
            EXPECT_TRUE(BN_is_zero(first[2]));
        }
        kvrl::bn::Frame frame(ctx.get());
        BIGNUM *again[3] = {};
        ASSERT_TRUE(frame.get(&again[0], &again[1], &again[2]));  // the same records again, in order
        EXPECT_TRUE(std::equal(first, first + 3, again));
        BIGNUM *rest[12] = {};
        // Three numbers plus these twelve make 15, leaving exactly one free in the first block of
        // 16.
        ASSERT_TRUE(frame.get(&rest[0], &rest[1], &rest[2], &rest[3], &rest[4], &rest[5], &rest[6], &rest[7], &rest[8],
                              &rest[9], &rest[10], &rest[11]));
        BIGNUM *sixteenth = nullptr, *seventeenth = nullptr, *after = nullptr;
        g_fail_alloc = true;  // the 17th number needs a second block
        EXPECT_FALSE(frame.get(&sixteenth, &seventeenth, &after));
        g_fail_alloc = false;
        EXPECT_NE(sixteenth, nullptr);
        EXPECT_EQ(seventeenth, nullptr);
        EXPECT_EQ(after, nullptr);
        int raised = 0;  // after the allocator's own report
        // Takes every queued error until none is left and counts only the context's own reason,
        // since the allocator may have reported too.
        for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
            raised += ERR_CODE_LIB(code) == ERR_LIB_BN && ERR_CODE_REASON(code) == BN_R_TOO_MANY_TEMPORARY_VARIABLES;
        }
        EXPECT_EQ(raised, 1);
    });
}

TEST_F(BnLib, ContextEndWithoutStartStopsTheTask) {
    // The threadsafe style runs the child process afresh from the start of the test instead of
    // continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture's context has no open frame here. The statement runs in the child process, so
    // the stop does not end the test program.
    EXPECT_DEATH(BN_CTX_end(ctx()), "");
}

// The rows cover equal and opposite signs and carries over word ends. FFFFFFFF + 1 needs a second
// word, and the 96-bit row carries through three words into a fourth.
TEST_F(BnLib, AdditionSubtractionAndTheirSigns) {
    const struct {
        const char *a, *b, *sum, *diff;
    } rows[] = {
        {"5", "-5", "0", "A"},
        {"-3", "-5", "-8", "2"},
        {"3", "5", "8", "-2"},
        {"FFFFFFFF", "1", "100000000", "FFFFFFFE"},
        {"0", "-7", "-7", "7"},
        {"FFFFFFFFFFFFFFFFFFFFFFFF", "1", "1000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFE"},
    };
    for (auto r : rows) {
        Bn a = hex(r.a), b = hex(r.b), s = new_bn();
        ASSERT_TRUE(BN_add(s.get(), a.get(), b.get()));
        EXPECT_EQ(hex_of(s.get()), r.sum) << r.a << " + " << r.b;
        ASSERT_TRUE(BN_sub(s.get(), a.get(), b.get()));
        EXPECT_EQ(hex_of(s.get()), r.diff) << r.a << " - " << r.b;
    }
    Bn u = new_bn();
    // The sign is ignored: the magnitudes FFFFFFFF and 1 add up to 2^32, which takes two words.
    // The temporary numbers live until the whole statement ends, so passing their raw pointers is
    // valid.
    ASSERT_TRUE(BN_uadd(u.get(), hex("-FFFFFFFF").get(), hex("1").get()));
    EXPECT_EQ(hex_of(u.get()), "100000000");
    EXPECT_EQ(u->top, 2);
}

TEST_F(BnLib, UnsignedSubtractionRefusesASmallerFirstOperand) {
    Bn r = new_bn();
    // Fewer words, and the same word count with a smaller magnitude: both
    // would wrap, both are refused.
    EXPECT_EQ(BN_usub(r.get(), hex("1").get(), hex("100000000").get()), 0);
    expect_error(ERR_LIB_BN, BN_R_ARG2_LT_ARG3);
    EXPECT_EQ(BN_usub(r.get(), hex("5").get(), hex("7").get()), 0);
    expect_error(ERR_LIB_BN, BN_R_ARG2_LT_ARG3);
    // Both have two words with equal top words, so the difference shows only in the lowest word.
    EXPECT_EQ(BN_usub(r.get(), hex("100000000").get(), hex("100000001").get()), 0);
    expect_error(ERR_LIB_BN, BN_R_ARG2_LT_ARG3);
    // Signs do not count: this is 2^32 - 1, although the first operand is negative.
    ASSERT_TRUE(BN_usub(r.get(), hex("-100000000").get(), hex("1").get()));
    EXPECT_EQ(hex_of(r.get()), "FFFFFFFF");
    ASSERT_TRUE(BN_usub(r.get(), hex("7").get(), hex("7").get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
}

TEST_F(BnLib, Shifts) {
    Bn r = new_bn();
    ASSERT_TRUE(BN_rshift1(r.get(), hex("1").get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    ASSERT_TRUE(BN_rshift1(r.get(), hex("-1").get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    // The result is plain zero; the sign of -1 must not survive when the magnitude is shifted
    // away.
    EXPECT_FALSE(BN_is_negative(r.get()));
    ASSERT_TRUE(BN_rshift(r.get(), hex("-5").get(), 1));
    // The magnitude is shifted and the sign kept, so -5 goes to -2, rounding towards zero. An
    // arithmetic shift would give -3.
    EXPECT_EQ(hex_of(r.get()), "-2");
    // The shift of 64 exceeds the 33 bits of the number and skips two whole words.
    ASSERT_TRUE(BN_rshift(r.get(), hex("123456789").get(), 64));
    EXPECT_TRUE(BN_is_zero(r.get()));
    Bn a = hex("ABCDEF");
    // Source and target are the same number here, with a shift of zero, and the value must come
    // through intact.
    ASSERT_TRUE(BN_lshift(a.get(), a.get(), 0));
    EXPECT_EQ(hex_of(a.get()), "ABCDEF");
    // The fixed-top left shift always adds one word.
    ASSERT_TRUE(bn_lshift_fixed_top(r.get(), BN_value_one(), 0));
    EXPECT_EQ(r->top, 2);
    EXPECT_EQ(r->d[1], 0u);
    EXPECT_EQ(BN_lshift(r.get(), a.get(), -1), 0);
    expect_error(ERR_LIB_BN, BN_R_INVALID_SHIFT);
    EXPECT_EQ(BN_rshift(r.get(), a.get(), -1), 0);
    expect_error(ERR_LIB_BN, BN_R_INVALID_SHIFT);
}

// The rows make a word operation cross zero in both directions (0 - 5, -5 + 3), end exactly at
// zero and carry or borrow over a word.
TEST_F(BnLib, SingleWordOperations) {
    const struct {
        const char *a;
        char op;
        BN_ULONG w;
        const char *want;
    } rows[] = {
        {"0", '-', 5, "-5"},
        {"-5", '+', 3, "-2"},
        {"-5", '+', 5, "0"},
        {"100000000", '-', 1, "FFFFFFFF"},
        {"FFFFFFFFFFFFFFFF", '+', 1, "10000000000000000"},
        {"-3", '*', 0, "0"},
        {"-3", '*', 7, "-15"},
        {"3", '-', 3, "0"},
        {"-7", '-', 1, "-8"},
    };
    for (auto r : rows) {
        Bn a = hex(r.a);
        int ok = r.op == '+'   ? BN_add_word(a.get(), r.w)
                 : r.op == '-' ? BN_sub_word(a.get(), r.w)
                               : BN_mul_word(a.get(), r.w);
        ASSERT_TRUE(ok);
        EXPECT_EQ(hex_of(a.get()), r.want) << r.a << r.op << r.w;
        // No row may end in negative zero; -5 + 5 and -3 * 0 are the ones that could.
        EXPECT_FALSE(BN_is_zero(a.get()) && BN_is_negative(a.get()));
    }
    Bn a = hex("100000000");
    ASSERT_TRUE(BN_sub_word(a.get(), 1));
    // The borrow empties the upper word, so top has to fall from 2 to 1.
    EXPECT_EQ(a->top, 1);
    Bn n = hex("-7");
    // The quotient is rounded towards zero and keeps its sign, but the returned remainder is that
    // of the magnitude: -7 by 2 leaves -3 and returns 1, not -1.
    EXPECT_EQ(BN_div_word(n.get(), 2), 1u);
    EXPECT_EQ(hex_of(n.get()), "-3");
    // Division by zero is signalled by BN_MASK2 and leaves the number untouched, as the next check
    // confirms.
    EXPECT_EQ(BN_div_word(n.get(), 0), BN_MASK2);
    EXPECT_EQ(hex_of(n.get()), "-3");
    EXPECT_EQ(BN_mod_word(hex("-7").get(), 2), 1u);
    EXPECT_EQ(BN_mod_word(hex("7").get(), 0), BN_MASK2);
}

// The quotient is rounded towards zero and the remainder takes the sign of the dividend: 7 = -2 *
// -3 + 1 and -7 = 2 * -3 - 1. A zero quotient has no sign, as in -5 / 7.
TEST_F(BnLib, DivisionEdgeCases) {
    const struct {
        const char *a, *d, *q, *r;
    } rows[] = {{"7", "-2", "-3", "1"}, {"-7", "2", "-3", "-1"}, {"-7", "-2", "3", "-1"},
                {"5", "7", "0", "5"},   {"0", "7", "0", "0"},    {"-5", "7", "0", "-5"}};
    for (auto row : rows) {
        Bn q = new_bn(), r = new_bn();
        ASSERT_TRUE(BN_div(q.get(), r.get(), hex(row.a).get(), hex(row.d).get(), ctx()));
        EXPECT_EQ(hex_of(q.get()), row.q) << row.a << " / " << row.d;
        EXPECT_EQ(hex_of(r.get()), row.r) << row.a << " / " << row.d;
    }
    Bn q = new_bn(), r = new_bn();
    EXPECT_EQ(BN_div(q.get(), r.get(), word(5).get(), new_bn().get(), ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
    Bn padded = hex("7");
    ASSERT_TRUE(bn_set_top_fixed(padded.get(), 2));  // a zero top word
    // The divisor is 7, not zero, but division needs a nonzero top word and refuses a padded one
    // with another reason.
    EXPECT_EQ(BN_div(q.get(), r.get(), word(5).get(), padded.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
    // The fixed-top division keeps the word counts.
    Bn a = hex("123456789ABCDEF0123456789"), d = hex("FEDCBA987");
    ASSERT_TRUE(bn_div_fixed_top(q.get(), r.get(), a.get(), d.get(), ctx()));
    // a has 97 bits in four words and d has 36 bits in two, so the quotient keeps 4 + 1 - 2 = 3
    // words and the remainder two, whatever their values.
    EXPECT_EQ(q->top, a->top + 1 - d->top);
    EXPECT_EQ(r->top, d->top);
    // Non-negative remainders.
    for (const char *m : {"3", "-3"}) {
        // -7 = -3 * 3 + 2, so the answer is 2. The sign of the modulus makes no difference.
        ASSERT_TRUE(BN_nnmod(r.get(), hex("-7").get(), hex(m).get(), ctx()));
        EXPECT_EQ(hex_of(r.get()), "2");
    }
    Bn m = word(3);
    // The result may not be the modulus itself, since writing it would destroy a value that is
    // still needed.
    EXPECT_EQ(BN_nnmod(m.get(), word(7).get(), m.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    ASSERT_TRUE(BN_mod_sqr(r.get(), hex("-5").get(), hex("-7").get(), ctx()));
    // 25 mod 7 is 4; neither sign has an effect.
    EXPECT_EQ(hex_of(r.get()), "4");
}

TEST_F(BnLib, ModularQuickAndFixedTopForms) {
    Bn m = hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001"), r = new_bn();
    // m1 is m - 1, the largest reduced value, and m2 is m - 2. They serve as expected results
    // below.
    Bn m1(BN_dup(m.get())), m2(BN_dup(m.get()));
    ASSERT_TRUE(BN_sub_word(m1.get(), 1));
    ASSERT_TRUE(BN_sub_word(m2.get(), 2));
    // The sum is 2m - 2, so a single subtraction of m gives m - 2. The quick forms count on both
    // inputs being below m.
    ASSERT_TRUE(BN_mod_add_quick(r.get(), m1.get(), m1.get(), m.get()));
    EXPECT_EQ(BN_cmp(r.get(), m2.get()), 0);
    ASSERT_TRUE(BN_mod_sub_quick(r.get(), new_bn().get(), BN_value_one(), m.get()));
    EXPECT_EQ(BN_cmp(r.get(), m1.get()), 0);
    EXPECT_EQ(BN_mod_sub_quick(m.get(), m1.get(), m1.get(), m.get()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    ASSERT_TRUE(BN_mod_lshift1_quick(r.get(), m1.get(), m.get()));
    EXPECT_EQ(BN_cmp(r.get(), m2.get()), 0);
    // Shifting by 300 goes well past the 224 bits of the modulus, so the value must be reduced
    // along the way. The reference below shifts in full and reduces once.
    ASSERT_TRUE(BN_mod_lshift_quick(r.get(), word(3).get(), 300, m.get()));
    Bn want = new_bn();
    ASSERT_TRUE(BN_lshift(want.get(), word(3).get(), 300));
    ASSERT_TRUE(BN_nnmod(want.get(), want.get(), m.get(), ctx()));
    EXPECT_EQ(BN_cmp(r.get(), want.get()), 0);
    Bn too_big(BN_dup(m.get()));
    ASSERT_TRUE(BN_lshift1(too_big.get(), too_big.get()));
    // 2m is not below m, and the quick shift refuses it instead of returning a wrong residue.
    EXPECT_EQ(BN_mod_lshift_quick(r.get(), too_big.get(), 1, m.get()), 0);
    expect_error(ERR_LIB_BN, BN_R_INPUT_NOT_REDUCED);
    Bn negm(BN_dup(m.get()));
    BN_set_negative(negm.get(), 1);
    ASSERT_TRUE(BN_mod_lshift(r.get(), hex("-3").get(), 300, negm.get(), ctx()));
    Bn w2 = new_bn();
    ASSERT_TRUE(BN_sub(w2.get(), m.get(), want.get()));  // -3 * 2^300 mod m
    EXPECT_EQ(BN_cmp(r.get(), w2.get()), 0);
    ASSERT_TRUE(BN_mod_lshift1(r.get(), hex("-1").get(), m.get(), ctx()));
    EXPECT_EQ(BN_cmp(r.get(), m2.get()), 0);

    // The fixed-top forms against the plain ones, on the stack scratch
    // (moduli up to 32 words) and on heap scratch (40 words).
    for (int words : {1, 7, 32, 33, 40}) {
        Bn mod = new_bn();
        // The top bit of the last word is set, so the modulus has exactly the wanted number of
        // words.
        ASSERT_TRUE(BN_set_bit(mod.get(), 32 * words - 1));
        ASSERT_TRUE(BN_add_word(mod.get(), 0x12345));
        for (int k = 0; k < 20; ++k) {
            Bn a = new_bn(), b = new_bn(), got = new_bn(), plain = new_bn();
            ASSERT_TRUE(BN_rand_range(a.get(), mod.get()));
            ASSERT_TRUE(BN_rand_range(b.get(), mod.get()));
            if (k == 0) {
                // The first round uses a = b = mod - 1, the largest sum. As the top bit of mod is
                // set, 2 * mod - 2 carries out of the top word, which random values may not do.
                ASSERT_TRUE(BN_sub(a.get(), mod.get(), BN_value_one()));
                ASSERT_NE(BN_copy(b.get(), a.get()), nullptr);
            }
            ASSERT_TRUE(bn_mod_add_fixed_top(got.get(), a.get(), b.get(), mod.get()));
            // The result is as wide as the modulus even when its value is small, so it may have
            // leading zero words.
            EXPECT_EQ(got->top, mod->top);
            // BN_cmp goes by word counts, so the padding has to be trimmed before comparing with
            // the plain result.
            bn_correct_top(got.get());
            ASSERT_TRUE(BN_mod_add(plain.get(), a.get(), b.get(), mod.get(), ctx()));
            EXPECT_EQ(BN_cmp(got.get(), plain.get()), 0) << words;
            ASSERT_TRUE(bn_mod_sub_fixed_top(got.get(), a.get(), b.get(), mod.get()));
            EXPECT_EQ(got->top, mod->top);
            bn_correct_top(got.get());
            ASSERT_TRUE(BN_mod_sub(plain.get(), a.get(), b.get(), mod.get(), ctx()));
            EXPECT_EQ(BN_cmp(got.get(), plain.get()), 0) << words;
        }
    }
}

TEST_F(BnLib, ReciprocalIsComputedOncePerLength) {
    BN_RECP_CTX *recp = BN_RECP_CTX_new();
    Bn n = hex("F123456789ABCDEF1"), q = new_bn(), r = new_bn();
    // There is no reciprocal of zero, and setting one up is refused.
    EXPECT_EQ(BN_RECP_CTX_set(recp, new_bn().get(), ctx()), 0);
    ASSERT_TRUE(BN_RECP_CTX_set(recp, n.get(), ctx()));
    ASSERT_TRUE(BN_div_recp(q.get(), r.get(), word(5).get(), recp, ctx()));
    // The dividend 5 is below the divisor, so the quotient is zero and the dividend itself is the
    // remainder.
    EXPECT_TRUE(BN_is_zero(q.get()));
    EXPECT_EQ(BN_get_word(r.get()), 5u);
    Bn a = hex("123456789ABCDEF0123456789ABCDEF0");
    ASSERT_TRUE(BN_div_recp(q.get(), r.get(), a.get(), recp, ctx()));
    // Notes the stored reciprocal after a 125-bit dividend. The 128-bit one that follows must
    // leave both the shift and the word array as they are.
    BN_ULONG *nr = recp->Nr.d;
    int shift = recp->shift;
    ASSERT_TRUE(BN_div_recp(q.get(), r.get(), hex("F23456789ABCDEF0123456789ABCDEF0").get(), recp, ctx()));
    EXPECT_EQ(recp->shift, shift);
    EXPECT_EQ(recp->Nr.d, nr);
    Bn back = new_bn();
    // Rebuilds the dividend as q * n + r, which checks quotient and remainder together without a
    // second division routine.
    ASSERT_TRUE(BN_mul(back.get(), q.get(), n.get(), ctx()));
    ASSERT_TRUE(BN_add(back.get(), back.get(), r.get()));
    EXPECT_EQ(hex_of(back.get()), "F23456789ABCDEF0123456789ABCDEF0");
    // With a null second factor there is no multiplication: the result is simply a reduced by n.
    ASSERT_TRUE(BN_mod_mul_reciprocal(r.get(), a.get(), nullptr, recp, ctx()));
    Bn want = new_bn();
    ASSERT_TRUE(BN_nnmod(want.get(), a.get(), n.get(), ctx()));
    EXPECT_EQ(BN_cmp(r.get(), want.get()), 0);
    BN_RECP_CTX_free(recp);
    BN_RECP_CTX local;
    BN_RECP_CTX_init(&local);
    ASSERT_TRUE(BN_RECP_CTX_set(&local, n.get(), ctx()));
    // Success returns the length that was passed in, here 100, not 1.
    EXPECT_EQ(BN_reciprocal(r.get(), n.get(), 100, ctx()), 100);
    // This record lives on the stack, so only what it holds is released.
    BN_RECP_CTX_free(&local);
}

TEST_F(BnLib, HexAndDecimalText) {
    const struct {
        const char *num, *hex_text, *dec;
    } rows[] = {{"A", "0A", "10"},   {"-100", "-0100", "-256"},
                {"0", "0", "0"},     {"3B9ACA00", "3B9ACA00", "1000000000"},
                {"-5", "-05", "-5"}, {"100000000", "0100000000", "4294967296"}};
    for (auto r : rows) {
        Bn b = hex(r.num);
        char *h = BN_bn2hex(b.get());
        char *d = BN_bn2dec(b.get());
        // Compares the library's own text, where hexadecimal comes in whole bytes; hex_of would
        // strip the leading zero digit.
        EXPECT_STREQ(h, r.hex_text);
        EXPECT_STREQ(d, r.dec);
        CRYPTO_mem_release(h, __FILE__, __LINE__);
        CRYPTO_mem_release(d, __FILE__, __LINE__);
    }
    BIGNUM *b = nullptr;
    // The result is the number of characters used, sign included. b starts out null, so this call
    // allocates the number that the later ones reuse.
    EXPECT_EQ(BN_hex2bn(&b, "-0"), 2);
    EXPECT_TRUE(BN_is_zero(b));
    EXPECT_FALSE(BN_is_negative(b));
    // Reading stops at the first character that is not a digit: two are used and the value is 1F,
    // or 31.
    EXPECT_EQ(BN_hex2bn(&b, "1fZ"), 2);
    EXPECT_EQ(BN_get_word(b), 31u);
    // A sign with no digit after it is no number and returns 0.
    EXPECT_EQ(BN_hex2bn(&b, "-"), 0);
    EXPECT_EQ(BN_hex2bn(&b, ""), 0);
    // Without a target the digits are only counted.
    EXPECT_EQ(BN_hex2bn(nullptr, "abc"), 3);
    EXPECT_EQ(BN_dec2bn(&b, "123456789012"), 12);
    EXPECT_EQ(hex_of(b), "1CBE991A14");
    // The sign counts as a character, hence 13 for twelve digits.
    EXPECT_EQ(BN_dec2bn(&b, "-123456789012"), 13);
    EXPECT_EQ(hex_of(b), "-1CBE991A14");
    // This reader returns 1 for success, not a count. The prefix follows the sign and selects
    // hexadecimal; a prefix without digits fails, and no prefix means decimal.
    EXPECT_EQ(BN_asc2bn(&b, "-0x1F"), 1);
    EXPECT_EQ(hex_of(b), "-1F");
    EXPECT_EQ(BN_asc2bn(&b, "0X"), 0);
    EXPECT_EQ(BN_asc2bn(&b, "99"), 1);
    EXPECT_EQ(BN_get_word(b), 99u);
    BN_free(b);
    // A static number is never a reader's target.
    BN_ULONG w[1] = {5};
    BIGNUM s;
    bn_init(&s);
    bn_set_static_words(&s, w, 1);
    BIGNUM *sp = &s;
    EXPECT_EQ(BN_hex2bn(&sp, "12"), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(BN_dec2bn(&sp, "12"), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    // Both refusals must come before any write, so the borrowed word still holds 5.
    EXPECT_EQ(w[0], 5u);
    // The word size reported here is 32 bits, which is what the word counts in this file rest on,
    // such as three words for bit 64.
    EXPECT_STREQ(BN_options(), "bn(64,32)");
}

TEST_F(BnLib, PrintedHexadecimal) {
    // The sink takes at most accept characters. The lambda puts a failure and the text written so
    // far into one string, so that each case needs a single comparison.
    auto print = [](const BIGNUM *a, int accept = INT_MAX) {
        kvrl_test::BioSink sink(accept);
        int rc = BN_print(sink.bio(), a);
        return rc ? sink.text() : "failed after " + sink.text();
    };
    EXPECT_EQ(print(hex("A").get()), "A");
    EXPECT_EQ(print(hex("-100").get()), "-100");
    EXPECT_EQ(print(new_bn().get()), "0");
    // Only the leading zeros of the whole number are left out; those inside the lower word,
    // 0000000F, must be printed.
    EXPECT_EQ(print(hex("10000000F").get()), "10000000F");
    // The sink stops after three characters. The call fails, but what was already written stays
    // written.
    EXPECT_EQ(print(hex("-123456789").get(), 3), "failed after -12");
}

// The format is a four-byte big-endian length followed by the magnitude, whose top bit is the
// sign. 80 already uses that bit, so an extra byte goes in front: 00 80 for the positive number
// and 80 80 for the negative one.
TEST_F(BnLib, MpiFormat) {
    const struct {
        const char *num;
        Bytes mpi;
    } rows[] = {{"0", {0, 0, 0, 0}},
                {"80", {0, 0, 0, 2, 0, 0x80}},
                {"-80", {0, 0, 0, 2, 0x80, 0x80}},
                {"-1", {0, 0, 0, 1, 0x81}},
                {"1234", {0, 0, 0, 2, 0x12, 0x34}}};
    for (auto &r : rows) {
        Bn b = hex(r.num);
        // A null buffer asks for the size only, which the second call must then fill exactly.
        int n = BN_bn2mpi(b.get(), nullptr);
        Bytes out(static_cast<size_t>(n));
        EXPECT_EQ(BN_bn2mpi(b.get(), out.data()), n);
        EXPECT_EQ(out, r.mpi) << r.num;
        Bn back(BN_mpi2bn(out.data(), n, nullptr));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(hex_of(back.get()), r.num);
    }
    Bytes negzero = {0, 0, 0, 1, 0x80};
    Bn z(BN_mpi2bn(negzero.data(), 5, nullptr));
    // The single byte 80 is a sign bit over a zero magnitude; it reads as plain zero.
    EXPECT_TRUE(BN_is_zero(z.get()));
    EXPECT_FALSE(BN_is_negative(z.get()));
    Bytes bad = {0, 0, 0, 2, 0, 0x80};
    // The header promises two bytes, but a total of five leaves only one.
    EXPECT_EQ(BN_mpi2bn(bad.data(), 5, nullptr), nullptr);
    expect_error(ERR_LIB_BN, BN_R_ENCODING_ERROR);
    Bytes huge_len = {0x7F, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(BN_mpi2bn(huge_len.data(), 4, nullptr), nullptr);
    expect_error(ERR_LIB_BN, BN_R_ENCODING_ERROR);
    Bytes neg_len = {0x80, 0, 0, 0};
    // A length with its top bit set is refused as invalid, unlike the merely too large one above.
    // Fewer than four bytes, as below, cannot hold a length and give the same reason.
    EXPECT_EQ(BN_mpi2bn(neg_len.data(), 4, nullptr), nullptr);
    expect_error(ERR_LIB_BN, BN_R_INVALID_LENGTH);
    EXPECT_EQ(BN_mpi2bn(neg_len.data(), 3, nullptr), nullptr);
    expect_error(ERR_LIB_BN, BN_R_INVALID_LENGTH);
}

TEST_F(BnLib, ProgressCallbackRecord) {
    BN_GENCB *cb = BN_GENCB_new();
    ASSERT_NE(cb, nullptr);
    // A record not yet set stops the generation instead of calling through garbage.
    EXPECT_EQ(cb->ver, 0u);
    EXPECT_EQ(BN_GENCB_call(cb, 0, 1), 0);
    int calls = 0;
    // The lambda captures nothing, as it must convert to a plain function pointer, so the counter
    // reaches it through the record's argument. Its return value is passed on, and 0 for the pair
    // (0, 7) asks to stop.
    BN_GENCB_set(
        cb,
        [](int a, int b, BN_GENCB *g) -> int {
            ++*static_cast<int *>(BN_GENCB_get_arg(g));
            return a == 0 && b == 7 ? 0 : 1;
        },
        &calls);
    EXPECT_EQ(BN_GENCB_get_arg(cb), &calls);
    EXPECT_EQ(BN_GENCB_call(cb, 1, 2), 1);
    EXPECT_EQ(BN_GENCB_call(cb, 0, 7), 0);
    EXPECT_EQ(calls, 2);
    BN_GENCB_set_old(cb, nullptr, &calls);
    // An old-style record without a function lets the work go on, and the counter stays at 2.
    EXPECT_EQ(BN_GENCB_call(cb, 0, 7), 1);
    BN_GENCB_set_old(
        cb, [](int, int, void *arg) { ++*static_cast<int *>(arg); }, &calls);
    // Old-style callbacks return nothing, so the call reports 1 even for the pair that stopped the
    // new-style one.
    EXPECT_EQ(BN_GENCB_call(cb, 0, 7), 1);
    EXPECT_EQ(calls, 3);
    cb->ver = 3;
    // An unknown version stops the work just like an unset record, whereas having no record at
    // all, as below, lets it continue.
    EXPECT_EQ(BN_GENCB_call(cb, 0, 0), 0);
    EXPECT_EQ(BN_GENCB_call(nullptr, 0, 0), 1);
    BN_GENCB_free(cb);
    BN_GENCB_free(nullptr);
}

}  // namespace
}  // namespace bn_test

namespace bn_test {
namespace {

// The exported entries: calls through the interface record install the
// opener's data, and the random source is per opener.
TEST(BnInterface, CallsThroughTheInterfaceUseTheOpenersState) {
    kvrl_test::Opener a, b;
    KovrelIFace *ia = a.iface();
    BIGNUM *x = ia->BN_new(ia), *m = ia->BN_new(ia), *r1 = ia->BN_new(ia), *r2 = ia->BN_new(ia);
    BN_CTX *ctx = ia->BN_CTX_new(ia);
    ASSERT_TRUE(ia->BN_set_word(ia, x, 3));
    ASSERT_TRUE(ia->BN_set_word(ia, m, 11));
    // The eleven-argument entry.
    ASSERT_TRUE(ia->BN_mod_exp_mont_consttime_x2(ia, r1, x, x, m, nullptr, r2, x, m, m, nullptr, ctx));
    EXPECT_EQ(ia->BN_get_word(ia, r1), 5u);  // 27 mod 11
    EXPECT_EQ(ia->BN_get_word(ia, r2), 3u);  // 3^11 mod 11 (Fermat)
    // Opener a has a stand-in source that fails its draws; b draws from
    // its own generators.
    {
        // Declared before src and so destroyed after it: opener a is still installed when the
        // destructor of src removes the callbacks.
        kvrl_test::Opener::Install in(a);
        Sources src(9);
        EXPECT_TRUE(ia->BN_rand(ia, r1, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        Sources::fail_draws(true);
        EXPECT_FALSE(ia->BN_rand(ia, r2, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        KovrelIFace *ib = b.iface();
        BIGNUM *y = ib->BN_new(ib);
        EXPECT_TRUE(ib->BN_rand(ib, y, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        // BN_RAND_TOP_ONE sets bit 63, so the length is exactly 64 and not just at most 64.
        EXPECT_EQ(ib->BN_num_bits(ib, y), 64);
        ib->BN_free(ib, y);
        // The flag is shared by the whole process and is put back before the block ends.
        Sources::fail_draws(false);
    }
    EXPECT_EQ(ia->BN_num_bits(ia, r1), 64);
    // Each number goes back through the interface that created it.
    for (BIGNUM *v : {x, m, r1, r2}) {
        ia->BN_free(ia, v);
    }
    ia->BN_CTX_free(ia, ctx);
}

}  // namespace
}  // namespace bn_test
