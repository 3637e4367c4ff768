// Several tasks reading keys through one library context's template cache
// at once, while another flushes it now and then.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/decoder.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecoderConcurrency, TasksReadThroughOneCache) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    const std::vector<uint8_t> keys[] = {fixture("certtool_p256_p8.pem"), fixture("certtool_ed25519_spki.der"),
                                         fixture("botan_rsa_p8.der")};
    const char *types[] = {"EC", "ED25519", "RSA"};
    const int selections[] = {KVRL_KEYMGMT_SELECT_KEYPAIR, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, KVRL_KEYMGMT_SELECT_KEYPAIR};
    constexpr int kTasks = 4, kRounds = 12;
    std::atomic<int> wrong{0};
    kvrl_test::at_once(kTasks, [&](int i) {
        kvrl_test::Task task(o);
        ASSERT_TRUE(task.ok());
        for (int r = 0; r < kRounds; ++r) {
            const int k = (i + r) % 3;
            if (i == 0 && r % 4 == 3) {
                (void)kvrl_decoder_cache_flush(ctx);
            }
            EVP_PKEY *pk = nullptr;
            KVRL_DECODER_CTX *dctx =
                KVRL_DECODER_CTX_new_for_pkey(&pk, nullptr, nullptr, nullptr, selections[k], ctx, nullptr);
            const unsigned char *p = keys[k].data();
            size_t len = keys[k].size();
            if (dctx == nullptr || KVRL_DECODER_from_data(dctx, &p, &len) != 1 || pk == nullptr ||
                EVP_PKEY_has_type_name(pk, types[k]) != 1) {
                ++wrong;
            }
            EVP_PKEY_release(pk);
            KVRL_DECODER_CTX_free(dctx);
        }
        ERR_clear_all();
    });
    EXPECT_EQ(wrong.load(), 0);
    o.run([&] { KVRL_LIB_CTX_free(ctx); });
}

}  // namespace
