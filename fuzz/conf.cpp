// Configuration files: whatever loads is written back as configuration
// text (every byte escaped or quoted) and loads again to the same sections
// and entries in the same order; numbers, lists and the modules it names
// are run on what it holds.
//
// Includes would read the file system, so inputs that could spell
// "include" (even across continued lines) are left out.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Entry {
    std::string name, value;
    bool operator==(const Entry &) const = default;
};
struct Section {
    std::string name;
    std::vector<Entry> entries;
    bool operator==(const Section &) const = default;
};

bool may_include(std::span<const uint8_t> data) {
    std::string s;
    for (const uint8_t b : data) {
        if (b != '\\' && b != '\r' && b != '\n') {
            s += static_cast<char>(b);
        }
    }
    return s.find("include") != std::string::npos;
}

std::vector<Section> sections_of(const CONF *conf) {
    std::vector<Section> out;
    KOVREL_SK *names = NCONF_list_sections(conf);
    FUZZ_CHECK(names != nullptr);
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        Section s{static_cast<const char *>(KOVREL_sk_get(names, i)), {}};
        KOVREL_SK *list = NCONF_get_section(conf, s.name.c_str());
        FUZZ_CHECK(list != nullptr);
        for (int j = 0; j < KOVREL_sk_count(list); ++j) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(list, j));
            FUZZ_CHECK(v->name != nullptr && v->value != nullptr && s.name == v->section);
            s.entries.push_back({v->name, v->value});
        }
        out.push_back(std::move(s));
    }
    KOVREL_sk_release(names);
    return out;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Text that reads back as s: letters and digits as they are, line ends,
// tabs and backspaces as escapes, blanks in quotes (blanks ends the text
// would lose), every other byte behind an escape character.
std::string escaped(std::string_view s, bool blanks_quoted) {
    std::string out;
    for (const char c : s) {
        if (is_alnum(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == ' ' && blanks_quoted) {
            out += "' '";
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Names are written as they were read: a key keeps its escape characters.
std::string text_of(const std::vector<Section> &sections) {
    std::string out = ".pragma dollarid:on\n";
    for (const Section &s : sections) {
        out += "[" + escaped(s.name, false) + "]\n";
        for (const Entry &e : s.entries) {
            out += e.name + " = " + escaped(e.value, true) + "\n";
        }
    }
    return out;
}

int count_elements(const char *, int, void *n) {
    ++*static_cast<int *>(n);
    return 1;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (may_include(data)) {
        return;
    }
    ERR_clear_all();
    BIO *in =
        BIO_new_mem_buf(data.empty() ? "" : static_cast<const void *>(data.data()), static_cast<int>(data.size()));
    FUZZ_CHECK(in != nullptr);
    CONF *conf = NCONF_new(nullptr);
    FUZZ_CHECK(conf != nullptr);
    long line = -1;
    const int ok = NCONF_load_bio(conf, in, &line);
    BIO_free(in);
    if (ok == 0) {
        FUZZ_CHECK(line >= 0);
        FUZZ_CHECK(NCONF_get_section(conf, "default") == nullptr);
        NCONF_free(conf);
        ERR_clear_all();
        return;
    }
    const std::vector<Section> sections = sections_of(conf);
    const std::string text = text_of(sections);
    CONF *again = NCONF_new(nullptr);
    BIO *back = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    FUZZ_CHECK(NCONF_load_bio(again, back, nullptr) == 1);
    BIO_free(back);
    FUZZ_CHECK(sections_of(again) == sections);
    NCONF_free(again);

    for (const Section &s : sections) {
        for (const Entry &e : s.entries) {
            long n = 0;
            if (NCONF_get_number_e(conf, s.name.c_str(), e.name.c_str(), &n) == 1) {
                FUZZ_CHECK(n >= 0 && n <= 2147483647L);
            }
            int elements = 0;
            FUZZ_CHECK(CONF_parse_list(e.value.c_str(), ',', 1, count_elements, &elements) == 1);
            FUZZ_CHECK(elements >= 1);
        }
    }
    (void)CONF_modules_load(conf, nullptr, CONF_MFLAGS_NO_DSO);
    CONF_modules_end_all();
    NCONF_free(conf);
    ERR_clear_all();
}
