// The library shell: openers with their own data, opener numbers, expunge.
#include "test/support/opener.h"

#include "platform/frame.h"
#include "platform/host/loader.h"
#include <hostos/system.h>

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/opener_data.h"

#include <thread>

namespace {

KVRL_OPENER_DATA kvrl::OpenerVar<int> g_probe{5};

library_base *base_of(const kvrl_test::Opener &o) { return reinterpret_cast<library_base *>(o.base()); }

TEST(Library, OpenersRunOnTheirOwnCopyOfTheData) {
    kvrl_test::Opener a, b;
    EXPECT_EQ(5, a.run([] { return *g_probe; }));
    a.run([] { *g_probe = 9; });
    EXPECT_EQ(9, a.run([] { return *g_probe; }));
    EXPECT_EQ(5, b.run([] { return *g_probe; }));
    // A new opener starts from the data as loaded, not from a's copy.
    kvrl_test::Opener c;
    EXPECT_EQ(5, c.run([] { return *g_probe; }));
}

TEST(Library, OpenersKeepTheirOwnHooksAndErrorQueues) {
    kvrl_test::Opener a, b;
    a.run([] { KOVREL_free(KOVREL_malloc(16)); });
    EXPECT_EQ(0, a.run([] { return CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr); }));
    EXPECT_EQ(1, b.run([] { return CRYPTO_mem_set_hooks(nullptr, nullptr, nullptr); }));
    a.run([] { CRYPTO_mem_alloc_array(0x10000, 0x10000, "f", 1); });
    EXPECT_NE(0u, a.run([] { return ERR_peek_oldest_code(); }));
    EXPECT_EQ(0u, b.run([] { return ERR_peek_oldest_code(); }));
}

TEST(Library, OpenerNumbersOnlyGrow) {
    auto *a = new kvrl_test::Opener;
    kvrl_test::Opener b;
    uint32_t na = base_of(*a)->opener_number, nb = base_of(b)->opener_number;
    EXPECT_EQ(na + 1, nb);
    delete a;
    kvrl_test::Opener c;
    EXPECT_EQ(nb + 1, base_of(c)->opener_number);
    EXPECT_EQ(base_of(b)->master, base_of(c)->master);
    EXPECT_NE(base_of(b)->master, base_of(b));
}

TEST(Library, ExpungeWaitsForTheLastOpener) {
    unsigned unloads = hostos::loader_unloads();
    auto *a = new kvrl_test::Opener;
    library_base *master = base_of(*a)->master;
    uint32_t count = master->lib.open_count;
    EXPECT_EQ(nullptr, hostos::expunge_library(&master->lib));
    EXPECT_TRUE(master->lib.flags & hostos::kLibFlagDelayedExpunge);
    EXPECT_EQ(unloads, hostos::loader_unloads());
    if (count == 1) {  // the only opener in this process: its close expunges
        delete a;
        EXPECT_EQ(unloads + 1, hostos::loader_unloads());
    } else {
        delete a;
    }
    // The library loads again on the next open.
    kvrl_test::Opener b;
    EXPECT_NE(nullptr, b.base());
}

TEST(Library, AnOpenAfterADeferredExpungeClearsIt) {
    unsigned unloads = hostos::loader_unloads();
    auto *a = new kvrl_test::Opener;
    library_base *master = base_of(*a)->master;
    hostos::expunge_library(&master->lib);
    auto *b = new kvrl_test::Opener;
    EXPECT_FALSE(master->lib.flags & hostos::kLibFlagDelayedExpunge);
    delete a;
    delete b;
    EXPECT_EQ(unloads, hostos::loader_unloads());
}

TEST(Library, AFailedOpenLeavesNothingBehind) {
    kvrl_test::Opener a;
    library_base *master = base_of(a)->master;
    uint32_t count = master->lib.open_count;
    uint32_t last = master->last_opener_number;
    hostos::set_library_available("intuition.library", false);
    kvrl_library *failed = kvrl_host_open_library("vossik.library", 6);
    hostos::set_library_available("intuition.library", true);
    EXPECT_EQ(nullptr, failed);
    EXPECT_EQ(count, master->lib.open_count);
    // The number was given before the failure; numbers still only grow.
    EXPECT_EQ(last + 1, master->last_opener_number);
}

TEST(Library, AFailedMasterInitialisationUnwinds) {
    // With no opener left the expunge happens at once; the next load then
    // meets a missing dos.library.
    {
        kvrl_test::Opener a;
        library_base *master = base_of(a)->master;
        hostos::expunge_library(&master->lib);
    }
    hostos::set_library_available("dos.library", false);
    EXPECT_EQ(nullptr, kvrl_host_open_library("vossik.library", 6));
    hostos::set_library_available("dos.library", true);
    kvrl_test::Opener b;
    EXPECT_NE(nullptr, b.base());
}

TEST(Library, AnExpungeGivesBackWhatTheLoadOpened) {
    {
        kvrl_test::Opener a;  // the only opener: its close expunges
        hostos::expunge_library(&base_of(a)->master->lib);
    }
    const char *const names[] = {"elf.library", "dos.library", "utility.library"};
    hostos::LibraryUse before[3];
    for (size_t i = 0; i < 3; ++i) {
        before[i] = hostos::system_library_use(names[i]);
    }
    {
        kvrl_test::Opener b;
        ASSERT_NE(nullptr, b.base());
        EXPECT_EQ(before[0].opens + 1, hostos::system_library_use("elf.library").opens);
        hostos::expunge_library(&base_of(b)->master->lib);
    }
    for (size_t i = 0; i < 3; ++i) {
        hostos::LibraryUse after = hostos::system_library_use(names[i]);
        EXPECT_EQ(before[i].opens, after.opens) << names[i];
        EXPECT_EQ(before[i].interfaces, after.interfaces) << names[i];
    }
}

TEST(Library, AVersionNewerThanTheLibraryIsRefused) { EXPECT_EQ(nullptr, kvrl_host_open_library("vossik.library", 7)); }

TEST(Library, RunAsAProgramReturns20) { EXPECT_EQ(20, kvrl_library_program_entry()); }

TEST(Library, TwoTasksUseOneOpenerAtOnce) {
    kvrl_test::Opener a(false);
    auto work = [&a] {
        int32_t e = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, a.iface()->vossik_init_task(a.iface(), tags));
        for (int i = 0; i < 200; ++i) {
            void *p = a.iface()->CRYPTO_mem_alloc(a.iface(), 32, __FILE__, __LINE__);
            a.iface()->CRYPTO_mem_release(a.iface(), p, __FILE__, __LINE__);
        }
        a.iface()->vossik_cleanup_task(a.iface(), nullptr);
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
}

}  // namespace
