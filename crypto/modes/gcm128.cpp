// GCM (SP 800-38D) over any 16-byte block function, with GHASH by the
// 4-bit table method, or on an x86-64 host with PCLMULQDQ by carry-less
// products.
//
// The GHASH form is chosen once per key, in CRYPTO_gcm128_init, from the
// capability word (kvrl::ghash::form_for), and kept in the context's
// ginit, gmult and ghash fields, so a copied context keeps it.  Every hash
// of the context goes through them; the held bulk tables below belong to
// the table form alone.  On the PowerPC target there is only the table
// form, called directly.
//
// Ciphertext waits in Xn (at most 48 bytes) and bulk data is hashed in
// chunks of 3,072 bytes right after it is produced, while it is still in
// the cache.
//
// GHASH runs on 32-bit words, the target's own width: the accumulator is
// four words and each table entry is read as four words.  A single
// multiplication takes the 32 nibble steps of the 4-bit method (shift by
// 4, fold the bits shifted out back in through a 16-entry table).  Bulk
// input takes a word of the block at a time instead: with eight 16-entry
// tables made per call (a GCM call with a bulk routine makes them once for
// all its chunks), the context's table times x^0, x^4, ..., x^28 (one per
// nibble of a word), a word times H is the sum of eight table entries with
// no shift between them, and the accumulator moves on by a whole word
// (renamed registers), the word shifted out folded back in by shifts.
//
// The carry-less form (x86-64 only, compiled for PCLMULQDQ and SSSE3 by
// function attributes, so the baseline flags stay and the library still
// runs where they are missing) keeps H^1..H^8 in the context's table and
// hashes eight blocks per reduction: (X1 + Y) H^8 + X2 H^7 + ... + X8 H,
// the 256-bit products summed unreduced (Gueron and Kounavis, "Intel
// Carry-Less Multiplication Instruction and its Usage for Computing the
// GCM Mode").  Blocks are byte-reversed into integers whose bit 127 is
// the coefficient of x^0; the product of two such integers is then that
// of the polynomials times x, which the powers absorb: they are held
// times x^-1.
//
// CT: the tag comparison is constant-time.  The carry-less form has no
// table lookup, branch or index on H, the hash state or the data.  In the
// table form GHASH's table lookups are
// indexed by nibbles of the hash state, so its timing may depend on H and
// the data: the known cost of the table method, accepted for the 4-bit
// table and, alike, for the bulk path's eight tables of the same shape
// and layout (16 entries of 16 bytes each, one nibble per lookup).  The
// bulk path's reductions and the making of its tables use shifts alone.
#include "internal/modes.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <algorithm>
#include <array>

#if KVRL_GHASH_CLMUL
#include <immintrin.h>
#endif

using kvrl::modes::Block;
using kvrl::modes::Routine;

namespace {

constexpr uint64_t kMaxMessage = (uint64_t(1) << 36) - 32;  // SP 800-38D section 5.2.1.1
constexpr uint64_t kMaxAad = uint64_t(1) << 61;
constexpr size_t kChunk = 3072;

// The reduction constants for the four bits shifted out per step, placed
// in the top 16 bits of the accumulator's first word.
constexpr uint32_t kRem4[16] = {0x00000000, 0x1C200000, 0x38400000, 0x24600000, 0x70800000, 0x6CA00000,
                                0x48C00000, 0x54E00000, 0xE1000000, 0xFD200000, 0xD9400000, 0xC5600000,
                                0x91800000, 0x8DA00000, 0xA9C00000, 0xB5E00000};

// Bulk inputs of at least this many bytes take the word-wise loop, whose
// tables are worth making.
constexpr size_t kBulkMin = 64;

// The hash state as four big-endian words.
struct Words {
    uint32_t w[4];
};

inline Words load_words(const unsigned char *p) noexcept {
    return Words{{kvrl::load_be32(p), kvrl::load_be32(p + 4), kvrl::load_be32(p + 8), kvrl::load_be32(p + 12)}};
}

inline void store_words(unsigned char *p, const Words &x) noexcept {
    for (int i = 0; i < 4; ++i) {
        kvrl::store_be32(p + 4 * i, x.w[i]);
    }
}

// x = x * H.  The nibbles go from the last byte to the first, the low
// nibble of each byte before the high one; the first step's shift of a zero
// accumulator does nothing, so every step has the same shape: a shift by
// four bits, the four bits shifted out folded back in through kRem4, and
// the nibble's entry added.  Where the registers are 64 bits wide the
// accumulator is two of them, else four words.  (Collecting a word's
// shifted-out bits and folding them once per word by shifts, as the bulk
// path does, costs qemu-ppc more host instructions than the lookups.)
inline void mul_h(Words &x, const uint64_t Htable[16][2]) noexcept {
#if UINTPTR_MAX > 0xffffffffu
    static constexpr auto kRem4Wide = [] {
        std::array<uint64_t, 16> r{};
        for (int i = 0; i < 16; ++i) {
            r[i] = uint64_t{kRem4[i]} << 32;
        }
        return r;
    }();
    const auto *table = reinterpret_cast<const unsigned char *>(Htable);
    uint64_t z0 = 0, z1 = 0;
    for (int i = 3; i >= 0; --i) {
        uint32_t v = x.w[i];
        for (int n = 0; n < 8; ++n, v >>= 4) {
            const uint64_t rem = kRem4Wide[z1 & 0xf];
            z1 = (z1 >> 4) | (z0 << 60);
            z0 = (z0 >> 4) ^ rem;
            const auto *h = reinterpret_cast<const uint64_t *>(table + ((v << 4) & 0xf0));
            z0 ^= h[0];
            z1 ^= h[1];
        }
    }
    x.w[0] = static_cast<uint32_t>(z0 >> 32);
    x.w[1] = static_cast<uint32_t>(z0);
    x.w[2] = static_cast<uint32_t>(z1 >> 32);
    x.w[3] = static_cast<uint32_t>(z1);
#else
    uint32_t z0 = 0, z1 = 0, z2 = 0, z3 = 0;
    for (int i = 3; i >= 0; --i) {
        uint32_t v = x.w[i];
        for (int n = 0; n < 8; ++n, v >>= 4) {
            const uint32_t rem = z3 & 0xf;
            z3 = (z3 >> 4) | (z2 << 28);
            z2 = (z2 >> 4) | (z1 << 28);
            z1 = (z1 >> 4) | (z0 << 28);
            z0 = (z0 >> 4) ^ kRem4[rem];
            const uint64_t *h = Htable[v & 0xf];
            z0 ^= static_cast<uint32_t>(h[0] >> 32);
            z1 ^= static_cast<uint32_t>(h[0]);
            z2 ^= static_cast<uint32_t>(h[1] >> 32);
            z3 ^= static_cast<uint32_t>(h[1]);
        }
    }
    x.w[0] = z0;
    x.w[1] = z1;
    x.w[2] = z2;
    x.w[3] = z3;
#endif
}

// Tag lengths allowed by SP 800-38D section 5.2.1.2 (128 to 96 bits, and
// 64 and 32 bits for the applications of its appendix C).
bool valid_tag_length(size_t len) noexcept { return len == 4 || len == 8 || (len >= 12 && len <= 16); }

void bump(GCM128_CONTEXT *ctx) noexcept { kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + 1); }

