// The providers' MAC implementations as the default provider's MAC table
// (providers/algorithms.cpp) takes them: each MAC's dispatch table.
#pragma once

#include <kovrel/core.h>

extern "C" const KVRL_DISPATCH kvrl_hmac_functions[];
// BLAKE2 MACs
