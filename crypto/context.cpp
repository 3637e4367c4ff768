// Library contexts: the record's objects made and released in their fixed
// orders, the object indexes, the opener's global default context, the
// task's own default, and the context lock.
#include "internal/lib_ctx.h"

#include <kovrel/conf.h>
#include <kovrel/err.h>

#include "internal/bio_core.h"
#include "internal/conf.h"
#include "internal/decoder.h"
#include "internal/core.h"
#include "internal/ec.h"
#include "internal/encoder.h"
#include "internal/ex_data.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/opener_data.h"
#include "internal/property.h"
#include "internal/rand.h"
#include "internal/provider.h"
#include "internal/self_test.h"
#include "internal/store.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace {

// The opener's default contexts.
struct default_state {
    KVRL_LIB_CTX global;  // the whole record, in the opener's data
    int initialised;      // set when the record was set up, cleared by its deinit
    // Result of setup_global. The deinit leaves it set, so it does not tell whether the record is
    // still usable; initialised does.
    int setup_ok;
    CRYPTO_ONCE_WORD global_once;
    CRYPTO_TASK_LOCAL thread_key;  // a task's own default
    int key_made;
    CRYPTO_ONCE_WORD key_once;
};

KVRL_OPENER_DATA kvrl::OpenerVar<default_state> g_defaults;

// One step of the set-up: makes an object into its field; false on failure.
struct SetupStep {
    bool (*make)(KVRL_LIB_CTX *ctx);
};

// clang-format off
constexpr SetupStep kSetup[] = {
    // 1. the lock and 2. the extra-data registry come before these steps.
    {[](KVRL_LIB_CTX *c) { return (c->evp_method_store = kvrl_method_store_new(c)) != nullptr; }},      // 3
    {[](KVRL_LIB_CTX *c) { return (c->provider_conf = kvrl::conf::provider_conf_state_new()) != nullptr; }}, // 4
    {[](KVRL_LIB_CTX *c) { return (c->rand_data = kvrl_rand_ctx_new()) != nullptr; }},                  // 5
    {[](KVRL_LIB_CTX *c) { return (c->decoder_store = kvrl_method_store_new(c)) != nullptr; }},         // 6
    {[](KVRL_LIB_CTX *c) { return (c->decoder_cache = kvrl_decoder_cache_new(c)) != nullptr; }},         // 7
    {[](KVRL_LIB_CTX *c) { return (c->encoder_store = kvrl_method_store_new(c)) != nullptr; }},         // 8
    {[](KVRL_LIB_CTX *c) { return (c->store_loader_store = kvrl_method_store_new(c)) != nullptr; }},    // 9
    {[](KVRL_LIB_CTX *c) { return (c->provider_store = kvrl_provider_store_create(c)) != nullptr; }},   // 10
    {[](KVRL_LIB_CTX *c) { return (c->property_strings = kvrl_property_strings_new(c)) != nullptr; }},  // 11
    {[](KVRL_LIB_CTX *c) { return (c->namemap = namemap_context_new(c)) != nullptr; }},                 // 12
    {[](KVRL_LIB_CTX *c) { return (c->property_defns = kvrl_defn_cache_new(c)) != nullptr; }},          // 13
    {[](KVRL_LIB_CTX *c) { return (c->global_properties = kvrl_global_props_new(c)) != nullptr; }},     // 14
    {[](KVRL_LIB_CTX *c) { return (c->bio_core = kvrl_bio_core_globals_new(c)) != nullptr; }},          // 15
    {[](KVRL_LIB_CTX *c) { return (c->drbg_nonce = kvrl_prov_drbg_nonce_ctx_new()) != nullptr; }},     // 16
    {[](KVRL_LIB_CTX *c) { return (c->self_test = kvrl_self_test_set_callback_new(c)) != nullptr; }},   // 17
    {[](KVRL_LIB_CTX *c) { return (c->indicator = kvrl_indicator_set_callback_new(c)) != nullptr; }},   // 18
    {[](KVRL_LIB_CTX *c) { return (c->child_provider = kvrl_child_prov_data_new(c)) != nullptr; }},     // 19
    {[](KVRL_LIB_CTX *c) { return kvrl_property_predefine(c) != 0; }},                                  // 20
    {[](KVRL_LIB_CTX *c) {                                                                               // 21
        // A null list is not a failure here, unlike a null object in the steps that make one: this
        // step returns true whatever it gets.
        c->compression_methods = static_cast<KOVREL_SK *>(kvrl_builtin_compressions());
        return true;
    }},
};

