// HKDF (RFC 5869) in its three modes, with the digest chosen by parameter
// or fixed by the algorithm's name, and the TLS 1.3 key derivation (RFC
// 8446 section 7.1): HKDF-Expand-Label and the derive-then-extract step of
// the key schedule.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/evp.h"
#include "internal/hmac.h"
#include "internal/packet.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// An integer "mode" parameter carries these values directly, so they are part of the interface.
enum Mode : int { kExtractAndExpand = 0, kExtractOnly = 1, kExpandOnly = 2 };

// Indexed by Mode, both when parsing a name and when answering one, so the order must match the
// enum.
constexpr const char *kModeNames[] = {"EXTRACT_AND_EXPAND", "EXTRACT_ONLY", "EXPAND_ONLY"};

// One context serves plain HKDF, the fixed-digest names and TLS 1.3. prefix, label and data are
// set through the TLS 1.3 calls alone, and info through the others.
struct HkdfCtx {
    PROV_CTX *provctx;
    // TLS 1.3 refuses this default, so its callers have to choose another mode before anything can
    // be derived.
    int mode = kExtractAndExpand;
    kvrl::kdf::Digest digest;
    Octets salt;  // the HKDF salt, or the previous secret of TLS 1.3
    Octets key;
    Octets prefix;
    Octets label;
    Octets data;
    Octets info;
    // Set by fixed_newctx. It makes reset keep the digest, which the fixed names' set call would
    // not let the caller load again.
    bool fixed_digest = false;

    explicit HkdfCtx(PROV_CTX *p) : provctx(p) {}
    void reset() {
        mode = kExtractAndExpand;
        // Clearing makes a field absent, which differs from empty: the derives test present() to
        // tell a missing key or salt from one of length 0.
        for (Octets *o : {&salt, &key, &prefix, &label, &data, &info}) {
            o->clear();
        }
        if (!fixed_digest) {
            kvrl_prov_digest_reset(&digest.held);
        }
    }
    [[nodiscard]] bool copy_from(const HkdfCtx &s) {
        // The copy stops at the first field that fails and leaves the target partly filled, so the
        // caller must discard it on false.
        mode = s.mode;
        fixed_digest = s.fixed_digest;
        return digest.copy_from(s.digest) && salt.copy_from(s.salt) && key.copy_from(s.key) &&
               prefix.copy_from(s.prefix) && label.copy_from(s.label) && data.copy_from(s.data) &&
               info.copy_from(s.info);
    }
};

// Indexes into Located::at, shared by the three set tables so that hkdf_common_set_ctx_params can
// read any of them. A slot whose row is missing from a table stays null.
enum Slot : size_t { kMode, kKey, kSalt, kProps, kDigest, kPrefix, kLabel, kData };

using kvrl::kdf::many;
using kvrl::kdf::one;

// Each key's row, written once; the decoders of the set calls and the
// settable lists are made of them, in the lists' order.
using Row = kvrl::params::Field<Located>;
constexpr Row kModeText = one<kMode>("mode", KVRL_PARAM_UTF8_TEXT, 0);
// The mode may come as text or as an integer; mode_of tells them apart by the entry's data type.
constexpr Row kModeInt = kvrl::params::also<Located>("mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Row kPropsRow = one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0);
constexpr Row kDigestRow = one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0);
constexpr Row kKeyRow = one<kKey>("key", KVRL_PARAM_OCTETS, 0);
constexpr Row kSaltRow = one<kSalt>("salt", KVRL_PARAM_OCTETS, 0);
constexpr Row kInfoRow = many("info", 5, KVRL_PARAM_OCTETS);

