// The configuration file syntax: a table of texts and what they load to
// (or the error and line they fail with), then includes, directories and
// the environment with real files under a temporary "Vossik:".
#include "test/crypto/conf/conf_test.h"

#include "internal/conf.h"
#include "internal/err.h"

#include <cstring>
#include <vector>

namespace {

using kvrl_test::load_text;
using kvrl_test::Loaded;
using kvrl_test::newest_error;
using kvrl_test::value_of;

struct Value {
    const char *section;
    const char *name;
    std::string value;
};

struct Case {
    const char *name;
    std::string text;
    std::vector<Value> values;   // what a successful load must hold
    int reason = 0;              // the reason of a failed load, 0 for success
    long line = 0;               // the line a failed load reports
    const char *data = nullptr;  // the beginning of the error's data
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// clang-format off
const std::vector<Case> kCases = {
    {"EntryBeforeAnySectionIsInDefault", "a=b\n", {{"default", "a", "b"}}},
    {"BlanksAroundNameAndValueGo", "  a  =   b c \t \n", {{"default", "a", "b c"}}},
    {"EmptyName", "=v\n", {{"default", "", "v"}}},
    {"CarriageReturnLineEnds", "a=b\r\nc=d\r\n", {{"default", "a", "b"}, {"default", "c", "d"}}},
    {"LastLineWithoutLineEnd", "a=b\nc=d", {{"default", "c", "d"}}},
    {"SectionHeader", "[s]\nk=v\n", {{"s", "k", "v"}}},
    {"SectionWordsKeepTheirBlank", "[  two words ]\nk=v\n", {{"two words", "k", "v"}}},
    {"EmptySectionName", "[ ]\nk=v\n", {{"", "k", "v"}}},
    {"TextAfterTheBracketIsIgnored", "[s] anything\nk=v\n", {{"s", "k", "v"}}},
    {"SectionOfOneLine", "[s]\nt::k=v\nx=y\n", {{"t", "k", "v"}, {"s", "x", "y"}}},
    {"UnclosedHeader", "a=b\n[s\n", {}, CONF_R_MISSING_CLOSE_SQUARE_BRACKET, 2},
    {"ColonInHeader", "[a:b]\n", {}, CONF_R_MISSING_CLOSE_SQUARE_BRACKET, 1},
    {"KeyOfTwoWords", "[s]\n\nkey word = v\n", {}, CONF_R_MISSING_EQUAL_SIGN, 3, "HERE-->word = v"},
    {"CommentAfterValue", "a = b   # c\n", {{"default", "a", "b"}}},
    {"CommentLine", "# a = b\n  # c\nd=e\n", {{"default", "d", "e"}}},
    {"CommentCharacterInQuotes", "a = \"b # c\"\n", {{"default", "a", "b # c"}}},
    {"EscapedCommentCharacter", "a = b \\# c\n", {{"default", "a", "b # c"}}},
    {"ContinuedLine", "a = b\\\nc\nd = e\n", {{"default", "a", "bc"}, {"default", "d", "e"}}},
    {"TwoEscapesDoNotContinue", "a = b\\\\\nc = d\n", {{"default", "a", "b\\"}, {"default", "c", "d"}}},
    {"ContinuedLinesCount", "a = b\\\nc\nbad line\n", {}, CONF_R_MISSING_EQUAL_SIGN, 3},
    // The empty read at the end of the input completes a continued line and
    // counts as a line of its own.
    {"AContinuationAtTheEndCountsTheEnd", "a = 1\nb = $none\\\n", {}, CONF_R_VARIABLE_HAS_NO_VALUE, 3},
    {"SingleQuotes", "a = 'x\\'y' z\n", {{"default", "a", "x'y z"}}},
    {"QuotesJoinWithText", "a = \"p q\"r\n", {{"default", "a", "p qr"}}},
    {"UnclosedQuoteEndsWithTheText", "a = `abc\n", {{"default", "a", "abc"}}},
    {"Escapes", "a = x\\ny\\tz\\rw\\bv\\q\n", {{"default", "a", "x\ny\tz\rw\bvq"}}},
    {"EscapeInKeyStays", "a\\=b = c\n", {{"default", "a\\=b", "c"}}},
    {"LaterDefinitionWins", "a=1\nb=2\na=3\n", {{"default", "a", "3"}, {"default", "b", "2"}}},
    {"BareReference", "a=1\nb=x$a\n", {{"default", "b", "x1"}}},
    {"BracedReferences", "a=1\nb=${a}$(a)\n", {{"default", "b", "11"}}},
    {"ReferenceToAnotherSection", "[s]\nx=2\n[t]\ny=${s::x}$s::x\n", {{"t", "y", "22"}}},
    {"ReferenceFallsBackToDefault", "d=7\n[s]\ny=$d\n", {{"s", "y", "7"}}},
    {"ReferenceInSectionOfOneLine", "[s]\nx=1\n[t]\ns::y=$x\n", {{"s", "y", "1"}}},
    {"MissingReference", "a=$nope\n", {}, CONF_R_VARIABLE_HAS_NO_VALUE, 1},
    {"UnclosedBrace", "a=1\nb=${a\n", {}, CONF_R_NO_CLOSE_BRACE, 2},
    {"MismatchedBrace", "a=1\nb=$(a}\n", {}, CONF_R_NO_CLOSE_BRACE, 2},
    {"SubstitutedValueIsNotExpandedAgain", "a=\\$b\nc=$a\n", {{"default", "c", "$b"}}},
    {"QuotedDollarIsLiteral", "a='$b'\n", {{"default", "a", "$b"}}},
    {"DollarBeforeNoNameNeedsAnEmptyName", "=v\nx=a$ b\n", {{"default", "x", "av b"}}},
    {"DollarDigitsWithoutDollarId", "a=$1\n", {}, CONF_R_VARIABLE_HAS_NO_VALUE, 1},
    {"DollarDigitsNamingAnEntry", "1=one\na=$1\n", {{"default", "a", "one"}}},
    {"DollarId", ".pragma dollarid:on\na$b=1\nc=$1\nd=${a$b}\n",
     {{"default", "a$b", "1"}, {"default", "c", "$1"}, {"default", "d", "1"}}},
    {"PragmaWithEqualSignAndAnyCase", ".pragma = dollarid : TRUE\nc=$1\n", {{"default", "c", "$1"}}},
    {"PragmaOff", ".pragma dollarid:on\n.pragma dollarid:Off\n1=x\nc=$1\n", {{"default", "c", "x"}}},
    {"PragmaBadWord", ".pragma dollarid:maybe\n", {}, CONF_R_INVALID_PRAGMA, 1},
    {"PragmaWithoutColon", "a=b\n.pragma dollarid\n", {}, CONF_R_INVALID_PRAGMA, 2},
    {"PragmaWithoutKeyword", ".pragma :on\n", {}, CONF_R_INVALID_PRAGMA, 1},
    {"UnknownPragmaIsIgnored", ".pragma later:thing\na=b\n", {{"default", "a", "b"}}},
    {"PragmaRightBeforeColonIsNoPragma", ".pragma:on\n", {}, CONF_R_MISSING_EQUAL_SIGN, 1},
    {"LongLine", "k=" + repeat('x', 2000) + "\n[bad\n", {}, CONF_R_MISSING_CLOSE_SQUARE_BRACKET, 2},
    {"LongValue", "k=" + repeat('x', 2000) + "\n", {{"default", "k", repeat('x', 2000)}}},
    {"ByteOrderMark", "\xEF\xBB\xBF" "a=b\n", {{"default", "a", "b"}}},
    {"ExpansionOfTheLargestSize", "a=" + repeat('a', 32767) + "\nb=$a${a}x\n", {{"default", "b", repeat('a', 65534) + "x"}}},
    {"ExpansionTooLong", "a=" + repeat('a', 32768) + "\nb=$a$a\n", {}, CONF_R_VARIABLE_EXPANSION_TOO_LONG, 2},
    {"ErrorLineAfterBlankAndCommentLines", "a=b\n\n# c\nbad line\n", {}, CONF_R_MISSING_EQUAL_SIGN, 4},
};
// clang-format on

class Syntax : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Case> {
  protected:
    void TearDown() override { NCONF_free(loaded_.conf); }
    Loaded loaded_;
};

TEST_P(Syntax, LoadsAsExpected) {
    const Case &c = GetParam();
    ERR_clear_all();
    loaded_ = load_text(c.text);
    if (c.reason == 0) {
        ASSERT_EQ(1, loaded_.ok) << ERR_reason_text(ERR_peek_newest_code());
        EXPECT_EQ(-1, loaded_.line) << "a load that succeeds leaves the line alone";
        for (const Value &v : c.values) {
            EXPECT_EQ(v.value, value_of(loaded_.conf, v.section, v.name).value_or("<none>"))
                << "[" << v.section << "] " << v.name;
        }
        return;
    }
    EXPECT_EQ(0, loaded_.ok);
    EXPECT_EQ(c.line, loaded_.line);
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, c.reason), e.code) << ERR_reason_text(e.code);
    EXPECT_TRUE(kvrl_test::ends_with(e.data, "line " + std::to_string(c.line))) << e.data;
    if (c.data != nullptr) {
        EXPECT_EQ(0u, e.data.rfind(c.data, 0)) << e.data;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Syntax, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

class Parser : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { NCONF_free(loaded_.conf); }
    Loaded loaded_;
};

std::vector<std::string> sections_of(const CONF *conf) {
    std::vector<std::string> out;
    KOVREL_SK *list = NCONF_list_sections(conf);
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        out.emplace_back(static_cast<const char *>(KOVREL_sk_get(list, i)));
    }
    KOVREL_sk_release(list);
    return out;
}

