// ChaCha20 (RFC 8439 2.4) over the generic stream path, and the
// ChaCha20-Poly1305 AEAD (RFC 8439 2.8) with the TLS record use of RFC 7905.
#include "cipher_chacha20.h"

#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/chacha.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/poly1305.h"
#include "internal/providers.h"

#include <cstring>

using kvrl::ciphers::kUnset;
using kvrl::params::locate;

namespace {

namespace c = kvrl::ciphers;

constexpr size_t kKeyLen = 32, kIvLen = 16, kAeadIvLen = 12, kTagLen = 16, kTlsAadLen = 13;

struct ChachaGet {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *updated_iv = nullptr;
};
constexpr kvrl::params::Field<ChachaGet> kChachaGetFields[] = {
    locate<&ChachaGet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaGet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaGet::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
};
constexpr auto kChachaGettable = kvrl::params::describe(kChachaGetFields);
struct ChachaSet {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr;
};
constexpr kvrl::params::Field<ChachaSet> kChachaSetFields[] = {
    locate<&ChachaSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaSet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kChachaSettable = kvrl::params::describe(kChachaSetFields);
struct AeadGet {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *taglen = nullptr, *tag = nullptr, *tlsaadpad = nullptr;
};
constexpr kvrl::params::Field<AeadGet> kAeadGetFields[] = {
    locate<&AeadGet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&AeadGet::tlsaadpad>("tlsaadpad", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kAeadGettable = kvrl::params::describe(kAeadGetFields);
struct AeadSet {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tag = nullptr, *tlsaad = nullptr, *tlsivfixed = nullptr;
};
constexpr kvrl::params::Field<AeadSet> kAeadSetFields[] = {
    locate<&AeadSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadSet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadSet::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&AeadSet::tlsaad>("tlsaad", KVRL_PARAM_OCTETS),
    locate<&AeadSet::tlsivfixed>("tlsivfixed", KVRL_PARAM_OCTETS),
};
constexpr auto kAeadSettable = kvrl::params::describe(kAeadSetFields);

constexpr unsigned char kZero[64] = {};

PROV_CHACHA20_CTX *as_chacha(void *p) { return static_cast<PROV_CHACHA20_CTX *>(p); }

// The block counter carries into the first nonce word rather than wrapping.
void advance(PROV_CHACHA20_CTX *ctx, uint32_t blocks) {
    const uint32_t ctr = ctx->counter[0] + blocks;
    ctx->counter[0] = ctr;
    if (ctr < blocks) {
        ++ctx->counter[1];
    }
}

int chacha20_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t) {
    PROV_CHACHA20_CTX *ctx = as_chacha(bctx);
    if (key != nullptr) {
        for (int i = 0; i < 8; ++i) {
            ctx->key[i] = kvrl::load_le32(key + 4 * i);
        }
    }
    ctx->buf_used = 0;
    return 1;
}

void chacha20_initiv(PROV_CHACHA20_CTX *ctx) {
    if (ctx->base.iv_set) {
        for (int i = 0; i < 4; ++i) {
            ctx->counter[i] = kvrl::load_le32(ctx->base.initial_iv + 4 * i);
        }
    }
    ctx->buf_used = 0;
}

int chacha20_cipher(PROV_CIPHER_CTX *bctx, unsigned char *out, const unsigned char *in, size_t len) {
    PROV_CHACHA20_CTX *ctx = as_chacha(bctx);
    uint32_t n = ctx->buf_used;
    if (n != 0) {
        while (len > 0 && n < 64) {
            *out++ = static_cast<unsigned char>(*in++ ^ ctx->buf[n++]);
            --len;
        }
        ctx->buf_used = n == 64 ? 0 : n;
        if (len == 0) {
            return 1;
        }
    }
    const size_t rem = len % 64;
    size_t whole = len - rem;
    while (whole >= 64) {
        size_t blocks = whole / 64;
        // Stop at a wrap of the 32-bit counter, so that the carry into the
        // nonce word lands between two calls.
        if (blocks > 0xFFFFFFFFu) {
            blocks = 0xFFFFFFFFu;
        }
        const uint32_t room = 0u - ctx->counter[0];  // blocks before the wrap; 0 means 2^32
        if (room != 0 && blocks > room) {
            blocks = room;
        }
        kvrl_chacha20_ctr32(out, in, blocks * 64, ctx->key, ctx->counter);
        advance(ctx, static_cast<uint32_t>(blocks));
        in += blocks * 64;
        out += blocks * 64;
        whole -= blocks * 64;
    }
    if (rem != 0) {
        std::memset(ctx->buf, 0, sizeof ctx->buf);
        kvrl_chacha20_ctr32(ctx->buf, ctx->buf, 64, ctx->key, ctx->counter);
        advance(ctx, 1);
        for (size_t i = 0; i < rem; ++i) {
            out[i] = static_cast<unsigned char>(in[i] ^ ctx->buf[i]);
        }
        ctx->buf_used = static_cast<uint32_t>(rem);
    }
    return 1;
}

void no_copy(PROV_CIPHER_CTX *, const PROV_CIPHER_CTX *) {}

constexpr PROV_CIPHER_HW kChachaHw = {chacha20_initkey, chacha20_cipher, no_copy};

bool read_size(const KVRL_PARAM *p, size_t want, int wrong) {
    size_t v = 0;
    if (KVRL_PARAM_get_size_t(p, &v) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER) != 0;
    }
    return v == want || KVRL_PROV_FAIL(wrong) != 0;
}

bool write_size(KVRL_PARAM *p, size_t v) {
    return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0 || KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER) != 0;
}

int chacha20_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    ChachaSet e;
    if (!kvrl::params::decode(params, kChachaSetFields, e)) {
        return 0;
    }
    if (e.keylen != nullptr && !read_size(e.keylen, kKeyLen, PROV_R_INVALID_KEY_LENGTH)) {
        return 0;
    }
    if (e.ivlen != nullptr && !read_size(e.ivlen, kIvLen, PROV_R_INVALID_IV_LENGTH)) {
        return 0;
    }
    return 1;
}

