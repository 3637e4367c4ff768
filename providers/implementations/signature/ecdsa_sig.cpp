// ECDSA signatures (FIPS 186-5, SEC 1 section 4.1) over EC_KEY keys: the
// composable "ECDSA" row, whose digest is chosen by parameter or left out
// (the input is then the digest itself), and the signature-algorithm rows
// with a fixed digest ("ECDSA-SHA2-256" and the others), which hash the
// message.  Signatures are the DER ECDSA-Sig-Value; the nonce is random,
// or deterministic (RFC 6979) with "nonce-type" 1.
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

#include <cstring>

namespace {

constexpr size_t kMdNameSize = 50;  // a name and its terminator
constexpr size_t kPropsSize = 256;

// The AlgorithmIdentifiers of ECDSA with each digest that has one: a
// SEQUENCE holding only the object identifier (RFC 5758 section 3.2, and
// 2.16.840.1.101.3.4.3.9 to 3.12 for SHA-3).
struct AlgId {
    const char *digest;
    unsigned char der[13];
    size_t len;
};
constexpr AlgId kAlgIds[] = {
    {"SHA1", {0x30, 0x09, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01}, 11},
    {"SHA2-224", {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x01}, 12},
    {"SHA2-256", {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}, 12},
    {"SHA2-384", {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03}, 12},
    {"SHA2-512", {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04}, 12},
    {"SHA3-224", {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x09}, 13},
    {"SHA3-256", {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x0a}, 13},
    {"SHA3-384", {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x0b}, 13},
    {"SHA3-512", {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x0c}, 13},
};

struct SigCtx {
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    EC_KEY *key = nullptr;  // one reference held
    int operation = 0;
    bool allow_md = true;  // the digest may change (not between digest init and final)
    const AlgId *aid = nullptr;
    char mdname[kMdNameSize] = "";
    EVP_MD *md = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    size_t mdsize = 0;             // the input length sign and verify take; 0: any
    unsigned char *sig = nullptr;  // the signature of a verify-message context
    size_t siglen = 0;
    unsigned int nonce_type = 0;

    explicit SigCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~SigCtx() {
        EVP_MD_CTX_free(mdctx);
        EVP_MD_free(md);
        KVRL_FREE(propq);
        KVRL_FREE(sig);
        EC_KEY_release(key);
    }
    SigCtx(const SigCtx &) = delete;
    SigCtx &operator=(const SigCtx &) = delete;
};

SigCtx *ctx_of(void *vctx) { return static_cast<SigCtx *>(vctx); }

void *ecdsa_newctx(void *provctx, const char *propq) { return kvrl::pkey::new_op_ctx<SigCtx>(provctx, propq); }

void ecdsa_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *ecdsa_dupctx(void *vctx) {
    const SigCtx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    SigCtx *dst = kvrl::create<SigCtx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    dst->operation = src->operation;
    dst->allow_md = src->allow_md;
    dst->aid = src->aid;
    std::memcpy(dst->mdname, src->mdname, sizeof dst->mdname);
    dst->mdsize = src->mdsize;
    dst->nonce_type = src->nonce_type;
    bool ok = src->key == nullptr || EC_KEY_add_ref(src->key);
    dst->key = ok ? src->key : nullptr;
    if (ok && src->md != nullptr) {
        ok = EVP_MD_up_ref(src->md) != 0;
        dst->md = ok ? src->md : nullptr;
    }
    if (ok && src->mdctx != nullptr) {
        dst->mdctx = EVP_MD_CTX_new();
        ok = dst->mdctx != nullptr && EVP_MD_CTX_copy_ex(dst->mdctx, src->mdctx) == 1;
    }
    if (ok && src->propq != nullptr) {
        ok = (dst->propq = KVRL_STRDUP(src->propq)) != nullptr;
    }
    if (ok && src->sig != nullptr) {
        ok = (dst->sig = static_cast<unsigned char *>(KVRL_MEMDUP(src->sig, src->siglen))) != nullptr;
        dst->siglen = ok ? src->siglen : 0;
    }
    if (!ok) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

// ---- The digest -----------------------------------------------------------

// Sets up the named digest (properties: the context's query when null).
// While the digest may not change, only a name of the held digest passes,
// and nothing changes.
[[nodiscard]] bool setup_md(SigCtx &c, const char *name, const char *props) {
    if (name == nullptr) {
        return true;
    }
    if (std::strlen(name) >= kMdNameSize) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s exceeds name buffer length", name);
        return false;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(c.libctx, name, props != nullptr ? props : c.propq));
    if (md == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s could not be fetched", name);
        return false;
    }
    const int size = EVP_MD_get_size(md.get());
    if (size <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s has invalid md size %d", name, size);
        return false;
    }
    if (EVP_MD_xof(md.get())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return false;
    }
    if (!c.allow_md) {
        if (c.mdname[0] != '\0' && !EVP_MD_is_a(md.get(), c.mdname)) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest %s != %s", name, c.mdname);
            return false;
        }
        return true;
    }
    EVP_MD_CTX_free(c.mdctx);
    c.mdctx = nullptr;
    EVP_MD_free(c.md);
    c.aid = nullptr;
    for (const AlgId &a : kAlgIds) {
        if (EVP_MD_is_a(md.get(), a.digest)) {
            c.aid = &a;
            break;
        }
    }
    c.mdsize = static_cast<size_t>(size);
    c.md = md.release();
    std::memcpy(c.mdname, name, std::strlen(name) + 1);
    return true;
}

