// The generic CMP server: checks each request with the client's machinery,
// keeps the state of one transaction at a time, lets the application's
// callbacks answer, and builds and protects the response.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

using Msg = kvrl::Owned<KVRL_CMP_MSG, KVRL_CMP_MSG_free>;
using Pkisi = kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free>;
using Text = kvrl::OwnedBlock<char>;

// Answers one CMP request at a time for a server context that wraps an ordinary CMP context.
// KVRL_CMP_SRV_process_request settles which transaction the request belongs to, checks it, and
// passes it to the handler for its body type, which calls the application and builds the response.
// If no response results, an error message is built from the error queue. Transaction ID, status,
// certReqId and the polling flag carry over between requests until srv_end_transaction resets
// them. Callbacks must be installed first, as a body type without one is refused.
bool null_srv(const KVRL_CMP_SRV_CTX *srv) {
    if (srv == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return true;
    }
    return false;
}

// Takes out of the server context's untrusted list what the transaction's
// requests put there, so that no client's extraCerts outlive its
// transaction.
void drop_transaction_untrusted(KVRL_CMP_SRV_CTX *srv) {
    // The server's list and trans_untrusted each hold a reference of their own. Removing a
    // certificate from untrusted therefore needs one X509_free here, and free_certs then gives up
    // the other.
    KVRL_CMP_CTX *ctx = srv->cmp_ctx;
    for (int i = 0; i < KOVREL_sk_count(srv->trans_untrusted); i++) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(srv->trans_untrusted, i));
        // Removal goes by the remembered certificate, not by position, so certificates configured
        // by the application stay in the list.
        if (KOVREL_sk_remove_item(ctx->untrusted, cert) != nullptr) {
            X509_free(cert);
        }
    }
    kvrl::cmp::free_certs(srv->trans_untrusted);
    srv->trans_untrusted = nullptr;
}

// Remembers the certificates the last check left at the front of untrusted.
int note_transaction_untrusted(KVRL_CMP_SRV_CTX *srv) {
    // The count covers just the latest check. Since new certificates stand at the front, a count
    // of 2 means that entries 0 and 1 came with this request.
    const int n = kvrl_cmp_ctx_untrusted_added(srv->cmp_ctx);
    if (n <= 0) {
        return 1;
    }
    if (srv->trans_untrusted == nullptr && (srv->trans_untrusted = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; i++) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(srv->cmp_ctx->untrusted, i));
        // The extra reference keeps the certificate alive for drop_transaction_untrusted, whatever
        // happens to the untrusted list meanwhile. It is given back if the append fails.
        if (X509_up_ref(cert) == 0) {
            return 0;
        }
        if (KOVREL_sk_append(srv->trans_untrusted, cert) <= 0) {
            X509_free(cert);
            return 0;
        }
    }
    return 1;
}

// Resets the state kept between requests. It runs both when a response completes a transaction and
// when a new request replaces an unfinished one. A zero from the application's callback is
// returned only after the cleanup has been done.
int srv_end_transaction(KVRL_CMP_SRV_CTX *srv) {
    KVRL_CMP_CTX *ctx = srv->cmp_ctx;
    ctx->status = KVRL_CMP_STATUS_UNSET;
    // The value -2 means that no certificate request is pending. It differs from both accepted
    // IDs, 0 for CRMF requests and -1 for PKCS#10.
    srv->certReqId = -2;
    srv->polling = 0;
    int res = 1;
    if (srv->on_transaction_end != nullptr) {
        // The callback runs before the ID is cleared so that the application can find its own
        // records by it.
        res = kvrl::call_app(srv->on_transaction_end, srv, static_cast<const ASN1_OCTET_STRING *>(ctx->transactionID));
    }
    // Nothing of one transaction speaks for the next: neither the
    // certificate that validated its requests nor their extraCerts.
    drop_transaction_untrusted(srv);
    if (kvrl_cmp_ctx_set1_validatedSrvCert(ctx, nullptr) == 0 || KVRL_CMP_CTX_set1_transactionID(ctx, nullptr) == 0 ||
        KVRL_CMP_CTX_set1_senderNonce(ctx, nullptr) == 0) {
        return 0;
    }
    return res;
}

