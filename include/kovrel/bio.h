/*
 * Kovrel I/O objects (BIO): sources, sinks and filters joined into chains.
 *
 * A BIO moves bytes through a method: memory, files, sockets, datagrams,
 * BIO pairs, and filters that buffer or reshape what passes through them.
 * Results follow one convention: -2 the operation is not supported, -1 an
 * error, 0 nothing transferred (end of input for reads); a result of 0 or
 * less together with BIO_FLAGS_SHOULD_RETRY and one of the read, write or
 * special bits means that the call may be repeated later.
 */
#ifndef KOVREL_BIO_H
#define KOVREL_BIO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <kovrel/buffer.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct bio_addr_st BIO_ADDR;
typedef struct bio_addrinfo_st BIO_ADDRINFO;

/* The callback observing every operation, before (ret 1, processed null)
 * and after (oper | BIO_OP_AFTER, the operation's result and count). */
typedef long (*BIO_op_callback)(BIO *b, int oper, const char *argp, size_t len, int argi, long argl, int ret,
                                size_t *processed);
/* The information callback of the connect BIO: called after every step of
 * its state machine with the state and the step's result. */
typedef int (*BIO_info_cb)(BIO *b, int state, int result);
typedef BIO_info_cb BIO_CONNECT_INFO_FN;
/* The operations of a method record (BIO_meth_assign_*). */
typedef int (*BIO_write_fn)(BIO *b, const char *data, int len);
typedef int (*BIO_write_ex_fn)(BIO *b, const char *data, size_t len, size_t *written);
typedef int (*BIO_read_fn)(BIO *b, char *buf, int len);
typedef int (*BIO_read_ex_fn)(BIO *b, char *buf, size_t len, size_t *readbytes);
typedef int (*BIO_puts_fn)(BIO *b, const char *text);
typedef int (*BIO_gets_fn)(BIO *b, char *buf, int size);
typedef long (*BIO_ctrl_fn)(BIO *b, int cmd, long larg, void *parg);
typedef int (*BIO_create_fn)(BIO *b);
typedef int (*BIO_destroy_fn)(BIO *b);
typedef long (*BIO_callback_ctrl_fn)(BIO *b, int cmd, BIO_info_cb fp);
struct bio_msg_st;
typedef int (*BIO_mmsg_fn)(BIO *b, struct bio_msg_st *msg, size_t stride, size_t num_msg, uint64_t flags,
                           size_t *msgs_processed);
/* Output function of the dump calls: one row, its length, the user pointer. */
typedef int (*BIO_dump_writer)(const char *row, size_t len, void *u);

/* Operation codes of the callback. */
#define BIO_OP_FREE 1
#define BIO_OP_READ 2
#define BIO_OP_WRITE 3
#define BIO_OP_PUTS 4
#define BIO_OP_GETS 5
#define BIO_OP_CTRL 6
#define BIO_OP_RECVMMSG 7
#define BIO_OP_SENDMMSG 8
#define BIO_OP_AFTER 0x80

/* Flags. */
#define BIO_FLAGS_READ 0x01
#define BIO_FLAGS_WRITE 0x02
#define BIO_FLAGS_IO_SPECIAL 0x04
#define BIO_FLAGS_RWS (BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL)
#define BIO_FLAGS_SHOULD_RETRY 0x08
#define BIO_RETRY_READ BIO_FLAGS_READ
#define BIO_RETRY_WRITE BIO_FLAGS_WRITE
#define BIO_RETRY_SPECIAL BIO_FLAGS_IO_SPECIAL
#define BIO_RETRY_PENDING BIO_FLAGS_SHOULD_RETRY
#define BIO_FLAG_ZERO_READ_EOF 0x80
#define BIO_FLAG_BASE64_NO_NL 0x100
#define BIO_FLAG_MEM_READONLY 0x200
#define BIO_FLAG_MEM_KEEP_ON_RESET 0x400
#define BIO_FLAG_END_SEEN 0x800
#define BIO_FLAG_MEM_EOF_DEFAULT 0x1000

