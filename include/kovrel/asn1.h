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
 *
 * Character strings.  ASN1_mbstring_copy turns text in one of the MBSTRING_*
 * formats into the narrowest string type its B_ASN1_* mask allows;
 * ASN1_STRING_set_by_NID does so with the limits and types the string table
 * gives the attribute, under the default mask.  ASN1_STRING_to_UTF8 converts
 * any character string to UTF-8.
 *
 * Printing.  ASN1_STRING_print_ex prints one value under ASN1_STRFLGS_*
 * flags (the escapes of RFC 4514 and RFC 4515, quoting, hex dumps) and
 * answers the count of characters, which it can also only count;
 * ASN1_item_print writes any item's value field by field under a print
 * context; ASN1_parse dumps raw DER or BER, one line per element.
 */
#ifndef KOVREL_ASN1_H
#define KOVREL_ASN1_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/stack.h>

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

/* ---- Item descriptions: the tables that drive the codec ----
 *
 * Every structured type is an ASN1_ITEM reached through an accessor
 * (X509_ALGOR_it, ASN1_INTEGER_it, ...) and described field by field by
 * ASN1_TEMPLATEs.  One decoder (ASN1_item_d2i), one encoder (ASN1_item_i2d),
 * one constructor and freer (ASN1_item_new, ASN1_item_free) and one printer
 * (ASN1_item_print) walk them.  The codec always works on the address of the
 * slot that holds a value (for a BOOLEAN, the int itself). */

typedef struct ASN1_VALUE_st ASN1_VALUE;
typedef struct ASN1_ITEM_st ASN1_ITEM;
typedef struct ASN1_TEMPLATE_st ASN1_TEMPLATE;
typedef struct ASN1_TLC_st ASN1_TLC;
typedef struct asn1_pctx_st ASN1_PCTX;
typedef struct asn1_sctx_st ASN1_SCTX;
typedef int ASN1_BOOLEAN;
typedef int ASN1_NULL;

/* An item accessor: a function without arguments returning the item. */
typedef const ASN1_ITEM *ASN1_ITEM_EXP(void);

#define ASN1_ITYPE_PRIMITIVE 0x0
#define ASN1_ITYPE_SEQUENCE 0x1
#define ASN1_ITYPE_CHOICE 0x2
#define ASN1_ITYPE_EXTERN 0x4
#define ASN1_ITYPE_MSTRING 0x5
#define ASN1_ITYPE_NDEF_SEQUENCE 0x6

struct ASN1_ITEM_st {
    char itype;                     /* ASN1_ITYPE_* */
    int32_t utype;                  /* universal type, string mask or CHOICE selector offset */
    const ASN1_TEMPLATE *templates; /* fields (SEQUENCE, CHOICE) or the one template of a template item */
    int32_t tcount;                 /* number of templates */
    const void *funcs;              /* ASN1_AUX, ASN1_PRIMITIVE_FUNCS or ASN1_EXTERN_FUNCS */
    int32_t size;                   /* record size, or a primitive's own setting */
    const char *sname;              /* the type's name */
};

#define ASN1_TFLG_OPTIONAL 0x1
#define ASN1_TFLG_SET_OF 0x2
#define ASN1_TFLG_SEQUENCE_OF 0x4
#define ASN1_TFLG_SET_ORDER 0x6
#define ASN1_TFLG_SK_MASK 0x6
#define ASN1_TFLG_IMPTAG 0x8
#define ASN1_TFLG_EXPTAG 0x10
#define ASN1_TFLG_TAG_MASK 0x18
#define ASN1_TFLG_TAG_CLASS 0xC0
#define ASN1_TFLG_UNIVERSAL 0x00
#define ASN1_TFLG_APPLICATION 0x40
#define ASN1_TFLG_CONTEXT 0x80
#define ASN1_TFLG_PRIVATE 0xC0
#define ASN1_TFLG_ADB_OID 0x100
#define ASN1_TFLG_ADB_INT 0x200
#define ASN1_TFLG_ADB_MASK 0x300
#define ASN1_TFLG_NDEF 0x800
#define ASN1_TFLG_EMBED 0x1000

struct ASN1_TEMPLATE_st {
    uint32_t flags;         /* ASN1_TFLG_* */
    int32_t tag;            /* IMPLICIT or EXPLICIT tag number; -1 in ANY DEFINED BY rows */
    uint32_t offset;        /* of the field in the parent record */
    const char *field_name; /* for errors and printing */
    ASN1_ITEM_EXP *item;    /* the field's item (the ASN1_ADB record under ASN1_TFLG_ADB_MASK) */
};

