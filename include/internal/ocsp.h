// The OCSP records (RFC 6960 section 4): one C++ record per ASN.1 type,
// fields in the order of the module; embedded fields are held in place.
#pragma once

#include <kovrel/ocsp.h>

#include <kovrel/asn1.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/x509_cert.h"

struct ocsp_cert_id_st {
    X509_ALGOR hashAlgorithm;
    ASN1_OCTET_STRING issuerNameHash;
    ASN1_OCTET_STRING issuerKeyHash;
    ASN1_INTEGER serialNumber;
};

struct ocsp_one_request_st {
    OCSP_CERTID *reqCert;
    KOVREL_SK *singleRequestExtensions;  // of X509_EXTENSION, or null
};

struct ocsp_req_info_st {
    ASN1_INTEGER *version;  // null: v1
    GENERAL_NAME *requestorName;
    KOVREL_SK *requestList;        // of OCSP_ONEREQ
    KOVREL_SK *requestExtensions;  // of X509_EXTENSION, or null
};

struct ocsp_signature_st {
    X509_ALGOR signatureAlgorithm;
    ASN1_BIT_STRING *signature;
    KOVREL_SK *certs;  // of X509, or null
};

struct ocsp_request_st {
    OCSP_REQINFO tbsRequest;
    OCSP_SIGNATURE *optionalSignature;
};

struct ocsp_resp_bytes_st {
    ASN1_OBJECT *responseType;
    ASN1_OCTET_STRING *response;
};

struct ocsp_response_st {
    ASN1_ENUMERATED *responseStatus;
    OCSP_RESPBYTES *responseBytes;
};

struct ocsp_responder_id_st {
    int type;  // V_OCSP_RESPID_NAME or V_OCSP_RESPID_KEY
    union {
        X509_NAME *byName;
        ASN1_OCTET_STRING *byKey;
    } value;
};

struct ocsp_revoked_info_st {
    ASN1_GENERALIZEDTIME *revocationTime;
    ASN1_ENUMERATED *revocationReason;  // or null
};

struct ocsp_cert_status_st {
    int type;  // V_OCSP_CERTSTATUS_*
    union {
        ASN1_NULL *good;
        OCSP_REVOKEDINFO *revoked;
        ASN1_NULL *unknown;
    } value;
};

struct ocsp_single_response_st {
    OCSP_CERTID *certId;
    OCSP_CERTSTATUS *certStatus;
    ASN1_GENERALIZEDTIME *thisUpdate;
    ASN1_GENERALIZEDTIME *nextUpdate;  // or null
    KOVREL_SK *singleExtensions;       // of X509_EXTENSION, or null
    // The received encoding of the response data holding this response,
    // or null: a change here must stop that encoding from being reused.
    ASN1_ENCODING *holder_enc;
};

struct ocsp_response_data_st {
    ASN1_INTEGER *version;  // null: v1
    OCSP_RESPID responderId;
    ASN1_GENERALIZEDTIME *producedAt;
    KOVREL_SK *responses;           // of OCSP_SINGLERESP
    KOVREL_SK *responseExtensions;  // of X509_EXTENSION, or null
    // The bytes this was decoded from, kept so that a response is verified
    // over what its responder signed (and not re-encoded for it) until a
    // change marks them stale.
    ASN1_ENCODING enc;
};

struct ocsp_basic_response_st {
    OCSP_RESPDATA tbsResponseData;
    X509_ALGOR signatureAlgorithm;
    ASN1_BIT_STRING *signature;
    KOVREL_SK *certs;  // of X509, or null
};

struct ocsp_crl_id_st {
    ASN1_IA5STRING *crlUrl;
    ASN1_INTEGER *crlNum;
    ASN1_GENERALIZEDTIME *crlTime;
};

struct ocsp_service_locator_st {
    X509_NAME *issuer;
    KOVREL_SK *locator;  // of ACCESS_DESCRIPTION, or null
};

namespace kvrl::ocsp {

// The current time in seconds since 1970, 64 bits on every build.
int64_t now() noexcept;
// The digest of a certificate's public key bits (the BIT STRING's content
// bytes): the responder-by-key hash and the issuerKeyHash of an id.
bool digest_key(const X509 *cert, const EVP_MD *md, unsigned char *out, unsigned int *outlen);
// Appends the certificate with one more reference to *list, making the
// list when missing: true, or false with OCSP "crypto lib".
bool add1_cert(KOVREL_SK **list, X509 *cert);
// Marks the kept encoding of a response data, or of the one holding a
// single response, stale after a change to it.
void changed(OCSP_RESPDATA *rd) noexcept;
void changed(OCSP_SINGLERESP *single) noexcept;

}  // namespace kvrl::ocsp
