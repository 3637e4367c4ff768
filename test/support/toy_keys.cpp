// Test support: the toy key type's providers (toy_keys.h).
#include "test/support/toy_keys.h"

#include "test/support/test_provider.h"

#include "internal/entry.h"

#include <kovrel/bn.h>
#include <kovrel/params.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <new>

namespace kvrl_test::toy {

namespace {

// One set of counters serves the four providers and their algorithms, so a test sees sums over all
// of them. The counts of keys and contexts go up and down with the objects; imports, exports,
// validations and generations just grow here.
Counters g_counters;

constexpr int kSelectPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kSelectPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelectDomain = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;

// The library's callbacks, called as an application's code calls them:
// with no data base installed (only the library's entries install one).
int call_back(KVRL_CALLBACK cb, const KVRL_PARAM params[], void *arg) {
    // The pointer is stored before the call, so the callback itself can already find it in the
    // counters. The scope object below lives until the function returns, so the callback runs
    // entirely inside it.
    g_counters.last_callback.store(cb);
    kvrl::DataBaseScope outside(nullptr);
    return cb(params, arg);
}

// ---- Key data --------------------------------------------------------------

Key *new_key() {
    // toy_free takes this count back. Toy secrets use the same counter, so it covers both kinds of
    // key data.
    ++g_counters.keys;
    return new (std::nothrow) Key;
}

void *toy_new(void *) { return new_key(); }

void *toy_new_ex(void *, const KVRL_PARAM params[]) {
    // "properties" and exported parameters may come along; the key data
    // starts empty either way.
    (void)params;
    return new_key();
}

// Also called directly by toy_gen to drop a key whose generation was cancelled. The group is not
// freed, since keys just point to it.
void toy_free(void *keydata) {
    if (keydata != nullptr) {
        --g_counters.keys;
        delete static_cast<Key *>(keydata);
    }
}

// The selection is a mask, and each selected part must be present. Asking for private and public
// on a key with just a public part gives 0, while a selection with none of the three bits gives 1
// for a non-null key.
int toy_has(const void *keydata, int selection) {
    const auto *k = static_cast<const Key *>(keydata);
    if (k == nullptr) {
        return 0;
    }
    bool ok = true;
    if ((selection & kSelectPriv) != 0) {
        ok = ok && k->has_priv;
    }
    if ((selection & kSelectPub) != 0) {
        ok = ok && k->has_pub;
    }
    if ((selection & kSelectDomain) != 0) {
        ok = ok && k->group != nullptr;
    }
    return ok ? 1 : 0;
}

// Reads a 32-bit number from either form a caller may pass: a raw octet string or an integer
// parameter. A null parameter is refused by the second branch.
bool read_u32(const KVRL_PARAM *p, uint32_t &out) {
    // A raw key: four bytes, most significant first.
    if (p != nullptr && p->data_type == KVRL_PARAM_OCTETS) {
        const auto *b = static_cast<const unsigned char *>(p->data);
        if (p->data_size != 4 || b == nullptr) {
            return false;
        }
        // Bytes 01 02 03 04 become 0x01020304. The casts come before the shifts because a byte
        // promoted to int, such as 0x80, would not fit a signed int when shifted by 24.
        out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return true;
    }
    BIGNUM *bn = nullptr;
    if (p == nullptr || !KVRL_PARAM_get_BN(p, &bn)) {
        return false;
    }
    // The width is tested on the big number itself: 2^32 - 1 has 32 bits and passes, 2^32 has 33
    // and is refused. The output is written in both cases, so a caller must look at the result
    // before it relies on the value.
    const bool fits = BN_num_bits(bn) <= 32;
    out = static_cast<uint32_t>(BN_get_word(bn));
    BN_free(bn);
    return fits;
}

// Takes the parts that are both selected and present, in the order group, private, public. A
// missing or unselected entry is skipped without an error, so an import may succeed and leave the
// key empty. A malformed entry returns 0, and parts taken before it stay in the key.
int toy_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    auto *k = static_cast<Key *>(keydata);
    if (k == nullptr) {
        return 0;
    }
    ++g_counters.imports;
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "group"); p != nullptr && (selection & kSelectDomain)) {
        const char *name = nullptr;  // the entry's bytes, which need not end in a NUL
        // strnlen stops at the entry's size or at an earlier NUL, and the std::string adds the
        // terminator that group_named needs for its strcmp. The temporary lives until the end of
        // the whole condition, long enough for the look-up.
        if (!KVRL_PARAM_get_utf8_string_ptr(p, &name) || name == nullptr ||
            (k->group = group_named(std::string(name, strnlen(name, p->data_size)).c_str())) == nullptr) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PRIV_KEY);
        p != nullptr && (selection & kSelectPriv)) {
        if (!read_u32(p, k->priv)) {
            return 0;
        }
        // The flag is raised after the value was read, because toy_has, toy_match and the
        // operations go by the flag and not by the number.
        k->has_priv = true;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PUB_KEY);
        p != nullptr && (selection & kSelectPub)) {
        if (!read_u32(p, k->pub)) {
            return 0;
        }
        k->has_pub = true;
    }
    return 1;
}