/* ANY DEFINED BY: the selector field at offset picks a row's template. */
typedef struct ASN1_ADB_TABLE_st {
    int32_t value; /* NID (ASN1_TFLG_ADB_OID) or integer (ASN1_TFLG_ADB_INT) */
    ASN1_TEMPLATE tt;
} ASN1_ADB_TABLE;

typedef struct ASN1_ADB_st {
    uint32_t flags;
    uint32_t offset;              /* of the selector field */
    int (*adb_cb)(int *selector); /* may rewrite the selector; 0 fails */
    const ASN1_ADB_TABLE *tbl;
    int32_t tblcount;
    const ASN1_TEMPLATE *default_tt; /* no row matched; may be null */
    const ASN1_TEMPLATE *null_tt;    /* the selector is absent; may be null */
} ASN1_ADB;

/* The per-type callback and its operations. */
#define ASN1_OP_NEW_PRE 0
#define ASN1_OP_NEW_POST 1
#define ASN1_OP_FREE_PRE 2
#define ASN1_OP_FREE_POST 3
#define ASN1_OP_D2I_PRE 4
#define ASN1_OP_D2I_POST 5
#define ASN1_OP_I2D_PRE 6
#define ASN1_OP_I2D_POST 7
#define ASN1_OP_PRINT_PRE 8
#define ASN1_OP_PRINT_POST 9
#define ASN1_OP_STREAM_PRE 10
#define ASN1_OP_STREAM_POST 11
#define ASN1_OP_DETACHED_PRE 12
#define ASN1_OP_DETACHED_POST 13
#define ASN1_OP_DUP_PRE 14
#define ASN1_OP_DUP_POST 15
#define ASN1_OP_GET0_LIBCTX 16
#define ASN1_OP_GET0_PROPQ 17
#define ASN1_OP_STREAM_CONTENT 18

typedef int ASN1_aux_cb(int operation, ASN1_VALUE **in, const ASN1_ITEM *it, void *exarg);
typedef int ASN1_aux_const_cb(int operation, const ASN1_VALUE **in, const ASN1_ITEM *it, void *exarg);

#define ASN1_AFLG_REFCOUNT 0x1
#define ASN1_AFLG_ENCODING 0x2
#define ASN1_AFLG_BROKEN 0x4
#define ASN1_AFLG_CONST_CB 0x8

typedef struct ASN1_AUX_st {
    void *app_data;
    int32_t flags;      /* ASN1_AFLG_* */
    int32_t ref_offset; /* of the int reference count */
    int32_t ref_lock;   /* of the value's lock pointer */
    ASN1_aux_cb *asn1_cb;
    int32_t enc_offset;               /* of the value's ASN1_ENCODING */
    ASN1_aux_const_cb *asn1_const_cb; /* for read-only walks under ASN1_AFLG_CONST_CB */
} ASN1_AUX;

/* The argument of ASN1_OP_PRINT_PRE and ASN1_OP_PRINT_POST. */
typedef struct ASN1_PRINT_ARG_st {
    BIO *out;
    int indent;
    const ASN1_PCTX *pctx;
} ASN1_PRINT_ARG;

typedef int ASN1_ex_new_func(ASN1_VALUE **pval, const ASN1_ITEM *it);
typedef void ASN1_ex_free_func(ASN1_VALUE **pval, const ASN1_ITEM *it);
typedef int ASN1_primitive_c2i(ASN1_VALUE **pval, const unsigned char *cont, int len, int utype, int *take_over,
                               const ASN1_ITEM *it);
typedef int ASN1_primitive_i2c(const ASN1_VALUE **pval, unsigned char *cont, int *putype, const ASN1_ITEM *it);
typedef int ASN1_primitive_print(BIO *out, const ASN1_VALUE **pval, const ASN1_ITEM *it, int indent,
                                 const ASN1_PCTX *pctx);

typedef struct ASN1_PRIMITIVE_FUNCS_st {
    void *app_data;
    uint32_t flags;
    ASN1_ex_new_func *prim_new;
    ASN1_ex_free_func *prim_free;
    ASN1_ex_free_func *prim_clear;
    ASN1_primitive_c2i *prim_c2i;
    ASN1_primitive_i2c *prim_i2c;
    ASN1_primitive_print *prim_print;
} ASN1_PRIMITIVE_FUNCS;

