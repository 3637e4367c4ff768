// DTLS connection support (see d1_lib.h): the DTLS state's life, the
// DTLS control commands, the retransmission timer, the MTU and the
// listener cookies.
#include "d1_lib.h"
#include "d1_listener.h"
#include "dtls_record_rx.h"

#include "ssl_ciph_impl.h"
#include "ssl_ctrl.h"
#include "ssl_session.h"
#include "statem/statem_dtls.h"
#include "statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/sockets.h"
#include "internal/threads.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

constexpr uint32_t kInitialTimeoutUs = 1000000;
constexpr uint32_t kMaxTimeoutUs = 60000000;  // RFC 6347 section 4.2.4.1: at least 60 s
constexpr uint32_t kMaxTimeouts = 12;
constexpr KVRL_TIME_VALUE kExpiredSlack = 15000000;  // 15 ms
constexpr KVRL_TIME_VALUE kNanosPerSecond = 1000000000;
constexpr KVRL_TIME_VALUE kMaxTime = ~KVRL_TIME_VALUE{0};
constexpr uint64_t kCookieLifetimeSeconds = 60;
constexpr long kMinMtu = 208;      // SSL_CTRL_SET_MTU refuses less
constexpr long kMinLinkMtu = 256;  // and the link MTU less than this

// DTLS controls.
constexpr int kCtrlSetMtu = 17;
constexpr int kCtrlGetTimeout = 73;
constexpr int kCtrlHandleTimeout = 74;
constexpr int kCtrlSetLinkMtu = 120;
constexpr int kCtrlGetLinkMinMtu = 121;
constexpr int kDgramQueryMtu = 40;

SSL *app_of(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

// A deadline as the datagram BIO's {seconds, microseconds} pair,
// microseconds rounded up.
kvrl_sock_timeval as_timeval(KVRL_TIME_VALUE t) {
    kvrl_sock_timeval tv{};
    if (t == 0) {
        return tv;
    }
    uint64_t sec = t / kNanosPerSecond;
    uint64_t usec = (t % kNanosPerSecond + 999) / 1000;
    if (usec >= 1000000) {
        ++sec;
        usec -= 1000000;
    }
    if (t > kMaxTime - 999 || sec > 0x7FFFFFFF) {
        sec = 0x7FFFFFFF;
        usec = 999999;
    }
    tv.tv_sec = static_cast<int32_t>(sec);
    tv.tv_usec = static_cast<int32_t>(usec);
    return tv;
}

void tell_read_bio(SSL_CONNECTION *s, KVRL_TIME_VALUE deadline) {
    if (s->rbio != nullptr) {
        kvrl_sock_timeval tv = as_timeval(deadline);
        BIO_ctrl(s->rbio, BIO_DGRAM_C_SET_NEXT_TIMEOUT, 0, &tv);
    }
}

uint32_t timer_callback(SSL_CONNECTION *s, DTLS_CONN_STATE *d, uint32_t current) {
    return kvrl::call_app(d->timer_cb, app_of(s), static_cast<unsigned int>(current));
}

}  // namespace

DTLS_CONN_STATE *dtls1_state_of(SSL_CONNECTION *s) { return s != nullptr ? s->dtls_state : nullptr; }

KVRL_TIME_VALUE dtls1_current_time(SSL_CONNECTION *s) {
    // The listener's time source is one of its settings, which another
    // task may change at any time: taken under the listener's lock, called
    // without it.  Whoever holds the lock already (a processing pass) has
    // read the time itself and asks dtls1_timer_expired_at instead.
    if (DTLS_LISTENER *l = dtls1_listener_of(s)) {
        DTLS_LISTENER_TIME_CB cb = nullptr;
        void *arg = nullptr;
        {
            kvrl::MutexLock hold(l->lock);
            cb = l->time_cb;
            arg = l->time_arg;
        }
        if (cb != nullptr) {
            return kvrl::call_app(cb, arg);
        }
    }
    return kvrl_time_now();
}

// --- the retransmission timer ---

void dtls1_timer_arm(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr) {
        return;
    }
    if (d->next_timeout == 0) {
        d->timeout_duration_us = d->timer_cb != nullptr ? timer_callback(s, d, 0) : kInitialTimeoutUs;
    }
    const KVRL_TIME_VALUE now = dtls1_current_time(s);
    const KVRL_TIME_VALUE add = KVRL_TIME_VALUE{d->timeout_duration_us} * 1000;
    d->next_timeout = now > kMaxTime - add ? kMaxTime : now + add;
    tell_read_bio(s, d->next_timeout);
}

