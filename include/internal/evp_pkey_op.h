// The one operation-init path of the key layer's front ends (signature,
// key exchange, KEM, asymmetric cipher), and what a key context needs of
// an operation method kind.
//
// A front end is a method record (kvrl_evp_pkey_method_head first, then its
// slots), its binding table and fetch record (kvrl_method_kind), one
// kvrl_pkey_op_kind made from them by kvrl::pkey_op::kind<M>(), and thin
// calls.  An init runs:
//
//     kvrl_pkey_op_start(ctx, EVP_PKEY_OP_SIGN);      // ends the old operation, sets the code
//     kvrl::pkey_op::Picked p(kind);
//     switch (kvrl_pkey_op_pick(ctx, kind, nullptr, p)) { ... }   // the two-attempt fetch
//     if (!kvrl_pkey_op_attach(ctx, kind, p)) ...      // method into the context, new provider context
//     r = call_app(method->sign_init, ctx->algctx, p.keydata, params);
//
// The pick fetches the method by the name the context's key management
// gives for the operation (evp_keymgmt_util_operation_name): first in the
// context's library context with its query, then, when that gave no key
// data, from the key management's own provider.  In each attempt the key
// (and a second key, such as a KEM's authentication key) moves to the key
// management that the method's provider has for the key type, through the
// key object's export cache.  The pick raises nothing of its own: each
// front end turns its outcome into its errors and results, inside an error
// mark it places itself.
//
// The context keeps no kind of its own: the kind of its method follows
// from the group of its operation code (evp_pkey_ctx_op_kind), and the
// context reaches the operation's provider context only through it: to
// free and duplicate it and to route parameters to it.
#pragma once

#include "internal/bridge.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"

#include <type_traits>

using kvrl_pkey_set_ctx_params_fn = int (*)(void *algctx, const KVRL_PARAM params[]);
using kvrl_pkey_get_ctx_params_fn = int (*)(void *algctx, KVRL_PARAM params[]);
using kvrl_pkey_ctx_params_list_fn = const KVRL_PARAM *(*)(void *algctx, void *provctx);

// An operation method kind as the key context and the init path see it.
// The method is a record whose first member is its kvrl_evp_pkey_method_head.
struct kvrl_pkey_op_kind {
    const kvrl_method_kind *fetch;  // the operation number, store, construction and counting
    int group;                      // the EVP_PKEY_OP_* codes of the kind
    // The provider's operation context (null: refused), its free and its
    // duplicate (null: none, or the method has no duplicate).
    void *(*new_ctx)(void *method, const char *propq);
    void (*free_ctx)(void *method, void *algctx);
    void *(*dup_ctx)(void *method, void *algctx);
    // The method's context-parameter slots, null when absent.
    kvrl_pkey_set_ctx_params_fn (*set_ctx_params)(const void *method);
    kvrl_pkey_get_ctx_params_fn (*get_ctx_params)(const void *method);
    kvrl_pkey_ctx_params_list_fn (*settable_ctx_params)(const void *method);
    kvrl_pkey_ctx_params_list_fn (*gettable_ctx_params)(const void *method);
};

// The header of any operation method.
inline kvrl_evp_pkey_method_head *kvrl_pkey_op_head(void *method) {
    return static_cast<kvrl_evp_pkey_method_head *>(method);
}
inline const kvrl_evp_pkey_method_head *kvrl_pkey_op_head(const void *method) {
    return static_cast<const kvrl_evp_pkey_method_head *>(method);
}

// The outcome of choosing a context's operation method for its key.
enum class kvrl_pkey_pick {
    ok,
    no_keymgmt,       // the context has no key management
    no_key,           // the context has no key
    foreign_keymgmt,  // the key's own key management is not the context's
    no_name,          // the key management names no algorithm for the operation
    not_offered,      // the second attempt's fetch found nothing
    no_keydata,       // neither attempt brought key data for the key
    extra_failed,     // the second key could not move to the method's key management
};

namespace kvrl::pkey_op {

// What a pick holds: the method (one reference, until the context takes
// it), the key management of its provider (held until the init is done)
// and the key data of the key and of the second key there (the key
// objects' own).
class Picked {
  public:
    explicit Picked(const kvrl_pkey_op_kind &kind) noexcept : kind_(kind) {}
    ~Picked();
    Picked(const Picked &) = delete;
    Picked &operator=(const Picked &) = delete;

    // Gives back the method and the key management (a next attempt).
    void clear() noexcept;

    void *method = nullptr;
    EVP_KEYMGMT *keymgmt = nullptr;
    void *keydata = nullptr;
    void *extra_keydata = nullptr;

