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
void *v2i_KVRL_BASIC_ATTR_CONSTRAINTS(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
int i2r_KVRL_TIME_SPEC(const X509V3_EXT_METHOD *method, void *spec, BIO *out, int indent);
int kvrl_i2r_role_spec_cert_id(const X509V3_EXT_METHOD *method, void *rscid, BIO *out, int indent);
int kvrl_i2r_attributes_syntax(const X509V3_EXT_METHOD *method, void *attrs, BIO *out, int indent);
int kvrl_i2r_user_notice_syntax(const X509V3_EXT_METHOD *method, void *notices, BIO *out, int indent);

}  // extern "C"
