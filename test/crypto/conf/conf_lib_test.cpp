// Configuration objects: lookups with their fallbacks, numbers, sections,
// clearing and dumping, and the calls on bare tables.
#include "test/crypto/conf/conf_test.h"

#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/lhash.h>

#include "internal/conf.h"

#include <algorithm>
#include <sstream>

namespace {

using kvrl_test::load_text;
using kvrl_test::Loaded;
using kvrl_test::newest_error;

// Runs lookups, section queries, clearing and dumping on small configurations, and checks both the
// answer and the error left behind. Most tests parse text into loaded_, which TearDown frees, so a
// test that frees loaded_.conf itself must set it to null. BareTables works on a hash table read
// from a file instead, and releases it by hand. Many checks read only the newest error, so the
// queue is cleared before a call whose error, or lack of one, matters.
class ConfObject : public kvrl_test::ConfFiles {
  protected:
    void TearDown() override {
        NCONF_free(loaded_.conf);
        ConfFiles::TearDown();
    }
    Loaded loaded_;
};

TEST_F(ConfObject, LookupsFallBackToDefaultAndReachTheEnvironment) {
    set_env("KVRL_CONF_TEST_VAR", "env value");
    loaded_ = load_text("d=in default\n[s]\nx=in s\n");
    ASSERT_EQ(1, loaded_.ok);
    const CONF *c = loaded_.conf;
    // The key d stands before any section header and so belongs to "default". A key missing from
    // the named section is looked for there next, even when the section itself does not exist.
    EXPECT_STREQ("in s", NCONF_get_string(c, "s", "x"));
    EXPECT_STREQ("in default", NCONF_get_string(c, "s", "d"));
    EXPECT_STREQ("in default", NCONF_get_string(c, "nowhere", "d"));
    EXPECT_STREQ("in default", NCONF_get_string(c, nullptr, "d"));
    EXPECT_STREQ("env value", NCONF_get_string(c, "ENV", "KVRL_CONF_TEST_VAR"));
    // Without a configuration object the name goes straight to the environment, and no "ENV"
    // section is needed.
    EXPECT_STREQ("env value", NCONF_get_string(nullptr, nullptr, "KVRL_CONF_TEST_VAR"));
    ERR_clear_all();
    EXPECT_EQ(nullptr, NCONF_get_string(c, nullptr, "x"));  // only "default" without a section
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_VALUE), e.code);
    // A null section is reported as an empty group.
    EXPECT_EQ("group= name=x", e.data);
    EXPECT_EQ(nullptr, NCONF_get_string(c, "s", "KVRL_CONF_TEST_VAR"));  // the environment is "ENV" only
    EXPECT_EQ("group=s name=KVRL_CONF_TEST_VAR", newest_error().data);
    EXPECT_EQ(nullptr, NCONF_get_string(nullptr, nullptr, "KVRL_CONF_NO_SUCH_VAR"));
    // A failed lookup without a configuration has its own reason code, since the environment was
    // searched as well.
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_CONF_OR_ENVIRONMENT_VARIABLE), newest_error().code);
}

// A negative expected value can mark failure because no successful read gives one: even "-5" reads
// as 0, its first character not being a digit. The reason is looked at only for failing cases.
struct NumberCase {
    const char *value;
    long expected;  // -1: the read fails
    int reason;
};

