// The server's stateless HelloRetryRequest cookie.  A server that answers
// the first ClientHello with a HelloRetryRequest and then forgets the
// connection puts everything it needs to go on into the cookie the client
// echoes: the version, the group asked for, the suite, the hash of the
// first ClientHello, an application cookie and the time, under an HMAC
// keyed with the context's private cookie key.
//
// The cookie, big-endian throughout:
//   0   2  format version (1)
//   2   2  protocol version (0x0304, on DTLS 0xFEFC)
//   4   2  the group asked for (0 if none)
//   6   2  the chosen cipher suite
//   8   1  1 when the HelloRetryRequest carries a key_share
//   9   8  creation time, seconds since 1970
//   17  2  H, the length of the transcript hash, then H bytes
//   19+H 1 A, the length of the application cookie, then A bytes
//   then 32 bytes of HMAC-SHA256 over everything before them
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions_srvr"

#include "../d1_lib.h"
#include "../ssl_ciph.h"
#include "../ssl_ext_types.h"
#include "../ssl_session.h"
#include "extensions_local.h"
#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>

#include <cstring>

using kvrl::PacketReader;

namespace {

constexpr size_t kCookieMax = 4214;
constexpr size_t kHmacLen = 32;
constexpr size_t kCoveredMax = kCookieMax - kHmacLen;
constexpr uint64_t kLifetimeSeconds = 600;
constexpr size_t kHashRoom = 64;
constexpr size_t kAppCookieRoom = 4096;
constexpr size_t kAppCookieMax = 255;
constexpr uint16_t kFormat = 1;
// The rebuilt HelloRetryRequest: header, version, random, session id,
// suite, compression, extensions and the cookie at its largest.
constexpr size_t kHrrMax = 4308;

constexpr unsigned char kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                          0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                          0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The failure helpers take the line and the name of the handler that calls
// them (through the macros below), so that an error is recorded under the
// handler that found it.
int fail_at(SSL_CONNECTION *s, int alert, int reason, int line, const char *func) {
    kvrl_statem_fatal_error_at(s, alert, reason, KVRL_SOURCE_FILE, line, func);
    return 0;
}

EXT_RETURN fail_ext_at(SSL_CONNECTION *s, int alert, int reason, int line, const char *func) {
    kvrl_statem_fatal_error_at(s, alert, reason, KVRL_SOURCE_FILE, line, func);
    return EXT_RETURN_FAIL;
}

#define fail(s, alert, reason) fail_at((s), (alert), (reason), __LINE__, __func__)
#define fail_ext(s, alert, reason) fail_ext_at((s), (alert), (reason), __LINE__, __func__)

SSL *app_object(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

bool dtls(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s); }

// A connection of a validating DTLS listener, which carries the listener's
// own cookie (bound to the peer's address, fresh for a minute) as the
// application cookie unless the context has a stateless-cookie callback.
bool listener_cookies(const SSL_CONNECTION *s) { return dtls(s) && dtls_listener_issues_cookies(s, false); }

bool has_generator(const SSL_CONNECTION *s) {
    const SSL_CTX *ctx = s->base.ctx;
    return ctx->stateless_cookie_generate_cb != nullptr ||
           (dtls(s) && (ctx->cookie_generate_cb != nullptr || listener_cookies(s)));
}

bool has_verifier(const SSL_CONNECTION *s) {
    const SSL_CTX *ctx = s->base.ctx;
    return ctx->stateless_cookie_verify_cb != nullptr ||
           (dtls(s) && (ctx->cookie_verify_cb != nullptr || listener_cookies(s)));
}

uint64_t now_seconds() { return kvrl_time_now() / kvrl::ssl::ns_per_second; }

// The context whose key protects the cookies: the one sessions are kept
// in, so that a server that switched contexts on the server name still
// recognises its own cookie.
SSL_CTX *key_context(SSL_CONNECTION *s) { return s->cache_context != nullptr ? s->cache_context : s->base.ctx; }

}  // namespace

// HMAC-SHA256 under the context's cookie key.  1 with the 32 bytes in out;
// 0 with *reason telling the failure apart (an object not made, or the MAC
// itself).
int tls_cookie_hmac(SSL_CONNECTION *s, const unsigned char *data, size_t len, unsigned char out[32], int *reason) {
    SSL_CTX *kctx = key_context(s);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> key(EVP_PKEY_from_raw_private_bytes(
        kctx->libctx, "HMAC", kctx->propq, kctx->cookie_hmac_key, sizeof kctx->cookie_hmac_key));
    if (md.get() == nullptr || key.get() == nullptr) {
        *reason = ERR_R_EVP_LIB;
        return 0;
    }
    size_t n = kHmacLen;
    if (EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", kctx->libctx, kctx->propq, key.get(), nullptr) <= 0 ||
        EVP_DigestSign(md.get(), out, &n, data, len) <= 0 || n != kHmacLen) {
        *reason = ERR_R_INTERNAL_ERROR;
        return 0;
    }
    return 1;
}

