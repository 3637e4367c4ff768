// Printing of string values and of the entries of distinguished names:
// the escapes of RFC 4514 (and its predecessor RFC 2253), of RFC 4515
// filters, of control and high characters, quoting, hex dumps of values
// that are no text, and the conversion of any character string to UTF-8.
#include "internal/asn1_text.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Character classes of the characters below 128.
constexpr uint16_t kRfc2253 = 0x0001;      // must be escaped in a DN value (RFC 4514 2.4)
constexpr uint16_t kControl = 0x0002;      // a control character
constexpr uint16_t kQuotable = 0x0008;     // quoting protects it
constexpr uint16_t kPrintable = 0x0010;    // printable
constexpr uint16_t kFirstEsc = 0x0020;     // escaped at the start of a value (space, '#')
constexpr uint16_t kLastEsc = 0x0040;      // escaped at the end of a value (space)
constexpr uint16_t kRfc2254 = 0x0400;      // must be escaped in an LDAP filter value (RFC 4515 3)
constexpr uint16_t kLetterDigit = 0x1000;  // letters and digits
constexpr uint16_t kDot = 0x2000;
constexpr uint16_t kMinus = 0x4000;
constexpr uint16_t kStar = 0x8000;

// do_print_ex masks the caller's flags with this. The bits 0x20 and 0x40 are outside the mask,
// which leaves them free for kFirstEsc and kLastEsc when do_buf marks a character's position.
constexpr unsigned long kEscapeFlags = ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB |
                                       ASN1_STRFLGS_ESC_QUOTE | ASN1_STRFLGS_ESC_2254;
static_assert(kEscapeFlags == 0x40F);
// do_esc_char relies on this when it ands the flags with a class word. For ',' the class is
// 0x0019; with the RFC 2253 and quote flags (0x0009) the result is 0x0009, which means "special,
// and quoting will do".
static_assert(ASN1_STRFLGS_ESC_QUOTE == kQuotable && ASN1_STRFLGS_ESC_2253 == kRfc2253 &&
                  ASN1_STRFLGS_ESC_CTRL == kControl && ASN1_STRFLGS_ESC_2254 == kRfc2254,
              "a class bit and the escape flag that acts on it are the same bit");

// Used only for c below 128, at compile time, to fill char_type. The classes are or-ed, as one
// character can need care under several rules.
constexpr uint16_t class_of(unsigned c) {
    if (c == 0) {
        return kRfc2254 | kControl;
    }
    if (c < 0x20 || c == 0x7F) {
        return kControl;
    }
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return kLetterDigit | kPrintable;
    }
    switch (c) {
    case ' ':
        return kLastEsc | kFirstEsc | kPrintable | kQuotable;
    case '#':
        return kFirstEsc | kQuotable;
    case '"':
        // Not quotable: inside a quoted value a bare '"' would end the quoting, so this one takes
        // a backslash even when quoting is on. The backslash below is left out of kQuotable as
        // well.
        return kRfc2253;
    case '\\':
        return kRfc2254 | kRfc2253;
    case '+':
    case ',':
        return kPrintable | kQuotable | kRfc2253;
    case ';':
    case '<':
    case '>':
        return kQuotable | kRfc2253;
    case '(':
    case ')':
        return kRfc2254 | kPrintable;
    case '*':
        return kStar | kRfc2254;
    case '\'':
    case '/':
    case ':':
    case '=':
    case '?':
        return kPrintable;
    case '.':
        return kDot | kPrintable;
    case '-':
        return kMinus | kPrintable;
    default:
        return 0;  // ! $ % & @ [ ] ^ _ ` { | } ~
    }
}

struct CharTypes {
    uint16_t v[128];
    constexpr CharTypes() : v{} {
        for (unsigned c = 0; c < 128; ++c) {
            v[c] = class_of(c);
        }
    }
};
constexpr CharTypes char_type;
// The cast to unsigned char stops a signed char from becoming a huge index.
constexpr uint16_t class_word(char c) { return char_type.v[static_cast<unsigned char>(c)]; }
static_assert(class_word(' ') == 0x0078 && class_word('#') == 0x0028 && class_word('\\') == 0x0401 &&
              class_word(',') == 0x0019 && class_word('<') == 0x0009 && class_word('*') == 0x8400 &&
              class_word('\0') == 0x0402 && class_word('a') == 0x1010 && class_word('~') == 0);

