// The key management of X25519, X448 (RFC 7748), Ed25519 and Ed448
// (RFC 8032): one dispatch table per key type over ECX_KEY, made, generated
// (at random or, for X25519 and X448, from DHKEM input keying material),
// imported and exported as raw "pub" and "priv" octets, compared, checked
// and copied.  The four tables differ only where the kind's constants or
// the X/Ed split of the parameter lists say so.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/hpke.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::pkey::kSelectDomain;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;

// What each kind reports, and the only "group" its generation accepts.
struct Kind {
    size_t keylen;
    // `bits` is a nominal size that need not be eight times the key length: X25519 reports 253 for
    // 32 bytes, while Ed25519 reports 256 for the same 32.
    int bits;
    int security_bits;
    // For the X kinds this is the length of the shared secret, equal to the key length (32 and
    // 56). For the Ed kinds it is the length of a signature, twice the key length: 2 * 32 = 64 and
    // 2 * 57 = 114.
    int max_size;
    const char *group;  // null: no group name is accepted
};
// Rows are looked up by the numeric value of ECX_KIND, so their order is part of the contract.
constexpr Kind kKinds[] = {
    {32, 253, 128, 32, "x25519"},  // X25519
    {56, 448, 224, 56, "x448"},    // X448
    {32, 256, 128, 64, nullptr},   // Ed25519
    {57, 456, 224, 114, nullptr},  // Ed448
};
// A renumbered enum would otherwise hand one kind another kind's sizes without any sign; this
// makes it a build failure.
static_assert(ECX_KIND_X25519 == 0 && ECX_KIND_X448 == 1 && ECX_KIND_ED25519 == 2 && ECX_KIND_ED448 == 3);

// There is no bounds check here: the argument must be one of the four kinds. Callers pass either a
// template argument or the type that ecx_gen_init stored from one.
constexpr const Kind &kind_of(ECX_KIND t) { return kKinds[t]; }

// "properties": a UTF-8 entry replaces the owned property query; a null
// string leaves none.
[[nodiscard]] bool set_property_query(char *&owned, const KVRL_PARAM &p) noexcept {
    if (p.data_type != KVRL_PARAM_UTF8_TEXT) {
        return false;
    }
    char *copy = nullptr;
    if (p.data != nullptr && (copy = KVRL_STRDUP(static_cast<const char *>(p.data))) == nullptr) {
        return false;
    }
    // The old string is freed only once the copy exists, so a failed allocation leaves the earlier
    // query in force, and a parameter that points at the old string has been read before it goes.
    KVRL_FREE(owned);
    owned = copy;
    return true;
}
// This one test drives the X/Ed split: which parameter lists a kind answers with, whether its keys
// can be set, and whether generation may use DHKEM input keying material.
constexpr bool montgomery(ECX_KIND t) { return t == ECX_KIND_X25519 || t == ECX_KIND_X448; }

const ECX_KEY *key_of(const void *keydata) { return static_cast<const ECX_KEY *>(keydata); }
ECX_KEY *key_of(void *keydata) { return static_cast<ECX_KEY *>(keydata); }

// The public key of the private one into out (the kind's key length).
// CT: nothing of the private key leaks.
[[nodiscard]] bool public_of(ECX_KIND type, KVRL_LIB_CTX *libctx, const char *propq, const uint8_t *priv,
                             uint8_t *out) {
    // The two X derivations report no failure, so their cases return true outright. The two Ed
    // derivations take the library context and property query and can fail, so callers must check
    // the result for every kind.
    switch (type) {
    case ECX_KIND_X25519:
        kvrl_x25519_derive_public(out, priv);
        return true;
    case ECX_KIND_X448:
        kvrl_x448_derive_public(out, priv);
        return true;
    case ECX_KIND_ED25519:
        return kvrl_ed25519_derive_public(libctx, out, priv, propq) == 1;
    case ECX_KIND_ED448:
        return kvrl_ed448_derive_public(libctx, out, priv, propq) == 1;
    default:
        return false;
    }
}

