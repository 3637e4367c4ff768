// Serialised digest states: the bytes of each format (fixed strings, equal
// on every build), round trips through the envelope that continue where the
// written context stood, and the states a context refuses unchanged.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace kvrl_test {
namespace {

// Pins down the saved form of a digest context in the middle of its work. Helpers take the bytes
// either through the EVP calls or straight from a provider table. The tests then compare them with
// written-out layouts, read them into a second context and let both run on, or damage one field
// and expect a refusal. The offsets used for the damage follow the layouts that FixedBytes spells
// out, so a change of format has to be carried into both places.
class DigestSerialize : public OpenerTest {};

// Asks for the length with a null output first, then passes that length back as the capacity for
// the real write. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Bytes serialised(EVP_MD_CTX *c) {
    size_t len = 0;
    EXPECT_EQ(EVP_MD_CTX_serialize(c, nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_MD_CTX_serialize(c, out.data(), &len), 1);
    EXPECT_EQ(len, out.size());
    return out;
}

// Skips the size query: 424 bytes is the Keccak format, the longest of the three, so the shorter
// SHA-2 states fit as well. The capacity goes in through len and the written length comes back in
// it, which cuts off the 0xee filler.
Bytes serialised(TableCtx &t) {
    Bytes out(424, 0xee);
    size_t len = out.size();
    EXPECT_EQ(t.serialize(out.data(), &len), 1);
    out.resize(len);
    return out;
}

std::string repeat(const std::string &hex, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += hex;
    }
    return s;
}

// The layouts on fixed states: SHA2-256 after "a", SHA3-256 right after
// init, and SHA3-256 after one block of zeros, whose lanes are
// Keccak-f[1600] of the zero state (XKCP's first example), each written
// as its even bits and then its odd bits.
TEST_F(DigestSerialize, FixedBytes) {
    MdPtr sha256 = fetch_md("SHA2-256");
    MdCtxPtr c = started(sha256.get());
    ASSERT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 1);
    // Offsets: name at 0, digest length 32 at 8, buffered count 1 at 12, eight chaining words at
    // 16, bit count 8 at 48, the 64-byte block at 56, together 120 bytes. Numbers are
    // little-endian, 67e6096a being 0x6a09e667. The chaining words are still the initial values
    // because one byte does not fill a block. The block is kept as words too: "a" is the top byte
    // of 0x61000000, which comes out as 00000061.
    EXPECT_EQ(to_hex(serialised(c.get())), to_hex(text("SHA256v1")) + "20000000" + "01000000" +
                                               "67e6096a"
                                               "85ae67bb"
                                               "72f36e3c"
                                               "3af54fa5"
                                               "7f520e51"
                                               "8c68059b"
                                               "abd9831f"
                                               "19cde05b" +
                                               "08000000"
                                               "00000000" +
                                               "00000061" + repeat("00", 60));

    MdPtr sha3 = fetch_md("SHA3-256");
    MdCtxPtr k = started(sha3.get());
    // After the name and an eight-byte tag come 8-byte little-endian fields: output length 32 at
    // 16, rate 136 at 24, buffered count at 32, padding byte 0x06 at 40, phase at 48. The lanes
    // start at 56 and the buffer at 256. The buffer has 168 bytes, the rate of SHAKE-128, although
    // SHA3-256 uses 136 of them.
    EXPECT_EQ(to_hex(serialised(k.get())), to_hex(text("KECCAKv1")) + "0001040000000000" + "2000000000000000" +
                                               "8800000000000000" + repeat("00", 8) + "0600000000000000" +
                                               repeat("00", 8) + repeat("00", 200) + repeat("00", 168));

    std::ifstream in(vector_path("xkcp/KeccakF-1600-IntermediateValues.txt"));
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string file = ss.str();
    std::smatch m;
    // The search stops at the first match, which is the zero-state example. If the vector file
    // cannot be read the text is empty, and this ASSERT ends the test before m[1] is used.
    ASSERT_TRUE(std::regex_search(file, m, std::regex(R"(State after permutation:\n([0-9A-F ]+)\n)")));
    std::string hex = m[1];
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const Bytes state = from_hex(hex);
    ASSERT_EQ(state.size(), 200u);
    std::string lanes;
    // Loads a lane little-endian, then splits it by bit position. A lane of 6 has bits 1 and 2
    // set: bit 2 becomes bit 1 of even and bit 1 becomes bit 0 of odd, so it is written 02000000
    // 01000000.
    for (size_t i = 0; i < 25; ++i) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) {
            v |= static_cast<uint64_t>(state[8 * i + b]) << (8 * b);
        }
        uint32_t even = 0, odd = 0;
        for (unsigned bit = 0; bit < 32; ++bit) {
            even |= static_cast<uint32_t>((v >> (2 * bit)) & 1) << bit;
            odd |= static_cast<uint32_t>((v >> (2 * bit + 1)) & 1) << bit;
        }
        const uint8_t word[8] = {uint8_t(even), uint8_t(even >> 8), uint8_t(even >> 16), uint8_t(even >> 24),
                                 uint8_t(odd),  uint8_t(odd >> 8),  uint8_t(odd >> 16),  uint8_t(odd >> 24)};
        lanes += to_hex(word, 8);
    }
    const Bytes zeros(136, 0);
    // 136 bytes fill the rate exactly, so the block is absorbed during this update, and XORing
    // zeros leaves the permutation a zero state to work on. The context carries on from the
    // serialisation above, which must not have disturbed it.
    ASSERT_EQ(EVP_DigestUpdate(k.get(), zeros.data(), zeros.size()), 1);
    const Bytes s = serialised(k.get());
    EXPECT_EQ(to_hex(s.data() + 48, 8), "0100000000000000") << "absorbing";
    EXPECT_EQ(to_hex(s.data() + 56, 200), lanes);
}

