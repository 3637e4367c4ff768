// Version numbers and texts, information texts and the capability word.
#include "test/support/opener.h"

#include "platform/host/exec.h"

#include <kovrel/crypto.h>

#include "internal/core.h"
#include "internal/cpu.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Version = kvrl_test::OpenerTest;

TEST_F(Version, NumbersAndTexts) {
    // The packed form puts major 4 in the top four bits, minor 1 at bit 20 and patch 1 at bit 4:
    // 0x40000000 + 0x100000 + 0x10 = 0x40100010.
    EXPECT_EQ(0x40100010u, KOVREL_packed_version_number());
    EXPECT_EQ(4u, KOVREL_major_version_number());
    EXPECT_EQ(1u, KOVREL_minor_version_number());
    EXPECT_EQ(1u, KOVREL_patch_version_number());
    EXPECT_STREQ("", KOVREL_pre_release_text());
    EXPECT_STREQ("", KOVREL_build_metadata_text());
    const struct {
        int type;
        const char *text;
    } texts[] = {{0, "Kovrel 4.1.1 1 Dec 2026"},
                 {2, "built on: Wed Dec  2 18:28:42 2026 UTC"},
                 {3, "platform: amiga-os4"},
                 {4, "KOVRELDIR: \"Vossik:\""},
                 {5, "ENGINESDIR: N/A"},
                 {6, "4.1.1"},
                 {7, "4.1.1"},
                 {8, "MODULESDIR: \"Vossik:modules\""},
                 {10, "KVRL_WINCTX: Undefined"},
                 {11, "not available"},
                 {-1, "not available"}};
    // Types 11 and -1 have no text of their own and still answer with a string, never null, unlike
    // KOVREL_info_text below.
    for (auto t : texts) {
        EXPECT_STREQ(t.text, KOVREL_version_text(t.type)) << t.type;
    }
    // rfind from position 0 can match only at the start, so this is a prefix test; what follows
    // depends on the build.
    EXPECT_EQ(0, std::string(KOVREL_version_text(1)).rfind("compiler: ", 0));
    const struct {
        int type;
        const char *text;
    } infos[] = {{1001, "Vossik:"}, {1003, "Vossik:modules"}, {1004, ".so"},      {1005, "/"},
                 {1006, ";"},       {1007, "os-specific"},    {1009, "Undefined"}};
    for (auto i : infos) {
        EXPECT_STREQ(i.text, KOVREL_info_text(i.type)) << i.type;
    }
    EXPECT_EQ(nullptr, KOVREL_info_text(1002));
    EXPECT_EQ(nullptr, KOVREL_info_text(1010));
    EXPECT_STREQ("Vossik:modules", kvrl_default_modules_dir());
}

struct ProbeCase {
    uint32_t family, vector_unit, exec_version, exec_revision;
    const char *env;
    uint32_t caps;
    const char *cpuinfo;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {
  protected:
    // Both the CPU description and the variable are process-wide. A case with a null env does not
    // unset the variable, so a leftover "abc" would reach the next case.
    void TearDown() override {
        hostos::testing::reset_cpu_info();
        unsetenv("KOVREL_ppccap");
    }
};

TEST_P(Probe, CapabilityWordAndItsText) {
    const ProbeCase &c = GetParam();
    hostos::testing::set_cpu_info(c.family, c.vector_unit, c.exec_version, c.exec_revision);
    if (c.env != nullptr) {
        setenv("KOVREL_ppccap", c.env, 1);
    }
    // The CPU description and the variable must be in place before this point, as they are what
    // the probe reads.
    kvrl_test::Opener o;  // a fresh opener probes again
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    EXPECT_EQ(c.caps, kvrl_cpu_caps());
    EXPECT_STREQ(c.cpuinfo, KOVREL_version_text(9));
    EXPECT_STREQ(c.cpuinfo + std::strlen("CPUINFO: "), KOVREL_info_text(1008));
}

// Read together, the rows show 0x8 for families 3, 5 and 7, 0x1 for 5 and 7, and 0x2 with a vector
// unit from exec 51.12 on (51.11 lacks it). An env of "abc" leaves the probed word alone, and
// "0x2" adds no bit that the probe did not find.
INSTANTIATE_TEST_SUITE_P(Cpus, Probe,
                         ::testing::Values(ProbeCase{3, 1, 53, 0, nullptr, 0xA, "CPUINFO: KOVREL_ppccap=0xa"},
                                           ProbeCase{5, 1, 52, 0, nullptr, 0xB, "CPUINFO: KOVREL_ppccap=0xb"},
                                           ProbeCase{7, 0, 53, 0, nullptr, 0x9, "CPUINFO: KOVREL_ppccap=0x9"},
                                           ProbeCase{3, 0, 53, 0, "abc", 0x8, "CPUINFO: KOVREL_ppccap=0x8 env:abc"},
                                           ProbeCase{8, 1, 51, 12, nullptr, 0x2, "CPUINFO: KOVREL_ppccap=0x2"},
                                           ProbeCase{3, 1, 51, 11, nullptr, 0x8, "CPUINFO: KOVREL_ppccap=0x8"},
                                           ProbeCase{8, 0, 53, 0, "0x2", 0x0, "CPUINFO: KOVREL_ppccap=0x0 env:0x2"}),
                         [](const ::testing::TestParamInfo<ProbeCase> &i) { return "case" + std::to_string(i.index); });

}  // namespace