// Names and types without data, closed by a row with a null key. Import and export share the list,
// so a new key part needs a row here and a branch in both toy_import and toy_export.
constexpr KVRL_PARAM kKeyTypes[] = {
    {"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0}};

const KVRL_PARAM *toy_key_types(int) { return kKeyTypes; }
const KVRL_PARAM *toy_key_types_ex(void *, int) { return kKeyTypes; }

// The builder reads the number when it makes the array: bn must live
// until then.
bool push_u32(KVRL_PARAM_BLD *bld, const char *key, BIGNUM *bn, uint32_t v) {
    // The null test lets toy_export pass the result of BN_new unchecked; a failed allocation then
    // surfaces as a failed push.
    return bn != nullptr && BN_set_word(bn, v) && KVRL_PARAM_BLD_push_BN(bld, key, bn);
}

// Builds a parameter array of the selected parts the key has, hands it to the callback and returns
// the callback's answer. A selected part that is absent is left out, not treated as an error, so a
// public-only key exported as a pair yields just its public number.
int toy_export(void *keydata, int selection, KVRL_CALLBACK cb, void *cbarg) {
    const auto *k = static_cast<const Key *>(keydata);
    if (k == nullptr) {
        return 0;
    }
    ++g_counters.exports;
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    // Both numbers are declared here, outside the branches that use them, because they must
    // outlive those branches and last until the array is made.
    BIGNUM *priv = BN_new();
    BIGNUM *pub = BN_new();
    bool ok = bld != nullptr;
    if (ok && (selection & kSelectDomain) && k->group != nullptr) {
        ok = KVRL_PARAM_BLD_push_utf8_string(bld, "group", k->group->name, 0);
    }
    if (ok && (selection & kSelectPriv) && k->has_priv) {
        ok = push_u32(bld, KVRL_PKEY_PARAM_PRIV_KEY, priv, k->priv);
    }
    if (ok && (selection & kSelectPub) && k->has_pub) {
        ok = push_u32(bld, KVRL_PKEY_PARAM_PUB_KEY, pub, k->pub);
    }
    KVRL_PARAM *params = ok ? KVRL_PARAM_BLD_to_param(bld) : nullptr;
    BN_free(priv);
    BN_free(pub);
    // A failure in building leaves params null, and the callback is then not called at all. The
    // array is released after the callback returns, so a callback that wants to keep values must
    // copy them.
    const int r = params != nullptr ? call_back(cb, params, cbarg) : 0;
    KVRL_PARAM_release(params);
    KVRL_PARAM_BLD_release(bld);
    return r;
}

int toy_match(const void *keydata1, const void *keydata2, int selection) {
    const auto *a = static_cast<const Key *>(keydata1);
    const auto *b = static_cast<const Key *>(keydata2);
    bool same = true;
    if ((selection & kSelectDomain) != 0) {
        // Groups are compared by address. That works because group_named hands out pointers into
        // the one table; two keys without a group also count as equal here.
        same = same && a->group == b->group;
    }
    if ((selection & KVRL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        // A public key decides when both have one; else the private keys.
        if (a->has_pub && b->has_pub) {
            // When both public parts are there the private ones are not looked at, even if they
            // are selected.
            same = same && a->pub == b->pub;
        } else if ((selection & kSelectPriv) != 0 && a->has_priv && b->has_priv) {
            same = same && a->priv == b->priv;
        } else {
            // With no common part to compare, the keys count as different. For example, a
            // public-only key against a private-only key gives 0.
            same = false;
        }
    }
    return same ? 1 : 0;
}

// Checks the selected parts against the ranges of the group. The call is counted before any answer
// is chosen, so forced answers show up in the count too.
int toy_validate(const void *keydata, int selection, int checktype) {
    const auto *k = static_cast<const Key *>(keydata);
    ++g_counters.validations;
    // The value 2 means that the key is really checked. Another value, set through "toy-check", is
    // returned unchanged, whatever the key holds.
    if (k->forced_check != 2) {
        return k->forced_check;
    }
    if (k->group == nullptr) {
        return 0;
    }
    const uint32_t p = k->group->p;
    bool ok = true;
    // The public number must lie in 2 to p - 1 and the private one in 1 to p - 2, the range
    // toy_gen draws from. With p = 7 that is 2 to 6 and 1 to 5.
    if ((selection & kSelectPub) != 0) {
        ok = ok && k->has_pub && k->pub > 1 && k->pub < p;
    }
    if ((selection & kSelectPriv) != 0) {
        ok = ok && k->has_priv && k->priv > 0 && k->priv < p - 1;
    }
    if ((selection & KVRL_KEYMGMT_SELECT_KEYPAIR) == KVRL_KEYMGMT_SELECT_KEYPAIR &&
        checktype == KVRL_KEYMGMT_VALIDATE_FULL_CHECK) {
        // The two halves are compared just when both are selected and a full check is asked for.
        // With g = 3 and p = 7, private 2 needs public 2, since 9 mod 7 is 2. An earlier failure
        // skips the power.
        ok = ok && power(k->group->g, k->priv, p) == k->pub;
    }
    return ok ? 1 : 0;
}

// Copies the selected parts into a new key. Parts that are not selected keep the state of a fresh
// key.
void *toy_dup(const void *keydata, int selection) {
    const auto *k = static_cast<const Key *>(keydata);
    Key *d = new_key();
    if (d == nullptr) {
        return nullptr;
    }
    // These settings steer how the key answers and are not key material, so they are copied
    // whatever the selection says.
    d->forced_check = k->forced_check;
    d->digest_rule = k->digest_rule;
    std::memcpy(d->point_format, k->point_format, sizeof d->point_format);
    if ((selection & kSelectDomain) != 0) {
        // The copy shares the group pointer, which keeps the address comparisons in toy_match and
        // exch_set_peer true for duplicates.
        d->group = k->group;
    }
    if ((selection & kSelectPriv) != 0) {
        d->priv = k->priv;
        d->has_priv = k->has_priv;
    }
    if ((selection & kSelectPub) != 0) {
        d->pub = k->pub;
        d->has_pub = k->has_pub;
    }
    return d;
}

// ---- Key parameters --------------------------------------------------------

bool set_digest(KVRL_PARAM *params, const Key &k) {
    // Answers at most one of the two digest entries, chosen by the key's rule. A requested entry
    // that the rule does not cover is left untouched and is not an error, which lets a caller tell
    // the rules apart by which entry was filled.
    KVRL_PARAM *def = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_DEFAULT_DIGEST);
    KVRL_PARAM *mand = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_MANDATORY_DIGEST);
    switch (k.digest_rule) {
    case kDefaultDigest:
        return def == nullptr || KVRL_PARAM_set_utf8_string(def, "SHA2-256");
    case kMandatoryDigest:
        return mand == nullptr || KVRL_PARAM_set_utf8_string(mand, "SHA2-512");
    case kEmptyMandatory:
        return mand == nullptr || KVRL_PARAM_set_utf8_string(mand, "");
    default:
        return true;
    }
}

// Each block follows one pattern: an entry the caller did not ask for is skipped, and one that
// cannot be answered ends the call with 0. Entries filled before the failure keep their values.
int toy_get_params(void *keydata, KVRL_PARAM params[]) {
    const auto *k = static_cast<const Key *>(keydata);
    KVRL_PARAM *p = nullptr;
    // The size depends on which table row the key points to: 31 for the first group, 30 otherwise,
    // including for a key without a group.
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_BITS)) != nullptr &&
        !KVRL_PARAM_set_int(p, k->group == &kGroups[0] ? 31 : 30)) {
        return 0;
    }
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !KVRL_PARAM_set_int(p, 15)) {
        return 0;
    }
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !KVRL_PARAM_set_int(p, static_cast<int>(kMaxSize))) {
        return 0;
    }
    if (!set_digest(params, *k)) {
        return 0;
    }
    // Unlike the size, the group's name cannot be answered for a key without a group, so asking
    // for it fails.
    if ((p = KVRL_PARAM_find(params, "group")) != nullptr &&
        (k->group == nullptr || !KVRL_PARAM_set_utf8_string(p, k->group->name))) {
        return 0;
    }
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
        // The number is written most significant byte first, the form read_u32 and toy_set_params
        // read back; 5 becomes 00 00 00 05. The presence test follows below, before the bytes are
        // handed out.
        const unsigned char enc[4] = {static_cast<unsigned char>(k->pub >> 24),
                                      static_cast<unsigned char>(k->pub >> 16), static_cast<unsigned char>(k->pub >> 8),
                                      static_cast<unsigned char>(k->pub)};
        if (!k->has_pub || !KVRL_PARAM_set_octet_string(p, enc, sizeof enc)) {
            return 0;
        }
    }
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_PUB_KEY)) != nullptr) {
        BIGNUM *bn = BN_new();
        // A missing public part and a failed allocation end in the same result. The number is
        // freed before the result is examined, so neither path leaks it.
        const bool ok = bn != nullptr && k->has_pub && BN_set_word(bn, k->pub) && KVRL_PARAM_set_BN(p, bn);
        BN_free(bn);
        if (!ok) {
            return 0;
        }
    }
    if ((p = KVRL_PARAM_find(params, "toy-num")) != nullptr) {
        BIGNUM *bn = BN_new();
        const bool ok = bn != nullptr && BN_set_word(bn, k->num) && KVRL_PARAM_set_BN(p, bn);
        BN_free(bn);
        if (!ok) {
            return 0;
        }
    }
    if ((p = KVRL_PARAM_find(params, "toy-big")) != nullptr) {
        // 2^23999 + 1: 3000 bytes.
        BIGNUM *bn = BN_new();
        // Bit 23999 is the top bit of byte 3000, and adding 1 sets the lowest bit. Both end bytes
        // are therefore non-zero (80 and 01), so a reader that drops or swaps an end is noticed.
        const bool ok = bn != nullptr && BN_set_bit(bn, 3000 * 8 - 1) && BN_add_word(bn, 1) && KVRL_PARAM_set_BN(p, bn);
        BN_free(bn);
        if (!ok) {
            return 0;
        }
    }
    if ((p = KVRL_PARAM_find(params, KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT)) != nullptr &&
        !KVRL_PARAM_set_utf8_string(p, k->point_format)) {
        return 0;
    }
    return 1;
}

// Each name listed here is answered in toy_get_params or in set_digest. A new parameter needs a
// row here as well as its branch there.
constexpr KVRL_PARAM kGettable[] = {
    {KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_DEFAULT_DIGEST, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_MANDATORY_DIGEST, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-big", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-num", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0}};

const KVRL_PARAM *toy_gettable(void *) { return kGettable; }

// Applies the entries in a fixed order and stops at the first one it cannot read; what was applied
// before stays in the key. Names it does not know are ignored.
int toy_set_params(void *keydata, const KVRL_PARAM params[]) {
    auto *k = static_cast<Key *>(keydata);
    const KVRL_PARAM *p = nullptr;
    if ((p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
        const void *v = nullptr;
        size_t len = 0;
        // Exactly four bytes are accepted, which keeps the indexing below within the caller's
        // data. The range of the number is not tested here; toy_validate does that.
        if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len) || len != 4) {
            return 0;
        }
        const auto *b = static_cast<const unsigned char *>(v);
        k->pub = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        k->has_pub = true;
    }
    if ((p = KVRL_PARAM_find_const(params, "toy-num")) != nullptr && !read_u32(p, k->num)) {
        return 0;
    }
    // The answer stored here takes the place of the real check in toy_validate for as long as it
    // differs from 2.
    if ((p = KVRL_PARAM_find_const(params, "toy-check")) != nullptr && !KVRL_PARAM_get_int(p, &k->forced_check)) {
        return 0;
    }
    if ((p = KVRL_PARAM_find_const(params, "toy-digest-rule")) != nullptr && !KVRL_PARAM_get_int(p, &k->digest_rule)) {
        return 0;
    }
    if ((p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT)) != nullptr) {
        // The getter receives a pointer to the key's own array and its size, so the text lands
        // directly in the key.
        char *buf = k->point_format;
        if (!KVRL_PARAM_get_utf8_string(p, &buf, sizeof k->point_format)) {
            return 0;
        }
    }
    return 1;
}

