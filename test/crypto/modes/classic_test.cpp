// The classic modes (CBC, CFB-128/8/1, OFB, CTR) over AES: SP 800-38A and
// the ACVP known answers through one loader, Wycheproof CBC over AES, ARIA
// and Camellia, then the state rules of the stream-like modes.
#include "test/crypto/cipher128_keys.h"
#include "test/crypto/modes/mode_support.h"

#include "internal/aes.h"
#include "internal/modes.h"
#include "platform/host/emul68k.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <random>
#include <string>

namespace {

using kvrl_test::AesKeys;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<unsigned char>;

// Selects the call in run_mode. The vector tables further down pair these values with mode names
// and files.
enum class Mode { CBC, CFB128, CFB8, CFB1, OFB, CTR };

// One call of the mode over the whole message; bits counts CFB-1's data.
Bytes run_mode(Mode m, const Bytes &key, Bytes iv, const Bytes &in, size_t bits, bool enc) {
    // iv is a copy, so the updates made by the mode stay inside this call and callers can reuse
    // theirs. out starts as zeros, which matters for CFB1: bits beyond the count keep their old
    // value and must be predictable.
    const AesKeys k(key);
    Bytes out(in.size());
    // num, unum and ecount record the position inside the current keystream block. Zero means a
    // new block is due, so each run_mode call is a complete stream of its own.
    int num = 0;
    unsigned int unum = 0;
    unsigned char ecount[16] = {};
    switch (m) {
    case Mode::CBC:
        if (enc) {
            CRYPTO_cbc128_encrypt(in.data(), out.data(), in.size(), &k.enc, iv.data(), kvrl_aes_encrypt);
        } else {
            // CBC decryption is the one case here that needs the inverse cipher and the k.dec
            // schedule. The other modes run the block cipher forwards in both directions.
            CRYPTO_cbc128_decrypt(in.data(), out.data(), in.size(), &k.dec, iv.data(), kvrl_aes_decrypt);
        }
        break;
    case Mode::CFB128:
        // CFB feeds ciphertext back, which is the output when encrypting and the input when
        // decrypting. That is why it takes the enc flag although the block function stays the
        // same.
        CRYPTO_cfb128_encrypt(in.data(), out.data(), in.size(), &k.enc, iv.data(), &num, enc, kvrl_aes_encrypt);
        break;
    case Mode::CFB8:
        CRYPTO_cfb128_8_encrypt(in.data(), out.data(), in.size(), &k.enc, iv.data(), &num, enc, kvrl_aes_encrypt);
        break;
    case Mode::CFB1:
        // The length of this call is in bits, unlike the byte counts of the others.
        CRYPTO_cfb128_1_encrypt(in.data(), out.data(), bits, &k.enc, iv.data(), &num, enc, kvrl_aes_encrypt);
        break;
    case Mode::OFB:
        // OFB and CTR XOR the data with a keystream that does not depend on it, so the same call
        // encrypts and decrypts and enc is not used.
        CRYPTO_ofb128_encrypt(in.data(), out.data(), in.size(), &k.enc, iv.data(), &num, kvrl_aes_encrypt);
        break;
    case Mode::CTR:
        CRYPTO_ctr128_encrypt(in.data(), out.data(), in.size(), &k.enc, iv.data(), ecount, &unum, kvrl_aes_encrypt);
        break;
    }
    return out;
}

class ClassicModes : public kvrl_test::OpenerTest {};

TEST_F(ClassicModes, Sp80038aExamples) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const Bytes key = doc.hex("key");
    const Bytes pt = doc.hex("pt");
    const std::pair<const char *, Mode> names[] = {{"CBC", Mode::CBC},   {"CFB128", Mode::CFB128}, {"CFB8", Mode::CFB8},
                                                   {"CFB1", Mode::CFB1}, {"OFB", Mode::OFB},       {"CTR", Mode::CTR}};
    for (const Json &c : doc["cases"].array()) {
        // m keeps CBC when no name matches, so a mode added to the vector file also needs an entry
        // in names.
        Mode m = Mode::CBC;
        for (const auto &[n, mode] : names) {
            if (c["mode"].str() == n) m = mode;
        }
        const size_t bits = c.has("bits") ? size_t(c["bits"].integer()) : 0;
        // An explicit len wins, then bits rounded up to whole bytes, then the full plaintext. For
        // example, 9 bits take (9 + 7) / 8 = 2 bytes.
        const size_t len = c.has("len") ? size_t(c["len"].integer()) : bits != 0 ? (bits + 7) / 8 : pt.size();
        const Bytes msg(pt.begin(), pt.begin() + long(len));
        Bytes ct = run_mode(m, key, c.hex("iv"), msg, bits, true);
        EXPECT_EQ(to_hex(ct), c["ct"].str()) << c["mode"].str();
        // Decrypts the ciphertext just produced, starting again from the IV in the vector.
        Bytes back = run_mode(m, key, c.hex("iv"), ct, bits, false);
        EXPECT_EQ(to_hex(back), to_hex(msg)) << c["mode"].str();
    }
}

