// The key management of RSA and RSA-PSS keys (RFC 8017; RSA-PSS keys are
// RSA keys marked for PSS signatures, RFC 4055, which may restrict the
// digest, the MGF1 digest and the smallest salt length): one
// implementation over the RSA record of crypto/rsa, two dispatch tables
// that differ in the key type they make and load and in the parameter
// lists that carry the restrictions.  The numbers travel as "n", "e", "d",
// "rsa-factor1".., "rsa-exponent1".., "rsa-coefficient1"...
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/lib_ctx.h"
#include "internal/param_decode.h"
#include "internal/rsa.h"

#include <cstring>

namespace {

using kvrl::params::Field;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;
// Stands for the signature restrictions here, while the key-pair bits stand for the numbers. The
// two are tested independently throughout, so a selection may name either or both.
constexpr int kSelectOther = KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;

// The dispatch tables pass keys as untyped pointers. Both overloads are plain casts, so a null
// handle stays null and each entry point has to test for it.
RSA *key_of(void *keydata) { return static_cast<RSA *>(keydata); }
const RSA *key_of(const void *keydata) { return static_cast<const RSA *>(keydata); }

// Yields only the type bits of the flag word, so the result can be compared directly with
// KVRL_RSA_FLAG_TYPE_RSA or KVRL_RSA_FLAG_TYPE_PSS.
uint32_t type_of(const RSA *rsa) { return RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK); }

void set_type(RSA *rsa, uint32_t type) {
    // The old type bits go first. Adding the new type on top of them would leave two types mixed
    // in the masked field, and the equality tests on type_of would match neither.
    RSA_remove_flags(rsa, KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa, type);
}

// ---- Parameter tables ---------------------------------------------------
//
// What a key-management call locates: the key's numbers (in the record
// the RSA backend reads and writes), the restrictions and the sizes.

struct Entries {
    // The pointers in this struct refer to elements of the caller's parameter array and own
    // nothing, so an Entries must not outlive the call that filled it. A pointer left null means
    // the caller did not pass that parameter.
    kvrl_rsa_located key{};
    kvrl_rsa_pss_located pss{};
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *default_digest = nullptr, *mandatory_digest = nullptr;
};

