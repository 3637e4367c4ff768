// The group table of a context, read from the providers' "TLS-GROUP"
// capability, the fixed map between group ids and curve objects, the
// numeric list setter, lookups, and the decoding of a peer's key share.
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Group id to curve object, searched in this order.
struct FixedGroup {
    // The lookups return 0 for "not found", which works because no row uses id 0.
    uint16_t id;
    int nid;
};

// clang-format off
constexpr FixedGroup kFixedGroups[] = {
    {1, NID_sect163k1},   {2, NID_sect163r1},   {3, NID_sect163r2},   {4, NID_sect193r1},
    {5, NID_sect193r2},   {6, NID_sect233k1},   {7, NID_sect233r1},   {8, NID_sect239k1},
    {9, NID_sect283k1},   {10, NID_sect283r1},  {11, NID_sect409k1},  {12, NID_sect409r1},
    {13, NID_sect571k1},  {14, NID_sect571r1},  {15, NID_secp160k1},  {16, NID_secp160r1},
    {17, NID_secp160r2},  {18, NID_secp192k1},  {19, NID_prime192v1}, {20, NID_secp224k1},
    {21, NID_secp224r1},  {22, NID_secp256k1},  {23, NID_prime256v1}, {24, NID_secp384r1},
    {25, NID_secp521r1},  {26, NID_brainpoolP256r1}, {27, NID_brainpoolP384r1}, {28, NID_brainpoolP512r1},
    {29, NID_X25519},     {30, NID_X448},
    {31, NID_brainpoolP256r1tls13}, {32, NID_brainpoolP384r1tls13}, {33, NID_brainpoolP512r1tls13},
    {34, NID_id_tc26_gost_3410_2012_256_paramSetA}, {35, NID_id_tc26_gost_3410_2012_256_paramSetB},
    {36, NID_id_tc26_gost_3410_2012_256_paramSetC}, {37, NID_id_tc26_gost_3410_2012_256_paramSetD},
    {38, NID_id_tc26_gost_3410_2012_512_paramSetA}, {39, NID_id_tc26_gost_3410_2012_512_paramSetB},
    {40, NID_id_tc26_gost_3410_2012_512_paramSetC},
    {256, NID_ffdhe2048}, {257, NID_ffdhe3072}, {258, NID_ffdhe4096}, {259, NID_ffdhe6144}, {260, NID_ffdhe8192},
};
// clang-format on
static_assert(std::size(kFixedGroups) == 45);
// Ids start at 1 and run without a gap to 40, so row i holds id i + 1 up to row 39; the five
// finite-field groups follow in rows 40 to 44, which makes 45 rows.
static_assert(kFixedGroups[22].id == 23 && kFixedGroups[22].nid == NID_prime256v1);
static_assert(kFixedGroups[31].id == 32 && kFixedGroups[32].id == 33);
static_assert(kFixedGroups[44].id == 260 && kFixedGroups[44].nid == NID_ffdhe8192);

// Covers the same five ids as the last rows of kFixedGroups, both ends included.
constexpr bool is_ffdhe(uint16_t id) { return id >= 256 && id <= 260; }

// The context control command that takes a group-list text.
constexpr uint32_t kCtrlSetGroupsList = 92;

// Setting the pointers to null lets a slot be refilled or released again without freeing a string
// twice.
void free_record_strings(TLS_GROUP_RECORD &r) {
    KVRL_FREE(r.name);
    KVRL_FREE(r.internal_name);
    KVRL_FREE(r.algorithm);
    r.name = r.internal_name = r.algorithm = nullptr;
}

// On success the caller owns a copy of the text, so the record outlives the parameter array it was
// read from; free_record_strings gives it back. A missing key, another data type or a failed copy
// all yield false.
bool read_text(const KVRL_PARAM params[], const char *key, char *&out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    const char *v = nullptr;
    if (p == nullptr || p->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(p, &v)) {
        return false;
    }
    out = KOVREL_str_clone(v, __FILE__, __LINE__);
    return out != nullptr;
}