struct AcvpFile {
    const char *file;
    Mode mode;
};

// GoogleTest finds this overload through the parameter's type and prints the file name in test
// listings and failures, where it would otherwise dump the bytes of the struct.
void PrintTo(const AcvpFile &f, std::ostream *os) { *os << f.file; }

class AcvpModes : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<AcvpFile> {};

// ACVP AFT groups: payloads in bits for CFB-1 and CTR (compared bit-exactly).
TEST_P(AcvpModes, KnownAnswers) {
    const AcvpFile &f = GetParam();
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        // The group's direction decides which of the two fields is the input and which is the
        // expected answer.
        const bool enc = g["direction"].str() == "encrypt";
        for (const Json &t : g["tests"].array()) {
            const Bytes key = t.hex("key");
            const Bytes in = t.hex(enc ? "pt" : "ct");
            const Bytes want = t.hex(enc ? "ct" : "pt");
            size_t bits = in.size() * 8;
            // For the other modes the count stays at the full input size, so the comparison below
            // covers whole bytes.
            if (t.has("payloadLen") && (f.mode == Mode::CFB1 || f.mode == Mode::CTR)) {
                const Json &pl = t["payloadLen"];
                // The length may appear in the JSON as a string or as a number; tcId gets the same
                // treatment in the failure message.
                bits = pl.kind() == Json::Kind::String ? std::stoul(pl.str()) : size_t(pl.integer());
            }
            // CFB1 is the mode that uses bits here; CTR processes the whole bytes. A CTR payload
            // of 3 bits therefore still produces a full byte, and masking both sides leaves the
            // other 5 bits out of the comparison.
            const Bytes out = run_mode(f.mode, key, t.hex("iv"), in, bits, enc);
            EXPECT_EQ(to_hex(kvrl_test::mask_bits(out, bits)), to_hex(kvrl_test::mask_bits(want, bits)))
                << f.file << " tcId "
                << (t["tcId"].kind() == Json::Kind::String ? t["tcId"].str() : std::to_string(t["tcId"].integer()));
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AcvpModes,
    ::testing::Values(AcvpFile{"acvp/aes_cbc_aft.json", Mode::CBC}, AcvpFile{"acvp/aes_cfb128_aft.json", Mode::CFB128},
                      AcvpFile{"acvp/aes_cfb8_aft.json", Mode::CFB8}, AcvpFile{"acvp/aes_cfb1_aft.json", Mode::CFB1},
                      AcvpFile{"acvp/aes_ofb_aft.json", Mode::OFB}, AcvpFile{"acvp/aes_ctr_aft.json", Mode::CTR}));

// Wycheproof CBC-PKCS5: CBC over the message with its PKCS#7 padding,
// both directions, through the generic mode with the cipher's block
// functions and through the cipher's own CBC routine where it has one.
// The invalid cases are about removing the padding, which is not a
// mode's work.
class WycheproofCbcPadded : public kvrl_test::OpenerTest,
                            public ::testing::WithParamInterface<kvrl_test::CipherFile> {};

TEST_P(WycheproofCbcPadded, BothDirections) {
    const kvrl_test::CipherFile &f = GetParam();
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            if (t["result"].str() != "valid") continue;
            const std::string what = std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer());
            const kvrl_test::CipherKeys k(f.cipher, t.hex("key"));
            ASSERT_TRUE(k.ok()) << what;
            Bytes msg = t.hex("msg");
            // The result is 1 to 16, never 0: a 13-byte message gets three bytes of 3, and a
            // 16-byte message gets a whole extra block of 16s. The message is then a multiple of
            // the block size, as CBC requires.
            const size_t pad = 16 - msg.size() % 16;
            msg.insert(msg.end(), pad, static_cast<unsigned char>(pad));
            const Bytes iv = t.hex("iv"), ct = t.hex("ct");
            // back starts as the ciphertext and is decrypted in place, while the cipher's own
            // routine below works between separate buffers. ive and ivb are copies because the
            // calls overwrite the IV.
            Bytes out(msg.size()), back = ct, ivb = iv;
            Bytes ive = iv;
            CRYPTO_cbc128_encrypt(msg.data(), out.data(), msg.size(), k.enc, ive.data(), k.encrypt);
            EXPECT_EQ(to_hex(out), to_hex(ct)) << what;
            CRYPTO_cbc128_decrypt(back.data(), back.data(), back.size(), k.dec, ivb.data(), k.decrypt);
            EXPECT_EQ(to_hex(back), to_hex(msg)) << what;
            if (k.cbc != nullptr) {
                // The generic calls have advanced both IVs, so they are set back before the
                // cipher's own routine starts from the same point.
                ive = iv;
                ivb = iv;
                Bytes out2(msg.size()), back2(ct.size());
                k.cbc(msg.data(), out2.data(), msg.size(), k.enc, ive.data(), 1);
                EXPECT_EQ(to_hex(out2), to_hex(ct)) << what << " (the cipher's CBC)";
                k.cbc(ct.data(), back2.data(), ct.size(), k.dec, ivb.data(), 0);
                EXPECT_EQ(to_hex(back2), to_hex(msg)) << what << " (the cipher's CBC)";
                // In both directions CBC leaves the last ciphertext block as the next IV, which
                // lets a caller continue the chain with another call.
                EXPECT_EQ(to_hex(ive), to_hex(Bytes(ct.end() - 16, ct.end()))) << what;
                EXPECT_EQ(ive, ivb) << what;
            }
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

// The AES file is listed twice so that the same vectors go through both AES entries of
// BlockCipher.
INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofCbcPadded,
    ::testing::Values(kvrl_test::CipherFile{"wycheproof/aes_cbc_pkcs5_test.json", kvrl_test::BlockCipher::AesTable},
                      kvrl_test::CipherFile{"wycheproof/aes_cbc_pkcs5_test.json", kvrl_test::BlockCipher::AesSelected},
                      kvrl_test::CipherFile{"wycheproof/aria_cbc_pkcs5_test.json", kvrl_test::BlockCipher::Aria},
                      kvrl_test::CipherFile{"wycheproof/camellia_cbc_pkcs5_test.json",
                                            kvrl_test::BlockCipher::Camellia}));

