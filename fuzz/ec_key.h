// The fixed EC keys of the ECDSA and SM2 targets: a private scalar and its
// public point on a built-in curve, made once.
#pragma once

#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/ec.h>

#include "internal/ec_key.h"

inline EC_KEY *fixed_ec_key(int nid, const char *private_hex) {
    EC_KEY *key = EC_KEY_for_curve_nid(nid);
    BIGNUM *d = nullptr;
    FUZZ_CHECK(key != nullptr && BN_hex2bn(&d, private_hex) > 0);
    const EC_GROUP *g = EC_KEY_get0_curve_group(key);
    EC_POINT *q = EC_POINT_new(g);
    FUZZ_CHECK(q != nullptr && EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr) == 1 &&
               EC_KEY_store_private_bn(key, d) == 1 && EC_KEY_store_public_point(key, q) == 1);
    EC_POINT_release(q);
    BN_free(d);
    return key;
}
