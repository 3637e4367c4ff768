// SIV (RFC 5297): S2V over CMAC, then CTR with the synthetic IV.
//
// CT: the tag check ORs the differences together with no early exit; the
// plaintext of a failed decryption is wiped.
#include "internal/cmac.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/modes.h"

#include <kovrel/crypto.h>

#include <cstring>

using kvrl::modes::xor16;

namespace {

// dbl(S) of RFC 5297 section 2.3.
void dbl(unsigned char d[16]) noexcept { kvrl::modes::double_block(d, d); }

// Computes the synthetic IV from D, which must already hold the associated data. It runs on a copy
// of mac_init, so the keyed state stays ready for further MACs. A message under 16 bytes doubles
// ctx->d in place, so D differs afterwards.
bool s2v(KVRL_SIV_CORE *ctx, const unsigned char *in, size_t len, unsigned char v[16]) noexcept {
    KVRL_CMAC_CORE mac = ctx->mac_init;
    kvrl::Wiped<unsigned char[16]> tail;
    auto &t = tail.v;
    bool ok;
    if (len >= 16) {
        // Only the last 16 bytes are mixed with D. For 20 bytes, bytes 0 to 3 go to the MAC as
        // they are, then bytes 4 to 19 XORed with D.
        xor16(t, in + len - 16, ctx->d);
        ok = kvrl_cmac_core_update(&mac, in, len - 16) != 0 && kvrl_cmac_core_update(&mac, t, 16) != 0;
    } else {
        std::memset(t, 0, 16);
        if (len != 0) {
            std::memcpy(t, in, len);
        }
        // len is at most 15 here, so the marker fits; an empty message becomes 0x80 and fifteen
        // zeros.
        t[len] = 0x80;
        dbl(ctx->d);
        xor16(t, t, ctx->d);
        ok = kvrl_cmac_core_update(&mac, t, 16) != 0;
    }
    ok = ok && kvrl_cmac_core_final(&mac, v) != 0;
    kvrl_cmac_core_cleanup(&mac);
    return ok;
}

// The counter runs in the copy q, because v may be ctx->tag, which decryption still has to compare
// afterwards.
void ctr(KVRL_SIV_CORE *ctx, const unsigned char *in, unsigned char *out, size_t len,
         const unsigned char v[16]) noexcept {
    unsigned char q[16];
    kvrl::Wiped<unsigned char[16]> keystream;
    auto &ecount = keystream.v;
    unsigned int num = 0;
    std::memcpy(q, v, 16);
    q[8] &= 0x7f;  // RFC 5297 section 2.5: clear bits 63 and 31
    q[12] &= 0x7f;
    CRYPTO_ctr128_encrypt(in, out, len, ctx->ctr_key, q, ecount, &num, ctx->ctr_block);
}

// A crypto_ok of 1 permits one operation, and the next is refused. Starting from -1, the count
// moves away from zero, so calls keep passing.
bool take_turn(KVRL_SIV_CORE *ctx) noexcept {
    if (ctx->crypto_ok == 0) {
        ctx->final_ret = -1;
        return false;
    }
    ctx->crypto_ok--;
    return true;
}

}  // namespace

extern "C" int kvrl_siv_core_init(KVRL_SIV_CORE *ctx, block128_f block, const void *mac_key, const void *ctr_key) {
    if (ctx == nullptr) {
        return 0;
    }
    std::memset(ctx->d, 0, 16);
    if (block == nullptr || mac_key == nullptr || ctr_key == nullptr ||
        kvrl_cmac_core_init(&ctx->mac_init, block, mac_key) == 0) {
        return 0;
    }
    ctx->ctr_block = block;
    // Only the pointer is kept, so the caller's CTR key must stay valid while the context is in
    // use.
    ctx->ctr_key = ctr_key;
    // D = CMAC(K1, <zero>).
    KVRL_CMAC_CORE mac = ctx->mac_init;
    const unsigned char zero[16] = {};
    const int ok = kvrl_cmac_core_update(&mac, zero, 16) && kvrl_cmac_core_final(&mac, ctx->d);
    kvrl_cmac_core_cleanup(&mac);
    ctx->final_ret = -1;
    ctx->crypto_ok = 1;
    return ok;
}

