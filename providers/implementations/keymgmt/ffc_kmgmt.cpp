// The key management of the finite-field keys: DH (PKCS #3 parameters p
// and g, q optional), DHX (X9.42: q, j and the FIPS 186 evidence) and DSA
// (FIPS 186-4).  The three rows share the finite-field record and its
// parameter names; DH and DHX are one DH key whose flag word carries the
// type, and differ only in their generation settings.  The numbers, the
// named groups, parameter generation, the checks and the conversions to
// and from parameter arrays are crypto/dh, crypto/dsa and crypto/ffc's:
// this file maps the key-management calls onto them.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/err.h"
#include "internal/ffc.h"
#include "internal/handout.h"
#include "internal/lib_ctx.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/params.h"
#include "internal/strings.h"

#include <cstring>
#include <utility>

namespace {

using kvrl::pkey::kSelectDomain;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;
// Wider in use than kSelectDomain: it decides what the import and export lists name and what an
// export writes, while the presence, match and validate calls test kSelectDomain.
constexpr int kSelectParameters = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
// Keeps the low three selection bits. A selection with none of them set is a trivial yes for the
// presence and validate calls, but a refusal for import, export and the start of a generation.
constexpr int kSelectAny = KVRL_KEYMGMT_SELECT_ALL & 0x7;

// What the shared operations need of a key type: its record's accessors.
struct DhKey {
    using Key = DH;
    static Key *create(KVRL_LIB_CTX *libctx) { return kvrl_dh_new_for_libctx(libctx); }
    // The count is what lets one key be held by several owners: each successful add_ref has to be
    // paired with one release.
    static int add_ref(Key *k) { return DH_add_ref(k); }
    static void release(Key *k) { DH_release(k); }
    static KVRL_LIB_CTX *libctx(const Key *k) { return kvrl_dh_libctx(k); }
    // Points into the key record itself and holds no reference, so the result is good only while
    // the key lives. ffc_gen_set_template stores this pointer for later use.
    static const FFC_PARAMS *params(const Key *k) { return &k->params; }
    static const BIGNUM *pub(const Key *k) { return k->pub_key; }
    static const BIGNUM *priv(const Key *k) { return k->priv_key; }
    static Key *duplicate(const Key *k, int selection) { return kvrl_dh_duplicate(k, selection); }
};
// Offers the same member names as DhKey, because the ffc_ templates reach a key only through them.
// An accessor added for a new shared operation has to be added to both.
struct DsaKey {
    using Key = DSA;
    static Key *create(KVRL_LIB_CTX *libctx) { return kvrl_dsa_new_for_libctx(libctx); }
    static int add_ref(Key *k) { return DSA_add_ref(k); }
    static void release(Key *k) { DSA_release(k); }
    static KVRL_LIB_CTX *libctx(const Key *k) { return kvrl_dsa_libctx(k); }
    static const FFC_PARAMS *params(const Key *k) { return &k->params; }
    static const BIGNUM *pub(const Key *k) { return k->pub_key; }
    static const BIGNUM *priv(const Key *k) { return k->priv_key; }
    static Key *duplicate(const Key *k, int selection) { return kvrl_dsa_duplicate(k, selection); }
};

// The DH flag word's type of each DH row.
constexpr uint32_t kTypeDh = KVRL_DH_FLAG_TYPE_DH;
// Besides marking the key, this value picks the generation defaults: dh_gen_init and the type name
// "default" compare the row against it.
constexpr uint32_t kTypeDhx = KVRL_DH_FLAG_TYPE_DHX;

// Stamps the row's type on a key and hands the same pointer back. Null passes through, so that
// callers can wrap an allocation directly and test the result once.
DH *dh_typed(DH *dh, uint32_t type) {
    if (dh != nullptr) {
        // The old type is cleared first, since adding a flag leaves the others in place: a key
        // could otherwise carry the marks of both types.
        DH_remove_flags(dh, KVRL_DH_FLAG_TYPE_MASK);
        DH_add_flags(dh, type);
    }
    return dh;
}

// ---- Key data ----------------------------------------------------------------

template <uint32_t T>
void *dh_new(void *provctx) {
    // The constructors refuse once the provider is not running, while ffc_free has no such test,
    // so that keys already handed out can still be given back.
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return dh_typed(kvrl_dh_new_for_libctx(kvrl::pkey::libctx_of(provctx)), T);
}

void *dsa_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl_dsa_new_for_libctx(kvrl::pkey::libctx_of(provctx));
}

// A "legacy-object" entry names an existing key of the caller's: one of
// the provider's own library context is shared (a new reference), any
// other gives a new key as new does.
template <class K>
typename K::Key *legacy_object(void *provctx, const KVRL_PARAM params[]) {
    // The result is borrowed: no reference is taken here, and the caller must add one before
    // handing the key out. Null covers a missing entry, one that is no octet pointer, an empty
    // pointer and a key of another library context alike.
    const KVRL_PARAM *p = params != nullptr ? KVRL_PARAM_find_const(params, "legacy-object") : nullptr;
    const void *obj = nullptr;
    size_t len = 0;
    if (p == nullptr || !KVRL_PARAM_get_octet_ptr(p, &obj, &len) || obj == nullptr) {
        return nullptr;
    }
    // The getter yields a pointer to const, but the caller goes on to change the key's reference
    // count, hence the cast.
    auto *key = static_cast<typename K::Key *>(const_cast<void *>(obj));
    // Both contexts go through the same resolving call before they are compared, so the test is on
    // the concrete contexts and not on the pointers as they were stored.
    if (kvrl_lib_ctx_get_concrete(K::libctx(key)) != kvrl_lib_ctx_get_concrete(kvrl::pkey::libctx_of(provctx))) {
        return nullptr;
    }
    return key;
}

// Two outcomes must be kept apart: no usable legacy object leads to a fresh key of the row's type,
// while a failure to add the reference gives null and does not fall back to a fresh key. A shared
// key keeps the type flags it has, as dh_typed is not applied to it.
template <uint32_t T>
void *dh_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    if (DH *dh = legacy_object<DhKey>(provctx, params)) {
        return DH_add_ref(dh) ? dh : nullptr;
    }
    return dh_new<T>(provctx);
}

// Follows dh_new_with_params, with no type to set: a DSA record serves a single row.
void *dsa_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    if (DSA *dsa = legacy_object<DsaKey>(provctx, params)) {
        return DSA_add_ref(dsa) ? dsa : nullptr;
    }
    return dsa_new(provctx);
}

// Gives up one reference. Keys made by new, load, duplication, generation or a shared legacy
// object all end here.
template <class K>
void ffc_free(void *keydata) {
    K::release(static_cast<typename K::Key *>(keydata));
}

// Answers whether everything asked for is present. Each selected part can only turn the answer to
// no: asking for public and private of a key that has only its public value gives 0.
template <class K>
int ffc_has(const void *keydata, int selection) {
    const auto *key = static_cast<const typename K::Key *>(keydata);
    if (key == nullptr) {
        return 0;
    }
    // Nothing was asked for, so nothing can be missing.
    if ((selection & kSelectAny) == 0) {
        return 1;
    }
    bool ok = true;
    if ((selection & kSelectPublic) != 0) {
        ok = ok && K::pub(key) != nullptr;
    }
    if ((selection & kSelectPrivate) != 0) {
        ok = ok && K::priv(key) != nullptr;
    }
    if ((selection & kSelectDomain) != 0) {
        // Only p and g are required. A DH key without q therefore still counts as having its
        // parameters.
        ok = ok && K::params(key)->p != nullptr && K::params(key)->g != nullptr;
    }
    return ok ? 1 : 0;
}