// The releases, in the teardown's order (not the set-up's).
constexpr void (*kTeardown[])(KVRL_LIB_CTX *) = {
    [](KVRL_LIB_CTX *c) { kvrl_rand_ctx_free(c->rand_data); c->rand_data = nullptr; },
    // The configuration's references to its providers go before the store.
    [](KVRL_LIB_CTX *c) { kvrl::conf::provider_conf_state_free(c->provider_conf); c->provider_conf = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_decoder_cache_free(c->decoder_cache); c->decoder_cache = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_method_store_free(c->decoder_store); c->decoder_store = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_method_store_free(c->encoder_store); c->encoder_store = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_method_store_free(c->store_loader_store); c->store_loader_store = nullptr; },
    // Providers go before the stores they put methods in and the name map.
    [](KVRL_LIB_CTX *c) { kvrl_provider_store_release(c->provider_store); c->provider_store = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_method_store_free(c->evp_method_store); c->evp_method_store = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_property_strings_free(c->property_strings); c->property_strings = nullptr; },
    [](KVRL_LIB_CTX *c) { namemap_context_free(c->namemap); c->namemap = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_defn_cache_free(c->property_defns); c->property_defns = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_global_props_free(c->global_properties); c->global_properties = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_bio_core_globals_free(c->bio_core); c->bio_core = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_prov_drbg_nonce_ctx_free(c->drbg_nonce); c->drbg_nonce = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_indicator_set_callback_free(c->indicator); c->indicator = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_self_test_set_callback_free(c->self_test); c->self_test = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_child_prov_data_free(c->child_provider); c->child_provider = nullptr; },
    [](KVRL_LIB_CTX *c) { kvrl_compression_list_release(c->compression_methods); c->compression_methods = nullptr; },
};
// clang-format on

void zero(KVRL_LIB_CTX *ctx) { std::memset(static_cast<void *>(ctx), 0, sizeof *ctx); }

// The lock and the extra-data registry, which the teardown leaves.
void release_lock_and_registry(KVRL_LIB_CTX *ctx, bool registry) {
    // registry is false only when kvrl_ex_data_init_context itself failed, as there is then no
    // registry to clean up.
    if (registry) {
        kvrl_ex_data_cleanup_context(ctx);
    }
    CRYPTO_lock_destroy(ctx->lock);
    ctx->lock = nullptr;
}

// The base stage comes first, so that the library's clean-up (which runs
// only after it) tears down what the default contexts made, and after that
// clean-up there is no default.  The key is given no destructor: a task's
// clean-up runs its stop handlers instead.
void make_key() {
    default_state &d = *g_defaults;
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        return;
    }
    d.key_made = CRYPTO_task_local_create(&d.thread_key, nullptr);
}

// Read without the run-once word by KVRL_LIB_CTX_free, hence atomically.
std::atomic_ref<int> initialised(default_state &d) { return std::atomic_ref<int>(d.initialised); }

void setup_global() {
    default_state &d = *g_defaults;
    d.setup_ok = kvrl_lib_ctx_setup(&d.global);
    // The release store pairs with the acquire loads elsewhere: a thread that reads 1 also sees
    // the finished record. A failed set-up stores 0.
    initialised(d).store(d.setup_ok, std::memory_order_release);
}

// The task's own default, or null; the initialisers not run.
KVRL_LIB_CTX *thread_value() {
    default_state &d = *g_defaults;
    return d.key_made ? static_cast<KVRL_LIB_CTX *>(CRYPTO_task_local_get(&d.thread_key)) : nullptr;
}

// The current default of the calling task: its own, else the global one.
KVRL_LIB_CTX *current_default() {
    default_state &d = *g_defaults;
    // The order matters: the key and the base stage it starts come first, and the global record is
    // set up only when the key exists. setup_global therefore runs even for a task that has its
    // own default, before that default is looked at.
    if (CRYPTO_once_run(&d.key_once, make_key) && d.key_made && CRYPTO_once_run(&d.global_once, setup_global) &&
        d.setup_ok) {
        if (KVRL_LIB_CTX *own = thread_value()) {
            return own;
        }
    }
    // Decided by initialised, since setup_ok stays 1 after kvrl_lib_ctx_default_deinit; from then
    // on this gives null and not a torn-down record.
    return initialised(d).load(std::memory_order_acquire) ? &d.global : nullptr;
}