TEST_F(Parser, AnEmptyTextGivesTheDefaultSectionAlone) {
    loaded_ = load_text("");
    ASSERT_EQ(1, loaded_.ok);
    EXPECT_EQ(std::vector<std::string>{"default"}, sections_of(loaded_.conf));
    KOVREL_SK *d = NCONF_get_section(loaded_.conf, "default");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, KOVREL_sk_count(d));
}

// A later definition replaces the earlier one and takes its place at the
// end of the section's order.
TEST_F(Parser, AReplacedEntryMovesToTheEnd) {
    loaded_ = load_text("[s]\na=1\nb=2\na=3\n");
    ASSERT_EQ(1, loaded_.ok);
    KOVREL_SK *s = NCONF_get_section(loaded_.conf, "s");
    ASSERT_EQ(2, KOVREL_sk_count(s));
    EXPECT_STREQ("b", static_cast<CONF_VALUE *>(KOVREL_sk_get(s, 0))->name);
    const auto *a = static_cast<CONF_VALUE *>(KOVREL_sk_get(s, 1));
    EXPECT_STREQ("a", a->name);
    EXPECT_STREQ("3", a->value);
    EXPECT_STREQ("s", a->section);
}

// A pragma stays set in the object: a later load into it still has it.
TEST_F(Parser, PragmasLastForLaterLoads) {
    loaded_ = load_text(".pragma dollarid:on\n");
    ASSERT_EQ(1, loaded_.ok);
    ASSERT_EQ(1, kvrl_test::load_into(loaded_.conf, "c=$1\n", nullptr));
    EXPECT_EQ("$1", value_of(loaded_.conf, "default", "c").value_or(""));
}

