// The base64 filter over memory BIOs, over the retry-test filter (pieces
// of 1 to 7 bytes and retries), over an endpoint that takes nothing and
// over files that GNU coreutils' base64 reads and writes.
#include "test/crypto/evp/base64_test.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <string>
#include <vector>

namespace {

using base64_test::Coreutils;
using base64_test::kBytes0To99Lines;

// The lines of a text without their newlines.
std::string joined(std::string text) {
    std::erase(text, '\n');
    return text;
}

class Base64Bio : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }

    static BIO *b64(bool no_nl = false) {
        BIO *b = BIO_new(BIO_f_base64());
        if (no_nl) {
            BIO_set_flags(b, BIO_FLAG_BASE64_NO_NL);
        }
        return b;
    }
    // The filter over a memory BIO with the text to read (0 at its end),
    // with the retry-test filter between them when asked; the text must
    // outlive the chain.
    static BIO *reader(const std::string &text, bool retries, bool no_nl = false) {
        BIO *chain = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (retries) {
            chain = BIO_push(BIO_new(BIO_f_retry_test()), chain);
        }
        return BIO_push(b64(no_nl), chain);
    }

    struct Read {
        std::string bytes;
        int last = 0;  // the answer that ended the reading: 0 or a failure
    };
    // Reads in calls of `size` bytes until the filter answers 0 or fails
    // for good; retries are repeated.
    static Read read_all(BIO *b, int size) {
        Read r;
        std::vector<char> buf(static_cast<size_t>(size));
        for (int calls = 0; calls < 100000; ++calls) {
            const int n = BIO_read(b, buf.data(), size);
            if (n > 0) {
                r.bytes.append(buf.data(), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) != 0) {
                continue;
            }
            r.last = n;
            return r;
        }
        ADD_FAILURE() << "reading does not end";
        return r;
    }
    // Writes in pieces and flushes, repeating what asks for a retry.
    static void write_all(BIO *b, const std::string &data, size_t piece) {
        for (size_t at = 0; at < data.size();) {
            const int n = static_cast<int>(std::min(piece, data.size() - at));
            const int r = BIO_write(b, data.data() + at, n);
            if (r > 0) {
                ASSERT_EQ(n, r);  // all input counts as taken
                at += static_cast<size_t>(r);
            } else {
                ASSERT_NE(0, BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY)) << "write failed: " << r;
            }
        }
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 100000);
            const long r = BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr);
            if (r > 0) {
                break;
            }
            ASSERT_NE(0, BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY)) << "flush failed: " << r;
        }
    }
};

TEST_F(Base64Bio, WritesLinesAndTheLastOneAtTheFlush) {
    const std::string data = base64_test::bytes_0_to_99();
    struct Case {
        std::string data;
        bool no_nl;
        std::string text;
    };
    const Case cases[] = {
        {data.substr(0, 48), false, std::string(kBytes0To99Lines, 65)},
        {"\xff", false, "/w==\n"},
        {data, false, kBytes0To99Lines},
        {data, true, joined(kBytes0To99Lines)},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        for (bool retries : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.text << (retries ? " with retries" : ""));
            BIO *mem = BIO_new(BIO_s_mem());
            BIO *b = BIO_push(b64(c.no_nl), retries ? BIO_push(BIO_new(BIO_f_retry_test()), mem) : mem);
            write_all(b, c.data, 7);
            EXPECT_EQ(c.text, kvrl_test::mem_text(mem));
            EXPECT_EQ(0u, BIO_wpending_bytes(b));
            BIO_free_all(b);
        }
    }
}

TEST_F(Base64Bio, HoldsTheLastLineUntilTheFlush) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *b = BIO_push(b64(), mem);
    const std::string data = base64_test::bytes_0_to_99();
    EXPECT_EQ(100, BIO_write(b, data.data(), 100));
    EXPECT_EQ(std::string(kBytes0To99Lines, 130), kvrl_test::mem_text(mem));  // two whole lines
    EXPECT_EQ(1u, BIO_wpending_bytes(b));                                     // four input bytes wait
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(kBytes0To99Lines, kvrl_test::mem_text(mem));
    BIO_free_all(b);
}

