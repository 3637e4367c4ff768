// The key-exchange front end: the method built from a provider's dispatch
// table, its fetch and accessors, the derive init, the peer key and the
// derivation of a shared secret.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"
#include "internal/evp_keyexch.h"
#include "internal/evp_pkey_op.h"
#include "internal/evp_skey.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts: the three context functions with a derive
// function, and the two parameter pairs.
enum : int { kCore = 1, kSetPair, kGetPair };

// Ties each function number of a provider's table to a member of the method. Fields given a count
// are tallied for usable; derive and derive_skey have none because either of them is enough, and
// set_peer and dupctx have none because they are optional.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_KEYEXCH::newctx>(KVRL_FUNC_KEYEXCH_NEWCTX, kCore),
    field<&EVP_KEYEXCH::init>(KVRL_FUNC_KEYEXCH_INIT, kCore), field<&EVP_KEYEXCH::derive>(KVRL_FUNC_KEYEXCH_DERIVE),
    field<&EVP_KEYEXCH::set_peer>(KVRL_FUNC_KEYEXCH_SET_PEER),
    field<&EVP_KEYEXCH::freectx>(KVRL_FUNC_KEYEXCH_FREECTX, kCore),
    field<&EVP_KEYEXCH::dupctx>(KVRL_FUNC_KEYEXCH_DUPCTX),
    field<&EVP_KEYEXCH::set_ctx_params>(KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, kSetPair),
    field<&EVP_KEYEXCH::settable_ctx_params>(KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, kSetPair),
    field<&EVP_KEYEXCH::get_ctx_params>(KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, kGetPair),
    field<&EVP_KEYEXCH::gettable_ctx_params>(KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, kGetPair),
    field<&EVP_KEYEXCH::derive_skey>(KVRL_FUNC_KEYEXCH_DERIVE_SKEY));

// Decides whether a provider's table makes a working method. The core count must be 3, for newctx,
// init and freectx, and at least one derive function must be there. A parameter pair may be absent
// (0) or complete (2): a table with set_ctx_params but no settable_ctx_params counts 1 and is
// refused.
bool usable(const kvrl::dispatch::Counts &n, const EVP_KEYEXCH &k) {
    const bool derives = k.derive != nullptr || k.derive_skey != nullptr;
    return n[kCore] == 3 && derives && n[kSetPair] != 1 && n[kGetPair] != 1;
}

// The fetch, the walk over provided methods and the operation kind all take their constructor and
// reference functions from this one record.
constexpr kvrl_method_kind kFetch = {KVRL_OP_KEYEXCH, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_keyexch_from_algorithm,
                                     evp_keyexch_store_add_ref, evp_keyexch_store_release};

// The callers that run after the init check the result for null before they use it.
EVP_KEYEXCH *exchange_of(const EVP_PKEY_CTX *ctx) {
    return kvrl::pkey_op::method_of<EVP_KEYEXCH>(ctx, kvrl_evp_keyexch_op);
}

// A failed init: the operation ends.
int clean_up(EVP_PKEY_CTX *ctx) {
    // Ending the operation keeps a context whose init failed from being taken for one ready to
    // derive. The 0 lets callers fail in a single return statement.
    kvrl_pkey_op_abort(ctx);
    return 0;
}

// A context for a key management without key (a KDF reached through a
// derive context) gets an empty key of the method.
[[nodiscard]] bool give_empty_key(EVP_PKEY_CTX *ctx) {
    EVP_PKEY *pk = EVP_PKEY_new();
    void *keydata = nullptr;
    // The order matters: the key is first bound to the key management, then that management makes
    // the key data. If any step fails, the half-built key is released and the context stays as it
    // was.
    if (pk == nullptr || !EVP_PKEY_set_type_by_keymgmt(pk, ctx->keymgmt) ||
        (keydata = evp_keymgmt_new_keydata(ctx->keymgmt, nullptr)) == nullptr) {
        EVP_PKEY_release(pk);
        return false;
    }
    pk->keydata = keydata;
    // The context takes over the key here, once it is complete.
    ctx->pkey = pk;
    return true;
}