void ghash_held(unsigned char Xi[16], const KVRL_GHASH_TABLES *t, const unsigned char *inp, size_t len) noexcept;
void fill_bulk_tables(const uint64_t Htable[16][2], KVRL_GHASH_TABLES *t) noexcept;
void wipe_bulk_tables(KVRL_GHASH_TABLES *t) noexcept;

// The bulk tables of one call to the bulk path when the caller holds none:
// made once for the whole message (each chunk's hash would make them
// again) and wiped when the call ends.
struct CallTables {
    KVRL_GHASH_TABLES v;
    explicit CallTables(const uint64_t Htable[16][2]) noexcept { fill_bulk_tables(Htable, &v); }
    ~CallTables() { wipe_bulk_tables(&v); }
    CallTables(const CallTables &) = delete;
    CallTables &operator=(const CallTables &) = delete;
};

// Whether the context hashes on the table form (always so on the target).
inline bool on_table_form(const GCM128_CONTEXT *ctx) noexcept {
#if KVRL_GHASH_CLMUL
    return ctx->ghash == kvrl_gcm_ghash_4bit;
#else
    (void)ctx;
    return true;
#endif
}

// Xi = Xi * H.
inline void gmult(GCM128_CONTEXT *ctx) noexcept {
#if KVRL_GHASH_CLMUL
    ctx->gmult(ctx->Xi, ctx->Htable);
#else
    kvrl_gcm_gmult_4bit(ctx->Xi, ctx->Htable);
#endif
}

// held: the bulk tables made once per key (kvrl_gcm128_make_tables), or
// null to make them per call; the carry-less form needs none.
void ghash(GCM128_CONTEXT *ctx, const unsigned char *p, size_t len, const KVRL_GHASH_TABLES *held = nullptr) noexcept {
#if KVRL_GHASH_CLMUL
    if (!on_table_form(ctx)) {
        ctx->ghash(ctx->Xi, ctx->Htable, p, len);
        return;
    }
#endif
    if (held != nullptr && len >= kBulkMin) {
        ghash_held(ctx->Xi, held, p, len);
        return;
    }
    kvrl_gcm_ghash_4bit(ctx->Xi, ctx->Htable, p, len);
}

// iv_set while the tag's mask E(K, J0) is still to be made: EK0 then holds
// J0 itself, and the first bulk call makes the mask in the same pass as
// its first blocks (a block of its own costs a whole bitsliced pass).
constexpr int kEk0Deferred = 2;

void make_ek0(GCM128_CONTEXT *ctx) noexcept {
    const Block e(ctx->block, ctx->key);
    e(ctx->EK0, ctx->EK0);
    ctx->iv_set = 1;
}

// A run of counter blocks too short for the bulk routine's widest pass
// goes through a buffer of one such pass, so that one call covers it: the
// data's n whole blocks, led by J0's block when the tag's mask is still
// to be made and followed by the key stream of a partial block (into EKi)
// when with_partial is set.  At most 16 blocks in all.  No hashing here.
void buffered_run(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t n, bool with_j0,
                  bool with_partial, const Routine<ctr128_f> &bulk) noexcept {
    kvrl::Scratch<unsigned char[256]> buf;
    unsigned char *const p = buf.v;
    const size_t lead = with_j0 ? 16 : 0;
    const size_t blocks = n + (with_j0 ? 1 : 0) + (with_partial ? 1 : 0);
    unsigned char counter[16];
    std::memcpy(counter, with_j0 ? ctx->EK0 : ctx->Yi, 16);
    if (with_j0) {
        std::memset(p, 0, 16);
    }
    std::memcpy(p + lead, in, 16 * n);
    if (with_partial) {
        std::memset(p + lead + 16 * n, 0, 16);
    }
    bulk(p, p, blocks, ctx->key, counter);
    if (with_j0) {
        std::memcpy(ctx->EK0, p, 16);
        ctx->iv_set = 1;
    }
    std::memcpy(out, p + lead, 16 * n);
    if (with_partial) {
        std::memcpy(ctx->EKi, p + lead + 16 * n, 16);
    }
    const uint32_t used = static_cast<uint32_t>(n + (with_partial ? 1 : 0));
    kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + used);
}

