// Signing, verifying and digesting certificates, and their DER through I/O
// streams.  Signing marks the body modified first, so that it is encoded
// from its fields; verifying and digesting a decoded certificate use the
// bytes it was decoded from.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/x509v3.h"
#include "internal/mem.h"

#include <cstring>

namespace {

constexpr unsigned kXofLength = 64;
constexpr int kNidRsassaPss = 912, kNidEd25519 = 1087, kNidEd448 = 1088, kNidSha1 = 64;

// The outcome of a signature check inside the library; the C calls answer
// it as 1, 0 or -1.
enum class Verdict : int { error = -1, invalid = 0, valid = 1 };

Verdict verdict_of(int rv) { return rv > 0 ? Verdict::valid : (rv == 0 ? Verdict::invalid : Verdict::error); }

// Refuses to sign a body that holds an empty key identifier (the key
// identifier methods make one for "none": it must not go out), and makes
// a body with extensions version 3.
[[nodiscard]] bool prepare_body(X509 *x) {
    const KOVREL_SK *exts = x->cert_info.extensions;
    for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
        if (kvrl_ignored_x509_extension(static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, i)), 0)) {
            return false;
        }
    }
    if (KOVREL_sk_count(exts) > 0 && !X509_set_version(x, 2)) {
        return false;
    }
    kvrl::x509::mark_modified(x);
    return true;
}

// The digest a PSS signature algorithm names (SHA-1 when its parameters
// leave it out, as RFC 8017 section A.2.3 says); 0 when its parameters do
// not decode.
int pss_hash_nid(const X509_ALGOR *alg) {
    const ASN1_TYPE *param = alg->parameter;
    if (param == nullptr || param->type != V_ASN1_SEQUENCE || param->value.sequence == nullptr) {
        return 0;
    }
    const unsigned char *p = param->value.sequence->data;
    RSA_PSS_PARAMS *pss = d2i_RSA_PSS_params(nullptr, &p, param->value.sequence->length);
    if (pss == nullptr) {
        return 0;
    }
    const int nid = pss->hashAlgorithm != nullptr ? OBJ_obj2nid(pss->hashAlgorithm->algorithm) : kNidSha1;
    RSA_PSS_PARAMS_release(pss);
    return nid;
}

}  // namespace

extern "C" {

int X509_sign(X509 *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!prepare_body(x)) {
        return 0;
    }
    return ASN1_item_sign_ex(X509_CINF_it(), &x->cert_info.signature, &x->sig_alg, &x->signature, &x->cert_info,
                             nullptr, pkey, md, x->libctx, x->propq);
}

int X509_sign_ctx(X509 *x, EVP_MD_CTX *ctx) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!prepare_body(x)) {
        return 0;
    }
    return ASN1_item_sign_ctx(X509_CINF_it(), &x->cert_info.signature, &x->sig_alg, &x->signature, &x->cert_info, ctx);
}

int X509_verify(X509 *x, EVP_PKEY *pkey) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return static_cast<int>(Verdict::error);
    }
    // RFC 5280 section 4.1.1.2: the outer algorithm must be the one the
    // signed body names.
    if (X509_ALGOR_cmp(&x->sig_alg, &x->cert_info.signature) != 0) {
        return static_cast<int>(Verdict::invalid);
    }
    const Verdict v = verdict_of(ASN1_item_verify_ex(X509_CINF_it(), &x->sig_alg, &x->signature, &x->cert_info,
                                                     x->distinguishing_id, pkey, x->libctx, x->propq));
    return static_cast<int>(v);
}

// SHA-1 comes from the fingerprint the extension cache took, while the
// body it was taken over is unchanged; a certificate changed since is
// digested afresh.
int X509_digest(const X509 *cert, const EVP_MD *md, unsigned char *data, unsigned int *len) {
    if (cert == nullptr || md == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (EVP_MD_is_a(md, "SHA1") && kvrl::x509::cache_published(cert) &&
        (kvrl::x509::ext_flags_of(cert) & EXFLAG_NO_FINGERPRINT) == 0 && cert->cert_info.enc.modified == 0) {
        if (len != nullptr) {
            *len = sizeof cert->sha1_digest;
        }
        std::memcpy(data, cert->sha1_digest, sizeof cert->sha1_digest);
        return 1;
    }
    if (!EVP_MD_xof(md)) {
        return ASN1_item_digest_ex(X509_it(), md, const_cast<X509 *>(cert), data, len, cert->libctx, cert->propq);
    }
    // An extendable-output digest (SHAKE256, which X509_digest_sig picks
    // for Ed448) has no fixed size for a one-shot digest to give: it is
    // taken to 64 bytes, the most a digest buffer of EVP_MAX_MD_SIZE holds
    // and twice Ed448's strength.
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) {
        return 0;
    }
    kvrl::OwnedBlock<unsigned char> owned(der);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), der, static_cast<size_t>(n)) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), data, kXofLength) != 1) {
        return 0;
    }
    if (len != nullptr) {
        *len = kXofLength;
    }
    return 1;
}

