// Certificate transparency inside the library: the records of SCTs, logs,
// stores and policy contexts, the verification context that rebuilds what
// a log signed (RFC 6962 section 3.2), and the helpers the CT files share.
#pragma once

#include <kovrel/ct.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include <cstddef>
#include <cstdint>

struct sct_st {
    int version;         // -1 not set, 0 v1, other: unknown
    unsigned char *sct;  // the whole encoding, kept for an unknown version only
    size_t sct_len;
    unsigned char *log_id;  // 32 bytes for v1
    size_t log_id_len;
    uint64_t timestamp;  // milliseconds since 1970
    unsigned char *ext;
    size_t ext_len;
    unsigned char hash_alg;  // TLS HashAlgorithm
    unsigned char sig_alg;   // TLS SignatureAlgorithm
    unsigned char *sig;
    size_t sig_len;
    int entry_type;         // ct_log_entry_type_t
    int source;             // sct_source_t
    int validation_status;  // sct_validation_status_t
};

struct ctlog_st {
    KVRL_LIB_CTX *libctx;  // borrowed
    char *propq;
    char *name;
    unsigned char log_id[CT_V1_HASHLEN];
    EVP_PKEY *public_key;
};

struct ctlog_store_st {
    KVRL_LIB_CTX *libctx;  // borrowed
    char *propq;
    KOVREL_SK *logs;  // of CTLOG, owned, in insertion order
};

struct ct_policy_ctx_st {
    X509 *cert;
    X509 *issuer;
    CTLOG_STORE *log_store;  // borrowed
    uint64_t epoch_time_in_ms;
    KVRL_LIB_CTX *libctx;  // borrowed
    char *propq;
};

// What a log signed over, with the keys that check it.
struct sct_ctx_st {
    EVP_PKEY *pkey;
    unsigned char *pkeyhash;
    size_t pkeyhashlen;
    unsigned char *ihash;
    size_t ihashlen;
    unsigned char *certder;
    size_t certderlen;
    unsigned char *preder;
    size_t prederlen;
    uint64_t epoch_time_in_ms;
    KVRL_LIB_CTX *libctx;
    char *propq;
};
typedef struct sct_ctx_st SCT_CTX;

extern "C" {

// The signature part of an SCT (hash byte, signature byte, 16-bit length,
// signature): the bytes read, or -1; the bytes written, or -1 (out as the
// "i2o" calls take it).
int o2i_SCT_signature(SCT *sct, const unsigned char **in, size_t len);
int i2o_SCT_signature(const SCT *sct, unsigned char **out);

// Decodes base64 text into a new buffer: its length, 0 for an empty text
// (*out null), or -1.  The '=' padding counted is what stands at the end
// once trailing blanks and line ends are dropped.
int ct_base64_decode(const char *in, unsigned char **out);

// Whether the signature algorithm is known and a signature is present,
// and whether the SCT holds what its version needs (a v1 SCT: a log id and
// a complete signature; the writers also want the id to be 32 bytes).
int SCT_signature_is_complete(const SCT *sct);
int SCT_is_complete(const SCT *sct);

SCT_CTX *SCT_CTX_new(KVRL_LIB_CTX *libctx, const char *propq);
void SCT_CTX_free(SCT_CTX *sctx);
int SCT_CTX_set1_pubkey(SCT_CTX *sctx, X509_PUBKEY *pubkey);
int SCT_CTX_set1_issuer_pubkey(SCT_CTX *sctx, X509_PUBKEY *pubkey);
int SCT_CTX_set1_issuer(SCT_CTX *sctx, const X509 *issuer);
int SCT_CTX_set1_cert(SCT_CTX *sctx, X509 *cert, X509 *presigner);
void SCT_CTX_set_time(SCT_CTX *sctx, uint64_t time_in_ms);
int SCT_CTX_verify(const SCT_CTX *sctx, const SCT *sct);

// The SCT-list methods of the certificate and OCSP extensions: the list
// decoded with every SCT stamped with its source, and its text form.
void *x509_ext_d2i_SCT_LIST(void *slot, const unsigned char **in, long len);
void *ocsp_ext_d2i_SCT_LIST(void *slot, const unsigned char **in, long len);
int kvrl_i2d_SCT_LIST(const void *list, unsigned char **out);
void kvrl_SCT_LIST_free(void *list);
int i2r_SCT_LIST(const X509V3_EXT_METHOD *method, void *list, BIO *out, int indent);

}  // extern "C"

namespace kvrl::ct {

// The answers of SCT_validate and SCT_LIST_validate, as the C calls give them.
enum class Validation : int {
    kValid = 1,
    kNotValid = 0,
    kError = -1,
};

}  // namespace kvrl::ct
