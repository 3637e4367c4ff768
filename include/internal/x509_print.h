// The text slots of the extension methods that the printing modules
// define (policies, distribution points, enumerated and small CRL-entry
// values, the OCSP, transparency and attribute-certificate markers, strong
// extranet, TLS feature, admission), for the registry's rows, and the small
// printers the certificate, request and CRL printers share.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

extern "C" {

// Certificate policies.
void *r2i_certpol(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *value);
int i2r_certpol(const X509V3_EXT_METHOD *method, void *policies, BIO *out, int indent);

// Distribution points, the issuing distribution point, the CRL reason and
// the two small CRL-entry extensions.
void *v2i_crld(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
void *v2i_idp(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
void *v2i_aaidp(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
int i2r_crldp(const X509V3_EXT_METHOD *method, void *points, BIO *out, int indent);
int i2r_aaidp(const X509V3_EXT_METHOD *method, void *aaidp, BIO *out, int indent);
int i2r_idp(const X509V3_EXT_METHOD *method, void *idp, BIO *out, int indent);
// The reason bits of distribution points: bit, printed name, configuration
// word.
extern const BIT_STRING_BITNAME reason_flags[];
// The CRL reason codes and their printed names.
extern const ENUMERATED_NAMES crl_reasons[];
char *kvrl_i2s_crl_reason(const X509V3_EXT_METHOD *method, void *reason);
int i2r_invalidity_date(const X509V3_EXT_METHOD *method, void *date, BIO *out, int indent);
int i2r_hold_instruction_code(const X509V3_EXT_METHOD *method, void *oid, BIO *out, int indent);

// OCSP nonce (raw octets, no framing of its own), no-check, archive cutoff.
void *ocsp_nonce_new(void);
void ocsp_nonce_free(void *nonce);
void *d2i_ocsp_nonce(void *slot, const unsigned char **in, long len);
int i2d_ocsp_nonce(const void *nonce, unsigned char **out);
int i2r_ocsp_nonce(const X509V3_EXT_METHOD *method, void *nonce, BIO *out, int indent);
void *kvrl_s2i_null(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
char *kvrl_i2s_null(const X509V3_EXT_METHOD *method, void *value);
int kvrl_i2r_nothing(const X509V3_EXT_METHOD *method, void *value, BIO *out, int indent);
void *s2i_ocsp_nocheck(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
int i2r_ocsp_nocheck(const X509V3_EXT_METHOD *method, void *value, BIO *out, int indent);
// The precertificate poison, group AC and indirect issuer markers.
char *i2s_poison(const X509V3_EXT_METHOD *method, void *value);
void *s2i_poison(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
char *i2s_GROUP_AC(const X509V3_EXT_METHOD *method, void *value);
void *s2i_GROUP_AC(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
int i2r_GROUP_AC(const X509V3_EXT_METHOD *method, void *value, BIO *out, int indent);
void *r2i_GROUP_AC(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
char *i2s_INDIRECT_ISSUER(const X509V3_EXT_METHOD *method, void *value);
void *s2i_INDIRECT_ISSUER(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
int i2r_INDIRECT_ISSUER(const X509V3_EXT_METHOD *method, void *value, BIO *out, int indent);
void *r2i_INDIRECT_ISSUER(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
// The inhibit-any-policy integer from text.
void *s2i_asn1_int(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
int i2r_ocsp_acutoff(const X509V3_EXT_METHOD *method, void *date, BIO *out, int indent);
// An OCSP CrlID: each present field on a line of its own at the indent.
int i2r_ocsp_crlid(const X509V3_EXT_METHOD *method, void *crlid, BIO *out, int indent);
// An OCSP ServiceLocator: the issuer on one line, then each locator's
// method and location at twice the indent; no final newline.
int i2r_ocsp_serviceloc(const X509V3_EXT_METHOD *method, void *sloc, BIO *out, int indent);
int i2r_ISSUED_ON_BEHALF_OF(const X509V3_EXT_METHOD *method, void *name, BIO *out, int indent);

// Strong extranet and TLS feature.
void *sxnet_v2i(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
int sxnet_i2r(const X509V3_EXT_METHOD *method, void *sx, BIO *out, int indent);
void *v2i_TLS_FEATURE(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
KOVREL_SK *i2v_TLS_FEATURE(const X509V3_EXT_METHOD *method, void *features, KOVREL_SK *extlist);

// Professional admission.
int i2r_ADMISSION_SYNTAX(const X509V3_EXT_METHOD *method, void *admission, BIO *out, int indent);

}  // extern "C"

namespace kvrl::x509 {

// A policy's qualifiers (CPS pointers, user notices, unknown ones) one
// after the other, separated by line breaks, none after the last.
void print_qualifiers(BIO *out, const KOVREL_SK *quals, int indent);

// A user notice's organization with its numbers and its explicit text at
// indent, no line break after the last line; false at a failed write or a
// number that cannot be written (the rest is then not printed).
bool print_user_notice(BIO *out, const USERNOTICE *notice, int indent);

}  // namespace kvrl::x509