// Processing a stream in pieces gives the output of one call, for every
// stream-like mode, with the state carried over.
TEST_F(ClassicModes, SplitStreamsMatchOneCall) {
    const Bytes key = from_hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const AesKeys k(key);
    // The fixed seed gives the same message on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    Bytes msg(100);
    for (auto &b : msg) b = static_cast<unsigned char>(rng());
    const Bytes iv0 = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    for (Mode m : {Mode::CFB128, Mode::OFB, Mode::CTR}) {
        const Bytes whole = run_mode(m, key, iv0, msg, 0, true);
        // Cuts below 16 stop inside a block, 16 ends on the boundary, and 17 and 33 cross it. With
        // 33 the pieces are 33, 33, 33 and 1 bytes, so the second piece starts at byte 1 of the
        // third keystream block.
        for (size_t cut : {1u, 7u, 15u, 16u, 17u, 33u}) {
            Bytes iv = iv0, out(msg.size());
            // The state lives outside the piece loop and inside the cut loop: it carries over
            // between pieces and starts afresh for each cut. CFB and OFB keep their pending block
            // in iv; CTR needs ecount for it, since iv holds the counter.
            int num = 0;
            unsigned unum = 0;
            unsigned char ecount[16] = {};
            for (size_t off = 0; off < msg.size();) {
                const size_t len = std::min(cut, msg.size() - off);
                if (m == Mode::CFB128) {
                    CRYPTO_cfb128_encrypt(msg.data() + off, out.data() + off, len, &k.enc, iv.data(), &num, 1,
                                          kvrl_aes_encrypt);
                } else if (m == Mode::OFB) {
                    CRYPTO_ofb128_encrypt(msg.data() + off, out.data() + off, len, &k.enc, iv.data(), &num,
                                          kvrl_aes_encrypt);
                } else {
                    CRYPTO_ctr128_encrypt(msg.data() + off, out.data() + off, len, &k.enc, iv.data(), ecount, &unum,
                                          kvrl_aes_encrypt);
                }
                off += len;
            }
            EXPECT_EQ(to_hex(out), to_hex(whole)) << int(m) << " cut " << cut;
        }
    }
}

