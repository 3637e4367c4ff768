// Stand-ins for the provider framework's calls that the configuration
// modules make (conf_framework.h), until the framework is built.
//
// The opener has one library context here, a zeroed record, which stands
// for the default context and for every context given.  It keeps the
// configuration-diagnostics flag, the link of the "ssl_conf" instance and
// the provider configuration data.  No provider exists: a lookup finds
// none, and whatever would make or store a provider or its information
// fails with an error, so that a configuration asking for providers does
// not pass for one that got them.
#include "conf_framework.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

namespace kvrl::conf::framework {
namespace {

struct StandIn {
    kvrl_lib_ctx_st context;
    int diagnostics;
    CONF_IMODULE *ssl;
    ProviderConfState *provider_conf;
    int fallback_stops;
};
KVRL_OPENER_DATA kvrl::OpenerVar<StandIn> g_standin;

void not_built(const char *name) {
    KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED, "name=%s, providers are not built yet", name);
}

void free_text(void *p) { KVRL_FREE(p); }

}  // namespace

struct ProviderInfo {
    char *name;
    char *path;
    KOVREL_SK *pairs;  // name, value, name, value, ...
};

bool providers_built() { return false; }

KVRL_LIB_CTX *global_default() { return &g_standin->context; }
KVRL_LIB_CTX *concrete(KVRL_LIB_CTX *ctx) { return ctx != nullptr ? ctx : global_default(); }
int conf_diagnostics(KVRL_LIB_CTX *) { return g_standin->diagnostics; }
void set_conf_diagnostics(KVRL_LIB_CTX *, int on) { g_standin->diagnostics = on; }

bool link_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md) {
    StandIn &s = *g_standin;
    if (ctx == nullptr || md == nullptr || s.ssl != nullptr) {
        return false;
    }
    md->libctx = ctx;
    s.ssl = md;
    return true;
}

void unlink_ssl_conf_module(CONF_IMODULE *md) {
    StandIn &s = *g_standin;
    if (md->libctx != nullptr && s.ssl == md) {
        s.ssl = nullptr;
    }
    md->libctx = nullptr;
}

CONF_IMODULE *ssl_conf_module(KVRL_LIB_CTX *) { return g_standin->ssl; }

ProviderConfState *provider_conf_state(KVRL_LIB_CTX *) {
    StandIn &s = *g_standin;
    if (s.provider_conf == nullptr) {
        s.provider_conf = provider_conf_state_new();
    }
    return s.provider_conf;
}

void release_default() {
    StandIn &s = *g_standin;
    provider_conf_state_free(s.provider_conf);
    s.provider_conf = nullptr;
}

Provider *provider_find(KVRL_LIB_CTX *, const char *) { return nullptr; }

Provider *provider_create(KVRL_LIB_CTX *, const char *name) {
    not_built(name);
    return nullptr;
}

// No provider object can exist, so the calls on one are never reached.
bool provider_set_path(Provider *, const char *) { return false; }
bool provider_add_config_pair(Provider *, const char *, const char *) { return false; }
bool provider_take_activation(Provider *) { return false; }
void provider_release_activation(Provider *) {}
bool provider_add_to_store(Provider *, Provider **actual) {
    *actual = nullptr;
    return false;
}
void provider_free(Provider *) {}
const char *provider_name(const Provider *) { return ""; }

bool stop_fallbacks(KVRL_LIB_CTX *) {
    ++g_standin->fallback_stops;
    return true;
}

ProviderInfo *info_create(const char *name, const char *path) {
    Owned<ProviderInfo, info_release> info(static_cast<ProviderInfo *>(KVRL_ZALLOC(sizeof(ProviderInfo))));
    if (info == nullptr || (info->name = KVRL_STRDUP(name)) == nullptr ||
        (path != nullptr && (info->path = KVRL_STRDUP(path)) == nullptr)) {
        return nullptr;
    }
    return info.release();
}

bool info_add_pair(ProviderInfo *info, const char *name, const char *value) {
    if (info->pairs == nullptr && (info->pairs = KOVREL_sk_create()) == nullptr) {
        return false;
    }
    OwnedBlock<char> n(KVRL_STRDUP(name)), v(KVRL_STRDUP(value));
    if (n == nullptr || v == nullptr || KOVREL_sk_append(info->pairs, n.get()) == 0) {
        return false;
    }
    (void)n.release();
    if (KOVREL_sk_append(info->pairs, v.get()) == 0) {
        KVRL_FREE(KOVREL_sk_take_last(info->pairs));
        return false;
    }
    (void)v.release();
    return true;
}

size_t info_pair_count(const ProviderInfo *info) {
    const int n = KOVREL_sk_count(info->pairs);
    return n > 0 ? static_cast<size_t>(n) / 2 : 0;
}

void info_pair(const ProviderInfo *info, size_t i, const char **name, const char **value) {
    *name = static_cast<const char *>(KOVREL_sk_get(info->pairs, static_cast<int>(2 * i)));
    *value = static_cast<const char *>(KOVREL_sk_get(info->pairs, static_cast<int>(2 * i + 1)));
}

bool info_add_to_store(KVRL_LIB_CTX *, ProviderInfo *info) {
    not_built(info->name);
    return false;
}

void info_release(ProviderInfo *info) {
    if (info != nullptr) {
        KVRL_FREE(info->name);
        KVRL_FREE(info->path);
        KOVREL_sk_release_all(info->pairs, free_text);
        KVRL_FREE(info);
    }
}

int standin_fallback_stops() { return g_standin->fallback_stops; }

}  // namespace kvrl::conf::framework
