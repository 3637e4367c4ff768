/*
 * Kovrel error queue: every failure appends a record (packed code, source
 * location, optional data text) to the calling thread's queue.
 */
#ifndef KOVREL_ERR_H
#define KOVREL_ERR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <kovrel/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_err_queue_st ERR_QUEUE;
struct bio_st; /* BIO, from <kovrel/bio.h> */

/* One entry of an error-string table: a packed code and its text.  Tables
 * end with code 0 and stay in place while they are loaded. */
typedef struct {
    uint32_t error;
    const char *string;
} ERR_STRING_ENTRY;

/* ERR_report_each hands each queued error to this callback as one line
 * (text, its length, the user argument); a result of 0 or less stops. */
typedef int (*ERR_REPORT_FN)(const char *str, size_t len, void *u);

/* ERR_report_to_bio writes those lines to a BIO and stops at the first
 * write that fails: the error of that line is gone, later ones stay queued.
 * ERR_append_bio_text adds the contents of a memory BIO to the newest
 * error as ERR_append_text_lines does, after writing a terminating zero
 * byte to the BIO when its contents lack one. */

/* Packed code: bit 31 system error (bits 0-30 the system's error number);
 * otherwise bits 23-30 library, 18-22 reason flags, 0-17 reason. */
#define ERR_SYSTEM_FLAG 0x80000000u
#define ERR_LIB_OFFSET 23
#define ERR_LIB_MASK 0xFF
#define ERR_REASON_MASK 0x7FFFFF
#define ERR_REASON_FLAGS_MASK 0x7C0000
#define ERR_REASON_FATAL 0x40000
#define ERR_REASON_COMMON 0x80000

#define ERR_LIBRARY_NONE 1
#define ERR_LIBRARY_SYSTEM 2

/* Record and data flags. */
#define ERR_RECORD_CLEAR 0x02
#define ERR_DATA_OWNED 0x01
#define ERR_DATA_TEXT 0x02

/* Library numbers. */
#define ERR_LIB_NONE 1
#define ERR_LIB_SYS 2
#define ERR_LIB_BN 3
#define ERR_LIB_RSA 4
#define ERR_LIB_DH 5
#define ERR_LIB_EVP 6
#define ERR_LIB_BUF 7
#define ERR_LIB_OBJ 8
#define ERR_LIB_PEM 9
#define ERR_LIB_DSA 10
#define ERR_LIB_X509 11
#define ERR_LIB_ASN1 13
#define ERR_LIB_CONF 14
#define ERR_LIB_CRYPTO 15
#define ERR_LIB_EC 16
#define ERR_LIB_SSL 20
#define ERR_LIB_BIO 32
#define ERR_LIB_PKCS7 33
#define ERR_LIB_X509V3 34
#define ERR_LIB_PKCS12 35
#define ERR_LIB_RAND 36
#define ERR_LIB_DSO 37
#define ERR_LIB_ENGINE 38
#define ERR_LIB_OCSP 39
#define ERR_LIB_UI 40
#define ERR_LIB_ECDSA 42
#define ERR_LIB_ECDH 43
#define ERR_LIB_STORE 44
#define ERR_LIB_FIPS 45
#define ERR_LIB_CMS 46
#define ERR_LIB_TS 47
#define ERR_LIB_HMAC 48
#define ERR_LIB_CT 50
#define ERR_LIB_ASYNC 51
#define ERR_LIB_KDF 52
#define ERR_LIB_SM2 53
#define ERR_LIB_ESS 54
#define ERR_LIB_PROP 55
#define ERR_LIB_CRMF 56
#define ERR_LIB_PROV 57
#define ERR_LIB_CMP 58
#define ERR_LIB_ENCODER 59
#define ERR_LIB_DECODER 60
#define ERR_LIB_HTTP 61

