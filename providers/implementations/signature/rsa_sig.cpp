// RSA signatures (RFC 8017): PKCS#1 v1.5, PSS (with the restrictions an
// RSA-PSS key carries, RFC 4055), ANSI X9.31 and raw RSA, over the RSA
// record and paddings of crypto/rsa.  Two shapes: the "RSA" row, where the
// caller picks padding, digest and PSS parameters and signs prepared input
// (a digest, or raw data without one) or streams a message through
// digest-sign; and one row per digest ("RSA-SHA2-256", ...), PKCS#1 v1.5
// with the digest fixed, which signs a digest or a whole message.
//
// Life cycle: an init allows one stream of updates and one final; a
// one-shot sign or verify after an update, an update after the final and
// a second final are refused.
#include "pkey_tables.h"
#include "sig_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rsa.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/rsa.h"
#include "internal/strings.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using kvrl::params::Field;
namespace check = kvrl::prov_check;

using kvrl::sig::kPropsSize;
// Counts the terminating zero: fits_name lets through names of at most kNameSize - 1 characters,
// which is what makes the strcpy calls into mdname and mgf1_mdname fit.
constexpr size_t kNameSize = kvrl::sig::kMdNameSize;

// Operations whose PSS salt may be taken from the signature, and those
// PSS padding is allowed for.
constexpr int kVerifyOps = check::kOpVerify | check::kOpVerifyMessage;
// Verify-recover is in neither mask. A PSS signature holds a salted hash of the digest, so there
// is no digest to take back out of it, and read_pad_mode refuses PSS for that operation.
constexpr int kSignVerifyOps = check::kOpSign | check::kOpVerify | check::kOpSignMessage | check::kOpVerifyMessage;

// One padding mode and its text form, searched by name in read_pad_mode and by number in pad_name.
struct PadName {
    int mode;
    const char *name;
};
// OAEP is left out, so a caller can ask for it by number alone, and read_pad_mode then refuses it
// with a message of its own.
constexpr PadName kPadNames[] = {
    {KVRL_RSA_PAD_PKCS1, "pkcs1"},
    {KVRL_RSA_PAD_NONE, "none"},
    {KVRL_RSA_PAD_X931, "x931"},
    {KVRL_RSA_PAD_PSS, "pss"},
};

// A special salt setting and its text form. Plain lengths have no entry; they travel as decimal
// text.
struct SaltName {
    int value;
    const char *name;
};
// Searched by name in read_saltlen and by value in put_saltlen, so a setting written by name reads
// back under the same name.
constexpr SaltName kSaltNames[] = {
    {KVRL_RSA_PSS_SALTLEN_DIGEST, "digest"},
    {KVRL_RSA_PSS_SALTLEN_MAX, "max"},
    {KVRL_RSA_PSS_SALTLEN_AUTO, "auto"},
    {KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX, "auto-digestmax"},
};

// The state of one signature operation, for both the "RSA" row and the digest rows. An init fills
// in key, operation and padding, the parameter setters refine them, and the sign and verify calls
// read them. The base class is handed this very type, so it can work on the members declared here;
// renaming one may break it.
struct rsa_sig_ctx final : kvrl::sig::DigestCtx<rsa_sig_ctx, RSA, RSA_add_ref, RSA_release> {
    using Base = kvrl::sig::DigestCtx<rsa_sig_ctx, RSA, RSA_add_ref, RSA_release>;
    KVRL_LIB_CTX *libctx;
    // The property query fetch_md falls back on when a call brings none of its own.
    char *propq = nullptr;
    RSA *key = nullptr;  // one reference held
    // One of the check::kOp bits, set by the init. It decides which paddings and salt settings are
    // accepted, and whether a one-shot call takes a digest or a whole message.
    int operation = 0;
    bool allow_md_change = true;  // false between a digest init and its final
    // While false, the MGF1 digest follows the main digest in rsa_setup_md. rsa_setup_mgf1_md sets
    // it, and from then on a change of the main digest leaves MGF1 alone.
    bool mgf1_md_set = false;
    // All three are set by an init. An update clears allow_oneshot, and a final that got its
    // digest clears all three, so nothing more is accepted until the next init.
    bool allow_update = false, allow_final = false, allow_oneshot = false;
    EVP_MD *md = nullptr;
    // The running message digest. Null means no stream has been started, and the update and final
    // calls then fail.
    EVP_MD_CTX *mdctx = nullptr;
    // Zero stands for no digest, and rsa_check_padding relies on that for raw RSA.
    int mdnid = 0;
    char mdname[kNameSize] = "";
    int pad_mode = 0;
    EVP_MD *mgf1_md = nullptr;
    int mgf1_mdnid = 0;
    char mgf1_mdname[kNameSize] = {};
    // A length in bytes if not negative, else one of the special settings of kSaltNames.
    int saltlen = KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX;
    // The smallest salt a restricted RSA-PSS key allows. The value -1 means no restriction, as 0
    // is a real one: a key restricted to a minimum of 0 still binds the digests.
    int min_saltlen = -1;
    unsigned char *sig = nullptr;  // the signature a verify-message final checks
    size_t siglen = 0;
    unsigned char *tbuf = nullptr;  // scratch of the modulus length
    size_t tbuf_len = 0;

    explicit rsa_sig_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    // The scratch buffer goes by its recorded length, not by the key's modulus, so it is released
    // properly whatever has happened to the key.
    ~rsa_sig_ctx() {
        EVP_MD_free(mgf1_md);
        drop_tbuf();
        release_common();
    }
    rsa_sig_ctx(const rsa_sig_ctx &) = delete;
    rsa_sig_ctx &operator=(const rsa_sig_ctx &) = delete;
    // The scratch buffer is not copied: it is made again on first need.
    [[nodiscard]] bool copy_from(const rsa_sig_ctx &src) noexcept {
        // The target must be freshly made: its MGF1 digest pointer is overwritten without being
        // released. After a false return the copy is incomplete and fit only to be destroyed.
        mgf1_md_set = src.mgf1_md_set;
        allow_update = src.allow_update;
        allow_final = src.allow_final;
        allow_oneshot = src.allow_oneshot;
        mdnid = src.mdnid;
        pad_mode = src.pad_mode;
        mgf1_mdnid = src.mgf1_mdnid;
        std::memcpy(mgf1_mdname, src.mgf1_mdname, sizeof mgf1_mdname);
        saltlen = src.saltlen;
        min_saltlen = src.min_saltlen;
        if (src.mgf1_md != nullptr) {
            // The reference is taken before the pointer is stored. If it can't be had, mgf1_md
            // stays null and the destructor doesn't release a reference this context never owned.
            if (!EVP_MD_up_ref(src.mgf1_md)) {
                return false;
            }
            mgf1_md = src.mgf1_md;
        }
        return Base::copy_from(src);
    }

