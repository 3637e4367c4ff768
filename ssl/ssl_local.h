// The records of TLS: the kind-tagged SSL base, the context, the connection
// and its state groups, the protocol method and encryption method records.
// Records other modules of ssl/ build (suites, groups, signature algorithms,
// sessions, certificate records, record layer) are declared here and defined
// by their owners.
#ifndef KOVREL_SSL_LOCAL_H
#define KOVREL_SSL_LOCAL_H

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/async.h>
#include <kovrel/ct.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ex_data.h>
#include <kovrel/lhash.h>
#include <kovrel/ssl.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/core.h"
#include "internal/packet.h"
#include "ssl_ciph.h"
#include "statem/statem_types.h"
#include "ech/ech_local.h"

#include <cstddef>
#include <cstdint>

// Records built by the other modules of ssl/.
struct TLS_GROUP_RECORD;
struct TLS_SIGALG_RECORD;
struct TLS_PROVIDER_SIGALG;
struct SSL_CERT;
struct SSL_CERT_KEY_SLOT;
struct SSL_CLIENT_HELLO_RECORD;
struct SSL_CONF_STATE;
struct SSL_ECH_STATE;
struct KVRL_RECORD_LAYER_METHOD;
struct KVRL_RECORD_LAYER;
struct DTLS_CONN_STATE;
struct DTLS_RLAYER_STATE;
struct DTLS_RECORD_RX;
struct DTLS_CONN_STATE;
struct SSL_QUIC_TLS;
struct KVRL_QUIC_TOKEN_STORE;
struct SSL_DANE_DIGESTS;

using SSL_CONNECTION = struct ssl_connection_st;

// Ticket extension data set by the application: the length and the bytes,
// which follow the record in the same allocation.
struct SSL_TICKET_EXT_DATA {
    uint16_t length;
    unsigned char *data;
};

// Application callbacks, by shape.  Every call goes through the bridge
// (kvrl::call_app).
using SSL_VERIFY_CB = int (*)(int ok, X509_STORE_CTX *ctx);
using SSL_INFO_CB = void (*)(const SSL *s, int where, int value);
using SSL_MSG_CB = void (*)(int write_p, int version, int content_type, const void *buf, size_t len, SSL *s, void *arg);
using SSL_GENERIC_CB = void (*)(void);

namespace kvrl::ech {
// A client offering real ECH (a store is set); a server holding ECH keys.
bool offering(const SSL_CONNECTION *s);
bool server_keys(const SSL_CONNECTION *s);
// Server: the inner ClientHello (with its header) of an ECH offer we
// opened, which the handshake reads in place of the outer one; none
// otherwise.
const unsigned char *server_inner_hello(const SSL_CONNECTION *s, size_t *len);
// Client, ECH offer: the inner ClientHello is being written.
bool building_inner(const SSL_CONNECTION *s);
// Client: whether the inner hello offered early data, for the outer one.
void note_inner_early_data(SSL_CONNECTION *s, bool offered);
bool inner_early_data(const SSL_CONNECTION *s);
// Client: the inner ClientHello (with its header) of an undecided offer
// whose inner hello offered early data; none otherwise.
const unsigned char *client_early_hello(const SSL_CONNECTION *s, size_t *len);
}  // namespace kvrl::ech

// The connection's ECH state (zeroed with the connection) from its
// context's settings (store, outer ALPN, callback, the GREASE option): 1/0.
int kvrl_ech_conn_init(SSL_CONNECTION *sc, SSL_CTX *ctx);
// Frees what the state owns and leaves it empty.
void kvrl_ech_conn_clear(SSL_ECH_STATE *ech);
// Frees the context's store and outer ALPN list.
void ech_ctx_settings_free(SSL_CTX *ctx);

namespace kvrl::ssl {
// Certificate compression: no algorithm is available (0); the room n
// bytes may need after compression with an RFC 8879 algorithm (0 for
// other algorithms and on overflow).
int ssl_cert_comp_alg_available(int alg);
size_t ssl_cert_comp_expansion_bound(int alg, size_t n);
}  // namespace kvrl::ssl

namespace kvrl::ssl {

// Object kinds of the base record.
enum Kind : int32_t {
    kind_connection = SSL_KIND_CONNECTION,
    kind_dtls_listener = SSL_KIND_DTLS_LISTENER,
    kind_quic_connection = SSL_KIND_QUIC_CONNECTION,
    kind_quic_stream = SSL_KIND_QUIC_STREAM,
    kind_quic_listener = SSL_KIND_QUIC_LISTENER,
    kind_quic_domain = SSL_KIND_QUIC_DOMAIN,
};
constexpr int32_t kind_quic_bit = 0x80;

// Flag bits of an encryption method table.
constexpr uint32_t enc_flag_sigalgs = 0x2;
constexpr uint32_t enc_flag_sha256_prf = 0x4;
constexpr uint32_t enc_flag_dtls = 0x8;
constexpr uint32_t enc_flag_tls12_suites = 0x10;

// Flag bit of a protocol method record: not allowed in Suite B mode.
constexpr uint32_t method_flag_no_suiteb = 0x2;

// Key slots of a certificate record before the provider signature
// algorithms' own.
constexpr uint32_t builtin_key_slots = 9;

// "This library failed underneath" for the libraries whose common reason
// has no text.
constexpr unsigned long kErrSslLib = ERR_LIB_SSL | ERR_REASON_COMMON;
constexpr unsigned long kErrRandLib = ERR_LIB_RAND | ERR_REASON_COMMON;

}  // namespace kvrl::ssl

