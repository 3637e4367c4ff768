// HKDF (RFC 5869) in its three modes, with the digest chosen by parameter
// or fixed by the algorithm's name, and the TLS 1.3 key derivation (RFC
// 8446 section 7.1): HKDF-Expand-Label and the derive-then-extract step of
// the key schedule.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/evp.h"
#include "internal/hmac.h"
#include "kdf_tables.h"

#include <cstring>
#include <optional>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

enum Mode : int { kExtractAndExpand = 0, kExtractOnly = 1, kExpandOnly = 2 };

constexpr const char *kModeNames[] = {"EXTRACT_AND_EXPAND", "EXTRACT_ONLY", "EXPAND_ONLY"};

struct HkdfCtx {
    PROV_CTX *provctx;
    int mode = kExtractAndExpand;
    kvrl::kdf::Digest digest;
    Octets propq;  // the query the digest was fetched with, for the HMAC
    Octets salt;   // the HKDF salt, or the previous secret of TLS 1.3
    Octets key;
    Octets prefix;
    Octets label;
    Octets data;
    Octets info;
    bool fixed_digest = false;
    // HMAC over the digest, bound at the first use after the digest was
    // set.
    kvrl::kdf::Hmac hmac;
    // The HMAC keyed with key, kept for the expansions that follow while
    // neither the key nor the digest changes: a caller deriving several
    // labels from one secret (a traffic key and IV) keys it once.  Wiped
    // when it goes.
    std::optional<kvrl::kdf::HmacKey> keyed;

    explicit HkdfCtx(PROV_CTX *p) : provctx(p) {}
    void reset() {
        keyed.reset();
        mode = kExtractAndExpand;
        for (Octets *o : {&salt, &key, &prefix, &label, &data, &info}) {
            o->clear();
        }
        if (!fixed_digest) {
            kvrl_prov_digest_reset(&digest.held);
            propq.clear();
            hmac.reset();
        }
    }
    [[nodiscard]] bool copy_from(const HkdfCtx &s) {
        keyed.reset();  // keyed again on the copy's first use
        mode = s.mode;
        fixed_digest = s.fixed_digest;
        return digest.copy_from(s.digest) && hmac.copy_from(s.hmac) && propq.copy_from(s.propq) &&
               salt.copy_from(s.salt) && key.copy_from(s.key) && prefix.copy_from(s.prefix) &&
               label.copy_from(s.label) && data.copy_from(s.data) && info.copy_from(s.info);
    }
    [[nodiscard]] const char *query() const {
        return propq.present() ? reinterpret_cast<const char *>(propq.data()) : nullptr;
    }
};

enum Slot : size_t { kMode, kKey, kSalt, kProps, kDigest, kPrefix, kLabel, kData };

using kvrl::kdf::many;
using kvrl::kdf::one;

// Each key's row, written once; the decoders of the set calls and the
// settable lists are made of them, in the lists' order.
using Row = kvrl::params::Field<Located>;
constexpr Row kModeText = one<kMode>("mode", KVRL_PARAM_UTF8_TEXT, 0);
constexpr Row kModeInt = kvrl::params::also<Located>("mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Row kPropsRow = one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0);
constexpr Row kDigestRow = one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0);
constexpr Row kKeyRow = one<kKey>("key", KVRL_PARAM_OCTETS, 0);
constexpr Row kSaltRow = one<kSalt>("salt", KVRL_PARAM_OCTETS, 0);
constexpr Row kInfoRow = many("info", 5, KVRL_PARAM_OCTETS);