    void drop_tbuf() noexcept {
        // The buffer may hold a padded digest or recovered data, so it is cleared as it is freed.
        // Pointer and length are reset together, which makes a second call harmless.
        KVRL_CLEAR_FREE(tbuf, tbuf_len);
        tbuf = nullptr;
        tbuf_len = 0;
    }
    // The scratch buffer, allocated on first need.
    [[nodiscard]] bool scratch() noexcept {
        // The key must be set. A later init may bring a key of another size, so a buffer is reused
        // if its length still matches the modulus and is otherwise replaced.
        const size_t n = static_cast<size_t>(RSA_get_modulus_bytes(key));
        if (tbuf != nullptr && tbuf_len == n) {
            return true;
        }
        // Leaves a null pointer and a zero length behind, so a failed allocation below can't leave
        // a stale length with no buffer.
        drop_tbuf();
        tbuf = static_cast<unsigned char *>(KVRL_ZALLOC(n));
        if (tbuf == nullptr) {
            return false;
        }
        tbuf_len = n;
        return true;
    }
    void wipe_tbuf() noexcept {
        // Clears the contents but keeps the allocation, so that the next signature with the same
        // key needs no new one.
        if (tbuf != nullptr) {
            KOVREL_mem_wipe(tbuf, tbuf_len);
        }
    }
    size_t modulus_bytes() const noexcept { return static_cast<size_t>(RSA_get_modulus_bytes(key)); }
    // Zero if there is no digest. Callers test for that before they use the size as a length.
    int md_size() const noexcept { return md != nullptr ? EVP_MD_get_size(md) : 0; }
    bool is_pss_key() const noexcept {
        return RSA_check_flag_bits(key, KVRL_RSA_FLAG_TYPE_MASK) == KVRL_RSA_FLAG_TYPE_PSS;
    }
    // The largest salt of PSS with a digest of hlen bytes (RFC 8017 section
    // 9.1.1: emLen is one byte shorter when the modulus bits are 1 mod 8).
    int max_saltlen(int hlen) const noexcept {
        const int bits = RSA_get_modulus_bits(key);
        // Rounds bits - 1 up to whole bytes. With 2048 bits this is 2054 / 8 = 256, so SHA-256
        // leaves 256 - 32 - 2 = 222 bytes of salt. With 2049 bits it is 2055 / 8 = 256 again,
        // although the modulus then takes 257 bytes. The result can be negative for a small key
        // and a long digest.
        const int emlen = (bits - 1 + 7) / 8;
        return emlen - hlen - 2;
    }
};

rsa_sig_ctx *ctx_of(void *vctx) { return static_cast<rsa_sig_ctx *>(vctx); }

// ---- Digests and padding ----------------------------------------------------

// The digest number RSA signatures allow the digest under, else 0.
int allowed_nid(const EVP_MD *md) { return kvrl_digest_rsa_sign_get_md_nid(md); }

// Whether the digests named fit the context's padding mode.
[[nodiscard]] bool rsa_check_padding(const rsa_sig_ctx *ctx, const char *mdname, const char *mgf1_mdname, int mdnid) {
    // Reads the mode stored in the context, so a new padding must be stored before this is called.
    // A null name means that digest isn't being changed; mdnid is the number of the main digest,
    // either the new one or the one held.
    switch (ctx->pad_mode) {
    case KVRL_RSA_PAD_NONE:
        // Raw RSA has no place to record a digest, so both naming one now and already holding one
        // are refused.
        if (mdname != nullptr || mdnid != 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_PADDING_MODE);
            return false;
        }
        return true;
    case KVRL_RSA_PAD_X931:
        if (RSA_X931_digest_code(mdnid) == -1) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_X931_DIGEST);
            return false;
        }
        return true;
    case KVRL_RSA_PAD_PSS:
        // Under a restriction the digests are the key's.
        if (ctx->min_saltlen != -1) {
            // A name passes if the digest already held answers to it, which is asked of the digest
            // object instead of comparing strings. With no digest held nothing can match, so
            // apply_key_restrictions must install the key's digests before min_saltlen is set.
            if ((mdname != nullptr && (ctx->md == nullptr || !EVP_MD_is_a(ctx->md, mdname))) ||
                (mgf1_mdname != nullptr && (ctx->mgf1_md == nullptr || !EVP_MD_is_a(ctx->mgf1_md, mgf1_mdname)))) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED);
                return false;
            }
        }
        return true;
    default:
        return true;
    }
}

// Hands the digest over in md, owned by the caller, with its number in nid. It doesn't touch the
// context, so a failure here leaves the digests in use as they were.
[[nodiscard]] bool fetch_md(const rsa_sig_ctx &c, const char *name, const char *props, kvrl::own::Md &md, int &nid) {
    md.reset(EVP_MD_fetch(c.libctx, name, props != nullptr ? props : c.propq));
    if (md == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s could not be fetched", name);
        return false;
    }
    nid = allowed_nid(md.get());
    if (nid == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest=%s", name);
        return false;
    }
    return true;
}

[[nodiscard]] bool fits_name(const char *name) {
    // Names from the parameters were already read into buffers of this size, but the digest name
    // given to a digest-sign or digest-verify init comes straight from the caller with no limit on
    // its length.
    if (std::strlen(name) >= kNameSize) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "%s exceeds name buffer length", name);
        return false;
    }
    return true;
}

// The digest of the name (null: no change) for the context's padding; it
// also becomes the MGF1 digest unless that was set on its own.
[[nodiscard]] bool rsa_setup_md(rsa_sig_ctx *ctx, const char *name, const char *props) {
    // The checks come before the first change, so a refused digest leaves the context as it was.
    // The name must not point into the context's own mdname or mgf1_mdname, since the strcpy calls
    // below would then copy a buffer onto itself.
    rsa_sig_ctx &c = *ctx;
    if (name == nullptr) {
        return true;
    }
    kvrl::own::Md md;
    int nid = 0;
    if (!fetch_md(c, name, props, md, nid)) {
        return false;
    }
    if (EVP_MD_xof(md.get())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return false;
    }
    if (!rsa_check_padding(ctx, name, nullptr, nid) || !fits_name(name)) {
        return false;
    }
    // While a message is being digested, the name may be given again if it means the same digest.
    // That succeeds without replacing anything, so the running digest is kept.
    if (!c.allow_md_change) {
        if (c.mdname[0] != '\0' && !EVP_MD_is_a(md.get(), c.mdname)) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_DIGEST_NOT_ALLOWED, "digest %s != %s", name, c.mdname);
            return false;
        }
        return true;
    }
    // MGF1 shares the digest object, so it needs a second reference: one is released with mgf1_md,
    // the other with md. The new reference is taken before the old MGF1 digest is freed, so a
    // failure loses nothing.
    if (!c.mgf1_md_set) {
        if (!EVP_MD_up_ref(md.get())) {
            return false;
        }
        EVP_MD_free(c.mgf1_md);
        c.mgf1_md = md.get();
        c.mgf1_mdnid = nid;
        std::strcpy(c.mgf1_mdname, name);
    }
    // A running digest context belongs to the digest being replaced. Dropping it makes later
    // updates fail until a stream is started for the new digest, instead of mixing the two.
    EVP_MD_CTX_free(c.mdctx);
    c.mdctx = nullptr;
    EVP_MD_free(c.md);
    c.md = md.release();
    c.mdnid = nid;
    std::strcpy(c.mdname, name);
    return true;
}

[[nodiscard]] bool rsa_setup_mgf1_md(rsa_sig_ctx *ctx, const char *name, const char *props) {
    rsa_sig_ctx &c = *ctx;
    kvrl::own::Md md;
    int nid = 0;
    // Passes the name as the MGF1 name and null for the main digest, so under a key restriction it
    // is compared with the MGF1 digest held and the main one is left out.
    if (!fetch_md(c, name, props, md, nid) || !rsa_check_padding(ctx, nullptr, name, c.mdnid) || !fits_name(name)) {
        return false;
    }
    EVP_MD_free(c.mgf1_md);
    c.mgf1_md = md.release();
    c.mgf1_mdnid = nid;
    std::strcpy(c.mgf1_mdname, name);
    // Set last, once the digest is in place. rsa_setup_md reads it and then leaves MGF1 alone.
    c.mgf1_md_set = true;
    return true;
}

// ---- Inits ---------------------------------------------------------------------