// Public values decide when both keys have one, else private values; a
// key-pair selection where neither could be compared does not match.  The
// domain parameters compare p and g only.
template <class K>
int ffc_match(const void *keydata1, const void *keydata2, int selection) {
    const auto *a = static_cast<const typename K::Key *>(keydata1);
    const auto *b = static_cast<const typename K::Key *>(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    bool ok = true;
    if ((selection & kSelectKeypair) != 0) {
        // Records that some value was really compared. If one key has only a public value and the
        // other only a private one, neither branch runs, checked stays false and the answer is 0,
        // not an accidental match.
        bool checked = false;
        // The private branch is an else: once both public values are there, they alone decide and
        // the private values are not looked at. With only the private bit selected, this test
        // fails and the private values are compared.
        if ((selection & kSelectPublic) != 0 && K::pub(a) != nullptr && K::pub(b) != nullptr) {
            ok = BN_cmp(K::pub(a), K::pub(b)) == 0;
            checked = true;
        } else if ((selection & kSelectPrivate) != 0 && K::priv(a) != nullptr && K::priv(b) != nullptr) {
            ok = BN_cmp(K::priv(a), K::priv(b)) == 0;
            checked = true;
        }
        ok = ok && checked;
    }
    if (ok && (selection & kSelectDomain) != 0) {
        // Reached only when the key pair matched or was not asked about, so a mismatch there ends
        // the comparison early.
        ok = kvrl_ffc_params_equal(K::params(a), K::params(b), 1) == 1;
    }
    return ok ? 1 : 0;
}

// The template argument only tells take_reference which record type to expect. No DH type is set
// on the result, so its flag word stays as it was.
template <class K>
void *ffc_load(const void *reference, size_t reference_size) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::pkey::take_reference<typename K::Key>(reference, reference_size);
}

// What the selection leaves out of the copy is decided by the library's duplicate call. The result
// is a separate key that the caller owns and frees through ffc_free.
template <class K>
void *ffc_dup(const void *keydata, int selection) {
    const auto *key = static_cast<const typename K::Key *>(keydata);
    if (!kvrl_prov_is_running() || key == nullptr) {
        return nullptr;
    }
    return K::duplicate(key, selection);
}

// ---- Parameter names ---------------------------------------------------------

// Where a get-parameters call writes each finite-field value.
struct GetEntries {
    // A pointer left null means that the caller did not ask for that value. The writers below
    // treat null as nothing to do, so one record serves requests of any mixture of names.
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *encoded = nullptr, *default_digest = nullptr;
    KVRL_PARAM *p = nullptr, *q = nullptr, *g = nullptr, *j = nullptr;
    KVRL_PARAM *gindex = nullptr, *pcounter = nullptr, *h = nullptr, *seed = nullptr, *group = nullptr;
    KVRL_PARAM *priv_len = nullptr, *pub = nullptr, *priv = nullptr;

    // Repacks the entries for the finite-field writer. The initialiser goes by position, so its
    // order must follow the fields of kvrl_ffc_param_slots: swapping two here would compile and
    // write one value under another's name. The last five slots have no entry in GetEntries and
    // stay null.
    kvrl_ffc_param_slots slots() const noexcept {
        return {p, q, g, j, gindex, pcounter, h, seed, group, nullptr, nullptr, nullptr, nullptr, nullptr};
    }
};
using kvrl::params::locate;
// Short names for the entry types, used by the tables of both the key parameters and the
// generation settings.
constexpr uint32_t kInt = KVRL_PARAM_SIGNED_INTEGER;
constexpr uint32_t kNum = KVRL_PARAM_UNSIGNED_INTEGER;
constexpr uint32_t kOctets = KVRL_PARAM_OCTETS;
constexpr uint32_t kText = KVRL_PARAM_UTF8_TEXT;

// Each constant binds a parameter name and type to the member of GetEntries that receives its
// entry. Plain integers state the size of an int, whereas the big numbers, octets and texts have
// no fixed size and state none.
constexpr auto kBits = locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, kInt, sizeof(int));
constexpr auto kSecurityBits = locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, kInt, sizeof(int));
constexpr auto kMaxSize = locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, kInt, sizeof(int));
constexpr auto kCategory = locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, kInt, sizeof(int));
constexpr auto kEncoded = locate<&GetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, kOctets);
constexpr auto kDefaultDigest = locate<&GetEntries::default_digest>("default-digest", kText);
constexpr auto kP = locate<&GetEntries::p>(KVRL_FFC_PARAM_P, kNum);
constexpr auto kQ = locate<&GetEntries::q>(KVRL_FFC_PARAM_Q, kNum);
constexpr auto kG = locate<&GetEntries::g>(KVRL_FFC_PARAM_G, kNum);
constexpr auto kJ = locate<&GetEntries::j>(KVRL_FFC_PARAM_COFACTOR, kNum);
constexpr auto kGindex = locate<&GetEntries::gindex>(KVRL_FFC_PARAM_GINDEX, kInt, sizeof(int));
constexpr auto kPcounter = locate<&GetEntries::pcounter>(KVRL_FFC_PARAM_PCOUNTER, kInt, sizeof(int));
constexpr auto kH = locate<&GetEntries::h>(KVRL_FFC_PARAM_H, kInt, sizeof(int));
constexpr auto kSeed = locate<&GetEntries::seed>(KVRL_FFC_PARAM_SEED, kOctets);
constexpr auto kGroup = locate<&GetEntries::group>(KVRL_FFC_PARAM_GROUP, kText);
// Stands in the DH lists only. dh_import copies the length over by itself, since take_over handles
// only what DH and DSA have in common.
constexpr auto kPrivLen = locate<&GetEntries::priv_len>("priv_len", kInt, sizeof(int));
constexpr auto kPub = locate<&GetEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, kNum);
constexpr auto kPriv = locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, kNum);

// Drives both the decoding in dh_get_params and the list that is reported as gettable, so a name
// added here also needs its writer there, or it is accepted and left unfilled.
constexpr kvrl::params::Field<GetEntries> kDhGet[] = {
    kBits,   kSecurityBits, kMaxSize, kCategory, kEncoded, kP,     kQ,   kG,    kJ,
    kGindex, kPcounter,     kH,       kPrivLen,  kSeed,    kGroup, kPub, kPriv,
};
// Differs from the DH list in having the default digest and in lacking the encoded public value,
// the private length and the group name.
constexpr kvrl::params::Field<GetEntries> kDsaGet[] = {
    kBits, kSecurityBits, kMaxSize,  kCategory, kDefaultDigest, kP,   kQ,    kG,
    kJ,    kGindex,       kPcounter, kH,        kSeed,          kPub, kPriv,
};
// The descriptions are built at compile time from the same tables that do the decoding, which
// keeps the advertised names and the accepted ones in step. They have static storage, so the
// pointers handed out stay valid.
constexpr auto kDhGettable = kvrl::params::describe(kDhGet);
constexpr auto kDsaGettable = kvrl::params::describe(kDsaGet);

// The import and export lists: the parameters, the key pair, or both.
constexpr kvrl::params::Field<GetEntries> kDhBoth[] = {
    kP, kQ, kG, kJ, kGindex, kPcounter, kH, kPrivLen, kSeed, kGroup, kPub, kPriv,
};
// Eight parameter entries and then the pair. The order matters, since kDsaParamTypes is cut from
// the front of this list.
constexpr kvrl::params::Field<GetEntries> kDsaBoth[] = {kP, kQ, kG, kJ, kGindex, kPcounter, kH, kSeed, kPub, kPriv};
constexpr kvrl::params::Field<GetEntries> kPair[] = {kPub, kPriv};
constexpr auto kDhBothTypes = kvrl::params::describe(kDhBoth);
// The ten leading entries of kDhBoth, from p to the group name, are the parameters; the public and
// private values come after them. A new parameter has to go in before the pair and the count has
// to grow with it, or the cut falls in the wrong place.
constexpr auto kDhParamTypes = kvrl::params::describe_first<10>(kDhBoth);
constexpr auto kDsaBothTypes = kvrl::params::describe(kDsaBoth);
// Eight here, as the DSA list has neither the private length nor the group name.
constexpr auto kDsaParamTypes = kvrl::params::describe_first<8>(kDsaBoth);
constexpr auto kPairTypes = kvrl::params::describe(kPair);
// A list made of its terminator alone, for a call that must return a valid list with no names in
// it.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};

