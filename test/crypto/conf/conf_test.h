// Test support for the configuration layer: loading texts, reading what
// they gave, the error they left, and files under a temporary "Vossik:".
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>

#include "test/support/opener.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace kvrl_test {

// An object and the outcome of one load into it.
struct Loaded {
    CONF *conf = nullptr;
    int ok = 0;
    long line = -1;  // the line a failed load reported; -1 when untouched
};

inline int load_into(CONF *conf, const std::string &text, long *line) {
    BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    const int ok = NCONF_load_bio(conf, in, line);
    BIO_free(in);
    return ok;
}

inline Loaded load_text(const std::string &text) {
    Loaded l;
    l.conf = NCONF_new(nullptr);
    l.ok = load_into(l.conf, text, &l.line);
    return l;
}

// The value of name in section, or nothing; errors of a miss are dropped.
inline std::optional<std::string> value_of(const CONF *conf, const char *section, const char *name) {
    (void)ERR_place_mark();
    const char *v = NCONF_get_string(conf, section, name);
    (void)ERR_unwind_to_mark();
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// The newest error and its data.
struct Raised {
    uint32_t code = 0;
    std::string data;
};
inline Raised newest_error() {
    const char *data = nullptr;
    int flags = 0;
    Raised r;
    r.code = ERR_peek_newest_with_data(&data, &flags);
    if (data != nullptr && (flags & ERR_DATA_TEXT) != 0) {
        r.data = data;
    }
    return r;
}
// Takes every error off the queue: (library, reason) pairs, oldest first.
inline std::vector<std::pair<int, int>> drain_errors() {
    std::vector<std::pair<int, int>> out;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        out.emplace_back(ERR_CODE_LIB(e), ERR_CODE_REASON(e));
    }
    return out;
}
inline bool has_error(const std::vector<std::pair<int, int>> &errors, int lib, int reason) {
    for (const auto &e : errors) {
        if (e.first == lib && e.second == reason) {
            return true;
        }
    }
    return false;
}

inline bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A test with an opener and a temporary directory that stands for
// "Vossik:"; environment variables the test sets are put back.
class ConfFiles : public OpenerTest {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvrl-conf-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        set_env("KOVREL_HOST_ROOT", dir_.c_str());
        ERR_clear_all();
    }
    void TearDown() override {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
        EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str()));
    }
    // Sets (or, for null, removes) a variable until the end of the test.
    void set_env(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::string host(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const std::string &text) const {
        std::ofstream f(host(name), std::ios::binary);
        f << text;
    }
    void mkdir(const std::string &name) const { ASSERT_EQ(0, ::mkdir(host(name).c_str(), 0700)); }

    std::string dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kvrl_test
