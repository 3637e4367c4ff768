// The attribute certificate record (crypto/x509/x509_acert.cpp) and the
// text slots of the attribute-certificate extension methods, for the
// extension method registry's rows.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/x509.h>
#include <kovrel/x509_acert.h>
#include <kovrel/x509v3.h>

// Holder ::= SEQUENCE { baseCertificateID [0] IssuerSerial OPTIONAL,
//     entityName [1] GeneralNames OPTIONAL, objectDigestInfo [2] OPTIONAL }
struct X509_holder_st {
    KVRL_ISSUER_SERIAL *baseCertificateID;
    GENERAL_NAMES *entityName;
    KVRL_OBJECT_DIGEST_INFO *objectDigestInfo;
};

struct X509_acert_issuer_v2form_st {
    GENERAL_NAMES *issuerName;
    KVRL_ISSUER_SERIAL *baseCertificateId;
    KVRL_OBJECT_DIGEST_INFO *objectDigestInfo;
};

// AttCertIssuer ::= CHOICE { v1Form GeneralNames, v2Form [0] V2Form }:
// type -1 when fresh, 0 v1Form, 1 v2Form.
struct X509_acert_issuer_st {
    int type;
    union {
        GENERAL_NAMES *v1Form;
        X509_ACERT_ISSUER_V2FORM *v2Form;
    } u;
};

inline constexpr int kAcertIssuerV1 = 0;
inline constexpr int kAcertIssuerV2 = 1;

struct X509_acert_info_st {
    ASN1_INTEGER version;  // 1: v2
    X509_holder_st holder;
    X509_acert_issuer_st issuer;
    X509_ALGOR signature;
    ASN1_INTEGER serialNumber;
    X509_VAL validityPeriod;
    KOVREL_SK *attributes;       // of X509_ATTRIBUTE
    ASN1_BIT_STRING *issuerUID;  // or null
    KOVREL_SK *extensions;       // of X509_EXTENSION, or null
};

struct X509_acert_st {
    X509_ACERT_INFO *acinfo;
    X509_ALGOR sig_alg;
    ASN1_BIT_STRING signature;
};

extern "C" {

// The text slots of the attribute-certificate extensions.
int kvrl_i2r_targeting_information(const X509V3_EXT_METHOD *method, void *tinfo, BIO *out, int indent);
int kvrl_i2r_allowed_attributes(const X509V3_EXT_METHOD *method, void *aaa, BIO *out, int indent);
int kvrl_i2r_attribute_descriptor(const X509V3_EXT_METHOD *method, void *ad, BIO *out, int indent);
int kvrl_i2r_attribute_mappings(const X509V3_EXT_METHOD *method, void *maps, BIO *out, int indent);
int kvrl_i2r_authority_attribute_id(const X509V3_EXT_METHOD *method, void *aaid, BIO *out, int indent);
KOVREL_SK *kvrl_i2v_basic_attr_constraints(const X509V3_EXT_METHOD *method, void *bac, KOVREL_SK *extlist);
void *kvrl_v2i_basic_attr_constraints(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
int kvrl_i2r_time_spec(const X509V3_EXT_METHOD *method, void *spec, BIO *out, int indent);
char *kvrl_ac_i2s_null(const X509V3_EXT_METHOD *method, void *value);
void *kvrl_ac_s2i_null(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *text);
int kvrl_ac_i2r_null(const X509V3_EXT_METHOD *method, void *value, BIO *out, int indent);
int kvrl_i2r_role_spec_cert_id(const X509V3_EXT_METHOD *method, void *rscid, BIO *out, int indent);
int kvrl_i2r_attributes_syntax(const X509V3_EXT_METHOD *method, void *attrs, BIO *out, int indent);
int kvrl_i2r_user_notice_syntax(const X509V3_EXT_METHOD *method, void *notices, BIO *out, int indent);

}  // extern "C"

namespace kvrl::x509 {

// The printers the attribute-certificate modules share (the signature and
// extension printers of the printing modules are not in this build yet).
// One general name on one line (GENERAL_NAME_print): 1, or 0.
int ac_print_general_name(BIO *out, const GENERAL_NAME *gen);
// Each name on a line of its own after indent spaces: 1, or 0.
int ac_print_general_names(BIO *out, const GENERAL_NAMES *gens, int indent);
// The bytes as lower-case hex pairs joined by ':', 18 to a line, each line
// after indent spaces, ending with a line break: 1, or 0.
int ac_signature_hex_print(BIO *out, const ASN1_STRING *sig, int indent);
// "    Signature Algorithm: " with the algorithm's name and, with a value,
// "    Signature Value:" and its hex dump at indent 8: 1, or 0.
int ac_signature_print(BIO *out, const X509_ALGOR *alg, const ASN1_STRING *sig);
// The issuer-serial and object-digest printers the targeting and authority
// attribute identifier extensions share.
int ac_print_object_digest_info(BIO *out, const KVRL_OBJECT_DIGEST_INFO *odi, int indent);

}  // namespace kvrl::x509

namespace kvrl::x509 {

// " n (0xhex)" for a serial that fits 64 bits (" -n (-0xhex)" when
// negative), " (Empty)" for none, else the bytes on a new line after indent
// spaces: 0, or -1 on a failed write.
int ac_serial_number_print(BIO *out, const ASN1_INTEGER *bs, int indent);

}  // namespace kvrl::x509
