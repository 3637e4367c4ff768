// Key-management methods: the record built from a provider's dispatch
// table, its fetch, and the thin wrappers through which the rest of the
// key layer reaches a provider's key data.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_pkey.h"
#include "internal/handout.h"
#include "internal/namemap.h"
#include "internal/provider.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The library's callbacks that reach providers' key-management functions.
using HandedCallbacks = kvrl::handout::List<&evp_keymgmt_util_try_import, &evp_pkey_gen_progress_bridge,
                                            &evp_pkey_raw_key_reader, &evp_pkey_params_copier>;

// The completeness counts: the members of each rule, counted once per
// stored function.
enum : int {
    // Entries of kFields that name no count, such as gen_init or import, are either tested by
    // pointer in usable or left optional.
    kFree = 1,    // free
    kHas,         // has
    // Four functions share this count because one way of obtaining key data is enough: a provider
    // that offers load and neither new nor generate still reaches 1 and passes.
    kMake,        // new, new with parameters, generate, load
    kGetPair,     // get parameters, gettable parameters
    kSetPair,     // set parameters, settable parameters
    kGenSetPair,  // generation set and settable parameters
    kGenGetPair,  // generation get and gettable parameters
};

// Each row ties a function id of the provider's table to the member that stores it and, where
// given, the count it raises. Both halves of a pair must name the same count, or paired could not
// see that one is absent. The import and export type lists name none, because the plain and the
// extended form may stand in for each other or both be present, which a count of 2 could not
// express.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_KEYMGMT::new_keydata>(KVRL_FUNC_KEYMGMT_NEW, kMake),
    field<&EVP_KEYMGMT::new_ex>(KVRL_FUNC_KEYMGMT_NEW_EX, kMake),
    field<&EVP_KEYMGMT::free_keydata>(KVRL_FUNC_KEYMGMT_FREE, kFree),
    field<&EVP_KEYMGMT::get_params>(KVRL_FUNC_KEYMGMT_GET_PARAMS, kGetPair),
    field<&EVP_KEYMGMT::gettable_params>(KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, kGetPair),
    field<&EVP_KEYMGMT::set_params>(KVRL_FUNC_KEYMGMT_SET_PARAMS, kSetPair),
    field<&EVP_KEYMGMT::settable_params>(KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, kSetPair),
    field<&EVP_KEYMGMT::gen_init>(KVRL_FUNC_KEYMGMT_GEN_INIT),
    field<&EVP_KEYMGMT::gen_set_template>(KVRL_FUNC_KEYMGMT_GEN_SET_TEMPLATE),
    field<&EVP_KEYMGMT::gen_get_params>(KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS, kGenGetPair),
    field<&EVP_KEYMGMT::gen_gettable_params>(KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, kGenGetPair),
    field<&EVP_KEYMGMT::gen_set_params>(KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, kGenSetPair),
    field<&EVP_KEYMGMT::gen_settable_params>(KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, kGenSetPair),
    field<&EVP_KEYMGMT::gen>(KVRL_FUNC_KEYMGMT_GEN, kMake),
    field<&EVP_KEYMGMT::gen_cleanup>(KVRL_FUNC_KEYMGMT_GEN_CLEANUP),
    field<&EVP_KEYMGMT::load>(KVRL_FUNC_KEYMGMT_LOAD, kMake),
    field<&EVP_KEYMGMT::query_operation_name>(KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME),
    field<&EVP_KEYMGMT::has>(KVRL_FUNC_KEYMGMT_HAS, kHas), field<&EVP_KEYMGMT::validate>(KVRL_FUNC_KEYMGMT_VALIDATE),
    field<&EVP_KEYMGMT::match>(KVRL_FUNC_KEYMGMT_MATCH), field<&EVP_KEYMGMT::import>(KVRL_FUNC_KEYMGMT_IMPORT),
    field<&EVP_KEYMGMT::import_types>(KVRL_FUNC_KEYMGMT_IMPORT_TYPES),
    field<&EVP_KEYMGMT::import_types_ex>(KVRL_FUNC_KEYMGMT_IMPORT_TYPES_EX),
    field<&EVP_KEYMGMT::export_keydata>(KVRL_FUNC_KEYMGMT_EXPORT),
    field<&EVP_KEYMGMT::export_types>(KVRL_FUNC_KEYMGMT_EXPORT_TYPES),
    field<&EVP_KEYMGMT::export_types_ex>(KVRL_FUNC_KEYMGMT_EXPORT_TYPES_EX),
    field<&EVP_KEYMGMT::dup>(KVRL_FUNC_KEYMGMT_DUP));

