// Checking received CMP messages: their protection (RFC 4210 section 5.1.3,
// with the 3GPP TS 33.310 exception for initial enrolment), sender,
// extraCerts, protocol version, transaction id and nonces, and the proof of
// possession of certificate requests.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"

#include <cstring>
#include <ctime>

namespace {

using Text = kvrl::OwnedBlock<char>;

// A message counts as protected as soon as its header names an algorithm, even when the protection
// bits are absent. Such a message goes to KVRL_CMP_validate_msg, which fails it with
// CMP_R_MISSING_PROTECTION, and the callback in kvrl_cmp_msg_check_update is then asked with 1
// (protection invalid) instead of 0 (no protection).
bool is_protected(const KVRL_CMP_MSG *msg) { return msg->header->protectionAlg != nullptr; }

// The result is borrowed from the GeneralName. It is null both for a null input and for a name of
// another type, so a caller that reports the two differently has to test the GeneralName itself
// first, as kvrl_cmp_msg_check_update does.
const X509_NAME *dir_name_of(const GENERAL_NAME *gn) {
    int type = 0;
    void *value = gn != nullptr ? GENERAL_NAME_get0_value(gn, &type) : nullptr;
    return type == GEN_DIRNAME ? static_cast<const X509_NAME *>(value) : nullptr;
}

// The text is owned by the returned Text. It is null for a null name and can be null when
// formatting fails, so the log and error calls substitute a placeholder instead of passing null to
// %s.
Text oneline(const X509_NAME *name) { return Text(name != nullptr ? X509_NAME_oneline(name, nullptr, 0) : nullptr); }

// The MAC of a message recomputed with the shared secret and compared with
// the received one.  CT: only whether they match, and their lengths, leak.
int verify_PBMAC(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg) {
    ASN1_BIT_STRING *prot = kvrl_cmp_calc_protection(ctx, msg);
    if (prot == nullptr) {
        return 0;
    }
    const int len = ASN1_STRING_length(prot);
    int ok = 0;
    // Lengths are compared first because the constant-time comparison reads len bytes from both
    // buffers and would run past the end of a shorter received value.
    if (len == ASN1_STRING_length(msg->protection) && ASN1_STRING_type(prot) == ASN1_STRING_type(msg->protection)) {
        const kvrl::ct::Mask<uint8_t> same = kvrl::ct::equal(
            ASN1_STRING_get0_data(prot), ASN1_STRING_get0_data(msg->protection), static_cast<size_t>(len));
        ok = kvrl::ct::declassify(same.value()) != 0 ? 1 : 0;
    }
    ASN1_BIT_STRING_free(prot);
    if (ok == 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_WRONG_PBM_VALUE);
    }
    return ok;
}

// Checks only that the key in cert made the signature over this message. Whether cert deserves
// trust is settled elsewhere: by pinning it as srvCert, by a path check after cert_acceptable, or
// by an earlier successful validation.
int verify_signature(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, X509 *cert) {
    if (ctx->relax_key_usage == 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_KEY_USAGE_DIGITALSIGNATURE);
        return 0;
    }
    EVP_PKEY *pubkey = X509_get0_pkey(cert);
    if (pubkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_FAILED_EXTRACTING_PUBKEY);
        return 0;
    }
    // The signature covers header and body encoded together as one ProtectedPart. The struct on
    // the stack only borrows both pointers, so nothing in it is freed here.
    KVRL_CMP_PROTECTEDPART part{msg->header, msg->body};
    if (ASN1_item_verify_ex(KVRL_CMP_PROTECTEDPART_it(), msg->header->protectionAlg, msg->protection, &part, nullptr,
                            pubkey, ctx->libctx, ctx->propq) > 0) {
        return 1;
    }
    // The certificate is printed before the error is raised, so an error from the printing cannot
    // become the newest one. The text is then appended to CMP_R_ERROR_VALIDATING_SIGNATURE and
    // shows which certificate was tried.
    BIO *bio = BIO_new(BIO_s_mem());
    const bool printed = bio != nullptr && X509_print_ex(bio, cert, 0, X509_FLAG_NO_EXTENSIONS) > 0;
    KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_VALIDATING_SIGNATURE);
    if (printed) {
        ERR_append_bio_text("\n", bio);
    }
    BIO_free(bio);
    return 0;
}

// Matches by X509_compare, not by pointer, so a second copy of the same certificate is found too.
// Callers pass null for a list they do not have, which relies on the count of a null list giving
// no iterations.
bool in_list(const KOVREL_SK *list, const X509 *cert) {
    for (int i = KOVREL_sk_count(list) - 1; i >= 0; i--) {
        if (X509_compare(static_cast<const X509 *>(KOVREL_sk_get(list, i)), cert) == 0) {
            return true;
        }
    }
    return false;
}

