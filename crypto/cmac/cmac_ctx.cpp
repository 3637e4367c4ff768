// CMAC (SP 800-38B) through an envelope cipher context: the context runs
// the named cipher in CBC mode with a zero IV, and its chaining value is
// the running MAC state.
//
// CT: the subkey derivation and the final XOR are straight-line; the
// branches depend on lengths only.
#include "internal/cmac.h"

#include <kovrel/evp.h>

#include "internal/ct.h"
#include "internal/evp.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::cmac {
namespace {

constexpr unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};
// CBC encryption writes out each ciphertext block although just the last one matters; a burst
// takes 128 blocks of 16 bytes or 256 of 8.
constexpr size_t kBurst = 2048;

// One doubling: in shifted left by one bit, Rb folded in when the top bit
// was set (0x87 for 16-byte blocks, 0x1B for 8-byte ones), without a
// branch on the key-derived bit.
void make_k(unsigned char *out, const unsigned char *in, size_t b) {
    // Doubling the 16-byte block 80 00 ... 00 shifts the one set bit out and folds in 0x87, giving
    // 00 ... 00 87. The top bit is read before the loop, since the shift drops it.
    const auto carry = ct::Mask<unsigned char>::from_bit(static_cast<unsigned char>(in[0] >> 7));
    for (size_t i = 0; i + 1 < b; ++i) {
        out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[b - 1] = static_cast<unsigned char>((in[b - 1] << 1) ^ carry.if_set(b == 16 ? 0x87 : 0x1B));
}

int block_size(const CMAC_CTX *ctx) { return EVP_CIPHER_CTX_get_block_size(ctx->cctx); }

// Encrypts len bytes (whole blocks) through the context.
[[nodiscard]] bool encrypt(CMAC_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    // The chaining value lives inside cctx and moves on with each call, so callers pass message
    // blocks as they are and do not XOR tbl in themselves.
    return EVP_Cipher(ctx->cctx, out, in, static_cast<unsigned int>(len)) > 0;
}

}  // namespace
}  // namespace kvrl::cmac

using namespace kvrl::cmac;

