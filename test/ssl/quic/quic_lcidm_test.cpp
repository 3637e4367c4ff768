// The local connection-ID manager: generation, binding, ORIG_DCID
// enrolment, retirement, culling and the routing lookup.
#include "ssl/quic/quic_lcidm.h"

#include "test/support/opener.h"

#include <kovrel/err.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <initializer_list>
#include <string>

namespace {

// No object lies behind these addresses (chan(1) is 0x40, chan(2) is 0x80), so they can only serve
// as keys that tell channels apart and must not be dereferenced.
QUIC_CHANNEL *chan(uintptr_t n) { return reinterpret_cast<QUIC_CHANNEL *>(n * 64); }

// Bytes past the given ones stay zero, and the list must fit into id_bytes.
QUIC_CONN_ID cid_of(std::initializer_list<uint8_t> bytes) {
    QUIC_CONN_ID c{};
    c.id_length = static_cast<uint8_t>(bytes.size());
    size_t i = 0;
    for (uint8_t b : bytes) {
        c.id_bytes[i++] = b;
    }
    return c;
}

// The length is also the memset size. Tests that need an overlong ID therefore fill 20 bytes and
// raise id_length to 21 afterwards, which keeps the write inside the array.
QUIC_CONN_ID filled(size_t len, uint8_t v) {
    QUIC_CONN_ID c{};
    c.id_length = static_cast<uint8_t>(len);
    std::memset(c.id_bytes, v, len);
    return c;
}

// Gives each test a fresh manager that issues 8-byte IDs. Channels are only fake keys here, so a
// test checks the manager through return values, the active count and the two lookup helpers.
class QuicLcidm : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        m_ = kvrl_quic_lcidm_create(nullptr, 8);
        ASSERT_NE(nullptr, m_);
    }
    void TearDown() override {
        kvrl_quic_lcidm_free(m_);
        // Many tests provoke refusals, and errors these may have queued must not carry over into
        // the next test.
        ERR_clear_all();
    }

    // Passes only if the lookup succeeds and both outputs match. The result is tested first, so a
    // failed lookup cannot pass for sequence number 0 through the initial value of s.
    bool routes_to(const QUIC_CONN_ID &c, QUIC_CHANNEL *ch, uint64_t seq) {
        uint64_t s = 0;
        QUIC_CHANNEL *found = nullptr;
        return kvrl_quic_lcidm_lookup(m_, &c, &s, &found) == 1 && found == ch && s == seq;
    }
    // The lookup accepts null for both outputs when only the presence of an ID matters.
    bool known(const QUIC_CONN_ID &c) { return kvrl_quic_lcidm_lookup(m_, &c, nullptr, nullptr) == 1; }

    QUIC_LCIDM *m_ = nullptr;
};

TEST_F(QuicLcidm, CreationTakesLengthsUpToTwenty) {
    for (size_t len : {size_t(0), size_t(20)}) {
        QUIC_LCIDM *m = kvrl_quic_lcidm_create(nullptr, len);
        ASSERT_NE(nullptr, m) << len;
        EXPECT_EQ(len, kvrl_quic_lcidm_get_lcid_len(m));
        kvrl_quic_lcidm_free(m);
    }
    // One above the longest length accepted, so creation fails; freeing null afterwards must do
    // nothing.
    EXPECT_EQ(nullptr, kvrl_quic_lcidm_create(nullptr, 21));
    kvrl_quic_lcidm_free(nullptr);
}

TEST_F(QuicLcidm, InitialIdOnlyOnceAndIssuedIdsCountUp) {
    QUIC_CONN_ID first;
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(m_, chan(1), &first));
    EXPECT_EQ(8, first.id_length);
    EXPECT_TRUE(routes_to(first, chan(1), 0));
    QUIC_CONN_ID again;
    // The channel already has its first ID, so a second initial one is refused.
    EXPECT_EQ(0, kvrl_quic_lcidm_generate_initial(m_, chan(1), &again));

    // Seeding the set with the initial ID lets the insert below catch a repeat of that one too,
    // not just repeats among the issued IDs.
    std::set<std::string> seen{std::string(reinterpret_cast<char *>(first.id_bytes), 8)};
    for (uint64_t want = 1; want <= 4; ++want) {
        QUIC_FRAME_NEW_CONN_ID f;
        // Values the manager would not produce here show that generate writes both fields itself.
        f.seq_num = 99;
        f.retire_prior_to = 99;
        ASSERT_EQ(1, kvrl_quic_lcidm_generate(m_, chan(1), &f));
        EXPECT_EQ(want, f.seq_num);
        EXPECT_EQ(0u, f.retire_prior_to);
        EXPECT_TRUE(routes_to(f.conn_id, chan(1), want));
        EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char *>(f.conn_id.id_bytes), 8)).second);
    }
    // The initial ID and the four issued ones make five; a channel the manager has not met counts
    // as zero.
    EXPECT_EQ(5u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(1)));
    EXPECT_EQ(0u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(2)));
    // A later channel's first ID still is its sequence number 0.
    QUIC_CONN_ID other;
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(m_, chan(2), &other));
    EXPECT_TRUE(routes_to(other, chan(2), 0));
}

