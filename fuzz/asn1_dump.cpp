// The text views of ASN.1 data over any input: the structure dump of raw
// BER, and the item printer over what the decoder makes of it.  The first
// byte chooses the dump's indent flag and limit and the print flags; the
// rest is the encoding.  Properties: nothing is read outside the input
// (ASan), the dump answers 0, 1 or 2, the printer 0 or 1, and a failed
// dump has said why on its last line.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include <string>

namespace {

void print_as(const ASN1_ITEM *it, const unsigned char *der, long len, ASN1_PCTX *ctx, BIO *b) {
    const unsigned char *p = der;
    ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, len, it);
    if (v == nullptr) {
        return;
    }
    const int r = ASN1_item_print(b, v, 2, it, ctx);
    FUZZ_CHECK(r == 0 || r == 1);
    ASN1_item_free(v, it);
    (void)BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const unsigned char *der = data.data() + 1;
    const long len = static_cast<long>(data.size() - 1);
    const int indent = data[0] & 1;
    const int limit = ((data[0] >> 1) & 3) == 3 ? -1 : (data[0] >> 1) & 3;
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);

    const int r = ASN1_parse_dump(b, der, len, indent, limit);
    FUZZ_CHECK(r == 0 || r == 1 || r == 2);
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    const std::string text = n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
    (void)BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
    if (r == 0) {
        FUZZ_CHECK(text.ends_with("Error in encoding\n") || text.ends_with("BAD RECURSION DEPTH\n") ||
                   text.find("length is greater than") != std::string::npos);
    }

    ASN1_PCTX *ctx = ASN1_PCTX_new();
    FUZZ_CHECK(ctx != nullptr);
    ASN1_PCTX_set_flags(ctx, static_cast<unsigned long>(data[0]) << 1 | (data[0] & 1));
    ASN1_PCTX_set_str_flags(ctx, ASN1_STRFLGS_RFC2253 | (data[0] & 0x40 ? ASN1_STRFLGS_SHOW_TYPE : 0));
    print_as(ASN1_ANY_it(), der, len, ctx, b);
    print_as(ASN1_SEQUENCE_ANY_it(), der, len, ctx, b);
    print_as(X509_ALGOR_it(), der, len, ctx, b);
    print_as(DIRECTORYSTRING_it(), der, len, ctx, b);
    ASN1_PCTX_free(ctx);
    BIO_free(b);
    ERR_clear_all();
}
