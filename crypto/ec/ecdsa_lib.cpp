// The ECDSA entry points: the public calls, which run the key's operations
// record (an application's record through the callback bridge), and the
// built-in record's ECDSA slots, which run the group's field method or
// wrap its values in DER.
#include "internal/ecdsa.h"

#include <kovrel/bn.h>

#include "internal/bridge.h"
#include "internal/der.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// The field method of the key's group, or null.
const EC_FIELD_METHOD *field_method(const EC_KEY *key) {
    // A null key and a key without a curve both come out as null, so each slot below covers them
    // and a missing method with one test.
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    return group != nullptr ? group->method : nullptr;
}

}  // namespace

// Encodes value again and compares the result with the len bytes at der. DER gives a value just
// one encoding, so over-long integers and trailing bytes are refused: a 70-byte signature followed
// by one stray byte gives n = 70 against len = 71. The length test precedes memcmp, which keeps
// the comparison inside both buffers.
bool kvrl::ec::is_sole_der(const ECDSA_SIG_VALUE *value, const unsigned char *der, int len) {
    unsigned char *again = nullptr;
    const int n = i2d_ECDSA_SIG_VALUE(value, &again);
    const bool same = n > 0 && n == len && std::memcmp(der, again, static_cast<size_t>(n)) == 0;
    KVRL_FREE(again);
    return same;
}

extern "C" {

// ---------------------------------------------------------------------------
// Public calls.

ECDSA_SIG_VALUE *ECDSA_do_sign_ex(const unsigned char *dgst, int dlen, const BIGNUM *kinv, const BIGNUM *r,
                                  EC_KEY *key) {
    const EC_KEY_OPS *ops = EC_KEY_get_ops(key);
    if (ops->sign_value == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return nullptr;
    }
    return kvrl::call_app(ops->sign_value, dgst, dlen, kinv, r, key);
}

ECDSA_SIG_VALUE *ECDSA_do_sign_nosetup(const unsigned char *dgst, int dlen, EC_KEY *key) {
    return ECDSA_do_sign_ex(dgst, dlen, nullptr, nullptr, key);
}

int ECDSA_sign_ex(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                  const BIGNUM *kinv, const BIGNUM *r, EC_KEY *key) {
    const EC_KEY_OPS *ops = EC_KEY_get_ops(key);
    if (ops->sign_der == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return 0;
    }
    return kvrl::call_app(ops->sign_der, type, dgst, dlen, sig, siglen, kinv, r, key);
}

int ECDSA_sign_nosetup(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                       EC_KEY *key) {
    return ECDSA_sign_ex(type, dgst, dlen, sig, siglen, nullptr, nullptr, key);
}

// The pair handed back belongs to one nonce and serves one signature: two different digests signed
// with the same pair let the private key be computed from the signatures. The values go on to
// ECDSA_do_sign_ex or ECDSA_sign_ex as kinv and r.
int ECDSA_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp) {
    const EC_KEY_OPS *ops = EC_KEY_get_ops(key);
    if (ops->precompute_sign == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return 0;
    }
    return kvrl::call_app(ops->precompute_sign, key, ctx, kinvp, rp);
}

// The built-in arithmetic answers 1 for a valid signature, 0 for an invalid one and -1 for an
// error. Callers must compare with 1, as -1 also counts as true.
int ECDSA_do_verify(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key) {
    const EC_KEY_OPS *ops = EC_KEY_get_ops(key);
    if (ops->verify_value == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return -1;
    }
    return kvrl::call_app(ops->verify_value, dgst, dlen, sig, key);
}

int ECDSA_verify(int type, const unsigned char *dgst, int dlen, const unsigned char *sig, int siglen, EC_KEY *key) {
    const EC_KEY_OPS *ops = EC_KEY_get_ops(key);
    if (ops->verify_der == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return -1;
    }
    return kvrl::call_app(ops->verify_der, type, dgst, dlen, sig, siglen, key);
}

// ---------------------------------------------------------------------------
// The built-in record's slots.