typedef int ASN1_ex_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, int aclass,
                        int opt, ASN1_TLC *ctx);
typedef int ASN1_ex_d2i_ex(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag,
                           int aclass, int opt, ASN1_TLC *ctx, KVRL_LIB_CTX *libctx, const char *propq);
typedef int ASN1_ex_i2d(const ASN1_VALUE **pval, unsigned char **out, const ASN1_ITEM *it, int tag, int aclass);
typedef int ASN1_ex_print_func(BIO *out, const ASN1_VALUE **pval, int indent, const char *fname, const ASN1_PCTX *pctx);
typedef int ASN1_ex_new_ex_func(ASN1_VALUE **pval, const ASN1_ITEM *it, KVRL_LIB_CTX *libctx, const char *propq);

typedef struct ASN1_EXTERN_FUNCS_st {
    void *app_data;
    ASN1_ex_new_func *asn1_ex_new;
    ASN1_ex_free_func *asn1_ex_free;
    ASN1_ex_free_func *asn1_ex_clear;
    ASN1_ex_d2i *asn1_ex_d2i;
    ASN1_ex_i2d *asn1_ex_i2d;
    ASN1_ex_print_func *asn1_ex_print;
    ASN1_ex_new_ex_func *asn1_ex_new_ex;
    ASN1_ex_d2i_ex *asn1_ex_d2i_ex;
} ASN1_EXTERN_FUNCS;

/* The received encoding a value keeps (ASN1_AFLG_ENCODING). */
typedef struct ASN1_ENCODING_st {
    unsigned char *enc;
    int32_t len;
    int modified; /* 1: enc must not be used */
} ASN1_ENCODING;

/* The header cache of one top-level decode. */
struct ASN1_TLC_st {
    char valid;
    int ret;
    long plen;
    int ptag;
    int pclass;
    int hdrlen;
};

/* String-type mask bits (ASN1_tag2bit). */
#define B_ASN1_NUMERICSTRING 0x0001
#define B_ASN1_PRINTABLESTRING 0x0002
#define B_ASN1_T61STRING 0x0004
#define B_ASN1_TELETEXSTRING 0x0004
#define B_ASN1_VIDEOTEXSTRING 0x0008
#define B_ASN1_IA5STRING 0x0010
#define B_ASN1_GRAPHICSTRING 0x0020
#define B_ASN1_ISO64STRING 0x0040
#define B_ASN1_VISIBLESTRING 0x0040
#define B_ASN1_GENERALSTRING 0x0080
#define B_ASN1_UNIVERSALSTRING 0x0100
#define B_ASN1_OCTET_STRING 0x0200
#define B_ASN1_BIT_STRING 0x0400
#define B_ASN1_BMPSTRING 0x0800
#define B_ASN1_UNKNOWN 0x1000
#define B_ASN1_UTF8STRING 0x2000
#define B_ASN1_UTCTIME 0x4000
#define B_ASN1_GENERALIZEDTIME 0x8000
#define B_ASN1_SEQUENCE 0x10000
#define B_ASN1_TIME (B_ASN1_UTCTIME | B_ASN1_GENERALIZEDTIME)
#define B_ASN1_PRINTABLE 0x13D17
#define B_ASN1_DIRECTORYSTRING 0x2906
#define B_ASN1_DISPLAYTEXT 0x2850
#define DIRSTRING_TYPE 0x2806

/* An ANY value: a universal tag (or V_ASN1_OTHER) and a value of that kind. */
typedef struct asn1_type_st {
    int type;
    union {
        char *ptr;
        ASN1_BOOLEAN boolean; /* 0 false; a decoded value keeps its byte */
        ASN1_STRING *asn1_string;
        ASN1_OBJECT *object;
        ASN1_INTEGER *integer;
        ASN1_ENUMERATED *enumerated;
        ASN1_BIT_STRING *bit_string;
        ASN1_OCTET_STRING *octet_string;
        ASN1_PRINTABLESTRING *printablestring;
        ASN1_T61STRING *t61string;
        ASN1_IA5STRING *ia5string;
        ASN1_GENERALSTRING *generalstring;
        ASN1_BMPSTRING *bmpstring;
        ASN1_UNIVERSALSTRING *universalstring;
        ASN1_UTCTIME *utctime;
        ASN1_GENERALIZEDTIME *generalizedtime;
        ASN1_VISIBLESTRING *visiblestring;
        ASN1_UTF8STRING *utf8string;
        ASN1_STRING *set;      /* whole encoding */
        ASN1_STRING *sequence; /* whole encoding */
        ASN1_VALUE *asn1_value;
    } value;
} ASN1_TYPE;

