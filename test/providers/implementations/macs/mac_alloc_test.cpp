// HMAC through the envelope on one context, keyed again for every message
// or restarted under its key: every round gives the first round's tags, a
// restart allocates nothing, and every keyed message allocates as much as
// the one before (the provider's copy of the key and the digest layer's
// keying, nothing kept from round to round).  An opener of its own whose
// allocator counts.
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
            size_t keyed_allocations = 0;
            for (int i = 0; i < 4; ++i) {
                unsigned char out[64];
                size_t outl = 0;
                const size_t at_key = g_allocations;
                ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
                ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
                ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
                const size_t keyed_now = g_allocations - at_key;
                const Bytes keyed(out, out + outl);
                const size_t at_restart = g_allocations;
                ASSERT_EQ(EVP_MAC_init(ctx, nullptr, 0, nullptr), 1);
                ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), 3), 1);
                ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
                EXPECT_EQ(g_allocations - at_restart, 0u) << "a restart under the key allocates nothing";
                const Bytes restarted(out, out + outl);
                if (i == 0) {
                    first_keyed = keyed;
                    first_restarted = restarted;
                } else if (i == 1) {
                    keyed_allocations = keyed_now;
                    EXPECT_GE(keyed_allocations, 1u) << "the key copy";
                } else {
                    EXPECT_EQ(keyed_now, keyed_allocations) << "round " << i;
                }
                EXPECT_EQ(keyed, first_keyed);
                EXPECT_EQ(restarted, first_restarted);
                EXPECT_NE(keyed, restarted);
            }
            EVP_MAC_CTX_free(ctx);
            EVP_MAC_free(mac);
        }
        ERR_clear_all();
    });
}

}  // namespace
