// What the built-in providers share: their parameters, the teardown of the
// providers that keep a provider-side context, and the tables they hand
// back at their start.
#include "internal/providers.h"

#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/bridge.h"
#include "internal/core_dispatch.h"
#include "internal/opener_data.h"
#include "internal/prov_common.h"

#include <atomic>
#include <cstring>

namespace {

// Answers the parameter queries of the four built-in providers from one table and one getter, and
// holds the functions that start them and tear them down. Each start stores a context in *provctx
// and a table in *out. The default and base starts share start_with_bio, the legacy start makes a
// child library context of its own, and the null start uses the core's handle as its context. A
// teardown gets that same context back and must undo just what its start made. The getters ignore
// the context, so they work with whichever kind a start stored.
constexpr KVRL_PARAM kParamTypes[] = {
    {KVRL_PROV_PARAM_NAME, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PROV_PARAM_VERSION, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PROV_PARAM_BUILDINFO, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PROV_PARAM_STATUS, KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

// Fills the entries asked for; the first that cannot be stored fails.
int get_params(const char *full_name, KVRL_PARAM params[]) {
    // A null array is accepted and counts as success, and otherwise a null key ends the walk.
    for (KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        // Starts as success, so a key that matches none of the names below is left untouched and
        // does not fail the request.
        int ok = 1;
        if (std::strcmp(p->key, KVRL_PROV_PARAM_NAME) == 0) {
            ok = KVRL_PARAM_set_utf8_ptr(p, full_name);
        } else if (std::strcmp(p->key, KVRL_PROV_PARAM_VERSION) == 0 ||
                   std::strcmp(p->key, KVRL_PROV_PARAM_BUILDINFO) == 0) {
            // Version and build info get the same string.
            ok = KVRL_PARAM_set_utf8_ptr(p, kvrl::core::kVersion);
        } else if (std::strcmp(p->key, KVRL_PROV_PARAM_STATUS) == 0) {
            ok = KVRL_PARAM_set_int(p, kvrl_prov_is_running());
        }
        if (!ok) {
            // Entries before the failing one stay filled, so on 0 the caller holds a partly
            // answered array.
            return 0;
        }
    }
    return 1;
}

}  // namespace

// The built-in providers are never put out of service.
int kvrl_prov_is_running(void) { return 1; }

namespace kvrl::providers {

const KVRL_PARAM *default_prov_gettable(void *) { return kParamTypes; }
const KVRL_PARAM *base_prov_gettable(void *) { return kParamTypes; }
const KVRL_PARAM *legacy_prov_gettable(void *) { return kParamTypes; }
const KVRL_PARAM *null_prov_gettable(void *) { return kParamTypes; }

int default_prov_get_params(void *, KVRL_PARAM params[]) { return get_params("Kovrel Default Provider", params); }
int base_prov_get_params(void *, KVRL_PARAM params[]) { return get_params("Kovrel Base Provider", params); }
int legacy_prov_get_params(void *, KVRL_PARAM params[]) { return get_params("Kovrel Legacy Provider", params); }
int null_prov_get_params(void *, KVRL_PARAM params[]) { return get_params("Kovrel Null Provider", params); }

namespace {

// Base and default: the run-time BIO method and the provider-side context.
void free_bio_method_and_context(void *provctx) {
    auto *ctx = static_cast<PROV_CTX *>(provctx);
    // The method is reached through the context, so it has to be fetched and freed before the
    // context is released.
    BIO_meth_free(kvrl_prov_ctx_core_bio_method(ctx));
    kvrl_prov_ctx_release(ctx);
}

}  // namespace

void default_prov_teardown(void *provctx) { free_bio_method_and_context(provctx); }
void base_prov_teardown(void *provctx) { free_bio_method_and_context(provctx); }

// The provider context is passed on but not looked at by the listing, which works from constant
// tables alone.
int default_get_capabilities(void *provctx, const char *capability, KVRL_CALLBACK cb, void *arg) {
    return kvrl_prov_list_capabilities(provctx, capability, cb, arg);
}

}  // namespace kvrl::providers

namespace {

// The start of "base" and "default": the core's BIO upcalls, the core's
// get-params and library context, a provider-side context with the
// run-time BIO method.
int start_with_bio(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, void **provctx) {
    *provctx = nullptr;
    // Comes first because BIOs of the run-time method made below reach the core through these
    // stored functions.
    if (!kvrl_prov_take_bio_upcalls(in)) {
        return 0;
    }
    auto core_get_params = kvrl::dispatch::find_as<kvrl_core_get_params_fn>(in, KVRL_FUNC_CORE_GET_PARAMS);
    auto get_libctx =
        kvrl::dispatch::find_as<KVRL_CORE_CTX *(*)(const KVRL_CORE_HANDLE *)>(in, KVRL_FUNC_CORE_GET_LIBCTX);
    // The library context is the one required entry here: core_get_params may be null and is
    // attached as it is. Nothing has been allocated yet, so there is nothing to undo.
    if (get_libctx == nullptr) {
        return 0;
    }
    PROV_CTX *ctx = kvrl_prov_ctx_new();
    if (ctx == nullptr) {
        return 0;
    }
    // The last step that can fail, done before anything is attached, so its failure path has only
    // the bare context to release.
    BIO_METHOD *corebiometh = kvrl_prov_make_core_bio_method();
    if (corebiometh == nullptr) {
        kvrl_prov_ctx_release(ctx);
        return 0;
    }
    // This library context belongs to the core: the teardown of base and default leaves it alone,
    // unlike the child that the legacy provider frees.
    kvrl_prov_ctx_attach_libctx(ctx, reinterpret_cast<KVRL_LIB_CTX *>(kvrl::call_app(get_libctx, handle)));
    kvrl_prov_ctx_attach_handle(ctx, handle);
    kvrl_prov_ctx_attach_core_bio_method(ctx, corebiometh);
    kvrl_prov_ctx_attach_get_params(ctx, core_get_params);
    *provctx = ctx;
    return 1;
}

}  // namespace

int default_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                      void **provctx) {
    // The seeding upcalls are taken first, and if that fails start_with_bio does not run and
    // *provctx is not written. *out is set only after both have succeeded.
    if (!kvrl_prov_seeding_upcalls_take(in) || !start_with_bio(handle, in, provctx)) {
        return 0;
    }
    *out = kvrl::providers::DefaultTable::own;
    kvrl::providers::default_prov_exported_ciphers();
    return 1;
}

int base_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    if (!start_with_bio(handle, in, provctx)) {
        return 0;
    }
    *out = kvrl::providers::BaseTable::own;
    return 1;
}

