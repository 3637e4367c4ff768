// SipHash: the reference vectors (64- and 128-bit SipHash-2-4), Wycheproof
// SipHash-1-3, 2-4 and 4-8, any split of the input, and the rules of the
// output size, the rounds and the final.
#include "internal/siphash.h"

#include "test/crypto/digest_support.h"
#include "test/support/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvrl_test::to_hex;

// Runs a whole computation in one go: size, init, update, final. Passing 0 for c and d selects the
// default rounds, 2 and 4. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::vector<uint8_t> sip(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg, size_t size, int c, int d) {
    SIPHASH_CTX ctx;
    // The size is set before init, so the context must already hold defined values at that point.
    std::memset(&ctx, 0, sizeof(ctx));
    EXPECT_EQ(1, kvrl_siphash_set_hash_size(&ctx, size));
    EXPECT_EQ(1, kvrl_siphash_init(&ctx, key.data(), c, d));
    kvrl_siphash_update(&ctx, msg.data(), msg.size());
    std::vector<uint8_t> out(size);
    EXPECT_EQ(1, kvrl_siphash_final(&ctx, out.data(), size));
    return out;
}

// Supplies both the key, 00 to 0f for n = 16, and the messages of the reference vectors.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

TEST(SipHash, ReferenceVectors) {
    std::ifstream in(kvrl_test::vector_path("siphash/reference_vectors.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream is(line);
        // A line holds the message length in bytes, the output size in bytes and the expected hex;
        // the message itself is rebuilt by counting(len).
        size_t len = 0, size = 0;
        std::string want;
        is >> len >> size >> want;
        EXPECT_EQ(want, to_hex(sip(counting(16), counting(len), size, 0, 0))) << len << " bytes, size " << size;
        ++count;
    }
    // An exact count, so a truncated file or a loop that ends early cannot pass unnoticed.
    EXPECT_EQ(128, count);
}

TEST(SipHash, Wycheproof) {
    struct File {
        const char *name;
        int c, d;
    };
    for (const File f :
         {File{"siphash_1_3_test", 1, 3}, File{"siphash_2_4_test", 2, 4}, File{"siphash_4_8_test", 4, 8}}) {
        const auto j =
            kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + f.name + ".json"));
        size_t count = 0;
        for (const auto &g : j["testGroups"].array()) {
            // tagSize is in bits, so 64 becomes the 8 bytes that sip expects.
            const size_t size = static_cast<size_t>(g["tagSize"].integer()) / 8;
            for (const auto &t : g["tests"].array()) {
                const bool match = to_hex(sip(t.hex("key"), t.hex("msg"), size, f.c, f.d)) == t["tag"].str();
                EXPECT_EQ(t["result"].str() == "valid", match) << f.name << " tcId " << t["tcId"].integer();
                ++count;
            }
        }
        EXPECT_GT(count, 30u) << f.name;
    }
}

TEST(SipHash, PiecesOfEverySize) {
    const auto key = counting(16);
    const auto msg = kvrl_test::pattern(100);
    for (size_t size : {8u, 16u}) {
        const std::string want = to_hex(sip(key, msg, size, 0, 0));
        // SipHash consumes 8-byte words, so the sizes from 1 to 15 cover pieces that only
        // part-fill a word, match it, or complete one and leave a rest.
        for (size_t piece = 1; piece <= 15; ++piece) {
            SIPHASH_CTX c;
            std::memset(&c, 0, sizeof(c));
            kvrl_siphash_set_hash_size(&c, size);
            kvrl_siphash_init(&c, key.data(), 0, 0);
            for (size_t off = 0; off < msg.size(); off += piece) {
                // The last piece is cut to what remains: with pieces of 7, 14 of them cover 98
                // bytes and the last has 2.
                kvrl_siphash_update(&c, msg.data() + off, std::min(piece, msg.size() - off));
            }
            std::vector<uint8_t> out(size);
            ASSERT_EQ(1, kvrl_siphash_final(&c, out.data(), size));
            EXPECT_EQ(want, to_hex(out)) << "pieces of " << piece << ", size " << size;
        }
    }
}