constexpr Row kHkdfSet[] = {kModeText, kModeInt, kKeyRow, kSaltRow, kPropsRow, kDigestRow, kInfoRow};
constexpr auto kHkdfSetList = kvrl::params::describe(kHkdfSet);
// The fixed-digest names locate "digest" only to refuse it, and ignore
// "properties".
constexpr Row kFixedSet[] = {kModeText, kModeInt, kKeyRow, kSaltRow, kInfoRow, kDigestRow};
// The advertised list stops after five rows, so "digest" is recognised but not offered as
// settable. Its row must therefore remain the last one.
constexpr auto kFixedSetList = kvrl::params::describe_first<5>(kFixedSet);
constexpr Row kTls13Set[] = {
    kModeText,
    kModeInt,
    kKeyRow,
    kSaltRow,
    kPropsRow,
    kDigestRow,
    one<kPrefix>("prefix", KVRL_PARAM_OCTETS, 0),
    one<kLabel>("label", KVRL_PARAM_OCTETS, 0),
    one<kData>("data", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kTls13SetList = kvrl::params::describe(kTls13Set);

// The old value goes (wiped), then the entry's is copied.
[[nodiscard]] bool replace(Octets &o, const KVRL_PARAM &p) {
    // Clearing first means a failed copy leaves the field absent rather than holding the old
    // value.
    o.clear();
    return o.set(p);
}

// The mode an entry names, or -1.
int mode_of(const KVRL_PARAM &p) {
    // Starting from -1 makes an unknown name or an unreadable text fail without a separate flag.
    int mode = -1;
    if (p.data_type == KVRL_PARAM_UTF8_TEXT) {
        const char *text = nullptr;
        if (KVRL_PARAM_get_utf8_string_ptr(&p, &text) != 0 && text != nullptr) {
            for (int m = 0; m < 3; ++m) {
                // The comparison ignores case, so "expand_only" gives 2. A name that does not
                // match leaves the mode found so far.
                mode = KOVREL_str_compare_nocase(text, kModeNames[m]) == 0 ? m : mode;
            }
        }
    } else if (KVRL_PARAM_get_int(&p, &mode) == 0) {
        mode = -1;
    }
    // An integer outside 0 to 2 also becomes -1, which keeps later lookups in kModeNames within
    // the array.
    return mode < kExtractAndExpand || mode > kExpandOnly ? -1 : mode;
}

// Applies the entries common to all variants: digest, mode, key, salt and info, in that order.
// Values applied before a failing entry stay in the context.
int hkdf_common_set_ctx_params(HkdfCtx *c, const Located *l) {
    // "properties" is consulted when a "digest" comes in the same array; on its own it changes
    // nothing.
    if (const KVRL_PARAM *d = l->at[kDigest]; d != nullptr) {
        if (kvrl_prov_digest_load_from_params(&c->digest.held, d, l->at[kProps], kvrl::kdf::libctx_of(c->provctx)) ==
            0) {
            return 0;
        }
        // A refused digest stays loaded.
        if (c->digest.md() != nullptr && EVP_MD_xof(c->digest.md()) != 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
            return 0;
        }
    }
    if (l->at[kMode] != nullptr) {
        const int mode = mode_of(*l->at[kMode]);
        if (mode < 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
            return 0;
        }
        c->mode = mode;
    }
    // A new key or salt replaces the old one first: a value that cannot
    // be taken leaves none.
    if (l->at[kKey] != nullptr && !replace(c->key, *l->at[kKey])) {
        return 0;
    }
    if (l->at[kSalt] != nullptr && !replace(c->salt, *l->at[kSalt])) {
        return 0;
    }
    // The "info" entries of one array are joined into a single octet string. An array without any
    // leaves the stored info alone.
    return l->nmany == 0 || c->info.join(l->many, l->nmany) ? 1 : 0;
}

int hkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    // Decoding finishes before anything is applied, so a decoding error leaves the context as it
    // was.
    return c != nullptr && kvrl::kdf::locate(params, kHkdfSet, l, "hkdf_set_ctx_params_decoder") &&
                   hkdf_common_set_ctx_params(c, &l)
               ? 1
               : 0;
}

// The fixed-digest names' decoder: a "digest" is refused as part of the
// decoding, so nothing is applied.
[[nodiscard]] bool hkdf_fixed_digest_set_ctx_params_decoder(const KVRL_PARAM params[], Located &l) {
    static constexpr char kDecoder[] = "hkdf_fixed_digest_set_ctx_params_decoder";
    if (!kvrl::kdf::locate(params, kFixedSet, l, kDecoder)) {
        return false;
    }
    // The error names this decoder instead of the calling function, and carries the refused key.
    if (l.at[kDigest] != nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, ERR_R_UNSUPPORTED, __FILE__, __LINE__, kDecoder, "param %s is unsupported",
                       l.at[kDigest]->key);
        return false;
    }
    return true;
}

