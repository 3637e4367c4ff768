// Integer range sets: the merge, join and split cases, and a seeded
// differential run against a plain bitmap.
#include "ssl/quic/uint_set.h"

#include "test/support/opener.h"

#include <cstdio>
#include <random>
#include <vector>

namespace {

using Ranges = std::vector<UINT_RANGE>;

// Each test gets one freshly initialised set. fill() loads it through the insert function under
// test, and items() walks the list to read it back, so a comparison made with items() also checks
// the links, the order and the count.
class UintSet : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { kvrl_uint_range_set_init(&s_); }
    void TearDown() override { kvrl_uint_range_set_destroy(&s_); }

    // The ASSERT sits in a helper, so a failing insert leaves fill() but not the calling test,
    // which runs on with a partly filled set and is reported as failed.
    void fill(const Ranges &rs) {
        for (const UINT_RANGE &r : rs) {
            ASSERT_EQ(kvrl_uint_range_set_insert(&s_, &r), 1);
        }
    }
    // The items head to tail, checked for order, links and the count.
    Ranges items() const {
        Ranges out;
        const UINT_RANGE_SET_ITEM *prev = nullptr;
        for (const UINT_RANGE_SET_ITEM *x = s_.head; x != nullptr; x = x->next) {
            EXPECT_EQ(x->prev, prev);
            EXPECT_LE(x->range.start, x->range.end);
            if (prev != nullptr) {
                // Neighbours must leave at least one value free between them: after {0,4} an item
                // starting at 5 fails (5 < 5) because insert should have joined it, while one
                // starting at 6 passes.
                EXPECT_LT(prev->range.end + 1, x->range.start) << "items touch or overlap";
            }
            out.push_back(x->range);
            prev = x;
        }
        // For an empty list prev is still null here, so the tail must be null as well and the
        // count 0.
        EXPECT_EQ(s_.tail, prev);
        EXPECT_EQ(s_.count, out.size());
        return out;
    }

    UINT_RANGE_SET s_;
};

bool same(const Ranges &a, const Ranges &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].end != b[i].end) {
            return false;
        }
    }
    return true;
}

std::string show(const Ranges &rs) {
    std::string s;
    for (const UINT_RANGE &r : rs) {
        s += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + "]";
    }
    return s;
}

struct Case {
    const char *name;
    Ranges before;
    bool insert;  // else remove
    UINT_RANGE op;
    Ranges after;
};

TEST_F(UintSet, InsertAndRemoveCases) {
    const Case cases[] = {
        {"fills the gap exactly", {{0, 4}, {10, 20}}, true, {5, 9}, {{0, 20}}},
        {"overlap joins the lower neighbour", {{0, 4}, {10, 20}}, true, {5, 12}, {{0, 20}}},
        {"overlap joins the upper neighbour", {{0, 4}, {10, 20}}, true, {2, 9}, {{0, 20}}},
        {"extends the tail", {{0, 20}}, true, {21, 30}, {{0, 30}}},
        {"appends after the tail", {{0, 20}}, true, {22, 30}, {{0, 20}, {22, 30}}},
        {"contained changes nothing", {{0, 20}}, true, {3, 7}, {{0, 20}}},
        {"covering reuses the head", {{3, 4}, {7, 9}, {50, 60}}, true, {0, 100}, {{0, 100}}},
        {"below the head, apart", {{10, 20}}, true, {0, 5}, {{0, 5}, {10, 20}}},
        {"below the head, touching", {{10, 20}, {30, 40}}, true, {0, 9}, {{0, 20}, {30, 40}}},
        {"gap, touching only the lower", {{0, 4}, {10, 20}}, true, {5, 7}, {{0, 7}, {10, 20}}},
        {"gap, touching only the upper", {{0, 4}, {10, 20}}, true, {7, 9}, {{0, 4}, {7, 20}}},
        {"gap, apart from both", {{0, 4}, {10, 20}}, true, {6, 8}, {{0, 4}, {6, 8}, {10, 20}}},
        {"overlap of several", {{0, 1}, {3, 4}, {6, 7}, {9, 10}, {20, 30}}, true, {4, 9}, {{0, 1}, {3, 10}, {20, 30}}},
        {"single value", {}, true, {7, 7}, {{7, 7}}},
        {"split", {{0, 10}}, false, {5, 6}, {{0, 4}, {7, 10}}},
        {"remove all", {{0, 10}}, false, {0, 10}, {}},
        {"remove above", {{0, 10}}, false, {11, 20}, {{0, 10}}},
        {"remove across items", {{0, 4}, {6, 8}, {10, 20}}, false, {3, 12}, {{0, 2}, {13, 20}}},
        {"remove one value", {{0, 10}}, false, {10, 10}, {{0, 9}}},
        {"remove the top of the range space", {{0, ~uint64_t(0)}}, false, {5, ~uint64_t(0)}, {{0, 4}}},
    };
    // Each row starts from an empty set, so the rows do not depend on their order. The first
    // destroy acts on the set SetUp initialised, and TearDown destroys the last one.
    for (const Case &c : cases) {
        kvrl_uint_range_set_destroy(&s_);
        kvrl_uint_range_set_init(&s_);
        fill(c.before);
        const int r = c.insert ? kvrl_uint_range_set_insert(&s_, &c.op) : kvrl_uint_range_set_remove(&s_, &c.op);
        // Success is also expected where nothing changes, as when {3,7} goes into {0,20} or
        // {11,20} is removed from {0,10}.
        EXPECT_EQ(r, 1) << c.name;
        const Ranges got = items();
        EXPECT_TRUE(same(got, c.after)) << c.name << ": " << show(got);
    }
}

