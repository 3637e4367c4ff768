// Adding a trust setting under refused allocations, into a table with no
// added list yet and into one that has one: each refused run answers 0
// and leaves the table and the allocations as they were; a refusal while
// the list is made or grown raises "CRYPTO lib", one of the record or its
// name only the allocator's own error.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/x509_vfy.h>

#include <vector>

namespace {

int trusted(X509_TRUST *, X509 *, int) { return X509_TRUST_TRUSTED; }

bool crypto_lib_raised() {
    const uint32_t code = ERR_peek_newest_code();
    return ERR_CODE_LIB(code) == ERR_LIB_X509 && ERR_CODE_REASON(code) == ERR_CODE_REASON(ERR_R_CRYPTO_LIB);
}

TEST(TrustAllocations, AddLeavesNoHalfAddedSetting) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        for (const bool list_before : {false, true}) {
            SCOPED_TRACE(list_before ? "added list present" : "no added list");
            // Per refused run: whether "CRYPTO lib" was raised.
            std::vector<bool> raised;
            kvrl_test::sweep_refusals("X509_TRUST_add", [&] {
                if (list_before) {
                    kvrl_test::without_refusal(
                        [] { EXPECT_EQ(X509_TRUST_add(200, 0, trusted, "two hundred", 0, nullptr), 1); });
                }
                const int base = X509_TRUST_get_count();
                const int ok = X509_TRUST_add(100, 0, trusted, "one hundred", 0, nullptr);
                if (ok == 1) {
                    EXPECT_EQ(X509_TRUST_get_count(), base + 1);
                    EXPECT_EQ(X509_TRUST_get_by_id(100), 8);
                } else {
                    EXPECT_EQ(ok, 0);
                    EXPECT_EQ(X509_TRUST_get_count(), base);
                    EXPECT_EQ(X509_TRUST_get_by_id(100), -1);
                    raised.push_back(crypto_lib_raised());
                }
                X509_TRUST_cleanup();
                return ok == 1;
            });
            // The record and its name come first, then the list's own
            // blocks (an existing list may have room already).
            ASSERT_GE(raised.size(), list_before ? 2u : 3u);
            EXPECT_FALSE(raised[0]);
            EXPECT_FALSE(raised[1]);
            for (size_t i = 2; i < raised.size(); ++i) {
                EXPECT_TRUE(raised[i]) << "refusal " << i;
            }
        }
    });
}

}  // namespace
