// Two small password KDFs of the legacy provider over one digest:
// - PBKDF1 (RFC 8018, section 5.1): T = H(password || salt), hashed again
//   for each further iteration, its first bytes the key; it also takes its
//   password or salt from an opaque key and derives into one;
// - PVKKDF, the key derivation of the PVK private-key file: H(salt ||
//   password), one digest long.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "ciphercommon.h"
#include "internal/bridge.h"
#include "internal/handout.h"

namespace {

using kvrl::kdf::Octets;
using Entries = kvrl::kdf::PasswordEntries;

// out = H(a || b), its length in *len; false when the digest fails.
bool hash_pair(EVP_MD_CTX *mctx, const EVP_MD *md, const Octets &a, const Octets &b, unsigned char *out,
               unsigned int *len) {
    return EVP_DigestInit_ex(mctx, md, nullptr) != 0 && EVP_DigestUpdate(mctx, a.data(), a.size()) != 0 &&
           EVP_DigestUpdate(mctx, b.data(), b.size()) != 0 && EVP_DigestFinal_ex(mctx, out, len) != 0;
}

struct Pbkdf1 : kvrl::kdf::Password {
    // The count starts at 0: 0 and 1 both hash once.
    explicit Pbkdf1(PROV_CTX *p) : Password(p) {}

    static constexpr auto kSet = kvrl::kdf::password::table(kvrl::kdf::password::kIter);
    static constexpr auto kSetList = kvrl::params::describe(kSet.fields);
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();

    bool set(const KVRL_PARAM *params) {
        Entries e;
        return kvrl::params::decode(params, kSet.fields, e) && apply(e) &&
               (e.iter == nullptr || kvrl::kdf::read(e.iter, iter));
    }

    // T = H(password || salt), hashed again for each further iteration.
    bool generate(unsigned char *out, size_t outlen) const {
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
        if (mctx == nullptr) {
            return KVRL_KDF_FAIL(ERR_R_EVP_LIB);
        }
        const EVP_MD *md = digest.md();
        kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> t;
        unsigned int tlen = 0;
        if (!hash_pair(mctx.get(), md, pass, salt, t.v, &tlen)) {
            return false;
        }
        const int d = EVP_MD_get_size(md);
        if (d <= 0) {
            return false;
        }
        if (outlen > static_cast<size_t>(d)) {
            return KVRL_KDF_FAIL(PROV_R_LENGTH_TOO_LARGE);
        }
        for (uint64_t i = 1; i < iter; ++i) {
            if (EVP_DigestInit_ex(mctx.get(), md, nullptr) == 0 || EVP_DigestUpdate(mctx.get(), t.v, tlen) == 0 ||
                EVP_DigestFinal_ex(mctx.get(), t.v, &tlen) == 0) {
                return false;
            }
        }
        std::memcpy(out, t.v, outlen);
        return true;
    }
};

using Pbkdf1Fns = kvrl::kdf::Functions<Pbkdf1>;

int kdf_pbkdf1_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Pbkdf1 *>(vctx);
    if (!kvrl_prov_is_running() || ctx == nullptr || Pbkdf1Fns::set_ctx_params(ctx, params) == 0 ||
        !ctx->have_inputs()) {
        return 0;
    }
    return ctx->generate(key, keylen) ? 1 : 0;
}

// The password or the salt from an opaque key's bytes.  A key whose data
// pointer is null leaves the field empty.
int pbkdf1_set_skey(void *vctx, void *skeydata, const char *paramname) {
    auto *c = static_cast<Pbkdf1 *>(vctx);
    const auto *key = static_cast<const PROV_SKEY *>(skeydata);
    if (c == nullptr || key == nullptr || paramname == nullptr) {
        return 0;
    }
    Octets *field = std::strcmp(paramname, "pass") == 0   ? &c->pass
                    : std::strcmp(paramname, "salt") == 0 ? &c->salt
                                                          : nullptr;
    if (field == nullptr) {
        return 0;
    }
    field->clear();
    if (key->data == nullptr && key->length != 0) {
        return 1;
    }
    return field->assign(key->data, key->length) ? 1 : 0;
}

