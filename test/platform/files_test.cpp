// dos.library's buffered files as the library sees them: access modes,
// single-byte blocks, lines, positions and the DOS error of failures.
#include "test/support/opener.h"

#include "internal/platform.h"
#include "platform/host/dos.h"
#include <hostos/system.h>
#include "platform/host/timer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace sys = kvrl::sys;

class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvrl-files-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    sys::File *write_file(const char *name, const char *text) {
        sys::File *f = sys::file_open(path(name).c_str(), sys::kFileNew, 16384);
        EXPECT_NE(nullptr, f);
        EXPECT_EQ(std::strlen(text), sys::file_write(f, text, 1, std::strlen(text)));
        return f;
    }

    kvrl_test::Opener opener_;
    std::string dir_;
};

TEST_F(DosFiles, AccessModes) {
    // An existing file is required by 1005; 1006 and 1004 create one.
    sys::set_dos_error(0);
    EXPECT_EQ(nullptr, sys::file_open(path("missing").c_str(), sys::kFileExisting, 16384));
    EXPECT_EQ(205, sys::dos_error());
    EXPECT_EQ(2, dos_error_to_errno(sys::dos_error()));

    sys::File *f = write_file("a", "first\n");
    EXPECT_EQ(1, sys::file_close(f));
    // 1004 keeps what is there.
    f = sys::file_open(path("a").c_str(), sys::kFileReadWrite, 16384);
    ASSERT_NE(nullptr, f);
    char buf[32] = {};
    EXPECT_EQ(6u, sys::file_read(f, buf, 1, sizeof buf));
    EXPECT_STREQ("first\n", buf);
    EXPECT_EQ(1, sys::file_close(f));
    // 1006 empties it.
    f = sys::file_open(path("a").c_str(), sys::kFileNew, 16384);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0u, sys::file_read(f, buf, 1, sizeof buf));
    EXPECT_EQ(1, sys::file_close(f));
    f = sys::file_open(path("b").c_str(), sys::kFileReadWrite, 16384);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, sys::file_close(f));

    EXPECT_EQ(nullptr, sys::file_open(path("a").c_str(), 1234, 16384));
    EXPECT_EQ(nullptr, sys::file_open(dir_.c_str(), sys::kFileExisting, 16384));
}

TEST_F(DosFiles, VossikNamesLiveUnderTheHostRoot) {
    const char *old = std::getenv("KOVREL_HOST_ROOT");
    std::string saved = old != nullptr ? old : "";
    setenv("KOVREL_HOST_ROOT", dir_.c_str(), 1);
    sys::File *f = sys::file_open("Vossik:v.txt", sys::kFileNew, 16384);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, sys::file_close(f));
    EXPECT_EQ(0, access(path("v.txt").c_str(), F_OK));
    if (old != nullptr) {
        setenv("KOVREL_HOST_ROOT", saved.c_str(), 1);
    } else {
        unsetenv("KOVREL_HOST_ROOT");
    }
}

TEST_F(DosFiles, LinesPositionsAndMixedReadingAndWriting) {
    sys::File *f = write_file("l", "ab\ncdef\ng");
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromStart));
    char line[8];
    const char *want[] = {"ab\n", "cdef\n", "g"};
    for (const char *w : want) {
        ASSERT_EQ(line, sys::file_gets(f, line, sizeof line));
        EXPECT_STREQ(w, line);
    }
    EXPECT_EQ(nullptr, sys::file_gets(f, line, sizeof line));
    // A line longer than the buffer comes in pieces of size - 1.
    ASSERT_EQ(1, sys::file_seek(f, 3, sys::kSeekFromStart));
    ASSERT_EQ(line, sys::file_gets(f, line, 3));
    EXPECT_STREQ("cd", line);
    EXPECT_EQ(5, sys::file_position(f));

    // Positions: from the start, the current one and the end; none before
    // the start or beyond the end.
    const struct {
        int64_t pos;
        int32_t mode;
        int ok;
        int64_t at;
    } moves[] = {
        {2, sys::kSeekFromStart, 1, 2},  {3, sys::kSeekFromCurrent, 1, 5},  {-1, sys::kSeekFromEnd, 1, 8},
        {0, sys::kSeekFromEnd, 1, 9},    {1, sys::kSeekFromEnd, 0, 9},      {-10, sys::kSeekFromEnd, 0, 9},
        {10, sys::kSeekFromStart, 0, 9}, {-4, sys::kSeekFromCurrent, 1, 5}, {9, sys::kSeekFromStart, 1, 9},
    };
    for (const auto &m : moves) {
        EXPECT_EQ(m.ok, sys::file_seek(f, m.pos, m.mode)) << m.pos << "/" << m.mode;
        EXPECT_EQ(m.at, sys::file_position(f)) << m.pos << "/" << m.mode;
    }
    // Writing after reading needs no positioning call of the caller.
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromStart));
    char c;
    EXPECT_EQ(1u, sys::file_read(f, &c, 1, 1));
    EXPECT_EQ(2u, sys::file_write(f, "XY", 1, 2));
    EXPECT_EQ(1, sys::file_flush(f));
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromStart));
    char all[16] = {};
    EXPECT_EQ(9u, sys::file_read(f, all, 1, sizeof all));
    EXPECT_STREQ("aXYcdef\ng", all);
    EXPECT_EQ(1, sys::file_close(f));
}

