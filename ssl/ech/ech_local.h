// Encrypted Client Hello inside the library: the key store's records and
// the operations the connection calls and the handshake share.
#ifndef KOVREL_SSL_ECH_LOCAL_H
#define KOVREL_SSL_ECH_LOCAL_H

#include <kovrel/ssl_ech.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ssl_connection_st;

// One extension of an ECHConfig.
struct KVRL_ECHSTORE_EXT {
    uint16_t type = 0;
    uint16_t len = 0;
    unsigned char *val = nullptr;  // owned; none when len is 0
};

// One ECHConfig with, on a server, its HPKE private key.  Made, copied
// and freed only by the store's functions below.
struct KVRL_ECHSTORE_ENTRY {
    uint16_t version = 0;
    char *public_name = nullptr;  // owned
    uint32_t pub_len = 0;
    unsigned char *pub = nullptr;  // owned; none when the configuration carried no key
    uint32_t nsuites = 0;
    KVRL_HPKE_SUITE_IDS *suites = nullptr;  // owned; all with the configuration's KEM
    uint8_t max_name_length = 0;
    uint8_t config_id = 0;
    KOVREL_SK *exts = nullptr;     // of KVRL_ECHSTORE_EXT in wire order, or none
    int64_t loadtime = 0;          // seconds since 1970
    EVP_PKEY *keyshare = nullptr;  // one counted reference, or none
    int32_t for_retry = 0;
    uint32_t encoded_len = 0;
    unsigned char *encoded = nullptr;  // owned: the ECHConfig as on the wire, without the list length
};

struct kvrl_echstore_st {
    KOVREL_SK *entries = nullptr;    // of KVRL_ECHSTORE_ENTRY; made with the first entry
    KVRL_LIB_CTX *libctx = nullptr;  // borrowed
    char *propq = nullptr;           // owned, or none
};

// A copy of the entry (its private key shared by reference), none on
// failure; and its release (none allowed).
KVRL_ECHSTORE_ENTRY *kvrl_echstore_entry_dup(const KVRL_ECHSTORE_ENTRY *orig);
void kvrl_echstore_entry_free(KVRL_ECHSTORE_ENTRY *ee);

namespace kvrl::ech {

// The store's entries (a store without any has 0) and the one at i (none
// outside the entries).
inline int entry_count(const KVRL_ECHSTORE *es) {
    return es != nullptr && es->entries != nullptr ? KOVREL_sk_count(es->entries) : 0;
}
inline KVRL_ECHSTORE_ENTRY *entry_at(const KVRL_ECHSTORE *es, int i) {
    return es != nullptr ? static_cast<KVRL_ECHSTORE_ENTRY *>(KOVREL_sk_get(es->entries, i)) : nullptr;
}
// The extension at i of an entry (none outside them).
inline int ext_count(const KVRL_ECHSTORE_ENTRY &e) { return e.exts != nullptr ? KOVREL_sk_count(e.exts) : 0; }
inline const KVRL_ECHSTORE_EXT *ext_at(const KVRL_ECHSTORE_ENTRY &e, int i) {
    return static_cast<const KVRL_ECHSTORE_EXT *>(KOVREL_sk_get(e.exts, i));
}

}  // namespace kvrl::ech

struct KVRL_HPKE_CTX_RELEASER {
    void operator()(KVRL_HPKE_CTX *c) const noexcept { KVRL_HPKE_CTX_release(c); }
};

// Where the parts of a ClientHello body stand (offsets into the body; 0
// when absent), kept so the ECH steps of one hello scan it once.
struct SSL_ECH_CH_OFFSETS {
    int valid = 0;
    size_t sessid = 0;
    size_t exts = 0;
    size_t echoffset = 0;
    uint16_t echtype = 0;
    int inner = 0;  // the ECH extension's type byte
    size_t snioffset = 0;
};

struct SSL_ECH_HRR_SIGNAL {
    int valid = 0;
    uint8_t signal[8] = {};
};