void dtls1_timer_reset_and_purge(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr) {
        return;
    }
    d->next_timeout = 0;
    d->timeout_duration_us = kInitialTimeoutUs;
    d->timeout_count = 0;
    tell_read_bio(s, 0);
    dtls1_purge_sent_messages(s, 0);
}

namespace {

// The remaining time at the time now.
int remaining_at(const DTLS_CONN_STATE *d, KVRL_TIME_VALUE now, KVRL_TIME_VALUE *left) {
    KVRL_TIME_VALUE r = d->next_timeout > now ? d->next_timeout - now : 0;
    // A timer about to run out counts as run out: the wait would be
    // shorter than the caller's own latency.
    if (r <= kExpiredSlack) {
        r = 0;
    }
    *left = r;
    return 1;
}

}  // namespace

int dtls1_timer_remaining(SSL_CONNECTION *s, KVRL_TIME_VALUE *left) {
    const DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr || d->next_timeout == 0) {
        return 0;
    }
    return remaining_at(d, dtls1_current_time(s), left);
}

int dtls1_timer_expired_at(SSL_CONNECTION *s, KVRL_TIME_VALUE now) {
    const DTLS_CONN_STATE *d = dtls1_state_of(s);
    KVRL_TIME_VALUE left = 0;
    return d != nullptr && d->next_timeout != 0 && remaining_at(d, now, &left) && left == 0 ? 1 : 0;
}

int dtls1_timer_expired(SSL_CONNECTION *s) {
    KVRL_TIME_VALUE left = 0;
    return dtls1_timer_remaining(s, &left) && left == 0 ? 1 : 0;
}

int dtls1_check_timeout_num(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr) {
        return -1;
    }
    ++d->timeout_count;
    // Repeated losses may mean the path takes less than we send: fall back
    // to the BIO's smaller MTU (RFC 6347 section 4.1.1.1).
    if (d->timeout_count > 2 && (s->options & SSL_OPTION_NO_MTU_QUERY) == 0 && s->wbio != nullptr) {
        // Compared unsigned, so a negative answer leaves the MTU alone; a 0
        // answer takes it to 0, and the next write settles it afresh
        // (dtls1_settle_mtu asks the BIO, else takes the floor).
        const unsigned long fallback =
            static_cast<unsigned long>(BIO_ctrl(s->wbio, BIO_DGRAM_C_GET_FALLBACK_MTU, 0, nullptr));
        if (fallback < d->mtu) {
            d->mtu = static_cast<uint32_t>(fallback);
        }
    }
    if (d->timeout_count > kMaxTimeouts) {
        kvrl_statem_fatal_error(s, AD_NONE, SSL_R_READ_TIMEOUT_EXPIRED);
        return -1;
    }
    return 0;
}

int dtls1_on_timer_expiry(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr || !dtls1_timer_expired(s)) {
        return 0;
    }
    if (d->timer_cb != nullptr) {
        d->timeout_duration_us = timer_callback(s, d, d->timeout_duration_us);
    } else {
        const uint64_t doubled = uint64_t{d->timeout_duration_us} * 2;
        d->timeout_duration_us = doubled > kMaxTimeoutUs ? kMaxTimeoutUs : static_cast<uint32_t>(doubled);
    }
    if (dtls1_check_timeout_num(s) < 0) {
        dtls1_timer_reset_and_purge(s);
        return -1;
    }
    dtls1_timer_arm(s);
    if (s->handshake_machine.flow == MSG_FLOW_WRITING && static_cast<int>(s->handshake_machine.write_phase) != 0) {
        return 0;  // the flight is being written: it goes out complete
    }
    return dtls1_resend_flight(s) <= 0 ? -1 : 1;
}

