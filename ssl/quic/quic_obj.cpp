// The common part of every QUIC object and the four QUIC method records:
// set-up in the object tree, re-parenting, the blocking and event-handling
// decisions, and the slots through which the TLS API reaches QUIC.
#include "quic_obj_local.h"

#include "../ssl_ciph.h"
#include "../ssl_ctrl.h"
#include "../ssl_methods.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

// The key-derivation table of the QUIC records: QUIC derives its keys in
// its own transport, so every operation is refused.
SSL *object_of(SSL_CONNECTION *s) { return s != nullptr ? &s->base : nullptr; }
int ssl_undefined_setup_key_block(SSL_CONNECTION *s) { return ssl_undefined_function(object_of(s)); }
int ssl_undefined_generate_master_secret(SSL_CONNECTION *s, unsigned char *, const unsigned char *, size_t, size_t *) {
    return ssl_undefined_function(object_of(s));
}
int ssl_undefined_change_cipher_state(SSL_CONNECTION *s, int) { return ssl_undefined_function(object_of(s)); }
size_t ssl_undefined_final_finish_mac(SSL_CONNECTION *s, const char *, size_t, unsigned char *) {
    (void)ssl_undefined_function(object_of(s));
    return 0;
}
int ssl_undefined_alert_code(int) { return ssl_undefined_function(nullptr); }
int ssl_undefined_export_keying_material(SSL_CONNECTION *s, unsigned char *, size_t, const char *, size_t,
                                         const unsigned char *, size_t, int) {
    return ssl_undefined_function(object_of(s));
}

int ssl_undefined_start_message(SSL_CONNECTION *s, KVRL_PKT_WRITER *, int) {
    return ssl_undefined_function(object_of(s));
}
int ssl_undefined_send_message(SSL_CONNECTION *s) { return ssl_undefined_function(object_of(s)); }

constexpr SSL_ENC_METHOD kQuicEnc = {
    .derive_key_block = ssl_undefined_setup_key_block,
    .derive_master_secret = ssl_undefined_generate_master_secret,
    .install_direction_keys = ssl_undefined_change_cipher_state,
    .compute_finished_mac = ssl_undefined_final_finish_mac,
    .client_label = nullptr,
    .client_label_length = 0,
    .server_label = nullptr,
    .server_label_length = 0,
    .map_alert = ssl_undefined_alert_code,
    .export_keys = ssl_undefined_export_keying_material,
    .version_flags = 0,
    .start_message = ssl_undefined_start_message,
    .finish_message = ssl_undefined_start_message,
    .send_message = ssl_undefined_send_message,
};

constexpr int32_t kQuicMethodVersion = 0xFFFFF;

constexpr SSL_PROTOCOL_METHOD quic_record(bool server) {
    return SSL_PROTOCOL_METHOD{
        .version = kQuicMethodVersion,
        .flags = 0,
        .disable_option = 0,
        .new_connection = kvrl_quic_new,
        .free_connection = kvrl_quic_method_free,
        .reset_connection = kvrl_quic_reset,
        .init_connection = kvrl_quic_method_init,
        .clear_connection = nullptr,
        .deinit_connection = kvrl_quic_method_deinit,
        .accept = server ? kvrl_quic_method_accept : ssl_undefined_function,
        .connect = server ? ssl_undefined_function : kvrl_quic_method_connect,
        .read = kvrl_quic_method_read,
        .peek = kvrl_quic_method_peek,
        .write = kvrl_quic_method_write,
        .shutdown = nullptr,
        .renegotiate = nullptr,
        .renegotiate_check = kvrl_quic_method_renegotiate_check,
        .read_bytes = nullptr,
        .write_bytes = nullptr,
        .dispatch_alert = nullptr,
        .ctrl = kvrl_quic_ctrl,
        .ctx_ctrl = kvrl_quic_method_ctx_ctrl,
        .cipher_by_bytes = kvrl_quic_method_cipher_by_bytes,
        .cipher_to_bytes = nullptr,
        .pending = kvrl_quic_method_pending,
        .cipher_count = kvrl_quic_method_cipher_count,
        .cipher_by_index = kvrl_quic_method_cipher_at,
        .default_timeout = kvrl::ssl::tls1_default_session_timeout,
        .enc = &kQuicEnc,
        .version_query = ssl_undefined_void_function,
        .callback_ctrl = kvrl_quic_method_callback_ctrl,
        .ctx_callback_ctrl = kvrl_quic_method_ctx_callback_ctrl,
    };
}

