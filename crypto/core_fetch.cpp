// The generic fetch of every method kind: the query cache, the walk over
// the activated providers' algorithm tables, method construction into the
// kind's method store, and the answer from the store.
#include "internal/evp_fetch.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/provider.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// The number of the first name of a colon-separated list, or 0.
int first_name_number(KVRL_NAMEMAP *map, const char *names) {
    if (names == nullptr) {
        return 0;
    }
    const char *colon = std::strchr(names, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - names) : std::strlen(names);
    return kvrl_namemap_name2num_n(map, names, len);
}

// Holds a store's construction lock for a scope.
class StoreLock {
  public:
    explicit StoreLock(KVRL_METHOD_STORE *store) noexcept : store_(store), held_(kvrl_method_lock_store(store) != 0) {}
    ~StoreLock() {
        if (held_) {
            kvrl_method_unlock_store(store_);
        }
    }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    explicit operator bool() const noexcept { return held_; }

  private:
    KVRL_METHOD_STORE *store_;
    bool held_;
};

// One fetch of one kind in one context.
class Fetch {
  public:
    Fetch(KVRL_LIB_CTX *ctx, const kvrl_method_kind &kind) noexcept
        : ctx_(ctx),
          kind_(kind),
          store_(static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(ctx, kind.store_index))),
          map_(kvrl_namemap_stored(ctx)) {}
    ~Fetch() { kvrl_method_store_free(tmp_store_); }
    Fetch(const Fetch &) = delete;
    Fetch &operator=(const Fetch &) = delete;

    // The method for the name (null: none, which constructs everything and
    // answers nothing) from prov or every activated provider; one
    // reference for the caller, or null with the reason raised.
    void *run(KVRL_PROVIDER *prov, const char *name, const char *properties) noexcept;

    // Calls fn(method, arg) for every method of the kind in the stores.
    void do_all(void (*fn)(void *method, void *arg), void *arg) noexcept;

  private:
    static int construct_active(KVRL_PROVIDER *prov, void *fetch) {
        return static_cast<Fetch *>(fetch)->construct_from(prov) ? 1 : 0;
    }

    // The provider's table of the operation into methods; false ends the
    // walk over the providers.
    [[nodiscard]] bool construct_from(KVRL_PROVIDER *prov) noexcept;
    [[nodiscard]] bool construct_table(KVRL_PROVIDER *prov, const KVRL_ALGORITHM *table, int no_store) noexcept;
    void construct_into(KVRL_METHOD_STORE *into, KVRL_PROVIDER *prov, const KVRL_ALGORITHM *table,
                        int no_store) noexcept;
    // The best method for the name after construction: from the store of
    // this fetch first, then from the kind's store.
    void *find(KVRL_PROVIDER *prov, int name_id, const char *name, const char *propq) noexcept;

    KVRL_LIB_CTX *ctx_;
    const kvrl_method_kind &kind_;
    KVRL_METHOD_STORE *store_;
    KVRL_NAMEMAP *map_;
    KVRL_METHOD_STORE *tmp_store_ = nullptr;  // the methods of no-store tables, once there was one
    bool construct_failed_ = false;           // a new-method function gave nothing
    bool from_tmp_store_ = false;             // the answer came from tmp_store_
};

void Fetch::construct_into(KVRL_METHOD_STORE *into, KVRL_PROVIDER *prov, const KVRL_ALGORITHM *table,
                           int no_store) noexcept {
    // Every alias of an entry shares one number in the provider's context.
    KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(prov));
    for (const KVRL_ALGORITHM *a = table; a->algorithm_names != nullptr; ++a) {
        const int name_id = kvrl_namemap_add_names(map, 0, a->algorithm_names, ':');
        if (name_id == 0) {
            continue;
        }
        void *method = kind_.new_method(name_id, a, prov, no_store);
        if (method == nullptr) {
            construct_failed_ = true;
            continue;
        }
        // The store keeps a reference of its own; the construction's goes.
        const int key = evp_method_id(name_id, kind_.operation);
        if (key != 0) {
            kvrl_method_store_add(into, prov, key, a->property_definition, method, kind_.up_ref, kind_.free_method);
        }
        kind_.free_method(method);
    }
}

bool Fetch::construct_table(KVRL_PROVIDER *prov, const KVRL_ALGORITHM *table, int no_store) noexcept {
    if (no_store) {
        // Made again at every fetch, into a store that lives for this one.
        if (tmp_store_ == nullptr && (tmp_store_ = kvrl_method_store_new(ctx_)) == nullptr) {
            return false;
        }
        StoreLock lock(tmp_store_);
        if (!lock) {
            return false;
        }
        construct_into(tmp_store_, prov, table, 1);
        return true;
    }
    StoreLock lock(store_);
    if (!lock) {
        return false;
    }
    const auto op = static_cast<size_t>(kind_.operation);
    int done = 0;
    if (!kvrl_provider_test_operation_bit(prov, op, &done)) {
        return false;
    }
    if (done) {
        return true;  // constructed before: the store has its methods
    }
    construct_into(store_, prov, table, 0);
    return kvrl_provider_mark_operation_bit(prov, op) != 0;
}

bool Fetch::construct_from(KVRL_PROVIDER *prov) noexcept {
    int no_store = 0;
    const KVRL_ALGORITHM *table = kvrl_provider_call_query(prov, kind_.operation, &no_store);
    if (table == nullptr) {
        return true;
    }
    const bool go_on = construct_table(prov, table, no_store);
    kvrl_provider_call_unquery(prov, kind_.operation, table);
    return go_on;
}