// Passed to kvrl_cmp_msg_check_update to decide about requests without valid protection: 1
// accepts, 0 refuses and -1 reports missing arguments. Server-wide acceptance is tested first,
// then the narrower option for error messages.
int unprotected_exception(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req, int invalid_protection,
                          int accept_unprotected) {
    if (ctx == nullptr || req == nullptr) {
        return -1;
    }
    if (accept_unprotected != 0) {
        KVRL_CMP_LOG(WARNING, ctx, "ignoring %s protection of request message",
                     invalid_protection != 0 ? "invalid" : "missing");
        return 1;
    }
    if (KVRL_CMP_MSG_get_bodytype(req) == KVRL_CMP_PKIBODY_ERROR &&
        KVRL_CMP_CTX_get_option(ctx, KVRL_CMP_OPT_ACCEPT_UNPROTECTED_ERRORS) == 1) {
        KVRL_CMP_LOG(WARNING, ctx, "ignoring missing protection of error message");
        return 1;
    }
    return 0;
}

// The reason text of the oldest queued error, or null.
const char *oldest_reason_text() {
    const uint32_t code = ERR_peek_oldest_code();
    return code != 0 ? ERR_reason_text(code) : nullptr;
}

// Handles IR, CR, KUR and P10CR. It checks the request ID and proof of possession, asks the
// application for a certificate and wraps the result in the matching response type. A failed proof
// gives a regular response with a rejection status, whereas a null return makes the caller send an
// error message.
KVRL_CMP_MSG *process_cert_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    KVRL_CMP_CTX *ctx = srv->cmp_ctx;
    const int type = KVRL_CMP_MSG_get_bodytype(req);
    // CP is the answer to both CR and P10CR, so only IR and KUR need another type.
    int rsp_type = KVRL_CMP_PKIBODY_CP;
    if (type == KVRL_CMP_PKIBODY_IR) {
        rsp_type = KVRL_CMP_PKIBODY_IP;
    } else if (type == KVRL_CMP_PKIBODY_KUR) {
        rsp_type = KVRL_CMP_PKIBODY_KUP;
    }
    const KVRL_CRMF_MSG *crm = nullptr;
    const X509_REQ *p10cr = nullptr;
    // A PKCS#10 request has no ID field of its own, so -1 stands in for it.
    int certReqId = -1;
    if (type == KVRL_CMP_PKIBODY_P10CR) {
        p10cr = req->body->value.p10cr;
    } else {
        // IR, CR and KUR bodies are all read through value.ir.
        const KOVREL_SK *reqs = req->body->value.ir;
        // An empty list is refused here too, so the element fetched below exists.
        if (KOVREL_sk_count(reqs) != 1) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_REQUESTS_NOT_SUPPORTED);
            return nullptr;
        }
        crm = static_cast<const KVRL_CRMF_MSG *>(KOVREL_sk_get(reqs, 0));
        if ((certReqId = KVRL_CRMF_MSG_get_certReqId(crm)) != 0) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_BAD_REQUEST_ID);
            return nullptr;
        }
    }
    // Kept for process_certConf, which compares the client's later confirmation with it.
    srv->certReqId = certReqId;
    const int central_keygen = KVRL_CRMF_MSG_centralkeygen_requested(crm, p10cr);
    if (central_keygen < 0) {
        return nullptr;
    }
    // A centrally generated key is enveloped to the certificate whose
    // signature validated the request; a request no signature validated
    // (MAC-protected or unprotected) has no such recipient.
    if (central_keygen == 1 && ctx->validatedSrvCert == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CENTRAL_KEY_WITHOUT_VALIDATED_SIGNER);
        return nullptr;
    }
    X509 *certOut = nullptr;
    KOVREL_SK *chainOut = nullptr;
    KOVREL_SK *caPubs = nullptr;
    Pkisi si;
    // With central key generation the client does not yet have the private key, so there is no
    // possession to prove and the check is skipped.
    if (central_keygen == 1 || kvrl_cmp_verify_popo(ctx, req, srv->accept_raverified) != 0) {
        // The application may fill the three output pointers even when it returns null, so they
        // are released on that path as well.
        si.reset(kvrl::call_app(srv->on_cert_request, srv, req, certReqId, crm, p10cr, &certOut, &chainOut, &caPubs));
        if (si == nullptr) {
            X509_free(certOut);
            kvrl::cmp::free_certs(chainOut);
            kvrl::cmp::free_certs(caPubs);
            (void)KVRL_CMP_CTX_set0_newPkey(ctx, 0, nullptr);
            return nullptr;
        }
        if (kvrl_cmp_pkisi_status_of(si.get()) == KVRL_CMP_PKISTATUS_waiting) {
            // A waiting status means that the certificate comes later. From now on the transaction
            // accepts only poll requests and errors until it is replaced or the result is ready.
            srv->polling = 1;
        }
    } else {
        // The failure info is a bit mask, hence the shift by the bit number of badPOP.
        si.reset(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 1 << KVRL_CMP_PKIFAILUREINFO_badPOP,
                                         oldest_reason_text()));
        if (si == nullptr) {
            return nullptr;
        }
    }
    // Implicit confirmation needs the client's request, the server's consent and an actual
    // certificate. The result is read again after the response to decide whether the transaction
    // ends at once or waits for a certConf.
    ctx->ask_implicit_confirm =
        kvrl_cmp_hdr_grants_implicitConfirm(req->header) != 0 && srv->grant_implicit_confirm != 0 && certOut != nullptr
            ? 1
            : 0;
    // The application hands over a generated key through ctx->newPkey, and it is sent only if it
    // was marked as private.
    const EVP_PKEY *keyOut = central_keygen == 1 && ctx->newPkey_priv != 0 ? ctx->newPkey : nullptr;
    KVRL_CMP_MSG *msg = kvrl_cmp_certrep_new(ctx, rsp_type, certReqId, si.get(), certOut, keyOut, nullptr, chainOut,
                                             caPubs, srv->send_unprotected_errors);
    X509_free(certOut);
    kvrl::cmp::free_certs(chainOut);
    kvrl::cmp::free_certs(caPubs);
    (void)KVRL_CMP_CTX_set0_newPkey(ctx, 0, nullptr);
    return msg;
}

