// DES, triple DES and DESX: ACVP and FIPS 81 known answers, the key
// schedule's contract, and the edge cases of the mode routines.
#include "test/support/json.h"
#include "test/support/opener.h"

#include "crypto/des/des_tables.h"
#include "internal/des.h"
#include "internal/endian.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Vector files may spell hex in upper case, while to_hex gives lower case. The lambda takes an
// unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Builds the schedule from the eight key bytes at off, which lets one long vector hold several
// keys. Nothing checks the size here: the caller must have at least eight bytes from off on.
DES_KEY schedule(const Bytes &key, size_t off = 0) {
    DES_KEY ks;
    kvrl_des_set_key_unchecked(key.data() + off, &ks);
    return ks;
}

// The word-level block functions take a block as two 32-bit words, the lower-addressed byte being
// the least significant: 01 02 03 04 loads as 0x04030201.
void to_words(const uint8_t *p, uint32_t w[2]) {
    w[0] = kvrl::load_le32(p);
    w[1] = kvrl::load_le32(p + 4);
}
// The inverse of to_words. Both must keep the same byte order, or the results would no longer
// match the vectors.
void from_words(const uint32_t w[2], uint8_t *p) {
    kvrl::store_le32(p, w[0]);
    kvrl::store_le32(p + 4, w[1]);
}

// The ACVP triple-DES tables include the single-DES known-answer sets of
// SP 800-20 (permutation, inverse permutation, S-box, variable key and
// variable text), spread over three keys.
TEST(Des, AcvpTripleDesEcb) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/ACVP-TDES-ECB-1.0-AFT.json"));
    for (const auto &g : doc["testGroups"].array()) {
        const bool enc = g["direction"].str() == "encrypt";
        for (const auto &t : g["tests"].array()) {
            SCOPED_TRACE(g["internalTestType"].str() + " tcId " + std::to_string(t["tcId"].integer()));
            DES_KEY k1 = schedule(t.hex("key1")), k2 = schedule(t.hex("key2")), k3 = schedule(t.hex("key3"));
            // A decrypt group uses the table the other way round: ct is the input and pt the
            // expected output.
            Bytes in = t.hex(enc ? "pt" : "ct");
            Bytes out(in.size());
            for (size_t i = 0; i < in.size(); i += 8) {
                // ECB blocks do not depend on each other, so each is loaded, transformed in place
                // in w and stored. The step of 8 relies on the vector's length being a multiple of
                // the block size.
                uint32_t w[2];
                to_words(&in[i], w);
                if (enc) {
                    kvrl_des_encrypt3(w, &k1, &k2, &k3);
                } else {
                    kvrl_des_decrypt3(w, &k1, &k2, &k3);
                }
                from_words(w, &out[i]);
            }
            EXPECT_EQ(lower(t[enc ? "ct" : "pt"].str()), kvrl_test::to_hex(out));
        }
    }
}

TEST(Des, AcvpTripleDesCbc) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/ACVP-TDES-CBC-1.0-AFT.json"));
    for (const auto &g : doc["testGroups"].array()) {
        const bool enc = g["direction"].str() == "encrypt";
        for (const auto &t : g["tests"].array()) {
            SCOPED_TRACE(g["internalTestType"].str() + " tcId " + std::to_string(t["tcId"].integer()));
            DES_KEY k1 = schedule(t.hex("key1")), k2 = schedule(t.hex("key2")), k3 = schedule(t.hex("key3"));
            // A fresh copy for each vector, because the call below overwrites it with the chaining
            // value.
            Bytes iv = t.hex("iv");
            Bytes in = t.hex(enc ? "pt" : "ct");
            Bytes out(in.size());
            kvrl_des_ede3_cbc_encrypt(in.data(), out.data(), in.size(), &k1, &k2, &k3, iv.data(),
                                      enc ? DES_ENCRYPT : DES_DECRYPT);
            EXPECT_EQ(lower(t[enc ? "ct" : "pt"].str()), kvrl_test::to_hex(out));
            // The IV buffer ends as the last ciphertext block.
            Bytes ct = t.hex("ct");
            // The comparison uses ct from the vector and not out, so it holds in both directions:
            // when decrypting, the chaining value is the last ciphertext block read.
            EXPECT_EQ(Bytes(ct.end() - 8, ct.end()), iv);
        }
    }
}