/* An AlgorithmIdentifier. */
typedef struct X509_algor_st {
    ASN1_OBJECT *algorithm;
    ASN1_TYPE *parameter; /* OPTIONAL */
} X509_ALGOR;

/* DigestInfo, and the encrypted form of a PKCS#8 key. */
typedef struct X509_sig_st {
    X509_ALGOR *algor;
    ASN1_OCTET_STRING *digest;
} X509_SIG;

/* A PKCS#8 PrivateKeyInfo (RFC 5208; the OneAsymmetricKey of RFC 5958 with
 * its public key), opaque: read and set through PKCS8_pkey_get0 and
 * PKCS8_pkey_set0.  Freeing one wipes the encoded private key. */
typedef struct pkcs8_priv_key_info_st PKCS8_PRIV_KEY_INFO;
/* An attribute: a type with a set of values (kovrel/x509.h); the
 * attributes of a PrivateKeyInfo are a stack of them. */
typedef struct x509_attributes_st X509_ATTRIBUTE;

/* A validity period. */
typedef struct X509_val_st {
    ASN1_TIME *notBefore;
    ASN1_TIME *notAfter;
} X509_VAL;

/* Password-based encryption parameters (PKCS #5, RFC 8018; scrypt, RFC
 * 7914), each a SEQUENCE item with the usual _new, _free, d2i_, i2d_ and
 * _it functions. */

/* PBES1 (and PKCS #12 PBE): PBEParameter. */
typedef struct PBEPARAM_st {
    ASN1_OCTET_STRING *salt;
    ASN1_INTEGER *iter;
} PBEPARAM;

/* PBES2-params. */
typedef struct PBE2PARAM_st {
    X509_ALGOR *keyfunc;    /* the key derivation function */
    X509_ALGOR *encryption; /* the cipher and its parameters */
} PBE2PARAM;

/* PBKDF2-params. */
typedef struct PBKDF2PARAM_st {
    ASN1_TYPE *salt; /* an OCTET STRING when built here */
    ASN1_INTEGER *iter;
    ASN1_INTEGER *keylength; /* OPTIONAL */
    X509_ALGOR *prf;         /* OPTIONAL: absent means hmacWithSHA1 */
} PBKDF2PARAM;

/* PBMAC1-params. */
typedef struct PBMAC1PARAM_st {
    X509_ALGOR *keyDerivationFunc;
    X509_ALGOR *messageAuthScheme;
} PBMAC1PARAM;

/* scrypt-params. */
typedef struct SCRYPT_PARAMS_st {
    ASN1_OCTET_STRING *salt;
    ASN1_INTEGER *costParameter;            /* N */
    ASN1_INTEGER *blockSize;                /* r */
    ASN1_INTEGER *parallelizationParameter; /* p */
    ASN1_INTEGER *keyLength;                /* OPTIONAL */
} SCRYPT_PARAMS;

#ifndef KOVREL_EVP_TYPES
#define KOVREL_EVP_TYPES
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_st EVP_CIPHER;
#endif

/* Cipher information of a PEM block. */
typedef struct evp_cipher_info_st {
    const EVP_CIPHER *cipher;
    unsigned char iv[16];
} EVP_CIPHER_INFO;

/* A private key as PEM reading finds it (not an item).  X509_PKEY_free
 * wipes key_data before it frees it. */
typedef struct private_key_st {
    int version;
    X509_ALGOR *algorithm;
    ASN1_OCTET_STRING *encoded_key; /* the encoded, possibly encrypted key */
    EVP_PKEY *key;                  /* null until decrypted */
    int key_data_length;
    char *key_data;
    int key_data_owned; /* key_data is owned */
    EVP_CIPHER_INFO cipher_info;
} X509_PKEY;

