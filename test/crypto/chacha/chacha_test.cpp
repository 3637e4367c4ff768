// ChaCha20: RFC 8439 known answers over every form, each form against the
// integer form, the 32-bit counter contract, and the form the front end
// runs.
#include "test/crypto/cpu_forms.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"

#include "internal/chacha.h"
#include "internal/cpu.h"
#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl::chacha::ctr32_f;
using kvrl::chacha::Form;
using kvrl_test::pattern;

void key_words(const std::vector<uint8_t> &key, uint32_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = kvrl::load_le32(key.data() + 4 * i);
    }
}

// The RFC 8439 keystream examples, out of place, in place and back again.
void check_rfc8439(ctr32_f ctr32) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rfc8439.json"));
    for (const auto &t : doc["chacha20"].array()) {
        SCOPED_TRACE(t["name"].str());
        uint32_t key[8];
        key_words(t.hex("key"), key);
        auto nonce = t.hex("nonce");
        const uint32_t counter[4] = {static_cast<uint32_t>(t["counter"].integer()), kvrl::load_le32(&nonce[0]),
                                     kvrl::load_le32(&nonce[4]), kvrl::load_le32(&nonce[8])};
        auto pt = t.hex("plaintext");
        std::vector<uint8_t> out(pt.size());
        ctr32(out.data(), pt.data(), pt.size(), key, counter);
        EXPECT_EQ(t["ciphertext"].str(), kvrl_test::to_hex(out));
        ctr32(out.data(), out.data(), out.size(), key, counter);
        EXPECT_EQ(pt, out);
    }
}

using ChaCha20 = kvrl_test::FormTest<Form>;

TEST_P(ChaCha20, Rfc8439KnownAnswers) {
    KVRL_SKIP_ABSENT_FORM(GetParam());
    check_rfc8439(GetParam().ctr32);
}

// Each form agrees with the integer form byte for byte on every length
// around the block and four-block boundaries, in place and not.
TEST_P(ChaCha20, AgreesWithTheIntegerFormOnEveryLength) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const uint32_t key[8] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                             0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    const uint32_t counter[4] = {7, 0x09000000, 0x4a000000, 0};
    auto in = pattern(1100, 1);
    for (size_t len : {0, 1, 63, 64, 65, 255, 256, 257, 300, 320, 321, 511, 512, 513, 767, 1024, 1100}) {
        std::vector<uint8_t> want(len);
        kvrl::chacha20_ctr32_int(want.data(), in.data(), len, key, counter);
        SCOPED_TRACE("len " + std::to_string(len));
        std::vector<uint8_t> got(len);
        form.ctr32(got.data(), in.data(), len, key, counter);
        EXPECT_EQ(want, got);
        std::vector<uint8_t> inplace(in.begin(), in.begin() + static_cast<long>(len));
        form.ctr32(inplace.data(), inplace.data(), len, key, counter);
        EXPECT_EQ(want, inplace);
    }
}

// At every alignment of input and output (the vector form loads and
// stores 16 bytes at a time), the bytes around the output untouched.
TEST_P(ChaCha20, AnyAlignment) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    const uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t counter[4] = {1, 2, 3, 4};
    const auto in = pattern(600, 3);
    for (size_t len : {256u, 300u, 513u}) {
        std::vector<uint8_t> want(len);
        kvrl::chacha20_ctr32_int(want.data(), in.data(), len, key, counter);
        for (size_t ia : {0u, 1u, 5u, 15u}) {
            for (size_t oa : {0u, 3u, 8u}) {
                alignas(16) uint8_t src[640], dst[640];
                std::memcpy(src + ia, in.data(), len);
                std::memset(dst, 0xEE, sizeof dst);
                form.ctr32(dst + 16 + oa, src + ia, len, key, counter);
                EXPECT_EQ(std::vector<uint8_t>(dst + 16 + oa, dst + 16 + oa + len), want)
                    << len << " " << ia << "/" << oa;
                EXPECT_EQ(dst[15 + oa], 0xEE);
                EXPECT_EQ(dst[16 + oa + len], 0xEE);
            }
        }
    }
}

// Word 0 wraps to 0 with no carry into word 1, in every form, also across
// the four-block steps of the vector form.
TEST_P(ChaCha20, BlockCounterWrapsWithoutCarry) {
    const Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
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
        std::vector<uint8_t> got(len);
        form.ctr32(got.data(), zeros.data(), len, key, counter);
        EXPECT_EQ(want, got);
        EXPECT_EQ(start, counter[0]);
        EXPECT_EQ(0x11111111u, counter[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ChaCha20, ::testing::ValuesIn(kvrl::chacha::kForms), kvrl_test::form_name<Form>);

// The front end runs the AltiVec form (PowerPC) or the SSSE3 form (x86-64)
// where the capability word allows it and the integer form elsewhere; its results are those of the forms.
class ChaCha20FrontEnd : public kvrl_test::InitedOpenerTest {};

TEST_F(ChaCha20FrontEnd, RunsTheFormTheCapabilityWordAllows) {
#if defined(KOVREL_HAVE_ALTIVEC)
    EXPECT_STREQ("vmx", kvrl::chacha::form_for(KOVREL_PPC_ALTIVEC).name);
    EXPECT_STREQ("vmx", kvrl::chacha::form_for(KOVREL_PPC_ALTIVEC | KOVREL_PPC_FPU).name);
#else
    EXPECT_STREQ("int", kvrl::chacha::form_for(KOVREL_PPC_ALTIVEC).name);
#endif
#if defined(__x86_64__)
    EXPECT_STREQ("ssse3", kvrl::chacha::form_for(KVRL_CAP_HOST_SSSE3).name);
    EXPECT_STREQ("ssse3", kvrl::chacha::form_for(KVRL_CAP_HOST_SSSE3 | KVRL_CAP_HOST_PCLMUL).name);
#else
    EXPECT_STREQ("int", kvrl::chacha::form_for(KVRL_CAP_HOST_SSSE3).name);
#endif
    EXPECT_STREQ("int", kvrl::chacha::form_for(0).name);
    EXPECT_STREQ("int", kvrl::chacha::form_for(KOVREL_PPC_FPU | KOVREL_PPC_FPU64).name);
    EXPECT_TRUE(runs(kvrl::chacha::form_for(kvrl_cpu_caps()), kvrl_cpu_caps()));
    check_rfc8439(kvrl_chacha20_ctr32);
}

}  // namespace
