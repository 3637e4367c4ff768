// NewSessionTicket on the server.  A ticket is either stateless (the
// session's DER record encrypted and authenticated under the context's
// ticket keys, RFC 5077 section 4's recommended layout: key_name, iv,
// encrypted_state, mac) or stateful (the id of a session kept in the
// server's cache).  In TLS 1.3 every ticket also defines a fresh
// resumption PSK (RFC 8446 section 4.6.1).
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_srvr_local.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxTls13Lifetime = 604800;  // one week (RFC 8446 section 4.6.1)
constexpr size_t kKeyNameLen = 16;
constexpr size_t kMaxMac = 64;
constexpr size_t kMaxEncodedSession = 0xFF00;
constexpr size_t kTicketKeyLen = 32;

// Raises under the name of the step that failed.
#define TICKET_FAIL(s, func) \
    kvrl_statem_fatal_error_at((s), AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__, (func))

// The cipher and MAC contexts and the encoded session of one stateless
// ticket, released on every path.
struct TicketWork {
    EVP_CIPHER_CTX *cctx = nullptr;
    EVP_MAC_CTX *mctx = nullptr;
    unsigned char *der = nullptr;
    size_t der_len = 0;
    size_t der_size = 0;           // as allocated
    SSL_SESSION *clean = nullptr;  // the decoded copy
    ~TicketWork() {
        EVP_CIPHER_CTX_free(cctx);
        EVP_MAC_CTX_free(mctx);
        SSL_SESSION_release(clean);
        // The session record holds its master secret.
        if (der != nullptr) {
            KVRL_CLEAR_FREE(der, der_size);
        }
    }
};

enum class TicketResult { written, refused, failed };

// The encoded session.  It is decoded again into a fresh session and that
// one's encoding, which holds only what the record's format carries, is
// what the ticket encrypts.
bool encode_session(SSL_CONNECTION *s, TicketWork &t) {
    const int n = ssl_session_encode_der(s->session, nullptr);
    if (n <= 0 || static_cast<size_t>(n) > kMaxEncodedSession) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    t.der = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n)));
    if (t.der == nullptr) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    t.der_len = t.der_size = static_cast<size_t>(n);
    unsigned char *out = t.der;
    if (ssl_session_encode_der(s->session, &out) != n) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    const unsigned char *in = t.der;
    t.clean = d2i_SSL_SESSION_ex(nullptr, &in, n, s->base.ctx->libctx, s->base.ctx->propq);
    if (t.clean == nullptr) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    const int again = ssl_session_encode_der(t.clean, nullptr);
    if (again <= 0 || static_cast<size_t>(again) > kMaxEncodedSession) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    // The copy may encode longer: a lifetime of 0 is written as none and
    // reads back as the default one.  Refusing that would fail every
    // ticket of a session whose lifetime the application set to 0, so the
    // copy gets room of its own.
    if (static_cast<size_t>(again) > t.der_size) {
        KVRL_CLEAR_FREE(t.der, t.der_size);
        t.der_len = t.der_size = 0;
        t.der = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(again)));
        if (t.der == nullptr) {
            TICKET_FAIL(s, "construct_stateless_ticket");
            return false;
        }
        t.der_size = static_cast<size_t>(again);
    }
    out = t.der;
    if (ssl_session_encode_der(t.clean, &out) != again) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return false;
    }
    t.der_len = static_cast<size_t>(again);
    return true;
}

