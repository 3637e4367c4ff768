// The CMP context: the configuration of a CMP endpoint and the state of
// its current transaction, with every accessor, and the numbered options.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"

#include <climits>
#include <cstring>

namespace {

constexpr int kAddUpRef = 0x1;  // X509_add_cert: take a reference
constexpr int kAddNoDup = 0x4;  // X509_add_cert: skip certificates already listed

// Frees the list together with its elements. KOVREL_sk_release, used elsewhere here, drops the
// list alone, so it fits lists whose elements belong to someone else or have already been taken
// out.
void free_exts(KOVREL_SK *exts) noexcept {
    KOVREL_sk_release_all(exts, [](void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); });
}
void free_names(KOVREL_SK *names) noexcept {
    KOVREL_sk_release_all(names, [](void *p) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(p)); });
}
void free_policies(KOVREL_SK *policies) noexcept {
    KOVREL_sk_release_all(policies, [](void *p) { POLICYINFO_free(static_cast<POLICYINFO *>(p)); });
}

// Returns true when the context is missing, after recording the error. The caller passes its own
// __func__ so that the error names the public entry point and not this helper, which is why the
// accessors call it directly as their first step.
bool null_ctx(const KVRL_CMP_CTX *ctx, const char *func) noexcept {
    if (ctx == nullptr) {
        kvrl_err_raise(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT, __FILE__, __LINE__, func, nullptr);
        return true;
    }
    return false;
}

// A certificate setter: null clears; otherwise the extensions are cached
// (a certificate whose extensions cannot be read is refused) and a
// reference taken.
int set1_cert(X509 **slot, X509 *cert) noexcept {
    if (cert != nullptr) {
        // This runs before the slot is touched, so a refused certificate leaves the previous one
        // in place.
        if (kvrl_x509v3_cache_extensions(cert) == 0) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_POTENTIALLY_INVALID_CERTIFICATE);
            return 0;
        }
        // The new reference is taken before the old certificate is released. When the caller
        // passes the certificate already in the slot, its count goes up and then down again; in
        // the reverse order it could reach zero and the slot would hold a freed object.
        if (X509_up_ref(cert) == 0) {
            return 0;
        }
    }
    X509_free(*slot);
    *slot = cert;
    return 1;
}

// Replaces the name with a private copy, and null clears the slot. The copy is made before the old
// name is freed, so a failed duplication changes nothing and the slot's own current name may be
// passed in.
int set1_name(X509_NAME **slot, const X509_NAME *name) noexcept {
    X509_NAME *copy = nullptr;
    if (name != nullptr && (copy = X509_NAME_dup(name)) == nullptr) {
        return 0;
    }
    X509_NAME_free(*slot);
    *slot = copy;
    return 1;
}

// Same contract as set1_name, for strings: null clears, a failed clone keeps the old text, and the
// caller's buffer is free to go after the call.
int set1_text(char **slot, const char *text) noexcept {
    char *copy = nullptr;
    if (text != nullptr && (copy = KOVREL_str_clone(text, __FILE__, __LINE__)) == nullptr) {
        return 0;
    }
    KVRL_FREE(*slot);
    *slot = copy;
    return 1;
}

// A certificate list setter: the old list goes; null leaves none.  The list
// already held is kept as it is; any other is copied first, so that a failed
// copy leaves the old list in place.
int set1_certs(KOVREL_SK **slot, const KOVREL_SK *certs) noexcept {
    // The null test matters: null for both the argument and the slot falls through to the clearing
    // path, which then has nothing to replace. For the same list, copying and freeing would only
    // swap it for an equal one.
    if (certs != nullptr && certs == *slot) {
        return 1;
    }
    KOVREL_SK *copy = nullptr;
    // The copy is a new list holding its own reference to each certificate, so the caller keeps
    // its list and must still free it.
    if (certs != nullptr && (copy = X509_chain_dup_up_ref(certs)) == nullptr) {
        return 0;
    }
    kvrl::cmp::free_certs(*slot);
    *slot = copy;
    return 1;
}

// The result belongs to the caller, who frees both the list and its references. Null comes back
// for an unset list as well as for a failed copy, so null alone does not tell the two apart.
KOVREL_SK *get1_certs(const KOVREL_SK *certs) noexcept {
    return certs != nullptr ? X509_chain_dup_up_ref(certs) : nullptr;
}

// The digest of options 32 and 34, fetched by the short name of the NID.
int cmp_ctx_set_md(const KVRL_CMP_CTX *ctx, EVP_MD **slot, int nid) noexcept {
    // The NID is turned into a name because the fetch works by name. The fetch also depends on
    // libctx and propq, so both must be set in the context before this is called.
    const char *name = OBJ_nid2sn(nid);
    if (name == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_UNKNOWN_ALGORITHM_ID, "nid=%d", nid);
        return 0;
    }
    EVP_MD *md = EVP_MD_fetch(ctx->libctx, name, ctx->propq);
    if (md == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_UNSUPPORTED_ALGORITHM, "name=%s,nid=%d", name, nid);
        return 0;
    }
    // The old digest is released only once the new one is in hand, so an unknown or unavailable
    // algorithm leaves the option as it was.
    EVP_MD_free(*slot);
    *slot = md;
    return 1;
}