/* Print context flags (ASN1_item_print). */
#define ASN1_PCTX_FLAGS_SHOW_ABSENT 0x001
#define ASN1_PCTX_FLAGS_SHOW_SEQUENCE 0x002
#define ASN1_PCTX_FLAGS_SHOW_SSOF 0x004
#define ASN1_PCTX_FLAGS_SHOW_TYPE 0x008
#define ASN1_PCTX_FLAGS_NO_ANY_TYPE 0x010
#define ASN1_PCTX_FLAGS_NO_MSTRING_TYPE 0x020
#define ASN1_PCTX_FLAGS_NO_FIELD_NAME 0x040
#define ASN1_PCTX_FLAGS_SHOW_FIELD_STRUCT_NAME 0x080
#define ASN1_PCTX_FLAGS_NO_STRUCT_NAME 0x100

/* String print flags (ASN1_STRING_print_ex). */
#define ASN1_STRFLGS_ESC_2253 0x1
#define ASN1_STRFLGS_ESC_CTRL 0x2
#define ASN1_STRFLGS_ESC_MSB 0x4
#define ASN1_STRFLGS_ESC_QUOTE 0x8
#define ASN1_STRFLGS_UTF8_CONVERT 0x10
#define ASN1_STRFLGS_IGNORE_TYPE 0x20
#define ASN1_STRFLGS_SHOW_TYPE 0x40
#define ASN1_STRFLGS_DUMP_ALL 0x80
#define ASN1_STRFLGS_DUMP_UNKNOWN 0x100
#define ASN1_STRFLGS_DUMP_DER 0x200
#define ASN1_STRFLGS_ESC_2254 0x400
#define ASN1_STRFLGS_RFC2253                                                                            \
    (ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_UTF8_CONVERT | \
     ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER)

/* Name print flags.  A name printer takes one flags word: these bits and
 * the string print flags above, which it hands on for each value. */
/* clang-format off */
#define XN_FLAG_SEP_MASK             0xF0000UL
#define XN_FLAG_COMPAT               0UL          /* the older name printer */
#define XN_FLAG_SEP_COMMA_PLUS       0x10000UL    /* "," between RDNs, "+" inside one */
#define XN_FLAG_SEP_CPLUS_SPC        0x20000UL    /* ", " and " + " */
#define XN_FLAG_SEP_SPLUS_SPC        0x30000UL    /* "; " and " + " */
#define XN_FLAG_SEP_MULTILINE        0x40000UL    /* one RDN per line, the indent repeated */
#define XN_FLAG_DN_REV               0x100000UL   /* last RDN first, as RFC 4514 writes names */
#define XN_FLAG_FN_MASK              0x600000UL
#define XN_FLAG_FN_SN                0UL          /* short names */
#define XN_FLAG_FN_LN                0x200000UL   /* long names */
#define XN_FLAG_FN_OID               0x400000UL   /* dotted identifiers */
#define XN_FLAG_FN_NONE              0x600000UL   /* no field names */
#define XN_FLAG_SPC_EQ               0x800000UL   /* " = " between field name and value */
#define XN_FLAG_DUMP_UNKNOWN_FIELDS  0x1000000UL  /* values of unknown attributes as # and hex DER */
#define XN_FLAG_FN_ALIGN             0x2000000UL  /* field names padded to a common width */
/* clang-format on */
/* RFC 4514 (and RFC 2253) text, one line for people, and one RDN per line. */
#define XN_FLAG_RFC2253 \
    (ASN1_STRFLGS_RFC2253 | XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DN_REV | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS)
#define XN_FLAG_ONELINE \
    (ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_SPC_EQ | XN_FLAG_FN_SN)
#define XN_FLAG_MULTILINE                                                                                    \
    (ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB | XN_FLAG_SEP_MULTILINE | XN_FLAG_SPC_EQ | XN_FLAG_FN_LN | \
     XN_FLAG_FN_ALIGN)

/* The structure dump (ASN1_parse) stops below this many levels. */
#define ASN1_PARSE_MAXDEPTH 128

/* Text input formats of ASN1_mbstring_copy. */
#define MBSTRING_FLAG 0x1000
#define MBSTRING_UTF8 (MBSTRING_FLAG)
#define MBSTRING_ASC (MBSTRING_FLAG | 1)
#define MBSTRING_BMP (MBSTRING_FLAG | 2)
#define MBSTRING_UNIV (MBSTRING_FLAG | 4)

/* The string table. */
typedef struct asn1_string_table_st {
    int nid;
    long minsize; /* characters; -1: none */
    long maxsize;
    unsigned long mask;
    unsigned long flags;
} ASN1_STRING_TABLE;
#define STABLE_FLAGS_MALLOC 0x01
#define STABLE_NO_MASK 0x02