// Character width codes (bytes per character; 0: UTF-8) by universal tag;
// BUF_TYPE_CONVUTF8 may be or-ed into a code.
constexpr int kWidthMask = 0x7;

// clang-format off
constexpr signed char tag2nbyte[31] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  0, -1, -1, -1,
    -1, -1,  1,  1,  1, -1,  1,  1,  1, -1,  1, -1,  4, -1,  2,
};
// clang-format on

// Writes n bytes through the output function; none is given in a counting
// pass.
bool emit(char_io *io_ch, void *arg, const void *buf, int n) {
    // Without an output function this reports success and writes nothing, so the same code can
    // count first and write later.
    return io_ch == nullptr || kvrl::call_app(io_ch, arg, buf, n) != 0;
}

}  // namespace

// One character under the escape flags (with CHARTYPE_FIRST_ESC_2253 or
// CHARTYPE_LAST_ESC_2253 for the first or last character of a value): the
// count written, -1 on failure.  Sets *do_quotes when the character asks
// for the value to be quoted rather than escaped.
int do_esc_char(uint32_t c, unsigned short flags, char *do_quotes, char_io *io_ch, void *arg) noexcept {
    // The longest form is a backslash, 'W' and eight digits, 10 characters and a NUL.
    char buf[12];
    if (c > 0x10FFFF) {
        return -1;
    }
    // Characters above one byte are written as hex escapes whatever the flags say: U+1F600 becomes
    // \W0001F600 (10 characters) and U+20AC below becomes \U20AC (6).
    if (c >= 0x10000) {
        std::snprintf(buf, sizeof buf, "\\W%08lX", static_cast<unsigned long>(c));
        return emit(io_ch, arg, buf, 10) ? 10 : -1;
    }
    if (c >= 0x100) {
        std::snprintf(buf, sizeof buf, "\\U%04lX", static_cast<unsigned long>(c));
        return emit(io_ch, arg, buf, 6) ? 6 : -1;
    }
    const auto ch = static_cast<unsigned char>(c);
    // Bytes from 0x80 up have no table entry and answer only to the MSB flag. The c >= 0x80 test
    // also keeps the index within the 128 entries.
    const unsigned long cls = c >= 0x80 ? (flags & ASN1_STRFLGS_ESC_MSB) : (flags & char_type.v[c]);
    if (cls & (kRfc2253 | kFirstEsc | kLastEsc)) {
        // The character goes out bare and only the request for quotes is recorded; the caller has
        // to write the quotes. do_quotes may be null, as in the second pass of do_print_ex, where
        // the answer is already known.
        if (cls & kQuotable) {
            if (do_quotes != nullptr) {
                *do_quotes = 1;
            }
            return emit(io_ch, arg, &ch, 1) ? 1 : -1;
        }
        const char esc[2] = {'\\', static_cast<char>(ch)};
        return emit(io_ch, arg, esc, 2) ? 2 : -1;
    }
    // These become a backslash and two hex digits: a newline under the control flag gives \0A, and
    // '*' under the filter flag gives \2A.
    if (cls & (kRfc2254 | kControl | ASN1_STRFLGS_ESC_MSB)) {
        std::snprintf(buf, sizeof buf, "\\%02X", static_cast<unsigned>(ch));
        return emit(io_ch, arg, buf, 3) ? 3 : -1;
    }
    // With any escaping on, a plain backslash must be doubled even if its own class was not asked
    // for; otherwise a reader could not tell it from the start of an escape.
    if (ch == '\\' && (flags & kEscapeFlags)) {
        return emit(io_ch, arg, "\\\\", 2) ? 2 : -1;
    }
    return emit(io_ch, arg, &ch, 1) ? 1 : -1;
}

