// The application-visible QUIC objects: connections, streams, listeners
// and domains.  Each is an SSL object whose first part is QUIC_OBJ_COMMON,
// which places it in the object tree (domain, listener, connection,
// stream), caches the objects owning the engine and the port, and carries
// the inherited blocking and event-handling modes.  This header holds the
// four records, the operation context every QUIC API call resolves its
// object into, and the calls the object modules make on one another.
//
// Every record is allocated zero-filled.  Every call named here, except
// the constructors, runs or takes the engine mutex itself as its comment
// says; "with the lock held" means the caller holds it.
#pragma once

#include "../ssl_local.h"
#include "quic_channel_local.h"
#include "quic_engine.h"
#include "quic_port.h"
#include "quic_reactor.h"
#include "quic_stream_map.h"

#include <kovrel/bio.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include "internal/bio.h"
#include "internal/platform.h"

#include <cstddef>
#include <cstdint>

struct QUIC_CONNECTION;
struct QUIC_XSO;
struct QUIC_LISTENER;
struct QUIC_DOMAIN;

// Domain flags (contexts, domains and every object below them).
inline constexpr uint64_t kQuicDomainFlagSingleThread = 0x1;
inline constexpr uint64_t kQuicDomainFlagMultiThread = 0x2;
inline constexpr uint64_t kQuicDomainFlagThreadAssisted = 0x4;
inline constexpr uint64_t kQuicDomainFlagBlocking = 0x8;
inline constexpr uint64_t kQuicDomainFlagLegacyBlocking = 0x10;

// Requested blocking mode (2 bits).
inline constexpr unsigned kQuicBlockingInherit = 0, kQuicBlockingOff = 1, kQuicBlockingOn = 2;
// Event-handling mode (2 bits).
inline constexpr unsigned kQuicEventsInherit = 0, kQuicEventsImplicit = 1, kQuicEventsExplicit = 2;

// The common first part of every QUIC object.
struct QUIC_OBJ_COMMON {
    SSL ssl;                               // kind tag 0x80-0x83
    QUIC_OBJ_COMMON *parent;               // null for a domain or a stand-alone object
    QUIC_OBJ_COMMON *cached_event_leader;  // nearest owner of an engine
    QUIC_OBJ_COMMON *cached_port_leader;   // nearest owner of a port, or null
    QUIC_ENGINE *engine;                   // the event leader's
    QUIC_PORT *port;                       // the port leader's, or null
    uint64_t domain_flags;
    unsigned init_done : 1;
    unsigned is_event_leader : 1;
    unsigned is_port_leader : 1;
    unsigned req_blocking_mode : 2;    // kQuicBlocking*
    unsigned event_handling_mode : 2;  // kQuicEvents*
};

// Default-stream modes of a connection.
inline constexpr uint32_t kQuicDefaultStreamNone = 0, kQuicDefaultStreamAutoBidi = 1, kQuicDefaultStreamAutoUni = 2;
// Incoming-stream policies of a connection.
inline constexpr int kQuicIncomingAuto = 0, kQuicIncomingAccept = 1, kQuicIncomingReject = 2;

// Option masks: a connection keeps its options within kQuicConnOptionsMask,
// its inner TLS connection within kQuicInnerOptionsMask (the stream-level
// bit 0x2 is not passed down); a stream keeps the low word within
// kQuicStreamOptionsMask.
inline constexpr uint64_t kQuicConnOptionsMask = 0x3DD6FFB87ULL;
inline constexpr uint64_t kQuicInnerOptionsMask = 0x3DD6FFB85ULL;
inline constexpr uint64_t kQuicStreamOptionsMask = 0xDC0FA987ULL;
// The TLS flag word's QUIC bits given to every inner TLS connection.
inline constexpr uint32_t kQuicInnerTlsFlags = 0x2000 | 0x4000;

// Mode bits used by the data path.
inline constexpr uint32_t kQuicModePartialWrite = 0x1, kQuicModeMovingBuffer = 0x2;