// The message bytes through the bulk routine: whole passes of 16 blocks
// straight from in to out, and the short runs at the ends (J0's block
// when deferred, the blocks left over with a trailing partial block)
// through one buffered pass each instead of narrower passes and single
// blocks.  The hash runs over spans of up to a chunk, whatever the runs
// (its per-call tables are worth sharing): ahead of the cipher when
// opening (in may be out), behind it when sealing.
void bulk_crypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len, ctr128_f stream, bool enc,
                unsigned &mres, const KVRL_GHASH_TABLES *held) noexcept {
    const Routine<ctr128_f> bulk(stream);
    const size_t total = len & ~size_t(15);
    const size_t part = len % 16;
    size_t done = 0, hashed = 0;
    // Before the cipher covers [done, upto): opening hashes its input first.
    const auto before = [&](size_t upto) {
        if (!enc && upto > hashed) {
            const size_t to = std::min(total, std::max(upto, hashed + kChunk));
            ghash(ctx, in + hashed, to - hashed, held);
            hashed = to;
        }
    };
    // After it: sealing hashes the output in spans of a chunk, the rest at the end.
    const auto after = [&] {
        if (enc && (done - hashed >= kChunk || (done == total && done > hashed))) {
            ghash(ctx, out + hashed, done - hashed, held);
            hashed = done;
        }
    };
    bool partial_ready = false;
    if (ctx->iv_set == kEk0Deferred && len != 0) {
        const size_t n = std::min<size_t>(total / 16, 15);
        const bool with_partial = part != 0 && 16 * n == total && n < 15;
        before(16 * n);
        buffered_run(ctx, in, out, n, true, with_partial, bulk);
        done = 16 * n;
        after();
        partial_ready = with_partial;
    }
    // With a partial block to follow, the last whole blocks short of a
    // full pass ride with it.
    const size_t left = part != 0 && !partial_ready ? ((total - done) / 16) % 16 : 0;
    while (done < total - 16 * left) {
        const size_t bytes = std::min(kChunk, total - 16 * left - done);
        before(done + bytes);
        bulk(in + done, out + done, bytes / 16, ctx->key, static_cast<const unsigned char *>(ctx->Yi));
        kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + static_cast<uint32_t>(bytes / 16));
        done += bytes;
        after();
    }
    if (part != 0 && !partial_ready) {
        before(total);
        buffered_run(ctx, in + done, out + done, left, false, true, bulk);
        done = total;
        after();
    }
    for (size_t b = 0; b < part; ++b) {
        const unsigned char c = in[total + b];
        const unsigned char o = static_cast<unsigned char>(c ^ ctx->EKi[b]);
        out[total + b] = o;
        ctx->Xn[mres++] = enc ? o : c;
    }
}

int crypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len, ctr128_f stream, bool enc,
          const KVRL_GHASH_TABLES *held = nullptr) noexcept {
    if (ctx->iv_set == 0) {
        return -1;
    }
    const uint64_t mlen = ctx->len[1] + len;
    if (mlen > kMaxMessage || mlen < len) {
        return -1;
    }
    ctx->len[1] = mlen;
    if (ctx->ares != 0) {
        if (len == 0) {
            gmult(ctx);
            ctx->ares = 0;
            return 0;
        }
        // Hash the AAD's last block together with the first ciphertext.
        std::memcpy(ctx->Xn, ctx->Xi, 16);
        std::memset(ctx->Xi, 0, 16);
        ctx->mres = 16;
        ctx->ares = 0;
    }
    unsigned mres = ctx->mres;
    unsigned n = mres % 16;
    if (n != 0) {
        while (n != 0 && len != 0) {
            const unsigned char c = *in++;
            const unsigned char o = static_cast<unsigned char>(c ^ ctx->EKi[n]);
            *out++ = o;
            ctx->Xn[mres++] = enc ? o : c;
            --len;
            n = (n + 1) % 16;
        }
        if (n != 0) {
            ctx->mres = mres;
            return 0;
        }
        ghash(ctx, ctx->Xn, mres);
        mres = 0;
    }
    if (len >= 16 && mres != 0) {
        ghash(ctx, ctx->Xn, mres);
        mres = 0;
    }
    if (stream != nullptr) {
        if (held == nullptr && on_table_form(ctx) && (len & ~size_t(15)) >= kBulkMin) {
            const CallTables own(ctx->Htable);
            bulk_crypt(ctx, in, out, len, stream, enc, mres, &own.v);
        } else {
            bulk_crypt(ctx, in, out, len, stream, enc, mres, held);
        }
        ctx->mres = mres;
        return 0;
    }
    if (ctx->iv_set == kEk0Deferred) {
        make_ek0(ctx);
    }
    // Without a bulk routine every block goes through the block function.
    while (len >= 16) {
        const size_t chunk = len >= kChunk ? kChunk : len & ~size_t(15);
        if (!enc) {
            ghash(ctx, in, chunk);
        }
        const Block e(ctx->block, ctx->key);
        for (size_t off = 0; off < chunk; off += 16) {
            e(ctx->Yi, ctx->EKi);
            bump(ctx);
            kvrl::modes::xor16(out + off, in + off, ctx->EKi);
        }
        if (enc) {
            ghash(ctx, out, chunk);
        }
        in += chunk;
        out += chunk;
        len -= chunk;
    }
    if (len != 0) {
        const Block e(ctx->block, ctx->key);
        e(ctx->Yi, ctx->EKi);
        bump(ctx);
        for (size_t b = 0; b < len; ++b) {
            const unsigned char c = in[b];
            const unsigned char o = static_cast<unsigned char>(c ^ ctx->EKi[b]);
            out[b] = o;
            ctx->Xn[mres++] = enc ? o : c;
        }
    }
    ctx->mres = mres;
    return 0;
}

