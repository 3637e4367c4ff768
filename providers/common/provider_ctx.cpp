// The provider-side context of the built-in providers, and the provider's
// configuration parameters read from the core.
#include "internal/prov_common.h"

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/provider.h"
#include "internal/strings.h"

#include <cstring>

// Keeps what a provider gets from the core in one context: library context, core handle, BIO
// method and parameter function. The context starts zeroed, the attach functions fill it in, and
// the getters return null for whatever is not attached. Configuration lookups need both the handle
// and the parameter function and otherwise fall back to the caller's default.
PROV_CTX *kvrl_prov_ctx_new(void) { return static_cast<PROV_CTX *>(KVRL_ZALLOC(sizeof(PROV_CTX))); }

// Frees the context alone. The attached objects are borrowed and must be released by their owners.
void kvrl_prov_ctx_release(PROV_CTX *ctx) { KVRL_FREE(ctx); }

void kvrl_prov_ctx_attach_libctx(PROV_CTX *ctx, KVRL_LIB_CTX *libctx) {
    if (ctx != nullptr) {
        ctx->libctx = libctx;
    }
}

void kvrl_prov_ctx_attach_handle(PROV_CTX *ctx, const KVRL_CORE_HANDLE *handle) {
    if (ctx != nullptr) {
        ctx->handle = handle;
    }
}

void kvrl_prov_ctx_attach_core_bio_method(PROV_CTX *ctx, BIO_METHOD *method) {
    if (ctx != nullptr) {
        ctx->corebiometh = method;
    }
}

void kvrl_prov_ctx_attach_get_params(PROV_CTX *ctx, kvrl_core_get_params_fn fn) {
    if (ctx != nullptr) {
        ctx->core_get_params = fn;
    }
}

KVRL_LIB_CTX *kvrl_prov_ctx_get0_libctx(const PROV_CTX *ctx) { return ctx != nullptr ? ctx->libctx : nullptr; }

const KVRL_CORE_HANDLE *kvrl_prov_ctx_handle(const PROV_CTX *ctx) { return ctx != nullptr ? ctx->handle : nullptr; }

BIO_METHOD *kvrl_prov_ctx_core_bio_method(const PROV_CTX *ctx) { return ctx != nullptr ? ctx->corebiometh : nullptr; }

kvrl_core_get_params_fn kvrl_prov_ctx_get_params_fn(const PROV_CTX *ctx) {
    return ctx != nullptr ? ctx->core_get_params : nullptr;
}

const char *kvrl_prov_ctx_get_param(const PROV_CTX *ctx, const char *name, const char *dflt) {
    if (ctx == nullptr || ctx->handle == nullptr || ctx->core_get_params == nullptr) {
        return dflt;
    }
    char *value = nullptr;
    // The entry receives a pointer to the core's text, not a copy, so the caller must not free the
    // result.
    KVRL_PARAM params[2] = {KVRL_PARAM_make_utf8_ptr(name, &value, sizeof value), KVRL_PARAM_make_end()};
    // A successful call does not prove that the core knows the name, so the entry must also be
    // marked as set and hold a non-null pointer.
    if (!kvrl::call_app(ctx->core_get_params, ctx->handle, static_cast<KVRL_PARAM *>(params)) ||
        !KVRL_PARAM_was_set(params) || value == nullptr) {
        return dflt;
    }
    return value;
}

// Accepts 1, yes, true, on and 0, no, false, off, the words in any case. Other text, such as
// "maybe", gives the default just like a missing parameter.
int kvrl_prov_ctx_get_bool_param(const PROV_CTX *ctx, const char *name, int dflt) {
    const char *text = kvrl_prov_ctx_get_param(ctx, name, nullptr);
    if (text == nullptr) {
        return dflt;
    }
    if (std::strcmp(text, "1") == 0) {
        return 1;
    }
    if (std::strcmp(text, "0") == 0) {
        return 0;
    }
    for (const char *yes : {"yes", "true", "on"}) {
        if (KOVREL_str_compare_nocase(text, yes) == 0) {
            return 1;
        }
    }
    for (const char *no : {"no", "false", "off"}) {
        if (KOVREL_str_compare_nocase(text, no) == 0) {
            return 0;
        }
    }
    return dflt;
}
