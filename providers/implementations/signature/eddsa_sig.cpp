// EdDSA signatures (RFC 8032) over Ed25519 and Ed448 keys: the instances
// Ed25519, Ed25519ctx, Ed25519ph, Ed448 and Ed448ph.  EdDSA signs a whole
// message in one call, so there are no update or final operations: sign
// and verify take the message after a sign-message, verify-message or
// digest-sign init, and the caller's 64-byte pre-hash after a plain sign or
// verify init (which only the ph instances take).
#include "pkey_tables.h"
#include "sig_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"

#include <cstring>

namespace {

enum Instance : int { kNone = 0, kEd25519 = 1, kEd25519ctx = 2, kEd25519ph = 3, kEd448 = 4, kEd448ph = 5 };

// What each instance sets.  dom2 matters for Ed25519 only (Ed448 always
// hashes its dom4 prefix); the context-string flag asks for a non-empty
// context (Ed25519ctx).
struct InstanceRow {
    const char *name;
    Instance instance;
    ECX_KIND key_type;
    bool dom2;
    bool prehash;
    bool context_required;
};
constexpr InstanceRow kInstances[] = {
    {"Ed25519", kEd25519, ECX_KIND_ED25519, false, false, false},
    {"Ed25519ctx", kEd25519ctx, ECX_KIND_ED25519, true, false, true},
    {"Ed25519ph", kEd25519ph, ECX_KIND_ED25519, true, true, false},
    {"Ed448", kEd448, ECX_KIND_ED448, false, false, false},
    {"Ed448ph", kEd448ph, ECX_KIND_ED448, false, true, false},
};
const InstanceRow &row_of(Instance i) { return kInstances[i - 1]; }

constexpr size_t kPrehashLen = 64;
constexpr size_t kMaxContext = 255;

struct SigCtx {
    KVRL_LIB_CTX *libctx;
    ECX_KEY *key = nullptr;       // one reference held
    unsigned char aid[256] = {};  // the AlgorithmIdentifier of RFC 8410 section 3
    size_t aid_len = 0;
    Instance instance = kNone;
    bool preset = false;             // the init fixed the instance: "instance" is refused
    bool prehash_by_caller = false;  // sign and verify take the caller's pre-hash
    bool dom2 = false;
    bool prehash = false;
    bool context_required = false;
    unsigned char context[kMaxContext] = {};
    size_t context_len = 0;

    explicit SigCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~SigCtx() { kvrl_ecx_key_release(key); }
    SigCtx(const SigCtx &) = delete;
    SigCtx &operator=(const SigCtx &) = delete;

    // Everything of src into this fresh record (the key shared).
    [[nodiscard]] bool copy_from(const SigCtx &src) noexcept {
        if (src.key != nullptr && !kvrl_ecx_key_add_ref(src.key)) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
            return false;
        }
        key = src.key;
        std::memcpy(aid, src.aid, src.aid_len);
        aid_len = src.aid_len;
        instance = src.instance;
        preset = src.preset;
        prehash_by_caller = src.prehash_by_caller;
        dom2 = src.dom2;
        prehash = src.prehash;
        context_required = src.context_required;
        std::memcpy(context, src.context, src.context_len);
        context_len = src.context_len;
        return true;
    }

    void set_instance(const InstanceRow &r) noexcept {
        instance = r.instance;
        if (r.key_type == ECX_KIND_ED25519) {
            dom2 = r.dom2;
        }
        prehash = r.prehash;
        context_required = r.context_required;
    }
};

