// The KDF "HMAC-DRBG-KDF": an HMAC_DRBG of SP 800-90A section 10.1.2
// instantiated with the entropy input and the nonce (no personalisation
// string), from which each derive generates, without reseeding, prediction
// resistance or additional input.  The deterministic signature nonce of
// RFC 6979 draws its candidates from it.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "drbg_hmac.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// One derivation context. The setter fills entropy, nonce and digest, in one call or several, and
// derive seeds drbg from them when it first needs it. The state then lives on, so later derives
// continue one output stream until an input is set again or the context is reset.
struct HmacDrbgKdfCtx {
    PROV_CTX *provctx;
    // The generator's state, its HMAC context and its digest (owned here).
    PROV_DRBG_HMAC drbg = {};
    Octets entropy;
    Octets nonce;
    // Tells derive whether K and V are already seeded. Storing a new entropy, nonce or digest
    // clears it, which forces a fresh instantiation.
    bool instantiated = false;

    explicit HmacDrbgKdfCtx(PROV_CTX *p) : provctx(p) {}
    ~HmacDrbgKdfCtx() {
        // The MAC context and the digest go first, because the wipe overwrites the pointers
        // through which they are released.
        EVP_MAC_CTX_free(drbg.ctx);
        kvrl_prov_digest_reset(&drbg.digest);
        KOVREL_mem_wipe(&drbg, sizeof drbg);
    }
    // drbg owns its MAC context and digest, so a memberwise copy would release both twice;
    // copy_from duplicates them instead.
    HmacDrbgKdfCtx(const HmacDrbgKdfCtx &) = delete;
    HmacDrbgKdfCtx &operator=(const HmacDrbgKdfCtx &) = delete;
    // Rebuilds the object in place. provctx is read before the destructor runs, since it is the
    // one value that must survive.
    void reset() {
        PROV_CTX *p = provctx;
        this->~HmacDrbgKdfCtx();
        new (this) HmacDrbgKdfCtx(p);
    }
    // Expects a freshly made target, as drbg.ctx is overwritten without being freed. K, V and the
    // flag are copied too, so the duplicate resumes at the same point of the stream and gives the
    // same next bytes as its source for the same request.
    [[nodiscard]] bool copy_from(const HmacDrbgKdfCtx &s) {
        if (!entropy.copy_from(s.entropy) || !nonce.copy_from(s.nonce) ||
            !kvrl_prov_digest_copy(&drbg.digest, &s.drbg.digest)) {
            return false;
        }
        if (s.drbg.ctx != nullptr && (drbg.ctx = EVP_MAC_CTX_dup(s.drbg.ctx)) == nullptr) {
            return false;
        }
        drbg.blocklen = s.drbg.blocklen;
        std::memcpy(drbg.K, s.drbg.K, sizeof drbg.K);
        std::memcpy(drbg.V, s.drbg.V, sizeof drbg.V);
        instantiated = s.instantiated;
        return true;
    }
};

