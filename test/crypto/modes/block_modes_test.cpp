// XTS (IEEE 1619, Wycheproof, GB/T form), ciphertext stealing (RFC 3962)
// and key wrap (RFC 3394, RFC 5649, Wycheproof) over AES; the Wycheproof
// key-wrap files of ARIA, Camellia and SEED run through the same loader.
#include "test/crypto/cipher128_keys.h"
#include "test/crypto/modes/mode_support.h"

#include "internal/aes.h"
#include "internal/modes.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::AesKeys;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<unsigned char>;

// Takes the two AES keys of XTS as one string and cuts it in the middle: 32 bytes give a 16-byte
// data key k1 and a 16-byte tweak key k2. Contexts made by ctx() point into this object, so it has
// to outlive them.
struct XtsKeys {
    AesKeys k1, k2;
    XtsKeys(const Bytes &key)
        : k1(Bytes(key.begin(), key.begin() + long(key.size() / 2))),
          k2(Bytes(key.begin() + long(key.size() / 2), key.end())) {}
    // The direction changes the data half alone. XTS encrypts the tweak both when encrypting and
    // when decrypting, so the second key stays the encryption schedule with kvrl_aes_encrypt;
    // giving it the decryption pair would produce a different mask for the same tweak.
    XTS128_CONTEXT ctx(bool enc) const {
        return XTS128_CONTEXT{enc ? static_cast<const void *>(&k1.enc) : &k1.dec, &k2.enc,
                              enc ? kvrl_aes_encrypt : kvrl_aes_decrypt, kvrl_aes_encrypt};
    }
};

class Xts : public kvrl_test::OpenerTest {};

// Encrypts into a separate buffer and compares with ct, then decrypts that buffer onto itself and
// compares with pt. Both calls share the tweak buffer, so the second comparison also fails if the
// first call changed it. The ASSERTs leave this helper but not the calling loop, hence the label
// in what.
void check_xts(const Bytes &key, Bytes tweak, const Bytes &pt, const Bytes &ct, const std::string &what) {
    // The mode reads 16 tweak bytes. A shorter tweak is extended with zeros at its end, which
    // keeps the value of a little-endian sector number: an 8-byte tweak becomes those bytes
    // followed by eight zeros.
    tweak.resize(16, 0);
    const XtsKeys k(key);
    const XTS128_CONTEXT e = k.ctx(true), d = k.ctx(false);
    Bytes out(pt.size());
    ASSERT_EQ(CRYPTO_xts128_encrypt(&e, tweak.data(), pt.data(), out.data(), pt.size(), 1), 0) << what;
    EXPECT_EQ(to_hex(out), to_hex(ct)) << what;
    ASSERT_EQ(CRYPTO_xts128_encrypt(&d, tweak.data(), out.data(), out.data(), out.size(), 0), 0) << what;
    EXPECT_EQ(to_hex(out), to_hex(pt)) << what;
}

TEST_F(Xts, Ieee1619AndWycheproof) {
    const Json ieee = Json::parse_file(vector_path("standards/ieee1619_xts.json"));
    for (const Json &c : ieee["cases"].array()) {
        Bytes key = c.hex("key1");
        const Bytes k2 = c.hex("key2");
        // The vectors store the two halves apart, while XtsKeys expects them joined with the data
        // key first.
        key.insert(key.end(), k2.begin(), k2.end());
        check_xts(key, c.hex("tweak"), c.hex("pt"), c.hex("ct"), "IEEE 1619");
    }
    const Json doc = Json::parse_file(vector_path("wycheproof/aes_xts_test.json"));
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const std::string what = "tcId " + std::to_string(t["tcId"].integer());
            const Bytes msg = t.hex("msg");
            // Of the cases not marked valid, those with a message below one block are run:
            // ciphertext stealing needs one full block to steal from. They must return -1 and
            // write nothing. The rest are passed over.
            if (t["result"].str() != "valid") {
                if (msg.size() < 16) {
                    const XtsKeys k(t.hex("key"));
                    const XTS128_CONTEXT e = k.ctx(true);
                    // Messages that reach this point have at most 15 bytes, so the 16-byte buffer
                    // also shows a write beyond the message length.
                    Bytes iv = t.hex("iv"), out(16, 0xEE);
                    iv.resize(16);
                    EXPECT_EQ(CRYPTO_xts128_encrypt(&e, iv.data(), msg.data(), out.data(), msg.size(), 1), -1) << what;
                    EXPECT_EQ(out, Bytes(16, 0xEE)) << what;
                }
                continue;
            }
            check_xts(t.hex("key"), t.hex("iv"), msg, t.hex("ct"), what);
        }
    }
}

