// The BIO pair, the datagram pair and the datagram memory BIO.
#include "test/crypto/bio/bio_test.h"

#include "internal/bio.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bio_test::bio_error;
using bio_test::take_errors;

class Pair : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_EQ(1, BIO_new_pair(&a_, 0, &b_, 0)); }
    void TearDown() override {
        BIO_free(a_);
        BIO_free(b_);
        ERR_clear_all();
    }
    BIO *a_ = nullptr;
    BIO *b_ = nullptr;
};

TEST_F(Pair, BytesFlowBothWaysThroughRingsOfTheirOwn) {
    EXPECT_EQ(17408, BIO_ctrl(a_, BIO_C_GET_PAIR_BUFFER_SIZE, 0, nullptr));
    EXPECT_EQ(5, BIO_write(a_, "hello", 5));
    EXPECT_EQ(5, BIO_write(b_, "world", 5));
    EXPECT_EQ(5u, BIO_pending_bytes(b_));
    EXPECT_EQ(5u, BIO_wpending_bytes(a_));
    char buf[8] = {};
    EXPECT_EQ(5, BIO_read(b_, buf, sizeof buf));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(5, BIO_read(a_, buf, sizeof buf));
    EXPECT_STREQ("world", buf);
    EXPECT_EQ(0u, BIO_pending_bytes(a_));
}

TEST_F(Pair, AFullRingAndAnEmptyOneAskForRetries) {
    std::string full(17408, 'f');
    EXPECT_EQ(17408, BIO_write(a_, full.data(), 17408));
    EXPECT_EQ(-1, BIO_write(a_, "x", 1));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(a_, 0x0F));
    EXPECT_EQ(17408u, BIO_pending_bytes(b_));
    EXPECT_EQ(0u, BIO_pair_write_guarantee(a_));

    // The reader's wish is left for the writer.
    char buf[100];
    EXPECT_EQ(-1, BIO_read(a_, buf, 100));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(a_, 0x0F));
    EXPECT_EQ(100u, BIO_pair_read_request(b_));
    std::string big(20000, '\0');
    EXPECT_EQ(-1, BIO_read(a_, big.data(), 20000));
    EXPECT_EQ(17408u, BIO_pair_read_request(b_));
    EXPECT_EQ(1, BIO_pair_clear_read_request(b_));
    EXPECT_EQ(0u, BIO_pair_read_request(b_));
    EXPECT_EQ(0u, take_errors().size());  // retries raise nothing
}

// A line cut short by a retry hands on the bytes it took: they are gone
// from the ring, and a reader that resumes must not lose them.
TEST_F(Pair, LineCutByARetryKeepsItsBytes) {
    EXPECT_EQ(6, BIO_write(a_, "GET /x", 6));
    char buf[32] = {};
    EXPECT_EQ(6, BIO_get_line(b_, buf, sizeof buf));
    EXPECT_STREQ("GET /x", buf);
    EXPECT_EQ(-1, BIO_get_line(b_, buf, sizeof buf));  // nothing yet: a retry
    EXPECT_NE(0, BIO_test_flags(b_, BIO_FLAGS_SHOULD_RETRY));
    EXPECT_EQ(2, BIO_write(a_, "y\n", 2));
    EXPECT_EQ(2, BIO_get_line(b_, buf, sizeof buf));
    EXPECT_STREQ("y\n", buf);
}

TEST_F(Pair, ShutdownOfAWritingDirection) {
    BIO_write(a_, "last", 4);
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_C_PAIR_SHUTDOWN_WRITE, 0, nullptr));
    EXPECT_EQ(0, BIO_eof(b_));  // data is still there
    char buf[8];
    EXPECT_EQ(4, BIO_read(b_, buf, sizeof buf));
    EXPECT_EQ(1, BIO_eof(b_));
    EXPECT_EQ(0, BIO_read(b_, buf, sizeof buf));
    EXPECT_EQ(-1, BIO_write(a_, "more", 4));
    EXPECT_EQ(bio_error(BIO_R_BROKEN_PIPE), ERR_peek_newest_code());
    EXPECT_EQ(0u, BIO_pair_write_guarantee(a_));
    char *p;
    EXPECT_EQ(-1, BIO_nwrite0(a_, &p));
    // The other direction still works.
    EXPECT_EQ(2, BIO_write(b_, "ok", 2));
}

