/*
 * Kovrel time stamping (RFC 3161, RFC 5816): the request, response and
 * TSTInfo records with their accessors and printers, the responder
 * context that answers a DER request with a response and token, the
 * verification context that checks a response or bare token against what
 * was asked, and the responder's settings read from a configuration
 * section.
 *
 * The records are opaque; the ASN.1 items give their encodings.  Stacks
 * are KOVREL_SK lists of the element type named with each call.
 */
#ifndef KOVREL_TS_H
#define KOVREL_TS_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/evp.h>
#include <kovrel/pkcs7.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TS_msg_imprint_st TS_MSG_IMPRINT;
typedef struct TS_req_st TS_REQ;
typedef struct TS_accuracy_st TS_ACCURACY;
typedef struct TS_tst_info_st TS_TST_INFO;
typedef struct TS_status_info_st TS_STATUS_INFO;
typedef struct TS_resp_st TS_RESP;
typedef struct TS_resp_ctx TS_RESP_CTX;
typedef struct TS_verify_ctx TS_VERIFY_CTX;

/* PKIStatus values (RFC 3161 section 2.4.2). */
#define TS_STATUS_GRANTED 0
#define TS_STATUS_GRANTED_WITH_MODS 1
#define TS_STATUS_REJECTION 2
#define TS_STATUS_WAITING 3
#define TS_STATUS_REVOCATION_WARNING 4
#define TS_STATUS_REVOCATION_NOTIFICATION 5

/* PKIFailureInfo bit numbers. */
#define TS_INFO_BAD_ALG 0
#define TS_INFO_BAD_REQUEST 2
#define TS_INFO_BAD_DATA_FORMAT 5
#define TS_INFO_TIME_NOT_AVAILABLE 14
#define TS_INFO_UNACCEPTED_POLICY 15
#define TS_INFO_UNACCEPTED_EXTENSION 16
#define TS_INFO_ADD_INFO_NOT_AVAILABLE 17
#define TS_INFO_SYSTEM_FAILURE 25

/* Responder flags. */
#define TS_TSA_NAME 0x01
#define TS_ORDERING 0x02
#define TS_ESS_CERT_ID_CHAIN 0x04

/* The most decimal digits of a second's fraction in genTime. */
#define TS_MAX_CLOCK_PRECISION_DIGITS 6

/* Verification checks. */
#define TS_VFY_SIGNATURE 0x01u
#define TS_VFY_VERSION 0x02u
#define TS_VFY_POLICY 0x04u
#define TS_VFY_IMPRINT 0x08u
#define TS_VFY_DATA 0x10u
#define TS_VFY_NONCE 0x20u
#define TS_VFY_SIGNER 0x40u
#define TS_VFY_TSA_NAME 0x80u
#define TS_VFY_ALL_IMPRINT                                                                               \
    (TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_POLICY | TS_VFY_IMPRINT | TS_VFY_NONCE | TS_VFY_SIGNER | \
     TS_VFY_TSA_NAME)
#define TS_VFY_ALL_DATA \
    (TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_POLICY | TS_VFY_DATA | TS_VFY_NONCE | TS_VFY_SIGNER | TS_VFY_TSA_NAME)

/* A new serial number (owned by the caller), or null. */
typedef ASN1_INTEGER *(*TS_serial_cb)(TS_RESP_CTX *ctx, void *data);
/* The current time in seconds since 1970 (UTC, 64 bits wide so that it outlasts 2038 on
 * 32-bit targets) and microseconds: 1, or 0. */
typedef int (*TS_time_cb)(TS_RESP_CTX *ctx, void *data, int64_t *sec, long *usec);
/* 1 accepts the request extension, 0 rejects the request. */
typedef int (*TS_extension_cb)(TS_RESP_CTX *ctx, X509_EXTENSION *ext, void *data);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ts.h>

#endif