// A failed load into a new object leaves it without sections; one into an
// object that held some keeps them and what the load added before the
// failure.
TEST_F(Parser, AFailedLoadKeepsOnlyWhatWasThereBefore) {
    loaded_ = load_text("a=1\n[oops\n");
    ASSERT_EQ(0, loaded_.ok);
    EXPECT_EQ(nullptr, NCONF_get_section(loaded_.conf, "default"));
    ASSERT_EQ(1, kvrl_test::load_into(loaded_.conf, "b=2\n", nullptr));
    long line = 0;
    EXPECT_EQ(0, kvrl_test::load_into(loaded_.conf, "c=3\nd=$missing\n", &line));
    EXPECT_EQ(2, line);
    EXPECT_EQ("2", value_of(loaded_.conf, "default", "b").value_or(""));
    EXPECT_EQ("3", value_of(loaded_.conf, "default", "c").value_or(""));
}

// A read that fails raises nothing of its own: the line goes to the newest
// error, whatever raised it.
TEST_F(Parser, AFailingReadNotesTheLineOnTheNewestError) {
    BIO_METHOD *m = BIO_meth_new(0x71 | BIO_CLASS_ENDPOINT, "failing gets");
    BIO_meth_assign_create(m, [](BIO *b) {
        BIO_set_init(b, 1);
        return 1;
    });
    BIO_meth_assign_gets(m, [](BIO *, char *, int) { return -1; });
    BIO *b = BIO_new(m);
    CONF *conf = NCONF_new(nullptr);
    ERR_clear_all();
    KVRL_RAISE_DATA(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR, "unrelated");
    EXPECT_EQ(0, NCONF_load_bio(conf, b, nullptr));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR), e.code);
    EXPECT_EQ("unrelatedline 0", e.data);
    NCONF_free(conf);
    BIO_free(b);
    BIO_meth_free(m);
}

