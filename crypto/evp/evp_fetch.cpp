// The envelope layer's side of the generic fetch (names, the EVP store's
// cache and methods), and the default property query of a library context.
#include "internal/evp_fetch.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/decoder.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"
#include "internal/store.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// Answers name questions through the context's name map, clears or prunes its EVP method store,
// and keeps its default property query. Changes to that query all end in
// evp_set_parsed_default_properties, either from a parsed string that replaces it or from
// evp_default_properties_merge, which combines the new text with a copy of the current list. That
// one function settles direct against mirrored settings, tells the providers, stores the list and
// then drops what was cached under the old query.
KVRL_METHOD_STORE *evp_store(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX));
}

// The text of a parsed query, in a new block; null on failure.
char *render(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_LIST *list) {
    // The first call only measures. The second must report the same size, otherwise the block is
    // freed and the result is null; a size of 0 counts as failure too.
    const size_t need = kvrl_property_list_text(ctx, list, nullptr, 0);
    if (need == 0) {
        return nullptr;
    }
    auto *text = static_cast<char *>(KVRL_MALLOC(need));
    if (text == nullptr) {
        return nullptr;
    }
    if (kvrl_property_list_text(ctx, list, text, need) != need) {
        KVRL_FREE(text);
        return nullptr;
    }
    return text;
}

}  // namespace

int evp_is_a(KVRL_PROVIDER *prov, int number, const char *legacy_name, const char *name) {
    KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(prov));
    if (prov == nullptr && legacy_name != nullptr) {
        number = kvrl_namemap_name2num(map, legacy_name);
    }
    // 0 is the number of an unknown name. Without the first test, two unknown names would compare
    // equal as 0 == 0.
    return number != 0 && number == kvrl_namemap_name2num(map, name) ? 1 : 0;
}

int evp_names_do_all(KVRL_PROVIDER *prov, int number, void (*fn)(const char *name, void *data), void *data) {
    return kvrl_namemap_doall_names(kvrl_namemap_stored(kvrl_provider_libctx(prov)), number, fn, data);
}

int evp_store_flush_cache(KVRL_LIB_CTX *ctx) {
    KVRL_METHOD_STORE *store = evp_store(ctx);
    // A context without a store has nothing cached, so that counts as success.
    return store != nullptr ? kvrl_method_store_cache_flush_all(store) : 1;
}

int evp_store_remove_provider_methods(KVRL_PROVIDER *prov) {
    KVRL_METHOD_STORE *store = evp_store(kvrl_provider_libctx(prov));
    return store != nullptr ? kvrl_method_store_remove_all_provided(store, prov) : 1;
}