// ---- Key data ----------------------------------------------------------

template <ECX_KIND K>
void *ecx_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // The key starts without a property query. For the X kinds ecx_set_params can give it one
    // later; keys made by ecx_gen or ecx_import's temporary get theirs at creation.
    return kvrl_ecx_key_create(kvrl::pkey::libctx_of(provctx), K, 0, nullptr);
}

void ecx_free(void *keydata) { kvrl_ecx_key_release(key_of(keydata)); }

int ecx_has(const void *keydata, int selection) {
    const ECX_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    // Each selected part has to be present, and a selection that names neither part is satisfied
    // by any non-null key. A public-only key thus answers 1 for the public part, 0 for the whole
    // pair and 1 for the domain alone.
    bool ok = true;
    if ((selection & kSelectPublic) != 0) {
        ok = ok && key->haspubkey;
    }
    if ((selection & kSelectPrivate) != 0) {
        ok = ok && key->privkey != nullptr;
    }
    return ok ? 1 : 0;
}

// Public keys decide when both keys have one; otherwise private keys, when
// the selection names them and both have one.  A key-pair selection where
// neither comparison could run does not match.
int ecx_match(const void *keydata1, const void *keydata2, int selection) {
    const ECX_KEY *a = key_of(keydata1), *b = key_of(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    bool ok = true;
    if ((selection & kSelectDomain) != 0) {
        // The kind is all the "domain" there is for these keys, since each kind fixes its own
        // curve.
        ok = a->type == b->type;
    }
    if ((selection & kSelectKeypair) != 0) {
        bool checked = false;
        // Kind and length are settled before any bytes are compared. The && chains below stop at a
        // mismatch, so a->keylen is a valid length for both buffers whenever the comparison runs.
        const bool same_kind = a->type == b->type && a->keylen == b->keylen;
        if ((selection & kSelectPublic) != 0 && a->haspubkey && b->haspubkey) {
            ok = ok && same_kind && CRYPTO_mem_differ(a->pubkey, b->pubkey, a->keylen) == 0;
            // This records that a comparison was decisive, not that it succeeded; a mismatch is
            // already held in `ok`.
            checked = true;
        } else if ((selection & kSelectPrivate) != 0 && a->privkey != nullptr && b->privkey != nullptr) {
            ok = ok && same_kind && CRYPTO_mem_differ(a->privkey, b->privkey, a->keylen) == 0;
            checked = true;
        }
        // Without this, two keys with nothing comparable would count as equal. For example, with
        // only the public part selected and one key lacking its public key, neither branch runs,
        // `checked` stays false and the result is 0.
        ok = ok && checked;
    }
    return ok ? 1 : 0;
}

// ---- Import and export ---------------------------------------------------

struct KeyEntries {
    // Both pointers start as null, which stands for an entry the caller did not pass.
    const KVRL_PARAM *pub = nullptr;
    const KVRL_PARAM *priv = nullptr;
};
// The same rows feed the decoder and, through kKeyTypes, the list that ecx_imexport_types reports,
// so what is accepted and what is advertised change together.
constexpr kvrl::params::Field<KeyEntries> kKeyFields[] = {
    kvrl::params::locate<&KeyEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kKeyTypes = kvrl::params::describe(kKeyFields);

int ecx_imexport_types_decoder(const KVRL_PARAM *params, KeyEntries *e) {
    return kvrl::params::decode(params, kKeyFields, *e, "ecx_imexport_types_decoder");
}

// The entries are read into a fresh key first and moved over only when
// they were accepted, so that a refused import leaves the key as it was.
int ecx_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    ECX_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    KeyEntries e;
    if (!ecx_imexport_types_decoder(params, &e)) {
        return 0;
    }
    // The temporary key takes the context, kind and property query of the target, so the entries
    // are judged under the same conditions as if they were read into the target directly.
    ECX_KEY *fresh = kvrl_ecx_key_create(key->libctx, key->type, 0, key->propq);
    if (fresh == nullptr) {
        return 0;
    }
    // The last argument says whether the caller selected the private part; the "priv" entry is
    // handed over in either case.
    const int ok = kvrl_ecx_key_from_params(fresh, e.pub, e.priv, (selection & kSelectPrivate) != 0 ? 1 : 0);
    if (ok == 1) {
        // The whole fixed-size buffer is copied, not just keylen bytes, so the target ends up with
        // exactly the contents of the fresh key.
        std::memcpy(key->pubkey, fresh->pubkey, sizeof key->pubkey);
        key->haspubkey = 1;
        // The private buffers are swapped rather than copied, which leaves each with one owner. If
        // the fresh key holds no private key, the target's pointer becomes null, so an old private
        // key never stays beside a newly imported public one.
        uint8_t *old = key->privkey;
        key->privkey = fresh->privkey;
        fresh->privkey = old;  // released with fresh
    }
    // This runs on success and on refusal alike. After a swap it disposes of the target's former
    // private key; after a refusal it disposes of whatever had been read so far.
    kvrl_ecx_key_release(fresh);
    return ok;
}

const KVRL_PARAM *ecx_imexport_types(int selection) {
    // A selection without any key part has no entries to offer, hence null; ecx_import and
    // ecx_export refuse the same selections.
    return (selection & kSelectKeypair) != 0 ? kKeyTypes.data() : nullptr;
}

int ecx_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const ECX_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    // `bld` owns the builder, so the early returns below need no cleanup of their own.
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    // A key without a public key exports none: its empty buffer is no key.
    if (key->haspubkey &&
        !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, key->pubkey, key->keylen)) {
        return 0;
    }
    // The private key goes out only when it is selected, while the public key above is pushed
    // whenever the key has one. Selecting just the private part of a full key therefore yields
    // both entries, and a selected but absent private key is left out without an error.
    if ((selection & kSelectPrivate) != 0 && key->privkey != nullptr &&
        !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, key->privkey, key->keylen)) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -----------------------------------------------------------

