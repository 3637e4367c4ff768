// GCM (SP 800-38D) over any 16-byte block function, with GHASH by the
// 4-bit table method: the table holds i*H for every nibble i, and a
// multiplication takes the 32 nibbles of Xi, each step a shift by four
// bits with the bits shifted out folded back in by a reduction constant.
//
// Ciphertext waits in Xn (at most 48 bytes) and bulk data is hashed in
// chunks of 3,072 bytes right after it is produced, while it is still in
// the cache.
//
// CT: the tag comparison is constant-time.  The hash key H is secret and
// the hash state follows from it, so GHASH reads no table entry and no
// reduction constant at an index taken from the state: each step makes
// its nibble's entry from the four single-bit entries under masks, and its
// reduction constant by shifts (see mul_h).  Looking entries up at the
// nibble, the usual way with this table, would let cache timing tell H.
#include "internal/modes.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

using kvrl::modes::Block;
using kvrl::modes::Routine;

namespace {

constexpr uint64_t kMaxMessage = (uint64_t(1) << 36) - 32;  // SP 800-38D section 5.2.1.1
constexpr uint64_t kMaxAad = uint64_t(1) << 61;
constexpr size_t kChunk = 3072;

// The reduction constant for the four bits r shifted out of a step: the
// XOR of 0xE100, 0x7080, 0x3840 and 0x1C20 for r's bits 8, 4, 2 and 1,
// that is r times 0x1C20 without carries, whose set bits are 12, 11, 10
// and 5.  Made by shifts so that no lookup is indexed by the hash state.
// The 16 values, for r = 0 to 15: 0x0000, 0x1C20, 0x3840, 0x2460, 0x7080,
// 0x6CA0, 0x48C0, 0x54E0, 0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0,
// 0xA9C0, 0xB5E0.
template <class W>
constexpr W rem_4bit(W r) noexcept {
    return (r << 12) ^ (r << 11) ^ (r << 10) ^ (r << 5);
}

static_assert(rem_4bit(1u) == 0x1C20 && rem_4bit(2u) == 0x3840 && rem_4bit(4u) == 0x7080 && rem_4bit(8u) == 0xE100 &&
              rem_4bit(3u) == 0x2460 && rem_4bit(15u) == 0xB5E0);

// All ones when bit k of v is set, else zero.
template <class W>
constexpr W bit_mask(uint32_t v, int k) noexcept {
    return W{0} - W{(v >> k) & 1u};
}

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
// four bits, the four bits shifted out folded back in by their reduction
// constant, and the nibble's table entry added.  Where the registers are 64
// bits wide the accumulator is two of them, else four words.
//
// The nibbles come from the hash state, so the entry is not fetched at the
// nibble's index: entry i is the XOR of entries 8, 4, 2 and 1 for i's set
// bits (that is how the table is built), so the step adds those four
// entries under masks made from the nibble's bits.  The same entry, with
// no load or branch that depends on H or the data.
inline void mul_h(Words &x, const uint64_t Htable[16][2]) noexcept {
    const uint64_t h8a = Htable[8][0], h8b = Htable[8][1], h4a = Htable[4][0], h4b = Htable[4][1];
    const uint64_t h2a = Htable[2][0], h2b = Htable[2][1], h1a = Htable[1][0], h1b = Htable[1][1];
#if UINTPTR_MAX > 0xffffffffu
    uint64_t z0 = 0, z1 = 0;
    for (int i = 3; i >= 0; --i) {
        uint32_t v = x.w[i];
        for (int n = 0; n < 8; ++n, v >>= 4) {
            const uint64_t rem = rem_4bit(z1 & 0xf) << 48;
            z1 = (z1 >> 4) | (z0 << 60);
            z0 = (z0 >> 4) ^ rem;
            const uint64_t m8 = bit_mask<uint64_t>(v, 3), m4 = bit_mask<uint64_t>(v, 2);
            const uint64_t m2 = bit_mask<uint64_t>(v, 1), m1 = bit_mask<uint64_t>(v, 0);
            z0 ^= (h8a & m8) ^ (h4a & m4) ^ (h2a & m2) ^ (h1a & m1);
            z1 ^= (h8b & m8) ^ (h4b & m4) ^ (h2b & m2) ^ (h1b & m1);
        }
    }
    x.w[0] = static_cast<uint32_t>(z0 >> 32);
    x.w[1] = static_cast<uint32_t>(z0);
    x.w[2] = static_cast<uint32_t>(z1 >> 32);
    x.w[3] = static_cast<uint32_t>(z1);
#else
    const uint32_t e[4][4] = {
        {static_cast<uint32_t>(h8a >> 32), static_cast<uint32_t>(h8a), static_cast<uint32_t>(h8b >> 32),
         static_cast<uint32_t>(h8b)},
        {static_cast<uint32_t>(h4a >> 32), static_cast<uint32_t>(h4a), static_cast<uint32_t>(h4b >> 32),
         static_cast<uint32_t>(h4b)},
        {static_cast<uint32_t>(h2a >> 32), static_cast<uint32_t>(h2a), static_cast<uint32_t>(h2b >> 32),
         static_cast<uint32_t>(h2b)},
        {static_cast<uint32_t>(h1a >> 32), static_cast<uint32_t>(h1a), static_cast<uint32_t>(h1b >> 32),
         static_cast<uint32_t>(h1b)},
    };
    uint32_t z0 = 0, z1 = 0, z2 = 0, z3 = 0;
    for (int i = 3; i >= 0; --i) {
        uint32_t v = x.w[i];
        for (int n = 0; n < 8; ++n, v >>= 4) {
            const uint32_t rem = rem_4bit(z3 & 0xf) << 16;
            z3 = (z3 >> 4) | (z2 << 28);
            z2 = (z2 >> 4) | (z1 << 28);
            z1 = (z1 >> 4) | (z0 << 28);
            z0 = (z0 >> 4) ^ rem;
            const uint32_t m8 = bit_mask<uint32_t>(v, 3), m4 = bit_mask<uint32_t>(v, 2);
            const uint32_t m2 = bit_mask<uint32_t>(v, 1), m1 = bit_mask<uint32_t>(v, 0);
            z0 ^= (e[0][0] & m8) ^ (e[1][0] & m4) ^ (e[2][0] & m2) ^ (e[3][0] & m1);
            z1 ^= (e[0][1] & m8) ^ (e[1][1] & m4) ^ (e[2][1] & m2) ^ (e[3][1] & m1);
            z2 ^= (e[0][2] & m8) ^ (e[1][2] & m4) ^ (e[2][2] & m2) ^ (e[3][2] & m1);
            z3 ^= (e[0][3] & m8) ^ (e[1][3] & m4) ^ (e[2][3] & m2) ^ (e[3][3] & m1);
        }
    }
    x.w[0] = z0;
    x.w[1] = z1;
    x.w[2] = z2;
    x.w[3] = z3;
#endif
}

// The three hash routines of a context (its ginit, ghash and gmult).
void gcm_init_4bit(uint64_t Htable[16][2], const unsigned char H[16]) noexcept {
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

void gcm_gmult_4bit(unsigned char Xi[16], const uint64_t Htable[16][2]) noexcept {
    Words x = load_words(Xi);
    mul_h(x, Htable);
    store_words(Xi, x);
}

void gcm_ghash_4bit(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp, size_t len) noexcept {
    Words x = load_words(Xi);
    for (; len >= 16; len -= 16, inp += 16) {
        for (int i = 0; i < 4; ++i) {
            x.w[i] ^= kvrl::load_be32(inp + 4 * i);
        }
        mul_h(x, Htable);
    }
    store_words(Xi, x);
}

void bump(GCM128_CONTEXT *ctx) noexcept { kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + 1); }

// The context's routines are always the table method's, called directly.
inline void gmult(GCM128_CONTEXT *ctx) noexcept { gcm_gmult_4bit(ctx->Xi, ctx->Htable); }

inline void ghash(GCM128_CONTEXT *ctx, const unsigned char *p, size_t len) noexcept {
    gcm_ghash_4bit(ctx->Xi, ctx->Htable, p, len);
}

// n whole blocks of the message: through the stream routine in one call
// (the counter then advanced by n), or block by block.
void blocks(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t n, const Block &e,
            const Routine<ctr128_f> *stream) noexcept {
    if (stream != nullptr) {
        (*stream)(in, out, n, ctx->key, static_cast<const unsigned char *>(ctx->Yi));
        kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + static_cast<uint32_t>(n));
        return;
    }
    for (size_t off = 0; off < 16 * n; off += 16) {
        e(ctx->Yi, ctx->EKi);
        bump(ctx);
        kvrl::modes::xor16(out + off, in + off, ctx->EKi);
    }
}

int crypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len, ctr128_f stream,
          bool enc) noexcept {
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
    const Block e(ctx->block, ctx->key);
    if (stream == nullptr && ((reinterpret_cast<uintptr_t>(in) | reinterpret_cast<uintptr_t>(out)) & 3) != 0) {
        // Unaligned buffers go byte by byte: a new key-stream block at each
        // block start, and Xn hashed whenever it holds 48 bytes.
        for (; len != 0; --len) {
            if (n == 0) {
                e(ctx->Yi, ctx->EKi);
                bump(ctx);
            }
            const unsigned char c = *in++;
            const unsigned char o = static_cast<unsigned char>(c ^ ctx->EKi[n]);
            *out++ = o;
            ctx->Xn[mres++] = enc ? o : c;
            n = (n + 1) % 16;
            if (mres == sizeof ctx->Xn) {
                ghash(ctx, ctx->Xn, mres);
                mres = 0;
            }
        }
        ctx->mres = mres;
        return 0;
    }
    // Whole blocks chunk by chunk, each hashed while it is in the cache.
    const auto chunks = [&](const Routine<ctr128_f> *bulk) {
        while (len >= 16) {
            const size_t chunk = len >= kChunk ? kChunk : len & ~size_t(15);
            if (!enc) {
                ghash(ctx, in, chunk);
            }
            blocks(ctx, in, out, chunk / 16, e, bulk);
            if (enc) {
                ghash(ctx, out, chunk);
            }
            in += chunk;
            out += chunk;
            len -= chunk;
        }
    };
    if (stream != nullptr) {
        const Routine<ctr128_f> routine(stream);
        chunks(&routine);
    } else {
        chunks(nullptr);
    }
    if (len != 0) {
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
    for (int b = 0; b < 16; ++b) {
        ctx->Xi[b] ^= ctx->EK0[b];
    }
    ctx->mres = mres;
}

}  // namespace

