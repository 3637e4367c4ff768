// Text in ASN.1 strings: the UTF-8 reader and writer, the character walk
// of the four input formats, the string printer and the walker that prints
// the entries of a distinguished name.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// One character from len bytes of UTF-8 at str into *val: its byte count;
// 0 for len 0 or less; -1 cut short; -2 an invalid lead byte or a
// surrogate; -3 a bad continuation byte; -4 an overlong form or a value
// above 0x10FFFF.  A missing byte is reported before a bad one.
int UTF8_getc(const unsigned char *str, long len, uint32_t *val) noexcept;

// Writes value as UTF-8 into str (len bytes): its byte count; with a null
// str only the count.  -1 when str is too short (or len is 0 or less), -2
// for a surrogate or a value above 0x10FFFF.
int UTF8_putc(unsigned char *str, long len, uint32_t value) noexcept;

// Where the string printer's characters go: the output function takes
// its argument, the bytes and their count and answers 1 when it took them
// all, else 0.  It goes through the callback bridge.
using char_io = int(void *arg, const void *buf, int len);

// The width code flag: each character is written as UTF-8.
constexpr int BUF_TYPE_CONVUTF8 = 0x8;

// Writes the bytes to the BIO arg: 1 when it took them all or arg is null
// (counting), else 0.
int send_bio_chars(void *arg, const void *buf, int len);

// The string printer: one value under ASN1_STRFLGS_* flags (the higher
// bits of lflags are ignored) through io_ch, or only counted when arg is
// null.  The count of characters it produces, -1 on failure.
int do_print_ex(char_io *io_ch, void *arg, unsigned long lflags, const ASN1_STRING *str) noexcept;
int do_buf(const unsigned char *buf, int buflen, int type, unsigned short flags, char *quotes, char_io *io_ch,
           void *arg) noexcept;
int do_esc_char(uint32_t c, unsigned short flags, char *do_quotes, char_io *io_ch, void *arg) noexcept;

namespace kvrl::asn1 {

// Where the printers' text goes: a BIO, or nowhere when only counting.  A
// write succeeds when the BIO took every byte; a short write is a failure.
struct TextOut {
    BIO *bio;

    [[nodiscard]] bool put(const void *p, size_t n) const noexcept {
        if (bio == nullptr || n == 0) {
            return true;
        }
        return n <= INT_MAX && BIO_write(bio, p, static_cast<int>(n)) == static_cast<int>(n);
    }
    [[nodiscard]] bool put(const char *text) const noexcept { return put(text, std::strlen(text)); }
    // n blanks (none for n of 0 or less).
    [[nodiscard]] bool spaces(int n) const noexcept {
        static constexpr char kBlanks[] = "                    ";
        while (n > 0) {
            const int k = n < 20 ? n : 20;
            if (!put(kBlanks, static_cast<size_t>(k))) {
                return false;
            }
            n -= k;
        }
        return true;
    }
    // printf-style text of at most 255 characters.
    [[nodiscard]] bool format(const char *fmt, ...) const noexcept __attribute__((format(printf, 2, 3)));
};

// One attribute of a distinguished name, as the name printer reads it:
// entries of one RDN (multi-valued) carry the same set number.
struct NameEntry {
    const ASN1_OBJECT *object;
    const ASN1_STRING *value;
    int set;
};

// Prints the entries first to last (last to first under XN_FLAG_DN_REV)
// with the separators, field names and string flags of flags (XN_FLAG_* |
// ASN1_STRFLGS_*), indent blanks first (and after each line under
// XN_FLAG_SEP_MULTILINE).  The count of characters written, -1 on failure
// or for separator bits that name no separator.
int name_entries_print(BIO *out, std::span<const NameEntry> entries, int indent, unsigned long flags) noexcept;

}  // namespace kvrl::asn1
