// DES in its classic modes and DESX (the legacy provider), triple DES with
// three and with two keys (the default provider) and the CMS triple-DES
// key wrap of RFC 3217, over the generic engine.  Every member can hand out
// a random key ("randkey"): random bytes with odd parity set on each DES
// key, drawn once; no member checks parity or weak keys.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/des.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/providers.h"
#include "internal/sha.h"

#include <algorithm>
#include <cstring>

namespace {

namespace c = kvrl::ciphers;
using c::Constants;
using c::Generic;

// The key schedules of triple DES; DESX keeps its DES schedule in the
// first and its input and output whitening keys in the first bytes of
// the second and third.
struct Tdes {
    DES_KEY ks1, ks2, ks3;
};

template <class K>
struct Record {
    PROV_CIPHER_CTX base;
    alignas(8) K ks;
};

// The single-DES record, and the triple-DES record that DESX shares.
using PROV_DES_CTX = Record<DES_KEY>;
using PROV_TDES_CTX = Record<Tdes>;

template <class K>
const K &keys(const PROV_CIPHER_CTX *ctx) {
    return reinterpret_cast<const Record<K> *>(ctx)->ks;
}

// Key set-ups.  The generic engine has checked the key length.
int des_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t) {
    auto *rec = reinterpret_cast<PROV_DES_CTX *>(ctx);
    kvrl_des_set_key_unchecked(key, &rec->ks);
    ctx->key_schedule = &rec->ks;
    return 1;
}

int tdes3_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t) {
    auto *rec = reinterpret_cast<PROV_TDES_CTX *>(ctx);
    kvrl_des_set_key_unchecked(key, &rec->ks.ks1);
    kvrl_des_set_key_unchecked(key + 8, &rec->ks.ks2);
    kvrl_des_set_key_unchecked(key + 16, &rec->ks.ks3);
    ctx->key_schedule = &rec->ks;
    return 1;
}

// Two-key triple DES is EDE with the first key again in the third place.
int tdes2_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t) {
    auto *rec = reinterpret_cast<PROV_TDES_CTX *>(ctx);
    kvrl_des_set_key_unchecked(key, &rec->ks.ks1);
    kvrl_des_set_key_unchecked(key + 8, &rec->ks.ks2);
    rec->ks.ks3 = rec->ks.ks1;
    ctx->key_schedule = &rec->ks;
    return 1;
}

int desx_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t) {
    auto *rec = reinterpret_cast<PROV_TDES_CTX *>(ctx);
    kvrl_des_set_key_unchecked(key, &rec->ks.ks1);
    std::memcpy(&rec->ks.ks2, key + 8, 8);
    std::memcpy(&rec->ks.ks3, key + 16, 8);
    ctx->key_schedule = &rec->ks;
    return 1;
}

