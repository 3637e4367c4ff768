// The hex text form of INTEGER, ENUMERATED and string values read from
// lines (a2i_ASN1_INTEGER, _ENUMERATED, _STRING): the first byte picks the
// reader and the size of its line buffer (an exact-size block, so that a
// write past it is caught), the rest is the text.  What reads writes back
// (i2a_*) to text that reads to the same bytes (an INTEGER loses one
// leading zero byte, which the text form takes for padding; an empty
// string is left out).
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <cstring>
#include <vector>

namespace {

BIO *text_bio(const void *p, size_t n) {
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);
    if (n > 0) {
        FUZZ_CHECK(BIO_write(b, p, static_cast<int>(n)) == static_cast<int>(n));
    }
    BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    return b;
}

int read(int kind, BIO *in, ASN1_STRING *s, char *buf, int size) {
    switch (kind) {
    case 0:
        return a2i_ASN1_INTEGER(in, s, buf, size);
    case 1:
        return a2i_ASN1_ENUMERATED(in, s, buf, size);
    default:
        return a2i_ASN1_STRING(in, s, buf, size);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const int kind = data[0] % 3;
    const int size = 2 + (data[0] >> 2) % 62;
    std::vector<char> buf(static_cast<size_t>(size));
    BIO *in = text_bio(data.data() + 1, data.size() - 1);
    ASN1_STRING *s = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    FUZZ_CHECK(s != nullptr);
    const int r = read(kind, in, s, buf.data(), size);
    ERR_clear_all();
    BIO_free(in);
    FUZZ_CHECK(r == 0 || r == 1);
    // An empty string writes as "0", which is no line of the form: it
    // reads back only as an input that ends at once.
    if (r == 1 && !(kind == 2 && s->length == 0)) {
        FUZZ_CHECK(s->length >= 0 && (s->length == 0 || s->data != nullptr));
        // Both number readers give an INTEGER, the enumerated one included.
        FUZZ_CHECK(s->type == (kind < 2 ? V_ASN1_INTEGER : V_ASN1_OCTET_STRING));
        BIO *text = BIO_new(BIO_s_mem());
        const int n = kind < 2 ? i2a_ASN1_INTEGER(text, s) : i2a_ASN1_STRING(text, s, 0);
        FUZZ_CHECK(n > 0 && BIO_write(text, "\n", 1) == 1);
        BIO_ctrl(text, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
        ASN1_STRING *again = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
        std::vector<char> line(128);
        FUZZ_CHECK(read(kind, text, again, line.data(), static_cast<int>(line.size())) == 1);
        const bool padded = kind < 2 && s->length > 0 && s->data[0] == 0;
        const int skip = padded ? 1 : 0;
        FUZZ_CHECK(again->length == s->length - skip);
        FUZZ_CHECK(again->length == 0 || std::memcmp(again->data, s->data + skip, again->length) == 0);
        ASN1_STRING_free(again);
        BIO_free(text);
    }
    ASN1_STRING_free(s);
}
