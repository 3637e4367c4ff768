// The generic stack, checked operation by operation against a model.
#include "platform/host/emul68k.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/stack.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the pointer stack in two ways. StackModel applies each operation both to the real stack
// and to Model, a vector with a sorted flag, and then compares contents, flag and error queue; the
// fixed and generated sequences go through make, apply and check in that order. Stack holds the
// direct cases: null arguments, capacity, raised errors, deep copies and a comparator run as a 68k
// routine. The pool repeats some values, so that equal ints at different addresses occur.
int g_pool[] = {5, 3, 8, 3, 1, 9, 5, 7, 2, 5, 0, 6};
constexpr int kPool = sizeof g_pool / sizeof g_pool[0];

// Compares the ints the slots point at; a null element sorts first.
int int_cmp(const void *a, const void *b) {
    const int *x = *static_cast<const int *const *>(a);
    const int *y = *static_cast<const int *const *>(b);
    if (x == nullptr || y == nullptr) {
        // Two nulls give 0, null against an int gives -1, and the reverse gives 1.
        return (x != nullptr) - (y != nullptr);
    }
    // The difference of the two tests is -1, 0 or 1 and cannot overflow, as *x - *y could.
    return (*x > *y) - (*x < *y);
}
// Swapping the arguments reverses the whole order, so null elements sort last here.
int int_cmp_reverse(const void *a, const void *b) { return int_cmp(b, a); }

// The model: the element pointers in order and the sorted promise, with
// the rules the stack follows.
struct Model {
    std::vector<const int *> v;
    bool sorted = true;
    KOVREL_SK_COMPFUNC cmp = nullptr;

    // The comparator expects addresses of slots, so the addresses of the parameters are passed.
    int compare(const int *a, const int *b) const { return cmp(&a, &b); }
    // A loc outside the elements appends. The sorted flag survives only if the new element fits
    // between its neighbours: 9 put before 1 3 3 5 is compared with the 1 after it and clears the
    // flag. Insertion never sets the flag, as it cannot mend disorder elsewhere.
    void insert(const int *e, int loc) {
        if (loc < 0 || loc >= static_cast<int>(v.size())) {
            loc = static_cast<int>(v.size());
        }
        v.insert(v.begin() + loc, e);
        if (sorted && v.size() > 1) {
            // Without a comparator there is no order to promise, so the flag falls with the second
            // element.
            if (cmp == nullptr) {
                sorted = false;
            } else {
                if (loc > 0 && compare(v[loc - 1], e) > 0) {
                    sorted = false;
                }
                if (loc + 1 < static_cast<int>(v.size()) && compare(v[loc + 1], e) < 0) {
                    sorted = false;
                }
            }
        }
    }
    // A removal cannot break an order, so a set flag stays. A cleared one comes back only when at
    // most one element is left, with no rescan: 3 1 2 without its 3 still counts as unsorted. A
    // loc outside returns null and changes nothing.
    const int *remove(int loc) {
        if (loc < 0 || loc >= static_cast<int>(v.size())) {
            return nullptr;
        }
        const int *e = v[loc];
        v.erase(v.begin() + loc);
        if (v.size() <= 1) {
            sorted = true;
        }
        return e;
    }
    // Scans from the front for the lowest match, or -1. Elements match by the comparator if there
    // is one, otherwise by pointer. With a comparator, count covers all matches, so key 3 in 1 3 3
    // 5 gives index 1 and count 2; without one it is 1 or 0, even if the same pointer is stored
    // twice.
    int first_equal(const int *key, int *count) const {
        int first = -1, n = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (cmp != nullptr ? compare(key, v[i]) == 0 : key == v[i]) {
                if (first < 0) {
                    first = static_cast<int>(i);
                }
                ++n;
            }
        }
        *count = cmp != nullptr ? n : (first >= 0);
        return first;
    }
};

// GeneratedSequences casts rng() % 12 to this type, so the values must stay contiguous from 0, and
// an added operation is drawn only if that 12 grows with it.
enum class Op {
    Append,
    Prepend,
    Insert,
    RemoveAt,
    RemoveItem,
    TakeFirst,
    TakeLast,
    Set,
    Order,
    Search,
    SearchAll,
    Clear
};

// st_ and m_ must change together, or the next check fails.
class StackModel : public kvrl_test::OpenerTest {
  protected:
    // check demands an empty error queue, so errors left by earlier tests have to go first.
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { KOVREL_sk_release(st_); }