TEST_F(Pair, ZeroCopyNeverCrossesTheWrap) {
    // Move the ring's start close to its end: write and read 17,400 bytes.
    std::string block(17400, 'w');
    ASSERT_EQ(17400, BIO_write(a_, block.data(), 17400));
    ASSERT_EQ(17400, BIO_read(b_, block.data(), 17400));  // empty again: the offset returns to 0
    ASSERT_EQ(17400, BIO_write(a_, block.data(), 17400));
    ASSERT_EQ(17398, BIO_read(b_, block.data(), 17398));  // 2 bytes left at 17398
    // 10 bytes written wrap: 8 at the end, 2 at the start.
    char *p = nullptr;
    EXPECT_EQ(8, BIO_nwrite0(a_, &p));
    std::memcpy(p, "01234567", 8);
    EXPECT_EQ(8, BIO_nwrite(a_, &p, 8));
    EXPECT_EQ(17398, BIO_nwrite0(a_, &p));  // the free run from the start
    std::memcpy(p, "89", 2);
    EXPECT_EQ(2, BIO_nwrite(a_, &p, 2));
    // Reading back: the 2 old bytes and the 8 new ones first, then the rest.
    EXPECT_EQ(10, BIO_nread0(b_, &p));
    EXPECT_EQ(0, std::memcmp(p + 2, "01234567", 8));
    EXPECT_EQ(10, BIO_nread(b_, &p, -1));  // no limit: all that is offered
    EXPECT_EQ(2, BIO_nread(b_, &p, 100));
    EXPECT_EQ(0, std::memcmp(p, "89", 2));
    EXPECT_EQ(-1, BIO_nread0(b_, &p));
    EXPECT_EQ(1u, BIO_pair_read_request(a_));
    EXPECT_EQ(2u * 17400u + 10u, BIO_bytes_written(a_));
    EXPECT_EQ(17400u + 17398u + 12u, BIO_bytes_read(b_));
}

TEST_F(Pair, SizesJoinsAndSplits) {
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_SET_PAIR_BUFFER_SIZE, 100, nullptr));
    EXPECT_EQ(bio_error(BIO_R_IN_USE), ERR_peek_newest_code());
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_JOIN_PAIR, 0, b_));
    EXPECT_EQ(bio_error(BIO_R_IN_USE), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_C_SPLIT_PAIR, 0, nullptr));
    EXPECT_EQ(0, BIO_get_init(a_));
    EXPECT_EQ(0, BIO_get_init(b_));
    char *p;
    EXPECT_EQ(-2, BIO_nread0(a_, &p));
    EXPECT_EQ(bio_error(BIO_R_UNINITIALIZED), ERR_peek_newest_code());
    // No ring of size 0, nor of a negative size (which would wrap to one
    // that no join can allocate).
    for (long size : {0L, -5L}) {
        EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_SET_PAIR_BUFFER_SIZE, size, nullptr)) << size;
        EXPECT_EQ(bio_error(BIO_R_INVALID_ARGUMENT), ERR_peek_newest_code()) << size;
    }
    EXPECT_EQ(17408, BIO_ctrl(a_, BIO_C_GET_PAIR_BUFFER_SIZE, 0, nullptr));
    // A half is joined only with another half.
    BIO *mem = BIO_new(BIO_s_mem());
    ERR_clear_all();
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_JOIN_PAIR, 0, mem));
    EXPECT_EQ(bio_error(BIO_R_INVALID_ARGUMENT), ERR_peek_newest_code());
    BIO_free(mem);
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_C_SET_PAIR_BUFFER_SIZE, 64, nullptr));
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_C_JOIN_PAIR, 0, b_));
    std::string big(100, 'x');
    EXPECT_EQ(64, BIO_write(a_, big.data(), 100));  // as much as fits
}

