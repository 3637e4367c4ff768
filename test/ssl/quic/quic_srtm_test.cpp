// The stateless-reset token manager: per-channel and per-token lists,
// removal, culling, lookup order, and the sticky failure after a refused
// table insertion.
#include "ssl/quic/quic_srtm.h"

#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/vossik.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Makes up a distinct non-null pointer for each n above zero. Nothing lives at these addresses, so
// they serve only as keys and must not be dereferenced. Their order follows n: chan(1) is 64,
// chan(2) is 128 and chan(3) is 192, which the tests of lookup order rely on.
void *chan(uintptr_t n) { return reinterpret_cast<void *>(n * 64); }

// Fills the whole token with one byte, so two tokens are equal exactly when their v is equal.
QUIC_STATELESS_RESET_TOKEN tok(uint8_t v) {
    QUIC_STATELESS_RESET_TOKEN t;
    std::memset(t.token, v, sizeof(t.token));
    return t;
}

class QuicSrtm : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        m_ = kvrl_quic_srtm_create(nullptr, nullptr);
        ASSERT_NE(nullptr, m_);
    }
    void TearDown() override { kvrl_quic_srtm_free(m_); }

    // Whether the idx-th owner of t is (ch, seq).
    bool owner(const QUIC_STATELESS_RESET_TOKEN &t, size_t idx, void *ch, uint64_t seq) {
        void *got = nullptr;
        uint64_t s = 0;
        // The result is tested first because got and s mean something only after a successful
        // lookup.
        return kvrl_quic_srtm_lookup(m_, &t, idx, &got, &s) == 1 && got == ch && s == seq;
    }
    bool found(const QUIC_STATELESS_RESET_TOKEN &t) { return kvrl_quic_srtm_lookup(m_, &t, 0, nullptr, nullptr) == 1; }

    QUIC_SRTM *m_ = nullptr;
};

TEST_F(QuicSrtm, PairsAreUniqueAndTokensMayBeShared) {
    const QUIC_STATELESS_RESET_TOKEN a = tok(0xAA), b = tok(0xBB);
    ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(1), 0, &a));
    // The pair is refused even though the token differs. The lookup of b further down confirms
    // that the refused call left no trace.
    EXPECT_EQ(0, kvrl_quic_srtm_add(m_, chan(1), 0, &b));  // the pair is taken
    // The same token for channels added in either order: the higher
    // channel pointer comes first.
    ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(3), 5, &a));
    // Channel 2 arrives last but has to land between 3 and 1, so this covers insertion into the
    // middle of the shared token's list.
    ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(2), 7, &a));
    EXPECT_TRUE(owner(a, 0, chan(3), 5));
    EXPECT_TRUE(owner(a, 1, chan(2), 7));
    EXPECT_TRUE(owner(a, 2, chan(1), 0));
    // Three owners fill indexes 0 to 2, so index 3 is the first past the end.
    EXPECT_EQ(0, kvrl_quic_srtm_lookup(m_, &a, 3, nullptr, nullptr));
    EXPECT_FALSE(found(b));
    kvrl_quic_srtm_check(m_);
}

TEST_F(QuicSrtm, RemoveUnlinksFromBothListsWhereverTheItemSits) {
    // Channel 1 holds sequence numbers 0 to 3 (added out of order), tokens
    // shared with channel 2 for 1 and 2.
    const uint64_t order[] = {2, 0, 3, 1};
    for (uint64_t seq : order) {
        const QUIC_STATELESS_RESET_TOKEN t = tok(static_cast<uint8_t>(0x10 + seq));
        ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(1), seq, &t));
        if (seq == 1 || seq == 2) {
            ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(2), seq, &t));
        }
    }
    struct Case {
        void *ch;
        uint64_t seq;
        int removed;
    };
    // A middle, a head, an absent pair, a tail, then the rest.
    const Case cases[] = {{chan(1), 2, 1}, {chan(1), 3, 1}, {chan(1), 9, 0}, {chan(9), 0, 0},
                          {chan(1), 0, 1}, {chan(2), 1, 1}, {chan(1), 1, 1}, {chan(1), 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.seq);
        // 7 is neither valid answer, so a call that leaves did unwritten fails the comparison
        // below.
        int did = 7;
        // Removing an absent pair still returns 1; only did tells whether something was removed.
        ASSERT_EQ(1, kvrl_quic_srtm_remove(m_, c.ch, c.seq, &did));
        EXPECT_EQ(c.removed, did);
        const QUIC_STATELESS_RESET_TOKEN t = tok(static_cast<uint8_t>(0x10 + c.seq));
        void *got = nullptr;
        uint64_t seq = 0;
        // Walks all remaining owners, since the token itself may rightly still be found: after
        // (chan(1), 2) goes, token 0x12 still belongs to channel 2.
        for (size_t i = 0; kvrl_quic_srtm_lookup(m_, &t, i, &got, &seq) == 1; ++i) {
            EXPECT_FALSE(got == c.ch && seq == c.seq) << "still found";
        }
    }
    // What is left: channel 2's sequence number 2.
    const QUIC_STATELESS_RESET_TOKEN left = tok(0x12);
    EXPECT_TRUE(owner(left, 0, chan(2), 2));
    EXPECT_EQ(0, kvrl_quic_srtm_lookup(m_, &left, 1, nullptr, nullptr));
    EXPECT_FALSE(found(tok(0x10)));
    EXPECT_FALSE(found(tok(0x11)));
    EXPECT_FALSE(found(tok(0x13)));
    EXPECT_EQ(1, kvrl_quic_srtm_remove(m_, chan(2), 2, nullptr));
    EXPECT_FALSE(found(tok(0x12)));
}

