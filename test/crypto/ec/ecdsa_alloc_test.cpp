// ECDSA signing and verification under allocation failure: each
// allocation of a signature and of a verification (which decodes the DER
// signature and encodes it again to refuse other encodings) is failed in
// turn.  Every failure is reported (no signature, no verdict but the right one)
// and leaves nothing allocated; the sanitizers catch a release of memory
// that was never allocated.  An opener of its own whose allocator fails.
#include "test/crypto/ec/ecdsa_support.h"
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/platform.h>
#include <kovrel/err.h>

namespace {

using namespace ec_test;
using kvrl_test::g_failing;

TEST(EcdsaAllocations, EveryFailureIsReportedAndLeavesNothing) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        for (const int nid : {kP256, kSect163k1}) {
            SCOPED_TRACE(nid);
            Key key = generated_key(nid);
            ASSERT_NE(key, nullptr);
            const Bytes dg(32, 0x5a);
            unsigned char good[160];
            unsigned int good_len = 0;
            ASSERT_EQ(1, ECDSA_sign_nosetup(0, dg.data(), 32, good, &good_len, key.get()));
            ERR_clear_all();
            const size_t baseline = g_failing.live.size();

            int failures = 0;
            for (long n = 0;; ++n) {
                g_failing.arm(n);
                const int v = ECDSA_verify(0, dg.data(), 32, good, static_cast<int>(good_len), key.get());
                const bool failed = g_failing.failed;
                g_failing.arm(-1);
                if (!failed) {
                    EXPECT_EQ(v, 1);
                    break;
                }
                ++failures;
                // The windowed engine's blinding is optional (its scalars
                // are public): a failure inside its random draw leaves the
                // accumulator unblinded and the verdict right.  Any other
                // failure is reported.
                EXPECT_TRUE(v == -1 || (v == 1 && ERR_peek_oldest_code() == 0)) << "verify, failing allocation " << n;
                ERR_clear_all();
                EXPECT_EQ(g_failing.live.size(), baseline) << "verify, failing allocation " << n;
            }
            EXPECT_GT(failures, 1);

            failures = 0;
            for (long n = 0;; ++n) {
                unsigned char der[160];
                unsigned int len = sizeof der;
                g_failing.arm(n);
                const int s = ECDSA_sign_nosetup(0, dg.data(), 32, der, &len, key.get());
                const bool failed = g_failing.failed;
                g_failing.arm(-1);
                if (!failed) {
                    ASSERT_EQ(s, 1);
                    EXPECT_EQ(1, ECDSA_verify(0, dg.data(), 32, der, static_cast<int>(len), key.get()));
                    break;
                }
                ++failures;
                EXPECT_EQ(s, 0) << "sign, failing allocation " << n;
                EXPECT_EQ(len, 0u) << "sign, failing allocation " << n;
                EXPECT_NE(ERR_peek_oldest_code(), 0u) << "sign, failing allocation " << n;
                ERR_clear_all();
                EXPECT_EQ(g_failing.live.size(), baseline) << "sign, failing allocation " << n;
            }
            EXPECT_GT(failures, 1);
        }
        ERR_clear_all();
    });
}

// A group whose seed copy cannot be made is left without a seed (the old
// one goes either way); a built-in curve whose number context cannot be
// made says so under the public constructor's name, then "unknown group".
TEST(EcGroupAllocations, SeedAndCurveFailures) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Group g = named(kP256);
        ASSERT_EQ(EC_GROUP_get_seed_length(g.get()), 20u);
        const unsigned char seed[20] = {1, 2, 3};
        g_failing.arm(0);
        EXPECT_EQ(EC_GROUP_store_seed(g.get(), seed, sizeof seed), 0u);
        g_failing.arm(-1);
        EXPECT_EQ(EC_GROUP_get_seed_length(g.get()), 0u);
        EXPECT_EQ(EC_GROUP_get0_seed_bytes(g.get()), nullptr);

        ERR_clear_all();
        g_failing.arm(0);
        EXPECT_EQ(EC_GROUP_new_by_curve_nid(kP256), nullptr);
        g_failing.arm(-1);
        const uint32_t last = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(last), ERR_LIB_EC);
        EXPECT_EQ(ERR_CODE_REASON(last), EC_R_UNKNOWN_GROUP);
        ERR_drop_newest();
        const char *func = nullptr;
        const uint32_t step = ERR_peek_newest_func(&func);
        EXPECT_EQ(ERR_CODE_LIB(step), ERR_LIB_EC);
        EXPECT_EQ(ERR_CODE_REASON(step), ERR_CODE_REASON(ERR_R_BN_LIB));
        ASSERT_NE(func, nullptr);
        EXPECT_STREQ(func, "EC_GROUP_new_by_curve_name_ex");
        ERR_clear_all();
    });
}

// The generator table under allocation failure: after the table's record
// (allocation 0, a plain 0), a failed allocation of the point array or of
// one of its points is reported as "EC lib", and the group keeps no table.
TEST(EcdsaAllocations, GeneratorTablePointStorageFailsWithEcLib) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        EC_GROUP *g = EC_GROUP_new_by_curve_nid(kP256);
        BN_CTX *ctx = BN_CTX_new();
        ASSERT_NE(g, nullptr);
        ASSERT_NE(ctx, nullptr);
        // 1: the point array; 2 to 9: the first two points and their numbers.
        for (long n = 1; n <= 9; ++n) {
            g_failing.arm(n);
            const int r = EC_GROUP_precompute_generator(g, ctx);
            const bool failed = g_failing.failed;
            const std::string where = g_failing.failed_in;
            g_failing.arm(-1);
            ASSERT_TRUE(failed) << n;
            EXPECT_EQ(r, 0) << "failing allocation " << n;
            EXPECT_EQ(g->precomp, nullptr) << "failing allocation " << n;
            bool ec_lib = false;
            while (const uint32_t code = ERR_take_oldest_code()) {
                ec_lib |= ERR_CODE_LIB(code) == ERR_LIB_EC && ERR_CODE_REASON(code) == ERR_CODE_REASON(ERR_R_EC_LIB);
            }
            EXPECT_TRUE(ec_lib) << "failing allocation " << n << " at " << where;
        }
        EXPECT_EQ(EC_GROUP_precompute_generator(g, ctx), 1);
        BN_CTX_free(ctx);
        EC_GROUP_release(g);
        ERR_clear_all();
    });
}

}  // namespace
