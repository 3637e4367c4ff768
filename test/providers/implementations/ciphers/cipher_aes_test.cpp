// AES through the providers' dispatch tables: the generic modes against the
// ACVP known answers and Wycheproof's CBC-PKCS#5 file, the padding and
// parameter rules of the generic engine, and the TLS CBC record mode.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/aes.h"
#include "internal/bn.h"
#include "providers/implementations/include/ciphercommon.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

// One row of the suite: a vector file and the settings its mode needs. The stream modes with byte
// lengths have both flags false.
struct AcvpFile {
    const char *file;
    bool block;  // ECB and CBC: whole blocks, padding switched off
    bool bits;   // CFB1: lengths in bits
};

// Makes the test's suffix from the file name, since the framework wants unique names without
// slashes or dots. "acvp/aes_cfb128_aft.json" loses its directory, then the part between the first
// and the last underscore is kept: from position 4, 10 - 3 - 1 = 6 characters, "cfb128".
std::string mode_name(const ::testing::TestParamInfo<AcvpFile> &info) {
    std::string s = info.param.file;
    s = s.substr(s.find('/') + 1);
    return s.substr(s.find('_') + 1, s.rfind('_') - s.find('_') - 1);
}

class AesAcvp : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<AcvpFile> {};

// Every case both ways, one-shot, then through update in odd pieces, with
// a duplicate taken after the first piece that finishes the same as its
// source.
TEST_P(AesAcvp, KnownAnswersOneShotPiecesAndDuplicate) {
    const AcvpFile &m = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(m.file);
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        if (!m.bits && v.bits != 0) {
            continue;  // partial bytes (ACVP's CTR has them) run in the bit mode only
        }
        // The table comes from the name in the case, not from the file.
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << v.what << ": no " << v.name;
        for (bool enc : {true, false}) {
            const std::string what = v.what + (enc ? " encrypt" : " decrypt");
            const Bytes &in = enc ? v.plain : v.cipher;
            const Bytes &want = enc ? v.cipher : v.plain;
            // A zero in v.bits means whole bytes, so the length is worked out from the input: 16
            // bytes are 128 bits.
            const size_t bits = v.bits != 0 ? v.bits : in.size() * 8;
            {
                CipherCtx c(table);
                ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << what;
                if (m.block) {
                    ASSERT_EQ(c.set_uint("padding", 0), 1) << what;
                }
                if (m.bits) {
                    ASSERT_EQ(c.set_uint("use-bits", 1), 1) << what;
                }
                // With use-bits the lengths count bits, the capacity too.
                const size_t len = m.bits ? bits : in.size();
                // The capacity passed below is out.size(), which the bit mode reads as bits. A
                // 9-bit input takes 2 bytes, but the buffer gets 9 elements so that the capacity
                // reads as 9 bits.
                Bytes out(std::max(len, in.size()));
                size_t outl = 0;
                ASSERT_EQ(c.cipher(out.data(), &outl, out.size(), in.data(), len), 1) << what;
                // Drops the elements that were there just to make the capacity large enough.
                out.resize(in.size());
                if (m.bits && bits % 8 != 0) {
                    // Bits count from the most significant end, so the unused low bits of the last
                    // byte are cleared before comparing. With 3 bits left, 0xFF00 >> 3 is 0x1FE0,
                    // whose low byte 0xE0 keeps the top three.
                    out.back() &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
                }
                EXPECT_EQ(to_hex(out), to_hex(want)) << what;
            }
            if (v.bits != 0) {
                continue;  // updates take whole bytes
            }
            // 7 and 33 do not fall on a 16-byte boundary, so the context has to carry a partial
            // block from one update to the next; 16 falls exactly on one.
            for (size_t cut : {size_t{0}, size_t{7}, size_t{16}, size_t{33}}) {
                CipherCtx c(table);
                ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << what;
                // Padding is on by default. Left on, encryption would add a block to these
                // whole-block messages, and decryption would look for padding that is not there.
                if (m.block) {
                    ASSERT_EQ(c.set_uint("padding", 0), 1) << what;
                }
                bool ok = false;
                EXPECT_EQ(to_hex(c.run(in, cut, &ok)), to_hex(want)) << what << " cut " << cut;
                EXPECT_TRUE(ok) << what;
            }
            // More than one block is needed, so that something is left after the first piece of 16
            // bytes.
            if (in.size() > 16) {
                CipherCtx c(table);
                ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << what;
                if (m.block) {
                    ASSERT_EQ(c.set_uint("padding", 0), 1) << what;
                }
                Bytes head(in.size());
                size_t outl = 0;
                // A block mode gets one full block, which comes out at once with padding off. A
                // stream mode gets 5 bytes, so the duplicate is taken in the middle of a block and
                // must carry that position over.
                const size_t first = m.block ? 16 : 5;
                ASSERT_EQ(c.update(head.data(), &outl, head.size(), in.data(), first), 1) << what;
                head.resize(outl);
                // Taken before the source goes on. The source then finishes first, so a state
                // shared between the two would spoil the duplicate's output.
                CipherCtx d = c.dup();
                ASSERT_NE(d.get(), nullptr) << what;
                const Bytes rest(in.begin() + static_cast<long>(first), in.end());
                bool ok1 = false, ok2 = false;
                const Bytes a = c.run(rest, 0, &ok1);
                const Bytes b = d.run(rest, 0, &ok2);
                EXPECT_TRUE(ok1 && ok2) << what;
                // The first piece was produced before the copy, so it is joined to the source's
                // remainder to compare the whole message.
                Bytes whole = head;
                whole.insert(whole.end(), a.begin(), a.end());
                EXPECT_EQ(to_hex(whole), to_hex(want)) << what << " source";
                EXPECT_EQ(to_hex(a), to_hex(b)) << what << " duplicate";
            }
        }
    }
}