// Accepts exactly one revocation entry and lets the application decide on it. The application's
// status goes into the response whether it is a success or a refusal.
KVRL_CMP_MSG *process_rr(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    const KOVREL_SK *rrs = req->body->value.rr;
    if (KOVREL_sk_count(rrs) != 1) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_REQUESTS_NOT_SUPPORTED);
        return nullptr;
    }
    const auto *details = static_cast<const KVRL_CMP_REVDETAILS *>(KOVREL_sk_get(rrs, 0));
    const KVRL_CRMF_CERTTEMPLATE *tmpl = details->certDetails;
    const X509_NAME *issuer = KVRL_CRMF_CERTTEMPLATE_get0_issuer(tmpl);
    const ASN1_INTEGER *serial = KVRL_CRMF_CERTTEMPLATE_get0_serialNumber(tmpl);
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> cid;
    // The certificate ID is built only if the template names both issuer and serial number;
    // otherwise cid stays null. The comma expression stores the new ID and then tests it, so only
    // a failed creation returns here.
    if (issuer != nullptr && serial != nullptr && (cid.reset(KVRL_CRMF_CERTID_gen(issuer, serial)), cid == nullptr)) {
        return nullptr;
    }
    Pkisi si(kvrl::call_app(srv->on_rr, srv, req, issuer, serial));
    if (si == nullptr) {
        return nullptr;
    }
    return kvrl_cmp_rp_new(srv->cmp_ctx, si.get(), cid.get(), srv->send_unprotected_errors);
}