/* Why a special retry is pending. */
#define BIO_RETRY_REASON_NONE 0
#define BIO_RETRY_REASON_CERT_LOOKUP 1
#define BIO_RETRY_REASON_CONNECT 2
#define BIO_RETRY_REASON_ACCEPT 3

/* Type codes: an index in the low 8 bits and class bits. */
#define BIO_CLASS_DESCRIPTOR 0x0100
#define BIO_CLASS_FILTER 0x0200
#define BIO_CLASS_ENDPOINT 0x0400
#define BIO_TYPE_NONE 0
#define BIO_TYPE_MEM (1 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_FILE (2 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_DESCRIPTOR (4 | BIO_CLASS_ENDPOINT | BIO_CLASS_DESCRIPTOR)
#define BIO_TYPE_SOCKET (5 | BIO_CLASS_ENDPOINT | BIO_CLASS_DESCRIPTOR)
#define BIO_TYPE_NULL (6 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_SSL (7 | BIO_CLASS_FILTER)
#define BIO_TYPE_MD (8 | BIO_CLASS_FILTER)
#define BIO_TYPE_BUFFER (9 | BIO_CLASS_FILTER)
#define BIO_TYPE_CIPHER (10 | BIO_CLASS_FILTER)
#define BIO_TYPE_BASE64 (11 | BIO_CLASS_FILTER)
#define BIO_TYPE_CONNECT (12 | BIO_CLASS_ENDPOINT | BIO_CLASS_DESCRIPTOR)
#define BIO_TYPE_ACCEPT (13 | BIO_CLASS_ENDPOINT | BIO_CLASS_DESCRIPTOR)
#define BIO_TYPE_RETRY_TEST (16 | BIO_CLASS_FILTER)
#define BIO_TYPE_PASS_THROUGH (17 | BIO_CLASS_FILTER)
#define BIO_TYPE_PAIR (19 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_LINE_BUFFER (20 | BIO_CLASS_FILTER)
#define BIO_TYPE_DATAGRAM (21 | BIO_CLASS_ENDPOINT | BIO_CLASS_DESCRIPTOR)
#define BIO_TYPE_ASN1 (22 | BIO_CLASS_FILTER)
#define BIO_TYPE_CORE_UPCALLS (25 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_DATAGRAM_PAIR (26 | BIO_CLASS_ENDPOINT)
#define BIO_TYPE_DATAGRAM_MEM (27 | BIO_CLASS_ENDPOINT)
/* Indexes from BIO_get_new_index lie above this. */
#define BIO_KIND_DYNAMIC_BASE 128

/* Close flags and file BIO flags. */
#define BIO_NOCLOSE 0x00
#define BIO_CLOSE_ON_FREE 0x01
#define BIO_FILE_READ 0x02
#define BIO_FILE_WRITE 0x04
#define BIO_FILE_APPEND 0x08
#define BIO_FILE_TEXT 0x10

/* Control commands answered by several kinds. */
#define BIO_C_RESET 1
#define BIO_C_EOF 2
#define BIO_C_INFO 3
/* What a callback sees for setting a filter's parameters (BIO_set_cipher). */
#define BIO_C_SET 4
#define BIO_C_PUSHED 6
#define BIO_C_POPPED 7
#define BIO_C_GET_CLOSE 8
#define BIO_C_SET_CLOSE 9
#define BIO_C_PENDING 10
#define BIO_C_FLUSH 11
#define BIO_C_DUP_STATE 12
#define BIO_C_WPENDING 13
#define BIO_C_SET_INFO_CALLBACK 14
#define BIO_C_GET_INFO_CALLBACK 15
#define BIO_C_PEEK 29
#define BIO_C_SET_PREFIX 79
#define BIO_C_SET_INDENT 80
#define BIO_C_GET_INDENT 81
#define BIO_C_GET_READ_POLL 91
#define BIO_C_GET_WRITE_POLL 92
#define BIO_C_SET_TARGET 100
#define BIO_C_RUN_STATE_MACHINE 101
#define BIO_C_SET_NONBLOCKING 102
#define BIO_C_SET_DESCRIPTOR 104
#define BIO_C_GET_DESCRIPTOR 105
#define BIO_C_SET_FILE_HANDLE 106
#define BIO_C_GET_FILE_HANDLE 107
#define BIO_C_OPEN_FILE 108
/* The digest filter (BIO_f_md): set the digest (ptr: const EVP_MD *), get
 * it (ptr: const EVP_MD **), get its context (ptr: EVP_MD_CTX **), give it
 * a context of its own (ptr: EVP_MD_CTX *, which the BIO then owns). */
