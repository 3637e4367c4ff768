// A context's session cache: insertion, lookup, expiry order, the size
// limit and its eviction order, removal, flushing, and the removal
// callback running after the lock.
#include "ssl_test_support.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include "ssl/ssl_session.h"

#include <kovrel/ssl.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// What the removal callback saw, and whether the cache's lock was free
// then (an exclusive take succeeds only on a free lock).
struct Removal {
    // Kept only to compare addresses. No reference is taken, so a test must hold its own for as
    // long as it looks at this pointer.
    SSL_SESSION *ss;
    bool lock_free;
};
// The callback receives only the context and the session, so it reaches the running fixture
// through this pointer. It is thread-local: a thread other than the one that ran SetUp sees null
// and records nothing, so the vector needs no lock.
thread_local std::vector<Removal> *g_removed = nullptr;

void on_remove(SSL_CTX *ctx, SSL_SESSION *ss) {
    bool free_lock = CRYPTO_lock_exclusive(ctx->lock) != 0;
    // Only a take that succeeded may be undone; on a refused take the lock belongs to someone
    // else.
    if (free_lock) {
        CRYPTO_lock_leave(ctx->lock);
    }
    if (g_removed != nullptr) {
        g_removed->push_back({ss, free_lock});
    }
}

// Ownership under test: session() gives the fixture one reference to each session it makes, and
// the cache adds one while it holds the session. A count of 2 therefore means cached, and 1 means
// that only the fixture is left.
class SessionCache : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(ssl_test::method(kvrl::ssl::m_tls_generic));
        ASSERT_NE(ctx_, nullptr);
        SSL_CTX_store_remove_session_cb(ctx_, on_remove);
        g_removed = &removed_;
    }
    void TearDown() override {
        // Dropping these references first is fine for sessions still cached, because the cache's
        // own reference keeps them alive until the context goes.
        for (SSL_SESSION *ss : made_) {
            SSL_SESSION_release(ss);
        }
        SSL_CTX_release(ctx_);
        // Cleared after the context's release, which empties the cache through on_remove and so
        // still writes to removed_.
        g_removed = nullptr;
    }
    // A session with a one-byte id expiring at the given second (created at
    // 0 with that lifetime).
    SSL_SESSION *session(unsigned char id, int64_t expires) {
        SSL_SESSION *ss = SSL_SESSION_create();
        EXPECT_EQ(SSL_SESSION_set1_id(ss, &id, 1), 1);
        // The version is part of the cache key together with the id, so it has to be set before
        // the session is inserted.
        ss->ssl_version = TLS1_2_VERSION;
        SSL_SESSION_store_time(ss, 0);
        ss->time = 0;
        // Follows the zeroing of the time because the expiry is time plus timeout: with 0 and 20
        // the session expires at second 20.
        SSL_SESSION_store_timeout(ss, expires);
        // The fixture now owns the creation reference, so tests must not release what session()
        // returns.
        made_.push_back(ss);
        return ss;
    }
    // Walks the links without taking the lock, so it may only be called while no other thread uses
    // the cache.
    std::vector<SSL_SESSION *> list_order() const {
        std::vector<SSL_SESSION *> order;
        for (SSL_SESSION *p = ctx_->session_cache_head; p != nullptr; p = p->cache_next) {
            order.push_back(p);
        }
        return order;
    }
    // Counts the hash table, not the linked list, so a test that also checks list_order() sees
    // whether the two agree.
    unsigned long cached() const { return KOVREL_lhash_count(ctx_->sessions); }

    SSL_CTX *ctx_ = nullptr;
    std::vector<SSL_SESSION *> made_;
    std::vector<Removal> removed_;
};

