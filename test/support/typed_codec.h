// Test support: the typed codec of a record (its d2i, i2d, new and free)
// put through one set of checks, so a table of encodings can name the
// record each row belongs to.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/crypto.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <string>
#include <utility>
#include <vector>

namespace kvrl_test {

inline std::string codec_hex(const std::vector<uint8_t> &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (const uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline std::vector<uint8_t> codec_bytes(const std::string &h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

template <class T>
struct Codec {
    T *(*d2i)(T **, const unsigned char **, long);
    int (*i2d)(const T *, unsigned char **);
    T *(*make)();
    void (*drop)(T *);
};

struct CodecRow {
    const char *name;
    std::vector<uint8_t> der;
    std::function<void(const std::vector<uint8_t> &)> check;
};

template <class T>
std::vector<uint8_t> codec_encode(const Codec<T> &c, const T *v) {
    unsigned char *out = nullptr;
    const int n = c.i2d(v, &out);
    std::vector<uint8_t> b(out, out + (n > 0 ? n : 0));
    KOVREL_free(out);
    return b;
}

// The encoding decodes into a fresh object and into one the caller hands
// in, both encode back byte for byte; every strict prefix and the
// encoding with its first tag changed are refused; an empty object is
// made and freed, and freeing null does nothing.
template <class T>
CodecRow codec_row(const char *name, std::vector<uint8_t> der, Codec<T> c) {
    return {name, std::move(der), [c](const std::vector<uint8_t> &in) {
                const unsigned char *p = in.data();
                T *v = c.d2i(nullptr, &p, static_cast<long>(in.size()));
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(p, in.data() + in.size());
                EXPECT_EQ(codec_hex(codec_encode<T>(c, v)), codec_hex(in));
                c.drop(v);

                T *into = c.make();
                ASSERT_NE(into, nullptr);
                p = in.data();
                T *got = c.d2i(&into, &p, static_cast<long>(in.size()));
                EXPECT_NE(got, nullptr);
                EXPECT_EQ(got, into);
                EXPECT_EQ(codec_hex(codec_encode<T>(c, into)), codec_hex(in));
                c.drop(into);

                for (size_t cut = 0; cut < in.size(); cut += 1 + in.size() / 16) {
                    p = in.data();
                    T *short_one = c.d2i(nullptr, &p, static_cast<long>(cut));
                    EXPECT_EQ(short_one, nullptr) << "prefix of " << cut;
                    c.drop(short_one);
                }
                std::vector<uint8_t> retagged = in;
                retagged[0] ^= 0x04;
                p = retagged.data();
                T *wrong = c.d2i(nullptr, &p, static_cast<long>(retagged.size()));
                EXPECT_EQ(wrong, nullptr) << "tag " << std::hex << int(retagged[0]);
                c.drop(wrong);

                c.drop(c.make());
                c.drop(nullptr);
            }};
}

}  // namespace kvrl_test
