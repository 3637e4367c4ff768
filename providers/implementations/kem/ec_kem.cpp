// DHKEM(P-256, HKDF-SHA256), DHKEM(P-384, HKDF-SHA384) and DHKEM(P-521,
// HKDF-SHA512) of RFC 9180 section 4.1 through the KEM contract, in base
// and authenticated modes, over EC_KEY keys held by reference: the NIST
// curves' family of the shared DHKEM (dhkem.h).  Public keys travel as
// uncompressed points (SerializePublicKey, section 7.1.1); the
// Diffie-Hellman value is the x-coordinate of the shared point, of the
// field's length.
#include "dhkem.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/ec.h>

#include "internal/ec.h"
#include "internal/ec_key.h"
#include "internal/handout.h"
#include "internal/owned.h"

namespace {

// The public point must be there; so must the private scalar when one is
// needed, and a scalar that is there must not be zero.
[[nodiscard]] bool eckey_check(const EC_KEY *key, bool need_private) {
    if (EC_KEY_get0_public_point(key) == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return false;
    }
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    if (d == nullptr) {
        return !need_private;
    }
    // The key's setter keeps the scalar in 1..order-1; only its word count
    // is read here.
    return !BN_is_zero(d);
}

// An empty key of like's library context, property query and group.
kvrl::Owned<EC_KEY, EC_KEY_release> key_like(const EC_KEY &like) {
    kvrl::Owned<EC_KEY, EC_KEY_release> key(EC_KEY_new_for_libctx(kvrl_ec_key_libctx(&like), kvrl_ec_key_propq(&like)));
    if (!key || EC_KEY_assign_group(key.get(), EC_KEY_get0_curve_group(&like)) != 1) {
        return nullptr;
    }
    EC_KEY_set_point_form(key.get(), EC_POINT_FORM_UNCOMPRESSED);
    return key;
}

// The x-coordinate of own's scalar times peer's point: Nsk bytes (the
// field's length on the three curves) into out of maxout bytes; the
// peer's point is checked first.  CT: through the constant-time ECDH
// routine.
int generate_ecdhkm(const EC_KEY *own, const EC_KEY *peer, uint8_t *out, size_t maxout, size_t Nsk) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(own);
    if (Nsk != (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8 || maxout < Nsk) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_LENGTH, "secretsz invalid");
        return 0;
    }
    kvrl::own::BnCtx bn(BN_CTX_new_ex(kvrl_ec_key_libctx(own)));
    if (!bn || kvrl_ec_key_public_check(peer, bn.get()) != 1) {
        return 0;
    }
    return ECDH_compute_key(out, Nsk, EC_KEY_get0_public_point(peer), own, nullptr) == static_cast<int>(Nsk) ? 1 : 0;
}

struct EcFamily {
    using Key = EC_KEY;
    static constexpr const char *kSetDecoder = "eckem_set_ctx_params_decoder";
    using Owned = kvrl::own::EcKey;

    static bool add_ref(EC_KEY *key) { return EC_KEY_add_ref(key) != 0; }
    static void release(EC_KEY *key) { EC_KEY_release(key); }

    static bool recipient_fits(const EC_KEY *key, bool need_private) { return eckey_check(key, need_private); }

    static const KVRL_HPKE_KEM_INFO *kem_info(const EC_KEY *key) {
        const EC_GROUP *group = EC_KEY_get0_curve_group(key);
        const char *curve = group != nullptr ? EC_curve_nid_to_nist_name(EC_GROUP_get_curve_nid(group)) : nullptr;
        return curve != nullptr ? kvrl_HPKE_KEM_INFO_find_curve(curve) : nullptr;
    }

    static bool sender_fits(const EC_KEY *recipient, const EC_KEY *sender, bool need_private) {
        kvrl::own::BnCtx bn(BN_CTX_new_ex(kvrl_ec_key_libctx(recipient)));
        const EC_GROUP *theirs = EC_KEY_get0_curve_group(sender);
        if (!bn) {
            return false;
        }
        if (theirs == nullptr || EC_GROUP_compare(EC_KEY_get0_curve_group(recipient), theirs, bn.get()) != 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISMATCHING_DOMAIN_PARAMETERS);
            return false;
        }
        return eckey_check(sender, need_private);
    }

    static bool encode_public(const EC_KEY *key, const KVRL_HPKE_KEM_INFO &info, uint8_t *out) {
        const EC_POINT *q = EC_KEY_get0_public_point(key);
        return q != nullptr && EC_POINT_point2oct(EC_KEY_get0_curve_group(key), q, EC_POINT_FORM_UNCOMPRESSED, out,
                                                  info.Npk, nullptr) == info.Npk;
    }

    static void raise_bad_public(const char *text) { KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "%s", text); }

    static bool dh(const EC_KEY *own, const EC_KEY *peer, const KVRL_HPKE_KEM_INFO &info, uint8_t *out) {
        return generate_ecdhkm(own, peer, out, info.Nsk, info.Nsk) == 1;
    }

    static kvrl::own::EcKey from_ikm(const EC_KEY &like, const uint8_t *ikm, size_t len) {
        kvrl::own::EcKey e = key_like(like);
        if (!e || kvrl_ec_key_generate_from_ikm(e.get(), ikm, len) != 1) {
            return kvrl::own::EcKey();
        }
        return e;
    }

    // Only the uncompressed form is a DHKEM encoding.
    static kvrl::own::EcKey from_enc(const EC_KEY &like, const uint8_t *enc, size_t len) {
        if (len == 0 || enc[0] != EC_POINT_FORM_UNCOMPRESSED) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "Invalid enc public key");
            return kvrl::own::EcKey();
        }
        kvrl::own::EcKey peer = key_like(like);
        if (!peer || EC_KEY_public_from_octets(peer.get(), enc, len, nullptr) != 1) {
            return kvrl::own::EcKey();
        }
        return peer;
    }
};

// The context of the NIST curves' DHKEM.
using ec_kem_ctx = kvrl::dhkem::Ctx<EcFamily>;

KVRL_DHKEM_ENTRIES(EcFamily, eckem)

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ec_kem_functions, KVRL_DHKEM_ROWS(EcFamily, eckem));
