// Platform services: the DOS error map, the time of day with the time-zone
// offset, the requester, pauses and the small runtime services.
#include "test/support/opener.h"

#include "platform/frame.h"
#include "platform/host/intuition.h"
#include "platform/host/timer.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/platform.h"
#include "platform/host/exec.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Services, DosErrorCodesMapToErrorNumbers) {
    const struct {
        int32_t dos;
        int errnum;
    } cases[] = {{103, 12}, {120, 63}, {121, 8},  {202, 16}, {203, 17}, {204, 2},  {205, 2},  {209, 78},
                 {211, 9},  {213, 30}, {215, 18}, {216, 66}, {218, 6},  {221, 28}, {222, 13}, {225, 79},
                 {235, 8},  {241, 13}, {304, 4},  {305, 8},  {999, 5},  {0, 5},    {-1, 5}};
    for (auto c : cases) {
        EXPECT_EQ(c.errnum, dos_error_to_errno(c.dos)) << c.dos;
    }
}

// The system clock counts local seconds since 1978; the library answers
// seconds since 1970 UTC.
class Clock : public ::testing::Test {
  protected:
    void TearDown() override {
        hostos::testing::clear_system_time();
        hostos::testing::clear_offsets();
        hostos::set_library_available("timezone.library", true);
    }
};

TEST_F(Clock, TimeOfDayAddsTheEpochDifferenceAndTheOffset) {
    hostos::testing::set_timezone_offset(-60);  // one hour east of UTC
    kvrl_test::Opener o;                        // the offset is read when the opener is set up
    hostos::testing::set_system_time(0, 250);
    kvrl_timeval tv;
    kvrl_timezone tz;
    ASSERT_EQ(0, task_gettimeofday(&tv, &tz));
    EXPECT_EQ(252460800 - 3600, tv.tv_sec);
    EXPECT_EQ(250, tv.tv_usec);
    EXPECT_EQ(-60, tz.tz_minuteswest);
    EXPECT_EQ(-1, tz.tz_dsttime);
}

TEST_F(Clock, WithoutTimezoneLibraryTheLocaleGivesTheOffset) {
    hostos::set_library_available("timezone.library", false);
    hostos::testing::set_timezone_offset(-60);
    hostos::testing::set_locale_offset(120);
    kvrl_test::Opener o;
    EXPECT_EQ(120, runtime_utc_offset_minutes());
}

TEST_F(Clock, TimeNowInNanoseconds) {
    hostos::testing::set_timezone_offset(0);
    kvrl_test::Opener o;
    // One second and 500 microseconds after the epoch, as the system counts.
    hostos::testing::set_system_time(static_cast<uint64_t>(1) - 252460800u, 500);
    EXPECT_EQ(1000500000ull, kvrl_time_now());
}

TEST(Services, TimeNowWithoutATaskFailsWithASystemError) {
    kvrl_test::Opener o(false);
    EXPECT_EQ(0u, kvrl_time_now());
    // No task: no queue either; nothing to read, nothing crashes.
    EXPECT_EQ(-1, task_gettimeofday(nullptr, nullptr));
}

TEST(Services, PausesWaitAtLeastTheirTime) {
    kvrl_test::Opener with_task;
    uint64_t t0 = kvrl::sys::monotonic_ns();
    KVRL_pause_ms(0);
    KVRL_pause_ms(15);
    EXPECT_GE(kvrl::sys::monotonic_ns() - t0, 15000000u);
    // A task without a timer still gets its pause.
    kvrl_test::Opener without_task(false);
    t0 = kvrl::sys::monotonic_ns();
    KVRL_pause_ms(10);
    EXPECT_GE(kvrl::sys::monotonic_ns() - t0, 10000000u);
}

struct seen_requester {
    int calls = 0;
    int image = 0;
    std::string title, body, buttons;
    bool simple = false;
};

int record_requester(const hostos::RequesterText &t, void *user) {
    auto *s = static_cast<seen_requester *>(user);
    ++s->calls;
    s->image = t.image;
    s->title = t.title;
    s->body = t.body;
    s->buttons = t.buttons;
    s->simple = t.simple;
    return 1;
}

TEST(Services, FatalRequesterDefaults) {
    kvrl_test::Opener o;
    seen_requester seen;
    hostos::testing::set_requester_hook(record_requester, &seen);
    EXPECT_EQ(1, fatal_error_requester(0, nullptr, "body text", nullptr));
    EXPECT_EQ("Vossik/Kovrel internal error", seen.title);
    EXPECT_EQ("Ok", seen.buttons);
    EXPECT_EQ(1, seen.image);
    fatal_error_requester(2, "t", "b", "Suspend");
    EXPECT_EQ(3, seen.image);
    hostos::set_library_available("requester.class", false);
    fatal_error_requester(1, "t", "b", "Continue");
    EXPECT_TRUE(seen.simple);
    EXPECT_EQ(2, seen.image);
    hostos::set_library_available("requester.class", true);
    hostos::testing::set_requester_hook(nullptr, nullptr);
}

TEST(ServicesDeathTest, FatalInternalErrorShowsTheMessageAndStops) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_DEATH(
        {
            kvrl_test::Opener o;
            kvrl_fatal_internal_error("assertion failed: x", "where.cpp", 12);
        },
        "where.cpp:12: Kovrel internal error: assertion failed: x.*Suspend");
}

int ascending(const void *a, const void *b) { return *static_cast<const int *>(a) - *static_cast<const int *>(b); }

