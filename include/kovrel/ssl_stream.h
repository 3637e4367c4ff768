/*
 * QUIC stream and connection calls on the common object type, and the
 * certificate compression calls (RFC 8879).
 *
 * The stream calls act on QUIC objects only; every other object (and
 * null) gets the fixed answer each call documents, without an error.  No
 * certificate compression algorithm is available: the compression calls
 * always fail (0), and a handshake never negotiates compression.
 */
#ifndef KOVREL_SSL_STREAM_H
#define KOVREL_SSL_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stream kinds of SSL_get_stream_kind. */
#define SSL_STREAM_KIND_NONE 0
#define SSL_STREAM_KIND_READ 1
#define SSL_STREAM_KIND_WRITE 2
#define SSL_STREAM_KIND_BIDI 3

/* The arguments of SSL_reset_stream. */
typedef struct ssl_stream_reset_args_st {
    uint64_t quic_error_code;
} SSL_STREAM_RESET_ARGS;

/* How a QUIC connection was closed (SSL_get_close_details). */
typedef struct ssl_close_details_st {
    uint64_t error_code;
    uint64_t frame_type;
    const char *reason;
    size_t reason_len;
    uint32_t flags;
} SSL_CLOSE_DETAILS;

/* Certificate compression algorithms of RFC 8879. */
#define TLSEXT_comp_cert_none 0
#define TLSEXT_comp_cert_zlib 1
#define TLSEXT_comp_cert_brotli 2
#define TLSEXT_comp_cert_zstd 3

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ssl_stream.h>

#endif
