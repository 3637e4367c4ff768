// Signing and verifying item values: the body's DER signed or checked
// through the envelope layer's digest-and-sign (internal/asn1_evp.h), with
// the AlgorithmIdentifiers of the signature filled in or read.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/asn1.h"
#include "internal/asn1_evp.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

using namespace kvrl::asn1;

// The body's DER: its length, or 0 or less with the error raised.
int encode_body(const ASN1_ITEM *it, const void *data, unsigned char **out) {
    // Both callers pass a null *out, so the encoder allocates the buffer; it then belongs to the
    // caller, who releases it with KVRL_CLEAR_FREE.
    const int len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(data), out, it);
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (*out == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    return len;
}

// Shared by the verify entry points. The result is whatever verify_setup or digest_verify returns,
// or -1 when the body yields no DER, so a nonzero result must not be read as success.
int item_verify(const ASN1_ITEM *it, const X509_ALGOR *alg, const ASN1_BIT_STRING *signature, const void *data,
                EVP_MD_CTX *ctx, KVRL_LIB_CTX *libctx, const char *propq) {
    EVP_MD *md = nullptr;
    bool done = false;
    int ret = evp::verify_setup(ctx, it, data, alg, signature, libctx, propq, md, done);
    // When verify_setup sets done, its ret is the final answer; otherwise both branches below
    // overwrite ret.
    if (!done) {
        unsigned char *buf = nullptr;
        const int inl = encode_body(it, data, &buf);
        if (inl <= 0) {
            ret = -1;
        } else {
            ret = evp::digest_verify(ctx, signature->data, static_cast<size_t>(signature->length), buf,
                                     static_cast<size_t>(inl));
        }
        // The release depends on the pointer, not on inl, so a buffer left behind with a refused
        // length is still freed. The size is then 0, because a negative inl must not reach the
        // cast to size_t.
        if (buf != nullptr) {
            KVRL_CLEAR_FREE(buf, static_cast<size_t>(inl > 0 ? inl : 0));
        }
    }
    EVP_MD_free(md);
    return ret;
}

}  // namespace

extern "C" {

// Signs with a context that the caller has set up and still owns afterwards; returns the signature
// length in bytes, or 0 on failure. sign_algorithms must run before the body is encoded, since an
// AlgorithmIdentifier can lie inside the signed body, as it does in a certificate.
int ASN1_item_sign_ctx(const ASN1_ITEM *it, X509_ALGOR *algor1, X509_ALGOR *algor2, ASN1_BIT_STRING *signature,
                       const void *data, EVP_MD_CTX *ctx) {
    if (!evp::context_ready(ctx)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_CONTEXT_NOT_INITIALISED);
        return 0;
    }
    const int r = evp::sign_algorithms(ctx, it, data, algor1, algor2, signature);
    // A nonzero r ends the call: a positive one is returned as the result, a negative one becomes
    // 0. Only 0 goes on to encode and sign here.
    if (r != 0) {
        return r > 0 ? r : 0;
    }
    unsigned char *buf_in = nullptr;
    const int inl = encode_body(it, data, &buf_in);
    if (inl <= 0) {
        return 0;
    }
    unsigned char *sig = nullptr;
    size_t siglen = 0;
    const bool ok = evp::digest_sign(ctx, buf_in, static_cast<size_t>(inl), &sig, &siglen);
    KVRL_CLEAR_FREE(buf_in, static_cast<size_t>(inl));
    if (!ok) {
        return 0;
    }
    // The signature string takes over sig and drops its former bytes, so sig is not freed here.
    ASN1_STRING_set0(signature, sig, static_cast<int>(siglen));
    // An explicit count of 0 records that the BIT STRING ends on a byte boundary, even if the last
    // signature byte ends in zero bits.
    kvrl_asn1_string_set_bits_left(signature, 0);
    return static_cast<int>(siglen);
}

int ASN1_item_sign_ex(const ASN1_ITEM *it, X509_ALGOR *algor1, X509_ALGOR *algor2, ASN1_BIT_STRING *signature,
                      const void *data, const ASN1_OCTET_STRING *id, EVP_PKEY *pkey, const EVP_MD *md,
                      KVRL_LIB_CTX *libctx, const char *propq) {
    // This context lives for one call only and is freed whether or not signing succeeds.
    EVP_MD_CTX *ctx = evp::sign_context(pkey, md, id, libctx, propq);
    if (ctx == nullptr) {
        return 0;
    }
    const int rv = ASN1_item_sign_ctx(it, algor1, algor2, signature, data, ctx);
    evp::context_free(ctx);
    return rv;
}

int ASN1_item_sign(const ASN1_ITEM *it, X509_ALGOR *algor1, X509_ALGOR *algor2, ASN1_BIT_STRING *signature,
                   const void *data, EVP_PKEY *pkey, const EVP_MD *md) {
    return ASN1_item_sign_ex(it, algor1, algor2, signature, data, nullptr, pkey, md, nullptr, nullptr);
}

int ASN1_item_verify_ctx(const ASN1_ITEM *it, const X509_ALGOR *alg, const ASN1_BIT_STRING *signature, const void *data,
                         EVP_MD_CTX *ctx) {
    return item_verify(it, alg, signature, data, ctx, nullptr, nullptr);
}

int ASN1_item_verify_ex(const ASN1_ITEM *it, const X509_ALGOR *alg, const ASN1_BIT_STRING *signature, const void *data,
                        const ASN1_OCTET_STRING *id, EVP_PKEY *pkey, KVRL_LIB_CTX *libctx, const char *propq) {
    // Failure to make the context gives -1, the same value item_verify returns for a body that
    // cannot be encoded.
    EVP_MD_CTX *ctx = evp::verify_context(pkey, id, libctx, propq);
    if (ctx == nullptr) {
        return -1;
    }
    const int rv = item_verify(it, alg, signature, data, ctx, libctx, propq);
    evp::context_free(ctx);
    return rv;
}

int ASN1_item_verify(const ASN1_ITEM *it, const X509_ALGOR *alg, const ASN1_BIT_STRING *signature, const void *data,
                     EVP_PKEY *pkey) {
    return ASN1_item_verify_ex(it, alg, signature, data, nullptr, pkey, nullptr, nullptr);
}

}  // extern "C"
