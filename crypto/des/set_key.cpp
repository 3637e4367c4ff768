// The DES key schedule (FIPS 46-3) and the odd-parity fixer.  No parity or
// weak-key check is made: every key is scheduled as it is.
#include "internal/des.h"

#include "des_tables.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

namespace {

// Rounds 1, 2, 9 and 16 rotate the halves by one bit, the others by two.
constexpr bool kShiftTwo[16] = {false, false, true, true, true, true, true, true,
                                false, true,  true, true, true, true, true, false};

}  // namespace

extern "C" {

void kvrl_des_set_key_unchecked(const unsigned char key[8], DES_KEY *ks) {
    using kvrl::des_tables::kPC1Nibbles;
    using kvrl::des_tables::kSkb;
    kvrl::Wiped<uint64_t> packed;  // zero
    uint64_t &cd = packed.v;
    for (int i = 0; i < 8; ++i) {
        cd |= kPC1Nibbles[2 * i][key[i] >> 4] | kPC1Nibbles[2 * i + 1][key[i] & 0x0f];
    }
    kvrl::Wiped<uint32_t[2]> halves;
    auto &[c, d] = halves.v;
    c = static_cast<uint32_t>(cd) & 0x0fffffff;
    d = static_cast<uint32_t>(cd >> 32) & 0x0fffffff;
    for (int i = 0; i < 16; ++i) {
        const int n = kShiftTwo[i] ? 2 : 1;
        c = ((c >> n) | (c << (28 - n))) & 0x0fffffff;
        d = ((d >> n) | (d << (28 - n))) & 0x0fffffff;
        const uint32_t s = kSkb[0][c & 0x3f] | kSkb[1][((c >> 6) & 0x03) | ((c >> 7) & 0x3c)] |
                           kSkb[2][((c >> 13) & 0x0f) | ((c >> 14) & 0x30)] |
                           kSkb[3][((c >> 20) & 0x01) | ((c >> 21) & 0x06) | ((c >> 22) & 0x38)];
        const uint32_t t = kSkb[4][d & 0x3f] | kSkb[5][((d >> 7) & 0x03) | ((d >> 8) & 0x3c)] |
                           kSkb[6][(d >> 15) & 0x3f] | kSkb[7][((d >> 21) & 0x0f) | ((d >> 22) & 0x30)];
        ks->round_keys[i][0] = kvrl::rotr32((t << 16) | (s & 0x0000ffff), 30);
        ks->round_keys[i][1] = kvrl::rotr32((s >> 16) | (t & 0xffff0000), 26);
    }
}

void kvrl_des_set_odd_parity(unsigned char key[8]) {
    for (int i = 0; i < 8; ++i) {
        key[i] = kvrl::des_tables::kOddParity[key[i]];
    }
}

}  // extern "C"