// The primitives of single and triple DES in one shape.
struct Single {
    using Key = DES_KEY;
    static void ecb(const unsigned char *in, unsigned char *out, const Key &k, int enc) {
        kvrl_des_ecb_encrypt(in, out, &k, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv, int enc) {
        kvrl_des_ncbc_encrypt(in, out, len, &k, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv,
                    int *num) {
        kvrl_des_ofb64_encrypt(in, out, len, &k, iv, num);
    }
    static void cfb64(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv,
                      int *num, int enc) {
        kvrl_des_cfb64_encrypt(in, out, len, &k, iv, num, enc);
    }
    static void cfb(const unsigned char *in, unsigned char *out, int bits, size_t len, const Key &k, unsigned char *iv,
                    int enc) {
        kvrl_des_cfb_encrypt(in, out, bits, len, &k, iv, enc);
    }
};

struct Triple {
    using Key = Tdes;
    static void ecb(const unsigned char *in, unsigned char *out, const Key &k, int enc) {
        kvrl_des_ecb3_encrypt(in, out, &k.ks1, &k.ks2, &k.ks3, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv, int enc) {
        kvrl_des_ede3_cbc_encrypt(in, out, len, &k.ks1, &k.ks2, &k.ks3, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv,
                    int *num) {
        kvrl_des_ede3_ofb64_encrypt(in, out, len, &k.ks1, &k.ks2, &k.ks3, iv, num);
    }
    static void cfb64(const unsigned char *in, unsigned char *out, size_t len, const Key &k, unsigned char *iv,
                      int *num, int enc) {
        kvrl_des_ede3_cfb64_encrypt(in, out, len, &k.ks1, &k.ks2, &k.ks3, iv, num, enc);
    }
    static void cfb(const unsigned char *in, unsigned char *out, int bits, size_t len, const Key &k, unsigned char *iv,
                    int enc) {
        kvrl_des_ede3_cfb_encrypt(in, out, bits, len, &k.ks1, &k.ks2, &k.ks3, iv, enc);
    }
};

template <class D>
int ecb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    for (size_t i = 0; i + 8 <= len; i += 8) {
        D::ecb(in + i, out + i, keys<typename D::Key>(ctx), ctx->encrypting);
    }
    return 1;
}

template <class D>
int cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return c::in_pieces(out, in, len,
                        [ctx](unsigned char *o, const unsigned char *i, size_t n) {
                            return D::cbc(i, o, n, keys<typename D::Key>(ctx), ctx->iv, ctx->encrypting);
                        })
               ? 1
               : 0;
}

template <class D>
int ofb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int num = static_cast<int>(ctx->num);
    (void)c::in_pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::ofb(i, o, n, keys<typename D::Key>(ctx), ctx->iv, &num);
        return true;
    });
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

template <class D>
int cfb64(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int num = static_cast<int>(ctx->num);
    (void)c::in_pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::cfb64(i, o, n, keys<typename D::Key>(ctx), ctx->iv, &num, ctx->encrypting);
        return true;
    });
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

template <class D>
int cfb8(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    (void)c::in_pieces(out, in, len, [ctx](unsigned char *o, const unsigned char *i, size_t n) {
        D::cfb(i, o, 8, n, keys<typename D::Key>(ctx), ctx->iv, ctx->encrypting);
        return true;
    });
    return 1;
}

// CFB with 1-bit segments, most significant bit of each byte first; only
// the processed bits of the output change.  With UseBits, a context whose
// "use-bits" is set counts the length in bits.  The bit count is a size:
// held in 32 bits it would wrap for a run of 2^29 bytes or more and leave
// the rest of the run unprocessed.
template <class D, bool UseBits>
int cfb1(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    const size_t bits = UseBits && ctx->use_bits ? len : len * 8;
    kvrl::Wiped<unsigned char[1]> seg, res;
    for (size_t i = 0; i < bits; ++i) {
        const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
        seg.v[0] = (in[i / 8] & mask) != 0 ? 0x80 : 0;
        D::cfb(seg.v, res.v, 1, 1, keys<typename D::Key>(ctx), ctx->iv, ctx->encrypting);
        out[i / 8] = static_cast<unsigned char>((out[i / 8] & ~mask) | ((res.v[0] & 0x80) != 0 ? mask : 0));
    }
    return 1;
}

int desx_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    const Tdes &k = keys<Tdes>(ctx);
    const auto *inw = reinterpret_cast<const unsigned char *>(&k.ks2);
    const auto *outw = reinterpret_cast<const unsigned char *>(&k.ks3);
    return c::in_pieces(out, in, len,
                        [ctx, &k, inw, outw](unsigned char *o, const unsigned char *i, size_t n) {
                            kvrl_des_xcbc_encrypt(i, o, n, &k.ks1, ctx->iv, inw, outw, ctx->encrypting);
                            return true;
                        })
               ? 1
               : 0;
}

using Rt = int (*)(PROV_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t);
using InitKey = int (*)(PROV_CIPHER_CTX *, const unsigned char *, size_t);

