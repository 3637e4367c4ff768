// The CMP records (RFC 4210 Appendix F with the module of RFC 9480): one
// C++ record per ASN.1 type, fields in the order of the module; a CHOICE
// is a selector (the alternative's index) and a pointer.  Also the CMP
// context, and the helpers the CMP modules share.
#pragma once

#include <kovrel/cmp.h>

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/crmf.h"

#include <cstdint>

struct kvrl_cmp_pkiheader_st {
    ASN1_INTEGER *pvno;
    GENERAL_NAME *sender;
    GENERAL_NAME *recipient;
    ASN1_GENERALIZEDTIME *messageTime;  // each below: or null
    X509_ALGOR *protectionAlg;
    ASN1_OCTET_STRING *senderKID;
    ASN1_OCTET_STRING *recipKID;
    ASN1_OCTET_STRING *transactionID;
    ASN1_OCTET_STRING *senderNonce;
    ASN1_OCTET_STRING *recipNonce;
    KOVREL_SK *freeText;     // of ASN1_UTF8STRING
    KOVREL_SK *generalInfo;  // of KVRL_CMP_ITAV
};

struct kvrl_cmp_pkibody_st {
    int type;  // KVRL_CMP_PKIBODY_*
    union {
        KVRL_CRMF_MSGS *ir;
        KVRL_CMP_CERTREPMESSAGE *ip;
        KVRL_CRMF_MSGS *cr;
        KVRL_CMP_CERTREPMESSAGE *cp;
        X509_REQ *p10cr;
        KOVREL_SK *popdecc;  // of KVRL_CMP_CHALLENGE
        KOVREL_SK *popdecr;  // of ASN1_INTEGER
        KVRL_CRMF_MSGS *kur;
        KVRL_CMP_CERTREPMESSAGE *kup;
        KVRL_CRMF_MSGS *krr;
        KVRL_CMP_KEYRECREPCONTENT *krp;
        KOVREL_SK *rr;  // of KVRL_CMP_REVDETAILS
        KVRL_CMP_REVREPCONTENT *rp;
        KVRL_CRMF_MSGS *ccr;
        KVRL_CMP_CERTREPMESSAGE *ccp;
        KVRL_CMP_CAKEYUPDANNCONTENT *ckuann;
        X509 *cann;
        KVRL_CMP_REVANNCONTENT *rann;
        KOVREL_SK *crlann;  // of X509_CRL
        ASN1_TYPE *pkiconf;
        KOVREL_SK *nested;  // of KVRL_CMP_MSG
        KOVREL_SK *genm;    // of KVRL_CMP_ITAV
        KOVREL_SK *genp;    // of KVRL_CMP_ITAV
        KVRL_CMP_ERRORMSGCONTENT *error;
        KOVREL_SK *certConf;  // of KVRL_CMP_CERTSTATUS
        KOVREL_SK *pollReq;   // of KVRL_CMP_POLLREQ
        KOVREL_SK *pollRep;   // of KVRL_CMP_POLLREP
    } value;
};

struct kvrl_cmp_msg_st {
    KVRL_CMP_PKIHEADER *header;
    KVRL_CMP_PKIBODY *body;
    ASN1_BIT_STRING *protection;  // or null
    KOVREL_SK *extraCerts;        // of X509, or null
    KVRL_LIB_CTX *libctx;         // not encoded; borrowed
    char *propq;                  // not encoded; owned
};

struct kvrl_cmp_pkisi_st {
    ASN1_INTEGER *status;
    KOVREL_SK *statusString;    // of ASN1_UTF8STRING, or null
    ASN1_BIT_STRING *failInfo;  // or null
};

struct kvrl_cmp_certrepmessage_st {
    KOVREL_SK *caPubs;    // of X509, or null
    KOVREL_SK *response;  // of KVRL_CMP_CERTRESPONSE
};