// A derive context's derivations into an opaque key; into memory, every
// one of the keylen bytes or a failure.
struct DeriveSkey {
    // The context and its method are borrowed for the length of one EVP_PKEY_derive_SKEY call.
    EVP_PKEY_CTX *ctx;
    EVP_KEYEXCH *k;
    static void *into_keydata(void *arg, const char *key_type, void *provctx, void (*import)(void), size_t keylen,
                              const KVRL_PARAM params[]) {
        auto *d = static_cast<DeriveSkey *>(arg);
        // The import function arrives as a plain function pointer and is cast back to the callback
        // type that derive_skey takes. The provider's result is passed on unchecked, null
        // included.
        return call_app(d->k->derive_skey, d->ctx->algctx, key_type, provctx, reinterpret_cast<KVRL_CALLBACK>(import),
                        keylen, params);
    }
    static bool into_memory(void *arg, unsigned char *out, size_t keylen) {
        auto *d = static_cast<DeriveSkey *>(arg);
        // Goes in as the room available and comes back as the number of bytes written.
        size_t got = keylen;
        if (call_app(d->k->derive, d->ctx->algctx, out, &got, keylen) <= 0) {
            return false;
        }
        // A shorter secret is refused rather than returned with an unfilled tail: asked for 32
        // bytes, a derivation that yields 20 fails.
        if (got != keylen) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return false;
        }
        return true;
    }
};

}  // namespace

// The key-exchange method kind is built from a record whose new-context
// function takes the provider context alone.
const kvrl_pkey_op_kind kvrl_evp_keyexch_op = kvrl::pkey_op::kind<EVP_KEYEXCH>(&kFetch, EVP_PKEY_OP_TYPE_DERIVE);

void *evp_keyexch_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    // kFields and usable carry the rules special to key exchange; the shared builder does the
    // rest.
    return kvrl::evp::from_algorithm(name_id, algo, prov, counted, kFields, usable);
}

// The method store works on untyped pointers, so these two wrappers restore the type before the
// shared reference functions run.
int evp_keyexch_store_add_ref(void *k) { return kvrl::evp::add_ref(static_cast<EVP_KEYEXCH *>(k)); }
void evp_keyexch_store_release(void *k) { kvrl::evp::release(static_cast<EVP_KEYEXCH *>(k)); }

EVP_KEYEXCH *evp_keyexch_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    return kvrl::pkey_op::fetch_from_provider<EVP_KEYEXCH>(prov, &kFetch, name, propq);
}

// A null exchange gives 0.
int evp_keyexch_name_id(const EVP_KEYEXCH *exchange) { return exchange != nullptr ? exchange->h.name_id : 0; }

extern "C" {

EVP_KEYEXCH *EVP_KEYEXCH_fetch_named(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return kvrl::evp::for_caller(static_cast<EVP_KEYEXCH *>(evp_generic_fetch(
        ctx, kFetch.operation, algorithm, properties, kFetch.new_method, kFetch.up_ref, kFetch.free_method)));
}

int EVP_KEYEXCH_add_ref(EVP_KEYEXCH *exchange) { return kvrl::evp::counted_add_ref(exchange); }

void EVP_KEYEXCH_release(EVP_KEYEXCH *exchange) { kvrl::evp::counted_release(exchange); }

const KVRL_PROVIDER *EVP_KEYEXCH_get0_prov(const EVP_KEYEXCH *exchange) {
    return exchange != nullptr ? exchange->h.prov : nullptr;
}

const char *EVP_KEYEXCH_get0_type_name(const EVP_KEYEXCH *exchange) {
    return exchange != nullptr ? exchange->h.type_name : nullptr;
}

const char *EVP_KEYEXCH_get0_descr(const EVP_KEYEXCH *exchange) {
    return exchange != nullptr ? exchange->h.description : nullptr;
}

int EVP_KEYEXCH_has_name(const EVP_KEYEXCH *exchange, const char *name) { return kvrl::evp::is_a(exchange, name); }

void EVP_KEYEXCH_for_each_provided(KVRL_LIB_CTX *libctx, EVP_KEYEXCH_provided_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_KEYEXCH, EVP_KEYEXCH_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kFetch.operation, decltype(d)::call, &d, kFetch.new_method, kFetch.up_ref,
                       kFetch.free_method);
}

