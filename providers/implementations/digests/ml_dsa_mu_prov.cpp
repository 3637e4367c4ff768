// ML-DSA-MU: the message representative mu of ML-DSA (FIPS 204, algorithm
// 7 line 6 and section 5.4), SHAKE256(tr || M') to 64 bytes, where tr is
// the SHAKE256 hash of the public key and M' the domain-separated message,
// so that an application can compute mu outside the signer.  tr is the
// SHAKE256 hash of the public key given, and the hash runs through the
// ML-DSA module's mu calls.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/ml_dsa.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/strings.h"

#include "digestcommon.h"

#include <cstring>

namespace {

constexpr size_t kMuLen = 64;
constexpr size_t kTrLen = 64;
constexpr size_t kMaxContext = 255;

// The pre-hash functions of FIPS 204 section 5.4 with the DER of their
// object identifiers (06 09 60 86 48 01 65 03 04 02 xx).
struct PreHash {
    const char *name;
    size_t len;
    uint8_t oid[11];
};

// clang-format off
#define KVRL_NIST_HASH_OID(last) {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last}
constexpr PreHash kPreHashes[] = {
    {"SHAKE-256", 64, KVRL_NIST_HASH_OID(0x0c)}, {"SHAKE-128", 32, KVRL_NIST_HASH_OID(0x0b)},
    {"SHA-224", 28, KVRL_NIST_HASH_OID(0x04)},   {"SHA-256", 32, KVRL_NIST_HASH_OID(0x01)},
    {"SHA-384", 48, KVRL_NIST_HASH_OID(0x02)},   {"SHA-512", 64, KVRL_NIST_HASH_OID(0x03)},
    {"SHA3-224", 28, KVRL_NIST_HASH_OID(0x07)},  {"SHA3-256", 32, KVRL_NIST_HASH_OID(0x08)},
    {"SHA3-384", 48, KVRL_NIST_HASH_OID(0x09)},  {"SHA3-512", 64, KVRL_NIST_HASH_OID(0x0a)},
};
#undef KVRL_NIST_HASH_OID
// clang-format on

struct MuCtx {
    KVRL_LIB_CTX *libctx;
    // SHAKE256, its context the running hash (from the first use after an init)
    kvrl::digests::Inner in;
    uint8_t context[kMaxContext];
    size_t context_len;
    uint8_t tr[kTrLen];
    size_t pub_len;  // 0: no key yet
    const uint8_t *prefix;
    size_t prefix_len;
    size_t prehash_len;
    size_t remaining;  // pre-hash bytes still expected
};

[[nodiscard]] bool have_shake(MuCtx &c) {
    if (c.in.md == nullptr) {
        c.in.md = EVP_MD_fetch(c.libctx, "SHAKE256", c.in.propq);
    }
    return c.in.md != nullptr;
}

// The encoded public keys of ML-DSA-44, ML-DSA-65 and ML-DSA-87.
bool is_public_key_length(size_t len) { return len == 1312 || len == 1952 || len == 2592; }

// tr = SHAKE256(pk) to 64 bytes.
[[nodiscard]] bool digest_public_key(MuCtx &c, const KVRL_PARAM &p) {
    if (p.data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    if (!is_public_key_length(p.data_size)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return false;
    }
    // A length without bytes is no key.
    if (p.data == nullptr || !have_shake(c)) {
        return false;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> h(EVP_MD_CTX_new());
    if (h == nullptr || EVP_DigestInit_ex(h.get(), c.in.md, nullptr) != 1 ||
        EVP_DigestUpdate(h.get(), p.data, p.data_size) != 1 || EVP_DigestFinalXOF(h.get(), c.tr, kTrLen) != 1) {
        return false;
    }
    c.pub_len = p.data_size;
    return true;
}

[[nodiscard]] bool set_digest(MuCtx &c, const KVRL_PARAM &p) {
    const char *name = nullptr;
    if (p.data_type != KVRL_PARAM_UTF8_TEXT || KVRL_PARAM_get_utf8_string_ptr(&p, &name) == 0 || name == nullptr) {
        return false;
    }
    for (const PreHash &h : kPreHashes) {
        if (KOVREL_str_compare_nocase(h.name, name) == 0) {
            c.prefix = h.oid;
            c.prefix_len = sizeof h.oid;
            c.prehash_len = h.len;
            c.remaining = h.len;
            return true;
        }
    }
    kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, __FILE__, __LINE__, "mu_set_ctx_params", "%s is not supported",
                   name);
    return false;
}

[[nodiscard]] bool set_context(MuCtx &c, const KVRL_PARAM &p) {
    if (p.data_type == KVRL_PARAM_OCTETS && p.data_size == 0) {
        c.context_len = 0;  // the empty string, whatever the data pointer
        return true;
    }
    void *buf = c.context;
    if (KVRL_PARAM_get_octet_string(&p, &buf, sizeof c.context, &c.context_len) == 0) {
        c.context_len = 0;
        return false;
    }
    return true;
}

struct Found {
    const KVRL_PARAM *context = nullptr;
    const KVRL_PARAM *props = nullptr;
    const KVRL_PARAM *pub = nullptr;
    const KVRL_PARAM *digest = nullptr;
};

constexpr kvrl::params::Field<Found> kSetFields[] = {
    {.key = "context-string", .apply = kvrl::digests::note<Found, &Found::context>, .type = KVRL_PARAM_OCTETS},
    {.key = "properties", .apply = kvrl::digests::note<Found, &Found::props>, .type = KVRL_PARAM_UTF8_TEXT},
    {.key = "pub", .apply = kvrl::digests::note<Found, &Found::pub>, .type = KVRL_PARAM_OCTETS},
    {.key = "digest", .apply = kvrl::digests::note<Found, &Found::digest>, .type = KVRL_PARAM_UTF8_TEXT},
};

int mu_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    MuCtx &c = *static_cast<MuCtx *>(vctx);
    Found f;
    if (!kvrl::params::decode(params, kSetFields, f, "ml_dsa_mu_set_ctx_params_decoder")) {
        return 0;
    }
    const bool ok = (f.context == nullptr || set_context(c, *f.context)) &&
                    (f.props == nullptr || kvrl::digests::set_propq(c.in, *f.props)) &&
                    (f.pub == nullptr || digest_public_key(c, *f.pub)) &&
                    (f.digest == nullptr || set_digest(c, *f.digest));
    return ok ? 1 : 0;
}

// Located as for the extendable digests, listed "size" first.
constexpr kvrl::params::Field<kvrl::digests::LengthAnswers> kGetFields[] = {
    kvrl::params::locate<&kvrl::digests::LengthAnswers::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&kvrl::digests::LengthAnswers::xoflen>("xoflen", KVRL_PARAM_UNSIGNED_INTEGER, 4),
};

// "size" and "xoflen" both answer the fixed length, "size" first.
int mu_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    kvrl::digests::LengthAnswers w;
    if (vctx == nullptr || !kvrl::params::decode(params, kGetFields, w, "ml_dsa_mu_get_ctx_params_decoder")) {
        return 0;
    }
    if (!kvrl::digests::answer_length(w.size, w.xoflen, kMuLen)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
        return 0;
    }
    return 1;
}

