// What the digest-signature implementations of the built-in providers
// share (DSA, ECDSA, RSA and SM2; EdDSA takes the context functions):
//
// - DigestCtx, the operations over a context record (each algorithm's
//   own): the key (one reference), the digest with its context and name,
//   the signature a verify-message final checks and the
//   AlgorithmIdentifier, built by a DER writer of internal/prov_der.h;
// - Functions<Ctx>, the dispatch functions over such a record, and the
//   KVRL_SIG_*_ROWS macros that list them for KVRL_DISPATCH_TABLE;
// - the digest names of the signature-algorithm rows.
//
// The digest is fixed between a digest-sign (or digest-verify, or a
// signature-algorithm row's) init and its final: a digest-sign or
// digest-verify final frees it for a change again (a size query too, which
// finishes nothing); a signature-algorithm row's message final does not.
#pragma once

#include "pkey_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace kvrl::sig {

constexpr size_t kMdNameSize = 50;  // a digest name and its terminator
constexpr size_t kPropsSize = 256;  // a property query and its terminator
constexpr size_t kAlgIdSize = 256;

// The digests of the signature-algorithm rows (template arguments).
constexpr char kRipemd160[] = "RIPEMD160";
constexpr char kSha1[] = "SHA1";
constexpr char kSha224[] = "SHA2-224";
constexpr char kSha256[] = "SHA2-256";
constexpr char kSha384[] = "SHA2-384";
constexpr char kSha512[] = "SHA2-512";
constexpr char kSha512_224[] = "SHA2-512/224";
constexpr char kSha512_256[] = "SHA2-512/256";
constexpr char kSha3_224[] = "SHA3-224";
constexpr char kSha3_256[] = "SHA3-256";
constexpr char kSha3_384[] = "SHA3-384";
constexpr char kSha3_512[] = "SHA3-512";
constexpr char kSm3[] = "SM3";

// The operations a digest-signature context shares, over a record Self
// that holds keys K, which AddRef and Release count.  The record itself is
// each algorithm's own, its fields in its own order; these operations use
// the fields every such record has (libctx, propq, key, mdname, md, mdctx)
// and, where the record has them, operation, allow_md_change, the
// verify-message signature (sig, siglen) and the AlgorithmIdentifier (aid,
// aid_len).  The record calls release_common() from its destructor.
template <class Self, class K, auto AddRef, auto Release>
struct DigestCtx {
    Self &s() noexcept { return static_cast<Self &>(*this); }
    const Self &s() const noexcept { return static_cast<const Self &>(*this); }

    void release_common() noexcept {
        Self &c = s();
        EVP_MD_CTX_free(c.mdctx);
        EVP_MD_free(c.md);
        KVRL_FREE(c.propq);
        if constexpr (requires { c.sig; }) {
            KVRL_FREE(c.sig);
        }
        Release(c.key);
    }

    // The shared fields of src into this fresh record; false (partly
    // copied, to be destroyed) on failure.
    [[nodiscard]] bool copy_from(const Self &src) noexcept {
        Self &c = s();
        if constexpr (requires { c.operation; }) {
            c.operation = src.operation;
            c.allow_md_change = src.allow_md_change;
        }
        std::memcpy(c.mdname, src.mdname, sizeof c.mdname);
        if constexpr (requires { c.aid; }) {
            std::memcpy(c.aid, src.aid, src.aid_len);
            c.aid_len = src.aid_len;
        }
        if (src.key != nullptr) {
            if (AddRef(src.key) == 0) {
                return false;
            }
            c.key = src.key;
        }
        if (src.md != nullptr) {
            if (EVP_MD_up_ref(src.md) == 0) {
                return false;
            }
            c.md = src.md;
        }
        if (src.mdctx != nullptr &&
            ((c.mdctx = EVP_MD_CTX_new()) == nullptr || EVP_MD_CTX_copy_ex(c.mdctx, src.mdctx) != 1)) {
            return false;
        }
        if (src.propq != nullptr && (c.propq = KVRL_STRDUP(src.propq)) == nullptr) {
            return false;
        }
        if constexpr (requires { c.sig; }) {
            return src.sig == nullptr || hold_signature(src.sig, src.siglen);
        }
        return true;
    }

