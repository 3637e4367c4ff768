// ECDSA inside the library (SEC 1 section 4.1, X9.62): the signature value
// record, its DER form, signing and verification over an EC_KEY, and the
// X9.63 key derivation that ECDH and SM2 encryption run.
#pragma once

#include <kovrel/ec.h>
#include <kovrel/evp.h>

#include "internal/ec.h"
#include "internal/ec_key.h"

#include <cstddef>

// The nonce kinds of the signing set-up (besides a uniform random one when
// no digest is given): RFC 6979's deterministic nonce, and a nonce hashed
// from the key, the digest and fresh random bytes.
constexpr unsigned int KVRL_ECDSA_NONCE_HEDGED = 0;
constexpr unsigned int KVRL_ECDSA_NONCE_DETERMINISTIC = 1;

extern "C" {

// The public calls: each runs one slot of the key's operations record; a
// missing slot raises "operation not supported" and gives 0 (null), -1
// for the two verifications.  Signing with given (kinv, r) uses them
// once; without, the set-up draws them.  Verifications give 1 valid,
// 0 invalid, -1 error.
ECDSA_SIG_VALUE *ECDSA_do_sign_ex(const unsigned char *dgst, int dlen, const BIGNUM *kinv, const BIGNUM *r,
                                  EC_KEY *key);
ECDSA_SIG_VALUE *ECDSA_do_sign_nosetup(const unsigned char *dgst, int dlen, EC_KEY *key);
// DER signature into sig; with a null sig and no (kinv, r) only the
// largest length is stored in *siglen.  type plays no part.
int ECDSA_sign_ex(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                  const BIGNUM *kinv, const BIGNUM *r, EC_KEY *key);
int ECDSA_sign_nosetup(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                       EC_KEY *key);
// (k^-1, r) for a later signature: 1/0.
int ECDSA_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp);
int ECDSA_do_verify(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key);
// Accepts only the DER encoding of the value, with nothing after it
// (anything else: -1).
int ECDSA_verify(int type, const unsigned char *dgst, int dlen, const unsigned char *sig, int siglen, EC_KEY *key);

// The built-in operations record's ECDSA slots: the first three run the
// group's field-method slots ("curve does not support ecdsa" without one;
// the verification then gives 0), the last two wrap them in DER.
int kvrl_ecdsa_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp);
ECDSA_SIG_VALUE *kvrl_ecdsa_sign_sig(const unsigned char *dgst, int dlen, const BIGNUM *kinv, const BIGNUM *r,
                                     EC_KEY *key);
int kvrl_ecdsa_verify_sig(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key);
int kvrl_ecdsa_der_sign(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                        const BIGNUM *kinv, const BIGNUM *r, EC_KEY *key);
int kvrl_ecdsa_der_verify(int type, const unsigned char *dgst, int dlen, const unsigned char *sig, int siglen,
                          EC_KEY *key);

// The field methods' ECDSA slots.  The set-up draws a uniform random
// nonce; signing without (kinv, r) draws a nonce hashed from the key, the
// digest and fresh random bytes, up to ten times while s = 0.
// CT (signing and set-up): only the sizes and the number of draws leak.
int kvrl_ecdsa_random_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp);
ECDSA_SIG_VALUE *kvrl_ecdsa_simple_sign_sig(const unsigned char *dgst, int dlen, const BIGNUM *kinv, const BIGNUM *r,
                                            EC_KEY *key);
int kvrl_ecdsa_simple_verify_sig(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key);

// A DER signature into sig (*siglen its length) with a nonce from the key
// and the digest: RFC 6979 over the digest named digestname for nonce type
// KVRL_ECDSA_NONCE_DETERMINISTIC, else hedged with fresh random bytes.
// 1/0 ("passed a null parameter" for a null sig, "invalid digest" for a
// null digestname).
int kvrl_ecdsa_deterministic_sign(const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                                  EC_KEY *key, unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx,
                                  const char *propq);

// The largest DER length of a signature of the key's group (r = s = the
// order), 0 when the key, its group or the order is missing.
int ECDSA_sig_max_der_size(const EC_KEY *key);

// X9.63 KDF (SEC 1 section 3.6.1) through the provider KDF "X963KDF":
// outlen bytes from the secret and the shared info with the digest md.
// 1, or 0 (the envelope's errors stand; out is not cleared).
int kvrl_ecdh_x963_kdf_derive(unsigned char *out, size_t outlen, const unsigned char *secret, size_t secret_len,
                              const unsigned char *info, size_t info_len, const EVP_MD *md, KVRL_LIB_CTX *libctx,
                              const char *propq);
int kvrl_ecdh_x963_kdf_plain(unsigned char *out, size_t outlen, const unsigned char *secret, size_t secret_len,
                             const unsigned char *info, size_t info_len, const EVP_MD *md);

}  // extern "C"

// What the ECDSA and SM2 signers share.
namespace kvrl::ec {

// dst = src as exactly n words, the words past src's top read as zero by
// masks (src's top may itself be secret), flagged constant-time.  CT: only
// n leaks.
[[nodiscard]] bool ct_words(BIGNUM *dst, const BIGNUM *src, int n);

// x = the affine x-coordinate of k x G for a secret k, by the ladder.  The
// ladder's output coordinates carry its random projective factor: they are
// made public before the affine conversion (the signers publish a value
// made from x).  1/0; a point that cannot be made raises EC 0x80010 in
// lib, a failed product or conversion raises reason in lib, both under the
// caller's name (func).
[[nodiscard]] bool secret_multiple_x(const EC_GROUP *group, const BIGNUM *k, BIGNUM *x, BN_CTX *ctx, int lib,
                                     int reason, const char *func);

// Whether value re-encodes to exactly the len bytes at der: only the one
// DER encoding of a value, with nothing after it, is taken.
[[nodiscard]] bool is_sole_der(const ECDSA_SIG_VALUE *value, const unsigned char *der, int len);

// Makes the coordinates of a ladder's output public for the constant-time
// check: they carry its random projective factor (the affine values made
// from them are not blinded).
void declassify_point(const EC_POINT *point);

}  // namespace kvrl::ec
