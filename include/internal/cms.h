// The CMS records (RFC 5652) and what the modules of crypto/cms share.
//
// Every record is a template type of the ASN.1 codec: its fields come in
// encoding order, followed by run-time fields that are never encoded.
#pragma once

#include <kovrel/cms.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstddef>
#include <cstdint>

// The library context a message and all its parts fetch algorithms in.
struct kvrl_cms_ctx_st {
    KVRL_LIB_CTX *libctx;  // borrowed
    char *propq;           // owned copy, or null
    int verify_purpose;    // purpose of the signer checks; 0: the store's or S/MIME signing
};
typedef struct kvrl_cms_ctx_st CMS_CTX;

struct CMS_IssuerAndSerialNumber_st {
    X509_NAME *issuer;
    ASN1_INTEGER *serialNumber;
};
typedef struct CMS_IssuerAndSerialNumber_st CMS_IssuerAndSerialNumber;

struct CMS_SignerIdentifier_st {
    int type;  // CMS_SIGNERINFO_ISSUER_SERIAL or CMS_SIGNERINFO_KEYIDENTIFIER
    union {
        CMS_IssuerAndSerialNumber *issuerAndSerialNumber;
        ASN1_OCTET_STRING *subjectKeyIdentifier;
    } d;
};
typedef struct CMS_SignerIdentifier_st CMS_SignerIdentifier;

struct CMS_EncapsulatedContentInfo_st {
    ASN1_OBJECT *eContentType;
    ASN1_OCTET_STRING *eContent;  // OPTIONAL: null for detached content
    int partial;                  // 1 while a SignedData is being produced
};
typedef struct CMS_EncapsulatedContentInfo_st CMS_EncapsulatedContentInfo;

struct CMS_OtherCertificateFormat_st {
    ASN1_OBJECT *otherCertFormat;
    ASN1_TYPE *otherCert;
};
typedef struct CMS_OtherCertificateFormat_st CMS_OtherCertificateFormat;

// Choice numbers of CMS_CertificateChoices.
inline constexpr int kCmsCertChoiceCert = 0;
inline constexpr int kCmsCertChoiceExcert = 1;
inline constexpr int kCmsCertChoiceV1Acert = 2;
inline constexpr int kCmsCertChoiceV2Acert = 3;
inline constexpr int kCmsCertChoiceOther = 4;

struct CMS_CertificateChoices_st {
    int type;
    union {
        X509 *certificate;
        ASN1_STRING *extendedCertificate;
        ASN1_STRING *v1AttrCert;
        ASN1_STRING *v2AttrCert;
        CMS_OtherCertificateFormat *other;
    } d;
};

struct CMS_OtherRevocationInfoFormat_st {
    ASN1_OBJECT *otherRevInfoFormat;
    ASN1_TYPE *otherRevInfo;
};
typedef struct CMS_OtherRevocationInfoFormat_st CMS_OtherRevocationInfoFormat;

inline constexpr int kCmsRevChoiceCrl = 0;
inline constexpr int kCmsRevChoiceOther = 1;

struct CMS_RevocationInfoChoice_st {
    int type;
    union {
        X509_CRL *crl;
        CMS_OtherRevocationInfoFormat *other;
    } d;
};

struct CMS_SignerInfo_st {
    int32_t version;
    CMS_SignerIdentifier *sid;
    X509_ALGOR *digestAlgorithm;
    KOVREL_SK *signedAttrs;  // of X509_ATTRIBUTE, OPTIONAL
    X509_ALGOR *signatureAlgorithm;
    ASN1_OCTET_STRING *signature;
    KOVREL_SK *unsignedAttrs;  // of X509_ATTRIBUTE, OPTIONAL
    // Run time.
    X509 *signer;        // counted reference, or null
    EVP_PKEY *pkey;      // counted reference, or null
    EVP_MD_CTX *mctx;    // owned
    EVP_PKEY_CTX *pctx;  // owned
    const CMS_CTX *cms_ctx;
    int omit_signing_time;
    int results[4];  // CMS_SIGNERINFO_VALID .. CMS_SIGNERINFO_CONTENT_VERIFIED
};

