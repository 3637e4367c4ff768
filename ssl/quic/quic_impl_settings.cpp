// The settings of QUIC objects: the control commands, options and mode
// bits, the blocking mode, network BIOs and their poll descriptors, the
// engine's event deadline and event processing, the numbered values with
// their classes, datagram injection and the object accessors.
#include "quic_impl_local.h"

#include "../ssl_ctrl.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

// Resolves the object behind an SSL pointer and reads or changes its settings where they live: on
// the object itself, on its port, on its channel or in the inner TLS connection. Calls that pass
// QCTX_LOCK hold the engine lock from expect_quic_as to quic_unlock; others resolve first and then
// bracket their work with quic_lock and quic_unlock_obj. The numbered values run from value_call
// through a row of kValues to getset_value, which checks class, operation and range before
// read_setting or write_setting picks the port of a listener or the channel of a connection.
// Control commands not handled here are passed on to the TLS side.
constexpr const char *kCtrl = "kvrl_quic_ctrl";
constexpr const char *kGetValue = "kvrl_quic_get_value_uint";
constexpr const char *kSetValue = "kvrl_quic_set_value_uint";
// QUIC's variable-length integers carry at most 62 bits, so the largest value a transport
// parameter can hold is this limit minus one.
constexpr uint64_t kLimit62 = uint64_t{1} << 62;
// Reported in place of a deadline when there is none, so a caller that ignores the infinite flag
// still gets a long wait (over eleven days) and not a zero one.
constexpr uint64_t kInfiniteTimeoutSeconds = 1000000;

// The mode change of commands 33 and 78.
long change_mode(QUIC_OP_CONTEXT &ctx, uint32_t bits, bool set) {
    // A call on the connection changes its default mode and, further down, the mode of its default
    // stream. A call on a stream leaves the connection's default alone.
    if (ctx.is_stream == 0) {
        ctx.qc->default_ssl_mode = set ? ctx.qc->default_ssl_mode | bits : ctx.qc->default_ssl_mode & ~bits;
    }
    // With no default stream the connection's mode is the answer; otherwise the stream's mode is
    // returned, even for a call made on the connection.
    if (ctx.xso == nullptr) {
        return static_cast<long>(ctx.qc->default_ssl_mode);
    }
    QUIC_XSO *xso = ctx.xso;
    if (set) {
        // Partial writes may not start in the middle of an all-or-nothing
        // write: its caller retries with the same buffer.
        if (xso->aon_write_in_progress != 0) {
            // The bit is dropped without an error while the other bits of the same call still
            // apply. Clearing bits has no such restriction.
            bits &= ~kQuicModePartialWrite;
        }
        xso->ssl_mode |= bits;
    } else {
        xso->ssl_mode &= ~bits;
    }
    return static_cast<long>(xso->ssl_mode);
}

// ---- The value table ----

enum class Objects { conn, conn_or_listener, conn_or_stream };

// Describes one numbered value: which objects accept it, the name its errors are raised under, and
// what may be done with it. The limits are inclusive and are checked on a set, not on a read.
struct ValueRow {
    uint32_t id;
    Objects objects;
    const char *func;
    uint32_t get_classes;  // bit n: class n may be read
    bool settable;
    uint64_t min, max;  // limits of a set (class 1, or class 0 for id 6 and 16)
};

// Masks are tested with 1u << class. C1 | C2 is 6, so class 2 (4) passes, while class 0 (1) and
// class 3 (8) are refused.
constexpr uint32_t C0 = 1u << 0, C1 = 1u << 1, C2 = 1u << 2, C3 = 1u << 3;

