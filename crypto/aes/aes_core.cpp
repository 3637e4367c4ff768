// AES, table family: a round is sixteen lookups in four 256-word tables
// that combine SubBytes with MixColumns (encryption) or InvSubBytes with
// InvMixColumns (decryption, the equivalent inverse cipher of FIPS 197
// section 5.3.5, whose round keys carry InvMixColumns), and the last round
// byte S-box lookups.
//
// CT: not constant-time.  The lookups are indexed by secret bytes, so
// their timing may depend on key and data through the cache.  No caller
// in the library chooses this family (kvrl::aes::for_modes and
// constant_time pick the vector-permutation or bitsliced family, the
// constant-time ones); it is kept as the independent reference the tests
// and benchmarks compare those with.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "rotate_insert.h"
#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using kvrl::aes_detail::gf_mul;
using kvrl::aes_detail::kInvSbox;
using kvrl::aes_detail::kSbox;

// Table k holds, for each byte x, the column that x in row k contributes:
// encryption S(x) times MixColumns' column k (2, 1, 1, 3 rotated down by
// k rows), decryption InvS(x) times InvMixColumns' (14, 9, 13, 11 rotated
// likewise).  Table k is table 0 rotated right by 8k bits.
struct Tables {
    uint32_t t[4][256];
};

