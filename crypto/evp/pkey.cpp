// The key object: its life, its type, attaching a legacy key, moving a key
// to a key management (the export cache), legacy views and duplication.
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ex_data.h"
#include "internal/mem.h"
#include "internal/provider.h"
#include "internal/rsa.h"
#include "internal/strings.h"
#include "internal/threads.h"
#include "internal/x509.h"

#include <cstring>

namespace {

using kvrl::call_app;

// The base type of each legacy id that has one.
struct BaseType {
    int type;
    int base;
};
// Searched from the top by EVP_PKEY_base_type_of; an id without a row has base EVP_PKEY_NONE.
// Aliases fold together, as EVP_PKEY_RSA2 does into EVP_PKEY_RSA, while EVP_PKEY_RSA_PSS and
// EVP_PKEY_DHX stay types of their own.
constexpr BaseType kBaseTypes[] = {
    {EVP_PKEY_RSA, EVP_PKEY_RSA},
    {EVP_PKEY_RSA2, EVP_PKEY_RSA},
    {EVP_PKEY_RSA_PSS, EVP_PKEY_RSA_PSS},
    {EVP_PKEY_DH, EVP_PKEY_DH},
    {EVP_PKEY_DHX, EVP_PKEY_DHX},
    {EVP_PKEY_DSA1, EVP_PKEY_DSA},
    {EVP_PKEY_DSA2, 66},
    {EVP_PKEY_DSA3, 66},
    {EVP_PKEY_DSA, EVP_PKEY_DSA},
    {EVP_PKEY_EC, EVP_PKEY_EC},
    {EVP_PKEY_X25519, EVP_PKEY_X25519},
    {EVP_PKEY_X448, EVP_PKEY_X448},
    {EVP_PKEY_ED25519, EVP_PKEY_ED25519},
    {EVP_PKEY_ED448, EVP_PKEY_ED448},
    {EVP_PKEY_SM2, EVP_PKEY_EC},
};

// The key type names, both ways; the first row of an id names it.
struct TypeName {
    const char *name;
    int type;
};
// Row order matters for the id-to-name direction: EVP_PKEY_DHX has two rows, so both names lead to
// it, but it is reported as "X9.42 DH".
constexpr TypeName kTypeNames[] = {
    {"RSA", EVP_PKEY_RSA},     {"RSA-PSS", EVP_PKEY_RSA_PSS}, {"EC", EVP_PKEY_EC},     {"ED25519", EVP_PKEY_ED25519},
    {"ED448", EVP_PKEY_ED448}, {"X25519", EVP_PKEY_X25519},   {"X448", EVP_PKEY_X448}, {"SM2", EVP_PKEY_SM2},
    {"DH", EVP_PKEY_DH},       {"X9.42 DH", EVP_PKEY_DHX},    {"DHX", EVP_PKEY_DHX},   {"DSA", EVP_PKEY_DSA},
};

bool is_provider_backed(const EVP_PKEY *pk) { return pk->keymgmt != nullptr; }

// A legacy key that can move to a provider: its method counts changes and
// exports.
bool legacy_exportable(const EVP_PKEY *pk) {
    return pk->legacy_meth != nullptr && pk->legacy_meth->dirty_cnt != nullptr && pk->legacy_meth->export_to != nullptr;
}

// The legacy method's change counter. The method must have dirty_cnt, so callers check that or
// legacy_exportable first. Comparing the result with dirty_cnt_copy tells whether cached exports
// still match the legacy key.
uint32_t legacy_dirty(const EVP_PKEY *pk) { return call_app(pk->legacy_meth->dirty_cnt, pk); }

// Where a legacy export goes: a key management's key data.
struct ImportTarget {
    const EVP_KEYMGMT *keymgmt;
    void *keydata;
};

// Callback handed to a legacy method's export_to. The untyped target must point to the
// ImportTarget that export_legacy keeps on its stack for the duration of the call.
int import_into_keymgmt(void *target, int selection, const KVRL_PARAM params[]) {
    const auto *t = static_cast<const ImportTarget *>(target);
    return evp_keymgmt_import_keydata(t->keymgmt, t->keydata, selection, params);
}

// The key management a key context would choose for the key in libctx,
// with a reference; null when there is none.
EVP_KEYMGMT *keymgmt_for(EVP_PKEY *pk, KVRL_LIB_CTX *libctx, const char *propq) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_key(libctx, pk, propq);
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_KEYMGMT *keymgmt = ctx->keymgmt;
    // The context's reference is taken over by clearing its field; otherwise releasing the context
    // would drop the reference that the caller is about to receive.
    ctx->keymgmt = nullptr;
    EVP_PKEY_CTX_release(ctx);
    return keymgmt;
}

