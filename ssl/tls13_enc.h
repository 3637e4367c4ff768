// TLS 1.3 key derivation helpers shared with QUIC packet protection.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>

// HKDF-Expand-Label (RFC 8446 section 7.1) with the "tls13 " prefix, for
// callers that have no connection (QUIC packet protection, RFC 9001
// section 5.1): expands secret (the digest's size in bytes) under label and
// the context data (null for none) into outlen bytes of out, through the
// "TLS13-KDF" KDF fetched from libctx with propq.
// Returns 1 or 0.  A KDF that cannot be fetched fails without an error; with
// raise_errors set, a label of 250 bytes or more raises "tls illegal exporter
// label" and a failed derivation "internal error" (library SSL); without it
// nothing is raised.  out is wiped when the derivation fails.
int tls13_hkdf_expand_label(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                            const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                            unsigned char *out, size_t outlen, int raise_errors);

struct ssl_ctx_st;

// HMAC of data under key with md into out (outsize bytes at least md's
// size), as the PSK binder MAC needs, through the HMAC fetched with the
// context's library context and properties.  Returns the tag's length, or
// 0 with nothing raised of its own.
size_t tls13_hmac(const ssl_ctx_st *ctx, const EVP_MD *md, const unsigned char *key, size_t keylen,
                  const unsigned char *data, size_t datalen, unsigned char *out, size_t outsize);
