// The steps of HPKE that need a key object: DHKEM encapsulation and
// decapsulation (RFC 9180 section 4.1), loading a peer's encoded public
// key, duplicating the sender's authentication key and generating a key
// pair of a KEM (from input keying material: DeriveKeyPair, section
// 7.1.3).  They run the providers' DHKEM and key management of the KEM's
// key type through the envelope layer, with the context's library context
// and property query.
#include "internal/hpke.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace {

// The settings of a KEM init: operation "DHKEM" and, for an
// encapsulation with one, the ephemeral key's input keying material.
struct KemSettings {
    char op[6] = "DHKEM";
    KVRL_PARAM p[3];
    KemSettings(const unsigned char *ikme, size_t ikmelen) {
        size_t n = 0;
        p[n++] = KVRL_PARAM_make_utf8_string("operation", op, 0);
        if (ikme != nullptr && ikmelen != 0) {
            p[n++] = KVRL_PARAM_make_octet_string("ikme", const_cast<unsigned char *>(ikme), ikmelen);
        }
        p[n] = KVRL_PARAM_make_end();
    }
};

// A public key of the KEM's key type from its encoding: a point of the
// row's curve in any form its key management reads, or the raw bytes of a
// Montgomery key.  The caller says what a refused encoding is to it.
kvrl::own::Pkey public_key(const KVRL_HPKE_KEM_INFO *kem, const unsigned char *pub, size_t publen, KVRL_LIB_CTX *libctx,
                           const char *propq) {
    if (kem == nullptr) {
        return nullptr;
    }
    if (kem->groupname != nullptr) {
        return kvrl::own::Pkey(evp_pkey_new_raw_nist_public_key(libctx, propq, kem->groupname, pub, publen));
    }
    return kvrl::own::Pkey(EVP_PKEY_from_raw_public_bytes(libctx, kem->keytype, propq, pub, publen));
}

// The shared secret buffer of the KEM, handed to the caller (wiped when it
// goes); null on allocation failure.
unsigned char *secret_buffer(const KVRL_HPKE_KEM_INFO *kem) {
    return static_cast<unsigned char *>(KVRL_MALLOC(kem->Nsecret));
}

// Errors of the KEM steps are recorded under the names the callers know
// them by, not this file's function names.
void raise_as(const char *func, int reason, int line) {
    kvrl_err_raise(ERR_LIB_CRYPTO, reason, __FILE__, line, func, nullptr);
}

constexpr const char *kEncap = "hpke_encap";
constexpr const char *kDecap = "hpke_decap";

}  // namespace

EVP_PKEY *evp_pkey_new_raw_nist_public_key(KVRL_LIB_CTX *libctx, const char *propq, const char *groupname,
                                           const unsigned char *pub, size_t publen) {
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_name(libctx, "EC", propq));
    KVRL_PARAM p[2] = {KVRL_PARAM_make_utf8_string("group", const_cast<char *>(groupname), 0), KVRL_PARAM_make_end()};
    EVP_PKEY *key = nullptr;
    if (!c || groupname == nullptr || EVP_PKEY_init_paramgen(c.get()) != 1 ||
        EVP_PKEY_CTX_apply_params(c.get(), p) != 1 || EVP_PKEY_paramgen(c.get(), &key) != 1 ||
        EVP_PKEY_set1_encoded_pubkey(key, pub, publen) != 1) {
        EVP_PKEY_release(key);
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return key;
}