// A digest context for the held digest, made when missing and started.
[[nodiscard]] bool start_digest(SigCtx &c, const KVRL_PARAM *params) {
    if (c.mdctx == nullptr && (c.mdctx = EVP_MD_CTX_new()) == nullptr) {
        return false;
    }
    if (EVP_DigestInit_ex2(c.mdctx, c.md, params) != 1) {
        EVP_MD_CTX_free(c.mdctx);
        c.mdctx = nullptr;
        return false;
    }
    return true;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *digest = nullptr, *props = nullptr, *size = nullptr, *nonce = nullptr, *sig = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetComposable[] = {
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::props>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::size>("digest-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&SetEntries::nonce>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr kvrl::params::Field<SetEntries> kSetSigalg[] = {
    kvrl::params::locate<&SetEntries::sig>("signature", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::nonce>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr auto kSettableComposable = kvrl::params::describe(kSetComposable);
constexpr auto kSettableSigalgVerify = kvrl::params::describe(kSetSigalg);

int ecdsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (params == nullptr || !kvrl::params::decode(params, kSetComposable, e)) {
        return params == nullptr ? 1 : 0;
    }
    if (e.nonce != nullptr && !KVRL_PARAM_get_uint(e.nonce, &c->nonce_type)) {
        return 0;
    }
    if (e.digest != nullptr) {
        char name[kMdNameSize], props[kPropsSize];
        char *pn = name, *pp = props;
        if (!KVRL_PARAM_get_utf8_string(e.digest, &pn, sizeof name) ||
            (e.props != nullptr && !KVRL_PARAM_get_utf8_string(e.props, &pp, sizeof props)) ||
            !setup_md(*c, name, e.props != nullptr ? props : nullptr)) {
            return 0;
        }
    }
    if (e.size != nullptr) {
        size_t size = 0;
        if (!KVRL_PARAM_get_size_t(e.size, &size) || (!c->allow_md && size != c->mdsize)) {
            return 0;
        }
        c->mdsize = size;
    }
    return 1;
}

const KVRL_PARAM *ecdsa_settable_ctx_params(void *, void *) { return kSettableComposable.data(); }

// A verify-message context takes its signature as a parameter.
int ecdsa_sigalg_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetSigalg, e)) {
        return 0;
    }
    if (e.nonce != nullptr && !KVRL_PARAM_get_uint(e.nonce, &c->nonce_type)) {
        return 0;
    }
    if (e.sig != nullptr && c->operation == EVP_PKEY_OP_VERIFYMSG) {
        void *copy = nullptr;
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_string(e.sig, &copy, 0, &len)) {
            return 0;
        }
        KVRL_FREE(c->sig);
        c->sig = static_cast<unsigned char *>(copy);
        c->siglen = len;
        if (len == 0) {
            KVRL_FREE(c->sig);
            c->sig = nullptr;
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *ecdsa_sigalg_settable_ctx_params(void *vctx, void *) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->operation == EVP_PKEY_OP_VERIFYMSG ? kSettableSigalgVerify.data() : nullptr;
}

struct GetEntries {
    KVRL_PARAM *aid = nullptr, *size = nullptr, *digest = nullptr, *nonce = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::size>("digest-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::nonce>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int ecdsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const SigCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGet, e)) {
        return 0;
    }
    static constexpr unsigned char kEmpty[1] = {0};
    if (e.aid != nullptr && !KVRL_PARAM_set_octet_string(e.aid, c->aid != nullptr ? c->aid->der : kEmpty,
                                                         c->aid != nullptr ? c->aid->len : 0)) {
        return 0;
    }
    if (e.size != nullptr && !KVRL_PARAM_set_size_t(e.size, c->mdsize)) {
        return 0;
    }
    if (e.digest != nullptr &&
        !KVRL_PARAM_set_utf8_string(e.digest, c->md != nullptr ? EVP_MD_get0_name(c->md) : c->mdname)) {
        return 0;
    }
    return e.nonce == nullptr || KVRL_PARAM_set_uint(e.nonce, c->nonce_type) ? 1 : 0;
}

const KVRL_PARAM *ecdsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// The digest context's own parameters, passed through.
int ecdsa_get_ctx_md_params(void *vctx, KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_get_params(c->mdctx, params) : 0;
}
const KVRL_PARAM *ecdsa_gettable_ctx_md_params(void *vctx) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->md != nullptr ? EVP_MD_gettable_ctx_params(c->md) : nullptr;
}
int ecdsa_set_ctx_md_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_set_params(c->mdctx, params) : 0;
}
const KVRL_PARAM *ecdsa_settable_ctx_md_params(void *vctx) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->md != nullptr ? EVP_MD_settable_ctx_params(c->md) : nullptr;
}

