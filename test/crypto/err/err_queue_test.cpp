// The per-thread error queue: the ring, packing, data texts, marks, saved
// queues and parking.
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/platform.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

// Exercises the error queue of the calling task through its public calls: records go in with
// raise(), come out with the take and peek calls, and are cut back, moved or hidden by marks,
// saved queues and shelving. ErrQueue clears the queue before each of its tests, so exact codes
// and counts can be expected. A take removes the record it returns while a peek leaves it, so most
// tests peek to inspect and take to drain. Tests that start a second thread install the fixture's
// opener there before touching the queue. The last suite works without the fixture and builds an
// opener for each call it tries.
class ErrQueue : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    static void raise(int lib, int reason, const char *fmt = nullptr, const char *arg = nullptr) {
        ERR_begin_record();
        ERR_record_location("q.c", reason, "fn");
        if (fmt != nullptr) {
            ERR_record_reason(lib, reason, fmt, arg);
        } else {
            ERR_record_reason(lib, reason, nullptr);
        }
    }
    // Counts by taking, so the queue is empty afterwards and the call belongs at the end of a
    // test. The newest record is marked first, which must not keep it from being taken. The limit
    // of 20 lies above the 15 records the ring holds and ends the loop should the queue fail to
    // drain.
    static int count() {
        ERR_place_mark();  // marks nothing on an empty queue
        int n = 0;
        while (ERR_peek_oldest_code() != 0 && n < 20) {
            ERR_take_oldest_code();
            ++n;
        }
        return n;
    }
};

TEST_F(ErrQueue, SixteenRaisesLeaveFifteenOldestDropped) {
    // Raises reasons 101 to 116. The ring keeps 15 records, so the sixteenth raise pushes out 101
    // and leaves 102 to 116.
    for (int i = 1; i <= 16; ++i) {
        raise(ERR_LIB_BN, 100 + i);
    }
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 102), ERR_take_oldest_code());  // the first raise is gone
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 116), ERR_peek_newest_code());
    // Starts at 1 because 102 was already taken above; the peek at 116 removed nothing. The loop
    // takes the other 14.
    int n = 1;
    while (ERR_take_oldest_code() != 0) {
        ++n;
    }
    EXPECT_EQ(15, n);
}

TEST_F(ErrQueue, Packing) {
    // The library sits above bit 23 in 8 bits and the reason in the 23 bits below, so oversized
    // values are cut: 300 - 256 = 44, and 0x812345 loses its top bit to give 0x12345. Library 2 is
    // packed differently, as the top bit plus the plain number. In the last row 262 is 0x106, and
    // the 0x80000 bit set beside it stays part of the reason.
    const struct {
        int lib, reason;
        uint32_t code;
        int lib_out, reason_out;
    } cases[] = {
        {2, 5, 0x80000005u, 2, 5},
        {300, 0x812345, (44u << 23) | 0x12345, 44, 0x12345},
        {15, 0xC0100, 0x07800000u | 0xC0100, 15, 0xC0100},
        {6, 262 | 0x80000, 0x03000000u | 0x80106, 6, 0x80106},
    };
    for (auto c : cases) {
        raise(c.lib, c.reason);
        uint32_t code = ERR_take_oldest_code();
        EXPECT_EQ(c.code, code) << c.lib << "/" << c.reason;
        EXPECT_EQ(c.lib_out, ERR_CODE_LIB(code));
        EXPECT_EQ(c.reason_out, ERR_CODE_REASON(code));
    }
}

TEST_F(ErrQueue, LocationsAndFormattedData) {
    raise(ERR_LIB_BN, 101, "value %s", "x");
    const char *file, *func, *data;
    int line, flags;
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_full(&file, &line, &func, &data, &flags));
    EXPECT_STREQ("q.c", file);
    EXPECT_EQ(101, line);
    EXPECT_STREQ("fn", func);
    EXPECT_STREQ("value x", data);
    // Formatted text lives in a block that belongs to the record, hence the owned flag beside the
    // text flag.
    EXPECT_EQ(ERR_DATA_OWNED | ERR_DATA_TEXT, flags);
    // Empty file and function texts are stored as none and read as "".
    ERR_begin_record();
    ERR_record_location("", 3, nullptr);
    ERR_record_reason(ERR_LIB_BN, 102, nullptr);
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 102), ERR_peek_newest_location(&file, &line));
    EXPECT_STREQ("", file);
    ERR_peek_newest_func(&func);
    EXPECT_STREQ("", func);
    // A peek with a data output on a record without data: "" and flags 0.
    flags = 7;
    // flags was preset to 7 so that the 0 checked below must have been written by this call.
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("", data);
    EXPECT_EQ(0, flags);
}