// The validity error of a certificate at the trust store's verification
// time (the current time without a store), or 0.
int validity_error(const X509_STORE *store, const X509 *cert) {
    const int64_t now = store != nullptr ? kvrl_x509_verification_time(X509_STORE_get0_param(store))
                                         : static_cast<int64_t>(std::time(nullptr));
    int64_t nb = 0;
    int64_t na = 0;
    if (kvrl_x509_time_seconds(X509_get0_notBefore(cert), &nb) == 0) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    }
    // Both ends of the period are inclusive. With notBefore 100 and notAfter 200, the times 100
    // and 200 pass, 99 is not yet valid and 201 has expired.
    if (now < nb) {
        return X509_V_ERR_CERT_NOT_YET_VALID;
    }
    if (kvrl_x509_time_seconds(X509_get0_notAfter(cert), &na) == 0) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    }
    if (now > na) {
        return X509_V_ERR_CERT_HAS_EXPIRED;
    }
    return 0;
}

// Covers the four codes validity_error can return besides 0; the default is reached only if
// another code is added there without a text here.
const char *validity_text(int err) {
    switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "cert is not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "cert has expired";
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        return "cert has an invalid not before field";
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return "cert has an invalid not after field";
    default:
        return "cert is invalid for an unspecfied reason";
    }
}

// Whether the trust store's verification callback excuses the error for
// the certificate.
bool callback_excuses(const KVRL_CMP_CTX *ctx, X509 *cert, int err) {
    X509_STORE *ts = ctx->trustedStore;
    // Without a store, or with a store that has no callback, nothing can excuse the error and the
    // certificate stays refused.
    X509_STORE_CTX_verify_cb cb = ts != nullptr ? X509_STORE_get_verify_cb(ts) : nullptr;
    if (cb == nullptr) {
        return false;
    }
    X509_STORE_CTX *csc = X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq);
    bool excused = false;
    if (csc != nullptr && X509_STORE_CTX_init(csc, ts, cert, nullptr) == 1) {
        // This context is initialised but no verification is run on it. The certificate and error
        // are set by hand so the callback can query them as during a real verification; the 0
        // passed to it reports a failed check, and only a positive answer excuses it.
        X509_STORE_CTX_set_current_cert(csc, cert);
        X509_STORE_CTX_set_error(csc, err);
        excused = kvrl::call_app(cb, 0, csc) > 0;
    }
    X509_STORE_CTX_free(csc);
    return excused;
}

// A message without senderKID puts no demand on the certificate and passes. Once senderKID is
// present, a certificate lacking a Subject Key Identifier is refused just like one with a
// different identifier.
int check_kid(const KVRL_CMP_CTX *ctx, X509 *cert, const ASN1_OCTET_STRING *skid) {
    if (skid == nullptr) {
        return 1;
    }
    const ASN1_OCTET_STRING *ckid = X509_get0_subject_key_id(cert);
    if (ckid == nullptr) {
        KVRL_CMP_LOG(WARNING, ctx, "missing Subject Key Identifier in certificate");
        return 0;
    }
    Text want(kvrl_cmp_hex_of(skid));
    if (ASN1_OCTET_STRING_cmp(ckid, skid) != 0) {
        Text have(kvrl_cmp_hex_of(ckid));
        KVRL_CMP_LOG(INFO, ctx, " cert Subject Key Identifier = %s", have != nullptr ? have.get() : "?");
        KVRL_CMP_LOG(INFO, ctx, " does not match senderKID    = %s", want != nullptr ? want.get() : "?");
        return 0;
    }
    KVRL_CMP_LOG(INFO, ctx, " subjectKID matches senderKID: %s", want != nullptr ? want.get() : "?");
    return 1;
}

// A null expect means there is no requirement and passes, while a null actual against a real
// requirement fails. Mismatches are logged in every case, a match only when log_success is set,
// which the sender check in kvrl_cmp_msg_check_update leaves off.
int check_name(const KVRL_CMP_CTX *ctx, int log_success, const char *actual_desc, const X509_NAME *actual,
               const char *expect_desc, const X509_NAME *expect) {
    if (expect == nullptr) {
        return 1;
    }
    if (actual == nullptr) {
        KVRL_CMP_LOG(WARNING, ctx, "missing %s", actual_desc);
        return 0;
    }
    Text a = oneline(actual);
    if (X509_NAME_compare(actual, expect) == 0) {
        if (log_success != 0) {
            KVRL_CMP_LOG(INFO, ctx, " %s matches %s: %s", actual_desc, expect_desc, a != nullptr ? a.get() : "?");
        }
        return 1;
    }
    Text e = oneline(expect);
    KVRL_CMP_LOG(INFO, ctx, " actual name in %s = %s", actual_desc, a != nullptr ? a.get() : "?");
    KVRL_CMP_LOG(INFO, ctx, " does not match %s = %s", expect_desc, e != nullptr ? e.get() : "?");
    return 0;
}