// False for an absent key as well as for a value that does not convert, so each key read through
// here is mandatory.
bool read_u32(const KVRL_PARAM params[], const char *key, uint32_t &out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    return p != nullptr && KVRL_PARAM_get_uint32(p, &out);
}

// The version bounds are read as signed because a negative bound has its own meaning:
// tls1_check_group_version_range treats the group as unusable for that protocol.
bool read_i32(const KVRL_PARAM params[], const char *key, int32_t &out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    return p != nullptr && KVRL_PARAM_get_int32(p, &out);
}

// Carried through the untyped callback argument. The verdict travels in ok because the result of
// the capability walk cannot tell "nothing offered" from "entry refused".
struct LoadArg {
    SSL_CTX *ctx;
    int ok;
};

// Runs once per group a provider describes. The verdict is both stored for group_provider_cb and
// returned to the walk.
int group_entry_cb(const KVRL_PARAM params[], void *arg) {
    auto *a = static_cast<LoadArg *>(arg);
    a->ok = add_provider_groups(params, a->ctx);
    return a->ok;
}

// Sets ok to 1 before the walk, so a provider that offers no groups counts as a success; a refused
// entry overwrites it with 0, which ssl_load_groups then sees.
int group_provider_cb(KVRL_PROVIDER *prov, void *arg) {
    auto *a = static_cast<LoadArg *>(arg);
    a->ok = 1;
    const int walked = KVRL_PROVIDER_get_capabilities(prov, "TLS-GROUP", group_entry_cb, a);
    // A provider without the capability answers 0 with no entry read: only
    // a refused entry stops the walk.
    (void)walked;
    return a->ok;
}

}  // namespace

