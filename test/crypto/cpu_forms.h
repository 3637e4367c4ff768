// Test support for primitives with processor forms (AES, ChaCha20,
// Poly1305): each keeps its forms in one table, kForms, and tests run as
// TEST_P over that table.  A form the processor may not run is skipped, so
// on a G3 no vector instruction runs.
#pragma once

#include "internal/aes.h"
#include "internal/chacha.h"
#include "internal/cpu.h"
#include "internal/poly1305.h"

#include <kovrel/crypto.h>

#include <gtest/gtest.h>

#include "test/support/opener.h"

#include <ostream>
#include <string>

namespace kvrl::aes {
inline void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }
}  // namespace kvrl::aes
namespace kvrl::chacha {
inline void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }
}  // namespace kvrl::chacha
namespace kvrl::poly1305 {
inline void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }
}  // namespace kvrl::poly1305

namespace kvrl_test {

// An opener whose start-up has run, so that the capability word is set.
class InitedOpenerTest : public OpenerTest {
  protected:
    void SetUp() override { ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)); }
};

// A fixture over one table of forms.
template <class Form>
class FormTest : public InitedOpenerTest, public ::testing::WithParamInterface<Form> {};

template <class Form>
std::string form_name(const ::testing::TestParamInfo<Form> &info) {
    return info.param.name;
}

}  // namespace kvrl_test

// Skips the test when the processor may not run the form (`runs` of the
// form's own namespace, found by argument lookup).
#define KVRL_SKIP_ABSENT_FORM(form)                                               \
    do {                                                                          \
        if (!runs((form), kvrl_cpu_caps())) {                                     \
            GTEST_SKIP() << (form).name << " is not available on this processor"; \
        }                                                                         \
    } while (0)
