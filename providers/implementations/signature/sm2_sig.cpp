// SM2 signatures (GB/T 32918.2) over SM2 keys.  Digest-sign and
// digest-verify hash Z || message, where Z is the identity digest of the
// signer (GB/T 32918.2 section 5.5: the distinguishing identifier, the
// curve and the public key), fed to the digest once, before the first
// data; sign and verify take the digest e itself.  The digest is SM3,
// which is also what a signature carries as its AlgorithmIdentifier
// (SM2-with-SM3, GM/T 0006).  Signatures are the DER ECDSA-Sig-Value.
#include "pkey_tables.h"
#include "sig_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/sm2.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::sig::kMdNameSize;
constexpr size_t kSm3Size = 32;
// TLS 1.3's SM2 signatures (RFC 8998 section 3.2.1) use this identifier.
constexpr unsigned int kTls13 = 0x0304;
constexpr char kTls13Id[] = "TLSv1.3+GM+Cipher+Suite";

struct sm2_sig_ctx final : kvrl::sig::DigestCtx<sm2_sig_ctx, EC_KEY, EC_KEY_add_ref, EC_KEY_release> {
    using Base = kvrl::sig::DigestCtx<sm2_sig_ctx, EC_KEY, EC_KEY_add_ref, EC_KEY_release>;
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    EC_KEY *key = nullptr;  // one reference held
    // Z still has to go into the digest: set by a digest init, cleared by
    // the first data or final.
    bool compute_z = false;
    char mdname[kMdNameSize] = "SM3";
    unsigned char aid[kvrl::sig::kAlgIdSize] = {};
    size_t aid_len = 0;
    EVP_MD *md = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    size_t mdsize = kSm3Size;  // the length sign and verify take; 0: any
    uint8_t *id = nullptr;     // the distinguishing identifier; none: the default
    size_t id_len = 0;

    explicit sm2_sig_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~sm2_sig_ctx() {
        KVRL_FREE(id);
        release_common();
    }
    sm2_sig_ctx(const sm2_sig_ctx &) = delete;
    sm2_sig_ctx &operator=(const sm2_sig_ctx &) = delete;
    [[nodiscard]] bool copy_from(const sm2_sig_ctx &src) noexcept {
        compute_z = src.compute_z;
        mdsize = src.mdsize;
        return Base::copy_from(src) && (src.id == nullptr || set_id(src.id, src.id_len));
    }

    // Replaces the identifier with a copy of len bytes (none: null).
    [[nodiscard]] bool set_id(const void *bytes, size_t len) noexcept {
        uint8_t *copy = nullptr;
        if (bytes != nullptr && len > 0 && (copy = static_cast<uint8_t *>(KVRL_MEMDUP(bytes, len))) == nullptr) {
            return false;
        }
        KVRL_FREE(id);
        id = copy;
        id_len = copy != nullptr ? len : 0;
        return true;
    }
};

sm2_sig_ctx *ctx_of(void *vctx) { return static_cast<sm2_sig_ctx *>(vctx); }

// ---- The digest -----------------------------------------------------------

// The digest is fetched once, by the name buffer ("SM3"), and stays: a
// name given later must be one of its names.
[[nodiscard]] bool sm2sig_set_mdname(sm2_sig_ctx *ctx, const char *mdname) {
    sm2_sig_ctx &c = *ctx;
    const char *name = mdname;
    if (c.md == nullptr && (c.md = EVP_MD_fetch(c.libctx, c.mdname, c.propq)) == nullptr) {
        return false;
    }
    if (EVP_MD_xof(c.md)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return false;
    }
    if (name == nullptr) {
        return true;
    }
    const size_t len = std::strlen(name);
    if (len >= kMdNameSize || !EVP_MD_is_a(c.md, name)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "digest=%s", name);
        return false;
    }
    std::memcpy(c.mdname, name, len + 1);
    return true;
}

