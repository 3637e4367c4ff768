// The client side of OCSP: building and signing requests, reading
// responses and their single responses, the freshness check of a status,
// and sending a request over HTTP (RFC 6960 sections 4.1, 4.2 and
// Appendix A).
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_vfy.h"

#include <cstring>
extern "C" {

// On success the entry takes over cid, and with a request given it joins that request's list, so
// the returned pointer is only borrowed. With a null req the entry stands alone and is the
// caller's to free. On every failure cid remains the caller's.
OCSP_ONEREQ *OCSP_request_add0_certid(OCSP_REQUEST *req, OCSP_CERTID *cid) {
    if (cid == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    OCSP_ONEREQ *one = OCSP_ONEREQ_new();
    if (one == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // OCSP_ONEREQ_new fills the mandatory reqCert with an empty id, which would leak if it were
    // simply overwritten.
    OCSP_CERTID_free(one->reqCert);
    one->reqCert = cid;
    if (req != nullptr) {
        KOVREL_SK *&list = req->tbsRequest.requestList;
        // The list is made on first use. Since list is a reference into the request, the new stack
        // is stored there at once, and it stays there, empty, if the append then fails.
        if ((list == nullptr && (list = KOVREL_sk_create()) == nullptr) || KOVREL_sk_append(list, one) <= 0) {
            one->reqCert = nullptr;  // the id stays the caller's
            OCSP_ONEREQ_free(one);
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
    }
    return one;
}

// Stores a copy of nm as a directory name, so the caller keeps its own. The old name is freed only
// once the new one is complete, which means a failure leaves the request as it was.
int OCSP_request_set1_requestor_name(OCSP_REQUEST *req, const X509_NAME *nm) {
    if (req == nullptr || nm == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    GENERAL_NAME *gen = GENERAL_NAME_new();
    X509_NAME *copy = X509_NAME_dup(nm);
    if (gen == nullptr || copy == nullptr) {
        GENERAL_NAME_free(gen);
        X509_NAME_free(copy);
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    // From here gen owns copy, so only gen has to be kept or freed.
    GENERAL_NAME_set0_value(gen, GEN_DIRNAME, copy);
    GENERAL_NAME_free(req->tbsRequest.requestorName);
    req->tbsRequest.requestorName = gen;
    return 1;
}

int OCSP_request_add1_signature_cert(OCSP_REQUEST *req, X509 *cert) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The record is made before cert is looked at. A null cert is therefore a way to get an empty
    // signature record, after which OCSP_request_is_signed answers 1.
    if (req->optionalSignature == nullptr && (req->optionalSignature = OCSP_SIGNATURE_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    if (cert == nullptr) {
        return 1;
    }
    return kvrl::ocsp::add1_cert(&req->optionalSignature->certs, cert) ? 1 : 0;
}

// Names the signer as requestor, signs tbsRequest and attaches the certificates. With a null key
// nothing is signed, yet the signature record is still made and filled with the certificates. The
// new requestor name is not undone when a later step fails.
int OCSP_request_sign(OCSP_REQUEST *req, X509 *signer, EVP_PKEY *key, const EVP_MD *dgst, KOVREL_SK *certs,
                      unsigned long flags) {
    if (req == nullptr || signer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A failed signing leaves no signature record, so a signature made
    // before over other request data is not kept either.
    const auto fail = [req] {
        OCSP_SIGNATURE_free(req->optionalSignature);
        req->optionalSignature = nullptr;
        return 0;
    };
    // The name is part of tbsRequest, the data that gets signed, so it has to be in place before
    // the signature is made.
    if (OCSP_request_set1_requestor_name(req, X509_get0_subject(signer)) == 0) {
        return fail();
    }
    // Starting from a new record also drops the certificates of an earlier signing, so they do not
    // pile up when a request is signed again.
    OCSP_SIGNATURE_free(req->optionalSignature);
    req->optionalSignature = OCSP_SIGNATURE_new();
    if (req->optionalSignature == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    if (key != nullptr) {
        // A signature by some other key could not be verified with the signer's certificate.
        if (X509_check_private_key(signer, key) == 0) {
            KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
            return fail();
        }
        if (ASN1_item_sign_ex(OCSP_REQINFO_it(), &req->optionalSignature->signatureAlgorithm, nullptr,
                              req->optionalSignature->signature, &req->tbsRequest, nullptr, key, dgst, signer->libctx,
                              signer->propq) <= 0) {
            return fail();
        }
    }
    // The certificates lie outside tbsRequest, so adding them after signing does not disturb the
    // signature.
    if ((flags & OCSP_NOCERTS) == 0) {
        if (OCSP_request_add1_signature_cert(req, signer) == 0) {
            return fail();
        }
        for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
            // A null entry in certs is passed over, because the call returns 1 for it.
            if (OCSP_request_add1_signature_cert(req, static_cast<X509 *>(KOVREL_sk_get(certs, i))) == 0) {
                return fail();
            }
        }
    }
    return 1;
}

// Tells only whether a signature record is present; nothing is verified.
int OCSP_request_is_signed(const OCSP_REQUEST *req) { return req != nullptr && req->optionalSignature != nullptr; }

int OCSP_request_onereq_count(const OCSP_REQUEST *req) {
    // An absent list counts as empty.
    const int n = req == nullptr ? 0 : KOVREL_sk_count(req->tbsRequest.requestList);
    return n < 0 ? 0 : n;
}

// The entry still belongs to the request. An index outside the list gives null without raising an
// error.
OCSP_ONEREQ *OCSP_request_onereq_get0(const OCSP_REQUEST *req, int i) {
    if (req == nullptr || i < 0 || i >= KOVREL_sk_count(req->tbsRequest.requestList)) {
        return nullptr;
    }
    return static_cast<OCSP_ONEREQ *>(KOVREL_sk_get(req->tbsRequest.requestList, i));
}

OCSP_CERTID *OCSP_onereq_get0_certid(const OCSP_ONEREQ *one) { return one == nullptr ? nullptr : one->reqCert; }

// A null response gives -1, which is no OCSP status, as those start at 0.
long OCSP_RESPONSE_get_status(const OCSP_RESPONSE *resp) {
    return resp == nullptr ? -1 : ASN1_ENUMERATED_get(resp->responseStatus);
}

// Decodes the basic response out of the octet string anew on each call, so the caller owns the
// result and must free it. The outer status is not consulted; a response that carries only an
// error status has no response bytes and ends in OCSP_R_NO_RESPONSE_DATA.
OCSP_BASICRESP *OCSP_response_get1_basic(const OCSP_RESPONSE *resp) {
    if (resp == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const OCSP_RESPBYTES *rb = resp->responseBytes;
    if (rb == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NO_RESPONSE_DATA);
        return nullptr;
    }
    if (OBJ_obj2nid(rb->responseType) != NID_basicOCSPResponse) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NOT_BASIC_RESPONSE);
        return nullptr;
    }
    return static_cast<OCSP_BASICRESP *>(ASN1_item_unpack(rb->response, OCSP_BASICRESP_it()));
}

// Unlike OCSP_request_onereq_count, this tells a null argument (-1) from an empty list (0).
int OCSP_BASICRESP_count(const OCSP_BASICRESP *bs) {
    if (bs == nullptr) {
        return -1;
    }
    const int n = KOVREL_sk_count(bs->tbsResponseData.responses);
    return n < 0 ? 0 : n;
}

OCSP_SINGLERESP *OCSP_BASICRESP_get0_response(const OCSP_BASICRESP *bs, int idx) {
    if (bs == nullptr || idx < 0 || idx >= KOVREL_sk_count(bs->tbsResponseData.responses)) {
        return nullptr;
    }
    return static_cast<OCSP_SINGLERESP *>(KOVREL_sk_get(bs->tbsResponseData.responses, idx));
}

// The search starts just after last, so passing back each result walks through all matches. With
// matches at 1 and 4, last = -1 gives 1, last = 1 gives 4 and last = 4 gives -1.
int OCSP_BASICRESP_find(const OCSP_BASICRESP *bs, const OCSP_CERTID *id, int last) {
    if (bs == nullptr || id == nullptr) {
        return -1;
    }
    const KOVREL_SK *list = bs->tbsResponseData.responses;
    for (int i = last < 0 ? 0 : last + 1; i < KOVREL_sk_count(list); ++i) {
        const auto *single = static_cast<const OCSP_SINGLERESP *>(KOVREL_sk_get(list, i));
        if (OCSP_cert_id_cmp(id, single->certId) == 0) {
            return i;
        }
    }
    return -1;
}

// The times handed out still belong to single. revtime and reason are written only for a revoked
// certificate, so a caller that reads them in other cases must set them beforehand. A revocation
// without a reason gives reason -1, and an absent nextUpdate gives a null nextupd.
int OCSP_SINGLERESP_get0_status(OCSP_SINGLERESP *single, int *reason, ASN1_GENERALIZEDTIME **revtime,
                                ASN1_GENERALIZEDTIME **thisupd, ASN1_GENERALIZEDTIME **nextupd) {
    if (single == nullptr || single->certStatus == nullptr) {
        return -1;
    }
    const OCSP_CERTSTATUS *cst = single->certStatus;
    if (cst->type == V_OCSP_CERTSTATUS_REVOKED) {
        const OCSP_REVOKEDINFO *rev = cst->value.revoked;
        if (revtime != nullptr) {
            *revtime = rev->revocationTime;
        }
        if (reason != nullptr) {
            *reason =
                rev->revocationReason == nullptr ? -1 : static_cast<int>(ASN1_ENUMERATED_get(rev->revocationReason));
        }
    }
    if (thisupd != nullptr) {
        *thisupd = single->thisUpdate;
    }
    if (nextupd != nullptr) {
        *nextupd = single->nextUpdate;
    }
    return cst->type;
}

// The return value says only whether an entry for id exists; the certificate's status goes to
// *status. Only the first match is used, and when there is none no output is written.
int OCSP_BASICRESP_find_status(OCSP_BASICRESP *bs, OCSP_CERTID *id, int *status, int *reason,
                               ASN1_GENERALIZEDTIME **revtime, ASN1_GENERALIZEDTIME **thisupd,
                               ASN1_GENERALIZEDTIME **nextupd) {
    const int i = OCSP_BASICRESP_find(bs, id, -1);
    if (i < 0) {
        return 0;
    }
    const int s = OCSP_SINGLERESP_get0_status(OCSP_BASICRESP_get0_response(bs, i), reason, revtime, thisupd, nextupd);
    if (status != nullptr) {
        *status = s;
    }
    return 1;
}

const OCSP_CERTID *OCSP_SINGLERESP_get0_certid(const OCSP_SINGLERESP *single) {
    return single == nullptr ? nullptr : single->certId;
}

// This and the next four accessors return pointers into bs, which must not be null and must
// outlive their use.
const OCSP_RESPDATA *OCSP_BASICRESP_get0_response_data(const OCSP_BASICRESP *bs) { return &bs->tbsResponseData; }
const X509_ALGOR *OCSP_BASICRESP_get0_signature_algorithm(const OCSP_BASICRESP *bs) { return &bs->signatureAlgorithm; }
const ASN1_OCTET_STRING *OCSP_BASICRESP_get0_signature_value(const OCSP_BASICRESP *bs) { return bs->signature; }
const ASN1_GENERALIZEDTIME *OCSP_BASICRESP_get0_produced_at(const OCSP_BASICRESP *bs) {
    return bs->tbsResponseData.producedAt;
}
const KOVREL_SK *OCSP_BASICRESP_get0_certs(const OCSP_BASICRESP *bs) { return bs->certs; }

// Sets one output to the responder's name or key hash, still owned by bs, and the other to null.
// For any other kind it returns 0 and leaves both untouched.
int OCSP_BASICRESP_get0_responder_id(const OCSP_BASICRESP *bs, const ASN1_OCTET_STRING **pid, const X509_NAME **pname) {
    const OCSP_RESPID &rid = bs->tbsResponseData.responderId;
    if (rid.type == V_OCSP_RESPID_NAME) {
        *pname = rid.value.byName;
        *pid = nullptr;
    } else if (rid.type == V_OCSP_RESPID_KEY) {
        *pid = rid.value.byKey;
        *pname = nullptr;
    } else {
        return 0;
    }
    return 1;
}

// As OCSP_BASICRESP_get0_responder_id, but the caller gets a copy to free. If copying fails, both
// outputs are null and the result is 0.
int OCSP_BASICRESP_get1_responder_id(const OCSP_BASICRESP *bs, ASN1_OCTET_STRING **pid, X509_NAME **pname) {
    const OCSP_RESPID &rid = bs->tbsResponseData.responderId;
    if (rid.type == V_OCSP_RESPID_NAME) {
        *pname = X509_NAME_dup(rid.value.byName);
        *pid = nullptr;
        return *pname != nullptr ? 1 : 0;
    }
    if (rid.type == V_OCSP_RESPID_KEY) {
        *pid = ASN1_OCTET_STRING_dup(rid.value.byKey);
        *pname = nullptr;
        return *pid != nullptr ? 1 : 0;
    }
    return 0;
}

// nsec is the clock difference tolerated, and maxsec the greatest age of thisUpdate, with a
// negative value for no limit. With now = 1000, nsec = 300 and maxsec = 500, thisUpdate may lie
// from 500 to 1300 and nextUpdate must be 700 or later.
int OCSP_check_validity(const ASN1_GENERALIZEDTIME *thisupd, const ASN1_GENERALIZEDTIME *nextupd, long nsec,
                        long maxsec) {
    const int64_t now = kvrl::ocsp::now();
    // A negative tolerance counts as none. The 64-bit type keeps the sums below from being done in
    // a long, which has 32 bits on some platforms.
    const int64_t skew = nsec < 0 ? 0 : nsec;
    int64_t t_this = 0;
    if (thisupd == nullptr || thisupd->type != V_ASN1_GENERALIZEDTIME ||
        kvrl_x509_time_seconds(thisupd, &t_this) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_ERROR_IN_THISUPDATE_FIELD);
        return 0;
    }
    if (t_this > now + skew) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_STATUS_NOT_YET_VALID);
        return 0;
    }
    // The tolerance is not added to the age limit, so with maxsec = 0 a thisUpdate even one second
    // past is too old.
    if (maxsec >= 0 && t_this < now - static_cast<int64_t>(maxsec)) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_STATUS_TOO_OLD);
        return 0;
    }
    // nextUpdate is optional; without it only maxsec limits how old a status may be.
    if (nextupd == nullptr) {
        return 1;
    }
    int64_t t_next = 0;
    if (nextupd->type != V_ASN1_GENERALIZEDTIME || kvrl_x509_time_seconds(nextupd, &t_next) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_ERROR_IN_NEXTUPDATE_FIELD);
        return 0;
    }
    if (t_next < now - skew) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_STATUS_EXPIRED);
        return 0;
    }
    // The tolerance lets both times pass alone while out of order: with now = 1000 and nsec = 300,
    // a thisUpdate of 1200 and a nextUpdate of 900 get this far.
    if (t_next < t_this) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NEXTUPDATE_BEFORE_THISUPDATE);
        return 0;
    }
    return 1;
}

