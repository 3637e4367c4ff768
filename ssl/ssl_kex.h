// Key exchange and key derivation of TLS: ephemeral keys and shared secrets
// for every group kind, the pre-master and master secrets, the TLS 1.0-1.2
// PRF, key block, Finished and exporter, the TLS 1.3 key schedule, and the
// key-log lines handed to the application.
//
// Everything that can fail inside a handshake reports through kex_fatal,
// which is the handshake's fatal-error funnel (kvrl_statem_fatal_error);
// the exporters raise plain errors.  New keys go to the connection's
// install hook (install_record_keys), which the record front end fills.
#ifndef KOVREL_SSL_KEX_H
#define KOVREL_SSL_KEX_H

#include "ssl_local.h"

#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

// One direction's keys for a new record-layer instance.  Pointers are
// borrowed for the duration of the install call: a record layer that keeps
// them must copy (and later wipe) them.
struct SSL_NEW_KEYS {
    int32_t version;
    int32_t direction;            // 0 read, 1 write
    int32_t level;                // 1 early, 2 handshake, 3 application
    const unsigned char *secret;  // TLS 1.3 traffic secret, or null
    size_t secret_len;
    const unsigned char *key;
    size_t key_len;
    const unsigned char *iv;
    size_t iv_len;
    const unsigned char *mac_key;  // TLS 1.0-1.2, or null
    size_t mac_key_len;
    const unsigned char *sn_key;  // DTLS 1.3 record-number key, or null
    const EVP_CIPHER *sn_cipher;  // and its cipher, or null
    const EVP_CIPHER *cipher;
    size_t tag_len;
    int32_t mac_type;
    const EVP_MD *mac_md;
    const EVP_MD *kdf_md;        // TLS 1.3: the handshake digest
    int32_t allow_plain_alerts;  // write side: alerts may leave unprotected
};

namespace kvrl::ssl {

// The TLS 1.3 secrets kept in the connection's tls13_secrets rows.
enum Tls13Secret : unsigned {
    ts_early,
    ts_handshake,
    ts_master,
    ts_resumption_master,
    ts_client_finished_key,
    ts_server_finished_key,
    ts_server_finished_transcript,
    ts_handshake_traffic_transcript,
    ts_client_app_traffic,
    ts_server_app_traffic,
    ts_exporter_master,
    ts_early_exporter_master,
    ts_count,
};
static_assert(sizeof(SSL_CONNECTION::tls13_secrets) == ts_count * sizeof(SSL_CONNECTION::tls13_secrets[0]));
inline unsigned char *tls13_secret(SSL_CONNECTION *sc, Tls13Secret which) { return sc->tls13_secrets[which]; }

// Change-cipher-state selector bits (TLS 1.0-1.2 use the first four).
constexpr int cs_read = 0x001, cs_write = 0x002, cs_client = 0x010, cs_server = 0x020, cs_early = 0x040,
              cs_handshake = 0x080, cs_application = 0x100, cs_keep_epoch = 0x200;

// Wipes and frees the TLS state's key-exchange secrets and key block and
// releases the pending record algorithms.
void kex_state_release(SSL_TLS_STATE *ts);

// Records a failure inside the handshake through the handshake's funnel:
// raises the SSL error (reason, at the caller's place) and, unless the
// handshake has already failed, enters the error state with the alert to
// send (-1: none), which kex.fatal_alert keeps.  Always returns 0, for
// `return KEX_FATAL(...)`.
int kex_fatal_at(SSL_CONNECTION *sc, int alert, int reason, const char *file, int line, const char *func);
#define KEX_FATAL(sc, alert, reason) ::kvrl::ssl::kex_fatal_at((sc), (alert), (reason), __FILE__, __LINE__, __func__)
// Enters the error state when the callee has recorded its error already.
int kex_enter_error(SSL_CONNECTION *sc, int alert);

// The transcript.  Messages are buffered until the handshake digest is
// known; transcript_start begins the running digest over them (keep: the
// buffer stays); transcript_hash is the current hash, the running digest
// left as it is.
int transcript_reset(SSL_CONNECTION *sc);
int transcript_add(SSL_CONNECTION *sc, const unsigned char *data, size_t len);
int transcript_start(SSL_CONNECTION *sc, bool keep);
int transcript_hash(SSL_CONNECTION *sc, unsigned char *out, size_t outsize, size_t *outlen);

// The suite whose keys are being set up: the pending one, else the
// session's.
const SSL_CIPHER_SUITE *negotiated_suite(const SSL_CONNECTION *sc);
// The suite's digest word (byte 0 the handshake digest, byte 1 the PRF's
// index), adjusted by version; -1 without a suite.
long ssl_get_suite_algorithm_word(const SSL_CONNECTION *sc);
// The suite's handshake and PRF digests (borrowed from the context), or
// null; TLS 1.2 and later use SHA-256 where the suite names the default.
const EVP_MD *ssl_get_handshake_digest(const SSL_CONNECTION *sc);
const EVP_MD *ssl_get_prf_digest(const SSL_CONNECTION *sc);

// Releases what ssl_session_cipher_impls handed out.
void release_record_algorithms(const EVP_CIPHER *cipher, const EVP_MD *md);

}  // namespace kvrl::ssl