TEST_F(QuicSrtm, CullForgetsEveryTokenOfTheChannel) {
    const QUIC_STATELESS_RESET_TOKEN shared = tok(0x55);
    for (uint64_t seq = 0; seq < 4; ++seq) {
        const QUIC_STATELESS_RESET_TOKEN t = tok(static_cast<uint8_t>(0x20 + seq));
        ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(1), seq, &t));
    }
    ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(1), 9, &shared));
    ASSERT_EQ(1, kvrl_quic_srtm_add(m_, chan(2), 0, &shared));
    ASSERT_EQ(1, kvrl_quic_srtm_cull(m_, chan(1)));
    for (uint64_t seq = 0; seq < 4; ++seq) {
        EXPECT_FALSE(found(tok(static_cast<uint8_t>(0x20 + seq))));
    }
    EXPECT_TRUE(owner(shared, 0, chan(2), 0));
    // This is the line that proves the cull. Channel 2 sorts ahead of channel 1, so it would be at
    // index 0 even if channel 1's entry had stayed behind at index 1.
    EXPECT_EQ(0, kvrl_quic_srtm_lookup(m_, &shared, 1, nullptr, nullptr));
    EXPECT_EQ(1, kvrl_quic_srtm_cull(m_, chan(1)));  // nothing left
    // The channel may start again.
    EXPECT_EQ(1, kvrl_quic_srtm_add(m_, chan(1), 0, &shared));
}

// The allocation that many requests from now is refused, once.
int g_countdown = 0;
// Tells the test whether the countdown really ran out during the call, whatever that call
// returned.
bool g_refused = false;
// A countdown of 1 refuses the next request. With 2, the first request is served and the second
// refused; the counter then rests at 0, which means every request is served.
void *refusing_alloc(size_t n, const char *, int) {
    if (g_countdown > 0 && --g_countdown == 0) {
        g_refused = true;
        return nullptr;
    }
    return std::malloc(n);
}
// Resizes are neither counted nor refused. The three hooks must stay on the same heap, because
// blocks from malloc end up in realloc and free here.
void *refusing_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void refusing_release(void *p, const char *, int) { std::free(p); }

TEST(QuicSrtmFailure, RefusedTableInsertionIsSticky) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        // Cleans up the task even when a failed ASSERT returns early from the lambda. It is
        // declared after the init check, so a task that failed to start is not cleaned up.
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};

        const QUIC_STATELESS_RESET_TOKEN kept = tok(1), fresh = tok(2);
        bool saw_sticky = false;
        // Each pass takes a new manager and refuses the n-th allocation of the second add, moving
        // the failure one step deeper each time. The loop ends once the add finishes with fewer
        // than n allocations.
        for (int n = 1; n < 10; ++n) {
            SCOPED_TRACE(n);
            QUIC_SRTM *m = kvrl_quic_srtm_create(nullptr, nullptr);
            ASSERT_NE(nullptr, m);
            // Added while the countdown is still 0, so this entry is certain to be served and can
            // act as a probe afterwards.
            ASSERT_EQ(1, kvrl_quic_srtm_add(m, chan(1), 0, &kept));
            g_refused = false;
            g_countdown = n;
            const int added = kvrl_quic_srtm_add(m, chan(2), 0, &fresh);
            // Disarms a countdown that did not run out, so that later calls are not refused by
            // accident.
            g_countdown = 0;
            if (!g_refused) {
                EXPECT_EQ(1, added);
                kvrl_quic_srtm_free(m);
                break;
            }
            EXPECT_EQ(0, added);
            // kept was stored before the failure, so losing sight of it means the whole manager
            // has failed, not just the new item.
            if (kvrl_quic_srtm_lookup(m, &kept, 0, nullptr, nullptr) == 0) {
                // Failed for good: everything but freeing is refused.
                saw_sticky = true;
                EXPECT_EQ(0, kvrl_quic_srtm_add(m, chan(3), 0, &fresh));
                EXPECT_EQ(0, kvrl_quic_srtm_remove(m, chan(1), 0, nullptr));
                EXPECT_EQ(0, kvrl_quic_srtm_cull(m, chan(1)));
            } else {
                // Only the item itself was refused: nothing changed.
                EXPECT_EQ(0, kvrl_quic_srtm_lookup(m, &fresh, 0, nullptr, nullptr));
                // The retry succeeds because the countdown is spent, and it shows that the refused
                // attempt did not leave the pair taken.
                EXPECT_EQ(1, kvrl_quic_srtm_add(m, chan(2), 0, &fresh));
            }
            kvrl_quic_srtm_free(m);  // the leak checker sees a lost item
        }
        // Without this the test could pass without ever reaching the sticky branch.
        EXPECT_TRUE(saw_sticky);
    });
}

}  // namespace
