// Memory, read-only memory, null, file and descriptor BIOs.
#include "test/crypto/bio/bio_test.h"

#include <kovrel/buffer.h>

#include "platform/host/dos.h"

#include "internal/bio.h"
#include "internal/platform.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using bio_test::bio_error;
using bio_test::contents;
using bio_test::system_error;
using bio_test::take_errors;

// Many tests provoke refusals on purpose and leave the errors queued; clearing them here keeps a
// later ERR_peek_newest_code from seeing another test's failure.
class MemBio : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// What a read of an empty buffer answers is a setting: -1 at first, then whatever
// BIO_C_SET_EMPTY_RESULT stored. A value other than 0 also raises the retry flags. With 5 stored
// the read answers 5 although nothing was ever written, and BIO_eof turns to 0.
TEST_F(MemBio, EmptyReadsAnswerTheEmptyValue) {
    BIO *m = BIO_new(BIO_s_mem());
    char buf[10];
    EXPECT_EQ(-1, BIO_read(m, buf, 4));
    // The mask keeps the BIO's other flag bits out of the comparison.
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(m, 0x0F));
    EXPECT_EQ(1, BIO_eof(m));
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_SET_EMPTY_RESULT, 0, nullptr));
    EXPECT_EQ(0, BIO_read(m, buf, 4));
    EXPECT_EQ(0, BIO_test_flags(m, 0x0F));
    BIO_ctrl(m, BIO_C_SET_EMPTY_RESULT, 5, nullptr);
    EXPECT_EQ(5, BIO_read(m, buf, 10));
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(m, 0x0F));
    EXPECT_EQ(0, BIO_eof(m));
    BIO_free(m);
}

