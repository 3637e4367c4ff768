// What the PBES2 builders share between the PBKDF2 and the scrypt forms:
// the cipher half of a PBES2-params and the final AlgorithmIdentifier.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdint>

namespace kvrl::asn1::pbe {

// Fills pbe2->encryption with the cipher's object and its parameters for an
// IV copied from aiv (or drawn from ctx's generator when aiv is null).  With
// prf_nid pointing at -1, it becomes the PRF the cipher asks for, or
// hmacWithSHA256.  Errors: "cipher has no object identifier", "ASN1 lib",
// "EVP lib", "error setting cipher params"; a random or cipher set-up
// failure adds none of its own.
[[nodiscard]] bool set_encryption(PBE2PARAM *pbe2, const EVP_CIPHER *cipher, const unsigned char *aiv,
                                  KVRL_LIB_CTX *ctx, int *prf_nid) noexcept;

// A new PBES2 AlgorithmIdentifier over pbe2 (not taken over), or null with
// "X509 lib" or "ASN1 lib".
[[nodiscard]] X509_ALGOR *pbes2_algor(PBE2PARAM *pbe2) noexcept;

// A new AlgorithmIdentifier of the NID with the record packed as its
// SEQUENCE parameter, or null with "X509 lib" or "ASN1 lib".
[[nodiscard]] X509_ALGOR *algor_of_sequence(int nid, const ASN1_ITEM *it, void *record) noexcept;

// A new PBES2 AlgorithmIdentifier for a cipher as set_encryption
// fills it, whose key derivation is what make_keyfunc(key length) returns
// (null: it failed and raised its errors; "ASN1 lib" is added).  The key
// length is RC2's, whose parameters carry an effective key size instead of
// it, and 0 for every other cipher, whose key length is implied.
template <class MakeKeyFunc>
[[nodiscard]] X509_ALGOR *pbes2_build(const EVP_CIPHER *cipher, const unsigned char *aiv, KVRL_LIB_CTX *ctx,
                                      int *prf_nid, MakeKeyFunc &&make_keyfunc) noexcept {
    kvrl::Owned<PBE2PARAM, PBE2PARAM_free> pbe2(PBE2PARAM_new());
    if (pbe2 == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (!set_encryption(pbe2.get(), cipher, aiv, ctx, prf_nid)) {
        return nullptr;
    }
    const int keylen = EVP_CIPHER_get_type(cipher) == NID_RC2_CBC ? EVP_CIPHER_get_key_length(cipher) : 0;
    X509_ALGOR_free(pbe2->keyfunc);
    pbe2->keyfunc = make_keyfunc(keylen);
    if (pbe2->keyfunc == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return pbes2_algor(pbe2.get());
}

// A new INTEGER of value in *field, the optional key length of PBKDF2 and
// scrypt parameters; false (with "ASN1 lib") when it cannot be made.
[[nodiscard]] bool set_key_length(ASN1_INTEGER **field, int64_t value) noexcept;

}  // namespace kvrl::asn1::pbe
