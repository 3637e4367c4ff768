// The control-frame queue: sending order, loss, release and reuse.
#include "ssl/quic/quic_cfq.h"

#include "ssl/quic/quic_record_shared.h"

#include "test/support/opener.h"

#include <vector>

namespace {

// Fixture that owns one queue per test and records what the queue gives back. Each frame is a
// single byte whose value is its tag, so order() can show the sending order as a list of tags, and
// freed_ lists the tags in the order their free callback ran.
class QuicCfq : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_NE(cfq_ = kvrl_quic_cfq_create(), nullptr); }
    void TearDown() override { kvrl_quic_cfq_free(cfq_); }

    // The tag indexes tags_, so it must stay below 16. The address of freed_ goes along as the
    // callback's argument.
    QUIC_CFQ_ITEM *queue(uint32_t prio, uint32_t space, uint8_t tag, uint32_t flags = 0) {
        return kvrl_quic_cfq_queue_frame(cfq_, prio, space, 0x07, flags, &tags_[tag], 1, count_free, &freed_);
    }
    // Walks one space's list from its head and takes the byte of each item. Items marked
    // transmitted are not on this walk.
    std::vector<uint8_t> order(uint32_t space) const {
        std::vector<uint8_t> v;
        for (QUIC_CFQ_ITEM *x = kvrl_quic_cfq_get_priority_head(cfq_, space); x != nullptr;
             x = kvrl_quic_cfq_item_get_priority_next(x, space)) {
            v.push_back(*kvrl_quic_cfq_item_get_encoded(x));
        }
        return v;
    }
    static void count_free(unsigned char *enc, size_t len, void *arg) {
        EXPECT_EQ(len, 1u);
        static_cast<std::vector<uint8_t> *>(arg)->push_back(*enc);
    }

    QUIC_CFQ *cfq_ = nullptr;
    std::vector<uint8_t> freed_;
    unsigned char tags_[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
};

TEST_F(QuicCfq, OrderIsSpaceThenPriorityThenNewestFirst) {
    queue(0, QUIC_SPACE_APP, 1);
    queue(1, QUIC_SPACE_APP, 2);
    queue(1, QUIC_SPACE_APP, 3);
    queue(5, QUIC_SPACE_HANDSHAKE, 4);
    queue(0, QUIC_SPACE_INITIAL, 5);
    // The larger number goes first: 2 and 3 have priority 1 and precede 1 with priority 0. Between
    // equals the later one leads, hence 3 before 2.
    EXPECT_EQ(order(QUIC_SPACE_APP), (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(order(QUIC_SPACE_HANDSHAKE), (std::vector<uint8_t>{4}));
    EXPECT_EQ(order(QUIC_SPACE_INITIAL), (std::vector<uint8_t>{5}));
    EXPECT_EQ(kvrl_quic_cfq_item_get_priority_next(nullptr, QUIC_SPACE_APP), nullptr);
}

TEST_F(QuicCfq, LostReliableItemReturnsWithItsBytes) {
    QUIC_CFQ_ITEM *a = queue(1, QUIC_SPACE_APP, 1);
    QUIC_CFQ_ITEM *b = queue(0, QUIC_SPACE_APP, 2);
    kvrl_quic_cfq_mark_tx(cfq_, a);
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(a), QUIC_CFQ_STATE_TX);
    kvrl_quic_cfq_mark_tx(cfq_, a);  // already transmitted: stays
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(a), QUIC_CFQ_STATE_TX);
    EXPECT_EQ(order(QUIC_SPACE_APP), (std::vector<uint8_t>{2}));

    kvrl_quic_cfq_mark_lost(cfq_, a, QUIC_CFQ_PRIO_KEEP);
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(a), QUIC_CFQ_STATE_NEW);
    // Keeping its priority of 1 puts the lost item back ahead of b, which has 0.
    EXPECT_EQ(order(QUIC_SPACE_APP), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(kvrl_quic_cfq_item_get_encoded_len(a), 1u);
    EXPECT_EQ(kvrl_quic_cfq_item_get_frame_type(a), 0x07u);
    EXPECT_EQ(kvrl_quic_cfq_item_get_pn_space(a), uint32_t(QUIC_SPACE_APP));

    // A new item is re-sorted when it is given another priority.
    kvrl_quic_cfq_mark_lost(cfq_, b, 9);
    // b was never transmitted; moving from 0 to 9 takes it past a at 1.
    EXPECT_EQ(order(QUIC_SPACE_APP), (std::vector<uint8_t>{2, 1}));
    EXPECT_TRUE(freed_.empty());
}

TEST_F(QuicCfq, UnreliableAndReleasedItemsAreFreedOnceAndReused) {
    QUIC_CFQ_ITEM *pr = queue(0, QUIC_SPACE_APP, 7, QUIC_CFQ_ITEM_FLAG_UNRELIABLE);
    EXPECT_EQ(kvrl_quic_cfq_item_is_unreliable(pr), 1);
    kvrl_quic_cfq_mark_tx(cfq_, pr);
    // Losing an unreliable item ends it: the callback runs with 7 and the record becomes free
    // instead of new.
    kvrl_quic_cfq_mark_lost(cfq_, pr, QUIC_CFQ_PRIO_KEEP);
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(pr), QUIC_CFQ_STATE_FREE);
    EXPECT_EQ(freed_, (std::vector<uint8_t>{7}));

    QUIC_CFQ_ITEM *r = queue(0, QUIC_SPACE_APP, 8);
    EXPECT_EQ(r, pr) << "the released record is reused";
    // The reused record was queued without the unreliable flag, so its earlier use leaves no trace
    // and this call releases nothing.
    EXPECT_EQ(kvrl_quic_cfq_release_if_unreliable(cfq_, r), 0);
    kvrl_quic_cfq_release(cfq_, r);
    // A second release must not run the callback again: 8 appears once in freed_.
    kvrl_quic_cfq_release(cfq_, r);
    EXPECT_EQ(freed_, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(kvrl_quic_cfq_item_get_encoded(r), nullptr);

    // Freeing the queue releases what is still queued.
    queue(0, QUIC_SPACE_APP, 9);
    kvrl_quic_cfq_mark_tx(cfq_, queue(0, QUIC_SPACE_APP, 10));
    kvrl_quic_cfq_free(cfq_);
    // Keeps TearDown from freeing the same queue twice.
    cfq_ = nullptr;
    // Both the waiting item 9 and the transmitted item 10 are given back.
    EXPECT_EQ(freed_, (std::vector<uint8_t>{7, 8, 9, 10}));
}

}  // namespace