// Both of a pair, or neither.
constexpr bool paired(int n) { return n == 0 || n == 2; }
// A function and its companion (one of two lists here), or neither.
constexpr bool together(bool a, bool b) { return a == b; }

// Decides whether a filled record may be used at all; the wrappers below lean on its rules.
// Example: a table with free, has, load and get_params gives kFree 1, kHas 1, kMake 1 and kGetPair
// 1, and paired(1) refuses it. Adding gettable_params brings kGetPair to 2, the untouched pairs
// stay at 0, and the record passes.
bool usable(const kvrl::dispatch::Counts &n, const EVP_KEYMGMT &k) {
    // free and has are required here, which is why evp_keymgmt_free_keydata and evp_keymgmt_holds
    // call them without a null test. Relaxing either rule means adding a test there.
    return n[kFree] == 1 && n[kHas] == 1 && n[kMake] > 0 && paired(n[kGetPair]) && paired(n[kSetPair]) &&
           paired(n[kGenSetPair]) && paired(n[kGenGetPair]) &&
           together(k.import != nullptr, k.import_types != nullptr || k.import_types_ex != nullptr) &&
           together(k.export_keydata != nullptr, k.export_types != nullptr || k.export_types_ex != nullptr) &&
           (k.gen == nullptr || (k.gen_init != nullptr && k.gen_cleanup != nullptr));
}

// The first of the names that maps to a legacy type id.
struct LegacyType {
    // 0 stands for "nothing found yet", and is also the result when no name maps.
    int type = 0;
    // Called once per name through evp_names_do_all, with data pointing at the LegacyType. It
    // returns nothing and so cannot end the walk; after a hit, later names are simply passed over.
    static void take(const char *name, void *data) {
        auto *t = static_cast<LegacyType *>(data);
        if (t->type == 0) {
            // A name that yields 0 leaves the search open for the next one.
            t->type = evp_pkey_name_to_type_id(name);
        }
    }
};

// The data text of the generation messages: type name and description.
const char *descr_of(const EVP_KEYMGMT *k) { return k->h.description != nullptr ? k->h.description : ""; }

}  // namespace

// Bundles what the generic fetch code needs to handle this type through void pointers: the
// operation, the store index, and the functions that build, reference and release a record. Both
// fetches and the enumeration below read the functions from here, so they agree on them.
const kvrl_method_kind kvrl_evp_keymgmt_kind = {KVRL_OP_KEYMGMT, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                                keymgmt_from_algorithm, keymgmt_store_add_ref, keymgmt_store_release};

// Builds one record from a provider's algorithm entry. On success the record holds a reference to
// its provider; on each failure the half-built record is released and null returned.
void *keymgmt_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    auto *k = kvrl::evp::new_method<EVP_KEYMGMT>(name_id, algo, counted);
    if (k == nullptr) {
        return nullptr;  // no memory, or the name could not be copied: nothing raised
    }
    // take fills *k and returns the counts. usable receives the record by reference and its body
    // runs after take, so it sees the stored pointers.
    if (!usable(kvrl::dispatch::take(algo->implementation, *k, kFields), *k)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        kvrl::evp::release(k);
        return nullptr;
    }
    // The provider reference comes before the assignment to h.prov, so a record released on this
    // failure path has not been given a provider whose reference it does not hold.
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        kvrl::evp::release(k);
        return nullptr;
    }
    k->h.prov = prov;
    // Names are looked up through the provider, so without one the walk is skipped and the legacy
    // type stays as new_method left it.
    if (prov != nullptr) {
        LegacyType t;
        (void)evp_names_do_all(prov, name_id, LegacyType::take, &t);
        k->h.legacy_type = t.type;
    }
    return k;
}

