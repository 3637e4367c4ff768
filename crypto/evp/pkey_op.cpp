// The operation-init path shared by the key layer's front ends: choosing
// the operation's method for the context's key, moving the key to that
// method's provider, and making the provider's operation context.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_op.h"
#include "internal/provider.h"

namespace {

// One attempt's second half: the key management the method's provider has
// for the context's key type, and the key (and extra) moved to it.
bool move_keys(EVP_PKEY_CTX *ctx, kvrl::pkey_op::Picked &p, EVP_PKEY *extra, bool &extra_failed) {
    KVRL_PROVIDER *prov = kvrl_pkey_op_head(p.method)->prov;
    p.keymgmt = evp_keymgmt_fetch_from_provider(prov, EVP_KEYMGMT_get0_type_name(ctx->keymgmt), ctx->propquery);
    if (p.keymgmt == nullptr) {
        return false;
    }
    p.keydata = evp_pkey_export_to_keymgmt(ctx->pkey, ctx->libctx, &p.keymgmt, ctx->propquery);
    if (p.keydata == nullptr) {
        return false;
    }
    if (extra != nullptr) {
        EVP_KEYMGMT *same = p.keymgmt;
        evp_keymgmt_hold(same);
        p.extra_keydata = evp_pkey_export_to_keymgmt(extra, ctx->libctx, &same, ctx->propquery);
        evp_keymgmt_drop(same);
        if (p.extra_keydata == nullptr) {
            extra_failed = true;
            return false;
        }
    }
    return true;
}

}  // namespace

kvrl::pkey_op::Picked::~Picked() { clear(); }

void kvrl::pkey_op::Picked::clear() noexcept {
    if (method != nullptr) {
        kind_.fetch->free_method(method);
        method = nullptr;
    }
    evp_keymgmt_drop(keymgmt);
    keymgmt = nullptr;
    keydata = nullptr;
    extra_keydata = nullptr;
}

void kvrl_pkey_op_start(EVP_PKEY_CTX *ctx, int operation) {
    evp_pkey_ctx_drop_operation(ctx);
    ctx->operation = operation;
}

void kvrl_pkey_op_abort(EVP_PKEY_CTX *ctx) {
    evp_pkey_ctx_drop_operation(ctx);
    ctx->operation = EVP_PKEY_OP_UNDEFINED;
}

kvrl_pkey_pick kvrl_pkey_op_pick(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, EVP_PKEY *extra,
                                 kvrl::pkey_op::Picked &out) {
    if (ctx->keymgmt == nullptr) {
        return kvrl_pkey_pick::no_keymgmt;
    }
    if (ctx->pkey == nullptr) {
        return kvrl_pkey_pick::no_key;
    }
    if (ctx->pkey->keymgmt != nullptr && ctx->pkey->keymgmt != ctx->keymgmt) {
        return kvrl_pkey_pick::foreign_keymgmt;
    }
    const char *name = evp_keymgmt_util_operation_name(ctx->keymgmt, kind.fetch->operation);
    if (name == nullptr) {
        return kvrl_pkey_pick::no_name;
    }
    bool extra_failed = false;
    // First from wherever the context's query finds it.
    out.method = evp_generic_fetch(ctx->libctx, kind.fetch->operation, name, ctx->propquery, kind.fetch->new_method,
                                   kind.fetch->up_ref, kind.fetch->free_method);
    if (out.method != nullptr && move_keys(ctx, out, extra, extra_failed)) {
        return kvrl_pkey_pick::ok;
    }
    if (extra_failed) {
        return kvrl_pkey_pick::extra_failed;
    }
    out.clear();
    // Then from the provider that holds the key's management.
    KVRL_PROVIDER *prov = ctx->keymgmt->h.prov;
    if (prov == nullptr || (out.method = evp_generic_fetch_from_prov(prov, kind.fetch->operation, name, ctx->propquery,
                                                                     kind.fetch->new_method, kind.fetch->up_ref,
                                                                     kind.fetch->free_method)) == nullptr) {
        return kvrl_pkey_pick::not_offered;
    }
    if (move_keys(ctx, out, extra, extra_failed)) {
        return kvrl_pkey_pick::ok;
    }
    out.clear();
    return extra_failed ? kvrl_pkey_pick::extra_failed : kvrl_pkey_pick::no_keydata;
}

kvrl_pkey_pick kvrl_pkey_op_adopt(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, void *method,
                                  kvrl::pkey_op::Picked &out) {
    if (ctx->keymgmt == nullptr) {
        return kvrl_pkey_pick::no_keymgmt;
    }
    if (ctx->pkey == nullptr) {
        return kvrl_pkey_pick::no_key;
    }
    (void)kind.fetch->up_ref(method);
    out.method = method;
    bool extra_failed = false;
    if (!move_keys(ctx, out, nullptr, extra_failed)) {
        out.clear();
        return kvrl_pkey_pick::no_keydata;
    }
    return kvrl_pkey_pick::ok;
}

bool kvrl_pkey_op_attach(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, kvrl::pkey_op::Picked &picked) {
    return kvrl_pkey_op_attach(ctx, kind, picked, ctx->propquery);
}

bool kvrl_pkey_op_attach(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, kvrl::pkey_op::Picked &picked,
                         const char *propq) {
    // The context frees and routes to its method as the record its
    // operation's group names: a code of another group (an init asked for
    // an operation its front end does not run) takes no method in.
    if ((ctx->operation & kind.group) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return false;
    }
    ctx->op_method = picked.method;
    picked.method = nullptr;
    ctx->algctx = kind.new_ctx(ctx->op_method, propq);
    if (ctx->algctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return false;
    }
    return true;
}