void *Fetch::find(KVRL_PROVIDER *prov, int name_id, const char *name, const char *propq) noexcept {
    if (name_id == 0) {
        name_id = first_name_number(map_, name);
    }
    const int key = evp_method_id(name_id, kind_.operation);
    if (key == 0) {
        return nullptr;
    }
    void *method = nullptr;
    const KVRL_PROVIDER *chosen = prov;
    if (tmp_store_ != nullptr && kvrl_method_store_fetch(tmp_store_, key, propq, &chosen, &method)) {
        from_tmp_store_ = true;
        return method;
    }
    chosen = prov;
    return kvrl_method_store_fetch(store_, key, propq, &chosen, &method) ? method : nullptr;
}

void *Fetch::run(KVRL_PROVIDER *prov, const char *name, const char *properties) noexcept {
    if (store_ == nullptr || map_ == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    const char *propq = properties != nullptr ? properties : "";
    if (kind_.operation <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    int name_id = name != nullptr ? kvrl_namemap_name2num(map_, name) : 0;
    int key = 0;
    if (name_id != 0 && (key = evp_method_id(name_id, kind_.operation)) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    void *method = nullptr;
    if (key != 0 && kvrl_method_store_cache_get(store_, prov, key, propq, &method)) {
        return method;  // the cache's answer, with a reference of the caller's own
    }
    // Construct what the providers offer and was not constructed yet.
    if (prov == nullptr) {
        kvrl_provider_for_each_active(ctx_, construct_active, this);
    } else if (kvrl_lib_ctx_get_concrete(ctx_) == kvrl_lib_ctx_get_concrete(kvrl_provider_libctx(prov))) {
        (void)construct_from(prov);
    }
    method = find(prov, name_id, name, propq);
    if (method != nullptr) {
        if (name_id == 0) {
            // Construction registered the names of every entry.
            name_id = kvrl_namemap_name2num(map_, name);
        }
        if (name_id == 0) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_FETCH_FAILED, "Algorithm %s cannot be found",
                            name != nullptr ? name : "<null>");
            kind_.free_method(method);
            return nullptr;
        }
        key = evp_method_id(name_id, kind_.operation);
        // An answer of a no-store table is made again at every fetch and
        // never cached; any other is cached for this provider (none: for
        // every fetch that names none).
        if (key != 0 && !from_tmp_store_) {
            kvrl_method_store_cache_set(store_, prov, key, propq, method, kind_.up_ref, kind_.free_method);
        }
        return method;
    }
    if (name != nullptr || name_id != 0) {
        const char *shown = name;
        if (shown == nullptr) {
            shown = kvrl_namemap_num2name(map_, name_id, 0);
        }
        KVRL_RAISE_DATA(kind_.err_lib, construct_failed_ ? ERR_R_FETCH_FAILED : ERR_R_UNSUPPORTED,
                        "%s%s, %s (%s : %d), Properties (%s)",
                        construct_failed_ || kind_.unsupported_hint == nullptr ? "" : kind_.unsupported_hint,
                        kvrl_lib_ctx_get_descriptor(ctx_), kind_.what, shown != nullptr ? shown : "<null>", name_id,
                        properties != nullptr ? properties : "<null>");
    }
    return nullptr;
}

struct DoAllFilter {
    int operation;
    void (*fn)(void *method, void *arg);
    void *arg;

    static void call(int key, void *method, void *filter) {
        auto *f = static_cast<DoAllFilter *>(filter);
        if ((key & 0xFF) == f->operation) {
            f->fn(method, f->arg);
        }
    }
};

void Fetch::do_all(void (*fn)(void *method, void *arg), void *arg) noexcept {
    DoAllFilter f{kind_.operation, fn, arg};
    if (tmp_store_ != nullptr) {
        kvrl_method_store_do_all(tmp_store_, DoAllFilter::call, &f);
    }
    if (store_ != nullptr) {
        kvrl_method_store_do_all(store_, DoAllFilter::call, &f);
    }
}

}  // namespace

char *kvrl_algorithm_get1_first_name(const KVRL_ALGORITHM *algo) {
    if (algo->algorithm_names == nullptr) {
        return nullptr;
    }
    const char *colon = std::strchr(algo->algorithm_names, ':');
    return colon != nullptr ? KVRL_STRNDUP(algo->algorithm_names, static_cast<size_t>(colon - algo->algorithm_names))
                            : KVRL_STRDUP(algo->algorithm_names);
}

int evp_method_id(int name_id, int operation) {
    if (name_id <= 0 || name_id > 0x7FFFFF || operation <= 0 || operation > 0xFF) {
        return 0;
    }
    return static_cast<int>(((static_cast<uint32_t>(name_id) << 8) & 0x7FFFFF00u) |
                            (static_cast<uint32_t>(operation) & 0xFFu));
}

void *kvrl_method_fetch(KVRL_LIB_CTX *ctx, KVRL_PROVIDER *prov, const kvrl_method_kind *kind, const char *name,
                        const char *properties) {
    return Fetch(ctx, *kind).run(prov, name, properties);
}

void kvrl_method_do_all(KVRL_LIB_CTX *ctx, const kvrl_method_kind *kind, void (*fn)(void *method, void *arg),
                        void *arg) {
    Fetch f(ctx, *kind);
    (void)f.run(nullptr, nullptr, nullptr);
    f.do_all(fn, arg);
}