// The per-version key derivation and handshake framing table.
struct SSL_ENC_METHOD {
    int (*derive_key_block)(SSL_CONNECTION *s);
    int (*derive_master_secret)(SSL_CONNECTION *s, unsigned char *out, const unsigned char *premaster,
                                size_t premaster_len, size_t *out_len);
    int (*install_direction_keys)(SSL_CONNECTION *s, int selector);
    size_t (*compute_finished_mac)(SSL_CONNECTION *s, const char *label, size_t label_len, unsigned char *out);
    const char *client_label;
    size_t client_label_length;
    const char *server_label;
    size_t server_label_length;
    int (*map_alert)(int internal_alert);
    int (*export_keys)(SSL_CONNECTION *s, unsigned char *out, size_t out_len, const char *label, size_t label_len,
                       const unsigned char *context, size_t context_len, int use_context);
    uint32_t version_flags;
    int (*start_message)(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int message_type);
    int (*finish_message)(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int message_type);
    int (*send_message)(SSL_CONNECTION *s);
};

// The constant operation table of one protocol family, version range and
// role.
struct ssl_protocol_method_st {
    int32_t version;
    uint32_t flags;
    uint64_t disable_option;
    SSL *(*new_connection)(SSL_CTX *ctx);
    void (*free_connection)(SSL *s);
    int (*reset_connection)(SSL *s);
    int (*init_connection)(SSL *s);
    int (*clear_connection)(SSL *s);
    void (*deinit_connection)(SSL *s);
    int (*accept)(SSL *s);
    int (*connect)(SSL *s);
    int (*read)(SSL *s, void *buf, size_t len, size_t *read_count);
    int (*peek)(SSL *s, void *buf, size_t len, size_t *read_count);
    int (*write)(SSL *s, const void *buf, size_t len, size_t *written);
    int (*shutdown)(SSL *s);
    int (*renegotiate)(SSL *s);
    int (*renegotiate_check)(SSL *s, int allow_in_init);
    int (*read_bytes)(SSL *s, uint8_t type, uint8_t *received_type, unsigned char *buf, size_t len, int peek,
                      size_t *read_count);
    int (*write_bytes)(SSL *s, uint8_t type, const void *buf, size_t len, size_t *written);
    int (*dispatch_alert)(SSL *s);
    long (*ctrl)(SSL *s, int cmd, long larg, void *parg);
    long (*ctx_ctrl)(SSL_CTX *ctx, int cmd, long larg, void *parg);
    const SSL_CIPHER_SUITE *(*cipher_by_bytes)(const unsigned char *code);
    int (*cipher_to_bytes)(const SSL_CIPHER_SUITE *c, KVRL_PKT_WRITER *pkt, size_t *len);
    size_t (*pending)(const SSL *s);
    int (*cipher_count)(void);
    const SSL_CIPHER_SUITE *(*cipher_by_index)(unsigned index);
    KVRL_TIME_VALUE (*default_timeout)(void);
    const SSL_ENC_METHOD *enc;
    int (*version_query)(void);
    long (*callback_ctrl)(SSL *s, int cmd, SSL_GENERIC_CB fp);
    long (*ctx_callback_ctrl)(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp);
};

// The base record every connection-like object starts with.
struct ssl_st {
    int32_t type;  // kvrl::ssl::Kind
    SSL_CTX *ctx;  // one reference
    const SSL_PROTOCOL_METHOD *default_method;
    const SSL_PROTOCOL_METHOD *method;
    int32_t references;
    CRYPTO_LOCK *lock;
    CRYPTO_EXTRA_DATA ex_data;
};

// A key-slot kind: the key type's object id and the authentication bit of
// the suites it serves (the nine built-in kinds, and one per provider
// signature algorithm).
struct ssl_key_slot_kind {
    int32_t nid;
    uint32_t auth_mask;
};

// The ECH settings of a context (filled by the ECH module), copied into
// each new connection; empty (zeroed) with the context.
struct SSL_ECH_CTX {
    KVRL_ECHSTORE *store;       // owned
    unsigned char *outer_alpn;  // owned
    uint32_t outer_alpn_len;
    SSL_ech_cb_func callback;
};

// One record of the front end's batch: borrowed from the read instance
// until consumed.
struct SSL_RLAYER_RECORD {
    void *rechandle;
    int32_t version;
    uint8_t type;
    const unsigned char *data;
    // A record owned here (DTLS: one kept for after the handshake): the
    // copy data points into, freed once the record is consumed.
    unsigned char *owned_data;
    uint32_t length;  // bytes left
    uint32_t offset;  // bytes consumed
    uint64_t epoch;
    unsigned char seq_num[8];
};

