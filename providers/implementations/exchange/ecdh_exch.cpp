// ECDH key exchange (SEC 1 section 3.3.1) over EC_KEY keys: the
// x-coordinate of the shared point, padded to the field's length, plain or
// with cofactor multiplication, optionally run through the X9.63 KDF (SEC 1
// section 3.6.1), into memory or into an opaque symmetric key.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/ecdsa.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <algorithm>
#include <cstring>

namespace {

// A context gathers an own key, a peer key and KDF settings, and deriving turns them into secret
// bytes. ecdh_init supplies the own key and resets part of the settings; ecdh_set_peer then checks
// the peer's curve against it, and no secret is produced until both keys are held. ecdh_derive
// picks the route by KDF type: the plain route writes the x-coordinate itself, while the KDF route
// calls the plain one for a scratch secret and feeds that to the KDF. ecdh_derive_skey builds on
// ecdh_derive and passes the bytes to an import function. Below it, a null output pointer asks for
// the size only.
enum KdfType : int { kKdfNone = 0, kKdfX963 = 1 };
constexpr const char *kX963Name = "X963KDF";

// Owns the keys, digest and material it points to, but only borrows libctx. Copying is deleted
// because a memberwise copy would release the same references and free the same material twice;
// ecdh_dupctx makes copies instead.
struct ecdh_exch_ctx {
    KVRL_LIB_CTX *libctx;
    EC_KEY *key = nullptr;   // one reference held
    EC_KEY *peer = nullptr;  // one reference held
    // 0 forces plain multiplication and 1 the cofactor variant, whatever flag the key itself
    // carries.
    int cofactor_mode = -1;  // -1: the key's own setting
    KdfType kdf_type = kKdfNone;
    // Null until a digest is set, and null again after a failed fetch or a refused digest.
    EVP_MD *kdf_md = nullptr;
    unsigned char *ukm = nullptr;  // wiped when it goes
    size_t ukm_len = 0;
    // Used by the X9.63 route only; the plain route takes its length from the curve and the
    // caller's buffer.
    size_t kdf_outlen = 0;

    explicit ecdh_exch_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~ecdh_exch_ctx() {
        EC_KEY_release(key);
        EC_KEY_release(peer);
        EVP_MD_free(kdf_md);
        KVRL_CLEAR_FREE(ukm, ukm_len);
    }
    ecdh_exch_ctx(const ecdh_exch_ctx &) = delete;
    ecdh_exch_ctx &operator=(const ecdh_exch_ctx &) = delete;
};

ecdh_exch_ctx *ctx_of(void *vctx) { return static_cast<ecdh_exch_ctx *>(vctx); }

void *ecdh_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<ecdh_exch_ctx>(kvrl::pkey::libctx_of(provctx));
}

void ecdh_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