struct GetEntries {
    // Unlike the entries for import, these point to non-const parameters, because the answers are
    // written back through them.
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *pub = nullptr, *priv = nullptr, *encoded = nullptr, *mandatory_digest = nullptr;
};
// These are the rows both families share. kXGet and kEdGet copy them by index, so a row added here
// takes effect only once it is listed in both of those as well.
constexpr kvrl::params::Field<GetEntries> kNumberFields[] = {
    kvrl::params::locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER,
                                                     sizeof(int)),
    kvrl::params::locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, KVRL_PARAM_SIGNED_INTEGER,
                                                sizeof(int)),
    kvrl::params::locate<&GetEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
// The Montgomery kinds add the encoded public key, the Edwards kinds the
// (empty) mandatory digest: EdDSA hashes the message itself.
constexpr kvrl::params::Field<GetEntries> kXGet[] = {
    kNumberFields[0],
    kNumberFields[1],
    kNumberFields[2],
    kNumberFields[3],
    kNumberFields[4],
    kNumberFields[5],
    kvrl::params::locate<&GetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
};
constexpr kvrl::params::Field<GetEntries> kEdGet[] = {
    kNumberFields[0],
    kNumberFields[1],
    kNumberFields[2],
    kNumberFields[3],
    kNumberFields[4],
    kNumberFields[5],
    kvrl::params::locate<&GetEntries::mandatory_digest>(KVRL_PKEY_PARAM_MANDATORY_DIGEST, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kXGettable = kvrl::params::describe(kXGet);
constexpr auto kEdGettable = kvrl::params::describe(kEdGet);

int ecx_get_params_decoder(const KVRL_PARAM *params, GetEntries *e) {
    return kvrl::params::decode(params, kXGet, *e, "ecx_get_params_decoder");
}
int ed_get_params_decoder(const KVRL_PARAM *params, GetEntries *e) {
    return kvrl::params::decode(params, kEdGet, *e, "ed_get_params_decoder");
}

// A null pointer means the caller did not ask for this value and counts as success, which lets
// ecx_get_params chain every answer without testing each one. Only a failed write gives false.
[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }
// The same convention holds here: an entry that was not asked for succeeds.
[[nodiscard]] bool put_octets(KVRL_PARAM *p, const void *v, size_t n) {
    return p == nullptr || KVRL_PARAM_set_octet_string(p, v, n) != 0;
}

template <ECX_KIND K>
int ecx_get_params(void *keydata, KVRL_PARAM params[]) {
    const ECX_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    // A key without a public key answers no "pub" or "encoded-pub-key"
    // (the entries stay as they were): its empty buffer is no key.
    GetEntries e;
    bool ok;
    // The choice is made at compile time, so each instance decodes only its own family's list. The
    // encoded public key is the same octets as "pub".
    if constexpr (montgomery(K)) {
        ok = ecx_get_params_decoder(params, &e) && (!key->haspubkey || put_octets(e.encoded, key->pubkey, key->keylen));
    } else {
        ok = ed_get_params_decoder(params, &e) &&
             (e.mandatory_digest == nullptr || KVRL_PARAM_set_utf8_string(e.mandatory_digest, "") != 0);
    }
    // The numbers come from the table row of K and not from the key, so K has to be the kind the
    // key was created with.
    const Kind &k = kind_of(K);
    // The chain stops at the first write that fails, and entries filled before it keep their new
    // values although the call returns 0. The security category is reported as 0 for all four
    // kinds.
    ok = ok && put_int(e.bits, k.bits) && put_int(e.security_bits, k.security_bits) &&
         put_int(e.max_size, k.max_size) && put_int(e.category, 0) &&
         (!key->haspubkey || put_octets(e.pub, key->pubkey, key->keylen)) &&
         (key->privkey == nullptr || put_octets(e.priv, key->privkey, key->keylen));
    return ok ? 1 : 0;
}

template <ECX_KIND K>
const KVRL_PARAM *ecx_gettable_params(void *) {
    return montgomery(K) ? kXGettable.data() : kEdGettable.data();
}

struct SetEntries {
    const KVRL_PARAM *encoded = nullptr;
    const KVRL_PARAM *propq = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kXSet[] = {
    kvrl::params::locate<&SetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kXSettable = kvrl::params::describe(kXSet);

int ecx_set_params_decoder(const KVRL_PARAM *params, SetEntries *e) {
    return kvrl::params::decode(params, kXSet, *e, "ecx_set_params_decoder");
}
// This list has only the terminating entry, so a caller can walk it like any other and finds
// nothing to set.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};

// An encoded public key makes the key public-only: the private part that
// belonged to the old public key is wiped and dropped.
int ecx_set_params(void *keydata, const KVRL_PARAM params[]) {
    ECX_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!ecx_set_params_decoder(params, &e)) {
        return 0;
    }
    if (e.encoded != nullptr) {
        const void *buf = nullptr;
        size_t len = 0;
        // The length must match exactly: 31 or 33 bytes are refused for X25519. The second bound
        // ties the copy below to the size of the destination buffer itself. A refusal here happens
        // before the key is touched.
        if (!KVRL_PARAM_get_octet_string_ptr(e.encoded, &buf, &len) || len != key->keylen || len > sizeof key->pubkey) {
            return 0;
        }
        std::memcpy(key->pubkey, buf, len);
        if (key->privkey != nullptr) {
            // The pointer is cleared right after the release, because a null privkey is how the
            // rest of this code recognises a key without a private part, and because releasing the
            // key would otherwise meet the freed buffer again.
            CRYPTO_secure_mem_wipe_release(key->privkey, key->keylen, __FILE__, __LINE__);
            key->privkey = nullptr;
        }
        key->haspubkey = 1;
    }
    // The conditional binds more loosely than ||, so this reads as (no entry, or entry stored) ? 1
    // : 0.
    return e.propq == nullptr || set_property_query(key->propq, *e.propq) ? 1 : 0;
}

// The Edwards kinds have nothing to set and accept anything.
template <ECX_KIND K>
int ecx_set_params_of(void *keydata, const KVRL_PARAM params[]) {
    if constexpr (montgomery(K)) {
        return ecx_set_params(keydata, params);
    } else {
        return 1;
    }
}

template <ECX_KIND K>
const KVRL_PARAM *ecx_settable_params(void *) {
    // The list agrees with ecx_set_params_of, which reads entries for the X kinds only.
    return montgomery(K) ? kXSettable.data() : kNothing;
}

// ---- Generation -----------------------------------------------------------

struct GenCtx {
    // The context is borrowed: the destructor frees `propq` and `ikm` but leaves this alone, so it
    // must outlive the generation.
    KVRL_LIB_CTX *libctx;
    ECX_KIND type;
    int selection;
    char *propq = nullptr;
    unsigned char *ikm = nullptr;  // DHKEM input keying material, wiped when it goes
    size_t ikmlen = 0;

    GenCtx(KVRL_LIB_CTX *l, ECX_KIND t, int s) noexcept : libctx(l), type(t), selection(s) {}
    ~GenCtx() {
        drop_ikm();
        KVRL_FREE(propq);
    }
    // The struct owns two raw buffers, and a copy would free both a second time.
    GenCtx(const GenCtx &) = delete;
    GenCtx &operator=(const GenCtx &) = delete;
    // Pointer and length are reset together after the wipe, which needs the old length. The
    // context can then take new material or be destroyed without touching the old buffer.
    void drop_ikm() noexcept {
        KVRL_CLEAR_FREE(ikm, ikmlen);
        ikm = nullptr;
        ikmlen = 0;
    }
};

struct GenEntries {
    const KVRL_PARAM *group = nullptr, *propq = nullptr, *ikm = nullptr;
};
constexpr kvrl::params::Field<GenEntries> kGenSet[] = {
    kvrl::params::locate<&GenEntries::group>("group", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GenEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GenEntries::ikm>("dhkem-ikm", KVRL_PARAM_OCTETS),
};
constexpr auto kGenSettable = kvrl::params::describe(kGenSet);

int ecx_gen_set_params_decoder(const KVRL_PARAM *params, GenEntries *e) {
    return kvrl::params::decode(params, kGenSet, *e, "ecx_gen_set_params_decoder");
}

// This may be called repeatedly on one context: an entry that is absent leaves the earlier setting
// in place. ecx_gen_init also sends its initial parameters through here.
int ecx_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<GenCtx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    GenEntries e;
    if (!ecx_gen_set_params_decoder(params, &e)) {
        return 0;
    }
    if (e.group != nullptr) {
        const char *name = nullptr;
        // The name is matched without regard to case, so "X25519" passes for the X25519 kind and
        // "x448" does not. The Ed kinds have a null name here, and so refuse any group at all.
        const char *own = kind_of(g->type).group;
        if (e.group->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(e.group, &name) ||
            name == nullptr || own == nullptr || KOVREL_str_compare_nocase(name, own) != 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
    }
    if (e.propq != nullptr && !set_property_query(g->propq, *e.propq)) {
        return 0;
    }
    // Empty material is ignored and does not clear what was set before. The Ed kinds accept the
    // entry at this point, but fill_private then refuses to generate from it.
    if (e.ikm != nullptr && e.ikm->data != nullptr && e.ikm->data_size != 0) {
        // The material is copied because generation happens in a later call, when the caller's
        // array may be gone. The old material is dropped only after the new copy exists, so a
        // failed allocation keeps it.
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(e.ikm->data_size));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, e.ikm->data, e.ikm->data_size);
        g->drop_ikm();
        g->ikm = copy;
        g->ikmlen = e.ikm->data_size;
    }
    return 1;
}

const KVRL_PARAM *ecx_gen_settable_params(void *, void *) { return kGenSettable.data(); }

template <ECX_KIND K>
void *ecx_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *g = kvrl::create<GenCtx>(kvrl::pkey::libctx_of(provctx), K, selection);
    // A refused parameter discards the whole context, including any settings that were stored
    // before the refusal. If the allocation itself failed, the null `g` is returned below.
    if (g != nullptr && !ecx_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void ecx_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<GenCtx *>(genctx)); }

// RFC 7748 section 5: the scalar's low bits cleared (the cofactor) and its
// top bit set.
void clamp(ECX_KIND type, uint8_t *priv) {
    // Scalars are little-endian, so byte 0 holds the lowest bits. & 248 clears three of them,
    // making the scalar a multiple of 8; & 127 clears bit 255 and | 64 sets bit 254. A last byte
    // of 0x80 becomes 0x00 and then 0x40.
    if (type == ECX_KIND_X25519) {
        priv[0] &= 248;
        priv[31] &= 127;
        priv[31] |= 64;
    } else if (type == ECX_KIND_X448) {
        // & 252 clears two bits, for a multiple of 4, and | 128 sets bit 447. The Ed kinds match
        // neither branch: their private key is a seed that RFC 8032 hashes first, so its bytes
        // must stay as they are.
        priv[0] &= 252;
        priv[55] |= 128;
    }
}

// The private key from random bytes of the private generator, or from the
// DHKEM input keying material (X25519 and X448 only).
[[nodiscard]] bool fill_private(const GenCtx &g, ECX_KEY *key, uint8_t *priv) {
    // Input keying material takes precedence over the random generator, and the same material
    // gives the same key again. For an Ed kind it is an error rather than a silent fall back to
    // random bytes.
    if (g.ikm != nullptr) {
        if (!montgomery(g.type)) {
            return false;
        }
        return kvrl_ecx_dhkem_derive_private(key, priv, g.ikm, g.ikmlen) == 1;
    }
    // Only a positive result counts as success, so both zero and negative returns are failures.
    return RAND_priv_bytes_ex(g.libctx, priv, key->keylen, 0) > 0;
}

void *ecx_gen(GenCtx *g) {
    if (g == nullptr) {
        return nullptr;
    }
    ECX_KEY *key = kvrl_ecx_key_create(g->libctx, g->type, 0, g->propq);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_EC_LIB);
        return nullptr;
    }
    // With no key part selected the caller gets a key object that has its kind and context but
    // neither a private nor a public key.
    if ((g->selection & kSelectKeypair) == 0) {
        return key;
    }
    // The buffer belongs to `key`; the error paths below therefore release the key alone, and
    // `priv` must not be used after that.
    uint8_t *priv = kvrl_ecx_key_alloc_private(key);
    if (priv == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_EC_LIB);
        kvrl_ecx_key_release(key);
        return nullptr;
    }
    if (!fill_private(*g, key, priv)) {
        kvrl_ecx_key_release(key);
        return nullptr;
    }
    // Clamping comes before the derivation and works on the stored bytes, so an exported private
    // key is the clamped scalar and not the raw random or derived value.
    clamp(g->type, priv);
    if (!public_of(g->type, g->libctx, g->propq, priv, key->pubkey)) {
        kvrl_ecx_key_release(key);
        return nullptr;
    }
    // The flag is set only after the derivation has succeeded, because export, match and
    // get_params trust pubkey's contents by it.
    key->haspubkey = 1;
    return key;
}

