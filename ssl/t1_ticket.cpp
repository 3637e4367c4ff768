// Opening a session ticket the server issued: key name, IV, the encrypted
// DER session and a MAC over all of them (RFC 5077 section 4's layout).
// The MAC is checked before anything is decrypted, and the application's
// decrypt-ticket callback has the last word on the outcome.
#include "ssl_session.h"

#include "ssl_cert.h"
#include "statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::session_context;

constexpr size_t kKeyNameLen = 16;
constexpr size_t kCallbackIvLen = 16;
constexpr size_t kBuiltinKeyLen = 32;
constexpr size_t kMinTicket = 32;
constexpr size_t kMaxMac = EVP_MAX_MD_SIZE;
constexpr int32_t kSsl3Version = 0x0300;
constexpr size_t kMaxBlock = 32;  // room for the final block a decryption may add

// Answers of the decrypt-ticket callback.
constexpr int kReturnAbort = 0;
constexpr int kReturnIgnore = 1;
constexpr int kReturnIgnoreRenew = 2;
constexpr int kReturnUse = 3;
constexpr int kReturnUseRenew = 4;

SSL *app_ssl(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

// Below TLS 1.3 a session-secret callback supplies the secret itself; the
// ticket is not opened then.
bool secret_cb_replaces_ticket(const SSL_CONNECTION *s) {
    return !kvrl::ssl::is_tls13(s) && s->session_secret_cb != nullptr;
}

// The cipher and MAC operations of one opening, and the plaintext (the
// session's DER record, master secret included), released and wiped on
// every path.
struct Opening {
    EVP_CIPHER_CTX *cctx = nullptr;
    SSL_MAC_WRAPPER *mac = nullptr;
    unsigned char *plain = nullptr;
    size_t plain_cap = 0;
    ~Opening() {
        EVP_CIPHER_CTX_free(cctx);
        ssl_mac_wrapper_destroy(mac);
        if (plain != nullptr) {
            KVRL_CLEAR_FREE(plain, plain_cap);
        }
    }
};

// Keys the MAC and the cipher, through the application's ticket-key
// callback or with the context's built-in keys.
SSL_TICKET_STATUS key_operations(SSL_CONNECTION *s, SSL_CTX *tctx, const unsigned char *tick, Opening &op,
                                 bool &renew) {
    if (tctx->ticket_key_cb != nullptr) {
        // The callback may write into name and IV; it gets copies, not the
        // received bytes, and room for any cipher's IV it may key.
        unsigned char name[kKeyNameLen];
        unsigned char iv[EVP_MAX_IV_LENGTH] = {};
        std::memcpy(name, tick, sizeof name);
        std::memcpy(iv, tick + kKeyNameLen, kCallbackIvLen);
        const int r = kvrl::call_app(tctx->ticket_key_cb, app_ssl(s), static_cast<unsigned char *>(name),
                                     static_cast<unsigned char *>(iv), static_cast<void *>(op.cctx),
                                     static_cast<void *>(ssl_mac_wrapper_get0_ctx(op.mac)), 0);
        if (r < 0) {
            return SSL_TICKET_FATAL_ERR_OTHER;
        }
        if (r == 0) {
            return SSL_TICKET_NO_DECRYPT;
        }
        renew = r == 2;
        return SSL_TICKET_SUCCESS;
    }
    // The key name travels in the clear; whether it matches is public.
    if (kvrl::ct::declassify(CRYPTO_mem_differ(tick, tctx->ticket_key_name, kKeyNameLen)) != 0) {
        return SSL_TICKET_NO_DECRYPT;
    }
    const EVP_CIPHER *cipher = tctx->ticket_cipher;
    if (cipher == nullptr || tctx->ticket_keys == nullptr || EVP_CIPHER_get_iv_length(cipher) != 16 ||
        ssl_mac_wrapper_init(op.mac, tctx->ticket_keys, kBuiltinKeyLen, "SHA256") == 0 ||
        EVP_DecryptInit_ex(op.cctx, cipher, nullptr, tctx->ticket_keys + kBuiltinKeyLen, tick + kKeyNameLen) <= 0) {
        return SSL_TICKET_FATAL_ERR_OTHER;
    }
    // Built-in keys rotate only with the context, so TLS 1.3 clients, whose
    // tickets are for one use, always get a fresh one.
    renew = kvrl::ssl::is_tls13(s);
    return SSL_TICKET_SUCCESS;
}

// Checks, decrypts and decodes one ticket: its status, and the session
// when it opened.
SSL_TICKET_STATUS open_ticket(SSL_CONNECTION *s, const unsigned char *tick, size_t tick_len,
                              const unsigned char *sess_id, size_t sess_id_len, SSL_SESSION *&out) {
    SSL_CTX *tctx = session_context(s);
    Opening op;
    op.mac = ssl_mac_wrapper_create(tctx);
    op.cctx = EVP_CIPHER_CTX_new();
    if (op.mac == nullptr || op.cctx == nullptr) {
        return SSL_TICKET_FATAL_ERR_MALLOC;
    }
    bool renew = false;
    const SSL_TICKET_STATUS keyed = key_operations(s, tctx, tick, op, renew);
    if (keyed != SSL_TICKET_SUCCESS) {
        return keyed;
    }
    const size_t mac_len = ssl_mac_wrapper_size(op.mac);
    const int iv_len = EVP_CIPHER_CTX_get_iv_length(op.cctx);
    if (mac_len == 0 || mac_len > kMaxMac || iv_len < 0) {
        return SSL_TICKET_FATAL_ERR_OTHER;
    }
    const size_t head = kKeyNameLen + static_cast<size_t>(iv_len);
    if (tick_len <= head + mac_len) {
        return SSL_TICKET_NO_DECRYPT;
    }
    const size_t covered = tick_len - mac_len;
    kvrl::Wiped<unsigned char[kMaxMac]> tag;
    size_t tag_len = 0;
    if (ssl_mac_wrapper_update(op.mac, tick, covered) == 0 ||
        ssl_mac_wrapper_final(op.mac, tag.v, &tag_len, kMaxMac) == 0 || tag_len != mac_len) {
        return SSL_TICKET_FATAL_ERR_OTHER;
    }
    if (kvrl::ct::declassify(CRYPTO_mem_differ(tag.v, tick + covered, mac_len)) != 0) {
        return SSL_TICKET_NO_DECRYPT;
    }

    const unsigned char *enc = tick + head;
    const size_t enc_len = covered - head;
    if (enc_len > static_cast<size_t>(INT32_MAX) - kMaxBlock) {
        return SSL_TICKET_NO_DECRYPT;
    }
    op.plain_cap = enc_len + kMaxBlock;
    op.plain = static_cast<unsigned char *>(KVRL_MALLOC(op.plain_cap));
    int len1 = 0;
    int len2 = 0;
    if (op.plain == nullptr || EVP_DecryptUpdate(op.cctx, op.plain, &len1, enc, static_cast<int>(enc_len)) <= 0) {
        return SSL_TICKET_FATAL_ERR_OTHER;
    }
    // Bad padding is a ticket that does not open, not an error.
    if (kvrl::err::quietly([&] { return EVP_DecryptFinal_ex(op.cctx, op.plain + len1, &len2); }) <= 0) {
        return SSL_TICKET_NO_DECRYPT;
    }
    const long plain_len = static_cast<long>(len1) + len2;
    const unsigned char *p = op.plain;
    SSL_SESSION *ss = d2i_SSL_SESSION_ex(nullptr, &p, plain_len, s->base.ctx->libctx, s->base.ctx->propq);
    if (ss == nullptr) {
        // A ticket that is not ours is no error: the decoder's records go,
        // with the rest of the queue.
        ERR_clear_all();
        return SSL_TICKET_NO_DECRYPT;
    }
    if (p != op.plain + plain_len) {
        SSL_SESSION_release(ss);
        return SSL_TICKET_NO_DECRYPT;
    }
    // Below TLS 1.3 the client recognises resumption by its session id
    // coming back (RFC 5077 section 3.4).
    if (sess_id_len > 0) {
        if (sess_id_len > sizeof ss->session_id) {
            SSL_SESSION_release(ss);
            return SSL_TICKET_NO_DECRYPT;
        }
        std::memcpy(ss->session_id, sess_id, sess_id_len);
        ss->session_id_length = static_cast<uint32_t>(sess_id_len);
    }
    out = ss;
    return renew ? SSL_TICKET_SUCCESS_RENEW : SSL_TICKET_SUCCESS;
}

// The decrypt-ticket callback's answer applied to the status; the session
// goes when the answer ignores the ticket.
SSL_TICKET_STATUS apply_answer(int answer, SSL_TICKET_STATUS status, SSL_SESSION *&ss) {
    const bool success = status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW;
    switch (answer) {
    case kReturnIgnore:
        SSL_SESSION_release(ss);
        ss = nullptr;
        return SSL_TICKET_NONE;
    case kReturnIgnoreRenew:
        SSL_SESSION_release(ss);
        ss = nullptr;
        return success ? SSL_TICKET_NO_DECRYPT : status;
    case kReturnUse:
    case kReturnUseRenew:
        if (!success) {
            return SSL_TICKET_FATAL_ERR_OTHER;
        }
        return answer == kReturnUse ? SSL_TICKET_SUCCESS : SSL_TICKET_SUCCESS_RENEW;
    case kReturnAbort:
    default:
        return SSL_TICKET_FATAL_ERR_OTHER;
    }
}

}  // namespace