// Key shares held by reference, with their groups.
struct SSL_ECH_KEY_SHARES {
    EVP_PKEY *keys[4] = {};
    uint16_t groups[4] = {};
    size_t count = 0;
};

// The ECH state of one connection: a member of the connection, zeroed
// with it (kvrl_ech_conn_init sets what starts otherwise).  Owned bytes
// carry their lengths; none is a null pointer.
struct SSL_ECH_STATE {
    KVRL_ECHSTORE *ech_store;  // the connection's own copy
    int ech_no_outer;
    char *ech_outer_name;  // client: as configured; server: as received
    unsigned char *ech_outer_alpn;
    uint32_t ech_outer_alpn_len;
    SSL_ech_cb_func ech_callback;
    char *ech_former_inner_name;  // client: the inner name set aside on refusal
    unsigned char *ech_transcript;
    uint32_t ech_transcript_len;
    unsigned char *ech_inner_hello;  // with its 4-byte header
    uint32_t ech_inner_hello_len;
    unsigned char *ech_encoded_inner;
    uint32_t ech_encoded_inner_len;
    uint32_t ech_padded_len;
    uint32_t ech_payload_len;
    uint32_t ech_payload_offset;
    // Client: the types of the inner hello's extensions that the outer
    // hello repeats (outer_extensions), in order, at most 20; and the
    // extension-table row whose constructor is running.
    uint16_t ech_outer_only[20];
    int ech_outer_only_count;
    int ech_ext_index;
    int ech_building_inner;
    int ech_attempted;
    int ech_done;
    int ech_attempted_type;
    int ech_attempted_cid;
    int ech_backend;
    int ech_psk_index;  // client: resumption identities the inner hello offered
    int ech_success;    // client: also the verdict of a HelloRetryRequest until the ServerHello
    int ech_retry_ok;
    int ech_inner_ext_seen;
    int ech_grease;  // server: -1 while undecided
    char *ech_grease_suite;
    unsigned char *ech_sent;  // client: the GREASE extension sent first
    uint32_t ech_sent_len;
    unsigned char *ech_returned;  // client: retry configurations received
    int32_t ech_returned_len;
    unsigned char *ech_enc;  // the HPKE encapsulated key
    uint32_t ech_enc_len;
    KVRL_HPKE_CTX *ech_hpke_ctx;              // client: the sender context, kept over a HelloRetryRequest
    SSL_ECH_CH_OFFSETS ech_ch_offsets;        // the last ClientHello body scanned
    SSL_ECH_HRR_SIGNAL ech_hrr_signal;        // client: the signal a HelloRetryRequest carried
    SSL_ECH_KEY_SHARES ech_saved_key_shares;  // client: the inner hello's key shares
    uint8_t ech_client_random[32];            // client: the inner random
    // Client: whether this hello's inner ClientHello offered early data.
    // The outer hello must follow it: the session's early-data flags stay
    // set from the first hello, so after a HelloRetryRequest they alone
    // would have the outer second hello offer early data that the inner
    // one (rightly) left out (RFC 8446, section 4.2.10).
    int inner_early_data;
};

namespace kvrl::ech {

// Owned bytes of the state: replaced by a copy (none for no bytes),
// extended, or freed.  false when memory ran out (the old bytes are gone
// after a failed replacement, kept after a failed extension).
bool set_bytes(unsigned char *&p, uint32_t &len, const unsigned char *src, size_t n);
bool append_bytes(unsigned char *&p, uint32_t &len, const unsigned char *src, size_t n);
void free_bytes(unsigned char *&p, uint32_t &len);
// An owned string replaced by a copy (none for none); false when memory
// ran out.
bool set_string(char *&p, const char *src);

}  // namespace kvrl::ech

