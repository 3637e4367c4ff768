// Wait contexts: descriptors listed newest first, the changes since the
// last settle, each descriptor's clean-up run exactly once when it leaves,
// the wake-up callback and the status word.
#include "test/support/opener.h"

#include "platform/host/emul68k.h"

#include <kovrel/async.h>

#include "internal/async.h"

#include <vector>

namespace {

// Holds the arguments of one clean-up call as received. Tests compare the recorded list whole or
// by size, so a clean-up that ran twice, was skipped or came out of order shows as a mismatch.
struct Cleanup {
    ASYNC_WAIT_CTX *ctx;
    const void *key;
    int fd;
    void *data;
};
// Global because a plain function pointer has no fixture to write to. SetUp empties it, so a test
// sees just its own calls.
std::vector<Cleanup> g_cleanups;
// Records and closes nothing, so the tests can use numbers such as 5 and 6 that need not be open
// descriptors.
void record_cleanup(ASYNC_WAIT_CTX *ctx, const void *key, int fd, void *data) {
    g_cleanups.push_back({ctx, key, fd, data});
}
std::vector<int> cleaned_fds() {
    std::vector<int> fds;
    for (const Cleanup &c : g_cleanups) {
        fds.push_back(c.fd);
    }
    return fds;
}

struct Changes {
    std::vector<int> added, removed;
};
// Asks twice: null arrays yield the two counts, then vectors of those sizes are filled. Nothing
// may be added, removed or settled between the calls, or the sizes no longer fit. For a count of
// 0, data() may be null, so the second call has to accept that.
Changes changes(ASYNC_WAIT_CTX *ctx) {
    size_t na = 0, nr = 0;
    EXPECT_EQ(1, ASYNC_WAIT_CTX_list_changes(ctx, nullptr, &na, nullptr, &nr));
    // Parentheses make na zeroed elements; inner braces would mean a list holding the single value
    // na.
    Changes c{std::vector<int>(na), std::vector<int>(nr)};
    EXPECT_EQ(1, ASYNC_WAIT_CTX_list_changes(ctx, c.added.data(), &na, c.removed.data(), &nr));
    return c;
}
// Uses the same count-then-fill pair of calls as changes(), and keeps the order the context
// reports.
std::vector<int> fds(ASYNC_WAIT_CTX *ctx) {
    size_t n = 0;
    EXPECT_EQ(1, ASYNC_WAIT_CTX_list_fds(ctx, nullptr, &n));
    std::vector<int> out(n);
    EXPECT_EQ(1, ASYNC_WAIT_CTX_list_fds(ctx, out.data(), &n));
    return out;
}

class AsyncWait : public kvrl_test::OpenerTest {
  protected:
    // A failed ASSERT here skips the test body, but TearDown still runs and then frees a null
    // context.
    void SetUp() override {
        g_cleanups.clear();
        ctx_ = ASYNC_WAIT_CTX_new();
        ASSERT_NE(nullptr, ctx_);
    }
    // Tests that free the context themselves must set ctx_ to null, or this would free it a second
    // time. Clean-ups that run here are recorded after the test's checks and dropped by the next
    // SetUp.
    void TearDown() override { ASYNC_WAIT_CTX_free(ctx_); }
    ASYNC_WAIT_CTX *ctx_ = nullptr;
    // Only the addresses serve as keys; the values are never read.
    int key_a_ = 0, key_b_ = 0;
    char data_ = 0;
};

// Removing a descriptor hands it back to the remover, who releases it:
// the context runs no clean-up for it, then or later (a second release
// could close a descriptor number that meanwhile names another file).
TEST_F(AsyncWait, RemovingADescriptorRunsNoCleanUp) {
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 5, &data_, record_cleanup));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_b_, 6, nullptr, record_cleanup));
    Changes c = changes(ctx_);
    EXPECT_EQ((std::vector<int>{6, 5}), c.added);
    EXPECT_TRUE(c.removed.empty());

    // Descriptor 5 was added and removed with no settle between, so the two cancel out: added goes
    // from {6, 5} to {6}, and removed stays empty.
    ASSERT_EQ(1, ASYNC_WAIT_CTX_remove_fd(ctx_, &key_a_));
    EXPECT_TRUE(g_cleanups.empty());
    c = changes(ctx_);
    EXPECT_EQ((std::vector<int>{6}), c.added);
    EXPECT_TRUE(c.removed.empty());
    EXPECT_EQ((std::vector<int>{6}), fds(ctx_));
    EXPECT_EQ(0, ASYNC_WAIT_CTX_remove_fd(ctx_, &key_a_));
    // Freed inside the test so that the one clean-up still due, that of 6, can be checked.
    ASYNC_WAIT_CTX_free(ctx_);
    ctx_ = nullptr;
    ASSERT_EQ(1u, g_cleanups.size());
    EXPECT_EQ(6, g_cleanups[0].fd);
    EXPECT_EQ(&key_b_, g_cleanups[0].key);
}

