// The TLS record-layer instance and its per-version function table: the
// shared engine (tls_common.cpp) reaches every version-specific step through
// TLS_RECORD_FUNCTIONS, filled by tls1_meth.cpp (TLS 1.0-1.2),
// tls13_meth.cpp (TLS 1.3) and tlsany_meth.cpp (before the version is known).
#pragma once

#include "../recordmethod.h"
#include "../../pqueue.h"
#include "../../ssl_alerts.h"

#include "internal/bio.h"
#include "internal/mem.h"
#include "internal/packet.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

// A MAC the cipher took off a record it opened: where it is, and whether
// the record layer owns (and must free) it or it stays the cipher's.
struct TLS_RL_MAC_BUFFER {
    unsigned char *mac;
    int alloced;
};

// One buffer of raw record bytes.
struct TLS_RECORD_BUFFER {
    unsigned char *buf;  // owned unless app_buffer
    size_t default_len;  // size wished by the caller (0: the default)
    size_t len;          // allocated size
    size_t offset;       // start of unconsumed or unsent bytes
    size_t left;         // their count
    // The high-water mark: buf[0, used) is every byte that has held data
    // since the buffer was allocated (what its release wipes).
    size_t used;
    int app_buffer;
    int type;
};

// One record of a read batch, or one record being built for writing.
struct TLS_RECORD_SLOT {
    int rec_version;
    int type;
    size_t length;           // of the data
    size_t received_length;  // as received (after the explicit IV on CBC)
    size_t off;              // bytes already given to the caller
    unsigned char *data;
    unsigned char *input;
    unsigned char *comp;  // never set: compression is not supported
    uint64_t epoch;
    uint64_t seq_num;
};

struct TLS_RECORD_FUNCTIONS;

namespace kvrl::macs {
struct RecordDigest;
}

// DTLS replay protection (RFC 6347 section 4.1.2.6, RFC 9147 section
// 4.5.1): bit i of map stands for max_seq_num - i.
struct DTLS_REPLAY_WINDOW {
    uint64_t map;
    uint64_t max_seq_num;
};

using kvrl_rlcb_next_datagram_fn = int (*)(void *arg, const unsigned char **data, size_t *len, void **handle);
using kvrl_rlcb_release_datagram_fn = void (*)(void *arg, void *handle);
using kvrl_rlcb_wait_datagram_fn = int (*)(void *arg);

struct KVRL_RECORD_LAYER {
    KVRL_LIB_CTX *libctx;
    const char *propq;
    int is_datagram;
    int version;
    int role;
    int direction;
    int level;
    const EVP_MD *md;
    uint64_t epoch;
    BIO *prev;
    BIO *bio;
    BIO *next;
    uint64_t options;
    uint32_t mode;
    // Up to 32 pipelined records and the empty-fragment prefix.
    TLS_RECORD_BUFFER write_buffers[kvrl::record::kMaxPipelines + 1];
    size_t next_write_buffer;
    size_t write_pipeline_count;
    TLS_RECORD_BUFFER read_buffer;
    TLS_RECORD_SLOT read_records[kvrl::record::kMaxPipelines];
    size_t record_count;
    size_t next_record;
    size_t released_count;
    int read_phase;  // kReadHeader or kReadBody
    unsigned char *packet;
    size_t packet_length;
    uint64_t sequence;
    int alert;
    int read_ahead;
    size_t empty_record_count;
    int need_empty_fragments;
    EVP_CIPHER_CTX *cipher_ctx;
    EVP_CIPHER_CTX *record_number_cipher_ctx;
    EVP_MAC_CTX *mac_ctx;  // TLS 1.3 integrity-only suites
    EVP_MD_CTX *md_ctx;    // TLS 1.0-1.2: the record MAC's digest-sign operation (no digest for AEAD suites)
    size_t explicit_iv_length;
    void *compression_ctx;  // never set: compression is not supported
    int is_first_handshake;
    size_t max_frag_len;
    uint32_t max_early_data;
    uint32_t early_data_count;
    size_t block_padding;
    size_t hs_padding;
    int use_etm;
    int stream_mac;
    int tlstree;
    unsigned char *iv;
    unsigned char *nonce;
    size_t iv_len;
    int allow_plain_alerts;
    int is_first_record;
    size_t taglen;
    size_t mac_size;  // TLS 1.0-1.2: the record MAC's length, 0 for AEAD suites
    // DTLS only.
    DTLS_PQUEUE buffered_records;  // records of a later epoch, by queue key
    DTLS_REPLAY_WINDOW replay;
    KVRL_RECORD_LAYER *older_layer;  // DTLS 1.3 read side: the previous epoch
    size_t record_space_limit;       // room left in the datagram (0: none)
    BIO_ADDR peer;                   // sendmmsg destination; family 0: unset
    // One bit, the word's top one on the big-endian target: datagrams come
    // through the next-datagram and release callbacks.
    unsigned int use_datagram_callbacks : 1;
    int handshake_depth;  // nonzero: next-epoch records are kept
    int epoch2_key;       // queue key for epoch-2 records not yet decodable
    void *callback_arg;
    kvrl_rlcb_skip_early_data_fn skip_early_data;
    kvrl_rlcb_msg_trace_fn msg_callback;
    kvrl_rlcb_security_fn security;
    kvrl_rlcb_padding_fn padding;
    kvrl_rlcb_next_datagram_fn next_datagram;
    kvrl_rlcb_release_datagram_fn release_datagram;
    kvrl_rlcb_wait_datagram_fn wait_datagram;
    size_t max_pipelines;
    const TLS_RECORD_FUNCTIONS *version_functions;
};