TEST_F(MemBio, WritesAfterPartialReadsKeepTheOrder) {
    BIO *m = BIO_new(BIO_s_mem());
    char buf[10];
    EXPECT_EQ(3, BIO_write(m, "abc", 3));
    EXPECT_EQ(1, BIO_read(m, buf, 1));
    EXPECT_EQ(2, BIO_write(m, "de", 2));
    // 3 written, 1 read, 2 written: 3 - 1 + 2 = 4 bytes wait, and they must come out as one run.
    EXPECT_EQ(4u, BIO_pending_bytes(m));
    EXPECT_EQ(4, BIO_read(m, buf, 10));
    EXPECT_EQ(0, std::memcmp(buf, "bcde", 4));
    // Many small writes and reads through a growing buffer.
    std::string sent, got;
    // Pieces are 1 to 37 bytes long and reads take 1 to 7, which fits the 10 bytes of buf. Far
    // more goes in than comes out, so the unread part keeps growing while its start keeps moving.
    for (int i = 0; i < 300; ++i) {
        std::string piece(static_cast<size_t>(i % 37 + 1), static_cast<char>('a' + i % 26));
        ASSERT_EQ(static_cast<int>(piece.size()), BIO_write(m, piece.data(), static_cast<int>(piece.size())));
        sent += piece;
        int n = BIO_read(m, buf, i % 7 + 1);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    // The loop asks for pending bytes first because a read of the empty BIO answers -1, which the
    // cast below would turn into a huge length.
    while (BIO_pending_bytes(m) > 0) {
        int n = BIO_read(m, buf, sizeof buf);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, got);
    EXPECT_EQ(-1, BIO_write(m, nullptr, 3));
    EXPECT_EQ(bio_error(ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
    BIO_free(m);
}

// Writes that outgrow the room many times over (the room doubles and is
// not zeroed first), with reads between them that move the unread bytes
// to the front, give back every byte in order; a reset then wipes every
// byte the writes left, in plain and in secure memory.
TEST_F(MemBio, LargeWritesThroughManyGrowthsKeepEveryByte) {
    for (const BIO_METHOD *method : {BIO_s_mem(), BIO_s_secure_mem()}) {
        // Both kinds of memory run the same assertions, so the trace tells which one failed.
        SCOPED_TRACE(method == BIO_s_mem() ? "memory" : "secure memory");
        BIO *m = BIO_new(method);
        ASSERT_NE(nullptr, m);
        std::string sent, got;
        std::string buf(9000, '\0');
        for (int i = 0; sent.size() < 300000; ++i) {
            // Lengths run from 4096 to 9098 bytes: i = 0 gives 4096, i = 1 gives 5073, i = 6 gives
            // 4096 + 5862 % 5003 = 4955.
            std::string piece(static_cast<size_t>(4096 + (i * 977) % 5003), '\0');
            for (size_t j = 0; j < piece.size(); ++j) {
                // Each byte depends on its offset in the whole stream and the pattern repeats only
                // after 2048 bytes, so a stretch that is lost or misplaced shows up. Offset 1
                // gives 131 >> 3 = 16.
                piece[j] = static_cast<char>((sent.size() + j) * 131 >> 3);
            }
            ASSERT_EQ(static_cast<int>(piece.size()), BIO_write(m, piece.data(), static_cast<int>(piece.size())));
            sent += piece;
            // At least 12,288 bytes go in between two reads that take little more than 1000 each,
            // so a backlog stays and the next write finds unread bytes away from the front.
            if (i % 3 == 2) {
                const int n = BIO_read(m, buf.data(), 1000 + i % 7000);
                ASSERT_GT(n, 0);
                got.append(buf.data(), static_cast<size_t>(n));
            }
        }
        const std::string rest = contents(m);
        EXPECT_EQ(sent.size() - got.size(), rest.size());
        // Compared as a bool so that a failure doesn't print strings of 300,000 bytes.
        EXPECT_TRUE(sent == got + rest);
        BUF_MEM *bm = nullptr;
        ASSERT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &bm));
        // The length has to be noted before the reset, which empties the buffer. The bytes are
        // then read through bm->data, so the check relies on the block staying allocated.
        const size_t written = bm->length;
        EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
        EXPECT_EQ(std::string(written, '\0'), std::string(bm->data, written));
        BIO_free(m);
    }
}

TEST_F(MemBio, ReadOnlyBufferSeeksAndRewinds) {
    static const char text[] = "hello";
    // With -1 the length is taken up to the terminating zero, here 5, which is why seeking to 5
    // works below and 6 is refused.
    BIO *m = BIO_new_mem_buf(text, -1);
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(BIO_test_flags(m, BIO_FLAG_MEM_READONLY));
    char buf[8] = {};
    EXPECT_EQ(2, BIO_read(m, buf, 2));
    EXPECT_EQ(0, std::memcmp(buf, "he", 2));
    EXPECT_EQ(2, BIO_ctrl(m, BIO_C_TELL, 0, nullptr));
    // A memory BIO answers a seek with the new position (it stood at 2), where a file BIO answers
    // with the old one. The end itself is a valid position, and a read there gives 0 and not the
    // -1 of an empty writable buffer.
    EXPECT_EQ(5, BIO_ctrl(m, BIO_C_SEEK, 5, nullptr));
    EXPECT_EQ(0, BIO_read(m, buf, 1));
    EXPECT_EQ(-1, BIO_ctrl(m, BIO_C_SEEK, 6, nullptr));
    EXPECT_EQ(-1, BIO_ctrl(m, BIO_C_SEEK, -1, nullptr));
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(5, BIO_read(m, buf, 8));
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
    EXPECT_EQ(-1, BIO_write(m, "x", 1));
    EXPECT_EQ(bio_error(BIO_R_WRITE_TO_READ_ONLY_BIO), ERR_peek_newest_code());
    EXPECT_STREQ("hello", text);  // never written, and never freed with the BIO
    BIO_free(m);

    // A length counts the bytes exactly, zeros included.
    const char bytes[4] = {'a', '\0', 'b', '\0'};
    m = BIO_new_mem_buf(bytes, 4);
    EXPECT_EQ(4, BIO_read(m, buf, 8));
    BIO_free(m);
    // No BIO is made on this path, so there is nothing to free.
    EXPECT_EQ(nullptr, BIO_new_mem_buf(nullptr, 3));
    EXPECT_EQ(bio_error(ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
}

// A line read stops after the newline, which it keeps, or when the buffer is full or the data
// ends. The count it answers leaves out the terminating zero.
TEST_F(MemBio, LineReads) {
    BIO *m = BIO_new_mem_buf("ab\ncd", -1);
    char buf[10];
    EXPECT_EQ(3, BIO_gets(m, buf, 10));
    EXPECT_STREQ("ab\n", buf);
    // The size includes the terminator: 2 leaves room for one character, and the rest of the line
    // waits for the next call.
    EXPECT_EQ(1, BIO_gets(m, buf, 2));
    EXPECT_STREQ("c", buf);
    EXPECT_EQ(1, BIO_gets(m, buf, 10));
    EXPECT_STREQ("d", buf);
    // At the end the buffer still gets a terminator, so the "d" of the previous call doesn't
    // linger.
    EXPECT_EQ(0, BIO_gets(m, buf, 10));
    EXPECT_STREQ("", buf);
    BIO_free(m);
    BIO *empty = BIO_new(BIO_s_mem());
    // A line read of an empty writable BIO answers 0, although BIO_read on the same BIO would
    // answer -1.
    EXPECT_EQ(0, BIO_gets(empty, buf, 10));
    BIO_free(empty);
}

TEST_F(MemBio, ResetClearsOrRewinds) {
    BIO *m = BIO_new(BIO_s_mem());
    char buf[8];
    BIO_write(m, "data", 4);
    BIO_read(m, buf, 2);
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(0u, BIO_pending_bytes(m));
    BIO_write(m, "data", 4);
    BIO_read(m, buf, 2);
    // With this flag a reset only goes back to the start: the two bytes already read are offered
    // again, where the reset above discarded everything.
    BIO_set_flags(m, BIO_FLAG_MEM_KEEP_ON_RESET);
    BIO_ctrl(m, BIO_C_RESET, 0, nullptr);
    EXPECT_EQ("data", contents(m));
    BIO_free(m);
}

TEST_F(MemBio, ResetWipesEveryByteTheWritesLeft) {
    // Reads and a later write leave the first bytes beyond the length
    // holding old data; a reset must wipe them too, not only the length.
    for (const BIO_METHOD *method : {BIO_s_mem(), BIO_s_secure_mem()}) {
        SCOPED_TRACE(method == BIO_s_mem() ? "memory" : "secure memory");
        BIO *m = BIO_new(method);
        ASSERT_NE(nullptr, m);
        const std::string secret(64, 'S');
        ASSERT_EQ(64, BIO_write(m, secret.data(), 64));
        char *block = nullptr;
        // This pointer looks straight at the storage, past what the BIO admits to holding. It
        // stays valid only while no write makes the buffer grow, so the later writes are kept
        // small.
        ASSERT_EQ(64, BIO_ctrl(m, BIO_C_INFO, 0, &block));
        char buf[64];
        ASSERT_EQ(60, BIO_read(m, buf, 60));
        ASSERT_EQ(1, BIO_write(m, "x", 1));  // moves the 4 unread bytes to the start
        ASSERT_EQ("SSSSx", contents(m));
        // Checks the test's own setup: 4 unread bytes plus 1 make a length of 5, yet byte 63 still
        // holds old data. Without that, a reset that wiped only the length would pass as well.
        ASSERT_EQ('S', block[63]);
        EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
        EXPECT_EQ(std::string(64, '\0'), std::string(block, 64));
        EXPECT_EQ(0u, BIO_pending_bytes(m));
        // Written again after the reset, the BIO wipes the new data in turn.
        ASSERT_EQ(8, BIO_write(m, secret.data(), 8));
        EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
        // Eight bytes fit the existing block, so the pointer still shows the BIO's storage.
        EXPECT_EQ(std::string(64, '\0'), std::string(block, 64));
        BIO_free(m);
    }
    // A block the caller has had in hand may hold anything anywhere: the
    // reset wipes all of it.
    BIO *m = BIO_new(BIO_s_mem());
    ASSERT_EQ(4, BIO_write(m, "data", 4));
    BUF_MEM *bm = nullptr;
    ASSERT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &bm));
    // Growing sets the length to 40, and the capacity may be larger. The fill below covers the
    // whole capacity and the length is then cut to 2 by hand, so neither the length nor the BIO's
    // own writes tell where old data lies.
    ASSERT_NE(0u, BUF_MEM_grow(bm, 40));
    std::memset(bm->data, 'S', bm->capacity);
    bm->length = 2;
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(std::string(bm->capacity, '\0'), std::string(bm->data, bm->capacity));
    BIO_free(m);
}

// A write grows the buffer as BUF_MEM_grow_clean does: to a third more
// than the length it needs whenever the capacity falls short.
TEST_F(MemBio, WritesGrowTheBufferByAThird) {
    BIO *m = BIO_new(BIO_s_mem());
    BUF_MEM *bm = nullptr;
    ASSERT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &bm));
    // The capacities follow (length + 3) / 3 * 4 in whole numbers: 10 gives 16, a total of 16
    // still fits, 20 gives 28 and 120 gives 164.
    const struct {
        int write;
        size_t capacity;
    } steps[] = {{10, 16}, {6, 16}, {4, 28}, {100, 164}};
    const std::string bytes(100, 'w');
    size_t length = 0;
    for (const auto &step : steps) {
        ASSERT_EQ(step.write, BIO_write(m, bytes.data(), step.write));
        length += static_cast<size_t>(step.write);
        // bm was fetched once, before any write. The structure stays the same while its data block
        // may be replaced, so bm->data must be read afresh after a write.
        EXPECT_EQ(length, bm->length);
        EXPECT_EQ(step.capacity, bm->capacity) << "after " << length << " bytes";
    }
    BIO_free(m);
}

