// Opaque symmetric keys and their key-management method: the record built
// from a provider's dispatch table and its fetch, the provider calls, and
// the key object made from raw bytes, an import or a generation, exported,
// asked for its identifiers and moved to another provider.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_method.h"
#include "internal/evp_skey.h"
#include "internal/threads.h"

#include <cstring>

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The three functions every method needs.
enum : int { kRequired = 1 };

// Three slots are counted as required. The other six may stay null, and the code below tests each
// of them before calling it.
constexpr auto kFields =
    kvrl::dispatch::fields(field<&EVP_SKEYMGMT::free_keydata>(KVRL_FUNC_SKEYMGMT_FREE, kRequired),
                           field<&EVP_SKEYMGMT::import>(KVRL_FUNC_SKEYMGMT_IMPORT, kRequired),
                           field<&EVP_SKEYMGMT::export_keydata>(KVRL_FUNC_SKEYMGMT_EXPORT, kRequired),
                           field<&EVP_SKEYMGMT::generate>(KVRL_FUNC_SKEYMGMT_GENERATE),
                           field<&EVP_SKEYMGMT::get_key_id>(KVRL_FUNC_SKEYMGMT_GET_KEY_ID),
                           field<&EVP_SKEYMGMT::imp_settable_params>(KVRL_FUNC_SKEYMGMT_IMP_SETTABLE_PARAMS),
                           field<&EVP_SKEYMGMT::gen_settable_params>(KVRL_FUNC_SKEYMGMT_GEN_SETTABLE_PARAMS),
                           field<&EVP_SKEYMGMT::get_local_keyid>(KVRL_FUNC_SKEYMGMT_GET_LOCAL_KEYID),
                           field<&EVP_SKEYMGMT::get_algorithm_id>(KVRL_FUNC_SKEYMGMT_GET_ALGORITHM_ID));

// The key type that evp_skey_alloc_fetch falls back to when the requested name cannot be fetched.
constexpr const char *kGenericSecret = "GENERIC-SECRET";

// The key with the key data the provider call made; the half made key
// goes when the provider gives nothing (or when there was no key).
template <class Make>
EVP_SKEY *filled(EVP_SKEY *skey, Make make) {
    // A failed allocation or fetch passes straight through, so the provider is not called when
    // there is no key to hold its result.
    if (skey == nullptr) {
        return nullptr;
    }
    // make gets the method from the key itself. That matters for keys fetched by name, where the
    // caller never sees which method was chosen, perhaps the fallback.
    skey->keydata = make(skey->skeymgmt);
    if (skey->keydata == nullptr) {
        // The ordinary release is enough for a half made key: keydata is null, so the provider's
        // free is skipped, and the method, the lock and the memory are given back.
        EVP_SKEY_release(skey);
        return nullptr;
    }
    return skey;
}

// A key of the method, or of the method fetched by name (with the generic
// fallback), with its key data.
template <class Make>
EVP_SKEY *key_with(EVP_SKEYMGMT *skeymgmt, Make make) {
    // No fetch takes place, so there is no fallback: a null method gives a null key and make is
    // not run.
    return filled(evp_skey_alloc(skeymgmt), make);
}

template <class Make>
EVP_SKEY *named_key_with(KVRL_LIB_CTX *libctx, const char *name, const char *propq, Make make) {
    return filled(evp_skey_alloc_fetch(libctx, name, propq), make);
}

// The export callback that finds the raw bytes of a key.
struct RawBytes {
    // Points at the bytes named by the provider's export array. Nothing is copied and this struct
    // does not own them.
    const unsigned char *data = nullptr;
    size_t len = 0;
    static int take(const KVRL_PARAM params[], void *arg) {
        auto *r = static_cast<RawBytes *>(arg);
        const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_SKEY_PARAM_RAW_BYTES);
        const void *data = nullptr;
        // A missing or wrongly typed entry answers 0, which tells the exporting provider that the
        // callback failed. data is not stored in that case.
        if (p == nullptr || !KVRL_PARAM_get_octet_string_ptr(p, &data, &r->len)) {
            return 0;
        }
        r->data = static_cast<const unsigned char *>(data);
        return 1;
    }
};

