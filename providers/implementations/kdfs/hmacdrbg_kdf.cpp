// The KDF "HMAC-DRBG-KDF": an HMAC_DRBG of SP 800-90A section 10.1.2
// instantiated with the entropy input and the nonce (no personalisation
// string), from which each derive generates, without reseeding, prediction
// resistance or additional input.  The deterministic signature nonce of
// RFC 6979 draws its candidates from it.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::fail;
using kvrl::kdf::Located;
using kvrl::kdf::Octets;

struct HmacDrbgKdfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::Digest digest;
    kvrl::kdf::MacCtx mac;  // HMAC over the digest, unkeyed
    size_t blocklen = 0;
    unsigned char k[64] = {};
    unsigned char v[64] = {};
    Octets entropy;
    Octets nonce;
    bool instantiated = false;

    explicit HmacDrbgKdfCtx(PROV_CTX *p) : provctx(p) {}
    ~HmacDrbgKdfCtx() {
        KOVREL_mem_wipe(k, sizeof k);
        KOVREL_mem_wipe(v, sizeof v);
    }
    HmacDrbgKdfCtx(const HmacDrbgKdfCtx &) = delete;
    HmacDrbgKdfCtx &operator=(const HmacDrbgKdfCtx &) = delete;
    void reset() {
        PROV_CTX *p = provctx;
        this->~HmacDrbgKdfCtx();
        new (this) HmacDrbgKdfCtx(p);
    }
    [[nodiscard]] bool copy_from(const HmacDrbgKdfCtx &s) {
        blocklen = s.blocklen;
        std::memcpy(k, s.k, sizeof k);
        std::memcpy(v, s.v, sizeof v);
        instantiated = s.instantiated;
        return digest.copy_from(s.digest) && kvrl::kdf::dup_mac(mac, s.mac) && entropy.copy_from(s.entropy) &&
               nonce.copy_from(s.nonce);
    }
};

enum Slot : size_t { kProps, kDigest, kEntropy, kNonce };

constexpr kvrl::params::Field<Located> kFields[] = {
    kvrl::kdf::one<kDigest>("digest"),
    kvrl::kdf::one<kEntropy>("entropy"),
    kvrl::kdf::one<kNonce>("nonce"),
    kvrl::kdf::one<kProps>("properties"),
};

constexpr KVRL_PARAM kSettable[] = {
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"entropy", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"nonce", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};
constexpr KVRL_PARAM kGettable[] = {
    {"mac", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

int hmac_drbg_kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kFields, l)) {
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
        c->blocklen = kvrl::kdf::md_size(c->digest.md());
        if (c->blocklen == 0 || c->blocklen > sizeof c->k) {
            return 0;
        }
        EVP_MAC_CTX *m = c->mac.release();
        const int ok = kvrl_prov_macctx_load_from_params(&m, nullptr, nullptr, l.at[kDigest], l.at[kProps], "HMAC",
                                                         nullptr, nullptr, libctx);
        c->mac.reset(m);
        if (ok == 0) {
            return 0;
        }
        c->instantiated = false;
    }
    return 1;
}

// out = HMAC(K, pieces), out being blocklen bytes.
bool hmac(HmacDrbgKdfCtx &c, const kvrl::kdf::Piece *pieces, size_t n, unsigned char *out) {
    kvrl::kdf::MacCtx work(EVP_MAC_CTX_dup(c.mac.get()));
    size_t outl = 0;
    if (!work || EVP_MAC_init(work.get(), c.k, c.blocklen, nullptr) == 0) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (pieces[i].len > 0 &&
            EVP_MAC_update(work.get(), static_cast<const unsigned char *>(pieces[i].data), pieces[i].len) == 0) {
            return false;
        }
    }
    kvrl::Wiped<unsigned char[64]> t;
    if (EVP_MAC_final(work.get(), t.v, &outl, sizeof t.v) == 0 || outl != c.blocklen) {
        return false;
    }
    std::memcpy(out, t.v, outl);
    return true;
}

// HMAC_DRBG_Update (SP 800-90A section 10.1.2.2) over the pieces of the
// provided data.
bool update(HmacDrbgKdfCtx &c, const kvrl::kdf::Piece *data, size_t n) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        any = any || data[i].len > 0;
    }
    for (unsigned char round = 0; round < (any ? 2 : 1); ++round) {
        const kvrl::kdf::Piece pieces[] = {{c.v, c.blocklen},
                                           {&round, 1},
                                           n > 0 ? data[0] : kvrl::kdf::Piece{nullptr, 0},
                                           n > 1 ? data[1] : kvrl::kdf::Piece{nullptr, 0}};
        if (!hmac(c, pieces, 4, c.k)) {
            return false;
        }
        const kvrl::kdf::Piece vk{c.v, c.blocklen};
        if (!hmac(c, &vk, 1, c.v)) {
            return false;
        }
    }
    return true;
}

bool instantiate(HmacDrbgKdfCtx &c) {
    std::memset(c.k, 0x00, sizeof c.k);
    std::memset(c.v, 0x01, sizeof c.v);
    const kvrl::kdf::Piece seed[] = {{c.entropy.data(), c.entropy.size()}, {c.nonce.data(), c.nonce.size()}};
    return update(c, seed, 2);
}

bool generate(HmacDrbgKdfCtx &c, unsigned char *out, size_t len) {
    for (size_t done = 0; done < len;) {
        const kvrl::kdf::Piece vk{c.v, c.blocklen};
        if (!hmac(c, &vk, 1, c.v)) {
            return false;
        }
        const size_t take = len - done < c.blocklen ? len - done : c.blocklen;
        std::memcpy(out + done, c.v, take);
        done += take;
    }
    return update(c, nullptr, 0);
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
        if (!c->mac) {
            return fail(PROV_R_MISSING_MAC);
        }
        if (!instantiate(*c)) {
            return 0;
        }
        c->instantiated = true;
    }
    return kvrl::kdf::finish(generate(*c, out, len), out, len);
}

enum GetSlot : size_t { kGetMac, kGetDigest };

constexpr kvrl::params::Field<Located> kGetFields[] = {
    kvrl::kdf::one<kGetMac>("mac"),
    kvrl::kdf::one<kGetDigest>("digest"),
};

int hmac_drbg_kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *c = static_cast<HmacDrbgKdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kGetFields, l)) {
        return 0;
    }
    if (const KVRL_PARAM *p = l.at[kGetMac]; p != nullptr) {
        if (!c->mac || KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(p),
                                                  EVP_MAC_get0_name(EVP_MAC_CTX_get0_mac(c->mac.get()))) == 0) {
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

const KVRL_PARAM *hmac_drbg_kdf_settable(void *, void *) { return kSettable; }
const KVRL_PARAM *hmac_drbg_kdf_gettable(void *, void *) { return kGettable; }

using Life = kvrl::kdf::Life<HmacDrbgKdfCtx>;

// A failed allocation is reported, unlike the other KDFs' new contexts.
void *hmac_drbg_kdf_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    void *c = Life::newctx(provctx);
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_MALLOC_FAILURE);
    }
    return c;
}

}  // namespace

KVRL_KDF_TABLE(kvrl_hmac_drbg_kdf_functions, HmacDrbgKdfCtx, hmac_drbg_kdf_new, hmac_drbg_kdf_derive,
               hmac_drbg_kdf_settable, hmac_drbg_kdf_set_ctx_params, hmac_drbg_kdf_gettable,
               hmac_drbg_kdf_get_ctx_params);