// The position counts every byte a read took, a line's NUL bytes too; a
// seek to where the handle stands reads on from there (and sees what
// another handle appended); a pipe has no position.
TEST_F(DosFiles, PositionsCountEveryByteTaken) {
    sys::File *f = sys::file_open(path("n").c_str(), sys::kFileNew, 16384);
    ASSERT_NE(nullptr, f);
    static constexpr char kText[] = {'a', '\0', 'b', '\n', 'c', 'd', '\n', 'e'};
    ASSERT_EQ(sizeof kText, sys::file_write(f, kText, 1, sizeof kText));
    EXPECT_EQ(8, sys::file_position(f));
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromStart));
    char line[8];
    ASSERT_EQ(line, sys::file_gets(f, line, sizeof line));
    EXPECT_EQ(0, std::memcmp(line, "a\0b\n", 5));
    EXPECT_EQ(4, sys::file_position(f));
    ASSERT_EQ(1, sys::file_seek(f, 4, sys::kSeekFromStart));
    ASSERT_EQ(line, sys::file_gets(f, line, 2));
    EXPECT_STREQ("c", line);
    EXPECT_EQ(5, sys::file_position(f));
    ASSERT_EQ(1, sys::file_seek(f, 5, sys::kSeekFromStart));
    ASSERT_EQ(line, sys::file_gets(f, line, sizeof line));
    EXPECT_STREQ("d\n", line);
    ASSERT_EQ(line, sys::file_gets(f, line, sizeof line));
    EXPECT_STREQ("e", line);
    EXPECT_EQ(nullptr, sys::file_gets(f, line, sizeof line));
    EXPECT_EQ(8, sys::file_position(f));
    sys::File *g = sys::file_open(path("n").c_str(), sys::kFileReadWrite, 16384);
    ASSERT_NE(nullptr, g);
    ASSERT_EQ(1, sys::file_seek(g, 0, sys::kSeekFromEnd));
    EXPECT_EQ(2u, sys::file_write(g, "fg", 1, 2));
    EXPECT_EQ(1, sys::file_close(g));
    ASSERT_EQ(1, sys::file_seek(f, 8, sys::kSeekFromStart));
    ASSERT_EQ(line, sys::file_gets(f, line, sizeof line));
    EXPECT_STREQ("fg", line);
    EXPECT_EQ(10, sys::file_position(f));
    EXPECT_EQ(1, sys::file_close(f));

    const std::string fifo = path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int w = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(w, 0);
    ASSERT_EQ(3, ::write(w, "xyz", 3));
    sys::File *p = sys::file_open(fifo.c_str(), sys::kFileExisting, 16384);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(-1, sys::file_position(p));
    ASSERT_EQ(line, sys::file_gets(p, line, 3));
    EXPECT_STREQ("xy", line);
    EXPECT_EQ(-1, sys::file_position(p));
    EXPECT_EQ(0, sys::file_seek(p, 0, sys::kSeekFromStart));
    EXPECT_EQ(1, sys::file_close(p));
    ::close(w);
}