// A row's position is its id minus one, because find_value indexes the table directly. Rows that
// are not settable carry 0, 0 as limits, which are never consulted. A new value goes at the end
// with the next id, and needs its own case in the read and write switches, whose default branches
// already belong to existing ids.
constexpr ValueRow kValues[] = {
    {1, Objects::conn, "qc_get_stream_avail", C0, false, 0, 0},
    {2, Objects::conn, "qc_get_stream_avail", C0, false, 0, 0},
    {3, Objects::conn, "qc_get_stream_avail", C0, false, 0, 0},
    {4, Objects::conn, "qc_get_stream_avail", C0, false, 0, 0},
    {5, Objects::conn_or_listener, "qc_getset_idle_timeout", C1 | C2 | C3, true, 0, kLimit62 - 1},
    {6, Objects::conn_or_stream, "qc_getset_event_handling", C0, true, 0, 2},
    {7, Objects::conn_or_stream, "qc_get_stream_write_buf_stat", C0, false, 0, 0},
    {8, Objects::conn_or_stream, "qc_get_stream_write_buf_stat", C0, false, 0, 0},
    {9, Objects::conn_or_stream, "qc_get_stream_write_buf_stat", C0, false, 0, 0},
    {10, Objects::conn_or_listener, "qc_getset_max_udp_payload_size", C1 | C2, true, 1200, 65527},
    {11, Objects::conn_or_listener, "qc_getset_max_data", C1 | C2, true, 0, kLimit62 - 1},
    {12, Objects::conn_or_listener, "qc_getset_max_stream_data", C1 | C2, true, 0, kLimit62 - 1},
    {13, Objects::conn_or_listener, "qc_getset_max_stream_data", C1 | C2, true, 0, kLimit62 - 1},
    {14, Objects::conn_or_listener, "qc_getset_ack_delay_exponent", C1 | C2, true, 0, 20},
    {15, Objects::conn_or_listener, "qc_getset_max_ack_delay", C1 | C2, true, 0, 16383},
    {16, Objects::conn_or_listener, "qc_getset_max_pending_channels", C0, true, 0, ~uint64_t{0}},
};

constexpr bool table_in_id_order() {
    for (size_t i = 0; i < std::size(kValues); ++i) {
        // Index 4 must hold id 5, for example.
        if (kValues[i].id != i + 1) {
            return false;
        }
    }
    return true;
}
// A row moved, dropped or numbered out of turn stops the build here; otherwise find_value would
// quietly return the settings of another id.
static_assert(table_in_id_order());

// The lower bound is tested before the subtraction: id 0 would wrap to a huge index. With sixteen
// rows, ids 0 and 17 both give null.
const ValueRow *find_value(uint32_t id) { return id >= 1 && id <= std::size(kValues) ? &kValues[id - 1] : nullptr; }

// Turns the row's object kind into the flags expect_quic_as checks, so a wrong kind of object is
// refused there. An id that listeners share with connections may still be refused later, as id 16
// is.
uint32_t request_flags(const ValueRow *row) {
    switch (row->objects) {
    case Objects::conn_or_listener:
        return QCTX_C | QCTX_L;
    case Objects::conn_or_stream:
        return QCTX_C | QCTX_S;
    default:
        return QCTX_C;
    }
}

// The stored value of a class-1 or class-2 setting (lock held).
uint64_t read_setting(QUIC_OP_CONTEXT &ctx, uint32_t id, uint32_t cls) {
    // The class is not looked at for a listener: getset_value has already turned away the peer and
    // negotiated classes, so the port's own setting is what is asked for.
    if (ctx.is_listener != 0) {
        QUIC_PORT *port = ctx.obj->port;
        switch (id) {
        case 5:
            return kvrl_quic_port_get_idle_timeout(port);
        case 10:
            return kvrl_quic_port_get_max_udp_payload_size(port);
        case 11:
            return kvrl_quic_port_get_max_data(port);
        case 12:
            return kvrl_quic_port_get_max_stream_data(port, 0, 0);
        case 13:
            return kvrl_quic_port_get_max_stream_data(port, 1, 0);
        case 14:
            return kvrl_quic_port_get_ack_delay_exponent(port);
        case 15:
            return kvrl_quic_port_get_max_ack_delay(port);
        // Id 16 ends up here; the ids handled directly in getset_value never reach this function.
        default:
            return kvrl_quic_port_get_max_pending_channels(port);
        }
    }
    const QUIC_CHANNEL *ch = ctx.qc->ch;
    const bool peer = cls == kQuicValueClassPeer;
    switch (id) {
    case 5:
        // The idle timeout has three readings: the negotiated value in force, the peer's request
        // and the local request. The other settings below have the last two.
        return cls == kQuicValueClassNegotiated ? kvrl_quic_channel_get_max_idle_timeout_actual(ch)
               : peer                           ? kvrl_quic_channel_get_max_idle_timeout_peer_request(ch)
                                                : kvrl_quic_channel_get_max_idle_timeout_request(ch);
    case 10:
        return peer ? kvrl_quic_channel_get_max_udp_payload_size_peer_request(ch)
                    : kvrl_quic_channel_get_max_udp_payload_size_request(ch);
    case 11:
        return peer ? kvrl_quic_channel_get_max_data_peer_request(ch) : kvrl_quic_channel_get_max_data_request(ch);
    case 12:
        return peer ? kvrl_quic_channel_get_max_stream_data_peer_request(ch, 0, 0)
                    : kvrl_quic_channel_get_max_stream_data_request(ch, 0, 0);
    case 13:
        return peer ? kvrl_quic_channel_get_max_stream_data_peer_request(ch, 1, 0)
                    : kvrl_quic_channel_get_max_stream_data_request(ch, 1, 0);
    case 14:
        return peer ? kvrl_quic_channel_get_ack_delay_exponent_peer_request(ch)
                    : kvrl_quic_channel_get_ack_delay_exponent_request(ch);
    // For a connection the default is id 15, since id 16 was refused before the call.
    default:
        return peer ? kvrl_quic_channel_get_max_ack_delay_peer_request(ch)
                    : kvrl_quic_channel_get_max_ack_delay_request(ch);
    }
}

