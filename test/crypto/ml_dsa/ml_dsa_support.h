// Test support for ML-DSA: keys owned by the test, made from a seed or an
// encoding, and signing and verification over byte strings.
#pragma once

#include "internal/mem.h"
#include "internal/ml_dsa.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvrl_test::ml_dsa {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<ML_DSA_KEY, kvrl_ml_dsa_key_release>;

inline constexpr int kSets[] = {KVRL_NID_ML_DSA_44, KVRL_NID_ML_DSA_65, KVRL_NID_ML_DSA_87};

inline int nid_of(const std::string &name) {
    for (int nid : kSets) {
        if (name == kvrl_ml_dsa_param_set_by_nid(nid)->alg) {
            return nid;
        }
    }
    return 0;
}

inline Key new_key(int nid) { return Key(kvrl_ml_dsa_key_create(nullptr, nullptr, nid)); }

// A key generated from the 32-byte seed xi; null when refused (an empty
// seed too: it is staged, not taken as no seed).
inline Key from_seed(int nid, const Bytes &seed) {
    Key key = new_key(nid);
    const uint8_t none = 0;
    const uint8_t *p = seed.empty() ? &none : seed.data();
    if (key == nullptr || kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, p, seed.size(), nullptr, 0) != 1 ||
        kvrl_ml_dsa_generate_key(key.get()) != 1) {
        return nullptr;
    }
    return key;
}

inline Key from_public(int nid, const Bytes &pk) {
    Key key = new_key(nid);
    return key != nullptr && kvrl_ml_dsa_read_public_key(key.get(), pk.data(), pk.size()) == 1 ? std::move(key)
                                                                                               : nullptr;
}

inline Key from_private(int nid, const Bytes &sk) {
    Key key = new_key(nid);
    return key != nullptr && kvrl_ml_dsa_sk_decode(key.get(), sk.data(), sk.size()) == 1 ? std::move(key) : nullptr;
}

inline Bytes public_of(const ML_DSA_KEY *key) {
    const uint8_t *p = kvrl_ml_dsa_key_public_encoding(key);
    return p != nullptr ? Bytes(p, p + kvrl_ml_dsa_key_public_length(key)) : Bytes{};
}

inline Bytes private_of(const ML_DSA_KEY *key) {
    const uint8_t *p = kvrl_ml_dsa_key_private_encoding(key);
    return p != nullptr ? Bytes(p, p + kvrl_ml_dsa_key_private_length(key)) : Bytes{};
}

// What a signing call asks for: a message with a context (message
// encoding on), a message as M' (encoding off), or mu.
struct Input {
    Bytes msg;
    Bytes ctx{};
    bool encode = true;
    bool is_mu = false;
};

inline Bytes sign(const ML_DSA_KEY *key, const Input &in, const Bytes &rnd = Bytes(32, 0)) {
    Bytes sig(kvrl_ml_dsa_key_signature_length(key));
    size_t len = 0;
    if (kvrl_ml_dsa_sign_message(key, in.is_mu, in.msg.data(), in.msg.size(), in.ctx.data(), in.ctx.size(), rnd.data(),
                                 rnd.size(), in.encode, sig.data(), &len, sig.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

inline bool verify(const ML_DSA_KEY *key, const Input &in, const Bytes &sig) {
    return kvrl_ml_dsa_verify_message(key, in.is_mu, in.msg.data(), in.msg.size(), in.ctx.data(), in.ctx.size(),
                                      in.encode, sig.data(), sig.size()) == 1;
}

}  // namespace kvrl_test::ml_dsa
