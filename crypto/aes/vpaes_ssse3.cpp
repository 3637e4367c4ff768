// AES, vector-permutation family: the SSSE3 form of the x86-64 host.  The
// computation and schedule layout of the portable form (vpaes.cpp) and the
// AltiVec one, every table lookup done for all 16 bytes at once by one
// pshufb.  pshufb reads 16 entries and gives 0 where the index has its top
// bit set, where vperm reads 32 from two registers: the routines take the
// *_z tables of vpaes_tables.h (infinity as 0x80; the three output tables
// whose value at infinity is not 0 without it, added back here once).
//
// The state sits in a register with the bytes of each 32-bit word
// reversed, the order in which x86 holds the schedule's big-endian words:
// round keys are XORed in as they lie in memory, a block costs two
// shuffles (in and out) instead of one per round key.  The
// big-endian counter word is a native 32-bit lane that wraps alone.  The
// row and column shuffles are conjugated to that order.
//
// Compiled only for x86-64; only these functions are compiled for SSSE3
// (the target attribute), so the library still runs on a processor
// without it, where the capability word lacks KVRL_CAP_HOST_SSSE3 and no
// chooser picks this form.
//
// CT: pshufb selects by register contents, so no memory access depends on
// key or data; there are no data-dependent branches.
#include "internal/aes.h"

#if defined(__x86_64__)

#include "aes_sbox.h"
#include "vpaes_common.h"
#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <tmmintrin.h>

#include <cstdint>

#define KVRL_SSSE3 __attribute__((target("ssse3")))

