// The key management of SLH-DSA (FIPS 205) keys of the twelve parameter
// sets: keys made, generated (from SK.seed || SK.prf || PK.seed, or from
// the random generators), imported and exported as raw "pub" (PK.seed ||
// PK.root) and "priv" (SK.seed || SK.prf || PK.seed || PK.root), compared,
// checked, copied and loaded.  One set of operations serves the twelve
// rows; only new and gen are made per row, by the parameter set's name.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>

#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/strings.h"
#include "internal/slh_dsa.h"

#include <cstring>

namespace {

using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;

// A null keydata stays null through the cast, so the callers test the result before they use it.
SLH_DSA_KEY *key_of(void *keydata) { return static_cast<SLH_DSA_KEY *>(keydata); }

// ---- Key data ----------------------------------------------------------

template <size_t Set>
void *slh_dsa_new(void *provctx) {
    // The operations that make, load, import, export or generate a key are refused while the
    // provider is not running. Reading parameters from an existing key is not tied to this check.
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // Set is an index into kSlhDsaSets and is fixed at compile time by the dispatch row. The key
    // starts with no property query (nullptr) and with no key material; import fills it later.
    return kvrl_slh_dsa_key_create(kvrl::pkey::libctx_of(provctx), nullptr, kvrl::pkey::kSlhDsaSets[Set]);
}

using Calls = kvrl::pkey::KeyCalls<SLH_DSA_KEY, kvrl_slh_dsa_key_release, kvrl_slh_dsa_key_duplicate,
                                   kvrl_slh_dsa_key_has, kvrl_slh_dsa_key_equal, kvrl_slh_dsa_key_pairwise_check>;

void *slh_dsa_load(const void *reference, size_t reference_size) {
    // The check comes before the reference is touched, so a load refused here leaves the reference
    // as the caller passed it.
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::pkey::take_reference<SLH_DSA_KEY>(reference, reference_size);
}

// ---- Import and export ---------------------------------------------------

struct KeyEntries {
    // Null means that the array held no such entry. Both start null because decode fills in just
    // the entries it finds.
    const KVRL_PARAM *pub = nullptr, *priv = nullptr;
};
// This one table drives both the decoding in slh_dsa_import and the type list in kKeyTypes, so an
// entry added here is accepted and advertised together.
constexpr kvrl::params::Field<KeyEntries> kKeyFields[] = {
    kvrl::params::locate<&KeyEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kKeyTypes = kvrl::params::describe(kKeyFields);

// An import replaces the whole material: the key is emptied first, so a
// public key imported into a key pair does not leave the old private half
// beside a new PK.seed and PK.root (a pair that would sign under a public
// key it does not belong to).  A refused import leaves the key empty, its
// bytes wiped.
int slh_dsa_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    SLH_DSA_KEY *key = key_of(keydata);
    // A refusal here, or a failed decode below, comes before the reset and leaves the key as it
    // was. It is the failures after the reset that leave it empty.
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    KeyEntries e;
    if (!kvrl::params::decode(params, kKeyFields, e, "slh_dsa_import_decoder")) {
        return 0;
    }
    kvrl_slh_dsa_key_reset(key);
    // The last argument says whether the caller selected the private half. It is 0 for a
    // public-only import, even when the array also carries a "priv" entry.
    if (kvrl_slh_dsa_key_from_params(key, e.pub, e.priv, (selection & kSelectPrivate) != 0 ? 1 : 0) != 1) {
        // The failed call may have filled in part of the key, so it is reset again. The wipe then
        // covers the whole key_bytes array and not just the length this parameter set uses.
        kvrl_slh_dsa_key_reset(key);
        KOVREL_mem_wipe(key->key_bytes, sizeof key->key_bytes);
        return 0;
    }
    return 1;
}

// Serves both the import and the export type queries. Either half of the key pair gets the full
// list of "pub" and "priv"; a selection that touches neither gets null.
const KVRL_PARAM *slh_dsa_imexport_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kKeyTypes.data() : nullptr;
}

int slh_dsa_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const SLH_DSA_KEY *key = key_of(keydata);
    // A key without public bytes has no material to hand out, so the export fails before a builder
    // is made.
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0 ||
        kvrl_slh_dsa_key_public_bytes(key) == nullptr) {
        return 0;
    }
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    const uint8_t *priv = kvrl_slh_dsa_key_private_bytes(key);
    // A public-only key exported with the private half selected does not fail: the private entry
    // is left out and the rest goes on.
    if ((selection & kSelectPrivate) != 0 && priv != nullptr &&
        !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, priv,
                                          kvrl_slh_dsa_key_private_length(key))) {
        return 0;
    }
    if ((selection & kSelectPublic) != 0 &&
        !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, kvrl_slh_dsa_key_public_bytes(key),
                                          kvrl_slh_dsa_key_public_length(key))) {
        return 0;
    }
    // The callback sees the finished array in this call, and its outcome becomes the result of the
    // export.
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -----------------------------------------------------------

