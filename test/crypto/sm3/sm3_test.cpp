// SM3: the GB/T 32905 examples and padding boundaries, and the streaming
// properties of the 64-byte-block scheme.
#include "internal/sm3.h"

#include "test/crypto/digest_support.h"

#include <gtest/gtest.h>

namespace {

const kvrl_test::DigestImpl kSm3 =
    kvrl_test::make_digest<SM3_CTX, kvrl_sm3_init, kvrl_sm3_update, kvrl_sm3_final>("SM3", 32);

TEST(Sm3, KnownAnswers) { kvrl_test::check_known_answers(kSm3, "SM3"); }

TEST(Sm3, Streaming) { kvrl_test::check_streaming(kSm3); }

TEST(Sm3, FinalClearsBlock) { kvrl_test::check_final_clears_block(kSm3); }

}  // namespace
