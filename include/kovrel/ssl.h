/*
 * Kovrel TLS and DTLS: contexts, connections and their protocol methods.
 *
 * An SSL_CTX is the long-lived configuration from which connections are
 * made; an SSL is any connection-like object (a TLS or DTLS connection, a
 * DTLS listener, a QUIC connection, stream, listener or domain), told apart
 * by its kind.  A call that needs the state of a TLS connection answers an
 * object of another kind with its documented failure value and raises no
 * error.  Both objects are reference counted: SSL_CTX_release and
 * SSL_release drop one reference and free the object at zero; null is
 * accepted and ignored.
 */
#ifndef KOVREL_SSL_H
#define KOVREL_SSL_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/lhash.h>
#include <kovrel/stack.h>
#include <kovrel/ui.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bio_st;               /* BIO, from <kovrel/bio.h> */
struct x509_st;              /* X509, from <kovrel/x509.h> */
struct evp_pkey_st;          /* EVP_PKEY, from <kovrel/evp.h> */
struct evp_md_st;            /* EVP_MD, from <kovrel/evp.h> */
struct x509_store_st;        /* X509_STORE, from <kovrel/x509_vfy.h> */
struct x509_store_ctx_st;    /* X509_STORE_CTX, from <kovrel/x509_vfy.h> */
struct ct_policy_ctx_st;     /* CT_POLICY_CTX, from <kovrel/ct.h> */
struct ctlog_store_st;       /* CTLOG_STORE, from <kovrel/ct.h> */
struct X509_VERIFY_PARAM_st; /* X509_VERIFY_PARAM, from <kovrel/x509_vfy.h> */

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_protocol_method_st SSL_PROTOCOL_METHOD;
typedef struct ssl_cipher_suite_st SSL_CIPHER_SUITE;
typedef struct ssl_session_st SSL_SESSION;
/* The DANE state of a connection (SSL_get_dane_state), opaque. */
typedef struct SSL_DANE_STATE SSL_DANE_STATE;

/* Protocol versions. */
#define TLS1_VERSION 0x0301
#define TLS1_1_VERSION 0x0302
#define TLS1_2_VERSION 0x0303
#define TLS1_3_VERSION 0x0304
#define TLS_ANY_VERSION 0x10000
#define DTLS1_VERSION 0xFEFF
#define DTLS1_2_VERSION 0xFEFD
#define DTLS1_3_VERSION 0xFEFC
#define DTLS_ANY_VERSION 0x1FFFF
#define DTLS1_BAD_VER 0x0100

/* Object kinds (SSL_get_kind); bit 0x80 marks the QUIC family. */
#define SSL_KIND_CONNECTION 0
#define SSL_KIND_DTLS_LISTENER 1
#define SSL_KIND_QUIC_CONNECTION 0x80
#define SSL_KIND_QUIC_STREAM 0x81
#define SSL_KIND_QUIC_LISTENER 0x82
#define SSL_KIND_QUIC_DOMAIN 0x83

