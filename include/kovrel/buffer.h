/*
 * Kovrel growable byte buffers.
 *
 * A BUF_MEM holds `length` bytes in use of a block of `capacity` bytes.
 * Growing zeroes the new bytes; a buffer made with BUF_MEM_FLAG_SECURE keeps
 * its bytes in secure memory and wipes every block it gives up.
 */
#ifndef KOVREL_BUFFER_H
#define KOVREL_BUFFER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct buf_mem_st {
    size_t length;       /* bytes in use */
    char *data;          /* the block, or null before the first growth */
    size_t capacity;     /* bytes allocated */
    unsigned long flags; /* BUF_MEM_FLAG_* */
} BUF_MEM;

#define BUF_MEM_FLAG_SECURE 0x01

/* The largest length BUF_MEM_grow and BUF_MEM_grow_clean accept. */
#define BUF_MEM_MAX_LENGTH 0x5FFFFFFCu

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/buffer.h>

#endif