template <class K, InitKey Init, Rt Mode>
constexpr PROV_CIPHER_HW kHw = {Init, Mode, c::copy_record<Record<K>>};

// ---------------------------------------------------------------------------
// Parameters.

// A random key of the context's key length into the parameter's buffer,
// odd parity on each DES key.  The buffer must hold the whole key.
bool random_key(const PROV_CIPHER_CTX *ctx, KVRL_PARAM *p) {
    const size_t len = ctx->key_len;
    if (len == 0 || p->data_type != KVRL_PARAM_OCTETS || p->data == nullptr || p->data_size < len) {
        return false;
    }
    auto *key = static_cast<unsigned char *>(p->data);
    if (kvrl_bn_rand_bytes(ctx->libctx, 1, key, len, 0) <= 0) {
        return false;
    }
    for (size_t off = 0; off + 8 <= len; off += 8) {
        kvrl_des_set_odd_parity(key + off);
    }
    p->return_size = static_cast<uint32_t>(len);
    return true;
}

// The context parameters: the generic engine's keys and "randkey".  The
// triple-DES and DESX list has the record mode's TLS MAC, which single DES
// does not take.
struct GetCtxEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *padding = nullptr, *num = nullptr, *iv = nullptr,
               *updated_iv = nullptr, *tls_mac = nullptr, *randkey = nullptr;
};
using kvrl::params::locate;
constexpr kvrl::params::Field<GetCtxEntries> kTdesGetCtxFields[] = {
    locate<&GetCtxEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::tls_mac>("tls-mac", KVRL_PARAM_OCTETS_PTR),
    locate<&GetCtxEntries::randkey>("randkey", KVRL_PARAM_OCTETS),
};
constexpr kvrl::params::Field<GetCtxEntries> kDesGetCtxFields[] = {
    locate<&GetCtxEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::randkey>("randkey", KVRL_PARAM_OCTETS),
};
constexpr auto kTdesGettableCtx = kvrl::params::describe(kTdesGetCtxFields);
constexpr auto kDesGettableCtx = kvrl::params::describe(kDesGetCtxFields);

