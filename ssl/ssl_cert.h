// The certificate and key record of contexts and connections: one key slot
// per kind of public key, the stores for the own chain and the peer's, the
// security level with its callback; the chain building of the own chain, the
// peer verification and the default security policy.
#ifndef KOVREL_SSL_CERT_H
#define KOVREL_SSL_CERT_H

#include "ssl_local.h"

// One key slot: certificate, private key, extra chain certificates and the
// serverinfo data (version-2 records) sent with this certificate.
struct SSL_CERT_KEY_SLOT {
    X509 *certificate;      // one reference, or null
    EVP_PKEY *private_key;  // one reference, or null
    KOVREL_SK *chain;       // of X509, one reference each, or null
    unsigned char *serverinfo;
    size_t serverinfo_length;
};

// One row of a context's DANE matching types, indexed by matching type:
// the digest (null: the type is disabled or full data).
struct SSL_DANE_DIGESTS {
    const EVP_MD *md;
};

struct SSL_CERT {
    SSL_CERT_KEY_SLOT *current_key;  // an element of key_slots
    EVP_PKEY *dh_params;
    EVP_PKEY *(*dh_params_cb)(SSL *s, int is_export, int keylength);
    int32_t dh_params_auto;
    uint32_t cert_flags;
    SSL_CERT_KEY_SLOT *key_slots;
    uint32_t key_slot_count;
    unsigned char *client_cert_types;
    size_t client_cert_types_length;
    uint16_t *configured_sigalgs;
    size_t configured_sigalgs_count;
    uint16_t *client_sigalgs;
    size_t client_sigalgs_count;
    SSL_CERT_CB cert_cb;
    void *cert_cb_arg;
    X509_STORE *chain_store;   // null: the context's store
    X509_STORE *verify_store;  // null: the context's store
    SSL_CUSTOM_EXT_LIST custom_exts;
    SSL_SECURITY_CB security_cb;
    int32_t security_level;
    void *security_ex;
    char *psk_identity_hint;
    int32_t reference_count;
};