// An endpoint that takes nothing (answers 0) until it is opened.
class Gate {
  public:
    Gate() {
        method_ = BIO_meth_new(0x71 | BIO_CLASS_ENDPOINT, "gate");
        BIO_meth_assign_create(method_, [](BIO *b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_assign_write(method_, [](BIO *b, const char *data, int len) {
            auto *g = static_cast<Gate *>(BIO_get_data(b));
            if (!g->open) {
                BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
                return 0;
            }
            g->text.append(data, static_cast<size_t>(len));
            return len;
        });
        BIO_meth_assign_ctrl(method_, [](BIO *, int cmd, long, void *) { return cmd == BIO_C_FLUSH ? 1L : 0L; });
        bio = BIO_new(method_);
        BIO_set_data(bio, this);
    }
    ~Gate() { BIO_meth_free(method_); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    BIO *bio = nullptr;  // freed with the chain
    bool open = false;
    std::string text;

  private:
    BIO_METHOD *method_ = nullptr;
};

TEST_F(Base64Bio, ANextThatTakesNothingKeepsTheTextForTheFlush) {
    Gate gate;
    BIO *b = BIO_push(b64(), gate.bio);
    const std::string data = base64_test::bytes_0_to_99();
    EXPECT_EQ(10, BIO_write(b, data.data(), 10));
    EXPECT_EQ(1u, BIO_wpending_bytes(b));
    EXPECT_EQ(90, BIO_write(b, data.data() + 10, 90));
    EXPECT_NE(0, BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY));  // next's retry state stays on the filter
    EXPECT_EQ(130u, BIO_wpending_bytes(b));                   // two lines encoded, none taken
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(0, BIO_write(b, "x", 1));  // the held text goes first
    EXPECT_EQ("", gate.text);
    gate.open = true;
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(kBytes0To99Lines, gate.text);
    EXPECT_EQ(0u, BIO_wpending_bytes(b));
    BIO_free_all(b);
}

// PEM-style bodies, each of which reads as bytes 0 to 99.
TEST_F(Base64Bio, ReadsLineStreams) {
    const std::string lf = kBytes0To99Lines;
    std::string crlf;
    std::string spaced;
    for (char ch : lf) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        spaced += ch == '\n' ? std::string(" \t\n  ") : std::string(1, ch);
    }
    const std::string texts[] = {
        lf,
        crlf,
        spaced,
        lf.substr(0, lf.size() - 1),  // the last line without its newline
        "-----BEGIN TEST-----\n" + lf + "-----END TEST-----\n",
        "Comment: made by hand\r\nSubject: none\r\n" + crlf,
        joined(lf) + "\n",  // one line longer than a read
    };
    const std::string data = base64_test::bytes_0_to_99();
    for (const std::string &text : texts) {
        for (bool retries : {false, true}) {
            for (int size : {1, 7, 1000}) {
                SCOPED_TRACE(testing::Message() << text << (retries ? " with retries" : "") << ", reads of " << size);
                BIO *b = reader(text, retries);
                const Read r = read_all(b, size);
                EXPECT_EQ(data, r.bytes);
                EXPECT_EQ(0, r.last);
                EXPECT_EQ(1, BIO_eof(b));
                BIO_free_all(b);
            }
        }
    }
}

// Text without newlines at all: one group, and a line of data without its
// newline, decode at the end of the input.
TEST_F(Base64Bio, ReadsALoneLineWithoutNewline) {
    struct Case {
        std::string text;
        std::string data;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"Zm9vYmE=", "fooba"},
        {"Header: x\nZm9v", "foo"},
    };
    for (const Case &c : cases) {
        for (bool retries : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.text << (retries ? " with retries" : ""));
            BIO *b = reader(c.text, retries);
            const Read r = read_all(b, 100);
            EXPECT_EQ(c.data, r.bytes);
            EXPECT_EQ(0, r.last);
            BIO_free_all(b);
        }
    }
}