// The export callback of a move: the array imported into the target.
struct Moved {
    // Borrowed from EVP_SKEY_to_provider, which keeps its reference on the method until the export
    // has returned.
    const EVP_SKEYMGMT *target;
    // Stays null until the target has imported the key. From then on, whoever ran the export owns
    // it and must free it with the target's method.
    void *keydata = nullptr;
    static int take(const KVRL_PARAM params[], void *arg) {
        auto *m = static_cast<Moved *>(arg);
        // The import happens inside the export, while the source's parameter array is still there
        // to be read.
        m->keydata = evp_skeymgmt_import_keydata(m->target, KVRL_SKEYMGMT_SELECT_ALL, params);
        return m->keydata != nullptr ? 1 : 0;
    }
};

}  // namespace

// The operation id, store and callbacks for this kind of method, used by the two fetches and by
// EVP_SKEYMGMT_for_each_provided.
const kvrl_method_kind kvrl_evp_skeymgmt_kind = {KVRL_OP_SKEYMGMT, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                                 skeymgmt_from_algorithm, skeymgmt_store_add_ref,
                                                 skeymgmt_store_release};

void *skeymgmt_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted) {
    auto *m = kvrl::evp::new_method<EVP_SKEYMGMT>(name_id, algo, counted);
    if (m == nullptr) {
        return nullptr;  // no memory, or the name could not be copied: nothing raised
    }
    // take() fills the slots and counts the required ones. A table with import and export but no
    // free counts 2 and is refused, which is why those three are later called without a null test.
    if (kvrl::dispatch::take(algo->implementation, *m, kFields)[kRequired] != 3) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        kvrl::evp::release(m);
        return nullptr;
    }
    // The reference comes before the field is set, so a method released on this failure names no
    // provider it does not hold.
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        kvrl::evp::release(m);
        return nullptr;
    }
    m->h.prov = prov;
    return m;
}

int skeymgmt_store_add_ref(void *skeymgmt) { return kvrl::evp::add_ref(static_cast<EVP_SKEYMGMT *>(skeymgmt)); }

void skeymgmt_store_release(void *skeymgmt) { kvrl::evp::release(static_cast<EVP_SKEYMGMT *>(skeymgmt)); }

// The reference returned is dropped with evp_skeymgmt_drop. EVP_SKEYMGMT_fetch_named passes it
// through for_caller before an application gets it.
EVP_SKEYMGMT *evp_skeymgmt_fetch_held(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return static_cast<EVP_SKEYMGMT *>(
        evp_generic_fetch(libctx, kvrl_evp_skeymgmt_kind.operation, name, propq, kvrl_evp_skeymgmt_kind.new_method,
                          kvrl_evp_skeymgmt_kind.up_ref, kvrl_evp_skeymgmt_kind.free_method));
}

EVP_SKEYMGMT *evp_skeymgmt_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq) {
    // Null without an error from here. evp_skey_derive relies on this and goes on to the wider
    // fetch when its deriver names no provider.
    if (prov == nullptr) {
        return nullptr;
    }
    return static_cast<EVP_SKEYMGMT *>(evp_generic_fetch_from_prov(
        prov, kvrl_evp_skeymgmt_kind.operation, name, propq, kvrl_evp_skeymgmt_kind.new_method,
        kvrl_evp_skeymgmt_kind.up_ref, kvrl_evp_skeymgmt_kind.free_method));
}

// The caller owns the key data returned and must free it through the same method, because only
// that provider knows its layout.
void *evp_skeymgmt_import_keydata(const EVP_SKEYMGMT *skeymgmt, int selection, const KVRL_PARAM params[]) {
    return call_app(skeymgmt->import, kvrl::evp::provctx_of(skeymgmt), selection, params);
}

void *evp_skeymgmt_generate_keydata(const EVP_SKEYMGMT *skeymgmt, const KVRL_PARAM params[]) {
    // Generation is optional. A method without it gives null and raises nothing, and
    // EVP_SKEY_create then returns no key.
    if (skeymgmt->generate == nullptr) {
        return nullptr;
    }
    return call_app(skeymgmt->generate, kvrl::evp::provctx_of(skeymgmt), params);
}

// The key data must come from this same method. The provider passes the exported parameters to cb,
// and its answer is returned unchanged.
int evp_skeymgmt_export_keydata(const EVP_SKEYMGMT *skeymgmt, void *keydata, int selection, KVRL_CALLBACK cb,
                                void *cbarg) {
    return call_app(skeymgmt->export_keydata, keydata, selection, cb, cbarg);
}

void evp_skeymgmt_free_keydata(const EVP_SKEYMGMT *skeymgmt, void *keydata) {
    call_app(skeymgmt->free_keydata, keydata);
}