int kvrl_ecdsa_sign_setup(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp) {
    const EC_FIELD_METHOD *m = field_method(key);
    if (m == nullptr || m->ecdsa_prepare == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_ECDSA);
        return 0;
    }
    return m->ecdsa_prepare(key, ctx, kinvp, rp);
}

ECDSA_SIG_VALUE *kvrl_ecdsa_sign_sig(const unsigned char *dgst, int dlen, const BIGNUM *kinv, const BIGNUM *r,
                                     EC_KEY *key) {
    const EC_FIELD_METHOD *m = field_method(key);
    if (m == nullptr || m->ecdsa_sign == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_ECDSA);
        return nullptr;
    }
    return m->ecdsa_sign(dgst, dlen, kinv, r, key);
}

int kvrl_ecdsa_verify_sig(const unsigned char *dgst, int dlen, const ECDSA_SIG_VALUE *sig, EC_KEY *key) {
    const EC_FIELD_METHOD *m = field_method(key);
    if (m == nullptr || m->ecdsa_verify == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_ECDSA);
        return 0;
    }
    return m->ecdsa_verify(dgst, dlen, sig, key);
}

int kvrl_ecdsa_der_sign(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                        const BIGNUM *kinv, const BIGNUM *r, EC_KEY *key) {
    (void)type;
    // A size query without a full pair of set-up values makes no signature and reports the upper
    // bound, which the real length may fall below. With both values given, a null sig still signs,
    // and the encoding step reports the exact length.
    if (sig == nullptr && (kinv == nullptr || r == nullptr)) {
        *siglen = static_cast<unsigned int>(ECDSA_sig_max_der_size(key));
        return 1;
    }
    // Goes back through the public call, so a sign_value slot set by an application also serves
    // DER signing.
    const kvrl::own::EcdsaSig value(ECDSA_do_sign_ex(dgst, dlen, kinv, r, key));
    if (!value) {
        *siglen = 0;
        return 0;
    }
    unsigned char *p = sig;
    // The encoder moves the pointer it is given, hence the copy p. A null sig must be passed as a
    // null out: the address of a null pointer asks the encoder to allocate, as is_sole_der does.
    // No buffer size is passed, so sig needs room for ECDSA_sig_max_der_size(key) bytes.
    const int n = i2d_ECDSA_SIG_VALUE(value.get(), sig != nullptr ? &p : nullptr);
    if (n < 0) {
        // A failed encoding is a failed signature, not a length of -1.
        *siglen = 0;
        return 0;
    }
    *siglen = static_cast<unsigned int>(n);
    return 1;
}

int kvrl_ecdsa_der_verify(int type, const unsigned char *dgst, int dlen, const unsigned char *sig, int siglen,
                          EC_KEY *key) {
    (void)type;
    kvrl::own::EcdsaSig value(ECDSA_SIG_VALUE_create());
    if (!value) {
        return -1;
    }
    // The decoder advances p, while sig stays at the first byte for the comparison below.
    const unsigned char *p = sig;
    ECDSA_SIG_VALUE *raw = value.get();
    if (sig == nullptr || d2i_ECDSA_SIG_VALUE(&raw, &p, siglen) == nullptr) {
        return -1;
    }
    // Parsing alone does not prove that the input is the canonical encoding of all siglen bytes;
    // anything else is an error, not a mismatch.
    if (!kvrl::ec::is_sole_der(value.get(), sig, siglen)) {
        return -1;
    }
    return ECDSA_do_verify(dgst, dlen, value.get(), key);
}

int ECDSA_sig_max_der_size(const EC_KEY *key) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    // Without a usable order there is no bound, and 0 says so. For a 256-bit order the DER maximum
    // is 2 + 2 x (2 + 33) = 72 bytes, the 33rd byte being the zero that keeps an integer positive.
    if (order == nullptr || BN_is_zero(order)) {
        return 0;
    }
    return kvrl_dsa_sig_max_der_size(order);
}

}  // extern "C"