TEST_F(Xts, GbFormAndStealingInPlace) {
    const XtsKeys k(Bytes(32, 0x24));
    const XTS128_CONTEXT e = k.ctx(true), d = k.ctx(false);
    Bytes tweak(16, 0x01);
    Bytes msg(48);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    Bytes ieee(48), gb(48);
    ASSERT_EQ(CRYPTO_xts128_encrypt(&e, tweak.data(), msg.data(), ieee.data(), 48, 1), 0);
    ASSERT_EQ(kvrl_xts128gb_encrypt(&e, tweak.data(), msg.data(), gb.data(), 48, 1), 0);
    // Both forms start from the same encrypted tweak, so the first block agrees. They differ in
    // how the tweak is multiplied to reach the next block, which shows from the second block on.
    EXPECT_EQ(to_hex(ieee.data(), 16), to_hex(gb.data(), 16));
    EXPECT_NE(to_hex(ieee.data() + 16, 16), to_hex(gb.data() + 16, 16));
    // The lengths cover no tail (16) and the shortest and longest tails, 1 and 15 bytes, after one
    // block (17, 31) and after two (33, 47).
    for (size_t len : {size_t{16}, size_t{17}, size_t{31}, size_t{33}, size_t{47}}) {
        for (auto fn : {CRYPTO_xts128_encrypt, kvrl_xts128gb_encrypt}) {
            Bytes buf(msg.begin(), msg.begin() + long(len));
            // Input and output are the same buffer. At 17 bytes the last plaintext byte has to be
            // read before the stolen ciphertext byte takes its place, or the round trip below
            // cannot restore it.
            ASSERT_EQ(fn(&e, tweak.data(), buf.data(), buf.data(), len, 1), 0);
            // Without this check a function that returned 0 and left the buffer alone would pass
            // the round trip.
            EXPECT_NE(buf, Bytes(msg.begin(), msg.begin() + long(len)));
            ASSERT_EQ(fn(&d, tweak.data(), buf.data(), buf.data(), len, 0), 0);
            EXPECT_EQ(buf, Bytes(msg.begin(), msg.begin() + long(len))) << len;
        }
    }
}

// A cbc128_f over the table family, for the stream forms of CTS.
void aes_cbc(const unsigned char *in, unsigned char *out, size_t len, const void *key, unsigned char ivec[16],
             int enc) {
    // The flag enc and the key schedule have to match: the encrypting calls in these tests hand
    // over k.enc, the decrypting ones k.dec.
    kvrl_aes_cbc_encrypt(in, out, len, key, ivec, enc);
}

class Cts : public kvrl_test::OpenerTest {};