// Closes a kept connection, reporting it.
void close_connection(KVRL_CMP_CTX *ctx) noexcept {
    // Does nothing without a kept connection, so it can run repeatedly; clearing the pointer is
    // what prevents a second close. The log call needs a live context, so this must come before
    // any of the context is torn down.
    if (ctx->http_ctx != nullptr) {
        (void)KVRL_HTTP_close(ctx->http_ctx, 1);
        ctx->http_ctx = nullptr;
        KVRL_CMP_LOG(DEBUG, ctx, "disconnected from CMP server");
    }
}

// The option table: number, field (null: a digest), range and default.
struct Option {
    int number;
    // A pointer to member lets one loop and one pair of functions serve all the int options. Null
    // marks the two digest options, whose values live as fetched EVP_MD objects in mac_owf and
    // signing_digest.
    int KVRL_CMP_CTX::*field;
    int min;
    // Largest value accepted, inclusive. For KVRL_CMP_OPT_REVOKE_REASON it is 10, so 10 is stored
    // and 11 is refused.
    int max;
    // Written directly by KVRL_CMP_CTX_new, without a range check, so it may lie outside what the
    // setter takes: KVRL_CMP_OPT_MESSAGE_TIMEOUT starts at -1, yet setting it to -1 later is
    // refused as too small.
    int def;
};
// clang-format off
constexpr Option kOptions[] = {
    {KVRL_CMP_OPT_VERBOSITY, &KVRL_CMP_CTX::verbosity, 0, KVRL_CMP_LOG_MAX, KVRL_CMP_LOG_INFO},
    {KVRL_CMP_OPT_HTTP_KEEP_ALIVE, &KVRL_CMP_CTX::http_keep_alive, 0, INT_MAX, 1},
    {KVRL_CMP_OPT_MESSAGE_TIMEOUT, &KVRL_CMP_CTX::message_timeout, 0, INT_MAX, -1},
    {KVRL_CMP_OPT_TRANSACTION_TIMEOUT, &KVRL_CMP_CTX::transaction_timeout, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_USE_TLS, &KVRL_CMP_CTX::use_tls, 0, INT_MAX, -1},
    {KVRL_CMP_OPT_VALIDITY_DAYS, &KVRL_CMP_CTX::validity_days, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_SAN_NO_DEFAULT, &KVRL_CMP_CTX::san_no_default, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_SAN_CRITICAL, &KVRL_CMP_CTX::san_critical, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_POLICIES_CRITICAL, &KVRL_CMP_CTX::policies_critical, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_POPO_KIND, &KVRL_CMP_CTX::popo_kind, KVRL_CRMF_POPO_NONE, KVRL_CRMF_POPO_KEYAGREE, KVRL_CRMF_POPO_SIGNATURE},
    {KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM, &KVRL_CMP_CTX::ask_implicit_confirm, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_SKIP_CERT_CONFIRM, &KVRL_CMP_CTX::skip_cert_confirm, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_REVOKE_REASON, &KVRL_CMP_CTX::revoke_reason, -1, 10, -1},
    {KVRL_CMP_OPT_SEND_UNPROTECTED, &KVRL_CMP_CTX::send_unprotected, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_ACCEPT_UNPROTECTED_ERRORS, &KVRL_CMP_CTX::accept_unprotected_errors, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_MAC_OWF_NID, nullptr, 0, INT_MAX, NID_SHA256},
    {KVRL_CMP_OPT_MAC_ALG_NID, &KVRL_CMP_CTX::mac_algorithm_nid, 0, INT_MAX, NID_HMAC_SHA1},
    {KVRL_CMP_OPT_DIGEST_NID, nullptr, 0, INT_MAX, NID_SHA256},
    {KVRL_CMP_OPT_RELAX_KEY_USAGE, &KVRL_CMP_CTX::relax_key_usage, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_TRUST_IP_EXTRACERTS, &KVRL_CMP_CTX::trust_ip_extracerts, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_SKIP_EXTRACERTS_CACHE, &KVRL_CMP_CTX::skip_extracerts_cache, 0, INT_MAX, 0},
    {KVRL_CMP_OPT_LENIENT_ERROR_IDS, &KVRL_CMP_CTX::lenient_error_ids, 0, INT_MAX, 0},
};
// clang-format on

const Option *option_of(int number) noexcept {
    // A linear search by number, so the order of the table is free. The pointer returned refers to
    // the constant table and stays valid for the life of the program; null means an unknown
    // number.
    for (const Option &o : kOptions) {
        if (o.number == number) {
            return &o;
        }
    }
    return nullptr;
}

