// Test support: a front end of the toy operation (toy_keys.h), written the
// way every front end of the key layer is: a method record that starts
// with the shared header, its binding table, its fetch kind, the key
// context's operation kind, and an init over the one operation-init path.
//
// A context knows the kind of its method by its operation's group, so the
// toy operation's functions sit in the records of those groups: in a
// signature record (its init serving every signature operation) for the
// signature codes, and, fetched under an operation number of its own, in a
// key-exchange record for derivation.
#pragma once

#include "test/support/toy_keys.h"

#include "internal/err.h"
#include "internal/evp_keyexch.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey_op.h"
#include "internal/evp_signature.h"

namespace kvrl_toy_op {

namespace toy = kvrl_test::toy;
using kvrl::dispatch::field;

enum : int { kContext = 1, kInit };

template <class M, int NewCtx, auto Init>
inline constexpr auto kFields = kvrl::dispatch::fields(
    field<&M::newctx>(NewCtx, kContext), field<Init>(toy::kOpInit, kInit),
    field<&M::freectx>(toy::kOpFreeCtx, kContext), field<&M::dupctx>(toy::kOpDupCtx),
    field<&M::set_ctx_params>(toy::kOpSetParams), field<&M::settable_ctx_params>(toy::kOpSettable),
    field<&M::get_ctx_params>(toy::kOpGetParams), field<&M::gettable_ctx_params>(toy::kOpGettable));

template <class M, int NewCtx, auto Init>
void *from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    M *m = kvrl::evp::from_algorithm(
        name_id, algo, no_store, kFields<M, NewCtx, Init>,
        [](const kvrl::dispatch::Counts &n, const M &) { return n[kContext] == 2 && n[kInit] == 1; });
    return m != nullptr ? kvrl::evp::attach_provider(m, prov) : nullptr;
}
template <class M>
int store_add_ref(void *m) {
    return kvrl::evp::add_ref(static_cast<M *>(m));
}
template <class M>
void store_release(void *m) {
    kvrl::evp::release(static_cast<M *>(m));
}

using ToyOpMethod = EVP_SIGNATURE;

inline constexpr kvrl_method_kind kFetch = {toy::kToyOperation, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                            from_algorithm<EVP_SIGNATURE, toy::kOpNewCtx, &EVP_SIGNATURE::sign_init>,
                                            store_add_ref<EVP_SIGNATURE>, store_release<EVP_SIGNATURE>};
inline constexpr kvrl_method_kind kDeriveFetch = {toy::kToyDeriveOperation, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                                  from_algorithm<EVP_KEYEXCH, toy::kOpNewCtxPlain, &EVP_KEYEXCH::init>,
                                                  store_add_ref<EVP_KEYEXCH>, store_release<EVP_KEYEXCH>};
inline constexpr kvrl_pkey_op_kind kKind = kvrl::pkey_op::kind<EVP_SIGNATURE>(&kFetch, EVP_PKEY_OP_TYPE_SIG);
inline constexpr kvrl_pkey_op_kind kDeriveKind =
    kvrl::pkey_op::kind<EVP_KEYEXCH>(&kDeriveFetch, EVP_PKEY_OP_TYPE_DERIVE);

// The toy init of a method of either record.
inline int call_init(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, void *keydata, const KVRL_PARAM params[]) {
    if (&kind == &kDeriveKind) {
        return kvrl::call_app(kvrl::pkey_op::method_of<EVP_KEYEXCH>(ctx, kind)->init, ctx->algctx, keydata, params);
    }
    return kvrl::call_app(kvrl::pkey_op::method_of<EVP_SIGNATURE>(ctx, kind)->sign_init, ctx->algctx, keydata, params);
}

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
    const int r = call_init(ctx, kind, picked.keydata, params);
    if (r <= 0) {
        kvrl_pkey_op_abort(ctx);
        return r;
    }
    return 1;
}

}  // namespace kvrl_toy_op