constexpr Row kHkdfSet[] = {kModeText, kModeInt, kPropsRow, kDigestRow, kKeyRow, kSaltRow, kInfoRow};
constexpr auto kHkdfSetList = kvrl::params::describe(kHkdfSet);
// The fixed-digest names locate "digest" only to refuse it, and ignore
// "properties".
constexpr Row kFixedSet[] = {kModeText, kModeInt, kKeyRow, kSaltRow, kInfoRow, kDigestRow};
constexpr auto kFixedSetList = kvrl::params::describe_first<5>(kFixedSet);
constexpr Row kTls13Set[] = {
    kModeText,
    kModeInt,
    kPropsRow,
    kDigestRow,
    kKeyRow,
    kSaltRow,
    one<kPrefix>("prefix", KVRL_PARAM_OCTETS, 0),
    one<kLabel>("label", KVRL_PARAM_OCTETS, 0),
    one<kData>("data", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kTls13SetList = kvrl::params::describe(kTls13Set);

bool set_mode(HkdfCtx &c, const KVRL_PARAM &p) {
    int mode = -1;
    if (p.data_type == KVRL_PARAM_UTF8_TEXT) {
        const char *text = nullptr;
        if (KVRL_PARAM_get_utf8_string_ptr(&p, &text) != 0 && text != nullptr) {
            for (int m = 0; m < 3; ++m) {
                mode = KOVREL_str_compare_nocase(text, kModeNames[m]) == 0 ? m : mode;
            }
        }
    } else if (KVRL_PARAM_get_int(&p, &mode) == 0) {
        mode = -1;
    }
    if (mode < kExtractAndExpand || mode > kExpandOnly) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_MODE);
    }
    c.mode = mode;
    return true;
}

bool common_set(HkdfCtx &c, const Located &l) {
    if (l.at[kDigest] != nullptr || l.at[kKey] != nullptr) {
        c.keyed.reset();
    }
    if (const KVRL_PARAM *d = l.at[kDigest]; d != nullptr) {
        c.hmac.reset();
        const bool loaded = kvrl::kdf::load_digest(c.digest, d, l.at[kProps], kvrl::kdf::libctx_of(c.provctx));
        // The HMAC over this digest is fetched with the same query.
        const char *q = nullptr;
        c.propq.clear();
        if (l.at[kProps] != nullptr && KVRL_PARAM_get_utf8_string_ptr(l.at[kProps], &q) != 0 && q != nullptr &&
            !c.propq.assign(q, std::strlen(q) + 1)) {
            return false;
        }
        if (!loaded) {
            return false;
        }
    }
    if (l.at[kMode] != nullptr && !set_mode(c, *l.at[kMode])) {
        return false;
    }
    if (l.at[kKey] != nullptr && !c.key.set(*l.at[kKey])) {
        return false;
    }
    if (l.at[kSalt] != nullptr && !c.salt.set(*l.at[kSalt])) {
        return false;
    }
    return l.nmany == 0 || c.info.join(l.many, l.nmany);
}

int hkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    return c != nullptr && kvrl::kdf::locate(params, kHkdfSet, l) && common_set(*c, l) ? 1 : 0;
}

int hkdf_fixed_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kFixedSet, l)) {
        return 0;
    }
    if (l.at[kDigest] != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_UNSUPPORTED, "param %s is unsupported", l.at[kDigest]->key);
        return 0;
    }
    return common_set(*c, l) ? 1 : 0;
}

int tls13_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kTls13Set, l) || !common_set(*c, l)) {
        return 0;
    }
    if (c->mode == kExtractAndExpand) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_MODE);
    }
    if ((l.at[kPrefix] != nullptr && !c->prefix.set(*l.at[kPrefix])) ||
        (l.at[kLabel] != nullptr && !c->label.set(*l.at[kLabel])) ||
        (l.at[kData] != nullptr && !c->data.set(*l.at[kData]))) {
        return 0;
    }
    return 1;
}

// The context's HMAC keyed with key (an absent key is the empty one).
bool keyed_hmac(HkdfCtx &c, kvrl::kdf::HmacKey &k, const unsigned char *key, size_t keylen) {
    return c.hmac.bind(kvrl::kdf::libctx_of(c.provctx), c.query(), c.digest.md()) && k.set(c.hmac, key, keylen);
}

// HKDF-Extract: HMAC(salt, ikm) into out, which must be the digest's size.
bool extract(HkdfCtx &c, const unsigned char *salt, size_t salt_len, const unsigned char *ikm, size_t ikm_len,
             unsigned char *out, size_t len) {
    const size_t n = kvrl::kdf::md_size(c.digest.md());
    if (n == 0) {
        return false;
    }
    if (len != n) {
        return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
    }
    kvrl::kdf::HmacKey k;
    const kvrl::kdf::Piece piece{ikm, ikm_len};
    size_t outl = 0;
    return keyed_hmac(c, k, salt, salt_len) && k.mac(&piece, 1, out, len, &outl) && outl == n;
}

