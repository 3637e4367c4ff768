// DSA keys in the forms they travel in: the key values from parameter
// arrays, and copies of a key for a selection of its parts.  The domain
// parameters travel through the finite-field code.
#include "internal/dsa.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/ffc.h"
#include "internal/owned.h"
#include "internal/x509.h"

// Reads whichever of the two values are present and hands them to the key together. With
// include_private zero, a "priv" entry is ignored, not rejected.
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
    // Both pointers start out null, so if the second read fails after the first succeeded, the
    // cleanup can free both without knowing which one failed. The private value is wiped as it is
    // freed.
    if ((priv_entry != nullptr && !KVRL_PARAM_get_BN(priv_entry, &priv)) ||
        (pub_entry != nullptr && !KVRL_PARAM_get_BN(pub_entry, &pub))) {
        BN_clear_free(priv);
        BN_free(pub);
        return 0;
    }
    if (priv != nullptr) {
        // Set before the key takes the number, so later exponentiations with it choose the
        // constant-time path.
        BN_set_flags(priv, BN_FLG_CONSTTIME);
    }
    // Success passes ownership of both numbers to the key. On failure they still belong to this
    // function and must be freed here.
    if (!DSA_set0_key_pair(dsa, pub, priv)) {
        BN_clear_free(priv);
        BN_free(pub);
        return 0;
    }
    return 1;
}

// The methods are compared by address, so a table with the same contents as the built-in one still
// counts as custom. A null key gives 0.
int kvrl_dsa_has_custom_method(const DSA *dsa) {
    return dsa != nullptr && DSA_get_key_method(dsa) != DSA_builtin_key_method() ? 1 : 0;
}

DSA *kvrl_dsa_duplicate(const DSA *dsa, int selection) {
    // Nothing below carries a method over to the new key, so a key with a custom one is refused
    // instead of being copied without it.
    if (dsa == nullptr || kvrl_dsa_has_custom_method(dsa)) {
        return nullptr;
    }
    DSA *dupkey = kvrl_dsa_new_for_libctx(dsa->libctx);
    if (dupkey == nullptr) {
        return nullptr;
    }
    // A present number is copied with its constant-time flag; an absent
    // one stays absent.
    auto copy_number = [](BIGNUM *&to, const BIGNUM *from) {
        // Absence is not an error; only a failed allocation makes this helper return false.
        // Because the target is a reference into dupkey, a copied number is owned by the new key
        // at once and is freed with it on failure.
        if (from == nullptr) {
            return true;
        }
        to = BN_dup(from);
        if (to != nullptr && BN_get_flags(from, BN_FLG_CONSTTIME) != 0) {
            BN_set_flags(to, BN_FLG_CONSTTIME);
        }
        return to != nullptr;
    };
    // Selecting the public or private key without this bit makes ok false, so the call returns
    // null instead of a key that lacks the requested part.
    const bool domain = (selection & KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0;
    bool ok = !domain || kvrl_ffc_params_duplicate_into(&dupkey->params, &dsa->params);
    dupkey->flags = dsa->flags;
    // A key value means nothing without its domain parameters.
    ok = ok &&
         ((selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 || (domain && copy_number(dupkey->pub_key, dsa->pub_key)));
    ok = ok && ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 ||
                (domain && copy_number(dupkey->priv_key, dsa->priv_key)));
    ok = ok && CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_DSA, &dupkey->ex_data, &dsa->ex_data);
    if (!ok) {
        DSA_release(dupkey);
        return nullptr;
    }
    return dupkey;
}

// Takes x from the private-key octets and p, q, g from the algorithm parameters, then computes the
// public value as g^x mod p, since it is read from neither place. The last two arguments are
// unused.
DSA *kvrl_dsa_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *, const char *) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    const X509_ALGOR *palg = nullptr;
    if (!PKCS8_pkey_get0(nullptr, &p, &pklen, &palg, p8inf)) {
        return nullptr;
    }
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    // The private INTEGER is wiped whichever way this ends.
    kvrl::Owned<ASN1_INTEGER, ASN1_STRING_clear_free> privkey(d2i_ASN1_INTEGER(nullptr, &p, pklen));
    // The type must be known to be a SEQUENCE before pval is cast to a string below, because what
    // pval points to depends on ptype. A negative x is refused here as well.
    if (privkey == nullptr || ASN1_STRING_type(privkey.get()) == V_ASN1_NEG_INTEGER || ptype != V_ASN1_SEQUENCE) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_DECODE_ERROR);
        return nullptr;
    }
    const auto *pstr = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *pm = ASN1_STRING_get0_data(pstr);
    kvrl::own::Dsa dsa(d2i_DSA_params(nullptr, &pm, ASN1_STRING_length(pstr)));
    if (dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_DECODE_ERROR);
        return nullptr;
    }
    kvrl::own::SecretBn dsa_privkey(BN_secure_new());
    if (dsa_privkey == nullptr || ASN1_INTEGER_to_BN(privkey.get(), dsa_privkey.get()) == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_BN_DECODE_ERROR);
        return nullptr;
    }
    kvrl::own::Bn dsa_pubkey(BN_new());
    kvrl::own::BnCtx ctx(BN_CTX_new());
    if (dsa_pubkey == nullptr || ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
        return nullptr;
    }
    // The flag must be on x before the exponentiation, which looks at it to pick the constant-time
    // path.
    BN_set_flags(dsa_privkey.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(dsa_pubkey.get(), dsa->params.g, dsa_privkey.get(), dsa->params.p, ctx.get())) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_BN_DECODE_ERROR);
        return nullptr;
    }
    // The owners let go only after this succeeds; until then every early return frees both
    // numbers, wiping the private one.
    if (!DSA_set0_key_pair(dsa.get(), dsa_pubkey.get(), dsa_privkey.get())) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    (void)dsa_pubkey.release();
    (void)dsa_privkey.release();
    return dsa.release();
}