// Three client records of identical content, told apart by identity, and
// the server record.
constexpr SSL_PROTOCOL_METHOD kQuicClient = quic_record(false);
constexpr SSL_PROTOCOL_METHOD kQuicClient2 = quic_record(false);
constexpr SSL_PROTOCOL_METHOD kQuicClient3 = quic_record(false);
constexpr SSL_PROTOCOL_METHOD kQuicServer = quic_record(true);

bool is_quic_obj(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

QUIC_OBJ_COMMON *common_of(const SSL *s) { return reinterpret_cast<QUIC_OBJ_COMMON *>(const_cast<SSL *>(s)); }

// The first object, from obj up, marked by the leader bit; null when an
// ancestor is not set up or none is marked.
QUIC_OBJ_COMMON *find_leader(QUIC_OBJ_COMMON *obj, bool event) {
    for (QUIC_OBJ_COMMON *o = obj; o != nullptr; o = o->parent) {
        if (o != obj && o->init_done == 0) {
            return nullptr;
        }
        if (event ? o->is_event_leader != 0 : o->is_port_leader != 0) {
            return o;
        }
    }
    return nullptr;
}

// Steps 4 and 5 of set-up: the cached leaders with their engine and port.
bool resolve_leaders(QUIC_OBJ_COMMON *obj) {
    QUIC_OBJ_COMMON *ev = find_leader(obj, true);
    if (ev == nullptr) {
        return false;
    }
    obj->cached_event_leader = ev;
    obj->engine = ev->engine;
    QUIC_OBJ_COMMON *pl = find_leader(obj, false);
    obj->cached_port_leader = pl;
    obj->port = pl != nullptr ? pl->port : nullptr;
    return true;
}

}  // namespace

namespace kvrl::ssl {

bool quic_method_record(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient || m == &kQuicClient2 || m == &kQuicClient3 || m == &kQuicServer;
}

bool quic_client_record(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient || m == &kQuicClient2 || m == &kQuicClient3;
}

uint64_t quic_default_domain_flags(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient2 ? (kQuicDomainFlagMultiThread | kQuicDomainFlagThreadAssisted | kQuicDomainFlagBlocking)
                              : (kQuicDomainFlagMultiThread | kQuicDomainFlagLegacyBlocking);
}

bool quic_record_has_token_store(const SSL_PROTOCOL_METHOD *m) { return m == &kQuicClient; }

QUIC_OBJ_COMMON *quic_common_of(const SSL *s) { return is_quic_obj(s) ? common_of(s) : nullptr; }

}  // namespace kvrl::ssl