// A QUIC connection (kind 0x80).
struct QUIC_CONNECTION {
    QUIC_OBJ_COMMON obj;
    SSL *tls;                 // inner TLS connection (kind 0); owned
    QUIC_LISTENER *listener;  // one reference while set
    QUIC_DOMAIN *domain;      // one reference while set
    QUIC_ENGINE *engine;      // owned only by a stand-alone connection
    QUIC_PORT *port;          // owned only by a stand-alone connection
    QUIC_CHANNEL *ch;         // owned
    kvrl::sys::Mutex *mutex;  // owned only by a stand-alone connection
    QUIC_XSO *default_xso;    // or null
    BIO_ADDR init_peer_addr;  // family unspecified until set
    size_t num_xso;           // live stream objects other than the default one
    unsigned started : 1;
    unsigned as_server : 1;        // fixed when the channel is made
    unsigned as_server_state : 1;  // asked for by the role calls
    unsigned default_xso_created : 1;
    unsigned shutting_down : 1;
    unsigned accept_pending : 1;
    uint32_t default_stream_mode;  // kQuicDefaultStream*
    uint32_t default_ssl_mode;     // mode bits of new streams
    uint64_t default_ssl_options;  // options of new streams
    int incoming_stream_policy;    // kQuicIncoming*
    uint64_t incoming_stream_aec;  // code used when rejecting
    int last_error;                // SSL_ERROR_* kind
    SSL_MSG_CB msg_cb;             // the application's message callback
    void *msg_cb_arg;
};

// A QUIC stream object (kind 0x81).
struct QUIC_XSO {
    QUIC_OBJ_COMMON obj;
    QUIC_CONNECTION *conn;  // one reference unless this is the default stream
    QUIC_STREAM *stream;    // never null while the object lives
    unsigned retired_fin : 1;
    unsigned requested_reset : 1;
    unsigned aon_write_in_progress : 1;
    const unsigned char *aon_buf_base;  // the all-or-nothing write's buffer
    size_t aon_buf_len;
    size_t aon_buf_pos;
    uint32_t ssl_mode;
    uint64_t ssl_options;
    int last_error;
};

// A QUIC listener (kind 0x82).
struct QUIC_LISTENER {
    QUIC_OBJ_COMMON obj;
    QUIC_DOMAIN *domain;      // one reference while set
    QUIC_ENGINE *engine;      // owned by a stand-alone listener
    QUIC_PORT *port;          // owned
    kvrl::sys::Mutex *mutex;  // owned by a stand-alone listener
    unsigned listening : 1;
};

// A QUIC domain (kind 0x83).
struct QUIC_DOMAIN {
    QUIC_OBJ_COMMON obj;
    QUIC_ENGINE *engine;      // owned
    kvrl::sys::Mutex *mutex;  // owned
};

// Request flags of expect_quic_as.
inline constexpr uint32_t QCTX_C = 0x1;             // a connection
inline constexpr uint32_t QCTX_S = 0x2;             // a stream (or a connection with a default one)
inline constexpr uint32_t QCTX_L = 0x4;             // a listener
inline constexpr uint32_t QCTX_AUTO_S = 0x8;        // create or await the default stream
inline constexpr uint32_t QCTX_REMOTE_INIT = 0x10;  // with QCTX_AUTO_S: awaited from the peer
inline constexpr uint32_t QCTX_LOCK = 0x20;         // return with the engine lock held
inline constexpr uint32_t QCTX_IO = 0x40;           // an application I/O call
inline constexpr uint32_t QCTX_D = 0x80;            // a domain
inline constexpr uint32_t QCTX_NO_ERROR = 0x100;    // no error on a wrong kind
inline constexpr uint32_t QCTX_ANY = QCTX_C | QCTX_S | QCTX_L | QCTX_D;

// The operation context of one QUIC API call.
struct QUIC_OP_CONTEXT {
    QUIC_OBJ_COMMON *obj;
    QUIC_DOMAIN *qd;
    QUIC_LISTENER *ql;
    QUIC_CONNECTION *qc;
    QUIC_XSO *xso;
    unsigned is_stream : 1;
    unsigned is_listener : 1;
    unsigned is_domain : 1;
    unsigned in_io : 1;
    unsigned lock_held : 1;  // the call must release the engine lock
};

// The arguments of kvrl_quic_conn_shutdown.
using QUIC_SHUTDOWN_ARGS = SSL_SHUTDOWN_ARGS;

// Shutdown flags.
inline constexpr uint64_t kQuicShutdownRapid = 0x1, kQuicShutdownNoStreamFlush = 0x2, kQuicShutdownNoBlock = 0x4,
                          kQuicShutdownWaitPeer = 0x8;

// Close information (kvrl_quic_read_close_info).
struct QUIC_CLOSE_INFO {
    uint64_t error_code;
    uint64_t frame_type;
    const char *reason;  // owned by the channel
    size_t reason_len;
    uint32_t flags;  // 0x1 local, 0x2 transport
};
inline constexpr uint32_t kQuicCloseLocal = 0x1, kQuicCloseTransport = 0x2;