SigCtx *ctx_of(void *vctx) { return static_cast<SigCtx *>(vctx); }

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *instance = nullptr;
    const KVRL_PARAM *context = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetAll[] = {
    kvrl::params::locate<&SetEntries::instance>("instance", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::context>("context-string", KVRL_PARAM_OCTETS),
};
// The rows whose init fixes the instance take only the context string.
constexpr kvrl::params::Field<SetEntries> kSetContext[] = {kSetAll[1]};
constexpr auto kSettableAll = kvrl::params::describe(kSetAll);
constexpr auto kSettableContext = kvrl::params::describe(kSetContext);

[[nodiscard]] bool apply_instance(SigCtx &c, const KVRL_PARAM &p) {
    if (c.preset) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NO_INSTANCE_ALLOWED,
                        "the EdDSA instance is preset, you may not try to specify it");
        return false;
    }
    char name[50];
    char *out = name;
    if (!KVRL_PARAM_get_utf8_string(&p, &out, sizeof name)) {
        return false;
    }
    for (const InstanceRow &r : kInstances) {
        if (KOVREL_str_compare_nocase(name, r.name) != 0) {
            continue;
        }
        // An instance of the other curve leaves the context as it is: the
        // key decides the curve, and the setting goes on without an error.
        if (c.key != nullptr && c.key->type != r.key_type) {
            return true;
        }
        c.set_instance(r);
        return true;
    }
    KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_EDDSA_INSTANCE_FOR_ATTEMPTED_OPERATION, "unknown INSTANCE name: %s",
                    name);
    return false;
}

[[nodiscard]] bool apply_context(SigCtx &c, const KVRL_PARAM &p) {
    void *buf = c.context;
    size_t len = 0;
    if (!KVRL_PARAM_get_octet_string(&p, &buf, sizeof c.context, &len)) {
        c.context_len = 0;
        return false;
    }
    c.context_len = len;
    return true;
}

template <size_t N>
[[nodiscard]] bool set_params(SigCtx &c, const KVRL_PARAM *params, const kvrl::params::Field<SetEntries> (&table)[N]) {
    SetEntries e;
    if (!kvrl::params::decode(params, table, e)) {
        return false;
    }
    return (e.instance == nullptr || apply_instance(c, *e.instance)) &&
           (e.context == nullptr || apply_context(c, *e.context));
}

// Row: true for the rows that take "instance".
template <bool kAll>
int eddsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    if constexpr (kAll) {
        return set_params(*c, params, kSetAll) ? 1 : 0;
    } else {
        return set_params(*c, params, kSetContext) ? 1 : 0;
    }
}

template <bool kAll>
const KVRL_PARAM *eddsa_settable_ctx_params(void *, void *) {
    return kAll ? kSettableAll.data() : kSettableContext.data();
}

struct GetEntries {
    KVRL_PARAM *aid = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int eddsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const SigCtx *c = ctx_of(vctx);
    GetEntries e;
    if (!kvrl::sig::decode_for(c, params, kGet, e)) {
        return 0;
    }
    return e.aid == nullptr || KVRL_PARAM_set_octet_string(e.aid, c->aid, c->aid_len) != 0 ? 1 : 0;
}

const KVRL_PARAM *eddsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Inits -------------------------------------------------------------------

// Takes the key (a new reference replaces the held one) and clears what an
// instance sets; the prehash-by-caller flag is the init's to set.
[[nodiscard]] bool common_init(SigCtx &c, void *keydata) {
    auto *key = static_cast<ECX_KEY *>(keydata);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return false;
    }
    if (!kvrl_ecx_key_add_ref(key)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl_ecx_key_release(c.key);
    c.key = key;
    c.preset = c.dom2 = c.prehash = c.context_required = false;
    c.context_len = 0;
    // A writer that fails leaves the identifier empty; the init goes on.
    c.aid_len = 0;
    switch (key->type) {
    case ECX_KIND_ED25519:
        c.aid_len = kvrl::pkey::rebuild_algorithm_id(
            c.aid, [key](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ED25519(w, -1, key); });
        return true;
    case ECX_KIND_ED448:
        c.aid_len = kvrl::pkey::rebuild_algorithm_id(
            c.aid, [key](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ED448(w, -1, key); });
        return true;
    default:
        kvrl_ecx_key_release(c.key);
        c.key = nullptr;
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return false;
    }
}

