// The legacy provider's block ciphers Blowfish, CAST5, IDEA and SEED in
// ECB, CBC, OFB and CFB over the generic engine, each through its own
// mode routines.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include <kovrel/asn1.h>

#include "internal/blowfish.h"
#include "internal/cast.h"
#include "internal/err.h"
#include "internal/idea.h"
#include "internal/mem.h"
#include "internal/rc2.h"
#include "internal/seed.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

namespace c = kvrl::ciphers;
using c::Constants;
using c::Generic;

// One algorithm's primitives in the shape the routines below call.
struct Bf {
    using Key = BF_KEY;
    // The block size in bytes: the ECB loop steps by it, and Family multiplies it by 8 for the
    // block and IV sizes in bits.
    static constexpr size_t kBlock = 8;
    // The schedule takes the key bytes modulo the length: an empty key (a
    // "keylen" of 0 is taken) would leave the schedule as it was, and the
    // initialisation would succeed without the key it was given.
    static bool set_key(Key *ks, const unsigned char *key, size_t len, const PROV_CIPHER_CTX *) {
        if (len == 0) {
            return false;
        }
        // The P-array of Blowfish has 18 words of 4 bytes, so no more than 72 key bytes can count:
        // a 16-byte key goes in whole, a 100-byte key by its first 72 bytes. The cut comes before
        // the cast, so a large size_t cannot turn into a negative int.
        kvrl_bf_set_key(ks, static_cast<int>(std::min<size_t>(len, 72)), key);
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_bf_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_bf_cbc_encrypt(in, out, len, ks, iv, enc);
        // The true is for in_pieces, whose callback returns a bool; the cbc template below turns
        // the outcome into 1 or 0.
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_bf_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_bf_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

struct Cast {
    using Key = CAST_KEY;
    static constexpr size_t kBlock = 8;
    static bool set_key(Key *ks, const unsigned char *key, size_t len, const PROV_CIPHER_CTX *) {
        // CAST5 takes at most 128 bits of key, so bytes after the 16th are left out: of a 20-byte
        // key the last 4 have no effect. As for Blowfish, the cut precedes the narrowing to int.
        kvrl_cast_set_key(ks, static_cast<int>(std::min<size_t>(len, 16)), key);
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_cast_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_cast_cbc_encrypt(in, out, len, ks, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_cast_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_cast_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

// IDEA's schedule carries the direction: ECB and CBC decryption need the
// decryption schedule, OFB and CFB the encryption one both ways.
struct Idea {
    using Key = IDEA_KEY;
    static constexpr size_t kBlock = 8;
    // Reads the direction and mode from ctx, so both have to be in place before the key is set up;
    // the schedule then serves that direction alone in ECB and CBC. The length goes unused because
    // an IDEA key has 16 bytes.
    static bool set_key(Key *ks, const unsigned char *key, size_t, const PROV_CIPHER_CTX *ctx) {
        if (!ctx->encrypting && ctx->mode != c::kOfb && ctx->mode != c::kCfb) {
            // The decryption schedule is derived from the encryption one, which is needed just for
            // this step. It is as secret as the key, hence the Wiped holder instead of a plain
            // local.
            kvrl::Wiped<IDEA_KEY> enc;
            kvrl_idea_set_encrypt_key(key, &enc.v);
            kvrl_idea_set_decrypt_key(&enc.v, ks);
        } else {
            kvrl_idea_set_encrypt_key(key, ks);
        }
        return true;
    }
    // The direction is ignored because set_key has already put it into the schedule: the same call
    // encrypts or decrypts according to ks.
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int) {
        kvrl_idea_ecb_encrypt(in, out, ks);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_idea_cbc_encrypt(in, out, len, ks, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_idea_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_idea_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

struct Seed {
    using Key = SEED_KEY;
    // SEED has 128-bit blocks, twice those of the other ciphers here. Family derives its IV size
    // from this, and OFB and CFB go through 128-bit routines whose position runs from 0 to 15.
    static constexpr size_t kBlock = 16;
    static bool set_key(Key *ks, const unsigned char *key, size_t, const PROV_CIPHER_CTX *) {
        kvrl_seed_set_key(key, ks);
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_seed_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_seed_cbc_encrypt(in, out, len, ks, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_seed_ofb128_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_seed_cfb128_encrypt(in, out, len, ks, iv, num, enc);
    }
};

// RC2 carries its effective key bits (RFC 2268) beside the schedule.
struct Rc2State {
    RC2_KEY key;
    // An input of the key set-up, not a result of it: set_key reads it and leaves it alone, so it
    // has to be set before the key arrives. Changing it later does not touch the schedule in key.
    uint32_t key_bits;
};

struct Rc2 {
    using Key = Rc2State;
    static constexpr size_t kBlock = 8;
    // As for Blowfish, an empty key would leave the schedule as it was.
    static bool set_key(Key *ks, const unsigned char *key, size_t len, const PROV_CIPHER_CTX *) {
        if (len == 0) {
            return false;
        }
        // The key length and the effective key bits are separate. With 16 key bytes and key_bits
        // at 40 all 16 bytes enter the expansion, but the schedule is reduced to 40 bits of
        // strength. RC2 expands at most 128 key bytes, so a longer key is cut there.
        kvrl_rc2_set_key(&ks->key, static_cast<int>(std::min<size_t>(len, 128)), key, static_cast<int>(ks->key_bits));
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_rc2_ecb_encrypt(in, out, &ks->key, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_rc2_cbc_encrypt(in, out, len, &ks->key, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_rc2_ofb64_encrypt(in, out, len, &ks->key, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_rc2_cfb64_encrypt(in, out, len, &ks->key, iv, num, enc);
    }
};

template <class D>
struct Record {
    // Has to stay the first member: the engine handles a PROV_CIPHER_CTX pointer, and schedule and
    // initkey cast that pointer back to the whole record.
    PROV_CIPHER_CTX base;
    alignas(8) typename D::Key ks;
};

using PROV_BLOWFISH_CTX = Record<Bf>;
using PROV_CAST_CTX = Record<Cast>;
using PROV_IDEA_CTX = Record<Idea>;
using PROV_SEED_CTX = Record<Seed>;
using PROV_RC2_CTX = Record<Rc2>;

// Valid just for a context that was created as Record<D> with this same D; nothing checks the
// cast. The type stays right because kHw and the Generic of a member are built from one D.
template <class D>
const typename D::Key *schedule(const PROV_CIPHER_CTX *ctx) {
    return &reinterpret_cast<const Record<D> *>(ctx)->ks;
}

// The engine's key set-up entry for all five ciphers. The whole context goes along to set_key
// because IDEA needs the mode and direction; Blowfish and RC2 refuse an empty key, and that
// refusal becomes the error raised here.
template <class D>
int initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<Record<D> *>(ctx);
    if (!D::set_key(&rec->ks, key, keylen, ctx)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    // This points into the record itself, so it holds for this record's address and no other. It
    // is set after set_key has succeeded, so a refused key does not change it.
    ctx->key_schedule = &rec->ks;
    return 1;
}

// Handles whole blocks and leaves a tail alone: with 8-byte blocks and a len of 20 it processes
// offsets 0 and 8, stops because 16 + 8 exceeds 20, and still returns 1. Making len a multiple of
// the block is up to the caller.
template <class D>
int ecb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    for (size_t i = 0; i + D::kBlock <= len; i += D::kBlock) {
        // The engine's routines take out before in, the primitives in before out; each mode
        // template swaps the two at this point.
        D::ecb(in + i, out + i, schedule<D>(ctx), ctx->encrypting);
    }
    return 1;
}

template <class D>
int cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    // A long run may reach the primitive in several pieces. They join into one chain because every
    // piece gets the same ctx->iv, which the primitive moves on to the last ciphertext block; the
    // next call continues from there too.
    return c::in_pieces(out, in, len,
                        [ctx](unsigned char *o, const unsigned char *i, size_t n) {
                            return D::cbc(i, o, n, schedule<D>(ctx), ctx->iv, ctx->encrypting);
                        })
               ? 1
               : 0;
}

template <class D>
int ofb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    // The position within the current keystream block, which lets a run stop and resume at any
    // byte. After 13 bytes with 8-byte blocks it is 5, and the next call starts with byte 5 of the
    // keystream block kept in ctx->iv. The primitives want an int pointer, hence the local copy.
    int num = static_cast<int>(ctx->num);
    (void)c::in_pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::ofb(i, o, n, schedule<D>(ctx), ctx->iv, &num);
        return true;
    });
    // Stored once all pieces are done. Without it the next call would start at the old position
    // and use the wrong keystream bytes.
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

// Works like ofb, but needs the direction: CFB feeds the ciphertext back, which is the output when
// encrypting and the input when decrypting. The block cipher itself runs forwards both ways.
template <class D>
int cfb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int num = static_cast<int>(ctx->num);
    (void)c::in_pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::cfb(i, o, n, schedule<D>(ctx), ctx->iv, &num, ctx->encrypting);
        return true;
    });
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

// One constant table per algorithm and mode: key set-up, mode routine, record copy. The copy is
// instantiated for Record<D>, not for the bare base, so that it knows the size of the schedule as
// well.
template <class D, int (*Mode)(PROV_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t)>
constexpr PROV_CIPHER_HW kHw = {initkey<D>, Mode, c::copy_record<Record<D>>};

// The routine tables of the four ciphers, one per mode.
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_blowfish_ecb() { return &kHw<Bf, ecb<Bf>>; }
// These are constexpr so that their results can serve as template arguments of Family below. They
// name the same tables that Family would take by default.
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_blowfish_cbc() { return &kHw<Bf, cbc<Bf>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_blowfish_ofb64() { return &kHw<Bf, ofb<Bf>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_blowfish_cfb64() { return &kHw<Bf, cfb<Bf>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_cast5_ecb() { return &kHw<Cast, ecb<Cast>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_cast5_cbc() { return &kHw<Cast, cbc<Cast>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_cast5_ofb64() { return &kHw<Cast, ofb<Cast>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_cast5_cfb64() { return &kHw<Cast, cfb<Cast>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_idea_ecb() { return &kHw<Idea, ecb<Idea>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_idea_cbc() { return &kHw<Idea, cbc<Idea>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_idea_ofb64() { return &kHw<Idea, ofb<Idea>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_idea_cfb64() { return &kHw<Idea, cfb<Idea>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_seed_ecb() { return &kHw<Seed, ecb<Seed>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_seed_cbc() { return &kHw<Seed, cbc<Seed>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_seed_ofb128() { return &kHw<Seed, ofb<Seed>>; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_seed_cfb128() { return &kHw<Seed, cfb<Seed>>; }

// Builds the four members of one algorithm, each with a 128-bit key. ECB has no IV. OFB and CFB
// state a block of 8 bits, since they accept data of any byte length, while their IV keeps the
// full size of the cipher's block.
template <class D, uint64_t Flags, const PROV_CIPHER_HW *EcbHw = &kHw<D, ecb<D>>,
          const PROV_CIPHER_HW *CbcHw = &kHw<D, cbc<D>>, const PROV_CIPHER_HW *OfbHw = &kHw<D, ofb<D>>,
          const PROV_CIPHER_HW *CfbHw = &kHw<D, cfb<D>>>
struct Family {
    // In bits: 8 * 8 = 64 for Blowfish, CAST5, IDEA and RC2, and 16 * 8 = 128 for SEED.
    static constexpr size_t kBits = D::kBlock * 8;
    using Ecb = Generic<Record<D>, EcbHw, Constants{c::kEcb, Flags, 128, kBits, 0}>;
    using Cbc = Generic<Record<D>, CbcHw, Constants{c::kCbc, Flags, 128, kBits, kBits}>;
    using Ofb = Generic<Record<D>, OfbHw, Constants{c::kOfb, Flags, 128, 8, kBits}>;
    using Cfb = Generic<Record<D>, CfbHw, Constants{c::kCfb, Flags, 128, 8, kBits}>;
};

using BfF = Family<Bf, c::kVariableKeyLength, kvrl_prov_cipher_hw_blowfish_ecb(), kvrl_prov_cipher_hw_blowfish_cbc(),
                   kvrl_prov_cipher_hw_blowfish_ofb64(), kvrl_prov_cipher_hw_blowfish_cfb64()>;
using CastF = Family<Cast, c::kVariableKeyLength, kvrl_prov_cipher_hw_cast5_ecb(), kvrl_prov_cipher_hw_cast5_cbc(),
                     kvrl_prov_cipher_hw_cast5_ofb64(), kvrl_prov_cipher_hw_cast5_cfb64()>;
using IdeaF = Family<Idea, 0, kvrl_prov_cipher_hw_idea_ecb(), kvrl_prov_cipher_hw_idea_cbc(),
                     kvrl_prov_cipher_hw_idea_ofb64(), kvrl_prov_cipher_hw_idea_cfb64()>;
using SeedF = Family<Seed, 0, kvrl_prov_cipher_hw_seed_ecb(), kvrl_prov_cipher_hw_seed_cbc(),
                     kvrl_prov_cipher_hw_seed_ofb128(), kvrl_prov_cipher_hw_seed_cfb128()>;

// ---------------------------------------------------------------------------
// RC2: the effective key bits, and the RFC 2268 AlgorithmIdentifier
// parameter SEQUENCE { version INTEGER, iv OCTET STRING }.

// The version numbers of the parameter for the effective key sizes that
// have one.
struct Rc2Magic {
    uint32_t bits;
    long version;
};
// A version is a code, not a size: 58 stands for 128 bits and 160 for 40 bits. Both lookups below
// search this table, so a new pair works in either direction; no version may be 0, which they
// return for "not found".
constexpr Rc2Magic kRc2Magic[] = {{40, 160}, {64, 120}, {128, 58}};

PROV_RC2_CTX *as_rc2(void *p) { return static_cast<PROV_RC2_CTX *>(p); }

// The version number of an effective key size, or 0 ("unsupported key
// size").
long rc2_keybits_to_magic(uint32_t keybits) {
    for (const Rc2Magic &m : kRc2Magic) {
        if (m.bits == keybits) {
            return m.version;
        }
    }
    // The "keybits" setting stores whatever number it is given, so a size such as 56 can be in the
    // context and still have no version. It is noticed here, when the parameter SEQUENCE is asked
    // for.
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNSUPPORTED_KEY_SIZE);
    return 0;
}

// The effective key size of a version number, or 0 ("unsupported key
// size").
uint32_t rc2_magic_to_keybits(long magic) {
    for (const Rc2Magic &m : kRc2Magic) {
        if (m.version == magic) {
            return m.bits;
        }
    }
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNSUPPORTED_KEY_SIZE);
    return 0;
}

// Lets the Any pointer release its ASN1_TYPE through the library's own function on each return
// path.
struct AnyFree {
    void operator()(ASN1_TYPE *t) const { ASN1_TYPE_free(t); }
};
using Any = std::unique_ptr<ASN1_TYPE, AnyFree>;

// The DER of the parameter into the buffer of p (only its length when the
// buffer is null); false when it cannot be written.  The encoding goes
// only into a buffer that holds it.
bool rc2_put_alg_id(const ASN1_TYPE *any, KVRL_PARAM *p) {
    // With a null output i2d_ASN1_TYPE just reports the length. For an 8-byte IV and version 58
    // that is 15 bytes: 2 of SEQUENCE header, 3 of INTEGER and 10 of OCTET STRING. Version 160
    // needs a leading zero byte in the INTEGER, which makes 16.
    const int n = i2d_ASN1_TYPE(any, nullptr);
    if (n <= 0 || (p->data != nullptr && p->data_size < static_cast<size_t>(n))) {
        return false;
    }
    if (p->data != nullptr) {
        // The encoder moves this pointer past what it writes, so it gets a local copy and p->data
        // keeps pointing to the start.
        auto *der = static_cast<unsigned char *>(p->data);
        if (i2d_ASN1_TYPE(any, &der) != n) {
            return false;
        }
    }
    p->return_size = static_cast<uint32_t>(n);
    return true;
}

// The keys of RC2: its own (the effective key bits, the parameter in both
// spellings) and the generic engine's that it hands on.
struct Rc2Get {
    // A pointer stays null when the caller did not ask for that key; the code below tests each one
    // of RC2's own before use.
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *padding = nullptr, *num = nullptr, *keybits = nullptr,
               *iv = nullptr, *updated_iv = nullptr, *alg_id = nullptr, *alg_id_alias = nullptr;
};
constexpr kvrl::params::Field<Rc2Get> kRc2GetFields[] = {
    kvrl::params::locate<&Rc2Get::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Get::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Get::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Get::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Get::keybits>("keybits", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Get::iv>("iv", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Rc2Get::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Rc2Get::alg_id>("algorithm-id-params", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Rc2Get::alg_id_alias>("alg_id_param", KVRL_PARAM_OCTETS),
};
constexpr auto kRc2Gettable = kvrl::params::describe(kRc2GetFields);
struct Rc2Set {
    // The algorithm parameter can be set under its main name alone; the second spelling exists for
    // reading.
    const KVRL_PARAM *padding = nullptr, *num = nullptr, *keylen = nullptr, *keybits = nullptr, *alg_id = nullptr;
};
constexpr kvrl::params::Field<Rc2Set> kRc2SetFields[] = {
    kvrl::params::locate<&Rc2Set::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Set::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Set::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Set::keybits>("keybits", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&Rc2Set::alg_id>("algorithm-id-params", KVRL_PARAM_OCTETS),
};
constexpr auto kRc2Settable = kvrl::params::describe(kRc2SetFields);

// Answers the generic keys, then the key bits, then the algorithm parameter. Values written before
// a later step fails stay in the caller's buffers, so the results count only when 1 is returned.
int rc2_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_RC2_CTX *ctx = as_rc2(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    Rc2Get e;
    if (!kvrl::params::decode(params, kRc2GetFields, e, "rc2_get_ctx_params_decoder")) {
        return 0;
    }
    KVRL_PARAM *const common[] = {e.keylen, e.ivlen, e.padding, e.num, e.iv, e.updated_iv};
    if (c::forward_found(common,
                         [ctx](KVRL_PARAM *own) { return kvrl_cipher_generic_get_ctx_params(&ctx->base, own); }) == 0) {
        return 0;
    }
    if (e.keybits != nullptr && KVRL_PARAM_set_size_t(e.keybits, ctx->ks.key_bits) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    // Leaving here keeps a key size without a version number from failing a read that never asked
    // for the parameter SEQUENCE.
    if (e.alg_id == nullptr && e.alg_id_alias == nullptr) {
        return 1;
    }
    // Both spellings are checked before anything is encoded, because rc2_put_alg_id writes bytes
    // into the buffer without looking at the type.
    for (const KVRL_PARAM *p : {e.alg_id, e.alg_id_alias}) {
        if (p != nullptr && p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    const long version = rc2_keybits_to_magic(ctx->ks.key_bits);
    // The lookup has already raised the error, so none is added here.
    if (version == 0) {
        return 0;
    }
    // SEQUENCE { version INTEGER, iv OCTET STRING } with the running IV.
    Any any(ASN1_TYPE_new());
    // In CBC the IV in the context moves on with the data, so a caller who wants to send the
    // starting IV has to read this before the first block is processed.
    if (any == nullptr ||
        ASN1_TYPE_set_int_octetstring(any.get(), version, ctx->base.iv, static_cast<int>(ctx->base.iv_len)) == 0) {
        return KVRL_PROV_FAIL(ERR_R_ASN1_LIB);
    }
    KVRL_PARAM *first = e.alg_id != nullptr ? e.alg_id : e.alg_id_alias;
    if (!rc2_put_alg_id(any.get(), first)) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    if (KVRL_PARAM *alias = e.alg_id_alias; alias != nullptr && alias != first) {
        // Two entries with the same data pointer share one encoding, which is already there. That
        // covers a size query with both pointers null; in either case the length is copied from
        // the first entry below.
        if (alias->data != first->data ? !rc2_put_alg_id(any.get(), alias) : false) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        alias->return_size = first->return_size;
    }
    return 1;
}

int rc2_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_RC2_CTX *ctx = as_rc2(vctx);
    // Nothing to set counts as success, and this comes before the null check on the context. The
    // initialisers rely on it when they are called without parameters.
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    if (ctx == nullptr) {
        return 0;
    }
    Rc2Set e;
    if (!kvrl::params::decode(params, kRc2SetFields, e, "rc2_set_ctx_params_decoder")) {
        return 0;
    }
    // Of the generic settings RC2 takes these three alone.
    const KVRL_PARAM *const common[] = {e.padding, e.num, e.keylen};
    // The engine's setter for variable key lengths is used because "keylen" is among the three.
    if (c::forward_found(common, [ctx](const KVRL_PARAM *own) {
            return kvrl_cipher_var_keylen_set_ctx_params(&ctx->base, own);
        }) == 0) {
        return 0;
    }
    if (e.keybits != nullptr) {
        unsigned int bits = 0;
        if (KVRL_PARAM_get_uint(e.keybits, &bits) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // Stored and nothing more: the schedule stays as built until a key is set again. A size
        // from the algorithm parameter below overwrites this one when both are given.
        ctx->ks.key_bits = bits;
    }
    if (const KVRL_PARAM *p = e.alg_id; p != nullptr) {
        unsigned char iv[16];
        const size_t ivlen = ctx->base.iv_len;
        // The IV length is checked against the local buffer before it serves as the copy limit
        // below.
        if (p->data_type != KVRL_PARAM_OCTETS || p->data == nullptr || ivlen > sizeof iv) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        const auto *der = static_cast<const unsigned char *>(p->data);
        Any any(d2i_ASN1_TYPE(nullptr, &der, static_cast<long>(p->data_size)));
        long version = 0;
        // The reader returns the length of the OCTET STRING, or -1 on a wrong structure, so the
        // comparison refuses shorter and longer IVs alike: with 8-byte IVs a 4-byte string fails.
        // The IV is installed last in the chain, once it has been read in full.
        if (any == nullptr ||
            ASN1_TYPE_get_int_octetstring(any.get(), &version, iv, static_cast<int>(ivlen)) !=
                static_cast<int>(ivlen) ||
            kvrl_cipher_generic_initiv(&ctx->base, iv, ivlen) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        const uint32_t bits = rc2_magic_to_keybits(version);
        if (bits == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        ctx->ks.key_bits = bits;
        // The table yields 40, 64 or 128 bits, so the key length becomes 5, 8 or 16 bytes. This
        // replaces a "keylen" given in the same call, and the new sizes take effect with the next
        // key.
        ctx->base.key_len = bits / 8;
    }
    return 1;
}

const KVRL_PARAM *rc2_gettable_ctx_params(void *, void *) { return kRc2Gettable.data(); }
const KVRL_PARAM *rc2_settable_ctx_params(void *, void *) { return kRc2Settable.data(); }

// The key and IV first, then the parameters: key bits given with a key
// apply from the next key set-up.
int rc2_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    // The engine gets no parameters, since RC2's own setter applies them afterwards. A 16-byte key
    // given together with "keybits" of 40 is therefore set up under the bits held before, 128 in a
    // fresh 128-bit member; to use 40, set the parameter first and pass the key in a later call.
    // An IV inside the algorithm parameter replaces the iv argument. When the engine refuses, the
    // parameters are not applied.
    return kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr) != 0 && rc2_set_ctx_params(vctx, params)
               ? 1
               : 0;
}
int rc2_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    // The same order as for encryption: a receiver who takes the key size from the algorithm
    // parameter applies that first and gives the key afterwards.
    return kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr) != 0 && rc2_set_ctx_params(vctx, params)
               ? 1
               : 0;
}

// A member: the generic functions, with the key bits set at creation.  An
// RC2 context takes nothing from the provider context.
template <class G, uint32_t Bits>
struct Rc2Member : G {
    // Hides the newctx of G. The key bits must be in place before the first key set-up, because
    // set_key passes them to the key expansion; a failed allocation is returned as null.
    static void *newctx(void *) {
        auto *ctx = static_cast<PROV_RC2_CTX *>(G::newctx(nullptr));
        if (ctx != nullptr) {
            ctx->ks.key_bits = Bits;
        }
        return ctx;
    }
};

using Rc2Fam = Family<Rc2, c::kVariableKeyLength>;
using Rc2Ecb = Rc2Member<Rc2Fam::Ecb, 128>;
using Rc2Cbc = Rc2Member<Rc2Fam::Cbc, 128>;
using Rc2Ofb = Rc2Member<Rc2Fam::Ofb, 128>;
using Rc2Cfb = Rc2Member<Rc2Fam::Cfb, 128>;
using Rc240Cbc =
    Rc2Member<Generic<PROV_RC2_CTX, &kHw<Rc2, cbc<Rc2>>, Constants{c::kCbc, c::kVariableKeyLength, 40, 64, 64}>, 40>;
using Rc264Cbc =
    Rc2Member<Generic<PROV_RC2_CTX, &kHw<Rc2, cbc<Rc2>>, Constants{c::kCbc, c::kVariableKeyLength, 64, 64, 64}>, 64>;

// The tables: Blowfish and CAST5 with the variable-key-length setter;
// RC2 with its own initialisers (the key bits given with a key apply from
// the next key set-up) and context parameters, and raw keys only.
template <class G>
constexpr c::Entries kVarKeyBlock = c::var_keylen(c::kBlockEntries<G>);
// The stream entries go with OFB and CFB, the block entries with ECB and CBC; the tables at the
// end keep to this pairing.
template <class G>
constexpr c::Entries kVarKeyStream = c::var_keylen(c::kStreamEntries<G>);

// Works on a copy of the generic entries, so the other ciphers' tables are not affected. The
// replacements belong together: the gettable and settable lists describe the same field tables
// that the getter and setter decode with.
constexpr c::Entries rc2_entries(c::Entries e) noexcept {
    e = c::raw_keys_only(e);
    e.einit = rc2_einit;
    e.dinit = rc2_dinit;
    e.get_ctx_params = rc2_get_ctx_params;
    e.set_ctx_params = rc2_set_ctx_params;
    e.gettable_ctx_params = rc2_gettable_ctx_params;
    e.settable_ctx_params = rc2_settable_ctx_params;
    return e;
}
template <class G>
constexpr c::Entries kRc2Block = rc2_entries(c::kBlockEntries<G>);
template <class G>
constexpr c::Entries kRc2Stream = rc2_entries(c::kStreamEntries<G>);

}  // namespace

// clang-format off
extern "C" {
// CAST5 and Blowfish start with the 128-bit key length in their names, but "keylen" can change it.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_cast5128ecb_functions, kVarKeyBlock<CastF::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_cast5128cbc_functions, kVarKeyBlock<CastF::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_cast5128ofb64_functions, kVarKeyStream<CastF::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_cast5128cfb64_functions, kVarKeyStream<CastF::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_bf128ecb_functions, kVarKeyBlock<BfF::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_bf128cbc_functions, kVarKeyBlock<BfF::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_bf128ofb64_functions, kVarKeyStream<BfF::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_bf128cfb64_functions, kVarKeyStream<BfF::Cfb>);
// IDEA and SEED have a fixed 128-bit key and no settings of their own, so they use the generic
// entries unchanged.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_idea128ecb_functions, c::kBlockEntries<IdeaF::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_idea128cbc_functions, c::kBlockEntries<IdeaF::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_idea128ofb64_functions, c::kStreamEntries<IdeaF::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_idea128cfb64_functions, c::kStreamEntries<IdeaF::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_seed128ecb_functions, c::kBlockEntries<SeedF::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_seed128cbc_functions, c::kBlockEntries<SeedF::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_seed128ofb128_functions, c::kStreamEntries<SeedF::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_seed128cfb128_functions, c::kStreamEntries<SeedF::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc2128ecb_functions, kRc2Block<Rc2Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc2128cbc_functions, kRc2Block<Rc2Cbc>);
// The 40-bit and 64-bit members share the code of the 128-bit CBC one; they differ in the default
// key length and in the effective key bits that newctx stores.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc240cbc_functions, kRc2Block<Rc240Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc264cbc_functions, kRc2Block<Rc264Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc2128cfb64_functions, kRc2Stream<Rc2Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_rc2128ofb64_functions, kRc2Stream<Rc2Ofb>);
}
// clang-format on
