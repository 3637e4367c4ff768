// The public provider calls: loading, releasing and asking providers.
#include <kovrel/provider.h>

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/provider.h"

namespace {

// Carries the application's callback and its argument through the single data pointer of the
// internal walk.
struct DoAll {
    KVRL_PROVIDER_do_all_fn cb;
    void *cbdata;
};

// Unwraps the DoAll and goes through kvrl::call_app, as the other calls to application functions
// do. A zero result ends the walk and becomes the result of KVRL_PROVIDER_do_all.
int do_all_one(KVRL_PROVIDER *prov, void *data) {
    auto *d = static_cast<DoAll *>(data);
    return kvrl::call_app(d->cb, prov, d->cbdata);
}

}  // namespace

extern "C" {

// Returns a provider that holds one reference and one activation for the caller, both given back
// by KVRL_PROVIDER_release. For a name already in the store the existing provider is activated
// once more and params is not looked at.
KVRL_PROVIDER *KVRL_PROVIDER_attempt_load_with_params(KVRL_LIB_CTX *ctx, const char *name, const KVRL_PARAM *params,
                                                      int retain_fallbacks) {
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    KVRL_PROVIDER *prov = kvrl_provider_find(ctx, name, 0);
    const bool found = prov != nullptr;
    if (!found && (prov = kvrl_provider_create(ctx, name, nullptr, params)) == nullptr) {
        return nullptr;
    }
    // Activated before it enters the store: the first activation runs the provider's init
    // function, so one whose init fails is dropped here and never becomes visible to other
    // threads.
    if (!kvrl_provider_take_activation(prov, 1, 0)) {
        kvrl_provider_free(prov);
        return nullptr;
    }
    if (found) {
        return prov;
    }
    KVRL_PROVIDER *actual = nullptr;
    if (!kvrl_provider_add_to_store(prov, &actual, retain_fallbacks)) {
        kvrl_provider_release_activation(prov, 1);
        kvrl_provider_free(prov);
        return nullptr;
    }
    // The store may answer with another provider than the one offered. The activation taken above
    // belongs to prov, so actual needs one of its own before it is handed out.
    if (actual != prov && !kvrl_provider_take_activation(actual, 1, 0)) {
        kvrl_provider_free(actual);
        return nullptr;
    }
    return actual;
}

KVRL_PROVIDER *KVRL_PROVIDER_attempt_load(KVRL_LIB_CTX *ctx, const char *name, int retain_fallbacks) {
    return KVRL_PROVIDER_attempt_load_with_params(ctx, name, nullptr, retain_fallbacks);
}

// Unlike a plain attempt to load, this turns the fallback providers off first, and does not turn
// them on again when the load then fails.
KVRL_PROVIDER *KVRL_PROVIDER_activate_with_params(KVRL_LIB_CTX *ctx, const char *name, const KVRL_PARAM *params) {
    if (!kvrl_provider_store_stop_fallbacks(ctx)) {
        return nullptr;
    }
    return KVRL_PROVIDER_attempt_load_with_params(ctx, name, params, 0);
}

KVRL_PROVIDER *KVRL_PROVIDER_activate_by_name(KVRL_LIB_CTX *ctx, const char *name) {
    return KVRL_PROVIDER_activate_with_params(ctx, name, nullptr);
}

// The activation goes first, because dropping the reference may destroy the object. If the
// activation cannot be dropped, or prov is null, the reference is kept and 0 returned.
int KVRL_PROVIDER_release(KVRL_PROVIDER *prov) {
    if (!kvrl_provider_release_activation(prov, 1)) {
        return 0;
    }
    kvrl_provider_free(prov);
    return 1;
}

int KVRL_PROVIDER_available(KVRL_LIB_CTX *ctx, const char *name) {
    // Fallbacks are started first, so that a provider which is active only as a fallback is
    // counted too.
    if (!kvrl_provider_start_fallbacks_in(ctx)) {
        return 0;
    }
    KVRL_PROVIDER *prov = kvrl_provider_find(ctx, name, 0);
    if (prov == nullptr) {
        return 0;
    }
    // Read before the reference from the find is given back, since prov may not outlive it.
    const int available = kvrl_provider_is_activated(prov) ? 1 : 0;
    kvrl_provider_free(prov);
    return available;
}

int KVRL_PROVIDER_do_all(KVRL_LIB_CTX *ctx, KVRL_PROVIDER_do_all_fn cb, void *cbdata) {
    DoAll d{cb, cbdata};
    return kvrl_provider_for_each_active(ctx, do_all_one, &d);
}

int KVRL_PROVIDER_add_builtin(KVRL_LIB_CTX *ctx, const char *name, KVRL_provider_init_fn init) {
    if (name == nullptr || init == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KVRL_PROVIDER_INFO info{};
    // The record owns its copy of the name, so the caller's string may go away after the call.
    // Once the store has accepted the record, nothing is released here.
    if ((info.name = KVRL_STRDUP(name)) == nullptr) {
        return 0;
    }
    info.init = init;
    if (!kvrl_provider_info_add_to_store(ctx, &info)) {
        kvrl_provider_info_release(&info);
        return 0;
    }
    return 1;
}

const char *KVRL_PROVIDER_get0_name(const KVRL_PROVIDER *prov) {
    return prov != nullptr ? kvrl_provider_get_name(prov) : nullptr;
}

void *KVRL_PROVIDER_get0_provider_ctx(const KVRL_PROVIDER *prov) { return kvrl_provider_ctx(prov); }

const KVRL_DISPATCH *KVRL_PROVIDER_get0_out_dispatch(const KVRL_PROVIDER *prov) {
    return kvrl_provider_out_dispatch(prov);
}

const KVRL_PARAM *KVRL_PROVIDER_describe_params(const KVRL_PROVIDER *prov) {
    return prov != nullptr ? kvrl_provider_call_gettable_params(prov) : nullptr;
}

int KVRL_PROVIDER_query_params(const KVRL_PROVIDER *prov, KVRL_PARAM *params) {
    return prov != nullptr ? kvrl_provider_call_get_params(prov, params) : 0;
}

const KVRL_ALGORITHM *KVRL_PROVIDER_ask_operation(const KVRL_PROVIDER *prov, int operation_id, int *no_cache) {
    if (prov == nullptr) {
        return nullptr;
    }
    // Preset because a provider without a query function leaves it untouched; the caller then
    // reads 0.
    int no_store = 0;
    const KVRL_ALGORITHM *algs = kvrl_provider_call_query(const_cast<KVRL_PROVIDER *>(prov), operation_id, &no_store);
    if (no_cache != nullptr) {
        *no_cache = no_store;
    }
    return algs;
}

void KVRL_PROVIDER_return_operation(const KVRL_PROVIDER *prov, int operation_id, const KVRL_ALGORITHM *algs) {
    if (prov != nullptr) {
        kvrl_provider_call_unquery(const_cast<KVRL_PROVIDER *>(prov), operation_id, algs);
    }
}

// A null provider gives 0, but a provider that has no capabilities function gives 1.
int KVRL_PROVIDER_get_capabilities(const KVRL_PROVIDER *prov, const char *capability, KVRL_CALLBACK cb, void *arg) {
    return prov != nullptr ? kvrl_provider_call_get_capabilities(prov, capability, cb, arg) : 0;
}

int KVRL_PROVIDER_run_self_test(const KVRL_PROVIDER *prov) {
    return prov != nullptr ? kvrl_provider_run_self_test(prov) : 0;
}

}  // extern "C"