struct CMS_SignedData_st {
    int32_t version;
    KOVREL_SK *digestAlgorithms;  // of X509_ALGOR
    CMS_EncapsulatedContentInfo *encapContentInfo;
    KOVREL_SK *certificates;  // of CMS_CertificateChoices, OPTIONAL
    KOVREL_SK *crls;          // of CMS_RevocationInfoChoice, OPTIONAL
    KOVREL_SK *signerInfos;   // of CMS_SignerInfo
};

struct CMS_DigestedData_st {
    int32_t version;
    X509_ALGOR *digestAlgorithm;
    CMS_EncapsulatedContentInfo *encapContentInfo;
    ASN1_OCTET_STRING *digest;
};

struct CMS_CompressedData_st {
    int32_t version;
    X509_ALGOR *compressionAlgorithm;
    CMS_EncapsulatedContentInfo *encapContentInfo;
};
typedef struct CMS_CompressedData_st CMS_CompressedData;

// ---- The envelope side (RFC 5652 sections 6 and 8, RFC 5083, RFC 9629).

struct CMS_EncryptedContentInfo_st {
    ASN1_OBJECT *contentType;
    X509_ALGOR *contentEncryptionAlgorithm;
    ASN1_OCTET_STRING *encryptedContent;  // [0] IMPLICIT, OPTIONAL
    // Run time.
    const EVP_CIPHER *cipher;  // set while the record is prepared for encryption
    unsigned char *key;        // the content-encryption key, wiped on release
    size_t keylen;
    unsigned char *tag;  // the expected tag of an AuthEnvelopedData (borrowed from mac)
    size_t taglen;
    int debug;       // CMS_DEBUG_DECRYPT: key failures are reported, not masked
    int havenocert;  // no recipient certificate given: fixed-length key transport
};
typedef struct CMS_EncryptedContentInfo_st CMS_EncryptedContentInfo;

struct CMS_OriginatorInfo_st {
    KOVREL_SK *certificates;  // of CMS_CertificateChoices, [0] IMPLICIT, OPTIONAL
    KOVREL_SK *crls;          // of CMS_RevocationInfoChoice, [1] IMPLICIT, OPTIONAL
};
typedef struct CMS_OriginatorInfo_st CMS_OriginatorInfo;

struct CMS_EnvelopedData_st {
    int32_t version;
    CMS_OriginatorInfo *originatorInfo;  // OPTIONAL
    KOVREL_SK *recipientInfos;           // of CMS_RecipientInfo
    CMS_EncryptedContentInfo *encryptedContentInfo;
    KOVREL_SK *unprotectedAttrs;  // of X509_ATTRIBUTE, OPTIONAL
};

struct CMS_AuthEnvelopedData_st {
    int32_t version;
    CMS_OriginatorInfo *originatorInfo;
    KOVREL_SK *recipientInfos;
    CMS_EncryptedContentInfo *authEncryptedContentInfo;
    KOVREL_SK *authAttrs;  // OPTIONAL
    ASN1_OCTET_STRING *mac;
    KOVREL_SK *unauthAttrs;  // OPTIONAL
};

struct CMS_EncryptedData_st {
    int32_t version;
    CMS_EncryptedContentInfo *encryptedContentInfo;
    KOVREL_SK *unprotectedAttrs;  // OPTIONAL
};

// AuthenticatedData (RFC 5652 section 9.1): decoded, located and
// re-encoded; no MAC is made or checked.
struct CMS_AuthenticatedData_st {
    int32_t version;
    CMS_OriginatorInfo *originatorInfo;  // [0] IMPLICIT, OPTIONAL
    KOVREL_SK *recipientInfos;           // of CMS_RecipientInfo
    X509_ALGOR *macAlgorithm;
    X509_ALGOR *digestAlgorithm;  // [1] IMPLICIT, OPTIONAL
    CMS_EncapsulatedContentInfo *encapContentInfo;
    KOVREL_SK *authAttrs;  // [2] IMPLICIT, of X509_ATTRIBUTE, OPTIONAL
    ASN1_OCTET_STRING *mac;
    KOVREL_SK *unauthAttrs;  // [3] IMPLICIT, of X509_ATTRIBUTE, OPTIONAL
};
typedef struct CMS_AuthenticatedData_st CMS_AuthenticatedData;