TEST(PairCreation, SizesAndFailures) {
    kvrl_test::Opener o;
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 100, &b, 0));
    EXPECT_EQ(100, BIO_ctrl(a, BIO_C_GET_PAIR_BUFFER_SIZE, 0, nullptr));
    EXPECT_EQ(17408, BIO_ctrl(b, BIO_C_GET_PAIR_BUFFER_SIZE, 0, nullptr));
    BIO_free(a);  // the other half is split off, not initialised any more
    EXPECT_EQ(0, BIO_get_init(b));
    EXPECT_EQ(1, BIO_eof(b));
    BIO_free(b);
    EXPECT_EQ(0, BIO_new_pair(&a, static_cast<size_t>(-1), &b, 0));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(nullptr, b);
    // A failed control is no room and no request, not a huge count.
    EXPECT_EQ(0u, BIO_pair_write_guarantee(nullptr));
    EXPECT_EQ(0u, BIO_pair_read_request(nullptr));
    // A half alone is not ready.
    BIO *half = BIO_new(BIO_s_pair());
    EXPECT_EQ(-1, BIO_write(half, "x", 1));
    EXPECT_EQ(bio_error(BIO_R_UNINITIALIZED), ERR_peek_newest_code());
    BIO_free(half);
    ERR_clear_all();
}

// Datagram pair and memory BIO.

class DatagramPair : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_EQ(1, BIO_new_datagram_pair(&a_, 0, &b_, 0)); }
    void TearDown() override {
        BIO_free(a_);
        BIO_free(b_);
        ERR_clear_all();
    }
    BIO_ADDR *addr(uint16_t port) {
        const uint8_t ip[4] = {10, 0, 0, 1};
        BIO_ADDR *x = BIO_ADDR_new();
        BIO_ADDR_set_raw(x, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port));
        return x;
    }
    BIO *a_ = nullptr;
    BIO *b_ = nullptr;
};

TEST_F(DatagramPair, NineFullDatagramsFitTheDefaultRing) {
    EXPECT_STREQ("BIO dgram pair", BIO_method_name(a_));
    std::string d(1472, 'd');
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(1472, BIO_write(a_, d.data(), 1472)) << i;
    }
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_PAIR_WRITE_GUARANTEE, 0, nullptr));
    EXPECT_EQ(-1, BIO_write(a_, d.data(), 1472));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(a_, 0x0F));
    EXPECT_EQ(bio_error(BIO_R_NON_FATAL), ERR_peek_newest_code());
    ERR_clear_all();
    // Each read takes one whole datagram.
    EXPECT_EQ(1472, BIO_ctrl(b_, BIO_C_PENDING, 0, nullptr));
    std::string got(2000, '\0');
    EXPECT_EQ(1472, BIO_read(b_, got.data(), 2000));
    EXPECT_GT(BIO_ctrl(a_, BIO_C_PAIR_WRITE_GUARANTEE, 0, nullptr), 1471);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(1472, BIO_read(b_, got.data(), 2000));
    }
    EXPECT_EQ(-1, BIO_read(b_, got.data(), 2000));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(b_, 0x0F));
    EXPECT_EQ(0u, ERR_peek_newest_code());  // reads raise no "non fatal"
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_C_PENDING, 0, nullptr));
    EXPECT_EQ(0, BIO_eof(b_));
}

TEST_F(DatagramPair, TruncationDropsOrRefuses) {
    std::string d(100, 'x');
    for (int i = 0; i < 100; ++i) {
        d[static_cast<size_t>(i)] = static_cast<char>(i);
    }
    BIO_write(a_, d.data(), 100);
    BIO_write(a_, "next", 4);
    char buf[100];
    EXPECT_EQ(60, BIO_read(b_, buf, 60));
    EXPECT_EQ(0, std::memcmp(buf, d.data(), 60));
    EXPECT_EQ(4, BIO_read(b_, buf, 60));  // the rest of the first datagram is gone
    EXPECT_EQ(0, std::memcmp(buf, "next", 4));

    BIO_write(a_, d.data(), 100);
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_NO_TRUNC, 1, nullptr));
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_GET_NO_TRUNC, 0, nullptr));
    EXPECT_EQ(-1, BIO_read(b_, buf, 60));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(100, BIO_read(b_, buf, 100));  // still there for a larger read
}

