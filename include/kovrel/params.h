/*
 * Kovrel parameter records: typed key/value entries that carry settings and
 * results between applications, the library and its providers.
 *
 * An array of KVRL_PARAM ends at the first entry whose key is null.  The
 * caller owns the array and every storage buffer that an entry points to,
 * except for arrays made by KVRL_PARAM_dup, KVRL_PARAM_merge and
 * KVRL_PARAM_BLD_to_param, which are freed with one KVRL_PARAM_release (or
 * KVRL_PARAM_wipe_release) call.
 *
 * Integers are stored in native byte order, any width from 1 byte up;
 * doubles as IEEE 754 binary64.  Getters and setters convert between widths,
 * signedness and doubles and fail, with an error of library ERR_LIB_CRYPTO,
 * when a value does not fit exactly.  A setter given an entry without data
 * stores the size it would write in return_size and succeeds.
 */
#ifndef KOVREL_PARAMS_H
#define KOVREL_PARAMS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_param_st {
    const char *key;      /* null only in the end entry */
    uint32_t data_type;   /* KVRL_PARAM_* below */
    void *data;           /* the value's storage, or null (size queries) */
    uint32_t data_size;   /* bytes of storage; pointer types: the data's length */
    uint32_t return_size; /* what the last setter wrote or needs; KVRL_PARAM_UNSET */
} KVRL_PARAM;

#define KVRL_PARAM_UNSET 0xFFFFFFFFu

#define KVRL_PARAM_SIGNED_INTEGER 1
#define KVRL_PARAM_UNSIGNED_INTEGER 2
#define KVRL_PARAM_DOUBLE 3
#define KVRL_PARAM_UTF8_TEXT 4
#define KVRL_PARAM_OCTETS 5
#define KVRL_PARAM_UTF8_TEXT_PTR 6
#define KVRL_PARAM_OCTETS_PTR 7
/* Only in the end entry of an array that owns its storage: data and
 * data_size name its secure block, return_size the main block's size. */
#define KVRL_PARAM_BLOCK_END 127

/* Big numbers (<kovrel/bn.h>) travel as unsigned magnitudes or two's
 * complement of the entry's width, in native byte order. */
struct bignum_st;

/* KVRL_PARAM_print writes "key: " for every entry of an array to a BIO and,
 * with print_values, its value: integers up to 8 bytes and doubles in
 * decimal with a line end, wider integers in upper-case hexadecimal without
 * one, texts and octets (also those behind the pointer types) as a hex
 * dump, "error getting value" where a value cannot be read and
 * "unknown type (<t>) of <n> bytes" for other types; without print_values
 * a line end.  1 when every write succeeded (an empty array writes nothing
 * and gives 1), 0 at the first failed write or for a null array or BIO. */
struct bio_st; /* BIO, from <kovrel/bio.h> */

/* The parameter builder (KVRL_PARAM_BLD_*). */
typedef struct kvrl_param_bld_st KVRL_PARAM_BLD;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/params.h>

#endif