// Void-pointer form of the reference functions, matching the signatures the method kind above
// requires.
int keymgmt_store_add_ref(void *keymgmt) { return kvrl::evp::add_ref(static_cast<EVP_KEYMGMT *>(keymgmt)); }

void keymgmt_store_release(void *keymgmt) { kvrl::evp::release(static_cast<EVP_KEYMGMT *>(keymgmt)); }

// Returns the record just as the generic fetch delivers it, for use inside the library;
// EVP_KEYMGMT_fetch_named passes the same result through for_caller before handing it out.
EVP_KEYMGMT *evp_keymgmt_fetch_held(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return static_cast<EVP_KEYMGMT *>(evp_generic_fetch(libctx, kvrl_evp_keymgmt_kind.operation, name, propq,
                                                        kvrl_evp_keymgmt_kind.new_method, kvrl_evp_keymgmt_kind.up_ref,
                                                        kvrl_evp_keymgmt_kind.free_method));
}

// Looks in the one given provider instead of a library context. A null provider gives null, with
// no error raised here.
EVP_KEYMGMT *evp_keymgmt_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    if (prov == nullptr) {
        return nullptr;
    }
    return static_cast<EVP_KEYMGMT *>(evp_generic_fetch_from_prov(
        prov, kvrl_evp_keymgmt_kind.operation, name, propq, kvrl_evp_keymgmt_kind.new_method,
        kvrl_evp_keymgmt_kind.up_ref, kvrl_evp_keymgmt_kind.free_method));
}

int evp_keymgmt_get_name_id(const EVP_KEYMGMT *keymgmt) { return keymgmt->h.name_id; }

int evp_keymgmt_get_legacy_type(const EVP_KEYMGMT *keymgmt) { return keymgmt->h.legacy_type; }

// Compares by identity first, then by name id and provider, so two records built separately for
// the same algorithm of one provider are equivalent. Two null pointers count as equal; one null
// and one record do not.
bool evp_keymgmt_equivalent(const EVP_KEYMGMT *a, const EVP_KEYMGMT *b) {
    return a == b || (a != nullptr && b != nullptr && a->h.name_id == b->h.name_id && a->h.prov == b->h.prov);
}

// ---- The wrappers --------------------------------------------------------

void *evp_keymgmt_new_keydata(const EVP_KEYMGMT *keymgmt, const KVRL_PARAM params[]) {
    void *provctx = kvrl::evp::provctx_of(keymgmt);
    // The form that takes parameters is preferred. If the provider has only the plain one, params
    // are dropped without notice, and if it has neither (a provider with load alone, say) the
    // result is null with no error raised here.
    if (keymgmt->new_ex != nullptr) {
        return call_app(keymgmt->new_ex, provctx, params);
    }
    return keymgmt->new_keydata != nullptr ? call_app(keymgmt->new_keydata, provctx) : nullptr;
}

void evp_keymgmt_free_keydata(const EVP_KEYMGMT *keymgmt, void *keydata) { call_app(keymgmt->free_keydata, keydata); }

// A provider without the getter reports success and leaves params untouched, so 1 does not prove
// that a value was filled in. The generation counterpart, evp_keymgmt_gen_fetch_params, answers 0
// in that case.
int evp_keymgmt_read_params(const EVP_KEYMGMT *keymgmt, void *keydata, KVRL_PARAM params[]) {
    return keymgmt->get_params != nullptr ? call_app(keymgmt->get_params, keydata, params) : 1;
}

