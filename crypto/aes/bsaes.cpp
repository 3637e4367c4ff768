// AES, bitsliced family: two blocks per pass in eight 32-bit words (the
// bulk routines four per pass in sixteen words, and CTR and CBC decryption
// on hosts with 128-bit vectors sixteen per pass, four such passes side by
// side).
//
// State layout: word k holds bit k of all 32 bytes of the two blocks; the
// byte in row r, column c of block l sits at bit 8r + 2c + l.  Each byte
// of a word is then one row of both blocks, so the rotation of the rows
// that MixColumns needs is a rotation of the word by 8, and ShiftRows
// rotates the 8-bit field of row r by 2r bits.  SubBytes is the 115-gate
// circuit of Boyar and Peralta (32 AND, 83 XOR/XNOR) on the eight words at
// once; InvSubBytes is the same circuit between two copies of the inverse
// affine map.  Decryption runs the direct inverse cipher on the same
// round keys, so one schedule serves both directions.
//
// Schedule: round key r is kept as four words, round_keys[4r .. 4r+3], the
// bit planes of its 16 bytes with planes 2j and 2j+1 in the even and odd
// bits of word j (one block's positions: both blocks take the same key);
// the bulk routines spread them into eight words per round once per call.
//
// CT: no table lookup, and no branch or address depends on key or data;
// the key expansion's SubWord runs through the same circuit.  The words
// are never multiplied: the G3's multiplier finishes early on small
// operands.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "rotate_insert.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/modes.h"

#include <kovrel/crypto.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace {

using Planes = uint32_t[8];

constexpr uint32_t kEven = 0x55555555u;

// A left rotation by N of each 32-bit word, and rotate-and-insert (the
// bits of Mask from the rotated word, the others kept), for plain words
// the library's own (one instruction each on PowerPC).
template <unsigned N, class W>
[[gnu::always_inline]] inline W rot(W x) noexcept {
    if constexpr (std::is_same_v<W, uint32_t>) {
        return kvrl::rotl32(x, N);
    } else {
        return (x << N) | (x >> (32 - N));
    }
}
template <unsigned N, uint32_t Mask, class W>
[[gnu::always_inline]] inline W rot_insert(W keep, W from) noexcept {
    if constexpr (std::is_same_v<W, uint32_t>) {
        return kvrl::aes_detail::rotl_insert<N, Mask>(keep, from);
    } else {
        return (keep & ~Mask) | (rot<N>(from) & Mask);
    }
}

// The lane-wise helpers below take a word type W: uint32_t, or on hosts
// with 128-bit vector registers four such words side by side (the
// sixteen-block passes), where each lane runs the same steps.
template <class W>
inline void swap_move(W &a, W &b, uint32_t mask, unsigned n) noexcept {
    const W t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// Transposes the eight words as eight 8x8 bit matrices (one per byte
// position): bit j of byte p of word i trades places with bit i of byte p
// of word j.  Its own inverse: it turns the little-endian column words of
// the blocks (word 2c + l: column c of block l) into bit planes and back.
[[gnu::always_inline]] inline void transpose(Planes q) noexcept {
    swap_move(q[0], q[1], 0x55555555u, 1);
    swap_move(q[2], q[3], 0x55555555u, 1);
    swap_move(q[4], q[5], 0x55555555u, 1);
    swap_move(q[6], q[7], 0x55555555u, 1);
    swap_move(q[0], q[2], 0x33333333u, 2);
    swap_move(q[1], q[3], 0x33333333u, 2);
    swap_move(q[4], q[6], 0x33333333u, 2);
    swap_move(q[5], q[7], 0x33333333u, 2);
    swap_move(q[0], q[4], 0x0f0f0f0fu, 4);
    swap_move(q[1], q[5], 0x0f0f0f0fu, 4);
    swap_move(q[2], q[6], 0x0f0f0f0fu, 4);
    swap_move(q[3], q[7], 0x0f0f0f0fu, 4);
}

inline void load_blocks(Planes q, const uint8_t *a, const uint8_t *b) noexcept {
    for (int c = 0; c < 4; ++c) {
        q[2 * c] = kvrl::load_le32(a + 4 * c);
        q[2 * c + 1] = kvrl::load_le32(b + 4 * c);
    }
    transpose(q);
}

// The bytes of both blocks, transposed back in place (column words).
inline void to_columns(Planes q) noexcept { transpose(q); }

// SubBytes on all 32 bytes.  The circuit's inputs U0..U7 and outputs
// S0..S7 are the bits from the most significant down: U0 is word 7.
template <class W>
[[gnu::always_inline]] inline void sub_bytes(W *q) noexcept {
    const W u0 = q[7], u1 = q[6], u2 = q[5], u3 = q[4], u4 = q[3], u5 = q[2], u6 = q[1], u7 = q[0];
    // Top linear layer.
    const W y14 = u3 ^ u5, y13 = u0 ^ u6, y9 = u0 ^ u3, y8 = u0 ^ u5, t0 = u1 ^ u2;
    const W y1 = t0 ^ u7, y4 = y1 ^ u3, y12 = y13 ^ y14, y2 = y1 ^ u0, y5 = y1 ^ u6;
    const W y3 = y5 ^ y8, t1 = u4 ^ y12, y15 = t1 ^ u5, y20 = t1 ^ u1, y6 = y15 ^ u7;
    const W y10 = y15 ^ t0, y11 = y20 ^ y9, y7 = u7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
    const W y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = u0 ^ y16;
    // Non-linear middle: the inversion in the tower field.
    const W t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & u7, t6 = t5 ^ t2;
    const W t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7, t10 = y2 & y7, t11 = t10 ^ t7;
    const W t12 = y9 & y11, t13 = y14 & y17, t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12;
    const W t17 = t4 ^ t14, t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16;
    const W t21 = t17 ^ y20, t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;
    const W t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27, t29 = t28 ^ t22;
    const W t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30, t33 = t32 ^ t24, t34 = t23 ^ t33;
    const W t35 = t27 ^ t33, t36 = t24 & t35, t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38;
    const W t40 = t25 ^ t39, t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    const W t45 = t42 ^ t41;
    const W z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & u7, z3 = t43 & y16, z4 = t40 & y1, z5 = t29 & y7;
    const W z6 = t42 & y11, z7 = t45 & y17, z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
    const W z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9, z16 = t45 & y14;
    const W z17 = t41 & y8;
    // Bottom linear layer, with the affine constant in the complements.
    const W t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10, t50 = z2 ^ z12;
    const W t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3, t54 = z6 ^ z7, t55 = z16 ^ z17;
    const W t56 = z12 ^ t48, t57 = t50 ^ t53, t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57;
    const W t61 = z14 ^ t57, t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    const W t66 = z1 ^ t63, t67 = t64 ^ t65;
    const W s3 = t53 ^ t66;
    q[7] = t59 ^ t63;
    q[6] = ~(t64 ^ s3);
    q[5] = ~(t55 ^ t67);
    q[4] = s3;
    q[3] = t51 ^ t66;
    q[2] = t47 ^ t65;
    q[1] = ~(t56 ^ t62);
    q[0] = ~(t48 ^ t60);
}

// The inverse affine map of FIPS 197 section 5.3.2 without its S-box:
// b_i = b_(i+2) ^ b_(i+5) ^ b_(i+7) ^ c_i with c = 0x05.  InvSubBytes is
// this map, SubBytes, and this map again.
template <class W>
[[gnu::always_inline]] inline void inv_affine(W *q) noexcept {
    const W q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5], q6 = q[6], q7 = q[7];
    q[0] = ~(q7 ^ q5 ^ q2);
    q[1] = q0 ^ q6 ^ q3;
    q[2] = ~(q1 ^ q7 ^ q4);
    q[3] = q2 ^ q0 ^ q5;
    q[4] = q3 ^ q1 ^ q6;
    q[5] = q4 ^ q2 ^ q7;
    q[6] = q5 ^ q3 ^ q0;
    q[7] = q6 ^ q4 ^ q1;
}