// These are the entries toy_set_params reads. The test controls are listed beside the ordinary
// ones, so that code which consults this list finds them as well.
constexpr KVRL_PARAM kSettable[] = {
    {KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-num", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-check", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-digest-rule", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0}};

const KVRL_PARAM *toy_settable(void *) { return kSettable; }

// ---- Generation ------------------------------------------------------------

struct GenCtx {
    // The one field without a default: toy_gen_init supplies it as the first value of the brace
    // initialisation, so it must stay the first member.
    int selection;
    const Group *group = &kGroups[0];
    // A context with no seed set starts from 1, so its sequence of keys is the same in every run.
    uint32_t seed = 1;
    // Any value but 0 makes toy_gen fail before it reports progress or makes a key.
    int fail = 0;
};

int toy_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<GenCtx *>(genctx);
    const KVRL_PARAM *p = nullptr;
    if ((p = KVRL_PARAM_find_const(params, "group")) != nullptr) {
        // An unknown name leaves the group that was set.  The text is the
        // entry's bytes, which need not end in a NUL.
        const char *text = nullptr;
        const Group *group = nullptr;
        if (!KVRL_PARAM_get_utf8_string_ptr(p, &text) || text == nullptr ||
            (group = group_named(std::string(text, strnlen(text, p->data_size)).c_str())) == nullptr) {
            return 0;
        }
        // Assigned after the look-up succeeded, through a local pointer, so the context does not
        // end up with a null group.
        g->group = group;
    }
    if ((p = KVRL_PARAM_find_const(params, "toy-seed")) != nullptr && !KVRL_PARAM_get_uint32(p, &g->seed)) {
        return 0;
    }
    if ((p = KVRL_PARAM_find_const(params, "toy-fail")) != nullptr && !KVRL_PARAM_get_int(p, &g->fail)) {
        return 0;
    }
    return 1;
}

// Parameters are optional here and go through the same setter that later calls use.
void *toy_gen_init(void *, int selection, const KVRL_PARAM params[]) {
    auto *g = new (std::nothrow) GenCtx{selection};
    if (g != nullptr && params != nullptr && !toy_gen_set_params(g, params)) {
        // Deleted directly and not through toy_gen_cleanup, because the context has not been
        // counted yet and the clean-up would take the count one too low.
        delete g;
        return nullptr;
    }
    if (g != nullptr) {
        ++g_counters.gen_contexts;
    }
    return g;
}

// Takes just the group from the template; its key numbers are not used. A template without a group
// is refused and leaves the context as it was.
int toy_gen_set_template(void *genctx, void *templ) {
    const auto *t = static_cast<const Key *>(templ);
    if (t == nullptr || t->group == nullptr) {
        return 0;
    }
    static_cast<GenCtx *>(genctx)->group = t->group;
    return 1;
}

int toy_gen_get_params(void *genctx, KVRL_PARAM params[]) {
    const auto *g = static_cast<const GenCtx *>(genctx);
    KVRL_PARAM *p = KVRL_PARAM_find(params, "group");
    // The conditional applies to the whole "or": an entry that was not asked for counts as
    // success, just like one that was filled.
    return p == nullptr || KVRL_PARAM_set_utf8_string(p, g->group->name) ? 1 : 0;
}

constexpr KVRL_PARAM kGenSettable[] = {{"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                       {"toy-seed", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
                                       {"toy-fail", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
                                       {nullptr, 0, nullptr, 0, 0}};
constexpr KVRL_PARAM kGenGettable[] = {{"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                       {nullptr, 0, nullptr, 0, 0}};

const KVRL_PARAM *toy_gen_settable(void *, void *) { return kGenSettable; }
const KVRL_PARAM *toy_gen_gettable(void *, void *) { return kGenGettable; }

// Reports one step of a generation. No callback means go on, and a callback that returns 0 means
// stop. The two numbers are parameters of this function, so their addresses in the array hold for
// the length of the call.
bool report(KVRL_CALLBACK cb, void *cbarg, int potential, int iteration) {
    KVRL_PARAM params[] = {KVRL_PARAM_make_int(KVRL_GEN_PARAM_POTENTIAL, &potential),
                           KVRL_PARAM_make_int(KVRL_GEN_PARAM_ITERATION, &iteration), KVRL_PARAM_make_end()};
    return cb == nullptr || call_back(cb, params, cbarg) != 0;
}

// Reports (0, 1) before the key is made and (1, 2) once it is complete, so a test can cancel at
// either point. Failed and cancelled attempts are counted as generations too.
void *toy_gen(void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    auto *g = static_cast<GenCtx *>(genctx);
    ++g_counters.generations;
    if (g->fail != 0 || !report(cb, cbarg, 0, 1)) {
        return nullptr;
    }
    Key *k = new_key();
    if (k == nullptr) {
        return nullptr;
    }
    k->group = g->group;
    // With neither half of the pair selected, the new key has a group and nothing else, which is
    // how parameters alone are generated.
    if ((g->selection & KVRL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        // A deterministic private key from the seed, different at each
        // generation of one context.
        const uint32_t p = g->group->p;
        // The product is taken in 64 bits so that it does not wrap. The remainder is 0 to p - 3,
        // and adding 1 gives 1 to p - 2, as toy_validate demands. With p = 7, seed 1 gives
        // 2654448106 mod 5 = 1 and so the private number 2.
        k->priv = static_cast<uint32_t>((uint64_t{g->seed} * 2654435761u + 12345u) % (p - 2)) + 1;
        k->pub = power(g->group->g, k->priv, p);
        k->has_priv = k->has_pub = true;
        // The seed advances even if the report below cancels the key, so a retry on the same
        // context starts from the next seed.
        ++g->seed;
    }
    if (!report(cb, cbarg, 1, 2)) {
        // The finished key belongs to nobody yet, so a cancelled generation has to free it here.
        toy_free(k);
        return nullptr;
    }
    return k;
}

void toy_gen_cleanup(void *genctx) {
    if (genctx != nullptr) {
        --g_counters.gen_contexts;
        delete static_cast<GenCtx *>(genctx);
    }
}

// ---- The toy operation ---------------------------------------------------------

struct OpCtx {
    // Borrowed from the caller: freeing the context leaves the key alone, so the key has to
    // outlive the context and its duplicates.
    const Key *key = nullptr;
    char label[32] = "";
};

void *op_newctx(void *, const char *) {
    // Contexts of the toy operation, signature, exchange, KEM and cipher share this one count; the
    // matching free function lowers it.
    ++g_counters.op_contexts;
    return new (std::nothrow) OpCtx;
}

// The one-argument form for the slot whose prototype has no property text. It calls the other
// form, so both make and count contexts alike.
void *op_newctx_plain(void *provctx) { return op_newctx(provctx, nullptr); }

void op_freectx(void *opctx) {
    if (opctx != nullptr) {
        --g_counters.op_contexts;
        delete static_cast<OpCtx *>(opctx);
    }
}

void *op_dupctx(void *opctx) {
    ++g_counters.op_contexts;
    // A member-wise copy: the label is duplicated, while both contexts point to the same key.
    return new (std::nothrow) OpCtx(*static_cast<const OpCtx *>(opctx));
}

int op_set_params(void *opctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<OpCtx *>(opctx);
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "toy-label"); p != nullptr) {
        char *buf = c->label;
        // The getter's result is the function's result, so a label that the getter cannot fit into
        // the array makes the call fail.
        return KVRL_PARAM_get_utf8_string(p, &buf, sizeof c->label);
    }
    return 1;
}

// Sets the key and then the label. "toy-refuse" is looked at just here; in a later op_set_params
// call it has no effect.
int op_init(void *opctx, void *keydata, const KVRL_PARAM params[]) {
    int refuse = 0;
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "toy-refuse"); p != nullptr) {
        (void)KVRL_PARAM_get_int(p, &refuse);
    }
    // Refusal comes before the context is touched, so a key from an earlier init stays in place.
    if (keydata == nullptr || refuse != 0) {
        return 0;
    }
    static_cast<OpCtx *>(opctx)->key = static_cast<const Key *>(keydata);
    return op_set_params(opctx, params);
}

int op_get_params(void *opctx, KVRL_PARAM params[]) {
    const auto *c = static_cast<const OpCtx *>(opctx);
    if (KVRL_PARAM *p = KVRL_PARAM_find(params, "toy-label");
        p != nullptr && !KVRL_PARAM_set_utf8_string(p, c->label)) {
        return 0;
    }
    if (KVRL_PARAM *p = KVRL_PARAM_find(params, "toy-pub"); p != nullptr) {
        // The number can be asked for once an init has supplied a key; before that the request
        // fails.
        return c->key != nullptr && KVRL_PARAM_set_uint32(p, c->key->pub) ? 1 : 0;
    }
    return 1;
}

constexpr KVRL_PARAM kOpSettableList[] = {{"toy-label", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                          {nullptr, 0, nullptr, 0, 0}};
constexpr KVRL_PARAM kOpGettableList[] = {{"toy-label", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                          {"toy-pub", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
                                          {nullptr, 0, nullptr, 0, 0}};

const KVRL_PARAM *op_settable(void *, void *) { return kOpSettableList; }
const KVRL_PARAM *op_gettable(void *, void *) { return kOpGettableList; }

// fn casts each function to one common pointer type, so the compiler does not compare it with the
// prototype its number stands for. A changed signature has to be checked by hand, here and in the
// other dispatch tables.
const auto kToyOp =
    fns(fn(kOpNewCtx, &op_newctx), fn(kOpInit, &op_init), fn(kOpFreeCtx, &op_freectx), fn(kOpDupCtx, &op_dupctx),
        fn(kOpSetParams, &op_set_params), fn(kOpSettable, &op_settable), fn(kOpGetParams, &op_get_params),
        fn(kOpGettable, &op_gettable), fn(kOpNewCtxPlain, &op_newctx_plain));

// ---- The toy signature -------------------------------------------------------

// A signature of a message m under key (x, y): the four bytes, most
// significant first, of y xor h(m), h a 32-bit FNV-1a; the signer finds y
// from x, the verifier has it.  Digest-and-sign and the message forms
// hash as they go; the digest name is only recorded.
struct SigCtx {
    // Borrowed, not owned. It stays null until an init, and the signing and verifying functions
    // use it without a test, so an init must come first.
    const Key *key = nullptr;
    // The FNV-1a starting value, 0x811C9DC5. It is also the hash of an empty message, and
    // sig_init_for puts it back for each new message.
    uint32_t hash = 2166136261u;
    char mdname[32] = "";
    unsigned char expected[4] = {};  // "signature" of a verify-message final
    bool have_expected = false;
    unsigned char aid_params[16] = {0x05, 0x00};  // "algorithm-id-params", DER (NULL at first)
    // The number of bytes in use in the array above; it starts at 2 for the two bytes of the
    // encoded NULL.
    size_t aid_params_len = 2;
    int final_answer = 0;  // "toy-final-answer": what the digest finals answer once it is set
    // Kept apart from the answer because 0 is a useful answer to force and could not double as
    // "not set".
    bool final_answer_set = false;
    int md_setting = 0;  // "toy-md-setting", a digest parameter of digest-and-sign
};

void sig_absorb(SigCtx *c, const unsigned char *in, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // FNV-1a xors first and multiplies second, modulo 2^32. From 0x811C9DC5 the byte 'a'
        // (0x61) gives 0x811C9DA4 and then 0xE40C292C. The state carries over, so a message fed in
        // pieces hashes like the whole.
        c->hash = (c->hash ^ in[i]) * 16777619u;
    }
}

// Uses a context of its own for the starting value, so a one-shot call does not disturb the
// running hash of the caller's context.
uint32_t sig_hash(const unsigned char *in, size_t len) {
    SigCtx c;
    sig_absorb(&c, in, len);
    return c.hash;
}

// The one writer of the four-byte form used for signatures, shared secrets and wrapped values.
// sig_get is its inverse, and callers check that four bytes are there before using either.
void sig_put(unsigned char *out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

uint32_t sig_get(const unsigned char *in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

void *sig_newctx(void *, const char *) {
    ++g_counters.op_contexts;
    return new (std::nothrow) SigCtx;
}

void sig_freectx(void *ctx) {
    if (ctx != nullptr) {
        --g_counters.op_contexts;
        delete static_cast<SigCtx *>(ctx);
    }
}

void *sig_dupctx(void *ctx) {
    ++g_counters.op_contexts;
    return new (std::nothrow) SigCtx(*static_cast<const SigCtx *>(ctx));
}

// Each entry is optional and checked before it is copied. Values set here survive a later init,
// which renews just the hash.
int sig_set_params(void *ctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<SigCtx *>(ctx);
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_SIGNATURE_PARAM_SIGNATURE); p != nullptr) {
        const void *v = nullptr;
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len) || len != 4) {
            return 0;
        }
        // The bytes are copied, so the caller's buffer is no longer needed when
        // sig_verify_message_final compares them.
        std::memcpy(c->expected, v, 4);
        c->have_expected = true;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "algorithm-id-params"); p != nullptr) {
        const void *v = nullptr;
        size_t len = 0;
        // An empty encoding is refused, as is one above the array's 16 bytes; the bound is what
        // keeps the copy below inside the context.
        if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len) || len == 0 || len > sizeof c->aid_params) {
            return 0;
        }
        std::memcpy(c->aid_params, v, len);
        c->aid_params_len = len;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "toy-final-answer"); p != nullptr) {
        if (!KVRL_PARAM_get_int(p, &c->final_answer)) {
            return 0;
        }
        c->final_answer_set = true;
    }
    return 1;
}

