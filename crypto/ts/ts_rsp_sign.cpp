// The responder: its settings, the default serial, time and extension
// callbacks, and TS_RESP_create_response, which checks a DER request
// (RFC 3161 section 2.4.1), builds the TSTInfo and signs it into a token
// (section 2.4.2) with an ESS signing-certificate attribute (RFC 2634,
// RFC 5035, RFC 5816).
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using Tst = kvrl::Owned<TS_TST_INFO, TS_TST_INFO_free>;
using Integer = kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free>;

// Failure paths ask this before they write a general rejection, so a more specific reason recorded
// earlier, for example by a callback, is kept. Without a response the answer is false.
bool granted(const TS_RESP_CTX *ctx) {
    return ctx->response != nullptr && ASN1_INTEGER_get(ctx->response->status_info->status) == TS_STATUS_GRANTED;
}

// Status rejection with the text, and the failure bit.
void reject(TS_RESP_CTX *ctx, const char *text, int bit) {
    (void)TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION, text);
    // The status has to come before the bit: TS_RESP_CTX_set_status_info replaces the whole status
    // info, so a bit added first would be lost. Callers with no fitting bit pass -1. A failure
    // here goes unreported, but TS_RESP_create_response notices a status that is still granted and
    // tries once more.
    if (bit >= 0) {
        (void)TS_RESP_CTX_add_failure_info(ctx, bit);
    }
}

// The accepted digest named by the request's imprint, after the checks of
// its parameters and length; null once the request is rejected.
const EVP_MD *check_request(TS_RESP_CTX *ctx) {
    const TS_REQ *req = ctx->request;
    if (ASN1_INTEGER_get(req->version) != 1) {
        reject(ctx, "Bad request version.", TS_INFO_BAD_REQUEST);
        return nullptr;
    }
    const X509_ALGOR *alg = req->msg_imprint->hash_algo;
    char name[50];
    kvrl::ts::algorithm_text(alg, name);
    const EVP_MD *md = nullptr;
    // A digest is found here only if it was added with TS_RESP_CTX_add_md. The empty name is kept
    // out of the comparison, and the search stops at the first match.
    for (int i = 0; md == nullptr && i < KOVREL_sk_count(ctx->mds); ++i) {
        const auto *cand = static_cast<const EVP_MD *>(KOVREL_sk_get(ctx->mds, i));
        if (name[0] != '\0' && EVP_MD_is_a(cand, name)) {
            md = cand;
        }
    }
    if (md == nullptr) {
        reject(ctx, "Message digest algorithm is not supported.", TS_INFO_BAD_ALG);
        return nullptr;
    }
    // Without a positive size there is nothing to hold the imprint's length against. No rejection
    // is written, so the status is still granted on return and TS_RESP_create_response puts its
    // general rejection in place.
    const int size = EVP_MD_get_size(md);
    if (size <= 0) {
        return nullptr;
    }
    // RFC 3161 section 2.4.1: the hash algorithm's parameters, when
    // present, are NULL.
    if (alg->parameter != nullptr && ASN1_TYPE_get(alg->parameter) != V_ASN1_NULL) {
        reject(ctx, "Superfluous message digest parameter.", TS_INFO_BAD_ALG);
        return nullptr;
    }
    // The imprint must be exactly as long as the digest's output. For SHA-256 that is 32 bytes, so
    // a 20-byte hash sent under that algorithm is refused.
    if (req->msg_imprint->hashed_msg->length != size) {
        reject(ctx, "Bad message digest.", TS_INFO_BAD_DATA_FORMAT);
        return nullptr;
    }
    return md;
}

// The policy the token is issued under; null when none fits.
const ASN1_OBJECT *choose_policy(TS_RESP_CTX *ctx) {
    // A default policy is needed even when the request names another accepted one, because this
    // test comes first. Its absence is a setup error of the responder, so no failure bit is set
    // for the client.
    if (ctx->default_policy == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    const ASN1_OBJECT *requested = ctx->request->policy_id;
    // The default is matched here and so need not be added with TS_RESP_CTX_add_policy. Whichever
    // policy is returned still belongs to the context; TS_TST_INFO_set_policy_id makes the token's
    // copy.
    if (requested == nullptr || OBJ_cmp(requested, ctx->default_policy) == 0) {
        return ctx->default_policy;
    }
    for (int i = 0; i < KOVREL_sk_count(ctx->policies); ++i) {
        const auto *p = static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(ctx->policies, i));
        if (OBJ_cmp(requested, p) == 0) {
            return p;
        }
    }
    KVRL_RAISE(ERR_LIB_TS, TS_R_UNACCEPTABLE_POLICY);
    reject(ctx, "Requested policy is not supported.", TS_INFO_UNACCEPTED_POLICY);
    return nullptr;
}

