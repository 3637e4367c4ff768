// What the library context needs of the extra-data slots: the registry it
// embeds, and the calls that set it up and release it with the context.
//
// A stand-in until the extra-data module joins this tree: it declares the
// registry record and the calls the context makes, as that module's
// internal/ex_data.h does, and crypto/ex_data_standin.cpp gives them a
// minimal body (a lock, no classes).  With the module, lib_ctx.h includes
// its header instead and both files go.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/stack.h>

// One registry per library context: a lock, then the callback stack of each
// of the 18 classes (null until a class gets its first index).
struct KVRL_EX_REGISTRY {
    CRYPTO_LOCK *lock;
    KOVREL_SK *classes[18];
};

// The registry of a context (null: the current default), or null.
KVRL_EX_REGISTRY *kvrl_lib_ctx_ex_data_registry(KVRL_LIB_CTX *ctx);
// Sets up the context's registry; 1, or 0.
int kvrl_ex_data_init_context(KVRL_LIB_CTX *ctx);
// Releases what the context's registry holds.
void kvrl_ex_data_cleanup_context(KVRL_LIB_CTX *ctx);
