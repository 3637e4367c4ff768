// RC4 and RC4-40 over the generic stream path, and RC4-HMAC-MD5: RC4 with
// the TLS record's HMAC-MD5 computed or checked in the same pass.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/md5.h"
#include "internal/mem.h"
#include "internal/rc4.h"

#include <climits>
#include <cstring>

using kvrl::ciphers::kUnset;

namespace {

namespace c = kvrl::ciphers;
using c::Constants;
using c::Generic;

constexpr size_t kMacLen = 16;

struct PROV_RC4_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) RC4_KEY ks;
};

// The key schedule repeats the key over 256 bytes: for an empty key (a
// "keylen" of 0 is taken) or one whose length is no int the primitive
// leaves the state as it was, and the initialisation would succeed
// without the key it was given.
int rc4_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<PROV_RC4_CTX *>(ctx);
    if (keylen == 0 || keylen > INT_MAX) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    kvrl_rc4_set_key(&rec->ks, static_cast<int>(keylen), key);
    ctx->key_schedule = &rec->ks;
    return 1;
}

int rc4_cipher(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    kvrl_rc4(&reinterpret_cast<PROV_RC4_CTX *>(ctx)->ks, len, in, out);
    return 1;
}

constexpr PROV_CIPHER_HW kRc4Hw = {rc4_initkey, rc4_cipher, c::copy_record<PROV_RC4_CTX>};

// The key and IV without parameters, then the variable-key-length setter.
template <int (*Init)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *),
          int (*Set)(void *, const KVRL_PARAM *)>
int init_then_params(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                     const KVRL_PARAM params[]) {
    return Init(vctx, key, keylen, iv, ivlen, nullptr) != 0 && Set(vctx, params) != 0 ? 1 : 0;
}

using Rc4 = Generic<PROV_RC4_CTX, &kRc4Hw, Constants{c::kStream, c::kVariableKeyLength, 128, 8, 0}>;
using Rc440 = Generic<PROV_RC4_CTX, &kRc4Hw, Constants{c::kStream, c::kVariableKeyLength, 40, 8, 0}>;

// ---------------------------------------------------------------------------
// RC4-HMAC-MD5

struct PROV_RC4_HMAC_MD5_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) RC4_KEY ks;
    MD5_CTX head;  // after the inner pad
    MD5_CTX tail;  // after the outer pad
    MD5_CTX md;    // the current record's inner hash
    size_t payload_length;
    size_t tls_aad_pad_sz;
};

PROV_RC4_HMAC_MD5_CTX *as_hmac(void *p) { return static_cast<PROV_RC4_HMAC_MD5_CTX *>(p); }