// The classes of other tables: a double-quote class in which the quote
// doubled stands for itself, and a comment that counts only as the first
// character of a line.
TEST_F(Parser, DoubleQuoteAndFirstColumnCommentClasses) {
    uint16_t table[128];
    std::memcpy(table, kvrl::conf::default_classes(), sizeof table);
    table[static_cast<unsigned char>('"')] = kvrl::conf::kDoubleQuote;
    table[static_cast<unsigned char>(';')] = kvrl::conf::kFirstComment;
    CONF *conf = NCONF_new(nullptr);
    conf->classes = table;
    ASSERT_EQ(1, kvrl_test::load_into(conf, "  ; a = b\nc = \"x\"\"y\\n\"\nd = e ; f\n", nullptr));
    EXPECT_FALSE(value_of(conf, "default", "a").has_value());
    EXPECT_EQ("x\"y\\n", value_of(conf, "default", "c").value_or(""));
    EXPECT_EQ("e ; f", value_of(conf, "default", "d").value_or(""));
    NCONF_free(conf);
}

class Includes : public kvrl_test::ConfFiles {
  protected:
    void TearDown() override {
        NCONF_free(conf_);
        ConfFiles::TearDown();
    }
    int load(const std::string &name, long *line = nullptr) {
        conf_ = NCONF_new(nullptr);
        return NCONF_load(conf_, ("Vossik:" + name).c_str(), line);
    }
    std::string get(const char *section, const char *name) const {
        return value_of(conf_, section, name).value_or("<none>");
    }
    CONF *conf_ = nullptr;
};

// The section an included file ends in is current after the include.
TEST_F(Includes, AFileIncludedInTheMiddle) {
    put("main.cnf", "a=1\n.include Vossik:sub.cnf\nb=$c\n");
    put("sub.cnf", "[sub]\nc=3\n");
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("1", get("default", "a"));
    EXPECT_EQ("3", get("sub", "c"));
    EXPECT_EQ("3", get("sub", "b"));
}

TEST_F(Includes, IncludeWithEqualSignAndReferenceInThePath) {
    put("main.cnf", "name=sub\n.include = Vossik:${name}.cnf\n");
    put("sub.cnf", "c=3\n");
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("3", get("default", "c"));
}

TEST_F(Includes, LinesCountOverEveryInput) {
    std::string main;
    for (int i = 1; i < 10; ++i) {
        main += "k" + std::to_string(i) + "=v\n";
    }
    main += ".include Vossik:sub.cnf\n";
    put("main.cnf", main);
    put("sub.cnf", "a=1\nb=2\nc=3\nbad line\n");
    long line = 0;
    ASSERT_EQ(0, load("main.cnf", &line));
    EXPECT_EQ(14, line);
}

