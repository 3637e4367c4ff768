// The cipher filter over the default provider's AES: SP 800-38A answers
// through writing and reading chains, the final block at a flush or the end
// of input, its status, short writes of next, and a stream mode.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using kvrl_test::from_hex;

// SP 800-38A F.2.1 (CBC-AES128) and F.5.1 (CTR-AES128).
const Bytes kKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCtrIv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad"
    "2b417be66c3710");
const Bytes kCbc = from_hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac0912"
    "0eca307586e1a7");
const Bytes kCtr = from_hex(
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d179"
    "2170a0f3009cee");

class CipherBio : public kvrl_test::OpenerTest {
  protected:
    BIO *filter(const char *name, const Bytes &key, const Bytes &iv, int enc, bool pad = true) {
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EXPECT_NE(c, nullptr);
        BIO *b = BIO_new(BIO_f_cipher());
        EXPECT_EQ(BIO_set_cipher(b, c, key.data(), iv.data(), enc), 1);
        EVP_CIPHER_free(c);  // the context holds its own reference
        if (!pad) {
            EVP_CIPHER_CTX *ctx = nullptr;
            EXPECT_EQ(BIO_ctrl(b, BIO_C_GET_CIPHER_CTX, 0, &ctx), 1);
            EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
        }
        return b;
    }
    static Bytes read_all(BIO *b, size_t piece) {
        Bytes out;
        Bytes buf(piece);
        for (int n; (n = BIO_read(b, buf.data(), static_cast<int>(piece))) > 0;) {
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        return out;
    }
    static Bytes mem_contents(BIO *mem) { return read_all(mem, 4096); }
};

TEST_F(CipherBio, PublishedAnswersThroughWritingAndReadingChains) {
    // Writing, in uneven pieces; the flush ends the message.
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *w = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 1, false), mem);
    ASSERT_EQ(BIO_write(w, kPlain.data(), 5), 5);
    ASSERT_EQ(BIO_write(w, kPlain.data() + 5, 59), 59);
    EXPECT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(w, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 1);
    EXPECT_EQ(mem_contents(mem), kCbc);
    BIO_free_all(w);

    // Reading, decrypting, in pieces of several sizes.
    for (size_t piece : {size_t{1}, size_t{15}, size_t{300}}) {
        BIO *r = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 0, false), BIO_new_mem_buf(kCbc.data(), 64));
        EXPECT_EQ(read_all(r, piece), kPlain) << piece;
        EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 1);
        EXPECT_EQ(BIO_ctrl(r, BIO_C_EOF, 0, nullptr), 1);
        BIO_free_all(r);
    }

    // A stream mode: as many bytes out as in.
    BIO *ctr = BIO_push(filter("AES-128-CTR", kKey, kCtrIv, 1), BIO_new_mem_buf(kPlain.data(), 64));
    EXPECT_EQ(read_all(ctr, 7), kCtr);
    BIO_free_all(ctr);
}

// 8193 bytes in one write: two chunks; after the flush the padded message
// has reached next and reads back through a decrypting chain.
TEST_F(CipherBio, LongWritesAndThePaddedFinalBlock) {
    Bytes msg(8193);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<unsigned char>(i * 7);
    }
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *w = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 1), mem);
    ASSERT_EQ(BIO_write(w, msg.data(), static_cast<int>(msg.size())), 8193);
    EXPECT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
    const Bytes ct = mem_contents(mem);
    EXPECT_EQ(ct.size(), 8208u);
    Bytes head(msg.begin(), msg.begin() + 16);
    EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16), head);  // enciphered, not copied
    BIO_free_all(w);
    BIO *r = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 0), BIO_new_mem_buf(ct.data(), static_cast<int>(ct.size())));
    EXPECT_EQ(read_all(r, 1000), msg);
    EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 1);
    BIO_free_all(r);
}