// An address comparison, so it works whether or not the record has been set up, and gives false
// for null.
bool is_global(const KVRL_LIB_CTX *ctx) { return ctx == &g_defaults->global; }

}  // namespace

// Expects a zeroed record: when a step fails the whole teardown runs, and its releases must find
// null in the fields not made yet. If step 7 fails, for example, the stores of steps 3 and 6 are
// released while encoder_store is still null. A failed record is zeroed again, so no stale pointer
// is left in it, but its memory stays the caller's to free.
int kvrl_lib_ctx_setup(KVRL_LIB_CTX *ctx) {
    if ((ctx->lock = CRYPTO_lock_create()) == nullptr) {
        zero(ctx);
        return 0;
    }
    if (!kvrl_ex_data_init_context(ctx)) {
        kvrl_lib_ctx_teardown(ctx);
        release_lock_and_registry(ctx, false);
        zero(ctx);
        return 0;
    }
    for (const SetupStep &step : kSetup) {
        if (!step.make(ctx)) {
            kvrl_lib_ctx_teardown(ctx);
            release_lock_and_registry(ctx, true);
            zero(ctx);
            return 0;
        }
    }
    return 1;
}

// Walks kTeardown from first to last. Every entry sets its field to null after the release, so a
// second walk meets no freed pointer. The lock still exists during the walk; callers pass the
// context to release_lock_and_registry afterwards.
void kvrl_lib_ctx_teardown(KVRL_LIB_CTX *ctx) {
    for (auto release : kTeardown) {
        release(ctx);
    }
}

// Hands out the context's own object, not a reference to keep: it goes when the context is torn
// down. Null means that there is no context, that the index is unknown, or that the field itself
// is empty.
void *kvrl_lib_ctx_get_data(KVRL_LIB_CTX *ctx, int index) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    if (ctx == nullptr) {
        return nullptr;
    }
    switch (index) {
    case KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX:
        return ctx->evp_method_store;
    case KVRL_LIB_CTX_PROVIDER_STORE_INDEX:
        return ctx->provider_store;
    case KVRL_LIB_CTX_PROPERTY_DEFN_INDEX:
        return ctx->property_defns;
    case KVRL_LIB_CTX_PROPERTY_STRING_INDEX:
        return ctx->property_strings;
    case KVRL_LIB_CTX_NAMEMAP_INDEX:
        return ctx->namemap;
    case KVRL_LIB_CTX_DRBG_INDEX:
        return ctx->rand_data;
    case KVRL_LIB_CTX_DRBG_NONCE_INDEX:
        return ctx->drbg_nonce;
    case KVRL_LIB_CTX_ENCODER_STORE_INDEX:
        return ctx->encoder_store;
    case KVRL_LIB_CTX_DECODER_STORE_INDEX:
        return ctx->decoder_store;
    case KVRL_LIB_CTX_SELF_TEST_CB_INDEX:
        return ctx->self_test;
    case KVRL_LIB_CTX_GLOBAL_PROPERTIES:
        return ctx->global_properties;
    case KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX:
        return ctx->store_loader_store;
    case KVRL_LIB_CTX_PROVIDER_CONF_INDEX:
        return ctx->provider_conf;
    case KVRL_LIB_CTX_BIO_CORE_INDEX:
        return ctx->bio_core;
    case KVRL_LIB_CTX_CHILD_PROVIDER_INDEX:
        return ctx->child_provider;
    case KVRL_LIB_CTX_DECODER_CACHE_INDEX:
        return ctx->decoder_cache;
    case KVRL_LIB_CTX_COMP_METHODS:
        // The address of the field, not the list in it, so the result is non-null even when the
        // list is null, and the caller has to dereference it once more.
        return &ctx->compression_methods;
    case KVRL_LIB_CTX_INDICATOR_CB_INDEX:
        return ctx->indicator;
    case KVRL_LIB_CTX_SSL_CONF_IMODULE:
        return ctx->ssl_conf_module;
    default:
        return nullptr;
    }
}

// Null stands for the calling task's current default, which this may set up on first use. The
// result can still be null, when that set-up failed or the default has been torn down, so callers
// test it.
extern "C" KVRL_LIB_CTX *kvrl_lib_ctx_get_concrete(KVRL_LIB_CTX *ctx) {
    return ctx != nullptr ? ctx : current_default();
}