// A complete flight from the peer arrived: the retransmission timer stops
// and our last flight is let go, since the peer's flight answers it.
// DTLS 1.3 keeps what is not yet acknowledged, with the timer running,
// only where the peer's message answers none of ours: a post-handshake
// CertificateRequest (and the server's own, once the client's Finished
// after it came, is freed), a NewSessionTicket, a KeyUpdate.  Then the
// write keys may change: 0 when that fails.
int dtls1_handshake_flight_done(SSL_CONNECTION *s) {
    bool keep = false;
    if (kvrl::dtls::is_dtls13(s)) {
        const SSL_HANDSHAKE_STATE hs = s->handshake_machine.hand_state;
        const bool pha = s->pha_state == PHA_REQUESTED;
        if (hs == HS_SR_FINISHED && pha) {
            kvrl::dtls::purge_sent_of_type(s, MT_CERTIFICATE_REQUEST);
            keep = true;
        } else {
            keep = (hs == HS_CR_CERT_REQ && pha) || hs == HS_CR_SESSION_TICKET || hs == HS_SR_KEY_UPDATE ||
                   hs == HS_CR_KEY_UPDATE;
        }
        keep = keep && dtls1_has_unacked_messages(s) != 0;
    }
    if (keep) {
        dtls1_purge_sent_messages(s, 1);
    } else {
        dtls1_timer_reset_and_purge(s);
    }
    return dtls_finish_deferred_key_update(s);
}

void dtls13_after_handshake_keys(SSL_CONNECTION *s) {
    s->dtls13_hs_keys_installed = 1;
    // What was buffered of the peer's flight before the keys changed is
    // of the epoch just left behind.
    dtls1_purge_received_messages(s);
    // Until the peer's Finished, its alerts may still come unprotected.
    const KVRL_RECORD_LAYER_METHOD *m = s->record_front.read_method;
    if (m != nullptr && m->set_plain_alerts != nullptr && s->record_front.read_layer != nullptr) {
        m->set_plain_alerts(s->record_front.read_layer, 1);
    }
}

// --- the MTU ---

uint32_t dtls1_mtu_floor(SSL_CONNECTION *s) {
    const long overhead = s->wbio != nullptr ? BIO_ctrl(s->wbio, BIO_DGRAM_C_GET_MTU_OVERHEAD, 0, nullptr) : 0;
    return 256u - static_cast<uint32_t>(overhead > 0 ? overhead : 0);
}

int dtls1_settle_mtu(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr) {
        return 0;
    }
    if (d->link_mtu != 0) {
        const long overhead = s->wbio != nullptr ? BIO_ctrl(s->wbio, BIO_DGRAM_C_GET_MTU_OVERHEAD, 0, nullptr) : 0;
        d->mtu = d->link_mtu - static_cast<uint32_t>(overhead > 0 ? overhead : 0);
        d->link_mtu = 0;
    }
    const uint32_t floor = dtls1_mtu_floor(s);
    if (d->mtu >= floor) {
        return 1;
    }
    if ((s->options & SSL_OPTION_NO_MTU_QUERY) != 0) {
        return 0;
    }
    if (s->wbio != nullptr) {
        d->mtu = static_cast<uint32_t>(BIO_ctrl(s->wbio, kDgramQueryMtu, 0, nullptr));
        if (d->mtu >= floor) {
            return 1;
        }
    }
    d->mtu = floor;
    if (s->wbio != nullptr) {
        BIO_ctrl(s->wbio, BIO_DGRAM_C_SET_MTU, static_cast<long>(d->mtu), nullptr);
    }
    return 1;
}

// --- listener cookies ---

int dtls1_cookie_hmac(SSL_CONNECTION *s, uint64_t issued, unsigned char out[32]) {
    const DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (d == nullptr || s->base.ctx == nullptr || d->peer == nullptr) {
        return 0;
    }
    SSL_CTX *ctx = s->base.ctx;
    unsigned char input[8 + 2 + 16];
    kvrl::store_be64(input, issued);
    const unsigned short port = BIO_ADDR_rawport(d->peer);  // network order
    std::memcpy(input + 8, &port, 2);
    size_t addr_len = sizeof input - 10;
    if (BIO_ADDR_rawaddress(d->peer, nullptr, &addr_len) <= 0 || addr_len > sizeof input - 10 ||
        BIO_ADDR_rawaddress(d->peer, input + 10, &addr_len) <= 0) {
        return 0;
    }
    // The context's HMAC, fetched when it was made.
    kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(ctx->ticket_mac != nullptr ? EVP_MAC_CTX_new(ctx->ticket_mac)
                                                                               : nullptr);
    char digest[] = "SHA2-256";
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest, 0), KVRL_PARAM_make_end()};
    size_t outlen = 0;
    const bool ok =
        mctx != nullptr && EVP_MAC_init(mctx.get(), ctx->cookie_hmac_key, sizeof ctx->cookie_hmac_key, params) &&
        EVP_MAC_update(mctx.get(), input, 10 + addr_len) && EVP_MAC_final(mctx.get(), out, &outlen, 32) && outlen == 32;
    return ok ? 1 : 0;
}