// Decides whether cert could have signed msg: not tried before, within its validity period,
// subject equal to the sender, matching key identifier, usable extensions, and finally a signature
// that verifies. A result of 1 does not mean trusted, since no path is built here;
// check_msg_with_certs does that next.
int cert_acceptable(const KVRL_CMP_CTX *ctx, const char *desc1, const char *desc2, X509 *cert,
                    const KOVREL_SK *already_checked1, const KOVREL_SK *already_checked2, const KVRL_CMP_MSG *msg) {
    const bool self_issued = X509_check_issued(cert, cert) == X509_V_OK;
    KVRL_CMP_LOG(INFO, ctx, " considering %s%s %s with..", self_issued ? "self-issued " : "", desc1, desc2);
    Text subj = oneline(X509_get0_subject(cert));
    KVRL_CMP_LOG(INFO, ctx, "  subject = %s", subj != nullptr ? subj.get() : "?");
    if (!self_issued) {
        Text iss = oneline(X509_get0_issuer(cert));
        KVRL_CMP_LOG(INFO, ctx, "  issuer  = %s", iss != nullptr ? iss.get() : "?");
    }
    // The lists hold certificates that earlier passes already tried, so the same one is neither
    // verified nor reported again when it turns up in a second source.
    if (in_list(already_checked1, cert) || in_list(already_checked2, cert)) {
        KVRL_CMP_LOG(INFO, ctx, " cert has already been checked");
        return 0;
    }
    // An out-of-validity certificate is refused in every pass, the silent
    // search included; only the store's verification callback may excuse it.
    if (const int err = validity_error(ctx->trustedStore, cert); err != 0) {
        KVRL_CMP_LOG(WARNING, ctx, "%s", validity_text(err));
        if (!callback_excuses(ctx, cert, err)) {
            return 0;
        }
    }
    // A sender that is not a directoryName would give a null expected name here, and check_name
    // would accept any subject. check_msg_find_cert rejects such a sender before any candidate is
    // examined.
    if (check_name(ctx, 1, "cert subject", X509_get0_subject(cert), "sender field", dir_name_of(msg->header->sender)) ==
        0) {
        return 0;
    }
    if (check_kid(ctx, cert, msg->header->senderKID) == 0) {
        return 0;
    }
    if (kvrl_x509v3_cache_extensions(cert) == 0) {
        KVRL_CMP_LOG(WARNING, ctx, "cert appears to be invalid");
        return 0;
    }
    // The signature comes last, so a key is tried only for a certificate whose name and key
    // identifier already fit the message header.
    if (verify_signature(ctx, msg, cert) == 0) {
        KVRL_CMP_LOG(WARNING, ctx, "msg signature verification failed");
        return 0;
    }
    KVRL_CMP_LOG(INFO, ctx, " cert seems acceptable");
    return 1;
}

int check_cert_path(KVRL_CMP_CTX *ctx, X509_STORE *store, X509 *scrt) {
    if (KVRL_CMP_validate_cert_path(ctx, store, scrt) == 1) {
        return 1;
    }
    KVRL_CMP_LOG(WARNING, ctx, "msg signature validates but cert path validation failed");
    return 0;
}

