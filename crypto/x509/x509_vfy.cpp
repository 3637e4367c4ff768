// The verification context: its life cycle, how it takes operations and
// parameters from the store and the "default" set, the purpose and trust
// inheritance, the trusted stack's certificate lookup, and the accessors
// (the issuer searches are with chain building, in x509_chain.cpp).
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_cert.h"

#include <cstring>

namespace {

// Prepares, configures and tears down the context of one certificate verification. Initialisation
// copies the store's operations into the context, with a built-in one where the store has none,
// then merges the store's parameters and the "default" set into a parameter object of its own.
// Setters may change the result before verification runs, and the outcome is left in fields that
// the accessors read. The context owns its parameters (unless it has a parent), its policy tree,
// its built chain and its property string; the certificate, store and input stacks are borrowed.
// Clearing releases what a run held, so a context can be initialised again.
void chain_release(KOVREL_SK *&chain) {
    KOVREL_sk_release_all(chain, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    chain = nullptr;
}

}  // namespace

extern "C" {

// ---- Default operations ---------------------------------------------------------

}  // extern "C"

// Hands the check's own result back, so without an application callback a failed check stays
// failed.
int kvrl::x509::null_verify_callback(int ok, X509_STORE_CTX *) { return ok; }

int kvrl::x509::default_check_issued(X509_STORE_CTX *, X509 *x, X509 *issuer) {
    // The argument order is swapped: this operation takes the subject first, while
    // kvrl_x509_likely_issued takes the issuer first. Its X509_V_OK also has to become 1, as
    // callers expect a truth value.
    return kvrl_x509_likely_issued(issuer, x) == X509_V_OK ? 1 : 0;
}

// Lists the certificates of the trusted stack whose subject is nm. No match gives an empty stack;
// null means failure. The caller owns the stack and a reference to each certificate in it.
KOVREL_SK *kvrl::x509::lookup_certs_sk(X509_STORE_CTX *ctx, const X509_NAME *nm) {
    KOVREL_SK *sk = KOVREL_sk_create();
    if (sk == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(ctx->other_ctx); ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(ctx->other_ctx, i));
        // The reference taken for each added certificate is what lets chain_release free the
        // partial result without touching the trusted stack's own references.
        if (X509_NAME_compare(nm, X509_get0_subject(x)) == 0 && !X509_add_cert(sk, x, X509_ADD_FLAG_UP_REF)) {
            chain_release(sk);
            return nullptr;
        }
    }
    return sk;
}

