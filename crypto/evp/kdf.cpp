// KDF methods and KDF contexts.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/evp_method.h"
#include "internal/evp_skey.h"
#include "internal/err.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts of a KDF's functions.
enum : int { kContext = 1, kDerive };

// An entry's second argument names the count it adds to. Entries without one are optional, so the
// code below tests those pointers for null before using them, or leaves them to the shared
// helpers.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_KDF::newctx>(KVRL_FUNC_KDF_NEWCTX, kContext), field<&EVP_KDF::dupctx>(KVRL_FUNC_KDF_DUPCTX),
    field<&EVP_KDF::freectx>(KVRL_FUNC_KDF_FREECTX, kContext), field<&EVP_KDF::reset>(KVRL_FUNC_KDF_RESET),
    field<&EVP_KDF::derive>(KVRL_FUNC_KDF_DERIVE, kDerive),
    field<&EVP_KDF::gettable_params>(KVRL_FUNC_KDF_GETTABLE_PARAMS),
    field<&EVP_KDF::gettable_ctx_params>(KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS),
    field<&EVP_KDF::settable_ctx_params>(KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS),
    field<&EVP_KDF::get_params>(KVRL_FUNC_KDF_GET_PARAMS),
    field<&EVP_KDF::get_ctx_params>(KVRL_FUNC_KDF_GET_CTX_PARAMS),
    field<&EVP_KDF::set_ctx_params>(KVRL_FUNC_KDF_SET_CTX_PARAMS), field<&EVP_KDF::set_skey>(KVRL_FUNC_KDF_SET_SKEY),
    field<&EVP_KDF::derive_skey>(KVRL_FUNC_KDF_DERIVE_SKEY));

// The export callback of a key handed to a KDF of another provider: one
// octet-string entry of the parameter name over the exported raw bytes
// (pointing into the key's own data, not copied).
struct KeyParam {
    // The name is borrowed, so the caller's string has to outlive the struct.
    const char *name;
    KVRL_PARAM params[2];
    // Runs as the callback of EVP_SKEY_export. Returning 0, for a missing entry, one that is not
    // an octet string or one whose pointer cannot be read, makes the export and with it
    // EVP_KDF_CTX_set_SKEY fail.
    static int take(const KVRL_PARAM exported[], void *arg) {
        auto *k = static_cast<KeyParam *>(arg);
        const KVRL_PARAM *p = KVRL_PARAM_find_const(exported, KVRL_SKEY_PARAM_RAW_BYTES);
        const void *data = nullptr;
        size_t len = 0;
        if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &data, &len)) {
            return 0;
        }
        // The const is cast away only because the parameter constructor takes a mutable pointer;
        // the KDF later receives the array as const.
        k->params[0] = KVRL_PARAM_make_octet_string(k->name, const_cast<void *>(data), len);
        k->params[1] = KVRL_PARAM_make_end();
        return 1;
    }
};

// A KDF context's derivations into an opaque key.
struct DeriveSkey {
    EVP_KDF_CTX *ctx;
    const KVRL_PARAM *params;
    // Lets the provider build the key data itself through the import function it is given. The
    // parameters come from the argument here, while into_memory, whose signature has none, takes
    // them from the struct.
    static void *into_keydata(void *arg, const char *key_type, void *provctx, void (*import)(void), size_t keylen,
                              const KVRL_PARAM params[]) {
        auto *d = static_cast<DeriveSkey *>(arg);
        return call_app(d->ctx->meth->derive_skey, d->ctx->algctx, key_type, provctx, import, keylen, params);
    }
    static bool into_memory(void *arg, unsigned char *out, size_t keylen) {
        auto *d = static_cast<DeriveSkey *>(arg);
        return call_app(d->ctx->meth->derive, d->ctx->algctx, out, keylen, d->params) != 0;
    }
};

constexpr kvrl_method_kind kKind = {KVRL_OP_KDF, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_kdf_from_algorithm,
                                    evp_kdf_store_up_ref, evp_kdf_store_free};

}  // namespace

// A KDF is accepted only with both newctx and freectx, which gives a context count of 2, and with
// derive. An algorithm that offers derive_skey but no derive is rejected, because derive_skey adds
// to no count. The provider is attached only once a method was built.
void *evp_kdf_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    EVP_KDF *kdf = kvrl::evp::from_algorithm(
        name_id, algo, no_store, kFields,
        [](const kvrl::dispatch::Counts &n, const EVP_KDF &) { return n[kContext] == 2 && n[kDerive] > 0; });
    return kdf != nullptr ? kvrl::evp::attach_provider(kdf, prov) : nullptr;
}

int evp_kdf_store_up_ref(void *kdf) { return kvrl::evp::add_ref(static_cast<EVP_KDF *>(kdf)); }