int chacha20_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CHACHA20_CTX *ctx = as_chacha(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    ChachaGet e;
    if (!kvrl::params::decode(params, kChachaGetFields, e)) {
        return 0;
    }
    if (!write_size(e.ivlen, kIvLen) || !write_size(e.keylen, kKeyLen)) {
        return 0;
    }
    if (e.updated_iv != nullptr) {
        unsigned char iv[kIvLen];
        for (int i = 0; i < 4; ++i) {
            kvrl::store_le32(iv + 4 * i, ctx->counter[i]);
        }
        if (KVRL_PARAM_set_octet_string(e.updated_iv, iv, sizeof iv) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *chacha20_gettable_ctx_params(void *, void *) { return kChachaGettable.data(); }
const KVRL_PARAM *chacha20_settable_ctx_params(void *, void *) { return kChachaSettable.data(); }

int chacha20_get_params(KVRL_PARAM params[]) {
    return kvrl_cipher_generic_get_params(params, c::kStream, c::kCustomIv, 256, 8, 128);
}

void *chacha20_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *ctx = static_cast<PROV_CHACHA20_CTX *>(KVRL_ZALLOC(sizeof(PROV_CHACHA20_CTX)));
    if (ctx != nullptr) {
        kvrl_chacha20_initctx(ctx);
    }
    return ctx;
}

void chacha20_freectx(void *vctx) {
    if (vctx != nullptr) {
        kvrl_cipher_generic_reset_ctx(&as_chacha(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_CHACHA20_CTX));
    }
}

void *chacha20_dupctx(void *vctx) {
    if (vctx == nullptr || kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_CHACHA20_CTX *>(KVRL_MALLOC(sizeof(PROV_CHACHA20_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    std::memcpy(dst, vctx, sizeof *dst);
    if (kvrl_cipher_generic_dup_tlsmac(&dst->base, &as_chacha(vctx)->base) == 0) {
        KVRL_CLEAR_FREE(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

int chacha20_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                  const KVRL_PARAM params[], bool enc) {
    PROV_CHACHA20_CTX *ctx = as_chacha(vctx);
    const int r = enc ? kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr)
                      : kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr);
    if (r == 0) {
        return 0;
    }
    if (iv != nullptr) {
        chacha20_initiv(ctx);
    }
    return chacha20_set_ctx_params(vctx, params) != 0 ? r : 0;
}

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

struct PROV_CHACHA20_POLY1305_CTX {
    PROV_CIPHER_CTX base;
    PROV_CHACHA20_CTX chacha;
    POLY1305_CTX poly1305;
    uint32_t nonce[3];
    unsigned char tag[kTagLen];
    unsigned char tls_aad[16];
    uint64_t len_aad, len_text;
    unsigned int aad : 1;         // AAD fed, its padding still owed
    unsigned int mac_inited : 1;  // Poly1305 keyed for the current message
    unsigned int spent : 1;       // the nonce's message is closed
    size_t tag_len;
    size_t tls_payload_length;
    size_t tls_aad_pad_sz;
};

PROV_CHACHA20_POLY1305_CTX *as_aead(void *p) { return static_cast<PROV_CHACHA20_POLY1305_CTX *>(p); }

void reset_message(PROV_CHACHA20_POLY1305_CTX *ctx) {
    ctx->len_aad = 0;
    ctx->len_text = 0;
    ctx->aad = 0;
    ctx->mac_inited = 0;
    ctx->tls_payload_length = kUnset;
}

int aead_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t keylen) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    reset_message(ctx);
    return bctx->encrypting ? kvrl_chacha20_einit(&ctx->chacha, key, keylen, nullptr, 0, nullptr)
                            : kvrl_chacha20_dinit(&ctx->chacha, key, keylen, nullptr, 0, nullptr);
}

int aead_initiv(PROV_CHACHA20_POLY1305_CTX *ctx) {
    reset_message(ctx);
    unsigned char block[kIvLen] = {};
    std::memcpy(block + 4, ctx->base.initial_iv, kAeadIvLen);
    const int r = ctx->base.encrypting ? kvrl_chacha20_einit(&ctx->chacha, nullptr, 0, block, sizeof block, nullptr)
                                       : kvrl_chacha20_dinit(&ctx->chacha, nullptr, 0, block, sizeof block, nullptr);
    for (int i = 0; i < 3; ++i) {
        ctx->nonce[i] = ctx->chacha.counter[i + 1];
    }
    ctx->base.iv_set = 1;
    ctx->spent = 0;
    return r;
}

constexpr PROV_CIPHER_HW kAeadHw = {aead_initkey, nullptr, no_copy};

void pad16(PROV_CHACHA20_POLY1305_CTX *ctx, uint64_t count) {
    const size_t r = static_cast<size_t>(count % 16);
    if (r != 0) {
        kvrl_poly1305_update(&ctx->poly1305, kZero, 16 - r);
    }
}

// Poly1305's one-time key from keystream block 0; text starts at block 1.
void key_mac(PROV_CHACHA20_POLY1305_CTX *ctx) {
    kvrl::Wiped<unsigned char[64]> block;
    ctx->chacha.counter[0] = 0;
    kvrl_chacha20_ctr32(block.v, kZero, 64, ctx->chacha.key, ctx->chacha.counter);
    kvrl_poly1305_init(&ctx->poly1305, block.v);
    ctx->chacha.counter[0] = 1;
    ctx->chacha.buf_used = 0;
    ctx->len_aad = 0;
    ctx->len_text = 0;
    ctx->mac_inited = 1;
}

// Closes the message: padding, the length block, the tag into out.
void close_mac(PROV_CHACHA20_POLY1305_CTX *ctx, unsigned char out[kTagLen]) {
    if (ctx->aad) {
        pad16(ctx, ctx->len_aad);
        ctx->aad = 0;
    }
    pad16(ctx, ctx->len_text);
    unsigned char lens[16];
    kvrl::store_le64(lens, ctx->len_aad);
    kvrl::store_le64(lens + 8, ctx->len_text);
    kvrl_poly1305_update(&ctx->poly1305, lens, sizeof lens);
    kvrl_poly1305_final(&ctx->poly1305, out);
    ctx->mac_inited = 0;
    ctx->spent = 1;
}

// The AEAD step of RFC 8439 2.8 over one call: AAD (no output), text, and
// the close (no input, or a record that carries its tag after plen bytes).
// CT: the tag comparison; a wrong tag wipes what was decrypted.
bool aead_cipher(PROV_CHACHA20_POLY1305_CTX *ctx, unsigned char *out, size_t *outl, const unsigned char *in,
                 size_t inl) {
    size_t plen = ctx->tls_payload_length;
    if (!ctx->mac_inited) {
        if (plen != kUnset && out != nullptr && inl != plen + kTagLen) {
            return false;
        }
        key_mac(ctx);
        if (plen != kUnset) {
            kvrl_poly1305_update(&ctx->poly1305, ctx->tls_aad, kTlsAadLen);
            ctx->len_aad = kTlsAadLen;
            ctx->aad = 1;
        }
    }
    if (in != nullptr && out == nullptr) {
        if (ctx->len_text != 0) {
            *outl = 0;
            return KVRL_PROV_FAIL(PROV_R_UPDATE_CALL_OUT_OF_ORDER) != 0;
        }
        kvrl_poly1305_update(&ctx->poly1305, in, inl);
        ctx->len_aad += inl;
        ctx->aad = 1;
        *outl = inl;
        return true;
    }
    if (in != nullptr) {
        if (ctx->aad) {
            pad16(ctx, ctx->len_aad);
            ctx->aad = 0;
        }
        ctx->tls_payload_length = kUnset;
        if (plen == kUnset) {
            plen = inl;
        } else if (inl != plen + kTagLen) {
            *outl = 0;
            return false;
        }
        if (ctx->base.encrypting) {
            chacha20_cipher(&ctx->chacha.base, out, in, plen);
            kvrl_poly1305_update(&ctx->poly1305, out, plen);
        } else {
            kvrl_poly1305_update(&ctx->poly1305, in, plen);
            chacha20_cipher(&ctx->chacha.base, out, in, plen);
        }
        ctx->len_text += plen;
        if (inl == plen) {
            *outl = inl;
            return true;
        }
    }
    kvrl::Wiped<unsigned char[kTagLen]> computed;
    close_mac(ctx, ctx->base.encrypting ? ctx->tag : computed.v);
    if (in != nullptr) {
        if (ctx->base.encrypting) {
            std::memcpy(out + plen, ctx->tag, kTagLen);
            *outl = inl;
            return true;
        }
        // The verdict is public (the caller learns it); the tags are not.
        if (kvrl::ct::declassify(CRYPTO_mem_differ(computed.v, in + plen, kTagLen)) != 0) {
            KOVREL_mem_wipe(out, plen);
            *outl = 0;
            return false;
        }
        *outl = inl - kTagLen;
        return true;
    }
    if (!ctx->base.encrypting && kvrl::ct::declassify(CRYPTO_mem_differ(computed.v, ctx->tag, ctx->tag_len)) != 0) {
        *outl = 0;
        return KVRL_PROV_FAIL(PROV_R_BAD_DECRYPT) != 0;
    }
    *outl = 0;
    return true;
}

bool tls_init(PROV_CHACHA20_POLY1305_CTX *ctx, const unsigned char *aad, size_t alen) {
    if (alen != kTlsAadLen) {
        return false;
    }
    size_t len = kvrl::load_be16(aad + 11);
    if (!ctx->base.encrypting) {
        if (len < kTagLen) {
            return false;
        }
        len -= kTagLen;
    }
    std::memcpy(ctx->tls_aad, aad, alen);
    std::memset(ctx->tls_aad + alen, 0, sizeof ctx->tls_aad - alen);
    kvrl::store_be16(ctx->tls_aad + 11, static_cast<uint16_t>(len));
    ctx->tls_payload_length = len;
    // The record's nonce: the sequence number XORed into the fixed IV.
    ctx->chacha.counter[1] = ctx->nonce[0];
    ctx->chacha.counter[2] = ctx->nonce[1] ^ kvrl::load_le32(aad);
    ctx->chacha.counter[3] = ctx->nonce[2] ^ kvrl::load_le32(aad + 4);
    ctx->mac_inited = 0;
    ctx->spent = 0;
    return true;
}

int aead_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    AeadSet e;
    if (!kvrl::params::decode(params, kAeadSetFields, e)) {
        return 0;
    }
    if (e.keylen != nullptr && !read_size(e.keylen, kKeyLen, PROV_R_INVALID_KEY_LENGTH)) {
        return 0;
    }
    // A valid "ivlen" confirms the length only; it does not make a spent
    // nonce usable again.
    if (e.ivlen != nullptr && !read_size(e.ivlen, kAeadIvLen, PROV_R_INVALID_IV_LENGTH)) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (p->data_size != kTagLen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        if (p->data != nullptr) {
            if (ctx->base.encrypting) {
                return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
            }
            std::memcpy(ctx->tag, p->data, kTagLen);
        }
        ctx->tag_len = kTagLen;
    }
    if (const KVRL_PARAM *p = e.tlsaad; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (!tls_init(ctx, static_cast<const unsigned char *>(p->data), p->data_size)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_DATA);
        }
        ctx->tls_aad_pad_sz = kTagLen;
    }
    if (const KVRL_PARAM *p = e.tlsivfixed; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (p->data_size != kAeadIvLen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        for (int i = 0; i < 3; ++i) {
            ctx->nonce[i] = kvrl::load_le32(static_cast<const unsigned char *>(p->data) + 4 * i);
            ctx->chacha.counter[i + 1] = ctx->nonce[i];
        }
    }
    return 1;
}

int aead_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    AeadGet e;
    if (!kvrl::params::decode(params, kAeadGetFields, e)) {
        return 0;
    }
    if (!write_size(e.ivlen, kAeadIvLen) || !write_size(e.keylen, kKeyLen) || !write_size(e.taglen, ctx->tag_len) ||
        !write_size(e.tlsaadpad, ctx->tls_aad_pad_sz)) {
        return 0;
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        if (!ctx->base.encrypting) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (p->data_size != kTagLen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        if (KVRL_PARAM_set_octet_string(p, ctx->tag, kTagLen) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *aead_gettable_ctx_params(void *, void *) { return kAeadGettable.data(); }
const KVRL_PARAM *aead_settable_ctx_params(void *, void *) { return kAeadSettable.data(); }

int aead_get_params(KVRL_PARAM params[]) {
    return kvrl_cipher_generic_get_params(params, c::kStream, c::kAead | c::kCustomIv, 256, 8, 96);
}

void *aead_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *ctx = static_cast<PROV_CHACHA20_POLY1305_CTX *>(KVRL_ZALLOC(sizeof(PROV_CHACHA20_POLY1305_CTX)));
    if (ctx != nullptr) {
        kvrl_cipher_generic_initkey(&ctx->base, 256, 8, 96, c::kStream, c::kAead | c::kCustomIv, &kAeadHw, nullptr);
        ctx->tls_payload_length = kUnset;
        kvrl_chacha20_initctx(&ctx->chacha);
    }
    return ctx;
}

void aead_freectx(void *vctx) {
    if (vctx != nullptr) {
        kvrl_cipher_generic_reset_ctx(&as_aead(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_CHACHA20_POLY1305_CTX));
    }
}

void *aead_dupctx(void *vctx) {
    if (vctx == nullptr || kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_CHACHA20_POLY1305_CTX *>(KVRL_MALLOC(sizeof(PROV_CHACHA20_POLY1305_CTX)));
    if (dst != nullptr) {
        std::memcpy(dst, vctx, sizeof *dst);
    }
    return dst;
}

int aead_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[], bool enc) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    const int r = enc ? kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr)
                      : kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr);
    if (r == 0) {
        return 0;
    }
    if (iv != nullptr) {
        aead_initiv(ctx);
    }
    return aead_set_ctx_params(vctx, params) != 0 ? r : 0;
}

int aead_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
               const KVRL_PARAM params[]) {
    return aead_init(vctx, key, keylen, iv, ivlen, params, true);
}

int aead_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
               const KVRL_PARAM params[]) {
    return aead_init(vctx, key, keylen, iv, ivlen, params, false);
}