TEST_F(Base64Bio, SkipsALineLongerThanItsBufferBeforeTheData) {
    std::string text;
    for (int i = 0; i < 375; ++i) {
        text += "QUJD";  // base64, but a line of 1500 characters before any line feed
    }
    text += "\nZm9v\n";
    for (bool retries : {false, true}) {
        BIO *b = reader(text, retries);
        EXPECT_EQ("foo", read_all(b, 64).bytes);
        BIO_free_all(b);
    }
}

TEST_F(Base64Bio, NoNewlineFlagReadsFromTheFirstByte) {
    const std::string text = joined(kBytes0To99Lines);
    for (bool retries : {false, true}) {
        BIO *b = reader(text, retries, true);
        const Read r = read_all(b, 10);
        EXPECT_EQ(base64_test::bytes_0_to_99(), r.bytes);
        EXPECT_EQ(0, r.last);
        BIO_free_all(b);
    }
}

// Malformed base64 ends the reading with -1 after the bytes before it,
// with and without the no-newline flag (where the end of the data must not
// be mistaken for it), and every later read answers the same.  Read whole,
// the bytes are those of the groups decoded before the failure; read in
// pieces, a prefix of them (whole groups held with an incomplete one at
// the end are never decoded).
TEST_F(Base64Bio, MalformedBase64FailsTheRead) {
    const std::string lf = kBytes0To99Lines;
    const std::string data = base64_test::bytes_0_to_99();
    struct Case {
        std::string text;
        bool no_nl;
        std::string bytes;  // delivered before the failure when read whole
        std::string valid;  // what the text encodes before the failure
    };
    const Case cases[] = {
        {"QUJD\nQU*D\n", false, "", "ABC"},
        {"QUJD*", true, "", "ABC"},
        {"# comment\n" + lf, true, "", ""},  // no lines are skipped
        // The last group incomplete: the two 64-character lines, then -1.
        {lf.substr(0, 130) + "YGFiY\n", false, data.substr(0, 96), data.substr(0, 99)},
        {joined(lf.substr(0, 130)) + "YGFiY", true, data.substr(0, 96), data.substr(0, 99)},
    };
    for (const Case &c : cases) {
        for (bool retries : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.text << (c.no_nl ? " without newlines" : "") << (retries ? " with retries" : ""));
            BIO *b = reader(c.text, retries, c.no_nl);
            const Read r = read_all(b, 200);
            if (retries) {
                EXPECT_TRUE(c.valid.starts_with(r.bytes)) << r.bytes.size() << " bytes";
            } else {
                EXPECT_EQ(c.bytes, r.bytes);
            }
            EXPECT_EQ(-1, r.last);
            char ch;
            EXPECT_EQ(-1, BIO_read(b, &ch, 1));
            EXPECT_EQ(0, BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY));
            EXPECT_EQ(1, BIO_eof(b));
            BIO_free_all(b);
        }
    }
}

// Two padded blocks in one text: what follows the first padding is data
// after padding, so the text read at once is malformed.
TEST_F(Base64Bio, PaddingInTheMiddleOfTheTextIsMalformed) {
    const std::string text = "QQ==\nQUJD\n";
    BIO *b = reader(text, false);
    const Read r = read_all(b, 100);
    EXPECT_EQ("", r.bytes);
    EXPECT_EQ(-1, r.last);
    BIO_free_all(b);
}

