// Trace categories, the printable form of traced data and printing it to
// a BIO.
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/trace.h>

#include <string>

namespace {

// Checks the trace interface from three sides: the mapping between category names and numbers, the
// calls that do nothing, and KVRL_trace_print_string, which does write. The printing tests hand
// bytes to that function and compare both its return value and the text that arrived in a memory
// BIO or in a sink that fails after a set number of writes. Its two flags select text or shown
// form and full or cut output. A fresh BIO for each table row keeps one row's output out of the
// next.
TEST(Trace, CategoryNamesAndNumbers) {
    const struct {
        const char *name;
        int number;
    } cases[] = {
        {"ALL", 0},           {"TRACE", 1},         {"INIT", 2},
        {"TLS", 3},           {"tls_cipher", 4},    {"Conf", 5},
        {"PKCS5V2", 6},       {"PKCS12_KEYGEN", 7}, {"PKCS12_DECRYPT", 8},
        {"X509V3_POLICY", 9}, {"BN_CTX", 10},       {"CMP", 11},
        {"STORE", 12},        {"DECODER", 13},      {"ENCODER", 14},
        {"REF_COUNT", 15},    {"HTTP", 16},         {"PROVIDER", 17},
        {"query", 18},
    };
    for (const auto &c : cases) {
        // Lookup by name ignores case while lookup by number gives capitals, so "tls_cipher" finds
        // 4 and 4 gives back "TLS_CIPHER". The loop below builds that capital form by subtracting
        // 32 from lower-case ASCII letters, as in 'q' (113) to 'Q' (81).
        EXPECT_EQ(c.number, KVRL_trace_category_number(c.name)) << c.name;
        std::string upper(c.name);
        for (char &ch : upper) {
            ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        }
        EXPECT_EQ(upper, KVRL_trace_category_name(c.number));
    }
    // One letter more than a real name, so matching only the beginning is not enough. On the
    // number side, 19 is the first value past the last category.
    EXPECT_EQ(-1, KVRL_trace_category_number("TLS_CIPHERS"));
    EXPECT_EQ(-1, KVRL_trace_category_number(""));
    EXPECT_EQ(-1, KVRL_trace_category_number(nullptr));
    EXPECT_EQ(nullptr, KVRL_trace_category_name(19));
    EXPECT_EQ(nullptr, KVRL_trace_category_name(-1));
}

TEST(Trace, TheTraceCallsAreInert) {
    int x = 0;
    EXPECT_EQ(0, KVRL_trace_disabled_1(KVRL_TRACE_CATEGORY_CMP, &x));
    EXPECT_EQ(0, KVRL_trace_disabled_2(KVRL_TRACE_CATEGORY_CMP, nullptr));
    EXPECT_EQ(0, KVRL_trace_disabled_3(KVRL_TRACE_CATEGORY_ALL, &x, &x));
    EXPECT_EQ(0, KVRL_trace_disabled_4(KVRL_TRACE_CATEGORY_TLS));
    // 99 is no category, yet the call returns 0 like the others: the number is not reported as an
    // error.
    EXPECT_EQ(0, KVRL_trace_disabled_5(99));
    KVRL_trace_disabled_6(KVRL_TRACE_CATEGORY_HTTP, &x);
    EXPECT_EQ(0, x);
}

// Full output of data that is not text: control characters other than line
// feed show as spaces, and a line feed ends the output.
TEST(Trace, PrintableForm) {
    kvrl_test::Opener o;
    // The third row gives its length, 8, because the text holds a zero byte that would otherwise
    // end it. Its literal is split after \x7F since a hex escape would take the following d as
    // another digit.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\n"},
        {"ab\n", "ab\n"},
        {std::string("a\tb\r\0c\x7F"
                     "d",
                     8),
         "a b  c d\n"},
        {"x\ny", "x\ny\n"},
        {"\xC3\xA4", "\xC3\xA4\n"},                                // bytes above 127 are no control characters
        {std::string(95, '\x01'), std::string(95, ' ') + "\n"},    // fills the scratch buffer
        {std::string(200, '\x01'), std::string(200, ' ') + "\n"},  // longer than the scratch buffer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.size());
        BIO *mem = BIO_new(BIO_s_mem());
        ASSERT_NE(nullptr, mem);
        // The return value counts the added line feed, so 95 control characters give 96 and 200
        // give 201.
        EXPECT_EQ(
            static_cast<int>(c.out.size()),
            KVRL_trace_print_string(mem, 0, 1, reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size()));
        EXPECT_EQ(c.out, kvrl_test::mem_text(mem));
        BIO_free(mem);
    }
}

