// Key-management utilities: key data attached to key objects, the cached
// key information, moving a key to another key management through the
// export cache, copying and matching keys held by different providers,
// and generation and import from parameters.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstring>

namespace {

kvrl_pkey_export_entry *entry_at(const KOVREL_SK *cache, int i) {
    return static_cast<kvrl_pkey_export_entry *>(KOVREL_sk_get(cache, i));
}

// Releases the key data before the method, because freeing the data goes through that method. The
// entry owns both: the data it was given and the reference taken when it was added.
void export_entry_free(kvrl_pkey_export_entry *e) {
    if (e == nullptr) {
        return;
    }
    if (e->keymgmt != nullptr) {
        evp_keymgmt_free_keydata(e->keymgmt, e->keydata);
    }
    evp_keymgmt_drop(e->keymgmt);
    KVRL_FREE(e);
}

// Frees key data made here for a method, when there is any.
void free_keydata(const EVP_KEYMGMT *keymgmt, void *keydata) {
    if (keydata != nullptr) {
        evp_keymgmt_free_keydata(keymgmt, keydata);
    }
}

// Search the cache for an export of the key to keymgmt; under the key's
// lock.  hit: a current entry; a stale one ends the search as a miss.
void *cached_current(EVP_PKEY *pkey, const EVP_KEYMGMT *keymgmt, int selection, uint32_t &dirty_seen) {
    // The count is reported even on a miss, so that the caller can tell later whether the key
    // changed while it worked without the lock.
    dirty_seen = pkey->dirty_cnt;
    const kvrl_pkey_export_entry *e = evp_keymgmt_util_find_cached_export(pkey, keymgmt, selection);
    return e != nullptr && e->dirty_cnt == pkey->dirty_cnt ? e->keydata : nullptr;
}

}  // namespace

// Export callback that feeds the exported parameters into another key management. It creates the
// target key data on first use and leaves it in the state, where the caller picks it up and takes
// over its ownership.
int evp_keymgmt_util_try_import(const KVRL_PARAM params[], void *arg) {
    auto *state = static_cast<kvrl_keymgmt_import_state *>(arg);
    // Remembers whether this call created the key data, since only then may a failure free it.
    // Data supplied by the caller or made by an earlier call stays in place.
    bool made = false;
    if (state->keydata == nullptr) {
        state->keydata = evp_keymgmt_new_keydata(state->keymgmt, params);
        if (state->keydata == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
            return 0;
        }
        made = true;
    }
    // An empty parameter list counts as success: the key data exists but there is nothing to
    // import.
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    if (evp_keymgmt_import_keydata(state->keymgmt, state->keydata, state->selection, params)) {
        return 1;
    }
    if (made) {
        evp_keymgmt_free_keydata(state->keymgmt, state->keydata);
        // Cleared so that the caller, which frees whatever the state still holds after a failed
        // export, does not free the data a second time.
        state->keydata = nullptr;
    }
    return 0;
}

int evp_keymgmt_util_export_pkey(const EVP_PKEY *pkey, int selection, KVRL_CALLBACK cb, void *cbarg) {
    if (pkey == nullptr || cb == nullptr || pkey->keymgmt == nullptr || pkey->keydata == nullptr) {
        return 0;
    }
    return evp_keymgmt_export_selection(pkey->keymgmt, pkey->keydata, selection, cb, cbarg);
}

// An entry fits when its selection covers every requested bit. An entry exported with selection 3
// serves a request for 1, but one exported with 1 does not serve a request for 3. Staleness is not
// checked here; cached_current compares the change counts.
kvrl_pkey_export_entry *evp_keymgmt_util_find_cached_export(EVP_PKEY *pkey, const EVP_KEYMGMT *keymgmt, int selection) {
    if (pkey->export_cache == nullptr) {
        return nullptr;
    }
    // Entries are appended, so walking from the end meets the newest first. With fitting entries
    // made at change counts 1 and 2, the one of count 2 is found and the old one stays hidden
    // behind it.
    for (int i = KOVREL_sk_count(pkey->export_cache) - 1; i >= 0; --i) {
        kvrl_pkey_export_entry *e = entry_at(pkey->export_cache, i);
        if (evp_keymgmt_equivalent(e->keymgmt, keymgmt) && (selection & e->selection) == selection) {
            return e;
        }
    }
    return nullptr;
}

