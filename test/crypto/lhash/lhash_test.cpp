// The dynamic hash table, checked operation by operation against a model,
// with its linear-hashing invariants checked after every step.
#include "platform/host/emul68k.h"
#include "test/support/opener.h"

#include <kovrel/lhash.h>

#include "internal/lhash.h"

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Repeats each table operation on a std::map and compares the two, then walks the bucket chains
// and works out again where every item belongs. The helpers put, remove and find take their
// expectation from the model before anything changes. They fail with ASSERT, which only returns
// from the helper, so the tests wrap them in ASSERT_NO_FATAL_FAILURE to stop as well. Later tests
// use the string hash alone, and tables with application callbacks, natively and under the
// emulator.
class LhashModel : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // Two copies of every key text: a put of the second replaces the first.
        for (int copy = 0; copy < 2; ++copy) {
            for (int i = 0; i < kKeys; ++i) {
                keys_[copy][i] = "key" + std::to_string(i);
            }
        }
        t_ = KOVREL_lhash_create(nullptr, nullptr);
        ASSERT_NE(nullptr, t_);
    }
    void TearDown() override { KOVREL_lhash_release(t_); }

    // Copies 0 and 1 of a key have equal text at different addresses, so a returned pointer tells
    // which one the table held. The strings do not change after SetUp, which keeps the addresses
    // valid.
    char *key(int copy, int i) { return keys_[copy][i].data(); }

    void check_invariants() {
        ASSERT_EQ(model_.size(), KOVREL_lhash_count(t_));
        ASSERT_EQ(0, KOVREL_lhash_error(t_));
        ASSERT_EQ(t_->buckets_allocated, 2 * t_->split_limit);
        ASSERT_EQ(t_->buckets_in_use, t_->split_limit + t_->split_point);
        ASSERT_GE(t_->buckets_in_use, 8u);
        size_t seen = 0;
        for (uint32_t b = 0; b < t_->buckets_in_use; ++b) {
            for (KOVREL_LHASH_NODE *n = t_->buckets[b]; n != nullptr; n = n->next) {
                const uint32_t h = KOVREL_lhash_str_hash(static_cast<const char *>(n->item));
                ASSERT_EQ(h, n->hash);
                // The home bucket is the hash modulo split_limit, unless that bucket has already
                // been split; then the modulus is the doubled size. With split_limit 8 and
                // split_point 2, hash 25 gives 1, which is split, and so 25 % 16 = 9; hash 27
                // gives 3 and stays there.
                uint32_t home = h % t_->split_limit;
                if (home < t_->split_point) {
                    home = h % t_->buckets_allocated;
                }
                ASSERT_EQ(b, home) << static_cast<const char *>(n->item);
                auto it = model_.find(static_cast<const char *>(n->item));
                ASSERT_NE(model_.end(), it);
                ASSERT_EQ(it->second, n->item);
                ++seen;
            }
        }
        ASSERT_EQ(model_.size(), seen);
    }
    // A put returns the item it displaced, or null for a new key. want is read before the model
    // changes, and the model's value then becomes the newer pointer.
    void put(int copy, int i) {
        char *k = key(copy, i);
        auto it = model_.find(k);
        void *want = it == model_.end() ? nullptr : it->second;
        ASSERT_EQ(want, KOVREL_lhash_put(t_, k));
        model_[k] = k;
    }
    void remove(int copy, int i) {
        auto it = model_.find(key(copy, i));
        void *want = it == model_.end() ? nullptr : it->second;
        ASSERT_EQ(want, KOVREL_lhash_remove(t_, key(copy, i)));
        if (it != model_.end()) {
            model_.erase(it);
        }
    }
    void find(int copy, int i) {
        auto it = model_.find(key(copy, i));
        ASSERT_EQ(it == model_.end() ? nullptr : it->second, KOVREL_lhash_find(t_, key(copy, i)));
    }

    static constexpr int kKeys = 300;
    std::string keys_[2][kKeys];
    std::map<std::string, void *> model_;
    KOVREL_LHASH_TABLE *t_ = nullptr;
};