// ---- Inits ----------------------------------------------------------------

// A given key replaces the held one; without either the init fails.  The
// digest, its size and the nonce type stay from earlier use.
using SetParams = int (*)(void *, const KVRL_PARAM *);
[[nodiscard]] bool common_init(SigCtx &c, void *keydata, SetParams set, const KVRL_PARAM *params, int operation) {
    auto *key = static_cast<EC_KEY *>(keydata);
    if (key != nullptr) {
        if (!EC_KEY_add_ref(key)) {
            return false;
        }
        EC_KEY_release(c.key);
        c.key = key;
    } else if (c.key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return false;
    }
    c.operation = operation;
    return set(&c, params) == 1;
}

template <int Operation>
int ecdsa_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    return kvrl_prov_is_running() && c != nullptr && common_init(*c, keydata, &ecdsa_set_ctx_params, params, Operation)
               ? 1
               : 0;
}

template <int Operation>
int ecdsa_digest_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr ||
        !common_init(*c, keydata, &ecdsa_set_ctx_params, params, Operation)) {
        return 0;
    }
    if (mdname != nullptr && (mdname[0] == '\0' || KOVREL_str_compare_nocase(mdname, c->mdname) != 0) &&
        !setup_md(*c, mdname, nullptr)) {
        return 0;
    }
    c->allow_md = false;
    return start_digest(*c, params) ? 1 : 0;
}

// The inits of a signature-algorithm row: its digest is fixed.
template <int Operation, const char *Digest>
int ecdsa_sigalg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr ||
        !common_init(*c, keydata, &ecdsa_sigalg_set_ctx_params, params, Operation) || !setup_md(*c, Digest, nullptr)) {
        return 0;
    }
    c->allow_md = false;
    return start_digest(*c, params) ? 1 : 0;
}

// ---- Sign and verify ------------------------------------------------------

