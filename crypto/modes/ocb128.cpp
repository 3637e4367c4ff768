// OCB (RFC 7253) over a pair of 16-byte block functions.  The context owns
// a table of the L_i values that grows on demand.
//
// CT: the tag comparison is constant-time; the L table is indexed by block
// numbers only, which are public.
#include "internal/modes.h"

#include "internal/mem.h"

#include <kovrel/crypto.h>

using kvrl::modes::Block;
using kvrl::modes::double_block;
using kvrl::modes::Routine;
using kvrl::modes::xor16;

namespace {

// Number of trailing zero bits, which selects the L value for block n: 12 gives 2, and odd numbers
// give 0. n must not be 0, or the loop would not end; callers pass block numbers counted from 1.
unsigned ntz(uint64_t n) noexcept {
    unsigned c = 0;
    while ((n & 1) == 0) {
        n >>= 1;
        ++c;
    }
    return c;
}

// L_i, growing the table when needed; null when the table cannot grow.
const unsigned char *lookup_l(OCB128_CONTEXT *ctx, size_t idx) noexcept {
    // l_index is the last entry filled in, max_l_index the number of entries allocated.
    if (idx <= ctx->l_index) {
        return ctx->l[idx];
    }
    if (idx >= ctx->max_l_index) {
        // Grows in steps of four, just far enough to hold idx: with 5 entries, idx 5 gives 9 and
        // idx 9 gives 13.
        const size_t grow = (idx - ctx->max_l_index + 4) & ~size_t(3);
        const size_t count = ctx->max_l_index + grow;
        // A new table rather than a resize, so that the old one is wiped.
        void *p = KVRL_MALLOC_ARRAY(count, 16);
        // The context has not been changed yet, so the old table stays usable after a failure.
        if (p == nullptr) {
            return nullptr;
        }
        std::memcpy(p, ctx->l, (size_t(ctx->l_index) + 1) * 16);
        KVRL_CLEAR_FREE(ctx->l, size_t(ctx->max_l_index) * 16);
        ctx->l = static_cast<unsigned char(*)[16]>(p);
        ctx->max_l_index = static_cast<uint32_t>(count);
    }
    // Each entry is the double of the one before, so the gap has to be filled in order.
    while (ctx->l_index < idx) {
        double_block(ctx->l[ctx->l_index + 1], ctx->l[ctx->l_index]);
        ctx->l_index++;
    }
    return ctx->l[idx];
}

// The largest ntz among the block numbers 1 to n: for n = 40 it is 5, needed by block 32.
unsigned floor_log2(uint64_t n) noexcept {
    unsigned r = 0;
    while (n >>= 1) {
        ++r;
    }
    return r;
}

// Returns 1, or 0 when the L table cannot grow. Calls can be chained while len is a multiple of
// 16; a partial block alters the offset for good, so it must come last in the message.
int crypt(OCB128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len, bool enc) noexcept {
    const Block e(ctx->encrypt, ctx->keyenc);
    const size_t blocks = len / 16;
    const uint64_t total = ctx->sess.blocks_processed + blocks;
    if (blocks != 0 && total <= 0xFFFFFFFFu && ctx->stream != nullptr) {
        // The bulk routine gets the bare table and cannot extend it, so every entry up to the last
        // block's need is made beforehand.
        if (lookup_l(ctx, floor_log2(total)) == nullptr) {
            return 0;
        }
        const Routine<ocb128_f> bulk(ctx->stream);
        bulk(in, out, blocks, enc ? ctx->keyenc : ctx->keydec, static_cast<size_t>(ctx->sess.blocks_processed + 1),
             ctx->sess.offset, static_cast<const unsigned char(*)[16]>(ctx->l), ctx->sess.checksum);
    } else {
        const Block d(ctx->decrypt, ctx->keydec);
        for (size_t i = 0; i < blocks; ++i) {
            const unsigned char *l = lookup_l(ctx, ntz(ctx->sess.blocks_processed + i + 1));
            if (l == nullptr) {
                return 0;
            }
            xor16(ctx->sess.offset, ctx->sess.offset, l);
            unsigned char tmp[16];
            xor16(tmp, in + 16 * i, ctx->sess.offset);
            if (enc) {
                // The checksum covers plaintext, so encryption reads it before out, which may be
                // the same buffer, is written; decryption has to wait until out holds it.
                xor16(ctx->sess.checksum, ctx->sess.checksum, in + 16 * i);
                e(tmp, tmp);
                xor16(out + 16 * i, tmp, ctx->sess.offset);
            } else {
                d(tmp, tmp);
                xor16(out + 16 * i, tmp, ctx->sess.offset);
                xor16(ctx->sess.checksum, ctx->sess.checksum, out + 16 * i);
            }
        }
    }
    const size_t r = len % 16;
    if (r != 0) {
        in += 16 * blocks;
        out += 16 * blocks;
        xor16(ctx->sess.offset, ctx->sess.offset, ctx->l_star);
        unsigned char pad[16];
        // The partial block is XORed with an encrypted pad, so decryption uses the encrypt
        // function and keyenc here too.
        e(ctx->sess.offset, pad);
        unsigned char p[16] = {};
        for (size_t b = 0; b < r; ++b) {
            const unsigned char c = in[b];
            out[b] = static_cast<unsigned char>(c ^ pad[b]);
            p[b] = enc ? c : out[b];
        }
        // The 0x80 byte marks where the plaintext ends, so tails differing only in trailing zeros
        // give different checksums. r is at most 15, so it fits.
        p[r] = 0x80;
        xor16(ctx->sess.checksum, ctx->sess.checksum, p);
    }
    ctx->sess.blocks_processed = total;
    return 1;
}

// Tag = E(checksum ^ offset ^ L_$) ^ sum, where sum is the hash of the AAD. It only reads the
// session, so finish and tag may both be called for one message.
void compute_tag(OCB128_CONTEXT *ctx, unsigned char tag[16]) noexcept {
    const Block e(ctx->encrypt, ctx->keyenc);
    unsigned char t[16];
    xor16(t, ctx->sess.checksum, ctx->sess.offset);
    xor16(t, t, ctx->l_dollar);
    e(t, t);
    xor16(tag, t, ctx->sess.sum);
}

}  // namespace