TEST(Trace, SettingAnOutputDoesNothing) {
    kvrl_test::Opener o;
    EXPECT_EQ(0, KVRL_trace_set_output(KVRL_TRACE_CATEGORY_CMP, nullptr));
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(0, KVRL_trace_set_output(KVRL_TRACE_CATEGORY_ALL, mem));
    EXPECT_EQ(0, o.iface()->KVRL_trace_set_output(o.iface(), KVRL_TRACE_CATEGORY_TLS, mem));
    EXPECT_EQ("", kvrl_test::mem_text(mem));
    // The BIO is still the test's to free, since the refused calls did not take it over.
    BIO_free(mem);
}

TEST(Trace, PrintString) {
    kvrl_test::Opener o;
    std::string mixed;  // 100 bytes with a control character every tenth
    for (int i = 0; i < 100; ++i) {
        // Tabs fall on positions 3, 13 and so on up to 93, ten in all, so both the cut and the
        // full output contain some.
        mixed += static_cast<char>(i % 10 == 3 ? '\t' : 'a' + i % 26);
    }
    // Each tab becomes exactly one space, so the shown form has the same length and its first 80
    // bytes match the first 80 of the data.
    std::string mixed_shown = mixed;
    for (char &c : mixed_shown) {
        c = c == '\t' ? ' ' : c;
    }
    const std::string notice = "[len 100 limited to 80]: ";
    // The result leaves out the notice: cut and shown data gives 80 bytes plus a line feed, 81. A
    // line feed is added only in shown form and only if the data lacks one at its end, so "ab\n"
    // stays at 3 while "a\nb\r" grows from 4 to 5. Text form keeps tabs, adds nothing and stops at
    // a zero byte.
    const struct {
        const char *name;
        int text, full;
        std::string data, out;
        int result;  // of the last write
    } cases[] = {
        {"cut and shown", 0, 0, mixed, notice + mixed_shown.substr(0, 80) + "\n", 81},
        {"full and shown", 0, 1, mixed, mixed_shown + "\n", 101},
        {"cut text", 1, 0, mixed, notice + mixed.substr(0, 80), 80},
        {"full text", 1, 1, mixed, mixed, 100},
        {"empty", 0, 0, "", "\n", 1},
        {"empty text", 1, 0, "", "", 0},
        {"own line feed", 0, 0, "ab\n", "ab\n", 3},
        {"line feeds stay", 0, 0, "a\nb\r", "a\nb \n", 5},
        {"text ends at a zero byte", 1, 0, std::string("a\0b\t", 4), "a", 1},
        {"80 bytes are not cut", 1, 0, mixed.substr(0, 80), mixed.substr(0, 80), 80},
        {"81 bytes are", 1, 0, mixed.substr(0, 81), "[len 81 limited to 80]: " + mixed.substr(0, 80), 80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BIO *mem = BIO_new(BIO_s_mem());
        ASSERT_NE(nullptr, mem);
        EXPECT_EQ(c.result,
                  KVRL_trace_print_string(mem, c.text, c.full, reinterpret_cast<const unsigned char *>(c.data.data()),
                                          c.data.size()));
        EXPECT_EQ(c.out, kvrl_test::mem_text(mem));
        BIO_free(mem);
    }
}

TEST(Trace, PrintStringReportsAFailedWrite) {
    kvrl_test::Opener o;
    const unsigned char data[100] = {'x'};
    for (int text = 0; text <= 1; ++text) {
        SCOPED_TRACE(text);
        // The notice gets through, the data does not: the data's write counts.
        kvrl_test::BioSink once(1);
        EXPECT_EQ(-1, KVRL_trace_print_string(once.bio(), text, 0, data, sizeof data));
        EXPECT_EQ("[len 100 limited to 80]: ", once.text());
        // With full output there is no notice, so the very first write is the data's, and it
        // fails.
        kvrl_test::BioSink none(0);
        EXPECT_EQ(-1, KVRL_trace_print_string(none.bio(), text, 1, data, 5));
    }
    BIO *mem = BIO_new(BIO_s_mem());
    // The queue must be empty here, because the check below takes the oldest entry and then
    // expects no other.
    ERR_clear_all();
    EXPECT_EQ(-1, KVRL_trace_print_string(mem, 0, 0, nullptr, 3));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // A null pointer with length 0 counts as empty data, not as an error. That the BIO then holds
    // a lone line feed also shows that the refused call before it wrote nothing.
    EXPECT_EQ(1, KVRL_trace_print_string(mem, 0, 0, nullptr, 0));
    EXPECT_EQ("\n", kvrl_test::mem_text(mem));
    BIO_free(mem);
}

}  // namespace
