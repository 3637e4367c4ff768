/*
 * Kovrel X.509 version 3 extensions: general names (RFC 5280 section
 * 4.2.1.6), the value records of the standard extensions, the extension
 * method registry that decodes and encodes extension values by NID, and
 * the name/value pairs that carry extension text.
 *
 * The value records are plain C structures: the extension cache, the
 * verifier and applications read their fields.  Every record is an item
 * of the template codec with the usual _new, _free, d2i_ and i2d_ forms.
 */
#ifndef KOVREL_X509V3_H
#define KOVREL_X509V3_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- General names ---------------------------------------------------- */

/* The alternatives of a GENERAL_NAME, in CHOICE order. */
#define GEN_OTHERNAME 0
#define GEN_EMAIL 1
#define GEN_DNS 2
#define GEN_X400 3
#define GEN_DIRNAME 4
#define GEN_EDIPARTY 5
#define GEN_URI 6
#define GEN_IPADD 7
#define GEN_RID 8

/* OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY } */
typedef struct otherName_st {
    ASN1_OBJECT *type_id;
    ASN1_TYPE *value;
} OTHERNAME;

/* EDIPartyName ::= SEQUENCE { nameAssigner [0] DirectoryString OPTIONAL,
 *     partyName [1] DirectoryString } */
typedef struct EDIPartyName_st {
    ASN1_STRING *nameAssigner; /* OPTIONAL */
    ASN1_STRING *partyName;
} EDIPARTYNAME;

/* GeneralName: type selects the member of d; the record owns it. */
typedef struct GENERAL_NAME_st {
    int type;
    union {
        char *ptr;
        OTHERNAME *otherName;
        ASN1_IA5STRING *rfc822Name;
        ASN1_IA5STRING *dNSName;
        ASN1_STRING *x400Address; /* the SEQUENCE kept undecoded */
        X509_NAME *directoryName;
        EDIPARTYNAME *ediPartyName;
        ASN1_IA5STRING *uniformResourceIdentifier;
        ASN1_OCTET_STRING *iPAddress; /* 4 or 16 address bytes (8 or 32 in name constraints) */
        ASN1_OBJECT *registeredID;
        ASN1_IA5STRING *ia5;
        ASN1_OBJECT *rid;
        ASN1_TYPE *other;
    } d;
} GENERAL_NAME;

/* GeneralNames ::= SEQUENCE OF GeneralName: a KOVREL_SK of GENERAL_NAME. */
typedef KOVREL_SK GENERAL_NAMES;

/* ---- Value records of the standard extensions ---------------------------- */

/* BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
 *     pathLenConstraint INTEGER OPTIONAL } */
typedef struct BASIC_CONSTRAINTS_st {
    int ca;                /* nonzero: true */
    ASN1_INTEGER *pathlen; /* OPTIONAL */
} BASIC_CONSTRAINTS;

/* ExtKeyUsageSyntax ::= SEQUENCE OF KeyPurposeId: a KOVREL_SK of ASN1_OBJECT. */
typedef KOVREL_SK EXTENDED_KEY_USAGE;

/* AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] OCTET STRING OPTIONAL,
 *     authorityCertIssuer [1] GeneralNames OPTIONAL,
 *     authorityCertSerialNumber [2] INTEGER OPTIONAL } */
typedef struct AUTHORITY_KEYID_st {
    ASN1_OCTET_STRING *keyid; /* OPTIONAL */
    GENERAL_NAMES *issuer;    /* OPTIONAL */
    ASN1_INTEGER *serial;     /* OPTIONAL */
} AUTHORITY_KEYID;

/* DistributionPointName ::= CHOICE { fullName [0] GeneralNames,
 *     nameRelativeToCRLIssuer [1] RelativeDistinguishedName }.  dpname is
 * the full name the relative one stands for, filled by
 * DIST_POINT_set_dpname; it is not encoded. */
