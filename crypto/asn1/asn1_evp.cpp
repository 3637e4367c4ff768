// The envelope-layer calls of the item utilities and of the signing of
// item values (internal/asn1_evp.h).
#include "internal/asn1_evp.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"

namespace kvrl::asn1::evp {

namespace {

using kvrl::call_app;

// The AlgorithmIdentifier the provider reports for a signature operation,
// at most this long.
constexpr size_t kAlgorithmIdMax = 128;

// The legacy method of a key that has one (a type, no key management).
const EVP_PKEY_LEGACY_ASN1_METHOD *legacy_method_of(const EVP_PKEY *pkey) {
    // The key manager is tested first, so a key that has one is left to its provider even if
    // legacy_meth is set as well. The null returned then sends sign_algorithms to
    // provider_algorithms.
    return pkey->keymgmt == nullptr ? pkey->legacy_meth : nullptr;
}

EVP_PKEY_CTX *key_context_of(const EVP_MD_CTX *ctx) { return EVP_MD_CTX_get_pkey_ctx(ctx); }
// Needs a context that has a key context, which is why context_ready and verify_setup test
// key_context_of before they call this. The key is borrowed, not handed over.
EVP_PKEY *key_of(const EVP_MD_CTX *ctx) { return EVP_PKEY_CTX_get0_key(key_context_of(ctx)); }

// Each given identifier replaced by the one of the DER.
bool replace_from_der(X509_ALGOR *algor, const unsigned char *der, size_t len) {
    // An identifier that was not asked for counts as done, so a caller may want both filled, or
    // just one.
    if (algor == nullptr) {
        return true;
    }
    // The decoder moves the pointer it is given past what it reads, so it works on a copy.
    const unsigned char *in = der;
    X509_ALGOR *got = d2i_X509_ALGOR(nullptr, &in, static_cast<long>(len));
    if (got == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
        return false;
    }
    // The caller's structure stays where it is and only its contents change. The decoded one is a
    // temporary, freed whether the copy worked or not.
    const bool ok = X509_ALGOR_copy(algor, got) == 1;
    X509_ALGOR_free(got);
    return ok;
}

// The provider's AlgorithmIdentifier into the given ones.
int provider_algorithms(EVP_PKEY_CTX *pctx, X509_ALGOR *algor1, X509_ALGOR *algor2) {
    // Only a signing operation signs: a context set up for verification
    // reports an identifier too, but cannot make the signature.
    constexpr int kSigning = EVP_PKEY_OP_SIGN | EVP_PKEY_OP_SIGNCTX | EVP_PKEY_OP_SIGNMSG;
    if ((EVP_PKEY_CTX_get_op_code(pctx) & kSigning) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_CONTEXT_NOT_INITIALISED);
        return -1;
    }
    unsigned char der[kAlgorithmIdMax];
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", der, sizeof der), KVRL_PARAM_make_end()};
    if (EVP_PKEY_CTX_get_params(pctx, params) <= 0) {
        return -1;
    }
    // The query can succeed without the parameter having been filled in, so its result alone does
    // not prove that der holds anything. An unset or empty answer means that no identifier exists
    // for this digest and key.
    if (KVRL_PARAM_was_set(&params[0]) == 0 || params[0].return_size == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DIGEST_AND_KEY_TYPE_NOT_SUPPORTED);
        return -1;
    }
    const size_t len = params[0].return_size;
    // The first failure ends the chain: if algor1 cannot be replaced, algor2 is left alone, but if
    // algor2 fails, algor1 has already changed. Zero tells the caller of sign_algorithms that the
    // signature is still to be made.
    return replace_from_der(algor1, der, len) && replace_from_der(algor2, der, len) ? 0 : -1;
}

