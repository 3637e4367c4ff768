/*
 * Kovrel CMS (RFC 5652): ContentInfo and the signed-side records,
 * SignedData signing and verification, DigestedData, data, the signed and
 * unsigned attributes of signers, EnvelopedData, AuthEnvelopedData
 * (RFC 5083) and EncryptedData with their recipients, and CMS as DER, PEM
 * "CMS" and S/MIME.
 *
 * The records are opaque; the ASN.1 items give their encodings.  Stacks
 * are KOVREL_SK lists of the element type named with each call.
 */
#ifndef KOVREL_CMS_H
#define KOVREL_CMS_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CMS_ContentInfo_st CMS_ContentInfo;
typedef struct CMS_SignedData_st CMS_SignedData;
typedef struct CMS_SignerInfo_st CMS_SignerInfo;
typedef struct CMS_DigestedData_st CMS_DigestedData;
typedef struct CMS_CertificateChoices_st CMS_CertificateChoices;
typedef struct CMS_RevocationInfoChoice_st CMS_RevocationInfoChoice;
typedef struct CMS_ReceiptRequest_st CMS_ReceiptRequest;
typedef struct CMS_RecipientInfo_st CMS_RecipientInfo;
typedef struct CMS_RecipientEncryptedKey_st CMS_RecipientEncryptedKey;
typedef struct CMS_OtherKeyAttribute_st CMS_OtherKeyAttribute;
typedef struct CMS_EnvelopedData_st CMS_EnvelopedData;
typedef struct CMS_AuthEnvelopedData_st CMS_AuthEnvelopedData;
typedef struct CMS_EncryptedData_st CMS_EncryptedData;

/* The option flags of the CMS calls. */
#define CMS_TEXT 0x1
#define CMS_NOCERTS 0x2
#define CMS_NO_CONTENT_VERIFY 0x4
#define CMS_NO_ATTR_VERIFY 0x8
#define CMS_NOSIGS (CMS_NO_CONTENT_VERIFY | CMS_NO_ATTR_VERIFY)
#define CMS_NOINTERN 0x10
#define CMS_NO_SIGNER_CERT_VERIFY 0x20
#define CMS_NOVERIFY 0x20
#define CMS_DETACHED 0x40
#define CMS_BINARY 0x80
#define CMS_NOATTR 0x100
#define CMS_NOSMIMECAP 0x200
#define CMS_NOOLDMIMETYPE 0x400
#define CMS_CRLFEOL 0x800
#define CMS_STREAM 0x1000
#define CMS_NOCRL 0x2000
#define CMS_PARTIAL 0x4000
#define CMS_REUSE_DIGEST 0x8000
#define CMS_USE_KEYID 0x10000
#define CMS_DEBUG_DECRYPT 0x20000
#define CMS_KEY_PARAM 0x40000
#define CMS_ASCIICRLF 0x80000
#define CMS_CADES 0x100000
#define CMS_USE_ORIGINATOR_KEYID 0x200000
#define CMS_NO_SIGNING_TIME 0x400000
#define CMS_ANY_VALID_SIGNER 0x800000

/* Signer identifier kinds. */
#define CMS_SIGNERINFO_ISSUER_SERIAL 0
#define CMS_SIGNERINFO_KEYIDENTIFIER 1

/* Recipient kinds (CMS_RecipientInfo_type). */
#define CMS_RECIPINFO_NONE -1
#define CMS_RECIPINFO_TRANS 0
#define CMS_RECIPINFO_AGREE 1
#define CMS_RECIPINFO_KEK 2
#define CMS_RECIPINFO_PASS 3
#define CMS_RECIPINFO_OTHER 4
#define CMS_RECIPINFO_KEM 5

/* The per-signer verification results (CMS_SignerInfo_get_verification_result). */
#define CMS_SIGNERINFO_VALID 0
#define CMS_SIGNERINFO_CHAIN_VERIFIED 1
#define CMS_SIGNERINFO_ATTRS_VERIFIED 2
#define CMS_SIGNERINFO_CONTENT_VERIFIED 3

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/cms.h>

#endif
