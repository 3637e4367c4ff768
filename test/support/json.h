// Test support: a small JSON reader for the published test-vector files
// (Wycheproof, ACVP, ...), and hex helpers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvrl_test {

class Json {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    static Json parse(const std::string &text);  // throws std::runtime_error
    static Json parse_file(const std::string &path);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool boolean() const;
    double number() const;
    long long integer() const;
    const std::string &str() const;
    const std::vector<Json> &array() const;
    const std::map<std::string, Json> &object() const;

    // Object member (a null value when absent) and array element.
    const Json &operator[](const std::string &key) const;
    const Json &operator[](size_t i) const { return array().at(i); }
    bool has(const std::string &key) const;
    size_t size() const;

    // A string member decoded from hex.
    std::vector<uint8_t> hex(const std::string &key) const;

  private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    double n_ = 0;
    std::string s_;
    std::vector<Json> a_;
    std::map<std::string, Json> o_;
    friend class JsonParser;
};

std::vector<uint8_t> from_hex(const std::string &hex);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const std::vector<uint8_t> &v) { return to_hex(v.data(), v.size()); }

// The test-vector directory (test/vectors of the source tree).
std::string vector_path(const std::string &relative);

}  // namespace kvrl_test