// Makes a key with one reference and no key data. The caller fills keydata afterwards, or releases
// the key if it cannot.
EVP_SKEY *evp_skey_alloc(EVP_SKEYMGMT *skeymgmt) {
    if (skeymgmt == nullptr) {
        return nullptr;
    }
    auto *skey = static_cast<EVP_SKEY *>(KVRL_ZALLOC(sizeof(EVP_SKEY)));
    if (skey == nullptr) {
        return nullptr;
    }
    // Zeroed memory is not yet a constructed atomic, so the counter is built in place.
    // EVP_SKEY_release destroys it by hand to match.
    new (&skey->refcnt) std::atomic<int32_t>(1);
    skey->lock = kvrl::sys::mutex_create();
    if (skey->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
        // The method has not been held yet, so freeing the memory undoes everything except the
        // counter, which has nothing to give back.
        KVRL_FREE(skey);
        return nullptr;
    }
    // The key takes its own reference, so callers stay free to drop theirs as soon as this
    // returns.
    evp_skeymgmt_hold(skeymgmt);
    skey->skeymgmt = skeymgmt;
    return skey;
}

EVP_SKEY *evp_skey_alloc_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    // A name no provider offers falls back to the generic secret, whose
    // fetch failure is the one reported.
    kvrl::err::Mark mark;
    EVP_SKEYMGMT *m = evp_skeymgmt_fetch_held(libctx, name, propq);
    if (m == nullptr) {
        // Wipes the errors of the first attempt, so a successful fallback leaves no trace of it on
        // the queue.
        mark.unwind();
        m = evp_skeymgmt_fetch_held(libctx, kGenericSecret, propq);
    }
    mark.keep();
    if (m == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_FETCH_FAILED);
        return nullptr;
    }
    EVP_SKEY *skey = evp_skey_alloc(m);
    // The key holds the method by now. If the allocation failed, this drops the last use of the
    // fetched reference, so both outcomes are balanced.
    evp_skeymgmt_drop(m);
    return skey;
}

namespace {

// The block of a derivation into memory, imported as the secret key.
EVP_SKEY *import_derived(const kvrl_skey_deriver &d, EVP_SKEYMGMT *skeymgmt, size_t keylen) {
    // An allocation of 0 bytes may yield null and look like a lack of memory. A keylen of 32
    // allocates 32, while 0 allocates 1, with the derivation and the import still being told 0.
    const size_t size = keylen != 0 ? keylen : 1;
    auto *bytes = static_cast<unsigned char *>(KVRL_ZALLOC(size));
    if (bytes == nullptr) {
        // The deriver chooses whether running out of memory is reported as an error or just as a
        // null key.
        if (d.raise_no_memory) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
        }
        return nullptr;
    }
    EVP_SKEY *skey = nullptr;
    // A failed derivation skips the import and leaves skey null, but still reaches the wipe below.
    if (d.into_memory(d.arg, bytes, keylen)) {
        // The array points into bytes, so the import has to be finished with it before the buffer
        // is cleared.
        const KVRL_PARAM raw[] = {KVRL_PARAM_make_octet_string(KVRL_SKEY_PARAM_RAW_BYTES, bytes, keylen),
                                  KVRL_PARAM_make_end()};
        skey = EVP_SKEY_import_with_method(d.libctx, skeymgmt, KVRL_SKEYMGMT_SELECT_SECRET_KEY, raw);
    }
    // Reached on success and on failure, so the derived secret does not stay behind in freed
    // memory. The length is the allocated size, not keylen.
    KVRL_CLEAR_FREE(bytes, size);
    return skey;
}

}  // namespace

