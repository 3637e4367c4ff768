// The TX packet-information pool: chunk growth and order, recycling.
#include "ssl/quic/quic_txpim.h"

#include "test/support/opener.h"
#include "test/support/released_blocks.h"

#include <kovrel/crypto.h>

#include <vector>

namespace {

// Checks the pool of TX packet records: chunk arrays that grow to a cap, chunks read back in
// order, and records that come back reset. Each fixture test gets a new pool, freed at tear-down,
// and hands its records back itself. The capacity test runs in its own opener with its own pool,
// since the recording allocator hooks must be in place before the pool is made.
class QuicTxpim : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_NE(pim_ = kvrl_quic_txpim_create(), nullptr); }
    void TearDown() override { kvrl_quic_txpim_free(pim_); }
    QUIC_TXPIM *pim_ = nullptr;
};

// Fixes end at start + 9, so a test picks only the stream and the start.
QUIC_TXPIM_CHUNK chunk(uint64_t id, uint64_t start) {
    QUIC_TXPIM_CHUNK c{};
    c.stream_id = id;
    c.start = start;
    c.end = start + 9;
    return c;
}

// A record's chunk capacity, read from the size of the block the allocator
// handed out for its array (an opener whose allocator records sizes).
size_t capacity(QUIC_TXPIM_PKT *p) {
    // The sizes are looked up by block address, so the array is fetched anew on each call: growth
    // may have moved it.
    return kvrl_test::g_block_sizes[const_cast<QUIC_TXPIM_CHUNK *>(kvrl_quic_txpim_pkt_get_chunks(p))] /
           sizeof(QUIC_TXPIM_CHUNK);
}

TEST(QuicTxpimCapacity, GrowsToTheCapAndStaysWithARecycledRecord) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        QUIC_TXPIM *pim = kvrl_quic_txpim_create();
        ASSERT_NE(pim, nullptr);
        QUIC_TXPIM_PKT *p = kvrl_quic_txpim_pkt_alloc(pim);
        ASSERT_NE(p, nullptr);
        std::vector<size_t> caps;
        size_t n = 0;
        for (; n < 600; ++n) {
            const QUIC_TXPIM_CHUNK c = chunk(n, 0);
            if (!kvrl_quic_txpim_pkt_append_chunk(p, &c)) {
                break;
            }
            if (caps.empty() || caps.back() != capacity(p)) {
                caps.push_back(capacity(p));
            }
        }
        EXPECT_EQ(n, 512u) << "the append after the 512th fails";
        // Each capacity is the one before times 8/5, rounded down: 9 gives 14, 14 gives 22. From
        // 363 the product is 580, which the cap cuts to 512.
        EXPECT_EQ(caps, (std::vector<size_t>{4, 6, 9, 14, 22, 35, 56, 89, 142, 227, 363, 512}));
        EXPECT_EQ(kvrl_quic_txpim_pkt_get_num_chunks(p), 512u);

        // Released and taken again: no chunks, the array and its capacity kept.
        const QUIC_TXPIM_CHUNK *array = kvrl_quic_txpim_pkt_get_chunks(p);
        kvrl_quic_txpim_pkt_release(pim, p);
        QUIC_TXPIM_PKT *again = kvrl_quic_txpim_pkt_alloc(pim);
        ASSERT_EQ(again, p);
        EXPECT_EQ(kvrl_quic_txpim_pkt_get_num_chunks(again), 0u);
        const QUIC_TXPIM_CHUNK c = chunk(1, 0);
        ASSERT_EQ(kvrl_quic_txpim_pkt_append_chunk(again, &c), 1);
        EXPECT_EQ(kvrl_quic_txpim_pkt_get_chunks(again), array);
        EXPECT_EQ(capacity(again), 512u) << "the capacity stays";
        kvrl_quic_txpim_pkt_release(pim, again);
        kvrl_quic_txpim_free(pim);
    });
}

TEST_F(QuicTxpim, ChunksComeOutByStreamThenStart) {
    QUIC_TXPIM_PKT *p = kvrl_quic_txpim_pkt_alloc(pim_);
    // Stream 0 comes twice, the later start first, to test the second sort key. The largest id
    // must come last; compared as a signed number it would be -1 and come first.
    for (const QUIC_TXPIM_CHUNK &c : {chunk(8, 0), chunk(0, 50), chunk(4, 0), chunk(0, 10), chunk(~uint64_t(0), 0)}) {
        ASSERT_EQ(kvrl_quic_txpim_pkt_append_chunk(p, &c), 1);
    }
    // Read after the last append: the fifth chunk outgrows the first capacity of 4, and an earlier
    // pointer could be stale.
    const QUIC_TXPIM_CHUNK *cs = kvrl_quic_txpim_pkt_get_chunks(p);
    ASSERT_EQ(kvrl_quic_txpim_pkt_get_num_chunks(p), 5u);
    const uint64_t want[][2] = {{0, 10}, {0, 50}, {4, 0}, {8, 0}, {~uint64_t(0), 0}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cs[i].stream_id, want[i][0]) << i;
        EXPECT_EQ(cs[i].start, want[i][1]) << i;
    }
    kvrl_quic_txpim_pkt_clear_chunks(p);
    EXPECT_EQ(kvrl_quic_txpim_pkt_get_num_chunks(p), 0u);
    kvrl_quic_txpim_pkt_release(pim_, p);
}

TEST_F(QuicTxpim, RecordsAreRecycledClearedInReleaseOrder) {
    QUIC_TXPIM_PKT *a = kvrl_quic_txpim_pkt_alloc(pim_);
    QUIC_TXPIM_PKT *b = kvrl_quic_txpim_pkt_alloc(pim_);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(pim_), 2u);
    const QUIC_TXPIM_CHUNK c = chunk(1, 0);
    kvrl_quic_txpim_pkt_append_chunk(a, &c);
    QUIC_CFQ_ITEM x{}, y{};
    kvrl_quic_txpim_pkt_add_cfq_item(a, &x);
    kvrl_quic_txpim_pkt_add_cfq_item(a, &y);
    // Items go in at the head, so y, added last, leads to x. The links live in the items
    // themselves.
    EXPECT_EQ(a->retx_head, &y);
    EXPECT_EQ(y.pkt_next, &x);
    EXPECT_EQ(x.pkt_prev, &y);
    a->had_max_data_frame = 1;
    a->ackm_pkt.pkt_num = 77;
    // Released in the reverse of the order taken, so getting b first below shows a queue; a stack
    // would give a.
    kvrl_quic_txpim_pkt_release(pim_, b);
    kvrl_quic_txpim_pkt_release(pim_, a);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(pim_), 0u);

    QUIC_TXPIM_PKT *first = kvrl_quic_txpim_pkt_alloc(pim_);
    QUIC_TXPIM_PKT *second = kvrl_quic_txpim_pkt_alloc(pim_);
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    // This is a, the record filled above, so the checks see its list, flag, packet number and
    // chunks reset.
    EXPECT_EQ(second->retx_head, nullptr);
    EXPECT_EQ(second->had_max_data_frame, 0u);
    EXPECT_EQ(second->ackm_pkt.pkt_num, 0u);
    EXPECT_EQ(kvrl_quic_txpim_pkt_get_num_chunks(second), 0u);
    kvrl_quic_txpim_pkt_release(pim_, first);
    kvrl_quic_txpim_pkt_release(pim_, second);
}

}  // namespace
