// Test support for the provider framework's objects: a library context with
// its name map, property tables, definition cache, default query and
// method store, and a look at the error a call left.
#pragma once

#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include "internal/lib_ctx.h"

#include <string>

namespace kvrl_property_test {

struct Raised {
    int lib = 0;
    int reason = 0;
    std::string data;
};

// The oldest error on the queue (the first one raised), or all zero.
inline Raised oldest_error() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) {
        return {};
    }
    return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF, data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
}

// The reason number of a common reason, without its flags.
constexpr int common(int reason) { return reason & 0xFFF; }

class ContextTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, ctx_);
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_LIB_CTX_free(ctx_);
        ERR_clear_all();
    }
    KVRL_LIB_CTX *ctx() { return ctx_; }

  private:
    KVRL_LIB_CTX *ctx_ = nullptr;
};

}  // namespace kvrl_property_test
