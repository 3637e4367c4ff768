// DSA signatures (FIPS 186-4 section 4.6) over DSA keys: the composable
// "DSA", whose digest is chosen by parameter or left out (the input is
// then the digest), and the signature-algorithm rows with a fixed digest.
// Signatures are the DER Dss-Sig-Value; the nonce is random, or
// deterministic (RFC 6979) on request.  Only the approved digests are
// taken.
#include "pkey_common.h"
#include "pkey_tables.h"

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

using kvrl::prov_check::kOpSign;
using kvrl::prov_check::kOpSignMessage;
using kvrl::prov_check::kOpVerify;
using kvrl::prov_check::kOpVerifyMessage;

constexpr size_t kMdNameBuf = 50;
constexpr size_t kAlgIdBuf = 256;

struct SigCtx {
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    DSA *key = nullptr;  // one reference held
    int operation = 0;
    bool allow_md_change = true;
    unsigned nonce_type = KVRL_DSA_NONCE_RANDOM;
    unsigned char aid[kAlgIdBuf];
    size_t aid_len = 0;
    char mdname[kMdNameBuf] = "";
    EVP_MD *md = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    unsigned char *sig = nullptr;  // the verify-message signature
    size_t siglen = 0;

    explicit SigCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~SigCtx() {
        EVP_MD_CTX_free(mdctx);
        EVP_MD_free(md);
        KVRL_FREE(propq);
        drop_sig();
        DSA_release(key);
    }
    SigCtx(const SigCtx &) = delete;
    SigCtx &operator=(const SigCtx &) = delete;
    void drop_sig() noexcept {
        KVRL_FREE(sig);
        sig = nullptr;
        siglen = 0;
    }
    // The input length sign and verify expect: the held digest's size, or
    // any (0) without one.
    size_t md_size() const noexcept {
        const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
};

SigCtx *ctx_of(void *vctx) { return static_cast<SigCtx *>(vctx); }

void *dsa_newctx(void *provctx, const char *propq) { return kvrl::pkey::new_op_ctx<SigCtx>(provctx, propq); }

void dsa_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *dsa_dupctx(void *vctx) {
    const SigCtx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    SigCtx *dst = kvrl::create<SigCtx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    dst->operation = src->operation;
    dst->allow_md_change = src->allow_md_change;
    dst->nonce_type = src->nonce_type;
    std::memcpy(dst->aid, src->aid, src->aid_len);
    dst->aid_len = src->aid_len;
    std::memcpy(dst->mdname, src->mdname, sizeof dst->mdname);
    bool ok = src->key == nullptr || DSA_add_ref(src->key) != 0;
    dst->key = ok ? src->key : nullptr;
    if (ok && src->md != nullptr) {
        ok = EVP_MD_up_ref(src->md) != 0;
        dst->md = ok ? src->md : nullptr;
    }
    if (ok && src->mdctx != nullptr) {
        dst->mdctx = EVP_MD_CTX_new();
        ok = dst->mdctx != nullptr && EVP_MD_CTX_copy_ex(dst->mdctx, src->mdctx) != 0;
    }
    if (ok && src->propq != nullptr) {
        ok = (dst->propq = KVRL_STRDUP(src->propq)) != nullptr;
    }
    if (ok && src->sig != nullptr) {
        dst->sig = static_cast<unsigned char *>(KVRL_MEMDUP(src->sig, src->siglen));
        ok = dst->sig != nullptr;
        dst->siglen = ok ? src->siglen : 0;
    }
    if (!ok) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

// ---- The digest ---------------------------------------------------------------

// The AlgorithmIdentifier dsa-with-<digest>, written backwards from the
// end of the buffer and moved to its start; none (length 0) for a digest
// without one.
void rebuild_aid(SigCtx &c, int mdnid) {
    c.aid_len = 0;
    KVRL_PKT_WRITER pkt;
    if (!kvrl_pkt_writer_init_backward(&pkt, c.aid, sizeof c.aid)) {
        return;
    }
    size_t n = 0;
    if (kvrl_DER_w_AlgId_DSA_digest(&pkt, -1, c.key, mdnid) && kvrl_pkt_writer_finish(&pkt) &&
        kvrl_pkt_writer_total(&pkt, &n)) {
        std::memmove(c.aid, c.aid + sizeof c.aid - n, n);
        c.aid_len = n;
    } else {
        kvrl_pkt_writer_discard(&pkt);
    }
}

// Fetches and checks the digest of that name and, while the digest may
// change, makes it the context's.  A null name changes nothing.
[[nodiscard]] bool setup_md(SigCtx &c, const char *name, const char *props) {
    if (name == nullptr) {
        return true;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(c.libctx, name, props != nullptr ? props : c.propq));
    if (!md) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s could not be fetched", name);
        return false;
    }
    const int nid = kvrl::prov_check::approved_nid([&](const char *n) { return EVP_MD_is_a(md.get(), n) == 1; });
    if (nid == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest=%s", name);
        return false;
    }
    if (std::strlen(name) >= kMdNameBuf) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s exceeds name buffer length", name);
        return false;
    }
    if (EVP_MD_xof(md.get())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return false;
    }
    if (!c.allow_md_change) {
        if (c.mdname[0] != '\0' && EVP_MD_is_a(md.get(), c.mdname) != 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest %s != %s", name, c.mdname);
            return false;
        }
        return true;
    }
    EVP_MD_CTX_free(c.mdctx);
    c.mdctx = nullptr;
    EVP_MD_free(c.md);
    c.md = md.release();
    rebuild_aid(c, nid);
    std::memcpy(c.mdname, name, std::strlen(name) + 1);
    return true;
}