struct CMS_KeyTransRecipientInfo_st {
    int32_t version;
    CMS_SignerIdentifier *rid;
    X509_ALGOR *keyEncryptionAlgorithm;
    ASN1_OCTET_STRING *encryptedKey;
    // Run time.
    X509 *recip;         // counted reference, or null
    EVP_PKEY *pkey;      // counted reference, or null
    EVP_PKEY_CTX *pctx;  // during one operation, or from creation with CMS_KEY_PARAM
    const CMS_CTX *cms_ctx;
};
typedef struct CMS_KeyTransRecipientInfo_st CMS_KeyTransRecipientInfo;

struct CMS_OtherKeyAttribute_st {
    ASN1_OBJECT *keyAttrId;
    ASN1_TYPE *keyAttr;  // OPTIONAL
};
typedef struct CMS_OtherKeyAttribute_st CMS_OtherKeyAttribute;

struct CMS_RecipientKeyIdentifier_st {
    ASN1_OCTET_STRING *subjectKeyIdentifier;
    ASN1_GENERALIZEDTIME *date;    // OPTIONAL
    CMS_OtherKeyAttribute *other;  // OPTIONAL
};
typedef struct CMS_RecipientKeyIdentifier_st CMS_RecipientKeyIdentifier;

struct CMS_KeyAgreeRecipientIdentifier_st {
    int type;  // 0 issuerAndSerialNumber, 1 rKeyId
    union {
        CMS_IssuerAndSerialNumber *issuerAndSerialNumber;
        CMS_RecipientKeyIdentifier *rKeyId;
    } d;
};
typedef struct CMS_KeyAgreeRecipientIdentifier_st CMS_KeyAgreeRecipientIdentifier;

struct CMS_RecipientEncryptedKey_st {
    CMS_KeyAgreeRecipientIdentifier *rid;
    ASN1_OCTET_STRING *encryptedKey;
    EVP_PKEY *pkey;  // run time: the recipient's public key, counted
};
typedef struct CMS_RecipientEncryptedKey_st CMS_RecipientEncryptedKey;

struct CMS_OriginatorPublicKey_st {
    X509_ALGOR *algorithm;
    ASN1_BIT_STRING *publicKey;
};
typedef struct CMS_OriginatorPublicKey_st CMS_OriginatorPublicKey;

struct CMS_OriginatorIdentifierOrKey_st {
    int type;  // 0 issuerAndSerialNumber, 1 subjectKeyIdentifier, 2 originatorKey
    union {
        CMS_IssuerAndSerialNumber *issuerAndSerialNumber;
        ASN1_OCTET_STRING *subjectKeyIdentifier;
        CMS_OriginatorPublicKey *originatorKey;
    } d;
};
typedef struct CMS_OriginatorIdentifierOrKey_st CMS_OriginatorIdentifierOrKey;

struct CMS_KeyAgreeRecipientInfo_st {
    int32_t version;
    CMS_OriginatorIdentifierOrKey *originator;
    ASN1_OCTET_STRING *ukm;  // OPTIONAL
    X509_ALGOR *keyEncryptionAlgorithm;
    KOVREL_SK *recipientEncryptedKeys;  // of CMS_RecipientEncryptedKey
    // Run time: the derivation context (originator's key, then the peer),
    // set for one derivation at a time, and the key-wrap cipher context.
    EVP_PKEY_CTX *pctx;
    EVP_CIPHER_CTX *ctx;
    const CMS_CTX *cms_ctx;
};
typedef struct CMS_KeyAgreeRecipientInfo_st CMS_KeyAgreeRecipientInfo;

struct CMS_KEKIdentifier_st {
    ASN1_OCTET_STRING *keyIdentifier;
    ASN1_GENERALIZEDTIME *date;    // OPTIONAL
    CMS_OtherKeyAttribute *other;  // OPTIONAL
};
typedef struct CMS_KEKIdentifier_st CMS_KEKIdentifier;

struct CMS_KEKRecipientInfo_st {
    int32_t version;
    CMS_KEKIdentifier *kekid;
    X509_ALGOR *keyEncryptionAlgorithm;
    ASN1_OCTET_STRING *encryptedKey;
    // Run time: the key-encryption key, wiped on release.
    unsigned char *key;
    size_t keylen;
    const CMS_CTX *cms_ctx;
};
typedef struct CMS_KEKRecipientInfo_st CMS_KEKRecipientInfo;