TEST_F(AsyncWait, FreeingRunsTheCleanUpOfEachDescriptorStillThere) {
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 5, nullptr, record_cleanup));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_b_, 6, nullptr, record_cleanup));
    // Without a clean-up function, 7 leaves no record when the context is freed.
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_b_, 7, nullptr, nullptr));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 8, nullptr, record_cleanup));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_remove_fd(ctx_, &key_a_));  // fd 8, the newest of its key
    ASYNC_WAIT_CTX_free(ctx_);
    ctx_ = nullptr;
    // Newest first, the list was 8, 7, 6, 5. Removal took 8 and 7 has no clean-up, which leaves 6
    // and then 5.
    EXPECT_EQ((std::vector<int>{6, 5}), cleaned_fds());
    ASYNC_WAIT_CTX_free(nullptr);
}

// Keys need not be unique: each lookup and removal takes the newest
// descriptor of its key.
TEST_F(AsyncWait, TheNewestDescriptorOfAKeyIsFoundFirst) {
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 5, &data_, nullptr));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 9, nullptr, nullptr));
    int fd = -1;
    // Starts non-null, so the null expected below can only have been stored by the lookup.
    void *data = &fd;
    ASSERT_EQ(1, ASYNC_WAIT_CTX_find_fd(ctx_, &key_a_, &fd, &data));
    EXPECT_EQ(9, fd);
    EXPECT_EQ(nullptr, data);
    ASSERT_EQ(1, ASYNC_WAIT_CTX_remove_fd(ctx_, &key_a_));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_find_fd(ctx_, &key_a_, &fd, &data));
    EXPECT_EQ(5, fd);
    EXPECT_EQ(&data_, data);
    // With both outputs null, the call merely answers whether the key is present.
    EXPECT_EQ(1, ASYNC_WAIT_CTX_find_fd(ctx_, &key_a_, nullptr, nullptr));
    EXPECT_EQ(0, ASYNC_WAIT_CTX_find_fd(ctx_, &key_b_, &fd, &data));
}

