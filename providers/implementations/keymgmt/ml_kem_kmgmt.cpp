// The key management of ML-KEM (FIPS 203), one row per parameter set over
// ML_KEM_KEY: keys made from the 64-byte seed d || z, from the private key
// encoding or from the public key encoding, with the checks that tie a
// seed, a private key and a public key given together to one key, the
// import pairwise test, and the provider settings "ml-kem.retain_seed",
// "ml-kem.prefer_seed" and "ml-kem.import_pct_type".
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/ct.h"
#include "internal/der.h"
#include "internal/handout.h"
#include "internal/ml_kem.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::pkey::kSelectDomain;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;
using kvrl::pkey::octets_of;
using kvrl::pkey::replace_text;
using kvrl::pkey::SecureBuf;

// One text for both places that refuse new material, ml_kem_import and ml_kem_set_params.
constexpr const char *kImmutable = "Keys are immutable once key material has been loaded or generated";

// The object identifier of HKDF with SHA-256 (id-alg-hkdf-with-sha256,
// RFC 8619, 1.2.840.113549.1.9.16.3.28), the KDF of a KEMRecipientInfo
// (RFC 9629), as DER.
constexpr unsigned char kHkdfSha256Oid[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                            0x0d, 0x01, 0x09, 0x10, 0x03, 0x1c};
// The RecipientInfo choice of a KEM recipient (RFC 9629).
constexpr int kRiTypeKem = 5;
// The encapsulation randomness of the fixed pairwise test.
constexpr unsigned char kFixedPctByte = 0x55;

// Two overloads, so that entry points given a const key can't get a writable one out of the cast.
ML_KEM_KEY *key_of(void *keydata) { return static_cast<ML_KEM_KEY *>(keydata); }
const ML_KEM_KEY *key_of(const void *keydata) { return static_cast<const ML_KEM_KEY *>(keydata); }

// The decoded vectors tell whether a part is there. A key that only carries a staged seed (d) or a
// staged encoding (encoded_dk) counts as having neither part until ml_kem_load has built it. Once
// the public part is there, the key takes no more material.
bool has_public(const ML_KEM_KEY *k) { return k->t != nullptr; }
bool has_private(const ML_KEM_KEY *k) { return k->s != nullptr; }
// Both lengths depend on the variant: ML-KEM-768 has private keys of 2400 bytes and public keys of
// 1184. Buffers and offsets below are computed from them, so they fit all three rows.
size_t prv_len(const ML_KEM_KEY *k) { return static_cast<size_t>(k->vinfo->prvkey_bytes); }
size_t pub_len(const ML_KEM_KEY *k) { return static_cast<size_t>(k->vinfo->pubkey_bytes); }

void raise_immutable() { KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_KEY_IMMUTABLE_ONCE_SET, "%s", kImmutable); }

}  // namespace

// A key of the variant with the provider's settings in its flag word.
ML_KEM_KEY *kvrl_prov_ml_kem_new(void *provctx, const char *propq, int evp_type) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    ML_KEM_KEY *key = kvrl_ml_kem_key_new(kvrl::pkey::libctx_of(provctx), propq, evp_type);
    if (key == nullptr) {
        return nullptr;
    }
    const auto *pc = static_cast<const PROV_CTX *>(provctx);
    // Starting from the key's present flags keeps the bits that the four settings below do not
    // cover.
    int flags = key->prov_flags;
    auto set = [&flags](int bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
    set(KVRL_ML_KEM_FLAG_RETAIN_SEED, kvrl_prov_ctx_get_bool_param(pc, "ml-kem.retain_seed", 1) != 0);
    set(KVRL_ML_KEM_FLAG_PREFER_SEED, kvrl_prov_ctx_get_bool_param(pc, "ml-kem.prefer_seed", 1) != 0);
    // The names are compared without regard to case, and "random" holds if the setting is absent.
    // A value that is neither "random" nor "fixed" clears both bits, and ml_kem_pairwise_test then
    // passes imported keys without testing them.
    const char *pct = kvrl_prov_ctx_get_param(pc, "ml-kem.import_pct_type", "random");
    const bool random = pct != nullptr && KOVREL_str_compare_nocase(pct, "random") == 0;
    const bool fixed = pct != nullptr && KOVREL_str_compare_nocase(pct, "fixed") == 0;
    set(KVRL_ML_KEM_FLAG_RANDOM_PCT, random);
    set(KVRL_ML_KEM_FLAG_FIXED_PCT, fixed);
    key->prov_flags = flags;
    return key;
}

