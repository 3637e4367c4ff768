// The hex text form of INTEGER, ENUMERATED and string values (lines of
// upper-case hex pairs, a backslash at the end of a line that continues),
// written and read back, and the printers of raw bytes and big numbers that
// key and certificate printing use.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// Bytes per line of the hex text form.
constexpr int kBytesPerLine = 35;

// Writes the hex text form of the bytes ("empty" when there are none):
// the count of characters, or -1 on a failed write.
int write_hex(BIO *bp, const ASN1_STRING *a, bool sign, const char *empty) {
    int n = 0;
    if (sign && (a->type & V_ASN1_NEG)) {
        if (BIO_write(bp, "-", 1) != 1) {
            return -1;
        }
        n = 1;
    }
    if (a->length == 0) {
        const int len = static_cast<int>(std::strlen(empty));
        return BIO_write(bp, empty, len) == len ? n + len : -1;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < a->length; ++i) {
        if (i != 0 && i % kBytesPerLine == 0) {
            if (BIO_write(bp, "\\\n", 2) != 2) {
                return -1;
            }
            n += 2;
        }
        const char pair[2] = {kDigits[a->data[i] >> 4], kDigits[a->data[i] & 0x0F]};
        if (BIO_write(bp, pair, 2) != 2) {
            return -1;
        }
        n += 2;
    }
    return n;
}

bool is_hex(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_XDIGIT) != 0; }

// How the two readers cut a line and treat its first one.
enum class Form {
    kInteger,  // cut at the first character that is no hex digit; "00" in front skipped
    kString,   // cut at the last such character after the first; the first read may be the end
};

// Reads the hex text form into bs's data.  Errors: "short line", "odd
// number of chars", "non hex characters" (for an integer followed by
// "short line"), "too large" past INT_MAX bytes.
bool read_hex(BIO *bp, ASN1_STRING *bs, char *buf, int size, Form form) {
    unsigned char *s = nullptr;
    int num = 0, slen = 0;
    bool first = true;
    auto fail = [&](int reason) {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, reason);
        }
        KVRL_CLEAR_FREE(s, static_cast<size_t>(slen));
        return false;
    };
    for (;;) {
        int i = BIO_gets(bp, buf, size);
        if (i <= 0) {
            if (form == Form::kString && first) {
                ASN1_STRING_set0(bs, nullptr, 0);  // no input: an empty string
                return true;
            }
            return fail(ASN1_R_SHORT_LINE);
        }
        if (buf[i - 1] == '\n' && --i == 0) {
            return fail(ASN1_R_SHORT_LINE);
        }
        if (buf[i - 1] == '\r' && --i == 0) {
            return fail(ASN1_R_SHORT_LINE);
        }
        const bool again = buf[i - 1] == '\\';
        if (form == Form::kInteger) {
            int j = 0;
            while (j < i && is_hex(buf[j])) {
                ++j;
            }
            i = j;
        } else {
            for (int j = i - 1; j > 0; --j) {
                if (!is_hex(buf[j])) {
                    i = j;
                    break;
                }
            }
        }
        if (i < 2) {
            return fail(ASN1_R_SHORT_LINE);
        }
        const char *p = buf;
        if (form == Form::kInteger && first && p[0] == '0' && p[1] == '0') {
            p += 2;
            i -= 2;
        }
        first = false;
        if (i % 2 != 0) {
            return fail(ASN1_R_ODD_NUMBER_OF_CHARS);
        }
        const int bytes = i / 2;
        if (bytes > INT_MAX / 2 - num) {
            return fail(ASN1_R_TOO_LARGE);
        }
        if (num + bytes > slen) {
            auto *grown = static_cast<unsigned char *>(
                CRYPTO_mem_resize_wipe(s, static_cast<size_t>(slen), static_cast<size_t>(num + i), __FILE__, __LINE__));
            if (grown == nullptr) {
                return fail(0);
            }
            s = grown;
            slen = num + i;
        }
        for (int j = 0; j < bytes; ++j) {
            const int hi = KOVREL_hex_digit_value(static_cast<unsigned char>(p[2 * j]));
            const int lo = KOVREL_hex_digit_value(static_cast<unsigned char>(p[2 * j + 1]));
            if (hi < 0 || lo < 0) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NON_HEX_CHARACTERS);
                return fail(form == Form::kInteger ? ASN1_R_SHORT_LINE : 0);
            }
            s[num + j] = static_cast<unsigned char>(hi << 4 | lo);
        }
        num += bytes;
        if (!again) {
            break;
        }
    }
    ASN1_STRING_set0(bs, s, num);
    return true;
}

