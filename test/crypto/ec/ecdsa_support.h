// Helpers of the ECDSA and SM2 tests: owned keys and signature values, keys
// from hexadecimal numbers, digests by name and the numbers of a DER
// signature.
#pragma once

#include "test/crypto/ec/ec_helpers.h"
#include "test/support/json.h"

#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/ecdsa.h"

#include <cstring>
#include <utility>

namespace ec_test {

using Bytes = std::vector<uint8_t>;
using kvrl_test::Json;

struct KeyFree {
    void operator()(EC_KEY *k) const { EC_KEY_release(k); }
};
using Key = std::unique_ptr<EC_KEY, KeyFree>;
struct SigFree {
    void operator()(ECDSA_SIG_VALUE *s) const { ECDSA_SIG_VALUE_release(s); }
};
using Sig = std::unique_ptr<ECDSA_SIG_VALUE, SigFree>;
struct MdFree {
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
using Md = std::unique_ptr<EVP_MD, MdFree>;

inline Bytes digest(const std::string &name, const Bytes &msg) {
    Md md(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    EXPECT_NE(md, nullptr) << name;
    if (md == nullptr) {
        return {};
    }
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), d.data(), &n, md.get(), nullptr));
    d.resize(n);
    return d;
}

// A key of the curve with the private scalar d and the public point (x,
// y), each left out when empty; null when the point is not on the curve.
inline Key key_of(int nid, const std::string &d, const std::string &x, const std::string &y) {
    Key key(EC_KEY_for_curve_nid(nid));
    EXPECT_NE(key, nullptr) << nid;
    if (key == nullptr) {
        return key;
    }
    if (!d.empty()) {
        Bn priv = hex(d);
        EXPECT_EQ(1, EC_KEY_store_private_bn(key.get(), priv.get()));
    }
    if (!x.empty()) {
        const EC_GROUP *g = EC_KEY_get0_curve_group(key.get());
        Point p(EC_POINT_new(g));
        Bn bx = hex(x), by = hex(y);
        if (EC_POINT_set_affine_coordinates(g, p.get(), bx.get(), by.get(), nullptr) != 1 ||
            EC_KEY_store_public_point(key.get(), p.get()) != 1) {
            key.reset();
        }
    }
    return key;
}

inline Key generated_key(int nid) {
    Key key(EC_KEY_for_curve_nid(nid));
    EXPECT_NE(key, nullptr) << nid;
    if (key != nullptr && EC_KEY_generate_key(key.get()) != 1) {
        ADD_FAILURE() << "key generation on " << nid;
        key.reset();
    }
    return key;
}

// Hexadecimal text in the library's form (upper case, no leading zeros).
inline std::string norm(const std::string &h) { return hex_of(hex(h).get()); }

// r and s of a DER signature, as norm() writes them.
inline std::pair<std::string, std::string> rs_of(const unsigned char *der, unsigned int len) {
    const unsigned char *p = der;
    Sig s(d2i_ECDSA_SIG_VALUE(nullptr, &p, static_cast<long>(len)));
    EXPECT_NE(s, nullptr);
    if (s == nullptr) {
        return {};
    }
    return {hex_of(ECDSA_SIG_VALUE_get0_r(s.get())), hex_of(ECDSA_SIG_VALUE_get0_s(s.get()))};
}

inline std::string hex_of_point_x(const EC_KEY *key) {
    return affine(EC_KEY_get0_curve_group(key), EC_KEY_get0_public_point(key)).first;
}
inline std::string hex_of_point_y(const EC_KEY *key) {
    return affine(EC_KEY_get0_curve_group(key), EC_KEY_get0_public_point(key)).second;
}

}  // namespace ec_test
