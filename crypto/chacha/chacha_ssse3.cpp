// ChaCha20 on the x86-64 host's vector unit (SSSE3): four consecutive
// blocks at once, one word of all four blocks per register, as the AltiVec
// form does.  The rotations by 16 and 8 are byte shuffles (pshufb), those
// by 12 and 7 two shifts and an OR.  The keystream is transposed into
// block order in the registers and XORed into the data 16 bytes at a time.
// A rest of more than one block takes four more blocks into a wiped buffer
// on the stack; a rest of one block or less goes to the integer form, for
// which one block costs less than four.
//
// Compiled only for x86-64; only these functions are compiled for SSSE3
// (the target attribute), so the library still runs on a processor
// without it, where the capability word lacks KVRL_CAP_HOST_SSSE3 and the
// front end does not pick this form.
//
// CT: additions, XORs, shifts and fixed shuffles only; the only branches
// and addresses that vary depend on the length.
#include "internal/chacha.h"

#if defined(__x86_64__)

#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <tmmintrin.h>

#include <cstdint>

#define KVRL_SSSE3 __attribute__((target("ssse3")))

namespace kvrl {
namespace {

using V = __m128i;

KVRL_SSSE3 inline V rotl16(V x) noexcept {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
KVRL_SSSE3 inline V rotl8(V x) noexcept {
    return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
template <int N>
KVRL_SSSE3 inline V rotl(V x) noexcept {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

KVRL_SSSE3 inline void quarter_round(V &a, V &b, V &c, V &d) noexcept {
    a = _mm_add_epi32(a, b);
    d = rotl16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b);
    d = rotl8(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl<7>(_mm_xor_si128(b, c));
}

// Four blocks from block counter ctr: out = in XOR keystream, 256 bytes.
KVRL_SSSE3 void four_blocks(uint8_t *out, const uint8_t *in, const uint32_t init[16], uint32_t ctr) noexcept {
    // The input words are broadcast again where they are added back, not
    // held: the sixteen working registers take all there are.
    const V counters = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(ctr)), _mm_set_epi32(3, 2, 1, 0));
    V x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm_set1_epi32(static_cast<int>(init[i]));
    }
    x[12] = counters;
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
    x[12] = _mm_add_epi32(x[12], counters);
    for (int i = 0; i < 16; ++i) {
        if (i != 12) {
            x[i] = _mm_add_epi32(x[i], _mm_set1_epi32(static_cast<int>(init[i])));
        }
    }
    // Words i to i+3 of the four blocks, transposed into words i to i+3 of
    // each block (lanes are little-endian words already).
    for (int i = 0; i < 16; i += 4) {
        const V a = x[i], b = x[i + 1], c = x[i + 2], d = x[i + 3];
        const V ab_lo = _mm_unpacklo_epi32(a, b), cd_lo = _mm_unpacklo_epi32(c, d);
        const V ab_hi = _mm_unpackhi_epi32(a, b), cd_hi = _mm_unpackhi_epi32(c, d);
        const V blocks[4] = {_mm_unpacklo_epi64(ab_lo, cd_lo), _mm_unpackhi_epi64(ab_lo, cd_lo),
                             _mm_unpacklo_epi64(ab_hi, cd_hi), _mm_unpackhi_epi64(ab_hi, cd_hi)};
        for (int b4 = 0; b4 < 4; ++b4) {
            const size_t off = 64 * size_t(b4) + 4 * size_t(i);
            const V data = _mm_loadu_si128(reinterpret_cast<const V *>(in + off));
            _mm_storeu_si128(reinterpret_cast<V *>(out + off), _mm_xor_si128(data, blocks[b4]));
        }
    }
}

}  // namespace

void chacha20_ctr32_ssse3(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8],
                          const uint32_t counter[4]) {
    kvrl::Wiped<uint32_t[16]> words;
    uint32_t *const init = words.v;
    const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; ++i) {
        init[i] = sigma[i];
        init[12 + i] = counter[i];
    }
    for (int i = 0; i < 8; ++i) {
        init[4 + i] = key[i];
    }
    uint32_t ctr = counter[0];
    while (len >= 256) {
        four_blocks(out, in, init, ctr);
        ctr += 4;  // wraps modulo 2^32, as each lane's word does
        in += 256;
        out += 256;
        len -= 256;
    }
    if (len > 64) {
        kvrl::Wiped<uint8_t[256]> rest{};
        for (size_t i = 0; i < len; ++i) {
            rest.v[i] = in[i];
        }
        four_blocks(rest.v, rest.v, init, ctr);
        for (size_t i = 0; i < len; ++i) {
            out[i] = rest.v[i];
        }
    } else if (len > 0) {
        const uint32_t rest[4] = {ctr, counter[1], counter[2], counter[3]};
        chacha20_ctr32_int(out, in, len, key, rest);
    }
}

}  // namespace kvrl

#endif  // __x86_64__
