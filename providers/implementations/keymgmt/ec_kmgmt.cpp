// The key management of elliptic-curve keys over EC_KEY: the "EC" row for
// every built-in curve (and explicit parameters), and the "SM2" and
// "curveSM2" rows for keys on the SM2 curve.  Keys are made, generated (at
// random, or for DHKEM from input keying material, RFC 9180 section
// 7.1.3), imported and exported as parameter arrays, compared, checked,
// copied and taken over from the decoders.
//
// Every operation that takes a parameter array first sorts it with the
// decoder of its list into one record (EC_GROUP_PARSED_PARAMS): a name
// given twice fails the call before anything changes, "point-format"
// excepted (its first entry counts).
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/bn.h"
#include "internal/ec.h"
#include "internal/ec_key.h"
#include "internal/ec_params.h"
#include "internal/ecdsa.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/hpke.h"
#include "internal/lib_ctx.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/params.h"
#include "internal/sm2.h"
#include "internal/strings.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

using kvrl::pkey::kSelectDomain;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;
using Record = EC_GROUP_PARSED_PARAMS;
using Field = kvrl::params::Field<Record>;

// The row a key belongs to is decided by this curve id: sm2_new builds its key on it, and
// on_sm2_curve compares against it when import and load sort keys into the EC or the SM2 row.
constexpr int kNidSm2 = 1172;
constexpr int kSelectOther = KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
// A selection with none of these bits asks for nothing this key type has. ec_gen_init refuses such
// a selection, while common_validate passes it.
constexpr int kSelectAll = kSelectKeypair | kSelectDomain | kSelectOther;

// The record's slots that only the key management reads (the EC layer's
// decoders leave them alone).
enum : int {
    // These numbers index Record::slot together with the EC_PARSED_ names. Two names of one list
    // must not share a number, or both would land in the same entry and one would be read as the
    // other.
    kSlotBits = 14,
    kSlotFieldDegree = 15,
    kSlotSecurityBits = 20,
    kSlotMaxSize,
    kSlotCategory,
    kSlotDefaultDigest,
    kSlotQx,
    kSlotQy,
    kSlotM,
    kSlotBasisType,
    kSlotTp,
    kSlotK1,
    kSlotK2,
    kSlotK3,
    kSlotIkm,
};
// Counting on from 20, the last slot is 32, so the record needs at least 33 entries. A slot added
// behind kSlotIkm has to take its place in this check.
static_assert(kSlotIkm < static_cast<int>(EC_PARSED_SLOTS));

// Null means that the caller's array did not hold the name, because sort clears the record before
// it fills it.
const KVRL_PARAM *at(const Record &r, int slot) { return r.slot[slot]; }
// The record keeps const pointers for reading and writing alike. The cast fits only records sorted
// from an array the caller passed in to be filled, as in common_get_params; entries of an import
// or set array must go through at.
KVRL_PARAM *writable(const Record &r, int slot) { return const_cast<KVRL_PARAM *>(r.slot[slot]); }

// A name of the lists: its slot, and how the derived lists describe it.
template <int Slot>
constexpr Field entry(const char *key, uint32_t type, uint32_t size = 0) noexcept {
    // The slot is a template argument, so each name gets its own instantiation. The last argument
    // lets "point-format" repeat and holds the other names to one entry.
    Field f = kvrl::ec::slot<Slot>(key, Slot == EC_PARSED_POINT_FORMAT ? ~0u : 1u);
    f.type = type;
    // A size of 0 is used for text, octets and big numbers, whose length varies; the int entries
    // carry sizeof(int).
    f.size = size;
    return f;
}

