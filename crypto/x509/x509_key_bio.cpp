// Key formats as DER through I/O streams: public-key records, encrypted and
// plain PKCS#8, key objects as SubjectPublicKeyInfo or private keys, and
// the RSA, DSA and EC key records in their own forms and as
// SubjectPublicKeyInfo (each record handed out with one reference for the
// caller).
// Each reader takes one whole DER element from the stream and decodes it
// (an optional cell receives the result, or supplies one to reuse); each
// writer encodes the object and writes it all: 1, or 0.
//
// The public forms go through the codec's readers and writers (the item
// ones, or the function-pointer ones with small typed adapters).  The
// private-key forms, and the automatic reader that may meet one, read and
// write through buffers that are wiped before they are freed: a private
// key's DER must not stay behind in freed memory.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"
#include "internal/x509.h"

namespace {

// One DER element from the stream, handed to decode (cursor, length); the
// element is wiped and freed after.
template <class T, class Decode>
T *read_der(BIO *bp, Decode decode) {
    BUF_MEM *b = nullptr;
    const int len = bp == nullptr ? -1 : asn1_d2i_read_bio(bp, &b);
    if (len < 0) {
        return nullptr;
    }
    kvrl::own::BufMem der(b);
    const auto *p = reinterpret_cast<const unsigned char *>(b->data);
    return decode(&p, static_cast<long>(len));
}

// The DER that encode (output cell, as i2d writes a new buffer into a null
// cell) makes, written whole; the buffer is wiped and freed after.
template <class Encode>
int write_der(BIO *bp, Encode encode) {
    if (bp == nullptr) {
        return 0;
    }
    unsigned char *der = nullptr;
    const int n = encode(&der);
    if (n <= 0 || der == nullptr) {
        if (der != nullptr) {
            KVRL_FREE(der);
        }
        return 0;
    }
    int done = 0;
    while (done < n) {
        const int w = BIO_write(bp, der + done, n - done);
        if (w <= 0) {
            break;
        }
        done += w;
    }
    KVRL_CLEAR_FREE(der, static_cast<size_t>(n));
    return done == n ? 1 : 0;
}

template <class T>
T *read_item(BIO *bp, T **x, const ASN1_ITEM *it) {
    return read_der<T>(bp, [&](const unsigned char **p, long len) {
        return reinterpret_cast<T *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(x), p, len, it));
    });
}

template <class T>
int write_item(BIO *bp, const T *x, const ASN1_ITEM *it) {
    return write_der(
        bp, [&](unsigned char **out) { return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(x), out, it); });
}

// A key record through its typed decoder and encoder, over the caller's
// cell as d2i does.
template <class T, T *(*D2i)(T **, const unsigned char **, long)>
T *read_typed(BIO *bp, T **x) {
    return read_der<T>(bp, [x](const unsigned char **p, long len) { return D2i(x, p, len); });
}

template <class T, int (*I2d)(const T *, unsigned char **)>
int write_typed(BIO *bp, const T *x) {
    if (x == nullptr) {
        return 0;
    }
    return write_der(bp, [x](unsigned char **out) { return I2d(x, out); });
}

// Adapters handing a typed constructor, decoder and encoder to the codec's
// function-pointer reader and writer (ASN1_d2i_bio, ASN1_i2d_bio).
template <class T, T *(*New)()>
void *new_of() {
    return New();
}

template <class T, T *(*D2i)(T **, const unsigned char **, long)>
void *d2i_of(void **x, const unsigned char **p, long len) {
    return D2i(reinterpret_cast<T **>(x), p, len);
}

template <class T, int (*I2d)(const T *, unsigned char **)>
int i2d_of(const void *x, unsigned char **out) {
    return I2d(static_cast<const T *>(x), out);
}

// A public key form through the codec's function-pointer reader, over the
// caller's cell.
template <class T, T *(*New)(), T *(*D2i)(T **, const unsigned char **, long)>
T *read_public(BIO *bp, T **x) {
    if (bp == nullptr) {
        return nullptr;
    }
    return static_cast<T *>(ASN1_d2i_bio(new_of<T, New>, d2i_of<T, D2i>, bp, reinterpret_cast<void **>(x)));
}

template <class T, int (*I2d)(const T *, unsigned char **)>
int write_public(BIO *bp, const T *x) {
    if (bp == nullptr || x == nullptr) {
        return 0;
    }
    return ASN1_i2d_bio(i2d_of<T, I2d>, bp, x);
}

int i2d_pubkey(const EVP_PKEY *k, unsigned char **out) { return i2d_PUBKEY(k, out); }

EVP_PKEY *d2i_pubkey(EVP_PKEY **a, const unsigned char **p, long len) { return d2i_PUBKEY(a, p, len); }

}  // namespace

