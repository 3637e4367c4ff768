// The key management of ML-DSA (FIPS 204) keys of the three parameter sets
// ML-DSA-44, ML-DSA-65 and ML-DSA-87: keys made (with the provider's
// seed settings), generated from a 32-byte seed or at random, imported from
// a seed, an expanded private key or a public key (or a consistent mix),
// exported, compared, checked, copied and loaded from a decoder's staged
// material.  Only new, new_with_params and gen differ between the three
// rows, by the parameter set's NID they pass.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/ml_dsa.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;

// The dispatch interface passes keys as void pointers, and this cast is how the functions below
// get the key back. It checks nothing, so a caller tests the result for null before using it.
ML_DSA_KEY *key_of(void *keydata) { return static_cast<ML_DSA_KEY *>(keydata); }

// The entry of the 32-byte seed xi.
constexpr const char *kSeed = "seed";

const char *alg_of(const ML_DSA_KEY *key) { return kvrl_ml_dsa_key_alg_name(key); }

// A UTF-8 entry's text (null for an entry of another type).
[[nodiscard]] bool utf8_of(const KVRL_PARAM &p, const char *&text) {
    text = nullptr;
    return p.data_type == KVRL_PARAM_UTF8_TEXT && KVRL_PARAM_get_utf8_string_ptr(&p, &text) != 0;
}

// Replaces an owned text with a copy of a UTF-8 entry's.
[[nodiscard]] bool replace_text(char *&owned, const KVRL_PARAM &p) {
    // The caller's text is borrowed from the parameter array, so it is copied here to outlive the
    // call.
    const char *text = nullptr;
    if (!utf8_of(p, text)) {
        return false;
    }
    // The copy is made before the old text is freed, so a failed allocation, like an entry of
    // another type, leaves owned as it was. An entry that yields a null text frees the old value
    // and leaves owned null.
    char *copy = nullptr;
    if (text != nullptr && (copy = KVRL_STRDUP(text)) == nullptr) {
        return false;
    }
    KVRL_FREE(owned);
    owned = copy;
    return true;
}

// ---- Key data ----------------------------------------------------------

struct NewEntries {
    // Points at the caller's own entry and stays null when the array has none.
    const KVRL_PARAM *propq = nullptr;
};
constexpr kvrl::params::Field<NewEntries> kNewFields[] = {
    kvrl::params::locate<&NewEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
};

// The parameter set is a template argument because the dispatch signature has no room for it: each
// table takes the address of its own instance.
template <int Nid>
void *ml_dsa_new(void *provctx) {
    return kvrl_prov_ml_dsa_new(static_cast<const PROV_CTX *>(provctx), nullptr, Nid);
}

// Like ml_dsa_new, but with the property query of the "properties" entry. Without that entry propq
// stays null and the two do the same. An entry whose text can't be read yields no key, rather than
// a key made without the query.
template <int Nid>
void *ml_dsa_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    NewEntries e;
    const char *propq = nullptr;
    if (!kvrl::params::decode(params, kNewFields, e, "ml_dsa_new_key_ex_params_decoder") ||
        (e.propq != nullptr && !utf8_of(*e.propq, propq))) {
        return nullptr;
    }
    return kvrl_prov_ml_dsa_new(static_cast<const PROV_CTX *>(provctx), propq, Nid);
}

using Calls = kvrl::pkey::KeyCalls<ML_DSA_KEY, kvrl_ml_dsa_key_release, kvrl_ml_dsa_key_duplicate, kvrl_ml_dsa_key_has,
                                   kvrl_ml_dsa_key_equal, kvrl_ml_dsa_key_pairwise_check>;

// ---- Import and export ---------------------------------------------------