// A final partial block is zero-padded and written whole on encryption;
// decryption reads the whole block, writes only the partial length and
// chains on the 16 input bytes.  Length 0 touches nothing.
TEST_F(ClassicModes, CbcPartialFinalBlock) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    // 1 and 15 end in the first block, 20 and 31 in the second, so both a lone partial block and
    // one chained to a full block are covered.
    for (size_t len : {size_t{1}, size_t{15}, size_t{20}, size_t{31}}) {
        Bytes in(32), iv(16, 0x22);
        // The bytes past len are deliberately not zero. Encryption that read them, where it should
        // pad with zeros, would miss the expected blocks.
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(0x30 + i);
        Bytes out(48, 0xEE);
        CRYPTO_cbc128_encrypt(in.data(), out.data(), len, &k.enc, iv.data(), kvrl_aes_encrypt);
        // The expected blocks, one at a time over the plaintext padded with zeros.
        const size_t whole = (len + 15) / 16 * 16;
        Bytes want(48, 0xEE), chain(16, 0x22);
        for (size_t off = 0; off < whole; off += 16) {
            unsigned char blk[16];
            for (size_t n = 0; n < 16; ++n)
                blk[n] = static_cast<unsigned char>((off + n < len ? in[off + n] : 0) ^ chain[n]);
            kvrl_aes_encrypt(blk, want.data() + off, &k.enc);
            // Each ciphertext block is the chain for the next one, and the last is also the value
            // expected in iv afterwards.
            chain.assign(want.begin() + long(off), want.begin() + long(off) + 16);
        }
        EXPECT_EQ(to_hex(out), to_hex(want)) << len;
        EXPECT_EQ(to_hex(iv), to_hex(chain)) << len;

        for (bool in_place : {false, true}) {
            // ct is copied from out anew for each pass because the in-place pass overwrites it. It
            // contains the complete final block, which decryption reads even when len ends inside
            // it.
            Bytes ct(out.begin(), out.begin() + 48), pt(48, 0xEE), div(16, 0x22);
            unsigned char *to = in_place ? ct.data() : pt.data();
            CRYPTO_cbc128_decrypt(ct.data(), to, len, &k.dec, div.data(), kvrl_aes_decrypt);
            Bytes got(to, to + 48);
            Bytes expect(in.begin(), in.begin() + long(len));
            EXPECT_EQ(to_hex(Bytes(got.begin(), got.begin() + long(len))), to_hex(expect)) << len << in_place;
            // Nothing past the length is written.
            EXPECT_EQ(to_hex(Bytes(got.begin() + long(len), got.end())),
                      to_hex(in_place ? Bytes(out.begin() + long(len), out.end()) : Bytes(48 - len, 0xEE)))
                << len << in_place;
            // For 20 bytes, whole is 32, so the next IV is ciphertext bytes 16 to 31, although
            // just 4 plaintext bytes of that block were written.
            EXPECT_EQ(to_hex(div), to_hex(Bytes(out.begin() + long(whole) - 16, out.begin() + long(whole))))
                << len << in_place;
        }
    }
    Bytes in(32, 0x11), out(32, 0xEE), iv(16, 0x22);
    CRYPTO_cbc128_encrypt(in.data(), out.data(), 0, &k.enc, iv.data(), kvrl_aes_encrypt);
    CRYPTO_cbc128_decrypt(in.data(), out.data(), 0, &k.dec, iv.data(), kvrl_aes_decrypt);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    EXPECT_EQ(iv, Bytes(16, 0x22));
}

