// The control commands the common layer answers itself for contexts and
// connections, the hand-over of every other command to the method's
// control operations, and the message and not-resumable callback setters.
#include "ssl_ctrl.h"

#include "record/recordmethod.h"
#include "ssl_cert.h"
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <kovrel/lhash.h>
#include <kovrel/params.h>

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// DTLS1_BAD_VER lies outside the 0xfe00 to 0xfeff range and has to be named. DTLS 1.2, 0xfefd,
// falls inside it; TLS 1.2, 0x0303, does not.
bool is_dtls_version(int32_t v) { return v == DTLS1_BAD_VER || (v >= 0xfe00 && v <= 0xfeff); }

// A bound may not name one family while the other bound names the other.
bool families_clash(int32_t v, int32_t other) {
    // Zero means no bound, which fits either family. A minimum of 0x0303 against a maximum of
    // 0xfefd clashes, while 0x0303 against 0 does not.
    if (v == 0 || other == 0) {
        return false;
    }
    return is_dtls_version(v) != is_dtls_version(other);
}

// The argument as the signed long the method operations take, so that -1
// keeps its meaning on every word size.
long as_long(uint32_t a) { return static_cast<long>(static_cast<int32_t>(a)); }

// Both ends are allowed; 16384 is the most plaintext one TLS record can carry.
bool fragment_in_range(uint32_t a) { return a >= 512 && a <= 16384; }

// Commands 99 and 100 on a certificate record.
uint32_t change_cert_flags(SSL_CERT *c, uint32_t bits, bool add) {
    // Returns the flags after the change, so passing no bits simply reads them. Without a
    // certificate record the answer is 0, the same as for a record with no flags set.
    if (c == nullptr) {
        return 0;
    }
    c->cert_flags = add ? (c->cert_flags | bits) : (c->cert_flags & ~bits);
    return c->cert_flags;
}

// The record layer keeps its own copies of the settings it acts on; a
// change on a live connection reaches the instance in use.  A missing
// instance (none yet) or operation is no failure: a new instance reads the
// connection's settings when it is made.
//
// A mode change reaches the read instance, whose answer does not matter.
void notify_mode(SSL_CONNECTION *sc) {
    const SSL_RLAYER &rl = sc->record_front;
    if (rl.read_layer == nullptr || rl.read_method == nullptr || rl.read_method->set_options == nullptr) {
        return;
    }
    // The parameter refers to this local by address, so it has to stay alive until set_options has
    // returned.
    uint32_t mode = sc->mode;
    const KVRL_PARAM options[] = {KVRL_PARAM_make_uint32("mode", &mode), KVRL_PARAM_make_end()};
    (void)rl.read_method->set_options(rl.read_layer, options);
}

void notify_max_fragment(SSL_CONNECTION *sc) {
    const SSL_RLAYER &rl = sc->record_front;
    // The limit concerns outgoing records, so only the write instance is told.
    if (rl.write_layer != nullptr && rl.write_method != nullptr && rl.write_method->set_max_frag_len != nullptr) {
        rl.write_method->set_max_frag_len(rl.write_layer, sc->max_send_fragment);
    }
}

void notify_pipelines(SSL_CONNECTION *sc) {
    const SSL_RLAYER &rl = sc->record_front;
    if (rl.read_layer != nullptr && rl.read_method != nullptr && rl.read_method->set_max_pipelines != nullptr) {
        rl.read_method->set_max_pipelines(rl.read_layer, sc->max_pipelines);
    }
}