    // Gives both sides the same comparator. It neither releases an earlier stack nor resets the
    // model; a caller using it twice must do both beforehand.
    void make(KOVREL_SK_COMPFUNC cmp) {
        st_ = KOVREL_sk_create_with_cmp(cmp);
        ASSERT_NE(nullptr, st_);
        m_.cmp = cmp;
    }
    void check(const char *what) {
        // The counts are compared first because the loop below indexes the model by the stack's
        // count.
        ASSERT_EQ(static_cast<int>(m_.v.size()), KOVREL_sk_count(st_)) << what;
        for (int i = 0; i < KOVREL_sk_count(st_); ++i) {
            ASSERT_EQ(m_.v[i], KOVREL_sk_get(st_, i)) << what << " at " << i;
        }
        ASSERT_EQ(m_.sorted, KOVREL_sk_is_ordered(st_) != 0) << what;
        ASSERT_LE(st_->count, st_->capacity);
        EXPECT_EQ(0u, ERR_peek_oldest_code()) << what;
    }
    // Performs one operation on both sides and compares what they return. value is an index into
    // g_pool and not the int itself: 4 selects the 1, and 0 the first 5. loc matters only to
    // Insert, RemoveAt and Set. A failed assertion only leaves this function, hence the
    // ASSERT_NO_FATAL_FAILURE around calls in the sequences.
    void apply(Op op, int value, int loc) {
        const int *e = &g_pool[value];
        switch (op) {
        case Op::Append:
            // The model goes first, since the stack returns its new count, which must equal the
            // model's new size.
            m_.insert(e, static_cast<int>(m_.v.size()));
            ASSERT_EQ(static_cast<int>(m_.v.size()), KOVREL_sk_append(st_, e));
            break;
        case Op::Prepend:
            m_.insert(e, 0);
            ASSERT_EQ(static_cast<int>(m_.v.size()), KOVREL_sk_prepend(st_, e));
            break;
        case Op::Insert:
            m_.insert(e, loc);
            ASSERT_EQ(static_cast<int>(m_.v.size()), KOVREL_sk_insert(st_, e, loc));
            break;
        case Op::RemoveAt:
            // The assertion evaluates its arguments once, so the model loses one element only.
            ASSERT_EQ(m_.remove(loc), KOVREL_sk_remove_at(st_, loc));
            break;
        case Op::RemoveItem: {
            // Items are found by address, not by value: a 5 stored from slot 0 is not removed by
            // asking for slot 6, which also holds 5. Only the first occurrence goes.
            auto it = std::find(m_.v.begin(), m_.v.end(), e);
            const int *want = it == m_.v.end() ? nullptr : m_.remove(static_cast<int>(it - m_.v.begin()));
            ASSERT_EQ(want, KOVREL_sk_remove_item(st_, e));
            break;
        }
        case Op::TakeFirst:
            ASSERT_EQ(m_.remove(0), KOVREL_sk_take_first(st_));
            break;
        case Op::TakeLast:
            // On an empty model this passes -1, for which remove returns null.
            ASSERT_EQ(m_.remove(static_cast<int>(m_.v.size()) - 1), KOVREL_sk_take_last(st_));
            break;
        case Op::Set:
            // Outside indices are left out because set raises an error for them, and check would
            // then find the queue not empty.
            if (loc >= 0 && loc < static_cast<int>(m_.v.size())) {
                m_.v[loc] = e;
                // Set clears the flag even if the new element happens to fit; fewer than two
                // elements are sorted in any case.
                m_.sorted = m_.v.size() < 2;
                ASSERT_EQ(e, KOVREL_sk_set(st_, loc, e));
            }
            break;
        case Op::Order:
            KOVREL_sk_order(st_);
            // Without a comparator ordering must change nothing, so the model stays as it is and
            // the following check compares against it.
            if (m_.cmp != nullptr) {
                // Equal elements may come out in any order: the stack must
                // hold a sorted permutation of the model, which then follows it.
                std::vector<const int *> got;
                for (int i = 0; i < KOVREL_sk_count(st_); ++i) {
                    got.push_back(static_cast<const int *>(KOVREL_sk_get(st_, i)));
                }
                ASSERT_TRUE(std::is_permutation(got.begin(), got.end(), m_.v.begin(), m_.v.end()));
                ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), [](const int *a, const int *b) { return *a < *b; }));
                m_.v = got;
                m_.sorted = true;
            }
            break;
        case Op::Search: {
            int n;
            ASSERT_EQ(m_.first_equal(e, &n), KOVREL_sk_search(st_, e));
            break;
        }
        case Op::SearchAll: {
            // No count can be -5, so a search that fails to write got shows up whenever the stack
            // has elements.
            int n, got = -5;
            const int want = m_.first_equal(e, &n);
            ASSERT_EQ(want, KOVREL_sk_search_all(st_, e, &got));
            if (!m_.v.empty()) {
                ASSERT_EQ(n, got);
            }
            break;
        }
        case Op::Clear:
            KOVREL_sk_clear(st_);
            // The sorted flag is deliberately not touched: a stack cleared while unsorted is
            // expected to stay so while empty, until an order or a later removal sets the flag
            // again.
            m_.v.clear();
            break;
        }
    }

    KOVREL_SK *st_ = nullptr;
    Model m_;
};