// The target member is a template argument, so each field gets a plain function of its own whose
// address can sit in a constexpr table.
template <KVRL_PARAM *kvrl_rsa_located::*M>
bool put_key(const KVRL_PARAM &p, Entries &e) {
    // The cast gives back the write access get_params needs, where results go into the located
    // entries. On the import path the same pointers lead into the caller's const array, so they
    // may only be read there.
    e.key.*M = const_cast<KVRL_PARAM *>(&p);
    return true;
}
// The second template argument lets one setter serve both Entries and GenEntries. It relies on
// each of them having a member called pss of the same type.
template <KVRL_PARAM *kvrl_rsa_pss_located::*M, class E>
bool put_pss(const KVRL_PARAM &p, E &e) {
    e.pss.*M = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <KVRL_PARAM *Entries::*M>
bool put(const KVRL_PARAM &p, Entries &e) {
    e.*M = const_cast<KVRL_PARAM *>(&p);
    return true;
}
// The index counts from zero and the parameter names from one: "rsa-factor1" lands in factors[0]
// and "rsa-factor10" in factors[9]. The exponents and coefficients follow the same shift.
template <int I>
bool put_factor(const KVRL_PARAM &p, Entries &e) {
    e.key.factors[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool put_exponent(const KVRL_PARAM &p, Entries &e) {
    e.key.exponents[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
// There are nine of these against ten factors and ten exponents, because in multi-prime RSA a key
// of k primes has k - 1 coefficients. An ordinary two-prime key has just "rsa-coefficient1".
template <int I>
bool put_coefficient(const KVRL_PARAM &p, Entries &e) {
    e.key.coefficients[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}

constexpr uint32_t kUint = KVRL_PARAM_UNSIGNED_INTEGER;
constexpr uint32_t kInt = KVRL_PARAM_SIGNED_INTEGER;
constexpr uint32_t kText = KVRL_PARAM_UTF8_TEXT;

// The key block, in the order of every list.
#define KVRL_RSA_KEY_FIELDS                                                                         \
    Field<Entries>{"n", put_key<&kvrl_rsa_located::n>, 1, nullptr, kUint},                          \
        Field<Entries>{"e", put_key<&kvrl_rsa_located::e>, 1, nullptr, kUint},                      \
        Field<Entries>{"d", put_key<&kvrl_rsa_located::d>, 1, nullptr, kUint},                      \
        Field<Entries>{"rsa-factor1", put_factor<0>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor2", put_factor<1>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor3", put_factor<2>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor4", put_factor<3>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor5", put_factor<4>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor6", put_factor<5>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor7", put_factor<6>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor8", put_factor<7>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor9", put_factor<8>, 1, nullptr, kUint},                            \
        Field<Entries>{"rsa-factor10", put_factor<9>, 1, nullptr, kUint},                           \
        Field<Entries>{"rsa-exponent1", put_exponent<0>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent2", put_exponent<1>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent3", put_exponent<2>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent4", put_exponent<3>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent5", put_exponent<4>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent6", put_exponent<5>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent7", put_exponent<6>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent8", put_exponent<7>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent9", put_exponent<8>, 1, nullptr, kUint},                        \
        Field<Entries>{"rsa-exponent10", put_exponent<9>, 1, nullptr, kUint},                       \
        Field<Entries>{"rsa-coefficient1", put_coefficient<0>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient2", put_coefficient<1>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient3", put_coefficient<2>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient4", put_coefficient<3>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient5", put_coefficient<4>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient6", put_coefficient<5>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient7", put_coefficient<6>, 1, nullptr, kUint},                  \
        Field<Entries>{"rsa-coefficient8", put_coefficient<7>, 1, nullptr, kUint}, Field<Entries> { \
        "rsa-coefficient9", put_coefficient<8>, 1, nullptr, kUint                                   \
    }
// A request to the import and not a number of the key. It stands outside the key block so that the
// export and get lists, which reuse that block, do not offer it.
#define KVRL_RSA_DERIVE_FIELD \
    Field<Entries> { "rsa-derive-from-pq", put_key<&kvrl_rsa_located::derive_from_pq>, 1, nullptr, kInt }
// The restrictions as export and get_params give them, then as import and
// generation take them (with the query for the digest fetches).
#define KVRL_RSA_PSS_FIELDS                                                                                     \
    Field<Entries>{"digest", put_pss<&kvrl_rsa_pss_located::digest, Entries>, 1, nullptr, kText},               \
        Field<Entries>{"mgf", put_pss<&kvrl_rsa_pss_located::mgf, Entries>, 1, nullptr, kText},                 \
        Field<Entries>{"mgf1-digest", put_pss<&kvrl_rsa_pss_located::mgf1_digest, Entries>, 1, nullptr, kText}, \
        Field<Entries> {                                                                                        \
        "saltlen", put_pss<&kvrl_rsa_pss_located::saltlen, Entries>, 1, nullptr, kInt                           \
    }
#define KVRL_RSA_PSS_IMPORT_FIELDS                                                                              \
    Field<Entries>{"digest", put_pss<&kvrl_rsa_pss_located::digest, Entries>, 1, nullptr, kText},               \
        Field<Entries>{"properties", put_pss<&kvrl_rsa_pss_located::properties, Entries>, 1, nullptr, kText},   \
        Field<Entries>{"mgf", put_pss<&kvrl_rsa_pss_located::mgf, Entries>, 1, nullptr, kText},                 \
        Field<Entries>{"mgf1-digest", put_pss<&kvrl_rsa_pss_located::mgf1_digest, Entries>, 1, nullptr, kText}, \
        Field<Entries> {                                                                                        \
        "saltlen", put_pss<&kvrl_rsa_pss_located::saltlen, Entries>, 1, nullptr, kInt                           \
    }
// Properties worked out from the key or fixed for it, shared by the get tables of both key types.
// They can be asked for but appear in no import or export list.
#define KVRL_RSA_SIZE_FIELDS                                                                             \
    Field<Entries>{"bits", put<&Entries::bits>, 1, nullptr, kInt},                                       \
        Field<Entries>{"security-bits", put<&Entries::security_bits>, 1, nullptr, kInt},                 \
        Field<Entries>{"max-size", put<&Entries::max_size>, 1, nullptr, kInt},                           \
        Field<Entries>{"security-category", put<&Entries::category>, 1, nullptr, kInt}, Field<Entries> { \
        "default-digest", put<&Entries::default_digest>, 1, nullptr, kText                               \
    }

// Serves RSA keys with and without other parameters selected, and RSA-PSS keys when the key pair
// alone is selected. The derive field has to stay last, since the export list is cut from the
// front of this table.
constexpr Field<Entries> kKeyImport[] = {KVRL_RSA_KEY_FIELDS, KVRL_RSA_DERIVE_FIELD};
constexpr Field<Entries> kPssOtherImport[] = {KVRL_RSA_PSS_IMPORT_FIELDS};
constexpr Field<Entries> kPssAllImport[] = {KVRL_RSA_KEY_FIELDS, KVRL_RSA_DERIVE_FIELD, KVRL_RSA_PSS_IMPORT_FIELDS};
// The two export tables are not used for decoding. They exist so that the advertised export types
// can be described from them, and have to be kept in step with what rsa_export really builds.
constexpr Field<Entries> kPssOtherExport[] = {KVRL_RSA_PSS_FIELDS};
constexpr Field<Entries> kPssAllExport[] = {KVRL_RSA_KEY_FIELDS, KVRL_RSA_PSS_FIELDS};
constexpr Field<Entries> kRsaGet[] = {KVRL_RSA_SIZE_FIELDS, KVRL_RSA_KEY_FIELDS};
// Differs from the RSA table by "mandatory-digest" and the restriction fields, so a restriction
// asked of a plain RSA key is not located at all.
constexpr Field<Entries> kPssGet[] = {
    KVRL_RSA_SIZE_FIELDS, Field<Entries>{"mandatory-digest", put<&Entries::mandatory_digest>, 1, nullptr, kText},
    KVRL_RSA_KEY_FIELDS, KVRL_RSA_PSS_FIELDS};

// The length of the key block: 3 numbers, 10 factors, 10 exponents and 9 coefficients make 32. A
// change to the block needs a change here, or the export list would lose a coefficient or gain the
// derive request.
constexpr size_t kKeyBlock = 32;
// The advertised lists are computed from the tables the decoders use, so a field added to a table
// shows up in both places without a second edit.
constexpr auto kKeyImportTypes = kvrl::params::describe(kKeyImport);
// kKeyImport has 33 fields. Taking the first 32 leaves out "rsa-derive-from-pq" and keeps every
// number.
constexpr auto kKeyExportTypes = kvrl::params::describe_first<kKeyBlock>(kKeyImport);
constexpr auto kPssOtherImportTypes = kvrl::params::describe(kPssOtherImport);
constexpr auto kPssAllImportTypes = kvrl::params::describe(kPssAllImport);
constexpr auto kPssOtherExportTypes = kvrl::params::describe(kPssOtherExport);
constexpr auto kPssAllExportTypes = kvrl::params::describe(kPssAllExport);
constexpr auto kRsaGettable = kvrl::params::describe(kRsaGet);
constexpr auto kPssGettable = kvrl::params::describe(kPssGet);
// A lone terminator, which makes a valid but empty list. It differs from a null result, which
// imexport_types keeps for a selection that names nothing.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};

// The row of the import and export lists a selection picks: other
// parameters count 1, a key-pair bit 2; row 0 has no lists.
int row_of(int selection) {
    // Either half of the key pair is enough for the 2. The public part with other parameters gives
    // 1 + 2 = 3, the private part alone gives 2, and other parameters alone give 1.
    return ((selection & kSelectOther) != 0 ? 1 : 0) + ((selection & kSelectKeypair) != 0 ? 2 : 0);
}

// ---- Key data -------------------------------------------------------------

// A legacy key handed over for adoption ("legacy-object"): 1 when it is to
// be the result, that is when it lives in the provider's library context;
// 0 when there is none or it belongs elsewhere (then a new key is made).
int rsa_use_legacy_object(KVRL_LIB_CTX *libctx, const KVRL_PARAM params[], RSA **legacy) {
    // A null parameter list is allowed and means there is no legacy key; rsa_new and rsapss_new
    // rely on that.
    const KVRL_PARAM *p = params != nullptr ? KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_LEGACY_OBJECT) : nullptr;
    const void *obj = nullptr;
    size_t len = 0;
    if (p == nullptr || !KVRL_PARAM_get_octet_ptr(p, &obj, &len) || obj == nullptr) {
        return 0;
    }
    auto *rsa = static_cast<RSA *>(const_cast<void *>(obj));
    // Both contexts are resolved in the same way before the pointers are compared, so two handles
    // that resolve to one context count as equal.
    if (kvrl_lib_ctx_get_concrete(kvrl_rsa_libctx(rsa)) != kvrl_lib_ctx_get_concrete(libctx)) {
        return 0;
    }
    *legacy = rsa;
    // The pointer is handed back without a reference of its own. The caller has to take one before
    // it keeps the key.
    return 1;
}

// Shared constructor of both tables. The type argument is applied to a newly made key, whereas an
// adopted legacy key keeps the type bits it came with.
void *rsa_new_of_type(void *provctx, const KVRL_PARAM params[], uint32_t type) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    KVRL_LIB_CTX *libctx = kvrl::pkey::libctx_of(provctx);
    RSA *legacy = nullptr;
    if (rsa_use_legacy_object(libctx, params, &legacy)) {
        // The new reference is balanced by the later rsa_free, so the legacy owner's own reference
        // stays untouched. If the reference cannot be taken the call fails, and no fresh key is
        // made in its place.
        return RSA_add_ref(legacy) ? legacy : nullptr;
    }
    RSA *rsa = kvrl_rsa_new_for_libctx(libctx);
    if (rsa != nullptr) {
        set_type(rsa, type);
    }
    return rsa;
}

void *rsa_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    return rsa_new_of_type(provctx, params, KVRL_RSA_FLAG_TYPE_RSA);
}
void *rsapss_new_with_params(void *provctx, const KVRL_PARAM params[]) {
    return rsa_new_of_type(provctx, params, KVRL_RSA_FLAG_TYPE_PSS);
}
void *rsa_new(void *provctx) { return rsa_new_with_params(provctx, nullptr); }
void *rsapss_new(void *provctx) { return rsapss_new_with_params(provctx, nullptr); }

// Gives up one reference and does not necessarily destroy the key, which matters for adopted
// legacy keys that have another owner.
void rsa_free(void *keydata) { RSA_release(key_of(keydata)); }

int rsa_has(const void *keydata, int selection) {
    const RSA *rsa = key_of(keydata);
    if (rsa == nullptr) {
        return 0;
    }
    // A selection with nothing this key type knows is met by any key, so the answer is yes.
    if ((selection & (kSelectKeypair | kSelectOther)) == 0) {
        return 1;
    }
    bool ok = true;
    // The modulus belongs to both halves, so it is required as soon as either is selected. A
    // public selection then needs n and e, a private one n and d. Other parameters alone set no
    // condition, because a key without restrictions is complete too.
    if ((selection & kSelectKeypair) != 0) {
        ok = RSA_get0_modulus(rsa) != nullptr;
    }
    if ((selection & kSelectPublic) != 0) {
        ok = ok && RSA_get0_public_exponent(rsa) != nullptr;
    }
    if ((selection & kSelectPrivate) != 0) {
        ok = ok && RSA_get0_private_exponent(rsa) != nullptr;
    }
    return ok ? 1 : 0;
}

// The public exponents always decide (compared as numbers, so two keys
// without one have equal ones); then the moduli for a public selection,
// else the private exponents for a private one.
int rsa_match(const void *keydata1, const void *keydata2, int selection) {
    const RSA *a = key_of(keydata1), *b = key_of(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    const bool e_same = BN_cmp(RSA_get0_public_exponent(a), RSA_get0_public_exponent(b)) == 0;
    // Without a key-pair bit the moduli are not looked at, and the answer rests on the public
    // exponents alone.
    if ((selection & kSelectKeypair) == 0) {
        return e_same ? 1 : 0;
    }
    const BIGNUM *na = RSA_get0_modulus(a), *nb = RSA_get0_modulus(b);
    // When both halves are selected and both keys have a modulus, the moduli settle the answer and
    // d is not compared. If either modulus is absent, control falls through to the private
    // exponents.
    if ((selection & kSelectPublic) != 0 && na != nullptr && nb != nullptr) {
        return e_same && BN_cmp(na, nb) == 0 ? 1 : 0;
    }
    const BIGNUM *da = RSA_get0_private_exponent(a), *db = RSA_get0_private_exponent(b);
    if ((selection & kSelectPrivate) != 0 && da != nullptr && db != nullptr) {
        return e_same && BN_cmp(da, db) == 0 ? 1 : 0;
    }
    // Reached when a key part was selected but no pair of numbers was there to compare. That
    // counts as a mismatch, even if the public exponents agree.
    return 0;
}

// ---- Import and export ------------------------------------------------------

// The restrictions first, into the key's own record, then the numbers.
int rsa_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    RSA *rsa = key_of(keydata);
    if (!kvrl_prov_is_running() || rsa == nullptr) {
        return 0;
    }
    // The type is read from the key itself, which lets both dispatch tables point at this one
    // function.
    const bool pss = type_of(rsa) == KVRL_RSA_FLAG_TYPE_PSS;
    Entries e;
    bool decoded;
    switch (row_of(selection)) {
    case 1:
        // An RSA key has no table for this row. Decoding is skipped, the entries stay empty, and
        // the parameters the caller passed are not examined.
        decoded = !pss || kvrl::params::decode(params, kPssOtherImport, e, "rsapss_other_import_types_decoder");
        break;
    case 2:
        decoded = kvrl::params::decode(params, kKeyImport, e,
                                       pss ? "rsapss_key_import_types_decoder" : "rsa_key_import_types_decoder");
        break;
    case 3:
        decoded = pss ? kvrl::params::decode(params, kPssAllImport, e, "rsapss_all_import_types_decoder")
                      : kvrl::params::decode(params, kKeyImport, e, "rsa_all_import_types_decoder");
        break;
    default:
        // Neither numbers nor restrictions were selected, so there is nothing to import and the
        // call is refused.
        return 0;
    }
    if (!decoded) {
        return 0;
    }
    if ((selection & kSelectOther) != 0) {
        // This points into the key, so the parsed restrictions take effect in place. They stay in
        // the key if the numbers are refused further down, and a caller should not go on using a
        // key whose import failed.
        RSA_PSS_RESTRICTIONS *rec = kvrl_rsa_get0_pss_restrictions(rsa);
        // Tells the parser whether the record already holds restrictions: 0 for a key still at its
        // defaults, 1 for one that was restricted before this import.
        int initialised = kvrl_rsa_pss_restrictions_is_default(rec) ? 0 : 1;
        if (!kvrl_rsa_pss_restrictions_from_parsed(rec, &initialised, &e.pss, kvrl_rsa_libctx(rsa))) {
            return 0;
        }
        // An RSA key carries no restrictions (its lists hold none).
        if (!pss && !kvrl_rsa_pss_restrictions_is_default(rec)) {
            return 0;
        }
    }
    // The last argument says whether private numbers are wanted. It is 1 only when the private
    // part was selected, so a public-only import passes 0 even if the caller's list also held d.
    if ((selection & kSelectKeypair) != 0 &&
        !kvrl_rsa_fromdata_parsed(rsa, &e.key, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    return 1;
}

// Picks the list by the same row numbers as the import. For other parameters alone, RSA gets the
// empty list and RSA-PSS its restriction fields. With both parts selected, RSA falls back to the
// plain key lists, as it has no restriction fields to add.
const KVRL_PARAM *imexport_types(int selection, bool pss, bool import) {
    switch (row_of(selection)) {
    case 1:
        if (!pss) {
            return kNothing;
        }
        return import ? kPssOtherImportTypes.data() : kPssOtherExportTypes.data();
    case 2:
        return import ? kKeyImportTypes.data() : kKeyExportTypes.data();
    case 3:
        if (pss) {
            return import ? kPssAllImportTypes.data() : kPssAllExportTypes.data();
        }
        return import ? kKeyImportTypes.data() : kKeyExportTypes.data();
    default:
        return nullptr;
    }
}

const KVRL_PARAM *rsa_import_types(int selection) { return imexport_types(selection, false, true); }
const KVRL_PARAM *rsapss_import_types(int selection) { return imexport_types(selection, true, true); }
const KVRL_PARAM *rsa_export_types(int selection) { return imexport_types(selection, false, false); }
const KVRL_PARAM *rsapss_export_types(int selection) { return imexport_types(selection, true, false); }

int rsa_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    RSA *rsa = key_of(keydata);
    if (!kvrl_prov_is_running() || rsa == nullptr || row_of(selection) == 0) {
        return 0;
    }
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    const RSA_PSS_RESTRICTIONS *rec = kvrl_rsa_get0_pss_restrictions(rsa);
    // Default restrictions are left out of the result, so an unrestricted RSA-PSS key exports no
    // restriction fields. The receiver reads their absence as having no limits, and the export
    // does not fail for it.
    if ((selection & kSelectOther) != 0 && !kvrl_rsa_pss_restrictions_is_default(rec) &&
        !kvrl_rsa_pss_restrictions_to_builder(rec, bld.get(), nullptr)) {
        return 0;
    }
    // Private numbers join the export only when the private part is selected. A public selection
    // passes 0 here, which keeps them out of the data given to the callback.
    if ((selection & kSelectKeypair) != 0 &&
        !rsa_key_todata_decoder(rsa, bld.get(), nullptr, (selection & kSelectPrivate) != 0 ? 1 : 0)) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -----------------------------------------------------------

[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }

// This wrapper and the next give the two tables a common function type, so rsa_common_get_params
// can take either as its decoder.
bool rsa_get_params_decoder(KVRL_PARAM params[], Entries &e) {
    return kvrl::params::decode(params, kRsaGet, e, "rsa_get_params_decoder");
}
bool rsapss_get_params_decoder(KVRL_PARAM params[], Entries &e) {
    return kvrl::params::decode(params, kPssGet, e, "rsapss_get_params_decoder");
}

// Works in two steps: the decoder locates the entries the caller asked for, then each value is
// written into its entry. An entry that was not asked for is null and is skipped without error.
int rsa_common_get_params(void *keydata, KVRL_PARAM params[], bool (*decoder)(KVRL_PARAM[], Entries &)) {
    RSA *rsa = key_of(keydata);
    if (rsa == nullptr) {
        return 0;
    }
    Entries e;
    if (!decoder(params, e)) {
        return 0;
    }
    const bool has_n = RSA_get0_modulus(rsa) != nullptr;
    // The three sizes follow from the modulus. Asking for one of them on a key that has none fails
    // the whole call.
    if ((e.bits != nullptr || e.security_bits != nullptr || e.max_size != nullptr) && !has_n) {
        return 0;
    }
    if (!put_int(e.bits, RSA_get_modulus_bits(rsa)) || !put_int(e.security_bits, RSA_get_security_strength(rsa)) ||
        !put_int(e.max_size, RSA_get_modulus_bytes(rsa)) || !put_int(e.category, 0)) {
        return 0;
    }
    const RSA_PSS_RESTRICTIONS *rec = kvrl_rsa_get0_pss_restrictions(rsa);
    const bool pss = type_of(rsa) == KVRL_RSA_FLAG_TYPE_PSS;
    // Both conditions are needed: an RSA-PSS key whose record is still at its defaults is treated
    // like a plain RSA key below, default digest included.
    const bool restricted = pss && !kvrl_rsa_pss_restrictions_is_default(rec);
    // A restricted key has no default: it signs with its own digest only.
    if (e.default_digest != nullptr && !restricted && !KVRL_PARAM_set_utf8_string(e.default_digest, "SHA256")) {
        return 0;
    }
    if (restricted) {
        // A digest without a known name is an error only when the mandatory digest was asked for.
        // Other requests on such a key go on past this test.
        const char *name = kvrl_rsa_pss_digest_nid_to_name(kvrl_rsa_pss_restrictions_digest_nid(rec));
        if (e.mandatory_digest != nullptr &&
            (name == nullptr || !KVRL_PARAM_set_utf8_string(e.mandatory_digest, name))) {
            return 0;
        }
        // With no builder given, the values go to the located entries. For an unrestricted key
        // this step is skipped, so its restriction entries come back unwritten although the call
        // succeeds.
        if (!kvrl_rsa_pss_restrictions_to_builder(rec, nullptr, &e.pss)) {
            return 0;
        }
    }
    // The null builder again means that the located entries are filled. The final 1 includes the
    // private numbers, so a caller that asks for "d" by name receives it here.
    return kvrl_rsa_key_to_builder(rsa, nullptr, &e.key, 1);
}

int rsa_get_params(void *keydata, KVRL_PARAM params[]) {
    return rsa_common_get_params(keydata, params, rsa_get_params_decoder);
}
int rsapss_get_params(void *keydata, KVRL_PARAM params[]) {
    return rsa_common_get_params(keydata, params, rsapss_get_params_decoder);
}

const KVRL_PARAM *rsa_gettable_params(void *) { return kRsaGettable.data(); }
const KVRL_PARAM *rsapss_gettable_params(void *) { return kPssGettable.data(); }

// Validation: the key-pair check when both parts are asked for, else the
// SP 800-56B check of the part asked for.
int rsa_validate(const void *keydata, int selection, int) {
    // The third argument is unnamed and has no influence: the same checks run whatever depth of
    // checking the caller asks for.
    const RSA *rsa = key_of(keydata);
    if (!kvrl_prov_is_running() || rsa == nullptr) {
        return 0;
    }
    if ((selection & (kSelectKeypair | kSelectOther)) == 0) {
        return 1;
    }
    // The whole mask is compared, so one half alone does not get in here. The pair check then
    // replaces the separate checks of the parts below.
    if ((selection & kSelectKeypair) == kSelectKeypair) {
        // Only a result of exactly 1 counts as valid, so any error value a check might return
        // becomes 0. The checks of the single parts follow the same rule.
        return kvrl_rsa_check_pair(rsa) == 1 ? 1 : 0;
    }
    // Other parameters selected on their own leave this true, so they validate without a test. If
    // both halves are not selected, at most one of the tests below runs.
    bool ok = true;
    if ((selection & kSelectPrivate) != 0) {
        ok = kvrl_rsa_check_private_part(rsa) == 1;
    }
    if ((selection & kSelectPublic) != 0) {
        ok = ok && kvrl_rsa_check_public_part(rsa) == 1;
    }
    return ok ? 1 : 0;
}

// ---- Generation -----------------------------------------------------------

struct rsa_gen_ctx {
    // Borrowed from the provider, not owned. The new key and the digest lookups of the
    // restrictions both use it.
    KVRL_LIB_CTX *libctx;
    uint32_t type;
    // With the two primes below and the exponent set at init, this gives a caller who sets nothing
    // a 2048-bit, two-prime key with e = 65537.
    size_t bits = 2048;
    size_t primes = 2;
    // Owned by the context and freed in the destructor. Initialisation allocates it before any
    // setting is read.
    BIGNUM *e = nullptr;
    RSA_PSS_RESTRICTIONS pss{};
    // Kept between calls so that the parser can tell, on a later call, whether an earlier one
    // already began the restriction record.
    int pss_initialised = 0;
    // Residues modulo 8 asked of the primes, where 0 asks for none. read_residue lets nothing
    // above 7 in, so the later conversion to int keeps the value.
    uint32_t a = 0, b = 0;
    // The callback and its argument are stored when generation starts, since rsa_gencb gets at
    // them through this context.
    KVRL_CALLBACK cb = nullptr;
    void *cbarg = nullptr;

    rsa_gen_ctx(KVRL_LIB_CTX *l, uint32_t t) noexcept : libctx(l), type(t) {}
    ~rsa_gen_ctx() { BN_clear_free(e); }
    // A copy would share the exponent, and both destructors would then free it.
    rsa_gen_ctx(const rsa_gen_ctx &) = delete;
    rsa_gen_ctx &operator=(const rsa_gen_ctx &) = delete;
};

// Generation reads its parameters and writes nothing back, hence pointers to const. The pss member
// has to keep its name and type, because put_pss fills it here just as it does in Entries.
struct GenEntries {
    const KVRL_PARAM *bits = nullptr, *primes = nullptr, *e = nullptr, *a = nullptr, *b = nullptr;
    kvrl_rsa_pss_located pss{};
};
// The settings common to both key types. "e" is the one without a size limit given, as it is read
// into a BIGNUM while the rest go into fixed-width integers.
#define KVRL_RSA_GEN_FIELDS                                                                                 \
    kvrl::params::locate<&GenEntries::bits>("bits", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(uint32_t)),         \
        kvrl::params::locate<&GenEntries::primes>("primes", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(uint32_t)), \
        kvrl::params::locate<&GenEntries::e>("e", KVRL_PARAM_UNSIGNED_INTEGER),                             \
        kvrl::params::locate<&GenEntries::a>("rsa-a", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(uint32_t)),       \
        kvrl::params::locate<&GenEntries::b>("rsa-b", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(uint32_t))
constexpr Field<GenEntries> kRsaGenSet[] = {KVRL_RSA_GEN_FIELDS};
constexpr Field<GenEntries> kPssGenSet[] = {
    KVRL_RSA_GEN_FIELDS,
    Field<GenEntries>{"digest", put_pss<&kvrl_rsa_pss_located::digest, GenEntries>, 1, nullptr, kText},
    Field<GenEntries>{"properties", put_pss<&kvrl_rsa_pss_located::properties, GenEntries>, 1, nullptr, kText},
    Field<GenEntries>{"mgf", put_pss<&kvrl_rsa_pss_located::mgf, GenEntries>, 1, nullptr, kText},
    Field<GenEntries>{"mgf1-digest", put_pss<&kvrl_rsa_pss_located::mgf1_digest, GenEntries>, 1, nullptr, kText},
    Field<GenEntries>{"saltlen", put_pss<&kvrl_rsa_pss_located::saltlen, GenEntries>, 1, nullptr, kInt},
};
constexpr auto kRsaGenSettable = kvrl::params::describe(kRsaGenSet);
constexpr auto kPssGenSettable = kvrl::params::describe(kPssGenSet);

// A residue of a prime modulo 8 at generation: none, or an odd one.
[[nodiscard]] bool read_residue(const KVRL_PARAM *p, uint32_t &out) {
    uint32_t v = 0;
    if (!KVRL_PARAM_get_uint32(p, &v)) {
        return false;
    }
    // Lets through 0, 1, 3, 5 and 7. For example 4 is refused as even, and 9 is odd but above 7.
    // The output is written only after this test, so a refused value leaves the earlier setting as
    // it was.
    if (v != 0 && (v % 2 == 0 || v > 7)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DATA);
        return false;
    }
    out = v;
    return true;
}

// Each setting is applied as it is read: a refused one leaves those before
// it in place.
int rsa_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<rsa_gen_ctx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    GenEntries e;
    // The context's type picks the table, so both dispatch tables can share this function. A type
    // that is neither of the two is refused.
    if (g->type == KVRL_RSA_FLAG_TYPE_PSS) {
        if (!kvrl::params::decode(params, kPssGenSet, e, "rsapss_gen_set_params")) {
            return 0;
        }
    } else if (g->type != KVRL_RSA_FLAG_TYPE_RSA ||
               !kvrl::params::decode(params, kRsaGenSet, e, "rsa_gen_set_params")) {
        return 0;
    }
    if (e.bits != nullptr) {
        size_t bits = 0;
        if (!KVRL_PARAM_get_size_t(e.bits, &bits)) {
            return 0;
        }
        // Sets the lower bound only: 511 is refused and 512 accepted. Values too large for the
        // generator are caught in rsa_gen.
        if (bits < 512) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SIZE_TOO_SMALL);
            return 0;
        }
        g->bits = bits;
    }
    // Read straight into the context without a range test here. rsa_gen checks that the count fits
    // an int, and the generator has the final word on it.
    if (e.primes != nullptr && !KVRL_PARAM_get_size_t(e.primes, &g->primes)) {
        return 0;
    }
    if (e.e != nullptr && !KVRL_PARAM_get_BN(e.e, &g->e)) {
        return 0;
    }
    // The first residue is stored before the second is read, so a refused "rsa-b" leaves a new
    // "rsa-a" in force.
    if ((e.a != nullptr && !read_residue(e.a, g->a)) || (e.b != nullptr && !read_residue(e.b, g->b))) {
        return 0;
    }
    // Runs on each call for an RSA-PSS context, also when the list held no restriction field and
    // the located set is empty.
    if (g->type == KVRL_RSA_FLAG_TYPE_PSS &&
        !kvrl_rsa_pss_restrictions_from_parsed(&g->pss, &g->pss_initialised, &e.pss, g->libctx)) {
        return 0;
    }
    return 1;
}

const KVRL_PARAM *rsa_gen_settable_params(void *, void *) { return kRsaGenSettable.data(); }
const KVRL_PARAM *rsapss_gen_settable_params(void *, void *) { return kPssGenSettable.data(); }

void *rsa_gen_init_common(void *provctx, int selection, const KVRL_PARAM params[], uint32_t type) {
    // Generation always makes a whole key pair, so a selection that names neither half is turned
    // away.
    if (!kvrl_prov_is_running() || (selection & kSelectKeypair) == 0) {
        return nullptr;
    }
    auto *g = kvrl::create<rsa_gen_ctx>(kvrl::pkey::libctx_of(provctx), type);
    if (g == nullptr) {
        return nullptr;
    }
    g->e = BN_new();
    // The default exponent has to be set before the caller's parameters are applied, otherwise it
    // would overwrite an "e" they contain.
    if (g->e == nullptr || !BN_set_word(g->e, 65537) || !rsa_gen_set_params(g, params)) {
        // Destroying the context also frees the exponent, so the failure path has nothing else to
        // clean up.
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void *rsa_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    return rsa_gen_init_common(provctx, selection, params, KVRL_RSA_FLAG_TYPE_RSA);
}
void *rsapss_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    return rsa_gen_init_common(provctx, selection, params, KVRL_RSA_FLAG_TYPE_PSS);
}

void rsa_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<rsa_gen_ctx *>(genctx)); }

