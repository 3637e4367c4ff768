// The session record and the routines the other modules of ssl/ use on
// sessions and on a context's session cache.
#ifndef KOVREL_SSL_SESSION_H
#define KOVREL_SSL_SESSION_H

#include "ssl_local.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ssl_session_st {
    int32_t ssl_version;
    uint32_t master_key_length;
    unsigned char early_secret[64];
    unsigned char master_key[512];
    uint32_t session_id_length;
    unsigned char session_id[32];
    uint32_t session_id_context_length;
    unsigned char session_id_context[32];
    char *psk_identity_hint;
    char *psk_identity;
    int32_t unresumable;
    int32_t is_external_psk;
    EVP_PKEY *peer_rpk;
    X509 *peer;
    KOVREL_SK *peer_certs;
    int32_t verify_result;
    KVRL_TIME_VALUE timeout;
    KVRL_TIME_VALUE time;
    KVRL_TIME_VALUE expiry;  // time + timeout, all ones on overflow
    int32_t compression_id;
    const SSL_CIPHER_SUITE *cipher;
    uint32_t cipher_code;  // 0x03000000 | the two-byte code; kept without a suite
    uint32_t kex_group;
    CRYPTO_EXTRA_DATA extra_data;
    char *tlsext_hostname;
    unsigned char *tlsext_tick;
    uint32_t tlsext_tick_length;
    uint32_t tlsext_tick_lifetime_hint;
    uint32_t tlsext_tick_age_add;
    uint32_t max_early_data;
    unsigned char *alpn_selected;
    uint32_t alpn_selected_length;
    uint8_t tlsext_max_fragment_len_mode;
    unsigned char *ticket_appdata;
    uint32_t ticket_appdata_length;
    uint32_t flags;
    SSL_CTX *owner_cache;  // borrowed: the context whose cache list holds it
    SSL_SESSION *cache_prev;
    SSL_SESSION *cache_next;
    int32_t reference_count;
};

namespace kvrl::ssl {

constexpr uint32_t session_flag_extms = 0x1;
constexpr size_t max_master_key = 512;
constexpr size_t max_session_id = 32;
constexpr KVRL_TIME_VALUE ns_per_second = 1000000000u;

// Cache mode bits of a context.
constexpr uint32_t cache_no_internal_lookup = 0x100;
constexpr uint32_t cache_no_internal_store = 0x200;
constexpr uint32_t cache_update_time = 0x400;

// The fields of a session before the cache's links and the reference
// count: what a copy takes over as it stands.
constexpr size_t session_plain_bytes = offsetof(SSL_SESSION, owner_cache);

void ssl_session_compute_expiry(SSL_SESSION *ss);

// The unresumable mark of a session other tasks may hold.  A cache sets it
// under its lock when it lets the session go; readers without that lock
// (SSL_SESSION_can_resume) read it atomically.
inline bool session_unresumable(const SSL_SESSION *ss) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(ss->unresumable)).load(std::memory_order_acquire) != 0;
}
inline void session_mark_unresumable(SSL_SESSION *ss) {
    std::atomic_ref<int32_t>(ss->unresumable).store(1, std::memory_order_release);
}

// A deep copy (the ticket only with with_ticket); null on failure, nothing
// left behind.
SSL_SESSION *ssl_session_dup_intern(const SSL_SESSION *src, bool with_ticket);
// The same with the plain fields (the first session_plain_bytes) taken
// from plain, a bitwise copy of src the caller made under the lock that
// guards them, and the owned data from src.
SSL_SESSION *session_dup_from(const SSL_SESSION &plain, const SSL_SESSION *src, bool with_ticket);
// ssl_session_dup_intern, then resumable again and no longer an external PSK.
SSL_SESSION *ssl_session_copy(const SSL_SESSION *src, bool with_ticket);

// Gives the session the peer's chain (its first certificate becomes the
// peer, the rest the chain), the raw key and the verification result; the
// session takes over all of them.
void ssl_session_install_peer(SSL_SESSION *ss, KOVREL_SK *chain, EVP_PKEY *rpk, int32_t verify_result);

// The hash and equality of the session table: the first four id bytes
// little-endian; equal version, id length and id bytes.
uint32_t ssl_session_hash(const void *ss);
int ssl_session_compare(const void *stored, const void *key);

// Puts the session into the context's list by expiry (latest at the head)
// and takes it out again; both under the context's lock.
void ssl_session_list_insert(SSL_CTX *ctx, SSL_SESSION *ss);
void ssl_session_list_unlink(SSL_CTX *ctx, SSL_SESSION *ss);

// The cached session with this id for the connection's version, with a
// reference for the caller (through the get-session callback when the
// cache has none); null otherwise.
SSL_SESSION *ssl_session_cache_lookup(SSL_CONNECTION *sc, const unsigned char *id, size_t id_len);

// A connection's session may be held by others too (a cache, the
// application, other connections resuming it), who only read it; a
// connection that must record something in it works on its own copy.
// session_dup_shared copies such a session, its plain fields read under the
// session context's lock (under which its cache changes them).
// session_to_write gives the connection's session, replaced by such a copy
// first when others hold it; null when the copy failed.
SSL_SESSION *session_dup_shared(SSL_CONNECTION *sc, const SSL_SESSION *src, bool with_ticket);
SSL_SESSION *session_to_write(SSL_CONNECTION *sc);

// Evicts the connection's session from its session context when the
// connection ends without a proper shutdown: 1 when evicted.
int ssl_evict_bad_session(SSL_CONNECTION *sc);

