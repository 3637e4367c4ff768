// The common calls of listening endpoints and domains: creating listeners,
// accepting from them, moving between the objects of one family, the
// numbered unsigned settings and the domain flags of a context.  Each call
// dispatches by object: DTLS listeners to the listener, QUIC objects to
// the QUIC layer.
#include "d1_listener.h"
#include "quic/quic_obj_local.h"
#include "ssl_local.h"

#include "quic/quic_obj_local.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

// Routes each call by the kind bits in an object's type or by its method record, then hands it to
// the QUIC or the DTLS layer and passes that layer's result back. The four small predicates accept
// null, so most entry points need no null test of their own. Domain flags are normalised in one
// place before a context stores them. Some refusals raise an error here, while others just return
// 0 or null.
bool quic_ctx(const SSL_CTX *ctx) {
    return ctx != nullptr && ctx->method != nullptr && kvrl::ssl::is_quic_method(ctx->method);
}

// The test of enc must come before is_dtls, which reads the version flags through that pointer.
bool dtls_method(const SSL_PROTOCOL_METHOD *m) { return m != nullptr && m->enc != nullptr && kvrl::ssl::is_dtls(m); }

bool dtls_object(const SSL *s) { return s != nullptr && dtls_method(s->method); }

bool quic_object(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

constexpr uint64_t kDomainFlagBits = 0x1F;

}  // namespace

extern "C" {

// Checks and completes a set of domain flags in three steps whose order matters: implied bits are
// added before the exclusive pair is tested. For example 0 becomes 0x2, 0x4 becomes 0x6, and 0x1
// stays as it is.
int kvrl_adjust_domain_flags(uint64_t flags, uint64_t *out) {
    if ((flags & 0xFFFFFFFFULL & ~kDomainFlagBits) != 0) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_UNSUPPORTED, "%s", "unsupported domain flag requested");
        return 0;
    }
    if ((flags & 0x4) != 0) {
        flags |= 0x2;
    }
    if ((flags & 0x3) == 0) {
        flags |= 0x2;
    }
    // Bits 0x1 and 0x2 exclude each other. Since 0x4 has already brought in 0x2, a request for 0x5
    // has become 0x7 here and is refused too.
    if ((flags & 0x3) == 0x3) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT, "%s", "mutually exclusive domain flags specified");
        return 0;
    }
    // A null out makes the call a pure validity check.
    if (out != nullptr) {
        *out = flags;
    }
    return 1;
}

SSL *SSL_new_listener(SSL_CTX *ctx, uint64_t flags) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NULL_SSL_CTX);
        return nullptr;
    }
    if (quic_ctx(ctx)) {
        return kvrl_quic_new_listener(ctx, flags);
    }
    // A context that is neither QUIC nor DTLS gets null with no error raised here, unlike a null
    // context.
    if (!dtls_method(ctx->method)) {
        return nullptr;
    }
    return kvrl_dtls_new_listener(ctx, flags);
}

SSL *SSL_new_listener_on_domain(SSL *domain, uint64_t flags) {
    return quic_object(domain) ? kvrl_quic_new_listener_from(domain, flags) : nullptr;
}

SSL *SSL_new_client_from_listener(SSL *listener, uint64_t flags) {
    return quic_object(listener) ? kvrl_quic_new_from_listener(listener, flags) : nullptr;
}

SSL *SSL_new_domain_object(SSL_CTX *ctx, uint64_t flags) {
    return quic_ctx(ctx) ? kvrl_quic_new_domain(ctx, flags) : nullptr;
}

int SSL_start_listening(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_start_listening(s);
    }
    return dtls_object(s) ? kvrl_dtls_listen(s) : 0;
}

SSL *SSL_accept_incoming(SSL *s, uint64_t flags) {
    if (quic_object(s)) {
        return kvrl_quic_accept_connection(s, flags);
    }
    return dtls_object(s) ? kvrl_dtls_accept_connection(s, flags) : nullptr;
}

size_t SSL_incoming_connection_count(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_accept_connection_queue_length(s);
    }
    return dtls_object(s) ? dtls_listener_get_accept_queue_len(s) : 0;
}

