// Test support for the envelope layer: a library context with the fake
// envelope providers activated, and a few byte helpers.
#pragma once

#include "test/crypto/evp/fake_evp_provider.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/evp.h"
#include "internal/mem.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include <string>
#include <vector>

namespace kvrl_evp_test {

using kvrl_test::common;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;

class EvpTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_TRUE(KVRL_PROVIDER_add_builtin(ctx_, "fake-evp", kvrl_fake_evp::fake_evp_init));
        ASSERT_TRUE(KVRL_PROVIDER_add_builtin(ctx_, "fake-evp-nostore", kvrl_fake_evp::fake_evp_nostore_init));
        prov_ = KVRL_PROVIDER_activate_by_name(ctx_, "fake-evp");
        ns_prov_ = KVRL_PROVIDER_activate_by_name(ctx_, "fake-evp-nostore");
        ASSERT_NE(nullptr, prov_);
        ASSERT_NE(nullptr, ns_prov_);
        kvrl_fake_evp::counters().fail_dup = false;
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_PROVIDER_release(prov_);
        KVRL_PROVIDER_release(ns_prov_);
        KVRL_LIB_CTX_free(ctx_);
        kvrl_fake_evp::counters().fail_dup = false;
        ERR_clear_all();
    }
    KVRL_LIB_CTX *ctx() const { return ctx_; }
    KVRL_PROVIDER *prov() const { return prov_; }

  private:
    KVRL_LIB_CTX *ctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
    KVRL_PROVIDER *ns_prov_ = nullptr;
};

// The function name of the newest error on the queue ("" when empty).
inline std::string newest_func() {
    const char *func = nullptr;
    return ERR_peek_newest_func(&func) != 0 && func != nullptr ? func : "";
}

// The reason of the oldest error on the queue (0 when empty), then a clear
// queue.
inline int take_reason() {
    const int r = oldest_error().reason;
    ERR_clear_all();
    return r;
}

inline std::vector<uint8_t> bytes(const char *s) { return {s, s + std::char_traits<char>::length(s)}; }

// A message of n bytes that is not a repetition of one short block.
inline std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) {
        m[i] = static_cast<uint8_t>(i * 31 + (i >> 5));
    }
    return m;
}

// Piece lengths that cover every offset against a block of 64 or 128.
constexpr size_t kPieces[] = {1, 3, 7, 13, 64, 5, 128, 0, 17, 63, 129, 2};

}  // namespace kvrl_evp_test
