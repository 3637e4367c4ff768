// The providers' MAC implementations as the default provider's MAC table
// (providers/algorithms.cpp) takes them: each MAC's dispatch table.
#pragma once

#include <kovrel/core.h>

extern "C" const KVRL_DISPATCH kvrl_cmac_functions[];
extern "C" const KVRL_DISPATCH kvrl_gmac_functions[];
extern "C" const KVRL_DISPATCH kvrl_hmac_functions[];
extern "C" const KVRL_DISPATCH kvrl_kmac128_functions[];
extern "C" const KVRL_DISPATCH kvrl_kmac256_functions[];
extern "C" const KVRL_DISPATCH kvrl_siphash_functions[];
extern "C" const KVRL_DISPATCH kvrl_poly1305_functions[];
// BLAKE2 MACs