// The flags must match the file's mode: ECB and CBC switch padding off, CFB1 alone measures in
// bits, and the rest run with default settings.
INSTANTIATE_TEST_SUITE_P(Modes, AesAcvp,
                         ::testing::Values(AcvpFile{"acvp/aes_ecb_aft.json", true, false},
                                           AcvpFile{"acvp/aes_cbc_aft.json", true, false},
                                           AcvpFile{"acvp/aes_ofb_aft.json", false, false},
                                           AcvpFile{"acvp/aes_cfb128_aft.json", false, false},
                                           AcvpFile{"acvp/aes_cfb8_aft.json", false, false},
                                           AcvpFile{"acvp/aes_cfb1_aft.json", false, true},
                                           AcvpFile{"acvp/aes_ctr_aft.json", false, false}),
                         mode_name);

// Starts each test with an empty error queue, because the checks look at the oldest record.
// AesTlsRecord builds on this fixture.
class AesCipher : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

// Wycheproof's CBC with PKCS#5 padding: valid cases both ways (in pieces),
// invalid ones refused at final with "bad decrypt".
TEST_F(AesCipher, WycheproofCbcPkcs5) {
    for (const CipherVector &v : kvrl_test::load_cipher_vectors("wycheproof/aes_cbc_pkcs5_test.json")) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << v.what;
        // Padding is not set anywhere in this loop; it relies on a new context having it on, so
        // each vector must expect it.
        ASSERT_TRUE(v.padding) << v.what;
        if (v.seal == Check::works) {
            CipherCtx e(table);
            ASSERT_EQ(e.init(true, v.key, v.iv), 1) << v.what;
            bool ok = false;
            // Neither 5 here nor 11 below divides the block size, so the block buffer is in use in
            // both directions.
            EXPECT_EQ(to_hex(e.run(v.plain, 5, &ok)), to_hex(v.cipher)) << v.what;
            EXPECT_TRUE(ok) << v.what;
        }
        CipherCtx d(table);
        ASSERT_EQ(d.init(false, v.key, v.iv), 1) << v.what;
        bool ok = false;
        const Bytes pt = d.run(v.cipher, 11, &ok);
        EXPECT_EQ(ok, v.open == Check::works) << v.what;
        if (ok) {
            EXPECT_EQ(to_hex(pt), to_hex(v.plain)) << v.what;
        } else {
            // The reason depends on the length. A non-empty multiple of 16 gets as far as the
            // padding check; with 0 or 17 bytes there is no complete last block at final, and the
            // length itself is refused.
            expect_reason(
                !v.cipher.empty() && v.cipher.size() % 16 == 0 ? PROV_R_BAD_DECRYPT : PROV_R_WRONG_FINAL_BLOCK_LENGTH,
                v.what);
        }
    }
}

// The last block's padding, checked whole: every fault is one "bad
// decrypt", wherever in the block it stands.
TEST_F(AesCipher, PaddingFaultsAnywhereInTheLastBlockAreBadDecrypt) {
    const Bytes key(16, 0x2b), iv(16, 0x11);
    struct Case {
        const char *what;
        Bytes last;  // the decrypted last block
        int want;    // bytes of plaintext from the block, -1: bad decrypt
    };
    // Fills a block with one value and then overwrites the listed positions: {{15, 1}} over 0xAA
    // gives fifteen bytes 0xAA and a final 0x01.
    const auto block = [](std::initializer_list<std::pair<size_t, unsigned char>> set, unsigned char fill) {
        Bytes b(16, fill);
        for (auto [i, v] : set) b[i] = v;
        return b;
    };
    // The last byte n must be 1 to 16, and the last n bytes must all equal it. With n = 4, bytes
    // 12 to 15 count, so a 3 at position 14 or a 5 at position 12 is a fault. Sixteen bytes of 4
    // are valid and leave 12, since byte 11 is plaintext. Sixteen bytes of 17 agree with each
    // other but claim more than a block.
    const Case cases[] = {
        {"one byte of padding", block({{15, 1}}, 0xAA), 15},
        {"a whole block of padding", Bytes(16, 16), 0},
        {"pad byte zero", block({{15, 0}}, 0xAA), -1},
        {"pad byte 17", block({{15, 17}}, 17), -1},
        {"mismatch next to the end", block({{14, 0x03}}, 0x04), -1},
        {"mismatch at the far end of the padding", block({{12, 0x05}}, 0x04), -1},
        {"mismatch at the first byte of a full block", block({{0, 0x0F}}, 0x10), -1},
        {"byte before the padding may be anything", block({{11, 0x04}}, 0x04), 12},
    };
    for (const Case &c : cases) {
        // Make the ciphertext of the block with padding off, then decrypt
        // with padding on.
        CipherCtx e(kvrl_aes128cbc_functions);
        ASSERT_EQ(e.init(true, key, iv), 1);
        ASSERT_EQ(e.set_uint("padding", 0), 1);
        bool ok = false;
        const Bytes ct = e.run(c.last, 0, &ok);
        ASSERT_TRUE(ok) << c.what;
        CipherCtx d(kvrl_aes128cbc_functions);
        ASSERT_EQ(d.init(false, key, iv), 1);
        // This is the last block of the ciphertext, so the update holds it back and final makes
        // the decision.
        const Bytes pt = d.run(ct, 0, &ok);
        if (c.want < 0) {
            EXPECT_FALSE(ok) << c.what;
            expect_reason(PROV_R_BAD_DECRYPT, c.what);
        } else {
            EXPECT_TRUE(ok) << c.what;
            // The plaintext is the block less its padding: 15 bytes for a pad of 1, none for a pad
            // of 16.
            EXPECT_EQ(pt.size(), static_cast<size_t>(c.want)) << c.what;
        }
    }
}