// A legacy key's data for keymgmt, from the export cache or a new export.
void *export_legacy(EVP_PKEY *pk, EVP_KEYMGMT *keymgmt, KVRL_LIB_CTX *libctx, const char *propq) {
    // A cached export is usable only while the change count equals the one saved at the last
    // export. On a mismatch the lookup is skipped and the key is exported afresh; the stale
    // entries are cleared later, under the lock.
    if (legacy_dirty(pk) == pk->dirty_cnt_copy) {
        kvrl::MutexLock lock(pk->lock);
        if (const kvrl_pkey_export_entry *e = evp_keymgmt_util_find_cached_export(pk, keymgmt, KVRL_KEYMGMT_SELECT_ALL);
            e != nullptr) {
            return e->keydata;
        }
    }
    // The key management must answer to the short name of the key's type, or it could not take
    // this key's data.
    if (!EVP_KEYMGMT_has_name(keymgmt, OBJ_nid2sn(pk->type))) {
        return nullptr;
    }
    // The "default" provider may adopt the legacy structure itself: it is
    // handed the address of the key object's legacy key, a pointer wide.
    KVRL_PARAM creation[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    const char *provname = kvrl_provider_get_name(keymgmt->h.prov);
    if (provname != nullptr && std::strcmp(provname, "default") == 0) {
        creation[0] = KVRL_PARAM_make_octet_ptr(KVRL_PKEY_PARAM_LEGACY_OBJECT, &pk->legacy_key, sizeof(void *));
    } else if (propq != nullptr) {
        creation[0] =
            KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_PROPERTIES, const_cast<char *>(propq), std::strlen(propq));
    }
    void *keydata = evp_keymgmt_new_keydata(keymgmt, creation);
    if (keydata == nullptr) {
        return nullptr;
    }
    // Equal pointers mean the provider adopted the legacy structure itself, so there is nothing to
    // export or import.
    if (keydata != pk->legacy_key) {
        ImportTarget target{keymgmt, keydata};
        if (!call_app(pk->legacy_meth->export_to, static_cast<const EVP_PKEY *>(pk), static_cast<void *>(&target),
                      &import_into_keymgmt, libctx, propq)) {
            evp_keymgmt_free_keydata(keymgmt, keydata);
            return nullptr;
        }
    }
    // A cache entry freed below may hold the last other reference.
    evp_keymgmt_hold(keymgmt);
    kvrl::MutexLock lock(pk->lock);
    // The export above ran without the lock, so the cache is examined again here. Entries made
    // from an older state of the key are thrown away before the search that follows.
    if (legacy_dirty(pk) != pk->dirty_cnt_copy) {
        evp_keymgmt_util_clear_export_cache(pk);
    }
    evp_keymgmt_drop(keymgmt);
    // Another thread may have cached an export for the same key management meanwhile. Its entry
    // wins and the data made here is freed, so callers share one copy.
    if (const kvrl_pkey_export_entry *e = evp_keymgmt_util_find_cached_export(pk, keymgmt, KVRL_KEYMGMT_SELECT_ALL);
        e != nullptr) {
        evp_keymgmt_free_keydata(keymgmt, keydata);
        return e->keydata;
    }
    if (!evp_keymgmt_util_add_cached_export(pk, keymgmt, keydata, KVRL_KEYMGMT_SELECT_ALL)) {
        evp_keymgmt_free_keydata(keymgmt, keydata);
        return nullptr;
    }
    // Saved only after the entry is in the cache, so a failed export does not make the cache look
    // current. The returned data belongs to the cache, and callers must not free it.
    pk->dirty_cnt_copy = legacy_dirty(pk);
    return keydata;
}

