// The entropy pool: its sizes, the bytes it asks for, its refusals, the
// folding of additional input, and the platform's entropy and nonces.
#include "test/support/opener.h"

#include "platform/host/timer.h"

#include <kovrel/err.h>

#include "internal/mem.h"
#include "internal/rand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Pool = kvrl::Owned<RAND_POOL, kvrl_rand_pool_free>;
using RandPool = kvrl_test::OpenerTest;

struct Raised {
    int lib = 0, reason = 0;
    std::string data;
};

Raised take() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
    Raised r{static_cast<int>(ERR_CODE_LIB(e)), static_cast<int>(ERR_CODE_REASON(e) & 0xFFF),
             data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
    ERR_clear_all();
    return r;
}

TEST_F(RandPool, SizesAndTheBytesItAsksFor) {
    struct Case {
        int entropy;
        int secure;
        size_t min_len, max_len;
        unsigned int factor;
        size_t max_after, alloc_after, needed;
    };
    // clang-format off
    const Case cases[] = {
        {256, 1, 32, 100000, 1, 12288, 32, 32},
        {256, 1, 32, 100000, 4, 12288, 32, 128},
        {256, 0,  0,   1000, 1,  1000, 48, 32},
        {256, 0, 48,   1000, 1,  1000, 48, 48},
        {128, 0,  0,     20, 1,    20, 20, 16},
        {  0, 1, 16,     16, 1,    16, 16, 16},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.entropy) + "/" + std::to_string(c.min_len) + "/" + std::to_string(c.max_len));
        Pool p(kvrl_rand_pool_new(c.entropy, c.secure, c.min_len, c.max_len));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->max_len, c.max_after);
        EXPECT_EQ(p->alloc_len, c.alloc_after);
        EXPECT_EQ(kvrl_rand_pool_bytes_needed(p.get(), c.factor), c.needed);
    }
}

TEST_F(RandPool, RefusalsNameTheirCause) {
    Pool p(kvrl_rand_pool_new(256, 1, 0, 16));
    EXPECT_EQ(kvrl_rand_pool_bytes_needed(p.get(), 0), 0u);
    EXPECT_EQ(take().reason, RAND_R_ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(kvrl_rand_pool_bytes_needed(p.get(), 1), 0u);
    const Raised r = take();
    EXPECT_EQ(r.reason, RAND_R_RANDOM_POOL_OVERFLOW);
    EXPECT_EQ(r.data, "entropy_factor=1, entropy_needed=256, bytes_needed=32,pool->max_len=16, pool->len=0");
    unsigned char data[20] = {};
    EXPECT_EQ(kvrl_rand_pool_add(p.get(), data, 17, 0), 0);
    EXPECT_EQ(take().reason, RAND_R_ENTROPY_INPUT_TOO_LONG);
    EXPECT_EQ(kvrl_rand_pool_add_begin(p.get(), 17), nullptr);
    EXPECT_EQ(take().reason, RAND_R_RANDOM_POOL_OVERFLOW);
    EXPECT_EQ(kvrl_rand_pool_adin_mix_in(p.get(), data, 4), 0);
    EXPECT_EQ(take().reason, RAND_R_RANDOM_POOL_IS_EMPTY);
    // Bytes written in place must be committed, not added.
    unsigned char *at = kvrl_rand_pool_add_begin(p.get(), 4);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(kvrl_rand_pool_add(p.get(), at, 4, 32), 0);
    EXPECT_EQ(take().reason, ERR_R_INTERNAL_ERROR & 0xFFF);
    EXPECT_EQ(kvrl_rand_pool_add_end(p.get(), 4, 32), 1);
    EXPECT_EQ(kvrl_rand_pool_length(p.get()), 4u);
    EXPECT_EQ(kvrl_rand_pool_entropy(p.get()), 32u);
}

TEST_F(RandPool, AdditionalInputFoldsOntoTheBytes) {
    Pool p(kvrl_rand_pool_new(0, 0, 0, 64));
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(kvrl_rand_pool_add(p.get(), bytes, 16, 8), 1);
    unsigned char adin[20];
    std::memset(adin, 0xff, sizeof adin);
    ASSERT_EQ(kvrl_rand_pool_adin_mix_in(p.get(), adin, sizeof adin), 1);
    const unsigned char *b = kvrl_rand_pool_buffer(p.get());
    // Bytes 16 to 19 of the input fold back onto bytes 0 to 3.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b[i], i) << i;
    }
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(b[i], 0xff ^ i) << i;
    }
    EXPECT_EQ(kvrl_rand_pool_length(p.get()), 16u);
    EXPECT_EQ(kvrl_rand_pool_entropy(p.get()), 8u);
}

