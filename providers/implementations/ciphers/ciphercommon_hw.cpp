// The mode routines of the block ciphers' routine tables: each runs one
// mode of SP 800-38A over a run of bytes with the context's block function,
// its optional bulk routine and its mode state (iv, num, partial_block).
#include "ciphercommon.h"

#include <cstring>

namespace {

// Runs a mode primitive that keeps its keystream position in an int,
// carrying the context's num through it.
template <class F>
void with_num(PROV_CIPHER_CTX *ctx, F f) {
    // The position within the keystream block has to survive between calls. After 20 bytes of OFB
    // with a 16-byte block it is 4, and the next call goes on from byte 4 of that block.
    int num = static_cast<int>(ctx->num);
    f(&num);
    ctx->num = static_cast<uint32_t>(num);
}

// Runs a mode routine over a run in pieces (see kvrl::ciphers::in_pieces).
template <class F>
int chunked(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len, F f) {
    (void)kvrl::ciphers::in_pieces(out, in, len, [ctx, f](unsigned char *o, const unsigned char *i, size_t n) {
        // The result of f is dropped, as the generic routines passed in below return 1 in every
        // case. Each piece continues from the IV and num that the one before it left in the
        // context.
        f(ctx, o, i, n);
        return true;
    });
    return 1;
}

}  // namespace

extern "C" {

// The bulk routine takes the direction as an argument, whereas the fallback needs a separate
// primitive for each. When decrypting, block_fn and the key schedule must already be the
// decrypting ones. The primitives leave the last ciphertext block in ctx->iv, so a later call
// continues the chain.
int kvrl_cipher_hw_generic_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    if (ctx->stream_fn.cbc != nullptr) {
        ctx->stream_fn.cbc(in, out, len, ctx->key_schedule, ctx->iv, ctx->encrypting);
    } else if (ctx->encrypting) {
        CRYPTO_cbc128_encrypt(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn);
    } else {
        CRYPTO_cbc128_decrypt(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn);
    }
    return 1;
}

int kvrl_cipher_hw_generic_ecb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    const size_t b = ctx->block_size;
    // Less than one block is a success that writes nothing.
    if (len < b) {
        return 1;
    }
    if (ctx->stream_fn.ecb != nullptr) {
        ctx->stream_fn.ecb(in, out, len, ctx->key_schedule, ctx->encrypting);
        return 1;
    }
    // Only whole blocks are processed: with 16-byte blocks and len = 40, the loop runs at 0 and 16
    // and leaves the last 8 bytes untouched.
    for (size_t i = 0; i + b <= len; i += b) {
        ctx->block_fn(in + i, out + i, ctx->key_schedule);
    }
    return 1;
}

// No direction is passed, since OFB XORs the same keystream in both.
int kvrl_cipher_hw_generic_ofb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    with_num(ctx,
             [&](int *num) { CRYPTO_ofb128_encrypt(in, out, len, ctx->key_schedule, ctx->iv, num, ctx->block_fn); });
    return 1;
}

// CFB runs the block cipher forwards in both directions, so block_fn must be the encrypting one
// even for decryption. The flag tells the primitive which side is the ciphertext to feed back.
int kvrl_cipher_hw_generic_cfb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    with_num(ctx, [&](int *num) {
        CRYPTO_cfb128_encrypt(in, out, len, ctx->key_schedule, ctx->iv, num, ctx->encrypting, ctx->block_fn);
    });
    return 1;
}

int kvrl_cipher_hw_generic_cfb8(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    with_num(ctx, [&](int *num) {
        CRYPTO_cfb128_8_encrypt(in, out, len, ctx->key_schedule, ctx->iv, num, ctx->encrypting, ctx->block_fn);
    });
    return 1;
}

int kvrl_cipher_hw_generic_cfb1(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    with_num(ctx, [&](int *num) {
        // Here len already counts bits and goes through unchanged.
        if (ctx->use_bits) {
            CRYPTO_cfb128_1_encrypt(in, out, len, ctx->key_schedule, ctx->iv, num, ctx->encrypting, ctx->block_fn);
            return;
        }
        // Bytes, passed as bits in pieces whose bit count fits 32 bits.
        constexpr size_t kMaxBytes = size_t{1} << 28;
        // 2^28 bytes are 2^31 bits. For len = 2^28 + 5 the loop passes one such piece, and the
        // call after it passes the remaining 40 bits.
        while (len >= kMaxBytes) {
            CRYPTO_cfb128_1_encrypt(in, out, kMaxBytes * 8, ctx->key_schedule, ctx->iv, num, ctx->encrypting,
                                    ctx->block_fn);
            len -= kMaxBytes;
            in += kMaxBytes;
            out += kMaxBytes;
        }
        if (len > 0) {
            CRYPTO_cfb128_1_encrypt(in, out, len * 8, ctx->key_schedule, ctx->iv, num, ctx->encrypting, ctx->block_fn);
        }
    });
    return 1;
}

int kvrl_cipher_hw_generic_ctr(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    // The CTR primitives take an unsigned position, so with_num, which hands out an int, does not
    // fit here.
    unsigned int num = ctx->num;
    // A bulk routine of this kind counts in the low 32 bits only, and the ctr32 primitive carries
    // into the upper 96 when they wrap. In both branches partial_block keeps the keystream of an
    // unfinished block, which num indexes on the next call.
    if (ctx->stream_fn.ctr != nullptr) {
        CRYPTO_ctr128_encrypt_ctr32(in, out, len, ctx->key_schedule, ctx->iv, ctx->partial_block, &num,
                                    ctx->stream_fn.ctr);
    } else {
        CRYPTO_ctr128_encrypt(in, out, len, ctx->key_schedule, ctx->iv, ctx->partial_block, &num, ctx->block_fn);
    }
    ctx->num = num;
    return 1;
}

// This and the chunked routines below give the same bytes as their generic counterparts, because
// the chaining state lives in the context and not in the call.
int kvrl_cipher_hw_chunked_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return chunked(ctx, out, in, len, kvrl_cipher_hw_generic_cbc);
}

int kvrl_cipher_hw_chunked_ofb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return chunked(ctx, out, in, len, kvrl_cipher_hw_generic_ofb128);
}

int kvrl_cipher_hw_chunked_cfb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return chunked(ctx, out, in, len, kvrl_cipher_hw_generic_cfb128);
}

int kvrl_cipher_hw_chunked_cfb8(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return chunked(ctx, out, in, len, kvrl_cipher_hw_generic_cfb8);
}

}  // extern "C"