// Every entry refuses a nonce whose message was closed: running it again
// would re-key Poly1305 and the keystream from the same nonce.
int aead_cipher_entry(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                      size_t inl) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (kvrl_prov_is_running() == 0 || ctx->spent) {
        return 0;
    }
    if (!ctx->base.key_set) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    if (in != nullptr && outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    return aead_cipher(ctx, out, outl, in, inl) ? 1 : 0;
}

int aead_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    if (inl == 0) {
        *outl = 0;
        return as_aead(vctx)->spent ? 0 : 1;
    }
    return aead_cipher_entry(vctx, out, outl, outsize, in, inl);
}

int aead_final(void *vctx, unsigned char *out, size_t *outl, size_t) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (kvrl_prov_is_running() == 0 || ctx->spent) {
        return 0;
    }
    if (!ctx->base.key_set) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    if (!ctx->base.encrypting && ctx->tag_len == 0) {
        return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
    }
    if (!aead_cipher(ctx, out, outl, nullptr, 0)) {
        return 0;
    }
    *outl = 0;
    return 1;
}

// ChaCha20 over the generic stream path with its own key and IV set-up;
// ChaCha20-Poly1305 with the AEAD's own entries throughout.
constexpr c::Entries kChacha20 = {.newctx = chacha20_newctx,
                                  .einit = kvrl_chacha20_einit,
                                  .dinit = kvrl_chacha20_dinit,
                                  .update = kvrl_cipher_generic_stream_update,
                                  .final = kvrl_cipher_generic_stream_final,
                                  .cipher = kvrl_cipher_generic_cipher,
                                  .freectx = chacha20_freectx,
                                  .dupctx = chacha20_dupctx,
                                  .get_params = chacha20_get_params,
                                  .get_ctx_params = chacha20_get_ctx_params,
                                  .set_ctx_params = chacha20_set_ctx_params,
                                  .gettable_params = kvrl_cipher_generic_gettable_params,
                                  .gettable_ctx_params = chacha20_gettable_ctx_params,
                                  .settable_ctx_params = chacha20_settable_ctx_params};

