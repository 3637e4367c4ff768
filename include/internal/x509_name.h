// Distinguished names and extension records: the in-memory forms the
// X.509 records share (crypto/x509/x_name.cpp, x_exten.cpp).
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/buffer.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstdint>

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY },
// with the index of the RDN it belongs to.
struct X509_name_entry_st {
    ASN1_OBJECT *object;
    ASN1_STRING *value;
    int32_t set;
};

// Name ::= SEQUENCE OF RelativeDistinguishedName, flattened into one list
// of entries; der_bytes and canon_bytes are valid while modified is 0.
struct X509_name_st {
    KOVREL_SK *entries;  // of X509_NAME_ENTRY, owned
    int32_t modified;
    BUF_MEM *der_bytes;
    unsigned char *canon_bytes;  // null for a name without entries
    int32_t canon_length;
};

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//     critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
struct X509_extension_st {
    ASN1_OBJECT *object;
    ASN1_BOOLEAN critical;  // 255 critical, 0 not (a decoded value keeps its byte)
    ASN1_OCTET_STRING value;
};
