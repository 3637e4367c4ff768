// SHA-1 and SHA-2: known answers (FIPS 180-4 examples, NIST ACVP), the
// streaming properties, the one-block transforms, the SSLv3 control, the
// output-length rules of the finals and the per-opener one-shot buffers.
#include "internal/sha.h"

#include "internal/endian.h"

#include "test/crypto/digest_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/interface.h>
#include <kovrel/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using kvrl_test::DigestImpl;
using kvrl_test::from_hex;
using kvrl_test::make_digest;
using kvrl_test::to_hex;

// One row of the digest table. ByteMessages picks a row by vectors, while the test names and
// failure messages use impl.name.
struct Named {
    const char *vectors;  // name in known_answers.txt
    DigestImpl impl;
};

// The table is built on the first call and lives until the program ends, so the &d.impl pointer
// that ByteMessages keeps stays valid after its lookup loop.
const std::vector<Named> &digests() {
    // The two truncated SHA512 rows share update and final with SHA512 and differ only in init and
    // expected size. The output length must therefore travel in the context: the init sets it and
    // the final reads it.
    static const std::vector<Named> all = {
        {"SHA1", make_digest<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final>("SHA1", 20)},
        {"SHA224", make_digest<SHA256_CTX, kvrl_sha224_init, kvrl_sha224_update, kvrl_sha224_final>("SHA224", 28)},
        {"SHA256", make_digest<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final>("SHA256", 32)},
        {"SHA384", make_digest<SHA512_CTX, kvrl_sha384_init, kvrl_sha384_update, kvrl_sha384_final>("SHA384", 48)},
        {"SHA512", make_digest<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final>("SHA512", 64)},
        {"SHA512-224",
         make_digest<SHA512_CTX, kvrl_sha512_224_init, kvrl_sha512_update, kvrl_sha512_final>("SHA512-224", 28)},
        {"SHA512-256",
         make_digest<SHA512_CTX, kvrl_sha512_256_init, kvrl_sha512_update, kvrl_sha512_final>("SHA512-256", 32)},
    };
    return all;
}

class ShaDigest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Named> {};

TEST_P(ShaDigest, KnownAnswers) { kvrl_test::check_known_answers(GetParam().impl, GetParam().vectors); }

TEST_P(ShaDigest, Streaming) { kvrl_test::check_streaming(GetParam().impl); }

// The 128-byte-block final leaves its fill count as it stands.
TEST_P(ShaDigest, FinalClearsBlock) {
    // The flag is true for SHA384, SHA512 and the two truncated variants, and false for SHA1,
    // SHA224 and SHA256, whose block is 64 bytes.
    kvrl_test::check_final_clears_block(GetParam().impl, GetParam().impl.pending.block_size == KVRL_SHA512_CBLOCK);
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Named. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Named &n, std::ostream *os) { *os << n.impl.name; }

INSTANTIATE_TEST_SUITE_P(All, ShaDigest, ::testing::ValuesIn(digests()), [](const auto &info) {
    std::string n = info.param.impl.name;
    for (auto &ch : n) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, so
        // SHA512-224 is registered as SHA512_224.
        if (ch == '-') {
            ch = '_';
        }
    }
    return n;
});

