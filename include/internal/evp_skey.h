// Opaque symmetric keys: the key object (EVP_SKEY), whose bytes live in a
// provider, and the symmetric key-management method (EVP_SKEYMGMT) that
// makes, exports and frees the provider's key data.
//
// A key gets its key data once, right after it is allocated, and keeps it
// until its last reference goes; everything else about it is read-only.
// Method records count as the other key-layer kinds do: the library's own
// holders (keys, the fetches of the front ends) with evp_skeymgmt_hold and
// evp_skeymgmt_drop, the public add-ref and release only a counted record.
#pragma once

#include <kovrel/pkey.h>

#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/platform.h"

#include <atomic>
#include <cstdint>

struct evp_skeymgmt_st {
    kvrl_evp_pkey_method_head h;
    const KVRL_PARAM *(*imp_settable_params)(void *provctx);                           // 6
    void *(*import)(void *provctx, int selection, const KVRL_PARAM params[]);          // 2
    int (*export_keydata)(void *keydata, int selection, KVRL_CALLBACK cb, void *arg);  // 3
    const KVRL_PARAM *(*gen_settable_params)(void *provctx);                           // 7
    void *(*generate)(void *provctx, const KVRL_PARAM params[]);                       // 4
    const char *(*get_key_id)(void *keydata);                                          // 5
    int (*get_local_keyid)(void *keydata, const unsigned char **id, size_t *idlen);    // 8
    int (*get_algorithm_id)(void *keydata, const unsigned char **oid, size_t *oidlen, const unsigned char **params,
                            size_t *paramslen);  // 9
    void (*free_keydata)(void *keydata);         // 1
};

struct evp_skey_st {
    std::atomic<int32_t> refcnt;
    kvrl::sys::Mutex *lock;  // no operation takes it yet
    void *keydata;           // the provider's, freed through skeymgmt
    EVP_SKEYMGMT *skeymgmt;  // held
};

extern const kvrl_method_kind kvrl_evp_skeymgmt_kind;
void *skeymgmt_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int skeymgmt_store_add_ref(void *skeymgmt);
void skeymgmt_store_release(void *skeymgmt);

inline void evp_skeymgmt_hold(EVP_SKEYMGMT *skeymgmt) {
    if (skeymgmt != nullptr) {
        (void)skeymgmt_store_add_ref(skeymgmt);
    }
}
inline void evp_skeymgmt_drop(EVP_SKEYMGMT *skeymgmt) {
    if (skeymgmt != nullptr) {
        skeymgmt_store_release(skeymgmt);
    }
}

// Fetches whose reference is the library's own (dropped with
// evp_skeymgmt_drop): from every activated provider of libctx, or from
// one provider in its context.  Null when none offers the name.
EVP_SKEYMGMT *evp_skeymgmt_fetch_held(KVRL_LIB_CTX *libctx, const char *name, const char *propq);
EVP_SKEYMGMT *evp_skeymgmt_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);

// The provider calls, with the method's provider context.
void *evp_skeymgmt_import_keydata(const EVP_SKEYMGMT *skeymgmt, int selection, const KVRL_PARAM params[]);
// Null when the provider cannot generate.
void *evp_skeymgmt_generate_keydata(const EVP_SKEYMGMT *skeymgmt, const KVRL_PARAM params[]);
int evp_skeymgmt_export_keydata(const EVP_SKEYMGMT *skeymgmt, void *keydata, int selection, KVRL_CALLBACK cb,
                                void *cbarg);
void evp_skeymgmt_free_keydata(const EVP_SKEYMGMT *skeymgmt, void *keydata);

// A key bound to the method (which it holds), without key data; null on
// failure.
EVP_SKEY *evp_skey_alloc(EVP_SKEYMGMT *skeymgmt);
// A key for the method of the name, or of "GENERIC-SECRET" when no
// provider offers the name; null ("fetch failed") when neither is found.
EVP_SKEY *evp_skey_alloc_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *propq);

// The provider of a key's method (null for a null key).
inline const KVRL_PROVIDER *evp_skey_provider(const EVP_SKEY *skey) {
    return skey != nullptr ? skey->skeymgmt->h.prov : nullptr;
}

// What a front end (KDF, key exchange) gives to derive into an opaque key:
// the deriving method's provider, the library context to fetch from when
// that provider has no key management of the type, the method's own
// derivation into key data (null when it has none) and its derivation
// into memory, which answers whether it wrote all keylen bytes (null when
// it has none).
struct kvrl_skey_deriver {
    KVRL_PROVIDER *prov;
    KVRL_LIB_CTX *libctx;
    void *(*into_keydata)(void *arg, const char *key_type, void *provctx, void (*import)(void), size_t keylen,
                          const KVRL_PARAM params[]);
    bool (*into_memory)(void *arg, unsigned char *out, size_t keylen);
    void *arg;
    // Whether a block that cannot be allocated raises "CRYPTO lib" (a key
    // exchange's derivation) or fails silently (a KDF's).
    bool raise_no_memory = true;
};

// A new key of keylen derived bytes for the method skeymgmt (null: the
// method of key_type, fetched from the deriver's provider, else from its
// library context; "fetch failed" when neither has one).  A method of the
// deriver's own provider takes the key data straight from into_keydata;
// any other gets the bytes from into_memory, imported as "raw-bytes" (the
// block wiped and freed on every path).  Null on failure.
EVP_SKEY *evp_skey_derive(const kvrl_skey_deriver &d, EVP_SKEYMGMT *skeymgmt, const char *key_type, const char *propq,
                          size_t keylen, const KVRL_PARAM params[]);