// io serves for both sending and receiving. With a null req the context is returned without
// content, and the caller frees it in either case.
KVRL_HTTP_REQ_CTX *OCSP_http_request_new(BIO *io, const char *path, const OCSP_REQUEST *req, int buf_size) {
    KVRL_HTTP_REQ_CTX *rctx = KVRL_HTTP_REQ_CTX_new(io, io, buf_size);
    if (rctx == nullptr) {
        return nullptr;
    }
    if (KVRL_HTTP_REQ_CTX_set_request_line(rctx, 1, nullptr, nullptr, path) == 0 ||
        KVRL_HTTP_REQ_CTX_set_expected(rctx, nullptr, 1, 0, 0) == 0 ||
        (req != nullptr && KVRL_HTTP_REQ_CTX_set1_asn1_content(rctx, "application/ocsp-request", OCSP_REQUEST_it(),
                                                               reinterpret_cast<const ASN1_VALUE *>(req)) == 0)) {
        KVRL_HTTP_REQ_CTX_free(rctx);
        return nullptr;
    }
    return rctx;
}

// Null stands for a failure in set-up, exchange or decoding. A response that reports an OCSP error
// is still returned, so the caller has to look at OCSP_RESPONSE_get_status.
OCSP_RESPONSE *OCSP_http_send_request(BIO *io, const char *path, const OCSP_REQUEST *req) {
    KVRL_HTTP_REQ_CTX *rctx = OCSP_http_request_new(io, path, req, 0);
    if (rctx == nullptr) {
        return nullptr;
    }
    BIO *mem = KVRL_HTTP_REQ_CTX_exchange(rctx);
    OCSP_RESPONSE *resp =
        mem == nullptr ? nullptr : static_cast<OCSP_RESPONSE *>(ASN1_item_d2i_bio(OCSP_RESPONSE_it(), mem, nullptr));
    // mem is not freed separately but left to the context, so the response must be decoded before
    // this point.
    KVRL_HTTP_REQ_CTX_free(rctx);
    return resp;
}

}  // extern "C"
