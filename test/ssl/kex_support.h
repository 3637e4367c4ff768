// Shared helpers of the key-exchange and key-schedule tests: a connection
// whose installed keys and key-log lines are captured, and a reader of the
// TLS 1.3 example traces' text.
#pragma once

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
struct Installed {
    int direction, level;
    Bytes secret, key, iv, mac_key, sn_key;
    size_t tag_len;
    std::string sn_cipher;  // the record-number cipher's name, or empty
};

// The key-log lines the callback received (a test runs one connection at
// a time).
inline std::vector<std::string> &log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_line(const SSL *, const char *line) { log_lines().push_back(line); }

inline int capture_keys(SSL_CONNECTION *, const SSL_NEW_KEYS *k, void *arg) {
    auto *out = static_cast<std::vector<Installed> *>(arg);
    Installed i{};
    i.direction = k->direction;
    i.level = k->level;
    i.key.assign(k->key, k->key + k->key_len);
    i.iv.assign(k->iv, k->iv + k->iv_len);
    i.tag_len = k->tag_len;
    if (k->secret != nullptr) {
        i.secret.assign(k->secret, k->secret + k->secret_len);
    }
    if (k->mac_key != nullptr) {
        i.mac_key.assign(k->mac_key, k->mac_key + k->mac_key_len);
    }
    if (k->sn_key != nullptr) {
        i.sn_key.assign(k->sn_key, k->sn_key + k->key_len);
    }
    if (k->sn_cipher != nullptr) {
        i.sn_cipher = EVP_CIPHER_get0_name(k->sn_cipher);
    }
    out->push_back(i);
    return 1;
}

// A connection of the given method with a fresh session and the key hook.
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
        sc_->kex.install_keys = capture_keys;
        sc_->kex.install_arg = &installed_;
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
    std::vector<Installed> installed_;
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