TEST_F(SessionCache, ListStaysInExpiryOrderLatestFirst) {
    // Inserted from a to e, these cover each position: b (40) becomes the head, c (30) goes
    // between b and a (20), d (10) becomes the tail, and e (30) ties with c.
    SSL_SESSION *a = session(1, 20), *b = session(2, 40), *c = session(3, 30), *d = session(4, 10), *e = session(5, 30);
    for (SSL_SESSION *ss : {a, b, c, d, e}) {
        ASSERT_EQ(SSL_CTX_cache_session(ctx_, ss), 1);
        EXPECT_EQ(ss->owner_cache, ctx_);
    }
    // Equal expiries: the later insertion goes first.
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{b, e, c, a, d}));
    EXPECT_EQ(ctx_->session_cache_tail, d);
    // A cached session's new lifetime moves it in the list.
    ASSERT_EQ(SSL_SESSION_store_timeout(d, 50), 1);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{d, b, e, c, a}));
    // Moving a session within the list is not a removal and must not reach the callback.
    EXPECT_TRUE(removed_.empty());
}

TEST_F(SessionCache, SizeLimitEvictsTheEarliestAfterTheLock) {
    // An insertion that brings the count to the limit already evicts, down to one below it. The
    // first two sessions stay under 3; s30 makes three, so s10, the earliest to expire, goes and
    // two are left.
    ctx_->session_cache_size = 3;
    SSL_SESSION *s10 = session(1, 10), *s20 = session(2, 20), *s30 = session(3, 30);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, s10), 1);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, s20), 1);
    EXPECT_TRUE(removed_.empty());
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, s30), 1);
    EXPECT_EQ(cached(), 2u);
    ASSERT_EQ(removed_.size(), 1u);
    EXPECT_EQ(removed_[0].ss, s10);
    EXPECT_TRUE(removed_[0].lock_free) << "the callback ran under the cache's lock";
    // Anyone still holding the evicted session can tell from this mark that it must not be
    // resumed.
    EXPECT_EQ(s10->unresumable, 1);
    EXPECT_EQ(s10->reference_count, 1) << "the cache's reference went";
    EXPECT_EQ(s10->owner_cache, nullptr);
    EXPECT_EQ(ctx_->stat_cache_full, 1);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{s30, s20}));
}

TEST_F(SessionCache, OneInsertionEvictingTwoReportsTheLaterFirst) {
    // Three sessions go in before the limit is lowered, so s40 makes four and a single call has to
    // evict both s10 and s20. Their callbacks arrive in the reverse of expiry order.
    SSL_SESSION *s10 = session(1, 10), *s20 = session(2, 20), *s30 = session(3, 30), *s40 = session(4, 40);
    for (SSL_SESSION *ss : {s10, s20, s30}) {
        ASSERT_EQ(SSL_CTX_cache_session(ctx_, ss), 1);
    }
    // Full at three: the fourth insertion evicts until two are left.
    ctx_->session_cache_size = 3;
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, s40), 1);
    ASSERT_EQ(removed_.size(), 2u);
    EXPECT_EQ(removed_[0].ss, s20);
    EXPECT_EQ(removed_[1].ss, s10);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{s40, s30}));
}

TEST_F(SessionCache, SizeOneKeepsOneAndSizeZeroNeverEvicts) {
    // A limit of 1 is an exception to stopping one below the limit, which would leave the cache
    // empty: a stays when it is alone, and is evicted only once b arrives.
    ctx_->session_cache_size = 1;
    SSL_SESSION *a = session(1, 10), *b = session(2, 20);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, a), 1);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, b), 1);
    EXPECT_EQ(cached(), 1u);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{b}));
    ctx_->session_cache_size = 0;
    // Ids 10 to 39 add 30 sessions to the one left, giving 31. With a limit of 0 none is evicted,
    // so a remains the only removal recorded.
    for (unsigned char id = 10; id < 40; id++) {
        ASSERT_EQ(SSL_CTX_cache_session(ctx_, session(id, id)), 1);
    }
    EXPECT_EQ(cached(), 31u);
    EXPECT_EQ(removed_.size(), 1u);
}