namespace {

using V = __m128i;
namespace vp = kvrl::vpaes;

// A shuffle control, out[p] = in[c[p]], moved to the word-reversed order:
// register byte q holds state byte q ^ 3.
struct Control {
    alignas(16) uint8_t c[16];
};
constexpr Control reversed(const Control &plain) noexcept {
    Control r{};
    for (int q = 0; q < 16; ++q) {
        r.c[q] = static_cast<uint8_t>(plain.c[q ^ 3] ^ 3);
    }
    return r;
}
constexpr Control kSwap = {{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}};
constexpr Control kRot = reversed({{1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12}});
constexpr Control kRot2 = reversed({{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13}});
constexpr Control kRot3 = reversed({{3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14}});
constexpr Control kShiftRows = reversed({{0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11}});
constexpr Control kInvShiftRows = reversed({{0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3}});
static_assert(reversed(kSwap).c[5] == 6, "the reversal is its own conjugate");

KVRL_SSSE3 inline V ld(const uint8_t *p) noexcept { return _mm_load_si128(reinterpret_cast<const V *>(p)); }
KVRL_SSSE3 inline V ldu(const void *p) noexcept { return _mm_loadu_si128(static_cast<const V *>(p)); }
KVRL_SSSE3 inline void stu(void *p, V v) noexcept { _mm_storeu_si128(static_cast<V *>(p), v); }
KVRL_SSSE3 inline V shuf(const uint8_t *table, V idx) noexcept { return _mm_shuffle_epi8(ld(table), idx); }
KVRL_SSSE3 inline V perm(V v, const Control &c) noexcept { return _mm_shuffle_epi8(v, ld(c.c)); }
KVRL_SSSE3 inline V x(V a, V b) noexcept { return _mm_xor_si128(a, b); }

// The word-reversed order and back (the same shuffle).
KVRL_SSSE3 inline V in_order(V v) noexcept { return perm(v, kSwap); }

// Round key r of a schedule, as it lies in memory (only word-aligned).
KVRL_SSSE3 inline V round_key(const AES_KEY *key, int r) noexcept { return ldu(key->round_keys + 4 * r); }

// The bytes of n blocks to the tower-field coordinates (io, jo), through
// the 16-entry inversion tables; the loops over the blocks are short and
// fixed, so they unroll and the blocks' shuffles interleave.
template <int N>
KVRL_SSSE3 inline void core(const V (&t)[N], V (&io)[N], V (&jo)[N]) noexcept {
    const vp::Tables &tb = vp::kTables;
    const V low = _mm_set1_epi8(15);
    for (int n = 0; n < N; ++n) {
        const V i = _mm_and_si128(_mm_srli_epi16(t[n], 4), low);
        const V k = _mm_and_si128(t[n], low);
        const V a = shuf(tb.ak_z, k);
        const V j = x(i, k);
        const V iak = x(shuf(tb.inv_z, i), a);
        const V jak = x(shuf(tb.inv_z, j), a);
        io[n] = x(shuf(tb.inv_z, iak), j);
        jo[n] = x(shuf(tb.inv_z, jak), i);
    }
}

// A byte-wise linear map given by its low- and high-nibble tables.
KVRL_SSSE3 inline V nibble_map(V v, const uint8_t *lo, const uint8_t *hi) noexcept {
    const V low = _mm_set1_epi8(15);
    return x(shuf(lo, _mm_and_si128(v, low)), shuf(hi, _mm_and_si128(_mm_srli_epi16(v, 4), low)));
}

// n blocks encrypted in place, in the word-reversed order.
template <int N>
KVRL_SSSE3 inline void encrypt_n(V (&s)[N], const AES_KEY *key) noexcept {
    const vp::Tables &tb = vp::kTables;
    const V sb1_at_inf = _mm_set1_epi8(static_cast<char>(tb.sb1u[0]));
    const V sbo_at_inf = _mm_set1_epi8(static_cast<char>(tb.sbou[0]));
    const int rounds = key->rounds;
    V io[N], jo[N];
    {
        const V k0 = round_key(key, 0);
        for (int n = 0; n < N; ++n) {
            s[n] = x(nibble_map(s[n], tb.ipt_lo, tb.ipt_hi), k0);
        }
    }
    for (int r = 1; r < rounds; ++r) {
        for (int n = 0; n < N; ++n) {
            s[n] = perm(s[n], kShiftRows);
        }
        core(s, io, jo);
        // sb2's constant enters twice and cancels; sb1's stays once (see
        // the portable form for the MixColumns identity).
        const V k = x(round_key(key, r), sb1_at_inf);
        for (int n = 0; n < N; ++n) {
            const V a = x(shuf(tb.sb1u_z, io[n]), shuf(tb.sb1t, jo[n]));
            const V b = x(shuf(tb.sb2u_z, io[n]), shuf(tb.sb2t, jo[n]));
            const V u = perm(x(a, b), kRot);
            const V t = perm(x(perm(a, kRot), a), kRot2);
            s[n] = x(x(b, u), x(t, k));
        }
    }
    for (int n = 0; n < N; ++n) {
        s[n] = perm(s[n], kShiftRows);
    }
    core(s, io, jo);
    const V k = x(round_key(key, rounds), sbo_at_inf);
    for (int n = 0; n < N; ++n) {
        s[n] = x(x(shuf(tb.sbou_z, io[n]), shuf(tb.sbot, jo[n])), k);
    }
}

// n blocks decrypted in place, in the word-reversed order.
template <int N>
KVRL_SSSE3 inline void decrypt_n(V (&s)[N], const AES_KEY *key) noexcept {
    const vp::Tables &tb = vp::kTables;
    const int rounds = key->rounds;
    V io[N], jo[N];
    {
        const V k0 = round_key(key, 0);
        for (int n = 0; n < N; ++n) {
            s[n] = x(nibble_map(s[n], tb.dipt_lo, tb.dipt_hi), k0);
        }
    }
    for (int r = 1; r < rounds; ++r) {
        for (int n = 0; n < N; ++n) {
            s[n] = perm(s[n], kInvShiftRows);
        }
        core(s, io, jo);
        const V k = round_key(key, r);
        for (int n = 0; n < N; ++n) {
            V t = perm(x(shuf(tb.ds9u, io[n]), shuf(tb.ds9t, jo[n])), kRot);
            t = perm(x(t, x(shuf(tb.ds13u, io[n]), shuf(tb.ds13t, jo[n]))), kRot);
            t = perm(x(t, x(shuf(tb.ds11u, io[n]), shuf(tb.ds11t, jo[n]))), kRot);
            s[n] = x(x(t, x(shuf(tb.ds14u, io[n]), shuf(tb.ds14t, jo[n]))), k);
        }
    }
    for (int n = 0; n < N; ++n) {
        s[n] = perm(s[n], kInvShiftRows);
    }
    core(s, io, jo);
    const V k = round_key(key, rounds);
    for (int n = 0; n < N; ++n) {
        s[n] = x(x(shuf(tb.dsou, io[n]), shuf(tb.dsot, jo[n])), k);
    }
}

// The key setters: the schedules of the portable setters (vpaes.cpp, the
// layout in vpaes_common.h), byte for byte, with the S-box of the
// expansion, the change of basis and InvMixColumns done on whole vectors.
// The record's words are native integers, so in memory each holds its
// key bytes in the word-reversed order the block routines use; every step
// but InvMixColumns is byte-wise, and InvMixColumns takes the conjugated
// column rotations.
//
// CT: only the key length leaks (the expansion branches on the public word
// index); the doubling in InvMixColumns is a compare mask, not a branch;
// no copy of the key or of its expansion is left outside the record.

// The S-box on each byte of a word (byte order does not matter).
KVRL_SSSE3 inline uint32_t sub_word(uint32_t w) noexcept {
    const vp::Tables &tb = vp::kTables;
    V t[1] = {nibble_map(_mm_cvtsi32_si128(static_cast<int>(w)), tb.ipt_lo, tb.ipt_hi)};
    V io[1], jo[1];
    core(t, io, jo);
    const V s = x(x(shuf(tb.sbou_z, io[0]), shuf(tb.sbot, jo[0])), _mm_set1_epi8(static_cast<char>(tb.sbou[0])));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The FIPS 197 expansion into the record's words: 4 * (rounds + 1) of them.
int expand(const unsigned char *user_key, int bits, uint32_t *w) noexcept {
    return kvrl::aes_detail::expand_key(user_key, bits, w, sub_word);
}

KVRL_SSSE3 inline V xtime(V v) noexcept {
    const V top = _mm_cmpgt_epi8(_mm_setzero_si128(), v);  // 0xff where the top bit is set
    return x(_mm_add_epi8(v, v), _mm_and_si128(top, _mm_set1_epi8(0x1b)));
}

KVRL_SSSE3 inline V inv_mix_columns(V s) noexcept {
    const V s2 = xtime(s), s4 = xtime(s2), s8 = xtime(s4);
    const V e = x(x(s8, s4), s2), b = x(x(s8, s2), s), d = x(x(s8, s4), s), n = x(s8, s);
    return x(x(e, perm(b, kRot)), x(perm(d, kRot2), perm(n, kRot3)));
}

// Decryption round key r from the cipher's round key k (see vpaes_common.h).
KVRL_SSSE3 inline V dec_round_key(V k, int r, int rounds) noexcept {
    if (r == rounds) {  // public index
        return k;
    }
    const vp::Tables &tb = vp::kTables;
    return x(nibble_map(r == 0 ? k : inv_mix_columns(k), tb.dipt_lo, tb.dipt_hi),
             _mm_set1_epi8(static_cast<char>(vp::kT63)));
}

KVRL_SSSE3 void set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) noexcept {
    const vp::Tables &tb = vp::kTables;
    const int rounds = expand(user_key, bits, key->round_keys);
    for (int r = 0; r < rounds; ++r) {
        uint32_t *const p = key->round_keys + 4 * r;
        stu(p, nibble_map(ldu(p), tb.ipt_lo, tb.ipt_hi));
    }
    key->rounds = rounds;
}

// The round keys are expanded in place and then swapped end for end, each
// pair through registers, so no plain copy is left to wipe.
KVRL_SSSE3 void set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) noexcept {
    const int rounds = expand(user_key, bits, key->round_keys);
    for (int r = 0; 2 * r <= rounds; ++r) {
        uint32_t *const lo = key->round_keys + 4 * r;
        uint32_t *const hi = key->round_keys + 4 * (rounds - r);
        const V a = ldu(lo), b = ldu(hi);
        stu(lo, dec_round_key(b, r, rounds));
        stu(hi, dec_round_key(a, rounds - r, rounds));
    }
    key->rounds = rounds;
}

