// Connection calls that read what a handshake left behind or reach into
// the record layers: the server name in force, keying-material exporters,
// the negotiated group's name, record buffers and the read state, and the
// entry points with flags or an explicit role.
#include "ssl_local.h"

#include "quic/quic_obj_local.h"

#include "ssl_groups.h"
#include "ssl_groups_ctx.h"
#include "ssl_kex.h"
#include "d1_lib.h"
#include "record/recordmethod.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/err.h"

namespace {

using kvrl::ssl::connection_of;

constexpr int kNameTypeHost = 0;
// Set in an nid argument, this bit says that the low 16 bits already are a group id, so no nid
// lookup takes place.
constexpr int kRawGroupBit = 0x1000000;
// The DTLS timer commands, and what a connection without a timer reports.
constexpr uint32_t kDtlsGetTimeout = 73;
constexpr uint32_t kDtlsHandleTimeout = 74;
constexpr uint32_t kNoTimeoutSeconds = 1000000;

// Null for a null handle and for an object whose type is not exactly kind_connection. Callers that
// serve QUIC objects must therefore test quic_object() first, or those objects fall into the null
// branch.
SSL_CONNECTION *tls_only(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}

// Tests a single bit, so it matches every object kind that carries it; a caller that needs one
// particular QUIC kind has to compare the type as well.
bool quic_object(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

// Equality rather than an ordered comparison, because DTLS version numbers run downwards while TLS
// ones run upwards.
bool runs_tls13(const SSL_CONNECTION *sc) { return sc->version == TLS1_3_VERSION || sc->version == DTLS1_3_VERSION; }

// A session has its own version: before a handshake, the session a client will offer may come from
// another protocol version than the one the connection currently holds.
bool session_is_tls13(const SSL_SESSION *ss) {
    return ss->ssl_version == TLS1_3_VERSION || ss->ssl_version == DTLS1_3_VERSION;
}

// Which name counts depends on the role, the stage and the version. The result is borrowed from
// the connection or its session, so the caller must not free it or use it after its owner has
// dropped it. A connection without a handshake entry is treated as a client, whatever its server
// field holds.
const char *server_name(const SSL_CONNECTION *sc) {
    const SSL_SESSION *ss = sc->session;
    const bool server = sc->handshake_entry != nullptr && sc->server != 0;
    if (server) {
        // A resumed session below TLS 1.3 keeps the name of the handshake
        // that made it, even when that had none.
        if (sc->session_reused != 0 && !runs_tls13(sc) && ss != nullptr) {
            return ss->tlsext_hostname;
        }
        // In a full handshake, and in each TLS 1.3 one, the name belongs to the current handshake
        // and not to the session.
        return sc->extension_state.hostname;
    }
    if (SSL_is_before_handshake(const_cast<SSL *>(&sc->base)) != 0) {
        if (sc->extension_state.hostname != nullptr) {
            return sc->extension_state.hostname;
        }
        // With no name of its own yet, a client reports the name in the session it is about to
        // offer. A TLS 1.3 session is left out, since its name does not bind the next connection.
        return ss != nullptr && !session_is_tls13(ss) ? ss->tlsext_hostname : nullptr;
    }
    // Unlike the server branch, a resumed session without a name does not settle the answer here:
    // the client falls through to the name set on the connection.
    if (!runs_tls13(sc) && sc->session_reused != 0 && ss != nullptr && ss->tlsext_hostname != nullptr) {
        return ss->tlsext_hostname;
    }
    return sc->extension_state.hostname;
}

// Fixes the role on first use and then drives the handshake. A handle that is neither QUIC nor a
// plain connection, null included, skips the set-up and gets its answer from SSL_do_handshake.
int run_handshake(SSL *s, bool server) {
    if (quic_object(s)) {
        return server ? s->method->accept(s) : s->method->connect(s);
    }
    SSL_CONNECTION *sc = tls_only(s);
    // A set handshake_entry means the role is already chosen. A repeated call, say after a
    // non-blocking read came up empty, then continues the same handshake; without this test each
    // retry would reset the state machine. It also means that a later call for the other role does
    // not switch the role.
    if (sc != nullptr && sc->handshake_entry == nullptr) {
        sc->shutdown = 0;
        sc->server = server ? 1 : 0;
        kvrl_statem_reset(sc);
        sc->handshake_entry = server ? s->method->accept : s->method->connect;
        (void)ssl_rlayer_reset(&sc->record_front);
    }
    return SSL_do_handshake(s);
}

}  // namespace

extern "C" {

const char *SSL_get_server_host_name(const SSL *s, int type) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || type != kNameTypeHost) {
        return nullptr;
    }
    return server_name(sc);
}