// Whether the last 32 bytes of a cookie are the HMAC of the rest, compared
// in constant time.  1 match, 0 mismatch, -1 when the MAC could not be
// computed (*reason says why).
int tls_cookie_hmac_check(SSL_CONNECTION *s, const unsigned char *cookie, size_t len, int *reason) {
    if (len < kHmacLen) {
        *reason = SSL_R_LENGTH_MISMATCH;
        return -1;
    }
    unsigned char mac[kHmacLen];
    if (tls_cookie_hmac(s, cookie, len - kHmacLen, mac, reason) == 0) {
        KOVREL_mem_wipe(mac, sizeof mac);
        return -1;
    }
    const int differ = CRYPTO_mem_differ(mac, cookie + len - kHmacLen, kHmacLen);
    KOVREL_mem_wipe(mac, sizeof mac);
    return differ == 0 ? 1 : 0;
}

EXT_RETURN tls_construct_stoc_cookie(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const bool generator = has_generator(s);
    if (tls_stateless_hrr_wanted(s) == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (!generator) {
        return fail_ext(s, AD_INTERNAL_ERROR, SSL_R_NO_COOKIE_CALLBACK_SET);
    }
    const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
    if (suite == nullptr) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    kvrl::PacketWriterRef w(pkt);
    size_t code_len = 0;
    unsigned char *room = nullptr;
    w.put_u16(TLSEXT_TYPE_cookie);
    auto body = w.prefixed(2);
    auto whole = w.prefixed(2);
    const size_t start = w.total();
    if (!w.reserve(kCookieMax, &room)) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    unsigned char *const cookie = room;
    const bool key_share = s->tls_state.peer_ephemeral_key == nullptr && s->tls_state.key_exchange_group != 0;
    w.put_u16(kFormat);
    w.put_u16(dtls(s) ? DTLS1_3_VERSION : TLS1_3_VERSION);
    w.put_u16(s->tls_state.key_exchange_group);
    if (!w.ok() || s->base.method->cipher_to_bytes(suite, pkt, &code_len) == 0) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    w.put_u8(key_share ? 1 : 0);
    w.put_u64(now_seconds());
    auto hash = w.prefixed(2);
    if (!w.reserve(kHashRoom, &room)) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The transcript so far is the first ClientHello; it travels as its
    // hash, so the raw buffer goes.
    size_t hash_len = 0;
    if (ssl3_digest_cached_records(s, 0) == 0 || ssl_handshake_hash(s, room, kHashRoom, &hash_len) == 0) {
        return EXT_RETURN_FAIL;
    }
    unsigned char *claimed = nullptr;
    if (!w.claim(hash_len, &claimed) || claimed != room || !hash.close()) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    auto app_cookie = w.prefixed(1);
    if (!w.reserve(kAppCookieRoom, &room)) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    SSL_CTX *ctx = s->base.ctx;
    size_t app_len = 0;
    bool generated = false;
    // A listener's connection carries the listener's own cookie, which
    // proves the peer's address to it, in place of the DTLS hooks.
    if (ctx->stateless_cookie_generate_cb != nullptr) {
        generated = kvrl::call_app(ctx->stateless_cookie_generate_cb, app_object(s), room, &app_len) != 0;
    } else if (listener_cookies(s)) {
        generated = dtls_listener_cookie_for_hrr(s, room, &app_len) != 0 && app_len <= kAppCookieMax;
    } else if (dtls(s) && ctx->cookie_generate_cb != nullptr) {
        unsigned int n = 0;
        generated = kvrl::call_app(ctx->cookie_generate_cb, app_object(s), room, &n) != 0 && n <= kAppCookieMax;
        app_len = n;
    }
    if (!generated) {
        return fail_ext(s, AD_INTERNAL_ERROR, SSL_R_COOKIE_GEN_CALLBACK_FAILURE);
    }
    // A generator that claims more than the 1-byte length can carry makes
    // the close fail.
    if (app_len > kAppCookieRoom || !w.claim(app_len, &claimed) || claimed != room || !app_cookie.close()) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const size_t total = w.total();
    if (!w.reserve(kHmacLen, &room)) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const size_t covered = total - start;
    if (covered > kCoveredMax) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    int reason = ERR_R_INTERNAL_ERROR;
    if (tls_cookie_hmac(s, cookie, covered, room, &reason) == 0) {
        return fail_ext(s, AD_INTERNAL_ERROR, reason);
    }
    if (!w.claim(kHmacLen, &claimed) || claimed != cookie + covered || !whole.close() || !body.close()) {
        return fail_ext(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return EXT_RETURN_SENT;
}

namespace {

// The HelloRetryRequest this server sent for the cookie, written again
// byte for byte, so that the transcript can take it.
bool rebuild_hrr(SSL_CONNECTION *s, const PacketReader &cookie, bool key_share, uint16_t group, unsigned char *out,
                 size_t *out_len) {
    kvrl::PacketWriter w;
    if (!w.init_fixed({out, kHrrMax})) {
        return false;
    }
    // DTLS: the rest of the 12-byte header, which the DTLS 1.3 transcript
    // leaves out.
    size_t code_len = 0;
    w.put_u8(MT_SERVER_HELLO);
    auto message = w.prefixed_after(3, dtls(s) ? 8 : 0);
    if (!w.ok()) {
        return false;
    }
    // The session id echo as the ServerHello writer puts it: none on DTLS.
    const size_t sid_len = dtls(s) ? 0 : s->sent_session_id_len;
    w.put_u16(dtls(s) ? DTLS1_2_VERSION : TLS1_2_VERSION);
    w.put(kHrrRandom);
    w.put_u8(static_cast<uint8_t>(sid_len));
    w.put({s->sent_session_id, sid_len});
    if (!w.ok() || s->base.method->cipher_to_bytes(s->tls_state.new_suite, w.raw(), &code_len) == 0) {
        return false;
    }
    w.put_u8(0);
    {
        auto exts = w.prefixed(2);
        w.put_u16(TLSEXT_TYPE_supported_versions);
        w.put_u16(2);
        w.put_u16(static_cast<uint16_t>(s->version));
        if (key_share) {
            w.put_u16(TLSEXT_TYPE_key_share);
            w.put_u16(2);
            w.put_u16(group);
        }
        w.put_u16(TLSEXT_TYPE_cookie);
        auto ext = w.prefixed(2);
        auto c = w.prefixed(2);
        w.put({cookie.data(), cookie.remaining()});
        c.close();
        ext.close();
        exts.close();
    }
    if (!message.close()) {
        return false;
    }
    *out_len = w.total();
    return w.ok() && w.finish();
}

}  // namespace

int tls_parse_ctos_cookie(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!has_verifier(s) || tls_stateless_hrr_wanted(s) == 0) {
        return 1;
    }
    PacketReader r(*pkt), cookie;
    if (!r.whole_prefixed(2, cookie) || cookie.remaining() < kHmacLen) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // The MAC first: nothing of a cookie this context did not make is
    // looked at.
    int reason = ERR_R_INTERNAL_ERROR;
    const int match = tls_cookie_hmac_check(s, cookie.data(), cookie.remaining(), &reason);
    if (match < 0) {
        return fail(s, AD_INTERNAL_ERROR, reason);
    }
    if (match == 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH);
    }
    PacketReader data = cookie;
    uint16_t format = 0, version = 0, group = 0;
    if (!data.get_u16(format)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (format != kFormat) {
        return 1;  // a format this server does not write: as if absent
    }
    if (!data.get_u16(version)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (version != (dtls(s) ? DTLS1_3_VERSION : TLS1_3_VERSION)) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_PROTOCOL_VERSION_NUMBER);
    }
    uint8_t code[2] = {};
    if (!data.get_u16(group) || !data.copy(code)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    const SSL_CIPHER_SUITE *suite = ssl_lookup_cipher_by_bytes(&s->base, code, 0);
    if (suite == nullptr || suite != s->tls_state.new_suite) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_CIPHER);
    }
    uint8_t key_share = 0;
    uint64_t made = 0;
    PacketReader hash, app;
    if (!data.get_u8(key_share) || !data.get_u64(made) || !data.get_prefixed(2, hash) || !data.get_prefixed(1, app) ||
        data.remaining() != kHmacLen) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    const uint64_t now = now_seconds();
    if (made > now || now - made > kLifetimeSeconds) {
        return 1;  // stale: the ClientHello is taken as one without a cookie
    }
    SSL_CTX *ctx = s->base.ctx;
    bool accepted = false;
    if (ctx->stateless_cookie_verify_cb != nullptr) {
        accepted = kvrl::call_app(ctx->stateless_cookie_verify_cb, app_object(s), app.data(), app.remaining()) != 0;
    } else if (listener_cookies(s)) {
        accepted = dtls_listener_check_hrr_cookie(s, app.data(), app.remaining()) != 0;
    } else if (dtls(s) && ctx->cookie_verify_cb != nullptr) {
        accepted = kvrl::call_app(ctx->cookie_verify_cb, app_object(s), app.data(),
                                  static_cast<unsigned int>(app.remaining())) != 0;
    }
    if (!accepted) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH);
    }
    unsigned char hrr[kHrrMax];
    size_t hrr_len = 0;
    if (!rebuild_hrr(s, cookie, key_share == 1, group, hrr, &hrr_len)) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (create_synthetic_message_hash(s, hash.data(), hash.remaining(), hrr, hrr_len) == 0) {
        return 0;
    }
    s->hrr_state = HRR_RECEIVED;
    if (key_share == 1) {
        s->tls_state.key_exchange_group = group;
    }
    s->extension_state.cookie_ok = 1;
    if (DTLS_CONN_STATE *d = dtls1_state_of(s)) {
        d->cookie_verified = 1;
    }
    return 1;
}
