/*
 * Kovrel attribute certificates (RFC 5755): the certificate record with its
 * holder, issuer, validity, attributes and extensions, the issuer-serial and
 * object-digest records they share with the targeting extension, and the
 * value types of the attribute-certificate extensions (IETF attribute
 * syntax, targeting, allowed attribute assignments, attribute descriptor,
 * attribute mappings, authority attribute identifier, basic attribute
 * constraints, TimeSpecification, roleSpecCertIdentifier, attribute lists and
 * user notices).
 */
#ifndef KOVREL_X509_ACERT_H
#define KOVREL_X509_ACERT_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PEM_STRING_ACERT "ATTRIBUTE CERTIFICATE"

/* ---- The certificate (RFC 5755 section 4.1) ---- */

/* An attribute certificate, opaque: no reference count and no saved
 * encoding, so that it is signed, verified and written from its fields. */
typedef struct X509_acert_st X509_ACERT;
/* The signed body (AttributeCertificateInfo). */
typedef struct X509_acert_info_st X509_ACERT_INFO;
/* The issuer's v2Form (RFC 5755 section 4.2.3). */
typedef struct X509_acert_issuer_v2form_st X509_ACERT_ISSUER_V2FORM;

/* IssuerSerial ::= SEQUENCE { issuer GeneralNames, serial CertificateSerialNumber,
 *     issuerUID UniqueIdentifier OPTIONAL } */
typedef struct KVRL_issuer_serial_st {
    GENERAL_NAMES *issuer;
    ASN1_INTEGER serial; /* held in the record */
    ASN1_BIT_STRING *issuerUID;
} KVRL_ISSUER_SERIAL;

/* ObjectDigestInfo ::= SEQUENCE { digestedObjectType ENUMERATED,
 *     otherObjectTypeID OBJECT IDENTIFIER OPTIONAL,
 *     digestAlgorithm AlgorithmIdentifier, objectDigest BIT STRING } */
typedef struct KVRL_object_digest_info_st {
    ASN1_ENUMERATED digestedObjectType; /* held in the record */
    ASN1_OBJECT *otherObjectTypeID;
    X509_ALGOR digestAlgorithm; /* held in the record */
    ASN1_BIT_STRING objectDigest;
} KVRL_OBJECT_DIGEST_INFO;

/* The digested object types. */
#define KVRL_ODI_TYPE_PUBLIC_KEY 0
#define KVRL_ODI_TYPE_PUBLIC_KEY_CERT 1
#define KVRL_ODI_TYPE_OTHER 2

/* The sections X509_ACERT_print_ex leaves out (the bits of the
 * certificate printer's flag word). */
#ifndef X509_FLAG_NO_HEADER
#define X509_FLAG_COMPAT 0UL
#define X509_FLAG_NO_HEADER 0x1UL
#define X509_FLAG_NO_VERSION 0x2UL
#define X509_FLAG_NO_SERIAL 0x4UL
#define X509_FLAG_NO_SIGNAME 0x8UL
#define X509_FLAG_NO_ISSUER 0x10UL
#define X509_FLAG_NO_VALIDITY 0x20UL
#define X509_FLAG_NO_SUBJECT 0x40UL
#define X509_FLAG_NO_PUBKEY 0x80UL
#define X509_FLAG_NO_EXTENSIONS 0x100UL
#define X509_FLAG_NO_SIGDUMP 0x200UL
#define X509_FLAG_NO_AUX 0x400UL
#define X509_FLAG_NO_ATTRIBUTES 0x800UL
#define X509_FLAG_NO_IDS 0x1000UL
#endif

/* The version an RFC 5755 certificate stores (v2). */
#define X509_ACERT_VERSION_2 1

/* ---- IETF attribute syntax (RFC 5755 section 4.4) ---- */

#define KVRL_IETFAS_OCTETS 0
#define KVRL_IETFAS_OID 1
#define KVRL_IETFAS_STRING 2

