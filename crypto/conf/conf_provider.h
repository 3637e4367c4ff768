// The providers module's parameter collection, for its tests.
#pragma once

#include "internal/conf.h"
#include "internal/provider.h"

namespace kvrl::conf {

// Passes every entry of a section to a provider or to provider information
// (one of the two) as configuration pairs.  A value that names a section
// stands for that section's entries, named "<name>.<key>", to any depth.
// The last entry's answer: 1 when it was passed, 0 when passing it failed;
// below 0 on a fatal error: a section reached again through its own
// entries ("recursive section reference"), or a name longer than 511 bytes
// (nothing raised).
int provider_conf_collect_params(KVRL_PROVIDER *prov, KVRL_PROVIDER_INFO *info, const char *prefix, const char *section,
                                 const CONF *cnf);
// Its recursive worker, with the sections walked through so far (compared
// by identity).  The answer is that of the last entry (1 for none).
int provider_conf_params_internal(KVRL_PROVIDER *prov, KVRL_PROVIDER_INFO *info, const char *prefix, const char *value,
                                  const CONF *cnf, KOVREL_SK *visited);

}  // namespace kvrl::conf
