// The digest filter: data passes unchanged both ways and is digested once
// per byte, a short write digests only what next took, gets gives the
// digest (FIPS 180-4 answers for "abc").
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include <string>

namespace {

constexpr const char *kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char *kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class DigestBio : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sha1_ = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        sha256_ = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        ASSERT_NE(sha1_, nullptr);
        ASSERT_NE(sha256_, nullptr);
    }
    void TearDown() override {
        EVP_MD_free(sha1_);
        EVP_MD_free(sha256_);
    }
    BIO *md_bio(const EVP_MD *md) {
        BIO *b = BIO_new(BIO_f_md());
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_MD, 0, const_cast<EVP_MD *>(md)), 1);
        return b;
    }
    static std::string value(BIO *b) {
        char buf[EVP_MAX_MD_SIZE];
        const int n = BIO_gets(b, buf, sizeof buf);
        std::string hex;
        for (int i = 0; i < n; ++i) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[(buf[i] >> 4) & 0xf];
            hex += digits[buf[i] & 0xf];
        }
        return hex;
    }
    EVP_MD *sha1_ = nullptr;
    EVP_MD *sha256_ = nullptr;
};

TEST_F(DigestBio, WritesAndReadsPassUnchangedAndAreDigested) {
    // Writing: two digests chained over a memory BIO.
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *d1 = md_bio(sha1_), *d256 = md_bio(sha256_);
    BIO *chain = BIO_push(d256, BIO_push(d1, mem));
    ASSERT_EQ(BIO_write(chain, "ab", 2), 2);
    ASSERT_EQ(BIO_write(chain, "c", 1), 1);
    char seen[8] = {};
    EXPECT_EQ(BIO_read(mem, seen, sizeof seen), 3);
    EXPECT_EQ(std::string(seen, 3), "abc");
    EXPECT_EQ(value(d256), kSha256Abc);
    EXPECT_EQ(value(d1), kSha1Abc);
    const EVP_MD *got = nullptr;
    EXPECT_EQ(BIO_ctrl(d1, BIO_C_GET_MD, 0, &got), 1);
    EXPECT_EQ(got, sha1_);
    BIO_free_all(chain);

    // Reading, in pieces.
    BIO *src = BIO_new_mem_buf("abc", 3);
    BIO *rd = BIO_push(md_bio(sha256_), src);
    char buf[2];
    std::string read;
    for (int n; (n = BIO_read(rd, buf, sizeof buf)) > 0;) {
        read.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(read, "abc");
    EXPECT_EQ(value(rd), kSha256Abc);
    BIO_free_all(rd);
}

// gets into too small a buffer leaves the digest running; a reset starts
// the next message under the same digest.
TEST_F(DigestBio, ShortBufferAndReset) {
    BIO *b = BIO_push(md_bio(sha256_), BIO_new(BIO_s_null()));
    ASSERT_EQ(BIO_write(b, "ab", 2), 2);
    char small[31];
    EXPECT_EQ(BIO_gets(b, small, sizeof small), 0);
    ASSERT_EQ(BIO_write(b, "c", 1), 1);
    EXPECT_EQ(value(b), kSha256Abc);
    EXPECT_EQ(BIO_ctrl(b, BIO_C_RESET, 0, nullptr), 1);
    ASSERT_EQ(BIO_write(b, "abc", 3), 3);
    EXPECT_EQ(value(b), kSha256Abc);
    BIO_free_all(b);
}

// gets before any digest was set: the finishing step fails, so -1 (not the
// 0 of a short buffer).
TEST_F(DigestBio, GetsWithoutADigestFails) {
    BIO *b = BIO_push(BIO_new(BIO_f_md()), BIO_new(BIO_s_null()));
    char buf[64];
    EXPECT_EQ(BIO_gets(b, buf, sizeof buf), -1);
    ERR_clear_all();
    BIO_free_all(b);
}

// A next BIO that takes only part of a write: only those bytes are
// digested, and the retried rest completes the digest.
TEST_F(DigestBio, AShortWriteDigestsOnlyWhatNextTook) {
    BIO *end1 = nullptr, *end2 = nullptr;
    ASSERT_EQ(BIO_new_pair(&end1, 2, &end2, 2), 1);
    BIO *d = BIO_push(md_bio(sha256_), end1);
    EXPECT_EQ(BIO_write(d, "abc", 3), 2);
    char drain[4];
    EXPECT_EQ(BIO_read(end2, drain, sizeof drain), 2);
    EXPECT_EQ(BIO_write(d, "c", 1), 1);
    EXPECT_EQ(value(d), kSha256Abc);
    BIO_free_all(d);
    BIO_free(end2);
}

// A context given to the BIO replaces (and frees) the one it held; the BIO
// frees the given one with itself.
TEST_F(DigestBio, AGivenContextIsOwned) {
    BIO *b = BIO_push(md_bio(sha1_), BIO_new(BIO_s_null()));
    EVP_MD_CTX *own = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(own, sha256_, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_MD_CTX, 0, own), 1);
    EVP_MD_CTX *got = nullptr;
    EXPECT_EQ(BIO_ctrl(b, BIO_C_GET_MD_CTX, 0, &got), 1);
    EXPECT_EQ(got, own);
    ASSERT_EQ(BIO_write(b, "abc", 3), 3);
    EXPECT_EQ(value(b), kSha256Abc);
    BIO_free_all(b);
}

}  // namespace