// The exceptional path check for initial enrolment: the anchors come from the received extraCerts
// instead of the configured trust store. It applies only when trust_ip_extracerts is set, and the
// store built here lives for this one call, so these anchors are not added to ctx->trustedStore.
int check_cert_path_3gpp(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, X509 *scrt) {
    if (ctx->trust_ip_extracerts == 0) {
        return 0;
    }
    X509_STORE *store = X509_STORE_new();
    int valid = 0;
    if (store != nullptr && kvrl_cmp_X509_STORE_add1_certs(
                                store, ctx->extraCertsIn != nullptr ? ctx->extraCertsIn : msg->extraCerts, 1) != 0) {
        valid = KVRL_CMP_validate_cert_path(ctx, store, scrt);
        if (valid == 1 && KVRL_CMP_MSG_get_bodytype(msg) == KVRL_CMP_PKIBODY_IP) {
            // The certificate newly issued for request 0 must chain to the same
            // self-signed anchors.
            const KVRL_CMP_CERTRESPONSE *crep = kvrl_cmp_certrepmessage_get0_certresponse(msg->body->value.ip, 0);
            X509 *newcrt = kvrl_cmp_certresponse_get1_cert(ctx, crep);
            // If the new certificate cannot be obtained from the response, the whole check fails,
            // even though the sender's own path was valid.
            valid = newcrt != nullptr ? KVRL_CMP_validate_cert_path(ctx, store, newcrt) : 0;
            X509_free(newcrt);
        }
    }
    X509_STORE_free(store);
    if (valid != 1) {
        KVRL_CMP_LOG(WARNING, ctx, "also exceptional 3GPP mode cert path validation failed");
        return 0;
    }
    return 1;
}

// Tries the certificates in list order and stops at the first that is both acceptable and has a
// valid path. An acceptable certificate whose path fails does not end the search, because a later
// one may carry the same name and key with a path that works.
int check_msg_with_certs(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs, const char *desc, const KOVREL_SK *already_checked1,
                         const KOVREL_SK *already_checked2, const KVRL_CMP_MSG *msg, int mode_3gpp) {
    if (KOVREL_sk_count(certs) <= 0) {
        KVRL_CMP_LOG(INFO, ctx, "no %s", desc);
        return 0;
    }
    int n_acceptable = 0;
    for (int i = 0; i < KOVREL_sk_count(certs); i++) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        if (cert_acceptable(ctx, "cert from", desc, cert, already_checked1, already_checked2, msg) == 0) {
            continue;
        }
        n_acceptable++;
        if (mode_3gpp != 0 ? check_cert_path_3gpp(ctx, msg, cert) : check_cert_path(ctx, ctx->trustedStore, cert)) {
            // The winner is remembered so that check_msg_find_cert can try it first for the next
            // message. Its return value is the result, so failing to store the certificate counts
            // as failing to validate.
            return kvrl_cmp_ctx_set1_validatedSrvCert(ctx, cert);
        }
    }
    // The warning is kept to a search with no earlier list, and to the case where no certificate
    // fitted. When one fitted but its path failed, the path check has logged the reason already.
    if (already_checked1 == nullptr && n_acceptable == 0) {
        KVRL_CMP_LOG(WARNING, ctx, "no acceptable %s", desc);
    }
    return 0;
}

// Runs one mode over three sources in turn: the message's extraCerts, ctx->untrusted, then the
// trust store. The 3GPP mode does nothing unless trust_ip_extracerts is set and the body is an IP,
// so for other messages the second call from check_msg_find_cert returns 0 at once.
int check_msg_all_certs(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, int mode_3gpp) {
    if (ctx->trust_ip_extracerts != 0 && KVRL_CMP_MSG_get_bodytype(msg) == KVRL_CMP_PKIBODY_IP) {
        KVRL_CMP_LOG(INFO, ctx,
                     mode_3gpp != 0 ? "normal mode failed; trying now 3GPP mode trusting extraCerts"
                                    : "trying first normal mode using trust store");
    } else if (mode_3gpp != 0) {
        return 0;
    }
    // kvrl_cmp_msg_check_update has already put the extraCerts at the front of ctx->untrusted, so
    // the second pass meets them again. Passing msg->extraCerts as the checked list makes it skip
    // them.
    if (check_msg_with_certs(ctx, msg->extraCerts, "extraCerts", nullptr, nullptr, msg, mode_3gpp) != 0 ||
        check_msg_with_certs(ctx, ctx->untrusted, "untrusted certs", msg->extraCerts, nullptr, msg, mode_3gpp) != 0) {
        return 1;
    }
    if (ctx->trustedStore == nullptr) {
        KVRL_CMP_LOG(WARNING, ctx, mode_3gpp != 0 ? "no self-issued extraCerts" : "no trusted store");
        return 0;
    }
    // The store hands out a list with its own references, which must be released on both outcomes;
    // hence the result is kept in ok until after the free.
    KOVREL_SK *trusted = X509_STORE_get1_all_certs(ctx->trustedStore);
    const int ok =
        check_msg_with_certs(ctx, trusted, mode_3gpp != 0 ? "self-issued extraCerts" : "certs in trusted store",
                             msg->extraCerts, ctx->untrusted, msg, mode_3gpp);
    kvrl::cmp::free_certs(trusted);
    return ok;
}