extern "C" {

// ---- Life cycle ---------------------------------------------------------------------

X509_STORE_CTX *X509_STORE_CTX_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    // The memory is zeroed because X509_STORE_CTX_clear, which both init and free call first,
    // reads the pointers in it and takes null to mean nothing to release.
    auto *ctx = static_cast<X509_STORE_CTX *>(KVRL_ZALLOC(sizeof(X509_STORE_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->libctx = libctx;
    if (propq != nullptr && (ctx->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

X509_STORE_CTX *X509_STORE_CTX_new(void) { return X509_STORE_CTX_new_ex(nullptr, nullptr); }

// Releases what one verification held, but keeps libctx and propq, which belong to the context for
// its whole life. Each released field is reset, so a second call finds nothing to free.
void X509_STORE_CTX_clear(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->cleanup != nullptr) {
        const X509_STORE_CTX_cleanup_fn cleanup = ctx->cleanup;
        // The hook is taken out before it is called, so a clear from within the hook, or a later
        // one, doesn't run it twice. It runs first, while the chain, parameters and application
        // data are still there to use.
        ctx->cleanup = nullptr;
        kvrl::call_app(cleanup, ctx);
    }
    if (ctx->param != nullptr) {
        // With a parent set, the parameters are not this context's own, so only the pointer is
        // dropped. Freeing them here would leave the parent with a dangling pointer.
        if (ctx->parent == nullptr) {
            X509_VERIFY_PARAM_free(ctx->param);
        }
        ctx->param = nullptr;
    }
    X509_policy_tree_free(ctx->tree);
    ctx->tree = nullptr;
    chain_release(ctx->chain);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_X509_STORE_CTX, ctx, &ctx->ex_data);
    std::memset(&ctx->ex_data, 0, sizeof ctx->ex_data);
}

void X509_STORE_CTX_free(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    X509_STORE_CTX_clear(ctx);
    // propq goes after the clear, since the clean-up hook may still use the context.
    KVRL_FREE(ctx->propq);
    KVRL_FREE(ctx);
}

// Merges the named parameter set into the context's own. It needs an initialised context, as
// ctx->param is null before that.
int X509_STORE_CTX_set_default(X509_STORE_CTX *ctx, const char *name) {
    const X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_lookup(name);
    if (param == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_UNKNOWN_PURPOSE_ID, "name=%s", name != nullptr ? name : "");
        return 0;
    }
    return X509_VERIFY_PARAM_inherit(ctx->param, param);
}

// Sets up the context for one verification. ctx must come from X509_STORE_CTX_new or be zeroed,
// because the clear below reads its fields. On failure everything acquired is released again, and
// the context can still be freed or initialised anew.
int X509_STORE_CTX_init(X509_STORE_CTX *ctx, X509_STORE *store, X509 *x509, KOVREL_SK *chain) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    X509_STORE_CTX_clear(ctx);
    // These two were set at creation, so they are carried across the memset; losing propq here
    // would also leak it.
    KVRL_LIB_CTX *const libctx = ctx->libctx;
    char *const propq = ctx->propq;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->libctx = libctx;
    ctx->propq = propq;
    // These are stored as plain pointers without a reference, and the clear doesn't release them.
    // The caller must keep the store, certificate and chain alive while the context uses them.
    ctx->store = store;
    ctx->cert = x509;
    ctx->untrusted = chain;

    const X509_STORE *s = store;
    ctx->cleanup = s != nullptr ? s->cleanup : nullptr;
    ctx->check_issued = s != nullptr && s->check_issued != nullptr ? s->check_issued : kvrl::x509::default_check_issued;
    ctx->get_issuer = s != nullptr && s->get_issuer != nullptr ? s->get_issuer : X509_STORE_CTX_get1_issuer;
    ctx->verify_cb = s != nullptr && s->verify_cb != nullptr ? s->verify_cb : kvrl::x509::null_verify_callback;
    ctx->verify = s != nullptr && s->verify != nullptr ? s->verify : kvrl::x509::verify_chain_signatures;
    ctx->check_revocation =
        s != nullptr && s->check_revocation != nullptr ? s->check_revocation : kvrl::x509::check_chain_revocation;
    // Like cleanup, get_crl has no built-in version and may stay null, so code that calls it has
    // to test it first.
    ctx->get_crl = s != nullptr ? s->get_crl : nullptr;
    ctx->check_crl = s != nullptr && s->check_crl != nullptr ? s->check_crl : kvrl::x509::check_crl_validity;
    ctx->cert_crl = s != nullptr && s->cert_crl != nullptr ? s->cert_crl : kvrl::x509::check_cert_against_crl;
    ctx->check_policy = s != nullptr && s->check_policy != nullptr ? s->check_policy : kvrl::x509::check_policy;
    ctx->lookup_certs = s != nullptr && s->lookup_certs != nullptr ? s->lookup_certs : X509_STORE_CTX_get1_certs;
    ctx->lookup_crls = s != nullptr && s->lookup_crls != nullptr ? s->lookup_crls : X509_STORE_CTX_get1_crls;

    if ((ctx->param = X509_VERIFY_PARAM_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        X509_STORE_CTX_clear(ctx);
        return 0;
    }
    if (store != nullptr) {
        // The store's parameters go in before the "default" set, so the order of the two calls
        // decides which source is merged first.
        if (!X509_VERIFY_PARAM_inherit(ctx->param, store->param)) {
            X509_STORE_CTX_clear(ctx);
            return 0;
        }
    } else {
        // Without a store there is nothing to merge first, so these flags are set instead. They
        // have to be in place before the "default" set is inherited just below.
        ctx->param->inh_flags |= X509_VP_FLAG_DEFAULT | X509_VP_FLAG_ONCE;
    }
    if (!X509_STORE_CTX_set_default(ctx, "default")) {
        X509_STORE_CTX_clear(ctx);
        return 0;
    }
    // If neither source chose a trust setting, the one belonging to the purpose is used. This has
    // to wait until both sets are merged, as either may supply the purpose. An unknown purpose
    // leaves the default trust.
    if (ctx->param->trust == X509_TRUST_DEFAULT) {
        const X509_PURPOSE *xp = X509_PURPOSE_get0(X509_PURPOSE_get_by_id(ctx->param->purpose));
        if (xp != nullptr) {
            ctx->param->trust = X509_PURPOSE_get_trust(xp);
        }
    }
    // Application data slots are created last, so X509_STORE_CTX_set_ex_data may be used only
    // after a successful init.
    if (!CRYPTO_ex_data_create(CRYPTO_EX_INDEX_X509_STORE_CTX, ctx, &ctx->ex_data)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        X509_STORE_CTX_clear(ctx);
        return 0;
    }
    return 1;
}

int X509_STORE_CTX_init_rpk(X509_STORE_CTX *ctx, X509_STORE *store, EVP_PKEY *rpk) {
    if (!X509_STORE_CTX_init(ctx, store, nullptr, nullptr)) {
        return 0;
    }
    // Set after init, which zeroes the context and would wipe a key stored earlier. The key is
    // borrowed, and no certificate is set.
    ctx->rpk = rpk;
    return 1;
}

// ---- Purpose and trust ------------------------------------------------------------

int X509_STORE_CTX_purpose_inherit(X509_STORE_CTX *ctx, int def_purpose, int purpose, int trust) {
    // Each of the two purposes stands in for the other when that one is 0.
    // X509_STORE_CTX_set_purpose passes a default of 0, so both end up as the purpose asked for.
    if (purpose == 0) {
        purpose = def_purpose;
    } else if (def_purpose == 0) {
        def_purpose = purpose;
    }
    // Still 0 means that neither was given, so there is no purpose to derive a trust from and only
    // an explicit trust id needs checking.
    if (purpose == 0) {
        if (trust != 0 && X509_TRUST_get_by_id(trust) == -1) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_TRUST_ID);
            return 0;
        }
    } else {
        int idx = X509_PURPOSE_get_by_id(purpose);
        if (idx == -1) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_PURPOSE_ID);
            return 0;
        }
        const X509_PURPOSE *ptmp = X509_PURPOSE_get0(idx);
        // A purpose whose trust is the default one says nothing about trust, so the row of
        // def_purpose is used for that. The purpose stored below is still the one asked for.
        if (X509_PURPOSE_get_trust(ptmp) == X509_TRUST_DEFAULT) {
            idx = X509_PURPOSE_get_by_id(def_purpose);
            if (idx == -1) {
                KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_PURPOSE_ID);
                return 0;
            }
            ptmp = X509_PURPOSE_get0(idx);
        }
        // An explicit trust id wins over the one taken from the purpose.
        if (trust == 0) {
            trust = X509_PURPOSE_get_trust(ptmp);
        }
        if (trust != 0 && X509_TRUST_get_by_id(trust) == -1) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_TRUST_ID);
            return 0;
        }
    }
    // Only unset fields are filled. If the context already has purpose 1, asking for 2 keeps 1 and
    // still returns 1, so success doesn't prove that the value was taken. Both ids are checked
    // before this point, so a failure changes neither field.
    if (purpose != 0 && ctx->param->purpose == 0) {
        ctx->param->purpose = purpose;
    }
    if (trust != 0 && ctx->param->trust == 0) {
        ctx->param->trust = trust;
    }
    return 1;
}