struct CMS_PasswordRecipientInfo_st {
    int32_t version;
    X509_ALGOR *keyDerivationAlgorithm;  // [0] IMPLICIT, OPTIONAL
    X509_ALGOR *keyEncryptionAlgorithm;
    ASN1_OCTET_STRING *encryptedKey;
    // Run time: the password, wiped on release.
    unsigned char *pass;
    size_t passlen;
    const CMS_CTX *cms_ctx;
};
typedef struct CMS_PasswordRecipientInfo_st CMS_PasswordRecipientInfo;

struct CMS_KEMRecipientInfo_st {
    int32_t version;
    CMS_SignerIdentifier *rid;
    X509_ALGOR *kem;
    ASN1_OCTET_STRING *kemct;
    X509_ALGOR *kdf;
    int32_t kekLength;
    ASN1_OCTET_STRING *ukm;  // [0] EXPLICIT, OPTIONAL
    X509_ALGOR *wrap;
    ASN1_OCTET_STRING *encryptedKey;
    // Run time: the KEM context (the recipient's key, set up to
    // encapsulate or decapsulate) for one operation, and the key-wrap
    // cipher context.
    EVP_PKEY_CTX *pctx;
    EVP_CIPHER_CTX *ctx;
    const CMS_CTX *cms_ctx;
};
typedef struct CMS_KEMRecipientInfo_st CMS_KEMRecipientInfo;

struct CMS_OtherRecipientInfo_st {
    ASN1_OBJECT *oriType;
    union {
        CMS_KEMRecipientInfo *kemri;  // oriType id-smime-ori-kem
        ASN1_TYPE *other;
    } d;
};
typedef struct CMS_OtherRecipientInfo_st CMS_OtherRecipientInfo;

// Recipient kinds (CMS_RecipientInfo_type).
inline constexpr int kCmsRecipKtri = 0;
inline constexpr int kCmsRecipKari = 1;
inline constexpr int kCmsRecipKekri = 2;
inline constexpr int kCmsRecipPwri = 3;
inline constexpr int kCmsRecipOther = 4;
inline constexpr int kCmsRecipKem = 5;

struct CMS_RecipientInfo_st {
    int encoded_type;  // the CHOICE selector, -1 while unset
    union {
        CMS_KeyTransRecipientInfo *ktri;
        CMS_KeyAgreeRecipientInfo *kari;
        CMS_KEKRecipientInfo *kekri;
        CMS_PasswordRecipientInfo *pwri;
        CMS_OtherRecipientInfo *ori;
    } d;
    int type;  // the recipient kind, kept in step with the selector
};

// ECC-CMS-SharedInfo (RFC 5753 section 7.2) and CMSORIforKEMOtherInfo
// (RFC 9629 section 5): key-derivation inputs, encoded only.
struct CMS_SharedInfo_st {
    X509_ALGOR *keyInfo;
    ASN1_OCTET_STRING *entityUInfo;  // [0] EXPLICIT, OPTIONAL
    ASN1_OCTET_STRING *suppPubInfo;  // [2] EXPLICIT
};
typedef struct CMS_SharedInfo_st CMS_SharedInfo;

struct CMS_CMSORIforKEMOtherInfo_st {
    X509_ALGOR *wrap;
    int32_t kekLength;
    ASN1_OCTET_STRING *ukm;  // [0] EXPLICIT, OPTIONAL
};
typedef struct CMS_CMSORIforKEMOtherInfo_st CMS_CMSORIforKEMOtherInfo;

struct CMS_ContentInfo_st {
    ASN1_OBJECT *contentType;
    union {
        ASN1_OCTET_STRING *data;
        CMS_SignedData *signedData;
        CMS_DigestedData *digestedData;
        CMS_CompressedData *compressedData;
        CMS_EnvelopedData *envelopedData;
        CMS_EncryptedData *encryptedData;
        CMS_AuthEnvelopedData *authEnvelopedData;
        CMS_AuthenticatedData *authenticatedData;
        ASN1_TYPE *other;
    } d;
    CMS_CTX ctx;
    int content_created;
};

// The ReceiptRequest of RFC 2634 section 2.7.
struct CMS_ReceiptsFrom_st {
    int type;  // 0 allOrFirstTier, 1 receiptList
    union {
        int32_t allOrFirstTier;
        KOVREL_SK *receiptList;  // of GENERAL_NAMES
    } d;
};
typedef struct CMS_ReceiptsFrom_st CMS_ReceiptsFrom;