TEST_F(LhashModel, NewTable) {
    EXPECT_EQ(0u, KOVREL_lhash_count(t_));
    EXPECT_EQ(0, KOVREL_lhash_error(t_));
    EXPECT_EQ(16u, t_->buckets_allocated);
    EXPECT_EQ(8u, t_->buckets_in_use);
    // Loads count items per bucket in units of 1/256, so 512 is two items per bucket and 256 is
    // one.
    EXPECT_EQ(512u, t_->upper_load);
    EXPECT_EQ(256u, KOVREL_lhash_get_down_load(t_));
    EXPECT_EQ(0u, KOVREL_lhash_count(nullptr));
}

TEST_F(LhashModel, GrowsOneBucketPerPutAndDoublesTheArray) {
    for (int i = 0; i < 16; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(0, i));
    }
    EXPECT_EQ(8u, t_->buckets_in_use);  // load 15 x 256 / 8 = 480 stayed below 512
    ASSERT_NO_FATAL_FAILURE(put(0, 16));
    EXPECT_EQ(9u, t_->buckets_in_use);  // 16 x 256 / 8 = 512 grew first
    // By the same rule n buckets grow when 2n items are present before the put: 9 at 18, 10 at 20,
    // and 15 at 30. The put of key 30 thus makes the sixteenth, inside the bound of 40.
    for (int i = 17; i < 40 && t_->buckets_in_use < 16; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(0, i));
        ASSERT_NO_FATAL_FAILURE(check_invariants());
    }
    EXPECT_EQ(16u, t_->buckets_in_use);  // eight growth steps
    EXPECT_EQ(32u, t_->buckets_allocated);
    EXPECT_EQ(0u, t_->split_point);
}

TEST_F(LhashModel, ReplacingAndMissingKeys) {
    ASSERT_NO_FATAL_FAILURE(put(0, 1));
    ASSERT_NO_FATAL_FAILURE(put(1, 1));  // equal key, other item: the first comes back
    EXPECT_EQ(1u, KOVREL_lhash_count(t_));
    EXPECT_EQ(key(1, 1), KOVREL_lhash_find(t_, key(0, 1)));
    EXPECT_EQ(nullptr, KOVREL_lhash_remove(t_, key(0, 2)));
    EXPECT_EQ(1u, KOVREL_lhash_count(t_));
    ASSERT_NO_FATAL_FAILURE(check_invariants());
}

TEST_F(LhashModel, ShrinksBackToSixteenBuckets) {
    for (int i = 0; i < 200; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(0, i));
    }
    const uint32_t grown = t_->buckets_in_use;
    // The 200 puts lead to 100 buckets; with 16 or fewer, no removal below could give one back.
    ASSERT_GT(grown, 16u);
    for (int i = 0; i < 200; ++i) {
        const uint32_t before = t_->buckets_in_use;
        const uint64_t left = model_.size() - 1;
        ASSERT_NO_FATAL_FAILURE(remove(0, i));
        // The load is taken from the items left and the bucket count before the removal, in whole
        // numbers. At 100 buckets, 101 items left give 258 and nothing happens; 100 left give 256,
        // which is no more than lower_load, and one bucket goes. From there each removal gives
        // back one until 16 remain.
        const bool gives_back = before > 16 && t_->lower_load >= left * 256 / before;
        ASSERT_EQ(before - (gives_back ? 1 : 0), t_->buckets_in_use) << "remove " << i;
        ASSERT_NO_FATAL_FAILURE(check_invariants());
    }
    EXPECT_EQ(16u, t_->buckets_in_use);
}

TEST_F(LhashModel, GeneratedSequence) {
    // The C++ standard fixes the output of mt19937 for a seed, so a failure repeats with the same
    // steps. Plain remainders keep it so, since the library's distributions may differ between
    // implementations.
    const unsigned seed = 7311;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int step = 0; step < 3000; ++step) {
        const int copy = static_cast<int>(rng() % 2);
        // Drift the working set so that the table grows and shrinks.
        const int span = step < 1500 ? 60 + step / 8 : kKeys - (step - 1500) / 6;
        // span runs from 60 up to 247, jumps to 300 at step 1500 and falls to 51 at the last step,
        // so the index stays below kKeys.
        const int i = static_cast<int>(rng() % static_cast<unsigned>(std::max(span, 10)));
        switch (rng() % 5) {
        case 0:
        case 1:
            ASSERT_NO_FATAL_FAILURE(put(copy, i));
            break;
        case 2:
        case 3:
            ASSERT_NO_FATAL_FAILURE(remove(copy, i));
            break;
        default:
            ASSERT_NO_FATAL_FAILURE(find(copy, i));
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check_invariants());
    }
}

