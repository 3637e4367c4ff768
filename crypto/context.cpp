// Library contexts, as far as the core runtime needs them: until the
// provider framework gives the opener its default context, a context
// pointer is its own concrete context.
#include "internal/threads.h"

extern "C" KVRL_LIB_CTX *kvrl_lib_ctx_get_concrete(KVRL_LIB_CTX *ctx) { return ctx; }