struct kvrl_cmp_certresponse_st {
    ASN1_INTEGER *certReqId;
    KVRL_CMP_PKISI *status;
    KVRL_CMP_CERTIFIEDKEYPAIR *certifiedKeyPair;  // or null
    ASN1_OCTET_STRING *rspInfo;                   // or null
};

struct kvrl_cmp_certorenccert_st {
    int type;  // 0 certificate, 1 encryptedCert
    union {
        X509 *certificate;
        KVRL_CRMF_ENCRYPTEDKEY *encryptedCert;
    } value;
};

struct kvrl_cmp_certifiedkeypair_st {
    KVRL_CMP_CERTORENCCERT *certOrEncCert;
    KVRL_CRMF_ENCRYPTEDKEY *privateKey;             // or null
    KVRL_CRMF_PKIPUBLICATIONINFO *publicationInfo;  // or null
};

struct kvrl_cmp_revdetails_st {
    KVRL_CRMF_CERTTEMPLATE *certDetails;
    KOVREL_SK *crlEntryDetails;  // of X509_EXTENSION, or null
};

struct kvrl_cmp_revrepcontent_st {
    KOVREL_SK *status;    // of KVRL_CMP_PKISI
    KOVREL_SK *revCerts;  // of KVRL_CRMF_CERTID, or null
    KOVREL_SK *crls;      // of X509_CRL, or null
};

struct kvrl_cmp_keyrecrepcontent_st {
    KVRL_CMP_PKISI *status;
    X509 *newSigCert;        // or null
    KOVREL_SK *caCerts;      // of X509, or null
    KOVREL_SK *keyPairHist;  // of KVRL_CMP_CERTIFIEDKEYPAIR, or null
};

struct kvrl_cmp_certstatus_st {
    ASN1_OCTET_STRING *certHash;
    ASN1_INTEGER *certReqId;
    KVRL_CMP_PKISI *statusInfo;  // or null
    X509_ALGOR *hashAlg;         // or null
};

struct kvrl_cmp_pollreq_st {
    ASN1_INTEGER *certReqId;
};

struct kvrl_cmp_pollrep_st {
    ASN1_INTEGER *certReqId;
    ASN1_INTEGER *checkAfter;
    KOVREL_SK *reason;  // of ASN1_UTF8STRING, or null
};

struct kvrl_cmp_errormsgcontent_st {
    KVRL_CMP_PKISI *pKIStatusInfo;
    ASN1_INTEGER *errorCode;  // or null
    KOVREL_SK *errorDetails;  // of ASN1_UTF8STRING, or null
};

struct kvrl_cmp_challenge_st {
    X509_ALGOR *owf;  // or null
    ASN1_OCTET_STRING *witness;
    ASN1_OCTET_STRING *challenge;
};

struct kvrl_cmp_cakeyupdanncontent_st {
    X509 *oldWithNew;
    X509 *newWithOld;
    X509 *newWithNew;
};

struct kvrl_cmp_revanncontent_st {
    ASN1_INTEGER *status;
    KVRL_CRMF_CERTID *certId;
    ASN1_GENERALIZEDTIME *willBeRevokedAt;
    ASN1_GENERALIZEDTIME *badSinceDate;
    KOVREL_SK *crlDetails;  // of X509_EXTENSION, or null
};

struct kvrl_cmp_protectedpart_st {
    KVRL_CMP_PKIHEADER *header;
    KVRL_CMP_PKIBODY *body;
};

