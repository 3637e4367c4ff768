// Trace categories and the printable form of traced data.
#include "test/support/opener.h"

#include <kovrel/trace.h>

#include "internal/trace.h"

#include <string>

namespace {

TEST(Trace, CategoryNamesAndNumbers) {
    const struct {
        const char *name;
        int number;
    } cases[] = {
        {"ALL", 0},  {"TRACE", 1},  {"INIT", 2},     {"TLS", 3},     {"tls_cipher", 4},    {"Conf", 5},
        {"PKCS5V2", 6}, {"PKCS12_KEYGEN", 7}, {"PKCS12_DECRYPT", 8}, {"X509V3_POLICY", 9}, {"BN_CTX", 10},
        {"CMP", 11}, {"STORE", 12}, {"DECODER", 13}, {"ENCODER", 14}, {"REF_COUNT", 15},   {"HTTP", 16},
        {"PROVIDER", 17}, {"query", 18},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.number, KVRL_trace_category_number(c.name)) << c.name;
        std::string upper(c.name);
        for (char &ch : upper) {
            ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        }
        EXPECT_EQ(upper, KVRL_trace_category_name(c.number));
    }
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
    EXPECT_EQ(0, KVRL_trace_disabled_5(99));
    KVRL_trace_disabled_6(KVRL_TRACE_CATEGORY_HTTP, &x);
    EXPECT_EQ(0, x);
}

TEST(Trace, PrintableForm) {
    kvrl_test::Opener o;
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\n"},
        {"ab\n", "ab\n"},
        {std::string("a\tb\r\0c\x7F" "d", 8), "a b  c d\n"},
        {"x\ny", "x\ny\n"},
        {"\xC3\xA4", "\xC3\xA4\n"},   // bytes above 127 are no control characters
        {std::string(200, '\x01'), std::string(200, ' ') + "\n"},   // longer than any fixed scratch
    };
    for (const auto &c : cases) {
        size_t n = 0;
        char *p = kvrl_trace_printable(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), &n);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.out, std::string(p, n));
        KOVREL_free(p);
    }
}

}  // namespace
