// KDF methods and KDF contexts.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/evp_method.h"
#include "internal/err.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts of a KDF's functions.
enum : int { kContext = 1, kDerive };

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

constexpr kvrl_method_kind kKind = {KVRL_OP_KDF, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_kdf_from_algorithm,
                                    evp_kdf_store_up_ref, evp_kdf_store_free};

}  // namespace

void *evp_kdf_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    EVP_KDF *kdf = kvrl::evp::from_algorithm(
        name_id, algo, no_store, kFields,
        [](const kvrl::dispatch::Counts &n, const EVP_KDF &) { return n[kContext] == 2 && n[kDerive] > 0; });
    return kdf != nullptr ? kvrl::evp::attach_provider(kdf, prov) : nullptr;
}

int evp_kdf_store_up_ref(void *kdf) { return kvrl::evp::add_ref(static_cast<EVP_KDF *>(kdf)); }

void evp_kdf_store_free(void *kdf) { kvrl::evp::release(static_cast<EVP_KDF *>(kdf)); }

int evp_kdf_get_number(const EVP_KDF *kdf) { return kdf->h.name_id; }

extern "C" {

EVP_KDF *EVP_KDF_fetch(KVRL_LIB_CTX *libctx, const char *algorithm, const char *properties) {
    return static_cast<EVP_KDF *>(kvrl_method_fetch(libctx, nullptr, &kKind, algorithm, properties));
}

void EVP_KDF_do_all_provided(KVRL_LIB_CTX *libctx, EVP_KDF_do_all_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_KDF, EVP_KDF_do_all_fn> d{fn, arg};
    kvrl_method_do_all(libctx, &kKind, decltype(d)::call, &d);
}

int EVP_KDF_up_ref(EVP_KDF *kdf) { return kvrl::evp::public_up_ref(kdf); }
void EVP_KDF_free(EVP_KDF *kdf) { kvrl::evp::public_free(kdf); }

const KVRL_PROVIDER *EVP_KDF_get0_provider(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.prov : nullptr; }
const char *EVP_KDF_get0_name(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.type_name : nullptr; }
const char *EVP_KDF_get0_description(const EVP_KDF *kdf) { return kdf != nullptr ? kdf->h.description : nullptr; }
int EVP_KDF_is_a(const EVP_KDF *kdf, const char *name) { return kvrl::evp::is_a(kdf, name); }
int EVP_KDF_names_do_all(const EVP_KDF *kdf, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(kdf, fn, data);
}

const KVRL_PARAM *EVP_KDF_gettable_params(const EVP_KDF *kdf) { return kvrl::evp::gettable_params(kdf); }

const KVRL_PARAM *EVP_KDF_gettable_ctx_params(const EVP_KDF *kdf) {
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
    EVP_KDF_up_ref(kdf);
    ctx->meth = kdf;
    return ctx;
}

void EVP_KDF_CTX_free(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    call_app(ctx->meth->freectx, ctx->algctx);
    ctx->algctx = nullptr;
    EVP_KDF_free(ctx->meth);
    KVRL_FREE(ctx);
}

EVP_KDF_CTX *EVP_KDF_CTX_dup(const EVP_KDF_CTX *src) {
    if (src == nullptr || src->algctx == nullptr || src->meth->dupctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<EVP_KDF_CTX *>(KVRL_MALLOC(sizeof(EVP_KDF_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    *dst = *src;
    EVP_KDF_up_ref(dst->meth);
    dst->algctx = call_app(src->meth->dupctx, src->algctx);
    if (dst->algctx == nullptr) {
        EVP_KDF_CTX_free(dst);
        return nullptr;
    }
    return dst;
}

void EVP_KDF_CTX_reset(EVP_KDF_CTX *ctx) {
    if (ctx != nullptr && ctx->meth->reset != nullptr) {
        call_app(ctx->meth->reset, ctx->algctx);
    }
}

const EVP_KDF *EVP_KDF_CTX_kdf(EVP_KDF_CTX *ctx) { return ctx != nullptr ? ctx->meth : nullptr; }

EVP_KDF *EVP_KDF_CTX_get1_kdf(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_KDF_up_ref(ctx->meth);
    return ctx->meth;
}

size_t EVP_KDF_CTX_get_kdf_size(EVP_KDF_CTX *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    size_t s = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &s), KVRL_PARAM_make_end()};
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
    return call_app(ctx->meth->derive, ctx->algctx, key, keylen, params);
}

}  // extern "C"
