// Property definitions and queries: the grammar and its exact failures,
// interning, scoring, combining with a default query, and text round trips.
#include "test/crypto/property/context_test.h"

#include "internal/property.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvrl_property_test::ContextTest;
using kvrl_property_test::oldest_error;
using kvrl_property_test::Raised;
using List = kvrl::property::List;

// Tests take their context from ContextTest through ctx(). The helpers fix how texts are parsed:
// defn() as a definition, query() as a query that makes no new values, so a test whose query needs
// a value must have it interned first.
class Property : public ContextTest {
  protected:
    // Asks for the size with no buffer, then writes into a string of that size. The size counts
    // the terminating NUL, which is cut off at the end: "fips=yes" gives 9, and the result has 8
    // characters.
    std::string text(const KVRL_PROPERTY_LIST *list) {
        const size_t n = kvrl_property_list_text(ctx(), list, nullptr, 0);
        EXPECT_GT(n, 0u);
        std::string s(n, '\0');
        EXPECT_EQ(n, kvrl_property_list_text(ctx(), list, s.data(), s.size()));
        s.resize(n - 1);
        return s;
    }
    // Yields a null List when the text does not parse, so tests check the result before they use
    // its entries.
    List defn(const char *s) { return List(kvrl_parse_property(ctx(), s)); }
    // As the store parses queries: values that are not interned are not made.
    List query(const char *s) { return List(kvrl_parse_query(ctx(), s, 0)); }
};

TEST_F(Property, EveryContextStartsWithTheSameIndices) {
    // The position in this array is part of the check: the name at i must have index i + 1, so
    // provider is 1, fips 3 and structure 6. Index 0 is kept for "not interned".
    const char *names[] = {"provider", "version", "fips", "output", "input", "structure"};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(i + 1, kvrl_property_intern_name(ctx(), names[i], 0)) << names[i];
        EXPECT_STREQ(names[i], kvrl_property_name_text(ctx(), i + 1));
    }
    EXPECT_EQ(KVRL_PROPERTY_VALUE_YES, kvrl_property_intern_value(ctx(), "yes", 0));
    EXPECT_EQ(KVRL_PROPERTY_VALUE_NO, kvrl_property_intern_value(ctx(), "no", 0));
    // Names and values are separate spaces; a text is made only when asked.
    EXPECT_EQ(0u, kvrl_property_intern_name(ctx(), "yes", 0));
    // provider is already a name here, yet as a value it is unknown. With the last argument 0 the
    // call only looks up and makes nothing.
    EXPECT_EQ(0u, kvrl_property_intern_value(ctx(), "provider", 0));
    const uint32_t made = kvrl_property_intern_value(ctx(), "provider", 1);
    // The start-up values come first in the value space, so the first one made here gets 3. Asking
    // again, even with the create flag, returns the same index.
    EXPECT_EQ(3u, made);
    EXPECT_EQ(made, kvrl_property_intern_value(ctx(), "provider", 1));
    EXPECT_STREQ("provider", kvrl_property_value_text(ctx(), made));
    EXPECT_EQ(nullptr, kvrl_property_value_text(ctx(), 0));
    // One past the last value made, so there is no text for it.
    EXPECT_EQ(nullptr, kvrl_property_value_text(ctx(), 4));
}

// A definition parses and is written back in its canonical form, highest
// name index first; the canonical form parses to itself.
struct Canonical {
    const char *text;
    // What text() must give for the parsed list, which may differ from the input in order, case,
    // spacing, quotes and number base.
    const char *written;
};