// The digest context, made when missing and started on the held digest;
// freed again when that fails.
[[nodiscard]] bool start_digest(SigCtx &c, const KVRL_PARAM params[]) {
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

[[nodiscard]] bool apply_nonce_type(SigCtx &c, const KVRL_PARAM *p) {
    return p == nullptr || KVRL_PARAM_get_uint(p, &c.nonce_type) != 0;
}

int dsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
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
    char name[kMdNameBuf], props[256];
    char *pn = name, *pp = props;
    if (!KVRL_PARAM_get_utf8_string(e.digest, &pn, sizeof name) ||
        (e.props != nullptr && !KVRL_PARAM_get_utf8_string(e.props, &pp, sizeof props))) {
        return 0;
    }
    return setup_md(*c, name, e.props != nullptr ? props : nullptr) ? 1 : 0;
}

// The held signature of a verify-message context; an empty one fails.
[[nodiscard]] bool store_signature(SigCtx &c, const KVRL_PARAM &p) {
    c.drop_sig();
    void *copy = nullptr;
    size_t len = 0;
    if (!KVRL_PARAM_get_octet_string(&p, &copy, 0, &len)) {
        return false;
    }
    c.sig = static_cast<unsigned char *>(copy);
    c.siglen = len;
    if (len == 0) {
        c.drop_sig();
        return false;
    }
    return true;
}

int sigalg_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSigalgSet, e) || !apply_nonce_type(*c, e.nonce_type)) {
        return 0;
    }
    if (c->operation == kOpVerifyMessage && e.sig != nullptr && !store_signature(*c, *e.sig)) {
        return 0;
    }
    return 1;
}

// Between digest-sign or digest-verify init and final the digest is
// fixed, so nothing is listed (although "nonce-type" is still taken).
const KVRL_PARAM *dsa_settable_ctx_params(void *vctx, void *) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && !c->allow_md_change ? kNothing : kDsaSettable.data();
}

const KVRL_PARAM *sigalg_settable_ctx_params(void *vctx, void *) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->operation == kOpVerifyMessage ? kSigalgVerifySettable.data() : nullptr;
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

int dsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const SigCtx *c = ctx_of(vctx);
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

const KVRL_PARAM *dsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// The digest context's own parameters, passed through.
int dsa_get_ctx_md_params(void *vctx, KVRL_PARAM params[]) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_get_params(c->mdctx, params) : 0;
}
const KVRL_PARAM *dsa_gettable_ctx_md_params(void *vctx) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->md != nullptr ? EVP_MD_gettable_ctx_params(c->md) : nullptr;
}
int dsa_set_ctx_md_params(void *vctx, const KVRL_PARAM params[]) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_set_params(c->mdctx, params) : 0;
}
const KVRL_PARAM *dsa_settable_ctx_md_params(void *vctx) {
    const SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->md != nullptr ? EVP_MD_settable_ctx_params(c->md) : nullptr;
}

// ---- Inits -----------------------------------------------------------------------

