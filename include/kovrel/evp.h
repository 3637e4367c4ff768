/*
 * Kovrel envelope layer: the default property query of a library context.
 *
 * Every fetch in a context merges its own query with the context's default
 * query, the fetch's entries first; changing the default empties the
 * context's caches of earlier answers.
 */
#ifndef KOVREL_EVP_H
#define KOVREL_EVP_H

#include <kovrel/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Base64 (RFC 4648 alphabet, "=" padding).  The streaming encoder writes
 * lines of 64 characters (48 input bytes), each ended by a newline; the
 * streaming decoder takes such text with spaces, tabs, carriage returns
 * and line ends anywhere and stops at an end marker "-".  The state is
 * opaque: made zeroed by EVP_ENCODE_CTX_new, set for one direction by
 * EVP_EncodeInit or EVP_DecodeInit.  Output buffers are the caller's: the
 * encoder needs 65 bytes per 48 input bytes, plus the final line and a
 * NUL; the decoder 3 bytes per 4 characters.
 */
typedef struct evp_encode_ctx_st EVP_ENCODE_CTX;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/evp.h>

#endif
