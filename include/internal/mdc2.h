// MDC-2 (ISO/IEC 10118-2) on single DES: a 16-byte digest from two DES
// chains whose right halves are exchanged after every 8-byte block.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_MDC2_BLOCK 8
#define KVRL_MDC2_DIGEST_LENGTH 16

typedef struct kvrl_mdc2_ctx_st {
    uint32_t fill;                   // bytes held in block, 0 to 7
    uint8_t block[KVRL_MDC2_BLOCK];  // pending input
    uint8_t h[KVRL_MDC2_BLOCK];      // first half of the chaining value
    uint8_t hh[KVRL_MDC2_BLOCK];     // second half
    int32_t pad_type;                // 2: 0x80 then zeros, always a block; else zero fill
} MDC2_CTX;

extern "C" {
// fill 0, pad type 1, h eight bytes 0x52, hh eight bytes 0x25; 1.
int kvrl_mdc2_init(MDC2_CTX *c);
int kvrl_mdc2_update(MDC2_CTX *c, const void *data, size_t len);
// Pads as pad_type says and writes h then hh; 1.  The buffered message
// bytes are wiped; the context must be initialised again before reuse.
int kvrl_mdc2_final(uint8_t *out, MDC2_CTX *c);
// Compresses len / 8 blocks; len is a multiple of 8.
void kvrl_mdc2_body(MDC2_CTX *c, const uint8_t *data, size_t len);
}
