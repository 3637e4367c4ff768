// AES, table family: byte S-box lookups for SubBytes, packed-word
// arithmetic for (Inv)MixColumns.  No combined T-tables.
//
// CT: not constant-time.  The S-box lookups are indexed by secret bytes,
// so their timing may depend on key and data through the cache.  This
// family serves processors without a vector unit, where it is the fast
// choice; the vector-permutation family is the constant-time one.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "rotate_insert.h"
#include "internal/endian.h"
#include "internal/modes.h"

#include <kovrel/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using kvrl::aes_detail::kInvSbox;
using kvrl::aes_detail::kRcon;
using kvrl::aes_detail::kSbox;

uint32_t sub_word(uint32_t w) noexcept {
    return uint32_t(kSbox[w >> 24]) << 24 | uint32_t(kSbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(kSbox[(w >> 8) & 0xff]) << 8 | uint32_t(kSbox[w & 0xff]);
}

// Doubling of the four bytes of a word in GF(2^8): each byte shifted
// without its top bit, and 0x1b for each top bit set.  On PowerPC the
// reduction term is the high word of the top bits' product by 0x1b << 25,
// that is (top bits >> 7) * 0x1b in one mulhwu; elsewhere the shift and
// a short product, which is faster than a wide one.
constexpr uint32_t xtime4(uint32_t w) noexcept {
    const uint32_t top = w & 0x80808080u;
#if defined(__powerpc__)
    return ((w ^ top) << 1) ^ static_cast<uint32_t>((uint64_t{top} * 0x36000000u) >> 32);
#else
    return ((w ^ top) << 1) ^ (top >> 7) * 0x1bu;
#endif
}

// 2a_r + 3a_(r+1) + a_(r+2) + a_(r+3) with x = a + rot(a):
// 2x + rot(a) + rot^2(x).
constexpr uint32_t mix_column(uint32_t w) noexcept {
    const uint32_t r8 = kvrl::rotl32(w, 8);
    const uint32_t x = w ^ r8;
    return xtime4(x) ^ r8 ^ kvrl::rotl32(x, 16);
}

// InvMixColumns = MixColumns after the map a_r -> 5 a_r + 4 a_(r+2).
constexpr uint32_t inv_mix_column(uint32_t w) noexcept {
    const uint32_t u = xtime4(xtime4(w ^ kvrl::rotl32(w, 16)));
    return mix_column(w ^ u);
}

static_assert(mix_column(0xdb135345u) == 0x8e4da1bcu);  // FIPS 197 / the usual MixColumns example
static_assert(inv_mix_column(0x8e4da1bcu) == 0xdb135345u);

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

}  // namespace

extern "C" int kvrl_aes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    if (user_key == nullptr || key == nullptr) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    const int nk = bits / 32;
    const int rounds = nk + 6;
    const int total = 4 * (rounds + 1);
    uint32_t *w = key->round_keys;
    for (int i = 0; i < nk; ++i) {
        w[i] = kvrl::load_be32(user_key + 4 * i);
    }
    // FIPS 197 section 5.2.
    for (int i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word(kvrl::rotl32(t, 8)) ^ kRcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    key->rounds = rounds;
    return 0;
}

extern "C" int kvrl_aes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    const int r = kvrl_aes_set_encrypt_key(user_key, bits, key);
    if (r < 0) {
        return r;
    }
    uint32_t *w = key->round_keys;
    const int rounds = key->rounds;
    for (int i = 0, j = rounds; i < j; ++i, --j) {
        for (int c = 0; c < 4; ++c) {
            const uint32_t t = w[4 * i + c];
            w[4 * i + c] = w[4 * j + c];
            w[4 * j + c] = t;
        }
    }
    // The equivalent inverse cipher (FIPS 197 section 5.3.5).
    for (int i = 4; i < 4 * rounds; ++i) {
        w[i] = inv_mix_column(w[i]);
    }
    return 0;
}