// Finds a certificate that verifies the signature and is trusted, in two rounds. The first is
// silent, because trying several candidates produces failures that mean nothing if a later one
// succeeds. Only if all fail is the search repeated with logging on, to explain the refusal.
int check_msg_find_cert(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg) {
    const X509_NAME *sender = dir_name_of(msg->header->sender);
    if (sender == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_SENDER_GENERALNAME_TYPE_NOT_SUPPORTED);
        return 0;
    }
    // Errors already queued are reported before the mark is placed, so the later unwinding drops
    // only what the search itself raised.
    KVRL_CMP_CTX_log_errors(ctx);
    (void)ERR_place_mark();
    const KVRL_CMP_log_cb_t backup = ctx->log_cb;
    // log_cb belongs to the caller's context, so both the early success return and the normal path
    // must put the backup back.
    ctx->log_cb = nullptr;  // the first search runs silently

    if (ctx->validatedSrvCert != nullptr) {
        // The certificate that validated an earlier message is tried first, and its path is not
        // built again. It must still be in its validity period, match sender and senderKID, and
        // verify this message's signature.
        if (cert_acceptable(ctx, "previously validated", "sender cert", ctx->validatedSrvCert, nullptr, nullptr, msg) !=
            0) {
            ctx->log_cb = backup;
            (void)ERR_unwind_to_mark();
            return 1;
        }
        // The cached certificate did not fit, so the same check is repeated with logging on to
        // show why. Afterwards the cache is cleared and the silent search goes on with the other
        // sources.
        ctx->log_cb = backup;
        KVRL_CMP_LOG(INFO, ctx, "trying to verify msg signature with previously validated cert");
        (void)cert_acceptable(ctx, "previously validated", "sender cert", ctx->validatedSrvCert, nullptr, nullptr, msg);
        ctx->log_cb = nullptr;
        (void)kvrl_cmp_ctx_set1_validatedSrvCert(ctx, nullptr);
    }
    // The normal mode runs first, and the 3GPP mode is reached only if it finds nothing.
    int res = check_msg_all_certs(ctx, msg, 0) != 0 || check_msg_all_certs(ctx, msg, 1) != 0 ? 1 : 0;
    ctx->log_cb = backup;
    (void)ERR_unwind_to_mark();
    if (res != 0) {
        return 1;
    }
    Text sname = oneline(sender);
    Text skid(kvrl_cmp_hex_of(msg->header->senderKID));
    // This repeat serves the log alone. Its results are discarded, and it is skipped when there is
    // no callback to receive the messages.
    if (ctx->log_cb != nullptr) {
        KVRL_CMP_LOG(INFO, ctx, "trying to verify msg signature with a valid cert that..");
        KVRL_CMP_LOG(INFO, ctx, "matches msg sender    = %s", sname != nullptr ? sname.get() : "?");
        if (msg->header->senderKID != nullptr) {
            KVRL_CMP_LOG(INFO, ctx, "matches msg senderKID = %s", skid != nullptr ? skid.get() : "?");
        } else {
            KVRL_CMP_LOG(INFO, ctx, "while msg header does not contain senderKID");
        }
        (void)check_msg_all_certs(ctx, msg, 0);
        (void)check_msg_all_certs(ctx, msg, 1);
    }
    if (msg->header->senderKID != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_NO_SUITABLE_SENDER_CERT,
                        "for msg sender name = %s and for msg senderKID = %s", sname != nullptr ? sname.get() : "?",
                        skid != nullptr ? skid.get() : "?");
    } else {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_NO_SUITABLE_SENDER_CERT, "for msg sender name = %s",
                        sname != nullptr ? sname.get() : "?");
    }
    return 0;
}

// A null expected value means nothing was recorded to compare with and passes. Otherwise a missing
// or different actual value fails. Reason 0 makes the call a silent probe that raises nothing and
// ignores lenient_error_ids, which lets the caller try a second nonce before reporting.
int check_transactionID_or_nonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *expected, const ASN1_OCTET_STRING *actual,
                                 int bodytype, int reason) {
    if (expected == nullptr || (actual != nullptr && ASN1_OCTET_STRING_cmp(expected, actual) == 0)) {
        return 1;
    }
    if (reason == 0) {
        return 0;
    }
    Text e(kvrl_cmp_hex_of(expected));
    Text a(kvrl_cmp_hex_of(actual));
    const char *etext = e != nullptr ? e.get() : "?";
    const char *atext = actual == nullptr ? "(none)" : a != nullptr ? a.get() : "?";
    // With lenient_error_ids set, an error message is let through despite a wrong or missing
    // identifier, so that the peer's error report can still be read. The mismatch is logged as a
    // warning.
    if (bodytype == KVRL_CMP_PKIBODY_ERROR && ctx->lenient_error_ids != 0) {
        KVRL_CMP_LOG(WARNING, ctx, "ignoring missing or non-matching %s of error message, expected = %s, actual = %s",
                     reason == CMP_R_TRANSACTIONID_UNMATCHED ? "transactionID" : "recipNonce", etext, atext);
        return 1;
    }
    KVRL_RAISE_DATA(ERR_LIB_CMP, reason, "expected = %s, actual = %s", etext, atext);
    return 0;
}

