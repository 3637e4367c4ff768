// The extension layer's internal services: the test for empty key
// identifiers that must not be kept, and the full name of a distribution
// point named relative to its CRL issuer.
#pragma once

#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

// 1 when the extension is a subjectKeyIdentifier or authorityKeyIdentifier
// whose value is an empty OCTET STRING (04 00) or empty SEQUENCE (30 00),
// which the key identifier methods make for "none" and which must not be
// kept; it then raises X509 "invalid extension" unless flags holds
// X509V3_ADD_SILENT.  Else 0.
int kvrl_ignored_x509_extension(const X509_EXTENSION *ext, int flags);

// A copy of the issuer name with the entries of the relative name appended
// (the first starting a new RDN), encoded once; null on failure.
X509_NAME *kvrl_dist_point_full_name(const DIST_POINT_NAME *dpn, const X509_NAME *iname);

// The item of IPAddrBlocks (SEQUENCE OF IPAddressFamily).
extern "C" const ASN1_ITEM *IPAddrBlocks_it(void);

// Appends a pair with copies of name and vallen bytes of value (either may
// be null) to *extlist, made when null; 1, or 0 with nothing appended (a
// list made here freed again) for a value holding a NUL or no memory.
int x509v3_add_len_value(const char *name, const char *value, size_t vallen, KOVREL_SK **extlist);
int kvrl_x509v3_add_len_value_uchar(const char *name, const unsigned char *value, size_t vallen, KOVREL_SK **extlist);
// 0 when name is cmp or starts with cmp and '.'; else nonzero.
int kvrl_v3_name_cmp(const char *name, const char *cmp);
// 4 bytes as dotted decimal, 16 as eight upper-case hex groups (no "::"),
// anything else as "<invalid length=n>"; a new text, or null.
char *kvrl_ipaddr_to_asc(const unsigned char *p, int len);
// The bytes as upper-case hex pairs joined by ':' (nothing for none): 1,
// or 0 on a failed write.
int kvrl_x509v3_print_hex(BIO *out, const unsigned char *buf, size_t len);

namespace kvrl::x509v3 {

// The answers of identity matching; the C calls return the numbers.
enum class Match : int {
    kMatch = 1,
    kNoMatch = 0,
    kInternalError = -1,
    kMalformed = -2,
};

// Matches an expected identity (chklen 0: its string length) against the
// certificate's subject alternative names of the given kind (GEN_EMAIL,
// GEN_DNS, GEN_IPADD, or GEN_OTHERNAME with othername_nid
// NID_id_on_SmtpUTF8Mailbox) and, where flags and the kind allow, its
// subject name: the first match ends the search.  On a match *peername
// (when given) receives a new copy of the certificate's name that matched.
// Answers a Match value.
int do_x509_check(const X509 *x, const char *chk, size_t chklen, unsigned int flags, int type, int othername_nid,
                  char **peername) noexcept;

// Extension method records handed to callers.  A record that holds the
// library's functions (every built-in method, and an alias made of one)
// leaves through a slot as the calling opener's copy of it, whose
// functions are the opener's entries and whose item accessor answers with
// the opener's copy of the item (the 68k entries in the 68k copy); a copy
// coming back becomes the record again.  A copy is made at the record's
// first hand-out in the opener and lives until X509V3_EXT_cleanup (an
// alias's) or the library's clean-up.  Records of the application's own
// functions pass as they are; without an opener index a record with
// library functions is handed out as null.
struct HandedMethods {
    static X509V3_EXT_METHOD *out(X509V3_EXT_METHOD *own) noexcept;
    static X509V3_EXT_METHOD *for_m68k(X509V3_EXT_METHOD *p) noexcept;
    static X509V3_EXT_METHOD *in(X509V3_EXT_METHOD *p) noexcept;
    static const X509V3_EXT_METHOD *out(const X509V3_EXT_METHOD *own) noexcept;
    static const X509V3_EXT_METHOD *for_m68k(const X509V3_EXT_METHOD *p) noexcept;
    static const X509V3_EXT_METHOD *in(const X509V3_EXT_METHOD *p) noexcept;
};

}  // namespace kvrl::x509v3