// The names of a key management that a legacy method answers to.
struct LegacyNames {
    // Borrowed from the key management's name list, not copied, so it is good only while that key
    // management is held.
    const char *first = nullptr;
    bool second = false;
    static void take(const char *name, void *data) {
        auto *n = static_cast<LegacyNames *>(data);
        // Asked of a null key object, which only tests whether the name is
        // known; the "unsupported algorithm" it raises for an alias that no
        // legacy method bears is unwound.
        kvrl::err::Mark mark;
        const bool known = pkey_set_type(nullptr, EVP_PKEY_NONE, name, -1, nullptr) == 1;
        mark.unwind();
        if (!known) {
            return;
        }
        // The first recognised name is kept and a later one only sets the flag, which
        // EVP_PKEY_set_type_by_keymgmt treats as an error because the legacy type would be
        // ambiguous.
        if (n->first == nullptr) {
            n->first = name;
        } else {
            n->second = true;
        }
    }
};

void free_attribute(void *attr) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(attr)); }

}  // namespace

// Gives a key object its type, by id, by name or by key management, dropping whatever key it held.
// An id and a key management exclude each other. A name takes precedence over an id when the
// legacy method is looked up. On success with a key management, the object owns one new reference
// to it; the caller keeps its own.
int pkey_set_type(EVP_PKEY *pkey, int type, const char *name, int len, EVP_KEYMGMT *keymgmt) {
    if (type != EVP_PKEY_NONE && keymgmt != nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (pkey != nullptr) {
        // Held before the old key data goes: the key may hold the same method.
        evp_keymgmt_hold(keymgmt);
        // A provider-backed object without key data still holds its method,
        // which must go too, or the retyping would leak that reference.
        if (pkey->legacy_key != nullptr || pkey->keydata != nullptr || pkey->keymgmt != nullptr) {
            evp_pkey_release_key_data(pkey);
        }
        // A typed-empty object asked by id for the type it has stays as it
        // is.  Only a request by id: a name or a method is asked with type 0,
        // which is also the saved type of an object typed by name, and must
        // not leave the object with its old type.
        if (name == nullptr && keymgmt == nullptr && pkey->type != EVP_PKEY_NONE && type == pkey->save_type &&
            pkey->legacy_meth != nullptr) {
            return 1;
        }
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *ameth = nullptr;
    if (name != nullptr) {
        ameth = kvrl_pkey_legacy_method_by_name(name, len);
    } else if (type != EVP_PKEY_NONE) {
        ameth = kvrl_pkey_legacy_method_by_type(type);
    }
    // Reaching this failure means keymgmt is null, so the reference taken above needs no undoing.
    // An object that held a key has already lost it by now.
    if (ameth == nullptr && keymgmt == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
        return 0;
    }
    // With no object the call is a pure query: 1 says that the requested type is known, and
    // nothing is stored.
    if (pkey == nullptr) {
        return 1;
    }
    pkey->keymgmt = keymgmt;
    pkey->type = type;
    // Keeps the id as requested, which can differ from type. An object typed by name has save_type
    // EVP_PKEY_NONE while its type becomes the method's pkey_id.
    pkey->save_type = type;
    // A provider-backed key keeps no legacy method, even when its type has
    // one.
    pkey->legacy_meth = keymgmt == nullptr ? ameth : nullptr;
    // No legacy method answers to this key, so it gets the marker type EVP_PKEY_KEYMGMT. A
    // provider-backed key whose name matched a legacy method instead takes that method's id below,
    // although legacy_meth stays null.
    if (ameth == nullptr) {
        pkey->type = EVP_PKEY_KEYMGMT;
    } else if (type == EVP_PKEY_NONE) {
        pkey->type = ameth->pkey_id;
    }
    return 1;
}

// Empties the object of its legacy key, cached legacy view, exports, provider key data and MAC
// copies, and sets its type to none. The object itself, its lock, attributes and ex data survive,
// so it can be typed again.
void evp_pkey_release_key_data(EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return;
    }
    // An object retyped keeps reporting the sizes of the key it had.
    evp_pkey_settle_key_info(pkey);
    evp_keymgmt_util_clear_export_cache(pkey);
    const EVP_PKEY_LEGACY_ASN1_METHOD *ameth = pkey->legacy_meth;
    // A provider-backed key has no legacy method of its own, so the one that frees its cached view
    // is found through its type. This must happen before the type is reset at the end.
    if (ameth == nullptr && pkey->legacy_cache != nullptr) {
        ameth = kvrl_pkey_legacy_method_by_type(pkey->type);
    }
    if (ameth != nullptr) {
        // The method's free operation is given the whole key object and works on legacy_key, so
        // the cached view is moved into that field first.
        if (pkey->legacy_cache != nullptr) {
            pkey->legacy_key = pkey->legacy_cache;
            pkey->legacy_cache = nullptr;
        }
        if (ameth->pkey_free != nullptr) {
            call_app(ameth->pkey_free, pkey);
        }
        pkey->legacy_key = nullptr;
    }
    if (pkey->keymgmt != nullptr) {
        // Key data goes before the reference to its key management, because freeing the data needs
        // that key management.
        if (pkey->keydata != nullptr) {
            evp_keymgmt_free_keydata(pkey->keymgmt, pkey->keydata);
        }
        evp_keymgmt_drop(pkey->keymgmt);
        pkey->keymgmt = nullptr;
        pkey->keydata = nullptr;
    }
    {
        kvrl::MutexLock lock(pkey->lock);
        for (kvrl_pkey_mac_copy *c = pkey->mac_copy; c != nullptr;) {
            // The link is read before the node is cleared and freed. The size covers the header
            // plus the len bytes that follow it.
            kvrl_pkey_mac_copy *older = c->older;
            KVRL_CLEAR_FREE(c, sizeof(*c) + c->len);
            c = older;
        }
        pkey->mac_copy = nullptr;
    }
    pkey->type = EVP_PKEY_NONE;
}

// Frees only the legacy side of a key and leaves type, method and provider data in place. If a
// cached view exists, that view alone is freed; otherwise the legacy key is.
void evp_pkey_release_legacy(EVP_PKEY *pkey) {
    if (pkey == nullptr || (pkey->legacy_key == nullptr && pkey->legacy_cache == nullptr)) {
        return;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *ameth =
        pkey->legacy_meth != nullptr ? pkey->legacy_meth : kvrl_pkey_legacy_method_by_type(pkey->type);
    if (ameth == nullptr || ameth->pkey_free == nullptr) {
        return;
    }
    if (pkey->legacy_cache != nullptr) {
        // The free operation frees the legacy key field: the cache goes
        // through it, and the origin (if any) stays.
        void *origin = pkey->legacy_key;
        pkey->legacy_key = pkey->legacy_cache;
        pkey->legacy_cache = nullptr;
        call_app(ameth->pkey_free, pkey);
        pkey->legacy_key = origin;
        return;
    }
    call_app(ameth->pkey_free, pkey);
    pkey->legacy_key = nullptr;
}

// Finds or makes the key's data for a key management. On entry *slot may name the wanted one, and
// its reference is taken over; with a null slot or null *slot, one is chosen for the key. On
// success *slot receives the key management with a reference; on failure it is null and the
// reference is dropped. The returned key data is not the caller's to free.
void *evp_pkey_export_to_keymgmt(EVP_PKEY *pk, KVRL_LIB_CTX *libctx, EVP_KEYMGMT **slot, const char *propq) {
    EVP_KEYMGMT *keymgmt = nullptr;
    if (slot != nullptr) {
        keymgmt = *slot;
        *slot = nullptr;
    }
    void *keydata = nullptr;
    const bool has_key = pk != nullptr && (pk->legacy_key != nullptr || pk->keydata != nullptr);
    // A legacy key whose method lacks a change counter or an export function cannot be moved, so
    // the result is null for it.
    if (has_key && (is_provider_backed(pk) || legacy_exportable(pk))) {
        if (keymgmt == nullptr) {
            keymgmt = keymgmt_for(pk, libctx, propq);
        }
        if (keymgmt != nullptr) {
            keydata = is_provider_backed(pk) ? evp_keymgmt_util_export_to_keymgmt(pk, keymgmt, KVRL_KEYMGMT_SELECT_ALL)
                                             : export_legacy(pk, keymgmt, libctx, propq);
        }
    }
    if (keydata == nullptr) {
        evp_keymgmt_drop(keymgmt);
        return nullptr;
    }
    if (slot != nullptr) {
        *slot = keymgmt;
    } else {
        evp_keymgmt_drop(keymgmt);
    }
    return keydata;
}

// Builds a legacy copy of a provider-backed key. A null *dest gets a new object; an existing one
// is emptied and reused. Returns 0 for a source that has no key or no key management.
int evp_pkey_copy_downgraded(EVP_PKEY **dest, const EVP_PKEY *src) {
    if (dest == nullptr || src == nullptr || (src->legacy_key == nullptr && src->keydata == nullptr) ||
        src->keymgmt == nullptr) {
        return 0;
    }
    const char *keytype = EVP_KEYMGMT_get0_type_name(src->keymgmt);
    if (src->type == EVP_PKEY_NONE) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR, "keymgmt key type = %s but legacy type = EVP_PKEY_NONE",
                        keytype);
        return 0;
    }
    // The name in keytype serves the error messages; the legacy short name replaces the key
    // management's name when the type has a real id.
    if (src->type != EVP_PKEY_KEYMGMT) {
        keytype = OBJ_nid2sn(src->type);
    }
    EVP_PKEY *made = nullptr;
    EVP_PKEY *copy = *dest;
    if (copy != nullptr) {
        evp_pkey_release_key_data(copy);
    } else if ((copy = made = EVP_PKEY_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return 0;
    }
    // Only an object created here is released. One supplied by the caller stays in *dest, but its
    // former key is already gone.
    auto fail = [&]() {
        if (made != nullptr) {
            EVP_PKEY_release(made);
            *dest = nullptr;
        }
        return 0;
    };
    if (!pkey_set_type(copy, src->type, nullptr, -1, nullptr)) {
        return fail();
    }
    if (src->keydata == nullptr) {
        *dest = copy;
        return 1;
    }
    // legacy_meth is not null here: pkey_set_type was called without a key management, and it then
    // succeeds only with a legacy method.
    if (copy->legacy_meth->import_from == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_NO_IMPORT_FUNCTION, "key type = %s", keytype);
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_KEYMGMT_EXPORT_FAILURE, "key type = %s", keytype);
        return fail();
    }
    // The import callback receives a key context, not the bare key. It is made in the library
    // context of the source's provider and wraps copy, which is where the imported key ends up.
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_key(kvrl_provider_libctx(src->keymgmt->h.prov), copy, nullptr);
    if (pctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_KEYMGMT_EXPORT_FAILURE, "key type = %s", keytype);
        return fail();
    }
    const int ok = evp_keymgmt_export_selection(src->keymgmt, src->keydata, KVRL_KEYMGMT_SELECT_ALL,
                                                copy->legacy_meth->import_from, pctx);
    EVP_PKEY_CTX_release(pctx);
    if (!ok) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_KEYMGMT_EXPORT_FAILURE, "key type = %s", keytype);
        return fail();
    }
    // The import may itself have moved the change counter. Saving its present value makes the
    // fresh copy count as unmodified.
    if (copy->legacy_meth->dirty_cnt != nullptr) {
        copy->dirty_cnt_copy = legacy_dirty(copy);
    }
    *dest = copy;
    return 1;
}

