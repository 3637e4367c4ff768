// General-message requests of the client (RFC 9480, RFC 9483 section 4.3):
// CA certificates, root CA key updates, certificate request templates and
// CRL updates, each one genm/genp exchange with its answer checked.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_vfy.h"

#include <ctime>

namespace {

using Itav = kvrl::Owned<KVRL_CMP_ITAV, KVRL_CMP_ITAV_free>;

// Sends req in a general message and returns the first ITAV of type expected from the answer, or
// null with an error recorded. req is consumed on every path: freed here on early failure,
// otherwise owned by the context. The caller owns the result. desc serves the messages only.
KVRL_CMP_ITAV *get_genm_itav(KVRL_CMP_CTX *ctx, KVRL_CMP_ITAV *req, int expected, const char *desc) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        KVRL_CMP_ITAV_free(req);
        return nullptr;
    }
    // A request can start only on a new or reinitialised context; a status left by an earlier
    // transaction stops it before anything is sent.
    if (ctx->status != KVRL_CMP_STATUS_UNSET) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_UNCLEAN_CTX,
                        "client context in unsuitable state; should call CMPclient_reinit() before");
        KVRL_CMP_ITAV_free(req);
        return nullptr;
    }
    // Once pushed, the request belongs to the context, which is why the failure paths after this
    // point no longer free it.
    if (KVRL_CMP_CTX_push0_genm_ITAV(ctx, req) == 0) {
        KVRL_CMP_ITAV_free(req);
        return nullptr;
    }
    KOVREL_SK *itavs = KVRL_CMP_exec_GENM_ses(ctx);
    if (itavs == nullptr) {
        // No further error is added for these two statuses; for any other, the error names the
        // information type that was asked for.
        if (ctx->status != KVRL_CMP_STATUS_REQUEST && ctx->status != KVRL_CMP_PKISTATUS_rejection) {
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_GETTING_GENP, "with infoType %s", desc);
        }
        return nullptr;
    }
    const int n = KOVREL_sk_count(itavs);
    if (n <= 0) {
        KOVREL_sk_release(itavs);
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_GENP,
                        "response on genm requesting infoType %s does not include suitable value", desc);
        return nullptr;
    }
    if (n > 1) {
        KVRL_CMP_LOG(WARNING, ctx, "response on genm contains %d ITAVs; will use the first ITAV with infoType id-it-%s",
                     n, desc);
    }
    KVRL_CMP_ITAV *found = nullptr;
    // Empties the list item by item, keeping the first match and freeing the rest. For the types
    // X, expected, expected, X is logged and freed, the second item is kept, and the third is
    // freed without a warning because a match is already held.
    while (KOVREL_sk_count(itavs) > 0) {
        auto *itav = static_cast<KVRL_CMP_ITAV *>(KOVREL_sk_take_first(itavs));
        if (found == nullptr && OBJ_obj2nid(KVRL_CMP_ITAV_get0_type(itav)) == expected) {
            found = itav;
            continue;
        }
        if (found == nullptr) {
            char name[128];
            if (OBJ_obj2txt(name, sizeof(name), KVRL_CMP_ITAV_get0_type(itav), 0) <= 0) {
                name[0] = '\0';
            }
            KVRL_CMP_LOG(WARNING, ctx, "genp contains InfoType '%s' while expecting 'id-it-%s'",
                         name[0] != '\0' ? name : "<unknown>", desc);
        }
        KVRL_CMP_ITAV_free(itav);
    }
    // The list is empty by now, so releasing the list alone loses nothing.
    KOVREL_sk_release(itavs);
    if (found == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_GENP, "could not find any suitable ITAV for %s", desc);
    }
    return found;
}

