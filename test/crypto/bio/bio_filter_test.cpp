// Filters in front of a scripted endpoint: the buffering and read-buffer
// filters, the line buffer, the prefix filter, the pass-through filter and
// the retry-test filter.
#include "test/crypto/bio/bio_test.h"

#include "internal/bio.h"

#include <kovrel/provider.h>
#include <kovrel/rand.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bio_test::Script;

class Filter : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
    // A filter of the given kind in front of the script.
    BIO *chain(const BIO_METHOD *kind, Script *s) {
        BIO *f = BIO_new(kind);
        BIO_push(f, bio_test::new_scripted(s));
        return f;
    }
};

TEST_F(Filter, BufferHoldsSmallWritesUntilFlushed) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    EXPECT_EQ(10, BIO_write(f, "0123456789", 10));
    EXPECT_TRUE(s.writes.empty());
    EXPECT_EQ(10u, BIO_wpending_bytes(f));
    EXPECT_EQ(10, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));
    s.ctrl_answer = 7;  // what next answers to the flush
    EXPECT_EQ(7, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    ASSERT_EQ(1u, s.writes.size());
    EXPECT_EQ("0123456789", s.writes[0]);
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));
    BIO_free_all(f);
}

TEST_F(Filter, BufferPassesLargeWritesStraightOn) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    std::string big(5000, 'b');
    EXPECT_EQ(5000, BIO_write(f, big.data(), 5000));
    ASSERT_EQ(1u, s.writes.size());
    EXPECT_EQ(5000u, s.writes[0].size());
    // Held bytes go first, topped up from the new write.
    EXPECT_EQ(3, BIO_write(f, "abc", 3));
    std::string more(6000, 'm');
    EXPECT_EQ(6000, BIO_write(f, more.data(), 6000));
    BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr);
    EXPECT_EQ(big + "abc" + more, s.written());
    BIO_free_all(f);
}

TEST_F(Filter, BufferFlushRepeatsShortWrites) {
    Script s;
    s.max_write = 3;
    BIO *f = chain(BIO_f_buffer(), &s);
    BIO_write(f, "0123456789", 10);
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    const std::vector<std::string> want = {"012", "345", "678", "9"};
    EXPECT_EQ(want, s.writes);
    BIO_free_all(f);
}

TEST_F(Filter, BufferTakesOverTheRetryStateOfNext) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    BIO_write(f, "held", 4);
    s.refuse_writes = 1;
    EXPECT_EQ(-1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(4u, BIO_wpending_bytes(f));  // kept for the next try
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ("held", s.written());
    // A write that meets a full buffer and a refusing next reports what it took.
    std::string fill(4096, 'f');
    s.refuse_writes = 1;
    EXPECT_EQ(4096, BIO_write(f, fill.data(), 4096));  // fits exactly
    EXPECT_EQ(-1, BIO_write(f, "x", 1));               // must pass the block on first
    EXPECT_TRUE(BIO_test_flags(f, BIO_FLAGS_SHOULD_RETRY));
    BIO_free_all(f);
}