// Zero is a real answer for many commands, so the result alone cannot say whether the command was
// known. *answered does, and it is cleared only for a command that is not handled here, which the
// caller then passes on.
uint32_t connection_command(SSL *s, SSL_CONNECTION *sc, uint32_t cmd, uint32_t a, void *p, bool *answered) {
    *answered = true;
    switch (cmd) {
    case 33:
        sc->mode |= a;
        notify_mode(sc);
        return sc->mode;
    case 40:
        return static_cast<uint32_t>(sc->record_front.read_ahead);
    case 41: {
        const int32_t old = sc->record_front.read_ahead;
        sc->record_front.read_ahead = static_cast<int32_t>(a);
        return static_cast<uint32_t>(old);
    }
    case 50:
        return static_cast<uint32_t>(sc->max_cert_list);
    case 51: {
        // The argument is unsigned, but a value that is negative as a signed number is refused:
        // 2147483647 is the largest accepted, and a caller's -1, arriving as 0xffffffff, gets 0
        // and changes nothing.
        if (static_cast<int32_t>(a) < 0) {
            return 0;
        }
        const size_t old = sc->max_cert_list;
        sc->max_cert_list = a;
        return static_cast<uint32_t>(old);
    }
    case 52:
        if (!fragment_in_range(a)) {
            return 0;
        }
        sc->max_send_fragment = a;
        // Keeps split_send_fragment from exceeding max_send_fragment. Lowering the maximum to 4096
        // with a split of 8192 brings the split down to 4096; raising the maximum leaves the split
        // alone.
        if (sc->split_send_fragment > a) {
            sc->split_send_fragment = a;
        }
        notify_max_fragment(sc);
        return 1;
    case 76:
        return static_cast<uint32_t>(sc->tls_state.secure_renegotiation);
    case 78:
        sc->mode &= ~a;
        return sc->mode;
    case 99:
    case 100:
        return change_cert_flags(kvrl::ssl::own_cert(sc), a, cmd == 99);
    case 110: {
        // Without an output pointer the answer is 2, whether or not a suite list is held.
        if (p == nullptr) {
            return 2;
        }
        // On success the caller gets the connection's own buffer, not a copy. Clearing the
        // connection frees it, so the pointer must not be freed by the caller or kept beyond that.
        if (sc->tls_state.client_hello_suites == nullptr || sc->tls_state.client_hello_suites_len == 0) {
            return 0;
        }
        *static_cast<const unsigned char **>(p) = sc->tls_state.client_hello_suites;
        return static_cast<uint32_t>(sc->tls_state.client_hello_suites_len);
    }
    case 122: {
        // Three answers: UINT32_MAX, which is -1 to a caller reading it as signed, while there is
        // no finished handshake to ask about; otherwise 1 or 0 for whether the session used
        // extended master secret.
        if (sc->session == nullptr || SSL_is_handshake_done(&sc->base) == 0) {
            return UINT32_MAX;
        }
        return (sc->session->flags & kvrl::ssl::session_flag_extms) != 0 ? 1 : 0;
    }
    case 123:
    case 124: {
        const bool lowest = cmd == 123;
        const int32_t v = static_cast<int32_t>(a);
        // The new bound is compared with the opposite one, and this must happen first: the
        // validity call below receives the address of the field and can write it.
        if (families_clash(v, lowest ? sc->max_proto_version : sc->min_proto_version)) {
            return 0;
        }
        return static_cast<uint32_t>(::ssl_version_is_valid_for_method(
            s->default_method->version, v, lowest ? &sc->min_proto_version : &sc->max_proto_version));
    }
    case 125:
        // The other half of the rule kept by command 52. With a maximum of 4096 a split of 8192 is
        // refused, so a caller that wants to raise both must raise the maximum first.
        if (a == 0 || a > sc->max_send_fragment) {
            return 0;
        }
        sc->split_send_fragment = a;
        return 1;
    case 126:
        if (a < 1 || a > 32) {
            return 0;
        }
        // The setting is stored before the record layer is told, since notify_pipelines reads it
        // from the connection.
        sc->max_pipelines = a;
        notify_pipelines(sc);
        return 1;
    case 130:
        return static_cast<uint32_t>(sc->min_proto_version);
    case 131:
        return static_cast<uint32_t>(sc->max_proto_version);
    case 136:
        sc->io_wait_reason = 8;
        return 1;
    default:
        *answered = false;
        return 0;
    }
}

