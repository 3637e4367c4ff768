// The key-based KDF of SP 800-108 in counter and feedback mode over HMAC
// or CMAC, and KMAC128 and KMAC256 used as the KDF directly.
#include "kdf_common.h"

#include <kovrel/err.h>

#include "internal/endian.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Derives key bytes from a key, label and context, either as MAC blocks numbered from 1 or as one
// KMAC call. The set call finds the entries of a parameter array, stores them in the context in a
// fixed order and, once a MAC and a key are there, keys the MAC. The derive begins with that same
// set call, checks the lengths, then runs kmac_derive or blocks_derive. Settings stay in the
// context between calls, so they may arrive over several of them.
enum Mode : int { kCounter = 0, kFeedback = 1 };

struct KbkdfCtx {
    PROV_CTX *provctx;
    int mode = kCounter;
    kvrl::kdf::MacCtx mac;  // keyed with the key once both are set
    int r = 32;             // counter width in bits
    Octets key;
    Octets label;    // "salt"
    Octets context;  // "info"
    Octets iv;       // "seed", feedback mode
    bool use_l = true;
    bool kmac = false;
    bool use_separator = true;

    explicit KbkdfCtx(PROV_CTX *p) : provctx(p) {}
    // The provider context is saved first because the destructor ends the life of the member
    // holding it. Destroying the members also wipes the stored key, label, context and seed.
    void reset() {
        PROV_CTX *p = provctx;
        this->~KbkdfCtx();
        new (this) KbkdfCtx(p);
    }
    // The provider context is not copied, since the constructor has set it. The chain stops at the
    // first failure and may leave a partial copy, which the duplicate operation then destroys.
    [[nodiscard]] bool copy_from(const KbkdfCtx &s) {
        mode = s.mode;
        r = s.r;
        use_l = s.use_l;
        kmac = s.kmac;
        use_separator = s.use_separator;
        // A context that has no MAC yet has nothing worth copying.
        return s.mac && kvrl::kdf::dup_mac(mac, s.mac) && key.copy_from(s.key) && label.copy_from(s.label) &&
               context.copy_from(s.context) && iv.copy_from(s.iv);
    }
};

// Indexes into Located::at, so each must stay below Located::kSlots. "info" has no slot because it
// may be repeated; its entries gather in Located::many.
enum Slot : size_t { kSalt, kKey, kSeed, kDigest, kCipher, kMac, kMode, kProps, kUseL, kUseSep, kR };