    // A given key (keydata) replaces the held one; without either the
    // init fails ("no key set").
    [[nodiscard]] bool take_key(void *keydata) noexcept {
        Self &c = s();
        if (keydata == nullptr) {
            if (c.key == nullptr) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
                return false;
            }
            return true;
        }
        auto *k = static_cast<K *>(keydata);
        if (AddRef(k) == 0) {
            return false;
        }
        Release(c.key);
        c.key = k;
        return true;
    }

    // A copy of n bytes replaces the held signature (null: none held).
    [[nodiscard]] bool hold_signature(const unsigned char *bytes, size_t n) noexcept {
        Self &c = s();
        unsigned char *copy = nullptr;
        if (bytes != nullptr) {
            copy = static_cast<unsigned char *>(KVRL_MALLOC(n > 0 ? n : 1));
            if (copy == nullptr) {
                return false;
            }
            std::memcpy(copy, bytes, n);
        }
        KVRL_FREE(c.sig);
        c.sig = copy;
        c.siglen = copy != nullptr ? n : 0;
        return true;
    }
    // The same for a non-empty signature only; anything else leaves none.
    [[nodiscard]] bool hold_nonempty_signature(const unsigned char *bytes, size_t n) noexcept {
        if (bytes == nullptr || n == 0) {
            drop_signature();
            return false;
        }
        return hold_signature(bytes, n);
    }
    // The same from an octet parameter.
    [[nodiscard]] bool hold_nonempty_signature(const KVRL_PARAM &p) noexcept {
        const void *bytes = nullptr;
        size_t n = 0;
        if (!KVRL_PARAM_get_octet_string_ptr(&p, &bytes, &n)) {
            drop_signature();
            return false;
        }
        return hold_nonempty_signature(static_cast<const unsigned char *>(bytes), n);
    }
    // A copy of an octet-string setting replaces the held signature; false
    // (the held one kept) for a setting of another type.
    [[nodiscard]] bool copy_signature(const KVRL_PARAM &p) noexcept {
        Self &c = s();
        void *copy = nullptr;
        size_t n = 0;
        if (!KVRL_PARAM_get_octet_string(&p, &copy, 0, &n)) {
            return false;
        }
        KVRL_FREE(c.sig);
        c.sig = static_cast<unsigned char *>(copy);
        c.siglen = n;
        return true;
    }
    void drop_signature() noexcept {
        Self &c = s();
        KVRL_FREE(c.sig);
        c.sig = nullptr;
        c.siglen = 0;
    }

    // The digest m (owned) under its name (checked to fit) becomes the
    // context's; the digest context goes with the old one.
    void use_md(EVP_MD *m, const char *name) noexcept {
        Self &c = s();
        EVP_MD_CTX_free(c.mdctx);
        c.mdctx = nullptr;
        EVP_MD_free(c.md);
        c.md = m;
        std::memcpy(c.mdname, name, std::strlen(name) + 1);
    }
    // Whether a digest init naming mdname must set the digest up: a name
    // other than the held one's, or an empty one (which is refused then).
    bool wants_md(const char *name) const noexcept {
        return name != nullptr && (name[0] == '\0' || KOVREL_str_compare_nocase(name, s().mdname) != 0);
    }
    // The digest fixed, and its context made when missing and started on
    // it (freed again when that fails).
    [[nodiscard]] bool lock_and_start_digest(const KVRL_PARAM *params) noexcept {
        Self &c = s();
        if constexpr (requires { c.allow_md_change; }) {
            c.allow_md_change = false;
        }
        if (c.md == nullptr || (c.mdctx == nullptr && (c.mdctx = EVP_MD_CTX_new()) == nullptr)) {
            return false;
        }
        if (EVP_DigestInit_ex2(c.mdctx, c.md, params) != 1) {
            EVP_MD_CTX_free(c.mdctx);
            c.mdctx = nullptr;
            return false;
        }
        return true;
    }
    [[nodiscard]] bool update(const unsigned char *data, size_t len) noexcept {
        Self &c = s();
        return c.mdctx != nullptr && EVP_DigestUpdate(c.mdctx, data, len) == 1;
    }
    [[nodiscard]] bool finish_digest(unsigned char (&out)[EVP_MAX_MD_SIZE], unsigned int &len) noexcept {
        Self &c = s();
        return c.mdctx != nullptr && EVP_DigestFinal_ex(c.mdctx, out, &len) == 1;
    }

    // The AlgorithmIdentifier and the digest's name (the fetched digest's
    // own, else the one held) into their entries, where asked (non-null).
    [[nodiscard]] bool put_aid_and_md(KVRL_PARAM *aid_p, KVRL_PARAM *md_p) const noexcept {
        const Self &c = s();
        return (aid_p == nullptr || KVRL_PARAM_set_octet_string(aid_p, c.aid, c.aid_len)) &&
               (md_p == nullptr ||
                KVRL_PARAM_set_utf8_string(md_p, c.md != nullptr ? EVP_MD_get0_name(c.md) : c.mdname));
    }
    // The AlgorithmIdentifier through a DER writer (write(KVRL_PKT_WRITER *)
    // gives 1 when written); none when it gives anything else.
    template <class Write>
    void build_aid(Write write) noexcept {
        Self &c = s();
        c.aid_len = pkey::rebuild_algorithm_id(c.aid, write);
    }
};