struct GetEntries {
    // Each pointer names the caller's entry to be filled in, or is null when the caller did not
    // ask for that value.
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *mandatory_digest = nullptr, *pub = nullptr, *priv = nullptr;
};
// The integer entries are declared with the size of an int, the octet strings with no size because
// their length depends on the parameter set.
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER,
                                                     sizeof(int)),
    kvrl::params::locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, KVRL_PARAM_SIGNED_INTEGER,
                                                sizeof(int)),
    kvrl::params::locate<&GetEntries::mandatory_digest>(KVRL_PKEY_PARAM_MANDATORY_DIGEST, KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

// An entry that was not asked for counts as success, so the calls can be chained with && in
// slh_dsa_get_params.
[[nodiscard]] bool put_size(KVRL_PARAM *p, size_t v) { return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0; }
// A half that the key does not hold (v null) also counts as success. The caller's entry is then
// left unwritten, so asking a public-only key for "priv" does not spoil the other values.
[[nodiscard]] bool put_octets(KVRL_PARAM *p, const uint8_t *v, size_t n) {
    return p == nullptr || v == nullptr || KVRL_PARAM_set_octet_string(p, v, n) != 0;
}

int slh_dsa_get_params(void *keydata, KVRL_PARAM params[]) {
    const SLH_DSA_KEY *key = key_of(keydata);
    GetEntries e;
    if (key == nullptr || !kvrl::params::decode(params, kGetFields, e, "slh_dsa_get_params_decoder")) {
        return 0;
    }
    const size_t n = kvrl_slh_dsa_key_n(key);
    // All sizes follow from n. The public key is 2n bytes, hence 16n bits, and the security
    // strength is 8n bits: n = 16 gives 256 and 128, n = 24 gives 384 and 192. The chain stops at
    // the first entry that cannot be written, and entries written before it keep their values.
    const bool ok =
        put_size(e.bits, 16 * n) && put_size(e.security_bits, 8 * n) &&
        put_size(e.max_size, kvrl_slh_dsa_key_signature_length(key)) &&
        (e.category == nullptr || KVRL_PARAM_set_int(e.category, kvrl_slh_dsa_key_security_category(key)) != 0) &&
        put_octets(e.priv, kvrl_slh_dsa_key_private_bytes(key), kvrl_slh_dsa_key_private_length(key)) &&
        put_octets(e.pub, kvrl_slh_dsa_key_public_bytes(key), kvrl_slh_dsa_key_public_length(key)) &&
        (e.mandatory_digest == nullptr || KVRL_PARAM_set_utf8_string(e.mandatory_digest, "") != 0);
    return ok ? 1 : 0;
}

const KVRL_PARAM *slh_dsa_gettable_params(void *) { return kGettable.data(); }

// ---- Generation -----------------------------------------------------------

struct slh_dsa_gen_ctx {
    // Borrowed from the provider context: the destructor does not free it.
    KVRL_LIB_CTX *libctx;
    // An owned copy of the property query, or null for none; replaced in slh_dsa_gen_set_params
    // and freed with the context.
    char *propq = nullptr;
    // Sized for the largest n, since this context is made without knowing the parameter set. The
    // bytes mean nothing while entropy_len is 0.
    kvrl::Wiped<uint8_t[3 * KVRL_SLH_DSA_MAX_N]> entropy;  // SK.seed || SK.prf || PK.seed
    // Zero means that no seed was given, and generation then draws its own random values.
    size_t entropy_len = 0;

    explicit slh_dsa_gen_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~slh_dsa_gen_ctx() { KVRL_FREE(propq); }
    // A copy would hold the same propq pointer, and both destructors would free it.
    slh_dsa_gen_ctx(const slh_dsa_gen_ctx &) = delete;
    slh_dsa_gen_ctx &operator=(const slh_dsa_gen_ctx &) = delete;
};

struct GenEntries {
    const KVRL_PARAM *propq = nullptr, *seed = nullptr;
};
constexpr kvrl::params::Field<GenEntries> kGenFields[] = {
    kvrl::params::locate<&GenEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GenEntries::seed>("seed", KVRL_PARAM_OCTETS),
};
constexpr auto kGenSettable = kvrl::params::describe(kGenFields);

// Called by slh_dsa_gen_init and also directly through the dispatch table, possibly several times.
// An entry missing from the array keeps the value set earlier.
int slh_dsa_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<slh_dsa_gen_ctx *>(genctx);
    GenEntries e;
    if (g == nullptr || !kvrl::params::decode(params, kGenFields, e, "slh_dsa_gen_set_params_decoder")) {
        return 0;
    }
    if (e.seed != nullptr) {
        // The bytes are read straight into the context's own array, with its size as the limit. A
        // length that fits but is wrong for the set passes here: 48 bytes suit n = 16, yet n = 24
        // needs 72, and that shows only in slh_dsa_gen.
        void *buf = g->entropy.v;
        if (KVRL_PARAM_get_octet_string(e.seed, &buf, sizeof g->entropy.v, &g->entropy_len) == 0) {
            // After a failed read the length cannot be relied on, so it goes back to "no seed".
            g->entropy_len = 0;
            return 0;
        }
    }
    if (e.propq != nullptr) {
        const char *text = nullptr;
        char *copy = nullptr;
        // The copy is made before the old string is freed, so a failure here keeps the earlier
        // property query. A null text is accepted and clears the query.
        if (e.propq->data_type != KVRL_PARAM_UTF8_TEXT || KVRL_PARAM_get_utf8_string_ptr(e.propq, &text) == 0 ||
            (text != nullptr && (copy = KVRL_STRDUP(text)) == nullptr)) {
            return 0;
        }
        KVRL_FREE(g->propq);
        g->propq = copy;
    }
    return 1;
}

