// The typed legacy accessors: an RSA, DSA, DH or EC key put into a key object
// or handed out of one, for code that still works on the key structures.
// A provider-backed key hands out its downgraded copy, cached in the key
// object (so each call returns the same structure).  The MAC key getters
// hand out the raw bytes of an HMAC, Poly1305 or SipHash key the same way.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ct.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/threads.h"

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

// The MAC keys are provider keys without a legacy method (their type id
// is -1), so they are told apart by the key management's name.  The raw
// key is read once per dirty count into a copy the key object keeps: the
// bytes handed out stay put until the key data is released, also when a
// later parameter change makes a newer copy.
const unsigned char *mac_key(const EVP_PKEY *pkey, const char *name, int reason, size_t *len) {
    if (pkey == nullptr || pkey->keymgmt == nullptr || !kvrl::evp::is_a(pkey->keymgmt, name)) {
        KVRL_RAISE(ERR_LIB_EVP, reason);
        return nullptr;
    }
    auto *pk = const_cast<EVP_PKEY *>(pkey);
    kvrl::MutexLock lock(pk->lock);
    kvrl_pkey_mac_copy *newest = pk->mac_copy;
    if (newest == nullptr || newest->dirty_cnt != pk->dirty_cnt) {
        size_t n = 0;
        if (!EVP_PKEY_get_raw_private_key(pk, nullptr, &n)) {
            return nullptr;
        }
        auto *c = static_cast<kvrl_pkey_mac_copy *>(KVRL_MALLOC(sizeof(kvrl_pkey_mac_copy) + n));
        if (c == nullptr) {
            return nullptr;
        }
        c->bytes = reinterpret_cast<unsigned char *>(c + 1);
        c->len = n;
        if (!EVP_PKEY_get_raw_private_key(pk, c->bytes, &c->len) || c->len != n) {
            KVRL_CLEAR_FREE(c, sizeof(kvrl_pkey_mac_copy) + n);
            return nullptr;
        }
        if (newest != nullptr && newest->len == n && kvrl::ct::equal(newest->bytes, c->bytes, n).as_bool()) {
            KVRL_CLEAR_FREE(c, sizeof(kvrl_pkey_mac_copy) + n);
        } else {
            c->older = newest;
            pk->mac_copy = newest = c;
        }
        newest->dirty_cnt = pk->dirty_cnt;
    }
    if (len != nullptr) {
        *len = newest->len;
    }
    return newest->bytes;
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

const unsigned char *EVP_PKEY_get0_hmac(const EVP_PKEY *pkey, size_t *len) {
    return mac_key(pkey, "HMAC", EVP_R_EXPECTING_AN_HMAC_KEY, len);
}

const unsigned char *EVP_PKEY_get0_poly1305(const EVP_PKEY *pkey, size_t *len) {
    return mac_key(pkey, "POLY1305", EVP_R_EXPECTING_A_POLY1305_KEY, len);
}

const unsigned char *EVP_PKEY_get0_siphash(const EVP_PKEY *pkey, size_t *len) {
    return mac_key(pkey, "SIPHASH", EVP_R_EXPECTING_A_SIPHASH_KEY, len);
}

}  // extern "C"