typedef struct KVRL_ietf_attr_syntax_value_st {
    int type; /* KVRL_IETFAS_* */
    union {
        ASN1_OCTET_STRING *octets;
        ASN1_OBJECT *oid;
        ASN1_UTF8STRING *string;
    } u;
} KVRL_IETF_ATTR_SYNTAX_VALUE;

/* policyAuthority [0] GeneralNames OPTIONAL, values SEQUENCE OF value; all
 * values are of the kind held in type (not encoded). */
typedef struct KVRL_ietf_attr_syntax_st {
    GENERAL_NAMES *policyAuthority;
    int type;
    KOVREL_SK *values; /* of KVRL_IETF_ATTR_SYNTAX_VALUE */
} KVRL_IETF_ATTR_SYNTAX;

/* ---- AC targeting (RFC 5755 section 4.3.2) ---- */

typedef struct KVRL_target_cert_st {
    KVRL_ISSUER_SERIAL *targetCertificate;
    GENERAL_NAME *targetName;                /* OPTIONAL */
    KVRL_OBJECT_DIGEST_INFO *certDigestInfo; /* OPTIONAL */
} KVRL_TARGET_CERT;

#define KVRL_TGT_TARGET_NAME 0
#define KVRL_TGT_TARGET_GROUP 1
#define KVRL_TGT_TARGET_CERT 2

typedef struct KVRL_target_st {
    int type; /* KVRL_TGT_* */
    union {
        GENERAL_NAME *targetName;
        GENERAL_NAME *targetGroup;
        KVRL_TARGET_CERT *targetCert;
    } choice;
} KVRL_TARGET;

typedef KOVREL_SK KVRL_TARGETS;               /* of KVRL_TARGET */
typedef KOVREL_SK KVRL_TARGETING_INFORMATION; /* of KVRL_TARGETS */

/* ---- Allowed attribute assignments ---- */

#define KVRL_AAA_ATTRIBUTE_TYPE 0
#define KVRL_AAA_ATTRIBUTE_VALUES 1

typedef struct KVRL_allowed_attributes_choice_st {
    int type; /* KVRL_AAA_* */
    union {
        ASN1_OBJECT *attributeType;
        X509_ATTRIBUTE *attributeTypeandValues;
    } choice;
} KVRL_ALLOWED_ATTRIBUTES_CHOICE;

typedef struct KVRL_allowed_attributes_item_st {
    KOVREL_SK *attributes; /* of KVRL_ALLOWED_ATTRIBUTES_CHOICE */
    GENERAL_NAME *holderDomain;
} KVRL_ALLOWED_ATTRIBUTES_ITEM;

typedef KOVREL_SK KVRL_ALLOWED_ATTRIBUTES_SYNTAX; /* of KVRL_ALLOWED_ATTRIBUTES_ITEM */

/* ---- Attribute descriptor ---- */

typedef struct KVRL_hash_st {
    X509_ALGOR *algorithmIdentifier;
    ASN1_BIT_STRING *hashValue; /* OPTIONAL */
} KVRL_HASH;

typedef struct KVRL_info_syntax_pointer_st {
    GENERAL_NAMES *name;
    KVRL_HASH *hash; /* OPTIONAL */
} KVRL_INFO_SYNTAX_POINTER;

#define KVRL_INFO_SYNTAX_TYPE_CONTENT 0
#define KVRL_INFO_SYNTAX_TYPE_POINTER 1

typedef struct KVRL_info_syntax_st {
    int type; /* KVRL_INFO_SYNTAX_TYPE_* */
    union {
        ASN1_STRING *content; /* a DirectoryString */
        KVRL_INFO_SYNTAX_POINTER *pointer;
    } choice;
} KVRL_INFO_SYNTAX;

typedef struct KVRL_privilege_policy_id_st {
    ASN1_OBJECT *privilegePolicy;
    KVRL_INFO_SYNTAX *privPolSyntax;
} KVRL_PRIVILEGE_POLICY_ID;