// The characters of a value read with width code type (BUF_TYPE_CONVUTF8
// or-ed in: each character is written as UTF-8, byte by byte): the count
// written (or that would be, without an output function), -1 on failure.
int do_buf(const unsigned char *buf, int buflen, int type, unsigned short flags, char *quotes, char_io *io_ch,
           void *arg) noexcept {
    const int width = type & kWidthMask;
    // Checking the length up front lets the loop read 4 or 2 bytes at a time and still land
    // exactly on end, which its p != end test needs.
    if (width == 4 && (buflen & 3) != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_UNIVERSALSTRING_LENGTH);
        return -1;
    }
    if (width == 2 && (buflen & 1) != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_BMPSTRING_LENGTH);
        return -1;
    }
    const bool rfc2253 = (flags & ASN1_STRFLGS_ESC_2253) != 0;
    const unsigned char *p = buf;
    const unsigned char *const end = buf + (buflen > 0 ? buflen : 0);
    long long total = 0;
    while (p != end) {
        // Position matters only under RFC 2253 escaping: a space is special at either end of a
        // value but plain in the middle. The position bit is or-ed into the flags, where it meets
        // the matching class bit of the character.
        unsigned short where = p == buf && rfc2253 ? kFirstEsc : 0;
        uint32_t c;
        switch (width) {
        case 4:
            c = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                static_cast<uint32_t>(p[2]) << 8 | p[3];
            p += 4;
            break;
        case 2:
            c = static_cast<uint32_t>(p[0]) << 8 | p[1];
            p += 2;
            break;
        case 1:
            c = *p++;
            break;
        case 0: {
            // UTF8_getc gets the number of bytes left, so a sequence cut off by the end of the
            // value fails instead of reading past it.
            const int n = UTF8_getc(p, end - p, &c);
            if (n < 0) {
                return -1;
            }
            p += n;
            break;
        }
        default:
            return -1;
        }
        // Tested after the character has been read, since only then does p show whether anything
        // follows.
        if (p == end && rfc2253) {
            where = kLastEsc;  // a one-character value is its last character
        }
        const auto cflags = static_cast<unsigned short>(flags | where);
        // Each UTF-8 byte is escaped on its own, so with the MSB flag U+00E9 becomes C3 A9 and
        // prints as \C3\A9, 6 characters. The position bits do no harm to the bytes of a
        // multi-byte character, which are all 0x80 or above and skip the class table.
        if (type & BUF_TYPE_CONVUTF8) {
            unsigned char utf8[4];
            const int n = UTF8_putc(utf8, sizeof utf8, c);
            if (n < 0) {
                return -1;
            }
            for (int i = 0; i < n; ++i) {
                const int r = do_esc_char(utf8[i], cflags, quotes, io_ch, arg);
                if (r < 0) {
                    return -1;
                }
                total += r;
            }
        } else {
            const int r = do_esc_char(c, cflags, quotes, io_ch, arg);
            if (r < 0) {
                return -1;
            }
            total += r;
        }
        // Checked after each character, so the long long total stays far from its own limit and
        // the final cast to int keeps the value.
        if (total > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(total);
}

namespace {

// The DER of a value as an ANY of its own type.
int value_der(const ASN1_STRING *str, unsigned char **der) {
    int type = str->type;
    if (type == V_ASN1_NEG_INTEGER || type == V_ASN1_NEG_ENUMERATED) {
        type &= ~V_ASN1_NEG;  // the sign travels in the value
    }
    if (type == V_ASN1_BOOLEAN || type == V_ASN1_OBJECT || type == V_ASN1_NULL) {
        // An ANY holds these as other records: the bytes are the content.
        const int total = ASN1_object_size(0, str->length, type);
        if (total < 0) {
            return -1;
        }
        *der = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(total)));
        if (*der == nullptr) {
            return -1;
        }
        unsigned char *p = *der;
        // Writes the header and moves p past it, so the content is copied right behind.
        ASN1_put_object(&p, 0, str->length, type, V_ASN1_UNIVERSAL);
        if (str->length > 0) {
            std::memcpy(p, str->data, static_cast<size_t>(str->length));
        }
        return total;
    }
    if ((type < 0 || type > 30) && type != V_ASN1_OTHER) {
        return -1;
    }
    // A temporary wrapper that only points at str and owns nothing, so it must not be freed. The
    // const cast is there because the ASN1_TYPE member is not const.
    ASN1_TYPE any{};
    any.type = type;
    any.value.asn1_string = const_cast<ASN1_STRING *>(str);
    *der = nullptr;
    // The null *der set above makes the encoder allocate the buffer, which dump_value then owns.
    return i2d_ASN1_TYPE(&any, der);
}