// The restrictions of an RSA-PSS key bind the context: its digests, and
// its salt length as the smallest allowed.
[[nodiscard]] bool apply_key_restrictions(rsa_sig_ctx *ctx) {
    rsa_sig_ctx &c = *ctx;
    const RSA_PSS_RESTRICTIONS *rec = kvrl_rsa_get0_pss_restrictions(c.key);
    // An RSA-PSS key with no restrictions needs nothing here: min_saltlen stays -1 and the caller
    // may pick digest and salt freely.
    if (kvrl_rsa_pss_restrictions_is_default(rec)) {
        return true;
    }
    const char *mdname = kvrl_rsa_pss_digest_nid_to_name(kvrl_rsa_pss_restrictions_digest_nid(rec));
    const char *mgf1name = kvrl_rsa_pss_digest_nid_to_name(kvrl_rsa_pss_restrictions_mgf1_digest_nid(rec));
    const int saltlen = kvrl_rsa_pss_restrictions_salt_length(rec);
    if (mdname == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "PSS restrictions lack hash algorithm");
        return false;
    }
    if (mgf1name == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "PSS restrictions lack MGF1 hash algorithm");
        return false;
    }
    if (std::strlen(mdname) >= sizeof c.mdname) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "hash algorithm name too long");
        return false;
    }
    // Copied after its own length check, as the MGF1 name is below. The set-up calls further down
    // are given the table's names and not these copies, so their strcpy has distinct source and
    // target.
    std::strcpy(c.mdname, mdname);
    if (std::strlen(mgf1name) >= sizeof c.mgf1_mdname) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST, "MGF1 hash algorithm name too long");
        return false;
    }
    std::strcpy(c.mgf1_mdname, mgf1name);
    c.saltlen = saltlen;
    // MGF1 goes first. That sets mgf1_md_set, without which the set-up of the main digest would
    // replace the key's MGF1 digest with the main one.
    if (!rsa_setup_mgf1_md(ctx, mgf1name, c.propq) || !rsa_setup_md(ctx, mdname, c.propq)) {
        return false;
    }
    // The most salt a key of this modulus can be restricted to.
    const int bound = static_cast<int>(c.modulus_bytes()) - c.md_size() - ((RSA_get_modulus_bits(c.key) & 7) == 1);
    if (saltlen < 0 || saltlen > bound) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH);
        return false;
    }
    // Stored last on purpose. Had it been set before the two set-ups, rsa_check_padding would have
    // compared the key's digests with whatever the context held, and refused them on a fresh
    // context.
    c.min_saltlen = saltlen;
    return true;
}

using SetParams = int (*)(void *, const KVRL_PARAM[]);

// The key (a new reference replaces the held one), the operation, fresh
// life-cycle flags and the key type's padding; then the parameters.
[[nodiscard]] bool rsa_signverify_init(rsa_sig_ctx *ctx, void *vrsa, SetParams set_ctx_params,
                                       const KVRL_PARAM params[], int operation) {
    rsa_sig_ctx &c = *ctx;
    if (!c.take_key(vrsa)) {
        return false;
    }
    int protect = 0;
    // What matters here is the zero return, which ends the init; the value written to protect
    // isn't used.
    if (kvrl_rsa_key_op_get_protect(c.key, operation, &protect) == 0) {
        return false;
    }
    // Must be stored before the parameters are applied at the end, because read_pad_mode,
    // read_saltlen and the digest rows' setter all look at the operation.
    c.operation = operation;
    c.allow_update = c.allow_final = c.allow_oneshot = true;
    // Both salt settings go back to their defaults, so that the restrictions of a key used earlier
    // don't carry over to this one. A restricted key then puts its own values in.
    c.saltlen = KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX;
    c.min_saltlen = -1;
    switch (RSA_check_flag_bits(c.key, KVRL_RSA_FLAG_TYPE_MASK)) {
    case KVRL_RSA_FLAG_TYPE_RSA:
        c.pad_mode = KVRL_RSA_PAD_PKCS1;
        break;
    case KVRL_RSA_FLAG_TYPE_PSS:
        // The padding must be PSS before the restrictions are applied, since the digest set-ups
        // inside check against the stored mode.
        c.pad_mode = KVRL_RSA_PAD_PSS;
        if (!apply_key_restrictions(ctx)) {
            return false;
        }
        break;
    default:
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return false;
    }
    // The setter is passed in because the two shapes accept different parameters: the "RSA" row
    // takes padding, digest and salt, a digest row just the signature to check.
    return set_ctx_params(ctx, params) == 1;
}

// ---- Parameters of the "RSA" row ---------------------------------------------

struct SetEntries {
    // Pointers into the caller's array, null for an entry that wasn't given. Nothing is copied
    // until the setter reads the values.
    const KVRL_PARAM *digest = nullptr, *properties = nullptr, *pad_mode = nullptr, *mgf1_digest = nullptr,
                     *mgf1_properties = nullptr, *saltlen = nullptr;
};
// The entries both tables below share, kept in one place so that they can't drift apart. The
// padding and the salt length are each accepted as text or as an integer, hence the second line
// for their keys.
#define KVRL_RSA_SIG_SET_TAIL                                                                        \
    kvrl::params::locate<&SetEntries::pad_mode>("pad-mode", KVRL_PARAM_UTF8_TEXT),                   \
        kvrl::params::also<SetEntries>("pad-mode", KVRL_PARAM_SIGNED_INTEGER),                       \
        kvrl::params::locate<&SetEntries::mgf1_digest>("mgf1-digest", KVRL_PARAM_UTF8_TEXT),         \
        kvrl::params::locate<&SetEntries::mgf1_properties>("mgf1-properties", KVRL_PARAM_UTF8_TEXT), \
        kvrl::params::locate<&SetEntries::saltlen>("saltlen", KVRL_PARAM_UTF8_TEXT),                 \
        kvrl::params::also<SetEntries>("saltlen", KVRL_PARAM_SIGNED_INTEGER)
constexpr Field<SetEntries> kSetAll[] = {
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::properties>("properties", KVRL_PARAM_UTF8_TEXT),
    KVRL_RSA_SIG_SET_TAIL,
};
// Between digest-sign init and final the digest stays.
constexpr Field<SetEntries> kSetNoDigest[] = {KVRL_RSA_SIG_SET_TAIL};
// The lists shown to callers are derived from the decoding tables, so what is advertised and what
// is accepted stay the same.
constexpr auto kSettableAll = kvrl::params::describe(kSetAll);
constexpr auto kSettableNoDigest = kvrl::params::describe(kSetNoDigest);

[[nodiscard]] bool read_text(const KVRL_PARAM &p, char *buf, size_t size) {
    char *out = buf;
    return KVRL_PARAM_get_utf8_string(&p, &out, size) != 0;
}

// The padding an entry names (an unknown name keeps the one in pad), then
// checked against the operation and the key type.
[[nodiscard]] bool read_pad_mode(const rsa_sig_ctx &c, const KVRL_PARAM &p, int &pad) {
    // Starts from the current padding, so a name missing from kPadNames leaves it unchanged, and
    // that mode still goes through the checks below.
    int mode = pad;
    if (p.data_type == KVRL_PARAM_UTF8_TEXT) {
        const char *name = nullptr;
        if (p.data == nullptr || !KVRL_PARAM_get_utf8_string_ptr(&p, &name)) {
            return false;
        }
        for (const PadName &n : kPadNames) {
            if (std::strcmp(name, n.name) == 0) {
                mode = n.mode;
                break;
            }
        }
    } else if (!KVRL_PARAM_get_int(&p, &mode)) {
        return false;
    }
    // An RSA-PSS key is bound to PSS, so the other three signature paddings are refused for it.
    const bool pss_key = c.is_pss_key();
    const char *refusal = nullptr;
    switch (mode) {
    case KVRL_RSA_PAD_OAEP:
        refusal = "OAEP padding not allowed for signing / verifying";
        break;
    case KVRL_RSA_PAD_PSS:
        if ((c.operation & kSignVerifyOps) == 0) {
            refusal = "PSS padding only allowed for sign and verify operations";
        }
        break;
    case KVRL_RSA_PAD_PKCS1:
        refusal = pss_key ? "PKCS#1 padding not allowed with RSA-PSS" : nullptr;
        break;
    case KVRL_RSA_PAD_NONE:
        refusal = pss_key ? "No padding not allowed with RSA-PSS" : nullptr;
        break;
    case KVRL_RSA_PAD_X931:
        refusal = pss_key ? "X.931 padding not allowed with RSA-PSS" : nullptr;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return false;
    }
    if (refusal != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE, "%s", refusal);
        return false;
    }
    // Written after all checks have passed; on failure the caller's value is untouched.
    pad = mode;
    return true;
}

