// The ASN.1 records and the calls that the codec and the object database
// share: the string setter and release, and object identifier content.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/stack.h>

#include <cstddef>

struct asn1_object_st {
    const char *sn;             // short name, or null
    const char *ln;             // long name, or null
    int nid;                    // 0 for an identifier the database does not know
    int length;                 // bytes of data
    const unsigned char *data;  // the content octets, without tag and length
    int flags;                  // ASN1_OBJECT_FLAG_*: what the record owns
};

namespace kvrl::asn1 {

// Largest tag number a header carries (base-128 octets of at most 31 bits).
inline constexpr int kMaxTag = 0x7FFFFFFF;

// The common data setter.  Copies len bytes (len -1: a NUL-terminated text,
// null bytes then fail quietly) and, with terminate, a 0x00 behind them; a
// null source only sizes the buffer.  Forgets a borrowed buffer first and
// clears a BIT STRING's unused-bit count.  Errors: len below -1 "too small",
// a size that overflows "too large"; a failed resize leaves the string as
// it was.
[[nodiscard]] bool kvrl_asn1_string_set_internal(ASN1_STRING *str, const void *data, int len, bool terminate) noexcept;

// kvrl_asn1_string_set_internal with termination, refusing a BIT STRING ("illegal bitstring
// format") and a negative length ("too large"); the text form takes the
// length of the text.
[[nodiscard]] bool kvrl_asn1_string_set1_data(ASN1_STRING *str, const void *data, int len) noexcept;
[[nodiscard]] bool kvrl_asn1_string_set1_text(ASN1_STRING *str, const char *text) noexcept;

// Sets the unused-bit count of a BIT STRING (count & 7).
void kvrl_asn1_string_set_bits_left(ASN1_STRING *str, unsigned count) noexcept;

// Releases a string's data (wiped first with wipe) and, unless the string
// is embedded (or flagged so), the record itself.  Null is ignored.
void kvrl_asn1_string_embed_free(ASN1_STRING *str, bool wipe, bool embedded) noexcept;

// The bytes of a stack of UTF8Strings joined with sep (null: nothing)
// between neighbours, as a new NUL-terminated text; null when the text
// would be longer than max_len (0: no limit) or memory runs out.
char *kvrl_asn1_utf8_stack_to_text(const KOVREL_SK *strings, const char *sep, size_t max_len) noexcept;

// A new object record owned by its caller (flags ASN1_OBJECT_FLAG_DYNAMIC).
ASN1_OBJECT *ASN1_OBJECT_new() noexcept;

// Content octets to an object record: the database's shared record for a
// known identifier, else the record in *slot (when it is the caller's) or
// a new one.  On success *slot (when given) holds the result and *pp moves
// len bytes on; on failure ("invalid object encoding") *slot is untouched.
ASN1_OBJECT *kvrl_c2i_ASN1_OBJECT(ASN1_OBJECT **slot, const unsigned char **pp, long len) noexcept;

}  // namespace kvrl::asn1

// A new AlgorithmIdentifier of the object with the numeric identifier and
// the parameter (as X509_ALGOR_set0 takes them over); null on failure.
extern "C" X509_ALGOR *kvrl_x509_algor_new_from_nid(int nid, int ptype, void *pval);
// The AlgorithmIdentifier of a digest where one is written only for other
// digests than SHA-1 (the default of the structures that carry one): null
// and 1 for a null digest or SHA-1, else a new identifier set with
// X509_ALGOR_set_md; 0 when it cannot be made.
extern "C" int kvrl_x509_algor_new_from_md(X509_ALGOR **palg, const EVP_MD *md);
// The MGF1 AlgorithmIdentifier over a digest: its parameter is the
// digest's identifier (as kvrl_x509_algor_new_from_md makes it) packed as a
// SEQUENCE.  Null and 1 for a null digest or SHA-1 (MGF1 with SHA-1 is the
// default where one is carried); 0 when it cannot be made (*palg null).
extern "C" int kvrl_x509_algor_md_to_mgf1(X509_ALGOR **palg, const EVP_MD *md);
// The digest an AlgorithmIdentifier names (the library's descriptor of
// that object): SHA-1 for a null identifier; null (with "unknown digest")
// when no digest has the object.
extern "C" const EVP_MD *kvrl_x509_algor_get_md(const X509_ALGOR *alg);
// The hash AlgorithmIdentifier inside an MGF1 identifier, new (the caller
// frees it); null when the identifier is null, not MGF1, or its parameter
// is no AlgorithmIdentifier.
extern "C" X509_ALGOR *kvrl_x509_algor_mgf1_decode(const X509_ALGOR *alg);

// ASN1_TYPE_set_int_octetstring and _get_int_octetstring with the OCTET
// STRING first: SEQUENCE { OCTET STRING, INTEGER }.
extern "C" int kvrl_asn1_type_set_octetstring_int(ASN1_TYPE *a, long num, const unsigned char *data, int len);
extern "C" int kvrl_asn1_type_get_octetstring_int(const ASN1_TYPE *a, long *num, unsigned char *data, int max_len);

// One whole DER or BER element (indefinite lengths followed) read from the
// BIO into a new growable buffer (*pb, the caller's to free; BUF_MEM_release
// wipes it, as the element may be a private key): its length, or -1 (a
// clean end of input before any byte of an element raises nothing).
int asn1_d2i_read_bio(BIO *in, BUF_MEM **pb);
// ASN1_get_object, except that an element running past omax is no error:
// *past is set instead (the length and the content's start are given as
// ASN1_get_object gives them).  For readers that fetch the rest next.
extern "C" int kvrl_asn1_get_header(const unsigned char **pp, long *plength, int *ptag, int *pclass, long omax,
                                    int *past);
