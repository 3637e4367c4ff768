// Test support for SLH-DSA: keys and hashing records owned by the test,
// signing and verification over byte strings.
#pragma once

#include "internal/mem.h"
#include "internal/slh_dsa.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvrl_test::slh_dsa {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<SLH_DSA_KEY, kvrl_slh_dsa_key_release>;
using Hash = kvrl::Owned<SLH_DSA_HASH_CONTEXT, kvrl_slh_dsa_hash_ctx_release>;

// Supplies the SLH-DSA tests with owned keys and hashing records and with one-call signing and
// verification. A test names a parameter set, gets an empty or a generated key, and passes it with
// an Input to sign or verify, which build a fresh hashing record per call so that no hashing state
// carries over between operations.
inline constexpr const char *kSets[] = {
    "SLH-DSA-SHA2-128s", "SLH-DSA-SHAKE-128s", "SLH-DSA-SHA2-128f", "SLH-DSA-SHAKE-128f",
    "SLH-DSA-SHA2-192s", "SLH-DSA-SHAKE-192s", "SLH-DSA-SHA2-192f", "SLH-DSA-SHAKE-192f",
    "SLH-DSA-SHA2-256s", "SLH-DSA-SHAKE-256s", "SLH-DSA-SHA2-256f", "SLH-DSA-SHAKE-256f",
};

inline Key new_key(const std::string &name) { return Key(kvrl_slh_dsa_key_create(nullptr, nullptr, name.c_str())); }

// Values wrap modulo 256; counting(3, 0x40) gives 40 41 42.
inline Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(from + i);
    }
    return b;
}

// A key generated from SK.seed || SK.prf || PK.seed; null when refused.
inline Key generated(const std::string &name, const Bytes &entropy) {
    Key key = new_key(name);
    if (key == nullptr) {
        return nullptr;
    }
    // Made while the key is still empty, this record serves generation alone and is released on
    // return. Callers create their own from the finished key.
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    if (h == nullptr ||
        kvrl_slh_dsa_generate_key_pair(h.get(), key.get(), nullptr, entropy.data(), entropy.size()) != 1) {
        return nullptr;
    }
    return key;
}

// add_rand is borrowed, not owned, and must outlive the call; null passes no randomness.
struct Input {
    Bytes msg, ctx;
    int encode = 1;
    const uint8_t *add_rand = nullptr;
};

// The signature, or empty when signing failed.
inline Bytes sign(const SLH_DSA_KEY *key, const Input &in) {
    Hash h(kvrl_slh_dsa_hash_ctx_create(key));
    Bytes sig(kvrl_slh_dsa_key_signature_length(key));
    size_t len = 0;
    // A length that differs from the set's signature size also counts as failure.
    if (h == nullptr ||
        kvrl_slh_dsa_sign_message(h.get(), in.msg.data(), in.msg.size(), in.ctx.data(), in.ctx.size(), in.add_rand,
                                  in.encode, sig.data(), &len, sig.size()) != 1 ||
        len != sig.size()) {
        return {};
    }
    return sig;
}

inline bool verify(const SLH_DSA_KEY *key, const Input &in, const Bytes &sig) {
    Hash h(kvrl_slh_dsa_hash_ctx_create(key));
    // False covers a failed record as well as a rejected signature.
    return h != nullptr && kvrl_slh_dsa_verify_message(h.get(), in.msg.data(), in.msg.size(), in.ctx.data(),
                                                       in.ctx.size(), in.encode, sig.data(), sig.size()) == 1;
}

}  // namespace kvrl_test::slh_dsa