TEST(SipHash, HashSizeRules) {
    const auto key = counting(16);
    const auto msg = counting(15);
    SIPHASH_CTX c;
    std::memset(&c, 0, sizeof(c));
    // A zeroed context reports 0 because no size has been chosen. The refused 4 leaves that
    // unchanged, while an explicit 0 is accepted and selects the default of 16.
    EXPECT_EQ(0u, kvrl_siphash_hash_size(&c));
    EXPECT_EQ(0, kvrl_siphash_set_hash_size(&c, 4));
    EXPECT_EQ(0u, kvrl_siphash_hash_size(&c));
    EXPECT_EQ(1, kvrl_siphash_set_hash_size(&c, 0));
    EXPECT_EQ(16u, kvrl_siphash_hash_size(&c));

    // Setting the size after init is the same as before it, and setting it
    // back restores the 16-byte result.
    const std::string want8 = to_hex(sip(key, msg, 8, 0, 0));
    const std::string want16 = to_hex(sip(key, msg, 16, 0, 0));
    std::memset(&c, 0, sizeof(c));
    kvrl_siphash_init(&c, key.data(), 0, 0);
    // The 8- and 16-byte variants start from different internal states, so a change after init has
    // to correct the state as well as the output length. Here it still comes before the first
    // input.
    ASSERT_EQ(1, kvrl_siphash_set_hash_size(&c, 8));
    kvrl_siphash_update(&c, msg.data(), msg.size());
    uint8_t out[16];
    ASSERT_EQ(1, kvrl_siphash_final(&c, out, 8));
    EXPECT_EQ(want8, to_hex(out, 8));

    std::memset(&c, 0, sizeof(c));
    kvrl_siphash_set_hash_size(&c, 8);
    kvrl_siphash_init(&c, key.data(), 0, 0);
    // The opposite direction: init ran for 8 bytes, and the switch to 16 must give the same result
    // as starting with 16.
    ASSERT_EQ(1, kvrl_siphash_set_hash_size(&c, 16));
    kvrl_siphash_update(&c, msg.data(), msg.size());
    ASSERT_EQ(1, kvrl_siphash_final(&c, out, 16));
    EXPECT_EQ(want16, to_hex(out, 16));
}

TEST(SipHash, FinalRules) {
    const auto key = counting(16);
    SIPHASH_CTX c;
    std::memset(&c, 0, sizeof(c));
    uint8_t out[16];
    std::memset(out, 0xaa, sizeof(out));
    // Never initialised.
    EXPECT_EQ(0, kvrl_siphash_final(&c, out, 16));

    kvrl_siphash_set_hash_size(&c, 8);
    kvrl_siphash_init(&c, key.data(), 0, 0);
    // 11 bytes are one whole word and 3 left over, so the final also has a partial word to deal
    // with.
    kvrl_siphash_update(&c, key.data(), 11);
    EXPECT_EQ(0, kvrl_siphash_final(&c, out, 16));
    // 0 is not a request for the default here, as it is when setting the size: the final accepts
    // only the size the context was set to.
    EXPECT_EQ(0, kvrl_siphash_final(&c, out, 0));
    // None of the three refused finals, including the one before init, wrote to the buffer.
    EXPECT_EQ(std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(out, out + 16));

    // The final does not change the context: finishing twice agrees.
    const SIPHASH_CTX before = c;
    uint8_t again[8];
    ASSERT_EQ(1, kvrl_siphash_final(&c, out, 8));
    ASSERT_EQ(1, kvrl_siphash_final(&c, again, 8));
    EXPECT_EQ(to_hex(out, 8), to_hex(again, 8));
    EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c)));
}

TEST(SipHash, Rounds) {
    const auto key = counting(16);
    const auto msg = counting(33);
    // 0 and 0 must behave as 2 and 4, and the next line shows that the round counts do affect the
    // result.
    EXPECT_EQ(to_hex(sip(key, msg, 16, 2, 4)), to_hex(sip(key, msg, 16, 0, 0)));
    EXPECT_NE(to_hex(sip(key, msg, 16, 1, 3)), to_hex(sip(key, msg, 16, 0, 0)));
    SIPHASH_CTX c;
    std::memset(&c, 0, sizeof(c));
    kvrl_siphash_init(&c, key.data(), 0, 0);
    EXPECT_EQ(2u, c.c_rounds);
    EXPECT_EQ(4u, c.d_rounds);
    kvrl_siphash_init(&c, key.data(), 1, 3);
    EXPECT_EQ(1u, c.c_rounds);
    EXPECT_EQ(3u, c.d_rounds);
    // Only 0 means the default: every other count is stored as given (the
    // MAC provider hands its unsigned counts over as they are).
    kvrl_siphash_init(&c, key.data(), -1, -2);
    // -1 and -2 convert to unsigned as 2^32 - 1 and 2^32 - 2. No input follows, since every word
    // would then take over four billion rounds.
    EXPECT_EQ(0xffffffffu, c.c_rounds);
    EXPECT_EQ(0xfffffffeu, c.d_rounds);
}

}  // namespace
