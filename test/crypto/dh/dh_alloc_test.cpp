// DH key creation under refused allocations, in an opener of its own whose
// allocator fails: a creation refused once the key has its method gives
// the key back through the release, so the method's finish hook runs.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/ex_data.h>

#include "internal/dh.h"

#include <string>
#include <vector>

namespace {

using kvrl_test::g_failing;

int g_inits = 0, g_finishes = 0;
extern "C" int alloc_counting_init(DH *) { return ++g_inits, 1; }
extern "C" int alloc_counting_finish(DH *) { return ++g_finishes, 1; }

TEST(DhAllocations, CreationRefusedInItsExtraDataReleasesTheKey) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        // Enough indexes of the DH class that copying their callbacks for a
        // new key takes an allocation.
        std::vector<int> indexes;
        for (int i = 0; i < 10; ++i) {
            indexes.push_back(CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_DH, 0, nullptr, nullptr, nullptr, nullptr));
            ASSERT_GE(indexes.back(), 0);
        }
        DH_KEY_METHOD meth = *DH_builtin_key_method();
        meth.init = alloc_counting_init;
        meth.finish = alloc_counting_finish;
        DH_set_default_key_method(&meth);
        bool saw_extra_data = false;
        for (long n = 0; n < 1000; ++n) {
            g_inits = g_finishes = 0;
            g_failing.arm(n);
            DH *dh = DH_create();
            const bool refused = g_failing.failed;
            const std::string in = g_failing.failed_in;
            g_failing.arm(-1);
            ERR_clear_all();
            if (!refused) {
                ASSERT_NE(dh, nullptr);
                EXPECT_EQ(g_inits, 1);
                DH_release(dh);
                EXPECT_EQ(g_finishes, 1);
                break;
            }
            if (dh != nullptr) {
                DH_release(dh);
                continue;
            }
            EXPECT_EQ(g_inits, 0) << in;
            if (in.find("ex_data") != std::string::npos) {
                saw_extra_data = true;
                EXPECT_EQ(g_finishes, 1) << in;
            } else {
                EXPECT_EQ(g_finishes, 0) << in;
            }
        }
        EXPECT_TRUE(saw_extra_data);
        DH_set_default_key_method(DH_builtin_key_method());
        for (const int idx : indexes) {
            CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_DH, idx);
        }
    });
}

}  // namespace