// Signs a digest (or, without a digest set, the input as it is).  CT: the
// ECDSA routines leak only sizes.
[[nodiscard]] bool sign_digest(SigCtx &c, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                               size_t tbslen) {
    if (c.key == nullptr) {
        return false;
    }
    const int size = ECDSA_sig_max_der_size(c.key);
    if (size <= 0) {
        return false;
    }
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(size);
        return true;
    }
    if (sigsize < static_cast<size_t>(size) || (c.mdsize != 0 && tbslen != c.mdsize)) {
        return false;
    }
    unsigned int len = 0;
    int ok;
    if (c.nonce_type == 0) {
        ok = ECDSA_sign_ex(0, tbs, static_cast<int>(tbslen), sig, &len, nullptr, nullptr, c.key);
    } else {
        ok = kvrl_ecdsa_deterministic_sign(tbs, static_cast<int>(tbslen), sig, &len, c.key, c.nonce_type,
                                           c.mdname[0] != '\0' ? c.mdname : nullptr, c.libctx, c.propq);
    }
    if (ok <= 0) {
        return false;
    }
    *siglen = len;
    return true;
}

// A null buffer asks for the size, without finishing the digest.
int ecdsa_sign_message_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (sig != nullptr && EVP_DigestFinal_ex(c->mdctx, digest, &dlen) != 1) {
        return 0;
    }
    return sign_digest(*c, sig, siglen, sigsize, digest, dlen) ? 1 : 0;
}

int ecdsa_digest_sign_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    const int ok = ecdsa_sign_message_final(vctx, sig, siglen, sigsize);
    if (SigCtx *c = ctx_of(vctx); c != nullptr && sig != nullptr) {
        c->allow_md = true;
    }
    return ok;
}

int ecdsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
               size_t tbslen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (c->operation == EVP_PKEY_OP_SIGNMSG) {
        if (sig != nullptr && (c->mdctx == nullptr || EVP_DigestUpdate(c->mdctx, tbs, tbslen) != 1)) {
            return 0;
        }
        return ecdsa_sign_message_final(vctx, sig, siglen, sigsize);
    }
    return sign_digest(*c, sig, siglen, sigsize, tbs, tbslen) ? 1 : 0;
}

// 1 for a valid signature and 0 otherwise: a malformed signature (an
// error inside the ECDSA routine) is no more valid than a wrong one.
[[nodiscard]] int verify_digest(const SigCtx &c, const unsigned char *sig, size_t siglen, const unsigned char *dgst,
                                size_t dlen) {
    if (c.key == nullptr || sig == nullptr || (c.mdsize != 0 && dlen != c.mdsize)) {
        return 0;
    }
    return ECDSA_verify(0, dgst, static_cast<int>(dlen), sig, static_cast<int>(siglen), c.key) == 1 ? 1 : 0;
}

int ecdsa_verify_message_final(void *vctx) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(c->mdctx, digest, &dlen) != 1) {
        return 0;
    }
    return verify_digest(*c, c->sig, c->siglen, digest, dlen);
}

[[nodiscard]] bool store_signature(SigCtx &c, const unsigned char *sig, size_t siglen) {
    if (sig == nullptr || siglen == 0) {
        return false;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(sig, siglen));
    if (copy == nullptr) {
        return false;
    }
    KVRL_FREE(c.sig);
    c.sig = copy;
    c.siglen = siglen;
    return true;
}

int ecdsa_digest_verify_final(void *vctx, const unsigned char *sig, size_t siglen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const int ok = store_signature(*c, sig, siglen) ? ecdsa_verify_message_final(vctx) : 0;
    c->allow_md = true;
    return ok;
}

int ecdsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (c->operation == EVP_PKEY_OP_VERIFYMSG) {
        if (!store_signature(*c, sig, siglen) || c->mdctx == nullptr || EVP_DigestUpdate(c->mdctx, tbs, tbslen) != 1) {
            return 0;
        }
        return ecdsa_verify_message_final(vctx);
    }
    return verify_digest(*c, sig, siglen, tbs, tbslen);
}

