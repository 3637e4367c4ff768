// The extra-data registry of library contexts while contexts do not hold
// their own yet: every context, the default one included, shares one
// registry per opener, made on first use and released by the library
// clean-up.  Once the context record embeds its registry, the accessor
// returns the context's, its set-up and teardown call
// kvrl_ex_data_init_context and kvrl_ex_data_cleanup_context, and this file
// goes.
#include "internal/ex_data.h"

#include "internal/opener_data.h"

namespace {

struct shared_registry {
    CRYPTO_ONCE_WORD once;
    int made;
    KVRL_EX_REGISTRY registry;
};
KVRL_OPENER_DATA kvrl::OpenerVar<shared_registry> g_shared;

// Made once the base stage has run, so that the library clean-up, which
// runs only after it, releases the registry again.
void make_shared_registry() {
    g_shared->made =
        KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr) && kvrl::exdata::init_registry(g_shared->registry) ? 1
                                                                                                                 : 0;
}

}  // namespace

KVRL_EX_REGISTRY *kvrl_lib_ctx_ex_data_registry(KVRL_LIB_CTX *) {
    if (!CRYPTO_once_run(&g_shared->once, make_shared_registry) || !g_shared->made) {
        return nullptr;
    }
    return &g_shared->registry;
}

void kvrl_ex_data_shared_registry_cleanup() {
    if (g_shared->made) {
        kvrl::exdata::cleanup_registry(g_shared->registry);
        g_shared->made = 0;
    }
}