int EVP_KEYEXCH_for_each_name(const EVP_KEYEXCH *exchange, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(exchange, fn, data);
}

const KVRL_PARAM *EVP_KEYEXCH_list_gettable_ctx_params(const EVP_KEYEXCH *exchange) {
    if (exchange == nullptr || exchange->gettable_ctx_params == nullptr) {
        return nullptr;
    }
    // No operation is running, so the provider gets its own context and null in place of an
    // operation context.
    return call_app(exchange->gettable_ctx_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(exchange));
}

const KVRL_PARAM *EVP_KEYEXCH_list_settable_ctx_params(const EVP_KEYEXCH *exchange) {
    if (exchange == nullptr || exchange->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return call_app(exchange->settable_ctx_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(exchange));
}

// Returns 1 on success, 0 for a failed init and -2 for a null context or a key type that cannot
// derive. It starts the operation, makes sure there is a key, picks a method and key data that
// belong together, attaches them to the context and runs the provider's init.
int EVP_PKEY_derive_init_ex(EVP_PKEY_CTX *ctx, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -2;
    }
    kvrl_pkey_op_start(ctx, EVP_PKEY_OP_DERIVE);
    if (ctx->keymgmt == nullptr) {
        return clean_up(ctx);
    }
    // Picking a method may raise errors on the way to a success. The mark lets each outcome below
    // choose between dropping those errors and keeping them as the cause of its own.
    kvrl::err::Mark mark;
    // A KDF used through this interface has no key, yet the steps below work from one, so an empty
    // key is made for it.
    if (ctx->pkey == nullptr && !give_empty_key(ctx)) {
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return clean_up(ctx);
    }
    kvrl::pkey_op::Picked picked(kvrl_evp_keyexch_op);
    switch (kvrl_pkey_op_pick(ctx, kvrl_evp_keyexch_op, nullptr, picked)) {
    case kvrl_pkey_pick::ok:
        mark.unwind();
        break;
    case kvrl_pkey_pick::foreign_keymgmt:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return clean_up(ctx);
    // The caller gets one plain error and -2 instead of the trail of failed attempts, and can tell
    // an unsupported key type from a broken init.
    case kvrl_pkey_pick::not_offered:
    case kvrl_pkey_pick::no_keydata:
        mark.unwind();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    default:  // no name for the operation
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return clean_up(ctx);
    }
    // The init below still needs the key data after picked has been handed to the attach step.
    void *keydata = picked.keydata;
    if (!kvrl_pkey_op_attach(ctx, kvrl_evp_keyexch_op, picked)) {
        return clean_up(ctx);
    }
    EVP_KEYEXCH *k = exchange_of(ctx);
    // Any nonzero result from the provider becomes 1, so callers can compare with 1.
    return call_app(k->init, ctx->algctx, keydata, params) != 0 ? 1 : 0;
}

int EVP_PKEY_derive_init_noparams(EVP_PKEY_CTX *ctx) { return EVP_PKEY_derive_init_ex(ctx, nullptr); }