// Blocks a CBC decryption or CTR call takes per pass: enough independent
// shuffles to keep the shuffle units busy, few enough that the blocks'
// temporaries mostly stay in the sixteen registers.
constexpr int kWide = 4;

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

KVRL_SSSE3 void encrypt_block(const unsigned char *in, unsigned char *out, const AES_KEY *key) noexcept {
    V s[1] = {in_order(ldu(in))};
    encrypt_n(s, key);
    stu(out, in_order(s[0]));
}

KVRL_SSSE3 void decrypt_block(const unsigned char *in, unsigned char *out, const AES_KEY *key) noexcept {
    V s[1] = {in_order(ldu(in))};
    decrypt_n(s, key);
    stu(out, in_order(s[0]));
}

KVRL_SSSE3 void cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const AES_KEY *key,
                            unsigned char ivec[16]) noexcept {
    V iv = in_order(ldu(ivec));
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        V s[1] = {x(in_order(ldu(in)), iv)};
        encrypt_n(s, key);
        iv = s[0];
        stu(out, in_order(iv));
    }
    stu(ivec, in_order(iv));
}

// Every ciphertext of a pass is read before any plaintext is written, so
// in place is safe.
template <int N>
KVRL_SSSE3 inline V cbc_decrypt_pass(const unsigned char *in, unsigned char *out, const AES_KEY *key, V iv) noexcept {
    V c[N], s[N];
    for (int n = 0; n < N; ++n) {
        c[n] = ldu(in + 16 * n);
        s[n] = in_order(c[n]);
    }
    decrypt_n(s, key);
    for (int n = 0; n < N; ++n) {
        stu(out + 16 * n, x(in_order(s[n]), n == 0 ? iv : c[n - 1]));
    }
    return c[N - 1];
}