enum Slot : size_t { kProps, kDigest, kEntropy, kNonce };

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kEntropy>("entropy", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kNonce>("nonce", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// Properties are read only along with a digest; given alone they have no effect.
int hmac_drbg_kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l, "hmac_drbg_kdf_set_ctx_params_decoder")) {
        return 0;
    }
    if (l.at[kEntropy] != nullptr) {
        if (!c->entropy.set(*l.at[kEntropy])) {
            return 0;
        }
        // The value is not compared with the old one: setting the same entropy again also restarts
        // the stream from its first output.
        c->instantiated = false;
    }
    if (l.at[kNonce] != nullptr) {
        if (!c->nonce.set(*l.at[kNonce])) {
            return 0;
        }
        c->instantiated = false;
    }
    if (l.at[kDigest] != nullptr) {
        KVRL_LIB_CTX *libctx = kvrl::kdf::libctx_of(c->provctx);
        if (!kvrl_prov_digest_load_from_params(&c->drbg.digest, l.at[kDigest], l.at[kProps], libctx)) {
            return 0;
        }
        const EVP_MD *md = kvrl_prov_digest_md(&c->drbg.digest);
        if (md != nullptr && EVP_MD_xof(md)) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
        // The digest size is the length of K and V in use, 32 for SHA-256, so it must be non-zero
        // and fit the fixed arrays.
        c->drbg.blocklen = kvrl::kdf::md_size(md);
        if (c->drbg.blocklen == 0 || c->drbg.blocklen > sizeof c->drbg.K) {
            return 0;
        }
        if (!kvrl_prov_macctx_load_from_params(&c->drbg.ctx, nullptr, nullptr, l.at[kDigest], l.at[kProps], "HMAC",
                                               nullptr, nullptr, libctx)) {
            return 0;
        }
        // K and V are as long as the digest: a new digest instantiates
        // afresh from the held inputs rather than run the old state on it.
        c->instantiated = false;
    }
    return 1;
}

// Parameters are applied first, so an input passed here already counts for this output. Each
// generate ends by updating K and V, so two derives of 32 bytes do not yield the same 64 bytes as
// a single derive of 64.
int hmac_drbg_kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || hmac_drbg_kdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->instantiated) {
        // Both inputs are needed only at instantiation. The flag is set after the init succeeds,
        // so a failed attempt is repeated by the next derive.
        if (c->entropy.empty() || c->nonce.empty()) {
            return 0;
        }
        if (kvrl_drbg_hmac_init(&c->drbg, c->entropy.data(), c->entropy.size(), c->nonce.data(), c->nonce.size(),
                                nullptr, 0) == 0) {
            return 0;
        }
        c->instantiated = true;
    }
    return kvrl::kdf::finish(kvrl_drbg_hmac_generate(&c->drbg, out, len, nullptr, 0) != 0, out, len);
}

enum GetSlot : size_t { kGetMac, kGetDigest };

constexpr kvrl::params::Field<Located> kGet[] = {
    kvrl::kdf::one<kGetMac>("mac", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kGetDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
};
constexpr auto kGetList = kvrl::params::describe(kGet);

int hmac_drbg_kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kGet, l, "hmac_drbg_kdf_get_ctx_params_decoder")) {
        return 0;
    }
    if (const KVRL_PARAM *p = l.at[kGetMac]; p != nullptr) {
        // The MAC context exists only once a digest has been set; asking for the name earlier
        // fails the whole call.
        if (c->drbg.ctx == nullptr ||
            KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(p),
                                       EVP_MAC_get0_name(EVP_MAC_CTX_get0_mac(c->drbg.ctx))) == 0) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetDigest]; p != nullptr) {
        const EVP_MD *md = kvrl_prov_digest_md(&c->drbg.digest);
        if (md == nullptr || KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(p), EVP_MD_get0_name(md)) == 0) {
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *hmac_drbg_kdf_settable(void *, void *) { return kSetList.data(); }
const KVRL_PARAM *hmac_drbg_kdf_gettable(void *, void *) { return kGetList.data(); }

using Fns = kvrl::kdf::Functions<HmacDrbgKdfCtx>;

// A failed allocation is reported, unlike the other KDFs' new contexts.
void *hmac_drbg_kdf_new(void *provctx) {
    // This path returns null without raising an error here, unlike the failed allocation below.
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    void *c = Fns::newctx(provctx);
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_MALLOC_FAILURE);
    }
    return c;
}

}  // namespace

KVRL_KDF_TABLE(kvrl_hmac_drbg_kdf_functions, HmacDrbgKdfCtx, hmac_drbg_kdf_new, hmac_drbg_kdf_derive,
               hmac_drbg_kdf_settable, hmac_drbg_kdf_set_ctx_params, hmac_drbg_kdf_gettable,
               hmac_drbg_kdf_get_ctx_params);