// Any number other than KVRL_CMP_OPT_MAC_OWF_NID yields the signing digest, so the caller must
// first have found that the option has a null field.
EVP_MD **digest_slot(KVRL_CMP_CTX *ctx, int number) noexcept {
    return number == KVRL_CMP_OPT_MAC_OWF_NID ? &ctx->mac_owf : &ctx->signing_digest;
}

}  // namespace

extern "C" {

// ---- Life cycle --------------------------------------------------------------

KVRL_CMP_CTX *KVRL_CMP_CTX_new(KVRL_LIB_CTX *libctx, const char *propq) {
    // Zeroed memory makes every pointer null from the start. The failure paths below depend on
    // this: they hand a half-built context to KVRL_CMP_CTX_free, which walks all the fields.
    auto *ctx = static_cast<KVRL_CMP_CTX *>(KVRL_ZALLOC(sizeof(KVRL_CMP_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Borrowed: the context keeps the pointer and does not free it, so the library context must
    // outlive it. The property query, in contrast, is cloned.
    ctx->libctx = libctx;
    if (propq != nullptr && (ctx->propq = KOVREL_str_clone(propq, __FILE__, __LINE__)) == nullptr) {
        KVRL_CMP_CTX_free(ctx);
        return nullptr;
    }
    // The untrusted list exists from creation on, even when empty, and KVRL_CMP_CTX_set1_untrusted
    // likewise replaces it with a list and not with null.
    if ((ctx->untrusted = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        KVRL_CMP_CTX_free(ctx);
        return nullptr;
    }
    for (const Option &o : kOptions) {
        // The two digest options have no int field to write to; their digests are fetched further
        // down.
        if (o.field != nullptr) {
            ctx->*o.field = o.def;
        }
    }
    ctx->mac_salt_len = 16;
    ctx->mac_iterations = 1024;
    // Set explicitly, with the same two values that KVRL_CMP_CTX_reinit restores. The
    // general-message requests refuse to start unless the status is KVRL_CMP_STATUS_UNSET.
    ctx->status = KVRL_CMP_STATUS_UNSET;
    ctx->failInfoCode = -1;
    // Comes after libctx and propq are stored, since the fetch reads both from the context. If
    // either digest cannot be had, no context is returned.
    if (cmp_ctx_set_md(ctx, &ctx->mac_owf, NID_SHA256) == 0 ||
        cmp_ctx_set_md(ctx, &ctx->signing_digest, NID_SHA256) == 0) {
        KVRL_CMP_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Readies the context for another transaction. What the last one produced or used is dropped:
// connection, status, received certificates, nonces, transaction ID and queued genm ITAVs. The
// configuration stays, including keys, own certificates, options, trust store and geninfo ITAVs.
int KVRL_CMP_CTX_reinit(KVRL_CMP_CTX *ctx) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    close_connection(ctx);
    ctx->status = KVRL_CMP_STATUS_UNSET;
    ctx->failInfoCode = -1;
    // Requests pushed for the last general message go too; otherwise they would still be queued
    // when the next one is pushed.
    kvrl::cmp::free_itavs(ctx->genm_ITAVs);
    ctx->genm_ITAVs = nullptr;
    // Each setter clears its field when given null. The chain stops at the first failure, so after
    // a return of 0 some later fields may still hold values of the old transaction.
    return kvrl_cmp_ctx_set0_statusString(ctx, nullptr) && kvrl_cmp_ctx_set0_newCert(ctx, nullptr) &&
                   kvrl_cmp_ctx_set1_newChain(ctx, nullptr) && kvrl_cmp_ctx_set1_caPubs(ctx, nullptr) &&
                   kvrl_cmp_ctx_set1_extraCertsIn(ctx, nullptr) && kvrl_cmp_ctx_set1_validatedSrvCert(ctx, nullptr) &&
                   kvrl_cmp_ctx_set1_first_senderNonce(ctx, nullptr) && KVRL_CMP_CTX_set1_transactionID(ctx, nullptr) &&
                   KVRL_CMP_CTX_set1_senderNonce(ctx, nullptr) && kvrl_cmp_ctx_set1_recipNonce(ctx, nullptr)
               ? 1
               : 0;
}

void KVRL_CMP_CTX_free(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // First, because closing logs through the context and so needs its fields intact.
    close_connection(ctx);
    KVRL_FREE(ctx->propq);
    KVRL_FREE(ctx->serverPath);
    KVRL_FREE(ctx->server);
    KVRL_FREE(ctx->proxy);
    KVRL_FREE(ctx->no_proxy);
    X509_free(ctx->srvCert);
    X509_free(ctx->validatedSrvCert);
    X509_NAME_free(ctx->expected_sender);
    // The context owns whatever was handed to it through the set0 and push0 functions, so the
    // store, the new key, the extensions and the policies are released here and must not be freed
    // by the caller as well. Callback arguments are not released: they stay with the caller.
    X509_STORE_free(ctx->trustedStore);
    kvrl::cmp::free_certs(ctx->untrusted);
    X509_free(ctx->cert);
    kvrl::cmp::free_certs(ctx->chain);
    EVP_PKEY_release(ctx->pkey);
    ASN1_STRING_free(ctx->referenceValue);
    // The secret is wiped as it is freed, unlike the reference value above, which is an identifier
    // and takes the plain release.
    ASN1_STRING_clear_free(ctx->secretValue);
    EVP_MD_free(ctx->mac_owf);
    X509_NAME_free(ctx->recipient);
    EVP_MD_free(ctx->signing_digest);
    ASN1_STRING_free(ctx->transactionID);
    ASN1_STRING_free(ctx->senderNonce);
    ASN1_STRING_free(ctx->recipNonce);
    ASN1_STRING_free(ctx->first_senderNonce);
    kvrl::cmp::free_itavs(ctx->geninfo_ITAVs);
    kvrl::cmp::free_certs(ctx->extraCertsOut);
    EVP_PKEY_release(ctx->newPkey);
    X509_NAME_free(ctx->issuer);
    ASN1_INTEGER_free(ctx->serialNumber);
    X509_NAME_free(ctx->subjectName);
    free_names(ctx->subjectAltNames);
    free_exts(ctx->reqExtensions);
    free_policies(ctx->policies);
    X509_free(ctx->oldCert);
    X509_REQ_free(ctx->p10CSR);
    kvrl::cmp::free_itavs(ctx->genm_ITAVs);
    kvrl::cmp::free_texts(ctx->statusString);
    X509_free(ctx->newCert);
    kvrl::cmp::free_certs(ctx->newChain);
    kvrl::cmp::free_certs(ctx->caPubs);
    kvrl::cmp::free_certs(ctx->extraCertsIn);
    KVRL_FREE(ctx);
}

// ---- Options -----------------------------------------------------------------

int KVRL_CMP_CTX_set_option(KVRL_CMP_CTX *ctx, int opt, int val) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    // The lower bound comes before the number is looked at.
    const int min = opt == KVRL_CMP_OPT_POPO_KIND || opt == KVRL_CMP_OPT_REVOKE_REASON ? -1 : 0;
    // Because of this order, an unknown option with a negative value reports
    // CMP_R_VALUE_TOO_SMALL; with 0 the same option reports CMP_R_INVALID_OPTION. Only the two
    // options named above get past this test with -1.
    if (val < min) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_VALUE_TOO_SMALL);
        return 0;
    }
    const Option *o = option_of(opt);
    if (o == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_OPTION, "%d", opt);
        return 0;
    }
    if (val > o->max) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_VALUE_TOO_LARGE);
        return 0;
    }
    // For a digest option the value is a NID, not a number to store. It is resolved at once, so an
    // algorithm that cannot be fetched fails here and not later when the digest is needed.
    if (o->field == nullptr) {
        return cmp_ctx_set_md(ctx, digest_slot(ctx, opt), val);
    }
    ctx->*o->field = val;
    return 1;
}