// Numbers are the leading decimal digits; a value with none reads as 0.
TEST_F(ConfObject, Numbers) {
    // clang-format off
    const NumberCase cases[] = {
        {"42", 42, 0},
        {"42abc", 42, 0},
        {"0", 0, 0},
        {"2147483647", 2147483647, 0},
        {"2147483648", -1, CONF_R_NUMBER_TOO_LARGE},
        {"99999999999", -1, CONF_R_NUMBER_TOO_LARGE},
        {"abc", 0, 0},
        {"-5", 0, 0},
        {"", 0, 0},
        {" 7", 0, 0},
    };
    // clang-format on
    for (const NumberCase &c : cases) {
        // The quotes keep the value as written. Were the blank of " 7" dropped, the result would
        // be 7 and not 0.
        loaded_ = load_text(std::string("n='") + c.value + "'\n");
        ASSERT_EQ(1, loaded_.ok);
        ERR_clear_all();
        // A start value that no case expects shows that a failed read leaves the caller's variable
        // alone.
        long r = 12345;
        const int ok = NCONF_get_number_e(loaded_.conf, nullptr, "n", &r);
        if (c.expected >= 0) {
            EXPECT_EQ(1, ok) << c.value;
            EXPECT_EQ(c.expected, r) << c.value;
        } else {
            EXPECT_EQ(0, ok) << c.value;
            EXPECT_EQ(12345, r) << c.value;
            // The largest number accepted is 2147483647; one more is already too large, however
            // wide long is.
            EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, c.reason), ERR_peek_newest_code()) << c.value;
        }
        NCONF_free(loaded_.conf);
        // TearDown frees loaded_.conf again, so the pointer must not outlive this round.
        loaded_.conf = nullptr;
    }
    ERR_clear_all();
    EXPECT_EQ(0, NCONF_get_number_e(nullptr, nullptr, "n", nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
}

TEST_F(ConfObject, SectionsAndTheirErrors) {
    loaded_ = load_text("[zeta]\na=1\n[alpha]\n[Mid]\n");
    ASSERT_EQ(1, loaded_.ok);
    KOVREL_SK *names = NCONF_list_sections(loaded_.conf);
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        // The names are copied before the list is released, so the comparison does not depend on
        // who owns the strings.
        got.emplace_back(static_cast<const char *>(KOVREL_sk_get(names, i)));
    }
    KOVREL_sk_release(names);
    // Sections without keys are listed, and so is "default", which the text never uses. The order
    // is by byte value, which puts "Mid" before "alpha".
    EXPECT_EQ((std::vector<std::string>{"Mid", "alpha", "default", "zeta"}), got);
    ERR_clear_all();
    EXPECT_EQ(nullptr, NCONF_get_section(loaded_.conf, "missing"));
    // A missing section gives null without an error, while a null section name or a null
    // configuration does raise one.
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(nullptr, NCONF_get_section(loaded_.conf, nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_SECTION), ERR_peek_newest_code());
    EXPECT_EQ(nullptr, NCONF_get_section(nullptr, "zeta"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_CONF), ERR_peek_newest_code());
    EXPECT_EQ(0, NCONF_load_bio(nullptr, nullptr, nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_CONF), ERR_peek_newest_code());
}

TEST_F(ConfObject, ClearEmptiesAndALoadStartsAfresh) {
    loaded_ = load_text(".pragma includedir:somewhere\na=1\n");
    ASSERT_EQ(1, loaded_.ok);
    NCONF_clear(loaded_.conf);
    // Clearing removes even "default", which a loaded configuration otherwise has. The object
    // itself stays valid and takes another load.
    EXPECT_EQ(nullptr, NCONF_get_section(loaded_.conf, "default"));
    ASSERT_EQ(1, kvrl_test::load_into(loaded_.conf, "b=2\n", nullptr));
    EXPECT_FALSE(kvrl_test::value_of(loaded_.conf, "default", "a").has_value());
    EXPECT_EQ("2", kvrl_test::value_of(loaded_.conf, "default", "b").value_or(""));
    NCONF_clear(loaded_.conf);
    NCONF_clear(nullptr);
}

TEST_F(ConfObject, DumpWritesEveryRecord) {
    loaded_ = load_text("[s]\nk=v\n");
    ASSERT_EQ(1, loaded_.ok);
    kvrl_test::BioSink out;
    EXPECT_EQ(1, NCONF_dump_bio(loaded_.conf, out.bio()));
    std::vector<std::string> lines;
    std::istringstream in(out.text());
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    // Sorting makes the comparison independent of the order in which the dump visits the records.
    // "[[s]]" comes before "[s] k=v" because "[" sorts below "s".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((std::vector<std::string>{"[[default]]", "[[s]]", "[s] k=v"}), lines);
}