// The entries of params by table, for a context c: false without a
// context or for a list the table refuses (a repeat reported under the
// decoder's name when one is given).
template <class C, class Table, class Entries>
[[nodiscard]] bool decode_for(const C *c, const KVRL_PARAM *params, const Table &table, Entries &e,
                              const char *decoder = nullptr) noexcept {
    return c != nullptr && kvrl::params::decode(params, table, e, decoder);
}

// The signature-algorithm rows' message operations and digest-sign over a
// Ctx with a DigestCtx base that offers
//   bool sign_digest(sig, siglen, sigsize, tbs, tbslen)   a null sig asks the size
//   bool verify_digest(sig, siglen, tbs, tbslen) const   true only for a valid one
//   bool setup_md(name, props)                           the digest (null name: none)
//   static int set_params(void *, const KVRL_PARAM[])    the composable row's
//   static int sigalg_set_params(void *, const KVRL_PARAM[])
//   static settable_params, sigalg_settable_params, get_params,
//   gettable_params, key_types              the other parameter functions
//   static constexpr bool kDigestInitParams              digest init passes its
//                                                        settings to the digest
// and, for the context functions alone, a constructor from the library
// context, an owned propq (when it takes one) and bool copy_from(const Ctx &).
template <class Ctx>
struct Functions {
    static Ctx *of(void *vctx) noexcept { return static_cast<Ctx *>(vctx); }

    static void *newctx(void *provctx, const char *propq) {
        if constexpr (requires(Ctx & c) { c.propq; }) {
            return pkey::new_op_ctx<Ctx>(provctx, propq);
        } else {
            return kvrl_prov_is_running() ? kvrl::create<Ctx>(pkey::libctx_of(provctx)) : nullptr;
        }
    }
    static void freectx(void *vctx) { kvrl::destroy(of(vctx)); }
    static void *dupctx(void *vctx) {
        const Ctx *src = of(vctx);
        if (!kvrl_prov_is_running() || src == nullptr) {
            return nullptr;
        }
        Ctx *dst = kvrl::create<Ctx>(src->libctx);
        if (dst != nullptr && !dst->copy_from(*src)) {
            kvrl::destroy(dst);
            return nullptr;
        }
        return dst;
    }