int sig_get_params(void *ctx, KVRL_PARAM params[]) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    if (KVRL_PARAM *p = KVRL_PARAM_find(params, "digest"); p != nullptr && !KVRL_PARAM_set_utf8_string(p, c->mdname)) {
        return 0;
    }
    if (KVRL_PARAM *p = KVRL_PARAM_find(params, "algorithm-id-params");
        p != nullptr && !KVRL_PARAM_set_octet_string(p, c->aid_params, c->aid_params_len)) {
        return 0;
    }
    if (KVRL_PARAM *p = KVRL_PARAM_find(params, "algorithm-id"); p != nullptr) {
        // SEQUENCE { the toy signature's identifier, the parameters }
        unsigned char der[2 + sizeof kSignatureOid + sizeof c->aid_params];
        der[0] = 0x30;
        // One byte holds the length in DER's short form, which covers up to 127. With the default
        // two-byte NULL it is the identifier's size plus 2. A larger parameter array would have to
        // keep the sum within that limit.
        der[1] = static_cast<unsigned char>(sizeof kSignatureOid + c->aid_params_len);
        std::memcpy(der + 2, kSignatureOid, sizeof kSignatureOid);
        std::memcpy(der + 2 + sizeof kSignatureOid, c->aid_params, c->aid_params_len);
        return KVRL_PARAM_set_octet_string(p, der, 2 + sizeof kSignatureOid + c->aid_params_len);
    }
    return 1;
}