[[nodiscard]] bool read_saltlen(const rsa_sig_ctx &c, const KVRL_PARAM &p, int pad, int &saltlen) {
    // Judged by the padding this call will end up with, so a single call may set PSS and the salt
    // length together, in whichever order the entries come.
    if (pad != KVRL_RSA_PAD_PSS) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NOT_SUPPORTED,
                        "PSS saltlen can only be specified if PSS padding has been specified first");
        return false;
    }
    int v = 0;
    if (p.data_type == KVRL_PARAM_UTF8_TEXT) {
        char text[kNameSize];
        if (!read_text(p, text, sizeof text)) {
            return false;
        }
        bool named = false;
        for (const SaltName &n : kSaltNames) {
            if (std::strcmp(text, n.name) == 0) {
                v = n.value;
                named = true;
                break;
            }
        }
        long value = 0;
        char *end = nullptr;
        if (!named) {
            // The whole text has to be a number: "20" gives 20, while "20x" stops at the x and is
            // refused, as is text with no digits. The range is checked because long can be wider
            // than the int the value is stored in.
            if (!kvrl_str_to_long(text, &end, 10, &value) || end == text || *end != '\0' || value < INT32_MIN ||
                value > INT32_MAX) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH, "invalid RSA-PSS saltlen value");
                return false;
            }
            v = static_cast<int>(value);
        }
    } else if (!KVRL_PARAM_get_int(&p, &v)) {
        return false;
    }
    // The automatic setting capped at the digest size is the lowest special value, so anything
    // below it is neither a length nor a setting.
    if (v < KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH);
        return false;
    }
    if (c.min_saltlen != -1) {
        // A verifier can find the salt length in the signature, but a signer has none to look at.
        // Under a restriction these settings are therefore accepted for verifying alone.
        if (v == KVRL_RSA_PSS_SALTLEN_AUTO || v == KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX) {
            if ((c.operation & kVerifyOps) == 0) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH, "Cannot use autodetected salt length");
                return false;
            }
        } else if (v == KVRL_RSA_PSS_SALTLEN_DIGEST) {
            // The salt will be as long as the digest, so the digest size must reach the key's
            // minimum. With a minimum of 48, SHA-256 and its 32 bytes would be refused. It is the
            // digest already held that counts here, not one named in the same call.
            if (c.md_size() < c.min_saltlen) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PSS_SALTLEN_TOO_SMALL,
                                "Should be more than %d, but would be set to match digest size (%d)", c.min_saltlen,
                                c.md_size());
                return false;
            }
        } else if (v >= 0 && v < c.min_saltlen) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PSS_SALTLEN_TOO_SMALL,
                            "Should be more than %d, but would be set to %d", c.min_saltlen, v);
            return false;
        }
    }
    saltlen = v;
    return true;
}

// The padding and salt length are kept once read and checked; a later
// failure of the digest set-ups (or of the padding check without a
// digest) leaves them stored.
int rsa_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    SetEntries e;
    // While the digest is locked, the shorter table is used, so a digest entry isn't picked up and
    // e.digest stays null.
    if (!(c->allow_md_change ? kvrl::params::decode(params, kSetAll, e)
                             : kvrl::params::decode(params, kSetNoDigest, e))) {
        return 0;
    }
    // A call with none of the known entries changes nothing. In particular it doesn't bring in the
    // SHA-1 default further down.
    if (e.digest == nullptr && e.properties == nullptr && e.pad_mode == nullptr && e.mgf1_digest == nullptr &&
        e.mgf1_properties == nullptr && e.saltlen == nullptr) {
        return 1;
    }
    // Padding and salt are worked out in locals first, so that a refused entry leaves the stored
    // ones alone.
    int pad = c->pad_mode;
    int saltlen = c->saltlen;
    char mdname[kNameSize], mdprops[kPropsSize], mgf1name[kNameSize], mgf1props[kPropsSize];
    const char *md = nullptr, *mdp = nullptr, *mgf1 = nullptr, *mgf1p = nullptr;
    if (e.digest != nullptr) {
        if (!read_text(*e.digest, mdname, sizeof mdname)) {
            return 0;
        }
        md = mdname;
        // A property query is read together with a digest name; without one it has nothing to
        // apply to and is ignored.
        if (e.properties != nullptr) {
            if (!read_text(*e.properties, mdprops, sizeof mdprops)) {
                return 0;
            }
            mdp = mdprops;
        }
    }
    if (e.pad_mode != nullptr && !read_pad_mode(*c, *e.pad_mode, pad)) {
        return 0;
    }
    if (e.saltlen != nullptr && !read_saltlen(*c, *e.saltlen, pad, saltlen)) {
        return 0;
    }
    if (e.mgf1_digest != nullptr) {
        if (!read_text(*e.mgf1_digest, mgf1name, sizeof mgf1name)) {
            return 0;
        }
        mgf1 = mgf1name;
        if (e.mgf1_properties != nullptr) {
            if (!read_text(*e.mgf1_properties, mgf1props, sizeof mgf1props)) {
                return 0;
            }
            mgf1p = mgf1props;
        }
        // MGF1 is part of PSS alone. As with the salt length, the padding that counts is the one
        // this call ends up with.
        if (pad != KVRL_RSA_PAD_PSS) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MGF1_MD);
            return 0;
        }
    }
    // Both set-ups below check against the padding in the context, so it has to be stored before
    // they run; otherwise a call that switches padding and digest together would be judged by the
    // old padding.
    c->pad_mode = pad;
    c->saltlen = saltlen;
    // PSS without any digest signs with SHA-1 (RFC 8017's default).
    if (c->md == nullptr && md == nullptr && pad == KVRL_RSA_PAD_PSS) {
        md = "SHA1";
    }
    // MGF1 before the main digest: if this call names both, mgf1_md_set is then already true and
    // the main digest doesn't overwrite the MGF1 choice.
    if (mgf1 != nullptr && !rsa_setup_mgf1_md(c, mgf1, mgf1p)) {
        return 0;
    }
    // Without a new digest the one already held still has to suit the padding, for instance when a
    // context that has a digest is switched to raw RSA, which is refused.
    if (md != nullptr ? !rsa_setup_md(c, md, mdp) : !rsa_check_padding(c, nullptr, nullptr, c->mdnid)) {
        return 0;
    }
    return 1;
}

const KVRL_PARAM *rsa_settable_ctx_params(void *vctx, void *) {
    const rsa_sig_ctx *c = ctx_of(vctx);
    // Mirrors the choice of table in rsa_set_ctx_params. Without a context the full list is given.
    return c != nullptr && !c->allow_md_change ? kSettableNoDigest.data() : kSettableAll.data();
}

// The sigalg rows take only the signature a verify-message final checks.
struct SigalgEntries {
    const KVRL_PARAM *signature = nullptr;
};
constexpr Field<SigalgEntries> kSigalgSet[] = {
    kvrl::params::locate<&SigalgEntries::signature>("signature", KVRL_PARAM_OCTETS),
};
constexpr auto kSigalgSettable = kvrl::params::describe(kSigalgSet);

