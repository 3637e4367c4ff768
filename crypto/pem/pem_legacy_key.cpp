// RSA, DSA, EC and DH key records and parameters as PEM by type.  Each
// reader is the generic block read with one wanted label joined to one DER
// decoder of the record (or, for the private keys, the key-object reader
// with the typed key taken out of it); each writer is the generic block
// write with one label and the record's DER encoder, and only the
// private-key writers take a cipher and passphrase.  The record handed out
// carries one reference for the caller, released with the record's own
// release call.
//
// Every DER buffer is wiped before it is freed: the same path serves the
// private keys and the public records.
#include <kovrel/bio.h>
#include <kovrel/dh.h>
#include <kovrel/dsa.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/pem.h"
#include "internal/rsa.h"
#include "internal/x509.h"

#include <cstring>

namespace {

template <class T>
using D2i = T *(*)(T **, const unsigned char **, long);

// The bytes of the first block fitting label decoded by decode (the block's
// own label, cursor, length); "ASN1 lib" under func when they do not
// decode.  The bytes and the label are wiped and freed.
template <class T, class Decode>
T *read_block(const char *func, const char *label, BIO *bp, pem_password_cb *cb, void *u, Decode decode) {
    unsigned char *data = nullptr;
    char *name = nullptr;
    long len = 0;
    if (!PEM_bytes_read_bio(&data, &len, &name, label, bp, cb, u)) {
        return nullptr;
    }
    const unsigned char *p = data;
    T *ret = decode(name, &p, len);
    if (ret == nullptr) {
        kvrl_err_raise(ERR_LIB_PEM, ERR_R_ASN1_LIB, __FILE__, __LINE__, func, nullptr);
    }
    KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
    KVRL_FREE(name);
    return ret;
}

// One record through its decoder, over the caller's cell as d2i does.
template <class T, D2i<T> Decode>
T *read_typed(const char *func, const char *label, BIO *bp, T **x, pem_password_cb *cb, void *u) {
    return read_block<T>(func, label, bp, cb, u,
                         [x](const char *, const unsigned char **p, long len) { return Decode(x, p, len); });
}

// A private key of one type: the key object read as any private-key block
// (traditional, PKCS#8 or encrypted PKCS#8), its typed key taken with a
// reference for the caller (which fails for a key of another type); *x
// is replaced, its old key released, only when a key results.
template <class T, T *(*Get1)(EVP_PKEY *), void (*Release)(T *)>
T *read_private(BIO *bp, T **x, pem_password_cb *cb, void *u) {
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bp, nullptr, cb, u);
    if (pkey == nullptr) {
        return nullptr;
    }
    T *key = Get1(pkey);
    EVP_PKEY_release(pkey);
    if (key != nullptr && x != nullptr) {
        if (*x != nullptr) {
            Release(*x);
        }
        *x = key;
    }
    return key;
}

// A typed encoder in the form of the PEM writer's encoding function.
template <class T, int (*I2d)(const T *, unsigned char **)>
int as_i2d(const void *x, unsigned char **out) {
    return I2d(static_cast<const T *>(x), out);
}

// One record written through its encoder, encrypted with enc when given.
template <class T, int (*I2d)(const T *, unsigned char **)>
int write_typed(const char *label, BIO *bp, const T *x, const EVP_CIPHER *enc = nullptr,
                const unsigned char *kstr = nullptr, int klen = 0, pem_password_cb *cb = nullptr, void *u = nullptr) {
    // Some of the record encoders reach into the record before they look
    // at it: a null record is refused here.
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return PEM_ASN1_write_bio(as_i2d<T, I2d>, label, bp, x, enc, kstr, klen, cb, u);
}

constexpr const char kDhLabel[] = "DH PARAMETERS";
constexpr const char kDhxLabel[] = "X9.42 DH PARAMETERS";

}  // namespace