// The same names are spelled out as plain strings where ec_export, other_todata and
// ec_gen_set_group_from_params push them, so a key changed here has to change there too, or an
// exported array would no longer be found by the import decoder.
constexpr Field kPriv = entry<EC_PARSED_PRIV>("priv", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kPub = entry<EC_PARSED_PUB>("pub", KVRL_PARAM_OCTETS);
constexpr Field kGroup = entry<EC_PARSED_GROUP>("group", KVRL_PARAM_UTF8_TEXT);
constexpr Field kEncoding = entry<EC_PARSED_ENCODING>("encoding", KVRL_PARAM_UTF8_TEXT);
constexpr Field kPointFormat = entry<EC_PARSED_POINT_FORMAT>("point-format", KVRL_PARAM_UTF8_TEXT);
constexpr Field kFieldType = entry<EC_PARSED_FIELD_TYPE>("field-type", KVRL_PARAM_UTF8_TEXT);
constexpr Field kP = entry<EC_PARSED_P>("p", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kA = entry<EC_PARSED_A>("a", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kB = entry<EC_PARSED_B>("b", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kGenerator = entry<EC_PARSED_GENERATOR>("generator", KVRL_PARAM_OCTETS);
constexpr Field kOrder = entry<EC_PARSED_ORDER>("order", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kCofactor = entry<EC_PARSED_COFACTOR>("cofactor", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kSeed = entry<EC_PARSED_SEED>("seed", KVRL_PARAM_OCTETS);
constexpr Field kFromExplicit =
    entry<EC_PARSED_DECODED_FROM_EXPLICIT>("decoded-from-explicit", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kCofactorFlag =
    entry<EC_PARSED_USE_COFACTOR_FLAG>("use-cofactor-flag", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kIncludePublic =
    entry<EC_PARSED_INCLUDE_PUBLIC>("include-public", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kGroupCheck = entry<EC_PARSED_GROUP_CHECK>("group-check", KVRL_PARAM_UTF8_TEXT);
// Offered for getting and setting, but not in the import and export lists, where the public key
// travels as "pub". Reading it gives the uncompressed point, while "pub" follows the key's own
// point form.
constexpr Field kEncodedPub = entry<EC_PARSED_ENCODED_PUB>("encoded-pub-key", KVRL_PARAM_OCTETS);
constexpr Field kBits = entry<kSlotBits>("bits", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kFieldDegree = entry<kSlotFieldDegree>("field-degree", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kSecurityBits = entry<kSlotSecurityBits>("security-bits", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kMaxSize = entry<kSlotMaxSize>("max-size", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kCategory = entry<kSlotCategory>("security-category", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kDefaultDigest = entry<kSlotDefaultDigest>("default-digest", KVRL_PARAM_UTF8_TEXT);
constexpr Field kQx = entry<kSlotQx>("qx", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kQy = entry<kSlotQy>("qy", KVRL_PARAM_UNSIGNED_INTEGER);
constexpr Field kM = entry<kSlotM>("m", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kBasisType = entry<kSlotBasisType>("basis-type", KVRL_PARAM_UTF8_TEXT);
constexpr Field kTp = entry<kSlotTp>("tp", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kK1 = entry<kSlotK1>("k1", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kK2 = entry<kSlotK2>("k2", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
constexpr Field kK3 = entry<kSlotK3>("k3", KVRL_PARAM_SIGNED_INTEGER, sizeof(int));
// Only the EC generation list holds this name, so an SM2 generation does not pick up keying
// material from its caller's array.
constexpr Field kIkm = entry<kSlotIkm>("dhkem-ikm", KVRL_PARAM_OCTETS);

// ---- The lists and their decoders -------------------------------------------

constexpr Field kDomainBlock[] = {kGroup, kEncoding,  kPointFormat, kFieldType, kP,    kA,
                                  kB,     kGenerator, kOrder,       kCofactor,  kSeed, kFromExplicit};
// With the twelve domain entries and these three, the list of index 15 has 1 + 1 + 12 + 3 = 17
// names, and that of index 6 (public key and domain) has 13.
constexpr Field kOtherBlock[] = {kCofactorFlag, kIncludePublic, kGroupCheck};

// The import (and export) list of a selection index (selection & 7, plus 8
// for the other parameters): "priv", "pub", the domain block, the other
// block, each when the index holds its bit.
constexpr size_t import_count(int index) {
    // Has to agree with what make_import_list writes. The count sizes the array at compile time,
    // before the list is filled.
    return (index & 1) + ((index >> 1) & 1) + ((index & 4) != 0 ? std::size(kDomainBlock) : 0) +
           ((index & 8) != 0 ? std::size(kOtherBlock) : 0);
}
// Wraps the array because a function cannot return a bare one. Index 0 would ask for an array of
// no elements, so only 1 to 15 are instantiated.
template <int Index>
struct ImportList {
    Field f[import_count(Index)];
};
// Runs at compile time, so writing past the end of the array is a compile error. A count that is
// too large would go unnoticed and leave blank entries at the end.
template <int Index>
consteval ImportList<Index> make_import_list() {
    ImportList<Index> list{};
    size_t n = 0;
    // The order of the four blocks is the order in which callers see the names in the described
    // list.
    if ((Index & 1) != 0) {
        list.f[n++] = kPriv;
    }
    if ((Index & 2) != 0) {
        list.f[n++] = kPub;
    }
    if ((Index & 4) != 0) {
        for (const Field &f : kDomainBlock) {
            list.f[n++] = f;
        }
    }
    if ((Index & 8) != 0) {
        for (const Field &f : kOtherBlock) {
            list.f[n++] = f;
        }
    }
    return list;
}
template <int Index>
constexpr ImportList<Index> kImportList = make_import_list<Index>();
// Derived from the very table that the decoder of the same index searches, so the names offered to
// a caller and the names accepted from it cannot drift apart.
template <int Index>
constexpr auto kImportTypes = kvrl::params::describe(kImportList<Index>.f);

constexpr int selection_index(int selection) {
    // Key pair and domain keep their own bits and the other parameters are moved to 8. Key pair
    // with domain gives 7, and with the other parameters 15. Index 0, nothing selected, has no
    // decoder and no list, so whoever calls through kImportDecoders must rule it out first.
    return (selection & (kSelectKeypair | kSelectDomain)) + ((selection & kSelectOther) != 0 ? 8 : 0);
}

// Each list's decoder goes by its own name, which a refused repeat
// reports as the error's function.
template <size_t N>
[[nodiscard]] bool sort(const KVRL_PARAM *params, const Field (&table)[N], Record &r, const char *decoder) {
    // Callers declare their Record without initialising it, so this clearing is what makes an
    // absent name read as null. Without it the code after a decode would follow stray pointers.
    std::memset(&r, 0, sizeof r);
    return kvrl::params::decode(params, table, r, decoder);
}

// One decoder per import list, each under its own name.
#define KVRL_EC_IMPORT_DECODER(N)                                                      \
    int ec_imexport_types_##N##_decoder(const KVRL_PARAM *params, Record *r) {         \
        return sort(params, kImportList<N>.f, *r, "ec_imexport_types_" #N "_decoder"); \
    }
// One instantiation for each index from 1 to 15. The number is pasted into both the function's
// name and the string it reports, which keeps the two equal.
KVRL_EC_IMPORT_DECODER(1)
KVRL_EC_IMPORT_DECODER(2)
KVRL_EC_IMPORT_DECODER(3)
KVRL_EC_IMPORT_DECODER(4)
KVRL_EC_IMPORT_DECODER(5)
KVRL_EC_IMPORT_DECODER(6)
KVRL_EC_IMPORT_DECODER(7)
KVRL_EC_IMPORT_DECODER(8)
KVRL_EC_IMPORT_DECODER(9)
KVRL_EC_IMPORT_DECODER(10)
KVRL_EC_IMPORT_DECODER(11)
KVRL_EC_IMPORT_DECODER(12)
KVRL_EC_IMPORT_DECODER(13)
KVRL_EC_IMPORT_DECODER(14)
KVRL_EC_IMPORT_DECODER(15)
#undef KVRL_EC_IMPORT_DECODER

using Decoder = int (*)(const KVRL_PARAM *, Record *);
// Indexed by selection_index, so the position of an entry must equal the number in its name.
// Position 0 stays null for an empty selection.
constexpr Decoder kImportDecoders[16] = {
    nullptr,
    &ec_imexport_types_1_decoder,
    &ec_imexport_types_2_decoder,
    &ec_imexport_types_3_decoder,
    &ec_imexport_types_4_decoder,
    &ec_imexport_types_5_decoder,
    &ec_imexport_types_6_decoder,
    &ec_imexport_types_7_decoder,
    &ec_imexport_types_8_decoder,
    &ec_imexport_types_9_decoder,
    &ec_imexport_types_10_decoder,
    &ec_imexport_types_11_decoder,
    &ec_imexport_types_12_decoder,
    &ec_imexport_types_13_decoder,
    &ec_imexport_types_14_decoder,
    &ec_imexport_types_15_decoder,
};
// Expands I = 0 to 14 into the lists 1 to 15 behind a leading null, so that position i holds list
// i, in step with kImportDecoders.
template <int... I>
constexpr std::array<const KVRL_PARAM *, 16> import_types(std::integer_sequence<int, I...>) {
    return {nullptr, kImportTypes<I + 1>.data()...};
}
constexpr auto kImportTypeLists = import_types(std::make_integer_sequence<int, 15>{});

// The full set of readable names. ec_get_params_decoder locates only what is listed here, so a new
// readable value needs an entry in this table as well as the code that writes it.
constexpr Field kEcGettable[] = {kBits,
                                 kFieldDegree,
                                 kSecurityBits,
                                 kMaxSize,
                                 kCategory,
                                 kDefaultDigest,
                                 kEncodedPub,
                                 kQx,
                                 kQy,
                                 kGroup,
                                 kEncoding,
                                 kPointFormat,
                                 kFieldType,
                                 kP,
                                 kA,
                                 kB,
                                 kGenerator,
                                 kOrder,
                                 kCofactor,
                                 kSeed,
                                 kFromExplicit,
                                 kM,
                                 kBasisType,
                                 kTp,
                                 kK1,
                                 kK2,
                                 kK3,
                                 kPub,
                                 kPriv,
                                 kCofactorFlag,
                                 kIncludePublic,
                                 kGroupCheck};
// A name left out here keeps a null slot in the record, which the writing helpers treat as not
// asked for. That is how EC and SM2 share common_get_params with so few branches.
constexpr Field kSm2Gettable[] = {kBits,
                                  kFieldDegree,
                                  kSecurityBits,
                                  kMaxSize,
                                  kDefaultDigest,
                                  kEncodedPub,
                                  kGroup,
                                  kEncoding,
                                  kPointFormat,
                                  kFieldType,
                                  kP,
                                  kA,
                                  kB,
                                  kGenerator,
                                  kOrder,
                                  kCofactor,
                                  kSeed,
                                  kFromExplicit,
                                  kPub,
                                  kPriv,
                                  kQx,
                                  kQy};
// EC and SM2 set the same names.
constexpr Field kSettable[] = {kCofactorFlag, kEncodedPub, kEncoding, kPointFormat, kSeed, kIncludePublic, kGroupCheck};
constexpr Field kEcGenSettable[] = {kGroup, kCofactorFlag, kEncoding, kPointFormat, kFieldType, kGroupCheck, kP, kA,
                                    kB,     kGenerator,    kOrder,    kCofactor,    kSeed,      kIkm};
// Compared with the EC list, "use-cofactor-flag", "group-check" and "dhkem-ikm" are absent, so the
// matching GenCtx members keep their initial values throughout an SM2 generation.
constexpr Field kSm2GenSettable[] = {kGroup, kEncoding,  kPointFormat, kFieldType, kP,   kA,
                                     kB,     kGenerator, kOrder,       kCofactor,  kSeed};

constexpr auto kEcGettableList = kvrl::params::describe(kEcGettable);
constexpr auto kSm2GettableList = kvrl::params::describe(kSm2Gettable);
constexpr auto kSettableList = kvrl::params::describe(kSettable);
constexpr auto kEcGenSettableList = kvrl::params::describe(kEcGenSettable);
constexpr auto kSm2GenSettableList = kvrl::params::describe(kSm2GenSettable);
// Holds nothing but the terminating entry with its null key, so a caller walking the list stops at
// once and needs no check for a null list.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};

int ec_get_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kEcGettable, *r, "ec_get_params_decoder");
}
int sm2_get_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kSm2Gettable, *r, "sm2_get_params_decoder");
}
int ec_set_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kSettable, *r, "ec_set_params_decoder");
}
// Searches the same table as the EC decoder. It is separate only so that a refused repeat is
// reported under the SM2 name.
int sm2_set_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kSettable, *r, "sm2_set_params_decoder");
}
int ec_gen_set_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kEcGenSettable, *r, "ec_gen_set_params_decoder");
}
int sm2_gen_set_params_decoder(const KVRL_PARAM *params, Record *r) {
    return sort(params, kSm2GenSettable, *r, "sm2_gen_set_params_decoder");
}

// ---- Key data ------------------------------------------------------------------

EC_KEY *key_of(void *keydata) { return static_cast<EC_KEY *>(keydata); }
const EC_KEY *key_of(const void *keydata) { return static_cast<const EC_KEY *>(keydata); }

// Goes by the curve id recorded in the group and compares none of the curve's numbers. A null
// group counts as not SM2, so callers that need a group test for null themselves.
bool on_sm2_curve(const EC_GROUP *group) { return group != nullptr && EC_GROUP_get_curve_nid(group) == kNidSm2; }

// The new key has no group yet. common_get_params reports an error for such a key until an import
// or another step has given it one.
void *ec_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return EC_KEY_new_for_libctx(kvrl::pkey::libctx_of(provctx), nullptr);
}

// Unlike ec_new, the key starts out on its curve, so its domain parameters can be read before
// anything is imported.
void *sm2_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return EC_KEY_new_for_curve(kvrl::pkey::libctx_of(provctx), nullptr, kNidSm2);
}

// A legacy key handed over as "legacy-object" is shared (one more
// reference) when it is on a built-in curve and lives in the provider's
// library context; without one an empty key is made.
void *ec_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    const KVRL_PARAM *p = params != nullptr ? KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_LEGACY_OBJECT) : nullptr;
    const void *ptr = nullptr;
    size_t len = 0;
    // A missing entry, one of another type and one holding null all lead to the ordinary empty key
    // instead of a failure.
    if (p == nullptr || !KVRL_PARAM_get_octet_ptr(p, &ptr, &len) || ptr == nullptr) {
        return ec_new(provctx);
    }
    // The entry's pointer is the key object itself and not a buffer of octets. The const is cast
    // away because taking a reference changes the key's count.
    auto *legacy = static_cast<EC_KEY *>(const_cast<void *>(ptr));
    const EC_GROUP *group = EC_KEY_get0_curve_group(legacy);
    // This test comes before the comparison of library contexts, so a key without a built-in curve
    // is refused whichever context it lives in. The 0 asks for any built-in curve, not only a NIST
    // one.
    if (group == nullptr || EC_GROUP_check_named_curve(group, 0, nullptr) <= 0) {
        return nullptr;
    }
    KVRL_LIB_CTX *ours = kvrl_lib_ctx_get_concrete(kvrl::pkey::libctx_of(provctx));
    // Both contexts are resolved to the concrete object before they are compared, since different
    // handles can stand for the same one. A key from elsewhere is not shared; the caller gets an
    // empty key instead.
    if (kvrl_lib_ctx_get_concrete(kvrl_ec_key_libctx(legacy)) != ours) {
        return ec_new(provctx);
    }
    // The caller's own reference is untouched. The one added here is given back by ec_free.
    return EC_KEY_add_ref(legacy) ? legacy : nullptr;
}

// Gives up one reference. A legacy key shared by ec_new_with_params lives on while its other
// holders keep theirs.
void ec_free(void *keydata) { EC_KEY_release(key_of(keydata)); }

int ec_has(const void *keydata, int selection) {
    const EC_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    // Starting from true means that a selection without any of the three tested bits, such as the
    // other parameters alone, is answered with 1. Otherwise each selected part has to be present.
    bool ok = true;
    if ((selection & kSelectPublic) != 0) {
        ok = ok && EC_KEY_get0_public_point(key) != nullptr;
    }
    if ((selection & kSelectPrivate) != 0) {
        ok = ok && EC_KEY_get0_private_bn(key) != nullptr;
    }
    if ((selection & kSelectDomain) != 0) {
        ok = ok && EC_KEY_get0_curve_group(key) != nullptr;
    }
    return ok ? 1 : 0;
}

// The public points decide when both keys have one; otherwise the private
// scalars, when selected and both present.  A key-pair selection where no
// comparison could run does not match.
int ec_match(const void *keydata1, const void *keydata2, int selection) {
    const EC_KEY *a = key_of(keydata1), *b = key_of(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    const EC_GROUP *ga = EC_KEY_get0_curve_group(a), *gb = EC_KEY_get0_curve_group(b);
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(a)));
    if (ctx == nullptr) {
        return 0;
    }
    // If neither the domain nor the key pair is selected, nothing is compared and the keys count
    // as matching.
    bool ok = true;
    if ((selection & kSelectDomain) != 0) {
        // Zero from the comparison means equal; a difference and an error both end as no match.
        // Two keys that both lack a group do not match here either.
        ok = ga != nullptr && gb != nullptr && EC_GROUP_compare(ga, gb, ctx.get()) == 0;
    }
    if (ok && (selection & kSelectKeypair) != 0) {
        const EC_POINT *pa = EC_KEY_get0_public_point(a), *pb = EC_KEY_get0_public_point(b);
        const BIGNUM *da = EC_KEY_get0_private_bn(a), *db = EC_KEY_get0_private_bn(b);
        // The points are used only when the public bit is selected. A private-only selection
        // compares the scalars even if both keys have points, and once the points have been
        // compared the scalars are not looked at.
        if ((selection & kSelectPublic) != 0 && pa != nullptr && pb != nullptr && gb != nullptr) {
            ok = EC_POINT_cmp(gb, pa, pb, ctx.get()) == 0;
        } else if ((selection & kSelectPrivate) != 0 && da != nullptr && db != nullptr) {
            ok = BN_cmp(da, db) == 0;
        } else {
            // Reached, for example, when one key holds only its public point and the other only
            // its private scalar: nothing comparable is left, and that must not pass for a match.
            ok = false;
        }
    }
    return ok ? 1 : 0;
}

// ---- Import and export ---------------------------------------------------

// The key pair or other parameters come only with the domain parameters;
// the curve must be the SM2 curve exactly when the row is SM2's.  The
// entries are read into a fresh key (with the flags of the old one) that
// replaces the key's contents only when all of them were accepted, so a
// refused import leaves the key as it was.
int common_import(void *keydata, int selection, const KVRL_PARAM params[], bool sm2) {
    EC_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    // Requiring the domain bit also keeps the table lookup below valid: the index is then 4 to 7
    // or 12 to 15, so the null entry at 0 cannot be called.
    if ((selection & kSelectDomain) == 0) {
        return 0;
    }
    Record r;
    if (!kImportDecoders[selection_index(selection)](params, &r)) {
        return 0;
    }
    kvrl::Owned<EC_KEY, EC_KEY_release> fresh(
        kvrl_ec_key_new_method_int(kvrl_ec_key_libctx(key), kvrl_ec_key_propq(key)));
    if (fresh == nullptr) {
        return 0;
    }
    // The flags are carried over before anything is read, so that settings of the old key survive
    // the final copy unless the imported entries replace them.
    EC_KEY_add_flags(fresh.get(), EC_KEY_get_flag_bits(key));
    EC_KEY_set_encoding_flags(fresh.get(), EC_KEY_get_encoding_flags(key));
    // The group has to be in place first, because the public point and the private scalar are read
    // in terms of it.
    if (!kvrl_ec_key_group_from_parsed_params(fresh.get(), &r)) {
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(fresh.get());
    // Tested before any key material is read. An SM2 group offered to the EC row is refused just
    // as another curve offered to the SM2 row is.
    if (group == nullptr || on_sm2_curve(group) != sm2) {
        return 0;
    }
    // The last argument says whether the private scalar is wanted. With a public-only selection
    // the decoder's list has no "priv" either, so such an entry is not even located.
    if ((selection & kSelectKeypair) != 0 &&
        !kvrl_ec_key_from_parsed_params(fresh.get(), &r, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    if ((selection & kSelectOther) != 0 && !kvrl_ec_key_otherparams_from_parsed(fresh.get(), &r)) {
        return 0;
    }
    // The only statement that changes the caller's key. The temporary key is released by its owner
    // on this path and on the refusals above.
    return EC_KEY_copy(key, fresh.get()) != nullptr ? 1 : 0;
}

int ec_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    return common_import(keydata, selection, params, false);
}
int sm2_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    return common_import(keydata, selection, params, true);
}

// Import and export share one list per selection index, and EC and SM2
// share the fifteen lists.
const KVRL_PARAM *ec_import_types(int selection) { return kImportTypeLists[selection_index(selection)]; }
// The lists also answer for selections that import and export refuse, such as the key pair without
// the domain parameters (index 3). With none of the bits set the answer is null.
const KVRL_PARAM *ec_export_types(int selection) { return kImportTypeLists[selection_index(selection)]; }
const KVRL_PARAM *sm2_import_types(int selection) { return kImportTypeLists[selection_index(selection)]; }
const KVRL_PARAM *sm2_export_types(int selection) { return kImportTypeLists[selection_index(selection)]; }

// The private scalar's length: that of the group order, whatever the
// scalar's own length (which would tell its leading zeros).  0 for a
// group without an order.
size_t scalar_len(const EC_GROUP *group) {
    // Rounds the bits up to whole bytes: an order of 256 bits gives 263 / 8 = 32, and one of 521
    // bits gives 528 / 8 = 66. Callers must treat 0 as a failure.
    const int bits = EC_GROUP_get_order_bit_count(group);
    return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

// The builder takes the group's numbers from ctx (the caller's frame holds
// them until the array is made) and keeps pointers to the octets, which
// the caller frees after that.
struct ExportBuffers {
    // Both pointers start as null, so the destructor can run after any early return of ec_export,
    // whether or not the buffers were made.
    unsigned char *gen = nullptr;
    unsigned char *pub = nullptr;
    ~ExportBuffers() {
        KVRL_FREE(gen);
        KVRL_FREE(pub);
    }
};

// The builder's counterpart of put_other_values; a setting added to one belongs in the other as
// well, or reading and exporting a key would disagree.
[[nodiscard]] bool other_todata(const EC_KEY *key, KVRL_PARAM_BLD *bld) {
    const unsigned flags = EC_KEY_get_flag_bits(key);
    const char *check = kvrl_ec_group_check_type_name(static_cast<int>(flags & EC_KEY_FLAG_GROUP_CHECK_MASK));
    // A check type that has no name is left out of the array, and that is not an error.
    if (check != nullptr && !KVRL_PARAM_BLD_push_utf8_string(bld, "group-check", check, 0)) {
        return false;
    }
    // Pushed only when the key is marked to leave out its public key. An array without the entry
    // therefore says that the public key is included.
    if ((EC_KEY_get_encoding_flags(key) & EC_KEY_ENC_NO_PUBLIC_KEY) != 0 &&
        !KVRL_PARAM_BLD_push_int(bld, "include-public", 0)) {
        return false;
    }
    return KVRL_PARAM_BLD_push_int(bld, "use-cofactor-flag", (flags & EC_KEY_FLAG_COFACTOR_ECDH) != 0 ? 1 : 0) != 0;
}

// A private key is never exported without its public key.
int ec_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const EC_KEY *key = key_of(keydata);
    // The test is on the selection, before the key's contents are looked at: asking for the
    // private half without the public bit is refused, and so is a selection without the domain.
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectDomain) == 0 ||
        ((selection & kSelectPrivate) != 0 && (selection & kSelectPublic) == 0)) {
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (ctx == nullptr || !bld) {
        return 0;
    }
    // Must stay open until export_built returns, since the builder still points at numbers that
    // belong to this frame.
    kvrl::bn::Frame frame(ctx.get());
    ExportBuffers bufs;
    // With a builder and no record, the group writes all of its entries. common_get_params makes
    // the opposite call, with a record and no builder. The generator's octets come back in
    // bufs.gen and have to outlive the array.
    if (!kvrl_ec_group_todata_parsed(group, bld.get(), nullptr, kvrl_ec_key_libctx(key), kvrl_ec_key_propq(key),
                                     ctx.get(), &bufs.gen)) {
        return 0;
    }
    if ((selection & kSelectKeypair) != 0) {
        // A selected half that the key does not hold is left out, and the export goes on with what
        // is there.
        if (EC_KEY_get0_public_point(key) != nullptr) {
            const size_t len = EC_KEY_public_to_buffer(key, EC_KEY_get_point_form(key), &bufs.pub, ctx.get());
            if (len == 0 || !KVRL_PARAM_BLD_push_octet_string(bld.get(), "pub", bufs.pub, len)) {
                return 0;
            }
        }
        const BIGNUM *d = EC_KEY_get0_private_bn(key);
        if ((selection & kSelectPrivate) != 0 && d != nullptr) {
            const size_t len = scalar_len(group);
            // Padded to the length of the order, so a scalar of 1 on a curve with a 256-bit order
            // is exported as 32 bytes and the length tells nothing about the value.
            if (len == 0 || !KVRL_PARAM_BLD_push_BN_pad(bld.get(), "priv", d, len)) {
                return 0;
            }
        }
    }
    if ((selection & kSelectOther) != 0 && !other_todata(key, bld.get())) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -------------------------------------------------------------

[[nodiscard]] bool put_int(const Record &r, int slot, int v) {
    // An entry that was not asked for counts as success, which lets the callers chain these calls
    // and stop only at a real failure.
    KVRL_PARAM *p = writable(r, slot);
    return p == nullptr || KVRL_PARAM_set_int(p, v) != 0;
}

[[nodiscard]] bool ec_get_binary_basis_params(const EC_GROUP *group, const Record &r) {
    // For a binary field GF(2^m) the degree is m itself, so "m" and "field-degree" give the same
    // number.
    if (!put_int(r, kSlotM, EC_GROUP_get_degree(group))) {
        return false;
    }
    KVRL_PARAM *basis = writable(r, kSlotBasisType);
    // The basis follows from the reduction polynomial. For x^233 + x^74 + 1, "m" is 233 and "tp"
    // is 74; a polynomial with five terms has three middle exponents, reported as "k1", "k2" and
    // "k3".
    switch (EC_GROUP_get_basis_kind(group)) {
    case EC_BASIS_TRINOMIAL: {
        unsigned int k = 0;
        return (basis == nullptr || KVRL_PARAM_set_utf8_string(basis, "tpBasis") != 0) &&
               EC_GROUP_get_trinomial_basis(group, &k) != 0 && put_int(r, kSlotTp, static_cast<int>(k));
    }
    case EC_BASIS_PENTANOMIAL: {
        unsigned int k1 = 0, k2 = 0, k3 = 0;
        return (basis == nullptr || KVRL_PARAM_set_utf8_string(basis, "ppBasis") != 0) &&
               EC_GROUP_get_pentanomial_basis(group, &k1, &k2, &k3) != 0 && put_int(r, kSlotK1, static_cast<int>(k1)) &&
               put_int(r, kSlotK2, static_cast<int>(k2)) && put_int(r, kSlotK3, static_cast<int>(k3));
    }
    default:
        // Any other kind fails the whole read, even if none of the basis names was asked for,
        // because common_get_params calls this for each key on a binary field.
        return false;
    }
}

// "encoded-pub-key": the public point uncompressed; a null buffer asks for
// its length.
[[nodiscard]] bool put_encoded_public(const EC_KEY *key, KVRL_PARAM *p, BN_CTX *ctx) {
    const EC_POINT *point = EC_KEY_get0_public_point(key);
    if (point == nullptr) {
        // Asking for this value on a key without a public point is an error, whereas
        // put_key_values leaves "pub", "qx" and "qy" untouched in the same situation.
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return false;
    }
    // The type is tested by hand because the point is written straight into the caller's buffer
    // and not through one of the parameter setters.
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // With a null buffer the room is given as 0 and only the length is computed. On a 256-bit
    // prime curve that is 1 + 32 + 32 = 65 bytes.
    const size_t len =
        EC_POINT_point2oct(EC_KEY_get0_curve_group(key), point, EC_POINT_FORM_UNCOMPRESSED,
                           static_cast<unsigned char *>(p->data), p->data != nullptr ? p->data_size : 0, ctx);
    if (len == 0) {
        return false;
    }
    // Set for the length query as well as for a real write, since this is where the caller reads
    // the length from.
    p->return_size = static_cast<uint32_t>(len);
    return true;
}

[[nodiscard]] bool put_key_values(const EC_KEY *key, const Record &r, BN_CTX *ctx) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const EC_POINT *point = EC_KEY_get0_public_point(key);
    if (point != nullptr) {
        if (KVRL_PARAM *p = writable(r, EC_PARSED_PUB)) {
            unsigned char *buf = nullptr;
            // Encoded in the key's own point form, so the length can differ from that of
            // "encoded-pub-key": 33 bytes against 65 for a compressed point on a 256-bit prime
            // curve.
            const size_t len = EC_KEY_public_to_buffer(key, EC_KEY_get_point_form(key), &buf, ctx);
            const bool ok = len != 0 && KVRL_PARAM_set_octet_string(p, buf, len) != 0;
            // Freed before the result is looked at, so that neither outcome leaks the buffer.
            KVRL_FREE(buf);
            if (!ok) {
                return false;
            }
        }
        KVRL_PARAM *qx = writable(r, kSlotQx), *qy = writable(r, kSlotQy);
        // The affine coordinates are worked out only when one of the two is wanted, as the
        // conversion costs a field inversion.
        if (qx != nullptr || qy != nullptr) {
            kvrl::bn::Frame frame(ctx);
            BIGNUM *x = BN_CTX_get(ctx);
            BIGNUM *y = BN_CTX_get(ctx);
            // Checking y alone is enough: once BN_CTX_get has failed, later calls on the same
            // context also return null. Both coordinates are computed even if only one was asked
            // for.
            if (y == nullptr || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx) ||
                (qx != nullptr && !KVRL_PARAM_set_BN(qx, x)) || (qy != nullptr && !KVRL_PARAM_set_BN(qy, y))) {
                return false;
            }
        }
    }
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    // A key without a private scalar leaves the caller's entry as it was, and the call still
    // succeeds.
    if (KVRL_PARAM *p = writable(r, EC_PARSED_PRIV); p != nullptr && d != nullptr) {
        const size_t len = scalar_len(group);
        // Without a builder the padded scalar goes directly into the caller's entry. The width is
        // the same as in ec_export, so both ways of reading the key give equally long octets.
        if (len == 0 || !kvrl_param_build_set_bn_pad(nullptr, p, "priv", d, len)) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool put_other_values(const EC_KEY *key, const Record &r) {
    const unsigned flags = EC_KEY_get_flag_bits(key);
    if (KVRL_PARAM *p = writable(r, EC_PARSED_GROUP_CHECK)) {
        const char *name = kvrl_ec_group_check_type_name(static_cast<int>(flags & EC_KEY_FLAG_GROUP_CHECK_MASK));
        if (name != nullptr && !KVRL_PARAM_set_utf8_string(p, name)) {
            return false;
        }
    }
    // The entry is written only when the public key is left out, and then as 0. Otherwise it keeps
    // what the caller put there, so the caller has to preset it to tell the two cases apart.
    if ((EC_KEY_get_encoding_flags(key) & EC_KEY_ENC_NO_PUBLIC_KEY) != 0 && !put_int(r, EC_PARSED_INCLUDE_PUBLIC, 0)) {
        return false;
    }
    return put_int(r, EC_PARSED_USE_COFACTOR_FLAG, (flags & EC_KEY_FLAG_COFACTOR_ECDH) != 0 ? 1 : 0);
}

// Only the entries the caller put into the array are written; SM2's list
// has no cofactor, group-check, category or binary-basis names, so those
// entries stay untouched for an SM2 key.
int common_get_params(void *keydata, KVRL_PARAM params[], bool sm2) {
    const EC_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    // A group is required whatever was asked for, because sizes, bits and degree are all taken
    // from it.
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_PARAMETERS_SET);
        return 0;
    }
    Record r;
    if (!(sm2 ? sm2_get_params_decoder(params, &r) : ec_get_params_decoder(params, &r))) {
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx.get());
    const int explicit_group = EC_KEY_group_came_from_explicit(key);
    // The integer values come first and do nothing for names that were not given. A negative
    // answer about explicit parameters fails the call only if "decoded-from-explicit" was asked
    // for.
    if (!put_int(r, kSlotMaxSize, ECDSA_sig_max_der_size(key)) ||
        !put_int(r, kSlotBits, EC_GROUP_get_order_bit_count(group)) ||
        !put_int(r, kSlotFieldDegree, EC_GROUP_get_degree(group)) ||
        !put_int(r, kSlotSecurityBits, EC_GROUP_get_security_strength(group)) || !put_int(r, kSlotCategory, 0) ||
        (at(r, EC_PARSED_DECODED_FROM_EXPLICIT) != nullptr && explicit_group < 0)) {
        return 0;
    }
    // The one value that is chosen by the row and not by the key's data.
    if (KVRL_PARAM *p = writable(r, kSlotDefaultDigest);
        p != nullptr && !KVRL_PARAM_set_utf8_string(p, sm2 ? "SM3" : "SHA256")) {
        return 0;
    }
    if (KVRL_PARAM *p = writable(r, EC_PARSED_ENCODED_PUB); p != nullptr && !put_encoded_public(key, p, ctx.get())) {
        return 0;
    }
    // On a prime field the basis names have no meaning, and entries for them stay untouched
    // without failing the call.
    if (EC_GROUP_get_field_kind(group) == EC_FIELD_CHARACTERISTIC_TWO && !ec_get_binary_basis_params(group, r)) {
        return 0;
    }
    unsigned char *genbuf = nullptr;
    // Without a builder the group's values go straight into the entries that the record located.
    // The generator buffer is therefore needed only during this call and can be freed at once,
    // unlike in ec_export.
    const bool ok = kvrl_ec_group_todata_parsed(group, nullptr, &r, kvrl_ec_key_libctx(key), kvrl_ec_key_propq(key),
                                                ctx.get(), &genbuf) != 0;
    KVRL_FREE(genbuf);
    // The key's own values are written last and only if the group's were. A failure can leave some
    // of the caller's entries already filled, so the array means something only when 1 is
    // returned.
    return ok && put_key_values(key, r, ctx.get()) && put_other_values(key, r) ? 1 : 0;
}

int ec_get_params(void *keydata, KVRL_PARAM params[]) { return common_get_params(keydata, params, false); }
int sm2_get_params(void *keydata, KVRL_PARAM params[]) { return common_get_params(keydata, params, true); }
const KVRL_PARAM *ec_gettable_params(void *) { return kEcGettableList.data(); }
const KVRL_PARAM *sm2_gettable_params(void *) { return kSm2GettableList.data(); }

int ec_set_params_parsed(EC_KEY *key, const Record *r) {
    // The group belongs to the key and is changed in place, hence the cast. Encoding, point format
    // and seed are therefore set on the key's own group.
    auto *group = const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(key));
    if (!kvrl_ec_group_set_params_parsed(group, r)) {
        return 0;
    }
    // The steps run in the order group, public key, other parameters, and nothing here undoes an
    // earlier step when a later one is refused. This differs from common_import, which works on a
    // separate key.
    if (const KVRL_PARAM *p = at(*r, EC_PARSED_ENCODED_PUB)) {
        kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
        // The type is tested first because data and data_size are then read directly as the
        // encoded point.
        if (p->data_type != KVRL_PARAM_OCTETS || ctx == nullptr ||
            !EC_KEY_public_from_octets(key, static_cast<const unsigned char *>(p->data), p->data_size, ctx.get())) {
            return 0;
        }
    }
    return kvrl_ec_key_otherparams_from_parsed(key, r) ? 1 : 0;
}

// A null or empty array sets nothing; the row's decoder locates the rest.
int common_set_params(void *keydata, const KVRL_PARAM params[], int (*decoder)(const KVRL_PARAM *, Record *)) {
    EC_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    // Success without decoding, but only for a key that exists: the null key has already been
    // refused above.
    if (params == nullptr || params->key == nullptr) {
        return 1;
    }
    Record r;
    return decoder(params, &r) ? ec_set_params_parsed(key, &r) : 0;
}
int ec_set_params(void *keydata, const KVRL_PARAM params[]) {
    return common_set_params(keydata, params, &ec_set_params_decoder);
}
int sm2_set_params(void *keydata, const KVRL_PARAM params[]) {
    return common_set_params(keydata, params, &sm2_set_params_decoder);
}
// Two lists with the same names.
const KVRL_PARAM *ec_settable_params(void *) { return kSettableList.data(); }
const KVRL_PARAM *sm2_settable_params(void *) { return kSettableList.data(); }

// ---- Validation -------------------------------------------------------------

int common_validate(const void *keydata, int selection, int checktype, bool sm2) {
    const EC_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return 0;
    }
    // With nothing selected there is nothing that could fail, so the key passes.
    if ((selection & kSelectAll) == 0) {
        return 1;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    if (ctx == nullptr) {
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    if ((selection & kSelectDomain) != 0) {
        // A key without a group has no domain parameters to pass.
        if (group == nullptr) {
            return 0;
        }
        // A group check asked for ("named" or "named-nist") wants a
        // built-in curve; otherwise the group must be sound.
        const unsigned flags = EC_KEY_get_flag_bits(key);
        // For SM2 the flags are not consulted and the full group check below runs each time.
        if (!sm2 && (flags & EC_KEY_FLAG_GROUP_CHECK_MASK) != 0) {
            // The NIST flag narrows the accepted curves, so a built-in curve that is not a NIST
            // one passes under "named" but not under "named-nist".
            const int nist = (flags & EC_KEY_FLAG_CHECK_NAMED_NIST) != 0 ? 1 : 0;
            if (EC_GROUP_check_named_curve(group, nist, ctx.get()) <= 0) {
                return 0;
            }
        } else if (EC_GROUP_check(group, ctx.get()) != 1) {
            return 0;
        }
    }
    if ((selection & kSelectPublic) != 0) {
        // A checktype of 1 selects the quick check of the public point; any other value selects
        // the full one.
        const int ok =
            checktype == 1 ? kvrl_ec_key_public_check_quick(key, ctx.get()) : kvrl_ec_key_public_check(key, ctx.get());
        if (ok != 1) {
            return 0;
        }
    }
    if ((selection & kSelectPrivate) != 0) {
        // SM2 has a check of its own because its signature inverts 1 + d modulo the order n, so d
        // = n - 1, which is allowed for other curves, cannot be used.
        const int ok = sm2 ? kvrl_sm2_key_private_check(key) : kvrl_ec_key_private_check(key);
        if (ok != 1) {
            return 0;
        }
    }
    // Comparing the masked bits with the whole key-pair mask means that the match between the two
    // halves is tested only when both are selected. By then each half has passed its own check.
    if ((selection & kSelectKeypair) == kSelectKeypair && kvrl_ec_key_pairwise_check(key, ctx.get()) != 1) {
        return 0;
    }
    return 1;
}
int ec_validate(const void *keydata, int selection, int checktype) {
    return common_validate(keydata, selection, checktype, false);
}
int sm2_validate(const void *keydata, int selection, int checktype) {
    return common_validate(keydata, selection, checktype, true);
}

// ---- Generation -------------------------------------------------------------

// The settings of a generation, each replacing an earlier value: the
// group (from a template or built from the names and numbers when gen
// runs), the ECDH mode and group check of the new key, and the DHKEM
// input keying material (wiped when it goes).
struct GenCtx {
    // Borrowed from the provider; the destructor leaves it alone.
    KVRL_LIB_CTX *libctx;
    // Fixed at creation. Without a key-pair bit the generation produces a key that holds domain
    // parameters only.
    int selection;
    // ec_gen applies this to the new key unless it is -1, which leaves the key's mode alone. The
    // value is not checked when it is stored, so a bad one is refused only at generation.
    int ecdh_mode = 0;
    // Once set, by a template or by an earlier generation, this group is used in preference to the
    // names and numbers below.
    EC_GROUP *group = nullptr;
    char *group_name = nullptr;
    char *field_type = nullptr;
    char *encoding = nullptr;
    char *point_format = nullptr;
    char *group_check = nullptr;
    // Null means not given. prepare_group and ec_gen_set_group_from_params rely on that to tell a
    // curve name from an explicit description and to find missing parts.
    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *order = nullptr, *cofactor = nullptr;
    unsigned char *seed = nullptr;
    size_t seed_len = 0;
    unsigned char *gen = nullptr;
    size_t gen_len = 0;
    // Null or of length 0 means random generation.
    unsigned char *ikm = nullptr;
    size_t ikm_len = 0;

    GenCtx(KVRL_LIB_CTX *l, int s) noexcept : libctx(l), selection(s) {}
    ~GenCtx() {
        // Needs ikm_len to be the true length of the buffer, as that is how many bytes are wiped.
        KVRL_CLEAR_FREE(ikm, ikm_len);
        EC_GROUP_release(group);
        for (BIGNUM *n : {p, a, b, order, cofactor}) {
            BN_free(n);
        }
        for (char *s : {group_name, field_type, encoding, point_format, group_check}) {
            KVRL_FREE(s);
        }
        KVRL_FREE(seed);
        KVRL_FREE(gen);
    }
    // The members are owning raw pointers, so a copy would free each of them a second time.
    GenCtx(const GenCtx &) = delete;
    GenCtx &operator=(const GenCtx &) = delete;
};

// An absent entry keeps the earlier value. The new copy is made before the old one is freed, so a
// wrong type or a failed allocation also leaves the earlier value in place.
[[nodiscard]] bool copy_text(char *&owned, const KVRL_PARAM *p) {
    if (p == nullptr) {
        return true;
    }
    const char *text = nullptr;
    if (p->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(p, &text) || text == nullptr) {
        return false;
    }
    char *copy = KVRL_STRDUP(text);
    if (copy == nullptr) {
        return false;
    }
    KVRL_FREE(owned);
    owned = copy;
    return true;
}

// The address is passed so that the getter can supply the number when there is none yet. Whatever
// ends up there belongs to the GenCtx and is freed with it.
[[nodiscard]] bool copy_number(BIGNUM *&owned, const KVRL_PARAM *p) {
    return p == nullptr || KVRL_PARAM_get_BN(p, &owned) != 0;
}

// wipe: the old bytes are a secret (the input keying material).
[[nodiscard]] bool copy_octets(unsigned char *&owned, size_t &len, const KVRL_PARAM *p, bool wipe = false) {
    if (p == nullptr) {
        return true;
    }
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    unsigned char *copy = nullptr;
    // An empty entry is accepted and stores null with length 0, replacing what was there. Empty
    // keying material thus returns to random generation, and an empty generator counts as not
    // given.
    if (p->data_size != 0 && (copy = static_cast<unsigned char *>(KVRL_MEMDUP(p->data, p->data_size))) == nullptr) {
        return false;
    }
    // The old buffer has to be cleared with its old length, so this must come before len is
    // overwritten.
    if (wipe) {
        KVRL_CLEAR_FREE(owned, len);
    } else {
        KVRL_FREE(owned);
    }
    owned = copy;
    len = p->data_size;
    return true;
}

// Applies the located entries in a fixed order, each replacing an earlier
// value; what was applied before a refused entry stays.
int ec_gen_set_params_parsed(GenCtx *g, const Record *rec) {
    if (g == nullptr) {
        return 0;
    }
    const Record &r = *rec;
    if (const KVRL_PARAM *p = at(r, EC_PARSED_USE_COFACTOR_FLAG);
        p != nullptr && !KVRL_PARAM_get_int(p, &g->ecdh_mode)) {
        return 0;
    }
    // The chain stops at the first refused entry, so those listed after it are not applied. Only
    // the keying material is replaced with wiping.
    return copy_text(g->group_name, at(r, EC_PARSED_GROUP)) && copy_text(g->field_type, at(r, EC_PARSED_FIELD_TYPE)) &&
                   copy_text(g->encoding, at(r, EC_PARSED_ENCODING)) &&
                   copy_text(g->point_format, at(r, EC_PARSED_POINT_FORMAT)) &&
                   copy_text(g->group_check, at(r, EC_PARSED_GROUP_CHECK)) && copy_number(g->p, at(r, EC_PARSED_P)) &&
                   copy_number(g->a, at(r, EC_PARSED_A)) && copy_number(g->b, at(r, EC_PARSED_B)) &&
                   copy_number(g->order, at(r, EC_PARSED_ORDER)) &&
                   copy_number(g->cofactor, at(r, EC_PARSED_COFACTOR)) &&
                   copy_octets(g->seed, g->seed_len, at(r, EC_PARSED_SEED)) &&
                   copy_octets(g->gen, g->gen_len, at(r, EC_PARSED_GENERATOR)) &&
                   copy_octets(g->ikm, g->ikm_len, at(r, kSlotIkm), true)
               ? 1
               : 0;
}

int ec_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    Record r;
    return ec_gen_set_params_decoder(params, &r) ? ec_gen_set_params_parsed(static_cast<GenCtx *>(genctx), &r) : 0;
}
int sm2_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    Record r;
    return sm2_gen_set_params_decoder(params, &r) ? ec_gen_set_params_parsed(static_cast<GenCtx *>(genctx), &r) : 0;
}

void *ec_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running() || (selection & kSelectAll) == 0) {
        return nullptr;
    }
    auto *g = kvrl::create<GenCtx>(kvrl::pkey::libctx_of(provctx), selection);
    Record r;
    // Called with null params by sm2_gen_init, which depends on the decoder accepting that as an
    // empty list. On a refusal the context is destroyed here, since the caller receives nothing to
    // clean up.
    if (g != nullptr && (!ec_gen_set_params_decoder(params, &r) || !ec_gen_set_params_parsed(g, &r))) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