// Each row's gen.
template <ECX_KIND K>
void *ecx_row_gen(void *genctx, KVRL_CALLBACK, void *) {
    // The callback and its argument are unused, so generation reports no progress.
    return kvrl_prov_is_running() ? ecx_gen(static_cast<GenCtx *>(genctx)) : nullptr;
}

// ---- Load, duplicate, validate ------------------------------------------

void *ecx_load(const void *reference, size_t reference_size) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::pkey::take_reference<ECX_KEY>(reference, reference_size);
}

void *ecx_dup(const void *keydata, int selection) {
    const ECX_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return nullptr;
    }
    return kvrl_ecx_key_dup(key, selection);
}

// A key pair must be a pair: the public key is derived again from the
// private one and compared in constant time.
int ecx_validate(const void *keydata, int selection, int type, size_t keylen) {
    const ECX_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    // With no key part selected there is nothing to check, and the key counts as valid.
    if ((selection & kSelectKeypair) == 0) {
        return 1;
    }
    // The length is compared before any buffer is read, so the derivation and the comparison below
    // work with the length that the requested kind expects.
    if (key->keylen != keylen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ALGORITHM_MISMATCH);
        return 0;
    }
    bool ok = true;
    if ((selection & kSelectPublic) != 0) {
        ok = ok && key->haspubkey;
    }
    if ((selection & kSelectPrivate) != 0) {
        ok = ok && key->privkey != nullptr;
    }
    // Only a selection of both parts goes on to the pair check; a single part needs merely to be
    // present. A public-only key is valid for the public part and invalid for the pair. Past this
    // point privkey is known to be non-null.
    if (!ok || (selection & kSelectKeypair) != kSelectKeypair) {
        return ok ? 1 : 0;
    }
    // The buffer is sized for the longest kind, so one function serves all four.
    uint8_t derived[KVRL_ECX_MAX_KEYLEN];
    if (!public_of(static_cast<ECX_KIND>(type), key->libctx, key->propq, key->privkey, derived)) {
        return 0;
    }
    return CRYPTO_mem_differ(derived, key->pubkey, key->keylen) == 0 ? 1 : 0;
}

