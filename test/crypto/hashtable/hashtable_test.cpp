// The concurrent hash table: hashing, sizes and growth, replacement and
// release, the lock-free mode, and readers beside writers on several threads.
#include "platform/host/emul68k.h"
#include "test/support/opener.h"

#include "internal/endian.h"
#include "internal/hashtable.h"

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A key record: the header, then the key bytes.
struct test_key {
    KVRL_HT_KEY h;
    uint8_t bytes[16];
};

// Text beyond 16 bytes is cut off, so strings that agree in their first 16 bytes make the same
// key. The record starts zeroed, which leaves its cached hash at 0, meaning not yet computed.
test_key make_key(const std::string &s) {
    test_key k{};
    std::memcpy(k.bytes, s.data(), std::min(s.size(), sizeof k.bytes));
    k.h.keysize = std::min(s.size(), sizeof k.bytes);
    k.h.bufsize = sizeof k.bytes;
    k.h.keybuf = k.bytes;
    return k;
}

// A hash function that reads the hash from the first eight key bytes, so
// that tests choose where keys land.
int g_hash_calls;
// The key must have at least eight bytes. The counter lets a test tell a computed hash from a
// cached one.
uint64_t hash_from_key(KVRL_HT_KEY *key) {
    ++g_hash_calls;
    return kvrl::load_be64(key->keybuf);
}
// The tag is the ninth key byte and stays outside the hash, so two keys with one h and different
// tags collide in all 64 bits.
test_key key_with_hash(uint64_t h, uint8_t tag) {
    test_key k{};
    kvrl::store_be64(k.bytes, h);
    k.bytes[8] = tag;
    k.h.keysize = 9;
    k.h.keybuf = k.bytes;
    return k;
}

int g_frees;
// Only counts: the payloads are elements of arrays that the tests own, so there is nothing to
// free.
void count_free(KVRL_HT_VALUE *) { ++g_frees; }

// The helpers take and drop the table's lock around each call, so a test that holds a lock itself
// calls the table directly.
class Hashtable : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { kvrl_hashtable_destroy(ht_); }
    // The tests fill the configuration by position: second the free callback, third the hash
    // function, fourth the initial bucket count, then copy_keys, readers_unlocked and
    // caller_locks. A test that makes a second table must destroy the first, because ht_ is
    // overwritten.
    void make(KVRL_HASHTABLE_CONFIG conf) {
        ht_ = kvrl_hashtable_create(&conf);
        ASSERT_NE(nullptr, ht_);
    }
    // With replaced, a replacing insert hands the old payload back; the old
    // record is released before the write unlock synchronises.
    int insert(test_key k, void *payload, void **replaced = nullptr) {
        KVRL_HT_VALUE v{payload, nullptr, {}, nullptr};
        KVRL_HT_VALUE *old = nullptr;
        kvrl_hashtable_write_lock(ht_);
        // A null out-pointer also forbids replacing: a key that is present then gives 0 and keeps
        // its payload.
        const int r = kvrl_hashtable_insert(ht_, &k.h, &v, replaced != nullptr ? &old : nullptr);
        if (replaced != nullptr) {
            *replaced = old != nullptr ? kvrl_hashtable_release_value(ht_, old) : nullptr;
        }
        kvrl_hashtable_write_unlock(ht_);
        return r;
    }
    // The payload is fetched while the read lock is held. The pointer may be used after the unlock
    // because the payloads outlive the table.
    void *lookup(test_key k) {
        kvrl_hashtable_read_lock(ht_);
        KVRL_HT_VALUE *v = kvrl_hashtable_lookup(ht_, &k.h);
        void *p = v != nullptr ? kvrl_hashtable_inner_value(ht_, v) : nullptr;
        kvrl_hashtable_read_unlock(ht_);
        return p;
    }
    int remove(test_key k) {
        kvrl_hashtable_write_lock(ht_);
        const int r = kvrl_hashtable_delete(ht_, &k.h);
        // Unless the caller locks, the free callback for the deleted record has run by the time
        // this returns, so tests can read g_frees straight away.
        kvrl_hashtable_write_unlock(ht_);
        return r;
    }
    KVRL_HASHTABLE *ht_ = nullptr;
    int payload_[8] = {};
};

