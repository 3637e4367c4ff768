// DSA signatures (FIPS 186-4 section 4.6) over DSA keys: the composable
// "DSA", whose digest is chosen by parameter or left out (the input is
// then the digest), and the signature-algorithm rows with a fixed digest.
// Signatures are the DER Dss-Sig-Value; the nonce is random, or
// deterministic (RFC 6979) on request.  Only the approved digests are
// taken.
#include "pkey_tables.h"
#include "sig_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/dsa.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/packet.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::sig::kMdNameSize;

using SetParams = int (*)(void *, const KVRL_PARAM[]);
int dsa_signverify_init(void *vpdsactx, void *vdsa, SetParams set_ctx_params, const KVRL_PARAM params[], int operation);

struct dsa_sig_ctx final : kvrl::sig::DigestCtx<dsa_sig_ctx, DSA, DSA_add_ref, DSA_release> {
    using Base = kvrl::sig::DigestCtx<dsa_sig_ctx, DSA, DSA_add_ref, DSA_release>;
    static constexpr bool kDigestInitParams = false;
    static constexpr auto kSignVerifyInit = &dsa_signverify_init;
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    DSA *key = nullptr;  // one reference held
    int operation = 0;
    bool allow_md_change = true;  // false between a digest init and its final
    unsigned nonce_type = KVRL_DSA_NONCE_RANDOM;
    unsigned char aid[kvrl::sig::kAlgIdSize] = {};
    size_t aid_len = 0;
    char mdname[kMdNameSize] = "";
    EVP_MD *md = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    unsigned char *sig = nullptr;  // the signature a verify-message final checks
    size_t siglen = 0;

    explicit dsa_sig_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~dsa_sig_ctx() { release_common(); }
    dsa_sig_ctx(const dsa_sig_ctx &) = delete;
    dsa_sig_ctx &operator=(const dsa_sig_ctx &) = delete;
    [[nodiscard]] bool copy_from(const dsa_sig_ctx &src) noexcept {
        nonce_type = src.nonce_type;
        return Base::copy_from(src);
    }
    // The input length sign and verify expect: the held digest's size, or
    // any (0) without one.
    size_t md_size() const noexcept {
        const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    [[nodiscard]] bool setup_md(const char *name, const char *props);
    [[nodiscard]] bool sign_digest(unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *tbs,
                                   size_t tbslen);
    [[nodiscard]] bool verify_digest(const unsigned char *s, size_t slen, const unsigned char *tbs,
                                     size_t tbslen) const;
    KVRL_SIG_PARAM_FUNCTIONS;
};

dsa_sig_ctx *ctx_of(void *vctx) { return static_cast<dsa_sig_ctx *>(vctx); }

// Every init: a given key replaces the held one (without either the init
// fails), the operation is stored and the settings apply; nothing else is
// reset.
int dsa_signverify_init(void *vpdsactx, void *vdsa, SetParams set_ctx_params, const KVRL_PARAM params[],
                        int operation) {
    dsa_sig_ctx *c = ctx_of(vpdsactx);
    if (!kvrl_prov_is_running() || c == nullptr || !c->take_key(vdsa)) {
        return 0;
    }
    c->operation = operation;
    return set_ctx_params(c, params) == 1 ? 1 : 0;
}

// ---- The digest ---------------------------------------------------------------

// Fetches and checks the digest of that name and, while the digest may
// change, makes it the context's, with the AlgorithmIdentifier
// dsa-with-<digest> (none for a digest without one).  A null name changes
// nothing.  The descriptive text names the caller; no check here reads it.
bool dsa_setup_md(dsa_sig_ctx *ctx, const char *mdname, const char *mdprops, const char * /*desc*/) {
    const char *name = mdname, *props = mdprops;
    if (name == nullptr) {
        return true;
    }
    dsa_sig_ctx &c = *ctx;
    kvrl::Owned<EVP_MD, EVP_MD_free> m(EVP_MD_fetch(c.libctx, name, props != nullptr ? props : c.propq));
    if (!m) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s could not be fetched", name);
        return false;
    }
    const int nid = kvrl_digest_get_approved_nid(m.get());
    if (nid == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest=%s", name);
        return false;
    }
    if (std::strlen(name) >= kMdNameSize) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s exceeds name buffer length", name);
        return false;
    }
    if (EVP_MD_xof(m.get())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return false;
    }
    if (!c.allow_md_change) {
        if (c.mdname[0] != '\0' && EVP_MD_is_a(m.get(), c.mdname) != 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest %s != %s", name, c.mdname);
            return false;
        }
        return true;
    }
    c.use_md(m.release(), name);
    c.build_aid([&c, nid](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_DSA_digest(w, -1, c.key, nid); });
    return true;
}

// The digest set-up of the inits.
bool dsa_sig_ctx::setup_md(const char *name, const char *props) { return dsa_setup_md(this, name, props, nullptr); }

// ---- Parameters -------------------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *digest = nullptr, *props = nullptr, *nonce_type = nullptr, *sig = nullptr;
};
using kvrl::params::locate;
constexpr auto kSetDigest = locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT);
constexpr auto kSetProps = locate<&SetEntries::props>("properties", KVRL_PARAM_UTF8_TEXT);
constexpr auto kSetNonce = locate<&SetEntries::nonce_type>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned));
constexpr auto kSetSig = locate<&SetEntries::sig>(KVRL_SIGNATURE_PARAM_SIGNATURE, KVRL_PARAM_OCTETS);
constexpr kvrl::params::Field<SetEntries> kDsaSet[] = {kSetDigest, kSetProps, kSetNonce};
constexpr kvrl::params::Field<SetEntries> kSigalgSet[] = {kSetSig, kSetNonce};
constexpr auto kDsaSettable = kvrl::params::describe(kDsaSet);
constexpr auto kSigalgVerifySettable = kvrl::params::describe(kSigalgSet);
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};