// A null value or line buffer would be written through, and a null BIO
// would read as the end of the input (for a string: an empty value and
// success), so all three are refused up front.
bool valid_target(BIO *bp, ASN1_STRING *bs, char *buf) {
    if (bp == nullptr || bs == nullptr || buf == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int i2a_ASN1_INTEGER(BIO *bp, const ASN1_INTEGER *a) { return a != nullptr ? write_hex(bp, a, true, "00") : 0; }

int i2a_ASN1_ENUMERATED(BIO *bp, const ASN1_ENUMERATED *a) { return i2a_ASN1_INTEGER(bp, a); }

int i2a_ASN1_STRING(BIO *bp, const ASN1_STRING *a, int type) {
    (void)type;
    return a != nullptr ? write_hex(bp, a, false, "0") : 0;
}

int a2i_ASN1_INTEGER(BIO *bp, ASN1_INTEGER *bs, char *buf, int size) {
    if (!valid_target(bp, bs, buf)) {
        return 0;
    }
    bs->type = V_ASN1_INTEGER;
    return read_hex(bp, bs, buf, size, Form::kInteger) ? 1 : 0;
}

// The enumerated reader is the integer reader: what it reads is an INTEGER
// (the text form carries no type), with the sign flag the value carries.
int a2i_ASN1_ENUMERATED(BIO *bp, ASN1_ENUMERATED *bs, char *buf, int size) {
    if (a2i_ASN1_INTEGER(bp, bs, buf, size) != 1) {
        return 0;
    }
    bs->type = V_ASN1_INTEGER | (bs->type & V_ASN1_NEG);
    return 1;
}

int a2i_ASN1_STRING(BIO *bp, ASN1_STRING *bs, char *buf, int size) {
    return valid_target(bp, bs, buf) && read_hex(bp, bs, buf, size, Form::kString) ? 1 : 0;
}

int ASN1_buf_print(BIO *bp, const unsigned char *buf, size_t buflen, int indent) {
    for (size_t i = 0; i < buflen; ++i) {
        if (i % 16 == 0) {
            if (i > 0 && BIO_write(bp, "\n", 1) != 1) {
                return 0;
            }
            if (!BIO_indent(bp, indent, 128)) {
                return 0;
            }
        }
        if (BIO_printf(bp, "%02x%s", buf[i], i + 1 == buflen ? "" : ":") <= 0) {
            return 0;
        }
    }
    return BIO_write(bp, "\n", 1) == 1 ? 1 : 0;
}

int ASN1_bn_print(BIO *bp, const char *number, const BIGNUM *num, unsigned char *ign, int indent) {
    (void)ign;
    if (num == nullptr) {
        return 1;
    }
    const char *neg = BN_is_negative(num) ? "-" : "";
    if (!BIO_indent(bp, indent, 128)) {
        return 0;
    }
    if (BN_is_zero(num)) {
        return BIO_printf(bp, "%s 0\n", number) > 0 ? 1 : 0;
    }
    const int bytes = BN_num_bytes(num);
    if (bytes <= BN_BYTES) {
        const unsigned long w = BN_get_word(num);
        return BIO_printf(bp, "%s %s%lu (%s0x%lx)\n", number, neg, w, neg, w) > 0 ? 1 : 0;
    }
    if (BIO_printf(bp, "%s%s\n", number, *neg == '-' ? " (Negative)" : "") <= 0) {
        return 0;
    }
    auto *mag = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(bytes)));
    if (mag == nullptr) {
        return 0;
    }
    const int n = BN_bn2bin(num, mag);
    const int r = n == bytes && ASN1_buf_print(bp, mag, static_cast<size_t>(n), indent + 4) ? 1 : 0;
    KVRL_CLEAR_FREE(mag, static_cast<size_t>(bytes));
    return r;
}

}  // extern "C"
