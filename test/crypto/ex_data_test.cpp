// Extra data slots: indexes per class, the slots of an object, the new, dup
// and free callbacks with their arguments and order, dropped indexes,
// callbacks that come back into the registry, and 68k callbacks.
#include "test/support/opener.h"

#include "platform/host/emul68k.h"

#include <kovrel/err.h>
#include <kovrel/ex_data.h>

#include "internal/ex_data.h"
#include "internal/stack.h"

#include <string>
#include <vector>

namespace {

// What the callbacks saw, in order.
struct Call {
    char kind;  // 'n'ew, 'd'up, 'f'ree
    int idx;
    void *parent;
    void *value;
    long argl;
    void *argp;
};
std::vector<Call> g_calls;
// What a new callback stores (its argp), and what a dup callback answers.
int g_dup_result = 1;

void record_new(void *parent, void *ptr, CRYPTO_EXTRA_DATA *ad, int idx, long argl, void *argp) {
    g_calls.push_back({'n', idx, parent, ptr, argl, argp});
    CRYPTO_set_ex_data(ad, idx, argp);
}
void record_free(void *parent, void *ptr, CRYPTO_EXTRA_DATA *, int idx, long argl, void *argp) {
    g_calls.push_back({'f', idx, parent, ptr, argl, argp});
}
int record_dup(CRYPTO_EXTRA_DATA *to, const CRYPTO_EXTRA_DATA *, void **from_d, int idx, long argl, void *argp) {
    g_calls.push_back({'d', idx, to, *from_d, argl, argp});
    return g_dup_result;
}
// A dup that gives the copy a value of its own: the source's value + 1.
int bump_dup(CRYPTO_EXTRA_DATA *, const CRYPTO_EXTRA_DATA *, void **from_d, int, long, void *) {
    *from_d = static_cast<char *>(*from_d) + 1;
    return 1;
}

char g_a, g_b, g_c;

class ExData : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g_calls.clear();
        g_dup_result = 1;
        ERR_clear_all();
    }
    void TearDown() override { ERR_clear_all(); }
    // The kinds and indexes of the calls so far, as "n1 n2 f2".
    static std::string trace() {
        std::string s;
        for (const Call &c : g_calls) {
            s += (s.empty() ? "" : " ") + std::string(1, c.kind) + std::to_string(c.idx);
        }
        return s;
    }
};

TEST_F(ExData, IndexesCountFromOnePerClassAndBadClassesAreRefused) {
    EXPECT_EQ(1, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_RSA, 0, nullptr, nullptr, nullptr, nullptr));
    // Classes no object of the library uses take registrations too.
    EXPECT_EQ(1, CRYPTO_ex_data_new_index(16, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    for (int bad : {18, -1}) {
        ERR_clear_all();
        EXPECT_EQ(-1, CRYPTO_ex_data_new_index(bad, 0, nullptr, nullptr, nullptr, nullptr)) << bad;
        const char *func = nullptr;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT),
                  ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr));
        EXPECT_STREQ("get_and_lock", func);
    }
}

TEST_F(ExData, SlotsGrowToTheIndexStoredAndReadPastThemAsNull) {
    CRYPTO_EXTRA_DATA ad{};
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&ad, 0));
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 5, &g_a));
    ASSERT_NE(nullptr, ad.sk);
    EXPECT_EQ(6, KOVREL_sk_count(ad.sk));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&ad, i)) << i;
    }
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&ad, 5));
    // Slot 0 is the application's too, though no index 0 is handed out.
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 0, &g_b));
    EXPECT_EQ(&g_b, CRYPTO_fetch_ex_data(&ad, 0));
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&ad, 6));
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&ad, -1));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0, CRYPTO_set_ex_data(&ad, -1, &g_c));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT), ERR_peek_oldest_code());
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
    EXPECT_EQ(nullptr, ad.sk);
}

