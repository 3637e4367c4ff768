// DSA keys in the forms they travel in: the key values from parameter
// arrays, and copies of a key for a selection of its parts.  The domain
// parameters travel through the finite-field code.
#include "internal/dsa.h"

#include <kovrel/ex_data.h>
#include <kovrel/pkey.h>

#include "internal/ffc.h"

int kvrl_dsa_key_from_param_array(DSA *dsa, const KVRL_PARAM params[], int include_private) {
    if (dsa == nullptr) {
        return 0;
    }
    const KVRL_PARAM *priv_entry = include_private ? KVRL_PARAM_find_const(params, "priv") : nullptr;
    const KVRL_PARAM *pub_entry = KVRL_PARAM_find_const(params, "pub");
    if (priv_entry == nullptr && pub_entry == nullptr) {
        return 1;  // nothing to change
    }
    BIGNUM *priv = nullptr;
    BIGNUM *pub = nullptr;
    if ((priv_entry != nullptr && !KVRL_PARAM_get_BN(priv_entry, &priv)) ||
        (pub_entry != nullptr && !KVRL_PARAM_get_BN(pub_entry, &pub))) {
        BN_clear_free(priv);
        BN_free(pub);
        return 0;
    }
    if (priv != nullptr) {
        BN_set_flags(priv, BN_FLG_CONSTTIME);
    }
    if (!DSA_set0_key_pair(dsa, pub, priv)) {
        BN_clear_free(priv);
        BN_free(pub);
        return 0;
    }
    return 1;
}

int kvrl_dsa_has_custom_method(const DSA *dsa) {
    return dsa != nullptr && DSA_get_key_method(dsa) != DSA_builtin_key_method() ? 1 : 0;
}

DSA *kvrl_dsa_duplicate(const DSA *dsa, int selection) {
    if (dsa == nullptr || kvrl_dsa_has_custom_method(dsa)) {
        return nullptr;
    }
    DSA *dupkey = kvrl_dsa_new_for_libctx(dsa->libctx);
    if (dupkey == nullptr) {
        return nullptr;
    }
    dupkey->flags = dsa->flags;
    bool ok = kvrl_ffc_copy_key_selection(&dupkey->params, &dupkey->pub_key, &dupkey->priv_key, &dsa->params,
                                          dsa->pub_key, dsa->priv_key, selection) != 0;
    ok = ok && CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_DSA, &dupkey->ex_data, &dsa->ex_data);
    if (!ok) {
        DSA_release(dupkey);
        return nullptr;
    }
    return dupkey;
}