TEST_F(Filter, BufferReadsAheadAndPeeks) {
    Script s;
    s.input = "line one\nline two\nrest";
    BIO *f = chain(BIO_f_buffer(), &s);
    char buf[64];
    EXPECT_EQ(4, BIO_read(f, buf, 4));
    EXPECT_EQ(1, s.reads);  // one read of the whole buffer size
    EXPECT_EQ(18u, BIO_pending_bytes(f));
    EXPECT_EQ(2, BIO_ctrl(f, BIO_C_COUNT_LINES, 0, nullptr));
    EXPECT_EQ(3, BIO_ctrl(f, BIO_C_PEEK, 3, buf));
    EXPECT_EQ(0, std::memcmp(buf, " on", 3));
    EXPECT_EQ(5, BIO_gets(f, buf, sizeof buf));
    EXPECT_STREQ(" one\n", buf);
    EXPECT_EQ(9, BIO_gets(f, buf, sizeof buf));
    EXPECT_STREQ("line two\n", buf);
    EXPECT_EQ(0, BIO_gets(f, buf, 1));
    EXPECT_STREQ("", buf);
    // The rest has no newline: the line read waits for more (retry).
    EXPECT_EQ(4, BIO_gets(f, buf, sizeof buf));
    EXPECT_STREQ("rest", buf);
    EXPECT_EQ(-1, BIO_read(f, buf, 4));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    // A peek that fills the buffer reads as a read does: the earlier retry
    // state goes.
    s.input = "more";
    EXPECT_EQ(2, BIO_ctrl(f, BIO_C_PEEK, 2, buf));
    EXPECT_EQ(0, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(4, BIO_read(f, buf, 4));
    s.at_eof = true;
    EXPECT_EQ(0, BIO_read(f, buf, 4));
    EXPECT_EQ(1, BIO_eof(f));
    BIO_free_all(f);
}

TEST_F(Filter, BufferReadsLargerThanTheBufferBypassIt) {
    Script s;
    s.input = std::string(10000, 'r');
    s.max_read = 3000;
    BIO *f = chain(BIO_f_buffer(), &s);
    std::string got(10000, '\0');
    EXPECT_EQ(10000, BIO_read(f, got.data(), 10000));
    EXPECT_EQ(std::string(10000, 'r'), got);
    EXPECT_EQ(4, s.reads);  // 3000 x 3 + 1000, straight into the caller's buffer
    BIO_free_all(f);
}

TEST_F(Filter, BufferSizesAndPreload) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    BIO_write(f, "held", 4);
    EXPECT_EQ(1, BIO_int_ctrl(f, BIO_C_SET_BUFFER_SIZE, 2000, 1));  // too small: nothing changes
    EXPECT_EQ(4, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));
    EXPECT_EQ(1, BIO_int_ctrl(f, BIO_C_SET_BUFFER_SIZE, 8192, 1));  // a new output buffer drops held output
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));
    EXPECT_EQ(0, BIO_int_ctrl(f, BIO_C_SET_BUFFER_SIZE, -1, 1));
    std::string eight(8000, 'e');
    EXPECT_EQ(8000, BIO_write(f, eight.data(), 8000));
    EXPECT_TRUE(s.writes.empty());

    std::string pre(10000, 'p');
    for (size_t i = 0; i < pre.size(); i += 100) {
        pre[i] = '\n';
    }
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_PRELOAD_INPUT, static_cast<long>(pre.size()), pre.data()));
    EXPECT_EQ(100, BIO_ctrl(f, BIO_C_COUNT_LINES, 0, nullptr));
    std::string got(10000, '\0');
    EXPECT_EQ(10000, BIO_read(f, got.data(), 10000));
    EXPECT_EQ(pre, got);
    EXPECT_EQ(0, s.reads);
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_PRELOAD_INPUT, -5, pre.data()));
    BIO_free_all(f);
}

