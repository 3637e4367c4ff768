// The sparse array against a map, with its tree height.
#include "test/support/opener.h"

#include "internal/sparse_array.h"

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

// Drives the sparse array through set, get, count and its walks, and compares the results with
// fixed expectations and with a std::map fed the same operations. The fixture makes a fresh array
// for each test and releases it afterwards; the stored values are addresses of v_ elements, which
// that release must leave alone. The visitors append to the global g_visits, so it has to be
// cleared before a walk whose visits are compared.
class SparseArray : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sa_ = kvrl_sparse_new();
        ASSERT_NE(nullptr, sa_);
    }
    void TearDown() override { kvrl_sparse_release(sa_); }
    KVRL_SPARSE_ARRAY *sa_ = nullptr;
    int v_[8] = {};
};

std::vector<std::pair<uint64_t, void *>> g_visits;
void visit(uint64_t i, void *v) { g_visits.emplace_back(i, v); }
void visit_arg(uint64_t i, void *v, void *arg) {
    g_visits.emplace_back(i, v);
    // arg is the caller's int counter, which shows that the extra argument reaches the visitor.
    ++*static_cast<int *>(arg);
}

TEST_F(SparseArray, NewArrayIsEmpty) {
    EXPECT_EQ(0u, kvrl_sparse_count(sa_));
    EXPECT_EQ(0, sa_->levels);
    for (uint64_t i : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) {
        EXPECT_EQ(nullptr, kvrl_sparse_get(sa_, i));
    }
    g_visits.clear();
    kvrl_sparse_for_each(sa_, visit);
    EXPECT_TRUE(g_visits.empty());
    // A null array reads as empty, and storing into it fails with 0 instead of 1.
    EXPECT_EQ(0u, kvrl_sparse_count(nullptr));
    EXPECT_EQ(nullptr, kvrl_sparse_get(nullptr, 0));
    EXPECT_EQ(0, kvrl_sparse_set(nullptr, 0, &v_[0]));
    kvrl_sparse_for_each(nullptr, visit);
}

TEST_F(SparseArray, HeightFollowsTheLargestIndex) {
    // One level covers four bits of index: 15 still fits one level, 16 needs two, 256 three, and 1
    // << 32, with 33 significant bits, nine. The 3 after 256 shows that a smaller index leaves the
    // height alone.
    const struct {
        uint64_t index;
        int levels;
    } steps[] = {
        {0, 1}, {15, 1}, {16, 2}, {255, 2}, {256, 3}, {3, 3}, {uint64_t{1} << 32, 9}, {~uint64_t{0}, 16},
    };
    int n = 0;
    for (const auto &s : steps) {
        // n runs from 0 to 7, so each index gets its own element and a value found in the wrong
        // place is noticed.
        ASSERT_EQ(1, kvrl_sparse_set(sa_, s.index, &v_[n % 8]));
        EXPECT_EQ(s.levels, sa_->levels) << s.index;
        ++n;
    }
    // Every element is still found after the tree grew over it.
    n = 0;
    for (const auto &s : steps) {
        EXPECT_EQ(&v_[n % 8], kvrl_sparse_get(sa_, s.index)) << s.index;
        ++n;
    }
    EXPECT_EQ(~uint64_t{0}, sa_->top);
}

TEST_F(SparseArray, ClearingAndSettingAgain) {
    ASSERT_EQ(1, kvrl_sparse_set(sa_, 300, &v_[0]));
    ASSERT_EQ(1, kvrl_sparse_set(sa_, 300, &v_[1]));
    EXPECT_EQ(1u, kvrl_sparse_count(sa_));
    EXPECT_EQ(&v_[1], kvrl_sparse_get(sa_, 300));
    ASSERT_EQ(1, kvrl_sparse_set(sa_, 300, nullptr));
    EXPECT_EQ(0u, kvrl_sparse_count(sa_));
    EXPECT_EQ(300u, sa_->top);  // never lowered
    EXPECT_EQ(nullptr, kvrl_sparse_get(sa_, 300));
    ASSERT_EQ(1, kvrl_sparse_set(sa_, 301, nullptr));  // clearing an empty slot counts nothing
    EXPECT_EQ(0u, kvrl_sparse_count(sa_));
    EXPECT_EQ(nullptr, kvrl_sparse_get(sa_, 1000));  // above top
}

TEST_F(SparseArray, WalksInIndexOrder) {
    for (uint64_t i : {uint64_t{256}, uint64_t{3}, uint64_t{17}}) {
        ASSERT_EQ(1, kvrl_sparse_set(sa_, i, &v_[i % 8]));
    }
    g_visits.clear();
    kvrl_sparse_for_each(sa_, visit);
    const std::vector<std::pair<uint64_t, void *>> want = {{3, &v_[3]}, {17, &v_[1]}, {256, &v_[0]}};
    EXPECT_EQ(want, g_visits);
    g_visits.clear();
    int calls = 0;
    kvrl_sparse_for_each_arg(sa_, visit_arg, &calls);
    EXPECT_EQ(want, g_visits);
    EXPECT_EQ(3, calls);
}

TEST_F(SparseArray, AgainstAMap) {
    const unsigned seed = 4242;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    std::map<uint64_t, void *> model;
    for (int step = 0; step < 2000; ++step) {
        // Mostly small indices, some huge ones, as the users have.
        uint64_t i = rng() % 4 == 0 ? rng() : rng() % 600;
        // Every third step reuses a stored index, so that huge ones are overwritten and removed
        // too; a random draw would hardly hit them twice.
        if (step % 3 == 0 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            i = it->first;
        }
        void *v = rng() % 4 == 0 ? nullptr : &v_[rng() % 8];
        ASSERT_EQ(1, kvrl_sparse_set(sa_, i, v));
        // Storing null removes the entry. The model has to erase it, since a map would keep and
        // count a null value.
        if (v == nullptr) {
            model.erase(i);
        } else {
            model[i] = v;
        }
        ASSERT_EQ(model.size(), kvrl_sparse_count(sa_));
        // count is asked first because model[i] on an absent key would insert it and spoil the
        // later size comparisons.
        ASSERT_EQ(model.count(i) ? model[i] : nullptr, kvrl_sparse_get(sa_, i));
    }
    g_visits.clear();
    kvrl_sparse_for_each(sa_, visit);
    const std::vector<std::pair<uint64_t, void *>> want(model.begin(), model.end());
    EXPECT_EQ(want, g_visits);
}

TEST(SparseArrayRelease, ReleaseAllFreesTheElements) {
    kvrl_test::Opener o;
    KVRL_SPARSE_ARRAY *sa = kvrl_sparse_new();
    for (uint64_t i : {uint64_t{1}, uint64_t{99}, uint64_t{1} << 40}) {
        // The elements must be heap blocks here, as the release below frees them along with the
        // array.
        ASSERT_EQ(1, kvrl_sparse_set(sa, i, KOVREL_malloc(8)));
    }
    kvrl_sparse_release_all(sa);  // the sanitizer build reports a leak otherwise
    kvrl_sparse_release_all(nullptr);
}

}  // namespace
