// The session record and the routines the other modules of ssl/ use on
// sessions and on a context's session cache.
#ifndef KOVREL_SSL_SESSION_H
#define KOVREL_SSL_SESSION_H

#include "ssl_local.h"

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

void session_compute_expiry(SSL_SESSION *ss);

// A deep copy (the ticket only with with_ticket); null on failure, nothing
// left behind.
SSL_SESSION *session_dup(const SSL_SESSION *src, bool with_ticket);
// session_dup, then resumable again and no longer an external PSK.
SSL_SESSION *session_copy(const SSL_SESSION *src, bool with_ticket);

// Gives the session the peer's chain (its first certificate becomes the
// peer, the rest the chain), the raw key and the verification result; the
// session takes over all of them.
void session_install_peer(SSL_SESSION *ss, KOVREL_SK *chain, EVP_PKEY *rpk, int32_t verify_result);

// The hash and equality of the session table: the first four id bytes
// little-endian; equal version, id length and id bytes.
uint32_t session_hash(const void *ss);
int session_cmp(const void *stored, const void *key);

// Puts the session into the context's list by expiry (latest at the head)
// and takes it out again; both under the context's lock.
void session_list_insert(SSL_CTX *ctx, SSL_SESSION *ss);
void session_list_unlink(SSL_CTX *ctx, SSL_SESSION *ss);

// The cached session with this id for the connection's version, with a
// reference for the caller (through the get-session callback when the
// cache has none); null otherwise.
SSL_SESSION *session_cache_lookup(SSL_CONNECTION *sc, const unsigned char *id, size_t id_len);

// Evicts the connection's session from its session context when the
// connection ends without a proper shutdown: 1 when evicted.
int evict_bad_session(SSL_CONNECTION *sc);

// The suite records, through the suite table's module.
uint32_t suite_id(const SSL_CIPHER_SUITE *c);
const char *suite_name(const SSL_CIPHER_SUITE *c);
const SSL_CIPHER_SUITE *suite_by_id(uint32_t id);

}  // namespace kvrl::ssl

#endif