EVP_SKEY *evp_skey_derive(const kvrl_skey_deriver &d, EVP_SKEYMGMT *skeymgmt, const char *key_type, const char *propq,
                          size_t keylen, const KVRL_PARAM params[]) {
    // Stays null when the caller brought a method, so the drop at the end does not touch the
    // caller's reference.
    EVP_SKEYMGMT *fetched = nullptr;
    if (skeymgmt == nullptr) {
        kvrl::err::Mark mark;
        // The deriver's own provider is asked first, because only a method from there can take the
        // direct path below. The library context is the second choice.
        fetched = evp_skeymgmt_fetch_from_provider(d.prov, key_type, propq);
        if (fetched == nullptr) {
            mark.unwind();
            fetched = evp_skeymgmt_fetch_held(d.libctx, key_type, propq);
        }
        mark.keep();
        if (fetched == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_FETCH_FAILED);
            return nullptr;
        }
        skeymgmt = fetched;
    }
    EVP_SKEY *skey = nullptr;
    // On the direct path the provider builds the key data itself, and the secret does not pass
    // through a buffer here. It is given its own import function and context, which make sense
    // only if the method belongs to the same provider.
    if (skeymgmt->h.prov == d.prov && d.into_keydata != nullptr) {
        skey = key_with(skeymgmt, [&](EVP_SKEYMGMT *m) {
            // The import function travels as a generic function pointer and has to be cast back to
            // its real type before it is called.
            return d.into_keydata(d.arg, key_type, kvrl::evp::provctx_of(m),
                                  reinterpret_cast<void (*)(void)>(m->import), keylen, params);
        });
    } else if (d.into_memory == nullptr) {
        // The method belongs to another provider, or there is no direct function, and the deriver
        // cannot write to memory either. skey stays null and the fetched method is still dropped
        // below.
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_UNSUPPORTED);
    } else {
        skey = import_derived(d, skeymgmt, keylen);
    }
    evp_skeymgmt_drop(fetched);
    return skey;
}

