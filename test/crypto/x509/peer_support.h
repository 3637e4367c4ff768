// What the request, revocation-list and SPKAC tests share: fixtures from
// the vector directory, DER of a record, and the peer tools (GnuTLS's
// certtool, Botan's CLI) run over temporary files.
#pragma once

#include "test/support/json.h"

#include <gtest/gtest.h>

#include <kovrel/crypto.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<uint8_t>;

inline Bytes read_vector(const std::string &relative) {
    std::ifstream in(vector_path(relative), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The DER of a record through its i2d function; empty when it fails.
template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KOVREL_free(out);
    return b;
}

inline bool tool_present(const char *probe) { return std::system(probe) == 0; }
inline bool have_certtool() { return tool_present("certtool --version >/dev/null 2>&1"); }
inline bool have_botan() { return tool_present("botan version >/dev/null 2>&1"); }

// A temporary file removed with the object.
class TempFile {
  public:
    explicit TempFile(const Bytes &content = {}) {
        char name[] = "/tmp/kovrel-x509crl-XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                ADD_FAILURE() << "cannot write " << path_;
            }
            close(fd);
        }
    }
    explicit TempFile(const std::string &text) : TempFile(Bytes(text.begin(), text.end())) {}
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }
    Bytes bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string text() const {
        const Bytes b = bytes();
        return std::string(b.begin(), b.end());
    }

  private:
    std::string path_;
};

// Runs a shell command; its exit status and what it wrote to stdout.
struct Ran {
    int status = -1;
    std::string out;
};
inline Ran run(const std::string &cmd) {
    Ran r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        r.out.append(buf.data(), n);
    }
    r.status = pclose(p);
    return r;
}

// DER as a PEM block with the given label (Botan's CLI reads keys as PEM).
inline std::string pem_of(const Bytes &der, const char *label) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
        const uint32_t v = (uint32_t{der[i]} << 16) | (i + 1 < der.size() ? uint32_t{der[i + 1]} << 8 : 0) |
                           (i + 2 < der.size() ? uint32_t{der[i + 2]} : 0);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? kAlphabet[v & 63] : '=';
    }
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) {
        pem += b64.substr(i, 64) + "\n";
    }
    return pem + "-----END " + label + "-----\n";
}

// Base64 text (whitespace and padding skipped) as bytes.
inline Bytes from_base64(const std::string &text) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else {
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

}  // namespace kvrl_test