// Without a "group" the SM2 generation makes keys on the SM2 curve.
void *sm2_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    // The array is withheld from this call so that the EC list does not see it. It is sorted below
    // by the SM2 decoder, with its own set of names.
    auto *g = static_cast<GenCtx *>(ec_gen_init(provctx, selection, nullptr));
    if (g == nullptr) {
        return nullptr;
    }
    Record r;
    if (!sm2_gen_set_params_decoder(params, &r) || !ec_gen_set_params_parsed(g, &r) ||
        (g->group_name == nullptr && (g->group_name = KVRL_STRDUP("sm2")) == nullptr)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

const KVRL_PARAM *ec_gen_settable_params(void *, void *) { return kEcGenSettableList.data(); }
const KVRL_PARAM *sm2_gen_settable_params(void *, void *) { return kSm2GenSettableList.data(); }

// There are no values to report, so the call succeeds for an existing context and leaves the array
// alone, in keeping with the empty gettable list.
int ec_gen_get_params(void *genctx, KVRL_PARAM *) { return genctx != nullptr ? 1 : 0; }
const KVRL_PARAM *ec_gen_gettable_params(void *, void *) { return kNothing; }

// Only the template's group is used; its key halves are not looked at.
int ec_gen_set_group(void *genctx, void *templ) {
    auto *g = static_cast<GenCtx *>(genctx);
    const EC_KEY *key = key_of(templ);
    if (!kvrl_prov_is_running() || g == nullptr || key == nullptr || EC_KEY_get0_curve_group(key) == nullptr) {
        return 0;
    }
    // The context takes its own duplicate because prepare_group may change the encoding and the
    // point form on it, which must not reach the template key.
    EC_GROUP *group = EC_GROUP_duplicate(EC_KEY_get0_curve_group(key));
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_CURVE);
        return 0;
    }
    // The earlier group is dropped only once the new one exists, so a failed duplication leaves
    // the context usable as before.
    EC_GROUP_release(g->group);
    g->group = group;
    return 1;
}

