// The signature-algorithm table of a context: the built-in rows probed
// against the providers, the rows providers declare through "TLS-SIGALG",
// the default list, the list text and pair setters, and the reader of a
// peer's list of codes.
#include "ssl_cert.h"
#include "ssl_ciph_impl.h"
#include "ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/err.h"
#include "internal/growable.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/packet.h"

#include <cstring>
#include <string_view>

namespace {

// As an upper bound this means no limit; row() carries it through to the DTLS bound unchanged.
constexpr int32_t kNone = 0;

// clang-format off
constexpr TLS_SIGALG_RECORD row(const char *scheme, const char *tls12, uint16_t code, int hash, int hash_index,
                                int sig, int slot, int sig_hash, int curve, int32_t min_v, int32_t max_v) {
    // The DTLS bounds are derived from the TLS ones. A minimum of TLS 1.3 becomes DTLS 1.3,
    // anything else DTLS 1.2. A maximum that is set becomes DTLS 1.2, which is correct because
    // every bounded row below stops at TLS 1.2.
    return {scheme, tls12, code, hash, hash_index, sig, slot, sig_hash, curve, 1, 0,
            min_v, max_v, min_v == kTlsVersion13 ? kDtlsVersion13 : kDtlsVersion12,
            max_v == kNone ? kNone : kDtlsVersion12};
}

// Row order is part of the behaviour: searches by digest and key type return the first match.
// SHA256 with NID_id_ecPublicKey gives 0x0403 and not the brainpool row 0x081a, and SHA256 with
// NID_RSASSA_PSS gives 0x0804 and not 0x0809. New rows must not move ahead of these.
constexpr TLS_SIGALG_RECORD kBuiltin[] = {
    row("ecdsa_secp256r1_sha256", "ECDSA+SHA256", 0x0403, NID_SHA256, 4, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA256, NID_prime256v1, kTlsVersion12, kNone),
    row("ecdsa_secp384r1_sha384", "ECDSA+SHA384", 0x0503, NID_SHA384, 5, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA384, NID_secp384r1, kTlsVersion12, kNone),
    row("ecdsa_secp521r1_sha512", "ECDSA+SHA512", 0x0603, NID_SHA512, 11, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA512, NID_secp521r1, kTlsVersion12, kNone),
    row("ed25519", nullptr, 0x0807, 0, -1, NID_ED25519, 7, 0, 0, kTlsVersion12, kNone),
    row("ed448", nullptr, 0x0808, 0, -1, NID_ED448, 8, 0, 0, kTlsVersion12, kNone),
    row("ecdsa_sha224", "ECDSA+SHA224", 0x0303, NID_SHA224, 10, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA224, 0, kTlsVersion12, kTlsVersion12),
    row("ecdsa_sha1", "ECDSA+SHA1", 0x0203, NID_SHA1, 1, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA1, 0, kTlsVersion12, kTlsVersion12),
    row("ecdsa_brainpoolP256r1tls13_sha256", "ecdsa_brainpoolP256r1_sha256", 0x081a, NID_SHA256, 4, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA256, NID_brainpoolP256r1, kTlsVersion13, kNone),
    row("ecdsa_brainpoolP384r1tls13_sha384", "ecdsa_brainpoolP384r1_sha384", 0x081b, NID_SHA384, 5, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA384, NID_brainpoolP384r1, kTlsVersion13, kNone),
    row("ecdsa_brainpoolP512r1tls13_sha512", "ecdsa_brainpoolP512r1_sha512", 0x081c, NID_SHA512, 11, NID_id_ecPublicKey, 3, NID_ecdsa_with_SHA512, NID_brainpoolP512r1, kTlsVersion13, kNone),
    row("rsa_pss_rsae_sha256", "PSS+SHA256", 0x0804, NID_SHA256, 4, NID_RSASSA_PSS, 0, 0, 0, kTlsVersion12, kNone),
    row("rsa_pss_rsae_sha384", "PSS+SHA384", 0x0805, NID_SHA384, 5, NID_RSASSA_PSS, 0, 0, 0, kTlsVersion12, kNone),
    row("rsa_pss_rsae_sha512", "PSS+SHA512", 0x0806, NID_SHA512, 11, NID_RSASSA_PSS, 0, 0, 0, kTlsVersion12, kNone),
    row("rsa_pss_pss_sha256", nullptr, 0x0809, NID_SHA256, 4, NID_RSASSA_PSS, 1, 0, 0, kTlsVersion12, kNone),
    row("rsa_pss_pss_sha384", nullptr, 0x080a, NID_SHA384, 5, NID_RSASSA_PSS, 1, 0, 0, kTlsVersion12, kNone),
    row("rsa_pss_pss_sha512", nullptr, 0x080b, NID_SHA512, 11, NID_RSASSA_PSS, 1, 0, 0, kTlsVersion12, kNone),
    row("rsa_pkcs1_sha256", "RSA+SHA256", 0x0401, NID_SHA256, 4, NID_rsaEncryption, 0, NID_RSA_SHA256, 0, kTlsVersion12, kNone),
    row("rsa_pkcs1_sha384", "RSA+SHA384", 0x0501, NID_SHA384, 5, NID_rsaEncryption, 0, NID_RSA_SHA384, 0, kTlsVersion12, kNone),
    row("rsa_pkcs1_sha512", "RSA+SHA512", 0x0601, NID_SHA512, 11, NID_rsaEncryption, 0, NID_RSA_SHA512, 0, kTlsVersion12, kNone),
    row("rsa_pkcs1_sha224", "RSA+SHA224", 0x0301, NID_SHA224, 10, NID_rsaEncryption, 0, NID_RSA_SHA224, 0, kTlsVersion12, kTlsVersion12),
    row("rsa_pkcs1_sha1", "RSA+SHA1", 0x0201, NID_SHA1, 1, NID_rsaEncryption, 0, NID_RSA_SHA1, 0, kTlsVersion12, kTlsVersion12),
    row("dsa_sha256", "DSA+SHA256", 0x0402, NID_SHA256, 4, NID_DSA, 2, NID_dsa_with_SHA256, 0, kTlsVersion12, kTlsVersion12),
    row("dsa_sha384", "DSA+SHA384", 0x0502, NID_SHA384, 5, NID_DSA, 2, 0, 0, kTlsVersion12, kTlsVersion12),
    row("dsa_sha512", "DSA+SHA512", 0x0602, NID_SHA512, 11, NID_DSA, 2, 0, 0, kTlsVersion12, kTlsVersion12),
    row("dsa_sha224", "DSA+SHA224", 0x0302, NID_SHA224, 10, NID_DSA, 2, 0, 0, kTlsVersion12, kTlsVersion12),
    row("dsa_sha1", "DSA+SHA1", 0x0202, NID_SHA1, 1, NID_DSA, 2, NID_DSA_SHA1, 0, kTlsVersion12, kTlsVersion12),
    row("gostr34102012_256", nullptr, 0x0840, NID_md_gost12_256, 6, NID_gost2012_256, 5, 0, 0, kTlsVersion12, kTlsVersion12),
    row("gostr34102012_512", nullptr, 0x0841, NID_md_gost12_512, 8, NID_gost2012_512, 6, 0, 0, kTlsVersion12, kTlsVersion12),
    row("gost2012_256", nullptr, 0xeeee, NID_md_gost12_256, 6, NID_gost2012_256, 5, 0, 0, kTlsVersion12, kTlsVersion12),
    row("gost2012_512", nullptr, 0xefef, NID_md_gost12_512, 8, NID_gost2012_512, 6, 0, 0, kTlsVersion12, kTlsVersion12),
    row("gost2001_gost94", nullptr, 0xeded, NID_md_gost94, 2, NID_gost2001, 4, 0, 0, kTlsVersion12, kTlsVersion12),
};
// clang-format on
static_assert(std::size(kBuiltin) == kBuiltinSigalgCount);
// These checks pin a few rows to their positions, so that a row inserted or moved in the middle of
// the table stops the build. Index 30 is the last of the 31 rows.
static_assert(kBuiltin[0].code_point == 0x0403 && kBuiltin[3].code_point == 0x0807);
static_assert(kBuiltin[16].code_point == 0x0401 && kBuiltin[16].sig_hash_nid == NID_RSA_SHA256);
static_assert(kBuiltin[30].code_point == 0xeded);

// The key-management names the probe asks for, per key type.
struct KeyName {
    int nid;
    const char *name;
};
// Every sig_nid used in kBuiltin needs an entry here, because probe_by reports a row whose key
// type is not listed as unavailable.
constexpr KeyName kKeyNames[] = {
    {NID_id_ecPublicKey, "EC"},         {NID_ED25519, "ED25519"},           {NID_ED448, "ED448"},
    {NID_RSASSA_PSS, "RSA-PSS"},        {NID_rsaEncryption, "RSA"},         {NID_DSA, "DSA"},
    {NID_gost2012_256, "gost2012_256"}, {NID_gost2012_512, "gost2012_512"}, {NID_gost2001, "gost2001"},
};

// The order of the default list; codes without a row are skipped.
constexpr uint16_t kDefaultOrder[] = {
    0x0905, 0x0906, 0x0904, 0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x081a, 0x081b, 0x081c, 0x0809,
    0x080a, 0x080b, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0203, 0x0301, 0x0201,
    0x0302, 0x0202, 0x0402, 0x0502, 0x0602, 0x0840, 0x0841, 0xeeee, 0xefef, 0xeded,
};
// The 34 codes are the 31 built-in ones plus 0x0905, 0x0906 and 0x0904, which have no built-in row
// and take effect when a provider declares them.
static_assert(std::size(kDefaultOrder) == 34);

// A linear scan that returns the first match. In a context's table the built-in rows come first,
// so a provider row with the same code as a built-in one is not reached through here.
const TLS_SIGALG_RECORD *tls1_lookup_sigalg_in(const TLS_SIGALG_RECORD *rows, size_t n, uint16_t code) {
    for (size_t i = 0; i < n; ++i) {
        if (rows[i].code_point == code) {
            return &rows[i];
        }
    }
    return nullptr;
}

// Whether the providers of libctx can perform a built-in row: its digest
// can be fetched and an operation context made for its key type.
bool probe_by(KVRL_LIB_CTX *libctx, const char *propq, const TLS_SIGALG_RECORD &r, const char *(*md_name_of)(int)) {
    return kvrl::err::quietly([&] {
        // Rows such as ed25519 carry no separate digest (hash_nid is 0) and go straight to the
        // key-type test.
        if (r.hash_nid != 0) {
            const char *md_name = md_name_of(r.hash_nid);
            // The digest is fetched just to learn whether it exists. A digest without a name
            // counts as not available.
            kvrl::own::Md md(md_name != nullptr ? EVP_MD_fetch(libctx, md_name, propq) : nullptr);
            if (md == nullptr) {
                return false;
            }
        }
        const char *key = nullptr;
        for (const KeyName &k : kKeyNames) {
            if (k.nid == r.sig_nid) {
                key = k.name;
            }
        }
        if (key == nullptr) {
            return false;
        }
        // Making the context is the whole test; no key is generated and no signature is made.
        kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(libctx, key, propq));
        return ctx != nullptr;
    });
}