// HKDF-Expand: T(i) = HMAC(prk, T(i-1) || info || i), at most 255 blocks,
// all under one keying; the info is given in up to kInfoPieces pieces.
constexpr size_t kInfoPieces = 5;

bool expand_keyed(HkdfCtx &c, const kvrl::kdf::HmacKey &k, const kvrl::kdf::Piece *info, size_t ninfo,
                  unsigned char *out, size_t len) {
    const size_t n = kvrl::kdf::md_size(c.digest.md());
    if (n == 0 || out == nullptr || (len + n - 1) / n > 255 || ninfo > kInfoPieces) {
        return false;
    }
    kvrl::Wiped<unsigned char[64]> t;
    unsigned char counter = 0;
    kvrl::kdf::Piece pieces[kInfoPieces + 2] = {{t.v, 0}};
    for (size_t i = 0; i < ninfo; ++i) {
        pieces[1 + i] = info[i];
    }
    pieces[1 + ninfo] = {&counter, 1};
    for (size_t done = 0; done < len;) {
        ++counter;
        size_t outl = 0;
        if (!k.mac(pieces, ninfo + 2, t.v, sizeof t.v, &outl) || outl != n) {
            return false;
        }
        pieces[0].len = n;  // T(i) leads the next block
        const size_t take = len - done < n ? len - done : n;
        std::memcpy(out + done, t.v, take);
        done += take;
    }
    return true;
}

bool expand(HkdfCtx &c, const unsigned char *prk, size_t prk_len, const kvrl::kdf::Piece *info, size_t ninfo,
            unsigned char *out, size_t len) {
    kvrl::kdf::HmacKey k;
    return keyed_hmac(c, k, prk, prk_len) && expand_keyed(c, k, info, ninfo, out, len);
}

bool expand(HkdfCtx &c, const unsigned char *prk, size_t prk_len, const Octets &info, unsigned char *out, size_t len) {
    const kvrl::kdf::Piece piece{info.data(), info.size()};
    return expand(c, prk, prk_len, &piece, 1, out, len);
}

// HKDF-Expand-Label (RFC 8446 section 7.1): the HkdfLabel is the output
// length (2 bytes), prefix and label behind a 1-byte length, and the
// context behind a 1-byte length.  It goes to HKDF-Expand in its pieces,
// so the context (a transcript hash) is copied nowhere.
bool expand_label(HkdfCtx &c, const kvrl::kdf::HmacKey &k, const unsigned char *data, size_t data_len,
                  unsigned char *out, size_t len) {
    const size_t label_len = c.prefix.size() + c.label.size();
    if (len > 0xFFFF || label_len > 0xFF || data_len > 0xFF) {
        return false;
    }
    const unsigned char head[3] = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len),
                                   static_cast<unsigned char>(label_len)};
    const unsigned char data_head = static_cast<unsigned char>(data_len);
    const kvrl::kdf::Piece info[] = {
        {head, sizeof head}, {c.prefix.data(), c.prefix.size()}, {c.label.data(), c.label.size()}, {&data_head, 1},
        {data, data_len},
    };
    return expand_keyed(c, k, info, 5, out, len);
}

bool expand_label(HkdfCtx &c, const unsigned char *secret, size_t secret_len, const unsigned char *data,
                  size_t data_len, unsigned char *out, size_t len) {
    kvrl::kdf::HmacKey k;
    return keyed_hmac(c, k, secret, secret_len) && expand_label(c, k, data, data_len, out, len);
}

// HKDF-Expand-Label under the context's key, keying the HMAC only when the
// key or digest changed since the last one.
bool expand_label_under_key(HkdfCtx &c, const unsigned char *data, size_t data_len, unsigned char *out, size_t len) {
    if (!c.keyed) {
        c.keyed.emplace();
        if (!keyed_hmac(c, *c.keyed, c.key.data(), c.key.size())) {
            c.keyed.reset();
            return false;
        }
    }
    return expand_label(c, *c.keyed, data, data_len, out, len);
}

