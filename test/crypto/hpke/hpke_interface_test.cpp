// The suite travels by value in C and by address through the interface:
// the calls that take one, reached as an application and as a 68k program
// reach them.
#include "test/platform/main_jump_table.h"
#include "test/support/session.h"

#include <kovrel/hpke.h>

#include "internal/m68k.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

kvrl_m68k_reg addr(const void *p) { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p)); }

TEST(HpkeInterface, SuitesPassByAddress) {
    kvrl_test::Session s(false);
    KovrelIFace *i = s.iface();
    const KVRL_HPKE_SUITE_IDS p521{0x0012, 0x0001, 0x0001}, bad{0x0012, 0x0004, 0x0001};
    EXPECT_EQ(i->KVRL_HPKE_get_encap_size(i, &p521), 133u);
    EXPECT_EQ(i->KVRL_HPKE_get_sealed_size(i, &p521, 100), 116u);
    EXPECT_EQ(i->KVRL_HPKE_get_ikm_length_hint(i, &p521), 66u);
    EXPECT_EQ(i->KVRL_HPKE_suite_is_supported(i, &p521), 1);
    EXPECT_EQ(i->KVRL_HPKE_suite_is_supported(i, &bad), 0);
    EXPECT_EQ(i->KVRL_HPKE_get_encap_size(i, nullptr), 0u);  // no record at all
    KVRL_HPKE_CTX *ctx = i->KVRL_HPKE_CTX_new(i, 0, &p521, 1, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    i->KVRL_HPKE_CTX_release(i, ctx);
    i->ERR_clear_all(i);
}

TEST(HpkeInterface, M68kCallersPassTheSuiteInAnAddressRegister) {
    kvrl_test::Session s(false);
    const KVRL_HPKE_SUITE_IDS x448{0x0021, 0x0003, 0x0002};
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(s.base());
    r[kvrl::m68k::kA0] = addr(&x448);
    EXPECT_EQ(56u, kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(KVRL_HPKE_get_encap_size))->entry(r));
    r[kvrl::m68k::kA0] = addr(&x448);
    r[kvrl::m68k::kD0] = 1000;
    EXPECT_EQ(1016u, kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(KVRL_HPKE_get_sealed_size))->entry(r));
}

}  // namespace