TEST_F(StackModel, FixedSequence) {
    make(int_cmp);
    // From Order on the contents are 1 3 3 5 9, then 1 3 5 9, 3 5 9, 3 5 9 0, 3 5 9 0 0, 3 8 9 0
    // 0, 8 9 0 0, 8 9 0, 8 9 and 8. The flag stays false at 8 9, although those two are in order,
    // and returns with the single 8.
    const struct {
        Op op;
        int value, loc;
    } steps[] = {
        {Op::Append, 4, 0},     // 1            sorted
        {Op::Append, 1, 0},     // 1 3          sorted
        {Op::Append, 3, 0},     // 1 3 3        equal keeps it sorted
        {Op::Insert, 0, 3},     // 1 3 3 5
        {Op::Search, 1, 0},     // first of the two 3s
        {Op::SearchAll, 3, 0},  // count 2
        {Op::Prepend, 5, 0},    // 9 1 3 3 5    unsorted
        {Op::Search, 3, 0},     // linear scan
        {Op::SearchAll, 1, 0},  {Op::Order, 0, 0},     {Op::RemoveAt, 0, 2}, {Op::RemoveItem, 4, 0},
        {Op::RemoveItem, 4, 0},  // gone already
        {Op::Insert, 10, -1},    // -1 appends
        {Op::Insert, 10, 99},    // far past the end appends
        {Op::Set, 2, 1},        {Op::TakeFirst, 0, 0}, {Op::TakeLast, 0, 0}, {Op::RemoveAt, 0, 7},  // outside: nothing
        {Op::TakeLast, 0, 0},   {Op::TakeLast, 0, 0},  // down to one: sorted again
        {Op::Clear, 0, 0},      {Op::TakeFirst, 0, 0}, {Op::Search, 0, 0},
    };
    for (const auto &s : steps) {
        ASSERT_NO_FATAL_FAILURE(apply(s.op, s.value, s.loc));
        ASSERT_NO_FATAL_FAILURE(check("fixed step"));
    }
}

TEST_F(StackModel, GeneratedSequences) {
    // The cast gives the null a function pointer type; without it the list has no common type to
    // deduce.
    for (KOVREL_SK_COMPFUNC cmp : {int_cmp, static_cast<KOVREL_SK_COMPFUNC>(nullptr)}) {
        // make overwrites st_, so the previous round's stack is released first; in the first round
        // st_ is null, which release accepts.
        KOVREL_sk_release(st_);
        m_ = Model{};
        make(cmp);
        const unsigned seed = cmp != nullptr ? 20261u : 9u;
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        for (int i = 0; i < 1500; ++i) {
            const Op op = static_cast<Op>(rng() % 12);
            if (op == Op::Clear && rng() % 8 != 0) {
                continue;  // keep the stack from emptying too often
            }
            const int value = static_cast<int>(rng() % kPool);
            // Ranges from -1 to size + 1, so places outside both ends come up too: with 4
            // elements, -1 to 5.
            const int loc = static_cast<int>(rng() % (m_.v.size() + 3)) - 1;
            ASSERT_NO_FATAL_FAILURE(apply(op, value, loc));
            ASSERT_NO_FATAL_FAILURE(check("generated step"));
        }
    }
}

