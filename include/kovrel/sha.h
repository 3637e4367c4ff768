/*
 * Kovrel SHA-1 and SHA-2 one-shot digests.
 *
 * SHA1, SHA224, SHA256, SHA384 and SHA512 hash one buffer and write the
 * digest to the output, or, with a null output, to a buffer of the calling
 * opener that the next null-output call of the same function overwrites.
 * They return the output pointer, or null on failure.
 */
#ifndef KOVREL_SHA_H
#define KOVREL_SHA_H

#include <stddef.h>
#include <stdint.h>

#define SHA_DIGEST_LENGTH 20
#define SHA224_DIGEST_LENGTH 28
#define SHA256_DIGEST_LENGTH 32
#define SHA384_DIGEST_LENGTH 48
#define SHA512_DIGEST_LENGTH 64

#include <kovrel/gen/sha.h>

#endif
