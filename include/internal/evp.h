// The envelope layer's method records for digests and ciphers, shared by
// the fetched methods (built from a provider's dispatch table, counted)
// and the static legacy descriptors (constants only, origin 1, never
// counted).  Contexts, fetch and the descriptor tables build on these.
#pragma once

#include <kovrel/asn1.h>  // the EVP_MD and EVP_CIPHER names
#include <kovrel/core.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct kvrl_provider_st;

// A method is fetched (made from a provider's table) or a static
// descriptor of the legacy getters.
enum : int32_t { KVRL_EVP_ORIGIN_FETCHED = 0, KVRL_EVP_ORIGIN_STATIC = 1 };

struct evp_md_st {
    int32_t type;        // legacy NID, 0 when none is known
    int32_t pkey_type;   // NID of the matching signature (static descriptors only)
    int32_t md_size;     // output length in bytes
    uint32_t flags;      // 0x2 extendable output, 0x8 no AlgorithmIdentifier parameters, 0x800 no-store
    int32_t origin;      // KVRL_EVP_ORIGIN_*
    int32_t block_size;  // input block in bytes
    int32_t name_id;     // number in the name map of the provider's context
    char *type_name;     // owned: the first name of the algorithm entry
    const char *description;
    kvrl_provider_st *prov;
    std::atomic<int32_t> refcnt;
    // The provider's operations, null when absent (digest dispatch ids in brackets).
    void *(*newctx)(void *provctx);                                               // 1
    int (*dinit)(void *dctx, const KVRL_PARAM params[]);                          // 2
    int (*dupdate)(void *dctx, const unsigned char *in, size_t inl);              // 3
    int (*dfinal)(void *dctx, unsigned char *out, size_t *outl, size_t outsz);    // 4
    int (*dsqueeze)(void *dctx, unsigned char *out, size_t *outl, size_t outsz);  // 14
    int (*digest)(void *provctx, const unsigned char *in, size_t inl, unsigned char *out, size_t *outl,
                  size_t outsz);                                            // 5
    void (*freectx)(void *dctx);                                            // 6
    void (*copyctx)(void *dst, void *src);                                  // 15
    void *(*dupctx)(void *dctx);                                            // 7
    int (*get_params)(KVRL_PARAM params[]);                                 // 8
    int (*set_ctx_params)(void *dctx, const KVRL_PARAM params[]);           // 9
    int (*get_ctx_params)(void *dctx, KVRL_PARAM params[]);                 // 10
    const KVRL_PARAM *(*gettable_params)(void *provctx);                    // 11
    const KVRL_PARAM *(*settable_ctx_params)(void *dctx, void *provctx);    // 12
    const KVRL_PARAM *(*gettable_ctx_params)(void *dctx, void *provctx);    // 13
    int (*serialize)(void *dctx, unsigned char *out, size_t *outlen);       // 16
    int (*deserialize)(void *dctx, const unsigned char *in, size_t inlen);  // 17
};

struct evp_cipher_st {
    int32_t nid;         // legacy NID, 0 when none is known
    int32_t block_size;  // 1 for stream ciphers and stream-like modes
    int32_t key_len;     // default key length in bytes
    int32_t iv_len;      // default IV length in bytes
    uint32_t flags;      // the mode under 0xF0007, and the flag bits of the method
    int32_t origin;      // KVRL_EVP_ORIGIN_*
    int32_t name_id;
    char *type_name;  // owned: the first name of the algorithm entry
    const char *description;
    kvrl_provider_st *prov;
    std::atomic<int32_t> refcnt;
    // The provider's operations, null when absent (cipher dispatch ids in brackets).
    void *(*newctx)(void *provctx);  // 1
    int (*einit)(void *cctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                 const KVRL_PARAM params[]);  // 2
    int (*dinit)(void *cctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                 const KVRL_PARAM params[]);  // 3
    int (*cupdate)(void *cctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                   size_t inl);                                                   // 4
    int (*cfinal)(void *cctx, unsigned char *out, size_t *outl, size_t outsize);  // 5
    int (*ccipher)(void *cctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                   size_t inl);  // 6
    int (*p_einit)(void *cctx, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv,
                   size_t ivlen, const KVRL_PARAM params[]);  // 15
    int (*p_dinit)(void *cctx, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv,
                   size_t ivlen, const KVRL_PARAM params[]);  // 16
    int (*p_cupdate)(void *cctx, size_t numpipes, unsigned char **out, size_t *outl, const size_t *outsize,
                     const unsigned char **in, const size_t *inl);  // 17
    int (*p_cfinal)(void *cctx, size_t numpipes, unsigned char **out, size_t *outl,
                    const size_t *outsize);                               // 18
    void (*freectx)(void *cctx);                                          // 7
    void *(*dupctx)(void *cctx);                                          // 8
    int (*get_params)(KVRL_PARAM params[]);                               // 9
    int (*get_ctx_params)(void *cctx, KVRL_PARAM params[]);               // 10
    int (*set_ctx_params)(void *cctx, const KVRL_PARAM params[]);         // 11
    const KVRL_PARAM *(*gettable_params)(void *provctx);                  // 12
    const KVRL_PARAM *(*gettable_ctx_params)(void *cctx, void *provctx);  // 13
    const KVRL_PARAM *(*settable_ctx_params)(void *cctx, void *provctx);  // 14
    int (*einit_skey)(void *cctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]);  // 19
    int (*dinit_skey)(void *cctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]);  // 20
};

