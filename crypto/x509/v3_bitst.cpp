// Named-bit extensions (keyUsage, RFC 5280 section 4.2.1.3, and the old
// nsCertType): a BIT STRING from a list of bit names and back, driven by
// the bit-name table in the method's usr_data.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509v3.h"

#include <cstring>

// Bit 1 of keyUsage has two names; it prints by the first.
extern "C" const BIT_STRING_BITNAME kvrl_key_usage_bits[] = {
    {0, "Digital Signature", "digitalSignature"},
    {1, "Non Repudiation", "nonRepudiation"},
    {1, "Content Commitment", "contentCommitment"},
    {2, "Key Encipherment", "keyEncipherment"},
    {3, "Data Encipherment", "dataEncipherment"},
    {4, "Key Agreement", "keyAgreement"},
    {5, "Certificate Sign", "keyCertSign"},
    {6, "CRL Sign", "cRLSign"},
    {7, "Encipher Only", "encipherOnly"},
    {8, "Decipher Only", "decipherOnly"},
    {-1, nullptr, nullptr},
};

// Each row is a bit number, a long name and a short name; both names are accepted on input and the
// long one is printed. The row with null names ends the loops, so it must stay last.
extern "C" const BIT_STRING_BITNAME kvrl_ns_cert_type_bits[] = {
    {0, "SSL Client", "client"},      {1, "SSL Server", "server"},       {2, "S/MIME", "email"},
    {3, "Object Signing", "objsign"}, {4, "Unused", "reserved"},         {5, "SSL CA", "sslCA"},
    {6, "S/MIME CA", "emailCA"},      {7, "Object Signing CA", "objCA"}, {-1, nullptr, nullptr},
};

extern "C" {

// Builds the bit string by looking up each name in the method's table; values attached to the
// names are ignored. For "digitalSignature" and "keyCertSign" it sets bits 0 and 5, which makes
// the first octet 0x84, as bit 0 is the most significant.
ASN1_BIT_STRING *v2i_ASN1_BIT_STRING(X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    (void)ctx;
    kvrl::Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bs(ASN1_BIT_STRING_new());
    if (bs == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    const auto *table = static_cast<const BIT_STRING_BITNAME *>(method->usr_data);
    for (int i = 0; i < KOVREL_sk_count(nval); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(nval, i));
        const BIT_STRING_BITNAME *bnam = table;
        for (; bnam != nullptr && bnam->lname != nullptr; ++bnam) {
            // Matching is exact and case-sensitive. A name that is missing from the table makes
            // the whole conversion fail rather than being skipped.
            if (std::strcmp(bnam->sname, val->name) == 0 || std::strcmp(bnam->lname, val->name) == 0) {
                break;
            }
        }
        // Covers a method without a table as well as a search that reached the end row.
        if (bnam == nullptr || bnam->lname == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT, "%s", val->name);
            return nullptr;
        }
        // Naming a bit twice, or by both of its names, just sets it again.
        if (ASN1_BIT_STRING_set_bit(bs.get(), bnam->bitnum, 1) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    return bs.release();
}

KOVREL_SK *i2v_ASN1_BIT_STRING(X509V3_EXT_METHOD *method, ASN1_BIT_STRING *bits, KOVREL_SK *ret) {
    const auto *table = static_cast<const BIT_STRING_BITNAME *>(method->usr_data);
    // Remembers the bit of the previous row only, so rows that name the same bit must stand next
    // to each other in the table.
    int last = -1;
    for (const BIT_STRING_BITNAME *bnam = table; bnam != nullptr && bnam->lname != nullptr; ++bnam) {
        // A second name of the same bit is not printed again.
        if (bnam != table && bnam->bitnum == last) {
            continue;
        }
        last = bnam->bitnum;
        // Bits are printed in table order, and a set bit without a row is left out. The address of
        // ret is passed so that the helper can update the list pointer that is returned.
        if (ASN1_BIT_STRING_get_bit(bits, bnam->bitnum) != 0 && X509V3_add_value(bnam->lname, nullptr, &ret) == 0) {
            return nullptr;
        }
    }
    return ret;
}

}  // extern "C"

// Adapts the typed function to the const, untyped signature. Casting the const away changes
// nothing, since v2i_ASN1_BIT_STRING just reads usr_data from the method.
extern "C" void *kvrl_v3_v2i_bit_string(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval) {
    return v2i_ASN1_BIT_STRING(const_cast<X509V3_EXT_METHOD *>(m), ctx, nval);
}
extern "C" KOVREL_SK *kvrl_v3_i2v_bit_string(const X509V3_EXT_METHOD *m, void *bits, KOVREL_SK *ret) {
    return i2v_ASN1_BIT_STRING(const_cast<X509V3_EXT_METHOD *>(m), static_cast<ASN1_BIT_STRING *>(bits), ret);
}
