// Provider objects: creation, the init that runs at the first activation,
// references, accessors, the calls into the provider, operation bits and
// configuration pairs.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/core_dispatch.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/rand.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstring>

using kvrl::provider::gather_info;
using kvrl::provider::Gathered;
using kvrl::provider::get_provider_store;
using kvrl::provider::infopair_copy_fn;
using kvrl::provider::infopair_free_fn;
using kvrl::provider::is_activated;
using kvrl::provider::kInitialised;
using kvrl::provider::provider_call_teardown;
using kvrl::provider::provider_drop_methods;
using kvrl::provider::provider_new;
using kvrl::provider::reasons_fn;

namespace {

// The provider's reason texts, loaded under its error library number: the
// library's name (the provider's) first.  False, nothing raised, for a
// code outside the reason bits.
[[nodiscard]] bool load_reason_strings(KVRL_PROVIDER *prov, const ERR_STRING_ENTRY *reasons) {
    // Counts the entries up to the terminator with error 0, and refuses the whole table if a code
    // carries anything beyond its reason bits, since the library number is not the provider's to
    // choose.
    size_t n = 0;
    for (; reasons[n].error != 0; ++n) {
        if ((reasons[n].error & ~static_cast<uint32_t>(ERR_REASON_MASK & ~0u)) != 0 ||
            (reasons[n].error & (ERR_LIB_MASK << ERR_LIB_OFFSET)) != 0) {
            return false;
        }
    }
    // Two entries more than the provider gave: the library's name in front and the zeroed
    // terminator at the end. Three reasons make five entries, with the reasons at 1 to 3 and the
    // terminator at 4.
    auto *table = static_cast<ERR_STRING_ENTRY *>(KVRL_ZALLOC_ARRAY(n + 2, sizeof(ERR_STRING_ENTRY)));
    if (table == nullptr) {
        return false;
    }
    table[0] = {(static_cast<uint32_t>(prov->error_lib) & ERR_LIB_MASK) << ERR_LIB_OFFSET, prov->name};
    for (size_t k = 0; k < n; ++k) {
        table[k + 1] = reasons[k];
    }
    if (!ERR_load_library_strings(prov->error_lib, table)) {
        KVRL_FREE(table);
        return false;
    }
    // Kept by the provider, because the error tables must be told to unload this same array before
    // kvrl_provider_free frees it.
    prov->error_strings = table;
    return true;
}

// Fills the provider's function pointers from the table its init handed back; an entry the table
// lacks stays null, and the callers below test for that. The reasons function goes to the caller
// instead, as it is needed only once, during init.
void take_functions(KVRL_PROVIDER *prov, reasons_fn *reasons) {
    using kvrl::dispatch::bind;
    kvrl::dispatch::take(prov->dispatch, kvrl::dispatch::kLastWins, bind(KVRL_FUNC_PROVIDER_TEARDOWN, prov->teardown),
                         bind(KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, prov->gettable_params),
                         bind(KVRL_FUNC_PROVIDER_GET_PARAMS, prov->get_params),
                         bind(KVRL_FUNC_PROVIDER_QUERY_OPERATION, prov->query_operation),
                         bind(KVRL_FUNC_PROVIDER_UNQUERY_OPERATION, prov->unquery_operation),
                         bind(KVRL_FUNC_PROVIDER_GET_REASON_STRINGS, *reasons),
                         bind(KVRL_FUNC_PROVIDER_GET_CAPABILITIES, prov->get_capabilities),
                         bind(KVRL_FUNC_PROVIDER_SELF_TEST, prov->self_test),
                         bind(KVRL_FUNC_PROVIDER_RANDOM_BYTES, prov->random_bytes));
}

// Used after a teardown during a failed init. The context is gone by then, so no pointer that
// could still be called with it may remain; the accessors then answer as for a provider that
// offers nothing.
void forget_functions(KVRL_PROVIDER *prov) {
    prov->teardown = nullptr;
    prov->gettable_params = nullptr;
    prov->get_params = nullptr;
    prov->get_capabilities = nullptr;
    prov->self_test = nullptr;
    prov->random_bytes = nullptr;
    prov->query_operation = nullptr;
    prov->unquery_operation = nullptr;
    prov->provctx = nullptr;
    prov->dispatch = nullptr;
}

}  // namespace