namespace {

// One SubBytes+ShiftRows output column: the S-box of byte row 0 of a, row
// 1 of b, row 2 of c and row 3 of d, repacked.
inline uint32_t sub_shift(const std::array<uint8_t, 256> &box, uint32_t a, uint32_t b, uint32_t c,
                          uint32_t d) noexcept {
    using kvrl::aes_detail::byte_of;
    using kvrl::aes_detail::rotl_insert;
    uint32_t t = box[byte_of<0>(d)];
    t = rotl_insert<8, 0x0000ff00u>(t, box[byte_of<1>(c)]);
    t = rotl_insert<16, 0x00ff0000u>(t, box[byte_of<2>(b)]);
    return rotl_insert<24, 0xff000000u>(t, box[byte_of<3>(a)]);
}

// The state: four big-endian column words.
struct State {
    uint32_t c0, c1, c2, c3;
};

// One round of either direction; the last round has no (Inv)MixColumns.
// Decryption's ShiftRows runs the other way, so its columns take their
// rows from the columns in the opposite order.
template <bool Decrypt, bool Last>
[[gnu::always_inline]] inline State round_of(const State &s, const uint32_t *rk) noexcept {
    const auto &box = Decrypt ? kInvSbox : kSbox;
    State t;
    if constexpr (Decrypt) {
        t = {sub_shift(box, s.c0, s.c3, s.c2, s.c1), sub_shift(box, s.c1, s.c0, s.c3, s.c2),
             sub_shift(box, s.c2, s.c1, s.c0, s.c3), sub_shift(box, s.c3, s.c2, s.c1, s.c0)};
    } else {
        t = {sub_shift(box, s.c0, s.c1, s.c2, s.c3), sub_shift(box, s.c1, s.c2, s.c3, s.c0),
             sub_shift(box, s.c2, s.c3, s.c0, s.c1), sub_shift(box, s.c3, s.c0, s.c1, s.c2)};
    }
    if constexpr (!Last) {
        constexpr auto mix = Decrypt ? inv_mix_column : mix_column;
        t = {mix(t.c0), mix(t.c1), mix(t.c2), mix(t.c3)};
    }
    return {t.c0 ^ rk[0], t.c1 ^ rk[1], t.c2 ^ rk[2], t.c3 ^ rk[3]};
}

// Runs n full rounds and the last one on a state already keyed, rk
// pointing at the first of their round keys.  The rounds go in pairs, so
// the state passes between two sets of registers without moves, and the
// bulk loops keep the state and the round-key pointer in registers.
template <bool Decrypt>
[[gnu::always_inline]] inline State cipher_rounds(State s, const uint32_t *rk, int n) noexcept {
    if ((n & 1) != 0) {
        s = round_of<Decrypt, false>(s, rk);
        rk += 4;
    }
    for (n >>= 1; n != 0; --n, rk += 8) {
        const State t = round_of<Decrypt, false>(s, rk);
        s = round_of<Decrypt, false>(t, rk + 4);
    }
    return round_of<Decrypt, true>(s, rk);
}

// One load or store per word of a block where the byte order allows it,
// else the byte-order helpers.  The CTR routine takes them only when
// input and output are word-aligned, so that no access crosses a page
// (misaligned blocks go through BlockIo below).
inline uint32_t load_word(const unsigned char *p) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return kvrl::load_be32(p);
}

inline void store_word(unsigned char *p, uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(p, &v, 4);
    } else {
        kvrl::store_be32(p, v);
    }
}

inline bool word_aligned(const void *p) noexcept { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// Whether a misaligned word access within the 16 bytes at p could cross a
// 4096-byte page (the distance to the next page boundary, taken modulo
// the page, is below 16): the processor cannot take such an access in one
// piece, and the system finishes it in an exception handler.
inline bool near_page_end(const void *p) noexcept { return ((0 - reinterpret_cast<uintptr_t>(p)) & 4095) < 16; }

// A word read and written one byte at a time.  The compiler merges the
// byte-order helpers' four byte accesses into one word access where the
// processor allows misaligned ones; passing the bytes through an empty
// asm keeps them apart.
inline uint32_t load_bytes_be32(const unsigned char *p) noexcept {
    uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    asm("" : "+r"(b0), "+r"(b1), "+r"(b2), "+r"(b3));
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

inline void store_bytes_be32(unsigned char *p, uint32_t v) noexcept {
    uint32_t b0 = v >> 24, b1 = (v >> 16) & 0xff, b2 = (v >> 8) & 0xff, b3 = v & 0xff;
    asm("" : "+r"(b0), "+r"(b1), "+r"(b2), "+r"(b3));
    p[0] = static_cast<unsigned char>(b0);
    p[1] = static_cast<unsigned char>(b1);
    p[2] = static_cast<unsigned char>(b2);
    p[3] = static_cast<unsigned char>(b3);
}

// A block's four words from in and to out: word accesses where none can
// cross a page (aligned, or misaligned far from a page's end), else bytes.
struct BlockIo {
    bool bytes;
    BlockIo(const unsigned char *in, const unsigned char *out) noexcept
        : bytes(!(word_aligned(in) && word_aligned(out)) && (near_page_end(in) || near_page_end(out))) {}
    [[nodiscard]] uint32_t load(const unsigned char *p) const noexcept {
        return bytes ? load_bytes_be32(p) : kvrl::load_be32(p);
    }
    void store(unsigned char *p, uint32_t v) const noexcept {
        if (bytes) {
            store_bytes_be32(p, v);
        } else {
            kvrl::store_be32(p, v);
        }
    }
};

// One block through the rounds of either direction.  All 16 input bytes
// are read before any output byte is written, so in may equal out.
template <bool Decrypt>
inline void one_block(const unsigned char in[16], unsigned char out[16], const void *key) noexcept {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    const BlockIo io(in, out);
    const State s = cipher_rounds<Decrypt>(
        {io.load(in) ^ rk[0], io.load(in + 4) ^ rk[1], io.load(in + 8) ^ rk[2], io.load(in + 12) ^ rk[3]}, rk + 4,
        k->rounds - 1);
    io.store(out, s.c0);
    io.store(out + 4, s.c1);
    io.store(out + 8, s.c2);
    io.store(out + 12, s.c3);
}

}  // namespace

extern "C" void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<false>(in, out, key);
}