// The record front end of a connection.
struct SSL_RLAYER {
    SSL_CONNECTION *conn;
    // A method that replaces every automatic choice (QUIC), with its
    // argument.
    const KVRL_RECORD_LAYER_METHOD *custom_method;
    void *custom_arg;
    const KVRL_RECORD_LAYER_METHOD *read_method;
    const KVRL_RECORD_LAYER_METHOD *write_method;
    KVRL_RECORD_LAYER *read_layer;
    KVRL_RECORD_LAYER *write_layer;
    // Bytes the old read instance read but did not use, for the next one.
    BIO *read_next_bio;
    uint32_t default_read_buf_len;
    int32_t read_ahead;
    // Bytes of the current write accepted by earlier calls.
    uint32_t written_so_far;
    // The start of a handshake header received while another type was
    // wanted.
    unsigned char handshake_fragment[4];
    uint32_t handshake_fragment_len;
    // A write the record layer has not finished: its length, content type
    // and buffer.
    uint32_t pending_write_total;
    uint8_t pending_write_type;
    const unsigned char *pending_write_buf;
    uint32_t warn_alert_count;
    // DTLS: the front end's epochs and kept application data (null for
    // TLS).
    DTLS_RLAYER_STATE *dtls;
    size_t (*record_padding_cb)(SSL *s, int type, size_t len, void *arg);
    void *record_padding_arg;
    uint32_t block_padding;
    uint32_t hs_padding;
    // The batch of records read in one go (pipelining).
    uint32_t record_count;
    uint32_t next_record;
    SSL_RLAYER_RECORD records[32];
};

struct SSL_NEW_KEYS;

// The key derivation's settings of a handshake (its secrets are in the
// TLS state, wiped before they are freed: kvrl::ssl::kex_state_release).
struct SSL_KEX_STATE {
    int32_t use_etm;
    // The alert a failed derivation asks the handshake to send (-1: none).
    int32_t fatal_alert;
};

// The TLS protocol state.  The protocol core adds its fields.
struct SSL_TLS_STATE {
    // 0x100 and 0x400 encrypt-then-MAC for reading and writing, 0x800
    // stateless handling; 0x2000 and 0x4000 mark use by QUIC and survive a
    // clear (statem_types.h's S3FLAG_* bits).
    uint32_t state_flags;
    int32_t alert_queue_state;      // 0 none queued, 1 queued, 2 queued and its write must be retried
    unsigned char queued_alert[2];  // level, description
    int32_t renegotiation_requested;
    int32_t renegotiations_started;      // since the connection was created
    int32_t renegotiations_since_reset;  // reset by control command 11
    int32_t app_read_state;              // 1 reading application data, 2 interrupted by a handshake
    // The verify data of the Finished messages this side sent and received
    // last.
    unsigned char own_finished_value[128];
    size_t own_finished_value_len;
    unsigned char peer_finished_value[128];
    size_t peer_finished_value_len;
    const SSL_CIPHER_SUITE *new_suite;
    EVP_PKEY *own_ephemeral_key;
    // The keys generated for the ClientHello's key shares (their groups are
    // the connection's ks_group_id).
    EVP_PKEY *key_share_keys[6];
    size_t key_share_count;
    int32_t certificate_requested;       // server: a CertificateRequest is sent in this handshake
    unsigned char *received_cert_types;  // of a received CertificateRequest, owned
    size_t received_cert_types_len;
    KOVREL_SK *received_ca_names;      // received from the peer, or null
    unsigned char *pending_key_block;  // TLS 1.0-1.2 key block; length 0: none
    size_t pending_key_block_len;
    // Pending record algorithms (one reference each on provider objects).
    const EVP_CIPHER *new_cipher_impl;
    const EVP_CIPHER *new_rn_cipher_impl;  // DTLS 1.3 record-number protection
    const EVP_MD *new_digest_impl;
    int32_t new_mac_key_type;
    size_t new_mac_secret_length;
    // Server: the client's cipher-suite bytes as received (owned), for
    // control command 110.
    unsigned char *client_hello_suites;
    size_t client_hello_suites_len;
    unsigned char *premaster_secret;  // or null
    size_t premaster_secret_len;
    unsigned char *psk_secret;  // the PSK of a TLS 1.0-1.2 PSK suite, or null
    size_t psk_secret_len;
    // CertificateVerify: our scheme and key slot; the peer's scheme.
    const TLS_SIGALG_RECORD *own_sigalg_record;
    SSL_CERT_KEY_SLOT *handshake_key_slot;
    // The peer's lists as received: signature_algorithms and
    // signature_algorithms_cert; the per-key-slot validity words.
    uint16_t *peer_sigalgs;
    size_t peer_sigalgs_len;
    uint16_t *peer_cert_sigalgs;
    size_t peer_cert_sigalgs_len;
    uint32_t *key_slot_validity;  // one word per key slot, or null
    const TLS_SIGALG_RECORD *peer_sigalg_record;
    // Server: the key-exchange and authentication kinds the key slots can
    // serve.
    uint32_t usable_kx_bits;
    uint32_t usable_auth_bits;
    int32_t handshake_min_version;
    int32_t handshake_max_version;
    unsigned char *alpn_chosen;  // the negotiated protocol, owned
    size_t alpn_chosen_len;
    unsigned char *alpn_offered;  // server: the client's list as received, owned
    size_t alpn_offered_len;
    uint8_t ecdsa_mishandling_client;
    uint8_t key_exchange_done;
    uint16_t key_exchange_group;
    EVP_PKEY *peer_ephemeral_key;
    // The peer's supported_groups as received.
    uint16_t *peer_supported_groups;
    size_t peer_supported_groups_len;
    int32_t warn_alert;
    int32_t fatal_alert;
    // Client: the kinds it leaves out.
    uint32_t disabled_kx;
    uint32_t disabled_auth;
    int32_t secure_renegotiation;
    unsigned char client_random[32];
    unsigned char server_random[32];
};