std::vector<std::string> g_walked;
KOVREL_LHASH_TABLE *g_walk_table;
void collect(void *item) { g_walked.emplace_back(static_cast<const char *>(item)); }
// The argument carries the visit count, so the table comes from g_walk_table, which must be set
// before the walk. The item is removed while the walk is still on it.
void collect_and_remove(void *item, void *arg) {
    g_walked.emplace_back(static_cast<const char *>(item));
    *static_cast<int *>(arg) += 1;
    KOVREL_lhash_remove(g_walk_table, item);
}

TEST_F(LhashModel, WalksVisitEveryItemOnceAndTolerateRemoval) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(0, i));
    }
    g_walked.clear();
    KOVREL_lhash_for_each(t_, collect);
    std::set<std::string> once(g_walked.begin(), g_walked.end());
    EXPECT_EQ(100u, g_walked.size());
    EXPECT_EQ(100u, once.size());
    // From the highest bucket down: the first item visited lives in the last bucket in use
    // that has any.
    uint32_t last = t_->buckets_in_use;
    // last is a count, not an index, so the unsigned value can stop at 0 without wrapping.
    while (last > 0 && t_->buckets[last - 1] == nullptr) {
        --last;
    }
    EXPECT_STREQ(static_cast<const char *>(t_->buckets[last - 1]->item), g_walked.front().c_str());

    g_walked.clear();
    g_walk_table = t_;
    int visits = 0;
    KOVREL_lhash_for_each_arg(t_, collect_and_remove, &visits);
    EXPECT_EQ(100, visits);
    EXPECT_EQ(0u, KOVREL_lhash_count(t_));
    KOVREL_lhash_for_each(nullptr, collect);
}

TEST_F(LhashModel, FlushKeepsTheSize) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(0, i));
    }
    const uint32_t in_use = t_->buckets_in_use;
    // Flush does not touch the model, which is cleared by hand. The split state has to survive,
    // since the invariants tie split_limit and split_point to the bucket count.
    KOVREL_lhash_flush(t_);
    model_.clear();
    EXPECT_EQ(in_use, t_->buckets_in_use);
    ASSERT_NO_FATAL_FAILURE(check_invariants());
    ASSERT_NO_FATAL_FAILURE(put(0, 3));
    ASSERT_NO_FATAL_FAILURE(find(1, 3));
}

// Null and the empty string share hash 0. For "a" the square is 0x1E6C1, and the 0x1 xored in
// equals its upper 16 bits.
TEST(LhashStringHash, Values) {
    EXPECT_EQ(0u, KOVREL_lhash_str_hash(nullptr));
    EXPECT_EQ(0u, KOVREL_lhash_str_hash(""));
    // "a": v = 0x161, shift ((0x161 >> 2) ^ 0x161) & 15 = 9, r = 0x161 * 0x161.
    EXPECT_EQ(0x1E6C1u ^ 0x1u, KOVREL_lhash_str_hash("a"));
    EXPECT_NE(KOVREL_lhash_str_hash("A"), KOVREL_lhash_str_hash("a"));
    EXPECT_EQ(KOVREL_lhash_str_hash_nocase("A"), KOVREL_lhash_str_hash_nocase("a"));
    EXPECT_EQ(KOVREL_lhash_str_hash_nocase("Hello-World"), KOVREL_lhash_str_hash_nocase("hELLO-wORLD"));
    EXPECT_EQ(KOVREL_lhash_str_hash("HELLO"), KOVREL_lhash_str_hash_nocase("hello"));
    EXPECT_NE(KOVREL_lhash_str_hash("ab"), KOVREL_lhash_str_hash("ba"));
    // Bytes above 127 count as unsigned.
    EXPECT_NE(KOVREL_lhash_str_hash("\xE4"), KOVREL_lhash_str_hash("\x64"));
}

