// KDF methods and KDF contexts.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/evp_method.h"
#include "internal/err.h"

namespace {

using kvrl::call_app;
using kvrl::evp::take;

}  // namespace

void *evp_kdf_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    auto *kdf = kvrl::evp::new_method<EVP_KDF>(name_id, algo, no_store);
    if (kdf == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    int ctxfns = 0;
    bool derive = false;
    for (const KVRL_DISPATCH *f = algo->implementation; f->function_id != 0; ++f) {
        void (*fn)(void) = f->function;
        switch (f->function_id) {
        case KVRL_FUNC_KDF_NEWCTX:
            ctxfns += take(kdf->newctx, fn);
            break;
        case KVRL_FUNC_KDF_DUPCTX:
            (void)take(kdf->dupctx, fn);
            break;
        case KVRL_FUNC_KDF_FREECTX:
            ctxfns += take(kdf->freectx, fn);
            break;
        case KVRL_FUNC_KDF_RESET:
            (void)take(kdf->reset, fn);
            break;
        case KVRL_FUNC_KDF_DERIVE:
            derive |= take(kdf->derive, fn);
            break;
        case KVRL_FUNC_KDF_GETTABLE_PARAMS:
            (void)take(kdf->gettable_params, fn);
            break;
        case KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS:
            (void)take(kdf->gettable_ctx_params, fn);
            break;
        case KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS:
            (void)take(kdf->settable_ctx_params, fn);
            break;
        case KVRL_FUNC_KDF_GET_PARAMS:
            (void)take(kdf->get_params, fn);
            break;
        case KVRL_FUNC_KDF_GET_CTX_PARAMS:
            (void)take(kdf->get_ctx_params, fn);
            break;
        case KVRL_FUNC_KDF_SET_CTX_PARAMS:
            (void)take(kdf->set_ctx_params, fn);
            break;
        case KVRL_FUNC_KDF_SET_SKEY:
            (void)take(kdf->set_skey, fn);
            break;
        case KVRL_FUNC_KDF_DERIVE_SKEY:
            (void)take(kdf->derive_skey, fn);
            break;
        default:
            break;
        }
    }
    if (ctxfns != 2 || !derive) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        kvrl::evp::release(kdf);
        return nullptr;
    }
    return kvrl::evp::attach_provider(kdf, prov);
}

int evp_kdf_store_up_ref(void *kdf) {
    static_cast<EVP_KDF *>(kdf)->h.refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void evp_kdf_store_free(void *kdf) { kvrl::evp::release(static_cast<EVP_KDF *>(kdf)); }

namespace {}  // namespace

int evp_kdf_get_number(const EVP_KDF *kdf) { return kdf->h.name_id; }

extern "C" {

EVP_KDF *EVP_KDF_fetch(KVRL_LIB_CTX *libctx, const char *algorithm, const char *properties) {
    void *m = evp_generic_fetch(libctx, KVRL_OP_KDF, algorithm, properties, evp_kdf_from_algorithm,
                                evp_kdf_store_up_ref, evp_kdf_store_free);
    return static_cast<EVP_KDF *>(m);
}

void EVP_KDF_do_all_provided(KVRL_LIB_CTX *libctx, EVP_KDF_do_all_fn fn, void *arg) {
    kvrl::evp::DoAll<EVP_KDF, EVP_KDF_do_all_fn> d{fn, arg};
    evp_generic_do_all(libctx, KVRL_OP_KDF, decltype(d)::call, &d, evp_kdf_from_algorithm, evp_kdf_store_up_ref,
                       evp_kdf_store_free);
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