size_t g_short_calls = 0;
bool short_then_error(void *buf, size_t len, size_t *actual) {
    if (g_short_calls++ == 0) {
        std::memset(buf, 0x11, 10);
        *actual = len < 10 ? len : 10;
        return true;
    }
    *actual = 0;
    return false;
}

TEST_F(RandPool, OnlyTheEntropyUnitIsCredited) {
    {
        Pool p(kvrl_rand_pool_new(256, 1, 32, 12288));
        EXPECT_EQ(kvrl_pool_acquire_entropy(p.get()), 256u);
        EXPECT_EQ(kvrl_rand_pool_length(p.get()), 32u);
    }
    // Ten bytes, then an error: the pool stays short and credits nothing
    // else, so it has no entropy to give.
    g_short_calls = 0;
    hostos::testing::set_entropy_source(short_then_error);
    Pool p(kvrl_rand_pool_new(256, 1, 32, 12288));
    EXPECT_EQ(kvrl_pool_acquire_entropy(p.get()), 0u);
    EXPECT_EQ(kvrl_rand_pool_length(p.get()), 10u);
    EXPECT_EQ(kvrl_rand_pool_entropy(p.get()), 80u);
    hostos::testing::set_entropy_source(nullptr);
    unsigned char *out = nullptr;
    hostos::testing::set_entropy_source(short_then_error);
    g_short_calls = 1;
    ERR_clear_all();
    EXPECT_EQ(kvrl_rand_get_entropy(nullptr, &out, 256, 32, 12288), 0u);
    hostos::testing::set_entropy_source(nullptr);
    // A source that gives nothing is not an error of its own: the caller
    // sees the missing entropy.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    ERR_clear_all();
}

TEST_F(RandPool, NoncesCarryThePlatformRecordAndTheSalt) {
    struct Case {
        size_t max_len;
        size_t salt_len;
        size_t want;  // 0: refused
    };
    const Case cases[] = {{64, 8, 24}, {64, 0, 16}, {23, 8, 0}, {24, 8, 24}};
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.max_len) + "/" + std::to_string(c.salt_len));
        unsigned char *out = nullptr;
        const size_t n = kvrl_rand_get_nonce(nullptr, &out, 0, c.max_len, c.salt_len ? salt : nullptr, c.salt_len);
        EXPECT_EQ(n, c.want);
        if (n != 0) {
            EXPECT_EQ(0, std::memcmp(out + 16, salt, c.salt_len));
            kvrl_rand_cleanup_nonce(nullptr, out, n);
        } else {
            EXPECT_EQ(take().reason, RAND_R_ENTROPY_INPUT_TOO_LONG);
        }
    }
    // Two nonces a moment apart differ in their time.
    unsigned char *a = nullptr, *b = nullptr;
    hostos::testing::set_system_time(1000, 1);
    ASSERT_EQ(kvrl_rand_get_nonce(nullptr, &a, 0, 64, nullptr, 0), 16u);
    hostos::testing::set_system_time(1000, 2);
    ASSERT_EQ(kvrl_rand_get_nonce(nullptr, &b, 0, 64, nullptr, 0), 16u);
    hostos::testing::clear_system_time();
    EXPECT_NE(0, std::memcmp(a, b, 16));
    kvrl_rand_cleanup_nonce(nullptr, a, 16);
    kvrl_rand_cleanup_nonce(nullptr, b, 16);
}

}  // namespace