// Both arguments must be QUIC objects, or the result is -1 with an error raised; DTLS listeners
// are refused as well.
int SSL_listen_ex(SSL *listener, SSL *conn) {
    if (!quic_object(listener) || !quic_object(conn)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT, "%s",
                        "SSL_listen_ex only operates on QUIC SSL objects");
        return -1;
    }
    return kvrl_quic_peeloff_conn(listener, conn);
}

// The DTLS branch asks for the exact listener kind, so an ordinary DTLS connection falls through
// to the unsupported protocol error, as null does.
int SSL_get_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t *value) {
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        return kvrl_dtls_get_value_uint(s, cls, id, value);
    }
    if (SSL_is_quic_object(s) != 0) {
        return kvrl_quic_get_value_uint(s, cls, id, value);
    }
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
    return 0;
}

int SSL_set_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t value) {
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        return kvrl_dtls_set_value_uint(s, cls, id, value);
    }
    if (SSL_is_quic_object(s) != 0) {
        return kvrl_quic_set_value_uint(s, cls, id, value);
    }
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
    return 0;
}

int SSL_CTX_uses_quic(const SSL_CTX *ctx) { return quic_ctx(ctx) ? 1 : 0; }

int SSL_is_quic_object(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0 ? 1 : 0; }

// Anything that is not a QUIC object, null included, comes back unchanged.
SSL *SSL_get0_connection_object(SSL *s) { return SSL_is_quic_object(s) != 0 ? kvrl_quic_connection_of(s) : s; }

int SSL_is_connection_object(SSL *s) {
    return SSL_is_quic_object(s) != 0 ? (s->type == kvrl::ssl::kind_quic_connection ? 1 : 0) : 1;
}

SSL *SSL_get0_listener_object(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_listener_of(s);
    }
    // The method test alone would also match a plain DTLS connection, so the kind is compared too.
    if (dtls_object(s) && s->type == kvrl::ssl::kind_dtls_listener) {
        return s;
    }
    return nullptr;
}

SSL *SSL_get0_domain_object(SSL *s) { return quic_object(s) ? kvrl_quic_domain_of(s) : nullptr; }

int SSL_is_domain_object(SSL *s) {
    if (quic_object(s)) {
        return s->type == kvrl::ssl::kind_quic_domain ? 1 : 0;
    }
    return s == nullptr ? 1 : 0;
}

int SSL_CTX_set_domain_flags(SSL_CTX *ctx, uint64_t flags) {
    if (!quic_ctx(ctx)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_UNSUPPORTED, "%s", "domain flags unsupported on this kind of SSL_CTX");
        return 0;
    }
    // The flags go through a local first, so a refused value leaves the context's earlier flags
    // untouched.
    uint64_t adjusted = 0;
    if (!kvrl_adjust_domain_flags(flags, &adjusted)) {
        return 0;
    }
    ctx->domain_flags = adjusted;
    return 1;
}

// Gives back the adjusted flags, not those passed in: after setting 0 it reads 0x2. With null
// flags it only tells whether the context supports them.
int SSL_CTX_get_domain_flags(const SSL_CTX *ctx, uint64_t *flags) {
    if (!quic_ctx(ctx)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_UNSUPPORTED, "%s", "domain flags unsupported on this kind of SSL_CTX");
        return 0;
    }
    if (flags != nullptr) {
        *flags = ctx->domain_flags;
    }
    return 1;
}

// Raises no error here for a non-QUIC object, unlike the context's getter.
int SSL_get_object_domain_flags(const SSL *s, uint64_t *flags) {
    return SSL_is_quic_object(s) != 0 ? kvrl_quic_read_domain_flags(s, flags) : 0;
}

void SSL_CTX_set_pending_connection_callback(SSL_CTX *ctx, SSL_PENDING_CONN_CB cb, void *arg) {
    if (ctx != nullptr) {
        ctx->pending_conn_cb = cb;
        ctx->pending_conn_cb_arg = arg;
    }
}

}  // extern "C"