// Whether a context can perform a built-in row: its digest is in the
// context's digest table and an operation context can be made for its key
// type with the context's property query.
bool probe_row(const SSL_CTX *ctx, const TLS_SIGALG_RECORD &r) {
    // The index is checked against the table before it is used, since a row without a digest index
    // holds -1. The context's digest table must be filled before this runs, or every row with a
    // digest is reported unusable.
    if (r.hash_nid != 0 && (r.hash_index < 0 || static_cast<size_t>(r.hash_index) >= std::size(ctx->digest_impls) ||
                            ctx->digest_impls[r.hash_index] == nullptr)) {
        return false;
    }
    // The digest question is already answered by the context's table, so a copy with hash_nid
    // cleared makes probe_by skip its own fetch and test the key type alone. The name function
    // passed along is then not called.
    const TLS_SIGALG_RECORD keyonly = [&] {
        TLS_SIGALG_RECORD k = r;
        k.hash_nid = 0;
        return k;
    }();
    return probe_by(ctx->libctx, ctx->propq, keyonly, OBJ_nid2sn);
}

// Frees the nine owned strings of a slot and nulls them, so a slot that was rejected halfway holds
// no dangling pointers.
void free_provider_strings(TLS_PROVIDER_SIGALG &s) {
    for (char **p : {&s.iana_name, &s.name, &s.sigalg_oid, &s.sig_name, &s.sig_oid, &s.hash_name, &s.hash_oid,
                     &s.key_type, &s.key_type_oid}) {
        KVRL_FREE(*p);
        *p = nullptr;
    }
}

