// scrypt parameters of PBES2: the scrypt-params item, the builder of a
// PBES2 AlgorithmIdentifier with scrypt and the scrypt key generator.
#include "internal/asn1_pbe.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/asn1.h"
#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstdint>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// The three costs are required and stand in the order N, r, p. Only keyLength may be missing, in
// which case its pointer is null.
constexpr ASN1_TEMPLATE kScryptParamsFields[] = {
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, salt, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, costParameter, ASN1_INTEGER),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, blockSize, ASN1_INTEGER),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, parallelizationParameter, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(SCRYPT_PARAMS, keyLength, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kScryptParams = tpl::sequence(kScryptParamsFields, sizeof(SCRYPT_PARAMS), "SCRYPT_PARAMS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(SCRYPT_PARAMS, kScryptParams)
KVRL_ASN1_FUNCTIONS(SCRYPT_PARAMS, SCRYPT_PARAMS)

namespace {

constexpr int kDefaultSaltLen = 16;

// 1 when the costs are ones scrypt takes within its default memory limit.
bool costs_valid(uint64_t n, uint64_t r, uint64_t p, KVRL_LIB_CTX *ctx, const char *propq) {
    // With a null key buffer scrypt checks the costs and derives nothing, so this is a cheap test.
    // N must be a power of two above 1: 16384 can pass, 1000 cannot. The maximum memory of 0
    // selects the default limit.
    return EVP_PBE_scrypt_ex(nullptr, 0, nullptr, 0, n, r, p, 0, nullptr, 0, ctx, propq) == 1;
}

// scrypt-params of the salt (random when null), the costs and keylen (left
// out when 0), as the key derivation AlgorithmIdentifier of PBES2.  Every
// failure raises "ASN1 lib" (a negative salt length after "too large").
X509_ALGOR *pkcs5_scrypt_set(const unsigned char *salt, int saltlen, int keylen, uint64_t n, uint64_t r, uint64_t p) {
    kvrl::Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free> sp(SCRYPT_PARAMS_new());
    if (sp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (saltlen == 0) {
        saltlen = kDefaultSaltLen;
    }
    // A negative saltlen fails here, so the random fill below sees only a positive length. For a
    // null salt the call just reserves the buffer to be filled.
    if (!kvrl::asn1::kvrl_asn1_string_set1_data(sp->salt, salt, saltlen)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (salt == nullptr && RAND_bytes(sp->salt->data, saltlen) <= 0) {
        return nullptr;
    }
    if (ASN1_INTEGER_set_uint64(sp->costParameter, n) == 0 || ASN1_INTEGER_set_uint64(sp->blockSize, r) == 0 ||
        ASN1_INTEGER_set_uint64(sp->parallelizationParameter, p) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // A keylen of 0 or less leaves keyLength null and so out of the encoding; the key generator
    // then has no declared length to compare.
    if (keylen > 0 && !kvrl::asn1::pbe::set_key_length(&sp->keyLength, keylen)) {
        return nullptr;
    }
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> ret(X509_ALGOR_new());
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // ret owns the object and the packed parameter as soon as they are stored, so the error return
    // below frees whatever was set.
    ret->algorithm = OBJ_nid2obj(NID_id_scrypt);
    if (ret->algorithm == nullptr ||
        ASN1_TYPE_pack_sequence(SCRYPT_PARAMS_it(), sp.get(), &ret->parameter) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return ret.release();
}

}  // namespace

extern "C" {

// Builds a PBES2 AlgorithmIdentifier whose key derivation is scrypt. Salt and IV are random when
// null, and a saltlen of 0 means 16 bytes.
X509_ALGOR *PKCS5_pbe2_set_scrypt(const EVP_CIPHER *cipher, const unsigned char *salt, int saltlen,
                                  const unsigned char *aiv, uint64_t N, uint64_t r, uint64_t p) {
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Checking the costs first keeps this builder from writing parameters that
    // PKCS5_v2_scrypt_keyivgen_ex would refuse under the same limits.
    if (!costs_valid(N, r, p, nullptr, nullptr)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_SCRYPT_PARAMETERS);
        return nullptr;
    }
    // The PRF pointer is null because scrypt-params has no field for a PRF, so set_encryption does
    // not ask the cipher for one.
    return kvrl::asn1::pbe::pbes2_build(cipher, aiv, nullptr, nullptr,
                                        [&](int keylen) { return pkcs5_scrypt_set(salt, saltlen, keylen, N, r, p); });
}

// CT: the password and the key are handled by the KDF and the cipher; this
// function only reads the public parameters and wipes the key it received.
int PKCS5_v2_scrypt_keyivgen_ex(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                                const EVP_CIPHER *c, const EVP_MD *md, int en_de, KVRL_LIB_CTX *libctx,
                                const char *propq) {
    (void)c;
    (void)md;
    // The cipher must already be set in ctx: the key length is read from there, and the last call
    // supplies only the key. The arguments c and md play no part.
    if (ctx == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_CIPHER_SET);
        return 0;
    }
    kvrl::Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free> sp(
        static_cast<SCRYPT_PARAMS *>(ASN1_TYPE_unpack_sequence(SCRYPT_PARAMS_it(), param)));
    if (sp == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return 0;
    }
    const int keylen = EVP_CIPHER_CTX_get_key_length(ctx);
    // The key is derived into a buffer of EVP_MAX_KEY_LENGTH bytes, so this bound has to hold
    // before the derivation writes keylen bytes.
    if (keylen < 0 || keylen > EVP_MAX_KEY_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    uint64_t declared = 0;
    // A declared length must equal the one the cipher uses: with a 32-byte key, a keyLength of 16
    // is refused, while an absent field is accepted. An integer that does not fit in 64 bits fails
    // as well.
    if (sp->keyLength != nullptr &&
        (ASN1_INTEGER_get_uint64(&declared, sp->keyLength) == 0 || declared != static_cast<uint64_t>(keylen))) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEYLENGTH);
        return 0;
    }
    uint64_t n = 0, r = 0, p = 0;
    // The costs come from the encoded parameters, so they are tested before the derivation spends
    // memory and time on them.
    if (ASN1_INTEGER_get_uint64(&n, sp->costParameter) == 0 || ASN1_INTEGER_get_uint64(&r, sp->blockSize) == 0 ||
        ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter) == 0 || !costs_valid(n, r, p, libctx, propq)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_ILLEGAL_SCRYPT_PARAMETERS);
        return 0;
    }
    // A negative length other than -1 (a text) is no length at all; size_t
    // would read it as a huge one.
    if (pass == nullptr) {
        passlen = 0;
    } else if (passlen == -1) {
        passlen = static_cast<int>(std::strlen(pass));
    } else if (passlen < 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The wrapper clears the key when it goes out of scope, on the failure return as well as after
    // the key has been handed to the cipher.
    kvrl::Wiped<unsigned char[EVP_MAX_KEY_LENGTH]> key;
    const ASN1_STRING *salt = sp->salt;
    if (EVP_PBE_scrypt_ex(pass, static_cast<size_t>(passlen), ASN1_STRING_get0_data(salt),
                          static_cast<size_t>(ASN1_STRING_length(salt)), n, r, p, 0, key.v, static_cast<size_t>(keylen),
                          libctx, propq) == 0) {
        return 0;
    }
    // Null cipher and IV arguments leave those already in ctx unchanged, so this call adds just
    // the key and the direction.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, key.v, nullptr, en_de);
}

int PKCS5_v2_scrypt_keyivgen(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param, const EVP_CIPHER *c,
                             const EVP_MD *md, int en_de) {
    return PKCS5_v2_scrypt_keyivgen_ex(ctx, pass, passlen, param, c, md, en_de, nullptr, nullptr);
}

}  // extern "C"
