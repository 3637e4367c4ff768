// The key objects that let symmetric material travel in an EVP_PKEY: MAC
// keys (HMAC, SIPHASH, POLY1305, CMAC), which the MAC signatures read, and
// the empty KDF keys (TLS1-PRF, HKDF, SCRYPT), which the KDF key exchanges
// hold.  Both are counted atomically: contexts of other tasks may hold and
// drop references at any time.
#pragma once

#include <kovrel/core.h>

#include "internal/prov_common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct MAC_KEY {
    KVRL_LIB_CTX *libctx;
    std::atomic<int32_t> refcnt;
    unsigned char *priv_key;  // a secure block of priv_key_len bytes (at least one), wiped when freed; or null
    size_t priv_key_len;
    PROV_CIPHER cipher;  // CMAC keys only
    char *properties;    // owned, or null
    int cmac;            // made by the CMAC row
};

struct KDF_DATA {
    KVRL_LIB_CTX *libctx;
    std::atomic<int32_t> refcnt;
};

// A new MAC key with a count of 1 and no bytes, or null.
MAC_KEY *kvrl_mac_key_new(KVRL_LIB_CTX *libctx, int cmac);
// Drops a reference; the last wipes and frees the bytes, the property
// query, the cipher and the record.  Null accepted.
void kvrl_mac_key_release(MAC_KEY *key);
// 1.
int kvrl_mac_key_add_ref(MAC_KEY *key);

// A new KDF key for the provider context's library context, or null.
KDF_DATA *kvrl_kdf_data_new(void *provctx);
void kvrl_kdf_data_release(KDF_DATA *kdfdata);
int kvrl_kdf_data_add_ref(KDF_DATA *kdfdata);
