/*
 * Kovrel random numbers: bytes from the chain of generators of a library
 * context (a seed source over the platform's entropy, a primary generator,
 * and per thread a public and a private generator), the choice of their
 * types, and the random seed file.
 */
#ifndef KOVREL_RAND_H
#define KOVREL_RAND_H

#include <kovrel/evp.h>
#include <kovrel/provider.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/rand.h>

#endif
