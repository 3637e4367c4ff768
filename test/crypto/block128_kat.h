// Known answers of a 128-bit block cipher from a vector file ("ecb" cases:
// key, plaintext, ciphertext), both directions, between distinct buffers
// and in place.
#pragma once

#include "test/support/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvrl_test {

struct Cipher128 {
    std::function<void(const std::vector<uint8_t> &key)> set_key;
    std::function<void(const uint8_t *in, uint8_t *out)> encrypt;
    std::function<void(const uint8_t *in, uint8_t *out)> decrypt;
};

inline void check_ecb128_file(const Cipher128 &c, const std::string &file) {
    auto doc = Json::parse_file(vector_path(file));
    int run = 0;
    for (const auto &t : doc["ecb"].array()) {
        SCOPED_TRACE(t["key"].str());
        c.set_key(t.hex("key"));
        const auto pt = t.hex("plaintext"), ct = t.hex("ciphertext");
        std::vector<uint8_t> out(16), buf = pt;
        c.encrypt(pt.data(), out.data());
        EXPECT_EQ(ct, out);
        c.encrypt(buf.data(), buf.data());
        EXPECT_EQ(ct, buf);
        c.decrypt(ct.data(), out.data());
        EXPECT_EQ(pt, out);
        c.decrypt(buf.data(), buf.data());
        EXPECT_EQ(pt, buf);
        ++run;
    }
    EXPECT_GT(run, 0);
}

}  // namespace kvrl_test