template <class W>
[[gnu::always_inline]] inline void inv_sub_bytes(W *q) noexcept {
    inv_affine(q);
    sub_bytes(q);
    inv_affine(q);
}

// Row r (bits 8r to 8r+7) rotated right by 2r within its byte.
#if defined(__SSE2__) && !defined(__powerpc__)
// Without a rotate-and-insert instruction each field move costs a shift,
// a mask and an or: on hosts with 128-bit vectors the eight words go
// through those steps four at a time (about a third of the scalar
// instructions; the one-block path spends half its time here otherwise).
typedef uint32_t Quad __attribute__((vector_size(16)));

// D = 1: row r right by 2r within its byte (ShiftRows); D = -1: left.
template <int D>
[[gnu::always_inline]] inline Quad rotate_row_fields(Quad x) noexcept {
    if constexpr (D > 0) {
        return (x & 0x000000ffu) | ((x >> 2) & 0x00003f00u) | ((x << 6) & 0x0000c000u) | ((x >> 4) & 0x000f0000u) |
               ((x << 4) & 0x00f00000u) | ((x >> 6) & 0x03000000u) | ((x << 2) & 0xfc000000u);
    } else {
        return (x & 0x000000ffu) | ((x << 2) & 0x0000fc00u) | ((x >> 6) & 0x00000300u) | ((x << 4) & 0x00f00000u) |
               ((x >> 4) & 0x000f0000u) | ((x << 6) & 0xc0000000u) | ((x >> 2) & 0x3f000000u);
    }
}

template <int D>
[[gnu::always_inline]] inline void rotate_rows(Planes q) noexcept {
    Quad lo = {q[0], q[1], q[2], q[3]}, hi = {q[4], q[5], q[6], q[7]};
    lo = rotate_row_fields<D>(lo);
    hi = rotate_row_fields<D>(hi);
    for (int i = 0; i < 4; ++i) {
        q[i] = lo[i];
        q[4 + i] = hi[i];
    }
}

[[gnu::always_inline]] inline void shift_rows(Planes q) noexcept { rotate_rows<1>(q); }
[[gnu::always_inline]] inline void inv_shift_rows(Planes q) noexcept { rotate_rows<-1>(q); }
#else
[[gnu::always_inline]] inline void shift_rows(Planes q) noexcept {
    using kvrl::aes_detail::rotl_insert;
    for (int i = 0; i < 8; ++i) {
        const uint32_t x = q[i];
        uint32_t y = x & 0x000000ffu;
        y = rotl_insert<30, 0x00003f00u>(y, x);
        y = rotl_insert<6, 0x0000c000u>(y, x);
        y = rotl_insert<28, 0x000f0000u>(y, x);
        y = rotl_insert<4, 0x00f00000u>(y, x);
        y = rotl_insert<26, 0x03000000u>(y, x);
        q[i] = rotl_insert<2, 0xfc000000u>(y, x);
    }
}

[[gnu::always_inline]] inline void inv_shift_rows(Planes q) noexcept {
    using kvrl::aes_detail::rotl_insert;
    for (int i = 0; i < 8; ++i) {
        const uint32_t x = q[i];
        uint32_t y = x & 0x000000ffu;
        y = rotl_insert<2, 0x0000fc00u>(y, x);
        y = rotl_insert<26, 0x00000300u>(y, x);
        y = rotl_insert<28, 0x000f0000u>(y, x);
        y = rotl_insert<4, 0x00f00000u>(y, x);
        y = rotl_insert<6, 0xc0000000u>(y, x);
        q[i] = rotl_insert<30, 0x3f000000u>(y, x);
    }
}
#endif