void finish_tag(GCM128_CONTEXT *ctx) noexcept {
    unsigned mres = ctx->mres;
    if (mres != 0) {
        const unsigned padded = (mres + 15) & ~15u;
        std::memset(ctx->Xn + mres, 0, padded - mres);
        mres = padded;
        if (mres == 48) {
            ghash(ctx, ctx->Xn, mres);
            mres = 0;
        }
    } else if (ctx->ares != 0) {
        gmult(ctx);
    }
    kvrl::store_be64(ctx->Xn + mres, ctx->len[0] * 8);
    kvrl::store_be64(ctx->Xn + mres + 8, ctx->len[1] * 8);
    ghash(ctx, ctx->Xn, mres + 16);
    if (ctx->iv_set == kEk0Deferred) {
        make_ek0(ctx);
    }
    for (int b = 0; b < 16; ++b) {
        ctx->Xi[b] ^= ctx->EK0[b];
    }
    ctx->mres = mres;
}

}  // namespace

extern "C" void kvrl_gcm_init_4bit(uint64_t Htable[16][2], const unsigned char H[16]) {
    uint64_t hi = kvrl::load_be64(H);
    uint64_t lo = kvrl::load_be64(H + 8);
    Htable[0][0] = Htable[0][1] = 0;
    Htable[8][0] = hi;
    Htable[8][1] = lo;
    // Entries 4, 2, 1: H times x, x^2, x^3 (a right shift in GHASH's bit order).
    for (int i = 4; i > 0; i >>= 1) {
        const uint64_t t = kvrl::ct::Mask<uint64_t>::from_bit(lo).if_set(0xE100000000000000ull);
        lo = (hi << 63) | (lo >> 1);
        hi = (hi >> 1) ^ t;
        Htable[i][0] = hi;
        Htable[i][1] = lo;
    }
    for (int i = 2; i < 16; i <<= 1) {
        for (int j = 1; j < i; ++j) {
            Htable[i + j][0] = Htable[i][0] ^ Htable[j][0];
            Htable[i + j][1] = Htable[i][1] ^ Htable[j][1];
        }
    }
}

extern "C" void kvrl_gcm_gmult_4bit(unsigned char Xi[16], const uint64_t Htable[16][2]) {
    Words x = load_words(Xi);
    mul_h(x, Htable);
    store_words(Xi, x);
}

namespace {

// The bulk path's tables: t[j][n] = n * H * x^(4j), as the four big-endian
// words of its 128 bits, for the nibble of bits 28 - 4j to 31 - 4j of a
// word; each table of 256 bytes laid out as the context's, so that a
// lookup's place in the cache says no more of its nibble than there (the
// tables' offsets are constants of the loads).  2 KiB, not zeroed first (the constructor writes every entry)
// and wiped when the call ends, in runs of straight-line word stores.
struct NibbleTables {
    uint32_t t[8][16][4];

    explicit NibbleTables(const uint64_t Htable[16][2]) noexcept { fill(Htable, t); }
    ~NibbleTables() { wipe(t); }
    NibbleTables(const NibbleTables &) = delete;
    NibbleTables &operator=(const NibbleTables &) = delete;