int hkdf_derive_with(HkdfCtx *c, unsigned char *out, size_t len, const KVRL_PARAM params[],
                     int (*set)(void *, const KVRL_PARAM[])) {
    if (!kvrl_prov_is_running() || c == nullptr || set(c, params) == 0) {
        return 0;
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    if (!c->key.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
    }
    if (len == 0) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    switch (c->mode) {
    case kExtractOnly:
        return extract(*c, c->salt.data(), c->salt.size(), c->key.data(), c->key.size(), out, len) ? 1 : 0;
    case kExpandOnly:
        return kvrl::kdf::finish(expand(*c, c->key.data(), c->key.size(), c->info, out, len), out, len);
    default: {
        const size_t n = kvrl::kdf::md_size(c->digest.md());
        kvrl::Wiped<unsigned char[64]> prk;
        const bool ok = n > 0 && n <= sizeof prk.v &&
                        extract(*c, c->salt.data(), c->salt.size(), c->key.data(), c->key.size(), prk.v, n) &&
                        expand(*c, prk.v, n, c->info, out, len);
        return kvrl::kdf::finish(ok, out, len);
    }
    }
}

int hkdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    return hkdf_derive_with(static_cast<HkdfCtx *>(vctx), out, len, params, hkdf_set_ctx_params);
}

// The fixed-digest names apply a derive's parameters as their set call
// does, so that "digest" is refused here too.
int hkdf_fixed_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    return hkdf_derive_with(static_cast<HkdfCtx *>(vctx), out, len, params, hkdf_fixed_set_ctx_params);
}

// The digest of the empty string, on the HMAC's core where it runs on one
// (no digest context is needed then).
bool empty_digest(HkdfCtx &c, const EVP_MD *md, unsigned char *out, unsigned int *len) {
    if (c.hmac.bind(kvrl::kdf::libctx_of(c.provctx), c.query(), md) && c.hmac.core() != nullptr) {
        const kvrl::hmac::Core &core = *c.hmac.core();
        kvrl::hmac::CoreState s;
        core.init(s);
        core.final(s, out);
        *len = core.size;
        return true;
    }
    return EVP_Digest("", 0, out, len, md, nullptr) != 0;
}

int tls13_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || tls13_set_ctx_params(c, params) == 0) {
        return 0;
    }
    const EVP_MD *md = c->digest.md();
    if (md == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    if (c->mode == kExpandOnly) {
        return c->key.present() &&
                       kvrl::kdf::finish(expand_label_under_key(*c, c->data.data(), c->data.size(), out, len), out,
                                         len) == 1
                   ? 1
                   : 0;
    }
    const size_t n = kvrl::kdf::md_size(md);
    if (n == 0 || n > 64) {
        return 0;
    }
    kvrl::Wiped<unsigned char[64]> previous;  // the derived secret, or zeros
    kvrl::Wiped<unsigned char[64]> zeros;
    if (c->salt.present()) {
        unsigned char empty_hash[64];
        unsigned int hn = 0;
        if (!empty_digest(*c, md, empty_hash, &hn) ||
            !expand_label(*c, c->salt.data(), c->salt.size(), empty_hash, hn, previous.v, n)) {
            return 0;
        }
    }
    const unsigned char *ikm = c->key.present() ? c->key.data() : zeros.v;
    const size_t ikm_len = c->key.present() ? c->key.size() : n;
    return extract(*c, previous.v, n, ikm, ikm_len, out, len) ? 1 : 0;
}