// Puts the message's extraCerts, in their order, at the front of untrusted
// (references, duplicates skipped); the number put there, or -1.
int prepend_untrusted(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    int added = 0;
    for (int i = 0; i < KOVREL_sk_count(certs); i++) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        if (in_list(ctx->untrusted, cert)) {
            continue;
        }
        if (X509_up_ref(cert) == 0) {
            // A failure also carries the number already inserted. After two insertions the result
            // is -3, and the caller recovers -1 - (-3) = 2 entries to take out again; after none
            // it is -1, which gives 0.
            return -1 - added;
        }
        // Inserting at index added keeps the message's order: extraCerts A, B before an existing X
        // give A, B, X. Each entry holds its own reference, given back here if the insertion
        // fails.
        if (KOVREL_sk_insert(ctx->untrusted, cert, added) <= 0) {
            X509_free(cert);
            return -1 - added;
        }
        added++;
    }
    return added;
}

// Undoes prepend_untrusted. It removes from index 0, so it is correct only while the added
// certificates are still at the front of the list.
void drop_front_untrusted(KVRL_CMP_CTX *ctx, int n) {
    for (int i = 0; i < n; i++) {
        X509_free(static_cast<X509 *>(KOVREL_sk_remove_at(ctx->untrusted, 0)));
    }
}

}  // namespace

extern "C" {

int KVRL_CMP_validate_cert_path(const KVRL_CMP_CTX *ctx, X509_STORE *trusted_store, X509 *cert) {
    if (ctx == nullptr || cert == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    if (trusted_store == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_TRUST_STORE);
        return 0;
    }
    X509_STORE_CTX *csc = X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq);
    int valid = 0;
    // ctx->untrusted supplies intermediates for building the path; only trusted_store supplies
    // anchors.
    if (csc != nullptr && X509_STORE_CTX_init(csc, trusted_store, cert, ctx->untrusted) == 1) {
        valid = X509_verify_cert(csc) > 0 ? 1 : 0;
    }
    // Verification may already have raised this same error as its newest one, in which case it is
    // not raised a second time.
    if (valid == 0) {
        const uint32_t newest = ERR_peek_newest_code();
        if (!(ERR_CODE_LIB(newest) == ERR_LIB_CMP &&
              ERR_CODE_REASON(newest) == CMP_R_POTENTIALLY_INVALID_CERTIFICATE)) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_POTENTIALLY_INVALID_CERTIFICATE);
        }
    }
    X509_STORE_CTX_free(csc);
    KVRL_CMP_CTX_log_errors(ctx);
    return valid;
}