void ec_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<GenCtx *>(genctx)); }

// The generation group from the stored names and numbers: a curve name,
// or the whole explicit description.
int ec_gen_set_group_from_params(GenCtx *gctx) {
    const GenCtx &g = *gctx;
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    // The three helpers treat a null value as nothing to push and succeed, so optional parts can
    // be chained without tests of their own.
    auto text = [&](const char *key, const char *v) {
        return v == nullptr || KVRL_PARAM_BLD_push_utf8_string(bld.get(), key, v, 0) != 0;
    };
    auto number = [&](const char *key, const BIGNUM *v) {
        return v == nullptr || KVRL_PARAM_BLD_push_BN(bld.get(), key, v) != 0;
    };
    auto octets = [&](const char *key, const unsigned char *v, size_t n) {
        return v == nullptr || KVRL_PARAM_BLD_push_octet_string(bld.get(), key, v, n) != 0;
    };
    // These two apply to a named curve and to an explicit one alike, so they are pushed before the
    // branch.
    if (!text("encoding", g.encoding) || !text("point-format", g.point_format)) {
        return 0;
    }
    // A stored name wins, and any explicit numbers are then ignored. Without one, field type, p,
    // a, b, order and generator are all required, while cofactor and seed may be missing.
    if (g.group_name != nullptr) {
        if (!text("group", g.group_name)) {
            return 0;
        }
    } else if (g.field_type == nullptr || g.p == nullptr || g.a == nullptr || g.b == nullptr || g.order == nullptr ||
               g.gen == nullptr || !text("field-type", g.field_type) || !number("p", g.p) || !number("a", g.a) ||
               !number("b", g.b) || !number("order", g.order) || !number("cofactor", g.cofactor) ||
               !octets("seed", g.seed, g.seed_len) || !octets("generator", g.gen, g.gen_len)) {
        return 0;
    }
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld.get());
    if (params == nullptr) {
        return 0;
    }
    EC_GROUP *group = EC_GROUP_new_from_param_array(params, g.libctx, nullptr);
    // Released before the result is examined, so the array does not leak when the group is
    // refused.
    KVRL_PARAM_release(params);
    if (group == nullptr) {
        return 0;
    }
    // From here on the group lives in the context, and a further generation takes it through the
    // first branch of prepare_group without looking at the stored names and numbers again.
    EC_GROUP_release(gctx->group);
    gctx->group = group;
    return 1;
}