// Application callbacks and adapters: through the adapter when one is set,
// and 68k code under the emulator.
struct rec {
    int key;
    int value;
};
int g_hash_thunks, g_cmp_thunks, g_walk_thunks;
uint32_t rec_hash(const void *p) { return static_cast<uint32_t>(static_cast<const rec *>(p)->key) * 2654435761u; }
int rec_cmp(const void *a, const void *b) {
    return static_cast<const rec *>(a)->key != static_cast<const rec *>(b)->key;
}
// An adapter gets the application's function as its last argument and must call it itself; the
// counter shows that the table went through the adapter.
uint32_t hash_thunk(const void *item, KOVREL_LHASH_HASH_FN fn) {
    ++g_hash_thunks;
    return fn(item);
}
int cmp_thunk(const void *a, const void *b, KOVREL_LHASH_COMP_FN fn) {
    ++g_cmp_thunks;
    return fn(a, b);
}
void walk_thunk(void *item, KOVREL_LHASH_DOALL_FN fn) {
    ++g_walk_thunks;
    fn(item);
}
void bump(void *item) { ++static_cast<rec *>(item)->value; }

// The item's address is read from the emulated stack and converted to a native one before the
// shared hash can use it.
uint32_t m68k_rec_hash(hostos::M68kCpu &cpu) {
    return rec_hash(reinterpret_cast<const void *>(hostos::m68k_to_native(cpu.stack_arg(0))));
}
uint32_t m68k_rec_cmp(hostos::M68kCpu &cpu) {
    return static_cast<uint32_t>(rec_cmp(reinterpret_cast<const void *>(hostos::m68k_to_native(cpu.stack_arg(0))),
                                         reinterpret_cast<const void *>(hostos::m68k_to_native(cpu.stack_arg(1)))));
}

using Lhash = kvrl_test::OpenerTest;

TEST_F(Lhash, AdaptersAndEmulatedCallbacks) {
    // Sized once, because the tables hold pointers to the elements and a reallocation would leave
    // them dangling.
    std::vector<rec> recs(40);
    for (int i = 0; i < 40; ++i) {
        recs[i] = {i, 0};
    }
    for (bool emulated : {false, true}) {
        KOVREL_LHASH_TABLE *t;
        if (emulated) {
            t = KOVREL_lhash_create(
                reinterpret_cast<KOVREL_LHASH_HASH_FN>(hostos::m68k_register_routine(m68k_rec_hash)),
                reinterpret_cast<KOVREL_LHASH_COMP_FN>(hostos::m68k_register_routine(m68k_rec_cmp)));
        } else {
            t = KOVREL_lhash_set_thunks(KOVREL_lhash_create(rec_hash, rec_cmp), hash_thunk, cmp_thunk, walk_thunk,
                                        nullptr);
        }
        ASSERT_NE(nullptr, t);
        g_hash_thunks = g_cmp_thunks = g_walk_thunks = 0;
        const uint64_t calls = hostos::m68k_calls();
        for (rec &r : recs) {
            EXPECT_EQ(nullptr, KOVREL_lhash_put(t, &r));
        }
        rec probe{17, 0};
        EXPECT_EQ(&recs[17], KOVREL_lhash_find(t, &probe));
        probe.key = 99;
        EXPECT_EQ(nullptr, KOVREL_lhash_find(t, &probe));
        KOVREL_lhash_for_each(t, bump);
        if (emulated) {
            EXPECT_GT(hostos::m68k_calls(), calls + 40);
        } else {
            // One hash for each of 40 puts and 2 finds; growth adds none, since each node keeps
            // its hash. Comparisons depend on collisions, so only the one that finds key 17 is
            // certain.
            EXPECT_EQ(42, g_hash_thunks);
            EXPECT_GE(g_cmp_thunks, 1);
            EXPECT_EQ(40, g_walk_thunks);
        }
        KOVREL_lhash_release(t);
    }
    for (const rec &r : recs) {
        // value is not reset between the two passes, and the walk of each adds 1.
        EXPECT_EQ(2, r.value);
    }
    EXPECT_EQ(nullptr, KOVREL_lhash_set_thunks(nullptr, hash_thunk, nullptr, nullptr, nullptr));
}

}  // namespace
