// AES, table family: a key schedule over the byte S-box of FIPS 197 and
// single-block routines whose rounds do SubBytes with ShiftRows by lookups
// in the 256-byte S-box (inverse S-box and inverse ShiftRows when
// decrypting) and MixColumns (InvMixColumns) arithmetically on the packed
// column words; decryption is the equivalent inverse cipher of FIPS 197
// section 5.3.5, whose round keys carry InvMixColumns.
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

#include <bit>
#include <cstring>

namespace {

using kvrl::aes_detail::kInvSbox;
using kvrl::aes_detail::kSbox;

// Every byte of w doubled in GF(2^8): shifted left by one bit within its
// byte, 0x1b folded into each byte whose top bit was set.
constexpr uint32_t dbl_bytes(uint32_t w) noexcept {
    const uint32_t top = w & 0x80808080u;
    return ((w & 0x7f7f7f7fu) << 1) ^ ((top >> 7) * 0x1bu);
}
static_assert(0x1b1b1b1bu == (0x80808080u >> 7) * 0x1bu);

// MixColumns of a column word (row 0 in the most significant byte):
// row i becomes 2 a_i + 3 a_(i+1) + a_(i+2) + a_(i+3).
constexpr uint32_t mix_column(uint32_t w) noexcept {
    const uint32_t r8 = kvrl::rotl32(w, 8);
    return dbl_bytes(w ^ r8) ^ r8 ^ kvrl::rotl32(w, 16) ^ kvrl::rotl32(w, 24);
}

// InvMixColumns of a column word: row i becomes 14 a_i + 11 a_(i+1) +
// 13 a_(i+2) + 9 a_(i+3), from three successive doublings of the packed
// bytes and the rotations of the matrix.
constexpr uint32_t inv_mix_column(uint32_t w) noexcept {
    const uint32_t w2 = dbl_bytes(w), w4 = dbl_bytes(w2), w8 = dbl_bytes(w4);
    const uint32_t w9 = w8 ^ w, w11 = w9 ^ w2, w13 = w9 ^ w4, w14 = w8 ^ w4 ^ w2;
    return w14 ^ kvrl::rotl32(w11, 8) ^ kvrl::rotl32(w13, 16) ^ kvrl::rotl32(w9, 24);
}

// FIPS 197's MixColumns example (section 5.1.3's column db 13 53 45), and
// back.
static_assert(mix_column(0xdb135345u) == 0x8e4da1bcu);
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

// One column of SubBytes with ShiftRows: the S-box of row 0 of a, row 1
// of b, row 2 of c and row 3 of d, repacked.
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

// One round of either direction: SubBytes with ShiftRows by S-box lookups,
// then MixColumns (InvMixColumns) on the packed words except in the last
// round, then the round key.  Decryption's ShiftRows runs the other way,
// so its columns take their rows from the columns in the opposite order.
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
        if constexpr (Decrypt) {
            t = {inv_mix_column(t.c0), inv_mix_column(t.c1), inv_mix_column(t.c2), inv_mix_column(t.c3)};
        } else {
            t = {mix_column(t.c0), mix_column(t.c1), mix_column(t.c2), mix_column(t.c3)};
        }
    }
    return add_key(t, rk);
}

// The round routine: round key 0, then the rounds the schedule's round
// count gives, the state in four column words.
template <bool Decrypt>
inline State cipher(State s, const uint32_t *rk, int rounds) noexcept {
    s = add_key(s, rk);
    for (int r = 1; r < rounds; ++r) {
        s = round_of<Decrypt, false>(s, rk + 4 * r);
    }
    return round_of<Decrypt, true>(s, rk + 4 * rounds);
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

// One block through the rounds of either direction.  All 16 input bytes
// are read before any output byte is written, so in may equal out.
template <bool Decrypt>
inline void one_block(const unsigned char in[16], unsigned char out[16], const void *key) noexcept {
    const AES_KEY *k = as_key(key);
    store_block<false>(in, out, cipher<Decrypt>(load_block<false>(in, out), k->round_keys, k->rounds));
}

}  // namespace

extern "C" void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<false>(in, out, key);
}

extern "C" void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<true>(in, out, key);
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
