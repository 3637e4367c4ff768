// The envelope-layer calls that the ASN.1 item utilities and the signing
// of item values make.  Digests are real; key objects are not built yet,
// so until they are the signing and verifying calls raise
// ERR_R_UNSUPPORTED (library ASN.1) and fail: signatures and verifications
// over items fail cleanly instead of pretending to succeed.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>

#include <cstddef>

namespace kvrl::asn1::evp {

// EVP_Digest of data with md (fetched by name with libctx and propq when
// md is a legacy descriptor): true and the digest in out.
[[nodiscard]] bool digest(const EVP_MD *md, const unsigned char *data, size_t len, unsigned char *out,
                          unsigned int *outlen, KVRL_LIB_CTX *libctx, const char *propq) noexcept;

// A digest-signing or -verifying context bound to key (and id), initialised
// with md: EVP_DigestSignInit_by_md / EVP_DigestVerifyInit_by_md.
EVP_MD_CTX *sign_context(EVP_PKEY *key, const EVP_MD *md, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                         const char *propq) noexcept;
EVP_MD_CTX *verify_context(EVP_PKEY *key, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx,
                           const char *propq) noexcept;
void context_free(EVP_MD_CTX *ctx) noexcept;

// EVP_DigestSign of tbs: the signature in a new buffer (*sig, *siglen).
[[nodiscard]] bool digest_sign(EVP_MD_CTX *ctx, const unsigned char *tbs, size_t tbslen, unsigned char **sig,
                               size_t *siglen) noexcept;
// EVP_DigestVerify: 1 verified, 0 not, -1 error.
int digest_verify(EVP_MD_CTX *ctx, const X509_ALGOR *alg, const unsigned char *sig, size_t siglen,
                  const unsigned char *tbs, size_t tbslen, KVRL_LIB_CTX *libctx, const char *propq) noexcept;
// Whether the context carries a key context and a key.
bool context_ready(const EVP_MD_CTX *ctx) noexcept;

// EVP_PKEY_release.
void release_key(EVP_PKEY *key) noexcept;

}  // namespace kvrl::asn1::evp
