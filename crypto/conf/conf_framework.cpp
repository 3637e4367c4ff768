// The configuration modules' way into library contexts and providers: one
// forward per call (the mapping is listed in conf_framework.h).
#include "conf_framework.h"

#include <kovrel/provider.h>

#include "internal/lib_ctx.h"

namespace kvrl::conf::framework {

KVRL_LIB_CTX *global_default() { return KVRL_LIB_CTX_get0_global_default(); }
KVRL_LIB_CTX *concrete(KVRL_LIB_CTX *ctx) { return kvrl_lib_ctx_get_concrete(ctx); }
int conf_diagnostics(KVRL_LIB_CTX *ctx) { return KVRL_LIB_CTX_get_conf_diagnostics(ctx); }
void set_conf_diagnostics(KVRL_LIB_CTX *ctx, int on) { KVRL_LIB_CTX_set_conf_diagnostics(ctx, on); }

bool link_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md) {
    return kvrl_lib_ctx_link_ssl_conf_module(ctx, md) != 0;
}

void unlink_ssl_conf_module(CONF_IMODULE *md) { (void)kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, md); }

CONF_IMODULE *ssl_conf_module(KVRL_LIB_CTX *ctx) {
    return static_cast<CONF_IMODULE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_SSL_CONF_IMODULE));
}

ProviderConfState *provider_conf_state(KVRL_LIB_CTX *ctx) {
    return static_cast<ProviderConfState *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_CONF_INDEX));
}

Provider *provider_find(KVRL_LIB_CTX *ctx, const char *name) { return kvrl_provider_find(ctx, name, 1); }
Provider *provider_create(KVRL_LIB_CTX *ctx, const char *name) {
    return kvrl_provider_create(ctx, name, nullptr, nullptr);
}
bool provider_set_path(Provider *prov, const char *path) { return kvrl_provider_set_path(prov, path) != 0; }
bool provider_add_config_pair(Provider *prov, const char *name, const char *value) {
    return KVRL_PROVIDER_add_config_pair(prov, name, value) != 0;
}
bool provider_take_activation(Provider *prov) { return kvrl_provider_take_activation(prov, 1, 0) != 0; }
void provider_release_activation(Provider *prov) { (void)kvrl_provider_release_activation(prov, 1); }
bool provider_add_to_store(Provider *prov, Provider **actual) {
    return kvrl_provider_add_to_store(prov, actual, 1) != 0;
}
void provider_free(Provider *prov) { kvrl_provider_free(prov); }
const char *provider_name(const Provider *prov) { return kvrl_provider_get_name(prov); }
bool stop_fallbacks(KVRL_LIB_CTX *ctx) { return kvrl_provider_store_stop_fallbacks(ctx) != 0; }

ProviderInfo *info_create(const char *name, const char *path) { return kvrl_provider_info_new(name, path); }
bool info_add_pair(ProviderInfo *info, const char *name, const char *value) {
    return kvrl_provider_info_add_pair(info, name, value) != 0;
}
size_t info_pair_count(const ProviderInfo *info) { return kvrl_provider_info_pair_count(info); }
void info_pair(const ProviderInfo *info, size_t i, const char **name, const char **value) {
    kvrl_provider_info_pair(info, i, name, value);
}
bool info_add_to_store(KVRL_LIB_CTX *ctx, ProviderInfo *info) {
    return kvrl_provider_info_add_to_store(ctx, info) != 0;
}
void info_release(ProviderInfo *info) { kvrl_provider_info_release(info); }

}  // namespace kvrl::conf::framework