int KVRL_CMP_validate_msg(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg) {
    KVRL_CMP_LOG(DEBUG, ctx, "validating CMP message");
    if (ctx == nullptr || msg == nullptr || msg->header == nullptr || msg->body == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // An algorithm without protection bits, or with an empty bit string, is refused before the
    // algorithm is looked at, so neither branch below has to handle a missing value.
    if (msg->header->protectionAlg == nullptr || msg->protection == nullptr ||
        ASN1_STRING_length(msg->protection) == 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_PROTECTION);
        return 0;
    }
    // The algorithm in the header picks the method: a password-based MAC needs the shared secret,
    // DHBasedMac is refused, and everything else is treated as a signature.
    switch (kvrl_cmp_hdr_protection_nid(msg->header)) {
    case NID_id_PasswordBasedMAC:
        if (ctx->secretValue == nullptr) {
            KVRL_CMP_LOG(INFO, ctx, "no secret available for verifying PBM-based CMP message protection");
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_SECRET);
            return 0;
        }
        if (verify_PBMAC(ctx, msg) == 0) {
            KVRL_CMP_LOG(WARNING, ctx, "verifying PBM-based CMP message protection failed");
            return 0;
        }
        // The caPubs of a certificate response are trusted only by the
        // client, once the whole response has passed its checks
        // (kvrl_cmp_trust_caPubs_of): validating a protection plants no
        // trust anchor, whoever calls it.
        if (KVRL_CMP_MSG_get_bodytype(msg) < 0) {
            return 0;
        }
        KVRL_CMP_LOG(DEBUG, ctx, "successfully validated PBM-based CMP message protection");
        return 1;
    case NID_id_DHBasedMac:
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNSUPPORTED_PROTECTION_ALG_DHBASEDMAC);
        return 0;
    default:
        break;
    }
    // A pinned certificate is the only one tried. If it does not verify the message the result is
    // failure, with no fallback to extraCerts or the trust store. Its path is not checked either,
    // since pinning takes the place of that.
    if (ctx->srvCert != nullptr) {
        if (verify_signature(ctx, msg, ctx->srvCert) != 0) {
            KVRL_CMP_LOG(DEBUG, ctx,
                         "successfully validated signature-based CMP message protection using pinned sender cert");
            return kvrl_cmp_ctx_set1_validatedSrvCert(ctx, ctx->srvCert);
        }
        KVRL_CMP_LOG(WARNING, ctx, "CMP message signature verification failed");
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_SRVCERT_DOES_NOT_VALIDATE_MSG);
        return 0;
    }
    if (ctx->trustedStore == nullptr && ctx->secretValue != nullptr) {
        KVRL_CMP_LOG(INFO, ctx,
                     "no trust store nor pinned sender cert available for verifying signature-based CMP message "
                     "protection");
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_TRUST_ANCHOR);
        return 0;
    }
    if (check_msg_find_cert(ctx, msg) == 0) {
        return 0;
    }
    KVRL_CMP_LOG(DEBUG, ctx, "successfully validated signature-based CMP message protection using trust store%s",
                 ctx->trust_ip_extracerts != 0 ? " or 3GPP mode" : "");
    return 1;
}

// Adds the CA certificates of a certificate response to the trust store, only when the response's
// header names the password-based MAC. It does not verify that MAC itself, so it must be called
// after the response has been validated. Having nothing to add counts as success.
int kvrl_cmp_trust_caPubs_of(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr || ctx->trustedStore == nullptr ||
        kvrl_cmp_hdr_protection_nid(msg->header) != NID_id_PasswordBasedMAC) {
        return 1;
    }
    const KVRL_CMP_CERTREPMESSAGE *rep = kvrl_cmp_msg_certrep(msg);
    if (rep == nullptr || rep->caPubs == nullptr) {
        return 1;
    }
    // RFC 4210 section 5.3.2: under shared-secret protection the initiator
    // may trust the caPubs directly.
    return kvrl_cmp_X509_STORE_add1_certs(ctx->trustedStore, rep->caPubs, 0);
}

int kvrl_cmp_ctx_untrusted_added(const KVRL_CMP_CTX *ctx) { return ctx != nullptr ? ctx->untrusted_added : 0; }

