// CCM (SP 800-38C, RFC 3610) over any 16-byte block function.  The tag is
// produced here and compared by the caller.
#include "internal/modes.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

using kvrl::modes::Block;
using kvrl::modes::Routine;

namespace {

// Ceiling for ctx->blocks, the running count of block function calls. Only CRYPTO_ccm128_init
// resets that count, so it adds up over all messages encrypted under one init.
constexpr uint64_t kMaxBlocks = uint64_t(1) << 61;

void increment64(unsigned char *counter) noexcept {  // bytes 8-15, big-endian
    kvrl::store_be64(counter + 8, kvrl::load_be64(counter + 8) + 1);
}

// Steps shared by both directions: start the MAC when no AAD was given,
// turn nonce into counter block A1 and check the length.
bool begin(CCM128_CONTEXT *ctx, const Block &e, size_t len, unsigned char &flags0, uint64_t &counted) noexcept {
    // The flags byte is handed back to the caller because the counter block needs its own value
    // here; end() puts it back.
    flags0 = ctx->nonce[0];
    counted = 0;
    // Bit 0x40 is set by CRYPTO_ccm128_aad, which has then already encrypted this first block into
    // cmac. Doing it again would discard the MAC of the AAD.
    if ((flags0 & 0x40) == 0) {
        e(ctx->nonce, ctx->cmac);
        counted = 1;
    }
    const unsigned L = (flags0 & 7) + 1;
    ctx->nonce[0] = static_cast<unsigned char>(flags0 & 7);
    // The last L bytes hold the message length from setiv. They are read out big-endian and
    // cleared in the same pass, as the counter takes their place.
    uint64_t n = 0;
    for (unsigned i = 16 - L; i < 16; ++i) {
        n = (n << 8) | ctx->nonce[i];
        ctx->nonce[i] = 0;
    }
    // Data starts at counter 1; counter 0 is kept for masking the tag in end().
    ctx->nonce[15] = 1;
    return n == len;
}

// Encrypts the counter block with counter 0 and XORs it into the MAC to form the tag. Restoring
// flags0 lets CRYPTO_ccm128_tag read the tag length and a later setiv reuse the context.
void end(CCM128_CONTEXT *ctx, const Block &e, unsigned char flags0) noexcept {
    const unsigned L = (flags0 & 7) + 1;
    for (unsigned i = 16 - L; i < 16; ++i) {
        ctx->nonce[i] = 0;
    }
    unsigned char s0[16];
    e(ctx->nonce, s0);
    for (int b = 0; b < 16; ++b) {
        ctx->cmac[b] ^= s0[b];
    }
    ctx->nonce[0] = flags0;
}

// Handles a whole message in one call, since len must equal the length given to setiv. Returns 0,
// -1 for a length mismatch or -2 past the block limit; both failures come before out is written.
int crypt(CCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len, ccm128_f stream,
          bool enc) noexcept {
    const Block e(ctx->block, ctx->key);
    unsigned char flags0;
    uint64_t counted;
    const bool length_ok = begin(ctx, e, len, flags0, counted);
    if (enc) {
        ctx->blocks += counted;
    }
    if (!length_ok) {
        return -1;
    }
    if (enc) {
        // Two calls per started block (MAC and key stream) plus one for the tag mask: len = 20
        // gives 35 >> 3 = 4, then | 1 = 5, which is 2 * 2 + 1.
        ctx->blocks += ((uint64_t(len) + 15) >> 3) | 1;
        if (ctx->blocks > kMaxBlocks) {
            return -2;
        }
    }
    const size_t whole = len / 16;
    kvrl::Wiped<unsigned char[16]> keystream;
    auto &ks = keystream.v;
    if (stream != nullptr && whole != 0) {
        const Routine<ccm128_f> bulk(stream);
        bulk(in, out, whole, ctx->key, static_cast<const unsigned char *>(ctx->nonce), ctx->cmac);
        in += 16 * whole;
        out += 16 * whole;
        len -= 16 * whole;
        // The bulk routine gets the nonce as const, so the counter is moved past its blocks here.
        // Without a tail this is unneeded, because end() clears the counter.
        if (len != 0) {
            kvrl::store_be64(ctx->nonce + 8, kvrl::load_be64(ctx->nonce + 8) + whole);
        }
    } else {
        for (; len >= 16; len -= 16, in += 16, out += 16) {
            // The MAC covers plaintext, so encryption absorbs in before out is written, which
            // matters when the two are the same buffer; decryption absorbs out afterwards.
            if (enc) {
                for (int b = 0; b < 16; ++b) {
                    ctx->cmac[b] ^= in[b];
                }
                e(ctx->cmac, ctx->cmac);
            }
            e(ctx->nonce, ks);
            increment64(ctx->nonce);
            for (int b = 0; b < 16; ++b) {
                out[b] = static_cast<unsigned char>(in[b] ^ ks[b]);
            }
            if (!enc) {
                for (int b = 0; b < 16; ++b) {
                    ctx->cmac[b] ^= out[b];
                }
                e(ctx->cmac, ctx->cmac);
            }
        }
    }
    if (len != 0) {
        e(ctx->nonce, ks);
        // Only len bytes are XORed into cmac, which equals padding the last plaintext block with
        // zeros.
        for (size_t b = 0; b < len; ++b) {
            const unsigned char p = enc ? in[b] : static_cast<unsigned char>(in[b] ^ ks[b]);
            ctx->cmac[b] ^= p;
            out[b] = enc ? static_cast<unsigned char>(in[b] ^ ks[b]) : p;
        }
        e(ctx->cmac, ctx->cmac);
    }
    end(ctx, e, flags0);
    return 0;
}

}  // namespace