// Returns -1 on error, but -1 is also a real value of some options, such as an unset
// KVRL_CMP_OPT_REVOKE_REASON. A caller that must tell them apart has to look at the error queue.
int KVRL_CMP_CTX_get_option(const KVRL_CMP_CTX *ctx, int opt) {
    if (null_ctx(ctx, __func__)) {
        return -1;
    }
    const Option *o = option_of(opt);
    if (o == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_OPTION, "%d", opt);
        return -1;
    }
    if (o->field == nullptr) {
        // A digest is reported as its NID, the same form in which it was set.
        const EVP_MD *md = opt == KVRL_CMP_OPT_MAC_OWF_NID ? ctx->mac_owf : ctx->signing_digest;
        return md != nullptr ? EVP_MD_get_type(md) : NID_UNDEF;
    }
    return ctx->*o->field;
}

// ---- Accessors ---------------------------------------------------------------

KVRL_LIB_CTX *KVRL_CMP_CTX_get0_libctx(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->libctx;
}
const char *KVRL_CMP_CTX_get0_propq(const KVRL_CMP_CTX *ctx) { return null_ctx(ctx, __func__) ? nullptr : ctx->propq; }

X509_STORE *KVRL_CMP_CTX_get0_trustedStore(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->trustedStore;
}
// Takes over the caller's reference to the store; null removes the store. A caller that wants to
// go on using it needs a reference of its own.
int KVRL_CMP_CTX_set0_trustedStore(KVRL_CMP_CTX *ctx, X509_STORE *store) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    X509_STORE_free(ctx->trustedStore);
    ctx->trustedStore = store;
    return 1;
}