TEST_F(SessionCache, SameObjectTwiceAndReplacementBySameId) {
    SSL_SESSION *a = session(7, 10);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, a), 1);
    EXPECT_EQ(a->reference_count, 2);
    // Inserting an object that is already cached returns 0 and must not take another reference, or
    // the count would never come back to 1.
    EXPECT_EQ(SSL_CTX_cache_session(ctx_, a), 0);
    EXPECT_EQ(a->reference_count, 2);
    // A different object with the same id and version takes over the entry. The insertion
    // succeeds, while the old session loses the cache's reference and is marked unresumable.
    SSL_SESSION *twin = session(7, 20);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, twin), 1);
    EXPECT_EQ(a->reference_count, 1);
    EXPECT_EQ(a->unresumable, 1);
    EXPECT_EQ(a->owner_cache, nullptr);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{twin}));
    // Another version is another key.
    SSL_SESSION *other = session(7, 30);
    other->ssl_version = TLS1_3_VERSION;
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, other), 1);
    EXPECT_EQ(cached(), 2u);
}

TEST_F(SessionCache, EvictionCallsTheCallbackAlsoWhenNothingWasCached) {
    SSL_SESSION *a = session(1, 10), *stranger = session(2, 10);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, a), 1);
    // The return value says only whether something left the cache. The session passed in is marked
    // and reported to the callback in either case.
    EXPECT_EQ(SSL_CTX_evict_session(ctx_, stranger), 0);
    ASSERT_EQ(removed_.size(), 1u);
    EXPECT_EQ(removed_[0].ss, stranger);
    EXPECT_EQ(stranger->unresumable, 1);
    EXPECT_EQ(SSL_CTX_evict_session(ctx_, a), 1);
    EXPECT_EQ(removed_.size(), 2u);
    EXPECT_TRUE(removed_[1].lock_free);
    EXPECT_EQ(a->reference_count, 1);
    EXPECT_EQ(cached(), 0u);
    // Removing the last session has to clear both ends of the list, or the next insertion would
    // link to a session that is gone.
    EXPECT_EQ(ctx_->session_cache_head, nullptr);
    EXPECT_EQ(ctx_->session_cache_tail, nullptr);
}

// A connection that recorded something works on its own copy of the cached
// session; evicting that copy retires the cached original too, which its
// other holders must not resume any more.
TEST_F(SessionCache, EvictingACopyRetiresTheCachedOriginal) {
    SSL_SESSION *original = session(4, 10);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, original), 1);
    SSL_SESSION *copy = kvrl::ssl::ssl_session_dup_intern(original, true);
    ASSERT_NE(copy, nullptr);
    made_.push_back(copy);
    // The copy was never inserted. It shares id and version with the original, so the search by
    // key finds the original, and that is why 1 comes back.
    EXPECT_EQ(SSL_CTX_evict_session(ctx_, copy), 1);
    EXPECT_EQ(cached(), 0u);
    EXPECT_EQ(copy->unresumable, 1);
    EXPECT_EQ(original->unresumable, 1);
    EXPECT_EQ(original->owner_cache, nullptr);
    EXPECT_EQ(original->reference_count, 1);
}

TEST_F(SessionCache, PurgeRemovesWhatExpiresBeforeTheTime) {
    SSL_SESSION *s10 = session(1, 10), *s20 = session(2, 20), *s30 = session(3, 30);
    for (SSL_SESSION *ss : {s10, s20, s30}) {
        ASSERT_EQ(SSL_CTX_cache_session(ctx_, ss), 1);
    }
    SSL_CTX_purge_sessions(ctx_, -1);
    EXPECT_EQ(removed_.size(), 0u) << "nothing expires before a negative time";
    SSL_CTX_purge_sessions(ctx_, 15);
    ASSERT_EQ(removed_.size(), 1u);
    EXPECT_EQ(removed_[0].ss, s10);
    EXPECT_TRUE(removed_[0].lock_free);
    EXPECT_EQ(list_order(), (std::vector<SSL_SESSION *>{s30, s20}));
    SSL_CTX_purge_sessions(ctx_, 20);
    EXPECT_EQ(removed_.size(), 1u) << "expiring at the time itself is not expired";
    // Zero is a special case meaning everything: by the comparison used above, sessions expiring
    // at 20 and 30 would not be before 0 and would stay.
    SSL_CTX_purge_sessions(ctx_, 0);
    EXPECT_EQ(cached(), 0u);
    ASSERT_EQ(removed_.size(), 3u);
    for (SSL_SESSION *ss : made_) {
        EXPECT_EQ(ss->reference_count, 1);
        EXPECT_EQ(ss->unresumable, 1);
    }
}