// Returns a legacy structure that pk keeps owning. For a legacy key it is the key itself; for a
// provider-backed key it is a converted copy, made on first use and cached until the key data or
// legacy side is released. Later changes to that copy are not carried back to the provider here.
void *evp_pkey_get_legacy_view(EVP_PKEY *pk) {
    if (pk == nullptr || (pk->legacy_key == nullptr && pk->keydata == nullptr)) {
        return nullptr;
    }
    if (!is_provider_backed(pk)) {
        return pk->legacy_key;
    }
    {
        kvrl::MutexLock lock(pk->lock);
        if (pk->legacy_cache != nullptr) {
            return pk->legacy_cache;
        }
    }
    // The conversion runs outside the lock, so two threads may both do it. The second to lock
    // again finds the cache filled and returns the same pointer as the first, and its own copy
    // goes with tmp.
    EVP_PKEY *tmp = nullptr;
    if (!evp_pkey_copy_downgraded(&tmp, pk)) {
        return nullptr;
    }
    void *view = nullptr;
    {
        kvrl::MutexLock lock(pk->lock);
        if (pk->legacy_cache == nullptr) {
            pk->legacy_cache = tmp->legacy_key;
            // Ownership has moved to the cache; left in place, the pointer would be freed when tmp
            // is released.
            tmp->legacy_key = nullptr;
        }
        view = pk->legacy_cache;
    }
    EVP_PKEY_release(tmp);
    return view;
}