// On success the cache owns keydata and holds its own reference to keymgmt. On failure the caller
// still owns keydata and has to free it. Null key data is accepted and adds nothing.
int evp_keymgmt_util_add_cached_export(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *keydata, int selection) {
    if (keydata == nullptr) {
        return 1;
    }
    if (pkey->export_cache == nullptr && (pkey->export_cache = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    auto *e = static_cast<kvrl_pkey_export_entry *>(KVRL_ZALLOC(sizeof(kvrl_pkey_export_entry)));
    if (e == nullptr) {
        return 0;
    }
    e->keymgmt = keymgmt;
    e->keydata = keydata;
    // Stamps the entry with the key's present change count; once the key's count moves on,
    // cached_current treats the entry as a miss.
    e->dirty_cnt = pkey->dirty_cnt;
    e->selection = selection;
    if (KOVREL_sk_append(pkey->export_cache, e) <= 0) {
        KVRL_FREE(e);
        return 0;
    }
    // The reference is taken only after the append succeeded, so the failure path above can free
    // the bare entry without dropping anything.
    evp_keymgmt_hold(keymgmt);
    return 1;
}

// Frees the exported key data too, so pointers obtained from evp_keymgmt_util_export_to_keymgmt
// dangle afterwards, except where that call returned the key's own data.
void evp_keymgmt_util_clear_export_cache(EVP_PKEY *pkey) {
    if (pkey == nullptr || pkey->export_cache == nullptr) {
        return;
    }
    for (int i = 0, n = KOVREL_sk_count(pkey->export_cache); i < n; ++i) {
        export_entry_free(entry_at(pkey->export_cache, i));
    }
    KOVREL_sk_release(pkey->export_cache);
    pkey->export_cache = nullptr;
}

// The result is borrowed in every case: it is either the key's own data or data owned by its
// export cache, so callers must not free it.
void *evp_keymgmt_util_export_to_keymgmt(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, int selection) {
    if (keymgmt == nullptr || pkey->keydata == nullptr) {
        return nullptr;
    }
    if (evp_keymgmt_equivalent(pkey->keymgmt, keymgmt)) {
        return pkey->keydata;
    }
    for (;;) {
        uint32_t dirty_seen = 0;
        {
            kvrl::MutexLock lock(pkey->lock);
            if (void *hit = cached_current(pkey, keymgmt, selection, dirty_seen); hit != nullptr) {
                return hit;
            }
        }
        // Moving a key needs an export function on the source side and a target that goes by one
        // of the source's names; otherwise the answer is null without an error raised here.
        if (pkey->keymgmt->export_keydata == nullptr || !EVP_KEYMGMT_has_name(pkey->keymgmt, keymgmt->h.type_name)) {
            return nullptr;
        }
        // The export runs without the lock: the provider may take its time.
        kvrl_keymgmt_import_state state{keymgmt, nullptr, selection};
        if (!evp_keymgmt_export_selection(pkey->keymgmt, pkey->keydata, selection, evp_keymgmt_util_try_import,
                                          &state)) {
            free_keydata(keymgmt, state.keydata);
            return nullptr;
        }
        // Held to the end of the iteration, so that the second lookup, the comparison of the
        // counts and the append form one step. Otherwise two threads could both miss and both add
        // an export.
        kvrl::MutexLock lock(pkey->lock);
        uint32_t dirty_now = 0;
        if (void *hit = cached_current(pkey, keymgmt, selection, dirty_now); hit != nullptr) {
            // Another task added its export meanwhile: the first one stays.
            free_keydata(keymgmt, state.keydata);
            return hit;
        }
        // If the count was 4 at the first lookup and is 5 now, the export may hold the old key. It
        // is discarded and the loop starts over with the new count.
        if (dirty_now != dirty_seen) {
            // The key changed during the export: what was exported is stale.
            free_keydata(keymgmt, state.keydata);
            continue;
        }
        if (!evp_keymgmt_util_add_cached_export(pkey, keymgmt, state.keydata, selection)) {
            free_keydata(keymgmt, state.keydata);
            return nullptr;
        }
        return state.keydata;
    }
}

namespace {

// Reads bits, security bits and category and the largest output from the
// key data into the key object's cache; the cache stays as it was when the
// provider answers no (false).
bool read_key_info(EVP_PKEY *pkey) {
    int bits = 0;
    int security_bits = 0;
    // Unlike the other values this one starts at -1, so a provider that succeeds without reporting
    // a category leaves -1 in the cache rather than 0.
    int security_category = -1;
    int size = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int(KVRL_PKEY_PARAM_BITS, &bits),
                           KVRL_PARAM_make_int(KVRL_PKEY_PARAM_SECURITY_BITS, &security_bits),
                           KVRL_PARAM_make_int(KVRL_PKEY_PARAM_SECURITY_CATEGORY, &security_category),
                           KVRL_PARAM_make_int(KVRL_PKEY_PARAM_MAX_SIZE, &size), KVRL_PARAM_make_end()};
    if (evp_keymgmt_read_params(pkey->keymgmt, pkey->keydata, params)) {
        pkey->cache_bits = bits;
        pkey->cache_security_bits = security_bits;
        pkey->cache_security_category = security_category;
        pkey->cache_max_size = size;
        return true;
    }
    return false;
}

// Types the key object by the method and hands it the key data.
bool attach_keydata(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *keydata) {
    // Ownership passes to the key object only on success. On false the key data was not attached
    // and the caller still has to free it.
    if (pkey == nullptr || keymgmt == nullptr || keydata == nullptr || !EVP_PKEY_set_type_by_keymgmt(pkey, keymgmt)) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return false;
    }
    pkey->keydata = keydata;
    return true;
}

}  // namespace

