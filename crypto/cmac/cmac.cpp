// CMAC (SP 800-38B) over a 16-byte block function.
//
// CT: no branch or index depends on the key or the message bytes; only
// lengths are visible.
#include "internal/cmac.h"

#include "internal/modes.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <algorithm>
#include <cstring>

using kvrl::modes::Block;
using kvrl::modes::xor16;

namespace {

// SP 800-38B section 6.1: the subkeys are doublings (Rb = 0x87).
void make_k(unsigned char out[16], const unsigned char in[16]) noexcept { kvrl::modes::double_block(out, in); }

}  // namespace

// The key pointer is stored, not copied, so the caller must keep what it points to alive until the
// last final. nlast_block counts the pending bytes and, as -1, marks an unkeyed context; it leaves
// -1 only after both subkeys are stored.
extern "C" int kvrl_cmac_core_init(KVRL_CMAC_CORE *ctx, block128_f block, const void *key) {
    ctx->nlast_block = -1;
    if (block == nullptr) {
        return 0;
    }
    ctx->block = block;
    ctx->key = key;
    kvrl::Wiped<unsigned char[16]> subkey_base;
    auto &l = subkey_base.v;
    const Block e(block, key);
    // CMAC derives its subkeys from the encrypted zero block, so l has to hold zeros before this
    // call; k1 is the result doubled once, k2 doubled twice.
    e(l, l);
    make_k(ctx->k1, l);
    make_k(ctx->k2, ctx->k1);
    std::memset(ctx->tbl, 0, 16);
    ctx->nlast_block = 0;
    return 1;
}

extern "C" int kvrl_cmac_core_restart(KVRL_CMAC_CORE *ctx) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    std::memset(ctx->tbl, 0, 16);
    ctx->nlast_block = 0;
    return 1;
}

extern "C" int kvrl_cmac_core_update(KVRL_CMAC_CORE *ctx, const unsigned char *in, size_t len) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    const Block e(ctx->block, ctx->key);
    // A filled block is encrypted only when more input follows: with 10 bytes pending, 6 more
    // leave nlast_block at 16, while 7 more encrypt the block and leave 1 pending.
    if (ctx->nlast_block > 0) {
        const size_t take = std::min<size_t>(16 - static_cast<size_t>(ctx->nlast_block), len);
        std::memcpy(ctx->last_block + ctx->nlast_block, in, take);
        ctx->nlast_block += static_cast<int>(take);
        in += take;
        len -= take;
        if (len == 0) {
            return 1;
        }
        xor16(ctx->tbl, ctx->tbl, ctx->last_block);
        e(ctx->tbl, ctx->tbl);
    }
    // Every complete block but the last; the last stays pending for final.
    while (len > 16) {
        xor16(ctx->tbl, ctx->tbl, in);
        e(ctx->tbl, ctx->tbl);
        in += 16;
        len -= 16;
    }
    std::memcpy(ctx->last_block, in, len);
    ctx->nlast_block = static_cast<int>(len);
    return 1;
}

extern "C" int kvrl_cmac_core_final(KVRL_CMAC_CORE *ctx, unsigned char out[16]) {
    if (ctx->nlast_block == -1) {
        return 0;
    }
    const int n = ctx->nlast_block;
    kvrl::Wiped<unsigned char[16]> last;
    auto &m = last.v;
    // A full last block takes k1; a shorter one, the empty message included, is padded and takes
    // k2. With n = 15 the 0x80 completes the block and the memset length is 0.
    if (n == 16) {
        xor16(m, ctx->last_block, ctx->k1);
    } else {
        std::memcpy(m, ctx->last_block, static_cast<size_t>(n));
        m[n] = 0x80;
        std::memset(m + n + 1, 0, static_cast<size_t>(15 - n));
        xor16(m, m, ctx->k2);
    }
    xor16(m, m, ctx->tbl);
    const Block e(ctx->block, ctx->key);
    e(m, out);
    return 1;
}

// final works on its own copy of the last block and leaves the context unchanged, so there is
// nothing to restore here.
extern "C" int kvrl_cmac_core_resume(KVRL_CMAC_CORE *ctx) { return ctx->nlast_block == -1 ? 0 : 1; }

extern "C" void kvrl_cmac_core_cleanup(KVRL_CMAC_CORE *ctx) {
    KOVREL_mem_wipe(ctx->k1, 16);
    KOVREL_mem_wipe(ctx->k2, 16);
    KOVREL_mem_wipe(ctx->tbl, 16);
    KOVREL_mem_wipe(ctx->last_block, 16);
    ctx->nlast_block = -1;
}
