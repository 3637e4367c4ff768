// Application-layer protocol negotiation settings: the list a client
// offers, the server's choice callback, the protocol chosen, and the
// routine that picks a common protocol from two lists.
#include "ssl_local.h"

#include <kovrel/ssl.h>

#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Whether the bytes are a well-formed list: entries of a length byte (1 to
// 255) and that many bytes, ending exactly at the end.
bool well_formed(const unsigned char *p, size_t len) {
    if (len < 2) {
        return false;
    }
    size_t at = 0;
    while (at < len) {
        if (p[at] == 0) {
            return false;
        }
        at += size_t(p[at]) + 1;
    }
    return at == len;
}

// 0 when the list is stored (or cleared by an empty one), 1 when it is
// malformed or cannot be copied; a refused list leaves the old one.
int store_offer(unsigned char *&list, size_t &list_len, const unsigned char *p, unsigned int len) {
    if (p == nullptr || len == 0) {
        KVRL_FREE(list);
        list = nullptr;
        list_len = 0;
        return 0;
    }
    if (!well_formed(p, len)) {
        return 1;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (copy == nullptr) {
        return 1;
    }
    std::memcpy(copy, p, len);
    KVRL_FREE(list);
    list = copy;
    list_len = len;
    return 0;
}

}  // namespace

extern "C" {

int SSL_CTX_set_alpn_offer(SSL_CTX *ctx, const unsigned char *protos, unsigned int len) {
    return ctx != nullptr ? store_offer(ctx->alpn, ctx->alpn_len, protos, len) : 1;
}

int SSL_set_alpn_offer(SSL *s, const unsigned char *protos, unsigned int len) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? store_offer(sc->extension_state.alpn, sc->extension_state.alpn_len, protos, len) : 1;
}

void SSL_CTX_set_alpn_choose_callback(SSL_CTX *ctx, SSL_ALPN_CHOOSE_CB cb, void *arg) {
    if (ctx == nullptr) {
        return;
    }
    ctx->alpn_select_cb = cb;
    ctx->alpn_select_cb_arg = arg;
}

void SSL_get0_alpn_result(const SSL *s, const unsigned char **data, unsigned int *len) {
    const SSL_CONNECTION *sc = connection_of(s);
    const unsigned char *p = sc != nullptr ? sc->tls_state.alpn_chosen : nullptr;
    if (data != nullptr) {
        *data = p;
    }
    if (len != nullptr) {
        *len = p != nullptr ? static_cast<unsigned int>(sc->tls_state.alpn_chosen_len) : 0;
    }
}

// The server's order decides: the first server entry the client also
// lists.  Without one the client's first protocol is the result (2).
int SSL_choose_next_protocol(unsigned char **out, unsigned char *outlen, const unsigned char *server,
                             unsigned int server_len, const unsigned char *client, unsigned int client_len) {
    if (client == nullptr || client_len == 0 || client[0] == 0 || size_t(client[0]) >= client_len) {
        *out = nullptr;
        *outlen = 0;
        return 2;
    }
    *out = const_cast<unsigned char *>(client + 1);
    *outlen = client[0];
    for (unsigned int i = 0; server != nullptr && i < server_len;) {
        const unsigned int sl = server[i];
        if (sl > server_len - i - 1) {
            return 2;
        }
        if (sl != 0) {
            for (unsigned int j = 0; j < client_len;) {
                const unsigned int cl = client[j];
                if (cl > client_len - j - 1) {
                    break;
                }
                if (cl == sl && std::memcmp(server + i + 1, client + j + 1, sl) == 0) {
                    *out = const_cast<unsigned char *>(server + i + 1);
                    *outlen = static_cast<unsigned char>(sl);
                    return 1;
                }
                j += cl + 1;
            }
        }
        i += sl + 1;
    }
    return 2;
}

}  // extern "C"