// The library's one raise call leaves the record the three public calls
// would: the caller's place, the code and the formatted text.
TEST_F(ErrQueue, OneRaiseCallMakesTheWholeRecord) {
    // The raise has to stay on the very next line, or the expected line number no longer matches.
    const int here = __LINE__ + 1;
    KVRL_RAISE_DATA(ERR_LIB_BN, 101, "n=%d %s", 5, "x");
    const char *file, *func, *data;
    int line, flags;
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_full(&file, &line, &func, &data, &flags));
    EXPECT_STREQ(__FILE__, file);
    EXPECT_EQ(here, line);
    // The test macro places the body in a method named TestBody, and that is the function name the
    // raise picks up.
    EXPECT_STREQ("TestBody", func);
    EXPECT_STREQ("n=5 x", data);
    EXPECT_EQ(ERR_DATA_OWNED | ERR_DATA_TEXT, flags);
    // Without a format the slot's old text does not show through.
    KVRL_RAISE(ERR_LIB_SYS, 5);
    EXPECT_EQ(0x80000005u, ERR_peek_newest_with_data(&data, &flags));
    EXPECT_STREQ("", data);
    EXPECT_EQ(0, flags);
    // No place at all: empty texts, the line as given.
    kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE), ERR_peek_newest_full(&file, &line, &func, &data, &flags));
    EXPECT_STREQ("", file);
    EXPECT_EQ(0, line);
    EXPECT_STREQ("", func);
    // The three raises of this test are all still queued, since they were only peeked at. This
    // call drains them.
    EXPECT_EQ(3, count());
}

TEST_F(ErrQueue, FormattedDataLongerThanTheBlockIsDroppedNotCut) {
    // The block holds 1024 bytes with the terminator: 1023 characters just fit, while 1024 would
    // need 1025 bytes. A text that is too long reads as "", yet the record itself stays and its
    // flags still say owned text.
    std::string s1023(1023, 'a'), s1024(1024, 'b'), s5000(5000, 'c');
    const char *data;
    int flags;
    raise(ERR_LIB_BN, 101, "%s", s1023.c_str());
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_EQ(s1023, data);
    raise(ERR_LIB_BN, 102, "%s", s1024.c_str());
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("", data);
    EXPECT_EQ(ERR_DATA_OWNED | ERR_DATA_TEXT, flags);
    raise(ERR_LIB_BN, 103, "%s", s5000.c_str());
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("", data);
}

TEST_F(ErrQueue, AppendingData) {
    raise(ERR_LIB_BN, 101);
    // The first argument tells how many strings follow and must match them. A null string is
    // written as "<NULL>". The cast gives the variadic argument the string pointer type.
    ERR_append_data(2, "x", static_cast<const char *>(nullptr));
    const char *data;
    int flags;
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("x<NULL>", data);
    // The temporary string dies at the end of this statement, so the record must hold its own
    // copy. The text grows from 7 to 307 characters.
    ERR_append_data(1, std::string(300, 'y').c_str());
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_EQ("x<NULL>" + std::string(300, 'y'), data);
    // Text attached without ownership is replaced, not extended.
    static char attached[] = "mine";
    // Without ERR_DATA_OWNED the array stays the caller's. The append that follows must start a
    // new text and not write into the array, which the check on "mine" confirms.
    ERR_attach_data(attached, ERR_DATA_TEXT);
    ERR_append_data(1, "z");
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("z", data);
    EXPECT_STREQ("mine", attached);
    // Appending zero strings leaves the present text as it was.
    ERR_append_data(0);
    ERR_peek_newest_with_data(&data, &flags);
    EXPECT_STREQ("z", data);
}

