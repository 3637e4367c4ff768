// The generic fetch in three layers: the walk over the providers'
// algorithm tables (kvrl_algorithm_walk), method construction into a
// method store (kvrl_method_construct), and the fetch of a kind of method
// that looks in the query cache and the store first and constructs only on
// a miss (inner_evp_generic_fetch for the envelope's kinds, and the same
// worker for the kinds that keep their methods in a store of their own).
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

// Every operation number a walk over operation 0 covers.
constexpr int kLastOperation = 22;

// The flag of the fetch data that says a construct callback failed.
constexpr unsigned int kConstructFailed = 1u << 31;

// Carries the arguments of one kvrl_algorithm_walk call through the provider iterator, which
// passes on just a single void pointer. It lives on that call's stack, so nothing may keep a
// pointer to it past the walk.
struct AlgorithmWalk {
    KVRL_LIB_CTX *libctx;
    int operation_id;  // 0: every operation
    // This callback and post may be null; reserve_store, fn and unreserve_store are called without
    // a check and must be set.
    kvrl_algorithm_precondition_fn pre;
    kvrl_algorithm_reserve_fn reserve_store;
    kvrl_algorithm_fn fn;
    kvrl_algorithm_unreserve_fn unreserve_store;
    kvrl_algorithm_postcondition_fn post;
    void *data;
};

// One table with the caller's callbacks: the result of the postcondition,
// 1 when there is nothing to do, -1 on failure.
int algorithm_walk_table(const AlgorithmWalk &w, KVRL_PROVIDER *provider, int operation_id, int no_store,
                         const KVRL_ALGORITHM *table) {
    // Reserving comes first, so that the precondition, the constructions and the postcondition all
    // run inside the reservation. When it fails nothing is held, hence the return without
    // unreserve_store.
    if (!w.reserve_store(no_store, w.data)) {
        return -1;
    }
    // Starting from 1 makes a walk without a precondition go ahead. A precondition skips the table
    // by succeeding with 0 in ret, which is different from failing.
    int ret = 1;
    if (w.pre != nullptr && !w.pre(provider, operation_id, no_store, w.data, &ret)) {
        ret = -1;
    } else if (ret != 0) {
        // The table ends at the entry with null names. A null table runs no callback here but
        // still reaches the postcondition, so an operation the provider does not offer also counts
        // as handled.
        for (const KVRL_ALGORITHM *a = table; a != nullptr && a->algorithm_names != nullptr; ++a) {
            w.fn(provider, a, no_store, w.data);
        }
        ret = 1;
        if (w.post != nullptr && !w.post(provider, operation_id, no_store, w.data, &ret)) {
            ret = -1;
        }
    } else {
        ret = 1;  // done before
    }
    // Reached on every path after a successful reserve, failures included, so each reservation is
    // given back once.
    w.unreserve_store(w.data);
    return ret;
}

// Every operation of the walk's range for one provider; a negative result
// of a table ends the walk.
int algorithm_do_this(KVRL_PROVIDER *provider, void *walk) {
    const auto &w = *static_cast<const AlgorithmWalk *>(walk);
    // Operation 0 widens the range to 1 through kLastOperation, that is 1 to 22; operation 5 gives
    // the range 5 to 5 and a single pass.
    const int first = w.operation_id == 0 ? 1 : w.operation_id;
    const int last = w.operation_id == 0 ? kLastOperation : w.operation_id;
    for (int op = first; op <= last; ++op) {
        int no_store = 0;
        const KVRL_ALGORITHM *table = kvrl_provider_call_query(provider, op, &no_store);
        const int ret = algorithm_walk_table(w, provider, op, no_store, table);
        // The table goes back to the provider before the result is looked at, so a failing table
        // is returned as well.
        if (table != nullptr) {
            kvrl_provider_call_unquery(provider, op, table);
        }
        if (ret < 0) {
            return 0;
        }
    }
    return 1;
}