// The prime search's progress, handed to the caller's callback as
// "potential" and "iteration"; 0 from the callback stops the generation.
int rsa_gencb(int potential, int iteration, BN_GENCB *cb) {
    // The argument is the generation context that rsa_gen attached to this record, which is how
    // the stored callback is found.
    const auto *g = static_cast<const rsa_gen_ctx *>(BN_GENCB_get_arg(cb));
    // The entries point at this function's own arguments, so the application must copy the values
    // if it needs them after its callback returns.
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("potential", &potential), KVRL_PARAM_make_int("iteration", &iteration),
                           KVRL_PARAM_make_end()};
    return kvrl::call_app(g->cb, static_cast<const KVRL_PARAM *>(params), g->cbarg);
}

void *rsa_gen(void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    auto *g = static_cast<rsa_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    // An RSA key carries no restrictions.
    if ((g->type == KVRL_RSA_FLAG_TYPE_RSA && !kvrl_rsa_pss_restrictions_is_default(&g->pss)) ||
        (g->type != KVRL_RSA_FLAG_TYPE_RSA && g->type != KVRL_RSA_FLAG_TYPE_PSS)) {
        return nullptr;
    }
    // Holds the key until the end, so each early return below releases it together with whatever
    // the generator has put in.
    kvrl::Owned<RSA, RSA_release> rsa(kvrl_rsa_new_for_libctx(g->libctx));
    if (!rsa) {
        return nullptr;
    }
    // These must be in place before the generator runs, because progress calls read them from the
    // context.
    g->cb = cb;
    g->cbarg = cbarg;
    // Progress goes through the record only when there is a callback to
    // report to.
    kvrl::Owned<BN_GENCB, BN_GENCB_free> gencb;
    // If the progress record cannot be allocated, the pointer stays null and the key is generated
    // without reports.
    if (cb != nullptr && (gencb = kvrl::Owned<BN_GENCB, BN_GENCB_free>(BN_GENCB_new())) != nullptr) {
        BN_GENCB_set(gencb.get(), rsa_gencb, g);
    }
    // The generator counts in ints: a size or prime count beyond one would
    // be cut to another value.
    if (g->bits > static_cast<size_t>(INT32_MAX) || g->primes > static_cast<size_t>(INT32_MAX)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DATA);
        return nullptr;
    }
    // The restrictions are copied only once the numbers exist. A failure of either step gives up
    // the whole key.
    if (RSA_make_multiprime_key(rsa.get(), static_cast<int>(g->bits), static_cast<int>(g->primes), g->e, gencb.get(),
                                static_cast<int>(g->a), static_cast<int>(g->b)) != 1 ||
        !kvrl_rsa_pss_restrictions_copy(kvrl_rsa_get0_pss_restrictions(rsa.get()), &g->pss)) {
        return nullptr;
    }
    // The type is set last, on a finished key. From here on it decides how import, get_params and
    // load treat the key.
    set_type(rsa.get(), g->type);
    // Ownership passes to the caller, who gives the key back through rsa_free.
    return rsa.release();
}