extern "C" void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<true>(in, out, key);
}

namespace {

#if defined(__powerpc__)
// The mask of row r (0 the most significant byte) of a column word.
constexpr uint32_t row_mask(unsigned r) noexcept { return 0xff000000u >> (8 * (r & 3)); }
#endif

// MixColumns of a column whose only non-zero byte is y in row R: 2y in
// row R, 3y in the row above, y in the two below.  The bytes are taken
// from row R of y, d = 2y and t = 3y (words that may hold the bytes of
// other columns in their other rows) and inserted where they belong.
// Where inserting a byte takes several instructions (x86), the column of
// row 0 is made by two short products, (0, y, y, y) ^ (2y, 0, 0, 2y), and
// rotated into place.
template <unsigned R>
inline uint32_t mix_lone(uint32_t y, uint32_t d, [[maybe_unused]] uint32_t t) noexcept {
#if defined(__powerpc__)
    using kvrl::aes_detail::rotl_insert;
    uint32_t c = d & row_mask(R);
    c = rotl_insert<8, row_mask(R + 3)>(c, t);
    c = rotl_insert<24, row_mask(R + 1)>(c, y);
    return rotl_insert<16, row_mask(R + 2)>(c, y);
#else
    constexpr unsigned at = 24 - 8 * R;
    return kvrl::rotr32(((y >> at) & 0xff) * 0x00010101u ^ ((d >> at) & 0xff) * 0x01000001u, 8 * R);
#endif
}

// The key stream's XOR into one block; Words: input and output
// word-aligned.
template <bool Words>
[[gnu::always_inline]] inline void xor_block(const unsigned char *in, unsigned char *out, State s) noexcept {
    if constexpr (Words) {
        // All four input words first, then the four output words.
        s = {s.c0 ^ load_word(in), s.c1 ^ load_word(in + 4), s.c2 ^ load_word(in + 8), s.c3 ^ load_word(in + 12)};
        store_word(out, s.c0);
        store_word(out + 4, s.c1);
        store_word(out + 8, s.c2);
        store_word(out + 12, s.c3);
    } else {
        const BlockIo io(in, out);
        s = {s.c0 ^ io.load(in), s.c1 ^ io.load(in + 4), s.c2 ^ io.load(in + 8), s.c3 ^ io.load(in + 12)};
        io.store(out, s.c0);
        io.store(out + 4, s.c1);
        io.store(out + 8, s.c2);
        io.store(out + 12, s.c3);
    }
}

// The values made once per run of counters (see below): round 1's column
// 0 without the counter's byte, round 2's columns without the bytes of
// round 1's column 0, and the key's byte that meets the counter's.
struct RunStart {
    uint32_t m0;
    State p;
    uint32_t key_byte;
};

// Rounds 1 and 2 of the counter block whose low byte is ctr_byte.
[[gnu::always_inline]] inline State ctr_first_rounds(const RunStart &r, uint32_t ctr_byte) noexcept {
    const uint32_t b = kSbox[ctr_byte ^ r.key_byte];
    const uint32_t b2 = (b << 1) ^ (b >> 7) * 0x11bu;  // one byte's double
    const uint32_t a = r.m0 ^ mix_lone<3>(b, b2, b ^ b2);
    // Row r of a goes to column -r of round 2, where it stays in row r.
    const uint32_t y = sub_shift(kSbox, a, a, a, a);
    const uint32_t d = xtime4(y);
    const uint32_t t = y ^ d;
    return {r.p.c0 ^ mix_lone<0>(y, d, t), r.p.c1 ^ mix_lone<3>(y, d, t), r.p.c2 ^ mix_lone<2>(y, d, t),
            r.p.c3 ^ mix_lone<1>(y, d, t)};
}

// The blocks of one run, two at a time: the two share each round key's
// loads.
template <bool Words>
void ctr_run(const unsigned char *in, unsigned char *out, size_t run, const uint32_t *rk, int rounds, uint32_t ctr_byte,
             const RunStart &r) noexcept {
    for (; run >= 2; run -= 2, in += 32, out += 32, ctr_byte += 2) {
        State s = ctr_first_rounds(r, ctr_byte);
        State u = ctr_first_rounds(r, ctr_byte + 1);
        const uint32_t *k = rk + 12;
        int n = rounds - 3;
        if ((n & 1) != 0) {
            s = round_of<false, false>(s, k);
            u = round_of<false, false>(u, k);
            k += 4;
        }
        for (n >>= 1; n != 0; --n, k += 8) {
            const State t = round_of<false, false>(s, k);
            const State v = round_of<false, false>(u, k);
            s = round_of<false, false>(t, k + 4);
            u = round_of<false, false>(v, k + 4);
        }
        xor_block<Words>(in, out, round_of<false, true>(s, k));
        xor_block<Words>(in + 16, out + 16, round_of<false, true>(u, k));
    }
    if (run != 0) {
        xor_block<Words>(in, out, cipher_rounds<false>(ctr_first_rounds(r, ctr_byte), rk + 12, rounds - 3));
    }
}

}  // namespace