// Stores a class-1 setting (lock held): 1, or 0 once the transport
// parameters are made.
int write_setting(QUIC_OP_CONTEXT &ctx, uint32_t id, uint64_t v) {
    // Listener settings go to the port and always succeed here; the check for generated transport
    // parameters applies to a connection's channel alone.
    if (ctx.is_listener != 0) {
        QUIC_PORT *port = ctx.obj->port;
        switch (id) {
        case 5:
            kvrl_quic_port_set_idle_timeout(port, v);
            break;
        case 10:
            kvrl_quic_port_set_max_udp_payload_size(port, v);
            break;
        case 11:
            kvrl_quic_port_set_max_data(port, v);
            break;
        case 12:
            kvrl_quic_port_set_max_stream_data(port, v, 0, 0);
            break;
        case 13:
            kvrl_quic_port_set_max_stream_data(port, v, 1, 0);
            break;
        case 14:
            // The narrowing loses nothing, because the table limits this value to 20.
            kvrl_quic_port_set_ack_delay_exponent(port, static_cast<uint8_t>(v));
            break;
        case 15:
            kvrl_quic_port_set_max_ack_delay(port, v);
            break;
        default:
            kvrl_quic_port_set_max_pending_channels(port, v);
            break;
        }
        return 1;
    }
    QUIC_CHANNEL *ch = ctx.qc->ch;
    // Once the parameters have been generated, a changed request could no longer reach the peer.
    // The 0 makes getset_value raise "not renegotiable".
    if (kvrl_quic_channel_have_generated_transport_params(ch) != 0) {
        return 0;
    }
    switch (id) {
    case 5:
        return kvrl_quic_channel_set_max_idle_timeout_request(ch, v);
    case 10:
        return kvrl_quic_channel_set_max_udp_payload_size_request(ch, v);
    case 11:
        // Also the connection's receive window starts from the new limit.
        return kvrl_quic_channel_set_max_data_request(ch, v);
    case 12:
        return kvrl_quic_channel_set_max_stream_data_request(ch, v, 0, 0);
    case 13:
        return kvrl_quic_channel_set_max_stream_data_request(ch, v, 1, 0);
    case 14:
        return kvrl_quic_channel_set_ack_delay_exponent_request(ch, v);
    default:
        return kvrl_quic_channel_set_max_ack_delay_request(ch, v);
    }
}

// The send-buffer figures of ids 7 to 9 (lock held): 1, or 0 raised.
int stream_write_buf_stat(QUIC_OP_CONTEXT &ctx, const ValueRow *row, uint64_t *out) {
    // A connection without a default stream is refused; reading a figure does not open one, as the
    // object was resolved without QCTX_AUTO_S.
    if (ctx.xso == nullptr) {
        return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_NO_STREAM);
    }
    const QUIC_STREAM *qs = ctx.xso->stream;
    if (!kvrl_quic_stream_has_send(qs)) {
        return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_STREAM_RECV_ONLY);
    }
    // A stream whose send part is past these states, or has no send buffer, still succeeds and
    // reports 0 for each of the figures.
    uint64_t v = 0;
    if (qs->sstream != nullptr &&
        (qs->send_state == QUIC_SSTREAM_STATE_READY || qs->send_state == QUIC_SSTREAM_STATE_SEND ||
         qs->send_state == QUIC_SSTREAM_STATE_DATA_SENT)) {
        // Id 7 is the buffer's size, 8 the part in use and 9 the room left.
        v = row->id == 7   ? kvrl_quic_sstream_buffer_size(qs->sstream)
            : row->id == 8 ? kvrl_quic_sstream_buffer_used(qs->sstream)
                           : kvrl_quic_sstream_buffer_avail(qs->sstream);
    }
    *out = v;
    return 1;
}

