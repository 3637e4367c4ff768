/*
 * Kovrel OCSP (RFC 6960): the message types, certificate ids, requests and
 * responses, their extensions and nonces, the responder side, verification
 * and printing.
 */
#ifndef KOVREL_OCSP_H
#define KOVREL_OCSP_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ocsp_cert_id_st OCSP_CERTID;
typedef struct ocsp_one_request_st OCSP_ONEREQ;
typedef struct ocsp_req_info_st OCSP_REQINFO;
typedef struct ocsp_signature_st OCSP_SIGNATURE;
typedef struct ocsp_request_st OCSP_REQUEST;
typedef struct ocsp_resp_bytes_st OCSP_RESPBYTES;
typedef struct ocsp_response_st OCSP_RESPONSE;
typedef struct ocsp_responder_id_st OCSP_RESPID;
typedef struct ocsp_revoked_info_st OCSP_REVOKEDINFO;
typedef struct ocsp_cert_status_st OCSP_CERTSTATUS;
typedef struct ocsp_single_response_st OCSP_SINGLERESP;
typedef struct ocsp_response_data_st OCSP_RESPDATA;
typedef struct ocsp_basic_response_st OCSP_BASICRESP;
typedef struct ocsp_crl_id_st OCSP_CRLID;
typedef struct ocsp_service_locator_st OCSP_SERVICELOC;

/* Flags of signing (OCSP_request_sign, OCSP_basic_sign) and verification
 * (OCSP_basic_verify, OCSP_request_verify). */
#define OCSP_NOCERTS 0x1
#define OCSP_NOINTERN 0x2
#define OCSP_NOSIGS 0x4
#define OCSP_NOCHAIN 0x8
#define OCSP_NOVERIFY 0x10
#define OCSP_NOEXPLICIT 0x20
#define OCSP_NOCHECKS 0x100
#define OCSP_TRUSTOTHER 0x200
#define OCSP_RESPID_KEY 0x400
#define OCSP_NOTIME 0x800
#define OCSP_PARTIAL_CHAIN 0x1000

/* responseStatus */
#define OCSP_RESPONSE_STATUS_SUCCESSFUL 0
#define OCSP_RESPONSE_STATUS_MALFORMEDREQUEST 1
#define OCSP_RESPONSE_STATUS_INTERNALERROR 2
#define OCSP_RESPONSE_STATUS_TRYLATER 3
#define OCSP_RESPONSE_STATUS_SIGREQUIRED 5
#define OCSP_RESPONSE_STATUS_UNAUTHORIZED 6

/* certStatus kinds */
#define V_OCSP_CERTSTATUS_GOOD 0
#define V_OCSP_CERTSTATUS_REVOKED 1
#define V_OCSP_CERTSTATUS_UNKNOWN 2

/* ResponderID kinds */
#define V_OCSP_RESPID_NAME 0
#define V_OCSP_RESPID_KEY 1

/* The three results of OCSP_basic_verify. */
enum { OCSP_VERIFY_ERROR = -1, OCSP_VERIFY_INVALID = 0, OCSP_VERIFY_VALID = 1 };

/* The five results of OCSP_check_nonce. */
enum {
    OCSP_NONCE_MISSING_IN_RESPONSE = -1, /* the request has one, the response none */
    OCSP_NONCE_DIFFERENT = 0,
    OCSP_NONCE_EQUAL = 1,
    OCSP_NONCE_ABSENT = 2, /* neither has one */
    OCSP_NONCE_ONLY_IN_RESPONSE = 3
};

/* The nonce length used when none is given. */
#define OCSP_DEFAULT_NONCE_LENGTH 16

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ocsp.h>

#endif
