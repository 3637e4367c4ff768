// The finite-field parameter record: set-up, copies, accessors, import
// from and export to parameter arrays, and printing.
#include "internal/ffc.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>

#include "internal/bn.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/params.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// Replaces *slot by n, freeing what it held unless that is n itself.
void replace_number(BIGNUM **slot, BIGNUM *n) noexcept {
    // Setting a slot to the number it already holds must change nothing: a generating run hands
    // the record's own p and q back through kvrl_ffc_params_set0_numbers, and freeing first would
    // leave the slot pointing at freed memory.
    if (*slot != n) {
        BN_free(*slot);
        *slot = n;
    }
}

// A copy of src for dst: null, and the named groups' shared constants
// (static data, not allocated), by pointer.
[[nodiscard]] bool copy_number(BIGNUM **dst, const BIGNUM *src) noexcept {
    BIGNUM *n = nullptr;
    // Both flags are tested together, so only a number with static data that was not itself
    // allocated is shared. A number carrying both flags, or neither, is duplicated.
    if (src == nullptr || BN_get_flags(src, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) == BN_FLG_STATIC_DATA) {
        n = const_cast<BIGNUM *>(src);
    } else if ((n = BN_dup(src)) == nullptr) {
        return false;
    }
    // The old number goes only once its replacement exists, so a failed BN_dup leaves *dst as it
    // was.
    replace_number(dst, n);
    return true;
}

// Null src clears *dst. The copy is made before the old text is freed, so src may be *dst itself
// and a failed copy leaves the old text in place.
[[nodiscard]] bool copy_text(char **dst, const char *src) noexcept {
    char *t = nullptr;
    if (src != nullptr && (t = KVRL_STRDUP(src)) == nullptr) {
        return false;
    }
    KVRL_FREE(*dst);
    *dst = t;
    return true;
}

}  // namespace

// Overwrites every field without freeing anything, so the record must own nothing yet, or have had
// its contents freed as kvrl_ffc_params_clear does. Zero is a usable index and counter, hence -1
// stands for "none" in both.
void kvrl_ffc_params_setup(FFC_PARAMS *params) noexcept {
    std::memset(params, 0, sizeof *params);
    params->pcounter = -1;
    params->gindex = -1;
    params->flags = FFC_FLAG_VALIDATE_PQG;
}

void kvrl_ffc_params_clear(FFC_PARAMS *params) noexcept {
    BN_free(params->p);
    BN_free(params->q);
    BN_free(params->g);
    BN_free(params->j);
    KVRL_FREE(params->seed);
    KVRL_FREE(params->mdname);
    KVRL_FREE(params->mdprops);
    // Resets the pointers just freed to null, so the record can be filled again or cleared a
    // second time.
    kvrl_ffc_params_setup(params);
}

// Makes dst hold its own copies of what src holds, freeing its former contents on the way. The
// fields are replaced one after another, so a failure midway would leave a mixture of two records;
// dst is cleared instead, and its earlier contents are lost as well.
int kvrl_ffc_params_duplicate_into(FFC_PARAMS *dst, const FFC_PARAMS *src) noexcept {
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    const bool ok = copy_number(&dst->p, src->p) && copy_number(&dst->g, src->g) && copy_number(&dst->q, src->q) &&
                    copy_number(&dst->j, src->j) && copy_text(&dst->mdname, src->mdname) &&
                    copy_text(&dst->mdprops, src->mdprops);
    if (!ok) {
        kvrl_ffc_params_clear(dst);
        return 0;
    }
    KVRL_FREE(dst->seed);
    // Nulled at once because the failure path below clears dst, which would otherwise free the
    // same seed twice.
    dst->seed = nullptr;
    if (src->seed != nullptr &&
        (dst->seed = static_cast<unsigned char *>(KVRL_MEMDUP(src->seed, src->seedlen))) == nullptr) {
        kvrl_ffc_params_clear(dst);
        return 0;
    }
    dst->seedlen = src->seedlen;
    dst->keylength = src->keylength;
    dst->nid = src->nid;
    dst->pcounter = src->pcounter;
    dst->h = src->h;
    dst->gindex = src->gindex;
    dst->flags = src->flags;
    return 1;
}