// DH and DHX share the instantiation with true, DSA takes the one with false. The result is one of
// three static lists, or null when neither part is selected.
template <bool kDh>
const KVRL_PARAM *ffc_imexport_types(int selection) {
    // One bit of a part is enough to select it: asking for the public value alone still gives the
    // list that names both the public and the private value.
    const bool params = (selection & kSelectParameters) != 0, pair = (selection & kSelectKeypair) != 0;
    // The combined case has to be tested first, since either of the single tests would also hold
    // for it and return a list that is too short.
    if (params && pair) {
        return kDh ? kDhBothTypes.data() : kDsaBothTypes.data();
    }
    if (params) {
        return kDh ? kDhParamTypes.data() : kDsaParamTypes.data();
    }
    return pair ? kPairTypes.data() : nullptr;
}

const KVRL_PARAM *dh_gettable_params(void *) { return kDhGettable.data(); }
const KVRL_PARAM *dsa_gettable_params(void *) { return kDsaGettable.data(); }

// A missing entry counts as success, so that the get-parameters calls can chain every value with
// && and stop only when a write fails.
[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }

// ---- Import, export, parameters: DH -------------------------------------------

// An import works on a copy of the key and moves the result over only when
// it was accepted, so that a refused import leaves the key as it was.  The
// copy keeps what the entries leave out (an import names only what it
// changes).  The cached Montgomery form of p goes with the old p.
template <class Key>
void take_over(Key *key, Key *staged) {
    // The values are swapped and not copied: nothing here can fail, and the old ones end up in the
    // staged key, whose owner frees them when the import returns.
    std::swap(key->params, staged->params);
    std::swap(key->pub_key, staged->pub_key);
    std::swap(key->priv_key, staged->priv_key);
    // This form was computed from the old modulus, and arithmetic with the new p would go wrong if
    // it were kept. The null pointer marks it as absent.
    BN_MONT_CTX_free(key->method_mont_p);
    key->method_mont_p = nullptr;
    // Counts accepted changes, so that anything derived from the key at an earlier count can be
    // told to be out of date.
    key->dirty_cnt++;
}

// The readers of the parameters and the key pair take each name's first
// entry; the array is decoded against the import list first, so that a
// name given twice refuses the import before anything is read.
template <size_t N>
[[nodiscard]] bool no_repeats(const KVRL_PARAM params[], const kvrl::params::Field<GetEntries> (&list)[N]) {
    // Only the verdict of the decoding matters here; the located entries are thrown away and the
    // library readers look the names up again.
    GetEntries located;
    return kvrl::params::decode(params, list, located);
}