// Doubling in GF(2^8) on bit planes: a shift of the planes, with the
// reduction x^8 = x^4 + x^3 + x + 1 folded into planes 1, 3 and 4.
template <class W>
[[gnu::always_inline]] inline void double_planes(const W t[8], W d[8]) noexcept {
    d[0] = t[7];
    d[1] = t[0] ^ t[7];
    d[2] = t[1];
    d[3] = t[2] ^ t[7];
    d[4] = t[3] ^ t[7];
    d[5] = t[4];
    d[6] = t[5];
    d[7] = t[6];
}

// MixColumns: with R the rotation that brings row r+1 to row r,
// out = 2(a + Ra) + Ra + R^2(a + Ra).
[[gnu::always_inline]] inline void mix_columns(Planes q) noexcept {
    uint32_t r[8], t[8], d[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = kvrl::rotr32(q[i], 8);
        t[i] = q[i] ^ r[i];
    }
    double_planes(t, d);
    for (int i = 0; i < 8; ++i) {
        q[i] = d[i] ^ r[i] ^ kvrl::rotr32(t[i], 16);
    }
}

// InvMixColumns = MixColumns after a_r -> a_r + 4(a_r + a_(r+2)).
[[gnu::always_inline]] inline void inv_mix_columns(Planes q) noexcept {
    uint32_t u[8], d[8], f[8];
    for (int i = 0; i < 8; ++i) {
        u[i] = q[i] ^ kvrl::rotr32(q[i], 16);
    }
    double_planes(u, d);
    double_planes(d, f);
    for (int i = 0; i < 8; ++i) {
        q[i] ^= f[i];
    }
    mix_columns(q);
}

// Round keys straight from the schedule: each spread as it is added.
struct PackedKeys {
    const uint32_t *w;
    [[gnu::always_inline]] void add(Planes q, int r) const noexcept {
        for (int j = 0; j < 4; ++j) {
            const uint32_t x = w[4 * r + j];
            const uint32_t a = x & kEven;
            const uint32_t b = (x >> 1) & kEven;
            q[2 * j] ^= a | (a << 1);
            q[2 * j + 1] ^= b | (b << 1);
        }
    }
};

// Round keys spread once, for the bulk routines; wiped when they end.
struct SpreadKeys {
    kvrl::Wiped<uint32_t[8 * 15]> sk;
    explicit SpreadKeys(const AES_KEY *key) noexcept {
        for (int i = 0; i < 4 * (key->rounds + 1); ++i) {
            const uint32_t x = key->round_keys[i];
            const uint32_t a = x & kEven;
            const uint32_t b = (x >> 1) & kEven;
            sk.v[2 * i] = a | (a << 1);
            sk.v[2 * i + 1] = b | (b << 1);
        }
    }
    [[gnu::always_inline]] void add(Planes q, int r) const noexcept {
        for (int i = 0; i < 8; ++i) {
            q[i] ^= sk.v[8 * r + i];
        }
    }
};

// The rounds work on a copy of the planes in locals, which the compiler
// keeps in registers: stores through q could alias the round keys.
template <class Keys>
void encrypt_planes(Planes io, const Keys &keys, int rounds) noexcept {
    uint32_t q[8];
    for (int i = 0; i < 8; ++i) {
        q[i] = io[i];
    }
    keys.add(q, 0);
    for (int r = 1; r < rounds; ++r) {
        sub_bytes(q);
        shift_rows(q);
        mix_columns(q);
        keys.add(q, r);
    }
    sub_bytes(q);
    shift_rows(q);
    keys.add(q, rounds);
    for (int i = 0; i < 8; ++i) {
        io[i] = q[i];
    }
}

template <class Keys>
void decrypt_planes(Planes io, const Keys &keys, int rounds) noexcept {
    uint32_t q[8];
    for (int i = 0; i < 8; ++i) {
        q[i] = io[i];
    }
    keys.add(q, rounds);
    for (int r = rounds - 1; r > 0; --r) {
        inv_shift_rows(q);
        inv_sub_bytes(q);
        keys.add(q, r);
        inv_mix_columns(q);
    }
    inv_shift_rows(q);
    inv_sub_bytes(q);
    keys.add(q, 0);
    for (int i = 0; i < 8; ++i) {
        io[i] = q[i];
    }
}

// Four blocks per pass, for the bulk routines: sixteen words, q[8w + p]
// holding bit p of the bytes in rows w and w + 2 of all four blocks, the
// byte in row 2h + w, column c of block l at bit 16h + 4c + l.  A row's
// next row is then in the other word at the same place, or for the rows
// in the second word the first word with its halves swapped, so that
// MixColumns takes no rotation but by 16; ShiftRows rotates the halves of
// three rows within themselves (the two-block ShiftRows rotates four
// fields in every word).  Per byte its round counts a twentieth fewer
// instructions than the two-block one, spills included, and its passes
// share more of their set-up: CTR in four-block passes counts a tenth
// fewer instructions per byte than in two-block ones.  It serves runs of
// four blocks and more.
using Planes4 = uint32_t[16];

// The word of s that holds plane p of the rows w and w + 2 after
// transpose4 (see there).
constexpr int slot4(int w, int p) noexcept { return 8 * ((p >> 1) & 1) + 4 * (p & 1) + 2 * w + (p >> 2); }