// The template's group takes the stored encoding and point format; else
// the group is built from the settings.
[[nodiscard]] bool prepare_group(GenCtx &g) {
    // A group from a template comes before a stored curve name. Only the encoding and point format
    // can still alter it.
    if (g.group != nullptr) {
        if (g.encoding != nullptr) {
            const int encoding = kvrl_ec_encoding_id_for_name(g.encoding);
            // A negative id means the name is not known; the generation then fails before the
            // group is touched.
            if (encoding < 0) {
                return false;
            }
            EC_GROUP_set_encoding_flag(g.group, encoding);
        }
        if (g.point_format != nullptr) {
            const int form = kvrl_ec_point_form_id_for_name(g.point_format);
            if (form < 0) {
                return false;
            }
            EC_GROUP_set_point_form(g.group, form);
        }
        return true;
    }
    // Nothing to build a group from: the generation has no group at all.
    if (g.group_name == nullptr && g.field_type == nullptr && g.p == nullptr && g.gen == nullptr) {
        // Raised only when there is no starting point at all. An incomplete description, such as p
        // without a generator, goes on and is refused by ec_gen_set_group_from_params.
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_PARAMETERS_SET);
        return false;
    }
    return ec_gen_set_group_from_params(&g);
}

int ec_gen_assign_group(EC_KEY *ec, EC_GROUP *group) {
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_PARAMETERS_SET);
        return 0;
    }
    // The context keeps its own hold on the group and releases it in its destructor, so the key
    // must not be taken to have received that hold.
    return EC_KEY_assign_group(ec, group) != 0 ? 1 : 0;
}