// One init routine of a row: the instance it sets, whether it is preset
// and whether the caller hashes.  A key of the other curve gives 0.
template <Instance I, bool kPreset, bool kByCaller>
int instance_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || !common_init(*c, keydata)) {
        return 0;
    }
    const InstanceRow &r = row_of(I);
    if (c->key->type != r.key_type) {
        return 0;
    }
    c->set_instance(r);
    c->preset = kPreset;
    c->prehash_by_caller = kByCaller;
    return set_params(*c, params, kSetAll) ? 1 : 0;
}

// Digest-sign and digest-verify init of the "ED25519" and "ED448" rows:
// EdDSA hashes the message itself, so no digest may be named; without a
// key (one held) only the parameters apply.
template <Instance I>
int digest_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (mdname != nullptr && mdname[0] != '\0') {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "Explicit digest not allowed with EdDSA operations");
        return 0;
    }
    if (keydata == nullptr && c->key != nullptr) {
        return set_params(*c, params, kSetAll) ? 1 : 0;
    }
    return instance_init<I, false, false>(vctx, keydata, params);
}

// ---- Sign and verify ------------------------------------------------------

// The message as the curve routine takes it: hashed here for a ph
// instance (into md), the caller's pre-hash as it is, else the message.
struct Input {
    unsigned char md[kPrehashLen];
    const unsigned char *msg = nullptr;
    size_t msglen = 0;
};
// False, with the reason, when the input does not fit the instance.
template <bool kEd448>
[[nodiscard]] bool prepare(const SigCtx &c, const unsigned char *tbs, size_t tbslen, Input &in) {
    in.msg = tbs;
    in.msglen = tbslen;
    if (c.prehash && !c.prehash_by_caller) {
        if constexpr (kEd448) {
            if (kvrl::curve448::ed448_shake256_oneshot(c.libctx, in.md, kPrehashLen, tbs, tbslen, nullptr) == 0) {
                return false;
            }
        } else {
            size_t mdlen = 0;
            if (EVP_Q_digest(c.libctx, "SHA512", nullptr, tbs, tbslen, in.md, &mdlen) == 0 || mdlen != kPrehashLen) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_PREHASHED_DIGEST_LENGTH);
                return false;
            }
        }
        in.msg = in.md;
        in.msglen = kPrehashLen;
    } else if (c.prehash && tbslen != kPrehashLen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
        return false;
    } else if (!c.prehash && c.prehash_by_caller) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_EDDSA_INSTANCE_FOR_ATTEMPTED_OPERATION);
        return false;
    }
    return true;
}

// CT: only the lengths leak (the curve routines).
template <bool kEd448>
int eddsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
               size_t tbslen) {
    constexpr size_t kSigLen = kEd448 ? 114 : 64;
    const SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    if (sig == nullptr) {
        *siglen = kSigLen;
        return 1;
    }
    if (sigsize < kSigLen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    const ECX_KEY *key = c->key;
    if (key->privkey == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY);
        return 0;
    }
    Input in;
    if (!prepare<kEd448>(*c, tbs, tbslen, in)) {
        return 0;
    }
    int ok;
    if constexpr (kEd448) {
        ok = kvrl_ed448_sign_message(c->libctx, sig, in.msg, in.msglen, key->pubkey, key->privkey, c->context,
                                     c->context_len, c->prehash ? 1 : 0, key->propq);
    } else {
        ok = kvrl_ed25519_sign_message(sig, in.msg, in.msglen, key->pubkey, key->privkey, c->dom2 ? 1 : 0,
                                       c->prehash ? 1 : 0, c->context_required ? 1 : 0, c->context, c->context_len,
                                       c->libctx, nullptr);
    }
    if (ok != 1) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SIGN);
        return 0;
    }
    *siglen = kSigLen;
    return 1;
}

