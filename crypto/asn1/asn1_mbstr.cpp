// Character strings: text in one of four input formats converted into the
// narrowest string type a mask allows, the UTF-8 reader and writer, and
// the classification of one-byte text.
#include "internal/asn1_text.h"

#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// The mask bits of the types a conversion can produce; any other bit of a
// caller's mask stands for "UTF8String".
constexpr unsigned long kKnownTypes = B_ASN1_NUMERICSTRING | B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING |
                                      B_ASN1_IA5STRING | B_ASN1_UNIVERSALSTRING | B_ASN1_BMPSTRING | B_ASN1_UTF8STRING;

bool is_surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// The characters of PrintableString (X.680: A-Z a-z 0-9 space ' ( ) + , - . / : = ?).
bool is_printable(uint32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != 0 && c < 128 && std::strchr(" '()+,-./:=?", static_cast<int>(c)) != nullptr;
}

// Bytes per character of an input format (0: UTF-8), -1 for no format.
int format_width(int inform) {
    switch (inform) {
    case MBSTRING_ASC:
        return 1;
    case MBSTRING_BMP:
        return 2;
    case MBSTRING_UNIV:
        return 4;
    case MBSTRING_UTF8:
        return 0;
    default:
        return -1;
    }
}

// Hands each character of len bytes of text in the format of width to
// rfunc with arg: the first result of 0 or less from rfunc ends the walk
// with that result; a UTF-8 decoding error ends it with the reader's
// (negative) result.
int traverse_string(const unsigned char *p, size_t len, int width, int (*rfunc)(uint32_t value, void *arg), void *arg) {
    while (len > 0) {
        uint32_t v;
        switch (width) {
        case 1:
            v = *p++;
            --len;
            break;
        case 2:
            v = static_cast<uint32_t>(p[0]) << 8 | p[1];
            p += 2;
            len -= 2;
            break;
        case 4:
            v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                static_cast<uint32_t>(p[2]) << 8 | p[3];
            p += 4;
            len -= 4;
            break;
        default: {
            const int n = UTF8_getc(p, static_cast<long>(len), &v);
            if (n < 0) {
                return n;
            }
            p += n;
            len -= static_cast<size_t>(n);
            break;
        }
        }
        const int r = rfunc(v, arg);
        if (r <= 0) {
            return r;
        }
    }
    return 1;
}

// Narrows the types at arg (an unsigned long) to those that can hold
// value: 1, or -1 when none is left.
int type_str(uint32_t value, void *arg) {
    auto &types = *static_cast<unsigned long *>(arg);
    const uint32_t v = value;
    if ((types & B_ASN1_NUMERICSTRING) && !((v >= '0' && v <= '9') || v == ' ')) {
        types &= ~B_ASN1_NUMERICSTRING;
    }
    if ((types & B_ASN1_PRINTABLESTRING) && !is_printable(v)) {
        types &= ~B_ASN1_PRINTABLESTRING;
    }
    if ((types & B_ASN1_IA5STRING) && v > 127) {
        types &= ~B_ASN1_IA5STRING;
    }
    if ((types & B_ASN1_T61STRING) && v > 0xFF) {
        types &= ~B_ASN1_T61STRING;
    }
    if ((types & B_ASN1_BMPSTRING) && v > 0xFFFF) {
        types &= ~B_ASN1_BMPSTRING;
    }
    if ((types & B_ASN1_UTF8STRING) && (v > 0x10FFFF || is_surrogate(v))) {
        types &= ~B_ASN1_UTF8STRING;
    }
    return types != 0 ? 1 : -1;
}

// Counts one character into the long at arg.
int count_char(uint32_t, void *arg) {
    ++*static_cast<long *>(arg);
    return 1;
}

// Adds the UTF-8 length of value to the int at arg: 1; -1 for a value
// UTF-8 cannot hold, -2 when the sum would reach INT_MAX.
int out_utf8(uint32_t value, void *arg) {
    const int n = UTF8_putc(nullptr, 0, value);
    if (n < 0) {
        return -1;
    }
    auto &total = *static_cast<int *>(arg);
    if (n >= INT_MAX - total) {
        return -2;
    }
    total += n;
    return 1;
}

// Write one character at the cursor at arg (an unsigned char **) and move
// it on: one byte, two or four big-endian bytes, or UTF-8.
int cpy_asc(uint32_t value, void *arg) {
    auto &p = *static_cast<unsigned char **>(arg);
    *p++ = static_cast<unsigned char>(value);
    return 1;
}

int cpy_bmp(uint32_t value, void *arg) {
    auto &p = *static_cast<unsigned char **>(arg);
    *p++ = static_cast<unsigned char>(value >> 8);
    *p++ = static_cast<unsigned char>(value);
    return 1;
}