namespace kvrl::provider {

// Leaves the pointers in place, so calling it twice would tear the same context down twice.
// Callers guard it with kInitialised or clear the pointers afterwards.
void provider_call_teardown(const KVRL_PROVIDER *prov) {
    if (prov->teardown != nullptr) {
        kvrl::call_app(prov->teardown, prov->provctx);
    }
}

// Takes the flag lock itself, so it must not be called by code that already holds it. The answer
// may be outdated as soon as the lock is left.
bool is_activated(const KVRL_PROVIDER *prov) {
    kvrl::MutexLock hold(kvrl::mutex_of(prov->flag_lock));
    return (prov->flags & kActivated) != 0;
}

// Makes the bare object, neither initialised nor in a store. The name and the pairs are copied, so
// the caller keeps ownership of what it passed. A failure part way destroys the object with
// whatever it had gathered.
KVRL_PROVIDER *provider_new(const char *name, KVRL_provider_init_fn init, const KOVREL_SK *params) {
    auto *prov = kvrl::create<kvrl_provider_st>();
    if (prov == nullptr) {
        return nullptr;
    }
    if ((prov->activatecnt_lock = CRYPTO_lock_create()) == nullptr ||
        (prov->opbits_lock = CRYPTO_lock_create()) == nullptr || (prov->flag_lock = CRYPTO_lock_create()) == nullptr ||
        (params != nullptr &&
         (prov->parameters = KOVREL_sk_clone_deep(params, infopair_copy_fn, infopair_free_fn)) == nullptr)) {
        kvrl::destroy(prov);
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if ((prov->name = KVRL_STRDUP(name)) == nullptr) {
        kvrl::destroy(prov);
        return nullptr;
    }
    prov->init_function = init;
    return prov;
}

namespace {

// The module of a provider without an init function, and its init
// function; -1 with the reason raised.  This platform loads no code, so the
// load always fails and the provider with it.
int load_module(KVRL_PROVIDER *prov) {
    // A module that was loaded earlier is used again. After a failed load the field stays null, so
    // a later activation makes a new attempt.
    if (prov->module == nullptr) {
        DSO *dso = DSO_create();
        if (dso != nullptr) {
            char *dir = nullptr;
            auto *store = static_cast<KVRL_PROVIDER_STORE *>(
                kvrl_lib_ctx_get_data(prov->libctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
            if (store != nullptr) {
                // The path is copied under its lock, because it may be replaced once the lock is
                // left.
                kvrl::MutexLock hold(kvrl::mutex_of(store->default_path_lock));
                if (store->default_path != nullptr) {
                    dir = KVRL_STRDUP(store->default_path);
                }
            }
            // The store's default path comes first, then the environment variable, then the
            // built-in directory.
            if (dir == nullptr) {
                const char *env = kvrl_getenv_checked("KOVREL_MODULES");
                dir = KVRL_STRDUP(env != nullptr ? env : "Vossik:modules");
            }
            DSO_ctrl(dso, DSO_CMD_SET_FLAGS, DSO_FLAG_EXTENSION_ONLY, nullptr);
            // A configured path wins over a file name derived from the provider's name.
            char *file = prov->path != nullptr ? KVRL_STRDUP(prov->path) : DSO_convert_filename(dso, prov->name);
            char *merged = file != nullptr && dir != nullptr ? DSO_merge(dso, file, dir) : nullptr;
            // A missing file name or directory ends up here as a null merged name, and is handled
            // like a load that failed.
            if (merged == nullptr || DSO_load(dso, merged, nullptr, 0) == nullptr) {
                DSO_free(dso);
                dso = nullptr;
            }
            KVRL_FREE(merged);
            KVRL_FREE(file);
            KVRL_FREE(dir);
        }
        prov->module = dso;
    }
    if (prov->module == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_LIB_DSO | ERR_REASON_COMMON, "name=%s", prov->name);
        return -1;
    }
    // Stored in the provider, so provider_init goes on exactly as for a provider created with an
    // init function.
    prov->init_function = reinterpret_cast<KVRL_provider_init_fn>(DSO_bind_func(prov->module, "KVRL_provider_init"));
    if (prov->init_function == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED, "name=%s, provider has no provider init function",
                        prov->name);
        return -1;
    }
    return 1;
}

}  // namespace

// Runs the provider's init function with the core's table and takes what
// it handed back.  A provider without one would be a module to load: no
// module is ever loaded, so it fails as a module that cannot be found.
[[nodiscard]] int provider_init(KVRL_PROVIDER *prov) {
    // provider_add_activation comes here whenever the provider is not in a store. A second
    // activation before it is added therefore fails at this test instead of running init twice.
    if (prov->flags & kInitialised) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (prov->init_function == nullptr && load_module(prov) < 0) {
        return -1;
    }
    const bool m68k = !is_native_code(reinterpret_cast<const void *>(prov->init_function));
    // The core's table depends on whether the init function is native code and on whether the
    // provider came from the application, so both must be settled before the call.
    const KVRL_DISPATCH *core = kvrl::core::table_for(prov->application, m68k);
    const KVRL_DISPATCH *out = nullptr;
    void *provctx = nullptr;
    // Results go to locals first: when init fails, the provider keeps no context and no table, and
    // there is nothing to tear down.
    if (!kvrl::call_app(prov->init_function, kvrl_provider_to_handle(prov), core, &out, &provctx)) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_INIT_FAIL, "name=%s", prov->name);
        return -1;
    }
    // Both must be set before the next steps: take_functions reads the table from the provider,
    // and a teardown needs the context.
    prov->provctx = provctx;
    prov->dispatch = out;
    reasons_fn reasons = nullptr;
    take_functions(prov, &reasons);
    if (reasons != nullptr) {
        const ERR_STRING_ENTRY *table = kvrl::call_app(reasons, provctx);
        if (table != nullptr && !load_reason_strings(prov, table)) {
            // The provider ran its init: it is torn down again rather than
            // left holding what it made.
            provider_call_teardown(prov);
            // Must follow the teardown, which still needs the function and the context being
            // cleared here.
            forget_functions(prov);
            return -1;
        }
    }
    // Set last, after everything that can fail. kvrl_provider_free tears down only a provider with
    // this flag, so a failed init is not torn down a second time.
    prov->flags |= kInitialised;
    return 1;
}

}  // namespace kvrl::provider

