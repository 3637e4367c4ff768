// ECDSA signatures (FIPS 186-5, SEC 1 section 4.1) over EC_KEY keys: the
// composable "ECDSA" row, whose digest is chosen by parameter or left out
// (the input is then the digest itself), and the signature-algorithm rows
// with a fixed digest ("ECDSA-SHA2-256" and the others), which hash the
// message.  Signatures are the DER ECDSA-Sig-Value; the nonce is random,
// or deterministic (RFC 6979) with "nonce-type" 1.
#include "pkey_tables.h"
#include "sig_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/ecdsa.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::sig::kMdNameSize;
using kvrl::sig::kPropsSize;

// Holds one ECDSA operation's state for both kinds of row. An init stores key, operation and
// settings, ecdsa_setup_md installs the digest with its name, size and AlgorithmIdentifier, and
// sign_digest or verify_digest then works on the hashed input. The members are left behind by each
// init for the next one, so a context can be reused with the same key or digest.
struct ecdsa_sig_ctx final : kvrl::sig::DigestCtx<ecdsa_sig_ctx, EC_KEY, EC_KEY_add_ref, EC_KEY_release> {
    using Base = kvrl::sig::DigestCtx<ecdsa_sig_ctx, EC_KEY, EC_KEY_add_ref, EC_KEY_release>;
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    EC_KEY *key = nullptr;  // one reference held
    int operation = 0;
    bool allow_md_change = true;  // false between a digest init and its final
    unsigned char aid[kvrl::sig::kAlgIdSize] = {};
    size_t aid_len = 0;
    char mdname[kMdNameSize] = "";
    EVP_MD *md = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    size_t mdsize = 0;             // the input length sign and verify take; 0: any
    unsigned char *sig = nullptr;  // the signature a verify-message final checks
    size_t siglen = 0;
    // 0 signs with a random nonce; any other value sends sign_digest to the deterministic routine,
    // which receives the value itself.
    unsigned int nonce_type = 0;

    explicit ecdsa_sig_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    // The release has to run from here: by the time a base destructor ran, the members declared in
    // this class would already be gone.
    ~ecdsa_sig_ctx() { release_common(); }
    ecdsa_sig_ctx(const ecdsa_sig_ctx &) = delete;
    ecdsa_sig_ctx &operator=(const ecdsa_sig_ctx &) = delete;
    // The two members set here are copied before the base does its part, so a false result can
    // leave them already changed. Without the mdsize line a copy would keep 0 and accept input of
    // any length.
    [[nodiscard]] bool copy_from(const ecdsa_sig_ctx &src) noexcept {
        mdsize = src.mdsize;
        nonce_type = src.nonce_type;
        return Base::copy_from(src);
    }
    [[nodiscard]] bool sign_digest(unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *tbs,
                                   size_t tbslen);
    [[nodiscard]] bool verify_digest(const unsigned char *s, size_t slen, const unsigned char *dgst, size_t dlen) const;
    KVRL_SIG_PARAM_FUNCTIONS;
};

// A null pointer stays null through the cast, which is why callers test the result and not the
// argument.
ecdsa_sig_ctx *ctx_of(void *vctx) { return static_cast<ecdsa_sig_ctx *>(vctx); }

// ---- The digest -----------------------------------------------------------

