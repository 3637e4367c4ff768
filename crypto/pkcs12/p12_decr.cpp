// Password-based encryption of buffers and of encoded ASN.1 values under
// any password-based AlgorithmIdentifier the PBE table serves (PKCS#12
// PBE, PKCS#5 v1, PBES2), and the decryption of an EncryptedPrivateKeyInfo
// (RFC 5958 section 3) into its PKCS#8 private key.
#include <kovrel/pkcs12.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>

namespace {

// The cipher flag of a cipher that carries its own MAC, and the control
// that reports the MAC's length.
constexpr unsigned long kCipherWithMac = 0x2000000UL;
constexpr int kCtrlGetMacLength = 0x16;
constexpr int kMaxTag = 64;

// A buffer that may hold a secret (plaintext, encodings of keys): wiped
// when released.
struct WipedBuffer {
    unsigned char *data = nullptr;
    int len = 0;
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    // The wipe covers len bytes, so whoever sets data must set len with it. A buffer whose data is
    // null, or was handed off by release, is left alone.
    ~WipedBuffer() {
        if (data != nullptr) {
            KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
        }
    }
    unsigned char *release() {
        unsigned char *p = data;
        data = nullptr;
        return p;
    }
};

}  // namespace

extern "C" {

// Nonzero en_de encrypts and 0 decrypts. The result is a new block the caller must free, returned
// and also stored in *data when data is given. Both outputs are written only after the last step
// that can fail, so on failure they keep what the caller had in them.
unsigned char *PKCS12_pbe_crypt_ex(const X509_ALGOR *algor, const char *pass, int passlen, const unsigned char *in,
                                   int inlen, unsigned char **data, int *datalen, int en_de, KVRL_LIB_CTX *libctx,
                                   const char *propq) {
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_EVP_LIB);
        return nullptr;
    }
    // The cipher is chosen from algor here, so its block size, flags and tag length can be asked
    // for only after this call.
    if (EVP_PBE_CipherInit_ex(algor->algorithm, pass, passlen, algor->parameter, ctx.get(), en_de, libctx, propq) ==
        0) {
        return nullptr;
    }
    const int block = EVP_CIPHER_CTX_get_block_size(ctx.get());
    if (block <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Bounds the length before any sum: input, block and tag are added as ints below and must not
    // pass INT_MAX. With a 16-byte block the largest inlen accepted is INT_MAX - 80.
    if (inlen < 0 || inlen > INT_MAX - block - kMaxTag) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // A cipher that carries its own MAC appends the tag on encryption and
    // checks the input's last bytes as the tag on decryption.
    int taglen = 0;
    const bool with_mac = (EVP_CIPHER_get_flags(EVP_CIPHER_CTX_get0_cipher(ctx.get())) & kCipherWithMac) != 0;
    if (with_mac) {
        // The reported length is held to kMaxTag because the bound on inlen above was worked out
        // with that maximum.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), kCtrlGetMacLength, 0, &taglen) <= 0 || taglen <= 0 || taglen > kMaxTag) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        if (en_de == 0) {
            if (inlen < taglen) {
                KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_UNSUPPORTED_PKCS12_MODE);
                return nullptr;
            }
            // From here inlen counts ciphertext alone and in + inlen is the start of the tag. For
            // 48 bytes of input and a 16-byte tag, bytes 0 to 31 are decrypted and 32 to 47 are
            // the expected tag, which the context must hold before the final call checks it.
            inlen -= taglen;
            if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, taglen,
                                    const_cast<unsigned char *>(in + inlen)) <= 0) {
                KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_INTERNAL_ERROR);
                return nullptr;
            }
        }
    }
    // The output is the plaintext of a decryption: wiped on every failure.
    WipedBuffer out;
    // The extra block covers the padding that encryption adds. In CBC with 16-byte blocks, 20
    // bytes of plaintext get a 36-byte buffer; the update writes 16, the final call 16 more, and
    // total ends at 32.
    out.len = inlen + block + (with_mac && en_de != 0 ? taglen : 0);
    out.data = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(out.len)));
    if (out.data == nullptr) {
        return nullptr;
    }
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data, &n, in, inlen) == 0) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_EVP_LIB);
        return nullptr;
    }
    int total = n;
    // Bad padding or a tag mismatch shows up here. With a padded cipher that has no tag, a wrong
    // password can still end in valid padding by chance, so success does not prove the password
    // right.
    if (EVP_CipherFinal_ex(ctx.get(), out.data + total, &n) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR,
                        passlen == 0 ? "empty password" : "maybe wrong password");
        return nullptr;
    }
    total += n;
    if (with_mac && en_de != 0) {
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, taglen, out.data + total) <= 0) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        total += taglen;
    }
    if (datalen != nullptr) {
        *datalen = total;
    }
    unsigned char *result = out.release();
    if (data != nullptr) {
        *data = result;
    }
    return result;
}