// Published FNV-1a 64-bit values (the FNV test suite).
TEST(Fnv1a64, ReferenceValues) {
    // The empty input folds in no byte, so its hash is the FNV starting value itself.
    const struct {
        const char *in;
        uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.hash, kvrl_fnv1a_hash64(reinterpret_cast<const uint8_t *>(c.in), std::strlen(c.in))) << c.in;
    }
}

TEST_F(Hashtable, InitialSizes) {
    // Zero asks for the default of 16; other sizes are rounded up to a power of two, as 5 to 8 and
    // 17 to 32, while 1 and 512 already are one.
    const struct { size_t asked, got; } cases[] = {{0, 16}, {5, 8}, {512, 512}, {1, 1}, {17, 32}};
    for (const auto &c : cases) {
        KVRL_HASHTABLE_CONFIG conf{};
        conf.initial_buckets = c.asked;
        KVRL_HASHTABLE *ht = kvrl_hashtable_create(&conf);
        ASSERT_NE(nullptr, ht);
        EXPECT_EQ(c.got, ht->bucket_count) << c.asked;
        // The mask picks a bucket from the low hash bits, which works only for a power of two: 8
        // buckets give mask 7.
        EXPECT_EQ(c.got - 1, ht->md->mask);
        // The bucket array must start on a 64-byte boundary, whatever its size.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(ht->md->buckets) % 64);
        kvrl_hashtable_destroy(ht);
    }
    // The two modes exclude each other, so creation fails.
    KVRL_HASHTABLE_CONFIG both{};
    both.readers_unlocked = 1;
    both.caller_locks = 1;
    EXPECT_EQ(nullptr, kvrl_hashtable_create(&both));
    kvrl_hashtable_destroy(nullptr);
}

TEST_F(Hashtable, InsertLookupDeleteAndRelease) {
    g_frees = 0;
    make({nullptr, count_free, nullptr, 0, 0, 0, 0});
    EXPECT_EQ(1, insert(make_key("alpha"), &payload_[0]));
    EXPECT_EQ(1, insert(make_key("beta"), &payload_[1]));
    EXPECT_EQ(0, insert(make_key("alpha"), &payload_[2]));  // present, no out-pointer
    EXPECT_EQ(0, insert(make_key("gamma"), nullptr));       // no payload
    EXPECT_EQ(2u, kvrl_hashtable_count(ht_));
    EXPECT_EQ(&payload_[0], lookup(make_key("alpha")));
    EXPECT_EQ(nullptr, lookup(make_key("alph")));  // a prefix is another key

    void *old = nullptr;
    EXPECT_EQ(1, insert(make_key("alpha"), &payload_[3], &old));
    EXPECT_EQ(&payload_[0], old);  // the queued release frees the record
    EXPECT_EQ(&payload_[3], lookup(make_key("alpha")));
    EXPECT_EQ(0, g_frees);  // the replaced payload belongs to the caller again

    EXPECT_EQ(1, remove(make_key("beta")));
    EXPECT_EQ(1, g_frees);  // released at the synchronisation of the write unlock
    EXPECT_EQ(0, remove(make_key("beta")));
    EXPECT_EQ(nullptr, lookup(make_key("beta")));
    // Two inserts, a replacement that leaves the count alone, and one delete make 1.
    EXPECT_EQ(1u, kvrl_hashtable_count(ht_));
}