    // The digest context's own parameters, passed through.
    static int get_md_params(void *vctx, KVRL_PARAM params[]) {
        const Ctx *c = of(vctx);
        return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_get_params(c->mdctx, params) : 0;
    }
    static const KVRL_PARAM *gettable_md_params(void *vctx) {
        const Ctx *c = of(vctx);
        return c != nullptr && c->md != nullptr ? EVP_MD_gettable_ctx_params(c->md) : nullptr;
    }
    static int set_md_params(void *vctx, const KVRL_PARAM params[]) {
        const Ctx *c = of(vctx);
        return c != nullptr && c->mdctx != nullptr ? EVP_MD_CTX_set_params(c->mdctx, params) : 0;
    }
    static const KVRL_PARAM *settable_md_params(void *vctx) {
        const Ctx *c = of(vctx);
        return c != nullptr && c->md != nullptr ? EVP_MD_settable_ctx_params(c->md) : nullptr;
    }

    static int update(void *vctx, const unsigned char *data, size_t len) {
        Ctx *c = of(vctx);
        return c != nullptr && c->update(data, len) ? 1 : 0;
    }

    // ---- Inits: the key, the operation, then the settings

    using SetParams = int (*)(void *, const KVRL_PARAM[]);
    // The common init; a Ctx may name its own (kSignVerifyInit: context,
    // key or null, parameter routine, parameters, operation code).
    [[nodiscard]] static bool begin(Ctx &c, void *keydata, int op, SetParams set, const KVRL_PARAM params[]) {
        if constexpr (requires { Ctx::kSignVerifyInit; }) {
            return Ctx::kSignVerifyInit(&c, keydata, set, params, op) == 1;
        }
        if (!kvrl_prov_is_running() || !c.take_key(keydata)) {
            return false;
        }
        c.operation = op;
        return set(&c, params) == 1;
    }
    // Sign and verify init: the input is a digest (of any length without
    // one set).
    template <int Op>
    static int init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
        Ctx *c = of(vctx);
        return c != nullptr && begin(*c, keydata, Op, &Ctx::set_params, params) ? 1 : 0;
    }
    // Digest-sign and digest-verify: a sign-message or verify-message
    // context of the named digest (kept when it is the held one).
    template <int Op>
    static int digest_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
        Ctx *c = of(vctx);
        if (c == nullptr || !begin(*c, keydata, Op, &Ctx::set_params, params) ||
            (c->wants_md(mdname) && !c->setup_md(mdname, nullptr))) {
            return 0;
        }
        return c->lock_and_start_digest(Ctx::kDigestInitParams ? params : nullptr) ? 1 : 0;
    }
    // The inits of a signature-algorithm row: its digest, fixed.
    template <int Op, const char *Md>
    static int sigalg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
        Ctx *c = of(vctx);
        if (c == nullptr || !begin(*c, keydata, Op, &Ctx::sigalg_set_params, params) || !c->setup_md(Md, nullptr)) {
            return 0;
        }
        return c->lock_and_start_digest(params) ? 1 : 0;
    }

    // ---- Sign and verify

    // Finishes the streamed digest and signs it; a size query finishes
    // nothing.
    static int sign_message_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
        Ctx *c = of(vctx);
        if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
            return 0;
        }
        unsigned char dgst[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        if (sig != nullptr && !c->finish_digest(dgst, dlen)) {
            return 0;
        }
        return c->sign_digest(sig, siglen, sigsize, dgst, dlen) ? 1 : 0;
    }
    static int verify_message_final(void *vctx) {
        Ctx *c = of(vctx);
        if (!kvrl_prov_is_running() || c == nullptr) {
            return 0;
        }
        unsigned char dgst[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        return c->finish_digest(dgst, dlen) && c->verify_digest(c->sig, c->siglen, dgst, dlen) ? 1 : 0;
    }
    // A sign-message context hashes the message; the others sign it as
    // the digest.
    static int sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                    size_t tbslen) {
        Ctx *c = of(vctx);
        if (!kvrl_prov_is_running() || c == nullptr) {
            return 0;
        }
        if (c->operation == EVP_PKEY_OP_SIGNMSG) {
            if (sig != nullptr && !c->update(tbs, tbslen)) {
                return 0;
            }
            return sign_message_final(vctx, sig, siglen, sigsize);
        }
        return c->sign_digest(sig, siglen, sigsize, tbs, tbslen) ? 1 : 0;
    }
    // 1 for a valid signature only.
    static int verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
        Ctx *c = of(vctx);
        if (!kvrl_prov_is_running() || c == nullptr) {
            return 0;
        }
        if (c->operation == EVP_PKEY_OP_VERIFYMSG) {
            if (!c->hold_nonempty_signature(sig, siglen) || !c->update(tbs, tbslen)) {
                return 0;
            }
            return verify_message_final(vctx);
        }
        return c->verify_digest(sig, siglen, tbs, tbslen) ? 1 : 0;
    }
    // The digest-sign and digest-verify finals free the digest for a
    // change again, whatever their result (a size query included).
    static int digest_sign_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
        const int ok = sign_message_final(vctx, sig, siglen, sigsize);
        if (Ctx *c = of(vctx); c != nullptr) {
            c->allow_md_change = true;
        }
        return ok;
    }
    static int digest_verify_final(void *vctx, const unsigned char *sig, size_t siglen) {
        Ctx *c = of(vctx);
        if (!kvrl_prov_is_running() || c == nullptr) {
            return 0;
        }
        const int ok = c->hold_nonempty_signature(sig, siglen) ? verify_message_final(vctx) : 0;
        c->allow_md_change = true;
        return ok;
    }
};

}  // namespace kvrl::sig