TEST_F(AesCipher, BlockBufferingAndFinalLengths) {
    const Bytes key(16, 1), iv(16, 2), msg(32, 0x5A);
    // Decrypting with padding keeps the last whole block back.
    CipherCtx e(kvrl_aes128cbc_functions);
    ASSERT_EQ(e.init(true, key, iv), 1);
    bool ok = false;
    const Bytes ct = e.run(Bytes(16, 7), 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ct.size(), 32u);  // 16 bytes padded to two blocks
    {
        CipherCtx d(kvrl_aes128cbc_functions);
        ASSERT_EQ(d.init(false, key, iv), 1);
        Bytes out(64);
        // Starts at 99 so that the length checked next must have been written by the update.
        size_t outl = 99;
        ASSERT_EQ(d.update(out.data(), &outl, out.size(), ct.data(), ct.size()), 1);
        // Of the 32 bytes, the first block comes out. The second is held because it may be the
        // padding, which cannot be known before final.
        EXPECT_EQ(outl, 16u);
        ASSERT_EQ(d.final(out.data() + 16, &outl, out.size() - 16), 1);
        EXPECT_EQ(outl, 0u);  // the held block was all padding
    }
    {
        // The padding block itself decrypts to sixteen bytes of 16.
        CipherCtx d(kvrl_aes128cbc_functions);
        ASSERT_EQ(d.init(false, key, iv), 1);
        ASSERT_EQ(d.set_uint("padding", 0), 1);
        // Final strips nothing now, so all 32 bytes come back and the second half shows the
        // padding as it was encrypted.
        const Bytes pt = d.run(ct, 0, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(to_hex(Bytes(pt.begin() + 16, pt.end())), to_hex(Bytes(16, 16)));
    }
    // Padding off: 4 bytes buffered fail at final, whole blocks end with 0.
    for (size_t len : {size_t{20}, size_t{32}}) {
        CipherCtx c(kvrl_aes128cbc_functions);
        ASSERT_EQ(c.init(true, key, iv), 1);
        ASSERT_EQ(c.set_uint("padding", 0), 1);
        Bytes out(64);
        size_t outl = 0;
        ASSERT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), len), 1);
        // outl is read for the pointer and the room before final overwrites it. After 20 bytes the
        // update has written 16 and keeps 4; after 32 it keeps nothing.
        const int r = c.final(out.data() + outl, &outl, out.size() - outl);
        if (len == 20) {
            EXPECT_EQ(r, 0);
            expect_reason(PROV_R_WRONG_FINAL_BLOCK_LENGTH, "20 bytes");
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(outl, 0u);
        }
    }
    // Output capacity is checked against what would be written.
    {
        CipherCtx c(kvrl_aes128cbc_functions);
        ASSERT_EQ(c.init(true, key, iv), 1);
        Bytes out(64);
        size_t outl = 0;
        // 32 bytes of input would write 32 bytes, one more than the room. The refused call must
        // take in nothing, since the same input is given again below and has to succeed.
        EXPECT_EQ(c.update(out.data(), &outl, 31, msg.data(), 32), 0);
        expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "update");
        ASSERT_EQ(c.update(out.data(), &outl, 32, msg.data(), 32), 1);
        // The message ended on a block boundary with padding on, so final has a whole block of
        // padding to write and 15 bytes are too few.
        EXPECT_EQ(c.final(out.data(), &outl, 15), 0);
        expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "final");
    }
}

// A decryption holding a block back hands it to the cipher before the next
// input's blocks: every cut of a long message, with and without padding,
// in CBC and ECB, gives the one-shot plaintext, and the held block's
// update writes what it says, and refuses an output one byte short.
TEST_F(AesCipher, HeldBlockGoesOutWithTheNextInput) {
    const Bytes key(32, 3), iv(16, 4);
    // 4133 bytes are 258 blocks and 5 bytes, so padding adds 11 and the ciphertext is 4144 bytes
    // long.
    Bytes msg(4096 + 37);
    for (size_t i = 0; i < msg.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i >> 8 makes each stretch of 256 differ from
        // the one before, so blocks put out in the wrong place are noticed, even in ECB, where
        // equal blocks encrypt alike.
        msg[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    }
    for (const KVRL_DISPATCH *t : {kvrl_aes256cbc_functions, kvrl_aes256ecb_functions}) {
        for (const bool pad : {true, false}) {
            // Without padding the message must be whole blocks, so the 37 odd bytes are left off.
            const Bytes plain = pad ? msg : Bytes(msg.begin(), msg.begin() + 4096);
            CipherCtx e(t);
            // ECB ignores the IV, so both tables can be initialised in the same way.
            ASSERT_EQ(e.init(true, key, iv), 1);
            ASSERT_EQ(e.set_uint("padding", pad ? 1 : 0), 1);
            bool ok = false;
            const Bytes ct = e.run(plain, 0, &ok);
            ASSERT_TRUE(ok);
            // 16, 240, 256, 272 and 4096 are whole blocks; 17, 255, 1000 and 4095 leave part of a
            // block in the buffer.
            for (const size_t cut : {size_t{16}, size_t{17}, size_t{240}, size_t{255}, size_t{256}, size_t{272},
                                     size_t{1000}, size_t{4096}, size_t{4095}}) {
                CipherCtx d(t);
                ASSERT_EQ(d.init(false, key, iv), 1);
                ASSERT_EQ(d.set_uint("padding", pad ? 1 : 0), 1);
                const Bytes pt = d.run(ct, cut, &ok);
                EXPECT_TRUE(ok) << cut << " pad " << pad;
                EXPECT_EQ(to_hex(pt), to_hex(plain)) << cut << " pad " << pad;
            }
            // With padding off no whole block is held back, so the check below applies to the
            // padded case alone.
            if (!pad) {
                continue;
            }
            // A held block and 512 bytes more: 512 bytes come out (the
            // last block stays back); 511 bytes of room are refused.
            for (const size_t room : {size_t{511}, size_t{512}}) {
                CipherCtx d(t);
                ASSERT_EQ(d.init(false, key, iv), 1);
                Bytes out(1024);
                size_t outl = 99;
                // One block goes in and none comes out, since it could still turn out to be the
                // last.
                ASSERT_EQ(d.update(out.data(), &outl, out.size(), ct.data(), 16), 1);
                EXPECT_EQ(outl, 0u);
                // The held 16 bytes and the new 512 make 528. The last 16 of them stay back, so
                // exactly 512 are written.
                const int r = d.update(out.data(), &outl, room, ct.data() + 16, 512);
                if (room < 512) {
                    EXPECT_EQ(r, 0);
                    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "one byte short");
                    continue;
                }
                ASSERT_EQ(r, 1);
                EXPECT_EQ(outl, 512u);
                // The first update wrote nothing, so the held block must stand at the very start
                // of the output, followed by the new ones.
                EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 512)),
                          to_hex(Bytes(plain.begin(), plain.begin() + 512)));
            }
        }
    }
}