// These four wrappers fit ecx_validate to the dispatch signature by fixing the kind and its key
// length. The last argument, the type of check, is ignored: every check is the full one.
int x25519_validate(const void *keydata, int selection, int) {
    return ecx_validate(keydata, selection, ECX_KIND_X25519, 32);
}
int x448_validate(const void *keydata, int selection, int) {
    return ecx_validate(keydata, selection, ECX_KIND_X448, 56);
}
int ed25519_validate(const void *keydata, int selection, int) {
    return ecx_validate(keydata, selection, ECX_KIND_ED25519, 32);
}
int ed448_validate(const void *keydata, int selection, int) {
    return ecx_validate(keydata, selection, ECX_KIND_ED448, 57);
}

// This selects the wrapper at compile time, so that the table macro can name every handler through
// K alone.
template <ECX_KIND K>
constexpr auto kValidate = K == ECX_KIND_X25519    ? &x25519_validate
                           : K == ECX_KIND_X448    ? &x448_validate
                           : K == ECX_KIND_ED25519 ? &ed25519_validate
                                                   : &ed448_validate;

}  // namespace

// RFC 9180 section 7.1.3, DeriveKeyPair of DHKEM(X25519) and DHKEM(X448):
// dkp_prk = LabeledExtract("", "dkp_prk", ikm), sk = LabeledExpand(dkp_prk,
// "sk", "", Nsk).  The routines that use the key clamp it.
int kvrl_ecx_dhkem_derive_private(ECX_KEY *ecx, uint8_t *privout, const uint8_t *ikm, size_t ikmlen) {
    // Any kind other than X25519 is treated as X448 here, so callers must keep the Ed kinds out,
    // as fill_private does.
    const KVRL_HPKE_KEM_INFO *info = kvrl_HPKE_KEM_INFO_find_curve(ecx->type == ECX_KIND_X25519 ? "X25519" : "X448");
    if (info == nullptr) {
        return 0;
    }
    // Nsk is the length of the private key, so X25519 needs at least 32 bytes of material and X448
    // at least 56; 31 bytes for X25519 are refused. Longer material is used in full.
    if (ikmlen < info->Nsk) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_INPUT_LENGTH, "ikm length is :%zu, should be at least %zu", ikmlen,
                        static_cast<size_t>(info->Nsk));
        return 0;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kvrl_kdf_ctx_create("HKDF", info->mdname, ecx->libctx, ecx->propq));
    if (!kctx) {
        return 0;
    }
    // The KEM identifier goes into the labels as two bytes, high byte first: 0x0020 for
    // DHKEM(X25519) becomes 00 20. Another order would derive different keys from those of other
    // HPKE implementations.
    const unsigned char suiteid[2] = {static_cast<unsigned char>(info->kem_id >> 8),
                                      static_cast<unsigned char>(info->kem_id & 0xff)};
    // Sixty-four bytes cover the larger of the two extracted secrets: Nsecret is 32 for X25519 and
    // 64 for X448.
    kvrl::Wiped<unsigned char[64]> prk;
    // The expansion runs only if the extraction returned 1, so it never works from an unfilled
    // `prk`. It writes Nsk bytes, and `privout` must have room for them.
    return kvrl_hpke_labeled_extract(kctx.get(), prk.v, info->Nsecret, nullptr, 0, "KEM", suiteid, sizeof suiteid,
                                     "dkp_prk", ikm, ikmlen) == 1 &&
                   kvrl_hpke_labeled_expand(kctx.get(), privout, info->Nsk, prk.v, info->Nsecret, "KEM", suiteid,
                                            sizeof suiteid, "sk", nullptr, 0) == 1
               ? 1
               : 0;
}