// clang-format off
constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::many("info", 5, KVRL_PARAM_OCTETS),
    kvrl::kdf::one<kSalt>("salt", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kKey>("key", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kSeed>("seed", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kDigest>("digest", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kCipher>("cipher", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kMac>("mac", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kMode>("mode", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kUseL>("use-l", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::kdf::one<kUseSep>("use-separator", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::kdf::one<kR>("r", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// clang-format on

bool read_flag(const KVRL_PARAM *p, bool &flag) {
    int v = 0;
    // An absent entry counts as success and leaves the flag as it was.
    if (p == nullptr) {
        return true;
    }
    if (KVRL_PARAM_get_int(p, &v) == 0) {
        return false;
    }
    flag = v != 0;
    return true;
}

// The array is located as a whole before anything is stored, so a refused array changes nothing. A
// bad value found later does leave the earlier settings applied: a wrong "r" fails the call after
// the mode has been stored.
int kbkdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<KbkdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l, "kbkdf_set_ctx_params_decoder")) {
        return 0;
    }
    // The loader works on the pointer itself, so the owner lets go first and takes back whatever
    // is there, before the result is looked at. Returning early in between would leak the context.
    EVP_MAC_CTX *m = c->mac.release();
    const int loaded = kvrl_prov_macctx_load_from_params(&m, l.at[kMac], l.at[kCipher], l.at[kDigest], l.at[kProps],
                                                         nullptr, nullptr, nullptr, kvrl::kdf::libctx_of(c->provctx));
    c->mac.reset(m);
    if (loaded == 0) {
        return 0;
    }
    if (c->mac) {
        const EVP_MAC *mac = EVP_MAC_CTX_get0_mac(c->mac.get());
        if (EVP_MAC_is_a(mac, "KMAC128") != 0 || EVP_MAC_is_a(mac, "KMAC256") != 0) {
            c->kmac = true;
        } else if (EVP_MAC_is_a(mac, "HMAC") != 0 || EVP_MAC_is_a(mac, "CMAC") != 0) {
            c->kmac = false;
        } else {
            return KVRL_KDF_FAIL(PROV_R_INVALID_MAC);
        }
    }
    if (const KVRL_PARAM *p = l.at[kMode]; p != nullptr) {
        // Letter case aside and over the given length only, so any leading
        // part of a word (an empty value too) names its mode.
        const char *text = nullptr;
        if (KVRL_PARAM_get_utf8_string_ptr(p, &text) == 0 || text == nullptr) {
            return 0;
        }
        // "counter" is tried first, so an empty value, which matches both words, selects counter
        // mode.
        if (KOVREL_str_compare_nocase_n(text, "counter", p->data_size) == 0) {
            c->mode = kCounter;
        } else if (KOVREL_str_compare_nocase_n(text, "feedback", p->data_size) == 0) {
            c->mode = kFeedback;
        } else {
            return KVRL_KDF_FAIL(PROV_R_INVALID_MODE);
        }
    }
    if ((l.at[kKey] != nullptr && !c->key.take(*l.at[kKey])) ||
        (l.at[kSalt] != nullptr && !c->label.take(*l.at[kSalt]))) {
        return 0;
    }
    // The entries of one call replace the stored context together: "ab" and "cd" give "abcd", and
    // nothing is appended to an earlier call's value.
    if (l.nmany > 0) {
        if (!c->context.join(l.many, l.nmany)) {
            return 0;
        }
        // Joining empty entries gives a value that is set with length 0; clearing it makes it the
        // same as no context.
        if (c->context.size() == 0) {
            c->context.clear();
        }
    }
    // The seed's length is left to the derive, because the MAC that fixes it may not have been set
    // yet.
    if (l.at[kSeed] != nullptr && !c->iv.take(*l.at[kSeed])) {
        return 0;
    }
    if (!read_flag(l.at[kUseL], c->use_l)) {
        return 0;
    }
    if (const KVRL_PARAM *p = l.at[kR]; p != nullptr) {
        // Read into a local so that a refused width leaves the old one. Only whole bytes are
        // accepted, as the counter is cut by bytes.
        int r = 0;
        if (KVRL_PARAM_get_int(p, &r) == 0 || (r != 8 && r != 16 && r != 24 && r != 32)) {
            return 0;
        }
        c->r = r;
    }
    if (!read_flag(l.at[kUseSep], c->use_separator)) {
        return 0;
    }
    // Keying comes last, so MAC and key may arrive in either order and in separate calls. It is
    // repeated on each set call that finds both.
    if (c->mac && !c->key.empty()) {
        if (c->kmac && !c->label.empty()) {
            // KMAC absorbs the customization string ahead of the key, so the label must be in
            // place before the init below.
            KVRL_PARAM custom[] = {
                KVRL_PARAM_make_octet_string("custom", c->label.data(), c->label.size()),
                KVRL_PARAM_make_end(),
            };
            if (EVP_MAC_CTX_set_params(c->mac.get(), custom) < 1) {
                return 0;
            }
        }
        if (EVP_MAC_init(c->mac.get(), c->key.data(), c->key.size(), nullptr) == 0) {
            return 0;
        }
    }
    return 1;
}

// KMAC as the KDF: KMAC(key, context, L, label). It runs on the stored
// context itself; the set call that starts every derive keys it afresh.
bool kmac_derive(const KbkdfCtx &c, unsigned char *out, size_t len) {
    // KMAC mixes the requested length into its input, so the size must be set before the final
    // call; a shorter output is not a prefix of a longer one.
    size_t size = len;
    KVRL_PARAM ps[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    size_t outl = 0;
    return EVP_MAC_CTX_set_params(c.mac.get(), ps) >= 1 &&
           (c.context.size() == 0 || EVP_MAC_update(c.mac.get(), c.context.data(), c.context.size()) != 0) &&
           EVP_MAC_final(c.mac.get(), out, &outl, len) != 0;
}

// The counter or feedback blocks into out, the checks made (h nonzero).
bool blocks_derive(const KbkdfCtx &c, unsigned char *out, size_t len) {
    const size_t h = EVP_MAC_CTX_get_mac_size(c.mac.get());
    unsigned char l_bits[4];
    // The output length in bits, big-endian: 40 bytes give 320, stored as 00 00 01 40. When it is
    // used, the derive has already refused lengths that do not fit.
    kvrl::store_be32(l_bits, static_cast<uint32_t>(len * 8));
    // Holds the latest block, and in feedback mode the seed before it. The copy below fits because
    // the derive requires a seed of exactly h bytes.
    Octets k;
    if (!k.zeroed(h)) {
        return false;
    }
    size_t k_len = 0;
    if (c.mode == kFeedback && !c.iv.empty()) {
        std::memcpy(k.data(), c.iv.data(), c.iv.size());
        k_len = c.iv.size();
    }
    static constexpr unsigned char kSeparator = 0;
    const size_t counter_len = static_cast<size_t>(c.r) / 8;
    // With h = 32 and len = 70 this makes three blocks and copies 32, 32 and 6 bytes.
    for (uint32_t i = 1, done = 0; done < len; ++i) {
        unsigned char counter[4];
        kvrl::store_be32(counter, i);
        // The order of the pieces is part of the result. In counter mode the previous block has
        // length 0 and drops out. The counter is the low end of its four bytes: for r = 16 and
        // block 3 it is 00 03.
        const kvrl::kdf::Piece pieces[] = {
            {k.data(), c.mode == kFeedback ? k_len : 0},
            {counter + 4 - counter_len, counter_len},
            {c.label.data(), c.label.size()},
            {&kSeparator, c.use_separator ? 1u : 0u},
            {c.context.data(), c.context.size()},
            {l_bits, c.use_l ? 4u : 0u},
        };
        size_t outl = 0;
        // k is both input and output, which works because mac_pieces reads the pieces before it
        // writes the result. The keyed context is duplicated there and so serves the next block
        // unchanged.
        if (!kvrl::kdf::mac_pieces(c.mac.get(), pieces, 6, k.data(), h, &outl) || outl != h) {
            return false;
        }
        const size_t take = len - done < h ? len - done : h;
        std::memcpy(out + done, k.data(), take);
        done += static_cast<uint32_t>(take);
        k_len = h;
    }
    return true;
}

int kbkdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<KbkdfCtx *>(vctx);
    // The set call also refuses a null context, so c is not dereferenced before that check.
    if (!kvrl_prov_is_running() || kbkdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (!c->mac) {
        return KVRL_KDF_FAIL(c->key.empty() ? PROV_R_NO_KEY_SET : PROV_R_MISSING_MAC);
    }
    if (len == 0) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH);
    }
    if (c->kmac) {
        return kvrl::kdf::finish(kmac_derive(*c, out, len), out, len);
    }
    const size_t h = EVP_MAC_CTX_get_mac_size(c->mac.get());
    // A zero size would divide by zero in the block limit below and keep blocks_derive from
    // advancing.
    if (h == 0) {
        return kvrl::kdf::finish(false, out, len);
    }
    // Checked in both modes, although only feedback mode uses the seed.
    if (!c->iv.empty() && c->iv.size() != h) {
        return kvrl::kdf::finish(KVRL_KDF_FAIL(PROV_R_INVALID_SEED_LENGTH), out, len);
    }
    // Counter mode: fewer than 2^r whole blocks, so no counter value comes
    // round a second time.
    if (c->mode == kCounter && c->r < 32 && uint64_t{len} / h >= (uint64_t{1} << c->r)) {
        // For r = 8 and h = 32, 8192 bytes are 256 whole blocks and refused. 8191 bytes pass:
        // their last, partial block has counter 256, encoded as 00, which no earlier block used.
        return kvrl::kdf::finish(KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH), out, len);
    }
    // [L] is 32 bits wide: a length whose bit count does not fit would be
    // encoded wrongly and give bytes no other party derives.
    if (c->use_l && uint64_t{len} * 8 > 0xFFFFFFFFu) {
        // The longest length accepted with [L] is 536870911 bytes.
        return kvrl::kdf::finish(KVRL_KDF_FAIL(PROV_R_INVALID_KEY_LENGTH), out, len);
    }
    return kvrl::kdf::finish(blocks_derive(*c, out, len), out, len);
}

int kbkdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    return vctx != nullptr ? kvrl::kdf::get_size_only(params, kvrl::kdf::kUnbounded) : 0;
}

const KVRL_PARAM *kbkdf_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<KbkdfCtx>;

}  // namespace

// Duplicate, free and reset come from the shared Life functions, which rely on copy_from, reset
// and the provctx member of KbkdfCtx.
KVRL_KDF_TABLE(kvrl_kbkdf_functions, KbkdfCtx, Fns::newctx, kbkdf_derive, kbkdf_settable, kbkdf_set_ctx_params,
               kvrl::kdf::size_gettable, kbkdf_get_ctx_params);