int SSL_get_server_host_name_type(const SSL *s) {
    return SSL_get_server_host_name(s, kNameTypeHost) != nullptr ? kNameTypeHost : -1;
}

int SSL_export_key_material(SSL *s, unsigned char *out, size_t out_len, const char *label, size_t label_len,
                            const unsigned char *context, size_t context_len, int use_context) {
    SSL_CONNECTION *sc = connection_of(s);
    // DTLS1_BAD_VER has to be named because its number lies below TLS1_VERSION, and the range test
    // alone would refuse it. A session is required since the exported keys derive from its
    // secrets.
    if (sc == nullptr || sc->session == nullptr || (sc->version < TLS1_VERSION && sc->version != DTLS1_BAD_VER)) {
        return -1;
    }
    const SSL_ENC_METHOD *enc = sc->base.method->enc;
    if (enc == nullptr || enc->export_keys == nullptr) {
        return -1;
    }
    return enc->export_keys(sc, out, out_len, label, label_len, context, context_len, use_context);
}

int SSL_export_early_key_material(SSL *s, unsigned char *out, size_t out_len, const char *label, size_t label_len,
                                  const unsigned char *context, size_t context_len) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return -1;
    }
    // Early secrets exist only in TLS 1.3, so another version gives 0, while a handle without a
    // connection gives -1.
    if (!runs_tls13(sc)) {
        return 0;
    }
    return tls13_early_keying_material_export(sc, out, out_len, label, label_len, context, context_len);
}

const char *SSL_get_negotiated_group_name(SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return nullptr;
    }
    uint16_t id = 0;
    // The group of the current handshake counts only once its key exchange is done. A TLS 1.3
    // handshake that resumed without a new exchange, like the older versions, takes the group
    // stored in the session.
    if (runs_tls13(sc) && sc->tls_state.key_exchange_done != 0) {
        id = sc->tls_state.key_exchange_group;
    } else if (sc->session != nullptr) {
        id = static_cast<uint16_t>(sc->session->kex_group);
    } else {
        return nullptr;
    }
    const TLS_GROUP_RECORD *g = tls1_group_info_by_id(sc->base.ctx, id);
    return g != nullptr ? g->name : nullptr;
}

const char *SSL_group_nid_to_name(SSL *s, int nid) {
    if (s == nullptr || s->ctx == nullptr) {
        return nullptr;
    }
    // With nid 0x100001d the raw bit is set and the mask leaves id 0x001d; without the bit the nid
    // is translated first. An id the context's table does not hold ends as a null name.
    const uint16_t id = (nid & kRawGroupBit) != 0 ? static_cast<uint16_t>(nid & 0xffff) : tls1_nid_to_group_id(nid);
    const TLS_GROUP_RECORD *g = tls1_group_info_by_id(s->ctx, id);
    return g != nullptr ? g->name : nullptr;
}

// A direction that has no layer yet counts as released. The read side goes first and a refusal
// ends the call: if reading refuses, the write buffers are untouched, and if writing refuses, the
// read buffers are already gone.
int SSL_release_record_buffers(SSL *s) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    SSL_RLAYER &rl = sc->record_front;
    if (rl.read_method != nullptr && rl.read_layer != nullptr && rl.read_method->free_buffers(rl.read_layer) == 0) {
        return 0;
    }
    if (rl.write_method != nullptr && rl.write_layer != nullptr && rl.write_method->free_buffers(rl.write_layer) == 0) {
        return 0;
    }
    return 1;
}