// ---- Load, duplicate, operation names ---------------------------------------

// Only a key of the row's type is taken; another is left with the decoder.
void *load_of_type(const void *reference, size_t reference_size, uint32_t type) {
    // The reference is the address of a variable that holds an RSA pointer, not the key itself.
    // Its size has to match that of a pointer before the bytes are read.
    if (!kvrl_prov_is_running() || reference == nullptr || reference_size != sizeof(RSA *)) {
        return nullptr;
    }
    RSA *rsa = nullptr;
    // A look at the pointer without taking it. The copy also avoids assuming how the caller's
    // untyped buffer is aligned.
    std::memcpy(&rsa, reference, sizeof rsa);
    if (rsa == nullptr || type_of(rsa) != type) {
        return nullptr;
    }
    // Reached only after the type has matched, since this step takes the key over from the
    // reference. On the earlier returns the reference is unchanged.
    return kvrl::pkey::take_reference<RSA>(reference, reference_size);
}

void *rsa_load(const void *reference, size_t reference_size) {
    return load_of_type(reference, reference_size, KVRL_RSA_FLAG_TYPE_RSA);
}
void *rsapss_load(const void *reference, size_t reference_size) {
    return load_of_type(reference, reference_size, KVRL_RSA_FLAG_TYPE_PSS);
}