// Datagrams through the buffering filter leave as one datagram per block,
// and never to a peer they were not meant for.
TEST_F(Filter, BufferSendsDatagramsToTheirOwnPeer) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    const uint8_t ip[4] = {192, 0, 2, 1};
    BIO_ADDR *a = BIO_ADDR_new();
    BIO_ADDR *b = BIO_ADDR_new();
    BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(1111));
    BIO_ADDR_set_raw(b, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(2222));
    std::string x(100, 'x'), y(100, 'y'), z(100, 'z');
    BIO_MSG two[2] = {{x.data(), 100, a, nullptr, 0}, {y.data(), 100, a, nullptr, 0}};
    size_t n = 0;
    ASSERT_EQ(1, BIO_sendmmsg(f, two, sizeof(BIO_MSG), 2, 0, &n));
    EXPECT_EQ(2u, n);
    EXPECT_TRUE(s.datagrams.empty());
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    ASSERT_EQ(1u, s.datagrams.size());
    EXPECT_EQ(x + y, s.datagrams[0].data);
    EXPECT_EQ(1111, s.datagrams[0].port);

    // A message for another peer first sends what is held to the old one.
    s.datagrams.clear();
    BIO_MSG mixed[3] = {
        {x.data(), 100, a, nullptr, 0}, {y.data(), 100, b, nullptr, 0}, {z.data(), 100, nullptr, nullptr, 0}};
    ASSERT_EQ(1, BIO_sendmmsg(f, mixed, sizeof(BIO_MSG), 3, 0, &n));
    EXPECT_EQ(3u, n);
    BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr);
    ASSERT_EQ(2u, s.datagrams.size());
    EXPECT_EQ(x, s.datagrams[0].data);
    EXPECT_EQ(1111, s.datagrams[0].port);
    EXPECT_EQ(y + z, s.datagrams[1].data);  // a message without a peer keeps the current one
    EXPECT_EQ(2222, s.datagrams[1].port);

    // A flush with nothing held keeps the peer: a block too big for the
    // buffer left at once, and later writes still go to that peer.
    s.datagrams.clear();
    std::string big(5000, 'b');
    BIO_MSG large{big.data(), big.size(), a, nullptr, 0};
    ASSERT_EQ(1, BIO_sendmmsg(f, &large, sizeof large, 1, 0, &n));
    ASSERT_EQ(1u, s.datagrams.size());
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(10, BIO_write(f, "0123456789", 10));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    ASSERT_EQ(2u, s.datagrams.size());
    EXPECT_EQ("0123456789", s.datagrams[1].data);
    EXPECT_EQ(1111, s.datagrams[1].port);
    EXPECT_EQ("", s.written());

    // Without any peer the first message is refused, and the retry state
    // of an earlier call stays as it was.
    BIO_MSG none{x.data(), 100, nullptr, nullptr, 0};
    BIO_set_flags(f, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    EXPECT_EQ(0, BIO_sendmmsg(f, &none, sizeof none, 1, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    BIO_ADDR_free(a);
    BIO_ADDR_free(b);
    BIO_free_all(f);
}

// A message that meets a full buffer and a refusing next is not taken at
// all: counted as sent, the part that did not fit would be lost; half
// taken, a caller repeating it would send that half twice.
TEST_F(Filter, BufferTakesDatagramsWholeOrNotAtAll) {
    Script s;
    BIO *f = chain(BIO_f_buffer(), &s);
    const uint8_t ip[4] = {192, 0, 2, 1};
    BIO_ADDR *a = BIO_ADDR_new();
    BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(1111));
    std::string x(4000, 'x'), y(200, 'y');
    BIO_MSG two[2] = {{x.data(), x.size(), a, nullptr, 0}, {y.data(), y.size(), a, nullptr, 0}};
    s.refuse_writes = 1;
    size_t n = 0;
    ASSERT_EQ(1, BIO_sendmmsg(f, two, sizeof(BIO_MSG), 2, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(4000u, BIO_wpending_bytes(f));
    ASSERT_EQ(1, BIO_sendmmsg(f, &two[1], sizeof(BIO_MSG), 1, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    ASSERT_EQ(2u, s.datagrams.size());
    EXPECT_TRUE(x == s.datagrams[0].data);
    EXPECT_EQ(y, s.datagrams[1].data);

    // A message too big for the buffer leaves on its own, or not at all.
    std::string big(5000, 'b');
    BIO_MSG large{big.data(), big.size(), a, nullptr, 0};
    s.refuse_writes = 1;
    EXPECT_EQ(0, BIO_sendmmsg(f, &large, sizeof large, 1, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));  // nothing held
    ASSERT_EQ(1, BIO_sendmmsg(f, &large, sizeof large, 1, 0, &n));
    ASSERT_EQ(3u, s.datagrams.size());
    EXPECT_TRUE(big == s.datagrams[2].data);
    BIO_ADDR_free(a);
    BIO_free_all(f);
}

TEST_F(Filter, BufferWithoutNextMovesNothing) {
    BIO *f = BIO_new(BIO_f_buffer());
    char buf[4];
    EXPECT_EQ(0, BIO_write(f, "x", 1));
    EXPECT_EQ(0, BIO_read(f, buf, 1) > 0);
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(1, BIO_eof(f));
    BIO_free(f);
}

TEST_F(Filter, ReadBufferKeepsEverythingForSeeking) {
    Script s;
    for (int i = 0; i < 200; ++i) {
        s.input.push_back(static_cast<char>(i));
    }
    s.max_read = 37;
    BIO *f = chain(BIO_f_readbuffer(), &s);
    EXPECT_STREQ("readbuffer", BIO_method_name(f));
    std::string got(100, '\0');
    EXPECT_EQ(100, BIO_read(f, got.data(), 100));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_SEEK, 10, nullptr));
    char five[5];
    EXPECT_EQ(5, BIO_read(f, five, 5));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(10 + i, five[i]);
    }
    EXPECT_EQ(15, BIO_ctrl(f, BIO_C_TELL, 0, nullptr));
    EXPECT_EQ(85u, BIO_pending_bytes(f));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_SEEK, 101, nullptr));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_TELL, 0, nullptr));
    EXPECT_EQ(0, BIO_write(f, "x", 1));
    EXPECT_EQ(0, BIO_puts(f, "x"));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_SET_BUFFER_SIZE, 9000, nullptr));  // not forwarded
    BIO_free_all(f);
}