// Returns 0 only when the table cannot be allocated. The context stores the key pointers, not the
// keys, so both schedules must outlive it.
extern "C" int CRYPTO_ocb128_init(OCB128_CONTEXT *ctx, const void *keyenc, const void *keydec, block128_f encrypt,
                                  block128_f decrypt, ocb128_f stream) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->max_l_index = 5;
    ctx->l = static_cast<unsigned char(*)[16]>(KVRL_MALLOC_ARRAY(ctx->max_l_index, 16));
    if (ctx->l == nullptr) {
        return 0;
    }
    ctx->encrypt = encrypt;
    ctx->decrypt = decrypt;
    ctx->keyenc = keyenc;
    ctx->keydec = keydec;
    ctx->stream = stream;
    const Block e(encrypt, keyenc);
    // The memset left l_star zero, so this computes L_* = E(0), from which all other L values
    // follow by doubling.
    e(ctx->l_star, ctx->l_star);
    double_block(ctx->l_dollar, ctx->l_star);
    double_block(ctx->l[0], ctx->l_dollar);
    // L_0 to L_4 serve blocks 1 to 31; block 32 is the first to need L_5 and make the table grow.
    for (int i = 1; i < 5; ++i) {
        double_block(ctx->l[i], ctx->l[i - 1]);
    }
    ctx->l_index = 4;
    return 1;
}