// In CBC decryption a ciphertext block is still needed as the chain for the next block after its
// own plaintext is out. In place, that plaintext lands on top of it, so the mode has to save the
// block first; a mistake shows from the second block on.
TEST_F(ClassicModes, CbcDecryptInPlaceMatchesSeparate) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const AesKeys k(doc.hex("key"));
    // The test relies on the first case in the file being the CBC one.
    const Json &c = doc["cases"][0];
    Bytes ct = c.hex("ct"), out(ct.size());
    Bytes iv1 = c.hex("iv"), iv2 = c.hex("iv");
    CRYPTO_cbc128_decrypt(ct.data(), out.data(), ct.size(), &k.dec, iv1.data(), kvrl_aes_decrypt);
    CRYPTO_cbc128_decrypt(ct.data(), ct.data(), ct.size(), &k.dec, iv2.data(), kvrl_aes_decrypt);
    EXPECT_EQ(to_hex(out), doc["pt"].str());
    EXPECT_EQ(ct, out);
    EXPECT_EQ(iv1, iv2);
    // The hex string has two characters per byte, so position 96 is byte 48, the start of the last
    // block of the 64-byte ciphertext.
    EXPECT_EQ(to_hex(iv1), c["ct"].str().substr(96));
}

TEST_F(ClassicModes, NegativeNumRefused) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    Bytes in(8, 1), out(8, 0xEE), iv(16, 0);
    // num is an offset into the 16-byte block, and a negative one would point before it. The start
    // value is -5 and not -1, so that finding -1 afterwards proves the call set it.
    int num = -5;
    CRYPTO_cfb128_encrypt(in.data(), out.data(), 8, &k.enc, iv.data(), &num, 1, kvrl_aes_encrypt);
    EXPECT_EQ(num, -1);
    EXPECT_EQ(out, Bytes(8, 0xEE));
    // The first call left -1 here, so the value is set again for the OFB check.
    num = -5;
    CRYPTO_ofb128_encrypt(in.data(), out.data(), 8, &k.enc, iv.data(), &num, kvrl_aes_encrypt);
    EXPECT_EQ(num, -1);
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST_F(ClassicModes, CtrCounterWrapsAt128Bits) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    // Adding one to sixteen 0xFF bytes carries through the whole counter, and the carry out of the
    // top byte is dropped, leaving zeros.
    Bytes iv(16, 0xFF), in(16, 0), out(16);
    // This can stay uninitialised: with num at 0 the mode fills the keystream block before it uses
    // any byte of it.
    unsigned char ecount[16];
    unsigned num = 0;
    CRYPTO_ctr128_encrypt(in.data(), out.data(), 16, &k.enc, iv.data(), ecount, &num, kvrl_aes_encrypt);
    EXPECT_EQ(iv, Bytes(16, 0));
    EXPECT_EQ(num, 0u);
}