TEST_F(QuicLcidm, BindChannelRegistersTheClientsChoice) {
    const QUIC_CONN_ID chosen = filled(8, 0xA5);
    ASSERT_EQ(1, kvrl_quic_lcidm_bind_channel(m_, chan(1), &chosen));
    EXPECT_TRUE(routes_to(chosen, chan(1), 0));
    // Another channel cannot take an ID already known, and its failure
    // leaves nothing behind.
    EXPECT_EQ(0, kvrl_quic_lcidm_bind_channel(m_, chan(2), &chosen));
    EXPECT_TRUE(routes_to(chosen, chan(1), 0));
    EXPECT_EQ(0u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(2)));
    // A longer ID than 20 bytes is refused and drops the channel's record.
    QUIC_CONN_ID too_long = filled(20, 1);
    // Only the length field is out of range, so the refusal has to come from checking it.
    too_long.id_length = 21;
    EXPECT_EQ(0, kvrl_quic_lcidm_bind_channel(m_, chan(3), &too_long));
    EXPECT_EQ(0u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(3)));
}

TEST_F(QuicLcidm, OrigDcidEnrolment) {
    struct Case {
        size_t len;
        int result;
    };
    // RFC 9000 section 7.2: 8 to 20 bytes.
    const Case cases[] = {{0, 0}, {7, 0}, {8, 1}, {20, 1}};
    // Enrolment works once per channel, so each case takes a channel of its own, 10 to 13, clear
    // of channels 1, 2 and 9 used further down.
    uintptr_t n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        const QUIC_CONN_ID odcid = filled(c.len, 0x30);
        EXPECT_EQ(c.result, kvrl_quic_lcidm_enrol_odcid(m_, chan(n), &odcid));
        if (c.result == 1) {
            // An enrolled ID is found under a reserved sequence number, and retiring it takes it
            // out of the lookup.
            EXPECT_TRUE(routes_to(odcid, chan(n), QUIC_LCIDM_ODCID_SEQ));
            EXPECT_EQ(1, kvrl_quic_lcidm_retire_odcid(m_, chan(n)));
            EXPECT_FALSE(known(odcid));
        }
        ++n;
    }
    // Once per channel, even after the first was retired.
    const QUIC_CONN_ID a = filled(8, 0x41);
    const QUIC_CONN_ID b = filled(8, 0x42);
    ASSERT_EQ(1, kvrl_quic_lcidm_enrol_odcid(m_, chan(1), &a));
    EXPECT_EQ(0, kvrl_quic_lcidm_enrol_odcid(m_, chan(1), &b));
    EXPECT_EQ(0, kvrl_quic_lcidm_enrol_odcid(m_, chan(2), &a));  // known
    EXPECT_EQ(1, kvrl_quic_lcidm_retire_odcid(m_, chan(1)));
    EXPECT_EQ(0, kvrl_quic_lcidm_retire_odcid(m_, chan(1)));
    // ID b is known to no channel at this point, so the refusal comes from channel 1 having
    // enrolled before.
    EXPECT_EQ(0, kvrl_quic_lcidm_enrol_odcid(m_, chan(1), &b));
    EXPECT_EQ(0, kvrl_quic_lcidm_retire_odcid(m_, chan(9)));
}

TEST_F(QuicLcidm, RetireTakesTheLowestBelowTheLimitOneAtATime) {
    const QUIC_CONN_ID c0 = filled(8, 0xC0), c1 = filled(8, 0xC1), c2 = filled(8, 0xC2), od = filled(8, 0xD0);
    // Added in the order 1, 0, 2, so that retiring by lowest sequence number differs from retiring
    // by order of arrival.
    ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(m_, chan(1), &c1, 1));
    ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(m_, chan(1), &c0, 0));
    ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(m_, chan(1), &c2, 2));
    ASSERT_EQ(1, kvrl_quic_lcidm_enrol_odcid(m_, chan(1), &od));

    EXPECT_EQ(0, kvrl_quic_lcidm_retire(m_, chan(1), 2, nullptr, nullptr, nullptr, nullptr));  // no did-retire
    // The starting values 77 and 7 make it visible when a call writes its outputs.
    QUIC_CONN_ID got{};
    uint64_t seq = 77;
    int did = 7;
    // The ID the frame's packet was sent to cannot be retired by it.
    EXPECT_EQ(0, kvrl_quic_lcidm_retire(m_, chan(1), 2, &c0, &got, &seq, &did));
    EXPECT_EQ(0, did);
    EXPECT_TRUE(known(c0));

    // The limit is exclusive: with 2, two calls retire sequence numbers 0 and 1, and c2 stays.
    ASSERT_EQ(1, kvrl_quic_lcidm_retire(m_, chan(1), 2, &c2, &got, &seq, &did));
    EXPECT_EQ(1, did);
    EXPECT_EQ(0u, seq);
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&got, &c0));
    EXPECT_FALSE(known(c0));
    ASSERT_EQ(1, kvrl_quic_lcidm_retire(m_, chan(1), 2, &c2, &got, &seq, &did));
    EXPECT_EQ(1, did);
    EXPECT_EQ(1u, seq);
    // Nothing below 2 is left: the ORIG_DCID entry (all ones) never counts.
    ASSERT_EQ(1, kvrl_quic_lcidm_retire(m_, chan(1), 2, &c2, &got, &seq, &did));
    EXPECT_EQ(0, did);
    EXPECT_TRUE(known(c2));
    EXPECT_TRUE(known(od));
    // The two left are c2 and the ORIG_DCID entry, which does count as active although the limit
    // does not reach it.
    EXPECT_EQ(2u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(1)));
    // An unknown channel has nothing to retire.
    EXPECT_EQ(1, kvrl_quic_lcidm_retire(m_, chan(5), 9, nullptr, nullptr, nullptr, &did));
    EXPECT_EQ(0, did);
}

