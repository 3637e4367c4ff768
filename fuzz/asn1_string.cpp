// Character strings: conversion of text into the narrowest permitted string
// type, conversion to UTF-8, the UTF-8 reader and writer, and the string
// and name printers.  The input is
//   byte 0     the input format (low two bits: UTF-8, one byte, BMP, universal)
//   bytes 1-2  the mask of permitted types (little-endian)
//   byte 3     string print flags (the low eight)
//   byte 4     a string type for printing the raw text, and three more flags
//   the rest   the text
// Properties: every conversion stays within its input (ASan), makes a type
// the mask permits, and is exactly what the type-only call answers; a
// conversion of text that is valid Unicode converts back to the same UTF-8
// and forward again to the same string; the printers count exactly what
// they write; the UTF-8 reader's characters write back as the bytes read.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kMaxText = 4096;
constexpr int kFormats[4] = {MBSTRING_UTF8, MBSTRING_ASC, MBSTRING_BMP, MBSTRING_UNIV};
constexpr unsigned long kKnownTypes = 0x2917;

struct StringFree {
    void operator()(ASN1_STRING *s) const { ASN1_STRING_free(s); }
};

// What a memory BIO holds, taken out of it.
std::string drain(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    std::string out = n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
    (void)BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
    return out;
}

// The printer counts what it writes, and fails the same way both times.
void check_print(const ASN1_STRING *s, unsigned long flags) {
    const int counted = ASN1_STRING_print_ex(nullptr, s, flags);
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);
    const int written = ASN1_STRING_print_ex(b, s, flags);
    const std::string out = drain(b);
    BIO_free(b);
    FUZZ_CHECK(counted == written);
    FUZZ_CHECK(written < 0 || static_cast<size_t>(written) == out.size());
}

void check_utf8_reader(const unsigned char *p, size_t n) {
    while (n > 0) {
        uint32_t v = 0;
        const int k = UTF8_getc(p, static_cast<long>(n), &v);
        FUZZ_CHECK(k != 0 && k <= 4 && (k < 0 || static_cast<size_t>(k) <= n));
        if (k < 0) {
            ++p;  // resynchronise on the next byte
            --n;
            continue;
        }
        FUZZ_CHECK(v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF));
        unsigned char again[4];
        FUZZ_CHECK(UTF8_putc(again, sizeof again, v) == k);
        FUZZ_CHECK(std::memcmp(again, p, static_cast<size_t>(k)) == 0);  // one encoding per character
        p += k;
        n -= static_cast<size_t>(k);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 5) {
        return;
    }
    const int inform = kFormats[data[0] & 3];
    const unsigned long mask = data[1] | static_cast<unsigned long>(data[2]) << 8;
    const unsigned long flags = data[3] | static_cast<unsigned long>(data[4] & 0xE0) << 3;
    const int raw_type = data[4] & 0x1F;
    const unsigned char *text = data.data() + 5;
    const size_t n = std::min(data.size() - 5, kMaxText);
    const int len = static_cast<int>(n);

    check_utf8_reader(text, n);

    ASN1_STRING *made = nullptr;
    const int type = ASN1_mbstring_copy(&made, text, len, inform, mask);
    std::unique_ptr<ASN1_STRING, StringFree> s(made);
    FUZZ_CHECK(type == ASN1_mbstring_copy(nullptr, text, len, inform, mask));
    if (type < 0) {
        FUZZ_CHECK(made == nullptr);
    } else {
        FUZZ_CHECK(made != nullptr && made->type == type && made->data != nullptr);
        FUZZ_CHECK(made->data[made->length] == 0);
        const unsigned long asked = mask == 0 ? DIRSTRING_TYPE : mask;
        const unsigned long allowed = (asked & kKnownTypes) | ((asked & ~kKnownTypes) != 0 ? B_ASN1_UTF8STRING : 0);
        FUZZ_CHECK((ASN1_tag2bit(type) & allowed) != 0);
        FUZZ_CHECK(type != V_ASN1_BMPSTRING || made->length % 2 == 0);
        FUZZ_CHECK(type != V_ASN1_UNIVERSALSTRING || made->length % 4 == 0);
    }

    // The text as UTF-8, when it is Unicode.
    ASN1_STRING *as_utf8 = nullptr;
    const int u = ASN1_mbstring_copy(&as_utf8, text, len, inform, B_ASN1_UTF8STRING);
    std::unique_ptr<ASN1_STRING, StringFree> in_utf8(as_utf8);
    if (type >= 0 && u >= 0) {
        unsigned char *back = nullptr;
        const int blen = ASN1_STRING_to_UTF8(&back, made);
        FUZZ_CHECK(blen == as_utf8->length);
        FUZZ_CHECK(blen == 0 || std::memcmp(back, as_utf8->data, static_cast<size_t>(blen)) == 0);
        // The same characters with only the type made allowed make it again.
        ASN1_STRING *again = nullptr;
        const int t2 = ASN1_mbstring_copy(&again, back, blen, MBSTRING_UTF8, ASN1_tag2bit(type));
        std::unique_ptr<ASN1_STRING, StringFree> owned(again);
        FUZZ_CHECK(t2 == type && again->length == made->length);
        FUZZ_CHECK(made->length == 0 || std::memcmp(again->data, made->data, static_cast<size_t>(made->length)) == 0);
        KOVREL_free(back);
    }

    // The raw bytes as a string of any type, printed under the flags.
    ASN1_STRING *raw = ASN1_STRING_new();
    FUZZ_CHECK(raw != nullptr);
    FUZZ_CHECK(ASN1_STRING_set1_data(raw, text, len) == 1);
    raw->type = raw_type;
    check_print(raw, flags);
    if (made != nullptr) {
        check_print(made, flags);
    }
    unsigned char *raw_utf8 = nullptr;
    const int r = ASN1_STRING_to_UTF8(&raw_utf8, raw);
    FUZZ_CHECK(r < 0 || (raw_utf8 != nullptr && raw_utf8[r] == 0));
    KOVREL_free(raw_utf8);

    // A name of the two values, under every separator.
    ASN1_OBJECT *cn = OBJ_nid2obj(NID_CN);
    ASN1_OBJECT *unknown = OBJ_txt2obj("1.2.3.4.5", 1);
    const kvrl::asn1::NameEntry entries[] = {{cn, raw, 0},
                                             {unknown, made != nullptr ? made : raw, data[0] & 4 ? 0 : 1}};
    for (unsigned long sep = 0; sep <= 5; ++sep) {
        const unsigned long name_flags = flags | sep << 16 | (data[0] & 0xFCUL) << 18;
        BIO *b = BIO_new(BIO_s_mem());
        const int w = kvrl::asn1::name_entries_print(b, entries, data[0] >> 5, name_flags);
        FUZZ_CHECK(w < 0 || static_cast<size_t>(w) == drain(b).size());
        FUZZ_CHECK(w == kvrl::asn1::name_entries_print(nullptr, entries, data[0] >> 5, name_flags));
        BIO_free(b);
    }
    ASN1_OBJECT_free(unknown);
    ASN1_STRING_free(raw);
    ERR_clear_all();
}