constexpr Tables make_tables(bool decrypt) noexcept {
    Tables r{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = decrypt ? kInvSbox[x] : kSbox[x];
        const uint32_t w = decrypt ? uint32_t(gf_mul(s, 14)) << 24 | uint32_t(gf_mul(s, 9)) << 16 |
                                         uint32_t(gf_mul(s, 13)) << 8 | gf_mul(s, 11)
                                   : uint32_t(gf_mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gf_mul(s, 3);
        for (unsigned k = 0; k < 4; ++k) {
            r.t[k][x] = kvrl::rotr32(w, 8 * k);
        }
    }
    return r;
}

alignas(64) constexpr Tables kTe = make_tables(false);
alignas(64) constexpr Tables kTd = make_tables(true);

// InvMixColumns of a column: each byte through S and then its decryption
// table undoes the inverse S-box and leaves the InvMixColumns product.
constexpr uint32_t inv_mix_column(uint32_t w) noexcept {
    return kTd.t[0][kSbox[w >> 24]] ^ kTd.t[1][kSbox[(w >> 16) & 0xff]] ^ kTd.t[2][kSbox[(w >> 8) & 0xff]] ^
           kTd.t[3][kSbox[w & 0xff]];
}

// FIPS 197's MixColumns example: the encryption table's column, and back.
static_assert((kTe.t[0][kInvSbox[0xdb]] ^ kTe.t[1][kInvSbox[0x13]] ^ kTe.t[2][kInvSbox[0x53]] ^
               kTe.t[3][kInvSbox[0x45]]) == 0x8e4da1bcu);
static_assert(inv_mix_column(0x8e4da1bcu) == 0xdb135345u);

uint32_t sub_word(uint32_t w) noexcept {
    return uint32_t(kSbox[w >> 24]) << 24 | uint32_t(kSbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(kSbox[(w >> 8) & 0xff]) << 8 | uint32_t(kSbox[w & 0xff]);
}

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

}  // namespace

extern "C" int kvrl_aes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    if (user_key == nullptr || key == nullptr) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    const int rounds = kvrl::aes_detail::expand_key(user_key, bits, key->round_keys, sub_word);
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

// The word of table t at byte B of w (0 the least significant).  On
// PowerPC one rlwinm makes the byte offset of the entry (the byte taken
// and scaled by four), written out so that the compiler does not split it.
template <unsigned B>
[[gnu::always_inline]] inline uint32_t lookup(const uint32_t *t, uint32_t w) noexcept {
    static_assert(B < 4, "a byte of a word");
#if defined(__powerpc__)
    uint32_t off;
    __asm__("rlwinm %0,%1,%2,22,29" : "=r"(off) : "r"(w), "n"((34 - 8 * B) & 31));
    return *reinterpret_cast<const uint32_t *>(reinterpret_cast<const unsigned char *>(t) + off);
#else
    return t[(w >> (8 * B)) & 0xff];
#endif
}

// The four tables of a direction.  On PowerPC each address is held in a
// register of its own, hidden from the optimiser: from one base GCC adds
// each table's offset to the index first, an add per lookup.  The bulk
// routines take them once per call.
struct TablePtrs {
    const uint32_t *t0, *t1, *t2, *t3;
};

[[gnu::always_inline]] inline TablePtrs table_ptrs(const Tables &t) noexcept {
    TablePtrs p{t.t[0], t.t[1], t.t[2], t.t[3]};
#if defined(__powerpc__)
    __asm__("" : "+r"(p.t0), "+r"(p.t1), "+r"(p.t2), "+r"(p.t3));
#endif
    return p;
}

// One round's output column: row 0 of a, row 1 of b, row 2 of c and row 3
// of d through the four tables.
[[gnu::always_inline]] inline uint32_t column(const TablePtrs &t, uint32_t a, uint32_t b, uint32_t c,
                                              uint32_t d) noexcept {
    return lookup<3>(t.t0, a) ^ lookup<2>(t.t1, b) ^ lookup<1>(t.t2, c) ^ lookup<0>(t.t3, d);
}

// One last-round column: the S-box of row 0 of a, row 1 of b, row 2 of c
// and row 3 of d, repacked.
[[gnu::always_inline]] inline uint32_t sub_shift(const std::array<uint8_t, 256> &box, uint32_t a, uint32_t b,
                                                 uint32_t c, uint32_t d) noexcept {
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

[[gnu::always_inline]] inline State add_key(const State &s, const uint32_t *rk) noexcept {
    return {s.c0 ^ rk[0], s.c1 ^ rk[1], s.c2 ^ rk[2], s.c3 ^ rk[3]};
}

// One round of either direction; the last round has no (Inv)MixColumns.
// Decryption's ShiftRows runs the other way, so its columns take their
// rows from the columns in the opposite order.
template <bool Decrypt, bool Last>
[[gnu::always_inline]] inline State round_of(const TablePtrs &tp, const State &s, const uint32_t *rk) noexcept {
    State t;
    if constexpr (Last) {
        const auto &box = Decrypt ? kInvSbox : kSbox;
        if constexpr (Decrypt) {
            t = {sub_shift(box, s.c0, s.c3, s.c2, s.c1), sub_shift(box, s.c1, s.c0, s.c3, s.c2),
                 sub_shift(box, s.c2, s.c1, s.c0, s.c3), sub_shift(box, s.c3, s.c2, s.c1, s.c0)};
        } else {
            t = {sub_shift(box, s.c0, s.c1, s.c2, s.c3), sub_shift(box, s.c1, s.c2, s.c3, s.c0),
                 sub_shift(box, s.c2, s.c3, s.c0, s.c1), sub_shift(box, s.c3, s.c0, s.c1, s.c2)};
        }
    } else if constexpr (Decrypt) {
        t = {column(tp, s.c0, s.c3, s.c2, s.c1), column(tp, s.c1, s.c0, s.c3, s.c2), column(tp, s.c2, s.c1, s.c0, s.c3),
             column(tp, s.c3, s.c2, s.c1, s.c0)};
    } else {
        t = {column(tp, s.c0, s.c1, s.c2, s.c3), column(tp, s.c1, s.c2, s.c3, s.c0), column(tp, s.c2, s.c3, s.c0, s.c1),
             column(tp, s.c3, s.c0, s.c1, s.c2)};
    }
    return add_key(t, rk);
}

// Runs n full rounds and the last one on a state already keyed, rk
// pointing at the first of their round keys.  The rounds go in pairs, so
// the state passes between two sets of registers without moves.
template <bool Decrypt>
[[gnu::always_inline]] inline State cipher_rounds(const TablePtrs &tp, State s, const uint32_t *rk, int n) noexcept {
    if ((n & 1) != 0) {
        s = round_of<Decrypt, false>(tp, s, rk);
        rk += 4;
    }
    for (n >>= 1; n != 0; --n, rk += 8) {
        const State t = round_of<Decrypt, false>(tp, s, rk);
        s = round_of<Decrypt, false>(tp, t, rk + 4);
    }
    return round_of<Decrypt, true>(tp, s, rk);
}

// The same on two states at once, which share each round key's loads.
template <bool Decrypt>
[[gnu::always_inline]] inline void cipher_rounds2(const TablePtrs &tp, State &s, State &u, const uint32_t *rk,
                                                  int n) noexcept {
    if ((n & 1) != 0) {
        s = round_of<Decrypt, false>(tp, s, rk);
        u = round_of<Decrypt, false>(tp, u, rk);
        rk += 4;
    }
    for (n >>= 1; n != 0; --n, rk += 8) {
        const State t = round_of<Decrypt, false>(tp, s, rk);
        const State v = round_of<Decrypt, false>(tp, u, rk);
        s = round_of<Decrypt, false>(tp, t, rk + 4);
        u = round_of<Decrypt, false>(tp, v, rk + 4);
    }
    s = round_of<Decrypt, true>(tp, s, rk);
    u = round_of<Decrypt, true>(tp, u, rk);
}

// One load or store per word of a block where the byte order allows it,
// else the byte-order helpers.  Taken where no access can cross a page:
// input and output word-aligned, or a block far from a page's end
// (BlockIo below).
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
        return bytes ? load_bytes_be32(p) : load_word(p);
    }
    void store(unsigned char *p, uint32_t v) const noexcept {
        if (bytes) {
            store_bytes_be32(p, v);
        } else {
            store_word(p, v);
        }
    }
};