int SSL_allocate_record_buffers(SSL *s) {
    if (s == nullptr) {
        return 0;
    }
    if (quic_object(s)) {
        // Nothing is allocated for QUIC objects here: a QUIC connection reports success, the other
        // QUIC kinds report 0.
        return s->type == kvrl::ssl::kind_quic_connection ? 1 : 0;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    SSL_RLAYER &rl = sc->record_front;
    // Both directions are attempted even if the first fails, and the results are joined only at
    // the end. A missing method or layer is no failure.
    const bool read_ok =
        rl.read_method == nullptr || rl.read_layer == nullptr || rl.read_method->alloc_buffers(rl.read_layer) != 0;
    const bool write_ok =
        rl.write_method == nullptr || rl.write_layer == nullptr || rl.write_method->alloc_buffers(rl.write_layer) != 0;
    return read_ok && write_ok ? 1 : 0;
}

SSL_CTX *SSL_CTX_set_read_buffer_hint(SSL_CTX *ctx, uint32_t len) {
    if (ctx != nullptr) {
        ctx->default_read_buf_len = len;
    }
    return ctx;
}

SSL *SSL_set_read_buffer_hint(SSL *s, uint32_t len) {
    // Only the stored setting changes; a read layer already in use is not told from here. Objects
    // that are not plain connections are returned untouched.
    if (SSL_CONNECTION *sc = tls_only(s)) {
        sc->record_front.default_read_buf_len = len;
    }
    return s;
}

const char *SSL_read_state_text_long(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->record_front.read_method == nullptr || sc->record_front.read_layer == nullptr) {
        return "unknown";
    }
    const char *shortstr = nullptr, *longstr = nullptr;
    // The method fills in the texts it has, and one left null becomes "unknown", so the caller can
    // print the result without a null check.
    sc->record_front.read_method->get_state(sc->record_front.read_layer, &shortstr, &longstr);
    return longstr != nullptr ? longstr : "unknown";
}

const char *SSL_read_state_text(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->record_front.read_method == nullptr || sc->record_front.read_layer == nullptr) {
        return "unknown";
    }
    const char *shortstr = nullptr, *longstr = nullptr;
    sc->record_front.read_method->get_state(sc->record_front.read_layer, &shortstr, &longstr);
    return shortstr != nullptr ? shortstr : "unknown";
}

// Negative results of the internal write are folded into 0, so callers need only tell 0 from a
// positive result.
int SSL_write_with_flags(SSL *s, const void *buf, size_t num, uint64_t flags, size_t *written) {
    const int r = ssl_write_internal(s, buf, num, flags, written);
    return r < 0 ? 0 : r;
}

// No path transmits anything: the result is 0 for a handle that is not a plain connection and -1
// otherwise. The checks only decide which error the caller finds.
long SSL_sendfile(SSL *s, int fd, uint64_t offset, size_t size, int flags) {
    (void)fd;
    (void)offset;
    (void)size;
    (void)flags;
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->error_kind = 1;
    // Returns without queueing an error, so an earlier error that explains the failed handshake is
    // not covered by a new one.
    if (sc->handshake_machine.flow == MSG_FLOW_FAILED) {
        return -1;
    }
    // The shutdown flag counts only once a role is chosen. Clearing io_wait_reason keeps a stale
    // "want read" or "want write" from inviting a retry that cannot succeed.
    if (sc->handshake_entry != nullptr && (sc->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
        sc->io_wait_reason = SSL_NOTHING;
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_PROTOCOL_IS_SHUTDOWN);
        return -1;
    }
    // The write BIO never offers kernel transmission.
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNINITIALIZED);
    return -1;
}

int SSL_run_client_handshake(SSL *s) { return run_handshake(s, false); }

int SSL_run_server_handshake(SSL *s) { return run_handshake(s, true); }

int SSL_get_read_poll_descriptor(SSL *s, BIO_POLL_HANDLE *desc) {
    if (quic_object(s)) {
        return kvrl_quic_get_rpoll_descriptor(s, desc);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || sc->rbio == nullptr) {
        return 0;
    }
    return BIO_get_rpoll_descriptor(sc->rbio, desc);
}

int SSL_get_write_poll_descriptor(SSL *s, BIO_POLL_HANDLE *desc) {
    if (quic_object(s)) {
        return kvrl_quic_get_wpoll_descriptor(s, desc);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || sc->wbio == nullptr) {
        return 0;
    }
    // Asks the write BIO, which can be a different one from the read BIO, so the two descriptors
    // need not be the same.
    return BIO_get_wpoll_descriptor(sc->wbio, desc);
}

