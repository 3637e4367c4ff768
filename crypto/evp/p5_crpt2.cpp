// PBKDF2 with HMAC through the "PBKDF2" KDF, and the key set-up of PBES2
// (RFC 8018, section 6.2) with PBKDF2 as its key derivation.
#include "internal/evp_pbe.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

// Derives keys from passwords with PBKDF2, either directly for a caller or as the second half of a
// PBES2 cipher set-up. In the PBES2 path the encoded parameters name a key derivation and a
// cipher; the cipher context first gets its cipher, direction and parameters, and then the keygen
// found for the derivation supplies the key. The context is the shared state between those halves,
// so the order matters: the derivation reads the key length from it. The direct calls and the
// PBES2 path both end in this function, which checks the lengths and runs the KDF. The variants
// without a library context pass null for it and for the property query.
int kvrl_pkcs5_pbkdf2_hmac_ex(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                              const EVP_MD *md, int keylen, unsigned char *out, KVRL_LIB_CTX *libctx,
                              const char *propq) {
    static constexpr char kEmpty[] = "";
    // A null password counts as an empty one whatever passlen says, so null with a length of 5
    // becomes length 0.
    if (pass == nullptr) {
        pass = kEmpty;
        passlen = 0;
    } else if (passlen == -1) {
        // A length of -1 means a terminated string: "abc" with -1 gives 3. Other negative lengths
        // fall through to the check below and are refused.
        passlen = static_cast<int>(std::strlen(pass));
    }
    // Only a null salt of length 0 is replaced. A null salt with a nonzero length stays null and
    // is refused below, since there would be nothing to read.
    if (salt == nullptr && saltlen == 0) {
        salt = reinterpret_cast<const unsigned char *>(kEmpty);
    }
    if (md == nullptr || passlen < 0 || saltlen < 0 || keylen < 0 || salt == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "PBKDF2", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (kctx == nullptr) {
        return 0;
    }
    // The digest travels by name, not as the md object. The entries point at the caller's buffers
    // and at the local iter, which must all stay valid until the derivation returns.
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(pass), static_cast<size_t>(passlen)),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(salt), static_cast<size_t>(saltlen)),
        KVRL_PARAM_make_int("iter", &iter),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), out, static_cast<size_t>(keylen), params) == 1 ? 1 : 0;
}

extern "C" {

int PKCS5_PBKDF2_HMAC(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                      const EVP_MD *digest, int keylen, unsigned char *out) {
    return kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt, saltlen, iter, digest, keylen, out, nullptr, nullptr);
}

int PKCS5_PBKDF2_HMAC_SHA1(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter, int keylen,
                           unsigned char *out) {
    // The fetched digest is owned here and must outlive the call below, which reads its name.
    kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    if (sha1 == nullptr) {
        return 0;
    }
    return kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt, saltlen, iter, sha1.get(), keylen, out, nullptr, nullptr);
}

}  // extern "C"

// PBES2 (RFC 8018, section 6.2) and its PBKDF2 key derivation.
extern "C" {

// Cipher and digest arguments are ignored because the encoded parameters choose both. They remain
// in the signature so that it fits the keygen function type.
int PKCS5_v2_PBE_keyivgen_ex(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                             const EVP_CIPHER * /*cipher*/, const EVP_MD * /*md*/, int en_de, KVRL_LIB_CTX *libctx,
                             const char *propq) {
    kvrl::Owned<PBE2PARAM, PBE2PARAM_free> pbe2(
        static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(PBE2PARAM_it(), param)));
    if (pbe2 == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return 0;
    }
    EVP_PBE_KEYGEN *kdf = nullptr;
    EVP_PBE_KEYGEN_EX *kdf_ex = nullptr;
    // The lookup comes before the context is touched, so an unsupported derivation leaves ctx as
    // it was. An entry found without either form of keygen is of no use and counts as unsupported
    // too.
    if (EVP_PBE_find_ex(EVP_PBE_TYPE_KDF, OBJ_obj2nid(pbe2->keyfunc->algorithm), nullptr, nullptr, &kdf, &kdf_ex) ==
            0 ||
        (kdf == nullptr && kdf_ex == nullptr)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION);
        return 0;
    }
    char name[80];
    if (OBJ_obj2txt(name, sizeof name, pbe2->encryption->algorithm, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return 0;
    }
    // Errors of a fetch that finds the cipher after all are not kept; those
    // of one that does not stay beneath "unsupported cipher".
    kvrl::err::Mark mark;
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(libctx, name, propq));
    if (cipher == nullptr) {
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return 0;
    }
    mark.unwind();
    // Sets only the cipher and the direction; the key is not known yet. The parameters on the next
    // step need a cipher in place to be interpreted.
    if (EVP_CipherInit_ex(ctx, cipher.get(), nullptr, nullptr, nullptr, en_de) != 1) {
        return 0;
    }
    // This has to precede the derivation, because cipher parameters can carry more than the IV:
    // for some ciphers they also set the key length that the keygen will read from ctx.
    if (EVP_CIPHER_asn1_to_param(ctx, pbe2->encryption->parameter) <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CIPHER_PARAMETER_ERROR);
        return 0;
    }
    ASN1_TYPE *kdf_param = pbe2->keyfunc->parameter;
    // The extended form is preferred, as only it can pass libctx and propq on. Cipher and digest
    // go in as null: the cipher is already in ctx, and the keygen takes its PRF from its own
    // parameters.
    if (kdf_ex != nullptr) {
        return kvrl::call_app(kdf_ex, ctx, pass, passlen, kdf_param, nullptr, nullptr, en_de, libctx, propq);
    }
    return kvrl::call_app(kdf, ctx, pass, passlen, kdf_param, nullptr, nullptr, en_de);
}

