// GCM (SP 800-38D) over any 16-byte block function, with GHASH by the
// 4-bit table method.
//
// Ciphertext waits in Xn (at most 48 bytes) and bulk data is hashed in
// chunks of 3,072 bytes right after it is produced, while it is still in
// the cache.
//
// CT: the tag comparison is constant-time.  GHASH's table lookups are
// indexed by nibbles of the hash state, so its timing may depend on H and
// the data (the known cost of the table method).
#include "internal/modes.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

using kvrl::modes::Block;
using kvrl::modes::Routine;

namespace {

constexpr uint64_t kMaxMessage = (uint64_t(1) << 36) - 32;  // SP 800-38D section 5.2.1.1
constexpr uint64_t kMaxAad = uint64_t(1) << 61;
constexpr size_t kChunk = 3072;

// The reduction constants for the four bits shifted out per step.
constexpr uint16_t kRem4[16] = {0x0000, 0x1C20, 0x3840, 0x2460, 0x7080, 0x6CA0, 0x48C0, 0x54E0,
                                0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0, 0xA9C0, 0xB5E0};

void store_xi(unsigned char Xi[16], uint64_t hi, uint64_t lo) noexcept {
    kvrl::store_be64(Xi, hi);
    kvrl::store_be64(Xi + 8, lo);
}

// Tag lengths allowed by SP 800-38D section 5.2.1.2 (128 to 96 bits, and
// 64 and 32 bits for the applications of its appendix C).
bool valid_tag_length(size_t len) noexcept { return len == 4 || len == 8 || (len >= 12 && len <= 16); }

void bump(GCM128_CONTEXT *ctx) noexcept { kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + 1); }

void ghash(GCM128_CONTEXT *ctx, const unsigned char *p, size_t len) noexcept {
    kvrl_gcm_ghash_4bit(ctx->Xi, ctx->Htable, p, len);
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
            kvrl_gcm_gmult_4bit(ctx->Xi, ctx->Htable);
            ctx->ares = 0;
            return 0;
        }
        // Hash the AAD's last block together with the first ciphertext.
        std::memcpy(ctx->Xn, ctx->Xi, 16);
        std::memset(ctx->Xi, 0, 16);
        ctx->mres = 16;
        ctx->ares = 0;
    }
    const Block e(ctx->block, ctx->key);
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
    const Routine<ctr128_f> bulk(stream);
    while (len >= 16) {
        const size_t chunk = len >= kChunk ? kChunk : len & ~size_t(15);
        if (!enc) {
            ghash(ctx, in, chunk);
        }
        if (stream != nullptr) {
            bulk(in, out, chunk / 16, ctx->key, static_cast<const unsigned char *>(ctx->Yi));
            kvrl::store_be32(ctx->Yi + 12, kvrl::load_be32(ctx->Yi + 12) + static_cast<uint32_t>(chunk / 16));
        } else {
            for (size_t off = 0; off < chunk; off += 16) {
                e(ctx->Yi, ctx->EKi);
                bump(ctx);
                for (int b = 0; b < 16; ++b) {
                    out[off + b] = static_cast<unsigned char>(in[off + b] ^ ctx->EKi[b]);
                }
            }
        }
        if (enc) {
            ghash(ctx, out, chunk);
        }
        in += chunk;
        out += chunk;
        len -= chunk;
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
        kvrl_gcm_gmult_4bit(ctx->Xi, ctx->Htable);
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

extern "C" void kvrl_gcm_init_4bit(uint64_t Htable[16][2], const unsigned char H[16]) {
    uint64_t hi = kvrl::load_be64(H);
    uint64_t lo = kvrl::load_be64(H + 8);
    Htable[0][0] = Htable[0][1] = 0;
    Htable[8][0] = hi;
    Htable[8][1] = lo;
    // Entries 4, 2, 1: H times x, x^2, x^3 (a right shift in GHASH's bit order).
    for (int i = 4; i > 0; i >>= 1) {
        const uint64_t t = 0xE100000000000000ull & (0 - (lo & 1));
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
    unsigned nlo = Xi[15] & 0xf;
    unsigned nhi = Xi[15] >> 4;
    uint64_t zhi = Htable[nlo][0];
    uint64_t zlo = Htable[nlo][1];
    for (int cnt = 15;;) {
        unsigned rem = static_cast<unsigned>(zlo & 0xf);
        zlo = (zhi << 60) | (zlo >> 4);
        zhi = (zhi >> 4) ^ (uint64_t(kRem4[rem]) << 48);
        zhi ^= Htable[nhi][0];
        zlo ^= Htable[nhi][1];
        if (--cnt < 0) {
            break;
        }
        nlo = Xi[cnt] & 0xf;
        nhi = Xi[cnt] >> 4;
        rem = static_cast<unsigned>(zlo & 0xf);
        zlo = (zhi << 60) | (zlo >> 4);
        zhi = (zhi >> 4) ^ (uint64_t(kRem4[rem]) << 48);
        zhi ^= Htable[nlo][0];
        zlo ^= Htable[nlo][1];
    }
    store_xi(Xi, zhi, zlo);
}

extern "C" void kvrl_gcm_ghash_4bit(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp,
                                    size_t len) {
    for (; len >= 16; len -= 16, inp += 16) {
        for (int b = 0; b < 16; ++b) {
            Xi[b] ^= inp[b];
        }
        kvrl_gcm_gmult_4bit(Xi, Htable);
    }
}

extern "C" void CRYPTO_gcm128_init(GCM128_CONTEXT *ctx, const void *key, block128_f block) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->block = block;
    ctx->key = key;
    const Block e(block, key);
    e(ctx->H, ctx->H);
    ctx->ginit = kvrl_gcm_init_4bit;
    ctx->ghash = kvrl_gcm_ghash_4bit;
    ctx->gmult = kvrl_gcm_gmult_4bit;
    kvrl_gcm_init_4bit(ctx->Htable, ctx->H);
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
        const uint64_t bits = uint64_t(len) * 8;
        const size_t whole = len & ~size_t(15);
        if (whole != 0) {
            ghash(ctx, iv, whole);
        }
        if (len != whole) {
            for (size_t b = 0; b < len - whole; ++b) {
                ctx->Xi[b] ^= iv[whole + b];
            }
            kvrl_gcm_gmult_4bit(ctx->Xi, ctx->Htable);
        }
        unsigned char lenblock[16] = {};
        kvrl::store_be64(lenblock + 8, bits);
        ghash(ctx, lenblock, 16);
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
        kvrl_gcm_gmult_4bit(ctx->Xi, ctx->Htable);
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