// The finite-field parameters and "priv_len" are read whatever the
// selection: a key without its parameters is of no use.
int dh_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    DH *dh = static_cast<DH *>(keydata);
    // All refusals that need no work come first, among them a selection with nothing in it, so a
    // rejected call costs no duplicate.
    if (!kvrl_prov_is_running() || dh == nullptr || (selection & kSelectAny) == 0 || !no_repeats(params, kDhBoth)) {
        return 0;
    }
    // The whole key is duplicated whatever the selection says. A partial copy would lose the
    // unselected values when take_over swaps the staged fields in.
    kvrl::own::Dh staged(kvrl_dh_duplicate(dh, KVRL_KEYMGMT_SELECT_ALL));
    if (!staged || !kvrl_dh_params_from_param_array(staged.get(), params)) {
        return 0;
    }
    // The private value is read only if its bit is set; a selection of just the public value
    // passes 0 and so asks for no private one.
    if ((selection & kSelectKeypair) != 0 &&
        !kvrl_dh_key_from_param_array(staged.get(), params, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    // The point of no return: every step that can refuse lies above, so the key sees either all of
    // the import or none of it.
    take_over(dh, staged.get());
    // The private length is a field of the DH record and not of its parameters, so take_over does
    // not carry it.
    dh->length = staged->length;
    return 1;
}

// Collects the selected parts in a builder and passes the finished array to the callback. Any
// failure before that returns 0 without the callback having been called.
int dh_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const DH *dh = static_cast<const DH *>(keydata);
    if (!kvrl_prov_is_running() || dh == nullptr || (selection & kSelectAny) == 0) {
        return 0;
    }
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    // The library writer has two modes: given a builder, as here, it adds the values to it; given
    // slots and no builder, as in dh_get_params, it fills the caller's entries.
    if ((selection & kSelectParameters) != 0 && !kvrl_dh_params_to_builder(dh, bld.get(), nullptr, nullptr)) {
        return 0;
    }
    // The last argument keeps the private value out unless its bit was selected, so an export of
    // the public part does not carry the private one along.
    if ((selection & kSelectKeypair) != 0 &&
        !kvrl_dh_key_to_builder(dh, bld.get(), nullptr, nullptr, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// "encoded-pub-key": the public value as bytes(p) octets, or that size
// alone for an entry without a buffer.
[[nodiscard]] bool put_encoded(const DH *dh, KVRL_PARAM *p) {
    if (p == nullptr) {
        return true;
    }
    // Checked here because the buffer is used directly below, without a typed setter that would do
    // it.
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // A local copy of the pointer, since the call below takes its address; the caller's entry
    // keeps its own data pointer.
    auto *buf = static_cast<unsigned char *>(p->data);
    // With a 2048-bit p the count is 256. An entry whose data is null gets that count alone, which
    // lets a caller ask for the size first and then call again with a buffer.
    const size_t n = kvrl_dh_key2buf(dh, &buf, p->data_size, 0);
    if (n == 0) {
        return false;
    }
    p->return_size = static_cast<uint32_t>(n);
    return true;
}

// Decoding finds the entries that were asked for, and the chain below then fills them. The chain
// stops at the first failure, so after a return of 0 some entries may already have been written
// and none should be relied on.
int dh_get_params(void *keydata, KVRL_PARAM params[]) {
    const DH *dh = static_cast<const DH *>(keydata);
    GetEntries e;
    if (dh == nullptr || !kvrl::params::decode(params, kDhGet, e, "dh_get_params_decoder")) {
        return 0;
    }
    // Passed on by address, so it needs a name that lives through the whole chain.
    const kvrl_ffc_param_slots slots = e.slots();
    // The bit count and the maximum size both come from p: 2048 bits give 2048 and 256. The
    // security category is reported as 0 for every key. The private value is written too, but only
    // where the caller supplied an entry for it.
    return put_int(e.bits, DH_get_prime_bits(dh)) && put_int(e.security_bits, DH_get_security_strength(dh)) &&
                   put_int(e.max_size, DH_get_prime_bytes(dh)) && put_encoded(dh, e.encoded) &&
                   put_int(e.category, 0) && kvrl_dh_params_to_builder(dh, nullptr, e.priv_len, &slots) &&
                   kvrl_dh_key_to_builder(dh, nullptr, e.pub, e.priv, 1)
               ? 1
               : 0;
}

// The one thing that can be set on an existing DH key; its parameters can be replaced only through
// an import.
struct DhSetEntries {
    const KVRL_PARAM *encoded = nullptr;
};
constexpr kvrl::params::Field<DhSetEntries> kDhSet[] = {
    locate<&DhSetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, kOctets),
};
constexpr auto kDhSettable = kvrl::params::describe(kDhSet);

// An encoded public value, partly checked against the key's parameters.
int dh_set_params(void *keydata, const KVRL_PARAM params[]) {
    // Unlike dh_import this works on the key itself, without a staged copy.
    DH *dh = static_cast<DH *>(keydata);
    DhSetEntries e;
    if (dh == nullptr || !kvrl::params::decode(params, kDhSet, e, "dh_set_params_decoder")) {
        return 0;
    }
    // An array without the entry is accepted and changes nothing.
    if (e.encoded == nullptr) {
        return 1;
    }
    const void *buf = nullptr;
    size_t len = 0;
    // buf points into the caller's array and is used only within this call. The type is checked
    // first, so that an entry of another kind is refused before its data is read.
    if (e.encoded->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(e.encoded, &buf, &len) ||
        !kvrl_dh_buf2key(dh, static_cast<const unsigned char *>(buf), len)) {
        return 0;
    }
    return 1;
}

// Built from kDhSet, the same table that dh_set_params decodes with.
const KVRL_PARAM *dh_settable_params(void *) { return kDhSettable.data(); }

// A key of a safe-prime named group needs only the partial public-value
// check (SP 800-56A 5.6.2.3.2); any other the full one.
int dh_validate(const void *keydata, int selection, int checktype) {
    // The checks run from the parameters to the values to the pair, and each one runs only if
    // those before it passed, since the later ones rely on the parameters being sound.
    const DH *dh = static_cast<const DH *>(keydata);
    if (!kvrl_prov_is_running() || dh == nullptr) {
        return 0;
    }
    // With nothing selected there is nothing that could be invalid. This differs from import and
    // export, which refuse such a selection.
    if ((selection & kSelectAny) == 0) {
        return 1;
    }
    bool ok = true;
    if ((selection & kSelectDomain) != 0) {
        // A checktype of 1 asks for the check of the parameters alone; every other value gets the
        // more thorough and slower one.
        ok = (checktype == 1 ? DH_check_params_ex(dh) : DH_check_ex(dh)) == 1;
    }
    if (ok && (selection & kSelectPublic) != 0) {
        int res = 0;
        // A missing value fails, as validation was asked for it. The partial check reports its
        // findings in res, so it counts as passed only if it returns 1 and res is still 0.
        ok = dh->pub_key != nullptr && (kvrl_dh_has_safe_prime_named_group(dh)
                                            ? kvrl_dh_public_partial_check(dh, dh->pub_key, &res) == 1 && res == 0
                                            : DH_check_pub_key_ex(dh, dh->pub_key) == 1);
    }
    if (ok && (selection & kSelectPrivate) != 0) {
        int res = 0;
        ok = dh->priv_key != nullptr && kvrl_dh_private_check(dh, dh->priv_key, &res) == 1;
    }
    // Both bits are needed here, whereas the tests above look at one bit each: comparing the two
    // halves makes sense only if both were asked for and have passed by themselves.
    if (ok && (selection & kSelectKeypair) == kSelectKeypair) {
        ok = kvrl_dh_pairwise_check(dh, 0) == 1;
    }
    return ok ? 1 : 0;
}

// The same answer for every operation: a DHX key is used with the algorithms registered under
// "DH". The DH table needs no such entry, as its own name already fits.
const char *dhx_query_operation_name(int) { return "DH"; }

// ---- Import, export, parameters: DSA ------------------------------------------

int dsa_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    // The same staging as in dh_import: refuse early, change a full duplicate, then swap. Nothing
    // follows take_over here, because there is no private length to bring across.
    DSA *dsa = static_cast<DSA *>(keydata);
    if (!kvrl_prov_is_running() || dsa == nullptr || (selection & kSelectAny) == 0 || !no_repeats(params, kDsaBoth)) {
        return 0;
    }
    kvrl::own::Dsa staged(kvrl_dsa_duplicate(dsa, KVRL_KEYMGMT_SELECT_ALL));
    // The parameters are read whatever the selection is, as for DH.
    if (!staged || !kvrl_dsa_ffc_params_from_param_array(staged.get(), params)) {
        return 0;
    }
    if ((selection & kSelectKeypair) != 0 &&
        !kvrl_dsa_key_from_param_array(staged.get(), params, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    take_over(dsa, staged.get());
    return 1;
}

// Serves both export and get-parameters: the first passes a builder and null entries, the second
// null for the builder and the entries that were found. A value that the key lacks is skipped and
// not treated as an error.
[[nodiscard]] bool dsa_key_out(const DSA *dsa, KVRL_PARAM_BLD *bld, KVRL_PARAM *pub, KVRL_PARAM *priv,
                               bool include_private) {
    // Having neither a builder nor an entry means that nobody wants the value. A get call asking
    // only for the public value therefore passes over this part and goes on to the one below.
    if (include_private && dsa->priv_key != nullptr && (bld != nullptr || priv != nullptr) &&
        !kvrl_param_build_set_bn(bld, priv, KVRL_PKEY_PARAM_PRIV_KEY, dsa->priv_key)) {
        return false;
    }
    // True if there is no public value or no place to put it; otherwise the outcome of the write
    // decides.
    return dsa->pub_key == nullptr || (bld == nullptr && pub == nullptr) ||
           kvrl_param_build_set_bn(bld, pub, KVRL_PKEY_PARAM_PUB_KEY, dsa->pub_key);
}

int dsa_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const DSA *dsa = static_cast<const DSA *>(keydata);
    if (!kvrl_prov_is_running() || dsa == nullptr || (selection & kSelectAny) == 0) {
        return 0;
    }
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    // The parameter record is written directly, as a DSA key adds nothing of its own to it.
    if ((selection & kSelectParameters) != 0 && !kvrl_ffc_params_to_builder(&dsa->params, bld.get(), nullptr)) {
        return 0;
    }
    // Follows the same rule as dh_export: the private value leaves only if its bit is selected.
    if ((selection & kSelectKeypair) != 0 &&
        !dsa_key_out(dsa, bld.get(), nullptr, nullptr, (selection & kSelectPrivate) != 0)) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// Works as dh_get_params does, including that entries written before a failure keep their new
// contents.
int dsa_get_params(void *keydata, KVRL_PARAM params[]) {
    const DSA *dsa = static_cast<const DSA *>(keydata);
    GetEntries e;
    if (dsa == nullptr || !kvrl::params::decode(params, kDsaGet, e, "dsa_get_params_decoder")) {
        return 0;
    }
    const kvrl_ffc_param_slots slots = e.slots();
    // The maximum size is that of a DER-encoded signature, not the length of p as it is for DH,
    // because signatures are what a DSA key produces.
    return put_int(e.bits, DSA_get_prime_bits(dsa)) && put_int(e.security_bits, DSA_get_security_strength(dsa)) &&
                   put_int(e.max_size, DSA_sig_max_der_size(dsa)) &&
                   (e.default_digest == nullptr || KVRL_PARAM_set_utf8_string(e.default_digest, "SHA256") != 0) &&
                   put_int(e.category, 0) && kvrl_ffc_params_to_builder(&dsa->params, nullptr, &slots) &&
                   dsa_key_out(dsa, nullptr, e.pub, e.priv, true)
               ? 1
               : 0;
}

int dsa_validate(const void *keydata, int selection, int checktype) {
    const DSA *dsa = static_cast<const DSA *>(keydata);
    if (!kvrl_prov_is_running() || dsa == nullptr) {
        return 0;
    }
    if ((selection & kSelectAny) == 0) {
        return 1;
    }
    // Shared by the calls below as a place for their details; the verdicts are taken from the
    // return values.
    int res = 0;
    bool ok = true;
    // Parameters whose g can only be checked to be a generator (FIPS 186
    // without a generator index) pass with status 2.
    if ((selection & kSelectDomain) != 0) {
        // Greater than zero and not equal to one, so that status 2 passes as well as 1.
        ok = kvrl_dsa_params_check(dsa, checktype, &res) > 0;
    }
    if (ok && (selection & kSelectPublic) != 0) {
        // A selected value that is missing makes the key invalid, as in dh_validate.
        ok = dsa->pub_key != nullptr && kvrl_dsa_public_check(dsa, dsa->pub_key, &res) == 1;
    }
    if (ok && (selection & kSelectPrivate) != 0) {
        ok = dsa->priv_key != nullptr && kvrl_dsa_private_check(dsa, dsa->priv_key, &res) == 1;
    }
    // Needs both bits of the pair, so a check of the public value alone does not fail for want of
    // a private one.
    if (ok && (selection & kSelectKeypair) == kSelectKeypair) {
        ok = kvrl_dsa_pairwise_check(dsa) == 1;
    }
    return ok ? 1 : 0;
}

// ---- Generation ---------------------------------------------------------------

// A generation context's seed, wiped and freed.
template <class Ctx>
void drop_seed(Ctx &g) noexcept {
    // The pointer and length are reset after the free, so a later call, such as the one in the
    // destructor, finds no stale seed to free a second time.
    KVRL_CLEAR_FREE(g.seed, g.seedlen);
    g.seed = nullptr;
    g.seedlen = 0;
}

// A DH or DHX generation.  type is the generation type in DH numbering.
struct dh_gen_ctx {
    KVRL_LIB_CTX *libctx;
    const FFC_PARAMS *tmpl = nullptr;  // borrowed from the template key
    int selection;
    // 0 means that no group was chosen, which is why the settings code refuses a group whose
    // identifier is 0.
    int group_id = 0;
    size_t pbits = 2048;
    size_t qbits = 224;
    unsigned char *seed = nullptr;  // owned, wiped when it goes
    size_t seedlen = 0;
    // -1 stands for not set, both here and for pcounter; hindex uses 0 for the same purpose.
    // apply_settings relies on these marks to tell which evidence to store.
    int gindex = -1;
    int type;
    int generator = 2;
    int pcounter = -1;
    int hindex = 0;
    // 0 leaves the choice of the private length to the library; dh_gen passes on only a positive
    // value.
    int priv_len = 0;
    char *mdname = nullptr;
    char *mdprops = nullptr;
    // Filled in by progress_of when a generation runs, not by the settings.
    KVRL_CALLBACK cb = nullptr;
    void *cbarg = nullptr;
    uint32_t dh_type;  // the DH flag word's type

    // Takes the four values that have no default; everything else starts from the initialisers
    // above, so a context is usable without a single setting.
    dh_gen_ctx(KVRL_LIB_CTX *l, int s, int t, uint32_t d) noexcept : libctx(l), selection(s), type(t), dh_type(d) {}
    // Frees what the context owns. The template's parameters and the library context are borrowed
    // and left alone.
    ~dh_gen_ctx() {
        drop_seed(*this);
        KVRL_FREE(mdname);
        KVRL_FREE(mdprops);
    }
    // Two copies would free the same seed and texts twice.
    dh_gen_ctx(const dh_gen_ctx &) = delete;
    dh_gen_ctx &operator=(const dh_gen_ctx &) = delete;
};

// A DSA generation.  type is the generation type in DSA numbering.
struct dsa_gen_ctx {
    KVRL_LIB_CTX *libctx;
    const FFC_PARAMS *tmpl = nullptr;  // borrowed from the template key
    int selection;
    // With this default a generation of type "default" resolves to the FIPS 186-4 method, since
    // 2048 is not below the limit in dsa_gen.
    size_t pbits = 2048;
    size_t qbits = 224;
    unsigned char *seed = nullptr;  // owned, wiped when it goes
    size_t seedlen = 0;
    int gindex = -1;
    int type;
    int pcounter = -1;
    int hindex = 0;
    char *mdname = nullptr;
    char *mdprops = nullptr;
    KVRL_CALLBACK cb = nullptr;
    void *cbarg = nullptr;

    dsa_gen_ctx(KVRL_LIB_CTX *l, int s, int t) noexcept : libctx(l), selection(s), type(t) {}
    // The seed and the two texts are owned; tmpl belongs to the template key.
    ~dsa_gen_ctx() {
        drop_seed(*this);
        KVRL_FREE(mdname);
        KVRL_FREE(mdprops);
    }
    // Copying is ruled out for the same reason as in dh_gen_ctx: the owned pointers would be freed
    // twice.
    dsa_gen_ctx(const dsa_gen_ctx &) = delete;
    dsa_gen_ctx &operator=(const dsa_gen_ctx &) = delete;
};

// One record for all three rows. Entries that a row's table does not list simply stay null.
struct GenEntries {
    const KVRL_PARAM *type = nullptr, *group = nullptr, *priv_len = nullptr, *pbits = nullptr, *qbits = nullptr;
    const KVRL_PARAM *digest = nullptr, *props = nullptr, *gindex = nullptr, *seed = nullptr, *pcounter = nullptr;
    const KVRL_PARAM *hindex = nullptr, *generator = nullptr;
};
// The DH rows know every generation name of either, so that a name of the
// other row is refused rather than ignored.  The rows that a row takes
// come first, so that the settable lists are their leading parts.
constexpr auto kGenType = locate<&GenEntries::type>("type", kText);
constexpr auto kGenGroup = locate<&GenEntries::group>("group", kText);
constexpr auto kGenPrivLen = locate<&GenEntries::priv_len>("priv_len", kInt, sizeof(int));
// The bit counts are read as size_t, so a negative prime size cannot be expressed; the two indexes
// and the counter are signed, as -1 has a meaning there.
constexpr auto kGenPbits = locate<&GenEntries::pbits>("pbits", kNum, sizeof(size_t));
constexpr auto kGenQbits = locate<&GenEntries::qbits>("qbits", kNum, sizeof(size_t));
constexpr auto kGenDigest = locate<&GenEntries::digest>("digest", kText);
constexpr auto kGenProps = locate<&GenEntries::props>("properties", kText);
constexpr auto kGenGindex = locate<&GenEntries::gindex>("gindex", kInt, sizeof(int));
constexpr auto kGenSeed = locate<&GenEntries::seed>("seed", kOctets);
constexpr auto kGenPcounter = locate<&GenEntries::pcounter>("pcounter", kInt, sizeof(int));
constexpr auto kGenHindex = locate<&GenEntries::hindex>("hindex", kInt, sizeof(int));
constexpr auto kGenGenerator = locate<&GenEntries::generator>("safeprime-generator", kInt, sizeof(int));

// The first five entries are what DH takes. The seven after them belong to DHX and are listed so
// that dh_gen_set_params can find and refuse them.
constexpr kvrl::params::Field<GenEntries> kDhGenSet[] = {
    kGenType,   kGenGroup, kGenPrivLen, kGenPbits, kGenGenerator, kGenQbits,
    kGenDigest, kGenProps, kGenGindex,  kGenSeed,  kGenPcounter,  kGenHindex,
};
// Here the first eleven are taken, and only the safe-prime generator at the end is refused.
constexpr kvrl::params::Field<GenEntries> kDhxGenSet[] = {
    kGenType,  kGenGroup,  kGenPrivLen, kGenPbits,    kGenQbits,  kGenDigest,
    kGenProps, kGenGindex, kGenSeed,    kGenPcounter, kGenHindex, kGenGenerator,
};
// Lists only what DSA uses, so the whole table is also the settable list and there is no refused
// tail.
constexpr kvrl::params::Field<GenEntries> kDsaGenSet[] = {
    kGenType, kGenPbits, kGenQbits, kGenDigest, kGenProps, kGenGindex, kGenSeed, kGenPcounter, kGenHindex,
};
// The counts 5 and 11 are the lengths of the accepted parts above. Moving or adding a row means
// adjusting them, or a refused name is advertised or an accepted one hidden.
constexpr auto kDhGenSettable = kvrl::params::describe_first<5>(kDhGenSet);
constexpr auto kDhxGenSettable = kvrl::params::describe_first<11>(kDhxGenSet);
constexpr auto kDsaGenSettable = kvrl::params::describe(kDsaGenSet);

// A name the row does not take: "param %s is unsupported".
[[nodiscard]] bool refuse_foreign(const KVRL_PARAM *p) {
    // An absent entry is fine, so true means go on; false comes with the error already raised.
    if (p == nullptr) {
        return true;
    }
    KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_UNSUPPORTED, "param %s is unsupported", p->key);
    return false;
}

// Replaces an owned text with a copy of a UTF-8 entry's.
[[nodiscard]] bool replace_text(char *&owned, const KVRL_PARAM *p) {
    const char *text = nullptr;
    if (p == nullptr) {
        return true;
    }
    if (p->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(p, &text)) {
        return false;
    }
    char *copy = nullptr;
    // An entry without text gives a null copy, which clears the setting instead of failing.
    if (text != nullptr && (copy = KVRL_STRDUP(text)) == nullptr) {
        return false;
    }
    // The old text is freed only once the copy exists, so a failed allocation leaves the setting
    // as it was.
    KVRL_FREE(owned);
    owned = copy;
    return true;
}

// Gives the context its own copy of the seed, since the caller's array need not outlive the call.
template <class Ctx>
[[nodiscard]] bool replace_seed(Ctx &g, const KVRL_PARAM *p) {
    if (p == nullptr) {
        return true;
    }
    const void *buf = nullptr;
    size_t len = 0;
    if (p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &buf, &len)) {
        return false;
    }
    // The old seed goes before the new one is allocated. An allocation failure thus leaves the
    // context without a seed, unlike replace_text, which keeps the old value.
    drop_seed(g);
    // An empty entry stores nothing, so it serves to remove a seed that was set before.
    if (buf != nullptr && len != 0) {
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, buf, len);
        g.seed = copy;
        g.seedlen = len;
    }
    return true;
}