#define BIO_C_SET_MD 111
#define BIO_C_GET_MD 112
#define BIO_C_GET_MD_CTX 120
/* The cipher filter (BIO_f_cipher): the status of its last cipher step
 * (1 good, 0 failed: for decryption, bad padding), and its context (ptr:
 * EVP_CIPHER_CTX **). */
#define BIO_C_GET_CIPHER_STATUS 113
#define BIO_C_GET_CIPHER_CTX 129
#define BIO_C_ADOPT_BUF_MEM 114
#define BIO_C_GET_BUF_MEM 115
#define BIO_C_COUNT_LINES 116
#define BIO_C_SET_BUFFER_SIZE 117
#define BIO_C_SET_LISTEN_TARGET 118
#define BIO_C_PRELOAD_INPUT 122
#define BIO_C_GET_TARGET 123
#define BIO_C_GET_LISTEN_TARGET 124
#define BIO_C_SEEK 128
#define BIO_C_SET_EMPTY_RESULT 130
#define BIO_C_SET_LISTEN_OPTIONS 131
#define BIO_C_GET_LISTEN_OPTIONS 132
#define BIO_C_TELL 133
#define BIO_C_SET_MD_CTX 148
#define BIO_C_SET_CONNECT_OPTIONS 155
#define BIO_C_SET_CONNECT_SOCKTYPE 157
#define BIO_C_GET_CONNECT_SOCKTYPE 158
#define BIO_C_GET_CONNECT_DGRAM_BIO 159
#define BIO_C_SET_SEND_FLAGS 160

/* BIO pair and datagram pair. */
#define BIO_C_SET_PAIR_BUFFER_SIZE 136
#define BIO_C_GET_PAIR_BUFFER_SIZE 137
#define BIO_C_JOIN_PAIR 138
#define BIO_C_SPLIT_PAIR 139
#define BIO_C_PAIR_WRITE_GUARANTEE 140
#define BIO_C_PAIR_READ_REQUEST 141
#define BIO_C_PAIR_SHUTDOWN_WRITE 142
#define BIO_C_PAIR_NREAD0 143
#define BIO_C_PAIR_NREAD 144
#define BIO_C_PAIR_NWRITE0 145
#define BIO_C_PAIR_NWRITE 146
#define BIO_C_PAIR_CLEAR_READ_REQUEST 147