// Appends one group to the context's table. Returns 0 for a malformed entry or failed table
// growth, but 1 for a well-formed group whose algorithm cannot be fetched: that group is left out
// and loading goes on. The slot is filled in place and counted only at the very end, so no early
// return exposes a half-read record.
int add_provider_groups(const KVRL_PARAM params[], SSL_CTX *ctx) {
    // The table grows by ten slots when full: 0, 10, 20 and so on. Growth may move it, which
    // invalidates record pointers handed out by tls1_group_info_by_id.
    if (ctx->group_list_len == ctx->group_list_max) {
        const size_t cap = ctx->group_list_max + 10;
        auto *g = static_cast<TLS_GROUP_RECORD *>(KVRL_REALLOC(ctx->group_list, cap * sizeof(TLS_GROUP_RECORD)));
        // The context still holds the old block and capacity here, so a failed growth leaves the
        // existing table intact.
        if (g == nullptr) {
            return 0;
        }
        std::memset(static_cast<void *>(g + ctx->group_list_max), 0, 10 * sizeof(TLS_GROUP_RECORD));
        ctx->group_list = g;
        ctx->group_list_max = cap;
    }
    TLS_GROUP_RECORD &r = ctx->group_list[ctx->group_list_len];
    // The slot may hold numbers from a group that was dropped earlier. Clearing it also makes the
    // string pointers null, so the failure path can free all three however many were read.
    r = TLS_GROUP_RECORD{};
    uint32_t id = 0, is_kem = 0;
    // The only optional key: when it is absent is_kem stays 0, but when present it must be 0 or 1.
    const KVRL_PARAM *kem = KVRL_PARAM_find_const(params, "tls-group-is-kem");
    // Reading stops at the first key that fails. The id is checked against 65536 because it is
    // narrowed to 16 bits below; without the check 65559 would pass as 23.
    const bool ok =
        read_text(params, "tls-group-name", r.name) && read_text(params, "tls-group-name-internal", r.internal_name) &&
        read_text(params, "tls-group-alg", r.algorithm) && read_u32(params, "tls-group-sec-bits", r.security_bits) &&
        read_u32(params, "tls-group-id", id) && id < 65536 && read_i32(params, "tls-min-tls", r.min_tls) &&
        read_i32(params, "tls-max-tls", r.max_tls) && read_i32(params, "tls-min-dtls", r.min_dtls) &&
        read_i32(params, "tls-max-dtls", r.max_dtls) &&
        (kem == nullptr || (KVRL_PARAM_get_uint32(kem, &is_kem) && is_kem <= 1));
    if (!ok) {
        free_record_strings(r);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    r.group_id = static_cast<uint16_t>(id);
    r.is_kem = static_cast<uint8_t>(is_kem);
    // The finite-field groups stay usable before (D)TLS 1.3 whatever the
    // provider says (RFC 7919).
    if (is_ffdhe(r.group_id)) {
        // A provider minimum of TLS 1.3 is lowered to TLS 1.0; a minimum of TLS 1.2 or below is
        // kept, and so are zero and negative values.
        if (r.min_tls > kTlsVersion12) {
            r.min_tls = kTlsVersion10;
        }
        if (r.min_dtls != 0x0100 && !(r.min_dtls > kDtlsVersion13)) {
            r.min_dtls = kDtlsVersion10;
        }
    }
    // Only a probe for whether the algorithm can be fetched with this context's library context
    // and properties; the handle is released at once. A miss is an expected outcome here, not an
    // error to report.
    EVP_KEYMGMT *km = kvrl::err::quietly([&] { return EVP_KEYMGMT_fetch_named(ctx->libctx, r.algorithm, ctx->propq); });
    if (km == nullptr) {
        free_record_strings(r);
        return 1;
    }
    EVP_KEYMGMT_release(km);
    // From here on the record is visible to lookups, and ssl_release_groups will free its strings.
    ++ctx->group_list_len;
    return 1;
}

// Fills the table from the providers first and applies the default list last. With no provider at
// all, ok keeps its initial 1 and the result depends on the default list alone.
int ssl_load_groups(SSL_CTX *ctx) {
    LoadArg arg{ctx, 1};
    if (!KVRL_PROVIDER_do_all(ctx->libctx, group_provider_cb, &arg) || !arg.ok) {
        return 0;
    }
    // The default list goes in as any group-list text does, through the
    // context's control command.
    return SSL_CTX_control(ctx, kCtrlSetGroupsList, 0, const_cast<char *>(kDefaultGroupList)) == 1 ? 1 : 0;
}

// Only counted slots own strings, since add_provider_groups frees those of an entry it drops.
// Zeroing the length and capacity leaves an empty table that can be filled or released again.
void ssl_release_groups(SSL_CTX *ctx) {
    for (size_t i = 0; i < ctx->group_list_len; ++i) {
        free_record_strings(ctx->group_list[i]);
    }
    KVRL_FREE(ctx->group_list);
    ctx->group_list = nullptr;
    ctx->group_list_len = ctx->group_list_max = 0;
}

// Frees the three arrays but not the structure itself, which is left empty. Callers that pass a
// temporary copy of a context's or connection's fields must write it back afterwards.
void ssl_release_group_lists(TLS_GROUP_LISTS *lists) {
    if (lists == nullptr) {
        return;
    }
    KVRL_FREE(lists->groups);
    KVRL_FREE(lists->keyshares);
    KVRL_FREE(lists->tuples);
    *lists = TLS_GROUP_LISTS{};
}

namespace {

// An empty source succeeds with a null dst, so callers must go by the return value and not by the
// pointer. The old dst is overwritten, not freed.
template <class T>
bool clone_array(T *&dst, const T *src, size_t n) {
    dst = nullptr;
    if (n == 0) {
        return true;
    }
    dst = static_cast<T *>(KVRL_MALLOC_ARRAY(n, sizeof(T)));
    if (dst == nullptr) {
        return false;
    }
    std::memcpy(dst, src, n * sizeof(T));
    return true;
}

}  // namespace

// Deep copy. The old content of dst is released first, so a failure leaves dst empty rather than
// unchanged, and src must not share arrays with dst.
int ssl_copy_group_lists(TLS_GROUP_LISTS *dst, const TLS_GROUP_LISTS *src) {
    ssl_release_group_lists(dst);
    // Cloning into a zeroed local means a failure halfway, say at the key shares, can release what
    // was already cloned while the rest is still null.
    TLS_GROUP_LISTS n{};
    if (!clone_array(n.groups, src->groups, src->groups_len) ||
        !clone_array(n.keyshares, src->keyshares, src->keyshares_len) ||
        !clone_array(n.tuples, src->tuples, src->tuples_len)) {
        ssl_release_group_lists(&n);
        return 0;
    }
    n.groups_len = src->groups_len;
    n.keyshares_len = src->keyshares_len;
    n.tuples_len = src->tuples_len;
    *dst = n;
    return 1;
}

// Turns curve objects into a group list with one key-share entry and one tuple. The caller's
// arrays are replaced only after the whole list has been accepted, so an unknown, unsupported or
// repeated group leaves them as they were.
int tls1_set_groups(uint16_t **grpext, size_t *grpextlen, uint16_t **ksext, size_t *ksextlen, uint32_t **tplext,
                    size_t *tplextlen, const int *groups, size_t ngroups) {
    if (ngroups == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        return 0;
    }
    TLS_GROUP_LISTS n{};
    n.groups = static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(ngroups, sizeof(uint16_t)));
    n.keyshares = static_cast<uint16_t *>(KVRL_MALLOC(sizeof(uint16_t)));
    n.tuples = static_cast<uint32_t *>(KVRL_MALLOC(sizeof(uint32_t)));
    if (n.groups == nullptr || n.keyshares == nullptr || n.tuples == nullptr) {
        ssl_release_group_lists(&n);
        return 0;
    }
    // Repeats are caught with one bit per id: ids below 256 by the id,
    // the finite-field ids by their low byte.  Ids whose low byte is 32 or
    // more (from brainpoolP384r1tls13 on) have no bit and are refused.
    uint32_t taken_low = 0, taken_high = 0;
    for (size_t i = 0; i < ngroups; ++i) {
        // P-256 becomes id 23 and takes bit 23 of taken_low; ffdhe2048 becomes id 256, whose low
        // byte is 0, and takes bit 0 of taken_high. A second P-256 finds its bit set and the list
        // is refused.
        const uint16_t id = tls1_nid_to_group_id(groups[i]);
        const uint32_t low = id & 0xFFu;
        // An id of 0 means the curve object is not in kFixedGroups. The bound on low also keeps
        // the shift below within 32 bits.
        if (id == 0 || low >= 32) {
            ssl_release_group_lists(&n);
            return 0;
        }
        uint32_t &taken = id < 256 ? taken_low : taken_high;
        const uint32_t bit = uint32_t(1) << low;
        if ((taken & bit) != 0) {
            ssl_release_group_lists(&n);
            return 0;
        }
        taken |= bit;
        n.groups[i] = id;
    }
    n.groups_len = ngroups;
    // The key-share list always gets a single entry of 0, which is no id in kFixedGroups.
    n.keyshares[0] = 0;
    n.keyshares_len = 1;
    // All groups form one tuple: three groups give the tuple list {3}.
    n.tuples[0] = static_cast<uint32_t>(ngroups);
    n.tuples_len = 1;
    // With any output pointer missing, the list is only checked: the new arrays are dropped and
    // the call still succeeds.
    if (grpext == nullptr || grpextlen == nullptr || ksext == nullptr || ksextlen == nullptr || tplext == nullptr ||
        tplextlen == nullptr) {
        ssl_release_group_lists(&n);
        return 1;
    }
    // Ownership of the new arrays passes to the caller, so the ones they replace must be freed
    // first.
    KVRL_FREE(*grpext);
    KVRL_FREE(*ksext);
    KVRL_FREE(*tplext);
    *grpext = n.groups;
    *grpextlen = n.groups_len;
    *ksext = n.keyshares;
    *ksextlen = n.keyshares_len;
    *tplext = n.tuples;
    *tplextlen = n.tuples_len;
    return 1;
}

