// GnuTLS's certtool as a test peer: what it writes back after reading DER.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kvrl_test {

// What certtool writes back in DER after reading der with the option ("-k"
// for a private key, "--dh-info" for DH parameters): empty when it refuses
// the input, none when certtool is not installed.
inline std::optional<std::vector<uint8_t>> certtool_rewrites(const std::vector<uint8_t> &der, const char *option) {
    if (std::system("certtool --version >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    char in[] = "/tmp/kovrel-certtool-in-XXXXXX", out[] = "/tmp/kovrel-certtool-out-XXXXXX";
    const int fi = mkstemp(in), fo = mkstemp(out);
    if (fi < 0 || fo < 0) {
        ADD_FAILURE() << "no temporary file";
        return std::vector<uint8_t>();
    }
    const bool written = write(fi, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fi);
    close(fo);
    const std::string cmd = std::string("certtool ") + option + " --inder --infile " + in + " --outder --outfile " +
                            out + " >/dev/null 2>&1";
    std::vector<uint8_t> back;
    if (written && std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        back.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(in);
    std::remove(out);
    return back;
}

}  // namespace kvrl_test