KVRL_CMP_MSG *process_general_message(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    KOVREL_SK *itavs = nullptr;
    if (kvrl::call_app(srv->on_genm, srv, req, static_cast<const KOVREL_SK *>(req->body->value.genm), &itavs) == 0) {
        // The callback may have filled the list before it failed, so the list is released on this
        // path too.
        kvrl::cmp::free_itavs(itavs);
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_genp_from_itavs(srv->cmp_ctx, itavs);
    kvrl::cmp::free_itavs(itavs);
    return msg;
}

// The application is only informed and has no say in the answer: an error message is acknowledged
// with a pkiConf, which ends the transaction.
KVRL_CMP_MSG *process_error(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    const KVRL_CMP_ERRORMSGCONTENT *emc = req->body->value.error;
    kvrl::call_app(srv->on_error, srv, req, static_cast<const KVRL_CMP_PKISI *>(emc->pKIStatusInfo),
                   static_cast<const ASN1_INTEGER *>(emc->errorCode),
                   static_cast<const KOVREL_SK *>(emc->errorDetails));
    return kvrl_cmp_pkiconf_new(srv->cmp_ctx);
}

KVRL_CMP_MSG *process_certConf(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    KVRL_CMP_CTX *ctx = srv->cmp_ctx;
    // A confirmation is expected only after a response has gone out, which sets the status to
    // IN_TRANSFER, and only if implicit confirmation was not granted. Without a transaction under
    // way the status is UNSET and the message is refused.
    if (KVRL_CMP_CTX_get_option(ctx, KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM) == 1 ||
        ctx->status != KVRL_CMP_STATUS_IN_TRANSFER) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_UNEXPECTED_CERTCONF);
        return nullptr;
    }
    const KOVREL_SK *ccc = req->body->value.certConf;
    const int n = KOVREL_sk_count(ccc);
    // An empty list is the client's way to reject the certificate. The application's callback is
    // not called in this case, but the client still gets its pkiConf.
    if (n == 0) {
        KVRL_CMP_LOG(ERR, ctx, "certificate rejected by client");
    } else {
        if (n > 1) {
            KVRL_CMP_LOG(WARNING, ctx, "All CertStatus but the first will be ignored");
        }
        const auto *status = static_cast<const KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(ccc, 0));
        const int certReqId = kvrl_cmp_asn1_get_int(status->certReqId);
        // After an IR with ID 0, for example, a confirmation for ID 1 is refused; after a P10CR
        // the expected ID is -1.
        if (certReqId != srv->certReqId) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_BAD_REQUEST_ID);
            return nullptr;
        }
        if (kvrl::call_app(srv->on_certConf, srv, req, certReqId,
                           static_cast<const ASN1_OCTET_STRING *>(status->certHash),
                           static_cast<const KVRL_CMP_PKISI *>(status->statusInfo)) == 0) {
            return nullptr;
        }
        // A missing statusInfo counts as acceptance. A rejection is only logged at this point, as
        // the callback has already seen the status and the answer is a pkiConf either way.
        if (status->statusInfo != nullptr &&
            kvrl_cmp_pkisi_status_of(status->statusInfo) != KVRL_CMP_PKISTATUS_accepted) {
            const int st = kvrl_cmp_pkisi_status_of(status->statusInfo);
            const char *text = kvrl_cmp_PKIStatus_to_string(st);
            KVRL_CMP_LOG(INFO, ctx, "certificate rejected by client %s %s", text == nullptr ? "without" : "with",
                         text == nullptr ? "PKIStatus" : text);
        }
    }
    return kvrl_cmp_pkiconf_new(ctx);
}

// Passes a request to the handler for its body type. It serves fresh requests and also the stored
// ones that process_pollReq gets back from the application.
KVRL_CMP_MSG *process_non_polling_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    const auto unsupported = []() -> KVRL_CMP_MSG * {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNSUPPORTED_PKIBODY);
        return nullptr;
    };
    switch (KVRL_CMP_MSG_get_bodytype(req)) {
    case KVRL_CMP_PKIBODY_IR:
    case KVRL_CMP_PKIBODY_CR:
    case KVRL_CMP_PKIBODY_P10CR:
    case KVRL_CMP_PKIBODY_KUR:
        return srv->on_cert_request != nullptr ? process_cert_request(srv, req) : unsupported();
    case KVRL_CMP_PKIBODY_RR:
        return srv->on_rr != nullptr ? process_rr(srv, req) : unsupported();
    case KVRL_CMP_PKIBODY_GENM:
        return srv->on_genm != nullptr ? process_general_message(srv, req) : unsupported();
    case KVRL_CMP_PKIBODY_ERROR:
        return srv->on_error != nullptr ? process_error(srv, req) : unsupported();
    case KVRL_CMP_PKIBODY_CERTCONF:
        return srv->on_certConf != nullptr ? process_certConf(srv, req) : unsupported();
    // Poll requests from the client are routed to process_pollReq beforehand, so one can show up
    // here only as the stored request returned by on_pollReq. Refusing it keeps the two functions
    // from calling each other in a loop.
    case KVRL_CMP_PKIBODY_POLLREQ:
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
        return nullptr;
    default:
        return unsupported();
    }
}

