// The envelope layer's key records: the key object (EVP_PKEY), the
// key-management method (EVP_KEYMGMT) and the public-key operation context
// (EVP_PKEY_CTX), with the internal calls that join them.
//
// A key object is blank (type 0, no key management), legacy (a type and a
// legacy method, its legacy key possibly still null) or provider-backed (a
// key management, its key data possibly still null).  Around its origin it
// keeps the export cache (copies of the key made for other key-management
// methods, each tagged with the dirty count it was made at) and the legacy
// cache (a legacy copy of a provider-backed key).  Its lock guards the two
// caches and the dirty count; the origin and the type are not locked.
//
// Method records.  The store-side reference calls (the kind's up-ref and
// free) always count; the library's own holders (key objects, contexts,
// export-cache entries) use them, so a method lives while the library
// holds it.  The public add-ref and release count only records of the
// counted flag (built for one fetch); a store-held record handed to an
// application is borrowed and lives as long as the store keeps it.
#pragma once

#include <kovrel/ex_data.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>

#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct kvrl_pkey_mac_copy;

// The key object, fields in order.
struct evp_pkey_st {
    int32_t type;       // legacy type id; 0 none, -1 a provider type without legacy method
    int32_t save_type;  // the id as last requested by a set-type call (0 when set by name or method)
    const EVP_PKEY_LEGACY_ASN1_METHOD *legacy_meth;  // set only for legacy and typed-empty objects
    void *legacy_key;                                // the legacy origin, freed through legacy_meth
    void *legacy_cache;                              // a downgraded copy of a provider-backed key
    std::atomic<int32_t> refcnt;
    kvrl::sys::Mutex *lock;   // the two caches and the dirty count
    KOVREL_SK *attributes;    // of X509_ATTRIBUTE (PKCS#8 attributes), or null
    int32_t save_parameters;  // 1 at creation
    uint32_t flags;           // KVRL_PKEY_FLAG_FOREIGN
    CRYPTO_EXTRA_DATA ex_data;
    EVP_KEYMGMT *keymgmt;     // the provider origin's method (held)
    void *keydata;            // the provider origin's key data, freed through keymgmt
    uint32_t dirty_cnt;       // moves under the lock at every EVP_PKEY_set_params
    KOVREL_SK *export_cache;  // of kvrl_pkey_export_entry, oldest first; null until the first entry
    uint32_t dirty_cnt_copy;  // the legacy key's own dirty count at the last export into the cache
    int32_t cache_bits;
    int32_t cache_security_bits;
    int32_t cache_security_category;  // -1: none reported
    int32_t cache_max_size;
    kvrl_pkey_mac_copy *mac_copy;  // the MAC key getters' copies of the raw key, newest first
    // 1: the four cache_ values above are still to be read from the key
    // data (the read at attaching failed; see evp_pkey_settle_key_info).
    std::atomic<uint8_t> info_pending;
};

// A copy of a MAC key's raw bytes handed out by the MAC key getters, tagged
// with the dirty count it was read at.  A newer copy never replaces an
// older one: pointers already handed out stay valid until the key data is
// released.
struct kvrl_pkey_mac_copy {
    kvrl_pkey_mac_copy *older;
    uint32_t dirty_cnt;
    size_t len;
    unsigned char *bytes;  // len bytes, in the same allocation
};

// The legacy key uses a method other than the built-in one of its type.
inline constexpr uint32_t KVRL_PKEY_FLAG_FOREIGN = 0x80000000u;

// One entry of the export cache.
struct kvrl_pkey_export_entry {
    EVP_KEYMGMT *keymgmt;  // held
    void *keydata;         // freed through keymgmt
    uint32_t dirty_cnt;    // the key object's dirty count at the export
    int selection;
};

// The key-management method's header: the fields of every fetched record
// (its no_store flag is the counted flag) with the legacy type id after
// the flag.
struct kvrl_evp_keymgmt_head {
    int name_id;
    int no_store;
    int legacy_type;  // the first legacy id one of the names maps to, 0 when none
    char *type_name;
    const char *description;
    KVRL_PROVIDER *prov;
    std::atomic<int32_t> refcnt;
};

