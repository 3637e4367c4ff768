// Several tasks reading keys through one library context's template cache
// (and its named groups) at once, while another flushes it now and then;
// the same for writing keys through the context's encoder sets.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/decoder.h"
#include "internal/encoder.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks that key reading and key writing stay correct when four tasks share one library context.
// Each test creates the context through the Opener, lets at_once run the same lambda with a
// different task number i, and frees the context through the Opener once the tasks are done.
// Inputs, expected results and the context are shared, while the decoder or encoder context and
// its output belong to a single round. Mismatches go into an atomic counter that the test compares
// with zero at the end. A fixture that cannot be opened comes back as an empty vector.
std::vector<uint8_t> fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DecoderConcurrency, TasksReadThroughOneCache) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    // keys, types and selections are parallel arrays indexed by k, so a new entry must go into all
    // three and into the modulus 3 below. The Ed25519 file is a SubjectPublicKeyInfo, which holds
    // no private half, hence its public-key selection.
    const std::vector<uint8_t> keys[] = {fixture("certtool_p256_p8.pem"), fixture("certtool_ed25519_spki.der"),
                                         fixture("botan_rsa_p8.der")};
    const char *types[] = {"EC", "ED25519", "RSA"};
    const int selections[] = {KVRL_KEYMGMT_SELECT_KEYPAIR, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, KVRL_KEYMGMT_SELECT_KEYPAIR};
    constexpr int kTasks = 4, kRounds = 12;
    std::atomic<int> wrong{0};
    kvrl_test::at_once(kTasks, [&](int i) {
        kvrl_test::Task task(o);
        // A failed ASSERT here leaves only this lambda: the task skips its rounds, and the other
        // tasks carry on.
        ASSERT_TRUE(task.ok());
        for (int r = 0; r < kRounds; ++r) {
            // Staggers the tasks: in round 0, tasks 0 to 3 take keys 0, 1, 2 and 0.
            const int k = (i + r) % 3;
            // Task 0 flushes in rounds 3, 7 and 11, where k is 0, 1 and 2, so its own read right
            // after a flush covers each key once.
            if (i == 0 && r % 4 == 3) {
                (void)kvrl_decoder_cache_flush(ctx);
            }
            EVP_PKEY *pk = nullptr;
            KVRL_DECODER_CTX *dctx =
                KVRL_DECODER_CTX_new_for_pkey(&pk, nullptr, nullptr, nullptr, selections[k], ctx, nullptr);
            // The decoder moves p and len past what it read, so both start afresh each round and
            // the shared bytes stay untouched.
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

TEST(DecoderConcurrency, TasksWriteKeysOfOneContext) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    const std::vector<uint8_t> keys[] = {fixture("certtool_p256_p8.pem"), fixture("botan_rsa_p8.der")};
    EVP_PKEY *pkeys[2] = {nullptr, nullptr};
    o.run([&] {
        // Results are not checked inside the loop; a failed decode shows as a null entry in the
        // asserts that follow.
        for (int k = 0; k < 2; ++k) {
            KVRL_DECODER_CTX *dctx = KVRL_DECODER_CTX_new_for_pkey(&pkeys[k], nullptr, nullptr, nullptr,
                                                                   KVRL_KEYMGMT_SELECT_KEYPAIR, ctx, nullptr);
            const unsigned char *p = keys[k].data();
            size_t len = keys[k].size();
            (void)KVRL_DECODER_from_data(dctx, &p, &len);
            KVRL_DECODER_CTX_free(dctx);
        }
    });
    ASSERT_NE(nullptr, pkeys[0]);
    ASSERT_NE(nullptr, pkeys[1]);
    // What one write gives is what every write gives.
    std::vector<unsigned char> want[2];
    o.run([&] {
        for (int k = 0; k < 2; ++k) {
            // The selection, format and structure must match those in the tasks' loop, or the byte
            // comparison there means nothing.
            KVRL_ENCODER_CTX *ectx =
                KVRL_ENCODER_CTX_new_for_pkey(pkeys[k], 0x86, "DER", "SubjectPublicKeyInfo", nullptr);
            unsigned char *der = nullptr;
            size_t len = 0;
            if (ectx != nullptr && KVRL_ENCODER_to_data(ectx, &der, &len) == 1) {
                // The copy has to come before the buffer is freed.
                want[k].assign(der, der + len);
            }
            KOVREL_free(der);
            KVRL_ENCODER_CTX_free(ectx);
        }
    });
    ASSERT_FALSE(want[0].empty());
    ASSERT_FALSE(want[1].empty());
    constexpr int kTasks = 4, kRounds = 12;
    std::atomic<int> wrong{0};
    kvrl_test::at_once(kTasks, [&](int i) {
        kvrl_test::Task task(o);
        ASSERT_TRUE(task.ok());
        for (int r = 0; r < kRounds; ++r) {
            // With two keys, tasks 0 and 2 share one in a given round and tasks 1 and 3 the other,
            // so the same EVP_PKEY can be encoded by several tasks at once.
            const int k = (i + r) % 2;
            KVRL_ENCODER_CTX *ectx =
                KVRL_ENCODER_CTX_new_for_pkey(pkeys[k], 0x86, "DER", "SubjectPublicKeyInfo", nullptr);
            unsigned char *der = nullptr;
            size_t len = 0;
            // The order matters: der is read only after the encoder reported success.
            if (ectx == nullptr || KVRL_ENCODER_to_data(ectx, &der, &len) != 1 ||
                std::vector<unsigned char>(der, der + len) != want[k]) {
                ++wrong;
            }
            KOVREL_free(der);
            KVRL_ENCODER_CTX_free(ectx);
        }
        ERR_clear_all();
    });
    EXPECT_EQ(wrong.load(), 0);
    o.run([&] {
        // The keys were decoded within ctx, so they are released before it.
        EVP_PKEY_release(pkeys[0]);
        EVP_PKEY_release(pkeys[1]);
        KVRL_LIB_CTX_free(ctx);
    });
}

}  // namespace
