/*
 * Kovrel CMP (RFC 4210 with the updates of RFC 9480): the PKIMessage and
 * body types, general-info values with their typed accessors, the CMP
 * context with its options, PKIStatusInfo texts, and logging.
 *
 * The records are opaque; the ASN.1 items give their encodings.  Lists are
 * KOVREL_SK stacks of the element type named with each call.
 */
#ifndef KOVREL_CMP_H
#define KOVREL_CMP_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crmf.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_cmp_msg_st KVRL_CMP_MSG;
typedef struct kvrl_cmp_pkiheader_st KVRL_CMP_PKIHEADER;
typedef struct kvrl_cmp_pkibody_st KVRL_CMP_PKIBODY;
typedef struct kvrl_cmp_pkisi_st KVRL_CMP_PKISI;
typedef struct kvrl_cmp_certrepmessage_st KVRL_CMP_CERTREPMESSAGE;
typedef struct kvrl_cmp_certresponse_st KVRL_CMP_CERTRESPONSE;
typedef struct kvrl_cmp_certifiedkeypair_st KVRL_CMP_CERTIFIEDKEYPAIR;
typedef struct kvrl_cmp_certorenccert_st KVRL_CMP_CERTORENCCERT;
typedef struct kvrl_cmp_revdetails_st KVRL_CMP_REVDETAILS;
typedef struct kvrl_cmp_revrepcontent_st KVRL_CMP_REVREPCONTENT;
typedef struct kvrl_cmp_keyrecrepcontent_st KVRL_CMP_KEYRECREPCONTENT;
typedef struct kvrl_cmp_certstatus_st KVRL_CMP_CERTSTATUS;
typedef struct kvrl_cmp_pollreq_st KVRL_CMP_POLLREQ;
typedef struct kvrl_cmp_pollrep_st KVRL_CMP_POLLREP;
typedef struct kvrl_cmp_errormsgcontent_st KVRL_CMP_ERRORMSGCONTENT;
typedef struct kvrl_cmp_challenge_st KVRL_CMP_CHALLENGE;
typedef struct kvrl_cmp_cakeyupdanncontent_st KVRL_CMP_CAKEYUPDANNCONTENT;
typedef struct kvrl_cmp_revanncontent_st KVRL_CMP_REVANNCONTENT;
typedef struct kvrl_cmp_protectedpart_st KVRL_CMP_PROTECTEDPART;
typedef struct kvrl_cmp_itav_st KVRL_CMP_ITAV;
typedef struct kvrl_cmp_rootcakeyupdate_st KVRL_CMP_ROOTCAKEYUPDATE;
typedef struct kvrl_cmp_certreqtemplate_st KVRL_CMP_CERTREQTEMPLATE;
typedef struct kvrl_cmp_crlsource_st KVRL_CMP_CRLSOURCE;
typedef struct kvrl_cmp_crlstatus_st KVRL_CMP_CRLSTATUS;
typedef struct kvrl_cmp_ctx_st KVRL_CMP_CTX;
/* The key-description attribute: an AttributeTypeAndValue of CRMF. */
typedef KVRL_CRMF_ATTRIBUTETYPEANDVALUE KVRL_CMP_ATAV;
/* A list of KVRL_CMP_ATAV (Controls describing the key to generate). */
typedef KOVREL_SK KVRL_CMP_ATAVS;
/* PKIMessages: a list of KVRL_CMP_MSG. */
typedef KOVREL_SK KVRL_CMP_MSGS;
/* PKIStatus is an INTEGER. */
typedef ASN1_INTEGER KVRL_CMP_PKISTATUS;