typedef struct DIST_POINT_NAME_st {
    int type; /* 0 full name, 1 relative name */
    union {
        GENERAL_NAMES *fullname;
        KOVREL_SK *relativename; /* of X509_NAME_ENTRY */
    } name;
    X509_NAME *dpname;
} DIST_POINT_NAME;

/* DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL,
 *     reasons [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }.
 * dp_reasons is the extension cache's reason mask (not encoded). */
typedef struct DIST_POINT_st {
    DIST_POINT_NAME *distpoint; /* OPTIONAL */
    ASN1_BIT_STRING *reasons;   /* OPTIONAL */
    GENERAL_NAMES *CRLissuer;   /* OPTIONAL */
    int dp_reasons;
} DIST_POINT;

/* CRLDistributionPoints ::= SEQUENCE OF DistributionPoint. */
typedef KOVREL_SK CRL_DIST_POINTS;

/* IssuingDistributionPoint (RFC 5280 section 5.2.5). */
typedef struct ISSUING_DIST_POINT_st {
    DIST_POINT_NAME *distpoint;       /* [0] OPTIONAL */
    int onlyuser;                     /* [1] BOOLEAN DEFAULT FALSE */
    int onlyCA;                       /* [2] BOOLEAN DEFAULT FALSE */
    ASN1_BIT_STRING *onlysomereasons; /* [3] OPTIONAL */
    int indirectCRL;                  /* [4] BOOLEAN DEFAULT FALSE */
    int onlyattr;                     /* [5] BOOLEAN DEFAULT FALSE */
} ISSUING_DIST_POINT;

/* ---- Extension text: printing, strong extranet, TLS feature, admission ---- */

/* The unknown-extension field of the print flags: what an extension
 * without method, or whose value does not decode, prints. */
#define X509V3_EXT_UNKNOWN_MASK (0xfUL << 16)
#define X509V3_EXT_DEFAULT 0UL               /* nothing (the caller prints the raw bytes) */
#define X509V3_EXT_ERROR_UNKNOWN (1UL << 16) /* "<Not Supported>" or "<Parse Error>" */
#define X509V3_EXT_PARSE_UNKNOWN (2UL << 16) /* an ASN.1 parse of the value */
#define X509V3_EXT_DUMP_UNKNOWN (3UL << 16)  /* a hex dump of the value */

/* SXNetID ::= SEQUENCE { zone INTEGER, user OCTET STRING } */
typedef struct SXNET_ID_st {
    ASN1_INTEGER *zone;
    ASN1_OCTET_STRING *user;
} SXNETID;

/* SXNet ::= SEQUENCE { version INTEGER, ids SEQUENCE OF SXNetID } */
typedef struct SXNET_st {
    ASN1_INTEGER *version;
    KOVREL_SK *ids; /* of SXNETID */
} SXNET;

/* AAIssuingDistributionPoint (RFC 5755 section 4.3.5): distribution point
 * [0], reasons [1], then booleans; the three "contains" fields default to
 * true.  dp_reasons is not encoded. */
typedef struct KVRL_AA_DIST_POINT_st {
    DIST_POINT_NAME *distpoint; /* [0] OPTIONAL */
    ASN1_BIT_STRING *reasons;   /* [1] OPTIONAL */
    int dp_reasons;
    int indirectCRL;                /* [2] BOOLEAN DEFAULT FALSE */
    int containsUserAttributeCerts; /* [3] BOOLEAN DEFAULT TRUE */
    int containsAACerts;            /* [4] BOOLEAN DEFAULT TRUE */
    int containsSOAPublicKeyCerts;  /* [5] BOOLEAN DEFAULT TRUE */
} KVRL_AA_DIST_POINT;

/* TLS feature (RFC 7633): SEQUENCE OF INTEGER, TLS extension numbers. */
typedef KOVREL_SK TLS_FEATURE;

/* NamingAuthority ::= SEQUENCE { namingAuthorityId OBJECT IDENTIFIER OPTIONAL,
 *     namingAuthorityUrl IA5String OPTIONAL, namingAuthorityText DirectoryString OPTIONAL } */
