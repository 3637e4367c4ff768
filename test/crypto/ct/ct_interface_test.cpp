// The 64-bit timestamps and times, and the enumerations, through the
// interface as an application calls it.
#include "test/support/session.h"

#include <kovrel/ct.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Writes values through the interface table, which each call takes as its own first argument, and
// reads them back to show that none is cut or altered on the way.
TEST(CtInterface, SixtyFourBitTimesPassWhole) {
    kvrl_test::Session s(false);
    ASSERT_TRUE(s.ok());
    KovrelIFace *i = s.iface();
    SCT *sct = i->SCT_new(i);
    ASSERT_NE(sct, nullptr);
    // All eight bytes differ, so a value cut to 32 bits (0x89ABCDEF) or with its halves swapped
    // compares unequal.
    const uint64_t ts = 0x0123456789ABCDEFULL;
    EXPECT_EQ(1, i->SCT_set_timestamp(i, sct, ts));
    EXPECT_EQ(ts, i->SCT_get_timestamp(i, sct));
    EXPECT_EQ(1, i->SCT_set_source(i, sct, SCT_SOURCE_X509V3_EXTENSION));
    EXPECT_EQ(CT_LOG_ENTRY_TYPE_PRECERT, i->SCT_get_log_entry_type(i, sct));
    EXPECT_EQ(0, i->SCT_set_version(i, sct, static_cast<sct_version_t>(1)));
    i->SCT_free(i, sct);

    CT_POLICY_CTX *ctx = i->CT_POLICY_CTX_new(i);
    ASSERT_NE(ctx, nullptr);
    i->CT_POLICY_CTX_set_time(i, ctx, UINT64_MAX - 1);
    EXPECT_EQ(UINT64_MAX - 1, i->CT_POLICY_CTX_get_time(i, ctx));
    i->CT_POLICY_CTX_free(i, ctx);
    // The refused version above may leave a reason on the queue; it is emptied before the session
    // ends.
    i->ERR_clear_all(i);
}

}  // namespace