// 1 read, 0 missing, -1 present of another type (or no memory).
int read_text(const KVRL_PARAM params[], const char *key, char *&out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    if (p == nullptr) {
        return 0;
    }
    const char *v = nullptr;
    if (p->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(p, &v)) {
        return -1;
    }
    // The text is cloned because the slot keeps it after the callback has returned;
    // free_provider_strings gives it back.
    out = KOVREL_str_clone(v, __FILE__, __LINE__);
    return out != nullptr ? 1 : -1;
}

// False covers both an absent parameter and one that cannot be read as an int32, so callers for
// which absence is fine test for presence first.
bool read_i32(const KVRL_PARAM params[], const char *key, int32_t &out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    return p != nullptr && KVRL_PARAM_get_int32(p, &out);
}

// Tries the short name, then the long name. Null gives NID_UNDEF, which lets callers pass an
// optional field without testing it.
int nid_of(const char *name) {
    if (name == nullptr) {
        return NID_UNDEF;
    }
    int nid = OBJ_sn2nid(name);
    if (nid == NID_UNDEF) {
        nid = OBJ_ln2nid(name);
    }
    return nid;
}

// Gives the name the object identifier when the database has no object of
// that name yet.
void register_oid(const char *oid, const char *name) {
    if (oid != nullptr && name != nullptr && nid_of(name) == NID_UNDEF) {
        kvrl::err::quietly([&] { return OBJ_create(oid, name, name); });
    }
}

// State handed through the two nested provider callbacks. sigalg_provider_cb sets provider before
// it asks for capabilities, so that each entry can be checked against the provider that declared
// it.
struct LoadArg {
    SSL_CTX *ctx;
    const KVRL_PROVIDER *provider;
    bool out_of_memory;
};

int sigalg_entry_cb(const KVRL_PARAM params[], void *arg) {
    auto *a = static_cast<LoadArg *>(arg);
    if (add_provider_sigalgs(params, a->ctx, a->provider)) {
        return 1;
    }
    // add_provider_sigalgs returns 0 both for a bad entry and for a list that could not grow. The
    // two are told apart by the counters: a failed growth leaves the list full, for example 10 of
    // 10, while a bad entry is found after room was made and leaves the length below the maximum.
    a->out_of_memory = a->ctx->sigalg_list_len == a->ctx->sigalg_list_max;
    return 0;  // a malformed entry ends this provider's list
}