    static void fill(const uint64_t Htable[16][2], uint32_t (*const tab)[16][4]) noexcept {
        for (int n = 0; n < 16; ++n) {
            tab[0][n][0] = static_cast<uint32_t>(Htable[n][0] >> 32);
            tab[0][n][1] = static_cast<uint32_t>(Htable[n][0]);
            tab[0][n][2] = static_cast<uint32_t>(Htable[n][1] >> 32);
            tab[0][n][3] = static_cast<uint32_t>(Htable[n][1]);
        }
        for (int j = 1; j < 8; ++j) {
            // The entries of single bits times x^4, the others their sums.
            for (int n = 1; n < 16; n <<= 1) {
                const uint32_t *e = tab[j - 1][n];
                const uint32_t c = e[3] & 0xf;  // the bits shifted out, folded back in
                tab[j][n][0] = (e[0] >> 4) ^ (c << 28) ^ (c << 27) ^ (c << 26) ^ (c << 21);
                tab[j][n][1] = (e[1] >> 4) | (e[0] << 28);
                tab[j][n][2] = (e[2] >> 4) | (e[1] << 28);
                tab[j][n][3] = (e[3] >> 4) | (e[2] << 28);
            }
            for (int i = 0; i < 4; ++i) {
                tab[j][0][i] = 0;
            }
            for (int n = 3; n < 16; ++n) {
                if ((n & (n - 1)) != 0) {
                    const int low = n & -n;
                    for (int i = 0; i < 4; ++i) {
                        tab[j][n][i] = tab[j][low][i] ^ tab[j][n - low][i];
                    }
                }
            }
        }
    }
    static void wipe(uint32_t (*const tab)[16][4]) noexcept {
        auto *b = reinterpret_cast<unsigned char *>(tab);
        for (size_t i = 0; i < sizeof t; i += 64) {
            kvrl::wipe_inline<64>(b + i);
        }
    }
};

#if UINTPTR_MAX <= 0xffffffffu
// The 32-bit bulk path's steps.
// z ^= v * H, v one word of a block at the place of the block's last word:
// the sum of the entries its eight nibbles select, t the tables' first
// word.
[[gnu::always_inline]] inline void add_word_times_h(uint32_t z[4], uint32_t v, const uint32_t *t) noexcept {
    for (int m = 0; m < 8; ++m) {
        // The nibble's entry in the first table, then the table's offset as
        // the loads' displacement (GCC would add it to the index first).
        const uint32_t *e = t + 4 * ((v >> (4 * m)) & 0xf);
        __asm__("" : "+r"(e));
        e += 64 * (7 - m);
        z[0] ^= e[0];
        z[1] ^= e[1];
        z[2] ^= e[2];
        z[3] ^= e[3];
        // Each nibble's sums made before the next nibble's loads: left to
        // itself GCC gathers each word's sum over all the nibbles, with the
        // eight addresses live at once, and spills them.
        __asm__("" : "+r"(z[0]), "+r"(z[1]), "+r"(z[2]), "+r"(z[3]));
    }
}

// z = z * x^32: the words move on by one and the last, shifted out, is
// folded back in with x^128 = x^7 + x^2 + x + 1 (bit 31 - j of it stands
// for x^(128 + j)).
[[gnu::always_inline]] inline void times_x32(uint32_t z[4]) noexcept {
    const uint32_t c = z[3];
    z[3] = z[2];
    z[2] = z[1];
    z[1] = z[0] ^ (c << 31) ^ (c << 30) ^ (c << 25);
    z[0] = c ^ (c >> 1) ^ (c >> 2) ^ (c >> 7);
}
#endif

#if UINTPTR_MAX > 0xffffffffu
// Where the registers are 64 bits wide the bulk path takes a 64-bit word
// of the block at a time: t[j][n] = n * H * x^(4j) for the nibble of bits
// 60 - 4j to 63 - 4j of a word, as the two 64-bit halves of its 128 bits
// (16 tables of 256 bytes, laid out as the context's), half the loads and
// sums of the 32-bit words.  Made per call and wiped when it ends.
struct WideNibbleTables {
    uint64_t t[16][16][2];

    explicit WideNibbleTables(const uint64_t Htable[16][2]) noexcept { fill(Htable, t); }
    ~WideNibbleTables() { wipe(t); }
    WideNibbleTables(const WideNibbleTables &) = delete;
    WideNibbleTables &operator=(const WideNibbleTables &) = delete;

    static void fill(const uint64_t Htable[16][2], uint64_t (*const tab)[16][2]) noexcept {
        for (int n = 0; n < 16; ++n) {
            tab[0][n][0] = Htable[n][0];
            tab[0][n][1] = Htable[n][1];
        }
        for (int j = 1; j < 16; ++j) {
            // The entries of single bits times x^4, the others their sums.
            for (int n = 1; n < 16; n <<= 1) {
                const uint64_t *e = tab[j - 1][n];
                const uint64_t c = e[1] & 0xf;  // the bits shifted out, folded back in
                tab[j][n][0] = (e[0] >> 4) ^ (c << 60) ^ (c << 59) ^ (c << 58) ^ (c << 53);
                tab[j][n][1] = (e[1] >> 4) | (e[0] << 60);
            }
            tab[j][0][0] = tab[j][0][1] = 0;
            for (int n = 3; n < 16; ++n) {
                if ((n & (n - 1)) != 0) {
                    const int low = n & -n;
                    tab[j][n][0] = tab[j][low][0] ^ tab[j][n - low][0];
                    tab[j][n][1] = tab[j][low][1] ^ tab[j][n - low][1];
                }
            }
        }
    }
    static void wipe(uint64_t (*const tab)[16][2]) noexcept {
        auto *b = reinterpret_cast<unsigned char *>(tab);
        for (size_t i = 0; i < sizeof t; i += 64) {
            kvrl::wipe_inline<64>(b + i);
        }
    }
};

// z ^= v * H, v one 64-bit word of a block at the place of its first: the
// sum of the entries its sixteen nibbles select.
[[gnu::always_inline]] inline void add_wide_word_times_h(uint64_t z[2], uint64_t v, const uint64_t *t) noexcept {
    for (int m = 0; m < 16; ++m) {
        const uint64_t *e = t + 2 * ((v >> (4 * m)) & 0xf);
        __asm__("" : "+r"(e));
        e += 32 * (15 - m);
        z[0] ^= e[0];
        z[1] ^= e[1];
        __asm__("" : "+r"(z[0]), "+r"(z[1]));
    }
}

// z = z * x^64: the second half is shifted out and folded back in with
// x^128 = x^7 + x^2 + x + 1.
[[gnu::always_inline]] inline void times_x64(uint64_t z[2]) noexcept {
    const uint64_t c = z[1];
    z[1] = z[0] ^ (c << 63) ^ (c << 62) ^ (c << 57);
    z[0] = c ^ (c >> 1) ^ (c >> 2) ^ (c >> 7);
}
#endif

}  // namespace