// The context's counterpart of connection_command, with the same use of *answered. A context has
// no record layers, so changes are only stored and nothing is notified.
uint32_t context_command(SSL_CTX *ctx, uint32_t cmd, uint32_t a, void *p, bool *answered) {
    *answered = true;
    switch (cmd) {
    case 16:
        ctx->msg_cb_arg = p;
        return 1;
    case 20:
        // Counted from the session table at the time of the call, unlike the statistics that
        // follow, which are read from stored fields. Without a table the count is 0.
        return ctx->sessions != nullptr ? static_cast<uint32_t>(KOVREL_lhash_count(ctx->sessions)) : 0;
    case 21:
        return static_cast<uint32_t>(ctx->stat_connect);
    case 22:
        return static_cast<uint32_t>(ctx->stat_connect_good);
    case 23:
        return static_cast<uint32_t>(ctx->stat_connect_renegotiate);
    case 24:
        return static_cast<uint32_t>(ctx->stat_accept);
    case 25:
        return static_cast<uint32_t>(ctx->stat_accept_good);
    case 26:
        return static_cast<uint32_t>(ctx->stat_accept_renegotiate);
    case 27:
        return static_cast<uint32_t>(ctx->stat_hit);
    case 28:
        return static_cast<uint32_t>(ctx->stat_callback_hit);
    case 29:
        return static_cast<uint32_t>(ctx->stat_miss);
    case 30:
        return static_cast<uint32_t>(ctx->stat_timeout);
    case 31:
        return static_cast<uint32_t>(ctx->stat_cache_full);
    case 33:
        ctx->mode |= a;
        return ctx->mode;
    case 40:
        return static_cast<uint32_t>(ctx->read_ahead);
    case 41: {
        const int32_t old = ctx->read_ahead;
        ctx->read_ahead = static_cast<int32_t>(a);
        return static_cast<uint32_t>(old);
    }
    case 42: {
        if (static_cast<int32_t>(a) < 0) {
            return 0;
        }
        // The old size is returned so that a caller can put it back later; commands 41, 44 and 51
        // do the same for their settings.
        const uint32_t old = ctx->session_cache_size;
        ctx->session_cache_size = a;
        return old;
    }
    case 43:
        return ctx->session_cache_size;
    case 44: {
        const uint32_t old = ctx->session_cache_mode;
        ctx->session_cache_mode = a;
        return old;
    }
    case 45:
        return ctx->session_cache_mode;
    case 50:
        return static_cast<uint32_t>(ctx->max_cert_list);
    case 51: {
        if (static_cast<int32_t>(a) < 0) {
            return 0;
        }
        const size_t old = ctx->max_cert_list;
        ctx->max_cert_list = a;
        return static_cast<uint32_t>(old);
    }
    case 52:
        if (!fragment_in_range(a)) {
            return 0;
        }
        ctx->max_send_fragment = a;
        // The same clamp as on a connection, so the context too never holds a split above its
        // maximum after this command.
        if (ctx->split_send_fragment > a) {
            ctx->split_send_fragment = a;
        }
        return 1;
    case 78:
        ctx->mode &= ~a;
        return ctx->mode;
    case 99:
    case 100:
        return change_cert_flags(kvrl::ssl::own_cert(ctx), a, cmd == 99);
    case 123:
    case 124: {
        const bool lowest = cmd == 123;
        const int32_t v = static_cast<int32_t>(a);
        if (families_clash(v, lowest ? ctx->max_proto_version : ctx->min_proto_version)) {
            return 0;
        }
        return static_cast<uint32_t>(::ssl_version_is_valid_for_method(
            ctx->method->version, v, lowest ? &ctx->min_proto_version : &ctx->max_proto_version));
    }
    case 125:
        if (a == 0 || a > ctx->max_send_fragment) {
            return 0;
        }
        ctx->split_send_fragment = a;
        return 1;
    case 126:
        if (a < 1 || a > 32) {
            return 0;
        }
        ctx->max_pipelines = a;
        return 1;
    case 130:
        return static_cast<uint32_t>(ctx->min_proto_version);
    case 131:
        return static_cast<uint32_t>(ctx->max_proto_version);
    default:
        *answered = false;
        return 0;
    }
}

}  // namespace