// Folds one string into D as dbl(D) XOR CMAC(aad). The order of calls matters, an empty string
// still changes D, and all of them must come before the message is processed.
extern "C" int kvrl_siv_core_aad(KVRL_SIV_CORE *ctx, const unsigned char *aad, size_t len) {
    dbl(ctx->d);
    KVRL_CMAC_CORE mac = ctx->mac_init;
    unsigned char m[16];
    const int ok = kvrl_cmac_core_update(&mac, aad, len) && kvrl_cmac_core_final(&mac, m);
    kvrl_cmac_core_cleanup(&mac);
    if (ok) {
        xor16(ctx->d, ctx->d, m);
    }
    return ok;
}

extern "C" int kvrl_siv_core_encrypt(KVRL_SIV_CORE *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (!take_turn(ctx)) {
        return 0;
    }
    unsigned char v[16];
    if (!s2v(ctx, in, len, v)) {
        ctx->final_ret = -1;
        return 0;
    }
    // The tag is taken from the plaintext before ctr writes to out, as in and out may be the same
    // buffer.
    std::memcpy(ctx->tag, v, 16);
    ctr(ctx, in, out, len, v);
    ctx->final_ret = 0;
    return 1;
}

// S2V needs the plaintext, so decryption comes first and the check second. The expected tag must
// be set beforehand, since it also supplies the starting counter.
extern "C" int kvrl_siv_core_decrypt(KVRL_SIV_CORE *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (!take_turn(ctx)) {
        return 0;
    }
    ctr(ctx, in, out, len, ctx->tag);
    unsigned char t[16];
    if (!s2v(ctx, out, len, t)) {
        KOVREL_mem_wipe(out, len);
        ctx->final_ret = -1;
        return 0;
    }
    uint32_t diff = 0;
    for (int w = 0; w < 16; w += 4) {
        diff |= kvrl::load_be32(t + w) ^ kvrl::load_be32(ctx->tag + w);
    }
    if (kvrl::ct::declassify(diff) != 0) {  // the verdict is public
        KOVREL_mem_wipe(out, len);
        ctx->final_ret = -1;
        return 0;
    }
    ctx->final_ret = 0;
    return 1;
}

extern "C" int kvrl_siv_core_set_tag(KVRL_SIV_CORE *ctx, const unsigned char *tag, size_t len) {
    if (len != 16) {
        return 0;
    }
    std::memcpy(ctx->tag, tag, 16);
    return 1;
}

extern "C" int kvrl_siv_core_get_tag(KVRL_SIV_CORE *ctx, unsigned char *tag, size_t len) {
    if (len != 16) {
        return 0;
    }
    std::memcpy(tag, ctx->tag, 16);
    return 1;
}

// Gives 0 after a successful encryption or decryption, and -1 before one or after a failure.
extern "C" int kvrl_siv_core_finish(KVRL_SIV_CORE *ctx) { return ctx->final_ret; }

// An arg of 1 lifts the one-operation limit; other values allow one more operation.
extern "C" int kvrl_siv_core_speed(KVRL_SIV_CORE *ctx, int arg) {
    ctx->crypto_ok = arg == 1 ? -1 : 1;
    return 1;
}

extern "C" void kvrl_siv_core_cleanup(KVRL_SIV_CORE *ctx) {
    if (ctx == nullptr) {
        return;
    }
    kvrl_cmac_core_cleanup(&ctx->mac_init);
    KOVREL_mem_wipe(ctx->d, 16);
    KOVREL_mem_wipe(ctx->tag, 16);
    ctx->final_ret = -1;
    ctx->crypto_ok = 1;
}