// The table is tried first, ignoring case, then the object database by short and long name,
// reduced to a base type. The order shows for "SM2": the table gives EVP_PKEY_SM2, while the base
// type lookup would turn that id into EVP_PKEY_EC.
int evp_pkey_name_to_type_id(const char *name) {
    if (name == nullptr) {
        return EVP_PKEY_NONE;
    }
    for (const TypeName &t : kTypeNames) {
        if (KOVREL_str_compare_nocase(name, t.name) == 0) {
            return t.type;
        }
    }
    int type = EVP_PKEY_base_type_of(OBJ_sn2nid(name));
    if (type == EVP_PKEY_NONE) {
        type = EVP_PKEY_base_type_of(OBJ_ln2nid(name));
    }
    return type;
}

const char *evp_pkey_type_id_to_name(int type) {
    for (const TypeName &t : kTypeNames) {
        if (t.type == type) {
            return t.name;
        }
    }
    return OBJ_nid2sn(type);
}

extern "C" {

EVP_PKEY *EVP_PKEY_new(void) {
    auto *pk = static_cast<EVP_PKEY *>(KVRL_ZALLOC(sizeof(EVP_PKEY)));
    if (pk == nullptr) {
        return nullptr;
    }
    // Zeroed memory does not start the lifetime of the atomics, so they are constructed in place.
    // The count starts at 1, the caller's reference.
    new (&pk->refcnt) std::atomic<int32_t>(1);
    new (&pk->info_pending) std::atomic<uint8_t>(0);
    pk->save_parameters = 1;
    pk->lock = kvrl::sys::mutex_create();
    if (pk->lock == nullptr || !kvrl_ex_data_create_ex(nullptr, CRYPTO_EX_INDEX_EVP_PKEY, pk, &pk->ex_data)) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_CRYPTO_LIB);
        kvrl::free_mutex(pk->lock);
        pk->refcnt.~atomic();
        KVRL_FREE(pk);
        return nullptr;
    }
    return pk;
}

