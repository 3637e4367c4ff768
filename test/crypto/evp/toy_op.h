// Test support: a front end of the toy operation (toy_keys.h), written the
// way every front end of the key layer is: a method record that starts
// with the shared header, its binding table, its fetch kind, the key
// context's operation kind, and an init over the one operation-init path.
#pragma once

#include "test/support/toy_keys.h"

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey_op.h"

namespace kvrl_toy_op {

struct ToyOpMethod {
    kvrl_evp_pkey_method_head h;
    void *(*newctx)(void *provctx, const char *propq);
    int (*init)(void *opctx, void *keydata, const KVRL_PARAM params[]);
    void (*freectx)(void *opctx);
    void *(*dupctx)(void *opctx);
    int (*set_ctx_params)(void *opctx, const KVRL_PARAM params[]);
    const KVRL_PARAM *(*settable_ctx_params)(void *opctx, void *provctx);
    int (*get_ctx_params)(void *opctx, KVRL_PARAM params[]);
    const KVRL_PARAM *(*gettable_ctx_params)(void *opctx, void *provctx);
};

namespace toy = kvrl_test::toy;
using kvrl::dispatch::field;

enum : int { kContext = 1, kInit };

inline constexpr auto kFields = kvrl::dispatch::fields(
    field<&ToyOpMethod::newctx>(toy::kOpNewCtx, kContext), field<&ToyOpMethod::init>(toy::kOpInit, kInit),
    field<&ToyOpMethod::freectx>(toy::kOpFreeCtx, kContext), field<&ToyOpMethod::dupctx>(toy::kOpDupCtx),
    field<&ToyOpMethod::set_ctx_params>(toy::kOpSetParams), field<&ToyOpMethod::settable_ctx_params>(toy::kOpSettable),
    field<&ToyOpMethod::get_ctx_params>(toy::kOpGetParams), field<&ToyOpMethod::gettable_ctx_params>(toy::kOpGettable));

inline void *from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    ToyOpMethod *m = kvrl::evp::from_algorithm(
        name_id, algo, no_store, kFields,
        [](const kvrl::dispatch::Counts &n, const ToyOpMethod &) { return n[kContext] == 2 && n[kInit] == 1; });
    return m != nullptr ? kvrl::evp::attach_provider(m, prov) : nullptr;
}
inline int store_add_ref(void *m) { return kvrl::evp::add_ref(static_cast<ToyOpMethod *>(m)); }
inline void store_release(void *m) { kvrl::evp::release(static_cast<ToyOpMethod *>(m)); }

inline constexpr kvrl_method_kind kFetch = {toy::kToyOperation, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, from_algorithm,
                                            store_add_ref, store_release};
// The toy operation serves, in these tests, under the codes of the
// signature group (so that the signature paths of the context apply) or
// of derivation.
inline constexpr kvrl_pkey_op_kind kKind = kvrl::pkey_op::kind<ToyOpMethod>(&kFetch, EVP_PKEY_OP_TYPE_SIG);
inline constexpr kvrl_pkey_op_kind kDeriveKind = kvrl::pkey_op::kind<ToyOpMethod>(&kFetch, EVP_PKEY_OP_TYPE_DERIVE);

// The init of the toy front end: 1 ready; 0 when the set-up or the
// provider fails (the operation ended); -1 for a null context; -2 when no
// implementation fits the key (the code stays, without provider context).
inline int init(EVP_PKEY_CTX *ctx, int operation, const KVRL_PARAM params[], const kvrl_pkey_op_kind &kind = kKind) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    kvrl_pkey_op_start(ctx, operation);
    ERR_place_mark();
    kvrl::pkey_op::Picked picked(kind);
    switch (kvrl_pkey_op_pick(ctx, kind, nullptr, picked)) {
    case kvrl_pkey_pick::ok:
        break;
    case kvrl_pkey_pick::no_keymgmt:
    case kvrl_pkey_pick::not_offered:
    case kvrl_pkey_pick::no_keydata:
        ERR_unwind_to_mark();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    case kvrl_pkey_pick::no_key:
        ERR_drop_last_mark();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
        kvrl_pkey_op_abort(ctx);
        return 0;
    default:
        ERR_drop_last_mark();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        kvrl_pkey_op_abort(ctx);
        return 0;
    }
    ERR_unwind_to_mark();
    if (!kvrl_pkey_op_attach(ctx, kind, picked)) {
        kvrl_pkey_op_abort(ctx);
        return 0;
    }
    auto *m = kvrl::pkey_op::method_of<ToyOpMethod>(ctx, kind);
    const int r = kvrl::call_app(m->init, ctx->algctx, picked.keydata, params);
    if (r <= 0) {
        kvrl_pkey_op_abort(ctx);
        return r;
    }
    return 1;
}

}  // namespace kvrl_toy_op
