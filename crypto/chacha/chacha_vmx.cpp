// ChaCha20 on the AltiVec unit: four consecutive blocks at once, one word
// of all four blocks per vector register, for as long as 256 bytes remain;
// the rest goes to the integer form with the counter advanced.  The
// keystream never leaves the vector registers: merges transpose it into
// block order, a permute makes its words little-endian, and it is XORed
// into the data as vectors.
#include "internal/chacha.h"

#if defined(KOVREL_HAVE_ALTIVEC)
#if !defined(__ALTIVEC__)
#error "this file is compiled for AltiVec (kovrel_altivec_sources)"
#endif

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <altivec.h>

#include <cstring>

namespace kvrl {
namespace {

using vu32 = __vector unsigned int;
using vu8 = __vector unsigned char;

inline vu32 splat(uint32_t v) noexcept { return vu32{v, v, v, v}; }

// The bytes of each word reversed: big-endian lanes to little-endian bytes.
const vu8 kLe = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

// 16 bytes at any alignment: the two aligned vectors around them, realigned
// by a permute (neither load leaves the 16-byte lines the bytes touch).
inline vu8 load_any(const uint8_t *p) noexcept { return vec_perm(vec_ld(0, p), vec_ld(15, p), vec_lvsl(0, p)); }

// An aligned output takes one vector store; another goes through an aligned
// copy, so that no byte outside the 16 is written.
inline void store_any(uint8_t *p, vu8 v) noexcept {
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
        vec_st(v, 0, p);
        return;
    }
    alignas(16) uint8_t tmp[16];
    vec_st(v, 0, tmp);
    std::memcpy(p, tmp, 16);
}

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
        // Words i to i+3 of the four blocks, transposed by merges into
        // words i to i+3 of each block, byte-swapped into little-endian
        // order and XORed into the input 16 bytes at a time.
        for (int i = 0; i < 16; i += 4) {
            const vu32 a = vec_add(x[i], s[i]), b = vec_add(x[i + 1], s[i + 1]);
            const vu32 c = vec_add(x[i + 2], s[i + 2]), d = vec_add(x[i + 3], s[i + 3]);
            const vu32 ac_hi = vec_mergeh(a, c), bd_hi = vec_mergeh(b, d);
            const vu32 ac_lo = vec_mergel(a, c), bd_lo = vec_mergel(b, d);
            const vu32 blocks[4] = {vec_mergeh(ac_hi, bd_hi), vec_mergel(ac_hi, bd_hi), vec_mergeh(ac_lo, bd_lo),
                                    vec_mergel(ac_lo, bd_lo)};
            for (int b4 = 0; b4 < 4; ++b4) {
                const size_t off = 64 * size_t(b4) + 4 * size_t(i);
                const vu8 ks = vec_perm(reinterpret_cast<vu8>(blocks[b4]), reinterpret_cast<vu8>(blocks[b4]), kLe);
                store_any(out + off, vec_xor(load_any(in + off), ks));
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
