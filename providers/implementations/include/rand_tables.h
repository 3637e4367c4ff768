// The providers' random generators as the algorithm tables of the default
// and base providers (providers/algorithms.cpp) take them.
#pragma once

#include <kovrel/core.h>

extern "C" {
extern const KVRL_DISPATCH kvrl_drbg_ctr_functions[];
extern const KVRL_DISPATCH kvrl_drbg_hash_functions[];
extern const KVRL_DISPATCH kvrl_drbg_hmac_functions[];
extern const KVRL_DISPATCH kvrl_seed_src_functions[];
extern const KVRL_DISPATCH kvrl_test_rng_functions[];
}
