/*
 * Kovrel error queue: every failure appends a record (packed code, source
 * location, optional data text) to the calling thread's queue.
 */
#ifndef KOVREL_ERR_H
#define KOVREL_ERR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <kovrel/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_err_queue_st ERR_QUEUE;
struct bio_st; /* BIO, from <kovrel/bio.h> */

/* One entry of an error-string table: a packed code and its text.  Tables
 * end with code 0 and stay in place while they are loaded. */
typedef struct {
    uint32_t error;
    const char *string;
} ERR_STRING_ENTRY;

/* ERR_report_each hands each queued error to this callback as one line
 * (text, its length, the user argument); a result of 0 or less stops. */
typedef int (*ERR_REPORT_FN)(const char *str, size_t len, void *u);

/* ERR_report_to_bio writes those lines to a BIO and stops at the first
 * write that fails: the error of that line is gone, later ones stay queued.
 * ERR_append_bio_text adds the contents of a memory BIO to the newest
 * error as ERR_append_text_lines does, after writing a terminating zero
 * byte to the BIO when its contents lack one. */

/* Packed code: bit 31 system error (bits 0-30 the system's error number);
 * otherwise bits 23-30 library, 18-22 reason flags, 0-17 reason. */
#define ERR_SYSTEM_FLAG 0x80000000u
#define ERR_LIB_OFFSET 23
#define ERR_LIB_MASK 0xFF
#define ERR_REASON_MASK 0x7FFFFF
#define ERR_REASON_FLAGS_MASK 0x7C0000
#define ERR_REASON_FATAL 0x40000
#define ERR_REASON_COMMON 0x80000

#define ERR_LIBRARY_NONE 1
#define ERR_LIBRARY_SYSTEM 2

/* Record and data flags. */
#define ERR_RECORD_CLEAR 0x02
#define ERR_DATA_OWNED 0x01
#define ERR_DATA_TEXT 0x02

/* Library numbers (ERR_LIB_<NAME>) and the common reasons (ERR_R_<NAME>_LIB,
 * ERR_R_<NAME>), from crypto/err/reasons.txt. */
#include <kovrel/gen/err_libraries.h>

/* Parts of a packed code. */
#define ERR_CODE_LIB(c) (((c)&ERR_SYSTEM_FLAG) ? ERR_LIB_SYS : (int)(((c) >> ERR_LIB_OFFSET) & ERR_LIB_MASK))
#define ERR_CODE_REASON(c) (((c)&ERR_SYSTEM_FLAG) ? (int)((c)&0x7FFFFFFF) : (int)((c)&ERR_REASON_MASK))
#define ERR_PACK(lib, reason) \
    ((uint32_t)(((uint32_t)(lib)&ERR_LIB_MASK) << ERR_LIB_OFFSET) | ((uint32_t)(reason)&ERR_REASON_MASK))

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/reasons.h>
#include <kovrel/gen/err.h>

#endif