extern "C" {

CMAC_CTX *kvrl_cmac_ctx_new(void) {
    auto *ctx = static_cast<CMAC_CTX *>(KVRL_ZALLOC(sizeof(CMAC_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->cctx = EVP_CIPHER_CTX_new();
    if (ctx->cctx == nullptr) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    // In zeroed memory nlast_block would read 0, a keyed context with nothing pending, so the
    // unkeyed mark has to be set by hand.
    ctx->nlast_block = -1;
    return ctx;
}

// Leaves cctx allocated but empty: the context can be keyed again, though the next init has to
// name a cipher because the reset dropped the old one.
void kvrl_cmac_ctx_cleanup(CMAC_CTX *ctx) {
    EVP_CIPHER_CTX_reset(ctx->cctx);
    KOVREL_mem_wipe(ctx->tbl, sizeof ctx->tbl);
    KOVREL_mem_wipe(ctx->k1, sizeof ctx->k1);
    KOVREL_mem_wipe(ctx->k2, sizeof ctx->k2);
    KOVREL_mem_wipe(ctx->last_block, sizeof ctx->last_block);
    ctx->nlast_block = -1;
}

void kvrl_cmac_ctx_free(CMAC_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    kvrl_cmac_ctx_cleanup(ctx);
    EVP_CIPHER_CTX_free(ctx->cctx);
    KVRL_CLEAR_FREE(ctx, sizeof *ctx);
}

EVP_CIPHER_CTX *kvrl_cmac_ctx_get0_cipher_ctx(CMAC_CTX *ctx) { return ctx->cctx; }

// out must already have a cctx of its own. The chaining value travels with the cipher context; of
// each buffer just the first b bytes are copied, as nothing past one block is used.
int kvrl_cmac_ctx_copy(CMAC_CTX *out, const CMAC_CTX *in) {
    if (in->nlast_block == -1) {
        return 0;
    }
    const int b = EVP_CIPHER_CTX_get_block_size(in->cctx);
    if (b <= 0 || EVP_CIPHER_CTX_copy(out->cctx, in->cctx) == 0) {
        return 0;
    }
    const auto n = static_cast<size_t>(b);
    std::memcpy(out->k1, in->k1, n);
    std::memcpy(out->k2, in->k2, n);
    std::memcpy(out->tbl, in->tbl, n);
    std::memcpy(out->last_block, in->last_block, n);
    out->nlast_block = in->nlast_block;
    return 1;
}

// Keying may be done in stages: a cipher alone is stored and leaves the context unkeyed, a later
// call with the key alone completes it, and one call may bring both. With neither and keylen 0 the
// context is restarted for a new message.
int kvrl_cmac_init_ex(CMAC_CTX *ctx, const void *key, size_t keylen, const EVP_CIPHER *cipher,
                      const KVRL_PARAM *params) {
    if (key == nullptr && cipher == nullptr) {
        if (keylen != 0) {
            return 1;
        }
        // A new message under the same key.
        if (ctx->nlast_block == -1 || EVP_EncryptInit_ex2(ctx->cctx, nullptr, nullptr, kZeroIv, params) == 0) {
            return 0;
        }
        const int b = block_size(ctx);
        if (b == 0) {
            return 0;
        }
        std::memset(ctx->tbl, 0, static_cast<size_t>(b));
        ctx->nlast_block = 0;
        return 1;
    }
    if (cipher != nullptr) {
        ctx->nlast_block = -1;
        if (EVP_EncryptInit_ex2(ctx->cctx, cipher, nullptr, nullptr, params) == 0) {
            return 0;
        }
    }
    if (key == nullptr) {
        return 1;
    }
    // The mark stays at -1 until the last step below has worked, so after any failure update,
    // final, copy and resume refuse the context.
    ctx->nlast_block = -1;
    if (EVP_CIPHER_CTX_get0_cipher(ctx->cctx) == nullptr || static_cast<int>(keylen) < 0 ||
        EVP_CIPHER_CTX_set_key_length(ctx->cctx, static_cast<int>(keylen)) == 0 ||
        EVP_EncryptInit_ex2(ctx->cctx, nullptr, static_cast<const unsigned char *>(key), kZeroIv, params) == 0) {
        return 0;
    }
    // A block size of 0 would leave no last byte for the subkeys, and one
    // above the buffers' 32 bytes would overrun them: both fail like a
    // negative one.
    const int b = block_size(ctx);
    if (b <= 0 || static_cast<size_t>(b) > sizeof ctx->tbl) {
        return 0;
    }
    const auto n = static_cast<size_t>(b);
    // Under a zero IV the CBC encryption of one zero block equals the bare block cipher applied to
    // zero, the value from which the subkeys are doubled.
    if (!encrypt(ctx, ctx->tbl, kZeroIv, n)) {
        return 0;
    }
    make_k(ctx->k1, ctx->tbl, n);
    make_k(ctx->k2, ctx->k1, n);
    KOVREL_mem_wipe(ctx->tbl, n);
    // The derivation left its ciphertext as the chaining value in cctx; without this reset the
    // first message block would be chained to it and the MAC would be wrong.
    if (EVP_EncryptInit_ex2(ctx->cctx, nullptr, nullptr, kZeroIv, params) == 0) {
        return 0;
    }
    std::memset(ctx->tbl, 0, n);
    ctx->nlast_block = 0;
    return 1;
}

int kvrl_cmac_init(CMAC_CTX *ctx, const void *key, size_t keylen, const EVP_CIPHER *cipher, void *reserved) {
    return reserved != nullptr ? 0 : kvrl_cmac_init_ex(ctx, key, keylen, cipher, nullptr);
}

int kvrl_cmac_update(CMAC_CTX *ctx, const void *vin, size_t len) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    const int bs = block_size(ctx);
    if (bs <= 0) {
        return 0;
    }
    const auto b = static_cast<size_t>(bs);
    const auto *in = static_cast<const unsigned char *>(vin);
    // A block completed here is encrypted only if input remains; otherwise it stays pending with
    // nlast_block equal to b, because final must know which block is the last.
    if (ctx->nlast_block > 0) {
        const size_t have = static_cast<size_t>(ctx->nlast_block);
        const size_t take = std::min(b - have, len);
        std::memcpy(ctx->last_block + have, in, take);
        ctx->nlast_block += static_cast<int>(take);
        in += take;
        len -= take;
        if (len == 0) {
            return 1;
        }
        if (!encrypt(ctx, ctx->tbl, ctx->last_block, b)) {
            return 0;
        }
    }
    // Every whole block but the last, in bursts; only the last ciphertext
    // block is kept.
    size_t nblocks = (len - 1) / b;
    // Rounding (len - 1) / b down holds back the last block even when it is full: with b = 16, 32
    // bytes give 1 block now and 16 pending, 33 bytes give 2 and 1 pending.
    if (nblocks > 0) {
        kvrl::Wiped<unsigned char[kBurst]> burst;
        const size_t per = b <= kBurst ? kBurst / b : 0;
        while (nblocks > 0) {
            if (per == 0) {
                if (!encrypt(ctx, ctx->tbl, in, b)) {
                    return 0;
                }
                in += b;
                len -= b;
                --nblocks;
                continue;
            }
            const size_t now = std::min(nblocks, per);
            if (!encrypt(ctx, burst.v, in, now * b)) {
                return 0;
            }
            // The last ciphertext block of the burst is the running MAC state; resume needs it in
            // tbl.
            std::memcpy(ctx->tbl, burst.v + (now - 1) * b, b);
            in += now * b;
            len -= now * b;
            nblocks -= now;
        }
    }
    std::memcpy(ctx->last_block, in, len);
    ctx->nlast_block = static_cast<int>(len);
    return 1;
}

// With out null this only reports the MAC length and leaves the state alone; otherwise out must
// have room for a whole cipher block.
int kvrl_cmac_final(CMAC_CTX *ctx, unsigned char *out, size_t *outlen) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    const int bs = block_size(ctx);
    if (bs <= 0) {
        return 0;
    }
    const auto b = static_cast<size_t>(bs);
    if (outlen != nullptr) {
        *outlen = b;
    }
    if (out == nullptr) {
        return 1;
    }
    const auto lb = static_cast<size_t>(ctx->nlast_block);
    if (lb == b) {
        for (size_t i = 0; i < b; ++i) {
            out[i] = static_cast<unsigned char>(ctx->last_block[i] ^ ctx->k1[i]);
        }
    } else {
        // The padding goes into last_block behind the pending bytes, but nlast_block keeps its
        // value, so an update after resume overwrites the padding with message bytes.
        ctx->last_block[lb] = 0x80;
        if (b > lb + 1) {
            std::memset(ctx->last_block + lb + 1, 0, b - lb - 1);
        }
        for (size_t i = 0; i < b; ++i) {
            out[i] = static_cast<unsigned char>(ctx->last_block[i] ^ ctx->k2[i]);
        }
    }
    // The cipher context XORs in the chaining value itself. On failure out may still hold the last
    // block mixed with a subkey, hence the wipe.
    if (!encrypt(ctx, out, out, b)) {
        KOVREL_mem_wipe(out, b);
        return 0;
    }
    return 1;
}

// final moved the chaining value in cctx on to the MAC, while tbl still has the value from before
// the last block. Loading tbl as the IV lets update go on as if final had not been called.
int kvrl_cmac_resume(CMAC_CTX *ctx) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    return EVP_EncryptInit_ex2(ctx->cctx, nullptr, nullptr, ctx->tbl, nullptr);
}

}  // extern "C"