int hkdf_fixed_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    return c != nullptr && hkdf_fixed_digest_set_ctx_params_decoder(params, l) && hkdf_common_set_ctx_params(c, &l) ? 1
                                                                                                                    : 0;
}

int kdf_tls1_3_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kTls13Set, l, "kdf_tls1_3_set_ctx_params_decoder") ||
        !hkdf_common_set_ctx_params(c, &l)) {
        return 0;
    }
    // Checked on the resulting mode, not on the entry, so a fresh context fails until some call
    // names a mode. The digest, key and salt of this array have already been applied at this
    // point.
    if (c->mode == kExtractAndExpand) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_MODE);
    }
    if ((l.at[kPrefix] != nullptr && !replace(c->prefix, *l.at[kPrefix])) ||
        (l.at[kLabel] != nullptr && !replace(c->label, *l.at[kLabel])) ||
        (l.at[kData] != nullptr && !replace(c->data, *l.at[kData]))) {
        return 0;
    }
    return 1;
}

// HKDF-Extract: HMAC(salt, key) into out, which must be the digest's size
// (an unset salt passes no key, an empty one a key of length 0).
int HKDF_Extract(KVRL_LIB_CTX *libctx, const EVP_MD *md, const unsigned char *salt, size_t salt_len,
                 const unsigned char *key, size_t key_len, unsigned char *out, size_t out_len) {
    // A size of zero or less means there is no usable digest length, and the comparison below
    // would then be meaningless.
    const int n = EVP_MD_get_size(md);
    if (n <= 0) {
        return 0;
    }
    // Extract gives exactly one HMAC value: with SHA-256 out_len must be 32, and neither shorter
    // nor longer buffers are accepted.
    if (out_len != static_cast<size_t>(n)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
        return 0;
    }
    static constexpr unsigned char kNoData = 0;
    // HMAC's key is the salt and its message is the input key. A null key pointer is replaced by
    // the address of a dummy byte, so the MAC gets a non-null message even when its length is 0.
    return EVP_Q_mac(libctx, "HMAC", nullptr, EVP_MD_get0_name(md), nullptr, salt, salt_len,
                     key != nullptr ? key : &kNoData, key_len, out, out_len, nullptr) != nullptr
               ? 1
               : 0;
}

// HKDF-Expand: T(i) = HMAC(prk, T(i-1) || info || i), at most 255 blocks,
// under one keying of the HMAC.
int hkdf_expand_prk(const EVP_MD *md, const unsigned char *prk, size_t prk_len, const unsigned char *info,
                    size_t info_len, unsigned char *okm, size_t okm_len) {
    const int sn = EVP_MD_get_size(md);
    if (sn <= 0) {
        return 0;
    }
    const size_t n = static_cast<size_t>(sn);
    // Rounds up to whole blocks. The counter is a single byte, so SHA-256 can give at most 255 *
    // 32 = 8160 bytes.
    if ((okm_len + n - 1) / n > 255 || okm == nullptr) {
        return 0;
    }
    HMAC_CTX *hmac = kvrl_hmac_ctx_new();
    if (hmac == nullptr) {
        return 0;
    }
    // Holds one whole T(i), so the digest's size must not exceed 64 bytes.
    kvrl::Wiped<unsigned char[64]> prev;
    bool ok = kvrl_hmac_init(hmac, prk, static_cast<int>(prk_len), md, nullptr) != 0;
    size_t done = 0;
    // Counting starts at 1 as the standard requires. The limit above keeps i within 255, so the
    // cast to one byte loses nothing.
    for (unsigned int i = 1; ok && done < okm_len; ++i) {
        const unsigned char ctr = static_cast<unsigned char>(i);
        unsigned int outl = 0;
        // The first round has no previous block and uses the keying done above. Later rounds
        // restart the HMAC with a null key, which keeps that key, and feed T(i-1) first.
        ok = (i == 1 ||
              (kvrl_hmac_init(hmac, nullptr, 0, nullptr, nullptr) != 0 && kvrl_hmac_update(hmac, prev.v, n) != 0)) &&
             (info == nullptr || info_len == 0 || kvrl_hmac_update(hmac, info, info_len) != 0) &&
             kvrl_hmac_update(hmac, &ctr, 1) != 0 && kvrl_hmac_final(hmac, prev.v, &outl) != 0;
        if (ok) {
            // The last block is cut to what is still missing. For 42 bytes with SHA-256 the rounds
            // copy 32 and then 10 bytes.
            const size_t take = okm_len - done < n ? okm_len - done : n;
            std::memcpy(okm + done, prev.v, take);
            done += take;
        }
    }
    kvrl_hmac_ctx_free(hmac);
    // On failure okm may already hold earlier blocks, so callers must go by the result and not by
    // the buffer's content.
    return ok ? 1 : 0;
}