// Puts key into slot with a reference of its own. The new reference is taken before the old one is
// released, so storing the same key again cannot free it in between. With a null key or a failed
// reference the slot keeps its old value.
[[nodiscard]] bool hold(EC_KEY *&slot, EC_KEY *key) {
    if (key == nullptr || !EC_KEY_add_ref(key)) {
        return false;
    }
    EC_KEY_release(slot);
    slot = key;
    return true;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    // A pointer that stays null means the caller passed no such entry, which keeps "leave it
    // alone" apart from an entry with empty text.
    const KVRL_PARAM *mode = nullptr, *kdf_type = nullptr, *digest = nullptr, *props = nullptr, *outlen = nullptr,
                     *ukm = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSet[] = {
    kvrl::params::locate<&SetEntries::mode>("ecdh-cofactor-mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&SetEntries::kdf_type>("kdf-type", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::digest>("kdf-digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::props>("kdf-digest-props", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::outlen>("kdf-outlen", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&SetEntries::ukm>("kdf-ukm", KVRL_PARAM_OCTETS),
};
constexpr auto kSettable = kvrl::params::describe(kSet);

// The digest properties have no entry here: they serve the fetch and are not stored, so they can
// be set but not read back. The material is a pointer entry, since the getter hands out the
// context's own buffer and not a copy.
struct GetEntries {
    KVRL_PARAM *mode = nullptr, *kdf_type = nullptr, *digest = nullptr, *outlen = nullptr, *ukm = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::mode>("ecdh-cofactor-mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::kdf_type>("kdf-type", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::digest>("kdf-digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::outlen>("kdf-outlen", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&GetEntries::ukm>("kdf-ukm", KVRL_PARAM_OCTETS_PTR),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

// A UTF-8 entry's text into an 80-byte buffer.
[[nodiscard]] bool read_name(const KVRL_PARAM *p, char (&buf)[80]) {
    char *out = buf;
    return KVRL_PARAM_get_utf8_string(p, &out, sizeof buf) != 0;
}

// Applied in the order cofactor mode, KDF type, digest, output length,
// material.
int ecdh_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    // Each entry takes effect as soon as it has been read, so a failure further down returns 0
    // with the earlier changes still in place.
    ecdh_exch_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSet, e, "ecdh_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.mode != nullptr) {
        int mode = 0;
        if (!KVRL_PARAM_get_int(e.mode, &mode) || mode < -1 || mode > 1) {
            return 0;
        }
        c->cofactor_mode = mode;
    }
    if (e.kdf_type != nullptr) {
        char name[80];
        if (!read_name(e.kdf_type, name)) {
            return 0;
        }
        // Empty text switches the KDF off. The comparison is case-sensitive, and an unknown name
        // fails with the type unchanged.
        if (name[0] == '\0') {
            c->kdf_type = kKdfNone;
        } else if (std::strcmp(name, kX963Name) == 0) {
            c->kdf_type = kKdfX963;
        } else {
            return 0;
        }
    }
    // Properties count only next to a digest name; given alone they are skipped.
    if (e.digest != nullptr) {
        char name[80], props[80] = "";
        if (!read_name(e.digest, name) || (e.props != nullptr && !read_name(e.props, props))) {
            return 0;
        }
        // The old digest is released before the fetch, so a name that cannot be fetched leaves the
        // context without a digest, not with the earlier one.
        EVP_MD_free(c->kdf_md);
        c->kdf_md = EVP_MD_fetch(c->libctx, name, props);
        if (c->kdf_md == nullptr) {
            return 0;
        }
        // An XOF has no fixed output size, while the X9.63 KDF joins digest blocks of a known
        // length, so such a digest is dropped again.
        if ((EVP_MD_get_flags(c->kdf_md) & EVP_MD_FLAG_XOF) != 0) {
            EVP_MD_free(c->kdf_md);
            c->kdf_md = nullptr;
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
            return 0;
        }
    }
    if (e.outlen != nullptr && !KVRL_PARAM_get_size_t(e.outlen, &c->kdf_outlen)) {
        return 0;
    }
    if (e.ukm != nullptr) {
        void *copy = nullptr;
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_string(e.ukm, &copy, 0, &len)) {
            return 0;
        }
        // The old material is wiped only once the new has been read, so a failed read keeps it.
        // The context then takes over the new buffer as it is and frees it later.
        KVRL_CLEAR_FREE(c->ukm, c->ukm_len);
        c->ukm = static_cast<unsigned char *>(copy);
        c->ukm_len = len;
    }
    return 1;
}

const KVRL_PARAM *ecdh_settable_ctx_params(void *, void *) { return kSettable.data(); }

int ecdh_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const ecdh_exch_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGet, e, "ecdh_get_ctx_params_decoder")) {
        return 0;
    }
    if (e.mode != nullptr) {
        int mode = c->cofactor_mode;
        // -1 is not reported as such but resolved to what it means now: 1 if the held key has the
        // cofactor flag, 0 if it has not or no key is set.
        if (mode == -1) {
            mode = c->key != nullptr && (EC_KEY_get_flag_bits(c->key) & EC_KEY_FLAG_COFACTOR_ECDH) != 0 ? 1 : 0;
        }
        if (!KVRL_PARAM_set_int(e.mode, mode)) {
            return 0;
        }
    }
    if (e.kdf_type != nullptr && !KVRL_PARAM_set_utf8_string(e.kdf_type, c->kdf_type == kKdfX963 ? kX963Name : "")) {
        return 0;
    }
    if (e.digest != nullptr &&
        !KVRL_PARAM_set_utf8_string(e.digest, c->kdf_md != nullptr ? EVP_MD_get0_name(c->kdf_md) : "")) {
        return 0;
    }
    if (e.outlen != nullptr && !KVRL_PARAM_set_size_t(e.outlen, c->kdf_outlen)) {
        return 0;
    }
    // The caller receives a pointer into the context, which holds only until the material is
    // replaced or the context is freed.
    return e.ukm == nullptr || KVRL_PARAM_set_octet_ptr(e.ukm, c->ukm, c->ukm_len) ? 1 : 0;
}

const KVRL_PARAM *ecdh_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Init, peer, copy ---------------------------------------------------------

// The KDF type and cofactor mode start over; the digest, material and
// output length stay from earlier use.
int ecdh_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    ecdh_exch_ctx *c = ctx_of(vctx);
    auto *key = static_cast<EC_KEY *>(keydata);
    // hold stands last in the chain, so a key that fails an earlier check leaves the previous one
    // in place.
    if (!kvrl_prov_is_running() || c == nullptr || key == nullptr || EC_KEY_get0_curve_group(key) == nullptr ||
        !hold(c->key, key)) {
        return 0;
    }
    // These resets come before the parameters are applied; the other way round they would undo a
    // mode or KDF type passed in this same call.
    c->cofactor_mode = -1;
    c->kdf_type = kKdfNone;
    return ecdh_set_ctx_params(c, params);
}