// A ctr128_f over the block function, recording its calls.
struct Ctr32Log {
    // Holds one entry per call: the number of blocks and the low 32 bits of the counter at its
    // start.
    std::vector<std::pair<size_t, uint32_t>> calls;
};
// A global, because the ctr128_f signature has no argument for caller data. Null turns recording
// off. It points at a local variable of the test that sets it, so it has to be cleared before that
// test returns.
Ctr32Log *g_log = nullptr;

void ctr32_stream(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                  const unsigned char ivec[16]) {
    // The counter arrives as const, so this works on a copy; moving the caller's counter past
    // these blocks is left to the mode.
    unsigned char ctr[16], ks[16];
    std::memcpy(ctr, ivec, 16);
    if (g_log != nullptr) {
        g_log->calls.emplace_back(blocks,
                                  uint32_t(ctr[12]) << 24 | uint32_t(ctr[13]) << 16 | uint32_t(ctr[14]) << 8 | ctr[15]);
    }
    for (size_t b = 0; b < blocks; ++b) {
        kvrl_aes_encrypt(ctr, ks, key);
        for (int i = 0; i < 16; ++i) out[16 * b + i] = static_cast<unsigned char>(in[16 * b + i] ^ ks[i]);
        // The condition does the work: it adds one to the last four bytes in big-endian order and
        // goes on to the next byte as long as one wraps to 0. 000000FF becomes 00000100. FFFFFFFF
        // becomes 0 with byte 11 unchanged, so a run of blocks must not cross that point within
        // one call.
        for (int i = 15; i >= 12 && ++ctr[i] == 0; --i) {
        }
    }
}

TEST_F(ClassicModes, Ctr32SplitsAtTheWrapAndCarries) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    Bytes iv = from_hex("000000000000000000000000fffffffe");
    Bytes in(64, 0), out(64), ref(64);
    unsigned char ecount[16];
    unsigned num = 0;
    Ctr32Log log;
    g_log = &log;
    // Four blocks starting at FFFFFFFE: the first two use FFFFFFFE and FFFFFFFF, then the low word
    // wraps. The mode has to stop there, carry into byte 11 itself and make a second call for the
    // other two blocks from 0, which leaves 1 above a low word of 2.
    CRYPTO_ctr128_encrypt_ctr32(in.data(), out.data(), 64, &k.enc, iv.data(), ecount, &num, ctr32_stream);
    g_log = nullptr;
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0], (std::pair<size_t, uint32_t>(2, 0xFFFFFFFE)));
    EXPECT_EQ(log.calls[1], (std::pair<size_t, uint32_t>(2, 0)));
    EXPECT_EQ(to_hex(iv), "00000000000000000000000100000002");
    // The same keystream as the 128-bit counter form.
    Bytes iv2 = from_hex("000000000000000000000000fffffffe");
    unsigned num2 = 0;
    CRYPTO_ctr128_encrypt(in.data(), ref.data(), 64, &k.enc, iv2.data(), ecount, &num2, kvrl_aes_encrypt);
    EXPECT_EQ(out, ref);
}

TEST_F(ClassicModes, Ctr32TailsMatchBlockForm) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    Bytes msg(77);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7);
    const Bytes iv0 = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes want = run_mode(Mode::CTR, from_hex("2b3f4c92420bce57e3989dce43c2c7c5"), iv0, msg, 0, true);
    // 77 bytes in pieces of 5 never hold a whole block, so the output comes through ecount. 16
    // gives four whole blocks and a tail of 13. 21 mixes both: the first piece takes one whole
    // block and 5 bytes of the next, and the second piece uses up the 11 bytes left over.
    for (size_t cut : {5u, 16u, 21u}) {
        Bytes iv = iv0, out(msg.size());
        unsigned char ecount[16];
        unsigned num = 0;
        for (size_t off = 0; off < msg.size(); off += cut) {
            const size_t len = std::min(cut, msg.size() - off);
            CRYPTO_ctr128_encrypt_ctr32(msg.data() + off, out.data() + off, len, &k.enc, iv.data(), ecount, &num,
                                        ctr32_stream);
        }
        EXPECT_EQ(out, want) << cut;
    }
}

