// The verification records: trust settings, parameter sets, the
// verification context, the certificate store with its entries and
// lookups, and the calls the verification modules share
// (crypto/x509/x509_trust.cpp, x509_vpm.cpp, x509_vfy.cpp, x509_lu.cpp,
// by_dir.cpp, by_file.cpp, by_store.cpp, x509_d2.cpp).
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/ex_data.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include <cstdint>

struct KVRL_HASHTABLE;

struct x509_trust_st {
    int trust;
    int flags;
    X509_TRUST_CHECK_FN check_trust;
    char *name;
    int object_nid;  // the NID of the purpose object the check looks for
    void *user_data;
};

// One expected identity: owned bytes (texts NUL-terminated past len).
struct kvrl_vpm_identity {
    unsigned char *data;
    size_t len;
};

struct X509_VERIFY_PARAM_st {
    char *name;
    int64_t check_time;
    uint32_t inh_flags;
    unsigned long flags;
    int purpose;
    int trust;
    int depth;
    int auth_level;
    KOVREL_SK *policies;  // of ASN1_OBJECT
    KOVREL_SK *hosts;     // of kvrl_vpm_identity
    X509_VERIFY_PARAM_text_validate_fn validate_host;
    KOVREL_SK *ips;
    X509_VERIFY_PARAM_ip_validate_fn validate_ip;
    KOVREL_SK *emails;
    X509_VERIFY_PARAM_text_validate_fn validate_email;
    KOVREL_SK *smtputf8_emails;
    X509_VERIFY_PARAM_text_validate_fn validate_smtputf8_email;
    unsigned int hostflags;
    char *peername;
};

struct x509_object_st {
    X509_LOOKUP_TYPE type;
    union {
        void *ptr;
        X509 *x509;
        X509_CRL *crl;
    } data;
};

struct x509_lookup_method_st {
    char *name;
    X509_LOOKUP_new_item_fn new_item;
    X509_LOOKUP_free_fn free;
    X509_LOOKUP_init_fn init;
    X509_LOOKUP_shutdown_fn shutdown;
    X509_LOOKUP_ctrl_fn ctrl;
    X509_LOOKUP_get_by_subject_fn get_by_subject;
    X509_LOOKUP_get_by_issuer_serial_fn get_by_issuer_serial;
    X509_LOOKUP_get_by_fingerprint_fn get_by_fingerprint;
    X509_LOOKUP_get_by_alias_fn get_by_alias;
    // The built-in methods' forms with a library context; never an
    // application's function.
    int (*get_by_subject_ex)(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret,
                             KVRL_LIB_CTX *libctx, const char *propq);
    int (*ctrl_ex)(X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret, KVRL_LIB_CTX *libctx,
                   const char *propq);
};

struct x509_lookup_st {
    int init;
    int skip;
    X509_LOOKUP_METHOD *method;
    void *method_data;
    X509_STORE *store_ctx;
};

struct x509_store_st {
    int cache;
    KVRL_HASHTABLE *objs_ht;      // name key -> per-name list of X509_OBJECT
    KOVREL_SK *objs;              // of X509_OBJECT, stays empty
    KOVREL_SK *get_cert_methods;  // of X509_LOOKUP
    X509_VERIFY_PARAM *param;
    X509_STORE_CTX_verify_fn verify;
    X509_STORE_CTX_verify_cb verify_cb;
    X509_STORE_CTX_get_issuer_fn get_issuer;
    X509_STORE_CTX_check_issued_fn check_issued;
    X509_STORE_CTX_check_revocation_fn check_revocation;
    X509_STORE_CTX_get_crl_fn get_crl;
    X509_STORE_CTX_check_crl_fn check_crl;
    X509_STORE_CTX_cert_crl_fn cert_crl;
    X509_STORE_CTX_check_policy_fn check_policy;
    X509_STORE_CTX_lookup_certs_fn lookup_certs;
    X509_STORE_CTX_lookup_crls_fn lookup_crls;
    X509_STORE_CTX_cleanup_fn cleanup;
    CRYPTO_EXTRA_DATA ex_data;
    int32_t references;
    // One mutex for shared and exclusive holders alike: searches sort the
    // per-name lists in place, so readers must exclude each other too.
    CRYPTO_LOCK *lock;
};