TEST_F(MemBio, BufferAdoptionAndAccess) {
    BIO *m = BIO_new(BIO_s_mem());
    BIO_write(m, "0123456789", 10);
    char buf[4];
    BIO_read(m, buf, 4);
    // Taking the buffer compacts away what was read.
    BUF_MEM *bm = nullptr;
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &bm));
    ASSERT_NE(nullptr, bm);
    EXPECT_EQ(6u, bm->length);
    EXPECT_EQ(0, std::memcmp(bm->data, "456789", 6));
    // The 6 unread bytes now start at the front, so the position is 0 again and not 4.
    EXPECT_EQ(0, BIO_ctrl(m, BIO_C_TELL, 0, nullptr));

    // A BUF_MEM handed over is read and then freed with the BIO.
    BUF_MEM *mine = BUF_MEM_create();
    // Growing also sets the length, so these 3 bytes count as content and the copy below has room.
    ASSERT_NE(0u, BUF_MEM_grow(mine, 3));
    std::memcpy(mine->data, "xyz", 3);
    // BIO_CLOSE_ON_FREE hands ownership to the BIO. Releasing mine afterwards would free it twice.
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_ADOPT_BUF_MEM, BIO_CLOSE_ON_FREE, mine));
    EXPECT_EQ("xyz", contents(m));
    EXPECT_EQ(1, BIO_ctrl(m, BIO_C_GET_CLOSE, 0, nullptr));
    BIO_free(m);

    // A secure-memory BIO behaves the same.
    BIO *s = BIO_new(BIO_s_secure_mem());
    EXPECT_STREQ("secure memory buffer", BIO_method_name(s));
    // Both memory methods share one type, so only the name or the method pointer tells them apart.
    EXPECT_EQ(BIO_TYPE_MEM, BIO_method_type(s));
    EXPECT_EQ(6, BIO_write(s, "secret", 6));
    EXPECT_EQ("secret", contents(s));
    BIO_free(s);
}