/* Option bits of contexts and connections (64-bit words). */
#define SSL_OPTION_NO_EXTENDED_MASTER_SECRET 0x1ULL
#define SSL_OPTION_WIPE_PLAINTEXT 0x2ULL
#define SSL_OPTION_LEGACY_SERVER_CONNECT 0x4ULL
#define SSL_OPTION_KTLS 0x8ULL
#define SSL_OPTION_ECDSA_CLIENT_WORKAROUND 0x40ULL
#define SSL_OPTION_IGNORE_UNEXPECTED_EOF 0x80ULL
#define SSL_OPTION_CLIENT_RENEGOTIATION 0x100ULL
#define SSL_OPTION_NO_CA_NAMES 0x200ULL
#define SSL_OPTION_ALLOW_NO_DHE_KEX 0x400ULL
#define SSL_OPTION_NO_EMPTY_FRAGMENTS 0x800ULL
#define SSL_OPTION_NO_MTU_QUERY 0x1000ULL
#define SSL_OPTION_COOKIE_EXCHANGE 0x2000ULL
#define SSL_OPTION_NO_TICKET 0x4000ULL
#define SSL_OPTION_PRESTANDARD_DTLS 0x8000ULL
#define SSL_OPTION_NO_RESUMPTION_ON_RENEGOTIATION 0x10000ULL
#define SSL_OPTION_NO_COMPRESSION 0x20000ULL
#define SSL_OPTION_LEGACY_RENEGOTIATION 0x40000ULL
#define SSL_OPTION_NO_ENCRYPT_THEN_MAC 0x80000ULL
#define SSL_OPTION_MIDDLEBOX_COMPAT 0x100000ULL
#define SSL_OPTION_PRIORITIZE_CHACHA 0x200000ULL
#define SSL_OPTION_SERVER_PREFERENCE 0x400000ULL
#define SSL_OPTION_NO_ANTI_REPLAY 0x1000000ULL
#define SSL_OPTION_NO_SSL3 0x02000000ULL
#define SSL_OPTION_NO_TLS1 0x04000000ULL
#define SSL_OPTION_NO_TLS1_2 0x08000000ULL
#define SSL_OPTION_NO_TLS1_1 0x10000000ULL
#define SSL_OPTION_NO_TLS1_3 0x20000000ULL
#define SSL_OPTION_NO_RENEGOTIATION 0x40000000ULL
#define SSL_OPTION_GOST_EXTENSION_COMPAT 0x80000000ULL
#define SSL_OPTION_NO_TX_CERT_COMPRESSION 0x100000000ULL
#define SSL_OPTION_NO_RX_CERT_COMPRESSION 0x200000000ULL
#define SSL_OPTION_KTLS_TX_ZEROCOPY_SENDFILE 0x400000000ULL
#define SSL_OPTION_PREFER_NO_DHE_KEX 0x800000000ULL
#define SSL_OPTION_LEGACY_EC_POINT_FORMATS 0x1000000000ULL
#define SSL_OPTION_GREASE 0x20000000000ULL

/* Mode bits. */
#define SSL_MODE_PARTIAL_WRITES 0x1U
#define SSL_MODE_MOVABLE_WRITE_BUFFER 0x2U
#define SSL_MODE_RETRY_TRANSPARENTLY 0x4U
#define SSL_MODE_ASYNC_JOBS 0x100U

/* Shutdown flags. */
#define SSL_SHUTDOWN_SENT_FLAG 1
#define SSL_SHUTDOWN_RECEIVED_FLAG 2

/* Session cache modes. */
#define SSL_SESS_CACHE_OFF 0x0
#define SSL_SESS_CACHE_CLIENT 0x1
#define SSL_SESS_CACHE_SERVER 0x2
#define SSL_SESS_CACHE_BOTH 0x3
#define SSL_SESS_CACHE_NO_INTERNAL_LOOKUP 0x100
#define SSL_SESS_CACHE_NO_INTERNAL_STORE 0x200
#define SSL_SESS_CACHE_NO_AUTO_CLEAR 0x80
#define SSL_SESS_CACHE_UPDATE_TIME 0x400

/* Session cache callbacks of a context: a new session to keep (1 when the
 * callback kept the reference it was given), a session leaving the cache,
 * and a session looked up by id (*copy 1: the library takes its own
 * reference on the answer). */
typedef int (*SSL_NEW_SESSION_CB)(SSL *s, SSL_SESSION *sess);
typedef void (*SSL_REMOVE_SESSION_CB)(SSL_CTX *ctx, SSL_SESSION *sess);
typedef SSL_SESSION *(*SSL_GET_SESSION_CB)(SSL *s, const unsigned char *id, int len, int *copy);

/* Makes a session id: fills id with *len bytes (32 offered) and may
 * shorten *len (1 to 32); 1, or 0 to refuse. */
typedef int (*SSL_SESSION_ID_GENERATOR_CB)(SSL *s, unsigned char *id, unsigned int *len);
/* The session-ticket extension as the server sent it (client side). */
typedef int (*SSL_TICKET_EXT_CB)(SSL *s, const unsigned char *data, int len, void *arg);
/* Supplies the master secret of a resumed session from outside (EAP-FAST
 * style); may choose the suite. */