// Plain TLS and a null handle have no timed work and report success at once. For DTLS the control
// result is unsigned: a failure of -1 arrives as 0xffffffff, and the cast to int32_t makes it
// negative again.
int SSL_process_events(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_run_events(s);
    }
    if (s == nullptr) {
        return 1;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || !kvrl::ssl::is_dtls(sc)) {
        return 1;
    }
    // A retransmission may be due.
    return static_cast<int32_t>(SSL_control(s, kDtlsHandleTimeout, 0, nullptr)) < 0 ? 0 : 1;
}

// For anything but QUIC the result is 1 and both outputs are written without a null check, so the
// caller must supply both.
int SSL_event_timeout(SSL *s, SSL_TIME_VALUE *tv, int *is_infinite) {
    if (quic_object(s)) {
        return kvrl_quic_next_event_timeout(s, tv, is_infinite);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc != nullptr && kvrl::ssl::is_dtls(sc)) {
        uint32_t pair[2] = {0, 0};
        // The command fills the pair with seconds and microseconds: {2, 500000} is a wait of 2.5
        // seconds. A zero result means no timer is running, and control falls to the infinite
        // answer below, where tv still holds a finite 1000000 seconds for a caller that looks only
        // at it.
        if (SSL_control(s, kDtlsGetTimeout, 0, pair) != 0) {
            tv->seconds = pair[0];
            tv->microseconds = pair[1];
            *is_infinite = 0;
            return 1;
        }
    }
    tv->seconds = kNoTimeoutSeconds;
    tv->microseconds = 0;
    *is_infinite = 1;
    return 1;
}

int SSL_set_initial_peer_address(SSL *s, const BIO_ADDR *addr) {
    if (quic_object(s)) {
        return kvrl_quic_conn_set_initial_peer_addr(s, addr);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || !kvrl::ssl::is_dtls(sc) || sc->dtls_state == nullptr) {
        return 0;
    }
    DTLS_CONN_STATE *d = sc->dtls_state;
    // A null address makes the connection forget its peer. The storage is cleared, not freed, and
    // is used again by the next address set.
    if (addr == nullptr) {
        if (d->peer != nullptr) {
            BIO_ADDR_clear(d->peer);
        }
    } else {
        if (d->peer == nullptr && (d->peer = BIO_ADDR_new()) == nullptr) {
            return 0;
        }
        if (BIO_ADDR_copy(d->peer, addr) == 0) {
            return 0;
        }
    }
    // The record layers are told separately from the DTLS state, and only after the copy has
    // succeeded, so a failed allocation or copy leaves them with the address they had. A null
    // address is passed on as well.
    SSL_RLAYER &rl = sc->record_front;
    if (rl.write_layer != nullptr && rl.write_method->set_peer_address != nullptr) {
        rl.write_method->set_peer_address(rl.write_layer, addr);
    }
    if (rl.read_layer != nullptr && rl.read_method->set_peer_address != nullptr) {
        rl.read_method->set_peer_address(rl.read_layer, addr);
    }
    return 1;
}

int SSL_get_peer_address(SSL *s, BIO_ADDR *out) {
    if (quic_object(s)) {
        return kvrl_quic_copy_peer_addr(s, out);
    }
    SSL_CONNECTION *sc = tls_only(s);
    // A peer that was cleared still has its storage, but with an unspecified family; that counts
    // as no peer, just like a null pointer.
    if (sc == nullptr || !kvrl::ssl::is_dtls(sc) || sc->dtls_state == nullptr || sc->dtls_state->peer == nullptr ||
        BIO_ADDR_family(sc->dtls_state->peer) == BIO_AF_UNSPEC) {
        return 0;
    }
    return BIO_ADDR_copy(out, sc->dtls_state->peer) != 0 ? 1 : 0;
}

int SSL_shutdown_with_flags(SSL *s, uint64_t flags, const void *args, size_t args_len) {
    // Flags and arguments mean something only to QUIC objects.
    if (quic_object(s)) {
        return kvrl_quic_conn_shutdown(s, flags, static_cast<const QUIC_SHUTDOWN_ARGS *>(args), args_len);
    }
    (void)flags;
    (void)args;
    (void)args_len;
    return SSL_shutdown(s);
}

}  // extern "C"