// Returns null if the certificate is within its validity period, else a phrase that completes the
// log line of the caller. The time comes from the store's parameters if there is a store, else
// from the system clock.
const char *validity_problem(const X509_STORE *store, const X509 *cert) {
    const int64_t now = store != nullptr ? kvrl_x509_verification_time(X509_STORE_get0_param(store))
                                         : static_cast<int64_t>(std::time(nullptr));
    int64_t nb = 0;
    int64_t na = 0;
    if (kvrl_x509_time_seconds(X509_get0_notBefore(cert), &nb) == 0) {
        return "has an invalid not before field";
    }
    // Both ends are inclusive. With a period from 100 to 200, the times 100 and 200 pass, 99 is
    // not yet valid and 201 has expired.
    if (now < nb) {
        return "not yet valid";
    }
    if (kvrl_x509_time_seconds(X509_get0_notAfter(cert), &na) == 0) {
        return "has an invalid not after field";
    }
    if (now > na) {
        return "has expired";
    }
    return nullptr;
}

}  // namespace

extern "C" {

// The verification callback of root CA key updates: a self-signed target is
// not an error by itself; its chain is built here by names from the
// untrusted certificates and the store, the signatures are checked by the
// verification that follows.
int genp_selfsigned_verify_cb(int ok, X509_STORE_CTX *store_ctx) {
    const int err = X509_STORE_CTX_get_error(store_ctx);
    // Everything except the self-signed error at depth 0 goes to the store's own callback if it
    // has one; otherwise the verdict so far is returned unchanged.
    if (ok != 0 || X509_STORE_CTX_get_error_depth(store_ctx) != 0 || err != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        X509_STORE *ts = X509_STORE_CTX_get0_store(store_ctx);
        X509_STORE_CTX_verify_cb cb = ts != nullptr ? X509_STORE_get_verify_cb(ts) : nullptr;
        return cb != nullptr ? kvrl::call_app(cb, ok, store_ctx) : ok;
    }
    KOVREL_SK *chain = X509_STORE_CTX_get0_chain(store_ctx);
    const KOVREL_SK *untrusted = X509_STORE_CTX_get0_untrusted(store_ctx);
    // The certificate whose issuer is sought next: first the end of the chain so far, then the
    // last untrusted certificate added.
    X509 *last =
        KOVREL_sk_count(chain) > 0 ? static_cast<X509 *>(KOVREL_sk_get(chain, KOVREL_sk_count(chain) - 1)) : nullptr;
    for (int i = 0; i < KOVREL_sk_count(untrusted); i++) {
        auto *c = static_cast<X509 *>(KOVREL_sk_get(untrusted, i));
        // Each certificate added needs its own reference, because the chain releases its
        // certificates when the store context is freed.
        if (X509_add_cert(chain, c, X509_ADD_FLAG_UP_REF) == 0) {
            return 0;
        }
        last = c;
    }
    X509_STORE_CTX_check_issued_fn check_issued = X509_STORE_CTX_get_check_issued(store_ctx);
    KOVREL_SK *trusted = X509_STORE_get1_all_certs(X509_STORE_CTX_get0_store(store_ctx));
    // Stays 0 unless an issuer is found in the store, so a self-signed target that does not lead
    // to a trusted certificate remains an error.
    int res = 0;
    for (int i = 0; last != nullptr && check_issued != nullptr && i < KOVREL_sk_count(trusted); i++) {
        auto *issuer = static_cast<X509 *>(KOVREL_sk_get(trusted, i));
        // This match links the built chain to a trust anchor. The first issuer that fits ends the
        // search, and the result of adding it becomes the verdict.
        if (kvrl::call_app(check_issued, store_ctx, last, issuer) != 0) {
            res = X509_add_cert(chain, issuer, X509_ADD_FLAG_UP_REF);
            break;
        }
    }
    // The store handed out a list with its own references, so both are released here; the issuer
    // added to the chain has a reference of its own.
    kvrl::cmp::free_certs(trusted);
    return res;
}

}  // extern "C"