TEST_F(MemBio, ATakenBufferStaysTheBiosAndOutlivesIt) {
    // The buffer handed out is the one the BIO goes on writing to and
    // reading from; kept with BIO_NOCLOSE it survives the BIO, flags and
    // contents, and is the caller's to release.
    for (const BIO_METHOD *method : {BIO_s_mem(), BIO_s_secure_mem()}) {
        SCOPED_TRACE(method == BIO_s_mem() ? "memory" : "secure memory");
        BIO *m = BIO_new(method);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(5, BIO_write(m, "01234", 5));
        BUF_MEM *bm = nullptr;
        ASSERT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &bm));
        ASSERT_NE(nullptr, bm);
        BUF_MEM *again = nullptr;
        ASSERT_EQ(1, BIO_ctrl(m, BIO_C_GET_BUF_MEM, 0, &again));
        EXPECT_EQ(bm, again);
        ASSERT_EQ(3, BIO_write(m, "567", 3));
        EXPECT_EQ(8u, bm->length);
        EXPECT_EQ(0, std::memcmp(bm->data, "01234567", 8));
        char buf[2];
        ASSERT_EQ(2, BIO_read(m, buf, 2));
        EXPECT_EQ(6, BIO_ctrl(m, BIO_C_PENDING, 0, nullptr));
        EXPECT_EQ(method == BIO_s_secure_mem() ? static_cast<unsigned long>(BUF_MEM_FLAG_SECURE) : 0ul, bm->flags);
        // Without this, BIO_free would release the buffer and the lines below would touch freed
        // memory.
        ASSERT_EQ(1, BIO_ctrl(m, BIO_C_SET_CLOSE, BIO_NOCLOSE, nullptr));
        BIO_free(m);
        // Two of the eight bytes were read, yet all eight are in place: these reads moved a
        // position and not the data.
        EXPECT_EQ(0, std::memcmp(bm->data, "01234567", 8));
        BUF_MEM_release(bm);
    }
}

