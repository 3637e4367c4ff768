// TLS library initialisation.
#include "ssl_local.h"

#include "ssl_ciph.h"

#include "internal/opener_data.h"

#include <kovrel/ex_data.h>

namespace {

struct InitState {
    CRYPTO_ONCE_WORD once;
    int32_t base_done;
    CRYPTO_ONCE_WORD index_once;
    int32_t verify_index;
};

KVRL_OPENER_DATA kvrl::OpenerVar<InitState> g_init{InitState{CRYPTO_ONCE_INIT, 0, CRYPTO_ONCE_INIT, -1}};

constexpr char kVerifyIndexName[] = "SSL for verify callback";

void ssl_verify_index_init() {
    g_init->verify_index = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0,
                                                    const_cast<char *>(kVerifyIndexName), nullptr, nullptr, nullptr);
}

// The once-only stage of each opener: the suite tables are put into id
// order here, so that lookups can search them.
int ssl_base_init_stage() {
    ssl_sort_cipher_tables();
    g_init->base_done = 1;
    return 1;
}

// The run-once word takes an initialiser without a result; the flag tells.
void run_base_init_stage() { ssl_base_init_stage(); }

}  // namespace

int kvrl::ssl::verify_ctx_ex_index() {
    if (CRYPTO_once_run(&g_init->index_once, ssl_verify_index_init) == 0) {
        return -1;
    }
    return g_init->verify_index;
}

extern "C" int KOVREL_init_ssl(uint64_t opts, const KOVREL_INIT_CONFIG *settings) {
    opts |= KOVREL_INITOPT_CIPHER_NAMES | KOVREL_INITOPT_DIGEST_NAMES;
    if ((opts & KOVREL_INITOPT_SKIP_CONFIG) == 0) {
        opts |= KOVREL_INITOPT_CONFIG;
    }
    if (KOVREL_init_crypto(opts, settings) == 0) {
        return 0;
    }
    return CRYPTO_once_run(&g_init->once, run_base_init_stage) != 0 && g_init->base_done != 0 ? 1 : 0;
}
