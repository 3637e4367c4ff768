// Encrypted values and keys (RFC 4211 section 2.2 EncryptedValue, RFC 9483
// section 4.1.6 EnvelopedData): decrypting a returned certificate or a
// centrally generated private key, the latter checked as signed by a key
// generation authority.
#include "internal/crmf.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/cms.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/cms.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <cstring>
#include <vector>

namespace {

// The whole content of a memory or other BIO.
bool read_all(BIO *bio, std::vector<unsigned char> *out) noexcept {
    unsigned char buf[1024];
    size_t n = 0;
    // Reads in steps of at most 1024 bytes and appends just the n bytes each read gave: a memory
    // BIO holding 2500 bytes yields 1024, 1024 and 452, and the next read ends the loop. Bytes
    // already in out are kept.
    while (BIO_read_ex(bio, buf, sizeof buf, &n) == 1 && n > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    return true;
}

// Overwrites the content in place and leaves the vector's size as it was, so a caller must be done
// with the bytes, and with pointers into them, before calling it. An empty vector is skipped, as
// its data() may be null.
void wipe(std::vector<unsigned char> &v) noexcept {
    if (!v.empty()) {
        KOVREL_mem_wipe(v.data(), v.size());
    }
}

}  // namespace

extern "C" {

// CT: the symmetric key is unwrapped and used whole; its length (checked
// against the cipher's) leaks, as does the padding check's outcome.
unsigned char *KVRL_CRMF_ENCRYPTEDVALUE_decrypt(const KVRL_CRMF_ENCRYPTEDVALUE *enc, KVRL_LIB_CTX *libctx,
                                                const char *propq, EVP_PKEY *pkey, int *outlen) {
    // outlen is checked on its own first because the next step writes 0 through it; from then on
    // each failure gives the caller a null result and a length of 0.
    if (outlen == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    *outlen = 0;
    if (enc == nullptr || enc->symmAlg == nullptr || enc->encSymmKey == nullptr || enc->encValue == nullptr ||
        pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The cipher by the name of its OID.
    char name[50];
    kvrl::own::Cipher cipher;
    if (OBJ_obj2txt(name, sizeof name, enc->symmAlg->algorithm, 0) > 0) {
        cipher.reset(EVP_CIPHER_fetch(libctx, name, propq));
    }
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_CIPHER);
        return nullptr;
    }
    // The wrapped key, decrypted with the requester's key.
    unsigned char *ek = nullptr;
    size_t eksize = 0;
    const int keylen = EVP_CIPHER_get_key_length(cipher.get());
    {
        kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx, pkey, propq));
        // The order of the && chain matters: keylen is tested before its cast to size_t, so a
        // negative length never turns into a huge one. keylen is also the size the unwrapped key
        // is expected to have.
        const bool ok =
            pctx != nullptr && EVP_PKEY_init_decrypt(pctx.get()) > 0 && keylen > 0 &&
            evp_pkey_decrypt_alloc(pctx.get(), &ek, &eksize, static_cast<size_t>(keylen), enc->encSymmKey->data,
                                   static_cast<size_t>(enc->encSymmKey->length)) == 1;
        if (!ok) {
            // Nothing of the failed unwrap is told apart (RFC 3218 section 2.3).
            ERR_clear_all();
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_SYMMETRIC_KEY);
            if (ek != nullptr) {
                KVRL_CLEAR_FREE(ek, eksize);
            }
            return nullptr;
        }
    }
    // The IV is the OCTET STRING parameter of symmAlg, exactly the cipher's.
    const int ivlen = EVP_CIPHER_get_iv_length(cipher.get());
    unsigned char iv[EVP_MAX_IV_LENGTH];
    // ivlen is compared with the size of iv before anything is copied into it. The copy must then
    // report exactly ivlen: for a cipher with a 16-byte IV, a parameter of 8 bytes is refused, not
    // padded.
    if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH ||
        ASN1_TYPE_get_octetstring(enc->symmAlg->parameter, iv, ivlen) != ivlen) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_MALFORMED_IV);
        KVRL_CLEAR_FREE(ek, eksize);
        return nullptr;
    }
    const int block = EVP_CIPHER_get_block_size(cipher.get());
    const int n = enc->encValue->length;
    // One block more than the ciphertext leaves room for what the cipher may write beyond n: with
    // n = 32 and a 16-byte block, 48 bytes. The clearing free on failure has to be given the same
    // size.
    unsigned char *out = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n) + (block > 0 ? block : 1)));
    int len1 = 0;
    int len2 = 0;
    kvrl::own::CipherCtx cctx(EVP_CIPHER_CTX_new());
    const bool ok = out != nullptr && cctx != nullptr &&
                    EVP_DecryptInit_ex(cctx.get(), cipher.get(), nullptr, ek, iv) == 1 &&
                    EVP_DecryptUpdate(cctx.get(), out, &len1, enc->encValue->data, n) == 1 &&
                    EVP_DecryptFinal_ex(cctx.get(), out + len1, &len2) == 1;
    // The key and IV are cleared before ok is looked at, so success and failure both pass through
    // here and neither path has to remember them.
    KVRL_CLEAR_FREE(ek, eksize);
    KOVREL_mem_wipe(iv, sizeof iv);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_ENCRYPTEDVALUE);
        // A failed final step can leave decrypted bytes in out, so the whole allocation is cleared
        // before it is freed.
        if (out != nullptr) {
            KVRL_CLEAR_FREE(out, static_cast<size_t>(n) + (block > 0 ? block : 1));
        }
        return nullptr;
    }
    *outlen = len1 + len2;
    return out;
}