// Either finishes the delayed request or tells the client to ask again. The application returns
// the original request in orig once it can be answered, or leaves it null and sets check_after.
KVRL_CMP_MSG *process_pollReq(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    if (srv->on_pollReq == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNSUPPORTED_PKIBODY);
        return nullptr;
    }
    if (srv->polling == 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
        return nullptr;
    }
    const KOVREL_SK *prc = req->body->value.pollReq;
    if (KOVREL_sk_count(prc) != 1) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_REQUESTS_NOT_SUPPORTED);
        return nullptr;
    }
    const auto *pr = static_cast<const KVRL_CMP_POLLREQ *>(KOVREL_sk_get(prc, 0));
    const int certReqId = kvrl_cmp_asn1_get_int(pr->certReqId);
    KVRL_CMP_MSG *orig = nullptr;
    int64_t check_after = 0;
    if (kvrl::call_app(srv->on_pollReq, srv, req, certReqId, &orig, &check_after) == 0) {
        KVRL_CMP_MSG_free(orig);
        return nullptr;
    }
    if (orig != nullptr) {
        // Cleared before the original request is handled, since process_cert_request may set it
        // again if the answer is still waiting.
        srv->polling = 0;
        // The original request goes directly to its handler, so on_delayed_delivery is not asked
        // about it a second time.
        KVRL_CMP_MSG *msg = process_non_polling_request(srv, orig);
        KVRL_CMP_MSG_free(orig);
        return msg;
    }
    return kvrl_cmp_pollRep_new(srv->cmp_ctx, certReqId, check_after);
}

// Tells the body types that begin a transaction from those that continue one, such as certConf,
// pollReq and error.
bool opens_transaction(int type) {
    switch (type) {
    case KVRL_CMP_PKIBODY_IR:
    case KVRL_CMP_PKIBODY_CR:
    case KVRL_CMP_PKIBODY_P10CR:
    case KVRL_CMP_PKIBODY_KUR:
    case KVRL_CMP_PKIBODY_RR:
    case KVRL_CMP_PKIBODY_GENM:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

KVRL_CMP_SRV_CTX *KVRL_CMP_SRV_CTX_new(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *srv = static_cast<KVRL_CMP_SRV_CTX *>(KVRL_ZALLOC(sizeof(KVRL_CMP_SRV_CTX)));
    if (srv == nullptr) {
        return nullptr;
    }
    if ((srv->cmp_ctx = KVRL_CMP_CTX_new(libctx, propq)) == nullptr) {
        KVRL_FREE(srv);
        return nullptr;
    }
    // The zeroed memory already turns every option off and leaves the callbacks null, but 0 is a
    // valid request ID, so this field needs its own start value.
    srv->certReqId = -2;
    return srv;
}

// Accepts null. The custom context is not released because it belongs to the application.
void KVRL_CMP_SRV_CTX_free(KVRL_CMP_SRV_CTX *srv) {
    if (srv == nullptr) {
        return;
    }
    kvrl::cmp::free_certs(srv->trans_untrusted);
    KVRL_CMP_CTX_free(srv->cmp_ctx);
    KVRL_FREE(srv);
}

// Replaces the whole set of request callbacks at once. Passing null for one makes the server
// answer that body type with an error. The two callbacks of KVRL_CMP_SRV_CTX_init_trans are left
// untouched.
int KVRL_CMP_SRV_CTX_init(KVRL_CMP_SRV_CTX *srv, void *custom_ctx, KVRL_CMP_SRV_cert_request_cb_t on_cert_request,
                          KVRL_CMP_SRV_rr_cb_t on_rr, KVRL_CMP_SRV_genm_cb_t on_genm, KVRL_CMP_SRV_error_cb_t on_error,
                          KVRL_CMP_SRV_certConf_cb_t on_certConf, KVRL_CMP_SRV_pollReq_cb_t on_pollReq) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->custom_ctx = custom_ctx;
    srv->on_cert_request = on_cert_request;
    srv->on_rr = on_rr;
    srv->on_genm = on_genm;
    srv->on_error = on_error;
    srv->on_certConf = on_certConf;
    srv->on_pollReq = on_pollReq;
    return 1;
}

// Both callbacks are optional: without the first, requests are handled at once, and without the
// second, transactions end silently.
int KVRL_CMP_SRV_CTX_init_trans(KVRL_CMP_SRV_CTX *srv, KVRL_CMP_SRV_delayed_delivery_cb_t on_delayed_delivery,
                                KVRL_CMP_SRV_clean_transaction_cb_t on_transaction_end) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->on_delayed_delivery = on_delayed_delivery;
    srv->on_transaction_end = on_transaction_end;
    return 1;
}