// ---- Key logging (NSS key-log lines through the context's callback) ----

// Formats "label hex(first) hex(secret)" and hands it to the key-log
// callback; 1, or 0 after a fatal error (no memory).  Nothing is formatted
// without a callback.
int nss_keylog_int(const char *label, SSL_CONNECTION *sc, const unsigned char *first, size_t first_len,
                   const unsigned char *secret, size_t secret_len);
int ssl_log_labelled_secret(SSL_CONNECTION *sc, const char *label, const unsigned char *secret, size_t secret_len);
int ssl_log_rsa_client_key_exchange(SSL_CONNECTION *sc, const unsigned char *encrypted, size_t encrypted_len,
                                    const unsigned char *pms, size_t pms_len);

// ---- Key exchange ----

EVP_PKEY *ssl_generate_pkey_group(SSL_CONNECTION *sc, uint16_t group_id);
EVP_PKEY *ssl_generate_param_group(SSL_CONNECTION *sc, uint16_t group_id);
EVP_PKEY *ssl_generate_key_from_params(SSL_CONNECTION *sc, EVP_PKEY *params);
int ssl_derive(SSL_CONNECTION *sc, EVP_PKEY *own, EVP_PKEY *peer, int install);
int ssl_encapsulate(SSL_CONNECTION *sc, EVP_PKEY *peer, unsigned char **ct, size_t *ct_len, int install);
int ssl_decapsulate(SSL_CONNECTION *sc, EVP_PKEY *own, const unsigned char *ct, size_t ct_len, int install);
int ssl_install_shared_secret(SSL_CONNECTION *sc, unsigned char *secret, size_t len);
int ssl_generate_master_secret(SSL_CONNECTION *sc, unsigned char *pms, size_t pms_len, int free_pms);
int ssl_make_hello_random(SSL_CONNECTION *sc, int server, unsigned char *out, size_t len, int downgrade);

// ---- TLS 1.0-1.2 key derivation ----

int tls1_PRF(SSL_CONNECTION *sc, const void *seed1, size_t seed1_len, const void *seed2, size_t seed2_len,
             const void *seed3, size_t seed3_len, const void *seed4, size_t seed4_len, const void *seed5,
             size_t seed5_len, const unsigned char *secret, size_t secret_len, unsigned char *out, size_t out_len,
             int fatal);
int tls1_setup_key_block(SSL_CONNECTION *sc);
int tls1_derive_master_secret(SSL_CONNECTION *sc, unsigned char *out, const unsigned char *pms, size_t pms_len,
                              size_t *out_len);
int tls1_change_cipher_state(SSL_CONNECTION *sc, int which);
size_t tls1_compute_finished_mac(SSL_CONNECTION *sc, const char *label, size_t label_len, unsigned char *out);
int tls1_export_keying_material(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                size_t label_len, const unsigned char *context, size_t context_len, int use_context);
int tls1_map_alert_code(int code);

// ---- TLS 1.3 key schedule ----

int tls13_hkdf_expand(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, const unsigned char *label,
                      size_t label_len, const unsigned char *data, size_t data_len, unsigned char *out, size_t out_len,
                      int fatal);
int tls13_derive_finished_key(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *secret, unsigned char *out,
                              size_t out_len);
int tls13_generate_secret(SSL_CONNECTION *sc, const EVP_MD *md, const unsigned char *prev, const unsigned char *input,
                          size_t input_len, unsigned char *out);
int tls13_derive_handshake_secret(SSL_CONNECTION *sc, const unsigned char *secret, size_t len);
int tls13_generate_master_secret(SSL_CONNECTION *sc, unsigned char *out, const unsigned char *prev, size_t ignored,
                                 size_t *out_len);
int tls13_select_record_algorithms(SSL_CONNECTION *sc);
int tls13_change_cipher_state(SSL_CONNECTION *sc, int which);
int tls13_update_key(SSL_CONNECTION *sc, int sending);
size_t tls13_final_finish_mac(SSL_CONNECTION *sc, const char *label, size_t label_len, unsigned char *out);
int tls13_map_alert_code(int code);
int tls13_keying_material_export(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                 size_t label_len, const unsigned char *context, size_t context_len, int use_context);
int tls13_early_keying_material_export(SSL_CONNECTION *sc, unsigned char *out, size_t out_len, const char *label,
                                       size_t label_len, const unsigned char *context, size_t context_len);
int tls13_save_server_finished_transcript(SSL_CONNECTION *sc);
int tls13_save_handshake_traffic_transcript(SSL_CONNECTION *sc);

#endif