// The key-management method: its header, then the provider's functions.
struct evp_keymgmt_st {
    kvrl_evp_keymgmt_head h;
    void *(*new_keydata)(void *provctx);                                               // 1
    void *(*new_ex)(void *provctx, const KVRL_PARAM params[]);                         // 17
    void (*free_keydata)(void *keydata);                                               // 10
    int (*get_params)(void *keydata, KVRL_PARAM params[]);                             // 11
    const KVRL_PARAM *(*gettable_params)(void *provctx);                               // 12
    int (*set_params)(void *keydata, const KVRL_PARAM params[]);                       // 13
    const KVRL_PARAM *(*settable_params)(void *provctx);                               // 14
    void *(*gen_init)(void *provctx, int selection, const KVRL_PARAM params[]);        // 2
    int (*gen_set_template)(void *genctx, void *templ);                                // 3
    int (*gen_get_params)(void *genctx, KVRL_PARAM params[]);                          // 15
    const KVRL_PARAM *(*gen_gettable_params)(void *genctx, void *provctx);             // 16
    int (*gen_set_params)(void *genctx, const KVRL_PARAM params[]);                    // 4
    const KVRL_PARAM *(*gen_settable_params)(void *genctx, void *provctx);             // 5
    void *(*gen)(void *genctx, KVRL_CALLBACK cb, void *cbarg);                         // 6
    void (*gen_cleanup)(void *genctx);                                                 // 7
    void *(*load)(const void *reference, size_t reference_sz);                         // 8
    const char *(*query_operation_name)(int operation_id);                             // 20
    int (*has)(const void *keydata, int selection);                                    // 21
    int (*validate)(const void *keydata, int selection, int checktype);                // 22
    int (*match)(const void *keydata1, const void *keydata2, int selection);           // 23
    int (*import)(void *keydata, int selection, const KVRL_PARAM params[]);            // 40
    const KVRL_PARAM *(*import_types)(int selection);                                  // 41
    const KVRL_PARAM *(*import_types_ex)(void *provctx, int selection);                // 45
    int (*export_keydata)(void *keydata, int selection, KVRL_CALLBACK cb, void *arg);  // 42
    const KVRL_PARAM *(*export_types)(int selection);                                  // 43
    const KVRL_PARAM *(*export_types_ex)(void *provctx, int selection);                // 46
    void *(*dup)(const void *keydata, int selection);                                  // 44
};

// The public-key operation context.  One operation at a time: its code,
// and, by the code's group, either a fetched operation method with the
// provider's context for it (the kind of the method follows from the
// group: evp_pkey_ctx_op_kind) or, for generation, the key management's
// generation context in the method's place.
struct evp_pkey_ctx_st {
    int32_t operation;  // EVP_PKEY_OP_*, 0 none
    KVRL_LIB_CTX *libctx;
    char *propquery;       // owned
    const char *keytype;   // borrowed: a static object name, the key management's name or the caller's text
    EVP_KEYMGMT *keymgmt;  // held
    union {
        void *op_method;  // held through the kind of the operation's group
        void *genctx;     // generation only: finished through keymgmt
    };
    void *algctx;       // the provider's operation context, freed through the method
    char *cached_name;  // "distid" or "hexdistid" when the identifier came by name
    unsigned char *cached_id;
    uint32_t cached_id_len;
    uint32_t cache_flags;  // KVRL_PKEY_CTX_ID_CACHED
    void *app_data;
    EVP_PKEY_gen_cb pkey_gencb;
    int *keygen_info;  // borrowed, while a generation runs
    int keygen_info_count;
    int legacy_keytype;  // -1 when the key type has none
    EVP_PKEY *pkey;      // held
    EVP_PKEY *peerkey;   // held
    void *data;
    BIGNUM *rsa_pubexp;  // owned
};

inline constexpr uint32_t KVRL_PKEY_CTX_ID_CACHED = 0x80000000u;

// ---- Key objects -------------------------------------------------------