int cpy_univ(uint32_t value, void *arg) {
    auto &p = *static_cast<unsigned char **>(arg);
    *p++ = static_cast<unsigned char>(value >> 24);
    *p++ = static_cast<unsigned char>(value >> 16);
    *p++ = static_cast<unsigned char>(value >> 8);
    *p++ = static_cast<unsigned char>(value);
    return 1;
}

int cpy_utf8(uint32_t value, void *arg) {
    auto &p = *static_cast<unsigned char **>(arg);
    p += UTF8_putc(p, 4, value);  // the buffer was sized by out_utf8, so it fits
    return 1;
}

struct OutputType {
    int tag;
    int width;  // bytes per character, 0: UTF-8
};

// The first type left, in the order of preference.
OutputType choose_type(unsigned long types) {
    // clang-format off
    constexpr struct { unsigned long bit; OutputType out; } kOrder[] = {
        {B_ASN1_NUMERICSTRING,   {V_ASN1_NUMERICSTRING, 1}},
        {B_ASN1_PRINTABLESTRING, {V_ASN1_PRINTABLESTRING, 1}},
        {B_ASN1_IA5STRING,       {V_ASN1_IA5STRING, 1}},
        {B_ASN1_T61STRING,       {V_ASN1_T61STRING, 1}},
        {B_ASN1_BMPSTRING,       {V_ASN1_BMPSTRING, 2}},
        {B_ASN1_UNIVERSALSTRING, {V_ASN1_UNIVERSALSTRING, 4}},
    };
    // clang-format on
    for (const auto &o : kOrder) {
        if (types & o.bit) {
            return o.out;
        }
    }
    return {V_ASN1_UTF8STRING, 0};
}

// The output size in bytes (without the terminating zero), or -1 with an
// error raised.
long long output_size(const unsigned char *in, size_t len, int in_width, long nchar, int out_width) {
    switch (out_width) {
    case 1:
        return nchar;
    case 2:
        if (nchar > 0x3FFFFFFF) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STRING_TOO_LONG);
            return -1;
        }
        return 2LL * nchar;
    case 4:
        if (nchar > 0x1FFFFFFF) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STRING_TOO_LONG);
            return -1;
        }
        return 4LL * nchar;
    default:
        break;
    }
    int total = 0;
    const int r = traverse_string(in, len, in_width, out_utf8, &total);
    if (r < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, r == -2 ? ASN1_R_STRING_TOO_LONG : ASN1_R_INVALID_UTF8STRING);
        return -1;
    }
    return total;
}

// Writes the characters of in into out in the encoding of out_width.
void convert(unsigned char *out, const unsigned char *in, size_t len, int in_width, int out_width) {
    int (*cpy)(uint32_t, void *) = out_width == 1   ? cpy_asc
                                   : out_width == 2 ? cpy_bmp
                                   : out_width == 4 ? cpy_univ
                                                    : cpy_utf8;
    (void)traverse_string(in, len, in_width, cpy, &out);
}

// The number of characters of a text in a format, or -1 with an error.
long count_chars(const unsigned char *in, size_t len, int width) {
    switch (width) {
    case 1:
        return static_cast<long>(len);
    case 2:
        if (len & 1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_BMPSTRING_LENGTH);
            return -1;
        }
        return static_cast<long>(len / 2);
    case 4:
        if (len & 3) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_UNIVERSALSTRING_LENGTH);
            return -1;
        }
        return static_cast<long>(len / 4);
    case 0: {
        long n = 0;
        const int r = traverse_string(in, len, 0, count_char, &n);
        if (r < 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_UTF8STRING);
            return -1;
        }
        return n;
    }
    default:
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_FORMAT);
        return -1;
    }
}