[[nodiscard]] bool apply_nonce_type(dsa_sig_ctx &c, const KVRL_PARAM *p) {
    return p == nullptr || KVRL_PARAM_get_uint(p, &c.nonce_type) != 0;
}

int dsa_sig_ctx::set_params(void *vctx, const KVRL_PARAM params[]) {
    dsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kDsaSet, e) || !apply_nonce_type(*c, e.nonce_type)) {
        return 0;
    }
    if (e.digest == nullptr) {
        return 1;
    }
    char name[kMdNameSize], props[kvrl::sig::kPropsSize];
    char *pn = name, *pp = props;
    if (!KVRL_PARAM_get_utf8_string(e.digest, &pn, sizeof name) ||
        (e.props != nullptr && !KVRL_PARAM_get_utf8_string(e.props, &pp, sizeof props))) {
        return 0;
    }
    return dsa_setup_md(c, name, e.props != nullptr ? props : nullptr, "DSA Set Ctx") ? 1 : 0;
}

// A verify-message context takes its signature (not empty) as a parameter.
int dsa_sig_ctx::sigalg_set_params(void *vctx, const KVRL_PARAM params[]) {
    dsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSigalgSet, e) || !apply_nonce_type(*c, e.nonce_type)) {
        return 0;
    }
    return c->operation != EVP_PKEY_OP_VERIFYMSG || e.sig == nullptr || c->hold_nonempty_signature(*e.sig) ? 1 : 0;
}

// Between digest-sign or digest-verify init and final the digest is
// fixed, so nothing is listed (although "nonce-type" is still taken).
const KVRL_PARAM *dsa_sig_ctx::settable_params(void *vctx, void *) {
    const dsa_sig_ctx *c = ctx_of(vctx);
    return c != nullptr && !c->allow_md_change ? kNothing : kDsaSettable.data();
}

const KVRL_PARAM *dsa_sig_ctx::sigalg_settable_params(void *vctx, void *) {
    const dsa_sig_ctx *c = ctx_of(vctx);
    return c != nullptr && c->operation == EVP_PKEY_OP_VERIFYMSG ? kSigalgVerifySettable.data() : nullptr;
}

struct GetEntries {
    KVRL_PARAM *aid = nullptr, *digest = nullptr, *nonce_type = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
    locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    locate<&GetEntries::nonce_type>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned)),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int dsa_sig_ctx::get_params(void *vctx, KVRL_PARAM params[]) {
    const dsa_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (c == nullptr || !kvrl::params::decode(params, kGet, e)) {
        return 0;
    }
    return (e.aid == nullptr || KVRL_PARAM_set_octet_string(e.aid, c->aid, c->aid_len)) &&
                   (e.digest == nullptr || KVRL_PARAM_set_utf8_string(e.digest, c->mdname)) &&
                   (e.nonce_type == nullptr || KVRL_PARAM_set_uint(e.nonce_type, c->nonce_type))
               ? 1
               : 0;
}

const KVRL_PARAM *dsa_sig_ctx::gettable_params(void *, void *) { return kGettable.data(); }

// ---- Sign and verify ------------------------------------------------------------

// Signs a digest (any length without a held digest); a null buffer asks
// the size.
// CT: the sizes of p and q, the number of attempts and the signature leak.
bool dsa_sig_ctx::sign_digest(unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *tbs,
                              size_t tbslen) {
    const int max = key != nullptr ? DSA_sig_max_der_size(key) : -1;
    if (max <= 0) {
        return false;
    }
    if (out == nullptr) {
        *outlen = static_cast<size_t>(max);
        return true;
    }
    const size_t mdsize = md_size();
    if (outsize < static_cast<size_t>(max) || (mdsize != 0 && tbslen != mdsize)) {
        return false;
    }
    unsigned int n = 0;
    if (kvrl_dsa_sign_digest(0, tbs, static_cast<int>(tbslen), out, &n, key, nonce_type, mdname, libctx, propq) <= 0) {
        return false;
    }
    *outlen = n;
    return true;
}

// True for a valid signature only: a malformed one (DSA_verify_der's -1)
// is not valid either.
bool dsa_sig_ctx::verify_digest(const unsigned char *s, size_t slen, const unsigned char *tbs, size_t tbslen) const {
    const size_t mdsize = md_size();
    if (key == nullptr || s == nullptr || (mdsize != 0 && tbslen != mdsize)) {
        return false;
    }
    return DSA_verify_der(0, tbs, static_cast<int>(tbslen), s, static_cast<int>(slen), key) == 1;
}

constexpr const char *kDsaTypes[] = {"DSA", nullptr};
const char **dsa_sig_ctx::key_types() { return const_cast<const char **>(kDsaTypes); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_dsa_signature_functions, KVRL_SIG_COMPOSABLE_ROWS(dsa_sig_ctx));

#define KVRL_DSA_SIGALG_TABLE(name, md) KVRL_DISPATCH_TABLE(name, KVRL_SIG_SIGALG_ROWS(dsa_sig_ctx, md))

KVRL_SIG_SHA_TABLES(dsa, KVRL_DSA_SIGALG_TABLE);