// What one method construction keeps while the providers are walked.
struct ConstructData {
    KVRL_METHOD_STORE *store;  // the store being filled: null for the main store
    // Nonzero makes no-store tables behave like ordinary ones: no temporary store is asked for,
    // their methods go to the main store, and the operation bits apply to them.
    int force_store;
    const method_build_ops *mcm;
    void *mcm_data;
};

int method_construct_reserve_store(int no_store, void *cbdata) {
    auto *data = static_cast<ConstructData *>(cbdata);
    // The temporary store is asked for at the first no-store table that is not forced into the
    // main store. It stays in data->store, so later no-store tables of the same walk share it.
    if (no_store != 0 && data->force_store == 0 && data->store == nullptr &&
        (data->store = data->mcm->get_tmp_store(data->mcm_data)) == nullptr) {
        return 0;
    }
    return data->mcm->lock_store(data->store, data->mcm_data);
}

// data->store changes only while reserving, so this unlocks the same store that the matching
// reserve locked.
int method_construct_unreserve_store(void *cbdata) {
    auto *data = static_cast<ConstructData *>(cbdata);
    return data->mcm->unlock_store(data->store, data->mcm_data);
}

// Builds one table entry and files it under all its names and its property definition. An entry
// that yields no method is passed over and the walk goes on; the result of put is not looked at
// either, so success is judged later by the lookup in kvrl_method_construct.
void method_construct_one(KVRL_PROVIDER *provider, const KVRL_ALGORITHM *algo, int no_store, void *cbdata) {
    auto *data = static_cast<ConstructData *>(cbdata);
    void *method = data->mcm->construct(algo, provider, no_store, data->mcm_data);
    if (method == nullptr) {
        return;
    }
    // The store keeps a reference of its own; the construction's goes.
    data->mcm->put(no_store != 0 ? data->store : nullptr, method, provider, algo->algorithm_names,
                   algo->property_definition, data->mcm_data);
    // Must come after put: until the store has taken its own reference, this one is what keeps the
    // method alive.
    data->mcm->destruct(method, data->mcm_data);
}

}  // namespace

// Visits the tables of one provider, or of every active provider of the context when provider is
// null. It returns nothing, so callers learn the outcome only through what their callbacks left in
// data.
void kvrl_algorithm_walk(KVRL_LIB_CTX *libctx, int operation_id, KVRL_PROVIDER *provider,
                         kvrl_algorithm_precondition_fn pre, kvrl_algorithm_reserve_fn reserve_store,
                         kvrl_algorithm_fn fn, kvrl_algorithm_unreserve_fn unreserve_store,
                         kvrl_algorithm_postcondition_fn post, void *data) {
    AlgorithmWalk w{libctx, operation_id, pre, reserve_store, fn, unreserve_store, post, data};
    if (provider == nullptr) {
        (void)kvrl_provider_for_each_active(libctx, algorithm_do_this, &w);
        return;
    }
    // Both contexts are resolved before they are compared, so that different handles for one
    // context can match. A provider of another context is passed over silently, without an error.
    if (kvrl_lib_ctx_get_concrete(libctx) == kvrl_lib_ctx_get_concrete(kvrl_provider_libctx(provider))) {
        (void)algorithm_do_this(provider, &w);
    }
}

// Returns a new string that the caller must free, or null when the entry has no names or the copy
// fails. For the names "AA:BB" the colon is at offset 2, so the result is "AA"; a list without a
// colon is copied whole.
char *kvrl_algorithm_get1_first_name(const KVRL_ALGORITHM *algo) {
    if (algo->algorithm_names == nullptr) {
        return nullptr;
    }
    const char *colon = std::strchr(algo->algorithm_names, ':');
    return colon != nullptr ? KVRL_STRNDUP(algo->algorithm_names, static_cast<size_t>(colon - algo->algorithm_names))
                            : KVRL_STRDUP(algo->algorithm_names);
}