// The wrong key: every block but the last comes out, the final step fails
// and only the status says so: the reads end with 0, as at a sound end,
// and every read after that gives 0 too.  A reset starts over.
TEST_F(CipherBio, ABadFinalBlockShowsInTheStatus) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *w = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 1), mem);
    ASSERT_EQ(BIO_write(w, kPlain.data(), 64), 64);
    ASSERT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
    const Bytes ct = mem_contents(mem);
    ASSERT_EQ(ct.size(), 80u);
    BIO_free_all(w);
    Bytes wrong = kKey;
    wrong[0] ^= 1;
    // Pieces of 16 go through the filter's buffer, pieces of 300 straight
    // into the caller's: all 64 good bytes arrive in the first read.
    for (const size_t piece : {size_t{16}, size_t{300}}) {
        BIO *r = BIO_push(filter("AES-128-CBC", wrong, kCbcIv, 0), BIO_new_mem_buf(ct.data(), 80));
        Bytes buf(piece);
        size_t got = 0;
        int n;
        while ((n = BIO_read(r, buf.data(), static_cast<int>(piece))) > 0) {
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(n, 0) << piece;
        EXPECT_EQ(got, 64u) << piece;
        EXPECT_EQ(BIO_read(r, buf.data(), static_cast<int>(piece)), 0) << piece;
        EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 0) << piece;
        ERR_clear_all();
        BIO_free_all(r);
    }
    // The right key after a reset: the same filter reads the message.
    BIO *src = BIO_new_mem_buf(ct.data(), 80);
    BIO *r = BIO_push(filter("AES-128-CBC", wrong, kCbcIv, 0), src);
    EXPECT_EQ(read_all(r, 100).size(), 64u);
    EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 0);
    ERR_clear_all();
    EVP_CIPHER_CTX *ctx = nullptr;
    ASSERT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_CTX, 0, &ctx), 1);
    ASSERT_EQ(EVP_CipherInit_ex2(ctx, nullptr, kKey.data(), kCbcIv.data(), 0, nullptr), 1);
    ASSERT_EQ(BIO_ctrl(r, BIO_C_RESET, 0, nullptr), 1);
    EXPECT_EQ(read_all(r, 100), kPlain);
    EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 1);
    BIO_free_all(r);
}

// An update or final that fails (XTS refuses a unit shorter than a block)
// ends the read with 0 and sets the status to 0.
TEST_F(CipherBio, AFailedUpdateFailsTheRead) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes short_unit(10, 0x42);
    for (const int piece : {16, 300}) {
        BIO *r = BIO_push(filter("AES-128-XTS", key, kCbcIv, 0), BIO_new_mem_buf(short_unit.data(), 10));
        Bytes buf(static_cast<size_t>(piece));
        EXPECT_EQ(BIO_read(r, buf.data(), piece), 0) << piece;
        EXPECT_EQ(BIO_read(r, buf.data(), piece), 0) << piece;
        EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 0) << piece;
        ERR_clear_all();
        BIO_free_all(r);
    }
}

// A next BIO that takes little: the chunk is taken and its output waits;
// later writes and the flush send it first, and nothing is lost.
TEST_F(CipherBio, ANextThatTakesLittleLosesNothing) {
    BIO *end1 = nullptr, *end2 = nullptr;
    ASSERT_EQ(BIO_new_pair(&end1, 16, &end2, 16), 1);
    BIO *w = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 1, false), end1);
    EXPECT_EQ(BIO_write(w, kPlain.data(), 64), 64);
    Bytes got;
    unsigned char buf[16];
    for (int rounds = 0; rounds < 20 && got.size() < 64; ++rounds) {
        for (int n; (n = BIO_read(end2, buf, sizeof buf)) > 0;) {
            got.insert(got.end(), buf, buf + n);
        }
        BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr);
    }
    EXPECT_EQ(got, kCbc);
    BIO_free_all(w);
    BIO_free(end2);
}

// A pass-through callback: a BIO that has one is not written or read in
// place, so its bytes go the long way, through copies.
long observe(BIO *, int, const char *, size_t, int, long, int ret, size_t *) { return ret; }

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    }
    return b;
}

