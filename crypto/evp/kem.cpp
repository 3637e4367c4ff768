// The key-encapsulation front end: the KEM method built from a provider's
// dispatch table, its fetch and accessors, the init that sets a key context
// up for encapsulation or decapsulation (with or without the sender's key
// of the authenticated forms), and the two operations.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_op.h"

struct evp_kem_st {
    kvrl_evp_pkey_method_head h;
    void *(*newctx)(void *provctx);                                                // 1
    int (*encapsulate_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 2
    int (*encapsulate)(void *ctx, unsigned char *out, size_t *outlen, unsigned char *secret,
                       size_t *secretlen);                                         // 3
    int (*decapsulate_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 4
    int (*decapsulate)(void *ctx, unsigned char *secret, size_t *secretlen, const unsigned char *in,
                       size_t inlen);                                                                      // 5
    void (*freectx)(void *ctx);                                                                            // 6
    void *(*dupctx)(void *ctx);                                                                            // 7
    int (*get_ctx_params)(void *ctx, KVRL_PARAM params[]);                                                 // 8
    const KVRL_PARAM *(*gettable_ctx_params)(void *ctx, void *provctx);                                    // 9
    int (*set_ctx_params)(void *ctx, const KVRL_PARAM params[]);                                           // 10
    const KVRL_PARAM *(*settable_ctx_params)(void *ctx, void *provctx);                                    // 11
    int (*auth_encapsulate_init)(void *ctx, void *provkey, void *authprivkey, const KVRL_PARAM params[]);  // 12
    int (*auth_decapsulate_init)(void *ctx, void *provkey, void *authpubkey, const KVRL_PARAM params[]);   // 13
};

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts: the context pair, the functions of each
// direction and the two parameter pairs.
enum : int { kContext = 1, kEncap, kDecap, kGetPair, kSetPair };

constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_KEM::newctx>(KVRL_FUNC_KEM_NEWCTX, kContext),
    field<&EVP_KEM::encapsulate_init>(KVRL_FUNC_KEM_ENCAPSULATE_INIT, kEncap),
    field<&EVP_KEM::encapsulate>(KVRL_FUNC_KEM_ENCAPSULATE, kEncap),
    field<&EVP_KEM::auth_encapsulate_init>(KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT, kEncap),
    field<&EVP_KEM::decapsulate_init>(KVRL_FUNC_KEM_DECAPSULATE_INIT, kDecap),
    field<&EVP_KEM::decapsulate>(KVRL_FUNC_KEM_DECAPSULATE, kDecap),
    field<&EVP_KEM::auth_decapsulate_init>(KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT, kDecap),
    field<&EVP_KEM::freectx>(KVRL_FUNC_KEM_FREECTX, kContext), field<&EVP_KEM::dupctx>(KVRL_FUNC_KEM_DUPCTX),
    field<&EVP_KEM::get_ctx_params>(KVRL_FUNC_KEM_GET_CTX_PARAMS, kGetPair),
    field<&EVP_KEM::gettable_ctx_params>(KVRL_FUNC_KEM_GETTABLE_CTX_PARAMS, kGetPair),
    field<&EVP_KEM::set_ctx_params>(KVRL_FUNC_KEM_SET_CTX_PARAMS, kSetPair),
    field<&EVP_KEM::settable_ctx_params>(KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, kSetPair));

// Both directions offer the same forms: none, the plain pair, or the pair
// with its authenticated init.
bool usable(const kvrl::dispatch::Counts &n, const EVP_KEM &) {
    const auto direction = [](int c) { return c == 0 || c == 2 || c == 3; };
    return n[kContext] == 2 && direction(n[kEncap]) && n[kEncap] == n[kDecap] && n[kGetPair] != 1 && n[kSetPair] != 1;
}

constexpr kvrl_method_kind kFetch = {KVRL_OP_KEM, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_kem_from_algorithm,
                                     evp_kem_store_add_ref, evp_kem_store_release};

EVP_KEM *kem_of(const EVP_PKEY_CTX *ctx) { return kvrl::pkey_op::method_of<EVP_KEM>(ctx, kvrl_evp_kem_op); }

// A failed init: the error, the operation ended, the code cleared.
int fail(EVP_PKEY_CTX *ctx, int reason, int result = 0) {
    KVRL_RAISE(ERR_LIB_EVP, reason);
    kvrl_pkey_op_abort(ctx);
    return result;
}

// Whether the authentication key is of the key's type: the same legacy
// type id, or, for two provider keys of a type without a legacy method
// (one made by generation carries its context's type id, one made from
// parameters none), key managements that answer to one type name.
bool same_type(const EVP_PKEY *a, const EVP_PKEY *b) {
    if (a->type == b->type) {
        return true;
    }
    if (a->legacy_meth != nullptr || b->legacy_meth != nullptr || a->keymgmt == nullptr || b->keymgmt == nullptr ||
        (a->type != EVP_PKEY_KEYMGMT && b->type != EVP_PKEY_KEYMGMT)) {
        return false;
    }
    const char *name = EVP_KEYMGMT_get0_type_name(b->keymgmt);
    return name != nullptr && EVP_KEYMGMT_has_name(a->keymgmt, name) == 1;
}

int evp_kem_init(EVP_PKEY_CTX *ctx, int operation, const KVRL_PARAM params[], EVP_PKEY *authkey) {
    if (ctx == nullptr || ctx->keytype == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    kvrl_pkey_op_start(ctx, operation);
    if (ctx->pkey == nullptr) {
        return fail(ctx, EVP_R_NO_KEY_SET);
    }
    if (authkey != nullptr && !same_type(authkey, ctx->pkey)) {
        // The code stays set, without provider context.
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES);
        return 0;
    }
    kvrl::pkey_op::Picked picked(kvrl_evp_kem_op);
    switch (kvrl_pkey_op_pick(ctx, kvrl_evp_kem_op, authkey, picked)) {
    case kvrl_pkey_pick::ok:
        break;
    case kvrl_pkey_pick::foreign_keymgmt:
        return fail(ctx, ERR_R_INTERNAL_ERROR);
    case kvrl_pkey_pick::no_keymgmt:
        // A provider key cannot belong to a context without a key
        // management; a key without one leaves nothing to name the
        // operation.
        return fail(ctx, ctx->pkey->keymgmt != nullptr ? ERR_R_INTERNAL_ERROR : EVP_R_INITIALIZATION_ERROR);
    case kvrl_pkey_pick::not_offered:
        return fail(ctx, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, -2);
    default:  // no name for the operation, no key data, or the sender's key cannot follow
        return fail(ctx, EVP_R_INITIALIZATION_ERROR);
    }
    void *keydata = picked.keydata;
    void *authdata = picked.extra_keydata;
    if (!kvrl_pkey_op_attach(ctx, kvrl_evp_kem_op, picked)) {
        kvrl_pkey_op_abort(ctx);
        return 0;
    }
    const EVP_KEM *k = kem_of(ctx);
    int r = 0;
    if (operation == EVP_PKEY_OP_ENCAPSULATE) {
        if (authkey != nullptr ? k->auth_encapsulate_init == nullptr : k->encapsulate_init == nullptr) {
            return fail(ctx, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, -2);
        }
        r = authkey != nullptr ? call_app(k->auth_encapsulate_init, ctx->algctx, keydata, authdata, params)
                               : call_app(k->encapsulate_init, ctx->algctx, keydata, params);
    } else {
        if (authkey != nullptr ? k->auth_decapsulate_init == nullptr : k->decapsulate_init == nullptr) {
            return fail(ctx, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, -2);
        }
        r = authkey != nullptr ? call_app(k->auth_decapsulate_init, ctx->algctx, keydata, authdata, params)
                               : call_app(k->decapsulate_init, ctx->algctx, keydata, params);
    }
    if (r <= 0) {
        kvrl_pkey_op_abort(ctx);
        return r;
    }
    return 1;
}

// The method of a context ready for the operation, or null with the
// answer in result.
template <class Slot>
const EVP_KEM *ready(EVP_PKEY_CTX *ctx, int operation, Slot EVP_KEM::*slot, int &result) {
    if (ctx->operation != operation) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        result = -1;
        return nullptr;
    }
    const EVP_KEM *k = kem_of(ctx);
    if (k == nullptr || ctx->algctx == nullptr || k->*slot == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        result = -2;
        return nullptr;
    }
    return k;
}

}  // namespace