// The context stays owned by the server and is freed with it, so the caller must not free it.
KVRL_CMP_CTX *KVRL_CMP_SRV_CTX_get0_cmp_ctx(const KVRL_CMP_SRV_CTX *srv) {
    return null_srv(srv) ? nullptr : srv->cmp_ctx;
}

void *KVRL_CMP_SRV_CTX_get0_custom_ctx(const KVRL_CMP_SRV_CTX *srv) {
    return null_srv(srv) ? nullptr : srv->custom_ctx;
}

int KVRL_CMP_SRV_CTX_set_send_unprotected_errors(KVRL_CMP_SRV_CTX *srv, int val) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->send_unprotected_errors = val != 0 ? 1 : 0;
    return 1;
}

int KVRL_CMP_SRV_CTX_set_accept_unprotected(KVRL_CMP_SRV_CTX *srv, int val) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->accept_unprotected = val != 0 ? 1 : 0;
    return 1;
}

// The flag is passed to the proof-of-possession check in process_cert_request; it has no effect on
// centrally generated keys, which skip that check.
int KVRL_CMP_SRV_CTX_set_accept_raverified(KVRL_CMP_SRV_CTX *srv, int val) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->accept_raverified = val != 0 ? 1 : 0;
    return 1;
}

// This is consent only: the client must also ask for implicit confirmation, and a certificate must
// be issued.
int KVRL_CMP_SRV_CTX_set_grant_implicit_confirm(KVRL_CMP_SRV_CTX *srv, int val) {
    if (null_srv(srv)) {
        return 0;
    }
    srv->grant_implicit_confirm = val != 0 ? 1 : 0;
    return 1;
}

