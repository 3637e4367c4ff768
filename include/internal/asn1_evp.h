// The envelope-layer calls that the ASN.1 item utilities and the signing
// of item values make: digests, the digest-and-sign contexts for a key, the
// AlgorithmIdentifiers of a signature (the provider's, or those a legacy
// key's method sets or that the signature table gives), and digest-and-sign
// and -verify over an encoded body.  Errors are raised in the ASN.1
// library.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>

#include <cstddef>

namespace kvrl::asn1::evp {

// EVP_Digest of data with md (fetched by name with libctx and propq when
// md is a legacy descriptor): true and the digest in out.
[[nodiscard]] bool digest(const EVP_MD *md, const unsigned char *data, size_t len, unsigned char *out,
                          unsigned int *outlen, KVRL_LIB_CTX *libctx, const char *propq) noexcept;

// A digest context bound to a new key context for key (with the
// distinguishing id when given) in libctx: for signing, initialised with
// md; for verifying, initialised later by verify_setup.  null on failure,
// with "EVP lib" when a context cannot be made, or the init's errors.
// context_free releases both contexts.
EVP_MD_CTX *sign_context(EVP_PKEY *key, const EVP_MD *md, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                         const char *propq) noexcept;
EVP_MD_CTX *verify_context(EVP_PKEY *key, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                           const char *propq) noexcept;
void context_free(EVP_MD_CTX *ctx) noexcept;

// Whether the context carries a key context and a key.
bool context_ready(const EVP_MD_CTX *ctx) noexcept;

// The signing steps before the body is signed: the AlgorithmIdentifiers
// given (either may be null) set from the provider's "algorithm-id", by a
// legacy key's item_sign, or from the signature table by the digest and
// key type.  -1 failed (raised); 0 go on and sign; above 0 the legacy
// method made the whole signature, of that length.
int sign_algorithms(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, X509_ALGOR *algor1, X509_ALGOR *algor2,
                    ASN1_BIT_STRING *signature) noexcept;
// EVP_DigestSign of tbs: the signature in a new buffer (*sig, *siglen).
[[nodiscard]] bool digest_sign(EVP_MD_CTX *ctx, const unsigned char *tbs, size_t tbslen, unsigned char **sig,
                               size_t *siglen) noexcept;

// The verification steps before the body is checked: the algorithm of alg
// split into digest and key type, the key's type checked and the context
// set up for it (a legacy key's item_verify may do everything); the
// digest fetched for it in fetched (EVP_MD_free after the verification).
// With done clear: 1, ready.  With done set, the final answer: -1 a
// structural error, 0 not verified, 1 a legacy method verified.
int verify_setup(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, const X509_ALGOR *alg,
                 const ASN1_BIT_STRING *signature, KVRL_LIB_CTX *libctx, const char *propq, EVP_MD *&fetched,
                 bool &done) noexcept;
// EVP_DigestVerify: 1 verified; otherwise its answer, with "EVP lib".
int digest_verify(EVP_MD_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                  size_t tbslen) noexcept;

// EVP_PKEY_release.
void release_key(EVP_PKEY *key) noexcept;

}  // namespace kvrl::asn1::evp