TEST_F(ErrQueue, TakingTheOldestKeepsItsTextUntilTheSlotIsReused) {
    raise(ERR_LIB_BN, 101, "kept");
    const char *data;
    // The record is off the queue once this returns, but data still points at its text. The
    // pointer is good only until a later raise reuses the slot, so it is read at once.
    EXPECT_NE(0u, ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
    EXPECT_STREQ("kept", data);
    raise(ERR_LIB_BN, 102, "dropped");
    EXPECT_NE(0u, ERR_take_oldest_code());
    raise(ERR_LIB_BN, 103);  // lands in a slot whose owned block was emptied
    ERR_peek_newest_with_data(&data, nullptr);
    EXPECT_STREQ("", data);
}

TEST_F(ErrQueue, ClearedRecordsAreNeverReturned) {
    raise(ERR_LIB_BN, 101);
    raise(ERR_LIB_BN, 102);
    // Flags 102, the newest. The next peek passes over it and returns 101.
    ERR_flag_newest_cleared(1);
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
    raise(ERR_LIB_BN, 103);
    ERR_flag_newest_cleared(0);  // stands
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 103), ERR_peek_newest_code());
    ERR_clear_all();
    raise(ERR_LIB_BN, 104);
    // Any non-zero value flags the record, a negative one included. 104 is now the oldest, and the
    // take below must step over it to reach 105.
    ERR_flag_newest_cleared(-5);
    raise(ERR_LIB_BN, 105);
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 105), ERR_take_oldest_code());  // the cleared oldest is skipped
    EXPECT_EQ(0u, ERR_take_oldest_code());
}

TEST_F(ErrQueue, Marks) {
    EXPECT_EQ(0, ERR_place_mark());  // empty queue
    EXPECT_EQ(0, ERR_unwind_to_mark());
    raise(ERR_LIB_BN, 101);
    raise(ERR_LIB_BN, 102);
    EXPECT_EQ(0, ERR_unwind_to_mark());  // no mark: everything goes
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    raise(ERR_LIB_BN, 101);
    ASSERT_EQ(1, ERR_place_mark());
    // Marks on one record add up: 101 now carries two. The first unwind drops 103 and 102 and uses
    // up one mark, the second finds 101 already newest and uses up the other, and the third finds
    // none, empties the queue and returns 0.
    ASSERT_EQ(1, ERR_place_mark());
    raise(ERR_LIB_BN, 102);
    raise(ERR_LIB_BN, 103);
    EXPECT_EQ(2, ERR_count_since_mark());
    EXPECT_EQ(1, ERR_unwind_to_mark());
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
    EXPECT_EQ(1, ERR_unwind_to_mark());
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
    EXPECT_EQ(0, ERR_unwind_to_mark());

    raise(ERR_LIB_BN, 101);
    ERR_place_mark();
    raise(ERR_LIB_BN, 102);
    EXPECT_EQ(1, ERR_drop_last_mark());
    EXPECT_EQ(0, ERR_drop_last_mark());
    // With the only mark dropped there is nothing to stop at, so the whole queue is counted: 101
    // and 102.
    EXPECT_EQ(2, ERR_count_since_mark());
    EXPECT_EQ(1, ERR_drop_newest());
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
    EXPECT_EQ(1, ERR_drop_newest());
    EXPECT_EQ(0, ERR_drop_newest());
}