// Sets up the named digest (properties: the context's query when null),
// with the AlgorithmIdentifier ecdsa-with-<digest> (none for a digest
// without one).  While the digest may not change, only a name of the held
// digest passes, and nothing changes.  desc names the caller; it changes
// nothing here.
int ecdsa_setup_md(ecdsa_sig_ctx *ctx, const char *mdname, const char *mdprops, const char *desc) {
    (void)desc;
    // No name means no change and counts as success, so a caller without a digest can pass its
    // null straight through.
    if (mdname == nullptr) {
        return 1;
    }
    // strlen leaves out the terminating NUL, so the longest name accepted is kMdNameSize - 1
    // characters, which still fits mdname with its terminator.
    if (std::strlen(mdname) >= kMdNameSize) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s exceeds name buffer length", mdname);
        return 0;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> m(EVP_MD_fetch(ctx->libctx, mdname, mdprops != nullptr ? mdprops : ctx->propq));
    if (m == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s could not be fetched", mdname);
        return 0;
    }
    // The size must be positive because it becomes mdsize, where 0 would switch the input length
    // check off instead of describing a digest.
    const int size = EVP_MD_get_size(m.get());
    if (size <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s has invalid md size %d", mdname, size);
        return 0;
    }
    if (EVP_MD_xof(m.get())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return 0;
    }
    // The digest fetched above serves only for the comparison here and is freed on return.
    // EVP_MD_is_a compares identity, not spelling, so another name of the held digest passes too.
    // With no name held there is nothing to compare, and the call succeeds without installing
    // anything.
    if (!ctx->allow_md_change) {
        if (ctx->mdname[0] != '\0' && !EVP_MD_is_a(m.get(), ctx->mdname)) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest %s != %s", mdname, ctx->mdname);
            return 0;
        }
        return 1;
    }
    // Taken before the release below, after which m no longer holds the digest.
    const int nid = EVP_MD_get_type(m.get());
    ctx->use_md(m.release(), mdname);
    ctx->build_aid([ctx, nid](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ECDSA_digest(w, -1, ctx->key, nid); });
    // From here on sign_digest and verify_digest take only input of exactly this length, for
    // example 32 bytes after SHA2-256. This also replaces any size set earlier through
    // "digest-size".
    ctx->mdsize = static_cast<size_t>(size);
    return 1;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    // Each pointer refers to an entry of the caller's array, or stays null when the caller did not
    // give that parameter.
    const KVRL_PARAM *digest = nullptr, *props = nullptr, *size = nullptr, *nonce = nullptr, *sig = nullptr;
};
// One table drives both the decoding and the list of settable parameters, so a parameter added
// here is accepted and advertised together.
constexpr kvrl::params::Field<SetEntries> kSetComposable[] = {
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::props>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::size>("digest-size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&SetEntries::nonce>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
// There is no digest, properties or size entry, so a caller cannot move a signature-algorithm row
// away from its fixed digest.
constexpr kvrl::params::Field<SetEntries> kSetSigalg[] = {
    kvrl::params::locate<&SetEntries::sig>("signature", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::nonce>("nonce-type", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr auto kSettableComposable = kvrl::params::describe(kSetComposable);
constexpr auto kSettableSigalgVerify = kvrl::params::describe(kSetSigalg);

int ecdsa_sig_ctx::set_params(void *vctx, const KVRL_PARAM params[]) {
    ecdsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    // A null array is a valid request to set nothing, which lets an init without parameters
    // succeed.
    if (params == nullptr || !kvrl::params::decode(params, kSetComposable, e)) {
        return params == nullptr ? 1 : 0;
    }
    // The settings are applied one after the other and are not rolled back: if the digest below is
    // refused, the new nonce type stays.
    if (e.nonce != nullptr && !KVRL_PARAM_get_uint(e.nonce, &c->nonce_type)) {
        return 0;
    }
    if (e.digest != nullptr) {
        char name[kMdNameSize], props[kPropsSize];
        char *pn = name, *pp = props;
        // props is filled only when the caller gave it; otherwise null goes on to ecdsa_setup_md,
        // which falls back to the context's own property query.
        if (!KVRL_PARAM_get_utf8_string(e.digest, &pn, sizeof name) ||
            (e.props != nullptr && !KVRL_PARAM_get_utf8_string(e.props, &pp, sizeof props)) ||
            !ecdsa_setup_md(c, name, e.props != nullptr ? props : nullptr, "ECDSA Set Ctx")) {
            return 0;
        }
    }
    // The size comes after the digest so that an explicit value wins: with "SHA2-256" and a
    // "digest-size" of 20 in one call, mdsize becomes 32 and then 20. While the digest is fixed,
    // only the size already held passes.
    if (e.size != nullptr) {
        size_t size = 0;
        if (!KVRL_PARAM_get_size_t(e.size, &size) || (!c->allow_md_change && size != c->mdsize)) {
            return 0;
        }
        c->mdsize = size;
    }
    return 1;
}

// The list is the same in every state; while the digest is fixed it is set_params that refuses a
// different digest or size.
const KVRL_PARAM *ecdsa_sig_ctx::settable_params(void *, void *) { return kSettableComposable.data(); }

// A verify-message context takes its signature (not empty) as a parameter.
int ecdsa_sig_ctx::sigalg_set_params(void *vctx, const KVRL_PARAM params[]) {
    ecdsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetSigalg, e) ||
        (e.nonce != nullptr && !KVRL_PARAM_get_uint(e.nonce, &c->nonce_type))) {
        return 0;
    }
    // For the other operations a signature parameter is ignored and does not make the call fail.
    if (c->operation != EVP_PKEY_OP_VERIFYMSG || e.sig == nullptr) {
        return 1;
    }
    if (!c->copy_signature(*e.sig)) {
        return 0;
    }
    // An empty value must end in failure here, so that no final step finds a signature of length 0
    // to check.
    if (c->siglen == 0) {
        c->drop_signature();
        return 0;
    }
    return 1;
}

// Outside verify-message nothing is listed, although sigalg_set_params still takes "nonce-type"
// then.
const KVRL_PARAM *ecdsa_sig_ctx::sigalg_settable_params(void *vctx, void *) {
    const ecdsa_sig_ctx *c = ctx_of(vctx);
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

int ecdsa_sig_ctx::get_params(void *vctx, KVRL_PARAM params[]) {
    const ecdsa_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (!kvrl::sig::decode_for(c, params, kGet, e)) {
        return 0;
    }
    // An entry that was not asked for is null and counts as done. The chain stops at the first
    // value that cannot be stored, so later entries may stay unfilled after a failure.
    return c->put_aid_and_md(e.aid, e.digest) && (e.size == nullptr || KVRL_PARAM_set_size_t(e.size, c->mdsize)) &&
                   (e.nonce == nullptr || KVRL_PARAM_set_uint(e.nonce, c->nonce_type))
               ? 1
               : 0;
}

const KVRL_PARAM *ecdsa_sig_ctx::gettable_params(void *, void *) { return kGettable.data(); }

// ---- Sign and verify ------------------------------------------------------

// Signs a digest (or, without a digest set, the input as it is); a null
// buffer asks the size.  CT: the ECDSA routines leak only sizes.
bool ecdsa_sig_ctx::sign_digest(unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *tbs,
                                size_t tbslen) {
    if (key == nullptr) {
        return false;
    }
    // This is the upper bound of the DER form, not the final length. For a 256-bit group order it
    // is 72 bytes: two INTEGERs of up to 35 bytes each, plus 2 bytes of SEQUENCE header.
    const int size = ECDSA_sig_max_der_size(key);
    if (size <= 0) {
        return false;
    }
    // The size query is answered before the input length is looked at, so it works before the
    // caller has a digest.
    if (out == nullptr) {
        *outlen = static_cast<size_t>(size);
        return true;
    }
    // The buffer must hold the upper bound even though the signature may turn out shorter: with a
    // bound of 72, a buffer of 71 bytes is refused. The real length is reported only after
    // signing.
    if (outsize < static_cast<size_t>(size) || (mdsize != 0 && tbslen != mdsize)) {
        return false;
    }
    unsigned int len = 0;
    int ok;
    if (nonce_type == 0) {
        ok = ECDSA_sign_ex(0, tbs, static_cast<int>(tbslen), out, &len, nullptr, nullptr, key);
    } else {
        // RFC 6979 derives the nonce with HMAC over a hash function, so the digest name goes
        // along, or null when none was set.
        ok = kvrl_ecdsa_deterministic_sign(tbs, static_cast<int>(tbslen), out, &len, key, nonce_type,
                                           mdname[0] != '\0' ? mdname : nullptr, libctx, propq);
    }
    if (ok <= 0) {
        return false;
    }
    *outlen = len;
    return true;
}

// True for a valid signature only: a malformed signature (an error inside
// the ECDSA routine) is no more valid than a wrong one.
bool ecdsa_sig_ctx::verify_digest(const unsigned char *s, size_t slen, const unsigned char *dgst, size_t dlen) const {
    if (key == nullptr || s == nullptr || (mdsize != 0 && dlen != mdsize)) {
        return false;
    }
    // The comparison with 1 matters: an error result of -1 would count as true if it were
    // converted to bool directly.
    return ECDSA_verify(0, dgst, static_cast<int>(dlen), s, static_cast<int>(slen), key) == 1;
}

// ---- Inits ------------------------------------------------------------------

using SetParams = int (*)(void *, const KVRL_PARAM[]);

// The key (a new reference replaces the held one) and the operation, then
// the settings through the row's routine; the digest, its context, the
// digest size and the nonce type stay from earlier use.
int ecdsa_signverify_init(void *vctx, void *ec, SetParams set_ctx_params, const KVRL_PARAM params[], int operation) {
    ecdsa_sig_ctx *ctx = ctx_of(vctx);
    if (!kvrl_prov_is_running() || ctx == nullptr || !ctx->take_key(ec)) {
        return 0;
    }
    // Must be stored before the settings are applied: sigalg_set_params reads it to decide whether
    // to take the signature. With the previous operation still in place, a signature passed to a
    // verify-message init would be skipped.
    ctx->operation = operation;
    return set_ctx_params(ctx, params) == 1 ? 1 : 0;
}

// The operation is a template argument because an init entry of the dispatch table has no
// parameter for it; each entry gets its own instantiation.
template <int Operation>
int ecdsa_init(void *vctx, void *ec, const KVRL_PARAM params[]) {
    return ecdsa_signverify_init(vctx, ec, &ecdsa_sig_ctx::set_params, params, Operation);
}

// Digest-sign and digest-verify: a sign-message or verify-message context
// of the named digest (kept when it is the held one).
template <int Operation>
int ecdsa_digest_signverify_init(void *vctx, const char *mdname, void *ec, const KVRL_PARAM params[]) {
    if (!ecdsa_signverify_init(vctx, ec, &ecdsa_sig_ctx::set_params, params, Operation)) {
        return 0;
    }
    ecdsa_sig_ctx *ctx = ctx_of(vctx);
    // Comes after the parameters, so an mdname that has to be set up replaces a digest chosen
    // there, and mdsize with it.
    if (ctx->wants_md(mdname) && !ecdsa_setup_md(ctx, mdname, nullptr, nullptr)) {
        return 0;
    }
    return ctx->lock_and_start_digest(params) ? 1 : 0;
}

// The inits of a signature-algorithm row: its digest, fixed.
int ecdsa_sigalg_signverify_init(void *vctx, void *ec, const KVRL_PARAM params[], int operation, const char *mdname) {
    if (!ecdsa_signverify_init(vctx, ec, &ecdsa_sig_ctx::sigalg_set_params, params, operation)) {
        return 0;
    }
    ecdsa_sig_ctx *ctx = ctx_of(vctx);
    // The row's digest is set up for all four operations, so plain sign and verify also check the
    // input length against it.
    if (!ecdsa_setup_md(ctx, mdname, nullptr, nullptr)) {
        return 0;
    }
    return ctx->lock_and_start_digest(params) ? 1 : 0;
}

// A string literal cannot be a template argument, so Md has to name a character array with static
// storage.
template <int Operation, const char *Md>
int ecdsa_sigalg_init(void *vctx, void *ec, const KVRL_PARAM params[]) {
    return ecdsa_sigalg_signverify_init(vctx, ec, params, Operation, Md);
}

// The null entry ends the list. The cast in key_types only fits the expected return type; the
// array is constant and must not be written through it.
constexpr const char *kKeyTypes[] = {"EC", nullptr};
const char **ecdsa_sig_ctx::key_types() { return const_cast<const char **>(kKeyTypes); }

}  // namespace

using Fn = kvrl::sig::Functions<ecdsa_sig_ctx>;

// The digest-sign and digest-verify entries share one update function, since both only feed data
// to the digest; the direction is settled by the init and the final.
KVRL_DISPATCH_TABLE(kvrl_ecdsa_signature_functions, KVRL_SIG_CTX_ROWS(ecdsa_sig_ctx),
                    (KVRL_FUNC_SIGNATURE_SIGN, &Fn::sign), (KVRL_FUNC_SIGNATURE_VERIFY, &Fn::verify),
                    (KVRL_FUNC_SIGNATURE_SIGN_INIT, &ecdsa_init<EVP_PKEY_OP_SIGN>),
                    (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &ecdsa_init<EVP_PKEY_OP_VERIFY>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &ecdsa_digest_signverify_init<EVP_PKEY_OP_SIGNMSG>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &Fn::update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &Fn::digest_sign_final),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &ecdsa_digest_signverify_init<EVP_PKEY_OP_VERIFYMSG>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &Fn::update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &Fn::digest_verify_final),
                    (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &ecdsa_sig_ctx::get_params),
                    (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &ecdsa_sig_ctx::gettable_params),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &ecdsa_sig_ctx::set_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &ecdsa_sig_ctx::settable_params),
                    KVRL_SIG_MD_PARAM_ROWS(ecdsa_sig_ctx));

// Unlike the composable table, these rows offer the message functions in place of digest-sign and
// digest-verify, use the sigalg parameter routines and answer the key type query. The same md goes
// to all four inits of a table, so they agree on the digest.
#define KVRL_ECDSA_SIGALG_TABLE(name, md)                                                                         \
    KVRL_DISPATCH_TABLE(name, KVRL_SIG_CTX_ROWS(ecdsa_sig_ctx), (KVRL_FUNC_SIGNATURE_SIGN, &Fn::sign),            \
                        (KVRL_FUNC_SIGNATURE_VERIFY, &Fn::verify),                                                \
                        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_SIGN, md>),                \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_VERIFY, md>),            \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_SIGNMSG, md>),     \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &Fn::update),                                   \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &Fn::sign_message_final),                        \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &ecdsa_sigalg_init<EVP_PKEY_OP_VERIFYMSG, md>), \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &Fn::update),                                 \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &Fn::verify_message_final),                    \
                        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &ecdsa_sig_ctx::get_params),                         \
                        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &ecdsa_sig_ctx::gettable_params),               \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &ecdsa_sig_ctx::sigalg_set_params),                  \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &ecdsa_sig_ctx::sigalg_settable_params),        \
                        (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &ecdsa_sig_ctx::key_types))

KVRL_SIG_SHA_TABLES(ecdsa, KVRL_ECDSA_SIGALG_TABLE);
