// The store framework's records: store loaders (fetched by URI scheme from
// the providers' store tables), store contexts over an opened location,
// info objects and search criteria, and the object callback through which
// a loader's objects become infos.
#pragma once

#include <kovrel/store.h>

#include "internal/passphrase.h"

#include <atomic>
#include <cstdint>

namespace kvrl::store {

// What an info holds (KVRL_STORE_INFO_*), the numbers the application sees.
enum class InfoType : int {
    kNone = 0,
    kName = KVRL_STORE_INFO_NAME,
    kParams = KVRL_STORE_INFO_PARAMS,
    kPubkey = KVRL_STORE_INFO_PUBKEY,
    kPkey = KVRL_STORE_INFO_PKEY,
    kCert = KVRL_STORE_INFO_CERT,
    kCrl = KVRL_STORE_INFO_CRL,
    kSkey = KVRL_STORE_INFO_SKEY,
};

// What a loader says it found (the "type" of its object parameters,
// KVRL_OBJECT_*).  The two numberings differ from 3 on, so they meet only
// through the conversions below.
enum class ObjectType : int {
    kUnknown = 0,
    kName = 1,
    kKey = 2,
    kCert = 3,
    kCrl = 4,
    kSkey = 5,
};

// A store info type from the application (0 to 7), else false.
[[nodiscard]] constexpr bool info_type_from_int(int v, InfoType *out) {
    if (v < 0 || v > KVRL_STORE_INFO_SKEY) {
        return false;
    }
    *out = static_cast<InfoType>(v);
    return true;
}
// A loader's object type (0 to 5), else false.
[[nodiscard]] constexpr bool object_type_from_int(int v, ObjectType *out) {
    if (v < 0 || v > static_cast<int>(ObjectType::kSkey)) {
        return false;
    }
    *out = static_cast<ObjectType>(v);
    return true;
}
// The info type an object of a known kind becomes; keys are told apart by
// what they hold, so a key gives kNone here.
constexpr InfoType info_type_of(ObjectType t) {
    switch (t) {
    case ObjectType::kName:
        return InfoType::kName;
    case ObjectType::kCert:
        return InfoType::kCert;
    case ObjectType::kCrl:
        return InfoType::kCrl;
    case ObjectType::kSkey:
        return InfoType::kSkey;
    default:
        return InfoType::kNone;
    }
}

}  // namespace kvrl::store

struct kvrl_store_loader_st {
    KVRL_PROVIDER *prov;  // one reference
    int scheme_id;        // name number of the scheme
    const char *propdef;  // borrowed from the algorithm entry
    const char *description;
    int counted;  // built for a fetch without the store
    std::atomic<int32_t> refcnt;
    KVRL_FUNC_store_open_fn open;
    KVRL_FUNC_store_attach_fn attach;
    KVRL_FUNC_store_settable_ctx_params_fn settable_ctx_params;
    KVRL_FUNC_store_set_ctx_params_fn set_ctx_params;
    KVRL_FUNC_store_load_fn load;
    KVRL_FUNC_store_eof_fn eof;
    KVRL_FUNC_store_close_fn closefn;
    KVRL_FUNC_store_export_object_fn export_object;
    KVRL_FUNC_store_delete_fn delete_fn;
    KVRL_FUNC_store_open_ex_fn open_ex;
};

struct kvrl_store_info_st {
    kvrl::store::InfoType type;
    void *object;       // owned; the name text for names
    char *description;  // names only, owned, or null
};

struct kvrl_store_search_st {
    int search_type;
    const void *name;  // X509_NAME, borrowed
    const ASN1_INTEGER *serial;
    const EVP_MD *digest;
    const unsigned char *string;
    size_t stringlength;
};

struct kvrl_store_ctx_st {
    KVRL_STORE_LOADER *loader;
    KVRL_STORE_LOADER *fetched_loader;  // the reference close gives back
    void *loader_ctx;
    KVRL_STORE_post_process_info_fn post_process;
    void *post_process_data;
    kvrl::store::InfoType expected_type;
    char *properties;
    int loading;
    int error_flag;
    KOVREL_SK *cached_info;  // of KVRL_STORE_INFO, first in first out
    kvrl_passphrase_data pwdata;
};

// ---- Loaders ---------------------------------------------------------------

int kvrl_store_loader_get_number(const KVRL_STORE_LOADER *loader);
int kvrl_store_loader_store_cache_flush(KVRL_LIB_CTX *libctx);
int kvrl_store_loader_store_remove_all_provided(const KVRL_PROVIDER *prov);
// The provider context of the loader's provider (null without one).
void *kvrl_store_loader_provctx(const KVRL_STORE_LOADER *loader);
// The forms of the framework's callbacks that the loader's provider gets:
// the functions themselves for a built-in provider, the calling opener's
// entries (68k entries for a 68k loader) for an application's; null when
// the opener has none.
KVRL_CALLBACK kvrl_store_handed_object_cb(const KVRL_STORE_LOADER *loader);
KVRL_PASSPHRASE_CALLBACK kvrl_store_handed_pw_cb(const KVRL_STORE_LOADER *loader);

// ---- Results ---------------------------------------------------------------

// The object callback's argument: the slot for one info and the context.
struct kvrl_store_load_result {
    KVRL_STORE_INFO *info;
    KVRL_STORE_CTX *ctx;
};

// The object callback of every load: the parameters describing one object
// become an info in the result's slot (or, for a PKCS#12 input, infos in
// the context's cache).  1 when the slot was filled, else 0.
int kvrl_store_handle_load_result(const KVRL_PARAM params[], void *arg);

// An info of the type holding obj, or null (the object stays the caller's).
KVRL_STORE_INFO *kvrl_store_info_new(kvrl::store::InfoType type, void *obj);

namespace kvrl::store {

// The certificate, CRL and PKCS#12 interpretations and what they need of
// the X.509 records, together in store_x509.cpp.  Each returns 1 with
// *info set when it made one, 1 with *info null when the bytes are not of
// its kind, and 0 when it failed outright (errors queued).
int interpret_certificate(KVRL_LIB_CTX *libctx, const char *propq, const char *data_type, const unsigned char *der,
                          size_t len, ObjectType known, KVRL_STORE_INFO **info);
int interpret_crl(KVRL_LIB_CTX *libctx, const char *propq, const unsigned char *der, size_t len, ObjectType known,
                  KVRL_STORE_INFO **info);
int interpret_pkcs12(KVRL_STORE_CTX *ctx, KVRL_LIB_CTX *libctx, const char *propq, const unsigned char *der, size_t len,
                     KVRL_STORE_INFO **info);
// Releases a certificate or CRL an info holds.
void free_certificate(void *cert);
void free_crl(void *crl);
// The DER of a name for the "subject" and "name" search parameters: 1 with
// a new block, or 0 (errors queued).
int name_to_der(const void *name, unsigned char **der, int *len);

}  // namespace kvrl::store