extern "C" {

// Public and encrypted records hold no secret: the codec's item reader and
// writer serve them as they are.
X509_PUBKEY *d2i_X509_PUBKEY_bio(BIO *bp, X509_PUBKEY **xpk) {
    return static_cast<X509_PUBKEY *>(ASN1_item_d2i_bio(X509_PUBKEY_it(), bp, xpk));
}

int i2d_X509_PUBKEY_bio(BIO *bp, const X509_PUBKEY *xpk) { return ASN1_item_i2d_bio(X509_PUBKEY_it(), bp, xpk); }

X509_SIG *d2i_X509_SIG_bio(BIO *bp, X509_SIG **p8) {
    return static_cast<X509_SIG *>(ASN1_item_d2i_bio(X509_SIG_it(), bp, p8));
}

int i2d_X509_SIG_bio(BIO *bp, const X509_SIG *p8) { return ASN1_item_i2d_bio(X509_SIG_it(), bp, p8); }

PKCS8_PRIV_KEY_INFO *d2i_PKCS8_PRIV_KEY_INFO_bio(BIO *bp, PKCS8_PRIV_KEY_INFO **p8inf) {
    return read_item(bp, p8inf, PKCS8_PRIV_KEY_INFO_it());
}

int i2d_PKCS8_PRIV_KEY_INFO_bio(BIO *bp, const PKCS8_PRIV_KEY_INFO *p8inf) {
    return write_item(bp, p8inf, PKCS8_PRIV_KEY_INFO_it());
}

int i2d_PKCS8PrivateKeyInfo_bio(BIO *bp, const EVP_PKEY *key) {
    PKCS8_PRIV_KEY_INFO *p8inf = EVP_PKEY2PKCS8(key);
    if (p8inf == nullptr) {
        return 0;
    }
    const int r = i2d_PKCS8_PRIV_KEY_INFO_bio(bp, p8inf);
    PKCS8_PRIV_KEY_INFO_free(p8inf);
    return r;
}

EVP_PKEY *d2i_PUBKEY_ex_bio(BIO *bp, EVP_PKEY **a, KVRL_LIB_CTX *libctx, const char *propq) {
    return read_der<EVP_PKEY>(
        bp, [&](const unsigned char **p, long len) { return d2i_PUBKEY_ex(a, p, len, libctx, propq); });
}

EVP_PKEY *d2i_PUBKEY_bio(BIO *bp, EVP_PKEY **a) { return read_public<EVP_PKEY, EVP_PKEY_new, d2i_pubkey>(bp, a); }

int i2d_PUBKEY_bio(BIO *bp, const EVP_PKEY *pkey) { return write_public<EVP_PKEY, i2d_pubkey>(bp, pkey); }

EVP_PKEY *d2i_PrivateKey_ex_bio(BIO *bp, EVP_PKEY **a, KVRL_LIB_CTX *libctx, const char *propq) {
    return read_der<EVP_PKEY>(
        bp, [&](const unsigned char **p, long len) { return d2i_AutoPrivateKey_ex(a, p, len, libctx, propq); });
}

EVP_PKEY *d2i_PrivateKey_bio(BIO *bp, EVP_PKEY **a) { return d2i_PrivateKey_ex_bio(bp, a, nullptr, nullptr); }

int i2d_PrivateKey_bio(BIO *bp, const EVP_PKEY *pkey) {
    return write_der(bp, [&](unsigned char **out) { return i2d_PrivateKey(pkey, out); });
}

RSA *d2i_RSAPrivateKey_bio(BIO *bp, RSA **rsa) { return read_typed<RSA, d2i_RSA_private_key>(bp, rsa); }

int i2d_RSAPrivateKey_bio(BIO *bp, const RSA *rsa) { return write_typed<RSA, i2d_RSA_private_key>(bp, rsa); }

RSA *d2i_RSAPublicKey_bio(BIO *bp, RSA **rsa) { return read_public<RSA, RSA_create, d2i_RSA_public_key>(bp, rsa); }

int i2d_RSAPublicKey_bio(BIO *bp, const RSA *rsa) { return write_public<RSA, i2d_RSA_public_key>(bp, rsa); }

RSA *d2i_RSA_PUBKEY_bio(BIO *bp, RSA **rsa) { return read_public<RSA, RSA_create, d2i_RSA_PUBKEY>(bp, rsa); }

int i2d_RSA_PUBKEY_bio(BIO *bp, const RSA *rsa) { return write_public<RSA, i2d_RSA_PUBKEY>(bp, rsa); }

DSA *d2i_DSAPrivateKey_bio(BIO *bp, DSA **dsa) { return read_typed<DSA, d2i_DSA_private_key>(bp, dsa); }

int i2d_DSAPrivateKey_bio(BIO *bp, const DSA *dsa) { return write_typed<DSA, i2d_DSA_private_key>(bp, dsa); }

DSA *d2i_DSA_PUBKEY_bio(BIO *bp, DSA **dsa) { return read_public<DSA, DSA_create, d2i_DSA_PUBKEY>(bp, dsa); }

int i2d_DSA_PUBKEY_bio(BIO *bp, const DSA *dsa) { return write_public<DSA, i2d_DSA_PUBKEY>(bp, dsa); }

EC_KEY *d2i_EC_PUBKEY_bio(BIO *bp, EC_KEY **eckey) {
    return read_public<EC_KEY, EC_KEY_create, d2i_EC_PUBKEY>(bp, eckey);
}

int i2d_EC_PUBKEY_bio(BIO *bp, const EC_KEY *eckey) { return write_public<EC_KEY, i2d_EC_PUBKEY>(bp, eckey); }

EC_KEY *d2i_ECPrivateKey_bio(BIO *bp, EC_KEY **eckey) { return read_typed<EC_KEY, d2i_ECPrivateKey>(bp, eckey); }

int i2d_ECPrivateKey_bio(BIO *bp, const EC_KEY *eckey) { return write_typed<EC_KEY, i2d_ECPrivateKey>(bp, eckey); }

}  // extern "C"
