// The ESS signing-certificate records (RFC 2634 section 5.4, RFC 5035).
#pragma once

#include <kovrel/ess.h>

#include <kovrel/asn1.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

struct ESS_issuer_serial {
    GENERAL_NAMES *issuer;
    ASN1_INTEGER *serial;
};

struct ESS_cert_id {
    ASN1_OCTET_STRING *hash;  // SHA-1 of the whole certificate
    ESS_ISSUER_SERIAL *issuer_serial;
};

struct ESS_signing_cert {
    KOVREL_SK *cert_ids;     // of ESS_CERT_ID
    KOVREL_SK *policy_info;  // of POLICYINFO, OPTIONAL
};

struct ESS_cert_id_v2_st {
    X509_ALGOR *hash_alg;  // OPTIONAL: absent means SHA-256
    ASN1_OCTET_STRING *hash;
    ESS_ISSUER_SERIAL *issuer_serial;
};

struct ESS_signing_cert_v2_st {
    KOVREL_SK *cert_ids;  // of ESS_CERT_ID_V2
    KOVREL_SK *policy_info;
};

// The items of the records inside.
extern "C" {
const ASN1_ITEM *ESS_ISSUER_SERIAL_it(void);
const ASN1_ITEM *ESS_CERT_ID_it(void);
const ASN1_ITEM *ESS_CERT_ID_V2_it(void);
}

// The ESS library's own common reason (it has no text).
inline constexpr int kEssLib = ERR_LIB_ESS | ERR_REASON_COMMON;