// Value classes and ids (kvrl_quic_get_value_uint / _set_value_uint).
inline constexpr uint32_t kQuicValueClassGeneric = 0, kQuicValueClassLocal = 1, kQuicValueClassPeer = 2,
                          kQuicValueClassNegotiated = 3;

namespace kvrl::ssl {

// Whether m is one of the four QUIC records (the three client ones).
bool quic_method_record(const SSL_PROTOCOL_METHOD *m);
bool quic_client_record(const SSL_PROTOCOL_METHOD *m);
// The domain flags a context made with QUIC record m starts with.
uint64_t quic_default_domain_flags(const SSL_PROTOCOL_METHOD *m);
// Whether a context made with m gets its address-token store at once.
bool quic_record_has_token_store(const SSL_PROTOCOL_METHOD *m);
// The common part of a QUIC object; null for other objects.
QUIC_OBJ_COMMON *quic_common_of(const SSL *s);

}  // namespace kvrl::ssl

extern "C" {

// ---- Object base and method records ----

// The four QUIC method records (KVRL_QUIC_method_client, _client2,
// _client3, _server) and SSL_inject_net_dgram are exported: the public
// header declares them.

// Initialises the common part: 1, or 0 with nothing changed (no error).
int kvrl_quic_obj_setup(QUIC_OBJ_COMMON *obj, SSL_CTX *ctx, int32_t type, QUIC_OBJ_COMMON *parent, QUIC_ENGINE *engine,
                        QUIC_PORT *port);
// Attaches a stand-alone connection to a new parent; returns obj.
QUIC_OBJ_COMMON *kvrl_quic_obj_reparent(QUIC_OBJ_COMMON *obj, QUIC_OBJ_COMMON *new_parent);
// The inner TLS connection of a QUIC connection; null for every other object.
SSL *kvrl_quic_obj_get0_tls_connection(const SSL *s);
int kvrl_quic_obj_wants_blocking(const QUIC_OBJ_COMMON *obj);
void kvrl_quic_obj_request_blocking_mode(QUIC_OBJ_COMMON *obj, unsigned mode);
int kvrl_quic_obj_blocking_possible(const QUIC_OBJ_COMMON *obj);
int kvrl_quic_obj_is_blocking(const QUIC_OBJ_COMMON *obj);
// The inherited event-handling mode (kQuicEventsImplicit at the root).
unsigned kvrl_quic_obj_event_handling_mode(const QUIC_OBJ_COMMON *obj);

int kvrl_quic_reset(SSL *s);
int kvrl_quic_method_init(SSL *s);
void kvrl_quic_method_deinit(SSL *s);
int kvrl_quic_method_renegotiate_check(SSL *s, int allow_in_init);
long kvrl_quic_method_ctx_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg);
const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_by_bytes(const unsigned char *code);
int kvrl_quic_method_cipher_count(void);
const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_at(unsigned index);
long kvrl_quic_method_ctx_callback_ctrl(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp);

// ---- Operation context and errors ----

int expect_quic_as(const SSL *s, QUIC_OP_CONTEXT *ctx, uint32_t flags);
// Releases the engine lock of a context filled with QCTX_LOCK.
void quic_unlock(QUIC_OP_CONTEXT *ctx);
void quic_lock(QUIC_OBJ_COMMON *obj);
void quic_unlock_obj(QUIC_OBJ_COMMON *obj);
// Always 0.
int quic_raise_api_error(QUIC_OP_CONTEXT *ctx, const char *file, int line, const char *func, int reason,
                         const char *fmt, ...);
int kvrl_quic_last_error_kind(const SSL *s, int ret);
int kvrl_quic_want_state(const SSL *s);
// Shared checks.
int quic_mutation_allowed(QUIC_CONNECTION *qc, int req_active);
// Ticks the reactor once unless the object's events are explicit.
void qctx_maybe_autotick(QUIC_OP_CONTEXT *ctx);
int qctx_should_autotick(QUIC_OP_CONTEXT *ctx);
int qctx_blocking(QUIC_OP_CONTEXT *ctx);
// Blocks in the reactor until pred holds: 1, 0 internal failure, <0 fatal.
int block_until_pred(QUIC_OP_CONTEXT *ctx, int (*pred)(void *arg), void *pred_arg, uint32_t flags);

// ---- Connection object ----