// Runs the block-function form and the CBC-routine form side by side over the same input; they
// must agree with the vectors and with each other in output, returned length and final IV. These
// functions return the number of bytes handled, where the XTS ones return 0 for success.
TEST_F(Cts, Rfc3962BothForms) {
    const Json doc = Json::parse_file(vector_path("standards/rfc3962_cts.json"));
    const AesKeys k(doc.hex("key"));
    const Bytes pt = doc.hex("pt");
    for (const Json &c : doc["cases"].array()) {
        const size_t len = size_t(c["len"].integer());
        // The cases share one plaintext and differ in how long a prefix they take, so pt must be
        // at least as long as the largest len.
        const Bytes msg(pt.begin(), pt.begin() + long(len));
        // The IV is both input and output, so each form gets a buffer of its own, starting from
        // zero as the vectors expect.
        Bytes out1(len), out2(len), iv1(16, 0), iv2(16, 0);
        EXPECT_EQ(CRYPTO_cts128_encrypt_block(msg.data(), out1.data(), len, &k.enc, iv1.data(), kvrl_aes_encrypt), len);
        EXPECT_EQ(CRYPTO_cts128_encrypt(msg.data(), out2.data(), len, &k.enc, iv2.data(), aes_cbc), len);
        EXPECT_EQ(to_hex(out1), c["ct"].str()) << len;
        EXPECT_EQ(out1, out2) << len;
        EXPECT_EQ(to_hex(iv1), c["iv_out"].str()) << len;
        EXPECT_EQ(iv1, iv2) << len;
        // iv1 now holds the chaining value left by encryption, so decryption needs new zero IVs.
        // It must finish with that same chaining value, which is compared below.
        Bytes back1(len), back2(len), div1(16, 0), div2(16, 0);
        EXPECT_EQ(CRYPTO_cts128_decrypt_block(out1.data(), back1.data(), len, &k.dec, div1.data(), kvrl_aes_decrypt),
                  len);
        EXPECT_EQ(CRYPTO_cts128_decrypt(out1.data(), back2.data(), len, &k.dec, div2.data(), aes_cbc), len);
        EXPECT_EQ(back1, msg) << len;
        EXPECT_EQ(back2, msg) << len;
        EXPECT_EQ(div1, iv1) << len;
        EXPECT_EQ(div2, iv1) << len;
    }
}

// The NIST flavour: plain CBC for whole blocks, the next-to-last block
// truncated otherwise; it relates to the swapping flavour by exchanging
// the last full and the truncated block.
TEST_F(Cts, NistFlavour) {
    const Json doc = Json::parse_file(vector_path("standards/rfc3962_cts.json"));
    const AesKeys k(doc.hex("key"));
    const Bytes pt = doc.hex("pt");
    // Here 16 bytes is a legal length, unlike in the swapping flavour. 17, 31 and 47 leave a
    // partial block; 16, 32 and 64 do not.
    for (size_t len : {size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{47}, size_t{64}}) {
        const Bytes msg(pt.begin(), pt.begin() + long(len));
        Bytes nist(len), nist2(len), iv(16, 0), iv2(16, 0);
        EXPECT_EQ(CRYPTO_nistcts128_encrypt_block(msg.data(), nist.data(), len, &k.enc, iv.data(), kvrl_aes_encrypt),
                  len);
        EXPECT_EQ(CRYPTO_nistcts128_encrypt(msg.data(), nist2.data(), len, &k.enc, iv2.data(), aes_cbc), len);
        EXPECT_EQ(nist, nist2) << len;
        EXPECT_EQ(iv, iv2) << len;
        const size_t r = len % 16;
        // For whole blocks the reference is plain CBC. The swapping flavour would not serve, since
        // it exchanges the last two blocks even then and refuses a single block.
        if (r == 0) {
            Bytes cbc(len), civ(16, 0);
            CRYPTO_cbc128_encrypt(msg.data(), cbc.data(), len, &k.enc, civ.data(), kvrl_aes_encrypt);
            EXPECT_EQ(nist, cbc) << len;
        } else {
            Bytes swap(len), siv(16, 0);
            CRYPTO_cts128_encrypt_block(msg.data(), swap.data(), len, &k.enc, siv.data(), kvrl_aes_encrypt);
            // head counts the bytes before the last full and the truncated block. For 47 bytes r
            // is 15 and head is 16: the swapping form has the full block at 16 to 31 and the short
            // one at 32 to 46, while the NIST form has the short one at 16 to 30 and the full one
            // at 31 to 46.
            const size_t head = len - 16 - r;
            EXPECT_EQ(to_hex(nist.data(), head), to_hex(swap.data(), head));
            EXPECT_EQ(to_hex(nist.data() + head, r), to_hex(swap.data() + head + 16, r)) << len;
            EXPECT_EQ(to_hex(nist.data() + head + r, 16), to_hex(swap.data() + head, 16)) << len;
        }
        for (bool stream : {false, true}) {
            Bytes back(len), div(16, 0);
            const size_t got =
                stream ? CRYPTO_nistcts128_decrypt(nist.data(), back.data(), len, &k.dec, div.data(), aes_cbc)
                       : CRYPTO_nistcts128_decrypt_block(nist.data(), back.data(), len, &k.dec, div.data(),
                                                         kvrl_aes_decrypt);
            EXPECT_EQ(got, len);
            EXPECT_EQ(back, msg) << len << " " << stream;
            EXPECT_EQ(div, iv) << len << " " << stream;
        }
    }
}