// The extension state.  The handshake and extension modules add fields.
struct SSL_EXTENSION_STATE {
    void (*debug_cb)(SSL *s, int client_server, int type, const unsigned char *data, int len, void *arg);
    void *debug_arg;
    char *hostname;
    int32_t status_type;
    KOVREL_SK *ocsp_ids;
    KOVREL_SK *ocsp_exts;
    unsigned char *ocsp_resp;
    size_t ocsp_resp_len;
    unsigned char *scts;
    uint16_t scts_len;
    uint16_t *supported_groups;
    size_t supported_groups_len;
    uint16_t *key_shares;
    size_t key_shares_len;
    uint32_t *group_tuples;
    size_t group_tuples_len;
    unsigned char *alpn;
    size_t alpn_len;
    unsigned char *npn;
    size_t npn_len;
    int32_t early_data;  // 2 accepted
    int32_t early_data_ok;
    uint8_t max_fragment_len_mode;
    int32_t status_expected;
    int32_t ticket_expected;
    int32_t cookie_ok;
    // The certificate types negotiated for each side's certificate (0
    // X.509, 2 raw public key) and how far that went: 0 not negotiated, 1
    // agreed, 2 failed.  The accepted lists are the connection's
    // client_cert_type / server_cert_type.
    uint8_t client_cert_type;
    uint8_t client_cert_type_state;
    uint8_t server_cert_type;
    uint8_t server_cert_type_state;
};

// The DANE state of a connection.
struct SSL_DANE_STATE {
    const SSL_DANE_DIGESTS *digest_table;  // the context's, once enabled
    KOVREL_SK *tlsa_records;               // enabled when it holds a record
    KOVREL_SK *extra_certs;                // of trust-anchor records, for chain building
    void *matched_record;                  // borrowed
    X509 *matched_cert;
    uint32_t usage_mask;
    int32_t match_depth;  // -1 none
    int32_t pkix_depth;   // -1 none
    uint64_t flags;
};