TEST_F(UintSet, ReversedRangeIsRefusedUnchanged) {
    fill({{0, 4}});
    const UINT_RANGE bad{9, 8};
    EXPECT_EQ(kvrl_uint_range_set_insert(&s_, &bad), 0);
    EXPECT_EQ(kvrl_uint_range_set_remove(&s_, &bad), 0);
    EXPECT_TRUE(same(items(), {{0, 4}}));
}

TEST_F(UintSet, Query) {
    // The empty set answers 0. The later queries sit on the edges: 1 and 4 lie just outside {2,3},
    // and the largest 64-bit value ends the second range.
    EXPECT_EQ(kvrl_uint_range_set_query(&s_, 0), 0);
    fill({{2, 3}, {10, ~uint64_t(0)}});
    EXPECT_EQ(kvrl_uint_range_set_query(&s_, ~uint64_t(0)), 1);
    EXPECT_EQ(kvrl_uint_range_set_query(&s_, 3), 1);
    EXPECT_EQ(kvrl_uint_range_set_query(&s_, 4), 0);
    EXPECT_EQ(kvrl_uint_range_set_query(&s_, 1), 0);
}

// Random inserts and removes over 0..255 against a bitmap: after every
// step the items must be exactly the runs of the bitmap.
TEST_F(UintSet, MatchesABitmapUnderRandomOperations) {
    // A fixed seed gives the same operations on each run, so a failing step number can be
    // reproduced.
    constexpr unsigned kSeed = 0x5e7c0de;
    std::printf("seed %u\n", kSeed);
    std::mt19937 rng(kSeed);
    std::vector<bool> model(256, false);
    for (int step = 0; step < 20000; ++step) {
        // len is the distance from start to end, so a range holds 1 to 24 values before the cut at
        // 255: a = 250 with len = 10 gives {250,255}.
        const uint64_t a = rng() % 256, len = rng() % 24;
        const UINT_RANGE r{a, a + len > 255 ? 255 : a + len};
        const bool ins = rng() % 3 != 0;
        ASSERT_EQ(ins ? kvrl_uint_range_set_insert(&s_, &r) : kvrl_uint_range_set_remove(&s_, &r), 1);
        for (uint64_t v = r.start; v <= r.end; ++v) {
            model[v] = ins;
        }
        Ranges want;
        for (uint64_t v = 0; v < 256; ++v) {
            // A run begins at a set value whose predecessor is clear. The test for v == 0 comes
            // first because v - 1 would wrap. Values 3, 4 and 6 give {3,3}, grown to {3,4}, and
            // then {6,6}.
            if (model[v] && (v == 0 || !model[v - 1])) {
                want.push_back({v, v});
            }
            if (model[v]) {
                want.back().end = v;
            }
        }
        const Ranges got = items();
        ASSERT_TRUE(same(got, want)) << "step " << step << ": " << show(got) << " want " << show(want);
        const uint64_t q = rng() % 256;
        ASSERT_EQ(kvrl_uint_range_set_query(&s_, q), model[q] ? 1 : 0);
    }
}

}  // namespace