/* PKIBody alternatives. */
#define KVRL_CMP_PKIBODY_IR 0
#define KVRL_CMP_PKIBODY_IP 1
#define KVRL_CMP_PKIBODY_CR 2
#define KVRL_CMP_PKIBODY_CP 3
#define KVRL_CMP_PKIBODY_P10CR 4
#define KVRL_CMP_PKIBODY_POPDECC 5
#define KVRL_CMP_PKIBODY_POPDECR 6
#define KVRL_CMP_PKIBODY_KUR 7
#define KVRL_CMP_PKIBODY_KUP 8
#define KVRL_CMP_PKIBODY_KRR 9
#define KVRL_CMP_PKIBODY_KRP 10
#define KVRL_CMP_PKIBODY_RR 11
#define KVRL_CMP_PKIBODY_RP 12
#define KVRL_CMP_PKIBODY_CCR 13
#define KVRL_CMP_PKIBODY_CCP 14
#define KVRL_CMP_PKIBODY_CKUANN 15
#define KVRL_CMP_PKIBODY_CANN 16
#define KVRL_CMP_PKIBODY_RANN 17
#define KVRL_CMP_PKIBODY_CRLANN 18
#define KVRL_CMP_PKIBODY_PKICONF 19
#define KVRL_CMP_PKIBODY_NESTED 20
#define KVRL_CMP_PKIBODY_GENM 21
#define KVRL_CMP_PKIBODY_GENP 22
#define KVRL_CMP_PKIBODY_ERROR 23
#define KVRL_CMP_PKIBODY_CERTCONF 24
#define KVRL_CMP_PKIBODY_POLLREQ 25
#define KVRL_CMP_PKIBODY_POLLREP 26

/* PKIStatus values (RFC 4210 section 5.2.3). */
#define KVRL_CMP_PKISTATUS_accepted 0
#define KVRL_CMP_PKISTATUS_grantedWithMods 1
#define KVRL_CMP_PKISTATUS_rejection 2
#define KVRL_CMP_PKISTATUS_waiting 3
#define KVRL_CMP_PKISTATUS_revocationWarning 4
#define KVRL_CMP_PKISTATUS_revocationNotification 5
#define KVRL_CMP_PKISTATUS_keyUpdateWarning 6

/* The phases a context's status holds outside a PKIStatus. */
#define KVRL_CMP_STATUS_UNSET (-1)
#define KVRL_CMP_STATUS_IN_TRANSFER (-2)
#define KVRL_CMP_STATUS_REQUEST (-3)
#define KVRL_CMP_STATUS_CHECKING (-4)
#define KVRL_CMP_STATUS_REJECTED_BY_CLIENT (-5)

/* PKIFailureInfo bit numbers (RFC 4210 section 5.2.3); bit n of a failure
 * mask is 1 << n. */
#define KVRL_CMP_PKIFAILUREINFO_badAlg 0
#define KVRL_CMP_PKIFAILUREINFO_badMessageCheck 1
#define KVRL_CMP_PKIFAILUREINFO_badRequest 2
#define KVRL_CMP_PKIFAILUREINFO_badTime 3
#define KVRL_CMP_PKIFAILUREINFO_badCertId 4
#define KVRL_CMP_PKIFAILUREINFO_badDataFormat 5
#define KVRL_CMP_PKIFAILUREINFO_wrongAuthority 6
#define KVRL_CMP_PKIFAILUREINFO_incorrectData 7
#define KVRL_CMP_PKIFAILUREINFO_missingTimeStamp 8
#define KVRL_CMP_PKIFAILUREINFO_badPOP 9
#define KVRL_CMP_PKIFAILUREINFO_certRevoked 10
#define KVRL_CMP_PKIFAILUREINFO_certConfirmed 11
#define KVRL_CMP_PKIFAILUREINFO_wrongIntegrity 12
#define KVRL_CMP_PKIFAILUREINFO_badRecipientNonce 13
#define KVRL_CMP_PKIFAILUREINFO_timeNotAvailable 14
#define KVRL_CMP_PKIFAILUREINFO_unacceptedPolicy 15
#define KVRL_CMP_PKIFAILUREINFO_unacceptedExtension 16
#define KVRL_CMP_PKIFAILUREINFO_addInfoNotAvailable 17
#define KVRL_CMP_PKIFAILUREINFO_badSenderNonce 18
#define KVRL_CMP_PKIFAILUREINFO_badCertTemplate 19
#define KVRL_CMP_PKIFAILUREINFO_signerNotTrusted 20
#define KVRL_CMP_PKIFAILUREINFO_transactionIdInUse 21
#define KVRL_CMP_PKIFAILUREINFO_unsupportedVersion 22
#define KVRL_CMP_PKIFAILUREINFO_notAuthorized 23
#define KVRL_CMP_PKIFAILUREINFO_systemUnavail 24
#define KVRL_CMP_PKIFAILUREINFO_systemFailure 25
#define KVRL_CMP_PKIFAILUREINFO_duplicateCertReq 26
#define KVRL_CMP_PKIFAILUREINFO_MAX 26
#define KVRL_CMP_PKIFAILUREINFO_MAX_BIT_PATTERN ((1 << (KVRL_CMP_PKIFAILUREINFO_MAX + 1)) - 1)