TEST_F(Filter, ReadBufferLinesAndGrowth) {
    Script s;
    std::string text;
    for (int i = 0; i < 700; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    s.input = text;
    BIO *f = chain(BIO_f_readbuffer(), &s);
    std::string back;
    char buf[32];
    int n;
    while ((n = BIO_gets(f, buf, sizeof buf)) > 0) {
        back += buf;
    }
    EXPECT_EQ(text, back);
    // Everything read is still there.
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_SEEK, 0, nullptr));
    EXPECT_EQ(7, BIO_gets(f, buf, sizeof buf));
    EXPECT_STREQ("line 0\n", buf);
    EXPECT_EQ(static_cast<long>(text.size()) - 7, static_cast<long>(BIO_pending_bytes(f)));
    BIO_free_all(f);
}

TEST_F(Filter, LineBufferPassesWholeLines) {
    Script s;
    BIO *f = chain(BIO_f_line_buffer(), &s);
    EXPECT_STREQ("linebuffer", BIO_method_name(f));
    EXPECT_EQ(3, BIO_write(f, "abc", 3));
    EXPECT_TRUE(s.writes.empty());
    EXPECT_EQ(3u, BIO_wpending_bytes(f));
    EXPECT_EQ(1, BIO_write(f, "\n", 1));
    ASSERT_EQ(1u, s.writes.size());
    EXPECT_EQ("abc\n", s.writes[0]);
    // Several lines in one write: each whole line passes on, the tail waits.
    s.writes.clear();
    EXPECT_EQ(8, BIO_write(f, "a\nbb\nccc", 8));
    EXPECT_EQ("a\nbb\n", s.written());
    EXPECT_EQ(3u, BIO_wpending_bytes(f));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ("a\nbb\nccc", s.written());
    // More than the buffer without a newline goes straight on.
    s.writes.clear();
    std::string big(20000, 'L');
    EXPECT_EQ(20000, BIO_write(f, big.data(), 20000));
    ASSERT_EQ(1u, s.writes.size());
    EXPECT_EQ(20000u, s.writes[0].size());
    BIO_free_all(f);
}

TEST_F(Filter, LineBufferRefusalKeepsTheHeldBytes) {
    Script s;
    BIO *f = chain(BIO_f_line_buffer(), &s);
    BIO_write(f, "held", 4);
    s.refuse_writes = 1;
    EXPECT_EQ(-1, BIO_write(f, "more\n", 5));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(4u, BIO_wpending_bytes(f));
    EXPECT_EQ(5, BIO_write(f, "more\n", 5));
    EXPECT_EQ("heldmore\n", s.written());
    // A next that takes part of the held bytes: the rest stays in order.
    s.writes.clear();
    s.max_write = 2;
    BIO_write(f, "xyz", 3);
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ("xyz", s.written());
    // A bigger buffer keeps what is held.
    s.max_write = 1 << 30;
    BIO_write(f, "keep", 4);
    EXPECT_EQ(1, BIO_int_ctrl(f, BIO_C_SET_BUFFER_SIZE, 20000, 1));
    EXPECT_EQ(4u, BIO_wpending_bytes(f));
    BIO *copy = BIO_duplicate_chain(f);
    ASSERT_NE(nullptr, copy);
    std::string fifteen(15000, 'q');
    EXPECT_EQ(15000, BIO_write(copy, fifteen.data(), 15000));
    EXPECT_EQ(15000u, BIO_wpending_bytes(copy));  // the copy's buffer is 20,000 too
    BIO_free_all(copy);
    BIO_free_all(f);
}