// After a settle, a removed descriptor is listed as a change until the
// next settle; its clean-up never runs.
TEST_F(AsyncWait, ARemovalAfterASettleIsListedUntilTheNext) {
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 5, nullptr, record_cleanup));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_b_, 6, nullptr, record_cleanup));
    // Settling makes 5 and 6 the new baseline: both change lists become empty, though the
    // descriptors stay in the context.
    kvrl::async::async_wait_ctx_settle(ctx_);
    Changes c = changes(ctx_);
    EXPECT_TRUE(c.added.empty());
    EXPECT_TRUE(c.removed.empty());

    ASSERT_EQ(1, ASYNC_WAIT_CTX_remove_fd(ctx_, &key_a_));
    // Reuses the key while 5 is still listed as removed. The lookup below must find 7 and not the
    // departed 5.
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 7, nullptr, record_cleanup));
    EXPECT_TRUE(cleaned_fds().empty());
    c = changes(ctx_);
    EXPECT_EQ((std::vector<int>{7}), c.added);
    EXPECT_EQ((std::vector<int>{5}), c.removed);
    // A removed descriptor shows up in the changes but no longer among the current descriptors.
    EXPECT_EQ((std::vector<int>{7, 6}), fds(ctx_));
    int fd = 0;
    ASSERT_EQ(1, ASYNC_WAIT_CTX_find_fd(ctx_, &key_a_, &fd, nullptr));
    EXPECT_EQ(7, fd);

    kvrl::async::async_wait_ctx_settle(ctx_);
    c = changes(ctx_);
    EXPECT_TRUE(c.added.empty());
    EXPECT_TRUE(c.removed.empty());
    ASYNC_WAIT_CTX_free(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ((std::vector<int>{7, 6}), cleaned_fds());
}

TEST_F(AsyncWait, CallbackAndStatus) {
    ASYNC_callback_fn cb = nullptr;
    void *arg = nullptr;
    EXPECT_EQ(0, ASYNC_WAIT_CTX_query_callback(ctx_, &cb, &arg));
    // A lambda without captures converts to a function pointer. Keeping it in a variable lets the
    // query result be compared with the very pointer installed.
    const ASYNC_callback_fn wake = [](void *) { return 1; };
    ASSERT_EQ(1, ASYNC_WAIT_CTX_install_callback(ctx_, wake, &data_));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_query_callback(ctx_, &cb, &arg));
    EXPECT_EQ(wake, cb);
    EXPECT_EQ(&data_, arg);
    EXPECT_EQ(0, ASYNC_WAIT_CTX_install_callback(nullptr, wake, nullptr));
    // The status of a new context is 0; storing -3 then shows that the sign survives.
    EXPECT_EQ(0, ASYNC_WAIT_CTX_read_status(ctx_));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_store_status(ctx_, -3));
    EXPECT_EQ(-3, ASYNC_WAIT_CTX_read_status(ctx_));
    // A null context has nothing.
    size_t n = 9;
    EXPECT_EQ(0, ASYNC_WAIT_CTX_add_fd(nullptr, &key_a_, 1, nullptr, nullptr));
    EXPECT_EQ(0, ASYNC_WAIT_CTX_list_fds(nullptr, nullptr, &n));
    EXPECT_EQ(0, ASYNC_WAIT_CTX_remove_fd(nullptr, &key_a_));
    EXPECT_EQ(0, ASYNC_WAIT_CTX_query_callback(nullptr, &cb, &arg));
}

// A 68k program's clean-up runs under the emulator with its four arguments.
std::vector<uint32_t> g_m68k_args;
uint32_t m68k_cleanup(hostos::M68kCpu &cpu) {
    g_m68k_args = {cpu.stack_arg(0), cpu.stack_arg(1), cpu.stack_arg(2), cpu.stack_arg(3)};
    return 0;
}

TEST_F(AsyncWait, A68kCleanUpRunsUnderTheEmulator) {
    // The cast lets the registered 68k routine pass through the same add_fd parameter as a native
    // function.
    auto cleanup = reinterpret_cast<ASYNC_WAIT_CTX_cleanup_fn>(hostos::m68k_register_routine(m68k_cleanup));
    ASSERT_EQ(1, ASYNC_WAIT_CTX_add_fd(ctx_, &key_a_, 12, &data_, cleanup));
    const auto m68k = [](const void *p) { return hostos::native_to_m68k(reinterpret_cast<uintptr_t>(p)); };
    // Translated before the free, because ctx_ is null by the time the arguments are compared.
    const uint32_t ctx = m68k(ctx_);
    ASYNC_WAIT_CTX_free(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ((std::vector<uint32_t>{ctx, m68k(&key_a_), 12u, m68k(&data_)}), g_m68k_args);
}

}  // namespace