// Tells the walk whether a table still has to be constructed: 1 in result means go ahead, 0 means
// skip. The return value only reports whether the question could be answered, and
// algorithm_walk_table turns a 0 into -1.
int kvrl_method_construct_precondition(KVRL_PROVIDER *provider, int operation_id, int no_store, void *cbdata,
                                       int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *data = static_cast<const ConstructData *>(cbdata);
    if (no_store != 0 && data->force_store == 0) {
        *result = 1;  // made again at every fetch
        return 1;
    }
    // The bit arrives in result as it is stored and is then inverted: a set bit becomes 0, which
    // skips the table, and a clear one becomes 1.
    if (!kvrl_provider_test_operation_bit(provider, static_cast<size_t>(operation_id), result)) {
        return 0;
    }
    // Constructed before when the bit is set.
    *result = *result != 0 ? 0 : 1;
    return 1;
}

// Marks the operation as constructed for this provider, which is what the precondition tests at
// the next fetch. The mark is set even if single entries yielded no method, so those are not tried
// again while it stands.
int kvrl_method_construct_postcondition(KVRL_PROVIDER *provider, int operation_id, int no_store, void *cbdata,
                                        int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *data = static_cast<const ConstructData *>(cbdata);
    *result = 1;
    // The short circuit keeps no-store tables unmarked. Their methods disappear with the temporary
    // store, so a set bit would wrongly make later fetches skip constructing them.
    return (no_store != 0 && data->force_store == 0) ||
                   kvrl_provider_mark_operation_bit(provider, static_cast<size_t>(operation_id))
               ? 1
               : 0;
}

// Constructs whatever is not yet constructed, then looks the wanted method up. provider_rw is read
// as the restriction to one provider and handed to the lookup, which may replace it with the
// supplier. The walk's outcome is not consulted: a method found in a store is the answer even if
// some provider failed.
void *kvrl_method_construct(KVRL_LIB_CTX *libctx, int operation_id, KVRL_PROVIDER **provider_rw, int force_store,
                            const method_build_ops *mcm, void *mcm_data) {
    ConstructData cbdata{nullptr, force_store, mcm, mcm_data};
    kvrl_algorithm_walk(libctx, operation_id, provider_rw != nullptr ? *provider_rw : nullptr,
                        kvrl_method_construct_precondition, method_construct_reserve_store, method_construct_one,
                        method_construct_unreserve_store, kvrl_method_construct_postcondition, &cbdata);
    // The methods of a no-store table are in the store of this fetch.
    void *method = nullptr;
    // Non-null only if this walk met a no-store table. That store is searched first, so its
    // methods win over those of the main store.
    if (cbdata.store != nullptr) {
        method = mcm->get(cbdata.store, const_cast<const KVRL_PROVIDER **>(provider_rw), mcm_data);
    }
    if (method == nullptr) {
        // Also the normal path when the walk skipped every table because its bits were set: the
        // methods of earlier fetches are found here.
        method = mcm->get(nullptr, const_cast<const KVRL_PROVIDER **>(provider_rw), mcm_data);
    }
    return method;
}

// Packs the name number and the operation into one store key, with the operation in the low 8
// bits. Name 5 with operation 2 gives 0x502, or 1282. The result 0 is never a valid key and means
// that the pair does not fit.
int evp_method_id(int name_id, int operation) {
    // The limit 0x7FFFFF leaves 23 bits for the name, so the shifted value is at most 0x7FFFFF00
    // and the key stays positive as an int.
    if (name_id <= 0 || name_id > 0x7FFFFF || operation <= 0 || operation > 0xFF) {
        return 0;
    }
    return static_cast<int>(((static_cast<uint32_t>(name_id) << 8) & 0x7FFFFF00u) |
                            (static_cast<uint32_t>(operation) & 0xFFu));
}

// The fetch of one kind, over method construction.
namespace {

// What the kind's fetch adds to the fetch data: where its methods live and
// how a failed fetch is told.
struct KindFetch {
    evp_fetch_data data;
    // The slot of the library context that holds this kind's main store.
    int store_index;
    int err_lib;
    const char *what;
    // Put in front of the error text when the algorithm is unsupported rather than failed; may be
    // null.
    const char *unsupported_hint;
};

// Valid only for the pointer that generic_fetch passes along with kFetchOps, which is always a
// KindFetch; the callbacks below all rely on that.
KindFetch &kind_fetch(void *data) { return *static_cast<KindFetch *>(data); }

// May return null when the context has no such store, so every caller checks the result.
KVRL_METHOD_STORE *main_store(const KindFetch &f) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(f.data.libctx, f.store_index));
}