// Every block of the library comes from the pool, so what the pool keeps
// beside a block is paid once per block: the two links that let it free
// the block with the pool, and the C library's block around them.
TEST(Services, APoolBlockCarriesOnlyItsLinks) {
    hostos::Pool *pool = hostos::pool_create(8192, 4096, "test");
    ASSERT_NE(nullptr, pool);
    const size_t header = hostos::pool_block_header();
    const size_t links = std::max(2 * sizeof(void *), alignof(std::max_align_t));  // aligned for the data
    EXPECT_LE(header, links);
    for (size_t n : {size_t{1}, size_t{16}, size_t{100}, size_t{5000}}) {
        auto *p = static_cast<unsigned char *>(hostos::pool_alloc(pool, n));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t));
        // The C library rounds a block up by less than an alignment unit.
        EXPECT_LT(malloc_usable_size(p - header), links + n + alignof(std::max_align_t)) << n;
        p = static_cast<unsigned char *>(hostos::pool_resize(pool, p, n + 1));
        ASSERT_NE(nullptr, p);
        EXPECT_LT(malloc_usable_size(p - header), links + n + 1 + alignof(std::max_align_t)) << n;
    }
    EXPECT_EQ(4u, hostos::pool_blocks(pool));
    hostos::pool_delete(pool);  // frees the four blocks (the leak check sees it)
}

TEST(Services, BinarySearch) {
    const int equal[5] = {4, 4, 4, 4, 4};
    int key = 4;
    EXPECT_EQ(&equal[0], kvrl_binary_search(&key, equal, 5, sizeof(int), ascending, nullptr, 2));
    const int sorted[5] = {1, 3, 5, 7, 9};
    key = 10;
    EXPECT_EQ(nullptr, kvrl_binary_search(&key, sorted, 5, sizeof(int), ascending, nullptr, 0));
    EXPECT_EQ(&sorted[4], kvrl_binary_search(&key, sorted, 5, sizeof(int), ascending, nullptr, 1));
    key = 5;
    EXPECT_EQ(&sorted[2], kvrl_binary_search(&key, sorted, 5, sizeof(int), ascending, nullptr, 0));
    EXPECT_EQ(nullptr, kvrl_binary_search(&key, sorted, 0, sizeof(int), ascending, nullptr, 0));
    EXPECT_EQ(nullptr, kvrl_binary_search(&key, sorted, 5, 0, ascending, nullptr, 0));
    EXPECT_EQ(nullptr, kvrl_binary_search(&key, sorted, 0x40000000, 4, ascending, nullptr, 0));
}

TEST(Services, EnvironmentVariables) {
    kvrl_test::Opener o;
    setenv("KOVREL_TEST_VARIABLE", "value 1", 1);
    EXPECT_STREQ("value 1", kvrl_getenv_checked("KOVREL_TEST_VARIABLE"));
    std::string longer(3000, 'x');
    setenv("KOVREL_TEST_VARIABLE", longer.c_str(), 1);
    EXPECT_EQ(longer, kvrl_getenv_checked("KOVREL_TEST_VARIABLE"));
    unsetenv("KOVREL_TEST_VARIABLE");
    EXPECT_EQ(nullptr, kvrl_getenv_checked("KOVREL_TEST_VARIABLE"));
    EXPECT_EQ(0, KOVREL_runs_privileged());  // the tests are not set-uid
}

TEST(Services, FixedAnswers) {
    kvrl_test::Opener o;
    EXPECT_EQ(0, KOVREL_host_query());
    KOVREL_init_noop();
    EXPECT_EQ(nullptr, kvrl_builtin_compressions());
    EXPECT_EQ(nullptr, kvrl_file_open_stub("Vossik:.rnd", "rb"));
    EXPECT_EQ(0u, KVRL_thread_pool_flags());
    EXPECT_EQ(0, KVRL_thread_pool_set_limit(nullptr, 4));
    EXPECT_EQ(0u, KVRL_thread_pool_get_limit(nullptr));
}

// Joining puts a "/" only where the directory part needs one; a name with
// a device part stands alone.
TEST(Services, PathJoining) {
    const struct {
        const char *dir, *name, *joined;
    } cases[] = {{"Vossik:", "kovrel.cnf", "Vossik:kovrel.cnf"},
                 {"Vossik:conf.d", "a.cnf", "Vossik:conf.d/a.cnf"},
                 {"dir/", "a", "dir/a"},
                 {"", "a", "a"},
                 {"dir", "Vossik:x", "Vossik:x"},
                 {"/tmp", "x", "/tmp/x"}};
    for (auto c : cases) {
        char buf[64];
        std::strcpy(buf, c.dir);
        EXPECT_TRUE(kvrl::sys::path_join(buf, c.name, sizeof buf)) << c.dir << " + " << c.name;
        EXPECT_STREQ(c.joined, buf);
    }
    char small[8] = "Vossik:";
    EXPECT_FALSE(kvrl::sys::path_join(small, "x", sizeof small));
    EXPECT_STREQ("Vossik:", small);
}

TEST(Services, FileStatus) {
    kvrl_test::Opener o;
    char tmpl[] = "/tmp/kvrl-status-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl, file = dir + "/f";
    ASSERT_EQ(0, std::system(("touch '" + file + "'").c_str()));
    bool is_dir = false;
    EXPECT_EQ(0, kvrl::sys::file_status(dir.c_str(), &is_dir));
    EXPECT_TRUE(is_dir);
    EXPECT_EQ(0, kvrl::sys::file_status(file.c_str(), &is_dir));
    EXPECT_FALSE(is_dir);
    EXPECT_EQ(-1, kvrl::sys::file_status((dir + "/none").c_str(), &is_dir));
    EXPECT_EQ(2, get_task_errno());
    EXPECT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