// From the little-endian column words of four blocks, s[4l + c], to the
// planes and back (it is its own inverse): bit 8r + p of s[4l + c] trades
// places so that the block number goes to bits 0 and 1 of the position
// (exchanged with p0 and p1), the column to bits 2 and 3 (exchanged with
// p2 and r0), while r1 stays at bit 4; the words then hold (p1, p0, r0, p2)
// in their index bits.
template <class W>
[[gnu::always_inline]] inline void transpose4(W s[16]) noexcept {
    for (int c = 0; c < 4; ++c) {
        swap_move(s[c], s[4 + c], 0x55555555u, 1);
        swap_move(s[8 + c], s[12 + c], 0x55555555u, 1);
        swap_move(s[c], s[8 + c], 0x33333333u, 2);
        swap_move(s[4 + c], s[12 + c], 0x33333333u, 2);
    }
    for (int l = 0; l < 16; l += 4) {
        swap_move(s[l], s[l + 1], 0x0f0f0f0fu, 4);
        swap_move(s[l + 2], s[l + 3], 0x0f0f0f0fu, 4);
        swap_move(s[l], s[l + 2], 0x00ff00ffu, 8);
        swap_move(s[l + 1], s[l + 3], 0x00ff00ffu, 8);
    }
}

// Row r's half rotated right by 4r bits: row 0 stays, row 2 (the first
// word's high half) turns by 8, row 1 (the second word's low half) by 4,
// row 3 (its high half) by 12.
template <class W>
[[gnu::always_inline]] inline void shift_rows4(W &a, W &b) noexcept {
    W x = a & 0x0000ffffu;
    x = rot_insert<24, 0x00ff0000u>(x, a);
    a = rot_insert<8, 0xff000000u>(x, a);
    W y = rot<28>(b) & 0x00000fffu;
    y = rot_insert<12, 0x0000f000u>(y, b);
    y = rot_insert<4, 0xfff00000u>(y, b);
    b = rot_insert<20, 0x000f0000u>(y, b);
}

// Round keys for four blocks, spread once per call from the schedule (word
// j of a round key: planes 2j and 2j + 1 in the even and odd bits at the
// two-block positions 8r + 2c): plane p of rows w and w + 2 to every block
// number of bit 16h + 4c.  The rounds' words are not zeroed first (each
// is written) and are wiped when the call ends, a round key's 64 bytes in
// straight-line word stores.
void spread_keys4(const AES_KEY *key, uint32_t sk[16 * 15]) noexcept {
    for (int r = 0; r <= key->rounds; ++r) {
        for (int p = 0; p < 8; ++p) {
            const uint32_t x = key->round_keys[4 * r + p / 2];
            for (int w = 0; w < 2; ++w) {
                uint32_t y = (x >> ((p & 1) + 8 * w)) & 0x00550055u;  // rows w, w + 2 at 16h + 2c
                y = (y | (y << 4)) & 0x05050505u;
                y = (y | (y << 2)) & 0x11111111u;       // at 16h + 4c
                sk[16 * r + 8 * w + p] = (y << 4) - y;  // the bit in all four blocks
            }
        }
    }
}

struct SpreadKeys4 {
    uint32_t sk[16 * 15];
    int rounds;
    explicit SpreadKeys4(const AES_KEY *key) noexcept : rounds(key->rounds) { spread_keys4(key, sk); }
    ~SpreadKeys4() {
        for (int r = 0; r <= rounds; ++r) {
            kvrl::wipe_inline<64>(sk + 16 * r);
        }
    }
    SpreadKeys4(const SpreadKeys4 &) = delete;
    SpreadKeys4 &operator=(const SpreadKeys4 &) = delete;
    [[gnu::always_inline]] uint32_t operator()(int r, int i) const noexcept { return sk[16 * r + i]; }
};

// MixColumns and the round key on the sixteen words: with A and B the
// words of a plane, the rows after each row are B and A with its halves
// swapped; out_A = 2(A + B) + B + R^2(A + B), out_B = 2(B + R^2 A) + A +
// R^2(A + B), R^2 the swap of halves.
template <class W, class Keys>
[[gnu::always_inline]] inline void mix_columns_key4(W q[16], const Keys &keys, int r) noexcept {
    W t[8], u[8], dt[8], du[8];
    for (int p = 0; p < 8; ++p) {
        t[p] = q[p] ^ q[8 + p];
        u[p] = q[8 + p] ^ rot<16>(q[p]);
    }
    double_planes(t, dt);
    double_planes(u, du);
    for (int p = 0; p < 8; ++p) {
        const W rt = rot<16>(t[p]);
        const W a = q[p];
        q[p] = dt[p] ^ q[8 + p] ^ rt ^ keys(r, p);
        q[8 + p] = du[p] ^ a ^ rt ^ keys(r, 8 + p);
    }
}

template <class W, class Keys>
void encrypt4(W io[16], const Keys &keys, int rounds) noexcept {
    W q[16];
    for (int i = 0; i < 16; ++i) {
        q[i] = io[i] ^ keys(0, i);
    }
    for (int r = 1; r < rounds; ++r) {
        sub_bytes(q);
        sub_bytes(q + 8);
        for (int p = 0; p < 8; ++p) {
            shift_rows4(q[p], q[8 + p]);
        }
        mix_columns_key4(q, keys, r);
    }
    sub_bytes(q);
    sub_bytes(q + 8);
    for (int p = 0; p < 8; ++p) {
        shift_rows4(q[p], q[8 + p]);
    }
    for (int i = 0; i < 16; ++i) {
        io[i] = q[i] ^ keys(rounds, i);
    }
}