// The md strings of the ACVP files are compared as text and are in upper case, while to_hex gives
// lower case.
std::string upper_hex(const std::vector<uint8_t> &v) {
    std::string s = to_hex(v);
    for (auto &ch : s) {
        // toupper is undefined for negative values other than EOF, so the character passes through
        // unsigned char first.
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

// NIST ACVP hash files (AFT groups with byte-aligned messages).
TEST(ShaAcvp, ByteMessages) {
    // Maps the algorithm text inside the JSON to the table's spelling. The file names use a third
    // form: SHA2-512-224 on disk, SHA2-512/224 in the JSON and SHA512-224 in the table.
    const std::map<std::string, const char *> by_algorithm = {
        {"SHA2-224", "SHA224"}, {"SHA2-256", "SHA256"},         {"SHA2-384", "SHA384"},
        {"SHA2-512", "SHA512"}, {"SHA2-512/224", "SHA512-224"}, {"SHA2-512/256", "SHA512-256"},
    };
    kvrl_test::Opener opener;
    // A plain TEST has no fixture to provide an opener, so one is installed by hand. The guard is
    // declared after the opener and is therefore destroyed before it.
    kvrl_test::Opener::Install in(opener);
    for (const char *file : {"SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA2-512-224", "SHA2-512-256"}) {
        const auto j = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + file + ".json"));
        const std::string alg = j["algorithm"].str();
        // Stops the test here for an unknown algorithm; by_algorithm.at below would throw instead.
        ASSERT_TRUE(by_algorithm.count(alg)) << alg;
        const DigestImpl *impl = nullptr;
        for (const auto &d : digests()) {
            // The std::string on one side makes this a comparison of text; two const char pointers
            // would compare addresses.
            if (by_algorithm.at(alg) == std::string(d.vectors)) {
                impl = &d.impl;
            }
        }
        ASSERT_NE(nullptr, impl);
        size_t count = 0;
        for (const auto &g : j["testGroups"].array()) {
            for (const auto &t : g["tests"].array()) {
                auto msg = t.hex("msg");
                // len counts bits, so 24 keeps 3 bytes. The resize makes len decide the message
                // length: a len of 0 gives an empty message whatever bytes msg carries.
                msg.resize(static_cast<size_t>(kvrl_test::number_of(t["len"])) / 8);
                EXPECT_EQ(t["md"].str(), upper_hex(impl->digest(msg)))
                    << alg << " tcId " << kvrl_test::number_of(t["tcId"]);
                ++count;
            }
        }
        // A file with no groups or no tests would otherwise pass without a single comparison.
        EXPECT_GT(count, 0u) << file;
    }
}

// The standard padded block of "abc" (FIPS 180-4 section 5.1.1).
std::vector<uint8_t> padded_abc(size_t block, bool le_length) {
    std::vector<uint8_t> b(block, 0);
    b[0] = 'a';
    b[1] = 'b';
    b[2] = 'c';
    // Padding starts with a single 1 bit straight after the message, which is the byte 0x80 for a
    // byte-aligned message.
    b[3] = 0x80;
    // 24 is the message length in bits, 3 * 8, and fits in one byte. A big-endian length ends in
    // the last byte of the block, index 63 or 127. A little-endian 8-byte length starts with its
    // low byte, at index 56 of a 64-byte block.
    if (le_length) {
        b[block - 8] = 24;
    } else {
        b[block - 1] = 24;
    }
    return b;
}

class Sha : public kvrl_test::OpenerTest {};

// "abc" with its padding fills exactly one block, so a single compression from the initial
// chaining values already yields the digest in h. That lets the known digests check the transforms
// without calling a final.
TEST_F(Sha, TransformsCompressOneBlockAndLeaveTheRestAlone) {
    {
        SHA_CTX c;
        kvrl_sha1_init(&c);
        // Three bytes do not fill a block, so they stay buffered. Their count, block and fill are
        // then copied onto a fresh init, which gives the transform non-zero bookkeeping that it
        // must leave as it is.
        kvrl_sha1_update(&c, "xyz", 3);
        const SHA_CTX before = c;
        kvrl_sha1_init(&c);
        c.bits_lo = before.bits_lo;
        std::memcpy(c.block, before.block, sizeof(c.block));
        c.fill = before.fill;
        kvrl_sha1_transform(&c, padded_abc(64, false).data());
        uint8_t out[20];
        for (int i = 0; i < 5; ++i) {
            // h holds host integers; storing each word big-endian gives the byte order of the
            // digest on any machine.
            kvrl::store_be32(out + 4 * i, c.h[i]);
        }
        EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", to_hex(out, 20));
        EXPECT_EQ(before.bits_lo, c.bits_lo);
        EXPECT_EQ(before.fill, c.fill);
        EXPECT_EQ(0, std::memcmp(before.block, c.block, sizeof(c.block)));
    }
    {
        SHA256_CTX c;
        kvrl_sha256_init(&c);
        kvrl_sha256_transform(&c, padded_abc(64, false).data());
        uint8_t out[32];
        for (int i = 0; i < 8; ++i) {
            kvrl::store_be32(out + 4 * i, c.h[i]);
        }
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", to_hex(out, 32));
        // Counters still at their initial zero show that the transform neither counts its 64 bytes
        // as message input nor marks the block as buffered.
        EXPECT_EQ(0u, c.bits_lo);
        EXPECT_EQ(0u, c.fill);
    }
    {
        SHA512_CTX c;
        kvrl_sha512_init(&c);
        // SHA-512 works on 128-byte blocks and 64-bit words, hence the larger padded block and
        // store_be64 with a step of 8.
        kvrl_sha512_transform(&c, padded_abc(128, false).data());
        uint8_t out[64];
        for (int i = 0; i < 8; ++i) {
            kvrl::store_be64(out + 8 * i, c.h[i]);
        }
        EXPECT_EQ(
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
            to_hex(out, 64));
        EXPECT_EQ(0u, c.bits_lo);
        EXPECT_EQ(0u, c.fill);
    }
}