constexpr KVRL_PARAM kSigSettable[] = {
    {KVRL_SIGNATURE_PARAM_SIGNATURE, KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"algorithm-id-params", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {"toy-final-answer", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0}};
constexpr KVRL_PARAM kSigGettable[] = {{"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                       {"algorithm-id", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
                                       {"algorithm-id-params", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
                                       {nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *sig_settable(void *, void *) { return kSigSettable; }
const KVRL_PARAM *sig_gettable(void *, void *) { return kSigGettable; }

// The digest parameters of digest-and-sign: one setting of the toy's own.
constexpr KVRL_PARAM kSigMdTable[] = {{"toy-md-setting", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
                                      {nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *sig_md_table(void *) { return kSigMdTable; }
int sig_set_md_params(void *ctx, const KVRL_PARAM params[]) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "toy-md-setting");
    // An absent entry is a success; a present one must be readable as an int. sig_get_md_params
    // hands the stored value back, which shows that the setting reached this context.
    return p == nullptr || KVRL_PARAM_get_int(p, &static_cast<SigCtx *>(ctx)->md_setting) != 0 ? 1 : 0;
}
int sig_get_md_params(void *ctx, KVRL_PARAM params[]) {
    KVRL_PARAM *p = KVRL_PARAM_find(params, "toy-md-setting");
    return p == nullptr || KVRL_PARAM_set_int(p, static_cast<SigCtx *>(ctx)->md_setting) != 0 ? 1 : 0;
}

// An init: the key (a signer needs the private part), a fresh hash and
// the parameters.
int sig_init_for(void *ctx, void *keydata, const KVRL_PARAM params[], bool signer) {
    auto *c = static_cast<SigCtx *>(ctx);
    const auto *k = static_cast<const Key *>(keydata);
    // Null key data keeps the key of an earlier init, so a context can be started again for a new
    // message. A new key is checked for the part its role needs before it replaces the old one.
    if (k != nullptr) {
        if (signer ? !k->has_priv : !k->has_pub) {
            return 0;
        }
        c->key = k;
    }
    // The first init of a context has no earlier key to fall back on, so it must bring one.
    if (c->key == nullptr) {
        return 0;
    }
    // Without this, bytes fed in before a restart would still count towards the next signature.
    c->hash = 2166136261u;
    return sig_set_params(ctx, params);
}

int sig_sign_init(void *ctx, void *keydata, const KVRL_PARAM params[]) {
    return sig_init_for(ctx, keydata, params, true);
}
int sig_verify_init(void *ctx, void *keydata, const KVRL_PARAM params[]) {
    return sig_init_for(ctx, keydata, params, false);
}

// A signer's key may have just its private part, so the public number is then computed from the
// group. Such a key must have a group, since the pointer is followed without a test.
uint32_t sig_pub(const SigCtx *c) {
    return c->key->has_pub ? c->key->pub : power(c->key->group->g, c->key->priv, c->key->group->p);
}

// Writes y xor h. A null buffer is a question for the size and gets 4; a buffer that is too small
// fails and leaves the reported length alone. With y = 5 and an empty message the bytes are 81 1C
// 9D C0.
int sig_write(const SigCtx *c, uint32_t h, unsigned char *sig, size_t *siglen, size_t sigsize) {
    if (sig != nullptr) {
        if (sigsize < 4) {
            return 0;
        }
        sig_put(sig, sig_pub(c) ^ h);
    }
    *siglen = 4;
    return 1;
}

int sig_sign(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    // Hashes the message given here and ignores the running hash, so nothing fed through
    // sig_update enters a one-shot signature.
    return sig_write(c, sig_hash(tbs, tbslen), sig, siglen, sigsize);
}

int sig_verify(void *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    // The length is compared first, and the short circuit keeps sig_get from reading a shorter
    // buffer.
    return siglen == 4 && sig_get(sig) == (c->key->pub ^ sig_hash(tbs, tbslen)) ? 1 : 0;
}

// The recovered "message" is its hash.
int sig_verify_recover(void *ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *sig,
                       size_t siglen) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    if (siglen != 4) {
        return 0;
    }
    if (out != nullptr) {
        if (outsize < 4) {
            return 0;
        }
        // Xor undoes itself: the signature is y xor h, so xoring y again leaves h. For y = 5,
        // 0x811C9DC0 gives back 0x811C9DC5.
        sig_put(out, sig_get(sig) ^ c->key->pub);
    }
    *outlen = 4;
    return 1;
}

// Serves the message forms and digest-and-sign alike, for signing and for verifying, because all
// of them collect the same running hash.
int sig_update(void *ctx, const unsigned char *in, size_t inlen) {
    sig_absorb(static_cast<SigCtx *>(ctx), in, inlen);
    return 1;
}

// The context is read and not changed, so a first call with a null buffer for the size and a
// second one for the bytes use the same hash.
int sig_message_final(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    return sig_write(c, c->hash, sig, siglen, sigsize);
}

int sig_verify_message_final(void *ctx) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    // This final takes no signature argument; the signature must have been set as a parameter
    // beforehand, otherwise the answer is 0.
    return c->have_expected && sig_get(c->expected) == (c->key->pub ^ c->hash) ? 1 : 0;
}

int sig_digest_init_for(void *ctx, const char *mdname, void *keydata, const KVRL_PARAM params[], bool signer) {
    auto *c = static_cast<SigCtx *>(ctx);
    // A digest named "toy-refused" is one the toy does not sign with.
    if (mdname != nullptr && std::strcmp(mdname, "toy-refused") == 0) {
        return 0;
    }
    if (mdname == nullptr) {
        // A null name clears the one from an earlier init, so "digest" then reads back as empty
        // text.
        c->mdname[0] = '\0';
    } else {
        // A name of more than 31 characters is cut to fit with its terminator. The hash does not
        // depend on it.
        std::snprintf(c->mdname, sizeof c->mdname, "%s", mdname);
    }
    return sig_init_for(ctx, keydata, params, signer);
}

int sig_digest_sign_init(void *ctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    return sig_digest_init_for(ctx, mdname, keydata, params, true);
}
int sig_digest_verify_init(void *ctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    return sig_digest_init_for(ctx, mdname, keydata, params, false);
}

// The digest finals answer "toy-final-answer" instead once it is set,
// raising nothing.
int sig_digest_sign_final(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    // A forced answer leaves both the signature buffer and the length unwritten, even when the
    // answer says success.
    return c->final_answer_set ? c->final_answer : sig_message_final(ctx, sig, siglen, sigsize);
}

int sig_digest_verify_final(void *ctx, const unsigned char *sig, size_t siglen) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    if (c->final_answer_set) {
        return c->final_answer;
    }
    return siglen == 4 && sig_get(sig) == (c->key->pub ^ c->hash) ? 1 : 0;
}

const char **sig_key_types() {
    // Static, because the caller gets a pointer to the array and uses it after the return. The
    // null entry ends the list.
    static const char *types[] = {"TOY", nullptr};
    return types;
}

// One init serves several slots: signing and message signing share theirs, as do verifying,
// recovering and message verifying. A change to such a function changes all of these forms.
const auto kToySig = fns(
    fn(KVRL_FUNC_SIGNATURE_NEWCTX, &sig_newctx), fn(KVRL_FUNC_SIGNATURE_FREECTX, &sig_freectx),
    fn(KVRL_FUNC_SIGNATURE_DUPCTX, &sig_dupctx), fn(KVRL_FUNC_SIGNATURE_SIGN_INIT, &sig_sign_init),
    fn(KVRL_FUNC_SIGNATURE_SIGN, &sig_sign), fn(KVRL_FUNC_SIGNATURE_VERIFY_INIT, &sig_verify_init),
    fn(KVRL_FUNC_SIGNATURE_VERIFY, &sig_verify), fn(KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, &sig_verify_init),
    fn(KVRL_FUNC_SIGNATURE_VERIFY_RECOVER, &sig_verify_recover),
    fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT, &sig_sign_init), fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE, &sig_update),
    fn(KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL, &sig_message_final),
    fn(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT, &sig_verify_init),
    fn(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE, &sig_update),
    fn(KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL, &sig_verify_message_final),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &sig_digest_sign_init),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &sig_update),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &sig_digest_sign_final),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &sig_digest_verify_init),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &sig_update),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &sig_digest_verify_final),
    fn(KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &sig_set_params), fn(KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &sig_settable),
    fn(KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &sig_get_params), fn(KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &sig_gettable),
    fn(KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS, &sig_set_md_params),
    fn(KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS, &sig_md_table),
    fn(KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS, &sig_get_md_params),
    fn(KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS, &sig_md_table),
    fn(KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES, &sig_key_types));
// Digest-and-sign in one shot only, for TOY-NOCHECK keys.
const auto kToySigOneShot = fns(
    fn(KVRL_FUNC_SIGNATURE_NEWCTX, &sig_newctx), fn(KVRL_FUNC_SIGNATURE_FREECTX, &sig_freectx),
    fn(KVRL_FUNC_SIGNATURE_DUPCTX, &sig_dupctx), fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &sig_digest_sign_init),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_SIGN, &sig_sign), fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &sig_digest_verify_init),
    fn(KVRL_FUNC_SIGNATURE_DIGEST_VERIFY, &sig_verify));