struct ssl_ctx_st {
    KVRL_LIB_CTX *libctx;  // borrowed
    const SSL_PROTOCOL_METHOD *method;
    KOVREL_SK *cipher_list;
    KOVREL_SK *cipher_list_sorted;
    KOVREL_SK *tls13_suite_list;
    X509_STORE *cert_store;
    KOVREL_LHASH_TABLE *sessions;
    EVP_MAC *ticket_mac;
    EVP_MD *ticket_digest;
    EVP_CIPHER *ticket_cipher;
    EVP_KDF *prf_kdf;
    uint32_t session_cache_size;
    SSL_SESSION *session_cache_head;  // borrowed
    SSL_SESSION *session_cache_tail;  // borrowed
    uint32_t session_cache_mode;
    KVRL_TIME_VALUE session_timeout;
    int (*new_session_cb)(SSL *s, SSL_SESSION *sess);
    void (*remove_session_cb)(SSL_CTX *ctx, SSL_SESSION *sess);
    SSL_SESSION *(*get_session_cb)(SSL *s, const unsigned char *id, int len, int *copy);
    int32_t stat_connect;
    int32_t stat_connect_renegotiate;
    int32_t stat_connect_good;
    int32_t stat_accept;
    int32_t stat_accept_renegotiate;
    int32_t stat_accept_good;
    int32_t stat_miss;
    int32_t stat_timeout;
    int32_t stat_cache_full;
    int32_t stat_hit;
    int32_t stat_callback_hit;
    int32_t references;
    int (*chain_verify_cb)(X509_STORE_CTX *ctx, void *arg);
    void *chain_verify_arg;
    int (*passwd_cb)(char *buf, int size, int rwflag, void *arg);
    void *passwd_cb_arg;
    int (*client_cert_cb)(SSL *s, X509 **x509, EVP_PKEY **pkey);
    int (*cookie_generate_cb)(SSL *s, unsigned char *cookie, unsigned int *len);
    int (*cookie_verify_cb)(SSL *s, const unsigned char *cookie, unsigned int len);
    int (*stateless_cookie_generate_cb)(SSL *s, unsigned char *cookie, size_t *len);
    int (*stateless_cookie_verify_cb)(SSL *s, const unsigned char *cookie, size_t len);
    CRYPTO_EXTRA_DATA ex_data;
    KOVREL_SK *extra_certs;
    KOVREL_SK *compression_methods;  // borrowed
    SSL_INFO_CB info_cb;
    KOVREL_SK *ca_names;
    KOVREL_SK *client_ca_names;
    uint64_t options;
    uint32_t mode;
    int32_t min_proto_version;
    int32_t max_proto_version;
    size_t max_cert_list;
    const SSL_CERT *cert;
    ssl_key_slot_kind *provider_key_kinds;
    size_t provider_key_kinds_len;
    int32_t read_ahead;
    SSL_MSG_CB msg_cb;
    void *msg_cb_arg;
    int32_t verify_mode;
    size_t session_id_context_length;
    unsigned char session_id_context[32];
    SSL_VERIFY_CB verify_cb;
    int (*generate_session_id_cb)(SSL *s, unsigned char *id, unsigned int *len);
    X509_VERIFY_PARAM *param;
    int32_t quiet_shutdown;
    CTLOG_STORE *ctlog_store;
    SSL_CT_VALIDATION_CB ct_policy_cb;
    void *ct_policy_arg;
    size_t split_send_fragment;
    size_t max_send_fragment;
    size_t max_pipelines;
    size_t default_read_buf_len;
    int (*client_hello_cb)(SSL *s, int *alert, void *arg);
    void *client_hello_cb_arg;
    int (*pending_conn_cb)(SSL_CTX *ctx, SSL *s, void *arg);
    void *pending_conn_cb_arg;
    int (*servername_cb)(SSL *s, int *alert, void *arg);
    void *servername_arg;
    unsigned char ticket_key_name[16];
    unsigned char *ticket_keys;  // 64 bytes on the secure heap: MAC key, then cipher key
    int (*ticket_key_cb)(SSL *s, unsigned char *key_name, unsigned char *iv, void *cctx, void *mctx, int enc);
    int (*status_cb)(SSL *s, void *arg);
    void *status_arg;
    int32_t status_type;
    uint8_t max_fragment_len_mode;
    uint16_t *supported_groups;
    size_t supported_groups_len;
    uint16_t *key_shares;
    size_t key_shares_len;
    uint32_t *group_tuples;
    size_t group_tuples_len;
    int (*alpn_select_cb)(SSL *s, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                          unsigned int inlen, void *arg);
    void *alpn_select_cb_arg;
    unsigned char *alpn;
    size_t alpn_len;
    int (*npn_advertised_cb)(SSL *s, const unsigned char **out, unsigned int *outlen, void *arg);
    void *npn_advertised_cb_arg;
    int (*npn_select_cb)(SSL *s, unsigned char **out, unsigned char *outlen, const unsigned char *in,
                         unsigned int inlen, void *arg);
    void *npn_select_cb_arg;
    unsigned char cookie_hmac_key[32];
    SSL_ECH_CTX ech;
    unsigned int (*psk_client_cb)(SSL *s, const char *hint, char *identity, unsigned int max_identity_len,
                                  unsigned char *psk, unsigned int max_psk_len);
    unsigned int (*psk_server_cb)(SSL *s, const char *identity, unsigned char *psk, unsigned int max_psk_len);
    int (*psk_find_session_cb)(SSL *s, const unsigned char *identity, size_t identity_len, SSL_SESSION **sess);
    int (*psk_use_session_cb)(SSL *s, const EVP_MD *md, const unsigned char **id, size_t *idlen, SSL_SESSION **sess);
    SSL_DANE_DIGESTS *dane_digests;
    uint8_t *dane_digest_order;
    uint8_t dane_max_matching_type;
    uint64_t dane_flags;
    KOVREL_SK *srtp_profiles;
    int (*not_resumable_cb)(SSL *s, int is_forward_secure);
    CRYPTO_LOCK *lock;
    void (*keylog_cb)(const SSL *s, const char *line);
    uint32_t max_early_data;
    uint32_t recv_max_early_data;
    size_t (*record_padding_cb)(SSL *s, int type, size_t len, void *arg);
    void *record_padding_arg;
    size_t block_padding;
    size_t hs_padding;
    int (*ticket_gen_cb)(SSL *s, void *arg);
    int (*ticket_dec_cb)(SSL *s, SSL_SESSION *ss, const unsigned char *keyname, size_t keyname_len, int status,
                         void *arg);
    void *ticket_cb_arg;
    size_t num_tickets;
    int (*allow_early_data_cb)(SSL *s, void *arg);
    void *allow_early_data_arg;
    int32_t post_handshake_auth_enabled;
    int (*async_cb)(SSL *s, void *arg);
    void *async_cb_arg;
    char *propq;
    int32_t mac_key_types[15];
    const EVP_CIPHER *cipher_impls[26];
    const EVP_MD *digest_impls[15];
    size_t mac_secret_sizes[15];
    size_t sigalg_table_len;
    size_t default_sigalg_codes_len;
    TLS_SIGALG_RECORD *sigalg_table;
    uint16_t *default_sigalg_codes;
    TLS_GROUP_RECORD *group_list;
    size_t group_list_len;
    size_t group_list_max;
    TLS_PROVIDER_SIGALG *sigalg_list;
    size_t sigalg_list_len;
    size_t sigalg_list_max;
    uint32_t disabled_enc_bits;
    uint32_t disabled_mac_bits;
    uint32_t disabled_kx_bits;
    uint32_t disabled_auth_bits;
    // Accepted certificate types (0 X.509, 2 raw public key), owned.
    unsigned char *client_cert_type;
    uint32_t client_cert_type_len;
    unsigned char *server_cert_type;
    uint32_t server_cert_type_len;
    uint64_t domain_flags;
    KVRL_QUIC_TOKEN_STORE *token_store;
};