// Flag bits of a digest method record.
enum : uint32_t {
    KVRL_EVP_MD_FLAG_XOF = 0x2,
    KVRL_EVP_MD_FLAG_DIGALGID_ABSENT = 0x8,
    KVRL_EVP_MD_FLAG_NO_STORE = 0x800,
};

// A digest computation (fields in this order).
struct evp_md_ctx_st {
    const EVP_MD *reqdigest;  // the digest last given to an init, as given
    const EVP_MD *digest;     // the fetched method whose operations run
    uint32_t flags;           // EVP_MD_CTX_FLAG_*
    EVP_PKEY_CTX *pctx;       // an attached key context (owned unless KEEP_PKEY_CTX)
    void *algctx;             // the provider's digest state, owned
    EVP_MD *fetched_digest;   // the reference the context holds (counted by the method's rules)
};

// Releases the provider state and (unless keep_fetched) the digest
// references of a digest context before a new digest is set; force drops
// the digest in use too.
void evp_md_ctx_clear_digest(EVP_MD_CTX *ctx, int force, int keep_fetched);
// Releases the provider digest state; 0 when there is state without digest.
int evp_md_ctx_free_algctx(EVP_MD_CTX *ctx);
// The initialisation behind EVP_DigestInit_ex2 and the other digest inits:
// the digest given (or, for null, the context's own) with its parameters.
int evp_md_init_internal(EVP_MD_CTX *ctx, const EVP_MD *type, const KVRL_PARAM params[]);
// A new digest context bound to a new key context for key (with the
// distinguishing id when given): null on failure, with "EVP lib" raised in
// the ASN.1 library when either context cannot be made.  Freeing the digest
// context leaves the key context to the caller.
EVP_MD_CTX *evp_md_ctx_new_ex(EVP_PKEY *pkey, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx, const char *propq);

// The construction of digest methods from a provider's algorithm entry,
// and the method store's counting of them (the public calls count only
// methods built for one fetch).
void *evp_md_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
int evp_md_store_up_ref(void *md);
void evp_md_store_free(void *md);

// The MAC, KDF and random-generator method records share one header.
struct kvrl_evp_method_head {
    KVRL_PROVIDER *prov;
    int name_id;
    int no_store;  // built for one fetch: counted by the public up-ref and free
    char *type_name;
    const char *description;
    std::atomic<int32_t> refcnt;
};

// The key layer's operation methods (signature, key exchange, KEM,
// asymmetric cipher) and the symmetric key management share a header of
// the same fields with the provider after the names.
struct kvrl_evp_pkey_method_head {
    int name_id;
    int no_store;  // built for one fetch: counted by the public add-ref and release
    char *type_name;
    const char *description;
    KVRL_PROVIDER *prov;
    std::atomic<int32_t> refcnt;
};

struct evp_mac_st {
    kvrl_evp_method_head h;
    void *(*newctx)(void *provctx);                                                               // 1
    void *(*dupctx)(void *src);                                                                   // 2
    void (*freectx)(void *mctx);                                                                  // 3
    int (*init)(void *mctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]);  // 4
    int (*update)(void *mctx, const unsigned char *in, size_t inl);                               // 5
    int (*final)(void *mctx, unsigned char *out, size_t *outl, size_t outsize);                   // 6
    const KVRL_PARAM *(*gettable_params)(void *provctx);                                          // 10
    const KVRL_PARAM *(*gettable_ctx_params)(void *mctx, void *provctx);                          // 11
    const KVRL_PARAM *(*settable_ctx_params)(void *mctx, void *provctx);                          // 12
    int (*get_params)(KVRL_PARAM params[]);                                                       // 7
    int (*get_ctx_params)(void *mctx, KVRL_PARAM params[]);                                       // 8
    int (*set_ctx_params)(void *mctx, const KVRL_PARAM params[]);                                 // 9
    int (*init_skey)(void *mctx, void *skeydata, const KVRL_PARAM params[]);                      // 13
};

