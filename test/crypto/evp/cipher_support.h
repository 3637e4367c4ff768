// Test support for the envelope layer's cipher tests: an opener whose
// default library context runs the toy ciphers of cipher_provider.h.
#pragma once

#include "test/crypto/evp/cipher_provider.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include <vector>

namespace kvrl_evp_test {

using kvrl_test::common;
using kvrl_test::oldest_error;

using Bytes = std::vector<unsigned char>;

class CipherTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(KVRL_PROVIDER_add_builtin(nullptr, "fake-ciphers", kvrl_fake_cipher::provider_init));
        ASSERT_TRUE(KVRL_PROVIDER_add_builtin(nullptr, "fake-ciphers-nostore", kvrl_fake_cipher::nostore_init));
        prov_ = KVRL_PROVIDER_activate_by_name(nullptr, "fake-ciphers");
        ASSERT_NE(nullptr, prov_);
        nostore_ = KVRL_PROVIDER_activate_by_name(nullptr, "fake-ciphers-nostore");
        ASSERT_NE(nullptr, nostore_);
        // Every method is made now: the tables the tests refuse raise
        // their errors here, not in the middle of a test.
        EVP_CIPHER_do_all_provided(
            nullptr, [](EVP_CIPHER *, void *) {}, nullptr);
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_PROVIDER_release(nostore_);
        KVRL_PROVIDER_release(prov_);
        ERR_clear_all();
    }

    // A fetched cipher that the fixture gives back.
    EVP_CIPHER *fetch(const char *name) {
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EXPECT_NE(nullptr, c) << name;
        if (c != nullptr) {
            held_.push_back(c);
        }
        return c;
    }
    ~CipherTest() override {
        for (EVP_CIPHER *c : held_) {
            EVP_CIPHER_free(c);
        }
    }

    KVRL_PROVIDER *prov_ = nullptr;
    KVRL_PROVIDER *nostore_ = nullptr;
    std::vector<EVP_CIPHER *> held_;
};

// A context that frees itself.
struct Ctx {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
    Ctx() = default;
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    operator EVP_CIPHER_CTX *() const { return c; }
};

// Runs in through an initialised context in pieces of the given sizes
// (cycled), then final; empty with ok false on any failure.
inline Bytes run(EVP_CIPHER_CTX *ctx, const Bytes &in, const std::vector<int> &pieces, bool *ok) {
    Bytes out(in.size() + 64);
    int total = 0;
    size_t pos = 0, k = 0;
    *ok = true;
    while (pos < in.size()) {
        const int n = std::min<int>(pieces[k++ % pieces.size()], static_cast<int>(in.size() - pos));
        int w = 0;
        if (EVP_CipherUpdate(ctx, out.data() + total, &w, in.data() + pos, n) != 1) {
            *ok = false;
            return {};
        }
        total += w;
        pos += static_cast<size_t>(n);
    }
    int w = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + total, &w) != 1) {
        *ok = false;
        return {};
    }
    out.resize(static_cast<size_t>(total + w));
    return out;
}

}  // namespace kvrl_evp_test