// The parameter functions a Ctx of the composable and signature-algorithm
// rows declares (static members, defined in its file).
#define KVRL_SIG_PARAM_FUNCTIONS                                                \
    static int set_params(void *vctx, const KVRL_PARAM params[]);               \
    static int sigalg_set_params(void *vctx, const KVRL_PARAM params[]);        \
    static const KVRL_PARAM *settable_params(void *vctx, void *provctx);        \
    static const KVRL_PARAM *sigalg_settable_params(void *vctx, void *provctx); \
    static int get_params(void *vctx, KVRL_PARAM params[]);                     \
    static const KVRL_PARAM *gettable_params(void *vctx, void *provctx);        \
    static const char **key_types()

// The rows of the context functions, for KVRL_DISPATCH_TABLE
// (internal/handout.h).
#define KVRL_SIG_CTX_ROWS(Ctx)                                              \
    (KVRL_FUNC_SIGNATURE_NEWCTX, &kvrl::sig::Functions<Ctx>::newctx),       \
        (KVRL_FUNC_SIGNATURE_FREECTX, &kvrl::sig::Functions<Ctx>::freectx), \
        (KVRL_FUNC_SIGNATURE_DUPCTX, &kvrl::sig::Functions<Ctx>::dupctx)

// The rows of the digest context's parameters.
#define KVRL_SIG_MD_PARAM_ROWS(Ctx)                                                                   \
    (KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS, &kvrl::sig::Functions<Ctx>::get_md_params),               \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS, &kvrl::sig::Functions<Ctx>::gettable_md_params), \
        (KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS, &kvrl::sig::Functions<Ctx>::set_md_params),           \
        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS, &kvrl::sig::Functions<Ctx>::settable_md_params)