// The SHA-512 compression over five blocks in one call gives what five
// calls of one block give (the "abc" block is in the transform test).
TEST_F(Sha, Sha512CompressionOfManyBlocksInOneCall) {
    SHA512_CTX iv;
    kvrl_sha512_init(&iv);
    const auto msg = kvrl_test::pattern(5 * 128, 3);
    SHA512_CTX whole = iv, blocks = iv;
    // The last argument counts blocks, not bytes: 5 here covers all 640 bytes of msg.
    kvrl_sha512_block(&whole, msg.data(), 5);
    for (size_t b = 0; b < 5; ++b) {
        kvrl_sha512_block(&blocks, msg.data() + 128 * b, 1);
    }
    // Only the chaining words are compared, since they carry the result from one block to the
    // next. A wrong stride or a lost carry-over between blocks would show here.
    EXPECT_EQ(0, std::memcmp(whole.h, blocks.h, sizeof whole.h));
}

TEST_F(Sha, Sha256OutputLengths) {
    const auto msg = kvrl_test::pattern(50);
    uint8_t full[32];
    SHA256(msg.data(), msg.size(), full);

    // SHA-256/192 is the leftmost 192 bits of SHA-256 (SP 800-208).
    SHA256_CTX c;
    kvrl_sha256_192_init(&c);
    kvrl_sha256_update(&c, msg.data(), msg.size());
    uint8_t out[40];
    // The filler shows where writing stops: out[24] must still be 0xaa after a 24-byte result.
    std::memset(out, 0xaa, sizeof(out));
    ASSERT_EQ(1, kvrl_sha256_final(out, &c));
    EXPECT_EQ(to_hex(full, 24), to_hex(out, 24));
    EXPECT_EQ(0xaa, out[24]);

    // Only whole words are written for other lengths up to 32.
    kvrl_sha256_init(&c);
    // The length is changed after init, because init sets its own. 30 bytes hold seven whole
    // 4-byte words, so 28 bytes are written and bytes 28 and 29 keep the filler.
    c.out_len = 30;
    kvrl_sha256_update(&c, msg.data(), msg.size());
    std::memset(out, 0xaa, sizeof(out));
    ASSERT_EQ(1, kvrl_sha256_final(out, &c));
    EXPECT_EQ(to_hex(full, 28), to_hex(out, 28));
    EXPECT_EQ(0xaa, out[28]);
    EXPECT_EQ(0xaa, out[29]);

    kvrl_sha256_init(&c);
    // 36 is a multiple of the word size but exceeds the 32 bytes of chaining state, so the final
    // refuses with 0.
    c.out_len = 36;
    kvrl_sha256_update(&c, msg.data(), msg.size());
    EXPECT_EQ(0, kvrl_sha256_final(out, &c));
}

