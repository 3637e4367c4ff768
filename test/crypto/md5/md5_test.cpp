// MD5 and the MD5+SHA-1 pair: the RFC 1321 test suite and padding
// boundaries, the streaming properties, the one-block transform and the
// SSLv3 master-secret control of the pair.
#include "internal/md5.h"

#include "internal/endian.h"
#include "internal/sha.h"

#include "test/crypto/digest_support.h"

#include <kovrel/sha.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvrl_test::to_hex;

// The three functions and the context type are bound at compile time; 16 is the digest length in
// bytes.
const kvrl_test::DigestImpl kMd5 =
    kvrl_test::make_digest<MD5_CTX, kvrl_md5_init, kvrl_md5_update, kvrl_md5_final>("MD5", 16);
// 36 bytes: the 16 of MD5 followed by the 20 of SHA-1, the order PairIsMd5ThenSha1 checks.
const kvrl_test::DigestImpl kMd5Sha1 =
    kvrl_test::make_digest<MD5_SHA1_CTX, kvrl_md5_sha1_init, kvrl_md5_sha1_update, kvrl_md5_sha1_final>("MD5-SHA1", 36);

std::vector<uint8_t> md5_of(const std::vector<uint8_t> &m) { return kMd5.digest(m); }
// Runs SHA-1 through its own init, update and final, so the pair is compared with a separately
// computed half. It has the same signature as md5_of, which lets the master-secret test pass
// either one to its half lambda.
std::vector<uint8_t> sha1_of(const std::vector<uint8_t> &m) {
    std::vector<uint8_t> out(20);
    SHA_CTX c;
    kvrl_sha1_init(&c);
    kvrl_sha1_update(&c, m.data(), m.size());
    kvrl_sha1_final(out.data(), &c);
    return out;
}

TEST(Md5, KnownAnswers) { kvrl_test::check_known_answers(kMd5, "MD5"); }

TEST(Md5, Streaming) {
    kvrl_test::check_streaming(kMd5);
    kvrl_test::check_streaming(kMd5Sha1);
}

TEST(Md5, TransformCompressesOneBlock) {
    // The padded block of "abc": little-endian bit count in bytes 56 to 63.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // Three message bytes are 24 bits. Bytes 57 to 63 of the count stay zero from the initializer.
    block[56] = 24;
    MD5_CTX c;
    kvrl_md5_init(&c);
    // The transform is called on a block that is already padded, without update or final. It may
    // change only the chaining words, so the bit count and the fill level must still be zero
    // below.
    kvrl_md5_transform(&c, block);
    uint8_t out[16];
    for (int i = 0; i < 4; ++i) {
        // MD5 writes its state words low byte first, so h[0] gives digest bytes 0 to 3.
        kvrl::store_le32(out + 4 * i, c.h[i]);
    }
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", to_hex(out, 16));
    EXPECT_EQ(0u, c.bits_lo);
    EXPECT_EQ(0u, c.fill);
}

TEST(Md5, PairIsMd5ThenSha1) {
    // 55 is the longest message that pads into one block (55 + 1 + 8 = 64); 64 fills a block and
    // needs a second one for the padding.
    for (size_t n : {0u, 3u, 55u, 64u, 1000u}) {
        const auto msg = kvrl_test::pattern(n);
        auto want = md5_of(msg);
        const auto s = sha1_of(msg);
        want.insert(want.end(), s.begin(), s.end());
        EXPECT_EQ(to_hex(want), to_hex(kMd5Sha1.digest(msg))) << n;
    }
}

TEST(Md5, PairSsl3MasterSecretControl) {
    const auto handshake = kvrl_test::pattern(500, 9);
    const auto secret = kvrl_test::pattern(48, 10);
    MD5_SHA1_CTX c;
    kvrl_md5_sha1_init(&c);
    kvrl_md5_sha1_update(&c, handshake.data(), handshake.size());
    // Rejected controls must leave the running hash as it was, which the memcmp after them checks.
    const MD5_SHA1_CTX before = c;
    std::vector<uint8_t> ms = secret;
    // An unsupported command gives -2. The supported command with a wrong length, or with no
    // context, gives 0.
    EXPECT_EQ(-2, kvrl_md5_sha1_ctrl(&c, 28, 48, ms.data()));
    EXPECT_EQ(0, kvrl_md5_sha1_ctrl(&c, KVRL_DIGEST_CTRL_SSL3_MS, 47, ms.data()));
    EXPECT_EQ(0, kvrl_md5_sha1_ctrl(nullptr, KVRL_DIGEST_CTRL_SSL3_MS, 48, ms.data()));
    EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c)));

    ASSERT_EQ(1, kvrl_md5_sha1_ctrl(&c, KVRL_DIGEST_CTRL_SSL3_MS, 48, ms.data()));
    uint8_t got[36];
    ASSERT_EQ(1, kvrl_md5_sha1_final(got, &c));

    // MD5(secret || 48 x 5c || MD5(handshake || secret || 48 x 36)), then
    // SHA-1(secret || 40 x 5c || SHA-1(handshake || secret || 40 x 36)).
    auto half = [&](auto digest, size_t pad) {
        std::vector<uint8_t> inner = handshake;
        inner.insert(inner.end(), secret.begin(), secret.end());
        inner.insert(inner.end(), pad, 0x36);
        const auto ih = digest(inner);
        std::vector<uint8_t> outer = secret;
        outer.insert(outer.end(), pad, 0x5c);
        outer.insert(outer.end(), ih.begin(), ih.end());
        return digest(outer);
    };
    // The pad lengths differ: 48 bytes for MD5 and 40 for SHA-1. The two outer digests are joined
    // to 36 bytes, which is what the ordinary final must return after the control.
    auto want = half(md5_of, 48);
    const auto s = half(sha1_of, 40);
    want.insert(want.end(), s.begin(), s.end());
    EXPECT_EQ(to_hex(want), to_hex(got, 36));
}

TEST(Md5, FinalClearsBlock) { kvrl_test::check_final_clears_block(kMd5); }

}  // namespace