SSL_TICKET_STATUS tls_open_session_ticket(SSL_CONNECTION *s, const unsigned char *tick, size_t tick_len,
                                          const unsigned char *sess_id, size_t sess_id_len, SSL_SESSION **psess) {
    SSL_SESSION *ss = nullptr;
    SSL_TICKET_STATUS status;
    if (tick_len == 0) {
        status = SSL_TICKET_EMPTY;
    } else if (secret_cb_replaces_ticket(s) || tick_len < kMinTicket) {
        status = SSL_TICKET_NO_DECRYPT;
    } else {
        status = open_ticket(s, tick, tick_len, sess_id, sess_id_len, ss);
    }
    SSL_CTX *sctx = session_context(s);
    if (sctx->ticket_dec_cb != nullptr && status >= SSL_TICKET_EMPTY) {
        const size_t name_len = tick_len < kKeyNameLen ? tick_len : kKeyNameLen;
        const int answer = kvrl::call_app(sctx->ticket_dec_cb, app_ssl(s), ss, tick, name_len, static_cast<int>(status),
                                          sctx->ticket_cb_arg);
        status = apply_answer(answer, status, ss);
    }
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
        SSL_SESSION_release(ss);
        ss = nullptr;
    }
    if (!secret_cb_replaces_ticket(s) &&
        (status == SSL_TICKET_EMPTY || status == SSL_TICKET_NO_DECRYPT || status == SSL_TICKET_SUCCESS_RENEW)) {
        s->extension_state.ticket_expected = 1;
    }
    *psess = ss;
    return status;
}