namespace {

// Encapsulation to the public key and decapsulation with the private key
// must agree.  Keys without both parts, or flags without a test, pass.
// CT: the secrets are compared without a branch on their bytes.
[[nodiscard]] bool ml_kem_pairwise_test(const ML_KEM_KEY *key, int flags) {
    // The flags are an argument and not read from the key, so that ml_kem_validate can ask for the
    // test even where the settings turn it off for imports. Since a key lacking one part passes, a
    // caller that needs a private key must check for it separately.
    if (!has_public(key) || !has_private(key) ||
        (flags & (KVRL_ML_KEM_FLAG_RANDOM_PCT | KVRL_ML_KEM_FLAG_FIXED_PCT)) == 0) {
        return true;
    }
    const size_t clen = static_cast<size_t>(key->vinfo->ctext_bytes);
    // The ciphertext length varies with the variant, 1088 bytes for ML-KEM-768, hence the heap.
    // The secrets and the randomness have the same size in all variants and live in fixed arrays.
    auto *ctext = static_cast<uint8_t *>(KVRL_MALLOC(clen));
    kvrl::Wiped<uint8_t[KVRL_ML_KEM_RANDOM_BYTES]> entropy;
    kvrl::Wiped<uint8_t[KVRL_ML_KEM_SHARED_SECRET_BYTES]> s1, s2;
    bool ok = ctext != nullptr;
    if (ok) {
        // Success of both calls proves nothing yet: ML-KEM decapsulation answers a ciphertext that
        // doesn't fit with a pseudorandom secret instead of an error. Only the comparison of the
        // two secrets shows whether the parts belong together. If both flags were set, the random
        // form would be used.
        if ((flags & KVRL_ML_KEM_FLAG_RANDOM_PCT) != 0) {
            ok = kvrl_ml_kem_encaps_random(ctext, clen, s1.v, sizeof s1.v, key) == 1;
        } else {
            // With constant randomness the test is repeatable and draws nothing from the random
            // generator.
            std::memset(entropy.v, kFixedPctByte, sizeof entropy.v);
            ok = kvrl_ml_kem_encaps_seeded(ctext, clen, s1.v, sizeof s1.v, entropy.v, sizeof entropy.v, key) == 1;
        }
        // Whether the pair agrees is the test's public outcome.
        ok = ok && kvrl_ml_kem_decaps(s2.v, sizeof s2.v, ctext, clen, key) == 1 &&
             kvrl::ct::declassify(CRYPTO_mem_differ(s1.v, s2.v, sizeof s1.v)) == 0;
    }
    KVRL_CLEAR_FREE(ctext, clen);
    // A failed allocation, encapsulation or decapsulation ends in this same error, not just a
    // mismatch.
    if (!ok) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "public part of %s private key fails to match private",
                        key->vinfo->name);
    }
    return ok;
}

// The z of a seed (its last 32 bytes) must be the z of the private key
// encoding (its last 32 bytes).
[[nodiscard]] bool check_seed(const ML_KEM_KEY *key, const uint8_t *seed, const uint8_t *prvenc) {
    // The seed is d in bytes 0 to 31 and z in bytes 32 to 63. For ML-KEM-768 the other side starts
    // at 2400 - 32 = 2368. Both are secret, so the comparison takes the same time wherever they
    // differ. Only the given bytes and the variant are used, so the check can run before the key
    // has any material.
    if (CRYPTO_mem_differ(seed + KVRL_ML_KEM_RANDOM_BYTES, prvenc + prv_len(key) - KVRL_ML_KEM_RANDOM_BYTES,
                          KVRL_ML_KEM_RANDOM_BYTES) == 0) {
        return true;
    }
    KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "private %s key implicit rejection secret does not match seed",
                    key->vinfo->name);
    return false;
}

// The private key generated from a seed must encode to the one given.
[[nodiscard]] bool check_prvenc(const ML_KEM_KEY *key, const uint8_t *prvenc) {
    // The key must already have been generated. Comparing complete encodings covers the secret
    // vector, the public key, its hash and z in one step. The buffer holds private key bytes,
    // hence the SecureBuf. A failed allocation is reported like a mismatch.
    SecureBuf mine(prv_len(key));
    if (mine && kvrl_ml_kem_write_private_key(mine.get(), prv_len(key), key) == 1 &&
        CRYPTO_mem_differ(mine.get(), prvenc, prv_len(key)) == 0) {
        return true;
    }
    KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "explicit %s private key does not match seed", key->vinfo->name);
    return false;
}

