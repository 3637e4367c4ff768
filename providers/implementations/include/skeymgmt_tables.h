// The symmetric key-management dispatch tables, listed by the built-in
// providers' tables.
#pragma once

#include <kovrel/core.h>

extern const KVRL_DISPATCH kvrl_generic_skeymgmt_functions[];
extern const KVRL_DISPATCH kvrl_aes_skeymgmt_functions[];