TEST_F(Sha, Sha512OutputLengths) {
    const auto msg = kvrl_test::pattern(50);
    uint8_t full[64];
    SHA512(msg.data(), msg.size(), full);
    SHA512_CTX c;
    uint8_t out[64];

    kvrl_sha512_init(&c);
    kvrl_sha512_update(&c, msg.data(), msg.size());
    // A null output is refused with 0 even though the context is complete.
    EXPECT_EQ(0, kvrl_sha512_final(nullptr, &c));

    // out_len 24 gives the first three chaining words of the variant.
    kvrl_sha512_init(&c);
    // The chaining values are still those of plain SHA-512, so the result is a prefix of the full
    // digest. The named truncated variants have initial values of their own and give no such
    // prefix.
    c.out_len = 24;
    kvrl_sha512_update(&c, msg.data(), msg.size());
    std::memset(out, 0xaa, sizeof(out));
    ASSERT_EQ(1, kvrl_sha512_final(out, &c));
    EXPECT_EQ(to_hex(full, 24), to_hex(out, 24));
    EXPECT_EQ(0xaa, out[24]);

    // Being shorter than 64 is not enough to be accepted: 20 and 36 are refused, although the 28
    // of SHA512-224 is allowed. 0 and 65 lie outside the range altogether.
    for (uint32_t bad : {0u, 20u, 36u, 65u}) {
        kvrl_sha512_init(&c);
        c.out_len = bad;
        std::memset(out, 0xaa, sizeof(out));
        EXPECT_EQ(0, kvrl_sha512_final(out, &c)) << bad;
        // A refused final must not write anything, so all 64 filler bytes are still there.
        EXPECT_EQ(std::vector<uint8_t>(64, 0xaa), std::vector<uint8_t>(out, out + 64));
    }
}

TEST_F(Sha, BitCountsCarryIntoTheHighWord) {
    SHA256_CTX c;
    kvrl_sha256_init(&c);
    // 0xfffffff8 is 2^32 - 8. One more byte adds 8 bits, which wraps the low word to 0 and carries
    // 1 into the high word.
    c.bits_lo = 0xfffffff8u;
    kvrl_sha256_update(&c, "a", 1);
    EXPECT_EQ(0u, c.bits_lo);
    EXPECT_EQ(1u, c.bits_hi);

    // len >> 29 carries too: 2^29 bytes are 2^32 bits.
    SHA_CTX s;
    kvrl_sha1_init(&s);
    // 8 + 3 * 8 = 32 stays below 2^32, so the high word remains 0.
    s.bits_lo = 8;
    kvrl_sha1_update(&s, "abc", 3);
    EXPECT_EQ(32u, s.bits_lo);
    EXPECT_EQ(0u, s.bits_hi);

    SHA512_CTX l;
    kvrl_sha512_init(&l);
    // The same step with 64-bit counters: 2^64 - 8 plus 8 bits wraps to 0 and carries 1.
    l.bits_lo = ~uint64_t{0} - 7;
    kvrl_sha512_update(&l, "a", 1);
    EXPECT_EQ(0u, l.bits_lo);
    EXPECT_EQ(1u, l.bits_hi);
}