typedef int (*SSL_SESSION_SECRET_CB)(SSL *s, void *secret, int *secret_len, KOVREL_SK *peer_ciphers,
                                     const SSL_CIPHER_SUITE **cipher, void *arg);

/* Handshake progress: where (the state bits) and a value (1 success, or
 * the alert as (level << 8) | description). */
typedef void (*SSL_INFO_CB)(const SSL *s, int where, int value);
/* Asked for a client certificate and key: 1 supplied, 0 none, -1 retry. */
typedef int (*SSL_CLIENT_CERT_CB)(SSL *s, struct x509_st **x509, struct evp_pkey_st **pkey);
/* DTLS cookies of HelloVerifyRequest and TLS 1.3 cookies of a stateless
 * HelloRetryRequest: make one (1) and check one (1 good). */
typedef int (*SSL_COOKIE_GENERATE_CB)(SSL *s, unsigned char *cookie, unsigned int *len);
typedef int (*SSL_COOKIE_VERIFY_CB)(SSL *s, const unsigned char *cookie, unsigned int len);
typedef int (*SSL_STATELESS_COOKIE_GENERATE_CB)(SSL *s, unsigned char *cookie, size_t *len);
typedef int (*SSL_STATELESS_COOKIE_VERIFY_CB)(SSL *s, const unsigned char *cookie, size_t len);
// The server's ClientHello callback: 1 go on, -1 call again later, else
// fail with the alert left in *alert.
typedef int (*SSL_CLIENT_HELLO_FN)(SSL *s, int *alert, void *arg);

/* The key-log callback of a context: one NSS key-log line (no line end)
 * per secret the connection derives. */
typedef void (*SSL_KEY_LOG_CB)(const SSL *s, const char *line);

/* The security callback: may the object (a suite, a group, a key, a
 * signature algorithm or a certificate, named by the high bits of op) of
 * the given strength be used; 1 allow, 0 refuse.  s is null for a
 * context's check, ctx null for a connection's. */
typedef int (*SSL_SECURITY_CB)(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid, void *other, void *ex);
/* The certificate selection callback: 1 go on, 0 fail, -1 retry later. */
typedef int (*SSL_CERT_CB)(SSL *s, void *arg);
/* A verification callback of a connection or context: the verifier's
 * verdict on the current certificate in, the verdict to keep out. */
typedef int (*SSL_PEER_VERIFY_CB)(int ok, struct x509_store_ctx_st *ctx);
/* A callback that replaces chain verification. */
typedef int (*SSL_CHAIN_VERIFY_CB)(struct x509_store_ctx_st *ctx, void *arg);

/* The message callback: every protocol message sent (write_p 1) or
 * received (0), with its version and content type. */
typedef void (*SSL_MESSAGE_CB)(int write_p, int version, int content_type, const void *buf, size_t len, SSL *s,
                               void *arg);
/* The server's ALPN choice: given the client's list (wire form), point out
 * at the chosen name and set its length; 0 chose one, 3 (no acknowledgement)
 * goes on without ALPN, 2 (fatal) ends the handshake with
 * no_application_protocol. */
typedef int (*SSL_ALPN_CHOOSE_CB)(SSL *s, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                                  unsigned int inlen, void *arg);
/* Gives a server's NPN protocol list (wire form) at out/outlen; 0 advertises
 * it, anything else sends no NPN extension. */
typedef int (*SSL_NPN_ADVERTISE_CB)(SSL *s, const unsigned char **out, unsigned int *outlen, void *arg);
/* Picks a client's NPN protocol from the server's list in (wire form): point
 * out at the chosen name and set its length; 0 chose one, anything else ends
 * the handshake. */
typedef int (*SSL_NPN_CHOOSE_CB)(SSL *s, unsigned char **out, unsigned char *outlen, const unsigned char *in,
                                 unsigned int inlen, void *arg);
/* Asked whether a new session may be resumed later; non-zero refuses. */
typedef int (*SSL_NOT_RESUMABLE_CB)(SSL *s, int is_forward_secure);
/* Chooses the DTLS retransmission interval: called with 0 when the timer
 * starts and with the current interval after each timeout; returns the
 * interval in microseconds. */