namespace kvrl::ech {

constexpr size_t kMinListLength = 32;
constexpr size_t kMaxListLength = 1499;
constexpr size_t kMaxExtensionValue = 511;
constexpr size_t kMaxPublicKey = 2048;

// Client: whether GREASE ECH is to be sent.
bool grease_wanted(const ssl_connection_st *s);

// Server: an outer ECH offer that no configuration opens.
void server_cannot_open(ssl_connection_st *s);

// Client: the retry configurations of EncryptedExtensions (an
// ECHConfigList with its length).
[[nodiscard]] bool store_retry_configs(ssl_connection_st *s, std::span<const uint8_t> list);

// The ServerHello (with its header) against the acceptance signal: 1
// accepted, 0 refused, -1 failed (alert raised).
int client_accepted(ssl_connection_st *s, const unsigned char *msg, size_t msg_len);
// Hands the status text to the application's ECH callback (a client after
// acceptance, a server after each ServerHello): false when it says no.
[[nodiscard]] bool run_callback(ssl_connection_st *s);
// Server: whether every byte of the opened payload from inner_len on is
// zero (the padding after the EncodedClientHelloInner).  CT: neither the
// bytes nor inner_len leak, only the verdict.
bool zero_padding(std::span<const uint8_t> clear, size_t inner_len);
// Server: the acceptance signal written into the ServerHello just built.
[[nodiscard]] bool server_write_signal(ssl_connection_st *s, KVRL_PKT_WRITER *pkt);
// HelloRetryRequest with an accepted offer: the server writes the signal
// into the message just built (its ECH extension comes last); the client
// checks it (1 accepted, 0 not, -1 failed) and, accepted, restarts the
// transcript from the inner hello.
[[nodiscard]] bool server_write_hrr_signal(ssl_connection_st *s, KVRL_PKT_WRITER *pkt);
int client_hrr(ssl_connection_st *s, const unsigned char *msg, size_t msg_len);
// Refused: the handshake goes on against the public name.
[[nodiscard]] bool client_rejected(ssl_connection_st *s);

// The text form of an entry for status output.
std::string entry_text(const KVRL_ECHSTORE_ENTRY &e);

// The first suite HPKE supports, or false.
bool first_supported_suite(const KVRL_ECHSTORE_ENTRY &e, KVRL_HPKE_SUITE_IDS &out);

// The capacity of an HPKE info buffer: the label, its zero byte and the
// longest ECHConfig a list can carry.
constexpr size_t kHpkeInfoCapacity = 1508;

}  // namespace kvrl::ech

// The store's operations the connections and the handshake share (outside
// the namespace: the handshake code names them as they stand).

// A deep copy of the store (entries share their private keys by
// reference); none on failure.
KVRL_ECHSTORE *kvrl_echstore_dup(const KVRL_ECHSTORE *es);

// Decodes an ECHConfigList (with its two-byte length) into the store; with
// a key, entries whose public key matches take it and the retry flag.
// Configurations decoded before a refused one stay in the store.
int ech_decode_and_flatten(const unsigned char *list, size_t list_len, EVP_PKEY *priv, int for_retry,
                           KVRL_ECHSTORE *es);

// Reads a whole ECHConfigList, raw or base64, from the BIO into the store;
// with a key, some entry of the store must hold it afterwards.
int ech_read_priv_echconfiglist(BIO *in, EVP_PKEY *priv, int for_retry, KVRL_ECHSTORE *es);

// The checks every decoded or made configuration passes: a usable suite,
// no mandatory extension, a public name that is a DNS name and not an
// IPv4 address.  1 or 0.
int ech_final_config_checks(const KVRL_ECHSTORE_ENTRY *ee);

// Client: the clear length of the sealed inner hello for the chosen entry
// and the EncodedClientHelloInner's length: name padding, then a multiple
// of 32, at least 128.  0 on bad arguments.
size_t ech_padded_inner_length(ssl_connection_st *s, const KVRL_ECHSTORE_ENTRY *ee, size_t encoded_len);

// Client: the configuration to encrypt to and its first supported suite:
// the first entry whose public name is the outer name asked for (when one
// is), else the first with a supported suite; it must carry a public key.
int ech_pick_config(ssl_connection_st *s, KVRL_ECHSTORE_ENTRY **ee, KVRL_HPKE_SUITE_IDS *suite);

