// RC2 (RFC 2268): key schedule, block functions and mode routines.
#include "internal/rc2.h"

#include "internal/block64.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::block64::Order;

// PITABLE of RFC 2268 section 2: a permutation of the byte values drawn
// from the digits of pi.
// clang-format off
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};
// clang-format on

inline uint16_t rol16(uint32_t x, int n) noexcept {
    // The sums passed in can carry past bit 15, and those bits would come back through the right
    // shift. Masked, x = 0x18001 and n = 1 give 0x8001, then 0x10002 | 1, which the cast cuts to
    // 0x0003.
    x &= 0xffff;
    return static_cast<uint16_t>((x << n) | (x >> (16 - n)));
}
inline uint16_t ror16(uint32_t x, int n) noexcept {
    x &= 0xffff;
    // The cast drops what the left shift pushes above bit 15: 0x0003 with n = 1 gives 0x18001,
    // kept as 0x8001, so this undoes rol16 for the same n.
    return static_cast<uint16_t>((x >> n) | (x << (16 - n)));
}

}  // namespace

extern "C" {

void kvrl_rc2_set_key(RC2_KEY *key, int len, const unsigned char *data, int bits) {
    // The expansion reads L[i - len]: a length of 0 has no key bytes to read.
    if (key == nullptr || data == nullptr || len < 1) {
        return;
    }
    // Only the first 128 key bytes count; at that length the forward fill below has nothing to do.
    if (len > 128) {
        len = 128;
    }
    // An effective length out of range, 0 included, means the full 1024 bits and is not an error.
    if (bits < 1 || bits > 1024) {
        bits = 1024;
    }
    kvrl::Wiped<uint8_t[128]> expanded;
    auto &l = expanded.v;
    std::memcpy(l, data, static_cast<size_t>(len));
    for (int i = len; i < 128; ++i) {
        // The cast wraps the sum to a table index: 0xff + 0x02 is 0x101, so entry 1.
        l[i] = kPiTable[static_cast<uint8_t>(l[i - 1] + l[i - len])];
    }
    // t8 is the effective length in whole bytes, tm the bits kept of the topmost one. 63 bits give
    // t8 = 8 and tm = 0x7f; 64 bits give 8 and 0xff, where the outer % 8 turns a shift by 8 into
    // 0.
    const int t8 = (bits + 7) / 8;
    const unsigned tm = 0xffu >> ((8 - bits % 8) % 8);
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    // This must run downwards: l[i + 1] and l[i + t8] have to be final already. Every byte then
    // follows from the last t8 bytes alone, which is what limits the key to the requested bits.
    for (int i = 127 - t8; i >= 0; --i) {
        l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    }
    for (int i = 0; i < 64; ++i) {
        key->data[i] = static_cast<uint32_t>(l[2 * i]) | static_cast<uint32_t>(l[2 * i + 1]) << 8;
    }
}

// Mixing and mashing rounds (RFC 2268 sections 3 and 4) on R[0..3].
void kvrl_rc2_encrypt(uint32_t data[2], const RC2_KEY *key) {
    uint32_t r[4] = {data[0] & 0xffff, data[0] >> 16, data[1] & 0xffff, data[1] >> 16};
    const uint32_t *k = key->data;
    int j = 0;
    for (int round = 0; round < 16; ++round) {
        // r[3] selects bit by bit between r[2] and r[1]. The two terms never share a bit, and r[1]
        // being below 0x10000 clears the upper half of ~r[3]. Each line uses the words the lines
        // before it have just changed.
        r[0] = rol16(r[0] + k[j++] + (r[3] & r[2]) + (~r[3] & r[1]), 1);
        r[1] = rol16(r[1] + k[j++] + (r[0] & r[3]) + (~r[0] & r[2]), 2);
        r[2] = rol16(r[2] + k[j++] + (r[1] & r[0]) + (~r[1] & r[3]), 3);
        r[3] = rol16(r[3] + k[j++] + (r[2] & r[1]) + (~r[2] & r[0]), 5);
        // Mashing follows the fifth and eleventh rounds. It picks key words by data, with & 63
        // keeping the index inside the 64 words, and leaves j alone.
        if (round == 4 || round == 10) {
            r[0] = (r[0] + k[r[3] & 63]) & 0xffff;
            r[1] = (r[1] + k[r[0] & 63]) & 0xffff;
            r[2] = (r[2] + k[r[1] & 63]) & 0xffff;
            r[3] = (r[3] + k[r[2] & 63]) & 0xffff;
        }
    }
    data[0] = r[0] | r[1] << 16;
    data[1] = r[2] | r[3] << 16;
}

void kvrl_rc2_decrypt(uint32_t data[2], const RC2_KEY *key) {
    uint32_t r[4] = {data[0] & 0xffff, data[0] >> 16, data[1] & 0xffff, data[1] >> 16};
    const uint32_t *k = key->data;
    int j = 63;
    for (int round = 15; round >= 0; --round) {
        // Encryption rotated last, so the rotation is undone first. The unsigned subtraction may
        // wrap, and the mask brings it back to 16 bits: 1 - 2 becomes 0xffff.
        r[3] = (ror16(r[3], 5) - k[j--] - (r[2] & r[1]) - (~r[2] & r[0])) & 0xffff;
        r[2] = (ror16(r[2], 3) - k[j--] - (r[1] & r[0]) - (~r[1] & r[3])) & 0xffff;
        r[1] = (ror16(r[1], 2) - k[j--] - (r[0] & r[3]) - (~r[0] & r[2])) & 0xffff;
        r[0] = (ror16(r[0], 1) - k[j--] - (r[3] & r[2]) - (~r[3] & r[1])) & 0xffff;
        // Counting down, these are the points just before rounds 10 and 4 are undone, where
        // encryption mashed. The words go from r[3] to r[0], so each index is the value encryption
        // used.
        if (round == 5 || round == 11) {
            r[3] = (r[3] - k[r[2] & 63]) & 0xffff;
            r[2] = (r[2] - k[r[1] & 63]) & 0xffff;
            r[1] = (r[1] - k[r[0] & 63]) & 0xffff;
            r[0] = (r[0] - k[r[3] & 63]) & 0xffff;
        }
    }
    data[0] = r[0] | r[1] << 16;
    data[1] = r[2] | r[3] << 16;
}

void kvrl_rc2_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const RC2_KEY *key, int enc) {
    if (enc != 0) {
        kvrl::block64::ecb<Order::little>(in, out, [key](uint32_t w[2]) { kvrl_rc2_encrypt(w, key); });
    } else {
        kvrl::block64::ecb<Order::little>(in, out, [key](uint32_t w[2]) { kvrl_rc2_decrypt(w, key); });
    }
}

void kvrl_rc2_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                          unsigned char ivec[8], int enc) {
    kvrl::block64::cbc<Order::little>(
        in, out, len, ivec, enc, [key](uint32_t w[2]) { kvrl_rc2_encrypt(w, key); },
        [key](uint32_t w[2]) { kvrl_rc2_decrypt(w, key); });
}

void kvrl_rc2_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                            unsigned char ivec[8], int *num, int enc) {
    // CFB runs the cipher forwards in both directions, so decryption needs no inverse here.
    kvrl::block64::cfb64<Order::little>(in, out, len, ivec, num, enc,
                                        [key](uint32_t w[2]) { kvrl_rc2_encrypt(w, key); });
}

void kvrl_rc2_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                            unsigned char ivec[8], int *num) {
    // The OFB keystream does not depend on the data, so one call serves both directions and there
    // is no enc.
    kvrl::block64::ofb64<Order::little>(in, out, len, ivec, num, [key](uint32_t w[2]) { kvrl_rc2_encrypt(w, key); });
}

}  // extern "C"