struct KeyEntries {
    // Null stands for an entry that was not given. The struct serves both import and export, and
    // export describes only the first three fields.
    const KVRL_PARAM *seed = nullptr, *pub = nullptr, *priv = nullptr, *propq = nullptr;
};
constexpr kvrl::params::Field<KeyEntries> kImportFields[] = {
    kvrl::params::locate<&KeyEntries::seed>(kSeed, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
};
// Taken by index from kImportFields: 0 to 2 are the seed, the public key and the private key, and
// 3, the property query, is left out because it is no part of a key. Reordering kImportFields, or
// adding an entry before the last, changes what export announces.
constexpr kvrl::params::Field<KeyEntries> kExportFields[] = {kImportFields[0], kImportFields[1], kImportFields[2]};
// These arrays have static storage, so the pointers the two type functions return stay valid after
// the call.
constexpr auto kImportTypes = kvrl::params::describe(kImportFields);
constexpr auto kExportTypes = kvrl::params::describe(kExportFields);

// An octet entry's bytes (none for an absent entry); false for an entry of
// another type.
struct Octets {
    const uint8_t *data = nullptr;
    size_t len = 0;
};
// True with a length of 0 means that nothing was given. An entry that is present but empty looks
// the same as an absent one, so callers decide by the length and not by the return value.
[[nodiscard]] bool octets_of(const KVRL_PARAM *p, Octets &out) {
    out = {};
    if (p == nullptr) {
        return true;
    }
    const void *data = nullptr;
    if (KVRL_PARAM_get_octet_string_ptr(p, &data, &out.len) == 0) {
        return false;
    }
    out.data = static_cast<const uint8_t *>(data);
    return true;
}

// The key from a seed (preferred, unless a private key is given and the
// key's prefer-seed flag is clear), else from a private key, else from a
// public key.  A failure after the key was touched leaves it without
// material, as it was.
[[nodiscard]] bool set_material(ML_DSA_KEY *key, const Octets &seed, const Octets &priv, const Octets &pub) {
    // The flag only matters when both a seed and a private key are given; with one of them alone
    // that one is used whatever the flag says.
    const bool prefer_seed = (kvrl_ml_dsa_key_prov_flags(key) & KVRL_ML_DSA_FLAG_PREFER_SEED) != 0;
    // With a seed and a private key, a set flag takes this branch and a clear one takes the next,
    // which decodes the private key. The last branch is reached with neither, and counts on
    // ml_dsa_key_fromdata having refused input where the public key is empty too.
    if (seed.len != 0 && (priv.len == 0 || prefer_seed)) {
        // Staging comes first because generation works from what the key holds. A private key
        // given beside the seed is staged with it; otherwise a null pointer goes with the length
        // 0.
        if (kvrl_ml_dsa_key_stage_material(key, 0, 0, seed.data, seed.len, priv.len != 0 ? priv.data : nullptr,
                                           priv.len) == 0) {
            return false;
        }
        if (kvrl_ml_dsa_generate_key(key) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GENERATE_KEY);
            // Without this the public encoding could stay set after a failure, and ml_dsa_import
            // would then refuse a second try as a change to a finished key.
            kvrl_ml_dsa_key_clear_material(key);
            return false;
        }
    } else if (priv.len != 0) {
        if (kvrl_ml_dsa_sk_decode(key, priv.data, priv.len) == 0) {
            kvrl_ml_dsa_key_clear_material(key);
            return false;
        }
    } else if (kvrl_ml_dsa_read_public_key(key, pub.data, pub.len) == 0) {
        kvrl_ml_dsa_key_clear_material(key);
        return false;
    }
    // A public key given beside a seed or a private key must be theirs.
    if (pub.len != 0 && (seed.len != 0 || priv.len != 0) &&
        std::memcmp(kvrl_ml_dsa_key_public_encoding(key), pub.data, pub.len) != 0) {
        // The lengths agree by now, since ml_dsa_key_fromdata compared pub.len with the key's
        // public length, so memcmp stays inside both buffers. Public keys are no secret, so an
        // ordinary comparison will do. For a public key on its own the test is skipped, as the key
        // was just read from those same bytes.
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "explicit %s public key does not match private", alg_of(key));
        kvrl_ml_dsa_key_clear_material(key);
        return false;
    }
    return true;
}