struct kvrl_cmp_itav_st {
    ASN1_OBJECT *infoType;
    union {
        char *ptr;
        X509 *caProtEncCert;
        KOVREL_SK *signKeyPairTypes;  // of X509_ALGOR
        KOVREL_SK *encKeyPairTypes;   // of X509_ALGOR
        X509_ALGOR *preferredSymmAlg;
        KVRL_CMP_CAKEYUPDANNCONTENT *caKeyUpdateInfo;
        X509_CRL *currentCRL;
        KOVREL_SK *unsupportedOIDs;  // of ASN1_OBJECT
        ASN1_OBJECT *keyPairParamReq;
        X509_ALGOR *keyPairParamRep;
        KVRL_CRMF_ENCRYPTEDVALUE *revPassphrase;
        ASN1_NULL *implicitConfirm;
        ASN1_GENERALIZEDTIME *confirmWaitTime;
        KOVREL_SK *origPKIMessage;     // of KVRL_CMP_MSG
        KOVREL_SK *suppLangTagsValue;  // of ASN1_UTF8STRING
        KOVREL_SK *caCerts;            // of X509
        X509 *rootCaCert;
        KVRL_CMP_ROOTCAKEYUPDATE *rootCaKeyUpdate;
        KVRL_CMP_CERTREQTEMPLATE *certReqTemplate;
        KOVREL_SK *certProfile;    // of ASN1_UTF8STRING
        KOVREL_SK *crlStatusList;  // of KVRL_CMP_CRLSTATUS
        KOVREL_SK *crls;           // of X509_CRL
        ASN1_TYPE *other;
    } infoValue;
};

struct kvrl_cmp_rootcakeyupdate_st {
    X509 *newWithNew;
    X509 *newWithOld;  // or null
    X509 *oldWithNew;  // or null
};

struct kvrl_cmp_certreqtemplate_st {
    KVRL_CRMF_CERTTEMPLATE *certTemplate;
    KOVREL_SK *keySpec;  // of KVRL_CMP_ATAV, or null
};

struct kvrl_cmp_crlsource_st {
    int type;  // 0 dpn, 1 issuer
    union {
        DIST_POINT_NAME *dpn;
        GENERAL_NAMES *issuer;
    } value;
};

struct kvrl_cmp_crlstatus_st {
    KVRL_CMP_CRLSOURCE *source;
    ASN1_TIME *thisUpdate;  // or null
};

// The families of the records that are not exported.
#define KVRL_CMP_INTERNAL_FAMILY(T)                        \
    const ASN1_ITEM *T##_it(void);                         \
    T *d2i_##T(T **a, const unsigned char **in, long len); \
    int i2d_##T(const T *a, unsigned char **out);          \
    T *T##_new(void);                                      \
    void T##_free(T *a);
extern "C" {
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_PKIBODY)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_PROTECTEDPART)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTREPMESSAGE)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTRESPONSE)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTIFIEDKEYPAIR)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTORENCCERT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_REVDETAILS)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_REVREPCONTENT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_KEYRECREPCONTENT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTSTATUS)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_POLLREQ)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_POLLREP)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_ERRORMSGCONTENT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CHALLENGE)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CAKEYUPDANNCONTENT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_REVANNCONTENT)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_ROOTCAKEYUPDATE)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CERTREQTEMPLATE)
KVRL_CMP_INTERNAL_FAMILY(KVRL_CMP_CRLSOURCE)
const ASN1_ITEM *KVRL_CMP_ITAV_it(void);
KVRL_CMP_ITAV *d2i_KVRL_CMP_ITAV(KVRL_CMP_ITAV **a, const unsigned char **in, long len);
int i2d_KVRL_CMP_ITAV(const KVRL_CMP_ITAV *a, unsigned char **out);
KVRL_CMP_ITAV *KVRL_CMP_ITAV_new(void);
const ASN1_ITEM *KVRL_CMP_CRLSTATUS_it(void);
KVRL_CMP_CRLSTATUS *d2i_KVRL_CMP_CRLSTATUS(KVRL_CMP_CRLSTATUS **a, const unsigned char **in, long len);
int i2d_KVRL_CMP_CRLSTATUS(const KVRL_CMP_CRLSTATUS *a, unsigned char **out);
KVRL_CMP_CRLSTATUS *KVRL_CMP_CRLSTATUS_new(void);
const ASN1_ITEM *KVRL_CMP_REVREQCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_CERTCONFIRMCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_POLLREQCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_POLLREPCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_POPODECKEYCHALLCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_POPODECKEYRESPCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_GENMSGCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_GENREPCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_CRLANNCONTENT_it(void);
const ASN1_ITEM *KVRL_CMP_MSGS_it(void);
}
#undef KVRL_CMP_INTERNAL_FAMILY

