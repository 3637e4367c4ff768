// What a cipher context holds beyond its key and may give back while it
// waits: today the AES-GCM context's GHASH bulk tables, held once its key
// has carried enough traffic to pay for them.  A record layer that frees
// its buffers when they empty (mode bit 0x10) gives these back with them,
// so that an idle connection keeps only what its keys need; the context
// earns the tables again as its key carries traffic, and every result is
// the same with or without them.
#pragma once

#include <cstddef>

struct evp_cipher_ctx_st;

// Frees what ctx holds beyond its key, between two messages; a context of
// another cipher, or holding nothing, is left as it is.
void kvrl_cipher_ctx_release_cache(struct evp_cipher_ctx_st *ctx);

// The bytes ctx holds beyond its key now (0 for other ciphers): for the
// tests and the memory rows.
size_t kvrl_cipher_ctx_cache_bytes(const struct evp_cipher_ctx_st *ctx);