// The inverse of shift_rows4: row 2 turns by 8 again, row 1 by 12, row 3
// by 4.
template <class W>
[[gnu::always_inline]] inline void inv_shift_rows4(W &a, W &b) noexcept {
    W x = a & 0x0000ffffu;
    x = rot_insert<24, 0x00ff0000u>(x, a);
    a = rot_insert<8, 0xff000000u>(x, a);
    W y = rot<4>(b) & 0x0000fff0u;
    y = rot_insert<20, 0x0000000fu>(y, b);
    y = rot_insert<28, 0x0fff0000u>(y, b);
    b = rot_insert<12, 0xf0000000u>(y, b);
}

// No round key: mix_columns_key4 as a bare MixColumns.
template <class W>
struct NoKeys {
    [[gnu::always_inline]] W operator()(int, int) const noexcept { return W{}; }
};

// InvMixColumns on the sixteen words, as in inv_mix_columns: rows r and
// r + 2 are the halves of one word, so a_r + a_(r+2) is a word plus its
// halves swapped.
template <class W>
[[gnu::always_inline]] inline void inv_mix_columns4(W q[16]) noexcept {
    for (int w = 0; w < 2; ++w) {
        W u[8], d[8], f[8];
        for (int p = 0; p < 8; ++p) {
            u[p] = q[8 * w + p] ^ rot<16>(q[8 * w + p]);
        }
        double_planes(u, d);
        double_planes(d, f);
        for (int p = 0; p < 8; ++p) {
            q[8 * w + p] ^= f[p];
        }
    }
    mix_columns_key4(q, NoKeys<W>{}, 0);
}

// The direct inverse cipher on four blocks (or four lanes of them), on the
// same round keys as encrypt4.
template <class W, class Keys>
void decrypt4(W io[16], const Keys &keys, int rounds) noexcept {
    W q[16];
    for (int i = 0; i < 16; ++i) {
        q[i] = io[i] ^ keys(rounds, i);
    }
    for (int r = rounds - 1; r > 0; --r) {
        for (int p = 0; p < 8; ++p) {
            inv_shift_rows4(q[p], q[8 + p]);
        }
        inv_sub_bytes(q);
        inv_sub_bytes(q + 8);
        for (int i = 0; i < 16; ++i) {
            q[i] ^= keys(r, i);
        }
        inv_mix_columns4(q);
    }
    for (int p = 0; p < 8; ++p) {
        inv_shift_rows4(q[p], q[8 + p]);
    }
    inv_sub_bytes(q);
    inv_sub_bytes(q + 8);
    for (int i = 0; i < 16; ++i) {
        io[i] = q[i] ^ keys(0, i);
    }
}

// SubWord of the key expansion, through the circuit, which works on any
// bit positions alike: plane k holds bit k of the word's four bytes at
// bits 0, 8, 16 and 24 (the other bits are don't-cares, masked off at the
// end).  The planes are wiped in straight-line stores.
uint32_t sub_word(uint32_t w) noexcept {
    constexpr uint32_t kLow = 0x01010101u;
    uint32_t q[8];
    for (int k = 0; k < 8; ++k) {
        q[k] = (w >> k) & kLow;
    }
    sub_bytes(q);
    uint32_t r = 0;
    for (int k = 0; k < 8; ++k) {
        r |= (q[k] & kLow) << k;
    }
    kvrl::wipe_inline<sizeof q>(q);
    return r;
}

// A round key of the schedule from its four big-endian column words: word
// j holds bit 2j of the byte in row r, column c at bit 8r + 2c and bit
// 2j + 1 at 8r + 2c + 1 (one block's positions of the two-block layout).
inline void pack_round_key(const uint32_t w[4], uint32_t out[4]) noexcept {
    constexpr uint32_t kPairs = 0x03030303u;
    uint32_t x[4];
    for (int c = 0; c < 4; ++c) {
        x[c] = __builtin_bswap32(w[c]);  // row r in bits 8r to 8r + 7
    }
    for (int j = 0; j < 4; ++j) {
        out[j] = ((x[0] >> (2 * j)) & kPairs) | (((x[1] >> (2 * j)) & kPairs) << 2) |
                 (((x[2] >> (2 * j)) & kPairs) << 4) | (((x[3] >> (2 * j)) & kPairs) << 6);
    }
    kvrl::wipe_inline<sizeof x>(x);
}

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

// One block in both lanes; its result from lane 0.
template <class Keys>
void one_block(const uint8_t in[16], uint8_t out[16], const Keys &keys, int rounds, bool enc) noexcept {
    kvrl::Wiped<Planes> q;
    load_blocks(q.v, in, in);
    if (enc) {
        encrypt_planes(q.v, keys, rounds);
    } else {
        decrypt_planes(q.v, keys, rounds);
    }
    to_columns(q.v);
    for (int c = 0; c < 4; ++c) {
        kvrl::store_le32(out + 4 * c, q.v[2 * c]);
    }
}

// The last column word of a counter block whose counter is ctr.
inline uint32_t column_of_counter(uint32_t ctr) noexcept {
    uint8_t b[4];
    kvrl::store_be32(b, ctr);
    return kvrl::load_le32(b);
}

}  // namespace

extern "C" int kvrl_bsaes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    uint32_t w[60];  // wiped below in straight-line stores
    const int rounds = kvrl::aes_detail::expand_key(user_key, bits, w, sub_word);
    for (int r = 0; r <= rounds; ++r) {
        pack_round_key(w + 4 * r, key->round_keys + 4 * r);
    }
    kvrl::wipe_inline<sizeof w>(w);
    key->rounds = rounds;
    return 0;
}

extern "C" int kvrl_bsaes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    return kvrl_bsaes_set_encrypt_key(user_key, bits, key);
}

extern "C" void kvrl_bsaes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const AES_KEY *k = as_key(key);
    one_block(in, out, PackedKeys{k->round_keys}, k->rounds, true);
}