// Compares p, g and, unless ignore_q is nonzero, q; seed, counter, cofactor, flags and digest play
// no part. Two absent numbers count as equal, an absent and a present one as different.
int kvrl_ffc_params_equal(const FFC_PARAMS *a, const FFC_PARAMS *b, int ignore_q) noexcept {
    auto same = [](const BIGNUM *x, const BIGNUM *y) {
        return x == y || (x != nullptr && y != nullptr && BN_cmp(x, y) == 0);
    };
    return same(a->p, b->p) && same(a->g, b->g) && (ignore_q || same(a->q, b->q)) ? 1 : 0;
}

// Hands out the record's own pointers, null where a number is not set. The caller must not free
// them, and they last only until the record replaces that number or is cleared.
void kvrl_ffc_params_get0_numbers(const FFC_PARAMS *params, const BIGNUM **p, const BIGNUM **q,
                                  const BIGNUM **g) noexcept {
    if (p != nullptr) {
        *p = params->p;
    }
    if (q != nullptr) {
        *q = params->q;
    }
    if (g != nullptr) {
        *g = params->g;
    }
}

// Takes ownership of each number that is not null; null means "keep what is there". The import
// relies on this to let a named group's numbers stand where the array gives none.
void kvrl_ffc_params_set0_numbers(FFC_PARAMS *params, BIGNUM *p, BIGNUM *q, BIGNUM *g) noexcept {
    if (p != nullptr) {
        replace_number(&params->p, p);
    }
    if (q != nullptr) {
        replace_number(&params->q, q);
    }
    if (g != nullptr) {
        replace_number(&params->g, g);
    }
}

// Takes ownership of j. Unlike kvrl_ffc_params_set0_numbers, null here removes the cofactor held.
void kvrl_ffc_params_set0_cofactor(FFC_PARAMS *params, BIGNUM *j) noexcept {
    BN_free(params->j);
    params->j = j;
}

int kvrl_ffc_params_store_seed(FFC_PARAMS *params, const unsigned char *seed, size_t seedlen) noexcept {
    // A caller may pass the record's own seed back, as a generating run from a recorded seed does.
    // Going on would free the bytes before copying them.
    if (params->seed != nullptr && params->seed == seed) {
        return 1;
    }
    // The old seed is dropped before the copy is tried, so on failure the record has no seed and a
    // length of 0. A null or empty seed ends the same way but returns 1.
    KVRL_FREE(params->seed);
    params->seed = nullptr;
    params->seedlen = 0;
    if (seed != nullptr && seedlen > 0) {
        if ((params->seed = static_cast<unsigned char *>(KVRL_MEMDUP(seed, seedlen))) == nullptr) {
            return 0;
        }
        params->seedlen = seedlen;
    }
    return 1;
}

int kvrl_ffc_params_store_validation(FFC_PARAMS *params, const unsigned char *seed, size_t seedlen,
                                     int counter) noexcept {
    // The counter is written only after the seed is stored, since it has meaning only together
    // with the seed it was found from.
    if (!kvrl_ffc_params_store_seed(params, seed, seedlen)) {
        return 0;
    }
    params->pcounter = counter;
    return 1;
}

// The seed comes back as the record's own pointer, not a copy, and is valid until the seed is
// replaced or the record cleared.
void kvrl_ffc_params_get_validation(const FFC_PARAMS *params, unsigned char **seed, size_t *seedlen,
                                    int *pcounter) noexcept {
    if (seed != nullptr) {
        *seed = params->seed;
    }
    if (seedlen != nullptr) {
        *seedlen = params->seedlen;
    }
    if (pcounter != nullptr) {
        *pcounter = params->pcounter;
    }
}

void kvrl_ffc_params_store_gindex(FFC_PARAMS *params, int index) noexcept { params->gindex = index; }
void kvrl_ffc_params_store_pcounter(FFC_PARAMS *params, int counter) noexcept { params->pcounter = counter; }
void kvrl_ffc_params_store_h(FFC_PARAMS *params, int h) noexcept { params->h = h; }
void kvrl_ffc_params_store_flags(FFC_PARAMS *params, uint32_t flags) noexcept { params->flags = flags; }

void kvrl_ffc_params_toggle_flags(FFC_PARAMS *params, uint32_t bits, int enable) noexcept {
    // Bits outside the mask keep their value: flags 101 (binary) with bits 100 become 001 when
    // enable is 0, and stay 101 for any other enable.
    params->flags = enable != 0 ? params->flags | bits : params->flags & ~bits;
}