TEST_F(AesCipher, InitialisationRules) {
    const Bytes key(16, 3), iv(16, 4), msg(32, 0x21);
    {
        CipherCtx c(kvrl_aes256cbc_functions);
        EXPECT_EQ(c.init(true, key, iv), 0);
        expect_reason(PROV_R_INVALID_KEY_LENGTH, "16-byte key on AES-256");
        // The key length is right this time; the IV alone is at fault, CBC needing 16 bytes.
        EXPECT_EQ(c.init(true, Bytes(32, 1), Bytes(12, 0)), 0);
        expect_reason(PROV_R_INVALID_IV_LENGTH, "12-byte IV on CBC");
        Bytes out(16);
        size_t outl = 0;
        // Neither failed initialisation may leave a key behind, not even the second, whose key was
        // of the right length. The update therefore finds none.
        EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 16), 0);
        expect_reason(PROV_R_NO_KEY_SET, "no key");
    }
    {
        // ECB ignores an IV of any length.
        CipherCtx c(kvrl_aes128ecb_functions);
        EXPECT_EQ(c.init(true, key, Bytes(3, 0)), 1);
    }
    {
        // A CBC re-initialisation without key and IV restarts the chain; a
        // CTR one keeps its advanced counter.
        for (const KVRL_DISPATCH *t : {kvrl_aes128cbc_functions, kvrl_aes128ctr_functions}) {
            CipherCtx c(t);
            ASSERT_EQ(c.init(true, key, iv), 1);
            // CTR accepts the padding setting as well, so both tables can share these steps.
            ASSERT_EQ(c.set_uint("padding", 0), 1);
            Bytes a(32), b(32);
            size_t outl = 0;
            ASSERT_EQ(c.update(a.data(), &outl, a.size(), msg.data(), 32), 1);
            // With both pointers null the context keeps its key. The first message was two blocks,
            // so a CTR context goes on with the third block of its keystream, while CBC chains
            // from the initial IV again.
            ASSERT_EQ(c.init(true, nullptr, nullptr), 1);
            ASSERT_EQ(c.update(b.data(), &outl, b.size(), msg.data(), 32), 1);
            if (t == kvrl_aes128cbc_functions) {
                EXPECT_EQ(to_hex(a), to_hex(b)) << "CBC restarts";
            } else {
                EXPECT_NE(to_hex(a), to_hex(b)) << "CTR continues";
            }
        }
    }
    {
        // The direction of a key-less initialisation does not rebuild the
        // schedule: CBC decryption needs the key again.
        CipherCtx c(kvrl_aes128cbc_functions);
        ASSERT_EQ(c.init(true, key, iv), 1);
        ASSERT_EQ(c.set_uint("padding", 0), 1);
        bool ok = false;
        const Bytes ct = c.run(msg, 0, &ok);
        // Passing the key again builds the schedule for the other direction; the null key used in
        // the block above would not.
        ASSERT_EQ(c.init(false, key, iv), 1);
        EXPECT_EQ(to_hex(c.run(ct, 0, &ok)), to_hex(msg));
    }
}