// The identifiers of the signature table for the digest and the key type.
int standard_algorithms(const EVP_MD_CTX *ctx, const EVP_PKEY *pkey, const EVP_PKEY_LEGACY_ASN1_METHOD *m,
                        X509_ALGOR *algor1, X509_ALGOR *algor2) {
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_CONTEXT_NOT_INITIALISED);
        return -1;
    }
    // An SM2 key is looked up under its own type, whatever id its method carries; other keys go by
    // the id of the method.
    const int pkey_id = EVP_PKEY_get_type_id(pkey) == EVP_PKEY_SM2 ? EVP_PKEY_SM2 : m->pkey_id;
    int signid = NID_UNDEF;
    // The table joins a digest and a key type into one signature identifier, as SHA-256 and RSA
    // give sha256WithRSAEncryption.
    if (!OBJ_find_sigid_by_algs(&signid, EVP_MD_get_type(md), pkey_id)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DIGEST_AND_KEY_TYPE_NOT_SUPPORTED);
        return -1;
    }
    // The flag of the method decides between parameters written as an explicit NULL and parameters
    // left out; the two encode differently.
    const int ptype = (m->pkey_flags & KVRL_PKEY_LEGACY_SIGPARAM_NULL) != 0 ? V_ASN1_NULL : V_ASN1_UNDEF;
    for (X509_ALGOR *a : {algor1, algor2}) {
        if (a != nullptr && !X509_ALGOR_set0(a, OBJ_nid2obj(signid), ptype, nullptr)) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

bool digest(const EVP_MD *md, const unsigned char *data, size_t len, unsigned char *out, unsigned int *outlen,
            KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    // A legacy descriptor has no implementation of its own: hash with the
    // one its name fetches under the caller's context and query.
    EVP_MD *fetched = nullptr;
    // A digest that already has a provider is used as it is, and libctx and propq then play no
    // part.
    if (md != nullptr && EVP_MD_get0_provider(md) == nullptr) {
        fetched = EVP_MD_fetch(libctx, EVP_MD_get0_name(md), propq);
        if (fetched == nullptr) {
            return false;
        }
        md = fetched;
    }
    const bool ok = EVP_Digest(data, len, out, outlen, md, nullptr) == 1;
    // md may point to the fetched digest, so this has to come after the hashing. Without a fetch
    // the pointer is null and nothing is freed.
    EVP_MD_free(fetched);
    return ok;
}

// Returns a context ready for digest_sign, or null. It has to be given back through context_free,
// because its key context is released separately.
EVP_MD_CTX *sign_context(EVP_PKEY *key, const EVP_MD *md, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                         const char *propq) noexcept {
    EVP_MD_CTX *ctx = evp_md_ctx_new_ex(key, id, libctx, propq);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (EVP_DigestSignInit_by_md(ctx, nullptr, md, nullptr, key) != 1) {
        context_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Only ties the key and the id to a context. No digest is chosen here, since it follows from the
// signature's algorithm, which verify_setup reads later.
EVP_MD_CTX *verify_context(EVP_PKEY *key, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                           const char *propq) noexcept {
    return evp_md_ctx_new_ex(key, id, libctx, propq);
}

void context_free(EVP_MD_CTX *ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    // The key context is reached through ctx, so it must be read before ctx is freed.
    EVP_PKEY_CTX *pctx = key_context_of(ctx);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_release(pctx);
}

bool context_ready(const EVP_MD_CTX *ctx) noexcept {
    // The order matters: each test makes the next call possible.
    return ctx != nullptr && key_context_of(ctx) != nullptr && key_of(ctx) != nullptr;
}

// Three kinds of result: 0 means that the identifiers are in place and the caller still has to
// sign, a positive number is the length of a signature that the key's method has already made, and
// -1 is failure. The context must have a key, as context_ready tests.
int sign_algorithms(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, X509_ALGOR *algor1, X509_ALGOR *algor2,
                    ASN1_BIT_STRING *signature) noexcept {
    EVP_PKEY *pkey = key_of(ctx);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = legacy_method_of(pkey);
    if (m == nullptr) {
        return provider_algorithms(key_context_of(ctx), algor1, algor2);
    }
    if (m->item_sign != nullptr) {
        // The method answers 1 when it has made the signature itself and 2 when it wants the
        // standard identifiers filled in below.
        const int r = call_app(m->item_sign, ctx, it, data, algor1, algor2, signature);
        if (r <= 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
            return -1;
        }
        if (r == 1) {
            // An empty signature becomes -1, because 0 would tell the caller to go on and sign.
            return signature->length > 0 ? signature->length : -1;
        }
        if (r != 2) {
            return 0;  // the method set the identifiers itself
        }
    }
    return standard_algorithms(ctx, pkey, m, algor1, algor2);
}

bool digest_sign(EVP_MD_CTX *ctx, const unsigned char *tbs, size_t tbslen, unsigned char **sig,
                 size_t *siglen) noexcept {
    size_t len = 0;
    // With no buffer the first call only asks how much room the signature may need.
    if (EVP_DigestSign(ctx, nullptr, &len, tbs, tbslen) <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return false;
    }
    // At least one byte is requested, as an allocation of zero bytes may return null and would
    // look like a failure.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len != 0 ? len : 1));
    if (buf == nullptr) {
        return false;
    }
    // The second call overwrites len with the length really used, which can be smaller, so the
    // allocated size is kept for clearing the whole buffer on failure. The outputs are written
    // only on success, and the caller then owns the buffer.
    const size_t size = len;
    if (EVP_DigestSign(ctx, buf, &len, tbs, tbslen) <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        KVRL_CLEAR_FREE(buf, size != 0 ? size : 1);
        return false;
    }
    *sig = buf;
    *siglen = len;
    return true;
}

// When done is true the return value is final. When it comes back false, with 1, the context is
// set up and digest_verify has to follow. A digest fetched here is left in fetched for the caller
// to free, also if a later step fails; fetched should come in null, because a scheme without a
// digest passes it on unchanged.
int verify_setup(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, const X509_ALGOR *alg,
                 const ASN1_BIT_STRING *signature, KVRL_LIB_CTX *libctx, const char *propq, EVP_MD *&fetched,
                 bool &done) noexcept {
    done = true;
    if (ctx == nullptr || key_context_of(ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_CONTEXT_NOT_INITIALISED);
        return -1;
    }
    EVP_PKEY *pkey = key_of(ctx);
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // The low three flag bits count the unused bits of the last byte. A signature is whole bytes,
    // so a count such as 3 is refused.
    if (signature->type == V_ASN1_BIT_STRING && (signature->flags & 0x7) != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_BIT_STRING_BITS_LEFT);
        return -1;
    }
    int mdnid = NID_UNDEF, pknid = NID_UNDEF;
    // Splits the signature identifier into digest and key type: sha256WithRSAEncryption gives
    // SHA-256 and RSA, while Ed25519 has no separate digest and leaves mdnid undefined.
    if (alg == nullptr || !OBJ_find_sigid_algs(OBJ_obj2nid(alg->algorithm), &mdnid, &pknid)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_SIGNATURE_ALGORITHM);
        return -1;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = legacy_method_of(pkey);
    // Without a digest in the identifier, only the method of a legacy key knows how to read it.
    // Keys with a key manager go on to the checks below.
    if (mdnid == NID_UNDEF && m != nullptr) {
        if (m->item_verify == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_SIGNATURE_ALGORITHM);
            return -1;
        }
        const int r = call_app(m->item_verify, ctx, it, data, alg, signature, pkey);
        // The method's own result is passed on, so zero and negative answers stay distinct.
        if (r <= 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
            return r;
        }
        if (r == 1) {
            return 1;
        }
        done = false;  // the method set the context up
        return 1;
    }
    if (mdnid == NID_UNDEF && pknid == EVP_PKEY_RSA_PSS) {
        // A plain RSA key can verify PSS signatures too, so both names are accepted; the general
        // check further down would look only for the name of pknid.
        if (!EVP_PKEY_has_type_name(pkey, "RSA") && !EVP_PKEY_has_type_name(pkey, "RSA-PSS")) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_PUBLIC_KEY_TYPE);
            return -1;
        }
        // The digest, salt length and mask come from the identifier's
        // RSASSA-PSS parameters (RFC 4055 section 3.1).
        if (kvrl_rsa_pss_to_ctx(ctx, nullptr, alg, pkey) <= 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        done = false;
        return 1;
    }
    const char *type = OBJ_nid2sn(pknid);
    // Keeps a signature made for one key type from being tried with a key of another, such as an
    // ECDSA identifier with an RSA key.
    if (type == nullptr || !EVP_PKEY_has_type_name(pkey, type)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_PUBLIC_KEY_TYPE);
        return -1;
    }
    if (mdnid != NID_UNDEF) {
        fetched = EVP_MD_fetch(libctx, OBJ_nid2sn(mdnid), propq);
        if (fetched == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM, "nid=0x%x", mdnid);
            return -1;
        }
    }
    if (EVP_DigestVerifyInit_by_md(ctx, nullptr, fetched, nullptr, pkey) <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return 0;
    }
    done = false;
    return 1;
}

int digest_verify(EVP_MD_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                  size_t tbslen) noexcept {
    const int r = EVP_DigestVerify(ctx, sig, siglen, tbs, tbslen);
    // Zero and negative results are kept apart for the caller, and any positive one becomes 1.
    if (r <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return r;
    }
    return 1;
}

void release_key(EVP_PKEY *key) noexcept { EVP_PKEY_release(key); }

}  // namespace kvrl::asn1::evp