void *rsa_dup(const void *keydata, int selection) {
    const RSA *rsa = key_of(keydata);
    // A copy without either half of the key pair would have no numbers, so such a selection gives
    // null.
    if (!kvrl_prov_is_running() || rsa == nullptr || (selection & kSelectKeypair) == 0) {
        return nullptr;
    }
    return kvrl_rsa_duplicate(rsa, selection);
}

// An RSA-PSS key signs with the "RSA" signature implementation.
const char *rsapss_query_operation_name(int) { return "RSA"; }

}  // namespace

// The entries have to match the signatures their function numbers stand for. This table names no
// operation-name query, which the RSA-PSS table needs to point at the "RSA" signatures.
KVRL_DISPATCH_TABLE(kvrl_rsa_keymgmt_functions, (KVRL_FUNC_KEYMGMT_NEW, &rsa_new),
                    (KVRL_FUNC_KEYMGMT_NEW_EX, &rsa_new_with_params), (KVRL_FUNC_KEYMGMT_FREE, &rsa_free),
                    (KVRL_FUNC_KEYMGMT_GET_PARAMS, &rsa_get_params),
                    (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &rsa_gettable_params), (KVRL_FUNC_KEYMGMT_HAS, &rsa_has),
                    (KVRL_FUNC_KEYMGMT_MATCH, &rsa_match), (KVRL_FUNC_KEYMGMT_VALIDATE, &rsa_validate),
                    (KVRL_FUNC_KEYMGMT_IMPORT, &rsa_import), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &rsa_import_types),
                    (KVRL_FUNC_KEYMGMT_EXPORT, &rsa_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &rsa_export_types),
                    (KVRL_FUNC_KEYMGMT_GEN_INIT, &rsa_gen_init),
                    (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &rsa_gen_set_params),
                    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &rsa_gen_settable_params),
                    (KVRL_FUNC_KEYMGMT_GEN, &rsa_gen), (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &rsa_gen_cleanup),
                    (KVRL_FUNC_KEYMGMT_LOAD, &rsa_load), (KVRL_FUNC_KEYMGMT_DUP, &rsa_dup));