/* Context options (KVRL_CMP_CTX_set_option, KVRL_CMP_CTX_get_option); the
 * numbers are part of the interface. */
#define KVRL_CMP_OPT_VERBOSITY 0
#define KVRL_CMP_OPT_HTTP_KEEP_ALIVE 10
#define KVRL_CMP_OPT_MESSAGE_TIMEOUT 11
#define KVRL_CMP_OPT_TRANSACTION_TIMEOUT 12
#define KVRL_CMP_OPT_USE_TLS 13
#define KVRL_CMP_OPT_VALIDITY_DAYS 20
#define KVRL_CMP_OPT_SAN_NO_DEFAULT 21
#define KVRL_CMP_OPT_SAN_CRITICAL 22
#define KVRL_CMP_OPT_POLICIES_CRITICAL 23
#define KVRL_CMP_OPT_POPO_KIND 24
#define KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM 25
#define KVRL_CMP_OPT_SKIP_CERT_CONFIRM 26
#define KVRL_CMP_OPT_REVOKE_REASON 27
#define KVRL_CMP_OPT_SEND_UNPROTECTED 30
#define KVRL_CMP_OPT_ACCEPT_UNPROTECTED_ERRORS 31
#define KVRL_CMP_OPT_MAC_OWF_NID 32
#define KVRL_CMP_OPT_MAC_ALG_NID 33
#define KVRL_CMP_OPT_DIGEST_NID 34
#define KVRL_CMP_OPT_RELAX_KEY_USAGE 35
#define KVRL_CMP_OPT_TRUST_IP_EXTRACERTS 36
#define KVRL_CMP_OPT_SKIP_EXTRACERTS_CACHE 37
#define KVRL_CMP_OPT_LENIENT_ERROR_IDS 38

/* Log levels (lower is more severe). */
#define KVRL_CMP_LOG_EMERG 0
#define KVRL_CMP_LOG_ALERT 1
#define KVRL_CMP_LOG_CRIT 2
#define KVRL_CMP_LOG_ERR 3
#define KVRL_CMP_LOG_WARNING 4
#define KVRL_CMP_LOG_NOTICE 5
#define KVRL_CMP_LOG_INFO 6
#define KVRL_CMP_LOG_DEBUG 7
#define KVRL_CMP_LOG_TRACE 8
#define KVRL_CMP_LOG_MAX KVRL_CMP_LOG_TRACE

/* The answers of KVRL_CMP_ATAV_get_rsaKeyLen besides a key length. */
enum kvrl_cmp_rsakeylen_result { KVRL_CMP_RSAKEYLEN_INVALID = -1, KVRL_CMP_RSAKEYLEN_OUT_OF_RANGE = -2 };

/* A log line: component (function) name, file, line, level, message; a
 * nonzero result on success. */