// The number of the first name of a colon-separated list, or 0.
int first_name_number(KVRL_NAMEMAP *map, const char *names) {
    if (names == nullptr) {
        return 0;
    }
    // Only a length is worked out, so the list needs no copy: "AA:BB" is looked up with length 2.
    const char *colon = std::strchr(names, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - names) : std::strlen(names);
    return kvrl_namemap_name2num_n(map, names, len);
}

// Creates the temporary store on first use and keeps it in the fetch data, so a second request
// gets the same one. Whoever owns the fetch data at the end must free it.
KVRL_METHOD_STORE *evp_fetch_tmp_store(void *data) {
    KindFetch &f = kind_fetch(data);
    if (f.data.tmp_store == nullptr) {
        f.data.tmp_store = kvrl_method_store_new(f.data.libctx);
    }
    return f.data.tmp_store;
}

int evp_fetch_lock_store(KVRL_METHOD_STORE *store, void *data) {
    // A null store stands for the main store throughout these callbacks. If there is none, the
    // reservation fails and that table is not walked.
    if (store == nullptr && (store = main_store(kind_fetch(data))) == nullptr) {
        return 0;
    }
    return kvrl_method_lock_store(store);
}

int evp_fetch_unlock_store(KVRL_METHOD_STORE *store, void *data) {
    if (store == nullptr && (store = main_store(kind_fetch(data))) == nullptr) {
        return 0;
    }
    return kvrl_method_unlock_store(store);
}

// Looks the requested method up in one store by key, property query and provider. Every way of not
// finding it, a missing store included, gives null.
void *evp_fetch_store_get(KVRL_METHOD_STORE *store, const KVRL_PROVIDER **prov, void *data) {
    KindFetch &f = kind_fetch(data);
    if (store == nullptr && (store = main_store(f)) == nullptr) {
        return nullptr;
    }
    int name_id = f.data.name_id;
    // The number is still 0 when the name was unknown at the start of the fetch. The walk has
    // registered the providers' names since then, so the same name may resolve now.
    if (name_id == 0) {
        name_id = first_name_number(kvrl_namemap_stored(f.data.libctx), f.data.names);
    }
    const int key = evp_method_id(name_id, f.data.operation_id);
    // A fetch without a name, as generic_do_all makes, ends here with null.
    if (key == 0) {
        return nullptr;
    }
    void *method = nullptr;
    return kvrl_method_store_fetch(store, key, f.data.propquery, prov, &method) ? method : nullptr;
}

int evp_fetch_store_put(KVRL_METHOD_STORE *store, void *method, const KVRL_PROVIDER *prov, const char *names,
                        const char *propdef, void *data) {
    KindFetch &f = kind_fetch(data);
    if (store == nullptr && (store = main_store(f)) == nullptr) {
        return 0;
    }
    // The key comes from the names of the table entry, not from the name being fetched, since a
    // walk stores every method of the operation. One name is enough because the aliases share a
    // number.
    const int name_id = first_name_number(kvrl_namemap_stored(f.data.libctx), names);
    const int key = evp_method_id(name_id, f.data.operation_id);
    if (key == 0) {
        return 0;
    }
    // The store gets the kind's own reference functions, so it can hold methods of any type
    // without knowing them.
    return kvrl_method_store_add(store, prov, key, propdef, method, f.data.refcnt_up_method, f.data.destruct_method);
}

