// The Keccak sponge context: SHA-3, Keccak, SHAKE and the KMAC padding,
// with a squeeze that continues one output stream over repeated calls.
#include "internal/sha3.h"

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

constexpr KECCAK1600_METHOD kDigestMethod{keccak_method_absorb, keccak_method_final, nullptr};
constexpr KECCAK1600_METHOD kXofMethod{keccak_method_absorb, keccak_method_final, keccak_method_squeeze};

// The method records live in the opener's data, like every record the
// library hands out for others to store.
KVRL_OPENER_DATA kvrl::OpenerVar<KECCAK1600_METHOD> g_digest_method{kDigestMethod};
KVRL_OPENER_DATA kvrl::OpenerVar<KECCAK1600_METHOD> g_xof_method{kXofMethod};
KVRL_OPENER_DATA kvrl::OpenerVar<KECCAK1600_METHOD> g_shake256_method{kXofMethod};

// Pads the buffered input (FIPS 202 section 5.1 with the domain bits in the
// first pad byte) and absorbs the last block.  The rest of the block is
// zeroed here, so whatever the buffer held behind the fill count (the
// input of an earlier message, or a restored state) does not count.
void pad_and_absorb(KECCAK1600_CTX *ctx) noexcept {
    const size_t rate = ctx->rate;
    std::memset(ctx->block + ctx->fill, 0, rate - ctx->fill);
    ctx->block[ctx->fill] = ctx->pad_byte;
    ctx->block[rate - 1] |= 0x80;
    kvrl_keccak1600_absorb(ctx->lanes, ctx->block, rate, rate);
}

}  // namespace

