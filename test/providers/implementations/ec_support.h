// Test support for the EC, ECDH and ECDSA implementations through EVP:
// parameter arrays made by the library's builder (numbers in the
// platform's own byte order), EC keys from a curve name and hexadecimal
// values, and the curve names of the vector files.
#pragma once

#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <kovrel/bn.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kvrl_test::ec {

using namespace kvrl_test::pkey;

// A parameter array put together entry by entry.
class Builder {
  public:
    Builder() : bld_(KVRL_PARAM_BLD_create()) {}
    ~Builder() {
        KVRL_PARAM_BLD_release(bld_);
        for (BIGNUM *b : numbers_) {
            BN_free(b);
        }
    }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    Builder &text(const char *key, const char *value) {
        EXPECT_EQ(KVRL_PARAM_BLD_push_utf8_string(bld_, key, value, 0), 1) << key;
        return *this;
    }
    // The builder reads the bytes when it makes the array: a copy is kept
    // until then.
    Builder &octets(const char *key, const Bytes &value) {
        const Bytes &copy = octets_.emplace_back(value);
        EXPECT_EQ(KVRL_PARAM_BLD_push_octet_string(bld_, key, copy.data(), copy.size()), 1) << key;
        return *this;
    }
    Builder &number(const char *key, const std::string &hex) {
        BIGNUM *b = nullptr;
        EXPECT_GT(BN_hex2bn(&b, hex.c_str()), 0) << key;
        numbers_.push_back(b);
        EXPECT_EQ(KVRL_PARAM_BLD_push_BN(bld_, key, b), 1) << key;
        return *this;
    }
    Builder &integer(const char *key, int value) {
        EXPECT_EQ(KVRL_PARAM_BLD_push_int(bld_, key, value), 1) << key;
        return *this;
    }
    Params build() { return Params(KVRL_PARAM_BLD_to_param(bld_)); }

  private:
    KVRL_PARAM_BLD *bld_;
    std::vector<BIGNUM *> numbers_;
    std::deque<Bytes> octets_;
};

// The generation settings of a curve.
inline Params curve(const char *group) { return Builder().text("group", group).build(); }

// An EC key of the type name on the curve: the encoded public point (may be
// empty) and the private scalar in hexadecimal (may be empty; the public
// point is then computed); null when the import refuses them.
inline Key ec_key(const char *group, const Bytes &pub, const std::string &priv = "", const char *type = "EC") {
    Builder b;
    b.text("group", group);
    if (!pub.empty()) {
        b.octets("pub", pub);
    }
    if (!priv.empty()) {
        b.number("priv", priv);
    }
    Params p = b.build();
    return from_params(type, priv.empty() ? kPublicSelection : kPairSelection, p.get());
}

// The uncompressed point (x, y), each coordinate padded to n bytes (one
// longer than that stays as it is: the point is then no point).
inline Bytes uncompressed(const std::string &x, const std::string &y, size_t n) {
    Bytes out{0x04};
    for (const std::string *c : {&x, &y}) {
        Bytes v = from_hex(std::string(c->size() % 2, '0') + *c);
        while (v.size() > n && v.front() == 0) {
            v.erase(v.begin());
        }
        out.insert(out.end(), n > v.size() ? n - v.size() : 0, 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// The library's names of the curves the vector files name.
inline const char *curve_name(const std::string &name) {
    static const std::map<std::string, const char *> kNames = {
        {"secp160k1", "secp160k1"},
        {"secp192r1", "prime192v1"},
        {"secp224r1", "secp224r1"},
        {"secp256r1", "prime256v1"},
        {"secp256k1", "secp256k1"},
        {"secp384r1", "secp384r1"},
        {"secp521r1", "secp521r1"},
        {"brainpoolP224r1", "brainpoolP224r1"},
        {"brainpoolP256r1", "brainpoolP256r1"},
        {"brainpoolP320r1", "brainpoolP320r1"},
        {"brainpoolP384r1", "brainpoolP384r1"},
        {"brainpoolP512r1", "brainpoolP512r1"},
        {"sect283k1", "sect283k1"},
        {"sect283r1", "sect283r1"},
        {"sect409k1", "sect409k1"},
        {"sect409r1", "sect409r1"},
        {"sect571k1", "sect571k1"},
        {"sect571r1", "sect571r1"},
        {"P-192", "P-192"},
        {"P-224", "P-224"},
        {"P-256", "P-256"},
        {"P-384", "P-384"},
        {"P-521", "P-521"},
        {"K-163", "K-163"},
        {"B-163", "B-163"},
    };
    const auto it = kNames.find(name);
    EXPECT_NE(it, kNames.end()) << name;
    return it != kNames.end() ? it->second : "";
}

// The byte length of a curve's field elements.
inline size_t field_bytes(EVP_PKEY *key) {
    int degree = 0;
    EXPECT_EQ(EVP_PKEY_get_integer_param(key, "field-degree", &degree), 1);
    return (static_cast<size_t>(degree) + 7) / 8;
}

}  // namespace kvrl_test::ec
