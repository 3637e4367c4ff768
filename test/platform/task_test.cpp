// The task table and the per-task set-up and clean-up calls.
#include "test/support/opener.h"

#include "platform/frame.h"

#include <kovrel/crypto.h>
#include <kovrel/vossik.h>

#include "internal/threads.h"
#include "internal/platform.h"
#include "internal/sockets.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// The cast reaches the internal fields behind the public library pointer. It relies on both types
// describing the same object from the same address.
library_base *base_of(const kvrl_test::Opener &o) { return reinterpret_cast<library_base *>(o.base()); }

// The tables in these tests take their memory through this pair, and the memory arrives zeroed.
void *test_alloc(size_t n) { return calloc(1, n); }
void test_free(void *p) { free(p); }

// Growth and shrinking follow the load: 2 x count > size grows before an
// insert; 4 x count < size (and size > 2 x s0) shrinks after a remove.
TEST(TaskTable, GrowsAndShrinksWithItsLoad) {
    task_table *t = task_table_create(7, test_alloc, test_free);
    ASSERT_NE(nullptr, t);
    std::vector<uint32_t> sizes_after_insert;
    // The keys are multiples of 8, like aligned addresses, and each value is its k, so a look-up
    // that returns another key's record is noticed.
    for (uintptr_t k = 1; k <= 20; ++k) {
        ASSERT_EQ(1, task_table_insert(t, k * 8 + 16, reinterpret_cast<void *>(k)));
        sizes_after_insert.push_back(t->size);
    }
    // Fifth record: 15 slots; ninth: 31; seventeenth: 63.
    EXPECT_EQ(7u, sizes_after_insert[3]);
    // For the fifth insert 2 x 4 = 8 is above 7 and the table grows to 2 x 7 + 1 = 15. In the same
    // way 2 x 8 = 16 is above 15 and gives 31, and 2 x 16 = 32 is above 31 and gives 63.
    EXPECT_EQ(15u, sizes_after_insert[4]);
    EXPECT_EQ(15u, sizes_after_insert[7]);
    EXPECT_EQ(31u, sizes_after_insert[8]);
    EXPECT_EQ(31u, sizes_after_insert[15]);
    EXPECT_EQ(63u, sizes_after_insert[16]);
    for (uintptr_t k = 1; k <= 20; ++k) {
        // The table has been resized three times by now, so this shows that every record moved
        // along with its value.
        EXPECT_EQ(reinterpret_cast<void *>(k), task_table_find(t, k * 8 + 16));
    }
    std::vector<std::pair<uint32_t, uint32_t>> shrink;  // (records left, size)
    // The index is unsigned; the loop ends when it reaches 0, before it could wrap around.
    for (uintptr_t k = 20; k >= 1; --k) {
        task_table_remove(t, k * 8 + 16);
        shrink.emplace_back(t->count, t->size);
    }
    // Finds the table size recorded when the given number of records was left. A result of 0 means
    // that this number never occurred, which fails every check below.
    auto size_at = [&](uint32_t left) {
        for (auto &p : shrink) {
            if (p.first == left) {
                return p.second;
            }
        }
        return 0u;
    };
    EXPECT_EQ(63u, size_at(16));
    // With 16 left 4 x 16 = 64 is not below 63, but with 15 left 60 is, so the table shrinks to
    // 31. The next steps come at 7 left (28 < 31) and 3 left (12 < 15).
    EXPECT_EQ(31u, size_at(15));
    EXPECT_EQ(31u, size_at(8));
    EXPECT_EQ(15u, size_at(7));
    EXPECT_EQ(15u, size_at(4));
    EXPECT_EQ(7u, size_at(3));
    // At size 7 the second condition fails, since 7 is not above 2 x 7, so even an empty table
    // keeps its first size.
    EXPECT_EQ(7u, size_at(0));  // never below its first size
    EXPECT_EQ(nullptr, task_table_find(t, 8 + 16));
    task_table_destroy(t);
}

TEST(TaskTable, InsertIsRefusedDuringAWalk) {
    task_table *t = task_table_create(7, test_alloc, test_free);
    task_table_insert(t, 64, nullptr);
    // The callback is passed as a plain function pointer, so the lambda cannot capture anything
    // and reaches the table through this static.
    static task_table *walked;
    walked = t;
    // An insert may resize the table, which would pull the slots away from under the walk, so it
    // has to be refused with 0. The one record present makes the callback run once.
    task_table_for_each(t, [](uintptr_t, void *) { EXPECT_EQ(0, task_table_insert(walked, 128, nullptr)); });
    // The same key is accepted once the walk is over, so the refusal does not outlast it.
    EXPECT_EQ(1, task_table_insert(t, 128, nullptr));
    task_table_destroy(t);
}

