// ECDH (SEC 1 section 3.3.1): the shared secret is the x-coordinate of the
// private scalar times the peer's point, with the cofactor variant of
// section 3.3.2 when the key asks for it.
#include "internal/ec_key.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "ec_local.h"
#include "internal/bridge.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

extern "C" {

int ECDH_compute_key(void *out, size_t out_len, const EC_POINT *peer, const EC_KEY *key, kvrl_ecdh_kdf_fn kdf) {
    if (key->key_ops->compute_shared_secret == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return 0;
    }
    if (static_cast<int32_t>(out_len) < 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_OUTPUT_LENGTH);
        return 0;
    }
    unsigned char *secret = nullptr;
    size_t secret_len = 0;
    if (!kvrl::call_app(key->key_ops->compute_shared_secret, &secret, &secret_len, peer, key)) {
        return 0;
    }
    if (kdf != nullptr) {
        // A KDF that fails leaves nothing a caller could take for a key.
        if (kvrl::call_app(kdf, secret, secret_len, out, &out_len) == nullptr) {
            KOVREL_mem_wipe(out, out_len);
            CRYPTO_mem_wipe_release(secret, secret_len, __FILE__, __LINE__);
            return 0;
        }
    } else {
        out_len = std::min(out_len, secret_len);
        std::memcpy(out, secret, out_len);
    }
    CRYPTO_mem_wipe_release(secret, secret_len, __FILE__, __LINE__);
    return static_cast<int>(out_len);
}

int kvrl_ecdh_compute_key(unsigned char **secret, size_t *secret_len, const EC_POINT *peer, const EC_KEY *key) {
    const EC_FIELD_METHOD *m = key->curve_group != nullptr ? key->curve_group->method : nullptr;
    if (m == nullptr || m->ecdh_secret == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CURVE_DOES_NOT_SUPPORT_ECDH);
        return 0;
    }
    return m->ecdh_secret(secret, secret_len, peer, key);
}

int kvrl_ecdh_simple_compute_key(unsigned char **secret, size_t *secret_len, const EC_POINT *peer, const EC_KEY *key) {
    const EC_GROUP *group = key->curve_group;
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(key->lib_ctx));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx.get());
    BIGNUM *x = nullptr;
    if (!frame.get(&x)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    struct Clear {
        BIGNUM *v;
        ~Clear() { BN_clear(v); }
    } clear_x{x};
    const BIGNUM *d = key->private_scalar;
    if (d == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return 0;
    }
    // A peer point off the curve (or of another curve) would have the
    // ladder compute on a weaker curve and give away bits of d.
    if (peer == nullptr || !kvrl::ec::compatible(group, peer) || EC_POINT_is_on_curve(group, peer, ctx.get()) != 1) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
        return 0;
    }
    const BIGNUM *scalar = d;
    if ((key->key_flags & EC_KEY_FLAG_COFACTOR_ECDH) != 0) {
        if (!EC_GROUP_fetch_cofactor(group, x, nullptr) || BN_is_zero(x)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return 0;
        }
        BN_set_flags(x, BN_FLG_CONSTTIME);
        if (!BN_mul(x, x, d, ctx.get())) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return 0;
        }
        scalar = x;
    }
    kvrl::ec::PointHolder point(EC_POINT_new(group), true);
    if (point.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    if (!EC_POINT_mul(group, point.get(), nullptr, peer, scalar, ctx.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_ARITHMETIC_FAILURE);
        return 0;
    }
    if (!EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_ARITHMETIC_FAILURE);
        return 0;
    }
    const size_t field_len = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(field_len));
    if (buf == nullptr) {
        return 0;
    }
    // Written left-padded at the field's length: the secret's length tells
    // nothing of its leading zeros.
    if (BN_bn2binpad(x, buf, static_cast<int>(field_len)) != static_cast<int>(field_len)) {
        KVRL_CLEAR_FREE(buf, field_len);
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *secret = buf;
    *secret_len = field_len;
    return 1;
}

}  // extern "C"