// The mark calls and the reads skip the task's queue while no task has a
// record queued.  Whichever way the queue was emptied, and whether another
// task holds records or not, a record raised afterwards must be seen by
// them: a mark placed on it holds it through an unwind.
TEST_F(ErrQueue, MarksSeeTheFirstRecordAfterEveryWayOfEmptying) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture; they can call raise()
        // because it is static. Each one raises 110, a reason not used in the later checks, and
        // must leave the queue empty.
        void (*empty)();
    };
    static const Case kCases[] = {
        {"take",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_take_oldest_code();
         }},
        {"take with data",
         [] {
             raise(ERR_LIB_BN, 110, "x%s", "y");
             const char *data = nullptr;
             ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, nullptr);
         }},
        {"unwind",
         [] {
             raise(ERR_LIB_BN, 110);
             // No mark is set, so the unwind removes the record as well.
             ERR_unwind_to_mark();
         }},
        {"drop newest",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_drop_newest();
         }},
        {"clear",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_clear_all();
         }},
        {"save",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_QUEUE *saved = ERR_queue_create();
             ERR_queue_save(saved);
             ERR_queue_destroy(saved);
         }},
        {"save to mark",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_QUEUE *saved = ERR_queue_create();
             // Without a mark the save takes the whole queue, just as an unwind would.
             ERR_queue_save_to_mark(saved);
             ERR_queue_replay(saved);  // back, then away again
             ERR_queue_save_to_mark(saved);
             ERR_queue_destroy(saved);
         }},
        {"flagged cleared",
         [] {
             raise(ERR_LIB_BN, 110);
             ERR_flag_newest_cleared(1);
             ERR_peek_newest_code();  // drops it
         }},
        {"never raised", [] {}},
    };
    // The first pass runs with no record held by another thread, the second with one held
    // throughout, so the calls are tried both when the shortcut may apply and when it may not.
    for (const bool other_holds : {false, true}) {
        std::atomic<bool> raised{false};
        std::atomic<bool> done{false};
        std::thread other;
        if (other_holds) {
            // The two flags keep the threads in step: raised tells that 120 is queued before the
            // cases start, and done lets the thread take it only after the last case. Its own
            // queue must still hold 120 by then.
            other = std::thread([&] {
                kvrl_test::Opener::Install in(opener_);
                raise(ERR_LIB_BN, 120);
                raised = true;
                while (!done) {
                    std::this_thread::yield();
                }
                EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 120), ERR_take_oldest_code());  // untouched by this task
            });
            while (!raised) {
                std::this_thread::yield();
            }
        }
        // The checks in this loop do not return on failure. An ASSERT would leave the test while
        // the other thread is still joinable, and destroying such a std::thread ends the program.
        // Each round also empties the queue for the next case.
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (other_holds ? ", another task holds a record" : ""));
            c.empty();
            EXPECT_EQ(0u, ERR_peek_oldest_code());
            EXPECT_EQ(0, ERR_place_mark());  // nothing to mark
            raise(ERR_LIB_BN, 101);
            EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
            // The mark on 101 must be seen as placed. Had the queue been skipped as empty, this
            // would return 0 and the unwind below would remove 101 together with 102.
            EXPECT_EQ(1, ERR_place_mark());
            raise(ERR_LIB_BN, 102);
            EXPECT_EQ(1, ERR_count_since_mark());
            EXPECT_EQ(1, ERR_unwind_to_mark());
            EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_code());
            EXPECT_EQ(1, ERR_place_mark());
            EXPECT_EQ(1, ERR_drop_last_mark());
            EXPECT_EQ(0, ERR_unwind_to_mark());  // no mark left: the record goes
            EXPECT_EQ(0u, ERR_peek_oldest_code());
        }
        // Must come before the join, since the other thread spins until it is set. In the first
        // pass no thread was started, and joining an empty std::thread throws, hence the
        // joinable() test.
        done = true;
        if (other.joinable()) {
            other.join();
        }
    }
}