// A TLS or DTLS connection (kind 0).
struct ssl_connection_st {
    SSL base;
    SSL *user_object;  // borrowed
    int32_t version;
    int32_t instance_version;
    BIO *rbio;
    BIO *wbio;
    BIO *buffering_bio;
    int32_t io_wait_reason;
    int (*handshake_entry)(SSL *s);
    int32_t server;
    int32_t new_session;
    int32_t quiet_shutdown;
    int32_t shutdown;
    SSL_STATEM handshake_machine;
    // 0 none, 1 a library failure, 2 a system failure (for SSL_get_error).
    int32_t error_kind;
    int32_t early_data_state;
    BUF_MEM *message_buffer;
    void *message_body;
    size_t message_bytes;
    size_t message_offset;
    uint32_t key_slot_count;
    SSL_QUIC_TLS *quic_tls;
    SSL_TLS_STATE tls_state;
    DTLS_CONN_STATE *dtls_state;
    DTLS_RECORD_RX *dtls_rx;
    // A connection made by a DTLS listener: in a processing pass's work
    // list or in the new-connection callback; in a handshake step the
    // listener runs (it never blocks then); its last step wanted to read.
    uint8_t dtls_queued;
    uint8_t dtls_driven;
    uint8_t dtls_waiting_read;
    SSL_MSG_CB msg_cb;
    void *msg_cb_arg;
    int32_t session_reused;
    X509_VERIFY_PARAM *param;
    SSL_DANE_STATE dane;
    KOVREL_SK *peer_ciphers;
    KOVREL_SK *cipher_list;
    KOVREL_SK *cipher_list_sorted;
    KOVREL_SK *tls13_suite_list;
    uint32_t mac_flags;
    unsigned char tls13_secrets[12][64];  // by kvrl::ssl::Tls13Secret
    SSL_KEX_STATE kex;
    const SSL_CERT *cert;
    // The connection's own custom extensions once it has marked or
    // registered one (a copy of the record's list, owned); null: the
    // record's list, untouched, so that the record stays shared.
    SSL_CUSTOM_EXT_LIST *custext;
    size_t session_id_context_length;
    unsigned char session_id_context[32];
    SSL_SESSION *session;
    SSL_SESSION *psk_session;
    unsigned char *psk_session_id;
    size_t psk_session_id_len;
    int (*generate_session_id_cb)(SSL *s, unsigned char *id, unsigned int *len);
    // The client's session-ticket extension callback, the session-secret
    // callback, and the ticket extension data to send (owned, or null).
    SSL_TICKET_EXT_CB ext_session_ticket_cb;
    void *ext_session_ticket_cb_arg;
    SSL_SESSION_SECRET_CB session_secret_cb;
    void *session_secret_cb_arg;
    SSL_TICKET_EXT_DATA *ticket_ext_data;
    int32_t verify_mode;
    SSL_VERIFY_CB verify_cb;
    SSL_INFO_CB info_cb;
    int32_t error;
    unsigned int (*psk_client_cb)(SSL *s, const char *hint, char *identity, unsigned int max_identity_len,
                                  unsigned char *psk, unsigned int max_psk_len);
    unsigned int (*psk_server_cb)(SSL *s, const char *identity, unsigned char *psk, unsigned int max_psk_len);
    int (*psk_find_session_cb)(SSL *s, const unsigned char *identity, size_t identity_len, SSL_SESSION **sess);
    int (*psk_use_session_cb)(SSL *s, const EVP_MD *md, const unsigned char **id, size_t *idlen, SSL_SESSION **sess);
    KOVREL_SK *verified_chain;
    int32_t verify_result;
    KOVREL_SK *ca_names;
    KOVREL_SK *client_ca_names;
    uint64_t options;
    uint32_t mode;
    int32_t min_proto_version;
    int32_t max_proto_version;
    size_t max_cert_list;
    int32_t first_packet;
    int32_t client_version;
    size_t split_send_fragment;
    size_t max_send_fragment;
    size_t max_pipelines;
    SSL_EXTENSION_STATE extension_state;
    SSL_SESSION *early_data_session;
    SSL_ECH_STATE ech;
    SSL_CLIENT_HELLO_RECORD *clienthello;  // the ClientHello being processed (server)
    SSL_CT_VALIDATION_CB ct_policy_cb;
    void *ct_policy_arg;
    KOVREL_SK *scts;  // the peer's SCTs, once collected (owned)
    int32_t scts_collected;
    SSL_CTX *cache_context;  // one reference
    KOVREL_SK *srtp_profiles;
    const void *srtp_profile;
    int32_t renegotiate;
    int32_t key_update;  // -1 none, else the KeyUpdate request to send
    int32_t post_handshake_auth_enabled;
    unsigned char *post_handshake_auth_context;
    size_t post_handshake_auth_context_len;
    EVP_MD_CTX *post_handshake_auth_digest;
    int (*not_resumable_cb)(SSL *s, int is_forward_secure);
    SSL_RLAYER record_front;
    uint64_t saved_write_sequence;
    int (*passwd_cb)(char *buf, int size, int rwflag, void *arg);
    void *passwd_cb_arg;
    ASYNC_JOB *job;            // the paused job, if any
    ASYNC_WAIT_CTX *wait_ctx;  // made on the first job, owned
    size_t async_result;
    uint32_t max_early_data;
    uint32_t recv_max_early_data;
    uint32_t early_data_count;
    size_t num_tickets;
    size_t sent_tickets;
    uint64_t next_ticket_nonce;
    int (*allow_early_data_cb)(SSL *s, void *arg);
    void *allow_early_data_arg;
    int (*async_cb)(SSL *s, void *arg);
    void *async_cb_arg;
    const TLS_SIGALG_RECORD **shared_sigalgs;
    size_t shared_sigalgs_len;
    // Accepted certificate types (0 X.509, 2 raw public key), owned.
    unsigned char *client_cert_type;
    uint32_t client_cert_type_len;
    unsigned char *server_cert_type;
    uint32_t server_cert_type_len;
    int32_t dtls13_hs_keys_installed;
    // DTLS 1.3: the epoch and record number of the last handshake or ACK
    // record read, the record the handshake acknowledges.
    uint64_t last_hs_epoch;
    uint64_t last_hs_seq;

