// Public keys in their type-specific DER (RSAPublicKey, the DSA public
// value, an EC point) and key parameters, read into key objects through
// the legacy key structures and methods.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"

namespace {

// Reads the typed key at *p into a new structure and attaches it to pkey
// under type.  The target is touched only once the key has been read, so
// a failure leaves it as it was.
template <class Key>
bool read_into(EVP_PKEY *pkey, int type, Key *key, void (*release)(Key *)) {
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return false;
    }
    if (!EVP_PKEY_attach_legacy_key(pkey, type, key)) {
        release(key);
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// The EC point is read for the curve of the target key (whose other parts,
// a private key among them, are not kept: the result is a public key).
EVP_PKEY *d2i_PublicKey(int type, EVP_PKEY **a, const unsigned char **pp, long length) {
    if (pp == nullptr || *pp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Whether a key object takes the type at all.
    kvrl::own::Pkey made(EVP_PKEY_new());
    if (made == nullptr || !EVP_PKEY_set_type_id(made.get(), type)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return nullptr;
    }
    EVP_PKEY *target = a != nullptr && *a != nullptr ? *a : made.get();
    const unsigned char *p = *pp;
    bool ok = false;
    switch (EVP_PKEY_get_base_type_id(made.get())) {
    case EVP_PKEY_RSA:
        ok = read_into(target, type, d2i_RSA_public_key(nullptr, &p, length), RSA_release);
        break;
    case EVP_PKEY_DSA:
        ok = read_into(target, type, d2i_DSA_public_key(nullptr, &p, length), DSA_release);
        break;
    case EVP_PKEY_EC: {
        // The curve comes from the target (a provider-backed one through
        // its legacy view).
        const EC_KEY *curve = target != made.get() ? evp_pkey_get0_EC_KEY_int(target) : nullptr;
        EC_KEY *ec = curve != nullptr ? kvrl_ec_key_dup(curve, EC_KEY_SELECT_DOMAIN | EC_KEY_SELECT_OTHER) : nullptr;
        if (ec != nullptr && o2i_ECPublicKey(&ec, &p, length) == nullptr) {
            EC_KEY_release(ec);
            ec = nullptr;
        }
        ok = read_into(target, type, ec, EC_KEY_release);
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE);
        break;
    }
    if (!ok) {
        return nullptr;
    }
    *pp = p;
    if (target == made.get()) {
        if (a != nullptr) {
            *a = made.get();
        }
        return made.release();
    }
    return target;
}

EVP_PKEY *d2i_KeyParams(int type, EVP_PKEY **a, const unsigned char **pp, long length) {
    kvrl::own::Pkey made;
    EVP_PKEY *pkey = a != nullptr ? *a : nullptr;
    if (pkey == nullptr) {
        made.reset(EVP_PKEY_new());
        if ((pkey = made.get()) == nullptr) {
            return nullptr;
        }
    }
    if (type != EVP_PKEY_get_type_id(pkey) && !EVP_PKEY_set_type_id(pkey, type)) {
        return nullptr;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    if (m == nullptr || m->param_decode == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_TYPE);
        return nullptr;
    }
    if (pp == nullptr || *pp == nullptr || length < 0 || length > INT32_MAX ||
        !kvrl::call_app(m->param_decode, pkey, pp, static_cast<int>(length))) {
        return nullptr;
    }
    if (made != nullptr && a != nullptr) {
        *a = made.get();
    }
    made.release();
    return pkey;
}

EVP_PKEY *d2i_KeyParams_bio(int type, EVP_PKEY **a, BIO *in) {
    BUF_MEM *b = nullptr;
    const int len = asn1_d2i_read_bio(in, &b);
    if (len < 0) {
        return nullptr;
    }
    kvrl::own::BufMem owned(b);
    const auto *p = reinterpret_cast<const unsigned char *>(b->data);
    return d2i_KeyParams(type, a, &p, len);
}

}  // extern "C"