// "#" and the value in hexadecimal: its content, or under
// ASN1_STRFLGS_DUMP_DER its whole DER.
long long dump_value(const ASN1_STRING *str, unsigned long flags, char_io *io_ch, void *arg) {
    const unsigned char *bytes = str->data;
    long long n = str->length > 0 ? str->length : 0;
    kvrl::OwnedBlock<> der;
    if (flags & ASN1_STRFLGS_DUMP_DER) {
        unsigned char *p = nullptr;
        const int len = value_der(str, &p);
        // Ownership is taken before the length is checked, so a buffer is released on each way out
        // of the function.
        der.reset(p);
        if (len < 0) {
            return -1;
        }
        bytes = p;
        n = len;
    }
    if (!emit(io_ch, arg, "#", 1)) {
        return -1;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (long long i = 0; i < n; ++i) {
        const char pair[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
        if (!emit(io_ch, arg, pair, 2)) {
            return -1;
        }
    }
    // One '#' and two digits per byte. An OCTET STRING holding 41 42 gives #4142, so 5; with its
    // DER dumped it gives #04024142, so 9. The result is long long because twice an int length can
    // pass INT_MAX.
    return 1 + 2 * n;
}

// Adds n to *total; false when the sum passes the range of an int.
bool add_count(long long *total, long long n) {
    *total += n;
    return *total <= INT_MAX;
}

}  // namespace

namespace kvrl::asn1 {

// Writes at most 255 characters. A longer result fails as a whole instead of going out cut short,
// so long or unbounded text should go through put.
bool TextOut::format(const char *fmt, ...) const noexcept {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return n >= 0 && n < static_cast<int>(sizeof buf) && put(buf, static_cast<size_t>(n));
}

// The range check keeps the index inside the 31 entries; tags outside it get -1, like tags that
// are not character strings.
int tag_to_width(int type) noexcept { return type < 0 || type > 30 ? -1 : tag2nbyte[type]; }

}  // namespace kvrl::asn1

int send_bio_chars(void *arg, const void *buf, int len) {
    return kvrl::asn1::TextOut{static_cast<BIO *>(arg)}.put(buf, len > 0 ? static_cast<size_t>(len) : 0) ? 1 : 0;
}

// Prints one value and returns the character count, or -1. The value is walked twice: the first
// do_buf only counts and finds out whether quotes are needed, since the opening quote must be
// written before the first character; the second one writes. An error on output can leave part of
// the text written.
int do_print_ex(char_io *io_ch, void *arg, unsigned long lflags, const ASN1_STRING *str) noexcept {
    if (str == nullptr) {
        return -1;
    }
    long long total = 0;
    if (lflags & ASN1_STRFLGS_SHOW_TYPE) {
        const char *name = ASN1_tag2str(str->type);
        const int len = static_cast<int>(std::strlen(name));
        if (!emit(io_ch, arg, name, len) || !emit(io_ch, arg, ":", 1)) {
            return -1;
        }
        // The 1 is for the colon after the type name.
        total += len + 1;
    }
    int type;
    // Picks how the bytes are read: -1 means a hex dump, other values are width codes for do_buf.
    // DUMP_ALL wins over IGNORE_TYPE, which reads one byte per character whatever the tag says.
    if (lflags & ASN1_STRFLGS_DUMP_ALL) {
        type = -1;
    } else if (lflags & ASN1_STRFLGS_IGNORE_TYPE) {
        type = 1;
    } else {
        type = str->type > 0 && str->type < 31 ? tag2nbyte[str->type] : -1;
        // A tag without a character width is dumped only on request; otherwise its bytes are
        // printed as if they were one-byte characters.
        if (type == -1 && !(lflags & ASN1_STRFLGS_DUMP_UNKNOWN)) {
            type = 1;
        }
    }
    if (type == -1) {
        const long long n = dump_value(str, lflags, io_ch, arg);
        return n >= 0 && add_count(&total, n) ? static_cast<int>(total) : -1;
    }
    // Without this flag characters are written by code point, so U+20AC comes out as \U20AC; with
    // it the UTF-8 bytes E2 82 AC go through the escapes one by one.
    if (lflags & ASN1_STRFLGS_UTF8_CONVERT) {
        // UTF-8 text stays as it is; its bytes are escaped one by one.
        type = type == 0 ? 1 : type | BUF_TYPE_CONVUTF8;
    }
    const auto esc = static_cast<unsigned short>(lflags & kEscapeFlags);
    char quotes = 0;
    const int n = do_buf(str->data, str->length, type, esc, &quotes, nullptr, nullptr);
    // The two quotes count as well. The value a,b under RFC 2253 escaping with quoting counts 3 +
    // 2 = 5; without quoting it prints as a\,b and counts 4.
    if (n < 0 || !add_count(&total, static_cast<long long>(n) + (quotes ? 2 : 0))) {
        return -1;
    }
    // With no destination only the length is wanted, and the counting pass has already produced
    // it.
    if (arg == nullptr) {
        return static_cast<int>(total);
    }
    if (quotes && !emit(io_ch, arg, "\"", 1)) {
        return -1;
    }
    // The quotes argument is null because the decision was made in the first pass. Type and flags
    // must be the same as there, or the returned count would not match the output.
    if (do_buf(str->data, str->length, type, esc, nullptr, io_ch, arg) < 0) {
        return -1;
    }
    if (quotes && !emit(io_ch, arg, "\"", 1)) {
        return -1;
    }
    return static_cast<int>(total);
}

namespace kvrl::asn1 {

// Prints a distinguished name as a run of attribute=value pairs and returns the characters
// written, indent included, or -1. An empty list yields just the indent. The flags also go to
// do_print_ex, so one word controls both the layout and the escaping of the values.
int name_entries_print(BIO *bio, std::span<const NameEntry> entries, int indent, unsigned long flags) noexcept {
    const char *sep_dn;
    const char *sep_mv;
    switch (flags & XN_FLAG_SEP_MASK) {
    case XN_FLAG_SEP_MULTILINE:
        sep_dn = "\n";
        sep_mv = " + ";
        break;
    case XN_FLAG_SEP_COMMA_PLUS:
        sep_dn = ",";
        sep_mv = "+";
        break;
    case XN_FLAG_SEP_CPLUS_SPC:
        sep_dn = ", ";
        sep_mv = " + ";
        break;
    case XN_FLAG_SEP_SPLUS_SPC:
        sep_dn = "; ";
        sep_mv = " + ";
        break;
    // A separator style must be chosen: flags without one of the four above are refused before
    // anything is written.
    default:
        return -1;
    }
    if (indent < 0) {
        indent = 0;
    }
    const TextOut out{bio};
    long long total = indent;
    if (!out.spaces(indent)) {
        return -1;
    }
    // Only a multi-line name repeats the indent after each separator.
    const int line_indent = (flags & XN_FLAG_SEP_MASK) == XN_FLAG_SEP_MULTILINE ? indent : 0;
    const char *sep_eq = (flags & XN_FLAG_SPC_EQ) ? " = " : "=";
    const unsigned long fn = flags & XN_FLAG_FN_MASK;
    const size_t count = entries.size();
    int prev_set = 0;
    for (size_t i = 0; i < count; ++i) {
        // Reversal only changes the index: with three entries, i = 0, 1, 2 reads entries 2, 1, 0.
        // Entries of one set stay adjacent, so the set comparison below works in both directions.
        const NameEntry &e = entries[(flags & XN_FLAG_DN_REV) ? count - 1 - i : i];
        if (i > 0) {
            // Neighbours with the same set number form one multi-valued RDN and are joined by the
            // "+" separator; a change of number starts a new RDN. The check on i keeps the initial
            // prev_set from being compared with the first entry.
            if (e.set == prev_set) {
                if (!out.put(sep_mv)) {
                    return -1;
                }
                total += static_cast<long long>(std::strlen(sep_mv));
            } else {
                if (!out.put(sep_dn) || !out.spaces(line_indent)) {
                    return -1;
                }
                // In a multi-line name with indent 4, each new line adds 1 + 4 = 5 characters.
                total += static_cast<long long>(std::strlen(sep_dn)) + line_indent;
            }
        }
        prev_set = e.set;
        // Looked up even when no field names are printed, because the choice to dump unknown
        // attributes further down needs it.
        const int nid = OBJ_obj2nid(e.object);
        // Without field names the equals sign is dropped too, leaving only the values.
        if (fn != XN_FLAG_FN_NONE) {
            char dotted[80];
            const char *name = nullptr;
            size_t width = 0;
            if (nid != NID_UNDEF && fn == XN_FLAG_FN_SN) {
                name = OBJ_nid2sn(nid);
                width = 10;
            } else if (nid != NID_UNDEF && fn == XN_FLAG_FN_LN) {
                name = OBJ_nid2ln(nid);
                width = 25;
            }
            if (name == nullptr) {
                // XN_FLAG_FN_OID, an attribute the database does not know, or one without that name
                if (OBJ_obj2txt(dotted, sizeof dotted, e.object, 1) < 0) {
                    return -1;
                }
                name = dotted;
                width = 0;
            }
            const size_t len = std::strlen(name);
            if (!out.put(name, len)) {
                return -1;
            }
            total += static_cast<long long>(len);
            // Pads names to a common column: the short name "CN" gets 10 - 2 = 8 spaces. A name
            // already as wide as the column gets none, and the test also prevents the unsigned
            // subtraction from wrapping. Dotted numbers have width 0 and are never padded.
            if (len < width && (flags & XN_FLAG_FN_ALIGN)) {
                if (!out.spaces(static_cast<int>(width - len))) {
                    return -1;
                }
                total += static_cast<long long>(width - len);
            }
            if (!out.put(sep_eq)) {
                return -1;
            }
            total += static_cast<long long>(std::strlen(sep_eq));
        }
        // An attribute the object database does not know has no known syntax, so on request its
        // value is dumped in hex instead of being printed as text.
        const unsigned long value_flags =
            flags | (nid == NID_UNDEF && (flags & XN_FLAG_DUMP_UNKNOWN_FIELDS) ? ASN1_STRFLGS_DUMP_ALL : 0);
        const int n = do_print_ex(send_bio_chars, bio, value_flags, e.value);
        if (n < 0 || !add_count(&total, n)) {
            return -1;
        }
    }
    return total <= INT_MAX ? static_cast<int>(total) : -1;
}

}  // namespace kvrl::asn1

extern "C" {

// Returns the number of characters printed, or -1 on failure or for a null string.
int ASN1_STRING_print_ex(BIO *out, const ASN1_STRING *str, unsigned long flags) {
    return do_print_ex(send_bio_chars, out, flags, str);
}

int ASN1_STRING_to_UTF8(unsigned char **out, const ASN1_STRING *in) {
    // Rejects tags outside the table before indexing it, then those that are not character
    // strings. *out is left untouched on failure.
    if (out == nullptr || in == nullptr || in->type < 0 || in->type > 30 || tag2nbyte[in->type] == -1) {
        return -1;
    }
    ASN1_STRING tmp{};
    // Pointing slot at tmp makes the conversion fill this record on the stack instead of
    // allocating a new one, so only the byte buffer is on the heap.
    ASN1_STRING *slot = &tmp;
    const int ret =
        ASN1_mbstring_copy(&slot, in->data, in->length, MBSTRING_FLAG | tag2nbyte[in->type], B_ASN1_UTF8STRING);
    if (ret < 0) {
        return -1;
    }
    *out = tmp.data;
    // The buffer passes to the caller, who must free it; tmp goes out of scope without releasing
    // it.
    return tmp.length;
}

// Prints byte by byte, with '.' for whatever is not printable ASCII, a newline or a carriage
// return. The type is ignored, so the letter A in a BMPString (00 41) prints as ".A". Returns 1 on
// success, 0 for a null string or a short write.
int ASN1_STRING_print(BIO *bp, const ASN1_STRING *v) {
    if (v == nullptr) {
        return 0;
    }
    char buf[80];
    int n = 0;
    for (int i = 0; i < v->length; ++i) {
        const unsigned char c = v->data[i];
        buf[n++] = (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r' ? static_cast<char>(c) : '.';
        // Flushes each time the 80 bytes are full, so n is below 80 at the next store.
        if (n == static_cast<int>(sizeof buf)) {
            if (BIO_write(bp, buf, n) != n) {
                return 0;
            }
            n = 0;
        }
    }
    // Writes what is left over. With nothing pending, as for an empty string or exactly 80
    // characters, it succeeds without another write.
    return n == 0 || BIO_write(bp, buf, n) == n ? 1 : 0;
}

}  // extern "C"
