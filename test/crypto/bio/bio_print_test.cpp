// Formatted output, dumps, hex pairs, indentation and the tracing callback.
#include "test/crypto/bio/bio_test.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using bio_test::contents;

// Gives each test its own memory BIO, so expected texts start from an empty buffer. A test that
// checks several outputs has to reset out_ between them, since writes append.
class BioPrint : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { out_ = bio_test::new_mem(); }
    void TearDown() override {
        BIO_free(out_);
        // Cleared after the free, so that errors queued by the test or by the free itself do not
        // reach the next test.
        ERR_clear_all();
    }
    BIO *out_ = nullptr;
};

// Filled by count_writes; a test clears it before each call it wants to measure.
std::vector<size_t> g_write_sizes;
long count_writes(BIO *, int oper, const char *, size_t len, int, long, int ret, size_t *) {
    // Equality, not a bit test: the call made after the write carries BIO_OP_AFTER as well, so a
    // write is counted once, on its way in.
    if (oper == BIO_OP_WRITE) {
        g_write_sizes.push_back(len);
    }
    // Before an operation 1 lets it proceed; afterwards the operation's own result is handed back
    // unchanged.
    return (oper & BIO_OP_AFTER) ? ret : 1;
}

TEST_F(BioPrint, FormatsShortAndLongTextsInOneWrite) {
    EXPECT_EQ(9, BIO_printf(out_, "%s-%d-%02x", "abc", 42, 255));
    EXPECT_EQ("abc-42-ff", contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(0, BIO_printf(out_, "%s", ""));  // an empty text writes nothing
    // 511 bytes fit the stack buffer, 512 need a block; each is one write.
    BIO_set_op_callback(out_, count_writes);
    for (size_t n : {511u, 512u, 5000u}) {
        g_write_sizes.clear();
        std::string text(n, 'q');
        EXPECT_EQ(static_cast<int>(n), BIO_printf(out_, "%s", text.c_str()));
        // Asserted because the next line reads element 0.
        ASSERT_EQ(1u, g_write_sizes.size()) << n;
        EXPECT_EQ(n, g_write_sizes[0]);
    }
    BIO_set_op_callback(out_, nullptr);
    EXPECT_EQ(0, BIO_printf(nullptr, "%s", "to nowhere"));
}

// Dump rows: indent, offset, sixteen pairs (a hyphen after the eighth),
// two spaces, the printable bytes, a newline.
TEST_F(BioPrint, DumpRows) {
    // One byte more than a full row: the seventeenth, 'A' + 16, is 'Q' (0x51) and ends up alone in
    // the second row.
    unsigned char letters[17];
    for (int i = 0; i < 17; ++i) {
        letters[i] = static_cast<unsigned char>('A' + i);
    }
    const std::string row1 = "0000 - 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n";
    // 7 for the offset and hyphen, 16 * 3 for the pairs with their separators, 2 spaces, 16
    // characters and the newline make 74.
    ASSERT_EQ(74u, row1.size());
    EXPECT_EQ(74, BIO_dump(out_, letters, 16));
    EXPECT_EQ(row1, contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);

    // The offset is hexadecimal, so byte 16 is 0010. The blanks are the separator after 51 and
    // three columns for each of the 15 absent pairs, which keeps the text column aligned.
    const std::string row2 = "0010 - 51" + std::string(1 + 15 * 3, ' ') + "  Q\n";
    EXPECT_EQ(static_cast<int>(row1.size() + row2.size()), BIO_dump(out_, letters, 17));
    EXPECT_EQ(row1 + row2, contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);

    // Unprintable bytes show as dots.
    const unsigned char odd[3] = {0x00, 0x7F, 0x20};
    EXPECT_GT(BIO_dump(out_, odd, 3), 0);
    EXPECT_EQ("0000 - 00 7f 20 " + std::string(13 * 3, ' ') + "  .. \n", contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);

    EXPECT_EQ(0, BIO_dump(out_, letters, 0));
    EXPECT_EQ("", contents(out_));
}

TEST_F(BioPrint, DumpIndentNarrowsTheRows) {
    std::vector<unsigned char> data(40, 0x61);
    // Up to an indent of 6 a row keeps 16 bytes; beyond that each started group of four columns
    // costs one. Indent 11 is 5 over, two groups, so 14 bytes; 62 is 56 over, fourteen groups, so
    // 2. Indents are clamped to 0 through 64, as the rows for -5 and 100 show.
    const struct {
        int indent;
        int width;   // bytes per row
        int spaces;  // leading spaces
    } cases[] = {{0, 16, 0},  {6, 16, 6},  {7, 15, 7},   {10, 15, 10}, {11, 14, 11},
                 {62, 2, 62}, {63, 1, 63}, {100, 1, 64}, {-5, 16, 0}};
    for (const auto &c : cases) {
        BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
        ASSERT_GT(BIO_dump_indent(out_, data.data(), static_cast<int>(data.size()), c.indent), 0);
        std::string all = contents(out_);
        std::string first = all.substr(0, all.find('\n') + 1);
        EXPECT_EQ(std::string(static_cast<size_t>(c.spaces), ' ') + "0000 - ",
                  first.substr(0, static_cast<size_t>(c.spaces) + 7))
            << c.indent;
        // The text column holds one character per byte of the row.
        const std::string tail = "  " + std::string(static_cast<size_t>(c.width), 'a') + "\n";
        // The two spaces in the tail make this exact: one 'a' too many would stand where a space
        // is expected.
        EXPECT_EQ(tail, first.substr(first.size() - tail.size())) << c.indent;
        int rows = 0;
        for (char ch : all) {
            rows += ch == '\n';
        }
        // Rounded up, since the last row may be partial: 40 bytes at 16 a row give 55 / 16 = 3
        // rows.
        EXPECT_EQ((40 + c.width - 1) / c.width, rows) << c.indent;
    }
}

int g_rows;
// Fails on the second row with -7, a value the dump would not produce itself, so its return shows
// that the writer's answer is passed on.
int limited_writer(const char *, size_t len, void *) { return ++g_rows == 2 ? -7 : static_cast<int>(len); }

TEST_F(BioPrint, DumpStopsAtTheWritersFirstFailure) {
    // Four rows of sixteen, so two are still due when the writer fails.
    std::vector<unsigned char> data(64, 1);
    g_rows = 0;
    EXPECT_EQ(-7, BIO_dump_with_writer(limited_writer, nullptr, data.data(), 64));
    EXPECT_EQ(2, g_rows);
}

TEST_F(BioPrint, HexPairsAndIndent) {
    const unsigned char four[] = {0x01, 0xAB, 0x03, 0xFF};
    EXPECT_EQ(1, BIO_hex_pairs(out_, 2, 2, four, 4));
    // The indent applies from the second line on, and the colon stays at the end of a broken line
    // but is left out after the last byte.
    EXPECT_EQ("01:AB:\n  03:FF", contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(1, BIO_hex_pairs(out_, 4, 16, four, 1));
    EXPECT_EQ("01", contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(1, BIO_hex_pairs(out_, 4, 16, four, 0));
    EXPECT_EQ("", contents(out_));

    // The smaller of indent and max counts, and a negative value of either gives no spaces but
    // still success.
    const struct {
        int indent, max;
        size_t spaces;
    } cases[] = {{5, 3, 3}, {3, 5, 3}, {-2, 4, 0}, {4, -1, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
        EXPECT_EQ(1, BIO_indent(out_, c.indent, c.max));
        EXPECT_EQ(std::string(c.spaces, ' '), contents(out_)) << c.indent << "/" << c.max;
    }
}

TEST_F(BioPrint, TraceCallbackLogsEveryOperation) {
    BIO *traced = BIO_new(BIO_s_mem());
    BIO_set_op_callback(traced, BIO_trace_callback);
    BIO_set_op_callback_arg(traced, out_);
    char buf[10];
    EXPECT_EQ(-1, BIO_read(traced, buf, 10));  // empty: -1
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "BIO[%p]: ", static_cast<void *>(traced));
    const std::string p = prefix;
    // The first number is the descriptor, -1 for a memory BIO, and the second the length asked
    // for. Each operation logs one line before and one after.
    EXPECT_EQ(p + "read(-1,10) - memory buffer\n" + p + "read return -1 processed: 0\n", contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    BIO_write(traced, "abc", 3);
    BIO_puts(traced, "de");
    BIO_gets(traced, buf, 10);
    BIO_ctrl(traced, BIO_C_PENDING, 0, nullptr);
    // For these calls the return line gives success as 1 and the byte count separately. The gets
    // empties the buffer ("abc" plus "de" is 5), so the pending query, command 10, returns 0.
    EXPECT_EQ(p + "write(-1,3) - memory buffer\n" + p + "write return 1 processed: 3\n" + p +
                  "puts() - memory buffer\n" + p + "puts return 1 processed: 2\n" + p + "gets(10) - memory buffer\n" +
                  p + "gets return 1 processed: 5\n" + p + "ctrl(10) - memory buffer\n" + p + "ctrl return 0\n",
              contents(out_));
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    BIO_set_op_callback_arg(traced, nullptr);  // nowhere to log: the line is dropped
    BIO_write(traced, "x", 1);
    EXPECT_EQ("", contents(out_));
    BIO_set_op_callback_arg(traced, out_);
    BIO_free(traced);
    EXPECT_EQ(p + "Free - memory buffer\n", contents(out_));

    // Descriptor kinds also name their descriptor; the answers of the
    // multi-message returns are their counts.
    BIO *fd = BIO_new_over_descriptor(3, BIO_NOCLOSE);
    BIO_ctrl(out_, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(1, BIO_trace_callback(fd, BIO_OP_WRITE, "x", 1, 0, 0, 1, nullptr));
    // The 4 passed as the length comes back, not the result of 1.
    EXPECT_EQ(4, BIO_trace_callback(fd, BIO_OP_SENDMMSG | BIO_OP_AFTER, nullptr, 4, 0, 0, 1, nullptr));
    EXPECT_EQ("", contents(out_));  // no output BIO on fd
    BIO_set_op_callback_arg(fd, out_);
    BIO_trace_callback(fd, BIO_OP_WRITE, "x", 1, 0, 0, 1, nullptr);
    BIO_trace_callback(fd, 99, nullptr, 0, 0, 0, 1, nullptr);
    std::snprintf(prefix, sizeof prefix, "BIO[%p]: ", static_cast<void *>(fd));
    EXPECT_EQ(
        std::string(prefix) + "write(3,1) - file descriptor fd=3\n" + prefix + "bio callback - unknown type (99)\n",
        contents(out_));
    BIO_free(fd);
}

}  // namespace