// Updates of the "ECDSA" row's digest-sign and digest-verify, and of the
// signature-algorithm rows' message operations.
int ecdsa_update(void *vctx, const unsigned char *data, size_t datalen) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    return EVP_DigestUpdate(c->mdctx, data, datalen) == 1 ? 1 : 0;
}

constexpr const char *kKeyTypes[] = {"EC", nullptr};
const char **ecdsa_key_types() { return const_cast<const char **>(kKeyTypes); }

// The fixed digests of the signature-algorithm rows.
constexpr char kSha1[] = "SHA1";
constexpr char kSha224[] = "SHA2-224";
constexpr char kSha256[] = "SHA2-256";
constexpr char kSha384[] = "SHA2-384";
constexpr char kSha512[] = "SHA2-512";
constexpr char kSha3_224[] = "SHA3-224";
constexpr char kSha3_256[] = "SHA3-256";
constexpr char kSha3_384[] = "SHA3-384";
constexpr char kSha3_512[] = "SHA3-512";

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ecdsa_signature_functions, (KVRL_FUNC_SIGNATURE_NEWCTX, &ecdsa_newctx),
                    (KVRL_FUNC_SIGNATURE_SIGN_INIT, &ecdsa_init<EVP_PKEY_OP_SIGN>),
                    (KVRL_FUNC_SIGNATURE_SIGN, &ecdsa_sign),
                    (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &ecdsa_init<EVP_PKEY_OP_VERIFY>),
                    (KVRL_FUNC_SIGNATURE_VERIFY, &ecdsa_verify),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &ecdsa_digest_init<EVP_PKEY_OP_SIGNMSG>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &ecdsa_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &ecdsa_digest_sign_final),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &ecdsa_digest_init<EVP_PKEY_OP_VERIFYMSG>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &ecdsa_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &ecdsa_digest_verify_final),
                    (KVRL_FUNC_SIGNATURE_FREECTX, &ecdsa_freectx), (KVRL_FUNC_SIGNATURE_DUPCTX, &ecdsa_dupctx),
                    (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &ecdsa_get_ctx_params),
                    (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &ecdsa_gettable_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &ecdsa_set_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &ecdsa_settable_ctx_params),
                    (KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS, &ecdsa_get_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS, &ecdsa_gettable_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS, &ecdsa_set_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS, &ecdsa_settable_ctx_md_params));

#define KVRL_ECDSA_SIGALG_TABLE(name, digest)                                                                         \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_SIGNATURE_NEWCTX, &ecdsa_newctx),                                            \
                        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_SIGN, digest>),                \
                        (KVRL_FUNC_SIGNATURE_SIGN, &ecdsa_sign),                                                      \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_VERIFY, digest>),            \
                        (KVRL_FUNC_SIGNATURE_VERIFY, &ecdsa_verify), (KVRL_FUNC_SIGNATURE_FREECTX, &ecdsa_freectx),   \
                        (KVRL_FUNC_SIGNATURE_DUPCTX, &ecdsa_dupctx),                                                  \
                        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &ecdsa_get_ctx_params),                                  \
                        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &ecdsa_gettable_ctx_params),                        \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &ecdsa_sigalg_set_ctx_params),                           \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &ecdsa_sigalg_settable_ctx_params),                 \
                        (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &ecdsa_key_types),                                      \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_SIGNMSG, digest>),     \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &ecdsa_update),                                     \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &ecdsa_sign_message_final),                          \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_VERIFYMSG, digest>), \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &ecdsa_update),                                   \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &ecdsa_verify_message_final))

KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha1_signature_functions, kSha1);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha224_signature_functions, kSha224);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha256_signature_functions, kSha256);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha384_signature_functions, kSha384);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha512_signature_functions, kSha512);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha3_224_signature_functions, kSha3_224);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha3_256_signature_functions, kSha3_256);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha3_384_signature_functions, kSha3_384);
KVRL_ECDSA_SIGALG_TABLE(kvrl_ecdsa_sha3_512_signature_functions, kSha3_512);