// Decrypts, then parses the plaintext as a DER certificate that the caller owns. A failed
// decryption returns null with the error raised there; a parse failure raises the decoding error
// here.
X509 *KVRL_CRMF_ENCRYPTEDVALUE_get1_encCert(const KVRL_CRMF_ENCRYPTEDVALUE *ecert, KVRL_LIB_CTX *libctx,
                                            const char *propq, EVP_PKEY *pkey) {
    int len = 0;
    unsigned char *buf = KVRL_CRMF_ENCRYPTEDVALUE_decrypt(ecert, libctx, propq, pkey, &len);
    if (buf == nullptr) {
        return nullptr;
    }
    // Parsing moves the pointer it is given, so p walks the data while buf keeps the start for the
    // free.
    const unsigned char *p = buf;
    X509 *cert = reinterpret_cast<X509 *>(ASN1_item_d2i_ex(nullptr, &p, len, X509_it(), libctx, propq));
    KVRL_FREE(buf);
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_CERTIFICATE);
    }
    return cert;
}

X509 *KVRL_CRMF_ENCRYPTEDKEY_get1_encCert(const KVRL_CRMF_ENCRYPTEDKEY *ecert, KVRL_LIB_CTX *libctx, const char *propq,
                                          EVP_PKEY *pkey, unsigned int flags) {
    if (ecert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The type picks the union member, and any type other than this one is read as envelopedData.
    // flags matter only on that second path.
    if (ecert->type == KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE) {
        return KVRL_CRMF_ENCRYPTEDVALUE_get1_encCert(ecert->value.encryptedValue, libctx, propq, pkey);
    }
    kvrl::own::Bio content(
        CMS_EnvelopedData_decrypt(ecert->value.envelopedData, nullptr, pkey, nullptr, nullptr, flags, libctx, propq));
    X509 *cert = nullptr;
    if (content != nullptr) {
        std::vector<unsigned char> der;
        read_all(content.get(), &der);
        const unsigned char *p = der.data();
        cert = reinterpret_cast<X509 *>(
            ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(der.size()), X509_it(), libctx, propq));
    }
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_CERTIFICATE);
    }
    return cert;
}

EVP_PKEY *KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(const KVRL_CRMF_ENCRYPTEDKEY *encryptedKey, X509_STORE *ts, KOVREL_SK *extra,
                                           EVP_PKEY *pkey, X509 *cert, ASN1_OCTET_STRING *secret, KVRL_LIB_CTX *libctx,
                                           const char *propq) {
    if (encryptedKey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    if (encryptedKey->type == KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE) {
        int len = 0;
        unsigned char *buf =
            KVRL_CRMF_ENCRYPTEDVALUE_decrypt(encryptedKey->value.encryptedValue, libctx, propq, pkey, &len);
        if (buf == nullptr) {
            return nullptr;
        }
        const unsigned char *p = buf;
        EVP_PKEY *key = d2i_AutoPrivateKey_ex(nullptr, &p, len, libctx, propq);
        // The plaintext is a private key, so it is cleared over its full length before the free,
        // whether or not it parsed.
        KVRL_CLEAR_FREE(buf, static_cast<size_t>(len));
        return key;
    }
    if (ts == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    kvrl::own::Bio content(
        CMS_EnvelopedData_decrypt(encryptedKey->value.envelopedData, nullptr, pkey, cert, secret, 0, libctx, propq));
    if (content == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_ENCRYPTEDKEY);
        return nullptr;
    }
    std::vector<unsigned char> sd_der;
    read_all(content.get(), &sd_der);
    const unsigned char *p = sd_der.data();
    kvrl::Owned<CMS_SignedData, CMS_SignedData_free> sd(reinterpret_cast<CMS_SignedData *>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(sd_der.size()), CMS_SignedData_it())));
    // sd_der holds the private key inside the signed structure, so it is wiped as soon as parsing
    // is done. Doing so before the null check covers both outcomes.
    wipe(sd_der);
    if (sd == nullptr) {
        return nullptr;
    }
    // The signer must be a key generation authority.  The purpose is set on
    // this check's own verification parameters: the store may be shared
    // with other contexts and threads, and its purpose stays as it is.
    const int purpose = kvrl_x509_purpose_cmkga_id();
    if (purpose < 0 || X509_STORE_get0_param(ts) == nullptr) {
        return nullptr;
    }
    // The key is decoded from the content this call returns, and a null result ends the function
    // before any decoding of the key.
    kvrl::own::Bio signed_content(
        kvrl::cms::signed_data_verify_for(sd.get(), nullptr, extra, ts, nullptr, nullptr, 0, libctx, propq, purpose));
    if (signed_content == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_VERIFYING_ENCRYPTEDKEY);
        return nullptr;
    }
    std::vector<unsigned char> key_der;
    read_all(signed_content.get(), &key_der);
    const unsigned char *q = key_der.data();
    EVP_PKEY *key = d2i_AutoPrivateKey_ex(nullptr, &q, static_cast<long>(key_der.size()), libctx, propq);
    wipe(key_der);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_ENCRYPTEDKEY);
    }
    return key;
}

KVRL_CRMF_ENCRYPTEDKEY *KVRL_CRMF_ENCRYPTEDKEY_init_envdata(CMS_EnvelopedData *envdata) {
    KVRL_CRMF_ENCRYPTEDKEY *ek = KVRL_CRMF_ENCRYPTEDKEY_new();
    if (ek == nullptr) {
        return nullptr;
    }
    // Type and value are set together since readers choose the union member by type. envdata is
    // stored, not copied; on a null return it was never taken and stays with the caller.
    ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENVELOPEDDATA;
    ek->value.envelopedData = envdata;
    return ek;
}

}  // extern "C"