// Writes report full success and keep nothing. Reads answer 0, a plain end of data, where an empty
// memory BIO answers -1.
TEST_F(MemBio, NullBioSwallowsEverything) {
    BIO *n = BIO_new(BIO_s_null());
    std::string big(100, 'z');
    char buf[4];
    EXPECT_EQ(100, BIO_write(n, big.data(), 100));
    EXPECT_EQ(3, BIO_puts(n, "abc"));
    EXPECT_EQ(0, BIO_read(n, buf, 4));
    EXPECT_EQ(1, BIO_eof(n));
    EXPECT_EQ(0u, BIO_pending_bytes(n));
    EXPECT_EQ(0, BIO_ctrl(n, BIO_C_GET_CLOSE, 0, nullptr));
    EXPECT_EQ(1, BIO_ctrl(n, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(0, BIO_gets(n, buf, 4));
    BIO_free(n);
}

// Files under a temporary directory that stands for "Vossik:".
class FileBio : public MemBio {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/kvrl-bio-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        const char *old = std::getenv("KOVREL_HOST_ROOT");
        had_root_ = old != nullptr;
        if (had_root_) {
            // Copied, because the setenv below may invalidate the pointer getenv returned.
            old_root_ = old;
        }
        setenv("KOVREL_HOST_ROOT", dir_.c_str(), 1);
    }
    // The environment belongs to the whole process, so the former value must come back before
    // another test runs.
    void TearDown() override {
        MemBio::TearDown();
        if (had_root_) {
            setenv("KOVREL_HOST_ROOT", old_root_.c_str(), 1);
        } else {
            unsetenv("KOVREL_HOST_ROOT");
        }
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
    }
    // The host's own path of a file that the BIOs open as "Vossik:" plus the name. Tests use it to
    // prepare and check files without going through the BIO code.
    std::string host(const char *name) const { return dir_ + "/" + name; }
    // A file that can't be opened reads as an empty string, so a comparison with expected text
    // still fails.
    std::string slurp(const char *name) const {
        std::ifstream f(host(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The stream closes on return, so the bytes are in the file before a BIO opens it. An existing
    // file is replaced.
    void put(const char *name, const std::string &text) const {
        std::ofstream f(host(name), std::ios::binary);
        f << text;
    }

    std::string dir_;
    // Tells a variable that was not set from one that was set to an empty string, so that TearDown
    // can remove it or put it back.
    bool had_root_ = false;
    std::string old_root_;
};

TEST_F(FileBio, WriteThenReadByName) {
    BIO *w = BIO_new_file("Vossik:out.txt", "w");
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ("FILE pointer (Amiga)", BIO_method_name(w));
    EXPECT_EQ(6, BIO_puts(w, "line1\n"));
    // 4 letters, a space, 5 digits and a newline make 11; the terminating zero isn't counted.
    EXPECT_EQ(11, BIO_printf(w, "%s %d\n", "line", 22222));
    BIO_free(w);  // closes and flushes
    EXPECT_EQ("line1\nline 22222\n", slurp("out.txt"));

    BIO *r = BIO_new_file("Vossik:out.txt", "rb");
    ASSERT_NE(nullptr, r);
    char buf[32];
    EXPECT_EQ(6, BIO_gets(r, buf, sizeof buf));
    EXPECT_STREQ("line1\n", buf);
    EXPECT_EQ(0, BIO_eof(r));
    EXPECT_EQ(11, BIO_read(r, buf, sizeof buf));
    EXPECT_EQ(1, BIO_eof(r));
    EXPECT_EQ(0, BIO_read(r, buf, sizeof buf));
    EXPECT_EQ(0, BIO_gets(r, buf, sizeof buf));
    BIO_free(r);

    // Append mode writes behind what is there.
    BIO *a = BIO_new_file("Vossik:out.txt", "a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(4, BIO_write(a, "end\n", 4));
    BIO_free(a);
    EXPECT_EQ("line1\nline 22222\nend\n", slurp("out.txt"));
}

// The end is the file's size at the time of asking: a file that another
// writer extends is no longer at its end, and asking moves nothing.
TEST_F(FileBio, EndOfFileFollowsAGrowingFile) {
    put("g.txt", "abc");
    BIO *r = BIO_new_file("Vossik:g.txt", "rb");
    ASSERT_NE(nullptr, r);
    char buf[16] = {};
    EXPECT_EQ(0, BIO_eof(r));
    ASSERT_EQ(2, BIO_read(r, buf, 2));
    EXPECT_EQ(0, BIO_eof(r));
    EXPECT_EQ(2, BIO_ctrl(r, BIO_C_TELL, 0, nullptr));
    ASSERT_EQ(1, BIO_read(r, buf, 1));
    EXPECT_EQ(1, BIO_eof(r));
    // Asked twice to show that the question itself changes nothing.
    EXPECT_EQ(1, BIO_eof(r));
    {
        // The braces close the stream, which puts "de" into the file before the next question.
        std::ofstream more(host("g.txt"), std::ios::binary | std::ios::app);
        more << "de";
    }
    EXPECT_EQ(0, BIO_eof(r));
    EXPECT_EQ(2, BIO_read(r, buf, sizeof buf));
    EXPECT_EQ(0, std::memcmp(buf, "de", 2));
    EXPECT_EQ(1, BIO_eof(r));
    BIO_free(r);

    // Written and not yet flushed counts too.
    BIO *w = BIO_new_file("Vossik:w.txt", "w+");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(1, BIO_eof(w));
    EXPECT_EQ(3, BIO_write(w, "xyz", 3));
    EXPECT_EQ(1, BIO_eof(w));
    // The answer 3 is the position before the move. From 1, two of the three bytes lie ahead, so
    // the end is no longer reached.
    EXPECT_EQ(3, BIO_ctrl(w, BIO_C_SEEK, 1, nullptr));
    EXPECT_EQ(0, BIO_eof(w));
    BIO_free(w);
}

// A FIFO has no size: its end is never reported from here (the reader
// meets it as a read of nothing), and asking takes none of its bytes.
TEST_F(FileBio, EndOfFileOfAStreamWithoutASize) {
    const std::string fifo = host("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opening for both reading and writing keeps this call from waiting for a reader and gives the
    // BIO's open below a writer.
    const int w = ::open(fifo.c_str(), O_RDWR);  // keeps the FIFO open and fed
    ASSERT_GE(w, 0);
    ASSERT_EQ(3, ::write(w, "pqr", 3));
    BIO *r = BIO_new_file("Vossik:fifo", "rb");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, BIO_eof(r));
    char buf[4] = {};
    // Asks for exactly the 3 bytes that are there: with a writer still open, a read for more could
    // wait forever. The fourth byte of buf stays zero and ends the string.
    EXPECT_EQ(3, BIO_read(r, buf, 3));
    EXPECT_STREQ("pqr", buf);
    EXPECT_EQ(0, BIO_eof(r));
    BIO_free(r);
    ::close(w);
}

TEST_F(FileBio, SeekAndTellAnswerThePositions) {
    put("f.bin", std::string(200, 'f'));
    BIO *f = BIO_new_file("Vossik:f.bin", "r");
    ASSERT_NE(nullptr, f);
    char buf[40];
    ASSERT_EQ(40, BIO_read(f, buf, 40));
    EXPECT_EQ(40, BIO_ctrl(f, BIO_C_SEEK, 100, nullptr));  // the position before the move
    EXPECT_EQ(100, BIO_ctrl(f, BIO_C_TELL, 0, nullptr));
    EXPECT_EQ(100, BIO_ctrl(f, BIO_C_INFO, 0, nullptr));
    EXPECT_EQ(-1, BIO_ctrl(f, BIO_C_SEEK, 500, nullptr));  // beyond the end
    // A reset answers the position it left, as a seek does, where a memory BIO answers 1. The 100
    // also shows that the refused seek moved nothing.
    EXPECT_EQ(100, BIO_ctrl(f, BIO_C_RESET, 0, nullptr));
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_TELL, 0, nullptr));
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr));
    BIO_free(f);
}

TEST_F(FileBio, OpenFailuresRaiseTheSystemErrorAndAReason) {
    const struct {
        const char *name, *mode;
        int errnum;
        int reason;
    } cases[] = {
        {"Vossik:missing", "r", 2, BIO_R_NO_SUCH_FILE},
        // A mode the platform has no access mode for leaves its last error
        // (here the missing file's) as it stands.
        {"Vossik:x.txt", "x", 2, BIO_R_NO_SUCH_FILE},
        {"Vossik:nodir/y.txt", "w", 2, BIO_R_NO_SUCH_FILE},
    };
    // The order of the cases matters, since the second one expects the error number that the first
    // one left.
    for (const auto &c : cases) {
        EXPECT_EQ(nullptr, BIO_new_file(c.name, c.mode)) << c.name;
        // The errors come oldest first: the system error, then the BIO's reason on top of it.
        std::vector<uint32_t> errors = take_errors();
        ASSERT_EQ(2u, errors.size()) << c.name;
        EXPECT_EQ(system_error(c.errnum), errors[0]) << c.name;
        EXPECT_EQ(bio_error(c.reason), errors[1]) << c.name;
    }
    // The system error names the call.
    BIO_new_file("Vossik:missing", "r");
    // The text hangs on the system error, so the reason above it has to go first.
    ERR_drop_newest();
    EXPECT_EQ("FOpenFromMode('Vossik:missing','r')", bio_test::newest_data());
    ERR_clear_all();
    EXPECT_EQ(nullptr, BIO_new_file(nullptr, "r"));
}

TEST_F(FileBio, OpeningThroughTheControl) {
    put("in.txt", "abc");
    BIO *f = BIO_new(BIO_s_file());
    char buf[8];
    EXPECT_EQ(-1, BIO_read(f, buf, 3));  // no file yet
    EXPECT_EQ(bio_error(BIO_R_UNINITIALIZED), ERR_peek_newest_code());
    // The close flag alone names no access mode, so the open is refused.
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE, const_cast<char *>("Vossik:in.txt")));
    EXPECT_EQ(bio_error(BIO_R_BAD_FOPEN_MODE), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>("Vossik:in.txt")));
    EXPECT_EQ(3, BIO_read(f, buf, 8));
    // Opening another closes the first.
    EXPECT_EQ(1,
              BIO_ctrl(f, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_WRITE, const_cast<char *>("Vossik:new.txt")));
    EXPECT_EQ(2, BIO_write(f, "zz", 2));
    // Two failures above are still queued and would spoil the count of exactly two errors below.
    ERR_clear_all();
    EXPECT_EQ(0, BIO_ctrl(f, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>("Vossik:none")));
    std::vector<uint32_t> errors = take_errors();
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(system_error(2), errors[0]);
    // A failed open through the control raises a general system reason, where BIO_new_file names
    // the missing file.
    EXPECT_EQ(bio_error(ERR_R_SYS_LIB), errors[1]);
    BIO_free(f);
    EXPECT_EQ("zz", slurp("new.txt"));
}

