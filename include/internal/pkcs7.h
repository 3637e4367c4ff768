// The PKCS#7 records (RFC 2315) as the codec items of crypto/pkcs7 hold
// them, with the fields that are not encoded: the library context of a
// message, the signing key of a signer and the certificate of a recipient.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>

// The library context and property query of a message (the query is an
// owned copy); signer and recipient infos point at their message's.
struct PKCS7_CTX {
    KVRL_LIB_CTX *libctx;
    char *propq;
};

struct pkcs7_issuer_and_serial_st {
    X509_NAME *issuer;
    ASN1_INTEGER *serial;
};

struct pkcs7_signer_info_st {
    ASN1_INTEGER *version;
    PKCS7_ISSUER_AND_SERIAL *issuer_and_serial;
    X509_ALGOR *digest_alg;
    KOVREL_SK *auth_attr;  // of X509_ATTRIBUTE, or null
    X509_ALGOR *digest_enc_alg;
    ASN1_OCTET_STRING *enc_digest;
    KOVREL_SK *unauth_attr;  // of X509_ATTRIBUTE, or null
    EVP_PKEY *pkey;          // the signing key (a counted reference), null when decoded
    const PKCS7_CTX *ctx;
};

struct pkcs7_recip_info_st {
    ASN1_INTEGER *version;
    PKCS7_ISSUER_AND_SERIAL *issuer_and_serial;
    X509_ALGOR *key_enc_algor;
    ASN1_OCTET_STRING *enc_key;
    X509 *cert;  // the recipient (a counted reference), null when decoded
    const PKCS7_CTX *ctx;
};

// The signer, certificate and CRL fields sit at the same places in signed
// and in signed-and-enveloped data.
struct pkcs7_signed_st {
    ASN1_INTEGER *version;
    KOVREL_SK *md_algs;      // of X509_ALGOR
    KOVREL_SK *cert;         // of X509, or null
    KOVREL_SK *crl;          // of X509_CRL, or null
    KOVREL_SK *signer_info;  // of PKCS7_SIGNER_INFO
    PKCS7 *contents;
};

struct pkcs7_enc_content_st {
    ASN1_OBJECT *content_type;
    X509_ALGOR *algorithm;
    ASN1_OCTET_STRING *enc_data;  // or null
    const EVP_CIPHER *cipher;     // chosen for output (borrowed), null when decoded
    const PKCS7_CTX *ctx;
};

struct pkcs7_enveloped_st {
    ASN1_INTEGER *version;
    KOVREL_SK *recipientinfo;  // of PKCS7_RECIP_INFO
    PKCS7_ENC_CONTENT *enc_data;
};

struct pkcs7_signedandenveloped_st {
    ASN1_INTEGER *version;
    KOVREL_SK *md_algs;
    KOVREL_SK *cert;
    KOVREL_SK *crl;
    KOVREL_SK *signer_info;
    PKCS7_ENC_CONTENT *enc_data;
    KOVREL_SK *recipientinfo;
};

struct pkcs7_digest_st {
    ASN1_INTEGER *version;
    X509_ALGOR *md;
    PKCS7 *contents;
    ASN1_OCTET_STRING *digest;
};

struct pkcs7_encrypted_st {
    ASN1_INTEGER *version;
    PKCS7_ENC_CONTENT *enc_data;
};

// The streaming bit of the state word: output has begun streaming, so the
// content chain starts from an empty copy of the content.
inline constexpr long kPkcs7Streaming = 0x100;

struct pkcs7_st {
    long state;
    int detached;
    ASN1_OBJECT *type;
    union {
        char *ptr;
        ASN1_OCTET_STRING *data;
        PKCS7_SIGNED *sign;
        PKCS7_ENVELOPE *enveloped;
        PKCS7_SIGN_ENVELOPE *signed_and_enveloped;
        PKCS7_DIGEST *digest;
        PKCS7_ENCRYPT *encrypted;
        ASN1_TYPE *other;
    } d;
    PKCS7_CTX ctx;
};

namespace kvrl::pkcs7 {

// The NID of a message's content type (0 for a null object or type).
int type_nid(const PKCS7 *p7) noexcept;

}  // namespace kvrl::pkcs7

// Marks a message for streaming output: 1, or 0 when it has no stream
// content.
int kvrl_pkcs7_stream(PKCS7 *p7);
