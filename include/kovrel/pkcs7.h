/*
 * Kovrel PKCS#7 (RFC 2315): the six content types as codec records, their
 * construction, signer and recipient infos with their attributes, the
 * content BIO chains that digest, sign and encrypt, the high-level sign,
 * verify, encrypt and decrypt calls, and S/MIME (RFC 8551) and streaming
 * output.  A PKCS7 carries a library context and a property query, which
 * decoding hands down to its certificates and signer infos.
 */
#ifndef KOVREL_PKCS7_H
#define KOVREL_PKCS7_H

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

typedef struct pkcs7_st PKCS7;
typedef struct pkcs7_signed_st PKCS7_SIGNED;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
typedef struct pkcs7_issuer_and_serial_st PKCS7_ISSUER_AND_SERIAL;
typedef struct pkcs7_enveloped_st PKCS7_ENVELOPE;
typedef struct pkcs7_recip_info_st PKCS7_RECIP_INFO;
typedef struct pkcs7_enc_content_st PKCS7_ENC_CONTENT;
typedef struct pkcs7_signedandenveloped_st PKCS7_SIGN_ENVELOPE;
typedef struct pkcs7_digest_st PKCS7_DIGEST;
typedef struct pkcs7_encrypted_st PKCS7_ENCRYPT;
/* A message's library context and property query. */
typedef struct PKCS7_CTX PKCS7_CTX;

/* The option flags of the high-level calls and the S/MIME writer. */
#define PKCS7_TEXT 0x1
#define PKCS7_NOCERTS 0x2
#define PKCS7_NOSIGS 0x4
#define PKCS7_NOCHAIN 0x8
#define PKCS7_NOINTERN 0x10
#define PKCS7_NOVERIFY 0x20
#define PKCS7_DETACHED 0x40
#define PKCS7_BINARY 0x80
#define PKCS7_NOATTR 0x100
#define PKCS7_NOSMIMECAP 0x200
#define PKCS7_NOOLDMIMETYPE 0x400
#define PKCS7_CRLFEOL 0x800
#define PKCS7_STREAM 0x1000
#define PKCS7_NOCRL 0x2000
#define PKCS7_PARTIAL 0x4000
#define PKCS7_REUSE_DIGEST 0x8000
#define PKCS7_NO_DUAL_CONTENT 0x10000

/* PKCS7_ctrl operations. */
#define PKCS7_OP_SET_DETACHED_SIGNATURE 1
#define PKCS7_OP_GET_DETACHED_SIGNATURE 2

/* The reasons of the "PKCS7 routines" library: kovrel/err.h. */

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/pkcs7.h>

#endif