    // ---- The handshake's state (ssl/statem) ----
    // Where the handshake keeps a value that other groups already hold
    // (extension_state, tls_state, kex), see statem_local.h.
    int32_t received_message_type;  // MT_CHANGE_CIPHER_SPEC for a ChangeCipherSpec
    size_t received_message_size;   // announced body length
    BIO *transcript_buffer;         // handshake bytes until the digest is known
    EVP_MD_CTX *transcript_digest;  // the running transcript digest
    int32_t ccs_received;
    unsigned char previous_client_finished[64];
    size_t previous_client_finished_len;
    unsigned char previous_server_finished[64];
    size_t previous_server_finished_len;
    int32_t pha_state;           // PHA_*
    int32_t cert_request_state;  // CERT_REQ_*
    int32_t cert_request_count;  // server: CertificateRequests sent
    int32_t early_data_outcome;  // EARLY_OUTCOME_*
    uint8_t early_data_unavailable;
    int32_t next_proto_seen;
    int32_t send_connection_binding;
    int32_t servername_done;
    int32_t alpn_sent;
    unsigned char *next_proto;  // the NextProtocol value, owned
    size_t next_proto_len;
    unsigned char *ext_peer_point_formats;
    size_t ext_peer_point_formats_len;
    int32_t cert_comp_alg;           // for the own Certificate, 0 none
    KVRL_TIME_VALUE msg_write_time;  // the last flight written
    KVRL_TIME_VALUE msg_read_time;   // the peer's answer read
    unsigned char sent_session_id[32];
    size_t sent_session_id_len;
    // Key shares: the keys generated for the ClientHello and their groups.
    uint16_t ks_group_id[6];  // the group of each key in tls_state.key_share_keys
    uint16_t hrr_group_candidate;
    unsigned char *ext_cookie;  // the HelloRetryRequest cookie, owned
    size_t ext_cookie_len;
    int32_t hrr_state;     // here it fills the word before tick_age_ms
    int32_t psk_kex_mode;  // 0x1 psk_ke, 0x2 psk_dhe_ke
    int32_t tick_identity;
    uint64_t tick_age_ms;
    uint8_t ticket_age_checked;
    uint8_t ticket_age_ok;
    size_t extra_tickets_pending;
    // CertificateVerify: our scheme and key slot, the peer's scheme, and the
    // transcript hash saved after the peer's Certificate.
    unsigned char cert_verify_hash[64];
    size_t cert_verify_hash_len;
    // The certificate types of a received CertificateRequest.
    // The stapled OCSP responses received, one per chain position.
    KOVREL_SK *ocsp_responses;
    // Server: the client's chain and raw public key as received.
    KOVREL_SK *received_chain;
    EVP_PKEY *received_rpk;
    int32_t in_read_app_data;  // application data arrived while reading a handshake
    // One byte per extension-table row (EXT_FLAG_*).
    uint8_t ext_sent_flags[EXT_IDX_COUNT];
    // ECH: 1 while the inner ClientHello is built or read back (the rest
    // of the construction state is in ech).
    int32_t ech_ch_depth;
    // The seed of the connection's GREASE values (RFC 8701).
    SSL_GREASE_SEED grease_seed;
    // DTLS: the handshake's fragments, flights and ACKs (ssl/statem), made
    // on first use.
    DTLS_CONN_STATE *dtls_hs;
};

namespace kvrl::ssl {

// The TLS connection of an object: the object itself for a connection, the
// handshake connection of a QUIC connection, null for every other kind (and
// for null).
SSL_CONNECTION *connection_of(SSL *s);
const SSL_CONNECTION *connection_of(const SSL *s);

inline bool is_dtls(const SSL_PROTOCOL_METHOD *m) { return (m->enc->version_flags & enc_flag_dtls) != 0; }
inline bool is_dtls(const SSL_CONNECTION *s) { return is_dtls(s->base.method); }

// Whether the method record is a TLS 1.3 (or DTLS 1.3) one; the any-version
// records are not.
bool is_tls13(const SSL_PROTOCOL_METHOD *m);
inline bool is_tls13(const SSL_CONNECTION *s) { return is_tls13(s->base.method); }

// Whether the method is one of the QUIC ones.
bool is_quic_method(const SSL_PROTOCOL_METHOD *m);

// The extra-data index under which verification contexts carry their
// connection; -1 when it cannot be had.
int verify_ctx_ex_index();

}  // namespace kvrl::ssl

// Pushes the buffering BIO in front of the write BIO for a handshake, and
// takes it out again; 1 on success (also when there is nothing to do).
int ssl_init_wbio_buffer(SSL_CONNECTION *sc);
int ssl_remove_wbio_buffer(SSL_CONNECTION *sc);

// The DTLS handshake's write layers of old epochs, kept for resending its
// last flight, get the connection's write chain as it is now (1, or 0 when
// one refused it).
int dtls1_pass_wbio_to_kept_layers(SSL_CONNECTION *s);