// TOY gets the full table and TOY-NOCHECK the one-shot one, so the key type chosen by a test
// decides which route the library can take.
const auto kToySigs = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys", kToySig.data(), "toy signature"},
                                 KVRL_ALGORITHM{"TOY-NOCHECK", "provider=toy-keys", kToySigOneShot.data(), nullptr});
// The second provider offers the same functions under another property, so a query on the property
// can tell apart two otherwise equal algorithms.
const auto kToySigs2 = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-2", kToySig.data(), "toy signature"});

// ---- The toy key exchange ----------------------------------------------------

// The shared secret of keys (x, y) and (x', y') in one group: y'^x mod p,
// four bytes, most significant first.
struct ExchCtx {
    const Key *key = nullptr;
    // Both keys are borrowed and must stay alive until the last derivation of this context and its
    // duplicates.
    const Key *peer = nullptr;
};

void *exch_newctx(void *) {
    ++g_counters.op_contexts;
    return new (std::nothrow) ExchCtx;
}

void exch_freectx(void *ctx) {
    if (ctx != nullptr) {
        --g_counters.op_contexts;
        delete static_cast<ExchCtx *>(ctx);
    }
}

void *exch_dupctx(void *ctx) {
    ++g_counters.op_contexts;
    return new (std::nothrow) ExchCtx(*static_cast<const ExchCtx *>(ctx));
}

// The key may be empty (a context made for the type name): the derivation
// asks for the private key.
int exch_init(void *ctx, void *keydata, const KVRL_PARAM[]) {
    // Null key data is stored as well, which clears the key and makes exch_set_peer and
    // exch_derive fail until another init.
    static_cast<ExchCtx *>(ctx)->key = static_cast<const Key *>(keydata);
    return keydata != nullptr ? 1 : 0;
}

int exch_set_peer(void *ctx, void *keydata) {
    auto *c = static_cast<ExchCtx *>(ctx);
    const auto *peer = static_cast<const Key *>(keydata);
    // The peer is compared with the context's own key, so exch_init has to come first. The same
    // group means the same table entry, by address.
    if (peer == nullptr || !peer->has_pub || c->key == nullptr || peer->group != c->key->group) {
        return 0;
    }
    c->peer = peer;
    return 1;
}

int exch_derive(void *ctx, unsigned char *secret, size_t *secretlen, size_t outlen) {
    const auto *c = static_cast<const ExchCtx *>(ctx);
    // The private part is demanded here and not at init, so a context may be set up with a key
    // that turns out to lack one.
    if (c->key == nullptr || !c->key->has_priv || c->peer == nullptr) {
        return 0;
    }
    if (secret != nullptr) {
        if (outlen < 4) {
            return 0;
        }
        // Both sides reach the same number. With g = 3 and p = 7, private 2 has public 2 and
        // private 5 has public 5; 5^2 mod 7 and 2^5 mod 7 are both 4.
        sig_put(secret, power(c->peer->pub, c->key->priv, c->key->group->p));
    }
    *secretlen = 4;
    return 1;
}

// ---- The toy secret keys -------------------------------------------------------

// The key data of "GENERIC-SECRET" of "toy-keys": the bytes, and whether
// the exchange made them itself (without the envelope's buffer).
struct Secret {
    // The import accepts up to 64 bytes as a number of its own, so the two have to change
    // together.
    unsigned char bytes[64];
    size_t len;
    bool derived;
};

// Creates the key object itself, unlike toy_import, which fills an existing one. The raw bytes
// must be present and 1 to 64 long.
void *secret_import(void *, int, const KVRL_PARAM params[]) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "raw-bytes");
    const void *data = nullptr;
    size_t len = 0;
    if (p == nullptr || !KVRL_PARAM_get_octet_string_ptr(p, &data, &len) || len == 0 || len > 64) {
        return nullptr;
    }
    // The array starts zeroed and the mark false; exch_derive_skey sets the mark afterwards on the
    // keys it makes.
    auto *k = new (std::nothrow) Secret{{}, len, false};
    if (k != nullptr) {
        ++g_counters.keys;
        std::memcpy(k->bytes, data, len);
    }
    return k;
}

int secret_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    auto *k = static_cast<Secret *>(keydata);
    if ((selection & 2) == 0) {
        return 0;
    }
    // The entry points at the key's own bytes without a copy, so the callback has to take what it
    // needs while the key exists.
    const KVRL_PARAM out[] = {KVRL_PARAM_make_octet_string("raw-bytes", k->bytes, k->len), KVRL_PARAM_make_end()};
    return cb(out, arg);
}

void secret_free(void *keydata) {
    if (keydata != nullptr) {
        --g_counters.keys;
        delete static_cast<Secret *>(keydata);
    }
}

const auto kSecretMgmt = fns(fn(KVRL_FUNC_SKEYMGMT_FREE, &secret_free), fn(KVRL_FUNC_SKEYMGMT_IMPORT, &secret_import),
                             fn(KVRL_FUNC_SKEYMGMT_EXPORT, &secret_export));
const auto kSecretMgmts =
    algorithms(KVRL_ALGORITHM{"GENERIC-SECRET", "provider=toy-keys", kSecretMgmt.data(), "toy secret"});

using SecretImport = void *(*)(void *, int, const KVRL_PARAM *);

// The shared secret straight into a key of the key management: the four
// bytes, imported and marked as made here.
void *exch_derive_skey(void *ctx, const char *, void *provctx, KVRL_CALLBACK import, size_t keylen,
                       const KVRL_PARAM[]) {
    unsigned char secret[4];
    size_t len = 0;
    // The toy's secret is four bytes and is not stretched, so another requested length is refused
    // before anything is derived.
    if (import == nullptr || keylen != 4 || exch_derive(ctx, secret, &len, sizeof secret) != 1) {
        return nullptr;
    }
    const KVRL_PARAM raw[] = {KVRL_PARAM_make_octet_string("raw-bytes", secret, len), KVRL_PARAM_make_end()};
    // The import function arrives under the type of a callback and is cast back to its real type
    // before the call. The result is treated as a Secret, so it has to come from secret_import.
    auto *k = static_cast<Secret *>(
        reinterpret_cast<SecretImport>(reinterpret_cast<void (*)(void)>(import))(provctx, 2, raw));
    if (k != nullptr) {
        k->derived = true;
    }
    return k;
}

const auto kToyExch = fns(fn(KVRL_FUNC_KEYEXCH_NEWCTX, &exch_newctx), fn(KVRL_FUNC_KEYEXCH_INIT, &exch_init),
                          fn(KVRL_FUNC_KEYEXCH_SET_PEER, &exch_set_peer), fn(KVRL_FUNC_KEYEXCH_DERIVE, &exch_derive),
                          fn(KVRL_FUNC_KEYEXCH_FREECTX, &exch_freectx), fn(KVRL_FUNC_KEYEXCH_DUPCTX, &exch_dupctx),
                          fn(KVRL_FUNC_KEYEXCH_DERIVE_SKEY, &exch_derive_skey));

const auto kToyExchs = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys", kToyExch.data(), "toy exchange"});
const auto kToyExchs2 = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-2", kToyExch.data(), "toy exchange"});

// These four tables share one set of functions and differ in the property text, which is what
// tells the providers apart when the operation is looked up.
const auto kToyOps = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys", kToyOp.data(), nullptr});
const auto kToyOps2 = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-2", kToyOp.data(), nullptr});
const auto kToyOpsNoStore = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-nostore", kToyOp.data(), nullptr});
const auto kToyOpsOnly = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-ops-only", kToyOp.data(), nullptr});

// ---- The toy KEM and the toy asymmetric cipher -----------------------------------

// An ephemeral exponent: different at every call, deterministic over a run.
uint32_t ephemeral(const Group &g) {
    static std::atomic<uint32_t> n{0};
    // fetch_add gives each caller its own index, also between threads. Relaxed order is enough,
    // since no other data is passed along with it. The KEM and the cipher draw from the same
    // sequence.
    const uint32_t i = n.fetch_add(1, std::memory_order_relaxed);
    // The same mapping as in toy_gen, to 1 up to p - 2. For the first call with p = 7, 977 mod 5
    // is 2, so the exponent is 3.
    return static_cast<uint32_t>((uint64_t{i} * 2246822519u + 977u) % (g.p - 2)) + 1;
}

uint32_t pub_of(const Key &k) { return k.has_pub ? k.pub : power(k.group->g, k.priv, k.group->p); }