extern "C" void kvrl_gcm_init_4bit(uint64_t Htable[16][2], const unsigned char H[16]) { gcm_init_4bit(Htable, H); }

extern "C" void kvrl_gcm_gmult_4bit(unsigned char Xi[16], const uint64_t Htable[16][2]) { gcm_gmult_4bit(Xi, Htable); }

extern "C" void kvrl_gcm_ghash_4bit(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp,
                                    size_t len) {
    gcm_ghash_4bit(Xi, Htable, inp, len);
}

extern "C" void CRYPTO_gcm128_init(GCM128_CONTEXT *ctx, const void *key, block128_f block) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->block = block;
    ctx->key = key;
    const Block e(block, key);
    e(ctx->H, ctx->H);
    ctx->ginit = gcm_init_4bit;
    ctx->ghash = gcm_ghash_4bit;
    ctx->gmult = gcm_gmult_4bit;
    gcm_init_4bit(ctx->Htable, ctx->H);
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

// A zero-length IV is refused, and so is every call of the message until
// a valid setiv (as before the first one): its counter block would be the
// zero block, whose encryption is the hash key H, so the tag (GHASH XOR H)
// and the first key-stream block would give H away.
extern "C" int CRYPTO_gcm128_setiv(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len) {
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
        unsigned char bits[8];
        kvrl::store_be64(bits, uint64_t(len) * 8);
        for (int b = 0; b < 8; ++b) {
            ctx->Xi[8 + b] ^= bits[b];
        }
        gmult(ctx);
        std::memcpy(ctx->Yi, ctx->Xi, 16);
        ctr = kvrl::load_be32(ctx->Yi + 12);
    }
    std::memset(ctx->Xi, 0, 16);
    const Block e(ctx->block, ctx->key);
    e(ctx->Yi, ctx->EK0);
    kvrl::store_be32(ctx->Yi + 12, ctr + 1);
    ctx->iv_set = 1;
    return 0;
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
// when they differ, -1 for a null tag, a length of 0 or above 16, or a
// context without a valid IV.  A length of 0 would compare nothing and
// accept every tag, so it is refused like a null tag.
extern "C" int CRYPTO_gcm128_finish(GCM128_CONTEXT *ctx, const unsigned char *tag, size_t len) {
    if (ctx->iv_set == 0) {
        return -1;
    }
    finish_tag(ctx);
    if (tag == nullptr || len == 0 || len > 16) {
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