// Z into the digest, once after a digest init, before the first data.
// Z covers the identifier held now.
[[nodiscard]] bool feed_z(sm2_sig_ctx &c) {
    if (!c.compute_z) {
        return true;
    }
    c.compute_z = false;
    uint8_t z[EVP_MAX_MD_SIZE];
    if (c.md == nullptr || c.mdctx == nullptr || c.key == nullptr || c.mdsize == 0 || c.mdsize > sizeof z ||
        static_cast<size_t>(EVP_MD_get_size(c.md)) != c.mdsize) {
        return false;
    }
    return kvrl_sm2_compute_z_digest(z, c.md, c.id, c.id_len, c.key) == 1 &&
           EVP_DigestUpdate(c.mdctx, z, c.mdsize) == 1;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *size = nullptr, *digest = nullptr, *distid = nullptr, *tls = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSet[] = {
    kvrl::params::locate<&SetEntries::size>("digest-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::distid>("distid", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::tls>("tls-version", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr auto kSettable = kvrl::params::describe(kSet);

// The identifier ("distid", or "tls-version" 772 for TLS 1.3's) may change
// only between a digest init and the first data: Z covers it.
int sm2sig_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    sm2_sig_ctx *c = ctx_of(vctx);
    SetEntries e;
    if (!kvrl::sig::decode_for(c, params, kSet, e, "sm2sig_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.distid != nullptr) {
        const uint8_t *bytes = nullptr;
        size_t len = 0;
        if (!c->compute_z || !kvrl::pkey::octets_of(e.distid, bytes, len) || !c->set_id(bytes, len)) {
            return 0;
        }
    } else if (e.tls != nullptr) {
        unsigned int version = 0;
        if (!c->compute_z || !KVRL_PARAM_get_uint(e.tls, &version)) {
            return 0;
        }
        if (version == kTls13 && !c->set_id(kTls13Id, sizeof kTls13Id - 1)) {
            return 0;
        }
    }
    if (e.size != nullptr) {
        size_t size = 0;
        if (!KVRL_PARAM_get_size_t(e.size, &size) || size != c->mdsize) {
            return 0;
        }
    }
    if (e.digest != nullptr) {
        const char *name = nullptr;
        if (!KVRL_PARAM_get_utf8_string_ptr(e.digest, &name) || name == nullptr || !sm2sig_set_mdname(c, name)) {
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *sm2sig_settable_ctx_params(void *, void *) { return kSettable.data(); }

struct GetEntries {
    KVRL_PARAM *aid = nullptr, *size = nullptr, *digest = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::size>("digest-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int sm2sig_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const sm2_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (!kvrl::sig::decode_for(c, params, kGet, e, "sm2sig_get_ctx_params_decoder")) {
        return 0;
    }
    return c->put_aid_and_md(e.aid, e.digest) && (e.size == nullptr || KVRL_PARAM_set_size_t(e.size, c->mdsize)) ? 1
                                                                                                                 : 0;
}

const KVRL_PARAM *sm2sig_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Inits ----------------------------------------------------------------

// sign_init and verify_init (the input is the digest e), and the start of
// a digest init: a given key replaces the held one; without either the
// init fails.  Then the settings apply; nothing else is reset.
int sm2sig_signature_init(void *vctx, void *ec, const KVRL_PARAM params[]) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || !c->take_key(ec)) {
        return 0;
    }
    return sm2sig_set_ctx_params(c, params);
}

// digest_sign_init and digest_verify_init: the settings of the init may
// still set the identifier; Z follows at the first data.
int sm2sig_digest_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    c->compute_z = true;
    if (sm2sig_signature_init(c, keydata, params) != 1 || !sm2sig_set_mdname(c, mdname)) {
        return 0;
    }
    const int mdnid = EVP_MD_get_type(c->md);
    c->build_aid([c, mdnid](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_SM2_SM3(w, -1, c->key, mdnid); });
    return c->lock_and_start_digest(params) ? 1 : 0;
}

// ---- Sign and verify ------------------------------------------------------

// Signs the digest e.  CT: the SM2 signing routine leaks only sizes and
// the number of nonce draws.
int sm2sig_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                size_t tbslen) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    const int size = ECDSA_sig_max_der_size(c->key);
    if (size <= 0) {
        return 0;
    }
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(size);
        return 1;
    }
    if (sigsize < static_cast<size_t>(size) || (c->mdsize != 0 && tbslen != c->mdsize) || tbslen > INT32_MAX) {
        return 0;
    }
    unsigned int len = 0;
    if (kvrl_sm2_internal_sign(tbs, static_cast<int>(tbslen), sig, &len, c->key) <= 0) {
        return 0;
    }
    *siglen = len;
    return 1;
}

// 1 for a valid signature and 0 otherwise: a malformed signature (an
// error inside the SM2 routine) is no more valid than a wrong one.
int sm2sig_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || sig == nullptr ||
        (c->mdsize != 0 && tbslen != c->mdsize) || tbslen > INT32_MAX || siglen > INT32_MAX) {
        return 0;
    }
    return kvrl_sm2_internal_verify(tbs, static_cast<int>(tbslen), sig, static_cast<int>(siglen), c->key) == 1 ? 1 : 0;
}

int sm2sig_digest_update(void *vctx, const unsigned char *data, size_t datalen) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr || c->mdctx == nullptr || !feed_z(*c)) {
        return 0;
    }
    return EVP_DigestUpdate(c->mdctx, data, datalen) == 1 ? 1 : 0;
}

// A null buffer asks for the size, without finishing the digest.
int sm2sig_digest_sign_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (sig != nullptr && (!feed_z(*c) || EVP_DigestFinal_ex(c->mdctx, digest, &dlen) != 1)) {
        return 0;
    }
    return sm2sig_sign(vctx, sig, siglen, sigsize, digest, dlen);
}

int sm2sig_digest_verify_final(void *vctx, const unsigned char *sig, size_t siglen) {
    sm2_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr || c->mdsize == 0 ||
        c->mdsize > EVP_MAX_MD_SIZE) {
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!feed_z(*c) || EVP_DigestFinal_ex(c->mdctx, digest, &dlen) != 1) {
        return 0;
    }
    return sm2sig_verify(vctx, sig, siglen, digest, dlen);
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_sm2_signature_functions, KVRL_SIG_CTX_ROWS(sm2_sig_ctx),
                    (KVRL_FUNC_SIGNATURE_SIGN_INIT, &sm2sig_signature_init), (KVRL_FUNC_SIGNATURE_SIGN, &sm2sig_sign),
                    (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &sm2sig_signature_init),
                    (KVRL_FUNC_SIGNATURE_VERIFY, &sm2sig_verify),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &sm2sig_digest_init),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &sm2sig_digest_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &sm2sig_digest_sign_final),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &sm2sig_digest_init),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &sm2sig_digest_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &sm2sig_digest_verify_final),
                    (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &sm2sig_get_ctx_params),
                    (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &sm2sig_gettable_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &sm2sig_set_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &sm2sig_settable_ctx_params),
                    KVRL_SIG_MD_PARAM_ROWS(sm2_sig_ctx));
