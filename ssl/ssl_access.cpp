// Accessors of contexts and connections: state queries, options,
// read-ahead, roles, methods and object kinds.  An object of the wrong kind
// gets the call's failure value and no error.
#include "ssl_methods.h"

#include "d1_lib.h"
#include "quic/quic_obj_local.h"
#include "record/recordmethod.h"
#include "statem/statem_local.h"

#include <kovrel/ex_data.h>
#include <kovrel/params.h>

#include <climits>
#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Most calls here first sort the object by kind, then touch state. A QUIC object is sent to the
// QUIC layer or answered with a fixed value, a plain TLS or DTLS connection is reached through
// tls_only, and what is left gets the failure value. Calls that use connection_of instead of
// tls_only accept whatever object that lookup resolves. Setters write the connection's own field
// first and then pass the value to the live record layers, so the field stays the reference copy.
bool is_quic(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

// A connection only (tls-only rule): QUIC objects have none of their own.
SSL_CONNECTION *tls_only(SSL *s) {
    // The test is for equality with the connection kind, so a DTLS listener yields null here just
    // as a QUIC object does.
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}
// The cast only serves to share the kind test; the result is const again, so const getters cannot
// write through it.
const SSL_CONNECTION *tls_only(const SSL *s) { return tls_only(const_cast<SSL *>(s)); }

// The record layers keep their own copy of the options and the read-ahead
// flag: a change on a live connection reaches the instances in use (read
// first).  An instance not made yet reads the connection's values then.
void tell_record_layers(SSL_CONNECTION *sc, const KVRL_PARAM *params, bool write_too) {
    const SSL_RLAYER &rl = sc->record_front;
    // A record method may leave set_options null, so the pointer is tested before the call. The
    // result is dropped: the connection's field keeps the new value even if an instance refuses
    // it.
    if (rl.read_layer != nullptr && rl.read_method != nullptr && rl.read_method->set_options != nullptr) {
        (void)rl.read_method->set_options(rl.read_layer, params);
    }
    if (write_too && rl.write_layer != nullptr && rl.write_method != nullptr &&
        rl.write_method->set_options != nullptr) {
        (void)rl.write_method->set_options(rl.write_layer, params);
    }
}

// Callers must have updated sc->options already, since that field is what gets sent.
uint64_t tell_options(SSL_CONNECTION *sc) {
    // The parameter carries an address, not a value, so it points at this local copy. An instance
    // cannot change the connection's options through it, and the copy lives until both calls have
    // returned.
    uint64_t options = sc->options;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint64("options", &options), KVRL_PARAM_make_end()};
    tell_record_layers(sc, params, true);
    return sc->options;
}

}  // namespace