typedef struct NamingAuthority_st {
    ASN1_OBJECT *namingAuthorityId;
    ASN1_IA5STRING *namingAuthorityUrl;
    ASN1_STRING *namingAuthorityText;
} NAMING_AUTHORITY;

/* ProfessionInfo ::= SEQUENCE { namingAuthority [0] EXPLICIT NamingAuthority OPTIONAL,
 *     professionItems SEQUENCE OF DirectoryString,
 *     professionOIDs SEQUENCE OF OBJECT IDENTIFIER OPTIONAL,
 *     registrationNumber PrintableString OPTIONAL, addProfessionInfo OCTET STRING OPTIONAL } */
typedef struct ProfessionInfo_st {
    NAMING_AUTHORITY *namingAuthority;
    KOVREL_SK *professionItems; /* of ASN1_STRING */
    KOVREL_SK *professionOIDs;  /* of ASN1_OBJECT */
    ASN1_PRINTABLESTRING *registrationNumber;
    ASN1_OCTET_STRING *addProfessionInfo;
} PROFESSION_INFO;

/* Admissions ::= SEQUENCE { admissionAuthority [0] EXPLICIT GeneralName OPTIONAL,
 *     namingAuthority [1] EXPLICIT NamingAuthority OPTIONAL,
 *     professionInfos SEQUENCE OF ProfessionInfo } */
typedef struct Admissions_st {
    GENERAL_NAME *admissionAuthority;
    NAMING_AUTHORITY *namingAuthority;
    KOVREL_SK *professionInfos; /* of PROFESSION_INFO */
} ADMISSIONS;

/* AdmissionSyntax ::= SEQUENCE { admissionAuthority GeneralName OPTIONAL,
 *     contentsOfAdmissions SEQUENCE OF Admissions } */
typedef struct AdmissionSyntax_st {
    GENERAL_NAME *admissionAuthority;
    KOVREL_SK *contentsOfAdmissions; /* of ADMISSIONS */
} ADMISSION_SYNTAX;

/* UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL,
 *     explicitText DisplayText OPTIONAL } */
typedef struct NOTICEREF_st {
    ASN1_STRING *organization; /* DisplayText */
    KOVREL_SK *noticenos;      /* of ASN1_INTEGER */
} NOTICEREF;

typedef struct USERNOTICE_st {
    NOTICEREF *noticeref; /* OPTIONAL */
    ASN1_STRING *exptext; /* OPTIONAL, DisplayText */
} USERNOTICE;

/* PolicyQualifierInfo: the qualifier's value follows pqualid: d.cpsuri for
 * id-qt-cps, d.usernotice for id-qt-unotice, d.other for any other. */
typedef struct POLICYQUALINFO_st {
    ASN1_OBJECT *pqualid;
    union {
        char *ptr;
        ASN1_IA5STRING *cpsuri;
        USERNOTICE *usernotice;
        ASN1_TYPE *other;
    } d;
} POLICYQUALINFO;

/* PolicyInformation ::= SEQUENCE { policyIdentifier CertPolicyId,
 *     policyQualifiers SEQUENCE OF PolicyQualifierInfo OPTIONAL } */
typedef struct POLICYINFO_st {
    ASN1_OBJECT *policyid;
    KOVREL_SK *qualifiers; /* of POLICYQUALINFO, OPTIONAL */
} POLICYINFO;

/* CertificatePolicies ::= SEQUENCE OF PolicyInformation. */
typedef KOVREL_SK CERTIFICATEPOLICIES;

/* GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] INTEGER OPTIONAL,
 *     maximum [1] INTEGER OPTIONAL } (no default is applied) */
typedef struct GENERAL_SUBTREE_st {
    GENERAL_NAME *base;
    ASN1_INTEGER *minimum;
    ASN1_INTEGER *maximum;
} GENERAL_SUBTREE;

/* NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees OPTIONAL,
 *     excludedSubtrees [1] GeneralSubtrees OPTIONAL } */
