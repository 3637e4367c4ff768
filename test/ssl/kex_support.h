// Shared helpers of the key-exchange and key-schedule tests: a connection
// whose installed keys and key-log lines are captured, and a reader of the
// TLS 1.3 example traces' text.
#pragma once

#include "layer_capture.h"
#include "ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "ssl/ssl_ciph.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kex_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes &b) { return kvrl_test::to_hex(b); }
inline std::string hex(const uint8_t *p, size_t n) { return kvrl_test::to_hex(p, n); }

// One installation handed to the record layer, copied.
using Installed = ssl_test::NewLayer;

// The key-log lines the callback received (a test runs one connection at
// a time).
inline std::vector<std::string> &log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_line(const SSL *, const char *line) { log_lines().push_back(line); }

// A connection of the given method with a fresh session whose new record
// layers are captured.
class KexTest : public kvrl_test::OpenerTest {
  protected:
    void open(kvrl::ssl::Method m) {
        ctx_ = SSL_CTX_create(ssl_test::method(m));
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = ssl_test::conn(s_);
        sc_->session = SSL_SESSION_create();
        ASSERT_NE(sc_->session, nullptr);
        // The transcript starts as the handshake set-up starts it.
        ASSERT_EQ(1, kvrl::ssl::transcript_reset(sc_));
        capture_.attach(sc_);
        log_lines().clear();
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        log_lines().clear();
    }
    void use_suite(const SSL_CIPHER_SUITE *c) {
        sc_->tls_state.new_suite = c;
        sc_->session->cipher = c;
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    ssl_test::LayerCapture capture_;
    std::vector<Installed> &installed_ = capture_.installed;
};

// The example traces: numbered sections of steps ("{server}  derive
// secret ..."), each with named octet strings.
struct TraceStep {
    std::string side, title;
    std::map<std::string, Bytes> fields;
    bool has(const std::string &f) const { return fields.count(f) != 0; }
};

class Trace {
  public:
    static Trace load() {
        std::ifstream in(kvrl_test::vector_path("tls13-traces/draft-ietf-tls-tls13-vectors-latest.txt"));
        Trace t;
        const std::regex section(R"(^(\d+)\.  \S.*$)");
        const std::regex step(R"(^   \{(client|server)\}  (.*)$)");
        const std::regex field(R"(^      (\S.*?) \((\d+) octets\):\s*(.*)$)");
        const std::regex more(R"(^         ([0-9a-f ]+)$)");
        std::string line;
        int current = 0;
        TraceStep *st = nullptr;
        std::string name;
        std::string digits;
        auto flush = [&] {
            if (st != nullptr && !name.empty()) {
                std::string h;
                for (char c : digits) {
                    if (c != ' ') {
                        h += c;
                    }
                }
                st->fields[name] = kvrl_test::from_hex(h);
            }
            name.clear();
            digits.clear();
        };
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, section)) {
                flush();
                current = std::stoi(m[1]);
                st = nullptr;
            } else if (std::regex_match(line, m, step)) {
                flush();
                t.sections_[current].push_back({m[1], m[2], {}});
                st = &t.sections_[current].back();
            } else if (st != nullptr && std::regex_match(line, m, field)) {
                flush();
                name = m[1];
                digits = m[3] == "(empty)" ? std::string() : std::string(m[3]);
            } else if (!name.empty() && std::regex_match(line, m, more)) {
                digits += " " + std::string(m[1]);
            } else if (!name.empty() && !line.empty() && line[0] != ' ') {
                // A page break: the field goes on after it.
            } else if (!name.empty() && line.empty()) {
                // Blank lines end nothing by themselves (page breaks hold
                // several); the next field or step does.
            }
        }
        flush();
        return t;
    }
    const std::vector<TraceStep> &section(int n) const { return sections_.at(n); }

  private:
    std::map<int, std::vector<TraceStep>> sections_;
};

// The first step of the side (any side for an empty one) whose title starts
// with the text and that has the field; null when there is none.
inline const TraceStep *find_step(const std::vector<TraceStep> &steps, const std::string &side,
                                  const std::string &title, const std::string &field) {
    for (const TraceStep &s : steps) {
        if ((side.empty() || s.side == side) && s.title.rfind(title, 0) == 0 && s.has(field)) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace kex_test