// Size queries and the capacity of the output.
TEST_F(DigestSerialize, SizesAndCapacity) {
    for (const auto &[table, size] :
         {std::pair{&kvrl_sha224_functions[0], size_t{120}}, std::pair{&kvrl_sha512_256_functions[0], size_t{224}},
          std::pair{&kvrl_shake_128_functions[0], size_t{424}}}) {
        TableCtx t(table);
        ASSERT_EQ(t.init(), 1);
        size_t len = 0;
        EXPECT_EQ(t.serialize(nullptr, &len), 1);
        EXPECT_EQ(len, size);
        EXPECT_EQ(t.serialize(nullptr, nullptr), 0);
        Bytes out(size, 0xee);
        // One byte too little has to fail before anything is written, so the 0xee filler must
        // survive.
        len = size - 1;
        EXPECT_EQ(t.serialize(out.data(), &len), 0);
        EXPECT_EQ(Bytes(size, 0xee), out);
        // A null length pointer passes no capacity, so the caller answers for the room; out has
        // exactly size bytes.
        EXPECT_EQ(t.serialize(out.data(), nullptr), 1);
        EXPECT_EQ(0, std::memcmp(out.data(), size == 120 ? "SHA256v1" : size == 224 ? "SHA512v1" : "KECCAKv1", 8));
    }
    // Only the SHA-2 and Keccak rows serialise.
    EXPECT_FALSE(TableCtx(kvrl_sha1_functions).has(KVRL_FUNC_DIGEST_SERIALIZE));
    EXPECT_FALSE(TableCtx(kvrl_md5_functions).has(KVRL_FUNC_DIGEST_SERIALIZE));
}

