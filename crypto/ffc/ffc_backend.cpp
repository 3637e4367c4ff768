// What the DH and DSA key copies share: the domain parameters and the key
// values of a selection.
#include "internal/ffc.h"

#include <kovrel/pkey.h>

namespace {

// A copy of a present number (absent stays absent) with its constant-time
// flag; false when a copy of a present number fails.
bool copy_number(BIGNUM *&to, const BIGNUM *from) {
    if (from == nullptr) {
        return true;
    }
    to = BN_dup(from);
    if (to != nullptr && BN_get_flags(from, BN_FLG_CONSTTIME) != 0) {
        BN_set_flags(to, BN_FLG_CONSTTIME);
    }
    return to != nullptr;
}

}  // namespace

int kvrl_ffc_copy_key_selection(FFC_PARAMS *params_to, BIGNUM **pub_to, BIGNUM **priv_to, const FFC_PARAMS *params,
                                const BIGNUM *pub, const BIGNUM *priv, int selection) noexcept {
    const bool domain = (selection & KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0;
    if (domain && !kvrl_ffc_params_duplicate_into(params_to, params)) {
        return 0;
    }
    // A key value means nothing without its domain parameters.
    if ((selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && (!domain || !copy_number(*pub_to, pub))) {
        return 0;
    }
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && (!domain || !copy_number(*priv_to, priv))) {
        return 0;
    }
    return 1;
}