extern "C" {

RSA *PEM_read_bio_RSAPrivateKey(BIO *bp, RSA **x, pem_password_cb *cb, void *u) {
    return read_private<RSA, EVP_PKEY_get1_RSA_inner, RSA_release>(bp, x, cb, u);
}

int PEM_write_bio_RSAPrivateKey(BIO *bp, const RSA *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                                pem_password_cb *cb, void *u) {
    return write_typed<RSA, i2d_RSA_private_key>("RSA PRIVATE KEY", bp, x, enc, kstr, klen, cb, u);
}

RSA *PEM_read_bio_RSAPublicKey(BIO *bp, RSA **x, pem_password_cb *cb, void *u) {
    return read_typed<RSA, d2i_RSA_public_key>(__func__, "RSA PUBLIC KEY", bp, x, cb, u);
}

int PEM_write_bio_RSAPublicKey(BIO *bp, const RSA *x) {
    return write_typed<RSA, i2d_RSA_public_key>("RSA PUBLIC KEY", bp, x);
}

RSA *PEM_read_bio_RSA_PUBKEY(BIO *bp, RSA **x, pem_password_cb *cb, void *u) {
    return read_typed<RSA, d2i_RSA_PUBKEY>(__func__, "PUBLIC KEY", bp, x, cb, u);
}

int PEM_write_bio_RSA_PUBKEY(BIO *bp, const RSA *x) { return write_typed<RSA, i2d_RSA_PUBKEY>("PUBLIC KEY", bp, x); }

DSA *PEM_read_bio_DSAPrivateKey(BIO *bp, DSA **x, pem_password_cb *cb, void *u) {
    return read_private<DSA, EVP_PKEY_get1_DSA_inner, DSA_release>(bp, x, cb, u);
}

int PEM_write_bio_DSAPrivateKey(BIO *bp, const DSA *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                                pem_password_cb *cb, void *u) {
    return write_typed<DSA, i2d_DSA_private_key>("DSA PRIVATE KEY", bp, x, enc, kstr, klen, cb, u);
}

DSA *PEM_read_bio_DSA_PUBKEY(BIO *bp, DSA **x, pem_password_cb *cb, void *u) {
    return read_typed<DSA, d2i_DSA_PUBKEY>(__func__, "PUBLIC KEY", bp, x, cb, u);
}

int PEM_write_bio_DSA_PUBKEY(BIO *bp, const DSA *x) { return write_typed<DSA, i2d_DSA_PUBKEY>("PUBLIC KEY", bp, x); }

DSA *PEM_read_bio_DSAparams(BIO *bp, DSA **x, pem_password_cb *cb, void *u) {
    return read_typed<DSA, d2i_DSA_params>(__func__, "DSA PARAMETERS", bp, x, cb, u);
}

int PEM_write_bio_DSAparams(BIO *bp, const DSA *x) { return write_typed<DSA, i2d_DSA_params>("DSA PARAMETERS", bp, x); }

EC_KEY *PEM_read_bio_ECPrivateKey(BIO *bp, EC_KEY **x, pem_password_cb *cb, void *u) {
    return read_private<EC_KEY, EVP_PKEY_get1_EC_KEY_inner, EC_KEY_release>(bp, x, cb, u);
}

int PEM_write_bio_ECPrivateKey(BIO *bp, const EC_KEY *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                               pem_password_cb *cb, void *u) {
    return write_typed<EC_KEY, i2d_ECPrivateKey>("EC PRIVATE KEY", bp, x, enc, kstr, klen, cb, u);
}

EC_KEY *PEM_read_bio_EC_PUBKEY(BIO *bp, EC_KEY **x, pem_password_cb *cb, void *u) {
    return read_typed<EC_KEY, d2i_EC_PUBKEY>(__func__, "PUBLIC KEY", bp, x, cb, u);
}

int PEM_write_bio_EC_PUBKEY(BIO *bp, const EC_KEY *x) {
    return write_typed<EC_KEY, i2d_EC_PUBKEY>("PUBLIC KEY", bp, x);
}

EC_GROUP *PEM_read_bio_ECPKParameters(BIO *bp, EC_GROUP **x, pem_password_cb *cb, void *u) {
    return read_typed<EC_GROUP, d2i_ECPKParameters>(__func__, "EC PARAMETERS", bp, x, cb, u);
}

int PEM_write_bio_ECPKParameters(BIO *bp, const EC_GROUP *x) {
    return write_typed<EC_GROUP, i2d_ECPKParameters>("EC PARAMETERS", bp, x);
}

// The label rule lets "DH PARAMETERS" take an X9.42 block too; the block's
// own label picks the decoder.
DH *PEM_read_bio_DHparams(BIO *bp, DH **x, pem_password_cb *cb, void *u) {
    return read_block<DH>(__func__, kDhLabel, bp, cb, u, [x](const char *name, const unsigned char **p, long len) {
        return name != nullptr && std::strcmp(name, kDhxLabel) == 0 ? d2i_DH_x942_params(x, p, len)
                                                                    : d2i_DH_domain_params(x, p, len);
    });
}

int PEM_write_bio_DHparams(BIO *bp, const DH *x) { return write_typed<DH, i2d_DH_domain_params>(kDhLabel, bp, x); }

int PEM_write_bio_DHxparams(BIO *bp, const DH *x) { return write_typed<DH, i2d_DH_x942_params>(kDhxLabel, bp, x); }

}  // extern "C"