unsigned char *PKCS12_pbe_crypt(const X509_ALGOR *algor, const char *pass, int passlen, const unsigned char *in,
                                int inlen, unsigned char **data, int *datalen, int en_de) {
    return PKCS12_pbe_crypt_ex(algor, pass, passlen, in, inlen, data, datalen, en_de, nullptr, nullptr);
}

void *PKCS12_item_decrypt_d2i_ex(const X509_ALGOR *algor, const ASN1_ITEM *it, const char *pass, int passlen,
                                 const ASN1_OCTET_STRING *oct, int zbuf, KVRL_LIB_CTX *libctx, const char *propq) {
    if (oct == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    WipedBuffer plain;
    // plain takes over the block and its length directly, so its destructor wipes the plaintext on
    // return unless zbuf is 0.
    if (PKCS12_pbe_crypt_ex(algor, pass, passlen, oct->data, oct->length, &plain.data, &plain.len, 0, libctx, propq) ==
        nullptr) {
        return nullptr;
    }
    // The decoder advances the pointer it is given, so it gets a copy and plain.data still marks
    // the start of the block to free.
    const unsigned char *p = plain.data;
    void *ret = ASN1_item_d2i(nullptr, &p, plain.len, it);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
    }
    if (zbuf == 0) {
        // The caller asked for no wiping: the block is released as it is.
        KVRL_FREE(plain.release());
    }
    return ret;
}

void *PKCS12_item_decrypt_d2i(const X509_ALGOR *algor, const ASN1_ITEM *it, const char *pass, int passlen,
                              const ASN1_OCTET_STRING *oct, int zbuf) {
    return PKCS12_item_decrypt_d2i_ex(algor, it, pass, passlen, oct, zbuf, nullptr, nullptr);
}

ASN1_OCTET_STRING *PKCS12_item_i2d_encrypt_ex(X509_ALGOR *algor, const ASN1_ITEM *it, const char *pass, int passlen,
                                              void *obj, int zbuf, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    if (oct == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    WipedBuffer der;
    der.len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(obj), &der.data, it);
    if (der.data == nullptr || der.len <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ENCODE_ERROR);
        return nullptr;
    }
    unsigned char *enc = nullptr;
    int enclen = 0;
    if (PKCS12_pbe_crypt_ex(algor, pass, passlen, der.data, der.len, &enc, &enclen, 1, libctx, propq) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ENCRYPT_ERROR);
        return nullptr;
    }
    // The octet string takes enc over without copying it, so enc must not be freed here
    // afterwards.
    ASN1_STRING_set0(oct.get(), enc, enclen);
    if (zbuf == 0) {
        KVRL_FREE(der.release());
    }
    return oct.release();
}

ASN1_OCTET_STRING *PKCS12_item_i2d_encrypt(X509_ALGOR *algor, const ASN1_ITEM *it, const char *pass, int passlen,
                                           void *obj, int zbuf) {
    return PKCS12_item_i2d_encrypt_ex(algor, it, pass, passlen, obj, zbuf, nullptr, nullptr);
}

PKCS8_PRIV_KEY_INFO *PKCS8_decrypt_ex(const X509_SIG *p8, const char *pass, int passlen, KVRL_LIB_CTX *libctx,
                                      const char *propq) {
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *oct = nullptr;
    X509_SIG_get0(p8, &alg, &oct);
    // alg and oct are borrowed from p8 and are not freed here. zbuf is 1 because the decrypted
    // bytes are an encoded private key, which has to be wiped once it is decoded.
    return static_cast<PKCS8_PRIV_KEY_INFO *>(
        PKCS12_item_decrypt_d2i_ex(alg, PKCS8_PRIV_KEY_INFO_it(), pass, passlen, oct, 1, libctx, propq));
}

PKCS8_PRIV_KEY_INFO *PKCS8_decrypt(const X509_SIG *p8, const char *pass, int passlen) {
    return PKCS8_decrypt_ex(p8, pass, passlen, nullptr, nullptr);
}

}  // extern "C"
