/*
 * Kovrel ASN.1: identifier-and-length headers, the string record that holds
 * every string-like value, and object identifier values.
 *
 * Headers.  ASN1_get_object reads one identifier and length at *pp (max
 * bytes available) and gives the header flags: 0x20 constructed, 0x01
 * indefinite length, 0x80 error.  On success, and when the length runs past
 * the input (0x80 with "too long"), *pp moves past the header and the
 * outputs are set; on other errors *pp stays.  ASN1_put_object writes a
 * header (constructed 2: indefinite length) into space the caller has
 * measured with ASN1_object_size (-1 for a negative length or a total that
 * reaches 0x7FFFFFFF).
 *
 * Strings.  An ASN1_STRING owns its data unless a flag below says
 * otherwise; the setters keep a 0x00 behind copied data only where their
 * name says "with termination".  ASN1_STRING_set1_data refuses a BIT STRING
 * ("illegal bitstring format"): its unused-bit count belongs to the value.
 *
 * Object identifiers.  a2d_ASN1_OBJECT turns dotted text (arcs separated by
 * '.' or ' ') into content octets: the count written, or needed when out is
 * null; 0 on failure or for an empty text.  Records handed out for known
 * identifiers are shared and constant: ASN1_OBJECT_free leaves them alone.
 */
#ifndef KOVREL_ASN1_H
#define KOVREL_ASN1_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/bio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Identifier octet: class, constructed bit, tag number. */
#define V_ASN1_UNIVERSAL 0x00
#define V_ASN1_APPLICATION 0x40
#define V_ASN1_CONTEXT_SPECIFIC 0x80
#define V_ASN1_PRIVATE 0xC0
#define V_ASN1_CONSTRUCTED 0x20
#define V_ASN1_PRIMITIVE_TAG 0x1F

/* Universal tags, and the pseudo-types of the codec. */
#define V_ASN1_APP_CHOOSE (-2)
#define V_ASN1_OTHER (-3)
#define V_ASN1_ANY (-4)
#define V_ASN1_UNDEF (-1)
#define V_ASN1_EOC 0
#define V_ASN1_BOOLEAN 1
#define V_ASN1_INTEGER 2
#define V_ASN1_BIT_STRING 3
#define V_ASN1_OCTET_STRING 4
#define V_ASN1_NULL 5
#define V_ASN1_OBJECT 6
#define V_ASN1_OBJECT_DESCRIPTOR 7
#define V_ASN1_EXTERNAL 8
#define V_ASN1_REAL 9
#define V_ASN1_ENUMERATED 10
#define V_ASN1_UTF8STRING 12
#define V_ASN1_SEQUENCE 16
#define V_ASN1_SET 17
#define V_ASN1_NUMERICSTRING 18
#define V_ASN1_PRINTABLESTRING 19
#define V_ASN1_T61STRING 20
#define V_ASN1_TELETEXSTRING 20
#define V_ASN1_VIDEOTEXSTRING 21
#define V_ASN1_IA5STRING 22
#define V_ASN1_UTCTIME 23
#define V_ASN1_GENERALIZEDTIME 24
#define V_ASN1_GRAPHICSTRING 25
#define V_ASN1_ISO64STRING 26
#define V_ASN1_VISIBLESTRING 26
#define V_ASN1_GENERALSTRING 27
#define V_ASN1_UNIVERSALSTRING 28
#define V_ASN1_BMPSTRING 30

/* Or-ed into the type of a negative INTEGER or ENUMERATED. */
#define V_ASN1_NEG 0x100
#define V_ASN1_NEG_INTEGER (V_ASN1_INTEGER | V_ASN1_NEG)
#define V_ASN1_NEG_ENUMERATED (V_ASN1_ENUMERATED | V_ASN1_NEG)

/* String flags. */
#define ASN1_STRING_FLAG_BITS_LEFT 0x08 /* the low 3 bits count a BIT STRING's unused bits */
#define ASN1_STRING_FLAG_NDEF 0x10      /* data stands for content streamed elsewhere: never freed */
#define ASN1_STRING_FLAG_MSTRING 0x40   /* the value of a multi-string item */
#define ASN1_STRING_FLAG_EMBED 0x80     /* the record lies inside another value: never freed itself */
#define ASN1_STRING_FLAG_BORROWED 0x100 /* data belongs to the caller: never freed, wiped or resized */

/* Every string-like value: OCTET STRING, BIT STRING, INTEGER and ENUMERATED
 * magnitudes, the character strings, the times, and whole encodings of
 * SEQUENCE, SET and non-universal ANY values. */
typedef struct asn1_string_st {
    int length;          /* number of data bytes */
    int type;            /* universal tag, with V_ASN1_NEG for negative numbers */
    unsigned char *data; /* length bytes */
    uint32_t flags;      /* ASN1_STRING_FLAG_* */
} ASN1_STRING;

typedef ASN1_STRING ASN1_INTEGER;
typedef ASN1_STRING ASN1_ENUMERATED;
typedef ASN1_STRING ASN1_BIT_STRING;
typedef ASN1_STRING ASN1_OCTET_STRING;
typedef ASN1_STRING ASN1_PRINTABLESTRING;
typedef ASN1_STRING ASN1_T61STRING;
typedef ASN1_STRING ASN1_IA5STRING;
typedef ASN1_STRING ASN1_GENERALSTRING;
typedef ASN1_STRING ASN1_UNIVERSALSTRING;
typedef ASN1_STRING ASN1_BMPSTRING;
typedef ASN1_STRING ASN1_UTCTIME;
typedef ASN1_STRING ASN1_TIME;
typedef ASN1_STRING ASN1_GENERALIZEDTIME;
typedef ASN1_STRING ASN1_VISIBLESTRING;
typedef ASN1_STRING ASN1_UTF8STRING;

/* An object identifier: names, NID and content octets (no tag or length).
 * The record is opaque; OBJ_get0_data and OBJ_length (<kovrel/objects.h>)
 * give the content. */
typedef struct asn1_object_st ASN1_OBJECT;

/* What an object record owns. */
#define ASN1_OBJECT_FLAG_DYNAMIC 0x01         /* the record itself */
#define ASN1_OBJECT_FLAG_CRITICAL 0x02        /* (unused) */
#define ASN1_OBJECT_FLAG_DYNAMIC_STRINGS 0x04 /* the short and long names */
#define ASN1_OBJECT_FLAG_DYNAMIC_DATA 0x08    /* the content */

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/asn1.h>

#endif