// The bulk routines' block loads and stores; Words: input and output
// word-aligned.  All four words are loaded before any is stored.
template <bool Words>
[[gnu::always_inline]] inline State load_block(const unsigned char *p, const unsigned char *out) noexcept {
    if constexpr (Words) {
        return {load_word(p), load_word(p + 4), load_word(p + 8), load_word(p + 12)};
    } else {
        const BlockIo io(p, out);
        return {io.load(p), io.load(p + 4), io.load(p + 8), io.load(p + 12)};
    }
}

template <bool Words>
[[gnu::always_inline]] inline void store_block(const unsigned char *in, unsigned char *p, const State &s) noexcept {
    if constexpr (Words) {
        store_word(p, s.c0);
        store_word(p + 4, s.c1);
        store_word(p + 8, s.c2);
        store_word(p + 12, s.c3);
    } else {
        const BlockIo io(in, p);
        io.store(p, s.c0);
        io.store(p + 4, s.c1);
        io.store(p + 8, s.c2);
        io.store(p + 12, s.c3);
    }
}

[[gnu::always_inline]] inline State xor_state(const State &a, const State &b) noexcept {
    return {a.c0 ^ b.c0, a.c1 ^ b.c1, a.c2 ^ b.c2, a.c3 ^ b.c3};
}

// One block through the rounds of either direction.  All 16 input bytes
// are read before any output byte is written, so in may equal out.
template <bool Decrypt>
inline void one_block(const unsigned char in[16], unsigned char out[16], const void *key) noexcept {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    const State s = cipher_rounds<Decrypt>(table_ptrs(Decrypt ? kTd : kTe), add_key(load_block<false>(in, out), rk),
                                           rk + 4, k->rounds - 1);
    store_block<false>(in, out, s);
}

}  // namespace

extern "C" void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<false>(in, out, key);
}

extern "C" void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<true>(in, out, key);
}