// ---- The record front end (ssl/record/rec_layer_s3.cpp) ----
void ssl_rlayer_init(SSL_RLAYER *rl, SSL_CONNECTION *s);
int ssl_rlayer_has_unprocessed_input(const SSL_RLAYER *rl);
int ssl_rlayer_has_processed_input(const SSL_RLAYER *rl);
// Nonzero when the read path holds the header of a handshake message and
// the records held behind it carry the whole body.
int ssl_rlayer_has_handshake_message(const SSL_RLAYER *rl);
int ssl_rlayer_has_pending_write(const SSL_RLAYER *rl);
size_t ssl3_pending_app_data(const SSL *s);
// Takes in a received alert record for the TLS and DTLS read paths, which
// consume records each their own way: 0 when the connection ends
// (close_notify, or an alert that ends it), -1 after a fatal error of ours,
// 1 to read on.  v13: the 1.3 rules, where only close_notify and
// user_canceled leave the connection up whatever their level.
// warn_level_counts: a warning-level alert is counted and consumed before
// the rules look at it, under 1.3 as well (the TLS path).  A
// no_renegotiation warning ends the connection with "no renegotiation".
using SSL_RECORD_CONSUMER = int (*)(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr, size_t n);
int ssl_take_received_alert(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr, bool v13, bool warn_level_counts,
                            SSL_RECORD_CONSUMER consume);
// Maps a record-layer code to a connection result (fatal errors raised at
// the caller's place).
int ssl_handle_rlayer_result_at(SSL_CONNECTION *s, int writing, int ret, const char *file, int line);
#define ssl_handle_rlayer_result(s, writing, ret) ssl_handle_rlayer_result_at((s), (writing), (ret), __FILE__, __LINE__)
int ssl_consume_record(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr, size_t n);
int ssl_rlayer_clear(SSL_RLAYER *rl);
int ssl_rlayer_reset(SSL_RLAYER *rl);
int ssl_rlayer_set_protocol_version(SSL_CONNECTION *s, int version);
void ssl_set_custom_record_layer(SSL_CONNECTION *s, const KVRL_RECORD_LAYER_METHOD *meth, void *arg);
// The DTLS 1.3 record-number key (key_len bytes, like the key) and its
// cipher are null for every other version.
int ssl_set_new_record_layer(SSL_CONNECTION *s, int version, int direction, int level, const unsigned char *secret,
                             size_t secret_len, const unsigned char *key, const unsigned char *snkey, size_t key_len,
                             const unsigned char *iv, size_t iv_len, const unsigned char *mackey, size_t mackey_len,
                             const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen, int mactype,
                             const EVP_MD *md, const void *comp, const EVP_MD *kdfdigest);
// Certificate transparency: the two built-in policies (permissive, and
// strict: at least one valid SCT), the move of a decoded SCT list into the
// connection's with their source recorded (the number moved, or -1), and
// the check of the client's handshake once the server's chain is verified
// (positive to go on, 0 after a fatal error).
extern "C" int ct_accept_any(const CT_POLICY_CTX *ctx, const KOVREL_SK *scts, void *arg);
extern "C" int ct_strict(const CT_POLICY_CTX *ctx, const KOVREL_SK *scts, void *arg);
extern "C" int ct_move_scts(KOVREL_SK **dst, KOVREL_SK *src, int source);
int ssl_validate_ct(SSL_CONNECTION *s);
// Asynchronous mode: whether a data-path call of the connection runs inside
// a job (the mode bit is set and the caller is not already in one), and the
// calls that run the handshake function, or an operation with or without
// data, inside the connection's job.  Each gives the operation's result,
// or -1 while the job cannot finish (with the wait reason set), 0 for an
// object without a connection.
bool ssl_runs_async(const SSL_CONNECTION *s);
int ssl_async_handshake(SSL *s);
int ssl_async_read(SSL *s, void *buf, size_t len, int (*op)(SSL *, void *, size_t, size_t *), size_t *count);
int ssl_async_write(SSL *s, const void *buf, size_t len, int (*op)(SSL *, const void *, size_t, size_t *),
                    size_t *count);
int ssl_async_op(SSL *s, int (*op)(SSL *));
int kvrl_early_data_count_ok(SSL_CONNECTION *s, size_t length, size_t overhead, int send);
int ssl3_write_bytes(SSL *s, uint8_t type, const void *buf, size_t len, size_t *written);
int ssl3_read_bytes(SSL *s, uint8_t type, uint8_t *recvd_type, unsigned char *buf, size_t len, int peek,
                    size_t *readbytes);
// Tests only: installs the given keys in both directions as a finished
// handshake would, and marks the handshake done.
struct SSL_NEW_KEYS;
int kvrl_ssl_fake_handshake(SSL *s, const SSL_NEW_KEYS *read_keys, const SSL_NEW_KEYS *write_keys);

// ---- The TLS connection operations (ssl/s3_lib.cpp) ----
int ssl3_read_app_data(SSL *s, void *buf, size_t len, size_t *readbytes);
int ssl3_peek_app_data(SSL *s, void *buf, size_t len, size_t *readbytes);
int ssl3_write_app_data(SSL *s, const void *buf, size_t len, size_t *written);
int ssl3_shutdown_connection(SSL *s);
int ssl3_request_renegotiation(SSL *s);
int ssl3_check_pending_renegotiation(SSL *s, int allow_in_handshake);
int kvrl_ssl_classify_result_internal(const SSL *s, int ret, int use_kind);
// The data-path steps under the public read, peek and write calls: 1 (or
// the method's positive result) with the count set, 0 or -1.
int ssl_read_internal(SSL *s, void *buf, size_t num, size_t *readbytes);
int ssl_peek_internal(SSL *s, void *buf, size_t num, size_t *readbytes);
int ssl_write_internal(SSL *s, const void *buf, size_t num, uint64_t flags, size_t *written);

#endif
