// The time-stamp records (RFC 3161 sections 2.4 and 2.4.2) as the codec
// items of crypto/ts hold them, the responder and verification contexts,
// and the steps the files of crypto/ts share.
#pragma once

#include <kovrel/ts.h>

#include <kovrel/asn1.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include <cstdint>

struct TS_msg_imprint_st {
    X509_ALGOR *hash_algo;
    ASN1_OCTET_STRING *hashed_msg;
};

struct TS_req_st {
    ASN1_INTEGER *version;
    TS_MSG_IMPRINT *msg_imprint;
    ASN1_OBJECT *policy_id;  // OPTIONAL
    ASN1_INTEGER *nonce;     // OPTIONAL
    int cert_req;            // BOOLEAN DEFAULT FALSE
    KOVREL_SK *extensions;   // of X509_EXTENSION, OPTIONAL
};

struct TS_accuracy_st {
    ASN1_INTEGER *seconds;
    ASN1_INTEGER *millis;
    ASN1_INTEGER *micros;
};

struct TS_tst_info_st {
    ASN1_INTEGER *version;
    ASN1_OBJECT *policy_id;
    TS_MSG_IMPRINT *msg_imprint;
    ASN1_INTEGER *serial;
    ASN1_GENERALIZEDTIME *time;
    TS_ACCURACY *accuracy;  // OPTIONAL
    int ordering;           // BOOLEAN DEFAULT FALSE
    ASN1_INTEGER *nonce;    // OPTIONAL
    GENERAL_NAME *tsa;      // OPTIONAL
    KOVREL_SK *extensions;  // OPTIONAL
};

struct TS_status_info_st {
    ASN1_INTEGER *status;
    KOVREL_SK *text;  // of ASN1_UTF8STRING, OPTIONAL
    ASN1_BIT_STRING *failure_info;
};

struct TS_resp_st {
    TS_STATUS_INFO *status_info;
    PKCS7 *token;
    TS_TST_INFO *tst_info;  // not encoded: decoded from the token
};

struct TS_resp_ctx {
    X509 *signer_cert;
    EVP_PKEY *signer_key;
    const EVP_MD *signer_md;           // null: SHA-256
    const EVP_MD *ess_cert_id_digest;  // null: SHA-1
    KOVREL_SK *certs;                  // of X509
    KOVREL_SK *policies;               // of ASN1_OBJECT
    ASN1_OBJECT *default_policy;
    KOVREL_SK *mds;  // of const EVP_MD (borrowed)
    ASN1_INTEGER *seconds;
    ASN1_INTEGER *millis;
    ASN1_INTEGER *micros;
    unsigned clock_precision_digits;
    int flags;
    TS_serial_cb serial_cb;
    void *serial_cb_data;
    TS_time_cb time_cb;
    void *time_cb_data;
    TS_extension_cb extension_cb;
    void *extension_cb_data;
    TS_REQ *request;
    TS_RESP *response;
    TS_TST_INFO *tst_info;
    KVRL_LIB_CTX *libctx;
    char *propq;
};

struct TS_verify_ctx {
    unsigned flags;
    X509_STORE *store;
    KOVREL_SK *certs;  // of X509
    ASN1_OBJECT *policy;
    X509_ALGOR *md_alg;
    unsigned char *imprint;
    int imprint_len;
    BIO *data;
    ASN1_INTEGER *nonce;
    GENERAL_NAME *tsa_name;
};

extern "C" {
const ASN1_ITEM *TS_MSG_IMPRINT_it(void);
const ASN1_ITEM *TS_ACCURACY_it(void);
const ASN1_ITEM *TS_STATUS_INFO_it(void);
const ASN1_ITEM *TS_REQ_it(void);
const ASN1_ITEM *TS_TST_INFO_it(void);
const ASN1_ITEM *TS_RESP_it(void);
}

namespace kvrl::ts {

// The common reason of the time-stamp library (it has no text).
inline constexpr int kTsLib = ERR_LIB_TS | ERR_REASON_COMMON;

// The text of an algorithm's OID: its short name where known, else dotted,
// at most 49 characters.
void algorithm_text(const X509_ALGOR *alg, char (&buf)[50]) noexcept;

// genTime from seconds since 1970 and microseconds with the given number
// of fraction digits (0 to 6); null with "could not set time".
ASN1_GENERALIZEDTIME *gen_time(int64_t sec, long usec, unsigned precision) noexcept;

}  // namespace kvrl::ts

namespace kvrl::ts {

// A row of the status and failure-bit tables: the value, the name the
// verifier reports and the text the printer writes.
struct TsName {
    int code;
    const char *name;
    const char *text;
};
extern const TsName kStatusNames[6];  // by status value 0 to 5
extern const TsName kFailureBits[8];  // in bit order

}  // namespace kvrl::ts