int sigalg_provider_cb(KVRL_PROVIDER *prov, void *arg) {
    auto *a = static_cast<LoadArg *>(arg);
    a->provider = prov;
    (void)KVRL_PROVIDER_get_capabilities(prov, "TLS-SIGALG", sigalg_entry_cb, a);
    // The result of the capability query is dropped on purpose here: a bad entry ends one
    // provider's list but the walk goes on to the next provider. Failure to grow the list stops
    // the walk.
    return a->out_of_memory ? 0 : 1;
}

}  // namespace

std::span<const TLS_SIGALG_RECORD> tls1_builtin_sigalgs() { return kBuiltin; }

// Parses one entry into the first free slot of the list and counts it at the very end. Returns 0
// when the entry is bad or memory runs out, and 1 when it was kept or skipped as not applicable,
// so a skipped entry does not end the provider's list.
int add_provider_sigalgs(const KVRL_PARAM params[], SSL_CTX *ctx, const KVRL_PROVIDER *provider) {
    KVRL_LIB_CTX *const libctx = ctx->libctx;
    const char *const propq = ctx->propq;
    // The list grows by 10 slots at a time. The context's pointer and maximum change after the
    // reallocation succeeds, so a failure leaves the old list intact.
    if (ctx->sigalg_list_len == ctx->sigalg_list_max) {
        const size_t cap = ctx->sigalg_list_max + 10;
        auto *p = static_cast<TLS_PROVIDER_SIGALG *>(KVRL_REALLOC(ctx->sigalg_list, cap * sizeof(TLS_PROVIDER_SIGALG)));
        if (p == nullptr) {
            return 0;
        }
        std::memset(static_cast<void *>(p + ctx->sigalg_list_max), 0, 10 * sizeof(TLS_PROVIDER_SIGALG));
        ctx->sigalg_list = p;
        ctx->sigalg_list_max = cap;
    }
    // This slot lies past the counted entries until sigalg_list_len is raised, so every earlier
    // return must free its strings: the next call overwrites the slot and ssl_release_sigalgs does
    // not visit it.
    TLS_PROVIDER_SIGALG &s = ctx->sigalg_list[ctx->sigalg_list_len];
    s = TLS_PROVIDER_SIGALG{};
    // The DTLS bounds are optional, and -1 stands for not offered in DTLS when the provider leaves
    // them out.
    s.min_dtls = s.max_dtls = -1;
    auto fail = [&](bool raise) {
        free_provider_strings(s);
        if (raise) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        }
        return 0;
    };
    uint32_t code = 0;
    const KVRL_PARAM *cp = KVRL_PARAM_find_const(params, "tls-sigalg-code-point");
    const KVRL_PARAM *sb = KVRL_PARAM_find_const(params, "tls-sigalg-sec-bits");
    // Both names, the code point and the security bits are mandatory. The code is read as 32 bits
    // and must fit in 16, so 0x10000 is refused instead of being cut to 0.
    if (read_text(params, "tls-sigalg-name", s.name) != 1 ||
        read_text(params, "tls-sigalg-iana-name", s.iana_name) != 1 || cp == nullptr ||
        !KVRL_PARAM_get_uint32(cp, &code) || code > 0xFFFF || sb == nullptr ||
        !KVRL_PARAM_get_uint32(sb, &s.security_bits)) {
        return fail(true);
    }
    s.code_point = static_cast<uint16_t>(code);
    for (auto [key, field] :
         {std::pair{"tls-sigalg-oid", &s.sigalg_oid}, std::pair{"tls-sigalg-sig-name", &s.sig_name},
          std::pair{"tls-sigalg-sig-oid", &s.sig_oid}, std::pair{"tls-sigalg-hash-name", &s.hash_name},
          std::pair{"tls-sigalg-hash-oid", &s.hash_oid}, std::pair{"tls-sigalg-keytype", &s.key_type},
          std::pair{"tls-sigalg-keytype-oid", &s.key_type_oid}}) {
        // A missing optional text returns 0 and leaves the field null; a negative result, for a
        // wrong type or no memory, rejects the entry.
        if (read_text(params, key, *field) < 0) {
            return fail(false);
        }
    }
    const bool has_min_dtls = KVRL_PARAM_find_const(params, "tls-min-dtls") != nullptr;
    const bool has_max_dtls = KVRL_PARAM_find_const(params, "tls-max-dtls") != nullptr;
    if ((has_min_dtls && !read_i32(params, "tls-min-dtls", s.min_dtls)) ||
        (has_max_dtls && !read_i32(params, "tls-max-dtls", s.max_dtls))) {
        return fail(true);
    }
    // DTLS numbers count down: the lowest version is the larger number.
    if (s.max_dtls != 0 && s.max_dtls != -1 && s.min_dtls < s.max_dtls) {
        // The range runs backwards, for example a minimum of DTLS 1.3 (0xFEFC) with a maximum of
        // DTLS 1.2 (0xFEFD). A real maximum without a minimum ends here as well, because -1 is
        // below it.
        return fail(true);
    }
    // Unlike the DTLS bounds, both TLS bounds must be present. A maximum of 0 or -1 is exempt from
    // the order check, since neither is a version number.
    if (!read_i32(params, "tls-min-tls", s.min_tls) || !read_i32(params, "tls-max-tls", s.max_tls) ||
        (s.max_tls != 0 && s.max_tls != -1 && s.max_tls < s.min_tls)) {
        return fail(true);
    }
    // Only TLS 1.3 may use provider algorithms.
    if (s.min_tls > kTlsVersion13) {
        // An algorithm that starts above TLS 1.3 is switched off for TLS by setting both bounds to
        // -1.
        s.min_tls = s.max_tls = -1;
    }
    if (s.max_tls != 0 && s.max_tls != -1 && s.max_tls <= kTlsVersion12) {
        s.min_tls = s.max_tls = -1;
    }
    // Nothing is left that this entry could be used for, so it is dropped without an error and the
    // next entry is read.
    if (s.min_tls == -1 && s.min_dtls == -1) {
        free_provider_strings(s);
        return 1;
    }
    // The key type falls back to the signature name and then to the algorithm's own name.
    // ssl_load_provider_sigalgs applies the same order, and the two must agree.
    const char *kind = s.key_type != nullptr ? s.key_type : s.sig_name != nullptr ? s.sig_name : s.name;
    EVP_KEYMGMT *km = kvrl::err::quietly([&] { return EVP_KEYMGMT_fetch_named(libctx, kind, propq); });
    // The entry is kept only if the key management found under the context's property query comes
    // from the provider that declared it. The comparison is done before the reference is released.
    const bool ours = km != nullptr && EVP_KEYMGMT_get0_prov(km) == provider;
    EVP_KEYMGMT_release(km);
    if (!ours) {
        free_provider_strings(s);
        return 1;
    }
    // The identifier has to be registered before the lookup, because a name new to the object
    // database would otherwise resolve to NID_UNDEF and the entry would be dropped.
    register_oid(s.sigalg_oid, s.name);
    const int sig_nid = nid_of(s.name);
    if (sig_nid == NID_UNDEF || OBJ_nid2obj(sig_nid) == nullptr) {
        free_provider_strings(s);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        // An error is raised, yet 1 is returned: this entry is skipped and the provider's
        // remaining entries are still read.
        return 1;
    }
    // These registrations come before the nid_of calls below, which would find nothing for names
    // the database does not yet know.
    register_oid(s.sig_oid, s.sig_name);
    register_oid(s.key_type_oid, s.key_type);
    register_oid(s.hash_oid, s.hash_name);
    const int key_nid = nid_of(s.key_type != nullptr ? s.key_type : s.sig_name != nullptr ? s.sig_name : s.name);
    // Links the signature to its digest and key type. Without a hash name the digest is NID_UNDEF.
    // The result is ignored, so it has no say in whether the entry is kept.
    kvrl::err::quietly([&] { return OBJ_add_sigid(sig_nid, nid_of(s.hash_name), key_nid); });
    // From here on the slot and its strings belong to the list.
    ++ctx->sigalg_list_len;
    return 1;
}