TEST_F(SessionCache, NeverExpiringSessionSurvivesPurges) {
    SSL_SESSION *forever = session(1, 10);
    // Five units below the clock's maximum, so adding the 10 second timeout passes the range and
    // the expiry is pinned to the largest value.
    forever->time = ~KVRL_TIME_VALUE{0} - 5;
    // Writing the field directly bypasses the setters, so the expiry must be recomputed before the
    // insertion places the session by it.
    kvrl::ssl::ssl_session_compute_expiry(forever);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, forever), 1);
    // The quotient is 9223372036, the last whole second whose nanosecond count still fits a signed
    // 64-bit integer.
    SSL_CTX_purge_sessions(ctx_, INT64_MAX / 1000000000);
    EXPECT_EQ(cached(), 1u);
}

TEST_F(SessionCache, ContextReleaseEmptiesTheCacheThroughTheCallback) {
    SSL_SESSION *a = session(1, 10), *b = session(2, 20);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, a), 1);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, b), 1);
    SSL_CTX_release(ctx_);
    // Keeps TearDown from releasing the context a second time. The sessions can still be read
    // below because made_ holds them.
    ctx_ = nullptr;
    ASSERT_EQ(removed_.size(), 2u);
    EXPECT_EQ(a->reference_count, 1);
    EXPECT_EQ(b->reference_count, 1);
}

SSL_SESSION *g_offered = nullptr;
// Setting copy to 1 asks the lookup to take its own reference to the answer, so the fixture's
// reference is not handed over.
SSL_SESSION *offer_session(SSL *, const unsigned char *, int, int *copy) {
    *copy = 1;
    return g_offered;
}

TEST_F(SessionCache, LookupFindsByVersionAndIdThenAsksTheCallback) {
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    sc->version = TLS1_2_VERSION;
    SSL_SESSION *a = session(5, 10);
    ASSERT_EQ(SSL_CTX_cache_session(ctx_, a), 1);
    const unsigned char id5 = 5, id6 = 6;
    SSL_SESSION *found = kvrl::ssl::ssl_session_cache_lookup(sc, &id5, 1);
    EXPECT_EQ(found, a);
    // One reference each for the fixture, the cache and the caller of the lookup, who has to
    // release it.
    EXPECT_EQ(a->reference_count, 3);
    SSL_SESSION_release(found);
    EXPECT_EQ(kvrl::ssl::ssl_session_cache_lookup(sc, &id6, 1), nullptr);
    EXPECT_EQ(ctx_->stat_miss, 1);
    sc->version = TLS1_3_VERSION;
    EXPECT_EQ(kvrl::ssl::ssl_session_cache_lookup(sc, &id5, 1), nullptr);
    sc->version = TLS1_2_VERSION;

    g_offered = session(6, 30);
    SSL_CTX_store_get_session_cb(ctx_, offer_session);
    found = kvrl::ssl::ssl_session_cache_lookup(sc, &id6, 1);
    EXPECT_EQ(found, g_offered);
    EXPECT_EQ(ctx_->stat_callback_hit, 1);
    EXPECT_EQ(g_offered->owner_cache, ctx_) << "an answer of the callback is cached";
    EXPECT_EQ(g_offered->reference_count, 3);
    SSL_SESSION_release(found);
    // The mark does not stop a hit inside the cache. It is checked on an answer from the callback,
    // which the no-internal-lookup mode below forces by skipping the cache.
    g_offered->unresumable = 1;
    EXPECT_EQ(kvrl::ssl::ssl_session_cache_lookup(sc, &id6, 1), g_offered) << "still in the cache";
    SSL_SESSION_release(g_offered);
    ctx_->session_cache_mode |= SSL_SESS_CACHE_NO_INTERNAL_LOOKUP;
    EXPECT_EQ(kvrl::ssl::ssl_session_cache_lookup(sc, &id6, 1), nullptr) << "the callback's unresumable answer";
    // TearDown releases this session, so the global must not go on pointing at it.
    g_offered = nullptr;
    SSL_release(s);
}