TEST(TaskTable, KeysThatCollideAreAllFound) {
    task_table *t = task_table_create(7, test_alloc, test_free);
    // Keys 8 x 7 apart share a start index.
    for (uintptr_t k = 1; k <= 3; ++k) {
        task_table_insert(t, k * 56, reinterpret_cast<void *>(k));
    }
    // The keys are 56, 112 and 168; divided by 8 they are 7, 14 and 21, all 0 modulo 7. Removing
    // the middle one must not cut the third off from a search that starts at the shared index.
    // With three records the table has not grown, so the collision is still there.
    task_table_remove(t, 112);
    EXPECT_EQ(reinterpret_cast<void *>(3), task_table_find(t, 168));
    EXPECT_EQ(nullptr, task_table_find(t, 112));
    task_table_destroy(t);
}

TEST(Task, SetUpFillsTheOutputTagsAndTheErrorNumberLocation) {
    kvrl_test::Opener o(false);
    int32_t err = 0;
    void *lib = nullptr, *ext = nullptr, *iface = nullptr;
    const kvrl_tag_item tags[] = {
        {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
        {VOSSIK_TAG_GET_LIBRARY_BASE, KVRL_TAG_DATA(&lib)},
        {VOSSIK_TAG_GET_EXTENSION_BASE, KVRL_TAG_DATA(&ext)},
        {VOSSIK_TAG_GET_INTERFACE, KVRL_TAG_DATA(&iface)},
        {KVRL_TAG_END, 0},
    };
    // The output tags carry addresses of variables, and a successful set-up writes through them.
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags));
    EXPECT_EQ(o.base(), lib);
    EXPECT_EQ(base_of(o)->extension_base, ext);
    EXPECT_NE(nullptr, ext);
    EXPECT_EQ(o.iface(), iface);
    // The extension library's main interface is the opener's.
    EXPECT_EQ(o.base()->main_interface, static_cast<kvrl_library *>(ext)->main_interface);
    set_task_errno(35);
    EXPECT_EQ(35, err);
    EXPECT_EQ(35, get_task_errno());
    // The record is looked up for the running task, so this has to be called on the same thread as
    // the set-up.
    task_record *rec = current_task_record();
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(base_of(o)->opener_number, rec->opener_number);
    // No timer signal tag was given, and -1 marks that.
    EXPECT_EQ(-1, rec->timer_signal);
    EXPECT_EQ(0u, o.iface()->vossik_cleanup_task(o.iface(), nullptr));
    EXPECT_EQ(nullptr, current_task_record());
    // Without a record, stores are dropped and reads give 0.
    set_task_errno(9);
    // The old location is untouched after the clean-up, so a caller may let the variable go once
    // the clean-up has returned.
    EXPECT_EQ(35, err);
    EXPECT_EQ(0, get_task_errno());
    EXPECT_EQ(nullptr, task_socket_interface());
}

TEST(Task, CleanUpWithoutSetUpChangesNothing) {
    kvrl_test::Opener o(false);
    // Counts are compared with a starting value and not with 0, because the table belongs to the
    // shared master and may already hold other records.
    uint32_t count = base_of(o)->master->tasks->count;
    EXPECT_EQ(0u, o.iface()->vossik_cleanup_task(o.iface(), nullptr));
    EXPECT_EQ(count, base_of(o)->master->tasks->count);
}

// A second set-up without a clean-up adds a second record, and the look-up
// finds the first; each clean-up removes the record the look-up finds.
TEST(Task, ASecondSetUpAddsARecordAndTheFirstIsFound) {
    kvrl_test::Opener o(false);
    uint32_t count = base_of(o)->master->tasks->count;
    int32_t e1 = 0, e2 = 0;
    const kvrl_tag_item t1[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e1)}, {KVRL_TAG_END, 0}};
    const kvrl_tag_item t2[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e2)}, {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), t1));
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), t2));
    EXPECT_EQ(count + 2, base_of(o)->master->tasks->count);
    set_task_errno(4);
    EXPECT_EQ(4, e1);
    EXPECT_EQ(0, e2);
    // Removes the first record, as that is the one the look-up finds. The second then takes over,
    // so the next error lands in e2 and e1 keeps its 4.
    EXPECT_EQ(0u, o.iface()->vossik_cleanup_task(o.iface(), nullptr));
    EXPECT_EQ(count + 1, base_of(o)->master->tasks->count);
    set_task_errno(5);
    EXPECT_EQ(4, e1);
    EXPECT_EQ(5, e2);
    EXPECT_EQ(0u, o.iface()->vossik_cleanup_task(o.iface(), nullptr));
    EXPECT_EQ(count, base_of(o)->master->tasks->count);
}