// Called after key data was attached or changed. It takes no lock, in contrast to
// evp_pkey_settle_key_info, so the key object should not yet be in use by other threads.
void evp_keymgmt_util_refresh_key_info(EVP_PKEY *pkey) {
    if (pkey->keydata == nullptr) {
        return;
    }
    // A read that failed (the provider short of memory, say) is tried again
    // at the first ask: left as it was, a key just made would report no
    // size for good.
    pkey->info_pending.store(read_key_info(pkey) ? 0 : 1, std::memory_order_release);
}

void evp_pkey_settle_key_info(const EVP_PKEY *pkey) {
    if (pkey == nullptr || pkey->info_pending.load(std::memory_order_acquire) == 0) {
        return;
    }
    // The first ask fills the cache on a key that may already be shared:
    // the fields are written under the lock before the flag drops, and a
    // reader that sees the flag down sees them.
    auto *pk = const_cast<EVP_PKEY *>(pkey);
    kvrl::MutexLock lock(pk->lock);
    // Checked again under the lock, because another thread may have filled the cache between the
    // first test and here. The lock already orders this read, so relaxed is enough.
    if (pk->info_pending.load(std::memory_order_relaxed) != 0) {
        // A key object without key data has nothing to read and counts as done, which drops the
        // flag.
        const bool read = pk->keydata == nullptr || read_key_info(pk);
        pk->info_pending.store(read ? 0 : 1, std::memory_order_release);
    }
}

int evp_keymgmt_util_assign_pkey(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *keydata) {
    if (!attach_keydata(pkey, keymgmt, keydata)) {
        return 0;
    }
    evp_keymgmt_util_refresh_key_info(pkey);
    return 1;
}

// On failure the new key object is released but keydata is not, so it remains with the caller. On
// success the returned key object owns it.
EVP_PKEY *evp_keymgmt_util_wrap_keydata(EVP_KEYMGMT *keymgmt, void *keydata) {
    if (keymgmt == nullptr || keydata == nullptr) {
        return nullptr;
    }
    EVP_PKEY *pkey = EVP_PKEY_new();
    if (pkey == nullptr || !evp_keymgmt_util_assign_pkey(pkey, keymgmt, keydata)) {
        EVP_PKEY_release(pkey);
        return nullptr;
    }
    return pkey;
}