// Stops at the first failure and leaves the TSTInfo partly filled, which create_tst_info then
// discards. Accuracy, ordering, nonce and TSA name are optional and are touched only when a
// setting or the request calls for them.
bool fill_tst_info(TS_RESP_CTX *ctx, TS_TST_INFO *tst, const ASN1_OBJECT *policy) {
    if (!TS_TST_INFO_set_version(tst, 1) || !TS_TST_INFO_set_policy_id(tst, policy) ||
        !TS_TST_INFO_set_msg_imprint(tst, ctx->request->msg_imprint)) {
        return false;
    }
    // The integer the callback returns is owned and freed here, since the setter stores a copy. A
    // callback must therefore return a fresh object each time, not one it keeps.
    Integer serial(kvrl::call_app(ctx->serial_cb, ctx, ctx->serial_cb_data));
    if (serial == nullptr || !TS_TST_INFO_set_serial(tst, serial.get())) {
        return false;
    }
    int64_t sec = 0;
    long usec = 0;
    if (!kvrl::call_app(ctx->time_cb, ctx, ctx->time_cb_data, &sec, &usec)) {
        return false;
    }
    ASN1_GENERALIZEDTIME *t = kvrl::ts::gen_time(sec, usec, ctx->clock_precision_digits);
    if (t == nullptr) {
        return false;
    }
    // The new time is moved in without a copy, so it must not be freed here. It was checked first,
    // which means a failure leaves the old value in place for TS_TST_INFO_free.
    ASN1_GENERALIZEDTIME_free(tst->time);
    tst->time = t;
    if (ctx->seconds != nullptr || ctx->millis != nullptr || ctx->micros != nullptr) {
        kvrl::Owned<TS_ACCURACY, TS_ACCURACY_free> acc(TS_ACCURACY_new());
        // Seconds need their own null test because TS_ACCURACY_set_seconds has no case for null,
        // while the setters for millis and micros take it as removal. With seconds 1, millis unset
        // and micros 500, the accuracy carries two parts.
        if (acc == nullptr || (ctx->seconds != nullptr && !TS_ACCURACY_set_seconds(acc.get(), ctx->seconds)) ||
            !TS_ACCURACY_set_millis(acc.get(), ctx->millis) || !TS_ACCURACY_set_micros(acc.get(), ctx->micros) ||
            !TS_TST_INFO_set_accuracy(tst, acc.get())) {
            return false;
        }
    }
    if ((ctx->flags & TS_ORDERING) != 0 && !TS_TST_INFO_set_ordering(tst, 1)) {
        return false;
    }
    // The nonce is echoed so that the client can tie the answer to its request; verify_tst_info
    // fails when it is missing or different.
    if (ctx->request->nonce != nullptr && !TS_TST_INFO_set_nonce(tst, ctx->request->nonce)) {
        return false;
    }
    if ((ctx->flags & TS_TSA_NAME) != 0) {
        kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> tsa(GENERAL_NAME_new());
        if (tsa == nullptr || ctx->signer_cert == nullptr) {
            return false;
        }
        // The type tells GENERAL_NAME_free which union member to release, so it goes with the
        // name. The subject is duplicated because tsa owns its name and is freed at the end of
        // this block.
        tsa->type = GEN_DIRNAME;
        tsa->d.directoryName = X509_NAME_dup(X509_get0_subject(ctx->signer_cert));
        if (tsa->d.directoryName == nullptr || !TS_TST_INFO_set_tsa(tst, tsa.get())) {
            return false;
        }
    }
    return true;
}

// The caller owns the result. The granted test preserves a reason the serial or time callback has
// already stored, such as the time-not-available bit set by def_time_cb.
TS_TST_INFO *create_tst_info(TS_RESP_CTX *ctx, const ASN1_OBJECT *policy) {
    Tst tst(TS_TST_INFO_new());
    if (tst == nullptr || !fill_tst_info(ctx, tst.get(), policy)) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_TST_INFO_SETUP_ERROR);
        if (granted(ctx)) {
            reject(ctx, "Error during TSTInfo generation.", -1);
        }
        return nullptr;
    }
    return tst.release();
}