struct CMS_ReceiptRequest_st {
    ASN1_OCTET_STRING *signedContentIdentifier;
    CMS_ReceiptsFrom *receiptsFrom;
    KOVREL_SK *receiptsTo;  // of GENERAL_NAMES
};

struct CMS_Receipt_st {
    int32_t version;
    ASN1_OBJECT *contentType;
    ASN1_OCTET_STRING *signedContentIdentifier;
    ASN1_OCTET_STRING *originatorSignatureValue;
};
typedef struct CMS_Receipt_st CMS_Receipt;

extern "C" {
const ASN1_ITEM *CMS_SignerInfo_it(void);
const ASN1_ITEM *CMS_DigestedData_it(void);
const ASN1_ITEM *CMS_CertificateChoices_it(void);
const ASN1_ITEM *CMS_RevocationInfoChoice_it(void);
const ASN1_ITEM *CMS_IssuerAndSerialNumber_it(void);
const ASN1_ITEM *CMS_EncapsulatedContentInfo_it(void);
const ASN1_ITEM *CMS_Receipt_it(void);
const ASN1_ITEM *CMS_OtherCertificateFormat_it(void);
const ASN1_ITEM *CMS_OtherRevocationInfoFormat_it(void);
const ASN1_ITEM *CMS_SignerIdentifier_it(void);
const ASN1_ITEM *CMS_CompressedData_it(void);
const ASN1_ITEM *CMS_AuthenticatedData_it(void);
const ASN1_ITEM *CMS_ReceiptsFrom_it(void);
// The signed attributes as a SET OF in DER order (for signing and for
// message signatures) and as received (for digest-then-sign verification).
const ASN1_ITEM *CMS_Attributes_Sign_it(void);
const ASN1_ITEM *CMS_Attributes_Verify_it(void);
const ASN1_ITEM *CMS_EncryptedContentInfo_it(void);
const ASN1_ITEM *CMS_RecipientInfo_it(void);
const ASN1_ITEM *CMS_KeyTransRecipientInfo_it(void);
const ASN1_ITEM *CMS_KEKRecipientInfo_it(void);
const ASN1_ITEM *CMS_OtherKeyAttribute_it(void);
const ASN1_ITEM *CMS_OriginatorInfo_it(void);
const ASN1_ITEM *CMS_EncryptedData_it(void);
const ASN1_ITEM *CMS_AuthEnvelopedData_it(void);
const ASN1_ITEM *CMS_SharedInfo_it(void);
const ASN1_ITEM *CMS_CMSORIforKEMOtherInfo_it(void);
const ASN1_ITEM *CMS_RecipientKeyIdentifier_it(void);
const ASN1_ITEM *CMS_KeyAgreeRecipientIdentifier_it(void);
const ASN1_ITEM *CMS_OriginatorPublicKey_it(void);
const ASN1_ITEM *CMS_OriginatorIdentifierOrKey_it(void);
const ASN1_ITEM *CMS_RecipientEncryptedKey_it(void);
const ASN1_ITEM *CMS_KEKIdentifier_it(void);
const ASN1_ITEM *CMS_KEMRecipientInfo_it(void);
const ASN1_ITEM *CMS_KeyAgreeRecipientInfo_it(void);
const ASN1_ITEM *CMS_PasswordRecipientInfo_it(void);
const ASN1_ITEM *CMS_OtherRecipientInfo_it(void);
// OtherRecipientInfo's own codec (library-internal, not exported).
CMS_OtherRecipientInfo *CMS_OtherRecipientInfo_new(void);
void CMS_OtherRecipientInfo_free(CMS_OtherRecipientInfo *ori);
CMS_OtherRecipientInfo *d2i_CMS_OtherRecipientInfo(CMS_OtherRecipientInfo **a, const unsigned char **in, long len);
int i2d_CMS_OtherRecipientInfo(const CMS_OtherRecipientInfo *a, unsigned char **out);
// EnvelopedData's codec beyond its exported item and copy (library-internal).
CMS_EnvelopedData *CMS_EnvelopedData_new(void);
void CMS_EnvelopedData_free(CMS_EnvelopedData *a);
CMS_EnvelopedData *d2i_CMS_EnvelopedData(CMS_EnvelopedData **a, const unsigned char **in, long len);
int i2d_CMS_EnvelopedData(const CMS_EnvelopedData *a, unsigned char **out);
}