TEST_F(AesCipher, Parameters) {
    // The expected answers per table, lengths in bytes. A blocksize of 1 marks the modes that work
    // as streams, and an ivlen of 0 marks ECB.
    struct Row {
        const KVRL_DISPATCH *t;
        unsigned mode;
        size_t keylen, blocksize, ivlen;
    };
    const Row rows[] = {
        {kvrl_aes128ecb_functions, 1, 16, 16, 0}, {kvrl_aes192cbc_functions, 2, 24, 16, 16},
        {kvrl_aes256ofb_functions, 4, 32, 1, 16}, {kvrl_aes128cfb1_functions, 3, 16, 1, 16},
        {kvrl_aes256ctr_functions, 5, 32, 1, 16}, {kvrl_aes128gcm_functions, 6, 16, 1, 12},
        {kvrl_aes256ccm_functions, 7, 32, 1, 12},
    };
    for (const Row &r : rows) {
        unsigned mode = 0;
        size_t keylen = 0, blocksize = 0, ivlen = 0;
        // The flags start at -1, which is neither answer, so a flag left unwritten fails the
        // comparison.
        int aead = -1, custom_iv = -1, cts = -1;
        KVRL_PARAM p[] = {KVRL_PARAM_make_uint("mode", &mode),
                          KVRL_PARAM_make_size_t("keylen", &keylen),
                          KVRL_PARAM_make_size_t("blocksize", &blocksize),
                          KVRL_PARAM_make_size_t("ivlen", &ivlen),
                          KVRL_PARAM_make_int("aead", &aead),
                          KVRL_PARAM_make_int("custom-iv", &custom_iv),
                          KVRL_PARAM_make_int("cts", &cts),
                          KVRL_PARAM_make_end()};
        ASSERT_EQ(kvrl_test::dispatch_fn<kvrl_test::GetParams>(r.t, KVRL_FUNC_CIPHER_GET_PARAMS)(p), 1);
        EXPECT_EQ(mode, r.mode);
        EXPECT_EQ(keylen, r.keylen);
        EXPECT_EQ(blocksize, r.blocksize);
        EXPECT_EQ(ivlen, r.ivlen);
        // The rows with mode 6 and 7 are GCM and CCM, the authenticated modes of this list; both
        // take an IV of the caller's own length as well.
        EXPECT_EQ(aead, r.mode >= 6 ? 1 : 0);
        EXPECT_EQ(custom_iv, r.mode >= 6 ? 1 : 0);
        EXPECT_EQ(cts, 0);
        // Every key of the gettable list is answered.
        const KVRL_PARAM *list =
            kvrl_test::dispatch_fn<kvrl_test::Gettable>(r.t, KVRL_FUNC_CIPHER_GETTABLE_PARAMS)(nullptr);
        // The list ends at the entry with a null key.
        for (const KVRL_PARAM *g = list; g->key != nullptr; ++g) {
            uint64_t v = 7;
            // The question is built from the list's own key and type. The return size starts as
            // unset, so a key that is listed but passed over in silence is caught below, although
            // the call itself returns 1.
            KVRL_PARAM q[] = {{g->key, g->data_type, &v, sizeof v, KVRL_PARAM_UNSET}, KVRL_PARAM_make_end()};
            EXPECT_EQ(kvrl_test::dispatch_fn<kvrl_test::GetParams>(r.t, KVRL_FUNC_CIPHER_GET_PARAMS)(q), 1) << g->key;
            EXPECT_NE(q[0].return_size, KVRL_PARAM_UNSET) << g->key;
        }
    }

    const Bytes key(16, 5), iv(16, 6);
    CipherCtx ctr(kvrl_aes128ctr_functions);
    ASSERT_EQ(ctr.init(true, key, iv), 1);
    // The limit goes with the block size: a stream mode reports 1, so 1 is already too large,
    // while CBC takes 15 and refuses 16.
    EXPECT_EQ(ctr.set_uint("num", 1), 0);
    expect_reason(PROV_R_FAILED_TO_GET_PARAMETER, "num 1 on a stream mode");
    CipherCtx cbc(kvrl_aes128cbc_functions);
    ASSERT_EQ(cbc.init(true, key, iv), 1);
    EXPECT_EQ(cbc.set_uint("num", 15), 1);
    EXPECT_EQ(cbc.set_uint("num", 16), 0);
    expect_reason(PROV_R_FAILED_TO_GET_PARAMETER, "num 16 on CBC");

    // A repeated key refuses the whole array before anything is applied.
    unsigned zero = 0, one = 1;
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_uint("padding", &zero), KVRL_PARAM_make_uint("padding", &one),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(cbc.set(twice), 0);
    // The error's data names the repeated key, so the text is compared along with the reason.
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.reason, PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(r.data, "param padding is repeated");
    ERR_clear_all();

    // IVs: the initial and the running one; a small buffer is refused.
    EXPECT_EQ(to_hex(cbc.get_octets("iv", 16)), to_hex(iv));
    // The IV is handed out whole or not at all.
    EXPECT_EQ(cbc.get_octets("iv", 15).size(), 0u);
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "15-byte iv buffer");
    Bytes out(16);
    size_t outl = 0;
    ASSERT_EQ(cbc.set_uint("padding", 0), 1);
    ASSERT_EQ(cbc.update(out.data(), &outl, out.size(), key.data(), 16), 1);
    // In CBC the running IV is the last ciphertext block, which after a single block is the whole
    // output.
    EXPECT_EQ(to_hex(cbc.get_octets("updated-iv", 16)), to_hex(out));
    EXPECT_EQ(cbc.get_size("keylen"), 16u);

    // Before any TLS record the MAC is a null pointer of the MAC size.
    ASSERT_EQ(cbc.set_size("tls-mac-size", 20), 1);
    // Starts as some valid address, so the null checked below must have been written by the call.
    void *mac = &outl;
    KVRL_PARAM p[] = {KVRL_PARAM_make_octet_ptr("tls-mac", &mac, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(cbc.get(p), 1);
    EXPECT_EQ(mac, nullptr);
    // The size is reported although there is no MAC yet.
    EXPECT_EQ(p[0].return_size, 20u);
}

// A key twice in one array is refused under the name of the decoder of the
// entry that read it, and the initialisation's own refusals carry the
// names of the steps that found them.
TEST_F(AesCipher, RefusalsNameTheirDecoderOrStep) {
    // Reads the function name without removing the record. The null check is needed because a
    // std::string cannot be built from a null pointer.
    const auto oldest_func = [] {
        const char *func = nullptr;
        ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
        return std::string(func != nullptr ? func : "");
    };
    // Serves the one row for a context whose key length can be changed, which has a decoder of its
    // own.
    const KVRL_DISPATCH *cast5 = kvrl_test::table_named("CAST5-CBC");
    ASSERT_NE(cast5, nullptr);
    // Says which entry reads the array: the algorithm's getter, the context's getter or setter, or
    // the initialisation.
    enum Call { kAlgorithm, kGet, kSet, kInit };
    struct Row {
        const KVRL_DISPATCH *t;
        Call call;
        const char *key;
        const char *func;
    };
    const Row rows[] = {
        {kvrl_aes128cbc_functions, kAlgorithm, "mode", "kvrl_cipher_generic_get_params_decoder"},
        {kvrl_aes128cbc_functions, kGet, "ivlen", "cipher_generic_get_ctx_params_decoder"},
        {kvrl_aes128cbc_functions, kSet, "padding", "cipher_generic_set_ctx_params_decoder"},
        {kvrl_aes128cbc_functions, kInit, "padding", "cipher_generic_set_ctx_params_decoder"},
        {cast5, kSet, "keylen", "cipher_var_keylen_set_ctx_params_decoder"},
        {kvrl_aes128gcm_functions, kGet, "ivlen", "kvrl_cipher_gcm_get_ctx_params_decoder"},
        {kvrl_aes128gcm_functions, kSet, "ivlen", "kvrl_cipher_gcm_set_ctx_params_decoder"},
        {kvrl_aes128ccm_functions, kGet, "ivlen", "kvrl_cipher_ccm_get_ctx_params_decoder"},
        {kvrl_aes128ccm_functions, kSet, "ivlen", "kvrl_cipher_ccm_set_ctx_params_decoder"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.func);
        ERR_clear_all();
        CipherCtx c(r.t);
        // Both values are size_t whatever type the key really has. That does no harm, because the
        // repetition is refused before a value is used.
        size_t v1 = 12, v2 = 12;
        KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t(r.key, &v1), KVRL_PARAM_make_size_t(r.key, &v2),
                              KVRL_PARAM_make_end()};
        // Starts as success, so a row whose call was not made would fail.
        int rc = 1;
        switch (r.call) {
        case kAlgorithm:
            rc = kvrl_test::dispatch_fn<kvrl_test::GetParams>(r.t, KVRL_FUNC_CIPHER_GET_PARAMS)(twice);
            break;
        case kGet:
            rc = c.get(twice);
            break;
        case kSet:
            rc = c.set(twice);
            break;
        case kInit:
            // Key and IV have the right lengths for AES-128-CBC, which leaves the array as the one
            // ground for refusal.
            rc = c.init(true, Bytes(16, 1), Bytes(16, 2), twice);
            break;
        }
        EXPECT_EQ(rc, 0);
        // This leaves the record in place, so the function name can still be read from it below.
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(e.reason, PROV_R_REPEATED_PARAMETER);
        EXPECT_EQ(e.data, std::string("param ") + r.key + " is repeated");
        EXPECT_EQ(oldest_func(), r.func);
    }
    ERR_clear_all();
    CipherCtx cbc(kvrl_aes128cbc_functions);
    // The key is right and the IV too short, so the step that takes the IV must be the one to
    // refuse.
    EXPECT_EQ(cbc.init(true, Bytes(16, 1), Bytes(12, 2)), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_INVALID_IV_LENGTH);
    EXPECT_EQ(oldest_func(), "kvrl_cipher_generic_initiv");
    ERR_clear_all();
    // Now the IV is right, and 24 bytes are no key for AES-128.
    EXPECT_EQ(cbc.init(true, Bytes(24, 1), Bytes(16, 2)), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_INVALID_KEY_LENGTH);
    EXPECT_EQ(oldest_func(), "cipher_generic_init_internal");
    ERR_clear_all();
}

