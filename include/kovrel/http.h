/*
 * Kovrel HTTP client: a small HTTP/1.0 client (with keep-alive) over BIOs,
 * URL splitting and proxy choice.
 *
 * One request and its response go through a request context
 * (KVRL_HTTP_REQ_CTX): the request line and headers are built in a memory
 * BIO, sent over the write BIO, and the response is read from the read BIO
 * step by step without blocking (KVRL_HTTP_REQ_CTX_nbio: 1 done, 0 failed,
 * -1 retry later).  A response expected as ASN.1 is collected whole in the
 * context's memory BIO; any other response leaves its body in the read BIO
 * (the stream state).  The connection calls (KVRL_HTTP_open, _transact,
 * _get, _proxy_connect) open connections, tunnels and redirections on top.
 *
 * A response that carries Transfer-Encoding is refused: the client asks in
 * HTTP/1.0 and reads bodies by their length or up to the connection's end.
 * Redirections are followed for GET only; a Location is resolved against
 * the current URL (RFC 3986 section 5.2), https is redirected only to
 * https, and the caller's Host, Authorization, Proxy-Authorization and
 * Cookie headers are not sent to another origin.
 *
 * Failures are raised in the HTTP library (ERR_LIB_HTTP).
 */
#ifndef KOVREL_HTTP_H
#define KOVREL_HTTP_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_http_req_ctx_st KVRL_HTTP_REQ_CTX;

/* The BIO update callback: called with connect 1 and detail "TLS wanted"
 * after connecting, with connect 0 and detail "the transaction succeeded"
 * before disconnecting; answers the BIO to use from then on, or null. */
typedef BIO *(*KVRL_HTTP_bio_cb_t)(BIO *bio, void *arg, int connect, int detail);

#define KVRL_HTTP_PREFIX "HTTP/"
#define KVRL_HTTP_DEFAULT_MAX_LINE_LEN 4096
#define KVRL_HTTP_DEFAULT_MAX_RESP_LEN 102400
#define KVRL_HTTP_DEFAULT_MAX_RESP_HDR_LINES 256
#define KVRL_HTTP_DEFAULT_MAX_CERT_LEN 102400
#define KVRL_HTTP_DEFAULT_MAX_CRL_LEN 33554432
#define KVRL_HTTP_PORT "80"
#define KVRL_HTTPS_PORT "443"

/* The states of a request context (the no-read bit is 0x1000). */
#define KVRL_HTTP_STATE_NOREAD 0x1000
#define KVRL_HTTP_STATE_IDLE 0x1000
#define KVRL_HTTP_STATE_ADDING_HEADERS 0x1001
#define KVRL_HTTP_STATE_WRITE_INIT 0x1002
#define KVRL_HTTP_STATE_WRITING_HEADER_FIRST 0x1003
#define KVRL_HTTP_STATE_WRITING_HEADER 0x1004
#define KVRL_HTTP_STATE_WRITING_CONTENT 0x1005
#define KVRL_HTTP_STATE_FLUSHING 0x1006
#define KVRL_HTTP_STATE_FIRST_LINE 1
#define KVRL_HTTP_STATE_HEADERS 2
#define KVRL_HTTP_STATE_HEADERS_AFTER_ERROR 3
#define KVRL_HTTP_STATE_REDIRECT 4
#define KVRL_HTTP_STATE_ASN1_HEADER 5
#define KVRL_HTTP_STATE_ASN1_CONTENT 6
#define KVRL_HTTP_STATE_ASN1_DONE 7
#define KVRL_HTTP_STATE_STREAM 8
#define KVRL_HTTP_STATE_ERROR_CONTENT 9

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/http.h>

#endif