// Runs before ssl_build_sigalg_table, which turns the entries gathered here into table rows.
int ssl_load_provider_sigalgs(SSL_CTX *ctx) {
    LoadArg arg{ctx, nullptr, false};
    if (!KVRL_PROVIDER_do_all(ctx->libctx, sigalg_provider_cb, &arg) || arg.out_of_memory) {
        return 0;
    }
    if (ctx->sigalg_list_len == 0) {
        return 1;
    }
    // One key kind per kept algorithm, after the built-in key slots: its
    // key type, else its signature name, else its own name.
    auto *kinds = static_cast<ssl_key_slot_kind *>(KVRL_ZALLOC_ARRAY(ctx->sigalg_list_len, sizeof(ssl_key_slot_kind)));
    if (kinds == nullptr) {
        return 0;
    }
    // Entry i belongs to key slot 9 + i, the number ssl_build_sigalg_table gives the same
    // algorithm, so both must follow the order of sigalg_list.
    for (size_t i = 0; i < ctx->sigalg_list_len; ++i) {
        const TLS_PROVIDER_SIGALG &a = ctx->sigalg_list[i];
        kinds[i].nid = nid_of(a.key_type != nullptr ? a.key_type : a.sig_name != nullptr ? a.sig_name : a.name);
        kinds[i].auth_mask = 0;
    }
    // The old array is released once the new one is complete, so a failed allocation leaves the
    // context as it was.
    KVRL_FREE(ctx->provider_key_kinds);
    ctx->provider_key_kinds = kinds;
    ctx->provider_key_kinds_len = ctx->sigalg_list_len;
    return 1;
}