// Creation, loading, generation setup and the parameter lists have their own entries here, while
// the rest is shared with the RSA table. A shared function that must tell the types apart has to
// read the type from the key or the generation context, as import and rsa_gen do.
KVRL_DISPATCH_TABLE(kvrl_rsapss_keymgmt_functions, (KVRL_FUNC_KEYMGMT_NEW, &rsapss_new),
                    (KVRL_FUNC_KEYMGMT_NEW_EX, &rsapss_new_with_params), (KVRL_FUNC_KEYMGMT_FREE, &rsa_free),
                    (KVRL_FUNC_KEYMGMT_GET_PARAMS, &rsapss_get_params),
                    (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &rsapss_gettable_params), (KVRL_FUNC_KEYMGMT_HAS, &rsa_has),
                    (KVRL_FUNC_KEYMGMT_MATCH, &rsa_match), (KVRL_FUNC_KEYMGMT_VALIDATE, &rsa_validate),
                    (KVRL_FUNC_KEYMGMT_IMPORT, &rsa_import), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &rsapss_import_types),
                    (KVRL_FUNC_KEYMGMT_EXPORT, &rsa_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &rsapss_export_types),
                    (KVRL_FUNC_KEYMGMT_GEN_INIT, &rsapss_gen_init),
                    (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &rsa_gen_set_params),
                    (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &rsapss_gen_settable_params),
                    (KVRL_FUNC_KEYMGMT_GEN, &rsa_gen), (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &rsa_gen_cleanup),
                    (KVRL_FUNC_KEYMGMT_LOAD, &rsapss_load), (KVRL_FUNC_KEYMGMT_DUP, &rsa_dup),
                    (KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, &rsapss_query_operation_name));