typedef struct NAME_CONSTRAINTS_st {
    KOVREL_SK *permittedSubtrees; /* of GENERAL_SUBTREE */
    KOVREL_SK *excludedSubtrees;  /* of GENERAL_SUBTREE */
} NAME_CONSTRAINTS;

/* Proxy certificates (RFC 3820 section 3.8). */
typedef struct PROXY_POLICY_st {
    ASN1_OBJECT *policyLanguage;
    ASN1_OCTET_STRING *policy; /* OPTIONAL */
} PROXY_POLICY;

typedef struct PROXY_CERT_INFO_EXTENSION_st {
    ASN1_INTEGER *pcPathLengthConstraint; /* OPTIONAL: none is no limit */
    PROXY_POLICY *proxyPolicy;
} PROXY_CERT_INFO_EXTENSION;

/* PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] SkipCerts OPTIONAL,
 *     inhibitPolicyMapping [1] SkipCerts OPTIONAL } */
typedef struct POLICY_CONSTRAINTS_st {
    ASN1_INTEGER *requireExplicitPolicy;
    ASN1_INTEGER *inhibitPolicyMapping;
} POLICY_CONSTRAINTS;

/* PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] GeneralizedTime OPTIONAL,
 *     notAfter [1] GeneralizedTime OPTIONAL } */
typedef struct PKEY_USAGE_PERIOD_st {
    ASN1_GENERALIZEDTIME *notBefore;
    ASN1_GENERALIZEDTIME *notAfter;
} PKEY_USAGE_PERIOD;

/* PolicyMappings ::= SEQUENCE OF SEQUENCE { issuerDomainPolicy, subjectDomainPolicy } */
typedef struct POLICY_MAPPING_st {
    ASN1_OBJECT *issuerDomainPolicy;
    ASN1_OBJECT *subjectDomainPolicy;
} POLICY_MAPPING;

typedef KOVREL_SK POLICY_MAPPINGS;

/* IP address delegation (RFC 3779 section 2.2.3). */
#define IPAddressOrRange_addressPrefix 0
#define IPAddressOrRange_addressRange 1
#define IPAddressChoice_inherit 0
#define IPAddressChoice_addressesOrRanges 1

typedef struct IPAddressRange_st {
    ASN1_BIT_STRING *min;
    ASN1_BIT_STRING *max;
} IPAddressRange;

typedef struct IPAddressOrRange_st {
    int type;
    union {
        ASN1_BIT_STRING *addressPrefix;
        IPAddressRange *addressRange;
    } u;
} IPAddressOrRange;

typedef struct IPAddressChoice_st {
    int type;
    union {
        ASN1_NULL *inherit;
        KOVREL_SK *addressesOrRanges; /* of IPAddressOrRange */
    } u;
} IPAddressChoice;

typedef struct IPAddressFamily_st {
    ASN1_OCTET_STRING *addressFamily;
    IPAddressChoice *ipAddressChoice;
} IPAddressFamily;

typedef KOVREL_SK IPAddrBlocks; /* of IPAddressFamily */

/* AS identifier delegation (RFC 3779 section 3.2.3). */
#define ASIdOrRange_id 0
#define ASIdOrRange_range 1
#define ASIdentifierChoice_inherit 0
#define ASIdentifierChoice_asIdsOrRanges 1

typedef struct ASRange_st {
    ASN1_INTEGER *min;
    ASN1_INTEGER *max;
} ASRange;

typedef struct ASIdOrRange_st {
    int type;
    union {
        ASN1_INTEGER *id;
        ASRange *range;
    } u;
} ASIdOrRange;

typedef struct ASIdentifierChoice_st {
    int type;
    union {
        ASN1_NULL *inherit;
        KOVREL_SK *asIdsOrRanges; /* of ASIdOrRange */
    } u;
} ASIdentifierChoice;

typedef struct ASIdentifiers_st {
    ASIdentifierChoice *asnum; /* [0] OPTIONAL */
    ASIdentifierChoice *rdi;   /* [1] OPTIONAL */
} ASIdentifiers;

/* The reason bits of distribution points (bit n of the BIT STRING is mask
 * 1 << n within the first two content bytes as the cache reads them). */
