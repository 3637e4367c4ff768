// String helpers of the core runtime.
#pragma once

#include <kovrel/crypto.h>

#define KVRL_STRDUP(s) KOVREL_str_clone((s), __FILE__, __LINE__)
#define KVRL_STRNDUP(s, n) KOVREL_str_clone_n((s), (n), __FILE__, __LINE__)
