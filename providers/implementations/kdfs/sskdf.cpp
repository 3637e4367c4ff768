// The single-step KDF of SP 800-56C (hash form H(counter || Z || FixedInfo)
// and MAC form over HMAC, KMAC128 or KMAC256) and the ANSI X9.63 KDF
// (H(Z || counter || SharedInfo)): one context, one parameter core, one
// hash counter loop.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/endian.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::finish;
using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Inputs and outputs beyond this are refused (the counter never wraps and
// no length overflows on the way).
constexpr size_t kMaxInput = size_t{1} << 30;

// Working state shared by both KDFs. The X9.63 setter fills in only digest, secret and info, so
// for that KDF mac stays empty, kmac stays false and maclen stays 0.
struct SskdfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::MacCtx mac;
    kvrl::kdf::Digest digest;
    Octets secret;
    Octets info;
    Octets salt;
    size_t maclen = 0;  // KMAC output length; 0: the derived length
    bool kmac = false;

    explicit SskdfCtx(PROV_CTX *p) : provctx(p) {}
    // Destroying and rebuilding in place returns each member to its initialiser, so a new field
    // needs no line here. provctx is read out first because it may not be read once the destructor
    // has run.
    void reset() {
        PROV_CTX *p = provctx;
        this->~SskdfCtx();
        new (this) SskdfCtx(p);
    }
    // A new field has to be added here by hand. The chain stops at the first failed copy and
    // leaves the target part old, part new, so the result must be checked and such a target
    // dropped.
    [[nodiscard]] bool copy_from(const SskdfCtx &s) {
        maclen = s.maclen;
        kmac = s.kmac;
        return kvrl::kdf::dup_mac(mac, s.mac) && digest.copy_from(s.digest) && secret.copy_from(s.secret) &&
               info.copy_from(s.info) && salt.copy_from(s.salt);
    }
};

// Indexes into Located::at. Both decoder tables below use this one numbering, which lets
// sskdf_common_set_ctx_params read either result. "secret" and "key" fill the same slot, and
// "info" has none because its pieces arrive in Located::many.
enum Slot : size_t { kSecret, kProps, kDigest, kMac, kSalt, kMaclen };