const KVRL_PARAM *slh_dsa_gen_settable_params(void *, void *) { return kGenSettable.data(); }

void *slh_dsa_gen_init(void *provctx, int, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *g = kvrl::create<slh_dsa_gen_ctx>(kvrl::pkey::libctx_of(provctx));
    // The parameters go through the same setter as later calls. If one is refused, the
    // half-configured context is destroyed and the caller gets null.
    if (g != nullptr && !slh_dsa_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void slh_dsa_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<slh_dsa_gen_ctx *>(genctx)); }

using HashCtx = kvrl::Owned<SLH_DSA_HASH_CONTEXT, kvrl_slh_dsa_hash_ctx_release>;

// Always a full key pair: the selection and the progress callback are not
// used.  Given entropy must be exactly 3n bytes.
template <size_t Set>
void *slh_dsa_gen(void *genctx, KVRL_CALLBACK, void *) {
    // The context is only read, so a seed stays set for a further generation from the same
    // context.
    const auto *g = static_cast<const slh_dsa_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    // The parameter set enters here, through the row's index, together with the library context
    // and property query that the key is to use.
    SLH_DSA_KEY *key = kvrl_slh_dsa_key_create(g->libctx, g->propq, kvrl::pkey::kSlhDsaSets[Set]);
    if (key == nullptr) {
        return nullptr;
    }
    HashCtx hctx(kvrl_slh_dsa_hash_ctx_create(key));
    // A null pointer with length 0 asks for random values; otherwise the stored seed is used. The
    // hash context is released by its owner on every way out.
    if (!hctx || kvrl_slh_dsa_generate_key_pair(hctx.get(), key, g->libctx,
                                                g->entropy_len != 0 ? g->entropy.v : nullptr, g->entropy_len) != 1) {
        // Until the return below the key belongs to this function, so a failure must release it.
        // On success it passes to the caller.
        kvrl_slh_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

}  // namespace

// Builds the dispatch table of one parameter set. Set reaches only slh_dsa_new and slh_dsa_gen;
// the other entries are the same functions in each table, because an existing key already carries
// its parameters. The usual path is gen_init, gen_set_params, gen and gen_cleanup, or new followed
// by import.
#define KVRL_SLH_DSA_KEYMGMT_TABLE(name, Set)                                                                          \
    KVRL_DISPATCH_TABLE(                                                                                               \
        name, (KVRL_FUNC_KEYMGMT_NEW, &slh_dsa_new<Set>), (KVRL_FUNC_KEYMGMT_FREE, &Calls::free),                      \
        (KVRL_FUNC_KEYMGMT_DUP, &Calls::dup), (KVRL_FUNC_KEYMGMT_HAS, &Calls::has),                                    \
        (KVRL_FUNC_KEYMGMT_MATCH, &Calls::match), (KVRL_FUNC_KEYMGMT_IMPORT, &slh_dsa_import),                         \
        (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &slh_dsa_imexport_types), (KVRL_FUNC_KEYMGMT_EXPORT, &slh_dsa_export),        \
        (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &slh_dsa_imexport_types), (KVRL_FUNC_KEYMGMT_LOAD, &slh_dsa_load),            \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &slh_dsa_get_params),                                                           \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &slh_dsa_gettable_params), (KVRL_FUNC_KEYMGMT_VALIDATE, &Calls::validate), \
        (KVRL_FUNC_KEYMGMT_GEN_INIT, &slh_dsa_gen_init), (KVRL_FUNC_KEYMGMT_GEN, &slh_dsa_gen<Set>),                   \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &slh_dsa_gen_cleanup),                                                         \
        (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &slh_dsa_gen_set_params),                                                   \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &slh_dsa_gen_settable_params))

// The number must be the position of the same parameter set in kSlhDsaSets. A mismatch would still
// compile, and the table would make keys of another set.
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_128s_keymgmt_functions, 0);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_128f_keymgmt_functions, 1);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_192s_keymgmt_functions, 2);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_192f_keymgmt_functions, 3);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_256s_keymgmt_functions, 4);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_sha2_256f_keymgmt_functions, 5);
// The SHAKE sets follow the six SHA2 sets, in the same order of size and s/f variant, so each
// index is its SHA2 counterpart plus 6.
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_128s_keymgmt_functions, 6);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_128f_keymgmt_functions, 7);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_192s_keymgmt_functions, 8);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_192f_keymgmt_functions, 9);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_256s_keymgmt_functions, 10);
KVRL_SLH_DSA_KEYMGMT_TABLE(kvrl_slh_dsa_shake_256f_keymgmt_functions, 11);
