// The core's dispatch table: what the core does for a provider behind each
// identifier, and the table a provider's init gets.
#include "internal/core_dispatch.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/provider.h"
#include "internal/providers.h"
#include "internal/rand.h"
#include "internal/threads.h"

#include <cstring>

namespace {

// Implements the functions a provider can call back into the core, and picks the dispatch table
// that a caller gets. Most calls turn the handle back into a KVRL_PROVIDER or its library context
// and go on to the error queue, the random layer or the provider code. An error is reported in
// steps that fill one record: begin it, add the location, then set the reason. The last functions
// translate between the library's own tables and the form handed to applications or m68k callers.
constexpr KVRL_DISPATCH kNoFunctions[] = {{0, nullptr}};

// Describes the parameters and carries no values, hence the null data pointers. The entry with a
// null key ends the list.
constexpr KVRL_PARAM kCoreParams[] = {
    {KVRL_PROV_PARAM_CORE_VERSION, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PROV_PARAM_CORE_PROV_NAME, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PROV_PARAM_CORE_MODULE_FILENAME, KVRL_PARAM_UTF8_TEXT_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

KVRL_PROVIDER *prov_of(const KVRL_CORE_HANDLE *handle) { return kvrl_provider_from_handle(handle); }

// The library and reason a provider packs into one value: library bits 0
// stand for the provider's own library.
void split_reason(const KVRL_CORE_HANDLE *handle, uint32_t packed, int *lib, int *reason) {
    // System errors are taken out first, as their bits are not split into library and reason. With
    // the flag set, 0x80000002 becomes ERR_LIB_SYS with reason 2.
    if (packed & ERR_SYSTEM_FLAG) {
        *lib = ERR_LIB_SYS;
        *reason = static_cast<int>(packed & 0x7FFFFFFFu);
        return;
    }
    *lib = static_cast<int>((packed >> ERR_LIB_OFFSET) & ERR_LIB_MASK);
    *reason = static_cast<int>(packed & ERR_REASON_MASK);
    if (*lib == 0) {
        *lib = kvrl_provider_error_library(prov_of(handle));
    }
}

}  // namespace

namespace kvrl::core {

const KVRL_PARAM *gettable_params(const KVRL_CORE_HANDLE *) { return kCoreParams; }

int get_params(const KVRL_CORE_HANDLE *handle, KVRL_PARAM params[]) {
    const KVRL_PROVIDER *prov = prov_of(handle);
    // Keys not known here are passed over, and a null array or a null key ends the loop.
    for (KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (std::strcmp(p->key, KVRL_PROV_PARAM_CORE_VERSION) == 0) {
            KVRL_PARAM_set_utf8_ptr(p, kVersion);
        } else if (std::strcmp(p->key, KVRL_PROV_PARAM_CORE_PROV_NAME) == 0) {
            KVRL_PARAM_set_utf8_ptr(p, kvrl_provider_get_name(prov));
        } else if (std::strcmp(p->key, KVRL_PROV_PARAM_CORE_MODULE_FILENAME) == 0) {
            // No provider is loaded from a file: the name is null (the
            // shared-object layer says so on the queue), which is stored.
            KVRL_PARAM_set_utf8_ptr(p, kvrl_provider_get_module_file(prov));
        }
    }
    // The same array goes on to the provider's configuration pairs, so keys passed over above can
    // still be answered; the result of the whole call is the result of this step.
    return KVRL_PROVIDER_copy_config_pairs(const_cast<KVRL_PROVIDER *>(prov), params);
}

KVRL_CORE_CTX *get_libctx(const KVRL_CORE_HANDLE *handle) {
    return kvrl_lib_ctx_to_core(kvrl_provider_libctx(prov_of(handle)));
}

int thread_start(const KVRL_CORE_HANDLE *handle, KVRL_thread_stop_handler_fn handler, void *arg) {
    return kvrl_thread_add_stop_handler(prov_of(handle), arg, handler);
}

void new_error(const KVRL_CORE_HANDLE *) { ERR_begin_record(); }

void set_error_debug(const KVRL_CORE_HANDLE *, const char *file, int line, const char *func) {
    ERR_record_location(file, line, func);
}

void vset_error(const KVRL_CORE_HANDLE *handle, uint32_t reason, const char *fmt, va_list args) {
    int lib = 0, r = 0;
    split_reason(handle, reason, &lib, &r);
    ERR_record_reason_va(lib, r, fmt, args);
}

void set_error_text(const KVRL_CORE_HANDLE *handle, uint32_t reason, const char *text) {
    int lib = 0, r = 0;
    split_reason(handle, reason, &lib, &r);
    if (text != nullptr) {
        // The text is passed as an argument and not as the format, so a percent sign in it is kept
        // as it stands.
        ERR_record_reason(lib, r, "%s", text);
    } else {
        ERR_record_reason(lib, r, nullptr);
    }
}

int set_error_mark(const KVRL_CORE_HANDLE *) { return ERR_place_mark(); }
int clear_last_error_mark(const KVRL_CORE_HANDLE *) { return ERR_drop_last_mark(); }
int pop_error_to_mark(const KVRL_CORE_HANDLE *) { return ERR_unwind_to_mark(); }
int count_to_mark(const KVRL_CORE_HANDLE *) { return ERR_count_since_mark(); }

// A provider names the algorithms it signs with, and the identifiers it
// brings, by text: each name must resolve to an object of the tables.
int obj_add_sigid(const KVRL_CORE_HANDLE *, const char *sign_name, const char *digest_name, const char *pkey_name) {
    const int sign_nid = OBJ_txt2nid(sign_name);
    const int pkey_nid = OBJ_txt2nid(pkey_name);
    // An empty or absent digest name: a scheme that names no digest.
    const bool no_digest = digest_name == nullptr || digest_name[0] == '\0';
    const int digest_nid = no_digest ? NID_UNDEF : OBJ_txt2nid(digest_name);
    // An unknown digest name is an error, but a missing one is not: a null or empty digest_name
    // gives NID_UNDEF and passes. The names are checked before the lookup below, so an unknown key
    // name fails even for a known signature.
    if (sign_nid == NID_UNDEF || pkey_nid == NID_UNDEF || (!no_digest && digest_nid == NID_UNDEF)) {
        return 0;
    }
    // A signature that is known already keeps the triple it has.
    if (OBJ_find_sigid_algs(sign_nid, nullptr, nullptr)) {
        return 1;
    }
    return OBJ_add_sigid(sign_nid, digest_nid, pkey_nid);
}

// Callers can rely only on zero or non-zero: the 1 for a known identifier is not its NID.
int obj_create(const KVRL_CORE_HANDLE *, const char *oid, const char *sn, const char *ln) {
    // An identifier known already, as dotted text or by a name (built in,
    // or made by another provider or an earlier load), is no failure: 1.
    // A new one answers its new NID.
    if (OBJ_txt2nid(oid) != NID_UNDEF) {
        return 1;
    }
    return OBJ_create(oid, sn, ln);
}

// There is no separate secure heap.
int secure_allocated(const void *) { return 0; }

void self_test_cb(KVRL_CORE_CTX *ctx, KVRL_CALLBACK *cb, void **cbarg) {
    KVRL_SELF_TEST_get_callback(kvrl_lib_ctx_from_core(ctx), cb, cbarg);
}

void indicator_cb(KVRL_CORE_CTX *ctx, KVRL_INDICATOR_CALLBACK *cb) {
    KVRL_INDICATOR_get_callback(kvrl_lib_ctx_from_core(ctx), cb);
}

// Seed material for the providers, from the random layer of the calling
// provider's library context.
KVRL_LIB_CTX *libctx_of(const KVRL_CORE_HANDLE *handle) {
    // A null handle gives a null context here without asking get_libctx. The functions below pass
    // that null on to the random layer.
    return handle != nullptr ? kvrl_lib_ctx_from_core(get_libctx(handle)) : nullptr;
}

// Material from this call goes back through cleanup_entropy, with the same handle so that the same
// library context is reached. The user and nonce variants have cleanup functions of their own, and
// the pairs must not be mixed.
size_t get_entropy(const KVRL_CORE_HANDLE *handle, unsigned char **pout, int entropy, size_t min_len, size_t max_len) {
    return kvrl_rand_get_entropy(libctx_of(handle), pout, entropy, min_len, max_len);
}
size_t get_user_entropy(const KVRL_CORE_HANDLE *handle, unsigned char **pout, int entropy, size_t min_len,
                        size_t max_len) {
    return kvrl_rand_get_user_entropy(libctx_of(handle), pout, entropy, min_len, max_len);
}
void cleanup_entropy(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len) {
    kvrl_rand_cleanup_entropy(libctx_of(handle), buf, len);
}
void cleanup_user_entropy(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len) {
    kvrl_rand_cleanup_user_entropy(libctx_of(handle), buf, len);
}
size_t get_nonce(const KVRL_CORE_HANDLE *handle, unsigned char **pout, size_t min_len, size_t max_len, const void *salt,
                 size_t salt_len) {
    return kvrl_rand_get_nonce(libctx_of(handle), pout, min_len, max_len, salt, salt_len);
}
size_t get_user_nonce(const KVRL_CORE_HANDLE *handle, unsigned char **pout, size_t min_len, size_t max_len,
                      const void *salt, size_t salt_len) {
    return kvrl_rand_get_user_nonce(libctx_of(handle), pout, min_len, max_len, salt, salt_len);
}
void cleanup_nonce(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len) {
    kvrl_rand_cleanup_nonce(libctx_of(handle), buf, len);
}
void cleanup_user_nonce(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len) {
    kvrl_rand_cleanup_user_nonce(libctx_of(handle), buf, len);
}

int register_child_cb(const KVRL_CORE_HANDLE *handle, int (*create)(const KVRL_CORE_HANDLE *, void *),
                      int (*remove)(const KVRL_CORE_HANDLE *, void *), int (*global_props)(const char *, void *),
                      void *cbdata) {
    return kvrl_provider_register_child_cbs(handle, create, remove, global_props, cbdata);
}

void deregister_child_cb(const KVRL_CORE_HANDLE *handle) { kvrl_provider_deregister_child_cbs(handle); }

const char *provider_name(const KVRL_CORE_HANDLE *prov) { return kvrl_provider_get_name(prov_of(prov)); }

void *provider_get0_provider_ctx(const KVRL_CORE_HANDLE *prov) { return kvrl_provider_ctx(prov_of(prov)); }

const KVRL_DISPATCH *provider_get0_dispatch(const KVRL_CORE_HANDLE *prov) {
    return kvrl_provider_out_dispatch(prov_of(prov));
}

// Translates the provider's table for a caller outside the library; provider_get0_dispatch gives
// the same table as it is.
const KVRL_DISPATCH *provider_get0_dispatch_handed(const KVRL_CORE_HANDLE *prov, bool for_m68k) {
    return hand_out(provider_get0_dispatch(prov), for_m68k);
}

const KVRL_DISPATCH *provider_get0_dispatch_app(const KVRL_CORE_HANDLE *prov) {
    return provider_get0_dispatch_handed(prov, false);
}

// With activate set an activation is taken, otherwise a plain reference. The caller must remember
// which, because provider_free needs the same choice to undo it. The activation path answers null
// with 0.
int provider_up_ref(const KVRL_CORE_HANDLE *prov, int activate) {
    if (!activate) {
        return kvrl_provider_up_ref(prov_of(prov));
    }
    return prov != nullptr ? kvrl_provider_take_activation(prov_of(prov), 1, 0) : 0;
}

// The plain path reports 1 whatever the count becomes, while the other returns the result of
// releasing the activation.
int provider_free(const KVRL_CORE_HANDLE *prov, int deactivate) {
    if (!deactivate) {
        kvrl_provider_free(prov_of(prov));
        return 1;
    }
    return prov != nullptr ? kvrl_provider_release_activation(prov_of(prov), 1) : 0;
}

// A caller inside the library gets the table directly. An application gets the handed-out form or,
// if there is none, a table that holds only its terminator, so that a walk over it ends at once
// instead of meeting null.
const KVRL_DISPATCH *table_for(bool application, bool m68k) {
    if (!application) {
        return CoreTable::own;
    }
    const KVRL_DISPATCH *t = CoreTable::handed_out(m68k);
    return t != nullptr ? t : kNoFunctions;
}

// Recognises a table by its address, not its contents, so a copy of a built-in table is not
// translated. A table that is none of the five comes back unchanged, and null gives null.
const KVRL_DISPATCH *hand_out(const KVRL_DISPATCH *table, bool for_m68k) {
    using namespace kvrl::providers;
    if (table == nullptr) {
        return nullptr;
    }
    const KVRL_DISPATCH *out = table;
    if (table == CoreTable::own) {
        out = CoreTable::handed_out(for_m68k);
    } else if (table == DefaultTable::own) {
        out = DefaultTable::handed_out(for_m68k);
    } else if (table == BaseTable::own) {
        out = BaseTable::handed_out(for_m68k);
    } else if (table == LegacyTable::own) {
        out = LegacyTable::handed_out(for_m68k);
    } else if (table == NullTable::own) {
        out = NullTable::handed_out(for_m68k);
    }
    return out;
}

}  // namespace kvrl::core