// Builds a provider without adding it to the store or activating it. The init function is the
// caller's if given, else that of the predefined table, else that of the store's records for the
// name. If none has one it stays null, and the first activation tries to load a module.
KVRL_PROVIDER *kvrl_provider_create(KVRL_LIB_CTX *ctx, const char *name, KVRL_provider_init_fn init,
                                    const KVRL_PARAM *params) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return nullptr;
    }
    KVRL_provider_init_fn chosen = init;
    bool application = false;
    kvrl::OwnedBlock<char> path;  // copied under the store lock
    // The template's pairs: the provider object takes a copy of its own.
    struct TemplatePairs {
        KOVREL_SK *sk = nullptr;
        ~TemplatePairs() { KOVREL_sk_release_all(sk, infopair_free_fn); }
    } pairs;
    if (chosen == nullptr) {
        bool predefined = false;
        for (const KVRL_PROVIDER_INFO &row : provider_predefined_table) {
            if (std::strcmp(row.name, name) == 0) {
                chosen = row.init;
                predefined = true;
                break;
            }
        }
        // A predefined name keeps its own init function; the records of
        // the name still give their path and parameters.
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        Gathered info;
        // Parameters from the caller replace those of the records: the records' pairs are
        // collected only when params is null. The path is taken either way.
        if (!gather_info(*store, name, &info, params == nullptr ? &pairs.sk : nullptr)) {
            return nullptr;
        }
        if (!predefined) {
            chosen = info.init;
            application = info.application;
        }
        if (info.path != nullptr) {
            path.reset(KVRL_STRDUP(info.path));
            if (path == nullptr) {
                return nullptr;
            }
        }
    }
    // Only text parameters become configuration pairs; those of other types are skipped without an
    // error. The list ends at the entry with a null key.
    for (const KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (p->data_type == KVRL_PARAM_UTF8_TEXT &&
            !infopair_add(&pairs.sk, p->key, static_cast<const char *>(p->data))) {
            return nullptr;
        }
    }
    // Takes its own copy of the pairs, so the template's list is released on every way out of this
    // function.
    KVRL_PROVIDER *prov = provider_new(name, chosen, pairs.sk);
    if (prov == nullptr) {
        return nullptr;
    }
    prov->application = application;
    // Ownership of the path moves to the provider; the returns before this point leave it to the
    // OwnedBlock.
    prov->path = path.release();
    prov->libctx = ctx;
    prov->error_lib = ERR_allocate_library_number();
    return prov;
}