void *evp_fetch_build_method(const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store, void *data) {
    KindFetch &f = kind_fetch(data);
    // Every alias of an entry shares one number in the provider's context.
    const int name_id =
        kvrl_namemap_add_names(kvrl_namemap_stored(kvrl_provider_libctx(prov)), 0, algodef->algorithm_names, ':');
    // No number means no key could be made, so the method is not built. The failure flag stays
    // clear here, unlike below.
    if (name_id == 0) {
        return nullptr;
    }
    void *method = f.data.method_from_algorithm(name_id, algodef, prov, no_store);
    if (method == nullptr) {
        // Remembered so that a fetch which finds nothing reports a failed construction instead of
        // an unsupported algorithm. If another provider supplies the method, the flag has no
        // effect on the result.
        f.data.flags |= kConstructFailed;
    }
    return method;
}

void evp_fetch_drop_method(void *method, void *data) { kind_fetch(data).data.destruct_method(method); }

// The entries are matched by position, so their order must follow the members of method_build_ops.
constexpr method_build_ops kFetchOps = {evp_fetch_tmp_store,  evp_fetch_lock_store, evp_fetch_unlock_store,
                                        evp_fetch_store_get,  evp_fetch_store_put,  evp_fetch_build_method,
                                        evp_fetch_drop_method};

