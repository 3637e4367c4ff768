// Test support for the provider framework's objects: a library context with
// its name map, property tables, definition cache, default query and
// method store, and a look at the error a call left.
#pragma once

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include "internal/lib_ctx.h"

#include <string>

namespace kvrl_property_test {

using kvrl_test::common;
using kvrl_test::oldest_error;
using kvrl_test::Raised;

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
