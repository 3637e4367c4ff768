// SM2 (GB/T 32918): signatures with the user-identity digest Z
// (part 2) and public-key encryption (part 4), over an EC_KEY of the SM2
// curve or any prime-field group.  Errors are raised in the SM2 library.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/evp.h>

#include "internal/ecdsa.h"

#include <cstddef>
#include <cstdint>

// The DER structure "SM2_Ciphertext": SEQUENCE { C1x INTEGER, C1y
// INTEGER, C3 OCTET STRING (the hash), C2 OCTET STRING (the masked
// message) }.
struct SM2_Ciphertext_st {
    BIGNUM *C1x;
    BIGNUM *C1y;
    ASN1_OCTET_STRING *C3;
    ASN1_OCTET_STRING *C2;
};
typedef struct SM2_Ciphertext_st SM2_Ciphertext;

extern "C" {

const ASN1_ITEM *SM2_Ciphertext_it(void);
SM2_Ciphertext *SM2_Ciphertext_new(void);
void SM2_Ciphertext_free(SM2_Ciphertext *c);
SM2_Ciphertext *d2i_SM2_Ciphertext(SM2_Ciphertext **c, const unsigned char **in, long len);
int i2d_SM2_Ciphertext(const SM2_Ciphertext *c, unsigned char **out);

// Z = digest(ENTL || id || a || b || xG || yG || xA || yA) into out (the
// digest's size); a null id is the default "1234567812345678".  1/0 ("id
// too large" above 8190 bytes).
int kvrl_sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len, const EC_KEY *key);

// Signs / verifies a message: e = digest(Z || message), then the
// signature on e.  A new value or null; 1 valid, 0 otherwise.
ECDSA_SIG_VALUE *kvrl_sm2_sign_message(const EC_KEY *key, const EVP_MD *digest, const uint8_t *id, size_t id_len,
                                       const uint8_t *msg, size_t msg_len);
int kvrl_sm2_verify_message(const EC_KEY *key, const EVP_MD *digest, const ECDSA_SIG_VALUE *sig, const uint8_t *id,
                            size_t id_len, const uint8_t *msg, size_t msg_len);

// The signature on e = the big-endian integer of dgst, as DER: 1, or -1
// on failure (no size query: sig must hold ECDSA_sig_max_der_size bytes).
// CT: only the sizes and the number of draws leak.
int kvrl_sm2_internal_sign(const unsigned char *dgst, int dgstlen, unsigned char *sig, unsigned int *siglen,
                           EC_KEY *key);
// 1 valid, 0 invalid, -1 error (a signature that is not exactly the DER
// encoding of its value, trailing bytes included).
int kvrl_sm2_internal_verify(const unsigned char *dgst, int dgstlen, const unsigned char *sig, int siglen, EC_KEY *key);

// 1 when the private scalar d satisfies 1 <= d <= n - 2 (1 + d invertible).
int kvrl_sm2_key_private_check(const EC_KEY *key);

// The largest DER size of the ciphertext of a message of msg_len bytes: 1/0.
int kvrl_sm2_ciphertext_size(const EC_KEY *key, const EVP_MD *digest, size_t msg_len, size_t *ct_size);
// The length of C2 in a DER ciphertext (nothing after it): 1/0 ("invalid
// encoding").
int kvrl_sm2_plaintext_size(const unsigned char *ct, size_t ct_size, size_t *pt_size);
// Encrypts msg (not empty) into ciphertext_buf (*ciphertext_len bytes,
// zeroed first; the DER length on return): 1/0.
int kvrl_sm2_encrypt(const EC_KEY *key, const EVP_MD *digest, const uint8_t *msg, size_t msg_len,
                     uint8_t *ciphertext_buf, size_t *ciphertext_len);
// Decrypts into ptext_buf (*ptext_len bytes; C2's length on return); a
// ciphertext with bytes after its DER structure is refused ("invalid
// encoding").  On failure the buffer is zeroed.  1/0.  CT: the comparison of C3 and the
// work on the shared point; only the sizes and the verdict leak.
int kvrl_sm2_decrypt(const EC_KEY *key, const EVP_MD *digest, const uint8_t *ciphertext, size_t ciphertext_len,
                     uint8_t *ptext_buf, size_t *ptext_len);

}  // extern "C"