TEST_F(QuicLcidm, CullRemovesEveryIdOfTheChannelOnly) {
    QUIC_CONN_ID init, keep;
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(m_, chan(1), &init));
    QUIC_FRAME_NEW_CONN_ID f;
    ASSERT_EQ(1, kvrl_quic_lcidm_generate(m_, chan(1), &f));
    // Nine bytes, unlike the manager's own 8: the peer chose this ID, so its length need not
    // match.
    const QUIC_CONN_ID od = filled(9, 0x99);
    ASSERT_EQ(1, kvrl_quic_lcidm_enrol_odcid(m_, chan(1), &od));
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(m_, chan(2), &keep));

    kvrl_quic_lcidm_cull(m_, chan(1));
    EXPECT_FALSE(known(init));
    EXPECT_FALSE(known(f.conn_id));
    EXPECT_FALSE(known(od));
    EXPECT_EQ(0u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(1)));
    EXPECT_TRUE(routes_to(keep, chan(2), 0));
    kvrl_quic_lcidm_cull(m_, chan(1));  // nothing left to cull
    // The channel starts afresh: its next first ID is allowed again.
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(m_, chan(1), &init));
}

TEST_F(QuicLcidm, DebugAddAndRemove) {
    // Three bytes in a manager of 8-byte IDs: the debug call takes any length up to 20 and any
    // sequence number the caller gives.
    const QUIC_CONN_ID c = cid_of({1, 2, 3});
    ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(m_, chan(1), &c, 40));
    EXPECT_TRUE(routes_to(c, chan(1), 40));
    EXPECT_EQ(0, kvrl_quic_lcidm_debug_add(m_, chan(2), &c, 1));
    QUIC_CONN_ID too_long = filled(20, 2);
    too_long.id_length = 21;
    EXPECT_EQ(0, kvrl_quic_lcidm_debug_add(m_, chan(1), &too_long, 2));
    EXPECT_EQ(0, kvrl_quic_lcidm_lookup(m_, &too_long, nullptr, nullptr));
    EXPECT_EQ(1, kvrl_quic_lcidm_debug_remove(m_, &c));
    EXPECT_EQ(0, kvrl_quic_lcidm_debug_remove(m_, &c));
    EXPECT_EQ(0u, kvrl_quic_lcidm_get_num_active_lcid(m_, chan(1)));
}

TEST_F(QuicLcidm, UnusedIdsAvoidKnownOnes) {
    QUIC_CONN_ID c;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(1, kvrl_quic_lcidm_get_unused_cid(m_, &c));
        EXPECT_EQ(8, c.id_length);
        EXPECT_FALSE(known(c));
        // Getting an unused ID does not register it, so the test adds each one to make it known
        // before the next round.
        ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(m_, chan(1), &c, uint64_t(i)));
    }
    // With zero-length IDs the only ID is taken once one channel has it.
    QUIC_LCIDM *zero = kvrl_quic_lcidm_create(nullptr, 0);
    ASSERT_NE(nullptr, zero);
    ASSERT_EQ(1, kvrl_quic_lcidm_generate_initial(zero, chan(1), &c));
    EXPECT_EQ(0, c.id_length);
    // There is just one zero-length ID and channel 1 holds it, so neither asking for an unused ID
    // nor a first ID for channel 2 can succeed.
    EXPECT_EQ(0, kvrl_quic_lcidm_get_unused_cid(zero, &c));
    EXPECT_EQ(0, kvrl_quic_lcidm_generate_initial(zero, chan(2), &c));
    kvrl_quic_lcidm_free(zero);
}

TEST_F(QuicLcidm, RandomConnIdLengths) {
    QUIC_CONN_ID c{};
    ASSERT_EQ(1, kvrl_quic_gen_rand_conn_id(nullptr, 20, &c));
    EXPECT_EQ(20, c.id_length);
    // c still has length 20 from the call before, so a 0 here shows that the length was written.
    ASSERT_EQ(1, kvrl_quic_gen_rand_conn_id(nullptr, 0, &c));
    EXPECT_EQ(0, c.id_length);
    EXPECT_EQ(0, kvrl_quic_gen_rand_conn_id(nullptr, 21, &c));
}

}  // namespace