TicketResult construct_stateless_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint32_t age_add,
                                        const unsigned char *nonce) {
    SSL_CTX *tctx = kvrl::srvr::session_ctx(s);
    // The state is encrypted and authenticated in place: a writer that only
    // counts has no place.
    if (kvrl::PacketWriterRef(pkt).counting()) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return TicketResult::failed;
    }
    TicketWork t;
    if (!encode_session(s, t)) {
        return TicketResult::failed;
    }
    t.cctx = EVP_CIPHER_CTX_new();
    if (t.cctx == nullptr) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB, KVRL_SOURCE_FILE, __LINE__,
                                   "construct_stateless_ticket");
        return TicketResult::failed;
    }
    t.mctx = tctx->ticket_mac != nullptr ? EVP_MAC_CTX_new(tctx->ticket_mac) : nullptr;
    if (t.mctx == nullptr) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib, KVRL_SOURCE_FILE, __LINE__,
                                   "construct_stateless_ticket");
        return TicketResult::failed;
    }
    unsigned char key_name[kKeyNameLen];
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int iv_len = 0;
    if (tctx->ticket_key_cb != nullptr) {
        const int r = kvrl::call_app(tctx->ticket_key_cb, kvrl::srvr::app_ssl(s),
                                     static_cast<unsigned char *>(key_name), static_cast<unsigned char *>(iv),
                                     static_cast<void *>(t.cctx), static_cast<void *>(t.mctx), 1);
        if (r == 0) {
            return TicketResult::refused;
        }
        if (r < 0) {
            kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, SSL_R_CALLBACK_FAILED, KVRL_SOURCE_FILE, __LINE__,
                                       "construct_stateless_ticket");
            return TicketResult::failed;
        }
        iv_len = EVP_CIPHER_CTX_get_iv_length(t.cctx);
        if (iv_len < 0 || static_cast<size_t>(iv_len) > sizeof iv) {
            TICKET_FAIL(s, "construct_stateless_ticket");
            return TicketResult::failed;
        }
    } else {
        const EVP_CIPHER *cipher = tctx->ticket_cipher;
        iv_len = cipher != nullptr ? EVP_CIPHER_get_iv_length(cipher) : -1;
        KVRL_PARAM mac_params[2] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                                    KVRL_PARAM_make_end()};
        const bool iv_fits = iv_len > 0 && static_cast<size_t>(iv_len) <= sizeof iv;
        if (!iv_fits || tctx->ticket_keys == nullptr ||
            RAND_bytes_ex(s->base.ctx->libctx, iv, static_cast<size_t>(iv_len), 0) <= 0 ||
            EVP_EncryptInit_ex(t.cctx, cipher, nullptr, tctx->ticket_keys + kTicketKeyLen, iv) <= 0 ||
            EVP_MAC_init(t.mctx, tctx->ticket_keys, kTicketKeyLen, mac_params) <= 0) {
            TICKET_FAIL(s, "construct_stateless_ticket");
            return TicketResult::failed;
        }
        std::memcpy(key_name, tctx->ticket_key_name, sizeof key_name);
    }

    if (create_ticket_prequel(s, pkt, age_add, nonce) == 0) {
        return TicketResult::failed;
    }
    kvrl::PacketWriterRef w(pkt);
    const size_t ticket_start = w.total();
    unsigned char *enc = nullptr;
    unsigned char *enc_claimed = nullptr;
    int len1 = 0, len2 = 0;
    if (!w.put(std::span<const uint8_t>(key_name)) ||
        !w.put(std::span<const uint8_t>(iv, static_cast<size_t>(iv_len))) || !w.reserve(t.der_len + 32, &enc) ||
        EVP_EncryptUpdate(t.cctx, enc, &len1, t.der, static_cast<int>(t.der_len)) <= 0 ||
        EVP_EncryptFinal(t.cctx, enc + len1, &len2) <= 0 ||
        static_cast<size_t>(len1) + static_cast<size_t>(len2) > t.der_len + 32 ||
        !w.claim(static_cast<size_t>(len1 + len2), &enc_claimed) || enc_claimed != enc) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return TicketResult::failed;
    }
    // The MAC covers key_name, iv and encrypted_state as written.
    const size_t now = w.total();
    unsigned char *mac = nullptr;
    unsigned char *mac_claimed = nullptr;
    size_t mac_len = 0;
    const unsigned char *ticket = w.cursor() - (now - ticket_start);
    if (EVP_MAC_update(t.mctx, ticket, now - ticket_start) <= 0 || !w.reserve(kMaxMac, &mac) ||
        EVP_MAC_final(t.mctx, mac, &mac_len, kMaxMac) <= 0 || mac_len > kMaxMac || !w.claim(mac_len, &mac_claimed) ||
        mac_claimed != mac || !w.end_prefixed()) {
        TICKET_FAIL(s, "construct_stateless_ticket");
        return TicketResult::failed;
    }
    return TicketResult::written;
}

bool construct_stateful_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint32_t age_add, const unsigned char *nonce) {
    kvrl::PacketWriterRef w(pkt);
    if (s->session == nullptr || create_ticket_prequel(s, pkt, age_add, nonce) == 0 ||
        !w.put({s->session->session_id, s->session->session_id_length}) || !w.end_prefixed()) {
        TICKET_FAIL(s, "construct_stateful_ticket");
        return false;
    }
    return true;
}