// HKDF-Expand-Label (RFC 8446 section 7.1): the HkdfLabel is the output
// length (2 bytes), prefix and label behind a 1-byte length, and the
// context behind a 1-byte length.
int kdf_tls1_3_expand_label(const EVP_MD *md, const unsigned char *secret, size_t secret_len,
                            const unsigned char *prefix, size_t prefix_len, const unsigned char *label,
                            size_t label_len, const unsigned char *data, size_t data_len, unsigned char *out,
                            size_t out_len) {
    // The two one-byte lengths can describe at most 255 bytes each, so the largest label is 2 + 1
    // + 255 + 1 + 255 = 514 bytes and fits easily.
    unsigned char hkdflabel[2048];
    size_t hkdflabel_len = 0;
    KVRL_PKT_WRITER pkt;
    if (kvrl_pkt_writer_init_fixed(&pkt, hkdflabel, sizeof hkdflabel, 0) == 0) {
        return 0;
    }
    // For 32 bytes of output, prefix "tls13 ", label "derived" and a 32-byte hash, this writes 00
    // 20, 0D, the 13 characters, 20 and the hash: 49 bytes. Prefix and label share one length
    // because the sub-packet stays open across both.
    if (kvrl_pkt_writer_put_uint(&pkt, out_len, 2) == 0 || kvrl_pkt_writer_open_sub_len(&pkt, 1) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, prefix, prefix_len) == 0 ||
        kvrl_pkt_writer_put_data(&pkt, label, label_len) == 0 || kvrl_pkt_writer_close_sub(&pkt) == 0 ||
        kvrl_pkt_writer_put_prefixed(&pkt, data, data == nullptr ? 0 : data_len, 1) == 0 ||
        kvrl_pkt_writer_total(&pkt, &hkdflabel_len) == 0 || kvrl_pkt_writer_finish(&pkt) == 0) {
        // Once the writer is set up, a failure has to discard it; success ends with finish
        // instead.
        kvrl_pkt_writer_discard(&pkt);
        return 0;
    }
    // The encoded label takes the place of info in the ordinary expand step.
    return hkdf_expand_prk(md, secret, secret_len, hkdflabel, hkdflabel_len, out, out_len);
}