constexpr c::Entries kChacha20Poly1305 = {.newctx = aead_newctx,
                                          .einit = aead_einit,
                                          .dinit = aead_dinit,
                                          .update = aead_update,
                                          .final = aead_final,
                                          .cipher = aead_cipher_entry,
                                          .freectx = aead_freectx,
                                          .dupctx = aead_dupctx,
                                          .get_params = aead_get_params,
                                          .get_ctx_params = aead_get_ctx_params,
                                          .set_ctx_params = aead_set_ctx_params,
                                          .gettable_params = kvrl_cipher_generic_gettable_params,
                                          .gettable_ctx_params = aead_gettable_ctx_params,
                                          .settable_ctx_params = aead_settable_ctx_params};

}  // namespace

extern "C" {

void kvrl_chacha20_initctx(PROV_CHACHA20_CTX *ctx) {
    kvrl_cipher_generic_initkey(ctx, 256, 8, 128, c::kStream, c::kCustomIv, &kChachaHw, nullptr);
}

int kvrl_chacha20_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]) {
    return chacha20_init(vctx, key, keylen, iv, ivlen, params, true);
}

int kvrl_chacha20_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]) {
    return chacha20_init(vctx, key, keylen, iv, ivlen, params, false);
}

KVRL_CIPHER_DISPATCH_TABLE(kvrl_chacha20_functions, kChacha20);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_chacha20_poly1305_functions, kChacha20Poly1305);

}  // extern "C"
