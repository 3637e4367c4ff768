// Hybrid public-key encryption (RFC 9180): the suite tables, the labelled
// key derivation over HKDF, and the HPKE context with its key schedule,
// sealing, opening and secret export.
//
// The KEM step (DHKEM encapsulation and decapsulation) and everything else
// that needs a key object (loading an encoded public key, duplicating the
// sender's private key, key-pair generation) runs through the envelope
// layer's key and KEM calls with the providers' DHKEM.  The key schedule
// (hpke_do_middle) runs on the shared secret the KEM step leaves in the
// context.
#pragma once

#include <kovrel/evp.h>
#include <kovrel/hpke.h>

#include "internal/mem.h"
#include "internal/strings.h"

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
    uint32_t Nsecret;
    uint32_t Nenc;
    uint32_t Npk;
    uint32_t Nsk;
    uint8_t Nsk_mask;  // applied by DeriveKeyPair to the first candidate byte
};

struct KVRL_HPKE_KDF_INFO {
    uint16_t kdf_id;
    const char *mdname;
    uint32_t Nh;
};

struct KVRL_HPKE_AEAD_INFO {
    uint16_t aead_id;
    const char *name;  // null for the export-only row
    uint32_t taglen;
    uint32_t Nk;
    uint32_t Nn;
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

namespace kvrl::hpke {

// An owned byte buffer, wiped when released or replaced.
struct Secret {
    unsigned char *p = nullptr;
    size_t n = 0;
    void reset() {
        KVRL_CLEAR_FREE(p, n);
        p = nullptr;
        n = 0;
    }
    // A copy of src in place of what was held; false (nothing changed) when
    // the copy cannot be made.
    bool set(const unsigned char *src, size_t len) {
        auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(src, len));
        if (copy == nullptr) {
            return false;
        }
        reset();
        p = copy;
        n = len;
        return true;
    }
};

}  // namespace kvrl::hpke

struct kvrl_hpke_ctx_st {
    KVRL_LIB_CTX *libctx = nullptr;  // borrowed
    char *propq = nullptr;
    int mode = 0;
    KVRL_HPKE_SUITE_IDS suite{};
    const KVRL_HPKE_KEM_INFO *kem = nullptr;
    const KVRL_HPKE_KDF_INFO *kdf = nullptr;
    const KVRL_HPKE_AEAD_INFO *aead = nullptr;
    EVP_CIPHER *cipher = nullptr;  // null for the export-only AEAD
    int role = 0;
    uint64_t seq = 0;
    kvrl::hpke::Secret shared_secret;  // set by the KEM step
    kvrl::hpke::Secret key, nonce;
    kvrl::hpke::Secret exporter;  // present once the key schedule has run
    char *pskid = nullptr;
    kvrl::hpke::Secret psk;
    EVP_PKEY *authpriv = nullptr;      // the sender's, a duplicate
    unsigned char *authpub = nullptr;  // the sender's, encoded; not secret
    size_t authpublen = 0;
    kvrl::hpke::Secret ikme;
};

// The key schedule (RFC 9180 KeySchedule) on the context's shared secret,
// PSK and identifier with the info; 1/0.  Refused once it has run.
int hpke_do_middle(KVRL_HPKE_CTX *ctx, const unsigned char *info, size_t infolen);

// An EC public key on the named group from an encoded point (any form the
// EC key management reads), or null with "internal error".
EVP_PKEY *evp_pkey_new_raw_nist_public_key(KVRL_LIB_CTX *libctx, const char *propq, const char *groupname,
                                           const unsigned char *pub, size_t publen);
// A key pair of the KEM, from the input keying material when given.
int kvrl_hpke_kem_keygen(const KVRL_HPKE_KEM_INFO *kem, unsigned char *pub, size_t *publen, EVP_PKEY **priv,
                         const unsigned char *ikm, size_t ikmlen, KVRL_LIB_CTX *libctx, const char *propq);