int EVP_PKEY_add_ref(EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return 0;
    }
    // fetch_add returns the previous count. With 1 holder, 1 + 1 > 1 gives success; a count of 0
    // gives 1 > 1, which is false, and the call reports 0.
    return pkey->refcnt.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0;
}

void EVP_PKEY_release(EVP_PKEY *pkey) {
    // fetch_sub also returns the previous count, so a value above 1 means other holders remain.
    // Acquire-release ordering lets the last holder see the others' writes before it tears the
    // object down.
    if (pkey == nullptr || pkey->refcnt.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    // Going away: what the key would have reported is never read.
    pkey->info_pending.store(0, std::memory_order_relaxed);
    // Must precede freeing the lock, which this call takes while it clears the MAC copies.
    evp_pkey_release_key_data(pkey);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_EVP_PKEY, pkey, &pkey->ex_data);
    kvrl::free_mutex(pkey->lock);
    KOVREL_sk_release_all(pkey->attributes, free_attribute);
    pkey->info_pending.~atomic();
    pkey->refcnt.~atomic();
    KVRL_FREE(pkey);
}

int EVP_PKEY_set_type_id(EVP_PKEY *pkey, int type) { return pkey_set_type(pkey, type, nullptr, -1, nullptr); }

int EVP_PKEY_set_type_by_name(EVP_PKEY *pkey, const char *name, int len) {
    return pkey_set_type(pkey, EVP_PKEY_NONE, name, len, nullptr);
}

