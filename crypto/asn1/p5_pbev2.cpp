// PBES2, PBKDF2 and PBMAC1 parameters: their items and the builders of the
// PBES2 and PBKDF2 AlgorithmIdentifiers.
#include "internal/asn1_pbe.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/asn1.h"
#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// keyfunc carries the key derivation, PBKDF2 or scrypt, with its own parameters nested inside;
// encryption carries the cipher and its IV.
constexpr ASN1_TEMPLATE kPbe2ParamFields[] = {
    KVRL_ASN1_FIELD(PBE2PARAM, keyfunc, X509_ALGOR),
    KVRL_ASN1_FIELD(PBE2PARAM, encryption, X509_ALGOR),
};
constexpr ASN1_ITEM kPbe2Param = tpl::sequence(kPbe2ParamFields, sizeof(PBE2PARAM), "PBE2PARAM");

// The salt is a CHOICE of a specified OCTET STRING or an AlgorithmIdentifier
// of a salt source (RFC 8018, A.2): read as ANY, the key derivation checks
// which it is.
constexpr ASN1_TEMPLATE kPbkdf2ParamFields[] = {
    KVRL_ASN1_FIELD(PBKDF2PARAM, salt, ASN1_ANY),
    KVRL_ASN1_FIELD(PBKDF2PARAM, iter, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(PBKDF2PARAM, keylength, ASN1_INTEGER)),
    tpl::optional(KVRL_ASN1_FIELD(PBKDF2PARAM, prf, X509_ALGOR)),
};
// An absent keylength or prf is a null pointer in the record, and a null optional field is left
// out of the encoding. PKCS5_pbkdf2_set_ex relies on this when it leaves either one unset.
constexpr ASN1_ITEM kPbkdf2Param = tpl::sequence(kPbkdf2ParamFields, sizeof(PBKDF2PARAM), "PBKDF2PARAM");

constexpr ASN1_TEMPLATE kPbmac1ParamFields[] = {
    KVRL_ASN1_FIELD(PBMAC1PARAM, keyDerivationFunc, X509_ALGOR),
    KVRL_ASN1_FIELD(PBMAC1PARAM, messageAuthScheme, X509_ALGOR),
};
constexpr ASN1_ITEM kPbmac1Param = tpl::sequence(kPbmac1ParamFields, sizeof(PBMAC1PARAM), "PBMAC1PARAM");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(PBE2PARAM, kPbe2Param)
KVRL_ASN1_FUNCTIONS(PBE2PARAM, PBE2PARAM)
KVRL_ASN1_HANDED_ITEM_EXPORT(PBKDF2PARAM, kPbkdf2Param)
KVRL_ASN1_FUNCTIONS(PBKDF2PARAM, PBKDF2PARAM)
KVRL_ASN1_HANDED_ITEM_EXPORT(PBMAC1PARAM, kPbmac1Param)
KVRL_ASN1_FUNCTIONS(PBMAC1PARAM, PBMAC1PARAM)

namespace {

constexpr int kDefaultIter = 2048;
constexpr int kDefaultSaltLen = 16;
// The cipher control that asks for the PRF a cipher prefers in PBES2.
constexpr int kCtrlPbePrfNid = 0x7;

}  // namespace

namespace kvrl::asn1::pbe {

// Encodes record as the parameter of a new AlgorithmIdentifier for nid. The item must describe the
// type that record really has, since the void pointer hides a mismatch. record stays with the
// caller, who also owns the result.
X509_ALGOR *algor_of_sequence(int nid, const ASN1_ITEM *it, void *record) noexcept {
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> ret(X509_ALGOR_new());
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_X509_LIB);
        return nullptr;
    }
    ret->algorithm = OBJ_nid2obj(nid);
    if (ret->algorithm == nullptr || ASN1_TYPE_pack_sequence(it, record, &ret->parameter) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return ret.release();
}