// The derive of "HKDF" and of the fixed-digest names: its parameters go
// through the rules of "HKDF", so a "digest" given here is taken by a
// fixed-digest name too.
int kdf_hkdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    // The parameters are stored first, so a digest or key may be given in the derive call itself
    // and is seen by the checks below.
    if (!kvrl_prov_is_running() || c == nullptr || hkdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (c->digest.md() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    // Tests for presence, not length: a key that was set to an empty string is accepted.
    if (!c->key.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
    }
    if (len == 0) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    KVRL_LIB_CTX *libctx = kvrl::kdf::libctx_of(c->provctx);
    const EVP_MD *md = c->digest.md();
    // A missing salt is passed as null and an empty one as a pointer with length 0.
    const unsigned char *salt = c->salt.present() ? c->salt.data() : nullptr;
    switch (c->mode) {
    case kExtractOnly:
        // Extract-only ignores info, and len must equal the digest's size.
        return HKDF_Extract(libctx, md, salt, c->salt.size(), c->key.data(), c->key.size(), out, len);
    case kExpandOnly:
        // Expand-only uses the key directly as the pseudo-random key and ignores the salt.
        return kvrl::kdf::finish(
            hkdf_expand_prk(md, c->key.data(), c->key.size(), c->info.data(), c->info.size(), out, len) != 0, out, len);
    default: {
        const size_t n = kvrl::kdf::md_size(md);
        kvrl::Wiped<unsigned char[64]> prk;
        // The size test comes first, so nothing is written to prk for a digest that would not fit
        // its 64 bytes. Expand runs only if extract succeeded.
        const bool ok = n > 0 && n <= sizeof prk.v &&
                        HKDF_Extract(libctx, md, salt, c->salt.size(), c->key.data(), c->key.size(), prk.v, n) != 0 &&
                        hkdf_expand_prk(md, prk.v, n, c->info.data(), c->info.size(), out, len) != 0;
        return kvrl::kdf::finish(ok, out, len);
    }
    }
}

int kdf_tls1_3_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<HkdfCtx *>(vctx);
    // The set call also rejects a null context, so c can be used freely from here on. It runs the
    // mode check too, which leaves expand-only and extract-only below.
    if (!kvrl_prov_is_running() || kdf_tls1_3_set_ctx_params(c, params) == 0) {
        return 0;
    }
    const EVP_MD *md = c->digest.md();
    if (md == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_MESSAGE_DIGEST);
    }
    // Expand-only is HKDF-Expand-Label with the key as the secret and data as the context. A
    // missing key fails.
    if (c->mode == kExpandOnly) {
        return c->key.present() &&
                       kvrl::kdf::finish(kdf_tls1_3_expand_label(md, c->key.data(), c->key.size(), c->prefix.data(),
                                                                 c->prefix.size(), c->label.data(), c->label.size(),
                                                                 c->data.data(), c->data.size(), out, len) != 0,
                                         out, len) == 1
                   ? 1
                   : 0;
    }
    // previous and zeros are 64 bytes each, so larger digests are refused before either is used
    // with length n.
    const size_t n = kvrl::kdf::md_size(md);
    if (n == 0 || n > 64) {
        return 0;
    }
    kvrl::Wiped<unsigned char[64]> previous;  // the pre-extract secret, or zeros
    // Must start out zeroed, since it stands in for a missing key below; previous does the same
    // for a missing salt.
    kvrl::Wiped<unsigned char[64]> zeros;
    // The salt is the secret of the preceding key-schedule stage. It is not used as it is but
    // first expanded with the label and the hash of an empty message; the caller's data plays no
    // part here.
    if (c->salt.present()) {
        unsigned char empty_hash[EVP_MAX_MD_SIZE];
        unsigned int hn = 0;
        if (EVP_Digest("", 0, empty_hash, &hn, md, nullptr) == 0 ||
            !kdf_tls1_3_expand_label(md, c->salt.data(), c->salt.size(), c->prefix.data(), c->prefix.size(),
                                     c->label.data(), c->label.size(), empty_hash, hn, previous.v, n)) {
            return 0;
        }
    }
    // Without a key the input is n zero bytes, not an empty string, as the TLS 1.3 schedule
    // prescribes when a stage has no secret to add.
    const unsigned char *ikm = c->key.present() ? c->key.data() : zeros.v;
    const size_t ikm_len = c->key.present() ? c->key.size() : n;
    // len must be the digest's size, which HKDF_Extract checks.
    return HKDF_Extract(kvrl::kdf::libctx_of(c->provctx), md, previous.v, n, ikm, ikm_len, out, len);
}

// The "size" answer: the digest's size in extract-only mode, any length
// otherwise; 0 when it cannot be known.
size_t kdf_hkdf_size(const HkdfCtx *c) {
    // In the expanding modes the limit depends on the digest, but the answer is simply unbounded;
    // the expand step checks the real limit.
    if (c->mode != kExtractOnly) {
        return kvrl::kdf::kUnbounded;
    }
    if (c->digest.md() == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_MESSAGE_DIGEST);
        return 0;
    }
    return kvrl::kdf::md_size(c->digest.md());
}