TEST_F(StackModel, SearchWithoutComparatorComparesPointers) {
    make(nullptr);
    int other5 = 5;
    apply(Op::Append, 0, 0);
    EXPECT_EQ(0, KOVREL_sk_search(st_, &g_pool[0]));
    EXPECT_EQ(-1, KOVREL_sk_search(st_, &other5));  // equal value, other pointer
    // n starts at 9 to prove that a search without a match writes 0.
    int n = 9;
    EXPECT_EQ(-1, KOVREL_sk_search_all(st_, &other5, &n));
    EXPECT_EQ(0, n);
}

TEST_F(StackModel, SearchNearestEndsNextToTheKey) {
    make(int_cmp);
    for (int v : {1, 2, 3, 5, 6, 7, 8, 9}) {
        // apply wants a pool index, so each value is looked up first. Appending in ascending order
        // keeps the sorted flag without a call to order.
        apply(Op::Append, static_cast<int>(std::find(g_pool, g_pool + kPool, v) - g_pool), 0);
    }
    ASSERT_TRUE(KOVREL_sk_is_ordered(st_));
    // 4 falls between 3 and 5, so either neighbour is accepted. 0 and 10 lie beyond the ends,
    // where the tests for the first and last index stand in for the missing neighbour.
    for (int key : {0, 4, 10}) {
        const int i = KOVREL_sk_search_nearest(st_, &key);
        ASSERT_GE(i, 0) << key;
        const int at = *static_cast<const int *>(KOVREL_sk_get(st_, i));
        // The neighbour below or above the key's place.
        const bool below =
            at < key && (i + 1 == KOVREL_sk_count(st_) || *static_cast<const int *>(KOVREL_sk_get(st_, i + 1)) > key);
        const bool above = at > key && (i == 0 || *static_cast<const int *>(KOVREL_sk_get(st_, i - 1)) < key);
        EXPECT_TRUE(below || above) << key << " gave " << at;
        EXPECT_EQ(-1, KOVREL_sk_search(st_, &key));
    }
    int key = 6;
    // A key that is present gives its own index: 6 is at 4 in 1 2 3 5 6 7 8 9.
    EXPECT_EQ(4, KOVREL_sk_search_nearest(st_, &key));
    EXPECT_EQ(-1, KOVREL_sk_search(st_, nullptr));  // null key with a comparator
}

TEST_F(StackModel, ChangingTheComparator) {
    make(int_cmp);
    apply(Op::Append, 4, 0);
    EXPECT_EQ(int_cmp, KOVREL_sk_set_comparator(st_, int_cmp_reverse));
    EXPECT_TRUE(KOVREL_sk_is_ordered(st_));  // one element stays ordered
    // This makes the stack 1 5, which the reverse order wants as 5 1. The model still compares
    // with int_cmp, so check would not fit from here on.
    apply(Op::Append, 0, 0);
    EXPECT_FALSE(KOVREL_sk_is_ordered(st_));  // 3 then 5 under the reverse order
    KOVREL_sk_order(st_);
    EXPECT_EQ(5, *static_cast<const int *>(KOVREL_sk_get(st_, 0)));
    // Installing another comparator returns the old one and, with two elements present, drops the
    // flag, since 5 1 was ordered for the reverse comparator only.
    EXPECT_EQ(int_cmp_reverse, KOVREL_sk_set_comparator(st_, int_cmp));
    EXPECT_FALSE(KOVREL_sk_is_ordered(st_));
    EXPECT_EQ(nullptr, KOVREL_sk_set_comparator(nullptr, int_cmp));
}

class Stack : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    // Takes the only error on the queue, with copies of its texts.
    static uint32_t only_code(std::string *func = nullptr, std::string *data = nullptr) {
        const char *f = nullptr, *d = nullptr;
        int flags = 0;
        const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &f, &d, &flags);
        if (func != nullptr) {
            *func = f;
        }
        if (data != nullptr) {
            *data = d;
        }
        // The entry is taken only after its texts are copied, so the copies do not depend on its
        // lifetime. The peek that follows shows that no second error was queued.
        ERR_take_oldest_code();
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        return code;
    }
};

