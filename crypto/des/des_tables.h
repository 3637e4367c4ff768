// The tables of FIPS 46-3 and the lookup tables derived from them at
// compile time for the word arrangement of the block and key-schedule
// routines.  Bits are numbered as in the standard: bit 1 is the most
// significant bit of the first byte.
#pragma once

#include <array>
#include <cstdint>

namespace kvrl::des_tables {

// clang-format off
// Initial permutation: output bit i is input bit kIP[i - 1].
constexpr int kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Permutation P of the round function.
constexpr int kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The S-boxes: kS[box][row][column].
constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Permuted choices of the key schedule.
constexpr int kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr int kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Word arrangement.  After the initial permutation (swap-moves on the two
// little-endian words) and a rotation by 3, half bit n (n = 1..32) sits at
// word bit (n + 2) mod 32.  The six bits that meet S-box j (1..8) are then
// the consecutive word bits 4j - 2 ... 4j + 3 (mod 32), in order, which is
// why the round keys carry group j at the same place (groups of the odd
// boxes in word 0, of the even boxes in word 1 rotated right by 4).
constexpr int half_bit_position(int n) { return (n + 2) % 32; }
// clang-format on

// T[j - 1][i]: the contribution of S-box j to the round function, already
// through P and in the word arrangement, for the six input bits i (bit 0 of
// i the first).
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp() {
    std::array<std::array<uint32_t, 64>, 8> t{};
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 64; ++i) {
            const int b1 = i & 1, b2 = (i >> 1) & 1, b3 = (i >> 2) & 1, b4 = (i >> 3) & 1, b5 = (i >> 4) & 1,
                      b6 = (i >> 5) & 1;
            const int v = kS[j][2 * b1 + b6][8 * b2 + 4 * b3 + 2 * b4 + b5];
            uint32_t w = 0;
            for (int k = 1; k <= 32; ++k) {
                const int src = kP[k - 1];  // S-layer bit feeding f bit k
                if (src > 4 * j && src <= 4 * j + 4) {
                    const int q = src - 4 * j - 1;  // 0 = first (most significant) output bit
                    if (((v >> (3 - q)) & 1) != 0) {
                        w |= uint32_t{1} << half_bit_position(k);
                    }
                }
            }
            t[j][i] = w;
        }
    }
    return t;
}
inline constexpr auto kSP = make_sp();

// Key schedule.  The halves C and D keep bit k (k = 1..28) at bit k - 1,
// so the left rotations of the standard are right rotations.  PC-1 is
// applied with one table per key nibble: entry = C bits | D bits << 32.
constexpr std::array<std::array<uint64_t, 16>, 16> make_pc1() {
    std::array<std::array<uint64_t, 16>, 16> t{};
    for (int nib = 0; nib < 16; ++nib) {
        for (int v = 0; v < 16; ++v) {
            uint64_t e = 0;
            for (int b = 0; b < 4; ++b) {
                if (((v >> b) & 1) == 0) {
                    continue;
                }
                // Nibble nib is byte nib / 2, high nibble first; bit b of the
                // nibble value is key bit 8 * byte + (8 - bitinbyte).
                const int byte = nib / 2, bit_in_byte = (nib % 2 == 0) ? 4 + b : b;
                const int key_bit = 8 * byte + (8 - bit_in_byte);
                for (int m = 1; m <= 56; ++m) {
                    if (kPC1[m - 1] == key_bit) {
                        e |= m <= 28 ? uint64_t{1} << (m - 1) : uint64_t{1} << (32 + m - 29);
                    }
                }
            }
            t[nib][v] = e;
        }
    }
    return t;
}
inline constexpr auto kPC1Nibbles = make_pc1();

// clang-format off
// The bits of C and D that PC-2 uses, in the order of the four 6-bit
// selections per half (the bits PC-2 drops are skipped by the selections).
constexpr int kSelC[4][6] = {{0, 1, 2, 3, 4, 5}, {6, 7, 9, 10, 11, 12}, {13, 14, 15, 16, 18, 19},
                             {20, 22, 23, 25, 26, 27}};
// clang-format on
constexpr int kSelD[4][6] = {
    {0, 1, 2, 3, 4, 5}, {7, 8, 10, 11, 12, 13}, {15, 16, 17, 18, 19, 20}, {21, 22, 23, 24, 26, 27}};

// Entry of table g (0-3 from C, 4-7 from D) for selection value i: the
// subkey bits those C or D bits become, in the packing of the two partial
// words s (from C) and t (from D): group 1 at bits 0-5, 3 at 8-13, 2 at
// 16-21, 4 at 24-29 of s; groups 5, 7, 6, 8 at the same places of t.
constexpr std::array<std::array<uint32_t, 64>, 8> make_skb() {
    std::array<std::array<uint32_t, 64>, 8> t{};
    constexpr int kFieldBase[8] = {0, 16, 8, 24, 0, 16, 8, 24};
    for (int g = 0; g < 8; ++g) {
        for (int i = 0; i < 64; ++i) {
            uint32_t w = 0;
            for (int b = 0; b < 6; ++b) {
                if (((i >> b) & 1) == 0) {
                    continue;
                }
                const int pos = g < 4 ? kSelC[g][b] : kSelD[g - 4][b];
                const int cd_bit = g < 4 ? pos + 1 : 28 + pos + 1;  // position in C||D
                for (int sb = 1; sb <= 48; ++sb) {
                    if (kPC2[sb - 1] == cd_bit) {
                        const int group = (sb - 1) / 6, offset = (sb - 1) % 6;
                        w |= uint32_t{1} << (kFieldBase[group] + offset);
                    }
                }
            }
            t[g][i] = w;
        }
    }
    return t;
}
inline constexpr auto kSkb = make_skb();

// Odd parity of each byte value.
constexpr std::array<uint8_t, 256> make_parity() {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int ones = 0;
        for (int b = 1; b < 8; ++b) {
            ones += (v >> b) & 1;
        }
        t[v] = static_cast<uint8_t>((v & 0xfe) | ((ones & 1) == 0 ? 1 : 0));
    }
    return t;
}
inline constexpr auto kOddParity = make_parity();

}  // namespace kvrl::des_tables
