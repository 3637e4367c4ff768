// The built-in providers: "default", "base", "legacy" and "null".
//
// Their init functions sit in the predefined-provider table
// (internal/provider.h), so loading one by name calls it directly.  Their
// own dispatch tables are library tables handed out as a whole
// (internal/dispatch_table.h).  Their algorithm tables are data
// (providers/*_algorithms.cpp): each lists the implementations that the
// library builds, and every name in them joins the name map when the
// provider's methods are constructed.
#pragma once

#include <kovrel/core.h>

#include "internal/dispatch_table.h"
#include "internal/handout.h"
#include "internal/prov_common.h"

#include <span>

int default_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                      void **provctx);
int base_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);
int legacy_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                     void **provctx);
int null_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);

// Whether the built-in providers are operational: always.
int kvrl_prov_is_running(void);

namespace kvrl::providers {

// The entry points of the four providers.
void default_prov_teardown(void *provctx);
void base_prov_teardown(void *provctx);
const KVRL_PARAM *default_prov_gettable(void *provctx);
const KVRL_PARAM *base_prov_gettable(void *provctx);
const KVRL_PARAM *legacy_prov_gettable(void *provctx);
const KVRL_PARAM *null_prov_gettable(void *provctx);
int default_prov_get_params(void *provctx, KVRL_PARAM params[]);
int base_prov_get_params(void *provctx, KVRL_PARAM params[]);
int legacy_prov_get_params(void *provctx, KVRL_PARAM params[]);
int null_prov_get_params(void *provctx, KVRL_PARAM params[]);
const KVRL_ALGORITHM *default_prov_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *base_prov_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *legacy_prov_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *null_prov_query(void *provctx, int operation, int *no_cache);
void legacy_prov_teardown(void *provctx);
int default_get_capabilities(void *provctx, const char *capability, KVRL_CALLBACK cb, void *arg);

template <int Id, auto Fn>
using S = dispatch::Slot<Id, Fn>;
// The query slot: called from outside, it hands out the calling opener's
// copies of the algorithm tables (internal/handout.h).
template <auto Query>
using QuerySlot = dispatch::Slot<KVRL_FUNC_PROVIDER_QUERY_OPERATION, Query, &handout::handed_query<Query>,
                                 handout::kHandedQuery68k<Query>>;

using DefaultTable =
    dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &default_prov_teardown>,
                    S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &default_prov_gettable>,
                    S<KVRL_FUNC_PROVIDER_GET_PARAMS, &default_prov_get_params>, QuerySlot<&default_prov_query>,
                    S<KVRL_FUNC_PROVIDER_GET_CAPABILITIES, &default_get_capabilities>>;
using BaseTable = dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &base_prov_teardown>,
                                  S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &base_prov_gettable>,
                                  S<KVRL_FUNC_PROVIDER_GET_PARAMS, &base_prov_get_params>, QuerySlot<&base_prov_query>>;
using LegacyTable =
    dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &legacy_prov_teardown>,
                    S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &legacy_prov_gettable>,
                    S<KVRL_FUNC_PROVIDER_GET_PARAMS, &legacy_prov_get_params>, QuerySlot<&legacy_prov_query>>;
using NullTable = dispatch::Table<S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &null_prov_gettable>,
                                  S<KVRL_FUNC_PROVIDER_GET_PARAMS, &null_prov_get_params>, QuerySlot<&null_prov_query>>;

// Fills the default provider's table of ciphers it may offer, once per
// opener.
void default_prov_exported_ciphers();

// One algorithm table of a provider, for the tests that count its names.
struct AlgorithmTable {
    const char *what;
    std::span<const KVRL_ALGORITHM> rows;  // without the end entry
};
// Every algorithm table of the four providers.
std::span<const AlgorithmTable> algorithm_tables();

}  // namespace kvrl::providers

template <>
const KVRL_DISPATCH *kvrl::providers::DefaultTable::handed_out(bool for_m68k) noexcept;
template <>
const KVRL_DISPATCH *kvrl::providers::BaseTable::handed_out(bool for_m68k) noexcept;
template <>
const KVRL_DISPATCH *kvrl::providers::LegacyTable::handed_out(bool for_m68k) noexcept;
template <>
const KVRL_DISPATCH *kvrl::providers::NullTable::handed_out(bool for_m68k) noexcept;