// Needs ecdh_init first, because the peer's curve is compared with that of the own key.
int ecdh_set_peer(void *vctx, void *keydata) {
    ecdh_exch_ctx *c = ctx_of(vctx);
    auto *peer = static_cast<EC_KEY *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || peer == nullptr) {
        return 0;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> bn(BN_CTX_new_ex(kvrl_ec_key_libctx(c->key)));
    if (bn == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_BN_LIB);
        return 0;
    }
    const EC_GROUP *mine = EC_KEY_get0_curve_group(c->key), *theirs = EC_KEY_get0_curve_group(peer);
    // Only a result of zero counts as equal. Any other result, like a key without a group, is
    // reported as a mismatch, and the peer already held stays.
    if (mine == nullptr || theirs == nullptr || EC_GROUP_compare(mine, theirs, bn.get()) != 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISMATCHING_DOMAIN_PARAMETERS);
        return 0;
    }
    return hold(c->peer, peer) ? 1 : 0;
}

// Keys and digest are shared by taking references, but the material is duplicated, because each
// context wipes and frees its own buffer.
void *ecdh_dupctx(void *vctx) {
    const ecdh_exch_ctx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    ecdh_exch_ctx *dst = kvrl::create<ecdh_exch_ctx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    dst->cofactor_mode = src->cofactor_mode;
    dst->kdf_type = src->kdf_type;
    dst->kdf_outlen = src->kdf_outlen;
    bool ok = (src->key == nullptr || hold(dst->key, src->key)) && (src->peer == nullptr || hold(dst->peer, src->peer));
    if (ok && src->kdf_md != nullptr) {
        ok = EVP_MD_up_ref(src->kdf_md) != 0;
        // The pointer is stored only if the reference was taken. On failure the destructor
        // releases whatever dst holds, so a pointer without its own reference would be released
        // once too often.
        dst->kdf_md = ok ? src->kdf_md : nullptr;
    }
    if (ok && src->ukm != nullptr) {
        dst->ukm = static_cast<unsigned char *>(KVRL_MEMDUP(src->ukm, src->ukm_len));
        ok = dst->ukm != nullptr;
        dst->ukm_len = ok ? src->ukm_len : 0;
    }
    if (!ok) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

// ---- Derivation -------------------------------------------------------------

// The plain secret (at most outlen bytes of it) into out; without out only
// its size.  A cofactor mode that differs from the key's own setting works
// on a copy of the key with the setting changed.  CT: the secret depends
// on the private scalar only through the constant-time ECDH routine.
int ecdh_plain_derive(void *vctx, unsigned char *out, size_t *outlen, size_t outsize) {
    const ecdh_exch_ctx &c = *ctx_of(vctx);
    if (c.key == nullptr || c.peer == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(c.key);
    // Field bits rounded up to whole bytes: degree 256 gives 263 / 8 = 32, and degree 521 gives
    // 528 / 8 = 66.
    const size_t size = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    if (out == nullptr) {
        *outlen = size;
        return 1;
    }
    const BIGNUM *cofactor = EC_GROUP_get0_cofactor_bn(group);
    if (cofactor == nullptr) {
        return 0;
    }
    const int key_mode = (EC_KEY_get_flag_bits(c.key) & EC_KEY_FLAG_COFACTOR_ECDH) != 0 ? 1 : 0;
    const EC_KEY *use = c.key;
    // Declared outside the branch so that the copy outlives the computation that reads it through
    // use.
    kvrl::Owned<EC_KEY, EC_KEY_release> copy;
    // Multiplying by a cofactor of one changes nothing, so the copy is spared then. With mode 1, a
    // key without the flag and cofactor 8, the copy gets the flag; with cofactor 1 the key is used
    // as it is.
    if (c.cofactor_mode != -1 && c.cofactor_mode != key_mode && !BN_is_one(cofactor)) {
        // The key is held by reference and may have other holders, so its flags must not be
        // changed in place.
        copy.reset(EC_KEY_duplicate(c.key));
        if (copy == nullptr) {
            return 0;
        }
        if (c.cofactor_mode == 1) {
            EC_KEY_add_flags(copy.get(), EC_KEY_FLAG_COFACTOR_ECDH);
        } else {
            EC_KEY_remove_flags(copy.get(), EC_KEY_FLAG_COFACTOR_ECDH);
        }
        use = copy.get();
    }
    // A short buffer is no error here: with outsize 16 and a 32-byte secret, the leading 16 bytes
    // are written and 16 is reported. The null last argument asks for the raw coordinate without a
    // KDF.
    const int n = ECDH_compute_key(out, std::min(outsize, size), EC_KEY_get0_public_point(c.peer), use, nullptr);
    if (n <= 0) {
        return 0;
    }
    *outlen = static_cast<size_t>(n);
    return 1;
}

// The plain secret through the X9.63 KDF, with the material as shared
// info: exactly the KDF output length.  The plain secret only passes
// through a scratch block of the secure heap.
int ecdh_X9_63_kdf_derive(void *vctx, unsigned char *out, size_t *outlen, size_t outsize) {
    const ecdh_exch_ctx &c = *ctx_of(vctx);
    // This size query needs no keys, unlike the plain route's, as the length is a setting.
    if (out == nullptr) {
        *outlen = c.kdf_outlen;
        return 1;
    }
    // The plain route would truncate, but here a buffer shorter than the set length is refused.
    if (outsize < c.kdf_outlen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    size_t size = 0;
    // Besides giving the scratch size, this call fails early when a key is missing, before memory
    // is taken.
    if (!ecdh_plain_derive(vctx, nullptr, &size, 0)) {
        return 0;
    }
    kvrl::pkey::SecureBuf secret(size);
    if (!secret) {
        return 0;
    }
    size_t got = 0;
    // The scratch block has the full field size, so the KDF hashes the whole padded coordinate and
    // not a prefix of it.
    if (!ecdh_plain_derive(vctx, secret.get(), &got, size) ||
        kvrl_ecdh_x963_kdf_derive(out, c.kdf_outlen, secret.get(), got, c.ukm, c.ukm_len, c.kdf_md, c.libctx,
                                  nullptr) != 1) {
        return 0;
    }
    *outlen = c.kdf_outlen;
    return 1;
}

int ecdh_derive(void *vctx, unsigned char *secret, size_t *secretlen, size_t outlen) {
    const ecdh_exch_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || secretlen == nullptr) {
        return 0;
    }
    switch (c->kdf_type) {
    case kKdfNone:
        return ecdh_plain_derive(vctx, secret, secretlen, outlen);
    case kKdfX963:
        return ecdh_X9_63_kdf_derive(vctx, secret, secretlen, outlen);
    default:
        return 0;
    }
}

using ImportFn = void *(*)(void *provctx, int selection, const KVRL_PARAM params[]);
constexpr int kSelectSecretKey = 2;

// Exactly keylen bytes of secret, handed to the key management's import
// as "raw-bytes".
void *ecdh_derive_skey(void *vctx, const char *, void *provctx, void (*import)(void), size_t keylen,
                       const KVRL_PARAM *) {
    const ecdh_exch_ctx *c = ctx_of(vctx);
    if (c == nullptr || import == nullptr || keylen == 0) {
        return nullptr;
    }
    size_t size = 0;
    // With the KDF on, the size is the set output length, so 0 here means that none was chosen.
    if (ecdh_derive(vctx, nullptr, &size, 0) != 1 || size == 0) {
        return nullptr;
    }
    auto *secret = static_cast<unsigned char *>(KVRL_MALLOC(size));
    if (secret == nullptr) {
        return nullptr;
    }
    void *out = nullptr;
    size_t got = 0;
    // With a 32-byte plain secret, keylen 16 yields its first 16 bytes, while keylen 48 yields
    // only 32 and is refused. With the KDF, keylen must equal the set output length: a smaller one
    // fails in the derive, a larger one at got == keylen.
    if (ecdh_derive(vctx, secret, &got, keylen) == 1 && got == keylen && keylen <= size) {
        const KVRL_PARAM raw[] = {KVRL_PARAM_make_octet_string("raw-bytes", secret, keylen), KVRL_PARAM_make_end()};
        out = kvrl::call_app(reinterpret_cast<ImportFn>(import), provctx, kSelectSecretKey, raw);
    }
    // Reached on failure too, and wipes the full buffer. The import has to take its own copy of
    // the bytes, since raw points into this memory.
    KVRL_CLEAR_FREE(secret, size);
    return out;
}

}  // namespace

// The functions above have internal linkage, so they can be reached from elsewhere only through
// this table; a new one has no effect until it is listed.
KVRL_DISPATCH_TABLE(kvrl_ecdh_keyexch_functions, (KVRL_FUNC_KEYEXCH_NEWCTX, &ecdh_newctx),
                    (KVRL_FUNC_KEYEXCH_INIT, &ecdh_init), (KVRL_FUNC_KEYEXCH_DERIVE, &ecdh_derive),
                    (KVRL_FUNC_KEYEXCH_SET_PEER, &ecdh_set_peer), (KVRL_FUNC_KEYEXCH_FREECTX, &ecdh_freectx),
                    (KVRL_FUNC_KEYEXCH_DUPCTX, &ecdh_dupctx), (KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, &ecdh_set_ctx_params),
                    (KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, &ecdh_settable_ctx_params),
                    (KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, &ecdh_get_ctx_params),
                    (KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, &ecdh_gettable_ctx_params),
                    (KVRL_FUNC_KEYEXCH_DERIVE_SKEY, &ecdh_derive_skey));