namespace {

#if UINTPTR_MAX > 0xffffffffu
using BulkTables = WideNibbleTables;

// Two 64-bit words, the second first: x * H = W1 H x^64 + W0 H.
void bulk_loop(Words &x, const uint64_t *tab, const unsigned char *inp, size_t len) noexcept {
    uint64_t h0 = (uint64_t{x.w[0]} << 32) | x.w[1], h1 = (uint64_t{x.w[2]} << 32) | x.w[3];
    for (; len >= 16; len -= 16, inp += 16) {
        const uint64_t a0 = h0 ^ kvrl::load_be64(inp), a1 = h1 ^ kvrl::load_be64(inp + 8);
        uint64_t z[2] = {0, 0};
        add_wide_word_times_h(z, a1, tab);
        times_x64(z);
        add_wide_word_times_h(z, a0, tab);
        h0 = z[0];
        h1 = z[1];
    }
    x.w[0] = static_cast<uint32_t>(h0 >> 32);
    x.w[1] = static_cast<uint32_t>(h0);
    x.w[2] = static_cast<uint32_t>(h1 >> 32);
    x.w[3] = static_cast<uint32_t>(h1);
}
#else
using BulkTables = NibbleTables;

// A word at a time, the last first (Horner's rule in x^32): x * H =
// ((w3 H x^32 + w2 H) x^32 + w1 H) x^32 + w0 H, where word k of the
// block stands for its coefficients times x^(32k).
void bulk_loop(Words &x, const uint32_t *tab, const unsigned char *inp, size_t len) noexcept {
    for (; len >= 16; len -= 16, inp += 16) {
        uint32_t a[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = x.w[i] ^ kvrl::load_be32(inp + 4 * i);
        }
        uint32_t z[4] = {0, 0, 0, 0};
        add_word_times_h(z, a[3], tab);
        for (int k = 2; k >= 0; --k) {
            times_x32(z);
            add_word_times_h(z, a[k], tab);
        }
        for (int i = 0; i < 4; ++i) {
            x.w[i] = z[i];
        }
    }
}
#endif

static_assert(sizeof(BulkTables::t) == sizeof(KVRL_GHASH_TABLES::t), "the held tables are the bulk tables");

void ghash_held(unsigned char Xi[16], const KVRL_GHASH_TABLES *t, const unsigned char *inp, size_t len) noexcept {
    Words x = load_words(Xi);
    bulk_loop(x, &t->t[0][0][0], inp, len);
    store_words(Xi, x);
}

void fill_bulk_tables(const uint64_t Htable[16][2], KVRL_GHASH_TABLES *t) noexcept { BulkTables::fill(Htable, t->t); }

void wipe_bulk_tables(KVRL_GHASH_TABLES *t) noexcept { BulkTables::wipe(t->t); }

}  // namespace

extern "C" void kvrl_gcm_ghash_4bit(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp,
                                    size_t len) {
    Words x = load_words(Xi);
    if (len < kBulkMin) {
        for (; len >= 16; len -= 16, inp += 16) {
            for (int i = 0; i < 4; ++i) {
                x.w[i] ^= kvrl::load_be32(inp + 4 * i);
            }
            mul_h(x, Htable);
        }
        store_words(Xi, x);
        return;
    }
    const BulkTables tables(Htable);
    bulk_loop(x, &tables.t[0][0][0], inp, len);
    store_words(Xi, x);
}

#if KVRL_GHASH_CLMUL
namespace {

#define KVRL_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// A block as the integer of its bytes reversed: bit 127 is the block's
// first bit, the coefficient of x^0.
KVRL_CLMUL_TARGET inline __m128i load_reflected(const unsigned char *p) noexcept {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

KVRL_CLMUL_TARGET inline void store_reflected(unsigned char *p, __m128i v) noexcept {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(v, reverse));
}

KVRL_CLMUL_TARGET inline __m128i load_entry(const uint64_t Htable[16][2], int i) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(Htable[i]));
}

// An unreduced sum of 256-bit products, in Karatsuba's three parts: the
// products of the low halves, of the high halves, and of the halves' sums.
struct Wide {
    __m128i lo, mid, hi;
};

// w += x * h, hk holding the sum of h's halves in its low half.
KVRL_CLMUL_TARGET inline void mul_add(Wide &w, __m128i x, __m128i h, __m128i hk) noexcept {
    const __m128i xk = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
    w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(x, h, 0x00));
    w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(x, h, 0x11));
    w.mid = _mm_xor_si128(w.mid, _mm_clmulepi64_si128(xk, hk, 0x00));
}

// The sum reduced modulo x^128 + x^7 + x^2 + x + 1.  In the reflected
// order the product's high 128 bits hold its coefficients 0..127 and the
// low ones L those of x^128..x^255, which fold back in as L (1 + x + x^2 +
// x^7): multiplying by x^k shifts right by k, and the k bits falling off
// the bottom (x^128 and up) come back at the top once more the same way;
// they reach no further than x^13, so a second fold has nothing to carry.
KVRL_CLMUL_TARGET inline __m128i reduce(const Wide &w) noexcept {
    const __m128i mid = _mm_xor_si128(w.mid, _mm_xor_si128(w.lo, w.hi));
    const __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(mid, 8));
    const __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(mid, 8));
    // Each half's bits shifted out by 1, 2 and 7: the low half's leave the
    // 128 bits (folded in again through m), the high half's cross into the
    // low half.
    const __m128i t =
        _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)), _mm_slli_epi64(lo, 57));
    const __m128i m = _mm_xor_si128(lo, _mm_slli_si128(t, 8));
    __m128i r = _mm_xor_si128(hi, m);
    r = _mm_xor_si128(r, _mm_xor_si128(_mm_srli_epi64(m, 1), _mm_srli_epi64(m, 2)));
    r = _mm_xor_si128(r, _mm_xor_si128(_mm_srli_epi64(m, 7), _mm_srli_si128(t, 8)));
    return r;
}