TEST_F(DatagramPair, AddressesNeedTheCapabilities) {
    BIO_ADDR *peer = addr(4433);
    BIO_ADDR *local = addr(5544);
    char data[] = "addressed";
    BIO_MSG m{data, 9, peer, nullptr, 0};
    size_t n = 9;
    EXPECT_EQ(0, BIO_sendmmsg(a_, &m, sizeof m, 1, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(bio_error(BIO_R_PEER_ADDR_NOT_AVAILABLE), ERR_peek_newest_code());
    // Capabilities of the reading half decide.
    EXPECT_EQ(1, BIO_ctrl(b_, BIO_DGRAM_C_SET_CAPS, BIO_DGRAM_CAPS_ACCEPTS_DESTINATION, nullptr));
    EXPECT_EQ(BIO_DGRAM_CAPS_ACCEPTS_DESTINATION, BIO_ctrl(a_, BIO_DGRAM_C_GET_EFFECTIVE_CAPS, 0, nullptr));
    BIO_ctrl(a_, BIO_DGRAM_C_SET0_LOCAL_ADDR, 0, local);  // owned by the half from here on
    ASSERT_EQ(1, BIO_sendmmsg(a_, &m, sizeof m, 1, 0, &n));
    EXPECT_EQ(1u, n);
    char buf[16];
    BIO_ADDR *from = BIO_ADDR_new();
    BIO_MSG r{buf, sizeof buf, from, nullptr, 5};
    ASSERT_EQ(1, BIO_recvmmsg(b_, &r, sizeof r, 1, 0, &n));
    EXPECT_EQ(9u, r.data_len);
    EXPECT_EQ(0u, r.flags);
    EXPECT_EQ(5544, kvrl::bio::from_net16(BIO_ADDR_rawport(from)));  // the writer's local address

    // Local addresses go only where the reading side can take and report them.
    BIO_MSG withlocal{data, 9, nullptr, local, 0};
    EXPECT_EQ(0, BIO_sendmmsg(a_, &withlocal, sizeof withlocal, 1, 0, &n));
    EXPECT_EQ(bio_error(BIO_R_LOCAL_ADDR_NOT_AVAILABLE), ERR_peek_newest_code());
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_DGRAM_C_SET_LOCAL_ADDR_ENABLE, 1, nullptr));
    BIO_ctrl(b_, BIO_DGRAM_C_SET_CAPS, 0xF, nullptr);
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_DGRAM_C_GET_LOCAL_ADDR_CAP, 0, nullptr));
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_DGRAM_C_SET_LOCAL_ADDR_ENABLE, 1, nullptr));
    int on = 0;
    BIO_ctrl(a_, BIO_DGRAM_C_GET_LOCAL_ADDR_ENABLE, 0, &on);
    EXPECT_EQ(1, on);
    EXPECT_EQ(1, BIO_sendmmsg(a_, &withlocal, sizeof withlocal, 1, 0, &n));
    BIO_ADDR_free(from);
    BIO_ADDR_free(peer);
}