typedef unsigned int (*DTLS_timer_cb)(SSL *s, unsigned int timer_us);

/* Keys session tickets in place of the context's own keys.  enc 1 (a new
 * ticket): fill the 16-byte key name and the IV, key the cipher context for
 * encryption and the MAC context; 1 on success, 0 to issue no ticket.
 * enc 0 (a ticket to open): find the key by name, key both contexts for
 * decryption with the IV given; 1 usable, 2 usable but to be renewed, 0 an
 * unknown key, negative a fatal error. */
typedef int (*SSL_TICKET_KEY_CB)(SSL *s, unsigned char key_name[16], unsigned char *iv, struct evp_cipher_ctx_st *cctx,
                                 struct evp_mac_ctx_st *mctx, int enc);

/* Pre-shared keys.  The client callback fills identity (a string of at
 * most max_identity_len bytes) and psk, and returns the key's length (0:
 * none); the server callback looks the key up by identity.  Under TLS 1.3
 * the session callbacks hand over a whole PSK session instead: the client
 * points *id at its identity (md: the handshake hash after a
 * HelloRetryRequest, else null), the server finds the session by identity;
 * each returns 1 (with or without a session) or 0 to fail the handshake. */
typedef unsigned int (*SSL_PSK_CLIENT_CB)(SSL *s, const char *hint, char *identity, unsigned int max_identity_len,
                                          unsigned char *psk, unsigned int max_psk_len);
typedef unsigned int (*SSL_PSK_SERVER_CB)(SSL *s, const char *identity, unsigned char *psk, unsigned int max_psk_len);
typedef int (*SSL_PSK_FIND_SESSION_CB)(SSL *s, const unsigned char *identity, size_t identity_len, SSL_SESSION **sess);
typedef int (*SSL_PSK_USE_SESSION_CB)(SSL *s, const struct evp_md_st *md, const unsigned char **id, size_t *idlen,
                                      SSL_SESSION **sess);
/* Certificate transparency: the client's policy, given the evaluation
 * context (with the server's certificate, its issuer and the log store)
 * and the server's SCTs after validation; positive accepts, 0 refuses,
 * negative is an error.  SSL_enable_ct picks a built-in one. */
typedef int (*SSL_CT_VALIDATION_CB)(const struct ct_policy_ctx_st *ctx, const KOVREL_SK *scts, void *arg);
#define SSL_CT_VALIDATION_PERMISSIVE 0
#define SSL_CT_VALIDATION_STRICT 1

/* Any callback, passed through the generic callback control with a
 * command that says its real type. */
typedef void (*SSL_CALLBACK_FN)(void);
/* Session tickets of a server: the generation callback may add
 * application data to a ticket before it is sealed; the decryption
 * callback sees every opened (or refused) ticket with its status and
 * answers how the session is to be used. */
typedef int (*SSL_TICKET_GEN_CB)(SSL *s, void *arg);
typedef int (*SSL_TICKET_DECRYPT_CB)(SSL *s, SSL_SESSION *ss, const unsigned char *keyname, size_t keyname_len,
                                     int status, void *arg);
/* The padding a TLS 1.3 record of the content type and length gets. */
typedef size_t (*SSL_RECORD_PADDING_CB)(SSL *s, int type, size_t len, void *arg);

/* Asynchronous mode: called when a paused job's wait context is
 * notified. */
typedef int (*SSL_ASYNC_NOTIFY_CB)(SSL *s, void *arg);

/* The arguments of SSL_shutdown_with_flags for a QUIC connection: the
 * application error code and reason text (may be null) it closes with. */
typedef struct ssl_shutdown_args_st {
    uint64_t quic_error_code;
    const char *quic_reason;
} SSL_SHUTDOWN_ARGS;

/* Flags of SSL_shutdown_with_flags (QUIC connections). */
#define SSL_SHUTDOWN_FLAG_RAPID 0x1
#define SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH 0x2
#define SSL_SHUTDOWN_FLAG_NO_BLOCK 0x4
#define SSL_SHUTDOWN_FLAG_WAIT_PEER 0x8