void evp_kdf_store_free(void *kdf) { kvrl::evp::release(static_cast<EVP_KDF *>(kdf)); }

// Reads the record directly, so kdf must not be null, unlike in the get0 accessors below.
int evp_kdf_get_number(const EVP_KDF *kdf) { return kdf->h.name_id; }

extern "C" {

EVP_KDF *EVP_KDF_fetch(KVRL_LIB_CTX *libctx, const char *algorithm, const char *properties) {
    // A stored record is borrowed from the method store.
    return kvrl::evp::for_caller(static_cast<EVP_KDF *>(evp_generic_fetch(
        libctx, kKind.operation, algorithm, properties, kKind.new_method, kKind.up_ref, kKind.free_method)));
}

// The adapter d carries the caller's function and argument through the untyped callback. It lives
// on this stack frame and is handed over by address.
void EVP_KDF_do_all_provided(KVRL_LIB_CTX *libctx, EVP_KDF_do_all_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_KDF, EVP_KDF_do_all_fn> d{fn, arg};
    evp_generic_do_all(libctx, kKind.operation, decltype(d)::call, &d, kKind.new_method, kKind.up_ref,
                       kKind.free_method);
}

int EVP_KDF_up_ref(EVP_KDF *kdf) { return kvrl::evp::counted_add_ref(kdf); }
void EVP_KDF_free(EVP_KDF *kdf) { kvrl::evp::counted_release(kdf); }

const KVRL_PROVIDER *EVP_KDF_get0_provider(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.prov : nullptr; }
const char *EVP_KDF_get0_name(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.type_name : nullptr; }
const char *EVP_KDF_get0_description(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.description : nullptr; }
int EVP_KDF_is_a(const EVP_KDF *kdf, const char *name) { return kvrl::evp::is_a(kdf, name); }
int EVP_KDF_names_do_all(const EVP_KDF *kdf, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(kdf, fn, data);
}

const KVRL_PARAM *EVP_KDF_gettable_params(const EVP_KDF *kdf) { return kvrl::evp::gettable_params(kdf); }

const KVRL_PARAM *EVP_KDF_gettable_ctx_params(const EVP_KDF *kdf) {
    // No context exists yet, so the provider is asked with a null one. EVP_KDF_CTX_gettable_params
    // passes the live context instead, which lets the provider answer for its present state.
    return kvrl::evp::ctx_table(kdf, &EVP_KDF::gettable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_KDF_settable_ctx_params(const EVP_KDF *kdf) {
    return kvrl::evp::ctx_table(kdf, &EVP_KDF::settable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_KDF_CTX_gettable_params(EVP_KDF_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_KDF::gettable_ctx_params, ctx->algctx) : nullptr;
}

const KVRL_PARAM *EVP_KDF_CTX_settable_params(EVP_KDF_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_KDF::settable_ctx_params, ctx->algctx) : nullptr;
}

int EVP_KDF_get_params(EVP_KDF *kdf, KVRL_PARAM params[]) { return kvrl::evp::get_params(kdf, params); }

int EVP_KDF_CTX_get_params(EVP_KDF_CTX *ctx, KVRL_PARAM params[]) {
    return ctx != nullptr ? kvrl::evp::get_ctx_params(ctx->meth, ctx->algctx, params) : 0;
}

int EVP_KDF_CTX_set_params(EVP_KDF_CTX *ctx, const KVRL_PARAM params[]) {
    return ctx != nullptr ? kvrl::evp::set_ctx_params(ctx->meth, ctx->algctx, params) : 0;
}

// Creates the provider's context first and ties the method to the new object last. The caller
// keeps its own reference to kdf and may drop it while the context lives on.
EVP_KDF_CTX *EVP_KDF_CTX_new(EVP_KDF *kdf) {
    if (kdf == nullptr) {
        return nullptr;
    }
    auto *ctx = static_cast<EVP_KDF_CTX *>(KVRL_ZALLOC(sizeof(EVP_KDF_CTX)));
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    ctx->algctx = call_app(kdf->newctx, kvrl::evp::provctx_of(kdf));
    if (ctx->algctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        call_app(kdf->freectx, ctx->algctx);
        KVRL_FREE(ctx);
        return nullptr;
    }
    // The reference is taken only after the provider context exists, so the failure paths above
    // have none to give back. EVP_KDF_CTX_free drops it.
    EVP_KDF_up_ref(kdf);
    ctx->meth = kdf;
    return ctx;
}

void EVP_KDF_CTX_free(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The provider context goes first: freectx is reached through the method, and dropping the
    // reference below may destroy that method.
    call_app(ctx->meth->freectx, ctx->algctx);
    ctx->algctx = nullptr;
    EVP_KDF_free(ctx->meth);
    KVRL_FREE(ctx);
}

EVP_KDF_CTX *EVP_KDF_CTX_dup(const EVP_KDF_CTX *src) {
    // dupctx is optional for a provider, so a KDF without it cannot be duplicated and the answer
    // is null, with no error raised here.
    if (src == nullptr || src->algctx == nullptr || src->meth->dupctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<EVP_KDF_CTX *>(KVRL_MALLOC(sizeof(EVP_KDF_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    *dst = *src;
    // The struct copy brought over the method pointer but no reference. Taking one before dupctx
    // can fail lets EVP_KDF_CTX_free drop the copy's own reference rather than the one src holds.
    EVP_KDF_up_ref(dst->meth);
    // Replaces the provider context copied from src. Until this assignment both objects name the
    // same one, and freeing dst then would destroy the state of src.
    dst->algctx = call_app(src->meth->dupctx, src->algctx);
    if (dst->algctx == nullptr) {
        EVP_KDF_CTX_free(dst);
        return nullptr;
    }
    return dst;
}

void EVP_KDF_CTX_reset(EVP_KDF_CTX *ctx) {
    // reset is optional; without it the call leaves the context as it was.
    if (ctx != nullptr && ctx->meth->reset != nullptr) {
        call_app(ctx->meth->reset, ctx->algctx);
    }
}

const EVP_KDF *EVP_KDF_CTX_kdf(EVP_KDF_CTX *ctx) { return ctx != nullptr ? ctx->meth : nullptr; }

// The caller receives its own reference and must release it with EVP_KDF_free, whereas
// EVP_KDF_CTX_kdf returns a pointer borrowed from the context.
EVP_KDF *EVP_KDF_CTX_get1_kdf(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_KDF_up_ref(ctx->meth);
    return ctx->meth;
}

// Returns 0 when there is no context or when neither query succeeds, so 0 means that the size is
// unknown.
size_t EVP_KDF_CTX_get_kdf_size(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    size_t s = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &s), KVRL_PARAM_make_end()};
    // The context is asked first because its answer can depend on parameters already set, such as
    // a chosen digest. The method-wide answer serves only when this getter is absent or fails.
    if (ctx->meth->get_ctx_params != nullptr && call_app(ctx->meth->get_ctx_params, ctx->algctx, params)) {
        return s;
    }
    if (ctx->meth->get_params != nullptr && call_app(ctx->meth->get_params, params)) {
        return s;
    }
    return 0;
}

int EVP_KDF_derive(EVP_KDF_CTX *ctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        return 0;
    }
    // The provider's result is passed on unchanged, and key and keylen reach it unchecked.
    return call_app(ctx->meth->derive, ctx->algctx, key, keylen, params);
}

int EVP_KDF_CTX_set_SKEY(EVP_KDF_CTX *ctx, EVP_SKEY *key, const char *paramname) {
    if (ctx == nullptr || key == nullptr) {
        return 0;
    }
    if (paramname == nullptr) {
        paramname = "key";
    }
    const EVP_KDF *kdf = ctx->meth;
    // Key data is an opaque pointer that only the provider that made it can read, so it is handed
    // over directly only when key and KDF share a provider. A KDF without set_skey takes the
    // raw-byte path below even for a key of its own provider.
    if (kdf->set_skey != nullptr && evp_skey_provider(key) == kdf->h.prov) {
        return call_app(kdf->set_skey, ctx->algctx, key->keydata, paramname);
    }
    // A key of another provider reaches the KDF as its raw bytes.
    if (kdf->set_ctx_params == nullptr) {
        return 0;
    }
    KeyParam k{paramname, {}};
    if (!EVP_SKEY_export(key, KVRL_SKEYMGMT_SELECT_SECRET_KEY, KeyParam::take, &k)) {
        return 0;
    }
    return call_app(kdf->set_ctx_params, ctx->algctx, static_cast<const KVRL_PARAM *>(k.params));
}

EVP_SKEY *EVP_KDF_derive_SKEY(EVP_KDF_CTX *ctx, EVP_SKEYMGMT *mgmt, const char *key_type, const char *propquery,
                              size_t keylen, const KVRL_PARAM params[]) {
    if (ctx == nullptr || key_type == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const EVP_KDF *kdf = ctx->meth;
    // Lives on this stack frame and is reached through the pointer in d, so it serves the
    // callbacks only while evp_skey_derive runs.
    DeriveSkey arg{ctx, params};
    // A null callback tells evp_skey_derive that the KDF does not offer that way of deriving.
    const kvrl_skey_deriver d{kdf->h.prov,
                              kvrl_provider_libctx(kdf->h.prov),
                              kdf->derive_skey != nullptr ? DeriveSkey::into_keydata : nullptr,
                              kdf->derive != nullptr ? DeriveSkey::into_memory : nullptr,
                              &arg,
                              false};
    return evp_skey_derive(d, mgmt, key_type, propquery, keylen, params);
}

}  // extern "C"