// Numbers are written in decimal whatever their base: 0x1F is 16 + 15 = 31 and 017 is 8 + 7 = 15.
// Unquoted values are lowered in case, quoted ones keep theirs. A value gets quotes when it holds
// a character such as a space, comma, hyphen or semicolon, and double quotes when it holds a
// single quote itself.
const Canonical kDefinitions[] = {
    {"", ""},
    {"fips", "fips=yes"},
    {"  fips = no , provider=default ", "fips=no,provider=default"},
    {"provider=default,fips=yes", "fips=yes,provider=default"},
    {"provider = 'My Provider'", "provider='My Provider'"},
    {"provider=Default", "provider=default"},
    {"PROVIDER=x", "provider=x"},
    {"my.foo=1", "my.foo=1"},
    {"a.n=0x1F", "a.n=31"},
    {"a.n=0x1f", "a.n=31"},
    {"a.n=017", "a.n=15"},
    {"a.n=0", "a.n=0"},
    {"a.n=-5", "a.n=-5"},
    {"a.n=+7", "a.n=7"},
    {"a.n=9223372036854775807", "a.n=9223372036854775807"},
    {"a.n=0x7fffffffffffffff", "a.n=9223372036854775807"},
    {"a.t='x,y'", "a.t='x,y'"},
    {"a.t=\"it's\"", "a.t=\"it's\""},
    {"a.t='two words'", "a.t='two words'"},
    {"a.t=v1.2_x", "a.t=v1.2_x"},
    {"a.t=''", "a.t=''"},
    {"a.t=abc-def", "a.t='abc-def'"},
    {"a.t=yes;", "a.t='yes;'"},
    {"a_b.c_d9=yes", "a_b.c_d9=yes"},
};