// Hands the peer's public key to the exchange and keeps a reference to it in the context. The
// result is 1 on success, -2 when the context or its method cannot take a peer, -1 for the other
// failures found here, and otherwise what the provider returned.
int EVP_PKEY_derive_set_peer_ex(EVP_PKEY_CTX *ctx, EVP_PKEY *peer, int validate_peer) {
    if (ctx == nullptr || peer == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    EVP_KEYEXCH *k = exchange_of(ctx);
    if (!evp_pkey_ctx_is_derive(ctx) || k == nullptr || ctx->algctx == nullptr || k->set_peer == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    if (validate_peer) {
        // The check needs a context of its own on the peer key, in the same library context and
        // with the same property query. A context that cannot be made counts as a failed check.
        EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_for_key(ctx->libctx, peer, ctx->propquery);
        const int r = check != nullptr ? EVP_PKEY_check_public_part(check) : 0;
        EVP_PKEY_CTX_release(check);
        if (r < 1) {
            return -1;
        }
    }
    // The exchange can work with key data from its own provider, so the key management of the same
    // type is fetched from that provider and the peer is exported to it. The peer itself may come
    // from elsewhere.
    EVP_KEYMGMT *there =
        evp_keymgmt_fetch_from_provider(k->h.prov, EVP_KEYMGMT_get0_type_name(ctx->keymgmt), ctx->propquery);
    if (there == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEYMGMT_AVAILABLE);
        return -1;
    }
    void *peerdata = evp_pkey_export_to_keymgmt(peer, ctx->libctx, &there, ctx->propquery);
    evp_keymgmt_drop(there);
    if (peerdata == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // A result of 0 or less goes back unchanged, and the peer recorded earlier stays in the
    // context.
    if (const int r = call_app(k->set_peer, ctx->algctx, peerdata); r <= 0) {
        return r;
    }
    // The new reference is taken before the old one is dropped. If the same key is set again and
    // the context holds its last reference, the count goes from 1 to 2 and back to 1; the other
    // order would free the key first.
    if (!EVP_PKEY_add_ref(peer)) {
        return -1;
    }
    EVP_PKEY_release(ctx->peerkey);
    ctx->peerkey = peer;
    return 1;
}

int EVP_PKEY_derive_set_peer_validated(EVP_PKEY_CTX *ctx, EVP_PKEY *peer) {
    return EVP_PKEY_derive_set_peer_ex(ctx, peer, 1);
}

// With a null key this asks for the size: the provider is told there is no room, and keylen is
// there for its answer. With a buffer, keylen must hold the buffer's size on entry, so 32 on entry
// lets the provider write up to 32 bytes.
int EVP_PKEY_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen) {
    if (ctx == nullptr || keylen == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (!evp_pkey_ctx_is_derive(ctx)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return -1;
    }
    EVP_KEYEXCH *k = exchange_of(ctx);
    // A method that derives into opaque keys alone has no derive function and is refused here;
    // EVP_PKEY_derive_SKEY can still use it.
    if (k == nullptr || ctx->algctx == nullptr || k->derive == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return -2;
    }
    return call_app(k->derive, ctx->algctx, key, keylen, key != nullptr ? *keylen : 0);
}

EVP_SKEY *EVP_PKEY_derive_SKEY(EVP_PKEY_CTX *ctx, EVP_SKEYMGMT *mgmt, const char *key_type, const char *propquery,
                               size_t keylen, const KVRL_PARAM params[]) {
    if (ctx == nullptr || key_type == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (!evp_pkey_ctx_is_derive(ctx)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_INITIALIZED);
        return nullptr;
    }
    EVP_KEYEXCH *k = exchange_of(ctx);
    // No test for a derive function is needed, since usable admits a method when it has at least
    // one of the two.
    if (k == nullptr || ctx->algctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_UNSUPPORTED);
        return nullptr;
    }
    // The argument and the deriver live on this stack frame, so evp_skey_derive must not keep
    // either of them after it returns.
    DeriveSkey arg{ctx, k};
    // A null entry marks a road the provider does not offer: into_keydata needs derive_skey, and
    // into_memory needs derive.
    const kvrl_skey_deriver d{k->h.prov, ctx->libctx, k->derive_skey != nullptr ? DeriveSkey::into_keydata : nullptr,
                              k->derive != nullptr ? DeriveSkey::into_memory : nullptr, &arg};
    return evp_skey_derive(d, mgmt, key_type, propquery, keylen, params);
}

}  // extern "C"
