// Test support for the password KDFs' tests: a KDF context fetched through
// the envelope layer by name, parameter arrays built from values, and the
// error the last call left.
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

namespace kvrl_pwtest {

using kvrl_test::OpenerTest;
using Bytes = std::vector<uint8_t>;

inline Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A parameter array that owns the values its entries point at.
class Params {
  public:
    Params() = default;
    // Entries point into the storage: a copy would point into the original.
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;
    Params(Params &&) = default;
    Params &operator=(Params &&) = default;

    Params &octets(const char *key, const Bytes &v) {
        Bytes &b = bytes_.emplace_back(v);
        // An empty string still needs an address: a data-less entry is
        // another thing.
        b.reserve(1);
        entries_.push_back(KVRL_PARAM_make_octet_string(key, b.data(), v.size()));
        return *this;
    }
    Params &octets(const char *key, const std::string &v) { return octets(key, text_bytes(v)); }
    Params &text(const char *key, const std::string &v) {
        std::string &s = strings_.emplace_back(v);
        entries_.push_back(KVRL_PARAM_make_utf8_string(key, s.data(), 0));
        return *this;
    }
    Params &u64(const char *key, uint64_t v) {
        entries_.push_back(KVRL_PARAM_make_uint64(key, &u64s_.emplace_back(v)));
        return *this;
    }
    Params &u32(const char *key, uint32_t v) {
        entries_.push_back(KVRL_PARAM_make_uint32(key, &u32s_.emplace_back(v)));
        return *this;
    }
    Params &i32(const char *key, int v) {
        entries_.push_back(KVRL_PARAM_make_int(key, &ints_.emplace_back(v)));
        return *this;
    }
    const KVRL_PARAM *get() {
        array_ = entries_;
        array_.push_back(KVRL_PARAM_make_end());
        return array_.data();
    }

  private:
    std::deque<Bytes> bytes_;
    std::deque<std::string> strings_;
    std::deque<uint64_t> u64s_;
    std::deque<uint32_t> u32s_;
    std::deque<int> ints_;
    std::vector<KVRL_PARAM> entries_;
    std::vector<KVRL_PARAM> array_;
};

// One KDF context of the algorithm named, from the default context.
class Kdf {
  public:
    explicit Kdf(const char *name) {
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
        EXPECT_NE(kdf, nullptr) << name;
        if (kdf != nullptr) {
            ctx_ = EVP_KDF_CTX_new(kdf);
            EVP_KDF_free(kdf);
        }
    }
    explicit Kdf(EVP_KDF_CTX *ctx) : ctx_(ctx) {}
    ~Kdf() { EVP_KDF_CTX_free(ctx_); }
    Kdf(const Kdf &) = delete;
    Kdf &operator=(const Kdf &) = delete;
    Kdf(Kdf &&o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

    bool ok() const { return ctx_ != nullptr; }
    EVP_KDF_CTX *get() const { return ctx_; }
    Kdf dup() const { return Kdf(EVP_KDF_CTX_dup(ctx_)); }
    void reset() { EVP_KDF_CTX_reset(ctx_); }

    int set(Params &p) { return EVP_KDF_CTX_set_params(ctx_, p.get()); }
    // Derives len bytes with the parameters; the output, or empty with
    // *result the call's answer.
    Bytes derive(size_t len, Params *p = nullptr, int *result = nullptr) {
        Bytes out(len);
        const int r = EVP_KDF_derive(ctx_, out.data(), out.size(), p != nullptr ? p->get() : nullptr);
        if (result != nullptr) {
            *result = r;
        }
        return r == 1 ? out : Bytes{};
    }
    Bytes derive(size_t len, Params &&p, int *result = nullptr) { return derive(len, &p, result); }
    // The "size" answer, or 0 when the call fails.
    size_t size() { return EVP_KDF_CTX_get_kdf_size(ctx_); }

  private:
    EVP_KDF_CTX *ctx_ = nullptr;
};

// The newest error on the queue is the reason of the library given (Provider
// routines unless said otherwise); the queue is then cleared.
inline void expect_error(int reason, const std::string &what, int lib = ERR_LIB_PROV) {
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), lib) << what;
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason) << what;
    ERR_clear_all();
}

// Nothing on the queue.
inline void expect_no_error(const std::string &what) {
    EXPECT_EQ(ERR_peek_newest_code(), 0u) << what;
    ERR_clear_all();
}

// Whether the default context offers the digest (some join the providers
// with modules of their own).
inline bool have_digest(const char *name) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_free(md);
    ERR_clear_all();
    return md != nullptr;
}

class KdfTest : public OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

}  // namespace kvrl_pwtest