int PKCS5_v2_PBE_keyivgen(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                          const EVP_CIPHER *cipher, const EVP_MD *md, int en_de) {
    return PKCS5_v2_PBE_keyivgen_ex(ctx, pass, passlen, param, cipher, md, en_de, nullptr, nullptr);
}

// Second half of PBES2: derives a key for the cipher already set in ctx. Called on a context
// without a cipher it fails, since there would be no key length to derive for.
int PKCS5_v2_PBKDF2_keyivgen_ex(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                                const EVP_CIPHER * /*cipher*/, const EVP_MD * /*md*/, int en_de, KVRL_LIB_CTX *libctx,
                                const char *propq) {
    if (EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_CIPHER_SET);
        return 0;
    }
    // The length comes from the context, not the cipher, so a length set by the cipher parameters
    // is respected. The upper bound also keeps the derivation within the fixed key block below.
    const int keylen = EVP_CIPHER_CTX_get_key_length(ctx);
    if (keylen < 0 || keylen > EVP_MAX_KEY_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    kvrl::Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(
        static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(PBKDF2PARAM_it(), param)));
    if (kdf == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return 0;
    }
    // The encoded key length is optional and can only confirm the context's: with a 32-byte key,
    // an encoded 16 is refused, and an absent field is accepted.
    if (kdf->keylength != nullptr && ASN1_INTEGER_get(kdf->keylength) != keylen) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEYLENGTH);
        return 0;
    }
    // The PRF field is left out of the encoding when it has its default, HMAC with SHA-1.
    const int prf_nid = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    int md_nid = -1;
    // Translates the PRF into its digest, for example hmacWithSHA256 into SHA-256, because the
    // derivation below takes a digest and builds the HMAC itself.
    if (EVP_PBE_find(EVP_PBE_TYPE_PRF, prf_nid, nullptr, &md_nid, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRF);
        return 0;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> prf(EVP_MD_fetch(libctx, OBJ_nid2sn(md_nid), propq));
    if (prf == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRF);
        return 0;
    }
    // The salt is a choice of types in the encoding, so its type must be checked before the octet
    // string member of the union is read.
    if (kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_SALT_TYPE);
        return 0;
    }
    // ASN1_INTEGER_get answers -1 for a count beyond 32 bits, which the
    // KDF refuses like every count below 1.
    const int iter = static_cast<int>(ASN1_INTEGER_get(kdf->iter));
    const ASN1_OCTET_STRING *salt = kdf->salt->value.octet_string;
    kvrl::pbe::SecretBlock<EVP_MAX_KEY_LENGTH> key;
    if (!key || kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt->data, salt->length, iter, prf.get(), keylen, key.get(),
                                          libctx, propq) != 1) {
        return 0;
    }
    // Only the key is supplied. The null cipher and IV keep what the PBES2 set-up already stored
    // in ctx.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, key.get(), nullptr, en_de) == 1 ? 1 : 0;
}

int PKCS5_v2_PBKDF2_keyivgen(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                             const EVP_CIPHER *cipher, const EVP_MD *md, int en_de) {
    return PKCS5_v2_PBKDF2_keyivgen_ex(ctx, pass, passlen, param, cipher, md, en_de, nullptr, nullptr);
}

}  // extern "C"