int X509_STORE_CTX_set_purpose(X509_STORE_CTX *ctx, int purpose) {
    // A trust of 0 lets the purpose supply it, so this call can set the context's trust as well as
    // its purpose.
    return X509_STORE_CTX_purpose_inherit(ctx, 0, purpose, 0);
}

int X509_STORE_CTX_set_trust(X509_STORE_CTX *ctx, int trust) {
    return X509_STORE_CTX_purpose_inherit(ctx, 0, 0, trust);
}

// ---- Inputs and parameters ----------------------------------------------------------

void X509_STORE_CTX_set_cert(X509_STORE_CTX *ctx, X509 *x) { ctx->cert = x; }
X509 *X509_STORE_CTX_get0_cert(const X509_STORE_CTX *ctx) { return ctx->cert; }
// The stack stays the caller's: neither clear nor free releases it, so it must outlive its use
// here. The same holds for the CRLs, OCSP responses, raw key and DANE data set below.
void X509_STORE_CTX_set0_untrusted(X509_STORE_CTX *ctx, KOVREL_SK *sk) { ctx->untrusted = sk; }
KOVREL_SK *X509_STORE_CTX_get0_untrusted(const X509_STORE_CTX *ctx) { return ctx->untrusted; }
void X509_STORE_CTX_set0_crls(X509_STORE_CTX *ctx, KOVREL_SK *sk) { ctx->crls = sk; }
void X509_STORE_CTX_set0_ocsp_responses(X509_STORE_CTX *ctx, KOVREL_SK *sk) { ctx->ocsp_responses = sk; }
void X509_STORE_CTX_set0_rpk(X509_STORE_CTX *ctx, EVP_PKEY *rpk) { ctx->rpk = rpk; }
EVP_PKEY *X509_STORE_CTX_get0_rpk(const X509_STORE_CTX *ctx) { return ctx->rpk; }
void X509_STORE_CTX_set0_dane(X509_STORE_CTX *ctx, SSL_DANE *dane) { ctx->dane = dane; }

