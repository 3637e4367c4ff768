// RIPEMD-160: the test values of its designers and padding boundaries, and
// the streaming properties of the 64-byte-block scheme.
#include "internal/ripemd.h"

#include "test/crypto/digest_support.h"

#include <gtest/gtest.h>

namespace {

const kvrl_test::DigestImpl kRmd160 =
    kvrl_test::make_digest<RIPEMD160_CTX, kvrl_ripemd160_init, kvrl_ripemd160_update, kvrl_ripemd160_final>("RIPEMD160",
                                                                                                            20);

TEST(Ripemd160, KnownAnswers) { kvrl_test::check_known_answers(kRmd160, "RIPEMD160"); }

TEST(Ripemd160, Streaming) { kvrl_test::check_streaming(kRmd160); }

TEST(Ripemd160, FinalClearsBlock) { kvrl_test::check_final_clears_block(kRmd160); }

}  // namespace
