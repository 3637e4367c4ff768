// What the ASN.1 tests share: bytes from and to hexadecimal, owners of
// strings and BIOs, the text of a memory BIO, a time value over a text, and
// a recursive item for the nesting limits.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>

#include "internal/asn1_item.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace asn1_test {

inline std::vector<unsigned char> unhex(const std::string &h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex(const unsigned char *p, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

struct StringFree {
    void operator()(ASN1_STRING *s) const { ASN1_STRING_free(s); }
};
using Str = std::unique_ptr<ASN1_STRING, StringFree>;

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Everything a memory BIO holds, taken out of it.
inline std::string drain(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    std::string out(p != nullptr && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string());
    (void)BIO_ctrl(b, BIO_C_RESET, 0, nullptr);
    return out;
}

// A time value of that type over the text (not copied).
inline ASN1_TIME text_time(int type, const char *text) {
    ASN1_TIME t{};
    t.type = type;
    t.length = static_cast<int>(std::strlen(text));
    t.data = reinterpret_cast<unsigned char *>(const_cast<char *>(text));
    return t;
}

// Parses text as a time of type and converts it to seconds since 1970:
// posix is what it gives, kRefused for a text that is no valid time, or
// kNoSeconds for a valid one outside the calendar's years 0001 to 9999.
inline constexpr int64_t kRefused = -1;
inline constexpr int64_t kNoSeconds = -2;
inline void expect_time(int type, const char *text, int64_t posix) {
    SCOPED_TRACE(text);
    const ASN1_TIME t = text_time(type, text);
    struct tm tm;
    const int ok = ASN1_TIME_to_tm(&t, &tm);
    EXPECT_EQ(posix != kRefused, ok == 1);
    EXPECT_EQ(ok, ASN1_TIME_check(&t));
    if (ok) {
        int64_t p = 0;
        ASSERT_EQ(posix != kNoSeconds ? 1 : 0, KOVREL_tm_to_posix(&tm, &p));
        if (posix != kNoSeconds) {
            EXPECT_EQ(posix, p);
        }
    }
}

// Nest ::= SEQUENCE { inner Nest OPTIONAL }: values as deep as one likes.
struct Nest {
    Nest *inner;
};
inline const ASN1_ITEM *Nest_it();
inline constexpr ASN1_TEMPLATE kNestFields[] = {kvrl::asn1::tpl::optional(KVRL_ASN1_FIELD(Nest, inner, Nest))};
inline constexpr ASN1_ITEM kNest = kvrl::asn1::tpl::sequence(kNestFields, sizeof(Nest), "Nest");
inline const ASN1_ITEM *Nest_it() { return &kNest; }

}  // namespace asn1_test