// One object's life: the new callbacks store their values, a copy goes
// through the dup callbacks (which may replace the value), and release
// hands each free callback its slot's value.  Every callback gets the
// index's long and pointer arguments.
TEST_F(ExData, CallbacksRunWithTheirArgumentsThroughALife) {
    const int i1 = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 11, &g_a, record_new, record_dup, record_free);
    const int i2 = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 22, &g_b, record_new, bump_dup, record_free);
    ASSERT_EQ(1, i1);
    ASSERT_EQ(2, i2);
    int object = 0, copy = 0;
    CRYPTO_EXTRA_DATA ad{}, cd{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, &object, &ad));
    EXPECT_EQ("n1 n2", trace());
    EXPECT_EQ(&object, g_calls[0].parent);
    EXPECT_EQ(nullptr, g_calls[0].value);
    EXPECT_EQ(11, g_calls[0].argl);
    EXPECT_EQ(&g_b, g_calls[1].argp);
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&ad, i1));
    EXPECT_EQ(&g_b, CRYPTO_fetch_ex_data(&ad, i2));

    g_calls.clear();
    ASSERT_EQ(1, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &cd, &ad));
    EXPECT_EQ("d1", trace());
    EXPECT_EQ(&cd, g_calls[0].parent);
    EXPECT_EQ(&g_a, g_calls[0].value);
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&cd, i1));
    EXPECT_EQ(&g_b + 1, CRYPTO_fetch_ex_data(&cd, i2));
    EXPECT_EQ(&g_b, CRYPTO_fetch_ex_data(&ad, i2));

    g_calls.clear();
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, &copy, &cd);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, &object, &ad);
    ASSERT_EQ(4u, g_calls.size());
    EXPECT_EQ(&copy, g_calls[0].parent);
    EXPECT_EQ((std::vector<void *>{&g_a, &g_b + 1, &g_a, &g_b}),
              (std::vector<void *>{g_calls[0].value, g_calls[1].value, g_calls[2].value, g_calls[3].value}));
    EXPECT_EQ(22, g_calls[3].argl);
    EXPECT_EQ(nullptr, ad.sk);
    EXPECT_EQ(nullptr, ad.ctx);
}

TEST_F(ExData, FreeCallbacksRunByPriorityHighestFirst) {
    const int priorities[] = {0, 5, -3, 5, 7};
    for (int p : priorities) {
        ASSERT_LT(0, kvrl_crypto_get_ex_new_index_ex(nullptr, CRYPTO_EX_INDEX_APP, p, nullptr, nullptr, nullptr,
                                                     record_free, p));
    }
    CRYPTO_EXTRA_DATA ad{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
    EXPECT_EQ("f5 f2 f4 f1 f3", trace());
}

TEST_F(ExData, ADroppedIndexCallsNothingAndIsNotHandedOutAgain) {
    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, &g_a, record_new, record_dup, record_free);
    ASSERT_EQ(1, idx);
    CRYPTO_EXTRA_DATA ad{}, cd{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad));
    ASSERT_EQ(1, CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_APP, idx));
    g_calls.clear();
    // The pointer is copied as it stands, and nothing is told of it.
    ASSERT_EQ(1, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &cd, &ad));
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&cd, idx));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &cd);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
    EXPECT_EQ("", trace());
    EXPECT_EQ(2, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr));
    // Only indexes handed out can be dropped; the placeholder 0 is none.
    EXPECT_EQ(0, CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_APP, 0));
    EXPECT_EQ(0, CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_APP, 3));
    EXPECT_EQ(0, CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_DH, 1));
}

// A dup that answers 0 at index 2.
int fail_at_2(CRYPTO_EXTRA_DATA *to, const CRYPTO_EXTRA_DATA *from, void **from_d, int idx, long argl, void *argp) {
    record_dup(to, from, from_d, idx, argl, argp);
    return idx == 2 ? 0 : 1;
}

TEST_F(ExData, ADupThatFailsStopsTheCopyThere) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(i, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, fail_at_2, nullptr));
    }
    CRYPTO_EXTRA_DATA ad{}, cd{};
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 1, &g_a));
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 2, &g_b));
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 3, &g_c));
    EXPECT_EQ(0, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &cd, &ad));
    EXPECT_EQ("d1 d2", trace());
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&cd, 1));
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&cd, 2));
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&cd, 3));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &cd);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
}

// Only the slots that have an index of the class are copied.
TEST_F(ExData, ACopyTakesTheSlotsOfRegisteredIndexesOnly) {
    ASSERT_EQ(1, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr));
    CRYPTO_EXTRA_DATA ad{}, cd{}, empty{};
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 1, &g_a));
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, 4, &g_b));
    ASSERT_EQ(1, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &cd, &ad));
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&cd, 1));
    EXPECT_EQ(nullptr, CRYPTO_fetch_ex_data(&cd, 4));
    // A source without slots copies nothing and succeeds.
    CRYPTO_EXTRA_DATA ed{};
    EXPECT_EQ(1, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &ed, &empty));
    EXPECT_EQ(nullptr, ed.sk);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &cd);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
}