extern "C" {

// ---- Methods -------------------------------------------------------------

EVP_SKEYMGMT *EVP_SKEYMGMT_fetch_named(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    return kvrl::evp::for_caller(evp_skeymgmt_fetch_held(libctx, name, propq));
}

int EVP_SKEYMGMT_add_ref(EVP_SKEYMGMT *skeymgmt) { return kvrl::evp::counted_add_ref(skeymgmt); }

void EVP_SKEYMGMT_release(EVP_SKEYMGMT *skeymgmt) { kvrl::evp::counted_release(skeymgmt); }

const KVRL_PROVIDER *EVP_SKEYMGMT_get0_prov(const EVP_SKEYMGMT *skeymgmt) {
    return skeymgmt != nullptr ? skeymgmt->h.prov : nullptr;
}

const char *EVP_SKEYMGMT_get0_type_name(const EVP_SKEYMGMT *skeymgmt) {
    return skeymgmt != nullptr ? skeymgmt->h.type_name : nullptr;
}

const char *EVP_SKEYMGMT_get0_descr(const EVP_SKEYMGMT *skeymgmt) {
    return skeymgmt != nullptr ? skeymgmt->h.description : nullptr;
}

int EVP_SKEYMGMT_has_name(const EVP_SKEYMGMT *skeymgmt, const char *name) { return kvrl::evp::is_a(skeymgmt, name); }

void EVP_SKEYMGMT_for_each_provided(KVRL_LIB_CTX *libctx, EVP_SKEYMGMT_provided_fn fn, void *arg) {
    // Carries the caller's function and argument through the untyped callback, which restores the
    // method type for each call.
    kvrl::evp::DoAll<EVP_SKEYMGMT, EVP_SKEYMGMT_provided_fn> d{fn, arg};
    evp_generic_do_all(libctx, kvrl_evp_skeymgmt_kind.operation, decltype(d)::call, &d,
                       kvrl_evp_skeymgmt_kind.new_method, kvrl_evp_skeymgmt_kind.up_ref,
                       kvrl_evp_skeymgmt_kind.free_method);
}

int EVP_SKEYMGMT_for_each_name(const EVP_SKEYMGMT *skeymgmt, EVP_names_do_all_fn fn, void *data) {
    return skeymgmt != nullptr ? kvrl::evp::names_do_all(skeymgmt, fn, data) : 0;
}

const KVRL_PARAM *EVP_SKEYMGMT_import_settable_list(const EVP_SKEYMGMT *skeymgmt) {
    // The list is optional for a provider. Null here means no list, not that an import takes no
    // parameters.
    if (skeymgmt == nullptr || skeymgmt->imp_settable_params == nullptr) {
        return nullptr;
    }
    return call_app(skeymgmt->imp_settable_params, kvrl::evp::provctx_of(skeymgmt));
}

const KVRL_PARAM *EVP_SKEYMGMT_gen_settable_list(const EVP_SKEYMGMT *skeymgmt) {
    if (skeymgmt == nullptr || skeymgmt->gen_settable_params == nullptr) {
        return nullptr;
    }
    return call_app(skeymgmt->gen_settable_params, kvrl::evp::provctx_of(skeymgmt));
}

// ---- Keys ----------------------------------------------------------------

EVP_SKEY *EVP_SKEY_from_raw_bytes(KVRL_LIB_CTX *libctx, const char *name, const unsigned char *key, size_t keylen,
                                  const char *propq) {
    // The array is local and points at the caller's bytes without copying them. It lives until the
    // import, which runs inside the call below, has finished.
    const KVRL_PARAM raw[] = {
        KVRL_PARAM_make_octet_string(KVRL_SKEY_PARAM_RAW_BYTES, const_cast<unsigned char *>(key), keylen),
        KVRL_PARAM_make_end()};
    // If the name cannot be fetched, the bytes end up in a generic secret key.
    // EVP_SKEY_get0_method_name then gives that method's name and not the one asked for.
    return named_key_with(libctx, name, propq, [&](EVP_SKEYMGMT *m) {
        return evp_skeymgmt_import_keydata(m, KVRL_SKEYMGMT_SELECT_SECRET_KEY, raw);
    });
}

EVP_SKEY *EVP_SKEY_import_named(KVRL_LIB_CTX *libctx, const char *name, const char *propq, int selection,
                                const KVRL_PARAM params[]) {
    return named_key_with(libctx, name, propq,
                          [&](EVP_SKEYMGMT *m) { return evp_skeymgmt_import_keydata(m, selection, params); });
}

EVP_SKEY *EVP_SKEY_import_with_method(KVRL_LIB_CTX *, EVP_SKEYMGMT *skeymgmt, int selection,
                                      const KVRL_PARAM params[]) {
    // The key takes its own reference on the method, so the caller keeps the one it came with and
    // still has to drop it.
    return key_with(skeymgmt, [&](EVP_SKEYMGMT *m) { return evp_skeymgmt_import_keydata(m, selection, params); });
}

EVP_SKEY *EVP_SKEY_create(KVRL_LIB_CTX *libctx, const char *name, const char *propq, const KVRL_PARAM params[]) {
    // The generic fallback applies here too, so the method asked to generate may not be the one
    // that was named.
    return named_key_with(libctx, name, propq,
                          [&](EVP_SKEYMGMT *m) { return evp_skeymgmt_generate_keydata(m, params); });
}

int EVP_SKEY_add_ref(EVP_SKEY *skey) {
    // fetch_add returns the old count. From 1 it gives 1, and 1 + 1 > 1 reports success; from 0
    // the sum is 1 and the answer is 0. Relaxed order is enough, because the caller already holds
    // a reference that keeps the key alive.
    return skey != nullptr && skey->refcnt.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0;
}

void EVP_SKEY_release(EVP_SKEY *skey) {
    // fetch_sub returns the old count, so 2 means another holder remains and 1 means this was the
    // last. The acquire and release order makes what other holders wrote visible before the key is
    // torn down.
    if (skey == nullptr || skey->refcnt.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    // The key data goes before the method, as the function that frees it belongs to the method. It
    // is null for a key that was never filled.
    if (skey->keydata != nullptr) {
        evp_skeymgmt_free_keydata(skey->skeymgmt, skey->keydata);
    }
    evp_skeymgmt_drop(skey->skeymgmt);
    kvrl::free_mutex(skey->lock);
    // Ends the lifetime that the placement new in evp_skey_alloc began, before the raw memory is
    // freed.
    skey->refcnt.~atomic();
    KVRL_FREE(skey);
}

int EVP_SKEY_export(const EVP_SKEY *skey, int selection, KVRL_CALLBACK export_cb, void *export_cbarg) {
    if (skey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return evp_skeymgmt_export_keydata(skey->skeymgmt, skey->keydata, selection, export_cb, export_cbarg);
}

int EVP_SKEY_get0_raw_key(const EVP_SKEY *skey, const unsigned char **key, size_t *len) {
    if (skey == nullptr || key == nullptr || len == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    RawBytes r;
    // The export hands its parameters to RawBytes::take, which notes pointer and length. The
    // caller gets a borrowed pointer and must not free it.
    const int ok = EVP_SKEY_export(skey, KVRL_SKEYMGMT_SELECT_SECRET_KEY, RawBytes::take, &r);
    // On failure the caller's outputs keep their old values.
    if (ok) {
        *key = r.data;
        *len = r.len;
    }
    return ok;
}

int EVP_SKEY_get0_local_keyid(const EVP_SKEY *skey, const unsigned char **id, size_t *idlen) {
    if (skey == nullptr || id == nullptr || idlen == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // An optional function: without it the answer is 0 and no error is raised here.
    if (skey->skeymgmt->get_local_keyid == nullptr) {
        return 0;
    }
    return call_app(skey->skeymgmt->get_local_keyid, skey->keydata, id, idlen);
}

int EVP_SKEY_get0_algorithm_id(const EVP_SKEY *skey, const unsigned char **oid, size_t *oidlen,
                               const unsigned char **params, size_t *paramslen) {
    if (skey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (skey->skeymgmt->get_algorithm_id == nullptr) {
        return 0;
    }
    // Each pair whole or not at all, and at least one of them.
    const bool with_oid = oid != nullptr, with_params = params != nullptr;
    // With oid and oidlen set and both params arguments null, all three tests are false and the
    // call goes ahead. With oid set but oidlen null the first test is true and the answer is 0,
    // without an error.
    if (with_oid != (oidlen != nullptr) || with_params != (paramslen != nullptr) || (!with_oid && !with_params)) {
        return 0;
    }
    return call_app(skey->skeymgmt->get_algorithm_id, skey->keydata, oid, oidlen, params, paramslen);
}

const char *EVP_SKEY_get0_alias_name(const EVP_SKEY *skey) {
    // Null can mean no key or a method without this function, and neither raises an error here.
    if (skey == nullptr || skey->skeymgmt->get_key_id == nullptr) {
        return nullptr;
    }
    return call_app(skey->skeymgmt->get_key_id, skey->keydata);
}

const char *EVP_SKEY_get0_method_name(const EVP_SKEY *skey) {
    return skey != nullptr ? skey->skeymgmt->h.type_name : nullptr;
}

const char *EVP_SKEY_get0_provider_name(const EVP_SKEY *skey) {
    return skey != nullptr ? kvrl_provider_get_name(skey->skeymgmt->h.prov) : nullptr;
}

int EVP_SKEY_has_type(const EVP_SKEY *skey, const char *name) {
    return skey != nullptr ? EVP_SKEYMGMT_has_name(skey->skeymgmt, name) : 0;
}

EVP_SKEY *EVP_SKEY_to_provider(EVP_SKEY *skey, KVRL_LIB_CTX *libctx, KVRL_PROVIDER *prov, const char *propq) {
    if (skey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    EVP_SKEYMGMT *own = skey->skeymgmt;
    EVP_SKEYMGMT *target = nullptr;
    // The key is already with the requested provider, so no fetch is needed. The extra reference
    // lets the drop at the end treat all three branches alike.
    if (prov != nullptr && own->h.prov == prov) {
        evp_skeymgmt_hold(own);
        target = own;
    } else if (prov != nullptr) {
        target = evp_skeymgmt_fetch_from_provider(prov, own->h.type_name, propq);
    } else {
        // With no provider named, the library context and the property query choose one, and that
        // may turn out to be the key's own.
        target = evp_skeymgmt_fetch_held(libctx, own->h.type_name, propq);
    }
    if (target == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_FETCH_FAILED);
        return nullptr;
    }
    EVP_SKEY *result = nullptr;
    // The same algorithm from the same provider means there is nothing to move. The caller gets
    // the same key with one more reference, so the result must be released like a new key.
    if (target->h.name_id == own->h.name_id && target->h.prov == own->h.prov) {
        if (EVP_SKEY_add_ref(skey)) {
            result = skey;
        }
    } else {
        // The move is an export whose callback imports straight into the target. Everything is
        // selected on both sides.
        Moved m{target};
        // An export that never reached the callback imported nothing: no
        // key without key data.
        if (EVP_SKEY_export(skey, KVRL_SKEYMGMT_SELECT_ALL, Moved::take, &m) && m.keydata != nullptr) {
            result = evp_skey_alloc(target);
            if (result != nullptr) {
                // The key data now belongs to the new key, and EVP_SKEY_release will free it.
                result->keydata = m.keydata;
            } else {
                // No key could take over the data, so it is freed here with the target's method,
                // the one that made it.
                evp_skeymgmt_free_keydata(target, m.keydata);
            }
        } else if (m.keydata != nullptr) {
            // The import had worked but the export as a whole reported a failure. The data is
            // discarded and the result stays null.
            evp_skeymgmt_free_keydata(target, m.keydata);
        }
    }
    // A new key holds its own reference on the target, so the local one is dropped whatever the
    // outcome.
    evp_skeymgmt_drop(target);
    return result;
}

}  // extern "C"
