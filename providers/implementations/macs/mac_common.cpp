// The algorithm-level parameters shared by the MACs of a fixed 16-byte
// size, and the loading of a cipher of one mode.
#include "mac_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"

namespace kvrl::macs {
namespace {

struct Nothing {};

constexpr kvrl::params::Field<const Nothing> kSize[] = {
    {"size", [](const KVRL_PARAM &p, const Nothing &) { return KVRL_PARAM_set_size_t(out_entry(p), 16) != 0; }, 1,
     nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
};
constexpr auto kSizeList = kvrl::params::describe(kSize);

}  // namespace

Loaded load_cipher(PROV_CIPHER &pc, const KVRL_PARAM *name, const KVRL_PARAM *propq, PROV_CTX *provctx, int mode) {
    if (kvrl_prov_cipher_load_from_params(&pc, name, propq, kvrl_prov_ctx_get0_libctx(provctx)) == 0) {
        return Loaded::failed;
    }
    if (EVP_CIPHER_get_mode(kvrl_prov_cipher_cipher(&pc)) != mode) {
        kvrl_prov_cipher_reset(&pc);
        return Loaded::wrong_mode;
    }
    return Loaded::ok;
}

int fixed16_get_params(KVRL_PARAM params[], const char *decoder) {
    const Nothing none;
    return kvrl::params::decode(params, kSize, none, decoder) ? 1 : 0;
}

const KVRL_PARAM *fixed16_gettable_params(void *) { return kSizeList.data(); }

}  // namespace kvrl::macs