// As with reading, a missing setter counts as success and the parameters are ignored.
int evp_keymgmt_write_params(const EVP_KEYMGMT *keymgmt, void *keydata, const KVRL_PARAM params[]) {
    return keymgmt->set_params != nullptr ? call_app(keymgmt->set_params, keydata, params) : 1;
}

// Opens a generation: the context returned here is what the template, parameter, generate and
// finish wrappers below take as genctx.
void *evp_keymgmt_gen_begin(const EVP_KEYMGMT *keymgmt, int selection, const KVRL_PARAM params[]) {
    if (keymgmt->gen_init == nullptr) {
        return nullptr;
    }
    return call_app(keymgmt->gen_init, kvrl::evp::provctx_of(keymgmt), selection, params);
}

int evp_keymgmt_gen_use_template(const EVP_KEYMGMT *keymgmt, void *genctx, void *templ) {
    // A provider that takes no template is satisfied without one.
    return keymgmt->gen_set_template != nullptr ? call_app(keymgmt->gen_set_template, genctx, templ) : 1;
}

int evp_keymgmt_gen_fetch_params(const EVP_KEYMGMT *keymgmt, void *genctx, KVRL_PARAM params[]) {
    return keymgmt->gen_get_params != nullptr ? call_app(keymgmt->gen_get_params, genctx, params) : 0;
}

// Unlike evp_keymgmt_write_params, a missing setter is a failure here, so generation parameters
// are not silently lost.
int evp_keymgmt_gen_put_params(const EVP_KEYMGMT *keymgmt, void *genctx, const KVRL_PARAM params[]) {
    return keymgmt->gen_set_params != nullptr ? call_app(keymgmt->gen_set_params, genctx, params) : 0;
}

void *evp_keymgmt_gen(const EVP_KEYMGMT *keymgmt, void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    // usable accepts a record with gen_init but no gen, so a generation may have been opened
    // successfully and still be turned down here.
    if (keymgmt->gen == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_KEYMGMT_NOT_SUPPORTED, "%s key generation:%s", keymgmt->h.type_name,
                        descr_of(keymgmt));
        return nullptr;
    }
    // The callback is prepared for the function that will call it, hence the gen pointer is passed
    // along.
    const KVRL_CALLBACK handed = evp_keymgmt_handed_callback(keymgmt, reinterpret_cast<const void *>(keymgmt->gen), cb);
    // A null result for a non-null callback means it could not be handed over. The generation is
    // given up rather than run without the callback its caller asked for; a callback that was null
    // from the start goes on as null.
    if (handed == nullptr && cb != nullptr) {
        return nullptr;
    }
    kvrl::err::Mark mark;
    void *keydata = call_app(keymgmt->gen, genctx, handed, cbarg);
    // The general failure is added only when the provider raised nothing itself, so a more precise
    // error is not buried and a failure does not leave the queue without a reason.
    if (keydata == nullptr && mark.count() == 0) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_KEYMGMT_FAILURE, "%s key generation:%s", keymgmt->h.type_name,
                        descr_of(keymgmt));
    }
    // Settles the mark on success and failure alike, leaving whatever was raised since it was set
    // for the caller to see.
    mark.keep();
    return keydata;
}

void evp_keymgmt_gen_finish(const EVP_KEYMGMT *keymgmt, void *genctx) {
    // usable demands gen_cleanup only along with gen, so a record without gen may lack it.
    if (keymgmt->gen_cleanup != nullptr) {
        call_app(keymgmt->gen_cleanup, genctx);
    }
}

// Turns a provider's reference into key data. A null keymgmt is accepted here, unlike in most of
// these wrappers, and null comes back both for a missing load and for a failed one;
// evp_keymgmt_has_load tells the two apart.
void *evp_keymgmt_load_reference(const EVP_KEYMGMT *keymgmt, const void *reference, size_t reference_sz) {
    if (keymgmt == nullptr || keymgmt->load == nullptr) {
        return nullptr;
    }
    return call_app(keymgmt->load, reference, reference_sz);
}