TEST_F(Property, DefinitionsRoundTrip) {
    for (const Canonical &c : kDefinitions) {
        List d = defn(c.text);
        ASSERT_NE(nullptr, d) << c.text;
        EXPECT_EQ(c.written, text(d.get())) << c.text;
        // The written form goes through the parser once more and must come out unchanged, so
        // writing loses nothing that parsing needs.
        List again = defn(c.written);
        ASSERT_NE(nullptr, again) << c.written;
        EXPECT_EQ(c.written, text(again.get()));
        // The other operators and the optional mark belong to queries; a parsed definition must
        // hold plain equalities only.
        for (const KVRL_PROPERTY_ENTRY &e : d->entries()) {
            EXPECT_EQ(PROP_EQUAL, e.oper);
            EXPECT_FALSE(e.optional);
        }
    }
    // Checked once after the loop: no row may leave an error behind, even though its parse
    // succeeded.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// A text that does not parse, and the first error it raises.
struct Refused {
    // A std::string rather than a literal, because some rows are joined from the long strings
    // below when the program starts.
    std::string text;
    int reason;
    std::string data;
};

// Must stay above kBadDefinitions: objects at this level are constructed in the order they are
// defined in the file, and that table copies this string. Its length is one more than the 999
// characters a value may have.
const std::string k1000(1000, 'x');
const std::string k100(100, 'n');

// The text after HERE--> is what was left to read when the parser gave up, which need not begin at
// the offending character: "018" is reported from the 18 after the leading zero, "12x" from its
// first digit. The overflow rows are one above the largest signed 64-bit number, which
// kDefinitions shows to be accepted. An upper-case 0X is no hexadecimal prefix, so such a text
// fails as a decimal number.
const Refused kBadDefinitions[] = {
    {"foo=1", PROP_R_PARSE_FAILED, "Unknown name HERE-->foo=1"},
    {"fips,foo", PROP_R_PARSE_FAILED, "Unknown name HERE-->foo"},
    {"my.a=1,my.a=2", PROP_R_PARSE_FAILED, "Duplicated name `my.a'"},
    {"fips,", PROP_R_NOT_AN_IDENTIFIER, "HERE-->"},
    {"1abc", PROP_R_NOT_AN_IDENTIFIER, "HERE-->1abc"},
    {"my..a", PROP_R_NOT_AN_IDENTIFIER, "HERE-->my..a"},
    {"fips yes", PROP_R_TRAILING_CHARACTERS, "HERE-->yes"},
    {"fips=ab\x01", PROP_R_NOT_AN_ASCII_CHARACTER, "HERE-->\x01"},
    {"a.n=018", PROP_R_NOT_AN_OCTAL_DIGIT, "HERE-->18"},
    {"a.n=01x", PROP_R_NOT_AN_OCTAL_DIGIT, "HERE-->1x"},
    {"a.n=0X1F", PROP_R_NOT_A_DECIMAL_DIGIT, "HERE-->0X1F"},
    {"a.n=12x", PROP_R_NOT_A_DECIMAL_DIGIT, "HERE-->12x"},
    {"a.n=-x", PROP_R_NOT_A_DECIMAL_DIGIT, "HERE-->x"},
    {"a.n=9223372036854775808", PROP_R_PARSE_FAILED, "Property 9223372036854775808 overflows"},
    {"a.n=0x8000000000000000", PROP_R_PARSE_FAILED, "Property 8000000000000000 overflows"},
    {"a.n=0x", PROP_R_NOT_AN_HEXADECIMAL_DIGIT, ""},
    {"a.n=0xg", PROP_R_NOT_AN_HEXADECIMAL_DIGIT, "g"},
    {"a.n=0xfg", PROP_R_NOT_AN_HEXADECIMAL_DIGIT, "HERE-->fg"},
    {"a.t='abc", PROP_R_NO_MATCHING_STRING_DELIMITER, "HERE-->'abc"},
    {"a.t=\"abc'", PROP_R_NO_MATCHING_STRING_DELIMITER, "HERE-->\"abc'"},
    {"a.t='" + k1000 + "'", PROP_R_STRING_TOO_LONG, "HERE-->" + k1000 + "'"},
    {"a.t=" + k1000, PROP_R_STRING_TOO_LONG, "HERE-->" + k1000},
    {"a.t=ab\x80", PROP_R_NOT_AN_ASCII_CHARACTER, "HERE-->\x80"},
    {"a.t=", PROP_R_NO_VALUE, "HERE-->a.t="},
    {"a.t=,fips", PROP_R_NO_VALUE, "HERE-->a.t=,fips"},
    {"a." + k100 + "=1", PROP_R_NAME_TOO_LONG, "HERE-->a." + k100 + "=1"},
};

TEST_F(Property, DefinitionsThatDoNotParse) {
    for (const Refused &r : kBadDefinitions) {
        // Empties the queue so that the oldest error read below comes from this row and not from
        // an earlier one.
        ERR_clear_all();
        EXPECT_EQ(nullptr, kvrl_parse_property(ctx(), r.text.c_str())) << r.text;
        const Raised e = oldest_error();
        EXPECT_EQ(ERR_LIB_PROP, e.lib) << r.text;
        EXPECT_EQ(r.reason, e.reason) << r.text;
        EXPECT_EQ(r.data, e.data) << r.text;
    }
}

TEST_F(Property, NamesOfNinetyNineCharactersAndStringsOfNineHundredNinetyNine) {
    // 2 + 97 = 99 characters, the longest name that is accepted.
    const std::string name = "a." + std::string(97, 'b');
    const std::string value(999, 'v');
    // The first entry is valid by itself, as the next parse shows, so the refusal comes from the
    // second one. A single bad entry refuses the whole definition.
    List d = defn((name + "='" + value + "'," + name + "x.c=" + value).c_str());
    EXPECT_EQ(nullptr, d);  // the second name has 101 characters
    d = defn((name + "='" + value + "'").c_str());
    ASSERT_NE(nullptr, d);
    // The value is written without its quotes, since it consists of plain letters only.
    EXPECT_EQ(name + "=" + value, text(d.get()));
}

// The first row shows the order: output has index 4, fips 3 and provider 1, so they are written in
// that order wherever they stood in the query. Entries with unknown names are missing from the
// text, but they still count in scoring, as the unknown=1 row of kScores shows.
const Canonical kQueries[] = {
    {"fips=yes,?output=pem,-provider", "?output=pem,fips=yes,-provider"},
    {"fips!=yes", "fips!=yes"},
    {"?fips", "?fips=yes"},
    {" ? fips = no ", "?fips=no"},
    {"- provider", "-provider"},
    {"provider!='My Provider'", "provider!='My Provider'"},
    {"fips=yes,unknown=1,other=2", "fips=yes"},  // names no definition has
};

TEST_F(Property, QueriesRoundTrip) {
    // Needed before the loop because query() makes no values: without it output=pem would have no
    // value to write, and the quoted 'My Provider' would not parse at all. The interned values
    // stay in the context after this temporary list is gone.
    ASSERT_NE(nullptr, defn("provider='My Provider',output=pem"));  // interns the values
    for (const Canonical &c : kQueries) {
        List q = query(c.text);
        ASSERT_NE(nullptr, q) << c.text;
        EXPECT_EQ(c.written, text(q.get())) << c.text;
    }
    List q = query("fips=yes,?output=pem,-provider");
    EXPECT_TRUE(kvrl_property_any_optional(q.get()));
    // The temporary list lives until the end of the statement, so the pointer from get() is valid
    // during the call.
    EXPECT_FALSE(kvrl_property_any_optional(query("fips=yes").get()));
}

TEST_F(Property, QueryValuesThatAreNotInternedMatchNothing) {
    // Neither value exists and the store's queries make none: the entries
    // keep their operators but no value, the rest of the query stands.
    List q = query("provider!=nosuch,fips=yes,output=nosuch");
    ASSERT_NE(nullptr, q);
    // provider, fips and output have the indices 1, 3 and 4 and are also named in that order, so
    // they stand at entries 0, 1 and 2.
    ASSERT_EQ(3, q->count);
    EXPECT_EQ(PROP_NO_VALUE, q->entries()[0].kind);
    EXPECT_EQ(PROP_NOT_EQUAL, q->entries()[0].oper);
    EXPECT_EQ(PROP_TEXT, q->entries()[1].kind);
    EXPECT_EQ(PROP_NO_VALUE, q->entries()[2].kind);
    // A quoted string that is not interned keeps the position on its quote,
    // so the text after the entry does not fit.
    ERR_clear_all();
    EXPECT_EQ(nullptr, query("provider!='no such thing',fips=yes"));
    const Raised e = oldest_error();
    EXPECT_EQ(PROP_R_TRAILING_CHARACTERS, e.reason);
    EXPECT_EQ("HERE-->'no such thing',fips=yes", e.data);
    // The refused query must not have interned its string on the way.
    EXPECT_EQ(0u, kvrl_property_intern_value(ctx(), "no such thing", 0));
    // Such an entry cannot be written back.
    EXPECT_EQ(0u, kvrl_property_list_text(ctx(), q.get(), nullptr, 0));
    // Created on request.
    List made(kvrl_parse_query(ctx(), "output=nosuch", 1));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(PROP_TEXT, made->entries()[0].kind);
}

// A removal uses up its name like any other entry, so "-fips,fips=no" counts as a duplicate. In
// "?5" the question mark has been read already, which is why the reported text starts at the 5.
const Refused kBadQueries[] = {
    {"fips=yes,", PROP_R_NOT_AN_IDENTIFIER, "HERE-->"},
    {"fips=yes fips", PROP_R_TRAILING_CHARACTERS, "HERE-->fips"},
    {"fips=yes,fips=no", PROP_R_PARSE_FAILED, "Duplicated name `fips'"},
    {"-fips,fips=no", PROP_R_PARSE_FAILED, "Duplicated name `fips'"},
    // A value that fails leaves its reason; the text after it must still fit.
    {"fips='yes", PROP_R_NO_MATCHING_STRING_DELIMITER, "HERE-->'yes"},
    {"?5", PROP_R_NOT_AN_IDENTIFIER, "HERE-->5"},
};

TEST_F(Property, QueriesThatDoNotParse) {
    for (const Refused &r : kBadQueries) {
        ERR_clear_all();
        EXPECT_EQ(nullptr, query(r.text.c_str())) << r.text;
        const Raised e = oldest_error();
        EXPECT_EQ(ERR_LIB_PROP, e.lib) << r.text;
        EXPECT_EQ(r.reason, e.reason) << r.text;
        EXPECT_EQ(r.data, e.data) << r.text;
    }
}

struct Scored {
    const char *definition;
    const char *query;
    // -1 when a mandatory entry fails; otherwise the number of entries that match, mandatory and
    // optional together.
    int score;
};

// An example of the count: "provider=default,?fips=yes,?output=pem" against
// "provider=default,fips=yes" gets 1 for provider, 1 for fips and 0 for the absent output, so 2. A
// name the definition lacks is read as "no", which lets fips!=yes match there and makes fips!=no
// fail.
const Scored kScores[] = {
    // Mandatory entries, and names the definition lacks (they mean "no").
    {"fips", "fips=yes", 1},
    {"fips=no", "fips=no", 1},
    {"fips=no", "fips!=yes", 1},
    {"fips=no", "fips=yes", -1},
    {"provider=default", "fips=yes", -1},
    {"provider=default", "fips=no", 1},
    {"provider=default", "fips!=yes", 1},
    {"provider=default", "fips!=no", -1},
    {"provider=default,fips=yes", "provider=default,fips=yes", 2},
    // Optional entries count when they match and never fail.
    {"provider=default", "?fips=yes", 0},
    {"provider=default,fips=yes", "provider=default,?fips=yes,?output=pem", 2},
    {"provider=legacy", "?provider=default", 0},
    // Removal entries are not scored.
    {"fips=no", "-fips", 0},
    {"fips=no", "-fips,provider!=default", 1},
    // Numbers compare as numbers, not as texts; a missing number fails.
    {"a.n=5", "a.n=5", 1},
    {"a.n=5", "a.n=0x5", 1},
    {"a.n=5", "a.n=6", -1},
    {"a.n=5", "a.n!=6", 1},
    {"a.n=5", "a.n='5'", -1},
    {"a.n=5", "?a.n=6", 0},
    {"provider=default", "a.n=5", -1},
    {"provider=default", "?a.n=5", 0},
    // Quoted strings keep their case and spaces.
    {"provider='My Provider'", "provider='My Provider'", 1},
    {"provider='My Provider'", "provider='my provider'", -1},
    {"provider='My Provider'", "provider!='my provider'", 1},
    // Values no definition holds.
    {"provider=default", "provider=nosuch", -1},
    {"provider=default", "provider!=nosuch", 1},
    {"provider=default", "?provider=nosuch", 0},
    {"provider=default", "unknown=1", -1},
    {"provider=default", "unknown=no", 1},
    // The empty query matches anything.
    {"provider=default", "", 0},
};

TEST_F(Property, Scores) {
    // Values the queries name are interned first, as other definitions would.
    ASSERT_NE(nullptr, defn("provider=legacy,a.t='my provider',a.u=pem,a.v='5'"));
    for (const Scored &c : kScores) {
        // The definition is parsed before the query because it interns the values the query may
        // name. The other way round, a quoted value not yet known would make the query fail to
        // parse.
        List d = defn(c.definition);
        List q = query(c.query);
        ASSERT_NE(nullptr, d) << c.definition;
        ASSERT_NE(nullptr, q) << c.query;
        EXPECT_EQ(c.score, kvrl_property_score(q.get(), d.get())) << c.query << " against " << c.definition;
    }
}

TEST_F(Property, CombiningWithTheDefaultQuery) {
    struct Case {
        const char *query;
        const char *defaults;
        const char *combined;
    };
    // Where both lists have an entry of the same name, the query's entry wins; the default's other
    // entries are added. So provider=legacy replaces provider=default, while fips=yes is taken
    // over.
    const Case cases[] = {
        {"-fips", "fips=yes", "-fips"},
        {"provider=legacy", "provider=default,fips=yes", "fips=yes,provider=legacy"},
        {"?output=pem", "fips=yes", "?output=pem,fips=yes"},
        {"", "fips=yes", "fips=yes"},
        {"fips=no", "", "fips=no"},
    };
    for (const Case &c : cases) {
        // Parsed with the create flag, since values such as legacy and pem are in no definition
        // here, and an entry without a value could not be written back below.
        List q(kvrl_parse_query(ctx(), c.query, 1)), d(kvrl_parse_query(ctx(), c.defaults, 1));
        List both(kvrl_property_combine(q.get(), d.get()));
        ASSERT_NE(nullptr, both);
        EXPECT_EQ(c.combined, text(both.get())) << c.query << " over " << c.defaults;
        // The combined list must report an optional entry exactly when one of its two sources has
        // one.
        EXPECT_EQ(kvrl_property_any_optional(q.get()) || kvrl_property_any_optional(d.get()),
                  kvrl_property_any_optional(both.get()) != 0);
    }
    // The removal hides the default's entry from scoring.
    List q = query("-fips"), d(kvrl_parse_query(ctx(), "fips=yes", 1));
    List both(kvrl_property_combine(q.get(), d.get()));
    // The default alone rejects this definition. Combined with the removal it scores 0, because a
    // removal entry is neither matched nor failed.
    EXPECT_EQ(-1, kvrl_property_score(d.get(), defn("fips=no").get()));
    EXPECT_EQ(0, kvrl_property_score(both.get(), defn("fips=no").get()));
}

TEST_F(Property, WritingIntoShortBuffers) {
    List d = defn("provider=default,fips=yes");
    char buf[10];
    // Filled with a visible character, so that the comparison below passes only if the call writes
    // the terminator itself.
    std::memset(buf, 'z', sizeof buf);
    // The result is the size needed, not the size written: "fips=yes,provider=default" has 25
    // characters, and the NUL makes 26. The 10 bytes of buf take the first 9 characters and a NUL.
    EXPECT_EQ(26u, kvrl_property_list_text(ctx(), d.get(), buf, sizeof buf));
    EXPECT_STREQ("fips=yes,", buf);
    EXPECT_EQ(26u, kvrl_property_list_text(ctx(), d.get(), nullptr, 0));
    char one = 'z';
    // A buffer of one byte has room for the terminator only.
    EXPECT_EQ(26u, kvrl_property_list_text(ctx(), d.get(), &one, 1));
    EXPECT_EQ('\0', one);
    // Quotes count although cut off.
    List quoted = defn("a.t='x y'");
    // The full text needs 9 characters and a NUL. Six bytes hold the first five, up to the opening
    // quote.
    EXPECT_EQ(sizeof "a.t='x y'", kvrl_property_list_text(ctx(), quoted.get(), buf, 6));
    EXPECT_STREQ("a.t='", buf);
    // No list: the empty text.
    buf[0] = 'z';
    EXPECT_EQ(1u, kvrl_property_list_text(ctx(), nullptr, buf, sizeof buf));
    EXPECT_STREQ("", buf);
}

TEST_F(Property, SingleProperties) {
    List d = defn("provider=default,fips,a.n=42,output='der x'");
    const KVRL_PROPERTY_ENTRY *p = kvrl_property_find_property(d.get(), ctx(), "provider");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(PROP_TEXT, kvrl_property_value_kind(p));
    EXPECT_STREQ("default", kvrl_property_get_string_value(ctx(), p));
    // A text entry gives 0 as its number, which is also a valid number, so callers must look at
    // the kind first. For a number entry the string getter gives null.
    EXPECT_EQ(0, kvrl_property_get_number(p));
    const KVRL_PROPERTY_ENTRY *n = kvrl_property_find_property(d.get(), ctx(), "a.n");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(PROP_NUMBER, kvrl_property_value_kind(n));
    EXPECT_EQ(42, kvrl_property_get_number(n));
    EXPECT_EQ(nullptr, kvrl_property_get_string_value(ctx(), n));
    EXPECT_STREQ("der x", kvrl_property_get_string_value(ctx(), kvrl_property_find_property(d.get(), ctx(), "output")));
    // input is a known name that this list lacks, never.seen a name that was never interned; both
    // give null.
    EXPECT_EQ(nullptr, kvrl_property_find_property(d.get(), ctx(), "input"));
    EXPECT_EQ(nullptr, kvrl_property_find_property(d.get(), ctx(), "never.seen"));

    struct Truth {
        const char *text;
        // Chooses the parser: true for defn(), false for query().
        bool is_definition;
        int fips_true;
    };
    // True needs a mandatory entry that demands yes, and fips!=no counts as one. Optional and
    // removal entries do not, nor does the number 1, which is not the value yes.
    const Truth truths[] = {
        {"fips", true, 1},      {"fips=no", true, 0},      {"provider=default", true, 0}, {"fips=yes", false, 1},
        {"fips!=no", false, 1}, {"fips!=yes", false, 0},   {"?fips=yes", false, 0},       {"-fips", false, 0},
        {"fips=1", true, 0},    {"fips=nosuch", false, 0},
    };
    for (const Truth &t : truths) {
        List l = t.is_definition ? defn(t.text) : query(t.text);
        ASSERT_NE(nullptr, l) << t.text;
        EXPECT_EQ(t.fips_true, kvrl_property_is_true(ctx(), "fips", l.get())) << t.text;
    }
}

TEST_F(Property, TheDefinitionCacheSharesOneListPerText) {
    const char *text = "provider=default,fips=yes";
    EXPECT_EQ(nullptr, kvrl_defn_cache_get(ctx(), text));
    // A plain pointer and not a List, because the cache takes the list over.
    KVRL_PROPERTY_LIST *first = kvrl_parse_property(ctx(), text);
    ASSERT_EQ(1, kvrl_defn_cache_put(ctx(), text, &first));
    EXPECT_EQ(first, kvrl_defn_cache_get(ctx(), text));
    // The same definition parsed again (by another task, say) gives way to
    // the cached list; the cache frees the newcomer.
    KVRL_PROPERTY_LIST *second = kvrl_parse_property(ctx(), text);
    // The call stores the list to use through this pointer. After it only handed may be used,
    // since second points to a list that has been freed.
    KVRL_PROPERTY_LIST *handed = second;
    ASSERT_EQ(1, kvrl_defn_cache_put(ctx(), text, &handed));
    EXPECT_EQ(first, handed);
    // The key is the exact text.
    EXPECT_EQ(nullptr, kvrl_defn_cache_get(ctx(), "fips=yes,provider=default"));
}

TEST_F(Property, TheDefaultQueryIsReplacedWhole) {
    KVRL_PROPERTY_LIST *copy = nullptr;
    ASSERT_EQ(1, kvrl_global_props_dup(ctx(), &copy));
    // With no default query set, the copy succeeds and gives a null list, so null here does not
    // mean failure.
    EXPECT_EQ(nullptr, copy);
    ASSERT_EQ(1, kvrl_global_props_set(ctx(), kvrl_parse_query(ctx(), "fips=yes", 1)));
    ASSERT_EQ(1, kvrl_global_props_dup(ctx(), &copy));
    List held(copy);
    ASSERT_EQ(1, kvrl_global_props_set(ctx(), kvrl_parse_query(ctx(), "provider=default", 1)));
    EXPECT_EQ("fips=yes", text(held.get()));  // a copy: it outlives the replacement
    // Reads 0 even after two replacements of the default query; only the stop call below turns it
    // to 1.
    EXPECT_EQ(0, kvrl_global_props_unmirrored(ctx()));
    kvrl_global_props_stop_mirror(ctx());
    EXPECT_EQ(1, kvrl_global_props_unmirrored(ctx()));
}

// Tasks interning the same texts at once agree on every index.
TEST_F(Property, InterningFromSeveralTasks) {
    constexpr int kTasks = 4, kTexts = 200;
    // Sized in full before any task starts, and each task writes only to its own row, so the rows
    // need no lock.
    std::vector<std::vector<uint32_t>> seen(kTasks, std::vector<uint32_t>(kTexts));
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, t] {
            kvrl_test::Opener::Install in(opener_);
            for (int i = 0; i < kTexts; ++i) {
                // Even tasks count up and odd ones down: tasks 0 and 2 start together at v0, tasks
                // 1 and 3 at v199. So equal texts are requested at about the same time, and the
                // two directions cross in the middle.
                const int k = (t % 2 == 0) ? i : kTexts - 1 - i;
                const std::string v = "v" + std::to_string(k);
                seen[t][k] = kvrl_property_intern_value(ctx(), v.c_str(), 1);
            }
        });
    }
    // The results may be read only after every task has ended.
    for (std::thread &t : tasks) {
        t.join();
    }
    for (int i = 0; i < kTexts; ++i) {
        EXPECT_NE(0u, seen[0][i]);
        for (int t = 1; t < kTasks; ++t) {
            EXPECT_EQ(seen[0][i], seen[t][i]);
        }
        // Agreement between tasks is not enough: reading the text back shows that no two texts
        // were given the same index.
        EXPECT_EQ("v" + std::to_string(i), kvrl_property_value_text(ctx(), seen[0][i]));
    }
}

}  // namespace