TEST(Task, OneTaskHasOneRecordPerOpener) {
    kvrl_test::Opener a(false), b(false);
    int32_t ea = 0, eb = 0;
    const kvrl_tag_item ta[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&ea)}, {KVRL_TAG_END, 0}};
    const kvrl_tag_item tb[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&eb)}, {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, a.iface()->vossik_init_task(a.iface(), ta));
    ASSERT_EQ(0u, b.iface()->vossik_init_task(b.iface(), tb));
    // Both records belong to the same thread. What tells them apart is the opener on whose behalf
    // the code runs, and run supplies that for the length of the call.
    a.run([] { set_task_errno(1); });
    b.run([] { set_task_errno(2); });
    EXPECT_EQ(1, ea);
    EXPECT_EQ(2, eb);
    a.iface()->vossik_cleanup_task(a.iface(), nullptr);
    b.iface()->vossik_cleanup_task(b.iface(), nullptr);
}

// A socket library of the test's own: records the set-up tags it is given.
struct fake_socket {
    kvrl_socket_iface iface{};
    int32_t *errno_ptr = nullptr;
    uint32_t break_mask = 0;
    // Counts calls of the tag list function, which lets the tests show that a set-up makes exactly
    // one.
    int setups = 0;
};
// The tag list function gets no pointer to user data, so it finds its fake through this global. It
// must be set before any set-up that uses fake_tag_list.
fake_socket *g_fake;

// Notes the two tags the tests look at and skips all others. The returned 0 reports success to the
// task set-up.
int32_t fake_tag_list(kvrl_socket_iface *, const kvrl_tag_item *tags) {
    for (const kvrl_tag_item *t = tags; t->tag != KVRL_TAG_END; ++t) {
        if (t->tag == kvrl::sock::kTagErrnoLongPtr) {
            g_fake->errno_ptr = reinterpret_cast<int32_t *>(t->data);
        } else if (t->tag == kvrl::sock::kTagBreakMask) {
            g_fake->break_mask = static_cast<uint32_t>(t->data);
        }
    }
    ++g_fake->setups;
    return 0;
}

TEST(Task, SocketInterfacePrecedenceAndSetUp) {
    kvrl_test::Opener o(false);
    fake_socket fake;
    g_fake = &fake;
    fake.iface.socket_base_tag_list = fake_tag_list;
    // The tag hands over the address of this variable, so the record refers to the variable and
    // not to the interface it holds now.
    void *caller_var = &fake.iface;
    int32_t err = 0;
    // The interface location wins; the base (bogus here) is not opened.
    kvrl_tag_data bogus_base = reinterpret_cast<kvrl_tag_data>(&err);
    const kvrl_tag_item tags[] = {
        {VOSSIK_TAG_SOCKET_BASE, bogus_base},
        {VOSSIK_TAG_SOCKET_IFACE_PTR, KVRL_TAG_DATA(&caller_var)},
        {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
        {KVRL_TAG_END, 0},
    };
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags));
    EXPECT_EQ(&fake.iface, task_socket_interface());
    EXPECT_EQ(1, fake.setups);  // once per task
    EXPECT_EQ(&err, fake.errno_ptr);
    EXPECT_EQ(0x1000u, fake.break_mask);
    // The location is read at every use.
    kvrl_socket_iface other{};
    // Changing the variable is enough to redirect the task. No second set-up takes place, so the
    // new interface need not have a tag list function for this look-up.
    caller_var = &other;
    EXPECT_EQ(&other, task_socket_interface());
    o.iface()->vossik_cleanup_task(o.iface(), nullptr);

    // An interface alone is used unchanged.
    fake.setups = 0;
    const kvrl_tag_item tags2[] = {{VOSSIK_TAG_SOCKET_IFACE, KVRL_TAG_DATA(&fake.iface)}, {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags2));
    EXPECT_EQ(&fake.iface, task_socket_interface());
    EXPECT_EQ(1, fake.setups);
    o.iface()->vossik_cleanup_task(o.iface(), nullptr);
}

// Without the socket library's interface the set-up fails, keeps its
// record and writes no output tag; the clean-up removes the record.
TEST(Task, AFailedSocketSetUpKeepsTheRecordAndWritesNoOutput) {
    kvrl_test::Opener o(false);
    uint32_t count = base_of(o)->master->tasks->count;
    // A socket base without a main interface.
    kvrl_library *no_iface = hostos::open_library("timer.device", 0);
    // Copying a real library keeps all other fields plausible, so the missing main interface is
    // the only reason for the set-up to fail.
    kvrl_library fake = *no_iface;
    fake.main_interface = nullptr;
    fake.name = "fake.library";
    void *lib_out = nullptr;
    void *iface_out = nullptr;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(&fake)},
                                  {VOSSIK_TAG_GET_LIBRARY_BASE, KVRL_TAG_DATA(&lib_out)},
                                  {VOSSIK_TAG_GET_INTERFACE, KVRL_TAG_DATA(&iface_out)},
                                  {KVRL_TAG_END, 0}};
    // The result 1 reports the failure, but the record is already in the table. The caller
    // therefore still owes a clean-up, just as after a success.
    EXPECT_EQ(1u, o.iface()->vossik_init_task(o.iface(), tags));
    EXPECT_EQ(count + 1, base_of(o)->master->tasks->count);
    task_record *rec = current_task_record();
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(&fake, rec->socket_base);
    EXPECT_EQ(nullptr, task_socket_interface());
    // The outputs keep their initial null even though the library base and interface are known, so
    // a caller cannot take a failed set-up for a finished one.
    EXPECT_EQ(nullptr, lib_out);
    EXPECT_EQ(nullptr, iface_out);
    EXPECT_EQ(0u, o.iface()->vossik_cleanup_task(o.iface(), nullptr));
    EXPECT_EQ(count, base_of(o)->master->tasks->count);
    EXPECT_EQ(nullptr, current_task_record());
}

