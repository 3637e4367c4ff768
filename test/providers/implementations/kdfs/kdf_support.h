// Test support for the provider KDFs: parameter arrays built in one
// expression, and a KDF context fetched through the envelope layer.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<uint8_t>;

// A parameter array whose values live as long as the builder.
class Params {
  public:
    Params &oct(const char *key, const Bytes &v) {
        bytes_.push_back(v);
        Bytes &b = bytes_.back();
        ps_.push_back(KVRL_PARAM_make_octet_string(key, b.empty() ? nullptr : b.data(), b.size()));
        return *this;
    }
    Params &hex(const char *key, const std::string &h) { return oct(key, from_hex(h)); }
    // Text as an octet string.
    Params &text(const char *key, const std::string &v) { return oct(key, Bytes(v.begin(), v.end())); }
    Params &str(const char *key, const std::string &v) {
        texts_.push_back(v);
        ps_.push_back(KVRL_PARAM_make_utf8_string(key, texts_.back().data(), 0));
        return *this;
    }
    Params &num(const char *key, int v) {
        ints_.push_back(v);
        ps_.push_back(KVRL_PARAM_make_int(key, &ints_.back()));
        return *this;
    }
    Params &size(const char *key, size_t v) {
        sizes_.push_back(v);
        ps_.push_back(KVRL_PARAM_make_size_t(key, &sizes_.back()));
        return *this;
    }
    // The array, ended.
    const KVRL_PARAM *get() {
        end_ = ps_;
        end_.push_back(KVRL_PARAM_make_end());
        return end_.data();
    }

  private:
    std::deque<Bytes> bytes_;
    std::deque<std::string> texts_;
    std::deque<int> ints_;
    std::deque<size_t> sizes_;
    std::vector<KVRL_PARAM> ps_;
    std::vector<KVRL_PARAM> end_;
};

// A context of a KDF fetched by name from the default library context.
class Kdf {
  public:
    explicit Kdf(const char *name, const char *propq = nullptr, KVRL_LIB_CTX *libctx = nullptr) {
        EVP_KDF *kdf = EVP_KDF_fetch(libctx, name, propq);
        EXPECT_NE(kdf, nullptr) << name;
        ctx_ = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
        EVP_KDF_free(kdf);
    }
    explicit Kdf(EVP_KDF_CTX *ctx) : ctx_(ctx) {}
    ~Kdf() { EVP_KDF_CTX_free(ctx_); }
    Kdf(const Kdf &) = delete;
    Kdf &operator=(const Kdf &) = delete;

    EVP_KDF_CTX *get() const { return ctx_; }
    int set(Params &p) { return EVP_KDF_CTX_set_params(ctx_, p.get()); }
    // n bytes, or empty when the derive fails (its result in *ok).
    Bytes derive(size_t n, const KVRL_PARAM *params = nullptr, int *ok = nullptr) {
        Bytes out(n, 0xA5);
        const int r = EVP_KDF_derive(ctx_, out.data(), n, params);
        if (ok != nullptr) {
            *ok = r;
        }
        return r == 1 ? out : Bytes{};
    }
    Bytes derive(size_t n, Params &p, int *ok = nullptr) { return derive(n, p.get(), ok); }
    // The derive's output buffer as it stands after a failed derive.
    Bytes derive_raw(size_t n, Params *p, int *ok) {
        Bytes out(n, 0xA5);
        *ok = EVP_KDF_derive(ctx_, out.data(), n, p != nullptr ? p->get() : nullptr);
        return out;
    }
    // "size" as the context answers it; *ok the get call's result.
    size_t size(int *ok = nullptr) {
        size_t v = 0;
        KVRL_PARAM ps[] = {KVRL_PARAM_make_size_t("size", &v), KVRL_PARAM_make_end()};
        const int r = EVP_KDF_CTX_get_params(ctx_, ps);
        if (ok != nullptr) {
            *ok = r;
        }
        return v;
    }
    Kdf dup() const { return Kdf(EVP_KDF_CTX_dup(ctx_)); }
    Kdf(Kdf &&o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

  private:
    EVP_KDF_CTX *ctx_ = nullptr;
};

// A test with an opener and an empty error queue.
class KdfTest : public OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

// Whether this build's providers offer a MAC or a digest (the cases that
// need one that is absent are skipped).
inline bool has_mac(const char *name) {
    EVP_MAC *m = EVP_MAC_fetch(nullptr, name, nullptr);
    EVP_MAC_free(m);
    ERR_clear_all();
    return m != nullptr;
}
inline bool has_digest(const char *name) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_free(md);
    ERR_clear_all();
    return md != nullptr;
}

// The reason of the oldest error of the provider library, or 0.
inline int prov_reason() {
    const Raised r = oldest_error();
    return r.lib == ERR_LIB_PROV ? r.reason : 0;
}

// ACVP's digest names ("SHA-1", "SHA2-256", "HMAC-SHA2-512/224") as the
// library's fetch takes them.
inline std::string acvp_digest(std::string n) {
    if (n.rfind("HMAC-", 0) == 0) {
        n = n.substr(5);
    }
    return n == "SHA-1" ? "SHA1" : n;
}

}  // namespace kvrl_test