typedef struct KVRL_attribute_descriptor_st {
    ASN1_OBJECT *identifier;
    ASN1_STRING *attributeSyntax; /* OCTET STRING */
    ASN1_UTF8STRING *name;        /* OPTIONAL */
    ASN1_UTF8STRING *description; /* OPTIONAL */
    KVRL_PRIVILEGE_POLICY_ID *dominationRule;
} KVRL_ATTRIBUTE_DESCRIPTOR;

/* ---- Attribute mappings ---- */

typedef struct KVRL_atav_st {
    ASN1_OBJECT *type;
    ASN1_TYPE *value;
} KVRL_ATAV;

typedef struct KVRL_attribute_type_mapping_st {
    ASN1_OBJECT *local;
    ASN1_OBJECT *remote;
} KVRL_ATTRIBUTE_TYPE_MAPPING;

typedef struct KVRL_attribute_value_mapping_st {
    KVRL_ATAV *local;
    KVRL_ATAV *remote;
} KVRL_ATTRIBUTE_VALUE_MAPPING;

#define KVRL_ATTR_MAP_TYPE 0
#define KVRL_ATTR_MAP_VALUE 1

typedef struct KVRL_attribute_mapping_st {
    int type; /* KVRL_ATTR_MAP_* */
    union {
        KVRL_ATTRIBUTE_TYPE_MAPPING *typeMappings;
        KVRL_ATTRIBUTE_VALUE_MAPPING *typeValueMappings;
    } choice;
} KVRL_ATTRIBUTE_MAPPING;

typedef KOVREL_SK KVRL_ATTRIBUTE_MAPPINGS; /* of KVRL_ATTRIBUTE_MAPPING */

/* ---- Authority attribute identifier, basic attribute constraints ---- */

typedef KOVREL_SK KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX; /* of KVRL_ISSUER_SERIAL */

typedef struct KVRL_basic_attr_constraints_st {
    int authority;         /* DEFAULT FALSE */
    ASN1_INTEGER *pathlen; /* OPTIONAL */
} KVRL_BASIC_ATTR_CONSTRAINTS;

/* ---- TimeSpecification ---- */

typedef struct KVRL_day_time_st {
    ASN1_INTEGER *hour;   /* OPTIONAL */
    ASN1_INTEGER *minute; /* OPTIONAL */
    ASN1_INTEGER *second; /* OPTIONAL */
} KVRL_DAY_TIME;

typedef struct KVRL_day_time_band_st {
    KVRL_DAY_TIME *startDayTime; /* OPTIONAL */
    KVRL_DAY_TIME *endDayTime;   /* OPTIONAL */
} KVRL_DAY_TIME_BAND;

#define KVRL_NAMED_DAY_TYPE_INT 0
#define KVRL_NAMED_DAY_TYPE_BIT 1

typedef struct KVRL_named_day_st {
    int type;
    union {
        KOVREL_SK *intNamedDays; /* of ASN1_ENUMERATED */
        ASN1_BIT_STRING *bitNamedDays;
    } choice;
} KVRL_NAMED_DAY;

#define KVRL_TIME_SPEC_X_DAY_OF_FIRST 0
#define KVRL_TIME_SPEC_X_DAY_OF_SECOND 1
#define KVRL_TIME_SPEC_X_DAY_OF_THIRD 2
#define KVRL_TIME_SPEC_X_DAY_OF_FOURTH 3
#define KVRL_TIME_SPEC_X_DAY_OF_FIFTH 4

typedef struct KVRL_time_spec_x_day_of_st {
    int type;
    union {
        KVRL_NAMED_DAY *first;
        KVRL_NAMED_DAY *second;
        KVRL_NAMED_DAY *third;
        KVRL_NAMED_DAY *fourth;
        KVRL_NAMED_DAY *fifth;
    } choice;
} KVRL_TIME_SPEC_X_DAY_OF;

#define KVRL_TIME_SPEC_DAY_TYPE_INT 0
#define KVRL_TIME_SPEC_DAY_TYPE_BIT 1
#define KVRL_TIME_SPEC_DAY_TYPE_DAY_OF 2