// Replaces whatever *field held. After a failure *field is either null or a valid integer, so the
// record around it can still be freed as usual. The value is not range checked here; the callers
// in these builders pass only lengths above 0.
bool set_key_length(ASN1_INTEGER **field, int64_t value) noexcept {
    ASN1_INTEGER_free(*field);
    *field = ASN1_INTEGER_new();
    if (*field == nullptr || ASN1_INTEGER_set_int64(*field, value) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

X509_ALGOR *pbes2_algor(PBE2PARAM *pbe2) noexcept { return algor_of_sequence(NID_PBES2, PBE2PARAM_it(), pbe2); }

// Fills pbe2->encryption with the cipher's identifier and its IV parameters, and settles the PRF
// when the caller left it open. A failure may leave the field half replaced, so pbe2 is then fit
// only to be freed.
bool set_encryption(PBE2PARAM *pbe2, const EVP_CIPHER *cipher, const unsigned char *aiv, KVRL_LIB_CTX *ctx,
                    int *prf_nid) noexcept {
    const int alg_nid = EVP_CIPHER_get_type(cipher);
    if (alg_nid == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_CIPHER_HAS_NO_OBJECT_IDENTIFIER);
        return false;
    }
    X509_ALGOR *enc = pbe2->encryption;
    // Each old value is freed and its pointer overwritten at once, so even when an allocation
    // fails pbe2 holds no pointer to freed memory.
    ASN1_OBJECT_free(enc->algorithm);
    enc->algorithm = OBJ_nid2obj(alg_nid);
    ASN1_TYPE_free(enc->parameter);
    enc->parameter = ASN1_TYPE_new();
    if (enc->algorithm == nullptr || enc->parameter == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return false;
    }
    const int ivlen = EVP_CIPHER_get_iv_length(cipher);
    // The IV is built in a stack buffer of EVP_MAX_IV_LENGTH bytes, so the length must be checked
    // before anything is copied into it.
    if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    unsigned char iv[EVP_MAX_IV_LENGTH] = {0};
    // A cipher without an IV skips this step. Otherwise aiv must hold at least ivlen bytes, as its
    // length is not passed in; a null aiv asks for a random IV.
    if (ivlen > 0) {
        if (aiv != nullptr) {
            std::memcpy(iv, aiv, static_cast<size_t>(ivlen));
        } else if (RAND_bytes_ex(ctx, iv, static_cast<size_t>(ivlen), 0) <= 0) {
            return false;
        }
    }
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
    if (cctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return false;
    }
    // No key is given and nothing is decrypted. The context is set up only so that it holds the
    // IV, which EVP_CIPHER_param_to_asn1 then writes into enc->parameter.
    if (EVP_CipherInit_ex(cctx.get(), cipher, nullptr, nullptr, iv, 0) == 0) {
        return false;
    }
    if (EVP_CIPHER_param_to_asn1(cctx.get(), enc->parameter) <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ERROR_SETTING_CIPHER_PARAMS);
        return false;
    }
    // The value -1 means that the caller chose no PRF: the cipher's preference is stored in its
    // place, or hmacWithSHA256 when it has none. Any other value is kept, and a null pointer means
    // that no PRF is needed, as with scrypt.
    if (prf_nid != nullptr && *prf_nid == -1) {
        // Few ciphers name a PRF; asking the others raises errors that mean
        // nothing to the caller.
        kvrl::err::Mark mark;
        if (EVP_CIPHER_CTX_ctrl(cctx.get(), kCtrlPbePrfNid, 0, prf_nid) <= 0) {
            *prf_nid = NID_hmacWithSHA256;
        }
        mark.unwind();
    }
    return true;
}

}  // namespace kvrl::asn1::pbe