namespace {

// Verifies target, with untrusted as an optional link in between. If trusted is given, it is the
// sole trust anchor; otherwise the context's trust store is used. Returns 1 or 0, and a failed
// verification is reported with desc.
int verify_ss_cert_trans(KVRL_CMP_CTX *ctx, X509 *trusted, X509 *untrusted, X509 *target, const char *desc) {
    X509_STORE *store = nullptr;
    X509_STORE *ts = ctx->trustedStore;
    if (trusted != nullptr) {
        store = X509_STORE_new();
        // The temporary store takes over the verification parameters of the configured store, so
        // that settings such as the verification time still apply. Its certificates are not
        // copied, or they would count as anchors too.
        if (store == nullptr || (ts != nullptr && X509_STORE_set1_param(store, X509_STORE_get0_param(ts)) == 0) ||
            X509_STORE_add_cert(store, trusted) == 0) {
            X509_STORE_free(store);
            return 0;
        }
    } else {
        store = ts;
    }
    int ok = 0;
    if (store == nullptr || target == nullptr) {
        // Recorded under the name the check has in the public error texts.
        kvrl_err_raise(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER, __FILE__, __LINE__, "verify_ss_cert", nullptr);
    } else {
        KOVREL_SK *chain = KOVREL_sk_create();
        X509_STORE_CTX *csc = X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq);
        if (chain != nullptr && csc != nullptr && (untrusted == nullptr || KOVREL_sk_append(chain, untrusted) > 0) &&
            X509_STORE_CTX_init(csc, store, target, chain) == 1) {
            // The signature of a self-signed certificate is normally not checked, as it adds no
            // trust. Here it is, so that the new root must be correctly signed with its own key.
            X509_STORE_CTX_set_flags(csc, X509_V_FLAG_CHECK_SS_SIGNATURE);
            X509_STORE_CTX_set_verify_cb(csc, genp_selfsigned_verify_cb);
            // X509_verify_cert can return a negative value on internal errors, so only a positive
            // result counts as success.
            ok = X509_verify_cert(csc) > 0 ? 1 : 0;
        }
        X509_STORE_CTX_free(csc);
        // The chain list merely borrowed untrusted, so the list alone is released, and only after
        // the context that was using it.
        KOVREL_sk_release(chain);
    }
    if (ok == 0) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_ROOTCAKEYUPDATE,
                        "failed to validate %s certificate received in genp %s", desc,
                        trusted != nullptr ? "with given certificate as trust anchor" : "using trust store");
    }
    // Only the temporary store belongs to this function; the other one is the context's.
    if (trusted != nullptr) {
        X509_STORE_free(store);
    }
    return ok;
}

}  // namespace