  private:
    const kvrl_pkey_op_kind &kind_;
};

// The kind record of a method record M: its slots reached by name, the
// provider context made with the provider's context (and the property
// query, for the kinds whose newctx takes it).
template <class M>
constexpr kvrl_pkey_op_kind kind(const kvrl_method_kind *fetch, int group) noexcept {
    static_assert(std::is_standard_layout_v<M>, "the method header must be the record's first member");
    return {
        fetch,
        group,
        [](void *m, const char *propq) -> void * {
            auto *r = static_cast<M *>(m);
            if (r->newctx == nullptr) {
                return nullptr;
            }
            if constexpr (std::is_invocable_v<decltype(M::newctx), void *, const char *>) {
                return kvrl::call_app(r->newctx, kvrl::evp::provctx_of(r), propq);
            } else {
                (void)propq;
                return kvrl::call_app(r->newctx, kvrl::evp::provctx_of(r));
            }
        },
        [](void *m, void *algctx) {
            auto *r = static_cast<M *>(m);
            if (r->freectx != nullptr && algctx != nullptr) {
                kvrl::call_app(r->freectx, algctx);
            }
        },
        [](void *m, void *algctx) -> void * {
            auto *r = static_cast<M *>(m);
            return r->dupctx != nullptr ? kvrl::call_app(r->dupctx, algctx) : nullptr;
        },
        [](const void *m) -> kvrl_pkey_set_ctx_params_fn { return static_cast<const M *>(m)->set_ctx_params; },
        [](const void *m) -> kvrl_pkey_get_ctx_params_fn { return static_cast<const M *>(m)->get_ctx_params; },
        [](const void *m) -> kvrl_pkey_ctx_params_list_fn { return static_cast<const M *>(m)->settable_ctx_params; },
        [](const void *m) -> kvrl_pkey_ctx_params_list_fn { return static_cast<const M *>(m)->gettable_ctx_params; },
    };
}

// The context's method when it runs an operation of the kind's group,
// else null.
template <class M>
M *method_of(const EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &k) noexcept {
    return ctx != nullptr && (ctx->operation & k.group) != 0 ? static_cast<M *>(ctx->op_method) : nullptr;
}

// The provider context of a method's provider.
inline void *provctx_of(const void *method) noexcept { return kvrl_provider_ctx(kvrl_pkey_op_head(method)->prov); }

// A fetch from one provider in its own library context, whose reference
// is the caller's; null for a null provider.
template <class M>
M *fetch_from_provider(KVRL_PROVIDER *prov, const kvrl_method_kind *kind, const char *name,
                       const char *propq) noexcept {
    if (prov == nullptr) {
        return nullptr;
    }
    return static_cast<M *>(kvrl_method_fetch(kvrl_provider_libctx(prov), prov, kind, name, propq));
}

}  // namespace kvrl::pkey_op

// The kinds of the four operation groups' methods.
extern const kvrl_pkey_op_kind kvrl_evp_keyexch_op;
extern const kvrl_pkey_op_kind kvrl_evp_signature_op;
extern const kvrl_pkey_op_kind kvrl_evp_asym_cipher_op;
extern const kvrl_pkey_op_kind kvrl_evp_kem_op;

// The kind of the method a context's operation holds, by the group of its
// code (derive, signature, asymmetric cipher, KEM); null for generation,
// import from data and no operation.
const kvrl_pkey_op_kind *evp_pkey_ctx_op_kind(const EVP_PKEY_CTX *ctx);

// Ends any operation of the context and stores the new code.
void kvrl_pkey_op_start(EVP_PKEY_CTX *ctx, int operation);
// Ends the operation and clears the code: a failed init's clean-up.
void kvrl_pkey_op_abort(EVP_PKEY_CTX *ctx);
// Fetches the kind's method for the context's key by the two-attempt rule
// and moves the key (and extra, when not null) to the method's provider.
kvrl_pkey_pick kvrl_pkey_op_pick(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, EVP_PKEY *extra,
                                 kvrl::pkey_op::Picked &out);
// For a method the caller chose: the key moved to the key management of
// the method's provider (fetched by the context's key type and query).
// The pick takes its own reference on the method.  ok, no_key or
// no_keydata.
kvrl_pkey_pick kvrl_pkey_op_adopt(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, void *method,
                                  kvrl::pkey_op::Picked &out);
// Moves the picked method into the context (the context takes the
// reference) and makes the provider's operation context with the
// context's query; false, with "initialization error" raised, when the
// context's operation code is outside the kind's group (no method taken
// in) or when the provider gives no context (the method then stays with
// the context until the operation ends).
[[nodiscard]] bool kvrl_pkey_op_attach(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, kvrl::pkey_op::Picked &picked);
// The same with the query the provider context is made with (the
// digest-and-sign init hands on its caller's).
[[nodiscard]] bool kvrl_pkey_op_attach(EVP_PKEY_CTX *ctx, const kvrl_pkey_op_kind &kind, kvrl::pkey_op::Picked &picked,
                                       const char *propq);