// The first record with the id wins if several providers supply the same group. The pointer leads
// into the context's table and lasts only until that table grows or is released.
const TLS_GROUP_RECORD *tls1_group_info_by_id(const SSL_CTX *ctx, uint16_t group_id) {
    if (ctx == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < ctx->group_list_len; ++i) {
        if (ctx->group_list[i].group_id == group_id) {
            return &ctx->group_list[i];
        }
    }
    return nullptr;
}

// Gives the record's own string, read from "tls-group-name" and not the internal name; it must not
// be freed by the caller.
const char *tls1_group_id_to_name(const SSL_CTX *ctx, uint16_t group_id) {
    const TLS_GROUP_RECORD *r = tls1_group_info_by_id(ctx, group_id);
    return r != nullptr ? r->name : nullptr;
}

// Id 0 gives 0 even when tagging is asked for. Otherwise an id outside the table is tagged above
// its 16 bits, so 0x11EC becomes 0x10011EC and the id can be recovered from the low bits.
int tls1_group_id_to_nid(uint16_t group_id, int tag_unknown) {
    if (group_id == 0) {
        return 0;
    }
    for (const FixedGroup &g : kFixedGroups) {
        if (g.id == group_id) {
            return g.nid;
        }
    }
    return tag_unknown ? (0x1000000 | group_id) : 0;
}