// When the entry is absent, out is left alone, so a default or an earlier setting survives a call
// that does not mention it.
[[nodiscard]] bool get_int(const KVRL_PARAM *p, int &out) { return p == nullptr || KVRL_PARAM_get_int(p, &out) != 0; }
[[nodiscard]] bool get_size(const KVRL_PARAM *p, size_t &out) {
    return p == nullptr || KVRL_PARAM_get_size_t(p, &out) != 0;
}

// "gindex", "pcounter", "hindex" and "seed": the FIPS 186 evidence of DHX
// and DSA.
template <class Ctx>
[[nodiscard]] bool evidence_settings(Ctx &g, const GenEntries &e) {
    // The settings are applied in turn and not undone: if the seed is refused, the three integers
    // before it may already have changed.
    return get_int(e.gindex, g.gindex) && get_int(e.pcounter, g.pcounter) && get_int(e.hindex, g.hindex) &&
           replace_seed(g, e.seed);
}

// "digest" and "properties": the digest of FIPS 186 generation.
template <class Ctx>
[[nodiscard]] bool digest_settings(Ctx &g, const GenEntries &e) {
    // Two separate texts, each kept as it was when its entry is absent. The properties have an
    // effect only together with a digest name, as apply_settings stores nothing without one.
    return replace_text(g.mdname, e.digest) && replace_text(g.mdprops, e.props);
}