// Builds new arrays beside the old ones and swaps them in at the end. It reads the digest table
// and the provider list, so both must be filled first.
int ssl_build_sigalg_table(SSL_CTX *ctx) {
    const size_t n = kBuiltinSigalgCount + ctx->sigalg_list_len;
    auto *rows = static_cast<TLS_SIGALG_RECORD *>(KVRL_ZALLOC_ARRAY(n, sizeof(TLS_SIGALG_RECORD)));
    // One place per row is enough, because the in_default_list flag lets each row into the default
    // list at most once.
    auto *defaults = static_cast<uint16_t *>(KVRL_ZALLOC_ARRAY(n, sizeof(uint16_t)));
    if (rows == nullptr || defaults == nullptr) {
        KVRL_FREE(rows);
        KVRL_FREE(defaults);
        return 0;
    }
    for (size_t i = 0; i < kBuiltinSigalgCount; ++i) {
        rows[i] = kBuiltin[i];
        rows[i].usable = probe_row(ctx, kBuiltin[i]) ? 1 : 0;
    }
    for (size_t i = 0; i < ctx->sigalg_list_len; ++i) {
        const TLS_PROVIDER_SIGALG &s = ctx->sigalg_list[i];
        TLS_SIGALG_RECORD &r = rows[kBuiltinSigalgCount + i];
        // The names are borrowed from the provider list, not copied, so the table must not be used
        // after those strings are freed.
        r.scheme_name = s.iana_name;
        r.tls12_name = s.name;
        r.code_point = s.code_point;
        r.hash_nid = nid_of(s.hash_name);
        // -1 marks a row without a digest of its own, as in the built-in rows.
        r.hash_index = r.hash_nid != NID_UNDEF ? ssl_digest_index_by_nid(r.hash_nid) : -1;
        r.sig_nid = r.sig_hash_nid = nid_of(s.name);
        // The built-in rows use key slots 0 to 8, so the first provider algorithm gets 9 and the
        // third gets 11.
        r.key_slot = static_cast<int>(9 + i);
        r.usable = 1;
        // Whatever range the provider declared, the row is limited to exactly TLS 1.3 and DTLS
        // 1.3.
        r.min_tls = r.max_tls = kTlsVersion13;
        r.min_dtls = r.max_dtls = kDtlsVersion13;
    }
    size_t len = 0;
    auto take = [&](TLS_SIGALG_RECORD &r) {
        if (r.usable && !r.in_default_list) {
            r.in_default_list = 1;
            defaults[len++] = r.code_point;
        }
    };
    // Walks the preferred order and takes the row that carries each code. If a provider declares
    // 0x0905, it goes ahead of 0x0403; otherwise that code is passed over. Unusable rows are left
    // out by take.
    for (uint16_t code : kDefaultOrder) {
        for (size_t i = 0; i < n; ++i) {
            if (rows[i].code_point == code) {
                take(rows[i]);
                break;
            }
        }
    }
    // Provider algorithms whose row was not taken above follow at the end, in the order they were
    // loaded.
    for (size_t i = kBuiltinSigalgCount; i < n; ++i) {
        take(rows[i]);
    }
    // Freeing waits until nothing can fail any more. Record pointers obtained from the previous
    // table become invalid here.
    KVRL_FREE(ctx->sigalg_table);
    KVRL_FREE(ctx->default_sigalg_codes);
    ctx->sigalg_table = rows;
    ctx->sigalg_table_len = n;
    ctx->default_sigalg_codes = defaults;
    ctx->default_sigalg_codes_len = len;
    return 1;
}

// The strings go before the list that holds them. Pointers and counts are reset afterwards, so a
// second call finds nothing to free and lookups fall back to the built-in rows.
void ssl_release_sigalgs(SSL_CTX *ctx) {
    for (size_t i = 0; i < ctx->sigalg_list_len; ++i) {
        free_provider_strings(ctx->sigalg_list[i]);
    }
    KVRL_FREE(ctx->sigalg_list);
    KVRL_FREE(ctx->sigalg_table);
    KVRL_FREE(ctx->default_sigalg_codes);
    ctx->sigalg_list = nullptr;
    ctx->sigalg_list_len = ctx->sigalg_list_max = 0;
    ctx->sigalg_table = nullptr;
    ctx->sigalg_table_len = 0;
    ctx->default_sigalg_codes = nullptr;
    ctx->default_sigalg_codes_len = 0;
    KVRL_FREE(ctx->provider_key_kinds);
    ctx->provider_key_kinds = nullptr;
    ctx->provider_key_kinds_len = 0;
}

// Without a context, or before its table is built, the search uses the built-in rows, which have
// not been probed. The result points into the table and is good until that table is rebuilt or
// released.
const TLS_SIGALG_RECORD *tls1_lookup_sigalg(const SSL_CTX *ctx, uint16_t code) {
    return ctx != nullptr && ctx->sigalg_table != nullptr
               ? tls1_lookup_sigalg_in(ctx->sigalg_table, ctx->sigalg_table_len, code)
               : tls1_lookup_sigalg_in(kBuiltin, std::size(kBuiltin), code);
}