// The CMP context: configuration of an endpoint and the state of its
// current transaction.
struct kvrl_cmp_ctx_st {
    KVRL_LIB_CTX *libctx;
    char *propq;
    KVRL_CMP_log_cb_t log_cb;
    int verbosity;
    KVRL_CMP_transfer_cb_t transfer_cb;
    void *transfer_cb_arg;
    KVRL_HTTP_REQ_CTX *http_ctx;
    char *serverPath;
    char *server;
    int serverPort;
    char *proxy;
    char *no_proxy;
    int http_keep_alive;
    int message_timeout;
    int transaction_timeout;
    int use_tls;
    int64_t deadline;
    KVRL_HTTP_bio_cb_t http_cb;
    void *http_cb_arg;
    int accept_unprotected_errors;
    int lenient_error_ids;
    int skip_extracerts_cache;
    X509 *srvCert;
    X509 *validatedSrvCert;
    X509_NAME *expected_sender;
    X509_STORE *trustedStore;
    KOVREL_SK *untrusted;  // of X509
    int relax_key_usage;
    int trust_ip_extracerts;
    int send_unprotected;
    X509 *cert;
    KOVREL_SK *chain;  // of X509
    EVP_PKEY *pkey;
    ASN1_OCTET_STRING *referenceValue;
    ASN1_OCTET_STRING *secretValue;
    int mac_salt_len;
    EVP_MD *mac_owf;
    int mac_iterations;
    int mac_algorithm_nid;
    X509_NAME *recipient;
    EVP_MD *signing_digest;
    ASN1_OCTET_STRING *transactionID;
    ASN1_OCTET_STRING *senderNonce;
    ASN1_OCTET_STRING *recipNonce;
    ASN1_OCTET_STRING *first_senderNonce;
    KOVREL_SK *geninfo_ITAVs;  // of KVRL_CMP_ITAV
    int ask_implicit_confirm;
    int skip_cert_confirm;
    KOVREL_SK *extraCertsOut;  // of X509
    EVP_PKEY *newPkey;
    int newPkey_priv;
    X509_NAME *issuer;
    ASN1_INTEGER *serialNumber;
    int validity_days;
    X509_NAME *subjectName;
    KOVREL_SK *subjectAltNames;  // of GENERAL_NAME
    int san_no_default;
    int san_critical;
    KOVREL_SK *reqExtensions;  // of X509_EXTENSION
    KOVREL_SK *policies;       // of POLICYINFO
    int policies_critical;
    int popo_kind;
    X509 *oldCert;
    X509_REQ *p10CSR;
    int revoke_reason;
    KOVREL_SK *genm_ITAVs;  // of KVRL_CMP_ITAV
    int status;
    KOVREL_SK *statusString;  // of ASN1_UTF8STRING
    int failInfoCode;
    X509 *newCert;
    KOVREL_SK *newChain;      // of X509
    KOVREL_SK *caPubs;        // of X509
    KOVREL_SK *extraCertsIn;  // of X509
    KVRL_CMP_certConf_cb_t certConf_cb;
    void *certConf_cb_arg;
    // Not configuration: how many extraCerts the last received message left
    // at the front of untrusted.  Only the generic server reads it: it takes
    // a transaction's extraCerts back out of its untrusted list when the
    // transaction ends, since otherwise every client's certificates stayed
    // there for good and the list grew without bound from outside input.
    int untrusted_added;
};

// The answers of kvrl_cmp_asn1_get_int besides a value.
enum kvrl_cmp_get_int_result { KVRL_CMP_GET_INT_FAILED = -2 };

// Internal calls of the CMP modules.
int kvrl_cmp_asn1_get_int(const ASN1_INTEGER *a);
int kvrl_cmp_log_print(int level, const KVRL_CMP_CTX *ctx, const char *func, const char *file, int line,
                       const char *fmt, ...) __attribute__((format(printf, 6, 7)));