// The TLS 1.3 work before a ticket: a session of its own with a fresh
// PSK derived for this nonce.  Its faults are raised under the
// constructor's name.
constexpr const char *kOp = "tls_construct_new_session_ticket";
bool prepare_tls13_ticket(SSL_CONNECTION *s, uint32_t *age_add, unsigned char nonce[8]) {
    using namespace kvrl::ssl;
    const EVP_MD *md = ssl_get_handshake_digest(s);
    const int hash_len = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (hash_len < 1) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__, kOp);
        return false;
    }
    if (s->sent_tickets != 0 || s->session_reused != 0) {
        SSL_SESSION *copy = ssl_session_copy(s->session, false);
        if (copy == nullptr) {
            kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, kErrSslLib, KVRL_SOURCE_FILE, __LINE__, kOp);
            return false;
        }
        SSL_SESSION_release(s->session);
        s->session = copy;
    }
    if (ssl_generate_session_id(s, s->session) == 0) {
        return false;
    }
    unsigned char age[4];
    if (RAND_bytes_ex(s->base.ctx->libctx, age, sizeof age, 0) <= 0) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__, kOp);
        return false;
    }
    *age_add = kvrl::load_be32(age);
    s->session->tlsext_tick_age_add = *age_add;
    kvrl::store_be64(nonce, s->next_ticket_nonce);
    static constexpr unsigned char kLabel[] = "resumption";
    if (tls13_hkdf_expand(s, md, tls13_secret(s, ts_resumption_master), kLabel, sizeof kLabel - 1, nonce, 8,
                          s->session->master_key, static_cast<size_t>(hash_len), 1) == 0) {
        return false;
    }
    s->session->master_key_length = static_cast<uint32_t>(hash_len);
    s->session->time = kvrl_time_now();
    ssl_session_compute_expiry(s->session);
    KVRL_FREE(s->session->alpn_selected);
    s->session->alpn_selected = nullptr;
    s->session->alpn_selected_length = 0;
    if (s->tls_state.alpn_chosen != nullptr) {
        s->session->alpn_selected =
            static_cast<unsigned char *>(KVRL_MEMDUP(s->tls_state.alpn_chosen, s->tls_state.alpn_chosen_len));
        if (s->session->alpn_selected == nullptr) {
            kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB, KVRL_SOURCE_FILE, __LINE__, kOp);
            return false;
        }
        s->session->alpn_selected_length = static_cast<uint32_t>(s->tls_state.alpn_chosen_len);
    }
    s->session->max_early_data = s->max_early_data;
    return true;
}

void count_ticket(SSL_CONNECTION *s) {
    s->sent_tickets++;
    s->next_ticket_nonce++;
    if (s->extra_tickets_pending > 0) {
        s->extra_tickets_pending--;
    }
}

}  // namespace

using namespace kvrl::srvr;

int create_ticket_prequel(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint32_t age_add, const unsigned char *tick_nonce) {
    uint64_t lifetime = s->session != nullptr ? s->session->timeout / kvrl::ssl::ns_per_second : 0;
    if (tls13(s)) {
        if (lifetime > kMaxTls13Lifetime) {
            lifetime = kMaxTls13Lifetime;
        }
    } else if (s->session_reused != 0) {
        lifetime = 0;
    }
    kvrl::PacketWriterRef w(pkt);
    // A lifetime beyond the 4-byte field goes out as its largest value,
    // not wrapped round to a short one.
    bool ok = w.put_u32(static_cast<uint32_t>(lifetime > 0xFFFFFFFFu ? 0xFFFFFFFFu : lifetime));
    if (ok && tls13(s)) {
        ok = w.put_u32(age_add) && w.put_prefixed({tick_nonce, 8}, 1);
    }
    if (!ok || !w.begin_prefixed(2)) {
        TICKET_FAIL(s, "create_ticket_prequel");
        return 0;
    }
    return 1;
}

STATEM_CONSTRUCT_RESULT tls_construct_new_session_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    SSL_CTX *tctx = session_ctx(s);
    const bool v13 = tls13(s);
    uint32_t age_add = 0;
    unsigned char nonce[8] = {};
    if (v13 && !prepare_tls13_ticket(s, &age_add, nonce)) {
        return CONSTRUCT_ERROR;
    }
    if (tctx->ticket_gen_cb != nullptr && kvrl::call_app(tctx->ticket_gen_cb, app_ssl(s), tctx->ticket_cb_arg) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    // Tickets that may carry early data are kept on the server so that each
    // is accepted once (RFC 8446 section 8).
    const bool stateful =
        v13 && ((s->options & opt_no_ticket) != 0 || (s->max_early_data > 0 && (s->options & opt_no_anti_replay) == 0));
    if (stateful) {
        if (!construct_stateful_ticket(s, pkt, age_add, nonce)) {
            return CONSTRUCT_ERROR;
        }
    } else {
        switch (construct_stateless_ticket(s, pkt, age_add, nonce)) {
        case TicketResult::failed:
            return CONSTRUCT_ERROR;
        case TicketResult::refused: {
            if (v13) {
                // Counted as sent, so that the series still ends.
                count_ticket(s);
                return CONSTRUCT_DONT_SEND;
            }
            // TLS 1.2: an empty ticket with lifetime 0 (RFC 5077
            // section 3.3).
            kvrl::PacketWriterRef w(pkt);
            if (!w.put_u32(0) || !w.put_u16(0)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return CONSTRUCT_ERROR;
            }
            return CONSTRUCT_SUCCESS;
        }
        case TicketResult::written:
        default:
            break;
        }
    }
    if (v13) {
        if (tls_construct_extensions(s, pkt, EXT_CTX_NEW_SESSION_TICKET, nullptr, 0) == 0) {
            return CONSTRUCT_ERROR;
        }
        count_ticket(s);
        ssl_cache_session_after_handshake(s, SSL_SESS_CACHE_SERVER);
    }
    return CONSTRUCT_SUCCESS;
}