void *ec_gen(void *genctx, KVRL_CALLBACK, void *) {
    auto *g = static_cast<GenCtx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    kvrl::Owned<EC_KEY, EC_KEY_release> key(EC_KEY_new_for_libctx(g->libctx, nullptr));
    if (key == nullptr || !prepare_group(*g) || !ec_gen_assign_group(key.get(), g->group)) {
        return nullptr;
    }
    // The group must already be assigned, since both ways of generating need its order and
    // generator.
    if ((g->selection & kSelectKeypair) != 0) {
        // Keys are generated with uncompressed points, whatever point
        // format the domain parameters were given.
        EC_KEY_set_point_form(key.get(), EC_POINT_FORM_UNCOMPRESSED);
        // Non-empty keying material makes the result deterministic: the same octets on the same
        // curve give the same key pair.
        const bool made = g->ikm != nullptr && g->ikm_len != 0
                              ? kvrl_ec_key_generate_from_ikm(key.get(), g->ikm, g->ikm_len) == 1
                              : EC_KEY_generate_key(key.get()) == 1;
        if (!made) {
            return nullptr;
        }
    }
    // The mode and the group check are set on the finished key. A value that is refused here loses
    // the key, which its owner then releases.
    if (g->ecdh_mode != -1 && !kvrl_ec_key_set_cofactor_mode(key.get(), g->ecdh_mode)) {
        return nullptr;
    }
    if (g->group_check != nullptr && !kvrl_ec_key_set_group_check_from_name(key.get(), g->group_check)) {
        return nullptr;
    }
    // Hands the key to the caller, who gives it back through ec_free. On the earlier returns the
    // owner releases it.
    return key.release();
}