// Adds an ESS record as a signed attribute holding its DER as a SEQUENCE.
template <class T>
bool add_ess_attribute(PKCS7_SIGNER_INFO *si, int nid, const T *rec, int (*i2d)(const T *, unsigned char **)) {
    // Starting from null makes the encoder allocate the buffer, which is freed right after the
    // copy and before the result is tested, so both outcomes release it.
    unsigned char *der = nullptr;
    const int len = i2d(rec, &der);
    if (len <= 0) {
        return false;
    }
    ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    const bool ok = seq != nullptr && ASN1_STRING_set1_data(seq, der, len);
    KVRL_FREE(der);
    // A successful add hands seq to the signer info. Until then it is still owned here, which is
    // why it is freed on this path and not after success.
    if (!ok || !PKCS7_add_signed_attribute(si, nid, V_ASN1_SEQUENCE, seq)) {
        ASN1_STRING_free(seq);
        return false;
    }
    return true;
}

bool add_signing_certificate(TS_RESP_CTX *ctx, PKCS7_SIGNER_INFO *si) {
    const KOVREL_SK *chain = (ctx->flags & TS_ESS_CERT_ID_CHAIN) != 0 ? ctx->certs : nullptr;
    // The first form of the attribute is tied to SHA-1, so it serves for SHA-1 and for a context
    // with no digest set. Other digests go into the version 2 form, which can name its hash
    // algorithm. A token gets one form, not both.
    if (ctx->ess_cert_id_digest == nullptr || EVP_MD_is_a(ctx->ess_cert_id_digest, "SHA1")) {
        kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> sc(
            KVRL_ESS_signing_cert_new_init(ctx->signer_cert, chain, 0));
        if (sc == nullptr ||
            !add_ess_attribute(si, NID_id_smime_aa_signingCertificate, sc.get(), i2d_ESS_SIGNING_CERT)) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_ESS_ADD_SIGNING_CERT_ERROR);
            return false;
        }
        return true;
    }
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(
        KVRL_ESS_signing_cert_v2_new_init(ctx->ess_cert_id_digest, ctx->signer_cert, chain, 0));
    if (sc == nullptr ||
        !add_ess_attribute(si, NID_id_smime_aa_signingCertificateV2, sc.get(), i2d_ESS_SIGNING_CERT_V2)) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_ESS_ADD_SIGNING_CERT_V2_ERROR);
        return false;
    }
    return true;
}

// The inner content: id-smime-ct-TSTInfo with an OCTET STRING the content
// chain fills.
bool set_tst_content(PKCS7 *p7) {
    // Ownership moves inwards to outwards: any takes os, inner takes any, p7 takes inner. Each
    // failure path frees just what has not been handed on; freeing os after ASN1_TYPE_set would
    // release it twice.
    kvrl::Owned<PKCS7, PKCS7_free> inner(PKCS7_new());
    ASN1_TYPE *any = ASN1_TYPE_new();
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    if (inner == nullptr || any == nullptr || os == nullptr) {
        ASN1_TYPE_free(any);
        ASN1_OCTET_STRING_free(os);
        return false;
    }
    ASN1_TYPE_set(any, V_ASN1_OCTET_STRING, os);
    if (!PKCS7_set0_type_other(inner.get(), NID_id_smime_ct_TSTInfo, any)) {
        ASN1_TYPE_free(any);
        return false;
    }
    if (!PKCS7_set_content(p7, inner.get())) {
        return false;
    }
    (void)inner.release();
    return true;
}

}  // namespace

extern "C" {

ASN1_INTEGER *def_serial_cb(TS_RESP_CTX *ctx, void *) {
    // The same serial for every token: a TSA that issues tokens for real
    // installs its own callback keeping serial numbers unique (RFC 3161
    // section 2.4.2).
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    if (serial == nullptr || !ASN1_INTEGER_set(serial, 1)) {
        ASN1_INTEGER_free(serial);
        KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
        (void)TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION, "Error during serial number generation.");
        return nullptr;
    }
    return serial;
}