namespace kvrl::ssl {

// Flags of the certificate record: strict checking and the Suite B modes
// (the two bits also go to verification as verify flags).
constexpr uint32_t cert_flag_strict = 0x1;
constexpr uint32_t cert_flag_suiteb_mask = 0x30000;

// Security operations the callback is asked about.
constexpr int secop_cipher_supported = 0x10001;
constexpr int secop_cipher_shared = 0x10002;
constexpr int secop_cipher_check = 0x10003;
constexpr int secop_curve_shared = 0x20005;
constexpr int secop_curve_check = 0x20006;
constexpr int secop_tmp_dh = 0x40007;
constexpr int secop_version = 9;
constexpr int secop_ticket = 10;
constexpr int secop_sigalg_supported = 0x5000b;
constexpr int secop_sigalg_shared = 0x5000c;
constexpr int secop_sigalg_check = 0x5000d;
constexpr int secop_sigalg_mask = 0x5000e;
constexpr int secop_compression = 15;
constexpr int secop_ee_key = 0x60010;
constexpr int secop_ca_key = 0x60011;

// Record life.  create: null below 9 slots; dup: a deep copy (null on
// failure, "X509 lib" when a chain cannot be copied); release: null
// allowed, frees at the last reference.
SSL_CERT *ssl_cert_create(uint32_t key_slots);
SSL_CERT *ssl_cert_dup(const SSL_CERT *c);
void ssl_cert_release(const SSL_CERT *c);
void ssl_cert_clear_key_slots(SSL_CERT *c);

// Key slots.  The kind for a key (and its index), by object id, or by
// index (9 and above: the context's provider kinds); null when none.
const ssl_key_slot_kind *ssl_cert_find_slot_for_key(const EVP_PKEY *pk, size_t *index, const SSL_CTX *ctx);
int ssl_cert_slot_for_nid(int nid, size_t *index, const SSL_CTX *ctx);
const ssl_key_slot_kind *ssl_cert_slot_by_index(size_t index, const SSL_CTX *ctx);
int ssl_cert_choose_by_certificate(SSL_CERT *c, const X509 *x);
// Operation 1: the first slot with certificate and key; 2: the next one.
int ssl_cert_move_current(SSL_CERT *c, int op);
void ssl_cert_store_cert_cb(SSL_CERT *c, SSL_CERT_CB cb, void *arg);
int ssl_cert_store_x509_store(SSL_CERT *c, X509_STORE *store, int chain, int ref);
int ssl_cert_read_x509_store(const SSL_CERT *c, X509_STORE **store, int chain);

// A new connection gets a deep copy of its context's record; copies of a
// connection's session id and some duplicates share the record by
// reference instead, read through the const pointers of each holder.
// Whoever changes a record first makes it its own: a record with other
// holders is copied, and the copy replaces the holder's reference, so that
// a change through a connection never reaches its context or another
// connection, and a change on a context reaches no connection made before
// it.  The record to change (the connection's when one is given, else the
// context's), or null when there is none or the copy fails.
SSL_CERT *cert_of(SSL_CONNECTION *s, SSL_CTX *ctx);
// One more holder of a record (null allowed): the record itself.
const SSL_CERT *ssl_cert_share(const SSL_CERT *c);
SSL_CERT *own_cert(SSL_CONNECTION *s);
SSL_CERT *own_cert(SSL_CTX *ctx);
// Makes a slot of the connection's record the current one; a record still
// shared is copied only when the current slot would change.  The slot may
// be given in the record before the copy.  1, or 0 when the copy fails.
int ssl_cert_select_current(SSL_CONNECTION *s, const SSL_CERT_KEY_SLOT *slot);
// The custom extensions a connection's handshake uses: its own list once
// it has one, else its record's (null without a record).
const SSL_CUSTOM_EXT_LIST *custom_exts(const SSL_CONNECTION *s);
// The connection's own custom extensions, to mark what the handshake sends
// and receives or to register in: made from the record's list on first use,
// while the record itself stays shared.  Null when there is no record or
// the copy fails.
SSL_CUSTOM_EXT_LIST *own_custom_exts(SSL_CONNECTION *s);
// Frees the connection's own list (null allowed); the record's list is
// used again.
void release_custom_exts(SSL_CONNECTION *s);
// Gives `to` a copy of `from`'s own list (none when `from` has none), in
// place of any it had.  1, or 0 when the copy fails (`to` then has none).
int copy_custom_exts(SSL_CONNECTION *to, const SSL_CONNECTION *from);

// Storing into a slot (the slot chosen by the key's type becomes current).
int ssl_set_cert(SSL_CERT *c, X509 *x, const SSL_CTX *ctx);
int ssl_set_pkey(SSL_CERT *c, EVP_PKEY *pk, const SSL_CTX *ctx);
int ssl_set_cert_and_key(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int replace);

// Chains of the current slot (the connection's record when one is given).
int ssl_cert_set0_chain(SSL_CONNECTION *s, SSL_CTX *ctx, KOVREL_SK *chain);
int ssl_cert_set_chain_copy(SSL_CONNECTION *s, SSL_CTX *ctx, KOVREL_SK *chain);
int ssl_cert_add0_chain_cert(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x);
int ssl_cert_add_chain_cert_ref(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x);
// Flags of ssl_build_cert_chain.
constexpr int build_chain_untrusted = 0x1;
constexpr int build_chain_no_root = 0x2;
constexpr int build_chain_check = 0x4;
constexpr int build_chain_ignore_error = 0x8;
constexpr int build_chain_clear_error = 0x10;
// 1 built, 2 built after an ignored verification failure, 0 failure.
int ssl_build_cert_chain(SSL_CONNECTION *s, SSL_CTX *ctx, int flags);

// Peer verification: exactly one of a non-empty chain and a raw key.  The
// verification result lands in s->verify_result; 1 good, 0 bad.
int ssl_verify_internal(SSL_CONNECTION *s, KOVREL_SK *chain, EVP_PKEY *rpk);
int ssl_verify_peer_chain(SSL_CONNECTION *s, KOVREL_SK *chain);
int ssl_verify_peer_raw_key(SSL_CONNECTION *s, EVP_PKEY *rpk);

// Security.
int ssl_security_level_min_bits(const SSL_CONNECTION *s, const SSL_CTX *ctx, int *level);
int ssl_run_security_callback(const SSL_CONNECTION *s, int op, int bits, int nid, void *other);
int ssl_ctx_run_security_callback(const SSL_CTX *ctx, int op, int bits, int nid, void *other);
int ssl_default_security_policy(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid, void *other, void *ex);
// 1, or the reason "ee key too small" / "ca key too small".
int ssl_cert_security_check(const SSL_CONNECTION *s, const SSL_CTX *ctx, X509 *x, int is_ee);
// The end-entity certificate (null: the chain's first, which is then not
// checked again as a CA) and every chain certificate: 1, or the first
// failure's reason ("internal error" without any certificate).
int ssl_chain_security_check(const SSL_CONNECTION *s, KOVREL_SK *chain, X509 *x);
// Whether session tickets may be used: not with the no-ticket option, else
// as the security callback answers.
int tls_ticket_use_allowed(const SSL_CONNECTION *s);

// 0 with "ecc cert not for signing" when the negotiating suite signs with
// ECDSA and the certificate's key may not sign; else 1.
int ssl_check_srvr_ecc_cert_and_alg(X509 *x, const SSL_CONNECTION *s);

// The serverinfo data of the key slot chosen for this handshake: 1 with the
// data, or 0 with length 0 when no slot was chosen or it has none.
int ssl_get_server_cert_serverinfo(const SSL_CONNECTION *sc, const unsigned char **data, size_t *len);

// DH domain parameters for a DHE exchange with automatic parameters, chosen
// by the strength wanted (the suite's when it has no certificate, else the
// chosen slot's key) and the security level; null when there is no key to
// measure or on failure.
EVP_PKEY *ssl_pick_dh_params(const SSL_CONNECTION *s);

// Serverinfo (version-2 records unless said): validation of data of a
// version (1 or 0), and the data of one extension type: 1 found, 0 not
// present, -1 malformed.
int ssl_serverinfo_process(unsigned int version, const unsigned char *data, size_t len, SSL_CTX *ctx);
int ssl_serverinfo_find(const unsigned char *data, size_t len, unsigned int type, const unsigned char **out,
                        size_t *out_len);

// DANE records of a connection (RFC 6698, RFC 7671).  A record is a
// kvrl::dane::tlsa_record whose data and key the connection owns.
// Validates one record and inserts it in the order verification reads
// (usage, selector, then matching-type preference, all descending): 1; 0
// for a refused record (its reason raised, the records unchanged); -1 when
// DANE is not enabled on the connection or memory runs out.
int dane_tlsa_add(SSL_CONNECTION *s, uint8_t usage, uint8_t selector, uint8_t mtype, const unsigned char *data,
                  size_t dlen);
// Adds or changes one matching type of a DANE-enabled context's digest
// table (a null digest disables it): 1, 0 for a refused type ("dane cannot
// override mtype full", "context not dane enabled"), -1 when memory runs
// out (the table stays usable).
int dane_mtype_set(SSL_CTX *ctx, const EVP_MD *md, uint8_t mtype, uint8_t ordinal);
// Frees a record made by dane_tlsa_add: its data, its key and itself.
void tlsa_record_release(void *record);
// Releases a connection's TLSA records, extra certificates and match, and
// sets the match depths back to -1 (none).
void dane_state_release(SSL_DANE_STATE &dane);

}  // namespace kvrl::ssl

#endif