namespace {

// The values made once per run of counters (see below): round 1's column
// 0 without the counter byte's term, round 2's columns without the terms
// of round 1's column 0, and the key's byte that meets the counter's.
struct RunStart {
    uint32_t m0;
    State p;
    uint32_t key_byte;
};

RunStart run_start(const TablePtrs &t, const uint32_t *rk, uint32_t c0, uint32_t c1, uint32_t c2,
                   uint32_t c3) noexcept {
    RunStart r;
    r.m0 = lookup<3>(t.t0, c0) ^ lookup<2>(t.t1, c1) ^ lookup<1>(t.t2, c2) ^ rk[4];
    const uint32_t m1 = column(t, c1, c2, c3, c0) ^ rk[5];
    const uint32_t m2 = column(t, c2, c3, c0, c1) ^ rk[6];
    const uint32_t m3 = column(t, c3, c0, c1, c2) ^ rk[7];
    // Round 1's column 0 meets row 0 of round 2's column 0, row 3 of its
    // column 1, row 2 of column 2 and row 1 of column 3.
    r.p = {lookup<2>(t.t1, m1) ^ lookup<1>(t.t2, m2) ^ lookup<0>(t.t3, m3) ^ rk[8],
           lookup<3>(t.t0, m1) ^ lookup<2>(t.t1, m2) ^ lookup<1>(t.t2, m3) ^ rk[9],
           lookup<3>(t.t0, m2) ^ lookup<2>(t.t1, m3) ^ lookup<0>(t.t3, m1) ^ rk[10],
           lookup<3>(t.t0, m3) ^ lookup<1>(t.t2, m1) ^ lookup<0>(t.t3, m2) ^ rk[11]};
    r.key_byte = rk[3] & 0xff;
    return r;
}

// Rounds 1 and 2 of the counter block whose low byte is ctr_byte: one
// lookup for round 1's column 0, four for its terms in round 2.
[[gnu::always_inline]] inline State ctr_first_rounds(const TablePtrs &t, const RunStart &r,
                                                     uint32_t ctr_byte) noexcept {
    const uint32_t a = r.m0 ^ lookup<0>(t.t3, ctr_byte ^ r.key_byte);
    return {r.p.c0 ^ lookup<3>(t.t0, a), r.p.c1 ^ lookup<0>(t.t3, a), r.p.c2 ^ lookup<1>(t.t2, a),
            r.p.c3 ^ lookup<2>(t.t1, a)};
}

// The blocks of one run, two at a time: the two share each round key's
// loads.
template <bool Words>
void ctr_run(const unsigned char *in, unsigned char *out, size_t run, const uint32_t *rk, int rounds, uint32_t ctr_byte,
             const RunStart &r) noexcept {
    const TablePtrs t = table_ptrs(kTe);
    for (; run >= 2; run -= 2, in += 32, out += 32, ctr_byte += 2) {
        State s = ctr_first_rounds(t, r, ctr_byte);
        State u = ctr_first_rounds(t, r, ctr_byte + 1);
        cipher_rounds2<false>(t, s, u, rk + 12, rounds - 3);
        const State a = load_block<Words>(in, out), b = load_block<Words>(in + 16, out + 16);
        store_block<Words>(in, out, xor_state(s, a));
        store_block<Words>(in + 16, out + 16, xor_state(u, b));
    }
    if (run != 0) {
        const State s = cipher_rounds<false>(t, ctr_first_rounds(t, r, ctr_byte), rk + 12, rounds - 3);
        store_block<Words>(in, out, xor_state(s, load_block<Words>(in, out)));
    }
}

// A lone counter block, c its first three words keyed: its run's set-up
// would cost more than it saves.
template <bool Words>
void ctr_one(const unsigned char *in, unsigned char *out, const uint32_t *rk, int rounds, const State &c) noexcept {
    const State s = cipher_rounds<false>(table_ptrs(kTe), c, rk + 4, rounds - 1);
    store_block<Words>(in, out, xor_state(s, load_block<Words>(in, out)));
}

}  // namespace

// Counter blocks differ only in the last word, and for runs of up to 256
// blocks only in its low byte (row 3 of column 3).  After round 1's
// ShiftRows that byte sits in column 0 alone, so round 1 is computed once
// per run for the rest of the state, and per block only that byte's
// lookup.  Round 1 thus changes column 0 only, whose four bytes land in
// four different columns of round 2: there the rest of round 2 is made
// once per run too, and per block the four lookups of those bytes.  The
// other rounds run in full.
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
        if (run == 1) {
            if (words) {
                ctr_one<true>(in, out, rk, rounds, {c0, c1, c2, ctr ^ rk[3]});
            } else {
                ctr_one<false>(in, out, rk, rounds, {c0, c1, c2, ctr ^ rk[3]});
            }
        } else {
            // The low byte of the last word changes within the run, the
            // rest does not.
            const RunStart r = run_start(table_ptrs(kTe), rk, c0, c1, c2, ctr ^ rk[3]);
            if (words) {
                ctr_run<true>(in, out, run, rk, rounds, ctr & 0xff, r);
            } else {
                ctr_run<false>(in, out, run, rk, rounds, ctr & 0xff, r);
            }
        }
        in += 16 * run;
        out += 16 * run;
        ctr += static_cast<uint32_t>(run);
        blocks -= run;
    }
}

// The generic CBC of the modes over the single-block routines: its length
// rule, its handling of a partial block and its update of the IV buffer.
extern "C" void kvrl_aes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                     unsigned char ivec[16], int enc) {
    if (enc != 0) {
        CRYPTO_cbc128_encrypt(in, out, len, key, ivec, kvrl_aes_encrypt);
    } else {
        CRYPTO_cbc128_decrypt(in, out, len, key, ivec, kvrl_aes_decrypt);
    }
}
