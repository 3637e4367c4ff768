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

int kvrl_default_provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                               void **provctx);
int kvrl_base_provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                            void **provctx);
int kvrl_legacy_provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                              void **provctx);
int kvrl_null_provider_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                            void **provctx);

// Whether the built-in providers are operational: yes until they are put
// out of service.
int kvrl_prov_is_running(void);

namespace kvrl::providers {

// The entry points of the four providers.
void teardown(void *provctx);
const KVRL_PARAM *gettable_params(void *provctx);
int default_get_params(void *provctx, KVRL_PARAM params[]);
int base_get_params(void *provctx, KVRL_PARAM params[]);
int legacy_get_params(void *provctx, KVRL_PARAM params[]);
int null_get_params(void *provctx, KVRL_PARAM params[]);
const KVRL_ALGORITHM *default_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *base_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *legacy_query(void *provctx, int operation, int *no_cache);
const KVRL_ALGORITHM *null_query(void *provctx, int operation, int *no_cache);
void legacy_teardown(void *provctx);
int default_get_capabilities(void *provctx, const char *capability, KVRL_CALLBACK cb, void *arg);

template <int Id, auto Fn>
using S = dispatch::Slot<Id, Fn>;
// The query slot: called from outside, it hands out the calling opener's
// copies of the algorithm tables (internal/handout.h).
template <auto Query>
using QuerySlot = dispatch::Slot<KVRL_FUNC_PROVIDER_QUERY_OPERATION, Query, &handout::handed_query<Query>,
                                 handout::kHandedQuery68k<Query>>;

using DefaultTable =
    dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &teardown>, S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &gettable_params>,
                    S<KVRL_FUNC_PROVIDER_GET_PARAMS, &default_get_params>, QuerySlot<&default_query>,
                    S<KVRL_FUNC_PROVIDER_GET_CAPABILITIES, &default_get_capabilities>>;
using BaseTable =
    dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &teardown>, S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &gettable_params>,
                    S<KVRL_FUNC_PROVIDER_GET_PARAMS, &base_get_params>, QuerySlot<&base_query>>;
using LegacyTable = dispatch::Table<S<KVRL_FUNC_PROVIDER_TEARDOWN, &legacy_teardown>,
                                    S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &gettable_params>,
                                    S<KVRL_FUNC_PROVIDER_GET_PARAMS, &legacy_get_params>, QuerySlot<&legacy_query>>;
using NullTable = dispatch::Table<S<KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, &gettable_params>,
                                  S<KVRL_FUNC_PROVIDER_GET_PARAMS, &null_get_params>, QuerySlot<&null_query>>;

// Fills the default provider's table of ciphers it may offer, once per
// opener.
void fill_exported_ciphers();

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