/* Seconds since 1970 on the platform: unsigned 32 bits. */
typedef uint32_t KOVREL_TIME_T;

/* Time printing: the ISO 8601 form. */
#define ASN1_DTFLGS_TYPE_MASK 0x0FUL
#define ASN1_DTFLGS_RFC822 0x00UL
#define ASN1_DTFLGS_ISO8601 0x01UL

/* Stacks of ANY values (ASN1_SEQUENCE_ANY, ASN1_SET_ANY) and of algorithm
 * identifiers are the library's stacks. */
typedef KOVREL_SK ASN1_SEQUENCE_ANY;
typedef KOVREL_SK X509_ALGORS;

/* The scan callback of ASN1_SCTX_new. */
typedef int ASN1_SCTX_CB(ASN1_SCTX *ctx);

/* i2d and d2i functions handed to ASN1_dup and the BIO helpers. */
typedef int i2d_of_void(const void *value, unsigned char **out);
typedef void *d2i_of_void(void **value, const unsigned char **in, long len);

/* ---- Streaming output and S/MIME ----
 *
 * The ASN.1 filter (BIO_f_asn1) wraps every block written through it into
 * one primitive element (an OCTET STRING unless set otherwise), with extra
 * bytes before the first element and at the flush that its callbacks
 * make.  BIO_new_NDEF builds such a filter for a value whose item streams:
 * the value's indefinite-length encoding up to its content is the prefix,
 * the rest the suffix, and the item's aux callback may put digest or
 * cipher filters in front (ASN1_OP_STREAM_PRE, with an ASN1_STREAM_ARG).
 *
 * An extra-bytes callback is called with the filter, the addresses of the
 * extra buffer and its length, and the address of the filter's argument;
 * it returns 1, or 0 on failure.  The free callbacks release what the
 * others made: each runs once its extra bytes are out and again when the
 * filter is freed, so a second call must find nothing left to free. */
typedef int KVRL_ASN1_EXTRA_FN(BIO *b, unsigned char **pbuf, int *plen, void *parg);

/* Controls of the ASN.1 filter: the prefix and suffix pairs (pointer: a
 * record of two KVRL_ASN1_EXTRA_FN pointers, callback then its free), the
 * argument the callbacks receive (set: the pointer itself; get: stored
 * through the pointer).  Each answers 1, or 0 without the record. */
#define BIO_C_ASN1_SET_PREFIX 149
#define BIO_C_ASN1_GET_PREFIX 150
#define BIO_C_ASN1_SET_SUFFIX 151
#define BIO_C_ASN1_GET_SUFFIX 152
#define BIO_C_ASN1_SET_EX_ARG 153
#define BIO_C_ASN1_GET_EX_ARG 154

/* The argument of the streaming operations of an aux callback
 * (ASN1_OP_STREAM_PRE/_POST, ASN1_OP_DETACHED_PRE/_POST): the output BIO,
 * and the chain the content is to be written into, which the callback
 * sets.  ASN1_OP_STREAM_CONTENT takes an ASN1_OCTET_STRING ** instead and
 * stores the value's content string there. */
typedef struct ASN1_STREAM_ARG_st {
    BIO *out;
    BIO *ndef_bio;
    unsigned char **boundary; /* not used: null */
} ASN1_STREAM_ARG;

/* Flags of the S/MIME calls (the CMS and PKCS#7 layers pass theirs on). */
#define KVRL_SMIME_TEXT 0x1            /* "Content-Type: text/plain" in front of copied content */
#define KVRL_SMIME_DETACHED 0x40       /* with content given: multipart/signed */
#define KVRL_SMIME_BINARY 0x80         /* content copied unchanged */
#define KVRL_SMIME_OLD_MIME 0x400      /* "application/x-pkcs7-" types */
#define KVRL_SMIME_CRLF_EOL 0x800      /* header lines end in CR LF */
#define KVRL_SMIME_STREAM 0x1000       /* indefinite-length encoding streamed through BIO_new_NDEF */
#define KVRL_SMIME_REUSE_DIGEST 0x8000 /* multipart/signed content copied without the detached callbacks */
#define KVRL_SMIME_ASCII_CRLF 0x80000  /* trailing spaces and empty last lines dropped */

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/asn1.h>

#endif