// Tasks inserting, looking up, evicting and purging in one cache at once,
// with a size limit forcing evictions: every lookup that finds a session
// finds the one with its id, and when the context lets its cache go every
// session is back to the one reference its maker holds.
using SessionCacheConcurrency = SessionCache;

TEST_F(SessionCacheConcurrency, InsertLookupEvictAndPurgeAtOnce) {
    constexpr int kTasks = 4;
    constexpr int kPerTask = 48;
    // Far below the 4 * 48 = 192 sessions in play, so insertions have to evict while other tasks
    // are working.
    ctx_->session_cache_size = 40;
    std::vector<SSL_SESSION *> mine[kTasks];
    for (int t = 0; t < kTasks; ++t) {
        for (int i = 0; i < kPerTask; ++i) {
            SSL_SESSION *ss = SSL_SESSION_create();
            ASSERT_NE(ss, nullptr);
            // Task and index together make each id unique: task 2 with index 7 gives {2, 7}, so a
            // lookup returning any other object is an error.
            const unsigned char id[2] = {static_cast<unsigned char>(t), static_cast<unsigned char>(i)};
            ASSERT_EQ(SSL_SESSION_set1_id(ss, id, sizeof id), 1);
            ss->ssl_version = TLS1_2_VERSION;
            SSL_SESSION_store_time(ss, 0);
            ss->time = 0;
            SSL_SESSION_store_timeout(ss, 10 + i);
            // These sessions are not in made_, so the test releases them itself after checking
            // their counts.
            mine[t].push_back(ss);
        }
    }
    std::atomic<int> wrong{0}, failed{0};
    kvrl_test::at_once(kTasks, [&](int t) {
        kvrl_test::Task task(opener_);
        SSL *s = task.ok() ? SSL_new(ctx_) : nullptr;
        if (s == nullptr) {
            ++failed;
            return;
        }
        SSL_CONNECTION *sc = ssl_test::conn(s);
        sc->version = TLS1_2_VERSION;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < kPerTask; ++i) {
                SSL_SESSION *ss = mine[t][i];
                // The result is ignored because 0 is expected whenever the session is still cached
                // from an earlier round.
                SSL_CTX_cache_session(ctx_, ss);
                const unsigned char id[2] = {static_cast<unsigned char>(t), static_cast<unsigned char>(i)};
                SSL_SESSION *found = kvrl::ssl::ssl_session_cache_lookup(sc, id, sizeof id);
                // Null is no error, since another task may have evicted or purged the session
                // since the insertion.
                if (found != nullptr && found != ss) {
                    ++wrong;
                }
                SSL_SESSION_release(found);
                // Each task evicts a different fifth of its indices: task 1 takes 1, 6, 11 and so
                // on up to 46.
                if (i % 5 == t % 5) {
                    SSL_CTX_evict_session(ctx_, ss);
                }
                if (i % 16 == 15) {
                    // Reached at i = 15, 31 and 47, giving times 17 + t, 25 + t and 33 + t. They
                    // fall inside the expiry range of 10 to 57, so a purge removes some sessions
                    // and spares others.
                    SSL_CTX_purge_sessions(ctx_, 10 + i / 2 + t);
                }
            }
        }
        SSL_release(s);
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cached(), 40u);
    // Released before the counts are checked, because a session still cached would show 2.
    SSL_CTX_release(ctx_);
    ctx_ = nullptr;
    for (auto &list : mine) {
        for (SSL_SESSION *ss : list) {
            EXPECT_EQ(ss->reference_count, 1);
            EXPECT_EQ(ss->owner_cache, nullptr);
            SSL_SESSION_release(ss);
        }
    }
}

}  // namespace