extern "C" void kvrl_bsaes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const AES_KEY *k = as_key(key);
    one_block(in, out, PackedKeys{k->round_keys}, k->rounds, false);
}

namespace {

// CBC over whole blocks, len at least 16; iv is the chaining value.
template <class Keys>
void cbc_passes(const unsigned char *in, unsigned char *out, size_t len, const Keys &keys, int rounds, uint8_t iv[16],
                bool enc) noexcept {
    if (enc) {
        for (; len >= 16; len -= 16, in += 16, out += 16) {
            kvrl::modes::xor16(iv, iv, in);
            one_block(iv, iv, keys, rounds, true);
            for (int n = 0; n < 16; ++n) {
                out[n] = iv[n];
            }
        }
        return;
    }
    kvrl::Wiped<Planes> q;
    kvrl::Wiped<uint8_t[32]> c;  // the ciphertext of the pass: in may be out
    for (; len >= 16; len -= 32, in += 32, out += 32) {
        const bool two = len >= 32;
        for (int n = 0; n < 16; ++n) {
            c.v[n] = in[n];
            c.v[16 + n] = two ? in[16 + n] : in[n];
        }
        load_blocks(q.v, c.v, c.v + 16);
        decrypt_planes(q.v, keys, rounds);
        to_columns(q.v);
        for (int col = 0; col < 4; ++col) {
            kvrl::store_le32(out + 4 * col, q.v[2 * col] ^ kvrl::load_le32(iv + 4 * col));
        }
        if (!two) {
            for (int n = 0; n < 16; ++n) {
                iv[n] = c.v[n];
            }
            return;
        }
        for (int col = 0; col < 4; ++col) {
            kvrl::store_le32(out + 16 + 4 * col, q.v[2 * col + 1] ^ kvrl::load_le32(c.v + 4 * col));
        }
        for (int n = 0; n < 16; ++n) {
            iv[n] = c.v[16 + n];
        }
    }
}

}  // namespace

namespace {

template <class Keys>
void ctr_passes(const unsigned char *in, unsigned char *out, size_t blocks, const Keys &keys, int rounds,
                const unsigned char ivec[16]) noexcept {
    const uint32_t c0 = kvrl::load_le32(ivec), c1 = kvrl::load_le32(ivec + 4), c2 = kvrl::load_le32(ivec + 8);
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    kvrl::Wiped<Planes> q;
    // The counter may be secret (a random generator's): behind the barrier
    // GCC cannot make it the induction variable of the loop's exit test,
    // which would then branch on it.
    for (;; blocks -= 2, in += 32, out += 32, ctr = kvrl::ct::value_barrier(ctr + 2)) {
        // The counter blocks' column words: byte-swapped big-endian counters.
        q.v[0] = q.v[1] = c0;
        q.v[2] = q.v[3] = c1;
        q.v[4] = q.v[5] = c2;
        q.v[6] = column_of_counter(ctr);
        q.v[7] = column_of_counter(ctr + 1);
        transpose(q.v);
        encrypt_planes(q.v, keys, rounds);
        to_columns(q.v);
        for (int col = 0; col < 4; ++col) {
            kvrl::store_le32(out + 4 * col, kvrl::load_le32(in + 4 * col) ^ q.v[2 * col]);
        }
        if (blocks == 1) {
            break;
        }
        for (int col = 0; col < 4; ++col) {
            kvrl::store_le32(out + 16 + 4 * col, kvrl::load_le32(in + 16 + 4 * col) ^ q.v[2 * col + 1]);
        }
        if (blocks == 2) {
            break;
        }
    }
}

// A little-endian word store as one byte-reversed store: GCC does not
// merge store_le32's byte stores into one in the loops below.
[[gnu::always_inline]] inline void store_le32_word(unsigned char *p, uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// Four blocks per pass; the last pass may use fewer of them.  The counter
// blocks differ only in their last column, and the transposition is
// linear: the planes of the first three columns are made once per call,
// and each pass transposes the four counter words alone, where the
// compiler drops the steps on the zero words (a third of the work).
template <class Keys4>
void ctr_passes4(const unsigned char *in, unsigned char *out, size_t blocks, const Keys4 &keys, int rounds,
                 const unsigned char ivec[16]) noexcept {
    uint32_t fixed[16];
    for (int l = 0; l < 4; ++l) {
        fixed[4 * l] = kvrl::load_le32(ivec);
        fixed[4 * l + 1] = kvrl::load_le32(ivec + 4);
        fixed[4 * l + 2] = kvrl::load_le32(ivec + 8);
        fixed[4 * l + 3] = 0;
    }
    transpose4(fixed);
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    uint32_t q[16], s[16];
    for (;; ctr = kvrl::ct::value_barrier(ctr + 4)) {  // as in ctr_passes
        for (int l = 0; l < 4; ++l) {
            s[4 * l] = s[4 * l + 1] = s[4 * l + 2] = 0;
            s[4 * l + 3] = column_of_counter(ctr + uint32_t(l));
        }
        transpose4(s);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                q[8 * w + p] = s[slot4(w, p)] ^ fixed[slot4(w, p)];
            }
        }
        encrypt4(q, keys, rounds);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                s[slot4(w, p)] = q[8 * w + p];
            }
        }
        transpose4(s);
        const size_t n = blocks < 4 ? blocks : 4;
        for (size_t l = 0; l < n; ++l) {
            for (int col = 0; col < 4; ++col) {
                store_le32_word(out + 16 * l + 4 * col, kvrl::load_le32(in + 16 * l + 4 * col) ^ s[4 * l + col]);
            }
        }
        if (blocks <= 4) {
            break;
        }
        blocks -= 4;
        in += 64;
        out += 64;
    }
    kvrl::wipe_inline<sizeof q>(q);
    kvrl::wipe_inline<sizeof s>(s);
}