TEST_F(ExData, AllocatingASlotRunsItsNewCallbackOnlyWhenItIsEmpty) {
    const int plain = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr);
    const int with_new = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, &g_c, record_new, nullptr, nullptr);
    CRYPTO_EXTRA_DATA ad{};
    EXPECT_EQ(0, CRYPTO_ex_data_alloc_slot(CRYPTO_EX_INDEX_APP, &g_a, &ad, plain));
    EXPECT_EQ(0, CRYPTO_ex_data_alloc_slot(CRYPTO_EX_INDEX_APP, &g_a, &ad, 7));
    EXPECT_EQ(1, CRYPTO_ex_data_alloc_slot(CRYPTO_EX_INDEX_APP, &g_a, &ad, with_new));
    EXPECT_EQ("n2", trace());
    EXPECT_EQ(&g_a, g_calls[0].parent);
    EXPECT_EQ(&g_c, CRYPTO_fetch_ex_data(&ad, with_new));
    // The slot holds a value now: nothing runs.
    EXPECT_EQ(1, CRYPTO_ex_data_alloc_slot(CRYPTO_EX_INDEX_APP, &g_a, &ad, with_new));
    EXPECT_EQ(1u, g_calls.size());
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
}

// More callbacks than the creation keeps on its stack.
TEST_F(ExData, ManyIndexesRunInIndexOrder) {
    std::string want;
    for (int i = 1; i <= 12; ++i) {
        ASSERT_EQ(i, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, i, nullptr, record_new, nullptr, record_free));
        want += (i > 1 ? " n" : "n") + std::to_string(i);
    }
    CRYPTO_EXTRA_DATA ad{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad));
    EXPECT_EQ(want, trace());
    g_calls.clear();
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
    EXPECT_EQ(12u, g_calls.size());
    EXPECT_EQ(1, g_calls.front().idx);
    EXPECT_EQ(12, g_calls.back().idx);
}

// Callbacks run without the registry's lock: one that registers an index
// and makes an object of its own does not wait for itself.
int g_inner_index;
void reentering_new(void *, void *, CRYPTO_EXTRA_DATA *ad, int idx, long, void *) {
    g_inner_index = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, nullptr, nullptr, nullptr);
    CRYPTO_EXTRA_DATA inner{};
    CRYPTO_ex_data_create(CRYPTO_EX_INDEX_UI, nullptr, &inner);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_UI, nullptr, &inner);
    CRYPTO_set_ex_data(ad, idx, &g_a);
}

TEST_F(ExData, ACallbackMayUseTheRegistry) {
    ASSERT_EQ(1, CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 0, nullptr, reentering_new, nullptr, nullptr));
    CRYPTO_EXTRA_DATA ad{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, nullptr, &ad));
    EXPECT_EQ(2, g_inner_index);
    EXPECT_EQ(&g_a, CRYPTO_fetch_ex_data(&ad, 1));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &ad);
}

// A 68k program's callbacks run under the emulator with their arguments on
// its stack.
std::vector<std::vector<uint32_t>> g_m68k_calls;
uint32_t m68k_free(hostos::M68kCpu &cpu) {
    std::vector<uint32_t> args;
    for (unsigned i = 0; i < 6; ++i) {
        args.push_back(cpu.stack_arg(i));
    }
    g_m68k_calls.push_back(args);
    return 0;
}
uint32_t m68k_dup(hostos::M68kCpu &cpu) {
    // (to, from, from_d, idx, argl, argp): the copy gets argp.
    auto **from_d = reinterpret_cast<void **>(hostos::m68k_to_native(cpu.stack_arg(2)));
    *from_d = reinterpret_cast<void *>(hostos::m68k_to_native(cpu.stack_arg(5)));
    return 1;
}

TEST_F(ExData, CallbacksOf68kProgramsRunUnderTheEmulator) {
    g_m68k_calls.clear();
    auto free_fn = reinterpret_cast<CRYPTO_EX_free_fn>(hostos::m68k_register_routine(m68k_free));
    auto dup_fn = reinterpret_cast<CRYPTO_EX_dup_fn>(hostos::m68k_register_routine(m68k_dup));
    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_APP, 77, &g_b, nullptr, dup_fn, free_fn);
    ASSERT_EQ(1, idx);
    int object = 0;
    CRYPTO_EXTRA_DATA ad{}, cd{};
    ASSERT_EQ(1, CRYPTO_ex_data_create(CRYPTO_EX_INDEX_APP, &object, &ad));
    ASSERT_EQ(1, CRYPTO_set_ex_data(&ad, idx, &g_a));
    ASSERT_EQ(1, CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_APP, &cd, &ad));
    EXPECT_EQ(&g_b, CRYPTO_fetch_ex_data(&cd, idx));
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, nullptr, &cd);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_APP, &object, &ad);
    ASSERT_EQ(2u, g_m68k_calls.size());
    const auto m68k = [](const void *p) { return hostos::native_to_m68k(reinterpret_cast<uintptr_t>(p)); };
    EXPECT_EQ((std::vector<uint32_t>{m68k(&object), m68k(&g_a), m68k(&ad), 1u, 77u, m68k(&g_b)}), g_m68k_calls[1]);
}

}  // namespace