// clang-format off
constexpr kvrl::params::Field<Located> kSskdfSet[] = {
    kvrl::kdf::one<kSecret>("secret", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::one<kSecret>("key", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::many("info", 5, KVRL_PARAM_OCTETS),
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kMac>("mac", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kSalt>("salt", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kMaclen>("maclen", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
};
// Built from the table that locate() decodes with, so the parameters announced as settable and
// those accepted stay in step.
constexpr auto kSskdfSetList = kvrl::params::describe(kSskdfSet);
constexpr kvrl::params::Field<Located> kX963Set[] = {
    kvrl::kdf::one<kSecret>("secret", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::one<kSecret>("key", KVRL_PARAM_OCTETS, 0, "secret"),
    kvrl::kdf::many("info", 5, KVRL_PARAM_OCTETS),
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
};
constexpr auto kX963SetList = kvrl::params::describe(kX963Set);

// clang-format on

// What both KDFs take, after their own decoder.
bool sskdf_common_set_ctx_params(SskdfCtx &c, const Located &l) {
    // A slot left null means the parameter was not given, and the stored value stays. "properties"
    // is read here only together with a digest; given without one it changes nothing in this
    // function.
    if (l.at[kDigest] != nullptr) {
        if (!c.digest.load(l.at[kDigest], l.at[kProps], kvrl::kdf::libctx_of(c.provctx))) {
            return false;
        }
        // A refused digest stays loaded.
        if (EVP_MD_xof(c.digest.md()) != 0) {
            return KVRL_KDF_FAIL(PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        }
    }
    if (l.at[kSecret] != nullptr && !c.secret.take(*l.at[kSecret])) {
        return false;
    }
    if (l.nmany > 0 && !c.info.join(l.many, l.nmany)) {
        return false;
    }
    // Zero is refused because a maclen of 0 in the context already means "use the derived length".
    // X9.63 has no such parameter in its table, so this branch is for the single-step KDF.
    if (l.at[kMaclen] != nullptr) {
        size_t n = 0;
        if (KVRL_PARAM_get_size_t(l.at[kMaclen], &n) == 0 || n == 0) {
            return false;
        }
        c.maclen = n;
    }
    return true;
}

// Asks the MAC object itself and not the name the caller passed.
bool is_kmac(EVP_MAC_CTX *m) {
    const EVP_MAC *mac = EVP_MAC_CTX_get0_mac(m);
    return EVP_MAC_is_a(mac, "KMAC128") != 0 || EVP_MAC_is_a(mac, "KMAC256") != 0;
}

int sskdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<SskdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSskdfSet, l)) {
        return 0;
    }
    // The loader works on a raw pointer that it may replace, so ownership leaves the holder for
    // the call. It is handed back before the result is looked at, which keeps the context owned on
    // the failure path too.
    EVP_MAC_CTX *m = c->mac.release();
    const int loaded = kvrl_prov_macctx_load_from_params(&m, l.at[kMac], nullptr, l.at[kDigest], l.at[kProps], nullptr,
                                                         nullptr, nullptr, kvrl::kdf::libctx_of(c->provctx));
    c->mac.reset(m);
    if (loaded == 0) {
        return 0;
    }
    // Recomputed after each successful load so that the flag agrees with the MAC now held; mac_kdm
    // and sskdf_size rely on it without asking again.
    c->kmac = c->mac && is_kmac(c->mac.get());
    if (l.at[kSalt] != nullptr && !c->salt.take(*l.at[kSalt])) {
        return 0;
    }
    return sskdf_common_set_ctx_params(*c, l) ? 1 : 0;
}

int x963_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<SskdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kX963Set, l)) {
        return 0;
    }
    return sskdf_common_set_ctx_params(*c, l) ? 1 : 0;
}

// With both inputs at the limit, secret, info and the 4 counter bytes come to 2^31 + 4, which
// still fits 32 bits. Even with one output byte per block, at most 2^30 counter values are needed.
// An empty info passes; a zero output length does not.
bool in_limits(const SskdfCtx &c, size_t len) {
    return c.secret.size() <= kMaxInput && c.info.size() <= kMaxInput && len > 0 && len <= kMaxInput;
}

// H(counter || Z || info) or H(Z || counter || info) for counter = 1, 2, ...
struct HashInput {
    const SskdfCtx *c;
    bool counter_first;
};

// Callback for digest_counter_blocks, run for each block. It lists the pieces in hashing order and
// returns how many it set; the pieces point at the context's buffers and copy nothing.
size_t hash_pieces(void *arg, const unsigned char *cnt, kvrl::kdf::Piece *p) {
    const auto *in = static_cast<const HashInput *>(arg);
    const kvrl::kdf::Piece z{in->c->secret.data(), in->c->secret.size()};
    const kvrl::kdf::Piece counter{cnt, 4};
    p[0] = in->counter_first ? counter : z;
    p[1] = in->counter_first ? z : counter;
    p[2] = {in->c->info.data(), in->c->info.size()};
    return 3;
}

// The input record can live on this stack frame because the counter loop is finished when the call
// returns.
bool hash_kdm(const EVP_MD *md, const SskdfCtx &c, bool counter_first, unsigned char *out, size_t len) {
    HashInput in{&c, counter_first};
    return kvrl::kdf::digest_counter_blocks(md, hash_pieces, &in, out, len);
}

// The MAC form: MAC(salt, counter || Z || info) for counter = 1, 2, ...
bool mac_kdm(SskdfCtx &c, unsigned char *out, size_t len) {
    EVP_MAC_CTX *m = c.mac.get();
    size_t m_len = 0;
    if (c.kmac) {
        // A KMAC length must equal the derived length or be one of five fixed sizes. For len = 50,
        // an unset maclen gives one 50-byte block; maclen = 32 gives 32 bytes and then 18 from a
        // second block; maclen = 40 is refused.
        const size_t kmac_len = c.maclen != 0 ? c.maclen : len;
        if (kmac_len != len && kmac_len != 20 && kmac_len != 28 && kmac_len != 32 && kmac_len != 48 && kmac_len != 64) {
            return false;
        }
        char custom[] = "KDF";
        size_t sz = kmac_len;
        // The customisation string is passed with length 3, without its terminating NUL. The size
        // is set before the MAC size is queried below, since that query decides how the output is
        // cut into blocks.
        const KVRL_PARAM ps[] = {KVRL_PARAM_make_octet_string("custom", custom, 3), KVRL_PARAM_make_size_t("size", &sz),
                                 KVRL_PARAM_make_end()};
        if (EVP_MAC_CTX_set_params(m, ps) == 0) {
            return false;
        }
    }
    // The salt is the MAC key; the secret is only message data. Keying happens once, and each
    // block then works on a duplicate of m, so m keeps its freshly keyed state for the next
    // counter.
    if (EVP_MAC_init(m, c.salt.data(), c.salt.size(), nullptr) == 0 || (m_len = EVP_MAC_CTX_get_mac_size(m)) == 0) {
        return false;
    }
    Octets block;  // the last, partial block
    if (!block.zeroed(m_len)) {
        return false;
    }
    for (uint32_t counter = 1;; ++counter) {
        unsigned char cnt[4];
        kvrl::store_be32(cnt, counter);
        kvrl::kdf::MacCtx work(EVP_MAC_CTX_dup(m));
        if (!work || EVP_MAC_update(work.get(), cnt, 4) == 0 ||
            EVP_MAC_update(work.get(), c.secret.data(), c.secret.size()) == 0 ||
            EVP_MAC_update(work.get(), c.info.data(), c.info.size()) == 0) {
            return false;
        }
        size_t outl = 0;
        // A final call needs room for a whole MAC, so a short tail goes through block. With a
        // 32-byte MAC and len = 80, two rounds write straight to out, leaving 16; the third fills
        // block and 16 bytes are copied. With len = 64 the second round brings len to 0 and
        // returns below.
        if (m_len > len) {
            if (EVP_MAC_final(work.get(), block.data(), &outl, m_len) == 0) {
                return false;
            }
            std::memcpy(out, block.data(), len);
            return true;
        }
        if (EVP_MAC_final(work.get(), out, &outl, len) == 0) {
            return false;
        }
        out += m_len;
        len -= m_len;
        if (len == 0) {
            return true;
        }
    }
}

// The setter runs first because it also rejects a null context, before c is dereferenced here.
// Parameters given to derive stay in the context afterwards.
int sskdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<SskdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || sskdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->secret.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
    }
    // A loaded MAC selects the MAC form; without one the plain hash form further down is used.
    // Only HMAC and KMAC get through.
    if (c->mac) {
        size_t default_salt = 0;
        if (EVP_MAC_is_a(EVP_MAC_CTX_get0_mac(c->mac.get()), "HMAC") != 0) {
            if (c->digest.md() == nullptr) {
                return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
            }
            // Length of the all-zero salt used when none was given. HMAC pads a short key with
            // zeros up to its block size, so the digest size is enough here. KMAC takes a fixed
            // length by variant: 164 for KMAC128, 132 for KMAC256.
            default_salt = kvrl::kdf::md_size(c->digest.md());
            if (default_salt == 0) {
                return 0;
            }
        } else if (!c->kmac) {
            return KVRL_KDF_FAIL(PROV_R_UNSUPPORTED_MAC_TYPE);
        } else {
            default_salt = EVP_MAC_is_a(EVP_MAC_CTX_get0_mac(c->mac.get()), "KMAC128") != 0 ? 164 : 132;
        }
        if (c->salt.empty() && !c->salt.zeroed(default_salt)) {
            return 0;
        }
        // The limits are tested first, so mac_kdm does not run on a refused length; finish gets
        // the outcome in either case.
        return finish(in_limits(*c, len) && mac_kdm(*c, out, len), out, len);
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    return finish(in_limits(*c, len) && hash_kdm(c->digest.md(), *c, true, out, len), out, len);
}