TEST_F(Includes, AMissingFileIsPassedOver) {
    put("main.cnf", ".include Vossik:none.cnf\na=1\n");
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("1", get("default", "a"));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_LIB_SYS, ERR_CODE_LIB(e.code));
    EXPECT_EQ("calling stat(Vossik:none.cnf)", e.data);
}

// A file that includes itself fails at the include depth limit instead of
// nesting until no more files open.
TEST_F(Includes, AFileIncludingItselfFails) {
    put("self.cnf", "a=1\n.include Vossik:self.cnf\n");
    long line = 0;
    ASSERT_EQ(0, load("self.cnf", &line));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_INCLUDE_NESTING_TOO_DEEP), e.code);
    EXPECT_EQ(2 * (kvrl::conf::kMaxIncludeDepth + 1), line);
    // The path, then the line the load failed at.
    EXPECT_EQ("Vossik:self.cnf, line " + std::to_string(line), e.data);
}

TEST_F(Includes, TwoFilesIncludingEachOtherFail) {
    put("a.cnf", ".include Vossik:b.cnf\n");
    put("b.cnf", ".include Vossik:a.cnf\n");
    ASSERT_EQ(0, load("a.cnf"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_INCLUDE_NESTING_TOO_DEEP), newest_error().code);
}

// The files of a directory are read in the order the directory scan lists
// them; only names with at least one byte before ".cnf" or ".conf" (any
// letter case) count.
TEST_F(Includes, ADirectoryIsReadInScanOrder) {
    mkdir("conf.d");
    const char *names[] = {"m.cnf", "B.conf", "a.cnf", "Z.CNF", "b.Conf", "k.cnf", "q.cnf", "0.cnf"};
    for (const char *n : names) {
        put(std::string("conf.d/") + n, std::string("order=${order}") + n[0] + "\n");
    }
    put("conf.d/skipped.txt", "bad=1\n");
    put("conf.d/.cnf", "bad=1\n");
    put("conf.d/.conf", "bad=1\n");
    put("main.cnf", "order=\n.include Vossik:conf.d\nafter=1\n");
    std::string scanned;
    KOVREL_DIR_CTX *scan = nullptr;
    for (const char *n; (n = KOVREL_dir_next(&scan, "Vossik:conf.d")) != nullptr;) {
        const std::string name(n);
        if (name != "skipped.txt" && name[0] != '.') {
            scanned += name[0];
        }
    }
    KOVREL_dir_close(&scan);
    ASSERT_EQ(8u, scanned.size());
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ(scanned, get("default", "order"));
    EXPECT_EQ("<none>", get("default", "bad"));
    EXPECT_EQ("1", get("default", "after"));
}

// The remaining files of a directory come before the rest of a file that
// one of them included something into.
TEST_F(Includes, ADirectoryFileThatIncludesAFile) {
    mkdir("d");
    put("d/1.cnf", "order=${order}1\n.include Vossik:x.cnf\norder=${order}r\n");
    put("d/2.cnf", "order=${order}2\n");
    put("x.cnf", "order=${order}x\n");
    put("main.cnf", "order=\n.include Vossik:d\n");
    KOVREL_DIR_CTX *scan = nullptr;
    std::string first;
    for (const char *n; first.empty() && (n = KOVREL_dir_next(&scan, "Vossik:d")) != nullptr;) {
        if (std::string(n) == "1.cnf" || std::string(n) == "2.cnf") {
            first = n;
        }
    }
    const bool one_first = first == "1.cnf";
    KOVREL_dir_close(&scan);
    ASSERT_EQ(1, load("main.cnf"));
    // The rest of 1.cnf comes after 2.cnf, whichever the scan lists first.
    EXPECT_EQ(one_first ? "1x2r" : "21xr", get("default", "order"));
}