// The triple-DES stream modes over the ACVP tables (three independent
// keys), in one call and byte by byte: CFB and OFB with 64-bit feedback
// carry their position, CFB-8 has none.
TEST(Des, AcvpTripleDesStreamModes) {
    using Fn = void (*)(const uint8_t *, uint8_t *, size_t, const DES_KEY *, Bytes &, int *, int);
    // The lambdas give three different signatures one common shape. OFB ignores the direction,
    // since encrypting and decrypting XOR the same key stream. CFB-8 ignores num, since each byte
    // is a complete segment and no position is left between calls.
    const struct {
        const char *file;
        Fn fn;
    } modes[] = {
        {"acvp/ACVP-TDES-CFB64-1.0-AFT.json",
         [](const uint8_t *in, uint8_t *out, size_t n, const DES_KEY *k, Bytes &iv, int *num, int enc) {
             kvrl_des_ede3_cfb64_encrypt(in, out, n, &k[0], &k[1], &k[2], iv.data(), num, enc);
         }},
        {"acvp/ACVP-TDES-OFB-1.0-AFT.json",
         [](const uint8_t *in, uint8_t *out, size_t n, const DES_KEY *k, Bytes &iv, int *num, int) {
             kvrl_des_ede3_ofb64_encrypt(in, out, n, &k[0], &k[1], &k[2], iv.data(), num);
         }},
        {"acvp/ACVP-TDES-CFB8-1.0-AFT.json",
         [](const uint8_t *in, uint8_t *out, size_t n, const DES_KEY *k, Bytes &iv, int *, int enc) {
             kvrl_des_ede3_cfb_encrypt(in, out, 8, n, &k[0], &k[1], &k[2], iv.data(), enc);
         }},
    };
    for (const auto &m : modes) {
        auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(m.file));
        for (const auto &g : doc["testGroups"].array()) {
            const bool enc = g["direction"].str() == "encrypt";
            for (const auto &t : g["tests"].array()) {
                SCOPED_TRACE(std::string(m.file) + " " + g["internalTestType"].str() + " tcId " +
                             std::to_string(t["tcId"].integer()));
                const DES_KEY k[3] = {schedule(t.hex("key1")), schedule(t.hex("key2")), schedule(t.hex("key3"))};
                const Bytes in = t.hex(enc ? "pt" : "ct");
                // The first pass hands over the whole input and the second one byte at a time.
                // Both have to give the vector's output, so state must survive from one call to
                // the next.
                for (size_t piece : {in.size(), size_t{1}}) {
                    // The IV and num carry the state between calls, so they are reset once for
                    // each piece size and not inside the inner loop.
                    Bytes iv = t.hex("iv"), out(in.size());
                    int num = 0;
                    for (size_t off = 0; off < in.size(); off += piece) {
                        m.fn(in.data() + off, out.data() + off, std::min(piece, in.size() - off), k, iv, &num,
                             enc ? DES_ENCRYPT : DES_DECRYPT);
                    }
                    EXPECT_EQ(lower(t[enc ? "ct" : "pt"].str()), kvrl_test::to_hex(out)) << piece;
                }
            }
        }
    }
}