int kvrl_hpke_kem_encap(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, unsigned char *enc, size_t *enclen,
                        const unsigned char *pub, size_t publen, unsigned char **ss, size_t *sslen) {
    *ss = nullptr;
    *sslen = 0;
    KVRL_HPKE_KEM_INPUTS in;
    kvrl_hpke_kem_inputs(ctx, &in);
    // The recipient's key is the caller's to get right: a key that does not
    // load, like any failure of the KEM itself, is an internal error here.
    kvrl::own::Pkey recipient = public_key(kem, pub, publen, in.libctx, in.propq);
    if (!recipient) {
        raise_as(kEncap, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(in.libctx, recipient.get(), in.propq));
    const KemSettings s(in.ikme, in.ikmelen);
    // An authenticated mode without the sender's key fails here.
    if (!c || (in.auth ? EVP_PKEY_init_auth_encapsulate(c.get(), in.authpriv, s.p)
                       : EVP_PKEY_init_encapsulate(c.get(), s.p)) != 1) {
        raise_as(kEncap, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    unsigned char *secret = secret_buffer(kem);
    if (secret == nullptr) {
        return 0;
    }
    size_t len = kem->Nsecret;
    if (EVP_PKEY_encapsulate(c.get(), enc, enclen, secret, &len) != 1) {
        KVRL_CLEAR_FREE(secret, kem->Nsecret);
        raise_as(kEncap, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    *ss = secret;
    *sslen = len;
    return 1;
}

int kvrl_hpke_kem_decap(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, const unsigned char *enc, size_t enclen,
                        EVP_PKEY *recippriv, unsigned char **ss, size_t *sslen) {
    *ss = nullptr;
    *sslen = 0;
    KVRL_HPKE_KEM_INPUTS in;
    kvrl_hpke_kem_inputs(ctx, &in);
    kvrl::own::Pkey sender;
    if (in.auth) {
        if (in.authpub == nullptr ||
            (sender = public_key(kem, in.authpub, in.authpublen, in.libctx, in.propq)) == nullptr) {
            // The sender's key was checked when it was set.
            raise_as(kDecap, ERR_R_INTERNAL_ERROR, __LINE__);
            return 0;
        }
    }
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(in.libctx, recippriv, in.propq));
    const KemSettings s(nullptr, 0);
    if (!c || (in.auth ? EVP_PKEY_init_auth_decapsulate(c.get(), sender.get(), s.p)
                       : EVP_PKEY_init_decapsulate(c.get(), s.p)) != 1) {
        raise_as(kDecap, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    unsigned char *secret = secret_buffer(kem);
    if (secret == nullptr) {
        return 0;
    }
    size_t len = kem->Nsecret;
    if (EVP_PKEY_decapsulate(c.get(), secret, &len, enc, enclen) != 1) {
        KVRL_CLEAR_FREE(secret, kem->Nsecret);
        raise_as(kDecap, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    *ss = secret;
    *sslen = len;
    return 1;
}

int kvrl_hpke_kem_load_public(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, const unsigned char *pub,
                              size_t publen, unsigned char *encoded, size_t *encodedlen, const char *func) {
    KVRL_HPKE_KEM_INPUTS in;
    kvrl_hpke_kem_inputs(ctx, &in);
    // A sender's key that does not load is a bad argument; one that loads
    // but will not give its encoding is an internal error.
    kvrl::own::Pkey key = public_key(kem, pub, publen, in.libctx, in.propq);
    if (!key) {
        raise_as(func, ERR_R_PASSED_INVALID_ARGUMENT, __LINE__);
        return 0;
    }
    size_t len = 0;
    if (EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", encoded, *encodedlen, &len) != 1) {
        raise_as(func, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    *encodedlen = len;
    return 1;
}

EVP_PKEY *kvrl_hpke_kem_dup_key(EVP_PKEY *key) { return EVP_PKEY_dup(key); }

void kvrl_hpke_kem_free_key(EVP_PKEY *key) { EVP_PKEY_release(key); }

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
    if (ikm != nullptr) {
        p[n++] = KVRL_PARAM_make_octet_string("dhkem-ikm", const_cast<unsigned char *>(ikm), ikmlen);
    }
    p[n] = KVRL_PARAM_make_end();
    EVP_PKEY *key = nullptr;
    if (!c || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_apply_params(c.get(), p) != 1 ||
        EVP_PKEY_generate(c.get(), &key) != 1) {
        return 0;
    }
    kvrl::own::Pkey owned(key);
    size_t len = 0;
    if (EVP_PKEY_get_octets_param(key, "encoded-pub-key", pub, *publen, &len) != 1) {
        return 0;
    }
    *publen = len;
    *priv = owned.release();
    return 1;
}