int rsa_sigalg_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    rsa_sig_ctx *c = ctx_of(vctx);
    SigalgEntries e;
    if (!kvrl::sig::decode_for(c, params, kSigalgSet, e)) {
        return 0;
    }
    // For other operations the signature is accepted and ignored, since no message final will ask
    // for it.
    if (e.signature == nullptr || c->operation != check::kOpVerifyMessage) {
        return 1;
    }
    return c->copy_signature(*e.signature) ? 1 : 0;
}

const KVRL_PARAM *rsa_sigalg_settable_ctx_params(void *vctx, void *) {
    const rsa_sig_ctx *c = ctx_of(vctx);
    // Null tells the caller that nothing can be set for the operation in progress.
    return c != nullptr && c->operation == check::kOpVerifyMessage ? kSigalgSettable.data() : nullptr;
}

// ---- Reading parameters ---------------------------------------------------------

struct GetEntries {
    // Pointers to the caller's entries to be filled in, null for those not asked for.
    KVRL_PARAM *aid = nullptr, *pad_mode = nullptr, *digest = nullptr, *mgf1_digest = nullptr, *saltlen = nullptr;
};
constexpr Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::aid>("algorithm-id", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::pad_mode>("pad-mode", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::also<GetEntries>("pad-mode", KVRL_PARAM_SIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::mgf1_digest>("mgf1-digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::saltlen>("saltlen", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::also<GetEntries>("saltlen", KVRL_PARAM_SIGNED_INTEGER),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

// The salt length a PSS AlgorithmIdentifier states: the special values
// resolved for the key and digest.
[[nodiscard]] bool resolved_saltlen(const rsa_sig_ctx &c, int &out) {
    // Works on a copy; the setting in the context stays as it is, so put_saltlen still reports the
    // special value and not the resolved one.
    const int hlen = c.md_size();
    int saltlen = c.saltlen;
    int cap = -1;
    switch (saltlen) {
    case KVRL_RSA_PSS_SALTLEN_DIGEST:
        if (hlen <= 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST);
            return false;
        }
        saltlen = hlen;
        break;
    case KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX:
        if (hlen <= 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST);
            return false;
        }
        // Remembers the digest size as an upper limit and goes on to compute the largest salt.
        // With 2048 bits and SHA-256 the largest is 222 and the cap makes it 32; with 1024 bits
        // and SHA-512 the largest is 128 - 64 - 2 = 62, below the cap of 64, so it stays 62.
        cap = hlen;
        [[fallthrough]];
    case KVRL_RSA_PSS_SALTLEN_MAX:
    case KVRL_RSA_PSS_SALTLEN_AUTO: {
        const int modlen = static_cast<int>(c.modulus_bytes());
        if (hlen < 1) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST);
            return false;
        }
        if (modlen < 3 || modlen < hlen + 2) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return false;
        }
        saltlen = c.max_saltlen(hlen);
        if (cap >= 0 && cap < saltlen) {
            saltlen = cap;
        }
        break;
    }
    default:
        break;
    }
    // Catches what is left of the special cases, such as a modulus of 1 mod 8 bits whose length is
    // exactly hlen + 2: one byte less for the encoding gives a salt of -1.
    if (saltlen < 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // Without a restriction the minimum is -1 and a length that passed the check above can't fall
    // below it.
    if (saltlen < c.min_saltlen) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PSS_SALTLEN_TOO_SMALL, "minimum salt length: %d, actual salt length: %d",
                        c.min_saltlen, saltlen);
        return false;
    }
    out = saltlen;
    return true;
}

// The DER AlgorithmIdentifier of the signatures the context makes.
[[nodiscard]] bool put_algorithm_id(const rsa_sig_ctx &c, KVRL_PARAM &p) {
    unsigned char buf[128];
    KVRL_PKT_WRITER w{};
    // The writer fills the buffer from its end towards its start, which lets DER lengths be
    // written after their contents. The finished encoding therefore sits at the end of buf.
    if (kvrl_pkt_writer_init_backward(&w, buf, sizeof buf) != 1) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_CRYPTO_LIB);
        return false;
    }
    bool written = false;
    switch (c.pad_mode) {
    case KVRL_RSA_PAD_PKCS1: {
        const int ret = kvrl_DER_w_AlgId_RSA_sign_digest(&w, -1, c.mdnid);
        // A return of -1 is reported apart from other failures, as an unsupported digest with its
        // number; those others leave written false and end in the common error below.
        if (ret == -1) {
            kvrl_pkt_writer_discard(&w);
            KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_UNSUPPORTED, "Algorithm ID generation - md NID: %d", c.mdnid);
            return false;
        }
        written = ret == 1;
        break;
    }
    case KVRL_RSA_PAD_PSS: {
        int saltlen = 0;
        // An AlgorithmIdentifier states the salt as a number, so the special settings have to be
        // resolved for this key and digest first.
        if (!resolved_saltlen(c, saltlen)) {
            kvrl_pkt_writer_discard(&w);
            return false;
        }
        RSA_PSS_RESTRICTIONS rec{};
        written = kvrl_rsa_pss_restrictions_set_defaults(&rec) &&
                  kvrl_rsa_pss_restrictions_set_digest_nid(&rec, c.mdnid) &&
                  kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(&rec, c.mgf1_mdnid) &&
                  kvrl_rsa_pss_restrictions_set_salt_length(&rec, saltlen) &&
                  kvrl_DER_w_AlgId_RSASSA_PSS_signature(&w, -1, &rec) == 1;
        break;
    }
    default:
        kvrl_pkt_writer_discard(&w);
        KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_UNSUPPORTED, "Algorithm ID generation - pad mode: %d", c.pad_mode);
        return false;
    }
    size_t len = 0;
    // Finishing comes before the total is read, and the total says where the encoding starts.
    if (!written || kvrl_pkt_writer_finish(&w) != 1 || kvrl_pkt_writer_total(&w, &len) != 1) {
        kvrl_pkt_writer_discard(&w);
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // With len = 100 the encoding occupies bytes 28 to 127 of the 128-byte buffer, so it is copied
    // from offset 128 - 100 = 28.
    return KVRL_PARAM_set_octet_string(&p, buf + sizeof buf - len, len) != 0;
}

const char *pad_name(int mode) {
    for (const PadName &n : kPadNames) {
        if (n.mode == mode) {
            return n.name;
        }
    }
    // A mode without a name; rsa_get_ctx_params turns this into an internal error.
    return nullptr;
}

[[nodiscard]] bool put_saltlen(const rsa_sig_ctx &c, KVRL_PARAM &p) {
    // Any type other than text is answered with the number as stored, special settings included.
    if (p.data_type != KVRL_PARAM_UTF8_TEXT) {
        return KVRL_PARAM_set_int(&p, c.saltlen) != 0;
    }
    for (const SaltName &n : kSaltNames) {
        if (n.value == c.saltlen) {
            return KVRL_PARAM_set_utf8_string(&p, n.name) != 0;
        }
    }
    // Enough for any 32-bit int: at most 11 characters with the sign, and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", c.saltlen);
    return KVRL_PARAM_set_utf8_string(&p, text) != 0;
}

int rsa_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const rsa_sig_ctx *c = ctx_of(vctx);
    GetEntries e;
    if (!kvrl::sig::decode_for(c, params, kGet, e)) {
        return 0;
    }
    // Entries are filled one after another, so if a later one fails the earlier ones have already
    // been written.
    if (e.aid != nullptr && !put_algorithm_id(*c, *e.aid)) {
        return 0;
    }
    if (e.pad_mode != nullptr) {
        if (e.pad_mode->data_type == KVRL_PARAM_UTF8_TEXT) {
            const char *name = pad_name(c->pad_mode);
            if (name == nullptr) {
                KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
                return 0;
            }
            if (!KVRL_PARAM_set_utf8_string(e.pad_mode, name)) {
                return 0;
            }
        } else if (!KVRL_PARAM_set_int(e.pad_mode, c->pad_mode)) {
            return 0;
        }
    }
    if ((e.digest != nullptr && !KVRL_PARAM_set_utf8_string(e.digest, c->mdname)) ||
        (e.mgf1_digest != nullptr && !KVRL_PARAM_set_utf8_string(e.mgf1_digest, c->mgf1_mdname))) {
        return 0;
    }
    // The condition groups as (not asked for, or written) and yields 1 or 0.
    return e.saltlen == nullptr || put_saltlen(*c, *e.saltlen) ? 1 : 0;
}