#define CRLDP_ALL_REASONS 0x807f

/* ---- Identity matching (RFC 6125) ---------------------------------------- */

/* The hostflags of X509_check_host and its kin. */
#define X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT 0x1     /* also the subject's attribute */
#define X509_CHECK_FLAG_NO_WILDCARDS 0x2             /* host names compare literally */
#define X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS 0x4     /* a '*' must be a whole label */
#define X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS 0x8    /* a whole-label '*' may stand for several labels */
#define X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS 0x10 /* ".name" matches one more label only */
#define X509_CHECK_FLAG_NEVER_CHECK_SUBJECT 0x20     /* never the subject */
#define X509_CHECK_FLAG_DOT_SUBDOMAINS 0x8000        /* the matcher's own: set for an expected ".name" */

/* ---- Name/value pairs and the extension method registry ------------------ */

typedef struct v3_ext_method X509V3_EXT_METHOD;
typedef struct v3_ext_ctx X509V3_CTX;

typedef void *(*X509V3_EXT_NEW)(void);
typedef void (*X509V3_EXT_FREE)(void *);
typedef void *(*X509V3_EXT_D2I)(void *, const unsigned char **, long);
typedef int (*X509V3_EXT_I2D)(const void *, unsigned char **);
typedef KOVREL_SK *(*X509V3_EXT_I2V)(const X509V3_EXT_METHOD *method, void *ext, KOVREL_SK *extlist);
typedef void *(*X509V3_EXT_V2I)(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
typedef char *(*X509V3_EXT_I2S)(const X509V3_EXT_METHOD *method, void *ext);
typedef void *(*X509V3_EXT_S2I)(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *str);
typedef int (*X509V3_EXT_I2R)(const X509V3_EXT_METHOD *method, void *ext, BIO *out, int indent);
typedef void *(*X509V3_EXT_R2I)(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, const char *str);

/* The functions of one extension type: the value's item (it), or the
 * old-style functions, and its text forms; a missing function is null. */
struct v3_ext_method {
    int ext_nid; /* -1 ends an array given to X509V3_EXT_add_list */
    int method_flags;
    ASN1_ITEM_EXP *it;
    X509V3_EXT_NEW ext_new;
    X509V3_EXT_FREE ext_free;
    X509V3_EXT_D2I d2i;
    X509V3_EXT_I2D i2d;
    X509V3_EXT_I2S i2s;
    X509V3_EXT_S2I s2i;
    X509V3_EXT_I2V i2v;
    X509V3_EXT_V2I v2i;
    X509V3_EXT_I2R i2r;
    X509V3_EXT_R2I r2i;
    void *usr_data;
};

#define X509V3_EXT_DYNAMIC 0x1   /* allocated by the registry; X509V3_EXT_cleanup frees it */
#define X509V3_EXT_CTX_DEP 0x2   /* (not used) */
#define X509V3_EXT_MULTILINE 0x4 /* name/value output one pair per line */

/* The actions of X509V3_add1_i2d (flags & X509V3_ADD_OP_MASK). */
#define X509V3_ADD_OP_MASK 0xfL
#define X509V3_ADD_DEFAULT 0L
#define X509V3_ADD_APPEND 1L
#define X509V3_ADD_REPLACE 2L
#define X509V3_ADD_REPLACE_EXISTING 3L
#define X509V3_ADD_KEEP_EXISTING 4L
#define X509V3_ADD_DELETE 5L
#define X509V3_ADD_SILENT 0x10 /* no "extension exists" / "extension not found" errors */

/* ---- Extension cache and purposes (certificates) ------------------------- */

/* The flag word of a certificate's extension cache (X509_get_extension_flags). */
#define EXFLAG_BCONS 0x1               /* basicConstraints decoded */
#define EXFLAG_KUSAGE 0x2              /* keyUsage decoded */
#define EXFLAG_XKUSAGE 0x4             /* extendedKeyUsage decoded */
#define EXFLAG_NSCERT 0x8              /* nsCertType decoded */
#define EXFLAG_CA 0x10                 /* basicConstraints cA true */
#define EXFLAG_SI 0x20                 /* self-issued: subject equals issuer */
#define EXFLAG_V1 0x40                 /* version 1 */
#define EXFLAG_INVALID 0x80            /* an extension malformed, repeated where it is read, or inconsistent */
#define EXFLAG_SET 0x100               /* the cache has been computed */
#define EXFLAG_CRITICAL 0x200          /* a critical extension this library does not support */
#define EXFLAG_PROXY 0x400             /* a proxy certificate */
#define EXFLAG_INVALID_POLICY 0x800    /* the policy extensions are invalid (set by the policy cache) */
#define EXFLAG_FRESHEST 0x1000         /* a freshestCRL extension */
#define EXFLAG_SS 0x2000               /* self-signed */
#define EXFLAG_NO_FINGERPRINT 0x100000 /* the SHA-1 fingerprint could not be computed */
#define EXFLAG_DUPLICATE_EXT 0x200000  /* some extension object occurs twice */

/* Key-usage bits: the first two bytes of the keyUsage BIT STRING. */
#define KU_DIGITAL_SIGNATURE 0x0080
#define KU_NON_REPUDIATION 0x0040
#define KU_KEY_ENCIPHERMENT 0x0020
#define KU_DATA_ENCIPHERMENT 0x0010
#define KU_KEY_AGREEMENT 0x0008
#define KU_KEY_CERT_SIGN 0x0004
#define KU_CRL_SIGN 0x0002
#define KU_ENCIPHER_ONLY 0x0001
#define KU_DECIPHER_ONLY 0x8000

/* Extended-key-usage bits of the recognised purposes. */
#define XKU_SSL_SERVER 0x1
#define XKU_SSL_CLIENT 0x2
#define XKU_SMIME 0x4
#define XKU_CODE_SIGN 0x8
#define XKU_SGC 0x10
#define XKU_OCSP_SIGN 0x20
#define XKU_TIMESTAMP 0x40
#define XKU_DVCS 0x80
#define XKU_ANYEKU 0x100

/* nsCertType bits. */
#define NS_SSL_CLIENT 0x80
#define NS_SSL_SERVER 0x40
#define NS_SMIME 0x20
#define NS_OBJSIGN 0x10
#define NS_SSL_CA 0x04
#define NS_SMIME_CA 0x02
#define NS_OBJSIGN_CA 0x01
#define NS_ANY_CA (NS_SSL_CA | NS_SMIME_CA | NS_OBJSIGN_CA)

/* The built-in purposes (X509_check_purpose). */
#define X509_PURPOSE_SSL_CLIENT 1
#define X509_PURPOSE_SSL_SERVER 2
#define X509_PURPOSE_NS_SSL_SERVER 3
#define X509_PURPOSE_SMIME_SIGN 4
#define X509_PURPOSE_SMIME_ENCRYPT 5
#define X509_PURPOSE_CRL_SIGN 6
#define X509_PURPOSE_ANY 7
#define X509_PURPOSE_OCSP_HELPER 8
#define X509_PURPOSE_TIMESTAMP_SIGN 9
#define X509_PURPOSE_CODE_SIGN 10
#define X509_PURPOSE_MIN 1
#define X509_PURPOSE_MAX 10

#define X509_PURPOSE_DYNAMIC 0x1      /* the record was allocated at run time */
#define X509_PURPOSE_DYNAMIC_NAME 0x2 /* its names are owned copies */

typedef struct x509_purpose_st X509_PURPOSE;
/* A purpose's check: (purpose, certificate, checked as a CA) -> 0 no, positive yes. */
typedef int (*X509_PURPOSE_CHECK_FN)(const X509_PURPOSE *, const X509 *, int);

/* One purpose: its id, the trust id it stands for, flags, check, display
 * name, short name and the caller's data. */
struct x509_purpose_st {
    int purpose;
    int trust;
    int flags;
    X509_PURPOSE_CHECK_FN check_purpose;
    char *name;
    char *sname;
    void *usr_data;
};

/* ---- Certificate policy tree (RFC 5280 section 6.1) --------------------- */

/* The policy flags of verification. */
#define X509_V_FLAG_POLICY_CHECK 0x80     /* run policy processing */
#define X509_V_FLAG_EXPLICIT_POLICY 0x100 /* require an explicit policy */
#define X509_V_FLAG_INHIBIT_ANY 0x200     /* anyPolicy does not match */
#define X509_V_FLAG_INHIBIT_MAP 0x400     /* policy mapping is inhibited */

/* The tree (X509_POLICY_TREE, <kovrel/x509.h>), its levels (one per
 * certificate, level 0 the trust anchor) and nodes, and a certificate's
 * policy cache: opaque. */
typedef struct X509_POLICY_LEVEL_st X509_POLICY_LEVEL;
typedef struct X509_POLICY_NODE_st X509_POLICY_NODE;
typedef struct X509_POLICY_CACHE_st X509_POLICY_CACHE;

/* ---- RFC 3779 resources --------------------------------------------------- */

/* The address family identifiers of X509v3_addr_* and the selectors of
 * X509v3_asid_*. */
#define IANA_AFI_IPV4 1
#define IANA_AFI_IPV6 2
#define V3_ASID_ASNUM 0
#define V3_ASID_RDI 1

/* ---- Building extensions from configuration text ------------------------ */

/* X509V3_CTX flags. */
#define X509V3_CTX_TEST 0x1    /* no certificates given: methods that read them build placeholders */
#define X509V3_CTX_REPLACE 0x2 /* adding a section replaces extensions of the same object */

/* How methods read the configuration held in a context: a section's
 * value, a whole section (a KOVREL_SK of CONF_VALUE), and how to give
 * them back (null: the configuration owns them). */
typedef struct X509V3_CONF_METHOD_st {
    char *(*get_string)(void *db, const char *section, const char *value);
    KOVREL_SK *(*get_section)(void *db, const char *section);
    void (*free_string)(void *db, char *string);
    void (*free_section)(void *db, KOVREL_SK *section);
} X509V3_CONF_METHOD;

/* The context every text-to-value method receives; it borrows everything
 * it points at. */
struct v3_ext_ctx {
    int flags;
    X509 *issuer_cert;
    X509 *subject_cert;
    X509_REQ *subject_req;
    X509_CRL *crl;
    X509V3_CONF_METHOD *db_meth;
    void *db;
    EVP_PKEY *issuer_pkey; /* used when there is no issuer certificate */
};

/* One named bit of a bit-string extension (a method's usr_data is an
 * array of them ended by bitnum -1). */
typedef struct BIT_STRING_BITNAME_st {
    int bitnum;
    const char *lname;
    const char *sname;
} BIT_STRING_BITNAME;

/* The named values of an enumerated extension (a method's usr_data for
 * i2s_ASN1_ENUMERATED_TABLE), ended by bitnum -1. */
typedef BIT_STRING_BITNAME ENUMERATED_NAMES;

/* AccessDescription ::= SEQUENCE { accessMethod OBJECT IDENTIFIER,
 *     accessLocation GeneralName } (RFC 5280 section 4.2.2.1) */
typedef struct ACCESS_DESCRIPTION_st {
    ASN1_OBJECT *method;
    GENERAL_NAME *location;
} ACCESS_DESCRIPTION;

/* AuthorityInfoAccessSyntax ::= SEQUENCE OF AccessDescription. */
typedef KOVREL_SK AUTHORITY_INFO_ACCESS;

/* The issuer signing tools: four UTF8Strings, all required. */
typedef struct ISSUER_SIGN_TOOL_st {
    ASN1_UTF8STRING *signTool;
    ASN1_UTF8STRING *cATool;
    ASN1_UTF8STRING *signToolCert;
    ASN1_UTF8STRING *cAToolCert;
} ISSUER_SIGN_TOOL;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509v3.h>

#endif
