// HMAC through the envelope on one context, keyed again for every message
// or restarted under its key: every round gives the first round's tags,
// and all a keyed message allocates is the provider's copy of the key (a
// restart allocates nothing).  An opener of its own whose allocator counts.
#include "test/providers/implementations/macs/mac_support.h"

#include "test/support/allocation_count.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>

namespace {

using kvrl_test::Bytes;
using kvrl_test::g_allocations;

TEST(MacRestarts, HmacMessagesOfAKeyedContextRepeatTheirTags) {
    kvrl_test::Opener o(false);
    o.run([] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::counting_alloc, kvrl_test::counting_resize,
                                          kvrl_test::counting_release));
        const Bytes key(64, 0x42), msg(100, 0x17);
        for (const char *digest : {"SHA1", "SHA2-256", "SHA2-384", "SHA2-512/256"}) {
            SCOPED_TRACE(digest);
            EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
            ASSERT_NE(ctx, nullptr);
            const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0),
                                         KVRL_PARAM_make_end()};
            ASSERT_EQ(EVP_MAC_CTX_set_params(ctx, params), 1);
            Bytes first_keyed, first_restarted;
            size_t before = 0, allocated = 0;
            for (int i = 0; i < 4; ++i) {
                if (i == 1) {
                    before = g_allocations;
                }
                unsigned char out[64];
                size_t outl = 0;
                ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
                ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
                ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
                const Bytes keyed(out, out + outl);
                ASSERT_EQ(EVP_MAC_init(ctx, nullptr, 0, nullptr), 1);
                ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), 3), 1);
                ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
                const Bytes restarted(out, out + outl);
                if (i > 0) {
                    allocated = g_allocations - before;
                }
                if (i == 0) {
                    first_keyed = keyed;
                    first_restarted = restarted;
                }
                EXPECT_EQ(keyed, first_keyed);
                EXPECT_EQ(restarted, first_restarted);
                EXPECT_NE(keyed, restarted);
            }
            EXPECT_EQ(allocated, 3u) << "one key copy for each of the three keyed messages";
            EVP_MAC_CTX_free(ctx);
            EVP_MAC_free(mac);
        }
        ERR_clear_all();
    });
}

}  // namespace