// SM2 keys take no DHKEM material, ECDH mode or group check.
void *sm2_gen(void *genctx, KVRL_CALLBACK, void *) {
    auto *g = static_cast<GenCtx *>(genctx);
    if (g == nullptr) {
        return nullptr;
    }
    kvrl::Owned<EC_KEY, EC_KEY_release> key(EC_KEY_new_for_libctx(g->libctx, nullptr));
    if (key == nullptr || !prepare_group(*g) || !ec_gen_assign_group(key.get(), g->group)) {
        return nullptr;
    }
    // With only the domain selected, the key is returned with its group and no key pair, as in
    // ec_gen.
    if ((g->selection & kSelectKeypair) != 0) {
        EC_KEY_set_point_form(key.get(), EC_POINT_FORM_UNCOMPRESSED);
        if (EC_KEY_generate_key(key.get()) != 1) {
            return nullptr;
        }
    }
    return key.release();
}

// ---- Load, duplicate, operation names -----------------------------------------

void *common_load(const void *reference, size_t reference_size, bool sm2) {
    // The reference is the address of a variable holding the key pointer, so the size to expect is
    // that of a pointer and not of a key.
    if (!kvrl_prov_is_running() || reference == nullptr || reference_size != sizeof(EC_KEY *)) {
        return nullptr;
    }
    EC_KEY *key = nullptr;
    // Reads the pointer without taking it, so that the key's curve can be looked at first.
    std::memcpy(&key, reference, sizeof key);
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    // On a mismatch the reference is left as it was, so the key is still the caller's and can be
    // offered to the other row. A key without a group is refused by both.
    if (group == nullptr || on_sm2_curve(group) != sm2) {
        return nullptr;
    }
    // Only now does ownership pass to the provider; the peek above changed nothing.
    return kvrl::pkey::take_reference<EC_KEY>(reference, reference_size);
}
void *ec_load(const void *reference, size_t reference_size) { return common_load(reference, reference_size, false); }
void *sm2_load(const void *reference, size_t reference_size) { return common_load(reference, reference_size, true); }

void *ec_dup(const void *keydata, int selection) {
    const EC_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return nullptr;
    }
    return kvrl_ec_key_dup(key, selection);
}

// Null means that a key of this type names no algorithm for the operation.
const char *ec_query_operation_name(int operation_id) {
    switch (operation_id) {
    case KVRL_OP_KEYEXCH:
        return "ECDH";
    case KVRL_OP_SIGNATURE:
        return "ECDSA";
    default:
        return nullptr;
    }
}
// Together with the function below it splits the uses of an SM2 curve key: the one answers only
// for signatures, the other only for key exchange.
const char *sm2_query_operation_name(int operation_id) { return operation_id == KVRL_OP_SIGNATURE ? "SM2" : nullptr; }
const char *curve_sm2_query_operation_name(int operation_id) {
    return operation_id == KVRL_OP_KEYEXCH ? "ECDH" : nullptr;
}

}  // namespace