TEST_F(ErrQueue, SaveAndReplay) {
    raise(ERR_LIB_BN, 101, "one");
    ERR_place_mark();
    raise(ERR_LIB_BN, 102, "two");
    ERR_QUEUE *saved = ERR_queue_create();
    ASSERT_NE(nullptr, saved);
    ERR_queue_save(saved);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    raise(ERR_LIB_BN, 103);
    ERR_queue_replay(saved);
    ERR_queue_replay(saved);  // unchanged by a replay
    // Replays append behind what is queued and keep the saved order: 103 was there first, then 101
    // and 102 come once for each replay.
    const uint32_t want[] = {ERR_PACK(3, 103), ERR_PACK(3, 101), ERR_PACK(3, 102), ERR_PACK(3, 101), ERR_PACK(3, 102)};
    const char *data;
    for (uint32_t w : want) {
        EXPECT_EQ(w, ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
    }
    EXPECT_EQ(0, ERR_count_since_mark());  // marks do not come back
    ERR_queue_destroy(saved);
    ERR_queue_destroy(nullptr);
}

TEST_F(ErrQueue, SaveToMark) {
    ERR_QUEUE *saved = ERR_queue_create();
    raise(ERR_LIB_BN, 101);
    ERR_place_mark();
    ERR_queue_save_to_mark(saved);  // the newest is marked: nothing moves
    EXPECT_EQ(ERR_PACK(3, 101), ERR_peek_newest_code());
    raise(ERR_LIB_BN, 102, "after");
    raise(ERR_LIB_BN, 103);
    ERR_queue_save_to_mark(saved);
    EXPECT_EQ(ERR_PACK(3, 101), ERR_peek_newest_code());  // the marked record stays
    // Removes 101, so that what is read after the replay can only come from the saved queue: 102
    // and 103, which followed the mark.
    ERR_clear_all();
    ERR_queue_replay(saved);
    const char *data;
    EXPECT_EQ(ERR_PACK(3, 102), ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
    EXPECT_STREQ("after", data);
    EXPECT_EQ(ERR_PACK(3, 103), ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_take_oldest_code());
    ERR_queue_destroy(saved);
}

TEST_F(ErrQueue, QueuesArePerTask) {
    raise(ERR_LIB_BN, 101);
    std::thread t([this] {
        // The new thread needs the opener installed before its first queue call. It then starts
        // with an empty queue although the main thread holds 101, and its 102 must not show up
        // there after the join.
        kvrl_test::Opener::Install in(opener_);
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        raise(ERR_LIB_BN, 102);
        EXPECT_EQ(ERR_PACK(3, 102), ERR_peek_oldest_code());
    });
    t.join();
    EXPECT_EQ(ERR_PACK(3, 101), ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_take_oldest_code());
}

TEST_F(ErrQueue, AParkedQueueTakesNothing) {
    raise(ERR_LIB_BN, 101);
    void *parked = nullptr;
    // An ASSERT, because the handle stored here is what the unshelve call needs to bring 101 back.
    // Raises made in between are not queued anywhere and do not reappear.
    ASSERT_EQ(1, kvrl_err_shelve_queue(&parked));
    raise(ERR_LIB_BN, 102);  // lost
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    kvrl_err_unshelve_queue(parked);
    EXPECT_EQ(ERR_PACK(3, 101), ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_take_oldest_code());
}

// The first look-up of a task's queue makes it, and making the queue asks
// for the crypto error strings, whichever call looks first: a mark or a
// read on an empty queue too.
TEST(ErrQueueFirstLookup, EveryCallMakesTheQueueAndLoadsTheStrings) {
    const struct {
        const char *name;
        void (*call)();
    } calls[] = {
        {"ERR_place_mark", [] { EXPECT_EQ(0, ERR_place_mark()); }},
        {"ERR_unwind_to_mark", [] { EXPECT_EQ(0, ERR_unwind_to_mark()); }},
        {"ERR_count_since_mark", [] { EXPECT_EQ(0, ERR_count_since_mark()); }},
        {"ERR_drop_last_mark", [] { EXPECT_EQ(0, ERR_drop_last_mark()); }},
        {"ERR_peek_oldest_code", [] { EXPECT_EQ(0u, ERR_peek_oldest_code()); }},
        {"ERR_take_oldest_code", [] { EXPECT_EQ(0u, ERR_take_oldest_code()); }},
        {"ERR_peek_newest_code", [] { EXPECT_EQ(0u, ERR_peek_newest_code()); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        // A new opener for every row, so each call is the first to look up a queue under it. The
        // fixture is not used, as its SetUp would touch the queue before the call being tried.
        kvrl_test::Opener fresh;
        c.call();
        EXPECT_STREQ("bad e value", ERR_reason_text(ERR_PACK(ERR_LIB_RSA, 101)));
    }
}

TEST_F(ErrQueue, TheErrorNumberSurvivesAQueueLookup) {
    // Set before the raise, so the value has to survive both the raise and the peek.
    set_task_errno(61);
    raise(ERR_LIB_BN, 101);
    ERR_peek_oldest_code();
    EXPECT_EQ(61, get_task_errno());
}

}  // namespace