TEST(Task, TheCallersTimerPortIsNotFreed) {
    kvrl_test::Opener o(false);
    hostos::MsgPort *port = hostos::port_create(-1);
    const kvrl_tag_item tags[] = {
        {VOSSIK_TAG_TIMER_PORT, KVRL_TAG_DATA(port)}, {VOSSIK_TAG_TIMER_SIGNAL, 7}, {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags));
    task_record *rec = current_task_record();
    EXPECT_EQ(port, rec->timer_port);
    EXPECT_EQ(7, rec->timer_signal);
    // The flag marks the port as the caller's, which is what keeps the clean-up from deleting it.
    EXPECT_TRUE(rec->flags & kTaskCallerPort);
    EXPECT_NE(nullptr, open_task_timer(rec));
    // The timer opened just before uses the port, so the clean-up has to come first and the port
    // can be deleted only afterwards.
    o.iface()->vossik_cleanup_task(o.iface(), nullptr);
    hostos::port_delete(port);  // still ours (ASan would report a double free)
}

// The handlers append their number here in the order they run. The test resets the count before it
// registers them, since the globals keep their values.
int g_handler_order[4];
int g_handler_count;
void handler_a(void *) { g_handler_order[g_handler_count++] = 1; }
void handler_b(void *) { g_handler_order[g_handler_count++] = 2; }
// Leaves a visible trace: a single call would raise the value from 0 to 1.
void key_destructor(void *v) { *static_cast<int *>(v) += 1; }

// A key's destructor is accepted and never called: the clean-up runs the
// task's stop handlers and leaves the key's values alone.
TEST(Task, CleanUpRunsStopHandlersNewestFirstAndNoKeyDestructor) {
    kvrl_test::Opener o(false);
    int32_t err = 0;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)}, {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, o.iface()->vossik_init_task(o.iface(), tags));
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr));
    g_handler_count = 0;
    ASSERT_EQ(1, kvrl_thread_add_stop_handler(nullptr, nullptr, handler_a));
    ASSERT_EQ(1, kvrl_thread_add_stop_handler(nullptr, nullptr, handler_b));
    CRYPTO_TASK_LOCAL key = nullptr;
    ASSERT_EQ(1, CRYPTO_task_local_create(&key, key_destructor));
    int value = 0;
    ASSERT_EQ(1, CRYPTO_task_local_set(&key, &value));
    // Handler a was added first and handler b second, so running the newest first gives the order
    // 2, 1.
    o.iface()->vossik_cleanup_task(o.iface(), nullptr);
    EXPECT_EQ(2, g_handler_count);
    EXPECT_EQ(2, g_handler_order[0]);
    EXPECT_EQ(1, g_handler_order[1]);
    EXPECT_EQ(0, value);
    // The key still holds its pointer after the clean-up. Whoever sets a value stays responsible
    // for what it points to.
    EXPECT_EQ(&value, CRYPTO_task_local_get(&key));
    CRYPTO_task_local_destroy(&key);
}

TEST(Task, TheLastCloseDropsTheOpenersRecords) {
    // Created on the heap so that the test can end the opener's life in the middle and still look
    // at the table afterwards.
    auto *o = new kvrl_test::Opener(false);
    // Fetched now because the opener's base cannot be used after the delete; the table belongs to
    // the master, which is still there then.
    task_table *tasks = base_of(*o)->master->tasks;
    uint32_t before = tasks->count;
    // A new thread counts as a task of its own, so its set-up adds a record next to whatever the
    // table already holds.
    std::thread t([o] {
        const kvrl_tag_item tags[] = {{KVRL_TAG_END, 0}};
        o->iface()->vossik_init_task(o->iface(), tags);  // and never cleans up
    });
    t.join();
    // The end of the thread does not remove the record; only the delete below, which closes the
    // opener, does.
    EXPECT_EQ(before + 1, tasks->count);
    delete o;
    EXPECT_EQ(before, tasks->count);
}

}  // namespace