Bytes one_shot(const char *name, const Bytes &key, const Bytes &iv, const Bytes &msg, int enc) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(msg.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.data(), enc, nullptr), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Written into a memory BIO next, the output lands in its block in place:
// the same bytes as through a BIO that takes them by copy, for a block
// mode, a stream mode and an AEAD mode, in writes around the block and
// the filter's chunk, after the unread bytes the memory BIO already held
// (some of them read before), and with its count of written bytes right.
TEST_F(CipherBio, AMemoryNextTakesTheOutputInPlace) {
    const Bytes msg = pattern(70001);
    const Bytes iv12(kCbcIv.begin(), kCbcIv.begin() + 12);
    struct Mode {
        const char *name;
        const Bytes &iv;
    };
    for (const Mode &mode : {Mode{"AES-128-CBC", kCbcIv}, Mode{"AES-128-CTR", kCtrIv}, Mode{"AES-128-GCM", iv12}}) {
        const Bytes want = one_shot(mode.name, kKey, mode.iv, msg, 1);
        for (const size_t piece : {size_t{1}, size_t{16}, size_t{8191}, size_t{8192}, size_t{8193}, msg.size()}) {
            for (const bool observed : {false, true}) {
                SCOPED_TRACE(std::string(mode.name) + " piece " + std::to_string(piece) +
                             (observed ? " with a callback" : ""));
                BIO *mem = BIO_new(BIO_s_mem());
                ASSERT_EQ(BIO_write(mem, "head!", 5), 5);
                char two[2];
                ASSERT_EQ(BIO_read(mem, two, 2), 2);
                if (observed) {
                    BIO_set_op_callback(mem, observe);
                }
                BIO *w = BIO_push(filter(mode.name, kKey, mode.iv, 1), mem);
                for (size_t off = 0; off < msg.size(); off += piece) {
                    const int n = static_cast<int>(std::min(piece, msg.size() - off));
                    ASSERT_EQ(BIO_write(w, msg.data() + off, n), n);
                }
                EXPECT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
                Bytes expect = {'a', 'd', '!'};
                expect.insert(expect.end(), want.begin(), want.end());
                EXPECT_EQ(BIO_bytes_written(mem), 5 + want.size());
                EXPECT_EQ(mem_contents(mem), expect);
                BIO_free_all(w);
            }
        }
    }
}

// Read from a memory BIO, the input goes to the cipher where it lies:
// reads of every size (below, at and above the filter's own piece) give
// the message, from a read-only buffer and from a growable BIO read in
// part before; the source gives up and counts exactly what it held; with a
// wrong key the reads end with 0 and the status is 0.
TEST_F(CipherBio, AMemorySourceIsReadInPlace) {
    const Bytes msg = pattern(70001);
    const Bytes ct = one_shot("AES-128-CBC", kKey, kCbcIv, msg, 1);
    Bytes wrong = kKey;
    wrong[5] ^= 0x40;
    for (const size_t piece : {size_t{1}, size_t{256}, size_t{257}, size_t{4096}, size_t{100000}}) {
        for (const bool growable : {false, true}) {
            SCOPED_TRACE("piece " + std::to_string(piece) + (growable ? " growable" : " read-only"));
            BIO *src = nullptr;
            if (growable) {
                src = BIO_new(BIO_s_mem());
                ASSERT_EQ(BIO_write(src, "xy", 2), 2);
                ASSERT_EQ(BIO_write(src, ct.data(), static_cast<int>(ct.size())), static_cast<int>(ct.size()));
                char two[2];
                ASSERT_EQ(BIO_read(src, two, 2), 2);
                BIO_ctrl(src, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
            } else {
                src = BIO_new_mem_buf(ct.data(), static_cast<int>(ct.size()));
            }
            BIO *r = BIO_push(filter("AES-128-CBC", kKey, kCbcIv, 0), src);
            EXPECT_EQ(read_all(r, piece), msg);
            EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 1);
            EXPECT_EQ(BIO_ctrl(src, BIO_C_PENDING, 0, nullptr), 0);
            EXPECT_EQ(BIO_bytes_read(src), ct.size() + (growable ? 2 : 0));
            BIO_free_all(r);
        }
        BIO *r =
            BIO_push(filter("AES-128-CBC", wrong, kCbcIv, 0), BIO_new_mem_buf(ct.data(), static_cast<int>(ct.size())));
        Bytes buf(piece);
        int n;
        while ((n = BIO_read(r, buf.data(), static_cast<int>(piece))) > 0) {
        }
        EXPECT_EQ(n, 0) << piece;
        EXPECT_EQ(BIO_ctrl(r, BIO_C_GET_CIPHER_STATUS, 0, nullptr), 0) << piece;
        ERR_clear_all();
        BIO_free_all(r);
    }
}

}  // namespace
