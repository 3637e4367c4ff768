// A textbook DES (FIPS 46-3, bit by bit from the standard's tables) behind
// the entry points MDC2 calls, linked into this test only while the
// library has no DES module of its own.  It is checked against the
// FIPS 46-3 worked example before MDC2 is tested on it.
#include "internal/des.h"

#include <cstdint>

namespace {

// Entries are 1-based input positions counted from the most significant bit, listed in output
// order: the first entry, 58, makes input bit 58 the first output bit. The other permutation
// tables here read the same way.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIP. That table sends input bit 1 to position 40, and the first entry here, 40,
// brings it back to position 1.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48: each group of six is four consecutive bits plus the neighbour on either
// side, wrapping at the ends, so the first group is 32, 1, 2, 3, 4, 5.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Leaves out bits 8, 16 and so on to 64, the lowest bit of each key byte, so parity never affects
// the schedule.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries pick from positions 1 to 28, the C half, and the last 24 from 29 to 56, the
// D half.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations before each round key. They add up to 28, the width of a half, so both halves end
// where they began.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of sixteen, stored flat, so an entry is found at row * 16 + column.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2, 13, 12, 0,  5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1, 5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1, 15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// Bit n (1-based, 1 = most significant) of a w-bit value, moved by a table.
uint64_t permute(uint64_t in, int in_bits, const uint8_t *table, int out_bits) {
    uint64_t out = 0;
    for (int i = 0; i < out_bits; ++i) {
        // Position n is reached by shifting right by in_bits - n: in 64 bits, position 1 needs a
        // shift of 63 and position 64 a shift of 0. The output is built from its most significant
        // bit down.
        out = out << 1 | ((in >> (in_bits - table[i])) & 1);
    }
    return out;
}

// Joins two words loaded little-endian into one value with the first byte of the block on top, the
// bit order the tables expect. Bytes 01 23 45 67 arrive as w[0] = 0x67452301 and become the upper
// half 0x01234567.
uint64_t block_of(const uint32_t w[2]) {
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = v << 8 | ((w[0] >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 4; ++i) {
        v = v << 8 | ((w[1] >> (8 * i)) & 0xff);
    }
    return v;
}

// Undoes block_of. Both words are cleared first because the bytes are put in with OR.
void words_of(uint64_t v, uint32_t w[2]) {
    w[0] = w[1] = 0;
    for (int i = 0; i < 4; ++i) {
        w[0] |= static_cast<uint32_t>((v >> (56 - 8 * i)) & 0xff) << (8 * i);
        w[1] |= static_cast<uint32_t>((v >> (24 - 8 * i)) & 0xff) << (8 * i);
    }
}

// The round function: expand r to 48 bits, mix in the round key, replace each six bits by four
// through the S-boxes, then permute the 32-bit result.
uint32_t feistel(uint32_t r, uint64_t k) {
    const uint64_t x = permute(r, 32, kE, 48) ^ k;
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        // The first box takes the top six bits, with a shift of 42, and the last takes the bottom
        // six.
        const unsigned six = (x >> (42 - 6 * i)) & 0x3f;
        // The outer two bits choose the row and the middle four the column. For 011011 in the
        // first box, row 1 and column 13 give 5.
        const unsigned row = ((six >> 4) & 2) | (six & 1);
        const unsigned col = (six >> 1) & 0xf;
        s = s << 4 | kS[i][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, 32, kP, 32));
}

}  // namespace

extern "C" {

void kvrl_des_set_odd_parity(uint8_t key[8]) {
    for (int i = 0; i < 8; ++i) {
        // The old parity bit is dropped first, so the result depends only on the upper seven bits.
        // 0x13 leaves 0x12 with two ones, and the low bit is set again; 0x10 has a single one and
        // stays 0x10.
        const unsigned hi = key[i] & 0xfe;
        const int ones = __builtin_popcount(hi);
        key[i] = static_cast<uint8_t>(hi | (ones % 2 == 0 ? 1 : 0));
    }
}

// Expands the key into sixteen 48-bit round keys in encryption order. Parity is neither tested nor
// corrected, and no key is refused.
void kvrl_des_set_key_unchecked(const uint8_t key[8], DES_KEY *ks) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) {
        k = k << 8 | key[i];
    }
    const uint64_t cd = permute(k, 64, kPC1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xfffffff);
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            // Each half is a 28-bit rotation kept in a 32-bit word: the shift by 27 brings the top
            // bit round, and the mask removes what moved past bit 27.
            c = ((c << 1) | (c >> 27)) & 0xfffffff;
            d = ((d << 1) | (d >> 27)) & 0xfffffff;
        }
        const uint64_t sub = permute(uint64_t(c) << 28 | d, 56, kPC2, 48);
        // A round key is stored as two 24-bit halves, the upper one first. kvrl_des_encrypt1 joins
        // them with the same split, so the two must change together.
        ks->round_keys[r][0] = static_cast<uint32_t>(sub >> 24);
        ks->round_keys[r][1] = static_cast<uint32_t>(sub & 0xffffff);
    }
}

// Transforms one block in place. Encryption and decryption run the same rounds and differ only in
// the order of the round keys.
void kvrl_des_encrypt1(uint32_t data[2], const DES_KEY *ks, int enc) {
    const uint64_t ip = permute(block_of(data), 64, kIP, 64);
    uint32_t l = static_cast<uint32_t>(ip >> 32), r = static_cast<uint32_t>(ip);
    for (int i = 0; i < 16; ++i) {
        // Decryption takes the keys from 15 down to 0, which undoes the rounds last to first.
        const int j = enc ? i : 15 - i;
        const uint64_t k = uint64_t(ks->round_keys[j][0]) << 24 | ks->round_keys[j][1];
        // The new right half needs the old left half, so it is computed before l is overwritten.
        const uint32_t t = l ^ feistel(r, k);
        l = r;
        r = t;
    }
    // The halves are joined with r on top, which cancels the swap of the last round. Without that,
    // running the same rounds with reversed keys would not restore the input.
    words_of(permute(uint64_t(r) << 32 | l, 64, kFP, 64), data);
}

}  // extern "C"