// "tls ech", a zero byte and the ECHConfig encoding: the HPKE info of both
// sides.  *info_len is the buffer's capacity on entry, the length after.
int ech_make_hpke_info(const unsigned char *encoding, size_t encoding_length, unsigned char *info, size_t *info_len);

// Client: the EncodedClientHelloInner of the kept inner hello (which
// takes the order the server rebuilds it in), allocated for the caller.
int kvrl_ech_encode_inner(ssl_connection_st *s, unsigned char **out, size_t *out_len);

// Client: seals the encoded inner hello into the payload of the outer
// ClientHello just written (payload zeros and all, the additional data).
int kvrl_ech_aad_and_encrypt(ssl_connection_st *s, KVRL_PKT_WRITER *pkt);

// Client: writes a GREASE ECH extension, kept whole for a second hello.
int kvrl_ech_send_grease(ssl_connection_st *s, KVRL_PKT_WRITER *pkt);

// The messages the acceptance signal covers: appended as they stand, or
// (for_hrr) behind the message_hash of what came before.
int ech_append_transcript(ssl_connection_st *s, const unsigned char *msg, size_t msg_len, int for_hrr);
int ech_get_transcript(ssl_connection_st *s, const unsigned char **out, size_t *out_len);

// Restarts the handshake's buffered transcript (dropping a running
// digest) with the given messages, none for an empty one.
int ech_reset_handshake_buffer(ssl_connection_st *s, const unsigned char *buf, size_t len);

// The acceptance signal of the ServerHello or HelloRetryRequest at the
// end of the ECH transcript; shlen is its length, without the header on a
// client, with it on a server.
int kvrl_ech_calc_confirm(ssl_connection_st *s, int for_hrr, unsigned char acbuf[8], size_t shlen);

// Client: the signal the server sent (none saved from a HelloRetryRequest:
// 0).
int ech_get_received_signal(ssl_connection_st *s, int for_hrr, unsigned char out[8]);

// Client: keeps references to the inner hello's key shares.
int ech_save_inner_key_shares(ssl_connection_st *s);

// Client, accepted: the handshake goes on with the inner hello (its key
// shares, its transcript and random), and the callback hears of it.
int kvrl_ech_swaperoo(ssl_connection_st *s);

// Where the session id, the extensions, the first ECH extension (its type
// and type byte) and the first server_name extension of a ClientHello
// body stand (0: absent; a body that is no TLS 1.2-form ClientHello gives
// all 0).  Kept in ech_ch_offsets until the next hello.  An empty ECH
// extension is a fatal illegal_parameter.
int kvrl_ech_get_ch_offsets(ssl_connection_st *s, KVRL_PKT_READER *pkt, size_t *sessid, size_t *exts, size_t *echoffset,
                            uint16_t *echtype, int *inner, size_t *snioffset);

// Server: opens an outer ClientHello's offer with the store's keys; when
// it opens, *newpkt is moved onto the inner hello (kept in the state) and
// the transcript restarts with it.  0 after a fatal alert.
int kvrl_ech_early_decrypt(ssl_connection_st *s, KVRL_PKT_READER *outer_pkt, KVRL_PKT_READER *newpkt);

// Hooks for tracing the ECH buffers and transcripts; they do nothing.
void ech_trace_buffer(const char *label, const unsigned char *buf, size_t len);
void ech_trace_transcript(const char *label, ssl_connection_st *s);

// Server: the concatenated ECHConfigs marked for retry, in store order
// (the caller frees them); none for a store without any.
int ech_collect_retry_configs(ssl_connection_st *s, unsigned char **rcfgs, size_t *rcfgslen);

// The ECH state as text: the flags, then the store's entries (selector -2:
// all, else that index) and the retry configurations received.  The text
// the ECH callback gets.
void ech_status_print(BIO *out, ssl_connection_st *s, int selector);

#endif