extern "C" {

// This is the connection's own pointer; no reference is taken here for the caller.
SSL_CTX *SSL_get_context(const SSL *s) { return s->ctx; }

int SSL_object_is_listener(SSL *s) {
    if (s == nullptr) {
        return 0;
    }
    // A QUIC object is a listener when the QUIC layer names it as its own
    // listener; a DTLS listener is one by kind.
    if (is_quic(s)) {
        return kvrl_quic_listener_of(s) == s ? 1 : 0;
    }
    return s->type == kvrl::ssl::kind_dtls_listener ? 1 : 0;
}

int SSL_get_protocol_version(const SSL *s) {
    // Only the QUIC connection and stream kinds answer with version 1; other QUIC kinds go on to
    // the lookup below.
    if (s != nullptr && (s->type == kvrl::ssl::kind_quic_connection || s->type == kvrl::ssl::kind_quic_stream)) {
        return 1;
    }
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->version : 0;
}

const char *SSL_get_protocol_name(const SSL *s) {
    if (s != nullptr && (s->type == kvrl::ssl::kind_quic_connection || s->type == kvrl::ssl::kind_quic_stream)) {
        return "QUICv1";
    }
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? ssl_protocol_version_name(sc->version) : nullptr;
}

int SSL_session_was_reused(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->session_reused : 0;
}

int SSL_is_server_side(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->server : 0;
}

int SSL_get_early_data_state(const SSL *s) {
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->early_data_state : 0;
}

int SSL_get_shutdown_state(const SSL *s) {
    // This getter covers QUIC objects, but SSL_set_shutdown_state does not: there a QUIC object is
    // silently ignored.
    if (is_quic(s)) {
        return kvrl_quic_get_shutdown_flags(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->shutdown : 0;
}

void SSL_set_shutdown_state(SSL *s, int mode) {
    if (SSL_CONNECTION *sc = tls_only(s); sc != nullptr) {
        // The whole word is replaced, not merged, so a flag left out of mode is cleared. That
        // matters to ssl3_emit_alert, which reads the sent flag here to decide whether alerts
        // other than close_notify may still go out.
        sc->shutdown = mode;
    }
}

int SSL_get_wait_reason(const SSL *s) {
    // A QUIC connection or stream waits for what its own last call waited
    // for, not for what its handshake connection last did.
    if (is_quic(s)) {
        return kvrl_quic_want_state(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->io_wait_reason : SSL_NOTHING;
}

int SSL_pending_bytes(const SSL *s) {
    const size_t n = s->method->pending(s);
    // The method counts in size_t but the result is an int. A count above INT_MAX is capped,
    // because a plain cast could turn it negative and look like a failure.
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

long SSL_get_default_lifetime_seconds(const SSL *s) {
    // The method reports nanoseconds: 7,200,000,000,000 becomes 7200 seconds. The division drops
    // any fraction of a second.
    return static_cast<long>(s->method->default_timeout() / 1000000000ULL);
}

// Both compression queries answer null whatever the object, which is why the parameter is unnamed
// and never read.
const void *SSL_get_compression_method(const SSL *) { return nullptr; }
const void *SSL_get_expansion_method(const SSL *) { return nullptr; }

int SSL_set_extra_data(SSL *s, int idx, void *data) { return CRYPTO_set_ex_data(&s->ex_data, idx, data); }
void *SSL_get_extra_data(const SSL *s, int idx) { return CRYPTO_fetch_ex_data(&s->ex_data, idx); }
int SSL_CTX_set_extra_data(SSL_CTX *ctx, int idx, void *data) { return CRYPTO_set_ex_data(&ctx->ex_data, idx, data); }
void *SSL_CTX_get_extra_data(const SSL_CTX *ctx, int idx) { return CRYPTO_fetch_ex_data(&ctx->ex_data, idx); }

uint64_t SSL_CTX_get_option_bits(const SSL_CTX *ctx) { return ctx->options; }
// The context calls return the set after the change: adding 0x4 to 0x3 returns 0x7. Only the
// context's word changes; no connection or record layer is told.
uint64_t SSL_CTX_add_option_bits(SSL_CTX *ctx, uint64_t op) { return ctx->options |= op; }
uint64_t SSL_CTX_remove_option_bits(SSL_CTX *ctx, uint64_t op) { return ctx->options &= ~op; }

uint64_t SSL_get_option_bits(const SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_options_read(const_cast<SSL *>(s));
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->options : 0;
}

uint64_t SSL_add_option_bits(SSL *s, uint64_t op) {
    if (is_quic(s)) {
        return kvrl_quic_options_add(s, op);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    // The field must change before tell_options runs, as that function reads it to build the
    // message for the record layers.
    sc->options |= op;
    return tell_options(sc);
}

uint64_t SSL_remove_option_bits(SSL *s, uint64_t op) {
    if (is_quic(s)) {
        return kvrl_quic_options_remove(s, op);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    // Bits in op that were not set have no effect, but the record layers are told all the same.
    sc->options &= ~op;
    return tell_options(sc);
}

void SSL_set_read_ahead_flag(SSL *s, int yes) {
    if (SSL_CONNECTION *sc = tls_only(s); sc != nullptr) {
        sc->record_front.read_ahead = yes;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_int("read_ahead", &yes), KVRL_PARAM_make_end()};
        // Read-ahead concerns input alone, so the write instance is left out. The parameter points
        // at the argument yes, which outlives the call.
        tell_record_layers(sc, params, false);
    }
}

int SSL_get_read_ahead_flag(const SSL *s) {
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->record_front.read_ahead : 0;
}

void SSL_set_server_role(SSL *s) {
    if (is_quic(s)) {
        (void)kvrl_quic_set_accept_state(s, 0);
        return;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return;
    }
    // The role is set before the handshake state machine and the record front end are reset, so
    // both resets see a connection that is already a server with no shutdown flags.
    sc->server = 1;
    sc->shutdown = 0;
    kvrl_statem_reset(sc);
    // The entry is taken from the current method. SSL_switch_protocol_method later compares it
    // with that method's accept to find out which role was chosen.
    sc->handshake_entry = s->method->accept;
    (void)ssl_rlayer_reset(&sc->record_front);
}

void SSL_set_client_role(SSL *s) {
    if (is_quic(s)) {
        (void)kvrl_quic_set_connect_state(s, 0);
        return;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return;
    }
    sc->shutdown = 0;
    sc->server = 0;
    // Calling this on a connection in use discards its handshake progress, and the record layer
    // state is reset below as well.
    kvrl_statem_reset(sc);
    sc->handshake_entry = s->method->connect;
    (void)ssl_rlayer_reset(&sc->record_front);
}

int SSL_switch_protocol_method(SSL *s, const SSL_PROTOCOL_METHOD *method) {
    if (s == nullptr || s->type == kvrl::ssl::kind_dtls_listener) {
        return 0;
    }
    if (is_quic(s)) {
        // A QUIC object never changes method. Asking for the one it already has succeeds on a
        // connection, while a stream or another QUIC kind gets 0 even then.
        return s->type == kvrl::ssl::kind_quic_connection && s->method == method ? 1 : 0;
    }
    // The opposite direction is closed too: a TLS or DTLS connection cannot be turned into a QUIC
    // one.
    if (kvrl::ssl::is_quic_method(method)) {
        return 0;
    }
    // Returning early keeps the connection's state, as nothing is torn down when the method stays
    // the same.
    if (s->method == method) {
        return 1;
    }
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    const SSL_PROTOCOL_METHOD *old = s->method;
    // The entry is saved before any teardown, so the role test at the end does not depend on what
    // the deinit and init calls do to the field.
    int (*const entry)(SSL *) = sc->handshake_entry;
    int ret = 1;
    // Methods of the same version differ only in their table here, so swapping the pointer is
    // enough and the connection state survives.
    if (old->version == method->version) {
        s->method = method;
    } else {
        // The order matters: the old method must release its state while it is still installed,
        // and only then does the new one build its own. If init_connection fails, its result is
        // returned with the new method already in place.
        old->deinit_connection(s);
        s->method = method;
        ret = method->init_connection(s);
    }
    // The role carries over: an entry equal to the old connect becomes the new connect, and
    // likewise for accept. An entry that matches neither, such as null before a role is set, is
    // left alone.
    if (entry == old->connect) {
        sc->handshake_entry = method->connect;
    } else if (entry == old->accept) {
        sc->handshake_entry = method->accept;
    }
    return ret;
}

const SSL_PROTOCOL_METHOD *SSL_CTX_get_protocol_method(const SSL_CTX *ctx) { return ctx->method; }
const SSL_PROTOCOL_METHOD *SSL_get_protocol_method(const SSL *s) { return s->method; }

int SSL_CTX_method_can_accept(const SSL_CTX *ctx) {
    // A method without a server side holds ssl_undefined_function in its accept slot, so comparing
    // with that function tells whether accepting is possible.
    return ctx != nullptr && ctx->method->accept != ssl_undefined_function ? 1 : 0;
}

int SSL_uses_dtls(const SSL *s) {
    if (s == nullptr) {
        return 0;
    }
    // The listener needs its own test because tls_only would give null for it and the answer would
    // be 0.
    if (s->type == kvrl::ssl::kind_dtls_listener) {
        return 1;
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr && kvrl::ssl::is_dtls(sc) ? 1 : 0;
}

int SSL_is_plain_tls(const SSL *s) {
    const SSL_CONNECTION *sc = tls_only(s);
    // This is not the negation of SSL_uses_dtls: a null pointer or a QUIC object gets 0 from both.
    return sc != nullptr && !kvrl::ssl::is_dtls(sc) ? 1 : 0;
}

}  // extern "C"

namespace {

size_t copy_finished(const unsigned char *data, size_t len, void *buf, size_t count) {
    // A caller asking for the length alone may pass no buffer.
    const size_t n = count < len ? count : len;
    // With a count of 0 buf may be null, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (n != 0) {
        std::memcpy(buf, data, n);
    }
    // The full length is returned, not the number copied. With len 12 and count 4, four bytes are
    // written and 12 is returned, so a result above count means the copy was cut short.
    return len;
}

size_t copy_random(const unsigned char (&random)[32], unsigned char *out, size_t outlen) {
    // A zero outlen asks for the size: it returns 32 and never touches out. Otherwise the result
    // is the number of bytes copied, so 16 gives 16 and 48 gives 32. This differs from
    // copy_finished, which reports the full length.
    if (outlen == 0) {
        return sizeof random;
    }
    const size_t n = outlen < sizeof random ? outlen : sizeof random;
    std::memcpy(out, random, n);
    return n;
}

}  // namespace

extern "C" {

int SSL_get_client_hello_version(const SSL *s) {
    if (s != nullptr && (s->type == kvrl::ssl::kind_quic_connection || s->type == kvrl::ssl::kind_quic_stream)) {
        return 1;
    }
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->client_version : 0;
}

size_t SSL_copy_own_finished(const SSL *s, void *buf, size_t count) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr
               ? copy_finished(sc->tls_state.own_finished_value, sc->tls_state.own_finished_value_len, buf, count)
               : 0;
}

size_t SSL_copy_peer_finished(const SSL *s, void *buf, size_t count) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr
               ? copy_finished(sc->tls_state.peer_finished_value, sc->tls_state.peer_finished_value_len, buf, count)
               : 0;
}

size_t SSL_copy_client_random(const SSL *s, unsigned char *out, size_t outlen) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? copy_random(sc->tls_state.client_random, out, outlen) : 0;
}

size_t SSL_copy_server_random(const SSL *s, unsigned char *out, size_t outlen) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? copy_random(sc->tls_state.server_random, out, outlen) : 0;
}

const SSL_CIPHER_SUITE *SSL_get_negotiating_cipher(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    // This is the suite held in the handshake state, which ssl3_do_change_cipher_spec writes into
    // the session, so it can differ from the session's cipher until then.
    return sc != nullptr ? sc->tls_state.new_suite : nullptr;
}

KOVREL_SK *SSL_get0_built_chain(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    // The caller gets the connection's own pointer; no copy is made and no reference is taken
    // here.
    return sc != nullptr ? sc->verified_chain : nullptr;
}

int SSL_get_handshake_round_trip(const SSL *s, uint64_t *rtt) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return -1;
    }
    const KVRL_TIME_VALUE written = sc->msg_write_time;
    const KVRL_TIME_VALUE read = sc->msg_read_time;
    // Zero marks a time not recorded yet, so the result 0 means no measurement so far, as distinct
    // from the failure value -1. In both cases *rtt is left unwritten.
    if (written == 0 || read == 0) {
        return 0;
    }
    // The subtraction below must not run with the read time earlier than the write time, so that
    // case fails first. For valid times the difference is divided by 1000 and rounded down: 25,999
    // is stored as 25.
    if (read < written) {
        return -1;
    }
    *rtt = (read - written) / 1000;
    return 1;
}

// Buffered input: records held by the front end (or kept aside by DTLS)
// or bytes the read instance has not yet cut into records.
int SSL_has_buffered_input(const SSL *s) {
    if (is_quic(s)) {
        // Any reason to call read: bytes, the end of the stream, a reset,
        // unprocessed input or the connection's closure.
        return kvrl_quic_pending_int(s, 1) != 0 ? 1 : 0;
    }
    const SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    // DTLS keeps application records that arrived during a handshake
    // aside; they are input too.
    if (kvrl::ssl::is_dtls(sc) && dtls_rlayer_has_buffered_app_data(const_cast<SSL_CONNECTION *>(sc)) != 0) {
        return 1;
    }
    // Unprocessed bytes count as well, and they may be only part of a record. A result of 1
    // therefore does not promise that a read will return application data.
    return ssl_rlayer_has_processed_input(&sc->record_front) != 0 ||
                   ssl_rlayer_has_unprocessed_input(&sc->record_front) != 0
               ? 1
               : 0;
}

}  // extern "C"