// Types a key object (pkey null: only whether the type is known): by the
// legacy id, by name (len -1: the whole string) or by a key management.
// 1, or 0 with "internal error" (a type together with a method) or
// "unsupported algorithm".  The object loses its previous key data first.
int pkey_set_type(EVP_PKEY *pkey, int type, const char *name, int len, EVP_KEYMGMT *keymgmt);
// Frees the origin, both caches and the MAC key copies and leaves the
// object blank (extra data, attributes, lock, count and saved type stay).
void evp_pkey_release_key_data(EVP_PKEY *pkey);
// Frees only the legacy key or the legacy cache.
void evp_pkey_release_legacy(EVP_PKEY *pkey);
// Key data of the key for a key management: *keymgmt (null: chosen by a
// key context for the key in libctx, handed back through the slot), or
// null.  The slot's reference passes in; on success the slot holds the
// method settled on (with a reference), on failure the slot is null and
// the reference given back.  The key data belongs to the key object.
void *evp_pkey_export_to_keymgmt(EVP_PKEY *pkey, KVRL_LIB_CTX *libctx, EVP_KEYMGMT **keymgmt, const char *propq);
// Makes or refills *dest as a legacy copy of a provider-backed source; 1
// or 0.
int evp_pkey_copy_downgraded(EVP_PKEY **dest, const EVP_PKEY *src);
// The legacy key structure of any key object (origin or cached copy),
// borrowed; null when there is none.
void *evp_pkey_get_legacy_view(EVP_PKEY *pkey);
// A legacy type id for a key type name, 0 when none; a name for an id,
// null when none.
int evp_pkey_name_to_type_id(const char *name);
const char *evp_pkey_type_id_to_name(int type);

// A key object of a raw private or public key: built from data on a
// context for the type (name, else the short name of the legacy id), else
// through the legacy method's raw-key setter.  null on failure.
EVP_PKEY *new_raw_key_int(KVRL_LIB_CTX *libctx, const char *name, const char *propq, int type, const unsigned char *key,
                          size_t len, int priv);
// A CMAC key object of the key bytes and the cipher (e must be null).
EVP_PKEY *new_cmac_key_int(const ENGINE *e, const unsigned char *key, size_t len, const EVP_CIPHER *cipher);

// ---- Key-management methods (the provider-call wrappers) ---------------

extern const kvrl_method_kind kvrl_evp_keymgmt_kind;
void *keymgmt_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int keymgmt_store_add_ref(void *keymgmt);
void keymgmt_store_release(void *keymgmt);

// The library's own holds on a method record: counted whatever its flag.
// A fetch hands the library a reference that must go back, and a
// provider's deactivation takes its records out of the store while keys,
// contexts and caches still hold them: counted, such a record is freed
// when its last holder lets go, neither earlier nor never.
inline void evp_keymgmt_hold(EVP_KEYMGMT *keymgmt) {
    if (keymgmt != nullptr) {
        (void)keymgmt_store_add_ref(keymgmt);
    }
}
inline void evp_keymgmt_drop(EVP_KEYMGMT *keymgmt) {
    if (keymgmt != nullptr) {
        keymgmt_store_release(keymgmt);
    }
}

// A fetch whose reference is the library's own (dropped with
// evp_keymgmt_drop): from every activated provider of libctx, or from one
// provider in its context.
EVP_KEYMGMT *evp_keymgmt_fetch_held(KVRL_LIB_CTX *libctx, const char *name, const char *propq);
EVP_KEYMGMT *evp_keymgmt_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);
int evp_keymgmt_get_name_id(const EVP_KEYMGMT *keymgmt);
int evp_keymgmt_get_legacy_type(const EVP_KEYMGMT *keymgmt);
// Whether two methods serve the same algorithm of the same provider.
bool evp_keymgmt_equivalent(const EVP_KEYMGMT *a, const EVP_KEYMGMT *b);

