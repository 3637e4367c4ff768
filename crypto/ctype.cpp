// The character-class table, built at compile time from the class rules.
#include "internal/ctype.h"

#include <array>

namespace {

// Both bounds are inclusive.
constexpr bool in(int c, int lo, int hi) { return c >= lo && c <= hi; }

constexpr uint16_t class_of(int c) {
    const bool lower = in(c, 'a', 'z');
    const bool upper = in(c, 'A', 'Z');
    const bool digit = in(c, '0', '9');
    const bool graph = in(c, 33, 126);
    unsigned m = 0;
    m |= lower ? KVRL_CHAR_LOWER : 0;
    m |= upper ? KVRL_CHAR_UPPER : 0;
    m |= digit ? KVRL_CHAR_DIGIT : 0;
    // The range '\t' to '\r' is 9 to 13, which takes in newline, vertical tab and form feed as
    // well.
    m |= (c == ' ' || in(c, '\t', '\r')) ? KVRL_CHAR_SPACE : 0;
    m |= (digit || in(c, 'A', 'F') || in(c, 'a', 'f')) ? KVRL_CHAR_XDIGIT : 0;
    m |= (c == ' ' || c == '\t') ? KVRL_CHAR_BLANK : 0;
    m |= (in(c, 0, 31) || c == 127) ? KVRL_CHAR_CNTRL : 0;
    m |= graph ? KVRL_CHAR_GRAPH : 0;
    m |= in(c, 32, 126) ? KVRL_CHAR_PRINT : 0;
    // Punctuation is what remains of the graphic characters after letters and digits, so it must
    // follow the three flags above.
    m |= (graph && !lower && !upper && !digit) ? KVRL_CHAR_PUNCT : 0;
    m |= (lower || upper || digit || c == '+' || c == '/' || c == '=') ? KVRL_CHAR_BASE64 : 0;
    // The PrintableString alphabet of X.680.
    constexpr char kAsn1Print[] = " '()+,-./:=?";
    bool p = lower || upper || digit;
    for (char x : kAsn1Print) {
        // The array ends in a NUL that the loop also visits; without the test for it, c = 0 would
        // count as a PrintableString character.
        p = p || (x != '\0' && c == x);
    }
    m |= p ? KVRL_CHAR_ASN1PRINT : 0;
    return static_cast<uint16_t>(m);
}

constexpr std::array<uint16_t, 128> make_table() {
    std::array<uint16_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        t[static_cast<size_t>(c)] = class_of(c);
    }
    return t;
}

constexpr std::array<uint16_t, 128> kClasses = make_table();

}  // namespace

extern "C" {

// The range test comes before the lookup, so negative values such as EOF and bytes above 127
// belong to no class. With several bits in mask, one match is enough.
int kvrl_char_class_test(int c, unsigned mask) {
    return c >= 0 && c < 128 && (kClasses[static_cast<size_t>(c)] & mask) != 0;
}

int kvrl_char_is_digit(int c) { return c >= '0' && c <= '9'; }
int kvrl_char_is_decimal(int c) { return c >= '0' && c <= '9'; }
int kvrl_char_is_upper(int c) { return c >= 'A' && c <= 'Z'; }
// Upper and lower case differ only in bit 0x20: 'A' is 0x41 and becomes 0x61, 'a'.
int kvrl_char_to_lower(int c) { return kvrl_char_is_upper(c) ? (c | 0x20) : c; }

}  // extern "C"
