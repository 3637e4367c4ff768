// Key objects to DER: private keys in the type's traditional form or as
// PKCS#8 PrivateKeyInfo, public keys in their type-specific form, and key
// parameters.  The output follows the i2d convention: out null gives the
// length only, *out null a new block stored there, else the DER is
// written at *out, which advances.
//
// Keys are written through their legacy methods; a provider-backed key
// through the legacy method of its downgraded copy (the encoder chain
// takes this over once it is in the library), so a provider key type
// without a legacy counterpart cannot be written here yet.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"

namespace {

using OwnedPkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using OwnedInfo = kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The key object whose legacy method writes pkey: pkey itself, or a
// downgraded copy of a provider-backed key (held by *copy).  Null when
// there is none.
const EVP_PKEY *legacy_form(const EVP_PKEY *pkey, OwnedPkey *copy) {
    if (pkey == nullptr) {
        return nullptr;
    }
    if (pkey->keymgmt == nullptr) {
        return pkey->legacy_meth != nullptr ? pkey : nullptr;
    }
    EVP_PKEY *made = nullptr;
    if (!evp_pkey_copy_downgraded(&made, pkey)) {
        EVP_PKEY_release(made);
        return nullptr;
    }
    copy->reset(made);
    return made->legacy_meth != nullptr ? made : nullptr;
}

int write_private(const EVP_PKEY *a, unsigned char **pp, bool traditional) {
    OwnedPkey copy;
    const EVP_PKEY *key = legacy_form(a, &copy);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = key != nullptr ? key->legacy_meth : nullptr;
    if (m != nullptr && traditional && m->old_priv_encode != nullptr) {
        return kvrl::call_app(m->old_priv_encode, key, pp);
    }
    if (m != nullptr && m->priv_encode != nullptr) {
        OwnedInfo p8(EVP_PKEY2PKCS8(key));
        return p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), pp) : 0;
    }
    KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
    return -1;
}

}  // namespace

extern "C" {

int i2d_PrivateKey(const EVP_PKEY *a, unsigned char **pp) { return write_private(a, pp, true); }

int i2d_PKCS8PrivateKey(const EVP_PKEY *a, unsigned char **pp) { return write_private(a, pp, false); }

// The typed key comes from the key's legacy view (a provider-backed key's
// cached downgraded copy).
int i2d_PublicKey(const EVP_PKEY *a, unsigned char **pp) {
    int ret = -1;
    ERR_place_mark();
    switch (EVP_PKEY_get_base_type_id(a)) {
    case EVP_PKEY_RSA:
        if (const RSA *rsa = evp_pkey_get0_RSA_int(a); rsa != nullptr) {
            ret = i2d_RSA_public_key(rsa, pp);
        }
        break;
    case EVP_PKEY_DSA:
        if (const DSA *dsa = EVP_PKEY_get0_DSA_inner(a); dsa != nullptr) {
            ret = i2d_DSA_public_key(dsa, pp);
        }
        break;
    case EVP_PKEY_EC:
        if (const EC_KEY *ec = evp_pkey_get0_EC_KEY_int(a); ec != nullptr) {
            ret = i2o_ECPublicKey(ec, pp);
        }
        break;
    default:
        break;
    }
    if (ret <= 0) {
        ERR_unwind_to_mark();
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
        return -1;
    }
    ERR_drop_last_mark();
    return ret;
}

int i2d_KeyParams(const EVP_PKEY *a, unsigned char **pp) {
    OwnedPkey copy;
    const EVP_PKEY *key = legacy_form(a, &copy);
    if (key == nullptr || key->legacy_meth->param_encode == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_TYPE);
        return -1;
    }
    return kvrl::call_app(key->legacy_meth->param_encode, key, pp);
}

int i2d_KeyParams_bio(BIO *bp, const EVP_PKEY *pkey) {
    return ASN1_i2d_bio(reinterpret_cast<i2d_of_void *>(i2d_KeyParams), bp, pkey);
}

}  // extern "C"