int evp_set_parsed_default_properties(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *def_prop, int loadconfig, int mirrored) {
    KVRL_METHOD_STORE *store = evp_store(ctx);
    KVRL_CTX_DEFAULT_PROPS *holder = kvrl_ctx_global_properties(ctx, loadconfig);
    if (store == nullptr || holder == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // A mirrored value comes from a parent context and gives way to one set directly here, while a
    // direct setting ends the mirroring for good measure before anything is stored. A refused
    // mirrored value returns 0 without raising an error.
    if (mirrored) {
        if (kvrl_global_props_unmirrored(ctx)) {
            return 0;  // set directly since: the parent's no longer counts
        }
    } else {
        kvrl_global_props_stop_mirror(ctx);
    }
    char *text = render(ctx, def_prop);
    if (text == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    kvrl_provider_push_default_props(ctx, text);
    KVRL_FREE(text);
    // The mirrored setter can still answer below 0 after the earlier check passed, because a
    // direct setting may arrive between the two.
    const int stored = mirrored ? kvrl_global_props_set_mirrored(ctx, def_prop) : kvrl_global_props_set(ctx, def_prop);
    if (stored < 0) {
        return 0;  // set directly meanwhile: that setting stands
    }
    if (stored == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Earlier answers, and the key decoding templates built under the old
    // default, may not hold under the new one.
    (void)kvrl_decoder_cache_flush(ctx);
    return evp_store_flush_cache(ctx);
}

int evp_set_default_properties_int(KVRL_LIB_CTX *ctx, const char *propq, int loadconfig, int mirrored) {
    KVRL_PROPERTY_LIST *pl = nullptr;
    // A null propq skips parsing and passes on a null list; only text that fails to parse is an
    // error.
    if (propq != nullptr && (pl = kvrl_parse_query(ctx, propq, 1)) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DEFAULT_QUERY_PARSE_ERROR);
        return 0;
    }
    if (!evp_set_parsed_default_properties(ctx, pl, loadconfig, mirrored)) {
        kvrl_property_free(pl);
        return 0;
    }
    return 1;
}

int evp_default_properties_merge(KVRL_LIB_CTX *ctx, const char *propq, int loadconfig) {
    if (propq == nullptr) {
        return 1;
    }
    KVRL_PROPERTY_LIST *current = nullptr;
    if (kvrl_ctx_global_properties(ctx, loadconfig) == nullptr || !kvrl_global_props_dup(ctx, &current)) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    kvrl::property::List old(current);
    // With no current query there is nothing to combine, so the text is set as it stands.
    // loadconfig is 0 from here on because the lookup above has already honoured it.
    if (old == nullptr) {
        return evp_set_default_properties_int(ctx, propq, 0, 0);
    }
    kvrl::property::List pl(kvrl_parse_query(ctx, propq, 1));
    if (pl == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DEFAULT_QUERY_PARSE_ERROR);
        return 0;
    }
    kvrl::property::List merged(kvrl_property_combine(pl.get(), old.get()));
    if (merged == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (!evp_set_parsed_default_properties(ctx, merged.get(), 0, 0)) {
        return 0;
    }
    // The context now holds the list, so the owner must let go of it or it would be freed on
    // return.
    merged.release();
    return 1;
}

char *evp_get_global_properties_str(KVRL_LIB_CTX *ctx, int loadconfig) {
    KVRL_PROPERTY_LIST *current = nullptr;
    if (kvrl_ctx_global_properties(ctx, loadconfig) == nullptr) {
        // Even the empty answer is allocated, so the caller frees the result the same way in both
        // cases.
        return KVRL_STRDUP("");
    }
    if (!kvrl_global_props_dup(ctx, &current)) {
        return nullptr;
    }
    kvrl::property::List held(current);
    char *text = render(ctx, held.get());
    if (text == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
    }
    return text;
}

int evp_default_properties_set_fips_int(KVRL_LIB_CTX *ctx, int enable, int loadconfig) {
    // Turning the mode off merges "-fips", not "fips=no"; either way the other properties of the
    // default query take part in the merge.
    return evp_default_properties_merge(ctx, enable ? "fips=yes" : "-fips", loadconfig);
}

extern "C" {

int EVP_default_properties_set(KVRL_LIB_CTX *ctx, const char *propq) {
    return evp_set_default_properties_int(ctx, propq, 1, 0);
}

char *EVP_default_properties_get1(KVRL_LIB_CTX *ctx) {
    return evp_get_global_properties_str(ctx, kvrl_lib_ctx_is_the_global_default(ctx));
}

int EVP_default_properties_has_fips(KVRL_LIB_CTX *ctx) {
    KVRL_PROPERTY_LIST *current = nullptr;
    if (kvrl_ctx_global_properties(ctx, 1) == nullptr || !kvrl_global_props_dup(ctx, &current)) {
        // Failure to read the query also gives 0, so 0 does not prove that the query was examined.
        return 0;
    }
    kvrl::property::List held(current);
    return kvrl_property_is_true(ctx, "fips", held.get());
}

int EVP_default_properties_set_fips(KVRL_LIB_CTX *ctx, int enable) {
    return evp_default_properties_set_fips_int(ctx, enable, 1);
}

}  // extern "C"