// Works without a context, so each digest is fetched by its long name with no property query. The
// caller owns the text, which is empty if no row passes; null means memory ran out.
char *SSL_get1_builtin_sigalgs(KVRL_LIB_CTX *libctx) {
    // The text starts with room for 100 bytes and grows by 100 whenever the
    // next name and its separator would not fit.
    constexpr size_t kStep = 100;
    size_t room = kStep, len = 0;
    char *text = static_cast<char *>(KVRL_MALLOC(room));
    if (text == nullptr) {
        return nullptr;
    }
    text[0] = '\0';
    for (const TLS_SIGALG_RECORD &r : kBuiltin) {
        if (r.scheme_name == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            continue;
        }
        if (!probe_by(libctx, nullptr, r, OBJ_nid2ln)) {
            continue;
        }
        const size_t n = std::strlen(r.scheme_name);
        // The 2 covers the separator and the terminating zero. With room 100 and len 80, a name of
        // 18 characters still fits and one of 19 grows the buffer to 200. One step is enough since
        // the built-in names are far shorter than 100.
        if (len + n + 2 > room) {
            // The result goes into its own variable because a failed reallocation leaves the old
            // block allocated, and it still has to be freed.
            char *grown = static_cast<char *>(KVRL_REALLOC(text, room + kStep));
            if (grown == nullptr) {
                KVRL_FREE(text);
                return nullptr;
            }
            text = grown;
            room += kStep;
        }
        if (len != 0) {
            // The separator overwrites the old terminating zero; copying n + 1 bytes below brings
            // a new one.
            text[len++] = ':';
        }
        std::memcpy(text + len, r.scheme_name, n + 1);
        len += n;
    }
    return text;
}

namespace {

// Limits the elements of a list, counting skipped and repeated ones too. Each element adds at most
// one code, so an array of this size cannot overflow.
constexpr size_t kMaxListCodes = 62;
// Longest element in characters; buffers holding one add a byte for the terminating zero.
constexpr size_t kMaxElement = 39;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view without copying, so the result still points into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The key-type words of "key+digest" pairs.
struct KeyWord {
    const char *word;
    int nid;
};
constexpr KeyWord kKeyWords[] = {
    {"RSA", NID_rsaEncryption}, {"RSA-PSS", NID_RSASSA_PSS},   {"PSS", NID_RSASSA_PSS},
    {"DSA", NID_DSA},           {"ECDSA", NID_id_ecPublicKey},
};

int key_word(const char *w) {
    for (const KeyWord &k : kKeyWords) {
        if (KOVREL_str_compare_nocase(w, k.word) == 0) {
            return k.nid;
        }
    }
    return NID_UNDEF;
}

// The row an element names, or null.
const TLS_SIGALG_RECORD *find_element(std::span<const TLS_SIGALG_RECORD> rows, const char *elem) {
    const char *plus = std::strchr(elem, '+');
    // Without a plus sign the element is compared as a whole, ignoring case, with both names of
    // each row.
    if (plus == nullptr) {
        for (const TLS_SIGALG_RECORD &r : rows) {
            if ((r.tls12_name != nullptr && KOVREL_str_compare_nocase(elem, r.tls12_name) == 0) ||
                (r.scheme_name != nullptr && KOVREL_str_compare_nocase(elem, r.scheme_name) == 0)) {
                return &r;
            }
        }
        return nullptr;
    }
    char left[kMaxElement + 1];
    const size_t ln = static_cast<size_t>(plus - elem);
    // Fits because the caller limits elem to kMaxElement characters, so the part before the plus
    // sign is shorter than the buffer.
    std::memcpy(left, elem, ln);
    left[ln] = '\0';
    const char *right = plus + 1;
    if (ln == 0 || *right == '\0') {
        return nullptr;
    }
    int key = NID_UNDEF, digest = NID_UNDEF;
    // The two sides may come in either order: RSA+SHA256 and SHA256+RSA both give
    // NID_rsaEncryption and NID_SHA256. Each side is tried as a key word first and as a digest
    // name second, and a side that fills neither gap rejects the element.
    for (const char *side : {static_cast<const char *>(left), right}) {
        if (const int k = key_word(side); k != NID_UNDEF && key == NID_UNDEF) {
            key = k;
        } else if (const int d = nid_of(side); d != NID_UNDEF && digest == NID_UNDEF) {
            digest = d;
        } else {
            return nullptr;
        }
    }
    if (key == NID_UNDEF || digest == NID_UNDEF) {
        return nullptr;
    }
    // The first row wins, so ECDSA+SHA384 gives 0x0503 although 0x081b has the same digest and key
    // type.
    for (const TLS_SIGALG_RECORD &r : rows) {
        if (r.hash_nid == digest && r.sig_nid == key) {
            return &r;
        }
    }
    return nullptr;
}

bool install(uint16_t **out, size_t *outlen, const uint16_t *codes, size_t n) {
    // An empty list still gets an allocation of one element, so its pointer is not null.
    auto *v = static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(n == 0 ? 1 : n, sizeof(uint16_t)));
    if (v == nullptr) {
        return false;
    }
    if (n != 0) {
        // Copying comes before the old list is freed, so a failed allocation keeps the old list
        // and codes may even point into it.
        std::memcpy(v, codes, n * sizeof(uint16_t));
    }
    KVRL_FREE(*out);
    *out = v;
    *outlen = n;
    return true;
}

}  // namespace

int tls1_store_sigalg_list(SSL_CERT *cert, const uint16_t *codes, size_t count, int client) {
    uint16_t **out = client ? &cert->client_sigalgs : &cert->configured_sigalgs;
    size_t *outlen = client ? &cert->client_sigalgs_count : &cert->configured_sigalgs_count;
    return install(out, outlen, codes, count) ? 1 : 0;
}