// Makes both issuer and subject lookups search sk instead of the store. Call it after init, which
// would reset these fields. The stack is borrowed.
void X509_STORE_CTX_set0_trusted_stack(X509_STORE_CTX *ctx, KOVREL_SK *sk) {
    ctx->other_ctx = sk;
    ctx->get_issuer = kvrl::x509::get_issuer_sk;
    ctx->lookup_certs = kvrl::x509::lookup_certs_sk;
}

// Takes ownership of param: the old set is freed here, and the new one by the next clear if the
// context has no parent. Pointers from X509_STORE_CTX_get0_param are invalid afterwards.
void X509_STORE_CTX_set0_param(X509_STORE_CTX *ctx, X509_VERIFY_PARAM *param) {
    X509_VERIFY_PARAM_free(ctx->param);
    ctx->param = param;
}

X509_VERIFY_PARAM *X509_STORE_CTX_get0_param(const X509_STORE_CTX *ctx) { return ctx->param; }

void X509_STORE_CTX_set_flags(X509_STORE_CTX *ctx, unsigned long flags) {
    X509_VERIFY_PARAM_set_flags(ctx->param, flags);
}

void X509_STORE_CTX_set_depth(X509_STORE_CTX *ctx, int depth) { X509_VERIFY_PARAM_set_depth(ctx->param, depth); }

void X509_STORE_CTX_set_time(X509_STORE_CTX *ctx, unsigned long, uint32_t t) {
    X509_VERIFY_PARAM_set_time(ctx->param, t);
}

int X509_STORE_CTX_set_ex_data(X509_STORE_CTX *ctx, int idx, void *data) {
    return CRYPTO_set_ex_data(&ctx->ex_data, idx, data);
}

void *X509_STORE_CTX_get_ex_data(const X509_STORE_CTX *ctx, int idx) {
    return CRYPTO_fetch_ex_data(&ctx->ex_data, idx);
}

// ---- Outcome ------------------------------------------------------------------------

int X509_STORE_CTX_get_error(const X509_STORE_CTX *ctx) { return ctx->error; }
void X509_STORE_CTX_set_error(X509_STORE_CTX *ctx, int err) { ctx->error = err; }
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX *ctx) { return ctx->error_depth; }
void X509_STORE_CTX_set_error_depth(X509_STORE_CTX *ctx, int depth) { ctx->error_depth = depth; }
X509 *X509_STORE_CTX_get_current_cert(const X509_STORE_CTX *ctx) { return ctx->current_cert; }
void X509_STORE_CTX_set_current_cert(X509_STORE_CTX *ctx, X509 *x) { ctx->current_cert = x; }
X509 *X509_STORE_CTX_get0_current_issuer(const X509_STORE_CTX *ctx) { return ctx->current_issuer; }
X509_CRL *X509_STORE_CTX_get0_current_crl(const X509_STORE_CTX *ctx) { return ctx->current_crl; }
void X509_STORE_CTX_set_current_reasons(X509_STORE_CTX *ctx, unsigned int reasons) { ctx->current_reasons = reasons; }
X509_STORE_CTX *X509_STORE_CTX_get0_parent_ctx(const X509_STORE_CTX *ctx) { return ctx->parent; }
KOVREL_SK *X509_STORE_CTX_get0_chain(const X509_STORE_CTX *ctx) { return ctx->chain; }

