// Test support for ML-KEM: keys owned by the test, made from a seed or an
// encoding, and their encodings as byte strings.
#pragma once

#include "internal/mem.h"
#include "internal/ml_kem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvrl_test::ml_kem {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<ML_KEM_KEY, kvrl_ml_kem_key_release>;

inline constexpr int kVariants[] = {KVRL_NID_ML_KEM_512, KVRL_NID_ML_KEM_768, KVRL_NID_ML_KEM_1024};

inline int nid_of(const std::string &name) {
    for (int nid : kVariants) {
        if (name == kvrl_ml_kem_variant_info(nid)->name) {
            return nid;
        }
    }
    return 0;
}

inline Key new_key(int nid) { return Key(kvrl_ml_kem_key_new(nullptr, nullptr, nid)); }

// A key generated from the 64-byte seed d || z; null when refused.
inline Key from_seed(int nid, const Bytes &seed) {
    Key key = new_key(nid);
    if (key == nullptr || kvrl_ml_kem_store_seed(seed.data(), seed.size(), key.get()) == nullptr ||
        kvrl_ml_kem_generate(nullptr, 0, key.get()) != 1) {
        return nullptr;
    }
    return key;
}

inline Key from_public(int nid, const Bytes &ek) {
    Key key = new_key(nid);
    return key != nullptr && kvrl_ml_kem_read_public_key(ek.data(), ek.size(), key.get()) == 1 ? std::move(key)
                                                                                               : nullptr;
}

inline Key from_private(int nid, const Bytes &dk) {
    Key key = new_key(nid);
    return key != nullptr && kvrl_ml_kem_read_private_key(dk.data(), dk.size(), key.get()) == 1 ? std::move(key)
                                                                                                : nullptr;
}

inline Bytes public_of(const ML_KEM_KEY *key) {
    Bytes out(static_cast<size_t>(key->vinfo->pubkey_bytes));
    return kvrl_ml_kem_write_public_key(out.data(), out.size(), key) == 1 ? out : Bytes{};
}

inline Bytes private_of(const ML_KEM_KEY *key) {
    Bytes out(static_cast<size_t>(key->vinfo->prvkey_bytes));
    return kvrl_ml_kem_write_private_key(out.data(), out.size(), key) == 1 ? out : Bytes{};
}

// Decapsulation of a ciphertext of any length: the secret, or empty when
// the call returns 0.
inline Bytes decaps(const ML_KEM_KEY *key, const Bytes &c) {
    Bytes k(KVRL_ML_KEM_SHARED_SECRET_BYTES);
    return kvrl_ml_kem_decaps(k.data(), k.size(), c.data(), c.size(), key) == 1 ? k : Bytes{};
}

struct Encapsulated {
    Bytes c, k;
};
inline Encapsulated encaps(const ML_KEM_KEY *key, const Bytes &m) {
    Encapsulated e{Bytes(static_cast<size_t>(key->vinfo->ctext_bytes)), Bytes(KVRL_ML_KEM_SHARED_SECRET_BYTES)};
    if (kvrl_ml_kem_encaps_seeded(e.c.data(), e.c.size(), e.k.data(), e.k.size(), m.data(), m.size(), key) != 1) {
        return {};
    }
    return e;
}

}  // namespace kvrl_test::ml_kem