// One value read or written (lock held, object of the right kind).
int getset_value(QUIC_OP_CONTEXT &ctx, const ValueRow *row, uint32_t cls, bool set, uint64_t *value) {
    const uint32_t id = row->id;
    // The table lets connections through for id 16 because it shares its object kind with the
    // settings above it. Without this check a connection would fall into the default branches of
    // read_setting and write_setting and touch the maximum ack delay instead.
    if (id == 16 && ctx.is_listener == 0) {
        return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS);
    }
    const uint32_t allowed = row->get_classes;
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    if (cls > 3 || (allowed & (1u << cls)) == 0) {
        return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS);
    }
    if (set) {
        // Rows with class 0 are set through that class; the others accept a set for the local
        // class alone. Id 5 with class 2 can be read, but setting it raises the "op" error and not
        // the "class" one.
        const bool generic = (allowed & C0) != 0;
        if (!row->settable || (!generic && cls != kQuicValueClassLocal)) {
            return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP);
        }
        // Both ends are allowed: for id 10, 1199 is refused while 1200 and 65527 are stored.
        if (*value < row->min || *value > row->max) {
            return QUIC_RAISE_NORMAL(&ctx, row->func, ERR_R_PASSED_INVALID_ARGUMENT);
        }
        // The event mode is kept on the very object named in the call, so a stream has its own. It
        // never reaches write_setting, whose switches have no case for it.
        if (id == 6) {
            ctx.obj->event_handling_mode = static_cast<unsigned>(*value);
            return 1;
        }
        if (write_setting(ctx, id, *value) == 0) {
            return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_FEATURE_NOT_RENEGOTIABLE);
        }
        return 1;
    }
    // These classes depend on the peer. A listener has none, and it must be turned away first
    // because its context has no qc for the handshake check below.
    if (cls == kQuicValueClassPeer || cls == kQuicValueClassNegotiated) {
        if (ctx.is_listener != 0) {
            return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP);
        }
        if (kvrl_quic_channel_is_handshake_complete(ctx.qc->ch) == 0) {
            return QUIC_RAISE_NORMAL(&ctx, row->func, SSL_R_FEATURE_NEGOTIATION_NOT_COMPLETE);
        }
    }
    switch (id) {
    // Odd ids count streams this side may open, even ids those the peer may open; 1 and 2 are
    // bidirectional, 3 and 4 unidirectional.
    case 1:
    case 3:
        *value = kvrl_quic_channel_get_local_stream_count_avail(ctx.qc->ch, id == 3 ? 1 : 0);
        return 1;
    case 2:
    case 4:
        *value = kvrl_quic_channel_get_remote_stream_count_avail(ctx.qc->ch, id == 4 ? 1 : 0);
        return 1;
    case 6:
        *value = ctx.obj->event_handling_mode;
        return 1;
    case 7:
    case 8:
    case 9:
        return stream_write_buf_stat(ctx, row, value);
    // Ids 5 and 10 to 16 remain, all of them kept by the channel or the port.
    default:
        *value = read_setting(ctx, id, cls);
        return 1;
    }
}

int value_call(SSL *s, uint32_t cls, uint32_t id, uint64_t *value, bool set) {
    const ValueRow *row = find_value(id);
    QUIC_OP_CONTEXT ctx;
    // An unknown id is resolved as a connection value, so a wrong kind of object is reported
    // before the unknown id is.
    const uint32_t flags = row != nullptr ? request_flags(row) : QCTX_C;
    if (expect_quic_as(s, &ctx, flags) == 0) {
        return 0;
    }
    // A set passes the address of its own parameter, so a null pointer can come from a read alone.
    if (!set && value == nullptr) {
        return QUIC_RAISE_NORMAL(&ctx, kGetValue, ERR_R_PASSED_INVALID_ARGUMENT);
    }
    if (row == nullptr) {
        return QUIC_RAISE_NORMAL(&ctx, set ? kSetValue : kGetValue, SSL_R_UNSUPPORTED_CONFIG_VALUE);
    }
    // The context was resolved without QCTX_LOCK and its lock_held stays 0, so quic_unlock would
    // release nothing. A lock taken this way has to be paired with quic_unlock_obj.
    quic_lock(ctx.obj);
    const int r = getset_value(ctx, row, cls, set, value);
    quic_unlock_obj(ctx.obj);
    return r;
}