SSL *kvrl_quic_new(SSL_CTX *ctx);
void kvrl_quic_method_free(SSL *s);
int kvrl_quic_set_connect_state(SSL *s, int raiseerrs);
int kvrl_quic_set_accept_state(SSL *s, int raiseerrs);
int kvrl_quic_method_connect(SSL *s);
int kvrl_quic_method_accept(SSL *s);
int kvrl_quic_drive_handshake(SSL *s);
// With the lock held: 1 complete, 0 shut down, -1 not yet or failed.
int quic_do_handshake(QUIC_OP_CONTEXT *ctx);
int kvrl_quic_conn_set_initial_peer_addr(SSL *s, const BIO_ADDR *peer_addr);
int kvrl_quic_copy_peer_addr(SSL *s, BIO_ADDR *peer_addr);
int kvrl_quic_conn_shutdown(SSL *s, uint64_t flags, const QUIC_SHUTDOWN_ARGS *args, size_t args_len);
int kvrl_quic_get_shutdown_flags(const SSL *s);
int kvrl_quic_read_close_info(SSL *s, QUIC_CLOSE_INFO *info);
int kvrl_quic_key_update(SSL *s, int update_type);
int kvrl_quic_key_update_type(const SSL *s);
// Hands the effective incoming-stream policy to the channel (lock held).
void qc_update_reject_policy(QUIC_CONNECTION *qc);
// Tears a connection down (creation failure and free).
void qc_cleanup(QUIC_CONNECTION *qc, int have_lock);
// Inner-TLS restrictions of every QUIC connection (options, flags, no
// post-handshake authentication).
void qc_restrict_tls(SSL *tls);
// Gives the channel the connection's message callback: the record layers
// call the application's function through the connection.
void qc_set_msg_callback(QUIC_CONNECTION *qc, SSL_MSG_CB cb);

// ---- Settings, values and events ----

long kvrl_quic_ctrl(SSL *s, int cmd, long larg, void *parg);
long kvrl_quic_method_callback_ctrl(SSL *s, int cmd, SSL_GENERIC_CB fp);
uint64_t kvrl_quic_options_update(SSL *s, uint64_t mask_value_clear, uint64_t mask_value_set);
uint64_t kvrl_quic_options_read(SSL *s);
uint64_t kvrl_quic_options_add(SSL *s, uint64_t opts);
uint64_t kvrl_quic_options_remove(SSL *s, uint64_t opts);
int kvrl_quic_conn_set_blocking_mode(SSL *s, int blocking);
int kvrl_quic_get_blocking_mode(SSL *s);
int kvrl_quic_set_net_rbio(SSL *s, BIO *net_rbio);
int kvrl_quic_set_net_wbio(SSL *s, BIO *net_wbio);
BIO *kvrl_quic_obj_net_read_bio(const SSL *s);
BIO *kvrl_quic_obj_net_write_bio(const SSL *s);
int kvrl_quic_get_rpoll_descriptor(SSL *s, BIO_POLL_HANDLE *desc);
int kvrl_quic_get_wpoll_descriptor(SSL *s, BIO_POLL_HANDLE *desc);
int kvrl_quic_net_read_desired(SSL *s);
int kvrl_quic_net_write_desired(SSL *s);
int kvrl_quic_next_event_timeout(SSL *s, SSL_TIME_VALUE *tv, int *is_infinite);
int kvrl_quic_run_events(SSL *s);
int kvrl_quic_read_domain_flags(const SSL *s, uint64_t *domain_flags);
SSL *kvrl_quic_connection_of(SSL *s);
SSL *kvrl_quic_listener_of(SSL *s);
SSL *kvrl_quic_domain_of(SSL *s);
int kvrl_quic_get_value_uint(SSL *s, uint32_t class_, uint32_t id, uint64_t *value);
int kvrl_quic_set_value_uint(SSL *s, uint32_t class_, uint32_t id, uint64_t value);
// Internal accessors.
QUIC_PORT *kvrl_quic_listener_get0_port(SSL *s);
QUIC_CHANNEL *kvrl_quic_conn_get_channel(SSL *s);
int kvrl_quic_is_connection(const SSL *s);
int kvrl_quic_set_override_now_cb(SSL *s, QUIC_ENGINE_TIME_CB now_cb, void *now_cb_arg);

// ---- Stream objects ----