using ImportFn = void *(*)(void *provctx, int selection, const KVRL_PARAM params[]);
constexpr int kSelectSecretKey = 2;

// Derives keylen bytes and hands them to the key management's import as
// "raw-bytes".
void *pbkdf1_derive_skey(void *vctx, const char *, void *provctx, void (*import)(void), size_t keylen,
                         const KVRL_PARAM params[]) {
    if (import == nullptr || keylen == 0) {
        return nullptr;
    }
    kvrl::kdf::WipedBlock key(keylen);
    if (!key || kdf_pbkdf1_derive(vctx, key.get(), keylen, params) == 0) {
        return nullptr;
    }
    const KVRL_PARAM raw[] = {KVRL_PARAM_make_octet_string("raw-bytes", key.get(), keylen), KVRL_PARAM_make_end()};
    return kvrl::call_app(reinterpret_cast<ImportFn>(import), provctx, kSelectSecretKey, raw);
}

struct PvkKdf : kvrl::kdf::Password {
    explicit PvkKdf(PROV_CTX *p) : Password(p) {
        // A failed fetch leaves no digest; the derive reports it.
        (void)kvrl_prov_digest_fetch(&digest.held, kvrl::kdf::libctx_of(provctx), "SHA1", nullptr);
    }

    static constexpr auto kSet = kvrl::kdf::password::table();
    static constexpr auto kSetList = kvrl::params::describe(kSet.fields);
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();

    bool set(const KVRL_PARAM *params) {
        Entries e;
        return kvrl::params::decode(params, kSet.fields, e) && apply(e);
    }

    // H(salt || password), exactly one digest long.
    bool generate(unsigned char *out, size_t outlen) const {
        const EVP_MD *md = digest.md();
        if (md == nullptr) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_DIGEST);
        }
        const int d = EVP_MD_get_size(md);
        if (d < 1) {
            return KVRL_KDF_FAIL(PROV_R_BAD_LENGTH);
        }
        if (outlen < static_cast<size_t>(d)) {
            return KVRL_KDF_FAIL(PROV_R_LENGTH_TOO_LARGE);
        }
        // A longer buffer would come back with success and only its first
        // digest written: refused.
        if (outlen != static_cast<size_t>(d)) {
            return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
        }
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
        unsigned int len = 0;
        return mctx != nullptr && hash_pair(mctx.get(), md, salt, pass, out, &len);
    }
};

using PvkFns = kvrl::kdf::Functions<PvkKdf>;

int kdf_pvk_derive(void *vctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<PvkKdf *>(vctx);
    if (!kvrl_prov_is_running() || ctx == nullptr || PvkFns::set_ctx_params(ctx, params) == 0 || !ctx->have_inputs()) {
        return 0;
    }
    return ctx->generate(key, keylen) ? 1 : 0;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_pbkdf1_functions, (KVRL_FUNC_KDF_NEWCTX, &Pbkdf1Fns::newctx),
                    (KVRL_FUNC_KDF_DUPCTX, &Pbkdf1Fns::dupctx), (KVRL_FUNC_KDF_FREECTX, &Pbkdf1Fns::freectx),
                    (KVRL_FUNC_KDF_RESET, &Pbkdf1Fns::reset), (KVRL_FUNC_KDF_DERIVE, &kdf_pbkdf1_derive),
                    (KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, &Pbkdf1Fns::settable),
                    (KVRL_FUNC_KDF_SET_CTX_PARAMS, &Pbkdf1Fns::set_ctx_params),
                    (KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, &kvrl::kdf::size_gettable),
                    (KVRL_FUNC_KDF_GET_CTX_PARAMS, &Pbkdf1Fns::get_ctx_params),
                    (KVRL_FUNC_KDF_SET_SKEY, &pbkdf1_set_skey), (KVRL_FUNC_KDF_DERIVE_SKEY, &pbkdf1_derive_skey));
KVRL_KDF_TABLE(kvrl_pvkkdf_functions, PvkKdf, PvkFns::newctx, kdf_pvk_derive, PvkFns::settable, PvkFns::set_ctx_params,
               kvrl::kdf::size_gettable, PvkFns::get_ctx_params);