// The port of an object that has one, or null.
QUIC_PORT *port_of(const SSL *s, uint32_t flags, QUIC_OP_CONTEXT &ctx) {
    // Null stands for both a failed lookup and an object that has no port. With QCTX_NO_ERROR in
    // flags, a wrong kind of object raises nothing.
    return expect_quic_as(s, &ctx, flags) != 0 ? ctx.obj->port : nullptr;
}

// Takes over the caller's reference to bio on every path: the port keeps it or it is freed here.
// The result is 1 when the port's BIO was actually replaced, so handing in the current BIO again
// gives 0.
int set_net_bio(SSL *s, BIO *bio, bool read) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK | QCTX_NO_ERROR) == 0) {
        BIO_free(bio);
        return 0;
    }
    QUIC_PORT *port = ctx.obj->port;
    // The current BIO is read before the setter runs, since afterwards the port would answer with
    // the new one.
    BIO *old =
        port != nullptr ? (read ? kvrl_quic_port_get_net_rbio(port) : kvrl_quic_port_get_net_wbio(port)) : nullptr;
    int ok = 0;
    if (port != nullptr && bio != old &&
        (read ? kvrl_quic_port_set_net_rbio(port, bio) : kvrl_quic_port_set_net_wbio(port, bio)) != 0) {
        // The old BIO is released after the port has accepted the new one; when the port refuses,
        // the old one stays in use.
        BIO_free(old);
        // A null bio detaches the current one and has nothing to configure. A real one is switched
        // to non-blocking, and a failure to do so does not change the result.
        if (bio != nullptr) {
            (void)BIO_ctrl(bio, BIO_C_SET_NONBLOCKING, 1, nullptr);
        }
        ok = 1;
    } else {
        // The same BIO again, a refused one or no port: the reference the
        // caller handed over is dropped.
        BIO_free(bio);
    }
    quic_unlock(&ctx);
    return ok;
}

int poll_descriptor(SSL *s, BIO_POLL_HANDLE *desc, bool read) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L) == 0) {
        return 0;
    }
    const char *func = read ? "kvrl_quic_get_rpoll_descriptor" : "kvrl_quic_get_wpoll_descriptor";
    QUIC_PORT *port = ctx.obj->port;
    BIO *b = port == nullptr ? nullptr : read ? kvrl_quic_port_get_net_rbio(port) : kvrl_quic_port_get_net_wbio(port);
    // A missing port shows up here as a null BIO and gets the same error as a null desc.
    if (desc == nullptr || b == nullptr) {
        return QUIC_RAISE_NORMAL(&ctx, func, ERR_R_PASSED_INVALID_ARGUMENT);
    }
    // A BIO that cannot supply a descriptor answers zero or less, which becomes 0 with no QUIC
    // error raised here.
    return BIO_ctrl(b, read ? BIO_C_GET_READ_POLL : BIO_C_GET_WRITE_POLL, 0, desc) > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// Runs in two stages. The first switch holds the commands that suit a listener too; then listeners
// are refused, because the second stage uses the connection, which a listener's context does not
// have.
long kvrl_quic_ctrl(SSL *s, int cmd, long larg, void *parg) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L) == 0) {
        return 0;
    }
    const bool listener = ctx.is_listener != 0;
    switch (cmd) {
    case 40:
    case 41:
    case 52:
    case 125:
    case 126:
        // Read-ahead and the fragment and pipeline settings mean nothing
        // to QUIC.
        return 0;
    // The timeout function takes the engine lock itself, and this call does not hold it. The time
    // is written to parg even when there is no deadline, so the return value, 1 for a finite one,
    // must be checked.
    case 73: {
        SSL_TIME_VALUE tv{};
        int infinite = 0;
        (void)kvrl_quic_next_event_timeout(s, &tv, &infinite);
        if (parg != nullptr) {
            *static_cast<SSL_TIME_VALUE *>(parg) = tv;
        }
        return infinite == 0 ? 1 : 0;
    }
    // The tick runs whatever the event handling mode is, and its outcome is not reported: the
    // command answers 1 either way.
    case 74:
        quic_lock(ctx.obj);
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ctx.obj->engine), 0);
        quic_unlock_obj(ctx.obj);
        return 1;
    default:
        break;
    }
    if (listener) {
        return QUIC_RAISE_NORMAL(&ctx, kCtrl, ERR_R_UNSUPPORTED);
    }
    switch (cmd) {
    // The argument is stored on the connection, also for a call on a stream, and then handed to
    // the inner TLS object. Without that object the answer is 0.
    case 16:
        quic_lock(ctx.obj);
        ctx.qc->msg_cb_arg = parg;
        quic_unlock_obj(ctx.obj);
        return ctx.qc->tls != nullptr ? static_cast<long>(SSL_control(ctx.qc->tls, static_cast<uint32_t>(cmd),
                                                                      static_cast<uint32_t>(larg), parg))
                                      : 0;
    case 33:
    // Command 33 sets the bits and 78 clears them; both answer with the resulting mode.
    case 78: {
        quic_lock(ctx.obj);
        const long r = change_mode(ctx, static_cast<uint32_t>(larg), cmd == 33);
        quic_unlock_obj(ctx.obj);
        return r;
    }
    default:
        // The rest is the TLS connection's; a stream has none.
        return static_cast<long>(
            kvrl_ssl_control_internal(s, static_cast<uint32_t>(cmd), static_cast<uint32_t>(larg), parg, 1));
    }
}