// Parses a colon-separated list and replaces the stored one only if the whole text is accepted.
// For "?foo:RSA+SHA256:rsa_pkcs1_sha256" the unknown foo is skipped, the second element gives
// 0x0401 and the third is a repeat, so one code is stored.
int tls1_set_sigalgs_list(SSL_CTX *ctx, SSL_CERT *cert, const char *text, int client) {
    if (text == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const bool from_table = ctx != nullptr && ctx->sigalg_table != nullptr;
    const std::span<const TLS_SIGALG_RECORD> rows =
        from_table ? std::span<const TLS_SIGALG_RECORD>(ctx->sigalg_table, ctx->sigalg_table_len)
                   : std::span<const TLS_SIGALG_RECORD>(kBuiltin);
    uint16_t codes[kMaxListCodes];
    size_t n = 0, elements = 0;
    std::string_view rest = text;
    for (;;) {
        const size_t colon = rest.find(':');
        std::string_view elem = trim(rest.substr(0, colon));
        // Counted before anything is looked up, so the 63rd element fails the list even if earlier
        // ones were skipped.
        if (++elements > kMaxListCodes) {
            return 0;
        }
        const bool optional = !elem.empty() && elem[0] == '?';
        // A leading question mark makes an unknown name acceptable.
        if (optional) {
            elem.remove_prefix(1);
        }
        const TLS_SIGALG_RECORD *r = nullptr;
        // An empty or overlong element is treated like an unknown name. A trailing colon therefore
        // fails the list, since the element after it is empty and not optional.
        if (!elem.empty() && elem.size() <= kMaxElement) {
            char z[kMaxElement + 1];
            std::memcpy(z, elem.data(), elem.size());
            z[elem.size()] = '\0';
            r = find_element(rows, z);
        }
        if (r == nullptr) {
            if (!optional) {
                return 0;
            }
        } else if (!from_table || r->usable) {
            // A known row that the context cannot use is passed over silently, with or without a
            // question mark. A repeated code is kept once, at its first position.
            bool listed = false;
            for (size_t i = 0; i < n; ++i) {
                listed = listed || codes[i] == r->code_point;
            }
            if (!listed) {
                codes[n++] = r->code_point;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    // Reached when each element was either optional and unknown or known but unusable.
    if (n == 0) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT, "No valid signature algorithms in '%s'", text);
        return 0;
    }
    if (cert == nullptr) {
        return 1;  // only checked
    }
    if (!tls1_store_sigalg_list(cert, codes, n, client)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

// Takes pairs of digest NID and key-type NID, in that order. It searches the built-in rows without
// asking whether they are usable, one unmatched pair fails the call, and repeated codes are kept.
int tls1_set_sigalgs_from_pairs(SSL_CERT *cert, const int *pairs, size_t len, int client) {
    if (len % 2 != 0 || (pairs == nullptr && len != 0)) {
        return 0;
    }
    kvrl::Growable<uint16_t> codes;
    // Space for all codes is set aside first, as push_reserved relies on it; the extra one keeps
    // the request above zero when len is 0.
    if (!codes.reserve(len / 2 + 1)) {
        return 0;
    }
    for (size_t i = 0; i < len; i += 2) {
        const TLS_SIGALG_RECORD *found = nullptr;
        for (const TLS_SIGALG_RECORD &r : kBuiltin) {
            if (r.hash_nid == pairs[i] && r.sig_nid == pairs[i + 1]) {
                found = &r;
                break;
            }
        }
        if (found == nullptr) {
            return 0;
        }
        codes.push_reserved(found->code_point);
    }
    // The conditional applies to the whole "or" expression: a null cert returns 1 after checking
    // alone, otherwise the result of storing decides.
    return cert == nullptr || tls1_store_sigalg_list(cert, codes.begin(), codes.size(), client) ? 1 : 0;
}

int tls1_read_u16_list(kvrl::PacketReader &pkt, uint16_t **out, size_t *outlen, size_t limit) {
    const size_t bytes = pkt.remaining();
    // A list of codes must hold at least one whole code, so empty and odd lengths are refused.
    if (bytes == 0 || bytes % 2 != 0 || limit == 0) {
        return 0;
    }
    const size_t total = bytes / 2;
    // Longer lists are cut, not refused: 10 bytes with a limit of 3 hold five codes, of which the
    // first three are kept.
    const size_t keep = total < limit ? total : limit;
    kvrl::OwnedBlock<uint16_t> codes(static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(keep, sizeof(uint16_t))));
    if (codes == nullptr) {
        return 0;
    }
    // Only the kept codes are read; the callers hand in the vector as a
    // packet of its own, so what is left of it stays behind unread.
    kvrl::PacketReader r = pkt;
    for (size_t i = 0; i < keep; ++i) {
        if (!r.get_u16(codes.get()[i])) {
            return 0;
        }
    }
    // The caller's reader and its old list change only after every kept code was read, so a
    // failure leaves both as they were.
    pkt = r;
    KVRL_FREE(*out);
    *out = codes.release();
    *outlen = keep;
    return 1;
}
