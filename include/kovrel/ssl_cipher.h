/*
 * Kovrel TLS cipher suites: the constant suite records and what an
 * application may ask of them (names, numbers, bits, a one-line
 * description), the default rule strings, and the compression calls, which
 * keep only their interface (no compression method exists).
 *
 * SSL_CIPHER_SUITE is declared in <kovrel/ssl.h>.  A suite pointer handed out stays valid for the life of the library
 * and is never freed.
 */
#ifndef KOVREL_SSL_CIPHER_H
#define KOVREL_SSL_CIPHER_H

#include <kovrel/evp.h>
#include <kovrel/ssl.h>
#include <kovrel/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compression: the types keep the interface; no method exists. */
typedef struct ssl_comp_st SSL_COMP;
typedef struct comp_method_st COMP_METHOD;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ssl_cipher.h>

#endif