TEST_F(Hashtable, KeysOfTheSameHashStayApartOnlyWithCopiedKeys) {
    // With copy_keys two different keys of one 64-bit hash are two keys.
    make({nullptr, nullptr, hash_from_key, 0, 1, 0, 0});
    EXPECT_EQ(1, insert(key_with_hash(0x1234, 1), &payload_[0]));
    EXPECT_EQ(1, insert(key_with_hash(0x1234, 2), &payload_[1]));
    EXPECT_EQ(&payload_[0], lookup(key_with_hash(0x1234, 1)));
    EXPECT_EQ(&payload_[1], lookup(key_with_hash(0x1234, 2)));
    // The hash matches both records, but the ninth byte matches neither.
    EXPECT_EQ(nullptr, lookup(key_with_hash(0x1234, 3)));
    EXPECT_EQ(1, remove(key_with_hash(0x1234, 2)));
    EXPECT_EQ(&payload_[0], lookup(key_with_hash(0x1234, 1)));
    // A key without bytes matches on the hash alone.
    test_key bare{};
    // The hash is set by hand, since there are no bytes to compute it from. Tag 2 is already
    // deleted, so only one record can match.
    bare.h.hash = 0x1234;
    EXPECT_EQ(&payload_[0], lookup(bare));

    // Without, the records hold no key bytes: the hash alone decides, so
    // the second key is the first one.
    kvrl_hashtable_destroy(ht_);
    make({nullptr, nullptr, hash_from_key, 0, 0, 0, 0});
    EXPECT_EQ(1, insert(key_with_hash(0x1234, 1), &payload_[0]));
    EXPECT_EQ(0, insert(key_with_hash(0x1234, 2), &payload_[1]));
    EXPECT_EQ(1u, kvrl_hashtable_count(ht_));
    // Tag 3 was never inserted; its hash is enough to find the record.
    EXPECT_EQ(&payload_[0], lookup(key_with_hash(0x1234, 3)));
    void *old = nullptr;
    EXPECT_EQ(1, insert(key_with_hash(0x1234, 2), &payload_[1], &old));
    EXPECT_EQ(&payload_[0], old);
    EXPECT_EQ(&payload_[1], lookup(key_with_hash(0x1234, 1)));
    EXPECT_EQ(1, remove(key_with_hash(0x1234, 9)));
    EXPECT_EQ(0u, kvrl_hashtable_count(ht_));
}

TEST_F(Hashtable, GrowsWhenTheHomeBucketIsFull) {
    // With 16 buckets the low four hash bits choose the bucket, so 0x00, 0x10, 0x20 and 0x30 all
    // land in bucket 0.
    make({nullptr, nullptr, hash_from_key, 16, 0, 0, 0});
    // Four keys fill bucket 0; the fifth doubles the table once.
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(1, insert(key_with_hash(0x10u * i, i), &payload_[i]));
    }
    EXPECT_EQ(16u, ht_->bucket_count);
    ASSERT_EQ(1, insert(key_with_hash(0x40, 4), &payload_[4]));
    // With 32 buckets, 0x10 and 0x30 move to bucket 16, and 0x00, 0x20 and 0x40 share bucket 0, so
    // one doubling is enough.
    EXPECT_EQ(32u, ht_->bucket_count);
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(&payload_[i], lookup(key_with_hash(0x10u * i, i)));
    }

    // Five keys that also agree in the next bit: doubled twice.
    kvrl_hashtable_destroy(ht_);
    make({nullptr, nullptr, hash_from_key, 16, 0, 0, 0});
    for (uint8_t i = 0; i < 5; ++i) {
        // The hashes 0x00 to 0x80 in steps of 0x20 agree in their low five bits, so 32 buckets
        // still put all five together. At 64, 0x20 and 0x60 move to bucket 32.
        ASSERT_EQ(1, insert(key_with_hash(0x20u * i, i), &payload_[i]));
    }
    EXPECT_EQ(64u, ht_->bucket_count);
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(&payload_[i], lookup(key_with_hash(0x20u * i, i)));
    }
}

TEST_F(Hashtable, AFifthKeyOfOneHashNeverFits) {
    // copy_keys is needed here: without it the second insert would find the first key and return
    // 0.
    make({nullptr, nullptr, hash_from_key, 16, 1, 0, 0});
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(1, insert(key_with_hash(0xABCDEF, i), &payload_[i]));
    }
    EXPECT_EQ(-1, insert(key_with_hash(0xABCDEF, 4), &payload_[4]));
    EXPECT_EQ(16u << 5, ht_->bucket_count);  // five doublings, then it gives up
    // The failed insert adds nothing, and the four earlier keys survive all the doublings.
    EXPECT_EQ(4u, kvrl_hashtable_count(ht_));
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(&payload_[i], lookup(key_with_hash(0xABCDEF, i)));
    }
}