typedef struct KVRL_time_spec_day_st {
    int type;
    union {
        KOVREL_SK *intDay; /* of ASN1_INTEGER */
        ASN1_BIT_STRING *bitDay;
        KVRL_TIME_SPEC_X_DAY_OF *dayOf;
    } choice;
} KVRL_TIME_SPEC_DAY;

#define KVRL_TIME_SPEC_WEEKS_TYPE_ALL 0
#define KVRL_TIME_SPEC_WEEKS_TYPE_INT 1
#define KVRL_TIME_SPEC_WEEKS_TYPE_BIT 2

typedef struct KVRL_time_spec_weeks_st {
    int type;
    union {
        ASN1_NULL *allWeeks;
        KOVREL_SK *intWeek; /* of ASN1_INTEGER */
        ASN1_BIT_STRING *bitWeek;
    } choice;
} KVRL_TIME_SPEC_WEEKS;

#define KVRL_TIME_SPEC_MONTH_TYPE_ALL 0
#define KVRL_TIME_SPEC_MONTH_TYPE_INT 1
#define KVRL_TIME_SPEC_MONTH_TYPE_BIT 2

typedef struct KVRL_time_spec_month_st {
    int type;
    union {
        ASN1_NULL *allMonths;
        KOVREL_SK *intMonth; /* of ASN1_INTEGER */
        ASN1_BIT_STRING *bitMonth;
    } choice;
} KVRL_TIME_SPEC_MONTH;

typedef struct KVRL_time_period_st {
    KOVREL_SK *timesOfDay;        /* of KVRL_DAY_TIME_BAND, OPTIONAL */
    KVRL_TIME_SPEC_DAY *days;     /* OPTIONAL */
    KVRL_TIME_SPEC_WEEKS *weeks;  /* OPTIONAL */
    KVRL_TIME_SPEC_MONTH *months; /* OPTIONAL */
    KOVREL_SK *years;             /* of ASN1_INTEGER, OPTIONAL */
} KVRL_TIME_PERIOD;

typedef struct KVRL_time_spec_absolute_st {
    ASN1_GENERALIZEDTIME *startTime; /* OPTIONAL */
    ASN1_GENERALIZEDTIME *endTime;   /* OPTIONAL */
} KVRL_TIME_SPEC_ABSOLUTE;

#define KVRL_TIME_SPEC_TIME_TYPE_ABSOLUTE 0
#define KVRL_TIME_SPEC_TIME_TYPE_PERIODIC 1

typedef struct KVRL_time_spec_time_st {
    int type;
    union {
        KVRL_TIME_SPEC_ABSOLUTE *absolute;
        KOVREL_SK *periodic; /* of KVRL_TIME_PERIOD */
    } choice;
} KVRL_TIME_SPEC_TIME;

typedef struct KVRL_time_spec_st {
    KVRL_TIME_SPEC_TIME *time;
    int notThisTime;        /* DEFAULT FALSE */
    ASN1_INTEGER *timeZone; /* OPTIONAL: hours from UTC */
} KVRL_TIME_SPEC;

/* ---- roleSpecCertIdentifier, attribute lists, user notices ---- */

typedef struct KVRL_role_spec_cert_id_st {
    GENERAL_NAME *roleName;
    GENERAL_NAME *roleCertIssuer;
    ASN1_INTEGER *roleCertSerialNumber; /* OPTIONAL */
    GENERAL_NAMES *roleCertLocator;     /* OPTIONAL */
} KVRL_ROLE_SPEC_CERT_ID;

typedef KOVREL_SK KVRL_ROLE_SPEC_CERT_ID_SYNTAX; /* of KVRL_ROLE_SPEC_CERT_ID */
typedef KOVREL_SK KVRL_ATTRIBUTES_SYNTAX;        /* of X509_ATTRIBUTE */
typedef KOVREL_SK KVRL_USER_NOTICE_SYNTAX;       /* of USERNOTICE */

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509_acert.h>

#endif