KOVREL_SK *KVRL_CMP_CTX_get0_untrusted(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->untrusted;
}
int KVRL_CMP_CTX_set1_untrusted(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    // The replacement is built completely before the old list goes, so a failure leaves the
    // context unchanged. Each certificate gets its own reference and repeats are skipped: A, B, A
    // becomes A, B.
    KOVREL_SK *list = KOVREL_sk_create();
    if (list == nullptr || kvrl_x509_add_certs_new(&list, certs, kAddUpRef | kAddNoDup) == 0) {
        kvrl::cmp::free_certs(list);
        return 0;
    }
    kvrl::cmp::free_certs(ctx->untrusted);
    ctx->untrusted = list;
    return 1;
}

int KVRL_CMP_CTX_set1_srvCert(KVRL_CMP_CTX *ctx, X509 *cert) {
    return null_ctx(ctx, __func__) ? 0 : set1_cert(&ctx->srvCert, cert);
}
int KVRL_CMP_CTX_set1_cert(KVRL_CMP_CTX *ctx, X509 *cert) {
    return null_ctx(ctx, __func__) ? 0 : set1_cert(&ctx->cert, cert);
}
int KVRL_CMP_CTX_set1_oldCert(KVRL_CMP_CTX *ctx, X509 *cert) {
    return null_ctx(ctx, __func__) ? 0 : set1_cert(&ctx->oldCert, cert);
}
X509 *KVRL_CMP_CTX_get0_validatedSrvCert(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->validatedSrvCert;
}
X509 *KVRL_CMP_CTX_get0_newCert(const KVRL_CMP_CTX *ctx) { return null_ctx(ctx, __func__) ? nullptr : ctx->newCert; }

int KVRL_CMP_CTX_set1_recipient(KVRL_CMP_CTX *ctx, const X509_NAME *name) {
    return null_ctx(ctx, __func__) ? 0 : set1_name(&ctx->recipient, name);
}
int KVRL_CMP_CTX_set1_expected_sender(KVRL_CMP_CTX *ctx, const X509_NAME *name) {
    return null_ctx(ctx, __func__) ? 0 : set1_name(&ctx->expected_sender, name);
}
int KVRL_CMP_CTX_set1_issuer(KVRL_CMP_CTX *ctx, const X509_NAME *name) {
    return null_ctx(ctx, __func__) ? 0 : set1_name(&ctx->issuer, name);
}
int KVRL_CMP_CTX_set1_subjectName(KVRL_CMP_CTX *ctx, const X509_NAME *name) {
    return null_ctx(ctx, __func__) ? 0 : set1_name(&ctx->subjectName, name);
}

// The number is duplicated, so the caller keeps its own; null clears it. As in the name setters,
// the copy precedes the release.
int KVRL_CMP_CTX_set1_serialNumber(KVRL_CMP_CTX *ctx, const ASN1_INTEGER *sn) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ASN1_INTEGER *copy = nullptr;
    if (sn != nullptr && (copy = ASN1_INTEGER_dup(sn)) == nullptr) {
        return 0;
    }
    ASN1_INTEGER_free(ctx->serialNumber);
    ctx->serialNumber = copy;
    return 1;
}

int KVRL_CMP_CTX_set1_p10CSR(KVRL_CMP_CTX *ctx, const X509_REQ *csr) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    X509_REQ *copy = nullptr;
    if (csr != nullptr && (copy = X509_REQ_dup(csr)) == nullptr) {
        return 0;
    }
    X509_REQ_free(ctx->p10CSR);
    ctx->p10CSR = copy;
    return 1;
}

// Shares the key by reference, taken before the old one is released so that setting the same key
// again is harmless. The caller keeps its own reference.
int KVRL_CMP_CTX_set1_pkey(KVRL_CMP_CTX *ctx, EVP_PKEY *pkey) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    if (pkey != nullptr && EVP_PKEY_add_ref(pkey) == 0) {
        return 0;
    }
    EVP_PKEY_release(ctx->pkey);
    ctx->pkey = pkey;
    return 1;
}

// Unlike KVRL_CMP_CTX_set1_pkey this takes over the caller's reference. A nonzero priv records
// that the key holds a private part; KVRL_CMP_CTX_get0_newPkey relies on that flag and does not
// inspect the key itself.
int KVRL_CMP_CTX_set0_newPkey(KVRL_CMP_CTX *ctx, int priv, EVP_PKEY *pkey) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    EVP_PKEY_release(ctx->newPkey);
    ctx->newPkey = pkey;
    ctx->newPkey_priv = priv;
    return 1;
}

// Picks the key for the new certificate: the explicit new key, else the key of the CSR, else the
// context's own key. The result is borrowed from the context. It may be null, either because
// nothing is set or because a private key was asked for and the chosen source has none.
EVP_PKEY *KVRL_CMP_CTX_get0_newPkey(const KVRL_CMP_CTX *ctx, int priv) {
    if (null_ctx(ctx, __func__)) {
        return nullptr;
    }
    if (ctx->newPkey != nullptr) {
        // A new key set with priv 0 answers a request for the private key with null. It does not
        // fall back to ctx->pkey, which would be a different key from the one to be certified.
        return priv == 0 || ctx->newPkey_priv != 0 ? ctx->newPkey : nullptr;
    }
    if (ctx->p10CSR != nullptr) {
        // A CSR carries just the public key, so there is no private key to return.
        return priv == 0 ? X509_REQ_get0_pkey(ctx->p10CSR) : nullptr;
    }
    return ctx->pkey;
}

