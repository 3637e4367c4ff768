// Test support for the random generators: a test generator as entropy
// parent, and the generators fetched from the default provider.
#pragma once

#include "test/support/opener.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/mem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvrl_rand_test {

using Bytes = std::vector<unsigned char>;
using RandCtx = kvrl::Owned<EVP_RAND_CTX, EVP_RAND_CTX_free>;

inline RandCtx make(const char *name, EVP_RAND_CTX *parent = nullptr, const char *propq = nullptr) {
    EVP_RAND *r = EVP_RAND_fetch(nullptr, name, propq);
    if (r == nullptr) {
        return RandCtx(nullptr);
    }
    RandCtx c(EVP_RAND_CTX_new(r, parent));
    EVP_RAND_free(r);
    return c;
}

// The data of an octet-string parameter: never null, also when empty.
inline unsigned char *octets(const Bytes &b) {
    static unsigned char none = 0;
    return b.empty() ? &none : const_cast<unsigned char *>(b.data());
}

// "TEST-RAND" handing out the given entropy and nonce at the strength.
inline RandCtx test_parent(const Bytes &entropy, const Bytes &nonce, unsigned int strength = 256) {
    RandCtx t = make("TEST-RAND");
    if (t == nullptr) {
        return t;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("strength", &strength),
                           KVRL_PARAM_make_octet_string("test_entropy", octets(entropy), entropy.size()),
                           KVRL_PARAM_make_octet_string("test_nonce", octets(nonce), nonce.size()),
                           KVRL_PARAM_make_end()};
    if (!EVP_RAND_instantiate(t.get(), strength, 0, nullptr, 0, params)) {
        return RandCtx(nullptr);
    }
    return t;
}

// Replaces the test parent's entropy.
inline bool set_entropy(EVP_RAND_CTX *t, const Bytes &entropy) {
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("test_entropy", octets(entropy), entropy.size()),
                           KVRL_PARAM_make_end()};
    return EVP_RAND_CTX_set_params(t, params) == 1;
}

template <class T>
T get_param(EVP_RAND_CTX *c, const char *key) {
    T v{};
    KVRL_PARAM params[2];
    if constexpr (std::is_same_v<T, int>) {
        params[0] = KVRL_PARAM_make_int(key, &v);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        params[0] = KVRL_PARAM_make_uint(key, &v);
    } else if constexpr (std::is_same_v<T, size_t>) {
        params[0] = KVRL_PARAM_make_size_t(key, &v);
    } else {
        params[0] = KVRL_PARAM_make_int64(key, &v);
    }
    params[1] = KVRL_PARAM_make_end();
    EXPECT_EQ(EVP_RAND_CTX_get_params(c, params), 1) << key;
    return v;
}

// The settings of a generator of each mechanism.
struct Kind {
    const char *name;
    const char *key;  // "cipher" or "digest"
    const char *value;
    int use_df;  // CTR only; -1 elsewhere
};

inline bool instantiate(EVP_RAND_CTX *c, const Kind &k, const Bytes *pers = nullptr, int pr = 0) {
    KVRL_PARAM params[3];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_utf8_string(k.key, const_cast<char *>(k.value), 0);
    int df = k.use_df;
    if (df >= 0) {
        params[n++] = KVRL_PARAM_make_int("use_derivation_function", &df);
    }
    params[n] = KVRL_PARAM_make_end();
    static const unsigned char kNone = 0;
    return EVP_RAND_instantiate(c, 0, pr, pers != nullptr ? (pers->empty() ? &kNone : pers->data()) : nullptr,
                                pers != nullptr ? pers->size() : 0, params) == 1;
}

}  // namespace kvrl_rand_test
