// ChaCha20: RFC 8439 known answers over every form present, the forms
// against each other, and the 32-bit counter contract.
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/chacha.h"
#include "internal/cpu.h"
#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Fn = void (*)(uint8_t *, const uint8_t *, size_t, const uint32_t *, const uint32_t *);

struct Form {
    const char *name;
    Fn fn;
};

// Every form this build and processor can run; the front end is one of
// them, whatever the capability word picks.
std::vector<Form> forms() {
    std::vector<Form> f = {{"front end", kvrl_chacha20_ctr32}, {"integer", kvrl::chacha20_ctr32_int}};
#if defined(KOVREL_HAVE_ALTIVEC)
    if ((kvrl_cpu_caps() & KOVREL_PPC_ALTIVEC) != 0) {
        f.push_back({"altivec", kvrl::chacha20_ctr32_vmx});
    }
#endif
    return f;
}

void key_words(const std::vector<uint8_t> &key, uint32_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = kvrl::load_le32(key.data() + 4 * i);
    }
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

class ChaCha20 : public kvrl_test::OpenerTest {};

TEST_F(ChaCha20, Rfc8439KnownAnswersEveryForm) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    for (const auto &form : forms()) {
        for (const auto &t : doc["chacha20"].array()) {
            SCOPED_TRACE(form.name + std::string(" ") + t["name"].str());
            uint32_t key[8];
            key_words(t.hex("key"), key);
            auto nonce = t.hex("nonce");
            const uint32_t counter[4] = {static_cast<uint32_t>(t["counter"].integer()), kvrl::load_le32(&nonce[0]),
                                         kvrl::load_le32(&nonce[4]), kvrl::load_le32(&nonce[8])};
            auto pt = t.hex("plaintext");
            std::vector<uint8_t> out(pt.size());
            form.fn(out.data(), pt.data(), pt.size(), key, counter);
            EXPECT_EQ(t["ciphertext"].str(), kvrl_test::to_hex(out));
            // In place, and back again.
            form.fn(out.data(), out.data(), out.size(), key, counter);
            EXPECT_EQ(pt, out);
        }
    }
}

// The forms must agree byte for byte on every length around the block and
// four-block boundaries, in place and not.
TEST_F(ChaCha20, FormsAgreeOnEveryLength) {
    const uint32_t key[8] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                             0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    const uint32_t counter[4] = {7, 0x09000000, 0x4a000000, 0};
    auto in = pattern(1100, 1);
    auto all = forms();
    for (size_t len : {0, 1, 63, 64, 65, 255, 256, 257, 300, 511, 512, 513, 767, 1024, 1100}) {
        std::vector<uint8_t> want(len);
        kvrl::chacha20_ctr32_int(want.data(), in.data(), len, key, counter);
        for (const auto &form : all) {
            SCOPED_TRACE(std::string(form.name) + " len " + std::to_string(len));
            std::vector<uint8_t> got(len);
            form.fn(got.data(), in.data(), len, key, counter);
            EXPECT_EQ(want, got);
            std::vector<uint8_t> inplace(in.begin(), in.begin() + static_cast<long>(len));
            form.fn(inplace.data(), inplace.data(), len, key, counter);
            EXPECT_EQ(want, inplace);
        }
    }
}

// Word 0 wraps to 0 with no carry into word 1, in every form, also across
// the four-block steps of the vector form.
TEST_F(ChaCha20, BlockCounterWrapsWithoutCarry) {
    const uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t start : {0xffffffffu, 0xfffffffeu, 0xfffffffdu}) {
        const uint32_t counter[4] = {start, 0x11111111, 0x22222222, 0x33333333};
        const size_t len = 64 * 6;
        auto zeros = std::vector<uint8_t>(len);
        // Expected: each block generated alone with its own wrapped counter.
        std::vector<uint8_t> want(len);
        for (size_t b = 0; b < 6; ++b) {
            const uint32_t c[4] = {static_cast<uint32_t>(start + b), counter[1], counter[2], counter[3]};
            kvrl::chacha20_ctr32_int(want.data() + 64 * b, zeros.data(), 64, key, c);
        }
        for (const auto &form : forms()) {
            SCOPED_TRACE(form.name);
            std::vector<uint8_t> got(len);
            form.fn(got.data(), zeros.data(), len, key, counter);
            EXPECT_EQ(want, got);
            EXPECT_EQ(start, counter[0]);
            EXPECT_EQ(0x11111111u, counter[1]);
        }
    }
}

}  // namespace