TEST_F(DatagramPair, MultiMessageCallsStopAtTheFirstFailure) {
    char d0[] = "zero", d1[] = "one", d2[] = "two";
    BIO_MSG three[3] = {{d0, 4, nullptr, nullptr, 9}, {d1, 3, nullptr, nullptr, 9}, {d2, 3, nullptr, nullptr, 9}};
    size_t n = 0;
    ASSERT_EQ(1, BIO_sendmmsg(a_, three, sizeof(BIO_MSG), 3, 0, &n));
    EXPECT_EQ(3u, n);
    char b0[8], b1[8], b2[8], b3[8];
    BIO_MSG four[4] = {{b0, 8, nullptr, nullptr, 9},
                       {b1, 8, nullptr, nullptr, 9},
                       {b2, 8, nullptr, nullptr, 9},
                       {b3, 8, nullptr, nullptr, 9}};
    ASSERT_EQ(1, BIO_recvmmsg(b_, four, sizeof(BIO_MSG), 4, 0, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(4u, four[0].data_len);
    EXPECT_EQ(3u, four[2].data_len);
    EXPECT_EQ(0, std::memcmp(b2, "two", 3));
    EXPECT_EQ(0u, ERR_peek_newest_code());  // a later failure raises nothing
    EXPECT_EQ(0, BIO_recvmmsg(b_, four, sizeof(BIO_MSG), 4, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(bio_error(BIO_R_NON_FATAL), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_recvmmsg(b_, four, sizeof(BIO_MSG), 0, 0, &n));
}

TEST_F(DatagramPair, JoiningRules) {
    BIO *other = BIO_new(BIO_s_pair());
    EXPECT_EQ(1, BIO_ctrl(a_, BIO_C_SPLIT_PAIR, 0, nullptr));
    BIO *c = BIO_new(BIO_s_datagram_pair());
    EXPECT_EQ(0, BIO_ctrl(c, BIO_C_JOIN_PAIR, 0, other));
    EXPECT_EQ("both BIOs must be BIO_dgram_pair", bio_test::newest_data());
    EXPECT_EQ(bio_error(BIO_R_INVALID_ARGUMENT), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_ctrl(c, BIO_C_JOIN_PAIR, 0, a_));
    EXPECT_EQ(0, BIO_ctrl(b_, BIO_C_JOIN_PAIR, 0, c));
    EXPECT_EQ("cannot associate a BIO_dgram_pair which is already in use", bio_test::newest_data());
    EXPECT_EQ(bio_error(BIO_R_IN_USE), ERR_peek_newest_code());
    EXPECT_EQ(0, BIO_ctrl(c, BIO_C_SET_PAIR_BUFFER_SIZE, 4096, nullptr));
    // Splitting and joining again gives fresh empty rings.
    BIO_write(c, "x", 1);
    EXPECT_EQ(1, BIO_ctrl(c, BIO_C_SPLIT_PAIR, 0, nullptr));
    EXPECT_EQ(1, BIO_eof(c));  // not joined
    EXPECT_EQ(1, BIO_ctrl(c, BIO_C_JOIN_PAIR, 0, a_));
    EXPECT_EQ(0, BIO_eof(c));
    EXPECT_EQ(0, BIO_ctrl(a_, BIO_C_PENDING, 0, nullptr));
    BIO_free(c);
    BIO_free(other);
    EXPECT_EQ(0, BIO_get_init(a_));  // freeing c split it off

    // A lone half joined with itself is joined; reading then finds no
    // second half to lock.
    BIO *self = BIO_new(BIO_s_datagram_pair());
    ERR_clear_all();
    EXPECT_EQ(1, BIO_ctrl(self, BIO_C_JOIN_PAIR, 0, self));
    EXPECT_EQ(1, BIO_write(self, "s", 1));
    char buf[4];
    EXPECT_EQ(-1, BIO_read(self, buf, sizeof buf));
    EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, ERR_R_UNABLE_TO_GET_WRITE_LOCK), ERR_peek_newest_code());
    BIO_free(self);
}

TEST_F(DatagramPair, TwoTasksOnTheTwoHalves) {
    constexpr int kCount = 200;
    std::thread writer([&] {
        kvrl_test::Opener::Install in(opener_);
        const kvrl_tag_item none[] = {{KVRL_TAG_END, 0}};
        opener_.iface()->vossik_init_task(opener_.iface(), none);
        for (int i = 0; i < kCount;) {
            char d[16];
            std::snprintf(d, sizeof d, "%d", i);
            if (BIO_write(a_, d, static_cast<int>(std::strlen(d)) + 1) > 0) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
    });
    int next = 0;
    while (next < kCount) {
        char buf[8];
        int r = BIO_read(b_, buf, sizeof buf);
        if (r > 0) {
            EXPECT_EQ(std::to_string(next), std::string(buf));
            ++next;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    ERR_clear_all();
}

TEST(DatagramMem, GrowsUntilASizeIsFixed) {
    kvrl_test::Opener o;
    BIO *m = BIO_new(BIO_s_datagram_mem());
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("BIO dgram mem", BIO_method_name(m));
    std::string d(1472, 'm');
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(1472, BIO_write(m, d.data(), 1472)) << i;
    }
    EXPECT_EQ(21715, BIO_ctrl(m, BIO_C_GET_PAIR_BUFFER_SIZE, 0, nullptr));  // 13,572 x 8 / 5
    EXPECT_EQ(1472, BIO_ctrl(m, BIO_C_PENDING, 0, nullptr));
    // Read back in order, across the growth.
    std::string got(1472, '\0');
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(1472, BIO_read(m, got.data(), 1472)) << i;
    }
    // A fixed size stops the growth.
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_SET_PAIR_BUFFER_SIZE, 2000, nullptr));
    EXPECT_EQ(1472, BIO_write(m, d.data(), 1472));
    EXPECT_EQ(-1, BIO_write(m, d.data(), 1472));
    EXPECT_EQ(0, BIO_eof(m));
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(m, BIO_C_PENDING, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(m, BIO_C_JOIN_PAIR, 0, m));  // a memory BIO has no peer
    BIO_free(m);
    ERR_clear_all();
}

// A new memory BIO has its ring at once: it reads as empty (a retry),
// answers for the room it has, and a size fixed before the first write
// resizes the empty ring.
TEST(DatagramMem, BeforeTheFirstDatagram) {
    kvrl_test::Opener o;
    BIO *m = BIO_new(BIO_s_datagram_mem());
    ASSERT_NE(nullptr, m);
    char buf[16];
    EXPECT_EQ(-1, BIO_read(m, buf, sizeof buf));
    EXPECT_NE(0, BIO_test_flags(m, BIO_FLAGS_SHOULD_RETRY));
    EXPECT_EQ(0, BIO_ctrl(m, BIO_C_PENDING, 0, nullptr));
    EXPECT_EQ(13572 - 36, BIO_ctrl(m, BIO_C_PAIR_WRITE_GUARANTEE, 0, nullptr));
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_SET_PAIR_BUFFER_SIZE, 2000, nullptr));
    const std::string d(1472, 'm');
    EXPECT_EQ(1472, BIO_write(m, d.data(), 1472));
    EXPECT_EQ(-1, BIO_write(m, d.data(), 1472));
    std::string got(1472, '\0');
    EXPECT_EQ(1472, BIO_read(m, got.data(), 1472));
    EXPECT_EQ(d, got);
    BIO_free(m);
    BIO_free(BIO_new(BIO_s_datagram_mem()));  // made and freed unused
    ERR_clear_all();
}

TEST(DatagramMem, WrappedDataSurvivesGrowth) {
    kvrl_test::Opener o;
    BIO *m = BIO_new(BIO_s_datagram_mem());
    // Fill, drain half, refill so that the stored bytes wrap, then grow.
    std::vector<std::string> sent;
    std::string buf(2000, '\0');
    for (int round = 0; round < 40; ++round) {
        std::string d(static_cast<size_t>(300 + round * 37 % 900), static_cast<char>('A' + round % 26));
        ASSERT_GT(BIO_write(m, d.data(), static_cast<int>(d.size())), 0);
        sent.push_back(d);
        if (round % 3 == 0) {
            int r = BIO_read(m, buf.data(), 2000);
            ASSERT_EQ(sent.front(), buf.substr(0, static_cast<size_t>(r)));
            sent.erase(sent.begin());
        }
    }
    for (const auto &d : sent) {
        int r = BIO_read(m, buf.data(), 2000);
        ASSERT_EQ(d, buf.substr(0, static_cast<size_t>(r)));
    }
    BIO_free(m);
}

}  // namespace
