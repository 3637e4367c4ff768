// MD4: the RFC 1320 test suite and padding boundaries, and the streaming
// properties of the 64-byte-block scheme.
#include "internal/md4.h"

#include "test/crypto/digest_support.h"

#include <gtest/gtest.h>

namespace {

const kvrl_test::DigestImpl kMd4 =
    kvrl_test::make_digest<MD4_CTX, kvrl_md4_init, kvrl_md4_update, kvrl_md4_final>("MD4", 16);

TEST(Md4, KnownAnswers) { kvrl_test::check_known_answers(kMd4, "MD4"); }

TEST(Md4, Streaming) { kvrl_test::check_streaming(kMd4); }

TEST(Md4, FinalClearsBlock) { kvrl_test::check_final_clears_block(kMd4); }

}  // namespace