#if defined(__SSE2__)
// Sixteen blocks per pass on hosts with 128-bit vector registers: four
// lanes of the four-block pass side by side, lane k taking blocks 4k to
// 4k + 3 of the pass (the round keys are the same in every lane).  Only
// whole passes; the caller runs the rest in four-block passes.
typedef uint32_t Lanes __attribute__((vector_size(16)));

// The four-block round keys with each word in all four lanes, made once
// per call and wiped when it ends.
struct SpreadKeys16 {
    Lanes sk[16 * 15];
    int rounds;
    explicit SpreadKeys16(const SpreadKeys4 &k) noexcept : rounds(k.rounds) {
        for (int i = 0; i < 16 * (rounds + 1); ++i) {
            sk[i] = Lanes{k.sk[i], k.sk[i], k.sk[i], k.sk[i]};
        }
    }
    ~SpreadKeys16() { KOVREL_mem_wipe(sk, sizeof(Lanes) * 16 * static_cast<size_t>(rounds + 1)); }
    SpreadKeys16(const SpreadKeys16 &) = delete;
    SpreadKeys16 &operator=(const SpreadKeys16 &) = delete;
    [[gnu::always_inline]] Lanes operator()(int r, int i) const noexcept { return sk[16 * r + i]; }
};

template <class Keys16>
void ctr_passes16(const unsigned char *in, unsigned char *out, size_t passes, const Keys16 &keys, int rounds,
                  const unsigned char ivec[16]) noexcept {
    uint32_t fixed[16];
    for (int l = 0; l < 4; ++l) {
        fixed[4 * l] = kvrl::load_le32(ivec);
        fixed[4 * l + 1] = kvrl::load_le32(ivec + 4);
        fixed[4 * l + 2] = kvrl::load_le32(ivec + 8);
        fixed[4 * l + 3] = 0;
    }
    transpose4(fixed);
    Lanes fixedv[16];
    for (int i = 0; i < 16; ++i) {
        fixedv[i] = Lanes{fixed[i], fixed[i], fixed[i], fixed[i]};
    }
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    Lanes q[16], s[16];
    for (;; ctr = kvrl::ct::value_barrier(ctr + 16)) {  // as in ctr_passes
        for (int l = 0; l < 4; ++l) {
            s[4 * l] = s[4 * l + 1] = s[4 * l + 2] = Lanes{0, 0, 0, 0};
            s[4 * l + 3] = Lanes{column_of_counter(ctr + uint32_t(l)), column_of_counter(ctr + uint32_t(4 + l)),
                                 column_of_counter(ctr + uint32_t(8 + l)), column_of_counter(ctr + uint32_t(12 + l))};
        }
        transpose4(s);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                q[8 * w + p] = s[slot4(w, p)] ^ fixedv[slot4(w, p)];
            }
        }
        encrypt4(q, keys, rounds);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                s[slot4(w, p)] = q[8 * w + p];
            }
        }
        transpose4(s);
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 4; ++l) {
                const size_t at = 16 * (4 * static_cast<size_t>(k) + static_cast<size_t>(l));
                for (int col = 0; col < 4; ++col) {
                    store_le32_word(out + at + 4 * col, kvrl::load_le32(in + at + 4 * col) ^ s[4 * l + col][k]);
                }
            }
        }
        if (--passes == 0) {
            break;
        }
        in += 256;
        out += 256;
    }
    kvrl::wipe_inline<sizeof q>(q);
    kvrl::wipe_inline<sizeof s>(s);
}
#endif

}  // namespace

// One pass (two blocks or fewer) spreads each round key as it is added;
// three blocks spread the schedule once for two-block passes, longer runs
// for four-block passes.
#if defined(__SSE2__)
// Runs of up to this many blocks take four-block passes; longer ones take
// sixteen-block passes, the last one padded when it is short.
constexpr size_t kShortRun = 4;
#endif

#if defined(__SSE2__)
namespace {

// A run longer than kShortRun: sixteen-block passes, the rest in four-block
// passes or one padded sixteen-block pass.
template <class Keys4, class Keys16>
void ctr_long_run(const unsigned char *in, unsigned char *out, size_t blocks, const Keys4 &keys, const Keys16 &wide,
                  int rounds, const unsigned char ivec[16]) noexcept {
    const size_t passes = blocks / 16;
    if (passes != 0) {
        ctr_passes16(in, out, passes, wide, rounds, ivec);
    }
    blocks -= 16 * passes;
    if (blocks == 0) {
        return;
    }
    in += 256 * passes;
    out += 256 * passes;
    // The rest from the counter after the passes' blocks (it wraps in its
    // 32 bits, as every pass's does).
    kvrl::Wiped<unsigned char[16]> iv;
    std::memcpy(iv.v, ivec, 12);
    kvrl::store_be32(iv.v + 12, kvrl::load_be32(ivec + 12) + static_cast<uint32_t>(16 * passes));
    if (blocks <= kShortRun) {
        ctr_passes4(in, out, blocks, keys, rounds, iv.v);
        return;
    }
    // More than one four-block pass's worth: one sixteen-block pass through
    // a buffer costs about what a single four-block pass does (its lanes
    // run side by side).
    kvrl::Scratch<unsigned char[256]> buf;
    std::memcpy(buf.v, in, 16 * blocks);
    std::memset(buf.v + 16 * blocks, 0, 256 - 16 * blocks);
    ctr_passes16(buf.v, buf.v, 1, wide, rounds, iv.v);
    std::memcpy(out, buf.v, 16 * blocks);
}

}  // namespace
#endif