TEST_F(FileBio, AHandleOfTheCallerStaysOpen) {
    kvrl::sys::File *h = kvrl::sys::file_open(host("h.txt").c_str(), kvrl::sys::kFileNew, 16384);
    ASSERT_NE(nullptr, h);
    // With BIO_NOCLOSE the handle remains the caller's: it must outlive the BIO and be closed by
    // hand.
    BIO *f = BIO_new_over_file_handle(h, BIO_NOCLOSE);
    ASSERT_NE(nullptr, f);
    void *got = nullptr;
    EXPECT_EQ(1, BIO_ctrl(f, BIO_C_GET_FILE_HANDLE, 0, &got));
    EXPECT_EQ(h, got);
    EXPECT_EQ(3, BIO_write(f, "one", 3));
    BIO_free(f);
    EXPECT_EQ(3u, kvrl::sys::file_write(h, "two", 1, 3));  // still open
    EXPECT_EQ(1, kvrl::sys::file_close(h));
    // Read only after the handle is closed, so that both writes have reached the file, in the
    // order they were made.
    EXPECT_EQ("onetwo", slurp("h.txt"));
}

// An allocator that refuses the block of a BIO object.
void *refuse_bio_records(size_t n, const char *, int) { return n == sizeof(BIO) ? nullptr : std::malloc(n); }
// Resizing and releasing use realloc and free because the allocating hook takes its blocks from
// malloc; the three must stay one family.
void *plain_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void plain_release(void *p, const char *, int) { std::free(p); }

