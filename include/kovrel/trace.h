/*
 * Kovrel trace categories.  The tracing itself is not present: the calls
 * that would set up or produce trace output (KVRL_trace_set_output among
 * them) do nothing and return 0; the category names and numbers convert
 * both ways.
 *
 * KVRL_trace_print_string writes data to a BIO in trace form.  Without the
 * full flag, data longer than 80 bytes is preceded by
 * "[len <n> limited to 80]: " and cut to 80 bytes.  With the text flag the
 * bytes are written as they are; without it every control character other
 * than line feed is shown as a space, and a line feed is added when the
 * data does not end with one.  The result is that of the last write: the
 * count written, or -1 (also for null data with a length, which raises
 * ERR_R_PASSED_NULL_PARAMETER).
 */
#ifndef KOVREL_TRACE_H
#define KOVREL_TRACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bio_st; /* BIO, from <kovrel/bio.h> */

#define KVRL_TRACE_CATEGORY_ALL 0
#define KVRL_TRACE_CATEGORY_TRACE 1
#define KVRL_TRACE_CATEGORY_INIT 2
#define KVRL_TRACE_CATEGORY_TLS 3
#define KVRL_TRACE_CATEGORY_TLS_CIPHER 4
#define KVRL_TRACE_CATEGORY_CONF 5
#define KVRL_TRACE_CATEGORY_PKCS5V2 6
#define KVRL_TRACE_CATEGORY_PKCS12_KEYGEN 7
#define KVRL_TRACE_CATEGORY_PKCS12_DECRYPT 8
#define KVRL_TRACE_CATEGORY_X509V3_POLICY 9
#define KVRL_TRACE_CATEGORY_BN_CTX 10
#define KVRL_TRACE_CATEGORY_CMP 11
#define KVRL_TRACE_CATEGORY_STORE 12
#define KVRL_TRACE_CATEGORY_DECODER 13
#define KVRL_TRACE_CATEGORY_ENCODER 14
#define KVRL_TRACE_CATEGORY_REF_COUNT 15
#define KVRL_TRACE_CATEGORY_HTTP 16
#define KVRL_TRACE_CATEGORY_PROVIDER 17
#define KVRL_TRACE_CATEGORY_QUERY 18
#define KVRL_TRACE_CATEGORY_NUM 19

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/trace.h>

#endif