// RFC 9180 section 7.1.3, DeriveKeyPair of DHKEM(P-256, P-384, P-521):
// dkp_prk = LabeledExtract("", "dkp_prk", ikm), then candidates
// LabeledExpand(dkp_prk, "candidate", counter, Nsk), the first byte masked,
// until one is a scalar in 1..order-1.  The candidates of counters 0 to
// 254 can be taken; reaching counter 255 fails the derivation.
int kvrl_ec_dhkem_derive_private(EC_KEY *ec, BIGNUM *priv, const unsigned char *ikm, size_t ikmlen) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(ec);
    // Without a group or a NIST name for its curve no lookup is made, and the answer is -2. The
    // results are thus 1 for a scalar, 0 for a failure and -2 for a curve without DHKEM; callers
    // should test for greater than 0.
    const char *curve = group != nullptr ? EC_curve_nid_to_nist_name(EC_GROUP_get_curve_nid(group)) : nullptr;
    const KVRL_HPKE_KEM_INFO *info = nullptr;
    if (curve != nullptr) {
        // A NIST curve without DHKEM (P-224) is an answer, not an error:
        // the lookup's "invalid curve" is taken back.
        kvrl::err::Mark mark;
        info = kvrl_HPKE_KEM_INFO_find_curve(curve);
    }
    if (info == nullptr) {
        return -2;
    }
    // The keying material has to be at least as long as the private key: 32 bytes on P-256, so 31
    // are refused with an error.
    if (ikmlen < info->Nsk) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_INPUT_LENGTH, "ikm length is :%zu, should be at least %zu", ikmlen,
                        static_cast<size_t>(info->Nsk));
        return 0;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(
        kvrl_kdf_ctx_create("HKDF", info->mdname, kvrl_ec_key_libctx(ec), kvrl_ec_key_propq(ec)));
    if (!kctx) {
        return 0;
    }
    // The KEM id as two bytes, high byte first, as the labeled calls expect it. For DHKEM on
    // P-256, id 0x0010, these are 00 and 10.
    const unsigned char suiteid[2] = {static_cast<unsigned char>(info->kem_id >> 8),
                                      static_cast<unsigned char>(info->kem_id & 0xff)};
    // Sized for the largest curve. Nsecret equals the hash length for these KEMs (32, 48 and 64
    // bytes), so it also serves as the length of the extracted key; a P-521 scalar takes 66 bytes.
    kvrl::Wiped<unsigned char[64]> prk;
    kvrl::Wiped<unsigned char[66]> candidate;
    // The lengths are tested ahead of the extract call in the same condition, so nothing is
    // written if a table entry should exceed the buffers.
    if (info->Nsecret > sizeof prk.v || info->Nsk > sizeof candidate.v ||
        kvrl_hpke_labeled_extract(kctx.get(), prk.v, info->Nsecret, nullptr, 0, "KEM", suiteid, sizeof suiteid,
                                  "dkp_prk", ikm, ikmlen) != 1) {
        return 0;
    }
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    for (unsigned counter = 0;; ++counter) {
        // The counter enters the derivation as a single byte. The loop ends at 255, so the
        // conversion loses nothing.
        const unsigned char c = static_cast<unsigned char>(counter);
        if (kvrl_hpke_labeled_expand(kctx.get(), candidate.v, info->Nsk, prk.v, info->Nsecret, "KEM", suiteid,
                                     sizeof suiteid, "candidate", &c, 1) != 1) {
            return 0;
        }
        // Matters for P-521: 66 bytes hold 528 bits but the order has 521, so only the lowest bit
        // of the first byte is kept. Without the mask about 1 candidate in 128 would fall below
        // the order.
        candidate.v[0] &= info->Nsk_mask;
        // The fixed-top form keeps the number's word count independent of leading zeros, which
        // would otherwise show in the timing of the comparisons below.
        if (kvrl_bn_bin2bn_fixed_top(candidate.v, static_cast<int>(info->Nsk), priv) != 1) {
            return 0;
        }
        if (counter == 255) {
            break;
        }
        // Only whether the candidate is taken shows (the rejection of
        // section 7.1.3); which scalar it is does not.
        const BN_ULONG below = kvrl_bn_ucmp_less_ct(priv, order);
        // A zero candidate gives 1 - 1 = 0, and any other gives 0 - 1, a word of all ones. The AND
        // with the comparison is therefore nonzero only for a scalar in 1..order-1, without a
        // branch on either half.
        const BN_ULONG nonzero = static_cast<BN_ULONG>(kvrl_bn_is_word_fixed_top(priv, 0)) - 1;
        if (kvrl::ct::declassify(below & nonzero) != 0) {
            // The number still has its fixed width here. It is normalised only once accepted, so
            // ordinary BIGNUM code can use it afterwards.
            bn_correct_top_consttime(priv);
            return 1;
        }
    }
    // The last rejected candidate is still in the caller's number and is wiped before the failure
    // is reported.
    BN_clear(priv);
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GENERATE_KEY);
    return 0;
}

// The key pair from DHKEM input keying material: the private scalar by
// DeriveKeyPair, the public point its multiple of the generator.  The
// key's own scalar and point are filled in place (new ones are attached at
// once); a failure leaves no scalar and a point at infinity.
int kvrl_ec_key_generate_from_ikm(EC_KEY *key, const unsigned char *ikm, size_t ikmlen) {
    const EC_GROUP *group = key->curve_group;
    // Used for each failure after this point. The scalar is wiped and its pointer cleared, because
    // the key stays alive and would otherwise free it again later.
    const auto fail = [key, group] {
        BN_clear_free(key->private_scalar);
        key->private_scalar = nullptr;
        if (key->public_point != nullptr) {
            EC_POINT_set_to_infinity(group, key->public_point);
        }
        return 0;
    };
    if (key->private_scalar == nullptr) {
        // Taken from the secure heap, since the number stays in the key as its private scalar.
        key->private_scalar = BN_secure_new();
        if (key->private_scalar == nullptr) {
            return fail();
        }
    }
    BIGNUM *d = key->private_scalar;
    // Set before the scalar gets its value, so that later arithmetic on it takes the constant-time
    // paths.
    BN_set_flags(d, BN_FLG_CONSTTIME);
    // Covers both 0 and -2, so a curve without DHKEM ends as a plain failure here.
    if (kvrl_ec_dhkem_derive_private(key, d, ikm, ikmlen) <= 0) {
        return fail();
    }
    // Room for the ladder's padded scalar, as the scalar setter gives it.
    if (bn_wexpand(d, bn_get_top(EC_GROUP_get0_order_bn(group)) + 2) == nullptr) {
        return fail();
    }
    // An existing point object is reused and overwritten by the multiplication below.
    if (key->public_point == nullptr) {
        key->public_point = EC_POINT_new(group);
        if (key->public_point == nullptr) {
            return fail();
        }
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(key->lib_ctx));
    // The scalar is passed as the generator's multiplier and the other point and scalar are null,
    // so the result is d times the generator.
    if (ctx == nullptr || EC_POINT_mul(group, key->public_point, d, nullptr, nullptr, ctx.get()) != 1) {
        return fail();
    }
    // Marks the key as changed, so that whoever remembered the earlier count can tell that its
    // contents are new.
    ++key->dirty_count;
    return 1;
}

// What the three rows share.
#define KVRL_EC_KEYMGMT_SHARED_ROWS                                                                             \
    (KVRL_FUNC_KEYMGMT_FREE, &ec_free), (KVRL_FUNC_KEYMGMT_HAS, &ec_has), (KVRL_FUNC_KEYMGMT_MATCH, &ec_match), \
        (KVRL_FUNC_KEYMGMT_EXPORT, &ec_export), (KVRL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, &ec_gen_set_group),        \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &ec_gen_cleanup), (KVRL_FUNC_KEYMGMT_DUP, &ec_dup)

// Adds the EC row's own functions to the shared ones. Creation with parameters and the two
// functions for reading generation parameters appear only here; the SM2 tables have no such
// entries.
KVRL_DISPATCH_TABLE(kvrl_ec_keymgmt_functions, KVRL_EC_KEYMGMT_SHARED_ROWS, (KVRL_FUNC_KEYMGMT_NEW, &ec_new),
                    (KVRL_FUNC_KEYMGMT_NEW_EX, &ec_new_with_params), (KVRL_FUNC_KEYMGMT_IMPORT, &ec_import),
                    (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ec_import_types),
                    (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ec_export_types),
                    (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &ec_settable_params),
                    (KVRL_FUNC_KEYMGMT_GET_PARAMS, &ec_get_params),
                    (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &ec_gettable_params),
                    (KVRL_FUNC_KEYMGMT_SET_PARAMS, &ec_set_params), (KVRL_FUNC_KEYMGMT_VALIDATE, &ec_validate),
                    (KVRL_FUNC_KEYMGMT_GEN_INIT, &ec_gen_init), (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &ec_gen_set_params),
                    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &ec_gen_settable_params),
                    (KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS, &ec_gen_get_params),
                    (KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, &ec_gen_gettable_params), (KVRL_FUNC_KEYMGMT_GEN, &ec_gen),
                    (KVRL_FUNC_KEYMGMT_LOAD, &ec_load),
                    (KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, &ec_query_operation_name));

// Both SM2 rows use the same functions, the shared ones included, so ec_export and ec_match serve
// SM2 keys too. The tables differ only in the operation-name function passed as query.
#define KVRL_SM2_KEYMGMT_TABLE(name, query)                                                                            \
    KVRL_DISPATCH_TABLE(                                                                                               \
        name, KVRL_EC_KEYMGMT_SHARED_ROWS, (KVRL_FUNC_KEYMGMT_NEW, &sm2_new), (KVRL_FUNC_KEYMGMT_IMPORT, &sm2_import), \
        (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &sm2_import_types), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &sm2_export_types),      \
        (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &sm2_settable_params), (KVRL_FUNC_KEYMGMT_GET_PARAMS, &sm2_get_params),    \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &sm2_gettable_params), (KVRL_FUNC_KEYMGMT_SET_PARAMS, &sm2_set_params),    \
        (KVRL_FUNC_KEYMGMT_VALIDATE, &sm2_validate), (KVRL_FUNC_KEYMGMT_GEN_INIT, &sm2_gen_init),                      \
        (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &sm2_gen_set_params),                                                       \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &sm2_gen_settable_params), (KVRL_FUNC_KEYMGMT_GEN, &sm2_gen),          \
        (KVRL_FUNC_KEYMGMT_LOAD, &sm2_load), (KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, &query))

KVRL_SM2_KEYMGMT_TABLE(kvrl_sm2_keymgmt_functions, sm2_query_operation_name);
KVRL_SM2_KEYMGMT_TABLE(kvrl_curve_sm2_keymgmt_functions, curve_sm2_query_operation_name);
