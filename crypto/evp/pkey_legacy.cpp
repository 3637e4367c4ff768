// The steps the legacy key methods share.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"

// Converts legacy key material into the forms the key layer works with: a DER integer into a big
// number, finite-field key components into a parameter array for a key management's importer, and
// algorithm or curve data into a simple answer. The functions keep no state between calls and do
// not call one another. Their result codes differ: the DER reader returns 1, 0 for input that does
// not parse and -1 when the number cannot be made, while the exporter returns 0 or the importer's
// own result.
int kvrl_pkey_der_integer_to_bn(const unsigned char *der, int len, bool secret, BIGNUM **out) {
    *out = nullptr;
    const unsigned char *p = der;
    ASN1_INTEGER *ai = d2i_ASN1_INTEGER(nullptr, &p, len);
    if (ai == nullptr) {
        return 0;
    }
    // A secret number is placed in secure memory and flagged constant-time before its value
    // arrives.
    BIGNUM *bn = secret ? BN_secure_new() : BN_new();
    if (bn != nullptr && secret) {
        BN_set_flags(bn, BN_FLG_CONSTTIME);
    }
    if (bn == nullptr || ASN1_INTEGER_to_BN(ai, bn) == nullptr) {
        BN_clear_free(bn);
        secret ? ASN1_STRING_clear_free(ai) : ASN1_STRING_free(ai);
        return -1;
    }
    secret ? ASN1_STRING_clear_free(ai) : ASN1_STRING_free(ai);
    *out = bn;
    return 1;
}

// Q is optional, P and G are not. The array runs P, Q, G when q_before_g is true and P, G, Q
// otherwise.
int kvrl_pkey_ffc_export(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, bool q_before_g, long priv_len,
                         const BIGNUM *pub, const BIGNUM *priv, void *to_keydata, kvrl_pkey_import_fn importer) {
    kvrl::own::ParamBld bld(KVRL_PARAM_BLD_create());
    if (bld == nullptr || p == nullptr || g == nullptr || !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_P, p) ||
        (q_before_g && q != nullptr && !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_Q, q)) ||
        !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_G, g) ||
        (!q_before_g && q != nullptr && !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_Q, q))) {
        return 0;
    }
    int selection = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
    if (priv_len > 0) {
        if (!KVRL_PARAM_BLD_push_long(bld.get(), "priv_len", priv_len)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
    }
    if (pub != nullptr) {
        if (!KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, pub)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
    }
    if (priv != nullptr) {
        if (!KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, priv)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
    }
    // The array is owned by this function, so the importer can use it only during the call.
    kvrl::own::SecretParams params(KVRL_PARAM_BLD_to_param(bld.get()));
    return params != nullptr ? importer(to_keydata, selection, params.get()) : 0;
}

const ASN1_STRING *kvrl_pkey_sequence_param(const X509_ALGOR *alg) {
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    return ptype == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING *>(pval) : nullptr;
}

int kvrl_pkey_legacy_ec_curve_type(const void *ec_key) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(static_cast<const EC_KEY *>(ec_key));
    if (group == nullptr) {
        return 0;
    }
    // The SM2 curve and the SM2 key type are one object.
    return EC_GROUP_get_curve_nid(group) == EVP_PKEY_SM2 ? EVP_PKEY_SM2 : EVP_PKEY_EC;
}