struct GetEntries {
    KVRL_PARAM *mode = nullptr, *keylen = nullptr, *ivlen = nullptr, *blocksize = nullptr, *custom_iv = nullptr,
               *has_randkey = nullptr, *decrypt_only = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kTdesGetFields[] = {
    locate<&GetEntries::mode>("mode", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::blocksize>("blocksize", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::custom_iv>("custom-iv", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::has_randkey>("has-randkey", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::decrypt_only>("decrypt-only", KVRL_PARAM_SIGNED_INTEGER),
};
constexpr auto kTdesGettable = kvrl::params::describe(kTdesGetFields);

struct SetEntries {
    const KVRL_PARAM *padding = nullptr, *num = nullptr, *use_bits = nullptr, *tls_version = nullptr,
                     *tls_mac_size = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kTdesSetFields[] = {
    locate<&SetEntries::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::use_bits>("use-bits", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tls_version>("tls-version", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tls_mac_size>("tls-mac-size", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kTdesSettableCtx = kvrl::params::describe(kTdesSetFields);

// The triple-DES and DESX context settings: the generic engine's, applied
// by it.
int tdes_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kTdesSetFields, e, "tdes_set_ctx_params_decoder")) {
        return 0;
    }
    const KVRL_PARAM *const found[] = {e.padding, e.num, e.use_bits, e.tls_version, e.tls_mac_size};
    return c::forward_found(found,
                            [vctx](const KVRL_PARAM *own) { return kvrl_cipher_generic_set_ctx_params(vctx, own); });
}

// The generic keys found through the engine, then the random key: 1, 0
// when the engine refused, -1 when no key could be made (the caller raises
// under its own name).
template <size_t N>
int answer_ctx_params(PROV_CIPHER_CTX *ctx, KVRL_PARAM *const (&found)[N], KVRL_PARAM *randkey) {
    if (c::forward_found(found, [ctx](KVRL_PARAM *own) { return kvrl_cipher_generic_get_ctx_params(ctx, own); }) == 0) {
        return 0;
    }
    return randkey != nullptr && !random_key(ctx, randkey) ? -1 : 1;
}

int kvrl_tdes_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *ctx = static_cast<PROV_CIPHER_CTX *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetCtxEntries e;
    if (!kvrl::params::decode(params, kTdesGetCtxFields, e, "tdes_get_ctx_params_decoder")) {
        return 0;
    }
    KVRL_PARAM *const found[] = {e.keylen, e.ivlen, e.padding, e.num, e.iv, e.updated_iv, e.tls_mac};
    const int r = answer_ctx_params(ctx, found, e.randkey);
    return r < 0 ? KVRL_PROV_FAIL(PROV_R_FAILED_TO_GENERATE_KEY) : r;
}

int des_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *ctx = static_cast<PROV_CIPHER_CTX *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetCtxEntries e;
    if (!kvrl::params::decode(params, kDesGetCtxFields, e, "des_get_ctx_params_decoder")) {
        return 0;
    }
    KVRL_PARAM *const found[] = {e.keylen, e.ivlen, e.padding, e.num, e.iv, e.updated_iv};
    const int r = answer_ctx_params(ctx, found, e.randkey);
    return r < 0 ? KVRL_PROV_FAIL(PROV_R_FAILED_TO_GENERATE_KEY) : r;
}

// The triple-DES and DESX algorithm parameters: "decrypt-only", always 0,
// and the generic ones.
int kvrl_tdes_get_params(KVRL_PARAM params[], unsigned int md, uint64_t flags, size_t kbits, size_t blkbits,
                         size_t ivbits) {
    GetEntries e;
    if (!kvrl::params::decode(params, kTdesGetFields, e, "tdes_get_params_decoder")) {
        return 0;
    }
    if (e.decrypt_only != nullptr && KVRL_PARAM_set_int(e.decrypt_only, 0) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    KVRL_PARAM *const found[] = {e.mode, e.keylen, e.ivlen, e.blocksize, e.custom_iv, e.has_randkey};
    return c::forward_found(
        found, [&](KVRL_PARAM *own) { return kvrl_cipher_generic_get_params(own, md, flags, kbits, blkbits, ivbits); });
}

const KVRL_PARAM *tdes_gettable_params(void *) { return kTdesGettable.data(); }
const KVRL_PARAM *tdes_gettable_ctx_params(void *, void *) { return kTdesGettableCtx.data(); }
const KVRL_PARAM *des_gettable_ctx_params(void *, void *) { return kDesGettableCtx.data(); }
const KVRL_PARAM *tdes_settable_ctx_params(void *, void *) { return kTdesSettableCtx.data(); }

// ---------------------------------------------------------------------------
// Initialisation: the IV, then a key of exactly the member's length, then
// the parameters.  Triple DES and DESX restart the chain of CBC, CFB and
// OFB from the initial IV when no IV is given; single DES restarts it in
// every mode.

// Both initialisations: the position and direction; the IV given or,
// without one, the restart of the chain (in CBC, CFB and OFB, or in every
// mode); a key of exactly the context's length, refused under the name of
// the caller (func); then the parameters through the caller's setter.
int des_family_init(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                    size_t ivlen, const KVRL_PARAM params[], int enc, bool restart_every_mode,
                    int (*set)(void *, const KVRL_PARAM *), const char *func) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    ctx->partial_len = 0;
    ctx->num = 0;
    ctx->encrypting = enc != 0 ? 1 : 0;
    if (iv != nullptr) {
        if (kvrl_cipher_generic_initiv(ctx, iv, ivlen) == 0) {
            return 0;
        }
    } else if (ctx->iv_set &&
               (restart_every_mode || ctx->mode == c::kCbc || ctx->mode == c::kCfb || ctx->mode == c::kOfb)) {
        std::memcpy(ctx->iv, ctx->initial_iv, ctx->iv_len);
    }
    if (key != nullptr) {
        if (keylen != ctx->key_len) {
            kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH, __FILE__, __LINE__, func, nullptr);
            return 0;
        }
        if (ctx->hw->init(ctx, key, ctx->key_len) == 0) {
            return 0;
        }
        ctx->key_set = 1;
    }
    return set(ctx, params);
}

int tdes_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[], int enc) {
    return des_family_init(static_cast<PROV_CIPHER_CTX *>(vctx), key, keylen, iv, ivlen, params, enc, false,
                           tdes_set_ctx_params, __func__);
}

int des_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
             const KVRL_PARAM params[], int enc) {
    return des_family_init(static_cast<PROV_CIPHER_CTX *>(vctx), key, keylen, iv, ivlen, params, enc, true,
                           kvrl_cipher_generic_set_ctx_params, __func__);
}

template <int (*Init)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *, int),
          int Enc>
int init_entry(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
               const KVRL_PARAM params[]) {
    return Init(vctx, key, keylen, iv, ivlen, params, Enc);
}

// A triple-DES or DESX member: the generic functions with "decrypt-only"
// among the algorithm parameters.
template <class Ctx, const PROV_CIPHER_HW *Hw, Constants C>
struct TdesGeneric : Generic<Ctx, Hw, C> {
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_tdes_get_params(params, C.mode, C.flags, C.kbits, C.blkbits, C.ivbits);
    }
};