TEST_F(Hashtable, ReadersUnlockedNeverGrowsOrDeletes) {
    make({nullptr, nullptr, nullptr, 512, 0, 1, 0});
    // 512 buckets of 4 hold 2048 keys; the extra payload is for the insert that must be refused.
    std::vector<int> payloads(2049);
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(1, insert(make_key("k" + std::to_string(i)), &payloads[i])) << i;
    }
    EXPECT_EQ(-1, insert(make_key("one too many"), &payloads[2048]));
    EXPECT_EQ(512u, ht_->bucket_count);
    // The key is present, and the delete is still refused in this mode.
    EXPECT_EQ(0, remove(make_key("k7")));
    for (int i = 0; i < 2048; i += 97) {
        EXPECT_EQ(&payloads[i], lookup(make_key("k" + std::to_string(i))));
    }
    // Every slot is taken by now, so a miss has to end without meeting an empty one.
    EXPECT_EQ(nullptr, lookup(make_key("absent")));
}

TEST_F(Hashtable, CachedHashesAreUsedAsTheyAre) {
    make({nullptr, nullptr, hash_from_key, 0, 0, 0, 0});
    g_hash_calls = 0;
    // The cached hash is 0 here, so the table has to call the hash function. The helper works on
    // its own copy of the key, so this k keeps the 0 after the insert.
    test_key k = key_with_hash(77, 1);
    EXPECT_EQ(1, insert(k, &payload_[0]));
    EXPECT_EQ(1, g_hash_calls);
    k.h.hash = 77;  // as computed: no new call
    EXPECT_EQ(&payload_[0], lookup(k));
    EXPECT_EQ(1, g_hash_calls);
    k.h.hash = 78;  // a wrong cached hash is believed, and finds nothing
    EXPECT_EQ(nullptr, lookup(k));
    EXPECT_EQ(1, g_hash_calls);
}

// Bit 31 is set, so sign extension and zero extension to 64 bits give different results.
uint32_t m68k_hash(hostos::M68kCpu &) { return 0x80000001u; }

TEST_F(Hashtable, EmulatedHashFunctionsGiveSignExtendedHashes) {
    auto fn = reinterpret_cast<uint64_t (*)(KVRL_HT_KEY *)>(hostos::m68k_register_routine(m68k_hash));
    make({nullptr, nullptr, fn, 0, 0, 0, 0});
    test_key k = make_key("x");
    KVRL_HT_VALUE v{&payload_[0], nullptr, {}, nullptr};
    kvrl_hashtable_write_lock(ht_);
    // Called directly and not through insert(), which takes the key by value: the hash written
    // back into the header would be lost with the copy.
    ASSERT_EQ(1, kvrl_hashtable_insert(ht_, &k.h, &v, nullptr));
    kvrl_hashtable_write_unlock(ht_);
    // Zero extension would give 0x0000000080000001 instead.
    EXPECT_EQ(0xFFFFFFFF80000001ull, k.h.hash);
}

TEST_F(Hashtable, FlushEmptiesAndShrinks) {
    g_frees = 0;
    // Starting at 256 buckets makes the return to the default 16 visible.
    make({nullptr, count_free, nullptr, 256, 0, 0, 0});
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(1, insert(make_key("f" + std::to_string(i)), &payload_[i]));
    }
    kvrl_hashtable_write_lock(ht_);
    EXPECT_EQ(1, kvrl_hashtable_flush(ht_));
    EXPECT_EQ(0, g_frees);  // readers may still see the old array
    kvrl_hashtable_write_unlock(ht_);
    EXPECT_EQ(8, g_frees);
    EXPECT_EQ(16u, ht_->bucket_count);
    EXPECT_EQ(0u, kvrl_hashtable_count(ht_));
    EXPECT_EQ(nullptr, lookup(make_key("f1")));
}