TEST_F(Stack, NullStacks) {
    int x = 0;
    EXPECT_EQ(-1, KOVREL_sk_count(nullptr));
    EXPECT_EQ(1, KOVREL_sk_is_ordered(nullptr));
    EXPECT_EQ(nullptr, KOVREL_sk_get(nullptr, 0));
    EXPECT_EQ(0, KOVREL_sk_append(nullptr, &x));  // no raise for append
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(-1, KOVREL_sk_search(nullptr, &x));
    EXPECT_EQ(nullptr, KOVREL_sk_take_first(nullptr));
    KOVREL_sk_release(nullptr);
    KOVREL_sk_release_all(nullptr, nullptr);
    KOVREL_sk_clear(nullptr);
    KOVREL_sk_order(nullptr);
    // The lambdas capture nothing and so convert to the plain pointer in call. An error from
    // prepend is expected under the name of insert.
    const struct {
        int (*call)();
        const char *func;
    } raises[] = {
        {[] { return KOVREL_sk_insert(nullptr, nullptr, 0); }, "KOVREL_sk_insert"},
        {[] { return KOVREL_sk_prepend(nullptr, nullptr); }, "KOVREL_sk_insert"},
        {[] { return KOVREL_sk_reserve(nullptr, 1); }, "KOVREL_sk_reserve"},
        {[] { return KOVREL_sk_set(nullptr, 0, nullptr) != nullptr ? 1 : 0; }, "KOVREL_sk_set"},
    };
    for (const auto &r : raises) {
        EXPECT_EQ(0, r.call());
        std::string func;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), only_code(&func));
        EXPECT_EQ(r.func, func);
    }
}

TEST_F(Stack, CapacityGrowsByEightFifths) {
    KOVREL_SK *st = KOVREL_sk_create();
    int x = 0;
    // The first append gives 4 slots; a full stack then grows to capacity * 8 / 5, rounded down: 4
    // * 8 / 5 is 6, 6 gives 9, and 9 gives 14.
    const int expected[] = {4, 4, 4, 4, 6, 6, 9, 9, 9, 14};
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(i + 1, KOVREL_sk_append(st, &x));
        EXPECT_EQ(expected[i], st->capacity) << "after append " << i + 1;
    }
    for (int i = 10; i < 40; ++i) {
        KOVREL_sk_append(st, &x);
    }
    EXPECT_EQ(56, st->capacity);  // 14, 22, 35, 56
    KOVREL_sk_release(st);
}

TEST_F(Stack, ExactReservations) {
    KOVREL_SK *st = KOVREL_sk_create();
    EXPECT_EQ(1, KOVREL_sk_reserve(st, 10));
    EXPECT_EQ(10, st->capacity);
    EXPECT_EQ(1, KOVREL_sk_reserve(st, 2));
    EXPECT_EQ(4, st->capacity);  // shrinks, never below 4
    // A negative request succeeds and leaves the minimum of 4.
    EXPECT_EQ(1, KOVREL_sk_reserve(st, -3));
    EXPECT_EQ(4, st->capacity);
    KOVREL_sk_release(st);

    KOVREL_SK *r = KOVREL_sk_create_reserved(int_cmp, 7);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(7, r->capacity);
    EXPECT_EQ(int_cmp, r->comp);
    KOVREL_sk_release(r);
}

TEST_F(Stack, TooManyRecords) {
    KOVREL_SK *st = KOVREL_sk_create();
    int x = 0;
    KOVREL_sk_append(st, &x);
    EXPECT_EQ(0, KOVREL_sk_reserve(st, KOVREL_SK_MAX_COUNT));
    std::string func;
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_RECORDS), only_code(&func));
    EXPECT_EQ("sk_reserve", func);
    // The refused reservation must not cost the stack its element.
    EXPECT_EQ(1, KOVREL_sk_count(st));
    KOVREL_sk_release(st);
}

TEST_F(Stack, SetOutsideTheElementsRaisesWithTheIndex) {
    KOVREL_SK *st = KOVREL_sk_create();
    int x = 0;
    KOVREL_sk_append(st, &x);
    // With one element stored, 1 is the first index past the end and -1 lies before the start.
    for (int i : {1, -1}) {
        EXPECT_EQ(nullptr, KOVREL_sk_set(st, i, &x));
        std::string func, data;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT), only_code(&func, &data));
        EXPECT_EQ("KOVREL_sk_set", func);
        EXPECT_EQ("i=" + std::to_string(i), data);
    }
    KOVREL_sk_release(st);
}