typedef int (*KVRL_CMP_log_cb_t)(const char *func, const char *file, int line, int level, const char *msg);
/* Sends a request and returns the response (owned by the caller), or null. */
typedef KVRL_CMP_MSG *(*KVRL_CMP_transfer_cb_t)(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req);
/* Checks a new certificate: the failure bits to confirm with (0 accepts). */
typedef int (*KVRL_CMP_certConf_cb_t)(KVRL_CMP_CTX *ctx, X509 *cert, int fail_info, const char **text);

/* The generic server's context (one transaction at a time). */
typedef struct kvrl_cmp_srv_ctx_st KVRL_CMP_SRV_CTX;

/* The answers of KVRL_CMP_try_certreq. */
enum kvrl_cmp_try_certreq_result {
    KVRL_CMP_TRY_CERTREQ_FAILED = 0,
    KVRL_CMP_TRY_CERTREQ_OBTAINED = 1,
    KVRL_CMP_TRY_CERTREQ_WAITING = -1
};
/* The answers of KVRL_CMP_MSG_write besides 1 (written). */
enum kvrl_cmp_msg_write_result { KVRL_CMP_MSG_WRITE_NULL_ARGUMENT = -1, KVRL_CMP_MSG_WRITE_CANNOT_OPEN = -2 };
/* The answer of KVRL_CMP_MSG_get_bodytype for a missing message or body. */
enum kvrl_cmp_bodytype_result { KVRL_CMP_BODYTYPE_NONE = -1 };

/* The server's application callbacks; each gets the server context first. */
/* ir, cr, p10cr, kur: a new PKIStatusInfo (freed by the server) or null;
 * the certificate, chain (of X509) and caPubs (of X509) outputs are freed
 * by the server after use. */
typedef KVRL_CMP_PKISI *(*KVRL_CMP_SRV_cert_request_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req,
                                                          int certReqId, const KVRL_CRMF_MSG *crm,
                                                          const X509_REQ *p10cr, X509 **certOut, KOVREL_SK **chainOut,
                                                          KOVREL_SK **caPubs);
/* rr: a new PKIStatusInfo or null. */
typedef KVRL_CMP_PKISI *(*KVRL_CMP_SRV_rr_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req,
                                                const X509_NAME *issuer, const ASN1_INTEGER *serial);
/* genm: nonzero with the answering ITAV list (of KVRL_CMP_ITAV, freed by the
 * server) in *out. */
typedef int (*KVRL_CMP_SRV_genm_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req, const KOVREL_SK *in,
                                      KOVREL_SK **out);
/* error: told of an error message (errorDetails is a list of ASN1_UTF8STRING). */
typedef void (*KVRL_CMP_SRV_error_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req,
                                        const KVRL_CMP_PKISI *statusInfo, const ASN1_INTEGER *errorCode,
                                        const KOVREL_SK *errorDetails);
/* certConf: nonzero on success. */
typedef int (*KVRL_CMP_SRV_certConf_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req, int certReqId,
                                          const ASN1_OCTET_STRING *certHash, const KVRL_CMP_PKISI *si);
/* pollReq: nonzero on success; either the delayed request (answered now,
 * then freed by the server) or the seconds to wait. */
typedef int (*KVRL_CMP_SRV_pollReq_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req, int certReqId,
                                         KVRL_CMP_MSG **certReq, int64_t *check_after);
/* 0 answer now, 1 answer later (polling), anything else: an error answer. */
typedef int (*KVRL_CMP_SRV_delayed_delivery_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const KVRL_CMP_MSG *req);
/* Told of the end of a transaction (its id, or null); nonzero on success. */
typedef int (*KVRL_CMP_SRV_clean_transaction_cb_t)(KVRL_CMP_SRV_CTX *srv_ctx, const ASN1_OCTET_STRING *id);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/cmp.h>

#endif