// A state written in the middle of a message and read into a fresh
// context of the same row finishes like the original, with or without
// further input.
TEST_F(DigestSerialize, RoundTripsContinue) {
    const Bytes msg = pattern(777);
    for (const char *row : {"SHA2-224", "SHA2-256", "SHA2-256/192", "SHA2-384", "SHA2-512", "SHA2-512/224",
                            "SHA2-512/256", "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512", "KECCAK-224", "KECCAK-256",
                            "KECCAK-384", "KECCAK-512", "KECCAK-KMAC-128", "KECCAK-KMAC-256"}) {
        MdPtr md = fetch_md(row);
        // The cuts cover an empty context, a single byte, and partial blocks before and after
        // whole ones. For example, 71 is one short of the SHA3-512 rate of 72, while 200 is three
        // SHA2-256 blocks and 8 buffered bytes.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{71}, size_t{200}}) {
            MdCtxPtr a = started(md.get());
            ASSERT_EQ(EVP_DigestUpdate(a.get(), msg.data(), cut), 1);
            const Bytes state = serialised(a.get());
            MdCtxPtr b = started(md.get());
            ASSERT_EQ(EVP_MD_CTX_deserialize(b.get(), state.data(), state.size()), 1) << row;
            // Writing the state again catches a field that was lost on reading but does not show
            // in the digest.
            EXPECT_EQ(to_hex(state), to_hex(serialised(b.get()))) << row;
            for (EVP_MD_CTX *x : {a.get(), b.get()}) {
                ASSERT_EQ(EVP_DigestUpdate(x, msg.data() + cut, msg.size() - cut), 1);
            }
            Bytes out_a(64), out_b(64);
            unsigned int la = 0, lb = 0;
            ASSERT_EQ(EVP_DigestFinal_ex(a.get(), out_a.data(), &la), 1);
            ASSERT_EQ(EVP_DigestFinal_ex(b.get(), out_b.data(), &lb), 1);
            EXPECT_EQ(to_hex(out_a.data(), la), to_hex(out_b.data(), lb)) << row << " cut at " << cut;
            // The comparison with an uninterrupted run catches the case where both contexts went
            // wrong alike, for instance because serialising had altered the first.
            EXPECT_EQ(to_hex(out_a.data(), la), to_hex(envelope_digest(md.get(), msg))) << row;
        }
    }
    // A SHAKE state written while squeezing continues the output stream.
    MdPtr shake = fetch_md("SHAKE-128");
    MdCtxPtr a = started(shake.get());
    ASSERT_EQ(EVP_DigestUpdate(a.get(), msg.data(), msg.size()), 1);
    Bytes stream(400);
    // 100 bytes end inside the first 168-byte output block, so the state has to carry the position
    // in that block. The next 300 bytes then cross the block ends at 168 and 336.
    ASSERT_EQ(EVP_DigestSqueeze(a.get(), stream.data(), 100), 1);
    const Bytes state = serialised(a.get());
    MdCtxPtr b = started(shake.get());
    ASSERT_EQ(EVP_MD_CTX_deserialize(b.get(), state.data(), state.size()), 1);
    ASSERT_EQ(EVP_DigestSqueeze(b.get(), stream.data() + 100, 300), 1);
    EXPECT_EQ(to_hex(envelope_digest(shake.get(), msg, 400)), to_hex(stream));
}