// Any positive result of the provider becomes 1; zero and negative ones become 0, as do a null
// provider and one that offers no random bytes.
int kvrl_provider_random_bytes(const KVRL_PROVIDER *prov, int which, void *buf, size_t n, unsigned int strength) {
    if (prov == nullptr || prov->random_bytes == nullptr) {
        return 0;
    }
    return kvrl::call_app(prov->random_bytes, prov->provctx, which, buf, n, strength) > 0 ? 1 : 0;
}

// Returns the new count, or 0 on failure. A child provider also takes a reference on its parent,
// passing 0 so that the parent is not activated by it.
int kvrl_provider_up_ref(KVRL_PROVIDER *prov) {
    const int ref = prov->refcnt.fetch_add(1, std::memory_order_relaxed) + 1;
    if (prov->ischild && !kvrl_child_prov_up_ref_parent(prov, 0)) {
        // Taken back as it was given: no parent reference to give back.
        prov->refcnt.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    return ref;
}

// Gives up one reference, and destroys the provider with the last. The caller must not touch prov
// afterwards unless it knows of another reference.
void kvrl_provider_free(KVRL_PROVIDER *prov) {
    if (prov == nullptr) {
        return;
    }
    const int ref = prov->refcnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ref > 0) {
        // Matches the parent reference taken in kvrl_provider_up_ref. The last reference passes
        // nothing on, because the one a mirror is created with took nothing from the parent.
        if (prov->ischild) {
            kvrl_child_prov_free_parent(prov, 0);
        }
        return;
    }
    if (prov->flags & kInitialised) {
        // A child provider runs on its parent's context: its parent tears it down.
        if (!prov->ischild) {
            provider_call_teardown(prov);
        }
        if (prov->error_strings != nullptr) {
            // Unloaded before the table is freed and the object destroyed: the error tables may
            // still use the array, and its first entry points to the provider's name.
            ERR_unload_string_table(prov->error_lib, prov->error_strings);
            KVRL_FREE(prov->error_strings);
            prov->error_strings = nullptr;
        }
        prov->flags &= ~kInitialised;
    }
    // The handlers registered for this provider must go before the object, or a thread ending
    // later would call into freed memory.
    kvrl_thread_remove_stop_handlers(prov);
    kvrl::destroy(prov);
}

int kvrl_provider_set_path(KVRL_PROVIDER *prov, const char *path) {
    char *copy = nullptr;
    // The copy is made before the old path is freed, so a failed allocation leaves the provider
    // unchanged, and passing its current path works too. A null path clears it.
    if (path != nullptr && (copy = KVRL_STRDUP(path)) == nullptr) {
        return 0;
    }
    KVRL_FREE(prov->path);
    prov->path = copy;
    return 1;
}