int hmac_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t keylen) {
    PROV_RC4_HMAC_MD5_CTX *ctx = as_hmac(bctx);
    if (keylen == 0 || keylen > INT_MAX) {  // as for RC4

        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    kvrl_rc4_set_key(&ctx->ks, static_cast<int>(keylen), key);
    bctx->key_schedule = &ctx->ks;
    kvrl_md5_init(&ctx->head);
    ctx->tail = ctx->head;
    ctx->md = ctx->head;
    ctx->payload_length = kUnset;
    bctx->tls_fixed_strip = kMacLen;
    return 1;
}

void init_mackey(PROV_RC4_HMAC_MD5_CTX *ctx, const unsigned char *key, size_t len) {
    kvrl::Wiped<unsigned char[64]> pad;
    if (len > 64) {
        kvrl::Wiped<MD5_CTX> m;
        kvrl_md5_init(&m.v);
        kvrl_md5_update(&m.v, key, len);
        kvrl_md5_final(pad.v, &m.v);
    } else if (len != 0) {  // an empty key may come with no pointer
        std::memcpy(pad.v, key, len);
    }
    for (unsigned char &b : pad.v) b ^= 0x36;
    kvrl_md5_init(&ctx->head);
    kvrl_md5_update(&ctx->head, pad.v, 64);
    for (unsigned char &b : pad.v) b ^= 0x36 ^ 0x5C;
    kvrl_md5_init(&ctx->tail);
    kvrl_md5_update(&ctx->tail, pad.v, 64);
}

// The 13-byte record header; decrypting, its length loses the MAC (in the
// caller's buffer too, which the record layer reads back).
size_t tls_init(PROV_RC4_HMAC_MD5_CTX *ctx, unsigned char *aad, size_t len) {
    if (len != 13) {
        return 0;
    }
    size_t l = kvrl::load_be16(aad + 11);
    if (!ctx->base.encrypting) {
        if (l < kMacLen) {
            return 0;
        }
        l -= kMacLen;
        kvrl::store_be16(aad + 11, static_cast<uint16_t>(l));
    }
    ctx->payload_length = l;
    ctx->md = ctx->head;
    kvrl_md5_update(&ctx->md, aad, 13);
    return kMacLen;
}

void finish_mac(PROV_RC4_HMAC_MD5_CTX *ctx, unsigned char mac[kMacLen]) {
    kvrl_md5_final(mac, &ctx->md);
    ctx->md = ctx->tail;
    kvrl_md5_update(&ctx->md, mac, kMacLen);
    kvrl_md5_final(mac, &ctx->md);
}

// CT: the MAC comparison; a mismatch wipes the decrypted record, so that
// nothing unauthenticated is left to read, and keeps the payload length:
// the record failed, and only a new header starts another.
int hmac_cipher(PROV_CIPHER_CTX *bctx, unsigned char *out, const unsigned char *in, size_t len) {
    PROV_RC4_HMAC_MD5_CTX *ctx = as_hmac(bctx);
    const size_t plen = ctx->payload_length;
    if (plen != kUnset && len != plen + kMacLen) {
        return 0;
    }
    if (bctx->encrypting) {
        const size_t payload = plen == kUnset ? len : plen;
        kvrl_md5_update(&ctx->md, in, payload);
        if (payload == len) {
            kvrl_rc4(&ctx->ks, len, in, out);
        } else {
            if (in != out) {
                std::memmove(out, in, payload);
            }
            finish_mac(ctx, out + payload);
            kvrl_rc4(&ctx->ks, len, out, out);
        }
    } else {
        kvrl_rc4(&ctx->ks, len, in, out);
        if (plen == kUnset) {
            kvrl_md5_update(&ctx->md, out, len);
        } else {
            kvrl_md5_update(&ctx->md, out, plen);
            kvrl::Wiped<unsigned char[kMacLen]> mac;
            finish_mac(ctx, mac.v);
            if (CRYPTO_mem_differ(mac.v, out + plen, kMacLen) != 0) {
                KOVREL_mem_wipe(out, len);
                return 0;
            }
        }
    }
    ctx->payload_length = kUnset;
    return 1;
}

// The routine table of RC4-HMAC-MD5: the generic one, then the record
// set-up and the MAC key set-up, which the context parameters reach
// through it.
struct PROV_CIPHER_HW_RC4_HMAC_MD5 {
    PROV_CIPHER_HW base;
    size_t (*tls_init)(PROV_RC4_HMAC_MD5_CTX *ctx, unsigned char *aad, size_t len);
    void (*init_mackey)(PROV_RC4_HMAC_MD5_CTX *ctx, const unsigned char *key, size_t len);
};
constexpr PROV_CIPHER_HW_RC4_HMAC_MD5 kHmacHw = {
    {hmac_initkey, hmac_cipher, c::copy_record<PROV_RC4_HMAC_MD5_CTX>}, tls_init, init_mackey};

const PROV_CIPHER_HW_RC4_HMAC_MD5 *hmac_hw(const PROV_RC4_HMAC_MD5_CTX *ctx) {
    return reinterpret_cast<const PROV_CIPHER_HW_RC4_HMAC_MD5 *>(ctx->base.hw);
}

struct HmacGet {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tlsaadpad = nullptr;
};
constexpr kvrl::params::Field<HmacGet> kHmacGetFields[] = {
    kvrl::params::locate<&HmacGet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&HmacGet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&HmacGet::tlsaadpad>("tlsaadpad", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kHmacGettable = kvrl::params::describe(kHmacGetFields);
struct HmacSet {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tlsaad = nullptr, *mackey = nullptr, *tls_version = nullptr;
};
constexpr kvrl::params::Field<HmacSet> kHmacSetFields[] = {
    kvrl::params::locate<&HmacSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&HmacSet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&HmacSet::tlsaad>("tlsaad", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&HmacSet::mackey>("mackey", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&HmacSet::tls_version>("tls-version", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kHmacSettable = kvrl::params::describe(kHmacSetFields);

int rc4_hmac_md5_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_RC4_HMAC_MD5_CTX *ctx = as_hmac(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    HmacSet e;
    if (!kvrl::params::decode(params, kHmacSetFields, e, "rc4_hmac_md5_set_ctx_params_decoder")) {
        return 0;
    }
    // The lengths are fixed: "keylen" and "ivlen" only confirm them.  A
    // value that is no number is a different fault from a wrong length.
    const struct {
        const KVRL_PARAM *p;
        size_t want;
        int wrong;
    } lengths[] = {{e.keylen, ctx->base.key_len, PROV_R_INVALID_KEY_LENGTH},
                   {e.ivlen, ctx->base.iv_len, PROV_R_INVALID_IV_LENGTH}};
    for (const auto &l : lengths) {
        size_t sz = 0;
        if (l.p != nullptr && KVRL_PARAM_get_size_t(l.p, &sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (l.p != nullptr && sz != l.want) {
            return KVRL_PROV_FAIL(l.wrong);
        }
    }
    if (const KVRL_PARAM *p = e.tlsaad; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        const size_t pad = hmac_hw(ctx)->tls_init(ctx, static_cast<unsigned char *>(p->data), p->data_size);
        if (pad == 0) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_DATA);
        }
        ctx->tls_aad_pad_sz = pad;
    }
    if (const KVRL_PARAM *p = e.mackey; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        hmac_hw(ctx)->init_mackey(ctx, static_cast<const unsigned char *>(p->data), p->data_size);
    }
    if (const KVRL_PARAM *p = e.tls_version; p != nullptr) {
        unsigned int v = 0;
        if (KVRL_PARAM_get_uint(p, &v) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        ctx->base.tls_version = v;
    }
    return 1;
}

int rc4_hmac_md5_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_RC4_HMAC_MD5_CTX *ctx = as_hmac(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    HmacGet e;
    if (!kvrl::params::decode(params, kHmacGetFields, e, "rc4_hmac_md5_get_ctx_params_decoder")) {
        return 0;
    }
    const struct {
        KVRL_PARAM *p;
        size_t v;
    } answers[] = {{e.keylen, ctx->base.key_len}, {e.ivlen, ctx->base.iv_len}, {e.tlsaadpad, ctx->tls_aad_pad_sz}};
    for (const auto &a : answers) {
        if (a.p != nullptr && KVRL_PARAM_set_size_t(a.p, a.v) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *hmac_gettable_ctx_params(void *, void *) { return kHmacGettable.data(); }
const KVRL_PARAM *hmac_settable_ctx_params(void *, void *) { return kHmacSettable.data(); }

using Rc4HmacMd5 =
    Generic<PROV_RC4_HMAC_MD5_CTX, &kHmacHw, Constants{c::kStream, c::kAead | c::kVariableKeyLength, 128, 8, 0}>;

// The tables: the stream table whose initialisers set the key and IV
// before the parameters, raw keys only; RC4 and RC4-40 with the
// variable-key-length setter, RC4-HMAC-MD5 with the TLS record's
// parameters.
template <class G>
constexpr c::Entries kRc4 = [] {
    c::Entries e = c::raw_keys_only(c::var_keylen(c::kStreamEntries<G>));
    e.einit = init_then_params<kvrl_cipher_generic_einit, kvrl_cipher_var_keylen_set_ctx_params>;
    e.dinit = init_then_params<kvrl_cipher_generic_dinit, kvrl_cipher_var_keylen_set_ctx_params>;
    return e;
}();

constexpr c::Entries kRc4HmacMd5 = [] {
    c::Entries e = c::raw_keys_only(c::kStreamEntries<Rc4HmacMd5>);
    e.einit = init_then_params<kvrl_cipher_generic_einit, rc4_hmac_md5_set_ctx_params>;
    e.dinit = init_then_params<kvrl_cipher_generic_dinit, rc4_hmac_md5_set_ctx_params>;
    e.get_ctx_params = rc4_hmac_md5_get_ctx_params;
    e.set_ctx_params = rc4_hmac_md5_set_ctx_params;
    e.gettable_ctx_params = hmac_gettable_ctx_params;
    e.settable_ctx_params = hmac_settable_ctx_params;
    return e;
}();

}  // namespace

extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc4128_functions, kRc4<Rc4>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc440_functions, kRc4<Rc440>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc4_hmac_md5_functions, kRc4HmacMd5);
}