ASN1_OCTET_STRING *X509_digest_sig(const X509 *cert, EVP_MD **md_used, int *md_is_fallback) {
    if (md_used != nullptr) {
        *md_used = nullptr;
    }
    if (md_is_fallback != nullptr) {
        *md_is_fallback = 0;
    }
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    int mdnid = 0, pknid = 0;
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdnid, &pknid)) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_SIGID_ALGS);
        return nullptr;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md;
    if (mdnid != 0) {
        md.reset(EVP_MD_fetch(cert->libctx, OBJ_nid2sn(mdnid), cert->propq));
        if (md == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_ALGORITHM);
            return nullptr;
        }
    } else if (pknid == kNidRsassaPss) {
        const int hash = pss_hash_nid(&cert->sig_alg);
        if (hash == 0) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_ALGORITHM);
            return nullptr;
        }
        md.reset(EVP_MD_fetch(cert->libctx, OBJ_nid2sn(hash), cert->propq));
        if (md == nullptr) {
            return nullptr;
        }
    } else if (pknid == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_ALGORITHM);
        return nullptr;
    } else {
        // RFC 5929 section 4.1: a signature without its own hash is bound
        // with SHA-256, or with the hash the Edwards curve signs with.
        const char *name = pknid == kNidEd25519 ? "SHA512" : (pknid == kNidEd448 ? "SHAKE256" : "SHA256");
        md.reset(EVP_MD_fetch(cert->libctx, name, cert->propq));
        if (md == nullptr) {
            return nullptr;
        }
        if (md_is_fallback != nullptr) {
            *md_is_fallback = 1;
        }
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, md.get(), hash, &len)) {
        return nullptr;
    }
    ASN1_OCTET_STRING *new_hash = ASN1_OCTET_STRING_new();
    if (new_hash == nullptr || !ASN1_OCTET_STRING_set(new_hash, hash, static_cast<int>(len))) {
        ASN1_OCTET_STRING_free(new_hash);
        return nullptr;
    }
    if (md_used != nullptr) {
        *md_used = md.release();
    }
    return new_hash;
}

int X509_pubkey_digest(const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len) {
    const unsigned char *bits = nullptr;
    int bitslen = 0;
    if (data == nullptr || !X509_PUBKEY_get0_components(nullptr, &bits, &bitslen, nullptr, data->cert_info.key) ||
        bits == nullptr) {
        return 0;
    }
    return EVP_Digest(bits, static_cast<size_t>(bitslen), md, len, type, nullptr);
}

X509 *d2i_X509_bio(BIO *bp, X509 **x509) { return static_cast<X509 *>(ASN1_item_d2i_bio(X509_it(), bp, x509)); }

int i2d_X509_bio(BIO *bp, const X509 *x509) { return ASN1_item_i2d_bio(X509_it(), bp, x509); }

// A GET of one DER record: no proxy settings, no callback, no headers,
// any content type, at most max_len bytes.
static ASN1_VALUE *load_http(const char *url, BIO *bio, BIO *rbio, int timeout, const ASN1_ITEM *it, size_t max_len) {
    BIO *mem =
        KVRL_HTTP_get(url, nullptr, nullptr, bio, rbio, nullptr, nullptr, 1024, nullptr, nullptr, 1, max_len, timeout);
    if (mem == nullptr) {
        return nullptr;
    }
    ASN1_VALUE *v = static_cast<ASN1_VALUE *>(ASN1_item_d2i_bio(it, mem, nullptr));
    BIO_free(mem);
    return v;
}

X509 *X509_load_http(const char *url, BIO *bio, BIO *rbio, int timeout) {
    return reinterpret_cast<X509 *>(load_http(url, bio, rbio, timeout, X509_it(), KVRL_HTTP_DEFAULT_MAX_CERT_LEN));
}

X509_CRL *X509_CRL_load_http(const char *url, BIO *bio, BIO *rbio, int timeout) {
    return reinterpret_cast<X509_CRL *>(
        load_http(url, bio, rbio, timeout, X509_CRL_it(), KVRL_HTTP_DEFAULT_MAX_CRL_LEN));
}

}  // extern "C"