struct evp_mac_ctx_st {
    EVP_MAC *meth;
    void *algctx;
};

struct evp_kdf_st {
    kvrl_evp_method_head h;
    void *(*newctx)(void *provctx);                                                           // 1
    void *(*dupctx)(void *src);                                                               // 2
    void (*freectx)(void *kctx);                                                              // 3
    void (*reset)(void *kctx);                                                                // 4
    int (*derive)(void *kctx, unsigned char *key, size_t keylen, const KVRL_PARAM params[]);  // 5
    const KVRL_PARAM *(*gettable_params)(void *provctx);                                      // 6
    const KVRL_PARAM *(*gettable_ctx_params)(void *kctx, void *provctx);                      // 7
    const KVRL_PARAM *(*settable_ctx_params)(void *kctx, void *provctx);                      // 8
    int (*get_params)(KVRL_PARAM params[]);                                                   // 9
    int (*get_ctx_params)(void *kctx, KVRL_PARAM params[]);                                   // 10
    int (*set_ctx_params)(void *kctx, const KVRL_PARAM params[]);                             // 11
    int (*set_skey)(void *kctx, void *skeydata, const char *paramname);                       // 12
    void *(*derive_skey)(void *kctx, const char *key_type, void *provctx, void (*import)(void), size_t keylen,
                         const KVRL_PARAM params[]);  // 13
};

struct evp_kdf_ctx_st {
    EVP_KDF *meth;
    void *algctx;
};

struct evp_rand_st {
    kvrl_evp_method_head h;
    const KVRL_DISPATCH *dispatch;  // the whole table, handed to the children's instances
    void *(*newctx)(void *provctx, void *parent, const KVRL_DISPATCH *parent_calls);  // 1
    void (*freectx)(void *vctx);                                                      // 2
    int (*instantiate)(void *vctx, unsigned int strength, int prediction_resistance, const unsigned char *pstr,
                       size_t pstr_len, const KVRL_PARAM params[]);  // 3
    int (*uninstantiate)(void *vctx);                                // 4
    int (*generate)(void *vctx, unsigned char *out, size_t outlen, unsigned int strength, int prediction_resistance,
                    const unsigned char *addin, size_t addin_len);  // 5
    int (*reseed)(void *vctx, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                  const unsigned char *addin, size_t addin_len);  // 6
    size_t (*nonce)(void *vctx, unsigned char *out, unsigned int strength, size_t min_noncelen,
                    size_t max_noncelen);                                 // 7
    int (*enable_locking)(void *vctx);                                    // 8
    int (*lock)(void *vctx);                                              // 9
    void (*unlock)(void *vctx);                                           // 10
    const KVRL_PARAM *(*gettable_params)(void *provctx);                  // 11
    const KVRL_PARAM *(*gettable_ctx_params)(void *vctx, void *provctx);  // 12
    const KVRL_PARAM *(*settable_ctx_params)(void *vctx, void *provctx);  // 13
    int (*get_params)(KVRL_PARAM params[]);                               // 14
    int (*get_ctx_params)(void *vctx, KVRL_PARAM params[]);               // 15
    int (*set_ctx_params)(void *vctx, const KVRL_PARAM params[]);         // 16
    int (*verify_zeroization)(void *vctx);                                // 17
    size_t (*get_seed)(void *vctx, unsigned char **buffer, int entropy, size_t min_len, size_t max_len,
                       int prediction_resistance, const unsigned char *adin, size_t adin_len);  // 18
    void (*clear_seed)(void *vctx, unsigned char *buffer, size_t b_len);                        // 19
};

struct evp_rand_ctx_st {
    EVP_RAND *meth;
    void *algctx;
    EVP_RAND_CTX *parent;
    std::atomic<int32_t> refcnt;
};

// The constructors of the MAC, KDF and random-generator methods and the
// method store's counting of them.
void *evp_mac_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
int evp_mac_store_up_ref(void *mac);
void evp_mac_store_free(void *mac);
void *evp_kdf_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
int evp_kdf_store_up_ref(void *kdf);
void evp_kdf_store_free(void *kdf);
void *evp_rand_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
int evp_rand_store_up_ref(void *rand);
void evp_rand_store_free(void *rand);

