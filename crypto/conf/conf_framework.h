// What the configuration modules need of library contexts and providers.
//
// The built-in modules reach the provider framework only through these
// functions, each a forward to its call (conf_framework.cpp):
//
//   global_default            KVRL_LIB_CTX_get0_global_default
//   concrete                  kvrl_lib_ctx_get_concrete
//   conf_diagnostics          KVRL_LIB_CTX_get_conf_diagnostics
//   set_conf_diagnostics      KVRL_LIB_CTX_set_conf_diagnostics
//   link_ssl_conf_module      kvrl_lib_ctx_link_ssl_conf_module
//   unlink_ssl_conf_module    kvrl_lib_ctx_unlink_ssl_conf_module (null, md)
//   ssl_conf_module           the context's TLS configuration link
//   provider_conf_state       the context's provider configuration data
//   provider_find             kvrl_provider_find (no configuration)
//   provider_create           kvrl_provider_create (no init, no parameters)
//   provider_set_path         kvrl_provider_set_path
//   provider_add_config_pair  KVRL_PROVIDER_add_config_pair
//   provider_take_activation  kvrl_provider_take_activation (upcalls, not only children)
//   provider_release_activation kvrl_provider_release_activation (remove children)
//   provider_add_to_store     kvrl_provider_add_to_store (retaining fallbacks)
//   provider_free             kvrl_provider_free
//   provider_name             kvrl_provider_get_name
//   stop_fallbacks            kvrl_provider_store_stop_fallbacks
//   info_*                    a KVRL_PROVIDER_INFO record: kvrl_provider_info_new,
//                             kvrl_provider_info_add_pair, kvrl_provider_info_add_to_store,
//                             kvrl_provider_info_release
#pragma once

#include "internal/conf.h"
#include "internal/provider.h"

#include <cstddef>

namespace kvrl::conf::framework {

// Library contexts.
KVRL_LIB_CTX *global_default();
KVRL_LIB_CTX *concrete(KVRL_LIB_CTX *ctx);
int conf_diagnostics(KVRL_LIB_CTX *ctx);
void set_conf_diagnostics(KVRL_LIB_CTX *ctx, int on);
// Links an "ssl_conf" instance to a context (md->libctx is set); false
// when either is null or the context has a link already.
bool link_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md);
// Drops the link of an instance, on both sides.
void unlink_ssl_conf_module(CONF_IMODULE *md);
// The instance linked to a context, or null: where the TLS layer looks.
CONF_IMODULE *ssl_conf_module(KVRL_LIB_CTX *ctx);
ProviderConfState *provider_conf_state(KVRL_LIB_CTX *ctx);

// Providers.
using Provider = KVRL_PROVIDER;
Provider *provider_find(KVRL_LIB_CTX *ctx, const char *name);
Provider *provider_create(KVRL_LIB_CTX *ctx, const char *name);
[[nodiscard]] bool provider_set_path(Provider *prov, const char *path);
[[nodiscard]] bool provider_add_config_pair(Provider *prov, const char *name, const char *value);
[[nodiscard]] bool provider_take_activation(Provider *prov);
void provider_release_activation(Provider *prov);
// Adds prov (the caller's reference passes to the call) and gives in
// *actual a new reference to the provider of that name the store holds:
// prov itself, or one stored before.  On failure prov is still the caller's.
[[nodiscard]] bool provider_add_to_store(Provider *prov, Provider **actual);
void provider_free(Provider *prov);
const char *provider_name(const Provider *prov);
[[nodiscard]] bool stop_fallbacks(KVRL_LIB_CTX *ctx);

// Provider information: what the store keeps for a provider to be loaded
// later (a name, a module path, configuration pairs).
using ProviderInfo = KVRL_PROVIDER_INFO;
ProviderInfo *info_create(const char *name, const char *path);
[[nodiscard]] bool info_add_pair(ProviderInfo *info, const char *name, const char *value);
size_t info_pair_count(const ProviderInfo *info);
void info_pair(const ProviderInfo *info, size_t i, const char **name, const char **value);
// Hands the record to the context's store, which takes it over; on
// failure it is still the caller's.
[[nodiscard]] bool info_add_to_store(KVRL_LIB_CTX *ctx, ProviderInfo *info);
void info_release(ProviderInfo *info);

}  // namespace kvrl::conf::framework
