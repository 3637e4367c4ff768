// Packing bag lists into PKCS#7 data and encrypted-data safes and back,
// the authenticated safe of a container (RFC 7292 section 4.1), shrouded
// key bags, and the reading of a safe's encryption parameters that
// re-keying needs.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"

namespace {

// Gives NID_UNDEF for a null record or one without a type, so a caller's comparison with the NID
// it wants is its null check too. That comparison has to come before p7->d is read: the type tells
// which member of d is live.
int p7_nid(const PKCS7 *p7) { return p7 != nullptr && p7->type != nullptr ? OBJ_obj2nid(p7->type) : NID_UNDEF; }

// The cipher of a NID's short name in libctx, or null (the fetch's errors
// are not the caller's: the NID may be a PBE algorithm instead).
EVP_CIPHER *cipher_of(int nid, KVRL_LIB_CTX *libctx, const char *propq) {
    const char *name = OBJ_nid2sn(nid);
    // A NID with no name cannot be fetched as a cipher; null sends the caller down the PBE
    // algorithm path.
    if (name == nullptr) {
        return nullptr;
    }
    // The fetched cipher belongs to the caller, which has to free it.
    return kvrl::err::quietly([&] { return EVP_CIPHER_fetch(libctx, name, propq); });
}

}  // namespace

namespace kvrl::pkcs12 {

// Builds an encrypted-data safe from bags under the algorithm pbe. It owns pbe from its first
// statement on, failures included, so a caller may pass the result of a PKCS5 setter unchecked and
// must not free it afterwards. The bags are only encoded: the list and its elements stay the
// caller's.
PKCS7 *pack_encdata(X509_ALGOR *pbe, const char *pass, int passlen, KOVREL_SK *bags, KVRL_LIB_CTX *ctx,
                    const char *propq) noexcept {
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(pbe);
    kvrl::Owned<PKCS7, PKCS7_free> p7(PKCS7_new_ex(ctx, propq));
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (!PKCS7_set_type(p7.get(), NID_pkcs7_encryptedData)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ERROR_SETTING_ENCRYPTED_DATA_TYPE);
        return nullptr;
    }
    // A null pbe means that the call which made it failed; that is reported here, on the caller's
    // behalf.
    if (alg == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    PKCS7_ENC_CONTENT *ec = p7->d.encrypted->enc_data;
    // PKCS7_set_type has already given the content an algorithm record of its own, which is freed
    // to make room for pbe.
    X509_ALGOR_free(ec->algorithm);
    // The algorithm is stored before encrypting, and the encryption reads it from the record, so
    // the parameters a reader finds in the safe are the ones the ciphertext was made with. From
    // release() on p7 owns it, and the error return below frees it once, with p7.
    ec->algorithm = alg.release();
    ASN1_OCTET_STRING *enc =
        PKCS12_item_i2d_encrypt_ex(ec->algorithm, PKCS12_SAFEBAGS_it(), pass, passlen, bags, 1, ctx, propq);
    if (enc == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ENCRYPT_ERROR);
        return nullptr;
    }
    // The old string is replaced only once there is a ciphertext to put in its place; until then
    // p7 stays a complete record that its owner can free.
    ASN1_OCTET_STRING_free(ec->enc_data);
    ec->enc_data = enc;
    return p7.release();
}

}  // namespace kvrl::pkcs12