extern "C" {

const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client(void) { return &kQuicClient; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client2(void) { return &kQuicClient2; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client3(void) { return &kQuicClient3; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_server(void) { return &kQuicServer; }

int kvrl_quic_obj_setup(QUIC_OBJ_COMMON *obj, SSL_CTX *ctx, int32_t type, QUIC_OBJ_COMMON *parent, QUIC_ENGINE *engine,
                        QUIC_PORT *port) {
    if (obj == nullptr || obj->init_done != 0 || (type & kvrl::ssl::kind_quic_bit) == 0 ||
        (parent != nullptr && (!is_quic_obj(&parent->ssl) || parent->init_done == 0)) ||
        (parent != nullptr && engine != nullptr) || ctx == nullptr) {
        return 0;
    }
    if (kvrl_ssl_base_init(&obj->ssl, ctx, ctx->method, type) == 0) {
        obj->is_event_leader = 0;
        obj->is_port_leader = 0;
        return 0;
    }
    obj->domain_flags = parent != nullptr ? parent->domain_flags : ctx->domain_flags;
    obj->parent = parent;
    obj->engine = engine;
    obj->port = port;
    obj->is_event_leader = engine != nullptr ? 1 : 0;
    obj->is_port_leader = port != nullptr ? 1 : 0;
    obj->req_blocking_mode = kQuicBlockingInherit;
    if (!resolve_leaders(obj)) {
        obj->is_event_leader = 0;
        obj->is_port_leader = 0;
        return 0;
    }
    obj->init_done = 1;
    return 1;
}

QUIC_OBJ_COMMON *kvrl_quic_obj_reparent(QUIC_OBJ_COMMON *obj, QUIC_OBJ_COMMON *new_parent) {
    if (obj == nullptr || new_parent == nullptr || obj->init_done == 0 || new_parent->init_done == 0 ||
        obj->is_event_leader == 0 || obj->is_port_leader == 0 || obj->parent != nullptr) {
        return obj;
    }
    obj->parent = new_parent;
    obj->is_event_leader = 0;
    obj->is_port_leader = 0;
    obj->domain_flags = new_parent->domain_flags;
    (void)resolve_leaders(obj);
    return obj;
}

SSL *kvrl_quic_obj_get0_tls_connection(const SSL *s) {
    if (s == nullptr || s->type != kvrl::ssl::kind_quic_connection) {
        return nullptr;
    }
    SSL *tls = reinterpret_cast<const QUIC_CONNECTION *>(s)->tls;
    return tls != nullptr && tls->type == kvrl::ssl::kind_connection ? tls : nullptr;
}

int kvrl_quic_obj_wants_blocking(const QUIC_OBJ_COMMON *obj) {
    const QUIC_OBJ_COMMON *o = obj;
    while (o->req_blocking_mode == kQuicBlockingInherit && o->parent != nullptr) {
        o = o->parent;
    }
    return o->req_blocking_mode != kQuicBlockingOff ? 1 : 0;
}

void kvrl_quic_obj_request_blocking_mode(QUIC_OBJ_COMMON *obj, unsigned mode) { obj->req_blocking_mode = mode & 3; }

int kvrl_quic_obj_blocking_possible(const QUIC_OBJ_COMMON *obj) {
    if ((obj->domain_flags & (kQuicDomainFlagBlocking | kQuicDomainFlagLegacyBlocking)) == 0 ||
        obj->engine == nullptr) {
        return 0;
    }
    const QUIC_REACTOR *rtor = kvrl_quic_engine_get0_reactor(obj->engine);
    return kvrl_quic_reactor_can_poll_r(rtor) != 0 || kvrl_quic_reactor_can_poll_w(rtor) != 0 ? 1 : 0;
}

int kvrl_quic_obj_is_blocking(const QUIC_OBJ_COMMON *obj) {
    if (kvrl_quic_obj_wants_blocking(obj) == 0) {
        return 0;
    }
    if (obj->engine != nullptr) {
        kvrl_quic_engine_update_poll_descriptors(obj->engine, 0);
    }
    return kvrl_quic_obj_blocking_possible(obj);
}

unsigned kvrl_quic_obj_event_handling_mode(const QUIC_OBJ_COMMON *obj) {
    const QUIC_OBJ_COMMON *o = obj;
    while (o->event_handling_mode == kQuicEventsInherit && o->parent != nullptr) {
        o = o->parent;
    }
    return o->event_handling_mode == kQuicEventsExplicit ? kQuicEventsExplicit : kQuicEventsImplicit;
}

int kvrl_quic_reset(SSL *s) {
    (void)s;
    kvrl_err_raise(ERR_LIB_SSL, ERR_R_UNSUPPORTED, __FILE__, __LINE__, "kvrl_quic_reset", nullptr);
    return 0;
}

int kvrl_quic_method_init(SSL *s) {
    (void)s;
    kvrl_err_raise(ERR_LIB_SSL, ERR_R_UNSUPPORTED, __FILE__, __LINE__, "kvrl_quic_clear", nullptr);
    return 0;
}

void kvrl_quic_method_deinit(SSL *) {}

int kvrl_quic_method_renegotiate_check(SSL *, int) { return 0; }

long kvrl_quic_method_ctx_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg) {
    return kvrl::ssl::ssl3_ctx_ctrl(ctx, cmd, larg, parg);
}

const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_by_bytes(const unsigned char *code) {
    const SSL_CIPHER_SUITE *c = ssl3_cipher_by_code(code);
    return c != nullptr && (c->digest_and_flags & kvrl::ciph::kSuiteQuic) != 0 ? c : nullptr;
}

int kvrl_quic_method_cipher_count(void) { return 0; }

const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_at(unsigned) { return nullptr; }

long kvrl_quic_method_ctx_callback_ctrl(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp) {
    return kvrl::ssl::ssl3_set_context_callback(ctx, cmd, fp);
}

}  // extern "C"