// The caller gets a stack of its own with a reference to each certificate, which stays valid after
// the context is cleared. The get0 form above lends the context's stack instead. Null means no
// chain or a failed copy.
KOVREL_SK *X509_STORE_CTX_get1_chain(const X509_STORE_CTX *ctx) {
    return ctx->chain != nullptr ? X509_chain_dup_up_ref(ctx->chain) : nullptr;
}

void X509_STORE_CTX_set0_verified_chain(X509_STORE_CTX *ctx, KOVREL_SK *sk) {
    // The old chain and its references are released first, so sk must not be the stack the context
    // already holds. The context owns sk from here on.
    chain_release(ctx->chain);
    ctx->chain = sk;
}

int X509_STORE_CTX_get_num_untrusted(const X509_STORE_CTX *ctx) { return ctx->num_untrusted; }
X509_POLICY_TREE *X509_STORE_CTX_get0_policy_tree(const X509_STORE_CTX *ctx) { return ctx->tree; }
int X509_STORE_CTX_get_explicit_policy(const X509_STORE_CTX *ctx) { return ctx->explicit_policy; }
X509_STORE *X509_STORE_CTX_get0_store(const X509_STORE_CTX *ctx) { return ctx->store; }

// ---- Operations ---------------------------------------------------------------------

void X509_STORE_CTX_set_verify_cb(X509_STORE_CTX *ctx, X509_STORE_CTX_verify_cb cb) { ctx->verify_cb = cb; }
X509_STORE_CTX_verify_cb X509_STORE_CTX_get_verify_cb(const X509_STORE_CTX *ctx) { return ctx->verify_cb; }
void X509_STORE_CTX_set_verify(X509_STORE_CTX *ctx, X509_STORE_CTX_verify_fn fn) { ctx->verify = fn; }
X509_STORE_CTX_verify_fn X509_STORE_CTX_get_verify(const X509_STORE_CTX *ctx) { return ctx->verify; }
void X509_STORE_CTX_set_get_crl(X509_STORE_CTX *ctx, X509_STORE_CTX_get_crl_fn fn) { ctx->get_crl = fn; }
X509_STORE_CTX_get_crl_fn X509_STORE_CTX_get_get_crl(const X509_STORE_CTX *ctx) { return ctx->get_crl; }
X509_STORE_CTX_get_issuer_fn X509_STORE_CTX_get_get_issuer(const X509_STORE_CTX *ctx) { return ctx->get_issuer; }
X509_STORE_CTX_check_issued_fn X509_STORE_CTX_get_check_issued(const X509_STORE_CTX *ctx) { return ctx->check_issued; }
X509_STORE_CTX_check_revocation_fn X509_STORE_CTX_get_check_revocation(const X509_STORE_CTX *ctx) {
    return ctx->check_revocation;
}
X509_STORE_CTX_check_crl_fn X509_STORE_CTX_get_check_crl(const X509_STORE_CTX *ctx) { return ctx->check_crl; }
X509_STORE_CTX_cert_crl_fn X509_STORE_CTX_get_cert_crl(const X509_STORE_CTX *ctx) { return ctx->cert_crl; }
X509_STORE_CTX_check_policy_fn X509_STORE_CTX_get_check_policy(const X509_STORE_CTX *ctx) { return ctx->check_policy; }
X509_STORE_CTX_lookup_certs_fn X509_STORE_CTX_get_lookup_certs(const X509_STORE_CTX *ctx) { return ctx->lookup_certs; }
X509_STORE_CTX_lookup_crls_fn X509_STORE_CTX_get_lookup_crls(const X509_STORE_CTX *ctx) { return ctx->lookup_crls; }
// Null if the store had no hook, or once a clear has taken it out to run it.
X509_STORE_CTX_cleanup_fn X509_STORE_CTX_get_cleanup(const X509_STORE_CTX *ctx) { return ctx->cleanup; }

}  // extern "C"
