// Character classes: every code of the table against the class rules,
// written here independently of the library's table.
#include <gtest/gtest.h>

#include "internal/ctype.h"

#include <cstring>

namespace {

// Checks the library's character classes against the same rules restated as ranges and literal
// strings. expected() answers for one class bit at a time and gives false for a combined mask, so
// only the loop over single bits uses it; combined masks and codes outside 0 to 127 are tested
// with literal results. The c > 0 tests matter because strchr finds the terminating NUL when asked
// for code 0.
bool expected(int c, unsigned cls) {
    auto in = [c](int lo, int hi) { return c >= lo && c <= hi; };
    const bool alpha = in('a', 'z') || in('A', 'Z');
    switch (cls) {
    case KVRL_CHAR_LOWER:
        return in('a', 'z');
    case KVRL_CHAR_UPPER:
        return in('A', 'Z');
    case KVRL_CHAR_DIGIT:
        return in('0', '9');
    case KVRL_CHAR_SPACE:
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    case KVRL_CHAR_XDIGIT:
        return in('0', '9') || in('a', 'f') || in('A', 'F');
    case KVRL_CHAR_BLANK:
        return c == ' ' || c == '\t';
    case KVRL_CHAR_CNTRL:
        return in(0, 31) || c == 127;
    case KVRL_CHAR_GRAPH:
        return in(33, 126);
    case KVRL_CHAR_PRINT:
        return in(32, 126);
    case KVRL_CHAR_PUNCT:
        return c > 0 && std::strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", c) != nullptr;
    case KVRL_CHAR_BASE64:
        return alpha || in('0', '9') || c == '+' || c == '/' || c == '=';
    case KVRL_CHAR_ASN1PRINT:
        return alpha || in('0', '9') || (c > 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
    default:
        return false;
    }
}

TEST(CharClass, EveryCodeOfEveryClass) {
    // Shifting visits each bit up to KVRL_CHAR_ASN1PRINT, so a class with a higher bit would go
    // untested. A bit without a case in expected() must match no code.
    for (unsigned cls = 1; cls <= KVRL_CHAR_ASN1PRINT; cls <<= 1) {
        for (int c = 0; c < 128; ++c) {
            EXPECT_EQ(expected(c, cls), kvrl_char_class_test(c, cls) != 0) << "class " << cls << " code " << c;
        }
    }
}

// A count that does not use the literal string above: codes 33 to 126 are 94 characters, and
// without 62 letters and digits 32 remain.
TEST(CharClass, PunctuationHasThirtyTwoMembers) {
    int n = 0;
    for (int c = 0; c < 128; ++c) {
        n += kvrl_char_class_test(c, KVRL_CHAR_PUNCT) != 0;
    }
    EXPECT_EQ(32, n);
}

TEST(CharClass, CombinedMasksAndCodesOutsideTheTable) {
    EXPECT_TRUE(kvrl_char_class_test('q', KVRL_CHAR_ALNUM));
    EXPECT_TRUE(kvrl_char_class_test('7', KVRL_CHAR_ALNUM));
    EXPECT_FALSE(kvrl_char_class_test('_', KVRL_CHAR_ALNUM));
    // Negative codes are what a signed char gives for bytes from 0x80 up. They must match nothing,
    // even with all 16 class bits asked for at once.
    for (int c : {128, 200, 255, -1, -128, 1000}) {
        EXPECT_FALSE(kvrl_char_class_test(c, 0xFFFF)) << c;
    }
}

TEST(CharClass, SingleTests) {
    for (int c = -1; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        EXPECT_EQ(digit, kvrl_char_is_digit(c) != 0) << c;
        EXPECT_EQ(digit, kvrl_char_is_decimal(c) != 0) << c;
        EXPECT_EQ(c >= 'A' && c <= 'Z', kvrl_char_is_upper(c) != 0) << c;
        // Only A to Z move, 65 to 97 for the first; other codes, -1 and those above 127 included,
        // come back unchanged.
        EXPECT_EQ((c >= 'A' && c <= 'Z') ? c + 32 : c, kvrl_char_to_lower(c)) << c;
    }
}

}  // namespace