// 1 valid, 0 otherwise; a signature of the wrong length is simply not
// valid.  Variable time: public data only.
template <bool kEd448>
int eddsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    constexpr size_t kSigLen = kEd448 ? 114 : 64;
    const SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || sig == nullptr || siglen != kSigLen) {
        return 0;
    }
    const ECX_KEY *key = c->key;
    // A key without its public part holds zero bytes there, a point of
    // small order against which a forger succeeds one time in four.
    if (!key->haspubkey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    Input in;
    if (!prepare<kEd448>(*c, tbs, tbslen, in)) {
        return 0;
    }
    if constexpr (kEd448) {
        return kvrl_ed448_verify_signature(c->libctx, in.msg, in.msglen, sig, key->pubkey, c->context,
                                           static_cast<uint8_t>(c->context_len), c->prehash ? 1 : 0, key->propq) == 1
                   ? 1
                   : 0;
    } else {
        return kvrl_ed25519_verify_signature(in.msg, in.msglen, sig, key->pubkey, c->dom2 ? 1 : 0, c->prehash ? 1 : 0,
                                             c->context_required ? 1 : 0, c->context, c->context_len, c->libctx,
                                             key->propq) == 1
                   ? 1
                   : 0;
    }
}

constexpr const char *kEd25519Types[] = {"ED25519", nullptr};
constexpr const char *kEd448Types[] = {"ED448", nullptr};
const char **ed25519_key_types() { return const_cast<const char **>(kEd25519Types); }
const char **ed448_key_types() { return const_cast<const char **>(kEd448Types); }

}  // namespace

// What every row offers besides its inits.
#define KVRL_EDDSA_COMMON_ROWS(Ed448, all, types)                                                          \
    KVRL_SIG_CTX_ROWS(SigCtx), (KVRL_FUNC_SIGNATURE_SIGN, &eddsa_sign<Ed448>),                             \
        (KVRL_FUNC_SIGNATURE_VERIFY, &eddsa_verify<Ed448>), (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &types), \
        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &eddsa_get_ctx_params),                                       \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &eddsa_gettable_ctx_params),                             \
        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &eddsa_set_ctx_params<all>),                                  \
        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &eddsa_settable_ctx_params<all>)

// The pure rows: a plain init takes the caller's pre-hash (for a ph
// instance set afterwards), a message init signs the message, digest-sign
// hashes it when a ph instance is set.
#define KVRL_EDDSA_PURE_TABLE(name, Ed448, I, types)                                               \
    KVRL_DISPATCH_TABLE(name, KVRL_EDDSA_COMMON_ROWS(Ed448, true, types),                          \
                        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &instance_init<I, false, true>),           \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &instance_init<I, false, true>),         \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &instance_init<I, true, false>),   \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &instance_init<I, true, false>), \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &digest_init<I>),                   \
                        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &digest_init<I>),                 \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN, &eddsa_sign<Ed448>),                     \
                        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY, &eddsa_verify<Ed448>))

// The rows of a fixed instance: a plain init of a ph row takes the
// caller's pre-hash, a message init hashes here.
#define KVRL_EDDSA_FIXED_TABLE(name, Ed448, I, by_caller, types)                                 \
    KVRL_DISPATCH_TABLE(name, KVRL_EDDSA_COMMON_ROWS(Ed448, false, types),                       \
                        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &instance_init<I, true, by_caller>),     \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &instance_init<I, true, by_caller>),   \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &instance_init<I, true, false>), \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &instance_init<I, true, false>))

KVRL_EDDSA_PURE_TABLE(kvrl_ed25519_signature_functions, false, kEd25519, ed25519_key_types);
KVRL_EDDSA_FIXED_TABLE(kvrl_ed25519ph_signature_functions, false, kEd25519ph, true, ed25519_key_types);
KVRL_EDDSA_FIXED_TABLE(kvrl_ed25519ctx_signature_functions, false, kEd25519ctx, false, ed25519_key_types);
KVRL_EDDSA_PURE_TABLE(kvrl_ed448_signature_functions, true, kEd448, ed448_key_types);
KVRL_EDDSA_FIXED_TABLE(kvrl_ed448ph_signature_functions, true, kEd448ph, true, ed448_key_types);