// A refused state leaves the receiving context exactly as it was.
TEST_F(DigestSerialize, RefusedStatesChangeNothing) {
    struct Case {
        const char *what;
        const KVRL_DISPATCH *writer;
        const KVRL_DISPATCH *reader;
        size_t offset;  // the byte changed (SIZE_MAX: none), or the new length
        int value;      // its new value; -1: the length becomes offset
    };
    constexpr size_t kNone = SIZE_MAX;
    // Writers hold 40 buffered bytes, and each patch replaces one byte of a field. A count of 40
    // becomes 64, 128 or 136, a full block where a valid count stays below it; the rate 136
    // becomes 144; a 1 at offset 20 turns the output length 32 into 2^32 + 32. The SHA2-224 reader
    // shares the name SHA256v1 and the 120-byte size with its writer, so those two checks alone
    // would not refuse the state.
    const Case cases[] = {
        {"SHA2-256 state, SHA2-224 context", kvrl_sha256_functions, kvrl_sha224_functions, kNone, 0},
        {"SHA2-512 state, SHA2-384 context", kvrl_sha512_functions, kvrl_sha384_functions, kNone, 0},
        {"121 bytes", kvrl_sha256_functions, kvrl_sha256_functions, 121, -1},
        {"119 bytes", kvrl_sha256_functions, kvrl_sha256_functions, 119, -1},
        {"buffered count 64", kvrl_sha256_functions, kvrl_sha256_functions, 12, 64},
        {"buffered count 128", kvrl_sha512_functions, kvrl_sha512_functions, 12, 128},
        {"a name byte", kvrl_sha256_functions, kvrl_sha256_functions, 7, '2'},
        {"SHA3-256 state, KECCAK-256 context", kvrl_sha3_256_functions, kvrl_keccak_256_functions, kNone, 0},
        {"SHAKE-128 state, KECCAK-KMAC-128 context", kvrl_shake_128_functions, kvrl_keccak_kmac_128_functions, kNone,
         0},
        {"Keccak buffered count equal to the rate", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 32, 136},
        {"Keccak padding byte", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 40, 0x1f},
        {"Keccak rate", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 24, 0x90},
        {"Keccak upper half of the length", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 20, 1},
        {"Keccak tag", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 8, 0x01},
        {"425 bytes", kvrl_sha3_256_functions, kvrl_sha3_256_functions, 425, -1},
    };
    const Bytes msg = pattern(40, 3);
    for (const Case &c : cases) {
        TableCtx w(c.writer);
        ASSERT_EQ(w.init(), 1);
        ASSERT_EQ(w.update(msg), 1);
        Bytes state = serialised(w);
        if (c.value == -1) {
            // Growing to 121 appends a zero and shrinking to 119 drops the last byte; the rest of
            // the state stays valid, so the length alone must cause the refusal.
            state.resize(c.offset, 0);
        } else if (c.offset != kNone) {
            state[c.offset] = static_cast<uint8_t>(c.value);
        }
        // Three bytes of 0x77 make the reader differ both from the writer and from a newly started
        // context, so a partial copy or a reset during the refusal would show.
        TableCtx r(c.reader);
        ASSERT_EQ(r.init(), 1);
        ASSERT_EQ(r.update(Bytes(3, 0x77)), 1);
        const Bytes before = serialised(r);
        EXPECT_EQ(r.deserialize(state), 0) << c.what;
        EXPECT_EQ(to_hex(before), to_hex(serialised(r))) << c.what;
    }
    // The Keccak phase is taken as its low 32 bits stand, whatever the
    // number; the upper half is not looked at.
    for (const auto &[offset, value] : {std::pair{48, 4}, std::pair{52, 1}}) {
        TableCtx w(kvrl_sha3_256_functions);
        ASSERT_EQ(w.init(), 1);
        Bytes state = serialised(w);
        // Byte 48 is the lowest of the phase and byte 52 the lowest of its upper half. A 4 at 48
        // is therefore written back as 4, while a 1 at 52 leaves byte 48 at 0.
        state[offset] = static_cast<uint8_t>(value);
        TableCtx r(kvrl_sha3_256_functions);
        ASSERT_EQ(r.init(), 1);
        EXPECT_EQ(r.deserialize(state), 1) << offset;
        EXPECT_EQ(serialised(r)[48], offset == 48 ? value : 0) << offset;
    }
    // A SHAKE length goes with the state: an unset one only into an unset
    // context.
    TableCtx w(kvrl_shake_128_functions);
    ASSERT_EQ(w.init(), 1);
    const Bytes state = serialised(w);
    TableCtx fresh(kvrl_shake_128_functions);
    ASSERT_EQ(fresh.init(), 1);
    EXPECT_EQ(fresh.deserialize(state), 1);
    size_t len = 32;
    const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
    TableCtx set(kvrl_shake_128_functions);
    // The state was written without an output length, so a reader already set to 32 bytes must
    // refuse it.
    ASSERT_EQ(set.init(p), 1);
    EXPECT_EQ(set.deserialize(state), 0);
}

}  // namespace
}  // namespace kvrl_test