const KVRL_PARAM *rsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Signing and verifying ------------------------------------------------------

// The private-key operation's answer as the signature length.
[[nodiscard]] bool signed_len(int ret, size_t *siglen) {
    // A zero length is a failure too, since no signature is empty. The caller's length is left
    // untouched then.
    if (ret <= 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
        return false;
    }
    *siglen = static_cast<size_t>(ret);
    return true;
}

// The input signed as it is: a digest (with one held) or raw data.
// CT: the private operation is crypto/rsa's, blinded and constant-time.
int rsa_sign_directly(rsa_sig_ctx *ctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                      size_t tbslen) {
    rsa_sig_ctx &c = *ctx;
    const size_t rsasize = c.modulus_bytes();
    const int mdsize = c.md_size();
    // A size query is answered before anything about the input is checked, which lets
    // rsa_sign_message_final ask with no digest at all.
    if (sig == nullptr) {
        *siglen = rsasize;
        return 1;
    }
    // A signature is as long as the modulus, so that much room is required up front; the calls
    // below are given no buffer size to check against.
    if (sigsize < rsasize) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_SIGNATURE_SIZE, "is %zu, should be at least %zu", sigsize,
                        rsasize);
        return 0;
    }
    // The key's calls take an int length, so longer input is refused before the cast instead of
    // being cut short.
    if (tbslen > static_cast<size_t>(INT32_MAX)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_INPUT_LENGTH);
        return 0;
    }
    const int flen = static_cast<int>(tbslen);
    // Without a digest the input goes to the private-key operation as it is, under the context's
    // padding.
    if (c.md == nullptr || mdsize <= 0) {
        return signed_len(RSA_encrypt_with_private(flen, tbs, sig, c.key, c.pad_mode), siglen) ? 1 : 0;
    }
    // With a digest held the input must be a finished digest of exactly its size: 32 bytes for
    // SHA-256, not a message.
    if (tbslen != static_cast<size_t>(mdsize)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
        return 0;
    }
    unsigned int len = 0;
    // MDC2 signatures wrap the digest in a plain ASN.1 OCTET STRING and not in the usual structure
    // naming the digest, so they take a path of their own and exist for PKCS#1 padding alone.
    if (c.mdnid == kvrl::nid::mdc2) {
        if (c.pad_mode != KVRL_RSA_PAD_PKCS1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_PADDING_MODE, "only PKCS#1 padding supported with MDC2");
            return 0;
        }
        if (RSA_sign_ASN1_OCTET_STRING(0, tbs, static_cast<unsigned>(flen), sig, &len, c.key) <= 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
            return 0;
        }
        *siglen = len;
        return 1;
    }
    switch (c.pad_mode) {
    case KVRL_RSA_PAD_X931: {
        // X9.31 appends one byte naming the digest, so a 32-byte digest needs 33 bytes. This also
        // guarantees that digest and extra byte fit the scratch buffer, which has the modulus
        // length.
        if (rsasize < tbslen + 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_KEY_SIZE_TOO_SMALL, "RSA key size = %d, expected minimum = %d",
                            static_cast<int>(rsasize), flen + 1);
            return 0;
        }
        if (!c.scratch()) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        std::memcpy(c.tbuf, tbs, tbslen);
        c.tbuf[tbslen] = static_cast<unsigned char>(RSA_X931_digest_code(c.mdnid));
        const int ret = RSA_encrypt_with_private(flen + 1, c.tbuf, sig, c.key, KVRL_RSA_PAD_X931);
        c.wipe_tbuf();
        return signed_len(ret, siglen) ? 1 : 0;
    }
    case KVRL_RSA_PAD_PKCS1:
        if (RSA_sign(c.mdnid, tbs, static_cast<unsigned>(flen), sig, &len, c.key) <= 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
            return 0;
        }
        *siglen = len;
        return 1;
    case KVRL_RSA_PAD_PSS: {
        // The salt setting was checked when it was set; here it is held against the digest and
        // minimum actually used for this signature. An explicit length of 20 under a minimum of 32
        // is refused. The other special settings are not compared at this point.
        if (c.min_saltlen != -1) {
            if (c.saltlen == KVRL_RSA_PSS_SALTLEN_DIGEST && c.min_saltlen > mdsize) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PSS_SALTLEN_TOO_SMALL,
                                "minimum salt length set to %d, but the digest only gives %d", c.min_saltlen, mdsize);
                return 0;
            }
            if (c.saltlen >= 0 && c.saltlen < c.min_saltlen) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_PSS_SALTLEN_TOO_SMALL,
                                "minimum salt length set to %d, but theactual salt length is only set to %d",
                                c.min_saltlen, c.saltlen);
                return 0;
            }
        }
        if (!c.scratch()) {
            return 0;
        }
        // The padding call takes the salt length through a pointer, so it gets a copy and the
        // setting in the context survives for the next signature.
        int slen = c.saltlen;
        int ret = 0;
        // PSS is done in two steps: the digest is encoded into a block of modulus length in the
        // scratch buffer, then that block is signed without further padding. If the encoding
        // fails, ret stays 0 and signed_len reports the error after the buffer has been wiped.
        if (kvrl_rsa_padding_add_PKCS1_PSS_mgf1(c.key, c.tbuf, tbs, c.md, c.mgf1_md, &slen) == 1) {
            ret = RSA_encrypt_with_private(static_cast<int>(rsasize), c.tbuf, sig, c.key, KVRL_RSA_PAD_NONE);
        }
        c.wipe_tbuf();
        return signed_len(ret, siglen) ? 1 : 0;
    }
    default:
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_PADDING_MODE, "Only X.931, PKCS#1 v1.5 or PSS padding allowed");
        return 0;
    }
}

// The data signed under X9.31 taken out of a signature into the scratch
// buffer: its length, or -1.
int x931_recover(rsa_sig_ctx &c, const unsigned char *sig, size_t siglen) {
    // The digest is left at the start of the scratch buffer for the caller to compare or copy,
    // valid until that buffer is used again. Callers have already limited siglen to what fits an
    // int.
    if (!c.scratch()) {
        return -1;
    }
    const int ret = RSA_recover_with_public(static_cast<int>(siglen), sig, c.tbuf, c.key, KVRL_RSA_PAD_X931);
    if (ret <= 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
        return -1;
    }
    // The last recovered byte names the digest and the rest is the digest itself. For SHA-256 ret
    // is 33, the byte at index 32 is compared, and 32 is returned. The check above ensures ret is
    // at least 1, so the index is valid.
    if (c.tbuf[ret - 1] != RSA_X931_digest_code(c.mdnid)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ALGORITHM_MISMATCH);
        return -1;
    }
    if (ret - 1 != c.md_size()) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH, "Should be %d, but got %d", c.md_size(), ret - 1);
        return -1;
    }
    return ret - 1;
}