const char *kvrl_provider_get_name(const KVRL_PROVIDER *prov) { return prov->name; }
void *kvrl_provider_ctx(const KVRL_PROVIDER *prov) { return prov != nullptr ? prov->provctx : nullptr; }
KVRL_LIB_CTX *kvrl_provider_libctx(const KVRL_PROVIDER *prov) { return prov != nullptr ? prov->libctx : nullptr; }
const KVRL_DISPATCH *kvrl_provider_out_dispatch(const KVRL_PROVIDER *prov) {
    return prov != nullptr ? prov->dispatch : nullptr;
}
const KVRL_CORE_HANDLE *kvrl_provider_parent_handle(const KVRL_PROVIDER *prov) { return prov->handle; }
int kvrl_provider_is_child_provider(const KVRL_PROVIDER *prov) { return prov->ischild ? 1 : 0; }
// Called after the first activation and before the provider enters the store. It takes no
// reference on the parent, which is why the last free gives none back.
int kvrl_provider_make_child(KVRL_PROVIDER *prov, const KVRL_CORE_HANDLE *parent) {
    prov->handle = parent;
    prov->ischild = true;
    return 1;
}
DSO *kvrl_provider_get_module(const KVRL_PROVIDER *prov) { return prov->module; }
const char *kvrl_provider_get_module_file(const KVRL_PROVIDER *prov) { return DSO_get_filename(prov->module); }
int kvrl_provider_error_library(const KVRL_PROVIDER *prov) { return prov->error_lib; }
bool kvrl_provider_is_application(const KVRL_PROVIDER *prov) { return prov->application; }
bool kvrl_provider_is_activated(const KVRL_PROVIDER *prov) { return is_activated(prov); }

// These call wrappers read prov without a null test; the public functions test it first. A
// function the provider lacks gives a neutral answer.
const KVRL_PARAM *kvrl_provider_call_gettable_params(const KVRL_PROVIDER *prov) {
    return prov->gettable_params != nullptr ? kvrl::call_app(prov->gettable_params, prov->provctx) : nullptr;
}

int kvrl_provider_call_get_params(const KVRL_PROVIDER *prov, KVRL_PARAM params[]) {
    return prov->get_params != nullptr ? kvrl::call_app(prov->get_params, prov->provctx, params) : 0;
}

// A provider without this function counts as success: it has nothing to report, and a caller
// asking several providers can go on.
int kvrl_provider_call_get_capabilities(const KVRL_PROVIDER *prov, const char *capability, KVRL_CALLBACK cb,
                                        void *arg) {
    return prov->get_capabilities != nullptr
               ? kvrl::call_app(prov->get_capabilities, prov->provctx, capability, cb, arg)
               : 1;
}

// When there is no query function, no_store is not written, so the caller must preset it.
const KVRL_ALGORITHM *kvrl_provider_call_query(KVRL_PROVIDER *prov, int operation, int *no_store) {
    return prov->query_operation != nullptr ? kvrl::call_app(prov->query_operation, prov->provctx, operation, no_store)
                                            : nullptr;
}

void kvrl_provider_call_unquery(KVRL_PROVIDER *prov, int operation, const KVRL_ALGORITHM *algs) {
    if (prov->unquery_operation != nullptr) {
        kvrl::call_app(prov->unquery_operation, prov->provctx, operation, algs);
    }
}

// A provider without a self test passes. When the test returns 0, everything constructed from the
// provider is dropped together with its operation bits, so later fetches cannot be answered from
// methods made before the failure.
int kvrl_provider_run_self_test(const KVRL_PROVIDER *prov) {
    if (prov->self_test == nullptr) {
        return 1;
    }
    const int ret = kvrl::call_app(prov->self_test, prov->provctx);
    if (ret == 0) {
        provider_drop_methods(const_cast<KVRL_PROVIDER *>(prov));
    }
    return ret;
}