// A handle that has read keeps its buffer through tells and seeks; what it
// then writes, and what another handle appends, is still seen.
TEST_F(DosFiles, ReadingTellingAndWritingOnAnOpenedFile) {
    EXPECT_EQ(1, sys::file_close(write_file("r", "0123456789")));
    sys::File *f = sys::file_open(path("r").c_str(), sys::kFileExisting, 16384);
    ASSERT_NE(nullptr, f);
    char buf[32] = {};
    ASSERT_EQ(4u, sys::file_read(f, buf, 1, 4));
    EXPECT_STREQ("0123", buf);
    // A tell between reading and writing: the write lands where it says.
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromCurrent));
    EXPECT_EQ(4, sys::file_position(f));
    EXPECT_EQ(2u, sys::file_write(f, "ab", 1, 2));
    // Unflushed bytes written past the end count in the size.
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromEnd));
    EXPECT_EQ(3u, sys::file_write(f, "XYZ", 1, 3));
    ASSERT_EQ(1, sys::file_seek(f, -1, sys::kSeekFromEnd));
    EXPECT_EQ(12, sys::file_position(f));
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromStart));
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(13u, sys::file_read(f, buf, 1, sizeof buf));
    EXPECT_STREQ("0123ab6789XYZ", buf);
    // At the end; a byte another handle appends is read after a tell.
    EXPECT_EQ(0u, sys::file_read(f, buf, 1, 1));
    sys::File *g = sys::file_open(path("r").c_str(), sys::kFileReadWrite, 16384);
    ASSERT_NE(nullptr, g);
    ASSERT_EQ(1, sys::file_seek(g, 0, sys::kSeekFromEnd));
    EXPECT_EQ(1u, sys::file_write(g, "!", 1, 1));
    EXPECT_EQ(1, sys::file_close(g));
    ASSERT_EQ(1, sys::file_seek(f, 0, sys::kSeekFromCurrent));
    EXPECT_EQ(1u, sys::file_read(f, buf, 1, 1));
    EXPECT_EQ('!', buf[0]);
    EXPECT_EQ(1, sys::file_close(f));
}

TEST_F(DosFiles, DescriptorCallsAreNotOffered) {
    char buf[4];
    opener_.errnum = 0;
    EXPECT_EQ(-1, sys::descriptor_read(0, buf, sizeof buf));
    EXPECT_EQ(22, opener_.errnum);
    opener_.errnum = 0;
    EXPECT_EQ(-1, sys::descriptor_write(1, buf, sizeof buf));
    EXPECT_EQ(22, opener_.errnum);
    EXPECT_EQ(-1, sys::descriptor_seek(1, 0, 0));
    EXPECT_EQ(-1, sys::descriptor_close(1));
}

// The program's output handle writes where the program's own output goes,
// in order with it, and stays open.
TEST_F(DosFiles, TheProgramsOutputHandle) {
    auto *out = static_cast<sys::File *>(kvrl_host_output());
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(out, kvrl_host_output());
    testing::internal::CaptureStdout();
    std::fputs("before ", stdout);
    EXPECT_EQ(5u, sys::file_write(out, "handy", 1, 5));
    EXPECT_EQ(1, sys::file_flush(out));
    std::fputs(" after", stdout);
    EXPECT_EQ("before handy after", testing::internal::GetCapturedStdout());
}

}  // namespace

namespace {

// Date stamps count local days, minutes and ticks since 1 January 1978.
TEST(DosDates, FileDatesAndNow) {
    hostos::testing::set_timezone_offset(-60);  // one hour east of UTC
    char tmpl[] = "/tmp/kvrl-date-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // 1978-01-02 00:01:00.5 local is 1978-01-01 23:01:00.5 UTC.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 252460800 + 86400 + 60 - 3600;
    times[0].tv_nsec = times[1].tv_nsec = 500000000;
    ASSERT_EQ(0, utimensat(AT_FDCWD, tmpl, times, 0));
    hostos::DateStamp ds{};
    ASSERT_TRUE(hostos::dos_file_date(tmpl, &ds));
    EXPECT_EQ(1, ds.days);
    EXPECT_EQ(1, ds.minutes);
    EXPECT_EQ(25, ds.ticks);
    unlink(tmpl);
    EXPECT_FALSE(hostos::dos_file_date(tmpl, &ds));
    EXPECT_EQ(205, hostos::dos_io_err());

    hostos::DateStamp now{};
    hostos::dos_date_stamp(&now);
    int64_t seconds = int64_t(now.days) * 86400 + now.minutes * 60 + now.ticks / 50;
    int64_t expect = static_cast<int64_t>(time(nullptr)) + 3600 - 252460800;
    EXPECT_LE(std::abs(seconds - expect), 2);
    hostos::testing::clear_offsets();
}

}  // namespace
