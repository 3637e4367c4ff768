// The symmetric key management of the built-in providers: "GENERIC-SECRET",
// a secret of any length, and "AES", a key of 16, 24 or 32 bytes, each
// with optional metadata (an alias, a local key identifier, an algorithm
// object identifier and algorithm parameters).  Keys are imported and
// exported, not generated.  The key data begins with the raw bytes the
// providers' ciphers and KDFs read (PROV_SKEY).
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "prov_skey.h"
#include "skeymgmt_tables.h"

#include <cstring>

namespace {

// Imports symmetric keys from a parameter array into one heap struct, hands them back out through
// an export callback, and answers queries about their metadata. Import checks the parameters,
// copies the key bytes and then the metadata, so a key owns all its buffers and a failure at any
// step gives up the whole key through the common free routine. The AES variant wraps the generic
// import and export, adding a length check and a type tag that its export tests. Exports and
// getters lend pointers into the key, which stay good only until it is freed.
enum SkeyType : int { kGeneric = 1, kAes = 2 };

// Owned bytes, or none.
struct Blob {
    // Null means the item is absent; a present but empty item has a non-null pointer and len 0.
    unsigned char *data = nullptr;
    size_t len = 0;

    // A copy of an octet-string entry; false only when memory runs out.
    [[nodiscard]] bool copy(const KVRL_PARAM &p) {
        // At least one byte is allocated, so an item of size 0 still gets a non-null pointer and
        // export, which tests the pointer and not the length, passes it on as an empty string. The
        // old pointer is overwritten without being freed, so copy must start from a Blob that
        // holds nothing.
        data = static_cast<unsigned char *>(KVRL_MALLOC(p.data_size != 0 ? p.data_size : 1));
        if (data == nullptr) {
            return false;
        }
        if (p.data_size != 0) {
            std::memcpy(data, p.data, p.data_size);
        }
        len = p.data_size;
        return true;
    }
    void clear() {
        KVRL_FREE(data);
        data = nullptr;
        len = 0;
    }
};

// Allocated zeroed and without a constructor call, so null pointers and zero lengths are the
// starting state of each field. That lets skey_free take a key at any stage of its import.
struct generic_skey {
    // As the first member it shares its address with the whole struct, so code given the key data
    // can read it as a PROV_SKEY; a field placed before it would break that.
    PROV_SKEY key;  // first: the owned key bytes, wiped when freed
    KVRL_LIB_CTX *libctx;
    int type;
    // Zero-terminated copy, or null when the import gave no alias.
    char *alias;
    Blob local_keyid;
    Blob algorithm_oid;
    Blob algorithm_params;
};

void skey_free(void *keydata) {
    auto *k = static_cast<generic_skey *>(keydata);
    if (k == nullptr) {
        return;
    }
    // The length tells how many bytes to wipe, so it has to match the allocation behind data.
    KVRL_CLEAR_FREE(k->key.data, k->key.length);
    KVRL_FREE(k->alias);
    k->local_keyid.clear();
    k->algorithm_oid.clear();
    k->algorithm_params.clear();
    KVRL_FREE(k);
}

// Where the entries of an import stand.
struct Entries {
    const KVRL_PARAM *raw = nullptr;
    const KVRL_PARAM *alias = nullptr;
    const KVRL_PARAM *keyid = nullptr;
    const KVRL_PARAM *oid = nullptr;
    const KVRL_PARAM *params = nullptr;
};

// Ties each parameter name and expected type to the Entries member that receives it. Decoding and
// the advertised list both use this table, so a new item is added here, in Entries, and in the
// metadata import and export.
constexpr kvrl::params::Field<Entries> kImport[] = {
    kvrl::params::locate<&Entries::raw>(KVRL_SKEY_PARAM_RAW_BYTES, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Entries::alias>(KVRL_SKEY_PARAM_KEY_ALIAS, KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Entries::keyid>(KVRL_SKEY_PARAM_LOCAL_KEYID, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Entries::oid>(KVRL_SKEY_PARAM_ALGORITHM_OID, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Entries::params>(KVRL_SKEY_PARAM_ALGORITHM_PARAMS, KVRL_PARAM_OCTETS),
};
constexpr auto kImportList = kvrl::params::describe(kImport);

// False for an absent entry as well as for one of another type: optional metadata is then skipped,
// while the raw key bytes are required and the import fails.
bool is_octets(const KVRL_PARAM *p) { return p != nullptr && p->data_type == KVRL_PARAM_OCTETS; }

// The metadata of an import, each item only when it is present with its
// type.  An alias must be a text without an embedded zero byte.  False on
// a refused alias or when memory runs out.
[[nodiscard]] bool generic_import_metadata(generic_skey &k, const Entries &e) {
    if (e.alias != nullptr && e.alias->data_type == KVRL_PARAM_UTF8_TEXT && e.alias->data != nullptr) {
        const auto *text = static_cast<const char *>(e.alias->data);
        const size_t n = strnlen(text, e.alias->data_size);
        // The size must not count a terminator: "key1" with size 4 passes, but with size 5 strnlen
        // stops at 4 and the alias is refused.
        if (n != e.alias->data_size) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DATA);
            return false;
        }
        k.alias = static_cast<char *>(KVRL_MALLOC(n + 1));
        if (k.alias == nullptr) {
            return false;
        }
        std::memcpy(k.alias, text, n);
        k.alias[n] = '\0';
    }
    // Stops at the first copy that fails. What was already copied stays in the key, and the caller
    // releases it with skey_free.
    return (!is_octets(e.keyid) || k.local_keyid.copy(*e.keyid)) &&
           (!is_octets(e.oid) || k.algorithm_oid.copy(*e.oid)) &&
           (!is_octets(e.params) || k.algorithm_params.copy(*e.params));
}

// The selection is not consulted: the key bytes are always taken, and a
// key needs at least one of them.
void *generic_skey_import(void *provctx, int, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    Entries e;
    if (!kvrl::params::decode(params, kImport, e, "generic_skey_import_decoder") || !is_octets(e.raw) ||
        e.raw->data == nullptr || e.raw->data_size == 0) {
        return nullptr;
    }
    // Zeroed memory is needed here, because the failure paths below pass a partly filled key to
    // skey_free.
    auto *k = static_cast<generic_skey *>(KVRL_ZALLOC(sizeof(generic_skey)));
    if (k == nullptr) {
        return nullptr;
    }
    k->libctx = kvrl_prov_ctx_get0_libctx(static_cast<PROV_CTX *>(provctx));
    k->type = kGeneric;
    k->key.data = static_cast<unsigned char *>(KVRL_MALLOC(e.raw->data_size));
    if (k->key.data == nullptr) {
        skey_free(k);
        return nullptr;
    }
    std::memcpy(k->key.data, e.raw->data, e.raw->data_size);
    k->key.length = e.raw->data_size;
    if (!generic_import_metadata(*k, e)) {
        skey_free(k);
        return nullptr;
    }
    return k;
}

// Lets the generic import do all the copying, then accepts only 16, 24 or 32 bytes; a 20-byte
// secret is imported first and then freed again. The type changes to kAes only after that check.
void *aes_import(void *provctx, int selection, const KVRL_PARAM params[]) {
    auto *k = static_cast<generic_skey *>(generic_skey_import(provctx, selection, params));
    if (k == nullptr) {
        return nullptr;
    }
    if (k->key.length != 16 && k->key.length != 24 && k->key.length != 32) {
        skey_free(k);
        return nullptr;
    }
    k->type = kAes;
    return k;
}

// The array handed to the callback points into the key: nothing is copied.
int generic_skey_export(void *keydata, int selection, KVRL_CALLBACK cb, void *cbarg) {
    const auto *k = static_cast<const generic_skey *>(keydata);
    if (!kvrl_prov_is_running() || k == nullptr || selection == 0) {
        return 0;
    }
    // Room for the largest export: the raw bytes, four metadata items and the end marker make 6.
    // Another exported item needs a larger array.
    KVRL_PARAM out[6];
    size_t n = 0;
    auto octets = [&](const char *key, const unsigned char *data, size_t len) {
        out[n++] = KVRL_PARAM_make_octet_string(key, const_cast<unsigned char *>(data), len);
    };
    // The two selection bits are independent. A nonzero selection with neither of them still calls
    // the callback, with an array that holds just the end marker.
    if ((selection & KVRL_SKEYMGMT_SELECT_SECRET_KEY) != 0) {
        octets(KVRL_SKEY_PARAM_RAW_BYTES, k->key.data, k->key.length);
    }
    if ((selection & KVRL_SKEYMGMT_SELECT_PARAMETERS) != 0) {
        if (k->alias != nullptr) {
            out[n++] = KVRL_PARAM_make_utf8_string(KVRL_SKEY_PARAM_KEY_ALIAS, k->alias, std::strlen(k->alias));
        }
        if (k->local_keyid.data != nullptr) {
            octets(KVRL_SKEY_PARAM_LOCAL_KEYID, k->local_keyid.data, k->local_keyid.len);
        }
        if (k->algorithm_oid.data != nullptr) {
            octets(KVRL_SKEY_PARAM_ALGORITHM_OID, k->algorithm_oid.data, k->algorithm_oid.len);
        }
        if (k->algorithm_params.data != nullptr) {
            octets(KVRL_SKEY_PARAM_ALGORITHM_PARAMS, k->algorithm_params.data, k->algorithm_params.len);
        }
    }
    out[n] = KVRL_PARAM_make_end();
    // The array lives on this stack frame, so the callback has to copy whatever it wants to keep.
    // Its result becomes the result of the export.
    return kvrl::call_app(cb, static_cast<const KVRL_PARAM *>(out), cbarg);
}

int aes_export(void *keydata, int selection, KVRL_CALLBACK cb, void *cbarg) {
    const auto *k = static_cast<const generic_skey *>(keydata);
    // A key made by the generic import is refused here even if it is 16 bytes long, since the tag
    // decides and not the length. The generic export makes no such test.
    if (k == nullptr || k->type != kAes) {
        return 0;
    }
    return generic_skey_export(keydata, selection, cb, cbarg);
}

// The alias serves as the key identifier. The string still belongs to the key, and null means
// either no key or no alias.
const char *skey_get_key_id(void *keydata) {
    const auto *k = static_cast<const generic_skey *>(keydata);
    return k != nullptr ? k->alias : nullptr;
}

const KVRL_PARAM *skey_imp_settable(void *) { return kImportList.data(); }

// Succeeds for a key without an identifier too, giving null and length 0, so callers must look at
// the outputs and not just the result.
int skey_get_local_keyid(void *keydata, const unsigned char **id, size_t *idlen) {
    const auto *k = static_cast<const generic_skey *>(keydata);
    if (k == nullptr || id == nullptr || idlen == nullptr) {
        return 0;
    }
    *id = k->local_keyid.data;
    *idlen = k->local_keyid.len;
    return 1;
}

int skey_get_algorithm_id(void *keydata, const unsigned char **oid, size_t *oidlen, const unsigned char **params,
                          size_t *paramslen) {
    const auto *k = static_cast<const generic_skey *>(keydata);
    // A pointer and its length count as a request only together: an oid without an oidlen is
    // ignored, and the call fails if the params pair is incomplete too. An item the key lacks
    // comes back as null and 0 with success.
    const bool with_oid = oid != nullptr && oidlen != nullptr;
    const bool with_params = params != nullptr && paramslen != nullptr;
    if (k == nullptr || (!with_oid && !with_params)) {
        return 0;
    }
    if (with_oid) {
        *oid = k->algorithm_oid.data;
        *oidlen = k->algorithm_oid.len;
    }
    if (with_params) {
        *params = k->algorithm_params.data;
        *paramslen = k->algorithm_params.len;
    }
    return 1;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_generic_skeymgmt_functions, (KVRL_FUNC_SKEYMGMT_FREE, &skey_free),
                    (KVRL_FUNC_SKEYMGMT_IMPORT, &generic_skey_import),
                    (KVRL_FUNC_SKEYMGMT_EXPORT, &generic_skey_export),
                    (KVRL_FUNC_SKEYMGMT_GET_KEY_ID, &skey_get_key_id),
                    (KVRL_FUNC_SKEYMGMT_IMP_SETTABLE_PARAMS, &skey_imp_settable),
                    (KVRL_FUNC_SKEYMGMT_GET_LOCAL_KEYID, &skey_get_local_keyid),
                    (KVRL_FUNC_SKEYMGMT_GET_ALGORITHM_ID, &skey_get_algorithm_id));

// Differs from the generic table only in import and export; the free routine and the getters are
// shared because both kinds use the same struct.
KVRL_DISPATCH_TABLE(kvrl_aes_skeymgmt_functions, (KVRL_FUNC_SKEYMGMT_FREE, &skey_free),
                    (KVRL_FUNC_SKEYMGMT_IMPORT, &aes_import), (KVRL_FUNC_SKEYMGMT_EXPORT, &aes_export),
                    (KVRL_FUNC_SKEYMGMT_GET_KEY_ID, &skey_get_key_id),
                    (KVRL_FUNC_SKEYMGMT_IMP_SETTABLE_PARAMS, &skey_imp_settable),
                    (KVRL_FUNC_SKEYMGMT_GET_LOCAL_KEYID, &skey_get_local_keyid),
                    (KVRL_FUNC_SKEYMGMT_GET_ALGORITHM_ID, &skey_get_algorithm_id));