int kvrl_provider_mark_operation_bit(KVRL_PROVIDER *prov, size_t n) {
    // Eight operations share a byte: n = 11 is bit 3 of byte 1, mask 0x08, and needs an array of
    // two bytes.
    const size_t byte = n / 8;
    kvrl::MutexLock hold(kvrl::mutex_of(prov->opbits_lock));
    if (byte >= prov->operation_bits_sz) {
        auto *bits = static_cast<unsigned char *>(KVRL_REALLOC(prov->operation_bits, byte + 1));
        if (bits == nullptr) {
            // The old array and its size are still valid here, so the bits set earlier survive a
            // failed growth.
            return 0;
        }
        // Only the added bytes are cleared, since a reallocation leaves them undefined. Growing
        // from 1 to 4 bytes clears bytes 1 to 3.
        std::memset(bits + prov->operation_bits_sz, 0, byte + 1 - prov->operation_bits_sz);
        prov->operation_bits = bits;
        prov->operation_bits_sz = byte + 1;
    }
    prov->operation_bits[byte] |= static_cast<unsigned char>(1u << (n % 8));
    return 1;
}

int kvrl_provider_test_operation_bit(KVRL_PROVIDER *prov, size_t n, int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *result = 0;
    const size_t byte = n / 8;
    kvrl::MutexLock hold(kvrl::mutex_of(prov->opbits_lock));
    // A bit beyond the array was never set and reads as 0, which is still a successful call. After
    // provider_drop_methods the array is empty, so all bits read as 0 again.
    if (byte < prov->operation_bits_sz) {
        *result = (prov->operation_bits[byte] & (1u << (n % 8))) != 0 ? 1 : 0;
    }
    return 1;
}

extern "C" {

int KVRL_PROVIDER_add_config_pair(KVRL_PROVIDER *prov, const char *name, const char *value) {
    return prov != nullptr && name != nullptr ? infopair_add(&prov->parameters, name, value) : 0;
}

// Fills those entries of params whose key matches a configuration pair. Pairs nobody asked for are
// skipped, and entries without a pair stay as they were. If setting one fails, the entries filled
// before it keep their new values.
int KVRL_PROVIDER_copy_config_pairs(KVRL_PROVIDER *prov, KVRL_PARAM *params) {
    if (prov == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(prov->parameters); ++i) {
        const auto *pair = static_cast<const infopair *>(KOVREL_sk_get(prov->parameters, i));
        KVRL_PARAM *p = KVRL_PARAM_find(params, pair->name);
        if (p != nullptr && !KVRL_PARAM_set_utf8_ptr(p, pair->value)) {
            return 0;
        }
    }
    return 1;
}

// Reads a pair as a boolean: "1" or "0", or one of the words below in any case. A missing pair or
// any other text, such as "2", gives dflt.
int KVRL_PROVIDER_config_flag(KVRL_PROVIDER *prov, const char *name, int dflt) {
    if (prov == nullptr || name == nullptr) {
        return dflt;
    }
    const char *value = nullptr;
    for (int i = 0; i < KOVREL_sk_count(prov->parameters); ++i) {
        const auto *pair = static_cast<const infopair *>(KOVREL_sk_get(prov->parameters, i));
        // No break here, so the last pair of a name wins: "yes" followed by "off" gives 0. If the
        // last one has a null value, the result is dflt.
        if (pair->name != nullptr && std::strcmp(pair->name, name) == 0) {
            value = pair->value;
        }
    }
    if (value == nullptr) {
        return dflt;
    }
    if (std::strcmp(value, "1") == 0) {
        return 1;
    }
    if (std::strcmp(value, "0") == 0) {
        return 0;
    }
    for (const char *yes : {"yes", "true", "on"}) {
        if (KOVREL_str_compare_nocase(value, yes) == 0) {
            return 1;
        }
    }
    for (const char *no : {"no", "false", "off"}) {
        if (KOVREL_str_compare_nocase(value, no) == 0) {
            return 0;
        }
    }
    return dflt;
}

}  // extern "C"
