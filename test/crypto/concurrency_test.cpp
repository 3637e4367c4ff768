// Tasks at once: several tasks of one opener, and several openers, using
// the shared structures together (the task table, the error queues and
// string tables, the allocator and its hooks, run-once).  The checks hold
// in every build; the ThreadSanitizer build runs these suites (named
// *Concurrency, see test/CMakeLists.txt) to find the races no assertion
// sees.
#include "test/support/session.h"
#include "test/support/task.h"

#include <gtest/gtest.h>

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/vossik.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kvrl_test::at_once;
using kvrl_test::Task;

void raise(int reason) {
    ERR_begin_record();
    ERR_record_location("concurrency_test.cpp", reason, "raise");
    ERR_record_reason(ERR_LIB_BN, reason, nullptr);
}

// Each task's queue holds what that task raised, in order, while other
// tasks raise, read and clear theirs and one task loads and unloads a
// string table that the others' texts read.
TEST(ErrQueueConcurrency, EveryTaskSeesItsOwnQueueWhileTablesChange) {
    kvrl_test::Session s(false);
    ASSERT_TRUE(s.ok());
    constexpr int kTasks = 4, kRounds = 150;
    static const ERR_STRING_ENTRY table[] = {{ERR_PACK(ERR_LIB_BN, 120), "concurrent text"}, {0, nullptr}};
    std::atomic<int> wrong{0};
    at_once(kTasks + 1, [&](int i) {
        Task t(s);
        if (!t.ok()) {
            ++wrong;
            return;
        }
        if (i == kTasks) {
            for (int r = 0; r < kRounds; ++r) {
                ERR_load_string_table(table);
                ERR_unload_string_table(ERR_LIB_BN, table);
            }
            return;
        }
        char text[256];
        for (int r = 0; r < kRounds; ++r) {
            const int first = 100 + i, second = 110 + (r % 7);
            raise(first);
            raise(second);
            ERR_code_to_text_n(ERR_PACK(ERR_LIB_BN, 120), text, sizeof text);
            if (ERR_take_oldest_code() != ERR_PACK(ERR_LIB_BN, first) ||
                ERR_peek_newest_code() != ERR_PACK(ERR_LIB_BN, second)) {
                ++wrong;
            }
            ERR_clear_all();
        }
    });
    EXPECT_EQ(0, wrong.load());
}

// Tasks come and go on one opener while others work: the task table grows
// and shrinks under them, and every task finds its own records.
TEST(TaskTableConcurrency, TasksComeAndGoWhileOthersWork) {
    kvrl_test::Session s(false);
    ASSERT_TRUE(s.ok());
    std::atomic<int> wrong{0};
    at_once(6, [&](int i) {
        for (int r = 0; r < 40; ++r) {
            Task t(s);
            if (!t.ok()) {
                ++wrong;
                continue;
            }
            raise(100 + i);
            void *p = KOVREL_malloc(32);
            if (ERR_take_oldest_code() != ERR_PACK(ERR_LIB_BN, 100 + i) || p == nullptr) {
                ++wrong;
            }
            KOVREL_free(p);
        }
    });
    EXPECT_EQ(0, wrong.load());
}

// Two openers opened, used and closed at the same time, again and again:
// the library's shared records (openers, data copies, task tables) and each
// opener's own run-once and allocator.
TEST(OpenersConcurrency, TwoOpenersAtOnce) {
    std::atomic<int> wrong{0};
    at_once(2, [&](int i) {
        for (int r = 0; r < 25; ++r) {
            kvrl_test::Session s;
            if (!s.ok() || KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr) != 1) {
                ++wrong;
                continue;
            }
            at_once(2, [&](int k) {
                Task t(s);
                raise(100 + 2 * i + k);
                if (!t.ok() || ERR_take_oldest_code() != ERR_PACK(ERR_LIB_BN, 100 + 2 * i + k)) {
                    ++wrong;
                }
                KOVREL_free(KOVREL_malloc(64));
            });
        }
    });
    EXPECT_EQ(0, wrong.load());
}

// Extra data: tasks make, copy and release objects while another task
// registers indexes of their class.  Each value a new or dup callback gave
// an object is handed to exactly one free callback, and the indexes are
// handed out once each, in order.  Indexes of a second class are
// registered and dropped at once beside objects of that class.
std::atomic<int> g_ex_news, g_ex_frees;
char g_ex_value;
void ex_new(void *, void *, CRYPTO_EXTRA_DATA *ad, int idx, long, void *) {
    ++g_ex_news;
    CRYPTO_set_ex_data(ad, idx, &g_ex_value);
}
int ex_dup(CRYPTO_EXTRA_DATA *, const CRYPTO_EXTRA_DATA *, void **from_d, int, long, void *) {
    if (*from_d != nullptr) {
        ++g_ex_news;
    }
    return 1;
}
void ex_nothing(void *, void *, CRYPTO_EXTRA_DATA *, int, long, void *) {}
void ex_free(void *, void *ptr, CRYPTO_EXTRA_DATA *, int, long, void *) {
    if (ptr != nullptr) {
        ++g_ex_frees;
    }
}

TEST(ExDataConcurrency, ObjectsComeAndGoWhileIndexesAreRegistered) {
    kvrl_test::Session s(false);
    ASSERT_TRUE(s.ok());
    constexpr int kTasks = 4, kRounds = 100;
    g_ex_news = 0;
    g_ex_frees = 0;
    std::atomic<int> wrong{0};
    // One index before the tasks start, so that every object has a value.
    std::vector<int> indexes;
    {
        Task t(s);
        ASSERT_TRUE(t.ok());
        indexes.push_back(CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, ex_new, ex_dup, ex_free));
    }
    at_once(kTasks + 1, [&](int i) {
        Task t(s);
        if (!t.ok()) {
            ++wrong;
            return;
        }
        if (i == kTasks) {
            for (int r = 0; r < kRounds / 4; ++r) {
                indexes.push_back(CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, ex_new, ex_dup, ex_free));
                const int dropped =
                    CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_UI, 0, nullptr, ex_nothing, nullptr, ex_nothing);
                if (CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_UI, dropped) != 1) {
                    ++wrong;
                }
            }
            return;
        }
        for (int r = 0; r < kRounds; ++r) {
            CRYPTO_EXTRA_DATA ad{}, copy{};
            if (!CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad) ||
                !CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &copy, &ad)) {
                ++wrong;
            }
            CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &copy);
            CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
            CRYPTO_EXTRA_DATA ui{};
            if (!CRYPTO_ex_data_create(CRYPTO_EX_INDEX_UI, nullptr, &ui)) {
                ++wrong;
            }
            CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_UI, nullptr, &ui);
        }
    });
    EXPECT_EQ(0, wrong.load());
    EXPECT_LE(2 * kTasks * kRounds, g_ex_news.load());
    EXPECT_EQ(g_ex_news.load(), g_ex_frees.load());
    for (size_t k = 0; k < indexes.size(); ++k) {
        EXPECT_EQ(static_cast<int>(k) + 1, indexes[k]);
    }
}

}  // namespace