// The worker: the query cache, else construction and the store.
void *generic_fetch(KindFetch &f, KVRL_PROVIDER *prov, int operation_id, const char *name, const char *properties,
                    evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    // Both the store and the name map are needed by every later step, so they are checked before
    // anything is looked up or built.
    KVRL_METHOD_STORE *store = main_store(f);
    KVRL_NAMEMAP *namemap = kvrl_namemap_stored(f.data.libctx);
    if (store == nullptr || namemap == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // The stores get this non-null query, while the original pointer is kept for the error text,
    // which shows a missing query as "<null>".
    const char *propq = properties != nullptr ? properties : "";
    if (operation_id <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    // An unknown name is no error yet: the providers' names are registered only when their tables
    // are constructed.
    int name_id = name != nullptr ? kvrl_namemap_name2num(namemap, name) : 0;
    int meth_id = 0;
    // A known name whose key is 0 means that the number or the operation is out of range, for
    // example an operation above 255.
    if (name_id != 0 && (meth_id = evp_method_id(name_id, operation_id)) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    void *method = nullptr;
    // Without a key the cache cannot be asked, so the first fetch of an unknown name goes straight
    // to construction.
    if (meth_id != 0 && kvrl_method_store_cache_get(store, prov, meth_id, propq, &method)) {
        return method;  // the cache's answer, with a reference of the caller's own
    }
    // From here the fetch data is filled for the callbacks in kFetchOps, which receive nothing
    // else about the request.
    f.data.operation_id = operation_id;
    f.data.name_id = name_id;
    f.data.names = name;
    f.data.propquery = propq;
    f.data.method_from_algorithm = new_method;
    f.data.refcnt_up_method = up_ref;
    f.data.destruct_method = free_method;
    // The caller may reuse its fetch data for several fetches, so a failure left by an earlier one
    // must not colour this one's error.
    f.data.flags &= ~kConstructFailed;
    // Construction hands back the provider that supplied the answer, which
    // it is cached under.
    KVRL_PROVIDER *supplier = prov;
    // The 0 leaves no-store tables to the temporary store. supplier goes in as the requested
    // provider and may come back as another, while prov keeps the request.
    method = kvrl_method_construct(f.data.libctx, operation_id, &supplier, 0, &kFetchOps, &f);
    if (method != nullptr) {
        if (name_id == 0) {
            // Construction registered the names of every entry.
            name_id = kvrl_namemap_name2num(namemap, name);
        }
        if (name_id == 0) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_FETCH_FAILED, "Algorithm %s cannot be found",
                            name != nullptr ? name : "<null>");
            // The lookup's reference belongs to this function until it returns the method, so it
            // is released on this error path.
            free_method(method);
            return nullptr;
        }
        // Worked out again because the name may have got its number only during construction.
        meth_id = evp_method_id(name_id, operation_id);
        // An answer of a no-store table is made again at every fetch and
        // never cached.  The store's lookup handed the caller a reference
        // already, so none is added for it.
        void *from_tmp = nullptr;
        // A copy, so that this second lookup cannot change prov or supplier.
        const KVRL_PROVIDER *any = prov;
        // Finding something under the key is not enough: the pointers must be equal to show that
        // the answer itself lives in the temporary store.
        const bool unstored = f.data.tmp_store != nullptr &&
                              kvrl_method_store_fetch(f.data.tmp_store, meth_id, propq, &any, &from_tmp) &&
                              from_tmp == method;
        // The check took a reference of its own, which goes whether or not the pointers matched;
        // the caller's reference to method remains.
        if (from_tmp != nullptr) {
            free_method(from_tmp);
        }
        if (meth_id != 0 && !unstored) {
            kvrl_method_store_cache_set(store, supplier, meth_id, propq, method, up_ref, free_method);
        }
        return method;
    }
    // With neither name nor number the fetch was made only to construct methods, so finding
    // nothing is expected and raises no error.
    if (name != nullptr || name_id != 0) {
        const char *shown = name;
        if (shown == nullptr) {
            shown = kvrl_namemap_num2name(namemap, name_id, 0);
        }
        // Picks the reason and whether the hint is shown. The number printed is the one known
        // before construction, so a name first seen in this fetch is shown with 0.
        const bool failed = (f.data.flags & kConstructFailed) != 0;
        KVRL_RAISE_DATA(f.err_lib, failed ? ERR_R_FETCH_FAILED : ERR_R_UNSUPPORTED,
                        "%s%s, %s (%s : %d), Properties (%s)",
                        failed || f.unsupported_hint == nullptr ? "" : f.unsupported_hint,
                        kvrl_lib_ctx_get_descriptor(f.data.libctx), f.what, shown != nullptr ? shown : "<null>",
                        name_id, properties != nullptr ? properties : "<null>");
    }
    return nullptr;
}

// Pairs the user's callback with the operation it wants, since a store walk passes on one pointer.
struct DoAllFilter {
    int operation;
    void (*fn)(void *method, void *arg);
    void *arg;
};

// Only the methods of the operation of the walk.
void evp_fetch_do_all_filter(int key, void *method, void *filter) {
    const auto *f = static_cast<const DoAllFilter *>(filter);
    // A store can hold methods of several operations, and the low byte of the key tells them
    // apart: 0x502 & 0xFF is 2, so only a walk for operation 2 passes that method on.
    if ((key & 0xFF) == f->operation) {
        f->fn(method, f->arg);
    }
}

// Lists every method of an operation. The nameless fetch returns no method; it is run because it
// constructs those not yet built and so fills the stores that are walked next.
void generic_do_all(KindFetch &f, int operation_id, void (*user_fn)(void *method, void *arg), void *user_arg,
                    evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    (void)generic_fetch(f, nullptr, operation_id, nullptr, nullptr, new_method, up_ref, free_method);
    DoAllFilter filter{operation_id, user_fn, user_arg};
    // Methods of no-store tables exist only here, so walking the main store alone would miss them.
    if (f.data.tmp_store != nullptr) {
        kvrl_method_store_do_all(f.data.tmp_store, evp_fetch_do_all_filter, &filter);
    }
    if (KVRL_METHOD_STORE *store = main_store(f)) {
        kvrl_method_store_do_all(store, evp_fetch_do_all_filter, &filter);
    }
}

// Starts from a zeroed record, so there is no temporary store and no failure flag. The settings
// are those of the envelope's kinds, which share one main store.
KindFetch evp_kind_fetch(KVRL_LIB_CTX *libctx) {
    KindFetch f{};
    f.data.libctx = libctx;
    f.store_index = KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX;
    f.err_lib = ERR_LIB_EVP;
    f.what = "Algorithm";
    f.unsupported_hint = "";
    return f;
}

// Does the same for a kind with its own store and error library. The two strings are kept as
// pointers into kind's data, not copied.
KindFetch kind_fetch_for(KVRL_LIB_CTX *libctx, const kvrl_method_kind &kind) {
    KindFetch f{};
    f.data.libctx = libctx;
    f.store_index = kind.store_index;
    f.err_lib = kind.err_lib;
    f.what = kind.what;
    f.unsupported_hint = kind.unsupported_hint;
    return f;
}

}  // namespace

