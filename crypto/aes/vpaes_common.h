// Shared by the two forms of the vector-permutation AES: the schedule
// layout and the per-byte steps the key schedule uses.
//
// Schedule layout (the same for both forms): round key r is 16 bytes,
// packed big-endian into round_keys[4r .. 4r+3].
// - Encryption: keys 0 to rounds-1 in the state basis T (the tower-field
//   coordinates), key `rounds` plain.
// - Decryption, in the order of use: key 0 is W(k ^ 0x63) of the cipher's
//   last round key, keys 1 to rounds-1 are W(InvMixColumns(k) ^ 0x63) of the
//   cipher's round keys from the back, key `rounds` is the cipher key
//   itself, plain.  W is the decryption-state basis.
#pragma once

#include "vpaes_tables.h"

#include <cstdint>

namespace kvrl::vpaes {

inline uint8_t key_byte(const uint32_t *rk, int n) noexcept {
    return static_cast<uint8_t>(rk[n >> 2] >> (24 - 8 * (n & 3)));
}

// The tower-field inversion core: (io, jo) from a byte in the state basis.
inline void core(uint8_t t, uint8_t &io, uint8_t &jo) noexcept {
    const Tables &k = kTables;
    const uint8_t i = static_cast<uint8_t>(t >> 4);
    const uint8_t kk = static_cast<uint8_t>(t & 15);
    const uint8_t ak = k.ak[kk];
    const uint8_t j = static_cast<uint8_t>(i ^ kk);
    const uint8_t iak = static_cast<uint8_t>(k.inv[i] ^ ak);
    const uint8_t jak = static_cast<uint8_t>(k.inv[j] ^ ak);
    io = static_cast<uint8_t>(k.inv[iak] ^ j);
    jo = static_cast<uint8_t>(k.inv[jak] ^ i);
}

inline uint8_t to_state(uint8_t x) noexcept {
    return static_cast<uint8_t>(kTables.ipt_lo[x & 15] ^ kTables.ipt_hi[x >> 4]);
}
inline uint8_t to_dec_state(uint8_t x) noexcept {
    return static_cast<uint8_t>(kTables.dipt_lo[x & 15] ^ kTables.dipt_hi[x >> 4]);
}

}  // namespace kvrl::vpaes