// Splits a nanosecond clock into seconds and microseconds. The 999 is added before the split so
// that a carry reaches the seconds: 1999999500 becomes 2000000499, which gives 2 seconds and 0
// microseconds. A clock reading of zero counts as failure.
int def_time_cb(TS_RESP_CTX *ctx, void *, int64_t *sec, long *usec) {
    const uint64_t now = static_cast<uint64_t>(kvrl_time_now());
    if (now == 0) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_TIME_SYSCALL_ERROR);
        reject(ctx, "Time is not available.", TS_INFO_TIME_NOT_AVAILABLE);
        return 0;
    }
    // Rounded up to a whole microsecond.
    const uint64_t t = now + 999;
    *sec = static_cast<int64_t>(t / 1000000000u);
    *usec = static_cast<long>((t % 1000000000u) / 1000u);
    return 1;
}

// This is the callback a new context starts with, so a request carrying an extension is refused
// until the application installs its own. Returning 0 ends the loop in TS_RESP_create_response
// before anything is signed.
int def_extension_cb(TS_RESP_CTX *ctx, X509_EXTENSION *, void *) {
    reject(ctx, "Unsupported extension.", TS_INFO_UNACCEPTED_EXTENSION);
    return 0;
}

TS_RESP_CTX *TS_RESP_CTX_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    // The zeroed memory matters: null pointers and zero flags are what the other functions read as
    // "not set". The signer certificate and key, a default policy and at least one digest still
    // have to be supplied before a token can be issued.
    auto *ctx = static_cast<TS_RESP_CTX *>(KVRL_ZALLOC(sizeof(TS_RESP_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    if (propq != nullptr && (ctx->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    ctx->libctx = libctx;
    ctx->serial_cb = def_serial_cb;
    ctx->time_cb = def_time_cb;
    ctx->extension_cb = def_extension_cb;
    return ctx;
}

TS_RESP_CTX *TS_RESP_CTX_new(void) { return TS_RESP_CTX_new_ex(nullptr, nullptr); }

// The digest list is released without its elements, and signer_md and ess_cert_id_digest are left
// alone, because the context stores those as plain pointers. The request, response and TSTInfo
// need no release here: TS_RESP_create_response clears them before it returns.
void TS_RESP_CTX_free(TS_RESP_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    KVRL_FREE(ctx->propq);
    X509_free(ctx->signer_cert);
    EVP_PKEY_release(ctx->signer_key);
    X509_chain_free(ctx->certs);
    KOVREL_sk_release_all(ctx->policies, [](void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); });
    ASN1_OBJECT_free(ctx->default_policy);
    KOVREL_sk_release(ctx->mds);
    ASN1_INTEGER_free(ctx->seconds);
    ASN1_INTEGER_free(ctx->millis);
    ASN1_INTEGER_free(ctx->micros);
    KVRL_FREE(ctx);
}

// Whether the certificate fits the key is left to ts_RESP_sign, so the two may be set in either
// order.
int TS_RESP_CTX_set_signer_cert(TS_RESP_CTX *ctx, X509 *signer) {
    if (signer == nullptr || X509_check_purpose(signer, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_SIGNER_CERTIFICATE_PURPOSE);
        return 0;
    }
    // The new reference is taken before the old one is dropped; otherwise setting the certificate
    // already held could free it in between.
    if (!X509_up_ref(signer)) {
        return 0;
    }
    X509_free(ctx->signer_cert);
    ctx->signer_cert = signer;
    return 1;
}

int TS_RESP_CTX_set_signer_key(TS_RESP_CTX *ctx, EVP_PKEY *key) {
    if (!EVP_PKEY_add_ref(key)) {
        return 0;
    }
    EVP_PKEY_release(ctx->signer_key);
    ctx->signer_key = key;
    return 1;
}

// The pointer is stored without a reference, so the digest must outlive its use by the context.
// Null makes ts_RESP_sign fetch SHA-256.
int TS_RESP_CTX_set_signer_digest(TS_RESP_CTX *ctx, const EVP_MD *md) {
    ctx->signer_md = md;
    return 1;
}

int TS_RESP_CTX_set_ess_cert_id_digest(TS_RESP_CTX *ctx, const EVP_MD *md) {
    ctx->ess_cert_id_digest = md;
    return 1;
}

int TS_RESP_CTX_set_certs(TS_RESP_CTX *ctx, KOVREL_SK *certs) {
    // The list already held stays (freeing it first would copy freed memory).
    if (certs != nullptr && certs == ctx->certs) {
        return 1;
    }
    // The old list goes before the copy is made, so a failed copy leaves the context with no extra
    // certificates instead of the earlier ones.
    X509_chain_free(ctx->certs);
    ctx->certs = nullptr;
    if (certs == nullptr) {
        return 1;
    }
    ctx->certs = X509_chain_dup_up_ref(certs);
    return ctx->certs != nullptr ? 1 : 0;
}

int TS_RESP_CTX_set_def_policy(TS_RESP_CTX *ctx, const ASN1_OBJECT *def_policy) {
    // Copying first means that a failure keeps the earlier default, and that passing the stored
    // default itself works.
    ASN1_OBJECT *copy = OBJ_dup(def_policy);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_OBJ_LIB);
        return 0;
    }
    ASN1_OBJECT_free(ctx->default_policy);
    ctx->default_policy = copy;
    return 1;
}

int TS_RESP_CTX_add_policy(TS_RESP_CTX *ctx, const ASN1_OBJECT *policy) {
    if (ctx->policies == nullptr && (ctx->policies = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_CRYPTO_LIB);
        return 0;
    }
    ASN1_OBJECT *copy = OBJ_dup(policy);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_OBJ_LIB);
        return 0;
    }
    if (KOVREL_sk_append(ctx->policies, copy) <= 0) {
        ASN1_OBJECT_free(copy);
        KVRL_RAISE(ERR_LIB_TS, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

int TS_RESP_CTX_add_md(TS_RESP_CTX *ctx, const EVP_MD *md) {
    // The digest is not copied and must stay valid as long as the context may use it. The list is
    // created on first use.
    if ((ctx->mds == nullptr && (ctx->mds = KOVREL_sk_create()) == nullptr) || KOVREL_sk_append(ctx->mds, md) <= 0) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

int TS_RESP_CTX_set_accuracy(TS_RESP_CTX *ctx, int secs, int millis, int micros) {
    // The call replaces the earlier accuracy as a whole. A zero leaves its part out: 1, 500, 0
    // sets seconds and millis and leaves micros null, and three zeros make fill_tst_info write no
    // accuracy.
    ASN1_INTEGER **parts[3] = {&ctx->seconds, &ctx->millis, &ctx->micros};
    const int values[3] = {secs, millis, micros};
    for (auto *p : parts) {
        ASN1_INTEGER_free(*p);
        *p = nullptr;
    }
    for (int i = 0; i < 3; ++i) {
        if (values[i] == 0) {
            continue;
        }
        *parts[i] = ASN1_INTEGER_new();
        if (*parts[i] == nullptr || !ASN1_INTEGER_set(*parts[i], values[i])) {
            // Parts already set are dropped as well, so a later token cannot carry half of the
            // requested accuracy.
            for (auto *p : parts) {
                ASN1_INTEGER_free(*p);
                *p = nullptr;
            }
            KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    return 1;
}

void TS_RESP_CTX_add_flags(TS_RESP_CTX *ctx, int flags) { ctx->flags |= flags; }

int TS_RESP_CTX_set_clock_precision_digits(TS_RESP_CTX *ctx, unsigned precision) {
    if (precision > TS_MAX_CLOCK_PRECISION_DIGITS) {
        return 0;
    }
    ctx->clock_precision_digits = precision;
    return 1;
}

void TS_RESP_CTX_set_serial_cb(TS_RESP_CTX *ctx, TS_serial_cb cb, void *data) {
    ctx->serial_cb = cb;
    ctx->serial_cb_data = data;
}

void TS_RESP_CTX_set_time_cb(TS_RESP_CTX *ctx, TS_time_cb cb, void *data) {
    ctx->time_cb = cb;
    ctx->time_cb_data = data;
}

void TS_RESP_CTX_set_extension_cb(TS_RESP_CTX *ctx, TS_extension_cb cb, void *data) {
    ctx->extension_cb = cb;
    ctx->extension_cb_data = data;
}

// Both getters are meant for callbacks, as the pointers are null again once
// TS_RESP_create_response returns. The TSTInfo is stored after the serial and time callbacks have
// run, so those see null, while an extension callback can still change it before it is signed.
TS_REQ *TS_RESP_CTX_get_request(TS_RESP_CTX *ctx) { return ctx->request; }
TS_TST_INFO *TS_RESP_CTX_get_tst_info(TS_RESP_CTX *ctx) { return ctx->tst_info; }

// Builds a complete new status and swaps it in last, so a failure keeps the old one. Success drops
// earlier texts and failure bits. It fails when no response is being built.
int TS_RESP_CTX_set_status_info(TS_RESP_CTX *ctx, int status, const char *text) {
    kvrl::Owned<TS_STATUS_INFO, TS_STATUS_INFO_free> si(TS_STATUS_INFO_new());
    if (si == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, kvrl::ts::kTsLib);
        return 0;
    }
    if (!ASN1_INTEGER_set(si->status, status)) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
        return 0;
    }
    if (text != nullptr) {
        kvrl::Owned<ASN1_STRING, ASN1_UTF8STRING_free> utf8(ASN1_UTF8STRING_new());
        if (utf8 == nullptr || !ASN1_STRING_set1_data(utf8.get(), text, static_cast<int>(std::strlen(text)))) {
            KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
            return 0;
        }
        if ((si->text = KOVREL_sk_create()) == nullptr || KOVREL_sk_append(si->text, utf8.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_TS, ERR_R_CRYPTO_LIB);
            return 0;
        }
        (void)utf8.release();
    }
    if (ctx->response == nullptr || !TS_RESP_set_status_info(ctx->response, si.get())) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

int TS_RESP_CTX_set_status_info_cond(TS_RESP_CTX *ctx, int status, const char *text) {
    // Leaving an earlier rejection untouched counts as success, so a caller cannot tell from the
    // result whether its status was stored.
    if (!granted(ctx)) {
        return 1;
    }
    return TS_RESP_CTX_set_status_info(ctx, status, text);
}

int TS_RESP_CTX_add_failure_info(TS_RESP_CTX *ctx, int failure) {
    if (ctx->response == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
        return 0;
    }
    TS_STATUS_INFO *si = ctx->response->status_info;
    if ((si->failure_info == nullptr && (si->failure_info = ASN1_BIT_STRING_new()) == nullptr) ||
        !ASN1_BIT_STRING_set_bit(si->failure_info, failure, 1)) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

// On success the token and the TSTInfo belong to the response and ctx->tst_info is null. On
// failure the TSTInfo stays in the context, and TS_RESP_create_response frees it.
int ts_RESP_sign(TS_RESP_CTX *ctx) {
    if (ctx->request == nullptr || ctx->response == nullptr || ctx->tst_info == nullptr) {
        // Only a response being built has something to sign.
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (ctx->signer_cert == nullptr || ctx->signer_key == nullptr ||
        X509_check_private_key(ctx->signer_cert, ctx->signer_key) != 1) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        if (granted(ctx)) {
            reject(ctx, "Error during signature generation.", -1);
        }
        return 0;
    }
    kvrl::Owned<PKCS7, PKCS7_free> p7(PKCS7_new_ex(ctx->libctx, ctx->propq));
    kvrl::own::Md fetched;
    BIO *chain = nullptr;
    bool ok = false;
    // The body runs once; break leads to the shared cleanup, which frees the chain and writes a
    // rejection if no reason is stored yet.
    do {
        if (p7 == nullptr) {
            KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
            break;
        }
        if (!PKCS7_set_type(p7.get(), NID_pkcs7_signedData) || !ASN1_INTEGER_set(p7->d.sign->version, 3)) {
            break;
        }
        // Certificates are included on request, the signer's first. A client that did not ask for
        // them has to supply them when it verifies.
        if (ctx->request->cert_req) {
            if (!PKCS7_add_certificate(p7.get(), ctx->signer_cert)) {
                break;
            }
            bool added = true;
            for (int i = 0; added && i < KOVREL_sk_count(ctx->certs); ++i) {
                added = PKCS7_add_certificate(p7.get(), static_cast<X509 *>(KOVREL_sk_get(ctx->certs, i))) != 0;
            }
            if (!added) {
                break;
            }
        }
        const EVP_MD *md = ctx->signer_md;
        if (md == nullptr) {
            fetched.reset(EVP_MD_fetch(ctx->libctx, "SHA256", ctx->propq));
            md = fetched.get();
        } else if (EVP_MD_get0_provider(md) == nullptr) {
            fetched.reset(EVP_MD_fetch(ctx->libctx, EVP_MD_get0_name(md), ctx->propq));
            md = fetched.get();
        }
        PKCS7_SIGNER_INFO *si =
            md != nullptr ? PKCS7_add_signature(p7.get(), ctx->signer_cert, ctx->signer_key, md) : nullptr;
        if (si == nullptr) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_PKCS7_ADD_SIGNATURE_ERROR);
            break;
        }
        ASN1_OBJECT *ct = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
        // CMS requires a content type among the signed attributes, and it has to agree with the
        // inner type set by set_tst_content.
        if (!PKCS7_add_signed_attribute(si, NID_contentType, V_ASN1_OBJECT, ct)) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_PKCS7_ADD_SIGNED_ATTR_ERROR);
            break;
        }
        if (!add_signing_certificate(ctx, si)) {
            break;
        }
        if (!set_tst_content(p7.get())) {
            KVRL_RAISE(ERR_LIB_TS, ERR_R_ASN1_LIB);
            break;
        }
        // The signer, its attributes and the content must be in place by now. The TSTInfo written
        // through the chain is digested on the way, and PKCS7_dataFinal then signs, so an
        // attribute added later would not be covered.
        chain = PKCS7_dataInit(p7.get(), nullptr);
        if (chain == nullptr) {
            KVRL_RAISE(ERR_LIB_TS, ERR_R_PKCS7_LIB);
            break;
        }
        if (!i2d_TS_TST_INFO_bio(chain, ctx->tst_info) || !PKCS7_dataFinal(p7.get(), chain)) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_TS_DATASIGN);
            break;
        }
        // The response takes both objects without a copy. Clearing ctx->tst_info keeps
        // TS_RESP_create_response from freeing what the response now holds.
        TS_RESP_set_tst_info(ctx->response, p7.release(), ctx->tst_info);
        ctx->tst_info = nullptr;
        ok = true;
    } while (false);
    BIO_free_all(chain);
    if (!ok && granted(ctx)) {
        reject(ctx, "Error during signature generation.", -1);
    }
    return ok ? 1 : 0;
}

