// The algorithm walk over the activated providers and method construction
// into a method store.
#include "internal/evp_fetch.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/provider.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstring>

namespace {

struct WalkData {
    int operation;  // 0: every operation
    const kvrl_algorithm_walk_ops *ops;
    void *data;
};

// One table of one provider: 1, or -1 to end the walk.
int walk_table(KVRL_PROVIDER *prov, int operation, const KVRL_ALGORITHM *table, int no_store,
               const kvrl_algorithm_walk_ops *ops, void *data) {
    if (!ops->reserve_store(no_store, data)) {
        return -1;
    }
    int result = 1;
    bool go = true;
    if (ops->precondition != nullptr) {
        int pre = 0;
        if (!ops->precondition(prov, operation, no_store, data, &pre)) {
            result = -1;
            go = false;
        } else if (pre == 0) {
            go = false;  // done before
        }
    }
    if (go) {
        for (const KVRL_ALGORITHM *a = table; a != nullptr && a->algorithm_names != nullptr; ++a) {
            ops->fn(prov, a, no_store, data);
        }
        if (ops->postcondition != nullptr) {
            int post = 0;
            result = ops->postcondition(prov, operation, no_store, data, &post) ? post : -1;
        }
    }
    ops->unreserve_store(data);
    return result;
}

// Every operation of the range from one provider; false to end the walk.
bool walk_provider(KVRL_PROVIDER *prov, const WalkData &w) {
    const int first = w.operation == 0 ? 1 : w.operation;
    const int last = w.operation == 0 ? KVRL_OP_HIGHEST : w.operation;
    for (int op = first; op <= last; ++op) {
        int no_store = 0;
        const KVRL_ALGORITHM *table = kvrl_provider_call_query(prov, op, &no_store);
        const int r = table != nullptr ? walk_table(prov, op, table, no_store, w.ops, w.data) : 1;
        if (table != nullptr) {
            kvrl_provider_call_unquery(prov, op, table);
        }
        if (r < 0) {
            return false;
        }
    }
    return true;
}

int walk_one_active(KVRL_PROVIDER *prov, void *data) {
    return walk_provider(prov, *static_cast<WalkData *>(data)) ? 1 : 0;
}

struct ConstructData {
    void *store;   // the temporary store, once one was needed
    void *locked;  // the store of the table being walked (null: the main store)
    int force_store;
    const kvrl_method_construct_method *mcm;
    void *mcm_data;
};

int construct_reserve(int no_store, void *data) {
    auto *d = static_cast<ConstructData *>(data);
    if (no_store && !d->force_store && d->store == nullptr &&
        (d->store = d->mcm->get_tmp_store(d->mcm_data)) == nullptr) {
        return 0;
    }
    d->locked = no_store && !d->force_store ? d->store : nullptr;
    return d->mcm->lock_store(d->locked, d->mcm_data);
}

int construct_unreserve(void *data) {
    auto *d = static_cast<ConstructData *>(data);
    return d->mcm->unlock_store(d->locked, d->mcm_data);
}

void construct_one(KVRL_PROVIDER *prov, const KVRL_ALGORITHM *algo, int no_store, void *data) {
    auto *d = static_cast<ConstructData *>(data);
    void *method = d->mcm->construct(algo, prov, no_store && !d->force_store ? 1 : 0, d->mcm_data);
    if (method == nullptr) {
        return;
    }
    // The store keeps a reference of its own; the construction's goes.
    d->mcm->put(d->locked, method, prov, algo->algorithm_names, algo->property_definition, d->mcm_data);
    d->mcm->destruct(method, d->mcm_data);
}

constexpr kvrl_algorithm_walk_ops kConstructOps = {construct_reserve, construct_unreserve,
                                                   kvrl_method_construct_precondition, construct_one,
                                                   kvrl_method_construct_postcondition};

}  // namespace

void kvrl_algorithm_walk(KVRL_LIB_CTX *ctx, int operation, KVRL_PROVIDER *prov, const kvrl_algorithm_walk_ops *ops,
                         void *data) {
    WalkData w{operation, ops, data};
    if (prov == nullptr) {
        kvrl_provider_for_each_active(ctx, walk_one_active, &w);
        return;
    }
    if (kvrl_lib_ctx_get_concrete(ctx) == kvrl_lib_ctx_get_concrete(kvrl_provider_libctx(prov))) {
        walk_provider(prov, w);
    }
}

char *kvrl_algorithm_get1_first_name(const KVRL_ALGORITHM *algo) {
    if (algo->algorithm_names == nullptr) {
        return nullptr;
    }
    const char *colon = std::strchr(algo->algorithm_names, ':');
    return colon != nullptr ? KVRL_STRNDUP(algo->algorithm_names, static_cast<size_t>(colon - algo->algorithm_names))
                            : KVRL_STRDUP(algo->algorithm_names);
}

int kvrl_method_construct_precondition(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    auto *d = static_cast<ConstructData *>(data);
    if (no_store && !d->force_store) {
        *result = 1;
        return 1;
    }
    int done = 0;
    if (!kvrl_provider_test_operation_bit(prov, static_cast<size_t>(operation), &done)) {
        return 0;
    }
    *result = done ? 0 : 1;
    return 1;
}

int kvrl_method_construct_postcondition(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    auto *d = static_cast<ConstructData *>(data);
    *result = 1;
    return no_store && !d->force_store ? 1 : kvrl_provider_mark_operation_bit(prov, static_cast<size_t>(operation));
}

void *kvrl_method_construct(KVRL_LIB_CTX *ctx, int operation, KVRL_PROVIDER **prov, int force_store,
                            const kvrl_method_construct_method *mcm, void *data) {
    ConstructData d{nullptr, nullptr, force_store, mcm, data};
    kvrl_algorithm_walk(ctx, operation, prov != nullptr ? *prov : nullptr, &kConstructOps, &d);
    const KVRL_PROVIDER *chosen = prov != nullptr ? *prov : nullptr;
    void *method = nullptr;
    if (d.store != nullptr) {
        method = mcm->get(d.store, &chosen, data);
    }
    if (method == nullptr) {
        chosen = prov != nullptr ? *prov : nullptr;
        method = mcm->get(nullptr, &chosen, data);
    }
    if (method != nullptr && prov != nullptr) {
        *prov = const_cast<KVRL_PROVIDER *>(chosen);
    }
    return method;
}
