// The typed legacy accessors: an RSA, DSA, DH or EC key put into a key object
// or handed out of one, for code that still works on the key structures.
// A provider-backed key hands out its downgraded copy, cached in the key
// object (so each call returns the same structure).
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/rsa.h"

namespace {

// Attaches a new reference on key; the reference is dropped again when
// the attach fails.
template <class Key>
int set1(EVP_PKEY *pkey, int type, Key *key, int (*add_ref)(Key *), void (*release)(Key *)) {
    if (key == nullptr || !add_ref(key)) {
        return 0;
    }
    if (!EVP_PKEY_attach_legacy_key(pkey, type, key)) {
        release(key);
        return 0;
    }
    return 1;
}

bool type_is(const EVP_PKEY *pkey, std::initializer_list<int> types, int reason) {
    if (pkey != nullptr) {
        for (int t : types) {
            if (pkey->type == t) {
                return true;
            }
        }
    }
    KVRL_RAISE(ERR_LIB_EVP, reason);
    return false;
}

template <class Key>
Key *get1(Key *key, int (*add_ref)(Key *)) {
    return key != nullptr && add_ref(key) ? key : nullptr;
}

}  // namespace

RSA *evp_pkey_get0_RSA_int(const EVP_PKEY *pkey) {
    if (!type_is(pkey, {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS}, EVP_R_EXPECTING_AN_RSA_KEY)) {
        return nullptr;
    }
    return static_cast<RSA *>(evp_pkey_get_legacy_view(const_cast<EVP_PKEY *>(pkey)));
}

DH *evp_pkey_get0_DH_int(const EVP_PKEY *pkey) {
    if (!type_is(pkey, {EVP_PKEY_DH, EVP_PKEY_DHX}, EVP_R_EXPECTING_A_DH_KEY)) {
        return nullptr;
    }
    return static_cast<DH *>(evp_pkey_get_legacy_view(const_cast<EVP_PKEY *>(pkey)));
}

EC_KEY *evp_pkey_get0_EC_KEY_int(const EVP_PKEY *pkey) {
    if (pkey == nullptr || EVP_PKEY_base_type_of(pkey->type) != EVP_PKEY_EC) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_EXPECTING_AN_EC_KEY);
        return nullptr;
    }
    return static_cast<EC_KEY *>(evp_pkey_get_legacy_view(const_cast<EVP_PKEY *>(pkey)));
}

ECX_KEY *evp_pkey_get0_ECX_KEY(const EVP_PKEY *pkey, int type) {
    if (pkey == nullptr || EVP_PKEY_base_type_of(pkey->type) != type) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_EXPECTING_AN_ECX_KEY);
        return nullptr;
    }
    auto *key = static_cast<ECX_KEY *>(evp_pkey_get_legacy_view(const_cast<EVP_PKEY *>(pkey)));
    return key != nullptr && kvrl_ecx_key_add_ref(key) ? key : nullptr;
}

ECX_KEY *kvrl_pkey_take_x25519(const EVP_PKEY *pkey) { return evp_pkey_get0_ECX_KEY(pkey, KVRL_NID_X25519); }
ECX_KEY *kvrl_pkey_take_x448(const EVP_PKEY *pkey) { return evp_pkey_get0_ECX_KEY(pkey, KVRL_NID_X448); }
ECX_KEY *kvrl_pkey_take_ed25519(const EVP_PKEY *pkey) { return evp_pkey_get0_ECX_KEY(pkey, KVRL_NID_ED25519); }
ECX_KEY *kvrl_pkey_take_ed448(const EVP_PKEY *pkey) { return evp_pkey_get0_ECX_KEY(pkey, KVRL_NID_ED448); }

extern "C" {

int EVP_PKEY_set1_RSA_inner(EVP_PKEY *pkey, struct rsa_st *key) {
    return set1(pkey, EVP_PKEY_RSA, key, RSA_add_ref, RSA_release);
}

int EVP_PKEY_set1_DSA_inner(EVP_PKEY *pkey, struct dsa_st *key) {
    return set1(pkey, EVP_PKEY_DSA, key, DSA_add_ref, DSA_release);
}

// A key with a subgroup order outside the safe-prime named groups is an
// X9.42 key; the others are PKCS #3 keys.
int EVP_PKEY_set1_DH_inner(EVP_PKEY *pkey, struct dh_st *key) {
    const int type =
        key != nullptr && !kvrl_dh_has_safe_prime_named_group(key) && DH_get0_subgroup_order(key) != nullptr
            ? EVP_PKEY_DHX
            : EVP_PKEY_DH;
    return set1(pkey, type, key, DH_add_ref, DH_release);
}

// The attach step makes a key on the SM2 curve an SM2 key object.
int EVP_PKEY_set1_EC_KEY_inner(EVP_PKEY *pkey, struct ec_key_st *key) {
    return set1(pkey, EVP_PKEY_EC, key, EC_KEY_add_ref, EC_KEY_release);
}

const struct ec_key_st *EVP_PKEY_get0_EC_KEY_inner(const EVP_PKEY *pkey) { return evp_pkey_get0_EC_KEY_int(pkey); }

struct ec_key_st *EVP_PKEY_get1_EC_KEY_inner(EVP_PKEY *pkey) {
    return get1(evp_pkey_get0_EC_KEY_int(pkey), EC_KEY_add_ref);
}

const struct rsa_st *EVP_PKEY_get0_RSA_inner(const EVP_PKEY *pkey) { return evp_pkey_get0_RSA_int(pkey); }

struct rsa_st *EVP_PKEY_get1_RSA_inner(EVP_PKEY *pkey) {
    return get1(evp_pkey_get0_RSA_int(pkey), RSA_add_ref);
}

const struct dsa_st *EVP_PKEY_get0_DSA_inner(const EVP_PKEY *pkey) {
    if (!type_is(pkey, {EVP_PKEY_DSA}, EVP_R_EXPECTING_A_DSA_KEY)) {
        return nullptr;
    }
    return static_cast<DSA *>(evp_pkey_get_legacy_view(const_cast<EVP_PKEY *>(pkey)));
}

struct dsa_st *EVP_PKEY_get1_DSA_inner(EVP_PKEY *pkey) {
    return get1(const_cast<DSA *>(EVP_PKEY_get0_DSA_inner(pkey)), DSA_add_ref);
}

const struct dh_st *EVP_PKEY_get0_DH_inner(const EVP_PKEY *pkey) { return evp_pkey_get0_DH_int(pkey); }

struct dh_st *EVP_PKEY_get1_DH_inner(EVP_PKEY *pkey) {
    return get1(evp_pkey_get0_DH_int(pkey), DH_add_ref);
}

}  // extern "C"