long kvrl_quic_method_callback_ctrl(SSL *s, int cmd, SSL_GENERIC_CB fp) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_NO_ERROR) == 0) {
        return 0;
    }
    // For this command the callback is kept in two places, on the QUIC connection and on the TLS
    // object below, so fp must really be of the message callback type. Other commands go to the
    // TLS object alone.
    if (cmd == 15) {
        quic_lock(ctx.obj);
        qc_set_msg_callback(ctx.qc, reinterpret_cast<SSL_MSG_CB>(fp));
        quic_unlock_obj(ctx.obj);
    }
    return ctx.qc->tls != nullptr ? kvrl::ssl::ssl3_set_connection_callback(ctx.qc->tls, cmd, fp) : 0;
}

// Clearing comes before setting, so a bit in both masks ends up set: options 6 with clear 2 and
// set 10 become 14. The result is the new set of options, after bits the object does not support
// are masked out.
uint64_t kvrl_quic_options_update(SSL *s, uint64_t mask_value_clear, uint64_t mask_value_set) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_LOCK) == 0) {
        return 0;
    }
    uint64_t r = 0;
    if (ctx.is_stream == 0) {
        QUIC_CONNECTION *qc = ctx.qc;
        // The inner TLS object receives just the bits that concern it, through a mask of its own.
        if (qc->tls != nullptr) {
            (void)SSL_remove_option_bits(qc->tls, mask_value_clear & kQuicInnerOptionsMask);
            (void)SSL_add_option_bits(qc->tls, mask_value_set & kQuicInnerOptionsMask);
        }
        qc->default_ssl_options =
            ((qc->default_ssl_options & ~mask_value_clear) | mask_value_set) & kQuicConnOptionsMask;
        r = qc->default_ssl_options;
    }
    // A call on the connection also updates its default stream, but still returns the connection's
    // options. A call on a stream leaves the connection's defaults and the TLS object untouched.
    if (ctx.xso != nullptr) {
        QUIC_XSO *xso = ctx.xso;
        xso->ssl_options =
            (((xso->ssl_options & ~mask_value_clear) | mask_value_set) & 0xFFFFFFFFu) & kQuicStreamOptionsMask;
        // The cleanse bit takes effect on the buffers the stream has now,
        // not only on those of streams made later.
        quic_xso::apply_cleanse(xso);
        if (ctx.is_stream != 0) {
            r = xso->ssl_options;
        }
    }
    quic_unlock(&ctx);
    return r;
}

// With both masks empty no bit is added or removed, so the current options come back by the same
// path.
uint64_t kvrl_quic_options_read(SSL *s) { return kvrl_quic_options_update(s, 0, 0); }
uint64_t kvrl_quic_options_add(SSL *s, uint64_t opts) { return kvrl_quic_options_update(s, 0, opts); }
uint64_t kvrl_quic_options_remove(SSL *s, uint64_t opts) { return kvrl_quic_options_update(s, opts, 0); }

