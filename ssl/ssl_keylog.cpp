// Key-log lines in the NSS key-log format: "LABEL <client random> <secret>"
// in lowercase hexadecimal, handed to the context's key-log callback.  The
// library writes no file itself, and formats nothing without a callback.
#include "ssl_kex.h"

#include "ech/ech_local.h"
#include "ssl_alerts.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// One lowercase hexadecimal digit by arithmetic: '0' + n, and 39 more
// (to 'a') when n is above 9, taken from the sign of 9 - n.
char hex_digit(unsigned n) {
    const unsigned above9 = (9u - n) >> 8 & 39u;
    return static_cast<char>('0' + n + above9);
}

// CT: no branch and no table on the bytes.
char *put_hex(char *p, const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        *p++ = hex_digit(bytes[i] >> 4);
        *p++ = hex_digit(bytes[i] & 0xFu);
    }
    return p;
}

}  // namespace

// CT: the secret's digits come without branches or lookups; only the
// lengths and whether a callback is set show.
int nss_keylog_int(const char *label, SSL_CONNECTION *sc, const unsigned char *first, size_t first_len,
                   const unsigned char *secret, size_t secret_len) {
    const SSL_CTX *ctx = sc->base.ctx;
    if (ctx == nullptr || ctx->keylog_cb == nullptr) {
        return 1;
    }
    const size_t label_len = std::strlen(label);
    const size_t len = label_len + 2 * (first_len + secret_len) + 3;
    char *line = static_cast<char *>(KVRL_MALLOC(len));
    if (line == nullptr) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    char *p = line;
    std::memcpy(p, label, label_len);
    p += label_len;
    *p++ = ' ';
    p = put_hex(p, first, first_len);
    *p++ = ' ';
    p = put_hex(p, secret, secret_len);
    *p = '\0';
    SSL *app = sc->user_object != nullptr ? sc->user_object : &sc->base;
    kvrl::call_app(ctx->keylog_cb, static_cast<const SSL *>(app), static_cast<const char *>(line));
    KVRL_CLEAR_FREE(line, len);
    return 1;
}

int ssl_log_labelled_secret(SSL_CONNECTION *sc, const char *label, const unsigned char *secret, size_t secret_len) {
    // A client that offered Encrypted Client Hello names its secrets by
    // the random of the hello they belong to: the inner one once ECH was
    // accepted, and for early data (which goes with the inner hello) in
    // any case.
    const unsigned char *random = sc->tls_state.client_random;
    const SSL_ECH_STATE *ech = &sc->ech;
    if (sc->server == 0 && ech != nullptr && ech->ech_attempted == 1 &&
        (ech->ech_success == 1 || std::strcmp(label, "CLIENT_EARLY_TRAFFIC_SECRET") == 0 ||
         std::strcmp(label, "EARLY_EXPORTER_SECRET") == 0)) {
        random = ech->ech_client_random;
    }
    return nss_keylog_int(label, sc, random, sizeof sc->tls_state.client_random, secret, secret_len);
}

int ssl_log_rsa_client_key_exchange(SSL_CONNECTION *sc, const unsigned char *encrypted, size_t encrypted_len,
                                    const unsigned char *pms, size_t pms_len) {
    if (encrypted_len < 8) {
        return KEX_FATAL(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The first 8 bytes of the encrypted pre-master secret name the session.
    return nss_keylog_int("RSA", sc, encrypted, 8, pms, pms_len);
}

extern "C" {

void SSL_CTX_set_key_log_callback(SSL_CTX *ctx, SSL_KEY_LOG_CB cb) {
    if (ctx != nullptr) {
        ctx->keylog_cb = cb;
    }
}

SSL_KEY_LOG_CB SSL_CTX_get_key_log_callback(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->keylog_cb : nullptr; }

}  // extern "C"