// The swapping flavour needs more than one block, so 16 bytes is its largest refused length; the
// NIST flavour needs one full block, so 15 is. A refusal returns 0. The six calls share out and
// iv, and the two checks at the end show whether one of them wrote to either.
TEST_F(Cts, TooShortInputs) {
    const AesKeys k(Bytes(16, 1));
    Bytes in(16, 0), out(16, 0xEE), iv(16, 0x11);
    EXPECT_EQ(CRYPTO_cts128_encrypt_block(in.data(), out.data(), 16, &k.enc, iv.data(), kvrl_aes_encrypt), 0u);
    EXPECT_EQ(CRYPTO_cts128_decrypt_block(in.data(), out.data(), 16, &k.dec, iv.data(), kvrl_aes_decrypt), 0u);
    EXPECT_EQ(CRYPTO_cts128_encrypt(in.data(), out.data(), 16, &k.enc, iv.data(), aes_cbc), 0u);
    EXPECT_EQ(CRYPTO_cts128_decrypt(in.data(), out.data(), 16, &k.dec, iv.data(), aes_cbc), 0u);
    EXPECT_EQ(CRYPTO_nistcts128_encrypt_block(in.data(), out.data(), 15, &k.enc, iv.data(), kvrl_aes_encrypt), 0u);
    EXPECT_EQ(CRYPTO_nistcts128_decrypt(in.data(), out.data(), 15, &k.dec, iv.data(), aes_cbc), 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    EXPECT_EQ(iv, Bytes(16, 0x11));
}

class Wrap : public kvrl_test::OpenerTest {};

TEST_F(Wrap, RfcVectors) {
    const Json doc = Json::parse_file(vector_path("standards/rfc3394_5649.json"));
    for (const char *set : {"wrap", "wrap_pad"}) {
        const bool pad = std::string(set) == "wrap_pad";
        for (const Json &c : doc[set].array()) {
            const AesKeys k(c.hex("kek"));
            const Bytes key = c.hex("key"), wrapped = c.hex("wrapped");
            // Wrapping adds one 8-byte block, and unwrapping yields at most wrapped.size() - 8
            // bytes, padding included, so both buffers have room to spare.
            Bytes out(wrapped.size() + 8), back(wrapped.size());
            // A null IV selects the default initial value of the RFC in question, which the
            // vectors were made with.
            const size_t n =
                pad ? CRYPTO_128_wrap_pad(&k.enc, nullptr, out.data(), key.data(), key.size(), kvrl_aes_encrypt)
                    : CRYPTO_128_wrap(&k.enc, nullptr, out.data(), key.data(), key.size(), kvrl_aes_encrypt);
            // This must stop the test on a mismatch, because n is then used as the number of bytes
            // to read from out; m is treated the same way below.
            ASSERT_EQ(n, wrapped.size());
            EXPECT_EQ(to_hex(out.data(), n), to_hex(wrapped));
            const size_t m =
                pad ? CRYPTO_128_unwrap_pad(&k.dec, nullptr, back.data(), wrapped.data(), wrapped.size(),
                                            kvrl_aes_decrypt)
                    : CRYPTO_128_unwrap(&k.dec, nullptr, back.data(), wrapped.data(), wrapped.size(), kvrl_aes_decrypt);
            ASSERT_EQ(m, key.size());
            EXPECT_EQ(to_hex(back.data(), m), to_hex(key));
        }
    }
}

// Wycheproof key-wrap files (RFC 3394, and RFC 5649 for "kwp") over each
// cipher they are written for.
class WrapWycheproof : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<kvrl_test::CipherFile> {};

TEST_P(WrapWycheproof, UnwrapAndWrap) {
    const kvrl_test::CipherFile &f = GetParam();
    // The file name chooses the algorithm, so a padded-wrap file added to the list must have "kwp"
    // in its path.
    const bool pad = std::string(f.file).find("kwp") != std::string::npos;
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t cases = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const std::string what = std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer());
            const kvrl_test::CipherKeys k(f.cipher, t.hex("key"));
            ASSERT_TRUE(k.ok()) << what;
            const Bytes msg = t.hex("msg"), ct = t.hex("ct");
            // "acceptable" cases (8-byte wrap inputs) fall below the
            // RFC 3394 minimum of two blocks, which this library refuses.
            const bool valid = t["result"].str() == "valid";
            // The extra 8 bytes keep the buffer non-empty even for the shortest ciphertexts among
            // the invalid cases.
            Bytes back(ct.size() + 8, 0xEE);
            const size_t m = pad ? CRYPTO_128_unwrap_pad(k.dec, nullptr, back.data(), ct.data(), ct.size(), k.decrypt)
                                 : CRYPTO_128_unwrap(k.dec, nullptr, back.data(), ct.data(), ct.size(), k.decrypt);
            if (valid) {
                ASSERT_EQ(m, msg.size()) << what;
                EXPECT_EQ(to_hex(back.data(), m), to_hex(msg)) << what;
                // Padded wrapping rounds up to a multiple of 8 and adds 8, at most 15 bytes more
                // than the message: 9 bytes become 24.
                Bytes out(msg.size() + 16);
                const size_t n =
                    pad ? CRYPTO_128_wrap_pad(k.enc, nullptr, out.data(), msg.data(), msg.size(), k.encrypt)
                        : CRYPTO_128_wrap(k.enc, nullptr, out.data(), msg.data(), msg.size(), k.encrypt);
                EXPECT_EQ(to_hex(out.data(), n), to_hex(ct)) << what;
            } else {
                EXPECT_EQ(m, 0u) << what;
            }
            ++cases;
        }
    }
    // A file that yields no cases would otherwise pass without testing anything.
    EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WrapWycheproof,
    ::testing::Values(kvrl_test::CipherFile{"wycheproof/aes_wrap_test.json", kvrl_test::BlockCipher::AesTable},
                      kvrl_test::CipherFile{"wycheproof/aes_kwp_test.json", kvrl_test::BlockCipher::AesTable},
                      kvrl_test::CipherFile{"wycheproof/aria_wrap_test.json", kvrl_test::BlockCipher::Aria},
                      kvrl_test::CipherFile{"wycheproof/aria_kwp_test.json", kvrl_test::BlockCipher::Aria},
                      kvrl_test::CipherFile{"wycheproof/camellia_wrap_test.json", kvrl_test::BlockCipher::Camellia},
                      kvrl_test::CipherFile{"wycheproof/seed_wrap_test.json", kvrl_test::BlockCipher::Seed}));