// Every key is secret: whatever the processor, the block function an AES
// context runs (the generic modes and key wrap, each direction, the
// inverse-cipher forms) is one of a constant-time form, never the table
// family, whose lookups are indexed by key and data bytes.
TEST_F(AesCipher, ContextsRunAConstantTimeForm) {
    // Looks the function up among the known forms. Either direction of a constant-time form will
    // do, because some modes run the encrypting function to decrypt as well.
    const auto constant_time = [](block128_f f) {
        for (const kvrl::aes::Form &form : kvrl::aes::kForms) {
            if (form.constant_time && (f == form.encrypt || f == form.decrypt)) {
                return true;
            }
        }
        return false;
    };
    for (const char *name : {"AES-128-ECB", "AES-192-CBC", "AES-256-CBC", "AES-128-CTR", "AES-256-OFB", "AES-128-CFB",
                             "AES-192-CFB1", "AES-256-CFB8", "AES-128-CBC-CTS", "AES-128-WRAP", "AES-192-WRAP-PAD",
                             "AES-256-WRAP-INV", "AES-128-WRAP-PAD-INV"}) {
        SCOPED_TRACE(name);
        const KVRL_DISPATCH *table = kvrl_test::table_named(name);
        ASSERT_NE(table, nullptr);
        for (const bool enc : {true, false}) {
            CipherCtx c(table);
            // The key size is read out of the name, and a name with neither -128- nor -192- counts
            // as 256.
            const size_t bits = std::strstr(name, "-128-") != nullptr ? 128 : std::strstr(name, "-192-") ? 192 : 256;
            // The key wrap names get an empty IV, the others 16 bytes, which ECB ignores.
            const Bytes key(bits / 8, 0x5a), iv(std::strstr(name, "WRAP") != nullptr ? 0 : 16, 0x01);
            ASSERT_EQ(c.init(enc, key, iv), 1);
            // The cast from the raw context pointer holds only as long as the context of every
            // cipher listed here begins with a PROV_CIPHER_CTX.
            const auto *base = static_cast<const PROV_CIPHER_CTX *>(c.get());
            EXPECT_TRUE(constant_time(base->block_fn)) << (enc ? "encrypt" : "decrypt");
            // Checked apart from the lookup above, so that the table family stays excluded even if
            // its form were marked constant-time.
            EXPECT_NE(base->block_fn, kvrl::aes::kTable.encrypt);
            EXPECT_NE(base->block_fn, kvrl::aes::kTable.decrypt);
        }
    }
}

// Returns the raw status, so that refused names can be tested with it too.
int set_cts_mode(CipherCtx &c, const char *name) {
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("cts_mode", const_cast<char *>(name), 0),
                            KVRL_PARAM_make_end()};
    return c.set(p);
}

// ACVP's CBC-CS1, CS2 and CS3 answers (byte-aligned cases), both ways; the
// stealing variant set by name at initialisation.
TEST_F(AesCipher, CbcCtsAcvp) {
    for (const char *file : {"acvp/aes_cbc_cs1_aft.json", "acvp/aes_cbc_cs2_aft.json", "acvp/aes_cbc_cs3_aft.json"}) {
        const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(file);
        ASSERT_FALSE(cases.empty()) << file;
        for (const CipherVector &v : cases) {
            // The update counts whole bytes, so cases with a bit length are left out.
            if (v.bits != 0) {
                continue;
            }
            // The single setting of a case carries the name of its stealing variant, which is used
            // as the parameter below.
            ASSERT_EQ(v.settings.size(), 1u) << v.what;
            const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
            ASSERT_NE(table, nullptr) << v.what;
            for (bool enc : {true, false}) {
                CipherCtx c(table);
                // A local copy, because the parameter takes a writable pointer. It must live until
                // the initialisation has read it.
                std::string mode = v.settings[0].second;
                const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("cts_mode", mode.data(), 0), KVRL_PARAM_make_end()};
                ASSERT_EQ(c.init(enc, v.key, v.iv, p), 1) << v.what;
                const Bytes &in = enc ? v.plain : v.cipher;
                Bytes out(in.size());
                size_t outl = 0;
                // The whole message goes in with one update: stealing rearranges the last two
                // blocks, so the end must be known. The output is exactly as long as the input.
                ASSERT_EQ(c.update(out.data(), &outl, out.size(), in.data(), in.size()), 1) << v.what;
                EXPECT_EQ(outl, in.size()) << v.what;
                EXPECT_EQ(to_hex(out), to_hex(enc ? v.cipher : v.plain)) << v.what << (enc ? " enc" : " dec");
                // The update has written everything, so final needs no room and reports 0.
                ASSERT_EQ(c.final(out.data(), &outl, 0), 1);
                EXPECT_EQ(outl, 0u);
            }
        }
    }
}

// RFC 3962's ciphertext stealing is CS3, set after the initialisation (and
// named in lower case).
TEST_F(AesCipher, CbcCtsRfc3962) {
    for (const CipherVector &v : kvrl_test::load_cipher_vectors("standards/rfc3962_cts.json")) {
        for (bool enc : {true, false}) {
            CipherCtx c(kvrl_aes128cbc_cts_functions);
            ASSERT_EQ(c.init(enc, v.key, v.iv), 1);
            // The variant can still be chosen after the initialisation, as long as it comes before
            // the data.
            ASSERT_EQ(set_cts_mode(c, "cs3"), 1);
            const Bytes &src = enc ? v.plain : v.cipher;
            Bytes out(src.size());
            size_t outl = 0;
            ASSERT_EQ(c.update(out.data(), &outl, out.size(), src.data(), src.size()), 1) << v.what;
            EXPECT_EQ(to_hex(out), to_hex(enc ? v.cipher : v.plain)) << v.what << (enc ? " enc" : " dec");
        }
    }
}