constexpr auto kSettable = kvrl::params::describe(kSetFields);
constexpr auto kGettable = kvrl::params::describe(kGetFields);
const KVRL_PARAM *settable(void *, void *) { return kSettable.data(); }
const KVRL_PARAM *gettable(void *, void *) { return kGettable.data(); }

// Starts the hash of tr || (0 or 1) || len(ctx) || ctx || [OID]: M' of
// FIPS 204 algorithms 2 and 4 after tr.
[[nodiscard]] bool check_init(MuCtx &c) {
    if (c.in.ctx != nullptr) {
        return true;
    }
    if (!have_shake(c)) {
        return false;
    }
    if (c.pub_len == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return false;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> h(
        kvrl_ml_dsa_mu_start(c.in.md, c.tr, kTrLen, 1, c.prefix_len != 0 ? 1 : 0, c.context, c.context_len));
    if (h == nullptr || kvrl_ml_dsa_mu_absorb(h.get(), c.prefix, c.prefix_len) != 1) {
        return false;
    }
    c.in.ctx = h.release();
    return true;
}

void *mu_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *c = static_cast<MuCtx *>(KVRL_ZALLOC(sizeof(MuCtx)));
    if (c != nullptr) {
        c->libctx = kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx));
    }
    return c;
}

using Lifetime = kvrl::digests::WithInner<MuCtx>;

int mu_init(void *vctx, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    MuCtx &c = *static_cast<MuCtx *>(vctx);
    EVP_MD_CTX_free(c.in.ctx);
    c.in.ctx = nullptr;
    c.remaining = c.prehash_len;
    return mu_set_ctx_params(vctx, params);
}

int mu_update(void *vctx, const unsigned char *in, size_t inl) {
    MuCtx &c = *static_cast<MuCtx *>(vctx);
    if (c.prefix_len != 0) {
        if (inl > c.remaining) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DATA);
            return 0;
        }
        c.remaining -= inl;
    }
    return check_init(c) && kvrl_ml_dsa_mu_absorb(c.in.ctx, in, inl) == 1 ? 1 : 0;
}

// A null output or a capacity of 0 asks for the length: 64, with no work
// (the BLAKE2 and cSHAKE finals answer a capacity of 0 the same way).
int mu_final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    MuCtx &c = *static_cast<MuCtx *>(vctx);
    if (out == nullptr || outsz == 0) {
        if (outl == nullptr) {
            return 0;
        }
        *outl = kMuLen;
        return 1;
    }
    if (outsz < kMuLen || c.remaining != 0 || !check_init(c) || kvrl_ml_dsa_mu_finalize(c.in.ctx, out, kMuLen) != 1) {
        return 0;
    }
    *outl = kMuLen;
    return 1;
}

int mu_get_params(KVRL_PARAM params[]) {
    return kvrl_digest_default_get_params(params, 136, kMuLen, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT);
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ml_dsa_mu_functions, (KVRL_FUNC_DIGEST_NEWCTX, &mu_newctx), (KVRL_FUNC_DIGEST_INIT, &mu_init),
                    (KVRL_FUNC_DIGEST_UPDATE, &mu_update), (KVRL_FUNC_DIGEST_FINAL, &mu_final),
                    (KVRL_FUNC_DIGEST_FREECTX, &Lifetime::freectx), (KVRL_FUNC_DIGEST_DUPCTX, &Lifetime::dupctx),
                    (KVRL_FUNC_DIGEST_GET_PARAMS, &mu_get_params),
                    (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &mu_set_ctx_params),
                    (KVRL_FUNC_DIGEST_GET_CTX_PARAMS, &mu_get_ctx_params),
                    (KVRL_FUNC_DIGEST_GETTABLE_PARAMS, &kvrl_digest_default_gettable_params),
                    (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &settable),
                    (KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, &gettable));