TEST_F(Filter, PrefixMarksEveryLine) {
    BIO *out = bio_test::new_mem();
    BIO *f = BIO_new(BIO_f_prefix());
    BIO_push(f, out);
    // Without prefix or indent the bytes pass unchanged.
    EXPECT_EQ(4, BIO_write(f, "a\nb\n", 4));
    EXPECT_EQ("a\nb\n", bio_test::contents(out));
    BIO_ctrl(out, BIO_C_RESET, 0, nullptr);

    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_SET_PREFIX, 0, const_cast<char *>("#")));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_SET_INDENT, 2, nullptr));
    EXPECT_EQ(2, BIO_ctrl(f, BIO_C_GET_INDENT, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_SET_INDENT, -1, nullptr));
    EXPECT_EQ(4, BIO_write(f, "x\ny\n", 4));
    EXPECT_EQ("#  x\n#  y\n", bio_test::contents(out));
    BIO_ctrl(out, BIO_C_RESET, 0, nullptr);
    // A line written in pieces gets one prefix.
    BIO_write(f, "ab", 2);
    BIO_puts(f, "c\n");
    EXPECT_EQ("#  abc\n", bio_test::contents(out));
    BIO_ctrl(out, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_SET_PREFIX, 0, nullptr));  // no prefix, indent stays
    BIO_write(f, "z\n", 2);
    EXPECT_EQ("  z\n", bio_test::contents(out));
    BIO_free_all(f);
}

// Writes all of text through b as a caller of a non-blocking chain does:
// a short write is continued, a refusal with a retry is repeated.  Answers
// the number of refusals that came without a retry flag.
int write_through(BIO *b, const std::string &text) {
    size_t done = 0;
    int unexplained = 0;
    for (int tries = 0; done < text.size() && tries < 100000; ++tries) {
        const int r = BIO_write(b, text.data() + done, static_cast<int>(text.size() - done));
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (!BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY)) {
            ++unexplained;
        }
    }
    EXPECT_EQ(text.size(), done);
    return unexplained;
}

// Over a filter that takes 1 to 7 bytes per write and refuses one write in
// eight, every line still gets its whole prefix and indentation once.
TEST_F(Filter, PrefixResumesItsLeadAfterShortWrites) {
    BIO *out = bio_test::new_mem();
    BIO *f = BIO_new(BIO_f_prefix());
    BIO_push(f, BIO_push(BIO_new(BIO_f_retry_test()), out));
    ASSERT_EQ(1, BIO_ctrl(f, BIO_C_SET_PREFIX, 0, const_cast<char *>("server> ")));  // longer than one piece
    ASSERT_EQ(1, BIO_ctrl(f, BIO_C_SET_INDENT, 9, nullptr));
    std::string want;
    int unexplained = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        unexplained += write_through(f, line);
        want += "server>          " + line;
    }
    EXPECT_EQ(want, bio_test::contents(out));
    EXPECT_EQ(0, unexplained);  // every refusal carries the retry state of next
    BIO_free_all(f);
}