int kvrl_quic_conn_set_blocking_mode(SSL *s, int blocking) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK) == 0) {
        return 0;
    }
    int ok = 1;
    if (blocking != 0) {
        // The root object of an engine refreshes the poll descriptors before asking whether
        // blocking is possible; an object with a parent skips this.
        if (ctx.obj->parent == nullptr && ctx.obj->engine != nullptr) {
            kvrl_quic_engine_update_poll_descriptors(ctx.obj->engine, 1);
        }
        if (kvrl_quic_obj_blocking_possible(ctx.obj) != 0) {
            kvrl_quic_obj_request_blocking_mode(ctx.obj, kQuicBlockingOn);
        } else {
            // A refused request leaves the earlier mode in place, while turning blocking off below
            // cannot fail.
            ok = QUIC_RAISE_NORMAL(&ctx, "kvrl_quic_conn_set_blocking_mode", ERR_R_UNSUPPORTED);
        }
    } else {
        kvrl_quic_obj_request_blocking_mode(ctx.obj, kQuicBlockingOff);
    }
    quic_unlock(&ctx);
    return ok;
}

int kvrl_quic_get_blocking_mode(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK) == 0) {
        return 0;
    }
    const int r = kvrl_quic_obj_is_blocking(ctx.obj);
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_set_net_rbio(SSL *s, BIO *net_rbio) { return set_net_bio(s, net_rbio, true); }
int kvrl_quic_set_net_wbio(SSL *s, BIO *net_wbio) { return set_net_bio(s, net_wbio, false); }

BIO *kvrl_quic_obj_net_read_bio(const SSL *s) {
    QUIC_OP_CONTEXT ctx;
    // A domain is accepted here as well. This lookup raises no error, so null is the whole answer
    // for a wrong object, a missing port or an unset BIO.
    QUIC_PORT *port = port_of(s, QCTX_ANY | QCTX_NO_ERROR, ctx);
    return port != nullptr ? kvrl_quic_port_get_net_rbio(port) : nullptr;
}

BIO *kvrl_quic_obj_net_write_bio(const SSL *s) {
    QUIC_OP_CONTEXT ctx;
    QUIC_PORT *port = port_of(s, QCTX_ANY | QCTX_NO_ERROR, ctx);
    return port != nullptr ? kvrl_quic_port_get_net_wbio(port) : nullptr;
}

int kvrl_quic_get_rpoll_descriptor(SSL *s, BIO_POLL_HANDLE *desc) { return poll_descriptor(s, desc, true); }
int kvrl_quic_get_wpoll_descriptor(SSL *s, BIO_POLL_HANDLE *desc) { return poll_descriptor(s, desc, false); }

int kvrl_quic_net_read_desired(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK) == 0) {
        return 0;
    }
    // The answer is the reactor's, so objects that share an engine get the same one.
    const int r = kvrl_quic_reactor_net_read_desired(kvrl_quic_engine_get0_reactor(ctx.obj->engine));
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_net_write_desired(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK) == 0) {
        return 0;
    }
    const int r = kvrl_quic_reactor_net_write_desired(kvrl_quic_engine_get0_reactor(ctx.obj->engine));
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_next_event_timeout(SSL *s, SSL_TIME_VALUE *tv, int *is_infinite) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_ANY | QCTX_LOCK) == 0) {
        return 0;
    }
    QUIC_ENGINE *qeng = ctx.obj->engine;
    const KVRL_TIME_VALUE deadline = kvrl_quic_reactor_get_tick_deadline(kvrl_quic_engine_get0_reactor(qeng));
    SSL_TIME_VALUE out{};
    int infinite = 0;
    // The infinite marker must be caught before the subtraction, which would otherwise turn it
    // into an ordinary, very long wait.
    if (deadline == KVRL_TIME_INFINITE) {
        infinite = 1;
        out.seconds = static_cast<uint32_t>(kInfiniteTimeoutSeconds);
    } else {
        const KVRL_TIME_VALUE now = kvrl_quic_engine_get_time(qeng);
        // A deadline already reached leaves the time at zero, meaning that events are due now. The
        // test also keeps the unsigned subtraction from wrapping.
        if (deadline > now) {
            const uint64_t ns = deadline - now;
            // Rounded up to whole microseconds, so that a caller who waits
            // that long finds the deadline passed.
            const uint64_t us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);
            // Splitting after the rounding lets the carry reach the seconds: 1,999,999,500 ns
            // becomes 2,000,000 microseconds, hence 2 seconds and 0 microseconds.
            const uint64_t sec = us / 1000000;
            // Seconds are capped at what the 32-bit field holds, so a distant deadline does not
            // wrap round to a short one.
            out.seconds = sec > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sec);
            out.microseconds = static_cast<uint32_t>(us % 1000000);
        }
    }
    quic_unlock(&ctx);
    // Either output may be null when the caller does not need it.
    if (tv != nullptr) {
        *tv = out;
    }
    if (is_infinite != nullptr) {
        *is_infinite = infinite;
    }
    return 1;
}

