// The generic fetch of the envelope layer, and the default property query
// of a library context.
#include "internal/evp_fetch.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"
#include "internal/strings.h"

#include <cstring>

namespace {

struct FetchData {
    KVRL_LIB_CTX *libctx;
    int operation_id;
    int name_id;        // 0 while not known
    const char *names;  // the name asked for
    const char *propquery;
    KVRL_METHOD_STORE *tmp_store;
    bool construct_failed;  // a new-method function gave nothing
    bool from_tmp_store;    // the method came from a no-store table
    evp_new_method_fn new_method;
    evp_up_ref_fn up_ref;
    evp_free_fn free_method;
};

KVRL_METHOD_STORE *evp_store(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX));
}

// The number of the first name of a colon-separated list, or 0.
int first_name_number(KVRL_NAMEMAP *map, const char *names) {
    if (names == nullptr) {
        return 0;
    }
    const char *colon = std::strchr(names, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - names) : std::strlen(names);
    return kvrl_namemap_name2num_n(map, names, len);
}

void *fetch_tmp_store(void *data) {
    auto *d = static_cast<FetchData *>(data);
    if (d->tmp_store == nullptr) {
        d->tmp_store = kvrl_method_store_new(d->libctx);
    }
    return d->tmp_store;
}

KVRL_METHOD_STORE *store_or_main(void *store, const FetchData *d) {
    return store != nullptr ? static_cast<KVRL_METHOD_STORE *>(store) : evp_store(d->libctx);
}

int fetch_lock_store(void *store, void *data) {
    auto *d = static_cast<FetchData *>(data);
    KVRL_METHOD_STORE *s = store_or_main(store, d);
    return s != nullptr ? kvrl_method_lock_store(s) : 0;
}

int fetch_unlock_store(void *store, void *data) {
    KVRL_METHOD_STORE *s = store_or_main(store, static_cast<FetchData *>(data));
    return s != nullptr ? kvrl_method_unlock_store(s) : 0;
}

void *fetch_store_get(void *store, const KVRL_PROVIDER **prov, void *data) {
    auto *d = static_cast<FetchData *>(data);
    KVRL_METHOD_STORE *s = store_or_main(store, d);
    int name_id = d->name_id;
    if (name_id == 0) {
        name_id = first_name_number(kvrl_namemap_stored(d->libctx), d->names);
    }
    const int key = evp_method_id(name_id, d->operation_id);
    void *method = nullptr;
    if (s == nullptr || key == 0 || !kvrl_method_store_fetch(s, key, d->propquery, prov, &method)) {
        return nullptr;
    }
    d->from_tmp_store = store != nullptr;
    return method;
}

int fetch_store_put(void *store, void *method, const KVRL_PROVIDER *prov, const char *names, const char *propdef,
                    void *data) {
    auto *d = static_cast<FetchData *>(data);
    KVRL_METHOD_STORE *s = store_or_main(store, d);
    const int key = evp_method_id(first_name_number(kvrl_namemap_stored(d->libctx), names), d->operation_id);
    if (s == nullptr || key == 0) {
        return 0;
    }
    return kvrl_method_store_add(s, prov, key, propdef, method, d->up_ref, d->free_method);
}

void *fetch_build_method(const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store, void *data) {
    auto *d = static_cast<FetchData *>(data);
    // Every alias of the entry shares one number in the provider's context.
    KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(prov));
    const int name_id = kvrl_namemap_add_names(map, 0, algo->algorithm_names, ':');
    if (name_id == 0) {
        return nullptr;
    }
    void *method = d->new_method(name_id, algo, prov, no_store);
    if (method == nullptr) {
        d->construct_failed = true;
    }
    return method;
}

void fetch_drop_method(void *method, void *data) { static_cast<FetchData *>(data)->free_method(method); }

constexpr kvrl_method_construct_method kFetchMethods = {
    fetch_tmp_store, fetch_lock_store,   fetch_unlock_store, fetch_store_get,
    fetch_store_put, fetch_build_method, fetch_drop_method,
};