extern "C" void kvrl_bsaes_ctr32_encrypt(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                                         const unsigned char ivec[16]) {
    if (blocks == 0) {
        return;
    }
    const AES_KEY *k = as_key(key);
    if (blocks <= 2) {
        ctr_passes(in, out, blocks, PackedKeys{k->round_keys}, k->rounds, ivec);
    } else if (blocks == 3) {
        ctr_passes(in, out, blocks, SpreadKeys(k), k->rounds, ivec);
    } else {
        const SpreadKeys4 keys(k);
#if defined(__SSE2__)
        if (blocks > kShortRun) {
            const SpreadKeys16 wide(keys);
            ctr_long_run(in, out, blocks, keys, wide, k->rounds, ivec);
            return;
        }
#endif
        ctr_passes4(in, out, blocks, keys, k->rounds, ivec);
    }
}

namespace {

// CBC decryption in four-block passes, whole passes only; iv is the
// chaining value.  The pass's ciphertext is kept first: in may be out.
void cbc_decrypt4(const unsigned char *in, unsigned char *out, size_t passes, const SpreadKeys4 &keys, int rounds,
                  uint8_t iv[16]) noexcept {
    uint32_t q[16], s[16];
    unsigned char c[64];
    for (; passes != 0; --passes, in += 64, out += 64) {
        std::memcpy(c, in, 64);
        for (int i = 0; i < 16; ++i) {
            s[i] = kvrl::load_le32(c + 4 * i);
        }
        transpose4(s);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                q[8 * w + p] = s[slot4(w, p)];
            }
        }
        decrypt4(q, keys, rounds);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                s[slot4(w, p)] = q[8 * w + p];
            }
        }
        transpose4(s);
        for (int l = 0; l < 4; ++l) {
            const unsigned char *prev = l == 0 ? iv : c + 16 * (l - 1);
            for (int col = 0; col < 4; ++col) {
                store_le32_word(out + 16 * l + 4 * col, s[4 * l + col] ^ kvrl::load_le32(prev + 4 * col));
            }
        }
        std::memcpy(iv, c + 48, 16);
    }
    kvrl::wipe_inline<sizeof q>(q);
    kvrl::wipe_inline<sizeof s>(s);
}

#if defined(__SSE2__)
// Sixteen blocks per pass, lane k taking blocks 4k to 4k + 3, as in
// ctr_passes16.
void cbc_decrypt16(const unsigned char *in, unsigned char *out, size_t passes, const SpreadKeys16 &keys, int rounds,
                   uint8_t iv[16]) noexcept {
    Lanes q[16], s[16];
    unsigned char c[256];
    for (; passes != 0; --passes, in += 256, out += 256) {
        std::memcpy(c, in, 256);
        for (int i = 0; i < 16; ++i) {
            s[i] = Lanes{kvrl::load_le32(c + 4 * i), kvrl::load_le32(c + 64 + 4 * i), kvrl::load_le32(c + 128 + 4 * i),
                         kvrl::load_le32(c + 192 + 4 * i)};
        }
        transpose4(s);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                q[8 * w + p] = s[slot4(w, p)];
            }
        }
        decrypt4(q, keys, rounds);
        for (int w = 0; w < 2; ++w) {
            for (int p = 0; p < 8; ++p) {
                s[slot4(w, p)] = q[8 * w + p];
            }
        }
        transpose4(s);
        for (int k = 0; k < 4; ++k) {
            for (int l = 0; l < 4; ++l) {
                const int b = 4 * k + l;
                const unsigned char *prev = b == 0 ? iv : c + 16 * (b - 1);
                for (int col = 0; col < 4; ++col) {
                    store_le32_word(out + 16 * b + 4 * col, s[4 * l + col][k] ^ kvrl::load_le32(prev + 4 * col));
                }
            }
        }
        std::memcpy(iv, c + 240, 16);
    }
    kvrl::wipe_inline<sizeof q>(q);
    kvrl::wipe_inline<sizeof s>(s);
}
#endif

}  // namespace

// Whole blocks only: below 16 bytes nothing happens, a trailing partial
// block is neither read as a block nor written.  Encryption runs a block
// at a time (each needs the one before); decryption runs four-block passes
// (sixteen-block ones where the host has 128-bit vectors) and the rest in
// two-block passes.  Two blocks or fewer spread each round key as it is
// added; longer runs spread the schedule once.
extern "C" void kvrl_bsaes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                       unsigned char ivec[16], int enc) {
    if (len < 16) {
        return;
    }
    const AES_KEY *k = as_key(key);
    kvrl::Wiped<uint8_t[16]> iv;
    for (int n = 0; n < 16; ++n) {
        iv.v[n] = ivec[n];
    }
    if (enc == 0 && len >= 64) {
        const SpreadKeys4 keys(k);
#if defined(__SSE2__)
        if (len >= 256) {
            const size_t passes = len / 256;
            cbc_decrypt16(in, out, passes, SpreadKeys16(keys), k->rounds, iv.v);
            in += 256 * passes;
            out += 256 * passes;
            len -= 256 * passes;
        }
#endif
        if (len >= 64) {
            const size_t passes = len / 64;
            cbc_decrypt4(in, out, passes, keys, k->rounds, iv.v);
            in += 64 * passes;
            out += 64 * passes;
            len -= 64 * passes;
        }
    }
    if (len >= 16 && len <= 32) {
        cbc_passes(in, out, len, PackedKeys{k->round_keys}, k->rounds, iv.v, enc != 0);
    } else if (len > 32) {
        cbc_passes(in, out, len, SpreadKeys(k), k->rounds, iv.v, enc != 0);
    }
    for (int n = 0; n < 16; ++n) {
        ivec[n] = iv.v[n];
    }
}
