// Hybrid public-key encryption (RFC 9180): the suite tables, the labelled
// key derivation over HKDF, and the HPKE context with its key schedule,
// sealing, opening and secret export.
//
// The KEM step (DHKEM encapsulation and decapsulation) and everything else
// that needs a key object (loading an encoded public key, duplicating the
// sender's private key, key-pair generation) runs through the envelope
// layer's key and KEM calls with the providers' DHKEM
// (crypto/hpke/hpke_kem.cpp).  The key schedule is reached from a KEM's
// shared secret by kvrl_hpke_setup_from_shared_secret.
#pragma once

#include <kovrel/evp.h>
#include <kovrel/hpke.h>

#include <cstddef>
#include <cstdint>

// Limits on what a caller may hand in.
#define KVRL_HPKE_MAX_PARMLEN 66  // PSK, PSK identifier, input keying material, export label
#define KVRL_HPKE_MIN_PSKLEN 32
#define KVRL_HPKE_MAX_INFOLEN 1024
#define KVRL_HPKE_MAX_SUITESTR 38

struct KVRL_HPKE_KEM_INFO {
    uint16_t kem_id;
    const char *keytype;
    const char *groupname;  // null for the Montgomery rows
    const char *mdname;
    size_t Nsecret;
    size_t Nenc;
    size_t Npk;
    size_t Nsk;
    uint8_t Nsk_mask;  // applied by DeriveKeyPair to the first candidate byte
};

struct KVRL_HPKE_KDF_INFO {
    uint16_t kdf_id;
    const char *mdname;
    size_t Nh;
};

struct KVRL_HPKE_AEAD_INFO {
    uint16_t aead_id;
    const char *name;  // null for the export-only row
    size_t taglen;
    size_t Nk;
    size_t Nn;
};

const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_find_id(uint16_t kemid);
const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_find_curve(const char *curve);
const KVRL_HPKE_KDF_INFO *kvrl_HPKE_KDF_INFO_find_id(uint16_t kdfid);
const KVRL_HPKE_AEAD_INFO *kvrl_HPKE_AEAD_INFO_find_id(uint16_t aeadid);
// The rows in table order, for GREASE: index below the count.
const KVRL_HPKE_KEM_INFO *kvrl_HPKE_KEM_INFO_row(size_t i);
const KVRL_HPKE_KDF_INFO *kvrl_HPKE_KDF_INFO_row(size_t i);
const KVRL_HPKE_AEAD_INFO *kvrl_HPKE_AEAD_INFO_row(size_t i);
inline constexpr size_t kvrl_hpke_kem_rows = 5, kvrl_hpke_kdf_rows = 3, kvrl_hpke_aead_rows = 4;

int kvrl_hpke_str2suite(const char *suitestr, KVRL_HPKE_SUITE_IDS *suite);

EVP_KDF_CTX *kvrl_kdf_ctx_create(const char *kdfname, const char *mdname, KVRL_LIB_CTX *libctx, const char *propq);
int kvrl_hpke_labeled_extract(EVP_KDF_CTX *kctx, unsigned char *prk, size_t prklen, const unsigned char *salt,
                              size_t saltlen, const char *protocol_label, const unsigned char *suiteid,
                              size_t suiteidlen, const char *label, const unsigned char *ikm, size_t ikmlen);
int kvrl_hpke_labeled_expand(EVP_KDF_CTX *kctx, unsigned char *okm, size_t okmlen, const unsigned char *prk,
                             size_t prklen, const char *protocol_label, const unsigned char *suiteid, size_t suiteidlen,
                             const char *label, const unsigned char *info, size_t infolen);

// The exported calls are declared in <kovrel/hpke.h>.

// Takes a KEM's shared secret (copied) and runs the key schedule with the
// info: what encapsulation and decapsulation do after their KEM step.
// Refused once the context holds a shared secret.
int kvrl_hpke_setup_from_shared_secret(KVRL_HPKE_CTX *ctx, const unsigned char *ss, size_t sslen,
                                       const unsigned char *info, size_t infolen);

// What the KEM step takes of a context: its library context and property
// query, whether the mode is authenticated, the sender's input keying
// material (or null), the sender's private key (sender, authenticated
// modes) and the sender's encoded public key (receiver, authenticated
// modes); all borrowed from the context.
struct KVRL_HPKE_KEM_INPUTS {
    KVRL_LIB_CTX *libctx;
    const char *propq;
    bool auth;
    const unsigned char *ikme;
    size_t ikmelen;
    EVP_PKEY *authpriv;
    const unsigned char *authpub;
    size_t authpublen;
};
void kvrl_hpke_kem_inputs(const KVRL_HPKE_CTX *ctx, KVRL_HPKE_KEM_INPUTS *out);

// The steps that need a key object (crypto/hpke/hpke_kem.cpp).  Each returns
// 1 or 0; on success the out-buffers hold the result.  The KEM steps record
// their errors as "hpke_encap" and "hpke_decap", the steps the callers see.
int kvrl_hpke_kem_encap(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, unsigned char *enc, size_t *enclen,
                        const unsigned char *pub, size_t publen, unsigned char **ss, size_t *sslen);
int kvrl_hpke_kem_decap(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, const unsigned char *enc, size_t enclen,
                        EVP_PKEY *recippriv, unsigned char **ss, size_t *sslen);
// The encoded public key (at most 512 bytes) of a peer key given by its
// bytes, checked as a key of the KEM; errors are recorded under func, the
// caller's name.
int kvrl_hpke_kem_load_public(KVRL_HPKE_CTX *ctx, const KVRL_HPKE_KEM_INFO *kem, const unsigned char *pub,
                              size_t publen, unsigned char *encoded, size_t *encodedlen, const char *func);
// An EC public key on the named group from an encoded point (any form the
// EC key management reads), or null with "internal error".
EVP_PKEY *evp_pkey_new_raw_nist_public_key(KVRL_LIB_CTX *libctx, const char *propq, const char *groupname,
                                           const unsigned char *pub, size_t publen);
// A duplicate of the sender's authentication key, or null.
EVP_PKEY *kvrl_hpke_kem_dup_key(EVP_PKEY *key);
void kvrl_hpke_kem_free_key(EVP_PKEY *key);
// A key pair of the KEM, from the input keying material when given.
int kvrl_hpke_kem_keygen(const KVRL_HPKE_KEM_INFO *kem, unsigned char *pub, size_t *publen, EVP_PKEY **priv,
                         const unsigned char *ikm, size_t ikmlen, KVRL_LIB_CTX *libctx, const char *propq);