KVRL_CLMUL_TARGET inline __m128i mul(__m128i a, __m128i b) noexcept {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    mul_add(w, a, b, _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E)));
    return reduce(w);
}

// y = (y + blocks[0]) H^n + blocks[1] H^(n-1) + ... + blocks[n-1] H, one
// reduction for the n blocks (1 <= n <= 8).
KVRL_CLMUL_TARGET inline __m128i absorb(__m128i y, const uint64_t Htable[16][2], const unsigned char *inp,
                                        size_t n) noexcept {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (size_t i = 0; i < n; ++i) {
        __m128i x = load_reflected(inp + 16 * i);
        if (i == 0) {
            x = _mm_xor_si128(x, y);
        }
        const int power = static_cast<int>(n - 1 - i);  // H^(n - i) sits at entry n - i - 1
        mul_add(w, x, load_entry(Htable, power), load_entry(Htable, 8 + power));
    }
    return reduce(w);
}

// Entry k - 1 holds H^k x^-1 (k = 1..8), entry k + 7 the sum of its
// halves in both halves.  H x^-1: a left shift of the reflected H, and when
// its bit 127 (the coefficient of x^0) falls out, x^-1 = x^127 + x^6 + x + 1
// added (bits 0, 121, 126 and 127), by a mask.  Each next power is a
// product with it (the product's extra x cancels one x^-1).
// CT: the fold is a mask, the products carry-less: nothing depends on H.
KVRL_CLMUL_TARGET void init_clmul(uint64_t Htable[16][2], const unsigned char H[16]) noexcept {
    __m128i h = load_reflected(H);
    const __m128i top = _mm_srai_epi32(_mm_shuffle_epi32(h, 0xFF), 31);
    h = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(_mm_srli_epi64(h, 63), 8));
    h = _mm_xor_si128(h, _mm_and_si128(top, _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1)));
    __m128i p = h;
    for (int k = 0; k < 8; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Htable[k]), p);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Htable[8 + k]), _mm_xor_si128(p, _mm_shuffle_epi32(p, 0x4E)));
        p = mul(p, h);
    }
}

// CT (this and the next): no branch or index on Xi, H or the data; only
// the length shows.
KVRL_CLMUL_TARGET void gmult_clmul(unsigned char Xi[16], const uint64_t Htable[16][2]) noexcept {
    store_reflected(Xi, mul(load_reflected(Xi), load_entry(Htable, 0)));
}

KVRL_CLMUL_TARGET void ghash_clmul(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp,
                                   size_t len) noexcept {
    __m128i y = load_reflected(Xi);
    for (; len >= 128; len -= 128, inp += 128) {
        y = absorb(y, Htable, inp, 8);
    }
    if (len >= 16) {
        y = absorb(y, Htable, inp, len / 16);
    }
    store_reflected(Xi, y);
}

#undef KVRL_CLMUL_TARGET

}  // namespace

// The C entries: the targeted code stays behind a call, since these are
// compiled with the baseline flags.
extern "C" void kvrl_gcm_init_clmul(uint64_t Htable[16][2], const unsigned char H[16]) { init_clmul(Htable, H); }

extern "C" void kvrl_gcm_gmult_clmul(unsigned char Xi[16], const uint64_t Htable[16][2]) { gmult_clmul(Xi, Htable); }

extern "C" void kvrl_gcm_ghash_clmul(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp,
                                     size_t len) {
    ghash_clmul(Xi, Htable, inp, len);
}
#endif

extern "C" void kvrl_gcm128_make_tables(const GCM128_CONTEXT *ctx, KVRL_GHASH_TABLES *t) {
    if (!on_table_form(ctx)) {
        std::memset(t->t, 0, sizeof t->t);
        return;
    }
    fill_bulk_tables(ctx->Htable, t);
}

extern "C" int kvrl_gcm128_uses_tables(const GCM128_CONTEXT *ctx) { return on_table_form(ctx) ? 1 : 0; }

extern "C" int kvrl_gcm128_encrypt_ctr32_held(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out,
                                              size_t len, ctr128_f stream, const KVRL_GHASH_TABLES *t) {
    return crypt(ctx, in, out, len, stream, true, t);
}

extern "C" int kvrl_gcm128_decrypt_ctr32_held(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out,
                                              size_t len, ctr128_f stream, const KVRL_GHASH_TABLES *t) {
    return crypt(ctx, in, out, len, stream, false, t);
}

void kvrl::ghash::init_gcm(GCM128_CONTEXT *ctx, const void *key, block128_f block, const Form &form) noexcept {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->block = block;
    ctx->key = key;
    const Block e(block, key);
    e(ctx->H, ctx->H);
    ctx->ginit = form.init;
    ctx->ghash = form.ghash;
    ctx->gmult = form.gmult;
    form.init(ctx->Htable, ctx->H);
}

