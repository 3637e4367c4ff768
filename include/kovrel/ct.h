/*
 * Certificate transparency (RFC 6962): signed certificate timestamps (SCTs)
 * with their TLS wire forms, the store of trusted logs with its log-list
 * file, and the policy context that validates SCTs against a certificate.
 *
 * A list of SCTs is a KOVREL_SK of SCT that owns its SCTs (SCT_LIST_free).
 * Failures are raised in the "CT routines" library (ERR_LIB_CT).  A log
 * store has no lock: loading, adding and freeing logs must not overlap the
 * validations that read it.
 */
#ifndef KOVREL_CT_H
#define KOVREL_CT_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sct_st SCT;
typedef struct ctlog_st CTLOG;
typedef struct ctlog_store_st CTLOG_STORE;
typedef struct ct_policy_ctx_st CT_POLICY_CTX;

/*
 * These types carry what callers and peers hand in, valid or not (an SCT
 * of an unknown version reports that version): the last member of each
 * makes every int a value of the type.
 */

/* The log entry an SCT covers. */
typedef enum {
    CT_LOG_ENTRY_TYPE_NOT_SET = -1,
    CT_LOG_ENTRY_TYPE_X509 = 0,
    CT_LOG_ENTRY_TYPE_PRECERT = 1,
    CT_LOG_ENTRY_TYPE_INT_RANGE = 0x7fffffff
} ct_log_entry_type_t;

typedef enum { SCT_VERSION_NOT_SET = -1, SCT_VERSION_V1 = 0, SCT_VERSION_INT_RANGE = 0x7fffffff } sct_version_t;

/* Where an SCT came from. */
typedef enum {
    SCT_SOURCE_UNKNOWN = 0,
    SCT_SOURCE_TLS_EXTENSION = 1,
    SCT_SOURCE_X509V3_EXTENSION = 2,
    SCT_SOURCE_OCSP_STAPLED_RESPONSE = 3,
    SCT_SOURCE_INT_RANGE = -0x7fffffff - 1
} sct_source_t;

typedef enum {
    SCT_VALIDATION_STATUS_NOT_SET = 0,
    SCT_VALIDATION_STATUS_UNKNOWN_LOG = 1,
    SCT_VALIDATION_STATUS_VALID = 2,
    SCT_VALIDATION_STATUS_INVALID = 3,
    SCT_VALIDATION_STATUS_UNVERIFIED = 4,
    SCT_VALIDATION_STATUS_UNKNOWN_VERSION = 5,
    SCT_VALIDATION_STATUS_INT_RANGE = 0x7fffffff
} sct_validation_status_t;

/* The SHA-256 of a log's DER SubjectPublicKeyInfo. */
#define CT_V1_HASHLEN 32

/* How long an SCT's timestamp may lie ahead of the policy's time when the
 * policy context is made (milliseconds). */
#define SCT_CLOCK_DRIFT_TOLERANCE_MS 300000

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ct.h>

#endif