TEST(FileBioOpen, AFileOpenedForABioThatCannotBeMadeIsClosed) {
    kvrl_test::Opener o(false);
    char tmpl[] = "/tmp/kvrl-bio-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/f.txt";
    o.run([&] {
        // The hook judges by size alone, so a request for exactly sizeof(BIO) bytes fails and
        // other sizes go through.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refuse_bio_records, plain_resize, plain_release));
        // Counted right before the call, so an equal count afterwards means that no file was left
        // open by it.
        const size_t before = hostos::testing::open_file_count();
        EXPECT_EQ(nullptr, BIO_new_file(path.c_str(), "w"));
        EXPECT_EQ(before, hostos::testing::open_file_count());
        ERR_clear_all();
    });
    EXPECT_EQ(0, std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()));
}

TEST_F(MemBio, DescriptorsAreNotOfferedHere) {
    // The descriptor is only a number here: reads and writes fail, yet the BIO remembers 3 and
    // reports it.
    BIO *d = BIO_new_over_descriptor(3, BIO_NOCLOSE);
    ASSERT_NE(nullptr, d);
    char buf[4];
    EXPECT_EQ(-1, BIO_write(d, "x", 1));
    EXPECT_EQ(0, BIO_test_flags(d, 0x0F));  // error 22 is no retry
    EXPECT_EQ(-1, BIO_read(d, buf, 4));
    EXPECT_EQ(0, BIO_test_flags(d, 0x0F));
    EXPECT_EQ(3, BIO_ctrl(d, BIO_C_GET_DESCRIPTOR, 0, nullptr));
    EXPECT_EQ(0, BIO_eof(d));
    EXPECT_EQ(0, BIO_gets(d, buf, 4));
    EXPECT_EQ(-1, BIO_ctrl(d, BIO_C_SEEK, 0, nullptr));
    BIO_free(d);
    const struct { int errnum, want; } retryable[] = {{4, 1}, {35, 1}, {36, 1}, {37, 1}, {57, 1}, {22, 0}, {0, 0}};
    for (const auto &c : retryable) {
        EXPECT_EQ(c.want, BIO_fd_retryable_error(c.errnum)) << c.errnum;
    }
    // The result is judged before the error number: with 35 set, only -1 and 0 count as retryable,
    // while -2 and a positive count do not.
    set_task_errno(35);
    EXPECT_EQ(1, BIO_fd_result_retryable(-1));
    EXPECT_EQ(1, BIO_fd_result_retryable(0));
    EXPECT_EQ(0, BIO_fd_result_retryable(-2));
    EXPECT_EQ(0, BIO_fd_result_retryable(5));
}

}  // namespace