// The key's material from the import entries ("seed" and "priv" only when
// include_private): 1 or 0.
[[nodiscard]] int ml_dsa_key_fromdata(ML_DSA_KEY *key, const KVRL_PARAM params[], int include_private) {
    KeyEntries e;
    if (!kvrl::params::decode(params, kImportFields, e, "ml_dsa_import_params_decoder")) {
        return 0;
    }
    // The seed and the private key stay empty unless include_private is set. An import of the
    // public part alone therefore passes over them, and fails with a missing key if the array
    // holds only those two.
    Octets pub, seed, priv;
    if (!octets_of(e.pub, pub)) {
        return false;
    }
    // Each length is checked against the parameter set of the key before any material is touched.
    // ML-DSA-44 has public keys of 1312 bytes, so the 1952 bytes of an ML-DSA-65 key are refused
    // here. A length of 0 passes, as it means not given.
    if (pub.len != 0 && pub.len != kvrl_ml_dsa_key_public_length(key)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH, "Invalid %s public key length", alg_of(key));
        return false;
    }
    if (include_private) {
        if (!octets_of(e.seed, seed)) {
            return false;
        }
        if (seed.len != 0 && seed.len != KVRL_ML_DSA_SEED_BYTES) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SEED_LENGTH);
            return false;
        }
        if (!octets_of(e.priv, priv)) {
            return false;
        }
        // The expected length is that of the expanded private key, 2560 bytes for ML-DSA-44, and
        // not that of the seed, which has an entry of its own.
        if (priv.len != 0 && priv.len != kvrl_ml_dsa_key_private_length(key)) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH, "Invalid %s private key length", alg_of(key));
            return false;
        }
    }
    // A public key alone is enough even when the private part was selected; the key then simply
    // has no private part.
    if (pub.len == 0 && seed.len == 0 && priv.len == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return false;
    }
    // The digests are fetched before set_material, so that the property query of the import
    // already holds when the key is generated or decoded.
    if (e.propq != nullptr) {
        const char *propq = nullptr;
        if (!utf8_of(*e.propq, propq) || kvrl_ml_dsa_key_fetch_digests(key, propq) == 0) {
            return false;
        }
    }
    return set_material(key, seed, priv, pub) ? 1 : 0;
}

// Fills an empty key once. The public encoding serves as the mark of a finished key, because each
// of the three ways in set_material ends with one. After a failure in set_material the material is
// cleared, so the same key can be offered to import again.
int ml_dsa_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    ML_DSA_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    if (kvrl_ml_dsa_key_public_encoding(key) != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_KEY_IMMUTABLE_ONCE_SET,
                        "Keys are immutable once key material has been loaded or generated");
        return 0;
    }
    // Some part of the key pair has to be selected: domain parameters alone can't be imported, as
    // the parameter set was fixed when the key was made.
    if ((selection & kSelectKeypair) == 0) {
        return 0;
    }
    return ml_dsa_key_fromdata(key, params, (selection & kSelectPrivate) != 0 ? 1 : 0);
}

// Null tells the caller that nothing can be imported for this selection.
const KVRL_PARAM *ml_dsa_import_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kImportTypes.data() : nullptr;
}

const KVRL_PARAM *ml_dsa_export_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kExportTypes.data() : nullptr;
}

// The entries point into the key: the callback sees its own buffers, and
// nothing is copied that would need wiping.
int ml_dsa_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const ML_DSA_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    // Room for the seed, the private key and the public key, plus the end marker. Another exported
    // entry needs a larger array.
    KVRL_PARAM params[4];
    size_t n = 0;
    if ((selection & kSelectPrivate) != 0) {
        // Parts the key does not hold are left out without an error. Exporting the whole pair of a
        // key that has only its public part gives one entry, the public key.
        if (const uint8_t *seed = kvrl_ml_dsa_key_seed(key)) {
            // The cast is needed because the entry's data pointer is not const. The bytes are
            // still the key's own, so they must not be written through it.
            params[n++] = KVRL_PARAM_make_octet_string(kSeed, const_cast<uint8_t *>(seed), KVRL_ML_DSA_SEED_BYTES);
        }
        if (const uint8_t *priv = kvrl_ml_dsa_key_private_encoding(key)) {
            params[n++] = KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t *>(priv),
                                                       kvrl_ml_dsa_key_private_length(key));
        }
    }
    if ((selection & kSelectPublic) != 0) {
        if (const uint8_t *pub = kvrl_ml_dsa_key_public_encoding(key)) {
            params[n++] = KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(pub),
                                                       kvrl_ml_dsa_key_public_length(key));
        }
    }
    // With nothing to hand over the callback is not called at all, and the export fails.
    if (n == 0) {
        return 0;
    }
    params[n] = KVRL_PARAM_make_end();
    return kvrl::call_app(cb, static_cast<const KVRL_PARAM *>(params), arg);
}