const char *kvrl_cmp_log_split_line(const char *line, int *level, char **func, char **file, int *lineno);
int kvrl_cmp_utf8_list_push_text(KOVREL_SK *list, const char *bytes, int len);
int kvrl_cmp_asn1_octet_string_set1(ASN1_OCTET_STRING **slot, const ASN1_OCTET_STRING *src);
int kvrl_cmp_asn1_octet_string_set1_bytes(ASN1_OCTET_STRING **slot, const unsigned char *bytes, int len);
int kvrl_cmp_X509_STORE_add1_certs(X509_STORE *store, const KOVREL_SK *certs, int only_self_signed);
int kvrl_cmp_pkisi_status_of(const KVRL_CMP_PKISI *si);
KOVREL_SK *kvrl_cmp_pkisi_texts_of(const KVRL_CMP_PKISI *si);
int kvrl_cmp_pkisi_failure_bits(const KVRL_CMP_PKISI *si);
int kvrl_cmp_pkisi_check_pkifailureinfo(const KVRL_CMP_PKISI *si, int bit);
const char *kvrl_cmp_PKIStatus_to_string(int status);
EVP_PKEY *kvrl_cmp_ctx_get0_enroll_pubkey(const KVRL_CMP_CTX *ctx);
int kvrl_cmp_ctx_set1_validatedSrvCert(KVRL_CMP_CTX *ctx, X509 *cert);
int kvrl_cmp_ctx_set1_recipNonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *nonce);
int kvrl_cmp_ctx_set1_first_senderNonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *nonce);
int kvrl_cmp_ctx_set1_caPubs(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs);
int kvrl_cmp_ctx_set1_extraCertsIn(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs);
int kvrl_cmp_ctx_set1_newChain(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs);
int kvrl_cmp_ctx_set_status(KVRL_CMP_CTX *ctx, int status);
int kvrl_cmp_ctx_set_failInfoCode(KVRL_CMP_CTX *ctx, int code);
int kvrl_cmp_ctx_set0_statusString(KVRL_CMP_CTX *ctx, KOVREL_SK *texts);
int kvrl_cmp_ctx_set0_newCert(KVRL_CMP_CTX *ctx, X509 *cert);