bool size_of(const void *vctx, size_t *v) {
    const auto *c = static_cast<const HkdfCtx *>(vctx);
    if (c->mode != kExtractOnly) {
        *v = kvrl::kdf::kUnbounded;
        return true;
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    *v = kvrl::kdf::md_size(c->digest.md());
    return *v != 0;
}

enum GetSlot : size_t { kGetSize, kGetDigest, kGetMode, kGetSalt, kGetInfo };

constexpr kvrl::params::Field<Located> kGet[] = {
    one<kGetSize>("size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    one<kGetMode>("mode", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::params::also<Located>("mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    one<kGetDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    one<kGetSalt>("salt", KVRL_PARAM_OCTETS, 0),
    one<kGetInfo>("info", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kGetList = kvrl::params::describe(kGet);

KVRL_PARAM *out(const KVRL_PARAM *p) { return const_cast<KVRL_PARAM *>(p); }

int hkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *c = static_cast<const HkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kGet, l)) {
        return 0;
    }
    if (const KVRL_PARAM *p = l.at[kGetSize]; p != nullptr) {
        size_t v = 0;
        if (!size_of(c, &v) || !kvrl::kdf::answer_size(*p, v)) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetDigest]; p != nullptr) {
        if (c->digest.md() == nullptr || KVRL_PARAM_set_utf8_string(out(p), EVP_MD_get0_name(c->digest.md())) == 0) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetMode]; p != nullptr) {
        const int ok = p->data_type == KVRL_PARAM_UTF8_TEXT ? KVRL_PARAM_set_utf8_string(out(p), kModeNames[c->mode])
                                                            : KVRL_PARAM_set_int(out(p), c->mode);
        if (ok == 0) {
            return 0;
        }
    }
    // Unset or empty: a returned size of 0.
    static constexpr unsigned char kNothing = 0;
    for (const auto &[slot, value] : {std::pair{kGetSalt, &c->salt}, std::pair{kGetInfo, &c->info}}) {
        const KVRL_PARAM *p = l.at[slot];
        if (p != nullptr &&
            KVRL_PARAM_set_octet_string(out(p), value->empty() ? &kNothing : value->data(), value->size()) == 0) {
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *hkdf_settable(void *, void *) { return kHkdfSetList.data(); }
const KVRL_PARAM *hkdf_fixed_settable(void *, void *) { return kFixedSetList.data(); }
const KVRL_PARAM *tls13_settable(void *, void *) { return kTls13SetList.data(); }
const KVRL_PARAM *hkdf_gettable(void *, void *) { return kGetList.data(); }

using Fns = kvrl::kdf::Functions<HkdfCtx>;

// A context whose digest is fixed by the algorithm's name.
template <const char *Digest>
void *fixed_newctx(void *provctx) {
    auto *c = static_cast<HkdfCtx *>(Fns::newctx(provctx));
    if (c == nullptr) {
        return nullptr;
    }
    c->fixed_digest = true;
    if (kvrl_prov_digest_fetch(&c->digest.held, kvrl::kdf::libctx_of(c->provctx), Digest, nullptr) == nullptr) {
        Fns::freectx(c);
        return nullptr;
    }
    return c;
}

constexpr char kSha256[] = "SHA256";
constexpr char kSha384[] = "SHA384";
constexpr char kSha512[] = "SHA512";

}  // namespace

KVRL_KDF_TABLE(kvrl_hkdf_functions, HkdfCtx, Fns::newctx, hkdf_derive, hkdf_settable, hkdf_set_ctx_params,
               hkdf_gettable, hkdf_get_ctx_params);
KVRL_KDF_TABLE(kvrl_hkdf_sha256_functions, HkdfCtx, fixed_newctx<kSha256>, hkdf_fixed_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
KVRL_KDF_TABLE(kvrl_hkdf_sha384_functions, HkdfCtx, fixed_newctx<kSha384>, hkdf_fixed_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
KVRL_KDF_TABLE(kvrl_hkdf_sha512_functions, HkdfCtx, fixed_newctx<kSha512>, hkdf_fixed_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
bool kvrl::hmac::is_own_tls13_kdf(const EVP_KDF *kdf) noexcept {
    return kdf != nullptr && kdf->derive == &tls13_derive;
}

KVRL_KDF_TABLE(kvrl_tls13_kdf_functions, HkdfCtx, Fns::newctx, tls13_derive, tls13_settable, tls13_set_ctx_params,
               hkdf_gettable, hkdf_get_ctx_params);
