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

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/evp.h>

#endif
