// The library shell: openers, their private data, opener numbers, expunge.
#include "test/support/opener.h"

#include "platform/frame.h"
#include "platform/host/loader.h"
#include "platform/host/system.h"

#include <kovrel/crypto.h>

namespace {

TEST(Library, OpenersHaveTheirOwnData) {
    kvrl_test::Opener a, b;
    int r1 = a.run([] { return CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr); });
    EXPECT_EQ(1, r1);
    // An allocation in a closes a's hooks; b's stay open.
    a.run([] { KOVREL_free(KOVREL_malloc(16)); });
    EXPECT_EQ(0, a.run([] { return CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr); }));
    EXPECT_EQ(1, b.run([] { return CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr); }));
}

}  // namespace
