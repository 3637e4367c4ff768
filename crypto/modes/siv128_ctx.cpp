// SIV (RFC 5297) over envelope contexts: S2V over the "CMAC" MAC fetched
// from the caller's library context and query, keyed on the caller's CBC
// cipher, the encryption on a counter-mode cipher context.
//
// CT: the tag check ORs the differences together with no early exit; the
// plaintext of a failed decryption is wiped.
#include "internal/cmac.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/ct.h"
#include "internal/evp.h"
#include "internal/mem.h"
#include "internal/modes.h"

#include <climits>
#include <cstring>

namespace kvrl::siv {
namespace {

using kvrl::modes::xor16;

constexpr unsigned char kZero[16] = {};

void dbl(unsigned char d[16]) noexcept { kvrl::modes::double_block(d, d); }

// Frees what a context holds; its pointers are null afterwards.
void release(SIV128_CONTEXT *ctx) {
    EVP_CIPHER_CTX_free(ctx->cipher_ctx);
    EVP_MAC_CTX_free(ctx->mac_ctx_init);
    EVP_MAC_free(ctx->mac);
    ctx->cipher_ctx = nullptr;
    ctx->mac_ctx_init = nullptr;
    ctx->mac = nullptr;
}

// A fresh duplicate of the keyed CMAC, for one S2V step; none before a key.
using Mac = kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
Mac dup_mac(const SIV128_CONTEXT *ctx) { return Mac(EVP_MAC_CTX_dup(ctx->mac_ctx_init)); }

[[nodiscard]] bool mac_final16(EVP_MAC_CTX *m, unsigned char out[16]) {
    size_t len = 0;
    return EVP_MAC_final(m, out, &len, 16) != 0 && len == 16;
}

// V = S2V over the message, with the associated data already in d.
[[nodiscard]] bool s2v(SIV128_CONTEXT *ctx, const unsigned char *in, size_t len, unsigned char v[16]) {
    Mac m = dup_mac(ctx);
    if (m == nullptr) {
        return false;
    }
    kvrl::Wiped<unsigned char[16]> tail;
    auto &t = tail.v;
    bool ok;
    if (len >= 16) {
        xor16(t, in + len - 16, ctx->d);
        ok = EVP_MAC_update(m.get(), in, len - 16) != 0 && EVP_MAC_update(m.get(), t, 16) != 0;
    } else {
        std::memset(t, 0, 16);
        if (len != 0) {
            std::memcpy(t, in, len);
        }
        t[len] = 0x80;
        dbl(ctx->d);
        xor16(t, t, ctx->d);
        ok = EVP_MAC_update(m.get(), t, 16) != 0;
    }
    return ok && mac_final16(m.get(), v);
}

// The counter run from the synthetic IV with bits 63 and 31 cleared.
[[nodiscard]] bool ctr(SIV128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len,
                       const unsigned char v[16]) {
    unsigned char q[16];
    std::memcpy(q, v, 16);
    q[8] &= 0x7f;
    q[12] &= 0x7f;
    int outl = 0;
    // The envelope update takes an int length; a longer message is refused
    // rather than cut.
    return len <= INT_MAX && EVP_EncryptInit_ex2(ctx->cipher_ctx, nullptr, nullptr, q, nullptr) != 0 &&
           EVP_EncryptUpdate(ctx->cipher_ctx, out, &outl, in, static_cast<int>(len)) != 0 &&
           static_cast<size_t>(outl) == len;
}

// Takes one of the operations the context allows.  A context without a
// key (its set-up failed or it was cleaned up) uses its turn and then
// fails as its first envelope call would, without handing the envelope a
// null context.
[[nodiscard]] bool take_turn(SIV128_CONTEXT *ctx) {
    if (ctx->crypto_ok == 0) {
        ctx->final_ret = -1;
        return false;
    }
    ctx->crypto_ok--;
    if (ctx->cipher_ctx == nullptr || ctx->mac_ctx_init == nullptr) {
        ctx->final_ret = -1;
        return false;
    }
    return true;
}

}  // namespace
}  // namespace kvrl::siv

using namespace kvrl::siv;

extern "C" {

int kvrl_siv128_init(SIV128_CONTEXT *ctx, const unsigned char *key, int klen, const EVP_CIPHER *cbc,
                     const EVP_CIPHER *ctr_cipher, KVRL_LIB_CTX *libctx, const char *propq) {
    if (ctx == nullptr) {
        return 0;
    }
    std::memset(ctx->d, 0, sizeof ctx->d);
    release(ctx);
    // A length below 1 is refused too: a negative one would be taken as a
    // huge key half, and a key of no bytes cannot key CMAC.
    if (key == nullptr || cbc == nullptr || ctr_cipher == nullptr || klen <= 0) {
        return 0;
    }
    const auto n = static_cast<size_t>(klen);
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>(EVP_CIPHER_get0_name(cbc)), 0),
        KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(key), n),
        KVRL_PARAM_make_end(),
    };
    // In this order, so that the first failure is the one on the queue.
    bool ok = (ctx->cipher_ctx = EVP_CIPHER_CTX_new()) != nullptr &&
              (ctx->mac = EVP_MAC_fetch(libctx, "CMAC", propq)) != nullptr &&
              (ctx->mac_ctx_init = EVP_MAC_CTX_new(ctx->mac)) != nullptr &&
              EVP_MAC_CTX_set_params(ctx->mac_ctx_init, params) != 0 &&
              EVP_EncryptInit_ex2(ctx->cipher_ctx, ctr_cipher, key + n, nullptr, nullptr) != 0;
    if (ok) {
        Mac m = dup_mac(ctx);
        ok = m != nullptr && EVP_MAC_update(m.get(), kZero, sizeof kZero) != 0 && mac_final16(m.get(), ctx->d);
    }
    if (!ok) {
        release(ctx);
        return 0;
    }
    ctx->final_ret = -1;
    ctx->crypto_ok = 1;
    return 1;
}

