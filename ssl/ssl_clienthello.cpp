// What a server application can read of the ClientHello from its
// ClientHello callback: the connection's parsed record, while one is being
// processed.  Without one every call answers 0.
#include "ssl_methods.h"
#include "statem/statem_local.h"

#include "internal/mem.h"

namespace {

// Yields null for a null handle, for a handle without a connection and for a connection with no
// record at hand, so callers need a single test.
const SSL_CLIENT_HELLO_RECORD *hello_of(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? kvrl::ssl::connection_of(s) : nullptr;
    return sc != nullptr ? sc->clienthello : nullptr;
}

// The collected array also holds slots for extensions that the peer did not send, so its length is
// not the number received.
size_t present_count(const SSL_CLIENT_HELLO_RECORD *ch) {
    size_t n = 0;
    for (uint32_t i = 0; i < ch->collected_extensions_count; ++i) {
        n += ch->collected_extensions[i].present != 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

extern "C" {

void SSL_CTX_set_client_hello_callback_fn(SSL_CTX *ctx, SSL_CLIENT_HELLO_FN cb, void *arg) {
    if (ctx != nullptr) {
        ctx->client_hello_cb = cb;
        ctx->client_hello_cb_arg = arg;
    }
}

unsigned int SSL_client_hello_legacy_version(const SSL *s) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    return ch != nullptr ? ch->legacy_version : 0;
}

// The pointer handed out refers to the record itself and is not a copy, so it must not be freed or
// used once the record is gone. The same holds for the getters below that return bytes.
size_t SSL_client_hello_random(const SSL *s, const unsigned char **out) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = ch->random;
    }
    return sizeof ch->random;
}

// An empty session id also gives 0, so the result alone does not tell it from a missing record.
size_t SSL_client_hello_session_id(const SSL *s, const unsigned char **out) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = ch->legacy_session_id;
    }
    return ch->legacy_session_id_len;
}

size_t SSL_client_hello_cipher_bytes(const SSL *s, const unsigned char **out) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = ch->cipher_suites.curr;
    }
    return ch->cipher_suites.remaining;
}

size_t SSL_client_hello_compressions(const SSL *s, const unsigned char **out) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = ch->legacy_compression_methods;
    }
    return ch->legacy_compression_methods_len;
}

// Returns 1 for an extension that was sent with an empty body, with *outlen set to 0. Presence
// must be judged by the return value, not the length.
int SSL_client_hello_extension(const SSL *s, unsigned int type, const unsigned char **out, size_t *outlen) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < ch->collected_extensions_count; ++i) {
        const SSL_RAW_EXTENSION &e = ch->collected_extensions[i];
        if (e.present != 0 && e.type == type) {
            if (out != nullptr) {
                *out = e.data.curr;
            }
            if (outlen != nullptr) {
                *outlen = e.data.remaining;
            }
            return 1;
        }
    }
    return 0;
}

// Gives the types in the order the client sent them, in a new array that the caller must free.
// With no extensions it succeeds with a null array. On failure the outputs are not written.
int SSL_client_hello_extension_types(const SSL *s, int **out, size_t *outlen) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr || out == nullptr || outlen == nullptr) {
        return 0;
    }
    const size_t n = present_count(ch);
    if (n == 0) {
        *out = nullptr;
        *outlen = 0;
        return 1;
    }
    int *types = static_cast<int *>(KVRL_MALLOC_ARRAY(n, sizeof(int)));
    if (types == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < ch->collected_extensions_count; ++i) {
        const SSL_RAW_EXTENSION &e = ch->collected_extensions[i];
        if (e.present == 0) {
            continue;
        }
        // received_order is used as an index into an array of n elements, so a larger value would
        // write past its end.
        if (e.received_order >= n) {
            KVRL_FREE(types);
            return 0;
        }
        types[e.received_order] = static_cast<int>(e.type);
    }
    *out = types;
    *outlen = n;
    return 1;
}

// Like the function above, but fills the caller's buffer. *num_exts holds its capacity on entry
// and the count on success. A null exts just asks for the count, so a caller can size the buffer
// and call again.
int SSL_client_hello_extension_order(const SSL *s, uint16_t *exts, size_t *num_exts) {
    const SSL_CLIENT_HELLO_RECORD *ch = hello_of(s);
    if (ch == nullptr || num_exts == nullptr) {
        return 0;
    }
    const size_t n = present_count(ch);
    if (n == 0) {
        *num_exts = 0;
        return 1;
    }
    if (exts != nullptr) {
        // The capacity is checked before anything is written. With room for 2 and 3 extensions
        // present, the call returns 0 and leaves *num_exts at 2.
        if (*num_exts < n) {
            return 0;
        }
        for (uint32_t i = 0; i < ch->collected_extensions_count; ++i) {
            const SSL_RAW_EXTENSION &e = ch->collected_extensions[i];
            if (e.present == 0) {
                continue;
            }
            if (e.received_order >= n) {
                return 0;
            }
            exts[e.received_order] = static_cast<uint16_t>(e.type);
        }
    }
    *num_exts = n;
    return 1;
}

}  // extern "C"
