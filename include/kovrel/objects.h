/*
 * Kovrel object identifiers: the database that ties every NID to its short
 * name, long name and identifier (a built-in table and objects added at run
 * time), the signature-algorithm cross reference, and the object-name
 * registry.
 *
 * Database.  Lookups of built-in objects take no lock; added objects are
 * read under the database's lock and are never freed while the library
 * runs, so a record handed out stays valid.  Records handed out by the
 * lookups are shared: ASN1_OBJECT_free leaves them alone, OBJ_dup returns
 * them as they are.  OBJ_obj2txt gives the length of the whole text
 * whatever the buffer holds (a result of size or more means the text was
 * cut), 0 for a record without content and -1 for malformed content.
 * OBJ_create gives the new NID, 0 when a name or the identifier is taken
 * ("oid exists") or nothing was given ("passed invalid argument").
 *
 * Signature algorithms.  OBJ_find_sigid_algs maps a signature NID to its
 * digest NID (0 when the scheme names none) and key NID;
 * OBJ_find_sigid_by_algs maps a digest and key NID back.  OBJ_add_sigid
 * adds a triple (1 also when the same triple is known).
 *
 * Name registry.  OBJ_NAME_add keeps the name and data pointers it is given
 * (neither is copied): they must stay valid until the entry is removed.
 * Names match without regard to ASCII letter case unless a type has its own
 * compare callback.  Every callback may be 68k code.
 */
#ifndef KOVREL_OBJECTS_H
#define KOVREL_OBJECTS_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/gen/nids.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OBJ_bsearch_ex flags. */
#define OBJ_BSEARCH_VALUE_ON_NOMATCH 0x01     /* the nearest element when nothing matches */
#define OBJ_BSEARCH_FIRST_VALUE_ON_MATCH 0x02 /* the first of several equal elements */

/* Name registry types; OBJ_NAME_new_index hands out further ones. */
#define OBJ_NAME_TYPE_UNDEF 0x00
#define OBJ_NAME_TYPE_MD_METH 0x01
#define OBJ_NAME_TYPE_CIPHER_METH 0x02
#define OBJ_NAME_TYPE_PKEY_METH 0x03
#define OBJ_NAME_TYPE_COMP_METH 0x04
#define OBJ_NAME_TYPE_MAC_METH 0x05
#define OBJ_NAME_TYPE_KDF_METH 0x06
#define OBJ_NAME_TYPE_NUM 0x07
/* Or-ed into a type: the entry is (OBJ_NAME_add) or is asked for as (OBJ_NAME_get) an alias. */
#define OBJ_NAME_ALIAS 0x8000

/* A registry entry as the walks see it.  For an alias, data is the name of
 * the entry it refers to. */
typedef struct obj_name_st {
    int type;  /* without OBJ_NAME_ALIAS */
    int alias; /* 0, or OBJ_NAME_ALIAS */
    const char *name;
    const char *data;
} OBJ_NAME;

/* The callbacks of a registry type. */
typedef unsigned long (*OBJ_NAME_hash_fn)(const char *name);
typedef int (*OBJ_NAME_cmp_fn)(const char *a, const char *b);
typedef void (*OBJ_NAME_free_fn)(const char *name, int type, const char *data);
/* Called for each entry of a walk. */
typedef void (*OBJ_NAME_do_all_fn)(const OBJ_NAME *entry, void *arg);

/* The comparison of OBJ_bsearch: key first, element second. */
typedef int (*OBJ_bsearch_cmp_fn)(const void *key, const void *element);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/objects.h>

#endif
