/*
 * Parses JSON text into a tree of Json values by recursive descent and converts between bytes and
 * hex. A parse makes one pass with a single cursor: a value is read, containers recurse for their
 * elements, and then nothing but whitespace may remain. Syntax errors, accessors called on the
 * wrong kind and bad hex throw std::runtime_error, so a caller sees a message rather than a
 * default value. Lookup of an absent object key is the exception and yields a null value.
 */
#include "test/support/json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KOVREL_TEST_VECTORS
// This fallback is relative, so it resolves against the working directory of the running program.
// A definition supplied by the build must be a string literal, as vector_path builds a std::string
// from it.
#define KOVREL_TEST_VECTORS "test/vectors"
#endif

namespace kvrl_test {

// Holds the text by reference, so the string must outlive the parser. It fills Json's private
// members directly, which the friend declaration in Json permits.
class JsonParser {
  public:
    explicit JsonParser(const std::string &t) : t_(t) {}

    // Picks the kind from the first character after whitespace and leaves the cursor just past the
    // value. Trailing whitespace is left for the caller to skip.
    Json value() {
        ws();
        if (i_ >= t_.size()) {
            fail("unexpected end");
        }
        char c = t_[i_];
        Json j;
        if (c == '{') {
            j.kind_ = Json::Kind::Object;
            ++i_;
            ws();
            if (peek() == '}') {
                ++i_;
                return j;
            }
            for (;;) {
                ws();
                std::string k = string();
                ws();
                expect(':');
                // emplace does not overwrite, so the first of two equal keys wins: {"a":1,"a":2}
                // keeps 1.
                j.o_.emplace(std::move(k), value());
                ws();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}');
                return j;
            }
        }
        if (c == '[') {
            j.kind_ = Json::Kind::Array;
            ++i_;
            ws();
            if (peek() == ']') {
                ++i_;
                return j;
            }
            for (;;) {
                // After a comma another value must follow, so "[1,]" fails here on the ']' as an
                // unexpected character.
                j.a_.push_back(value());
                ws();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect(']');
                return j;
            }
        }
        if (c == '"') {
            j.kind_ = Json::Kind::String;
            j.s_ = string();
            return j;
        }
        // compare clamps its range to the end of the text, so a cut-off word such as "tru" is a
        // mismatch and not an out-of-range read.
        if (t_.compare(i_, 4, "true") == 0) {
            i_ += 4;
            j.kind_ = Json::Kind::Bool;
            j.b_ = true;
            return j;
        }
        if (t_.compare(i_, 5, "false") == 0) {
            i_ += 5;
            j.kind_ = Json::Kind::Bool;
            return j;
        }
        if (t_.compare(i_, 4, "null") == 0) {
            // A new Json already has kind Null, so only the cursor needs to move.
            i_ += 4;
            return j;
        }
        size_t end = i_;
        while (end < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[end])) || t_[end] == '-' ||
                                   t_[end] == '+' || t_[end] == '.' || t_[end] == 'e' || t_[end] == 'E')) {
            ++end;
        }
        if (end == i_) {
            fail("unexpected character");
        }
        j.kind_ = Json::Kind::Number;
        // Numbers are held as double, so integers are exact only up to 2^53 in magnitude.
        j.n_ = std::strtod(t_.substr(i_, end - i_).c_str(), nullptr);
        i_ = end;
        return j;
    }

    void done() {
        ws();
        if (i_ != t_.size()) {
            fail("trailing characters");
        }
    }

  private:
    // The NUL returned at the end matches no punctuation the parser looks for, so truncated input
    // ends in expect's error.
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    void ws() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) {
            ++i_;
        }
    }
    void expect(char c) {
        if (peek() != c) {
            fail(std::string("expected ") + c);
        }
        ++i_;
    }
    [[noreturn]] void fail(const std::string &why) const {
        throw std::runtime_error("JSON: " + why + " at offset " + std::to_string(i_));
    }
    // Appends one code point as one to four bytes, the lead byte carrying the top bits and each
    // later byte six more. For example, 0xE9 becomes 0xC3 0xA9.
    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c != '\\') {
                // Bytes outside escapes are copied unchanged, so UTF-8 in the text passes through.
                out += c;
                continue;
            }
            char e = t_[i_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                unsigned cp = static_cast<unsigned>(std::stoul(t_.substr(i_, 4), nullptr, 16));
                i_ += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(i_, 2, "\\u") == 0) {
                    unsigned lo = static_cast<unsigned>(std::stoul(t_.substr(i_ + 2, 4), nullptr, 16));
                    i_ += 6;
                    // Joins a surrogate pair, ten bits from each half: D83D DE00 gives 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                // Covers the quote, backslash and slash, which stand for themselves.
                out += e;
                break;
            }
        }
        expect('"');
        return out;
    }

    const std::string &t_;
    size_t i_ = 0;
};

Json Json::parse(const std::string &text) {
    JsonParser p(text);
    Json j = p.value();
    p.done();
    return j;
}

Json Json::parse_file(const std::string &path) {
    // Binary mode keeps the bytes as stored, so error offsets match the file.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot open " + path);
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str());
}

bool Json::boolean() const {
    if (kind_ != Kind::Bool) throw std::runtime_error("JSON: not a boolean");
    return b_;
}
double Json::number() const {
    if (kind_ != Kind::Number) throw std::runtime_error("JSON: not a number");
    return n_;
}
// Drops any fraction toward zero: 2.9 gives 2.
long long Json::integer() const { return static_cast<long long>(number()); }
const std::string &Json::str() const {
    if (kind_ != Kind::String) throw std::runtime_error("JSON: not a string");
    return s_;
}
const std::vector<Json> &Json::array() const {
    if (kind_ != Kind::Array) throw std::runtime_error("JSON: not an array");
    return a_;
}
const std::map<std::string, Json> &Json::object() const {
    if (kind_ != Kind::Object) throw std::runtime_error("JSON: not an object");
    return o_;
}
const Json &Json::operator[](const std::string &key) const {
    // Static, so the reference returned for an absent key stays valid after the call. Indexing
    // that null by another key throws, because object() accepts only objects.
    static const Json null_value;
    auto it = object().find(key);
    return it == o_.end() ? null_value : it->second;
}
bool Json::has(const std::string &key) const { return kind_ == Kind::Object && o_.count(key) != 0; }
size_t Json::size() const { return kind_ == Kind::Array ? a_.size() : kind_ == Kind::Object ? o_.size() : 0; }
// An absent member throws "not a string" here, since the lookup yields null.
std::vector<uint8_t> Json::hex(const std::string &key) const { return from_hex((*this)[key].str()); }

std::vector<uint8_t> from_hex(const std::string &hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad hex digit");
    };
    std::string h;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) h += c;
    }
    // Counted after whitespace is dropped, so digits may be grouped freely.
    if (h.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::vector<uint8_t> out(h.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out[i] = static_cast<uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
    }
    return out;
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string vector_path(const std::string &relative) { return std::string(KOVREL_TEST_VECTORS) + "/" + relative; }

}  // namespace kvrl_test