/* Datagram controls. */
#define BIO_DGRAM_C_CONNECT 31
#define BIO_DGRAM_C_SET_CONNECTED 32
#define BIO_DGRAM_C_SET_RECV_TIMEOUT 33
#define BIO_DGRAM_C_GET_RECV_TIMEOUT 34
#define BIO_DGRAM_C_SET_SEND_TIMEOUT 35
#define BIO_DGRAM_C_GET_SEND_TIMEOUT 36
#define BIO_DGRAM_C_RECV_TIMER_EXPIRED 37
#define BIO_DGRAM_C_SEND_TIMER_EXPIRED 38
#define BIO_DGRAM_C_GET_MTU 41
#define BIO_DGRAM_C_SET_MTU 42
#define BIO_DGRAM_C_MTU_EXCEEDED 43
#define BIO_DGRAM_C_SET_PEER 44
#define BIO_DGRAM_C_SET_NEXT_TIMEOUT 45
#define BIO_DGRAM_C_GET_PEER 46
#define BIO_DGRAM_C_GET_FALLBACK_MTU 47
#define BIO_DGRAM_C_GET_MTU_OVERHEAD 49
#define BIO_DGRAM_C_SET_PEEK_MODE 71
#define BIO_DGRAM_C_GET_LOCAL_ADDR_CAP 82
#define BIO_DGRAM_C_GET_LOCAL_ADDR_ENABLE 83
#define BIO_DGRAM_C_SET_LOCAL_ADDR_ENABLE 84
#define BIO_DGRAM_C_GET_EFFECTIVE_CAPS 85
#define BIO_DGRAM_C_GET_CAPS 86
#define BIO_DGRAM_C_SET_CAPS 87
#define BIO_DGRAM_C_GET_NO_TRUNC 88
#define BIO_DGRAM_C_SET_NO_TRUNC 89
#define BIO_DGRAM_C_FIND_PEER 93
#define BIO_DGRAM_C_SET0_LOCAL_ADDR 94

/* Datagram capability bits. */
#define BIO_DGRAM_CAPS_ACCEPTS_SOURCE 1
#define BIO_DGRAM_CAPS_ACCEPTS_DESTINATION 2
#define BIO_DGRAM_CAPS_REPORTS_SOURCE 4
#define BIO_DGRAM_CAPS_REPORTS_DESTINATION 8

/* Family selectors of the connect and accept BIOs. */
#define BIO_IPFAMILY_V4 4
#define BIO_IPFAMILY_V6 6
#define BIO_IPFAMILY_ANY 256

/* Socket option word of BIO_connect, BIO_bind, BIO_listen, BIO_accept_ex. */
#define BIO_SOCKOPT_REUSEADDR 0x01
#define BIO_SOCKOPT_V6ONLY 0x02
#define BIO_SOCKOPT_KEEPALIVE 0x04
#define BIO_SOCKOPT_NONBLOCK 0x08
#define BIO_SOCKOPT_NODELAY 0x10
#define BIO_SOCKOPT_FASTOPEN 0x20

/* Address families and socket types of the platform's socket library. */
#define BIO_AF_UNSPEC 0
#define BIO_AF_INET 2
#define BIO_SOCK_STREAM 1
#define BIO_SOCK_DGRAM 2

/* Lookups and host:service texts. */
#define BIO_LOOKUP_AS_CLIENT 0
#define BIO_LOOKUP_AS_SERVER 1
#define BIO_HOSTSERV_PREFER_HOST 0
#define BIO_HOSTSERV_PREFER_SERVICE 1
#define BIO_SOCKINFO_LOCAL_ADDRESS 0

/* What the poll-descriptor controls fill in. */
#define BIO_POLL_DESCRIPTOR_TYPE_NONE 0
#define BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD 1
/* An SSL object (SSL_poll), in value.custom. */
#define BIO_POLL_DESCRIPTOR_TYPE_SSL 2
typedef struct {
    uint32_t kind;
    union {
        int fd;
        void *custom;
    } value;
} BIO_POLL_HANDLE;

/* One datagram of the multi-message calls; message i of an array starts
 * i x stride bytes after the first. */
typedef struct bio_msg_st {
    void *data;
    size_t data_len;
    BIO_ADDR *peer;
    BIO_ADDR *local;
    uint64_t flags;
} BIO_MSG;

/* What the callback receives as argp for the multi-message calls. */
typedef struct {
    BIO_MSG *msg;
    size_t stride;
    size_t num_msg;
    uint64_t flags;
    size_t *msgs_processed;
} BIO_MMSG_CALLBACK_ARGS;

/* Argument of BIO_sock_info: the local address is written into addr. */
typedef struct {
    BIO_ADDR *addr;
} BIO_SOCKINFO;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/bio.h>

#endif