KVRL_SSSE3 void cbc_decrypt(const unsigned char *in, unsigned char *out, size_t len, const AES_KEY *key,
                            unsigned char ivec[16]) noexcept {
    V iv = ldu(ivec);
    for (; len >= 16 * kWide; len -= 16 * kWide, in += 16 * kWide, out += 16 * kWide) {
        iv = cbc_decrypt_pass<kWide>(in, out, key, iv);
    }
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        iv = cbc_decrypt_pass<1>(in, out, key, iv);
    }
    stu(ivec, iv);
}

}  // namespace

extern "C" int kvrl_vpaes_set_encrypt_key_ssse3(const unsigned char *user_key, int bits, AES_KEY *key) {
    set_encrypt_key(user_key, bits, key);
    return 0;
}

extern "C" int kvrl_vpaes_set_decrypt_key_ssse3(const unsigned char *user_key, int bits, AES_KEY *key) {
    set_decrypt_key(user_key, bits, key);
    return 0;
}

extern "C" void kvrl_vpaes_encrypt_ssse3(const unsigned char in[16], unsigned char out[16], const void *key) {
    encrypt_block(in, out, as_key(key));
}

extern "C" void kvrl_vpaes_decrypt_ssse3(const unsigned char in[16], unsigned char out[16], const void *key) {
    decrypt_block(in, out, as_key(key));
}

// Whole blocks only: below 16 bytes nothing happens, a trailing partial
// block is neither read as a block nor written.
extern "C" void kvrl_vpaes_cbc_encrypt_ssse3(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                             unsigned char ivec[16], int enc) {
    if (len < 16) {
        return;
    }
    if (enc != 0) {
        cbc_encrypt(in, out, len, as_key(key), ivec);
    } else {
        cbc_decrypt(in, out, len, as_key(key), ivec);
    }
}

#endif  // __x86_64__