int evp_keymgmt_has_load(const EVP_KEYMGMT *keymgmt) { return keymgmt != nullptr && keymgmt->load != nullptr; }

int evp_keymgmt_holds(const EVP_KEYMGMT *keymgmt, void *keydata, int selection) {
    return call_app(keymgmt->has, static_cast<const void *>(keydata), selection);
}

int evp_keymgmt_check_keydata(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, int checktype) {
    // Without a validate function nothing is checked, which must not read
    // as "valid".
    if (keymgmt->validate == nullptr) {
        return -2;
    }
    return call_app(keymgmt->validate, static_cast<const void *>(keydata), selection, checktype);
}

// A provider without match answers 0, the same as a comparison the provider itself answers with 0.
int evp_keymgmt_compare_keydata(const EVP_KEYMGMT *keymgmt, const void *keydata1, const void *keydata2, int selection) {
    return keymgmt->match != nullptr ? call_app(keymgmt->match, keydata1, keydata2, selection) : 0;
}

int evp_keymgmt_import_keydata(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, const KVRL_PARAM params[]) {
    return keymgmt->import != nullptr ? call_app(keymgmt->import, keydata, selection, params) : 0;
}

// The extended form goes first because it is also given the provider's context. By the rule in
// usable, a record with import has at least one of the two.
const KVRL_PARAM *evp_keymgmt_import_type_list(const EVP_KEYMGMT *keymgmt, int selection) {
    if (keymgmt->import_types_ex != nullptr) {
        return call_app(keymgmt->import_types_ex, kvrl::evp::provctx_of(keymgmt), selection);
    }
    return keymgmt->import_types != nullptr ? call_app(keymgmt->import_types, selection) : nullptr;
}

// Chooses the form of a callback that goes to the provider function fn. It is passed unchanged
// unless the provider is an application's; then the library's own callbacks are replaced by an
// entry the application can call. A new library callback that reaches these functions has to be
// added to HandedCallbacks, or it is treated as a foreign one.
KVRL_CALLBACK evp_keymgmt_handed_callback(const EVP_KEYMGMT *keymgmt, const void *fn, KVRL_CALLBACK cb) {
    if (cb == nullptr || keymgmt->h.prov == nullptr || !kvrl_provider_is_application(keymgmt->h.prov)) {
        return cb;
    }
    const KVRL_CALLBACK entry = HandedCallbacks::out(cb);
    if (entry == nullptr || entry == cb) {
        return entry;  // no entries for this opener, or not the library's
    }
    // The entry must suit the code that will call it: native code takes it directly, 68k code gets
    // the variant made for it.
    return is_native_code(fn) ? entry : HandedCallbacks::for_m68k(entry);
}

int evp_keymgmt_export_selection(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, KVRL_CALLBACK cb,
                                 void *cbarg) {
    if (keymgmt->export_keydata == nullptr) {
        return 0;
    }
    const KVRL_CALLBACK handed =
        evp_keymgmt_handed_callback(keymgmt, reinterpret_cast<const void *>(keymgmt->export_keydata), cb);
    // As in evp_keymgmt_gen, a callback that cannot be handed over stops the call; the export is
    // not attempted and 0 is returned.
    if (handed == nullptr && cb != nullptr) {
        return 0;
    }
    return call_app(keymgmt->export_keydata, keydata, selection, handed, cbarg);
}

const KVRL_PARAM *evp_keymgmt_export_type_list(const EVP_KEYMGMT *keymgmt, int selection) {
    if (keymgmt->export_types_ex != nullptr) {
        return call_app(keymgmt->export_types_ex, kvrl::evp::provctx_of(keymgmt), selection);
    }
    return keymgmt->export_types != nullptr ? call_app(keymgmt->export_types, selection) : nullptr;
}

// Null means either that the provider cannot duplicate or that the duplication failed; no error is
// raised here to tell which.
void *evp_keymgmt_copy_keydata(const EVP_KEYMGMT *keymgmt, const void *keydata, int selection) {
    return keymgmt->dup != nullptr ? call_app(keymgmt->dup, keydata, selection) : nullptr;
}