extern "C" void CRYPTO_gcm128_init(GCM128_CONTEXT *ctx, const void *key, block128_f block) {
    kvrl::ghash::init_gcm(ctx, key, block, kvrl::ghash::form_for(kvrl_cpu_caps()));
}

extern "C" GCM128_CONTEXT *CRYPTO_gcm128_new(const void *key, block128_f block) {
    auto *ctx = static_cast<GCM128_CONTEXT *>(KVRL_MALLOC(sizeof(GCM128_CONTEXT)));
    if (ctx != nullptr) {
        CRYPTO_gcm128_init(ctx, key, block);
    }
    return ctx;
}

extern "C" void CRYPTO_gcm128_release(GCM128_CONTEXT *ctx) {
    if (ctx != nullptr) {
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);
    }
}

// A zero-length IV is refused (SP 800-38D section 5.2.1.1 requires at
// least one bit): the context then refuses data and tags until a valid
// setiv.
namespace {

int set_iv(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len, bool defer_mask) noexcept {
    ctx->len[0] = ctx->len[1] = 0;
    ctx->ares = ctx->mres = 0;
    if (len == 0) {
        ctx->iv_set = 0;
        return -1;
    }
    uint32_t ctr;
    if (len == 12) {
        std::memcpy(ctx->Yi, iv, 12);
        kvrl::store_be32(ctx->Yi + 12, 1);
        ctr = 1;
    } else {
        std::memset(ctx->Xi, 0, 16);
        const uint64_t bits = uint64_t(len) * 8;
        const size_t whole = len & ~size_t(15);
        if (whole != 0) {
            ghash(ctx, iv, whole);
        }
        if (len != whole) {
            for (size_t b = 0; b < len - whole; ++b) {
                ctx->Xi[b] ^= iv[whole + b];
            }
            gmult(ctx);
        }
        unsigned char lenblock[16] = {};
        kvrl::store_be64(lenblock + 8, bits);
        ghash(ctx, lenblock, 16);
        std::memcpy(ctx->Yi, ctx->Xi, 16);
        ctr = kvrl::load_be32(ctx->Yi + 12);
    }
    std::memset(ctx->Xi, 0, 16);
    if (defer_mask) {
        std::memcpy(ctx->EK0, ctx->Yi, 16);
        ctx->iv_set = kEk0Deferred;
    } else {
        const Block e(ctx->block, ctx->key);
        e(ctx->Yi, ctx->EK0);
        ctx->iv_set = 1;
    }
    kvrl::store_be32(ctx->Yi + 12, ctr + 1);
    return 0;
}

}  // namespace

extern "C" int CRYPTO_gcm128_setiv(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len) {
    return set_iv(ctx, iv, len, false);
}

extern "C" int kvrl_gcm128_setiv_deferred(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len) {
    return set_iv(ctx, iv, len, true);
}

extern "C" int CRYPTO_gcm128_aad(GCM128_CONTEXT *ctx, const unsigned char *aad, size_t len) {
    if (ctx->iv_set == 0) {
        return -1;
    }
    if (ctx->len[1] != 0) {
        return -2;
    }
    const uint64_t alen = ctx->len[0] + len;
    if (alen > kMaxAad || alen < len) {
        return -1;
    }
    ctx->len[0] = alen;
    unsigned n = ctx->ares;
    if (n != 0) {
        while (n != 0 && len != 0) {
            ctx->Xi[n] ^= *aad++;
            --len;
            n = (n + 1) % 16;
        }
        if (n != 0) {
            ctx->ares = n;
            return 0;
        }
        gmult(ctx);
    }
    const size_t whole = len & ~size_t(15);
    if (whole != 0) {
        ghash(ctx, aad, whole);
        aad += whole;
        len -= whole;
    }
    for (size_t b = 0; b < len; ++b) {
        ctx->Xi[b] ^= aad[b];
    }
    ctx->ares = static_cast<unsigned>(len);
    return 0;
}

extern "C" int CRYPTO_gcm128_encrypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return crypt(ctx, in, out, len, nullptr, true);
}

extern "C" int CRYPTO_gcm128_decrypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return crypt(ctx, in, out, len, nullptr, false);
}

extern "C" int CRYPTO_gcm128_encrypt_ctr32(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                           ctr128_f stream) {
    return crypt(ctx, in, out, len, stream, true);
}

extern "C" int CRYPTO_gcm128_decrypt_ctr32(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                           ctr128_f stream) {
    return crypt(ctx, in, out, len, stream, false);
}

// Returns 0 when the first len bytes of the tag match (constant-time), 1
// when they differ, -1 for a null tag, a length outside the SP 800-38D set
// (a short tag would accept forgeries: a zero-length one compares nothing)
// or a context without a valid IV.
extern "C" int CRYPTO_gcm128_finish(GCM128_CONTEXT *ctx, const unsigned char *tag, size_t len) {
    if (ctx->iv_set == 0) {
        return -1;
    }
    finish_tag(ctx);
    if (tag == nullptr || !valid_tag_length(len)) {
        return -1;
    }
    return CRYPTO_mem_differ(ctx->Xi, tag, len);
}

// Without a valid IV there is no tag: the output is zeroed.
extern "C" void CRYPTO_gcm128_tag(GCM128_CONTEXT *ctx, unsigned char *tag, size_t len) {
    if (ctx->iv_set == 0) {
        std::memset(tag, 0, len < 16 ? len : 16);
        return;
    }
    finish_tag(ctx);
    std::memcpy(tag, ctx->Xi, len < 16 ? len : 16);
}