extern "C" {

// Chooses who answers. A QUIC object normally goes straight to its method; a nonzero bypass lets
// the common commands be tried on its connection first. Other objects try the common commands
// first whatever bypass says, and their method gets the rest.
uint32_t kvrl_ssl_control_internal(SSL *s, uint32_t cmd, uint32_t larg, void *parg, int bypass) {
    if (s == nullptr) {
        return 0;
    }
    const bool quic = (s->type & kvrl::ssl::kind_quic_bit) != 0;
    if (bypass == 0 && quic) {
        return static_cast<uint32_t>(s->method->ctrl(s, static_cast<int>(cmd), as_long(larg), parg));
    }
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    bool answered = false;
    // answered has to be tested before r is used, since an r of 0 may be either a refusal or an
    // unknown command.
    const uint32_t r = connection_command(s, sc, cmd, larg, parg, &answered);
    if (answered) {
        return r;
    }
    if (quic) {
        // With bypass set, a command the common layer does not know goes to the connection
        // record's own base object. Passing 0 for bypass there makes that object take its normal
        // route.
        return kvrl_ssl_control_internal(&sc->base, cmd, larg, parg, 0);
    }
    return static_cast<uint32_t>(s->method->ctrl(s, static_cast<int>(cmd), as_long(larg), parg));
}

uint32_t SSL_control(SSL *s, uint32_t cmd, uint32_t larg, void *parg) {
    return kvrl_ssl_control_internal(s, cmd, larg, parg, 0);
}

uint32_t SSL_CTX_control(SSL_CTX *ctx, uint32_t cmd, uint32_t larg, void *parg) {
    // Has to come before the general dispatch, which would hand command 92 to the method. Only a
    // larg of exactly 1 asks for the check alone.
    if (cmd == 92 && larg == 1) {
        // Only checks the text, against the context's groups: without a
        // context there is no group table to check it against.
        if (ctx == nullptr) {
            return 0;
        }
        // The null arguments are the places where parsed groups would be stored, so the text is
        // judged and the context's own groups stay as they are.
        return static_cast<uint32_t>(tls1_set_groups_list(ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                          static_cast<const char *>(parg)));
    }
    if (ctx == nullptr) {
        // Signature algorithm lists can be checked with no context at all. Null for both context
        // and certificate record leaves nowhere to store a result, and the last argument tells
        // command 102 from 98.
        if (cmd == 98 || cmd == 102) {
            return static_cast<uint32_t>(
                tls1_set_sigalgs_list(nullptr, nullptr, static_cast<const char *>(parg), cmd == 102 ? 1 : 0));
        }
        return 0;
    }
    bool answered = false;
    const uint32_t r = context_command(ctx, cmd, larg, parg, &answered);
    if (answered) {
        return r;
    }
    // as_long sign-extends the argument: 0xffffffff reaches the method as -1, where a plain
    // conversion to a 64-bit long would give 4294967295.
    return static_cast<uint32_t>(ctx->method->ctx_ctrl(ctx, static_cast<int>(cmd), as_long(larg), parg));
}

long SSL_set_message_callback(SSL *s, SSL_MESSAGE_CB cb) {
    if (s == nullptr) {
        return 0;
    }
    // The callback travels under a generic function type, and the command number tells the method
    // which type to cast it back to. Number and callback type must stay paired, as calling through
    // a wrong function type is undefined.
    return s->method->callback_ctrl(s, 15, reinterpret_cast<SSL_GENERIC_CB>(cb));
}

long SSL_set_not_resumable_callback(SSL *s, SSL_NOT_RESUMABLE_CB cb) {
    if (s == nullptr) {
        return 0;
    }
    return s->method->callback_ctrl(s, 79, reinterpret_cast<SSL_GENERIC_CB>(cb));
}

SSL_CTX *SSL_CTX_set_message_callback(SSL_CTX *ctx, SSL_MESSAGE_CB cb) {
    if (ctx != nullptr) {
        // Stored directly, while the connection's setter goes through its method. The argument
        // handed to the callback is set separately, by context command 16.
        ctx->msg_cb = cb;
    }
    return ctx;
}

long SSL_CTX_set_not_resumable_callback(SSL_CTX *ctx, SSL_NOT_RESUMABLE_CB cb) {
    if (ctx == nullptr) {
        return 0;
    }
    // Uses the same number, 79, as the connection's setter, but goes through the method's context
    // operation.
    return ctx->method->ctx_callback_ctrl(ctx, 79, reinterpret_cast<SSL_GENERIC_CB>(cb));
}

}  // extern "C"
