// Uniform random integers and the random seed file calls.
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/rand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using RandFile = kvrl_test::OpenerTest;

// Gives the reason of the oldest error and drops the rest, so the next check starts with an empty
// queue. With nothing queued the result is 0, which no expected reason here matches.
int taken_reason() {
    const uint32_t e = ERR_take_oldest_code();
    ERR_clear_all();
    return static_cast<int>(ERR_CODE_REASON(e) & 0xFFF);
}

TEST_F(RandFile, UniformValuesStayBelowTheirBound) {
    // A bound of 1 leaves 0 as the only value; the last three lie at the top of the 32-bit range,
    // on and just above its half and at its maximum.
    for (uint32_t upper : {1u, 2u, 3u, 7u, 1000u, 0x80000000u, 0x80000001u, 0xffffffffu}) {
        SCOPED_TRACE(upper);
        for (int i = 0; i < 64; ++i) {
            // err is set only on failure.
            int err = -1;
            const uint32_t v = kvrl_rand_uniform_uint32(nullptr, upper, &err);
            EXPECT_EQ(err, -1);
            EXPECT_LT(v, upper);
        }
    }
    // Small bounds reach every value.
    bool seen[3] = {};
    for (int i = 0; i < 200; ++i) {
        int err = 0;
        // The lower bound is included and the upper is not: 10 to 12 become the indexes 0 to 2.
        // Missing one of three values in 200 draws has a chance below 1 in 10^34.
        seen[kvrl_rand_range_uint32(nullptr, 10, 13, &err) - 10] = true;
        EXPECT_EQ(err, 0);
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// An empty range sets err and gives 0, with no error on the queue; a
// bound of 0 for the uniform value gives 0 and clears err.
TEST_F(RandFile, AnEmptyRangeSetsErrAndABoundOfZeroGivesZero) {
    struct Case {
        uint32_t lower, upper;
    };
    for (const Case c : {Case{10, 10}, Case{11, 10}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.lower) + ", " + std::to_string(c.upper));
        int err = 0;
        EXPECT_EQ(kvrl_rand_range_uint32(nullptr, c.lower, c.upper, &err), 0u);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
    // Starts at 1 so that the clearing can be seen.
    int err = 1;
    EXPECT_EQ(kvrl_rand_uniform_uint32(nullptr, 0, &err), 0u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(RandFile, NoFileOpensOnThisPlatform) {
    // Zero bytes are a success without touching the file; the other counts have to open it and
    // fail.
    EXPECT_EQ(RAND_load_file("seed.rnd", 0), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(RAND_load_file("seed.rnd", -1), -1);
    EXPECT_EQ(taken_reason(), RAND_R_CANNOT_OPEN_FILE);
    EXPECT_EQ(RAND_load_file("seed.rnd", 1024), -1);
    EXPECT_EQ(taken_reason(), RAND_R_CANNOT_OPEN_FILE);
    EXPECT_EQ(RAND_write_file("seed.rnd"), -1);
    EXPECT_EQ(taken_reason(), RAND_R_CANNOT_OPEN_FILE);
}

TEST_F(RandFile, TheDefaultNameAndTheRoomItNeeds) {
    struct Case {
        const char *randfile, *home;
        size_t size;
        const char *want;  // null: none
    };
    // The size must exceed the name and its terminator by one: "abc" takes 4 bytes and needs 5,
    // and "/home/usr1/.rnd" takes 16 and needs 17.
    const Case cases[] = {
        {"abc", nullptr, 4, nullptr},
        {"abc", nullptr, 5, "abc"},
        {"abc", "/home/user", 64, "abc"},
        {nullptr, "/home/usr1", 16, nullptr},
        {nullptr, "/home/usr1", 17, "/home/usr1/.rnd"},
        {nullptr, nullptr, 64, nullptr},
    };
    const char *saved_home = std::getenv("HOME");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    // After that the pointer serves only to tell whether HOME was set.
    const std::string home = saved_home != nullptr ? saved_home : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size));
        // Each row sets or removes both variables, so nothing carries over from the row before.
        c.randfile != nullptr ? setenv("RANDFILE", c.randfile, 1) : unsetenv("RANDFILE");
        c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char buf[64] = {};
        const char *name = RAND_file_name(buf, c.size);
        if (c.want == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.want);
        }
    }
    unsetenv("RANDFILE");
    if (saved_home != nullptr) {
        setenv("HOME", home.c_str(), 1);
    }
}

}  // namespace
