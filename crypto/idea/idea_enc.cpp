// IDEA: key schedules, block function and mode routines.
#include "internal/idea.h"

#include "internal/block64.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

namespace {

using kvrl::block64::Order;

// Multiplication modulo 65537, the value 0 standing for 65536.
inline uint32_t mul(uint32_t a, uint32_t b) noexcept {
    a &= 0xffff;
    b &= 0xffff;
    if (a == 0) {
        // 0 stands for 65536, which is -1 modulo 65537, so the product is -b. With b = 1 this
        // gives 65536, masked to 0; with b = 0 it gives 65537, masked to 1, as (-1)(-1) should.
        return (65537 - b) & 0xffff;
    }
    if (b == 0) {
        return (65537 - a) & 0xffff;
    }
    // The largest product, 65535 * 65535, still fits in 32 bits. As 65536 is -1 here, hi * 65536 +
    // lo reduces to lo - hi, and a negative difference needs 65537 added, which is +1 in the low
    // 16 bits. For 2 * 32768, lo = 0 and hi = 1, giving 0, meaning 65536.
    const uint32_t p = a * b;
    const uint32_t lo = p & 0xffff, hi = p >> 16;
    return (lo - hi + (lo < hi ? 1u : 0u)) & 0xffff;
}

// Inverse modulo 65537 under the same convention (0, meaning 65536 = -1,
// is its own inverse): x^(65537 - 2).
uint32_t inverse(uint32_t x) noexcept {
    x &= 0xffff;
    if (x <= 1) {
        return x;
    }
    uint64_t result = 1, base = x;
    // Square and multiply; 64-bit intermediates are needed because 65536 * 65536 overflows 32
    // bits. inverse(2) is 32769, since 2 * 32769 = 65538, or 1 modulo 65537.
    for (uint32_t e = 65535; e != 0; e >>= 1) {
        if ((e & 1) != 0) {
            result = result * base % 65537;
        }
        base = base * base % 65537;
    }
    return static_cast<uint32_t>(result) & 0xffff;
}

inline bool negative_position(int *num) noexcept {
    if (*num < 0) {
        *num = -1;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void kvrl_idea_set_encrypt_key(const unsigned char key[16], IDEA_KEY *ks) {
    kvrl::Wiped<uint32_t[52]> subkeys;
    auto &z = subkeys.v;
    for (int i = 0; i < 8; ++i) {
        z[i] = static_cast<uint32_t>(key[2 * i]) << 8 | key[2 * i + 1];
    }
    // Each further group of eight: the 128-bit key rotated left by 25 bits.
    for (int i = 8; i < 52; ++i) {
        const int g = (i / 8) * 8 - 8, j = i % 8;  // previous group, position
        // 25 bits are one whole word plus 9 bits, hence the neighbours j + 1 and j + 2. At i = 15
        // they wrap to words 0 and 1 of the previous group.
        z[i] = ((z[g + (j + 1) % 8] << 9) | (z[g + (j + 2) % 8] >> 7)) & 0xffff;
    }
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 6; ++c) {
            // The table has 54 cells for 52 subkeys; the last two cells of row 8 are set to 0.
            ks->data[r][c] = 6 * r + c < 52 ? z[6 * r + c] : 0;
        }
    }
}

// The schedules must be distinct objects: row 0 of dk is written long before row 0 of ek is read.
void kvrl_idea_set_decrypt_key(const IDEA_KEY *ek, IDEA_KEY *dk) {
    for (int i = 0; i < 9; ++i) {
        const uint32_t *e = ek->data[8 - i];
        uint32_t *d = dk->data[i];
        // Rounds swap the two inner words but the output step undoes the last swap, so rows 0 and
        // 8 keep the pair in place.
        const bool middle = i >= 1 && i <= 7;  // the additive pair is exchanged
        d[0] = inverse(e[0]);
        d[1] = (0x10000 - (middle ? e[2] : e[1])) & 0xffff;
        d[2] = (0x10000 - (middle ? e[1] : e[2])) & 0xffff;
        d[3] = inverse(e[3]);
        // The multiply-add half of a round undoes itself under the same two subkeys, so they are
        // copied uninverted, from one row earlier than the other four.
        if (i < 8) {
            d[4] = ek->data[7 - i][4];
            d[5] = ek->data[7 - i][5];
        } else {
            d[4] = d[5] = 0;
        }
    }
}

void kvrl_idea_encrypt(uint32_t data[2], const IDEA_KEY *ks) {
    uint32_t x1 = data[0] >> 16, x2 = data[0] & 0xffff, x3 = data[1] >> 16, x4 = data[1] & 0xffff;
    for (int r = 0; r < 8; ++r) {
        const uint32_t *k = ks->data[r];
        x1 = mul(x1, k[0]);
        x2 = (x2 + k[1]) & 0xffff;
        x3 = (x3 + k[2]) & 0xffff;
        x4 = mul(x4, k[3]);
        // x1 ^ x3 and x2 ^ x4 survive this step, because both words of each pair are later XORed
        // with the same value. That lets decryption recompute t0 and t1.
        uint32_t t0 = mul(x1 ^ x3, k[4]);
        const uint32_t t1 = mul((t0 + (x2 ^ x4)) & 0xffff, k[5]);
        t0 = (t0 + t1) & 0xffff;
        x1 ^= t1;
        x4 ^= t0;
        const uint32_t t = x2 ^ t0;
        x2 = x3 ^ t1;
        x3 = t;
    }
    const uint32_t *k = ks->data[8];
    // x3 goes with k[1] and x2 with k[2], cancelling the swap made by the eighth round.
    const uint32_t y1 = mul(x1, k[0]), y2 = (x3 + k[1]) & 0xffff, y3 = (x2 + k[2]) & 0xffff, y4 = mul(x4, k[3]);
    data[0] = y1 << 16 | y2;
    data[1] = y3 << 16 | y4;
}

void kvrl_idea_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const IDEA_KEY *ks) {
    kvrl::block64::ecb<Order::big>(in, out, [ks](uint32_t w[2]) { kvrl_idea_encrypt(w, ks); });
}

void kvrl_idea_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                           unsigned char ivec[8], int enc) {
    // One function serves both directions, so the schedule must match enc: decryption needs one
    // from kvrl_idea_set_decrypt_key.
    auto block = [key](uint32_t w[2]) { kvrl_idea_encrypt(w, key); };
    kvrl::block64::cbc<Order::big>(in, out, len, ivec, enc, block, block);
}

void kvrl_idea_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                             unsigned char ivec[8], int *num, int enc) {
    // A negative position ends the call before any data or the ivec is touched, leaving *num at
    // -1.
    if (negative_position(num)) {
        return;
    }
    // CFB runs the cipher forwards in both directions, so key is the encryption schedule even when
    // enc is 0.
    kvrl::block64::cfb64<Order::big>(in, out, len, ivec, num, enc, [key](uint32_t w[2]) { kvrl_idea_encrypt(w, key); });
}

void kvrl_idea_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                             unsigned char ivec[8], int *num) {
    if (negative_position(num)) {
        return;
    }
    kvrl::block64::ofb64<Order::big>(in, out, len, ivec, num, [key](uint32_t w[2]) { kvrl_idea_encrypt(w, key); });
}

const char *kvrl_idea_options(void) { return "idea(int)"; }

}  // extern "C"