// What the DH rows set alike: the type (exact names; "default" is the
// row's own), a built-in group, the prime size and the private length.
[[nodiscard]] bool dh_gen_common_set_params(dh_gen_ctx &g, const GenEntries &e) {
    if (e.type != nullptr) {
        const char *name = nullptr;
        // Stays negative for a wrong entry type, a null text or an unknown name, so one test below
        // covers all three.
        int id = -1;
        if (e.type->data_type == KVRL_PARAM_UTF8_TEXT && KVRL_PARAM_get_utf8_string_ptr(e.type, &name) &&
            name != nullptr) {
            // "default" depends on the row: DHX gets the FIPS 186-2 method and DH safe primes, the
            // same choice as in dh_gen_init. Other names are looked up together with the row's
            // type.
            id = std::strcmp(name, "default") == 0
                     ? (g.dh_type == kTypeDhx ? KVRL_DH_PARAMGEN_FIPS186_2 : KVRL_DH_PARAMGEN_SAFE_PRIME)
                     : kvrl_dh_gen_type_id_for_name(name, static_cast<int>(g.dh_type));
        }
        if (id < 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
            return false;
        }
        g.type = id;
    }
    // Looked up now, so that an unknown name is refused when it is set and not later during
    // generation. The type is not touched here; dh_gen changes it when it sees a group.
    if (e.group != nullptr) {
        const char *name = nullptr;
        const FFC_NAMED_GROUP *group = nullptr;
        if (e.group->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(e.group, &name) ||
            name == nullptr || (group = kvrl_ffc_named_group_by_name(name)) == nullptr ||
            kvrl_ffc_named_group_uid(group) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
            return false;
        }
        // From here on the group outranks the type, whichever of the two is set first.
        g.group_id = kvrl_ffc_named_group_uid(group);
    }
    return get_size(e.pbits, g.pbits) && get_int(e.priv_len, g.priv_len);
}

int dh_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<dh_gen_ctx *>(genctx);
    GenEntries e;
    if (g == nullptr || !kvrl::params::decode(params, kDhGenSet, e, "dh_gen_set_params_decoder")) {
        return 0;
    }
    // All seven foreign names are tested before any setting is applied, so an array refused for
    // one of them leaves the context unchanged.
    for (const KVRL_PARAM *p : {e.qbits, e.digest, e.props, e.gindex, e.seed, e.pcounter, e.hindex}) {
        if (!refuse_foreign(p)) {
            return 0;
        }
    }
    // The generator is taken by this row only, as it applies to safe primes made by
    // DH_make_parameters.
    return dh_gen_common_set_params(*g, e) && get_int(e.generator, g->generator) ? 1 : 0;
}

int dhx_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<dh_gen_ctx *>(genctx);
    GenEntries e;
    if (g == nullptr || !kvrl::params::decode(params, kDhxGenSet, e, "dhx_gen_set_params_decoder")) {
        return 0;
    }
    // The one foreign name is refused first, before anything is changed. Later failures do not
    // take back settings already made.
    return refuse_foreign(e.generator) && dh_gen_common_set_params(*g, e) && evidence_settings(*g, e) &&
                   get_size(e.qbits, g->qbits) && digest_settings(*g, e)
               ? 1
               : 0;
}

// DSA types: "fips186_4" 0, "fips186_2" 1, "default" 2 (chosen by the
// prime size at generation); letter case is ignored.
constexpr int kDsaFips186_4 = 0;
// The numbers are also positions in the name table of dsa_gen_set_params, so the two must keep the
// same order.
constexpr int kDsaFips186_2 = 1;
// A placeholder that dsa_gen replaces with one of the other two before it uses the type.
constexpr int kDsaDefault = 2;

int dsa_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<dsa_gen_ctx *>(genctx);
    GenEntries e;
    if (g == nullptr || !kvrl::params::decode(params, kDsaGenSet, e, "dsa_gen_set_params_decoder")) {
        return 0;
    }
    if (e.type != nullptr) {
        constexpr const char *kNames[] = {"fips186_4", "fips186_2", "default"};
        const char *name = nullptr;
        int id = -1;
        if (e.type->data_type == KVRL_PARAM_UTF8_TEXT && KVRL_PARAM_get_utf8_string_ptr(e.type, &name) &&
            name != nullptr) {
            // The position of the matching name is the type: "FIPS186_2" matches the second name,
            // so i and the type are 1. Without a match id stays -1 and the call is refused.
            for (int i = 0; i < 3; ++i) {
                if (KOVREL_str_compare_nocase(name, kNames[i]) == 0) {
                    id = i;
                }
            }
        }
        if (id < 0) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        g->type = id;
    }
    // Reached with the type already stored, so a failure here does not restore the earlier type.
    return evidence_settings(*g, e) && get_size(e.pbits, g->pbits) && get_size(e.qbits, g->qbits) &&
                   digest_settings(*g, e)
               ? 1
               : 0;
}