extern "C" {

// ---- Headers -----------------------------------------------------------------
int kvrl_cmp_hdr_fill(KVRL_CMP_CTX *ctx, KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_hdr_set_transactionID(KVRL_CMP_CTX *ctx, KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_hdr_put_pvno(KVRL_CMP_PKIHEADER *hdr, int pvno);
int kvrl_cmp_hdr_read_pvno(const KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_hdr_protection_nid(const KVRL_CMP_PKIHEADER *hdr);
ASN1_OCTET_STRING *kvrl_cmp_hdr_peek_senderNonce(const KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_name_is_empty_dn(const GENERAL_NAME *name);
int kvrl_cmp_hdr_put1_sender(KVRL_CMP_PKIHEADER *hdr, const X509_NAME *name);
int kvrl_cmp_hdr_put1_recipient(KVRL_CMP_PKIHEADER *hdr, const X509_NAME *name);
int kvrl_cmp_hdr_stamp_messageTime(KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_hdr_put1_senderKID(KVRL_CMP_PKIHEADER *hdr, const ASN1_OCTET_STRING *kid);
int kvrl_cmp_hdr_add0_freeText(KVRL_CMP_PKIHEADER *hdr, ASN1_UTF8STRING *text);
int kvrl_cmp_hdr_add1_freeText(KVRL_CMP_PKIHEADER *hdr, const ASN1_UTF8STRING *text);
int kvrl_cmp_hdr_add0_generalInfo(KVRL_CMP_PKIHEADER *hdr, KVRL_CMP_ITAV *itav);
int kvrl_cmp_hdr_add1_generalInfo_items(KVRL_CMP_PKIHEADER *hdr, const KOVREL_SK *itavs);
int kvrl_cmp_hdr_request_implicitConfirm(KVRL_CMP_PKIHEADER *hdr);
int kvrl_cmp_hdr_grants_implicitConfirm(const KVRL_CMP_PKIHEADER *hdr);
// The bytes of an octet string as upper-case hex pairs joined by ':' (the
// caller frees the text), or null.
char *kvrl_cmp_hex_of(const ASN1_OCTET_STRING *os);

// ---- Protection --------------------------------------------------------------
int kvrl_cmp_msg_protect(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg);
ASN1_BIT_STRING *kvrl_cmp_calc_protection(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg);
int kvrl_cmp_msg_add_extraCerts(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg);
int kvrl_cmp_set_own_chain(KVRL_CMP_CTX *ctx);

// ---- Construction ------------------------------------------------------------
KVRL_CMP_MSG *kvrl_cmp_msg_new_bound(KVRL_LIB_CTX *libctx, const char *propq);
KVRL_CMP_MSG *kvrl_cmp_msg_create(KVRL_CMP_CTX *ctx, int bodytype);
KVRL_CMP_MSG *kvrl_cmp_certreq_new(KVRL_CMP_CTX *ctx, int type, const KVRL_CRMF_MSG *crm);
KVRL_CMP_MSG *kvrl_cmp_certrep_new(KVRL_CMP_CTX *ctx, int bodytype, int certReqId, const KVRL_CMP_PKISI *si, X509 *cert,
                                   const EVP_PKEY *pkey, const X509 *encryption_recip, KOVREL_SK *chain,
                                   KOVREL_SK *caPubs, int unprotectedErrors);
KVRL_CMP_MSG *kvrl_cmp_rr_new(KVRL_CMP_CTX *ctx);
KVRL_CMP_MSG *kvrl_cmp_rp_new(KVRL_CMP_CTX *ctx, const KVRL_CMP_PKISI *si, const KVRL_CRMF_CERTID *cid,
                              int unprotectedErrors);
KVRL_CMP_MSG *kvrl_cmp_pkiconf_new(KVRL_CMP_CTX *ctx);
KVRL_CMP_MSG *kvrl_cmp_genm_from_ctx(KVRL_CMP_CTX *ctx);
KVRL_CMP_MSG *kvrl_cmp_genp_from_itavs(KVRL_CMP_CTX *ctx, const KOVREL_SK *itavs);
int kvrl_cmp_msg_gen_push0_ITAV(KVRL_CMP_MSG *msg, KVRL_CMP_ITAV *itav);
int kvrl_cmp_msg_gen_push1_ITAVs(KVRL_CMP_MSG *msg, const KOVREL_SK *itavs);
KVRL_CMP_MSG *kvrl_cmp_error_new(KVRL_CMP_CTX *ctx, const KVRL_CMP_PKISI *si, int64_t errorCode, const char *details,
                                 int unprotected);
KVRL_CMP_MSG *kvrl_cmp_certConf_new(KVRL_CMP_CTX *ctx, int certReqId, int fail_info, const char *text);
KVRL_CMP_MSG *kvrl_cmp_pollReq_new(KVRL_CMP_CTX *ctx, int crid);
KVRL_CMP_MSG *kvrl_cmp_pollRep_new(KVRL_CMP_CTX *ctx, int crid, int64_t poll_after);

// ---- Access ------------------------------------------------------------------
int kvrl_cmp_msg_put_bodytype(KVRL_CMP_MSG *msg, int type);
const char *kvrl_cmp_bodytype_name(int type);
int kvrl_cmp_msg_bind_libctx(KVRL_CMP_MSG *msg, KVRL_LIB_CTX *libctx, const char *propq);
int kvrl_cmp_octet_string_put0(ASN1_OCTET_STRING **slot, ASN1_OCTET_STRING *os);
int kvrl_cmp_is_waiting_error(const KVRL_CMP_MSG *msg);
KVRL_CMP_CERTRESPONSE *kvrl_cmp_certrepmessage_get0_certresponse(const KVRL_CMP_CERTREPMESSAGE *crm, int rid);
KVRL_CMP_POLLREP *kvrl_cmp_pollrepcontent_get0_pollrep(const KOVREL_SK *prc, int rid);
KVRL_CMP_PKISI *kvrl_cmp_revrepcontent_get_pkisi(const KVRL_CMP_REVREPCONTENT *rrep, int rsid);
KVRL_CRMF_CERTID *kvrl_cmp_revrepcontent_get_CertId(const KVRL_CMP_REVREPCONTENT *rrep, int rsid);
X509 *kvrl_cmp_certresponse_get1_cert(KVRL_CMP_CTX *ctx, const KVRL_CMP_CERTRESPONSE *crep);
// The CertRepMessage of an ip, cp, kup or ccp body, else null.
KVRL_CMP_CERTREPMESSAGE *kvrl_cmp_msg_certrep(const KVRL_CMP_MSG *msg);

// ---- Validation and checks ---------------------------------------------------
// The exception callback of kvrl_cmp_msg_check_update: (context, message,
// invalid-protection flag, argument); above 0 allows the message.
using kvrl_cmp_allow_unprotected_cb_t = int (*)(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg,
                                                int invalid_protection, int arg);
int kvrl_cmp_msg_check_update(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, kvrl_cmp_allow_unprotected_cb_t cb,
                              int cb_arg);
int kvrl_cmp_verify_popo(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, int acceptRAVerified);
// Adds the caPubs of a MAC-protected certificate response to the trust
// store: done by the client once the response has passed every check.
int kvrl_cmp_trust_caPubs_of(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg);
// The number of certificates the last kvrl_cmp_msg_check_update put at the
// front of untrusted (and left there).
int kvrl_cmp_ctx_untrusted_added(const KVRL_CMP_CTX *ctx);
int genp_selfsigned_verify_cb(int ok, X509_STORE_CTX *store_ctx);

// ---- Client exchange ---------------------------------------------------------
int kvrl_cmp_report_error_to_server(KVRL_CMP_CTX *ctx, int status, int fail_info, const char *text, int64_t errorCode,
                                    const char *details);
int kvrl_cmp_confirm_cert(KVRL_CMP_CTX *ctx, int certReqId, int fail_info, const char *text);

}  // extern "C"

// The generic server's context.
struct kvrl_cmp_srv_ctx_st {
    KVRL_CMP_CTX *cmp_ctx;
    void *custom_ctx;
    int certReqId;
    int polling;
    KVRL_CMP_SRV_cert_request_cb_t on_cert_request;
    KVRL_CMP_SRV_rr_cb_t on_rr;
    KVRL_CMP_SRV_genm_cb_t on_genm;
    KVRL_CMP_SRV_error_cb_t on_error;
    KVRL_CMP_SRV_certConf_cb_t on_certConf;
    KVRL_CMP_SRV_pollReq_cb_t on_pollReq;
    KVRL_CMP_SRV_delayed_delivery_cb_t on_delayed_delivery;
    KVRL_CMP_SRV_clean_transaction_cb_t on_transaction_end;
    int send_unprotected_errors;
    int accept_unprotected;
    int accept_raverified;
    int grant_implicit_confirm;
    // Not in the request's view: what the current transaction put into the
    // server context's untrusted list (taken out again when it ends).
    KOVREL_SK *trans_untrusted;  // of X509, one reference each
};

// A log line of the CMP modules at a level name (EMERG .. DEBUG).
#define KVRL_CMP_LOG(level, ctx, ...) \
    kvrl_cmp_log_print(KVRL_CMP_LOG_##level, (ctx), __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace kvrl::cmp {

void free_itavs(KOVREL_SK *itavs) noexcept;
void free_certs(KOVREL_SK *certs) noexcept;
void free_texts(KOVREL_SK *texts) noexcept;

}  // namespace kvrl::cmp