// Handlers without <K> are shared by all four tables and take the kind, where they need it, from
// the key or generation context. The templated ones run before such an object exists or answer
// with per-kind constants and lists.
#define KVRL_ECX_KEYMGMT_TABLE(name, K)                                                                              \
    KVRL_DISPATCH_TABLE(                                                                                             \
        name, (KVRL_FUNC_KEYMGMT_NEW, &ecx_new<K>), (KVRL_FUNC_KEYMGMT_FREE, &ecx_free),                             \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &ecx_get_params<K>),                                                          \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &ecx_gettable_params<K>),                                                \
        (KVRL_FUNC_KEYMGMT_SET_PARAMS, &ecx_set_params_of<K>),                                                       \
        (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &ecx_settable_params<K>), (KVRL_FUNC_KEYMGMT_HAS, &ecx_has),             \
        (KVRL_FUNC_KEYMGMT_MATCH, &ecx_match), (KVRL_FUNC_KEYMGMT_VALIDATE, kValidate<K>),                           \
        (KVRL_FUNC_KEYMGMT_IMPORT, &ecx_import), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ecx_imexport_types),              \
        (KVRL_FUNC_KEYMGMT_EXPORT, &ecx_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ecx_imexport_types),              \
        (KVRL_FUNC_KEYMGMT_GEN_INIT, &ecx_gen_init<K>), (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &ecx_gen_set_params),     \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &ecx_gen_settable_params), (KVRL_FUNC_KEYMGMT_GEN, &ecx_row_gen<K>), \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &ecx_gen_cleanup), (KVRL_FUNC_KEYMGMT_LOAD, &ecx_load),                      \
        (KVRL_FUNC_KEYMGMT_DUP, &ecx_dup))

// Each table must pair its name with the matching kind, since K decides what ecx_new and
// ecx_gen_init create. A further kind would also need a row in kKinds and its own cases in
// public_of and kValidate.
KVRL_ECX_KEYMGMT_TABLE(kvrl_x25519_keymgmt_functions, ECX_KIND_X25519);
KVRL_ECX_KEYMGMT_TABLE(kvrl_x448_keymgmt_functions, ECX_KIND_X448);
KVRL_ECX_KEYMGMT_TABLE(kvrl_ed25519_keymgmt_functions, ECX_KIND_ED25519);
KVRL_ECX_KEYMGMT_TABLE(kvrl_ed448_keymgmt_functions, ECX_KIND_ED448);
