// ChaCha20 on the AltiVec unit: four consecutive blocks at once, one word
// of all four blocks per vector register, for as long as 256 bytes remain;
// the rest goes to the integer form with the counter advanced.
#include "internal/chacha.h"

#if defined(KOVREL_HAVE_ALTIVEC)
#if !defined(__ALTIVEC__)
#error "this file is compiled for AltiVec (kovrel_altivec_sources)"
#endif

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <altivec.h>

namespace kvrl {
namespace {

using vu32 = __vector unsigned int;

inline vu32 splat(uint32_t v) noexcept { return vu32{v, v, v, v}; }

inline void quarter_round(vu32 &a, vu32 &b, vu32 &c, vu32 &d) noexcept {
    const vu32 r16 = vec_splat_u32(-16);  // rotate counts use the low five bits
    const vu32 r12 = vec_splat_u32(12);
    const vu32 r8 = vec_splat_u32(8);
    const vu32 r7 = vec_splat_u32(7);
    a = vec_add(a, b);
    d = vec_rl(vec_xor(d, a), r16);
    c = vec_add(c, d);
    b = vec_rl(vec_xor(b, c), r12);
    a = vec_add(a, b);
    d = vec_rl(vec_xor(d, a), r8);
    c = vec_add(c, d);
    b = vec_rl(vec_xor(b, c), r7);
}

}  // namespace

void chacha20_ctr32_vmx(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]) {
    if (len < 256) {
        chacha20_ctr32_int(out, in, len, key, counter);
        return;
    }
    const uint32_t init[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1],
                               key[2],     key[3],     key[4],     key[5],     key[6], key[7],
                               0,          counter[1], counter[2], counter[3]};
    alignas(16) kvrl::Wiped<uint32_t[16][4]> keystream;
    auto &words = keystream.v;
    uint32_t ctr = counter[0];
    while (len >= 256) {
        vu32 s[16];
        for (int i = 0; i < 16; ++i) {
            s[i] = splat(init[i]);
        }
        s[12] = vu32{ctr, ctr + 1, ctr + 2, ctr + 3};
        vu32 x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = s[i];
        }
        for (int i = 0; i < 10; ++i) {
            quarter_round(x[0], x[4], x[8], x[12]);
            quarter_round(x[1], x[5], x[9], x[13]);
            quarter_round(x[2], x[6], x[10], x[14]);
            quarter_round(x[3], x[7], x[11], x[15]);
            quarter_round(x[0], x[5], x[10], x[15]);
            quarter_round(x[1], x[6], x[11], x[12]);
            quarter_round(x[2], x[7], x[8], x[13]);
            quarter_round(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) {
            vec_st(vec_add(x[i], s[i]), 0, words[i]);
        }
        // Serialise block b as sixteen little-endian words and XOR it in.
        for (int b = 0; b < 4; ++b) {
            for (int i = 0; i < 16; ++i) {
                store_le32(out + 64 * b + 4 * i, load_le32(in + 64 * b + 4 * i) ^ words[i][b]);
            }
        }
        ctr += 4;
        in += 256;
        out += 256;
        len -= 256;
    }
    if (len > 0) {
        const uint32_t rest[4] = {ctr, counter[1], counter[2], counter[3]};
        chacha20_ctr32_int(out, in, len, key, rest);
    }
}

}  // namespace kvrl

#endif  // KOVREL_HAVE_ALTIVEC