// The members.
constexpr uint64_t kRk = c::kRandKey;

template <InitKey Init, size_t Kbits>
struct TdesFamily {
    using Ecb = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, ecb<Triple>>, Constants{c::kEcb, kRk, Kbits, 64, 0}>;
    using Cbc = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, cbc<Triple>>, Constants{c::kCbc, kRk, Kbits, 64, 64}>;
    using Ofb = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, ofb<Triple>>, Constants{c::kOfb, kRk, Kbits, 8, 64}>;
    using Cfb = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, cfb64<Triple>>, Constants{c::kCfb, kRk, Kbits, 8, 64}>;
    using Cfb1 =
        TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, cfb1<Triple, true>>, Constants{c::kCfb, kRk, Kbits, 8, 64}>;
    using Cfb8 = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, Init, cfb8<Triple>>, Constants{c::kCfb, kRk, Kbits, 8, 64}>;
};
using Ede3 = TdesFamily<tdes3_initkey, 192>;
using Ede2 = TdesFamily<tdes2_initkey, 128>;

using DesEcb = Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, ecb<Single>>, Constants{c::kEcb, kRk, 64, 64, 0}>;
using DesCbc = Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, cbc<Single>>, Constants{c::kCbc, kRk, 64, 64, 64}>;
using DesOfb = Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, ofb<Single>>, Constants{c::kOfb, kRk, 64, 8, 64}>;
using DesCfb = Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, cfb64<Single>>, Constants{c::kCfb, kRk, 64, 8, 64}>;
using DesCfb1 =
    Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, cfb1<Single, false>>, Constants{c::kCfb, kRk, 64, 8, 64}>;
using DesCfb8 = Generic<PROV_DES_CTX, &kHw<DES_KEY, des_initkey, cfb8<Single>>, Constants{c::kCfb, kRk, 64, 8, 64}>;
using DesxCbc = TdesGeneric<PROV_TDES_CTX, &kHw<Tdes, desx_initkey, desx_cbc>, Constants{c::kCbc, kRk, 192, 64, 64}>;

// ---------------------------------------------------------------------------
// The CMS triple-DES key wrap (RFC 3217): checksum, random IV, CBC, byte
// reversal and a second CBC under a fixed IV.  Each update or one-shot
// call is one whole wrap or unwrap.