int EVP_PKEY_set_type_by_keymgmt(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt) {
    if (keymgmt == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    LegacyNames names;
    // No recognised name is acceptable: names.first stays null and the object becomes a pure key
    // management type. Two recognised names are refused.
    if (!EVP_KEYMGMT_for_each_name(keymgmt, LegacyNames::take, &names) || names.second) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return pkey_set_type(pkey, EVP_PKEY_NONE, names.first, -1, keymgmt);
}

// Types the object and stores key in it without copying. After a return of 1 the object's legacy
// method will free the key; after 0 the key is still the caller's. A null key also returns 0, yet
// the object has been retyped by then.
int EVP_PKEY_attach_legacy_key(EVP_PKEY *pkey, int type, void *key) {
    if (key != nullptr) {
        const int base = EVP_PKEY_base_type_of(type);
        if (base == EVP_PKEY_EC || base == EVP_PKEY_SM2) {
            // The curve decides between EC and SM2.  SM2's base type is EC,
            // so a key on another curve asked for as SM2 is told by the
            // requested type itself; else it would be typed SM2 on, say,
            // P-256.
            const int curve = kvrl_pkey_legacy_ec_curve_type(key);
            // The curve overrides the request. EVP_PKEY_EC with a key on the SM2 curve becomes
            // EVP_PKEY_SM2, and EVP_PKEY_SM2 with a key on P-256 becomes EVP_PKEY_EC.
            if (curve == EVP_PKEY_SM2 && base == EVP_PKEY_EC) {
                type = EVP_PKEY_SM2;
            } else if (curve == EVP_PKEY_EC && (base == EVP_PKEY_SM2 || type == EVP_PKEY_SM2)) {
                type = EVP_PKEY_EC;
            }
        }
    }
    if (pkey == nullptr || !pkey_set_type(pkey, type, nullptr, -1, nullptr)) {
        return 0;
    }
    pkey->legacy_key = key;
    bool foreign = false;
    switch (pkey->type) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        foreign = key != nullptr && kvrl_rsa_has_custom_method(static_cast<const RSA *>(key)) != 0;
        break;
    case EVP_PKEY_DSA:
        foreign = key != nullptr && kvrl_dsa_has_custom_method(static_cast<const DSA *>(key)) != 0;
        break;
    case EVP_PKEY_DH:
        foreign = key != nullptr && kvrl_dh_has_custom_method(static_cast<const DH *>(key)) != 0;
        break;
    case EVP_PKEY_EC:
        foreign = key != nullptr && kvrl_ec_key_has_custom_method(static_cast<const EC_KEY *>(key)) != 0;
        break;
    case EVP_PKEY_SM2:
        return key != nullptr ? 1 : 0;  // the flag stays as it was
    default:
        break;
    }
    // The flag is set or cleared afresh, so an object reused for another key does not carry over
    // the answer for its previous one.
    if (foreign) {
        pkey->flags |= KVRL_PKEY_FLAG_FOREIGN;
    } else {
        pkey->flags &= ~KVRL_PKEY_FLAG_FOREIGN;
    }
    return key != nullptr ? 1 : 0;
}