// Scans by object and ignores the context's table, so a group known only from a provider gives 0.
uint16_t tls1_nid_to_group_id(int nid) {
    for (const FixedGroup &g : kFixedGroups) {
        if (g.nid == nid) {
            return g.id;
        }
    }
    return 0;
}

namespace {

// Protocol order: -1, 0 or 1 as a is below, equal to or above b.  DTLS
// numbers count down, and 0x0100 (the pre-standard DTLS) is the lowest.
int version_cmp(int a, int b, bool dtls) {
    if (!dtls) {
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // Lifts 0x0100 above 0xFEFF, the number of DTLS 1.0, so that larger always means older. DTLS
    // 1.2 (0xFEFD) against DTLS 1.3 (0xFEFC) then gives -1.
    auto rank = [](int v) { return v == 0x0100 ? 0xFF00 : v; };
    const int ra = rank(a), rb = rank(b);
    return ra > rb ? -1 : ra < rb ? 1 : 0;
}

}  // namespace

// Both outputs are optional and are set before any early return, so rec is valid, or null for an
// unknown group, even when the result is 0.
int tls1_check_group_version_range(const SSL_CONNECTION *s, uint16_t group_id, int lowest, int highest, int *okfortls13,
                                   const TLS_GROUP_RECORD **rec) {
    const TLS_GROUP_RECORD *r = tls1_group_info_by_id(s->base.ctx, group_id);
    if (rec != nullptr) {
        *rec = r;
    }
    if (okfortls13 != nullptr) {
        *okfortls13 = 0;
    }
    if (r == nullptr) {
        return 0;
    }
    const bool dtls = kvrl::ssl::is_dtls(s);
    const int min = dtls ? r->min_dtls : r->min_tls;
    const int max = dtls ? r->max_dtls : r->max_tls;
    // A negative bound rules the group out for this protocol family only; the TLS and DTLS bounds
    // are independent.
    if (min < 0 || max < 0) {
        return 0;
    }
    // Tests that the two ranges overlap, with 0 as an open end. A group with minimum TLS 1.3 and
    // maximum 0 fails for TLS 1.0 to 1.2 and passes once highest is TLS 1.3.
    const bool usable =
        (max == 0 || version_cmp(lowest, max, dtls) <= 0) && (min == 0 || version_cmp(highest, min, dtls) >= 0);
    const int v13 = dtls ? kDtlsVersion13 : kTlsVersion13;
    // A group capped at TLS 1.2 can be usable in a range reaching TLS 1.3 and still leave this
    // flag 0.
    if (okfortls13 != nullptr && highest == v13) {
        *okfortls13 = (max == 0 || version_cmp(max, v13, dtls) >= 0) ? 1 : 0;
    }
    return usable ? 1 : 0;
}

// Appends the names in ascending order of group id, judging by the TLS bounds alone. A failed
// append returns 0 with the earlier names already in the list.
int tls1_list_usable_group_names(int lowest, int highest, const TLS_GROUP_RECORD *groups, int num, int all_names,
                                 KOVREL_SK *names) {
    if (groups == nullptr || names == nullptr || num < 0) {
        return 0;
    }
    const size_t count = static_cast<size_t>(num);
    // Indexes are sorted instead of records because the table is read-only here. The extra element
    // keeps the allocation non-empty when num is 0.
    kvrl::OwnedBlock<size_t> order(static_cast<size_t *>(KVRL_MALLOC_ARRAY(count + 1, sizeof(size_t))));
    if (order == nullptr) {
        return 0;
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const TLS_GROUP_RECORD &r = groups[i];
        // Zero is an open end on either side, in the record as well as in the arguments; a
        // negative bound excludes the group.
        if (r.min_tls < 0 || r.max_tls < 0 || (r.min_tls > 0 && highest > 0 && r.min_tls > highest) ||
            (r.max_tls > 0 && lowest > 0 && r.max_tls < lowest)) {
            continue;
        }
        order.get()[n++] = i;
    }
    // Stability matters: records sharing an id keep their table order, so the first one in the
    // table supplies the name when all_names is 0.
    std::stable_sort(order.get(), order.get() + n,
                     [groups](size_t a, size_t b) { return groups[a].group_id < groups[b].group_id; });
    for (size_t k = 0; k < n; ++k) {
        const TLS_GROUP_RECORD &r = groups[order.get()[k]];
        // After sorting, equal ids are neighbours, so comparing with the previous entry is enough
        // to drop repeats.
        if (!all_names && k > 0 && groups[order.get()[k - 1]].group_id == r.group_id) {
            continue;
        }
        if (KOVREL_sk_append(names, r.name) <= 0) {
            return 0;
        }
    }
    return 1;
}

// Checks the length or form of DH and EC shares before the key sees them. An empty share may come
// with a null pointer; the EC length test runs before the first byte is read.
int ssl_decode_peer_key_share(EVP_PKEY *key, const unsigned char *enc, size_t enclen) {
    if (key == nullptr || (enc == nullptr && enclen != 0)) {
        return 0;
    }
    if (EVP_PKEY_has_type_name(key, "DH")) {
        // Exactly the size of the prime (RFC 8446 section 4.2.8.1).
        const int bits = EVP_PKEY_get_bits(key);
        // A 2048-bit prime requires exactly 256 bytes, so a share with its leading zeros stripped
        // is refused.
        if (bits <= 0 || enclen != static_cast<size_t>(bits) / 8) {
            return 0;
        }
    } else if (EVP_PKEY_has_type_name(key, "EC")) {
        // Only uncompressed points (RFC 8446 section 4.2.8.2).
        if (enclen <= 2 || enc[0] != 0x04) {
            return 0;
        }
    }
    // Every other share goes to the key as it stands; the key refuses one
    // of the wrong size or form.
    return EVP_PKEY_set1_encoded_pubkey(key, enc, enclen) == 1 ? 1 : 0;
}

// Returns 0 when an X25519 or X448 secret is all zero, as a low-order peer point produces, and 1
// otherwise. Other key types pass unchecked.
int ssl_check_derived_secret(const EVP_PKEY *key, const unsigned char *secret, size_t len) {
    if (!EVP_PKEY_has_type_name(key, "X25519") && !EVP_PKEY_has_type_name(key, "X448")) {
        return 1;
    }
    // CT: only the verdict leaks.
    unsigned char acc = 0;
    // Every byte is read with no early exit, so the running time does not show where the first
    // non-zero byte lies.
    for (size_t i = 0; i < len; ++i) {
        acc |= secret[i];
    }
    const uint32_t v = kvrl::ct::value_barrier(static_cast<uint32_t>(acc));
    // For a non-zero v, either v or its negation has the top bit set: 5 gives 0xFFFFFFFB and the
    // result is 1. Only v = 0 gives 0, and no branch is needed.
    return static_cast<int>(kvrl::ct::declassify((v | (0u - v)) >> 31));
}