// ---- Parameters -----------------------------------------------------------

struct GetEntries {
    // These are the caller's entries to be written, null where a value was not asked for.
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *mandatory_digest = nullptr, *seed = nullptr, *pub = nullptr, *priv = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER,
                                                     sizeof(int)),
    kvrl::params::locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, KVRL_PARAM_SIGNED_INTEGER,
                                                sizeof(int)),
    kvrl::params::locate<&GetEntries::mandatory_digest>(KVRL_PKEY_PARAM_MANDATORY_DIGEST, KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::seed>(kSeed, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

// An entry that was not asked for counts as written, so the calls can be chained with && in
// ml_dsa_get_params.
[[nodiscard]] bool put_size(KVRL_PARAM *p, size_t v) { return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0; }
[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }
// A value the key does not hold counts as written too: the entry is left untouched and the request
// still succeeds. Asking a public key for its private part is therefore no error here.
[[nodiscard]] bool put_octets(KVRL_PARAM *p, const uint8_t *v, size_t n) {
    return p == nullptr || v == nullptr || KVRL_PARAM_set_octet_string(p, v, n) != 0;
}

int ml_dsa_get_params(void *keydata, KVRL_PARAM params[]) {
    const ML_DSA_KEY *key = key_of(keydata);
    GetEntries e;
    if (key == nullptr || !kvrl::params::decode(params, kGetFields, e, "ml_dsa_get_params_decoder")) {
        return 0;
    }
    // The size in bits reported for a key is that of its public encoding. For ML-DSA-44 this gives
    // 8 * 1312 = 10496.
    const size_t publen = kvrl_ml_dsa_key_public_length(key);
    // The chain stops at the first entry that can't be written, for instance because its buffer is
    // too small. Entries before it keep their new values although the call returns 0. The maximum
    // size is the signature length, 2420 bytes for ML-DSA-44.
    const bool ok = put_size(e.bits, 8 * publen) &&
                    put_size(e.security_bits, static_cast<size_t>(kvrl_ml_dsa_key_security_bits(key))) &&
                    put_size(e.max_size, kvrl_ml_dsa_key_signature_length(key)) &&
                    put_int(e.category, kvrl_ml_dsa_key_security_category(key)) &&
                    put_octets(e.seed, kvrl_ml_dsa_key_seed(key), KVRL_ML_DSA_SEED_BYTES) &&
                    put_octets(e.priv, kvrl_ml_dsa_key_private_encoding(key), kvrl_ml_dsa_key_private_length(key)) &&
                    put_octets(e.pub, kvrl_ml_dsa_key_public_encoding(key), publen) &&
                    (e.mandatory_digest == nullptr || KVRL_PARAM_set_utf8_string(e.mandatory_digest, "") != 0);
    return ok ? 1 : 0;
}

const KVRL_PARAM *ml_dsa_gettable_params(void *) { return kGettable.data(); }

// ---- Load -------------------------------------------------------------------

// A decoder's key: complete already, or with a staged seed and/or private
// key that are turned into the key here.
void *ml_dsa_load(const void *reference, size_t reference_size) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // The key now belongs to this function: it is either returned to the caller or released on the
    // failing paths below.
    ML_DSA_KEY *key = kvrl::pkey::take_reference<ML_DSA_KEY>(reference, reference_size);
    // A public encoding means the decoder already finished the key. The same return passes on a
    // null reference.
    if (key == nullptr || kvrl_ml_dsa_key_public_encoding(key) != nullptr) {
        return key;
    }
    // The choice between the two staged forms follows the same rule as set_material: the seed is
    // used if it is alone or if the flag prefers it.
    const bool seed = kvrl_ml_dsa_key_seed(key) != nullptr;
    const uint8_t *priv = kvrl_ml_dsa_key_private_encoding(key);
    const bool prefer_seed = (kvrl_ml_dsa_key_prov_flags(key) & KVRL_ML_DSA_FLAG_PREFER_SEED) != 0;
    if (seed && (priv == nullptr || prefer_seed)) {
        if (kvrl_ml_dsa_generate_key(key) == 0) {
            kvrl_ml_dsa_key_release(key);
            return nullptr;
        }
        return key;
    }
    // With neither form staged there is nothing to build, and the key goes back without material
    // rather than as a failure.
    if (priv == nullptr) {
        return key;
    }
    // The bytes come from the key's own staged encoding, and the length from its parameter set, so
    // no separate length is carried along.
    if (kvrl_ml_dsa_sk_decode(key, priv, kvrl_ml_dsa_key_private_length(key)) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "error parsing %s private key", alg_of(key));
        kvrl_ml_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

// ---- Generation -----------------------------------------------------------

struct ml_dsa_gen_ctx {
    // Borrowed from the caller of ml_dsa_gen_init, and not released with the context.
    const PROV_CTX *provctx;
    // Owned: set through replace_text and freed by the destructor.
    char *propq = nullptr;
    kvrl::Wiped<uint8_t[KVRL_ML_DSA_SEED_BYTES]> seed;
    // 0 means that no seed was set, and ml_dsa_gen then generates without one.
    size_t seed_len = 0;

    explicit ml_dsa_gen_ctx(const PROV_CTX *p) noexcept : provctx(p) {}
    ~ml_dsa_gen_ctx() { KVRL_FREE(propq); }
    // Copying is ruled out because two contexts holding the same propq would both free it.
    ml_dsa_gen_ctx(const ml_dsa_gen_ctx &) = delete;
    ml_dsa_gen_ctx &operator=(const ml_dsa_gen_ctx &) = delete;
};

struct GenEntries {
    const KVRL_PARAM *seed = nullptr, *propq = nullptr;
};
constexpr kvrl::params::Field<GenEntries> kGenFields[] = {
    kvrl::params::locate<&GenEntries::seed>(kSeed, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GenEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGenSettable = kvrl::params::describe(kGenFields);

// Used on its own and by ml_dsa_gen_init. The seed is handled before the property query, so if the
// query can't be copied the call fails with the new seed already in place.
int ml_dsa_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<ml_dsa_gen_ctx *>(genctx);
    GenEntries e;
    if (g == nullptr || !kvrl::params::decode(params, kGenFields, e, "ml_dsa_gen_set_params_decoder")) {
        return 0;
    }
    if (e.seed != nullptr) {
        void *buf = g->seed.v;
        // The seed is copied into the context's array, with the array's size as the limit, so a
        // longer one is refused here. A shorter one gets through with its real length and is left
        // to the staging in ml_dsa_gen.
        if (KVRL_PARAM_get_octet_string(e.seed, &buf, sizeof g->seed.v, &g->seed_len) == 0) {
            // Resetting the length makes sure that a refused seed, or an earlier one it may have
            // partly overwritten, isn't used later.
            g->seed_len = 0;
            return 0;
        }
    }
    return e.propq == nullptr || replace_text(g->propq, *e.propq) ? 1 : 0;
}

const KVRL_PARAM *ml_dsa_gen_settable_params(void *, void *) { return kGenSettable.data(); }

void *ml_dsa_gen_init(void *provctx, int, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *g = kvrl::create<ml_dsa_gen_ctx>(static_cast<const PROV_CTX *>(provctx));
    // The parameters given at the start go through the same function as later ones. If they are
    // refused, the context is destroyed here, since the caller gets no pointer to clean up.
    if (g != nullptr && !ml_dsa_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void ml_dsa_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<ml_dsa_gen_ctx *>(genctx)); }

// Always a full key pair: the selection and the progress callback are not
// used.  A seed of another length than 32 bytes yields no key (and no
// error of its own).
template <int Nid>
void *ml_dsa_gen(void *genctx, KVRL_CALLBACK, void *) {
    // The context is only read, so its seed stays in place: generating twice from one context with
    // a seed gives the same key both times, as ML-DSA key generation is deterministic in the seed.
    const auto *g = static_cast<const ml_dsa_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    ML_DSA_KEY *key = kvrl_prov_ml_dsa_new(g->provctx, g->propq, Nid);
    if (key == nullptr) {
        return nullptr;
    }
    // The seed is staged in the new key, from where generation takes it. With a length of 0 this
    // step is skipped and the key is random. The two zeros leave the seed flags as
    // kvrl_prov_ml_dsa_new set them.
    if (g->seed_len != 0 && kvrl_ml_dsa_key_stage_material(key, 0, 0, g->seed.v, g->seed_len, nullptr, 0) == 0) {
        kvrl_ml_dsa_key_release(key);
        return nullptr;
    }
    if (kvrl_ml_dsa_generate_key(key) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GENERATE_KEY);
        kvrl_ml_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

}  // namespace

// Every new key in this unit comes from here, so the provider's seed settings apply to empty and
// generated keys alike. The caller owns the result and gives it back with kvrl_ml_dsa_key_release.
ML_DSA_KEY *kvrl_prov_ml_dsa_new(const PROV_CTX *provctx, const char *propq, int nid) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    ML_DSA_KEY *key = kvrl_ml_dsa_key_create(kvrl::pkey::libctx_of(provctx), propq, nid);
    if (key == nullptr) {
        return nullptr;
    }
    // Each setting puts its bit into exactly one of the two masks, so the flag ends up defined
    // whatever the key had before. Both settings default to 1. With retain_seed off and
    // prefer_seed on, clear holds the retain bit and set holds the prefer bit.
    uint32_t set = 0, clear = 0;
    (kvrl_prov_ctx_get_bool_param(provctx, "ml-dsa.retain_seed", 1) != 0 ? set : clear) |= KVRL_ML_DSA_FLAG_RETAIN_SEED;
    (kvrl_prov_ctx_get_bool_param(provctx, "ml-dsa.prefer_seed", 1) != 0 ? set : clear) |= KVRL_ML_DSA_FLAG_PREFER_SEED;
    // Called with no seed and no private key, this only applies the two masks.
    if (kvrl_ml_dsa_key_stage_material(key, set, clear, nullptr, 0, nullptr, 0) == 0) {
        kvrl_ml_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

// The generation context holds no parameter set, so the generating function carries the NID as a
// template argument while the functions that prepare the context are shared. The functions that
// work on an existing key can be shared as well, because the key knows its own parameter set.
#define KVRL_ML_DSA_KEYMGMT_TABLE(name, Nid)                                                                          \
    KVRL_DISPATCH_TABLE(                                                                                              \
        name, (KVRL_FUNC_KEYMGMT_NEW, &ml_dsa_new<Nid>), (KVRL_FUNC_KEYMGMT_NEW_EX, &ml_dsa_new_with_params<Nid>),    \
        (KVRL_FUNC_KEYMGMT_FREE, &Calls::free), (KVRL_FUNC_KEYMGMT_HAS, &Calls::has),                                 \
        (KVRL_FUNC_KEYMGMT_MATCH, &Calls::match), (KVRL_FUNC_KEYMGMT_IMPORT, &ml_dsa_import),                         \
        (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ml_dsa_import_types), (KVRL_FUNC_KEYMGMT_EXPORT, &ml_dsa_export),           \
        (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ml_dsa_export_types), (KVRL_FUNC_KEYMGMT_LOAD, &ml_dsa_load),               \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &ml_dsa_get_params),                                                           \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &ml_dsa_gettable_params), (KVRL_FUNC_KEYMGMT_VALIDATE, &Calls::validate), \
        (KVRL_FUNC_KEYMGMT_GEN_INIT, &ml_dsa_gen_init), (KVRL_FUNC_KEYMGMT_GEN, &ml_dsa_gen<Nid>),                    \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &ml_dsa_gen_cleanup),                                                         \
        (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &ml_dsa_gen_set_params),                                                   \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &ml_dsa_gen_settable_params), (KVRL_FUNC_KEYMGMT_DUP, &Calls::dup))

KVRL_ML_DSA_KEYMGMT_TABLE(kvrl_ml_dsa_44_keymgmt_functions, KVRL_NID_ML_DSA_44);
KVRL_ML_DSA_KEYMGMT_TABLE(kvrl_ml_dsa_65_keymgmt_functions, KVRL_NID_ML_DSA_65);
KVRL_ML_DSA_KEYMGMT_TABLE(kvrl_ml_dsa_87_keymgmt_functions, KVRL_NID_ML_DSA_87);