EVP_MAC *evp_mac_fetch_from_prov(KVRL_PROVIDER *prov, const char *algorithm, const char *properties);
int evp_mac_get_number(const EVP_MAC *mac);
int evp_kdf_get_number(const EVP_KDF *kdf);
int evp_rand_get_number(const EVP_RAND *rand);
// The random front end's seed hooks.
int evp_rand_can_seed(EVP_RAND_CTX *ctx);
size_t evp_rand_get_seed(EVP_RAND_CTX *ctx, unsigned char **buffer, int entropy, size_t min_len, size_t max_len,
                         int prediction_resistance, const unsigned char *adin, size_t adin_len);
void evp_rand_clear_seed(EVP_RAND_CTX *ctx, unsigned char *buffer, size_t b_len);

// The digest-to-HMAC pairs of PKCS#12: the paired NID, or 0.
int kvrl_md2hmacnid(int mdnid);
int kvrl_hmac2mdnid(int hmac_nid);
// One encryption or decryption (EVP_CIPHER_CTX).  A new or reset context
// is zero except iv_len, which is -1 (unset: the provider is asked).
struct evp_cipher_ctx_st {
    const EVP_CIPHER *cipher;  // the method whose operations run (borrowed)
    int32_t encrypt;           // 1 encrypt, 0 decrypt
    unsigned char oiv[16];     // default answer of EVP_CIPHER_CTX_original_iv
    unsigned char iv[16];      // default answer of EVP_CIPHER_CTX_iv
    int32_t num;               // last value EVP_CIPHER_CTX_set_num took
    void *app_data;
    int32_t key_len;  // cached key length; 0 or less: unset
    int32_t iv_len;   // cached IV length; -1: unset
    uint32_t flags;   // 0x100 no padding, 0x2000 lengths in bits, others the caller's
    void *cipher_data;
    size_t numpipes;             // set by the pipeline inits, 0 to 32
    void *algctx;                // the provider state, owned
    EVP_CIPHER *fetched_cipher;  // the reference the context holds
};

// The parameter calls of a method record: 0 for a null method, -1 for a
// descriptor (no provider; nothing raised), 0 with "cannot get parameters"
// / "cannot set parameters" when the operation is missing, else the
// provider's answer.
int evp_do_ciph_getparams(const EVP_CIPHER *ciph, KVRL_PARAM params[]);
int evp_do_ciph_ctx_getparams(const EVP_CIPHER *ciph, void *provctx, KVRL_PARAM params[]);
int evp_do_ciph_ctx_setparams(const EVP_CIPHER *ciph, void *provctx, const KVRL_PARAM params[]);
int evp_do_md_getparams(const EVP_MD *md, KVRL_PARAM params[]);
int evp_do_md_ctx_getparams(const EVP_MD *md, void *provctx, KVRL_PARAM params[]);
int evp_do_md_ctx_setparams(const EVP_MD *md, void *provctx, const KVRL_PARAM params[]);

// The method store's counting of cipher methods, the constructor the
// cipher fetches use, and the kind that names them to the fetch.
int evp_cipher_store_up_ref(void *cipher);
void evp_cipher_store_free(void *cipher);
void *evp_cipher_from_algorithm(int name_id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store);
extern const struct kvrl_method_kind kvrl_evp_cipher_kind;
// A cipher a fetch returned, as its caller holds it: a no-store method
// keeps the fetch's reference, a stored one is borrowed from the store.
EVP_CIPHER *evp_cipher_for_caller(EVP_CIPHER *cipher);

// The AEAD forms of the AlgorithmIdentifier conversions: for GCM and CCM
// the nonce and tag length of params become RFC 5084's GCMParameters or
// CCMParameters (and back, checked against the mode's lengths; the
// reader returns the nonce's length and installs nothing); any other
// cipher as the plain calls.
int evp_cipher_param_to_asn1_ex(EVP_CIPHER_CTX *c, ASN1_TYPE *type, evp_cipher_aead_asn1_params *params);
int evp_cipher_asn1_to_param_ex(EVP_CIPHER_CTX *c, ASN1_TYPE *type, evp_cipher_aead_asn1_params *params);

// The legacy name registry's lookups in a library context, and its
// clean-up (which also frees the PBE table's added rows).
const EVP_CIPHER *evp_get_cipherbyname_ex(KVRL_LIB_CTX *libctx, const char *name);
const EVP_MD *evp_get_digestbyname_ex(KVRL_LIB_CTX *libctx, const char *name);
void evp_cleanup_int(void);