QUIC_XSO *create_xso_from_stream(QUIC_CONNECTION *qc, QUIC_STREAM *qs);
// Makes xso the default stream (lock held); the reference rules of the
// default stream apply.
void qc_set_default_xso(QUIC_CONNECTION *qc, QUIC_XSO *xso, int touch);
// Awaits the peer's default stream (lock held): 1 or 0.
int qc_wait_for_default_xso_for_read(QUIC_OP_CONTEXT *ctx, int peek);
SSL *quic_conn_stream_new(QUIC_OP_CONTEXT *ctx, uint64_t flags, int need_lock);
SSL *kvrl_quic_open_stream(SSL *s, uint64_t flags);
SSL *kvrl_quic_accept_stream(SSL *s, uint64_t flags);
size_t kvrl_quic_accept_stream_queue_length(SSL *s);
int kvrl_quic_set_default_stream_mode(SSL *s, uint32_t mode);
int kvrl_quic_set_incoming_stream_policy(SSL *s, int policy, uint64_t aec);
int kvrl_quic_stream_kind(SSL *s);
uint64_t kvrl_quic_stream_id(SSL *s);
int kvrl_quic_stream_is_local(SSL *s);
int kvrl_quic_stream_read_state(SSL *s);
int kvrl_quic_stream_write_state(SSL *s);
int kvrl_quic_stream_read_error_code(SSL *s, uint64_t *app_error_code);
int kvrl_quic_stream_write_error_code(SSL *s, uint64_t *app_error_code);
int kvrl_quic_conn_stream_conclude(SSL *s);
int kvrl_quic_stream_reset(SSL *s, const SSL_STREAM_RESET_ARGS *args);
int kvrl_quic_set_write_buffer_size(SSL *s, size_t size);
// Flushes or frees a stream object on teardown (lock held): the send part
// reset and STOP_SENDING of the free slot.
void quic_xso_free_locked(QUIC_XSO *xso);

// ---- Data path ----

int quic_read(SSL *s, void *buf, size_t len, size_t *bytes_read, int peek);
int kvrl_quic_method_read(SSL *s, void *buf, size_t len, size_t *bytes_read);
int kvrl_quic_method_peek(SSL *s, void *buf, size_t len, size_t *bytes_read);
size_t kvrl_quic_pending_int(const SSL *s, int check_channel);
size_t kvrl_quic_method_pending(const SSL *s);
int kvrl_quic_write_flags(SSL *s, const void *buf, size_t len, uint64_t flags, size_t *written);
int kvrl_quic_method_write(SSL *s, const void *buf, size_t len, size_t *written);

// ---- Listeners and domains ----

SSL *kvrl_quic_new_domain(SSL_CTX *ctx, uint64_t flags);
SSL *kvrl_quic_new_listener(SSL_CTX *ctx, uint64_t flags);
SSL *kvrl_quic_new_listener_from(SSL *ssl, uint64_t flags);
SSL *kvrl_quic_new_from_listener(SSL *ssl, uint64_t flags);
int kvrl_quic_start_listening(SSL *s);
SSL *kvrl_quic_accept_connection(SSL *s, uint64_t flags);
size_t kvrl_quic_accept_connection_queue_length(SSL *s);
int kvrl_quic_peeloff_conn(SSL *listener, SSL *new_conn);
SSL *create_qc_from_incoming_conn(QUIC_CHANNEL *ch, void *listener);

// ---- SSL_poll ----

// SSL_poll is exported (public header).
int kvrl_rio_block_on_object(SSL *s, uint64_t events, KVRL_TIME_VALUE deadline, int use_object_timeouts);
int kvrl_quic_poll_object_events(SSL *s, uint64_t events, int do_tick, uint64_t *revents);
int kvrl_quic_notifier_descriptor(SSL *s);
int kvrl_quic_enter_wait_section(SSL *s, QUIC_REACTOR_WAIT_CTX *wctx);
void kvrl_quic_leave_wait_section(SSL *s, QUIC_REACTOR_WAIT_CTX *wctx);

}  // extern "C"

namespace kvrl::quic {
// A QUIC object's poll events with its engine lock already held (the
// context resolved), ticking first when do_tick is set: 1.
int poll_object_events_locked(QUIC_OP_CONTEXT *ctx, uint64_t events, int do_tick, uint64_t *revents);
}  // namespace kvrl::quic

// Raises through quic_raise_api_error with this call's source location.
#define QUIC_RAISE_NORMAL(ctx, func, reason) quic_raise_api_error((ctx), __FILE__, __LINE__, (func), (reason), nullptr)
#define QUIC_RAISE_TEXT(ctx, func, reason, text) \
    quic_raise_api_error((ctx), __FILE__, __LINE__, (func), (reason), "%s", (text))