// Encapsulation to y: wrapped g^r, secret y^r; with the sender's key s the
// secret is y^r xor y^s, which the receiver computes as wrapped^x xor S^x.
struct KemCtx {
    const Key *key = nullptr;
    // The sender's key of the authenticated forms, null in the plain ones. Like the key above it
    // is borrowed.
    const Key *auth = nullptr;
};

void *kem_newctx(void *) {
    ++g_counters.op_contexts;
    return new (std::nothrow) KemCtx;
}

void kem_freectx(void *ctx) {
    if (ctx != nullptr) {
        --g_counters.op_contexts;
        delete static_cast<KemCtx *>(ctx);
    }
}

void *kem_dupctx(void *ctx) {
    ++g_counters.op_contexts;
    return new (std::nothrow) KemCtx(*static_cast<const KemCtx *>(ctx));
}

int kem_init_for(void *ctx, void *keydata, void *authdata, bool encap) {
    auto *c = static_cast<KemCtx *>(ctx);
    const auto *k = static_cast<const Key *>(keydata);
    const auto *a = static_cast<const Key *>(authdata);
    // The sending side needs the receiver's public part, the receiving side its own private part.
    // For the second key it is the other way round: the sender's private part to send, the public
    // one to receive.
    if (k == nullptr || k->group == nullptr || (encap ? !k->has_pub : !k->has_priv)) {
        return 0;
    }
    if (a != nullptr && (a->group != k->group || (encap ? !a->has_priv : !a->has_pub))) {
        return 0;
    }
    c->key = k;
    // Stored even when null, so a plain init on a used context drops the sender of an earlier
    // authenticated one.
    c->auth = a;
    return 1;
}

int kem_encap_init(void *ctx, void *keydata, const KVRL_PARAM[]) { return kem_init_for(ctx, keydata, nullptr, true); }
int kem_decap_init(void *ctx, void *keydata, const KVRL_PARAM[]) { return kem_init_for(ctx, keydata, nullptr, false); }
int kem_auth_encap_init(void *ctx, void *keydata, void *auth, const KVRL_PARAM[]) {
    return kem_init_for(ctx, keydata, auth, true);
}
int kem_auth_decap_init(void *ctx, void *keydata, void *auth, const KVRL_PARAM[]) {
    return kem_init_for(ctx, keydata, auth, false);
}

int kem_encapsulate(void *ctx, unsigned char *out, size_t *outlen, unsigned char *secret, size_t *secretlen) {
    const auto *c = static_cast<const KemCtx *>(ctx);
    if (out != nullptr) {
        // Both lengths come in as the room available and go out as the size used, so the caller
        // has to set them before a real call. With a null output they are just filled in.
        if (*outlen < 4 || *secretlen < 4) {
            return 0;
        }
        const Group &g = *c->key->group;
        const uint32_t r = ephemeral(g);
        // With g = 3, p = 7, receiver private 2 and public 2, and exponent 3, the wrapped value is
        // 6 and the secret 2^3 mod 7 = 1. The receiver computes 6^2 mod 7 = 1.
        uint32_t shared = power(c->key->pub, r, g.p);
        if (c->auth != nullptr) {
            // Mixes in a value that needs the sender's private number. Continuing the example with
            // sender private 5, 2^5 mod 7 is 4 and the secret becomes 1 xor 4 = 5.
            shared ^= power(c->key->pub, c->auth->priv, g.p);
        }
        sig_put(out, power(g.g, r, g.p));
        sig_put(secret, shared);
    }
    *outlen = 4;
    *secretlen = 4;
    return 1;
}

int kem_decapsulate(void *ctx, unsigned char *secret, size_t *secretlen, const unsigned char *in, size_t inlen) {
    const auto *c = static_cast<const KemCtx *>(ctx);
    if (inlen != 4) {
        return 0;
    }
    if (secret != nullptr) {
        if (*secretlen < 4) {
            return 0;
        }
        const Group &g = *c->key->group;
        uint32_t shared = power(sig_get(in), c->key->priv, g.p);
        if (c->auth != nullptr) {
            // The receiver gets the same 4 from the sender's public number 5, as 5^2 mod 7. A
            // different sender key gives a different value here and so, in general, another
            // secret; no error is reported.
            shared ^= power(pub_of(*c->auth), c->key->priv, g.p);
        }
        sig_put(secret, shared);
    }
    *secretlen = 4;
    return 1;
}

const auto kToyKem =
    fns(fn(KVRL_FUNC_KEM_NEWCTX, &kem_newctx), fn(KVRL_FUNC_KEM_FREECTX, &kem_freectx),
        fn(KVRL_FUNC_KEM_DUPCTX, &kem_dupctx), fn(KVRL_FUNC_KEM_ENCAPSULATE_INIT, &kem_encap_init),
        fn(KVRL_FUNC_KEM_ENCAPSULATE, &kem_encapsulate), fn(KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT, &kem_auth_encap_init),
        fn(KVRL_FUNC_KEM_DECAPSULATE_INIT, &kem_decap_init), fn(KVRL_FUNC_KEM_DECAPSULATE, &kem_decapsulate),
        fn(KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT, &kem_auth_decap_init));
const auto kToyKems = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys", kToyKem.data(), "toy KEM"});
const auto kToyKems2 = algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-2", kToyKem.data(), "toy KEM"});

// Encryption to y: g^r (4 bytes), then the message xor a keystream from y^r.
struct CryptCtx {
    const Key *key = nullptr;
};

void *crypt_newctx(void *) {
    ++g_counters.op_contexts;
    return new (std::nothrow) CryptCtx;
}

void crypt_freectx(void *ctx) {
    if (ctx != nullptr) {
        --g_counters.op_contexts;
        delete static_cast<CryptCtx *>(ctx);
    }
}

void *crypt_dupctx(void *ctx) {
    ++g_counters.op_contexts;
    return new (std::nothrow) CryptCtx(*static_cast<const CryptCtx *>(ctx));
}

// Encrypting needs the public part and decrypting the private one, and both need the group. A
// refused key leaves the earlier one in the context.
int crypt_init_for(void *ctx, void *keydata, bool encrypt) {
    const auto *k = static_cast<const Key *>(keydata);
    if (k == nullptr || k->group == nullptr || (encrypt ? !k->has_pub : !k->has_priv)) {
        return 0;
    }
    static_cast<CryptCtx *>(ctx)->key = k;
    return 1;
}

int crypt_encrypt_init(void *ctx, void *keydata, const KVRL_PARAM[]) { return crypt_init_for(ctx, keydata, true); }
int crypt_decrypt_init(void *ctx, void *keydata, const KVRL_PARAM[]) { return crypt_init_for(ctx, keydata, false); }

// Xors the data with the top byte of each step of a generator modulo 2^32, so the same call
// encrypts and decrypts. From seed 1 the first state is 1103527590, whose top byte is 0x41, and
// 'a' (0x61) becomes 0x20.
void keystream(uint32_t seed, const unsigned char *in, unsigned char *out, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(in[i] ^ (seed >> 24));
    }
}

int crypt_encrypt(void *ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in,
                  size_t inlen) {
    const auto *c = static_cast<const CryptCtx *>(ctx);
    // The limit leaves room for the four leading bytes, so the result stays within the maximum
    // size the key reports. It also keeps the additions below from overflowing.
    if (inlen > kMaxSize - 4) {
        return 0;
    }
    if (out != nullptr) {
        if (outsize < inlen + 4) {
            return 0;
        }
        const Group &g = *c->key->group;
        const uint32_t r = ephemeral(g);
        // The leading bytes are written before the message is read, so input and output must not
        // share memory.
        sig_put(out, power(g.g, r, g.p));
        // Public number to the power r is what the receiver rebuilds from the leading bytes and
        // its private number, so both sides start the keystream from the same seed.
        keystream(power(c->key->pub, r, g.p), in, out + 4, inlen);
    }
    *outlen = inlen + 4;
    return 1;
}

int crypt_decrypt(void *ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in,
                  size_t inlen) {
    const auto *c = static_cast<const CryptCtx *>(ctx);
    // The lower bound has to come first: without it, inlen - 4 would wrap to a huge size for a
    // short input.
    if (inlen < 4 || inlen > kMaxSize) {
        return 0;
    }
    if (out != nullptr) {
        if (outsize < inlen - 4) {
            return 0;
        }
        // The first four bytes give the seed and are not part of the message, so an input of 10
        // bytes yields 6.
        keystream(power(sig_get(in), c->key->priv, c->key->group->p), in + 4, out, inlen - 4);
    }
    *outlen = inlen - 4;
    return 1;
}

