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

/* Flags of SSL_open_stream: a unidirectional stream; never wait for the
 * peer's stream credit; open even without that credit. */
#define SSL_STREAM_FLAG_UNI 0x1U
#define SSL_STREAM_FLAG_NO_BLOCK 0x2U
#define SSL_STREAM_FLAG_ADVANCE 0x4U

/* Flags of SSL_take_incoming_stream: never wait; unidirectional streams
 * only; bidirectional streams only (both or neither: any kind). */
#define SSL_ACCEPT_STREAM_NO_BLOCK 0x1U
#define SSL_ACCEPT_STREAM_UNI 0x2U
#define SSL_ACCEPT_STREAM_BIDI 0x4U

/* Default-stream modes of SSL_set_default_stream: none, or the first stream
 * read or written on the connection, opened bidirectional or
 * unidirectional when this side writes first. */
#define SSL_DEFAULT_STREAM_MODE_NONE 0
#define SSL_DEFAULT_STREAM_MODE_AUTO_BIDI 1
#define SSL_DEFAULT_STREAM_MODE_AUTO_UNI 2

/* Policies of SSL_set_incoming_stream_rule: auto (reject while a default
 * stream is in use, else accept), accept, reject with the given code. */
#define SSL_INCOMING_STREAM_POLICY_AUTO 0
#define SSL_INCOMING_STREAM_POLICY_ACCEPT 1
#define SSL_INCOMING_STREAM_POLICY_REJECT 2

/* States of a stream part (SSL_get_stream_read_status, _write_status). */
#define SSL_STREAM_STATE_NONE 0
#define SSL_STREAM_STATE_OK 1
#define SSL_STREAM_STATE_WRONG_DIR 2
#define SSL_STREAM_STATE_FINISHED 3
#define SSL_STREAM_STATE_RESET_LOCAL 4
#define SSL_STREAM_STATE_RESET_REMOTE 5
#define SSL_STREAM_STATE_CONN_CLOSED 6

/* Flag of SSL_write_with_flags: end the stream after the data. */
#define SSL_WRITE_FLAG_CONCLUDE 0x1U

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
