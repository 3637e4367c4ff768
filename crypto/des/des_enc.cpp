// DES block functions (FIPS 46-3) in the word arrangement of des_tables.h.
#include "internal/des.h"

#include "des_tables.h"
#include "internal/endian.h"

namespace kvrl {
namespace {

using des_tables::kSP;

inline void swap_move(uint32_t &a, uint32_t &b, int s, uint32_t m) noexcept {
    const uint32_t t = ((a >> s) ^ b) & m;
    b ^= t;
    a ^= t << s;
}

// The initial permutation: five swap-moves on (word 0, word 1).
inline void initial_permutation(uint32_t &w0, uint32_t &w1) noexcept {
    swap_move(w1, w0, 4, 0x0f0f0f0f);
    swap_move(w0, w1, 16, 0x0000ffff);
    swap_move(w1, w0, 2, 0x33333333);
    swap_move(w0, w1, 8, 0x00ff00ff);
    swap_move(w1, w0, 1, 0x55555555);
}

inline void final_permutation(uint32_t &w0, uint32_t &w1) noexcept {
    swap_move(w1, w0, 1, 0x55555555);
    swap_move(w0, w1, 8, 0x00ff00ff);
    swap_move(w1, w0, 2, 0x33333333);
    swap_move(w0, w1, 16, 0x0000ffff);
    swap_move(w1, w0, 4, 0x0f0f0f0f);
}

// Compile-time proof of the arrangement the tables assume: trace where
// every input bit goes through the swap-moves and the rotation by 3, and
// check that word 0 holds R0 and word 1 holds L0 with half bit n at word
// bit (n + 2) mod 32.
struct Labels {
    int w[2][32];
};

constexpr void swap_move_labels(int (&a)[32], int (&b)[32], int s, uint32_t m) {
    for (int p = 0; p + s < 32; ++p) {
        if (((m >> p) & 1) != 0) {
            const int t = b[p];
            b[p] = a[p + s];
            a[p + s] = t;
        }
    }
}

constexpr bool arrangement_holds() {
    Labels l{};
    for (int byte = 0; byte < 8; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            l.w[byte / 4][8 * (byte % 4) + bit] = 8 * byte + (8 - bit);
        }
    }
    swap_move_labels(l.w[1], l.w[0], 4, 0x0f0f0f0f);
    swap_move_labels(l.w[0], l.w[1], 16, 0x0000ffff);
    swap_move_labels(l.w[1], l.w[0], 2, 0x33333333);
    swap_move_labels(l.w[0], l.w[1], 8, 0x00ff00ff);
    swap_move_labels(l.w[1], l.w[0], 1, 0x55555555);
    for (int n = 1; n <= 32; ++n) {
        const int pos = des_tables::half_bit_position(n);
        const int before = (pos + 32 - 3) % 32;  // undo the rotation left by 3
        if (l.w[0][before] != des_tables::kIP[32 + n - 1] || l.w[1][before] != des_tables::kIP[n - 1]) {
            return false;
        }
    }
    return true;
}
static_assert(arrangement_holds(), "the swap-move permutation must give the arrangement of the tables");

// One round: l ^= f(r, round key).  CT: none; the S-box lookups depend on
// key and data (the standard's table method).
inline void round(uint32_t &l, uint32_t r, const uint32_t k[2]) noexcept {
    const uint32_t u = r ^ k[0];
    const uint32_t t = rotr32(r ^ k[1], 4);
    l ^= kSP[0][(u >> 2) & 0x3f] ^ kSP[2][(u >> 10) & 0x3f] ^ kSP[4][(u >> 18) & 0x3f] ^ kSP[6][(u >> 26) & 0x3f] ^
         kSP[1][(t >> 2) & 0x3f] ^ kSP[3][(t >> 10) & 0x3f] ^ kSP[5][(t >> 18) & 0x3f] ^ kSP[7][(t >> 26) & 0x3f];
}

// Rotation by 3, sixteen rounds, rotation back and exchange of the halves.
inline void rounds(uint32_t data[2], const DES_KEY *ks, int enc) noexcept {
    uint32_t r = rotl32(data[0], 3);
    uint32_t l = rotl32(data[1], 3);
    const auto &k = ks->round_keys;
    if (enc != 0) {
        for (int i = 0; i < 16; i += 2) {
            round(l, r, k[i]);
            round(r, l, k[i + 1]);
        }
    } else {
        for (int i = 15; i > 0; i -= 2) {
            round(l, r, k[i]);
            round(r, l, k[i - 1]);
        }
    }
    data[0] = rotr32(l, 3);
    data[1] = rotr32(r, 3);
}

}  // namespace
}  // namespace kvrl

extern "C" {

void kvrl_des_encrypt1(uint32_t data[2], const DES_KEY *ks, int enc) {
    kvrl::initial_permutation(data[0], data[1]);
    kvrl::rounds(data, ks, enc);
    kvrl::final_permutation(data[0], data[1]);
}

void kvrl_des_encrypt2(uint32_t data[2], const DES_KEY *ks, int enc) { kvrl::rounds(data, ks, enc); }

void kvrl_des_encrypt3(uint32_t data[2], const DES_KEY *ks1, const DES_KEY *ks2, const DES_KEY *ks3) {
    kvrl::initial_permutation(data[0], data[1]);
    kvrl::rounds(data, ks1, 1);
    kvrl::rounds(data, ks2, 0);
    kvrl::rounds(data, ks3, 1);
    kvrl::final_permutation(data[0], data[1]);
}

void kvrl_des_decrypt3(uint32_t data[2], const DES_KEY *ks1, const DES_KEY *ks2, const DES_KEY *ks3) {
    kvrl::initial_permutation(data[0], data[1]);
    kvrl::rounds(data, ks3, 0);
    kvrl::rounds(data, ks2, 1);
    kvrl::rounds(data, ks1, 0);
    kvrl::final_permutation(data[0], data[1]);
}

void kvrl_des_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const DES_KEY *ks, int enc) {
    uint32_t w[2] = {kvrl::load_le32(in), kvrl::load_le32(in + 4)};
    kvrl_des_encrypt1(w, ks, enc);
    kvrl::store_le32(out, w[0]);
    kvrl::store_le32(out + 4, w[1]);
}

}  // extern "C"