// Variant for a caller that makes several fetches with one fetch data. The temporary store is
// written back to methdata rather than freed, so later fetches reuse it and the caller must free
// it in the end.
void *inner_evp_generic_fetch(evp_fetch_data *methdata, KVRL_PROVIDER *prov, int operation_id, const char *name,
                              const char *properties, evp_new_method_fn new_method, evp_up_ref_fn up_ref,
                              evp_free_fn free_method) {
    KindFetch f = evp_kind_fetch(methdata->libctx);
    f.data = *methdata;
    void *method = generic_fetch(f, prov, operation_id, name, properties, new_method, up_ref, free_method);
    *methdata = f.data;
    return method;
}

void *evp_generic_fetch(KVRL_LIB_CTX *libctx, int operation_id, const char *name, const char *properties,
                        evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    KindFetch f = evp_kind_fetch(libctx);
    void *method = generic_fetch(f, nullptr, operation_id, name, properties, new_method, up_ref, free_method);
    // Freed only after the fetch is done. A method from a no-store table outlives it through the
    // reference the caller was given.
    kvrl_method_store_free(f.data.tmp_store);
    return method;
}

// Limits the fetch to one provider and works in that provider's own context, so the context check
// in kvrl_algorithm_walk matches.
void *evp_generic_fetch_from_prov(KVRL_PROVIDER *prov, int operation_id, const char *name, const char *properties,
                                  evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    KindFetch f = evp_kind_fetch(kvrl_provider_libctx(prov));
    void *method = generic_fetch(f, prov, operation_id, name, properties, new_method, up_ref, free_method);
    kvrl_method_store_free(f.data.tmp_store);
    return method;
}

// A callback that wants to keep a method must take its own reference, because the temporary store
// is freed as soon as the listing ends.
void evp_generic_do_all(KVRL_LIB_CTX *libctx, int operation_id, void (*user_fn)(void *method, void *arg),
                        void *user_arg, evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method) {
    KindFetch f = evp_kind_fetch(libctx);
    generic_do_all(f, operation_id, user_fn, user_arg, new_method, up_ref, free_method);
    kvrl_method_store_free(f.data.tmp_store);
}

// Counterpart of inner_evp_generic_fetch for the other kinds. Only the context and the temporary
// store are taken from methdata; the remaining fields are set from kind and written back, and the
// caller still owns the temporary store.
void *inner_kvrl_method_fetch(evp_fetch_data *methdata, KVRL_PROVIDER *prov, const kvrl_method_kind *kind,
                              const char *name, const char *properties) {
    KindFetch f = kind_fetch_for(methdata->libctx, *kind);
    f.data.tmp_store = methdata->tmp_store;
    void *method =
        generic_fetch(f, prov, kind->operation, name, properties, kind->new_method, kind->up_ref, kind->free_method);
    *methdata = f.data;
    return method;
}

// One-off fetch that frees its temporary store itself. A null prov searches all active providers;
// a given one should belong to ctx, or the walk passes it over and only methods already stored can
// be found.
void *kvrl_method_fetch(KVRL_LIB_CTX *ctx, KVRL_PROVIDER *prov, const kvrl_method_kind *kind, const char *name,
                        const char *properties) {
    KindFetch f = kind_fetch_for(ctx, *kind);
    void *method =
        generic_fetch(f, prov, kind->operation, name, properties, kind->new_method, kind->up_ref, kind->free_method);
    kvrl_method_store_free(f.data.tmp_store);
    return method;
}

void kvrl_method_do_all(KVRL_LIB_CTX *ctx, const kvrl_method_kind *kind, void (*fn)(void *method, void *arg),
                        void *arg) {
    KindFetch f = kind_fetch_for(ctx, *kind);
    generic_do_all(f, kind->operation, fn, arg, kind->new_method, kind->up_ref, kind->free_method);
    // The listing may have created this store, and it is released only after fn has seen its
    // methods.
    kvrl_method_store_free(f.data.tmp_store);
}