TEST_F(Includes, ADirectoryInsideADirectoryIsRefused) {
    mkdir("d");
    mkdir("e");
    put("d/1.cnf", ".include Vossik:e\na=1\n");
    put("e/1.cnf", "b=1\n");
    put("main.cnf", ".include Vossik:d\n");
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("1", get("default", "a"));
    EXPECT_EQ("<none>", get("default", "b"));
    EXPECT_TRUE(kvrl_test::has_error(kvrl_test::drain_errors(), ERR_LIB_CONF, CONF_R_RECURSIVE_DIRECTORY_INCLUDE));
}

TEST_F(Includes, AByteOrderMarkCountsOnlyAtTheStartOfTheLoad) {
    put("main.cnf", "\xEF\xBB\xBF.include Vossik:sub.cnf\n");
    put("sub.cnf", "\xEF\xBB\xBFk=v\n");
    ASSERT_EQ(0, load("main.cnf"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_MISSING_EQUAL_SIGN), newest_error().code);
}

TEST_F(Includes, AbsolutePathsOnly) {
    put("sub.cnf", "c=3\n");
    put("rel.cnf", ".pragma abspath:on\n.include sub.cnf\n");
    // Only a path that starts with "/" is absolute, not one with a device.
    put("device.cnf", ".pragma abspath:on\n.include Vossik:sub.cnf\n");
    put("abs.cnf", ".pragma abspath:on\n.include " + host("sub.cnf") + "\n");
    for (const char *refused : {"rel.cnf", "device.cnf"}) {
        long line = 0;
        ASSERT_EQ(0, load(refused, &line)) << refused;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_RELATIVE_PATH), newest_error().code) << refused;
        EXPECT_EQ(2, line) << refused;
        NCONF_free(conf_);
    }
    ASSERT_EQ(1, load("abs.cnf"));
    EXPECT_EQ("3", get("default", "c"));
}

// The include directory: the pragma's, unless KOVREL_CONF_INCLUDE names
// one; it is put, with a "/", before every path that does not start with
// "/", a path with a device part included.
TEST_F(Includes, IncludeDirectories) {
    mkdir("inc");
    mkdir("env");
    put("inc/x.cnf", "from=pragma\n");
    put("env/x.cnf", "from=environment\n");
    put("y.cnf", "y=1\n");
    put("z.cnf", "z=1\n");
    put("main.cnf",
        ".pragma includedir:Vossik:inc\n.include x.cnf\n.include Vossik:y.cnf\n.include " + host("z.cnf") + "\n");
    set_env("KOVREL_CONF_INCLUDE", nullptr);
    ERR_clear_all();
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("pragma", get("default", "from"));
    EXPECT_EQ("<none>", get("default", "y"));
    EXPECT_EQ("calling stat(Vossik:inc/Vossik:y.cnf)", newest_error().data);
    EXPECT_EQ("1", get("default", "z"));
    NCONF_free(conf_);
    set_env("KOVREL_CONF_INCLUDE", "Vossik:env");
    ASSERT_EQ(1, load("main.cnf"));
    EXPECT_EQ("environment", get("default", "from"));
}

TEST_F(Includes, TheEnvironmentSection) {
    set_env("KVRL_CONF_TEST_VAR", "from the environment");
    put("a.cnf", "x=${ENV::KVRL_CONF_TEST_VAR}\n");
    put("b.cnf", "[ENV]\nKVRL_CONF_TEST_VAR=from the file\n[s]\nx=$ENV::KVRL_CONF_TEST_VAR\n");
    ASSERT_EQ(1, load("a.cnf"));
    EXPECT_EQ("from the environment", get("default", "x"));
    EXPECT_EQ("from the environment", get("ENV", "KVRL_CONF_TEST_VAR"));
    NCONF_free(conf_);
    ASSERT_EQ(1, load("b.cnf"));
    EXPECT_EQ("from the file", get("s", "x"));
}

TEST_F(Includes, AMissingFileAndADirectory) {
    ASSERT_EQ(0, load("none.cnf"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_NO_SUCH_FILE), newest_error().code);
    NCONF_free(conf_);
    mkdir("d");
    ASSERT_EQ(0, load("d"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, ERR_R_SYS_LIB), newest_error().code);
}

}  // namespace