// Ticks the engine even in explicit event mode, where qctx_maybe_autotick does nothing; in that
// mode an application drives the connection through calls such as this.
int kvrl_quic_run_events(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_ANY | QCTX_LOCK) == 0) {
        return 0;
    }
    (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(ctx.obj->engine), 0);
    quic_unlock(&ctx);
    return 1;
}

int kvrl_quic_read_domain_flags(const SSL *s, uint64_t *domain_flags) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_ANY) == 0) {
        return 0;
    }
    if (domain_flags != nullptr) {
        *domain_flags = ctx.obj->domain_flags;
    }
    return 1;
}

SSL *kvrl_quic_connection_of(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    // A connection answers with itself and a stream with its connection. The pointer is borrowed:
    // no reference is taken here.
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_NO_ERROR) == 0 || ctx.qc == nullptr) {
        return nullptr;
    }
    return &ctx.qc->obj.ssl;
}

SSL *kvrl_quic_listener_of(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    // A connection that did not come from a listener passes the lookup but has a null ql, and so
    // gives null without an error.
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_NO_ERROR) == 0 || ctx.ql == nullptr) {
        return nullptr;
    }
    return &ctx.ql->obj.ssl;
}

SSL *kvrl_quic_domain_of(SSL *s) {
    QUIC_OP_CONTEXT ctx;
    // For connections and streams, qd is the connection's own domain or, failing that, the domain
    // of its listener.
    if (expect_quic_as(s, &ctx, QCTX_ANY | QCTX_NO_ERROR) == 0 || ctx.qd == nullptr) {
        return nullptr;
    }
    return &ctx.qd->obj.ssl;
}

int SSL_inject_net_dgram(SSL *s, const unsigned char *buf, size_t buf_len, const BIO_ADDR *peer,
                         const BIO_ADDR *local) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L | QCTX_LOCK) == 0) {
        return 0;
    }
    int r = 0;
    QUIC_PORT *port = ctx.obj->port;
    // Injection goes through the port's demultiplexer, so an object without a port cannot take
    // datagrams. No tick is run here.
    if (port == nullptr) {
        r = QUIC_RAISE_NORMAL(&ctx, "SSL_inject_net_dgram", ERR_R_UNSUPPORTED);
    } else {
        r = kvrl_quic_demux_inject(kvrl_quic_port_get0_demux(port), buf, buf_len, peer, local);
    }
    quic_unlock(&ctx);
    return r;
}

int kvrl_quic_get_value_uint(SSL *s, uint32_t class_, uint32_t id, uint64_t *value) {
    return value_call(s, class_, id, value, false);
}

int kvrl_quic_set_value_uint(SSL *s, uint32_t class_, uint32_t id, uint64_t value) {
    return value_call(s, class_, id, &value, true);
}

QUIC_PORT *kvrl_quic_listener_get0_port(SSL *s) {
    // Compares the type tag directly and takes no lock; any other kind of object, or null, gives
    // null with no error raised.
    return s != nullptr && s->type == kvrl::ssl::kind_quic_listener ? reinterpret_cast<QUIC_LISTENER *>(s)->port
                                                                    : nullptr;
}

QUIC_CHANNEL *kvrl_quic_conn_get_channel(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_quic_connection ? reinterpret_cast<QUIC_CONNECTION *>(s)->ch
                                                                      : nullptr;
}

int kvrl_quic_is_connection(const SSL *s) { return s != nullptr && s->type == kvrl::ssl::kind_quic_connection ? 1 : 0; }

int kvrl_quic_set_override_now_cb(SSL *s, QUIC_ENGINE_TIME_CB now_cb, void *now_cb_arg) {
    QUIC_OP_CONTEXT ctx;
    if (expect_quic_as(s, &ctx, QCTX_ANY | QCTX_LOCK) == 0) {
        return 0;
    }
    // The clock belongs to the engine, so replacing it through one object changes it for the
    // others that share that engine.
    kvrl_quic_engine_set_time_cb(ctx.obj->engine, now_cb, now_cb_arg);
    quic_unlock(&ctx);
    return 1;
}

}  // extern "C"