int g_visits;
// Returns 1 until the visit that reaches the limit: with a limit of 3 the answers are 1, 1, 0, and
// that third visit is the last.
int visit_some(KVRL_HT_VALUE *, void *arg) { return ++g_visits < *static_cast<int *>(arg); }
// Tells payloads apart by their index in the array passed as arg; of indices 0 to 7 it accepts 0,
// 2, 4 and 6.
int even_payload(KVRL_HT_VALUE *v, void *arg) {
    auto *base = static_cast<int *>(arg);
    return (static_cast<int *>(v->value) - base) % 2 == 0;
}

TEST_F(Hashtable, ForEachAndFilter) {
    make({nullptr, nullptr, nullptr, 0, 0, 0, 0});
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(1, insert(make_key("w" + std::to_string(i)), &payload_[i]));
    }
    g_visits = 0;
    int stop = 100;
    kvrl_hashtable_read_lock(ht_);
    kvrl_hashtable_for_each(ht_, visit_some, &stop);
    EXPECT_EQ(8, g_visits);
    g_visits = 0;
    stop = 3;
    kvrl_hashtable_for_each(ht_, visit_some, &stop);
    EXPECT_EQ(3, g_visits);  // stops when the callback returns 0
    // The second argument is an upper limit: four payloads match, so 10 returns them all and 2
    // below cuts the list short.
    KVRL_HT_VALUE_LIST *all = kvrl_hashtable_filter(ht_, 10, even_payload, payload_);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(4u, all->list_len);
    KVRL_HT_VALUE_LIST *two = kvrl_hashtable_filter(ht_, 2, even_payload, payload_);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(2u, two->list_len);
    kvrl_hashtable_read_unlock(ht_);
    // Each list is released by its own call, separately from the table and after the read lock is
    // dropped.
    kvrl_hashtable_value_list_free(all);
    kvrl_hashtable_value_list_free(two);
}

TEST_F(Hashtable, CallerLocksReleasesAtOnce) {
    g_frees = 0;
    make({nullptr, count_free, nullptr, 0, 0, 0, 1});
    // Taking the read lock still reports success although the caller does the locking.
    EXPECT_EQ(1, kvrl_hashtable_read_lock(ht_));
    kvrl_hashtable_read_unlock(ht_);
    ASSERT_EQ(1, insert(make_key("a"), &payload_[0]));
    void *old = nullptr;
    ASSERT_EQ(1, insert(make_key("a"), &payload_[1], &old));  // the release frees the record itself
    EXPECT_EQ(&payload_[0], old);
    EXPECT_EQ(1, remove(make_key("a")));
    // Counts the deleted record only; the replaced payload went back through old without a call.
    EXPECT_EQ(1, g_frees);
    for (int i = 0; i < 70; ++i) {  // more than 16 buckets of 4 can hold
        ASSERT_EQ(1, insert(make_key("c" + std::to_string(i)), &payload_[i % 8]));
    }
    // 16 buckets hold 64 keys, so the 70 inserts must have made the table grow.
    EXPECT_GT(ht_->bucket_count, 16u);
    EXPECT_EQ(&payload_[69 % 8], lookup(make_key("c69")));
}

// Readers and writers on several threads: every payload a reader finds must
// be one that was written for that key.
struct stress_value {
    // Readers compare this with the key they asked for.
    int key;
    int generation;
};