// The caller owns the result, and a rejection is returned as a response too, so a non-null result
// does not mean that a token was issued. The context carries the state of the current request, so
// one context cannot serve two calls at once.
TS_RESP *TS_RESP_create_response(TS_RESP_CTX *ctx, BIO *req_bio) {
    ctx->request = nullptr;
    ctx->response = nullptr;
    ctx->tst_info = nullptr;
    ctx->response = TS_RESP_new();
    if (ctx->response == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, kvrl::ts::kTsLib);
        return nullptr;
    }
    bool ok = false;
    do {
        ctx->request = d2i_TS_REQ_bio(req_bio, nullptr);
        if (ctx->request == nullptr) {
            reject(ctx, "Bad request format or system error.", TS_INFO_BAD_DATA_FORMAT);
            break;
        }
        // Granted is stored before the checks and then doubles as "no reason given yet" for
        // granted(), so this step has to precede them.
        if (!TS_RESP_CTX_set_status_info(ctx, TS_STATUS_GRANTED, nullptr)) {
            break;
        }
        if (check_request(ctx) == nullptr) {
            break;
        }
        const ASN1_OBJECT *policy = choose_policy(ctx);
        if (policy == nullptr) {
            break;
        }
        if ((ctx->tst_info = create_tst_info(ctx, policy)) == nullptr) {
            break;
        }
        // The callback is handed no data: what was given with it stays in
        // the context.
        bool accepted = true;
        for (int i = 0; accepted && i < KOVREL_sk_count(ctx->request->extensions); ++i) {
            auto *ext = static_cast<X509_EXTENSION *>(KOVREL_sk_get(ctx->request->extensions, i));
            accepted = kvrl::call_app(ctx->extension_cb, ctx, ext, static_cast<void *>(nullptr)) != 0;
        }
        if (!accepted) {
            break;
        }
        if (!ts_RESP_sign(ctx)) {
            break;
        }
        ok = true;
    } while (false);
    TS_RESP *response = ctx->response;
    if (!ok) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_RESPONSE_SETUP_ERROR);
        // Still granted here means that the failing step stored no reason. A granted status must
        // not go out without a token, so if this rejection cannot be stored either, the response
        // is dropped and null returned.
        if (granted(ctx) &&
            !TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION, "Error during response generation.")) {
            TS_RESP_free(response);
            response = nullptr;
        }
    }
    TS_REQ_free(ctx->request);
    ctx->request = nullptr;
    TS_TST_INFO_free(ctx->tst_info);
    ctx->tst_info = nullptr;
    ctx->response = nullptr;
    return response;
}

}  // extern "C"