// Takes no BIO upcalls and attaches no BIO method, which is why this provider has a teardown of
// its own.
int legacy_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                     void **provctx) {
    *provctx = nullptr;
    PROV_CTX *ctx = kvrl_prov_ctx_new();
    if (ctx == nullptr) {
        return 0;
    }
    // What the legacy provider's code fetches is answered by mirrors of the
    // loading context's providers.
    KVRL_LIB_CTX *child = KVRL_LIB_CTX_new_provider_child(handle, in);
    if (child == nullptr) {
        kvrl_prov_ctx_release(ctx);
        return 0;
    }
    // From here the child is reached through the context, and legacy_prov_teardown frees it from
    // there.
    kvrl_prov_ctx_attach_libctx(ctx, child);
    kvrl_prov_ctx_attach_handle(ctx, handle);
    *provctx = ctx;
    *out = kvrl::providers::LegacyTable::own;
    return 1;
}

void kvrl::providers::legacy_prov_teardown(void *provctx) {
    auto *ctx = static_cast<PROV_CTX *>(provctx);
    // Frees the child made by legacy_prov_init. The pointer is read out of the context, so this
    // must come before the release.
    KVRL_LIB_CTX_free(kvrl_prov_ctx_get0_libctx(ctx));
    kvrl_prov_ctx_release(ctx);
}

// Allocates nothing and cannot fail. The cast drops const only to fit the untyped context pointer,
// and the null provider's functions above do not touch the handle.
int null_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *provctx = const_cast<KVRL_CORE_HANDLE *>(handle);
    *out = kvrl::providers::NullTable::own;
    return 1;
}