int KVRL_CMP_CTX_set1_referenceValue(KVRL_CMP_CTX *ctx, const unsigned char *ref, int len) {
    return null_ctx(ctx, __func__) ? 0 : kvrl_cmp_asn1_octet_string_set1_bytes(&ctx->referenceValue, ref, len);
}

// The old secret's bytes are wiped before it goes.
int KVRL_CMP_CTX_set1_secretValue(KVRL_CMP_CTX *ctx, const unsigned char *sec, int len) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    // Null input clears the secret and len is then ignored. The new value is complete before the
    // old one is wiped, so a failure keeps the old secret.
    ASN1_OCTET_STRING *s = nullptr;
    if (sec != nullptr) {
        if ((s = ASN1_OCTET_STRING_new()) == nullptr || ASN1_OCTET_STRING_set(s, sec, len) == 0) {
            // The wiping release is used here too, since a failed copy might hold part of the
            // secret.
            ASN1_STRING_clear_free(s);
            return 0;
        }
    }
    ASN1_STRING_clear_free(ctx->secretValue);
    ctx->secretValue = s;
    return 1;
}

int KVRL_CMP_CTX_set1_server(KVRL_CMP_CTX *ctx, const char *address) {
    return null_ctx(ctx, __func__) ? 0 : set1_text(&ctx->server, address);
}
int KVRL_CMP_CTX_set1_serverPath(KVRL_CMP_CTX *ctx, const char *path) {
    return null_ctx(ctx, __func__) ? 0 : set1_text(&ctx->serverPath, path);
}
int KVRL_CMP_CTX_set1_proxy(KVRL_CMP_CTX *ctx, const char *name) {
    return null_ctx(ctx, __func__) ? 0 : set1_text(&ctx->proxy, name);
}
int KVRL_CMP_CTX_set1_no_proxy(KVRL_CMP_CTX *ctx, const char *names) {
    return null_ctx(ctx, __func__) ? 0 : set1_text(&ctx->no_proxy, names);
}
int KVRL_CMP_CTX_set_serverPort(KVRL_CMP_CTX *ctx, int port) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->serverPort = port;
    return 1;
}

int KVRL_CMP_CTX_set_log_cb(KVRL_CMP_CTX *ctx, KVRL_CMP_log_cb_t cb) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->log_cb = cb;
    return 1;
}
int KVRL_CMP_CTX_set_transfer_cb(KVRL_CMP_CTX *ctx, KVRL_CMP_transfer_cb_t cb) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->transfer_cb = cb;
    return 1;
}
// The argument is stored as given and passes through untouched. It must stay valid as long as the
// callback can run. The same goes for the HTTP and certConf arguments below.
int KVRL_CMP_CTX_set_transfer_cb_arg(KVRL_CMP_CTX *ctx, void *arg) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->transfer_cb_arg = arg;
    return 1;
}
void *KVRL_CMP_CTX_get_transfer_cb_arg(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->transfer_cb_arg;
}
int KVRL_CMP_CTX_set_http_cb(KVRL_CMP_CTX *ctx, KVRL_HTTP_bio_cb_t cb) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->http_cb = cb;
    return 1;
}
int KVRL_CMP_CTX_set_http_cb_arg(KVRL_CMP_CTX *ctx, void *arg) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->http_cb_arg = arg;
    return 1;
}
void *KVRL_CMP_CTX_get_http_cb_arg(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->http_cb_arg;
}
int KVRL_CMP_CTX_set_certConf_cb(KVRL_CMP_CTX *ctx, KVRL_CMP_certConf_cb_t cb) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->certConf_cb = cb;
    return 1;
}
int KVRL_CMP_CTX_set_certConf_cb_arg(KVRL_CMP_CTX *ctx, void *arg) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->certConf_cb_arg = arg;
    return 1;
}
void *KVRL_CMP_CTX_get_certConf_cb_arg(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->certConf_cb_arg;
}

int KVRL_CMP_CTX_set1_transactionID(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *id) {
    return null_ctx(ctx, __func__) ? 0 : kvrl_cmp_asn1_octet_string_set1(&ctx->transactionID, id);
}
int KVRL_CMP_CTX_set1_senderNonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *nonce) {
    return null_ctx(ctx, __func__) ? 0 : kvrl_cmp_asn1_octet_string_set1(&ctx->senderNonce, nonce);
}

