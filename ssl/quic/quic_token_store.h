// The address-token store of a TLS context: the tokens that servers sent
// in NEW_TOKEN frames, one per server address (family, port and address),
// offered again by the next connection to that address.  Shared by every
// connection of the context, so it has a mutex of its own, held only for
// table access; tokens are reference counted and outlive their removal
// from the table while a connection holds them.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/ssl.h>

#include <cstddef>
#include <cstdint>

struct KVRL_QUIC_TOKEN_STORE;
using QUIC_TOKEN_STORE = KVRL_QUIC_TOKEN_STORE;

struct QUIC_PEER_TOKEN {
    int32_t references;  // atomic
    const uint8_t *hashkey;
    size_t hashkey_len;
    const uint8_t *token;
    size_t token_len;
    // Then the key (family, 4 bytes; port, 2 bytes as the address record
    // keeps it; the raw address) and the token bytes.
};

// A store with one reference, or null.
QUIC_TOKEN_STORE *kvrl_quic_token_store_new(void);
// Drops one reference; the last frees the store and drops its hold on
// every token.  Null accepted.
void kvrl_quic_token_store_free(QUIC_TOKEN_STORE *store);
// Keeps token (length above 0) for the peer's address, replacing the one
// kept before: 1, or 0 when the context has no store, the address has no
// raw form or memory runs out.
int kvrl_quic_peer_token_put(SSL_CTX *ctx, const BIO_ADDR *peer, const uint8_t *token, size_t token_len);
// The token kept for the peer's address, with a reference for the caller
// (kvrl_quic_peer_token_release): 1, or 0 with *token null.
int kvrl_quic_peer_token_get(SSL_CTX *ctx, const BIO_ADDR *peer, QUIC_PEER_TOKEN **token);
// Drops one reference; null accepted.
void kvrl_quic_peer_token_release(QUIC_PEER_TOKEN *token);
