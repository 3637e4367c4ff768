/*
 * Kovrel text database: rows of a fixed number of text fields, read from
 * and written as tab-separated lines (a tab inside a field is written as a
 * backslash and a tab; a line starting with "#" is a comment), with
 * optional unique hash indexes on chosen fields.
 *
 * TEXT_DB_load reads lines with BIO_gets until it reads nothing; a last line
 * without a line feed counts as a row.  It gives null when a line has the
 * wrong number of fields, memory runs out or the BIO is null.  TEXT_DB_save
 * writes one line per row with BIO_write and gives the bytes written, or -1
 * when a write is short or fails (what was written before stays written).
 */
#ifndef KOVREL_TXT_DB_H
#define KOVREL_TXT_DB_H

#include <kovrel/lhash.h>
#include <kovrel/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bio_st; /* BIO, from <kovrel/bio.h> */

/* A row: an array of field texts. */
typedef char *KOVREL_STRING;
/* Decides whether a row belongs in an index (non-zero: it does). */
typedef int (*TEXT_DB_QUAL_FN)(KOVREL_STRING *row);

typedef struct txt_db_st {
    int num_fields;
    KOVREL_SK *data;            /* the rows in file order */
    KOVREL_LHASH_TABLE **index; /* one optional index per field */
    TEXT_DB_QUAL_FN *qual;      /* one optional filter per indexed field */
    int error;                  /* DB_ERROR_* of the last failure */
    int arg1;                   /* details of the last failure */
    int arg2;
    KOVREL_STRING *arg_row; /* the stored row an insert clashed with */
} TEXT_DB;

#define DB_ERROR_OK 0
#define DB_ERROR_MALLOC 1
#define DB_ERROR_INDEX_CLASH 2
#define DB_ERROR_INDEX_OUT_OF_RANGE 3
#define DB_ERROR_NO_INDEX 4
#define DB_ERROR_WRONG_NUM_FIELDS 6

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/txt_db.h>

#endif