extern "C" void CRYPTO_ccm128_init(CCM128_CONTEXT *ctx, unsigned int M, unsigned int L, const void *key,
                                   block128_f block) {
    std::memset(ctx->nonce, 0, sizeof ctx->nonce);
    // Bits 3-5 hold (M - 2) / 2 and bits 0-2 hold L - 1: M = 16, L = 3 gives 0x3A.
    ctx->nonce[0] = static_cast<unsigned char>((((M - 2) / 2) & 7) << 3 | ((L - 1) & 7));
    ctx->blocks = 0;
    ctx->block = block;
    // Only the pointer is kept, so the key schedule must outlive the context.
    ctx->key = key;
}

extern "C" int CRYPTO_ccm128_setiv(CCM128_CONTEXT *ctx, const unsigned char *nonce, size_t nlen, size_t mlen) {
    const unsigned L = (ctx->nonce[0] & 7) + 1;
    if (nlen < 15 - L) {
        return -1;
    }
    // Drops the AAD mark left by a previous message.
    ctx->nonce[0] &= static_cast<unsigned char>(~0x40);
    std::memset(ctx->nonce + 8, 0, 8);
    // Lengths are 32-bit counts: a longer one (a 64-bit host's) is cut
    // here and refused as a mismatch by encrypt and decrypt.
    kvrl::store_be32(ctx->nonce + 12, static_cast<uint32_t>(mlen));
    // Copied after the length so that the nonce overwrites what doesn't fit in L bytes. With L = 2
    // it fills bytes 1-13, and a length of 65536 leaves 0 in bytes 14-15, which begin() refuses.
    std::memcpy(ctx->nonce + 1, nonce, 15 - L);
    return 0;
}

// Call at most once per message, after setiv and before the data, with all the AAD: each call
// restarts cmac and writes a length prefix.
extern "C" void CRYPTO_ccm128_aad(CCM128_CONTEXT *ctx, const unsigned char *aad, size_t alen) {
    if (alen == 0) {
        return;
    }
    const Block e(ctx->block, ctx->key);
    // Set before the encryption below, as the flag is part of the block being authenticated.
    ctx->nonce[0] |= 0x40;
    e(ctx->nonce, ctx->cmac);
    ctx->blocks++;
    unsigned i;
    if (alen < 0xFF00) {
        ctx->cmac[0] ^= static_cast<unsigned char>(alen >> 8);
        ctx->cmac[1] ^= static_cast<unsigned char>(alen);
        // i counts the prefix bytes already in the block, so the first block takes only 14 bytes
        // of AAD here.
        i = 2;
    } else {
        ctx->cmac[0] ^= 0xFF;
        ctx->cmac[1] ^= 0xFE;
        const uint64_t a = alen;
        // Only a 64-bit host reaches more than 2^32 - 1 bytes: its length
        // takes RFC 3610's 8-byte form (0xFF 0xFF), since the 4-byte form
        // would cut it and give a wrong tag.
        if (a > 0xFFFFFFFFu) {
            // Turns the 0xFE just mixed in into 0xFF.
            ctx->cmac[1] ^= 0x01;
            for (int b = 0; b < 8; ++b) {
                ctx->cmac[2 + b] ^= static_cast<unsigned char>(a >> (56 - 8 * b));
            }
            i = 10;
        } else {
            for (int b = 0; b < 4; ++b) {
                ctx->cmac[2 + b] ^= static_cast<unsigned char>(a >> (24 - 8 * b));
            }
            i = 6;
        }
    }
    while (alen != 0) {
        for (; i < 16 && alen != 0; ++i, --alen) {
            ctx->cmac[i] ^= *aad++;
        }
        e(ctx->cmac, ctx->cmac);
        ctx->blocks++;
        i = 0;
    }
}

extern "C" int CRYPTO_ccm128_encrypt(CCM128_CONTEXT *ctx, const unsigned char *inp, unsigned char *out, size_t len) {
    return crypt(ctx, inp, out, len, nullptr, true);
}

extern "C" int CRYPTO_ccm128_decrypt(CCM128_CONTEXT *ctx, const unsigned char *inp, unsigned char *out, size_t len) {
    return crypt(ctx, inp, out, len, nullptr, false);
}

extern "C" int CRYPTO_ccm128_encrypt_ccm64(CCM128_CONTEXT *ctx, const unsigned char *inp, unsigned char *out,
                                           size_t len, ccm128_f stream) {
    return crypt(ctx, inp, out, len, stream, true);
}

// crypt passes stream no direction, so the caller must supply a routine that decrypts and MACs its
// output.
extern "C" int CRYPTO_ccm128_decrypt_ccm64(CCM128_CONTEXT *ctx, const unsigned char *inp, unsigned char *out,
                                           size_t len, ccm128_f stream) {
    return crypt(ctx, inp, out, len, stream, false);
}

// Valid after a successful encrypt or decrypt. len must be exactly the M given to init, otherwise
// nothing is copied and 0 is returned.
extern "C" size_t CRYPTO_ccm128_tag(CCM128_CONTEXT *ctx, unsigned char *tag, size_t len) {
    const unsigned M = ((ctx->nonce[0] >> 3) & 7) * 2 + 2;
    if (len != M) {
        return 0;
    }
    std::memcpy(tag, ctx->cmac, M);
    return M;
}