// The triple-DES block routine in both directions is EDE and its inverse;
// CFB with k = 8 equals one call per byte, and k above 64 touches nothing.
TEST(Des, TripleDesBlockAndSegmentEdges) {
    const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                       0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
    // The 24 bytes are three keys of eight, taken at offsets 0, 8 and 16.
    const DES_KEY k1 = schedule(key, 0), k2 = schedule(key, 8), k3 = schedule(key, 16);
    // SP 800-67 Rev. 1, the example of its appendix: "The qufck brown fox jump".
    const Bytes pt = {'T', 'h', 'e', ' ', 'q', 'u', 'f', 'c', 'k', ' ', 'b', 'r',
                      'o', 'w', 'n', ' ', 'f', 'o', 'x', ' ', 'j', 'u', 'm', 'p'};
    Bytes ct(24), back(24);
    for (size_t i = 0; i < 24; i += 8) {
        // Unlike kvrl_des_encrypt3, this routine works on bytes, so no word conversion is needed.
        // Both directions get the keys in the same order, and the routine itself applies them in
        // reverse to decrypt.
        kvrl_des_ecb3_encrypt(&pt[i], &ct[i], &k1, &k2, &k3, DES_ENCRYPT);
        kvrl_des_ecb3_encrypt(&ct[i], &back[i], &k1, &k2, &k3, DES_DECRYPT);
    }
    EXPECT_EQ("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900", kvrl_test::to_hex(ct));
    EXPECT_EQ(pt, back);

    const Bytes iv0 = {0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b, 0x17};
    // The one-call run and the byte-by-byte run each get their own IV copy. The final IVs are
    // compared as well as the output, because a wrong IV would show up only in a later call.
    Bytes whole(pt.size()), steps(pt.size()), iva = iv0, ivb = iv0;
    kvrl_des_ede3_cfb_encrypt(pt.data(), whole.data(), 8, pt.size(), &k1, &k2, &k3, iva.data(), DES_ENCRYPT);
    for (size_t i = 0; i < pt.size(); ++i) {
        kvrl_des_ede3_cfb_encrypt(&pt[i], &steps[i], 8, 1, &k1, &k2, &k3, ivb.data(), DES_ENCRYPT);
    }
    EXPECT_EQ(whole, steps);
    EXPECT_EQ(iva, ivb);
    // The 0x5a fill makes a write visible: if the call with 65 bits stored anything else, out
    // would differ from the fill.
    Bytes out(pt.size(), 0x5a), iv = iv0;
    const Bytes in = pt;
    kvrl_des_ede3_cfb_encrypt(in.data(), out.data(), 65, in.size(), &k1, &k2, &k3, iv.data(), DES_ENCRYPT);
    EXPECT_EQ(Bytes(pt.size(), 0x5a), out);
    EXPECT_EQ(iv0, iv);
    EXPECT_EQ(pt, in);
}

// Triple DES with one key three times is single DES (for both block
// functions), over the ACVP keys.
TEST(Des, TripleWithEqualKeysIsSingle) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/ACVP-TDES-ECB-1.0-AFT.json"));
    // Takes the fourth group by position, so this depends on the order of groups in the vector
    // file. Every thirteenth test of that group is used.
    const auto &tests = doc["testGroups"][3]["tests"].array();
    for (size_t i = 0; i < tests.size(); i += 13) {
        DES_KEY k = schedule(tests[i].hex("key1"));
        Bytes pt = tests[i].hex("pt");
        uint8_t single[8], triple[8], back[8];
        kvrl_des_ecb_encrypt(pt.data(), single, &k, DES_ENCRYPT);
        uint32_t w[2];
        to_words(pt.data(), w);
        // With a single key the decryption in the middle undoes the first encryption, and only one
        // encryption is left.
        kvrl_des_encrypt3(w, &k, &k, &k);
        from_words(w, triple);
        EXPECT_EQ(0, std::memcmp(single, triple, 8));
        // Here w still holds the ciphertext, as from_words only copied it out, so decrypting it
        // must lead back to the plaintext.
        kvrl_des_decrypt3(w, &k, &k, &k);
        from_words(w, back);
        EXPECT_EQ(0, std::memcmp(pt.data(), back, 8));
    }
}