// Stores the seed and generates the key from it.
[[nodiscard]] bool generate_from_seed(ML_KEM_KEY *key, const uint8_t *seed) {
    // The order matters: generation takes the seed from the key, and without a stored one it would
    // draw a random key. The null pointer and the 0 say that no encoding of the public key is
    // wanted.
    return kvrl_ml_kem_store_seed(seed, KVRL_ML_KEM_SEED_BYTES, key) != nullptr &&
           kvrl_ml_kem_generate(nullptr, 0, key) == 1;
}

// ---- Key data ----------------------------------------------------------

template <int Nid>
void *ml_kem_new(void *provctx) {
    return kvrl_prov_ml_kem_new(provctx, nullptr, Nid);
}

void ml_kem_free(void *keydata) { kvrl_ml_kem_key_release(key_of(keydata)); }

// A selection without any key part is always satisfied, as the variant comes with the key. If the
// private part is selected, alone or with the public one, only the private part is looked at,
// because a private key encoding contains the public key as well.
int ml_kem_has(const void *keydata, int selection) {
    const ML_KEM_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    if ((selection & kSelectKeypair) == 0) {
        return 1;
    }
    if ((selection & kSelectPrivate) != 0) {
        return has_private(key) ? 1 : 0;
    }
    return has_public(key) ? 1 : 0;
}

// With no key part selected, two keys of different variants count as matching too. Otherwise the
// same comparison is made whichever part was selected.
int ml_kem_match(const void *keydata1, const void *keydata2, int selection) {
    const ML_KEM_KEY *a = key_of(keydata1), *b = key_of(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    if ((selection & kSelectKeypair) == 0) {
        return 1;
    }
    return kvrl_ml_kem_key_equal(a, b) == 1 ? 1 : 0;
}

// ---- Import and export ---------------------------------------------------

struct ImportEntries {
    const KVRL_PARAM *seed = nullptr, *priv = nullptr, *pub = nullptr, *propq = nullptr;
};
constexpr kvrl::params::Field<ImportEntries> kImportFields[] = {
    kvrl::params::locate<&ImportEntries::seed>("seed", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&ImportEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&ImportEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&ImportEntries::propq>(KVRL_PKEY_PARAM_PROPERTIES, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kImportTypes = kvrl::params::describe(kImportFields);
// Entries 0 to 2 of kImportFields are the seed, the private key and the public key; the property
// query behind them is not exported. The indexes depend on that order.
constexpr kvrl::params::Field<ImportEntries> kExportFields[] = {kImportFields[0], kImportFields[1], kImportFields[2]};
constexpr auto kExportTypes = kvrl::params::describe(kExportFields);

// The key from the parameters; on failure the key holds no material.
[[nodiscard]] bool ml_kem_key_fromdata(ML_KEM_KEY *key, const KVRL_PARAM params[], bool include_private) {
    ImportEntries e;
    if (!kvrl::params::decode(params, kImportFields, e, "ml_kem_import_params_decoder")) {
        return false;
    }
    // The seed and the private key are only read when the private part was selected. Otherwise
    // their lengths stay 0, and the code below treats them as not given.
    const uint8_t *seed = nullptr, *priv = nullptr, *pub = nullptr;
    size_t seedlen = 0, privlen = 0, publen = 0;
    if (include_private) {
        if (!octets_of(e.seed, seed, seedlen)) {
            return false;
        }
        // A length of 0 means not given, here and for the two keys. All lengths are checked before
        // the key is touched, and the offset computed below depends on that.
        if (seedlen != 0 && seedlen != KVRL_ML_KEM_SEED_BYTES) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SEED_LENGTH);
            return false;
        }
        if (!octets_of(e.priv, priv, privlen)) {
            return false;
        }
        if (privlen != 0 && privlen != prv_len(key)) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return false;
        }
    }
    if (!octets_of(e.pub, pub, publen)) {
        return false;
    }
    if (publen != 0 && publen != pub_len(key)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return false;
    }
    if (seedlen == 0 && privlen == 0 && publen == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return false;
    }
    // The public key sits in the private key encoding after the secret
    // vector, before the hash of the public key and z.
    if (publen != 0 && privlen != 0 &&
        std::memcmp(pub, priv + prv_len(key) - pub_len(key) - 2 * KVRL_ML_KEM_RANDOM_BYTES, publen) != 0) {
        // For ML-KEM-768 the embedded public key starts at 2400 - 1184 - 64 = 1152 and ends at
        // 2336, where the 32-byte hash and the 32-byte z follow. Both lengths were checked above,
        // so the comparison stays inside the buffers.
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "explicit %s public key does not match private",
                        key->vinfo->name);
        return false;
    }
    // The digests have to be in place before the key is generated or decoded, so that this
    // property query governs the hashing done there.
    if (e.propq != nullptr) {
        const char *propq = nullptr;
        if (!KVRL_PARAM_get_utf8_string_ptr(e.propq, &propq) || !kvrl_ml_kem_key_fetch_digests(key, propq)) {
            return false;
        }
    }
    bool ok;
    // A seed alone is always used. A seed beside a private key is used if the flag prefers it; if
    // not, the private key is read. The last branch is left for a public key alone, since input
    // with nothing in it was refused above.
    if (seedlen != 0 && (privlen == 0 || (key->prov_flags & KVRL_ML_KEM_FLAG_PREFER_SEED) != 0)) {
        // The order runs from cheap to costly: z is compared on the given bytes before any key
        // generation, and the full encoding can only be compared once the key exists.
        ok = (privlen == 0 || check_seed(key, seed, priv)) && generate_from_seed(key, seed) &&
             (privlen == 0 || check_prvenc(key, priv));
    } else if (privlen != 0) {
        ok = kvrl_ml_kem_read_private_key(priv, privlen, key) == 1;
    } else {
        ok = kvrl_ml_kem_read_public_key(pub, publen, key) == 1;
    }
    // A purely public import has no private part to test. For the others the key's own flags
    // decide whether the test is random, fixed or left out.
    ok = ok && (!include_private || ml_kem_pairwise_test(key, key->prov_flags));
    if (!ok) {
        // Wiping also removes the public part that marks a finished key, so after a failed import
        // the key is empty and can be tried again.
        kvrl_ml_kem_key_wipe_material(key);
    }
    return ok;
}