namespace {

int make_cookie(SSL_CONNECTION *s, unsigned char *cookie, size_t *len) {
    const uint64_t now = dtls1_current_time(s) / kNanosPerSecond;
    unsigned char mac[32];
    if (cookie == nullptr || len == nullptr || !dtls1_cookie_hmac(s, now, mac)) {
        return 0;
    }
    kvrl::store_be64(cookie, now);
    std::memcpy(cookie + 8, mac, sizeof mac);
    KOVREL_mem_wipe(mac, sizeof mac);
    *len = kDtlsListenerCookieLength;
    return 1;
}

int check_cookie(SSL_CONNECTION *s, const unsigned char *cookie, size_t len) {
    if (cookie == nullptr || len != kDtlsListenerCookieLength) {
        return 0;
    }
    const uint64_t issued = kvrl::load_be64(cookie);
    const uint64_t now = dtls1_current_time(s) / kNanosPerSecond;
    if (now > issued && now - issued > kCookieLifetimeSeconds) {
        return 0;
    }
    unsigned char mac[32];
    if (!dtls1_cookie_hmac(s, issued, mac)) {
        return 0;
    }
    const int same = CRYPTO_mem_differ(mac, cookie + 8, sizeof mac) == 0;
    KOVREL_mem_wipe(mac, sizeof mac);
    return same ? 1 : 0;
}

}  // namespace

bool dtls_listener_issues_cookies(const SSL_CONNECTION *s, bool hello_verify) {
    const DTLS_LISTENER *l = dtls1_listener_of(s);
    const uint32_t bit = hello_verify ? DTLS_LISTENER_VALIDATE_HVR : DTLS_LISTENER_VALIDATE_COOKIE;
    return l != nullptr && (l->flags & bit) != 0;
}

int dtls_listener_cookie_for_hvr(SSL_CONNECTION *s, unsigned char *cookie, size_t *len) {
    return make_cookie(s, cookie, len);
}
int dtls_listener_cookie_for_hrr(SSL_CONNECTION *s, unsigned char *cookie, size_t *len) {
    return make_cookie(s, cookie, len);
}
int dtls_listener_check_hvr_cookie(SSL_CONNECTION *s, const unsigned char *cookie, size_t len) {
    return check_cookie(s, cookie, len);
}
int dtls_listener_check_hrr_cookie(SSL_CONNECTION *s, const unsigned char *cookie, size_t len) {
    return check_cookie(s, cookie, len);
}

// --- the state's life and the controls ---

namespace kvrl::ssl {

namespace {

// Everything the state holds of a handshake: the received and the sent
// messages (with the older write layers only they name) and the records
// still to be acknowledged.
void free_contents(SSL_CONNECTION *s, DTLS_CONN_STATE *d) {
    dtls1_purge_received_messages(s);
    dtls1_purge_sent_messages(s, 0);
    kvrl::dtls::purge_acks(d);
}

}  // namespace

int dtls1_conn_state_new(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || s->type != kind_connection) {
        return 0;
    }
    if (dtls_rlayer_state_new(&sc->record_front) == 0) {
        return 0;
    }
    if (sc->dtls_state == nullptr) {
        auto *d = static_cast<DTLS_CONN_STATE *>(KVRL_ZALLOC(sizeof(DTLS_CONN_STATE)));
        if (d == nullptr) {
            dtls_rlayer_state_free(&sc->record_front);
            return 0;
        }
        d->timeout_duration_us = kInitialTimeoutUs;
        sc->dtls_state = d;
    }
    return 1;
}

int dtls1_conn_state_reset(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    dtls_rlayer_state_clear(&sc->record_front);
    if (DTLS_CONN_STATE *d = sc->dtls_state) {
        free_contents(sc, d);
        DTLS_CONN_STATE kept{};
        kept.timer_cb = d->timer_cb;
        kept.peer = d->peer;
        kept.rx = d->rx;
        kept.listener = d->listener;
        kept.created = d->created;
        kept.blocking_mode = d->blocking_mode & DTLS_MODE_MASK;
        if ((sc->options & SSL_OPTION_NO_MTU_QUERY) != 0) {
            kept.link_mtu = d->link_mtu;
            kept.mtu = d->mtu;
        }
        kept.timeout_duration_us = kInitialTimeoutUs;
        *d = kept;
    }
    return 1;
}