// Returns a new response that the caller must free, or null if not even an error message could be
// built. The loop body runs once, and each break leaves it with rsp either set or null; null leads
// to the error response below.
KVRL_CMP_MSG *KVRL_CMP_SRV_process_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    if (srv == nullptr || srv->cmp_ctx == nullptr || req == nullptr || req->body == nullptr || req->header == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    KVRL_CMP_CTX *ctx = srv->cmp_ctx;
    // Only the pointer is saved, because the secret may be hidden further down while this request
    // is answered.
    ASN1_OCTET_STRING *backup_secret = ctx->secretValue;
    const int req_type = KVRL_CMP_MSG_get_bodytype(req);
    KVRL_CMP_LOG(DEBUG, ctx, "received %s", kvrl_cmp_bodytype_name(req_type));

    KVRL_CMP_MSG *rsp = nullptr;
    bool checked = false;
    do {
        int type = 0;
        const X509_NAME *sender = static_cast<const X509_NAME *>(GENERAL_NAME_get0_value(req->header->sender, &type));
        // Only a directory name can be used, as it becomes the recipient of the response.
        if (req->header->sender == nullptr || type != GEN_DIRNAME) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_SENDER_GENERALNAME_TYPE_NOT_SUPPORTED);
            break;
        }
        if (KVRL_CMP_CTX_set1_recipient(ctx, sender) == 0) {
            break;
        }
        const ASN1_OCTET_STRING *tid = req->header->transactionID;
        bool new_transaction = false;
        // There are three ways to start anew: a different ID, an opening body type even under the
        // same ID, or no transaction at all. A second IR that repeats the current ID thus drops
        // the old state instead of continuing it.
        if (ctx->transactionID != nullptr && tid != nullptr && ASN1_OCTET_STRING_cmp(ctx->transactionID, tid) != 0) {
            Text old_id(kvrl_cmp_hex_of(ctx->transactionID));
            Text new_id(kvrl_cmp_hex_of(tid));
            KVRL_CMP_LOG(WARNING, ctx, "Assuming that last transaction with ID=%s got aborted, new ID=%s",
                         old_id != nullptr ? old_id.get() : "(null)", new_id != nullptr ? new_id.get() : "(null)");
            new_transaction = true;
        } else if (ctx->transactionID != nullptr && opens_transaction(req_type)) {
            KVRL_CMP_LOG(WARNING, ctx, "Assuming new transaction due to received body type %s",
                         kvrl_cmp_bodytype_name(req_type));
            new_transaction = true;
        } else if (ctx->transactionID == nullptr) {
            // While polling, a certConf under the current ID ends here, whereas a new IR was
            // already taken as a new transaction above.
            new_transaction = true;
        } else if (srv->polling != 0 && req_type != KVRL_CMP_PKIBODY_POLLREQ && req_type != KVRL_CMP_PKIBODY_ERROR) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_EXPECTED_POLLREQ);
            break;
        }
        // The ID is cleared first, so on_transaction_end receives a null ID when an old
        // transaction is replaced, unlike at a regular end. This must precede the check below,
        // which would otherwise work with state of the old transaction.
        if (new_transaction && (KVRL_CMP_CTX_set1_transactionID(ctx, nullptr) == 0 || srv_end_transaction(srv) == 0)) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_PROCESSING_MESSAGE);
            break;
        }
        // The certificates are noted only after the check has succeeded, since the count it leaves
        // is what note_transaction_untrusted reads.
        if (kvrl_cmp_msg_check_update(ctx, req, unprotected_exception, srv->accept_unprotected) == 0 ||
            note_transaction_untrusted(srv) == 0) {
            break;
        }
        checked = true;
        // Hiding the secret makes the protection code choose the signature, as a secret would take
        // precedence over the key. It is done only if there is a key to sign with.
        if (ctx->secretValue != nullptr && ctx->pkey != nullptr &&
            kvrl_cmp_hdr_protection_nid(req->header) != NID_id_PasswordBasedMAC) {
            ctx->secretValue = nullptr;  // a signed request gets a signed response
        }
        // Poll requests are taken out before on_delayed_delivery, which could otherwise postpone
        // the answer to a poll.
        if (req_type == KVRL_CMP_PKIBODY_POLLREQ) {
            rsp = process_pollReq(srv, req);
            break;
        }
        if (srv->on_delayed_delivery != nullptr) {
            const int delay = kvrl::call_app(srv->on_delayed_delivery, srv, req);
            // The client learns of the delay from an error message with status waiting. Polling is
            // switched on only once that message exists, or the client would be held to polling
            // without knowing it.
            if (delay == 1) {
                Pkisi si(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_waiting, 0, nullptr));
                if (si != nullptr &&
                    (rsp = kvrl_cmp_error_new(ctx, si.get(), 0, nullptr, srv->send_unprotected_errors)) != nullptr) {
                    srv->polling = 1;
                }
                break;
            }
            if (delay != 0) {
                const uint32_t code = ERR_peek_oldest_code();
                Pkisi si(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection,
                                                 1 << KVRL_CMP_PKIFAILUREINFO_systemFailure,
                                                 "server application error"));
                if (si != nullptr && (rsp = kvrl_cmp_error_new(ctx, si.get(), ERR_CODE_REASON(code),
                                                               code != 0 ? ERR_reason_text(code) : nullptr,
                                                               srv->send_unprotected_errors)) != nullptr) {
                    break;
                }
            }
        }
        rsp = process_non_polling_request(srv, req);
    } while (false);

    if (rsp == nullptr) {
        const char *data = nullptr;
        int flags = 0;
        const uint32_t code = ERR_peek_oldest_with_data(&data, &flags);
        // The extra data is used only if it is flagged as text and not empty.
        const char *details = data != nullptr && (flags & ERR_DATA_TEXT) != 0 && *data != '\0' ? data : nullptr;
        // A request that failed early may not have passed its ID and nonce on to the context. They
        // are copied from its header so that the client can match the error to its request.
        if (!checked) {
            // Answer the request even though it did not pass its checks.
            if (ctx->transactionID == nullptr) {
                (void)KVRL_CMP_CTX_set1_transactionID(ctx, req->header->transactionID);
            }
            (void)kvrl_cmp_ctx_set1_recipNonce(ctx, req->header->senderNonce);
        }
        Pkisi si(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 1 << KVRL_CMP_PKIFAILUREINFO_badRequest,
                                         code != 0 ? ERR_reason_text(code) : nullptr));
        // The details are copied before the queue is touched again.
        kvrl::OwnedBlock<char> details_copy(details != nullptr ? KOVREL_str_clone(details, __FILE__, __LINE__)
                                                               : nullptr);
        if (si != nullptr) {
            rsp = kvrl_cmp_error_new(ctx, si.get(), static_cast<int64_t>(code), details_copy.get(),
                                     srv->send_unprotected_errors);
        }
    }
    KVRL_CMP_CTX_log_errors(ctx);
    // The secret comes back only after the error response is built, so that this response too is
    // protected in the same way as the request.
    ctx->secretValue = backup_secret;
    const int rsp_type = KVRL_CMP_MSG_get_bodytype(rsp);
    if (rsp == nullptr) {
        KVRL_CMP_LOG(ERR, ctx, "cannot send proper CMP response");
    } else {
        KVRL_CMP_LOG(DEBUG, ctx, "sending %s", kvrl_cmp_bodytype_name(rsp_type));
    }
    // Set before the switch because srv_end_transaction puts the status back to UNSET. In an open
    // transaction it stays, and process_certConf relies on it.
    ctx->status = KVRL_CMP_STATUS_IN_TRANSFER;
    bool end = false;
    switch (rsp_type) {
    case KVRL_CMP_PKIBODY_IP:
    case KVRL_CMP_PKIBODY_CP:
    case KVRL_CMP_PKIBODY_KUP:
        // Without implicit confirmation the transaction stays open for the client's certConf.
        end = KVRL_CMP_CTX_get_option(ctx, KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM) == 1;
        break;
    case KVRL_CMP_PKIBODY_RP:
    case KVRL_CMP_PKIBODY_PKICONF:
    case KVRL_CMP_PKIBODY_GENP:
        end = true;
        break;
    case KVRL_CMP_PKIBODY_ERROR:
        // A waiting error keeps the transaction open for polling; any other error ends it.
        end = kvrl_cmp_is_waiting_error(rsp) == 0;
        break;
    case KVRL_CMP_BODYTYPE_NONE:
        end = true;
        break;
    default:
        break;
    }
    if (end) {
        (void)srv_end_transaction(srv);
    }
    return rsp;
}

// Lets a client context talk to a server in the same process without a network. The client's
// transfer_cb_arg must point to the server context, and the server's response is returned
// directly.
KVRL_CMP_MSG *KVRL_CMP_CTX_server_perform(KVRL_CMP_CTX *client_ctx, const KVRL_CMP_MSG *req) {
    if (client_ctx == nullptr || req == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    auto *srv = static_cast<KVRL_CMP_SRV_CTX *>(client_ctx->transfer_cb_arg);
    if (srv == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_TRANSFER_ERROR);
        return nullptr;
    }
    return KVRL_CMP_SRV_process_request(srv, req);
}

}  // extern "C"