TEST_F(ConfObject, TheContextGoesWithTheObject) {
    // The address only serves as a recognisable value. There is no context behind it, so the
    // configuration calls used here may store and return the pointer but not read through it.
    auto *ctx = reinterpret_cast<KVRL_LIB_CTX *>(&loaded_);
    CONF *c = NCONF_new_ex(ctx, nullptr);
    EXPECT_EQ(ctx, NCONF_get0_libctx(c));
    NCONF_free(c);
    c = NCONF_new(NCONF_get0_default_method());
    EXPECT_EQ(nullptr, NCONF_get0_libctx(c));
    NCONF_free(c);
    NCONF_free(nullptr);
}

TEST_F(ConfObject, BareTables) {
    put("t.cnf", "n=17\n[s]\nx=1\nw=word\n");
    set_env("KVRL_CONF_TEST_VAR", "env value");
    KOVREL_LHASH_TABLE *t = CONF_load(nullptr, "Vossik:t.cnf", nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("1", CONF_find_string(t, "s", "x"));
    // n is not in [s]; the 17 comes from "default", by the same fallback as for strings.
    EXPECT_EQ(17, CONF_find_number(t, "s", "n"));
    ERR_clear_all();
    // A missing key and a value without digits both give 0, so a caller cannot tell them from a
    // stored 0.
    EXPECT_EQ(0, CONF_find_number(t, "s", "x2"));
    EXPECT_EQ(0, CONF_find_number(t, "s", "w"));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << "CONF_find_number leaves no error";
    ASSERT_NE(nullptr, CONF_find_section(t, "s"));
    // The section holds only its own keys, x and w; n is not counted.
    EXPECT_EQ(2, KOVREL_sk_count(CONF_find_section(t, "s")));
    EXPECT_EQ(nullptr, CONF_find_section(nullptr, "s"));
    EXPECT_STREQ("env value", CONF_find_string(nullptr, "s", "KVRL_CONF_TEST_VAR"));
    // A second load adds to the same table.
    BIO *more = BIO_new_mem_buf("[s]\ny=2\n", -1);
    // The same pointer comes back, so there is still one table, to be released once.
    EXPECT_EQ(t, CONF_load_from_bio(t, more, nullptr));
    BIO_free(more);
    EXPECT_STREQ("2", CONF_find_string(t, "s", "y"));
    kvrl_test::BioSink out;
    EXPECT_EQ(1, CONF_write_bio(t, out.bio()));
    EXPECT_NE(std::string::npos, out.text().find("[s] y=2\n"));
    CONF c;
    // c only gives the table the form that the NCONF calls expect. The table is still released
    // through t, and c must not be used after that.
    CONF_set_nconf(&c, t);
    EXPECT_STREQ("1", NCONF_get_string(&c, "s", "x"));
    CONF_release(t);
    CONF_release(nullptr);
    ERR_clear_all();
    EXPECT_EQ(nullptr, CONF_load(nullptr, "Vossik:none.cnf", nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, ERR_R_SYS_LIB), ERR_peek_newest_code());
}

// The built-in method record belongs to the opener, as the rest of its
// data: two openers are handed two records of the same method.
TEST(ConfMethod, TheBuiltInMethodIsTheOpenersOwn) {
    // Both openers live until the end of the test, so the two addresses are compared while both
    // records exist.
    kvrl_test::Opener a(false), b(false);
    const CONF_METHOD *ma = a.run([] { return NCONF_get0_default_method(); });
    const CONF_METHOD *mb = b.run([] { return NCONF_get0_default_method(); });
    ASSERT_NE(nullptr, ma);
    ASSERT_NE(nullptr, mb);
    EXPECT_NE(ma, mb);
}

}  // namespace