SIV128_CONTEXT *kvrl_siv128_new(const unsigned char *key, int klen, const EVP_CIPHER *cbc, const EVP_CIPHER *ctr_cipher,
                                KVRL_LIB_CTX *libctx, const char *propq) {
    auto *ctx = static_cast<SIV128_CONTEXT *>(KVRL_ZALLOC(sizeof(SIV128_CONTEXT)));
    if (ctx != nullptr && kvrl_siv128_init(ctx, key, klen, cbc, ctr_cipher, libctx, propq) == 0) {
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);
        return nullptr;
    }
    return ctx;
}

int kvrl_siv128_aad(SIV128_CONTEXT *ctx, const unsigned char *aad, size_t len) {
    // D is doubled before the string's MAC is computed, so a failed MAC
    // leaves it doubled.
    dbl(ctx->d);
    Mac m = dup_mac(ctx);
    unsigned char mac[16];
    if (m == nullptr || EVP_MAC_update(m.get(), aad, len) == 0 || !mac_final16(m.get(), mac)) {
        return 0;
    }
    xor16(ctx->d, ctx->d, mac);
    return 1;
}

int kvrl_siv128_encrypt(SIV128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (!take_turn(ctx)) {
        return 0;
    }
    unsigned char v[16];
    if (!s2v(ctx, in, len, v)) {
        ctx->final_ret = -1;
        return 0;
    }
    std::memcpy(ctx->tag, v, 16);
    if (!ctr(ctx, in, out, len, v)) {
        ctx->final_ret = -1;
        return 0;
    }
    ctx->final_ret = 0;
    return 1;
}

int kvrl_siv128_decrypt(SIV128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (!take_turn(ctx)) {
        return 0;
    }
    kvrl::Wiped<unsigned char[16]> check;
    if (!ctr(ctx, in, out, len, ctx->tag) || !s2v(ctx, out, len, check.v)) {
        ctx->final_ret = -1;
        return 0;
    }
    if (!kvrl::ct::equal(check.v, ctx->tag, 16).as_bool()) {
        KOVREL_mem_wipe(out, len);
        ctx->final_ret = -1;
        return 0;
    }
    ctx->final_ret = 0;
    return 1;
}

int kvrl_siv128_set_tag(SIV128_CONTEXT *ctx, const unsigned char *tag, size_t len) {
    if (len != 16) {
        return 0;
    }
    std::memcpy(ctx->tag, tag, 16);
    return 1;
}

int kvrl_siv128_get_tag(SIV128_CONTEXT *ctx, unsigned char *tag, size_t len) {
    if (len != 16) {
        return 0;
    }
    std::memcpy(tag, ctx->tag, 16);
    return 1;
}

int kvrl_siv128_finish(SIV128_CONTEXT *ctx) { return ctx->final_ret; }

int kvrl_siv128_speed(SIV128_CONTEXT *ctx, int arg) {
    ctx->crypto_ok = arg == 1 ? -1 : 1;
    return 1;
}

int kvrl_siv128_copy_ctx(SIV128_CONTEXT *dest, const SIV128_CONTEXT *src) {
    std::memcpy(dest->d, src->d, 16);
    if (dest->cipher_ctx == nullptr && (dest->cipher_ctx = EVP_CIPHER_CTX_new()) == nullptr) {
        return 0;
    }
    if (EVP_CIPHER_CTX_copy(dest->cipher_ctx, src->cipher_ctx) == 0) {
        return 0;
    }
    Mac m = dup_mac(src);
    if (m == nullptr || (src->mac != nullptr && EVP_MAC_up_ref(src->mac) == 0)) {
        return 0;
    }
    EVP_MAC_CTX_free(dest->mac_ctx_init);
    dest->mac_ctx_init = m.release();
    EVP_MAC_free(dest->mac);
    dest->mac = src->mac;
    return 1;
}

int kvrl_siv128_cleanup(SIV128_CONTEXT *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    release(ctx);
    KOVREL_mem_wipe(ctx->d, sizeof ctx->d);
    KOVREL_mem_wipe(ctx->tag, sizeof ctx->tag);
    ctx->final_ret = -1;
    ctx->crypto_ok = 1;
    return 1;
}

}  // extern "C"