extern "C" {

// Returns 1 with a list the caller must free, or 1 with null in out if the answer names no
// certificates. A caller must therefore test the pointer as well as the result. On failure out is
// null.
int KVRL_CMP_get1_caCerts(KVRL_CMP_CTX *ctx, KOVREL_SK **out) {
    if (out == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    *out = nullptr;
    Itav rsp(get_genm_itav(ctx, KVRL_CMP_ITAV_new_caCerts(nullptr), NID_id_it_caCerts, "caCerts"));
    if (rsp == nullptr) {
        return 0;
    }
    KOVREL_SK *certs = nullptr;
    if (KVRL_CMP_ITAV_get0_caCerts(rsp.get(), &certs) == 0) {
        return 0;
    }
    if (certs == nullptr) {
        return 1;
    }
    const X509_STORE *ts = ctx->trustedStore;
    bool all_ok = true;
    // One bad certificate rejects the whole answer, but the loop runs to the end so that each
    // problem is logged.
    for (int i = 0; i < KOVREL_sk_count(certs); i++) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        const char *problem = validity_problem(ts, cert);
        if (problem == nullptr) {
            const uint32_t flags = X509_get_extension_flags(cert);
            // A version 1 certificate has no extensions and so cannot state that it is a CA; it is
            // let through on its version alone.
            if ((flags & (EXFLAG_CA | EXFLAG_V1)) == 0) {
                problem = "is not a CA cert";
            }
        }
        if (problem != nullptr) {
            kvrl::OwnedBlock<char> subj(X509_NAME_oneline(X509_get0_subject(cert), nullptr, 0));
            if (ts != nullptr) {
                KVRL_CMP_LOG(ERR, ctx, "certificate from '%s' with subject '%s' %s", "genp",
                             subj != nullptr ? subj.get() : "?", problem);
            } else {
                KVRL_CMP_LOG(WARNING, ctx, "certificate from '%s' with subject '%s' %s", "genp",
                             subj != nullptr ? subj.get() : "?", problem);
            }
            all_ok = false;
        }
    }
    if (!all_ok) {
        return 0;
    }
    // The certificates belong to rsp, which is freed on return, so the result needs references of
    // its own. Repeats are dropped, so the count reserved is an upper limit.
    KOVREL_SK *copy = KOVREL_sk_create_reserved(nullptr, KOVREL_sk_count(certs));
    if (copy == nullptr || X509_add_certs(copy, certs, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP) == 0) {
        kvrl::cmp::free_certs(copy);
        return 0;
    }
    *out = copy;
    return 1;
}

// Fetches a root CA key update and returns the new root only after validating it, with the two
// optional link certificates where asked for. All outputs are cleared first. A return of 1 with
// newWithNew null means that the answer holds no update.
int KVRL_CMP_get1_rootCaKeyUpdate(KVRL_CMP_CTX *ctx, const X509 *oldWithOld, X509 **newWithNew, X509 **newWithOld,
                                  X509 **oldWithNew) {
    if (newWithNew == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *newWithNew = nullptr;
    if (newWithOld != nullptr) {
        *newWithOld = nullptr;
    }
    if (oldWithNew != nullptr) {
        *oldWithNew = nullptr;
    }
    KVRL_CMP_ITAV *req = KVRL_CMP_ITAV_new_rootCaCert(oldWithOld);
    if (req == nullptr) {
        return 0;
    }
    Itav rsp(get_genm_itav(ctx, req, NID_id_it_rootCaKeyUpdate, "rootCaKeyUpdate"));
    if (rsp == nullptr) {
        return 0;
    }
    X509 *nwn = nullptr;
    X509 *nwo = nullptr;
    X509 *own = nullptr;
    if (KVRL_CMP_ITAV_get0_rootCaKeyUpdate(rsp.get(), &nwn, &nwo, &own) == 0) {
        return 0;
    }
    if (nwn == nullptr) {
        return 1;
    }
    // Verification needs a certificate it may modify, while the caller's is const, so it works on
    // a copy.
    kvrl::Owned<X509, X509_free> old_copy(oldWithOld != nullptr ? X509_dup(oldWithOld) : nullptr);
    if (oldWithOld != nullptr && old_copy == nullptr) {
        return 0;
    }
    // The new root must be trusted through the old one, with newWithOld as the link. Without an
    // old root from the caller, the context's trust store has to vouch for it.
    if (verify_ss_cert_trans(ctx, old_copy.get(), nwo, nwn, "newWithNew") == 0) {
        return 0;
    }
    if (own != nullptr) {
        if (old_copy == nullptr) {
            KVRL_CMP_LOG(WARNING, ctx,
                         "oldWithNew certificate received in genp for verifying oldWithOld, but oldWithOld was not "
                         "provided");
        } else if (verify_ss_cert_trans(ctx, nwn, own, old_copy.get(), "oldWithOld") == 0) {
            return 0;
        }
    }
    // The outputs take their own references, because rsp releases its certificates on return. If a
    // later one fails, those already set are undone, so the caller gets the full set or nothing.
    if (X509_up_ref(nwn) == 0) {
        return 0;
    }
    *newWithNew = nwn;
    if (newWithOld != nullptr && nwo != nullptr) {
        if (X509_up_ref(nwo) == 0) {
            X509_free(*newWithNew);
            *newWithNew = nullptr;
            return 0;
        }
        *newWithOld = nwo;
    }
    if (oldWithNew != nullptr && own != nullptr) {
        if (X509_up_ref(own) == 0) {
            X509_free(*newWithNew);
            *newWithNew = nullptr;
            if (newWithOld != nullptr) {
                X509_free(*newWithOld);
                *newWithOld = nullptr;
            }
            return 0;
        }
        *oldWithNew = own;
    }
    return 1;
}

// Both outputs are cleared first, and keySpec may be null if the caller does not want it. The get1
// call that fills them gives the caller its own objects, which outlive the response.
int KVRL_CMP_get1_certReqTemplate(KVRL_CMP_CTX *ctx, KVRL_CRMF_CERTTEMPLATE **certTemplate, KVRL_CMP_ATAVS **keySpec) {
    if (certTemplate == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    *certTemplate = nullptr;
    if (keySpec != nullptr) {
        *keySpec = nullptr;
    }
    KVRL_CMP_ITAV *req = KVRL_CMP_ITAV_new0_certReqTemplate(nullptr, nullptr);
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_GENERATE_CERTREQTEMPLATE);
        return 0;
    }
    Itav rsp(get_genm_itav(ctx, req, NID_id_it_certReqTemplate, "certReqTemplate"));
    if (rsp == nullptr) {
        return 0;
    }
    return KVRL_CMP_ITAV_get1_certReqTemplate(rsp.get(), certTemplate, keySpec) != 0 ? 1 : 0;
}

int KVRL_CMP_get1_crlUpdate(KVRL_CMP_CTX *ctx, const X509 *crlcert, const X509_CRL *last_crl, X509_CRL **crl) {
    if (crl == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    *crl = nullptr;
    KVRL_CMP_CRLSTATUS *status = KVRL_CMP_CRLSTATUS_create(last_crl, crlcert, 1);
    // Ownership moves in steps: the status passes to the list on append, the list passes to the
    // ITAV, and get_genm_itav consumes the ITAV. Each failure path frees just what has not moved
    // yet.
    KOVREL_SK *list = status != nullptr ? KOVREL_sk_create() : nullptr;
    if (list == nullptr || KOVREL_sk_append(list, status) <= 0) {
        KVRL_CMP_CRLSTATUS_free(status);
        KOVREL_sk_release(list);
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_CREATING_CRLSTATUS);
        return 0;
    }
    KVRL_CMP_ITAV *req = KVRL_CMP_ITAV_new0_crlStatusList(list);
    if (req == nullptr) {
        // By now the status is an element of the list, so it is freed along with it.
        KOVREL_sk_release_all(list, [](void *p) { KVRL_CMP_CRLSTATUS_free(static_cast<KVRL_CMP_CRLSTATUS *>(p)); });
        return 0;
    }
    Itav rsp(get_genm_itav(ctx, req, NID_id_it_crls, "crl"));
    if (rsp == nullptr) {
        return 0;
    }
    KOVREL_SK *crls = nullptr;
    if (KVRL_CMP_ITAV_get0_crls(rsp.get(), &crls) == 0) {
        return 0;
    }
    // No CRL in the answer is a success with crl left null, so the caller must test the pointer
    // before use.
    if (crls == nullptr) {
        return 1;
    }
    // The request carried a single status entry, so exactly one CRL is accepted in return.
    if (KOVREL_sk_count(crls) != 1) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_GENP, "Unexpected number of CRLs in genp: %d",
                        KOVREL_sk_count(crls));
        return 0;
    }
    auto *res = static_cast<X509_CRL *>(KOVREL_sk_get(crls, 0));
    if (X509_CRL_up_ref(res) == 0) {
        return 0;
    }
    *crl = res;
    return 1;
}

}  // extern "C"
