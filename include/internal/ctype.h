// Character classes of the 7-bit ASCII codes; codes above 127 (and
// negative values) belong to no class.  The tests do not depend on the
// runtime's locale.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned KVRL_CHAR_LOWER = 0x1;
inline constexpr unsigned KVRL_CHAR_UPPER = 0x2;
inline constexpr unsigned KVRL_CHAR_DIGIT = 0x4;
inline constexpr unsigned KVRL_CHAR_SPACE = 0x8;
inline constexpr unsigned KVRL_CHAR_XDIGIT = 0x10;
inline constexpr unsigned KVRL_CHAR_BLANK = 0x20;
inline constexpr unsigned KVRL_CHAR_CNTRL = 0x40;
inline constexpr unsigned KVRL_CHAR_GRAPH = 0x80;
inline constexpr unsigned KVRL_CHAR_PRINT = 0x100;
inline constexpr unsigned KVRL_CHAR_PUNCT = 0x200;
inline constexpr unsigned KVRL_CHAR_BASE64 = 0x400;
inline constexpr unsigned KVRL_CHAR_ASN1PRINT = 0x800;
inline constexpr unsigned KVRL_CHAR_ALPHA = KVRL_CHAR_LOWER | KVRL_CHAR_UPPER;
inline constexpr unsigned KVRL_CHAR_ALNUM = KVRL_CHAR_ALPHA | KVRL_CHAR_DIGIT;

extern "C" {
// Non-zero when c belongs to any of the classes in mask.
int kvrl_char_class_test(int c, unsigned mask);
int kvrl_char_is_digit(int c);
int kvrl_char_is_decimal(int c);
int kvrl_char_is_upper(int c);
// A-Z to a-z; everything else unchanged.
int kvrl_char_to_lower(int c);
}