TEST_F(Sha, Ssl3MasterSecretControl) {
    const auto handshake = kvrl_test::pattern(300, 3);
    const auto secret = kvrl_test::pattern(48, 4);
    SHA_CTX c;
    kvrl_sha1_init(&c);
    kvrl_sha1_update(&c, handshake.data(), handshake.size());
    // A snapshot of the running handshake hash, against which the refused control calls are
    // compared byte by byte.
    const SHA_CTX before = c;

    // The control gets a copy, so secret stays intact for building the expected value below.
    std::vector<uint8_t> ms = secret;
    // An unknown command answers -2, which a caller can tell from the 0 given for a known command
    // with a wrong length or a null context.
    EXPECT_EQ(-2, kvrl_sha1_ctrl(&c, 28, 48, ms.data()));
    EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c)));
    EXPECT_EQ(0, kvrl_sha1_ctrl(&c, KVRL_DIGEST_CTRL_SSL3_MS, 47, ms.data()));
    EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c)));
    EXPECT_EQ(0, kvrl_sha1_ctrl(nullptr, KVRL_DIGEST_CTRL_SSL3_MS, 48, ms.data()));

    // On success the context has closed the inner hash and already absorbed the outer prefix and
    // the inner digest, so an ordinary final completes the construction.
    ASSERT_EQ(1, kvrl_sha1_ctrl(&c, KVRL_DIGEST_CTRL_SSL3_MS, 48, ms.data()));
    uint8_t got[20];
    kvrl_sha1_final(got, &c);

    // SHA-1(secret || 40 x 0x5c || SHA-1(handshake || secret || 40 x 0x36))
    std::vector<uint8_t> inner_msg = handshake;
    inner_msg.insert(inner_msg.end(), secret.begin(), secret.end());
    inner_msg.insert(inner_msg.end(), 40, 0x36);
    uint8_t inner[20];
    SHA1(inner_msg.data(), inner_msg.size(), inner);
    std::vector<uint8_t> outer_msg = secret;
    outer_msg.insert(outer_msg.end(), 40, 0x5c);
    outer_msg.insert(outer_msg.end(), inner, inner + 20);
    uint8_t want[20];
    SHA1(outer_msg.data(), outer_msg.size(), want);
    EXPECT_EQ(to_hex(want, 20), to_hex(got, 20));
}

TEST(ShaOneShot, NullOutputUsesTheOpenersOwnBuffer) {
    kvrl_test::Opener a, b;
    const uint8_t *abc = reinterpret_cast<const uint8_t *>("abc");
    unsigned char *pa = a.run([&] { return SHA256(abc, 3, nullptr); });
    unsigned char *pb = b.run([&] { return SHA256(abc, 3, nullptr); });
    ASSERT_NE(nullptr, pa);
    ASSERT_NE(nullptr, pb);
    // The buffer belongs to the opener and not to the process, so the result for one opener cannot
    // overwrite that of another.
    EXPECT_NE(pa, pb);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", to_hex(pa, 32));
    // A second null-output call of the same opener overwrites the buffer.
    unsigned char *pa2 = a.run([&] { return SHA256(abc, 2, nullptr); });
    EXPECT_EQ(pa, pa2);
    EXPECT_EQ("fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603", to_hex(pa, 32));
    // The second call through a replaced its digest, yet the one that b returned still reads as
    // that of "abc".
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", to_hex(pb, 32));

    // The internal one-shot has its own buffer too.
    uint8_t *p1 = a.run([&] { return kvrl_sha1_oneshot(abc, 3, nullptr); });
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", to_hex(p1, 20));
    uint8_t mine[20];
    // With a caller's buffer the same address comes back; this compares pointers, and the next
    // line compares the contents.
    EXPECT_EQ(mine, a.run([&] { return kvrl_sha1_oneshot(abc, 3, mine); }));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", to_hex(mine, 20));
}

TEST(ShaOneShot, ThroughTheInterface) {
    kvrl_test::Opener o;
    KovrelIFace *i = o.iface();
    const uint8_t *abc = reinterpret_cast<const uint8_t *>("abc");
    uint8_t out[64];
    struct Case {
        // The interface functions take the interface pointer itself as first argument, so this
        // test needs neither run() nor Install.
        unsigned char *(*fn)(KovrelIFace *, const unsigned char *, size_t, unsigned char *);
        size_t len;
        const char *want;
    };
    const Case cases[] = {
        {i->SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {i->SHA224, 28, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {i->SHA256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {i->SHA384, 48,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {i->SHA512, 64,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(nullptr, c.fn);
        EXPECT_EQ(out, c.fn(i, abc, 3, out));
        // out is sized for the longest digest, so only the first len bytes belong to the current
        // case.
        EXPECT_EQ(c.want, to_hex(out, c.len));
        unsigned char *own = c.fn(i, abc, 3, nullptr);
        ASSERT_NE(nullptr, own);
        EXPECT_EQ(c.want, to_hex(own, c.len));
    }
}

}  // namespace
