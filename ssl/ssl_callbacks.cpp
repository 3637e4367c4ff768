// The remaining callback and flag settings of contexts and connections:
// passphrases for PEM reading, the state-information callback, the generic
// callback control, the session-ticket callbacks,
// record padding (callback, argument and single block sizes) and the quiet
// shutdown flag.
#include "ssl_local.h"

#include <kovrel/ssl.h>

namespace {

using kvrl::ssl::connection_of;

// SSL_CTX_callback_control answers this command itself; every other command it gets goes on to the
// method table.
constexpr int kSetMessageCallback = 15;
// The largest plaintext of one TLS record, 2^14 bytes, is also the largest padding block
// store_block takes: 16384 passes and 16385 is refused.
constexpr size_t kMaxPlaintext = 16384;

// A TLS connection only: QUIC objects have no record front end or
// shutdown of their own.
SSL_CONNECTION *tls_only(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}
const SSL_CONNECTION *tls_only(const SSL *s) { return tls_only(const_cast<SSL *>(s)); }

// Reads s without a null test, so it may be called only after connection_of has found a connection
// behind s.
bool quic_object(const SSL *s) { return (s->type & kvrl::ssl::kind_quic_bit) != 0; }

// One block size for application and handshake records; 1 is "no
// padding", and QUIC, which protects its own packets, takes nothing else.
// The context keeps its sizes as size_t, a connection's front end as uint32_t.
template <typename T>
int store_block(bool quic, uint32_t n, T *block, T *hs_block) {
    // Both limits are tested before anything is written, so a refused size leaves the two stored
    // values as they were. For QUIC 0 and 1 pass and 2 is refused; otherwise 0 to 16384 pass. A
    // size of 1 is stored as 0, so the readers of these fields have one value for "no padding".
    if ((quic && n > 1) || n > kMaxPlaintext) {
        return 0;
    }
    *block = *hs_block = n == 1 ? 0 : T{n};
    return 1;
}

}  // namespace

extern "C" {

void SSL_CTX_set_passphrase_callback(SSL_CTX *ctx, pem_password_cb *cb) {
    if (ctx != nullptr) {
        ctx->passwd_cb = cb;
    }
}

void SSL_CTX_set_passphrase_data(SSL_CTX *ctx, void *data) {
    if (ctx != nullptr) {
        ctx->passwd_cb_arg = data;
    }
}

pem_password_cb *SSL_CTX_get_passphrase_callback(const SSL_CTX *ctx) {
    return ctx != nullptr ? ctx->passwd_cb : nullptr;
}

void *SSL_CTX_get_passphrase_data(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->passwd_cb_arg : nullptr; }

void SSL_set_passphrase_callback(SSL *s, pem_password_cb *cb) {
    // The passphrase and info settings go through connection_of without the kind test of tls_only,
    // so the kind of the object is not judged here.
    if (SSL_CONNECTION *sc = connection_of(s)) {
        sc->passwd_cb = cb;
    }
}

void SSL_set_passphrase_data(SSL *s, void *data) {
    if (SSL_CONNECTION *sc = connection_of(s)) {
        sc->passwd_cb_arg = data;
    }
}

pem_password_cb *SSL_get_passphrase_callback(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->passwd_cb : nullptr;
}

void *SSL_get_passphrase_data(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->passwd_cb_arg : nullptr;
}

void SSL_set_info_callback_fn(SSL *s, SSL_INFO_CB cb) {
    if (SSL_CONNECTION *sc = connection_of(s)) {
        sc->info_cb = cb;
    }
}

SSL_INFO_CB SSL_get_info_callback_fn(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->info_cb : nullptr;
}

long SSL_CTX_callback_control(SSL_CTX *ctx, int cmd, SSL_CALLBACK_FN fp) {
    if (ctx == nullptr) {
        return 0;
    }
    // The generic pointer is cast back to the type msg_cb has, because calling a function through
    // another function type is undefined in C++.
    if (cmd == kSetMessageCallback) {
        ctx->msg_cb = reinterpret_cast<SSL_MESSAGE_CB>(fp);
        return 1;
    }
    // The method pointer is not tested here, so a context must have its method table before any
    // other command reaches this line.
    return ctx->method->ctx_callback_ctrl(ctx, cmd, fp);
}

long SSL_callback_control(SSL *s, int cmd, SSL_CALLBACK_FN fp) {
    if (s == nullptr || s->method == nullptr) {
        return 0;
    }
    // There is no shortcut for the message callback on this path: the method table gets each
    // command, kSetMessageCallback included.
    return s->method->callback_ctrl(s, cmd, fp);
}

int SSL_CTX_set_ticket_callbacks(SSL_CTX *ctx, SSL_TICKET_GEN_CB gen_cb, SSL_TICKET_DECRYPT_CB dec_cb, void *arg) {
    if (ctx == nullptr) {
        return 0;
    }
    // The two callbacks share one argument, and the three fields are replaced as a set. Passing
    // null for one callback therefore clears it rather than keeping the old one.
    ctx->ticket_gen_cb = gen_cb;
    ctx->ticket_dec_cb = dec_cb;
    ctx->ticket_cb_arg = arg;
    return 1;
}

void SSL_CTX_set_record_padding_fn(SSL_CTX *ctx, SSL_RECORD_PADDING_CB cb) {
    if (ctx != nullptr) {
        ctx->record_padding_cb = cb;
    }
}

void SSL_CTX_set_record_padding_data(SSL_CTX *ctx, void *arg) {
    if (ctx != nullptr) {
        ctx->record_padding_arg = arg;
    }
}

void *SSL_CTX_get_record_padding_data(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->record_padding_arg : nullptr; }

int SSL_set_record_padding_fn(SSL *s, SSL_RECORD_PADDING_CB cb) {
    // An object that is not a plain TLS connection is refused with 0, so the caller can tell that
    // its padding callback will not be used.
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->record_front.record_padding_cb = cb;
    return 1;
}

void SSL_set_record_padding_data(SSL *s, void *arg) {
    if (SSL_CONNECTION *sc = connection_of(s)) {
        sc->record_front.record_padding_arg = arg;
    }
}

void *SSL_get_record_padding_data(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->record_front.record_padding_arg : nullptr;
}

int SSL_CTX_set_padding_block(SSL_CTX *ctx, uint32_t block_size) {
    if (ctx == nullptr) {
        return 0;
    }
    // A context has no object kind to look at, so its method decides whether the QUIC limit
    // applies.
    return store_block(kvrl::ssl::is_quic_method(ctx->method), block_size, &ctx->block_padding, &ctx->hs_padding);
}

int SSL_set_padding_block(SSL *s, uint32_t block_size) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    // The connection was found above, so s is not null when quic_object reads its type.
    return store_block(quic_object(s), block_size, &sc->record_front.block_padding, &sc->record_front.hs_padding);
}

void SSL_CTX_set_quiet_close(SSL_CTX *ctx, int quiet) {
    if (ctx != nullptr) {
        ctx->quiet_shutdown = quiet;
    }
}

int SSL_CTX_get_quiet_close(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->quiet_shutdown : 0; }

void SSL_set_quiet_close(SSL *s, int quiet) {
    // For other kinds of object the flag is dropped without a report, and SSL_get_quiet_close
    // answers 0 for them.
    if (SSL_CONNECTION *sc = tls_only(s)) {
        sc->quiet_shutdown = quiet;
    }
}

int SSL_get_quiet_close(const SSL *s) {
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->quiet_shutdown : 0;
}

}  // extern "C"