struct x509_store_ctx_st {
    X509_STORE *store;
    X509 *cert;
    KOVREL_SK *untrusted;       // of X509, not owned
    KOVREL_SK *crls;            // of X509_CRL, not owned
    KOVREL_SK *ocsp_responses;  // not owned
    X509_VERIFY_PARAM *param;
    KOVREL_SK *other_ctx;  // the trusted stack, not owned
    X509_STORE_CTX_verify_fn verify;
    X509_STORE_CTX_verify_cb verify_cb;
    X509_STORE_CTX_get_issuer_fn get_issuer;
    X509_STORE_CTX_check_issued_fn check_issued;
    X509_STORE_CTX_check_revocation_fn check_revocation;
    X509_STORE_CTX_get_crl_fn get_crl;
    X509_STORE_CTX_check_crl_fn check_crl;
    X509_STORE_CTX_cert_crl_fn cert_crl;
    X509_STORE_CTX_check_policy_fn check_policy;
    X509_STORE_CTX_lookup_certs_fn lookup_certs;
    X509_STORE_CTX_lookup_crls_fn lookup_crls;
    X509_STORE_CTX_cleanup_fn cleanup;
    int num_untrusted;
    KOVREL_SK *chain;  // of X509, one reference each
    X509_POLICY_TREE *tree;
    int explicit_policy;
    int error_depth;
    int error;
    X509 *current_cert;
    X509 *current_issuer;
    X509_CRL *current_crl;
    int current_crl_score;
    unsigned int current_reasons;
    X509_STORE_CTX *parent;
    CRYPTO_EXTRA_DATA ex_data;
    SSL_DANE *dane;
    int signed_by_bare_key;
    EVP_PKEY *rpk;
    KVRL_LIB_CTX *libctx;
    char *propq;
};

extern "C" {

// The store's lock taken shared (the same mutex as the exclusive lock): 1.
int kvrl_x509_store_read_lock(X509_STORE *store);
// The per-name list of entries for a name, or null; the caller holds the
// store's lock.
KOVREL_SK *kvrl_x509_store_get0_name_entries(X509_STORE *store, const X509_NAME *name);
// 1 found (ret filled with a new reference when given), 0 not, -1 error.
int kvrl_x509_store_ctx_get_by_subject(const X509_STORE_CTX *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                       X509_OBJECT *ret);
// Frees a parameter set made by the library or the application.
void kvrl_x509_vpm_cleanup(void);
// The library's clean-up of the trust table.
void kvrl_x509_trust_cleanup(void);

// The chain checks' time rules, shared with the revocation step: a time in
// the strict DER forms (UTCTime of 13 or GeneralizedTime of 15 characters,
// digits then "Z") as seconds since 1970: 1, or 0 for any other form; the
// verification time of the parameters (their check time, or now).
int kvrl_x509_time_seconds(const ASN1_TIME *t, int64_t *out);
int64_t kvrl_x509_verification_time(const X509_VERIFY_PARAM *param);

}  // extern "C"

namespace kvrl::x509 {

// The built-in lookup methods' operations (handed out by the method
// getters).
int new_dir(X509_LOOKUP *lu);
void free_dir(X509_LOOKUP *lu);
int dir_ctrl(X509_LOOKUP *lu, int cmd, const char *argc, long argl, char **ret);
int get_cert_by_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret);
int by_file_ctrl(X509_LOOKUP *lu, int cmd, const char *argc, long argl, char **ret);
void by_store_free(X509_LOOKUP *lu);
int by_store_ctrl(X509_LOOKUP *lu, int cmd, const char *argc, long argl, char **ret);
int by_store_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret);

// The default operations of a verification context (handed out by its
// getters).
int null_verify_callback(int ok, X509_STORE_CTX *ctx);
int default_check_issued(X509_STORE_CTX *ctx, X509 *x, X509 *issuer);
int verify_chain_signatures(X509_STORE_CTX *ctx);
int check_chain_revocation(X509_STORE_CTX *ctx);
// The revocation step's operations (x509_revocation.cpp): check_crl
// validates a CRL for the certificate at error_depth; cert_crl answers 0
// fail, 1 not revoked (or let pass), 2 listed as removeFromCRL.
int check_crl_validity(X509_STORE_CTX *ctx, X509_CRL *crl);
int check_cert_against_crl(X509_STORE_CTX *ctx, X509_CRL *crl, X509 *x);
int check_policy(X509_STORE_CTX *ctx);
// The operations that X509_STORE_CTX_set0_trusted_stack installs: issuers
// and certificates by subject from the trusted stack.
int get_issuer_sk(X509 **issuer, X509_STORE_CTX *ctx, X509 *x);
KOVREL_SK *lookup_certs_sk(X509_STORE_CTX *ctx, const X509_NAME *nm);

// The trust settings' default check (handed out by X509_TRUST_set_default):
// the certificate's trust and reject lists for one purpose NID.
int check_trust_by_object(int nid, X509 *x, int flags);

}  // namespace kvrl::x509