/* A wait in seconds and microseconds (SSL_event_timeout). */
typedef struct ssl_time_value_st {
    uint32_t seconds;
    uint32_t microseconds;
} SSL_TIME_VALUE;

/* Asked by a server whether to read the client's TLS 1.3 early data:
 * non-zero accepts. */
typedef int (*SSL_EARLY_DATA_FILTER_CB)(SSL *s, void *arg);

/* SSL_read_early_data: no early data (or no more of it) to read. */
#define SSL_READ_EARLY_DATA_ERROR 0
#define SSL_READ_EARLY_DATA_SUCCESS 1
#define SSL_READ_EARLY_DATA_FINISH 2

/* Custom extensions.  The context bits name the messages (and protocol
 * conditions) in which an extension is sent and accepted; the same value
 * reaches every callback as its context argument. */
#define SSL_EXT_TLS_ONLY 0x00001
#define SSL_EXT_DTLS_ONLY 0x00002
#define SSL_EXT_TLS_IMPLEMENTATION_ONLY 0x00004
#define SSL_EXT_SSL3_ALLOWED 0x00008
#define SSL_EXT_TLS1_2_AND_BELOW_ONLY 0x00010
#define SSL_EXT_TLS1_3_ONLY 0x00020
#define SSL_EXT_IGNORE_ON_RESUMPTION 0x00040
#define SSL_EXT_CLIENT_HELLO 0x00080
#define SSL_EXT_TLS1_2_SERVER_HELLO 0x00100
#define SSL_EXT_TLS1_3_SERVER_HELLO 0x00200
#define SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS 0x00400
#define SSL_EXT_TLS1_3_HELLO_RETRY_REQUEST 0x00800
#define SSL_EXT_TLS1_3_CERTIFICATE 0x01000
#define SSL_EXT_TLS1_3_NEW_SESSION_TICKET 0x02000
#define SSL_EXT_TLS1_3_CERTIFICATE_REQUEST 0x04000
#define SSL_EXT_TLS1_3_CERTIFICATE_COMPRESSION 0x08000
#define SSL_EXT_TLS1_3_RAW_PUBLIC_KEY 0x10000

/* The add callback writes the body of an outgoing extension into *out and
 * *outlen: positive sends it, 0 leaves the extension out, negative fails
 * the handshake with the alert stored in *al.  x and chainidx name the
 * certificate of a TLS 1.3 Certificate entry (null and 0 elsewhere).  The
 * free callback releases what the add callback gave.  The parse callback
 * reads a received body: positive accepts it, 0 or negative fails the
 * handshake with the alert stored in *al. */
typedef int (*SSL_CUSTOM_EXT_ADD_CB)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char **out,
                                     size_t *outlen, struct x509_st *x, size_t chainidx, int *al, void *add_arg);
typedef void (*SSL_CUSTOM_EXT_FREE_CB)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *out,
                                       void *add_arg);
typedef int (*SSL_CUSTOM_EXT_PARSE_CB)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *in,
                                       size_t inlen, struct x509_st *x, size_t chainidx, int *al, void *parse_arg);
/* The older form's callbacks: the same without context and certificate. */
typedef int (*SSL_LEGACY_EXT_ADD_CB)(SSL *s, unsigned int ext_type, const unsigned char **out, size_t *outlen, int *al,
                                     void *add_arg);
typedef void (*SSL_LEGACY_EXT_FREE_CB)(SSL *s, unsigned int ext_type, const unsigned char *out, void *add_arg);
typedef int (*SSL_LEGACY_EXT_PARSE_CB)(SSL *s, unsigned int ext_type, const unsigned char *in, size_t inlen, int *al,
                                       void *parse_arg);

/* File types of the loading calls. */
#define SSL_FILETYPE_PEM 1
#define SSL_FILETYPE_ASN1 2