using SetParams = int (*)(void *, const KVRL_PARAM[]);

// Takes the key (or keeps the held one), records the operation and
// applies the parameters; the digest and nonce settings stay.
[[nodiscard]] bool signverify_init(SigCtx &c, void *keydata, SetParams set, const KVRL_PARAM params[], int operation) {
    if (!kvrl_prov_is_running()) {
        return false;
    }
    if (keydata != nullptr) {
        auto *dsa = static_cast<DSA *>(keydata);
        if (!DSA_add_ref(dsa)) {
            return false;
        }
        DSA_release(c.key);
        c.key = dsa;
    } else if (c.key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return false;
    }
    c.operation = operation;
    return set(&c, params) != 0;
}

template <int Op>
int dsa_plain_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    return c != nullptr && signverify_init(*c, keydata, dsa_set_ctx_params, params, Op) ? 1 : 0;
}

// Digest-sign and digest-verify: a sign-message or verify-message context
// of the named digest (kept when it is the held one), fixed until final.
template <int Op>
int dsa_digest_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr || !signverify_init(*c, keydata, dsa_set_ctx_params, params, Op)) {
        return 0;
    }
    if (mdname != nullptr && (mdname[0] == '\0' || KOVREL_str_compare_nocase(mdname, c->mdname) != 0) &&
        !setup_md(*c, mdname, nullptr)) {
        return 0;
    }
    c->allow_md_change = false;
    return start_digest(*c, nullptr) ? 1 : 0;
}

// The four inits of a signature-algorithm row: the row's digest, fixed.
template <int Op, const char *Md>
int sigalg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    SigCtx *c = ctx_of(vctx);
    if (c == nullptr || !signverify_init(*c, keydata, sigalg_set_ctx_params, params, Op) ||
        !setup_md(*c, Md, nullptr)) {
        return 0;
    }
    c->allow_md_change = false;
    return start_digest(*c, params) ? 1 : 0;
}

// ---- Sign and verify ------------------------------------------------------------

// Signs a digest (any length without a held digest).
// CT: the sizes of p and q, the number of attempts and the signature leak.
int sign_digest(SigCtx &c, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                size_t tbslen) {
    const int max = c.key != nullptr ? DSA_sig_max_der_size(c.key) : -1;
    if (max <= 0) {
        return 0;
    }
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(max);
        return 1;
    }
    const size_t mdsize = c.md_size();
    if (sigsize < static_cast<size_t>(max) || (mdsize != 0 && tbslen != mdsize)) {
        return 0;
    }
    unsigned int n = 0;
    if (kvrl_dsa_sign_digest(0, tbs, static_cast<int>(tbslen), sig, &n, c.key, c.nonce_type, c.mdname, c.libctx,
                             c.propq) <= 0) {
        return 0;
    }
    *siglen = n;
    return 1;
}

// 1 for a valid signature only: a malformed one (DSA_verify_der's -1) is
// not valid either.
int verify_digest(const SigCtx &c, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    const size_t mdsize = c.md_size();
    if (c.key == nullptr || (mdsize != 0 && tbslen != mdsize)) {
        return 0;
    }
    return DSA_verify_der(0, tbs, static_cast<int>(tbslen), sig, static_cast<int>(siglen), c.key) == 1 ? 1 : 0;
}

// Finishes the streamed digest and signs it; a size query finishes
// nothing.
int sign_message_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (sig != nullptr && EVP_DigestFinal_ex(c->mdctx, dgst, &dlen) != 1) {
        return 0;
    }
    return sign_digest(*c, sig, siglen, sigsize, dgst, dlen);
}

int dsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (c->operation == kOpSignMessage) {
        if (sig != nullptr && (c->mdctx == nullptr || EVP_DigestUpdate(c->mdctx, tbs, tbslen) != 1)) {
            return 0;
        }
        return sign_message_final(c, sig, siglen, sigsize);
    }
    return sign_digest(*c, sig, siglen, sigsize, tbs, tbslen);
}

int verify_message_final(void *vctx) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(c->mdctx, dgst, &dlen) != 1) {
        return 0;
    }
    return verify_digest(*c, c->sig, c->siglen, dgst, dlen);
}

int dsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    if (c->operation == kOpVerifyMessage) {
        const KVRL_PARAM p[] = {
            KVRL_PARAM_make_octet_string(KVRL_SIGNATURE_PARAM_SIGNATURE, const_cast<unsigned char *>(sig), siglen),
            KVRL_PARAM_make_end()};
        if (!sigalg_set_ctx_params(c, p) || c->mdctx == nullptr || EVP_DigestUpdate(c->mdctx, tbs, tbslen) != 1) {
            return 0;
        }
        return verify_message_final(c);
    }
    return verify_digest(*c, sig, siglen, tbs, tbslen);
}

int message_update(void *vctx, const unsigned char *data, size_t datalen) {
    SigCtx *c = ctx_of(vctx);
    return c != nullptr && c->mdctx != nullptr && EVP_DigestUpdate(c->mdctx, data, datalen) == 1 ? 1 : 0;
}

// The digest-sign and digest-verify finals free the digest for a change
// again, whatever their result.
int digest_sign_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    SigCtx *c = ctx_of(vctx);
    const int ok = sign_message_final(vctx, sig, siglen, sigsize);
    if (c != nullptr) {
        c->allow_md_change = true;
    }
    return ok;
}

int digest_verify_final(void *vctx, const unsigned char *sig, size_t siglen) {
    SigCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    int ok = 0;
    if (sig != nullptr && siglen != 0) {
        c->drop_sig();
        c->sig = static_cast<unsigned char *>(KVRL_MEMDUP(sig, siglen));
        c->siglen = c->sig != nullptr ? siglen : 0;
        ok = c->sig != nullptr ? verify_message_final(c) : 0;
    }
    c->allow_md_change = true;
    return ok;
}

constexpr const char *kDsaTypes[] = {"DSA", nullptr};
const char **dsa_key_types() { return const_cast<const char **>(kDsaTypes); }

// The digests of the signature-algorithm rows (template arguments).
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

// What every row offers besides its inits and parameter setting.
#define KVRL_DSA_COMMON_ROWS                                                                                  \
    (KVRL_FUNC_SIGNATURE_NEWCTX, &dsa_newctx), (KVRL_FUNC_SIGNATURE_SIGN, &dsa_sign),                         \
        (KVRL_FUNC_SIGNATURE_VERIFY, &dsa_verify), (KVRL_FUNC_SIGNATURE_FREECTX, &dsa_freectx),               \
        (KVRL_FUNC_SIGNATURE_DUPCTX, &dsa_dupctx), (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &dsa_get_ctx_params), \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &dsa_gettable_ctx_params)

KVRL_DISPATCH_TABLE(kvrl_dsa_signature_functions, KVRL_DSA_COMMON_ROWS,
                    (KVRL_FUNC_SIGNATURE_SIGN_INIT, &dsa_plain_init<kOpSign>),
                    (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &dsa_plain_init<kOpVerify>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &dsa_digest_init<kOpSignMessage>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &message_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &digest_sign_final),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &dsa_digest_init<kOpVerifyMessage>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &message_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &digest_verify_final),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &dsa_set_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &dsa_settable_ctx_params),
                    (KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS, &dsa_get_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS, &dsa_gettable_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS, &dsa_set_ctx_md_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS, &dsa_settable_ctx_md_params));

#define KVRL_DSA_SIGALG_TABLE(name, md)                                                                         \
    KVRL_DISPATCH_TABLE(name, KVRL_DSA_COMMON_ROWS, (KVRL_FUNC_SIGNATURE_SIGN_INIT, &sigalg_init<kOpSign, md>), \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &sigalg_init<kOpVerify, md>),                         \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &sigalg_init<kOpSignMessage, md>),              \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &message_update),                             \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &sign_message_final),                          \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &sigalg_init<kOpVerifyMessage, md>),          \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &message_update),                           \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &verify_message_final),                      \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &sigalg_set_ctx_params),                           \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &sigalg_settable_ctx_params),                 \
                        (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &dsa_key_types))

KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha1_signature_functions, kSha1);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha224_signature_functions, kSha224);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha256_signature_functions, kSha256);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha384_signature_functions, kSha384);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha512_signature_functions, kSha512);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha3_224_signature_functions, kSha3_224);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha3_256_signature_functions, kSha3_256);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha3_384_signature_functions, kSha3_384);
KVRL_DSA_SIGALG_TABLE(kvrl_dsa_sha3_512_signature_functions, kSha3_512);