const kvrl_pkey_op_kind kvrl_evp_kem_op = kvrl::pkey_op::kind<EVP_KEM>(&kFetch, EVP_PKEY_OP_TYPE_KEM);

void *evp_kem_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    return kvrl::evp::from_algorithm(name_id, algo, prov, counted, kFields, usable);
}

int evp_kem_store_add_ref(void *kem) { return kvrl::evp::add_ref(static_cast<EVP_KEM *>(kem)); }
void evp_kem_store_release(void *kem) { kvrl::evp::release(static_cast<EVP_KEM *>(kem)); }

EVP_KEM *evp_kem_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    return kvrl::pkey_op::fetch_from_provider<EVP_KEM>(prov, &kFetch, name, propq);
}

int evp_kem_name_id(const EVP_KEM *kem) { return kem != nullptr ? kem->h.name_id : 0; }

extern "C" {

EVP_KEM *EVP_KEM_fetch_named(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return kvrl::evp::for_caller(static_cast<EVP_KEM *>(evp_generic_fetch(
        ctx, kFetch.operation, algorithm, properties, kFetch.new_method, kFetch.up_ref, kFetch.free_method)));
}

int EVP_KEM_add_ref(EVP_KEM *kem) { return kvrl::evp::counted_add_ref(kem); }

void EVP_KEM_release(EVP_KEM *kem) { kvrl::evp::counted_release(kem); }

const KVRL_PROVIDER *EVP_KEM_get0_prov(const EVP_KEM *kem) { return kem != nullptr ? kem->h.prov : nullptr; }

const char *EVP_KEM_get0_type_name(const EVP_KEM *kem) { return kem != nullptr ? kem->h.type_name : nullptr; }

const char *EVP_KEM_get0_descr(const EVP_KEM *kem) { return kem != nullptr ? kem->h.description : nullptr; }

int EVP_KEM_has_name(const EVP_KEM *kem, const char *name) { return kvrl::evp::is_a(kem, name); }

void EVP_KEM_for_each_provided(KVRL_LIB_CTX *libctx, EVP_KEM_provided_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_KEM, EVP_KEM_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kFetch.operation, decltype(d)::call, &d, kFetch.new_method, kFetch.up_ref,
                       kFetch.free_method);
}