extern "C" {

// Builds the PBKDF2 AlgorithmIdentifier. An iter of 0 or less gives 2048 iterations, a saltlen of
// 0 gives 16 bytes, and a null salt is filled at random. A keylen of 0 or less leaves the key
// length out.
X509_ALGOR *PKCS5_pbkdf2_set_ex(int iter, const unsigned char *salt, int saltlen, int prf_nid, int keylen,
                                KVRL_LIB_CTX *libctx) {
    kvrl::Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(PBKDF2PARAM_new());
    // The salt string is made only when kdf exists, so the single null test below covers both
    // allocations and nothing leaks if the first one fails.
    ASN1_OCTET_STRING *osalt = kdf != nullptr ? ASN1_OCTET_STRING_new() : nullptr;
    if (osalt == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // From here kdf->salt owns osalt, so the later error returns free it together with kdf. osalt
    // stays in use as a plain pointer to fill in the bytes.
    ASN1_TYPE_set(kdf->salt, V_ASN1_OCTET_STRING, osalt);
    if (saltlen < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    if (saltlen == 0) {
        saltlen = kDefaultSaltLen;
    }
    // A null salt makes this call only reserve the buffer, which the random bytes then fill in
    // place.
    if (ASN1_STRING_set1_data(osalt, salt, saltlen) == 0) {
        return nullptr;
    }
    if (salt == nullptr && RAND_bytes_ex(libctx, osalt->data, static_cast<size_t>(saltlen), 0) <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_LIB_RAND | ERR_REASON_COMMON);
        return nullptr;
    }
    if (ASN1_INTEGER_set(kdf->iter, iter > 0 ? iter : kDefaultIter) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (keylen > 0 && !kvrl::asn1::pbe::set_key_length(&kdf->keylength, keylen)) {
        return nullptr;
    }
    // hmacWithSHA1 is the default PRF, which DER leaves out.
    if (prf_nid > 0 && prf_nid != NID_hmacWithSHA1) {
        // PBKDF2 PRF identifiers carry an explicit NULL parameter, hence V_ASN1_NULL rather than
        // no parameter at all.
        kdf->prf = kvrl_x509_algor_new_from_nid(prf_nid, V_ASN1_NULL, nullptr);
        if (kdf->prf == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_X509_LIB);
            return nullptr;
        }
    }
    return kvrl::asn1::pbe::algor_of_sequence(NID_PBKDF2, PBKDF2PARAM_it(), kdf.get());
}

X509_ALGOR *PKCS5_pbkdf2_set(int iter, const unsigned char *salt, int saltlen, int prf_nid, int keylen) {
    return PKCS5_pbkdf2_set_ex(iter, salt, saltlen, prf_nid, keylen, nullptr);
}

X509_ALGOR *PKCS5_pbe2_set_iv_ex(const EVP_CIPHER *cipher, int iter, const unsigned char *salt, int saltlen,
                                 const unsigned char *aiv, int prf_nid, KVRL_LIB_CTX *libctx) {
    // A null cipher has no object identifier either: pbes2_build says so.
    return kvrl::asn1::pbe::pbes2_build(cipher, aiv, libctx, &prf_nid, [&](int keylen) {
        // prf_nid is captured by reference and its address also goes to pbes2_build. A PRF written
        // through that address before this lambda runs is therefore the one recorded here; a
        // capture by value would still pass on -1.
        return PKCS5_pbkdf2_set_ex(iter, salt, saltlen, prf_nid, keylen, libctx);
    });
}

X509_ALGOR *PKCS5_pbe2_set_iv(const EVP_CIPHER *cipher, int iter, const unsigned char *salt, int saltlen,
                              const unsigned char *aiv, int prf_nid) {
    return PKCS5_pbe2_set_iv_ex(cipher, iter, salt, saltlen, aiv, prf_nid, nullptr);
}

X509_ALGOR *PKCS5_pbe2_set(const EVP_CIPHER *cipher, int iter, const unsigned char *salt, int saltlen) {
    // The null IV asks for a random one, and -1 lets the cipher choose the PRF.
    return PKCS5_pbe2_set_iv_ex(cipher, iter, salt, saltlen, nullptr, -1, nullptr);
}

}  // extern "C"