// Frees the key data itself on each failure after its creation, so a null result leaves the caller
// nothing to clean up. A non-null result is already owned by pkey and is returned only for
// convenience.
void *evp_keymgmt_util_build_from_params(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, int selection,
                                         const KVRL_PARAM params[]) {
    void *keydata = evp_keymgmt_new_keydata(keymgmt, params);
    if (keydata == nullptr || !evp_keymgmt_import_keydata(keymgmt, keydata, selection, params) ||
        !evp_keymgmt_util_assign_pkey(pkey, keymgmt, keydata)) {
        free_keydata(keymgmt, keydata);
        return nullptr;
    }
    return keydata;
}

int evp_keymgmt_util_has_selection(const EVP_PKEY *pkey, int selection) {
    if (pkey == nullptr || pkey->keymgmt == nullptr) {
        return 0;
    }
    return evp_keymgmt_holds(pkey->keymgmt, pkey->keydata, selection);
}

// A failed assignment frees the generated data here, since no key object took it over. On success
// pkey owns the returned pointer.
void *evp_keymgmt_util_generate(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *genctx, KVRL_CALLBACK cb, void *cbarg) {
    void *keydata = evp_keymgmt_gen(keymgmt, genctx, cb, cbarg);
    if (keydata != nullptr && !evp_keymgmt_util_assign_pkey(pkey, keymgmt, keydata)) {
        evp_keymgmt_free_keydata(keymgmt, keydata);
        return nullptr;
    }
    return keydata;
}

// Returns 2 for a mandatory digest, 1 for a default one, -2 when the provider named neither and 0
// when the parameters could not be read. mdname is written only for 1 and 2.
int evp_keymgmt_util_default_digest_name(const EVP_KEYMGMT *keymgmt, void *keydata, char *mdname, size_t mdname_sz) {
    char mddefault[100] = {};
    char mdmandatory[100] = {};
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_DEFAULT_DIGEST, mddefault, sizeof mddefault),
        KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_MANDATORY_DIGEST, mdmandatory, sizeof mdmandatory),
        KVRL_PARAM_make_end()};
    if (!evp_keymgmt_read_params(keymgmt, keydata, params)) {
        return 0;
    }
    const char *answer = nullptr;
    int result = -2;
    // A value that was set but is empty names no digest: "UNDEF".
    if (KVRL_PARAM_was_set(&params[1])) {
        // The mandatory digest is tested first, so it wins when a provider reports both.
        answer = mdmandatory[0] != '\0' ? mdmandatory : "UNDEF";
        result = 2;
    } else if (KVRL_PARAM_was_set(&params[0])) {
        answer = mddefault[0] != '\0' ? mddefault : "UNDEF";
        result = 1;
    } else {
        return -2;
    }
    KOVREL_str_copy_bounded(mdname, answer, mdname_sz);
    return result;
}

// A provider may name a different algorithm for an operation than the key type itself. Without
// such a function, or when it returns null, the key management's type name is used.
const char *evp_keymgmt_util_operation_name(const EVP_KEYMGMT *keymgmt, int op_id) {
    if (keymgmt == nullptr) {
        return nullptr;
    }
    if (keymgmt->query_operation_name != nullptr) {
        if (const char *name = kvrl::call_app(keymgmt->query_operation_name, op_id); name != nullptr) {
            return name;
        }
    }
    return keymgmt->h.type_name;
}