int x963kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<SskdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || x963_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->secret.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SECRET);
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    // Passing false puts the secret ahead of the counter, which is what sets this hash loop apart
    // from the one in sskdf_derive.
    return finish(in_limits(*c, len) && hash_kdm(c->digest.md(), *c, false, out, len), out, len);
}

// "size": unbounded for KMAC, else the digest's size; without a digest the
// reason is raised and the answer is 0.
size_t sskdf_size(const SskdfCtx *c) {
    // Tested ahead of the digest, so a KMAC context without a digest gets an answer and no error
    // is raised.
    if (c->kmac) {
        return kvrl::kdf::kUnbounded;
    }
    if (c->digest.md() == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_MESSAGE_DIGEST);
        return 0;
    }
    return kvrl::kdf::md_size(c->digest.md());
}

// Serves both function tables. The callback reports success even for a size of 0, so a missing
// digest shows only through the value and the raised reason.
int sskdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    return vctx != nullptr ? kvrl::kdf::get_size(params,
                                                 [vctx](size_t &v) {
                                                     v = sskdf_size(static_cast<const SskdfCtx *>(vctx));
                                                     return true;
                                                 })
                           : 0;
}

const KVRL_PARAM *sskdf_settable(void *, void *) { return kSskdfSetList.data(); }
const KVRL_PARAM *x963_settable(void *, void *) { return kX963SetList.data(); }

using Fns = kvrl::kdf::Functions<SskdfCtx>;

}  // namespace

// Both tables use the same context type, constructor and getter; they differ in the derive,
// settable and setter entries.
KVRL_KDF_TABLE(kvrl_sskdf_functions, SskdfCtx, Fns::newctx, sskdf_derive, sskdf_settable, sskdf_set_ctx_params,
               kvrl::kdf::size_gettable, sskdf_get_ctx_params);

KVRL_KDF_TABLE(kvrl_x963_kdf_functions, SskdfCtx, Fns::newctx, x963kdf_derive, x963_settable, x963_set_ctx_params,
               kvrl::kdf::size_gettable, sskdf_get_ctx_params);