// The same, step by step: a next that takes two bytes per write, refusals
// in the middle of the lead and in the middle of a line.
TEST_F(Filter, PrefixShortWritesAndRefusals) {
    Script s;
    BIO *f = chain(BIO_f_prefix(), &s);
    BIO_ctrl(f, BIO_C_SET_PREFIX, 0, const_cast<char *>("PRE"));
    BIO_ctrl(f, BIO_C_SET_INDENT, 2, nullptr);
    s.max_write = 2;
    EXPECT_EQ(6, BIO_write(f, "ab\ncd\n", 6));
    const std::vector<std::string> pieces = {"PR", "E", "  ", "ab", "\n", "PR", "E", "  ", "cd", "\n"};
    EXPECT_EQ(pieces, s.writes);

    // Refused after one piece of the lead: nothing of the data is taken,
    // and the repeated write continues the lead where it stopped.
    s.writes.clear();
    s.accept_writes = 1;
    s.refuse_writes = 1;
    EXPECT_EQ(0, BIO_write(f, "xy\n", 3));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(3, BIO_write(f, "xy\n", 3));
    EXPECT_EQ("PRE  xy\n", s.written());

    // Refused in the middle of a line: the bytes already passed on are
    // reported, and the rest continues the line without a new lead.
    s.writes.clear();
    s.accept_writes = 4;  // "PR", "E", "  ", "01"
    s.refuse_writes = 1;
    EXPECT_EQ(2, BIO_write(f, "0123\n", 5));
    EXPECT_EQ(3, BIO_write(f, "23\n", 3));
    EXPECT_EQ("PRE  0123\n", s.written());

    // Without prefix and indent the bytes pass in one write; a line left
    // unfinished by a short write gets no lead when a prefix is set.
    BIO_ctrl(f, BIO_C_SET_PREFIX, 0, nullptr);
    BIO_ctrl(f, BIO_C_SET_INDENT, 0, nullptr);
    s.writes.clear();
    EXPECT_EQ(2, BIO_write(f, "z\n", 2));
    EXPECT_EQ(2, BIO_write(f, "ab\n", 3));  // "\n" not taken yet
    BIO_ctrl(f, BIO_C_SET_PREFIX, 0, const_cast<char *>(">"));
    EXPECT_EQ(1, BIO_write(f, "\n", 1));
    EXPECT_EQ(2, BIO_write(f, "q\n", 2));
    EXPECT_EQ("z\nab\n>q\n", s.written());

    // Reads pass through and carry next's retry state.
    char buf[8];
    EXPECT_EQ(-1, BIO_read(f, buf, sizeof buf));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    s.input = "in";
    EXPECT_EQ(2, BIO_read(f, buf, sizeof buf));
    EXPECT_EQ(0, BIO_test_flags(f, 0x0F));
    BIO_free_all(f);

    // So does a flush that a buffer behind the filter cannot finish.
    Script t;
    f = BIO_push(BIO_new(BIO_f_prefix()), chain(BIO_f_buffer(), &t));
    EXPECT_EQ(4, BIO_write(f, "held", 4));
    t.refuse_writes = 1;
    EXPECT_EQ(-1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(0, BIO_test_flags(f, 0x0F));
    EXPECT_EQ("held", t.written());
    BIO_free_all(f);
}

// The indentation of a line goes to next as one formatted text, however
// wide it is.
TEST_F(Filter, PrefixIndentationIsOneWrite) {
    Script s;
    BIO *f = chain(BIO_f_prefix(), &s);
    BIO_ctrl(f, BIO_C_SET_PREFIX, 0, const_cast<char *>("P"));
    BIO_ctrl(f, BIO_C_SET_INDENT, 100, nullptr);
    EXPECT_EQ(2, BIO_write(f, "x\n", 2));
    const std::vector<std::string> pieces = {"P", std::string(100, ' '), "x\n"};
    EXPECT_EQ(pieces, s.writes);
    BIO_free_all(f);
}

TEST_F(Filter, PassThroughForwardsEverything) {
    Script s;
    s.input = "in";
    BIO *f = chain(BIO_f_pass_through(), &s);
    EXPECT_STREQ("NULL filter", BIO_method_name(f));
    char buf[4];
    EXPECT_EQ(2, BIO_read(f, buf, 4));
    EXPECT_EQ(-1, BIO_read(f, buf, 4));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(3, BIO_write(f, "out", 3));
    EXPECT_EQ(0, BIO_test_flags(f, 0x0F));
    EXPECT_EQ(2, BIO_puts(f, "ok"));
    EXPECT_EQ("outok", s.written());
    s.ctrl_answer = 42;
    EXPECT_EQ(42, BIO_ctrl(f, 1000, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_DUP_STATE, 0, nullptr));
    BIO_free_all(f);
    BIO *alone = BIO_new(BIO_f_pass_through());
    EXPECT_EQ(1, BIO_eof(alone));
    EXPECT_EQ(0, BIO_ctrl(alone, BIO_C_FLUSH, 0, nullptr));
    BIO_free(alone);
}

TEST_F(Filter, RetryTestMovesSmallPiecesAndRetries) {
    Script s;
    s.input = std::string(300, 'i');
    BIO *f = chain(BIO_f_retry_test(), &s);
    EXPECT_STREQ("non-blocking IO test filter", BIO_method_name(f));
    std::string got;
    int retries = 0;
    char buf[64];
    for (int i = 0; i < 10000 && got.size() < 300; ++i) {
        int n = BIO_read(f, buf, sizeof buf);
        if (n < 0) {
            EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(f, 0x0F));
            ++retries;
            continue;
        }
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 7);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(std::string(300, 'i'), got);
    EXPECT_GT(retries, 0);

    // A write refused by next is repeated with the same size.
    s.refuse_writes = 1;
    int r;
    do {
        r = BIO_write(f, "abcdefghij", 10);
    } while (r < 0 && s.refused.empty());
    ASSERT_EQ(1u, s.refused.size());
    EXPECT_TRUE(BIO_test_flags(f, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_WRITE));
    EXPECT_EQ(static_cast<int>(s.writes.size()), 0);
    r = BIO_write(f, "abcdefghij", 10);
    EXPECT_EQ(s.refused[0], r);
    ASSERT_EQ(1u, s.writes.size());
    EXPECT_EQ(static_cast<size_t>(s.refused[0]), s.writes[0].size());
    BIO_free_all(f);

    // A next whose refusal reads as 0 (a filter with the size_t-based
    // operations) is a refusal all the same: its retry state comes along.
    Script t;
    BIO *g = BIO_push(BIO_new(BIO_f_retry_test()), chain(BIO_f_prefix(), &t));
    t.refuse_writes = 1;
    do {
        r = BIO_write(g, "abcdefghij", 10);
        ASSERT_TRUE(r > 0 || BIO_test_flags(g, BIO_FLAGS_SHOULD_RETRY));
    } while (t.refused.empty());
    EXPECT_EQ(0, r);
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(g, 0x0F));
    EXPECT_EQ(t.refused[0], BIO_write(g, "abcdefghij", 10));  // repeated with the same size
    BIO_free_all(g);
}

// When the private generator cannot give its pacing byte, reads and writes
// fail with -1 and no retry state, and next is not called.
TEST_F(Filter, RetryTestFailsWithoutItsGenerator) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, RAND_set_DRBG_type(ctx, "NO-SUCH-DRBG", nullptr, nullptr, nullptr));
    Script s;
    s.input = "input";
    BIO *f = chain(BIO_f_retry_test(), &s);
    KVRL_LIB_CTX *old = KVRL_LIB_CTX_set0_default(ctx);
    char buf[8];
    const int read = BIO_read(f, buf, sizeof buf);
    const int read_flags = BIO_test_flags(f, 0x0F);
    const int written = BIO_write(f, "out", 3);
    const int write_flags = BIO_test_flags(f, 0x0F);
    KVRL_LIB_CTX_set0_default(old);
    EXPECT_EQ(-1, read);
    EXPECT_EQ(0, read_flags);
    EXPECT_EQ(-1, written);
    EXPECT_EQ(0, write_flags);
    EXPECT_TRUE(s.writes.empty());
    EXPECT_EQ(0, s.reads);
    BIO_free_all(f);
    KVRL_LIB_CTX_free(ctx);
}

}  // namespace
