// The extension methods whose values are small or belong elsewhere: the
// OCSP nonce (the extension's octets as they stand), CRL reference,
// service locator, no-check and archive cutoff, the NULL-valued markers (precertificate poison, group AC,
// indirect issuer) and the issued-on-behalf-of name.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/ocsp.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// An indentation: "%*s" of an empty text.  A width of 0 writes nothing and
// is a successful write, so these printers work at every indent.
bool indent_ok(BIO *out, int indent) { return BIO_printf(out, "%*s", indent, "") >= 0; }

}  // namespace

extern "C" {

void *ocsp_nonce_new(void) { return ASN1_OCTET_STRING_new(); }

void ocsp_nonce_free(void *nonce) { ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING *>(nonce)); }

// The nonce has no framing of its own: its bytes are the whole value.
int i2d_ocsp_nonce(const void *value, unsigned char **out) {
    const auto *os = static_cast<const ASN1_OCTET_STRING *>(value);
    if (out != nullptr) {
        if (os->length > 0) {
            std::memcpy(*out, os->data, static_cast<size_t>(os->length));
        }
        *out += os->length;
    }
    return os->length;
}

void *d2i_ocsp_nonce(void *slot, const unsigned char **in, long len) {
    auto **pos = static_cast<ASN1_OCTET_STRING **>(slot);
    ASN1_OCTET_STRING *os = pos != nullptr && *pos != nullptr ? *pos : ASN1_OCTET_STRING_new();
    if (os == nullptr || len < 0 || static_cast<unsigned long>(len) > 0x7fffffffUL ||
        ASN1_OCTET_STRING_set(os, *in, static_cast<int>(len)) == 0) {
        if (pos == nullptr || *pos != os) {
            ASN1_OCTET_STRING_free(os);
        }
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (len > 0) {
        *in += len;
    }
    if (pos != nullptr) {
        *pos = os;
    }
    return os;
}

int i2r_ocsp_nonce(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    return indent_ok(out, indent) &&
                   i2a_ASN1_STRING(out, static_cast<const ASN1_STRING *>(value), V_ASN1_OCTET_STRING) > 0
               ? 1
               : 0;
}

void *kvrl_s2i_null(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }

char *kvrl_i2s_null(const X509V3_EXT_METHOD *, void *) { return KVRL_STRDUP("NULL"); }

int kvrl_i2r_nothing(const X509V3_EXT_METHOD *, void *, BIO *, int) { return 1; }

// The marker extensions of this file, each with its own set: the value is
// a NULL whatever the text says, shown as "NULL", printing nothing.
void *s2i_ocsp_nocheck(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }
int i2r_ocsp_nocheck(const X509V3_EXT_METHOD *, void *, BIO *, int) { return 1; }

char *i2s_poison(const X509V3_EXT_METHOD *, void *) { return KVRL_STRDUP("NULL"); }
void *s2i_poison(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }

char *i2s_GROUP_AC(const X509V3_EXT_METHOD *, void *) { return KVRL_STRDUP("NULL"); }
void *s2i_GROUP_AC(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }
int i2r_GROUP_AC(const X509V3_EXT_METHOD *, void *, BIO *, int) { return 1; }
void *r2i_GROUP_AC(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }

char *i2s_INDIRECT_ISSUER(const X509V3_EXT_METHOD *, void *) { return KVRL_STRDUP("NULL"); }
void *s2i_INDIRECT_ISSUER(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }
int i2r_INDIRECT_ISSUER(const X509V3_EXT_METHOD *, void *, BIO *, int) { return 1; }
void *r2i_INDIRECT_ISSUER(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *) { return ASN1_NULL_new(); }

// The inhibit-any-policy count from text: decimal, or hexadecimal after
// 0x, with an optional minus sign; none with the reading's error.
void *s2i_asn1_int(const X509V3_EXT_METHOD *method, X509V3_CTX *, const char *text) {
    return s2i_ASN1_INTEGER(const_cast<X509V3_EXT_METHOD *>(method), text);
}

int i2r_ocsp_acutoff(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    return indent_ok(out, indent) && ASN1_GENERALIZEDTIME_print(out, static_cast<ASN1_GENERALIZEDTIME *>(value)) != 0
               ? 1
               : 0;
}

int i2r_ocsp_crlid(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *a = static_cast<const OCSP_CRLID *>(value);
    if (a->crlUrl != nullptr && (BIO_printf(out, "%*scrlUrl: ", indent, "") < 0 ||
                                 ASN1_STRING_print(out, a->crlUrl) <= 0 || BIO_write(out, "\n", 1) <= 0)) {
        return 0;
    }
    if (a->crlNum != nullptr && (BIO_printf(out, "%*scrlNum: ", indent, "") < 0 ||
                                 i2a_ASN1_INTEGER(out, a->crlNum) <= 0 || BIO_write(out, "\n", 1) <= 0)) {
        return 0;
    }
    if (a->crlTime != nullptr && (BIO_printf(out, "%*scrlTime: ", indent, "") < 0 ||
                                  ASN1_GENERALIZEDTIME_print(out, a->crlTime) == 0 || BIO_write(out, "\n", 1) <= 0)) {
        return 0;
    }
    return 1;
}

int i2r_ocsp_serviceloc(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *a = static_cast<const OCSP_SERVICELOC *>(value);
    if (BIO_printf(out, "%*sIssuer: ", indent, "") < 0 || X509_NAME_print_ex(out, a->issuer, 0, 0x82031FUL) < 0) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(a->locator); ++i) {
        const auto *ad = static_cast<const ACCESS_DESCRIPTION *>(KOVREL_sk_get(a->locator, i));
        if (BIO_printf(out, "\n%*s", 2 * indent, "") < 0 || i2a_ASN1_OBJECT(out, ad->method) <= 0 ||
            BIO_puts(out, " - ") <= 0 || GENERAL_NAME_print(out, ad->location) <= 0) {
            return 0;
        }
    }
    return 1;
}

int i2r_ISSUED_ON_BEHALF_OF(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    return indent_ok(out, indent) && GENERAL_NAME_print(out, static_cast<const GENERAL_NAME *>(value)) != 0 &&
                   BIO_puts(out, "\n") > 0
               ? 1
               : 0;
}

}  // extern "C"