int g_copies, g_frees, g_fail_at;
// Fails on call number g_fail_at, counted from 1, so 0 means no failure. The failing call is
// counted as well, and g_copies has to be zeroed before each run.
void *copy_int(const void *e) {
    if (++g_copies == g_fail_at) {
        return nullptr;
    }
    return new int(*static_cast<const int *>(e));
}
// Pairs with the new in copy_int, so it may only be given copies and never the test's local ints.
void free_int(void *e) {
    ++g_frees;
    delete static_cast<int *>(e);
}

TEST_F(Stack, DeepCopies) {
    KOVREL_SK *st = KOVREL_sk_create_with_cmp(int_cmp);
    int a = 1, b = 2, c = 3;
    KOVREL_sk_append(st, &a);
    KOVREL_sk_append(st, nullptr);  // null elements stay null and are not copied
    KOVREL_sk_append(st, &b);
    KOVREL_sk_append(st, &c);

    g_copies = g_frees = 0;
    g_fail_at = 0;
    KOVREL_SK *d = KOVREL_sk_clone_deep(st, copy_int, free_int);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(3, g_copies);
    EXPECT_EQ(4, KOVREL_sk_count(d));
    EXPECT_EQ(nullptr, KOVREL_sk_get(d, 1));
    EXPECT_NE(&b, KOVREL_sk_get(d, 2));
    EXPECT_EQ(2, *static_cast<int *>(KOVREL_sk_get(d, 2)));
    EXPECT_EQ(int_cmp, d->comp);
    KOVREL_sk_release_all(d, free_int);
    // Three frees for four elements: the null one is not handed to free_int, which would have
    // counted it.
    EXPECT_EQ(3, g_frees);

    // The third copy fails: the two made are freed, nothing is returned.
    g_copies = g_frees = 0;
    g_fail_at = 3;
    EXPECT_EQ(nullptr, KOVREL_sk_clone_deep(st, copy_int, free_int));
    EXPECT_EQ(2, g_frees);

    // The shallow copy holds the same pointers to a, b and c, which are locals, so both stacks are
    // released without freeing elements.
    KOVREL_SK *shallow = KOVREL_sk_copy(st);
    ASSERT_NE(nullptr, shallow);
    EXPECT_EQ(&c, KOVREL_sk_get(shallow, 3));
    EXPECT_EQ(4, shallow->capacity);
    KOVREL_sk_release(shallow);
    KOVREL_sk_release(st);

    // Copying a null stack gives a new empty one, which the caller has to release.
    KOVREL_SK *empty = KOVREL_sk_copy(nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, KOVREL_sk_count(empty));
    EXPECT_TRUE(KOVREL_sk_is_ordered(empty));
    KOVREL_sk_release(empty);
}

// A comparator in 68k code: its arguments arrive as 68k addresses.
uint64_t g_m68k_compares;
// The arguments are converted to native addresses before int_cmp reads the slots. The signed
// result is returned as uint32_t, where -1 becomes 0xFFFFFFFF.
uint32_t m68k_int_cmp(hostos::M68kCpu &cpu) {
    ++g_m68k_compares;
    auto *a = reinterpret_cast<const int *const *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    auto *b = reinterpret_cast<const int *const *>(hostos::m68k_to_native(cpu.stack_arg(1)));
    return static_cast<uint32_t>(int_cmp(a, b));
}

TEST_F(Stack, EmulatedComparatorSortsAndSearches) {
    // The registered routine is passed as if it were a native comparator; the stack code has to
    // reach it through the emulator.
    auto cmp = reinterpret_cast<KOVREL_SK_COMPFUNC>(hostos::m68k_register_routine(m68k_int_cmp));
    KOVREL_SK *st = KOVREL_sk_create_with_cmp(cmp);
    for (int &v : g_pool) {
        KOVREL_sk_append(st, &v);
    }
    // Zeroed after the appends, which may compare to keep the sorted flag, so that the count
    // speaks for ordering alone.
    g_m68k_compares = 0;
    KOVREL_sk_order(st);
    EXPECT_GT(g_m68k_compares, 0u);
    for (int i = 1; i < KOVREL_sk_count(st); ++i) {
        EXPECT_LE(*static_cast<int *>(KOVREL_sk_get(st, i - 1)), *static_cast<int *>(KOVREL_sk_get(st, i)));
    }
    int key = 5, n = 0;
    EXPECT_EQ(5, KOVREL_sk_search_all(st, &key, &n));  // 0 1 2 3 3 5 5 5 ...
    EXPECT_EQ(3, n);
    KOVREL_sk_release(st);
}

}  // namespace
