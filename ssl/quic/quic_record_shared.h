// QUIC packet-protection keys (RFC 9001 section 5): encryption levels and
// packet-number spaces, the suites, the derivation of keys, IVs and
// header-protection keys from a secret, the Initial secrets, and the key
// state of each level in one direction with its key updates (RFC 9001
// section 6).  Each record layer embeds one QUIC_ENC_LEVEL_SET.
//
// Errors go to the queue with library SSL: "passed invalid argument",
// "internal error" and "EVP lib".  Keys live in the cipher contexts; IVs
// and the next generation's secret live in the level and are wiped when
// replaced and when the level is discarded.
#pragma once

#include "quic_wire_pkt.h"

#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

// Encryption levels: the index into every per-level array.
enum : uint32_t {
    QUIC_LEVEL_INITIAL = 0,
    QUIC_LEVEL_0RTT = 1,
    QUIC_LEVEL_HANDSHAKE = 2,
    QUIC_LEVEL_1RTT = 3,
};
constexpr uint32_t QUIC_LEVEL_COUNT = 4;

// Packet-number spaces.
enum : uint32_t {
    QUIC_SPACE_INITIAL = 0,
    QUIC_SPACE_HANDSHAKE = 1,
    QUIC_SPACE_APP = 2,
};
constexpr uint32_t QUIC_SPACE_COUNT = 3;

// The space of a level; QUIC_SPACE_COUNT for another value.
uint32_t kvrl_quic_level_to_space(uint32_t level);

// Packet-protection suites.
enum : uint32_t {
    QUIC_SUITE_AES128GCM = 1,
    QUIC_SUITE_AES256GCM = 2,
    QUIC_SUITE_CHACHA20POLY1305 = 3,
};

// One row of the packet-protection suite table (quic_record_shared.cpp).
struct QUIC_SUITE {
    uint32_t id;  // QUIC_SUITE_*
    const char *cipher_name;
    const char *md_name;
    uint32_t secret_len;
    uint32_t cipher_key_len;
    uint32_t cipher_iv_len;
    uint32_t cipher_tag_len;
    uint32_t hdr_prot_key_len;
    uint32_t hdr_prot_cipher_id;  // QUIC_HP_CIPHER_*
    uint64_t confidentiality_limit;
    uint64_t integrity_limit;
};