// Checks a received message against the state of the transaction and then updates that state. The
// order matters: the expected sender first, then protection, and only then version, transaction ID
// and nonces, whose values are taken into ctx after everything else has passed.
int kvrl_cmp_msg_check_update(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, kvrl_cmp_allow_unprotected_cb_t cb,
                              int cb_arg) {
    if (ctx == nullptr || msg == nullptr || msg->header == nullptr) {
        return 0;
    }
    ctx->untrusted_added = 0;
    const X509_NAME *expected_sender = ctx->expected_sender;
    // Without a configured sender, the subject of the pinned certificate is expected. With
    // neither, any sender is let through at this step.
    if (expected_sender == nullptr && ctx->srvCert != nullptr) {
        expected_sender = X509_get0_subject(ctx->srvCert);
    }
    if (expected_sender != nullptr) {
        const GENERAL_NAME *sender = msg->header->sender;
        if (sender == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_SENDER_IDENTIFICATION);
            return 0;
        }
        const X509_NAME *name = dir_name_of(sender);
        if (name == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_SENDER_GENERALNAME_TYPE_NOT_SUPPORTED);
            return 0;
        }
        if (check_name(ctx, 0, "sender DN field", name, "expected sender", expected_sender) == 0) {
            Text s = oneline(name);
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_UNEXPECTED_SENDER, "%s", s != nullptr ? s.get() : "<unknown>");
            return 0;
        }
    }
    const int n_extra = KOVREL_sk_count(msg->extraCerts);
    if (n_extra > 10) {
        KVRL_CMP_LOG(WARNING, ctx, "received CMP message contains %d extraCerts", n_extra);
    }
    // The extraCerts must be in ctx->untrusted before the protection is validated, because the
    // path check takes its intermediates from there.
    const int added = prepend_untrusted(ctx, msg->extraCerts);
    if (added < 0) {
        drop_front_untrusted(ctx, -1 - added);
        return 0;
    }
    bool allowed = false;
    if (!is_protected(msg)) {
        // The callback alone can let an unprotected message pass. For a protected one it is asked
        // only after validation failed, with 1 as its third argument; without a callback both
        // cases are refused.
        allowed = cb != nullptr && cb(ctx, msg, 0, cb_arg) > 0;
    } else {
        allowed = KVRL_CMP_validate_msg(ctx, msg) != 0 || (cb != nullptr && cb(ctx, msg, 1, cb_arg) > 0);
    }
    // The certificates have served the validation above and are removed again if they are not to
    // be cached or the message was refused. Otherwise the count is recorded. A later check can
    // still fail with them in the list, and kvrl_cmp_ctx_untrusted_added then tells how many are
    // at the front.
    if (ctx->skip_extracerts_cache != 0 || !allowed) {
        drop_front_untrusted(ctx, added);
    } else {
        ctx->untrusted_added = added;
    }
    if (!allowed) {
        KVRL_RAISE(ERR_LIB_CMP, is_protected(msg) ? CMP_R_ERROR_VALIDATING_PROTECTION : CMP_R_MISSING_PROTECTION);
        return 0;
    }
    const int pvno = kvrl_cmp_hdr_read_pvno(msg->header);
    if (pvno != 2 && pvno != 3) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PVNO);
        return 0;
    }
    const int type = KVRL_CMP_MSG_get_bodytype(msg);
    if (type < 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_PKIBODY_ERROR);
        return 0;
    }
    if (check_transactionID_or_nonce(ctx, ctx->transactionID, msg->header->transactionID, type,
                                     CMP_R_TRANSACTIONID_UNMATCHED) == 0) {
        return 0;
    }
    // After polling, the final answer may refer to the nonce of the original request instead of
    // the last poll. So the latest senderNonce is probed silently, then first_senderNonce is
    // compared, and only a second mismatch raises an error. A poll response itself must match the
    // latest nonce.
    if (ctx->first_senderNonce != nullptr && type != KVRL_CMP_PKIBODY_POLLREP) {
        if (check_transactionID_or_nonce(ctx, ctx->senderNonce, msg->header->recipNonce, type, 0) == 0 &&
            check_transactionID_or_nonce(ctx, ctx->first_senderNonce, msg->header->recipNonce, type,
                                         CMP_R_RECIPNONCE_UNMATCHED) == 0) {
            return 0;
        }
    } else if (check_transactionID_or_nonce(ctx, ctx->senderNonce, msg->header->recipNonce, type,
                                            CMP_R_RECIPNONCE_UNMATCHED) == 0) {
        return 0;
    }
    // If no transaction ID was known yet, the peer's is adopted here and later messages must
    // repeat it. This waits until all checks have passed, so a refused message cannot fix the ID.
    if (ctx->transactionID == nullptr && KVRL_CMP_CTX_set1_transactionID(ctx, msg->header->transactionID) == 0) {
        return 0;
    }
    // The peer's senderNonce is kept because the next message to the peer must return it as
    // recipNonce.
    return kvrl_cmp_ctx_set1_recipNonce(ctx, msg->header->senderNonce);
}

int kvrl_cmp_verify_popo(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg, int acceptRAVerified) {
    if (ctx == nullptr || msg == nullptr || msg->body == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    switch (msg->body->type) {
    case KVRL_CMP_PKIBODY_P10CR: {
        X509_REQ *req = msg->body->value.p10cr;
        // A PKCS#10 request is signed with the key it asks to have certified, so verifying it with
        // its own public key proves possession of the private key.
        if (X509_REQ_verify_ex(req, X509_REQ_get0_pkey(req), ctx->libctx, ctx->propq) <= 0) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_REQUEST_NOT_ACCEPTED);
            return 0;
        }
        return 1;
    }
    case KVRL_CMP_PKIBODY_IR:
    case KVRL_CMP_PKIBODY_CR:
    case KVRL_CMP_PKIBODY_KUR:
        // The three request types carry the same list of CRMF messages, so all are read through
        // the ir member. Only the request at index 0 is checked, and acceptRAVerified says whether
        // an RA's statement may stand in for the proof.
        return KVRL_CRMF_MSGS_verify_popo(msg->body->value.ir, 0, acceptRAVerified, ctx->libctx, ctx->propq) != 0 ? 1
                                                                                                                  : 0;
    default:
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_PKIBODY_ERROR);
        return 0;
    }
}

}  // extern "C"