TEST_F(AesCipher, CbcCtsRules) {
    const Bytes key(16, 1), iv(16, 2), msg(40, 3);
    CipherCtx c(kvrl_aes128cbc_cts_functions);
    ASSERT_EQ(c.init(true, key, iv), 1);
    Bytes out(40);
    size_t outl = 0;
    // Stealing needs at least one full block, so 15 bytes are refused.
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 15), 0);
    // 17 bytes of input need 17 bytes of room, not a whole number of blocks. Neither this refusal
    // nor the one before uses up the context, as the next update succeeds.
    EXPECT_EQ(c.update(out.data(), &outl, 16, msg.data(), 17), 0);
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 17), 1);
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 17), 0) << "one update per initialisation";
    // The null key keeps the old one. Initialising with an IV is enough to allow another message.
    ASSERT_EQ(c.init(true, nullptr, &iv), 1);
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 17), 1);
    // Exactly one block is plain CBC in every variant.
    CipherCtx cbc(kvrl_aes128cbc_functions);
    ASSERT_EQ(cbc.init(true, key, iv), 1);
    Bytes block(16);
    // Gives the plain CBC block that each variant has to reproduce below.
    ASSERT_EQ(cbc.update(block.data(), &outl, block.size(), msg.data(), 16), 1);
    for (const char *mode : {"CS1", "CS2", "CS3"}) {
        CipherCtx k(kvrl_aes128cbc_cts_functions);
        ASSERT_EQ(k.init(true, key, iv), 1);
        ASSERT_EQ(set_cts_mode(k, mode), 1);
        ASSERT_EQ(k.update(out.data(), &outl, 16, msg.data(), 16), 1);
        EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 16)), to_hex(block)) << mode;
    }
    // Names: any letter case in, the table's name out; others refused.
    ASSERT_EQ(set_cts_mode(c, "cs3"), 1);
    // Room for "CS3" and its terminator, with some to spare.
    char name[8] = {};
    KVRL_PARAM q[] = {KVRL_PARAM_make_utf8_string("cts_mode", name, sizeof name), KVRL_PARAM_make_end()};
    ASSERT_EQ(c.get(q), 1);
    EXPECT_STREQ(name, "CS3");
    EXPECT_EQ(set_cts_mode(c, "CS4"), 0);
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "CS4");
    // The key is right but the type is wrong, which is refused with the same reason as an unknown
    // name.
    EXPECT_EQ(c.set_uint("cts_mode", 1), 0);
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "an integer");
    // A key this cipher does not use is passed over and the call still succeeds.
    EXPECT_EQ(c.set_uint("padding", 0), 1) << "not looked at";
    int cts = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_int("cts", &cts), KVRL_PARAM_make_end()};
    ASSERT_EQ(
        kvrl_test::dispatch_fn<kvrl_test::GetParams>(kvrl_aes128cbc_cts_functions, KVRL_FUNC_CIPHER_GET_PARAMS)(p), 1);
    EXPECT_EQ(cts, 1);
}

// A key given twice in one array is refused under the decoder's name.
TEST_F(AesCipher, CbcCtsRepeatedKeys) {
    CipherCtx c(kvrl_aes128cbc_cts_functions);
    ASSERT_EQ(c.init(true, Bytes(16, 1), Bytes(16, 2)), 1);
    char cs1[] = "CS1", cs2[] = "CS2";
    // Both names are valid by themselves, so the repetition alone can be refused.
    const KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("cts_mode", cs1, 0),
                              KVRL_PARAM_make_utf8_string("cts_mode", cs2, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(c.set(set), 0);
    kvrl_test::expect_reason_at(PROV_R_REPEATED_PARAMETER, "cipher_cts_set_ctx_params_decoder", "set twice");
    char a[8] = {}, b[8] = {};
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("cts_mode", a, sizeof a),
                        KVRL_PARAM_make_utf8_string("cts_mode", b, sizeof b), KVRL_PARAM_make_end()};
    EXPECT_EQ(c.get(get), 0);
    kvrl_test::expect_reason_at(PROV_R_REPEATED_PARAMETER, "cipher_cts_get_ctx_params_decoder", "get twice");
}

// A deterministic stand-in for the random generator.
int counting_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    // A request for 20 bytes gets 0xC0 to 0xD3. The value wraps to 0 after 64 bytes.
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0xC0 + i);
    return 1;
}

// Replaces the library's random source for the length of each test. The source is shared by the
// whole process, not held in a context, so it must be taken out again afterwards.
class AesTlsRecord : public AesCipher {
  protected:
    void SetUp() override {
        AesCipher::SetUp();
        kvrl_bn_set_sources(counting_random, nullptr);
    }
    // Without this, later tests in the same process would go on drawing the counting bytes.
    void TearDown() override { kvrl_bn_set_sources(nullptr, nullptr); }
};