// The suite table's columns; an unknown id gives null, 0, or 2^64 - 1 for
// the limits.
const char *kvrl_qrl_get_suite_cipher_name(uint32_t suite_id);
const char *kvrl_qrl_get_suite_md_name(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_secret_len(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_cipher_key_len(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_cipher_iv_len(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_cipher_tag_len(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_hdr_prot_key_len(uint32_t suite_id);
uint32_t kvrl_qrl_get_suite_hdr_prot_cipher_id(uint32_t suite_id);
// Packets one key may protect (RFC 9001 section 6.6).
uint64_t kvrl_qrl_get_suite_confidentiality_limit(uint32_t suite_id);
// Failed decryptions tolerated over a connection (RFC 9001 section 6.6).
uint64_t kvrl_qrl_get_suite_integrity_limit(uint32_t suite_id);

// Level states.
enum : uint8_t {
    QUIC_EL_STATE_NO_KEYS = 0,
    QUIC_EL_STATE_NORMAL = 1,
    QUIC_EL_STATE_UPDATING = 2,  // receive side: old and new key both kept
    QUIC_EL_STATE_COOLDOWN = 3,  // receive side: old key gone, next not yet derived
    QUIC_EL_STATE_DISCARDED = 4,
};

constexpr size_t QUIC_MAX_SECRET_LEN = 64;
constexpr size_t QUIC_MAX_IV_LEN = 16;

struct QUIC_ENC_LEVEL {
    QUIC_HDR_PROTECTOR hdr_protector;
    EVP_MD *md;                    // owned
    EVP_CIPHER_CTX *key_slots[2];  // owned
    KVRL_LIB_CTX *libctx;          // not owned
    const char *propq;             // not owned
    uint64_t key_epoch;            // low bit: the current key's phase
    uint64_t op_count;             // packets protected with the current key (transmit)
    uint32_t suite_id;
    uint32_t tag_length;
    uint8_t el_state;
    uint8_t is_tx;
    uint8_t ivs[2][QUIC_MAX_IV_LEN];
    uint8_t next_secret[QUIC_MAX_SECRET_LEN];  // 1-RTT only
};

struct QUIC_ENC_LEVEL_SET {
    QUIC_ENC_LEVEL el[QUIC_LEVEL_COUNT];
};

// HKDF-Extract through the "HKDF" KDF; raises nothing itself.  1 or 0.
int kvrl_quic_hkdf_extract(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const uint8_t *salt,
                           size_t salt_len, const uint8_t *ikm, size_t ikm_len, uint8_t *out, size_t out_len);

struct KVRL_QRX;
struct KVRL_QTX;

// Derives the Initial secrets of RFC 9001 section 5.2 from the client's
// first destination id and installs, at the Initial level, the receiving
// one in the receive layer qrx and the sending one in the transmit layer
// qtx (either may be null).  1 or 0.  (quic_record_util.cpp, with
// kvrl_quic_hkdf_extract.)
int quic_derive_initial_secrets(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_CONN_ID *dst_conn_id, int is_server,
                                KVRL_QRX *qrx, KVRL_QTX *qtx);

// Installs the first secret of a level.  init_key_phase_bit is 0 or 1 (1
// only at 1-RTT); md, when given, becomes the level's reference on
// success and stays the caller's on failure.  At the Initial level keys
// already in use are replaced (after a Retry); at any other level a second
// secret fails.  1 or 0.
int kvrl_qrl_enc_level_set_provide_secret(QUIC_ENC_LEVEL_SET *els, KVRL_LIB_CTX *libctx, const char *propq,
                                          uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                                          size_t secret_len, uint8_t init_key_phase_bit, int is_tx);

// One key slot from a secret: the AEAD context keyed for decryption and the
// IV.  1 or 0.
int el_build_keyslot(QUIC_ENC_LEVEL *el, const uint8_t *secret, size_t secret_len, EVP_CIPHER_CTX **cctx, uint8_t *iv,
                     size_t *iv_len);
// Builds and installs slot keyslot for target state tgt_state.  1 or 0.
int el_setup_keyslot(QUIC_ENC_LEVEL_SET *els, uint32_t level, uint8_t tgt_state, size_t keyslot, const uint8_t *secret,
                     size_t secret_len);

// Key updates at the 1-RTT level (RFC 9001 section 6).  1 or 0.
int kvrl_qrl_enc_level_set_key_update(QUIC_ENC_LEVEL_SET *els, uint32_t level);
int kvrl_qrl_enc_level_set_key_update_done(QUIC_ENC_LEVEL_SET *els, uint32_t level);
int kvrl_qrl_enc_level_set_key_cooldown_done(QUIC_ENC_LEVEL_SET *els, uint32_t level);

// Discards a level's keys for good (nothing for a level above 3).
void kvrl_qrl_enc_level_set_discard(QUIC_ENC_LEVEL_SET *els, uint32_t level);

// The level, or null above 3 or, with require_keys, outside states 1 to 3.
QUIC_ENC_LEVEL *kvrl_qrl_enc_level_set_get(QUIC_ENC_LEVEL_SET *els, uint32_t level, int require_keys);
// 0 before keys, 1 with keys, -1 when discarded.
int kvrl_qrl_enc_level_set_have_keys(QUIC_ENC_LEVEL_SET *els, uint32_t level);
// 1 when slot may hold a key of the level in state.
int kvrl_qrl_enc_level_set_keyslot_valid(QUIC_ENC_LEVEL_SET *els, uint32_t level, uint8_t state, size_t slot);