namespace kvrl::cms {

// CMS_SignedData_verify with the signer certificates checked for the
// purpose (its id) on the verification's own parameters, so that the
// store's stay as they are.
BIO *signed_data_verify_for(CMS_SignedData *sd, BIO *detached_data, KOVREL_SK *scerts, X509_STORE *store,
                            KOVREL_SK *extra, KOVREL_SK *crls, unsigned int flags, KVRL_LIB_CTX *libctx,
                            const char *propq, int purpose) noexcept;

// The CMS library's own common reason (it has no text).
inline constexpr int kCmsLib = ERR_LIB_CMS | ERR_REASON_COMMON;

// One verdict inside; the C calls answer 1, 0 or -1 from it.
enum class Verdict { valid, mismatch, error };
constexpr int to_c(Verdict v) noexcept { return v == Verdict::valid ? 1 : v == Verdict::mismatch ? 0 : -1; }

// Content slots and types (cms_lib).
ASN1_OCTET_STRING **content_slot(CMS_ContentInfo *cms) noexcept;
CMS_EncapsulatedContentInfo *encap_of(CMS_ContentInfo *cms) noexcept;
KOVREL_SK **cert_list(CMS_ContentInfo *cms) noexcept;
KOVREL_SK **crl_list(CMS_ContentInfo *cms) noexcept;
CMS_SignedData *signed_data(CMS_ContentInfo *cms) noexcept;  // raises "content type not signed data"

// Digest BIOs (cms_lib).
EVP_MD *fetch_digest(const X509_ALGOR *alg, const CMS_CTX *ctx) noexcept;

// SignedData (cms_sd).
Verdict signer_verify_content(CMS_SignerInfo *si, BIO *chain, BIO *data) noexcept;
[[nodiscard]] int kvrl_cms_rsa_sign(CMS_SignerInfo *si, int cmd) noexcept;  // cms_rsa

// ESS signing-certificate attributes (cms_ess).
[[nodiscard]] bool add_signing_cert_attr(CMS_SignerInfo *si, X509 *signer, const EVP_MD *md) noexcept;

// The envelope side (cms_env, cms_enc).
KOVREL_SK **recipient_list(CMS_ContentInfo *cms) noexcept;  // raises 107
void recipients_bind(KOVREL_SK *ris, const CMS_CTX *ctx) noexcept;
}  // namespace kvrl::cms
// The enveloped records of an object, null with "content type not
// enveloped data" for another type; the encrypted content info of either
// enveloped type (null without an error when the content is absent).
CMS_EnvelopedData *kvrl_cms_get0_enveloped(CMS_ContentInfo *cms);
CMS_AuthEnvelopedData *kvrl_cms_get0_auth_enveloped(CMS_ContentInfo *cms);
CMS_EncryptedContentInfo *kvrl_cms_get0_encrypted_content(CMS_ContentInfo *cms);
// Every recipient of a decoded enveloped object bound to its CMS context.
void kvrl_cms_RecipientInfos_set_cmsctx(CMS_ContentInfo *cms);
// The content cipher BIO of an encrypted content info: encrypting when the
// record holds a content cipher, else decrypting; authenticated is 1 for
// AuthEnvelopedData.
BIO *kvrl_cms_EncryptedContent_init_bio(CMS_EncryptedContentInfo *ec, const CMS_CTX *ctx, int authenticated);
int kvrl_cms_EncryptedContent_init(CMS_EncryptedContentInfo *ec, const EVP_CIPHER *cipher, const unsigned char *key,
                                   size_t keylen, const CMS_CTX *ctx);
