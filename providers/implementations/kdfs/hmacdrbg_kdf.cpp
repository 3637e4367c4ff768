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

struct HmacDrbgKdfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::Digest digest;
    // The generator's state and the HMAC context it runs on (owned here;
    // the digest is the holder's).
    PROV_DRBG_HMAC drbg = {};
    Octets entropy;
    Octets nonce;
    bool instantiated = false;

    explicit HmacDrbgKdfCtx(PROV_CTX *p) : provctx(p) {}
    ~HmacDrbgKdfCtx() {
        kvrl_hmac_ctx_free(drbg.ctx);
        KOVREL_mem_wipe(&drbg, sizeof drbg);
    }
    HmacDrbgKdfCtx(const HmacDrbgKdfCtx &) = delete;
    HmacDrbgKdfCtx &operator=(const HmacDrbgKdfCtx &) = delete;
    void reset() {
        PROV_CTX *p = provctx;
        this->~HmacDrbgKdfCtx();
        new (this) HmacDrbgKdfCtx(p);
    }
    [[nodiscard]] bool copy_from(const HmacDrbgKdfCtx &s) {
        if (!digest.copy_from(s.digest) || !entropy.copy_from(s.entropy) || !nonce.copy_from(s.nonce)) {
            return false;
        }
        HMAC_CTX *mine = drbg.ctx;
        drbg = s.drbg;
        drbg.md = digest.md();
        drbg.ctx = mine;
        if (s.drbg.ctx != nullptr && drbg.ctx == nullptr && (drbg.ctx = kvrl_hmac_ctx_new()) == nullptr) {
            return false;
        }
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
        if (!kvrl::kdf::load_digest(c->digest, l.at[kDigest], l.at[kProps], libctx)) {
            return 0;
        }
        c->drbg.md = c->digest.md();
        c->drbg.blocklen = kvrl::kdf::md_size(c->drbg.md);
        if (c->drbg.blocklen == 0 || c->drbg.blocklen > sizeof c->drbg.K) {
            return 0;
        }
        if (c->drbg.ctx == nullptr && (c->drbg.ctx = kvrl_hmac_ctx_new()) == nullptr) {
            return 0;
        }
        // K and V are as long as the digest: a new digest instantiates
        // afresh from the held inputs rather than run the old state on it.
        c->instantiated = false;
    }
    return 1;
}

int hmac_drbg_kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || hmac_drbg_kdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->instantiated) {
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
        if (c->drbg.md == nullptr || KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(p), "HMAC") == 0) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetDigest]; p != nullptr) {
        if (c->digest.md() == nullptr ||
            KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(p), EVP_MD_get0_name(c->digest.md())) == 0) {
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