const KVRL_PARAM *dh_gen_settable_params(void *, void *) { return kDhGenSettable.data(); }
const KVRL_PARAM *dhx_gen_settable_params(void *, void *) { return kDhxGenSettable.data(); }
const KVRL_PARAM *dsa_gen_settable_params(void *, void *) { return kDsaGenSettable.data(); }

// There is nothing to report, so any array is accepted and left untouched; only a missing context
// is an error.
int dsa_gen_get_params(void *genctx, KVRL_PARAM *) { return genctx != nullptr ? 1 : 0; }
const KVRL_PARAM *dsa_gen_gettable_params(void *, void *) { return kNothing; }

// The DH rows' settable lists differ, but both take the DH decoder's
// names at init (the envelope passes none there).
template <uint32_t T>
void *dh_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running() || (selection & kSelectAny) == 0) {
        return nullptr;
    }
    // A null from the allocation skips the settings and is returned as it is.
    auto *g = kvrl::create<dh_gen_ctx>(kvrl::pkey::libctx_of(provctx), selection,
                                       T == kTypeDhx ? KVRL_DH_PARAMGEN_FIPS186_2 : KVRL_DH_PARAMGEN_SAFE_PRIME, T);
    // A context whose initial settings are refused is destroyed at once, since the caller receives
    // null and could not clean it up.
    if (g != nullptr && !dh_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

// Starts with the undecided type, because the prime size may still be changed by later settings.
void *dsa_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running() || (selection & kSelectAny) == 0) {
        return nullptr;
    }
    auto *g = kvrl::create<dsa_gen_ctx>(kvrl::pkey::libctx_of(provctx), selection, kDsaDefault);
    if (g != nullptr && !dsa_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

// Takes only the parameters of the template; its key values play no part in the generation.
template <class K, class Ctx>
int ffc_gen_set_template(void *genctx, void *templ) {
    auto *g = static_cast<Ctx *>(genctx);
    auto *key = static_cast<typename K::Key *>(templ);
    if (!kvrl_prov_is_running() || g == nullptr || key == nullptr) {
        return 0;
    }
    // No reference is taken, so the template key has to stay alive and unchanged until the
    // generation has run.
    g->tmpl = K::params(key);
    return 1;
}

// Runs the context's destructor, which wipes the seed. It does not ask whether the provider is
// running, so a context can be cleaned up at any time.
template <class Ctx>
void ffc_gen_cleanup(void *genctx) {
    kvrl::destroy(static_cast<Ctx *>(genctx));
}

// The prime generator's progress, handed to the application's callback as
// the ints "potential" and "iteration".
template <class Ctx>
int ffc_progress(int potential, int iteration, BN_GENCB *cb) {
    // The argument is the context that progress_of registered, so Ctx must be the same type in
    // both places.
    const auto *g = static_cast<const Ctx *>(BN_GENCB_get_arg(cb));
    // The array below holds addresses, so the values need variables that live until the callback
    // returns.
    int a = potential, b = iteration;
    KVRL_PARAM params[] = {
        {"potential", KVRL_PARAM_SIGNED_INTEGER, &a, sizeof a, KVRL_PARAM_UNSET},
        {"iteration", KVRL_PARAM_SIGNED_INTEGER, &b, sizeof b, KVRL_PARAM_UNSET},
        {nullptr, 0, nullptr, 0, 0},
    };
    // The application's answer goes back to the prime generator, which takes 0 as a request to
    // stop.
    return kvrl::call_app(g->cb, static_cast<const KVRL_PARAM *>(params), g->cbarg);
}

// The progress record of a generation with a callback (none without one,
// or when it cannot be had: generation then runs without reports).
template <class Ctx>
kvrl::own::Gencb progress_of(Ctx &g, KVRL_CALLBACK cb, void *cbarg) {
    // Kept in the context because the prime generator passes on a single argument, and
    // ffc_progress needs both the callback and its own argument.
    g.cb = cb;
    g.cbarg = cbarg;
    kvrl::own::Gencb gencb(cb != nullptr ? BN_GENCB_new() : nullptr);
    if (gencb) {
        // The record stores the address of g, so the context must outlive it. It does in both
        // callers, where the record is a local of the generating call.
        BN_GENCB_set(gencb.get(), ffc_progress<Ctx>, &g);
    }
    return gencb;
}

// The template's parameters and the FIPS 186 evidence asked for.
template <class Ctx>
[[nodiscard]] bool apply_settings(const Ctx &g, FFC_PARAMS *params, bool seed_always) {
    // The template goes in first, so that the settings below override what it brought along. In
    // the other order the copy would replace them.
    if (g.tmpl != nullptr && !kvrl_ffc_params_duplicate_into(params, g.tmpl)) {
        return false;
    }
    // DH asks for the seed to be stored even if none is set, so a seed copied from the template
    // does not stay on as evidence. DSA stores only a seed it was given and otherwise keeps the
    // template's.
    if ((seed_always || g.seed != nullptr) && !kvrl_ffc_params_store_seed(params, g.seed, g.seedlen)) {
        return false;
    }
    // The two kinds of evidence for g exclude each other, and the index wins. With gindex 1,
    // pcounter 5 and hindex 3 the first two are stored and hindex is ignored. With gindex unset,
    // pcounter is ignored and only hindex 3 is stored.
    if (g.gindex != -1) {
        kvrl_ffc_params_store_gindex(params, g.gindex);
        if (g.pcounter != -1) {
            kvrl_ffc_params_store_pcounter(params, g.pcounter);
        }
    } else if (g.hindex != 0) {
        kvrl_ffc_params_store_h(params, g.hindex);
    }
    // Comes last, and without a digest name it is skipped, which leaves the choice to the
    // parameter generation.
    return g.mdname == nullptr || kvrl_ffc_params_store_digest(params, g.mdname, g.mdprops);
}

// A key of the group asked for (or, for the group type without a
// template, the ffdhe group of pbits), or generated parameters; then a key
// pair on them when the selection asks for one.
void *dh_gen(void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    auto *g = static_cast<dh_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    // A chosen group overrides any type set before, and the change stays in the context.
    if (g->group_id != 0) {
        g->type = KVRL_DH_PARAMGEN_NAMED_GROUP;
    }
    kvrl::own::Dh dh;
    kvrl::own::Gencb gencb;
    // A template sends even the group type down the other branch, where the parameters are copied
    // from it.
    if (g->type == KVRL_DH_PARAMGEN_NAMED_GROUP && g->tmpl == nullptr) {
        if (g->group_id == 0) {
            g->group_id = kvrl_dh_named_group_for_size(static_cast<int>(g->pbits));
        }
        // Still 0 means that no group exists for this prime size, so the generation fails instead
        // of taking a near one.
        if (g->group_id == 0) {
            return nullptr;
        }
        // The new key arrives with the group's parameters, so this branch needs neither evidence
        // nor a progress record, and the callback is not called.
        dh.reset(kvrl_dh_new_by_nid_ex(g->libctx, g->group_id));
        if (!dh) {
            return nullptr;
        }
    } else {
        dh.reset(kvrl_dh_new_for_libctx(g->libctx));
        if (!dh || !apply_settings(*g, &dh->params, true)) {
            return nullptr;
        }
        gencb = progress_of(*g, cb, cbarg);
        // Without the domain bit the parameters stay as the template left them, or absent if there
        // was no template.
        if ((g->selection & kSelectDomain) != 0) {
            const int pbits = static_cast<int>(g->pbits), qbits = static_cast<int>(g->qbits);
            // The safe-prime method uses the generator and has no use for qbits; the other goes by
            // the type and qbits and ignores the generator setting.
            const int made = g->type == KVRL_DH_PARAMGEN_SAFE_PRIME
                                 ? DH_make_parameters(dh.get(), pbits, g->generator, gencb.get())
                                 : kvrl_dh_generate_domain_params(dh.get(), g->type, pbits, qbits, gencb.get());
            if (made <= 0) {
                return nullptr;
            }
        }
    }
    if ((g->selection & kSelectKeypair) != 0) {
        // Catches a request for a key pair alone with no template: nothing has supplied
        // parameters, so no key can be made on them.
        if (dh->params.p == nullptr || dh->params.g == nullptr) {
            return nullptr;
        }
        if (g->priv_len > 0 && !DH_set_private_length(dh.get(), g->priv_len)) {
            return nullptr;
        }
        // Sets or clears the flag by its last argument, so a mark copied from a template does not
        // survive a generation of another type. It comes before the key pair is made, so that the
        // legacy rules are already in force there.
        kvrl_ffc_params_toggle_flags(&dh->params, FFC_FLAG_VALIDATE_LEGACY, g->type == KVRL_DH_PARAMGEN_FIPS186_2);
        if (DH_make_key_pair(dh.get()) <= 0) {
            return nullptr;
        }
    }
    // The type is set last, on a key that has passed every step. release hands ownership to the
    // caller; on each earlier return the owner frees the unfinished key.
    return dh_typed(dh.release(), g->dh_type);
}

void *dsa_gen(void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    auto *g = static_cast<dsa_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    kvrl::own::Dsa dsa(kvrl_dsa_new_for_libctx(g->libctx));
    if (!dsa) {
        return nullptr;
    }
    // Decided now, as pbits may have been set after the type: 1024 gives the FIPS 186-2 method,
    // 2048 or more the FIPS 186-4 one. The decision is written to the context, so a second run
    // with it no longer sees "default".
    if (g->type == kDsaDefault) {
        g->type = g->pbits < 2048 ? kDsaFips186_2 : kDsaFips186_4;
    }
    kvrl::own::Gencb gencb = progress_of(*g, cb, cbarg);
    // Passing false leaves a template's seed in place when no new seed was set.
    if (!apply_settings(*g, &dsa->params, false)) {
        return nullptr;
    }
    // Skipped without the domain bit, in which case the template's parameters are used as they
    // are.
    if ((g->selection & kSelectDomain) != 0 &&
        kvrl_dsa_generate_domain_params(
            dsa.get(), g->type == kDsaFips186_2 ? KVRL_DSA_PARAMGEN_FIPS186_2 : KVRL_DSA_PARAMGEN_FIPS186_4,
            static_cast<int>(g->pbits), static_cast<int>(g->qbits), gencb.get()) <= 0) {
        return nullptr;
    }
    // Done outside the key-pair step, unlike in dh_gen, so parameters generated without a key
    // carry the right mark too.
    kvrl_ffc_params_toggle_flags(&dsa->params, FFC_FLAG_VALIDATE_LEGACY, g->type == kDsaFips186_2);
    if ((g->selection & kSelectKeypair) != 0) {
        // q is required here besides p and g, as DSA works in the subgroup of that order; dh_gen
        // makes do without it.
        if (dsa->params.p == nullptr || dsa->params.q == nullptr || dsa->params.g == nullptr ||
            DSA_make_key_pair(dsa.get()) <= 0) {
            return nullptr;
        }
    }
    // Hands the key to the caller. Until this point the owner frees it on every failing path.
    return dsa.release();
}

}  // namespace