// With deletes, writers remove a key in about a quarter of the rounds and replace payloads
// otherwise. Without, a key keeps the first payload inserted for it.
void stress(kvrl_test::Opener &opener, KVRL_HASHTABLE_CONFIG conf, bool deletes) {
    kvrl_test::Opener::Install in(opener);
    KVRL_HASHTABLE *ht = kvrl_hashtable_create(&conf);
    ASSERT_NE(nullptr, ht);
    constexpr int kKeys = 64, kWriters = 2, kReaders = 3, kRounds = 300;
    // Every payload ever written, kept until the end: a reader may hold one
    // across a replacement.
    std::vector<stress_value> values(static_cast<size_t>(kWriters * kRounds));
    std::atomic<int> bad{0}, found{0};
    std::atomic<bool> done{false};
    auto key_of = [](int k) {
        test_key t = make_key("s" + std::to_string(k));
        return t;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            kvrl_test::Opener::Install inner(opener);
            // Fixed seeds, different for each thread, repeat the same draws in every run; only the
            // interleaving varies.
            std::mt19937 rng(static_cast<unsigned>(100 + w));
            for (int r = 0; r < kRounds; ++r) {
                // Each writer has its own slice, 0 to 299 and 300 to 599, so no two threads write
                // one element. The element is filled in before the insert makes it visible to
                // readers.
                stress_value &v = values[static_cast<size_t>(w * kRounds + r)];
                v.key = static_cast<int>(rng() % kKeys);
                v.generation = r;
                test_key k = key_of(v.key);
                KVRL_HT_VALUE hv{&v, nullptr, {}, nullptr};
                KVRL_HT_VALUE *old = nullptr;
                kvrl_hashtable_write_lock(ht);
                if (deletes && rng() % 4 == 0) {
                    kvrl_hashtable_delete(ht, &k.h);
                } else if (kvrl_hashtable_insert(ht, &k.h, &hv, deletes ? &old : nullptr) == 1 && old != nullptr) {
                    // Must come before the write unlock, which is where the old record's release
                    // is synchronised.
                    kvrl_hashtable_release_value(ht, old);
                }
                kvrl_hashtable_write_unlock(ht);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            kvrl_test::Opener::Install inner(opener);
            std::mt19937 rng(static_cast<unsigned>(7 + r));
            // Runs until the writers are done and for at least 300 rounds, so a reader that starts
            // late still does lookups.
            for (int n = 0; !done.load() || n < 300; ++n) {
                const int key = static_cast<int>(rng() % kKeys);
                test_key k = key_of(key);
                kvrl_hashtable_read_lock(ht);
                if (KVRL_HT_VALUE *v = kvrl_hashtable_lookup(ht, &k.h)) {
                    auto *sv = static_cast<stress_value *>(kvrl_hashtable_inner_value(ht, v));
                    // The range is checked first, so that a pointer from outside the array is
                    // counted as bad without being dereferenced.
                    const bool ours = sv >= values.data() && sv < values.data() + values.size();
                    if (!ours || sv->key != key) {
                        ++bad;
                    }
                    ++found;
                }
                kvrl_hashtable_read_unlock(ht);
            }
        });
    }
    // The writers are the first kWriters threads and are joined first. Joining a reader before
    // done is set would wait forever.
    for (int w = 0; w < kWriters; ++w) {
        threads[static_cast<size_t>(w)].join();
    }
    done = true;
    for (size_t t = kWriters; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_EQ(0, bad.load());
    // Guards against a run that passes because no lookup ever found a key.
    EXPECT_GT(found.load(), 0);
    // After the writers, every key holds a payload written for it.
    for (int key = 0; key < kKeys; ++key) {
        // No lock is needed once all threads have been joined. A key may be missing, because it
        // was deleted or never drawn.
        test_key k = key_of(key);
        if (KVRL_HT_VALUE *v = kvrl_hashtable_lookup(ht, &k.h)) {
            EXPECT_EQ(key, static_cast<stress_value *>(v->value)->key);
        }
    }
    kvrl_hashtable_destroy(ht);
}

TEST_F(Hashtable, ReadersBesideWritersUnderTheReadLock) {
    // Four buckets hold 16 keys and up to 64 are in use, so the table has to grow while readers
    // are running.
    stress(opener_, {nullptr, nullptr, nullptr, 4, 0, 0, 0}, true);
}

TEST_F(Hashtable, ReadersWithoutAnyLockBesideWriters) {
    // This mode can neither grow nor delete, so it starts with 256 slots for 64 keys and runs
    // without deletes.
    stress(opener_, {nullptr, nullptr, nullptr, 64, 0, 1, 0}, false);
}

}  // namespace