namespace kvrl::record {

inline constexpr int kReadHeader = 240;
inline constexpr int kReadBody = 241;
// Room kept per written record for MAC and padding growth.
inline constexpr size_t kSendOverhead = 80;
// Read-buffer slack: 7 bytes of alignment and 320 of protection overhead.
inline constexpr size_t kReadBufferExtra = 327;
inline constexpr size_t kAlign = 8;

// The MACs a cipher takes off the records of one batch, one per record:
// the list is allocated for the batch and goes, with the MACs it owns,
// when the batch's processing ends.
class RecordMacs {
  public:
    RecordMacs() = default;
    RecordMacs(const RecordMacs &) = delete;
    RecordMacs &operator=(const RecordMacs &) = delete;
    ~RecordMacs() {
        for (size_t i = 0; i < count_; ++i) {
            if (list[i].alloced) {
                KVRL_FREE(list[i].mac);
            }
        }
        KVRL_FREE(list);
    }
    bool make(size_t n) {
        list = static_cast<TLS_RL_MAC_BUFFER *>(KVRL_ZALLOC_ARRAY(n, sizeof(TLS_RL_MAC_BUFFER)));
        count_ = list != nullptr ? n : 0;
        return list != nullptr;
    }
    TLS_RL_MAC_BUFFER *list = nullptr;

  private:
    size_t count_ = 0;
};

}  // namespace kvrl::record