// The library's clean-up of the registry: the methods added, and the
// copies of methods handed out.
void kvrl_x509v3_ext_cleanup(void);

// Writes one attribute value of the attribute type obj_nid as text after
// indent spaces (names as "a, b + c", structures dumped, numbers in
// decimal while they fit 64 bits, else hex): 1, or 0 on a failed write,
// an object without dotted form or a name value that does not decode.
int kvrl_print_attribute_value(BIO *out, int obj_nid, const ASN1_TYPE *av, int indent);

// ---- The stand-alone verification checks -------------------------------

// The text slots of the name-constraints method.
extern "C" void *v2i_NAME_CONSTRAINTS(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values);
extern "C" int i2r_NAME_CONSTRAINTS(const X509V3_EXT_METHOD *method, void *ext, BIO *out, int indent);

namespace kvrl::rfc3779 {

// Frees an IPAddrBlocks list with its families.
void free_blocks(KOVREL_SK *addr);

}  // namespace kvrl::rfc3779

// ---- Text slots of the extension methods built from configuration ----------
// The functions the registry's rows hold for the extensions built from
// configuration text (crypto/x509/v3_conf.cpp and the v3_*.cpp of each
// type), in the shape of the method slots.
extern "C" {
extern const BIT_STRING_BITNAME kvrl_key_usage_bits[];
extern const BIT_STRING_BITNAME kvrl_ns_cert_type_bits[];
void *kvrl_v3_v2i_bit_string(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval);
KOVREL_SK *kvrl_v3_i2v_bit_string(const X509V3_EXT_METHOD *m, void *bits, KOVREL_SK *ret);
void *v2i_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *values);
KOVREL_SK *i2v_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *extlist);
void *v2i_EXTENDED_KEY_USAGE(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *values);
KOVREL_SK *i2v_EXTENDED_KEY_USAGE(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *extlist);
char *kvrl_v3_i2s_ia5(const X509V3_EXT_METHOD *m, void *v);
void *kvrl_v3_s2i_ia5(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *text);
KOVREL_SK *i2v_AUTHORITY_INFO_ACCESS(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *ret);
void *v2i_AUTHORITY_INFO_ACCESS(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval);
void *v2i_issuer_sign_tool(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval);
int i2r_issuer_sign_tool(const X509V3_EXT_METHOD *m, void *ext, BIO *out, int indent);
KOVREL_SK *kvrl_v3_i2v_general_names(const X509V3_EXT_METHOD *m, void *names, KOVREL_SK *extlist);
void *v2i_subject_alt(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval);
void *v2i_issuer_alt(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *nval);
char *kvrl_v3_i2s_octet_string(const X509V3_EXT_METHOD *m, void *v);
void *kvrl_v3_s2i_octet_string(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *text);
void *s2i_skey_id(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *str);
KOVREL_SK *i2v_AUTHORITY_KEYID(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *extlist);
void *v2i_AUTHORITY_KEYID(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *values);
void *r2i_pci(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *value);
int i2r_pci(const X509V3_EXT_METHOD *m, void *ext, BIO *out, int indent);
void *v2i_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *values);
KOVREL_SK *i2v_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *extlist);
int i2r_PKEY_USAGE_PERIOD(const X509V3_EXT_METHOD *m, void *ext, BIO *out, int indent);
void *v2i_POLICY_MAPPINGS(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, KOVREL_SK *values);
KOVREL_SK *i2v_POLICY_MAPPINGS(const X509V3_EXT_METHOD *m, void *ext, KOVREL_SK *extlist);
}  // extern "C"

// The key identifier of a public-key record: the SHA-1 of its
// subjectPublicKey bits, fetched under the record's context and query, as
// a new OCTET STRING; null ("no public key" for none).
ASN1_OCTET_STRING *kvrl_x509_pubkey_hash(X509_PUBKEY *pubkey);