// The worker of every fetch: one new reference for the caller, or null.
void *inner_evp_generic_fetch(FetchData *d, KVRL_PROVIDER *prov, int operation, const char *name,
                              const char *properties) {
    KVRL_METHOD_STORE *store = evp_store(d->libctx);
    KVRL_NAMEMAP *map = kvrl_namemap_stored(d->libctx);
    if (store == nullptr || map == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    const char *propq = properties != nullptr ? properties : "";
    if (operation <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    int name_id = name != nullptr ? kvrl_namemap_name2num(map, name) : 0;
    int key = 0;
    if (name_id != 0 && (key = evp_method_id(name_id, operation)) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    void *method = nullptr;
    if (key != 0 && kvrl_method_store_cache_get(store, prov, key, propq, &method)) {
        return method;  // the cache's answer, with a reference of the caller's own
    }
    d->operation_id = operation;
    d->name_id = name_id;
    d->names = name;
    d->propquery = propq;
    d->construct_failed = false;
    d->from_tmp_store = false;
    KVRL_PROVIDER *chosen = prov;
    method = kvrl_method_construct(d->libctx, operation, &chosen, 0, &kFetchMethods, d);
    if (method != nullptr) {
        if (name_id == 0) {
            // Construction registered the names of every entry.
            name_id = kvrl_namemap_name2num(map, name);
        }
        if (name_id == 0) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_FETCH_FAILED, "Algorithm %s cannot be found",
                            name != nullptr ? name : "<null>");
            d->free_method(method);
            return nullptr;
        }
        key = evp_method_id(name_id, operation);
        // An answer of a no-store table is made again at every fetch and
        // never cached; any other is cached for this provider (none: for
        // every fetch that names none).
        if (key != 0 && !d->from_tmp_store) {
            kvrl_method_store_cache_set(store, prov, key, propq, method, d->up_ref, d->free_method);
        }
        return method;
    }
    if (name != nullptr || name_id != 0) {
        const char *shown = name;
        if (shown == nullptr) {
            shown = kvrl_namemap_num2name(map, name_id, 0);
        }
        KVRL_RAISE_DATA(ERR_LIB_EVP, d->construct_failed ? ERR_R_FETCH_FAILED : ERR_R_UNSUPPORTED,
                        "%s, Algorithm (%s : %d), Properties (%s)", kvrl_lib_ctx_get_descriptor(d->libctx),
                        shown != nullptr ? shown : "<null>", name_id, properties != nullptr ? properties : "<null>");
    }
    return nullptr;
}

FetchData fetch_data(KVRL_LIB_CTX *ctx, evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    FetchData d{};
    d.libctx = ctx;
    d.new_method = new_method;
    d.up_ref = up_ref;
    d.free_method = free_method;
    return d;
}

struct DoAllFilter {
    int operation;
    void (*user_fn)(void *method, void *arg);
    void *user_arg;
};

void do_all_filter(int key, void *method, void *arg) {
    auto *f = static_cast<DoAllFilter *>(arg);
    if ((key & 0xFF) == f->operation) {
        f->user_fn(method, f->user_arg);
    }
}

// The text of a parsed query, in a new block; null on failure.
char *render(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_LIST *list) {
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

int evp_method_id(int name_id, int operation) {
    if (name_id <= 0 || name_id > 0x7FFFFF || operation <= 0 || operation > 0xFF) {
        return 0;
    }
    return static_cast<int>(((static_cast<uint32_t>(name_id) << 8) & 0x7FFFFF00u) |
                            (static_cast<uint32_t>(operation) & 0xFFu));
}

void *evp_generic_fetch(KVRL_LIB_CTX *ctx, int operation, const char *name, const char *properties,
                        evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    FetchData d = fetch_data(ctx, new_method, up_ref, free_method);
    void *method = inner_evp_generic_fetch(&d, nullptr, operation, name, properties);
    kvrl_method_store_free(d.tmp_store);
    return method;
}

void *evp_generic_fetch_from_prov(KVRL_PROVIDER *prov, int operation, const char *name, const char *properties,
                                  evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    FetchData d = fetch_data(kvrl_provider_libctx(prov), new_method, up_ref, free_method);
    void *method = inner_evp_generic_fetch(&d, prov, operation, name, properties);
    kvrl_method_store_free(d.tmp_store);
    return method;
}

void evp_generic_do_all(KVRL_LIB_CTX *ctx, int operation, void (*user_fn)(void *method, void *arg), void *user_arg,
                        evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    FetchData d = fetch_data(ctx, new_method, up_ref, free_method);
    inner_evp_generic_fetch(&d, nullptr, operation, nullptr, nullptr);
    DoAllFilter f{operation, user_fn, user_arg};
    if (d.tmp_store != nullptr) {
        kvrl_method_store_do_all(d.tmp_store, do_all_filter, &f);
    }
    if (KVRL_METHOD_STORE *store = evp_store(ctx)) {
        kvrl_method_store_do_all(store, do_all_filter, &f);
    }
    kvrl_method_store_free(d.tmp_store);
}

int evp_is_a(KVRL_PROVIDER *prov, int number, const char *legacy_name, const char *name) {
    KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(prov));
    if (prov == nullptr && legacy_name != nullptr) {
        number = kvrl_namemap_name2num(map, legacy_name);
    }
    return number != 0 && number == kvrl_namemap_name2num(map, name) ? 1 : 0;
}

int evp_names_do_all(KVRL_PROVIDER *prov, int number, void (*fn)(const char *name, void *data), void *data) {
    return kvrl_namemap_doall_names(kvrl_namemap_stored(kvrl_provider_libctx(prov)), number, fn, data);
}

int evp_store_flush_cache(KVRL_LIB_CTX *ctx) {
    KVRL_METHOD_STORE *store = evp_store(ctx);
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
    const int stored = mirrored ? kvrl_global_props_set_mirrored(ctx, def_prop) : kvrl_global_props_set(ctx, def_prop);
    if (stored < 0) {
        return 0;  // set directly meanwhile: that setting stands
    }
    if (stored == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Earlier answers may not hold under the new default.
    return evp_store_flush_cache(ctx);
}

int evp_set_default_properties_int(KVRL_LIB_CTX *ctx, const char *propq, int loadconfig, int mirrored) {
    KVRL_PROPERTY_LIST *pl = nullptr;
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
    merged.release();
    return 1;
}

char *evp_get_global_properties_str(KVRL_LIB_CTX *ctx, int loadconfig) {
    KVRL_PROPERTY_LIST *current = nullptr;
    if (kvrl_ctx_global_properties(ctx, loadconfig) == nullptr) {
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
        return 0;
    }
    kvrl::property::List held(current);
    return kvrl_property_is_true(ctx, "fips", held.get());
}

int EVP_default_properties_set_fips(KVRL_LIB_CTX *ctx, int enable) {
    return evp_default_properties_set_fips_int(ctx, enable, 1);
}

}  // extern "C"