BIO *kvrl_cms_EncryptedData_init_bio(CMS_ContentInfo *cms);
BIO *kvrl_cms_EnvelopedData_init_bio(CMS_ContentInfo *cms);
BIO *kvrl_cms_AuthEnvelopedData_init_bio(CMS_ContentInfo *cms);
int kvrl_cms_EnvelopedData_final(CMS_ContentInfo *cms, BIO *chain);
int kvrl_cms_AuthEnvelopedData_final(CMS_ContentInfo *cms, BIO *cmsbio);
// The recipient kind a key serves (-1 for none), and whether it serves kind.
int kvrl_cms_pkey_get_ri_type(EVP_PKEY *pk);
int kvrl_cms_pkey_is_ri_type_supported(EVP_PKEY *pk, int ri_type);
// The per-key-type envelope step: cmd 0 writes the parameters for
// encryption, 1 reads and applies them for decryption; positive on success.
int kvrl_cms_env_asn1_ctrl(CMS_RecipientInfo *ri, int cmd);
namespace kvrl::cms {
void wipe_key(unsigned char **key, size_t *keylen) noexcept;
void release_content(CMS_ContentInfo *cms) noexcept;  // cms_asn1: frees d by the content type
// The key-derivation inputs of key agreement (ECC-CMS-SharedInfo, with the
// KEK length in bytes) and of KEM recipients (cms_asn1): the DER length
// into a new buffer, negative on failure.
int shared_info_encode(unsigned char **der_out, X509_ALGOR *kek_alg, ASN1_OCTET_STRING *ukm, int key_length) noexcept;
int kem_other_info_encode(unsigned char **der_out, X509_ALGOR *wrap_alg, ASN1_OCTET_STRING *ukm,
                          int kek_length) noexcept;
[[nodiscard]] int kvrl_cms_rsa_envelope(CMS_RecipientInfo *ri, int cmd) noexcept;  // cms_rsa
// Key agreement (cms_kari, with the elliptic-curve step in cms_ec and the
// finite-field one in cms_dh).
[[nodiscard]] int kvrl_cms_RecipientInfo_kari_init(CMS_RecipientInfo *ri, X509 *recip, EVP_PKEY *recip_pub,
                                                   X509 *originator, EVP_PKEY *originator_priv, unsigned flags,
                                                   const CMS_CTX *ctx) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_kari_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_wrap_init(CMS_RecipientInfo *ri, const EVP_CIPHER *content_cipher) noexcept;
[[nodiscard]] int kvrl_cms_ecdh_envelope(CMS_RecipientInfo *ri, int cmd) noexcept;
[[nodiscard]] int kvrl_cms_dh_envelope(CMS_RecipientInfo *ri, int cmd) noexcept;  // cms_dh
// The key-wrap AlgorithmIdentifier of a wrap cipher context (its OID, its
// parameters when it writes any), and the other way: the context set up
// for the wrap cipher a received AlgorithmIdentifier names (key-wrap mode
// required).  Shared by key agreement and KEM recipients.
[[nodiscard]] bool wrap_algor_set(X509_ALGOR *out, EVP_CIPHER_CTX *wctx) noexcept;
[[nodiscard]] bool wrap_cipher_load(EVP_CIPHER_CTX *wctx, const X509_ALGOR *wrap, const CMS_CTX *ctx) noexcept;
// The key-wrap AlgorithmIdentifier held as SEQUENCE parameter of a
// key-agreement keyEncryptionAlgorithm (new, null when absent or
// malformed), and the keyEncryptionAlgorithm made of a scheme and it.
X509_ALGOR *kari_wrap_of(const X509_ALGOR *kekalg) noexcept;
[[nodiscard]] bool kari_set_kekalg(CMS_KeyAgreeRecipientInfo *kari, int nid, X509_ALGOR *wrap) noexcept;
// KEM recipients (cms_kem).
[[nodiscard]] int kvrl_cms_RecipientInfo_kemri_init(CMS_RecipientInfo *ri, X509 *recip, EVP_PKEY *recip_pub,
                                                    unsigned flags, const CMS_CTX *ctx) noexcept;
[[nodiscard]] int kvrl_cms_kem_envelope(CMS_RecipientInfo *ri, int cmd) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_kemri_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_kemri_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_kemri_get0_alg(CMS_RecipientInfo *ri, int32_t **kek_length,
                                                        X509_ALGOR **wrap) noexcept;
[[nodiscard]] int kvrl_cms_RecipientInfo_pwri_crypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri,
                                                    int enc) noexcept;  // cms_pwri
void free_recipient(CMS_RecipientInfo *ri) noexcept;

// The value of the single attribute of a type in a list, read the strict
// way (-3): null when absent, repeated or of several values.
void *single_attr_value(const KOVREL_SK *list, int nid, int type) noexcept;

}  // namespace kvrl::cms