// Makes an independent object with its own reference count, holding copies of the key, ex data and
// attributes. A source with neither type nor key management is valid and gives an empty key with
// the other two copied.
EVP_PKEY *EVP_PKEY_dup(EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    EVP_PKEY *dup = EVP_PKEY_new();
    if (dup == nullptr) {
        return nullptr;
    }
    auto fail = [dup]() -> EVP_PKEY * {
        EVP_PKEY_release(dup);
        return nullptr;
    };
    if (pkey->type != EVP_PKEY_NONE && pkey->keymgmt == nullptr) {
        // The method's own copy comes first. Without one, a key that holds data cannot be
        // duplicated, but a typed object with no key just has its type repeated.
        if (pkey->legacy_meth != nullptr && pkey->legacy_meth->copy != nullptr) {
            if (!call_app(pkey->legacy_meth->copy, dup, pkey)) {
                return fail();
            }
        } else if (pkey->legacy_key != nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE);
            return fail();
        } else if (!pkey_set_type(dup, pkey->type, nullptr, -1, nullptr)) {
            return fail();
        }
    } else if (pkey->keymgmt != nullptr && !evp_keymgmt_util_copy(dup, pkey, KVRL_KEYMGMT_SELECT_ALL)) {
        return fail();
    }
    if (!CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_EVP_PKEY, &dup->ex_data, &pkey->ex_data)) {
        return fail();
    }
    if (X509at_get_attr_count(pkey->attributes) > 0 &&
        (dup->attributes = kvrl_x509at_dup(pkey->attributes)) == nullptr) {
        return fail();
    }
    return dup;
}

int EVP_PKEY_get_type_id(const EVP_PKEY *pkey) { return pkey != nullptr ? pkey->type : EVP_PKEY_NONE; }

// The marker type EVP_PKEY_KEYMGMT has no row in the base type table, so such a key reports
// EVP_PKEY_NONE here.
int EVP_PKEY_get_base_type_id(const EVP_PKEY *pkey) { return EVP_PKEY_base_type_of(EVP_PKEY_get_type_id(pkey)); }

int EVP_PKEY_base_type_of(int type) {
    for (const BaseType &b : kBaseTypes) {
        if (b.type == type) {
            return b.base;
        }
    }
    return EVP_PKEY_NONE;
}

// Gives null for a provider-backed key and does not convert it; evp_pkey_get_legacy_view is the
// call that does. The pointer stays owned by the key.
void *EVP_PKEY_get0_legacy_key(const EVP_PKEY *pkey) {
    return pkey != nullptr && !is_provider_backed(pkey) ? pkey->legacy_key : nullptr;
}

const char *EVP_PKEY_get0_key_type_name(const EVP_PKEY *pkey) {
    return pkey != nullptr ? EVP_KEYMGMT_get0_type_name(pkey->keymgmt) : nullptr;
}

const KVRL_PROVIDER *EVP_PKEY_get0_key_provider(const EVP_PKEY *pkey) {
    return pkey != nullptr ? EVP_KEYMGMT_get0_prov(pkey->keymgmt) : nullptr;
}

}  // extern "C"