void dtls1_conn_state_release(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->dtls_state == nullptr) {
        return;
    }
    DTLS_CONN_STATE *d = sc->dtls_state;
    // An accepted connection of a listener: the listener forgets its peer,
    // so that no datagram is routed to it any more.
    if (d->listener != nullptr && d->peer != nullptr && BIO_ADDR_family(d->peer) != 0) {
        dtls_listener_forget_peer(d->listener, d->peer);
    }
    free_contents(sc, d);
    if (d->rx != nullptr) {
        if (sc->dtls_rx == d->rx) {
            sc->dtls_rx = nullptr;
        }
        dtls_record_rx_free(d->rx);
        d->rx = nullptr;
    }
    // The reference an accepted connection holds (one the listener let go
    // had its link cleared first).
    if (d->listener != nullptr) {
        SSL_release(&d->listener->base);
        d->listener = nullptr;
    }
    dtls_rlayer_state_clear(&sc->record_front);
    dtls_rlayer_state_free(&sc->record_front);
    BIO_ADDR_free(d->peer);
    KOVREL_clear_free(d, sizeof *d);
    sc->dtls_state = nullptr;
}

long dtls1_control(SSL *s, int cmd, long larg, void *parg) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return 0;
    }
    DTLS_CONN_STATE *d = sc->dtls_state;
    switch (cmd) {
    case kCtrlSetMtu:
        if (d == nullptr || larg < kMinMtu) {
            return 0;
        }
        d->mtu = static_cast<uint32_t>(larg);
        return larg;
    case kCtrlGetTimeout: {
        KVRL_TIME_VALUE left = 0;
        if (parg == nullptr || !dtls1_timer_remaining(sc, &left)) {
            return 0;
        }
        const kvrl_sock_timeval tv = as_timeval(left);
        std::memcpy(parg, &tv, sizeof tv);
        return 1;
    }
    case kCtrlHandleTimeout:
        return dtls1_on_timer_expiry(sc);
    case kCtrlSetLinkMtu:
        if (d == nullptr || larg < kMinLinkMtu) {
            return 0;
        }
        d->link_mtu = static_cast<uint32_t>(larg);
        return 1;
    case kCtrlGetLinkMinMtu:
        return kMinLinkMtu;
    default:
        return ssl3_ctrl(s, cmd, larg, parg);
    }
}

}  // namespace kvrl::ssl

extern "C" {

void DTLS_set_retransmit_timer_callback(SSL *s, DTLS_timer_cb cb) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    if (sc != nullptr && sc->dtls_state != nullptr) {
        sc->dtls_state->timer_cb = cb;
    }
}

size_t DTLS_get_plaintext_mtu(const SSL *s) {
    SSL_CONNECTION *sc =
        s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(const_cast<SSL *>(s)) : nullptr;
    if (sc == nullptr || sc->dtls_state == nullptr) {
        return 0;
    }
    const SSL_CIPHER_SUITE *c = SSL_get_session_cipher(s);
    size_t mac = 0, integrity = 0, block = 0, expl = 0;
    if (c == nullptr || !ssl_suite_record_overhead(c, sc->version, &mac, &integrity, &block, &expl)) {
        return 0;
    }
    // Encrypt-then-MAC as the records read are protected now (not as
    // negotiated, which runs ahead of the keys in use).
    if ((sc->tls_state.state_flags & S3FLAG_ETM_READ) != 0) {
        expl += mac;
    } else {
        integrity += mac;
    }
    size_t header = 13;
    if (sc->version == DTLS1_3_VERSION) {
        // Records of the plaintext states keep the 13-byte header.
        static constexpr int kPlainStates[] = {0, 2, 3, 13, 15, 16, 21, 22, 23, 24, 45};
        const int state = static_cast<int>(sc->handshake_machine.hand_state);
        bool plain = false;
        for (int p : kPlainStates) {
            plain = plain || p == state;
        }
        header = plain ? 13 : 5;
        integrity += 1;  // the inner content type
    }
    const size_t mtu = sc->dtls_state->mtu;
    if (mtu <= header + expl) {
        return 0;
    }
    size_t room = mtu - header - expl;
    if (block != 0) {
        room -= room % block;
    }
    return room > integrity ? room - integrity : 0;
}

}  // extern "C"