extern "C" OCB128_CONTEXT *CRYPTO_ocb128_new(const void *keyenc, const void *keydec, block128_f encrypt,
                                             block128_f decrypt, ocb128_f stream) {
    auto *ctx = static_cast<OCB128_CONTEXT *>(KVRL_MALLOC(sizeof(OCB128_CONTEXT)));
    if (ctx != nullptr && CRYPTO_ocb128_init(ctx, keyenc, keydec, encrypt, decrypt, stream) == 0) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

// A null key argument keeps the source's key pointer. The L table is duplicated, so that each
// context frees its own.
extern "C" int CRYPTO_ocb128_copy_ctx(OCB128_CONTEXT *dest, OCB128_CONTEXT *src, const void *keyenc,
                                      const void *keydec) {
    std::memcpy(dest, src, sizeof *dest);
    if (keyenc != nullptr) {
        dest->keyenc = keyenc;
    }
    if (keydec != nullptr) {
        dest->keydec = keydec;
    }
    if (src->l != nullptr) {
        // Replaces the pointer that memcpy shared with src. If allocation fails it becomes null,
        // so cleaning up dest does not free the source's table.
        dest->l = static_cast<unsigned char(*)[16]>(KVRL_MALLOC_ARRAY(src->max_l_index, 16));
        if (dest->l == nullptr) {
            return 0;
        }
        std::memcpy(dest->l, src->l, (size_t(src->l_index) + 1) * 16);
    }
    return 1;
}

// Starts a message: clears offsets, checksum, AAD sum and block counts, so it must precede any AAD
// or data. The L values depend on the key alone and are kept. Returns 1, or -1 for a bad length.
extern "C" int CRYPTO_ocb128_setiv(OCB128_CONTEXT *ctx, const unsigned char *iv, size_t len, size_t taglen) {
    if (len < 1 || len > 15 || taglen < 1 || taglen > 16) {
        return -1;
    }
    std::memset(&ctx->sess, 0, sizeof ctx->sess);
    // RFC 7253 section 4.2: Nonce = num2str(TAGLEN mod 128, 7) || zeros || 1 || N.
    unsigned char nonce[16] = {};
    // A 16-byte tag gives 128 mod 128 = 0, a 12-byte tag 96 << 1 = 0xC0. The shift leaves the
    // lowest bit free for the marker 1, which lands in this byte when the IV has 15 bytes.
    nonce[0] = static_cast<unsigned char>(((taglen * 8) % 128) << 1);
    std::memcpy(nonce + 16 - len, iv, len);
    nonce[15 - len] |= 1;
    // The low six bits are taken out before encryption and choose instead where in the stretched
    // block the offset starts.
    const unsigned bottom = nonce[15] & 0x3f;
    nonce[15] &= 0xc0;
    unsigned char stretch[25];
    const Block e(ctx->encrypt, ctx->keyenc);
    e(nonce, stretch);
    for (int i = 0; i < 8; ++i) {
        stretch[16 + i] = static_cast<unsigned char>(stretch[i] ^ stretch[i + 1]);
    }
    stretch[24] = 0;
    const unsigned byte = bottom / 8;
    const unsigned bit = bottom % 8;
    // Takes 128 bits starting at bit bottom. For bottom = 13, byte is 1 and bit 5, so offset[0] is
    // stretch[1] << 5 | stretch[2] >> 3.
    for (int i = 0; i < 16; ++i) {
        ctx->sess.offset[i] = static_cast<unsigned char>(
            bit == 0 ? stretch[byte + i] : (stretch[byte + i] << bit | stretch[byte + i + 1] >> (8 - bit)));
    }
    return 1;
}

// Hashes AAD with its own offset, sum and block count, so it does not disturb the message state.
// As with data, only the last call may have a length that is not a multiple of 16.
extern "C" int CRYPTO_ocb128_aad(OCB128_CONTEXT *ctx, const unsigned char *aad, size_t len) {
    const Block e(ctx->encrypt, ctx->keyenc);
    const size_t blocks = len / 16;
    for (size_t i = 0; i < blocks; ++i) {
        const unsigned char *l = lookup_l(ctx, ntz(ctx->sess.blocks_hashed + i + 1));
        if (l == nullptr) {
            return 0;
        }
        xor16(ctx->sess.offset_aad, ctx->sess.offset_aad, l);
        unsigned char tmp[16];
        xor16(tmp, aad + 16 * i, ctx->sess.offset_aad);
        e(tmp, tmp);
        xor16(ctx->sess.sum, ctx->sess.sum, tmp);
    }
    const size_t r = len % 16;
    if (r != 0) {
        xor16(ctx->sess.offset_aad, ctx->sess.offset_aad, ctx->l_star);
        unsigned char tmp[16] = {};
        std::memcpy(tmp, aad + 16 * blocks, r);
        tmp[r] = 0x80;
        xor16(tmp, tmp, ctx->sess.offset_aad);
        e(tmp, tmp);
        xor16(ctx->sess.sum, ctx->sess.sum, tmp);
    }
    ctx->sess.blocks_hashed += blocks;
    return 1;
}

extern "C" int CRYPTO_ocb128_encrypt(OCB128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return crypt(ctx, in, out, len, true);
}

extern "C" int CRYPTO_ocb128_decrypt(OCB128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return crypt(ctx, in, out, len, false);
}

// Unlike the other calls, which return 1 on success, this gives 0 when the first len tag bytes
// match; -1 means a bad length.
extern "C" int CRYPTO_ocb128_finish(OCB128_CONTEXT *ctx, const unsigned char *tag, size_t len) {
    if (len < 1 || len > 16) {
        return -1;
    }
    unsigned char t[16];
    compute_tag(ctx, t);
    return CRYPTO_mem_differ(t, tag, len);
}

extern "C" int CRYPTO_ocb128_tag(OCB128_CONTEXT *ctx, unsigned char *tag, size_t len) {
    if (len < 1 || len > 16) {
        return -1;
    }
    unsigned char t[16];
    compute_tag(ctx, t);
    std::memcpy(tag, t, len);
    return 1;
}

extern "C" void CRYPTO_ocb128_cleanup(OCB128_CONTEXT *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->l != nullptr) {
        // Must precede the wipe below, which destroys the pointer and size used here. The
        // structure itself is not freed.
        KVRL_CLEAR_FREE(ctx->l, size_t(ctx->max_l_index) * 16);
    }
    KOVREL_mem_wipe(ctx, sizeof *ctx);
}