// TLS 1.1 CBC records: explicit IV block, payload, 20-byte MAC, padding.
TEST_F(AesTlsRecord, RoundTripAndBadPaddingGivesARandomMac) {
    const Bytes key(16, 9), iv(16, 0);
    const size_t mac_size = 20;
    // 16 bytes of IV, 27 of payload and 20 of MAC, then 64 to spare, because the record is padded
    // in place and needs room behind it.
    Bytes record(16 + 27 + mac_size + 64);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 7);
    const size_t plain = 16 + 27 + mac_size;  // 63: one padding byte
    // Copied before the encryption, which overwrites the record.
    const Bytes mac(record.begin() + 16 + 27, record.begin() + static_cast<long>(plain));

    CipherCtx e(kvrl_aes128cbc_functions);
    ASSERT_EQ(e.init(true, key, iv), 1);
    // 0x0302 is TLS 1.1 on the wire. Setting a version switches the context to records, where one
    // update handles one complete record.
    ASSERT_EQ(e.set_uint("tls-version", 0x0302), 1);
    size_t outl = 0;
    // Input and output are the same buffer, as record mode demands. 63 bytes become 64 with one
    // padding byte, whose value is 0 because the length byte does not count itself.
    ASSERT_EQ(e.update(record.data(), &outl, record.size(), record.data(), plain), 1);
    ASSERT_EQ(outl, 64u);
    const Bytes sealed(record.begin(), record.begin() + 64);

    // Takes the record by value, so each call decrypts a copy in place and the sealed bytes stay
    // intact for the next try.
    auto open = [&](Bytes rec, unsigned version, size_t *len, Bytes *got_mac) {
        CipherCtx d(kvrl_aes128cbc_functions);
        EXPECT_EQ(d.init(false, key, iv), 1);
        EXPECT_EQ(d.set_uint("tls-version", version), 1);
        // The size must be known before the update, which takes the MAC off the end of the
        // plaintext.
        EXPECT_EQ(d.set_size("tls-mac-size", mac_size), 1);
        const int r = d.update(rec.data(), len, rec.size(), rec.data(), rec.size());
        if (r == 1) {
            void *m = nullptr;
            KVRL_PARAM p[] = {KVRL_PARAM_make_octet_ptr("tls-mac", &m, 0), KVRL_PARAM_make_end()};
            EXPECT_EQ(d.get(p), 1);
            // The MAC is handed out as a pointer. Both the context and the record copy end with
            // this call, so the bytes are copied out first.
            got_mac->assign(static_cast<unsigned char *>(m), static_cast<unsigned char *>(m) + p[0].return_size);
        }
        return r;
    };
    size_t len = 0;
    Bytes got;
    ASSERT_EQ(open(sealed, 0x0302, &len, &got), 1);
    // 64 bytes less 16 of IV, 20 of MAC and 1 of padding leave the 27 of payload.
    EXPECT_EQ(len, 27u);
    EXPECT_EQ(to_hex(got), to_hex(mac));

    // A wrong padding byte: the record is still opened, but the MAC handed
    // out is not the record's, so the caller's MAC check fails.
    Bytes bad = sealed;
    // Byte 47 lies in the block before the last, and CBC XORs it into byte 63. The padding length
    // goes from 0 to 1, but byte 62 would then have to be 1 as well and is the MAC's last byte, 62
    // * 7 mod 256 = 0xB2.
    bad[64 - 16 - 1] ^= 0x01;  // flips the last plaintext byte (the padding length) through CBC
    // The update still returns 1. Refusing here would let bad padding be told apart from a bad
    // MAC.
    ASSERT_EQ(open(bad, 0x0302, &len, &got), 1);
    EXPECT_NE(to_hex(got), to_hex(mac));
    // The substitute has the full MAC length, so the caller can compare it like a real one.
    EXPECT_EQ(got.size(), mac_size);

    // SSL 3.0 and unknown versions are refused; so is an output elsewhere.
    EXPECT_EQ(open(sealed, 0x0300, &len, &got), 0);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "SSL 3.0");
    CipherCtx d(kvrl_aes128cbc_functions);
    ASSERT_EQ(d.init(false, key, iv), 1);
    ASSERT_EQ(d.set_uint("tls-version", 0x0303), 1);
    Bytes other(64);
    // The output buffer is large enough; it is refused because it is not the input buffer.
    EXPECT_EQ(d.update(other.data(), &len, other.size(), sealed.data(), sealed.size()), 0);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "out of place");
    // Each record is complete after its update, so there is nothing for final to do and it is an
    // error in this mode.
    EXPECT_EQ(d.final(other.data(), &len, other.size()), 0);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "final in TLS mode");

    // A record shorter than its explicit IV block (here an empty one) is
    // refused, not read from before its start.
    CipherCtx z(kvrl_aes128cbc_functions);
    ASSERT_EQ(z.init(false, key, iv), 1);
    ASSERT_EQ(z.set_uint("tls-version", 0x0302), 1);
    ASSERT_EQ(z.set_size("tls-mac-size", mac_size), 1);
    // Input and output are the same buffer here, so the length of 0 is what gets refused.
    EXPECT_EQ(z.update(other.data(), &len, other.size(), other.data(), 0), 0);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "empty record");
}

TEST_F(AesTlsRecord, EncryptPadsWithTheLengthByte) {
    const Bytes key(16, 1), iv(16, 0);
    CipherCtx e(kvrl_aes128cbc_functions);
    ASSERT_EQ(e.init(true, key, iv), 1);
    // 0x0301 is TLS 1.0, whose records have no explicit IV block, so all 27 bytes are content to
    // be padded.
    ASSERT_EQ(e.set_uint("tls-version", 0x0301), 1);
    Bytes rec(48, 0xEE);
    size_t outl = 0;
    ASSERT_EQ(e.update(rec.data(), &outl, rec.size(), rec.data(), 27), 1);
    // 27 bytes need 5 more to reach the next block boundary at 32.
    EXPECT_EQ(outl, 32u);
    CipherCtx d(kvrl_aes128cbc_functions);
    ASSERT_EQ(d.init(false, key, iv), 1);
    // An ordinary CBC context with padding off shows the record's padding as it is, without the
    // record mode's checks.
    ASSERT_EQ(d.set_uint("padding", 0), 1);
    bool ok = false;
    const Bytes pt = d.run(Bytes(rec.begin(), rec.begin() + 32), 0, &ok);
    ASSERT_TRUE(ok);
    // Five padding bytes with the value 4: TLS writes the number of padding bytes before the
    // length byte into all of them, unlike PKCS#5, which would write 5.
    EXPECT_EQ(to_hex(Bytes(pt.begin() + 27, pt.end())), "0404040404");
    // Room for the padding is checked.
    CipherCtx f(kvrl_aes128cbc_functions);
    ASSERT_EQ(f.init(true, key, iv), 1);
    ASSERT_EQ(f.set_uint("tls-version", 0x0301), 1);
    // 27 bytes would fit in 31, but the padded record takes 32, so the call is refused.
    EXPECT_EQ(f.update(rec.data(), &outl, 31, rec.data(), 27), 0);
}

}  // namespace