// 1 valid, 0 otherwise.  Variable time: public data only.
int rsa_verify_directly(rsa_sig_ctx *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                        size_t tbslen) {
    rsa_sig_ctx &c = *ctx;
    // A null signature is simply not valid. This also covers a verify-message final for which no
    // signature was ever supplied. The length limits keep the casts below exact.
    if (sig == nullptr || siglen > static_cast<size_t>(INT32_MAX) || tbslen > static_cast<size_t>(INT32_MAX)) {
        return 0;
    }
    int got = 0;
    if (c.md != nullptr) {
        switch (c.pad_mode) {
        case KVRL_RSA_PAD_PKCS1:
            if (RSA_verify_digest(c.mdnid, tbs, static_cast<unsigned>(tbslen), sig, static_cast<unsigned>(siglen),
                                  c.key) <= 0) {
                KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
                return 0;
            }
            return 1;
        // Recovers the digest and leaves the comparison to the end of the function, shared with
        // the raw case.
        case KVRL_RSA_PAD_X931:
            got = x931_recover(c, sig, siglen);
            if (got < 0) {
                return 0;
            }
            break;
        case KVRL_RSA_PAD_PSS: {
            // The PSS check is passed the digest without its length, so the length has to be right
            // before the call.
            if (tbslen != static_cast<size_t>(c.md_size())) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH, "Should be %d, but got %d", c.md_size(),
                                static_cast<int>(tbslen));
                return 0;
            }
            if (!c.scratch()) {
                return 0;
            }
            // The reverse of signing: the public operation without padding gives back the encoded
            // block, and the PSS check then tests it against the digest.
            const int ret = RSA_recover_with_public(static_cast<int>(siglen), sig, c.tbuf, c.key, KVRL_RSA_PAD_NONE);
            int slen = c.saltlen;
            if (ret <= 0 || kvrl_rsa_verify_PKCS1_PSS_mgf1(c.key, tbs, c.md, c.mgf1_md, c.tbuf, &slen) != 1) {
                KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
                return 0;
            }
            return 1;
        }
        default:
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_PADDING_MODE,
                            "Only X.931, PKCS#1 v1.5 or PSS padding allowed");
            return 0;
        }
    } else {
        if (!c.scratch()) {
            return 0;
        }
        got = RSA_recover_with_public(static_cast<int>(siglen), sig, c.tbuf, c.key, c.pad_mode);
        if (got <= 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
            return 0;
        }
    }
    // Lengths are compared first, so memcmp runs over recovered bytes alone and a matching prefix
    // of other length isn't taken for a match.
    return static_cast<size_t>(got) == tbslen && std::memcmp(tbs, c.tbuf, tbslen) == 0 ? 1 : 0;
}

int rsa_verify_recover(void *vctx, unsigned char *rout, size_t *routlen, size_t routsize, const unsigned char *sig,
                       size_t siglen) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    // The size query gives the modulus length, an upper bound; the length reported after a
    // recovery can be shorter.
    if (rout == nullptr) {
        *routlen = c->modulus_bytes();
        return 1;
    }
    if (sig == nullptr || siglen > static_cast<size_t>(INT32_MAX)) {
        return 0;
    }
    if (c->md != nullptr) {
        switch (c->pad_mode) {
        case KVRL_RSA_PAD_X931: {
            const int got = x931_recover(*c, sig, siglen);
            if (got < 0) {
                return 0;
            }
            if (rout != c->tbuf) {
                if (routsize < static_cast<size_t>(got)) {
                    KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "buffer size is %d, should be %d",
                                    static_cast<int>(routsize), got);
                    return 0;
                }
                std::memcpy(rout, c->tbuf, static_cast<size_t>(got));
            }
            *routlen = static_cast<size_t>(got);
            return 1;
        }
        case KVRL_RSA_PAD_PKCS1: {
            const int mdsize = c->md_size();
            if (mdsize < 1) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
                return 0;
            }
            // kvrl_rsa_verify isn't told the size of rout, so room for a whole digest is required
            // beforehand.
            if (routsize < static_cast<size_t>(mdsize)) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "buffer size is %d, should be %d",
                                static_cast<int>(routsize), mdsize);
                return 0;
            }
            // The key's calls take 32-bit lengths: a longer signature is no
            // signature of this key (it would be read cut short).
            unsigned int len = 0;
            if (siglen > UINT_MAX || kvrl_rsa_verify(c->mdnid, nullptr, 0, rout, &len, sig,
                                                     static_cast<unsigned int>(siglen), c->key) <= 0) {
                KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
                return 0;
            }
            *routlen = len;
            return 1;
        }
        default:
            // PSS ends up here, as its digest can't be taken back out of a signature.
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_PADDING_MODE, "Only X.931 or PKCS#1 v1.5 padding allowed");
            return 0;
        }
    }
    // The data is recovered straight into the caller's buffer and its length isn't known
    // beforehand, so a whole modulus length is required.
    if (routsize < c->modulus_bytes()) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "buffer size is %d, should be %d",
                        static_cast<int>(routsize), static_cast<int>(c->modulus_bytes()));
        return 0;
    }
    const int ret = RSA_recover_with_public(static_cast<int>(siglen), sig, rout, c->key, c->pad_mode);
    if (ret < 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_RSA_LIB);
        return 0;
    }
    *routlen = static_cast<size_t>(ret);
    return 1;
}

// ---- Messages ----------------------------------------------------------------------

int rsa_signverify_message_update(void *vctx, const unsigned char *data, size_t len) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    if (!c->allow_update) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UPDATE_CALL_OUT_OF_ORDER);
        return 0;
    }
    // From here on a one-shot call would mix its input with the data already streamed, so it is
    // refused, even if this update itself fails.
    c->allow_oneshot = false;
    return EVP_DigestUpdate(c->mdctx, data, len);
}

int rsa_sign_message_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    if (!c->allow_final) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FINAL_CALL_OUT_OF_ORDER);
        return 0;
    }
    // A size query leaves the digest and the life-cycle flags alone, so the caller can ask for the
    // size, allocate and then call again for the signature.
    if (sig == nullptr) {
        return rsa_sign_directly(c, nullptr, siglen, 0, nullptr, 0);
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> digest;
    unsigned int dlen = 0;
    if (!EVP_DigestFinal_ex(c->mdctx, digest.v, &dlen)) {
        return 0;
    }
    // Cleared once the digest is finished and before signing. If signing then fails, say because
    // the buffer is too small, the digest is spent and a new init is needed.
    c->allow_update = c->allow_final = c->allow_oneshot = false;
    return rsa_sign_directly(c, sig, siglen, sigsize, digest.v, dlen);
}

int rsa_verify_message_final(void *vctx) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->mdctx == nullptr) {
        return 0;
    }
    if (!c->allow_final) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FINAL_CALL_OUT_OF_ORDER);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!EVP_DigestFinal_ex(c->mdctx, digest, &dlen)) {
        return 0;
    }
    c->allow_update = c->allow_final = c->allow_oneshot = false;
    // The signature must have been stored before: by the "signature" parameter, by rsa_verify or
    // by digest_verify_final.
    return rsa_verify_directly(c, c->sig, c->siglen, digest, dlen);
}

int rsa_sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    if (!c->allow_oneshot) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ONESHOT_CALL_OUT_OF_ORDER);
        return 0;
    }
    // For a plain sign the input is the prepared digest or raw data. For a sign-message operation
    // it is the message, which runs through the same update and final as a stream.
    if (c->operation != check::kOpSignMessage) {
        return rsa_sign_directly(c, sig, siglen, sigsize, tbs, tbslen);
    }
    // A size query must not feed the message into the digest, or the real call that follows would
    // be refused as a one-shot after an update.
    if (sig == nullptr) {
        return rsa_sign_message_final(c, nullptr, siglen, sigsize);
    }
    return rsa_signverify_message_update(c, tbs, tbslen) == 1 ? rsa_sign_message_final(c, sig, siglen, sigsize) : 0;
}

int rsa_verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr) {
        return 0;
    }
    if (!c->allow_oneshot) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ONESHOT_CALL_OUT_OF_ORDER);
        return 0;
    }
    if (c->operation != check::kOpVerifyMessage) {
        return rsa_verify_directly(c, sig, siglen, tbs, tbslen);
    }
    // The signature is put in the context first because the message final takes it from there and
    // not as an argument.
    return c->hold_signature(sig, siglen) && rsa_signverify_message_update(c, tbs, tbslen) == 1
               ? rsa_verify_message_final(c)
               : 0;
}