// Counter blocks differ only in the last word, and for runs of up to 256
// blocks only in its low byte (row 3 of column 3).  After round 1's
// ShiftRows that byte sits in column 0 alone, so round 1 is computed once
// per run for the rest of the state, and per block only for that byte:
// one S-box lookup and the MixColumns of one byte (MixColumns is linear).
// Round 1 thus changes column 0 only, whose four bytes land in four
// different columns of round 2: there the rest of round 2 is made once per
// run too, and per block the four lookups and the MixColumns of one byte
// each.  The other rounds run in full.
extern "C" void kvrl_aes_ctr32_encrypt(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                                       const unsigned char ivec[16]) {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    const int rounds = k->rounds;
    const bool words = word_aligned(in) && word_aligned(out);
    const uint32_t c0 = kvrl::load_be32(ivec) ^ rk[0];
    const uint32_t c1 = kvrl::load_be32(ivec + 4) ^ rk[1];
    const uint32_t c2 = kvrl::load_be32(ivec + 8) ^ rk[2];
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    while (blocks != 0) {
        const size_t run = std::min<size_t>(blocks, 256 - (ctr & 0xff));
        const uint32_t c3 = ctr ^ rk[3];  // its low byte changes within the run, the rest does not
        RunStart r;
        r.m0 = mix_column(sub_shift(kSbox, c0, c1, c2, c3) & 0xffffff00u) ^ rk[4];
        const uint32_t m1 = mix_column(sub_shift(kSbox, c1, c2, c3, c0)) ^ rk[5];
        const uint32_t m2 = mix_column(sub_shift(kSbox, c2, c3, c0, c1)) ^ rk[6];
        const uint32_t m3 = mix_column(sub_shift(kSbox, c3, c0, c1, c2)) ^ rk[7];
        // Round 2's columns without the byte that comes from column 0.
        r.p = {mix_column(sub_shift(kSbox, 0, m1, m2, m3) & 0x00ffffffu) ^ rk[8],
               mix_column(sub_shift(kSbox, m1, m2, m3, 0) & 0xffffff00u) ^ rk[9],
               mix_column(sub_shift(kSbox, m2, m3, 0, m1) & 0xffff00ffu) ^ rk[10],
               mix_column(sub_shift(kSbox, m3, 0, m1, m2) & 0xff00ffffu) ^ rk[11]};
        r.key_byte = rk[3] & 0xff;
        if (words) {
            ctr_run<true>(in, out, run, rk, rounds, ctr & 0xff, r);
        } else {
            ctr_run<false>(in, out, run, rk, rounds, ctr & 0xff, r);
        }
        in += 16 * run;
        out += 16 * run;
        ctr += static_cast<uint32_t>(run);
        blocks -= run;
    }
}

extern "C" void kvrl_aes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                     unsigned char ivec[16], int enc) {
    if (enc != 0) {
        CRYPTO_cbc128_encrypt(in, out, len, key, ivec, kvrl_aes_encrypt);
    } else {
        CRYPTO_cbc128_decrypt(in, out, len, key, ivec, kvrl_aes_decrypt);
    }
}