SSL_TICKET_STATUS tls_session_from_client_ticket(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello,
                                                 SSL_SESSION **psess) {
    s->extension_state.ticket_expected = 0;
    *psess = nullptr;
    if ((!kvrl::ssl::is_dtls(s) && s->version <= kSsl3Version) || kvrl::ssl::tls_ticket_use_allowed(s) == 0) {
        return SSL_TICKET_NONE;
    }
    const SSL_RAW_EXTENSION &ext = hello->collected_extensions[EXT_IDX_SESSION_TICKET];
    if (ext.present == 0) {
        return SSL_TICKET_NONE;
    }
    const kvrl::PacketReader body(ext.data);
    return tls_open_session_ticket(s, body.data(), body.remaining(), hello->legacy_session_id,
                                   hello->legacy_session_id_len, psess);
}

// ---- The MAC wrapper ----

SSL_MAC_WRAPPER *ssl_mac_wrapper_create(SSL_CTX *ctx) {
    if (ctx->ticket_mac == nullptr) {
        return nullptr;
    }
    auto *w = static_cast<SSL_MAC_WRAPPER *>(KVRL_ZALLOC(sizeof(SSL_MAC_WRAPPER)));
    if (w == nullptr) {
        return nullptr;
    }
    w->ctx = EVP_MAC_CTX_new(ctx->ticket_mac);
    if (w->ctx == nullptr) {
        KVRL_FREE(w);
        return nullptr;
    }
    return w;
}

void ssl_mac_wrapper_destroy(SSL_MAC_WRAPPER *w) {
    if (w == nullptr) {
        return;
    }
    EVP_MAC_CTX_free(w->ctx);
    KVRL_FREE(w);
}

int ssl_mac_wrapper_init(SSL_MAC_WRAPPER *w, const unsigned char *key, size_t key_len, const char *digest) {
    KVRL_PARAM params[2] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0),
                            KVRL_PARAM_make_end()};
    return EVP_MAC_init(w->ctx, key, key_len, params) > 0 ? 1 : 0;
}

int ssl_mac_wrapper_update(SSL_MAC_WRAPPER *w, const unsigned char *data, size_t len) {
    return EVP_MAC_update(w->ctx, data, len) > 0 ? 1 : 0;
}

int ssl_mac_wrapper_final(SSL_MAC_WRAPPER *w, unsigned char *out, size_t *out_len, size_t out_size) {
    return EVP_MAC_final(w->ctx, out, out_len, out_size) > 0 ? 1 : 0;
}

size_t ssl_mac_wrapper_size(const SSL_MAC_WRAPPER *w) {
    return w != nullptr && w->ctx != nullptr ? EVP_MAC_CTX_get_mac_size(w->ctx) : 0;
}

EVP_MAC_CTX *ssl_mac_wrapper_get0_ctx(SSL_MAC_WRAPPER *w) { return w->ctx; }