/* Common reasons, raised under the raiser's own library. */
#define ERR_R_SYS_LIB (ERR_LIB_SYS | ERR_REASON_COMMON)
#define ERR_R_BN_LIB (ERR_LIB_BN | ERR_REASON_COMMON)
#define ERR_R_RSA_LIB (ERR_LIB_RSA | ERR_REASON_COMMON)
#define ERR_R_DH_LIB (ERR_LIB_DH | ERR_REASON_COMMON)
#define ERR_R_EVP_LIB (ERR_LIB_EVP | ERR_REASON_COMMON)
#define ERR_R_BUF_LIB (ERR_LIB_BUF | ERR_REASON_COMMON)
#define ERR_R_OBJ_LIB (ERR_LIB_OBJ | ERR_REASON_COMMON)
#define ERR_R_PEM_LIB (ERR_LIB_PEM | ERR_REASON_COMMON)
#define ERR_R_DSA_LIB (ERR_LIB_DSA | ERR_REASON_COMMON)
#define ERR_R_X509_LIB (ERR_LIB_X509 | ERR_REASON_COMMON)
#define ERR_R_ASN1_LIB (ERR_LIB_ASN1 | ERR_REASON_COMMON)
#define ERR_R_CRYPTO_LIB (ERR_LIB_CRYPTO | ERR_REASON_COMMON)
#define ERR_R_EC_LIB (ERR_LIB_EC | ERR_REASON_COMMON)
#define ERR_R_BIO_LIB (ERR_LIB_BIO | ERR_REASON_COMMON)
#define ERR_R_PKCS7_LIB (ERR_LIB_PKCS7 | ERR_REASON_COMMON)
#define ERR_R_X509V3_LIB (ERR_LIB_X509V3 | ERR_REASON_COMMON)
#define ERR_R_ENGINE_LIB (ERR_LIB_ENGINE | ERR_REASON_COMMON)
#define ERR_R_UI_LIB (ERR_LIB_UI | ERR_REASON_COMMON)
#define ERR_R_ECDSA_LIB (ERR_LIB_ECDSA | ERR_REASON_COMMON)
#define ERR_R_STORE_LIB (ERR_LIB_STORE | ERR_REASON_COMMON)
#define ERR_R_DECODER_LIB (ERR_LIB_DECODER | ERR_REASON_COMMON)
#define ERR_R_FATAL (ERR_REASON_FATAL | ERR_REASON_COMMON)
#define ERR_R_MALLOC_FAILURE (256 | ERR_R_FATAL)
#define ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED (257 | ERR_R_FATAL)
#define ERR_R_PASSED_NULL_PARAMETER (258 | ERR_R_FATAL)
#define ERR_R_INTERNAL_ERROR (259 | ERR_R_FATAL)
#define ERR_R_DISABLED (260 | ERR_R_FATAL)
#define ERR_R_INIT_FAIL (261 | ERR_R_FATAL)
#define ERR_R_PASSED_INVALID_ARGUMENT (262 | ERR_REASON_COMMON)
#define ERR_R_OPERATION_FAIL (263 | ERR_R_FATAL)
#define ERR_R_INVALID_PROVIDER_FUNCTIONS (264 | ERR_R_FATAL)
#define ERR_R_INTERRUPTED_OR_CANCELLED (265 | ERR_REASON_COMMON)
#define ERR_R_NESTED_ASN1_ERROR (266 | ERR_REASON_COMMON)
#define ERR_R_MISSING_ASN1_EOS (267 | ERR_REASON_COMMON)
#define ERR_R_UNSUPPORTED (268 | ERR_REASON_COMMON)
#define ERR_R_FETCH_FAILED (269 | ERR_REASON_COMMON)
#define ERR_R_INVALID_PROPERTY_DEFINITION (270 | ERR_REASON_COMMON)
#define ERR_R_UNABLE_TO_GET_READ_LOCK (271 | ERR_R_FATAL)
#define ERR_R_UNABLE_TO_GET_WRITE_LOCK (272 | ERR_R_FATAL)

/* Parts of a packed code. */
#define ERR_CODE_LIB(c) (((c)&ERR_SYSTEM_FLAG) ? ERR_LIB_SYS : (int)(((c) >> ERR_LIB_OFFSET) & ERR_LIB_MASK))
#define ERR_CODE_REASON(c) (((c)&ERR_SYSTEM_FLAG) ? (int)((c)&0x7FFFFFFF) : (int)((c)&ERR_REASON_MASK))
#define ERR_PACK(lib, reason) \
    ((uint32_t)(((uint32_t)(lib)&ERR_LIB_MASK) << ERR_LIB_OFFSET) | ((uint32_t)(reason)&ERR_REASON_MASK))

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/reasons.h>
#include <kovrel/gen/err.h>

#endif