int ml_kem_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    ML_KEM_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    // New material would change a key that others may already rely on, so only a key without a
    // public part is filled.
    if (has_public(key)) {
        raise_immutable();
        return 0;
    }
    // The private entries are read only if the private bit is selected. A private import that
    // brings just a public key still succeeds and gives a key without a private part.
    return ml_kem_key_fromdata(key, params, (selection & kSelectPrivate) != 0) ? 1 : 0;
}

const KVRL_PARAM *ml_kem_import_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kImportTypes.data() : nullptr;
}

const KVRL_PARAM *ml_kem_export_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kExportTypes.data() : nullptr;
}

int ml_kem_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const ML_KEM_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    const bool want_private = (selection & kSelectPrivate) != 0;
    // A key without its public part can still be exported if the private part is wanted and a seed
    // or an encoding is staged in it. Asking such a key for the public part alone is an error.
    if (!has_public(key) && (!want_private || (key->encoded_dk == nullptr && key->d == nullptr))) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    // The builder keeps pointers to the buffers: they live until the array
    // is built and handed over.
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    // All three buffers are allocated up front, whichever parts are exported, which keeps the
    // failure handling in one place. They are released when the function returns, after
    // export_built has handed the array over.
    kvrl::Wiped<uint8_t[KVRL_ML_KEM_SEED_BYTES]> seed;
    SecureBuf prv(prv_len(key));
    kvrl::OwnedBlock<uint8_t> pub(static_cast<uint8_t *>(KVRL_MALLOC(pub_len(key))));
    if (!bld || !prv || !pub) {
        return 0;
    }
    // The seed goes out only if the key still holds one. A key read from a private key encoding
    // has none, and the export then goes on without this entry.
    if (want_private && key->d != nullptr &&
        (kvrl_ml_kem_write_seed(seed.v, sizeof seed.v, key) != 1 ||
         !KVRL_PARAM_BLD_push_octet_string(bld.get(), "seed", seed.v, sizeof seed.v))) {
        return 0;
    }
    if (want_private && (has_private(key) || key->encoded_dk != nullptr)) {
        // A decoded key is encoded afresh. Otherwise the staged encoding is copied as it is, which
        // depends on encoded_dk being prv_len(key) bytes long.
        if (has_private(key)) {
            if (kvrl_ml_kem_write_private_key(prv.get(), prv_len(key), key) != 1) {
                return 0;
            }
        } else {
            std::memcpy(prv.get(), key->encoded_dk, prv_len(key));
        }
        if (!KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, prv.get(), prv_len(key))) {
            return 0;
        }
    }
    // A missing public part is passed over here, because the check at the start has already made
    // sure that there is something to export.
    if ((selection & kSelectPublic) != 0 && has_public(key) &&
        (kvrl_ml_kem_write_public_key(pub.get(), pub_len(key), key) != 1 ||
         !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, pub.get(), pub_len(key)))) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -----------------------------------------------------------