TEST_F(Wrap, LengthRulesAndWipes) {
    const AesKeys k(from_hex("009e604a6e419cd6a010ed980eea3d8a"));
    const Bytes data(24, 0x5C);
    Bytes out(64);
    // Unpadded wrapping takes multiples of 8 from 16 bytes up: 8 is too short, 12 is also no
    // multiple, and 16 gives 16 + 8 = 24.
    EXPECT_EQ(CRYPTO_128_wrap(&k.enc, nullptr, out.data(), data.data(), 8, kvrl_aes_encrypt), 0u);
    EXPECT_EQ(CRYPTO_128_wrap(&k.enc, nullptr, out.data(), data.data(), 12, kvrl_aes_encrypt), 0u);
    EXPECT_EQ(CRYPTO_128_wrap(&k.enc, nullptr, out.data(), data.data(), 16, kvrl_aes_encrypt), 24u);
    // A wrong expected IV: 0 and the output wiped.
    const Bytes wrapped(out.begin(), out.begin() + 24);
    const unsigned char other_iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes back(16, 0xEE);
    EXPECT_EQ(CRYPTO_128_unwrap(&k.dec, other_iv, back.data(), wrapped.data(), 24, kvrl_aes_decrypt), 0u);
    EXPECT_EQ(back, Bytes(16, 0));
    // Padded: 1 to 8 bytes give one block, 9 give 24; a custom prefix uses 4 bytes.
    for (size_t len = 1; len <= 9; ++len) {
        EXPECT_EQ(CRYPTO_128_wrap_pad(&k.enc, nullptr, out.data(), data.data(), len, kvrl_aes_encrypt),
                  len <= 8 ? 16u : 24u);
    }
    EXPECT_EQ(CRYPTO_128_wrap_pad(&k.enc, nullptr, out.data(), data.data(), 0, kvrl_aes_encrypt), 0u);
    // The first four bytes equal the default prefix and the last four are deliberately not a
    // plausible length. Equal results for a and b show that the function takes just the prefix
    // from icv and fills in the message length, 5, itself.
    const unsigned char icv[8] = {0xA6, 0x59, 0x59, 0xA6, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes a(16), b(16);
    CRYPTO_128_wrap_pad(&k.enc, icv, a.data(), data.data(), 5, kvrl_aes_encrypt);
    CRYPTO_128_wrap_pad(&k.enc, nullptr, b.data(), data.data(), 5, kvrl_aes_encrypt);
    EXPECT_EQ(a, b);
    // A one-block input whose AIV claims 9 bytes, and one with a non-zero pad byte.
    struct Forged {
        uint32_t mli;
        unsigned char pad_byte;
    };
    // One block carries 8 data bytes, so lengths 1 to 8 are possible. 9 is too long, 0 is too
    // short, and 5 is in range but comes with a last padding byte that is not zero.
    for (const Forged &f : {Forged{9, 0}, Forged{5, 1}, Forged{0, 0}}) {
        unsigned char blk[16] = {0xA6, 0x59, 0x59, 0xA6};
        // mli goes into bytes 4 to 7 in big-endian order. Bytes 5 and 6 keep the zeros of the
        // initialiser, which is right for values below 256 such as these.
        blk[4] = static_cast<unsigned char>(f.mli >> 24);
        blk[7] = static_cast<unsigned char>(f.mli);
        // Data fills bytes 8 to 12 and bytes 13 and 14 stay zero, so with mli 5 the pad byte at 15
        // is the single thing wrong.
        std::memset(blk + 8, 0x11, 5);
        blk[15] = f.pad_byte;
        unsigned char ct[16];
        // RFC 5649 wraps a single padded block with one plain block encryption, so a forged input
        // can be built directly with the block function.
        kvrl_aes_encrypt(blk, ct, &k.enc);
        Bytes o(8, 0xEE);
        EXPECT_EQ(CRYPTO_128_unwrap_pad(&k.dec, nullptr, o.data(), ct, 16, kvrl_aes_decrypt), 0u) << f.mli;
        EXPECT_EQ(o, Bytes(8, 0)) << f.mli;
    }
}

}  // namespace