/* Security operations (low 16 bits) and the kind of object they pass. */
#define SSL_SECOP_OTHER_CIPHER 0x10000
#define SSL_SECOP_OTHER_CURVE 0x20000
#define SSL_SECOP_OTHER_PKEY 0x40000
#define SSL_SECOP_OTHER_SIGALG 0x50000
#define SSL_SECOP_OTHER_CERT 0x60000
#define SSL_SECOP_CIPHER_SUPPORTED 0x10001
#define SSL_SECOP_CIPHER_SHARED 0x10002
#define SSL_SECOP_CIPHER_CHECK 0x10003
#define SSL_SECOP_CURVE_SHARED 0x20005
#define SSL_SECOP_CURVE_CHECK 0x20006
#define SSL_SECOP_TMP_DH 0x40007
#define SSL_SECOP_VERSION 9
#define SSL_SECOP_TICKET 10
#define SSL_SECOP_SIGALG_SUPPORTED 0x5000b
#define SSL_SECOP_SIGALG_SHARED 0x5000c
#define SSL_SECOP_SIGALG_CHECK 0x5000d
#define SSL_SECOP_SIGALG_MASK 0x5000e
#define SSL_SECOP_COMPRESSION 15
#define SSL_SECOP_EE_KEY 0x60010
#define SSL_SECOP_CA_KEY 0x60011

/* Flags of SSL_CTX_build_cert_chain and SSL_build_cert_chain. */
#define SSL_BUILD_CHAIN_FLAG_UNTRUSTED 0x1
#define SSL_BUILD_CHAIN_FLAG_NO_ROOT 0x2
#define SSL_BUILD_CHAIN_FLAG_CHECK 0x4
#define SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR 0x8
#define SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR 0x10

/* DANE flags (SSL_CTX_add_dane_flags, SSL_add_dane_flags): a DANE-EE match
 * of the leaf is the whole check, without the expected names (RFC 7671
 * section 5.1). */
#define SSL_DANE_FLAG_NO_EE_NAME_CHECKS 0x1

/* Verification modes. */
#define SSL_VERIFY_NONE 0x0
#define SSL_VERIFY_PEER 0x1
#define SSL_VERIFY_FAIL_IF_NO_PEER_CERT 0x2
#define SSL_VERIFY_CLIENT_ONCE 0x4
#define SSL_VERIFY_POST_HANDSHAKE 0x8

/* What the last call waits for (SSL_want). */
#define SSL_NOTHING 1
#define SSL_WRITING 2
#define SSL_READING 3
#define SSL_X509_LOOKUP 4
#define SSL_ASYNC_PAUSED 5
#define SSL_ASYNC_NO_JOBS 6
#define SSL_CLIENT_HELLO_CB 7
#define SSL_RETRY_VERIFY 8

/* DTLS-SRTP protection profiles (RFC 5764): the name and the registered
 * id of an entry of the built-in table. */
typedef struct srtp_profile_entry_st {
    const char *name;
    uint32_t id;
} SRTP_PROFILE_ENTRY;

/* Called when a DTLS listener creates a connection for a new peer: non-zero
 * keeps it, 0 drops it. */
typedef int (*SSL_PENDING_CONN_CB)(SSL_CTX *ctx, SSL *s, void *arg);

/* DTLS listeners (SSL_new_listener): flag 0x2 without 0x4 turns off the
 * address validation by cookie; 0x8 builds no blocking support (this
 * platform has no condition variables, so a listener needs it). */
#define SSL_LISTENER_FLAG_NO_VALIDATE 0x2
#define SSL_LISTENER_FLAG_VALIDATE 0x4
#define SSL_LISTENER_FLAG_NO_BLOCKING 0x8
/* SSL_accept_incoming: never block. */
#define SSL_ACCEPT_FLAG_NO_BLOCK 0x1
/* The numbered values of a DTLS listener (class 0). */
#define SSL_VALUE_CLASS_GENERIC 0
#define SSL_VALUE_DTLS_MAX_PENDING 17
#define SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS 18
#define SSL_VALUE_DTLS_DATAGRAM_SIZE 19

/* SSL_poll: one polled object (desc.kind BIO_POLL_DESCRIPTOR_TYPE_SSL, the
 * object in desc.value.custom, or null to skip the entry), the events asked
 * for and the events found.  Entries lie stride bytes apart. */