int kvrl_lib_ctx_is_current_default(KVRL_LIB_CTX *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    if (is_global(ctx)) {
        return ctx == current_default() ? 1 : 0;
    }
    // Another context is the current default only as the task's own: no
    // need to set the global default up to tell.
    return ctx == current_default() ? 1 : 0;
}

// Null is resolved first, so it gives 0 in a task that has set a default of its own.
int kvrl_lib_ctx_is_the_global_default(KVRL_LIB_CTX *ctx) {
    return is_global(ctx != nullptr ? ctx : current_default()) ? 1 : 0;
}

int kvrl_lib_ctx_is_child_context(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? ctx->is_child : 0;
}

// With a null argument, this and the release each look the default up anew. The task must not
// change its default in between, or the release goes to another context's lock. The result is also
// 0 when there is no context to lock.
int kvrl_lib_ctx_lock_exclusive(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? CRYPTO_lock_exclusive(ctx->lock) : 0;
}

int kvrl_lib_ctx_lock_shared(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? CRYPTO_lock_shared(ctx->lock) : 0;
}

int kvrl_lib_ctx_lock_release(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? CRYPTO_lock_leave(ctx->lock) : 0;
}

CRYPTO_EX_REGISTRY *kvrl_lib_ctx_get_ex_data_global(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? &ctx->ex_data : nullptr;
}

// The global test goes first, because the global context can be the task's current default too and
// would otherwise get the second description.
const char *kvrl_lib_ctx_get_descriptor(KVRL_LIB_CTX *ctx) {
    if (kvrl_lib_ctx_is_the_global_default(ctx)) {
        return "Global default library context";
    }
    if (kvrl_lib_ctx_is_current_default(ctx)) {
        return "Thread-local default library context";
    }
    return "Non-default library context";
}

// Sets both directions of the link under the context's lock: the context points to the instance
// and the instance back to the context. A context that already has a link refuses with 0 and
// leaves md->libctx as it was, so unlinking an instance that was never linked has nothing to undo.
int kvrl_lib_ctx_link_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md) {
    if (ctx == nullptr || md == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(ctx->lock));
    if (ctx->ssl_conf_module != nullptr) {
        return 0;
    }
    md->libctx = ctx;
    ctx->ssl_conf_module = md;
    return 1;
}

// Takes exactly one of the two: a context drops whatever instance it holds, an instance drops
// itself from the context it was linked to. Both or neither gives 0.
int kvrl_lib_ctx_unlink_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md) {
    if ((ctx == nullptr) == (md == nullptr)) {
        return 0;
    }
    if (ctx == nullptr) {
        ctx = md->libctx;  // null for an instance that was never linked
        if (ctx == nullptr) {
            return 1;
        }
    }
    kvrl::MutexLock hold(kvrl::mutex_of(ctx->lock));
    auto *linked = static_cast<CONF_IMODULE *>(ctx->ssl_conf_module);
    // An instance takes the link away only if the context still points to it; another instance's
    // link stays.
    if (md == nullptr || linked == md) {
        if (linked != nullptr) {
            linked->libctx = nullptr;
        }
        ctx->ssl_conf_module = nullptr;
    }
    if (md != nullptr) {
        md->libctx = nullptr;
    }
    return 1;
}

// Releases the random state ahead of the rest of the global context. The field is set to null, so
// the later teardown does not release the same state twice.
void kvrl_lib_ctx_default_free_rand(void) {
    default_state &d = *g_defaults;
    if (initialised(d).load(std::memory_order_acquire)) {
        kvrl_rand_ctx_free(d.global.rand_data);
        d.global.rand_data = nullptr;
    }
}

// The order follows from what the steps use: unlinking takes the context's lock, so it precedes
// the release of that lock, and the threads are stopped for this context while its objects still
// exist. A second call finds both flags at 0 and does nothing.
void kvrl_lib_ctx_default_deinit(void) {
    default_state &d = *g_defaults;
    if (initialised(d).load(std::memory_order_acquire)) {
        KVRL_LIB_CTX *ctx = &d.global;
        (void)kvrl_lib_ctx_unlink_ssl_conf_module(ctx, nullptr);
        kvrl_thread_stop_for_context(ctx);
        kvrl_lib_ctx_teardown(ctx);
        release_lock_and_registry(ctx, true);
        initialised(d).store(0, std::memory_order_release);
    }
    // Outside the test above, since the key can exist although the global set-up failed.
    if (d.key_made) {
        CRYPTO_task_local_destroy(&d.thread_key);
        d.key_made = 0;
    }
}

