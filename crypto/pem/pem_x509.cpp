// Certificates, requests, revocation lists and the other records as PEM
// by type: each reader is the generic block read with one wanted label
// (whose older spellings the label rule accepts) joined to one DER
// decoder, each writer the generic block write with one label and one DER
// encoder.  A decoder failure is reported under the reader's own name, so
// that the queue tells which record did not decode.  Beside them, the PEM
// signing calls: a digest signed and given as one base64 line.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

// The bytes of the first block fitting label, decoded by d2i over the
// caller's object slot; "ASN1 lib" under func when they do not decode.
template <class T>
T *read_typed(const char *func, T *(*d2i)(T **, const unsigned char **, long), const char *label, BIO *bp, T **x,
              pem_password_cb *cb, void *u) {
    unsigned char *data = nullptr;
    long len = 0;
    if (!PEM_bytes_read_bio(&data, &len, nullptr, label, bp, cb, u)) {
        return nullptr;
    }
    const unsigned char *p = data;
    T *ret = d2i(x, &p, len);
    if (ret == nullptr) {
        kvrl_err_raise(ERR_LIB_PEM, ERR_R_ASN1_LIB, __FILE__, __LINE__, func, nullptr);
    }
    KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
    return ret;
}

// A typed encoder in the generic encoder's form.
template <class T, int (*I2d)(const T *, unsigned char **)>
int as_void_i2d(const void *x, unsigned char **out) {
    return I2d(static_cast<const T *>(x), out);
}

// One record written through its encoder, never encrypted.
template <class T, int (*I2d)(const T *, unsigned char **)>
int write_typed(const char *label, BIO *bp, const T *x) {
    return PEM_ASN1_write_bio(as_void_i2d<T, I2d>, label, bp, x, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace

extern "C" {

X509 *PEM_read_bio_X509(BIO *bp, X509 **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509, "CERTIFICATE", bp, x, cb, u);
}

X509 *PEM_read_bio_X509_AUX(BIO *bp, X509 **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509_AUX, "TRUSTED CERTIFICATE", bp, x, cb, u);
}

X509_REQ *PEM_read_bio_X509_REQ(BIO *bp, X509_REQ **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509_REQ, "CERTIFICATE REQUEST", bp, x, cb, u);
}

X509_CRL *PEM_read_bio_X509_CRL(BIO *bp, X509_CRL **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509_CRL, "X509 CRL", bp, x, cb, u);
}

X509_PUBKEY *PEM_read_bio_X509_PUBKEY(BIO *bp, X509_PUBKEY **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509_PUBKEY, "PUBLIC KEY", bp, x, cb, u);
}

NETSCAPE_CERT_SEQUENCE *PEM_read_bio_NETSCAPE_CERT_SEQUENCE(BIO *bp, NETSCAPE_CERT_SEQUENCE **x, pem_password_cb *cb,
                                                            void *u) {
    return read_typed(__func__, d2i_NETSCAPE_CERT_SEQUENCE, "CERTIFICATE", bp, x, cb, u);
}

X509_SIG *PEM_read_bio_PKCS8(BIO *bp, X509_SIG **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_X509_SIG, "ENCRYPTED PRIVATE KEY", bp, x, cb, u);
}

PKCS8_PRIV_KEY_INFO *PEM_read_bio_PKCS8_PRIV_KEY_INFO(BIO *bp, PKCS8_PRIV_KEY_INFO **x, pem_password_cb *cb, void *u) {
    return read_typed(__func__, d2i_PKCS8_PRIV_KEY_INFO, "PRIVATE KEY", bp, x, cb, u);
}

int PEM_write_bio_X509(BIO *bp, const X509 *x) { return write_typed<X509, i2d_X509>("CERTIFICATE", bp, x); }

int PEM_write_bio_X509_AUX(BIO *bp, const X509 *x) {
    return write_typed<X509, i2d_X509_AUX>("TRUSTED CERTIFICATE", bp, x);
}

int PEM_write_bio_X509_REQ(BIO *bp, const X509_REQ *x) {
    return write_typed<X509_REQ, i2d_X509_REQ>("CERTIFICATE REQUEST", bp, x);
}

int PEM_write_bio_X509_REQ_NEW(BIO *bp, const X509_REQ *x) {
    return write_typed<X509_REQ, i2d_X509_REQ>("NEW CERTIFICATE REQUEST", bp, x);
}

int PEM_write_bio_X509_CRL(BIO *bp, const X509_CRL *x) {
    return write_typed<X509_CRL, i2d_X509_CRL>("X509 CRL", bp, x);
}

int PEM_write_bio_X509_PUBKEY(BIO *bp, const X509_PUBKEY *x) {
    return write_typed<X509_PUBKEY, i2d_X509_PUBKEY>("PUBLIC KEY", bp, x);
}

int PEM_write_bio_NETSCAPE_CERT_SEQUENCE(BIO *bp, const NETSCAPE_CERT_SEQUENCE *x) {
    return write_typed<NETSCAPE_CERT_SEQUENCE, i2d_NETSCAPE_CERT_SEQUENCE>("CERTIFICATE", bp, x);
}

int PEM_write_bio_PKCS8(BIO *bp, const X509_SIG *x) {
    return write_typed<X509_SIG, i2d_X509_SIG>("ENCRYPTED PRIVATE KEY", bp, x);
}

int PEM_write_bio_PKCS8_PRIV_KEY_INFO(BIO *bp, const PKCS8_PRIV_KEY_INFO *x) {
    return write_typed<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>("PRIVATE KEY", bp, x);
}

int PEM_SignInit(EVP_MD_CTX *ctx, const EVP_MD *type) { return EVP_DigestInit_ex(ctx, type, nullptr); }

int PEM_SignUpdate(EVP_MD_CTX *ctx, const unsigned char *d, unsigned int cnt) { return EVP_DigestUpdate(ctx, d, cnt); }

int PEM_SignFinal(EVP_MD_CTX *ctx, unsigned char *sigret, unsigned int *siglen, EVP_PKEY *pkey) {
    if (sigret == nullptr || siglen == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const int size = EVP_PKEY_get_size(pkey);
    if (size <= 0) {
        return 0;
    }
    auto *sig = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size)));
    if (sig == nullptr) {
        return 0;
    }
    unsigned int n = 0;
    int ok = 0;
    if (EVP_SignFinal_plain(ctx, sig, &n, pkey) > 0 && n <= static_cast<unsigned int>(size)) {
        *siglen = static_cast<unsigned int>(EVP_EncodeBlock(sigret, sig, static_cast<int>(n)));
        ok = 1;
    }
    KVRL_FREE(sig);
    return ok;
}

}  // extern "C"