constexpr unsigned char kWrapIv[8] = {0x4a, 0xdd, 0xa2, 0x2c, 0x79, 0xe8, 0x21, 0x05};
constexpr size_t kWrapMax = (size_t{1} << 30) - 1;

using WrapGeneric = Generic<PROV_TDES_CTX, &kHw<Tdes, tdes3_initkey, cbc<Triple>>,
                            Constants{c::kWrap, c::kRandKey | c::kCustomIv, 192, 64, 0}>;

// CBC through the context's routine, in the context's direction.
bool wrap_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return ctx->hw->cipher(ctx, out, in, len) == 1;
}

bool wrap(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t n) {
    std::memmove(out + 8, in, n);
    kvrl::Wiped<unsigned char[20]> digest;
    if (kvrl_sha1_oneshot(out + 8, n, digest.v) == nullptr) {
        return false;
    }
    std::memcpy(out + 8 + n, digest.v, 8);
    if (!c::random_bytes(ctx->libctx, ctx->iv, 8)) {
        return false;
    }
    std::memcpy(out, ctx->iv, 8);
    if (!wrap_cbc(ctx, out + 8, out + 8, n + 8)) {
        return false;
    }
    std::reverse(out, out + n + 16);
    std::memcpy(ctx->iv, kWrapIv, 8);
    return wrap_cbc(ctx, out, out, n + 16);
}

bool unwrap(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t n) {
    kvrl::Wiped<unsigned char[8]> a_block, b_block;
    kvrl::Wiped<unsigned char[20]> digest;
    unsigned char *a = a_block.v, *b = b_block.v;
    const size_t mid = n - 16;
    std::memcpy(ctx->iv, kWrapIv, 8);
    bool ok = wrap_cbc(ctx, a, in, 8);
    const unsigned char *rest = in + 8;
    if (out == in) {
        std::memmove(out, in + 8, n - 8);
        rest = out;
    }
    // The block after the middle is read before the middle's output may
    // overwrite it (out == in moved it down to out + mid).
    unsigned char last[8];
    std::memcpy(last, rest + mid, 8);
    ok = ok && wrap_cbc(ctx, out, rest, mid) && wrap_cbc(ctx, b, last, 8);
    if (ok) {
        std::reverse(a, a + 8);
        std::reverse(out, out + mid);
        for (int i = 0; i < 8; ++i) {
            ctx->iv[i] = b[7 - i];
        }
        ok = wrap_cbc(ctx, out, out, mid) && wrap_cbc(ctx, a, a, 8) && kvrl_sha1_oneshot(out, mid, digest.v) != nullptr;
    }
    ok = ok && kvrl::ct::equal(digest.v, a, 8).as_bool();
    KOVREL_mem_wipe(ctx->iv, sizeof ctx->iv);
    if (!ok) {
        KOVREL_mem_wipe(out, mid);
    }
    return ok;
}

int tdes_wrap_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                     size_t inl) {
    auto *ctx = static_cast<PROV_CIPHER_CTX *>(vctx);
    *outl = 0;
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // A wrap writes 16 bytes more than it reads (the IV and the checksum):
    // a buffer that holds the input but not the wrap is refused too.
    if (outsize < inl || (out != nullptr && ctx->encrypting && outsize - inl < 16)) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (inl > kWrapMax || inl % 8 != 0) {
        return 0;
    }
    // Before a key the schedule is zeroes: a wrap under it would hand the
    // wrapped key to anyone.  A size query needs no key.
    const bool keyless = out != nullptr && !ctx->key_set;
    if (ctx->encrypting) {
        if (keyless) {
            return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
        }
        if (out != nullptr && !wrap(ctx, out, in, inl)) {
            return 0;
        }
        *outl = inl + 16;
        return 1;
    }
    if (inl < 24) {
        return 0;
    }
    if (keyless) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    if (out != nullptr && !unwrap(ctx, out, in, inl)) {
        return 0;
    }
    *outl = inl - 16;
    return 1;
}