extern "C" {

EVP_KEYMGMT *EVP_KEYMGMT_fetch_named(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return kvrl::evp::for_caller(evp_keymgmt_fetch_held(ctx, algorithm, properties));
}

// The public pair uses the counted functions, while the method store's callbacks above use plain
// add_ref and release.
int EVP_KEYMGMT_add_ref(EVP_KEYMGMT *keymgmt) { return kvrl::evp::counted_add_ref(keymgmt); }

void EVP_KEYMGMT_release(EVP_KEYMGMT *keymgmt) { kvrl::evp::counted_release(keymgmt); }

// The caller gets no reference of its own to the provider.
const KVRL_PROVIDER *EVP_KEYMGMT_get0_prov(const EVP_KEYMGMT *keymgmt) {
    return keymgmt != nullptr ? keymgmt->h.prov : nullptr;
}

const char *EVP_KEYMGMT_get0_type_name(const EVP_KEYMGMT *keymgmt) {
    return keymgmt != nullptr ? keymgmt->h.type_name : nullptr;
}

// May be null for a record without a description; descr_of puts an empty string in its place for
// the messages.
const char *EVP_KEYMGMT_get0_descr(const EVP_KEYMGMT *keymgmt) {
    return keymgmt != nullptr ? keymgmt->h.description : nullptr;
}

int EVP_KEYMGMT_has_name(const EVP_KEYMGMT *keymgmt, const char *name) { return kvrl::evp::is_a(keymgmt, name); }

void EVP_KEYMGMT_for_each_provided(KVRL_LIB_CTX *libctx, EVP_KEYMGMT_provided_fn fn, void *arg) {
    // Carries fn and arg through the single data pointer of the generic walk. It lives on this
    // stack frame, so it must not be kept beyond the call.
    kvrl::evp::DoAll<EVP_KEYMGMT, EVP_KEYMGMT_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kvrl_evp_keymgmt_kind.operation, decltype(d)::call, &d, kvrl_evp_keymgmt_kind.new_method,
                       kvrl_evp_keymgmt_kind.up_ref, kvrl_evp_keymgmt_kind.free_method);
}

int EVP_KEYMGMT_for_each_name(const EVP_KEYMGMT *keymgmt, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(keymgmt, fn, data);
}

const KVRL_PARAM *EVP_KEYMGMT_gettable_list(const EVP_KEYMGMT *keymgmt) {
    if (keymgmt == nullptr || keymgmt->gettable_params == nullptr) {
        return nullptr;
    }
    return call_app(keymgmt->gettable_params, kvrl::evp::provctx_of(keymgmt));
}

const KVRL_PARAM *EVP_KEYMGMT_settable_list(const EVP_KEYMGMT *keymgmt) {
    if (keymgmt == nullptr || keymgmt->settable_params == nullptr) {
        return nullptr;
    }
    return call_app(keymgmt->settable_params, kvrl::evp::provctx_of(keymgmt));
}

const KVRL_PARAM *EVP_KEYMGMT_gen_gettable_list(const EVP_KEYMGMT *keymgmt) {
    if (keymgmt == nullptr || keymgmt->gen_gettable_params == nullptr) {
        return nullptr;
    }
    // The first argument is the generation context, null because the list is asked for without a
    // generation under way. The cast gives call_app a void pointer to deduce instead of the type
    // of nullptr.
    return call_app(keymgmt->gen_gettable_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(keymgmt));
}

const KVRL_PARAM *EVP_KEYMGMT_gen_settable_list(const EVP_KEYMGMT *keymgmt) {
    if (keymgmt == nullptr || keymgmt->gen_settable_params == nullptr) {
        return nullptr;
    }
    return call_app(keymgmt->gen_settable_params, static_cast<void *>(nullptr), kvrl::evp::provctx_of(keymgmt));
}

}  // extern "C"
