// The "providers" module: loads the providers a configuration names, hands
// each its parameters and activates those marked for it, or records them in
// the provider store to be loaded later.
//
//     [kovrel_conf_section]  providers = provs
//     [provs]                default = default_sect
//     [default_sect]         activate = 1
//                            soft_load = yes, module = <path>, identity = <name>,
//                            and any parameter (a section name stands for a
//                            subsection: its entries become "<key>.<entry>")
#include "conf_provider.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace kvrl::conf {

struct ProviderConfState {
    CRYPTO_LOCK *lock;
    KOVREL_SK *activated;  // KVRL_PROVIDER, each holding a reference
};

namespace {

// Results of one provider line: a fatal one stops the module.
enum : int { kFatal = -1, kSkipped = 0, kDone = 1 };

const char *after_dot(const char *key) {
    const char *dot = std::strchr(key, '.');
    return dot != nullptr ? dot + 1 : key;
}

// The name of a parameter is built in a buffer of this size.
constexpr size_t kNameBuffer = 512;

void free_name_buffer(char *p) { KVRL_FREE(p); }

}  // namespace

int provider_conf_params_internal(KVRL_PROVIDER *prov, KVRL_PROVIDER_INFO *info, const char *prefix, const char *value,
                                  const CONF *cnf, KOVREL_SK *visited) {
    KOVREL_SK *entries = kvrl_conf_section_entries(cnf, value);
    if (entries == nullptr) {
        if (prov != nullptr) {
            return KVRL_PROVIDER_add_config_pair(prov, prefix, value) != 0 ? 1 : 0;
        }
        return kvrl_provider_info_add_pair(info, prefix, value) != 0 ? 1 : 0;
    }
    for (int i = 0; i < KOVREL_sk_count(visited); ++i) {
        if (KOVREL_sk_get(visited, i) == value) {
            KVRL_RAISE(ERR_LIB_CONF, CONF_R_RECURSIVE_SECTION_REFERENCE);
            return -1;
        }
    }
    if (KOVREL_sk_append(visited, value) == 0) {
        return -1;
    }
    // Each level has a buffer of its own, on the heap: the names reach
    // 511 bytes, and a deep chain of sections must not use up the stack.
    Owned<char, free_name_buffer> name(static_cast<char *>(KVRL_MALLOC(kNameBuffer)));
    if (name == nullptr) {
        (void)KOVREL_sk_take_last(visited);
        return -1;
    }
    size_t base = 0;
    if (prefix != nullptr) {
        base = std::strlen(prefix);
        if (base + 1 >= kNameBuffer) {
            (void)KOVREL_sk_take_last(visited);
            return -1;
        }
        std::memcpy(name.get(), prefix, base);
        name.get()[base++] = '.';
    }
    name.get()[base] = '\0';
    int result = 1;
    for (int i = 0; i < KOVREL_sk_count(entries); ++i) {
        const auto *e = static_cast<const CONF_VALUE *>(KOVREL_sk_get(entries, i));
        const size_t klen = std::strlen(e->name);
        if (base + klen > kNameBuffer - 1) {
            result = -1;
            break;
        }
        std::memcpy(name.get() + base, e->name, klen + 1);
        result = provider_conf_params_internal(prov, info, name.get(), e->value, cnf, visited);
        if (result < 0) {
            break;
        }
    }
    (void)KOVREL_sk_take_last(visited);
    return result;
}

namespace {

[[nodiscard]] bool provider_conf_parse_bool_setting(const char *directive, const char *value, bool *out) {
    int v = 0;
    if (!kvrl_conf_parse_bool(value, &v)) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, CRYPTO_R_PROVIDER_SECTION_ERROR, "directive %s set to unrecognized value",
                        directive);
        return false;
    }
    *out = v != 0;
    return true;
}

bool is_activated(const ProviderConfState *state, const char *name) {
    for (int i = 0; i < KOVREL_sk_count(state->activated); ++i) {
        const auto *p = static_cast<const KVRL_PROVIDER *>(KOVREL_sk_get(state->activated, i));
        if (std::strcmp(kvrl_provider_get_name(p), name) == 0) {
            return true;
        }
    }
    return false;
}

// Activates the provider and puts it into the store; the stored provider,
// activated and with a reference for the caller, or null with all undone.
KVRL_PROVIDER *activate_and_store(KVRL_PROVIDER *prov) {
    if (kvrl_provider_take_activation(prov, 1, 0) == 0) {
        kvrl_provider_free(prov);
        return nullptr;
    }
    KVRL_PROVIDER *actual = nullptr;
    if (kvrl_provider_add_to_store(prov, &actual, 1) == 0) {
        (void)kvrl_provider_release_activation(prov, 1);
        kvrl_provider_free(prov);
        return nullptr;
    }
    // The store may already hold a provider of that name: prov went to it
    // (and is gone), and the stored one is activated in its place.
    if (actual != prov && kvrl_provider_take_activation(actual, 1, 0) == 0) {
        kvrl_provider_free(actual);
        return nullptr;
    }
    return actual;
}