int mbstring_ncopy(ASN1_STRING **out, const unsigned char *in, int len_in, int inform, unsigned long mask, long minsize,
                   long maxsize) noexcept {
    long long len = len_in;
    if (len == -1) {
        if (in == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
            return -1;
        }
        len = static_cast<long long>(std::strlen(reinterpret_cast<const char *>(in)));
    }
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    if (len >= INT_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STRING_TOO_LONG);
        return -1;
    }
    if (in == nullptr && len > 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    const auto n = static_cast<size_t>(len);
    if (mask == 0) {
        mask = DIRSTRING_TYPE;
    }
    const int in_width = format_width(inform);
    const long nchar = count_chars(in, n, in_width);
    if (nchar < 0) {
        return -1;
    }
    if (minsize > 0 && nchar < minsize) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_STRING_TOO_SHORT, "minsize=%ld", minsize);
        return -1;
    }
    if (maxsize > 0 && nchar > maxsize) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_STRING_TOO_LONG, "maxsize=%ld", maxsize);
        return -1;
    }

    unsigned long types = mask & kKnownTypes;
    if (types != mask) {
        types |= B_ASN1_UTF8STRING;
    }
    if (traverse_string(in, n, in_width, type_str, &types) < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_CHARACTERS);
        return -1;
    }
    const OutputType type = choose_type(types);
    if (out == nullptr) {
        return type.tag;
    }

    ASN1_STRING *dest = *out;
    const bool created = dest == nullptr;
    if (created) {
        dest = ASN1_STRING_type_new(type.tag);
        if (dest == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return -1;
        }
        *out = dest;
    } else {
        ASN1_STRING_set0(dest, nullptr, 0);
        dest->type = type.tag;
    }
    auto fail = [&] {
        if (created) {
            ASN1_STRING_free(dest);
            *out = nullptr;
        }
        return -1;
    };

    if (type.width == in_width) {
        // Already in the output encoding: a copy.
        if (!kvrl::asn1::kvrl_asn1_string_set_internal(
                dest, in != nullptr ? in : reinterpret_cast<const unsigned char *>(""), static_cast<int>(n), true)) {
            return fail();
        }
        return type.tag;
    }
    const long long size = output_size(in, n, in_width, nchar, type.width);
    if (size < 0) {
        return fail();
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size) + 1));
    if (buf == nullptr) {
        return fail();
    }
    convert(buf, in, n, in_width, type.width);
    buf[size] = 0;
    ASN1_STRING_set0(dest, buf, static_cast<int>(size));
    return type.tag;
}

}  // namespace

int UTF8_getc(const unsigned char *str, long len, uint32_t *val) noexcept {
    if (len <= 0) {
        return 0;
    }
    const unsigned char lead = str[0];
    int n;
    uint32_t v;
    uint32_t least;
    if (lead < 0x80) {
        *val = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2;
        v = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        v = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        v = lead & 0x07;
        least = 0x10000;
    } else {
        return -2;
    }
    if (len < n) {
        return -1;
    }
    for (int i = 1; i < n; ++i) {
        if ((str[i] & 0xC0) != 0x80) {
            return -3;
        }
        v = v << 6 | (str[i] & 0x3F);
    }
    if (v < least || v > 0x10FFFF) {
        return -4;
    }
    if (is_surrogate(v)) {
        return -2;
    }
    *val = v;
    return n;
}

int UTF8_putc(unsigned char *str, long len, uint32_t value) noexcept {
    if (value > 0x10FFFF || is_surrogate(value)) {
        return -2;
    }
    const int n = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (str == nullptr) {
        return n;
    }
    if (len < n) {
        return -1;
    }
    if (n == 1) {
        str[0] = static_cast<unsigned char>(value);
        return 1;
    }
    constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; --i) {
        str[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    str[0] = static_cast<unsigned char>(kLead[n] | value);
    return n;
}

extern "C" {

int ASN1_mbstring_ncopy(ASN1_STRING **out, const unsigned char *in, int len, int inform, unsigned long mask,
                        long minsize, long maxsize) {
    return mbstring_ncopy(out, in, len, inform, mask, minsize, maxsize);
}

int ASN1_mbstring_copy(ASN1_STRING **out, const unsigned char *in, int len, int inform, unsigned long mask) {
    return mbstring_ncopy(out, in, len, inform, mask, 0, 0);
}

int ASN1_PRINTABLE_type(const unsigned char *s, int max) {
    if (s == nullptr) {
        return V_ASN1_PRINTABLESTRING;
    }
    const size_t n = max < 0 ? std::strlen(reinterpret_cast<const char *>(s)) : static_cast<size_t>(max);
    bool ia5 = false;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] & 0x80) {
            return V_ASN1_T61STRING;
        }
        ia5 = ia5 || !is_printable(s[i]);
    }
    return ia5 ? V_ASN1_IA5STRING : V_ASN1_PRINTABLESTRING;
}

int ASN1_UNIVERSALSTRING_to_string(ASN1_UNIVERSALSTRING *s) {
    if (s == nullptr || s->type != V_ASN1_UNIVERSALSTRING || s->length < 0 || (s->length & 3) != 0) {
        return 0;
    }
    const int n = s->length / 4;
    for (int i = 0; i < n; ++i) {
        if (s->data[4 * i] != 0 || s->data[4 * i + 1] != 0 || s->data[4 * i + 2] != 0) {
            return 0;
        }
    }
    // A new buffer rather than a squeeze in place: the data may be borrowed.
    auto *text = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n) + 1));
    if (text == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        text[i] = s->data[4 * i + 3];
    }
    text[n] = 0;
    ASN1_STRING_set0(s, text, n);
    s->type = ASN1_PRINTABLE_type(text, n);
    return 1;
}

}  // extern "C"