const auto kToyCipher =
    fns(fn(KVRL_FUNC_ASYM_CIPHER_NEWCTX, &crypt_newctx), fn(KVRL_FUNC_ASYM_CIPHER_FREECTX, &crypt_freectx),
        fn(KVRL_FUNC_ASYM_CIPHER_DUPCTX, &crypt_dupctx), fn(KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, &crypt_encrypt_init),
        fn(KVRL_FUNC_ASYM_CIPHER_ENCRYPT, &crypt_encrypt), fn(KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT, &crypt_decrypt_init),
        fn(KVRL_FUNC_ASYM_CIPHER_DECRYPT, &crypt_decrypt));
const auto kToyCiphers =
    algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys", kToyCipher.data(), "toy asymmetric cipher"});
const auto kToyCiphers2 =
    algorithms(KVRL_ALGORITHM{"TOY", "provider=toy-keys-2", kToyCipher.data(), "toy asymmetric cipher"});

// ---- Tables ------------------------------------------------------------------

const auto kKeymgmt =
    fns(fn(KVRL_FUNC_KEYMGMT_NEW, &toy_new), fn(KVRL_FUNC_KEYMGMT_NEW_EX, &toy_new_ex),
        fn(KVRL_FUNC_KEYMGMT_FREE, &toy_free), fn(KVRL_FUNC_KEYMGMT_HAS, &toy_has),
        fn(KVRL_FUNC_KEYMGMT_IMPORT, &toy_import), fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &toy_key_types),
        fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES_EX, &toy_key_types_ex), fn(KVRL_FUNC_KEYMGMT_EXPORT, &toy_export),
        fn(KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &toy_key_types), fn(KVRL_FUNC_KEYMGMT_MATCH, &toy_match),
        fn(KVRL_FUNC_KEYMGMT_VALIDATE, &toy_validate), fn(KVRL_FUNC_KEYMGMT_DUP, &toy_dup),
        fn(KVRL_FUNC_KEYMGMT_GET_PARAMS, &toy_get_params), fn(KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &toy_gettable),
        fn(KVRL_FUNC_KEYMGMT_SET_PARAMS, &toy_set_params), fn(KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &toy_settable),
        fn(KVRL_FUNC_KEYMGMT_GEN_INIT, &toy_gen_init), fn(KVRL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, &toy_gen_set_template),
        fn(KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &toy_gen_set_params),
        fn(KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &toy_gen_settable),
        fn(KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS, &toy_gen_get_params),
        fn(KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, &toy_gen_gettable), fn(KVRL_FUNC_KEYMGMT_GEN, &toy_gen),
        fn(KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &toy_gen_cleanup));

// The same without validate, match and set parameters.
const auto kKeymgmtNoCheck =
    fns(fn(KVRL_FUNC_KEYMGMT_NEW, &toy_new), fn(KVRL_FUNC_KEYMGMT_FREE, &toy_free), fn(KVRL_FUNC_KEYMGMT_HAS, &toy_has),
        fn(KVRL_FUNC_KEYMGMT_IMPORT, &toy_import), fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &toy_key_types),
        fn(KVRL_FUNC_KEYMGMT_EXPORT, &toy_export), fn(KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &toy_key_types),
        fn(KVRL_FUNC_KEYMGMT_DUP, &toy_dup), fn(KVRL_FUNC_KEYMGMT_GET_PARAMS, &toy_get_params),
        fn(KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &toy_gettable), fn(KVRL_FUNC_KEYMGMT_GEN_INIT, &toy_gen_init),
        fn(KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &toy_gen_set_params),
        fn(KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &toy_gen_settable), fn(KVRL_FUNC_KEYMGMT_GEN, &toy_gen),
        fn(KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &toy_gen_cleanup));

// Three names, separated by colons, for the one key type: a main name, an alias and an object
// identifier in dotted form.
constexpr const char *kToyNames = "TOY:TOY-ALIAS:1.3.6.1.4.1.99999.2.1";

// TOY-NOCHECK keys are the same Key objects, handled by a shorter function table, so a test can
// see how the library copes when validation and matching are not on offer.
const auto kKeymgmts = algorithms(KVRL_ALGORITHM{kToyNames, "provider=toy-keys", kKeymgmt.data(), "toy keys"},
                                  KVRL_ALGORITHM{"TOY-NOCHECK", "provider=toy-keys", kKeymgmtNoCheck.data(), nullptr});
const auto kKeymgmts2 =
    algorithms(KVRL_ALGORITHM{kToyNames, "provider=toy-keys-2", kKeymgmt.data(), "toy keys"},
               KVRL_ALGORITHM{"TOY-NOCHECK", "provider=toy-keys-2", kKeymgmtNoCheck.data(), nullptr});
const auto kKeymgmtsNoStore =
    algorithms(KVRL_ALGORITHM{kToyNames, "provider=toy-keys-nostore", kKeymgmt.data(), "toy keys"});

// The operations of the toy key type, one row each.
TestProvider g_toy{kProvider,
                   {{KVRL_OP_KEYMGMT, kKeymgmts.data()},
                    {kToyOperation, kToyOps.data()},
                    {kToyDeriveOperation, kToyOps.data()},
                    {KVRL_OP_SIGNATURE, kToySigs.data()},
                    {KVRL_OP_KEYEXCH, kToyExchs.data()},
                    {KVRL_OP_SKEYMGMT, kSecretMgmts.data()},
                    {KVRL_OP_KEM, kToyKems.data()},
                    {KVRL_OP_ASYM_CIPHER, kToyCiphers.data()}}};
// Offers neither secret keys nor the derive operation, so those can be found in the first provider
// but not here.
TestProvider g_toy2{kSecondProvider,
                    {{KVRL_OP_KEYMGMT, kKeymgmts2.data()},
                     {kToyOperation, kToyOps2.data()},
                     {KVRL_OP_SIGNATURE, kToySigs2.data()},
                     {KVRL_OP_KEYEXCH, kToyExchs2.data()},
                     {KVRL_OP_KEM, kToyKems2.data()},
                     {KVRL_OP_ASYM_CIPHER, kToyCiphers2.data()}}};
// The final false turns the no-store flag on, which the provider's query passes to the library
// with each answer.
TestProvider g_toy_nostore{
    kNoStoreProvider, {{KVRL_OP_KEYMGMT, kKeymgmtsNoStore.data()}, {kToyOperation, kToyOpsNoStore.data()}}, false};
// Has the operation but no key management, so a key for it has to come from one of the other
// providers.
TestProvider g_ops_only{kOpsOnlyProvider, {{kToyOperation, kToyOpsOnly.data()}}};

}  // namespace

// Hands out the live object and not a snapshot, so values read through it change as the library
// works.
Counters &counters() { return g_counters; }

// The data must be a non-null Secret; key data of the TOY type has another layout and would be
// misread.
bool secret_was_derived(const void *keydata) { return static_cast<const Secret *>(keydata)->derived; }

// Square and multiply: each bit of x squares the base, and a set bit multiplies it into the
// result. 3^5 mod 7 goes through results 1, 3, 3 and 5. Factors stay below 2^32, so the products
// fit 64 bits. p must not be 0, and an exponent of 0 gives 1.
uint32_t power(uint32_t g, uint32_t x, uint32_t p) {
    uint64_t result = 1;
    uint64_t base = g % p;
    for (; x != 0; x >>= 1) {
        if ((x & 1) != 0) {
            result = result * base % p;
        }
        base = base * base % p;
    }
    return static_cast<uint32_t>(result);
}

// Compares the exact spelling, including case. The result points into the table and is null for an
// unknown or null name; callers rely on equal groups having equal addresses.
const Group *group_named(const char *name) {
    for (const Group &g : kGroups) {
        if (name != nullptr && std::strcmp(name, g.name) == 0) {
            return &g;
        }
    }
    return nullptr;
}

bool add_providers(KVRL_LIB_CTX *ctx) {
    // Stops at the first provider that cannot be added. Those added before it are not taken back,
    // so after a false result the context may have some of them.
    return add_builtin<g_toy>(ctx) && add_builtin<g_toy2>(ctx) && add_builtin<g_toy_nostore>(ctx) &&
           add_builtin<g_ops_only>(ctx);
}

}  // namespace kvrl_test::toy
