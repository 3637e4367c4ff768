/*
 * Makes repeatable input bytes and runs the base64 command as a peer codec. encode() and decode()
 * both go through run(), which hands the data over in one temporary file and collects the result
 * from another. Each file lasts as long as its File object, so run() reads the output before
 * returning.
 */
#include "test/crypto/evp/base64_test.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace base64_test {

std::string bytes_0_to_99() {
    std::string s;
    for (int i = 0; i < 100; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Zero would stay zero under the shifts and XORs, so the low bit is forced on; seeds 2 and 3
    // thus give the same bytes.
    uint32_t x = seed | 1;
    for (auto &c : s) {
        x ^= x << 13;  // xorshift32
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

Coreutils::File::File(const std::string &contents) {
    char tmpl[] = "/tmp/kvrl-b64-XXXXXX";
    const int fd = mkstemp(tmpl);
    // On failure path stays empty, which run() checks and the destructor takes as nothing to
    // remove.
    if (fd >= 0) {
        path = tmpl;
        const ssize_t w = ::write(fd, contents.data(), contents.size());
        (void)w;
        ::close(fd);
    }
}

Coreutils::File::~File() {
    if (!path.empty()) {
        std::remove(path.c_str());
    }
}

std::string Coreutils::read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // An empty file and one that can't be opened both yield an empty string.
    s << f.rdbuf();
    return s.str();
}

bool Coreutils::available() { return std::system("base64 --version >/dev/null 2>&1") == 0; }

namespace {

bool run(const char *options, const std::string &in, std::string *out) {
    Coreutils::File input(in);
    Coreutils::File output("");
    if (input.path.empty() || output.path.empty()) {
        return false;
    }
    const std::string cmd = std::string("base64 ") + options + " < '" + input.path + "' > '" + output.path + "'";
    // Returning here leaves *out untouched.
    if (std::system(cmd.c_str()) != 0) {
        return false;
    }
    *out = Coreutils::read_file(output.path);
    return true;
}

}  // namespace

// 48 bytes fill a line, so 100 bytes give lines of 64, 64 and 8 characters.
bool Coreutils::encode(const std::string &data, std::string *text) { return run("-w 64", data, text); }
bool Coreutils::decode(const std::string &text, std::string *data) { return run("-d", text, data); }

}  // namespace base64_test