// clang-format off
#define KVRL_FFC_KEYMGMT_SHARED(K, Ctx)                                                             \
    (KVRL_FUNC_KEYMGMT_FREE, &ffc_free<K>), (KVRL_FUNC_KEYMGMT_HAS, &ffc_has<K>),                   \
    (KVRL_FUNC_KEYMGMT_MATCH, &ffc_match<K>), (KVRL_FUNC_KEYMGMT_LOAD, &ffc_load<K>),               \
    (KVRL_FUNC_KEYMGMT_DUP, &ffc_dup<K>), (KVRL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, &ffc_gen_set_template<K, Ctx>), \
    (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &ffc_gen_cleanup<Ctx>)

// What DH and DHX have in common, on top of the entries that DSA shares as well. Creation and the
// start and settings of a generation are left out, since they depend on the row.
#define KVRL_DH_KEYMGMT_SHARED                                                                       \
    KVRL_FFC_KEYMGMT_SHARED(DhKey, dh_gen_ctx), (KVRL_FUNC_KEYMGMT_GET_PARAMS, &dh_get_params),                 \
    (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &dh_gettable_params), (KVRL_FUNC_KEYMGMT_SET_PARAMS, &dh_set_params), \
    (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &dh_settable_params), (KVRL_FUNC_KEYMGMT_VALIDATE, &dh_validate), \
    (KVRL_FUNC_KEYMGMT_IMPORT, &dh_import), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ffc_imexport_types<true>), \
    (KVRL_FUNC_KEYMGMT_EXPORT, &dh_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ffc_imexport_types<true>), \
    (KVRL_FUNC_KEYMGMT_GEN, &dh_gen)
// clang-format on

KVRL_DISPATCH_TABLE(kvrl_dh_keymgmt_functions, KVRL_DH_KEYMGMT_SHARED, (KVRL_FUNC_KEYMGMT_NEW, &dh_new<kTypeDh>),
                    (KVRL_FUNC_KEYMGMT_NEW_EX, &dh_new_with_params<kTypeDh>),
                    (KVRL_FUNC_KEYMGMT_GEN_INIT, &dh_gen_init<kTypeDh>),
                    (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &dh_gen_set_params),
                    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &dh_gen_settable_params));

// The same functions as the DH table but instantiated for the other type, with its own generation
// settings. The extra last entry sends operations on these keys to the "DH" algorithms.
KVRL_DISPATCH_TABLE(kvrl_dhx_keymgmt_functions, KVRL_DH_KEYMGMT_SHARED, (KVRL_FUNC_KEYMGMT_NEW, &dh_new<kTypeDhx>),
                    (KVRL_FUNC_KEYMGMT_NEW_EX, &dh_new_with_params<kTypeDhx>),
                    (KVRL_FUNC_KEYMGMT_GEN_INIT, &dh_gen_init<kTypeDhx>),
                    (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &dhx_gen_set_params),
                    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &dhx_gen_settable_params),
                    (KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, &dhx_query_operation_name));

// Has no entries for setting parameters on an existing key, as DSA offers nothing to set there,
// but does have the pair for reading a generation context, which the DH rows lack.
KVRL_DISPATCH_TABLE(
    kvrl_dsa_keymgmt_functions, KVRL_FFC_KEYMGMT_SHARED(DsaKey, dsa_gen_ctx), (KVRL_FUNC_KEYMGMT_NEW, &dsa_new),
    (KVRL_FUNC_KEYMGMT_NEW_EX, &dsa_new_with_params), (KVRL_FUNC_KEYMGMT_GET_PARAMS, &dsa_get_params),
    (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &dsa_gettable_params), (KVRL_FUNC_KEYMGMT_VALIDATE, &dsa_validate),
    (KVRL_FUNC_KEYMGMT_IMPORT, &dsa_import), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &ffc_imexport_types<false>),
    (KVRL_FUNC_KEYMGMT_EXPORT, &dsa_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &ffc_imexport_types<false>),
    (KVRL_FUNC_KEYMGMT_GEN_INIT, &dsa_gen_init), (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &dsa_gen_set_params),
    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &dsa_gen_settable_params),
    (KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS, &dsa_gen_get_params),
    (KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, &dsa_gen_gettable_params), (KVRL_FUNC_KEYMGMT_GEN, &dsa_gen));
