// The provider framework's objects of a library context, made and released
// in the context's fixed order, and found by their object indexes.
#include "internal/lib_ctx.h"

#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/threads.h"

#include <cstring>

// Builds, releases and looks up the objects a library context owns. Setup fills the context's
// pointers in turn and hands the same context to teardown on the first failure, leaving it zeroed.
// Lookup resolves the context, then reads its pointers without locking them itself, so it must not
// overlap setup or teardown.
int kvrl_lib_ctx_setup(KVRL_LIB_CTX *ctx) {
    // The chain stops at the first failure: if the name map cannot be made, the last two pointers
    // keep their entry values, which teardown then passes to the free calls, so the context must
    // arrive zeroed.
    const bool ok = (ctx->lock = CRYPTO_lock_create()) != nullptr &&
                    (ctx->evp_method_store = kvrl_method_store_new(ctx)) != nullptr &&
                    (ctx->property_strings = kvrl_property_strings_new(ctx)) != nullptr &&
                    (ctx->namemap = namemap_context_new(ctx)) != nullptr &&
                    (ctx->property_defns = kvrl_defn_cache_new(ctx)) != nullptr &&
                    (ctx->global_properties = kvrl_global_props_new(ctx)) != nullptr && kvrl_property_predefine(ctx);
    if (!ok) {
        kvrl_lib_ctx_teardown(ctx);
        return 0;
    }
    return 1;
}

void kvrl_lib_ctx_teardown(KVRL_LIB_CTX *ctx) {
    // The store goes before the definition cache, because its implementations point at property
    // lists held there.
    kvrl_method_store_free(ctx->evp_method_store);
    kvrl_property_strings_free(ctx->property_strings);
    namemap_context_free(ctx->namemap);
    kvrl_defn_cache_free(ctx->property_defns);
    kvrl_global_props_free(ctx->global_properties);
    CRYPTO_lock_destroy(ctx->lock);
    // Clears the freed pointers, so a later lookup cannot return them.
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
}

void *kvrl_lib_ctx_get_data(KVRL_LIB_CTX *ctx, int index) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    if (ctx == nullptr) {
        return nullptr;
    }
    switch (index) {
    case KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX:
        return ctx->evp_method_store;
    case KVRL_LIB_CTX_PROPERTY_DEFN_INDEX:
        return ctx->property_defns;
    case KVRL_LIB_CTX_PROPERTY_STRING_INDEX:
        return ctx->property_strings;
    case KVRL_LIB_CTX_NAMEMAP_INDEX:
        return ctx->namemap;
    case KVRL_LIB_CTX_GLOBAL_PROPERTIES:
        return ctx->global_properties;
    default:
        return nullptr;
    }
}

// Until the opener has a default context, only the null pointer stands
// for it.
int kvrl_lib_ctx_is_current_default(KVRL_LIB_CTX *ctx) { return ctx == nullptr ? 1 : 0; }
