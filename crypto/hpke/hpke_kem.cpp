// The key objects of HPKE: an EC public key from an encoded point, and a
// key pair of a KEM (from input keying material: DeriveKeyPair, RFC 9180
// section 7.1.3), through the envelope layer and the providers' key
// management of the KEM's key type.
#include "internal/hpke.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

// Creates EVP_PKEY objects for HPKE by key type name. One function generates a parameters-only EC
// key for a named group and then sets the encoded point in it; the other generates a key pair for
// a KEM row and exports its public half. Neither depends on the other, and on success the caller
// owns the returned key.
EVP_PKEY *evp_pkey_new_raw_nist_public_key(KVRL_LIB_CTX *libctx, const char *propq, const char *groupname,
                                           const unsigned char *pub, size_t publen) {
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_name(libctx, "EC", propq));
    KVRL_PARAM p[2] = {KVRL_PARAM_make_utf8_string("group", const_cast<char *>(groupname), 0), KVRL_PARAM_make_end()};
    EVP_PKEY *key = nullptr;
    if (!c || groupname == nullptr || EVP_PKEY_init_paramgen(c.get()) != 1 ||
        EVP_PKEY_CTX_apply_params(c.get(), p) != 1 || EVP_PKEY_paramgen(c.get(), &key) != 1 ||
        EVP_PKEY_set1_encoded_pubkey(key, pub, publen) != 1) {
        // If only the point was refused, key already holds the generated parameters and has to be
        // released.
        EVP_PKEY_release(key);
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return key;
}

int kvrl_hpke_kem_keygen(const KVRL_HPKE_KEM_INFO *kem, unsigned char *pub, size_t *publen, EVP_PKEY **priv,
                         const unsigned char *ikm, size_t ikmlen, KVRL_LIB_CTX *libctx, const char *propq) {
    if (kem == nullptr) {
        return 0;
    }
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_name(libctx, kem->keytype, propq));
    KVRL_PARAM p[3];
    size_t n = 0;
    if (kem->groupname != nullptr) {
        p[n++] = KVRL_PARAM_make_utf8_string("group", const_cast<char *>(kem->groupname), 0);
    }
    // Without ikm the parameter is left out entirely, and the key generation runs without
    // caller-supplied keying material.
    if (ikm != nullptr) {
        p[n++] = KVRL_PARAM_make_octet_string("dhkem-ikm", const_cast<unsigned char *>(ikm), ikmlen);
    }
    p[n] = KVRL_PARAM_make_end();
    EVP_PKEY *key = nullptr;
    if (!c || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_apply_params(c.get(), p) != 1 ||
        EVP_PKEY_generate(c.get(), &key) != 1) {
        return 0;
    }
    // Ownership is taken before the export so that a failure there frees the new key.
    kvrl::own::Pkey owned(key);
    size_t len = 0;
    // On entry *publen is the capacity of pub. It and *priv are written only after this succeeds.
    if (EVP_PKEY_get_octets_param(key, "encoded-pub-key", pub, *publen, &len) != 1) {
        return 0;
    }
    *publen = len;
    *priv = owned.release();
    return 1;
}