extern "C" {

// The zeroed allocation is what kvrl_lib_ctx_setup relies on. After a failed set-up only the
// record's own memory is left to free.
KVRL_LIB_CTX *KVRL_LIB_CTX_new(void) {
    auto *ctx = static_cast<KVRL_LIB_CTX *>(KVRL_ZALLOC(sizeof(KVRL_LIB_CTX)));
    if (ctx != nullptr && !kvrl_lib_ctx_setup(ctx)) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

KVRL_LIB_CTX *KVRL_LIB_CTX_new_from_core(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *in) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    // The context is fully set up at this point, so a failure goes through KVRL_LIB_CTX_free and
    // not a bare KVRL_FREE.
    if (ctx != nullptr && !kvrl_bio_init_core(ctx, in)) {
        KVRL_LIB_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

KVRL_LIB_CTX *KVRL_LIB_CTX_new_provider_child(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new_from_core(handle, in);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!kvrl_child_prov_setup(ctx, handle, in)) {
        KVRL_LIB_CTX_free(ctx);
        return nullptr;
    }
    // Set last: a context whose child set-up failed is freed above with is_child still 0, so
    // kvrl_child_prov_teardown is not run on it.
    ctx->is_child = 1;
    return ctx;
}

// Does nothing for null, the global context and the calling task's current default. A task that
// made ctx its default has to switch away before it can free it. Only the calling task is looked
// at; ctx being another task's default is not noticed.
void KVRL_LIB_CTX_free(KVRL_LIB_CTX *ctx) {
    if (ctx == nullptr || is_global(ctx)) {
        return;
    }
    // The calling task's current default, compared without running the
    // initialisers.
    default_state &d = *g_defaults;
    KVRL_LIB_CTX *current = thread_value();
    if (current == nullptr && initialised(d).load(std::memory_order_acquire)) {
        current = &d.global;
    }
    if (ctx == current) {
        return;
    }
    // The child part is undone while the provider store and the lock still exist.
    if (ctx->is_child) {
        kvrl_child_prov_teardown(ctx);
    }
    (void)kvrl_lib_ctx_unlink_ssl_conf_module(ctx, nullptr);
    kvrl_thread_stop_for_context(ctx);
    kvrl_lib_ctx_teardown(ctx);
    release_lock_and_registry(ctx, true);
    KVRL_FREE(ctx);
}

// current_default is called for its side effect, the set-up on first use. Its result may be the
// task's own default, so the global one is returned separately.
KVRL_LIB_CTX *KVRL_LIB_CTX_get0_global_default(void) {
    if (current_default() == nullptr) {
        return nullptr;
    }
    default_state &d = *g_defaults;
    return initialised(d).load(std::memory_order_acquire) ? &d.global : nullptr;
}

// Returns the default in force before the call, which the caller can pass back later to restore
// it. A null ctx only asks and changes nothing. The context is not taken over: whoever made it
// must keep it alive while it is the default and free it afterwards.
KVRL_LIB_CTX *KVRL_LIB_CTX_set0_default(KVRL_LIB_CTX *ctx) {
    KVRL_LIB_CTX *previous = current_default();
    if (previous == nullptr) {
        return nullptr;
    }
    // The global default is stored as no value of the task's own, so that
    // the task falls back to it.  A failed store is no change, and says so.
    if (ctx != nullptr && !CRYPTO_task_local_set(&g_defaults->thread_key, is_global(ctx) ? nullptr : ctx) &&
        !is_global(ctx)) {
        return nullptr;
    }
    return previous;
}

void *KVRL_LIB_CTX_get_data(KVRL_LIB_CTX *ctx, int index) { return kvrl_lib_ctx_get_data(ctx, index); }

int KVRL_LIB_CTX_apply_config(KVRL_LIB_CTX *ctx, const char *config_file) {
    return CONF_modules_load_path_ex(ctx, config_file, nullptr, 0) > 0 ? 1 : 0;
}

int KVRL_LIB_CTX_get_conf_diagnostics(KVRL_LIB_CTX *ctx) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    return ctx != nullptr ? ctx->conf_diagnostics : 0;
}

void KVRL_LIB_CTX_set_conf_diagnostics(KVRL_LIB_CTX *ctx, int value) {
    ctx = kvrl_lib_ctx_get_concrete(ctx);
    if (ctx != nullptr) {
        ctx->conf_diagnostics = value;
    }
}

}  // extern "C"