int KVRL_CMP_CTX_set1_extraCertsOut(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    return null_ctx(ctx, __func__) ? 0 : set1_certs(&ctx->extraCertsOut, certs);
}
KOVREL_SK *KVRL_CMP_CTX_get1_newChain(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : get1_certs(ctx->newChain);
}
KOVREL_SK *KVRL_CMP_CTX_get1_caPubs(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : get1_certs(ctx->caPubs);
}
KOVREL_SK *KVRL_CMP_CTX_get1_extraCertsIn(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : get1_certs(ctx->extraCertsIn);
}

// On success the context owns pinfo; on failure it stays with the caller, who must free it.
int KVRL_CMP_CTX_push0_policy(KVRL_CMP_CTX *ctx, POLICYINFO *pinfo) {
    if (ctx == nullptr || pinfo == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Remembers whether the list was created in this call, so that a failed append can undo it and
    // policies is null again rather than an empty list.
    const bool made = ctx->policies == nullptr;
    if (made && (ctx->policies = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(ctx->policies, pinfo) > 0) {
        return 1;
    }
    if (made) {
        KOVREL_sk_release(ctx->policies);
        ctx->policies = nullptr;
    }
    return 0;
}

int KVRL_CMP_CTX_push0_geninfo_ITAV(KVRL_CMP_CTX *ctx, KVRL_CMP_ITAV *itav) {
    return null_ctx(ctx, __func__) ? 0 : KVRL_CMP_ITAV_push0_stack_item(&ctx->geninfo_ITAVs, itav);
}
int KVRL_CMP_CTX_push0_genm_ITAV(KVRL_CMP_CTX *ctx, KVRL_CMP_ITAV *itav) {
    return null_ctx(ctx, __func__) ? 0 : KVRL_CMP_ITAV_push0_stack_item(&ctx->genm_ITAVs, itav);
}
int KVRL_CMP_CTX_reset_geninfo_ITAVs(KVRL_CMP_CTX *ctx) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    kvrl::cmp::free_itavs(ctx->geninfo_ITAVs);
    ctx->geninfo_ITAVs = nullptr;
    return 1;
}
KOVREL_SK *KVRL_CMP_CTX_get0_geninfo_ITAVs(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->geninfo_ITAVs;
}

// Three results: 1 if a subjectAltName extension is present, 0 if not, -1 for a null context.
// Callers should compare with 1, since -1 also counts as true.
int KVRL_CMP_CTX_reqExtensions_have_SAN(KVRL_CMP_CTX *ctx) {
    if (null_ctx(ctx, __func__)) {
        return -1;
    }
    return ctx->reqExtensions != nullptr && X509v3_get_ext_by_NID(ctx->reqExtensions, NID_subjectAltName, -1) >= 0 ? 1
                                                                                                                   : 0;
}

// The subjectAltName comes from one source only: pushed names or a
// requested extension.
int KVRL_CMP_CTX_set0_reqExtensions(KVRL_CMP_CTX *ctx, KOVREL_SK *exts) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    // Checked before anything changes: on refusal the old extensions stay and exts still belongs
    // to the caller. On success the context owns the list and its elements. Null passes the check,
    // so the extensions can be cleared even while names are pushed.
    if (KOVREL_sk_count(ctx->subjectAltNames) > 0 && exts != nullptr &&
        X509v3_get_ext_by_NID(exts, NID_subjectAltName, -1) >= 0) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_SAN_SOURCES);
        return 0;
    }
    free_exts(ctx->reqExtensions);
    ctx->reqExtensions = exts;
    return 1;
}

int KVRL_CMP_CTX_push1_subjectAltName(KVRL_CMP_CTX *ctx, const GENERAL_NAME *name) {
    if (ctx == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // The counterpart of the check in KVRL_CMP_CTX_set0_reqExtensions. Both are needed, because
    // names and extensions may be set in either order.
    if (KVRL_CMP_CTX_reqExtensions_have_SAN(ctx) == 1) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_SAN_SOURCES);
        return 0;
    }
    // A copy is pushed, so the caller keeps its name whatever the result. Each failure path below
    // must therefore free the copy, and drop the list if this call created it.
    GENERAL_NAME *copy = GENERAL_NAME_dup(name);
    if (copy == nullptr) {
        return 0;
    }
    const bool made = ctx->subjectAltNames == nullptr;
    if (made && (ctx->subjectAltNames = KOVREL_sk_create()) == nullptr) {
        GENERAL_NAME_free(copy);
        return 0;
    }
    if (KOVREL_sk_append(ctx->subjectAltNames, copy) > 0) {
        return 1;
    }
    GENERAL_NAME_free(copy);
    if (made) {
        KOVREL_sk_release(ctx->subjectAltNames);
        ctx->subjectAltNames = nullptr;
    }
    return 0;
}