// The single-DES mode routines against FIPS 81, both directions, in place.
TEST(Des, Fips81Modes) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/des.json"));
    for (const auto &t : doc["des"].array()) {
        const std::string mode = t["mode"].str();
        SCOPED_TRACE(mode);
        DES_KEY ks = schedule(t.hex("key"));
        Bytes pt = t.hex("plaintext"), ct = t.hex("ciphertext");
        for (int enc : {DES_ENCRYPT, DES_DECRYPT}) {
            // The same buffer is input and output. When decrypting CBC or CFB a routine needs the
            // ciphertext for the next step, so it has to keep that before overwriting it with
            // plaintext.
            Bytes buf = enc ? pt : ct;
            // Reloaded for each direction, since the run before has changed it. The position num
            // restarts at 0 for the same reason.
            Bytes iv = t.hex("iv");
            int num = 0;
            if (mode == "ecb") {
                for (size_t i = 0; i < buf.size(); i += 8) {
                    // This call handles exactly one block, so the loop walks the buffer. The other
                    // modes take the full length at once.
                    kvrl_des_ecb_encrypt(&buf[i], &buf[i], &ks, enc);
                }
            } else if (mode == "cbc") {
                kvrl_des_ncbc_encrypt(buf.data(), buf.data(), buf.size(), &ks, iv.data(), enc);
            } else if (mode == "cfb64") {
                kvrl_des_cfb64_encrypt(buf.data(), buf.data(), buf.size(), &ks, iv.data(), &num, enc);
            } else if (mode == "ofb64") {
                kvrl_des_ofb64_encrypt(buf.data(), buf.data(), buf.size(), &ks, iv.data(), &num);
            } else if (mode == "cfb8") {
                kvrl_des_cfb_encrypt(buf.data(), buf.data(), 8, buf.size(), &ks, iv.data(), enc);
            } else {
                // A mode name without a branch must not pass unnoticed. FAIL also returns from the
                // test, so later entries are not run.
                FAIL() << mode;
            }
            EXPECT_EQ(enc ? ct : pt, buf) << "enc " << enc;
        }
    }
}

TEST(Des, DesxCbc) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/des.json"));
    for (const auto &t : doc["desx_cbc"].array()) {
        DES_KEY ks = schedule(t.hex("key"));
        Bytes inw = t.hex("inw"), outw = t.hex("outw"), pt = t.hex("plaintext"), ct = t.hex("ciphertext");
        Bytes iv = t.hex("iv"), out(pt.size());
        // DESX XORs inw into the block before DES and outw after it. The chaining value is the
        // finished ciphertext, with outw already applied, which the IV check below confirms.
        kvrl_des_xcbc_encrypt(pt.data(), out.data(), pt.size(), &ks, iv.data(), inw.data(), outw.data(), DES_ENCRYPT);
        EXPECT_EQ(ct, out);
        EXPECT_EQ(Bytes(ct.end() - 8, ct.end()), iv);
        // The encryption left the last ciphertext block in iv, so the starting value is loaded
        // again before decrypting, this time in place.
        iv = t.hex("iv");
        kvrl_des_xcbc_encrypt(out.data(), out.data(), out.size(), &ks, iv.data(), inw.data(), outw.data(), DES_DECRYPT);
        EXPECT_EQ(pt, out);
    }
}