struct GetEntries {
    // Entries to be written, null where the caller did not ask.
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *seed = nullptr, *priv = nullptr, *pub = nullptr, *encoded = nullptr;
    KVRL_PARAM *ri_type = nullptr, *kdf_alg = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER,
                                                     sizeof(int)),
    kvrl::params::locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, KVRL_PARAM_SIGNED_INTEGER,
                                                sizeof(int)),
    kvrl::params::locate<&GetEntries::seed>("seed", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::ri_type>("ri-type", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::kdf_alg>("kemri-kdf-alg", KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

// An entry that was not asked for counts as written.
[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }

// An octet entry told the length, and given the bytes written by write
// when it has a buffer, which must hold them.
template <class Write>
[[nodiscard]] bool put_encoding(KVRL_PARAM *p, size_t len, Write write) {
    if (p == nullptr) {
        return true;
    }
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // The length is set before the buffer is looked at, so a caller can ask for it with a null
    // buffer. For an ML-KEM-768 public key a null buffer gives 1184 and success; a buffer of 1000
    // bytes gives 1184 as well, but fails with nothing written.
    p->return_size = static_cast<uint32_t>(len);
    if (p->data == nullptr) {
        return true;
    }
    return p->data_size >= len && write(static_cast<uint8_t *>(p->data));
}

int ml_kem_get_params(void *keydata, KVRL_PARAM params[]) {
    const ML_KEM_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "ml_kem_get_params_decoder")) {
        return 0;
    }
    const ML_KEM_VARIANT_INFO &v = *key->vinfo;
    // The maximum size is the length of a ciphertext, 1088 bytes for ML-KEM-768. These values come
    // from the variant, so they are available for a key that has no material yet.
    if (!put_int(e.bits, v.bits) || !put_int(e.security_bits, v.secbits) || !put_int(e.max_size, v.ctext_bytes) ||
        !put_int(e.category, v.security_category)) {
        return 0;
    }
    const size_t publen = pub_len(key), prvlen = prv_len(key);
    // Both the public key entry and the encoded public key entry are filled by this one writer, as
    // they have the same form.
    auto write_pub = [key, publen](uint8_t *out) { return kvrl_ml_kem_write_public_key(out, publen, key) == 1; };
    // Parts the key does not hold leave their entries untouched, without failing the request. This
    // goes for the private key and the seed below as well, so a caller should look at what came
    // back and not only at the result.
    if (has_public(key) && (!put_encoding(e.pub, publen, write_pub) || !put_encoding(e.encoded, publen, write_pub))) {
        return 0;
    }
    if (has_private(key) && !put_encoding(e.priv, prvlen, [key, prvlen](uint8_t *out) {
            return kvrl_ml_kem_write_private_key(out, prvlen, key) == 1;
        })) {
        return 0;
    }
    if (key->d != nullptr && !put_encoding(e.seed, KVRL_ML_KEM_SEED_BYTES, [key](uint8_t *out) {
            return kvrl_ml_kem_write_seed(out, KVRL_ML_KEM_SEED_BYTES, key) == 1;
        })) {
        return 0;
    }
    if (!put_int(e.ri_type, kRiTypeKem)) {
        return 0;
    }
    if (e.kdf_alg != nullptr) {
        // The AlgorithmIdentifier, without parameters, written backward.
        unsigned char aid[256];
        // The 13 bytes of the identifier in a SEQUENCE with a two-byte header make 15 bytes, well
        // within the buffer. As the writer runs backward, a field that is to follow the identifier
        // in the output would have to be put before it in the calls. A length of 0 means that
        // writing failed.
        const size_t n = kvrl::pkey::rebuild_algorithm_id(aid, [](KVRL_PKT_WRITER *w) {
            return kvrl_der_open_sequence(w, -1) &&
                           kvrl_der_put_encoded(w, -1, kHkdfSha256Oid, sizeof kHkdfSha256Oid) &&
                           kvrl_der_close_sequence(w, -1)
                       ? 1
                       : 0;
        });
        if (n == 0 || !KVRL_PARAM_set_octet_string(e.kdf_alg, aid, n)) {
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *ml_kem_gettable_params(void *) { return kGettable.data(); }

struct SetEntries {
    // The encoded public key is the only thing that can be set on an existing key.
    const KVRL_PARAM *encoded = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

int ml_kem_set_params(void *keydata, const KVRL_PARAM params[]) {
    ML_KEM_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "ml_kem_set_params_decoder")) {
        return 0;
    }
    // An array without the entry changes nothing and is no error.
    if (e.encoded == nullptr) {
        return 1;
    }
    const void *buf = nullptr;
    size_t len = 0;
    // The length has to be exactly that of the variant. The entry is checked before the state of
    // the key, so a wrong length gives the invalid key error even for a key that is already set.
    if (!KVRL_PARAM_get_octet_string_ptr(e.encoded, &buf, &len) || len != pub_len(key)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // This way in obeys the same rule as ml_kem_import: it can fill an empty key once, and the key
    // is fixed from then on.
    if (has_public(key)) {
        raise_immutable();
        return 0;
    }
    return kvrl_ml_kem_read_public_key(static_cast<const uint8_t *>(buf), len, key);
}

const KVRL_PARAM *ml_kem_settable_params(void *) { return kSettable.data(); }

int ml_kem_validate(const void *keydata, int selection, int) {
    const ML_KEM_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    // Masking leaves only the public and private bits, so other bits in the selection don't
    // disturb the cases. The default case is the one where both are set.
    switch (selection & kSelectKeypair) {
    case 0:
        return 1;
    case kSelectPublic:
        return has_public(key) ? 1 : 0;
    case kSelectPrivate:
        return has_private(key) ? 1 : 0;
    default:
        // The private part is checked first because the pairwise test passes a key that lacks it.
        // The random test is asked for directly, so the "ml-kem.import_pct_type" setting has no
        // influence on an explicit check.
        return has_private(key) && ml_kem_pairwise_test(key, KVRL_ML_KEM_FLAG_RANDOM_PCT) ? 1 : 0;
    }
}

// ---- Generation -----------------------------------------------------------

struct GenCtx {
    // The provider context is borrowed, while propq is owned and freed by the destructor.
    void *provctx;
    int selection;
    // The variant is kept here, so one ml_kem_gen serves all the tables.
    int evp_type;
    char *propq = nullptr;
    uint8_t seedbuf[KVRL_ML_KEM_SEED_BYTES] = {};
    uint8_t *seed = nullptr;  // seedbuf while it holds a seed

    GenCtx(void *p, int s, int t) noexcept : provctx(p), selection(s), evp_type(t) {}
    ~GenCtx() {
        drop_seed();
        KVRL_FREE(propq);
    }
    // A copy would share the owned propq, and its seed pointer would lead into the buffer of the
    // other context.
    GenCtx(const GenCtx &) = delete;
    GenCtx &operator=(const GenCtx &) = delete;
    // Wipes the buffer even when seed is null, which costs little and leaves no case where secret
    // bytes stay behind. It runs on destruction, after a refused seed and after a generation.
    void drop_seed() noexcept {
        KOVREL_mem_wipe(seedbuf, sizeof seedbuf);
        seed = nullptr;
    }
};

struct GenEntries {
    const KVRL_PARAM *seed = nullptr, *propq = nullptr;
};
constexpr kvrl::params::Field<GenEntries> kGenFields[] = {
    kvrl::params::locate<&GenEntries::seed>("seed", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GenEntries::propq>(KVRL_PKEY_PARAM_PROPERTIES, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGenSettable = kvrl::params::describe(kGenFields);

int ml_kem_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<GenCtx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    GenEntries e;
    if (!kvrl::params::decode(params, kGenFields, e, "ml_kem_gen_set_params_decoder")) {
        return 0;
    }
    // The property query is taken first, so a seed that is refused afterwards leaves the new query
    // in place.
    if (e.propq != nullptr && !replace_text(g->propq, *e.propq)) {
        return 0;
    }
    if (e.seed != nullptr) {
        const void *v = nullptr;
        size_t len = 0;
        // The length must be exactly 64 bytes, so a 32-byte value holding d alone is refused. An
        // earlier seed is dropped as well: a caller that failed to replace it must not get a key
        // from the old one.
        if (!KVRL_PARAM_get_octet_string_ptr(e.seed, &v, &len) || len != sizeof g->seedbuf) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SEED_LENGTH);
            g->drop_seed();
            return 0;
        }
        // Copied, because the caller's array need not last until ml_kem_gen runs.
        std::memcpy(g->seedbuf, v, len);
        g->seed = g->seedbuf;
    }
    return 1;
}

const KVRL_PARAM *ml_kem_gen_settable_params(void *, void *) { return kGenSettable.data(); }

template <int Nid>
void *ml_kem_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    // Generation needs the private part or the domain parameters in the selection; the public part
    // alone can't be generated.
    if (!kvrl_prov_is_running() || (selection & (kSelectPrivate | kSelectDomain)) == 0) {
        return nullptr;
    }
    auto *g = kvrl::create<GenCtx>(provctx, selection, Nid);
    // The caller gets no context when its parameters are refused, so it is destroyed here, which
    // also wipes a seed already stored.
    if (g != nullptr && !ml_kem_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void ml_kem_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<GenCtx *>(genctx)); }

void *ml_kem_gen(void *genctx, KVRL_CALLBACK, void *) {
    auto *g = static_cast<GenCtx *>(genctx);
    // The second test catches a selection of domain parameters and public key, which
    // ml_kem_gen_init lets through because of the domain bit.
    if (!kvrl_prov_is_running() || g == nullptr || (g->selection & kSelectKeypair) == kSelectPublic) {
        return nullptr;
    }
    ML_KEM_KEY *key = kvrl_prov_ml_kem_new(g->provctx, g->propq, g->evp_type);
    // With only domain parameters selected, the result is a key without material that carries the
    // variant and the provider's flags. A null key leaves by the same return.
    if (key == nullptr || (g->selection & kSelectKeypair) == 0) {
        return key;
    }
    // Without a seed the first part is true at once, and generation draws its own randomness.
    const bool ok = (g->seed == nullptr || kvrl_ml_kem_store_seed(g->seed, KVRL_ML_KEM_SEED_BYTES, key) != nullptr) &&
                    kvrl_ml_kem_generate(nullptr, 0, key) == 1;
    // A seed makes one key: the next generation draws fresh randomness.
    g->drop_seed();
    // The seed is already gone at this point, so another attempt after a failure makes a random
    // key unless a seed is set again.
    if (!ok) {
        kvrl_ml_kem_key_release(key);
        return nullptr;
    }
    return key;
}

// ---- Load and duplicate ---------------------------------------------------

void *ml_kem_load(const void *reference, size_t reference_size) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // The key belongs to this function from here on, to be returned or released.
    ML_KEM_KEY *key = kvrl::pkey::take_reference<ML_KEM_KEY>(reference, reference_size);
    if (key == nullptr) {
        return nullptr;
    }
    // The staged encoding is taken out of the key, so that wiping or rebuilding the key can't
    // release it while it is still being read. In return this function has to dispose of it, which
    // happens in one place near the end.
    uint8_t *enc = key->encoded_dk;
    key->encoded_dk = nullptr;
    const size_t prvlen = prv_len(key);
    // A key that still has its seed but also a private part is already complete and needs no
    // generation.
    const bool seeded = key->d != nullptr && !has_private(key);
    bool ok;
    // The seed is used if it is alone or preferred. With an encoding beside it, z is compared
    // before the generation and the whole private key after it, as in ml_kem_key_fromdata.
    if (seeded && (enc == nullptr || (key->prov_flags & KVRL_ML_KEM_FLAG_PREFER_SEED) != 0)) {
        kvrl::Wiped<uint8_t[KVRL_ML_KEM_SEED_BYTES]> seed;
        // The copy serves only the comparison of z; generation uses the seed that the key itself
        // still holds.
        ok = kvrl_ml_kem_write_seed(seed.v, sizeof seed.v, key) == 1 &&
             (enc == nullptr || check_seed(key, seed.v, enc)) && kvrl_ml_kem_generate(nullptr, 0, key) == 1 &&
             (enc == nullptr || check_prvenc(key, enc));
    } else if (enc == nullptr) {
        // Either the decoder delivered a complete key, or nothing was staged; both are returned
        // unchanged.
        ok = true;
    } else {
        if (seeded) {
            kvrl::Wiped<uint8_t[KVRL_ML_KEM_SEED_BYTES]> seed;
            // The seed has to be read out before the key is wiped. Since no key is generated from
            // it here, the comparison of z is the only check that ties it to the private key.
            ok = kvrl_ml_kem_write_seed(seed.v, sizeof seed.v, key) == 1 && check_seed(key, seed.v, enc);
            // The private key wins over the seed: the seed is dropped.
            kvrl_ml_kem_key_wipe_material(key);
        } else {
            ok = true;
        }
        // Skipped if the seed did not match. The key then holds no material and is released below.
        if (ok && kvrl_ml_kem_read_private_key(enc, prvlen, key) != 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "error parsing %s private key", key->vinfo->name);
            ok = false;
        }
        // The test is made only for a key read from an encoding, where the embedded public key
        // might not belong to the secret part. A key generated from its seed has both parts from
        // one computation.
        ok = ok && ml_kem_pairwise_test(key, key->prov_flags);
    }
    // Reached on success and on failure alike, so no path leaves the detached private key in
    // memory.
    CRYPTO_secure_mem_wipe_release(enc, prvlen, __FILE__, __LINE__);
    if (!ok) {
        kvrl_ml_kem_key_release(key);
        return nullptr;
    }
    return key;
}

// The selection is passed on, and the duplication itself decides which parts the new key gets.
void *ml_kem_dup(const void *keydata, int selection) {
    const ML_KEM_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return nullptr;
    }
    return kvrl_ml_kem_key_duplicate(key, selection);
}

}  // namespace

