// Reading directories entry by entry.
#include "test/support/opener.h"

#include <kovrel/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a fresh directory of its own, so the names KOVREL_dir_next should return are
// known exactly. touch creates an empty file and records its name in made_; TearDown deletes the
// recorded names and then the directory. The tests read the directory through a context that
// starts as null, and compare the names, the final null and the error number the opener saw.
class DirTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kovrel-dir-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string &n : made_) {
            std::remove((dir_ + "/" + n).c_str());
        }
        // rmdir removes an empty directory only: the files must go first, and one made without
        // touch would keep the directory in place.
        rmdir(dir_.c_str());
    }
    void touch(const std::string &name) {
        FILE *f = std::fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
        made_.push_back(name);
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(DirTest, EveryEntryOnceThenNull) {
    const std::string long_name(200, 'n');
    const std::set<std::string> names = {"a", "b.pem", long_name};
    for (const std::string &n : names) {
        touch(n);
    }
    KOVREL_DIR_CTX *ctx = nullptr;
    // A multiset keeps a name that is returned twice, which a set would hide. Being sorted, it
    // also makes the order of the entries irrelevant.
    std::multiset<std::string> seen;
    while (const char *n = KOVREL_dir_next(&ctx, dir_.c_str())) {
        seen.insert(n);
    }
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), seen);
    // Asking again after the end still gives null, and the context stays set, so the caller has to
    // close it.
    EXPECT_EQ(nullptr, KOVREL_dir_next(&ctx, dir_.c_str()));
    ASSERT_NE(nullptr, ctx);
    KOVREL_DIR_CTX *const open = ctx;
    EXPECT_EQ(1, KOVREL_dir_close(&ctx));
    EXPECT_EQ(open, ctx);  // closing leaves the caller's pointer alone
    ctx = nullptr;
    // Without a context there is nothing to close.
    EXPECT_EQ(0, KOVREL_dir_close(&ctx));
    EXPECT_EQ(22, opener_.errnum);
}

TEST_F(DirTest, EmptyDirectory) {
    KOVREL_DIR_CTX *ctx = nullptr;
    EXPECT_EQ(nullptr, KOVREL_dir_next(&ctx, dir_.c_str()));
    // Null alone does not tell an end from a failure; an error number of 0 marks the plain end.
    EXPECT_EQ(0, opener_.errnum);
    EXPECT_EQ(1, KOVREL_dir_close(&ctx));
}

TEST_F(DirTest, MissingDirectoryAndBadArguments) {
    KOVREL_DIR_CTX *ctx = nullptr;
    EXPECT_EQ(nullptr, KOVREL_dir_next(&ctx, (dir_ + "/absent").c_str()));
    EXPECT_EQ(2, opener_.errnum);
    // A directory that cannot be opened leaves no context behind, so there is nothing to close
    // here.
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(nullptr, KOVREL_dir_next(nullptr, dir_.c_str()));
    EXPECT_EQ(22, opener_.errnum);
    EXPECT_EQ(nullptr, KOVREL_dir_next(&ctx, nullptr));
    EXPECT_EQ(22, opener_.errnum);
    EXPECT_EQ(0, KOVREL_dir_close(nullptr));
}

}  // namespace