// A composable row of Functions<Ctx>: sign and verify of a digest,
// digest-sign and digest-verify.
#define KVRL_SIG_COMPOSABLE_ROWS(Ctx)                                                                                  \
    KVRL_SIG_CTX_ROWS(Ctx), (KVRL_FUNC_SIGNATURE_SIGN, &kvrl::sig::Functions<Ctx>::sign),                              \
        (KVRL_FUNC_SIGNATURE_VERIFY, &kvrl::sig::Functions<Ctx>::verify),                                              \
        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &kvrl::sig::Functions<Ctx>::template init<EVP_PKEY_OP_SIGN>),                  \
        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &kvrl::sig::Functions<Ctx>::template init<EVP_PKEY_OP_VERIFY>),              \
        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &kvrl::sig::Functions<Ctx>::template digest_init<EVP_PKEY_OP_SIGNMSG>), \
        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &kvrl::sig::Functions<Ctx>::update),                                  \
        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &kvrl::sig::Functions<Ctx>::digest_sign_final),                        \
        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT,                                                                       \
         &kvrl::sig::Functions<Ctx>::template digest_init<EVP_PKEY_OP_VERIFYMSG>),                                     \
        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &kvrl::sig::Functions<Ctx>::update),                                \
        (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &kvrl::sig::Functions<Ctx>::digest_verify_final),                    \
        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &Ctx::get_params),                                                        \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &Ctx::gettable_params),                                              \
        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &Ctx::set_params),                                                        \
        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &Ctx::settable_params), KVRL_SIG_MD_PARAM_ROWS(Ctx)

// A signature-algorithm row of Functions<Ctx> with the digest Md fixed:
// sign and verify of a digest or, after a message init, of a message.
#define KVRL_SIG_SIGALG_ROWS(Ctx, Md)                                                                                \
    KVRL_SIG_CTX_ROWS(Ctx), (KVRL_FUNC_SIGNATURE_SIGN, &kvrl::sig::Functions<Ctx>::sign),                            \
        (KVRL_FUNC_SIGNATURE_VERIFY, &kvrl::sig::Functions<Ctx>::verify),                                            \
        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &kvrl::sig::Functions<Ctx>::template sigalg_init<EVP_PKEY_OP_SIGN, Md>),     \
        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &kvrl::sig::Functions<Ctx>::template sigalg_init<EVP_PKEY_OP_VERIFY, Md>), \
        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT,                                                                      \
         &kvrl::sig::Functions<Ctx>::template sigalg_init<EVP_PKEY_OP_SIGNMSG, Md>),                                 \
        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &kvrl::sig::Functions<Ctx>::update),                               \
        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &kvrl::sig::Functions<Ctx>::sign_message_final),                    \
        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT,                                                                    \
         &kvrl::sig::Functions<Ctx>::template sigalg_init<EVP_PKEY_OP_VERIFYMSG, Md>),                               \
        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &kvrl::sig::Functions<Ctx>::update),                             \
        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &kvrl::sig::Functions<Ctx>::verify_message_final),                \
        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &Ctx::get_params),                                                      \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &Ctx::gettable_params),                                            \
        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &Ctx::sigalg_set_params),                                               \
        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &Ctx::sigalg_settable_params),                                     \
        (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &Ctx::key_types)

// The signature-algorithm tables of the SHA-1, SHA-2 and SHA-3 digests,
// named kvrl_<prefix>_<digest>_signature_functions: TABLE(name, digest).
#define KVRL_SIG_SHA_TABLES(prefix, TABLE)                                     \
    TABLE(kvrl_##prefix##_sha1_signature_functions, kvrl::sig::kSha1);         \
    TABLE(kvrl_##prefix##_sha224_signature_functions, kvrl::sig::kSha224);     \
    TABLE(kvrl_##prefix##_sha256_signature_functions, kvrl::sig::kSha256);     \
    TABLE(kvrl_##prefix##_sha384_signature_functions, kvrl::sig::kSha384);     \
    TABLE(kvrl_##prefix##_sha512_signature_functions, kvrl::sig::kSha512);     \
    TABLE(kvrl_##prefix##_sha3_224_signature_functions, kvrl::sig::kSha3_224); \
    TABLE(kvrl_##prefix##_sha3_256_signature_functions, kvrl::sig::kSha3_256); \
    TABLE(kvrl_##prefix##_sha3_384_signature_functions, kvrl::sig::kSha3_384); \
    TABLE(kvrl_##prefix##_sha3_512_signature_functions, kvrl::sig::kSha3_512)