TEST_F(ClassicModes, Cfb1ChangesOnlyProcessedBits) {
    const AesKeys k(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    // 0x6b is 01101011 and CFB1 counts bits from the top, so the 3 bits processed are 011. The
    // output byte starts with its low five bits set; they must survive, giving 0x60 | 0x1F = 0x7F.
    unsigned char in[1] = {0x6b}, out[1] = {0x1F};
    int num = 0;
    CRYPTO_cfb128_1_encrypt(in, out, 3, &k.enc, iv.data(), &num, 1, kvrl_aes_encrypt);
    // SP 800-38A: the first three ciphertext bits are 011.
    EXPECT_EQ(out[0], 0x60 | 0x1F);
}

}  // namespace

namespace {

// A block function in 68k code (simulated by the host's emulator): it
// receives its three arguments on the 68k stack as 32-bit addresses.
uint32_t m68k_aes_block(hostos::M68kCpu &cpu) {
    // The arguments come in the order of block128_f: input, output, key. They are 32-bit 68k
    // addresses and have to be translated before native code can follow them.
    const auto *in = reinterpret_cast<const unsigned char *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    auto *out = reinterpret_cast<unsigned char *>(hostos::m68k_to_native(cpu.stack_arg(1)));
    const void *key = reinterpret_cast<const void *>(hostos::m68k_to_native(cpu.stack_arg(2)));
    kvrl_aes_encrypt(in, out, key);
    return 0;
}

// The modes call an application's 68k block function through the bridge
// and give the results of the native one.
TEST_F(ClassicModes, M68kBlockFunctionThroughTheBridge) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38a.json"));
    const AesKeys k(doc.hex("key"));
    const Bytes pt = doc.hex("pt");
    // The cast gives the registered address the type the modes accept. It does not refer to native
    // code, so calling it directly as a function pointer would not work.
    const auto block = reinterpret_cast<block128_f>(hostos::m68k_register_routine(m68k_aes_block));
    // If the address counted as native, the rest would not exercise the bridge, so the test stops
    // here.
    ASSERT_EQ(is_native_code(reinterpret_cast<const void *>(block)), 0);
    // The position in the file is fixed, so the next line makes sure that this is the CTR case.
    const Json &ctr = doc["cases"][3];
    ASSERT_EQ(ctr["mode"].str(), "CTR");
    Bytes iv = ctr.hex("iv"), out(pt.size());
    unsigned char ecount[16];
    unsigned num = 0;
    CRYPTO_ctr128_encrypt(pt.data(), out.data(), pt.size(), &k.enc, iv.data(), ecount, &num, block);
    EXPECT_EQ(to_hex(out), ctr["ct"].str());
    GCM128_CONTEXT native, emulated;
    // A GCM context keeps the key and block function it was set up with, and the hash key is
    // derived with them at this point. The emulated function is therefore used from init onwards.
    CRYPTO_gcm128_init(&native, &k.enc, kvrl_aes_encrypt);
    CRYPTO_gcm128_init(&emulated, &k.enc, block);
    unsigned char t1[16], t2[16];
    // Each context goes through the required order of IV, data, tag. The first 12 plaintext bytes
    // merely serve as an IV, and 40 bytes are two blocks and a tail of 8. Both passes write to the
    // same out; comparing the tags is enough, since a GCM tag depends on the ciphertext.
    for (GCM128_CONTEXT *c : {&native, &emulated}) {
        ASSERT_EQ(CRYPTO_gcm128_setiv(c, pt.data(), 12), 0);
        ASSERT_EQ(CRYPTO_gcm128_encrypt(c, pt.data(), out.data(), 40), 0);
        CRYPTO_gcm128_tag(c, c == &native ? t1 : t2, 16);
    }
    EXPECT_EQ(to_hex(t1, 16), to_hex(t2, 16));
}

}  // namespace