extern "C" {

int kvrl_keccak_init(KECCAK1600_CTX *ctx, unsigned char pad, size_t bits, size_t outbits) {
    const uint32_t rate = (KVRL_KECCAK1600_WIDTH - 2 * static_cast<uint32_t>(bits)) / 8;
    // A rate of 0 would never absorb anything (bits 797 to 800).
    if (rate == 0 || rate > KVRL_KECCAK_MAX_RATE) {
        return 0;
    }
    kvrl::wipe_inline<sizeof ctx->lanes>(ctx->lanes);
    ctx->pad_byte = pad;
    ctx->phase = KVRL_KECCAK_PHASE_INIT;
    ctx->fill = 0;
    ctx->rate = rate;
    ctx->out_len = static_cast<uint32_t>(outbits / 8);
    return 1;
}

int kvrl_sha3_init(KECCAK1600_CTX *ctx, unsigned char pad, size_t bits) {
    return kvrl_keccak_init(ctx, pad, bits, bits);
}

void kvrl_sha3_reset(KECCAK1600_CTX *ctx) {
    kvrl::wipe_inline<sizeof ctx->lanes>(ctx->lanes);
    ctx->phase = KVRL_KECCAK_PHASE_INIT;
    ctx->fill = 0;
}

KECCAK1600_CTX *kvrl_shake256_new(void) {
    auto *ctx = static_cast<KECCAK1600_CTX *>(KVRL_ZALLOC(sizeof(KECCAK1600_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->pad_byte = 0x1f;
    ctx->rate = 136;
    ctx->out_len = KVRL_KECCAK_XOF_LEN;
    ctx->fill = 0;
    ctx->phase = KVRL_KECCAK_PHASE_INIT;
    ctx->meth = *g_shake256_method;
    return ctx;
}

const KECCAK1600_METHOD *kvrl_keccak_digest_method(void) { return &*g_digest_method; }
const KECCAK1600_METHOD *kvrl_keccak_xof_method(void) { return &*g_xof_method; }
const KECCAK1600_METHOD *kvrl_keccak_shake256_method(void) { return &*g_shake256_method; }

int kvrl_sha3_update(KECCAK1600_CTX *ctx, const void *data, size_t len) {
    if (len == 0) {
        return 1;
    }
    if (ctx->phase == KVRL_KECCAK_PHASE_FINAL || ctx->phase == KVRL_KECCAK_PHASE_SQUEEZE) {
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t rate = ctx->rate;
    if (ctx->fill != 0) {
        const size_t room = rate - ctx->fill;
        if (len < room) {
            std::memcpy(ctx->block + ctx->fill, p, len);
            ctx->fill += static_cast<uint32_t>(len);
            return 1;
        }
        std::memcpy(ctx->block + ctx->fill, p, room);
        kvrl::call_app(ctx->meth.absorb, ctx, static_cast<const void *>(ctx->block), rate);
        ctx->fill = 0;
        ctx->phase = KVRL_KECCAK_PHASE_ABSORB;
        p += room;
        len -= room;
    }
    const size_t left = kvrl::call_app(ctx->meth.absorb, ctx, static_cast<const void *>(p), len);
    if (len >= rate) {
        ctx->phase = KVRL_KECCAK_PHASE_ABSORB;
    }
    if (left != 0) {
        std::memcpy(ctx->block, p + len - left, left);
        ctx->fill = static_cast<uint32_t>(left);
    }
    return 1;
}

int kvrl_sha3_final(KECCAK1600_CTX *ctx, uint8_t *out, size_t len) {
    if (ctx->phase == KVRL_KECCAK_PHASE_FINAL || ctx->phase == KVRL_KECCAK_PHASE_SQUEEZE) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    const int r = kvrl::call_app(ctx->meth.final, ctx, out, len);
    ctx->phase = KVRL_KECCAK_PHASE_FINAL;
    return r;
}

int kvrl_sha3_squeeze(KECCAK1600_CTX *ctx, uint8_t *out, size_t len) {
    if (ctx->phase == KVRL_KECCAK_PHASE_FINAL) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    // The records of the fixed-length digests have no squeeze.
    if (ctx->meth.squeeze == nullptr) {
        return 0;
    }
    const int r = kvrl::call_app(ctx->meth.squeeze, ctx, out, len);
    ctx->phase = KVRL_KECCAK_PHASE_SQUEEZE;
    return r;
}

size_t keccak_method_absorb(KECCAK1600_CTX *ctx, const void *data, size_t len) {
    return kvrl_keccak1600_absorb(ctx->lanes, static_cast<const uint8_t *>(data), len, ctx->rate);
}

int keccak_method_final(KECCAK1600_CTX *ctx, uint8_t *out, size_t len) {
    pad_and_absorb(ctx);
    // The last message bytes do not stay in the context.
    kvrl::wipe_inline<sizeof ctx->block>(ctx->block);
    kvrl_keccak1600_squeeze(ctx->lanes, out, len, ctx->rate, 0);
    return 1;
}

int keccak_method_squeeze(KECCAK1600_CTX *ctx, uint8_t *out, size_t len) {
    const size_t rate = ctx->rate;
    int next;
    if (ctx->phase != KVRL_KECCAK_PHASE_SQUEEZE) {
        pad_and_absorb(ctx);
        ctx->fill = 0;
        next = 0;
    } else {
        next = 1;
        if (ctx->fill != 0) {
            const size_t m = ctx->fill < len ? ctx->fill : len;
            std::memcpy(out, ctx->block + rate - ctx->fill, m);
            out += m;
            len -= m;
            ctx->fill -= static_cast<uint32_t>(m);
        }
    }
    if (len == 0) {
        return 1;
    }
    if (len >= rate) {
        const size_t whole = rate * (len / rate);
        kvrl_keccak1600_squeeze(ctx->lanes, out, whole, rate, next);
        out += whole;
        len -= whole;
        if (len == 0) {
            return 1;
        }
        next = 1;
    }
    kvrl_keccak1600_squeeze(ctx->lanes, ctx->block, rate, rate, next);
    std::memcpy(out, ctx->block, len);
    ctx->fill = static_cast<uint32_t>(rate - len);
    return 1;
}

}  // extern "C"
