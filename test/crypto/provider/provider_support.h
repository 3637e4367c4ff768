// Test support for the provider framework: a fresh library context with
// the fake providers registered, and a look at the error a call left.
#pragma once

#include "test/crypto/provider/fake_provider.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include <string>

namespace kvrl_provider_test {

using kvrl_test::common;
using kvrl_test::oldest_error;
using kvrl_test::Raised;

class ProviderTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_fake::reset_counters();
        live_ = kvrl_fake::live_methods();
        ctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_TRUE(kvrl_fake::register_all(ctx_));
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_LIB_CTX_free(ctx_);
        // Everything a test fetched went with the context.
        EXPECT_EQ(live_, kvrl_fake::live_methods());
        ERR_clear_all();
    }
    KVRL_LIB_CTX *ctx() { return ctx_; }

    // Loads a provider; the test releases it (KVRL_PROVIDER_release).
    KVRL_PROVIDER *load(const char *name) {
        KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(ctx_, name);
        EXPECT_NE(nullptr, p) << name;
        return p;
    }

  private:
    KVRL_LIB_CTX *ctx_ = nullptr;
    int live_ = 0;
};

}  // namespace kvrl_provider_test