void *evp_keymgmt_new_keydata(const EVP_KEYMGMT *keymgmt, const KVRL_PARAM params[]);
void evp_keymgmt_free_keydata(const EVP_KEYMGMT *keymgmt, void *keydata);
int evp_keymgmt_read_params(const EVP_KEYMGMT *keymgmt, void *keydata, KVRL_PARAM params[]);
int evp_keymgmt_write_params(const EVP_KEYMGMT *keymgmt, void *keydata, const KVRL_PARAM params[]);
void *evp_keymgmt_gen_begin(const EVP_KEYMGMT *keymgmt, int selection, const KVRL_PARAM params[]);
int evp_keymgmt_gen_use_template(const EVP_KEYMGMT *keymgmt, void *genctx, void *templ);
int evp_keymgmt_gen_fetch_params(const EVP_KEYMGMT *keymgmt, void *genctx, KVRL_PARAM params[]);
int evp_keymgmt_gen_put_params(const EVP_KEYMGMT *keymgmt, void *genctx, const KVRL_PARAM params[]);
void *evp_keymgmt_gen(const EVP_KEYMGMT *keymgmt, void *genctx, KVRL_CALLBACK cb, void *cbarg);
void evp_keymgmt_gen_finish(const EVP_KEYMGMT *keymgmt, void *genctx);
void *evp_keymgmt_load_reference(const EVP_KEYMGMT *keymgmt, const void *reference, size_t reference_sz);
int evp_keymgmt_has_load(const EVP_KEYMGMT *keymgmt);
int evp_keymgmt_holds(const EVP_KEYMGMT *keymgmt, void *keydata, int selection);
// 1 valid, 0 invalid, -1 the provider cannot check this; -2 when the
// method has no validate function (nothing was checked).
int evp_keymgmt_check_keydata(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, int checktype);
int evp_keymgmt_compare_keydata(const EVP_KEYMGMT *keymgmt, const void *keydata1, const void *keydata2, int selection);
int evp_keymgmt_import_keydata(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, const KVRL_PARAM params[]);
const KVRL_PARAM *evp_keymgmt_import_type_list(const EVP_KEYMGMT *keymgmt, int selection);
int evp_keymgmt_export_selection(const EVP_KEYMGMT *keymgmt, void *keydata, int selection, KVRL_CALLBACK cb,
                                 void *cbarg);
// The form of a callback that the provider function fn of keymgmt gets:
// the library's own callbacks (the export into another key management,
// the generation progress bridge, the raw-key reader, the parameter
// copier) reach an
// application's provider as the calling opener's entries of them (their
// 68k entries when fn is 68k code), which the provider calls with no data
// base installed; null when the opener has no entries.  Anything else (a
// built-in provider, an application's own callback) passes as it is.
KVRL_CALLBACK evp_keymgmt_handed_callback(const EVP_KEYMGMT *keymgmt, const void *fn, KVRL_CALLBACK cb);
const KVRL_PARAM *evp_keymgmt_export_type_list(const EVP_KEYMGMT *keymgmt, int selection);
void *evp_keymgmt_copy_keydata(const EVP_KEYMGMT *keymgmt, const void *keydata, int selection);

// ---- Key-exchange methods -----------------------------------------------

void *evp_keyexch_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int evp_keyexch_store_add_ref(void *exchange);
void evp_keyexch_store_release(void *exchange);
// A fetch whose reference is the library's own (dropped with the store's
// release), from one provider in its context.
EVP_KEYEXCH *evp_keyexch_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);
int evp_keyexch_name_id(const EVP_KEYEXCH *exchange);

// ---- KEM and asymmetric-cipher methods ------------------------------------

void *evp_kem_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int evp_kem_store_add_ref(void *kem);
void evp_kem_store_release(void *kem);
// A fetch whose reference is the library's own (dropped with the store's
// release), from one provider in its context.
EVP_KEM *evp_kem_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);
int evp_kem_name_id(const EVP_KEM *kem);