int tdes_wrap_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                     size_t inl) {
    // Like every processing entry, refuses quietly when the provider is
    // not running.
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    if (inl == 0) {
        return 1;
    }
    // As in the one-shot entry, a wrap needs room for 16 bytes more.
    if (outsize < inl || (out != nullptr && static_cast<PROV_CIPHER_CTX *>(vctx)->encrypting && outsize - inl < 16)) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (tdes_wrap_cipher(vctx, out, outl, outsize, in, inl) == 0) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    return 1;
}

// The tables of the members: the generic data entries with the members'
// initialisers and parameters, and raw keys only.  Triple DES and DESX
// take their own settings and lists; single DES the generic settings.
constexpr c::Entries tdes_entries(c::Entries e) noexcept {
    e = c::raw_keys_only(e);
    e.einit = init_entry<tdes_init, 1>;
    e.dinit = init_entry<tdes_init, 0>;
    e.get_ctx_params = kvrl_tdes_get_ctx_params;
    e.set_ctx_params = tdes_set_ctx_params;
    e.gettable_params = tdes_gettable_params;
    e.gettable_ctx_params = tdes_gettable_ctx_params;
    e.settable_ctx_params = tdes_settable_ctx_params;
    return e;
}
constexpr c::Entries des_entries(c::Entries e) noexcept {
    e = c::raw_keys_only(e);
    e.einit = init_entry<des_init, 1>;
    e.dinit = init_entry<des_init, 0>;
    e.get_ctx_params = des_get_ctx_params;
    e.gettable_ctx_params = des_gettable_ctx_params;
    return e;
}
template <class G>
constexpr c::Entries kTdesBlock = tdes_entries(c::kBlockEntries<G>);
template <class G>
constexpr c::Entries kTdesStream = tdes_entries(c::kStreamEntries<G>);
template <class G>
constexpr c::Entries kDesBlock = des_entries(c::kBlockEntries<G>);
template <class G>
constexpr c::Entries kDesStream = des_entries(c::kStreamEntries<G>);

// The key wrap: one whole wrap or unwrap per call, the generic settings
// and algorithm parameters, no duplicate entry.
constexpr c::Entries kTdesWrap = [] {
    c::Entries e = c::raw_keys_only(c::kStreamEntries<WrapGeneric>);
    e.einit = init_entry<tdes_init, 1>;
    e.dinit = init_entry<tdes_init, 0>;
    e.update = tdes_wrap_update;
    e.cipher = tdes_wrap_cipher;
    e.dupctx = nullptr;
    e.get_ctx_params = kvrl_tdes_get_ctx_params;
    e.gettable_ctx_params = tdes_gettable_ctx_params;
    return e;
}();

}  // namespace

// clang-format off
extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_ecb_functions, kTdesBlock<Ede3::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_cbc_functions, kTdesBlock<Ede3::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_ofb_functions, kTdesStream<Ede3::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_cfb_functions, kTdesStream<Ede3::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_cfb8_functions, kTdesStream<Ede3::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede3_cfb1_functions, kTdesStream<Ede3::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_wrap_cbc_functions, kTdesWrap);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede2_ecb_functions, kTdesBlock<Ede2::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede2_cbc_functions, kTdesBlock<Ede2::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede2_ofb_functions, kTdesStream<Ede2::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_ede2_cfb_functions, kTdesStream<Ede2::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_tdes_desx_cbc_functions, kTdesBlock<DesxCbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_ecb_functions, kDesBlock<DesEcb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_cbc_functions, kDesBlock<DesCbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_ofb64_functions, kDesStream<DesOfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_cfb64_functions, kDesStream<DesCfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_cfb1_functions, kDesStream<DesCfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_des_cfb8_functions, kDesStream<DesCfb8>);
}
// clang-format on