int KVRL_CMP_CTX_get_status(const KVRL_CMP_CTX *ctx) { return null_ctx(ctx, __func__) ? -1 : ctx->status; }
KOVREL_SK *KVRL_CMP_CTX_get0_statusString(const KVRL_CMP_CTX *ctx) {
    return null_ctx(ctx, __func__) ? nullptr : ctx->statusString;
}
int KVRL_CMP_CTX_get_failInfoCode(const KVRL_CMP_CTX *ctx) { return null_ctx(ctx, __func__) ? -1 : ctx->failInfoCode; }

// Builds the chain for ctx->cert and keeps it in ctx->chain, which is replaced only when building
// succeeds.
int KVRL_CMP_CTX_build_cert_chain(KVRL_CMP_CTX *ctx, X509_STORE *own_trusted, const KOVREL_SK *candidates) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    // The candidates join the context's untrusted list for good, not just for this call, and they
    // remain there even if no chain can be built. Certificates already listed are not added twice.
    if (kvrl_x509_add_certs_new(&ctx->untrusted, candidates, kAddUpRef | kAddNoDup) == 0) {
        return 0;
    }
    KVRL_CMP_LOG(DEBUG, ctx, "trying to build chain for own CMP signer cert");
    KOVREL_SK *chain = X509_build_chain(ctx->cert, ctx->untrusted, own_trusted, 0, ctx->libctx, ctx->propq);
    if (chain == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_FAILED_BUILDING_OWN_CHAIN);
        return 0;
    }
    KVRL_CMP_LOG(DEBUG, ctx, "success building chain for own CMP signer cert");
    kvrl::cmp::free_certs(ctx->chain);
    ctx->chain = chain;
    return 1;
}

}  // extern "C"

// ---- Internal setters and getters --------------------------------------------

EVP_PKEY *kvrl_cmp_ctx_get0_enroll_pubkey(const KVRL_CMP_CTX *ctx) {
    // A null context gives null without recording an error, unlike the accessors above.
    if (ctx == nullptr) {
        return nullptr;
    }
    // The order decides which key is certified: new key, CSR, certificate being updated, own
    // certificate, own key. With both a new key and a CSR set, the new key wins. The result is
    // borrowed and must not be freed.
    if (ctx->newPkey != nullptr) {
        return ctx->newPkey;
    }
    if (ctx->p10CSR != nullptr) {
        return X509_REQ_get0_pkey(ctx->p10CSR);
    }
    if (ctx->oldCert != nullptr) {
        return X509_get0_pkey(ctx->oldCert);
    }
    if (ctx->cert != nullptr) {
        return X509_get0_pkey(ctx->cert);
    }
    return ctx->pkey;
}

int kvrl_cmp_ctx_set1_validatedSrvCert(KVRL_CMP_CTX *ctx, X509 *cert) {
    return null_ctx(ctx, __func__) ? 0 : set1_cert(&ctx->validatedSrvCert, cert);
}
int kvrl_cmp_ctx_set1_recipNonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *nonce) {
    return null_ctx(ctx, __func__) ? 0 : kvrl_cmp_asn1_octet_string_set1(&ctx->recipNonce, nonce);
}
int kvrl_cmp_ctx_set1_first_senderNonce(KVRL_CMP_CTX *ctx, const ASN1_OCTET_STRING *nonce) {
    return null_ctx(ctx, __func__) ? 0 : kvrl_cmp_asn1_octet_string_set1(&ctx->first_senderNonce, nonce);
}
int kvrl_cmp_ctx_set1_caPubs(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    return null_ctx(ctx, __func__) ? 0 : set1_certs(&ctx->caPubs, certs);
}
int kvrl_cmp_ctx_set1_extraCertsIn(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    return null_ctx(ctx, __func__) ? 0 : set1_certs(&ctx->extraCertsIn, certs);
}
int kvrl_cmp_ctx_set1_newChain(KVRL_CMP_CTX *ctx, const KOVREL_SK *certs) {
    return null_ctx(ctx, __func__) ? 0 : set1_certs(&ctx->newChain, certs);
}
int kvrl_cmp_ctx_set_status(KVRL_CMP_CTX *ctx, int status) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->status = status;
    return 1;
}
int kvrl_cmp_ctx_set_failInfoCode(KVRL_CMP_CTX *ctx, int code) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    ctx->failInfoCode = code;
    return 1;
}
// Takes over the list and its texts, so the caller must not free them afterwards; null clears, as
// KVRL_CMP_CTX_reinit does.
int kvrl_cmp_ctx_set0_statusString(KVRL_CMP_CTX *ctx, KOVREL_SK *texts) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    kvrl::cmp::free_texts(ctx->statusString);
    ctx->statusString = texts;
    return 1;
}
// Takes over the caller's reference without caching extensions or adding a reference, in contrast
// to the set1 certificate setters.
int kvrl_cmp_ctx_set0_newCert(KVRL_CMP_CTX *ctx, X509 *cert) {
    if (null_ctx(ctx, __func__)) {
        return 0;
    }
    X509_free(ctx->newCert);
    ctx->newCert = cert;
    return 1;
}