void *evp_asym_cipher_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int evp_asym_cipher_store_add_ref(void *cipher);
void evp_asym_cipher_store_release(void *cipher);
EVP_ASYM_CIPHER *evp_asym_cipher_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);
int evp_asym_cipher_name_id(const EVP_ASYM_CIPHER *cipher);
// Sets the context up for EVP_PKEY_OP_ENCRYPT or EVP_PKEY_OP_DECRYPT: 1, 0,
// or -2 (a null context, or no init function).
int evp_pkey_asym_cipher_init(EVP_PKEY_CTX *ctx, int operation, const KVRL_PARAM params[]);
// Decrypts in into a new buffer (*outp, *outlenp; KVRL_CLEAR_FREE gives it
// back), of expected_outlen bytes unless 0: 1; 0 when the decryption fails
// or its length differs ("EVP lib", *outp null, nothing left in memory);
// -1 when the length query or the allocation fails.
int evp_pkey_decrypt_alloc(EVP_PKEY_CTX *ctx, unsigned char **outp, size_t *outlenp, size_t expected_outlen,
                           const unsigned char *in, size_t inlen);

// ---- Key-management utilities ------------------------------------------

// The state of an export into another method (the export callback's
// argument).
struct kvrl_keymgmt_import_state {
    const EVP_KEYMGMT *keymgmt;
    void *keydata;  // null until the callback makes it
    int selection;
};

int evp_keymgmt_util_try_import(const KVRL_PARAM params[], void *state);
int evp_keymgmt_util_export_pkey(const EVP_PKEY *pkey, int selection, KVRL_CALLBACK cb, void *cbarg);
// The newest cache entry of an equivalent method covering the selection
// (held lock: the caller's), or null.
kvrl_pkey_export_entry *evp_keymgmt_util_find_cached_export(EVP_PKEY *pkey, const EVP_KEYMGMT *keymgmt, int selection);
int evp_keymgmt_util_add_cached_export(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *keydata, int selection);
void evp_keymgmt_util_clear_export_cache(EVP_PKEY *pkey);
void *evp_keymgmt_util_export_to_keymgmt(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, int selection);
void evp_keymgmt_util_refresh_key_info(EVP_PKEY *pkey);
// Reads the key information of a key object whose read failed when its key
// data was attached, once, under the key's lock; nothing when it is known.
// Every reader of the cache_ fields calls it first.
void evp_pkey_settle_key_info(const EVP_PKEY *pkey);
int evp_keymgmt_util_assign_pkey(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *keydata);
EVP_PKEY *evp_keymgmt_util_wrap_keydata(EVP_KEYMGMT *keymgmt, void *keydata);
void *evp_keymgmt_util_build_from_params(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, int selection,
                                         const KVRL_PARAM params[]);
int evp_keymgmt_util_has_selection(const EVP_PKEY *pkey, int selection);
void *evp_keymgmt_util_generate(EVP_PKEY *pkey, EVP_KEYMGMT *keymgmt, void *genctx, KVRL_CALLBACK cb, void *cbarg);
int evp_keymgmt_util_default_digest_name(const EVP_KEYMGMT *keymgmt, void *keydata, char *mdname, size_t mdname_sz);
const char *evp_keymgmt_util_operation_name(const EVP_KEYMGMT *keymgmt, int op_id);
int evp_keymgmt_util_copy(EVP_PKEY *to, const EVP_PKEY *from, int selection);
int evp_keymgmt_util_match(const EVP_PKEY *pk1, const EVP_PKEY *pk2, int selection);

// ---- Key contexts ----------------------------------------------------------

// The common constructor (id -1: none given).
EVP_PKEY_CTX *int_ctx_new(KVRL_LIB_CTX *libctx, EVP_PKEY *pkey, const char *keytype, const char *propquery, int id);

// The operation groups of a context.
inline bool evp_pkey_ctx_is_signature(const EVP_PKEY_CTX *ctx) { return (ctx->operation & EVP_PKEY_OP_TYPE_SIG) != 0; }
inline bool evp_pkey_ctx_is_derive(const EVP_PKEY_CTX *ctx) { return (ctx->operation & EVP_PKEY_OP_TYPE_DERIVE) != 0; }
inline bool evp_pkey_ctx_is_crypt(const EVP_PKEY_CTX *ctx) { return (ctx->operation & EVP_PKEY_OP_TYPE_CRYPT) != 0; }
inline bool evp_pkey_ctx_is_gen(const EVP_PKEY_CTX *ctx) { return (ctx->operation & EVP_PKEY_OP_TYPE_GEN) != 0; }
inline bool evp_pkey_ctx_is_kem(const EVP_PKEY_CTX *ctx) { return (ctx->operation & EVP_PKEY_OP_TYPE_KEM) != 0; }