extern "C" {

// Packs the bags unencrypted, as an encoded SafeContents inside the OCTET STRING of a data
// content. The bags are only read, so the list stays the caller's.
PKCS7 *PKCS12_pack_p7data(KOVREL_SK *sk) {
    kvrl::Owned<PKCS7, PKCS7_free> p7(PKCS7_new());
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    p7->type = OBJ_nid2obj(NID_pkcs7_data);
    if ((p7->d.data = ASN1_OCTET_STRING_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The address of the string made above is passed, so the encoding is written into that string
    // and p7 keeps owning it on either outcome.
    if (ASN1_item_pack(sk, PKCS12_SAFEBAGS_it(), &p7->d.data) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CAN_T_PACK_STRUCTURE);
        return nullptr;
    }
    return p7.release();
}

KOVREL_SK *PKCS12_unpack_p7data(PKCS7 *p7) {
    if (p7_nid(p7) != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA);
        return nullptr;
    }
    // The type can be right while the content is absent, since a PKCS#7 ContentInfo may omit it.
    if (p7->d.data == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
        return nullptr;
    }
    return static_cast<KOVREL_SK *>(
        ASN1_item_unpack_ex(p7->d.data, PKCS12_SAFEBAGS_it(), p7->ctx.libctx, p7->ctx.propq));
}

PKCS7 *PKCS12_pack_p7encdata_ex(int pbe_nid, const char *pass, int passlen, unsigned char *salt, int saltlen, int iter,
                                KOVREL_SK *bags, KVRL_LIB_CTX *ctx, const char *propq) {
    // A cipher's NID asks for PBES2 with that cipher; any other NID names a
    // PKCS#5 v1 or PKCS#12 PBE algorithm.
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(cipher_of(pbe_nid, ctx, propq));
    // For example NID_AES_256_CBC fetches a cipher and gives PBES2 parameters, while
    // NID_PBE_SHA1_RC2_40 fetches none and goes to the older setter. Either result may be null;
    // pack_encdata deals with that.
    X509_ALGOR *pbe = cipher != nullptr ? PKCS5_pbe2_set_iv_ex(cipher.get(), iter, salt, saltlen, nullptr, -1, ctx)
                                        : PKCS5_pbe_set_ex(pbe_nid, iter, salt, saltlen, ctx);
    return kvrl::pkcs12::pack_encdata(pbe, pass, passlen, bags, ctx, propq);
}

PKCS7 *PKCS12_pack_p7encdata(int pbe_nid, const char *pass, int passlen, unsigned char *salt, int saltlen, int iter,
                             KOVREL_SK *bags) {
    return PKCS12_pack_p7encdata_ex(pbe_nid, pass, passlen, salt, saltlen, iter, bags, nullptr, nullptr);
}

KOVREL_SK *PKCS12_unpack_p7encdata(PKCS7 *p7, const char *pass, int passlen) {
    // A safe of another type gives null with no error raised here, unlike PKCS12_unpack_p7data;
    // only a missing content is reported.
    if (p7_nid(p7) != NID_pkcs7_encryptedData) {
        return nullptr;
    }
    if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
        return nullptr;
    }
    const PKCS7_ENC_CONTENT *ec = p7->d.encrypted->enc_data;
    // The library context and property query come from the safe itself, which is why
    // PKCS12_unpack_authsafes copies the container's into each safe it returns.
    return static_cast<KOVREL_SK *>(PKCS12_item_decrypt_d2i_ex(ec->algorithm, PKCS12_SAFEBAGS_it(), pass, passlen,
                                                               ec->enc_data, 1, p7->ctx.libctx, p7->ctx.propq));
}

int PKCS12_pack_authsafes(PKCS12 *p12, KOVREL_SK *safes) {
    // Only a data container holds its safes in an OCTET STRING: written into
    // any other content (a signed one, as a decoded file may carry), the
    // string would land on the other type's record.
    if (p12 == nullptr || p7_nid(p12->authsafes) != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA);
        return 0;
    }
    // An existing string is reused. A new one is stored in the record at once, so p12 owns it even
    // if the packing below fails.
    if (p12->authsafes->d.data == nullptr && (p12->authsafes->d.data = ASN1_OCTET_STRING_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return 0;
    }
    return ASN1_item_pack(safes, PKCS12_AUTHSAFES_it(), &p12->authsafes->d.data) != nullptr ? 1 : 0;
}

// Decodes the list of safes into new records. The caller owns the list and its elements and frees
// both with free_safes; p12 itself is not changed.
KOVREL_SK *PKCS12_unpack_authsafes(const PKCS12 *p12) {
    if (p12 == nullptr || p7_nid(p12->authsafes) != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA);
        return nullptr;
    }
    const PKCS7 *auth = p12->authsafes;
    if (auth->d.data == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
        return nullptr;
    }
    auto *safes = static_cast<KOVREL_SK *>(
        ASN1_item_unpack_ex(auth->d.data, PKCS12_AUTHSAFES_it(), auth->ctx.libctx, auth->ctx.propq));
    if (safes == nullptr) {
        return nullptr;
    }
    // Each safe needs the container's context before it is handed out, because unpacking it later
    // looks nowhere else for one. A failure on one safe discards the whole list, so a caller never
    // gets safes of which only some carry the context.
    for (int i = 0; i < KOVREL_sk_count(safes); ++i) {
        if (!kvrl_pkcs7_ctx_propagate(auth, static_cast<PKCS7 *>(KOVREL_sk_get(safes, i)))) {
            kvrl::pkcs12::free_safes(safes);
            return nullptr;
        }
    }
    return safes;
}