int provider_conf_activate(KVRL_LIB_CTX *ctx, const char *name, const char *section, const char *path, bool soft,
                           const CONF *cnf) {
    auto *state = static_cast<ProviderConfState *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_CONF_INDEX));
    if (state == nullptr || CRYPTO_lock_exclusive(state->lock) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return kFatal;
    }
    if (is_activated(state, name)) {
        (void)CRYPTO_lock_leave(state->lock);
        return kDone;
    }
    // A configuration that activates a provider takes over from the
    // fallbacks of the context.
    if (kvrl_provider_store_stop_fallbacks(ctx) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        (void)CRYPTO_lock_leave(state->lock);
        return kFatal;
    }
    KVRL_PROVIDER *prov = kvrl_provider_find(ctx, name, 1);
    if (prov == nullptr && (prov = kvrl_provider_create(ctx, name, nullptr, nullptr)) == nullptr) {
        (void)CRYPTO_lock_leave(state->lock);
        if (soft) {
            ERR_clear_all();
            return kSkipped;
        }
        return kFatal;
    }
    int result = kDone;
    if (path != nullptr && kvrl_provider_set_path(prov, path) == 0) {
        kvrl_provider_free(prov);
        prov = nullptr;
    }
    const int collected = prov != nullptr ? provider_conf_collect_params(prov, nullptr, nullptr, section, cnf) : 1;
    if (prov != nullptr && collected <= 0) {
        kvrl_provider_free(prov);
        (void)CRYPTO_lock_leave(state->lock);
        return collected < 0 ? kFatal : kSkipped;
    }
    if (prov != nullptr && (prov = activate_and_store(prov)) != nullptr) {
        const bool listed = (state->activated != nullptr || (state->activated = KOVREL_sk_create()) != nullptr) &&
                            KOVREL_sk_append(state->activated, prov) != 0;
        if (!listed) {
            (void)kvrl_provider_release_activation(prov, 1);
            kvrl_provider_free(prov);
            prov = nullptr;
        }
    }
    if (prov == nullptr) {
        // A provider marked for activation that did not come up fails the
        // module (unless it was only to be loaded softly): answering
        // success would hide that the configuration was not applied.
        result = soft ? kSkipped : kFatal;
    }
    (void)CRYPTO_lock_leave(state->lock);
    return result;
}

// Records what the store needs to load the provider later.
int provider_conf_record(KVRL_LIB_CTX *ctx, const char *name, const char *section, const char *path, const CONF *cnf) {
    // Whatever the store does not take over is discarded on the way out.
    struct Record {
        KVRL_PROVIDER_INFO info{};
        ~Record() { kvrl_provider_info_release(&info); }
    } rec;
    KVRL_PROVIDER_INFO *info = &rec.info;
    if ((info->name = KVRL_STRDUP(name)) == nullptr ||
        (path != nullptr && (info->path = KVRL_STRDUP(path)) == nullptr)) {
        return kSkipped;  // a failed copy of the name or path
    }
    const int r = provider_conf_collect_params(nullptr, info, nullptr, section, cnf);
    if (r <= 0) {
        return r < 0 ? kFatal : kSkipped;
    }
    if (path == nullptr && KOVREL_sk_count(info->parameters) <= 0) {
        return kDone;  // nothing to record
    }
    if (kvrl_provider_info_add_to_store(ctx, info) != 0) {
        rec.info = KVRL_PROVIDER_INFO{};  // the store's now
    }
    return kDone;
}

int provider_conf_load(KVRL_LIB_CTX *ctx, const char *key, const char *section, const CONF *cnf) {
    const char *name = after_dot(key);
    KOVREL_SK *entries = NCONF_get_section(cnf, section);
    if (entries == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, CRYPTO_R_PROVIDER_SECTION_ERROR, "section=%s not found", section);
        return kFatal;
    }
    bool activate = false, soft = false;
    const char *path = nullptr;
    for (int i = 0; i < KOVREL_sk_count(entries); ++i) {
        const auto *e = static_cast<const CONF_VALUE *>(KOVREL_sk_get(entries, i));
        const char *directive = after_dot(e->name);
        if (std::strcmp(directive, "identity") == 0) {
            name = e->value;
        } else if (std::strcmp(directive, "module") == 0) {
            path = e->value;
        } else if (std::strcmp(directive, "soft_load") == 0) {
            if (!provider_conf_parse_bool_setting(directive, e->value, &soft)) {
                return kFatal;
            }
        } else if (std::strcmp(directive, "activate") == 0) {
            if (!provider_conf_parse_bool_setting(directive, e->value, &activate)) {
                return kFatal;
            }
        }
    }
    return activate ? provider_conf_activate(ctx, name, section, path, soft, cnf)
                    : provider_conf_record(ctx, name, section, path, cnf);
}

int provider_conf_init(CONF_IMODULE *md, const CONF *cnf) {
    KOVREL_SK *lines = NCONF_get_section(cnf, md->value);
    if (lines == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_PROVIDER_SECTION_ERROR);
        return 0;
    }
    KVRL_LIB_CTX *ctx = NCONF_get0_libctx(cnf);
    for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
        if (provider_conf_load(ctx, v->name, v->value, cnf) < 0) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int provider_conf_collect_params(KVRL_PROVIDER *prov, KVRL_PROVIDER_INFO *info, const char *prefix, const char *section,
                                 const CONF *cnf) {
    Owned<KOVREL_SK, KOVREL_sk_release> visited(KOVREL_sk_create());
    if (visited == nullptr) {
        return -1;
    }
    return provider_conf_params_internal(prov, info, prefix, section, cnf, visited.get());
}

int kvrl_add_provider_conf_module() { return CONF_module_add("providers", provider_conf_init, nullptr); }

ProviderConfState *provider_conf_state_new() {
    auto *s = static_cast<ProviderConfState *>(KVRL_ZALLOC(sizeof(ProviderConfState)));
    if (s != nullptr && (s->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_FREE(s);
        return nullptr;
    }
    return s;
}

void provider_conf_state_free(ProviderConfState *state) {
    if (state == nullptr) {
        return;
    }
    while (KOVREL_sk_count(state->activated) > 0) {
        kvrl_provider_free(static_cast<KVRL_PROVIDER *>(KOVREL_sk_take_last(state->activated)));
    }
    KOVREL_sk_release(state->activated);
    CRYPTO_lock_destroy(state->lock);
    KVRL_FREE(state);
}

}  // namespace kvrl::conf
