// Test support for the ML-DSA and SLH-DSA implementations through EVP:
// the settings their signature contexts take, as a parameter array, and
// the key management's entries.
#pragma once

#include "test/providers/pkey_harness.h"

#include <kovrel/params.h>

#include <string>
#include <vector>

namespace kvrl_test::pkey {

// The signature settings to give to an init; absent ones are left out.
struct SigSettings {
    Bytes context, entropy;
    bool has_context = false, has_entropy = false;
    int deterministic = -1, encoding = -1, mu = -1;  // below 0: not given
    std::vector<KVRL_PARAM> params;
    uint8_t none = 0;

    uint8_t *data_of(Bytes &b) { return b.empty() ? &none : b.data(); }

    SigSettings &with_context(const Bytes &c) {
        context = c;
        has_context = true;
        return *this;
    }
    SigSettings &with_entropy(const Bytes &e) {
        entropy = e;
        has_entropy = true;
        return *this;
    }
    // The array, pointing into this record (rebuilt at each call); an
    // empty value points at a byte of its own, as a caller's would.
    const KVRL_PARAM *get() {
        params.clear();
        if (has_context) {
            params.push_back(KVRL_PARAM_make_octet_string("context-string", data_of(context), context.size()));
        }
        if (has_entropy) {
            params.push_back(KVRL_PARAM_make_octet_string("test-entropy", data_of(entropy), entropy.size()));
        }
        if (deterministic >= 0) {
            params.push_back(KVRL_PARAM_make_int("deterministic", &deterministic));
        }
        if (encoding >= 0) {
            params.push_back(KVRL_PARAM_make_int("message-encoding", &encoding));
        }
        if (mu >= 0) {
            params.push_back(KVRL_PARAM_make_int("mu", &mu));
        }
        params.push_back(KVRL_PARAM_make_end());
        return params.data();
    }
};

// A key of a type from "seed", "priv" and "pub" entries (empty ones left
// out) for a selection; null on failure.
inline Key key_from(const char *type, int selection, const Bytes &seed, const Bytes &priv, const Bytes &pub,
                    KVRL_LIB_CTX *libctx = nullptr) {
    std::vector<KVRL_PARAM> p;
    Bytes s = seed, k = priv, q = pub;
    if (!s.empty()) {
        p.push_back(KVRL_PARAM_make_octet_string("seed", s.data(), s.size()));
    }
    if (!k.empty()) {
        p.push_back(KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, k.data(), k.size()));
    }
    if (!q.empty()) {
        p.push_back(KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, q.data(), q.size()));
    }
    p.push_back(KVRL_PARAM_make_end());
    Ctx c(EVP_PKEY_CTX_new_for_name(libctx, type, nullptr));
    EVP_PKEY *out = nullptr;
    if (c == nullptr || EVP_PKEY_init_fromdata(c.get()) != 1 ||
        EVP_PKEY_fromdata(c.get(), &out, selection, p.data()) != 1) {
        return nullptr;
    }
    return Key(out);
}

// A generated key from a "seed" generation setting.
inline Key key_from_seed(const char *type, const Bytes &seed) {
    Bytes s = seed;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("seed", s.data(), s.size()), KVRL_PARAM_make_end()};
    return generate(type, params);
}

}  // namespace kvrl_test::pkey