// 0 when a copy cannot be made: answering 1 would leave the record
// without the digest its caller asked for and report that as done.
int kvrl_ffc_params_store_digest(FFC_PARAMS *params, const char *mdname, const char *mdprops) noexcept {
    // Null clears the field concerned. The name is replaced first, so if copying the properties
    // fails, the new name stays beside the old properties.
    return copy_text(&params->mdname, mdname) && copy_text(&params->mdprops, mdprops) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Import

namespace {

// Entries found in the caller's array, null for an absent key. They point into that array and are
// valid only as long as it is.
struct Located {
    const KVRL_PARAM *group, *p, *q, *g, *gindex, *pcounter, *j, *h, *seed;
    const KVRL_PARAM *validate_pq, *validate_g, *validate_legacy, *digest, *digest_props;
};

// Each key's first entry; a repeated key is the importing key manager's
// to refuse (it decodes the array before it imports), and a caller that
// reads parameters of its own raises its own errors.
Located locate_all(const KVRL_PARAM *array) noexcept {
    const auto at = [array](const char *key) { return KVRL_PARAM_find_const(array, key); };
    // Filled by position, and all members share one type: an entry out of step with the
    // declaration order of Located would still compile and read the wrong key.
    return {at(KVRL_FFC_PARAM_GROUP),       at(KVRL_FFC_PARAM_P),           at(KVRL_FFC_PARAM_Q),
            at(KVRL_FFC_PARAM_G),           at(KVRL_FFC_PARAM_GINDEX),      at(KVRL_FFC_PARAM_PCOUNTER),
            at(KVRL_FFC_PARAM_COFACTOR),    at(KVRL_FFC_PARAM_H),           at(KVRL_FFC_PARAM_SEED),
            at(KVRL_FFC_PARAM_VALIDATE_PQ), at(KVRL_FFC_PARAM_VALIDATE_G),  at(KVRL_FFC_PARAM_VALIDATE_LEGACY),
            at(KVRL_FFC_PARAM_DIGEST),      at(KVRL_FFC_PARAM_DIGEST_PROPS)};
}

// An absent entry is a success that leaves out null, which the caller later sees as "not given".
[[nodiscard]] bool read_number(const KVRL_PARAM *e, kvrl::own::Bn &out) noexcept {
    if (e == nullptr) {
        return true;
    }
    BIGNUM *n = nullptr;
    if (!KVRL_PARAM_get_BN(e, &n)) {
        return false;
    }
    out.reset(n);
    return true;
}

// Calls store only when the entry is present and reads as an int, so an absent key leaves the
// record's value alone.
template <class Store>
[[nodiscard]] bool read_int(const KVRL_PARAM *e, Store store) noexcept {
    int v = 0;
    if (e == nullptr) {
        return true;
    }
    if (!KVRL_PARAM_get_int(e, &v)) {
        return false;
    }
    store(v);
    return true;
}

[[nodiscard]] bool apply_group(FFC_PARAMS *params, const KVRL_PARAM *e) noexcept {
    if (e == nullptr) {
        return true;
    }
    // The data is about to be read as a C string, so the type and the pointer are checked first. A
    // name that matches no group fails the import.
    if (e->data_type != KVRL_PARAM_UTF8_TEXT || e->data == nullptr) {
        return false;
    }
    const FFC_NAMED_GROUP *group = kvrl_ffc_named_group_by_name(static_cast<const char *>(e->data));
    return group != nullptr && kvrl_ffc_named_group_apply(params, group);
}

[[nodiscard]] bool apply_seed(FFC_PARAMS *params, const KVRL_PARAM *e) noexcept {
    if (e == nullptr) {
        return true;
    }
    if (e->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // An entry with no bytes removes the seed already in the record, because
    // kvrl_ffc_params_store_seed treats an empty seed as none.
    return kvrl_ffc_params_store_seed(params, static_cast<const unsigned char *>(e->data), e->data_size) != 0;
}

[[nodiscard]] bool apply_flags(FFC_PARAMS *params, const Located &at) noexcept {
    const struct {
        const KVRL_PARAM *entry;
        uint32_t bit;
    } rows[] = {{at.validate_pq, FFC_FLAG_VALIDATE_PQ},
                {at.validate_g, FFC_FLAG_VALIDATE_G},
                {at.validate_legacy, FFC_FLAG_VALIDATE_LEGACY}};
    for (const auto &r : rows) {
        // Three outcomes for each flag: an absent entry leaves the bit, 0 clears it, any other
        // value sets it.
        if (!read_int(r.entry, [&](int v) { kvrl_ffc_params_toggle_flags(params, r.bit, v); })) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool apply_digest(FFC_PARAMS *params, const Located &at) noexcept {
    // Properties given without a digest are ignored. A digest given without properties clears the
    // old ones, as props then stays null.
    if (at.digest == nullptr) {
        return true;
    }
    const char *name = nullptr;
    const char *props = nullptr;
    if (at.digest->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(at.digest, &name)) {
        return false;
    }
    if (at.digest_props != nullptr && (at.digest_props->data_type != KVRL_PARAM_UTF8_TEXT ||
                                       !KVRL_PARAM_get_utf8_string_ptr(at.digest_props, &props))) {
        return false;
    }
    return kvrl_ffc_params_store_digest(params, name, props) != 0;
}

}  // namespace

// Numbers are collected in p, q, g and j and reach the record only when every entry has been read;
// the holders free them on failure. Group, integers, seed, flags and digest are written as they
// are read, so after a 0 the record may be partly changed.
int kvrl_ffc_params_from_param_array(FFC_PARAMS *params, const KVRL_PARAM *array) noexcept {
    if (params == nullptr) {
        return 0;
    }
    const Located at = locate_all(array);
    kvrl::own::Bn p, q, g, j;
    // The chain stops at the first failure and its order matters: the group comes first, so that
    // explicit values in the same array override what the group set.
    const bool ok = apply_group(params, at.group) && read_number(at.p, p) && read_number(at.q, q) &&
                    read_number(at.g, g) &&
                    read_int(at.gindex, [&](int v) { kvrl_ffc_params_store_gindex(params, v); }) &&
                    read_int(at.pcounter, [&](int v) { kvrl_ffc_params_store_pcounter(params, v); }) &&
                    read_number(at.j, j) && read_int(at.h, [&](int v) { kvrl_ffc_params_store_h(params, v); }) &&
                    apply_seed(params, at.seed) && apply_flags(params, at) && apply_digest(params, at);
    if (!ok) {
        return 0;
    }
    // release() passes ownership to the record. A key that was absent gives null, which keeps the
    // number already there.
    kvrl_ffc_params_set0_numbers(params, p.release(), q.release(), g.release());
    // Here an absent key does have an effect: null removes any cofactor the record held.
    kvrl_ffc_params_set0_cofactor(params, j.release());
    return 1;
}

// ---------------------------------------------------------------------------
// Export

int kvrl_ffc_params_to_builder(const FFC_PARAMS *params, KVRL_PARAM_BLD *bld,
                               const kvrl_ffc_param_slots *slots) noexcept {
    if (params == nullptr) {
        return 0;
    }
    // With no slots given, every slot pointer is null, so the calls below need no second path. It
    // is declared outside the conditional because the reference may bind to it for the rest of the
    // function.
    const kvrl_ffc_param_slots none{};
    const kvrl_ffc_param_slots &at = slots != nullptr ? *slots : none;
    const struct {
        KVRL_PARAM *slot;
        const char *key;
        const BIGNUM *n;
    } numbers[] = {{at.p, KVRL_FFC_PARAM_P, params->p},
                   {at.q, KVRL_FFC_PARAM_Q, params->q},
                   {at.g, KVRL_FFC_PARAM_G, params->g},
                   {at.j, KVRL_FFC_PARAM_COFACTOR, params->j}};
    for (const auto &n : numbers) {
        // Numbers not set are skipped rather than treated as errors.
        if (n.n != nullptr && !kvrl_param_build_set_bn(bld, n.slot, n.key, n.n)) {
            return 0;
        }
    }
    // These three go out even when unset, so a fresh record exports -1, -1 and 0, and importing
    // them restores the same state.
    if (!kvrl_param_build_set_int(bld, at.gindex, KVRL_FFC_PARAM_GINDEX, params->gindex) ||
        !kvrl_param_build_set_int(bld, at.pcounter, KVRL_FFC_PARAM_PCOUNTER, params->pcounter) ||
        !kvrl_param_build_set_int(bld, at.h, KVRL_FFC_PARAM_H, params->h)) {
        return 0;
    }
    if (params->seed != nullptr &&
        !kvrl_param_build_set_octet_string(bld, at.seed, KVRL_FFC_PARAM_SEED, params->seed, params->seedlen)) {
        return 0;
    }
    // A nid of 0 means no named group. A nid that yields no name fails the export instead of
    // silently dropping the group.
    if (params->nid != 0) {
        const char *name = kvrl_ffc_named_group_name(kvrl_ffc_named_group_by_uid(params->nid));
        if (name == nullptr || !kvrl_param_build_set_utf8_string(bld, at.group, KVRL_FFC_PARAM_GROUP, name)) {
            return 0;
        }
    }
    const struct {
        KVRL_PARAM *slot;
        const char *key;
        uint32_t bit;
    } flags[] = {{at.validate_pq, KVRL_FFC_PARAM_VALIDATE_PQ, FFC_FLAG_VALIDATE_PQ},
                 {at.validate_g, KVRL_FFC_PARAM_VALIDATE_G, FFC_FLAG_VALIDATE_G},
                 {at.validate_legacy, KVRL_FFC_PARAM_VALIDATE_LEGACY, FFC_FLAG_VALIDATE_LEGACY}};
    for (const auto &f : flags) {
        // Each flag is written as 0 or 1, never left out, so an import can clear a bit that a
        // fresh record has set by default.
        if (!kvrl_param_build_set_int(bld, f.slot, f.key, (params->flags & f.bit) != 0 ? 1 : 0)) {
            return 0;
        }
    }
    if (params->mdname != nullptr &&
        !kvrl_param_build_set_utf8_string(bld, at.digest, KVRL_FFC_PARAM_DIGEST, params->mdname)) {
        return 0;
    }
    if (params->mdprops != nullptr &&
        !kvrl_param_build_set_utf8_string(bld, at.digest_props, KVRL_FFC_PARAM_DIGEST_PROPS, params->mdprops)) {
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Printing

namespace {

// Prints sixteen bytes to a line, indented four further than the heading. An empty seed gives the
// heading alone.
[[nodiscard]] bool print_seed(BIO *out, const FFC_PARAMS *params, int indent) noexcept {
    if (BIO_indent(out, indent, 128) <= 0 || BIO_puts(out, "seed:") <= 0) {
        return false;
    }
    for (size_t i = 0; i < params->seedlen; ++i) {
        // True at i = 0 too, which ends the heading's line. A 20-byte seed breaks at 0 and 16,
        // giving lines of 16 and 4 bytes.
        if (i % 16 == 0 && (BIO_puts(out, "\n") <= 0 || BIO_indent(out, indent + 4, 128) <= 0)) {
            return false;
        }
        // Colons separate bytes, so the last byte has none; a full line that is not the last ends
        // in one.
        if (BIO_printf(out, i + 1 == params->seedlen ? "%02x" : "%02x:", params->seed[i]) <= 0) {
            return false;
        }
    }
    return BIO_puts(out, "\n") > 0;
}

}  // namespace

// Returns 0 at the first failed write; text already sent to out stays there.
int kvrl_ffc_params_write_text(BIO *out, const FFC_PARAMS *params, int indent) noexcept {
    if (!ASN1_bn_print(out, "prime P:", params->p, nullptr, indent) ||
        !ASN1_bn_print(out, "generator G:", params->g, nullptr, indent)) {
        return 0;
    }
    if (params->q != nullptr && !ASN1_bn_print(out, "subgroup order Q:", params->q, nullptr, indent)) {
        return 0;
    }
    if (params->j != nullptr && !ASN1_bn_print(out, "subgroup factor:", params->j, nullptr, indent)) {
        return 0;
    }
    if (params->seed != nullptr && !print_seed(out, params, indent)) {
        return 0;
    }
    // -1 is the "none" value from kvrl_ffc_params_setup. A counter of 0 is a real result, p found
    // at the first candidate, and is printed.
    if (params->pcounter != -1 &&
        (BIO_indent(out, indent, 128) <= 0 || BIO_printf(out, "counter: %d\n", params->pcounter) <= 0)) {
        return 0;
    }
    return 1;
}
