// Test support: finite-field keys (DH, DHX, DSA) through EVP by name, made
// from hex numbers or generated on fixed domain parameters, for the key
// management, exchange, signature and peer tests.
#pragma once

#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <kovrel/bn.h>

#include <string>
#include <utility>
#include <vector>

namespace kvrl_test::ffc {

using pkey::Bytes;
using pkey::Ctx;
using pkey::Key;

struct BldFree {
    void operator()(KVRL_PARAM_BLD *b) const { KVRL_PARAM_BLD_release(b); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn hex_bn(const std::string &hex) {
    BIGNUM *b = nullptr;
    return BN_hex2bn(&b, hex.c_str()) > 0 ? Bn(b) : nullptr;
}

// The numbers of a key, by parameter name, in hex; empty ones are left
// out.  text: UTF-8 entries (a group name).
struct Numbers {
    std::vector<std::pair<const char *, std::string>> hex;
    std::vector<std::pair<const char *, std::string>> text;
};

// A key of the type from its numbers, imported for the selection (all
// parts by default); null on failure.
inline Key import(const char *type, const Numbers &n, int selection = KVRL_KEYMGMT_SELECT_ALL) {
    std::unique_ptr<KVRL_PARAM_BLD, BldFree> bld(KVRL_PARAM_BLD_create());
    std::vector<Bn> held;
    for (const auto &[name, hex] : n.hex) {
        if (hex.empty()) {
            continue;
        }
        held.push_back(hex_bn(hex));
        if (held.back() == nullptr || !KVRL_PARAM_BLD_push_BN(bld.get(), name, held.back().get())) {
            return nullptr;
        }
    }
    for (const auto &[name, value] : n.text) {
        if (!KVRL_PARAM_BLD_push_utf8_string(bld.get(), name, value.c_str(), 0)) {
            return nullptr;
        }
    }
    pkey::Params params(KVRL_PARAM_BLD_to_param(bld.get()));
    return params != nullptr ? pkey::from_params(type, selection, params.get()) : nullptr;
}

inline Key import_pqg(const char *type, const std::string &p, const std::string &q, const std::string &g,
                      const std::string &pub = "", const std::string &priv = "") {
    return import(type, {{{"p", p}, {"q", q}, {"g", g}, {"pub", pub}, {"priv", priv}}, {}});
}

// A key pair generated on the domain parameters of a key (its template).
inline Key generate_on(const EVP_PKEY *domain) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, const_cast<EVP_PKEY *>(domain), nullptr));
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_generate(c.get(), &k) != 1) {
        return nullptr;
    }
    return Key(k);
}

// A key pair of a named group.
inline Key group_key(const char *type, const char *group) {
    std::string name = group;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("group", name.data(), 0), KVRL_PARAM_make_end()};
    return pkey::generate(type, params);
}

// DSA key pairs on the 2048/256 parameters of Wycheproof's first
// dsa_2048_256_sha256 group.
inline Key dsa_2048_256_pair() {
    static const Json doc = Json::parse_file(vector_path("wycheproof/dsa_2048_256_sha256_test.json"));
    const Json &k = doc["testGroups"][0]["publicKey"];
    Key domain = import_pqg("DSA", k["p"].str(), k["q"].str(), k["g"].str());
    return domain != nullptr ? generate_on(domain.get()) : nullptr;
}

inline Key ffdhe2048_pair() { return group_key("DH", "ffdhe2048"); }
inline Key dhx_2048_256_pair() { return group_key("DHX", "dh_2048_256"); }

// A hex number as hex_param writes it.
inline std::string bn_hex(const std::string &hex) {
    Bn b = hex_bn(hex);
    char *h = b != nullptr ? BN_bn2hex(b.get()) : nullptr;
    std::string out = h != nullptr ? h : "";
    KOVREL_free(h);
    return out;
}

// A big-number parameter of a key, in upper-case hex ("" when absent).
inline std::string hex_param(const EVP_PKEY *key, const char *name) {
    BIGNUM *b = nullptr;
    if (EVP_PKEY_get_bignum_param(key, name, &b) != 1) {
        return "";
    }
    char *h = BN_bn2hex(b);
    std::string out = h != nullptr ? h : "";
    KOVREL_free(h);
    BN_free(b);
    return out;
}

}  // namespace kvrl_test::ffc