// The dispatch table needs one function per init and its signature has no room for the operation,
// so the operation is a template argument.
template <int Operation>
int rsa_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    return rsa_signverify_init(c, keydata, rsa_set_ctx_params, params, Operation) ? 1 : 0;
}

// Like rsa_init, but for a message: after key and parameters it settles the digest and starts the
// stream. The name given here is applied after the parameters and so wins over a digest among
// them.
template <int Operation>
int digest_signverify_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr ||
        !rsa_signverify_init(c, keydata, rsa_set_ctx_params, params, Operation)) {
        return 0;
    }
    // A null name keeps the digest chosen by the parameters or by the key's restrictions. A name
    // equal to the one held, apart from case, isn't fetched again. Another name goes through the
    // full checks, so a restricted key still refuses a digest that isn't its own.
    if (mdname != nullptr && (mdname[0] == '\0' || KOVREL_str_compare_nocase(c->mdname, mdname) != 0) &&
        !rsa_setup_md(c, mdname, nullptr)) {
        return 0;
    }
    // Comes last, as the stream needs the final digest and a later change would drop the digest
    // context.
    return c->lock_and_start_digest(params) ? 1 : 0;
}

// Digest-sign final frees the digest for a change again whatever its
// result, a size query included.
int digest_sign_final(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    const int ok = rsa_sign_message_final(c, sig, siglen, sigsize);
    c->allow_md_change = true;
    return ok;
}

int digest_verify_final(void *vctx, const unsigned char *sig, size_t siglen) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    // A signature that can't be held counts as a failed verification. The digest is freed for a
    // change in that case too, as after a finished one.
    const int ok = c->hold_signature(sig, siglen) ? rsa_verify_message_final(c) : 0;
    c->allow_md_change = true;
    return ok;
}

// The inits of a digest row: PKCS#1 v1.5 with the row's digest, for RSA
// keys.
int rsa_sigalg_signverify_init(void *vctx, void *vrsa, const KVRL_PARAM params[], int operation, const char *mdname,
                               int pad_mode) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr ||
        !rsa_signverify_init(c, vrsa, rsa_sigalg_set_ctx_params, params, operation)) {
        return 0;
    }
    // The digest rows' setter accepts no padding, so PSS at this point can only come from the key
    // type: an RSA-PSS key, restricted or not, can't be used for PKCS#1 v1.5.
    if (c->pad_mode == KVRL_RSA_PAD_PSS) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
    }
    if (!rsa_setup_md(c, mdname, c->propq)) {
        return 0;
    }
    c->pad_mode = pad_mode;
    return c->lock_and_start_digest(params) ? 1 : 0;
}

// A digest row's entry for one operation.
template <int Operation, const char *Digest>
int sigalg_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return rsa_sigalg_signverify_init(vctx, keydata, params, Operation, Digest, KVRL_RSA_PAD_PKCS1);
}

// The context goes wiped: its record held the digests' names and the
// salt settings of the key's signatures.
void rsa_freectx(void *vctx) {
    rsa_sig_ctx *c = ctx_of(vctx);
    if (c != nullptr) {
        // The memory is cleared and freed as raw bytes, so the destructor is called by hand first
        // to release the digests, buffers and key reference the members hold.
        c->~rsa_sig_ctx();
        KVRL_CLEAR_FREE(c, sizeof *c);
    }
}

// Ends with a null pointer, which is how a reader of the list finds its end.
constexpr const char *kKeyTypes[] = {"RSA", nullptr};
// The cast fits the list to the expected return type. The array itself is constant, so callers may
// read it but must not write to it.
const char **rsa_sigalg_query_key_types() { return const_cast<const char **>(kKeyTypes); }

}  // namespace

// What the "RSA" row and the digest rows share.
#define KVRL_RSA_SIG_COMMON_ROWS                                                          \
    (KVRL_FUNC_SIGNATURE_NEWCTX, &kvrl::sig::Functions<rsa_sig_ctx>::newctx),             \
        (KVRL_FUNC_SIGNATURE_FREECTX, &rsa_freectx),                                      \
        (KVRL_FUNC_SIGNATURE_DUPCTX, &kvrl::sig::Functions<rsa_sig_ctx>::dupctx),         \
        (KVRL_FUNC_SIGNATURE_SIGN, &rsa_sign), (KVRL_FUNC_SIGNATURE_VERIFY, &rsa_verify), \
        (KVRL_FUNC_SIGNATURE_VERIFY_RECOVER, &rsa_verify_recover),                        \
        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &rsa_get_ctx_params),                        \
        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &rsa_gettable_ctx_params)

// The table of the "RSA" row. Messages go through the digest-sign and digest-verify entries, whose
// finals also unlock the digest; there are no sign-message entries here.
KVRL_DISPATCH_TABLE(kvrl_rsa_signature_functions, KVRL_RSA_SIG_COMMON_ROWS,
                    (KVRL_FUNC_SIGNATURE_SIGN_INIT, &rsa_init<check::kOpSign>),
                    (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &rsa_init<check::kOpVerify>),
                    (KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, &rsa_init<check::kOpVerifyRecover>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &digest_signverify_init<check::kOpSignMessage>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &rsa_signverify_message_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &digest_sign_final),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &digest_signverify_init<check::kOpVerifyMessage>),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &rsa_signverify_message_update),
                    (KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &digest_verify_final),
                    (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &rsa_set_ctx_params),
                    (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &rsa_settable_ctx_params),
                    KVRL_SIG_MD_PARAM_ROWS(rsa_sig_ctx));

// Builds the table of one digest row. Messages use the sign-message entries, with the finals
// called directly: the digest is fixed, so there is no unlocking to do. The digest argument
// becomes a template argument, so it must be a named array with static storage; a string literal
// wouldn't compile.
#define KVRL_RSA_SIGALG_TABLE(name, digest)                                                                       \
    KVRL_DISPATCH_TABLE(name, KVRL_RSA_SIG_COMMON_ROWS,                                                           \
                        (KVRL_FUNC_SIGNATURE_SIGN_INIT, &sigalg_init<check::kOpSign, digest>),                    \
                        (KVRL_FUNC_SIGNATURE_VERIFY_INIT, &sigalg_init<check::kOpVerify, digest>),                \
                        (KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, &sigalg_init<check::kOpVerifyRecover, digest>), \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &sigalg_init<check::kOpSignMessage, digest>),     \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &rsa_signverify_message_update),                \
                        (KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &rsa_sign_message_final),                        \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &sigalg_init<check::kOpVerifyMessage, digest>), \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &rsa_signverify_message_update),              \
                        (KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &rsa_verify_message_final),                    \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &rsa_sigalg_set_ctx_params),                         \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &rsa_sigalg_settable_ctx_params),               \
                        (KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &rsa_sigalg_query_key_types))

// The SHA rows come from a shared list that is handed the table macro above; the digests outside
// that list follow one by one.
KVRL_SIG_SHA_TABLES(rsa, KVRL_RSA_SIGALG_TABLE);
KVRL_RSA_SIGALG_TABLE(kvrl_rsa_ripemd160_signature_functions, kvrl::sig::kRipemd160);
KVRL_RSA_SIGALG_TABLE(kvrl_rsa_sha512_224_signature_functions, kvrl::sig::kSha512_224);
KVRL_RSA_SIGALG_TABLE(kvrl_rsa_sha512_256_signature_functions, kvrl::sig::kSha512_256);
KVRL_RSA_SIGALG_TABLE(kvrl_rsa_sm3_signature_functions, kvrl::sig::kSm3);