// The suite records, through the suite table's module.
uint32_t suite_id(const SSL_CIPHER_SUITE *c);
const char *suite_name(const SSL_CIPHER_SUITE *c);
const SSL_CIPHER_SUITE *suite_by_id(uint32_t id);

// The generator used when no callback is installed: random bytes of the
// connection's library context, drawn again while they collide with a
// cached id (ten draws at most); 1, or 0.
int ssl_default_session_id_generator(SSL *s, unsigned char *id, unsigned int *len);

// The context whose cache, ticket keys and session callbacks a connection
// uses: its session context when it has one.
inline SSL_CTX *session_context(const SSL_CONNECTION *sc) {
    return sc->cache_context != nullptr ? sc->cache_context : sc->base.ctx;
}

// The largest plaintext of a record this connection sends: the maximum
// fragment length agreed with the peer (RFC 6066: code 1 to 4 gives 512,
// 1024, 2048 or 4096 bytes) decides; without one, the connection's own
// maximum send fragment.  Inline: every record write asks.
inline uint32_t ssl_effective_max_fragment(const SSL_CONNECTION *s) {
    const unsigned code = s->session != nullptr ? s->session->tlsext_max_fragment_len_mode : 0;
    if (code >= 1 && code <= 4) {
        return uint32_t{512} << (code - 1);
    }
    return static_cast<uint32_t>(s->max_send_fragment);
}

// The length records are split into: an agreed maximum fragment length
// below the split send fragment, else the smaller of the maximum and the
// split send fragment.
inline uint32_t ssl_effective_split_fragment(const SSL_CONNECTION *s) {
    const unsigned code = s->session != nullptr ? s->session->tlsext_max_fragment_len_mode : 0;
    if (code >= 1 && code <= 4 && (size_t{512} << (code - 1)) < s->split_send_fragment) {
        return uint32_t{512} << (code - 1);
    }
    return static_cast<uint32_t>(s->max_send_fragment < s->split_send_fragment ? s->max_send_fragment
                                                                               : s->split_send_fragment);
}

}  // namespace kvrl::ssl

// ---- New and resumed sessions (the handshake's calls) ----

// Gives the connection a fresh session (lifetime from the session context
// or the method, the connection's id context and version); with make_id a
// session id as well, except in (D)TLS 1.3, whose ids stay empty.  1, or 0
// after a fatal error.
int ssl_get_new_session(SSL_CONNECTION *s, int make_id);
// Fills the session's id through the generator (connection's, session
// context's, or the default): 32 bytes offered, 1-32 accepted, none that the
// cache holds already; empty when a ticket is to be sent.  1, or 0 after a
// fatal error.
int ssl_generate_session_id(SSL_CONNECTION *s, SSL_SESSION *ss);
// The server's resumption choice for a ClientHello: a TLS 1.3 PSK, a
// ticket, or the cache by session id.  1 resumed (the session is the
// connection's), 0 not resumed, -1 after a fatal error.
int ssl_get_prev_session(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello);
// After a handshake (both sides) and around TLS 1.3 NewSessionTicket: puts
// the session into the session context's cache and hands it to the
// new-session callback as the cache modes say (side: SSL_SESS_CACHE_CLIENT
// or _SERVER), and purges expired sessions every 255th handshake of the
// side.  Failures are not reported.
void ssl_cache_session_after_handshake(SSL_CONNECTION *s, int side);

// ---- Session tickets ----

// What opening a ticket gave.  0 and 1 are fatal for the caller; 2 to 4
// yield no session.
enum SSL_TICKET_STATUS : int {
    SSL_TICKET_FATAL_ERR_MALLOC = 0,
    SSL_TICKET_FATAL_ERR_OTHER = 1,
    SSL_TICKET_NONE = 2,
    SSL_TICKET_EMPTY = 3,
    SSL_TICKET_NO_DECRYPT = 4,
    SSL_TICKET_SUCCESS = 5,
    SSL_TICKET_SUCCESS_RENEW = 6,
};

// Checks, decrypts and decodes a ticket (key name, IV, encrypted session,
// MAC), then lets the decrypt-ticket callback overrule the outcome.  For
// statuses 5 and 6 *psess is the caller's session (with the client's
// session id when one was sent), else null.  CT: the MAC is compared in
// constant time; the ticket's length and key name are public.
SSL_TICKET_STATUS tls_open_session_ticket(SSL_CONNECTION *s, const unsigned char *tick, size_t tick_len,
                                          const unsigned char *sess_id, size_t sess_id_len, SSL_SESSION **psess);
// The session_ticket extension of a TLS 1.0-1.2 ClientHello opened: 2 when
// there is none or tickets are not allowed.
SSL_TICKET_STATUS tls_session_from_client_ticket(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello,
                                                 SSL_SESSION **psess);

// One owned MAC operation made from the context's prefetched HMAC.
struct SSL_MAC_WRAPPER {
    EVP_MAC_CTX *ctx;
};
SSL_MAC_WRAPPER *ssl_mac_wrapper_create(SSL_CTX *ctx);
void ssl_mac_wrapper_destroy(SSL_MAC_WRAPPER *w);
int ssl_mac_wrapper_init(SSL_MAC_WRAPPER *w, const unsigned char *key, size_t key_len, const char *digest);
int ssl_mac_wrapper_update(SSL_MAC_WRAPPER *w, const unsigned char *data, size_t len);
int ssl_mac_wrapper_final(SSL_MAC_WRAPPER *w, unsigned char *out, size_t *out_len, size_t out_size);
size_t ssl_mac_wrapper_size(const SSL_MAC_WRAPPER *w);
EVP_MAC_CTX *ssl_mac_wrapper_get0_ctx(SSL_MAC_WRAPPER *w);

#endif