// The per-version steps, 18 of them, in the engine's order.
struct TLS_RECORD_FUNCTIONS {
    int (*set_crypto_state)(KVRL_RECORD_LAYER *rl, int level, const unsigned char *snkey, const unsigned char *key,
                            size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *mackey,
                            size_t mackeylen, const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen,
                            int mactype, const EVP_MD *md, const void *comp);
    int (*cipher)(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *macs,
                  size_t macsize);
    int (*mac)(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec, unsigned char *md, int sending);
    int (*set_protocol_version)(KVRL_RECORD_LAYER *rl, int version);
    int (*read_n)(KVRL_RECORD_LAYER *rl, size_t n, size_t max, int extend, int clearold, size_t *readbytes);
    int (*get_more_records)(KVRL_RECORD_LAYER *rl);
    int (*validate_record_header)(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
    int (*post_process_record)(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
    size_t (*get_max_records)(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag);
    int (*write_records)(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count);
    int (*allocate_write_buffers)(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count, size_t *prefix);
    int (*initialise_write_packets)(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count,
                                    TLS_WRITE_TEMPLATE *prefixtempl, KVRL_PKT_WRITER *pkt, TLS_RECORD_BUFFER *bufs,
                                    size_t *wpinited);
    uint8_t (*get_record_type)(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *templ);
    int (*prepare_record_header)(KVRL_RECORD_LAYER *rl, KVRL_PKT_WRITER *pkt, const TLS_WRITE_TEMPLATE *templ,
                                 uint8_t rectype, unsigned char **recdata);
    int (*add_record_padding)(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *templ, KVRL_PKT_WRITER *pkt,
                              TLS_RECORD_SLOT *rec);
    int (*prepare_for_encryption)(KVRL_RECORD_LAYER *rl, size_t macsize, KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *rec);
    int (*post_encryption_processing)(KVRL_RECORD_LAYER *rl, size_t macsize, const TLS_WRITE_TEMPLATE *templ,
                                      KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *rec);
    int (*prepare_write_bio)(KVRL_RECORD_LAYER *rl, int type);
};

extern const TLS_RECORD_FUNCTIONS tls_1_funcs;
extern const TLS_RECORD_FUNCTIONS tls_1_3_funcs;
extern const TLS_RECORD_FUNCTIONS tls_any_funcs;
extern const TLS_RECORD_FUNCTIONS dtls_1_funcs;
extern const TLS_RECORD_FUNCTIONS dtls_1_3_funcs;
extern const TLS_RECORD_FUNCTIONS dtls_any_funcs;

// Raises the TLS error (reason, optional data text) and stores the alert
// (-1: none) for the front end to send.
void rlayer_set_fatal(KVRL_RECORD_LAYER *rl, int alert, int reason, const char *file, int line, const char *func,
                      const char *text = nullptr);
#define RLAYERfatal(rl, alert, reason) rlayer_set_fatal((rl), (alert), (reason), __FILE__, __LINE__, __func__)
#define RLAYERfatal_data(rl, alert, reason, text) \
    rlayer_set_fatal((rl), (alert), (reason), __FILE__, __LINE__, __func__, (text))

// The shared engine (tls_common.cpp).
int tls_default_read_n(KVRL_RECORD_LAYER *rl, size_t n, size_t max, int extend, int clearold, size_t *readbytes);
int tls_get_more_records(KVRL_RECORD_LAYER *rl);
int tls_default_validate_record_header(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
int tls_default_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
int tls13_common_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
size_t tls_rl_pipeline_count(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag);
int tls_write_records_default(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count);
int tls_rl_allocate_write_buffers(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count, size_t *prefix);
int tls_initialise_write_packets_default(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count,
                                         TLS_WRITE_TEMPLATE *prefixtempl, KVRL_PKT_WRITER *pkt, TLS_RECORD_BUFFER *bufs,
                                         size_t *wpinited);
int tls_prepare_record_header_default(KVRL_RECORD_LAYER *rl, KVRL_PKT_WRITER *pkt, const TLS_WRITE_TEMPLATE *templ,
                                      uint8_t rectype, unsigned char **recdata);
int tls_prepare_for_encryption_default(KVRL_RECORD_LAYER *rl, size_t macsize, KVRL_PKT_WRITER *pkt,
                                       TLS_RECORD_SLOT *rec);
int tls_post_encryption_processing_default(KVRL_RECORD_LAYER *rl, size_t macsize, const TLS_WRITE_TEMPLATE *templ,
                                           KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *rec);
int tls_setup_write_buffer(KVRL_RECORD_LAYER *rl, size_t numwpipes, size_t firstlen, size_t nextlen);
int tls_increment_sequence_ctr(KVRL_RECORD_LAYER *rl);
int tls_rl_version_matches(KVRL_RECORD_LAYER *rl, int version);
int rlayer_early_data_count_ok(KVRL_RECORD_LAYER *rl, size_t length, size_t overhead, int send);
// The record's 5-byte header and the explicit-IV rule of the version.
bool tls_rl_has_explicit_iv(int version);
// Header length of records this instance writes: 5 for TLS and DTLS 1.3
// at a nonzero epoch (the unified header), 13 for the DTLS 1.0/1.2 header.
size_t tls_rl_header_length(const KVRL_RECORD_LAYER *rl);
void tls_rl_trace(KVRL_RECORD_LAYER *rl, int write, int version, int type, const void *buf, size_t len);

// Shared with DTLS (tls_common.cpp).
int tls_int_new_record_layer(KVRL_LIB_CTX *libctx, const char *propq, int version, int role, int direction, int level,
                             const EVP_CIPHER *ciph, size_t taglen, const EVP_MD *md, BIO *prev, BIO *transport,
                             BIO *next, const KVRL_PARAM *settings, const KVRL_PARAM *options,
                             const KVRL_RLCB_ENTRY *fns, void *cbarg, KVRL_RECORD_LAYER **out);
void tls_rl_free_internal(KVRL_RECORD_LAYER *rl);
// Hands unread bytes on to `next`, then frees: 1, or 0 when they were lost.
int tls_rl_free(KVRL_RECORD_LAYER *rl);
int tls_setup_read_buffer(KVRL_RECORD_LAYER *rl);
void tls_rl_release_read_buffer(KVRL_RECORD_LAYER *rl);
int tls_rl_unprocessed_read_pending(KVRL_RECORD_LAYER *rl);
int tls_rl_processed_read_pending(KVRL_RECORD_LAYER *rl);
size_t tls_rl_app_data_pending(KVRL_RECORD_LAYER *rl);
size_t tls_rl_get_max_records(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag);
int tls_write_records(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count);
int tls_retry_write_records(KVRL_RECORD_LAYER *rl);
int tls_read_record(KVRL_RECORD_LAYER *rl, void **rechandle, int *version, uint8_t *type, const unsigned char **data,
                    size_t *datalen, uint64_t *epoch, unsigned char *seq_num);
int tls_release_record(KVRL_RECORD_LAYER *rl, void *rechandle, size_t length);
int tls_rl_get_alert_code(KVRL_RECORD_LAYER *rl);
int tls_rl_set1_bio(KVRL_RECORD_LAYER *rl, BIO *bio);
int tls_rl_set_protocol_version(KVRL_RECORD_LAYER *rl, int version);
void tls_rl_set_plain_alerts(KVRL_RECORD_LAYER *rl, int allow);
void tls_rl_set_first_handshake(KVRL_RECORD_LAYER *rl, int first);
void tls_rl_set_max_pipelines(KVRL_RECORD_LAYER *rl, size_t max_pipelines);
void tls_rl_get_state(KVRL_RECORD_LAYER *rl, const char **shortstr, const char **longstr);
int tls_set_options(KVRL_RECORD_LAYER *rl, const KVRL_PARAM *options);
const void *tls_rl_get_compression(KVRL_RECORD_LAYER *rl);
void tls_rl_set_max_frag_len(KVRL_RECORD_LAYER *rl, size_t max_frag_len);
int tls_rl_alloc_buffers(KVRL_RECORD_LAYER *rl);
int tls_rl_free_buffers(KVRL_RECORD_LAYER *rl);

// TLS 1.3 protection, shared with DTLS 1.3 (tls13_meth.cpp).
int tls13_set_crypto_state(KVRL_RECORD_LAYER *rl, int level, const unsigned char *snkey, const unsigned char *key,
                           size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *mackey,
                           size_t mackeylen, const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen,
                           int mactype, const EVP_MD *md, const void *comp);
int tls13_cipher(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *macs,
                 size_t macsize);
int tls13_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec);
uint8_t tls13_rl_get_record_type(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *templ);
int tls13_add_record_padding(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *templ, KVRL_PKT_WRITER *pkt,
                             TLS_RECORD_SLOT *rec);
// TLS 1.0-1.2 protection, shared with DTLS 1.0/1.2 (tls1_meth.cpp).
int tls1_set_crypto_state(KVRL_RECORD_LAYER *rl, int level, const unsigned char *snkey, const unsigned char *key,
                          size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *mackey,
                          size_t mackeylen, const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen,
                          int mactype, const EVP_MD *md, const void *comp);
int tls1_cipher(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *macs,
                size_t macsize);
int tls1_mac(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *rec, unsigned char *md, int sending);
// Whether the record MAC's digest is one whose HMAC hashes a CBC record in
// constant time when told the record's size.
int tls_rl_digest_has_cbc_mac_hint(const EVP_MD_CTX *ctx);
int tls1_rl_allocate_write_buffers(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count, size_t *prefix);
int tls1_initialise_write_packets(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count,
                                  TLS_WRITE_TEMPLATE *prefixtempl, KVRL_PKT_WRITER *pkt, TLS_RECORD_BUFFER *bufs,
                                  size_t *wpinited);
// The DTLS-any and TLS-any plaintext pieces (tlsany_meth.cpp).
int tls_any_set_crypto_state(KVRL_RECORD_LAYER *rl, int level, const unsigned char *snkey, const unsigned char *key,
                             size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *mackey,
                             size_t mackeylen, const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen,
                             int mactype, const EVP_MD *md, const void *comp);
int tlsany_rl_cipher(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *macs,
                     size_t macsize);
int tlsany_rl_prepare_for_encryption(KVRL_RECORD_LAYER *rl, size_t macsize, KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *rec);

// DTLS pieces with a contract of their own (dtls_meth.cpp).
// The header length announced by a record's first byte: 13 for the DTLS
// 1.0/1.2 header (and for unified headers with a connection id), else
// 1 + 1 or 2 sequence bytes + 2 when the length is present.
size_t dtls_rl_unified_header_length(uint8_t first);
// RFC 9147 section 4.2.2: the full sequence number closest to `expected`
// whose low `bits` (8 or 16) bits are `low`; ties go to the larger.
uint64_t dtls_rl_reconstruct_sequence(uint64_t expected, uint64_t low, unsigned bits);
// The record-number mask for a 16-byte sample: 1, or 0 on cipher failure.
int dtls_rl_record_number_mask(KVRL_RECORD_LAYER *rl, const unsigned char sample[16], unsigned char mask[16]);
// The replay window: whether seq may be accepted (1) or is a replay or
// too old (0); and recording an accepted seq.
int dtls_replay_check(const DTLS_REPLAY_WINDOW *w, uint64_t seq);
void dtls_replay_update(DTLS_REPLAY_WINDOW *w, uint64_t seq);