// Only the functions that make something from nothing, a new key or a generation context, are
// instances per variant. The others find the variant in the key or in the context, so the three
// tables can share them.
#define KVRL_ML_KEM_KEYMGMT_TABLE(name, Nid)                                                                        \
    KVRL_DISPATCH_TABLE(                                                                                            \
        name, (KVRL_FUNC_KEYMGMT_NEW, &ml_kem_new<Nid>), (KVRL_FUNC_KEYMGMT_FREE, &ml_kem_free),                    \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &ml_kem_get_params),                                                         \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &ml_kem_gettable_params),                                               \
        (KVRL_FUNC_KEYMGMT_SET_PARAMS, &ml_kem_set_params),                                                         \
        (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &ml_kem_settable_params), (KVRL_FUNC_KEYMGMT_HAS, &ml_kem_has),         \
        (KVRL_FUNC_KEYMGMT_VALIDATE, &ml_kem_validate), (KVRL_FUNC_KEYMGMT_MATCH, &ml_kem_match),                   \
        (KVRL_FUNC_KEYMGMT_GEN_INIT, &ml_kem_gen_init<Nid>),                                                        \
        (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &ml_kem_gen_set_params),                                                 \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &ml_kem_gen_settable_params), (KVRL_FUNC_KEYMGMT_GEN, &ml_kem_gen), \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &ml_kem_gen_cleanup), (KVRL_FUNC_KEYMGMT_LOAD, &ml_kem_load),               \
        (KVRL_FUNC_KEYMGMT_DUP, &ml_kem_dup), (KVRL_FUNC_KEYMGMT_IMPORT, &ml_kem_import),                           \
        (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ml_kem_import_types), (KVRL_FUNC_KEYMGMT_EXPORT, &ml_kem_export),         \
        (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ml_kem_export_types))

KVRL_ML_KEM_KEYMGMT_TABLE(kvrl_ml_kem_512_keymgmt_functions, KVRL_NID_ML_KEM_512);
KVRL_ML_KEM_KEYMGMT_TABLE(kvrl_ml_kem_768_keymgmt_functions, KVRL_NID_ML_KEM_768);
KVRL_ML_KEM_KEYMGMT_TABLE(kvrl_ml_kem_1024_keymgmt_functions, KVRL_NID_ML_KEM_1024);