TEST_F(Base64Bio, ReadingStopsAtTheEndOfTheData) {
    const std::string text = "QUJD\n-\n" + std::string(2000, 'x');
    BIO *mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO *b = BIO_push(b64(), mem);
    char buf[16];
    EXPECT_EQ(3, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ("ABC", std::string(buf, 3));
    const size_t left = BIO_pending_bytes(mem);
    EXPECT_GT(left, 0u);
    EXPECT_EQ(0, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(0, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(left, BIO_pending_bytes(mem));  // next is not read again
    EXPECT_EQ(1, BIO_eof(b));
    BIO_free_all(b);
}

TEST_F(Base64Bio, DecodedBytesWaitForSmallReads) {
    const std::string text = "Zm9vYmFy\n";
    BIO *b = reader(text, false);
    char ch = 0;
    ASSERT_EQ(1, BIO_read(b, &ch, 1));
    EXPECT_EQ('f', ch);
    EXPECT_EQ(5u, BIO_pending_bytes(b));
    EXPECT_EQ("oobar", read_all(b, 2).bytes);
    BIO_free_all(b);
}

TEST_F(Base64Bio, ChangingDirectionStartsAfresh) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO_ctrl(mem, BIO_C_SET_EMPTY_RESULT, 0, nullptr);  // 0 at the end of what was written
    BIO *b = BIO_push(b64(), mem);
    EXPECT_EQ(6, BIO_puts(b, "foobar"));
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ("Zm9vYmFy\n", kvrl_test::mem_text(mem));
    EXPECT_EQ("foobar", read_all(b, 100).bytes);
    EXPECT_EQ(1, BIO_eof(b));
    // After a reset the filter is new: its end of data is forgotten.
    BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(2, BIO_write(b, "fo", 2));
    EXPECT_EQ(1, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_TRUE(kvrl_test::mem_text(mem).ends_with("Zm8=\n")) << kvrl_test::mem_text(mem);
    BIO_ctrl(mem, BIO_C_RESET, 0, nullptr);
    const std::string more = "Zm9v\n";
    EXPECT_EQ(5, BIO_write(mem, more.data(), 5));
    EXPECT_EQ("foo", read_all(b, 100).bytes);
    EXPECT_EQ(BIO_TYPE_BASE64, BIO_method_type(b));
    EXPECT_STREQ("base64 encoding", BIO_method_name(b));
    BIO_free_all(b);
}

// A reset forgets that the reader was skipping an over-long line: the
// first line of the next message is read, not skipped.
TEST_F(Base64Bio, AResetForgetsTheSkipOfALongLine) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO_ctrl(mem, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    BIO *b = BIO_push(b64(), mem);
    const std::string junk(1500, '!');  // no line feed: still being skipped at the end
    EXPECT_EQ(1500, BIO_write(mem, junk.data(), 1500));
    EXPECT_EQ("", read_all(b, 100).bytes);
    BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ(5, BIO_write(mem, "Zm9v\n", 5));
    EXPECT_EQ("foo", read_all(b, 100).bytes);
    BIO_free_all(b);
}

// Both directions through files against GNU coreutils' base64.
TEST_F(Base64Bio, FilesAgreeWithCoreutils) {
    if (!Coreutils::available()) {
        GTEST_SKIP() << "GNU coreutils' base64 does not run here";
    }
    for (size_t n : {1u, 48u, 1000u, 5000u}) {
        SCOPED_TRACE(n);
        const std::string data = base64_test::pseudo_random(n, 0x64u + static_cast<uint32_t>(n));
        // Ours written, theirs reading.
        Coreutils::File ours("");
        BIO *b = BIO_push(b64(), BIO_new_file(ours.path.c_str(), "w"));
        ASSERT_NE(nullptr, BIO_next(b));
        write_all(b, data, 333);
        BIO_free_all(b);
        std::string back;
        ASSERT_TRUE(Coreutils::decode(Coreutils::read_file(ours.path), &back));
        EXPECT_EQ(data, back);
        std::string theirs;
        ASSERT_TRUE(Coreutils::encode(data, &theirs));
        EXPECT_EQ(theirs, Coreutils::read_file(ours.path));
        // Theirs written, ours reading.
        Coreutils::File file(theirs);
        b = BIO_push(b64(), BIO_new_file(file.path.c_str(), "r"));
        ASSERT_NE(nullptr, BIO_next(b));
        EXPECT_EQ(data, read_all(b, 77).bytes);
        BIO_free_all(b);
    }
}

}  // namespace