int evp_keymgmt_util_copy(EVP_PKEY *to, const EVP_PKEY *from, int selection) {
    if (from == nullptr || from->keydata == nullptr) {
        return 0;
    }
    // A target that has no key management yet takes on the source's; it is typed further down,
    // once the key data exists.
    EVP_KEYMGMT *to_keymgmt = to->keymgmt != nullptr ? to->keymgmt : from->keymgmt;
    void *to_keydata = to->keydata;
    void *made = nullptr;
    // Direct duplication works only within one key management and into an empty target. A target
    // that already has key data, for example parameters to be completed, goes through export and
    // import, which adds to the existing data.
    if (to_keymgmt == from->keymgmt && to_keymgmt->dup != nullptr && to_keydata == nullptr) {
        made = evp_keymgmt_copy_keydata(to_keymgmt, from->keydata, selection);
        if (made == nullptr) {
            return 0;
        }
    } else {
        if (!EVP_KEYMGMT_has_name(to_keymgmt, from->keymgmt->h.type_name)) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES);
            return 0;
        }
        kvrl_keymgmt_import_state state{to_keymgmt, to_keydata, selection};
        if (!evp_keymgmt_export_selection(from->keymgmt, from->keydata, selection, evp_keymgmt_util_try_import,
                                          &state)) {
            // When the target brought its own key data, the state holds that same pointer, which
            // still belongs to the target and must not be freed here.
            if (to_keydata == nullptr) {
                free_keydata(to_keymgmt, state.keydata);
            }
            return 0;
        }
        if (to_keydata == nullptr) {
            made = state.keydata;
        }
    }
    if (to->keymgmt == nullptr && !EVP_PKEY_set_type_by_keymgmt(to, to_keymgmt)) {
        free_keydata(to_keymgmt, made);
        return 0;
    }
    // Stays null when the import went into the target's existing data, whose pointer has not
    // changed.
    if (made != nullptr) {
        to->keydata = made;
    }
    evp_keymgmt_util_refresh_key_info(to);
    return 1;
}

// Returns the provider's comparison result when both keys have data, -1 for different key types
// and -2 when no key management can compare them. Two null keys, or two keys without data, match
// with 1; if only one is missing the answer is 0.
int evp_keymgmt_util_match(const EVP_PKEY *pk1, const EVP_PKEY *pk2, int selection) {
    if (pk1 == nullptr && pk2 == nullptr) {
        return 1;
    }
    if (pk1 == nullptr || pk2 == nullptr) {
        return 0;
    }
    EVP_KEYMGMT *keymgmt1 = pk1->keymgmt;
    EVP_KEYMGMT *keymgmt2 = pk2->keymgmt;
    void *keydata1 = pk1->keydata;
    void *keydata2 = pk2->keydata;
    if (keymgmt1 != keymgmt2) {
        if (keymgmt1 != nullptr && keymgmt2 != nullptr &&
            !EVP_KEYMGMT_has_name(keymgmt1, EVP_KEYMGMT_get0_type_name(keymgmt2))) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_DIFFERENT_KEY_TYPES);
            return -1;
        }
        bool settled = false;
        // The first key is moved to the second's key management if that one can compare. Only if
        // this fails is the opposite direction tried below.
        if (keymgmt2 != nullptr && keymgmt2->match != nullptr) {
            // With no data to move, switching the method is enough; the null checks at the end
            // then decide the result.
            if (keydata1 == nullptr) {
                keymgmt1 = keymgmt2;
                settled = true;
            } else if (void *moved =
                           evp_keymgmt_util_export_to_keymgmt(const_cast<EVP_PKEY *>(pk1), keymgmt2, selection);
                       moved != nullptr) {
                keymgmt1 = keymgmt2;
                keydata1 = moved;
                settled = true;
            }
        }
        if (!settled) {
            if (keymgmt1 == nullptr || keymgmt1->match == nullptr) {
                return -2;
            }
            if (keydata2 != nullptr) {
                // The exported data lands in the key's cache, so repeated comparisons can reuse it
                // and nothing is freed here. The const is cast away for that cache, which changes
                // without altering the key.
                keydata2 = evp_keymgmt_util_export_to_keymgmt(const_cast<EVP_PKEY *>(pk2), keymgmt1, selection);
                if (keydata2 == nullptr) {
                    return -2;
                }
            }
            keymgmt2 = keymgmt1;
        }
    }
    if (keydata1 == nullptr && keydata2 == nullptr) {
        return 1;
    }
    if (keydata1 == nullptr || keydata2 == nullptr) {
        return 0;
    }
    return evp_keymgmt_compare_keydata(keymgmt1, keydata1, keydata2, selection);
}