// The state of the context's operation: none (no code), provider (the
// provider's operation or generation context exists) or legacy (a code
// without provider context).
enum class kvrl_pkey_op_state { none, provider, legacy };
kvrl_pkey_op_state evp_pkey_ctx_op_state(const EVP_PKEY_CTX *ctx);

// Ends the context's operation: frees the provider context through its
// method and drops the method, or finishes the generation context.  The
// code stays for the caller to overwrite.
void evp_pkey_ctx_drop_operation(EVP_PKEY_CTX *ctx);
// Whether the context's key type answers to name.
int evp_pkey_ctx_has_key_type(const EVP_PKEY_CTX *ctx, const char *name);
// The strict parameter forms of the typed setters: -2 (nothing passed on)
// when a key of the array is not in the settable (gettable) list.
int evp_pkey_ctx_apply_settable_params(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params);
int evp_pkey_ctx_read_gettable_params(EVP_PKEY_CTX *ctx, KVRL_PARAM *params);
// The controls without the identifier cache.
int evp_pkey_ctx_ctrl_int(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2);
int evp_pkey_ctx_ctrl_str_int(EVP_PKEY_CTX *ctx, const char *name, const char *value);
// The distinguishing-identifier cache: 1 cached, 0 no memory, -1 invalid
// operation, -2 not a cached command ("command not supported" raised).
int evp_pkey_ctx_store_cached_data(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, const char *name,
                                   const void *data, size_t data_len);
// Replays the cached identifier into a freshly initialised signature
// operation; 1 when nothing is cached.
int evp_pkey_signature_init_helper(EVP_PKEY_CTX *ctx);
// Appends len bytes to the derive operation's "info".
int evp_pkey_ctx_add1_octet_string(EVP_PKEY_CTX *ctx, const unsigned char *info, int len);

// The progress bridges: the callback handed to a provider's generation,
// and the prime generator's, both reaching the context's callback.
int evp_pkey_gen_progress_bridge(const KVRL_PARAM params[], void *ctx);
// The raw-key read of a provider-backed key, the export callback that
// copies the one named entry out (buf null: the length only).
struct kvrl_raw_key_read {
    const char *name;
    unsigned char *buf;
    size_t *len;
    bool found;
};
int evp_pkey_raw_key_reader(const KVRL_PARAM params[], void *read);
// The export callback of EVP_PKEY_export_to_params: a copy of the array
// into *(KVRL_PARAM **)copy, replacing what was there.
int evp_pkey_params_copier(const KVRL_PARAM params[], void *copy);
void evp_pkey_set_bn_progress(BN_GENCB *cb, EVP_PKEY_CTX *ctx);
int evp_pkey_bn_progress_bridge(int a, int b, BN_GENCB *cb);

// The public and parameter checks with their check type.
int evp_pkey_public_check_combined(EVP_PKEY_CTX *ctx, int checktype);
int evp_pkey_param_check_combined(EVP_PKEY_CTX *ctx, int checktype);

// Comparison when at least one key is provider-backed.
int evp_pkey_compare_any(const EVP_PKEY *a, const EVP_PKEY *b, int selection);
int evp_pkey_compare_parameters_int(const EVP_PKEY *a, const EVP_PKEY *b);
// Legacy control number 3 (the default digest) for provider-backed keys;
// -2 for every other number.
int evp_pkey_legacy_control_to_param(EVP_PKEY *pkey, int cmd, int larg, void *parg);

// The key generation behind EVP_PKEY_Q_keygen, with its one type-specific
// argument: bits for "RSA", group for "EC".
EVP_PKEY *kvrl_pkey_q_keygen(KVRL_LIB_CTX *libctx, const char *propq, const char *type, size_t bits, const char *group);
