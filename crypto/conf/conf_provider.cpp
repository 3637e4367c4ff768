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

class ParamWalk {
  public:
    ParamWalk(KVRL_PROVIDER *prov, KVRL_PROVIDER_INFO *info, const CONF *cnf) : prov_(prov), info_(info), cnf_(cnf) {}
    ~ParamWalk() { KOVREL_sk_release(visited_); }
    ParamWalk(const ParamWalk &) = delete;
    ParamWalk &operator=(const ParamWalk &) = delete;

    int run(const char *prefix, const char *value) {
        if ((visited_ = KOVREL_sk_create()) == nullptr) {
            return kFatal;
        }
        if (prefix == nullptr) {
            return walk(0, false, value);
        }
        const size_t len = std::strlen(prefix);
        if (len > kNameMax) {
            return kFatal;
        }
        std::memcpy(name_, prefix, len + 1);
        return walk(len, true, value);
    }

  private:
    static constexpr size_t kNameMax = 511;

    int add(const char *value) {
        const bool ok = prov_ != nullptr ? KVRL_PROVIDER_add_config_pair(prov_, name_, value) != 0
                                         : kvrl_provider_info_add_pair(info_, name_, value) != 0;
        return ok ? kDone : kSkipped;
    }

    // name_ holds the name (len bytes) when named.  One buffer serves every
    // level: each level appends its keys after its prefix and cuts the
    // buffer back when it is done.
    int walk(size_t len, bool named, const char *value) {
        KOVREL_SK *entries = section_entries(cnf_, value);
        if (entries == nullptr) {
            return add(value);
        }
        for (int i = 0; i < KOVREL_sk_count(visited_); ++i) {
            if (KOVREL_sk_get(visited_, i) == value) {
                KVRL_RAISE(ERR_LIB_CONF, CONF_R_RECURSIVE_SECTION_REFERENCE);
                return kFatal;
            }
        }
        if (KOVREL_sk_append(visited_, value) == 0) {
            return kFatal;
        }
        size_t base = 0;
        if (named) {
            name_[len] = '.';
            base = len + 1;
        }
        int result = kDone;
        for (int i = 0; i < KOVREL_sk_count(entries); ++i) {
            const auto *e = static_cast<const CONF_VALUE *>(KOVREL_sk_get(entries, i));
            const size_t klen = std::strlen(e->name);
            if (base + klen > kNameMax) {
                result = kFatal;
                break;
            }
            std::memcpy(name_ + base, e->name, klen + 1);
            const int r = walk(base + klen, true, e->value);
            if (r < 0) {
                result = r;
                break;
            }
            if (r == kSkipped) {
                result = kSkipped;
            }
        }
        (void)KOVREL_sk_take_last(visited_);
        name_[len] = '\0';
        return result;
    }

    KVRL_PROVIDER *prov_;
    KVRL_PROVIDER_INFO *info_;
    const CONF *cnf_;
    KOVREL_SK *visited_ = nullptr;  // the section names walked through, by identity
    char name_[kNameMax + 1] = {};
};

[[nodiscard]] bool read_setting(const char *directive, const char *value, bool *out) {
    int v = 0;
    if (!parse_bool(value, &v)) {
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

// The provider of that name, activated and in the store, with a reference
// for the caller; null (raised) on failure, all undone.
KVRL_PROVIDER *activate_one(KVRL_LIB_CTX *ctx, const char *name, const char *section, const char *path,
                            const CONF *cnf) {
    KVRL_PROVIDER *prov = kvrl_provider_find(ctx, name, 1);
    if (prov == nullptr && (prov = kvrl_provider_create(ctx, name, nullptr, nullptr)) == nullptr) {
        return nullptr;
    }
    if (path != nullptr && kvrl_provider_set_path(prov, path) == 0) {
        kvrl_provider_free(prov);
        return nullptr;
    }
    if (provider_conf_collect_params(prov, nullptr, nullptr, section, cnf) <= 0) {
        kvrl_provider_free(prov);
        return nullptr;
    }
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
    int result = kDone;
    if (!is_activated(state, name)) {
        // A soft load that fails takes back its own errors, and only those.
        kvrl::err::Mark mark;
        KVRL_PROVIDER *prov = activate_one(ctx, name, section, path, cnf);
        bool listed = false;
        if (prov != nullptr) {
            listed = (state->activated != nullptr || (state->activated = KOVREL_sk_create()) != nullptr) &&
                     KOVREL_sk_append(state->activated, prov) != 0;
            if (!listed) {
                (void)kvrl_provider_release_activation(prov, 1);
                kvrl_provider_free(prov);
            }
        }
        if (listed) {
            mark.keep();
            // Only now that a provider of the configuration is active may
            // the fallbacks go: a failed section leaves them in place.
            if (kvrl_provider_store_stop_fallbacks(ctx) == 0) {
                KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
                result = kFatal;
            }
        } else if (soft) {
            mark.unwind();
            result = kSkipped;
        } else {
            mark.keep();
            result = kFatal;
        }
    }
    (void)CRYPTO_lock_leave(state->lock);
    return result;
}

// Records what the store needs to load the provider later.
int provider_conf_record(KVRL_LIB_CTX *ctx, const char *name, const char *section, const char *path, const CONF *cnf) {
    Owned<KVRL_PROVIDER_INFO, kvrl_provider_info_release> info(kvrl_provider_info_new(name, path));
    if (info == nullptr) {
        return kFatal;
    }
    const int r = provider_conf_collect_params(nullptr, info.get(), nullptr, section, cnf);
    if (r <= 0) {
        return kFatal;
    }
    if (path == nullptr && kvrl_provider_info_pair_count(info.get()) == 0) {
        return kDone;  // nothing to record
    }
    if (kvrl_provider_info_add_to_store(ctx, info.get()) == 0) {
        return kFatal;
    }
    (void)info.release();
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
            if (!read_setting(directive, e->value, &soft)) {
                return kFatal;
            }
        } else if (std::strcmp(directive, "activate") == 0) {
            if (!read_setting(directive, e->value, &activate)) {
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
    ParamWalk walk(prov, info, cnf);
    return walk.run(prefix, section);
}

int add_provider_conf_module() { return CONF_module_add("providers", provider_conf_init, nullptr); }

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