typedef struct ssl_poll_entry_st {
    BIO_POLL_HANDLE desc;
    uint64_t events;
    uint64_t revents;
} SSL_POLL_ENTRY;
#define SSL_POLL_EVENT_F 0x1      /* this entry failed (reported only) */
#define SSL_POLL_EVENT_EL 0x2     /* listener error */
#define SSL_POLL_EVENT_EC 0x4     /* connection terminating or terminated */
#define SSL_POLL_EVENT_ECD 0x8    /* connection terminated (drained) */
#define SSL_POLL_EVENT_ER 0x10    /* stream receive part reset by the peer */
#define SSL_POLL_EVENT_EW 0x20    /* the peer asked the stream to stop sending */
#define SSL_POLL_EVENT_R 0x40     /* readable */
#define SSL_POLL_EVENT_W 0x80     /* writable */
#define SSL_POLL_EVENT_IC 0x100   /* incoming connection waiting */
#define SSL_POLL_EVENT_ISB 0x200  /* incoming bidirectional stream waiting */
#define SSL_POLL_EVENT_ISU 0x400  /* incoming unidirectional stream waiting */
#define SSL_POLL_EVENT_OSB 0x800  /* a local bidirectional stream can be opened */
#define SSL_POLL_EVENT_OSU 0x1000 /* a local unidirectional stream can be opened */
/* SSL_poll flags: no event processing during the first read-out. */
#define SSL_POLL_FLAG_NO_HANDLE_EVENT 0x1

/* A TLS 1.3 handshake carried by the application's own QUIC stack
 * (SSL_set_quic_tls_cbs): the identifiers of the six callbacks in its
 * dispatch table.  Every callback gets the connection first and the
 * argument given with the table last, and answers 1, or 0 to fail the
 * handshake.
 *   crypto send: handshake bytes of the current write level to be sent in
 *     CRYPTO frames; *consumed says how many were taken (the rest is
 *     offered again);
 *   crypto receive record: the next contiguous handshake bytes received at
 *     the current read level (*bytes_read 0: nothing yet); they must stay
 *     where they are until released;
 *   crypto release record: the handshake is done with that many of them;
 *   yield secret: the traffic secret of one direction of a protection
 *     level (below); it is the library's, valid only during the call;
 *   got transport parameters: the peer's encoded transport parameters;
 *   alert: the TLS alert the handshake failed with (for CONNECTION_CLOSE,
 *     as error 0x100 plus the alert). */
#define KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND 2001
#define KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RECV_RCD 2002
#define KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RELEASE_RCD 2003
#define KVRL_FUNC_SSL_QUIC_TLS_YIELD_SECRET 2004
#define KVRL_FUNC_SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS 2005
#define KVRL_FUNC_SSL_QUIC_TLS_ALERT 2006
/* Protection levels and directions of the yield-secret callback. */
#define SSL_QUIC_TLS_LEVEL_INITIAL 0
#define SSL_QUIC_TLS_LEVEL_EARLY 1
#define SSL_QUIC_TLS_LEVEL_HANDSHAKE 2
#define SSL_QUIC_TLS_LEVEL_APPLICATION 3
#define SSL_QUIC_TLS_DIR_READ 0
#define SSL_QUIC_TLS_DIR_WRITE 1
typedef int (*SSL_QUIC_TLS_CRYPTO_SEND_CB)(SSL *s, const unsigned char *buf, size_t buf_len, size_t *consumed,
                                           void *arg);
typedef int (*SSL_QUIC_TLS_CRYPTO_RECV_RCD_CB)(SSL *s, const unsigned char **buf, size_t *bytes_read, void *arg);
typedef int (*SSL_QUIC_TLS_CRYPTO_RELEASE_RCD_CB)(SSL *s, size_t bytes_read, void *arg);
typedef int (*SSL_QUIC_TLS_YIELD_SECRET_CB)(SSL *s, uint32_t prot_level, int direction, const unsigned char *secret,
                                            size_t secret_len, void *arg);
typedef int (*SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS_CB)(SSL *s, const unsigned char *params, size_t params_len, void *arg);
typedef int (*SSL_QUIC_TLS_ALERT_CB)(SSL *s, unsigned char alert_code, void *arg);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ssl.h>

#endif