// These number the same Located::at array as Slot but differently: slot 1 is the digest here and
// the key there. Each set must be used with its own table.
enum GetSlot : size_t { kGetSize, kGetDigest, kGetMode, kGetSalt, kGetInfo };

constexpr kvrl::params::Field<Located> kGet[] = {
    one<kGetSize>("size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    one<kGetDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    one<kGetMode>("mode", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::params::also<Located>("mode", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    one<kGetSalt>("salt", KVRL_PARAM_OCTETS, 0),
    one<kGetInfo>("info", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kGetList = kvrl::params::describe(kGet);

// The shared decoder hands back const entries. In a get call the caller's array is writable, so
// the cast merely restores that.
KVRL_PARAM *out(const KVRL_PARAM *p) { return const_cast<KVRL_PARAM *>(p); }

int hkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *c = static_cast<const HkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kGet, l, "hkdf_get_ctx_params_decoder")) {
        return 0;
    }
    // Requests are answered in a fixed order and the first failure ends the call, leaving earlier
    // answers filled in.
    if (const KVRL_PARAM *p = l.at[kGetSize]; p != nullptr) {
        const size_t v = kdf_hkdf_size(c);
        if (v == 0 || !kvrl::kdf::answer_size(*p, v)) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetDigest]; p != nullptr) {
        // Asking for the digest before one is loaded fails the whole call rather than giving an
        // empty name.
        if (c->digest.md() == nullptr || KVRL_PARAM_set_utf8_string(out(p), EVP_MD_get0_name(c->digest.md())) == 0) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = l.at[kGetMode]; p != nullptr) {
        // The type of the caller's entry decides between the name and the number: expand-only is
        // "EXPAND_ONLY" or 2.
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
    // From now on reset keeps the digest loaded just below.
    c->fixed_digest = true;
    const KVRL_PARAM digest = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(Digest), 0);
    // The digest is loaded at creation, with no property query. If it is unavailable the
    // half-built context is freed and no context is returned, instead of failing at the first
    // derive.
    if (kvrl_prov_digest_load_from_params(&c->digest.held, &digest, nullptr, kvrl::kdf::libctx_of(c->provctx)) == 0 ||
        c->digest.md() == nullptr) {
        Fns::freectx(c);
        return nullptr;
    }
    return c;
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kSha256[] = "SHA256";
constexpr char kSha384[] = "SHA384";
constexpr char kSha512[] = "SHA512";

}  // namespace

KVRL_KDF_TABLE(kvrl_hkdf_functions, HkdfCtx, Fns::newctx, kdf_hkdf_derive, hkdf_settable, hkdf_set_ctx_params,
               hkdf_gettable, hkdf_get_ctx_params);
// The fixed-digest tables share derive and get calls with plain HKDF; new-context, settable list
// and set call are their own.
KVRL_KDF_TABLE(kvrl_hkdf_sha256_functions, HkdfCtx, fixed_newctx<kSha256>, kdf_hkdf_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
KVRL_KDF_TABLE(kvrl_hkdf_sha384_functions, HkdfCtx, fixed_newctx<kSha384>, kdf_hkdf_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
KVRL_KDF_TABLE(kvrl_hkdf_sha512_functions, HkdfCtx, fixed_newctx<kSha512>, kdf_hkdf_derive, hkdf_fixed_settable,
               hkdf_fixed_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
bool kvrl::hmac::is_own_tls13_kdf(const EVP_KDF *kdf) noexcept {
    // Recognition is by the derive function's address, not by name. That function is local to this
    // file, so a KDF of the same name from elsewhere does not match.
    return kdf != nullptr && kdf->derive == &kdf_tls1_3_derive;
}

KVRL_KDF_TABLE(kvrl_tls13_kdf_functions, HkdfCtx, Fns::newctx, kdf_tls1_3_derive, tls13_settable,
               kdf_tls1_3_set_ctx_params, hkdf_gettable, hkdf_get_ctx_params);