int EVP_KEM_for_each_name(const EVP_KEM *kem, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(kem, fn, data);
}

const KVRL_PARAM *EVP_KEM_list_gettable_ctx_params(const EVP_KEM *kem) {
    return kvrl::evp::ctx_table(kem, &EVP_KEM::gettable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_KEM_list_settable_ctx_params(const EVP_KEM *kem) {
    return kvrl::evp::ctx_table(kem, &EVP_KEM::settable_ctx_params, nullptr);
}

int EVP_PKEY_init_encapsulate(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_kem_init(ctx, EVP_PKEY_OP_ENCAPSULATE, params, nullptr);
}

int EVP_PKEY_init_auth_encapsulate(EVP_PKEY_CTX *ctx, EVP_PKEY *authpriv, const KVRL_PARAM params[]) {
    return authpriv != nullptr ? evp_kem_init(ctx, EVP_PKEY_OP_ENCAPSULATE, params, authpriv) : 0;
}

int EVP_PKEY_init_decapsulate(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    return evp_kem_init(ctx, EVP_PKEY_OP_DECAPSULATE, params, nullptr);
}

int EVP_PKEY_init_auth_decapsulate(EVP_PKEY_CTX *ctx, EVP_PKEY *authpub, const KVRL_PARAM params[]) {
    return authpub != nullptr ? evp_kem_init(ctx, EVP_PKEY_OP_DECAPSULATE, params, authpub) : 0;
}

int EVP_PKEY_encapsulate(EVP_PKEY_CTX *ctx, unsigned char *wrapped, size_t *wrappedlen, unsigned char *secret,
                         size_t *secretlen) {
    if (ctx == nullptr) {
        return 0;
    }
    int result = 0;
    const EVP_KEM *k = ready(ctx, EVP_PKEY_OP_ENCAPSULATE, &EVP_KEM::encapsulate, result);
    if (k == nullptr) {
        return result;
    }
    // A wrapped key without its secret would be lost; a buffer without
    // its length cannot be written.
    if ((wrapped != nullptr && secret == nullptr) || wrappedlen == nullptr || secretlen == nullptr) {
        return 0;
    }
    return call_app(k->encapsulate, ctx->algctx, wrapped, wrappedlen, secret, secretlen);
}

int EVP_PKEY_decapsulate(EVP_PKEY_CTX *ctx, unsigned char *secret, size_t *secretlen, const unsigned char *wrapped,
                         size_t wrappedlen) {
    // A secret buffer needs its length as well.
    if (ctx == nullptr || wrapped == nullptr || wrappedlen == 0 || secretlen == nullptr) {
        return 0;
    }
    int result = 0;
    const EVP_KEM *k = ready(ctx, EVP_PKEY_OP_DECAPSULATE, &EVP_KEM::decapsulate, result);
    if (k == nullptr) {
        return result;
    }
    return call_app(k->decapsulate, ctx->algctx, secret, secretlen, wrapped, wrappedlen);
}

}  // extern "C"