// The schedule holds the FIPS 46-3 subkeys in the packed form the block
// routines (and any other user of the record) rely on: group j of subkey i
// (its six bits, first bit lowest) at bits 2-7, 10-15, 18-23, 26-31 of word
// 0 for j = 1, 3, 5, 7 and of word 1 rotated right by 4 for j = 2, 4, 6, 8.
// The subkeys are computed here bit by bit from PC-1, the rotations and
// PC-2, independently of the table-driven schedule.
TEST(Des, ScheduleHoldsTheStandardSubkeysPacked) {
    using kvrl::des_tables::kPC1;
    using kvrl::des_tables::kPC2;
    // The all-ones key gives subkeys with every bit set, which makes the packing easy to see: word
    // 0 is 0xfcfcfcfc, and word 1, rotated left by 4, is 0xcfcfcfcf.
    const Bytes keys[] = {{0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1},
                          {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                          {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
                          Bytes(8, 0xff)};
    // The left rotations add up to 28, so after the last round both halves are back where they
    // began.
    constexpr int kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
    for (const auto &key : keys) {
        // Bits are numbered from 1 as in the standard, with bit 1 the top bit of the first byte.
        // For n = 10 the byte index is 9 / 8 = 1 and the shift is 7 - 1 = 6.
        auto key_bit = [&](int n) { return (key[static_cast<size_t>((n - 1) / 8)] >> (7 - (n - 1) % 8)) & 1; };
        // Index 0 is unused so that the indexes match the standard's numbering: C is 1 to 28 and D
        // is 29 to 56.
        int cd[57];
        for (int m = 1; m <= 56; ++m) {
            cd[m] = key_bit(kPC1[m - 1]);
        }
        DES_KEY ks = schedule(key);
        for (int round = 0; round < 16; ++round) {
            for (int s = 0; s < kShifts[round]; ++s) {
                // Both first bits are saved before the loop overwrites them. C and D rotate
                // separately, so each saved bit returns to the end of its own half. The array is
                // not reset between rounds, because the rotations accumulate.
                const int c1 = cd[1], d1 = cd[29];
                for (int m = 1; m < 28; ++m) {
                    cd[m] = cd[m + 1];
                    cd[28 + m] = cd[29 + m];
                }
                cd[28] = c1;
                cd[56] = d1;
            }
            uint32_t w0 = 0, w1 = 0;
            for (int b = 1; b <= 48; ++b) {
                if (cd[kPC2[b - 1]] == 0) {
                    continue;
                }
                // Here group counts from 0, so an even group goes to word 0. Bit b = 8 is in group
                // 1 at pos 2 + 0 + 1 = 3 of word 1, and b = 13 is in group 2 at pos 2 + 8 + 0 = 10
                // of word 0.
                const int group = (b - 1) / 6, pos = 2 + 8 * (group / 2) + (b - 1) % 6;
                if (group % 2 == 0) {
                    w0 |= uint32_t{1} << pos;
                } else {
                    w1 |= uint32_t{1} << pos;
                }
            }
            w1 = (w1 << 4) | (w1 >> 28);  // word 1 is stored rotated left by 4
            EXPECT_EQ(w0, ks.round_keys[round][0]) << kvrl_test::to_hex(key) << " round " << round + 1;
            EXPECT_EQ(w1, ks.round_keys[round][1]) << kvrl_test::to_hex(key) << " round " << round + 1;
        }
    }
}

// No key check anywhere: parity bits are ignored, weak keys are scheduled.
TEST(Des, KeyScheduleIgnoresParityAndAcceptsWeakKeys) {
    const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    Bytes flipped = key;
    for (auto &b : flipped) {
        // The lowest bit of a key byte is its parity bit, which PC-1 never selects, so flipping it
        // in all eight bytes must leave the schedule identical.
        b ^= 1;
    }
    DES_KEY a = schedule(key), b = schedule(flipped);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    // The weak key 0101...01: encryption is an involution (FIPS 74).
    DES_KEY weak = schedule(Bytes(8, 0x01));
    const uint8_t pt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t once[8], twice[8];
    kvrl_des_ecb_encrypt(pt, once, &weak, DES_ENCRYPT);
    kvrl_des_ecb_encrypt(once, twice, &weak, DES_ENCRYPT);
    // Without this check a routine that merely copied its input would pass the next one.
    EXPECT_NE(0, std::memcmp(pt, once, 8));
    EXPECT_EQ(0, std::memcmp(pt, twice, 8));
}

TEST(Des, OddParity) {
    struct Case {
        Bytes in, out;
    };
    // The lowest bit is chosen so that each byte has an odd number of ones: 0x03 has two and
    // becomes 0x02, 0xff has eight and becomes 0xfe. The last row is already odd throughout and
    // must come back unchanged.
    const Case cases[] = {
        {Bytes(8, 0x00), Bytes(8, 0x01)},
        {{0x00, 0x01, 0x02, 0x03, 0xfe, 0xff, 0x10, 0x11}, {0x01, 0x01, 0x02, 0x02, 0xfe, 0xfe, 0x10, 0x10}},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
    };
    for (const auto &c : cases) {
        Bytes k = c.in;
        kvrl_des_set_odd_parity(k.data());
        EXPECT_EQ(c.out, k);
    }
}

// Encryption takes a partial last block with zero bytes appended and
// writes it whole (13 bytes write 16), the IV ending as that block: the
// same as encrypting the zero-padded input, for the three CBC routines.
TEST(Des, CbcRoutinesPadAPartialLastBlock) {
    DES_KEY ks = schedule({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    DES_KEY ks2 = schedule({0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01});
    const Bytes iv0 = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes wi = {9, 9, 9, 9, 9, 9, 9, 9}, wo = {0x70, 0x61, 0x52, 0x43, 0x34, 0x25, 0x16, 0x07};
    using Cbc = std::function<void(const unsigned char *, unsigned char *, size_t, unsigned char *)>;
    // These lambdas capture the schedules and whitening values, so they cannot become plain
    // function pointers and std::function holds them.
    const std::pair<const char *, Cbc> routines[] = {
        {"ncbc", [&](const unsigned char *i, unsigned char *o, size_t n,
                     unsigned char *iv) { kvrl_des_ncbc_encrypt(i, o, n, &ks, iv, DES_ENCRYPT); }},
        {"ede3", [&](const unsigned char *i, unsigned char *o, size_t n,
                     unsigned char *iv) { kvrl_des_ede3_cbc_encrypt(i, o, n, &ks, &ks2, &ks, iv, DES_ENCRYPT); }},
        {"xcbc",
         [&](const unsigned char *i, unsigned char *o, size_t n, unsigned char *iv) {
             kvrl_des_xcbc_encrypt(i, o, n, &ks, iv, wi.data(), wo.data(), DES_ENCRYPT);
         }},
    };
    for (const auto &[name, cbc] : routines) {
        for (size_t len : {size_t{13}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(len));
            // Rounds up to whole blocks: 13 gives 20 / 8 = 2 blocks, so 16 bytes, while 1 and 7
            // both give 8.
            const size_t whole = (len + 7) / 8 * 8;
            Bytes in(len, 0x5a), padded(whole, 0);
            std::copy(in.begin(), in.end(), padded.begin());
            // Both output buffers are longer than the largest rounded length and start with the
            // same fill, so comparing them in full also catches a write past the last block.
            Bytes want(24, 0xee), ivw = iv0;
            cbc(padded.data(), want.data(), whole, ivw.data());
            Bytes out(24, 0xee), iv = iv0;
            // The input vector holds just len bytes, so the zero padding has to come from the
            // routine and not from the caller's memory.
            cbc(in.data(), out.data(), len, iv.data());
            EXPECT_EQ(want, out);
            EXPECT_EQ(Bytes(want.begin() + static_cast<std::ptrdiff_t>(whole) - 8,
                            want.begin() + static_cast<std::ptrdiff_t>(whole)),
                      iv);
        }
    }
    // A length of 0 writes nothing and keeps the IV.
    Bytes in(8), out(8, 0xee), iv = iv0;
    kvrl_des_ncbc_encrypt(in.data(), out.data(), 0, &ks, iv.data(), DES_ENCRYPT);
    EXPECT_EQ(Bytes(8, 0xee), out);
    EXPECT_EQ(iv0, iv);
}

TEST(Des, StreamModesKeepTheirPosition) {
    DES_KEY ks = schedule({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    const Bytes iv0 = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
    // A length of 29 is three blocks and five bytes, so a full run ends in the middle of a block.
    Bytes pt(29);
    for (size_t i = 0; i < pt.size(); ++i) {
        pt[i] = static_cast<uint8_t>(3 * i + 1);
    }
    using Fn = void (*)(const Bytes &, Bytes &, Bytes &, int &, size_t, size_t, const DES_KEY &);
    // The wrappers share one signature and take the IV and position by reference, which lets the
    // loops below resume where the previous call stopped.
    const struct {
        const char *name;
        Fn fn;
    } modes[] = {
        {"cfb64",
         [](const Bytes &in, Bytes &out, Bytes &iv, int &num, size_t off, size_t n, const DES_KEY &k) {
             kvrl_des_cfb64_encrypt(in.data() + off, out.data() + off, n, &k, iv.data(), &num, DES_ENCRYPT);
         }},
        {"ofb64",
         [](const Bytes &in, Bytes &out, Bytes &iv, int &num, size_t off, size_t n, const DES_KEY &k) {
             kvrl_des_ofb64_encrypt(in.data() + off, out.data() + off, n, &k, iv.data(), &num);
         }},
        {"ede3 cfb64",
         [](const Bytes &in, Bytes &out, Bytes &iv, int &num, size_t off, size_t n, const DES_KEY &k) {
             // The wrapper must stay free of captures to convert to a function pointer, so it
             // builds its second key on every call.
             const DES_KEY k2 = schedule({0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
             kvrl_des_ede3_cfb64_encrypt(in.data() + off, out.data() + off, n, &k, &k2, &k, iv.data(), &num,
                                         DES_ENCRYPT);
         }},
        {"ede3 ofb64",
         [](const Bytes &in, Bytes &out, Bytes &iv, int &num, size_t off, size_t n, const DES_KEY &k) {
             const DES_KEY k2 = schedule({0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
             kvrl_des_ede3_ofb64_encrypt(in.data() + off, out.data() + off, n, &k, &k2, &k, iv.data(), &num);
         }},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        Bytes want(pt.size()), iv = iv0;
        int num = 0;
        // One call over the whole input sets the reference for the split runs. It leaves num at 29
        // % 8 = 5.
        m.fn(pt, want, iv, num, 0, pt.size(), ks);
        EXPECT_EQ(static_cast<int>(pt.size() % 8), num);
        for (size_t piece : {1, 3, 5, 8, 9}) {
            Bytes got(pt.size()), iv2 = iv0;
            // Each piece size starts again from the original IV and position 0. Pieces of 1, 3 and
            // 5 stop inside blocks, 8 stops on their boundaries, and a full piece of 9 has to
            // cross one.
            int n2 = 0;
            for (size_t off = 0; off < pt.size(); off += piece) {
                m.fn(pt, got, iv2, n2, off, std::min(piece, pt.size() - off), ks);
            }
            EXPECT_EQ(want, got) << piece;
        }
        // Length 0: IV unchanged, the position reduced to its low three bits.
        for (int start : {0, 3, 7, 9, -1}) {
            Bytes iv3 = iv0, none;
            int n3 = start;
            m.fn(none, none, iv3, n3, 0, 0, ks);
            // Masking also brings values outside 0 to 7 into range: 9 becomes 1 and -1 becomes 7.
            EXPECT_EQ(start & 7, n3);
            EXPECT_EQ(iv0, iv3);
        }
    }
    // OFB from position 3 over 4 bytes makes no new block: IV untouched.
    Bytes iv = iv0, out(4);
    // Positions 3 to 6 are consumed, which leaves 7. A new key stream block is made only when the
    // position is 0.
    int num = 3;
    kvrl_des_ofb64_encrypt(pt.data(), out.data(), 4, &ks, iv.data(), &num);
    EXPECT_EQ(7, num);
    EXPECT_EQ(iv0, iv);
    for (int i = 0; i < 4; ++i) {
        // At a nonzero position the IV buffer is itself the current key stream block, so output
        // byte i is the input XORed with IV byte 3 + i.
        EXPECT_EQ(pt[static_cast<size_t>(i)] ^ iv0[static_cast<size_t>(3 + i)], out[static_cast<size_t>(i)]);
    }
}

TEST(Des, CfbSegments) {
    DES_KEY ks = schedule({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    const Bytes iv0 = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
    const Bytes pt = {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74, 0x68, 0x65};
    // Segment sizes outside 1-64 change nothing.
    for (int bits : {0, 65, -1}) {
        // The fill and the IV copy show whether a refused size had any effect, on the output or on
        // the chaining state.
        Bytes out(pt.size(), 0xee), iv = iv0;
        kvrl_des_cfb_encrypt(pt.data(), out.data(), bits, pt.size(), &ks, iv.data(), DES_ENCRYPT);
        EXPECT_EQ(Bytes(pt.size(), 0xee), out);
        EXPECT_EQ(iv0, iv);
    }
    // 12 bits: two-byte steps; of five bytes the fifth is left unwritten.
    Bytes out(5, 0xee), iv = iv0;
    // A 12-bit segment occupies (12 + 7) / 8 = 2 bytes, so five bytes hold two segments and the
    // odd byte starts none. The IV still changes, because those two segments were processed.
    kvrl_des_cfb_encrypt(pt.data(), out.data(), 12, 5, &ks, iv.data(), DES_ENCRYPT);
    EXPECT_EQ(0xee, out[4]);
    EXPECT_NE(iv0, iv);
    // Every segment size decrypts what it encrypted, and CFB-8 (like CFB-1,
    // bit by bit in the top bit of each byte) equals one call per step.
    for (int bits = 1; bits <= 64; ++bits) {
        const size_t n = static_cast<size_t>(bits + 7) / 8;
        // Keeps the length to whole segments, so that no tail is left unwritten: with n = 3 the
        // ten bytes are cut to 9, and with n = 8 to 8.
        const size_t len = (pt.size() / n) * n;
        Bytes ct(len), back(len), iva = iv0, ivb = iv0;
        kvrl_des_cfb_encrypt(pt.data(), ct.data(), bits, len, &ks, iva.data(), DES_ENCRYPT);
        kvrl_des_cfb_encrypt(ct.data(), back.data(), bits, len, &ks, ivb.data(), DES_DECRYPT);
        // Both directions shift the ciphertext into the IV, so the two copies have to end equal.
        EXPECT_EQ(iva, ivb) << bits;
        // With other sizes a segment covers only part of its last byte, so the full bytes need not
        // come back and are not compared.
        if (bits % 8 == 0) {
            EXPECT_EQ(Bytes(pt.begin(), pt.begin() + static_cast<long>(len)), back) << bits;
        }
        Bytes steps(len), ivc = iv0;
        for (size_t off = 0; off < len; off += n) {
            // One segment per call with the IV carried along must match the single call. No
            // position is passed, because every call ends on a segment boundary.
            kvrl_des_cfb_encrypt(pt.data() + off, steps.data() + off, bits, n, &ks, ivc.data(), DES_ENCRYPT);
        }
        EXPECT_EQ(ct, steps) << bits;
    }
    // With one-bit segments only the top bit of each byte carries data.
    Bytes bits_in = {0x80, 0x00, 0x80, 0x80}, bits_ct(4), bits_back(4), iva = iv0, ivb = iv0;
    kvrl_des_cfb_encrypt(bits_in.data(), bits_ct.data(), 1, 4, &ks, iva.data(), DES_ENCRYPT);
    kvrl_des_cfb_encrypt(bits_ct.data(), bits_back.data(), 1, 4, &ks, ivb.data(), DES_DECRYPT);
    for (size_t i = 0; i < 4; ++i) {
        // The lower seven bits lie outside the segment, so they are masked out on both sides.
        EXPECT_EQ(bits_in[i] & 0x80, bits_back[i] & 0x80) << i;
    }
}

class DesOptions : public kvrl_test::OpenerTest {};

TEST_F(DesOptions, TextFromThePerOpenerBuffer) {
    const char *a = kvrl_des_options();
    EXPECT_STREQ("des(long)", a);
    // Comparing two char pointers with EXPECT_EQ compares addresses and not text, so the second
    // call must hand out the same buffer as the first.
    EXPECT_EQ(a, kvrl_des_options());
}

}  // namespace
