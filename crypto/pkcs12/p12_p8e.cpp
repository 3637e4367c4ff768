// The encryption of PKCS#8 private keys into EncryptedPrivateKeyInfo (RFC
// 5958 section 3): under a PKCS#12 or PKCS#5 v1 PBE algorithm, or PBES2
// with a cipher and PRF.
#include <kovrel/pkcs12.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

extern "C" {

X509_SIG *PKCS8_set0_pbe_ex(const char *pass, int passlen, PKCS8_PRIV_KEY_INFO *p8inf, X509_ALGOR *pbe,
                            KVRL_LIB_CTX *libctx, const char *propq) {
    // Encryption comes first, so a bad password, algorithm or key fails before the result is
    // allocated. The owner frees the ciphertext if the allocation then fails.
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> enckey(
        PKCS12_item_i2d_encrypt_ex(pbe, PKCS8_PRIV_KEY_INFO_it(), pass, passlen, p8inf, 1, libctx, propq));
    if (enckey == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ENCRYPT_ERROR);
        return nullptr;
    }
    X509_SIG *p8 = X509_SIG_new();
    if (p8 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // X509_SIG_new has already filled both fields, so the defaults are freed before the pointers
    // are replaced.
    X509_ALGOR_free(p8->algor);
    ASN1_OCTET_STRING_free(p8->digest);
    // From here the result owns pbe. On every null return above it still belongs to the caller.
    p8->algor = pbe;
    p8->digest = enckey.release();
    return p8;
}

X509_SIG *PKCS8_set0_pbe(const char *pass, int passlen, PKCS8_PRIV_KEY_INFO *p8inf, X509_ALGOR *pbe) {
    return PKCS8_set0_pbe_ex(pass, passlen, p8inf, pbe, nullptr, nullptr);
}

X509_SIG *PKCS8_encrypt_ex(int pbe_nid, const EVP_CIPHER *cipher, const char *pass, int passlen, unsigned char *salt,
                           int saltlen, int iter, PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *libctx, const char *propq) {
    X509_ALGOR *pbe = nullptr;
    // Minus one selects PBES2 without naming a PRF, and is passed on unchanged as the PRF
    // argument.
    bool pbes2 = pbe_nid == -1;
    // For example, NID_hmacWithSHA256 is found as a PRF and leads to PBES2, while a PKCS#12 PBE
    // NID is not found and goes to PKCS5_pbe_set_ex.
    if (!pbes2) {
        // A PRF's NID asks for PBES2 with that PRF; the look-up's errors
        // are not the caller's.
        pbes2 =
            kvrl::err::quietly([&] { return EVP_PBE_find(EVP_PBE_TYPE_PRF, pbe_nid, nullptr, nullptr, nullptr) != 0; });
    }
    if (pbes2) {
        // Only PBES2 needs the cipher; on the other path the argument is ignored, because the PBE
        // algorithm implies it.
        if (cipher == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
            return nullptr;
        }
        pbe = PKCS5_pbe2_set_iv_ex(cipher, iter, salt, saltlen, nullptr, pbe_nid, libctx);
    } else {
        pbe = PKCS5_pbe_set_ex(pbe_nid, iter, salt, saltlen, libctx);
    }
    if (pbe == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    X509_SIG *p8 = PKCS8_set0_pbe_ex(pass, passlen, p8inf, pbe, libctx, propq);
    if (p8 == nullptr) {
        // A null result means pbe was not taken over, so it is freed here. After success it must
        // not be, since p8 points to it.
        X509_ALGOR_free(pbe);
    }
    return p8;
}

X509_SIG *PKCS8_encrypt(int pbe_nid, const EVP_CIPHER *cipher, const char *pass, int passlen, unsigned char *salt,
                        int saltlen, int iter, PKCS8_PRIV_KEY_INFO *p8inf) {
    return PKCS8_encrypt_ex(pbe_nid, cipher, pass, passlen, salt, saltlen, iter, p8inf, nullptr, nullptr);
}

}  // extern "C"