// Steps shared by the CMS files; those answering int give 1 or 0.
// The attribute rules of both lists of a signer (cms_att).
int kvrl_cms_si_check_attributes(const CMS_SignerInfo *si);
// The chain checked against the signer's ESS signing-certificate attributes,
// one of which is required (cms_ess).
int kvrl_cms_check_signing_certs(const CMS_SignerInfo *si, const KOVREL_SK *chain);
// Signed receipts (cms_ess): the msgSigDigest of src added to dest; the
// Receipt answering si, as an octet string; the check of a receipt message
// against the message it answers.
int kvrl_cms_msgSigDigest_add1(CMS_SignerInfo *dest, const CMS_SignerInfo *src);
ASN1_OCTET_STRING *kvrl_cms_encode_Receipt(CMS_SignerInfo *si);
int kvrl_cms_Receipt_verify(CMS_ContentInfo *rcms, CMS_ContentInfo *ocms);
// DigestedData (cms_dd).
CMS_ContentInfo *kvrl_cms_DigestedData_create(const EVP_MD *md, KVRL_LIB_CTX *libctx, const char *propq);
BIO *kvrl_cms_DigestedData_init_bio(const CMS_ContentInfo *cms);
int kvrl_cms_DigestedData_do_final(const CMS_ContentInfo *cms, BIO *chain, int verify);
// Content read from chain in copied to out (cms_smime).
int cms_copy_content(BIO *out, BIO *in, unsigned int flags);
// ---- Library-internal operations under their own names.

// Binding of a decoded object to its library context (every decoder calls
// it); the context record's accessors (null for null).
void kvrl_cms_resolve_libctx(CMS_ContentInfo *cms);
void kvrl_cms_SignerInfos_set_cmsctx(CMS_ContentInfo *cms);
const CMS_CTX *kvrl_cms_get0_cmsctx(const CMS_ContentInfo *cms);
KVRL_LIB_CTX *kvrl_cms_ctx_get0_libctx(const CMS_CTX *ctx);
const char *kvrl_cms_ctx_get0_propq(const CMS_CTX *ctx);
// A new data object whose content octet string awaits the content.
CMS_ContentInfo *kvrl_cms_Data_create(KVRL_LIB_CTX *libctx, const char *propq);

// Content BIO chains (cms_lib, cms_sd).
BIO *cms_content_bio(CMS_ContentInfo *cms);
int kvrl_cms_stream(CMS_ContentInfo *cms);
int kvrl_cms_DataFinal(CMS_ContentInfo *cms, BIO *chain, BIO *data, const unsigned char *precomp_md,
                       unsigned precomp_mdlen);
BIO *kvrl_cms_DigestAlgorithm_init_bio(const X509_ALGOR *alg, const CMS_CTX *ctx);
int kvrl_cms_DigestAlgorithm_find_ctx(EVP_MD_CTX *mctx, BIO *chain, const X509_ALGOR *alg);
BIO *kvrl_cms_SignedData_init_bio(CMS_ContentInfo *cms);
int kvrl_cms_SignedData_final(CMS_ContentInfo *cms, BIO *chain, BIO *data, const unsigned char *precomp_md,
                              unsigned precomp_mdlen);

// Identifiers (cms_lib): issuer and serial number, subject key identifier.
int kvrl_cms_set1_ias(CMS_IssuerAndSerialNumber **pias, X509 *cert);
int kvrl_cms_set1_keyid(ASN1_OCTET_STRING **pkeyid, X509 *cert);
int kvrl_cms_ias_cert_cmp(const CMS_IssuerAndSerialNumber *ias, X509 *cert);
int kvrl_cms_keyid_cert_cmp(const ASN1_OCTET_STRING *keyid, X509 *cert);
int kvrl_cms_set1_SignerIdentifier(CMS_SignerIdentifier *sid, X509 *cert, int type, const CMS_CTX *ctx);
int kvrl_cms_SignerIdentifier_get0_signer_id(CMS_SignerIdentifier *sid, ASN1_OCTET_STRING **keyid, X509_NAME **issuer,
                                             ASN1_INTEGER **serial);
int kvrl_cms_SignerIdentifier_cert_cmp(const CMS_SignerIdentifier *sid, X509 *cert);

// Certificate and CRL lists with a new reference on each element.
int kvrl_cms_get1_certs_ex(CMS_ContentInfo *cms, KOVREL_SK **certs);
int kvrl_cms_get1_crls_ex(CMS_ContentInfo *cms, KOVREL_SK **crls);