PKCS8_PRIV_KEY_INFO *PKCS12_decrypt_skey_ex(const PKCS12_SAFEBAG *bag, const char *pass, int passlen, KVRL_LIB_CTX *ctx,
                                            const char *propq) {
    // Only a shrouded key bag holds an EncryptedPrivateKeyInfo: any other
    // bag's value read as one would be the wrong record.
    const X509_SIG *p8 = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (p8 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_TYPE);
        return nullptr;
    }
    return PKCS8_decrypt_ex(p8, pass, passlen, ctx, propq);
}

PKCS8_PRIV_KEY_INFO *PKCS12_decrypt_skey(const PKCS12_SAFEBAG *bag, const char *pass, int passlen) {
    return PKCS12_decrypt_skey_ex(bag, pass, passlen, nullptr, nullptr);
}

PKCS12_SAFEBAG *PKCS12_SAFEBAG_encrypt_pkcs8_ex(int pbe_nid, const char *pass, int passlen, unsigned char *salt,
                                                int saltlen, int iter, PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *ctx,
                                                const char *propq) {
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(cipher_of(pbe_nid, ctx, propq));
    // With a cipher the NID argument is -1 and the cipher decides the scheme; without one the
    // cipher is null and the NID names the PBE algorithm. p8inf is only read and stays the
    // caller's.
    X509_SIG *p8 = cipher != nullptr
                       ? PKCS8_encrypt_ex(-1, cipher.get(), pass, passlen, salt, saltlen, iter, p8inf, ctx, propq)
                       : PKCS8_encrypt_ex(pbe_nid, nullptr, pass, passlen, salt, saltlen, iter, p8inf, ctx, propq);
    if (p8 == nullptr) {
        return nullptr;
    }
    PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create0_pkcs8(p8);
    // The bag takes over p8 only when it is created, so after a failure p8 still has to be freed
    // here.
    if (bag == nullptr) {
        X509_SIG_free(p8);
    }
    return bag;
}

PKCS12_SAFEBAG *PKCS12_SAFEBAG_encrypt_pkcs8(int pbe_nid, const char *pass, int passlen, unsigned char *salt,
                                             int saltlen, int iter, PKCS8_PRIV_KEY_INFO *p8inf) {
    return PKCS12_SAFEBAG_encrypt_pkcs8_ex(pbe_nid, pass, passlen, salt, saltlen, iter, p8inf, nullptr, nullptr);
}

}  // extern "C"

namespace kvrl::pkcs12 {

namespace {

// Reads an iteration count; an absent one counts as 1. On false *out is left as it was.
bool read_count(const ASN1_INTEGER *iter, int *out) {
    if (iter == nullptr) {
        *out = 1;
        return true;
    }
    const long v = ASN1_INTEGER_get(iter);
    // The bound keeps the cast to int exact where long is wider: 2147483647 is accepted, while
    // 2147483648, 0 and negative values are refused.
    if (v <= 0 || v > 0x7FFFFFFFL) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Fills *out from a safe's or key bag's algorithm without needing the password. Under PBES2 nid is
// the PRF of the key derivation and cipher the encryption scheme; otherwise nid is the PBE
// algorithm itself and cipher is 0. The other fields are written before the count is checked, so
// *out may be used only after true.
bool read_pbe_params(const X509_ALGOR *alg, PbeParams *out) noexcept {
    if (alg == nullptr) {
        return false;
    }
    const ASN1_TYPE *aparam = alg->parameter;
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_PBES2) {
        kvrl::Owned<PBE2PARAM, PBE2PARAM_free> pbe2(
            static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(PBE2PARAM_it(), aparam)));
        if (pbe2 == nullptr || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr ||
            OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_PBKDF2) {
            return false;
        }
        kvrl::Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(
            static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(PBKDF2PARAM_it(), pbe2->keyfunc->parameter)));
        // The PBKDF2 salt is a choice of types, and value.octet_string may be read only when the
        // type says it is one.
        if (kdf == nullptr || kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING) {
            return false;
        }
        // PBKDF2 parameters leave out the PRF when it is the default, HMAC with SHA-1.
        out->nid = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
        out->cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
        out->saltlen = kdf->salt->value.octet_string->length;
        return read_count(kdf->iter, &out->iter);
    }
    // Any algorithm other than PBES2 is taken to carry a PBEPARAM, a salt and a count; parameters
    // that do not decode as one give false.
    kvrl::Owned<PBEPARAM, PBEPARAM_free> pbe(static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(PBEPARAM_it(), aparam)));
    if (pbe == nullptr || pbe->salt == nullptr) {
        return false;
    }
    out->nid = nid;
    out->cipher = 0;
    out->saltlen = pbe->salt->length;
    return read_count(pbe->iter, &out->iter);
}

}  // namespace kvrl::pkcs12
